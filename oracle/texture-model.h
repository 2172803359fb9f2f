// The interpreter's textures: mips, array slices (six per cube), samples of
// multisample surfaces and, for tiled resources, which tiles are mapped.
// Every texel holds four 32-bit channels; what the bits mean (float,
// unsigned or signed integer) is the texture's texel type.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace orq::oracle {

/// The DXIL resource kinds of textures.
enum class TextureKind : std::uint32_t {
  texture1D = 1,
  texture2D = 2,
  texture2DMS = 3,
  texture3D = 4,
  textureCube = 5,
  texture1DArray = 6,
  texture2DArray = 7,
  texture2DMSArray = 8,
  textureCubeArray = 9,
};

/// How the 32-bit channels of a texel read.
enum class TexelType : std::uint8_t {
  float32,
  uint32,
  sint32,
};

/// Four channels of one texel, as bits.
using Texel = std::array<std::uint32_t, 4>;

struct TextureDescription {
  TextureKind kind = TextureKind::texture2D;
  std::uint32_t width = 1, height = 1;
  std::uint32_t depth = 1;      // 3D textures only
  std::uint32_t arraySize = 1;  // 2D slices: six per cube, faces in +X, -X, +Y, -Y, +Z, -Z order
  std::uint32_t mipLevels = 1;
  std::uint32_t sampleCount = 1;
  TexelType type = TexelType::float32;
  /// Tiled resources: the tile's extent in texels (0: not tiled, every
  /// texel is mapped). Mips from `packedMipStart` on share one tile per
  /// slice, the packed mip tail.
  std::uint32_t tileWidth = 0, tileHeight = 0, tileDepth = 1;
  std::uint32_t packedMipStart = 0xFFFFFFFFu;
};

/// Where one texel lies: mip, slice, coordinates and sample.
struct TexelAddress {
  std::uint32_t mip = 0, slice = 0;
  std::int64_t x = 0, y = 0, z = 0;
  std::uint32_t sample = 0;
};

/// A texture's texels and tile mappings. Reads outside it or from an
/// unmapped tile give zeros; writes there are dropped.
class Texture {
 public:
  explicit Texture(const TextureDescription& description);

  const TextureDescription& description() const { return description_; }
  bool isCube() const;
  bool isArray() const;
  bool isTiled() const { return description_.tileWidth != 0; }
  /// A mip's extent (at least 1 on each axis).
  std::uint32_t width(std::uint32_t mip) const { return extent(description_.width, mip); }
  std::uint32_t height(std::uint32_t mip) const { return extent(description_.height, mip); }
  std::uint32_t depth(std::uint32_t mip) const { return extent(description_.depth, mip); }

  bool contains(const TexelAddress& at) const;
  bool mapped(const TexelAddress& at) const;
  /// The texel, or zeros outside the texture or in an unmapped tile.
  Texel read(const TexelAddress& at) const;
  /// Writes a mapped texel inside the texture.
  void write(const TexelAddress& at, const Texel& texel);
  /// Writes inside the texture whether or not its tile is mapped (test set-up).
  void fill(const TexelAddress& at, const Texel& texel);
  /// One channel's word in place, or null outside the texture.
  std::uint32_t* channel(const TexelAddress& at, std::uint32_t channel);

  /// Tiles of a mip along each axis; the packed tail counts one.
  std::array<std::uint32_t, 3> tileCounts(std::uint32_t mip) const;
  /// Maps or unmaps one tile of a mip's slice (the tail's tile for a packed mip).
  void setTileMapped(std::uint32_t mip, std::uint32_t slice, std::array<std::uint32_t, 3> tile, bool mapped);
  void setAllMapped(bool mapped);

  static std::uint32_t extent(std::uint32_t base, std::uint32_t mip) {
    return mip >= 32 ? 1 : std::max(base >> mip, 1u);
  }

 private:
  std::uint64_t texelIndex(const TexelAddress& at) const;
  std::uint64_t tileIndex(const TexelAddress& at) const;
  std::uint64_t tileOf(std::uint32_t mip, std::uint32_t slice, std::array<std::uint32_t, 3> tile) const;

  TextureDescription description_;
  std::vector<std::uint64_t> subresourceTexel_;  // first texel of each subresource, then the total
  std::vector<std::uint64_t> subresourceTile_;   // first tile of each subresource, then the total
  std::vector<std::uint32_t> words_;
  std::vector<std::uint8_t> tiles_;  // 1 mapped
};

}  // namespace orq::oracle
