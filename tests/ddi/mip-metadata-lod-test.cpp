// LOD queries and comparison samples with gradient or bias computed by the
// mip-metadata pass's code, run on the shader interpreter: each shader runs
// before the pass on the full D3D12 sampler and after it on the host's,
// with the views' and samplers' metadata written by the driver's descriptor
// code, for descriptor samplers and static ones.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/mip-metadata.h"
#include "oracle/dxil-fixtures.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "tests/ddi/resource-fixture.h"

namespace orq::ddi::test {
namespace {

using oracle::ShaderResourceClass;

constexpr std::uint32_t kRgba32Float = 2;
constexpr std::uint32_t kSize = 64;  // texels per side of level 0
constexpr std::uint32_t kMips = 7;
constexpr std::uint32_t kTextureParameter = 0;
constexpr std::uint32_t kSamplerParameter = 1;
constexpr std::uint32_t kSamplerHeapType = 1;
constexpr std::uint32_t kLanes = 4;  // one 2 x 2 quad per group
constexpr std::uint32_t kFaces = 6;
constexpr std::uint32_t kDepth = 16;  // texels of a 3D texture's level 0 along z

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

float floatAt(const std::vector<std::uint8_t>& bytes, size_t at) {
  float f = 0;
  std::memcpy(&f, bytes.data() + at, 4);
  return f;
}

// One group of a run: the view it reads, the sampler it reads through and
// how fast its coordinates move per thread.
struct Slot {
  std::uint32_t mostDetailedMip = 0;
  std::uint32_t mips = kMips;
  float viewClamp = 0;
  D3D12_SAMPLER_DESC2 sampler = oracle::samplerDescription(D3D12_FILTER_MIN_MAG_MIP_LINEAR);
  // u = e + x * a + y * b, v = f + y * c, in normalized coordinates (the
  // LOD query leaves out e and f).
  float a = 1.0f / kSize, b = 0, c = 1.0f / kSize;
  // What a comparison compares the texels' red with, and its bias.
  float reference = 0.5f, bias = 0;
  float e = 0.3f, f = 0.6f;
};

D3D12_SAMPLER_DESC2 sampler(D3D12_FILTER filter, float bias, float minLod, float maxLod,
                            std::uint32_t anisotropy = 1) {
  D3D12_SAMPLER_DESC2 s = oracle::samplerDescription(filter, D3D12_TEXTURE_ADDRESS_MODE_CLAMP);
  s.MipLODBias = bias;
  s.MinLOD = minLod;
  s.MaxLOD = maxLod;
  s.MaxAnisotropy = anisotropy;
  return s;
}

class MipMetadataLodTest : public ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    open();
  }

  // The views and samplers of the slots, written by the descriptor code
  // into shader-visible heaps.
  void describe(const std::vector<Slot>& slots) {
    views = descriptorHeap(0, std::uint32_t(slots.size()), true);
    samplers = descriptorHeap(kSamplerHeapType, std::uint32_t(slots.size()), true);
    ASSERT_NE(views, nullptr);
    ASSERT_NE(samplers, nullptr);
    ASSERT_EQ(views->metadataStride, 40u);
    ASSERT_EQ(samplers->metadataStride, 40u);
    CreateResourceArgs resource = textureArgs(kRgba32Float, kSize, kSize, kMips, cube ? kFaces : 1);
    if (volume) {
      resource.type = kResourceTexture3D;
      resource.depthOrArraySize = kDepth;
    }
    Resource* texture = committed(resource).resource;
    ASSERT_NE(texture, nullptr);
    for (std::uint32_t i = 0; i < slots.size(); ++i) {
      const Slot& s = slots[i];
      ShaderResourceViewArgs args = {};
      args.resource = texture;
      args.format = kRgba32Float;
      args.dimension = cube ? kViewTextureCube : volume ? kViewTexture3D : kViewTexture2D;
      args.componentMapping = 0x1688;
      if (cube)
        args.textureCube = {s.mostDetailedMip, s.mips, 0, 1, s.viewClamp};
      else if (volume)
        args.texture3D = {s.mostDetailedMip, s.mips, s.viewClamp};
      else
        args.texture2D = {s.mostDetailedMip, 0, 1, s.mips, 0, s.viewClamp};
      createSRV(device(), &args, cpuDescriptorStart(device(), views) + SIZE_T(i) * views->stride);
      CreateSamplerArgs0096 sampler = {};
      D3D12_SAMPLER_DESC& d = sampler.description;
      d.Filter = s.sampler.Filter;
      d.AddressU = s.sampler.AddressU;
      d.AddressV = s.sampler.AddressV;
      d.AddressW = s.sampler.AddressW;
      d.MipLODBias = s.sampler.MipLODBias;
      d.MaxAnisotropy = s.sampler.MaxAnisotropy;
      d.ComparisonFunc = s.sampler.ComparisonFunc;
      d.MinLOD = s.sampler.MinLOD;
      d.MaxLOD = s.sampler.MaxLOD;
      createSampler96(device(), &sampler,
                      cpuDescriptorStart(device(), samplers) + SIZE_T(i) * samplers->stride);
    }
  }

