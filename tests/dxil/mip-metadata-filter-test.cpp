// The explicit filter's emitted arithmetic run on the shader interpreter:
// the footprint of a 2D sample, the LOD and levels it selects and the taps it
// reads, against the reference sampler wherever D3D12 fixes the answer.
#include "driver/dxil/passes/mip-metadata-sampling.h"
#include "oracle/reference-sampler.h"
#include "tests/dxil/mip-metadata-sampler-state.h"
#include "tests/dxil/mip-metadata-sampling-run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace mip = orq::ddi::mip;
namespace oracle = orq::oracle;
using orq::samplingrun::bits;
using orq::samplingrun::real;
using orq::samplingrun::runSiteCode;
using orq::samplingrun::SiteInputs;
using orq::samplingrun::SiteOutput;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------
// The footprint.

struct FootprintCase {
  const char* what;
  float ddx[2], ddy[2];  // normalized
  float size[2];
  float maxAnisotropy;
  float majorLength, minorLength, probeCount;
  float axis[2];
};

std::vector<std::vector<std::uint32_t>> runFootprints(const std::vector<FootprintCase>& cases) {
  std::vector<std::vector<std::uint32_t>> words;
  for (const FootprintCase& c : cases)
    words.push_back({bits(c.ddx[0]), bits(c.ddx[1]), bits(c.ddy[0]), bits(c.ddy[1]), bits(c.size[0]),
                     bits(c.size[1]), bits(c.maxAnisotropy)});
  return runSiteCode(7, words, [](mip::SiteEmitter& emit, const SiteInputs& in) {
    const mip::SamplingFootprint2D f = mip::samplingFootprint2D(
        emit, {in.real(0), in.real(1)}, {in.real(2), in.real(3)}, {in.real(4), in.real(5)}, in.real(6));
    return std::vector<SiteOutput>{{"float", f.majorLength},
                                   {"float", f.minorLength},
                                   {"float", f.probeCount},
                                   {"float", f.majorAxis[0]},
                                   {"float", f.majorAxis[1]}};
  });
}

void expectNear(float expected, float actual, const char* field) {
  if (std::isinf(expected)) {
    EXPECT_EQ(expected, actual) << field;
    return;
  }
  EXPECT_NEAR(expected, actual, 1e-5 * std::max(1.0f, std::fabs(expected))) << field;
}

// Derivatives in texels of a 256 x 256 texture.
constexpr float t(float texels) {
  return texels / 256;
}

// Axis-aligned footprints are exact through the longer derivative, tilted
// ones through the ellipse; degenerate, parallel and non-finite ones fall
// back to the longer derivative, and the anisotropy limit bounds the minor
// axis from below.
TEST(MipMetadataFilter, FootprintAxesProbesAndMajorAxis) {
  const float r2 = std::sqrt(2.0f), r8 = std::sqrt(8.0f);
  const std::vector<FootprintCase> cases = {
      {"isotropic", {t(1), 0}, {0, t(1)}, {256, 256}, 16, 1, 1, 1, {t(1), 0}},
      {"no footprint", {0, 0}, {0, 0}, {256, 256}, 16, 0, 0, 1, {0, 0}},
      {"long along x", {t(4), 0}, {0, t(1)}, {256, 256}, 16, 4, 1, 4, {t(4), 0}},
      {"long along y", {t(1), 0}, {0, t(4)}, {256, 256}, 16, 4, 1, 4, {0, t(4)}},
      {"tilted", {t(3), t(1)}, {t(1), t(1)}, {256, 256}, 16, 2 + r2, 2 - r2, 2 + r2, {0.012322f, 0.0051038f}},
      {"beyond the limit", {t(32), 0}, {0, t(1)}, {256, 256}, 16, 32, 2, 16, {t(32), 0}},
      {"no anisotropy", {t(32), 0}, {0, t(1)}, {256, 256}, 1, 32, 32, 1, {t(32), 0}},
      {"minor under a texel", {t(4), 0}, {0, t(0.25f)}, {256, 256}, 16, 4, 0.25f, 4, {t(4), 0}},
      {"parallel", {t(1), t(1)}, {t(2), t(2)}, {256, 256}, 16, r8, r8 / 16, r8, {t(2), t(2)}},
      {"NaN derivative", {kNaN, 0}, {0, t(2)}, {256, 256}, 16, 2, 2.0f / 16, 2, {0, t(2)}},
      {"no texture size", {0.01f, 0.02f}, {0.03f, 0}, {0, 0}, 16, 0, 0, 1, {0.01f, 0.02f}},
      {"maximum anisotropy 0", {t(4), 0}, {0, t(1)}, {256, 256}, 0, 4, kInfinity, 1, {t(4), 0}},
      {"non-square texture", {1.0f / 64, 0}, {0, 1.0f / 16}, {64, 32}, 16, 2, 1, 2, {0, 1.0f / 16}},
  };
  const auto results = runFootprints(cases);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const FootprintCase& c = cases[i];
    expectNear(c.majorLength, real(results[i][0]), "majorLength");
    expectNear(c.minorLength, real(results[i][1]), "minorLength");
    expectNear(c.probeCount, real(results[i][2]), "probeCount");
    expectNear(c.axis[0], real(results[i][3]), "majorAxis u");
    expectNear(c.axis[1], real(results[i][4]), "majorAxis v");
  }
}

