// Typed-buffer element formats, their reads and writes.
#include "oracle/typed-format.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace orq::oracle {

namespace {

// Converts typed-buffer elements between their packed bytes and four 32-bit channel words.
// typedFormat looks a DXGI format up in a table and expands the row into a TypedFormat, which
// decodeElement and encodeElement then follow channel by channel, in memory order. Both treat
// float channels as bit patterns in the words, and 16-bit floats pass through the two half
// conversions. Neither checks the element pointer, so the caller provides format.bytes bytes.
struct FormatRow {
  DXGI_FORMAT format;
  std::uint32_t channels, bits;
  ChannelKind kind;
};

// A row has one width for all its channels, so formats with mixed widths do not fit. The widths
// are whole bytes, which the byte copies in decodeElement and encodeElement depend on, and
// floating rows are 16 or 32 bits wide.
constexpr FormatRow kFormats[] = {
    {DXGI_FORMAT_R32G32B32A32_FLOAT, 4, 32, ChannelKind::floating},
    {DXGI_FORMAT_R32G32B32A32_UINT, 4, 32, ChannelKind::uint},
    {DXGI_FORMAT_R32G32B32A32_SINT, 4, 32, ChannelKind::sint},
    {DXGI_FORMAT_R32G32B32_FLOAT, 3, 32, ChannelKind::floating},
    {DXGI_FORMAT_R32G32B32_UINT, 3, 32, ChannelKind::uint},
    {DXGI_FORMAT_R32G32B32_SINT, 3, 32, ChannelKind::sint},
    {DXGI_FORMAT_R16G16B16A16_FLOAT, 4, 16, ChannelKind::floating},
    {DXGI_FORMAT_R16G16B16A16_UNORM, 4, 16, ChannelKind::unorm},
    {DXGI_FORMAT_R16G16B16A16_UINT, 4, 16, ChannelKind::uint},
    {DXGI_FORMAT_R16G16B16A16_SNORM, 4, 16, ChannelKind::snorm},
    {DXGI_FORMAT_R16G16B16A16_SINT, 4, 16, ChannelKind::sint},
    {DXGI_FORMAT_R32G32_FLOAT, 2, 32, ChannelKind::floating},
    {DXGI_FORMAT_R32G32_UINT, 2, 32, ChannelKind::uint},
    {DXGI_FORMAT_R32G32_SINT, 2, 32, ChannelKind::sint},
    {DXGI_FORMAT_R8G8B8A8_UNORM, 4, 8, ChannelKind::unorm},
    {DXGI_FORMAT_R8G8B8A8_UINT, 4, 8, ChannelKind::uint},
    {DXGI_FORMAT_R8G8B8A8_SNORM, 4, 8, ChannelKind::snorm},
    {DXGI_FORMAT_R8G8B8A8_SINT, 4, 8, ChannelKind::sint},
    {DXGI_FORMAT_R16G16_FLOAT, 2, 16, ChannelKind::floating},
    {DXGI_FORMAT_R16G16_UNORM, 2, 16, ChannelKind::unorm},
    {DXGI_FORMAT_R16G16_UINT, 2, 16, ChannelKind::uint},
    {DXGI_FORMAT_R16G16_SNORM, 2, 16, ChannelKind::snorm},
    {DXGI_FORMAT_R16G16_SINT, 2, 16, ChannelKind::sint},
    {DXGI_FORMAT_R32_FLOAT, 1, 32, ChannelKind::floating},
    {DXGI_FORMAT_R32_UINT, 1, 32, ChannelKind::uint},
    {DXGI_FORMAT_R32_SINT, 1, 32, ChannelKind::sint},
    {DXGI_FORMAT_R8G8_UNORM, 2, 8, ChannelKind::unorm},
    {DXGI_FORMAT_R8G8_UINT, 2, 8, ChannelKind::uint},
    {DXGI_FORMAT_R8G8_SNORM, 2, 8, ChannelKind::snorm},
    {DXGI_FORMAT_R8G8_SINT, 2, 8, ChannelKind::sint},
    {DXGI_FORMAT_R16_FLOAT, 1, 16, ChannelKind::floating},
    {DXGI_FORMAT_R16_UNORM, 1, 16, ChannelKind::unorm},
    {DXGI_FORMAT_R16_UINT, 1, 16, ChannelKind::uint},
    {DXGI_FORMAT_R16_SNORM, 1, 16, ChannelKind::snorm},
    {DXGI_FORMAT_R16_SINT, 1, 16, ChannelKind::sint},
    {DXGI_FORMAT_R8_UNORM, 1, 8, ChannelKind::unorm},
    {DXGI_FORMAT_R8_UINT, 1, 8, ChannelKind::uint},
    {DXGI_FORMAT_R8_SNORM, 1, 8, ChannelKind::snorm},
    {DXGI_FORMAT_R8_SINT, 1, 8, ChannelKind::sint},
};

// Exponent 0 means a subnormal, mantissa * 2^-24; other finite values regain the implicit bit
// 0x400. For 0x3C00 the exponent is 15 and the mantissa 0, giving 1024 * 2^-10 = 1.
float halfToFloat(std::uint32_t h) {
  const std::uint32_t sign = (h >> 15) & 1, exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
  float magnitude;
  if (exponent == 0)
    magnitude = std::ldexp(float(mantissa), -24);
  else if (exponent == 31)
    magnitude = mantissa ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  else
    magnitude = std::ldexp(float(mantissa | 0x400), int(exponent) - 25);
  // Negating the magnitude keeps the sign of zero, so 0x8000 becomes -0.
  return sign ? -magnitude : magnitude;
}

// Round to nearest even, as float-to-half conversion rounds.
std::uint32_t floatToHalf(float f) {
  const std::uint32_t sign = std::signbit(f) ? 0x8000 : 0;
  if (std::isnan(f)) return sign | 0x7E00;
  const double a = std::fabs(double(f));
  // 65520 lies halfway between the largest half, 65504, and 65536, and the tie goes to the even
  // side, which is infinity. Infinite input ends here too.
  if (a >= 65520.0) return sign | 0x7C00;  // rounds past the largest half
  // Below the smallest normal half the result counts units of 2^-24. Should it round up to 1024,
  // the bits 0x400 are exactly that smallest normal.
  if (a < std::ldexp(1.0, -14)) return sign | std::uint32_t(std::nearbyint(a * std::ldexp(1.0, 24)));
  int exponent;
  const double m = std::frexp(a, &exponent);                     // a = m * 2^exponent, m in [0.5, 1)
  std::uint32_t bits = std::uint32_t(std::nearbyint(m * 2048));  // 11 significant bits
  // Rounding carried into a twelfth bit, so the value is the next power of two and the exponent
  // moves up with it.
  if (bits == 2048) bits = 1024, ++exponent;
  // For 1.0 frexp gives m = 0.5 and exponent 1, so the exponent field is 15, the mantissa field 0
  // and the result 0x3C00. The mask drops the implicit leading bit.
  return sign | std::uint32_t(exponent + 14) << 10 | (bits & 0x3FF);
}

}  // namespace

