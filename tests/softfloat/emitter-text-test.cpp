// The text the soft-float templates emit: the base and scoped emitters, the
// exact lines of decoding and rounding, the line count of every template,
// name uniqueness within one rewritten instruction, and standalone modules
// that verify with LLVM 14.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "driver/dxil/dxil-soft-float.h"
#include "oracle/llvm-oracle.h"

namespace orq::ddi {
namespace {

// Records every emitted name and fails on a repeat: two definitions of one
// name in the same function would make the rewritten module invalid.
class UniqueNameEmitter {
 public:
  // Const with mutable members because helpers such as decoded below take the emitter by const
  // reference. Like BaseEmitter it returns the full value name, which the templates then use as an
  // operand in later lines.
  std::string operator()(const std::string& name, const std::string& instruction) const {
    std::string full = "%t." + name;
    // ADD_FAILURE does not stop the template, so one run reports every repeated name and still
    // yields a complete line count.
    if (!names_.insert(full).second) ADD_FAILURE() << "value name emitted twice: " << full;
    EXPECT_FALSE(instruction.empty()) << full;
    ++lines_;
    return full;
  }
  std::size_t lines() const { return lines_; }

 private:
  mutable std::set<std::string> names_;
  mutable std::size_t lines_ = 0;
};

// Expects each line to end in a newline, as the emitters write it. Without the last one, find
// returns npos, end + 1 wraps to 0 and the loop would start again at the beginning. An empty body
// gives an empty list.
std::vector<std::string> splitLines(const std::string& body) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    lines.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(SoftFloatEmitter, BaseAndScopedEmittersWriteOneLinePerValue) {
  const std::string prefix = "%orq.fp64.4.";
  std::string body;
  const BaseEmitter base(prefix, body);
  // The returned string is the operand for later instructions, while the body receives the whole
  // line with two spaces of indentation and a newline.
  EXPECT_EQ(base("lo", "add i64 1, 2"), "%orq.fp64.4.lo");
  EXPECT_EQ(body, "  %orq.fp64.4.lo = add i64 1, 2\n");

  body.clear();
  // A scope adds its text between the prefix and the name. The scope brings its own trailing dot;
  // the emitter does not add one.
  auto product = integerEmitter(base, "product.");
  EXPECT_EQ(product("lo", "T"), "%orq.fp64.4.product.lo");
  EXPECT_EQ(body, "  %orq.fp64.4.product.lo = T\n");

  body.clear();
  // Nested scopes read from the outermost to the innermost, which lets a template call another one
  // several levels deep without clashing names.
  auto s1 = integerEmitter(base, "s1.");
  auto s2 = integerEmitter(s1, "s2.");
  auto s3 = integerEmitter(s2, "s3.");
  auto s4 = integerEmitter(s3, "s4.");
  EXPECT_EQ(s4("x", "T"), "%orq.fp64.4.s1.s2.s3.s4.x");
  EXPECT_EQ(integerEmitter(base, "")("x", "T"), "%orq.fp64.4.x");

  // The emitter itself checks nothing; uniqueness is the templates' duty.
  body.clear();
  base("x", "A");
  base("x", "B");
  EXPECT_EQ(body, "  %orq.fp64.4.x = A\n  %orq.fp64.4.x = B\n");
}

TEST(SoftFloatEmitter, DecodeEmitsElevenLinesInOrder) {
  const std::string prefix = "%orq.fp64.7.";
  std::string body;
  const BaseEmitter base(prefix, body);
  IntegerFloatOperand a = decodeIntegerFloat(base, "a", "%x", 52, 11);
  // The exponent is masked after the shift because the sign bit comes down with it. A subnormal
  // gets effective exponent 1 and no hidden bit, which puts it on the same scale as the smallest
  // normal numbers: the pattern 1 decodes to significand 1 and effective exponent 1. Infinity is
  // special without a payload, so nan needs both conditions.
  EXPECT_EQ(
      body,
      "  %orq.fp64.7.a.high = lshr i64 %x, 52\n"
      "  %orq.fp64.7.a.exponent = and i64 %orq.fp64.7.a.high, 2047\n"
      "  %orq.fp64.7.a.mantissa = and i64 %x, 4503599627370495\n"
      "  %orq.fp64.7.a.subnormal = icmp eq i64 %orq.fp64.7.a.exponent, 0\n"
      "  %orq.fp64.7.a.hidden = or i64 %orq.fp64.7.a.mantissa, 4503599627370496\n"
      "  %orq.fp64.7.a.significand = select i1 %orq.fp64.7.a.subnormal, i64 %orq.fp64.7.a.mantissa, i64 "
      "%orq.fp64.7.a.hidden\n"
      "  %orq.fp64.7.a.effective = select i1 %orq.fp64.7.a.subnormal, i64 1, i64 %orq.fp64.7.a.exponent\n"
      "  %orq.fp64.7.a.special = icmp eq i64 %orq.fp64.7.a.exponent, 2047\n"
      "  %orq.fp64.7.a.zero = icmp eq i64 %orq.fp64.7.a.significand, 0\n"
      "  %orq.fp64.7.a.payload = icmp ne i64 %orq.fp64.7.a.mantissa, 0\n"
      "  %orq.fp64.7.a.nan = and i1 %orq.fp64.7.a.special, %orq.fp64.7.a.payload\n");
  // The operand itself is kept as bits, without a line of its own. The other fields name values
  // from the lines above.
  EXPECT_EQ(a.bits, "%x");
  EXPECT_EQ(a.exponent, "%orq.fp64.7.a.exponent");
  EXPECT_EQ(a.mantissa, "%orq.fp64.7.a.mantissa");
  EXPECT_EQ(a.significand, "%orq.fp64.7.a.significand");
  EXPECT_EQ(a.effective, "%orq.fp64.7.a.effective");
  EXPECT_EQ(a.special, "%orq.fp64.7.a.special");
  EXPECT_EQ(a.zero, "%orq.fp64.7.a.zero");
  EXPECT_EQ(a.nan, "%orq.fp64.7.a.nan");

  body.clear();
  // The two format numbers also choose the integer type: 23 and 8 give i32, the exponent mask 2^8
  // - 1 = 255 and the hidden bit 2^23 = 8388608.
  decodeIntegerFloat(base, "b", "%y", 23, 8);
  const std::vector<std::string> lines = splitLines(body);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "  %orq.fp64.7.b.high = lshr i32 %y, 23");
  EXPECT_EQ(lines[1], "  %orq.fp64.7.b.exponent = and i32 %orq.fp64.7.b.high, 255");
  EXPECT_EQ(lines[4], "  %orq.fp64.7.b.hidden = or i32 %orq.fp64.7.b.mantissa, 8388608");
}

TEST(SoftFloatEmitter, RoundingLinesCarryTheirScopeAndFormatConstants) {
  const std::string prefix = "%p.";
  std::string body;
  const BaseEmitter base(prefix, body);
  // The last two arguments are the number of fraction bits and the all-ones exponent field. The
  // significand comes in with three extra bits below the result's last bit, which is why the first
  // line shifts right by 3.
  RoundedFloatMagnitude r = roundIntegerFloat(integerEmitter(base, "pack."), "%s", "%e", 52, 2047);
  std::vector<std::string> lines = splitLines(body);
  // An ASSERT, because the fixed indices below would read past the end of a shorter list.
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[0], "  %p.pack.truncated = lshr i64 %s, 3");
  // The constant is 2^53, one more than the largest 53-bit significand. Rounding 2^53 - 1 up
  // reaches it, and the exponent then has to grow by one, which the finalExp line does through
  // roundIncrement.
  EXPECT_EQ(lines[10], "  %p.pack.roundCarry = icmp uge i64 %p.pack.rounded, 9007199254740992");
  EXPECT_EQ(lines[14], "  %p.pack.finalExp = add i64 %e, %p.pack.roundIncrement");
  // The overflow value is 2047 shifted left by 52, the pattern of infinity. Zero is selected after
  // it, in the last line, so a zero significand gives 0 whatever the exponent says.
  EXPECT_EQ(lines[23],
            "  %p.pack.bounded = select i1 %p.pack.overflow, i64 9218868437227405312, i64 %p.pack.packed");
  EXPECT_EQ(lines[25], "  %p.pack.finiteMagnitude = select i1 %p.pack.zero, i64 0, i64 %p.pack.bounded");
  EXPECT_EQ(r.magnitude, "%p.pack.finiteMagnitude");
  EXPECT_EQ(r.zero, "%p.pack.zero");

