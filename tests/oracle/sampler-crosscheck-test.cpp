// The reference sampler against a sampler nobody here wrote: the CPU Vulkan
// device samples the same random textures at the same coordinates, LODs and
// derivatives through random samplers, and the two agree exactly where the
// rules leave no freedom (point filtering, min/max reduction) and within the
// filter tolerance elsewhere. Cubes are sampled inside their faces.
//
// Left out, because the two sets of rules differ there rather than either
// sampler being wrong:
// - coordinates within a twentieth of a texel of a texel edge or centre, and
//   LODs that near an integer or a half: hardware may snap both to 1/256, and
//   a nearest mip at exactly .5 may round either way;
// - derivatives off the axes: Vulkan may take the footprint's extent from the
//   larger component instead of the vector's length;
// - LODs from derivatives between whole levels: the device takes the
//   logarithm by an approximation Vulkan's rules allow, so derivatives give
//   whole LODs (exact in any such logarithm) and the fractions between
//   levels come from explicit LODs;
// - min/max reduction between two mips: the device blends each level's
//   minimum or maximum by the LOD's fraction instead of reducing over the
//   texels of both; and under differing minifying and magnifying filters,
//   where the device reduces over another footprint than the LOD selects;
// - cube samples near a face's edges (Vulkan filters each face on its own
//   and has no rule for corners) and cube LODs from derivatives;
// - integer formats' borders and anisotropy, which the runner refuses.
#include "oracle/vulkan-test.h"
// (the runner brings the platform's COM basics first)
#include "oracle/reference-sampler.h"

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

namespace orq::oracle {
namespace {

// One query of the sampling shaders: the coordinates (u, v, slice) and the
// LOD or comparison value, the gradients (ddx.xy, ddy.xy), and whether the
// LOD comes from the gradients.
struct Query {
  float at[4];
  float gradients[4];
  std::uint32_t op[4];
};
constexpr std::uint32_t kQueries = 64;

const char* const kSampleShader = R"(
Texture2DArray<float4> image : register(t1);
SamplerState filter : register(s2);
RWStructuredBuffer<float4> results : register(u3);
[numthreads(64, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  Query q = queries[id.x];
  if (q.op.x == 0)
    results[id.x] = image.SampleLevel(filter, q.at.xyz, q.at.w);
  else
    results[id.x] = image.SampleGrad(filter, q.at.xyz, q.gradients.xy, q.gradients.zw);
}
)";

const char* const kCompareShader = R"(
Texture2DArray<float> image : register(t1);
SamplerComparisonState filter : register(s2);
RWStructuredBuffer<float4> results : register(u3);
[numthreads(64, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  Query q = queries[id.x];
  results[id.x] = float4(image.SampleCmpLevelZero(filter, q.at.xyz, q.at.w), 0, 0, 0);
}
)";

// What both shaders read: the queries, as Query lays them out.
const char* const kQueryInput = R"(
struct Query { float4 at; float4 gradients; uint4 op; };
StructuredBuffer<Query> queries : register(t0);
)";

const char* const kCubeShader = R"(
TextureCube<float4> image : register(t1);
SamplerState filter : register(s2);
RWStructuredBuffer<float4> results : register(u3);
[numthreads(64, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  results[id.x] = image.SampleLevel(filter, queries[id.x].at.xyz, queries[id.x].at.w);
}
)";

const SpirvProgram& compiled(const char* hlsl) {
  static std::map<const char*, SpirvProgram> programs;
  auto [it, added] = programs.try_emplace(hlsl);
  if (added) {
    std::string log;
    EXPECT_TRUE(compileHlslToSpirv(std::string(kQueryInput) + hlsl, VulkanStage::Compute, it->second, log))
        << log;
  }
  return it->second;
}

class Case {
 public:
  explicit Case(unsigned seed) : random_(seed) {}

  float uniform(float low, float high) { return std::uniform_real_distribution<float>(low, high)(random_); }
  std::int32_t integer(std::int32_t low, std::int32_t high) {
    return std::uniform_int_distribution<std::int32_t>(low, high)(random_);
  }
  bool chance(float p) { return uniform(0, 1) < p; }

  /// A fraction kept a twentieth away from 0, 1/2 and 1, where snapping to
  /// 1/256 may move a sample across a texel edge, centre or mip choice.
  float fraction() {
    const float f = uniform(0.05f, 0.45f);
    return chance(0.5f) ? f : f + 0.5f;
  }