// Over random footprints the major axis is the one the reference's LOD
// takes (D3D12 leaves the LOD's last bits to the hardware: 1e-4), and the
// major axis has the major length in texels.
TEST(MipMetadataFilter, FootprintMatchesTheReferenceEllipse) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> derivative(-0.05f, 0.05f);
  const float sizes[][2] = {{256, 256}, {64, 16}, {7, 300}};
  std::vector<FootprintCase> cases;
  for (int n = 0; n < 192; ++n) {
    FootprintCase c{"random",
                    {derivative(random), derivative(random)},
                    {derivative(random), derivative(random)},
                    {sizes[n % 3][0], sizes[n % 3][1]},
                    16,
                    0,
                    0,
                    0,
                    {0, 0}};
    cases.push_back(c);
  }
  const auto results = runFootprints(cases);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const FootprintCase& c = cases[i];
    const float major = real(results[i][0]);
    const float lod =
        oracle::levelOfDetail({std::uint32_t(c.size[0]), std::uint32_t(c.size[1]), 1}, 2, c.ddx, c.ddy);
    // The reference takes nearly parallel derivatives as parallel.
    const double X[2] = {c.ddx[0] * c.size[0], c.ddx[1] * c.size[1]},
                 Y[2] = {c.ddy[0] * c.size[0], c.ddy[1] * c.size[1]};
    const double area = std::fabs(X[0] * Y[1] - X[1] * Y[0]);
    const double lengthX2 = X[0] * X[0] + X[1] * X[1], lengthY2 = Y[0] * Y[0] + Y[1] * Y[1];
    if (area * area <= lengthX2 * lengthY2 * 0x1p-16) continue;
    EXPECT_NEAR(lod, std::log2(major), 1e-4)
        << "case " << i << ": " << X[0] << " " << X[1] << " " << Y[0] << " " << Y[1];
    const double axisTexels = std::hypot(real(results[i][3]) * c.size[0], real(results[i][4]) * c.size[1]);
    EXPECT_NEAR(axisTexels, major, 1e-4 * std::max(1.0f, major)) << "case " << i;
    EXPECT_GE(real(results[i][2]), 1.0f);
    EXPECT_LE(real(results[i][1]), major * (1 + 1e-6f));
  }
}

// ---------------------------------------------------------------------------
// LOD selection.

constexpr std::uint32_t kLodTexture = 256;

// A Pass that only collects declarations: the sampling functions need one.
struct DeclarationPass {
  std::vector<orq::ddi::MipDescriptorRange> ranges;
  std::vector<std::uint64_t> samplers;
  bool finalize = false;
  mip::Pass pass{"", ranges, samplers, nullptr, 0, finalize};
};

struct LodCase {
  const char* what = "";
  D3D12_FILTER filter = D3D12_FILTER_MIN_MAG_MIP_POINT;
  float samplerBias = 0, minLod = 0, maxLod = std::numeric_limits<float>::max();
  std::uint32_t maxAnisotropy = 1;
  std::uint32_t mips = 9;
  float viewClamp = 0;
  // Derivatives in texels of the 256 x 256 texture.
  float dx[2] = {1, 0}, dy[2] = {0, 1};
  std::optional<float> lod;
  float bias = 0;
  float lodClamp = -std::numeric_limits<float>::infinity();
  bool strict = true;
};

// Words of one case: the sampling state, the texture, the derivatives and
// the operation's operands.
std::vector<std::uint32_t> lodWords(const LodCase& c) {
  D3D12_SAMPLER_DESC2 s = oracle::samplerDescription(c.filter);
  s.MaxAnisotropy = c.maxAnisotropy;
  return {orq::samplerstate::packedState(s),
          bits(c.samplerBias),
          bits(c.minLod),
          bits(c.maxLod),
          kLodTexture,
          kLodTexture,
          bits(c.dx[0] / kLodTexture),
          bits(c.dx[1] / kLodTexture),
          bits(c.dy[0] / kLodTexture),
          bits(c.dy[1] / kLodTexture),
          c.mips,
          bits(c.lod.value_or(0)),
          bits(c.bias),
          bits(c.lodClamp),
          bits(c.viewClamp)};
}

enum LodOutput : std::uint32_t {
  firstLevel,
  secondLevel,
  levelCount,
  bilinear,
  probes,
  lod,
  unclampedLod,
  tapCount
};

// Runs selectFilterLod over cases of one shape (given or computed LOD,
// strict or relaxed order; with `comparison`, the bias and clamp operands
// of a SampleCmpBias call as the comparison section prepares them) and
// gives the footprint's fields per case.
std::vector<std::vector<std::uint32_t>> runLod(const std::vector<LodCase>& cases, bool explicitLod,
                                               bool strict, std::set<std::string>* declarations = nullptr,
                                               bool comparison = false) {
  DeclarationPass collector;
  std::vector<std::vector<std::uint32_t>> words;
  for (const LodCase& c : cases) words.push_back(lodWords(c));
  auto results = runSiteCode(15, words, [&](mip::SiteEmitter& emit, const SiteInputs& in) {
    const mip::SamplingState state{in.word(0), in.real(1), in.real(2), in.real(3)};
    mip::FilterLodRequest request;
    request.textureSize = {in.word(4), in.word(5)};
    request.ddx = {in.real(6), in.real(7)};
    request.ddy = {in.real(8), in.real(9)};
    request.mipCount = in.word(10);
    if (explicitLod) request.explicitLod = in.real(11);
    request.lodBiasArgument = in.real(12);
    request.minLodClamp = in.real(13);
    if (comparison) {
      std::vector<std::string> args(13, "float undef");
      args[11] = "float " + in.real(12);
      args[12] = "float " + in.real(13);
      const std::vector<std::string_view> operands(args.begin(), args.end());
      request.lodBiasArgument = mip::clampLodBiasArgument(emit, operands, orq::ddi::DxilOp::SampleCmpBias);
      request.minLodClamp = mip::minLodClampArgument(emit, operands, orq::ddi::DxilOp::SampleCmpBias);
    }
    request.viewMinLodClamp = in.real(14);
    request.strictLod = strict;
    const mip::FilterFootprint f = mip::selectFilterLod(collector.pass, emit, state, request);
    return std::vector<SiteOutput>{{"i32", f.firstLevel},     {"i32", f.secondLevel}, {"i32", f.levelCount},
                                   {"i1", f.bilinear},        {"i32", f.probes},      {"float", f.lod},
                                   {"float", f.unclampedLod}, {"i32", f.tapCount}};
  });
  if (declarations) *declarations = collector.pass.declarationSet;
  return results;
}

struct LodReference {
  oracle::Texture texture;
  oracle::TextureView view;
  D3D12_SAMPLER_DESC2 sampler;
  oracle::SampleRequest request;

