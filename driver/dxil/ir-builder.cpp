// The numbered emitter's writers that are more than one line of parts.
#include "driver/dxil/ir-builder.h"

#include "driver/dxil/dxil-operands.h"

namespace orq::ddi {

ValueName NumberedEmitter::operator()(std::initializer_list<std::string_view> instruction) {
  const std::string_view taken = number();
  appendNamedLine(*text_, {prefix_, taken}, instruction);
  ValueName name(prefix_, taken);
  advance();
  return name;
}

ValueName NumberedEmitter::name() {
  ValueName name(prefix_, number());
  advance();
  return name;
}

ValueName NumberedEmitter::call(DxilOp op, std::string_view overload, std::string_view returnType,
                                std::initializer_list<TypedOperand> operands) {
  char opcode[24];
  ValueName name =
      (*this)({"call ", returnType, " @dx.op.", dxilOpInfo(op).function, overload.empty() ? "" : ".",
               overload, "(i32 ", writeDecimal(static_cast<std::uint32_t>(op), opcode)});
  // The head's line feed gives way to the operands, written in one growth.
  text_->pop_back();
  std::size_t size = 2;
  for (const TypedOperand& operand : operands) size += 3 + operand.type.size() + operand.value.size();
  text_->reserve(text_->size() + size);
  for (const TypedOperand& operand : operands) {
    text_->append(", ").append(operand.type);
    if (!operand.type.empty()) text_->push_back(' ');
    text_->append(operand.value);
  }
  text_->append(")\n");
  return name;
}

ValueName NumberedEmitter::bitTest(std::string_view value, std::uint32_t mask) {
  char digits[24];
  const ValueName masked = binary("and", "i32", value, writeDecimal(mask, digits));
  return binary("icmp ne", "i32", masked, "0");
}

void NumberedEmitter::beginBlock(std::string_view word) {
  // A label is the prefix's name without its "%".
  std::string_view label = prefix_;
  if (label.starts_with('%')) label.remove_prefix(1);
  text_->append(label).append(word).append(":\n");
}

}  // namespace orq::ddi
