// Sampler-feedback map layouts.
#include "driver/ddi/ddi-descriptors.h"

#include <algorithm>
#include <bit>

namespace orq {
namespace {

// The description flags a feedback map may carry.
constexpr std::uint32_t kFeedbackMapFlags = 0x2C;

bool validRegionSide(std::uint32_t side, std::uint64_t extent) {
  return side >= 4 && std::has_single_bit(side) && side <= extent / 2;
}

}  // namespace

bool feedbackMapLayout(const TextureDescription& description, FeedbackMapLayout& layout) {
  layout = {};
  std::uint64_t width = description.width;
  std::uint32_t height = description.height;
  const std::uint32_t regionWidth = description.mipRegionWidth, regionHeight = description.mipRegionHeight;
  if (description.dimension != kTextureDimension2D || !isSamplerFeedbackFormat(description.format) ||
      width > 16384 || height > 16384 || description.depthOrArraySize == 0 || description.sampleCount != 1 ||
      description.sampleQuality != 0 || description.layout != 0 || description.castableFormatCount != 0 ||
      (description.flags & ~kFeedbackMapFlags) != 0)
    return false;
  if (!validRegionSide(regionWidth, width) || !validRegionSide(regionHeight, height) ||
      description.mipRegionDepth > 1)
    return false;
  std::uint32_t fullChain = std::uint32_t(std::bit_width(std::max<std::uint64_t>(width, height)));
  std::uint32_t mips = description.mipLevels ? description.mipLevels : fullChain;
  if (mips < 1 || mips > 32 || mips > fullChain) return false;
  layout = {std::uint32_t(width), height, regionWidth, regionHeight, mips, description.depthOrArraySize,
            description.format};
  return true;
}

}  // namespace orq
