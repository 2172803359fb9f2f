// Samples through minimum and maximum reduction samplers, rewritten into
// level taps folded with FMin or FMax, run on the shader interpreter: the
// shader before the rewrite on the full D3D12 sampler, after it on the
// host's, which averages where D3D12 reduces. The frame's static-sampler
// section does not call the emulation yet, so a small site harness puts the
// region in place of the sample call as that section would.
#include "driver/dxil/passes/mip-metadata-reduction.h"
#include "driver/dxil/passes/mip-metadata-border.h"
#include "driver/dxil/passes/mip-metadata-sampler-handles.h"
#include "driver/dxil/raw-call.h"
#include "oracle/dxil-fixtures.h"
#include "oracle/llvm-oracle.h"
#include "oracle/reference-sampler.h"
#include "oracle/shader-interpreter.h"
#include "tests/dxil/mip-metadata-sample-run.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

namespace {

namespace mip = orq::ddi::mip;
namespace oracle = orq::oracle;
using oracle::ShaderResourceClass;
using orq::ddi::FeedbackStaticSampler;
using orq::ddi::MipDescriptorRange;
using orq::ddi::RawCall;
namespace samplerun = orq::samplerun;
using namespace orq::samplerun;

constexpr std::uint32_t kReductionFlag = 0x20;
constexpr std::uint32_t kTextureSize = 32;
constexpr std::uint32_t kMips = 6;

FeedbackStaticSampler staticRecord(const D3D12_SAMPLER_DESC2& s) {
  return samplerun::staticRecord(s, kReductionFlag);
}

// The companions read single texels: a tap is then one texel of the level
// the emulation chose, and the fold is the reduction over the taps.
D3D12_SAMPLER_DESC2 companionOf(const D3D12_SAMPLER_DESC2& s) {
  D3D12_SAMPLER_DESC2 c = s;
  c.Filter = D3D12_FILTER_MIN_MAG_MIP_POINT;
  return c;
}

// The operation the fixture's sample call performs.
enum class Operation {
  grad,
  level,
  implicit,
  bias
};

// The fixture with its texture of that kind, and its sampleGrad replaced by
// the operation asked for.
std::string shaderText(Operation operation, oracle::TextureKind kind = oracle::TextureKind::texture2D) {
  std::string text(oracle::dxilFixture("reduction-sample"));
  const std::string k = std::to_string(std::uint32_t(kind));
  for (auto [from, to] :
       {std::pair<std::string, std::string>{"%dx.types.ResourceProperties { i32 2, i32 1033 }",
                                            "%dx.types.ResourceProperties { i32 " + k + ", i32 1033 }"},
        {"i32 0, i32 1, i32 1, i32 2, i32 0, !6}", "i32 0, i32 1, i32 1, i32 " + k + ", i32 0, !6}"}})
    text.replace(text.find(from), from.size(), to);
  const std::string grad =
      "@dx.op.sampleGrad.f32(i32 63, %dx.types.Handle %tex, %dx.types.Handle %smp, float %u, float %v, "
      "float %w, float %index, i32 0, i32 0, i32 0, float %dxu, float %dxv, float %dxw, float %dyu, float "
      "%dyv, float %dyw, float %clamp)";
  const std::string common =
      "(%dx.types.Handle %tex, %dx.types.Handle %smp, float %u, float %v, float %w, float %index, i32 0, i32 "
      "0, "
      "i32 0, ";
  const std::string replacement =
      operation == Operation::level ? "@dx.op.sampleLevel.f32(i32 62, " + common.substr(1) + "float %lod)"
      : operation == Operation::implicit ? "@dx.op.sample.f32(i32 60, " + common.substr(1) + "float %clamp)"
      : operation == Operation::bias
          ? "@dx.op.sampleBias.f32(i32 61, " + common.substr(1) + "float %lod, float %clamp)"
          : grad;
  text.replace(text.find(grad), grad.size(), replacement);
  return text;
}

// What the static-sampler section does at a reduction site: the call as it
// stands in a block of its own, its used components, the region, and the
// uses redefined with the merged values. "" when the emulation declines.
// A heap sampler passes its range and no record; its flag word is row 0 of
// ORQ_BorderFlag.
std::string emulatedModule(const std::string& text, const MipDescriptorRange& range,
                           const FeedbackStaticSampler& record,
                           oracle::TextureKind kind = oracle::TextureKind::texture2D,
                           bool missingView = false, const MipDescriptorRange* heapSampler = nullptr,
                           const std::function<void(mip::Pass&, mip::Binding&)>& tweak = {}) {
  std::vector<MipDescriptorRange> ranges{range};
  if (heapSampler) ranges.push_back(*heapSampler);
  const std::vector<std::uint64_t> direct;
  const std::vector<FeedbackStaticSampler> statics{record};
  bool finalize = false;
  mip::Pass pass(text, ranges, direct, heapSampler ? nullptr : &statics, kHostValue, finalize);
  pass.applies();
  EXPECT_TRUE(pass.scan());
  std::uint64_t line = 0;
  while (line < pass.model.lines.size() && pass.model.lines[line].find("  %s = call") != 0) ++line;
  RawCall call;
  EXPECT_TRUE(orq::ddi::rawCall(pass.model.lines[line], call));
  mip::Binding texture;
  texture.resource.kind = std::uint32_t(kind);
  texture.resource.lowerBound = 1;
  texture.resource.rangeSize = 1;
  texture.resource.recordName = "!5";
  texture.indexValue = "1";
  texture.properties =
      "%dx.types.ResourceProperties { i32 " + std::to_string(std::uint32_t(kind)) + ", i32 1033 }";

  if (tweak) tweak(pass, texture);
  std::string site;
  mip::SiteEmitter emit(pass.sitePrefix("."), site);
  const std::string entry = emit.label("reduction.normal");
  emit.line("  br label " + entry);
  emit.beginBlock("reduction.normal");
  site += orq::ddi::rawRender(call, call.args, call.result, true);
  mip::ReductionSite reduction;
  reduction.call = &call;
  reduction.op = call.args[0] == "i32 62"   ? orq::ddi::DxilOp::SampleLevel
                 : call.args[0] == "i32 60" ? orq::ddi::DxilOp::Sample
                 : call.args[0] == "i32 61" ? orq::ddi::DxilOp::SampleBias
                                            : orq::ddi::DxilOp::SampleGrad;
  reduction.kind = texture.resource.kind;
  reduction.explicitLod = reduction.op == orq::ddi::DxilOp::SampleLevel;
  reduction.missingView = missingView;
  reduction.texture = &texture;
  reduction.textureRange = &ranges[0];
  reduction.samplerType = "%struct.SamplerState* undef";
  mip::Binding sampler;
  sampler.resource.kind = 14;
  sampler.resource.rangeSize = 1;
  sampler.indexValue = "0";
  std::string flags;
  if (heapSampler) {
    EXPECT_TRUE(mip::openDescriptorMetadata(pass, emit, sampler, ranges[1], reduction.access));
    flags = mip::loadBorderFlag(pass, emit, 0);
    reduction.companionBase = heapSampler->parameter;
  } else {
    EXPECT_TRUE(mip::openDescriptorMetadata(pass, emit, texture, ranges[0], reduction.access));
  }
  const std::vector<mip::SampleUse>& uses = pass.resultExtracts[line];
  std::map<std::uint32_t, std::string> components;
  for (const mip::SampleUse& use : uses)
    if (!components.count(use.component))
      components[use.component] =
          mip::emitResidencyStatusCheck(pass, emit, call.type, call.result, use.component);
  std::string done;
  if (!mip::emulateReductionSample(pass, emit, reduction, entry, flags, heapSampler ? nullptr : &statics[0],
                                   components, done))
    return {};
  site.pop_back();
  pass.lineReplacements[line] = site;
  const std::string element = call.type == "%dx.types.ResRet.f16" ? "half" : "float";
  for (const mip::SampleUse& use : uses) {
    const std::string& value = components[use.component];
    if (use.component == orq::ddi::kStatusComponent)
      mip::redefineSampleResult(pass, use, value);
    else
      pass.lineReplacements[use.line] =
          "  " + use.value + " = select i1 true, " + element + " " + value + ", " + element + " " + value;
  }
  std::string out;
  EXPECT_TRUE(pass.assemble(out));
  return out;
}

// A texture of distinct random texels in every mip.
oracle::Texture randomTexture(std::mt19937& random,
                              oracle::TextureKind kind = oracle::TextureKind::texture2D) {
  return samplerun::randomTexture(random, kind, kTextureSize, kMips);
}

// The words a run of the shader wrote.
using ShaderRun = std::vector<std::uint8_t>;

// A run with the view's record and the companion (by default the sampler
// read texel by texel) bound, whether the shader reads them or not.
ShaderRun runShader(const std::string& text, const oracle::TextureView& view,
                    const D3D12_SAMPLER_DESC2& sampler, const std::vector<Operands>& cases, bool host,
                    const D3D12_SAMPLER_DESC2* companionState = nullptr,
                    const std::vector<oracle::ShaderBinding>& extra = {}) {
  samplerun::SampleBindings b;
  b.view = view;
  b.sampler = &sampler;
  b.companions = {companionState ? *companionState : companionOf(sampler)};
  b.viewRecord = viewRecord(view);
  b.extra = extra;
  return samplerun::runSamples(text, cases, b, host);
}

float real(std::uint32_t word) {
  return std::bit_cast<float>(word);
}

D3D12_SAMPLER_DESC2 reductionSampler(D3D12_FILTER filter, D3D12_TEXTURE_ADDRESS_MODE mode) {
  D3D12_SAMPLER_DESC2 s = oracle::samplerDescription(filter, mode);
  s.MaxLOD = 1000;
  return s;
}

// Runs the cases before and after the rewrite and compares every word.
void expectSameAsD3D12(Operation operation, const oracle::TextureView& view,
                       const D3D12_SAMPLER_DESC2& sampler, const std::vector<Operands>& cases,
                       std::int32_t unclampedSpace = -1) {
  const oracle::TextureKind kind = view.texture->description().kind;
  const std::string text = shaderText(operation, kind);
  const std::string out = emulatedModule(text, textureRange(unclampedSpace), staticRecord(sampler), kind);
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(oracle::verifyModuleText(out), "");
  const ShaderRun before = runShader(text, view, sampler, cases, false);
  const ShaderRun after = runShader(out, view, sampler, cases, true);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + " lod " + std::to_string(cases[i].lod));
    for (std::uint32_t w = 0; w < 5; ++w)
      EXPECT_EQ(resultWord(after, i, w), resultWord(before, i, w)) << "word " << w;
  }
}