  explicit LodReference(const LodCase& c)
      : texture(oracle::TextureDescription{oracle::TextureKind::texture2D, kLodTexture, kLodTexture, 1, 1,
                                           c.mips}),
        sampler(oracle::samplerDescription(c.filter)) {
    view.texture = &texture;
    view.minLodClamp = c.viewClamp;
    sampler.MipLODBias = c.samplerBias;
    sampler.MinLOD = c.minLod;
    sampler.MaxLOD = c.maxLod;
    sampler.MaxAnisotropy = c.maxAnisotropy;
    request.coordinates = {0.5f, 0.5f, 0, 0};
    for (int j = 0; j < 2; ++j)
      request.ddx[j] = c.dx[j] / kLodTexture, request.ddy[j] = c.dy[j] / kLodTexture;
    request.lod = c.lod;
    request.bias = c.bias;
    request.lodClamp = c.lodClamp;
  }
};

bool anisotropic(D3D12_FILTER filter) {
  return (std::uint32_t(filter) & orq::descriptor_metadata::kFilterAnisotropic) != 0;
}

// The levels a case reads are the reference's; a computed LOD of a
// non-anisotropic filter is the reference's LOD query, before and after the
// sampler's clamps.
void expectReferenceLevels(const LodCase& c, const std::vector<std::uint32_t>& r) {
  const LodReference reference(c);
  const oracle::SampledLevels levels =
      oracle::sampledLevels(reference.view, reference.sampler, reference.request);
  EXPECT_EQ(r[firstLevel], levels.levels[0]);
  EXPECT_EQ(r[levelCount], levels.count);
  if (levels.count == 2) {
    EXPECT_EQ(r[secondLevel], levels.levels[1]);
  }
  if (c.lod || anisotropic(c.filter) || c.bias != 0) return;
  const float last = float(c.mips - 1);
  EXPECT_EQ(std::clamp(real(r[lod]), 0.0f, last),
            oracle::calculateTextureLod(reference.view, reference.sampler, reference.request, true));
  EXPECT_EQ(real(r[unclampedLod]),
            oracle::calculateTextureLod(reference.view, reference.sampler, reference.request, false));
}

struct LodExpectation {
  LodCase c;
  std::uint32_t probes;
  bool bilinear;
};

// Runs the cases and checks each against the reference's levels, with its
// probes and its bilinear footprint, and then as `more` checks it.
void expectLevels(const std::vector<LodExpectation>& cases, bool explicitLod,
                  const std::function<void(const LodExpectation&, const std::vector<std::uint32_t>&)>& more,
                  std::set<std::string>* declarations = nullptr) {
  std::vector<LodCase> lods;
  for (const LodExpectation& e : cases) lods.push_back(e.c);
  const auto results = runLod(lods, explicitLod, true, declarations);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].c.what);
    expectReferenceLevels(cases[i].c, results[i]);
    EXPECT_EQ(results[i][probes], cases[i].probes);
    EXPECT_EQ(results[i][bilinear], cases[i].bilinear ? 1u : 0u);
    more(cases[i], results[i]);
  }
}

constexpr D3D12_FILTER kPoint = D3D12_FILTER_MIN_MAG_MIP_POINT;
constexpr D3D12_FILTER kLinear = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
constexpr D3D12_FILTER kLinearMipOnly = D3D12_FILTER_MIN_MAG_POINT_MIP_LINEAR;
constexpr D3D12_FILTER kMinLinear = D3D12_FILTER_MIN_LINEAR_MAG_MIP_POINT;
constexpr D3D12_FILTER kMagLinear = D3D12_FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT;
constexpr D3D12_FILTER kAnisotropic = D3D12_FILTER_ANISOTROPIC;

LodCase given(const char* what, D3D12_FILTER filter, float lod) {
  LodCase c;
  c.what = what;
  c.filter = filter;
  c.lod = lod;
  return c;
}

LodCase computed(const char* what, D3D12_FILTER filter, float dx0, float dy1) {
  LodCase c;
  c.what = what;
  c.filter = filter;
  c.dx[0] = dx0;
  c.dy[1] = dy1;
  return c;
}

template <typename F>
LodCase with(LodCase c, F change) {
  change(c);
  return c;
}

// Given LODs: the mip filters, the 1/256 rounding and the clamps of the
// sampler, the operation and the view, against the reference's levels.
TEST(MipMetadataFilter, GivenLodSelectsTheReferenceLevels) {
  const std::vector<LodExpectation> cases = {
      {given("point mip rounds half up", kPoint, 1.5f), 1, false},
      {given("point mip below half", kPoint, 1.49f), 1, false},
      {given("linear mip on a level", kLinear, 2.0f), 1, true},
      {given("linear mip between levels", kLinear, 2.25f), 1, true},
      {given("linear mip at the last level", kLinear, 8.0f), 1, true},
      {given("beyond the last level", kLinearMipOnly, 20.5f), 1, false},
      {given("below level 0 magnifies", kMagLinear, -3.0f), 1, true},
      {given("0.999 rounds to level 1", kLinear, 0.999f), 1, true},
      {given("just above a level stays on it", kLinear, 3.0f + 1.0f / 1024), 1, true},
      {given("a quarter step rounds", kLinear, 3.0f + 3.0f / 1024), 1, true},
      {with(given("the sampler's bias applies to a given LOD", kLinear, 1.5f),
            [](LodCase& c) { c.samplerBias = 1.25f; }),
       1, true},
      {with(given("sampler MinLOD", kLinear, 0.25f), [](LodCase& c) { c.minLod = 1.5f; }), 1, true},
      {with(given("sampler MaxLOD", kLinear, 5.0f), [](LodCase& c) { c.maxLod = 2.75f; }), 1, true},
      {with(given("MinLOD above MaxLOD", kLinear, 5.0f),
            [](LodCase& c) { c.minLod = 3.5f, c.maxLod = 1.0f; }),
       1, true},
      {with(given("operation clamp", kLinear, 0.5f), [](LodCase& c) { c.lodClamp = 2.5f; }), 1, true},
      {with(given("view clamp", kLinear, 0.5f), [](LodCase& c) { c.viewClamp = 1.25f; }), 1, true},
      {with(given("min filter once the clamp lifts the LOD", kMinLinear, -1.0f),
            [](LodCase& c) { c.viewClamp = 0.5f; }),
       1, true},
      {with(given("one mip", kLinear, 3.5f), [](LodCase& c) { c.mips = 1; }), 1, true},
      {with(given("two mips", kLinearMipOnly, 0.5f), [](LodCase& c) { c.mips = 2; }), 1, false},
  };
  // A given LOD is reported as given.
  ASSERT_NO_FATAL_FAILURE(
      expectLevels(cases, true, [](const LodExpectation& e, const std::vector<std::uint32_t>& r) {
        EXPECT_EQ(real(r[unclampedLod]), *e.c.lod);
      }));
  // A view record read outside its range holds no mips: level 0 alone.
  const auto none =
      runLod({with(given("no mips", kLinear, 1e30f), [](LodCase& c) { c.mips = 0; })}, true, true);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0][firstLevel], 0u);
  EXPECT_EQ(none[0][secondLevel], 0u);
  EXPECT_EQ(none[0][levelCount], 1u);
}