std::optional<TypedFormat> typedFormat(DXGI_FORMAT format) {
  for (const FormatRow& row : kFormats) {
    if (row.format != format) continue;
    TypedFormat f;
    f.channels = row.channels;
    f.kind = row.kind;
    for (std::uint32_t c = 0; c < 4; ++c) f.bits[c] = c < row.channels ? row.bits : 0;
    f.bytes = row.channels * row.bits / 8;
    return f;
  }
  return std::nullopt;
}

std::array<std::uint32_t, 4> decodeElement(const TypedFormat& format, const std::uint8_t* element) {
  const bool integer = format.kind == ChannelKind::uint || format.kind == ChannelKind::sint;
  // Channels the format lacks read as 0, and the fourth as 1, written as an integer or as the bits
  // of 1.0f to suit the format.
  std::array<std::uint32_t, 4> out{0, 0, 0, integer ? 1u : std::bit_cast<std::uint32_t>(1.0f)};
  std::uint32_t offset = 0;
  for (std::uint32_t c = 0; c < format.channels; ++c) {
    const std::uint32_t bits = format.bits[c];
    std::uint32_t raw = 0;
    // memcpy allows an element at any alignment; raw starts at zero because a narrow channel fills
    // just part of it.
    std::memcpy(&raw, element + offset / 8, bits / 8);
    offset += bits;
    // 32 bits is a separate case because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t top = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    // Moves the channel's sign bit to bit 31 and shifts back arithmetically: 0xFF in 8 bits
    // becomes 0xFF000000, then -1.
    const std::int32_t signedRaw =
        bits == 32 ? std::int32_t(raw) : std::int32_t(raw << (32 - bits)) >> (32 - bits);
    switch (format.kind) {
      case ChannelKind::floating:
        // A 32-bit float is passed on as bits, so NaN payloads are kept.
        out[c] = bits == 32 ? raw : std::bit_cast<std::uint32_t>(halfToFloat(raw));
        break;
      case ChannelKind::unorm:
        out[c] = std::bit_cast<std::uint32_t>(float(double(raw) / top));
        break;
      case ChannelKind::snorm:
        // The scale is 127 for 8 bits, so -128 would give about -1.008; the clamp makes both -128
        // and -127 read as -1.
        out[c] = std::bit_cast<std::uint32_t>(float(std::max(double(signedRaw) / (top >> 1), -1.0)));
        break;
      case ChannelKind::uint:
        out[c] = raw;
        break;
      case ChannelKind::sint:
        out[c] = std::uint32_t(signedRaw);
        break;
    }
  }
  return out;
}

