// The operation table's rows and what passes build from them: callee names,
// opcode operands and declarations.
#include <algorithm>
#include <array>

#include "driver/dxil/dxil-ops.h"
#include "driver/dxil/module-text-internal.h"

namespace orq::ddi {

namespace {

// Expands the operation table into constant rows and answers passes' questions about them: which
// row an opcode has, which overloads an operation takes, and how its callee, signature and
// declaration are spelled. Two tables computed at compile time back the lookups, one from opcode
// to row and one from row to operand count. Text for an overload is built in steps: the suffix is
// split into vector length and scalar, checked against the row's list, turned into an LLVM type
// and substituted for the row's placeholders. Nothing here changes after compilation, so calls
// need no order.
constexpr DxilOpInfo kOps[] = {
#define ORQ_DXIL_OP(name, opcode, function, overloads, result, operands) \
  {DxilOp::name, #name, function, overloads, result, operands},
#include "driver/dxil/dxil-ops.def"
};

// The largest opcode the table lists, for the opcode-indexed lookup.
constexpr std::uint32_t maxOpcode() {
  std::uint32_t largest = 0;
  for (const DxilOpInfo& info : kOps) largest = std::max(largest, static_cast<std::uint32_t>(info.op));
  return largest;
}

// Opcode to row index + 1 (0: not listed), built at compile time.
constexpr auto kByOpcode = [] {
  // Value-initialized to 0, so opcodes in the gaps between listed ones read as not listed. Storing
  // index + 1 keeps row 0 distinct from that.
  std::array<std::uint16_t, maxOpcode() + 1> table{};
  for (size_t i = 0; i < std::size(kOps); ++i)
    table[static_cast<std::uint32_t>(kOps[i].op)] = static_cast<std::uint16_t>(i + 1);
  return table;
}();

// The scalar of an overload suffix ("f32" of "v4f32") and the vector length
// (0 for a scalar).
struct OverloadParts {
  std::string_view scalar;
  std::uint32_t length = 0;
};

bool splitOverload(std::string_view overload, OverloadParts& parts) {
  parts = {overload, 0};
  // "v4f32": a length after the "v", then the scalar suffix.
  std::string_view rest;
  if (!detail::afterPrefix(overload, "v", rest)) return true;
  const size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
  // With no digits after the "v", or nothing after the digits ("v4"), the whole suffix stays the
  // scalar and the call still succeeds; scalarType and the row's list then decide whether it is
  // known.
  if (digits == 0 || digits == rest.size()) return true;
  std::uint32_t length = 0;
  if (!number(rest.substr(0, digits), length) || length == 0) return false;
  parts = {rest.substr(digits), length};
  return true;
}

std::string_view scalarType(std::string_view suffix) {
  if (suffix == "f16") return "half";
  if (suffix == "f32") return "float";
  if (suffix == "f64") return "double";
  if (suffix == "i1" || suffix == "i8" || suffix == "i16" || suffix == "i32" || suffix == "i64")
    return suffix;
  return {};
}

void replaceAll(std::string& text, std::string_view pattern, std::string_view with) {
  // The search resumes after the inserted text, so a replacement is never scanned again. The
  // pattern must not be empty, or the loop would not end.
  for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + with.size()))
    text.replace(at, pattern.size(), with);
}

// The operand count of each row, counted at compile time from its operand
// column: one more than its commas.
constexpr std::size_t countOperands(std::string_view operands) {
  if (operands.empty() || operands == "...") return 0;
  // "float, float" has one comma and counts 2, so an operand type in the table must not contain a
  // comma itself.
  return 1 + static_cast<std::size_t>(std::count(operands.begin(), operands.end(), ','));
}

// The counts by row: passes compare them with every call they read.
constexpr auto kOperandCounts = [] {
  std::array<std::uint8_t, std::size(kOps)> counts{};
  for (size_t i = 0; i < std::size(kOps); ++i)
    counts[i] = static_cast<std::uint8_t>(countOperands(kOps[i].operands));
  return counts;
}();

}  // namespace

std::size_t dxilOperandCount(DxilOp op) {
  return kOperandCounts[kByOpcode[static_cast<std::uint32_t>(op)] - 1];
}

const DxilOpInfo& dxilOpInfo(DxilOp op) {
  // The operation must be one the table lists: an unlisted opcode would have entry 0 and index
  // before the first row. Raw numbers go through findDxilOp, which checks first.
  return kOps[kByOpcode[static_cast<std::uint32_t>(op)] - 1];
}

const DxilOpInfo* findDxilOp(std::uint32_t opcode) {
  if (opcode >= kByOpcode.size() || kByOpcode[opcode] == 0) return nullptr;
  return &kOps[kByOpcode[opcode] - 1];
}

std::string opcodeOperand(DxilOp op) {
  return "i32 " + std::to_string(static_cast<std::uint32_t>(op));
}

bool takesOverload(DxilOp op, std::string_view overload) {
  const DxilOpInfo& info = dxilOpInfo(op);
  if (info.overloads == "*") return true;
  if (info.overloads.empty()) return overload.empty();
  OverloadParts parts;
  if (overload.empty() || !splitOverload(overload, parts)) return false;
  std::string_view list = info.overloads;
  while (!list.empty()) {
    size_t blank = list.find(' ');
    // Whole words are compared. For "v4f32" against "f16 f32", the scalar "f32" fails on the first
    // word and matches the second; the vector length plays no part.
    if (list.substr(0, blank) == parts.scalar) return true;
    if (blank == std::string_view::npos) break;
    list.remove_prefix(blank + 1);
  }
  return false;
}

std::string overloadType(std::string_view overload) {
  OverloadParts parts;
  if (!splitOverload(overload, parts)) return {};
  std::string_view scalar = scalarType(parts.scalar);
  if (scalar.empty()) return {};
  if (parts.length == 0) return std::string(scalar);
  return "<" + std::to_string(parts.length) + " x " + std::string(scalar) + ">";
}

std::string dxilCallee(DxilOp op, std::string_view overload) {
  std::string callee = "@dx.op.";
  callee += dxilOpInfo(op).function;
  if (!overload.empty()) {
    callee += '.';
    callee += overload;
  }
  return callee;
}

std::string dxilOverloadPrefix(DxilOp op) {
  // The closing dot keeps one function's prefix from matching another whose name merely begins
  // with the same letters.
  return dxilCallee(op, {}) + '.';
}

bool dxilSignature(DxilOp op, std::string_view overload, std::string& result, std::string& operands) {
  const DxilOpInfo& info = dxilOpInfo(op);
  // Rejected calls return before either output is assigned, so the caller's strings keep their
  // contents.
  if (info.operands == "..." || info.overloads == "*" || !takesOverload(op, overload)) return false;
  std::string type = overload.empty() ? std::string() : overloadType(overload);
  if (!overload.empty() && type.empty()) return false;
  result = info.result;
  operands = info.operands;
  replaceAll(result, "$o", type);
  replaceAll(result, "$r", overload);
  replaceAll(operands, "$o", type);
  return true;
}

std::string dxilDeclaration(DxilOp op, std::string_view overload, std::string_view attributes) {
  std::string result;
  std::string operands;
  if (!dxilSignature(op, overload, result, operands)) return {};
  std::string text = "declare " + result + " " + dxilCallee(op, overload) + "(i32";
  if (!operands.empty()) text += ", " + operands;
  text += ")";
  if (!attributes.empty()) {
    text += ' ';
    text += attributes;
  }
  return text;
}

}  // namespace orq::ddi
