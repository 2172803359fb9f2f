// Operands read once as type and value, and dx.op calls matched by
// operation with their operands typed, so passes never cut instruction text
// at offsets. Numbers written back into text go through one formatter.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/dxil-ops.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

/// One "type value" operand. The views point into the text it was read
/// from, which must outlive the operand.
struct Operand {
  enum class Kind : std::uint8_t {
    invalid,   // not "type value"
    name,      // "%x", "%\"quoted\""
    global,    // "@x"
    integer,   // "7", "-1", "true", "false"
    floating,  // "1.000000e+00", "0x3FF0000000000000", "0xH3C00"
    undef,     // "undef", "poison"
    zero,      // "zeroinitializer", "null"
    other,     // aggregates, constant expressions, metadata
  };
  Kind kind = Kind::invalid;
  std::string_view type;
  std::string_view value;
  /// Integers: the value's pattern truncated to the type's width (i1 true is
  /// 1, i32 -1 is 0xFFFFFFFF). Floats: the IEEE bits of the value as the
  /// type holds it (a float written as a double pattern gives float bits).
  std::uint64_t bits = 0;

  bool isName() const { return kind == Kind::name; }
  bool isInteger() const { return kind == Kind::integer; }
  bool isConstant() const { return kind != Kind::invalid && kind != Kind::name && kind != Kind::global; }
  /// The integer constant when the type is at most 32 bits wide.
  std::optional<std::uint32_t> u32() const {
    if (kind != Kind::integer) return std::nullopt;
    // i32 and the one-digit widths (i1, i8), the types of nearly every
    // constant, are told in line; the other widths are parsed.
    const bool i32 = type.size() == 3 && type[1] == '3' && type[2] == '2';
    const bool oneDigit = type.size() == 2 && type[1] >= '1' && type[1] <= '9';
    if (i32 || oneDigit) return static_cast<std::uint32_t>(bits);
    return narrowU32();
  }
  /// The integer constant of any width up to 64 bits.
  std::optional<std::uint64_t> u64() const;
  /// The integer constant sign-extended from the type's width.
  std::optional<std::int64_t> i64() const;

 private:
  std::optional<std::uint32_t> narrowU32() const;
};

/// Reads "type value" (blanks around it allowed). Kind::invalid when the
/// text is not one operand.
Operand readOperand(std::string_view text);
/// As readOperand, except that a float constant's bits are not decoded (its
/// kind is then "other"): for a reader that needs only the type and the
/// value's text.
Operand readOperandShape(std::string_view text);
/// The i1 constant an operand holds: nothing for a name or other text.
std::optional<bool> boolOperand(std::string_view text);
/// Whether the operand is `undef` of the type.
bool isUndefOperand(std::string_view text, std::string_view type);
/// The IEEE bits of a floating constant as LLVM writes it for the type
/// ("half", "float", "double"): hexadecimal patterns and exact decimals. A
/// float given as a double pattern gives float bits. False for other text.
bool readFloatConstant(std::string_view type, std::string_view value, std::uint64_t& bits);
/// The value of a "type value" operand of type `type` ("i32 %x" gives
/// "%x"); empty for an operand of another type or no operand.
std::string_view operandValue(std::string_view text, std::string_view type);
/// The fields of a constant structure operand of `type`, each "type value"
/// of "{ ... }"; false unless it has `count` of them.
bool structFields(const Operand& operand, std::string_view type, size_t count,
                  std::vector<std::string>& fields);
/// The same as views into the operand's text, without allocating: false
/// unless it has exactly as many fields as `fields` holds.
bool structFields(const Operand& operand, std::string_view type, std::span<std::string_view> fields);
/// A constant structure operand: "%T { a, b }".
std::string structOperand(std::string_view type, const std::vector<std::string>& fields);
/// The width of an integer type ("i32" is 32), 0 for any other type.
std::uint32_t integerWidth(std::string_view type);

/// A cast instruction, "zext i1 %h to i32": its operation, the operand it
/// converts and the type it converts to. Views into the text read.
struct CastInstruction {
  std::string_view operation;
  Operand source;
  std::string_view target;
};
/// Reads the text of a cast instruction (what follows a definition's
/// " = ", as ValueDefinition::text holds it); metadata attachments may
/// follow the target type. A " to " inside the operand (a constant
/// expression, a quoted name) is not the one that ends it. False for any
/// other instruction or a cast that does not read.
bool readCast(std::string_view instruction, CastInstruction& cast);

/// One line of code that allocates stack memory, "%p = alloca [4 x float],
/// align 4": views into the code.
struct AllocaInstruction {
  std::string_view result;
  std::string_view type;
  /// The element count operand ("i32 %n"); Kind::invalid when there is none.
  Operand count;
  /// The alignment in bytes, 0 when the line gives none.
  std::uint32_t alignment = 0;
};
/// Reads the code of an alloca line; metadata attachments may follow. False
/// for any other line, and for an alloca with clauses DXIL does not write
/// (an address space, inalloca, swifterror).
bool readAlloca(std::string_view code, AllocaInstruction& alloca);

