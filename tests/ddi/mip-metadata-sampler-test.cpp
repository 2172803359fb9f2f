// Sampler state the host lacks, made up for by the mip-metadata pass's code
// and run on the shader interpreter: each shader runs before the pass on
// D3D12's sampler and after it on the host's, over sampler and view records
// the driver's descriptor code wrote with the flags the simulated host
// answered. Comparison samples whose footprint reaches a border compare
// against the sampler's border colour; level samples through direct
// samplers pick D3D12's mip at every mip boundary.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/mip-metadata.h"
#include "oracle/dxil-fixtures.h"
#include "oracle/host-sampler-profile.h"
#include "oracle/llvm-oracle.h"
#include "protocol/descriptor-metadata.h"
#include "tests/ddi/mip-metadata-table-fixture.h"

namespace orq::ddi::test {
namespace {

using oracle::HostSamplerProfile;

constexpr std::uint32_t kR32Float = 41;
constexpr std::uint32_t kR16Unorm = 56;

struct SamplerCase {
  D3D12_SAMPLER_DESC description{};
  UINT flags = 0;  // D3D12_SAMPLER_FLAGS
};

D3D12_SAMPLER_DESC2 fullDescription(const SamplerCase& s) {
  D3D12_SAMPLER_DESC2 full{};
  std::memcpy(&full, &s.description, sizeof s.description);
  full.Flags = D3D12_SAMPLER_FLAGS(s.flags);
  return full;
}

class MipMetadataSamplerTest : public MipMetadataTableTest {};

// The table shader after the pass over these ranges.
std::string rewritten(const std::string& text, const std::vector<MipDescriptorRange>& ranges) {
  std::string out;
  rewriteTable(text, ranges, out);
  return out;
}

// Every border colour the host has or lacks (opaque and transparent black,
// opaque white, custom colours, integer colours) with every address mode,
// every comparison function and point and linear filters, sampled inside,
// across the edges and outside a 4x4 depth texture seen as R32_FLOAT and
// as R16_UNORM: after the pass the host's results are D3D12's.
TEST_F(MipMetadataSamplerTest, ComparisonBordersCompareTheSamplersColour) {
  struct Colour {
    float rgba[4];
    bool integer;
  };
  const Colour kColours[] = {{{0, 0, 0, 1}, false},    {{0, 0, 0, 0}, false},
                             {{1, 1, 1, 1}, false},    {{0.25f, 0.5f, 0.75f, 1}, false},
                             {{0.6f, 0, 0, 0}, false}, {{1, 0, 0, 0}, true}};
  const D3D12_TEXTURE_ADDRESS_MODE kModes[] = {
      D3D12_TEXTURE_ADDRESS_MODE_WRAP, D3D12_TEXTURE_ADDRESS_MODE_MIRROR, D3D12_TEXTURE_ADDRESS_MODE_CLAMP,
      D3D12_TEXTURE_ADDRESS_MODE_BORDER, D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE};
  const D3D12_FILTER kFilters[] = {D3D12_FILTER_COMPARISON_MIN_MAG_MIP_POINT,
                                   D3D12_FILTER_COMPARISON_MIN_MAG_MIP_LINEAR};
  std::vector<SamplerCase> samplers;
  auto add = [&](const Colour& colour, D3D12_TEXTURE_ADDRESS_MODE u, D3D12_TEXTURE_ADDRESS_MODE v,
                 D3D12_FILTER filter, std::uint32_t function) {
    SamplerCase s;
    s.description.Filter = filter;
    s.description.AddressU = u;
    s.description.AddressV = v;
    s.description.AddressW = v;
    s.description.MaxAnisotropy = 1;
    s.description.ComparisonFunc = D3D12_COMPARISON_FUNC(function);
    s.description.MaxLOD = 16;
    for (std::uint32_t c = 0; c < 4; ++c) {
      if (colour.integer) {
        const std::uint32_t u32 = std::uint32_t(colour.rgba[c]);
        std::memcpy(&s.description.BorderColor[c], &u32, 4);
      } else {
        s.description.BorderColor[c] = colour.rgba[c];
      }
    }
    s.flags = colour.integer ? D3D12_SAMPLER_FLAG_UINT_BORDER_COLOR : 0;
    samplers.push_back(s);
  };
  for (const Colour& colour : kColours)
    for (D3D12_TEXTURE_ADDRESS_MODE mode : kModes)
      for (D3D12_FILTER filter : kFilters)
        for (std::uint32_t function = 1; function <= 8; ++function) add(colour, mode, mode, filter, function);
  // Border on one axis only.
  for (std::uint32_t function = 1; function <= 8; ++function) {
    add(kColours[3], D3D12_TEXTURE_ADDRESS_MODE_BORDER, D3D12_TEXTURE_ADDRESS_MODE_WRAP, kFilters[1],
        function);
    add(kColours[3], D3D12_TEXTURE_ADDRESS_MODE_CLAMP, D3D12_TEXTURE_ADDRESS_MODE_BORDER, kFilters[0],
        function);
  }
  ASSERT_LE(samplers.size(), 512u);

  std::vector<D3D12_SAMPLER_DESC2> full;
  for (const SamplerCase& s : samplers) full.push_back(fullDescription(s));
  DescriptorHeap* views = descriptorHeap(0, 2, true);
  ASSERT_NE(views, nullptr);
  view(views, 0, kR32Float, 32, 1);
  view(views, 1, kR16Unorm, 32, 1);
  DescriptorHeap* samplerDescriptors = samplerHeap(full, std::uint32_t(full.size()));
  ASSERT_NE(samplerDescriptors, nullptr);

  oracle::Texture depth = depthRamp();
  const float kReferences[2][4] = {{0.25f, 0.6f, 1.5f, -0.5f}, {0.25f, 0.6f, 1.0f, 0.0f}};
  std::vector<float> cases;
  for (std::uint32_t t = 0; t < kGroup; ++t) {
    const std::uint32_t slot = t / 32, k = t % 32, p = k % 16;
    cases.push_back(kEdgePositions[p % 8] / 4);
    cases.push_back(kEdgePositions[(p * 3 + k / 16) % 8] / 4);
    cases.push_back(kReferences[slot][(k / 16) * 2 + p % 2]);
    cases.push_back(std::bit_cast<float>(slot));
  }

  // The sample as written, and with texel offsets that move its taps
  // across the edges before they are tested.
  std::string offset = oracle::dxilFixture("comparison-border");
  const std::string_view kNoOffsets = "i32 undef, i32 undef, i32 undef, float %ref";
  offset.replace(offset.find(kNoOffsets), kNoOffsets.size(), "i32 1, i32 -2, i32 undef, float %ref");
  std::uint32_t hostDiffers = 0;
  for (bool shifted : {false, true}) {
    TableRun run;
    run.text = shifted ? offset : oracle::dxilFixture("comparison-border");
    run.cases = words(cases);
    run.textures = {oracle::TextureView{&depth}, oracle::TextureView{&depth}};
    run.samplers = full;
    const std::vector<std::uint8_t> expected = run.run(HostSamplerProfile::d3d12(), false);
    const std::vector<std::uint8_t> unaided = run.run(HostSamplerProfile::host(), false);
    run.text = rewritten(run.text, tableRanges(2, 512, true));
    run.viewRecords = recordsOf(views, 2);
    run.samplerRecords = recordsOf(samplerDescriptors, samplers.size());
    const std::vector<std::uint8_t> corrected = run.run(HostSamplerProfile::host(), true);
    for (std::uint32_t s = 0; s < samplers.size(); ++s) {
      const D3D12_SAMPLER_DESC& d = samplers[s].description;
      for (std::uint32_t t = 0; t < kGroup; ++t) {
        const std::size_t at = s * kGroup + t;
        const float want = floatAt(expected, at), got = floatAt(corrected, at);
        hostDiffers += want != floatAt(unaided, at);
        EXPECT_TRUE(std::fabs(want - got) <= 1e-6f || oracle::withinFilterTolerance(want, got, 1.0f))
            << (shifted ? "offset " : "") << "sampler " << s << " (filter " << std::hex << d.Filter
            << std::dec << ", modes " << d.AddressU << "/" << d.AddressV << ", function " << d.ComparisonFunc
            << ", border " << d.BorderColor[0] << "), case " << t << ": D3D12 " << want
            << ", host after the pass " << got;
      }
    }
  }
  EXPECT_GT(hostDiffers, 0u) << "the host alone already compares with every border";
}

// Comparison samples the section leaves as the host runs them: a sampler
// range that asks for no emulation, a sampler not declared as a comparison
// sampler, a sampler range whose records carry no sampler state, and a
// result passed on whole. The pass then has nothing to rewrite, or finds
// nothing to emulate before it looks.
TEST(MipMetadataSamplerSection, ComparisonSamplesItLeavesAlone) {
  const std::string& shader = oracle::dxilFixture("comparison-border");
  struct Case {
    const char* what;
    std::string text;
    std::vector<MipDescriptorRange> ranges;
  };
  std::vector<MipDescriptorRange> plain = tableRanges(2, 512, false);
  std::vector<MipDescriptorRange> shortRecords = tableRanges(2, 512, true);
  shortRecords[1].stride = 24;
  std::string notComparison = shader;
  notComparison.replace(notComparison.find("i32 512, i32 1, null}"), 21, "i32 512, i32 0, null}");
  std::string whole = shader;
  const std::string use = "  %x = extractvalue %dx.types.ResRet.f32 %r, 0\n";
  whole.replace(whole.find(use), use.size(),
                use + "  %whole = insertvalue %dx.types.ResRet.f32 %r, float 0.000000e+00, 1\n");
  const Case kCases[] = {
      {"no emulation asked for", shader, plain},
      {"no comparison sampler", notComparison, tableRanges(2, 512, true)},
      {"no sampler state", shader, shortRecords},
      {"result passed on whole", whole, tableRanges(2, 512, true)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(oracle::verifyModuleText(c.text), "");
    std::string out;
    bool finalize = false;
    takeDeclineReason();
    EXPECT_FALSE(legalizeMipMetadataModule(c.text, c.ranges, {}, nullptr, 16, out, finalize));
    const std::string why = takeDeclineReason();
    EXPECT_TRUE(why.find("no call") != std::string::npos || why.find("uses nothing") != std::string::npos)
        << why;
  }
}

// The handles and loads the sections add take the form of the module's
// shader model: createHandle by range id and buffer loads before 6.2,
// raw-buffer loads before 6.6, bindings from 6.6; every form verifies.
TEST(MipMetadataSamplerSection, EveryShaderModelsFormVerifies) {
  for (const char* minor : {"0", "1", "2", "5", "6", "7"}) {
    SCOPED_TRACE(std::string("shader model 6.") + minor);
    for (const auto& [fixture, emulated] :
         {std::pair<const char*, bool>{"comparison-border", true}, {"sample-level-table", false}}) {
      std::string text = oracle::dxilFixture(fixture);
      const std::string model = "!{!\"cs\", i32 6, i32 6}";
      text.replace(text.find(model), model.size(), std::string("!{!\"cs\", i32 6, i32 ") + minor + "}");
      std::string out;
      bool finalize = false;
      ASSERT_TRUE(
          legalizeMipMetadataModule(text, tableRanges(2, 512, emulated), {}, nullptr, 16, out, finalize))
          << fixture << ": " << takeDeclineReason();
      EXPECT_EQ(oracle::verifyModuleText(out), "") << fixture;
      const bool bound = std::string_view(minor) >= "6";
      EXPECT_EQ(out.find("@dx.op.createHandle(i32 57") == std::string::npos, bound) << fixture;
    }
  }
}

// Level samples through direct samplers at and beside every mip boundary
// (halves, 1/1024 either side of them and of whole levels, below 0 and past
// the last level): the host truncates the LOD to 1/256 and D3D12 rounds it,
// so only the pass's rounding picks D3D12's level. Through samplers that are
// not direct the rewritten shader samples as the host did before.
TEST_F(MipMetadataSamplerTest, LevelSamplesThroughDirectSamplersPickD3D12sMip) {
  struct Sampler {
    D3D12_FILTER filter;
    float bias, maxLod;
    bool direct;
  };
  const Sampler kSamplers[] = {
      {D3D12_FILTER_MIN_MAG_MIP_POINT, 0, 16, true},     {D3D12_FILTER_MIN_MAG_LINEAR_MIP_POINT, 0, 16, true},
      {D3D12_FILTER_MIN_MAG_MIP_LINEAR, 0, 16, false},   {D3D12_FILTER_MIN_MAG_MIP_POINT, 0, 14, false},
      {D3D12_FILTER_MIN_MAG_MIP_POINT, 0.5f, 16, false},
  };
  std::vector<SamplerCase> samplers;
  for (const Sampler& k : kSamplers) {
    SamplerCase s;
    s.description.Filter = k.filter;
    s.description.AddressU = s.description.AddressV = s.description.AddressW =
        D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    s.description.MaxAnisotropy = 1;
    s.description.MipLODBias = k.bias;
    s.description.MaxLOD = k.maxLod;
    samplers.push_back(s);
  }
  std::vector<D3D12_SAMPLER_DESC2> full;
  for (const SamplerCase& s : samplers) full.push_back(fullDescription(s));
  DescriptorHeap* views = descriptorHeap(0, 1, true);
  ASSERT_NE(views, nullptr);
  view(views, 0, kRgba32Float, 32, 6);
  DescriptorHeap* samplerDescriptors = samplerHeap(full, std::uint32_t(full.size()));
  ASSERT_NE(samplerDescriptors, nullptr);
  for (std::uint32_t s = 0; s < samplers.size(); ++s)
    EXPECT_EQ(
        reinterpret_cast<const SamplerMipMetadata*>(samplerDescriptors->metadata(s))->flags & kSamplerDirect,
        kSamplers[s].direct ? kSamplerDirect : 0u)
        << "sampler " << s;

  // Every texel names its mip and place.
  oracle::Texture texture({oracle::TextureKind::texture2D, 32, 32, 1, 1, 6});
  for (std::uint32_t mip = 0; mip < 6; ++mip)
    for (std::uint32_t y = 0; y < texture.height(mip); ++y)
      for (std::uint32_t x = 0; x < texture.width(mip); ++x)
        texture.fill({mip, 0, x, y, 0, 0},
                     {std::bit_cast<std::uint32_t>(float(mip * 1000)), std::bit_cast<std::uint32_t>(float(x)),
                      std::bit_cast<std::uint32_t>(float(y)), 0});
  std::vector<float> lods = {-0.5f, -1.0f / 1024, 1.0f / 1024, 0.003f, 15.5f, 20.0f, 2.25f, 2.75f};
  for (int k = 0; k < 6; ++k)
    for (float d : {0.0f, -1.0f / 1024, 1.0f / 1024})
      for (float at : {k + 0.5f, float(k)}) lods.push_back(at + d);
  ASSERT_LE(lods.size(), kGroup);
  std::vector<float> cases;
  for (std::uint32_t t = 0; t < kGroup; ++t) {
    const float lod = lods[t % lods.size()];
    cases.insert(cases.end(), {0.3f + 0.01f * float(t % 7), 0.6f, lod, 0});
  }

  TableRun run;
  run.text = oracle::dxilFixture("sample-level-table");
  run.cases = words(cases);
  run.textures = {oracle::TextureView{&texture}};
  run.samplers = full;
  run.outputWords = 4;
  const std::vector<std::uint8_t> expected = run.run(HostSamplerProfile::d3d12(), false);
  const std::vector<std::uint8_t> unaided = run.run(HostSamplerProfile::host(), false);
  run.text = rewritten(run.text, tableRanges(1, 16, false));
  run.viewRecords = recordsOf(views, 1);
  run.samplerRecords = recordsOf(samplerDescriptors, samplers.size());
  const std::vector<std::uint8_t> rounded = run.run(HostSamplerProfile::host(), true);

  std::uint32_t hostDiffers = 0;
  for (std::uint32_t s = 0; s < samplers.size(); ++s)
    for (std::uint32_t t = 0; t < kGroup; ++t)
      for (std::uint32_t c = 0; c < 4; ++c) {
        const std::size_t at = (s * kGroup + t) * 4 + c;
        const float want = kSamplers[s].direct ? floatAt(expected, at) : floatAt(unaided, at);
        hostDiffers += kSamplers[s].direct && floatAt(expected, at) != floatAt(unaided, at);
        EXPECT_EQ(floatAt(rounded, at), want)
            << "sampler " << s << ", LOD " << cases[t * 4 + 2] << ", channel " << c;
      }
  EXPECT_GT(hostDiffers, 0u) << "the host alone already picks D3D12's mip at every boundary";
}

// The simulated host names its answer's bits on its own; the shaders test
// them by the record's names.
static_assert(oracle::kHostSamplerBorderEmulated == descriptor_metadata::kSamplerBorderEmulated);
static_assert(oracle::kHostSamplerBorderOne == descriptor_metadata::kSamplerHostBorderOne);
static_assert(oracle::kHostSamplerIntegerBorder == descriptor_metadata::kSamplerIntegerBorder);
static_assert(oracle::kHostSamplerMinMaxReduction == descriptor_metadata::kSamplerMinMaxReduction);
static_assert(oracle::kHostSamplerComparisonBorder == descriptor_metadata::kSamplerComparisonBorder);
static_assert(oracle::kHostSamplerComparisonShift == descriptor_metadata::kSamplerComparisonShift);

// Word 0 of each sampler's record, as the descriptor code writes it from
// the simulated host's answer, holds the bit the shaders test for what the
// sampler needs, and the comparison function where they read it.
TEST_F(MipMetadataSamplerTest, SamplerRecordFlagsAreTheBitsTheShadersTest) {
  using namespace descriptor_metadata;
  struct Case {
    const char* what;
    D3D12_FILTER filter;
    float border[4];
    UINT flags;
    std::uint32_t bit;
  };
  const Case cases[] = {
      {"odd border colour", D3D12_FILTER_MIN_MAG_MIP_POINT, {0.5f, 0.25f, 0, 1}, 0, kSamplerBorderEmulated},
      {"border red 1", D3D12_FILTER_MIN_MAG_MIP_POINT, {1, 0.5f, 0, 1}, 0, kSamplerHostBorderOne},
      {"integer border",
       D3D12_FILTER_MIN_MAG_MIP_POINT,
       {7, 0, 0, 1},
       D3D12_SAMPLER_FLAG_UINT_BORDER_COLOR,
       kSamplerIntegerBorder},
      {"maximum filter", D3D12_FILTER_MAXIMUM_MIN_MAG_MIP_LINEAR, {0, 0, 0, 0}, 0, kSamplerMinMaxReduction},
      {"comparison", D3D12_FILTER_COMPARISON_MIN_MAG_MIP_LINEAR, {0, 0, 0, 0}, 0, kSamplerComparisonBorder},
  };
  std::vector<D3D12_SAMPLER_DESC2> full;
  for (const Case& c : cases) {
    SamplerCase s;
    s.description.Filter = c.filter;
    s.description.AddressU = s.description.AddressV = s.description.AddressW =
        D3D12_TEXTURE_ADDRESS_MODE_BORDER;
    s.description.MaxAnisotropy = 1;
    s.description.ComparisonFunc = D3D12_COMPARISON_FUNC_LESS_EQUAL;
    std::memcpy(s.description.BorderColor, c.border, sizeof c.border);
    s.description.MaxLOD = 8;
    s.flags = c.flags;
    full.push_back(fullDescription(s));
    if (c.flags & D3D12_SAMPLER_FLAG_UINT_BORDER_COLOR)
      for (std::uint32_t i = 0; i < 4; ++i) full.back().UintBorderColor[i] = std::uint32_t(c.border[i]);
  }
  DescriptorHeap* heap = samplerHeap(full, std::uint32_t(full.size()));
  ASSERT_NE(heap, nullptr);
  for (std::size_t i = 0; i < full.size(); ++i) {
    const std::uint32_t word0 =
        reinterpret_cast<const SamplerMipMetadata*>(heap->metadata(std::uint32_t(i)))->flags;
    EXPECT_NE(word0 & cases[i].bit, 0u) << cases[i].what;
    EXPECT_EQ(word0 & ~kSamplerDirect, oracle::hostSamplerFlags(HostSamplerProfile::host(), full[i]))
        << cases[i].what;
    EXPECT_EQ(word0 >> kSamplerComparisonShift & kSamplerComparisonMask,
              std::uint32_t(D3D12_COMPARISON_FUNC_LESS_EQUAL))
        << cases[i].what;
  }
}

}  // namespace
}  // namespace orq::ddi::test
