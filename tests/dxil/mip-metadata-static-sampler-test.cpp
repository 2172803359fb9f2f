// Samples through static samplers and texture loads, rewritten by the whole
// mip-metadata pass and run on the shader interpreter: before the pass on
// D3D12's sampler and a view that applies its minimum-LOD clamp, after it
// on the host's sampler and a view without the clamp, the view's record and
// the static sampler's companions bound where the rewritten shader reads
// them. Min/max reduction and border emulation of static samplers, the
// clamp of texture loads and of level samples through direct-list samplers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/mip-metadata.h"
#include "oracle/dxil-fixtures.h"
#include "oracle/llvm-oracle.h"
#include "oracle/reference-sampler.h"
#include "oracle/shader-interpreter.h"
#include "tests/dxil/mip-metadata-sample-run.h"

namespace {

namespace oracle = orq::oracle;
using orq::ddi::FeedbackStaticSampler;
using orq::ddi::MipDescriptorRange;
namespace samplerun = orq::samplerun;
using namespace orq::samplerun;

constexpr std::uint32_t kTextureSize = 8;
constexpr std::uint32_t kMips = 4;
// The emulation flags of a static sampler's record. Its companions:
// transparent (and the reduction's taps) at kCompanion, white one past.
constexpr std::uint32_t kBorderFlag = 0x10;
constexpr std::uint32_t kReductionFlag = 0x20;
// Row 0 of ORQ_BorderFlag: static-sampler borders enabled.
constexpr std::uint8_t kStaticBorders = 0x2;

// The fixture with its sampleGrad replaced by `call` (operands named as
// the fixture names them).
std::string shaderWith(const std::string& call, const std::string& before = "") {
  std::string text(oracle::dxilFixture("reduction-sample"));
  const std::string grad =
      "  %s = call %dx.types.ResRet.f32 @dx.op.sampleGrad.f32(i32 63, %dx.types.Handle %tex, "
      "%dx.types.Handle "
      "%smp, float %u, float %v, float %w, float %index, i32 0, i32 0, i32 0, float %dxu, float %dxv, float "
      "%dxw, float %dyu, float %dyv, float %dyw, float %clamp)";
  text.replace(text.find(grad), grad.size(), before + "  %s = call %dx.types.ResRet.f32 " + call);
  if (call.find("textureLoad") != std::string::npos)
    text.replace(
        text.find("declare i1 @dx.op.checkAccessFullyMapped"), 0,
        "declare %dx.types.ResRet.f32 @dx.op.textureLoad.f32(i32, %dx.types.Handle, i32, i32, i32, i32, "
        "i32, i32, i32) #1\n");
  return text;
}

const std::string kLevel =
    "@dx.op.sampleLevel.f32(i32 62, %dx.types.Handle %tex, %dx.types.Handle %smp, float %u, float %v, float "
    "undef, float undef, i32 0, i32 0, i32 undef, float %lod)";

oracle::Texture randomTexture(std::mt19937& random) {
  return samplerun::randomTexture(random, oracle::TextureKind::texture2D, kTextureSize, kMips);
}

// A shader and what it runs with.
struct Scenario {
  std::string text;
  oracle::TextureView view;
  D3D12_SAMPLER_DESC2 sampler{};
  std::vector<FeedbackStaticSampler> statics;
  std::vector<std::uint64_t> direct;
  // Bound at the companion registers after the pass.
  std::vector<D3D12_SAMPLER_DESC2> companions;
  std::vector<Operands> cases;
};

// Before the pass on D3D12's sampler and a view that clamps; after it on
// the host's, whose view does not clamp (the rewritten shader does), with
// the companions, the view's record and the flag bound.
std::vector<std::uint8_t> run(const Scenario& s, const std::string& text, bool after) {
  samplerun::SampleBindings b;
  b.view = s.view;
  b.sampler = &s.sampler;
  if (after) {
    b.view.minLodClamp = 0;
    b.companions = s.companions;
    b.viewRecord = viewRecord(s.view);
    b.borderFlag.assign(16, 0);
    b.borderFlag[0] = kStaticBorders;
  }
  return samplerun::runSamples(text, s.cases, b, after);
}

// Runs the scenario before and after the pass and compares every component
// and the status, exactly or, for filtered results, within the oracle's
// tolerance; with `zeros` the components after the pass must be 0.
void expectD3D12s(const Scenario& s, bool filtered, bool zeros = false) {
  std::string out;
  bool finalize = false;
  ASSERT_TRUE(orq::ddi::legalizeMipMetadataModule(s.text, {textureRange()}, s.direct, &s.statics, kHostValue,
                                                  out, finalize))
      << orq::ddi::takeDeclineReason();
  ASSERT_EQ(oracle::verifyModuleText(out), "");
  const std::vector<std::uint8_t> before = run(s, s.text, false);
  const std::vector<std::uint8_t> after = run(s, out, true);
  for (std::size_t t = 0; t < s.cases.size(); ++t)
    for (std::uint32_t w = 0; w < 5; ++w) {
      std::uint32_t want = resultWord(before, t, w);
      const std::uint32_t got = resultWord(after, t, w);
      if (zeros && w < 4) want = 0;
      const bool same = want == got || (filtered && w < 4 &&
                                        oracle::withinFilterTolerance(std::bit_cast<float>(want),
                                                                      std::bit_cast<float>(got), 1.0f));
      EXPECT_TRUE(same) << "case " << t << " (u " << s.cases[t].coordinates[0] << ", v "
                        << s.cases[t].coordinates[1] << ", lod " << s.cases[t].lod << ") word " << w
                        << ": D3D12 " << std::bit_cast<float>(want) << ", after the pass "
                        << std::bit_cast<float>(got);
    }
}

// The fixture's level sample over the texture through a sampler of that
// filter and address mode, with every mip in reach.
Scenario levelScenario(oracle::Texture& texture, D3D12_FILTER filter, D3D12_TEXTURE_ADDRESS_MODE mode) {
  Scenario s;
  s.text = shaderWith(kLevel);
  s.view.texture = &texture;
  s.sampler = oracle::samplerDescription(filter, mode);
  s.sampler.MaxLOD = 1000;
  return s;
}

std::vector<Operands> levelCases(std::mt19937& random) {
  std::uniform_real_distribution<float> coordinate(-0.5f, 1.5f);
  std::vector<Operands> cases(kThreads);
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    cases[t].coordinates[0] = coordinate(random);
    cases[t].coordinates[1] = coordinate(random);
    cases[t].lod = float(t % 9) * 0.5f - 0.5f;
  }
  return cases;
}

