// Reading the binding and properties operands of handle calls.
#include "driver/dxil/dxil-handles.h"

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

std::string handleBindingOperand(const HandleBinding& binding) {
  return "%dx.types.ResBind { " + integerOperand("i32", binding.lowerBound) + ", " +
         integerOperand("i32", binding.upperBound) + ", i32 " +
         std::to_string(static_cast<std::int32_t>(binding.space)) + ", " +
         integerOperand("i8", binding.resourceClass) + " }";
}

std::string handlePropertiesOperand(const HandleProperties& properties) {
  return "%dx.types.ResourceProperties { " + integerOperand("i32", properties.word0) + ", " +
         integerOperand("i32", properties.word1) + " }";
}

bool readHandleProperties(const Operand& operand, HandleProperties& properties) {
  std::string_view fields[2];
  return structFields(operand, "%dx.types.ResourceProperties", fields) &&
         value32(fields[0], properties.word0) && value32(fields[1], properties.word1);
}

}  // namespace orq::ddi
