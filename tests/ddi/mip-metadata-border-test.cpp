// Border colours the host lacks, made up for by the mip-metadata pass's code
// and run on the shader interpreter: a level sample through a table of
// descriptor samplers runs before the pass on D3D12's sampler and after it
// on the host's, with the sampler and view records the driver's descriptor
// code wrote, ORQ_BorderFlag enabling the emulation and each sampler's
// alternate companion (its state with the host's other own border) bound
// where the pass reads it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "driver/dxil/passes/mip-metadata.h"
#include "oracle/dxil-fixtures.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "tests/ddi/mip-metadata-table-fixture.h"

namespace orq::ddi::test {
namespace {

using oracle::HostSamplerProfile;

constexpr std::uint32_t kRgba32Uint = 3;
constexpr std::uint32_t kTextureSize = 4;
// Row 0 of ORQ_BorderFlag: descriptor-sampler borders enabled.
constexpr std::uint32_t kDescriptorBorders = 0x1;

struct Colour {
  float rgba[4];
  bool integer;
};

// The colours the host borders with itself (opaque and transparent black,
// opaque white) and those it lacks, float and integer.
constexpr Colour kColours[] = {
    {{0, 0, 0, 1}, false},    {{0, 0, 0, 0}, false},
    {{1, 1, 1, 1}, false},    {{0.25f, 0.5f, 0.75f, 1}, false},
    {{0.6f, 0, 0, 0}, false}, {{1, 0.5f, 0, 0.25f}, false},
    {{7, 0, 300, 1}, true},   {{1, 2, 3, 4}, true},
};
constexpr D3D12_TEXTURE_ADDRESS_MODE kModes[] = {
    D3D12_TEXTURE_ADDRESS_MODE_WRAP, D3D12_TEXTURE_ADDRESS_MODE_MIRROR, D3D12_TEXTURE_ADDRESS_MODE_CLAMP,
    D3D12_TEXTURE_ADDRESS_MODE_BORDER, D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE};

D3D12_SAMPLER_DESC samplerOf(const Colour& colour, D3D12_TEXTURE_ADDRESS_MODE mode, D3D12_FILTER filter) {
  D3D12_SAMPLER_DESC s{};
  s.Filter = filter;
  s.AddressU = s.AddressV = s.AddressW = mode;
  s.MaxAnisotropy = 1;
  s.MaxLOD = 16;
  for (std::uint32_t c = 0; c < 4; ++c) {
    if (colour.integer) {
      const std::uint32_t u = std::uint32_t(colour.rgba[c]);
      std::memcpy(&s.BorderColor[c], &u, 4);
    } else {
      s.BorderColor[c] = colour.rgba[c];
    }
  }
  return s;
}

D3D12_SAMPLER_DESC2 fullDescription(const D3D12_SAMPLER_DESC& d, bool integer) {
  D3D12_SAMPLER_DESC2 full{};
  std::memcpy(&full, &d, sizeof d);
  full.Flags = integer ? D3D12_SAMPLER_FLAG_UINT_BORDER_COLOR : D3D12_SAMPLER_FLAGS(0);
  return full;
}

// The alternate companion of a sampler: its state with the host's other own
// border, opaque white where the host borders with transparent black and
// transparent black where it borders with white.
D3D12_SAMPLER_DESC2 alternateOf(D3D12_SAMPLER_DESC2 s) {
  const bool integer = (oracle::samplerFlagBits(s) & D3D12_SAMPLER_FLAG_UINT_BORDER_COLOR) != 0;
  const bool hostOne =
      (oracle::hostSamplerFlags(HostSamplerProfile::host(), s) & oracle::kHostSamplerBorderOne) != 0;
  for (std::uint32_t c = 0; c < 4; ++c) {
    if (integer)
      s.UintBorderColor[c] = hostOne ? 0 : 1;
    else
      s.FloatBorderColor[c] = hostOne ? 0.0f : 1.0f;
  }
  return s;
}

// The fixture "sample-level-table" made to sample and store integers, from
// shader model 6.7, where the section takes integer results.
std::string integerShader() {
  std::string text(oracle::dxilFixture("sample-level-table"));
  auto replaceAll = [&](std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  replaceAll("%r = call %dx.types.ResRet.f32 @dx.op.sampleLevel.f32",
             "%r = call %dx.types.ResRet.i32 @dx.op.sampleLevel.i32");
  replaceAll("extractvalue %dx.types.ResRet.f32 %r", "extractvalue %dx.types.ResRet.i32 %r");
  replaceAll("declare %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(",
             "declare %dx.types.ResRet.i32 @dx.op.sampleLevel.i32(");
  replaceAll(
      "@dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %out, i32 %to, i32 undef, float %x, float %y, "
      "float %z, float %w",
      "@dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %out, i32 %to, i32 undef, i32 %x, i32 %y, i32 "
      "%z, i32 %w");
  replaceAll(
      "declare void @dx.op.rawBufferStore.f32(i32, %dx.types.Handle, i32, i32, float, float, float, float",
      "declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32");
  replaceAll("%\"class.Texture2D<vector<float, 4> >\" = type { <4 x float> }",
             "%\"class.Texture2D<vector<float, 4> >\" = type { <4 x i32> }");
  replaceAll("{ i32 2, i32 1033 }", "{ i32 2, i32 1029 }");
  replaceAll("!6 = !{i32 0, i32 9}", "!6 = !{i32 0, i32 5}");
  replaceAll("!1 = !{!\"cs\", i32 6, i32 6}", "!1 = !{!\"cs\", i32 6, i32 7}");
  replaceAll("!0 = !{i32 1, i32 6}", "!0 = !{i32 1, i32 7}");
  return text;
}

class MipMetadataBorderTest : public MipMetadataTableTest {
 protected:
  // One table of at most 16 samplers, before the pass on D3D12 and after it
  // on the host with the records written by the descriptor code; every
  // component of every case is compared, exactly for point filters and
  // integer results.
  void proveTable(const std::string& shader, oracle::Texture& texture, std::uint32_t format,
                  const std::vector<D3D12_SAMPLER_DESC2>& samplers, const std::vector<float>& cases,
                  bool integer, std::uint32_t& hostDiffers) {
    ASSERT_LE(samplers.size(), kTable);
    DescriptorHeap* views = descriptorHeap(0, 1, true);
    ASSERT_NE(views, nullptr);
    ASSERT_NO_FATAL_FAILURE(view(views, 0, format, kTextureSize, 1));
    DescriptorHeap* heap = samplerHeap(samplers, kTable);
    ASSERT_NE(heap, nullptr);

    std::string rewritten;
    ASSERT_NO_FATAL_FAILURE(rewriteTable(shader, tableRanges(1, kTable, true), rewritten));

    TableRun run;
    run.text = shader;
    run.cases = words(cases);
    run.textures = {oracle::TextureView{&texture}};
    run.samplers = samplers;
    run.outputWords = 4;
    const std::vector<std::uint8_t> expected = run.run(HostSamplerProfile::d3d12(), false);
    const std::vector<std::uint8_t> unaided = run.run(HostSamplerProfile::host(), false);
    run.text = rewritten;
    run.viewRecords = recordsOf(views, 1);
    run.samplerRecords = recordsOf(heap, samplers.size());
    for (std::uint32_t k = 0; k < samplers.size(); ++k)
      run.companions.push_back({mip::kBorderSpace, kSamplerParameter * kTable + k, alternateOf(samplers[k])});
    run.borderFlag.assign(16, 0);
    run.borderFlag[0] = kDescriptorBorders;
    const std::vector<std::uint8_t> emulated = run.run(HostSamplerProfile::host(), true);
    for (std::uint32_t k = 0; k < samplers.size(); ++k)
      for (std::uint32_t t = 0; t < kGroup; ++t)
        for (std::uint32_t c = 0; c < 4; ++c) {
          const std::size_t at = ((k * kGroup + t) * 4 + c) * 4;
          std::uint32_t want, got, host;
          std::memcpy(&want, expected.data() + at, 4);
          std::memcpy(&got, emulated.data() + at, 4);
          std::memcpy(&host, unaided.data() + at, 4);
          hostDiffers += want != host;
          const bool point = (samplers[k].Filter & 0x4) == 0;
          const float w = std::bit_cast<float>(want), g = std::bit_cast<float>(got);
          const bool same = want == got || (!integer && !point && oracle::withinFilterTolerance(w, g, 1.0f));
          EXPECT_TRUE(same) << "sampler " << k << " (filter " << std::hex << samplers[k].Filter << std::dec
                            << ", mode " << samplers[k].AddressU << ", border "
                            << samplers[k].FloatBorderColor[0] << " " << samplers[k].FloatBorderColor[1]
                            << " " << samplers[k].FloatBorderColor[2] << " "
                            << samplers[k].FloatBorderColor[3] << "), case " << t << " channel " << c
                            << ": D3D12 " << (integer ? double(want) : double(w)) << ", after the pass "
                            << (integer ? double(got) : double(g));
        }
  }
};

// Positions inside, straddling each edge and outside by up to two texels.
std::vector<float> borderCases() {
  std::vector<float> cases;
  for (std::uint32_t t = 0; t < kGroup; ++t)
    cases.insert(cases.end(),
                 {kEdgePositions[t % 8] / kTextureSize, kEdgePositions[(t / 8) % 8] / kTextureSize, 0, 0});
  return cases;
}

// Every float border colour with every address mode, point and linear:
// after the pass the host's float samples are D3D12's.
TEST_F(MipMetadataBorderTest, DescriptorSamplersBorderWithTheirColour) {
  oracle::Texture texture({oracle::TextureKind::texture2D, kTextureSize, kTextureSize});
  for (std::uint32_t y = 0; y < kTextureSize; ++y)
    for (std::uint32_t x = 0; x < kTextureSize; ++x) {
      oracle::Texel texel;
      for (std::uint32_t c = 0; c < 4; ++c)
        texel[c] =
            std::bit_cast<std::uint32_t>(float(y * kTextureSize + x) / 16 + 0.125f * float(c) + 0.03125f);
      texture.fill({0, 0, x, y, 0, 0}, texel);
    }
  std::vector<D3D12_SAMPLER_DESC2> all;
  for (const Colour& colour : kColours)
    for (D3D12_TEXTURE_ADDRESS_MODE mode : kModes)
      for (D3D12_FILTER filter : {D3D12_FILTER_MIN_MAG_MIP_POINT, D3D12_FILTER_MIN_MAG_LINEAR_MIP_POINT})
        if (!colour.integer) all.push_back(fullDescription(samplerOf(colour, mode, filter), false));
  std::uint32_t hostDiffers = 0;
  const std::string shader(oracle::dxilFixture("sample-level-table"));
  for (std::size_t first = 0; first < all.size(); first += kTable) {
    const std::vector<D3D12_SAMPLER_DESC2> table(all.begin() + first,
                                                 all.begin() + std::min(all.size(), first + kTable));
    proveTable(shader, texture, kRgba32Float, table, borderCases(), false, hostDiffers);
  }
  EXPECT_GT(hostDiffers, 0u) << "the host alone already borders with every colour";
}

// Integer border colours on an unsigned integer texture (shader model 6.7)
// through point samplers with every address mode: the border texel is the
// colour exactly.
TEST_F(MipMetadataBorderTest, IntegerResultsBorderWithTheColourExactly) {
  oracle::TextureDescription d{oracle::TextureKind::texture2D, kTextureSize, kTextureSize};
  d.type = oracle::TexelType::uint32;
  oracle::Texture texture(d);
  for (std::uint32_t y = 0; y < kTextureSize; ++y)
    for (std::uint32_t x = 0; x < kTextureSize; ++x)
      texture.fill({0, 0, x, y, 0, 0}, {10 + x, 20 + y, 30 + x * y, 40});
  std::vector<D3D12_SAMPLER_DESC2> all;
  for (const Colour& colour : kColours)
    for (D3D12_TEXTURE_ADDRESS_MODE mode : kModes)
      if (colour.integer)
        all.push_back(fullDescription(samplerOf(colour, mode, D3D12_FILTER_MIN_MAG_MIP_POINT), true));
  std::uint32_t hostDiffers = 0;
  const std::string shader = integerShader();
  ASSERT_EQ(oracle::verifyModuleText(shader), "");
  for (std::size_t first = 0; first < all.size(); first += kTable) {
    const std::vector<D3D12_SAMPLER_DESC2> table(all.begin() + first,
                                                 all.begin() + std::min(all.size(), first + kTable));
    proveTable(shader, texture, kRgba32Uint, table, borderCases(), true, hostDiffers);
  }
  EXPECT_GT(hostDiffers, 0u) << "the host alone already borders with every integer colour";
}

}  // namespace
}  // namespace orq::ddi::test