// Min and max reduction through a static sampler, point and linear, at
// every mip and past them: the taps the pass takes through the companion
// fold to D3D12's answer on a host that averages.
TEST(MipMetadataStaticSamplers, ReductionSamplesThroughThePassAreD3D12s) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  oracle::Texture texture = randomTexture(random);
  for (D3D12_FILTER filter :
       {D3D12_FILTER_MINIMUM_MIN_MAG_MIP_POINT, D3D12_FILTER_MAXIMUM_MIN_MAG_MIP_POINT,
        D3D12_FILTER_MINIMUM_MIN_MAG_LINEAR_MIP_POINT, D3D12_FILTER_MAXIMUM_MIN_MAG_MIP_LINEAR})
    for (D3D12_TEXTURE_ADDRESS_MODE mode :
         {D3D12_TEXTURE_ADDRESS_MODE_WRAP, D3D12_TEXTURE_ADDRESS_MODE_CLAMP}) {
      SCOPED_TRACE("filter " + std::to_string(filter) + " mode " + std::to_string(mode));
      Scenario s = levelScenario(texture, filter, mode);
      s.statics = {staticRecord(s.sampler, kReductionFlag)};
      D3D12_SAMPLER_DESC2 taps = s.sampler;
      taps.Filter = D3D12_FILTER_MIN_MAG_MIP_POINT;
      s.companions = {taps};
      s.cases = levelCases(random);
      // A linear footprint reduces over the texels of non-zero weight: at
      // texel centres of whole mips that is the one texel the taps read.
      if (filter & D3D12_FILTER_MIN_MAG_LINEAR_MIP_POINT)
        for (std::uint32_t t = 0; t < kThreads; ++t) {
          const std::uint32_t mip = t % kMips, size = texture.width(mip);
          std::uniform_int_distribution<std::uint32_t> texel(0, size - 1);
          s.cases[t].coordinates[0] = (float(texel(random)) + 0.5f) / float(size);
          s.cases[t].coordinates[1] = (float(texel(random)) + 0.5f) / float(size);
          s.cases[t].lod = float(mip);
        }
      expectD3D12s(s, false);
    }
}

