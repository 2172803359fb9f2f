// The preserved-fp32 passes: in functions whose fp32 arithmetic must keep
// subnormals ("fp32-denorm-mode"="preserve"), scalar float addition,
// subtraction, multiplication, division and multiply-add become integer code
// that computes the IEEE binary32 result exactly, rounded once to nearest
// even, whatever the executing device does with subnormals.
#pragma once

#include <string>
#include <string_view>

#include "driver/dxil/dxil-soft-float.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-text.h"

namespace orq::ddi {

/// Rewrites every scalar fadd, fsub and fmul on float in the preserving
/// functions. True with the whole module in out and at least one flag set:
/// `multiplied` for an fmul rewritten (the entry then announces 64-bit
/// integer code), `added` for an fadd or fsub. False, out empty, when
/// nothing applies or a candidate line does not read.
bool legalizePreservedArithmeticModule(std::string_view module, std::string& out, bool& multiplied,
                                       bool& added);

/// Rewrites every scalar fdiv on float and every float mad (the FMad
/// operation, rounded once as a fused multiply-add) in the preserving
/// functions. True with the whole module in out; false, out empty, when
/// nothing applies or a candidate line does not read.
bool legalizePreservedDivisionMadModule(std::string_view module, std::string& out);

/// ORs the 64-bit integer operations flag into the shader flags of the
/// module's single entry, adding the flags pair (and a properties node) when
/// missing. False, the model unchanged, when the entry or its properties do
/// not read or the module has other than one entry.
bool markPreservedArithmeticInt64(ModuleText& text);

/// The IEEE binary32 product of two binary32-decoded operands (i32 fields)
/// as the name of its i32 pattern: one exact i64 multiplication of the
/// significands, the leading one found, the product aligned to the normal
/// or subnormal grid and rounded once to nearest even. 87 lines. A NaN
/// result is the quiet NaN with the sign a XOR b.
template <typename Emitter>
std::string emitPreservedFloatProduct(const Emitter& emitter, const IntegerFloatOperand& a,
                                      const IntegerFloatOperand& b) {
  using softfloat_detail::dec;
  std::string signs = emitter("signs", binary("xor", "i32", a.bits, b.bits));
  std::string sign = emitter("sign", binary("and", "i32", signs, "-2147483648"));
  std::string wideA = emitter("wideA", cast("zext", "i32", a.significand, "i64"));
  std::string wideB = emitter("wideB", cast("zext", "i32", b.significand, "i64"));
  std::string product = emitter("product", binary("mul", "i64", wideA, wideB));

  // Leading one of the product, below 2^48.
  std::string highWide = emitter("highWide", binary("lshr", "i64", product, "32"));
  std::string high = emitter("high", cast("trunc", "i64", highWide, "i32"));
  std::string low = emitter("low", cast("trunc", "i64", product, "i32"));
  std::string highSet = emitter("highSet", compare("ne", "i32", high, "0"));
  std::string probe = emitter("probe", select(highSet, "i32", high, low));
  std::string lead = emitter("lead", select(highSet, "i32", "32", "0"));
  for (unsigned k : {16u, 8u, 4u, 2u, 1u}) {
    const std::string width = dec(k);
    std::string test = emitter("lead.test" + width, compare("uge", "i32", probe, dec(std::uint64_t{1} << k)));
    std::string move = emitter("lead.move" + width, select(test, "i32", width, "0"));
    probe = emitter("lead.probe" + width, binary("lshr", "i32", probe, move));
    lead = emitter("lead.sum" + width, binary("add", "i32", lead, move));
  }

  // The value is product * 2^(effectiveA + effectiveB - 300).
  std::string exponentSum = emitter("exponentSum", binary("add", "i32", a.effective, b.effective));
  std::string leadingExponent = emitter("leadingExponent", binary("add", "i32", lead, exponentSum));
  std::string exponent = emitter("exponent", binary("sub", "i32", leadingExponent, "173"));
  std::string normal = emitter("normal", compare("sgt", "i32", exponent, "0"));
  std::string normalShift = emitter("normalShift", binary("sub", "i32", lead, "23"));
  std::string subnormalShift = emitter("subnormalShift", binary("sub", "i32", "151", exponentSum));
  std::string shift = emitter("shift", select(normal, "i32", normalShift, subnormalShift));

  // Right shift rounded to nearest even; amounts masked to 6 bits.
  std::string right = emitter("right", compare("sgt", "i32", shift, "0"));
  std::string rightMasked = emitter("rightMasked", binary("and", "i32", shift, "63"));
  std::string rightWide = emitter("rightWide", cast("zext", "i32", rightMasked, "i64"));
  std::string quotient = emitter("quotient", binary("lshr", "i64", product, rightWide));
  std::string limit = emitter("limit", binary("shl", "i64", "1", rightWide));
  std::string mask = emitter("mask", binary("sub", "i64", limit, "1"));
  std::string remainder = emitter("remainder", binary("and", "i64", product, mask));
  std::string halfOffset = emitter("halfOffset", binary("sub", "i32", rightMasked, "1"));
  std::string halfMasked = emitter("halfMasked", binary("and", "i32", halfOffset, "63"));
  std::string halfWide = emitter("halfWide", cast("zext", "i32", halfMasked, "i64"));
  std::string halfway = emitter("halfway", binary("shl", "i64", "1", halfWide));
  std::string above = emitter("above", compare("ugt", "i64", remainder, halfway));
  std::string tie = emitter("tie", compare("eq", "i64", remainder, halfway));
  std::string parity = emitter("parity", binary("and", "i64", quotient, "1"));
  std::string odd = emitter("odd", compare("ne", "i64", parity, "0"));
  std::string tieOdd = emitter("tieOdd", binary("and", "i1", tie, odd));
  std::string roundUp = emitter("roundUp", binary("or", "i1", above, tieOdd));
  std::string increment = emitter("increment", cast("zext", "i1", roundUp, "i64"));
  std::string rounded = emitter("rounded", binary("add", "i64", quotient, increment));
  std::string tooLarge = emitter("rightTooLarge", compare("sge", "i32", shift, "64"));
  std::string roundedRight = emitter("roundedRight", select(tooLarge, "i64", "0", rounded));

  // Exact left shift (at most 23 bits) or the rounded right shift.
  std::string leftOffset = emitter("leftOffset", binary("sub", "i32", "0", shift));
  std::string leftMasked = emitter("leftMasked", binary("and", "i32", leftOffset, "63"));
  std::string leftWide = emitter("leftWide", cast("zext", "i32", leftMasked, "i64"));
  std::string shiftedLeft = emitter("shiftedLeft", binary("shl", "i64", product, leftWide));
  std::string shifted = emitter("shifted", select(right, "i64", roundedRight, shiftedLeft));
  std::string significand = emitter("significand", cast("trunc", "i64", shifted, "i32"));

  // Packing: a carry to 2^24 raises the exponent; a subnormal result is its
  // own pattern (2^23 after rounding is the smallest normal).
  std::string carry = emitter("carry", compare("uge", "i32", significand, "16777216"));
  std::string carried = emitter("carried", binary("lshr", "i32", significand, "1"));
  std::string normalized = emitter("normalized", select(carry, "i32", carried, significand));
  std::string mantissa = emitter("mantissa", binary("and", "i32", normalized, "8388607"));
  std::string exponentIncrement = emitter("exponentIncrement", cast("zext", "i1", carry, "i32"));
  std::string finalExponent = emitter("finalExponent", binary("add", "i32", exponent, exponentIncrement));
  std::string exponentBits = emitter("exponentBits", binary("shl", "i32", finalExponent, "23"));
  std::string normalBits = emitter("normalBits", binary("or", "i32", exponentBits, mantissa));
  std::string overflow = emitter("overflow", compare("sge", "i32", finalExponent, "255"));
  std::string bounded = emitter("bounded", select(overflow, "i32", "2139095040", normalBits));
  std::string finite = emitter("finite", select(normal, "i32", bounded, significand));
  std::string productZero = emitter("productZero", compare("eq", "i64", product, "0"));
  std::string finiteBits = emitter("finiteBits", select(productZero, "i32", "0", finite));

  // Infinities and NaNs: 0 * infinity and NaN operands give the quiet NaN.
  std::string special = emitter("special", binary("or", "i1", a.special, b.special));
  std::string nanInput = emitter("nanInput", binary("or", "i1", a.nan, b.nan));
  std::string zeroA = emitter("zeroA", binary("and", "i1", a.zero, b.special));
  std::string zeroB = emitter("zeroB", binary("and", "i1", b.zero, a.special));
  std::string invalid = emitter("invalid", binary("or", "i1", zeroA, zeroB));
  std::string nan = emitter("nan", binary("or", "i1", nanInput, invalid));
  std::string specialBits = emitter("specialBits", select(nan, "i32", "2143289344", "2139095040"));
  std::string magnitude = emitter("magnitude", select(special, "i32", specialBits, finiteBits));
  return emitter("bits", binary("or", "i32", sign, magnitude));
}

}  // namespace orq::ddi
