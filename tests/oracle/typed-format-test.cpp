// Typed-buffer elements read and written by their formats' conversion rules.
#include "oracle/typed-format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

namespace orq::oracle {
namespace {

// Elements decode to raw words, so floats are compared by bit pattern, which also tells 0 from -0.
std::uint32_t bits(float f) {
  return std::bit_cast<std::uint32_t>(f);
}

TEST(TypedFormat, ReadsEachChannelKindAndDefaultsTheMissingOnes) {
  struct Case {
    DXGI_FORMAT format;
    std::vector<std::uint8_t> element;
    std::array<std::uint32_t, 4> expected;
  };
  // Missing channels read as 0, 0 and 1, where the last is a float 1 or an integer 1 by the
  // format's kind. Signed normalised bytes 0x80 and 0x81 are -128 and -127, and both read as -1.
  const Case cases[] = {
      {DXGI_FORMAT_R8G8B8A8_UNORM, {0, 51, 255, 128}, {0, bits(0.2f), bits(1), bits(float(128.0 / 255))}},
      {DXGI_FORMAT_R8G8_SNORM, {0x80, 0x81}, {bits(-1), bits(-1), 0, bits(1)}},
      {DXGI_FORMAT_R16_FLOAT, {0x00, 0x3C}, {bits(1), 0, 0, bits(1)}},
      {DXGI_FORMAT_R16G16_SINT, {0xFF, 0xFF, 0x02, 0x00}, {0xFFFFFFFFu, 2, 0, 1}},
      {DXGI_FORMAT_R32G32B32_UINT, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}, {1, 2, 3, 1}},
      {DXGI_FORMAT_R32G32B32_FLOAT,
       {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40},
       {bits(1), bits(2), bits(3), bits(1)}},
  };
  for (const Case& c : cases) {
    const auto format = typedFormat(c.format);
    ASSERT_TRUE(format) << c.format;
    ASSERT_EQ(format->bytes, c.element.size()) << c.format;
    EXPECT_EQ(decodeElement(*format, c.element.data()), c.expected) << c.format;
  }
  EXPECT_FALSE(typedFormat(DXGI_FORMAT_BC1_UNORM));
}

TEST(TypedFormat, WritesRoundToNearestAndSaturate) {
  struct Case {
    DXGI_FORMAT format;
    std::array<std::uint32_t, 4> values;
    std::uint32_t mask;
    std::vector<std::uint8_t> expected;  // over an element of 0xEE bytes
  };
  // Half of 255 is 127.5 and rounds to 128, and NaN writes 0. Signed normalised -2 stops at -127,
  // byte 0x81. As a half float, 65520 lies midway between 65504 and 65536 and becomes infinity,
  // while 1.5 times the smallest denormal is a tie that goes to the even 2.
  const Case cases[] = {
      {DXGI_FORMAT_R8G8B8A8_UNORM, {bits(0.5f), bits(-1), bits(2), bits(NAN)}, 0xF, {128, 0, 255, 0}},
      {DXGI_FORMAT_R8G8B8A8_UNORM, {bits(1), 0, 0, bits(1)}, 0x9, {255, 0xEE, 0xEE, 255}},
      {DXGI_FORMAT_R8_SNORM, {bits(-2), 0, 0, 0}, 1, {0x81}},
      {DXGI_FORMAT_R8_UINT, {300, 0, 0, 0}, 1, {255}},
      {DXGI_FORMAT_R16_SINT, {std::uint32_t(-40000), 0, 0, 0}, 1, {0x00, 0x80}},
      {DXGI_FORMAT_R16_FLOAT, {bits(1.0f / 3), 0, 0, 0}, 1, {0x55, 0x35}},
      {DXGI_FORMAT_R16_FLOAT, {bits(65520), 0, 0, 0}, 1, {0x00, 0x7C}},
      {DXGI_FORMAT_R16_FLOAT, {bits(0x1p-24f * 1.5f), 0, 0, 0}, 1, {0x02, 0x00}},
  };
  for (const Case& c : cases) {
    const auto format = typedFormat(c.format);
    ASSERT_TRUE(format);
    // The 0xEE fill exposes writes outside the mask: with mask 0x9 the two middle bytes must
    // survive.
    std::vector<std::uint8_t> element(format->bytes, 0xEE);
    encodeElement(*format, c.values, c.mask, element.data());
    EXPECT_EQ(element, c.expected) << c.format << " mask " << c.mask;
  }
}

}  // namespace
}  // namespace orq::oracle
