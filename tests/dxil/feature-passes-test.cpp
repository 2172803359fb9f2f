// The feature legalization passes proved by running shaders before and
// after them in the shader interpreter, against C++ references.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/feature-passes.h"
#include "feature-fixtures.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "oracle/test-corpus.h"
#include "text-edits.h"

namespace orq::ddi {
namespace {

// Rewrites shader module text with one legalization pass at a time, has the module verifier accept
// the result before it is run, and compares what the shader computes with values worked out here
// in C++. Operand tests go through runPairs, which packs pairs into a byte buffer, dispatches one
// group of kThreads threads per batch and returns the result words in pair order; kThreads must
// equal the fixtures' group size. The LOD and guard band tests drive the interpreter themselves,
// and a few tests compare just the text or the pass's return value. Random operands take a fresh
// seed on each run, which the failure trace prints.
constexpr std::uint32_t kThreads = 64;

// A texture of 16 x 16 texels of four random channels each, for t0.
struct TestTexture {
  // The reference arithmetic below writes this size as the literal 16 and the fixtures' operands
  // are chosen for it, so a new size has to be carried through those tests too.
  static constexpr std::uint32_t kSize = 16;
  // Four channels of four bytes make 16 bytes a texel, 4096 bytes in all.
  explicit TestTexture(std::uint32_t seed) : bytes(kSize * kSize * 16) {
    std::mt19937 random(seed);
    for (size_t at = 0; at < bytes.size(); at += 4) {
      // Bit 30 clear: a float channel is finite, never a NaN that float
      // moves may quiet.
      const std::uint32_t word = random() & ~(1u << 30);
      std::memcpy(&bytes[at], &word, 4);
    }
  }
  // Channel c of the texel at (x, y), wrapped at the edges.
  std::uint32_t word(std::int64_t x, std::int64_t y, std::uint32_t c) const {
    const std::int64_t n = kSize;
    // The remainder of a negative number is negative in C++, so n is added before a second
    // remainder: x = -1 gives -1, then 15, and x = 17 gives 1, then 17, then 1.
    x = (x % n + n) % n, y = (y % n + n) % n;
    std::uint32_t value;
    // Texels lie row by row without padding: channel 3 of texel (1, 2) is word (2 * 16 + 1) * 4 +
    // 3 = 135, at byte 540. The copy through memcpy avoids reading a byte vector through a word
    // pointer.
    std::memcpy(&value, &bytes[((y * n + x) * 4 + c) * 4], 4);
    return value;
  }
  // Hands over the address of the texel vector, and runPairs binds it once for all its dispatches,
  // so the texture has to outlive the run and its vector must not be resized meanwhile.
  void bind(oracle::ShaderInterpreter& interpreter) {
    interpreter.bind({oracle::ShaderResourceClass::srv, 0, 0, &bytes, 0, {kSize, kSize, 1}});
  }
  std::vector<std::uint8_t> bytes;
};

// Runs a fixture's 64 threads over operand pairs (a, b), in waves of
// `lanes`, with the texture (if any) at t0, and returns the N result words
// of each thread.
template <size_t N = 4>
std::vector<std::array<std::uint32_t, N>> runPairs(
    std::string_view text, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
    std::uint32_t lanes = 1, TestTexture* texture = nullptr) {
  // Two operand words and N result words per thread. This must match the stride built into the
  // fixture: N = 4 gives 24 bytes, 6 gives 32, 8 gives 40 and 12 gives 56.
  constexpr size_t kStride = 8 + 4 * N;
  std::vector<std::array<std::uint32_t, N>> results;
  oracle::ShaderInterpreter interpreter(lanes);
  std::string why = interpreter.load(text);
  // A fatal assertion returns nothing and so cannot stand in a function with a result. The failure
  // is recorded here, and the empty vector then shows up where a caller compares the result count
  // with the pair count.
  EXPECT_EQ(why, "");
  if (!why.empty()) return results;
  if (texture) texture->bind(interpreter);
  // One dispatch serves 64 pairs. The 593 pairs of operandPairs take ten, and the last one carries
  // 593 - 576 = 17.
  for (size_t first = 0; first < pairs.size(); first += kThreads) {
    // Threads beyond the last pair still run, on zero operands, and their results are not
    // collected. In waves wider than one lane they would take part in the wave operations, so such
    // callers pass a multiple of 64 pairs.
    std::vector<std::uint8_t> bytes(kThreads * kStride, 0);
    for (size_t t = 0; t < kThreads && first + t < pairs.size(); ++t) {
      std::memcpy(&bytes[t * kStride], &pairs[first + t].first, 4);
      std::memcpy(&bytes[t * kStride + 4], &pairs[first + t].second, 4);
    }
    // The buffer is new for each batch and therefore bound again. The shader writes its results
    // into this same vector, which is read after the dispatch.
    interpreter.bind({oracle::ShaderResourceClass::uav, 0, 0, &bytes, 0});
    EXPECT_EQ(interpreter.dispatch(1, 1, 1), "");
    for (size_t t = 0; t < kThreads && first + t < pairs.size(); ++t) {
      // Appending in thread order keeps results[n] the answer to pairs[n], which the callers rely
      // on when they index both.
      std::array<std::uint32_t, N>& result = results.emplace_back();
      std::memcpy(result.data(), &bytes[t * kStride + 8], 4 * N);
    }
  }
  return results;
}

// Boundary operands, every pair of them, then random pairs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> operandPairs(std::uint32_t seed) {
  // The edges of both readings of a word: zero, the largest and smallest signed values and their
  // neighbours, and -2 and -1, which are also the two largest unsigned values. Nine values give 81
  // pairs, among them 0x80000000 with 0xFFFFFFFF, the signed quotient that overflows.
  const std::uint32_t boundary[] = {0, 1, 2, 7, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::uint32_t a : boundary)
    for (std::uint32_t b : boundary) pairs.emplace_back(a, b);
  std::mt19937 random(seed);
  for (int n = 0; n < 512; ++n) {
    // Two declarators are evaluated in order, so a seed gives the same a and b with any compiler;
    // two calls as arguments of one function would not promise that.
    std::uint32_t a = random(), b = random();
    // A random word is almost never zero, so a quarter of the random pairs, 128 of 512, get a zero
    // second operand on purpose.
    if (n % 4 == 0) b = 0;
    // Shifting by 0 to 31 bits spreads the size of b. Without it nearly all random divisors would
    // be about as large as a, and the quotients tiny.
    if (n % 8 == 1) b >>= random() % 32;
    pairs.emplace_back(a, b);
  }
  return pairs;
}

TEST(IntegerDivision, ByZeroGivesAllOnesAndEveryOtherQuotientStays) {
  std::string out;
  ASSERT_TRUE(legalizeIntegerDivisionModule(test::kDivisionShader, out));
  ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
  const std::uint32_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto pairs = operandPairs(seed);
  auto results = runPairs(out, pairs);
  ASSERT_EQ(results.size(), pairs.size());
  for (size_t n = 0; n < pairs.size(); ++n) {
    auto [a, b] = pairs[n];
    // The same bits read as signed: 0xFFFFFFFE is -2.
    std::int32_t sa = static_cast<std::int32_t>(a), sb = static_cast<std::int32_t>(b);
    std::array<std::uint32_t, 4> expected{};
    if (b == 0) {
      expected = {~0u, ~0u, ~0u, ~0u};
    } else {
      // The smallest signed value divided by -1 does not fit in 32 bits and is undefined in C++,
      // so the reference must not compute it. The shader is expected to wrap: quotient 0x80000000,
      // which is a itself, and remainder 0.
      bool overflow = sa == std::numeric_limits<std::int32_t>::min() && sb == -1;
      // The order is that of the fixture's stores: unsigned quotient and remainder, then signed.
      // For a = 7 and b = 0xFFFFFFFE they are 0, 7, 0xFFFFFFFD (7 / -2 = -3) and 1, as signed
      // division truncates toward zero.
      expected = {a / b, a % b, overflow ? a : static_cast<std::uint32_t>(sa / sb),
                  overflow ? 0u : static_cast<std::uint32_t>(sa % sb)};
    }
    EXPECT_EQ(results[n], expected) << a << " and " << b;
  }
}

// With a constant divisor the pass can decide from the text whether a line needs a change, so the
// modules are compared as text and not run. The i64 case even uses values that its function does
// not define.
TEST(IntegerDivision, ConstantDivisorsAndConvertedModules) {
  struct Case {
    const char* division;
    const char* rewritten;  // "" when the pass leaves the line alone
  };
  // A signed divisor of -1 becomes a negation, or a remainder of 0, which avoids the overflowing
  // case. The same -1 in an unsigned division is the ordinary divisor 0xFFFFFFFF and stays, as do
  // the divisor 7 and the 64-bit division. The srem case also shows that a metadata attachment
  // survives the rewrite.
  const Case cases[] = {
      {"%q = urem i32 %a, 7", ""},
      {"%q = udiv i32 %a, 0", "%q = select i1 true, i32 -1, i32 -1"},
      {"%q = sdiv i32 %a, -1", "%q = sub i32 0, %a"},
      {"%q = srem i32 %a, -1, !dbg !9", "%q = select i1 true, i32 0, i32 0, !dbg !9"},
      {"%q = udiv i32 %a, -1", ""},
      {"%q = udiv i64 %w, %v", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.division);
    std::string module = std::string("define void @f(i32 %a) {\n  ") + c.division + "\n  ret void\n}\n";
    std::string out;
    // The return value says whether the pass changed the module, so it must be false exactly for
    // the cases with an empty expectation.
    EXPECT_EQ(legalizeIntegerDivisionModule(module, out), *c.rewritten != 0);
    if (*c.rewritten) {
      // The two leading spaces and the line break pin the whole line, so leftover text behind the
      // new instruction would fail the match.
      EXPECT_NE(out.find(std::string("  ") + c.rewritten + "\n"), std::string::npos) << out;
    }
  }
  // The division fixture is known from the test above to be rewritten, so the added converter
  // string alone makes the pass decline it.
  std::string converted(test::kDivisionShader);
  converted += "!99 = !{!\"dxbc2dxil 1.2\"}\n";
  // Starting from a filled string shows that the pass clears its output when it declines, and does
  // not merely leave it untouched.
  std::string out = "stale";
  EXPECT_FALSE(legalizeIntegerDivisionModule(converted, out));
  EXPECT_EQ(out, "");
}

// FirstbitHi counts from the most significant bit of its width, FirstbitSHi
// the same for the first bit that differs from the sign; -1 when none does.
std::uint32_t firstBitHigh(std::uint32_t x, int width, bool signedScan) {
  // Shifting a 32-bit one by 32 is undefined, so the full width gets its mask separately.
  const std::uint32_t mask = width == 32 ? ~0u : (1u << width) - 1;
  x &= mask;
  // For a negative value the first bit that differs from the sign is the first zero, which
  // inversion turns into the first one. The mask keeps the inversion inside the width: 0x8000 at
  // width 16 becomes 0x7FFF, and 0xFFFF becomes 0, which has no such bit.
  if (signedScan && (x >> (width - 1)) & 1) x = ~x & mask;
  // The library counts leading zeros over 32 bits, so the unused upper bits are subtracted: 0x0100
  // at width 16 has 23 leading zeros, less 16 gives 7. Zero is handled apart because the count
  // would give the width and not -1.
  return x == 0 ? ~0u : static_cast<std::uint32_t>(std::countl_zero(x) - (32 - width));
}

std::uint32_t firstBitLow(std::uint32_t x) {
  // The library returns 32 for zero, where the shader operation gives -1.
  return x == 0 ? ~0u : static_cast<std::uint32_t>(std::countr_zero(x));
}

// The pass rewrites UAddc and the 16-bit FirstbitHi and FirstbitSHi and
// leaves USubb and the rest; before and after it, every result is the
// reference's.
TEST(IntegerIntrinsics, CarryBorrowAndBitScansMatchTheirReferences) {
  std::string out;
  ASSERT_TRUE(legalizeIntegerIntrinsicsModule(test::kBitsShader, out));
  ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
  // The searches name the 16-bit overload together with the operation code, so 32-bit scans with
  // the same codes may remain. The add with carry, code 44, must be gone altogether.
  EXPECT_EQ(out.find("@dx.op.unaryBits.i16(i32 33,"), std::string::npos);
  EXPECT_EQ(out.find("@dx.op.unaryBits.i16(i32 34,"), std::string::npos);
  EXPECT_EQ(out.find("(i32 44,"), std::string::npos);
  const std::uint32_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto pairs = operandPairs(seed);
  // Random words seldom reach the edges of the 16-bit scans. These add a lone sign bit, all ones,
  // all ones but the sign, a middle bit, and two words whose upper half the 16-bit scans must
  // ignore: 0xFFFF8000 gives 1 for the signed scan of its low half but 17 for that of the whole
  // word.
  for (std::uint32_t bits : {0x8000u, 0xFFFFu, 0x7FFFu, 0x0100u, 0x12340001u, 0xFFFF8000u})
    pairs.emplace_back(bits, bits);
  // Running the untouched fixture as well checks the reference and the interpreter against each
  // other, so a failure after the pass alone points at the pass.
  for (std::string_view text : {std::string_view(test::kBitsShader), std::string_view(out)}) {
    SCOPED_TRACE(text == out ? "after the pass" : "before the pass");
    auto results = runPairs<12>(text, pairs);
    ASSERT_EQ(results.size(), pairs.size());
    for (size_t n = 0; n < pairs.size(); ++n) {
      auto [a, b] = pairs[n];
      const std::uint32_t half = a & 0xFFFF;
      // An unsigned sum wrapped exactly when it is smaller than an operand: 0xFFFFFFFF + 2 is 1,
      // which is below a, so the carry is 1. Likewise the difference borrows exactly when a < b.
      // The order is that of the fixture's twelve stores.
      const std::array<std::uint32_t, 12> expected = {a + b,
                                                      a + b < a,
                                                      a - b,
                                                      a < b,
                                                      firstBitHigh(half, 16, false),
                                                      firstBitHigh(half, 16, true),
                                                      half == 0 ? ~0u : firstBitLow(half),
                                                      static_cast<std::uint32_t>(std::popcount(half)),
                                                      firstBitHigh(b, 32, false),
                                                      firstBitHigh(b, 32, true),
                                                      firstBitLow(b),
                                                      static_cast<std::uint32_t>(std::popcount(b))};
      ASSERT_EQ(results[n], expected) << a << " and " << b;
    }
  }
}

// The 64-bit wave minimum becomes two 32-bit minimums; the sum stays. Values
// share high words often, so that the low words decide.
TEST(IntegerIntrinsics, WideWaveMinimumMatchesItsReference) {
  std::string out;
  ASSERT_TRUE(legalizeIntegerIntrinsicsModule(test::kWaveMinimumShader, out));
  ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
  // The code 2 selects the minimum, so this finds a 64-bit minimum left behind while the 64-bit
  // sum may stay.
  EXPECT_EQ(out.find("i64 %x, i8 2,"), std::string::npos);
  const std::uint32_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Values with the top bit set are negative when signed and large when unsigned, so a wave that
  // mixes them with the others has two different minimums. A wave holding high words 0 and
  // 0xFFFFFFFF takes its signed minimum from the second and its unsigned one from the first.
  const std::uint32_t highs[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> values;  // low, high
  // The 256 values fill four dispatches exactly, so no wave contains padding threads. Every fifth
  // low word is all ones, which a signed comparison of the low halves would wrongly take for the
  // smallest.
  for (size_t n = 0; n < 4 * kThreads; ++n)
    values.emplace_back(n % 5 == 0 ? ~0u : random() >> (random() % 32), highs[random() % 5]);
  // Both wave sizes divide 64, so a wave never spans two dispatches and the grouping of the values
  // below holds.
  for (std::uint32_t lanes : {4u, 16u}) {
    SCOPED_TRACE(lanes);
    auto before = runPairs<6>(test::kWaveMinimumShader, values, lanes);
    auto after = runPairs<6>(out, values, lanes);
    ASSERT_EQ(before.size(), values.size());
    ASSERT_EQ(after.size(), values.size());
    // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    auto wide = [](std::uint32_t low, std::uint32_t high) { return std::uint64_t{high} << 32 | low; };
    for (size_t n = 0; n < values.size(); ++n) {
      // The first thread of the wave that n belongs to: with 16 lanes, n = 37 gives 37 - 5 = 32,
      // and the wave is 32 to 47.
      const size_t first = n - n % lanes;
      std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
      // The minimum starts from the largest value, which cannot win over a real one, and the
      // unsigned sum wraps modulo 2^64 just as the 64-bit integer add does.
      std::uint64_t unsignedSmallest = ~0ull, sum = 0;
      for (size_t k = first; k < first + lanes; ++k) {
        const std::uint64_t v = wide(values[k].first, values[k].second);
        smallest = std::min(smallest, static_cast<std::int64_t>(v));
        unsignedSmallest = std::min(unsignedSmallest, v);
        sum += v;
      }
      for (const auto& result : {before[n], after[n]}) {
        EXPECT_EQ(wide(result[0], result[1]), static_cast<std::uint64_t>(smallest)) << n;
        EXPECT_EQ(wide(result[2], result[3]), unsignedSmallest) << n;
        EXPECT_EQ(wide(result[4], result[5]), sum) << n;
      }
    }
  }
}

TEST(TranscendentalSpecialValues, CosSinAndIsNormalAgreeWithLibm) {
  std::string out;
  // Starts as the opposite of the expected value, so the check below fails if the pass never sets
  // it. The Htan test does the same with true.
  bool required = false;
  ASSERT_TRUE(legalizeTranscendentalSpecialValuesModule(test::kTranscendentalShader, out, required));
  EXPECT_TRUE(required);
  ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
  EXPECT_EQ(out.find("isSpecialFloat"), std::string::npos);
  const float inf = std::numeric_limits<float>::infinity();
  // Besides infinities, NaNs and both zeros, the list has values on either side of the normal
  // range: 1e-40 and -1e-45 are subnormal, and min() is the smallest normal float, so IsNormal has
  // to change between them.
  const float values[] = {inf,
                          -inf,
                          std::numeric_limits<float>::quiet_NaN(),
                          -std::numeric_limits<float>::quiet_NaN(),
                          0.0f,
                          -0.0f,
                          1.0f,
                          -2.5f,
                          1e-40f,
                          -1e-45f,
                          std::numeric_limits<float>::min(),
                          std::numeric_limits<float>::max(),
                          3.1415927f,
                          1e10f};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (float v : values) pairs.emplace_back(std::bit_cast<std::uint32_t>(v), 0);
  auto results = runPairs(out, pairs);
  ASSERT_EQ(results.size(), pairs.size());
  // Comparing bits tells -0 from +0, which == would not: the sine of -0 must be -0. NaNs have many
  // bit patterns, so here one NaN is as good as another.
  auto same = [](float got, float want) {
    return std::isnan(want) ? std::isnan(got)
                            : std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(want);
  };
  for (size_t n = 0; n < pairs.size(); ++n) {
    float x = values[n];
    SCOPED_TRACE(x);
    EXPECT_TRUE(same(std::bit_cast<float>(results[n][0]), std::cos(x)))
        << std::bit_cast<float>(results[n][0]);
    EXPECT_TRUE(same(std::bit_cast<float>(results[n][1]), std::sin(x)))
        << std::bit_cast<float>(results[n][1]);
    EXPECT_EQ(std::bit_cast<float>(results[n][2]), std::isnormal(x) ? 1.0f : 0.0f);
    // For NaN inputs the cosine is pinned to the positive quiet NaN, even when the input's sign is
    // set. For infinities any NaN passes.
    if (std::isnan(x)) {
      EXPECT_EQ(results[n][0], 0x7FC00000u);
    }
  }
}

// The half a float rounds to, as far as Htan's special values tell: NaN,
// infinity (from 65520 up), zero (below 2^-25), or neither.
enum class HalfClass {
  nan,
  infinite,
  zero,
  other
};

// NaN is tested first because it compares false with both bounds and would end up as other. The
// largest half is 65504, and 65520 lies midway to the next step, where rounding goes up to
// infinity: 1e5 is infinite here, 1e-30 is zero and 20 is other.
HalfClass halfClass(float x) {
  if (std::isnan(x)) return HalfClass::nan;
  if (std::fabs(x) >= 65520.0f) return HalfClass::infinite;
  if (std::fabs(x) < 0x1p-25f) return HalfClass::zero;
  return HalfClass::other;
}

// The runtime's native Htan is the exp2 form, wrong at +infinity (NaN) and
// -0 (+0); the pass gives libm's results there, NaN as the quiet NaN, and
// keeps the native result everywhere else.
TEST(TranscendentalSpecialValues, HtanSpecialValuesAgreeWithLibm) {
  std::string out;
  bool required = true;
  ASSERT_TRUE(legalizeTranscendentalSpecialValuesModule(test::kHtanShader, out, required));
  EXPECT_FALSE(required);
  ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
  const float inf = std::numeric_limits<float>::infinity();
  // Infinity has to stay first, as the check of the native result below reads entry 0. The list
  // also holds a signalling NaN, 0x7F800001, and floats such as 1e5 and 1e-30 that are ordinary
  // themselves but become infinity or zero as a half.
  const float values[] = {inf,
                          -inf,
                          std::numeric_limits<float>::quiet_NaN(),
                          -std::numeric_limits<float>::quiet_NaN(),
                          std::bit_cast<float>(0x7F800001u),
                          0.0f,
                          -0.0f,
                          1e-30f,
                          -1e-40f,
                          0.5f,
                          -2.5f,
                          20.0f,
                          -30.0f,
                          100.0f,
                          1e5f,
                          -1e10f,
                          3.0e38f};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (float v : values) pairs.emplace_back(std::bit_cast<std::uint32_t>(v), 0);
  auto before = runPairs(test::kHtanShader, pairs);
  auto after = runPairs(out, pairs);
  ASSERT_EQ(before.size(), pairs.size());
  ASSERT_EQ(after.size(), pairs.size());
  EXPECT_TRUE(std::isnan(std::bit_cast<float>(before[0][0])));  // the fault the pass mends
  const std::uint32_t halfOne = 0x3C00, halfSign = 0x8000;
  for (size_t n = 0; n < pairs.size(); ++n) {
    const float x = values[n];
    SCOPED_TRACE(x);
    const bool special = std::isnan(x) || std::isinf(x) || x == 0;
    // At infinities and zeros tanh is exactly 1 or 0 with the sign of x, so comparing bits with
    // libm is fair. For other inputs this value is not used.
    const std::uint32_t want = std::isnan(x) ? 0x7FC00000u : std::bit_cast<std::uint32_t>(std::tanh(x));
    // Outside the special values the result must match the native one bit for bit, since the pass
    // may not disturb it.
    EXPECT_EQ(after[n][0], special ? want : before[n][0]) << std::bit_cast<float>(after[n][0]);
    const std::uint32_t sign = std::signbit(x) ? halfSign : 0;
    // The half is judged by what x rounds to and not by x: -1e10 keeps its native float result,
    // yet its half is -infinity and must give -1, 0xBC00. In the same way -1e-40 becomes a
    // negative zero, 0x8000.
    switch (halfClass(x)) {
      case HalfClass::nan:
        EXPECT_EQ(after[n][1], 0x7E00u);
        break;
      case HalfClass::infinite:
        EXPECT_EQ(after[n][1], sign | halfOne);
        break;
      case HalfClass::zero:
        EXPECT_EQ(after[n][1], sign);
        break;
      case HalfClass::other:
        EXPECT_EQ(after[n][1], before[n][1]);
    }
  }
}

// A compute shader whose coordinates u = c0 x + c1 y + c2 x y and
// v = c3 x + c4 y + c5 x x follow from its thread id in the group (x, y),
// with the coefficients in the first 32 bytes of u0: thread (x, y) writes
// its LOD on t0 (of kind `kind`), the coarse derivatives of u and v and its
// ids as floats at 32 + 32 (y X + x). Every value is exact in float when the
// coefficients are multiples of 1/64.
std::string lodShader(std::uint32_t width, std::uint32_t height, std::uint32_t kind) {
  // The third coordinate is w = u - v, so its derivatives follow from the stored ones and need no
  // slot. The two stores write four and three floats, leaving the last word of each 32-byte slot
  // alone. In a group 4 wide, thread (1, 2) has index 9 and writes at 9 * 32 + 32 = 320.
  std::string text = R"(%dx.types.Handle = type { i8* }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }

define void @main() {
  %ub = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }, i32 0, i1 false)
  %u0 = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %ub, %dx.types.ResourceProperties { i32 4107, i32 0 })
  %tb = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 0 }, i32 0, i1 false)
  %t0 = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %tb, %dx.types.ResourceProperties { i32 KIND, i32 265 })
  %sb = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 3 }, i32 0, i1 false)
  %s0 = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %sb, %dx.types.ResourceProperties { i32 14, i32 0 })
  %x = call i32 @dx.op.threadIdInGroup.i32(i32 95, i32 0)
  %y = call i32 @dx.op.threadIdInGroup.i32(i32 95, i32 1)
  %k0 = call %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32 139, %dx.types.Handle %u0, i32 0, i32 undef, i8 15, i32 4)
  %k1 = call %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32 139, %dx.types.Handle %u0, i32 16, i32 undef, i8 3, i32 4)
  %c0 = extractvalue %dx.types.ResRet.f32 %k0, 0
  %c1 = extractvalue %dx.types.ResRet.f32 %k0, 1
  %c2 = extractvalue %dx.types.ResRet.f32 %k0, 2
  %c3 = extractvalue %dx.types.ResRet.f32 %k0, 3
  %c4 = extractvalue %dx.types.ResRet.f32 %k1, 0
  %c5 = extractvalue %dx.types.ResRet.f32 %k1, 1
  %xf = uitofp i32 %x to float
  %yf = uitofp i32 %y to float
  %u.a = fmul float %c0, %xf
  %u.b = fmul float %c1, %yf
  %u.c = fmul float %c2, %xf
  %u.d = fmul float %u.c, %yf
  %u.e = fadd float %u.a, %u.b
  %u = fadd float %u.e, %u.d
  %v.a = fmul float %c3, %xf
  %v.b = fmul float %c4, %yf
  %v.c = fmul float %c5, %xf
  %v.d = fmul float %v.c, %xf
  %v.e = fadd float %v.a, %v.b
  %v = fadd float %v.e, %v.d
  %w = fsub float %u, %v
  %lod = call float @dx.op.calculateLOD.f32(i32 81, %dx.types.Handle %t0, %dx.types.Handle %s0, float %u, float %v, float %w, i1 false)
  %ux = call float @dx.op.unary.f32(i32 83, float %u)
  %uy = call float @dx.op.unary.f32(i32 84, float %u)
  %vx = call float @dx.op.unary.f32(i32 83, float %v)
  %vy = call float @dx.op.unary.f32(i32 84, float %v)
  %row = mul i32 %y, WIDTH
  %flat = add i32 %row, %x
  %slot = mul i32 %flat, 32
  %at = add i32 %slot, 32
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %u0, i32 %at, i32 undef, float %lod, float %ux, float %uy, float %vx, i8 15, i32 4)
  %at1 = add i32 %at, 16
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %u0, i32 %at1, i32 undef, float %vy, float %xf, float %yf, float undef, i8 7, i32 4)
  ret void
}

