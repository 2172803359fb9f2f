// Byte layout of linear textures as the host lays them out: planes, mips and
// array slices, every product checked against 64-bit overflow.
#include <cstring>

#include "protocol/checked-arithmetic.h"
#include "protocol/device-records.h"

namespace orq {
namespace {

// Computes where each plane, mip and array slice of a linear texture lies in one flat allocation,
// and how many bytes the whole takes. describeLinearTexture settles the mip count, then walks the
// planes in order and the mips inside each, keeping a running end from which the next plane
// starts. The helper here gives it the mip extents: halving never goes below 1, and a shift of 64
// or more, undefined in C++, is taken as 0 and so also yields 1. Subresource 0xFFFFFFFF asks for
// the total alone.
std::uint64_t shrAtLeastOne(std::uint64_t value, unsigned shift) {
  const std::uint64_t shifted = shift >= 64 ? 0 : value >> shift;
  return shifted ? shifted : 1;
}

}  // namespace

// Test the result before using the outputs: a failure can leave out partly filled, and an index
// past the last plane returns false with total already set.
bool describeLinearTexture(const TextureDescription& description, const LinearTextureLayout& layout,
                           std::uint32_t subresource, LinearSubresourceLayout& out, std::uint64_t& total) {
  std::memset(&out, 0, sizeof out);
  total = 0;
  const std::uint64_t width = description.width, height = description.height;
  const std::uint64_t depthOrArray = description.depthOrArraySize;
  if (width == 0 || height == 0 || depthOrArray == 0 || description.sampleCount != 1) return false;
  const bool volume = description.dimension == kTextureDimension3D;
  std::uint64_t mips = description.mipLevels;
  // Zero means the full chain: 640 by 480 halves nine times to reach 1, giving 10 mips. Depth
  // counts only for a volume, since array slices do not shrink.
  if (mips == 0) {
    std::uint64_t largest = width > height ? width : height;
    if (volume && depthOrArray > largest) largest = depthOrArray;
    mips = 1;
    while (largest > 1) {
      largest >>= 1;
      ++mips;
    }
  }
  if (mips < 1 || mips > 64) return false;
  const bool overridden = layout.rowPitch != 0 || layout.slicePitch != 0;
  // The caller's pitches are single numbers, so they can describe only one mip of one plane.
  if (overridden && (mips != 1 || layout.planes[1].alignment != 0)) return false;
  const std::uint64_t slices = volume ? 1 : depthOrArray;
  const std::uint64_t perPlane = mips * slices;

  bool found = false;
  std::uint64_t running = 0;
  for (std::uint32_t p = 0; p < 2; ++p) {
    const LinearTexturePlane& plane = layout.planes[p];
    if (plane.alignment == 0) {
      if (p == 0) return false;
      break;
    }
    if ((plane.alignment & (plane.alignment - 1)) != 0 || plane.blockWidth == 0 || plane.blockHeight == 0 ||
        plane.bytesPerBlock == 0)
      return false;
    std::uint64_t start = 0;
    if (!roundUpChecked(running, plane.alignment, start)) return false;
    const unsigned horizontal = plane.subsampling >> 4, vertical = plane.subsampling & 15;
    // Indices run over mips, then slices, then planes: with 2 mips and 3 slices, index 5 is mip 1
    // of slice 2, and plane 1 begins at 6.
    const std::uint64_t base = p * perPlane;
    const bool here = subresource != 0xFFFFFFFFu && subresource >= base && subresource < base + perPlane;
    const std::uint64_t wantedMip = here ? (subresource - base) % mips : ~0ull;

    std::uint64_t sliceBytes = 0;
    for (std::uint64_t j = 0; j < mips; ++j) {
      const std::uint64_t w = shrAtLeastOne(width, unsigned(j) + horizontal);
      const std::uint64_t h = shrAtLeastOne(height, unsigned(j) + vertical);
      const std::uint64_t d = volume ? shrAtLeastOne(depthOrArray, unsigned(j)) : 1;
      std::uint64_t row = 0, slice = 0, mipBytes = 0;
      if (!mulChecked(divideRoundingUp(w, plane.blockWidth), plane.bytesPerBlock, row) ||
          !roundUpChecked(row, plane.alignment, row))
        return false;
      if (layout.rowPitch) {
        if (layout.rowPitch < row || layout.rowPitch % plane.alignment) return false;
        row = layout.rowPitch;
      }
      if (!mulChecked(row, divideRoundingUp(h, plane.blockHeight), slice)) return false;
      if (layout.slicePitch) {
        if (layout.slicePitch < slice || layout.slicePitch % plane.alignment) return false;
        slice = layout.slicePitch;
      }
      if (!mulChecked(d, slice, mipBytes)) return false;
      if (j == wantedMip) {
        // Relative to its array slice until the slice and plane starts are added below.
        out.offset = sliceBytes;
        out.rowPitch = row;
        out.slicePitch = slice;
        out.width = w;
        out.height = h;
        out.depth = d;
      }
      if (!addChecked(sliceBytes, mipBytes, sliceBytes)) return false;
    }
    std::uint64_t planeBytes = 0;
    if (!mulChecked(sliceBytes, slices, planeBytes)) return false;
    if (here) {
      // With mips of 262144 and 65536 bytes, index 5 lands at 2 * 327680 + 262144 = 917504 from
      // the plane's start.
      const std::uint64_t arraySlice = (subresource - base) / mips;
      std::uint64_t offset = 0;
      if (!mulChecked(arraySlice, sliceBytes, offset) || !addChecked(offset, out.offset, offset) ||
          !addChecked(offset, start, offset))
        return false;
      out.offset = offset;
      out.mip = std::uint32_t(wantedMip);
      out.arraySlice = std::uint32_t(arraySlice);
      out.plane = p;
      found = true;
    }
    if (!addChecked(start, planeBytes, running)) return false;
  }
  total = running;
  return (found || subresource == 0xFFFFFFFFu) && total != 0;
}

}  // namespace orq