/// A named type's definition, "%dx.types.Handle = type { i8* }": the name
/// with its "%" and the body ("{ i8* }", "opaque"). Views into the code.
struct TypeDefinition {
  std::string_view name;
  std::string_view body;
};
/// Reads the code of a line that defines a named type; false for any other
/// line.
bool readTypeDefinition(std::string_view code, TypeDefinition& definition);

/// An array or vector type, "[4 x float]" or "<2 x i32>": its element count
/// and element type (a view into the type's text).
struct SequenceType {
  bool vector = false;
  std::uint64_t count = 0;
  std::string_view element;
};
/// Reads an array or vector type (blanks around it allowed); false for any
/// other type, packed structures "<{ ... }>" among them.
bool readSequenceType(std::string_view type, SequenceType& sequence);

/// The operands of an extractvalue, "%dx.types.Dimensions %d, 0": the
/// aggregate, typed, and its indices.
struct ExtractValueOperands {
  Operand aggregate;
  /// The first index, the field of the aggregate itself.
  std::uint32_t index = 0;
  /// How many indices there are: more than one reads into nested fields.
  std::size_t depth = 0;
};
/// Reads what follows "extractvalue" (ValueDefinition::operands); metadata
/// attachments may follow the indices. False when the aggregate does not
/// read or an index is no 32-bit number.
bool readExtractValue(std::string_view operands, ExtractValueOperands& extract);

/// An atomic on memory, as what follows a definition's " = " reads:
/// "atomicrmw add i32* %p, i32 1 seq_cst" or
/// "cmpxchg weak i64* %p, i64 %old, i64 %new acq_rel monotonic". Views into
/// the text read.
struct AtomicInstruction {
  /// cmpxchg rather than atomicrmw.
  bool exchange = false;
  bool weak = false;
  bool isVolatile = false;
  /// atomicrmw's operation ("add", "xchg", "umax"); empty for cmpxchg.
  std::string_view operation;
  Operand pointer;
  /// cmpxchg's expected value; invalid for atomicrmw.
  Operand compare;
  /// The value stored or combined.
  Operand value;
  /// The orderings as written, with any syncscope: "seq_cst",
  /// "syncscope(\"agent\") acq_rel monotonic".
  std::string_view ordering;
  /// The alignment in bytes, 0 when the instruction gives none.
  std::uint32_t alignment = 0;
};
/// Reads an atomicrmw or cmpxchg instruction; metadata attachments may
/// follow. A comma or blank inside an operand (a constant expression, a
/// quoted name) does not end it. False for any other instruction, for one
/// without its orderings, and for one whose operands do not read.
bool readAtomic(std::string_view instruction, AtomicInstruction& atomic);

/// A dx.op call matched against the operation table: its operation, its
/// overload and its operands after the opcode, typed.
struct DxilCall {
  RawCall raw;
  DxilOp op{};
  /// The callee's overload suffix ("f32"), empty for none.
  std::string overload;

  /// Operands after the opcode.
  size_t operandCount() const { return raw.args.empty() ? 0 : raw.args.size() - 1; }
  /// Operand `index` after the opcode (0 is the first after it); invalid
  /// past the end. The views point into the call's line: read them while
  /// the line lives unchanged.
  Operand operand(size_t index) const;
  /// The operand in a role of the call's operation (dxil-operand-roles.def);
  /// invalid where the operation has none.
  Operand operand(OperandRole role) const;
  /// Operand `component` (0 the first) of a role that spans several
  /// operands: a coordinate's axes, a lane mask's words.
  Operand operand(OperandRole role, size_t component) const;
  /// Operand `index` as readOperandShape reads it.
  Operand operandShape(size_t index) const;
  /// The operand in a role as readOperandShape reads it; invalid where the
  /// operation has none.
  Operand operandShape(OperandRole role) const;
  /// Operand `index` as a 32-bit constant, if it is one.
  std::optional<std::uint32_t> constant(size_t index) const { return operand(index).u32(); }
  std::optional<std::uint32_t> constant(OperandRole role) const { return operand(role).u32(); }
  /// Operand `index` after the opcode as the call writes it ("i32 %x"),
  /// for a pass that passes it on; empty past the end.
  std::string_view operandText(size_t index) const {
    return index + 1 < raw.args.size() ? std::string_view(raw.args[index + 1]) : std::string_view();
  }
  /// The operand in a role as the call writes it; empty where the operation
  /// has none.
  std::string_view operandText(OperandRole role) const {
    const size_t position = operandPosition(op, role);
    return position == 0 ? std::string_view() : operandText(position - 1);
  }
};