declare i32 @dx.op.threadIdInGroup.i32(i32, i32) nounwind readnone
declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1) nounwind readnone
declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties) nounwind readnone
declare %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32, %dx.types.Handle, i32, i32, i8, i32) nounwind readonly
declare void @dx.op.rawBufferStore.f32(i32, %dx.types.Handle, i32, i32, float, float, float, float, i8, i32) nounwind
declare float @dx.op.calculateLOD.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, i1) nounwind readonly
declare float @dx.op.unary.f32(i32, float) nounwind readnone

attributes #0 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 7}
!1 = !{!"cs", i32 6, i32 6}
!2 = !{void ()* @main, !"main", null, null, !3}
!3 = !{i32 4, !4}
!4 = !{i32 WIDTH, i32 HEIGHT, i32 1}
)";
  // Replaces all occurrences, as WIDTH stands both in the row computation and in the thread group
  // metadata, and the two must agree. The loop ends because the decimal digits put in never
  // contain a key.
  auto put = [&text](std::string_view key, std::uint32_t value) {
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), std::to_string(value));
  };
  put("WIDTH", width);
  put("HEIGHT", height);
  put("KIND", kind);
  return text;
}

// The LOD queries become derivative arithmetic, and a group whose quads the
// derivatives cannot use is flattened. Before and after the pass the shader
// sees the same ids and the coarse derivatives of the quads D3D12 lays out
// (2x2 in (x, y) for an even width and height, four consecutive flattened
// ids otherwise), and its LOD is the formula's on those derivatives.
TEST(ComputeLod, DerivativesAndLodFollowTheQuadLayoutAndTheFormula) {
  const std::uint32_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Steps of 1/64 from -1 to 1, which keep the shader's sums exact so that derivatives can be
  // compared with ==. The cast to int comes before the subtraction, which would otherwise wrap as
  // unsigned.
  auto coefficient = [&random] { return static_cast<float>(static_cast<int>(random() % 129) - 64) / 64; };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  enum Coefficients {
    randomly,
    constant,
    parallel,
    notANumber
  };
  struct Case {
    const char* what;
    std::uint32_t width, height, kind;
    std::array<std::uint32_t, 3> extent;
    Coefficients coefficients;
  };
  // The odd sizes 4x3 and 3x4 need flattening, while 6x2 is even both ways and keeps its 2x2
  // quads. All thread counts are multiples of four, so flattened quads are complete. A changed
  // size must keep that.
  const Case cases[] = {
      {"2x2 quads", 8, 8, 2, {256, 128, 1}, randomly},
      {"flattened 4x3", 4, 3, 2, {64, 32, 1}, randomly},
      {"flattened 3x4, a 3D texture", 3, 4, 4, {16, 8, 32}, randomly},
      {"a 1D texture array", 6, 2, 6, {512, 4, 1}, randomly},
      {"2x2 quads, a 2D array", 4, 4, 7, {32, 64, 6}, randomly},
      {"no footprint", 8, 8, 2, {256, 128, 1}, constant},
      {"a texture of width 0", 4, 3, 2, {0, 128, 1}, randomly},
      {"parallel derivatives", 8, 8, 2, {100, 100, 1}, parallel},
      {"NaN derivatives", 8, 8, 2, {64, 64, 1}, notANumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string module = lodShader(c.width, c.height, c.kind);
    // The module is assembled by hand from a template, so it is verified before the pass sees it.
    ASSERT_EQ(oracle::verifyModuleText(module), "") << module;
    std::string out;
    ASSERT_TRUE(legalizeComputeLodModule(module, {0}, out));
    ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
    EXPECT_EQ(out.find("@dx.op.calculateLOD.f32("), std::string::npos);
    std::array<float, 6> k{};
    for (float& value : k) value = c.coefficients == constant ? 0.0f : coefficient();
    // Makes v exactly 2u, so the x and y derivatives are multiples of one vector. The terms in x y
    // and x x are dropped because they would vary the derivatives between quads.
    if (c.coefficients == parallel) k = {k[0], k[1], 0.0f, 2 * k[0], 2 * k[1], 0.0f};
    // This coefficient is multiplied by x y, and NaN times 0 is still NaN, so u is NaN in every
    // thread while v stays finite.
    if (c.coefficients == notANumber) k[2] = nan;
    // The terms are added in the same order as in the shader.
    auto uAt = [&](std::uint32_t x, std::uint32_t y) {
      return k[0] * float(x) + k[1] * float(y) + k[2] * float(x) * float(y);
    };
    auto vAt = [&](std::uint32_t x, std::uint32_t y) {
      return k[3] * float(x) + k[4] * float(y) + k[5] * float(x) * float(x);
    };
    const std::uint32_t threads = c.width * c.height;
    for (std::string_view text : {std::string_view(module), std::string_view(out)}) {
      SCOPED_TRACE(text == out ? "after the pass" : "before the pass");
      oracle::ShaderInterpreter interpreter(8);
      ASSERT_EQ(interpreter.load(text), "");
      // The texture needs hardly any data: an LOD query depends on the extent given at binding and
      // reads no texel. The buffer has 32 bytes for the coefficients, of which 24 are used, and 32
      // for each thread.
      std::vector<std::uint8_t> bytes(32 + 32 * threads, 0), texels(16, 0);
      std::memcpy(bytes.data(), k.data(), sizeof k);
      interpreter.bind({oracle::ShaderResourceClass::uav, 0, 0, &bytes, 0});
      interpreter.bind({oracle::ShaderResourceClass::srv, 0, 0, &texels, 0, c.extent});
      ASSERT_EQ(interpreter.dispatch(1, 1, 1), "");
      for (std::uint32_t y = 0; y < c.height; ++y) {
        for (std::uint32_t x = 0; x < c.width; ++x) {
          SCOPED_TRACE(testing::Message() << "thread " << x << ", " << y);
          // The quad's top-left, top-right and bottom-left threads.
          std::uint32_t left = x & ~1u, top = y & ~1u, rightX = left + 1, rightY = top, bottomX = left,
                        bottomY = top + 1;
          // An odd width or height groups the threads by flattened index in fours. In a 3x4 group
          // thread (2, 1) has index 5, so its quad starts at 4, which is (1, 1); its right
          // neighbour is 5, (2, 1), and its lower one 6, which is (0, 2) in the next row.
          if (c.width % 2 != 0 || c.height % 2 != 0) {
            const std::uint32_t base = (y * c.width + x) & ~3u;
            left = base % c.width, top = base / c.width;
            rightX = (base + 1) % c.width, rightY = (base + 1) / c.width;
            bottomX = (base + 2) % c.width, bottomY = (base + 2) / c.width;
          }
          // Coarse derivatives use the top-left thread of the quad as the base for all four
          // threads, whichever of them is asking.
          const float dx[3] = {uAt(rightX, rightY) - uAt(left, top), vAt(rightX, rightY) - vAt(left, top), 0};
          const float dy[3] = {uAt(bottomX, bottomY) - uAt(left, top), vAt(bottomX, bottomY) - vAt(left, top),
                               0};
          // Seven floats in the order of the shader's stores: the LOD, the derivatives of u in x
          // and y, those of v in x and y, and the two ids.
          float results[7];
          std::memcpy(results, &bytes[32 + 32 * (y * c.width + x)], sizeof results);
          // Flattening changes the group's shape, so the ids show that the shader still sees its
          // original coordinates.
          EXPECT_EQ(results[5], float(x));
          EXPECT_EQ(results[6], float(y));
          const float derivatives[4] = {dx[0], dy[0], dx[1], dy[1]};
          for (int d = 0; d < 4; ++d) {
            if (std::isnan(derivatives[d])) {
              EXPECT_TRUE(std::isnan(results[1 + d])) << d;
            } else {
              EXPECT_EQ(results[1 + d], derivatives[d]) << d;
            }
          }
          // Completes the derivatives for a third coordinate, which is u - v in the shader and
          // matters for the 3D texture.
          float dx3[3] = {dx[0], dx[1], dx[0] - dx[1]}, dy3[3] = {dy[0], dy[1], dy[0] - dy[1]};
          // An array's layer does not count toward the footprint: the 1D array uses u alone, the
          // 2D array u and v, and the 3D texture all three.
          const std::uint32_t coordinates = c.kind == 4 ? 3 : c.kind == 6 ? 1 : 2;
          const float lod = oracle::levelOfDetail(c.extent, coordinates, dx3, dy3);
          // A tolerance is useless for NaN and infinity, whose differences are not numbers, so
          // these are compared by bits, as is the case of width 0.
          if (std::isnan(lod) || std::isinf(lod) || c.extent[0] == 0) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(results[0]), std::bit_cast<std::uint32_t>(lod))
                << results[0];
          } else {
            // The logarithm may differ slightly between the two computations. The tolerance is
            // absolute for an LOD up to 1 in size and relative beyond: 1e-4 at 0.5 and 6.5e-4 at
            // 6.5.
            EXPECT_NEAR(results[0], lod, 1e-4f * std::max(1.0f, std::fabs(lod)));
          }
        }
      }
    }
  }
}