// Computed LODs: the footprint's log, the sampler's and the operation's
// biases, the clamps, and anisotropic filtering's minor axis with its
// capped ratio, against the reference's levels and LOD query.
TEST(MipMetadataFilter, ComputedLodSelectsTheReferenceLevels) {
  auto anisotropy = [](std::uint32_t n) { return [n](LodCase& c) { c.maxAnisotropy = n; }; };
  const std::vector<LodExpectation> cases = {
      {computed("one texel per pixel", kLinear, 1, 1), 1, true},
      {computed("four texels per pixel", kLinear, 4, 4), 1, true},
      {computed("the longer axis decides", kLinear, 8, 2), 1, true},
      {computed("magnified", kMagLinear, 0.25f, 0.25f), 1, true},
      {with(computed("sampler bias", kLinear, 4, 4), [](LodCase& c) { c.samplerBias = 1.25f; }), 1, true},
      {with(computed("negative sampler bias", kMinLinear, 4, 4), [](LodCase& c) { c.samplerBias = -2.5f; }),
       1, false},
      {with(computed("operation bias", kLinear, 4, 4), [](LodCase& c) { c.bias = -0.75f; }), 1, true},
      {with(computed("both biases", kPoint, 2, 2), [](LodCase& c) { c.samplerBias = 0.5f, c.bias = 0.25f; }),
       1, false},
      {with(computed("MinLOD", kLinear, 1, 1), [](LodCase& c) { c.minLod = 2.25f; }), 1, true},
      {with(computed("MaxLOD", kLinear, 64, 64), [](LodCase& c) { c.maxLod = 1.5f; }), 1, true},
      {with(computed("operation and view clamps", kLinear, 2, 2),
            [](LodCase& c) { c.lodClamp = 3, c.viewClamp = 2.5f; }),
       1, true},
      {computed("no footprint takes MinLOD", kLinear, 0, 0), 1, true},
      {with(computed("anisotropic within the limit", kAnisotropic, 8, 1), anisotropy(16)), 8, true},
      {with(computed("anisotropic capped", kAnisotropic, 8, 1), anisotropy(4)), 4, true},
      {with(computed("anisotropic along y", kAnisotropic, 2, 16), anisotropy(16)), 8, true},
      {with(computed("maximum anisotropy 0 counts as 1", kAnisotropic, 8, 1), anisotropy(0)), 1, true},
      {with(computed("isotropic under an anisotropic filter", kAnisotropic, 4, 4), anisotropy(16)), 1, true},
  };
  std::set<std::string> declarations;
  ASSERT_NO_FATAL_FAILURE(expectLevels(
      cases, false,
      [](const LodExpectation& e, const std::vector<std::uint32_t>& r) {
        EXPECT_EQ(r[tapCount], r[probes] * (e.bilinear ? 4 : 1) * r[levelCount]);
      },
      &declarations));
  EXPECT_EQ(declarations, (std::set<std::string>{"declare float @dx.op.unary.f32(i32, float)",
                                                 "declare float @dx.op.binary.f32(i32, float, float)",
                                                 "declare i1 @dx.op.isSpecialFloat.f32(i32, float)"}));
}

// A comparison sample's bias beyond the sampler's range is clamped to
// [-16, 15.99], and its LOD clamp of 0 clamps nothing, before the LOD is
// chosen: as the reference takes the operands of SampleCmpBias.
TEST(MipMetadataFilter, ComparisonBiasAndClampOperandsSelectTheReferenceLevels) {
  auto tiny = [](float bias, float clamp) {
    LodCase c = computed("", kLinear, 1.0f / 1024, 1.0f / 1024);
    c.bias = bias;
    c.lodClamp = clamp;
    c.mips = 16;
    return c;
  };
  const std::vector<LodCase> cases = {tiny(20, 0),     tiny(15.5f, 0),  tiny(-20, 0), tiny(12.25f, 0),
                                      tiny(20, 0.75f), tiny(-20, 3.5f), tiny(0, 0),   tiny(13, 14.0f)};
  const auto results = runLod(cases, false, true, nullptr, true);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("bias " + std::to_string(cases[i].bias) + ", clamp " + std::to_string(cases[i].lodClamp));
    expectReferenceLevels(cases[i], results[i]);
  }
}

