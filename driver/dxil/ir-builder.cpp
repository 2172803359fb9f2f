// The numbered emitter's writers that are more than one line of parts.
#include "driver/dxil/ir-builder.h"

#include "driver/dxil/dxil-operands.h"

#include <span>
#include <string>
#include <vector>

namespace orq::ddi {

// `taken` is a view of the emitter's own digits, which advance() changes in place. The line and
// the returned name must both be made before advance(), an order every writer here keeps.
ValueName NumberedEmitter::operator()(std::initializer_list<std::string_view> instruction) {
  const std::string_view taken = number();
  appendNamedLine(*text_, {prefix_, taken}, instruction);
  ValueName name(prefix_, taken);
  advance();
  return name;
}

// Uses up a number just as a written line does, so later lines cannot take the same name.
ValueName NumberedEmitter::name() {
  ValueName name(prefix_, number());
  advance();
  return name;
}

namespace {

// The overloads of partSize and putPart let writeLine mix views and single characters; for every
// part the size counted must equal the bytes put.
std::size_t partSize(std::string_view part) {
  return part.size();
}
std::size_t partSize(char) {
  return 1;
}
char* putPart(char* to, std::string_view part) {
  return putShortPart(to, part);
}
char* putPart(char* to, char c) {
  *to = c;
  return to + 1;
}

}  // namespace

// Grows the text by 2 + prefix + number + 3 + body bytes. With prefix "%p.", number "12" and a
// body of 14 that is 24, of which the head "  %p.12 = " fills 10. The caller must fill exactly
// `body` bytes, its line feed included, before the text grows again, since growth can move the
// buffer.
char* NumberedEmitter::openLine(std::string_view taken, std::size_t body) {
  const std::size_t at = text_->size();
  text_->resize(at + 2 + prefix_.size() + taken.size() + 3 + body);
  char* to = text_->data() + at;
  to = putPart(putPart(to, ' '), ' ');
  to = putShortPart(putShortPart(to, prefix_), taken);
  return putPart(putPart(putPart(to, ' '), '='), ' ');
}

// The first fold adds up the sizes, plus 1 for the line feed; the second is a comma fold, which
// runs left to right and so writes the parts in argument order.
template <typename... Parts>
ValueName NumberedEmitter::writeLine(const Parts&... parts) {
  const std::string_view taken = number();
  // "  " + name + " = " + parts + "\n", grown once: the parts never lie in
  // the text itself.
  char* to = openLine(taken, (partSize(parts) + ...) + 1);
  ((to = putPart(to, parts)), ...);
  *to = '\n';
  ValueName name(prefix_, taken);
  advance();
  return name;
}

// With prefix "%p." and number 0, binary("and", "i32", "%a", "7") appends "  %p.0 = and i32 %a, 7"
// and returns "%p.0".
ValueName NumberedEmitter::binary(std::string_view opcode, std::string_view type, std::string_view x,
                                  std::string_view y) {
  return writeLine(opcode, ' ', type, ' ', x, ',', ' ', y);
}

ValueName NumberedEmitter::compare(std::string_view predicate, std::string_view type, std::string_view x,
                                   std::string_view y) {
  return writeLine(std::string_view("icmp "), predicate, ' ', type, ' ', x, ',', ' ', y);
}

ValueName NumberedEmitter::select(std::string_view condition, std::string_view type, std::string_view x,
                                  std::string_view y) {
  return writeLine(std::string_view("select i1 "), condition, ',', ' ', type, ' ', x, ',', ' ', type, ' ', y);
}

ValueName NumberedEmitter::cast(std::string_view opcode, std::string_view from, std::string_view value,
                                std::string_view to) {
  return writeLine(opcode, ' ', from, ' ', value, std::string_view(" to "), to);
}

ValueName NumberedEmitter::extract(std::string_view type, std::string_view aggregate, std::uint32_t index) {
  // A 32-bit index has at most 10 digits, so the buffer has room to spare. It lives until the line
  // is written, after which nothing refers to it.
  char digits[24];
  return writeLine(std::string_view("extractvalue "), type, ' ', aggregate, ',', ' ',
                   writeDecimal(index, digits));
}

ValueName NumberedEmitter::call(DxilOp op, std::string_view overload, std::string_view returnType,
                                std::initializer_list<TypedOperand> operands) {
  // These bounds are taken before anything is appended and cover the text as the operands may see
  // it.
  const char* const begin = text_->data();
  const char* const end = begin + text_->size();
  for (const TypedOperand& operand : operands) {
    // Only the operand values are tested here. Types, the overload and the return type have to lie
    // outside the text being built.
    if (operand.value.data() < begin || operand.value.data() >= end) continue;
    // An operand read out of the lines written so far would move with the
    // growth: the line is written from copies of the operands.
    std::vector<std::string> values;
    // The views are taken in a second loop, once `values` is complete, so no later insertion can
    // move the strings they point to. Both vectors last until writeCall has returned.
    std::vector<TypedOperand> copied;
    values.reserve(operands.size());
    for (const TypedOperand& given : operands) values.emplace_back(given.value);
    for (std::size_t i = 0; i < values.size(); ++i) copied.push_back({operands.begin()[i].type, values[i]});
    return writeCall(op, overload, returnType, copied);
  }
  return writeCall(op, overload, returnType, operands);
}

// Expects operands that do not point into the text, which call() sees to. The opcode number is the
// first argument, taken from the enum value, and the function name comes from the operation's
// table entry.
ValueName NumberedEmitter::writeCall(DxilOp op, std::string_view overload, std::string_view returnType,
                                     std::span<const TypedOperand> operands) {
  char opcode[24];
  const std::string_view code = writeDecimal(static_cast<std::uint32_t>(op), opcode);
  const std::string_view function = dxilOpInfo(op).function;
  const std::string_view taken = number();
  constexpr std::string_view kCall = "call ", kOperation = " @dx.op.", kOpcode = "(i32 ";
  // The whole line in one growth: the head, each ", type value", ")\n".
  std::size_t size = kCall.size() + returnType.size() + kOperation.size() + function.size() +
                     (overload.empty() ? 0 : 1 + overload.size()) + kOpcode.size() + code.size() + 2;
  // This sum must match the writes below byte for byte: too small and they run past the end of the
  // text, too large and zero bytes stay behind the line feed.
  for (const TypedOperand& operand : operands)
    size += 2 + operand.type.size() + (operand.type.empty() ? 0 : 1) + operand.value.size();
  char* to = openLine(taken, size);
  to = putShortPart(putShortPart(to, kCall), returnType);
  to = putShortPart(putShortPart(to, kOperation), function);
  // Without an overload the dot is left out as well, matching the size computed above.
  if (!overload.empty()) to = putShortPart(putPart(to, '.'), overload);
  to = putShortPart(putShortPart(to, kOpcode), code);
  // Every operand can start with ", " because the opcode always stands before it.
  for (const TypedOperand& operand : operands) {
    to = putPart(putPart(to, ','), ' ');
    // An empty type also drops the blank, so an operand text such as "i32 7" goes in unchanged.
    if (!operand.type.empty()) to = putPart(putShortPart(to, operand.type), ' ');
    to = putShortPart(to, operand.value);
  }
  to = putPart(putPart(to, ')'), '\n');
  ValueName name(prefix_, taken);
  advance();
  return name;
}

// Emits two lines, uses two numbers and returns the i1 of the second. For value 6 and mask 4 the
// "and" gives 4, so the result is true; for value 3 it gives 0 and the result is false.
ValueName NumberedEmitter::bitTest(std::string_view value, std::uint32_t mask) {
  char digits[24];
  const ValueName masked = binary("and", "i32", value, writeDecimal(mask, digits));
  return binary("icmp ne", "i32", masked, "0");
}

void NumberedEmitter::beginBlock(std::string_view word) {
  // A label is the prefix's name without its "%".
  std::string_view label = prefix_;
  // LLVM writes "%" where a block is referred to but not where it is opened: prefix "%p." and word
  // "loop" open "p.loop:", which branches reach through label("loop") as "%p.loop". No number is
  // used, so the caller keeps the words of a site distinct.
  if (label.starts_with('%')) label.remove_prefix(1);
  text_->append(label).append(word).append(":\n");
}

}  // namespace orq::ddi