// Multisample and cube textures have no LOD query of this form: left alone.
TEST(ComputeLod, LeavesMultisampleAndCubeTexturesAlone) {
  // The 8x8 shader with kind 2 is rewritten in the test above, so the texture kind alone decides
  // here.
  for (std::uint32_t kind : {3u, 5u, 8u, 9u}) {
    std::string out;
    EXPECT_FALSE(legalizeComputeLodModule(lodShader(8, 8, kind), {0}, out)) << kind;
  }
}

// Raw gathers become ordinary gathers of channel 0, and of channel 1 for the
// high words of 64-bit texels: the footprint's texels, in gather order,
// with their offsets.
TEST(RawGather, GathersTheFootprintsWholeTexels) {
  std::string out;
  ASSERT_TRUE(legalizeRawGatherModule(test::kGatherShader, out));
  ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
  EXPECT_EQ(out.find("textureGatherRaw"), std::string::npos);
  const std::uint32_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  TestTexture texture(seed);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (size_t t = 0; t < kThreads; ++t) {
    // Texel centres and points between them, some beyond the edges.
    const float u = (float(random() % 80) - 8) / 64, v = (float(random() % 80) - 8) / 64;
    pairs.emplace_back(std::bit_cast<std::uint32_t>(u), std::bit_cast<std::uint32_t>(v));
  }
  for (std::string_view text : {std::string_view(test::kGatherShader), std::string_view(out)}) {
    SCOPED_TRACE(text == out ? "after the pass" : "before the pass");
    auto results = runPairs<12>(text, pairs, 1, &texture);
    for (size_t t = 0; t < pairs.size(); ++t) {
      const float u = std::bit_cast<float>(pairs[t].first), v = std::bit_cast<float>(pairs[t].second);
      // Texel centres lie at halves, so subtracting 0.5 before rounding down gives the footprint's
      // upper left texel: u = 2/64 gives 0, and u = -8/64 gives floor(-2.5) = -3, which word()
      // wraps to 13.
      const std::int64_t x = std::int64_t(std::floor(u * 16 - 0.5f)),
                         y = std::int64_t(std::floor(v * 16 - 0.5f));
      // A gather returns the lower left, lower right, upper right and upper left texel in that
      // order, with y growing downward.
      const std::int64_t corners[4][2] = {{x, y + 1}, {x + 1, y + 1}, {x + 1, y}, {x, y}};
      std::array<std::uint32_t, 12> expected{};
      for (int k = 0; k < 4; ++k) {
        // The 64-bit texels take the fixture's offsets (1, -2) and store channel 0 as the low word
        // and channel 1 as the high word. The 32-bit texels after them have no offset.
        expected[2 * k] = texture.word(corners[k][0] + 1, corners[k][1] - 2, 0);
        expected[2 * k + 1] = texture.word(corners[k][0] + 1, corners[k][1] - 2, 1);
        expected[8 + k] = texture.word(corners[k][0], corners[k][1], 0);
      }
      ASSERT_EQ(results[t], expected) << u << ", " << v;
    }
  }
}