  body.clear();
  // Without a scope the names follow the prefix directly. For binary32 the carry bound becomes
  // 2^24 = 16777216 and infinity 255 shifted left by 23 = 2139095040.
  roundIntegerFloat(base, "%s", "%e", 23, 255);
  lines = splitLines(body);
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[10], "  %p.roundCarry = icmp uge i32 %p.rounded, 16777216");
  EXPECT_EQ(lines[23], "  %p.bounded = select i1 %p.overflow, i32 2139095040, i32 %p.packed");
}

TEST(SoftFloatEmitter, WideOperationsKeepNamesAndSubScopes) {
  const std::string prefix = "%orq.fp64.11.";
  std::string body;
  const BaseEmitter base(prefix, body);
  WideFloatMagnitude m =
      normalizeWideFloat(integerEmitter(base, "productNormalize."), WideInteger{"%l", "%h"}, "%e");
  const std::vector<std::string> lines = splitLines(body);
  ASSERT_EQ(lines.size(), 74u);
  // The search for the leading bit begins by asking whether the word is at least 2^32, that is,
  // whether the bit lies in the upper half. The count starts as zero plus the first shift and
  // grows from there.
  EXPECT_EQ(lines[2],
            "  %orq.fp64.11.productNormalize.leading.test32 = icmp uge i64 "
            "%orq.fp64.11.productNormalize.preferred, 4294967296");
  EXPECT_EQ(lines[5],
            "  %orq.fp64.11.productNormalize.leading.lead32 = add i64 0, "
            "%orq.fp64.11.productNormalize.leading.shift32");
  // The right shift by one runs through the general shift template, so the comparison of the
  // constants 1 and 64 is emitted as a line like the others. Folding it would change the line
  // count of 74.
  EXPECT_EQ(lines[46], "  %orq.fp64.11.productNormalize.right.small = icmp ult i64 1, 64");
  EXPECT_EQ(lines[72],
            "  %orq.fp64.11.productNormalize.lo = select i1 %orq.fp64.11.productNormalize.carry, i64 "
            "%orq.fp64.11.productNormalize.right.lo, i64 %orq.fp64.11.productNormalize.left.lo");
  EXPECT_EQ(m.significand.lo, "%orq.fp64.11.productNormalize.lo");
  EXPECT_EQ(m.significand.hi, "%orq.fp64.11.productNormalize.hi");
  EXPECT_EQ(m.exponent, "%orq.fp64.11.productNormalize.exponent");
  EXPECT_EQ(m.zero, "%orq.fp64.11.productNormalize.zero");
}

