// The forms of a descriptor sampler's border site that the interpreter
// proofs do not run, rewritten by the whole pass and verified by LLVM 14:
// the held call and its transparent re-sample, a local root signature's
// border condition, the min/max reduction after the join, gathers mapped by
// their channel and integer results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/mip-metadata.h"
#include "oracle/dxil-fixtures.h"
#include "oracle/llvm-oracle.h"

namespace {

namespace oracle = orq::oracle;
using orq::ddi::MipDescriptorRange;

std::string replacedAll(std::string text, const std::vector<std::pair<std::string, std::string>>& edits) {
  for (const auto& [from, to] : edits)
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  return text;
}

const std::string kLevel =
    "call %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32 62, %dx.types.Handle %tex, %dx.types.Handle %smp, "
    "float %u, float %v, float undef, float undef, i32 0, i32 0, i32 undef, float %lod)";

// The level sample of the table fixture as a sample with a bias, which the
// reduction rewrites with derivatives, and as a gather of channel 2.
std::string biasShader() {
  return replacedAll(
      std::string(oracle::dxilFixture("sample-level-table")),
      {{kLevel,
        "call %dx.types.ResRet.f32 @dx.op.sampleBias.f32(i32 61, %dx.types.Handle %tex, %dx.types.Handle "
        "%smp, "
        "float %u, float %v, float undef, float undef, i32 0, i32 0, i32 undef, float %lod, float undef)"},
       {"declare %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32, %dx.types.Handle, %dx.types.Handle, float, "
        "float, float, float, i32, i32, i32, float) #1",
        "declare %dx.types.ResRet.f32 @dx.op.sampleBias.f32(i32, %dx.types.Handle, %dx.types.Handle, float, "
        "float, float, float, i32, i32, i32, float, float) #1"}});
}

std::string gatherShader() {
  return replacedAll(
      std::string(oracle::dxilFixture("sample-level-table")),
      {{kLevel,
        "call %dx.types.ResRet.f32 @dx.op.textureGather.f32(i32 73, %dx.types.Handle %tex, %dx.types.Handle "
        "%smp, float %u, float %v, float undef, float undef, i32 0, i32 0, i32 2)"},
       {"declare %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32, %dx.types.Handle, %dx.types.Handle, float, "
        "float, float, float, i32, i32, i32, float) #1",
        "declare %dx.types.ResRet.f32 @dx.op.textureGather.f32(i32, %dx.types.Handle, %dx.types.Handle, "
        "float, "
        "float, float, float, i32, i32, i32) #1"}});
}

std::vector<MipDescriptorRange> ranges(void (*tweak)(MipDescriptorRange&)) {
  MipDescriptorRange v{}, s{};
  v.count = 1;
  v.stride = 40;
  v.samplerRequirement = 1;
  v.unclampedSpace = -1;
  s = v;
  s.parameter = 1;
  s.count = 16;
  s.sampler = 1;
  if (tweak) tweak(s);
  return {v, s};
}

TEST(MipMetadataBorderJoin, EveryFormOfTheSiteVerifies) {
  struct Case {
    const char* what;
    std::string text;
    void (*tweak)(MipDescriptorRange&);
    // Text the rewritten module must hold.
    std::vector<std::string> holds;
  };
  const std::string level(oracle::dxilFixture("sample-level-table"));
  const Case kCases[] = {
      {"call not held", level, nullptr, {"alternate = call", "join:"}},
      {"call held",
       level,
       [](MipDescriptorRange& s) { s.samplerSecondRequirement = 1; },
       {"transparent = call", "alternate = call"}},
      {"local root signature",
       level,
       [](MipDescriptorRange& s) { s.localRootSignature = 1; },
       {"alternate = call"}},
      {"reduction after the join",
       biasShader(),
       [](MipDescriptorRange& s) { s.reduction = 1; },
       {"reduction.done:", "alternate = call"}},
      {"reduction of a held call",
       biasShader(),
       [](MipDescriptorRange& s) {
         s.reduction = 1;
         s.samplerSecondRequirement = 1;
       },
       {"reduction.done:", "transparent = call"}},
      {"gather",
       gatherShader(),
       [](MipDescriptorRange& s) { s.samplerSecondRequirement = 1; },
       {"mul i32 2, 3"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(oracle::verifyModuleText(c.text), "");
    std::string out;
    bool finalize = false;
    ASSERT_TRUE(orq::ddi::legalizeMipMetadataModule(c.text, ranges(c.tweak), {}, nullptr, 16, out, finalize))
        << orq::ddi::takeDeclineReason();
    EXPECT_EQ(oracle::verifyModuleText(out), "");
    for (const std::string& text : c.holds) EXPECT_NE(out.find(text), std::string::npos) << text;
  }
}

}  // namespace

// A gather whose channel is written without its type (text LLVM refuses)
// is declined with a reason, never cut at a fixed offset.
TEST(MipMetadataBorderJoin, AGatherWithAnUntypedChannelDeclines) {
  const std::string text = replacedAll(gatherShader(), {{"i32 0, i32 0, i32 2)", "i32 0, i32 0, 2)"}});
  ASSERT_NE(text, gatherShader());
  std::string out;
  bool finalize = false;
  EXPECT_FALSE(orq::ddi::legalizeMipMetadataModule(
      text, ranges([](MipDescriptorRange& s) { s.samplerSecondRequirement = 1; }), {}, nullptr, 16, out,
      finalize));
  EXPECT_NE(orq::ddi::takeDeclineReason().find("channel"), std::string::npos);
}
