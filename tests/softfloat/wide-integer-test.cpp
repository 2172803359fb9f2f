// The 128-bit building blocks and the wide normalise-and-round path, executed
// and compared with unsigned __int128 arithmetic over random operands and
// the boundary amounts; the float templates reach only part of their range.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>

#include "driver/dxil/dxil-soft-float.h"
#include "oracle/llvm-oracle.h"

namespace orq::ddi {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// Each routine under test emits LLVM IR as text, so the suite wraps them all in small void
// functions, compiles that module once and calls the machine code through plain function pointers.
// Values of 128 bits cross that boundary as two 64-bit words, low word first, and results come
// back through an out array. The tests feed random and boundary operands to both the compiled code
// and a reference computed here, then require bit-for-bit equality.
u128 wide(u64 lo, u64 hi) {
  return (u128{hi} << 64) | lo;
}

/// Leading zero bits of a 128-bit value (128 for 0).
int countlZero(u128 v) {
  return v >> 64 ? std::countl_zero(static_cast<u64>(v >> 64)) : 64 + std::countl_zero(static_cast<u64>(v));
}

// Functions of (i64, i64, i64, i64* out) that store their result words.
std::string wideModule() {
  std::string text;
  // The body runs first because it fills the line buffer as a side effect; only then can its
  // instructions go between the entry label and the stores. Result i lands in out[i], so a
  // caller's array needs as many words as the body returns.
  auto define = [&](const std::string& name, auto body) {
    const std::string prefix = "%" + name + ".";
    std::string lines;
    const BaseEmitter e(prefix, lines);
    std::vector<std::string> results = body(e);
    text += "define void @" + name + "(i64 %x, i64 %y, i64 %z, i64* %out) {\nentry:\n" + lines;
    for (std::size_t i = 0; i < results.size(); ++i) {
      const std::string slot = "%slot" + std::to_string(i);
      text += "  " + slot + " = getelementptr i64, i64* %out, i64 " + std::to_string(i) + "\n";
      text += "  store i64 " + results[i] + ", i64* " + slot + "\n";
    }
    text += "  ret void\n}\n";
  };
  define("mul", [](const BaseEmitter& e) {
    WideInteger r = multiplyWide(e, "%x", "%y");
    return std::vector<std::string>{r.lo, r.hi};
  });
  define("jam", [](const BaseEmitter& e) {
    WideInteger r = shiftWideRightJam(e, WideInteger{"%x", "%y"}, "%z");
    return std::vector<std::string>{r.lo, r.hi};
  });
  define("left", [](const BaseEmitter& e) {
    WideInteger r = shiftWideLeft(e, WideInteger{"%x", "%y"}, "%z");
    return std::vector<std::string>{r.lo, r.hi};
  });
  define("lead", [](const BaseEmitter& e) { return std::vector<std::string>{leadingIntegerBit(e, "%x")}; });
  define("normalize", [](const BaseEmitter& e) {
    WideFloatMagnitude m = normalizeWideFloat(e, WideInteger{"%x", "%y"}, "%z");
    // The flag is an i1, but each result is stored through an i64 pointer, so it is widened first.
    std::string zero = e("zeroWord", "zext i1 " + m.zero + " to i64");
    return std::vector<std::string>{m.significand.lo, m.significand.hi, m.exponent, zero};
  });
  define("todouble", [](const BaseEmitter& e) {
    // The two steps get separate prefixes because a value name may be defined only once in an LLVM
    // function.
    WideFloatMagnitude m = normalizeWideFloat(integerEmitter(e, "normalize."), WideInteger{"%x", "%y"}, "%z");
    return std::vector<std::string>{roundWideFloat(integerEmitter(e, "pack."), m).magnitude};
  });
  return text;
}

using Wide = void (*)(u64, u64, u64, u64*);

class WideIntegerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    jit_ = new orq::oracle::JitHarness;
    // An empty string means success. If the harness already reports a problem, nothing is compiled
    // and that message is kept.
    error_ = jit_->status().empty() ? jit_->compile(wideModule()) : jit_->status();
  }
  static void TearDownTestSuite() {
    delete jit_;
    jit_ = nullptr;
  }
  // A fatal failure here makes GoogleTest skip the test body, so no function is looked up in a
  // module that failed to compile.
  void SetUp() override { ASSERT_EQ(error_, ""); }
  static Wide function(const char* name) { return jit_->function<void(u64, u64, u64, u64*)>(name); }

  static orq::oracle::JitHarness* jit_;
  static std::string error_;
};
orq::oracle::JitHarness* WideIntegerTest::jit_ = nullptr;
std::string WideIntegerTest::error_;

// Random 128-bit values of every bit length, and amounts around the word
// boundaries and beyond.
u128 randomWide(std::mt19937_64& rng) {
  const unsigned length = rng() % 129;
  const u128 value = wide(rng(), rng());
  // A length of 0 is handled apart because shifting a 128-bit value by 128 is undefined in C++.
  return length == 0 ? 0 : value >> (128 - length);
}
// The huge amounts catch an amount cut to its low bits: 2^63 would then act as a shift by 0.
const u64 kAmounts[] = {0,  1,   2,   31,  32,  33,  63,   64,           65,
                        71, 100, 126, 127, 128, 129, 1000, u64{1} << 63, ~u64{0}};

