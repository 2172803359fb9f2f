// The feature legalization passes proved by running shaders before and
// after them in the shader interpreter, against C++ references.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "driver/dxil/feature-passes.h"
#include "driver/dxil/module-views.h"
#include "feature-fixtures.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "oracle/test-corpus.h"

namespace orq::ddi {
namespace {

constexpr uint32_t kThreads = 64;

// Runs a fixture's 64 threads over operand pairs (a, b) and returns the
// four result words of each thread.
std::vector<std::array<uint32_t, 4>> runPairs(std::string_view text,
                                              const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
  std::vector<std::array<uint32_t, 4>> results;
  oracle::ShaderInterpreter interpreter(1);
  std::string why = interpreter.load(text);
  EXPECT_EQ(why, "");
  if (!why.empty()) return results;
  for (size_t first = 0; first < pairs.size(); first += kThreads) {
    std::vector<uint8_t> bytes(kThreads * 24, 0);
    for (size_t t = 0; t < kThreads && first + t < pairs.size(); ++t) {
      std::memcpy(&bytes[t * 24], &pairs[first + t].first, 4);
      std::memcpy(&bytes[t * 24 + 4], &pairs[first + t].second, 4);
    }
    interpreter.bind({oracle::ShaderResourceClass::uav, 0, 0, &bytes, 0});
    EXPECT_EQ(interpreter.dispatch(1, 1, 1), "");
    for (size_t t = 0; t < kThreads && first + t < pairs.size(); ++t) {
      std::array<uint32_t, 4>& result = results.emplace_back();
      std::memcpy(result.data(), &bytes[t * 24 + 8], 16);
    }
  }
  return results;
}

// Boundary operands, every pair of them, then random pairs.
std::vector<std::pair<uint32_t, uint32_t>> operandPairs(uint32_t seed) {
  const uint32_t boundary[] = {0, 1, 2, 7, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (uint32_t a : boundary)
    for (uint32_t b : boundary) pairs.emplace_back(a, b);
  std::mt19937 random(seed);
  for (int n = 0; n < 512; ++n) {
    uint32_t a = random(), b = random();
    if (n % 4 == 0) b = 0;
    if (n % 8 == 1) b >>= random() % 32;
    pairs.emplace_back(a, b);
  }
  return pairs;
}

TEST(IntegerDivision, ByZeroGivesAllOnesAndEveryOtherQuotientStays) {
  std::string out;
  ASSERT_TRUE(legalizeIntegerDivisionModule(test::kDivisionShader, out));
  ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto pairs = operandPairs(seed);
  auto results = runPairs(out, pairs);
  ASSERT_EQ(results.size(), pairs.size());
  for (size_t n = 0; n < pairs.size(); ++n) {
    auto [a, b] = pairs[n];
    int32_t sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
    std::array<uint32_t, 4> expected{};
    if (b == 0) {
      expected = {~0u, ~0u, ~0u, ~0u};
    } else {
      bool overflow = sa == std::numeric_limits<int32_t>::min() && sb == -1;
      expected = {a / b, a % b, overflow ? a : static_cast<uint32_t>(sa / sb),
                  overflow ? 0u : static_cast<uint32_t>(sa % sb)};
    }
    EXPECT_EQ(results[n], expected) << a << " and " << b;
  }
}

TEST(IntegerDivision, ConstantDivisorsAndConvertedModules) {
  struct Case {
    const char* division;
    const char* rewritten;  // "" when the pass leaves the line alone
  };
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
    EXPECT_EQ(legalizeIntegerDivisionModule(module, out), *c.rewritten != 0);
    if (*c.rewritten) {
      EXPECT_NE(out.find(std::string("  ") + c.rewritten + "\n"), std::string::npos) << out;
    }
  }
  std::string converted(test::kDivisionShader);
  converted += "!99 = !{!\"dxbc2dxil 1.2\"}\n";
  std::string out = "stale";
  EXPECT_FALSE(legalizeIntegerDivisionModule(converted, out));
  EXPECT_EQ(out, "");
}

TEST(IntegerIntrinsics, AddWithCarryMatchesItsReference) {
  std::string out;
  ASSERT_TRUE(legalizeIntegerIntrinsicsModule(test::kCarryShader, out));
  ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
  EXPECT_EQ(out.find("binaryWithCarryOrBorrow"), std::string::npos);
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto pairs = operandPairs(seed);
  auto results = runPairs(out, pairs);
  ASSERT_EQ(results.size(), pairs.size());
  for (size_t n = 0; n < pairs.size(); ++n) {
    auto [a, b] = pairs[n];
    uint64_t wide = uint64_t{a} + b;
    EXPECT_EQ(results[n][0], static_cast<uint32_t>(wide)) << a << " + " << b;
    EXPECT_EQ(results[n][1], static_cast<uint32_t>(wide >> 32)) << a << " + " << b;
  }
}

TEST(TranscendentalSpecialValues, CosSinAndIsNormalAgreeWithLibm) {
  std::string out;
  bool required = false;
  ASSERT_TRUE(legalizeTranscendentalSpecialValuesModule(test::kTranscendentalShader, out, required));
  EXPECT_TRUE(required);
  ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
  EXPECT_EQ(out.find("isSpecialFloat"), std::string::npos);
  const float inf = std::numeric_limits<float>::infinity();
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
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (float v : values) pairs.emplace_back(std::bit_cast<uint32_t>(v), 0);
  auto results = runPairs(out, pairs);
  ASSERT_EQ(results.size(), pairs.size());
  auto same = [](float got, float want) {
    return std::isnan(want) ? std::isnan(got) : std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(want);
  };
  for (size_t n = 0; n < pairs.size(); ++n) {
    float x = values[n];
    SCOPED_TRACE(x);
    EXPECT_TRUE(same(std::bit_cast<float>(results[n][0]), std::cos(x)))
        << std::bit_cast<float>(results[n][0]);
    EXPECT_TRUE(same(std::bit_cast<float>(results[n][1]), std::sin(x)))
        << std::bit_cast<float>(results[n][1]);
    EXPECT_EQ(std::bit_cast<float>(results[n][2]), std::isnormal(x) ? 1.0f : 0.0f);
    if (std::isnan(x)) {
      EXPECT_EQ(results[n][0], 0x7FC00000u);
    }
  }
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
    if (module.text.find("getelementptr") != std::string::npos) continue;
    MetadataIndex metadata(module.text);
    EntryPoint entry;
    std::vector<SignatureElement> inputs, outputs;
    if (!readEntryPoint(metadata, entry) || !readSignature(metadata, entry, SignatureKind::input, inputs) ||
        !readSignature(metadata, entry, SignatureKind::output, outputs))
      continue;
    uint32_t position = ~0u;
    for (const SignatureElement& element : outputs)
      if (element.semanticKind == 3) position = element.id;
    std::vector<oracle::ShaderInvocation> before(8);
    uint32_t seed = 11;
    for (oracle::ShaderInvocation& invocation : before)
      for (const SignatureElement& element : inputs)
        for (uint32_t row = 0; row < element.rows; ++row)
          for (uint32_t column = 0; column < 4; ++column)
            invocation.inputs[{element.id, row, column}] = (seed = seed * 1664525u + 1013904223u) >> 9;
    std::vector<oracle::ShaderInvocation> after = before;
    oracle::ShaderInterpreter interpreter(1);
    if (!interpreter.load(module.text).empty() || !interpreter.run(before).empty()) continue;
    ASSERT_EQ(interpreter.load(out), "");
    ASSERT_EQ(interpreter.run(after), "");
    for (size_t n = 0; n < before.size(); ++n) {
      auto expected = before[n].outputs;
      for (auto& [slot, value] : expected)
        if (slot.element == position && slot.row == 0 && slot.column < 2)
          value = std::bit_cast<uint32_t>(std::bit_cast<float>(value) * 0.25f);
      EXPECT_EQ(after[n].outputs, expected);
    }
    ++compared;
  }
  if (!modules.empty()) {
    EXPECT_GT(compared, 0u);
  }
}

}  // namespace
}  // namespace orq::ddi