  std::vector<MipDescriptorRange> ranges(std::uint32_t count, bool samplerRange) const {
    MipDescriptorRange textures{};
    textures.parameter = kTextureParameter;
    textures.count = count;
    textures.stride = 40;
    textures.unclampedSpace = -1;
    if (!samplerRange) return {textures};
    MipDescriptorRange samplerTable = textures;
    samplerTable.parameter = kSamplerParameter;
    samplerTable.sampler = 1;
    return {textures, samplerTable};
  }

  // The static sampler at space 0, register 0 as the root signature gives
  // it: its state packed as the descriptor code packs a sampler's.
  FeedbackStaticSampler staticSampler(std::uint32_t slot) const {
    SamplerMipMetadata m;
    std::memcpy(&m, samplers->metadata(slot), sizeof m);
    FeedbackStaticSampler s{};
    s.binding = 0;
    s.packedState = m.packedState;
    std::memcpy(&s.mipLodBias, &m.mipLodBias, 4);
    s.minLod = m.minLod;
    s.maxLod = m.maxLod;
    s.index = -1;
    return s;
  }

  // Runs the shader over the slots, one group each, on the full D3D12
  // sampler or on the host's with the metadata the rewritten code reads.
  std::vector<std::uint8_t> run(const std::string& text, const std::vector<Slot>& slots, bool host,
                                std::uint32_t outputWords, std::uint32_t seed = 0) {
    const oracle::TextureKind kind = cube     ? oracle::TextureKind::textureCube
                                     : volume ? oracle::TextureKind::texture3D
                                              : oracle::TextureKind::texture2D;
    oracle::Texture texture({kind, kSize, kSize, volume ? kDepth : 1, cube ? kFaces : 1, kMips});
    // Red in [0, 1) on every level, so that comparisons pass and fail.
    std::mt19937 random(seed);
    for (std::uint32_t slice = 0; slice < texture.description().arraySize; ++slice)
      for (std::uint32_t mip = 0; mip < kMips; ++mip)
        for (std::uint32_t y = 0; y < texture.height(mip); ++y)
          for (std::uint32_t x = 0; x < texture.width(mip); ++x) {
            const float red = float(random() % 1024) / 1024;
            texture.fill({mip, slice, x, y}, {std::bit_cast<std::uint32_t>(red), 0, 0, 0});
          }
    std::vector<oracle::TextureView> textureViews;
    for (const Slot& s : slots) {
      oracle::TextureView view;
      view.texture = &texture;
      view.mostDetailedMip = s.mostDetailedMip;
      view.mipLevels = s.mips;
      view.minLodClamp = s.viewClamp;
      textureViews.push_back(view);
    }
    std::vector<std::uint8_t> parameters(slots.size() * 32),
        out(slots.size() * kLanes * outputWords * 4, 0xEE);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const Slot& s = slots[i];
      const float words[7] = {s.a, s.b, s.c, s.reference, s.bias, s.e, s.f};
      std::memcpy(parameters.data() + i * 32, words, sizeof words);
    }
    std::vector<std::uint8_t> viewRecords(views->metadata(0), views->metadata(0) + slots.size() * 40);
    std::vector<std::uint8_t> samplerRecords(samplers->metadata(0),
                                             samplers->metadata(0) + slots.size() * 40);
    oracle::ShaderInterpreter interpreter;
    if (host) interpreter.setHostProfile(oracle::HostSamplerProfile::host());
    for (std::uint32_t i = 0; i < slots.size(); ++i) {
      oracle::ShaderBinding view{ShaderResourceClass::srv, 0, i};
      view.view = textureViews[i];
      interpreter.bind(view);
      oracle::ShaderBinding samplerBinding{ShaderResourceClass::sampler, 0, i};
      samplerBinding.sampler = &slots[i].sampler;
      interpreter.bind(samplerBinding);
    }
    interpreter.bind({ShaderResourceClass::srv, 1, 0, &parameters, 0});
    interpreter.bind({ShaderResourceClass::uav, 0, 0, &out, 0});
    interpreter.bind({ShaderResourceClass::srv, std::uint32_t(-3), kTextureParameter, &viewRecords, 0});
    interpreter.bind({ShaderResourceClass::srv, std::uint32_t(-3), kSamplerParameter, &samplerRecords, 0});
    EXPECT_EQ(interpreter.load(text), "");
    EXPECT_EQ(interpreter.dispatch(1, 1, std::uint32_t(slots.size())), "");
    return out;
  }

  DescriptorHeap* views = nullptr;
  DescriptorHeap* samplers = nullptr;
  /// The views are of a cube or 3D texture instead of a 2D one.
  bool cube = false;
  bool volume = false;
};