// Random LODs on the grid where float and the reference's double agree
// (multiples of 1/1024, footprints of power-of-two texels): every filter,
// given and computed, both clamp orders where D3D12 fixes their answer.
TEST(MipMetadataFilter, RandomLodsSelectTheReferenceLevels) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto grid = [&](int low, int high) {
    return float(std::uniform_int_distribution<int>(low, high)(random)) / 1024;
  };
  auto power = [&] { return std::ldexp(1.0f, std::uniform_int_distribution<int>(-3, 10)(random)); };
  const D3D12_FILTER filters[] = {kPoint, kLinear, kLinearMipOnly, kMinLinear, kMagLinear, kAnisotropic};
  for (bool explicitLod : {true, false}) {
    for (bool strict : {true, false}) {
      SCOPED_TRACE(std::string(explicitLod ? "given" : "computed") + (strict ? ", strict" : ", relaxed"));
      std::vector<LodCase> cases;
      for (int n = 0; n < 128; ++n) {
        LodCase c;
        c.what = "random";
        c.filter = filters[n % 6];
        c.mips = std::uniform_int_distribution<std::uint32_t>(1, 9)(random);
        c.samplerBias = grid(-3000, 3000);
        c.minLod = grid(-2000, 6000);
        // The relaxed order differs only where MinLOD exceeds MaxLOD, which
        // D3D12 does not define.
        c.maxLod = strict ? grid(-1000, 10000) : c.minLod + grid(0, 8000);
        c.maxAnisotropy = std::uniform_int_distribution<std::uint32_t>(1, 16)(random);
        c.viewClamp = grid(0, 4000);
        if (n % 3 == 0) c.lodClamp = grid(-1000, 5000);
        c.dx[0] = power();
        c.dy[1] = power();
        if (explicitLod)
          c.lod = grid(-4000, 12000);
        else
          c.bias = grid(-3000, 3000);
        cases.push_back(c);
      }
      const auto results = runLod(cases, explicitLod, strict);
      ASSERT_EQ(results.size(), cases.size());
      for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        expectReferenceLevels(cases[i], results[i]);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Footprints and taps.

constexpr std::uint32_t kMostTaps = 8;  // a bilinear quad on two levels
constexpr std::uint32_t kMostAnisotropicTaps = 64;
constexpr std::uint32_t kTapWords = 6;

struct TapCase {
  D3D12_FILTER filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
  D3D12_TEXTURE_ADDRESS_MODE modes[2] = {D3D12_TEXTURE_ADDRESS_MODE_WRAP, D3D12_TEXTURE_ADDRESS_MODE_WRAP};
  std::uint32_t width = 4, height = 4, mips = 3;
  float lod = 0;
  float u = 0, v = 0;
  std::int32_t offsets[2] = {0, 0};
  // Normalized derivatives, for a computed LOD.
  float dx[2] = {0, 0}, dy[2] = {0, 0};
  std::uint32_t maxAnisotropy = 1;
};

D3D12_SAMPLER_DESC2 tapSampler(const TapCase& c) {
  D3D12_SAMPLER_DESC2 s = oracle::samplerDescription(c.filter);
  s.AddressU = c.modes[0];
  s.AddressV = c.modes[1];
  s.MaxAnisotropy = c.maxAnisotropy;
  return s;
}

// The tap count, then for each of the first `taps` taps its level,
// validity, texel and level size, as the sections emit them for the case's
// explicit LOD or, when `computed`, the LOD of its derivatives.
std::vector<std::vector<std::uint32_t>> runTaps(const std::vector<TapCase>& cases, bool gather,
                                                bool computed = false, std::uint32_t taps = kMostTaps) {
  DeclarationPass collector;
  std::vector<std::vector<std::uint32_t>> words;
  for (const TapCase& c : cases)
    words.push_back({orq::samplerstate::packedState(tapSampler(c)), c.width, c.height, c.mips, bits(c.lod),
                     bits(c.u), bits(c.v), std::uint32_t(c.offsets[0]), std::uint32_t(c.offsets[1]),
                     bits(c.dx[0]), bits(c.dx[1]), bits(c.dy[0]), bits(c.dy[1])});
  return runSiteCode(13, words, [&](mip::SiteEmitter& emit, const SiteInputs& in) {
    const mip::SamplingState state{in.word(0), "0.000000e+00", "-1.000000e+03", "1.000000e+03"};
    mip::FilterLodRequest lod;
    lod.textureSize = {in.word(1), in.word(2)};
    lod.ddx = {in.real(9), in.real(10)};
    lod.ddy = {in.real(11), in.real(12)};
    lod.mipCount = in.word(3);
    if (!computed) lod.explicitLod = in.real(4);
    lod.gather = gather;
    lod.strictLod = true;
    const mip::FilterFootprint f = mip::selectFilterLod(collector.pass, emit, state, lod);
    std::vector<SiteOutput> out = {{"i32", f.tapCount}};
    for (std::uint32_t tap = 0; tap < taps; ++tap) {
      mip::FilterTapRequest request;
      request.textureSize = lod.textureSize;
      request.coordinates = {in.real(5), in.real(6)};
      request.texelOffset = {in.word(7), in.word(8)};
      request.tapIndex = std::to_string(tap);
      request.gather = gather;
      const mip::FilterTap t = mip::buildFilterFootprint(collector.pass, emit, state, f, request);
      for (const auto& [type, value] :
           std::initializer_list<std::pair<const char*, const std::string&>>{{"i32", t.level},
                                                                             {"i1", t.valid},
                                                                             {"i32", t.x},
                                                                             {"i32", t.y},
                                                                             {"i32", t.width},
                                                                             {"i32", t.height}})
        out.push_back({type, value});
    }
    return out;
  });
}

struct TexelKey {
  std::uint32_t level;
  std::int64_t x, y;
  auto operator<=>(const TexelKey&) const = default;
};

oracle::TextureDescription tapTexture(const TapCase& c) {
  return {oracle::TextureKind::texture2D, c.width, c.height, 1, 1, c.mips};
}

oracle::SampleRequest tapRequest(const TapCase& c, bool computed = false) {
  oracle::SampleRequest r;
  r.coordinates = {c.u, c.v, 0, 0};
  r.offsets = {c.offsets[0], c.offsets[1], 0};
  r.ddx = {c.dx[0], c.dx[1], 0};
  r.ddy = {c.dy[0], c.dy[1], 0};
  if (!computed) r.lod = c.lod;
  return r;
}

// The texels the reference weighs above zero: each texel in turn holds 1
// and every other 0, so the sample gives that texel's weight.
std::set<TexelKey> referenceTexels(const TapCase& c, bool computed = false) {
  oracle::Texture texture(tapTexture(c));
  oracle::TextureView view;
  view.texture = &texture;
  const D3D12_SAMPLER_DESC2 sampler = tapSampler(c);
  const oracle::SampleRequest request = tapRequest(c, computed);
  std::set<TexelKey> read;
  for (std::uint32_t level = 0; level < c.mips; ++level) {
    for (std::uint32_t y = 0; y < texture.height(level); ++y) {
      for (std::uint32_t x = 0; x < texture.width(level); ++x) {
        const oracle::TexelAddress at{level, 0, x, y};
        texture.write(at, {bits(1.0f), 0, 0, 0});
        if (real(oracle::sampleTexture(view, sampler, request).value[0]) > 0) read.insert({level, x, y});
        texture.write(at, {});
      }
    }
  }
  return read;
}

// The texels the emitted code's valid taps name, every one inside its level.
std::set<TexelKey> emittedTexels(const TapCase& c, const std::vector<std::uint32_t>& r) {
  std::set<TexelKey> read;
  const std::uint32_t emitted = std::uint32_t((r.size() - 1) / kTapWords);
  const std::uint32_t taps = r[0];
  EXPECT_LE(taps, emitted);
  oracle::Texture texture(tapTexture(c));
  for (std::uint32_t tap = 0; tap < std::min(taps, emitted); ++tap) {
    const std::uint32_t* w = &r[1 + tap * kTapWords];
    const TexelKey key{w[0], std::int32_t(w[2]), std::int32_t(w[3])};
    EXPECT_LT(key.level, c.mips) << "tap " << tap;
    EXPECT_EQ(w[4], texture.width(key.level)) << "tap " << tap;
    EXPECT_EQ(w[5], texture.height(key.level)) << "tap " << tap;
    EXPECT_TRUE(key.x >= 0 && key.x < w[4] && key.y >= 0 && key.y < w[5]) << "tap " << tap;
    if (w[1]) read.insert(key);
  }
  return read;
}

std::string describe(const TapCase& c) {
  return "filter " + std::to_string(c.filter) + " modes " + std::to_string(c.modes[0]) + "/" +
         std::to_string(c.modes[1]) + " size " + std::to_string(c.width) + "x" + std::to_string(c.height) +
         " mips " + std::to_string(c.mips) + " lod " + std::to_string(c.lod) + " at " + std::to_string(c.u) +
         ", " + std::to_string(c.v) + " offsets " + std::to_string(c.offsets[0]) + ", " +
         std::to_string(c.offsets[1]);
}

constexpr D3D12_TEXTURE_ADDRESS_MODE kModes[] = {
    D3D12_TEXTURE_ADDRESS_MODE_WRAP, D3D12_TEXTURE_ADDRESS_MODE_MIRROR, D3D12_TEXTURE_ADDRESS_MODE_CLAMP,
    D3D12_TEXTURE_ADDRESS_MODE_BORDER, D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE};

// Positions on the 1/256-texel grid of every level, where the emitted code's snapping
// and the reference's exact weights agree on which texels weigh.
float gridPosition(std::mt19937& random) {
  return float(std::uniform_int_distribution<int>(-700, 900)(random)) / 256;
}

// Which texels a sample reads: the reference's positively weighted texels
// are exactly the emitted code's valid taps, over every address mode on each axis,
// point and bilinear filters, one and two levels, offsets, odd sizes, and
// LODs at and beyond the view's ends.
TEST(MipMetadataFilter, TapsReadTheReferenceTexels) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const D3D12_FILTER filters[] = {kPoint, kLinear, kLinearMipOnly, kMinLinear, kMagLinear};
  const float lods[] = {-2.0f, 0.0f, 0.5f, 1.0f, 1.25f, 1.75f, 2.0f, 2.5f, 7.0f};
  std::vector<TapCase> cases;
  for (int n = 0; n < 400; ++n) {
    TapCase c;
    c.filter = filters[n % 5];
    c.modes[0] = kModes[n % 5];
    c.modes[1] = kModes[(n / 5) % 5];
    c.width = std::uniform_int_distribution<std::uint32_t>(1, 9)(random);
    c.height = std::uniform_int_distribution<std::uint32_t>(1, 9)(random);
    c.mips = std::uniform_int_distribution<std::uint32_t>(1, 4)(random);
    c.lod = lods[std::uniform_int_distribution<int>(0, 8)(random)];
    c.u = gridPosition(random);
    c.v = gridPosition(random);
    if (n % 4 == 0) c.offsets[0] = std::uniform_int_distribution<int>(-8, 7)(random);
    if (n % 4 == 1) c.offsets[1] = std::uniform_int_distribution<int>(-8, 7)(random);
    cases.push_back(c);
  }
  const auto results = runTaps(cases, false);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(describe(cases[i]));
    EXPECT_EQ(emittedTexels(cases[i], results[i]), referenceTexels(cases[i]));
  }
}