TEST_F(WideIntegerTest, MultiplyAndShiftsMatchWideArithmetic) {
  Wide mul = function("mul"), jam = function("jam"), left = function("left"), lead = function("lead");
  std::mt19937_64 rng(7);
  u64 out[2];
  for (int i = 0; i < 20000; ++i) {
    // Every seventh y is all ones, which stresses the carries between partial products.
    const u64 x = static_cast<u64>(randomWide(rng)),
              y = i % 7 == 0 ? ~u64{0} : static_cast<u64>(randomWide(rng));
    mul(x, y, 0, out);
    ASSERT_EQ(wide(out[0], out[1]), u128{x} * y) << x << " * " << y;

    lead(x, 0, 0, out);
    // Inputs 0 and 1 both give 0, so the result alone does not tell them apart.
    ASSERT_EQ(out[0], x == 0 ? 0u : 63u - static_cast<u64>(std::countl_zero(x))) << x;

    const u128 v = randomWide(rng);
    const u64 amount = i % 3 == 0 ? kAmounts[rng() % std::size(kAmounts)] : rng() % 140;
    jam(static_cast<u64>(v), static_cast<u64>(v >> 64), amount, out);
    const u128 kept = amount >= 128 ? 0 : v >> amount;
    // Shifting back and comparing shows whether a set bit fell off. For v = 5 and amount 1, kept
    // is 2 and 2 << 1 is 4, so the expected result is 2 | 1 = 3.
    const bool lost = amount >= 128 ? v != 0 : (kept << amount) != v;
    ASSERT_EQ(wide(out[0], out[1]), kept | u128{lost}) << "jam by " << amount;

    // Left shifts are tried only below 128, where the reference shift is defined.
    const u64 shift = rng() % 128;
    left(static_cast<u64>(v), static_cast<u64>(v >> 64), shift, out);
    ASSERT_EQ(wide(out[0], out[1]), v << shift) << "left by " << shift;
  }
}

TEST_F(WideIntegerTest, NormalizationPutsTheLeadingOneAtBit126) {
  Wide normalize = function("normalize");
  std::mt19937_64 rng(11);
  u64 out[4];
  for (int i = 0; i < 20000; ++i) {
    const u128 v = randomWide(rng);
    // The exponent is a signed number from -2000 to 1999 held in two's complement, so the sum with
    // index below wraps correctly.
    const u64 e = rng() % 4000 - 2000;
    normalize(static_cast<u64>(v), static_cast<u64>(v >> 64), e, out);
    const u128 s = wide(out[0], out[1]);
    if (v == 0) {
      ASSERT_EQ(s, 0u);
      ASSERT_EQ(out[2], e);
      ASSERT_EQ(out[3], 1u);
      continue;
    }
    const unsigned index = 127 - countlZero(v);
    // Only a leading one at bit 127 has to move right, and the bit it pushes out is kept by ORing
    // it into bit 0.
    const u128 expected = index == 127 ? (v >> 1) | (v & 1) : v << (126 - index);
    ASSERT_EQ(s, expected) << "index " << index;
    ASSERT_EQ(out[2], e + index);
    ASSERT_EQ(out[3], 0u);
  }
}

// value * 2^e correctly rounded to binary64, without double rounding in the
// subnormal range: there the result is an integer count of 2^-1074.
u64 referenceToDouble(u128 value, long e) {
  if (value == 0) return 0;
  const int length = 128 - countlZero(value);
  // In the normal range the conversion to double rounds once and ldexp then scales exactly, or
  // overflows to infinity.
  if (length - 1 + e >= -1022)
    return std::bit_cast<u64>(std::ldexp(static_cast<double>(value), static_cast<int>(e)));
  // With e = -1076 the shift is 2. A value of 6 gives q = 1 and rest = 2, exactly half, and the
  // odd q rounds up to 2.
  const long shift = -(e + 1074);
  if (shift <= 0) return static_cast<u64>(value << -shift);  // a whole number of 2^-1074
  if (shift > 128) return 0;                                 // below half the smallest subnormal
  // Half a unit is 2^127 here and q would be 0, so an exact tie goes to the even 0.
  if (shift == 128) return value > (u128{1} << 127) ? 1 : 0;
  const u128 q = value >> shift;
  const u128 rest = value - (q << shift);
  const u128 half = u128{1} << (shift - 1);
  const bool up = rest > half || (rest == half && (q & 1));
  return static_cast<u64>(q + up);  // 2^52 is the smallest normal's pattern
}

TEST_F(WideIntegerTest, NormalizeAndRoundGiveTheNearestDouble) {
  Wide toDouble = function("todouble");
  std::mt19937_64 rng(13);
  u64 out[1];
  for (int i = 0; i < 100000; ++i) {
    const u128 v = randomWide(rng);
    // Exponents from -1300 to 1099 reach from results that vanish to ones that overflow.
    const long e = static_cast<long>(rng() % 2400) - 1300;
    toDouble(static_cast<u64>(v), static_cast<u64>(v >> 64), static_cast<u64>(e), out);
    ASSERT_EQ(out[0], referenceToDouble(v, e))
        << "value hi " << static_cast<u64>(v >> 64) << " lo " << static_cast<u64>(v) << " e " << e;
  }
  // Ties at the bottom of the subnormal range: 2^-1075 rounds to zero,
  // just above it to the smallest subnormal.
  toDouble(0, u64{1} << 62, static_cast<u64>(-1075L - 126), out);
  EXPECT_EQ(out[0], 0u);
  // The added 1 lies 126 places below the leading one; losing it on the way would leave a tie and
  // give 0.
  toDouble(1, u64{1} << 62, static_cast<u64>(-1075L - 126), out);
  EXPECT_EQ(out[0], 1u);
}

}  // namespace
}  // namespace orq::ddi
