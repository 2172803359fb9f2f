// Sampler-feedback map layouts.
#include "driver/ddi/ddi-descriptors.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace orq {
namespace {

std::uint32_t readWord(const TextureDescription& description, std::size_t offset) {
  std::uint32_t word;
  std::memcpy(&word, reinterpret_cast<const std::uint8_t*>(&description) + offset, sizeof word);
  return word;
}

constexpr std::uint32_t kTexture2D = 3;
constexpr std::size_t kQualityOffset = 28;
constexpr std::size_t kFlagsOffset = 36;
constexpr std::size_t kCastableCountOffset = 40;
constexpr std::size_t kRegionWidthOffset = 816;
constexpr std::size_t kRegionHeightOffset = 820;
constexpr std::size_t kRegionDepthOffset = 824;

bool validRegionSide(std::uint32_t side, std::uint64_t extent) {
  return side >= 4 && std::has_single_bit(side) && side <= extent / 2;
}

}  // namespace

bool feedbackMapLayout(const TextureDescription& description, FeedbackMapLayout& layout) {
  layout = {};
  std::uint64_t width = description.width;
  std::uint32_t height = description.height;
  std::uint32_t regionWidth = readWord(description, kRegionWidthOffset);
  std::uint32_t regionHeight = readWord(description, kRegionHeightOffset);
  std::uint32_t regionDepth = readWord(description, kRegionDepthOffset);
  if (description.dimension != kTexture2D || !isSamplerFeedbackFormat(description.format) || width > 16384 ||
      height > 16384 || description.depthOrArraySize == 0 || description.sampleCount != 1 ||
      readWord(description, kQualityOffset) != 0 || description.layout != 0 ||
      readWord(description, kCastableCountOffset) != 0 || (readWord(description, kFlagsOffset) & ~0x2Cu) != 0)
    return false;
  if (!validRegionSide(regionWidth, width) || !validRegionSide(regionHeight, height) || regionDepth > 1)
    return false;
  std::uint32_t fullChain = std::uint32_t(std::bit_width(std::max<std::uint64_t>(width, height)));
  std::uint32_t mips = description.mipLevels ? description.mipLevels : fullChain;
  if (mips < 1 || mips > 32 || mips > fullChain) return false;
  layout = {std::uint32_t(width), height, regionWidth, regionHeight, mips, description.depthOrArraySize,
            description.format};
  return true;
}

}  // namespace orq