struct FilterCase {
  const char* what;
  D3D12_FILTER filter;
  D3D12_TEXTURE_ADDRESS_MODE mode;
};

// Point filters at every level: a tap is the one texel D3D12 reduces over,
// so the emulation gives D3D12's answer on a host that averages, at every
// LOD from below the first mip to past the last, through views that hide
// mips and clamp their LOD.
TEST(MipMetadataReduction, PointFiltersAtEveryMipMatchD3D12) {
  const FilterCase kFilters[] = {
      {"minimum point", D3D12_FILTER_MINIMUM_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_WRAP},
      {"maximum point", D3D12_FILTER_MAXIMUM_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_CLAMP},
      {"minimum point, mirrored", D3D12_FILTER_MINIMUM_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_MIRROR},
  };
  const std::uint32_t seed = std::random_device{}();
  std::printf("reduction point-filter seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  oracle::Texture texture = randomTexture(random);
  std::uniform_real_distribution<float> coordinate(-1.5f, 2.5f);
  struct ViewCase {
    const char* what;
    std::uint32_t mostDetailedMip, mipLevels;
    float minLodClamp;
  };
  const ViewCase kViews[] = {{"every mip", 0, 0xFFFFFFFFu, 0},
                             {"four mips clamped at 1.5", 0, 4, 1.5f},
                             {"from mip 1", 1, 0xFFFFFFFFu, 0}};
  for (const FilterCase& f : kFilters)
    for (const ViewCase& v : kViews) {
      SCOPED_TRACE(std::string(f.what) + ", " + v.what);
      oracle::TextureView view{&texture, v.mostDetailedMip, v.mipLevels};
      view.minLodClamp = v.minLodClamp;
      std::vector<Operands> cases(kThreads);
      for (std::uint32_t i = 0; i < kThreads; ++i) {
        cases[i].coordinates[0] = coordinate(random);
        cases[i].coordinates[1] = coordinate(random);
        // Every whole and half level and a fraction either side of each.
        cases[i].lod = -1.0f + 0.125f * float(i) + (i % 3 == 0 ? 0.01f : 0.0f);
      }
      expectSameAsD3D12(Operation::level, view, reductionSampler(f.filter, f.mode), cases);
    }
}

// Gradients of every direction and anisotropy: the LOD and mip the
// emulation works out from them are D3D12's, and a point or linear filter
// takes one tap whatever maximum anisotropy its description holds.
TEST(MipMetadataReduction, GradientsSelectD3D12sLevel) {
  const std::uint32_t seed = std::random_device{}();
  std::printf("reduction gradient seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  oracle::Texture texture = randomTexture(random);
  const oracle::TextureView view{&texture};
  std::uniform_real_distribution<float> coordinate(0.0f, 1.0f), angle(0.0f, 6.2831853f), length(-1.5f, 6.0f),
      ratio(1.0f, 8.0f);
  for (D3D12_FILTER filter :
       {D3D12_FILTER_MINIMUM_MIN_MAG_MIP_POINT, D3D12_FILTER_MAXIMUM_MIN_MAG_MIP_POINT}) {
    D3D12_SAMPLER_DESC2 sampler = reductionSampler(filter, D3D12_TEXTURE_ADDRESS_MODE_WRAP);
    sampler.MaxAnisotropy = 16;
    sampler.MipLODBias = 0.25f;
    std::vector<Operands> cases;
    while (cases.size() < kThreads) {
      Operands c;
      c.coordinates[0] = coordinate(random);
      c.coordinates[1] = coordinate(random);
      const float major = std::exp2(length(random)), minor = major / ratio(random), a = angle(random);
      const float size = float(kTextureSize);
      // The footprint's axes in texels, turned by the angle, then
      // normalized; every fourth case keeps them on the texture's axes.
      const bool aligned = cases.size() % 4 == 0;
      const float cs = aligned ? 1.0f : std::cos(a), sn = aligned ? 0.0f : std::sin(a);
      c.ddx[0] = major * cs / size, c.ddx[1] = major * sn / size;
      c.ddy[0] = -minor * sn / size, c.ddy[1] = minor * cs / size;
      c.clamp = cases.size() % 8 == 1 ? 2.0f : 0.0f;
      oracle::SampleRequest request;
      for (std::uint32_t i = 0; i < 2; ++i) request.ddx[i] = c.ddx[i], request.ddy[i] = c.ddy[i];
      request.lodClamp = c.clamp;
      // Levels within rounding of a boundary between mips are left out:
      // D3D12 fixes the LOD only to its 1/256 step.
      const float lod = oracle::calculateTextureLod(view, sampler, request, true);
      if (std::fabs(lod - std::floor(lod) - 0.5f) < 0.02f) continue;
      cases.push_back(c);
    }
    SCOPED_TRACE(filter == D3D12_FILTER_MINIMUM_MIN_MAG_MIP_POINT ? "minimum" : "maximum");
    expectSameAsD3D12(Operation::grad, view, sampler, cases);
  }
}

// Linear filters at every mip, sampled at texel centres of that mip: D3D12
// reduces over the one texel of non-zero weight there, and so do the taps.
TEST(MipMetadataReduction, LinearFiltersAtTexelCentresMatchD3D12) {
  const std::uint32_t seed = std::random_device{}();
  std::printf("reduction linear-filter seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  oracle::Texture texture = randomTexture(random);
  const oracle::TextureView view{&texture};
  for (D3D12_FILTER filter :
       {D3D12_FILTER_MINIMUM_MIN_MAG_MIP_LINEAR, D3D12_FILTER_MAXIMUM_MIN_MAG_MIP_LINEAR}) {
    std::vector<Operands> cases(kThreads);
    for (std::uint32_t i = 0; i < kThreads; ++i) {
      const std::uint32_t mip = i % kMips, size = texture.width(mip);
      std::uniform_int_distribution<std::uint32_t> texel(0, size - 1);
      cases[i].coordinates[0] = (float(texel(random)) + 0.5f) / float(size);
      cases[i].coordinates[1] = (float(texel(random)) + 0.5f) / float(size);
      cases[i].lod = float(mip);
    }
    SCOPED_TRACE(filter == D3D12_FILTER_MINIMUM_MIN_MAG_MIP_LINEAR ? "minimum" : "maximum");
    expectSameAsD3D12(Operation::level, view, reductionSampler(filter, D3D12_TEXTURE_ADDRESS_MODE_CLAMP),
                      cases);
  }
}

// The merged values are the taps': through a companion that borders with
// zeros, samples outside the texture read zeros after the rewrite, and a view
// without mips keeps the call's own values.
TEST(MipMetadataReduction, ValuesComeFromTheTapsWhereTheRegionRuns) {
  std::mt19937 random(7);
  oracle::Texture texture = randomTexture(random);
  const D3D12_SAMPLER_DESC2 sampler =
      reductionSampler(D3D12_FILTER_MINIMUM_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_WRAP);
  D3D12_SAMPLER_DESC2 bordering = companionOf(sampler);
  bordering.AddressU = bordering.AddressV = D3D12_TEXTURE_ADDRESS_MODE_BORDER;
  std::vector<Operands> cases(kThreads);
  for (std::uint32_t i = 0; i < kThreads; ++i) {
    cases[i].coordinates[0] = 1.25f + float(i) / 128;
    cases[i].coordinates[1] = 0.5f;
    cases[i].lod = float(i % kMips);
  }
  const std::string text = shaderText(Operation::level);
  const std::string out = emulatedModule(text, textureRange(-1), staticRecord(sampler));
  ASSERT_FALSE(out.empty());
  const oracle::TextureView view{&texture};
  const ShaderRun before = runShader(text, view, sampler, cases, false);
  const ShaderRun after = runShader(out, view, sampler, cases, true, &bordering);
  oracle::TextureView empty{&texture, 0, 0};
  const ShaderRun skipped = runShader(out, empty, sampler, cases, true, &bordering);
  const ShaderRun emptyBefore = runShader(text, empty, sampler, cases, false);
  for (std::uint32_t i = 0; i < kThreads; ++i) {
    for (std::uint32_t w = 0; w < 4; ++w) {
      EXPECT_EQ(resultWord(after, i, w), 0u) << i;
      EXPECT_NE(resultWord(before, i, w), 0u) << i;
      EXPECT_EQ(resultWord(skipped, i, w), resultWord(emptyBefore, i, w)) << i;
    }
    EXPECT_EQ(resultWord(after, i, 4), 1u) << i;
  }
}

// The other kinds of texture: 1D footprints, volumes and cube directions
// projected onto their face take D3D12's level from their gradients, and
// arrays keep their slice.
TEST(MipMetadataReduction, EveryKindOfTextureSelectsD3D12sLevel) {
  using oracle::TextureKind;
  const std::uint32_t seed = std::random_device{}();
  std::printf("reduction kinds seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f), length(-1.5f, 5.0f);
  for (TextureKind kind : {TextureKind::texture1D, TextureKind::texture1DArray, TextureKind::texture2DArray,
                           TextureKind::texture3D, TextureKind::textureCube, TextureKind::textureCubeArray}) {
    SCOPED_TRACE("kind " + std::to_string(std::uint32_t(kind)));
    oracle::Texture texture = randomTexture(random, kind);
    const oracle::TextureView view{&texture};
    D3D12_SAMPLER_DESC2 sampler =
        reductionSampler(D3D12_FILTER_MINIMUM_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_WRAP);
    sampler.MaxAnisotropy = 16;
    const bool cube = kind == TextureKind::textureCube || kind == TextureKind::textureCubeArray;
    std::vector<Operands> cases;
    while (cases.size() < kThreads) {
      Operands c;
      for (float& x : c.coordinates) x = cube ? unit(random) : 0.5f + unit(random);
      // Slices as whole numbers within the array.
      const std::uint32_t slice =
          kind == TextureKind::texture1DArray                                            ? 1
          : kind == TextureKind::texture2DArray || kind == TextureKind::textureCubeArray ? (cube ? 3 : 2)
                                                                                         : 4;
      if (slice < 4) c.coordinates[slice] = float(cases.size() % (cube ? 2 : 3));
      const float scale = std::exp2(length(random)) / float(kTextureSize);
      for (std::uint32_t i = 0; i < 3; ++i) c.ddx[i] = scale * unit(random), c.ddy[i] = scale * unit(random);
      // Nearly parallel derivatives span no ellipse, and D3D12 leaves
      // their LOD to the hardware: they are left out.
      const std::uint32_t axes = kind == TextureKind::texture1D || kind == TextureKind::texture1DArray ? 1
                                 : kind == TextureKind::texture2DArray                                 ? 2
                                                                                                       : 3;
      double dx[3], dy[3];
      for (std::uint32_t i = 0; i < 3; ++i) dx[i] = c.ddx[i], dy[i] = c.ddy[i];
      if (cube) {
        // On the face: the quotient rule on the two minor components over
        // the major one; directions near an edge between faces are left
        // out too.
        double a[3];
        for (std::uint32_t i = 0; i < 3; ++i) a[i] = std::fabs(c.coordinates[i]);
        const std::uint32_t m = a[2] >= a[0] && a[2] >= a[1] ? 2 : a[1] >= a[0] ? 1 : 0;
        const std::uint32_t s0 = m == 0 ? 1 : 0, s1 = m == 2 ? 1 : 2;
        if (std::max(a[s0], a[s1]) > 0.9 * a[m]) continue;
        auto face = [&](double* d) {
          const double g = a[m], dm = c.coordinates[m] < 0 ? -d[m] : d[m];
          const double u = (g * d[s0] - c.coordinates[s0] * dm) / (g * g);
          const double v = (g * d[s1] - c.coordinates[s1] * dm) / (g * g);
          d[0] = u, d[1] = v, d[2] = 0;
        };
        face(dx);
        face(dy);
      }
      double xx = 0, xy = 0, yy = 0;
      for (std::uint32_t i = 0; i < axes; ++i) xx += dx[i] * dx[i], xy += dx[i] * dy[i], yy += dy[i] * dy[i];
      if (axes > 1 && xx * yy - xy * xy <= xx * yy * 0x1p-8) continue;
      oracle::SampleRequest request;
      for (std::uint32_t i = 0; i < 4; ++i) request.coordinates[i] = c.coordinates[i];
      for (std::uint32_t i = 0; i < 3; ++i) request.ddx[i] = c.ddx[i], request.ddy[i] = c.ddy[i];
      const float lod = oracle::calculateTextureLod(view, sampler, request, true);
      if (std::fabs(lod - std::floor(lod) - 0.5f) < 0.02f) continue;
      cases.push_back(c);
    }
    expectSameAsD3D12(Operation::grad, view, sampler, cases);
  }
}

// Where the range has a view without the minimum-LOD clamp, the taps read
// it at the level the emulation clamped itself: the call's own view may
// then hold anything. The view's record is added to the module once.
TEST(MipMetadataReduction, TapsReadTheUnclampedView) {
  constexpr std::int32_t kUnclampedSpace = -17;
  std::mt19937 random(11);
  oracle::Texture texture = randomTexture(random);
  oracle::TextureDescription blank;
  blank.width = blank.height = kTextureSize;
  blank.mipLevels = kMips;
  oracle::Texture zeros(blank);
  const D3D12_SAMPLER_DESC2 sampler =
      reductionSampler(D3D12_FILTER_MAXIMUM_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_WRAP);
  oracle::TextureView clamped{&texture};
  clamped.minLodClamp = 1.5f;
  std::vector<Operands> cases(kThreads);
  std::uniform_real_distribution<float> coordinate(0.0f, 1.0f);
  for (std::uint32_t i = 0; i < kThreads; ++i) {
    cases[i].coordinates[0] = coordinate(random);
    cases[i].coordinates[1] = coordinate(random);
    cases[i].lod = float(i % 8) * 0.75f;
  }
  const std::string text = shaderText(Operation::level);
  const std::string out = emulatedModule(text, textureRange(kUnclampedSpace), staticRecord(sampler));
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(oracle::verifyModuleText(out), "");
  EXPECT_NE(out.find("!\"ORQ_UnclampedView\", i32 -17, i32 1, i32 1, i32 2"), std::string::npos);
  // The call's own view reads zeros; the metadata still describes it.
  oracle::TextureView own{&zeros};
  own.minLodClamp = clamped.minLodClamp;
  oracle::ShaderBinding unclamped{ShaderResourceClass::srv, std::uint32_t(kUnclampedSpace), 1};
  unclamped.view = oracle::TextureView{&texture};
  const ShaderRun before = runShader(text, clamped, sampler, cases, false);
  const ShaderRun after = runShader(out, own, sampler, cases, true, nullptr, {unclamped});
  for (std::size_t i = 0; i < kThreads; ++i)
    for (std::uint32_t w = 0; w < 5; ++w)
      EXPECT_EQ(resultWord(after, i, w), resultWord(before, i, w)) << i << " " << w;
}

// A view whose minimum-LOD clamp hides every mip reads as a load at mip -1,
// zeros, with the missing-view option; a view that shows its mips is
// sampled as D3D12 does.
TEST(MipMetadataReduction, AViewWithoutVisibleMipsReadsZeros) {
  std::mt19937 random(13);
  oracle::Texture texture = randomTexture(random);
  const D3D12_SAMPLER_DESC2 sampler =
      reductionSampler(D3D12_FILTER_MINIMUM_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_WRAP);
  std::vector<Operands> cases(kThreads);
  for (std::uint32_t i = 0; i < kThreads; ++i) {
    cases[i].coordinates[0] = float(i) / kThreads;
    cases[i].coordinates[1] = 0.25f;
    cases[i].lod = float(i % kMips);
  }
  const std::string text = shaderText(Operation::level);
  const std::string out =
      emulatedModule(text, textureRange(-1), staticRecord(sampler), oracle::TextureKind::texture2D, true);
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(oracle::verifyModuleText(out), "");
  oracle::TextureView hidden{&texture};
  hidden.minLodClamp = float(kMips) + 1;
  const ShaderRun missing = runShader(out, hidden, sampler, cases, true);
  const oracle::TextureView shown{&texture};
  const ShaderRun before = runShader(text, shown, sampler, cases, false);
  const ShaderRun after = runShader(out, shown, sampler, cases, true);
  for (std::size_t i = 0; i < kThreads; ++i) {
    for (std::uint32_t w = 0; w < 4; ++w) EXPECT_EQ(resultWord(missing, i, w), 0u) << i;
    EXPECT_EQ(resultWord(missing, i, 4), 1u) << i;
    for (std::uint32_t w = 0; w < 5; ++w) EXPECT_EQ(resultWord(after, i, w), resultWord(before, i, w)) << i;
  }
}

// A descriptor-heap sampler's state comes from its metadata record, and the
// region runs only while ORQ_BorderFlag and the record ask for it. With its
// border colour replaced, a tap wholly on the border reads the sampler's own
// colour through the two companions (0 and 1 there), which the host, with
// only black and white borders, cannot give. The companions bracket colours
// within [0, 1], and so does the emulated border.
TEST(MipMetadataReduction, HeapSamplersReadTheirRecordAndBorderColour) {
  constexpr std::uint32_t kSamplerParameter = 1;
  constexpr std::uint32_t kRun = 0x20, kBorderReplaced = 0x2;
  constexpr std::uint32_t kDescriptorReduction = 0x4;  // row 0 of ORQ_BorderFlag
  std::mt19937 random(17);
  oracle::Texture texture = randomTexture(random);
  const oracle::TextureView view{&texture};
  D3D12_SAMPLER_DESC2 sampler =
      reductionSampler(D3D12_FILTER_MINIMUM_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_BORDER);
  const float colour[4] = {0.25f, 0.5f, 0.75f, 0.125f};
  std::memcpy(sampler.FloatBorderColor, colour, sizeof colour);
  MipDescriptorRange samplers{};
  samplers.parameter = kSamplerParameter;
  samplers.count = 1;
  samplers.sampler = 1;
  samplers.stride = 40;
  samplers.samplerRequirement = 1;
  samplers.unclampedSpace = -1;
  std::vector<Operands> cases(kThreads);
  std::uniform_real_distribution<float> coordinate(-0.5f, 1.5f);
  for (std::uint32_t i = 0; i < kThreads; ++i) {
    cases[i].coordinates[0] = coordinate(random);
    cases[i].coordinates[1] = coordinate(random);
    cases[i].lod = float(i % 8) * 0.7f;
  }
  const std::string text = shaderText(Operation::level);
  const std::string out = emulatedModule(text, textureRange(-1), staticRecord(sampler),
                                         oracle::TextureKind::texture2D, false, &samplers);
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(oracle::verifyModuleText(out), "");

  // The companions: transparent black and opaque white borders.
  D3D12_SAMPLER_DESC2 transparent = companionOf(sampler), white = companionOf(sampler);
  std::fill(std::begin(transparent.FloatBorderColor), std::end(transparent.FloatBorderColor), 0.0f);
  std::fill(std::begin(white.FloatBorderColor), std::end(white.FloatBorderColor), 1.0f);
  auto runAfter = [&](std::uint32_t recordFlags, std::uint32_t borderFlag) {
    std::vector<std::uint8_t> record(40, 0), flag(16, 0);
    const std::uint32_t words[10] = {recordFlags,
                                     0,
                                     std::bit_cast<std::uint32_t>(colour[0]),
                                     std::bit_cast<std::uint32_t>(colour[1]),
                                     std::bit_cast<std::uint32_t>(colour[2]),
                                     std::bit_cast<std::uint32_t>(colour[3]),
                                     orq::samplerstate::packedState(sampler),
                                     std::bit_cast<std::uint32_t>(sampler.MipLODBias),
                                     std::bit_cast<std::uint32_t>(sampler.MinLOD),
                                     std::bit_cast<std::uint32_t>(sampler.MaxLOD)};
    std::memcpy(record.data(), words, sizeof words);
    std::memcpy(flag.data(), &borderFlag, 4);
    const std::uint32_t first = (kSamplerParameter + mip::kSecondCompanionGroup) * kHostValue;
    const std::uint32_t second = kSamplerParameter * kHostValue;
    oracle::ShaderBinding firstCompanion{ShaderResourceClass::sampler, std::uint32_t(mip::kBorderSpace),
                                         first};
    firstCompanion.sampler = &transparent;
    oracle::ShaderBinding secondCompanion{ShaderResourceClass::sampler, std::uint32_t(mip::kBorderSpace),
                                          second};
    secondCompanion.sampler = &white;
    return runShader(
        out, view, sampler, cases, true, nullptr,
        {{ShaderResourceClass::srv, std::uint32_t(mip::kMetadataSpace), kSamplerParameter, &record, 0},
         {ShaderResourceClass::cbuffer, std::uint32_t(mip::kBorderSpace), 0, &flag, 0},
         firstCompanion,
         secondCompanion});
  };
  const ShaderRun before = runShader(text, view, sampler, cases, false);
  const ShaderRun host = runShader(text, view, sampler, cases, true);
  const ShaderRun emulated = runAfter(kRun | kBorderReplaced, kDescriptorReduction);
  const ShaderRun notAsked = runAfter(kRun | kBorderReplaced, 0);
  const ShaderRun notRequired = runAfter(kBorderReplaced, kDescriptorReduction);
  bool bordered = false;
  for (std::size_t i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    bordered = bordered || resultWord(host, i, 1) != resultWord(before, i, 1);
    for (std::uint32_t w = 0; w < 5; ++w) {
      EXPECT_EQ(resultWord(emulated, i, w), resultWord(before, i, w)) << w;
      EXPECT_EQ(resultWord(notAsked, i, w), resultWord(host, i, w)) << w;
      EXPECT_EQ(resultWord(notRequired, i, w), resultWord(host, i, w)) << w;
    }
  }
  EXPECT_TRUE(bordered) << "no case reads the border, where the host's colour differs";
}

// An anisotropic footprint takes ceil(probes) taps at (i + 0.5) / taps - 0.5
// along its major axis, at the mip of its minor axis: on a texture whose
// texels hold their own x, y and mip, the minimum and the maximum give the
// first and last tap's texel.
TEST(MipMetadataReduction, AnisotropicFootprintsTapAlongTheirMajorAxis) {
  oracle::TextureDescription d;
  d.width = d.height = kTextureSize;
  d.mipLevels = kMips;
  oracle::Texture texture(d);
  for (std::uint32_t mip = 0; mip < kMips; ++mip)
    for (std::uint32_t y = 0; y < texture.height(mip); ++y)
      for (std::uint32_t x = 0; x < texture.width(mip); ++x)
        texture.fill({mip, 0, x, y, 0, 0},
                     {std::bit_cast<std::uint32_t>(float(x)), std::bit_cast<std::uint32_t>(float(y)),
                      std::bit_cast<std::uint32_t>(float(mip)), 0});
  const oracle::TextureView view{&texture};
  struct Footprint {
    const char* what;
    float ddx[2], ddy[2];  // texels
    std::uint32_t mip, taps;
    bool alongV;
  };
  const Footprint kFootprints[] = {
      {"four texels along u", {4, 0}, {0, 1}, 0, 4, false},
      {"four texels along v", {1, 0}, {0, 4}, 0, 4, true},
      {"past the anisotropy limit", {32, 0}, {0, 1}, 1, 16, false},
      {"coarser", {12, 0}, {0, 4}, 2, 3, false},
  };
  const float size = float(kTextureSize);
  for (D3D12_FILTER filter : {D3D12_FILTER_MINIMUM_ANISOTROPIC, D3D12_FILTER_MAXIMUM_ANISOTROPIC}) {
    D3D12_SAMPLER_DESC2 sampler = reductionSampler(filter, D3D12_TEXTURE_ADDRESS_MODE_CLAMP);
    sampler.MaxAnisotropy = 16;
    const bool maximum = filter == D3D12_FILTER_MAXIMUM_ANISOTROPIC;
    std::vector<Operands> cases;
    for (const Footprint& f : kFootprints) {
      Operands c;
      c.coordinates[0] = 0.53f;
      c.coordinates[1] = 0.47f;
      for (std::uint32_t i = 0; i < 2; ++i) c.ddx[i] = f.ddx[i] / size, c.ddy[i] = f.ddy[i] / size;
      cases.push_back(c);
    }
    const std::string text = shaderText(Operation::grad);
    const std::string out = emulatedModule(text, textureRange(-1), staticRecord(sampler));
    ASSERT_FALSE(out.empty());
    const ShaderRun after = runShader(out, view, sampler, cases, true);
    for (std::size_t k = 0; k < std::size(kFootprints); ++k) {
      const Footprint& f = kFootprints[k];
      SCOPED_TRACE(std::string(f.what) + (maximum ? ", maximum" : ", minimum"));
      const float extent = float(texture.width(f.mip));
      // The outermost tap on the side the reduction picks.
      const float t = (maximum ? float(f.taps) - 0.5f : 0.5f) / float(f.taps) - 0.5f;
      const float* axis = f.alongV ? f.ddy : f.ddx;
      const float u = cases[k].coordinates[0] + t * axis[0] / size;
      const float v = cases[k].coordinates[1] + t * axis[1] / size;
      EXPECT_EQ(real(resultWord(after, k, 0)), std::floor(u * extent));
      EXPECT_EQ(real(resultWord(after, k, 1)), std::floor(v * extent));
      EXPECT_EQ(real(resultWord(after, k, 2)), float(f.mip));
    }
  }
}

// Sample and SampleBias take their derivatives across the quad: each quad
// of threads spreads its coordinates by its own footprint, and the region
// takes them before it branches.
TEST(MipMetadataReduction, ImplicitDerivativesSelectD3D12sLevel) {
  const std::uint32_t seed = std::random_device{}();
  std::printf("reduction implicit seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  oracle::Texture texture = randomTexture(random);
  const oracle::TextureView view{&texture};
  std::uniform_real_distribution<float> coordinate(0.1f, 0.6f), angle(0.0f, 6.2831853f), length(-1.0f, 4.0f),
      ratio(1.0f, 4.0f), bias(-2.0f, 2.0f);
  for (Operation operation : {Operation::implicit, Operation::bias}) {
    SCOPED_TRACE(operation == Operation::bias ? "sampleBias" : "sample");
    D3D12_SAMPLER_DESC2 sampler =
        reductionSampler(D3D12_FILTER_MAXIMUM_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_WRAP);
    std::vector<Operands> cases;
    while (cases.size() < kThreads) {
      const float size = float(kTextureSize);
      const float major = std::exp2(length(random)), minor = major / ratio(random), a = angle(random);
      const float x[2] = {major * std::cos(a) / size, major * std::sin(a) / size};
      const float y[2] = {-minor * std::sin(a) / size, minor * std::cos(a) / size};
      const float u = coordinate(random), v = coordinate(random), b = bias(random);
      oracle::SampleRequest request;
      for (std::uint32_t i = 0; i < 2; ++i) request.ddx[i] = x[i], request.ddy[i] = y[i];
      request.bias = operation == Operation::bias ? b : 0.0f;
      const float lod = oracle::calculateTextureLod(view, sampler, request, true);
      if (std::fabs(lod - std::floor(lod) - 0.5f) < 0.02f) continue;
      for (std::uint32_t lane = 0; lane < 4; ++lane) {
        Operands c;
        c.coordinates[0] = u + float(lane & 1) * x[0] + float(lane >> 1) * y[0];
        c.coordinates[1] = v + float(lane & 1) * x[1] + float(lane >> 1) * y[1];
        c.lod = b;
        cases.push_back(c);
      }
    }
    expectSameAsD3D12(operation, view, sampler, cases);
  }
}

// The emulation declines, and the caller with it, where a handle or a
// record id it needs cannot be had.
TEST(MipMetadataReduction, DeclinesWithoutTheHandlesAndIdsItNeeds) {
  const D3D12_SAMPLER_DESC2 sampler =
      reductionSampler(D3D12_FILTER_MINIMUM_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_WRAP);
  struct Case {
    const char* what;
    std::int32_t unclampedSpace;
    std::function<void(mip::Pass&, mip::Binding&)> tweak;
  };
  const Case kCases[] = {
      {"no sampler id left", -1, [](mip::Pass& p, mip::Binding&) { p.nextSamplerId = mip::kUnbounded; }},
      {"no SRV id left for the unclamped view", -17,
       // The metadata buffer takes the last id.
       [](mip::Pass& p, mip::Binding&) { p.nextSrvId = mip::kUnbounded - 1; }},
      {"the texture's record is missing", -17,
       [](mip::Pass&, mip::Binding& t) { t.resource.recordName = "!99"; }},
      {"the texture's record is no SRV record", -17,
       [](mip::Pass&, mip::Binding& t) { t.resource.recordName = "!6"; }},
      {"no properties for the unclamped view", -17,
       [](mip::Pass&, mip::Binding& t) { t.properties.clear(); }},
      {"heap-indexed before shader model 6.6", mip::kHeapSpace,
       [](mip::Pass& p, mip::Binding&) { p.minor = 5; }},
      {"no constant-buffer id for the border flag", mip::kHeapSpace,
       [](mip::Pass& p, mip::Binding&) { p.nextCbvId = mip::kUnbounded; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(emulatedModule(shaderText(Operation::level), textureRange(c.unclampedSpace),
                             staticRecord(sampler), oracle::TextureKind::texture2D, false, nullptr, c.tweak),
              "");
  }
  // The same sites with what they need.
  EXPECT_NE(emulatedModule(shaderText(Operation::level), textureRange(-17), staticRecord(sampler)), "");
  const std::string heapIndexed =
      emulatedModule(shaderText(Operation::level), textureRange(mip::kHeapSpace), staticRecord(sampler));
  ASSERT_NE(heapIndexed, "");
  EXPECT_EQ(oracle::verifyModuleText(heapIndexed), "");
  EXPECT_NE(heapIndexed.find("@dx.op.createHandleFromHeap(i32 218"), std::string::npos);
}

// A static sampler whose components read as alpha come from its second
// companion takes two taps per iteration: through the identity mapping,
// alpha from the second companion (here one that borders with white) and
// red, green and blue from the first (one that borders with black).
TEST(MipMetadataReduction, AlphaComesFromTheSecondCompanion) {
  constexpr std::uint32_t kAlphaFromSecond = 0x10;
  std::mt19937 random(19);
  oracle::Texture texture = randomTexture(random);
  const oracle::TextureView view{&texture};
  const D3D12_SAMPLER_DESC2 sampler =
      reductionSampler(D3D12_FILTER_MAXIMUM_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_BORDER);
  FeedbackStaticSampler record = staticRecord(sampler);
  record.flags |= kAlphaFromSecond;
  const std::string text = shaderText(Operation::level);
  const std::string out = emulatedModule(text, textureRange(-1), record);
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(oracle::verifyModuleText(out), "");
  EXPECT_NE(out.find("!\"ORQ_BorderCompanion\", i32 -13, i32 3, i32 1"), std::string::npos);
  D3D12_SAMPLER_DESC2 black = companionOf(sampler), white = companionOf(sampler);
  std::fill(std::begin(black.FloatBorderColor), std::end(black.FloatBorderColor), 0.0f);
  std::fill(std::begin(white.FloatBorderColor), std::end(white.FloatBorderColor), 1.0f);
  oracle::ShaderBinding second{ShaderResourceClass::sampler, std::uint32_t(mip::kStaticCompanionSpace),
                               std::uint32_t(kCompanion + 1)};
  second.sampler = &white;
  std::vector<Operands> cases(kThreads);
  for (std::uint32_t i = 0; i < kThreads; ++i) {
    // Inside the texture for even cases, on its border for odd ones.
    cases[i].coordinates[0] = i % 2 ? 1.5f : float(i) / kThreads;
    cases[i].coordinates[1] = 0.5f;
    cases[i].lod = float(i % kMips);
  }
  const ShaderRun before = runShader(text, view, sampler, cases, false);
  const ShaderRun after = runShader(out, view, sampler, cases, true, &black, {second});
  for (std::uint32_t i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    for (std::uint32_t w = 0; w < 3; ++w)
      EXPECT_EQ(resultWord(after, i, w), i % 2 ? 0u : resultWord(before, i, w)) << w;
    EXPECT_EQ(resultWord(after, i, 3), i % 2 ? std::bit_cast<std::uint32_t>(1.0f) : resultWord(before, i, 3));
  }
}

// Half results fold in float and narrow again: a reduction selects one of
// its taps, so the half answer is D3D12's exactly.
TEST(MipMetadataReduction, HalfResultsFoldAsTheirTaps) {
  std::string text = shaderText(Operation::level);
  for (auto [from, to] :
       {std::pair<std::string_view, std::string_view>{"%dx.types.ResRet.f32 @dx.op.sampleLevel.f32(",
                                                      "%dx.types.ResRet.f16 @dx.op.sampleLevel.f16("},
        {"extractvalue %dx.types.ResRet.f32 %s,", "extractvalue %dx.types.ResRet.f16 %s,"},
        {"float %s.0, float %s.1, float %s.2, float %s.3", "float %h.0, float %h.1, float %h.2, float %h.3"},
        {"%struct.ByteAddressBuffer = type",
         "%dx.types.ResRet.f16 = type { half, half, half, half, i32 }\n%struct.ByteAddressBuffer = type"},
        {"  %s.status =",
         "  %h.0 = fpext half %s.0 to float\n  %h.1 = fpext half %s.1 to float\n  %h.2 = fpext half %s.2 to "
         "float\n  %h.3 = fpext half %s.3 to float\n  %s.status ="}})
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  ASSERT_EQ(oracle::verifyModuleText(text), "");
  std::mt19937 random(23);
  oracle::Texture texture = randomTexture(random);
  const oracle::TextureView view{&texture};
  for (D3D12_FILTER filter :
       {D3D12_FILTER_MINIMUM_MIN_MAG_MIP_POINT, D3D12_FILTER_MAXIMUM_MIN_MAG_MIP_LINEAR}) {
    const D3D12_SAMPLER_DESC2 sampler = reductionSampler(filter, D3D12_TEXTURE_ADDRESS_MODE_CLAMP);
    const std::string out = emulatedModule(text, textureRange(-1), staticRecord(sampler));
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(oracle::verifyModuleText(out), "");
    EXPECT_NE(out.find("fptrunc float"), std::string::npos);
    std::vector<Operands> cases(kThreads);
    for (std::uint32_t i = 0; i < kThreads; ++i) {
      const std::uint32_t mip = i % kMips, size = texture.width(mip);
      cases[i].coordinates[0] = (float(i % size) + 0.5f) / float(size);
      cases[i].coordinates[1] = 0.5f / float(size);
      cases[i].lod = float(mip);
    }
    const ShaderRun before = runShader(text, view, sampler, cases, false);
    const ShaderRun after = runShader(out, view, sampler, cases, true);
    for (std::uint32_t i = 0; i < kThreads; ++i)
      for (std::uint32_t w = 0; w < 5; ++w)
        EXPECT_EQ(resultWord(after, i, w), resultWord(before, i, w)) << i << " " << w;
  }
}

// A texture taken from the descriptor heap by index reaches its view
// without the minimum-LOD clamp at the index plus the offset ORQ_BorderFlag
// gives.
TEST(MipMetadataReduction, HeapIndexedTexturesTapTheirUnclampedDescriptor) {
  constexpr std::uint32_t kSlot = 3, kUnclampedOffset = 100, kHeapParameter = 64;
  std::string text = shaderText(Operation::level);
  const std::string bound =
      "call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 1, i32 1, i32 "
      "0, i8 0 "
      "}, i32 1, i1 false)";
  text.replace(text.find(bound), bound.size(),
               "call %dx.types.Handle @dx.op.createHandleFromHeap(i32 218, i32 3, i1 false, i1 false)");
  text.replace(text.find("declare i32 @dx.op.threadId"), 0,
               "declare %dx.types.Handle @dx.op.createHandleFromHeap(i32, i32, i1, i1) #0\n");
  ASSERT_EQ(oracle::verifyModuleText(text), "");
  MipDescriptorRange heap{};
  heap.parameter = kHeapParameter;
  heap.space = std::uint32_t(mip::kHeapSpace);
  heap.count = mip::kUnbounded;
  heap.stride = 16;
  heap.unclampedSpace = mip::kHeapSpace;
  const D3D12_SAMPLER_DESC2 sampler =
      reductionSampler(D3D12_FILTER_MINIMUM_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_WRAP);
  const std::string out =
      emulatedModule(text, heap, staticRecord(sampler), oracle::TextureKind::texture2D, false, nullptr,
                     [](mip::Pass&, mip::Binding& t) { t.indexValue = "3"; });
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(oracle::verifyModuleText(out), "");

  std::mt19937 random(29);
  oracle::Texture texture = randomTexture(random), other = randomTexture(random);
  oracle::TextureView clamped{&texture};
  clamped.minLodClamp = 2.25f;
  // The shader's own descriptor: another texture behind the same record.
  oracle::TextureView own{&other};
  own.minLodClamp = clamped.minLodClamp;
  std::vector<std::uint8_t> records((kSlot + 1) * 16, 0), flag(16, 0);
  const std::vector<std::uint8_t> record = viewRecord(clamped);
  std::memcpy(records.data() + kSlot * 16, record.data(), 16);
  const std::uint32_t words[2] = {0, kUnclampedOffset};
  std::memcpy(flag.data(), words, sizeof words);
  oracle::ShaderBinding slot{ShaderResourceClass::srv, oracle::kDescriptorHeapSpace, kSlot};
  oracle::ShaderBinding unclamped{ShaderResourceClass::srv, oracle::kDescriptorHeapSpace,
                                  kSlot + kUnclampedOffset};
  unclamped.view = oracle::TextureView{&texture};
  std::vector<Operands> cases(kThreads);
  std::uniform_real_distribution<float> coordinate(0.0f, 1.0f);
  for (std::uint32_t i = 0; i < kThreads; ++i) {
    cases[i].coordinates[0] = coordinate(random);
    cases[i].coordinates[1] = coordinate(random);
    cases[i].lod = float(i % 12) * 0.5f;
  }
  slot.view = clamped;
  const ShaderRun before = runShader(text, clamped, sampler, cases, false, nullptr, {slot});
  slot.view = own;
  const ShaderRun after =
      runShader(out, own, sampler, cases, true, nullptr,
                {slot,
                 unclamped,
                 {ShaderResourceClass::srv, std::uint32_t(mip::kMetadataSpace), kHeapParameter, &records, 0},
                 {ShaderResourceClass::cbuffer, std::uint32_t(mip::kBorderSpace), 0, &flag, 0}});
  for (std::uint32_t i = 0; i < kThreads; ++i)
    for (std::uint32_t w = 0; w < 5; ++w)
      EXPECT_EQ(resultWord(after, i, w), resultWord(before, i, w)) << i << " " << w;
}

}  // namespace