void encodeElement(const TypedFormat& format, const std::array<std::uint32_t, 4>& values, std::uint32_t mask,
                   std::uint8_t* element) {
  std::uint32_t offset = 0;
  for (std::uint32_t c = 0; c < format.channels; ++c) {
    const std::uint32_t bits = format.bits[c];
    const std::uint32_t at = offset / 8;
    offset += bits;
    // The offset has already advanced, so a channel left out by the mask keeps its bytes and the
    // later ones still land in their places.
    if (!(mask & (1u << c))) continue;
    const std::uint32_t top = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    const float f = std::bit_cast<float>(values[c]);
    std::uint32_t raw = 0;
    switch (format.kind) {
      case ChannelKind::floating:
        raw = bits == 32 ? values[c] : floatToHalf(f);
        break;
      case ChannelKind::unorm:
        // NaN is handled apart because clamp would let it through to the integer conversion. In 8
        // bits 0.5 scales to 127.5, which rounds to the even 128 in the default rounding mode.
        raw = std::isnan(f) ? 0 : std::uint32_t(std::nearbyint(std::clamp(double(f), 0.0, 1.0) * top));
        break;
      case ChannelKind::snorm:
        // Scaling by 127 in 8 bits turns -1 into -127, so -128 is not produced here.
        raw =
            std::isnan(f)
                ? 0
                : std::uint32_t(std::int32_t(std::nearbyint(std::clamp(double(f), -1.0, 1.0) * (top >> 1))));
        break;
      // Integers saturate to the channel's range.
      case ChannelKind::uint:
        raw = std::min(values[c], top);
        break;
      case ChannelKind::sint: {
        const std::int64_t high = top >> 1;
        // In 8 bits high is 127 and the range -128 to 127, so -200 is stored as -128. The word is
        // first reinterpreted as signed; otherwise a negative value would look huge and clamp to
        // the top.
        raw = std::uint32_t(std::int32_t(std::clamp<std::int64_t>(std::int32_t(values[c]), -high - 1, high)));
        break;
      }
    }
    // Negative values carry sign bits above the channel; in 8 bits -1 is cut from 0xFFFFFFFF to
    // 0xFF.
    raw &= top;
    std::memcpy(element + at, &raw, bits / 8);
  }
}

}  // namespace orq::oracle