// Line counts of every template, each under an emitter that also fails on a
// repeated name.
TEST(SoftFloatEmitter, EveryTemplateEmitsItsLineCountUnderUniqueNames) {
  // Starts a fresh emitter for each template, so names can repeat between templates but not within
  // one.
  auto count = [](auto emit) {
    UniqueNameEmitter e;
    emit(e);
    return e.lines();
  };
  // Decodes an input called "%a" for the name "a". Inputs lack the "%t." prefix, so they cannot
  // collide with the emitted names.
  auto decoded = [](const UniqueNameEmitter& e, const std::string& name, bool single) {
    return single ? decodeIntegerFloat(e, name, "%" + name, 23, 8)
                  : decodeIntegerFloat(e, name, "%" + name, 52, 11);
  };
  struct Case {
    const char* what;
    std::size_t lines;  // including the operand decodes
    // Filled while the table below is built, so a repeated name is reported before the first count
    // is compared.
    std::size_t measured;
  };
  const Case cases[] = {
      {"decode", 11, count([](auto& e) { decodeIntegerFloat(e, "a", "%x", 52, 11); })},
      {"roundIntegerFloat", 26, count([](auto& e) { roundIntegerFloat(e, "%s", "%e", 52, 2047); })},
      {"multiplyWide", 22, count([](auto& e) { multiplyWide(e, "%x", "%y"); })},
      {"shiftWideRightJam", 26, count([](auto& e) {
         shiftWideRightJam(e, WideInteger{"%l", "%h"}, "%n");
       })},
      {"shiftWideLeft", 12, count([](auto& e) {
         shiftWideLeft(e, WideInteger{"%l", "%h"}, "%n");
       })},
      {"leadingIntegerBit", 24, count([](auto& e) { leadingIntegerBit(e, "%x"); })},
      {"normalizeWideFloat", 74, count([](auto& e) {
         normalizeWideFloat(e, WideInteger{"%l", "%h"}, "%e");
       })},
      {"roundWideFloat", 58, count([](auto& e) {
         roundWideFloat(e, WideFloatMagnitude{{"%l", "%h"}, "%e", "%z"});
       })},
      {"f64 add", 22 + 76 + 26, count([&](auto& e) {
         // The sums separate the parts: two decodes of 11 lines, the operation's own lines, then
         // 26 for roundIntegerFloat. Subtraction has one line more than addition in both formats.
         emitIntegerFloatAdd(e, decoded(e, "a", false), decoded(e, "b", false), 52, 2047, false);
       })},
      {"f64 sub", 22 + 77 + 26, count([&](auto& e) {
         emitIntegerFloatAdd(e, decoded(e, "a", false), decoded(e, "b", false), 52, 2047, true);
       })},
      {"f32 add", 22 + 72 + 26, count([&](auto& e) {
         emitIntegerFloatAdd(e, decoded(e, "a", true), decoded(e, "b", true), 23, 255, false);
       })},
      {"f32 sub", 22 + 73 + 26, count([&](auto& e) {
         emitIntegerFloatAdd(e, decoded(e, "a", true), decoded(e, "b", true), 23, 255, true);
       })},
      {"f16 widen", 19 + 74 + 58, count([](auto& e) { emitFloatToDouble(e, "%h", 16, false); })},
      {"f32 widen", 19 + 74 + 58, count([](auto& e) { emitFloatToDouble(e, "%f", 32, false); })},
      {"f32 widen flush", 20 + 74 + 58, count([](auto& e) { emitFloatToDouble(e, "%f", 32, true); })},
      {"f64 div", 22 + 519, count([&](auto& e) {
         emitWideFloatDivision(e, decoded(e, "a", false), decoded(e, "b", false), kSoftFloatBinary64);
       })},
      {"f32 div", 22 + 320, count([&](auto& e) {
         // The operands are decoded as binary64 here too; the format argument concerns the result.
         // The same holds for the binary32 product further down, which takes widened operands.
         emitWideFloatDivision(e, decoded(e, "a", false), decoded(e, "b", false), kSoftFloatBinary32);
       })},
      {"f64 rem", 22 + 1159,
       count([&](auto& e) { emitDoubleRemainder(e, decoded(e, "a", false), decoded(e, "b", false)); })},
      // The product states no totals; these follow from its tables.
      {"f64 mul", 22 + 10 + 22 + 74 + 62, count([&](auto& e) {
         // A null third operand leaves out the addition. The terms are the decodes, 10 lines,
         // multiplyWide with 22, normalizeWideFloat with 74 and the final part of 62.
         emitWideFloatProduct(e, decoded(e, "a", false), decoded(e, "b", false), nullptr, kSoftFloatBinary64);
       })},
      {"f32 mul", 22 + 10 + 22 + 74 + 68, count([&](auto& e) {
         emitWideFloatProduct(e, decoded(e, "a", false), decoded(e, "b", false), nullptr, kSoftFloatBinary32);
       })},
      {"f64 fma", 33 + 10 + 22 + 74 + 2 + 74 + 19 + 16 + 26 + 74 + 10 + 62, count([&](auto& e) {
         // The addend is decoded first and passed by pointer. Its presence adds the lines between
         // the first normalisation and the final part, among them two more normalisations of 74
         // and a shiftWideRightJam of 26.
         IntegerFloatOperand c = decoded(e, "c", false);
         emitWideFloatProduct(e, decoded(e, "a", false), decoded(e, "b", false), &c, kSoftFloatBinary64);
       })},
      // The division and mad pass: widened operands under N.promote., then
      // decoded under N, in one instruction.
      {"f32 mad", 3 * (151 + 11) + 10 + 22 + 74 + 2 + 74 + 19 + 16 + 26 + 74 + 10 + 68, count([](auto& e) {
         IntegerFloatOperand ops[3];
         const char* names[] = {"a", "b", "c"};
         for (int i = 0; i < 3; ++i) {
           // The widening needs a scope of its own because it and the decode below use the same
           // operand letter within one emitter. A widening takes 19 + 74 + 58 = 151 lines and the
           // decode 11, hence 3 * (151 + 11) in the sum.
           std::string wide = emitFloatToDouble(integerEmitter(e, std::string(names[i]) + ".promote."),
                                                std::string("%") + names[i], 32, false);
           ops[i] = decodeIntegerFloat(e, names[i], wide, 52, 11);
         }
         emitWideFloatProduct(e, ops[0], ops[1], &ops[2], kSoftFloatBinary32);
       })},
  };
  for (const Case& c : cases) EXPECT_EQ(c.measured, c.lines) << c.what;
}

