// Texel and tile storage of the interpreter's textures.
#include "oracle/texture-model.h"

namespace orq::oracle {

namespace {

// Stores a texture's texels and tile flags in two flat arrays and turns addresses into indices.
// The constructor normalizes the description, then records where each subresource starts in both
// arrays, slice by slice with the mips of a slice together. texelIndex and tileIndex add a
// position within the subresource to that start and do no bounds checks, so the public accessors
// test contains first. Tile flags affect read and write, while fill and channel ignore them.
std::uint32_t tilesAlong(std::uint32_t texels, std::uint32_t tile) {
  return tile == 0 ? 1 : (texels + tile - 1) / tile;
}

}  // namespace

Texture::Texture(const TextureDescription& description) : description_(description) {
  TextureDescription& d = description_;
  // Zero extents and counts become 1, so each subresource has at least one texel. description()
  // returns these adjusted values, not the caller's.
  d.width = std::max(d.width, 1u);
  d.height = std::max(d.height, 1u);
  d.depth = std::max(d.depth, 1u);
  d.arraySize = std::max(d.arraySize, 1u);
  d.mipLevels = std::clamp(d.mipLevels, 1u, 16u);
  d.sampleCount = std::max(d.sampleCount, 1u);
  d.tileDepth = std::max(d.tileDepth, 1u);
  std::uint64_t texels = 0, tiles = 0;
  for (std::uint32_t slice = 0; slice < d.arraySize; ++slice) {
    for (std::uint32_t mip = 0; mip < d.mipLevels; ++mip) {
      // The start is stored before the size is added. A 4x4 texture with three mips and one sample
      // has starts 0, 16 and 20, and the next slice begins at 21.
      subresourceTexel_.push_back(texels);
      subresourceTile_.push_back(tiles);
      texels += std::uint64_t(width(mip)) * height(mip) * depth(mip) * d.sampleCount;
      // Each packed mip reserves an entry of its own here, although tileOf uses just the first one
      // of the slice. This keeps both start tables indexed by slice * mipLevels + mip.
      const auto counts = tileCounts(mip);
      tiles += std::uint64_t(counts[0]) * counts[1] * counts[2];
    }
  }
  subresourceTexel_.push_back(texels);
  subresourceTile_.push_back(tiles);
  words_.assign(texels * 4, 0);
  // Tiles start out mapped.
  tiles_.assign(tiles, 1);
}

bool Texture::isCube() const {
  return description_.kind == TextureKind::textureCube || description_.kind == TextureKind::textureCubeArray;
}

bool Texture::isArray() const {
  switch (description_.kind) {
    case TextureKind::texture1DArray:
    case TextureKind::texture2DArray:
    case TextureKind::texture2DMSArray:
    case TextureKind::textureCubeArray:
      return true;
    default:
      return false;
  }
}

bool Texture::contains(const TexelAddress& at) const {
  const TextureDescription& d = description_;
  // The mip is tested first. Coordinates are signed so that an address left of or above the
  // texture is rejected instead of wrapping.
  return at.mip < d.mipLevels && at.slice < d.arraySize && at.sample < d.sampleCount && at.x >= 0 &&
         at.y >= 0 && at.z >= 0 && at.x < width(at.mip) && at.y < height(at.mip) && at.z < depth(at.mip);
}

std::array<std::uint32_t, 3> Texture::tileCounts(std::uint32_t mip) const {
  const TextureDescription& d = description_;
  if (!isTiled() || mip >= d.packedMipStart) return {1, 1, 1};
  return {tilesAlong(width(mip), d.tileWidth), tilesAlong(height(mip), d.tileHeight),
          tilesAlong(depth(mip), d.tileDepth)};
}

// The samples of a texel are adjacent, then come x, y and z. In a mip of width 4 with two samples,
// x = 1 and y = 2 is texel 9, so its samples lie at 18 and 19 from the start.
std::uint64_t Texture::texelIndex(const TexelAddress& at) const {
  const std::uint64_t row = std::uint64_t(at.z) * height(at.mip) + std::uint64_t(at.y);
  const std::uint64_t texel = row * width(at.mip) + std::uint64_t(at.x);
  return subresourceTexel_[at.slice * description_.mipLevels + at.mip] + texel * description_.sampleCount +
         at.sample;
}

std::uint64_t Texture::tileOf(std::uint32_t mip, std::uint32_t slice,
                              std::array<std::uint32_t, 3> tile) const {
  // The packed tail is one tile per slice, kept with its first mip.
  mip = std::min(mip, description_.packedMipStart);
  const auto counts = tileCounts(mip);
  return subresourceTile_[slice * description_.mipLevels + mip] +
         (std::uint64_t(tile[2]) * counts[1] + tile[1]) * counts[0] + tile[0];
}

// Needs a tiled texture and an address inside it, because it divides by the tile's extent; mapped
// checks both beforehand.
std::uint64_t Texture::tileIndex(const TexelAddress& at) const {
  const TextureDescription& d = description_;
  if (at.mip >= d.packedMipStart) return tileOf(at.mip, at.slice, {0, 0, 0});
  return tileOf(at.mip, at.slice,
                {std::uint32_t(at.x / d.tileWidth), std::uint32_t(at.y / d.tileHeight),
                 std::uint32_t(at.z / d.tileDepth)});
}

bool Texture::mapped(const TexelAddress& at) const {
  // True even for an address outside an untiled texture, which is why read and fill still test
  // contains.
  if (!isTiled()) return true;
  return contains(at) && tiles_[tileIndex(at)] != 0;
}

Texel Texture::read(const TexelAddress& at) const {
  if (!contains(at) || !mapped(at)) return {};
  const std::uint32_t* word = &words_[texelIndex(at) * 4];
  return {word[0], word[1], word[2], word[3]};
}

void Texture::write(const TexelAddress& at, const Texel& texel) {
  if (mapped(at)) fill(at, texel);
}

void Texture::fill(const TexelAddress& at, const Texel& texel) {
  if (!contains(at)) return;
  std::copy(texel.begin(), texel.end(), &words_[texelIndex(at) * 4]);
}

// The pointer leads into words_, which no method resizes after construction. An unmapped tile
// still gives a pointer, so a caller that cares must ask mapped.
std::uint32_t* Texture::channel(const TexelAddress& at, std::uint32_t channel) {
  if (!contains(at) || channel > 3) return nullptr;
  return &words_[texelIndex(at) * 4 + channel];
}

void Texture::setTileMapped(std::uint32_t mip, std::uint32_t slice, std::array<std::uint32_t, 3> tile,
                            bool mapped) {
  if (!isTiled() || mip >= description_.mipLevels || slice >= description_.arraySize) return;
  const auto counts = tileCounts(mip);
  // Has to come before the range check, so that any tile coordinates are accepted for a packed
  // mip. The flag is shared, so this changes all packed mips of the slice.
  if (mip >= description_.packedMipStart) tile = {0, 0, 0};
  if (tile[0] >= counts[0] || tile[1] >= counts[1] || tile[2] >= counts[2]) return;
  tiles_[tileOf(mip, slice, tile)] = mapped ? 1 : 0;
}

void Texture::setAllMapped(bool mapped) {
  std::fill(tiles_.begin(), tiles_.end(), mapped ? 1 : 0);
}

}  // namespace orq::oracle