// A gather's four taps are the reference gather's texels in its corner
// order, border texels invalid, whatever their weight.
TEST(MipMetadataFilter, GatherTapsAreTheReferenceQuad) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<TapCase> cases;
  for (int n = 0; n < 100; ++n) {
    TapCase c;
    c.modes[0] = kModes[n % 5];
    c.modes[1] = kModes[(n / 5) % 5];
    c.width = std::uniform_int_distribution<std::uint32_t>(1, 9)(random);
    c.height = std::uniform_int_distribution<std::uint32_t>(1, 9)(random);
    c.u = gridPosition(random);
    c.v = gridPosition(random);
    c.offsets[n % 2] = std::uniform_int_distribution<int>(-8, 7)(random);
    cases.push_back(c);
  }
  const auto results = runTaps(cases, true);
  ASSERT_EQ(results.size(), cases.size());
  // The gather's k-th value is the texel at corner (0,1), (1,1), (1,0), (0,0);
  // the emitted code's tap t is corner (t & 1, t >> 1).
  const std::uint32_t tapOfGather[4] = {2, 3, 1, 0};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TapCase& c = cases[i];
    SCOPED_TRACE(describe(c));
    ASSERT_EQ(results[i][0], 4u);
    oracle::Texture texture(tapTexture(c));
    for (std::uint32_t y = 0; y < c.height; ++y)
      for (std::uint32_t x = 0; x < c.width; ++x)
        texture.write({0, 0, x, y}, {bits(float(1 + x + y * c.width)), 0, 0, 0});
    oracle::TextureView view;
    view.texture = &texture;
    const oracle::SampleResult g = oracle::gatherTexture(view, tapSampler(c), tapRequest(c), 0);
    for (std::uint32_t k = 0; k < 4; ++k) {
      const std::uint32_t* w = &results[i][1 + tapOfGather[k] * kTapWords];
      SCOPED_TRACE("corner " + std::to_string(k));
      EXPECT_EQ(w[0], 0u);
      const float texel = real(g.value[k]);
      EXPECT_EQ(w[1], texel > 0 ? 1u : 0u);
      if (texel > 0) {
        EXPECT_EQ(float(1 + w[2] + w[3] * c.width), texel);
      }
    }
  }
}