// Every occurrence of `from` replaced.
std::string replacedAll(std::string text, std::string_view from, std::string_view to) {
  EXPECT_NE(text.find(from), std::string::npos) << from;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The shader reading a TextureCube along the direction the replacement
// writes from u and v.
std::string onCube(std::string text, std::string_view coordinates) {
  text = replacedAll(text, "%dx.types.ResourceProperties { i32 2, i32 1033 }",
                     "%dx.types.ResourceProperties { i32 5, i32 1033 }");
  text = replacedAll(text, "i32 -1, i32 2, i32 0, !11}", "i32 -1, i32 5, i32 0, !11}");
  return replacedAll(text, "float %u, float %v, float undef", coordinates);
}

// Views and samplers whose clamps and biases each decide the answer once:
// the plain LOD, a bias past the sampler's maximum, a view clamp above the
// LOD, a view clamp beyond the last level (0), anisotropy that takes the
// LOD from the minor axis, MinLOD above MaxLOD, a view from mip 2 and a
// magnified sample below level 0.
constexpr std::uint32_t kClampPastTheLastLevel = 3;
constexpr std::uint32_t kAnisotropic = 4;

std::vector<Slot> lodSlots() {
  std::vector<Slot> slots(8);
  slots[0].a = slots[0].c = 4.0f / kSize;
  slots[1].sampler = sampler(D3D12_FILTER_MIN_MAG_MIP_LINEAR, 1.5f, 0, 3);
  slots[1].a = slots[1].c = 8.0f / kSize;
  slots[2].viewClamp = 2.5f;
  slots[3].viewClamp = 9;
  slots[3].a = slots[3].c = 2.0f / kSize;
  slots[4].sampler = sampler(D3D12_FILTER_ANISOTROPIC, 0, 0, 16, 16);
  slots[4].a = 16.0f / kSize;
  slots[4].b = 1.0f / kSize;
  slots[4].c = 2.0f / kSize;
  slots[5].sampler = sampler(D3D12_FILTER_MIN_MAG_MIP_POINT, -0.5f, 4, 2);
  slots[5].a = 2.0f / kSize;
  slots[5].b = 1.0f / kSize;
  slots[5].c = 3.0f / kSize;
  slots[6].mostDetailedMip = 2;
  slots[6].mips = 3;
  slots[6].a = slots[6].c = 12.0f / kSize;
  slots[7].sampler = sampler(D3D12_FILTER_MIN_MAG_MIP_LINEAR, 0.25f, -2, 16);
  slots[7].a = slots[7].c = 0.25f / kSize;
  return slots;
}

// The clamped query follows the emulated sampler and the view's clamp
// where the host knows neither: the rewritten shader on the host's sampler
// answers what D3D12's does, within the 1/256 of a level D3D12 lets the LOD
// differ by. The unclamped query stays the host's.
TEST_F(MipMetadataLodTest, ClampedQueriesFollowTheEmulatedSamplerAndView) {
  const std::vector<Slot> slots = lodSlots();
  describe(slots);
  const std::string& text = oracle::dxilFixture("lod-query");
  struct Variant {
    const char* name;
    std::string shader;
    bool samplerRange;
  };
  const Variant variants[] = {
      {"descriptor samplers", text, true},
      // Every group samples through the static sampler of slot 0's state.
      {"a static sampler", replaced(text, "i8 3 }, i32 %slot, i1 true)", "i8 3 }, i32 0, i1 false)"), false},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    std::vector<Slot> used = slots;
    const std::vector<FeedbackStaticSampler> statics{staticSampler(0)};
    if (!v.samplerRange)
      for (Slot& s : used) s.sampler = slots[0].sampler;
    std::string out;
    bool finalize = false;
    ASSERT_TRUE(legalizeMipMetadataModule(v.shader, ranges(std::uint32_t(slots.size()), v.samplerRange), {},
                                          &statics, 4, out, finalize));
    EXPECT_TRUE(finalize);
    ASSERT_EQ(oracle::verifyModuleText(out), "");
    const std::vector<std::uint8_t> before = run(v.shader, used, false, 2);
    const std::vector<std::uint8_t> after = run(out, used, true, 2);
    for (std::uint32_t i = 0; i < used.size() * kLanes; ++i) {
      const std::uint32_t group = i / kLanes;
      SCOPED_TRACE("group " + std::to_string(group) + " lane " + std::to_string(i % kLanes));
      EXPECT_EQ(floatAt(after, i * 8 + 4), floatAt(before, i * 8 + 4));
      if (group == kClampPastTheLastLevel || (v.samplerRange && group == kAnisotropic)) continue;
      EXPECT_NEAR(floatAt(after, i * 8), floatAt(before, i * 8), 1.0 / 256);
    }
    for (std::uint32_t lane = 0; lane < kLanes; ++lane)
      EXPECT_EQ(floatAt(after, (kClampPastTheLastLevel * kLanes + lane) * 8), 0.0f);
    if (!v.samplerRange) continue;
    // The reference's query clamps a view's clamp past its last level to
    // that level and measures an anisotropic sampler as an isotropic one;
    // the driver answers what a sample through them does instead: nothing
    // to sample (0), and the LOD of the footprint's minor axis (the smaller
    // singular value of the texel-space derivatives, while the ratio stays
    // within the sampler's maximum).
    const Slot& aniso = used[kAnisotropic];
    const double dx[2] = {aniso.a * kSize, 0}, dy[2] = {aniso.b * kSize, aniso.c * kSize};
    const double p = dx[0] * dx[0] + dx[1] * dx[1], q = dy[0] * dy[0] + dy[1] * dy[1];
    const double r = dx[0] * dy[0] + dx[1] * dy[1];
    const double minor = std::sqrt((p + q - std::sqrt((p - q) * (p - q) + 4 * r * r)) / 2);
    for (std::uint32_t lane = 0; lane < kLanes; ++lane)
      EXPECT_NEAR(floatAt(after, (kAnisotropic * kLanes + lane) * 8), std::log2(minor), 1.0 / 256);
    // The other cases decide what they are meant to: a bias past MaxLOD
    // answers MaxLOD, a view clamp above the LOD the clamp.
    EXPECT_EQ(floatAt(after, 1 * kLanes * 8), 3.0f);
    EXPECT_EQ(floatAt(after, 2 * kLanes * 8), 2.5f);
  }
}

D3D12_SAMPLER_DESC2 comparisonSampler(D3D12_FILTER filter, float bias, float minLod, float maxLod,
                                      std::uint32_t anisotropy = 1) {
  D3D12_SAMPLER_DESC2 s = sampler(filter, bias, minLod, maxLod, anisotropy);
  s.ComparisonFunc = D3D12_COMPARISON_FUNC_LESS_EQUAL;
  return s;
}

// Comparison samples at one level by point, linear and anisotropic
// comparison filters, under a bias, a view clamp above the LOD, a view
// clamp past the last level (0), and LOD limits that a small footprint
// meets.
constexpr std::uint32_t kComparisonClampPastTheLastLevel = 4;
constexpr std::uint32_t kComparisonSlots = 6;
constexpr std::uint32_t kComparisonAnisotropic = 2;

std::vector<Slot> comparisonSlots() {
  std::vector<Slot> slots(kComparisonSlots);
  for (Slot& s : slots) s.sampler = comparisonSampler(D3D12_FILTER_COMPARISON_MIN_MAG_MIP_LINEAR, 0, 0, 16);
  slots[0].sampler = comparisonSampler(D3D12_FILTER_COMPARISON_MIN_MAG_MIP_POINT, 0, 0, 16);
  slots[0].a = slots[0].c = 2.1f / kSize;
  slots[1].sampler = comparisonSampler(D3D12_FILTER_COMPARISON_MIN_MAG_MIP_LINEAR, 0.6f, 0, 16);
  slots[1].a = slots[1].c = 3.0f / kSize;
  slots[1].bias = 0.75f;
  Slot& anisotropic = slots[kComparisonAnisotropic];
  anisotropic.sampler = comparisonSampler(D3D12_FILTER_COMPARISON_ANISOTROPIC, 0, 0, 16, 8);
  // Minor axis over a texel on a cube face too: the filter takes fewer
  // probes under one than the reference does.
  anisotropic.a = 16.0f / kSize;
  anisotropic.c = 3.0f / kSize;
  anisotropic.reference = 0.3f;
  slots[3].viewClamp = 2.25f;
  slots[kComparisonClampPastTheLastLevel].viewClamp = 7.5f;
  slots[5].sampler = comparisonSampler(D3D12_FILTER_COMPARISON_MIN_MAG_MIP_LINEAR, -1, 2, 3);
  slots[5].a = slots[5].c = 0.5f / kSize;
  slots[5].reference = 0.7f;
  return slots;
}

// The host takes neither SampleCmpGrad nor SampleCmpBias: after the pass
// the shader runs on the host's sampler and compares at the LOD the
// emulated sampler would use, averaging the anisotropic filter's probes;
// what it writes is D3D12's within the filter's tolerance.
TEST_F(MipMetadataLodTest, ComparisonsWithGradientOrBiasSampleAtTheirLevel) {
  const std::vector<Slot> slots = comparisonSlots();
  describe(slots);
  const std::string& text = oracle::dxilFixture("comparison-gradient");
  std::string out;
  bool finalize = false;
  ASSERT_TRUE(legalizeMipMetadataModule(text, ranges(std::uint32_t(slots.size()), true), {}, nullptr, 4, out,
                                        finalize))
      << takeDeclineReason();
  EXPECT_TRUE(finalize);
  ASSERT_EQ(oracle::verifyModuleText(out), "");
  EXPECT_EQ(out.find("sampleCmpGrad"), std::string::npos);
  EXPECT_EQ(out.find("sampleCmpBias"), std::string::npos);
  const std::uint32_t seed = std::random_device{}();
  std::printf("comparison texels: seed %u\n", seed);
  const std::vector<std::uint8_t> before = run(text, slots, false, 2, seed);
  const std::vector<std::uint8_t> after = run(out, slots, true, 2, seed);
  for (std::uint32_t i = 0; i < slots.size() * kLanes; ++i) {
    const std::uint32_t group = i / kLanes;
    SCOPED_TRACE("seed " + std::to_string(seed) + " group " + std::to_string(group) + " lane " +
                 std::to_string(i % kLanes));
    for (std::uint32_t k = 0; k < 2; ++k) {
      // As for LOD queries, a view clamped past its last level has nothing
      // to compare against: 0, where the reference compares its last level.
      if (group == kComparisonClampPastTheLastLevel) {
        EXPECT_EQ(floatAt(after, i * 8 + k * 4), 0.0f);
        continue;
      }
      EXPECT_TRUE(
          oracle::withinFilterTolerance(floatAt(before, i * 8 + k * 4), floatAt(after, i * 8 + k * 4), 1))
          << (k ? "bias" : "gradient") << ": " << floatAt(before, i * 8 + k * 4) << " before, "
          << floatAt(after, i * 8 + k * 4) << " after";
    }
  }
}

// What the lowering cannot take declines the module, with nothing written:
// a status read that no other section emulates, and gradients on a cube
// array, which the face projection refuses; a bias on a cube array lowers.
TEST(MipMetadataComparison, DeclinesWhatItCannotLower) {
  const std::string text = oracle::dxilFixture("comparison-gradient");
  const std::string status = replaced(text, "  %hr = extractvalue %dx.types.ResRet.f32 %h, 0\n",
                                      "  %hr = extractvalue %dx.types.ResRet.f32 %h, 0\n"
                                      "  %hs = extractvalue %dx.types.ResRet.f32 %h, 4\n");
  std::string cubeArray = replacedAll(text, "%dx.types.ResourceProperties { i32 2, i32 1033 }",
                                      "%dx.types.ResourceProperties { i32 9, i32 1033 }");
  cubeArray = replacedAll(cubeArray, "i32 -1, i32 2, i32 0, !11}", "i32 -1, i32 9, i32 0, !11}");
  cubeArray = replacedAll(cubeArray, "float %u, float %v, float undef, float undef",
                          "float %u, float %v, float 1.000000e+00, float 0.000000e+00");
  cubeArray = replacedAll(cubeArray, "float undef, float %b", "float 0.000000e+00, float %b");
  cubeArray = replacedAll(cubeArray, "float %c, float undef", "float %c, float 0.000000e+00");
  // The same module with its gradient sample dropped.
  const std::string gradientAt = "  %g = call";
  std::string biasOnly = cubeArray;
  const size_t from = biasOnly.find(gradientAt), to = biasOnly.find("  %h = call");
  ASSERT_NE(from, std::string::npos);
  biasOnly.erase(from, to - from);
  biasOnly = replaced(biasOnly, "float %gr, float %hr", "float %hr, float %hr");
  ASSERT_EQ(oracle::verifyModuleText(biasOnly), "");
  MipDescriptorRange textures{}, samplers{};
  textures.count = samplers.count = 0xFFFFFFFF;
  textures.stride = samplers.stride = 40;
  textures.unclampedSpace = samplers.unclampedSpace = -1;
  samplers.parameter = kSamplerParameter;
  samplers.sampler = 1;
  struct Case {
    const char* name;
    const std::string* text;
    bool applies;
    const char* reason;  // a word of the decline's reason
  };
  const Case kCases[] = {{"status read", &status, false, "status"},
                         {"gradients on a cube array", &cubeArray, false, "kind"},
                         {"bias on a cube array", &biasOnly, true, ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    bool finalize = false;
    takeDeclineReason();  // what an earlier pass left
    EXPECT_EQ(legalizeMipMetadataModule(*c.text, {textures, samplers}, {}, nullptr, 4, out, finalize),
              c.applies);
    const std::string why = takeDeclineReason();
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    if (c.applies) {
      EXPECT_EQ(oracle::verifyModuleText(out), "");
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

// On a cube the footprint is the face's: the query measures the face
// coordinates' derivatives, the lowered comparison samples along the face
// and turns each probe back into a direction, on +Z and on -X.
TEST_F(MipMetadataLodTest, CubeQueriesAndComparisonsWorkOnTheSelectedFace) {
  std::vector<Slot> slots = comparisonSlots();
  const std::vector<Slot> lod = lodSlots();
  slots.insert(slots.end(), lod.begin(), lod.end());
  cube = true;
  describe(slots);
  const std::uint32_t seed = std::random_device{}();
  std::printf("cube comparison texels: seed %u\n", seed);
  // The direction from u and v, and SampleCmpGrad's gradients of it: u and
  // v move as the coordinates do, the third component not at all.
  struct Face {
    const char* direction;
    const char* gradients;
  };
  const Face kCubeFaces[] = {
      {"float %u, float %v, float 1.000000e+00",
       "float %a, float 0.000000e+00, float 0.000000e+00, float %b, float %c, float 0.000000e+00"},
      {"float -1.000000e+00, float %v, float %u",
       "float 0.000000e+00, float 0.000000e+00, float %a, float 0.000000e+00, float %c, float %b"},
  };
  for (const Face& face : kCubeFaces) {
    SCOPED_TRACE(face.direction);
    const std::string query = onCube(oracle::dxilFixture("lod-query"), face.direction);
    const std::string compare = replaced(
        onCube(oracle::dxilFixture("comparison-gradient"), face.direction),
        "float %a, float 0.000000e+00, float undef, float %b, float %c, float undef", face.gradients);
    for (const std::string* text : {&query, &compare}) {
      std::string out;
      bool finalize = false;
      ASSERT_TRUE(legalizeMipMetadataModule(*text, ranges(std::uint32_t(slots.size()), true), {}, nullptr, 4,
                                            out, finalize))
          << takeDeclineReason();
      ASSERT_EQ(oracle::verifyModuleText(out), "");
      const std::vector<std::uint8_t> before = run(*text, slots, false, 2, seed);
      const std::vector<std::uint8_t> after = run(out, slots, true, 2, seed);
      const bool comparing = text == &compare;
      for (std::uint32_t i = 0; i < slots.size() * kLanes; ++i) {
        const std::uint32_t group = i / kLanes;
        SCOPED_TRACE("seed " + std::to_string(seed) + " group " + std::to_string(group) + " lane " +
                     std::to_string(i % kLanes) + (comparing ? " comparison" : " query"));
        const std::uint32_t lodGroup = group - kComparisonSlots;
        // The groups whose answers the reference gives otherwise, as on
        // 2D textures above.
        if (group == kComparisonClampPastTheLastLevel || lodGroup == kClampPastTheLastLevel ||
            lodGroup == kAnisotropic)
          continue;
        for (std::uint32_t k = 0; k < 2; ++k) {
          const float want = floatAt(before, i * 8 + k * 4), got = floatAt(after, i * 8 + k * 4);
          if (comparing) {
            EXPECT_TRUE(oracle::withinFilterTolerance(want, got, 1))
                << (k ? "bias: " : "gradient: ") << want << " before, " << got << " after";
          } else if (group >= kComparisonSlots) {
            EXPECT_NEAR(got, want, k ? 0.0 : 1.0 / 256);
          }
        }
      }
    }
  }
}

// A 3D texture's query measures its three gradients, the depth one from
// the third coordinate, and filters without anisotropy.
TEST_F(MipMetadataLodTest, VolumeQueriesMeasureAllThreeGradients) {
  const std::vector<Slot> slots = lodSlots();
  volume = true;
  describe(slots);
  std::string text =
      replacedAll(oracle::dxilFixture("lod-query"), "%dx.types.ResourceProperties { i32 2, i32 1033 }",
                  "%dx.types.ResourceProperties { i32 4, i32 1033 }");
  text = replacedAll(text, "i32 -1, i32 2, i32 0, !11}", "i32 -1, i32 4, i32 0, !11}");
  // Depth moves as u does, along both screen axes.
  text = replacedAll(text, "float %u, float %v, float undef", "float %u, float %v, float %v");
  std::string out;
  bool finalize = false;
  ASSERT_TRUE(legalizeMipMetadataModule(text, ranges(std::uint32_t(slots.size()), true), {}, nullptr, 4, out,
                                        finalize))
      << takeDeclineReason();
  ASSERT_EQ(oracle::verifyModuleText(out), "");
  const std::vector<std::uint8_t> before = run(text, slots, false, 2);
  const std::vector<std::uint8_t> after = run(out, slots, true, 2);
  for (std::uint32_t i = 0; i < slots.size() * kLanes; ++i) {
    const std::uint32_t group = i / kLanes;
    SCOPED_TRACE("group " + std::to_string(group) + " lane " + std::to_string(i % kLanes));
    EXPECT_EQ(floatAt(after, i * 8 + 4), floatAt(before, i * 8 + 4));
    if (group == kClampPastTheLastLevel) {
      EXPECT_EQ(floatAt(after, i * 8), 0.0f);
      continue;
    }
    EXPECT_NEAR(floatAt(after, i * 8), floatAt(before, i * 8), 1.0 / 256);
  }
}

}  // namespace
}  // namespace orq::ddi::test
