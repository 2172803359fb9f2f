// The residency status of samples and gathers on tiled 2D, array and cube
// textures as the mip-metadata pass's code computes it, on the shader
// interpreter: the shader runs before the pass on the D3D12 profile, whose
// reference sampler reports whether every texel it read was mapped (across
// cube edges too), and after it on the host's, which reports nothing, with
// the residency map of the same random tile mapping; the view and sampler
// records are written by the descriptor code. Random cases leave out what
// D3D12 leaves to the implementation: LODs and texel positions at a
// rounding step, nearly parallel derivatives.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "driver/dxil/dxil-ops.h"
#include "driver/dxil/passes/mip-metadata.h"
#include "oracle/dxil-fixtures.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "protocol/descriptor-metadata.h"
#include "tests/ddi/mip-metadata-sampler-case.h"
#include "tests/ddi/resource-fixture.h"

namespace orq::ddi::test {
namespace {

using oracle::ShaderResourceClass;

constexpr std::uint32_t kRgba8 = 28;
constexpr std::uint32_t kSize = 32, kMips = 6;
constexpr std::uint32_t kTile = 8;
constexpr std::uint32_t kPackedMip = 2;  // mips 2 to 5 share the packed tail's tile
constexpr std::uint32_t kLanes = 4;
constexpr std::uint32_t kLaneBytes = 64;
constexpr std::uint32_t kViewParameter = 2, kSamplerParameter = 3;

enum Form : std::uint32_t {
  kPlain,
  kBiased,
  kGradient,
  kGather
};

struct Lane {
  float form = 0, u = 0, v = 0, layer = 0, bias = 0;
  float ddx[2] = {}, ddy[2] = {};
};
static_assert(sizeof(Lane) <= kLaneBytes);

// The tiles of the texture: mip 0 in 4 x 4 tiles, mip 1 in 2 x 2, the
// packed tail in one, each mapped or not; as the oracle's texture holds them
// and as the residency map lays them out for the shader (tile size, standard
// mips, the tiles per slice and in all, each mip's first tile and tiles per
// row, one byte per tile).
struct Tiles {
  static constexpr std::uint32_t kMip0 = (kSize / kTile) * (kSize / kTile);
  static constexpr std::uint32_t kMip1 = (kSize / 2 / kTile) * (kSize / 2 / kTile);
  static constexpr std::uint32_t kPerSlice = kMip0 + kMip1 + 1;
  std::uint32_t slices = 1;
  std::vector<std::uint8_t> mapped = std::vector<std::uint8_t>(kPerSlice * slices, 1);

  explicit Tiles(std::uint32_t slices) : slices(slices), mapped(kPerSlice * slices, 1) {}

