// Standalone soft-float functions: each operation the legalization passes
// rewrite, wrapped as one function over integer bit patterns so that it can
// be inspected, compiled and executed on its own.
#include "driver/dxil/dxil-soft-float.h"

#include <array>

namespace orq::ddi {
namespace {

// Builds textual LLVM IR for one named soft-float operation at a time. softFloatModule looks the
// name up in a constant table, and the table's operation value then selects the value-name prefix,
// the signature and the template calls. emitBody appends the instructions to a body string, partly
// through the emitter and partly directly, and returns the text of the final value. The body is
// built first, then wrapped in a function header and a return of that value. Parameter types,
// arity and result type must agree between signatureOf and emitBody, or the IR is ill-typed.
enum class Operation {
  Add,
  Subtract,
  Multiply,
  Divide,
  Remainder,
  Fma,
  Add32,
  Subtract32,
  Divide32,
  Mad32,
  HalfToDouble,
  FloatToDouble,
  FloatToDoubleFlush
};

struct FunctionShape {
  std::string_view name;
  Operation operation;
};

// Row order is the order softFloatFunctionNames reports. The array size is written by hand: with a
// row too few, the last entry would be an empty name mapped to Add, the enumerator with value 0.
constexpr std::array<FunctionShape, 13> kFunctions = {{
    {"f64.add", Operation::Add},
    {"f64.sub", Operation::Subtract},
    {"f64.mul", Operation::Multiply},
    {"f64.div", Operation::Divide},
    {"f64.rem", Operation::Remainder},
    {"f64.fma", Operation::Fma},
    {"f32.add", Operation::Add32},
    {"f32.sub", Operation::Subtract32},
    {"f32.div", Operation::Divide32},
    {"f32.mad", Operation::Mad32},
    {"f16.to.f64", Operation::HalfToDouble},
    {"f32.to.f64", Operation::FloatToDouble},
    {"f32.to.f64.ftz", Operation::FloatToDoubleFlush},
}};

constexpr std::array<std::string_view, kFunctions.size()> makeNames() {
  std::array<std::string_view, kFunctions.size()> names{};
  for (std::size_t i = 0; i < kFunctions.size(); ++i) names[i] = kFunctions[i].name;
  return names;
}
// Built at compile time with static storage, so spans over it stay valid for the whole run.
constexpr std::array<std::string_view, kFunctions.size()> kNames = makeNames();

// The three operand parameters of every function.
const std::array<std::string, 3> kParameters = {"%x", "%y", "%z"};
// Name stems for decoded fields, such as a.high and b.high, which keep the operands' values
// distinct.
const std::array<std::string, 3> kOperandNames = {"a", "b", "c"};

// One parameter type is enough because the operands of an operation share it. The arity also
// bounds the decoding loops in emitBody.
struct Signature {
  std::string_view result;
  std::string_view parameter;
  unsigned arity;
};

Signature signatureOf(Operation operation) {
  switch (operation) {
    case Operation::Add:
    case Operation::Subtract:
    case Operation::Multiply:
    case Operation::Divide:
    case Operation::Remainder:
      return {"i64", "i64", 2};
    case Operation::Fma:
      return {"i64", "i64", 3};
    case Operation::Add32:
    case Operation::Subtract32:
    case Operation::Divide32:
      return {"i32", "i32", 2};
    case Operation::Mad32:
      return {"i32", "i32", 3};
    case Operation::HalfToDouble:
    case Operation::FloatToDouble:
    case Operation::FloatToDoubleFlush:
      // A half also arrives in an i32; its upper 16 bits are ignored.
      return {"i64", "i32", 1};
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return {"i64", "i64", 2};
}

// The value-name prefix of the pass that rewrites the operation, for its
// first rewritten instruction.
std::string_view prefixOf(Operation operation) {
  switch (operation) {
    case Operation::Add32:
    case Operation::Subtract32:
      return "%orq.fp32.add.0.";
    case Operation::Divide32:
    case Operation::Mad32:
      return "%orq.fp32.divmad.0.";
    // Covers binary64 arithmetic and the widening conversions; a new enumerator without a case
    // lands here too.
    default:
      return "%orq.fp64.0.";
  }
}

// Writes the body for one operation and returns the result's value text.
std::string emitBody(Operation operation, const BaseEmitter& emit, std::string& body) {
  const unsigned arity = signatureOf(operation).arity;
  // Entries at or beyond the arity keep empty texts, so only three-operand operations may pass
  // operands[2] to a template.
  std::array<IntegerFloatOperand, 3> operands;
  auto decodeDoubles = [&] {
    for (unsigned i = 0; i < arity; ++i)
      operands[i] = decodeIntegerFloat(emit, kOperandNames[i], kParameters[i], 52, 11);
  };
  // The division and mad pass widens each float operand under its own scope
  // and decodes the widened pattern at binary64 widths.
  auto widenAndDecode = [&] {
    for (unsigned i = 0; i < arity; ++i) {
      const std::string floatValue = kParameters[i] + ".float";
      body.append("  ")
          .append(floatValue)
          .append(" = bitcast i32 ")
          .append(kParameters[i])
          .append(" to float\n");
      // Widening is exact and flushing is off, so float subnormals survive: 2^-149 becomes a
      // normal double. The promote scope keeps names such as high from clashing with those of the
      // decoding below.
      std::string widened =
          emitFloatToDouble(integerEmitter(emit, kOperandNames[i] + ".promote."), floatValue, 32, false);
      // The wide templates use exponent offsets for 52-bit fractions, so fields decoded at 23 and
      // 8 would give wrong exponents.
      operands[i] = decodeIntegerFloat(emit, kOperandNames[i], widened, 52, 11);
    }
  };

  switch (operation) {
    case Operation::Add:
    case Operation::Subtract:
      decodeDoubles();
      // The decoder takes the exponent width, 11, but the adder takes the all-ones exponent, 2047,
      // and derives the i64 type from it.
      return emitIntegerFloatAdd(emit, operands[0], operands[1], 52, 2047, operation == Operation::Subtract);
    case Operation::Multiply:
      decodeDoubles();
      return emitWideFloatProduct(emit, operands[0], operands[1], nullptr, kSoftFloatBinary64);
    case Operation::Divide:
      decodeDoubles();
      return emitWideFloatDivision(emit, operands[0], operands[1], kSoftFloatBinary64);
    case Operation::Remainder:
      decodeDoubles();
      return emitDoubleRemainder(emit, operands[0], operands[1]);
    case Operation::Fma:
      decodeDoubles();
      // Passing the addend makes the template add before its single rounding; a null addend gives
      // the plain product.
      return emitWideFloatProduct(emit, operands[0], operands[1], &operands[2], kSoftFloatBinary64);
    case Operation::Add32:
    case Operation::Subtract32:
      for (unsigned i = 0; i < 2; ++i)
        operands[i] = decodeIntegerFloat(emit, kOperandNames[i], kParameters[i], 23, 8);
      return emitIntegerFloatAdd(emit, operands[0], operands[1], 23, 255, operation == Operation::Subtract32);
    case Operation::Divide32:
      widenAndDecode();
      // The format argument rounds the quotient straight to binary32, avoiding a second rounding
      // through binary64.
      return emitWideFloatDivision(emit, operands[0], operands[1], kSoftFloatBinary32);
    case Operation::Mad32:
      widenAndDecode();
      return emitWideFloatProduct(emit, operands[0], operands[1], &operands[2], kSoftFloatBinary32);
    case Operation::HalfToDouble:
      body.append("  %x.low = trunc i32 %x to i16\n  %x.half = bitcast i16 %x.low to half\n");
      return emitFloatToDouble(emit, "%x.half", 16, false);
    case Operation::FloatToDouble:
    case Operation::FloatToDoubleFlush:
      body.append("  %x.float = bitcast i32 %x to float\n");
      // For input 0x80000001 the flushing form gives 0x8000000000000000, while the exact form
      // gives 0xB6A0000000000000, which is -2^-149.
      return emitFloatToDouble(emit, "%x.float", 32, operation == Operation::FloatToDoubleFlush);
  }
  return {};
}

}  // namespace

std::span<const std::string_view> softFloatFunctionNames() {
  return kNames;
}

bool softFloatModule(std::string_view name, std::string& out) {
  // Clearing first leaves out empty on failure; name must therefore not view out's own storage.
  out.clear();
  const FunctionShape* shape = nullptr;
  for (const FunctionShape& candidate : kFunctions)
    if (candidate.name == name) shape = &candidate;
  if (shape == nullptr) return false;

  const std::string prefix(prefixOf(shape->operation));
  std::string body;
  body.reserve(96 * 1024);  // the largest function, f64.rem, is about 70 KiB
  // The emitter and emitBody's direct appends share this string, so call order is instruction
  // order and definitions precede their uses.
  const BaseEmitter emit(prefix, body);
  const std::string result = emitBody(shape->operation, emit, body);

  const Signature signature = signatureOf(shape->operation);
  out.reserve(body.size() + 256);
  out.append("; ").append(name).append(": IEEE arithmetic on integer bit patterns\n");
  out.append("define ").append(signature.result).append(" @").append(name).append("(");
  for (unsigned i = 0; i < signature.arity; ++i) {
    if (i != 0) out.append(", ");
    out.append(signature.parameter).append(" ").append(kParameters[i]);
  }
  out.append(") {\nentry:\n").append(body);
  out.append("  ret ").append(signature.result).append(" ").append(result).append("\n}\n");
  return true;
}

}  // namespace orq::ddi
