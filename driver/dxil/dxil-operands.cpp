// Reading operands and matching dx.op calls by operation.
#include "driver/dxil/dxil-operands.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <tuple>

#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using namespace detail;

namespace {

std::uint64_t widthMask(std::uint32_t width) {
  return width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
}

// The end of the type at the start of `text`: a name, a bracketed vector,
// array or structure, then any "*" and "addrspace(N)" that follow.
size_t typeEnd(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '<' || text[i] == '[' || text[i] == '{')) {
    int depth = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c == '<' || c == '[' || c == '{' || c == '(') ++depth;
      if (c == '>' || c == ']' || c == '}' || c == ')') {
        if (--depth == 0) {
          ++i;
          break;
        }
      }
    }
    if (depth != 0) return std::string_view::npos;
  } else {
    if (i < text.size() && text[i] == '%') ++i;
    if (i < text.size() && text[i] == '"') {
      i = quotedEnd(text, i);
    } else {
      while (i < text.size() && isNameChar(text[i])) ++i;
    }
  }
  for (;;) {
    size_t at = i;
    while (at < text.size() && text[at] == ' ') ++at;
    if (startsWith(text.substr(at), "addrspace(")) {
      size_t close = text.find(')', at);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close + 1;
      continue;
    }
    if (at < text.size() && text[at] == '*') {
      i = at + 1;
      continue;
    }
    return i;
  }
}

bool parseUnsigned(std::string_view digits, std::uint64_t& value) {
  if (digits.empty()) return false;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size();
}

bool parseHex(std::string_view digits, std::uint64_t& value) {
  if (digits.empty() || digits.size() > 16) return false;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  return error == std::errc() && end == digits.data() + digits.size();
}

// A double's bits as a float's, for float constants, which LLVM writes as
// the double of the same value.
std::uint64_t floatBitsOfDouble(std::uint64_t doubleBits) {
  double wide;
  std::memcpy(&wide, &doubleBits, sizeof wide);
  float narrow = static_cast<float>(wide);
  std::uint32_t bits;
  std::memcpy(&bits, &narrow, sizeof bits);
  return bits;
}

// The decimal form LLVM prints ("-1.250000e+00"): at most 15 significant
// digits and a power of ten a double holds exactly, so that one product or
// quotient of the two is the correctly rounded value from_chars gives.
// False leaves every other form to from_chars.
bool readShortDecimal(std::string_view value, double& wide) {
  constexpr size_t kMaxDigits = 15;  // any 15 digits fit the 53 bits of a double
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t i = 0;
  const bool negative = !value.empty() && value[0] == '-';
  if (negative) ++i;
  std::uint64_t mantissa = 0;
  size_t digits = 0, fraction = 0;
  bool point = false;
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
    fraction += point;
    if (++digits > kMaxDigits) return false;
  }
  if (digits == 0) return false;
  std::int64_t exponent = 0;
  if (i < value.size()) {
    if (value[i] != 'e' || ++i >= value.size()) return false;
    const bool down = value[i] == '-';
    if (value[i] == '-' || value[i] == '+') ++i;
    if (i >= value.size() || value.size() - i > 3) return false;
    for (; i < value.size(); ++i) {
      if (value[i] < '0' || value[i] > '9') return false;
      exponent = exponent * 10 + (value[i] - '0');
    }
    if (down) exponent = -exponent;
  }
  exponent -= static_cast<std::int64_t>(fraction);
  const std::int64_t reach = static_cast<std::int64_t>(std::size(kPowers)) - 1;
  if (exponent < -reach || exponent > reach) return false;
  wide = static_cast<double>(mantissa);
  wide = exponent < 0 ? wide / kPowers[-exponent] : wide * kPowers[exponent];
  if (negative) wide = -wide;
  return true;
}

bool readFloating(std::string_view type, std::string_view value, std::uint64_t& bits) {
  std::string_view digits;
  if (afterPrefix(value, "0xH", digits)) return type == "half" && parseHex(digits, bits) && bits <= 0xFFFF;
  if (afterPrefix(value, "0x", digits)) {
    if (!parseHex(digits, bits)) return false;
    if (type == "float") bits = floatBitsOfDouble(bits);
    return type == "float" || type == "double";
  }
  // Decimal forms: LLVM prints them only when they read back exactly.
  double wide = 0;
  if (!readShortDecimal(value, wide)) {
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), wide);
    if (error != std::errc() || end != value.data() + value.size()) return false;
  }
  if (type == "double") {
    std::memcpy(&bits, &wide, sizeof wide);
    return true;
  }
  if (type == "float") {
    float narrow = static_cast<float>(wide);
    std::uint32_t narrowBits;
    std::memcpy(&narrowBits, &narrow, sizeof narrowBits);
    bits = narrowBits;
    return true;
  }
  return false;
}

bool isFloatingType(std::string_view type) {
  return type == "half" || type == "float" || type == "double";
}