  std::vector<std::uint8_t> map() const {
    const std::uint32_t count = kPerSlice * slices;
    using namespace descriptor_metadata;
    std::vector<std::uint8_t> out(kResidencyTileBytesOffset + (count + 3) / 4 * 4);
    auto word = [&](std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
    word(byteOffsetOf(kResidencyTileWidth), kTile);
    word(byteOffsetOf(kResidencyTileHeight), kTile);
    word(byteOffsetOf(kResidencyStandardMips), kPackedMip);
    word(byteOffsetOf(kResidencyTilesPerSlice), kPerSlice);
    word(byteOffsetOf(kResidencyTileCount), count);
    word(residencyMipEntryOffset(0, kResidencyFirstTile), 0);
    word(residencyMipEntryOffset(0, kResidencyTilesPerRow), kSize / kTile);
    word(residencyMipEntryOffset(1, kResidencyFirstTile), kMip0);
    word(residencyMipEntryOffset(1, kResidencyTilesPerRow), kSize / 2 / kTile);
    word(residencyMipEntryOffset(kPackedMip, kResidencyFirstTile), kMip0 + kMip1);
    std::memcpy(out.data() + kResidencyTileBytesOffset, mapped.data(), count);
    return out;
  }
  void apply(oracle::Texture& texture) const {
    for (std::uint32_t at = 0; at < kPerSlice * slices; ++at) {
      const std::uint32_t t = at % kPerSlice;
      const std::uint32_t mip = t < kMip0 ? 0 : t < kMip0 + kMip1 ? 1 : kPackedMip;
      const std::uint32_t index = mip == 0 ? t : mip == 1 ? t - kMip0 : 0;
      const std::uint32_t perRow = mip == 0 ? kSize / kTile : mip == 1 ? kSize / 2 / kTile : 1;
      texture.setTileMapped(mip, at / kPerSlice, {index % perRow, index / perRow, 0}, mapped[at] != 0);
    }
  }
};

// A texture shape the shader samples: the interpreter's, the DXIL kind the
// shader declares and the view the descriptor code writes.
struct Shape {
  const char* name;
  oracle::TextureKind kind;
  std::uint32_t slices;
  ResourceKind dxil;
};

const Shape kShapes[] = {
    {"Texture2D", oracle::TextureKind::texture2D, 1, ResourceKind::texture2D},
    {"Texture2DArray", oracle::TextureKind::texture2DArray, 3, ResourceKind::texture2DArray},
    {"TextureCube", oracle::TextureKind::textureCube, 6, ResourceKind::textureCube},
};

// The fixture sampling a texture of the shape.
std::string shader(const Shape& shape) {
  std::string text(oracle::dxilFixture("sampled-residency"));
  const std::string kind = std::to_string(numberOf(shape.dxil));
  text.replace(text.find("i32 2, i32 0, !5}"), 17, "i32 " + kind + ", i32 0, !5}");
  const std::string properties = "%dx.types.ResourceProperties { i32 2, i32 1033 }";
  text.replace(text.find(properties), properties.size(),
               "%dx.types.ResourceProperties { i32 " + kind + ", i32 1033 }");
  return text;
}

const SamplerCase kSamplers[] = {
    {"point, clamp", D3D12_FILTER_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_CLAMP,
     D3D12_TEXTURE_ADDRESS_MODE_CLAMP},
    {"bilinear, wrap", D3D12_FILTER_MIN_MAG_LINEAR_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_WRAP,
     D3D12_TEXTURE_ADDRESS_MODE_WRAP},
    {"trilinear, border and mirror, biased", D3D12_FILTER_MIN_MAG_MIP_LINEAR,
     D3D12_TEXTURE_ADDRESS_MODE_BORDER, D3D12_TEXTURE_ADDRESS_MODE_MIRROR, 0.5f},
    {"trilinear, clamp, LOD 1 to 3", D3D12_FILTER_MIN_MAG_MIP_LINEAR, D3D12_TEXTURE_ADDRESS_MODE_CLAMP,
     D3D12_TEXTURE_ADDRESS_MODE_CLAMP, 0, 1, 3},
};

// Whether D3D12 leaves the sample free to read other texels than the
// reference's: a LOD at a step of its 1/256 grid, or a position within a
// snapping step of a texel boundary at a level it reads.
// The face coordinates of a direction on the face `face` selects, or on the
// face the direction itself selects.
bool onFace(float x, float y, float z, std::uint32_t face, double& u, double& v) {
  const oracle::CubeFaceCoordinates c = oracle::selectCubeFace(x, y, z);
  u = c.u, v = c.v;
  return c.face == face;
}

// Whether the derivatives in texels of the position the sample filters at
// are nearly parallel (or the position lies at a cube face's edge): D3D12
// leaves the footprint of such a pair to the implementation, between the
// longer derivative and the ellipse both span.
bool nearlyParallel(const oracle::SampleRequest& r, bool cube) {
  double x[2] = {r.ddx[0], r.ddx[1]}, y[2] = {r.ddy[0], r.ddy[1]};
  if (cube) {
    // Central differences of the face coordinates along each derivative.
    const oracle::CubeFaceCoordinates at =
        oracle::selectCubeFace(r.coordinates[0], r.coordinates[1], r.coordinates[2]);
    constexpr double kStep = 1.0 / 1024;
    for (auto [derivative, out] : {std::pair{&r.ddx, x}, std::pair{&r.ddy, y}}) {
      double u0, v0, u1, v1;
      // clang 14 lets no lambda capture a structured binding.
      const std::array<float, 3>* d = derivative;
      auto moved = [&](double sign, double& u, double& v) {
        return onFace(float(r.coordinates[0] + sign * kStep * (*d)[0]),
                      float(r.coordinates[1] + sign * kStep * (*d)[1]),
                      float(r.coordinates[2] + sign * kStep * (*d)[2]), at.face, u, v);
      };
      if (!moved(1, u1, v1) || !moved(-1, u0, v0)) return true;
      out[0] = (u1 - u0) / (2 * kStep);
      out[1] = (v1 - v0) / (2 * kStep);
    }
  }
  return derivativesNearlyParallel(x, y);
}

bool nearATie(const oracle::TextureView& view, const D3D12_SAMPLER_DESC2& sampler,
              const oracle::SampleRequest& r, bool gather, bool cube) {
  if (!gather && nearlyParallel(r, cube)) return true;
  const double unbiased = oracle::calculateTextureLod(view, sampler, r, false);
  const double lod =
      std::clamp<double>(unbiased + sampler.MipLODBias + r.bias, sampler.MinLOD, sampler.MaxLOD);
  const double steps = std::clamp(lod, 0.0, double(kMips - 1)) * 256;
  if (!gather && (!std::isfinite(unbiased) || std::fabs(steps - std::floor(steps) - 0.5) < 0.05 ||
                  std::fabs(lod) < 0.01))
    return true;
  const oracle::SampledLevels levels = oracle::sampledLevels(view, sampler, r);
  for (std::uint32_t k = 0; k < (gather ? 1 : levels.count); ++k) {
    const std::uint32_t size = kSize >> (gather ? 0 : levels.levels[k]);
    // A cube's position is its direction's on the face it selects.
    const oracle::CubeFaceCoordinates face =
        oracle::selectCubeFace(r.coordinates[0], r.coordinates[1], r.coordinates[2]);
    for (float c : {cube ? face.u : r.coordinates[0], cube ? face.v : r.coordinates[1]}) {
      for (double shift : {0.0, 0.5}) {
        const double t = double(c) * size - shift;
        if (std::fabs(t - std::nearbyint(t)) < 2.0 / 256) return true;
      }
    }
  }
  return false;
}

class MipMetadataSampledResidencyTest : public ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    open();
    views_ = descriptorHeap(0, std::uint32_t(std::size(kShapes)), true);
    samplers_ = descriptorHeap(1, 1, true);
    ASSERT_NE(views_, nullptr);
    ASSERT_NE(samplers_, nullptr);
    ASSERT_EQ(views_->metadataStride, 40u);
    // Slot k views a reserved texture of shape k.
    for (std::size_t k = 0; k < std::size(kShapes); ++k) {
      const Shape& shape = kShapes[k];
      Resource* reserved =
          placed(nullptr, textureArgs(kRgba8, kSize, kSize, kMips, std::uint16_t(shape.slices)));
      ASSERT_NE(reserved, nullptr);
      ShaderResourceViewArgs args = {};
      args.resource = reserved;
      args.format = kRgba8;
      args.componentMapping = 0x1688;
      if (shape.kind == oracle::TextureKind::textureCube) {
        args.dimension = kViewTextureCube;
        args.textureCube = {0, kMips, 0, 1, 0.0f};
      } else {
        args.dimension = kViewTexture2D;
        args.texture2D = {0, 0, shape.slices, kMips, 0, 0.0f};
      }
      createSRV(device(), &args, cpuDescriptorStart(device(), views_) + SIZE_T(k) * views_->stride);
    }
  }

