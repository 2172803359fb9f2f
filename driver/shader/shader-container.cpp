// Container walking for every reader of shader bytes: all sizes come from the
// application or a cache and are checked in 64-bit arithmetic before use.
#include "driver/shader/shader-container.h"

namespace orq::ddi {

std::optional<ShaderStage> shaderKindStage(std::uint32_t kind) {
  switch (kind) {
    case 0:
      return ShaderStage::Pixel;
    case 1:
      return ShaderStage::Vertex;
    case 2:
      return ShaderStage::Geometry;
    case 3:
      return ShaderStage::Hull;
    case 4:
      return ShaderStage::Domain;
    case 5:
      return ShaderStage::Compute;
    case 13:
      return ShaderStage::Mesh;
    case 14:
      return ShaderStage::Amplification;
    default:
      return std::nullopt;
  }
}

// The bytes are split by shifting, so the output is little-endian on every host and readU32 gives
// the same value back: 0x01020304 is stored as 04 03 02 01.
void appendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  const std::uint8_t bytes[4] = {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16),
                                 std::uint8_t(value >> 24)};
  out.insert(out.end(), bytes, bytes + 4);
}

namespace {

/// The part count when the container header is acceptable to the lookup rules.
std::optional<std::uint64_t> partCount(std::span<const std::uint8_t> c) {
  // The size test has to come first, because the reads at offsets 0, 24 and 28 all rely on a full
  // 32-byte header.
  if (c.size() < kContainerHeaderSize || readU32(c.data(), 0) != kFourCCDxbc) return std::nullopt;
  if (readU32(c.data(), 24) != c.size()) return std::nullopt;
  const std::uint64_t count = readU32(c.data(), 28);
  // Dividing the remaining bytes bounds the count without multiplying an unchecked value. A
  // 40-byte container leaves 8 bytes after the header, so it can declare at most two parts.
  if (count > (c.size() - kContainerHeaderSize) / 4) return std::nullopt;
  return count;
}

/// Part i when its header and data lie inside the container.
std::optional<ContainerPart> partAt(std::span<const std::uint8_t> c, std::uint64_t i) {
  const std::uint64_t length = c.size();
  // Precondition: i is below the count from partCount, which keeps this table entry inside the
  // container.
  const std::uint64_t offset = readU32(c.data(), kContainerHeaderSize + 4 * i);
  // partCount has established a length of at least 32, so the subtraction cannot wrap. The eight
  // bytes kept free hold the part's code and size.
  if (offset > length - 8) return std::nullopt;
  const std::uint64_t size = readU32(c.data(), offset + 4);
  // Comparing with what is left avoids adding an unchecked size. With a length of 100 and an
  // offset of 60, the part may hold at most 32 bytes.
  if (size > length - offset - 8) return std::nullopt;
  return ContainerPart{readU32(c.data(), offset), c.subspan(offset + 8, size)};
}

}  // namespace

bool containerPart(std::span<const std::uint8_t> container, std::uint32_t fourcc, const std::uint8_t*& data,
                   std::size_t& size) {
  const auto count = partCount(container);
  if (!count) return false;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto part = partAt(container, i);
    // A malformed entry ahead of the wanted part ends the search, while entries behind a match are
    // not examined. On false, data and size keep the caller's values.
    if (!part) return false;
    if (part->code == fourcc) {
      data = part->data.data();
      size = part->data.size();
      return true;
    }
  }
  return false;
}

bool containerPart(const std::vector<std::uint8_t>& container, std::uint32_t fourcc,
                   const std::uint8_t*& data, std::size_t& size) {
  if (container.empty()) return false;
  return containerPart(std::span<const std::uint8_t>(container), fourcc, data, size);
}

std::optional<DxilProgram> readDxilProgram(std::span<const std::uint8_t> program) {
  if (program.size() < kDxilProgramHeaderSize || readU32(program.data(), 8) != kFourCCDxil)
    return std::nullopt;
  DxilProgram p{};
  p.version = readU32(program.data(), 0);
  p.sizeInWords = readU32(program.data(), 4);
  p.dxilVersion = readU32(program.data(), 12);
  p.bitcodeOffset = readU32(program.data(), 16);
  p.bitcodeSize = readU32(program.data(), 20);
  const std::uint64_t length = program.size();
  // The offset counts from the magic field at byte 8, so the minimum of 16 puts the bitcode at
  // byte 24, directly behind the header.
  if (p.bitcodeOffset < 16 || p.bitcodeOffset > length - 8) return std::nullopt;
  if (p.bitcodeSize > length - p.bitcodeOffset - 8) return std::nullopt;
  p.bitcode = program.subspan(8 + std::uint64_t(p.bitcodeOffset), p.bitcodeSize);
  return p;
}

bool containerPartsValid(std::span<const std::uint8_t> container, bool& hasDxil) {
  hasDxil = false;
  // Only the upper limit is tested here; the lower limit of 32 bytes comes from partCount.
  if (container.size() > kMaxContainerSize) return false;
  const auto count = partCount(container);
  if (!count) return false;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto part = partAt(container, i);
    if (!part) return false;
    // The loop goes on after a match, since the remaining parts still have to be checked.
    hasDxil |= part->code == kFourCCDxil;
  }
  return true;
}

std::vector<ContainerPart> containerParts(std::span<const std::uint8_t> container) {
  std::vector<ContainerPart> parts;
  const auto count = partCount(container);
  if (!count) return parts;
  parts.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto part = partAt(container, i);
    // One bad entry discards the parts already collected, so callers never get a partial list. The
    // returned spans point into the container's bytes, which must outlive them.
    if (!part) return {};
    parts.push_back(*part);
  }
  return parts;
}

}  // namespace orq::ddi