  /// A power-of-two texture of random texels in [0, 1] with all or some
  /// of its mips, as a 2D array.
  Texture texture() {
    TextureDescription d;
    d.kind = TextureKind::texture2DArray;
    d.width = 1u << integer(0, 4);
    d.height = 1u << integer(0, 4);
    d.arraySize = std::uint32_t(integer(1, 3));
    const auto full = std::uint32_t(std::bit_width(std::max(d.width, d.height)));
    d.mipLevels = std::uint32_t(integer(1, std::int32_t(full)));
    return filled(d);
  }

  /// A cube of 16 or 32 texels a side with one to three mips.
  Texture cube() {
    TextureDescription d;
    d.kind = TextureKind::textureCube;
    d.width = d.height = 16u << integer(0, 1);
    d.arraySize = 6;
    d.mipLevels = std::uint32_t(integer(1, 3));
    return filled(d);
  }

  Texture filled(const TextureDescription& d) {
    Texture t(d);
    for (std::uint32_t mip = 0; mip < d.mipLevels; ++mip)
      for (std::uint32_t slice = 0; slice < d.arraySize; ++slice)
        for (std::uint32_t y = 0; y < t.height(mip); ++y)
          for (std::uint32_t x = 0; x < t.width(mip); ++x) {
            Texel texel;
            for (auto& c : texel) c = std::bit_cast<std::uint32_t>(uniform(0, 1));
            t.fill({mip, slice, x, y, 0, 0}, texel);
          }
    return t;
  }

  D3D12_SAMPLER_DESC2 sampler(bool comparison, const VulkanSamplerSupport& support) {
    const auto type = [&] { return chance(0.5f) ? D3D12_FILTER_TYPE_LINEAR : D3D12_FILTER_TYPE_POINT; };
    D3D12_FILTER_REDUCTION_TYPE reduction = D3D12_FILTER_REDUCTION_TYPE_STANDARD;
    if (comparison)
      reduction = D3D12_FILTER_REDUCTION_TYPE_COMPARISON;
    else if (support.minMaxReduction && chance(0.3f))
      reduction = chance(0.5f) ? D3D12_FILTER_REDUCTION_TYPE_MINIMUM : D3D12_FILTER_REDUCTION_TYPE_MAXIMUM;
    const D3D12_FILTER_TYPE minify = type();
    const bool minMax =
        reduction == D3D12_FILTER_REDUCTION_TYPE_MINIMUM || reduction == D3D12_FILTER_REDUCTION_TYPE_MAXIMUM;
    const D3D12_FILTER_TYPE magnify = minMax ? minify : type();
    const D3D12_FILTER_TYPE mip = minMax ? D3D12_FILTER_TYPE_POINT : type();
    const auto filter = D3D12_FILTER(D3D12_ENCODE_BASIC_FILTER(minify, magnify, mip, reduction));
    D3D12_SAMPLER_DESC2 s = samplerDescription(filter);
    const auto mode = [&] { return D3D12_TEXTURE_ADDRESS_MODE(integer(1, 5)); };
    s.AddressU = mode();
    s.AddressV = mode();
    s.ComparisonFunc = D3D12_COMPARISON_FUNC(integer(1, 8));
    const float fixed[][4] = {{0, 0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1, 1}};
    if (support.anyBorderColour && chance(0.6f))
      for (float& c : s.FloatBorderColor) c = uniform(0, 1);
    else
      std::memcpy(s.FloatBorderColor, fixed[integer(0, 2)], sizeof s.FloatBorderColor);
    // Whole-step biases and clamps a quarter past a level keep the LOD's
    // fraction away from where the rules may round either way.
    s.MipLODBias = chance(0.3f) ? float(integer(-1, 1)) : 0;
    if (chance(0.3f)) s.MinLOD = float(integer(0, 2)) + 0.25f;
    if (chance(0.3f)) s.MaxLOD = std::max(s.MinLOD, float(integer(0, 3)) + 0.25f);
    return s;
  }

  /// A normalized coordinate whose texel position on the most detailed mip
  /// (and so on every mip of a power-of-two texture) keeps off edges and
  /// centres, over three periods for the address modes.
  float coordinate(std::uint32_t extent) {
    const auto n = std::int32_t(extent);
    return (float(integer(-n, 2 * n - 1)) + fraction()) / float(extent);
  }

  /// A direction, of random length, into a cube face four texels or more
  /// inside its edges, and an explicit LOD below 1: every texel the sample
  /// reads is on that face, where Vulkan's rules and D3D12's agree.
  Query cubeQuery(const Texture& t) {
    const auto inside = [&] {
      const auto n = std::int32_t(t.width(0));
      return 2 * (float(integer(4, n - 5)) + fraction()) / float(n) - 1;
    };
    const float a = inside(), b = inside();
    const float faces[6][3] = {{1, -b, -a}, {-1, -b, a}, {a, 1, b}, {a, -1, -b}, {a, -b, 1}, {-a, -b, -1}};
    const float* direction = faces[integer(0, 5)];
    const float length = uniform(0.25f, 4);
    Query q{};
    for (int k = 0; k < 3; ++k) q.at[k] = direction[k] * length;
    q.at[3] = float(integer(-2, 0)) + fraction();
    return q;
  }