/// Reads a dx.op call line whose opcode is a constant the table lists, whose
/// callee is the operation's function with an overload it takes, and whose
/// return and operand types are the operation's for that overload. False
/// for any other line; `call` is then unspecified.
bool matchDxilCall(std::string_view line, DxilCall& call);
/// The call's views point into its line: a temporary line would leave them dangling.
template <typename Text>
requires std::same_as<Text, std::string>
bool matchDxilCall(Text&& line, DxilCall& call) = delete;
/// As matchDxilCall, for a call whose line rawCall has already parsed into
/// `call.raw`: a pass that reads one operand of many calls before matching
/// the few it rewrites parses each line once, into one reused record.
bool matchParsedCall(DxilCall& call);
/// As matchDxilCall, and the operation is `op`.
bool matchDxilCall(std::string_view line, DxilOp op, DxilCall& call);
template <typename Text>
requires std::same_as<Text, std::string>
bool matchDxilCall(Text&& line, DxilOp op, DxilCall& call) = delete;
/// Whether the line's code opens with a call that defines no value ("call"
/// or "tail call"), and, when `callee` is given, is "call void" of a callee
/// that starts with it: a test cheaper than matchDxilCall, for passes that
/// look for operations returning void over every line.
bool opensVoidCall(std::string_view line, std::string_view callee = {});
/// The operation a parsed call names: the row of its constant opcode, when
/// its callee is that row's function in some overload. Types are not
/// checked: a pass that rewrites the operation declines when matchDxilCall
/// then does not read the call.
/// `overload`, when given, receives the callee's overload suffix ("" for
/// none), a view into `call`.
std::optional<DxilOp> namedDxilOp(const RawCall& call, std::string_view* overload = nullptr);
/// Whether the line calls the operation's function, in any overload and
/// form: a pass that finds such a call which matchDxilCall does not read
/// declines rather than passing it over.
bool callsDxilFunction(std::string_view line, DxilOp op);

/// Whether the text names the operation's function, "@dx.op." and its stem
/// followed by `next` ('(' for a function without overload, '.' before
/// one): a cheap test before a line is read as a call.
bool namesDxilFunction(std::string_view text, DxilOp op, char next);
/// Operand `index` after the opcode of the dx.op call on the line, read
/// without parsing the rest of the call; invalid when there is none. For
/// passes that scan many calls for one operand before matching the few they
/// rewrite.
Operand peekCallOperand(std::string_view line, size_t index);
/// The operation of the dx.op call on the line by its constant opcode, when
/// the callee is the operation's function; read as peekCallOperand reads.
std::optional<DxilOp> peekDxilOp(std::string_view line);
/// As peekDxilOp, with operand `index` after the opcode (as peekCallOperand
/// counts) read in the same scan; `operand` is invalid when there is none.
std::optional<DxilOp> peekDxilOp(std::string_view line, size_t index, Operand& operand);
/// The call line with operand `index` after the opcode (as DxilCall::operand
/// counts) replaced by `operand`, every other character kept as written
/// ("tail", attributes, attachments, spacing); "" when the line has no dx.op
/// call with that many operands.
std::string replaceCallOperand(std::string_view line, size_t index, std::string_view operand);

class ModuleEdits;

/// Declares the operation's function for the overload, from the table, unless
/// the module or the edits already have it (ModuleEdits::declare). False when
/// the table gives no declaration for the overload.
bool declareDxilOp(ModuleEdits& edits, DxilOp op, std::string_view overload,
                   std::string_view attributes = {});
/// One call of the operation as an instruction text, without indentation
/// or line feed: "%r = call float @dx.op.unary.f32(i32 13, float %x)", or
/// "call void @dx.op...." when `result` is empty. `operands` are the
/// "type value" operands after the opcode.
std::string dxilCallText(DxilOp op, std::string_view overload, std::string_view returnType,
                         std::string_view result, std::initializer_list<std::string_view> operands);

/// Decimal digits of an unsigned number.
std::string decimal(std::uint64_t value);
/// The same digits written into the caller's buffer, for texts built by the
/// hundred thousand where a string per number would cost an allocation.
std::string_view writeDecimal(std::uint64_t value, char (&digits)[24]);
/// An integer operand: "i32 7"; the value is written as the type's
/// unsigned pattern (i1 as "true"/"false").
std::string integerOperand(std::string_view type, std::uint64_t value);
/// A number of the kinds table as the i32 operand a metadata tuple writes
/// ("i32 3" for ElementTag::usageMask).
template <typename E>
std::string tagOperand(E tag) {
  return integerOperand("i32", numberOf(tag));
}

}  // namespace orq::ddi
