// The reference sampler against hand-computed cases: point results exact,
// filtered ones within the stated tolerance, and what the host profile
// changes.
#include "oracle/reference-sampler.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>

namespace orq::oracle {
namespace {

// Results are raw 32-bit words, so a channel has to be reinterpreted as a float, not converted
// from an integer.
float channel(const SampleResult& r, std::uint32_t c = 0) {
  return std::bit_cast<float>(r.value[c]);
}

// Channels left out become 0.0, whose bits are all zero.
Texel floats(float r, float g = 0, float b = 0, float a = 0) {
  return {std::bit_cast<std::uint32_t>(r), std::bit_cast<std::uint32_t>(g), std::bit_cast<std::uint32_t>(b),
          std::bit_cast<std::uint32_t>(a)};
}

// A 4x4 texture of two mips: texel (x, y) of mip 0 holds x + 10y in its red
// channel and 1000 + x + 10y in its green one, mip 1 100 + x + 10y.
Texture gridTexture(TextureDescription d = {}) {
  // Size and mip count are overwritten whatever the caller passes, because the expected values of
  // the tests depend on them.
  d.width = d.height = 4;
  d.mipLevels = 2;
  Texture t(d);
  for (std::uint32_t mip = 0; mip < 2; ++mip)
    for (std::uint32_t y = 0; y < t.height(mip); ++y)
      for (std::uint32_t x = 0; x < t.width(mip); ++x) {
        // Mip 0 holds 0 to 33 in red and mip 1 holds 100 to 111, so a single value tells both the
        // level and the texel. These whole numbers are exact in a float.
        const float v = float(100 * mip + x + 10 * y);
        t.fill({mip, 0, x, y, 0, 0}, floats(v, 1000 + v));
      }
  return t;
}

TEST(ReferenceSampler, PointSamplesPickTheTexelTheRulesSay) {
  Texture texture = gridTexture();
  struct Case {
    const char* what;
    float u, v;
    D3D12_TEXTURE_ADDRESS_MODE mode;
    float lod;
    std::array<std::int32_t, 3> offsets;
    float expected;
    // The members from here on have defaults, so a case names them only when it changes the choice
    // of level.
    float minLod = 0, bias = 0;
    std::uint32_t mostDetailedMip = 0;
    float viewClamp = 0;
  };
  const auto wrap = D3D12_TEXTURE_ADDRESS_MODE_WRAP, mirror = D3D12_TEXTURE_ADDRESS_MODE_MIRROR,
             clamp = D3D12_TEXTURE_ADDRESS_MODE_CLAMP, border = D3D12_TEXTURE_ADDRESS_MODE_BORDER,
             once = D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE;
  // The texel is floor(coordinate * size), then the address mode applies. Inside, 0.9 * 4 = 3.6
  // and 0.6 * 4 = 2.4 pick (3, 2), or 23. Mirroring 2.3 gives texel 9, which is 1 in the period of
  // 8. Mirror once takes -0.3 to texel -2 and reflects it to 1, but clamps texel 5 to 3. On level
  // 1, 0.9 * 2 = 1.8 picks (1, 1), or 111.
  const Case cases[] = {
      {"inside", 0.9f, 0.6f, wrap, 0, {}, 23},
      {"wrap past the right edge", 1.1f, 0.1f, wrap, 0, {}, 0},
      {"wrap before the left edge", -0.1f, 0.1f, wrap, 0, {}, 3},
      {"mirror past the right edge", 1.1f, 0.1f, mirror, 0, {}, 3},
      {"mirror before the left edge", -0.1f, 0.1f, mirror, 0, {}, 0},
      {"mirror two periods on", 2.3f, 0.1f, mirror, 0, {}, 1},
      {"clamp", 1.5f, -0.5f, clamp, 0, {}, 3},
      {"border", 1.1f, 0.1f, border, 0, {}, 7.5f},
      {"mirror once before the edge", -0.3f, 0.1f, once, 0, {}, 1},
      {"mirror once past the edge", 1.3f, 0.1f, once, 0, {}, 3},
      {"offsets", 0.1f, 0.1f, wrap, 0, {1, 2, 0}, 21},
      {"offsets keep four bits", 0.1f, 0.1f, wrap, 0, {9, 0, 0}, 1},
      {"level 1", 0.9f, 0.9f, wrap, 1, {}, 111},
      {"point mip rounds down", 0.9f, 0.9f, wrap, 0.49f, {}, 33},
      {"point mip rounds up", 0.9f, 0.9f, wrap, 0.51f, {}, 111},
      {"sampler minimum LOD", 0.9f, 0.9f, wrap, 0, {}, 111, 1},
      {"sampler bias", 0.9f, 0.9f, wrap, 0, {}, 111, 0, 1},
      {"view's most detailed mip", 0.9f, 0.9f, wrap, 0, {}, 111, 0, 0, 1},
      {"view's minimum-LOD clamp", 0.9f, 0.9f, wrap, 0, {}, 111, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    D3D12_SAMPLER_DESC2 sampler = samplerDescription(D3D12_FILTER_MIN_MAG_MIP_POINT, c.mode);
    // No texel holds 7.5, so this result can only come from the border.
    sampler.FloatBorderColor[0] = 7.5f;
    sampler.MinLOD = c.minLod;
    sampler.MipLODBias = c.bias;
    TextureView view{&texture, c.mostDetailedMip};
    view.minLodClamp = c.viewClamp;
    SampleRequest request;
    request.coordinates = {c.u, c.v};
    request.offsets = c.offsets;
    request.lod = c.lod;
    const SampleResult r = sampleTexture(view, sampler, request);
    // Point sampling copies a texel without arithmetic on its value, so exact equality is right
    // here.
    EXPECT_EQ(channel(r), c.expected);
    EXPECT_TRUE(r.fullyMapped);
  }
}

// Each texture kind finds its texel: the array slice rounds to nearest even
// and clamps, a cube array's element picks six faces, 3D wraps on w, loads
// take the slice after the spatial coordinates and a multisample texture's
// sample; texel (x, y, z) of slice s holds 1000s + 100z + 10y + x.
TEST(ReferenceSampler, EveryKindAddressesItsTexels) {
  struct Case {
    const char* what;
    TextureDescription description;
    std::array<float, 4> coordinates;
    float expected;
  };
  // The description lists width, height, depth and array size. Slice 7 of 3 clamps to 2 and slice
  // -2 to 0. On w, 1.3 * 4 = 5.2 gives texel 5, which wraps to 1. Element 1 of the cube array
  // starts at slice 6 and -Y is face 3, so slice 9 is read; the direction gives u = 0.5 and v =
  // 0.25 on 2x2 texels, which is (1, 0), or 9001.
  const Case samples[] = {
      {"1D array, slice 1.5 rounds to 2", {TextureKind::texture1DArray, 4, 1, 1, 4}, {0.6f, 1.5f}, 2002},
      {"1D array, slice 2.5 rounds to 2", {TextureKind::texture1DArray, 4, 1, 1, 4}, {0.6f, 2.5f}, 2002},
      {"2D array, slice beyond the last", {TextureKind::texture2DArray, 4, 4, 1, 3}, {0.1f, 0.9f, 7}, 2030},
      {"2D array, negative slice", {TextureKind::texture2DArray, 4, 4, 1, 3}, {0.1f, 0.9f, -2}, 30},
      {"3D wraps on w", {TextureKind::texture3D, 4, 4, 4}, {0.3f, 0.3f, 1.3f}, 111},
      {"cube array, element 1's -Y face",
       {TextureKind::textureCubeArray, 2, 2, 1, 12},
       {0, -1, 0.5f, 1},
       9001},
  };
  const D3D12_SAMPLER_DESC2 point = samplerDescription(D3D12_FILTER_MIN_MAG_MIP_POINT);
  // Only mip 0 is filled. A sample adds an eighth per index, which a float holds exactly: sample 3
  // of texel (1, 1) is 11.375.
  auto filled = [](const TextureDescription& d) {
    auto texture = std::make_unique<Texture>(d);
    for (std::uint32_t s = 0; s < d.arraySize; ++s)
      for (std::uint32_t z = 0; z < d.depth; ++z)
        for (std::uint32_t y = 0; y < d.height; ++y)
          for (std::uint32_t x = 0; x < d.width; ++x)
            for (std::uint32_t sample = 0; sample < d.sampleCount; ++sample)
              texture->fill({0, s, x, y, z, sample},
                            floats(float(1000 * s + 100 * z + 10 * y + x + sample / 8.0)));
    return texture;
  };
  for (const Case& c : samples) {
    SCOPED_TRACE(c.what);
    auto texture = filled(c.description);
    SampleRequest request;
    request.coordinates = c.coordinates;
    request.lod = 0;
    EXPECT_EQ(channel(sampleTexture({texture.get()}, point, request)), c.expected);
  }
  struct Load {
    const char* what;
    TextureDescription description;
    std::int64_t x, y, z;
    std::uint32_t sample;
    float expected;
    std::uint32_t firstSlice = 0;
  };
  // Loads do not clamp the way samples do. With the view starting at slice 1 of 3, z = 1 reads
  // slice 2, while z = 2 would be slice 3 and gives 0. In the same way sample 4 of 4 gives 0.
  const Load loads[] = {
      {"1D array takes its slice from y", {TextureKind::texture1DArray, 4, 1, 1, 3}, 3, 2, 0, 0, 2003},
      {"2D array from z, past the view's first slice",
       {TextureKind::texture2DArray, 4, 4, 1, 3},
       1,
       2,
       1,
       0,
       2021,
       1},
      {"a slice outside the view", {TextureKind::texture2DArray, 4, 4, 1, 3}, 1, 2, 2, 0, 0, 1},
      {"3D", {TextureKind::texture3D, 4, 4, 4}, 1, 2, 3, 0, 321},
      {"a multisample texture's sample", {TextureKind::texture2DMS, 2, 2, 1, 1, 1, 4}, 1, 1, 0, 3, 11.375f},
      {"a sample beyond the count", {TextureKind::texture2DMS, 2, 2, 1, 1, 1, 4}, 1, 1, 0, 4, 0},
  };
  for (const Load& c : loads) {
    SCOPED_TRACE(c.what);
    auto texture = filled(c.description);
    TextureView view{texture.get()};
    view.firstArraySlice = c.firstSlice;
    EXPECT_EQ(channel(loadTexture(view, 0, c.x, c.y, c.z, c.sample)), c.expected);
  }
  // A level below the view's minimum-LOD clamp reads zeros.
  Texture texture = gridTexture();
  TextureView clamped{&texture};
  // Level 1 stays readable under a clamp of 1.5, so the whole part of the clamp decides. Without
  // it, level 0 would give 11 at (1, 1).
  clamped.minLodClamp = 1.5f;
  EXPECT_EQ(channel(loadTexture(clamped, 0, 1, 1, 0, 0)), 0);
  EXPECT_EQ(channel(loadTexture(clamped, 1, 1, 1, 0, 0)), 111);
}

TEST(ReferenceSampler, LinearFilteringBlendsWithinTheTolerance) {
  Texture texture = gridTexture();
  struct Case {
    const char* what;
    D3D12_FILTER filter;
    float u, v, lod;
    // The spread is handed to the tolerance check along with the expected value; it stands for how
    // far apart the blended texels lie.
    float expected, spread;
  };
  // Texel centres lie at half positions: 0.375 * 4 = 1.5 is the centre of texel 1, while 0.5 * 4 =
  // 2 lies midway between texels 1 and 2. Four texels give (11 + 12 + 21 + 22) / 4 = 16.5. At u =
  // 0 columns 3 and 0 blend to (13 + 10) / 2 = 11.5. LOD -1 selects the magnification filter, and
  // so does LOD 0, where the point filter takes texel 2.
  const Case cases[] = {
      {"at a texel centre", D3D12_FILTER_MIN_MAG_MIP_LINEAR, 0.375f, 0.375f, 0, 11, 11},
      {"between two texels", D3D12_FILTER_MIN_MAG_MIP_LINEAR, 0.5f, 0.375f, 0, 11.5f, 11},
      {"between four texels", D3D12_FILTER_MIN_MAG_MIP_LINEAR, 0.5f, 0.5f, 0, 16.5f, 11},
      {"wrapping across the edge", D3D12_FILTER_MIN_MAG_MIP_LINEAR, 0.0f, 0.375f, 0, 11.5f, 3},
      // Level 0 at (1.5, 1.5) blends to 16.5, level 1 at (1, 1) to 105.5.
      {"between two levels", D3D12_FILTER_MIN_MAG_MIP_LINEAR, 0.5f, 0.5f, 0.25f,
       16.5f * 0.75f + 105.5f * 0.25f, 100},
      {"linear magnification, point minification", D3D12_FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT, 0.5f, 0.375f,
       -1, 11.5f, 1},
      {"point magnification", D3D12_FILTER_MIN_LINEAR_MAG_MIP_POINT, 0.5f, 0.375f, 0, 12, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SampleRequest request;
    request.coordinates = {c.u, c.v};
    request.lod = c.lod;
    const SampleResult r = sampleTexture({&texture}, samplerDescription(c.filter), request);
    EXPECT_TRUE(withinFilterTolerance(c.expected, channel(r), c.spread)) << channel(r);
  }
  // The LOD from derivatives: two texels a pixel on a 4x4 texture is level 1.
  SampleRequest request;
  // The request carries no explicit LOD, so the derivatives decide: 0.5 * 4 = 2 texels a pixel and
  // log2(2) = 1. On the 2x2 level the centre falls into texel (1, 1), which holds 111.
  request.coordinates = {0.5f, 0.5f};
  request.ddx = {0.5f, 0, 0};
  request.ddy = {0, 0.5f, 0};
  const D3D12_SAMPLER_DESC2 point = samplerDescription(D3D12_FILTER_MIN_MAG_MIP_POINT);
  EXPECT_EQ(channel(sampleTexture({&texture}, point, request)), 111);
  EXPECT_EQ(calculateTextureLod({&texture}, point, request, false), 1.0f);
  D3D12_SAMPLER_DESC2 capped = point;
  capped.MaxLOD = 0.5f;
  // With the last argument true, the computed LOD of 1 comes back limited by the sampler's MaxLOD
  // of 0.5.
  EXPECT_EQ(calculateTextureLod({&texture}, capped, request, true), 0.5f);
}

TEST(ReferenceSampler, CubeFacesFollowTheMajorAxisAndFilterAcrossEdges) {
  struct Case {
    float x, y, z;
    CubeFaceCoordinates expected;
  };
  // The other two components are divided by the major one and mapped from -1..1 to 0..1: for (-1,
  // 0.5, 0), v is (1 - 0.5) / 2 = 0.25. The last two cases are ties: Z wins over X and Y, and Y
  // wins over X.
  const Case cases[] = {
      {1, 0, 0, {0, 0.5f, 0.5f}},     {-1, 0.5f, 0, {1, 0.5f, 0.25f}},
      {0, 1, 0.5f, {2, 0.5f, 0.75f}}, {0, -1, 0.5f, {3, 0.5f, 0.25f}},
      {0.5f, 0, 1, {4, 0.75f, 0.5f}}, {0.5f, 0, -1, {5, 0.25f, 0.5f}},
      {1, 1, 1, {4, 1, 0}},           {1, -1, 0, {3, 1, 0.5f}},
  };
  for (const Case& c : cases) {
    const CubeFaceCoordinates f = selectCubeFace(c.x, c.y, c.z);
    EXPECT_EQ(f.face, c.expected.face) << c.x << ", " << c.y << ", " << c.z;
    EXPECT_EQ(f.u, c.expected.u) << c.x << ", " << c.y << ", " << c.z;
    EXPECT_EQ(f.v, c.expected.v) << c.x << ", " << c.y << ", " << c.z;
  }
  // Faces of 2x2 texels, face f holding 10f: a linear sample a quarter texel
  // short of +X's edge toward -Z blends a quarter of -Z's texel in.
  Texture cube({TextureKind::textureCube, 2, 2, 1, 6});
  for (std::uint32_t face = 0; face < 6; ++face)
    for (std::uint32_t y = 0; y < 2; ++y)
      for (std::uint32_t x = 0; x < 2; ++x) cube.fill({0, face, x, y, 0, 0}, floats(10.0f * face));
  SampleRequest request;
  // On +X, u is (0.75 + 1) / 2 = 0.875, or 1.75 texels, a quarter past the last centre at 1.5. The
  // neighbour is on face 5, so the result is 0.75 * 0 + 0.25 * 50 = 12.5.
  request.coordinates = {1, 0, -0.75f};
  request.lod = 0;
  const SampleResult r = sampleTexture({&cube}, samplerDescription(D3D12_FILTER_MIN_MAG_MIP_LINEAR), request);
  EXPECT_TRUE(withinFilterTolerance(12.5f, channel(r), 50)) << channel(r);
  // Near +X's corner with +Y and -Z: a quarter of +Y's and -Z's texels, and
  // the corner itself the mean of +X's, +Y's and -Z's.
  request.coordinates = {1, 0.75f, -0.75f};
  // Three texels meet at a cube corner where a flat footprint has four, so the missing one is
  // replaced by the mean of the others, 70 / 3.
  const float corner = (0 + 20 + 50) / 3.0f;
  // Both axes lie a quarter past a centre. The weights are 0.75 * 0.75 for +X, which holds 0, 0.75
  // * 0.25 = 0.1875 for each neighbour and 0.25 * 0.25 = 0.0625 for the corner, about 14.58 in
  // all.
  const float expected = 20 * 0.1875f + corner * 0.0625f + 50 * 0.1875f;
  const SampleResult c = sampleTexture({&cube}, samplerDescription(D3D12_FILTER_MIN_MAG_MIP_LINEAR), request);
  EXPECT_TRUE(withinFilterTolerance(expected, channel(c), 50)) << channel(c);
}

// Anisotropic filtering takes its LOD from the minor axis, the ratio capped
// by the sampler's maximum: 4 texels by 1 is level 0 at 4x, level 1 at 2x.
TEST(ReferenceSampler, AnisotropyLowersTheLodByTheCappedRatio) {
  // The texture is left unfilled because only the choice of level is checked. Its four mips leave
  // room for level 2.
  Texture texture({TextureKind::texture2D, 8, 8, 1, 1, 4});
  SampleRequest request;
  request.coordinates = {0.5f, 0.5f};
  request.ddx = {0.5f, 0, 0};
  request.ddy = {0, 0.125f, 0};
  D3D12_SAMPLER_DESC2 sampler = samplerDescription(D3D12_FILTER_ANISOTROPIC);
  // The footprint is 0.5 * 8 = 4 texels by 0.125 * 8 = 1. The LOD is log2(4 / min(4, limit)): 0
  // for a limit of 16, 1 for 2 and 2 for 1.
  for (const auto& [limit, level] : {std::pair{16u, 0u}, std::pair{2u, 1u}, std::pair{1u, 2u}}) {
    sampler.MaxAnisotropy = limit;
    const SampledLevels levels = sampledLevels({&texture}, sampler, request);
    EXPECT_EQ(levels.levels[0], level) << limit;
    // The LOD is a whole number in these cases, so there is no second level to blend with.
    EXPECT_EQ(levels.count, 1u) << limit;
  }
}

TEST(ReferenceSampler, ComparisonAndMinMaxReductionAndTheHostsLack) {
  Texture texture({TextureKind::texture2D, 2, 1});
  texture.fill({0, 0, 0, 0, 0, 0}, floats(0.3f));
  texture.fill({0, 0, 1, 0, 0, 0}, floats(0.7f));
  const HostSamplerProfile host = HostSamplerProfile::host();
  struct Case {
    const char* what;
    D3D12_FILTER filter;
    D3D12_TEXTURE_ADDRESS_MODE mode;
    float u;
    // Without a reference the request is an ordinary sample and not a comparison.
    std::optional<float> reference;
    float d3d12, onHost;
  };
  const auto clamp = D3D12_TEXTURE_ADDRESS_MODE_CLAMP, border = D3D12_TEXTURE_ADDRESS_MODE_BORDER;
  // The reference 0.5 passes against 0.7 and fails against 0.3. At u = 0.5 both texels weigh the
  // same: the filtered comparison averages the outcomes 0 and 1, and the reductions return 0.3 or
  // 0.7. The host averages instead, which gives 0.5. At u = 1.5 only the border is read.
  const Case cases[] = {
      {"comparison passes", D3D12_FILTER_COMPARISON_MIN_MAG_MIP_POINT, clamp, 0.75f, 0.5f, 1, 1},
      {"comparison fails", D3D12_FILTER_COMPARISON_MIN_MAG_MIP_POINT, clamp, 0.25f, 0.5f, 0, 0},
      {"comparison filtered", D3D12_FILTER_COMPARISON_MIN_MAG_MIP_LINEAR, clamp, 0.5f, 0.5f, 0.5f, 0.5f},
      // The border's red 0.75 passes; the host borders with 0 instead.
      {"comparison in the border", D3D12_FILTER_COMPARISON_MIN_MAG_MIP_POINT, border, 1.5f, 0.5f, 1, 0},
      {"minimum", D3D12_FILTER_MINIMUM_MIN_MAG_MIP_LINEAR, clamp, 0.5f, {}, 0.3f, 0.5f},
      {"maximum", D3D12_FILTER_MAXIMUM_MIN_MAG_MIP_LINEAR, clamp, 0.5f, {}, 0.7f, 0.5f},
      {"border colour", D3D12_FILTER_MIN_MAG_MIP_POINT, border, 1.5f, {}, 0.75f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    D3D12_SAMPLER_DESC2 sampler = samplerDescription(c.filter, c.mode);
    sampler.FloatBorderColor[0] = 0.75f;
    SampleRequest request;
    request.coordinates = {c.u, 0.5f};
    request.lod = 0;
    request.compareValue = c.reference;
    // The spread 0.4 is the distance between the two texels, 0.7 - 0.3.
    EXPECT_TRUE(withinFilterTolerance(c.d3d12, channel(sampleTexture({&texture}, sampler, request)), 0.4f));
    EXPECT_TRUE(
        withinFilterTolerance(c.onHost, channel(sampleTexture({&texture}, sampler, request, host)), 0.4f));
  }
  // What the host answers for such samplers, that the driver reads.
  D3D12_SAMPLER_DESC2 sampler = samplerDescription(D3D12_FILTER_COMPARISON_MIN_MAG_MIP_POINT, border);
  // Only red is set, so the colour is neither all zeros nor all ones and the host profile marks
  // the border as emulated.
  sampler.FloatBorderColor[0] = 0.75f;
  sampler.ComparisonFunc = D3D12_COMPARISON_FUNC_GREATER;
  // 5 is the value of D3D12_COMPARISON_FUNC_GREATER, carried in the flags for both profiles. The
  // border flags appear for the host alone.
  EXPECT_EQ(hostSamplerFlags(host, sampler),
            kHostSamplerBorderEmulated | kHostSamplerComparisonBorder | 5u << kHostSamplerComparisonShift);
  EXPECT_EQ(hostSamplerFlags(HostSamplerProfile::d3d12(), sampler), 5u << kHostSamplerComparisonShift);
  // A border of ones in all four channels has a flag of its own and needs no emulation.
  sampler.FloatBorderColor[1] = sampler.FloatBorderColor[2] = sampler.FloatBorderColor[3] =
      sampler.FloatBorderColor[0] = 1;
  EXPECT_EQ(hostSamplerFlags(host, sampler) & (kHostSamplerBorderEmulated | kHostSamplerBorderOne),
            kHostSamplerBorderOne);
  // Minimum and maximum filters, point or linear, ask the shader to reduce
  // on a host that averages; other filters and D3D12 itself never do.
  for (const auto& [filter, reduces] : {std::pair{D3D12_FILTER_MINIMUM_MIN_MAG_MIP_POINT, true},
                                        {D3D12_FILTER_MAXIMUM_MIN_MAG_MIP_LINEAR, true},
                                        {D3D12_FILTER_MAXIMUM_ANISOTROPIC, true},
                                        {D3D12_FILTER_MIN_MAG_MIP_LINEAR, false},
                                        {D3D12_FILTER_COMPARISON_MIN_MAG_MIP_POINT, false}}) {
    const D3D12_SAMPLER_DESC2 s = samplerDescription(filter, clamp);
    // The other flags may be set as well, so the reduction bit is masked out before the test.
    EXPECT_EQ((hostSamplerFlags(host, s) & kHostSamplerMinMaxReduction) != 0, reduces) << filter;
    EXPECT_EQ(hostSamplerFlags(HostSamplerProfile::d3d12(), s) & kHostSamplerMinMaxReduction, 0u) << filter;
  }
}

TEST(ReferenceSampler, GathersReadTheFootprintInGatherOrder) {
  Texture texture = gridTexture();
  const D3D12_SAMPLER_DESC2 sampler = samplerDescription(D3D12_FILTER_MIN_MAG_MIP_POINT);
  SampleRequest request;
  // 0.5 * 4 = 2 lies between texels 1 and 2 on both axes, so the footprint is columns 1 and 2 of
  // rows 1 and 2.
  request.coordinates = {0.5f, 0.5f};
  SampleResult r = gatherTexture({&texture}, sampler, request, 0);
  // The order runs from the lower left texel to the lower right, the upper right and the upper
  // left.
  EXPECT_EQ(channel(r, 0), 21);
  EXPECT_EQ(channel(r, 1), 22);
  EXPECT_EQ(channel(r, 2), 12);
  EXPECT_EQ(channel(r, 3), 11);
  // The last argument chooses the channel; green holds the same pattern raised by 1000.
  r = gatherTexture({&texture}, sampler, request, 1);
  EXPECT_EQ(channel(r, 3), 1011);
  // Offsets keep six bits: 63 is -1; the footprint wraps.
  request.offsets = {63, 2, 0};
  r = gatherTexture({&texture}, sampler, request, 0);
  // Columns 1 and 2 move to 0 and 1, rows 1 and 2 to 3 and 4, and row 4 wraps to 0. The first
  // result is therefore texel (0, 0) and the last is (0, 3), or 30.
  EXPECT_EQ(channel(r, 0), 0);
  EXPECT_EQ(channel(r, 3), 30);
  // The request is reused, so the offsets are cleared before the comparison.
  request.offsets = {};
  // Each texel is compared by itself and yields 1 or 0: the reference 15 passes against 21 and
  // fails against 11.
  request.compareValue = 15.0f;
  r = gatherTexture({&texture}, sampler, request, 0);
  EXPECT_EQ(channel(r, 0), 1);
  EXPECT_EQ(channel(r, 3), 0);
}

// An 8x8 texture in 4x4 tiles with tile (1, 0) unmapped, and a packed tail
// from mip 2 on.
TEST(ReferenceSampler, UnmappedTilesReadZeroAndReportTheirStatus) {
  TextureDescription d{TextureKind::texture2D, 8, 8, 1, 1, 4};
  d.tileWidth = d.tileHeight = 4;
  // Mips 2 and 3, of 2x2 and 1x1 texels, share the tail and are mapped or unmapped together.
  d.packedMipStart = 2;
  Texture texture(d);
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) texture.fill({0, 0, x, y, 0, 0}, floats(1));
  texture.fill({3, 0, 0, 0, 0, 0}, floats(3));
  // Tile (1, 0) covers x from 4 to 7 and y from 0 to 3. Its texels were filled with 1 before, so a
  // 0 read there comes from the mapping.
  texture.setTileMapped(0, 0, {1, 0, 0}, false);
  struct Case {
    std::int64_t x, y;
    float value;
    bool mapped;
  };
  // Zero has two causes that the status tells apart: (5, 1) lies in the unmapped tile, while (9,
  // 1) lies outside the texture and still counts as mapped.
  for (const Case& c :
       {Case{5, 1, 0, false}, Case{1, 1, 1, true}, Case{5, 5, 1, true}, Case{9, 1, 0, true}}) {
    const SampleResult r = loadTexture({&texture}, 0, c.x, c.y, 0, 0);
    EXPECT_EQ(channel(r), c.value) << c.x << ", " << c.y;
    EXPECT_EQ(r.fullyMapped, c.mapped) << c.x << ", " << c.y;
  }
  EXPECT_TRUE(loadTexture({&texture}, 3, 0, 0, 0, 0).fullyMapped);
  // Unmapping the tail through mip 2 takes mip 3 with it, so the 3 stored there now reads as 0.
  texture.setTileMapped(2, 0, {0, 0, 0}, false);
  EXPECT_FALSE(loadTexture({&texture}, 3, 0, 0, 0, 0).fullyMapped);
  EXPECT_EQ(channel(loadTexture({&texture}, 3, 0, 0, 0, 0)), 0);

  // A linear footprint across the tiles' boundary touches the unmapped one.
  SampleRequest request;
  // 0.5 * 8 = 4 lies midway between columns 3 and 4, and 0.25 * 8 = 2 between rows 1 and 2. Half
  // of the weight falls on the unmapped tile, so the blend is 0.5.
  request.coordinates = {0.5f, 0.25f};
  request.lod = 0;
  const D3D12_SAMPLER_DESC2 linear = samplerDescription(D3D12_FILTER_MIN_MAG_MIP_LINEAR);
  SampleResult r = sampleTexture({&texture}, linear, request);
  EXPECT_FALSE(r.fullyMapped);
  EXPECT_TRUE(withinFilterTolerance(0.5f, channel(r), 1));
  // The same footprint reports fully mapped under the host profile, which does not pass the tile
  // status on.
  r = sampleTexture({&texture}, linear, request, HostSamplerProfile::host());
  EXPECT_TRUE(r.fullyMapped);
  // Texel (2, 2) lies inside the mapped tile (0, 0), and a point sample touches no neighbour.
  request.coordinates = {0.25f, 0.25f};
  EXPECT_TRUE(
      sampleTexture({&texture}, samplerDescription(D3D12_FILTER_MIN_MAG_MIP_POINT), request).fullyMapped);
}

}  // namespace
}  // namespace orq::oracle