  Query query(const Texture& t, bool comparison) {
    Query q{};
    q.at[0] = coordinate(t.width(0));
    q.at[1] = coordinate(t.height(0));
    q.at[2] = float(integer(-1, std::int32_t(t.description().arraySize))) + uniform(-0.3f, 0.3f);
    const auto mips = std::int32_t(t.description().mipLevels);
    const float lod = float(integer(-2, mips)) + fraction();
    if (comparison) {
      q.at[3] = uniform(0, 1);
      return q;
    }
    if (chance(0.5f)) {
      q.at[3] = lod;
      return q;
    }
    // Gradients along the axes whose larger extent is 2^level texels, a
    // whole level other than 0 (where magnifying turns to minifying).
    q.op[0] = 1;
    std::int32_t level = integer(-2, mips - 1);
    if (level >= 0) ++level;
    const float major = std::exp2(float(level)), minor = std::exp2(float(level) - uniform(0, 2));
    const bool alongU = chance(0.5f);
    const float du = (alongU ? major : minor) / float(t.width(0));
    const float dv = (alongU ? minor : major) / float(t.height(0));
    if (chance(0.5f)) {
      q.gradients[0] = chance(0.5f) ? du : -du;
      q.gradients[3] = dv;
    } else {
      q.gradients[1] = chance(0.5f) ? dv : -dv;
      q.gradients[2] = du;
    }
    return q;
  }

