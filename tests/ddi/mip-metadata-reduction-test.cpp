// Minimum and maximum reduction, which the host lacks (it averages), made up
// for by the mip-metadata pass's code and run on the shader interpreter: a
// level sample through a table of descriptor samplers runs before the pass on
// D3D12's sampler and after it on the host's, with the sampler and view
// records the driver's descriptor code wrote from the host's answer at
// sampler creation, ORQ_BorderFlag enabling descriptor-sampler reduction and
// each sampler's companions bound where the taps read them. The same states
// as static samplers of the root signature give what the descriptor samplers
// give. Over a point footprint the reduction of one texel is that texel, so
// only the table of custom border colours shows the host's reduction bit at
// work; the other tables prove that the region keeps D3D12's answer.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/mip-metadata-border.h"
#include "driver/dxil/passes/mip-metadata.h"
#include "oracle/dxil-fixtures.h"
#include "oracle/llvm-oracle.h"
#include "protocol/descriptor-metadata.h"
#include "tests/ddi/mip-metadata-sampler-case.h"
#include "tests/ddi/mip-metadata-table-fixture.h"

namespace orq::ddi::test {
namespace {

using oracle::HostSamplerProfile;

constexpr std::uint32_t kTextureSize = 16;
constexpr std::uint32_t kMips = 5;  // 16 texels down to 1
// Row 0 of ORQ_BorderFlag: descriptor-sampler reduction enabled.
constexpr std::uint32_t kDescriptorReduction = 0x4;
// The flags of a static sampler's record: its reduction is emulated.
constexpr std::uint32_t kStaticReduction = 0x20;
// A static sampler's companions are at twice its index; the one here is the
// root signature's first.
constexpr std::int32_t kStaticCompanion = 0;
// An LOD this far below a half rounds up to it at D3D12's 1/256 step.
constexpr float kBelowHalf = 0.501f;

D3D12_SAMPLER_DESC2 samplerOf(D3D12_FILTER filter, D3D12_TEXTURE_ADDRESS_MODE mode) {
  D3D12_SAMPLER_DESC2 s = oracle::samplerDescription(filter, mode);
  s.MaxLOD = 16;
  return s;
}

// A companion reads single texels of the level the emulation chose, and
// borders with `border` in every channel: the first of a pair with 0, the
// second with 1, so that a tap on the border can be given the colour.
D3D12_SAMPLER_DESC2 companionOf(D3D12_SAMPLER_DESC2 s, float border) {
  s.Filter = D3D12_FILTER_MIN_MAG_MIP_POINT;
  for (float& c : s.FloatBorderColor) c = border;
  return s;
}

// The record the root signature's reader makes for a static sampler whose
// reduction the shader emulates.
FeedbackStaticSampler staticRecord(const D3D12_SAMPLER_DESC2& s) {
  FeedbackStaticSampler r{};
  r.binding = 0;  // space 0, register 0
  r.packedState = descriptor_metadata::packSamplerState({.filter = std::uint32_t(s.Filter),
                                                         .addressU = std::uint32_t(s.AddressU),
                                                         .addressV = std::uint32_t(s.AddressV),
                                                         .maxAnisotropy = s.MaxAnisotropy});
  r.mipLodBias = std::bit_cast<std::uint32_t>(s.MipLODBias);
  r.minLod = s.MinLOD;
  r.maxLod = s.MaxLOD;
  r.index = kStaticCompanion;
  r.flags = kStaticReduction;
  return r;
}

// The fixture "sample-level-table" with its table replaced by one static
// sampler at register 0 of space 0.
std::string staticShader() {
  std::string text(oracle::dxilFixture("sample-level-table"));
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{
                              "%dx.types.ResBind { i32 0, i32 15, i32 0, i8 3 }, i32 %g,",
                              "%dx.types.ResBind { i32 0, i32 0, i32 0, i8 3 }, i32 0,"},
                          {"[16 x %struct.SamplerState]* undef, !\"\", i32 0, i32 0, i32 16,",
                           "%struct.SamplerState* undef, !\"\", i32 0, i32 0, i32 1,"}}) {
    const std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// Words written by one run: sampler k, case t, channel c at (64k + t) * 4 + c.
using Words = std::vector<std::uint32_t>;

Words wordsOf(const std::vector<std::uint8_t>& bytes) {
  Words words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

struct TableRuns {
  Words expected;  // before the pass, D3D12
  Words unaided;   // before the pass, the host
  Words emulated;  // after the pass, the host
};

class MipMetadataReductionTest : public MipMetadataTableTest {
 protected:
  void SetUp() override {
    MipMetadataTableTest::SetUp();
    seed_ = std::random_device{}();
    std::printf("reduction seed %u\n", seed_);
    random_.seed(seed_);
    oracle::TextureDescription d{oracle::TextureKind::texture2D, kTextureSize, kTextureSize};
    d.mipLevels = kMips;
    texture_ = oracle::Texture(d);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    for (std::uint32_t mip = 0; mip < kMips; ++mip)
      for (std::uint32_t y = 0; y < texture_.height(mip); ++y)
        for (std::uint32_t x = 0; x < texture_.width(mip); ++x) {
          oracle::Texel t;
          for (std::uint32_t& c : t) c = std::bit_cast<std::uint32_t>(value(random_));
          texture_.fill({mip, 0, x, y, 0, 0}, t);
        }
    views_ = descriptorHeap(0, 1, true);
    ASSERT_NE(views_, nullptr);
    ASSERT_NO_FATAL_FAILURE(view(views_, 0, kRgba32Float, kTextureSize, kMips));
    viewRecord_ = recordsOf(views_, 1);
  }

  // The table shader's run over the texture and these cases.
  TableRun tableRun(const std::string& text, const std::vector<D3D12_SAMPLER_DESC2>& samplers,
                    const std::vector<float>& cases) {
    TableRun run;
    run.text = text;
    run.cases = words(cases);
    run.textures = {oracle::TextureView{&texture_}};
    run.samplers = samplers;
    run.viewRecords = viewRecord_;
    run.outputWords = 4;
    return run;
  }

  // The table through descriptor samplers whose records the descriptor code
  // wrote: before the pass on D3D12 and on the host, after it on the host.
  void runTable(const std::vector<D3D12_SAMPLER_DESC2>& samplers, const std::vector<float>& cases,
                TableRuns& runs) {
    ASSERT_LE(samplers.size(), kTable);
    DescriptorHeap* heap = samplerHeap(samplers, kTable);
    ASSERT_NE(heap, nullptr);
    std::vector<MipDescriptorRange> ranges = tableRanges(1, kTable, true);
    ranges[1].reduction = 1;
    const std::string shader(oracle::dxilFixture("sample-level-table"));
    std::string rewritten;
    ASSERT_NO_FATAL_FAILURE(rewriteTable(shader, ranges, rewritten));

    TableRun run = tableRun(shader, samplers, cases);
    runs.expected = wordsOf(run.run(HostSamplerProfile::d3d12(), false));
    runs.unaided = wordsOf(run.run(HostSamplerProfile::host(), false));
    run.text = rewritten;
    run.samplerRecords = recordsOf(heap, samplers.size());
    for (std::uint32_t k = 0; k < samplers.size(); ++k) {
      run.companions.push_back({mip::kBorderSpace,
                                (kSamplerParameter + mip::kSecondCompanionGroup) * kTable + k,
                                companionOf(samplers[k], 0)});
      run.companions.push_back(
          {mip::kBorderSpace, kSamplerParameter * kTable + k, companionOf(samplers[k], 1)});
    }
    run.borderFlag.assign(16, 0);
    run.borderFlag[0] = kDescriptorReduction;
    runs.emulated = wordsOf(run.run(HostSamplerProfile::host(), true));
  }

  // One sampler state as the root signature's static sampler, after the
  // pass on the host: the words of group 0.
  Words runStatic(const D3D12_SAMPLER_DESC2& sampler, const std::vector<float>& cases) {
    const std::string shader = staticShader();
    const std::vector<FeedbackStaticSampler> statics{staticRecord(sampler)};
    std::string rewritten;
    bool finalize = false;
    EXPECT_TRUE(legalizeMipMetadataModule(shader, {singleDescriptorRange(kViewParameter)}, {}, &statics,
                                          kTable, rewritten, finalize))
        << takeDeclineReason();
    EXPECT_EQ(oracle::verifyModuleText(rewritten), "");
    EXPECT_NE(rewritten.find("reduction.loop"), std::string::npos) << "the static sampler is not reduced";
    TableRun run = tableRun(rewritten, {sampler}, cases);
    run.companions.push_back(
        {mip::kStaticCompanionSpace, std::uint32_t(kStaticCompanion), companionOf(sampler, 0)});
    return wordsOf(run.run(HostSamplerProfile::host(), true));
  }

  // Random positions in and around the texture at LODs from below the
  // first mip to past the last: every whole and half level and a fraction
  // either side of some, and (odd cases) each level just below a half, which
  // D3D12 rounds up to the half and so to the next mip and the host, which
  // truncates the LOD to its 1/256 step, does not.
  std::vector<float> pointCases() {
    std::uniform_real_distribution<float> coordinate(-1.5f, 2.5f);
    std::vector<float> cases;
    for (std::uint32_t t = 0; t < kGroup; ++t) {
      const float u = coordinate(random_), v = coordinate(random_);
      const float lod = t % 2 ? float((t / 2) % (kMips + 1)) - kBelowHalf
                              : -1.0f + 0.125f * float(t) + (t % 3 == 0 ? 0.01f : 0.0f);
      cases.insert(cases.end(), {u, v, lod, 0});
    }
    return cases;
  }

  // Texel centres of every mip, where a linear filter's one texel of
  // non-zero weight is the one a point tap reads, at that whole mip's LOD
  // or, with `belowHalf`, at the LOD just below the half under it, which
  // D3D12 rounds to that mip.
  std::vector<float> centreCases(bool belowHalf) {
    std::vector<float> cases;
    for (std::uint32_t t = 0; t < kGroup; ++t) {
      const std::uint32_t mip = t % kMips, size = texture_.width(mip);
      std::uniform_int_distribution<std::uint32_t> texel(0, size - 1);
      const float u = (float(texel(random_)) + 0.5f) / float(size);
      const float v = (float(texel(random_)) + 0.5f) / float(size);
      cases.insert(cases.end(), {u, v, belowHalf && mip > 0 ? float(mip) - kBelowHalf : float(mip), 0});
    }
    return cases;
  }

  // The table before and after, each word exactly, and each state again as
  // a static sampler, which must give the descriptor sampler's words.
  // `hostLacks`: some case of the table differs on the host alone.
  // `asStaticSamplers`: the states can be static samplers (whose borders are
  // only the host's own colours).
  void proveTable(const std::vector<D3D12_SAMPLER_DESC2>& samplers, const std::vector<float>& cases,
                  bool hostLacks, bool asStaticSamplers = true) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    TableRuns runs;
    runTable(samplers, cases, runs);
    if (HasFatalFailure()) return;
    std::uint32_t hostDiffers = 0;
    for (std::uint32_t k = 0; k < samplers.size(); ++k) {
      const Words asStatic = asStaticSamplers ? runStatic(samplers[k], cases) : Words();
      for (std::uint32_t t = 0; t < kGroup; ++t)
        for (std::uint32_t c = 0; c < 4; ++c) {
          const std::size_t at = (k * kGroup + t) * 4 + c, own = t * 4 + c;
          hostDiffers += runs.expected[at] != runs.unaided[at];
          EXPECT_EQ(runs.emulated[at], runs.expected[at])
              << "sampler " << k << " (filter " << std::hex << samplers[k].Filter << std::dec << ", mode "
              << samplers[k].AddressU << "), case " << t << " (" << cases[t * 4] << ", " << cases[t * 4 + 1]
              << ", LOD " << cases[t * 4 + 2] << ") channel " << c << ": D3D12 "
              << std::bit_cast<float>(runs.expected[at]) << ", after the pass "
              << std::bit_cast<float>(runs.emulated[at]);
          if (asStaticSamplers) {
            EXPECT_EQ(asStatic[own], runs.emulated[at])
                << "sampler " << k << " as a static sampler, case " << t << " channel " << c;
          }
        }
    }
    if (hostLacks) {
      EXPECT_GT(hostDiffers, 0u) << "the host alone already gives D3D12's answer";
    }
  }

  std::uint32_t seed_ = 0;
  std::mt19937 random_;
  oracle::Texture texture_{oracle::TextureDescription{}};
  DescriptorHeap* views_ = nullptr;
  std::vector<std::uint8_t> viewRecord_;
};

// Point filters, minimum and maximum, with every address mode a case can
// reach without the border, at random positions and every mip: exact.
TEST_F(MipMetadataReductionTest, PointFiltersReduceAtEveryMip) {
  std::vector<D3D12_SAMPLER_DESC2> table;
  for (D3D12_FILTER filter : {D3D12_FILTER_MINIMUM_MIN_MAG_MIP_POINT, D3D12_FILTER_MAXIMUM_MIN_MAG_MIP_POINT})
    for (D3D12_TEXTURE_ADDRESS_MODE mode :
         {D3D12_TEXTURE_ADDRESS_MODE_WRAP, D3D12_TEXTURE_ADDRESS_MODE_MIRROR,
          D3D12_TEXTURE_ADDRESS_MODE_CLAMP, D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE})
      table.push_back(samplerOf(filter, mode));
  proveTable(table, pointCases(), true);
}

// Linear filters only at texel centres of whole mips: the only places where
// taps through point companions reproduce D3D12's reduction of a linear
// footprint (elsewhere D3D12 reduces over every texel of non-zero weight,
// which one tap per level cannot). Point mip filters are also taken just
// below the half that rounds to the mip; linear mip filters only at whole
// LODs, where the host alone already gives D3D12's answer and the proof is
// that the emulation keeps it.
TEST_F(MipMetadataReductionTest, LinearFiltersReduceAtTexelCentresOfEveryMip) {
  std::vector<D3D12_SAMPLER_DESC2> pointMips, linearMips;
  for (D3D12_FILTER filter :
       {D3D12_FILTER_MINIMUM_MIN_MAG_LINEAR_MIP_POINT, D3D12_FILTER_MAXIMUM_MIN_MAG_LINEAR_MIP_POINT,
        D3D12_FILTER_MINIMUM_MIN_LINEAR_MAG_MIP_POINT, D3D12_FILTER_MAXIMUM_MIN_LINEAR_MAG_MIP_POINT,
        D3D12_FILTER_MINIMUM_MIN_POINT_MAG_LINEAR_MIP_POINT,
        D3D12_FILTER_MAXIMUM_MIN_POINT_MAG_LINEAR_MIP_POINT})
    for (D3D12_TEXTURE_ADDRESS_MODE mode :
         {D3D12_TEXTURE_ADDRESS_MODE_CLAMP, D3D12_TEXTURE_ADDRESS_MODE_WRAP})
      pointMips.push_back(samplerOf(filter, mode));
  proveTable(pointMips, centreCases(true), true);
  for (D3D12_FILTER filter :
       {D3D12_FILTER_MINIMUM_MIN_MAG_MIP_LINEAR, D3D12_FILTER_MAXIMUM_MIN_MAG_MIP_LINEAR,
        D3D12_FILTER_MINIMUM_MIN_POINT_MAG_MIP_LINEAR, D3D12_FILTER_MAXIMUM_MIN_LINEAR_MAG_POINT_MIP_LINEAR})
    for (D3D12_TEXTURE_ADDRESS_MODE mode :
         {D3D12_TEXTURE_ADDRESS_MODE_CLAMP, D3D12_TEXTURE_ADDRESS_MODE_MIRROR})
      linearMips.push_back(samplerOf(filter, mode));
  proveTable(linearMips, centreCases(false), false);
}

// Custom border colours of minimum and maximum point samplers, with only
// the reduction enabled in ORQ_BorderFlag: the host borders with its own
// colour, and the region's taps, held between the companions' 0 and 1 where
// they fall wholly on the border, give the sampler's colour. This is the
// table where the record's reduction bit decides the result.
TEST_F(MipMetadataReductionTest, BorderColoursComeThroughTheReduction) {
  const float kColours[][4] = {{0.25f, 0.5f, 0.75f, 1}, {0.6f, 0, 0, 0}, {1, 0.5f, 0, 0.25f}};
  std::vector<D3D12_SAMPLER_DESC2> table;
  for (const auto& colour : kColours)
    for (D3D12_FILTER filter :
         {D3D12_FILTER_MINIMUM_MIN_MAG_MIP_POINT, D3D12_FILTER_MAXIMUM_MIN_MAG_MIP_POINT})
      for (D3D12_TEXTURE_ADDRESS_MODE v :
           {D3D12_TEXTURE_ADDRESS_MODE_BORDER, D3D12_TEXTURE_ADDRESS_MODE_WRAP}) {
        D3D12_SAMPLER_DESC2 s = samplerOf(filter, D3D12_TEXTURE_ADDRESS_MODE_BORDER);
        s.AddressV = v;
        std::memcpy(s.FloatBorderColor, colour, sizeof colour);
        table.push_back(s);
      }
  proveTable(table, pointCases(), true, false);
}

}  // namespace
}  // namespace orq::ddi::test