// Anisotropic probes spread along the major axis, centred on the sample, as
// many as the footprint's ratio allows under the sampler's limit: with
// axis-aligned footprints the probes fall on the 1/256-texel grid, and their
// texels are the reference's.
TEST(MipMetadataFilter, AnisotropicProbesReadTheReferenceTexels) {
  struct Case {
    const char* what;
    float dx[2], dy[2];  // texels of the 64 x 64 texture
    std::uint32_t maxAnisotropy;
    D3D12_TEXTURE_ADDRESS_MODE mode;
  };
  const Case kCases[] = {
      {"eight probes along u", {8, 0}, {0, 1}, 16, D3D12_TEXTURE_ADDRESS_MODE_WRAP},
      {"eight probes along v", {1, 0}, {0, 8}, 16, D3D12_TEXTURE_ADDRESS_MODE_CLAMP},
      {"four probes by the limit", {8, 0}, {0, 1}, 4, D3D12_TEXTURE_ADDRESS_MODE_MIRROR},
      {"two probes on level 2", {8, 0}, {0, 4}, 16, D3D12_TEXTURE_ADDRESS_MODE_BORDER},
      {"sixteen probes", {16, 0}, {0, 1}, 16, D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE},
      {"one probe", {2, 0}, {0, 2}, 16, D3D12_TEXTURE_ADDRESS_MODE_WRAP},
  };
  constexpr float kSize = 64;
  const float positions[][2] = {{0.5f, 0.5f}, {1.0f / 64, 63.0f / 64}, {-0.25f, 1.125f}};
  std::vector<TapCase> cases;
  std::vector<const char*> names;
  for (const Case& k : kCases) {
    for (const auto& p : positions) {
      TapCase c;
      c.filter = kAnisotropic;
      c.modes[0] = c.modes[1] = k.mode;
      c.width = c.height = std::uint32_t(kSize);
      c.mips = 4;
      c.u = p[0];
      c.v = p[1];
      c.dx[0] = k.dx[0] / kSize, c.dx[1] = k.dx[1] / kSize;
      c.dy[0] = k.dy[0] / kSize, c.dy[1] = k.dy[1] / kSize;
      c.maxAnisotropy = k.maxAnisotropy;
      cases.push_back(c);
      names.push_back(k.what);
    }
  }
  const auto results = runTaps(cases, false, true, kMostAnisotropicTaps);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(names[i]) + ": " + describe(cases[i]));
    EXPECT_EQ(emittedTexels(cases[i], results[i]), referenceTexels(cases[i], true));
  }
}

// ---------------------------------------------------------------------------
// Cube taps.

// D3D12's face layout: the direction through face coordinates (s, t) in
// [-1, 1] of each face (+X, -X, +Y, -Y, +Z, -Z).
std::array<float, 3> faceDirection(std::uint32_t face, float s, float t) {
  switch (face) {
    case 0:
      return {1, -t, -s};
    case 1:
      return {-1, -t, s};
    case 2:
      return {s, 1, t};
    case 3:
      return {s, -1, -t};
    case 4:
      return {s, -t, 1};
    default:
      return {-s, -t, -1};
  }
}

struct CubeTapCase {
  std::uint32_t face;
  float u, v;
  D3D12_FILTER filter = kPoint;
  float lod = 0;
  std::uint32_t size = 16, mips = 1;
  float axis[2] = {0, 0};
  std::uint32_t probes = 1;
};

constexpr std::uint32_t kCubeTapWords = 5;

// Cube taps of a footprint the case fixes (its axis and probe count, one
// level) or, with `select`, of the LOD the case gives.
std::vector<std::vector<std::uint32_t>> runCubeTaps(const std::vector<CubeTapCase>& cases, bool select,
                                                    std::uint32_t taps) {
  DeclarationPass collector;
  std::vector<std::vector<std::uint32_t>> words;
  for (const CubeTapCase& c : cases)
    words.push_back({orq::samplerstate::packedState(oracle::samplerDescription(c.filter)), c.size, c.mips,
                     bits(c.lod), bits(c.u), bits(c.v), c.face, bits(c.axis[0]), bits(c.axis[1]), c.probes});
  return runSiteCode(10, words, [&](mip::SiteEmitter& emit, const SiteInputs& in) {
    const mip::SamplingState state{in.word(0), "0.000000e+00", "-1.000000e+03", "1.000000e+03"};
    mip::FilterFootprint f;
    if (select) {
      mip::FilterLodRequest lod;
      lod.textureSize = {in.word(1), in.word(1)};
      lod.ddx = lod.ddy = {"0.000000e+00", "0.000000e+00"};
      lod.mipCount = in.word(2);
      lod.explicitLod = in.real(3);
      lod.strictLod = true;
      f = mip::selectFilterLod(collector.pass, emit, state, lod);
    } else {
      f = {{in.real(7), in.real(8)}, in.word(9),    "0", "0", "1", "false", "1", in.word(9), in.word(9),
           "0.000000e+00",           "0.000000e+00"};
    }
    std::vector<SiteOutput> out = {{"i32", f.tapCount}};
    for (std::uint32_t tap = 0; tap < taps; ++tap) {
      mip::FilterTapRequest request;
      request.textureSize = {in.word(1), in.word(1)};
      request.coordinates = {in.real(4), in.real(5)};
      request.tapIndex = std::to_string(tap);
      request.face = in.word(6);
      const mip::FilterTap t = mip::buildFilterFootprint(collector.pass, emit, state, f, request);
      for (const auto& [type, value] : std::initializer_list<std::pair<const char*, const std::string&>>{
               {"i32", t.level}, {"i1", t.valid}, {"i32", t.face}, {"i32", t.x}, {"i32", t.y}})
        out.push_back({type, value});
    }
    return out;
  });
}

