// The sampler emulation's writers compiled and run on the shader
// interpreter: the run-time comparison function over every code and NaN
// operands, the saturating clamp and the bounds test, the component mapping
// over every selector and the format classes, each against D3D12's rule;
// and the handles of the samplers and buffers the emulation adds.
#include "driver/dxil/passes/mip-metadata-border.h"
#include "driver/dxil/passes/mip-metadata-internal.h"
#include "driver/dxil/passes/mip-metadata-sampler-handles.h"
#include "driver/dxil/passes/mip-metadata-sampling.h"
#include "oracle/dxil-fixtures.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace orq::ddi::mip {
namespace {

using oracle::ShaderResourceClass;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// D3D12_COMPARISON_FUNC: the reference against the texel's value.
bool comparisonPasses(std::uint32_t code, float reference, float x) {
  switch (code) {
    case 2:
      return reference < x;
    case 3:
      return reference == x;
    case 4:
      return reference <= x;
    case 5:
      return reference > x;
    case 6:
      return reference != x;
    case 7:
      return reference >= x;
    case 8:
      return true;
    default:
      return false;
  }
}

struct WriterCase {
  std::uint32_t code;
  float reference, x;
  std::uint32_t selector;
  std::uint32_t components[4];
};

// What each output word of the writers' shader is.
struct WriterOutputs {
  float comparison, saturated;
  std::uint32_t withinZeroToReference, mappedInteger;
  std::uint32_t mappedFloatBits, unsigned8Format;
};
static_assert(sizeof(WriterOutputs) == 24);

TEST(MipMetadataSamplerWriters, WritersComputeD3D12sRules) {
  std::string body;
  SiteEmitter emit("%k.", body);
  const std::string comparison = evaluateComparisonFunction(emit, "%code", "%reference", "%x");
  const std::string saturated = emit.clamp("%x", "0.000000e+00", "1.000000e+00");
  const std::string within = isWithinBounds(emit, {"0.000000e+00", "%reference"}, "%x");
  const std::string mappedInteger =
      applyComponentMapping(emit, {"%c0", "%c1", "%c2", "%c3"}, "%selector", "i32");
  const std::string mappedFloat =
      applyComponentMapping(emit, {"%f0", "%f1", "%f2", "%f3"}, "%selector", "float");
  const std::string unsigned8 = formatIsOneOf(emit, "%code", kUnsigned8Formats);
  EXPECT_EQ(formatIsOneOf(emit, "%code", {}), "false");
  std::string text = oracle::dxilFixture("sampler-writers");
  text =
      replaced(text, "  %out0 = or i32 0, 0\n", body + "  %out0 = bitcast float " + comparison + " to i32\n");
  text = replaced(text, "%out1 = or i32 0, 0", "%out1 = bitcast float " + saturated + " to i32");
  text = replaced(text, "%out2 = or i32 0, 0", "%out2 = zext i1 " + within + " to i32");
  text = replaced(text, "%out3 = or i32 0, 0", "%out3 = or i32 " + mappedInteger + ", 0");
  text = replaced(text, "%out4 = or i32 0, 0", "%out4 = bitcast float " + mappedFloat + " to i32");
  text = replaced(text, "%out5 = or i32 0, 0", "%out5 = zext i1 " + unsigned8 + " to i32");
  ASSERT_EQ(oracle::verifyModuleText(text), "");

  // Every code of the 4-bit field and a few formats past it, against value
  // pairs below, at and above the reference, NaN on either side, and the
  // edges of the clamp and the bounds.
  struct Pair {
    float reference, x;
  };
  const Pair kPairs[] = {{0.5f, 0.25f}, {0.5f, 0.5f}, {0.5f, 0.75f}, {kNaN, 0.5f}, {0.5f, kNaN},
                         {64, 63},      {64, 64},     {64, -1},      {64, 0},      {1, 1.5f},
                         {1, -0.25f},   {1, 0.3f},    {kNaN, kNaN},  {-0.0f, 0.0f}};
  std::vector<std::uint32_t> codes;
  for (std::uint32_t code = 0; code < 16; ++code) codes.push_back(code);
  codes.insert(codes.end(), {22, 30, 47, 50, 62, 63});
  std::vector<WriterCase> cases;
  for (std::uint32_t code : codes)
    for (const Pair& p : kPairs) {
      const std::uint32_t n = std::uint32_t(cases.size());
      WriterCase c{code, p.reference, p.x, n % 8, {}};
      for (std::uint32_t k = 0; k < 4; ++k)
        c.components[k] = std::bit_cast<std::uint32_t>(float(n) + k + 0.25f);
      cases.push_back(c);
    }
  constexpr std::uint32_t kGroup = 64;
  const std::uint32_t groups = std::uint32_t((cases.size() + kGroup - 1) / kGroup);
  std::vector<std::uint8_t> input(groups * kGroup * 32, 0), output(groups * kGroup * 32, 0xEE);
  for (size_t i = 0; i < cases.size(); ++i) {
    const WriterCase& c = cases[i];
    const std::uint32_t words[8] = {c.code,
                                    std::bit_cast<std::uint32_t>(c.reference),
                                    std::bit_cast<std::uint32_t>(c.x),
                                    c.selector,
                                    c.components[0],
                                    c.components[1],
                                    c.components[2],
                                    c.components[3]};
    std::memcpy(input.data() + i * 32, words, sizeof words);
  }
  oracle::ShaderInterpreter interpreter;
  interpreter.bind({ShaderResourceClass::srv, 0, 0, &input, 0});
  interpreter.bind({ShaderResourceClass::uav, 0, 0, &output, 0});
  ASSERT_EQ(interpreter.load(text), "");
  ASSERT_EQ(interpreter.dispatch(groups, 1, 1), "");

  for (size_t i = 0; i < cases.size(); ++i) {
    const WriterCase& c = cases[i];
    SCOPED_TRACE(testing::Message() << "code " << c.code << ", reference " << c.reference << ", x " << c.x
                                    << ", selector " << c.selector);
    WriterOutputs got;
    std::memcpy(&got, output.data() + i * 32, sizeof got);
    EXPECT_EQ(got.comparison, comparisonPasses(c.code, c.reference, c.x) ? 1.0f : 0.0f);
    // DXIL's FMax and FMin give the number of a NaN pair, so NaN clamps to
    // the lower bound.
    const float expectedSaturated = std::isnan(c.x) ? 0.0f : std::clamp(c.x, 0.0f, 1.0f);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got.saturated), std::bit_cast<std::uint32_t>(expectedSaturated));
    EXPECT_EQ(got.withinZeroToReference, c.x >= 0 && c.x < c.reference ? 1u : 0u);
    const std::uint32_t one = 1, oneFloat = std::bit_cast<std::uint32_t>(1.0f);
    const std::uint32_t expectedInteger = c.selector < 4    ? c.components[c.selector]
                                          : c.selector == 5 ? one
                                                            : 0;
    const std::uint32_t expectedFloat = c.selector < 4    ? c.components[c.selector]
                                        : c.selector == 5 ? oneFloat
                                                          : 0;
    EXPECT_EQ(got.mappedInteger, expectedInteger);
    EXPECT_EQ(got.mappedFloatBits, expectedFloat);
    const bool isUnsigned8 =
        std::find(kUnsigned8Formats.begin(), kUnsigned8Formats.end(), c.code) != kUnsigned8Formats.end();
    EXPECT_EQ(got.unsigned8Format, isUnsigned8 ? 1u : 0u);
  }
}