TEST(SoftFloatEmitter, StandaloneModulesVerifyAndNameTheirFunction) {
  // The exact-arithmetic test runs ten operations and three widenings, which gives the same 13. A
  // function added to the library has to be added there and counted here.
  ASSERT_EQ(softFloatFunctionNames().size(), 13u);
  for (std::string_view name : softFloatFunctionNames()) {
    std::string module;
    ASSERT_TRUE(softFloatModule(name, module)) << name;
    // The oracle answers with an empty string when the module verifies, otherwise with a
    // diagnostic that the failure then prints.
    EXPECT_EQ(orq::oracle::verifyModuleText(module), "") << name;
    EXPECT_EQ(module.find("target "), std::string::npos) << name;
    // The space before the name and the parenthesis after it pin down the whole name, so
    // "f32.to.f64" is not satisfied by a module that contains just "f32.to.f64.ftz".
    EXPECT_NE(module.find(" @" + std::string(name) + "("), std::string::npos) << name;
    // Straight-line integer code: one block, no floating-point arithmetic.
    for (const char* banned : {"br ", "phi ", "call ", "fadd ", "fmul ", "fdiv ", "fpext "})
      EXPECT_EQ(module.find(banned), std::string::npos) << name << ": " << banned;
  }
  // Starts from a non-empty string to show that a failed lookup clears the output and does not
  // leave the caller with earlier text.
  std::string module = "stale";
  EXPECT_FALSE(softFloatModule("f64.pow", module));
  EXPECT_TRUE(module.empty());
}

}  // namespace
}  // namespace orq::ddi