// Texel offsets count their low four bits, as signed: 9 is -7 and -9 is 7.
// The interpreter adds offsets in full, so the shader reads other texels
// before the pass.
TEST(TextureOffsets, LoadsAndSamplesUseTheLowFourBitsOfTheirOffsets) {
  std::string out;
  ASSERT_TRUE(legalizeTextureOffsetsModule(test::kTexelOffsetShader, out));
  ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
  const std::uint32_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  TestTexture texture(seed);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  // The edges of a signed four-bit number, with and without higher bits set: 7 stays 7, 8 is -8,
  // 15 is -1, 16 is 0, 0xFFFFFFF8 is -8 and 0xFFFFFFF7 is 7. The remaining threads take random
  // offsets.
  const std::uint32_t offsets[] = {0, 7, 8, 15, 16, 0xFFFFFFF8u, 0xFFFFFFF7u, 0x7FFFFFFFu, 0x80000000u};
  for (size_t t = 0; t < kThreads; ++t) {
    const std::uint32_t x = random() % 16, y = random() % 16;
    pairs.emplace_back(y << 16 | x, t < std::size(offsets) ? offsets[t] : random());
  }
  // Bit 3 weighs -8 and the lower three bits count as usual: 9 gives 1 - 8 = -7, and 0xFFFFFFF7,
  // which is -9, gives 7 - 0 = 7.
  auto low4 = [](std::uint32_t o) { return std::int64_t(o & 7) - std::int64_t(o & 8); };
  size_t differed = 0;
  for (std::string_view text : {std::string_view(test::kTexelOffsetShader), std::string_view(out)}) {
    const bool after = text == out;
    SCOPED_TRACE(after ? "after the pass" : "before the pass");
    auto results = runPairs<8>(text, pairs, 1, &texture);
    for (size_t t = 0; t < pairs.size(); ++t) {
      const std::int64_t x = pairs[t].first & 0xFFFF, y = pairs[t].first >> 16, o = low4(pairs[t].second);
      std::array<std::uint32_t, 8> expected{};
      // The load's fixed x offset of 9 counts as -7. A load does not wrap as the sample does:
      // outside the texture it returns zeros, so x = 3 reads column -4 and expects four zero
      // words.
      const std::int64_t lx = x - 7, ly = y + o;
      const bool inside = lx >= 0 && ly >= 0 && lx < 16 && ly < 16;
      for (std::uint32_t c = 0; c < 4; ++c) {
        expected[c] = inside ? texture.word(lx, ly, c) : 0;
        expected[4 + c] = texture.word(x + o, y + 7, c);
      }
      if (after) {
        ASSERT_EQ(results[t], expected) << x << ", " << y << " offset " << pairs[t].second;
      } else {
        // Before the pass a mismatch is expected for some threads, so it is counted and not
        // reported.
        differed += results[t] != expected;
      }
    }
  }
  // Guards against operands that could not tell the two readings apart, with which a pass that did
  // nothing would succeed. The load provides the difference: at x = 3 the full offset 9 reaches
  // column 12, inside, while -7 falls outside.
  EXPECT_GT(differed, 0u);
}