// The companion bindings the handle generators record: one per space and
// register, whose id every handle of it names; a second count for a bound
// range, an exhausted id counter and, in a library, a type operand that is no
// "* undef" operand give no handle and change nothing; the border flag takes
// one constant-buffer id however often it is read.
TEST(MipMetadataSamplerWriters, CompanionBindingsAndTheBorderFlagTakeOneIdEach) {
  const std::vector<MipDescriptorRange> ranges;
  const std::vector<std::uint64_t> direct;
  bool finalize = false;
  Pass pass("", ranges, direct, nullptr, 16, finalize);
  pass.valuePrefix = "orq.mip.";
  pass.minor = 6;
  pass.nextSamplerId = 4;
  pass.nextCbvId = 2;
  std::string text;
  SiteEmitter emit("%s.", text);
  const std::string_view type = "%struct.SamplerState* undef";
  CompanionRange range{kStaticCompanionSpace, 3, 1, "3", type, false};
  const std::string first = createSamplerHandle(pass, emit, range);
  const std::string second = createSamplerHandle(pass, emit, range);
  EXPECT_NE(first, "");
  EXPECT_NE(second, "");
  ASSERT_EQ(pass.companionTable.size(), 1u);
  EXPECT_EQ(pass.companionTable.begin()->second.id, 4u);
  EXPECT_EQ(pass.nextSamplerId, 5u);
  EXPECT_NE(text.find("%dx.types.ResBind { i32 3, i32 3, i32 -13, i8 3 }, i32 3, i1 false"),
            std::string::npos)
      << text;
  range.count = 2;
  EXPECT_EQ(createSamplerHandle(pass, emit, range), "") << "the range is bound with one sampler";
  EXPECT_EQ(pass.companionTable.begin()->second.count, 1u);
  pass.nextSamplerId = kNoId;
  EXPECT_EQ(createSamplerHandle(pass, emit, {kBorderSpace, 32, 16, "%i", type, true}), "");
  EXPECT_EQ(pass.companionTable.size(), 1u);
  range.count = 1;
  EXPECT_NE(createSamplerHandle(pass, emit, range), "") << "a bound range needs no new id";

  // Group 70 of 16 companions begins at register 1120; before shader model
  // 6.6 the handle names the binding's id.
  pass.minor = 5;
  pass.nextSamplerId = 9;
  text.clear();
  EXPECT_NE(borderCompanionHandle(pass, emit, 70, "%slot", type), "");
  EXPECT_NE(text.find("add i32 %slot, 1120"), std::string::npos) << text;
  EXPECT_NE(text.find("@dx.op.createHandle(i32 57, i8 3, i32 9, i32 %s."), std::string::npos) << text;
  EXPECT_EQ(pass.companionTable.count({std::uint32_t(kBorderSpace), 1120}), 1u);
  EXPECT_EQ(borderCompanionHandle(pass, emit, 0x10000000, "%slot", type), "") << "past the last register";

  text.clear();
  const std::string flag0 = loadBorderFlag(pass, emit, 0);
  const std::string flag1 = loadBorderFlag(pass, emit, 1);
  EXPECT_EQ(pass.borderFlagCbvId, 2);
  EXPECT_EQ(pass.nextCbvId, 3u);
  EXPECT_NE(text.find(flag1 + " = extractvalue %dx.types.CBufRet.i32 "), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 4), ", 1\n");
  EXPECT_EQ(pass.declarationSet.count(
                "declare %dx.types.CBufRet.i32 @dx.op.cbufferLoadLegacy.i32(i32, %dx.types.Handle, i32)"),
            1u);
  Pass exhausted("", ranges, direct, nullptr, 16, finalize);
  exhausted.nextCbvId = kNoId;
  text.clear();
  EXPECT_EQ(loadBorderFlag(exhausted, emit, 0), "");
  EXPECT_EQ(text, "");
  EXPECT_EQ(exhausted.borderFlagCbvId, -1);

  // Libraries reach a range through its global: an element of an array
  // for a range of several.
  pass.library = true;
  text.clear();
  EXPECT_NE(createSamplerHandle(pass, emit, {kBorderSpace, 8, 4, "%r", type, true}), "");
  EXPECT_NE(text.find("sub i32 %r, 8"), std::string::npos) << text;
  EXPECT_NE(text.find("getelementptr inbounds [4 x %struct.SamplerState], [4 x %struct.SamplerState]* @"),
            std::string::npos)
      << text;
  EXPECT_EQ(createSamplerHandle(pass, emit, {kBorderSpace, 64, 1, "64", "%struct.SamplerState* @g", true}),
            "");
  EXPECT_EQ(libraryResourceHandle(pass, emit, ResourceClass::srv, 0, "struct.T", 0, 1, "0"), "");
  EXPECT_EQ(libraryResourceHandle(pass, emit, ResourceClass::srv, 0, "%struct.T", 0, kUnbounded, "0"), "");
}

}  // namespace
}  // namespace orq::ddi::mip