// Whether `actual` is the type `pattern` names for the overload: "$o" is
// the overload's type, "$r" its suffix inside a named type (named result
// types may carry a variant suffix, "%dx.types.CBufRet.i16.8").
bool typeMatches(std::string_view pattern, std::string_view actual, std::string_view type,
                 std::string_view overload) {
  size_t at = 0;
  while (!pattern.empty()) {
    if (startsWith(pattern, "$o") || startsWith(pattern, "$r")) {
      std::string_view with = pattern[1] == 'o' ? type : overload;
      if (actual.substr(at, with.size()) != with) return false;
      at += with.size();
      pattern.remove_prefix(2);
      continue;
    }
    if (at >= actual.size() || actual[at] != pattern[0]) return false;
    ++at;
    pattern.remove_prefix(1);
  }
  return at == actual.size() || (actual[0] == '%' && actual[at] == '.');
}

}  // namespace

bool structFields(const Operand& operand, std::string_view type, size_t count,
                  std::vector<std::string>& fields) {
  std::string_view inner;
  return operand.type == type && enclosed(operand.value, "{", "}", inner) && splitElements(inner, fields) &&
         fields.size() == count;
}

bool structFields(const Operand& operand, std::string_view type, std::span<std::string_view> fields) {
  std::string_view inner;
  size_t count = 0;
  return operand.type == type && enclosed(operand.value, "{", "}", inner) &&
         splitElements(inner, fields, count) && count == fields.size();
}

std::string structOperand(std::string_view type, const std::vector<std::string>& fields) {
  std::string out(type);
  out.append(" { ");
  for (size_t i = 0; i < fields.size(); ++i) out.append(i ? ", " : "").append(fields[i]);
  return out.append(" }");
}

std::string_view operandValue(std::string_view text, std::string_view type) {
  const Operand operand = readOperand(text);
  return operand.kind != Operand::Kind::invalid && operand.type == type ? operand.value : std::string_view();
}

bool readFloatConstant(std::string_view type, std::string_view value, std::uint64_t& bits) {
  return isFloatingType(type) && readFloating(type, value, bits);
}

std::uint32_t integerWidth(std::string_view type) {
  if (type.size() < 2 || type[0] != 'i') return 0;
  // The widths DXIL uses, without a number parse: every operand is typed.
  if (type == "i32") return 32;
  if (type == "i8") return 8;
  if (type == "i1") return 1;
  std::uint32_t width = 0;
  std::string_view digits;
  if (!afterPrefix(type, "i", digits) || !number(digits, width) || width == 0 || width > 64) return 0;
  return width;
}