// The guard band scales exactly x and y of the position by 0.25: every
// corpus vertex shader it rewrites writes that and nothing else different.
TEST(GuardBand, ScalesOnlyThePositionsXAndY) {
  std::vector<oracle::CorpusModule> modules = oracle::testCorpusModules();
  size_t compared = 0;
  for (const oracle::CorpusModule& module : modules) {
    std::string out;
    if (!guardBandPositionModule(module.text, out)) continue;
    SCOPED_TRACE(module.name);
    ASSERT_EQ(oracle::verifyModuleText(out), "");
    // Modules with this instruction are verified but not executed.
    if (module.text.find("getelementptr") != std::string::npos) continue;
    MetadataIndex metadata(module.text);
    EntryPoint entry;
    std::vector<SignatureElement> inputs, outputs;
    if (!readEntryPoint(metadata, entry) || !readSignature(metadata, entry, SignatureKind::input, inputs) ||
        !readSignature(metadata, entry, SignatureKind::output, outputs))
      continue;
    // Stays at a value meant to match no element if the shader has no position output, and then
    // nothing is expected to be scaled.
    std::uint32_t position = ~0u;
    for (const SignatureElement& element : outputs)
      if (element.semanticKind == 3) position = element.id;
    std::vector<oracle::ShaderInvocation> before(8);
    // A fixed start makes the inputs the same on every run. The shift leaves 23 bits, so no input
    // is a NaN or infinity when read as a float.
    std::uint32_t seed = 11;
    for (oracle::ShaderInvocation& invocation : before)
      for (const SignatureElement& element : inputs)
        for (std::uint32_t row = 0; row < element.rows; ++row)
          for (std::uint32_t column = 0; column < 4; ++column)
            invocation.inputs[{element.id, row, column}] = (seed = seed * 1664525u + 1013904223u) >> 9;
    // The copy has to be taken before the first run, so that both modules start from the same
    // inputs and empty outputs.
    std::vector<oracle::ShaderInvocation> after = before;
    oracle::ShaderInterpreter interpreter(1);
    // A corpus shader that the interpreter cannot load or run is passed over. Once the original
    // has run, though, the rewritten one must run as well.
    if (!interpreter.load(module.text).empty() || !interpreter.run(before).empty()) continue;
    ASSERT_EQ(interpreter.load(out), "");
    ASSERT_EQ(interpreter.run(after), "");
    for (size_t n = 0; n < before.size(); ++n) {
      // The expectation starts from the original's outputs and scales two columns of the position,
      // so 2.0 becomes 0.5. Comparing the whole collection also catches an output that the pass
      // changed, added or dropped.
      auto expected = before[n].outputs;
      for (auto& [slot, value] : expected)
        if (slot.element == position && slot.row == 0 && slot.column < 2)
          value = std::bit_cast<std::uint32_t>(std::bit_cast<float>(value) * 0.25f);
      EXPECT_EQ(after[n].outputs, expected);
    }
    ++compared;
  }
  if (!modules.empty()) {
    // The loop skips modules for several reasons, so this makes sure at least one was really
    // compared. An empty corpus passes.
    EXPECT_GT(compared, 0u);
  }
}