// Probes spread off the sample's face land on the face their direction
// meets, at that face's coordinates: every face, past each of its edges
// and corners, the reference sampler's face selection deciding.
TEST(MipMetadataFilter, CubeProbesOffTheFaceLandOnTheFaceTheyMeet) {
  const float kOff[][2] = {{-0.1f, 0.5f}, {1.1f, 0.5f},  {0.5f, -0.1f}, {0.5f, 1.15f},
                           {1.1f, 1.2f},  {-0.2f, 1.1f}, {0.3f, 0.7f}};
  std::vector<CubeTapCase> cases;
  for (std::uint32_t face = 0; face < 6; ++face)
    for (const auto& p : kOff) {
      // Two probes half the axis apart around the position: the first at
      // the position itself.
      CubeTapCase c{face, p[0] + 0.25f * 0.5f, p[1]};
      c.axis[0] = 0.5f;
      c.probes = 2;
      cases.push_back(c);
    }
  const auto results = runCubeTaps(cases, false, 1);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CubeTapCase& c = cases[i];
    const float u = c.u - 0.25f * 0.5f;
    SCOPED_TRACE("face " + std::to_string(c.face) + " at " + std::to_string(u) + ", " + std::to_string(c.v));
    const std::array<float, 3> d = faceDirection(c.face, 2 * u - 1, 2 * c.v - 1);
    const oracle::CubeFaceCoordinates expected = oracle::selectCubeFace(d[0], d[1], d[2]);
    const std::uint32_t* w = &results[i][1];
    EXPECT_EQ(w[1], 1u);
    EXPECT_EQ(w[2], expected.face);
    EXPECT_EQ(std::int32_t(w[3]), std::int32_t(std::floor(expected.u * c.size)));
    EXPECT_EQ(std::int32_t(w[4]), std::int32_t(std::floor(expected.v * c.size)));
  }
  // The position (-0.1, 0.5) on +X meets +Z at (11/12, 1/2).
  EXPECT_EQ(results[0][1 + 2], 4u);
  EXPECT_EQ(results[0][1 + 3], 14u);
}

// A cube sample's taps on its own face are the reference's texels there,
// at both levels of a linear mip filter; taps one step off the face are
// left to the caller (the reference reads the neighbour there).
TEST(MipMetadataFilter, CubeTapsOnTheFaceReadTheReferenceTexels) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const D3D12_FILTER filters[] = {kPoint, kLinear, kLinearMipOnly, kMinLinear};
  const float lods[] = {0.0f, 0.5f, 1.0f, 1.25f, 2.0f};
  std::vector<CubeTapCase> cases;
  for (int n = 0; n < 96; ++n) {
    // A face position on the 1/256-texel grid of every level.
    const std::uint32_t face = n % 6;
    const float s = float(std::uniform_int_distribution<int>(1, 255)(random)) / 256;
    const float t = float(std::uniform_int_distribution<int>(1, 255)(random)) / 256;
    CubeTapCase c{face, s, t, filters[n % 4], lods[(n / 4) % 5], 8, 3};
    cases.push_back(c);
  }
  const auto results = runCubeTaps(cases, true, kMostTaps);
  ASSERT_EQ(results.size(), cases.size());
  std::size_t compared = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CubeTapCase& c = cases[i];
    SCOPED_TRACE("face " + std::to_string(c.face) + " at " + std::to_string(c.u) + ", " +
                 std::to_string(c.v) + " filter " + std::to_string(c.filter) + " lod " +
                 std::to_string(c.lod));
    oracle::Texture texture({oracle::TextureKind::textureCube, c.size, c.size, 1, 6, c.mips});
    const std::array<float, 3> d = faceDirection(c.face, 2 * c.u - 1, 2 * c.v - 1);
    const oracle::CubeFaceCoordinates place = oracle::selectCubeFace(d[0], d[1], d[2]);
    ASSERT_EQ(place.face, c.face);
    // the emitted code's taps on the face, and whether one lies off it on both axes
    // (a corner the reference averages with the face's own corner texel).
    std::set<TexelKey> emitted;
    bool corner = false;
    for (std::uint32_t tap = 0; tap < std::min(results[i][0], kMostTaps); ++tap) {
      const std::uint32_t* w = &results[i][1 + tap * kCubeTapWords];
      EXPECT_EQ(w[2], c.face) << "tap " << tap;
      if (!w[1]) continue;
      const std::int32_t x = std::int32_t(w[3]), y = std::int32_t(w[4]);
      const std::int32_t n = std::int32_t(texture.width(w[0]));
      const bool outX = x < 0 || x >= n, outY = y < 0 || y >= n;
      EXPECT_TRUE(x >= -1 && x <= n && y >= -1 && y <= n) << "tap " << tap;
      corner = corner || (outX && outY);
      if (!outX && !outY) emitted.insert({w[0], x, y});
    }
    if (corner) continue;
    oracle::TextureView view;
    view.texture = &texture;
    const D3D12_SAMPLER_DESC2 sampler =
        oracle::samplerDescription(c.filter, D3D12_TEXTURE_ADDRESS_MODE_CLAMP);
    oracle::SampleRequest request;
    request.coordinates = {d[0], d[1], d[2], 0};
    request.lod = c.lod;
    std::set<TexelKey> reference;
    for (std::uint32_t level = 0; level < c.mips; ++level)
      for (std::uint32_t y = 0; y < texture.width(level); ++y)
        for (std::uint32_t x = 0; x < texture.width(level); ++x) {
          const oracle::TexelAddress at{level, c.face, x, y};
          texture.write(at, {bits(1.0f), 0, 0, 0});
          if (real(oracle::sampleTexture(view, sampler, request).value[0]) > 0)
            reference.insert({level, x, y});
          texture.write(at, {});
        }
    EXPECT_EQ(emitted, reference);
    ++compared;
  }
  EXPECT_GT(compared, cases.size() / 2);
}

}  // namespace