  std::string rewritten(const Shape& shape) {
    MipDescriptorRange view = singleDescriptorRange(kViewParameter, slotOf(shape));
    view.residency = 1;
    const MipDescriptorRange sampler = samplerRange(kSamplerParameter);
    std::string out;
    bool finalize = false;
    EXPECT_TRUE(legalizeMipMetadataModule(shader(shape), {view, sampler}, {}, nullptr, 4, out, finalize));
    EXPECT_EQ(oracle::verifyModuleText(out), "");
    return out;
  }

  // What each lane wrote: 1 when its sample was fully mapped.
  static std::uint32_t slotOf(const Shape& shape) { return std::uint32_t(&shape - kShapes); }

  std::vector<std::uint32_t> run(const std::string& text, const Shape& shape, const SamplerCase& s,
                                 const std::vector<Lane>& lanes, const Tiles& tiles, bool hostProfile) {
    oracle::TextureDescription d{shape.kind, kSize, kSize, 1, shape.slices, kMips};
    d.tileWidth = d.tileHeight = kTile;
    d.packedMipStart = kPackedMip;
    oracle::Texture texture(d);
    tiles.apply(texture);
    std::vector<std::uint8_t> operands(lanes.size() * kLaneBytes);
    for (std::size_t k = 0; k < lanes.size(); ++k)
      std::memcpy(operands.data() + k * kLaneBytes, &lanes[k], sizeof(Lane));
    std::vector<std::uint8_t> written(lanes.size() * 4, 0xEE);
    const D3D12_SAMPLER_DESC description = s.description();
    createSampler(device(), &description, cpuDescriptorStart(device(), samplers_));
    // The records of every slot: the range's offset picks the shape's.
    std::vector<std::uint8_t> viewRecords(views_->metadata(0), views_->metadata(0) + std::size(kShapes) * 40);
    std::vector<std::uint8_t> samplerRecord(samplers_->metadata(0), samplers_->metadata(0) + 40);
    std::vector<std::uint8_t> map = tiles.map();
    const D3D12_SAMPLER_DESC2 reference = s.reference();

    oracle::ShaderInterpreter interpreter;
    if (hostProfile) interpreter.setHostProfile(oracle::HostSamplerProfile::host());
    oracle::ShaderBinding view{ShaderResourceClass::srv, 0, 0};
    view.view.texture = &texture;
    interpreter.bind(view);
    interpreter.bind({ShaderResourceClass::srv, 0, 1, &operands});
    interpreter.bind({ShaderResourceClass::uav, 0, 0, &written});
    oracle::ShaderBinding sampler{ShaderResourceClass::sampler, 0, 0};
    sampler.sampler = &reference;
    interpreter.bind(sampler);
    interpreter.bind({ShaderResourceClass::srv, std::uint32_t(-3), kViewParameter, &viewRecords});
    interpreter.bind({ShaderResourceClass::srv, std::uint32_t(-3), kSamplerParameter, &samplerRecord});
    interpreter.bind(
        {ShaderResourceClass::srv, std::uint32_t(-6), kViewParameter * 1000000 + slotOf(shape), &map});
    EXPECT_EQ(interpreter.load(text), "");
    EXPECT_EQ(interpreter.dispatch(1, 1, std::uint32_t(lanes.size() / kLanes)), "");
    std::vector<std::uint32_t> out(lanes.size());
    std::memcpy(out.data(), written.data(), written.size());
    return out;
  }