// A quad read of the helper flag cast to another type is corrected at the
// sample, also when the cast carries metadata attachments (as a module with
// debug information writes every instruction): the cast's type is read
// without them.
TEST(SampleHelperPass, FollowsTheHelperFlagThroughCasts) {
  const std::string& plain = oracle::dxilFixture("bench-pixel");
  // The edit attaches metadata to the cast and defines the node it refers to, since the verifier
  // would reject a reference to an undefined one.
  const std::string attached =
      test::edited(plain, {{"%hz = zext i1 %helper to i32", "%hz = zext i1 %helper to i32, !orq.note !20"},
                           {"!14 = !{i32 0}", "!14 = !{i32 0}\n!20 = !{}"}});
  for (const std::string* text : {&plain, &attached}) {
    std::string out;
    ASSERT_TRUE(legalizeSampleHelperModule(*text, out));
    // The same text is expected for both modules: the new cast has the bare type i32, without the
    // attachment. The select takes the cast flag where the sample is marked uncovered and the
    // native quad read elsewhere.
    EXPECT_NE(out.find("  %orq.samplehelper.0.value = zext i1 %orq.samplehelper.0.uncovered to i32\n"
                       "  %q = select i1 %orq.samplehelper.0.uncovered, i32 %orq.samplehelper.0.value, "
                       "i32 %orq.samplehelper.0.native\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  }
}

}  // namespace
}  // namespace orq::ddi
