// Reading the binding and properties operands of handle calls.
#include "driver/dxil/dxil-handles.h"

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "driver/dxil/module-text-internal.h"

namespace orq::ddi {

// Every handle call of a module is read through these: the fields are read
// as views, with no allocation per call.
bool readHandleBinding(const Operand& operand, HandleBinding& binding) {
  std::string_view fields[4];
  return structFields(operand, "%dx.types.ResBind", fields) && value32(fields[0], binding.lowerBound) &&
         value32(fields[1], binding.upperBound) && value32(fields[2], binding.space) &&
         value8(fields[3], binding.resourceClass);
}

namespace {

// The handle operands are written by every handle a pass adds: each is laid
// out in a buffer of its greatest length and copied into its string once.
char* putText(char* to, std::string_view text) {
  std::memcpy(to, text.data(), text.size());
  return to + text.size();
}

template <typename Integer>
char* putNumber(char* to, Integer value) {
  // Eleven characters hold every 32-bit value, its sign included.
  return std::to_chars(to, to + 11, value).ptr;
}

}  // namespace

std::string_view writeHandleBindingOperand(const HandleBinding& binding, char (&text)[kHandleOperandRoom]) {
  char* to = putText(text, "%dx.types.ResBind { i32 ");
  to = putText(putNumber(to, binding.lowerBound), ", i32 ");
  to = putText(putNumber(to, binding.upperBound), ", i32 ");
  to = putText(putNumber(to, static_cast<std::int32_t>(binding.space)), ", i8 ");
  to = putText(putNumber(to, binding.resourceClass & 0xFFu), " }");
  return {text, static_cast<std::size_t>(to - text)};
}

std::string handleBindingOperand(const HandleBinding& binding) {
  char text[kHandleOperandRoom];
  return std::string(writeHandleBindingOperand(binding, text));
}

std::string_view writeHandlePropertiesOperand(const HandleProperties& properties,
                                              char (&text)[kHandleOperandRoom]) {
  char* to = putText(text, "%dx.types.ResourceProperties { i32 ");
  to = putText(putNumber(to, properties.word0), ", i32 ");
  to = putText(putNumber(to, properties.word1), " }");
  return {text, static_cast<std::size_t>(to - text)};
}

std::string handlePropertiesOperand(const HandleProperties& properties) {
  char text[kHandleOperandRoom];
  return std::string(writeHandlePropertiesOperand(properties, text));
}

bool readHandleProperties(const Operand& operand, HandleProperties& properties) {
  std::string_view fields[2];
  return structFields(operand, "%dx.types.ResourceProperties", fields) &&
         value32(fields[0], properties.word0) && value32(fields[1], properties.word1);
}

}  // namespace orq::ddi