 private:
  std::mt19937 random_;
};

/// The texture's texels as the runner uploads them, mip by mip, slice by
/// slice, in `format`: all four channels, or the red one alone.
VulkanImage imageOf(const Texture& t, VkFormat format) {
  const TextureDescription& d = t.description();
  const bool red = format != VK_FORMAT_R32G32B32A32_SFLOAT;
  VulkanImage image{0, 1, format, d.width, d.height, d.arraySize, d.mipLevels, !t.isCube(), t.isCube(), {}};
  for (std::uint32_t mip = 0; mip < d.mipLevels; ++mip)
    for (std::uint32_t slice = 0; slice < d.arraySize; ++slice)
      for (std::uint32_t y = 0; y < t.height(mip); ++y)
        for (std::uint32_t x = 0; x < t.width(mip); ++x) {
          const Texel texel = t.read({mip, slice, x, y, 0, 0});
          const auto* bytes = reinterpret_cast<const std::uint8_t*>(texel.data());
          image.texels.insert(image.texels.end(), bytes, bytes + (red ? 4 : 16));
        }
  return image;
}

SampleRequest requestOf(const Query& q, bool comparison) {
  SampleRequest r;
  r.coordinates = {q.at[0], q.at[1], q.at[2], 0};
  if (comparison) {
    r.lod = 0;
    r.compareValue = q.at[3];
  } else if (q.op[0] == 0) {
    r.lod = q.at[3];
  } else {
    r.ddx = {q.gradients[0], q.gradients[1], 0};
    r.ddy = {q.gradients[2], q.gradients[3], 0};
  }
  return r;
}

bool exactFilter(const D3D12_SAMPLER_DESC2& s) {
  const D3D12_FILTER_REDUCTION_TYPE reduction = D3D12_DECODE_FILTER_REDUCTION(s.Filter);
  const bool point = D3D12_DECODE_MIN_FILTER(s.Filter) == D3D12_FILTER_TYPE_POINT &&
                     D3D12_DECODE_MAG_FILTER(s.Filter) == D3D12_FILTER_TYPE_POINT &&
                     D3D12_DECODE_MIP_FILTER(s.Filter) == D3D12_FILTER_TYPE_POINT;
  return reduction != D3D12_FILTER_REDUCTION_TYPE_COMPARISON && point;
}

std::string described(const Texture& t, const D3D12_SAMPLER_DESC2& s) {
  const TextureDescription& d = t.description();
  return std::to_string(d.width) + "x" + std::to_string(d.height) + "x" + std::to_string(d.arraySize) + ", " +
         std::to_string(d.mipLevels) + " mips, filter " + std::to_string(s.Filter) + ", modes " +
         std::to_string(s.AddressU) + "/" + std::to_string(s.AddressV) + ", LOD " + std::to_string(s.MinLOD) +
         " to " + std::to_string(s.MaxLOD) + " bias " + std::to_string(s.MipLODBias);
}

/// Runs the queries on the device and holds each result to the reference
/// sampler's.
void expectAgreement(VulkanRunner& vk, const char* shader, Texture& texture,
                     const D3D12_SAMPLER_DESC2& sampler, const std::vector<Query>& queries, bool comparison) {
  std::vector<VulkanBuffer> buffers{{0, 0, std::vector<std::uint8_t>(sizeof(Query) * kQueries)},
                                    {0, 3, std::vector<std::uint8_t>(16 * kQueries)}};
  std::memcpy(buffers[0].data.data(), queries.data(), buffers[0].data.size());
  // The device reduces to a minimum or maximum on one-channel formats
  // only, and compares depth formats only.
  const D3D12_FILTER_REDUCTION_TYPE reduction = D3D12_DECODE_FILTER_REDUCTION(sampler.Filter);
  const bool minMax =
      reduction == D3D12_FILTER_REDUCTION_TYPE_MINIMUM || reduction == D3D12_FILTER_REDUCTION_TYPE_MAXIMUM;
  const VkFormat format = comparison ? VK_FORMAT_D32_SFLOAT
                          : minMax   ? VK_FORMAT_R32_SFLOAT
                                     : VK_FORMAT_R32G32B32A32_SFLOAT;
  const VulkanTextures textures{{imageOf(texture, format)}, {{0, 2, sampler}}};
  std::string why;
  ASSERT_TRUE(vk.dispatch(compiled(shader), 1, 1, 1, buffers, textures, why)) << why;

  const std::uint32_t channels = format == VK_FORMAT_R32G32B32A32_SFLOAT ? 4 : 1;
  for (std::uint32_t i = 0; i < kQueries; ++i) {
    const Query& q = queries[i];
    const SampleResult expected = sampleTexture({&texture}, sampler, requestOf(q, comparison));
    for (std::uint32_t c = 0; c < channels; ++c) {
      const float reference = std::bit_cast<float>(expected.value[c]);
      float actual;
      std::memcpy(&actual, buffers[1].data.data() + 16 * i + 4 * c, 4);
      // Texels and borders lie in [0, 1], as comparison results do.
      const bool agree =
          exactFilter(sampler) ? reference == actual : withinFilterTolerance(reference, actual, 1.0f);
      EXPECT_TRUE(agree) << "query " << i << " channel " << c << " at (" << q.at[0] << ", " << q.at[1] << ", "
                         << q.at[2] << ") " << (q.op[0] ? "gradients " : "LOD/reference ") << q.at[3] << " "
                         << q.gradients[0] << " " << q.gradients[1] << " " << q.gradients[2] << " "
                         << q.gradients[3] << ": reference " << reference << ", device " << actual;
    }
  }
}

TEST(SamplerCrosscheck, TheReferenceSamplerAgreesWithTheVulkanDevice) {
  auto* vk = vulkanForTest();
  if (!vk) return;
  const VulkanSamplerSupport support = vk->samplerSupport();
  const unsigned seed = std::random_device{}();
  std::printf("sampler cross-check seed %u (the device: any border colour %d, min/max reduction %d)\n", seed,
              int(support.anyBorderColour), int(support.minMaxReduction));
  Case random(seed);
  for (int round = 0; round < 32; ++round) {
    const bool comparison = round % 4 == 3;
    Texture texture = random.texture();
    const D3D12_SAMPLER_DESC2 sampler = random.sampler(comparison, support);
    std::vector<Query> queries(kQueries);
    for (Query& q : queries) q = random.query(texture, comparison);
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " +
                 described(texture, sampler));

    expectAgreement(*vk, comparison ? kCompareShader : kSampleShader, texture, sampler, queries, comparison);
  }
}

TEST(SamplerCrosscheck, CubeFacesAgreeInsideTheirEdges) {
  auto* vk = vulkanForTest();
  if (!vk) return;
  const unsigned seed = std::random_device{}();
  std::printf("cube cross-check seed %u\n", seed);
  Case random(seed);
  VulkanSamplerSupport averaging = vk->samplerSupport();
  averaging.minMaxReduction = false;
  for (int round = 0; round < 8; ++round) {
    Texture texture = random.cube();
    const D3D12_SAMPLER_DESC2 sampler = random.sampler(false, averaging);
    std::vector<Query> queries(kQueries);
    for (Query& q : queries) q = random.cubeQuery(texture);
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " +
                 described(texture, sampler));
    expectAgreement(*vk, kCubeShader, texture, sampler, queries, false);
  }
}

}  // namespace
}  // namespace orq::oracle