// A static sampler whose opaque-black border the host lacks: alpha from the
// white companion, colour from the transparent one, point and linear, with
// every address mode.
TEST(MipMetadataStaticSamplers, BorderSamplesTakeAlphaFromTheWhiteCompanion) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  oracle::Texture texture = randomTexture(random);
  for (D3D12_FILTER filter : {D3D12_FILTER_MIN_MAG_MIP_POINT, D3D12_FILTER_MIN_MAG_LINEAR_MIP_POINT})
    for (D3D12_TEXTURE_ADDRESS_MODE mode :
         {D3D12_TEXTURE_ADDRESS_MODE_WRAP, D3D12_TEXTURE_ADDRESS_MODE_MIRROR,
          D3D12_TEXTURE_ADDRESS_MODE_CLAMP, D3D12_TEXTURE_ADDRESS_MODE_BORDER,
          D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE}) {
      SCOPED_TRACE("filter " + std::to_string(filter) + " mode " + std::to_string(mode));
      Scenario s = levelScenario(texture, filter, mode);
      const float opaqueBlack[4] = {0, 0, 0, 1};
      std::memcpy(s.sampler.FloatBorderColor, opaqueBlack, sizeof opaqueBlack);
      s.statics = {staticRecord(s.sampler, kBorderFlag)};
      D3D12_SAMPLER_DESC2 transparent = s.sampler, white = s.sampler;
      for (std::uint32_t c = 0; c < 4; ++c) {
        transparent.FloatBorderColor[c] = 0;
        white.FloatBorderColor[c] = 1;
      }
      s.companions = {transparent, white};
      s.cases = levelCases(random);
      expectD3D12s(s, filter != D3D12_FILTER_MIN_MAG_MIP_POINT);
    }
}

// Texture loads and level samples through a direct-list sampler on views
// whose minimum-LOD clamp the host's view lacks: fractional clamps, a clamp
// on the last mip and one past it, where everything reads zeros.
TEST(MipMetadataStaticSamplers, LoadsAndDirectLevelSamplesKeepToTheViewsClamp) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  oracle::Texture texture = randomTexture(random);
  const std::string load =
      "@dx.op.textureLoad.f32(i32 66, %dx.types.Handle %tex, i32 %mip, i32 %x, i32 %y, i32 undef, i32 0, i32 "
      "0, "
      "i32 undef)";
  const std::string operands =
      "  %mip = fptosi float %lod to i32\n  %xf = fmul float %u, 8.000000e+00\n  %x = fptosi float %xf to "
      "i32\n"
      "  %yf = fmul float %v, 8.000000e+00\n  %y = fptosi float %yf to i32\n";
  for (float clamp : {0.0f, 1.0f, 1.75f, 2.5f, 3.0f, 5.0f})
    for (bool sample : {false, true}) {
      SCOPED_TRACE("clamp " + std::to_string(clamp) + (sample ? " level sample" : " load"));
      Scenario s = levelScenario(texture, D3D12_FILTER_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_CLAMP);
      if (!sample) s.text = shaderWith(load, operands);
      s.view.minLodClamp = clamp;
      if (sample) s.direct = {0};
      s.cases.resize(kThreads);
      for (std::uint32_t t = 0; t < kThreads; ++t) {
        s.cases[t].coordinates[0] = float(t % 8) / 8 + 1.0f / 16;
        s.cases[t].coordinates[1] = float(t / 8) / 8 + 1.0f / 16;
        s.cases[t].lod = float(t % 5) - (sample ? 0.5f : 0.0f);
      }
      // A level sample of a view whose clamp lies past its last mip reads
      // what a load there reads: zeros.
      expectD3D12s(s, false, sample && clamp > float(kMips - 1));
    }
}

}  // namespace