namespace {

constexpr std::string_view kCastOperations[] = {"trunc",    "zext",    "sext",         "fptrunc", "fpext",
                                                "fptoui",   "fptosi",  "uitofp",       "sitofp",  "ptrtoint",
                                                "inttoptr", "bitcast", "addrspacecast"};

// Where `separator` first stands outside brackets, parentheses and quotes,
// or npos: the " to " of a cast whose operand is a constant expression with
// casts of its own.
size_t findOutermost(std::string_view text, std::string_view separator) {
  int depth = 0;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = quotedEnd(text, i);
      continue;
    }
    if (c == '(' || c == '[' || c == '{' || c == '<') ++depth;
    if (c == ')' || c == ']' || c == '}' || c == '>') --depth;
    if (depth == 0 && text.compare(i, separator.size(), separator) == 0) return i;
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

bool readCast(std::string_view instruction, CastInstruction& cast) {
  constexpr std::string_view kTo = " to ";
  const std::string_view text = trim(instruction);
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return false;
  const std::string_view operation = text.substr(0, blank);
  if (std::find(std::begin(kCastOperations), std::end(kCastOperations), operation) ==
      std::end(kCastOperations))
    return false;
  const std::string_view rest = text.substr(blank + 1);
  const size_t to = findOutermost(rest, kTo);
  if (to == std::string_view::npos) return false;
  const Operand source = readOperand(rest.substr(0, to));
  if (source.kind == Operand::Kind::invalid) return false;
  const std::string_view target = trim(rest.substr(to + kTo.size()));
  const size_t end = typeEnd(target);
  if (end == std::string_view::npos || end == 0) return false;
  // Only metadata attachments may follow the type.
  const std::string_view after = trim(target.substr(end));
  if (!after.empty() && after[0] != ',') return false;
  cast.operation = operation;
  cast.source = source;
  cast.target = target.substr(0, end);
  return true;
}

bool readAlloca(std::string_view code, AllocaInstruction& alloca) {
  ValueDefinition definition;
  if (!readDefinition(code, definition) || definition.instruction != "alloca") return false;
  const std::string_view operands = definition.operands;
  if (startsWith(operands, "inalloca ") || startsWith(operands, "swifterror ")) return false;
  const size_t end = typeEnd(operands);
  if (end == std::string_view::npos || end == 0) return false;
  AllocaInstruction read;
  read.result = definition.result;
  read.type = operands.substr(0, end);
  // The clauses after the type: an element count first, then the
  // alignment; attachments end the line.
  bool first = true, aligned = false;
  for (std::string_view rest = trim(operands.substr(end)); !rest.empty(); first = false) {
    if (rest[0] != ',') return false;
    rest = trim(rest.substr(1));
    if (startsWith(rest, "!")) break;
    const size_t comma = std::min(rest.find(','), rest.size());
    const std::string_view clause = trim(rest.substr(0, comma));
    rest = rest.substr(comma);
    if (std::string_view digits; afterPrefix(clause, "align ", digits)) {
      if (aligned || !number(digits, read.alignment)) return false;
      aligned = true;
    } else if (first) {
      read.count = readOperand(clause);
      if (read.count.kind == Operand::Kind::invalid) return false;
    } else {
      return false;
    }
  }
  alloca = read;
  return true;
}

bool readTypeDefinition(std::string_view code, TypeDefinition& definition) {
  ValueDefinition parts;
  if (!readDefinition(code, parts) || parts.instruction != "type" || parts.operands.empty()) return false;
  definition.name = parts.result;
  definition.body = parts.operands;
  return true;
}

bool readSequenceType(std::string_view type, SequenceType& sequence) {
  constexpr std::string_view kBy = " x ";
  const std::string_view text = trim(type);
  std::string_view inner;
  bool vector = false;
  if (enclosed(text, "<", ">", inner))
    vector = true;
  else if (!enclosed(text, "[", "]", inner))
    return false;
  inner = trim(inner);
  size_t pos = 0;
  std::uint64_t count = 0;
  if (readDigits(inner, pos, UINT64_MAX, count) != Digits::read || inner.compare(pos, kBy.size(), kBy) != 0)
    return false;
  const std::string_view element = trim(inner.substr(pos + kBy.size()));
  if (element.empty()) return false;
  sequence.vector = vector;
  sequence.count = count;
  sequence.element = element;
  return true;
}

bool readExtractValue(std::string_view operands, ExtractValueOperands& extract) {
  // An aggregate and one index cover every extract a pass reads; nested
  // fields take a few more.
  std::array<std::string_view, 8> parts;
  size_t count = 0;
  if (!splitElements(operands, parts, count) || count < 2) return false;
  const Operand aggregate = readOperand(parts[0]);
  if (aggregate.kind == Operand::Kind::invalid || aggregate.type.empty()) return false;
  std::size_t depth = 0;
  std::uint64_t first = 0;
  for (size_t k = 1; k < count && !startsWith(parts[k], "!"); ++k, ++depth) {
    size_t pos = 0;
    std::uint64_t index = 0;
    if (readDigits(parts[k], pos, UINT32_MAX, index) != Digits::read || pos != parts[k].size()) return false;
    if (k == 1) first = index;
  }
  if (depth == 0) return false;
  extract.aggregate = aggregate;
  extract.index = static_cast<std::uint32_t>(first);
  extract.depth = depth;
  return true;
}

namespace {

bool isOrdering(std::string_view word) {
  for (std::string_view ordering : {"unordered", "monotonic", "acquire", "release", "acq_rel", "seq_cst"})
    if (word == ordering) return true;
  return false;
}

// Splits "i32 %v syncscope(\"s\") seq_cst" into the operand and the
// `orderings` ordering words that end it, with the syncscope before them.
bool splitOrdering(std::string_view text, size_t orderings, Operand& operand, std::string_view& ordering) {
  size_t end = text.size();
  for (size_t k = 0; k < orderings; ++k) {
    const size_t blank = text.rfind(' ', end - 1);
    if (blank == std::string_view::npos || !isOrdering(text.substr(blank + 1, end - blank - 1))) return false;
    end = blank;
    while (end > 0 && text[end - 1] == ' ') --end;
    if (end == 0) return false;
  }
  // A syncscope's name is quoted and may hold blanks: it ends the operand
  // when the text before the orderings closes one.
  constexpr std::string_view kScope = " syncscope(";
  const std::string_view before = text.substr(0, end);
  if (const size_t scope = before.rfind(kScope); scope != std::string_view::npos) {
    const size_t open = scope + kScope.size();
    if (open < before.size() && before[open] == '"') {
      const size_t close = quotedEnd(before, open);
      if (close + 1 == before.size() && before[close] == ')') end = scope;
    }
  }
  operand = readOperand(text.substr(0, end));
  if (operand.kind == Operand::Kind::invalid) return false;
  ordering = trim(text.substr(end));
  return true;
}

}  // namespace

bool readAtomic(std::string_view instruction, AtomicInstruction& atomic) {
  std::string_view text = trim(instruction);
  AtomicInstruction read;
  std::string_view rest;
  if (afterPrefix(text, "cmpxchg ", rest)) {
    read.exchange = true;
    if (afterPrefix(rest, "weak ", rest)) read.weak = true;
  } else if (!afterPrefix(text, "atomicrmw ", rest)) {
    return false;
  }
  rest = trim(rest);
  if (afterPrefix(rest, "volatile ", rest)) read.isVolatile = true;
  rest = trim(rest);
  if (!read.exchange) {
    const size_t blank = rest.find(' ');
    if (blank == std::string_view::npos || blank == 0) return false;
    read.operation = rest.substr(0, blank);
    rest = rest.substr(blank + 1);
  }
  // The pointer, the expected value for cmpxchg, the value with its
  // orderings, then an alignment and attachments.
  std::array<std::string_view, 8> parts;
  size_t count = 0;
  const size_t operands = read.exchange ? 3 : 2;
  if (!splitElements(rest, parts, count) || count < operands) return false;
  read.pointer = readOperand(parts[0]);
  if (read.pointer.kind == Operand::Kind::invalid) return false;
  if (read.exchange) {
    read.compare = readOperand(parts[1]);
    if (read.compare.kind == Operand::Kind::invalid) return false;
  }
  if (!splitOrdering(parts[operands - 1], read.exchange ? 2 : 1, read.value, read.ordering)) return false;
  size_t k = operands;
  if (std::string_view digits; k < count && afterPrefix(parts[k], "align ", digits)) {
    size_t pos = 0;
    std::uint64_t alignment = 0;
    if (readDigits(digits, pos, UINT32_MAX, alignment) != Digits::read || pos != digits.size()) return false;
    read.alignment = static_cast<std::uint32_t>(alignment);
    ++k;
  }
  for (; k < count; ++k)
    if (!startsWith(parts[k], "!")) return false;
  atomic = read;
  return true;
}

std::optional<std::uint32_t> Operand::narrowU32() const {
  if (integerWidth(type) > 32) return std::nullopt;
  return static_cast<std::uint32_t>(bits);
}

std::optional<std::uint64_t> Operand::u64() const {
  if (kind != Kind::integer) return std::nullopt;
  return bits;
}

std::optional<std::int64_t> Operand::i64() const {
  if (kind != Kind::integer) return std::nullopt;
  std::uint32_t width = integerWidth(type);
  std::uint64_t sign = std::uint64_t{1} << (width - 1);
  return static_cast<std::int64_t>((bits ^ sign) - sign);
}

namespace {

// The operand nearly every call carries, a decimal constant of an integer
// type ("i32 7", "i8 0"), read without the general scans; false leaves
// every other form to them.
bool readPlainInteger(std::string_view text, Operand& operand) {
  constexpr size_t kMaxDigits = 19;  // any 19 digits fit 64 bits
  size_t space = 1;
  if (text.size() < 3 || text[0] != 'i') return false;
  while (space < text.size() && text[space] >= '0' && text[space] <= '9') ++space;
  if (space >= text.size() || text[space] != ' ') return false;
  const std::string_view digits = text.substr(space + 1);
  if (digits.empty() || digits.size() > kMaxDigits) return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // i32, the type of nearly every such constant, without the width's parse.
  const bool i32 = space == 3 && text[1] == '3' && text[2] == '2';
  const std::uint32_t width = i32 ? 32 : integerWidth(text.substr(0, space));
  if (width == 0) return false;
  operand.kind = Operand::Kind::integer;
  operand.type = text.substr(0, space);
  operand.value = digits;
  operand.bits = value & widthMask(width);
  return true;
}

// The other operand most calls carry, a value name of a type written as one
// word ("float %x", "%dx.types.Handle %h"), read without the general scans;
// false leaves every other form (blanks around it, pointers, quoted names)
// to them.
bool readPlainName(std::string_view text, Operand& operand) {
  size_t space = text.size() > 1 && text[0] == '%' ? 1 : 0;
  const size_t start = space;
  while (space < text.size() && isNameChar(text[space])) ++space;
  if (space == start || space + 2 >= text.size() || text[space] != ' ' || text[space + 1] != '%' ||
      text[space + 2] == '"' || isBlank(text.back()))
    return false;
  operand.kind = Operand::Kind::name;
  operand.type = text.substr(0, space);
  operand.value = text.substr(space + 1);
  return true;
}

// An operand of any form but the plain ones readPlainInteger and
// readPlainName read; without `floats` a float constant is not decoded (its
// kind is then "other"), for readers that need only the operand's type.
Operand readGeneralOperand(std::string_view text, bool floats) {
  Operand operand;
  text = trim(text);
  size_t end = typeEnd(text);
  if (end == std::string_view::npos || end == 0 || end >= text.size() || text[end] != ' ') return operand;
  operand.type = text.substr(0, end);
  operand.value = trim(text.substr(end));
  std::string_view value = operand.value;
  if (value.empty()) return operand;
  if (value[0] == '%') {
    operand.kind = Operand::Kind::name;
  } else if (value[0] == '@') {
    operand.kind = Operand::Kind::global;
  } else if (value == "undef" || value == "poison") {
    operand.kind = Operand::Kind::undef;
  } else if (value == "zeroinitializer" || value == "null") {
    operand.kind = Operand::Kind::zero;
  } else if (std::uint32_t width = integerWidth(operand.type)) {
    std::uint64_t magnitude = 0;
    if (value == "true" || value == "false") {
      if (width != 1) return operand;
      magnitude = value == "true";
    } else if (std::string_view digits; afterPrefix(value, "-", digits)) {
      if (!parseUnsigned(digits, magnitude)) return operand;
      magnitude = ~magnitude + 1;
    } else if (!parseUnsigned(value, magnitude)) {
      return operand;
    }
    operand.bits = magnitude & widthMask(width);
    operand.kind = Operand::Kind::integer;
  } else if (floats && isFloatingType(operand.type) && readFloating(operand.type, value, operand.bits)) {
    operand.kind = Operand::Kind::floating;
  } else {
    operand.kind = Operand::Kind::other;
  }
  return operand;
}

// Reads the operand into `operand`, which holds no operand yet: the plain
// forms, nearly every operand, in line, and only the others by the general
// read.
void readOperandInto(std::string_view text, Operand& operand) {
  if (!readPlainInteger(text, operand) && !readPlainName(text, operand))
    operand = readGeneralOperand(text, true);
}

}  // namespace

Operand readOperand(std::string_view text) {
  Operand operand;
  readOperandInto(text, operand);
  return operand;
}

Operand readOperandShape(std::string_view text) {
  Operand operand;
  if (readPlainInteger(text, operand) || readPlainName(text, operand)) return operand;
  return readGeneralOperand(text, false);
}

std::optional<bool> boolOperand(std::string_view text) {
  const Operand operand = readOperandShape(text);
  if (!operand.isInteger() || operand.type != "i1") return std::nullopt;
  return operand.bits != 0;
}

bool isUndefOperand(std::string_view text, std::string_view type) {
  const Operand operand = readOperandShape(text);
  return operand.kind == Operand::Kind::undef && operand.type == type;
}

Operand DxilCall::operand(size_t index) const {
  if (index + 1 >= raw.args.size()) return {};
  return readOperand(raw.args[index + 1]);
}

Operand DxilCall::operand(OperandRole role) const {
  const size_t position = operandPosition(op, role);
  if (position == 0) return {};
  return operand(position - 1);
}

Operand DxilCall::operand(OperandRole role, size_t component) const {
  const size_t position = operandPosition(op, role);
  if (position == 0) return {};
  return operand(position - 1 + component);
}

Operand DxilCall::operandShape(size_t index) const {
  if (index + 1 >= raw.args.size()) return {};
  return readOperandShape(raw.args[index + 1]);
}

Operand DxilCall::operandShape(OperandRole role) const {
  const size_t position = operandPosition(op, role);
  if (position == 0) return {};
  return operandShape(position - 1);
}

namespace {

// The row a parsed call names by its constant opcode when its callee is the
// row's function, with the callee's overload suffix ("" for none).
const DxilOpInfo* namedRow(const RawCall& call, std::string_view& overload) {
  if (call.args.empty() || call.args[0].compare(0, 4, "i32 ") != 0) return nullptr;
  std::optional<std::uint32_t> opcode = readOperand(call.args[0]).u32();
  const DxilOpInfo* info = opcode ? findDxilOp(*opcode) : nullptr;
  if (!info) return nullptr;
  std::string_view callee = call.callee;
  // A library names an overload on a structure type in quotes:
  // @"dx.op.createHandleForLib.struct.S".
  if (startsWith(callee, "@\"") && callee.size() > 3 && callee.back() == '"')
    callee = callee.substr(2, callee.size() - 3);
  else if (startsWith(callee, "@"))
    callee.remove_prefix(1);
  else
    return nullptr;
  constexpr std::string_view kPrefix = "dx.op.";
  if (!startsWith(callee, kPrefix)) return nullptr;
  callee.remove_prefix(kPrefix.size());
  if (!startsWith(callee, info->function)) return nullptr;
  callee.remove_prefix(info->function.size());
  if (!callee.empty()) {
    if (callee[0] != '.') return nullptr;
    callee.remove_prefix(1);
  }
  overload = callee;
  return info;
}

}  // namespace

std::optional<DxilOp> namedDxilOp(const RawCall& call, std::string_view* overload) {
  std::string_view suffix;
  const DxilOpInfo* info = namedRow(call, suffix);
  if (!info) return std::nullopt;
  if (overload) *overload = suffix;
  return info->op;
}

namespace {

// What the overload checks answer for one operation and overload suffix. A
// pass reads calls of a few operations line after line: the last answer
// per slot of opcodes is kept, per thread, instead of parsing the suffix
// again for each call.
struct OverloadAnswer {
  const DxilOpInfo* info = nullptr;
  std::string overload;
  bool takes = false;
  std::string type;  // the overload's type, empty for none
};

const OverloadAnswer& overloadAnswer(const DxilOpInfo& info, std::string_view overload) {
  constexpr size_t kSlots = 32;
  thread_local std::array<OverloadAnswer, kSlots> answers;
  OverloadAnswer& answer = answers[static_cast<std::uint32_t>(info.op) % kSlots];
  if (answer.info != &info || answer.overload != overload) {
    answer.info = &info;
    answer.overload = overload;
    answer.takes = takesOverload(info.op, overload);
    answer.type = overload.empty() ? std::string() : overloadType(overload);
  }
  return answer;
}

// Checks a parsed call against the row its opcode names: the callee is the
// row's function with an overload it takes, and the return and operand types
// are the row's for that overload.
bool matchParsed(DxilCall& call) {
  std::string_view callee;
  const DxilOpInfo* info = namedRow(call.raw, callee);
  if (!info) return false;
  call.op = info->op;
  call.overload = callee;
  if (info->overloads == "*" || info->operands == "...") return true;
  const OverloadAnswer& answer = overloadAnswer(*info, callee);
  if (!answer.takes) return false;
  const std::string_view type = answer.type;
  if (!typeMatches(info->result, call.raw.type, type, callee)) return false;
  // The operands' types, one by one against the row's list, as the text each
  // operand starts with: a pattern is a whole type or "$o", and a type is
  // followed by its value.
  std::string_view expected = info->operands;
  size_t index = 1;
  while (!expected.empty()) {
    size_t comma = expected.find(", ");
    std::string_view pattern = expected.substr(0, comma);
    if (index >= call.raw.args.size()) return false;
    std::string_view operand = call.raw.args[index++];
    std::string_view want = pattern == "$o" ? std::string_view(type) : pattern;
    if (operand.size() <= want.size() + 1 || operand.compare(0, want.size(), want) != 0 ||
        operand[want.size()] != ' ')
      return false;
    if (comma == std::string_view::npos) break;
    expected.remove_prefix(comma + 2);
  }
  return index == call.raw.args.size();
}

}  // namespace

bool matchDxilCall(std::string_view line, DxilCall& call) {
  return rawCall(line, call.raw) && matchParsed(call);
}

bool matchParsedCall(DxilCall& call) {
  return matchParsed(call);
}

bool matchDxilCall(std::string_view line, DxilOp op, DxilCall& call) {
  // Most lines call something else: look for the function's name first.
  const DxilOpInfo& info = dxilOpInfo(op);
  if (line.find(info.function) == std::string_view::npos) return false;
  return matchDxilCall(line, call) && call.op == op;
}

bool namesDxilFunction(std::string_view text, DxilOp op, char next) {
  constexpr std::string_view kPrefix = "@dx.op.";
  const std::string_view function = dxilOpInfo(op).function;
  for (size_t at = text.find(function); at != std::string_view::npos; at = text.find(function, at + 1)) {
    const size_t end = at + function.size();
    if (at >= kPrefix.size() && text.substr(at - kPrefix.size(), kPrefix.size()) == kPrefix &&
        end < text.size() && text[end] == next)
      return true;
  }
  return false;
}

bool opensVoidCall(std::string_view line, std::string_view callee) {
  constexpr std::string_view kTail = "tail ", kCall = "call ", kVoid = "void ";
  const size_t start = skipBlanks(line, 0);
  // Most lines open with a value's name or another keyword: their first
  // letter passes them over.
  if (start >= line.size() || (line[start] != kTail[0] && line[start] != kCall[0])) return false;
  std::string_view code = line.substr(start);
  if (startsWith(code, kTail)) code = code.substr(skipBlanks(code, kTail.size()));
  if (!startsWith(code, kCall)) return false;
  if (callee.empty()) return true;
  code = code.substr(skipBlanks(code, kCall.size()));
  return startsWith(code, kVoid) && startsWith(code.substr(skipBlanks(code, kVoid.size())), callee);
}

bool callsDxilFunction(std::string_view line, DxilOp op) {
  const std::string_view function = dxilOpInfo(op).function;
  if (line.find(function) == std::string_view::npos) return false;
  RawCall call;
  constexpr std::string_view kPrefix = "@dx.op.";
  if (!rawCall(line, call) || !startsWith(call.callee, kPrefix)) return false;
  std::string_view callee = std::string_view(call.callee).substr(kPrefix.size());
  return startsWith(callee, function) && (callee.size() == function.size() || callee[function.size()] == '.');
}

namespace {

// The span of argument `argument` (0 is the opcode) of the call whose
// operand list opens at `open`, trimmed; npos as position when the call has
// no such argument.
std::pair<size_t, size_t> argumentSpan(std::string_view code, size_t open, size_t argument) {
  constexpr std::pair<size_t, size_t> kNone{std::string_view::npos, 0};
  if (open == std::string_view::npos) return kNone;
  size_t index = 0, start = open + 1;
  int depth = 0;
  for (size_t i = open + 1; i < code.size(); ++i) {
    i = nextListStop(code, i);
    if (i == code.size()) break;
    const char c = code[i];
    if (c == '"') {
      i = quotedEnd(code, i) - 1;
      continue;
    }
    if (c == '(' || c == '[' || c == '{' || c == '<') {
      ++depth;
      continue;
    }
    bool closes = c == ')' && depth == 0;
    if (!closes && c != ',') {
      --depth;
      continue;
    }
    if (depth != 0) continue;
    if (index == argument) {
      const std::string_view span = trim(code.substr(start, i - start));
      if (span.empty()) return kNone;
      return {static_cast<size_t>(span.data() - code.data()), span.size()};
    }
    if (closes) return kNone;
    ++index;
    start = i + 1;
  }
  return kNone;
}

// Argument `argument` of the list opening at `open` when it and the ones
// before it hold no bracket or quote, as nearly every operand of a call:
// read comma to comma without the general scan's depth. False leaves every
// other list to argumentSpan.
bool plainArgument(std::string_view code, size_t open, size_t argument, std::string_view& span) {
  if (open == std::string_view::npos) return false;
  size_t index = 0, start = open + 1;
  for (size_t i = start; i < code.size(); ++i) {
    i = nextListStop(code, i);
    if (i == code.size()) break;
    const char c = code[i];
    if (c != ',' && c != ')') return false;
    if (index == argument) {
      span = trim(code.substr(start, i - start));
      return !span.empty();
    }
    if (c == ')') return false;
    ++index;
    start = i + 1;
  }
  return false;
}

// A dx.op call's code, where its callee starts and where its operand list
// opens (npos for either when the code has none).
struct PeekedCall {
  std::string_view code;
  size_t callee = std::string_view::npos;
  size_t open = std::string_view::npos;
};

// `code` as a call: its callee and operand list found once.
PeekedCall locateCall(std::string_view code) {
  PeekedCall call{code};
  call.callee = code.find("@dx.op.");
  if (call.callee != std::string_view::npos) call.open = code.find('(', call.callee);
  return call;
}

// The call a peek reads: the line itself, unless a ";" before the callee
// may open a comment, which rawCode then strips.
PeekedCall peekedCall(std::string_view line) {
  PeekedCall call = locateCall(line);
  if (call.callee == std::string_view::npos) return {};
  if (!std::memchr(line.data(), ';', call.callee)) return call;
  return locateCall(rawCode(line));
}

}  // namespace

Operand peekCallOperand(std::string_view line, size_t index) {
  const PeekedCall call = peekedCall(line);
  auto [at, size] = argumentSpan(call.code, call.open, index + 1);
  return at == std::string_view::npos ? Operand{} : readOperand(call.code.substr(at, size));
}

namespace {

// The opcode as nearly every call writes it, "(i32 N," or "(i32 N)" right
// after the parenthesis, read without the general scan; false leaves every
// other form to it.
bool plainOpcode(std::string_view code, size_t open, std::uint32_t& opcode, size_t& end) {
  constexpr std::string_view kType = "i32 ";
  constexpr size_t kMaxDigits = 9;  // any 9 digits fit 32 bits
  size_t i = open + 1;
  if (!startsWith(code.substr(i), kType)) return false;
  i += kType.size();
  const size_t first = i;
  std::uint32_t value = 0;
  for (; i < code.size() && code[i] >= '0' && code[i] <= '9'; ++i)
    value = value * 10 + static_cast<std::uint32_t>(code[i] - '0');
  if (i == first || i - first > kMaxDigits || i >= code.size() || (code[i] != ',' && code[i] != ')'))
    return false;
  opcode = value;
  end = i;
  return true;
}

// The operation a located call names by its constant opcode, and where the
// opcode's text ends.
std::optional<DxilOp> peekedOp(const PeekedCall& call, size_t& opcodeEnd) {
  const std::string_view code = call.code;
  if (call.open == std::string_view::npos) return std::nullopt;
  std::optional<std::uint32_t> opcode;
  size_t at = 0, size = 0;
  std::uint32_t plain = 0;
  if (size_t end = 0; plainOpcode(code, call.open, plain, end)) {
    opcode = plain;
    at = call.open + 1;
    size = end - at;
  } else {
    std::tie(at, size) = argumentSpan(code, call.open, 0);
    if (at == std::string_view::npos || code.compare(at, 4, "i32 ") != 0) return std::nullopt;
    opcode = readOperand(code.substr(at, size)).u32();
  }
  const DxilOpInfo* info = opcode ? findDxilOp(*opcode) : nullptr;
  if (!info) return std::nullopt;
  // The callee must be the row's function.
  std::string_view callee = code.substr(call.callee + 7);
  if (!startsWith(callee, info->function)) return std::nullopt;
  char after = callee.size() > info->function.size() ? callee[info->function.size()] : '\0';
  if (after != '.' && after != '(' && !isBlank(after)) return std::nullopt;
  opcodeEnd = at + size;
  return info->op;
}

}  // namespace

std::optional<DxilOp> peekDxilOp(std::string_view line) {
  size_t opcodeEnd = 0;
  return peekedOp(peekedCall(line), opcodeEnd);
}

std::optional<DxilOp> peekDxilOp(std::string_view line, size_t index, Operand& operand) {
  operand = {};
  const PeekedCall call = peekedCall(line);
  size_t opcodeEnd = 0;
  std::optional<DxilOp> op = peekedOp(call, opcodeEnd);
  if (!op) return std::nullopt;
  // The opcode is one "i32 N": the comma after it opens the operands.
  const bool commaNext = opcodeEnd < call.code.size() && call.code[opcodeEnd] == ',';
  const size_t open = commaNext ? opcodeEnd : call.code.find(',', opcodeEnd);
  std::string_view plain;
  if (plainArgument(call.code, open, index, plain)) {
    if (!readPlainInteger(plain, operand) && !readPlainName(plain, operand))
      operand = readGeneralOperand(plain, true);
    return op;
  }
  auto [at, size] = argumentSpan(call.code, open, index);
  if (at != std::string_view::npos) operand = readOperand(call.code.substr(at, size));
  return op;
}

std::string replaceCallOperand(std::string_view line, size_t index, std::string_view operand) {
  // The operand is read in the line itself when it ends before the line's
  // first ";", where a comment may open: the code rawCode gives then holds
  // the same text up to it.
  const size_t semicolon = line.find(';');
  std::string_view code = line;
  size_t at = std::string_view::npos, size = 0;
  if (std::string_view plain; plainArgument(line, locateCall(line).open, index + 1, plain) &&
                              static_cast<size_t>(plain.data() - line.data()) + plain.size() <= semicolon) {
    at = static_cast<size_t>(plain.data() - line.data());
    size = plain.size();
  } else {
    if (semicolon != std::string_view::npos) code = rawCode(line);
    std::tie(at, size) = argumentSpan(code, locateCall(code).open, index + 1);
  }
  if (at == std::string_view::npos) return {};
  const size_t offset = static_cast<size_t>(code.data() - line.data()) + at;
  std::string out;
  out.reserve(line.size() - size + operand.size());
  out += line.substr(0, offset);
  out += operand;
  out += line.substr(offset + size);
  return out;
}

bool declareDxilOp(ModuleEdits& edits, DxilOp op, std::string_view overload, std::string_view attributes) {
  std::string declaration = dxilDeclaration(op, overload, attributes);
  if (declaration.empty()) return false;
  edits.declare(dxilCallee(op, overload), std::move(declaration));
  return true;
}

std::string dxilCallText(DxilOp op, std::string_view overload, std::string_view returnType,
                         std::string_view result, std::initializer_list<std::string_view> operands) {
  // Written once into storage of its final size: passes emit these by the
  // thousand.
  static constexpr std::string_view kPrefix = "@dx.op.";
  const std::string_view function = dxilOpInfo(op).function;
  char opcode[12];
  const auto [opcodeEnd, error] =
      std::to_chars(opcode, opcode + sizeof opcode, static_cast<std::uint32_t>(op));
  (void)error;
  std::size_t size = result.size() + 3 + 5 + returnType.size() + 1 + kPrefix.size() + function.size() +
                     overload.size() + 1 + 1 + 4 + static_cast<std::size_t>(opcodeEnd - opcode) + 1;
  for (std::string_view operand : operands) size += 2 + operand.size();
  std::string text;
  text.reserve(size);
  if (!result.empty()) text.append(result).append(" = ");
  text.append("call ").append(returnType).append(" ").append(kPrefix).append(function);
  if (!overload.empty()) text.append(".").append(overload);
  text.append("(i32 ").append(opcode, opcodeEnd);
  for (std::string_view operand : operands) text.append(", ").append(operand);
  text.push_back(')');
  return text;
}

std::string_view writeDecimal(std::uint64_t value, char (&digits)[24]) {
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  (void)error;
  return {digits, static_cast<std::size_t>(end - digits)};
}

std::string decimal(std::uint64_t value) {
  char digits[24];
  return std::string(writeDecimal(value, digits));
}

std::string integerOperand(std::string_view type, std::uint64_t value) {
  const std::uint32_t width = integerWidth(type);
  std::string text;
  if (width == 1) {
    const std::string_view constant = (value & 1) ? " true" : " false";
    text.reserve(type.size() + constant.size());
    return text.append(type).append(constant);
  }
  // Written into storage of its final size: passes write these by the
  // thousand, and most fit a string's own buffer.
  char digits[24];
  const auto [end, error] =
      std::to_chars(digits, digits + sizeof digits, width ? value & widthMask(width) : value);
  (void)error;
  text.reserve(type.size() + 1 + static_cast<size_t>(end - digits));
  text.append(type).append(" ").append(digits, end);
  return text;
}

}  // namespace orq::ddi
