// Exact IEEE binary64 and binary32 arithmetic written as straight-line
// integer LLVM IR, for shaders whose host cannot compute doubles or keep
// fp32 subnormals and single rounding.
//
// Every template writes its instructions through an emitter of the IR
// builder (ir-builder.h): a callable emitter(name, instruction) -> full value
// name, which appends one line to the body a pass is building. Templates
// never see the module, compute nothing about run-time values, and only pass
// IR value texts (names beginning with "%" or decimal literals) between each
// other. Nested templates run under scoped emitters so that every emitted
// name is unique within one rewritten instruction.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "driver/dxil/ir-builder.h"

namespace orq::ddi {

// ---------------------------------------------------------------------------
// Records: value names passed between templates, never numbers.

/// One IEEE operand decoded into its fields (all T-typed values except the
/// three i1 flags). `bits` is the decoder's input text, unchanged.
struct IntegerFloatOperand {
  std::string bits;         // T: the bit pattern
  std::string exponent;     // T: biased exponent field
  std::string mantissa;     // T: fraction field
  std::string significand;  // T: fraction with the hidden bit, or bare when subnormal
  std::string effective;    // T: exponent field, or 1 when it is 0
  std::string special;      // i1: exponent field all ones
  std::string zero;         // i1: significand is 0
  std::string nan;          // i1: special with a non-zero fraction
};

/// An unsigned 128-bit integer as two i64 value texts: hi * 2^64 + lo.
struct WideInteger {
  std::string lo;
  std::string hi;
};

/// A normalised magnitude: the significand has its leading one at bit 126 and
/// the value is significand * 2^(exponent - 126); zero tells that the
/// normalised input was 0.
struct WideFloatMagnitude {
  WideInteger significand;
  std::string exponent;  // i64, signed
  std::string zero;      // i1
};

/// A rounded, packed magnitude with the sign bit clear ("finiteMagnitude"),
/// and the flag that the rounded significand is zero ("zero").
struct RoundedFloatMagnitude {
  std::string magnitude;
  std::string zero;
};

/// Result formats of the product and division templates.
inline constexpr unsigned kSoftFloatBinary64 = 64;
inline constexpr unsigned kSoftFloatBinary32 = 32;

// ---------------------------------------------------------------------------
// Constants in instruction texts. The instructions themselves, the base
// emitter and its scopes are the shared IR builder's (ir-builder.h).

namespace softfloat_detail {

inline std::string dec(std::uint64_t value) {
  return std::to_string(value);
}
inline std::string sdec(std::int64_t value) {
  return std::to_string(value);
}

/// Number of bits of a value: 11 for 2047, 8 for 255.
constexpr unsigned bitLength(std::uint64_t value) {
  unsigned bits = 0;
  while (value != 0) {
    ++bits;
    value >>= 1;
  }
  return bits;
}

/// The integer type of a format given by fraction width and all-ones exponent.
inline std::string formatType(unsigned fraction, unsigned emax) {
  return integerType(fraction + bitLength(emax) + 1);
}

}  // namespace softfloat_detail

// ---------------------------------------------------------------------------
// Operand decoding.

/// Decodes the bit pattern `bits` (type i64 for F = 52, E = 11; i32 for
/// F = 23, E = 8) into its fields, emitting eleven lines named name + ".high"
/// to name + ".nan". Every bit pattern decodes; subnormals are kept exact.
template <typename Emitter>
IntegerFloatOperand decodeIntegerFloat(const Emitter& emitter, const std::string& name,
                                       const std::string& bits, unsigned F, unsigned E) {
  using namespace softfloat_detail;
  const std::string T = integerType(F + E + 1);
  const std::string emax = dec((std::uint64_t{1} << E) - 1);
  const std::uint64_t hidden = std::uint64_t{1} << F;
  IntegerFloatOperand op;
  op.bits = bits;
  std::string high = emitter(name + ".high", binary("lshr", T, bits, dec(F)));
  op.exponent = emitter(name + ".exponent", binary("and", T, high, emax));
  op.mantissa = emitter(name + ".mantissa", binary("and", T, bits, dec(hidden - 1)));
  std::string subnormal = emitter(name + ".subnormal", compare("eq", T, op.exponent, "0"));
  std::string hiddenSet = emitter(name + ".hidden", binary("or", T, op.mantissa, dec(hidden)));
  op.significand = emitter(name + ".significand", select(subnormal, T, op.mantissa, hiddenSet));
  op.effective = emitter(name + ".effective", select(subnormal, T, "1", op.exponent));
  op.special = emitter(name + ".special", compare("eq", T, op.exponent, emax));
  op.zero = emitter(name + ".zero", compare("eq", T, op.significand, "0"));
  std::string payload = emitter(name + ".payload", compare("ne", T, op.mantissa, "0"));
  op.nan = emitter(name + ".nan", binary("and", "i1", op.special, payload));
  return op;
}

// ---------------------------------------------------------------------------
// Rounding and packing.

/// Rounds significand (three extra low bits, leading one at bit F + 3 when
/// normal) with biased exponent (at least 1) to nearest even and packs it:
/// 26 lines. (F, Emax) is (52, 2047) on i64 or (23, 255) on i32.
template <typename Emitter>
RoundedFloatMagnitude roundIntegerFloat(const Emitter& emitter, const std::string& significand,
                                        const std::string& exponent, unsigned F, unsigned Emax) {
  using namespace softfloat_detail;
  const std::string T = formatType(F, Emax);
  const std::uint64_t hidden = std::uint64_t{1} << F;
  std::string truncated = emitter("truncated", binary("lshr", T, significand, "3"));
  std::string fraction = emitter("fraction", binary("and", T, significand, "7"));
  std::string beyondHalf = emitter("beyondHalf", compare("ugt", T, fraction, "4"));
  std::string atHalf = emitter("atHalf", compare("eq", T, fraction, "4"));
  std::string oddBit = emitter("oddBit", binary("and", T, truncated, "1"));
  std::string odd = emitter("odd", compare("ne", T, oddBit, "0"));
  std::string tie = emitter("tie", binary("and", "i1", atHalf, odd));
  std::string round = emitter("round", binary("or", "i1", beyondHalf, tie));
  std::string roundBit = emitter("roundBit", cast("zext", "i1", round, T));
  std::string rounded = emitter("rounded", binary("add", T, truncated, roundBit));
  std::string roundCarry = emitter("roundCarry", compare("uge", T, rounded, dec(hidden << 1)));
  std::string roundedHalf = emitter("roundedHalf", binary("lshr", T, rounded, "1"));
  std::string sig = emitter("significand", select(roundCarry, T, roundedHalf, rounded));
  std::string roundIncrement = emitter("roundIncrement", cast("zext", "i1", roundCarry, T));
  std::string finalExp = emitter("finalExp", binary("add", T, exponent, roundIncrement));
  std::string firstExp = emitter("firstExp", compare("eq", T, finalExp, "1"));
  std::string belowNormal = emitter("belowNormal", compare("ult", T, sig, dec(hidden)));
  std::string subnormal = emitter("subnormal", binary("and", "i1", firstExp, belowNormal));
  std::string encodedExp = emitter("encodedExp", select(subnormal, T, "0", finalExp));
  std::string expBits = emitter("expBits", binary("shl", T, encodedExp, dec(F)));
  std::string mantissa = emitter("mantissa", binary("and", T, sig, dec(hidden - 1)));
  std::string packed = emitter("packed", binary("or", T, expBits, mantissa));
  std::string overflow = emitter("overflow", compare("uge", T, finalExp, dec(Emax)));
  std::string bounded = emitter("bounded", select(overflow, T, dec(std::uint64_t{Emax} << F), packed));
  RoundedFloatMagnitude result;
  result.zero = emitter("zero", compare("eq", T, sig, "0"));
  result.magnitude = emitter("finiteMagnitude", select(result.zero, T, "0", bounded));
  return result;
}

// ---------------------------------------------------------------------------
// Addition and subtraction.

/// a + b (or a - b when subtract is set) of two operands decoded at the same
/// widths (F, Emax): rounded to nearest even, exact cancellation gives +0,
/// every NaN result is the canonical positive quiet NaN. Returns the name of
/// "bits".
template <typename Emitter>
std::string emitIntegerFloatAdd(const Emitter& emitter, const IntegerFloatOperand& a,
                                const IntegerFloatOperand& b, unsigned F, unsigned Emax, bool subtract) {
  using namespace softfloat_detail;
  const unsigned W = F + bitLength(Emax) + 1;
  const std::string T = integerType(W);
  const std::uint64_t signMask = std::uint64_t{1} << (W - 1);
  const std::string S = dec(signMask);
  const std::string M = dec(signMask - 1);
  const std::uint64_t infinity = std::uint64_t{Emax} << F;
  const std::uint64_t quietNaN = infinity + (std::uint64_t{1} << (F - 1));

  // Signs and operand order: the larger magnitude bits (a on a tie) lead.
  std::string magA = emitter("magA", binary("and", T, a.bits, M));
  std::string magB = emitter("magB", binary("and", T, b.bits, M));
  std::string signA = emitter("signA", binary("and", T, a.bits, S));
  std::string signB = emitter("rawSignB", binary("and", T, b.bits, S));
  if (subtract) signB = emitter("signB", binary("xor", T, signB, S));
  std::string sameSign = emitter("sameSign", compare("eq", T, signA, signB));
  std::string aLarger = emitter("aLarger", compare("uge", T, magA, magB));
  std::string sign = emitter("sign", select(aLarger, T, signA, signB));
  std::string bigExp = emitter("bigExp", select(aLarger, T, a.effective, b.effective));
  std::string smallExp = emitter("smallExp", select(aLarger, T, b.effective, a.effective));
  std::string bigSig = emitter("bigSig", select(aLarger, T, a.significand, b.significand));
  std::string smallSig = emitter("smallSig", select(aLarger, T, b.significand, a.significand));

  // Three extra bits, and alignment of the smaller with a sticky bit.
  std::string big = emitter("big", binary("shl", T, bigSig, "3"));
  std::string small = emitter("small", binary("shl", T, smallSig, "3"));
  std::string distance = emitter("distance", binary("sub", T, bigExp, smallExp));
  std::string far = emitter("far", compare("uge", T, distance, dec(W)));
  std::string shift = emitter("shift", select(far, T, dec(W - 1), distance));
  std::string shifted = emitter("shifted", binary("lshr", T, small, shift));
  std::string maskTop = emitter("maskTop", binary("shl", T, "1", shift));
  std::string mask = emitter("mask", binary("sub", T, maskTop, "1"));
  std::string lost = emitter("lost", binary("and", T, small, mask));
  std::string sticky = emitter("sticky", compare("ne", T, lost, "0"));
  std::string stickyBit = emitter("stickyBit", cast("zext", "i1", sticky, T));
  std::string aligned = emitter("aligned", binary("or", T, shifted, stickyBit));

  // Add or subtract by the effective signs; a carry halves with jam.
  std::string sum = emitter("sum", binary("add", T, big, aligned));
  std::string diff = emitter("diff", binary("sub", T, big, aligned));
  std::string combined = emitter("combined", select(sameSign, T, sum, diff));
  std::string carry = emitter("carry", compare("uge", T, combined, dec(std::uint64_t{1} << (F + 4))));
  std::string half = emitter("half", binary("lshr", T, combined, "1"));
  std::string low = emitter("low", binary("and", T, combined, "1"));
  std::string jammed = emitter("jammed", binary("or", T, half, low));
  std::string carried = emitter("carried", select(carry, T, jammed, combined));
  std::string increment = emitter("increment", cast("zext", "i1", carry, T));
  std::string exponent = emitter("exponent", binary("add", T, bigExp, increment));

  // Leading-one search over k = W/2 .. 1.
  std::string probe = carried;
  std::string lead = "0";
  for (unsigned k = W / 2; k != 0; k /= 2) {
    const std::string step = std::to_string(k);
    std::string test = emitter("lead.test" + step, compare("uge", T, probe, dec(std::uint64_t{1} << k)));
    std::string move = emitter("lead.move" + step, select(test, T, std::to_string(k), "0"));
    probe = emitter("lead.probe" + step, binary("lshr", T, probe, move));
    lead = emitter("lead.sum" + step, binary("add", T, lead, move));
  }

  // Normalisation, limited by the exponent so that subnormals stay put.
  std::string desired = emitter("desired", binary("sub", T, dec(F + 3), lead));
  std::string budget = emitter("budget", binary("sub", T, exponent, "1"));
  std::string limit = emitter("limit", compare("ult", T, desired, budget));
  std::string left = emitter("left", select(limit, T, desired, budget));
  std::string normalized = emitter("normalized", binary("shl", T, carried, left));
  std::string normalizedExp = emitter("normalizedExp", binary("sub", T, exponent, left));

  RoundedFloatMagnitude rounded = roundIntegerFloat(emitter, normalized, normalizedExp, F, Emax);

  // Exact cancellation is +0; zeros of equal effective sign keep it.
  std::string opposite = emitter("opposite", binary("xor", "i1", sameSign, "true"));
  std::string canceled = emitter("canceled", binary("and", "i1", rounded.zero, opposite));
  std::string finiteSign = emitter("finiteSign", select(canceled, T, "0", sign));
  std::string finite = emitter("finite", binary("or", T, finiteSign, rounded.magnitude));

  // Special operands.
  std::string special = emitter("special", binary("or", "i1", a.special, b.special));
  std::string bothSpecial = emitter("bothSpecial", binary("and", "i1", a.special, b.special));
  std::string invalid = emitter("invalid", binary("and", "i1", bothSpecial, opposite));
  std::string nanInput = emitter("nanInput", binary("or", "i1", a.nan, b.nan));
  std::string nan = emitter("nan", binary("or", "i1", nanInput, invalid));
  std::string specialSign = emitter("specialSign", select(a.special, T, signA, signB));
  std::string infinityBits = emitter("infinity", binary("or", T, specialSign, dec(infinity)));
  std::string specialBits = emitter("specialBits", select(nan, T, dec(quietNaN), infinityBits));
  return emitter("bits", select(special, T, specialBits, finite));
}

// ---------------------------------------------------------------------------
// 128-bit integer operations. Each opens no scope: callers run them under a
// scope of their own.

/// The exact unsigned 128-bit product of two i64 values: 22 lines.
template <typename Emitter>
WideInteger multiplyWide(const Emitter& emitter, const std::string& x, const std::string& y) {
  using namespace softfloat_detail;
  const std::string low32 = "4294967295";
  std::string a0 = emitter("a0", binary("and", "i64", x, low32));
  std::string a1 = emitter("a1", binary("lshr", "i64", x, "32"));
  std::string b0 = emitter("b0", binary("and", "i64", y, low32));
  std::string b1 = emitter("b1", binary("lshr", "i64", y, "32"));
  std::string p0 = emitter("p0", binary("mul", "i64", a0, b0));
  std::string p1 = emitter("p1", binary("mul", "i64", a0, b1));
  std::string p2 = emitter("p2", binary("mul", "i64", a1, b0));
  std::string p3 = emitter("p3", binary("mul", "i64", a1, b1));
  std::string p0h = emitter("p0h", binary("lshr", "i64", p0, "32"));
  std::string p1l = emitter("p1l", binary("and", "i64", p1, low32));
  std::string p2l = emitter("p2l", binary("and", "i64", p2, low32));
  std::string mid0 = emitter("mid0", binary("add", "i64", p0h, p1l));
  std::string mid = emitter("mid", binary("add", "i64", mid0, p2l));
  std::string p0l = emitter("p0l", binary("and", "i64", p0, low32));
  std::string midLow = emitter("midLow", binary("shl", "i64", mid, "32"));
  WideInteger result;
  result.lo = emitter("lo", binary("or", "i64", p0l, midLow));
  std::string midHigh = emitter("midHigh", binary("lshr", "i64", mid, "32"));
  std::string p1h = emitter("p1h", binary("lshr", "i64", p1, "32"));
  std::string p2h = emitter("p2h", binary("lshr", "i64", p2, "32"));
  std::string hi0 = emitter("hi0", binary("add", "i64", p3, midHigh));
  std::string hi1 = emitter("hi1", binary("add", "i64", hi0, p1h));
  result.hi = emitter("hi", binary("add", "i64", hi1, p2h));
  return result;
}

/// The two words of a 128-bit shift: the shift within a word (amount mod
/// 64) and the bits of `from` that cross into the other word, moved by 64
/// minus that shift with `crossOp`, or 0 when the shift is 0: 6 lines.
struct WideShiftWords {
  std::string shift;
  std::string cross;
};

template <typename Emitter>
WideShiftWords wideShiftWords(const Emitter& emitter, const std::string& amount, std::string_view crossOp,
                              const std::string& from) {
  using namespace softfloat_detail;
  WideShiftWords words;
  words.shift = emitter("shift", binary("and", "i64", amount, "63"));
  std::string shiftZero = emitter("shiftZero", compare("eq", "i64", words.shift, "0"));
  std::string inverseRaw = emitter("inverseRaw", binary("sub", "i64", "64", words.shift));
  std::string inverse = emitter("inverse", binary("and", "i64", inverseRaw, "63"));
  std::string crossRaw = emitter("crossRaw", binary(crossOp, "i64", from, inverse));
  words.cross = emitter("cross", select(shiftZero, "i64", "0", crossRaw));
  return words;
}

/// value >> amount (unsigned, any size) with every bit shifted out ORed into
/// bit 0: 26 lines. No emitted shift counts 64 or more.
template <typename Emitter>
WideInteger shiftWideRightJam(const Emitter& emitter, const WideInteger& value, const std::string& amount) {
  using namespace softfloat_detail;
  std::string small = emitter("small", compare("ult", "i64", amount, "64"));
  std::string far = emitter("far", compare("uge", "i64", amount, "128"));
  auto [shift, cross] = wideShiftWords(emitter, amount, "shl", value.hi);
  std::string low = emitter("low", binary("lshr", "i64", value.lo, shift));
  std::string high = emitter("high", binary("lshr", "i64", value.hi, shift));
  std::string joined = emitter("joined", binary("or", "i64", low, cross));
  std::string maskTop = emitter("maskTop", binary("shl", "i64", "1", shift));
  std::string mask = emitter("mask", binary("sub", "i64", maskTop, "1"));
  std::string lowLost = emitter("lowLost", binary("and", "i64", value.lo, mask));
  std::string highLost = emitter("highLost", binary("and", "i64", value.hi, mask));
  std::string largeLost = emitter("largeLost", binary("or", "i64", value.lo, highLost));
  std::string lostNear = emitter("lostNear", select(small, "i64", lowLost, largeLost));
  std::string any = emitter("any", binary("or", "i64", value.lo, value.hi));
  std::string lost = emitter("lost", select(far, "i64", any, lostNear));
  std::string sticky = emitter("sticky", compare("ne", "i64", lost, "0"));
  std::string stickyBit = emitter("stickyBit", cast("zext", "i1", sticky, "i64"));
  std::string nearLo = emitter("nearLo", select(small, "i64", joined, high));
  std::string nearHi = emitter("nearHi", select(small, "i64", high, "0"));
  std::string boundedLo = emitter("boundedLo", select(far, "i64", "0", nearLo));
  WideInteger result;
  result.lo = emitter("lo", binary("or", "i64", boundedLo, stickyBit));
  result.hi = emitter("hi", select(far, "i64", "0", nearHi));
  return result;
}

/// value << amount for amounts 0 to 127, bits above bit 127 dropped: 12 lines.
template <typename Emitter>
WideInteger shiftWideLeft(const Emitter& emitter, const WideInteger& value, const std::string& amount) {
  using namespace softfloat_detail;
  std::string small = emitter("small", compare("ult", "i64", amount, "64"));
  auto [shift, cross] = wideShiftWords(emitter, amount, "lshr", value.lo);
  std::string low = emitter("low", binary("shl", "i64", value.lo, shift));
  std::string high = emitter("high", binary("shl", "i64", value.hi, shift));
  std::string joined = emitter("joined", binary("or", "i64", high, cross));
  WideInteger result;
  result.lo = emitter("lo", select(small, "i64", low, "0"));
  result.hi = emitter("hi", select(small, "i64", joined, low));
  return result;
}

// ---------------------------------------------------------------------------
// Wide-float normalisation and rounding.

/// Index of the highest set bit of an i64 (0 for 0 and 1): 24 lines.
template <typename Emitter>
std::string leadingIntegerBit(const Emitter& emitter, const std::string& value) {
  using namespace softfloat_detail;
  std::string probe = value;
  std::string lead = "0";
  for (unsigned s = 32; s != 0; s /= 2) {
    const std::string step = std::to_string(s);
    std::string test = emitter("test" + step, compare("uge", "i64", probe, dec(std::uint64_t{1} << s)));
    std::string shift = emitter("shift" + step, select(test, "i64", step, "0"));
    probe = emitter("probe" + step, binary("lshr", "i64", probe, shift));
    lead = emitter("lead" + step, binary("add", "i64", lead, shift));
  }
  return lead;
}

/// Moves the leading one of value * 2^exponent to bit 126 (a leading one at
/// bit 127 is shifted right with a sticky bit): 74 lines.
template <typename Emitter>
WideFloatMagnitude normalizeWideFloat(const Emitter& emitter, const WideInteger& value,
                                      const std::string& exponent) {
  using namespace softfloat_detail;
  std::string hiSet = emitter("hiSet", compare("ne", "i64", value.hi, "0"));
  std::string preferred = emitter("preferred", select(hiSet, "i64", value.hi, value.lo));
  std::string lead = leadingIntegerBit(integerEmitter(emitter, "leading."), preferred);
  std::string highOffset = emitter("highOffset", select(hiSet, "i64", "64", "0"));
  std::string index = emitter("index", binary("add", "i64", lead, highOffset));
  WideFloatMagnitude result;
  result.exponent = emitter("exponent", binary("add", "i64", exponent, index));
  std::string combined = emitter("combined", binary("or", "i64", value.lo, value.hi));
  result.zero = emitter("zero", compare("eq", "i64", combined, "0"));
  std::string carry = emitter("carry", compare("eq", "i64", index, "127"));
  std::string left = emitter("left", binary("sub", "i64", "126", index));
  std::string safeLeft = emitter("safeLeft", select(carry, "i64", "0", left));
  WideInteger shiftedLeft = shiftWideLeft(integerEmitter(emitter, "left."), value, safeLeft);
  WideInteger shiftedRight = shiftWideRightJam(integerEmitter(emitter, "right."), value, "1");
  result.significand.lo = emitter("lo", select(carry, "i64", shiftedRight.lo, shiftedLeft.lo));
  result.significand.hi = emitter("hi", select(carry, "i64", shiftedRight.hi, shiftedLeft.hi));
  return result;
}

/// Rounds a normalised magnitude to binary64 (subnormals and overflow
/// included): 58 lines. The magnitude's zero flag is not read.
template <typename Emitter>
RoundedFloatMagnitude roundWideFloat(const Emitter& emitter, const WideFloatMagnitude& magnitude) {
  using namespace softfloat_detail;
  const std::string& X = magnitude.exponent;
  std::string underflow = emitter("underflow", compare("slt", "i64", X, "-1022"));
  std::string deficitRaw = emitter("deficitRaw", binary("sub", "i64", "-1022", X));
  std::string deficit = emitter("deficit", select(underflow, "i64", deficitRaw, "0"));
  std::string distance = emitter("distance", binary("add", "i64", deficit, "71"));
  WideInteger shifted = shiftWideRightJam(integerEmitter(emitter, "shift."), magnitude.significand, distance);
  std::string rawExponent = emitter("rawExponent", binary("add", "i64", X, "1023"));
  std::string exponent = emitter("exponent", select(underflow, "i64", "1", rawExponent));
  return roundIntegerFloat(integerEmitter(emitter, "round."), shifted.lo, exponent, 52, 2047);
}

// ---------------------------------------------------------------------------
// Widening conversion.

/// The exact binary64 pattern (i64) of a half (width 16) or float (width 32)
/// value: sign kept, NaNs quieted with their payload at the top of the
/// fraction; with flush set, subnormal inputs become zero of the same sign.
template <typename Emitter>
std::string emitFloatToDouble(const Emitter& emitter, const std::string& value, unsigned width, bool flush) {
  using namespace softfloat_detail;
  const bool half = width == 16;
  const unsigned F = half ? 10 : 23;
  const unsigned E = width - F - 1;
  const std::string floatType = half ? "half" : "float";
  const std::string intType = integerType(width);
  const std::uint64_t hidden = std::uint64_t{1} << F;

  std::string raw = emitter("raw", cast("bitcast", floatType, value, intType));
  std::string wide = emitter("wide", cast("zext", intType, raw, "i64"));
  std::string sourceSign =
      emitter("sourceSign", binary("and", "i64", wide, dec(std::uint64_t{1} << (width - 1))));
  std::string sign = emitter("sign", binary("shl", "i64", sourceSign, dec(64 - width)));
  std::string high = emitter("high", binary("lshr", "i64", wide, dec(F)));
  std::string exponent = emitter("exponent", binary("and", "i64", high, dec((std::uint64_t{1} << E) - 1)));
  std::string mantissa = emitter("mantissa", binary("and", "i64", wide, dec(hidden - 1)));
  std::string subnormal = emitter("subnormal", compare("eq", "i64", exponent, "0"));
  std::string significant = emitter("significant", binary("or", "i64", mantissa, dec(hidden)));
  std::string sig = emitter("sig", select(subnormal, "i64", mantissa, significant));
  std::string effective = emitter("effective", select(subnormal, "i64", "1", exponent));
  std::string base = emitter("base", binary("sub", "i64", effective, half ? "25" : "150"));
  WideFloatMagnitude normalized =
      normalizeWideFloat(integerEmitter(emitter, "normalize."), WideInteger{sig, "0"}, base);
  std::string packed = roundWideFloat(integerEmitter(emitter, "pack."), normalized).magnitude;
  if (flush) packed = emitter("flushed", select(subnormal, "i64", "0", packed));
  std::string special = emitter("special", compare("eq", "i64", exponent, dec((std::uint64_t{1} << E) - 1)));
  std::string payloadSet = emitter("payloadSet", compare("ne", "i64", mantissa, "0"));
  std::string payload = emitter("payload", binary("shl", "i64", mantissa, dec(52 - F)));
  std::string nan = emitter("nan", binary("or", "i64", payload, "9221120237041090560"));
  std::string specialBits = emitter("specialBits", select(payloadSet, "i64", nan, "9218868437227405312"));
  std::string finite = emitter("finite", select(special, "i64", specialBits, packed));
  return emitter("bits", binary("or", "i64", sign, finite));
}

// ---------------------------------------------------------------------------
// Exact product and fused multiply-add.

/// a * b, or a * b + *addend rounded once, of binary64-decoded operands,
/// rounded to nearest even into binary64 (i64) or binary32 (i32, format
/// kSoftFloatBinary32). Every NaN result is the positive quiet NaN.
template <typename Emitter>
std::string emitWideFloatProduct(const Emitter& emitter, const IntegerFloatOperand& a,
                                 const IntegerFloatOperand& b, const IntegerFloatOperand* addend,
                                 unsigned format) {
  using namespace softfloat_detail;
  const std::string signBit = "9223372036854775808";

  // Product section.
  std::string productSignBits = emitter("productSignBits", binary("xor", "i64", a.bits, b.bits));
  std::string productSign = emitter("productSign", binary("and", "i64", productSignBits, signBit));
  WideInteger product = multiplyWide(integerEmitter(emitter, "product."), a.significand, b.significand);
  std::string exponentSum = emitter("exponentSum", binary("add", "i64", a.effective, b.effective));
  std::string productBase = emitter("productBase", binary("sub", "i64", exponentSum, "2150"));
  WideFloatMagnitude magnitude =
      normalizeWideFloat(integerEmitter(emitter, "productNormalize."), product, productBase);
  std::string nanAB = emitter("nanAB", binary("or", "i1", a.nan, b.nan));
  std::string invalidA = emitter("invalidA", binary("and", "i1", a.special, b.zero));
  std::string invalidB = emitter("invalidB", binary("and", "i1", b.special, a.zero));
  std::string invalidProduct = emitter("invalidProduct", binary("or", "i1", invalidA, invalidB));
  std::string nanFlag = emitter("productNaN", binary("or", "i1", nanAB, invalidProduct));
  std::string specialFlag = emitter("productSpecial", binary("or", "i1", a.special, b.special));
  std::string resultSign = productSign;
  std::string infinitySign = productSign;

  if (addend != nullptr) {
    const IntegerFloatOperand& c = *addend;
    std::string cSign = emitter("cSign", binary("and", "i64", c.bits, signBit));
    std::string cBase = emitter("cBase", binary("sub", "i64", c.effective, "1075"));
    WideFloatMagnitude other =
        normalizeWideFloat(integerEmitter(emitter, "addend."), WideInteger{c.significand, "0"}, cBase);
    const WideFloatMagnitude& P = magnitude;
    const WideFloatMagnitude& Q = other;

    // The product leads when it is non-zero and not smaller, or when the
    // addend is zero.
    std::string expGreater = emitter("expGreater", compare("sgt", "i64", P.exponent, Q.exponent));
    std::string expEqual = emitter("expEqual", compare("eq", "i64", P.exponent, Q.exponent));
    std::string hiGreater = emitter("hiGreater", compare("ugt", "i64", P.significand.hi, Q.significand.hi));
    std::string hiEqual = emitter("hiEqual", compare("eq", "i64", P.significand.hi, Q.significand.hi));
    std::string loGreater = emitter("loGreater", compare("uge", "i64", P.significand.lo, Q.significand.lo));
    std::string loWins = emitter("loWins", binary("and", "i1", hiEqual, loGreater));
    std::string sigGreater = emitter("sigGreater", binary("or", "i1", hiGreater, loWins));
    std::string tieGreater = emitter("tieGreater", binary("and", "i1", expEqual, sigGreater));
    std::string expWins = emitter("expWins", binary("or", "i1", expGreater, tieGreater));
    std::string productNonzero = emitter("productNonzero", binary("xor", "i1", P.zero, "true"));
    std::string productWins = emitter("productWins", binary("and", "i1", productNonzero, expWins));
    std::string larger = emitter("larger", binary("or", "i1", Q.zero, productWins));

    struct selectByLarger {
      const Emitter& emitter;
      const std::string& larger;
      std::string operator()(const std::string& name, const std::string& whenLarger,
                             const std::string& otherwise) const {
        return emitter(name, select(larger, "i64", whenLarger, otherwise));
      }
    };
    const selectByLarger pick{emitter, larger};
    std::string bigExp = pick("bigExp", P.exponent, Q.exponent);
    std::string smallExp = pick("smallExp", Q.exponent, P.exponent);
    std::string bigLo = pick("bigLo", P.significand.lo, Q.significand.lo);
    std::string bigHi = pick("bigHi", P.significand.hi, Q.significand.hi);
    std::string smallLo = pick("smallLo", Q.significand.lo, P.significand.lo);
    std::string smallHi = pick("smallHi", Q.significand.hi, P.significand.hi);
    std::string smallZero = emitter("smallZero", select(larger, "i1", Q.zero, P.zero));

    // Exact alignment and addition at 128 bits.
    std::string distanceRaw = emitter("distanceRaw", binary("sub", "i64", bigExp, smallExp));
    std::string distance = emitter("distance", select(smallZero, "i64", "0", distanceRaw));
    WideInteger aligned =
        shiftWideRightJam(integerEmitter(emitter, "align."), WideInteger{smallLo, smallHi}, distance);
    std::string sameSign = emitter("sameSign", compare("eq", "i64", productSign, cSign));
    std::string sumLo = emitter("sumLo", binary("add", "i64", bigLo, aligned.lo));
    std::string carry = emitter("carry", compare("ult", "i64", sumLo, bigLo));
    std::string carryBit = emitter("carryBit", cast("zext", "i1", carry, "i64"));
    std::string sumHiRaw = emitter("sumHiRaw", binary("add", "i64", bigHi, aligned.hi));
    std::string sumHi = emitter("sumHi", binary("add", "i64", sumHiRaw, carryBit));
    std::string diffLo = emitter("diffLo", binary("sub", "i64", bigLo, aligned.lo));
    std::string borrow = emitter("borrow", compare("ult", "i64", bigLo, aligned.lo));
    std::string borrowBit = emitter("borrowBit", cast("zext", "i1", borrow, "i64"));
    std::string diffHiRaw = emitter("diffHiRaw", binary("sub", "i64", bigHi, aligned.hi));
    std::string diffHi = emitter("diffHi", binary("sub", "i64", diffHiRaw, borrowBit));
    std::string combinedLo = emitter("combinedLo", select(sameSign, "i64", sumLo, diffLo));
    std::string combinedHi = emitter("combinedHi", select(sameSign, "i64", sumHi, diffHi));
    std::string combinedBase = emitter("combinedBase", binary("sub", "i64", bigExp, "126"));
    magnitude = normalizeWideFloat(integerEmitter(emitter, "combined."), WideInteger{combinedLo, combinedHi},
                                   combinedBase);

    // Sign of the finite result: exact cancellation of opposite signs is +0.
    std::string chosenSign = pick("chosenSign", productSign, cSign);
    std::string opposite = emitter("opposite", binary("xor", "i1", sameSign, "true"));
    std::string canceled = emitter("canceled", binary("and", "i1", magnitude.zero, opposite));
    resultSign = emitter("sumSign", select(canceled, "i64", "0", chosenSign));

    // Special values of the sum.
    std::string bothSpecial = emitter("bothSpecial", binary("and", "i1", specialFlag, c.special));
    std::string invalidSum = emitter("invalidSum", binary("and", "i1", bothSpecial, opposite));
    std::string sumNaN = emitter("sumNaN", binary("or", "i1", c.nan, invalidSum));
    std::string combinedNaN = emitter("combinedNaN", binary("or", "i1", nanFlag, sumNaN));
    std::string combinedSpecial = emitter("combinedSpecial", binary("or", "i1", specialFlag, c.special));
    infinitySign = emitter("specialSign", select(specialFlag, "i64", infinitySign, cSign));
    nanFlag = std::move(combinedNaN);
    specialFlag = std::move(combinedSpecial);
  }

  if (format != kSoftFloatBinary32) {
    RoundedFloatMagnitude rounded = roundWideFloat(integerEmitter(emitter, "pack."), magnitude);
    std::string finite = emitter("finite", binary("or", "i64", resultSign, rounded.magnitude));
    std::string infinity = emitter("infinity", binary("or", "i64", infinitySign, "9218868437227405312"));
    std::string specialBits = emitter("specialBits", select(nanFlag, "i64", "9221120237041090560", infinity));
    return emitter("bits", select(specialFlag, "i64", specialBits, finite));
  }

  // Binary32 packing: the same reduction as roundWideFloat with binary32
  // constants, then the binary32 rounding on i32 values.
  auto pack = integerEmitter(emitter, "pack.");
  const std::string& X = magnitude.exponent;
  std::string underflow = pack("underflow", compare("slt", "i64", X, "-126"));
  std::string deficitRaw = pack("deficitRaw", binary("sub", "i64", "-126", X));
  std::string deficit = pack("deficit", select(underflow, "i64", deficitRaw, "0"));
  std::string distance = pack("distance", binary("add", "i64", deficit, "100"));
  WideInteger shifted = shiftWideRightJam(integerEmitter(pack, "shift."), magnitude.significand, distance);
  std::string rawExponent = pack("rawExponent", binary("add", "i64", X, "127"));
  std::string exponent = pack("exponent", select(underflow, "i64", "1", rawExponent));
  std::string significand32 = pack("significand32", cast("trunc", "i64", shifted.lo, "i32"));
  std::string exponent32 = pack("exponent32", cast("trunc", "i64", exponent, "i32"));
  RoundedFloatMagnitude rounded =
      roundIntegerFloat(integerEmitter(pack, "round."), significand32, exponent32, 23, 255);
  std::string signWide32 = emitter("signWide32", binary("lshr", "i64", resultSign, "32"));
  std::string sign32 = emitter("sign32", cast("trunc", "i64", signWide32, "i32"));
  std::string specialSignWide32 = emitter("specialSignWide32", binary("lshr", "i64", infinitySign, "32"));
  std::string specialSign32 = emitter("specialSign32", cast("trunc", "i64", specialSignWide32, "i32"));
  std::string finite = emitter("finite", binary("or", "i32", sign32, rounded.magnitude));
  std::string infinity = emitter("infinity", binary("or", "i32", specialSign32, "2139095040"));
  std::string specialBits = emitter("specialBits", select(nanFlag, "i32", "2143289344", infinity));
  return emitter("bits", select(specialFlag, "i32", specialBits, finite));
}

// ---------------------------------------------------------------------------
// Correctly rounded division.

/// Both operands' significands with their leading ones moved to bit 52 and
/// their exponents lowered to match, names prefixed "aLead." and "bLead."
/// for the leading-bit searches: 54 lines.
struct AlignedSignificands {
  std::string sigA, sigB, expA, expB;
};

template <typename Emitter>
AlignedSignificands alignSignificands(const Emitter& emitter, const IntegerFloatOperand& a,
                                      const IntegerFloatOperand& b) {
  using namespace softfloat_detail;
  std::string leadA = leadingIntegerBit(integerEmitter(emitter, "aLead."), a.significand);
  std::string leadB = leadingIntegerBit(integerEmitter(emitter, "bLead."), b.significand);
  std::string shiftA = emitter("shiftA", binary("sub", "i64", "52", leadA));
  std::string shiftB = emitter("shiftB", binary("sub", "i64", "52", leadB));
  AlignedSignificands aligned;
  aligned.sigA = emitter("sigA", binary("shl", "i64", a.significand, shiftA));
  aligned.sigB = emitter("sigB", binary("shl", "i64", b.significand, shiftB));
  aligned.expA = emitter("expA", binary("sub", "i64", a.effective, shiftA));
  aligned.expB = emitter("expB", binary("sub", "i64", b.effective, shiftB));
  return aligned;
}

/// a / b of binary64-decoded operands, by restoring long division, rounded
/// once to binary64 (i64) or binary32 (i32, format kSoftFloatBinary32).
/// Every result, NaN included, carries the sign a XOR b.
template <typename Emitter>
std::string emitWideFloatDivision(const Emitter& emitter, const IntegerFloatOperand& a,
                                  const IntegerFloatOperand& b, unsigned format) {
  using namespace softfloat_detail;
  const bool single = format == kSoftFloatBinary32;
  const std::string T = single ? "i32" : "i64";
  const unsigned steps = single ? 26 : 55;
  const std::string emin = single ? "-126" : "-1022";

  // Leading ones of both significands to bit 52.
  auto [sigA, sigB, expA, expB] = alignSignificands(emitter, a, b);

  // Align the dividend so that the first quotient bit is 1.
  std::string less = emitter("less", compare("ult", "i64", sigA, sigB));
  std::string doubled = emitter("doubled", binary("shl", "i64", sigA, "1"));
  std::string dividend = emitter("dividend", select(less, "i64", doubled, sigA));
  std::string exponentRaw = emitter("exponentRaw", binary("sub", "i64", expA, expB));
  std::string decrement = emitter("decrement", cast("zext", "i1", less, "i64"));
  std::string exponent = emitter("exponent", binary("sub", "i64", exponentRaw, decrement));
  std::string remainder = emitter("remainder", binary("sub", "i64", dividend, sigB));

  // Restoring long division, one quotient bit per step.
  std::string quotient = "1";
  for (unsigned i = 0; i < steps; ++i) {
    const std::string step = std::to_string(i);
    std::string rShift = emitter("rShift" + step, binary("shl", "i64", remainder, "1"));
    std::string rSubtract = emitter("rSubtract" + step, compare("uge", "i64", rShift, sigB));
    std::string rDifference = emitter("rDifference" + step, binary("sub", "i64", rShift, sigB));
    remainder = emitter("rNext" + step, select(rSubtract, "i64", rDifference, rShift));
    std::string qShift = emitter("qShift" + step, binary("shl", "i64", quotient, "1"));
    std::string qBit = emitter("qBit" + step, cast("zext", "i1", rSubtract, "i64"));
    quotient = emitter("qNext" + step, binary("or", "i64", qShift, qBit));
  }

  std::string remainderNonzero = emitter("remainderNonzero", compare("ne", "i64", remainder, "0"));
  std::string sticky = emitter("sticky", cast("zext", "i1", remainderNonzero, "i64"));
  std::string grs = emitter("grs", binary("or", "i64", quotient, sticky));

  // Below the normal range the quotient moves right with a sticky bit.
  std::string underflow = emitter("underflow", compare("slt", "i64", exponent, emin));
  std::string deficitRaw = emitter("deficitRaw", binary("sub", "i64", emin, exponent));
  std::string deficit = emitter("deficit", select(underflow, "i64", deficitRaw, "0"));
  WideInteger shifted =
      shiftWideRightJam(integerEmitter(emitter, "subnormal."), WideInteger{grs, "0"}, deficit);
  std::string biased = emitter("biased", binary("add", "i64", exponent, single ? "127" : "1023"));
  std::string effective = emitter("effective", select(underflow, "i64", "1", biased));

  std::string magnitudeBits;
  if (single) {
    std::string significand32 = emitter("significand32", cast("trunc", "i64", shifted.lo, "i32"));
    std::string effective32 = emitter("effective32", cast("trunc", "i64", effective, "i32"));
    magnitudeBits =
        roundIntegerFloat(integerEmitter(emitter, "pack."), significand32, effective32, 23, 255).magnitude;
  } else {
    magnitudeBits =
        roundIntegerFloat(integerEmitter(emitter, "pack."), shifted.lo, effective, 52, 2047).magnitude;
  }

  // Sign and special cases, in order of precedence: NaN, infinity, zero.
  std::string signs = emitter("signs", binary("xor", "i64", a.bits, b.bits));
  std::string sign = emitter("sign", binary("and", "i64", signs, "9223372036854775808"));
  if (single) {
    std::string signWide32 = emitter("signWide32", binary("lshr", "i64", sign, "32"));
    sign = emitter("sign32", cast("trunc", "i64", signWide32, "i32"));
  }
  std::string nanInput = emitter("nanInput", binary("or", "i1", a.nan, b.nan));
  std::string bothZero = emitter("bothZero", binary("and", "i1", a.zero, b.zero));
  std::string bothSpecial = emitter("bothSpecial", binary("and", "i1", a.special, b.special));
  std::string invalid = emitter("invalid", binary("or", "i1", bothZero, bothSpecial));
  std::string nan = emitter("nan", binary("or", "i1", nanInput, invalid));
  std::string infinite = emitter("infinite", binary("or", "i1", a.special, b.zero));
  std::string zero = emitter("zero", binary("or", "i1", a.zero, b.special));
  std::string finite = emitter("finite", select(zero, T, "0", magnitudeBits));
  std::string magnitude =
      emitter("magnitude", select(infinite, T, single ? "2139095040" : "9218868437227405312", finite));
  std::string bits =
      emitter("bits", select(nan, T, single ? "2143289344" : "9221120237041090560", magnitude));
  return emitter("signedBits", binary("or", T, bits, sign));
}

// ---------------------------------------------------------------------------
// Double remainder.

/// frem a, b of binary64-decoded operands: the exact remainder with the
/// quotient truncated toward zero and the sign of a; the positive quiet NaN
/// for an infinite or NaN a, a NaN b or a zero b.
template <typename Emitter>
std::string emitDoubleRemainder(const Emitter& emitter, const IntegerFloatOperand& a,
                                const IntegerFloatOperand& b) {
  using namespace softfloat_detail;
  auto [sigA, sigB, expA, expB] = alignSignificands(emitter, a, b);

  std::string expLess = emitter("expLess", compare("slt", "i64", expA, expB));
  std::string expEqual = emitter("expEqual", compare("eq", "i64", expA, expB));
  std::string sigLess = emitter("sigLess", compare("ult", "i64", sigA, sigB));
  std::string sigWins = emitter("sigWins", binary("and", "i1", expEqual, sigLess));
  std::string less = emitter("less", binary("or", "i1", expLess, sigWins));
  std::string rawDistance = emitter("rawDistance", binary("sub", "i64", expA, expB));
  std::string distance = emitter("distance", select(less, "i64", "0", rawDistance));
  // A zero divisor significand would make urem trap; its result is NaN anyway.
  std::string divisor = emitter("divisor", select(b.zero, "i64", "1", sigB));
  std::string remainder = emitter("remainder", binary("urem", "i64", sigA, divisor));

  // Reduce (sigA * 2^distance) mod sigB, at most 11 exponent bits per step.
  for (unsigned k = 0; k < 2097; k += 11) {
    const std::string step = std::to_string(k);
    std::string more = emitter("more" + step, compare("ugt", "i64", distance, "11"));
    std::string shift = emitter("shift" + step, select(more, "i64", "11", distance));
    std::string shifted = emitter("shifted" + step, binary("shl", "i64", remainder, shift));
    remainder = emitter("remainder" + step, binary("urem", "i64", shifted, divisor));
    distance = emitter("distance" + step, binary("sub", "i64", distance, shift));
  }

  std::string base = emitter("base", binary("sub", "i64", expB, "1075"));
  WideFloatMagnitude normalized =
      normalizeWideFloat(integerEmitter(emitter, "normalize."), WideInteger{remainder, "0"}, base);
  std::string packed = roundWideFloat(integerEmitter(emitter, "pack."), normalized).magnitude;

  std::string sign = emitter("sign", binary("and", "i64", a.bits, "9223372036854775808"));
  std::string finite = emitter("finite", binary("or", "i64", sign, packed));
  std::string aUnchanged = emitter("aUnchanged", binary("or", "i1", a.zero, less));
  std::string unchanged = emitter("unchanged", binary("or", "i1", aUnchanged, b.special));
  std::string selected = emitter("selected", select(unchanged, "i64", a.bits, finite));
  std::string invalid = emitter("invalid", binary("or", "i1", a.special, b.zero));
  std::string nan = emitter("nan", binary("or", "i1", invalid, b.nan));
  return emitter("bits", select(nan, "i64", "9221120237041090560", selected));
}

// ---------------------------------------------------------------------------
// Standalone functions for tools and tests.

/// The names softFloatModule accepts, in a fixed order: f64.add, f64.sub,
/// f64.mul, f64.div, f64.rem, f64.fma, f32.add, f32.sub, f32.div, f32.mad,
/// f16.to.f64, f32.to.f64, f32.to.f64.ftz.
std::span<const std::string_view> softFloatFunctionNames();

/// Writes to out a module (no target triple, no data layout) that defines
/// one function @name over integer bit patterns, which decodes its operands
/// and calls the template as the legalization passes do. False, with out
/// cleared, when the name is not one of softFloatFunctionNames().
bool softFloatModule(std::string_view name, std::string& out);

}  // namespace orq::ddi
