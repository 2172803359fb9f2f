// Reading signature, feature and pipeline-state parts of a container.
#include "driver/shader/shader-signatures.h"

#include <cstring>

namespace orq::ddi {
namespace {

constexpr std::uint64_t kElementSize = 32;

std::span<std::uint8_t const> firstPart(std::span<std::uint8_t const> container, std::uint32_t fourcc) {
  std::uint8_t const* data = nullptr;
  std::size_t size = 0;
  if (!containerPart(container, fourcc, data, size)) return {};
  return {data, size};
}

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

}  // namespace

SignatureRead SignatureTable::read(std::span<std::uint8_t const> container, std::uint32_t fourcc) {
  part_ = {};
  first_ = count_ = 0;
  std::uint8_t const* data = nullptr;
  std::size_t size = 0;
  if (!containerPart(container, fourcc, data, size)) return SignatureRead::absent;
  if (size < 8) return SignatureRead::tooSmall;
  std::uint64_t const count = readU32(data, 0);
  std::uint64_t const first = readU32(data, 4);
  if (first < 8 || first > size || count > (size - first) / kElementSize) return SignatureRead::badTable;
  part_ = {data, size};
  first_ = std::uint32_t(first);
  count_ = std::uint32_t(count);
  return SignatureRead::ok;
}

SignatureElement SignatureTable::element(std::uint32_t index) const {
  std::uint8_t const* e = part_.data() + first_ + kElementSize * index;
  return {readU32(e, 0),  readU32(e, 4),  readU32(e, 8), readU32(e, 12),
          readU32(e, 16), readU32(e, 20), e[24],         readU32(e, 28)};
}

std::optional<std::string_view> SignatureTable::semanticName(SignatureElement const& element) const {
  if (element.nameOffset >= part_.size()) return std::nullopt;
  auto const* begin = reinterpret_cast<char const*>(part_.data() + element.nameOffset);
  std::size_t const room = part_.size() - element.nameOffset;
  auto const* end = static_cast<char const*>(std::memchr(begin, 0, room));
  if (!end) return std::nullopt;
  return std::string_view(begin, std::size_t(end - begin));
}

bool signatureSystemValue(std::vector<std::uint8_t> const& container, std::uint32_t fourcc,
                          std::uint32_t systemValue) {
  SignatureTable table;
  if (container.empty() || table.read(container, fourcc) != SignatureRead::ok) return false;
  for (std::uint32_t i = 0; i < table.size(); ++i)
    if (table.element(i).systemValue == systemValue) return true;
  return false;
}

bool signatureSemanticName(std::vector<std::uint8_t> const& container, std::uint32_t fourcc,
                           std::string_view name) {
  SignatureTable table;
  if (container.empty() || table.read(container, fourcc) != SignatureRead::ok) return false;
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    auto const semantic = table.semanticName(table.element(i));
    if (semantic && equalIgnoringCase(*semantic, name)) return true;
  }
  return false;
}

std::optional<std::uint64_t> shaderFeatureFlags(std::span<std::uint8_t const> container) {
  auto const part = firstPart(container, kFourCCSfi0);
  if (part.size() < 8) return std::nullopt;
  return std::uint64_t(readU32(part.data(), 0)) | std::uint64_t(readU32(part.data(), 4)) << 32;
}

std::optional<std::uint32_t> psvRuntimeWord(std::span<std::uint8_t const> container, std::uint32_t index,
                                            std::uint32_t minimumInfo) {
  auto const part = firstPart(container, kFourCCPsv0);
  std::uint64_t const size = part.size();
  if (size < 4 + std::uint64_t(minimumInfo)) return std::nullopt;
  std::uint64_t const info = readU32(part.data(), 0);
  if (info < minimumInfo || info > size - 4) return std::nullopt;
  return readU32(part.data(), 4 + 4 * std::uint64_t(index));
}

}  // namespace orq::ddi
