// Comparisons, minimum and maximum, and conversions of doubles carried as
// the i64 of their binary64 bit pattern, written as straight-line integer
// IR through an emitter of the IR builder (ir-builder.h). Operands named a,
// b or bits are i64 value texts holding binary64 patterns.
#pragma once

#include <cstdint>
#include <string>

#include "driver/dxil/dxil-soft-float.h"
#include "driver/dxil/ir-builder.h"

namespace orq::ddi {

/// The i1 tests every fcmp predicate is composed of. `equal` and `less` say
/// nothing about NaN operands on their own; predicates combine them with
/// `unordered`.
struct DoubleComparison {
  std::string unordered;  // a or b is a NaN
  std::string equal;      // the same pattern, or both zeros
  std::string less;       // keyLess and not equal
  std::string keyLess;    // the order key of a is below that of b
  std::string aNaN;
  std::string bNaN;
};

namespace double_detail {
inline constexpr const char* kMagnitudeMask = "9223372036854775807";
inline constexpr const char* kInfinity = "9218868437227405312";
inline constexpr const char* kSignBit = "9223372036854775808";
}  // namespace double_detail

/// The order key of a pattern is the pattern with its top bit set when it is
/// non-negative and complemented when negative: compared unsigned, keys
/// order every non-NaN double numerically, with -0 below +0.
template <typename Emitter>
DoubleComparison emitDoubleComparison(const Emitter& emitter, const std::string& a, const std::string& b) {
  using namespace double_detail;
  auto emitOrderKey = [&emitter](const std::string& stem, const std::string& value) {
    std::string negative = emitter(stem + ".negative", compare("slt", "i64", value, "0"));
    std::string mask = emitter(stem + ".mask", select(negative, "i64", "-1", kSignBit));
    return emitter(stem + ".key", binary("xor", "i64", value, mask));
  };
  DoubleComparison result;
  std::string magA = emitter("magA", binary("and", "i64", a, kMagnitudeMask));
  std::string magB = emitter("magB", binary("and", "i64", b, kMagnitudeMask));
  result.aNaN = emitter("aNaN", compare("ugt", "i64", magA, kInfinity));
  result.bNaN = emitter("bNaN", compare("ugt", "i64", magB, kInfinity));
  result.unordered = emitter("unordered", binary("or", "i1", result.aNaN, result.bNaN));
  std::string same = emitter("same", compare("eq", "i64", a, b));
  std::string combined = emitter("combined", binary("or", "i64", magA, magB));
  std::string bothZero = emitter("bothZero", compare("eq", "i64", combined, "0"));
  result.equal = emitter("equal", binary("or", "i1", same, bothZero));
  std::string keyA = emitOrderKey("a", a);
  std::string keyB = emitOrderKey("b", b);
  result.keyLess = emitter("keyLess", compare("ult", "i64", keyA, keyB));
  std::string distinct = emitter("distinct", binary("xor", "i1", result.equal, "true"));
  result.less = emitter("less", binary("and", "i1", result.keyLess, distinct));
  return result;
}

/// FMax (maximum) or FMin: a NaN operand yields the other operand, otherwise
/// key order decides (so max(-0, +0) is +0 and min is -0).
template <typename Emitter>
std::string emitDoubleMinMax(const Emitter& emitter, const std::string& a, const std::string& b,
                             bool maximum) {
  DoubleComparison cmp = emitDoubleComparison(emitter, a, b);
  std::string ordered = emitter("ordered", select(cmp.keyLess, "i64", maximum ? b : a, maximum ? a : b));
  std::string bSelected = emitter("bSelected", select(cmp.bNaN, "i64", a, ordered));
  return emitter("result", select(cmp.aNaN, "i64", b, bSelected));
}

/// The binary32 (width 32, an i32) or binary16 (width 16, an i16) pattern of
/// the double rounded to nearest even: overflow to infinity, NaNs quieted
/// with the top of their fraction. With flush, results below the smallest
/// normal become zero of their sign.
template <typename Emitter>
std::string emitDoubleToFloat(const Emitter& emitter, const std::string& bits, unsigned width, bool flush) {
  const bool half = width == 16;
  const unsigned m = half ? 10 : 23;
  const std::uint64_t exponentLimit = half ? 31 : 255;
  IntegerFloatOperand a = decodeIntegerFloat(emitter, "a", bits, 52, 11);
  std::string sourceSign =
      emitter("sourceSign", binary("lshr", "i64", bits, softfloat_detail::dec(64 - width)));
  std::string sign = emitter(
      "sign", binary("and", "i64", sourceSign, softfloat_detail::dec(std::uint64_t{1} << (width - 1))));
  std::string targetExp = emitter("targetExp", binary("sub", "i64", a.effective, half ? "1008" : "896"));
  std::string normal = emitter("normal", compare("sgt", "i64", targetExp, "0"));
  std::string subShift = emitter("subShift", binary("sub", "i64", softfloat_detail::dec(53 - m), targetExp));
  std::string shift = emitter("shift", select(normal, "i64", softfloat_detail::dec(52 - m), subShift));
  std::string tooSmall = emitter("tooSmall", compare("ugt", "i64", shift, "53"));
  std::string boundedShift = emitter("boundedShift", select(tooSmall, "i64", "53", shift));
  std::string quotient = emitter("quotient", binary("lshr", "i64", a.significand, boundedShift));
  std::string maskTop = emitter("maskTop", binary("shl", "i64", "1", boundedShift));
  std::string mask = emitter("mask", binary("sub", "i64", maskTop, "1"));
  std::string lost = emitter("lost", binary("and", "i64", a.significand, mask));
  std::string halfway = emitter("halfway", binary("lshr", "i64", maskTop, "1"));
  std::string above = emitter("above", compare("ugt", "i64", lost, halfway));
  std::string tied = emitter("tied", compare("eq", "i64", lost, halfway));
  std::string parity = emitter("parity", binary("and", "i64", quotient, "1"));
  std::string odd = emitter("odd", compare("ne", "i64", parity, "0"));
  std::string tiedOdd = emitter("tiedOdd", binary("and", "i1", tied, odd));
  std::string roundUp = emitter("roundUp", binary("or", "i1", above, tiedOdd));
  std::string increment = emitter("increment", cast("zext", "i1", roundUp, "i64"));
  std::string rounded = emitter("rounded", binary("add", "i64", quotient, increment));
  std::string significand = emitter("significand", select(tooSmall, "i64", "0", rounded));
  std::string carry = emitter(
      "carry", compare("uge", "i64", significand, softfloat_detail::dec(std::uint64_t{1} << (m + 1))));
  std::string carryBit = emitter("carryBit", cast("zext", "i1", carry, "i64"));
  std::string finalExp = emitter("finalExp", binary("add", "i64", targetExp, carryBit));
  std::string carried = emitter("carried", binary("lshr", "i64", significand, "1"));
  std::string normalSig = emitter("normalSig", select(carry, "i64", carried, significand));
  std::string expBits = emitter("expBits", binary("shl", "i64", finalExp, softfloat_detail::dec(m)));
  std::string mantissa = emitter(
      "mantissa", binary("and", "i64", normalSig, softfloat_detail::dec((std::uint64_t{1} << m) - 1)));
  std::string packed = emitter("packed", binary("or", "i64", expBits, mantissa));
  std::string overflow =
      emitter("overflow", compare("sge", "i64", finalExp, softfloat_detail::dec(exponentLimit)));
  const std::string infinity = half ? "31744" : "2139095040";
  std::string normalBits = emitter("normalBits", select(overflow, "i64", infinity, packed));
  std::string finite = emitter("finite", select(normal, "i64", normalBits, significand));
  if (flush) {
    std::string denormal =
        emitter("denormal", compare("ult", "i64", finite, softfloat_detail::dec(std::uint64_t{1} << m)));
    finite = emitter("flushed", select(denormal, "i64", "0", finite));
  }
  std::string payload = emitter("payload", binary("lshr", "i64", a.mantissa, softfloat_detail::dec(52 - m)));
  std::string nanBits = emitter("nanBits", binary("or", "i64", payload, half ? "32256" : "2143289344"));
  std::string specialBits = emitter("specialBits", select(a.nan, "i64", nanBits, infinity));
  std::string result = emitter("result", select(a.special, "i64", specialBits, finite));
  std::string signedBits = emitter("signedBits", binary("or", "i64", sign, result));
  return emitter("bits", cast("trunc", "i64", signedBits, integerType(width)));
}

/// The i64 of the double truncated toward zero and saturated to the signed
/// or unsigned integer of that width (negative values give 0 unsigned, NaNs
/// give 0); callers truncate it below 64 bits.
template <typename Emitter>
std::string emitDoubleToInteger(const Emitter& emitter, const std::string& bits, unsigned width,
                                bool isSigned) {
  IntegerFloatOperand a = decodeIntegerFloat(emitter, "a", bits, 52, 11);
  const unsigned limit = isSigned ? width - 1 : width;
  const std::uint64_t upper = limit == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << limit) - 1;
  std::string negative = emitter("negative", compare("slt", "i64", bits, "0"));
  std::string exponent = emitter("exponent", binary("sub", "i64", a.effective, "1023"));
  std::string fractional = emitter("fractional", compare("slt", "i64", exponent, "0"));
  std::string left = emitter("left", compare("sge", "i64", exponent, "52"));
  std::string leftShiftRaw = emitter("leftShiftRaw", binary("sub", "i64", exponent, "52"));
  std::string leftShift = emitter("leftShift", binary("and", "i64", leftShiftRaw, "63"));
  std::string rightShiftRaw = emitter("rightShiftRaw", binary("sub", "i64", "52", exponent));
  std::string rightShift = emitter("rightShift", binary("and", "i64", rightShiftRaw, "63"));
  std::string shiftedLeft = emitter("shiftedLeft", binary("shl", "i64", a.significand, leftShift));
  std::string shiftedRight = emitter("shiftedRight", binary("lshr", "i64", a.significand, rightShift));
  std::string shifted = emitter("shifted", select(left, "i64", shiftedLeft, shiftedRight));
  std::string magnitude = emitter("magnitude", select(fractional, "i64", "0", shifted));
  std::string overflow = emitter("overflow", compare("sge", "i64", exponent, softfloat_detail::dec(limit)));
  std::string positive =
      emitter("positive", select(overflow, "i64", softfloat_detail::dec(upper), magnitude));
  std::string value;
  if (isSigned) {
    std::string negated = emitter("negated", binary("sub", "i64", "0", magnitude));
    std::string lower = softfloat_detail::dec(~std::uint64_t{0} << (width - 1));
    std::string negativeValue = emitter("negativeValue", select(overflow, "i64", lower, negated));
    value = emitter("signed", select(negative, "i64", negativeValue, positive));
  } else {
    value = emitter("unsigned", select(negative, "i64", "0", positive));
  }
  return emitter("result", select(a.nan, "i64", "0", value));
}

/// The binary64 pattern of the integer of that width rounded to nearest
/// even (exact up to 53 significant bits); zero gives +0.
template <typename Emitter>
std::string emitIntegerToDouble(const Emitter& emitter, const std::string& value, unsigned width,
                                bool isSigned) {
  std::string source = value;
  if (width != 64)
    source = emitter("extended", cast(isSigned ? "sext" : "zext", integerType(width), value, "i64"));
  std::string negative = isSigned ? emitter("negative", compare("slt", "i64", source, "0")) : "false";
  std::string negated = emitter("negated", binary("sub", "i64", "0", source));
  std::string magnitude = emitter("magnitude", select(negative, "i64", negated, source));
  WideFloatMagnitude normalized =
      normalizeWideFloat(integerEmitter(emitter, "normalize."), WideInteger{magnitude, "0"}, "0");
  RoundedFloatMagnitude packed = roundWideFloat(integerEmitter(emitter, "pack."), normalized);
  std::string sign = emitter("sign", select(negative, "i64", double_detail::kSignBit, "0"));
  return emitter("bits", binary("or", "i64", sign, packed.magnitude));
}

}  // namespace orq::ddi
