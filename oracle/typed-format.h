// The element formats of typed buffers: how an element of a DXGI format is
// read into a load's four components and written back from a store's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "dxgiformat.h"

namespace orq::oracle {

enum class ChannelKind : std::uint8_t {
  floating,
  unorm,
  snorm,
  uint,
  sint,
};

struct TypedFormat {
  std::uint32_t channels = 4;
  std::array<std::uint32_t, 4> bits{};  // per channel, from the lowest bits on
  ChannelKind kind = ChannelKind::floating;
  std::uint32_t bytes = 16;  // of one element
};

/// The layout of a typed-buffer format, or none for a format typed buffers
/// do not take here.
std::optional<TypedFormat> typedFormat(DXGI_FORMAT format);

/// An element as a load returns it: floats (unorm and snorm converted) as
/// float bits, integers as 32-bit values; channels the format lacks read 0,
/// and alpha 1.
std::array<std::uint32_t, 4> decodeElement(const TypedFormat& format, const std::uint8_t* element);
/// Writes the components of `mask` into an element as a store does (floats
/// rounded to the nearest representable value, unorm and snorm clamped).
void encodeElement(const TypedFormat& format, const std::array<std::uint32_t, 4>& values, std::uint32_t mask,
                   std::uint8_t* element);

}  // namespace orq::oracle