  DescriptorHeap* views_ = nullptr;
  DescriptorHeap* samplers_ = nullptr;
};

TEST_F(MipMetadataSampledResidencyTest, StatusCoversEveryTapTheSampleReads) {
  const unsigned seed = std::random_device{}();
  std::printf("sampled residency seed %u\n", seed);
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> coordinate(-0.25f, 1.25f), direction(-1, 1), derivative(-0.3f, 0.3f),
      bias(-2, 2), layer(-0.5f, 3.5f);
  for (const Shape& shape : kShapes) {
    const bool cube = shape.kind == oracle::TextureKind::textureCube;
    oracle::Texture probe({shape.kind, kSize, kSize, 1, shape.slices, kMips});
    const oracle::TextureView view{&probe};
    const std::string original = shader(shape);
    const std::string text = rewritten(shape);
    std::size_t unmapped = 0;
    for (const SamplerCase& s : kSamplers) {
      const D3D12_SAMPLER_DESC2 reference = s.reference();
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(std::string(shape.name) + ", " + s.name + ", round " + std::to_string(round) +
                     ", seed " + std::to_string(seed));
        // Mostly mapped tiles, so that a single unmapped texel decides.
        Tiles tiles(shape.slices);
        for (std::uint8_t& t : tiles.mapped) t = random() % 5 ? std::uint8_t(1 + random() % 255) : 0;
        std::vector<Lane> lanes;
        while (lanes.size() < 24 * kLanes) {
          const Form form = Form(random() % 4);
          Lane quad[kLanes];
          const float u = cube ? direction(random) : coordinate(random);
          const float v = cube ? direction(random) : coordinate(random);
          const float w = cube ? direction(random) : layer(random);
          const float dx[2] = {derivative(random), derivative(random)},
                      dy[2] = {derivative(random), derivative(random)};
          for (std::uint32_t k = 0; k < kLanes; ++k) {
            Lane& l = quad[k];
            l.form = float(form);
            l.u = u + float(k & 1) * dx[0] + float(k >> 1) * dy[0];
            l.v = v + float(k & 1) * dx[1] + float(k >> 1) * dy[1];
            l.layer = w;
            l.bias = form == kBiased ? bias(random) : 0;
            l.ddx[0] = dx[0], l.ddx[1] = dx[1], l.ddy[0] = dy[0], l.ddy[1] = dy[1];
          }
          bool clear = true;
          for (std::uint32_t k = 0; k < kLanes; ++k) {
            oracle::SampleRequest r;
            r.coordinates = {quad[k].u, quad[k].v, quad[k].layer, 0};
            if (form == kGradient) {
              r.ddx = {dx[0], dx[1], 0};
              r.ddy = {dy[0], dy[1], 0};
            } else if (form != kGather) {
              r.ddx = {quad[1].u - quad[0].u, quad[1].v - quad[0].v, 0};
              r.ddy = {quad[2].u - quad[0].u, quad[2].v - quad[0].v, 0};
            }
            r.bias = quad[k].bias;
            clear = clear && !nearATie(view, reference, r, form == kGather, cube);
          }
          if (clear) lanes.insert(lanes.end(), quad, quad + kLanes);
        }
        const std::vector<std::uint32_t> before = run(original, shape, s, lanes, tiles, false);
        const std::vector<std::uint32_t> after = run(text, shape, s, lanes, tiles, true);
        for (std::size_t k = 0; k < lanes.size(); ++k) {
          const Lane& l = lanes[k];
          EXPECT_EQ(after[k], before[k])
              << std::setprecision(9) << "lane " << k << ": form " << l.form << " at (" << l.u << ", " << l.v
              << ", " << l.layer << "), bias " << l.bias << ", ddx (" << l.ddx[0] << ", " << l.ddx[1]
              << "), ddy (" << l.ddy[0] << ", " << l.ddy[1] << ")";
        }
        // The host alone reports every sample as mapped.
        EXPECT_EQ(run(original, shape, s, lanes, tiles, true), std::vector<std::uint32_t>(lanes.size(), 1u));
        unmapped += std::size_t(std::count(before.begin(), before.end(), 0u));
      }
    }
    // The random mappings left some samples reading an unmapped tile.
    EXPECT_GT(unmapped, 0u) << shape.name;
  }
}

}  // namespace
}  // namespace orq::ddi::test
