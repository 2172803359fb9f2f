// The start-up parsers on their own: numeric arguments and the network description.
#include "netbridge/startup.h"

#include <cstring>
#include <gtest/gtest.h>
#include <plist/plist.h>

namespace orq {
namespace {

// The minimum is inclusive: "0" passes with minimum 0 and fails with minimum 1. The upper bound is
// 4294967295, and the number one above it must be refused rather than wrap to 0. Leading zeros are
// read as decimal, so "007" gives 7.
TEST(NetbridgeStartup, OwnerIdsAreWholeDecimalNumbers) {
  struct Case {
    const char* text;
    std::uint32_t minimum;
    bool accepted;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"0", 0, true, 0},
      {"0", 1, false, 0},
      {"4294967295", 1, true, 4294967295u},
      {"4294967296", 0, false, 0},
      {"", 0, false, 0},
      {"-1", 0, false, 0},
      {"+1", 0, false, 0},
      {" 1", 0, false, 0},
      {"1 ", 0, false, 0},
      {"12x", 0, false, 0},
      {"0x10", 0, false, 0},
      {"007", 0, true, 7},
      {"99999999999999999999999", 0, false, 0},
  };
  for (const auto& c : cases) {
    // The preset differs from every expected value, so a call that reports success without storing
    // anything fails the comparison below.
    std::uint32_t value = 12345;
    EXPECT_EQ(parseOwnerId(c.text, c.minimum, &value), c.accepted) << "'" << c.text << "'";
    if (c.accepted) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

// The input is raw bytes because plist_dict_set_item takes a C string, which ends at the first NUL
// and so cannot express such a key.
TEST(NetbridgeStartup, DescriptionKeysWithANulByteDoNotAbortTheReader) {
  // A binary property list whose dictionary keys hold NUL bytes.
  const std::uint8_t bytes[] = {
      0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd3, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x57, 0x62,
      0x61, 0x63, 0x7c, 0x6b, 0x69, 0x6e, 0x67, 0x52, 0x64, 0x66, 0x61, 0x00, 0x00, 0x00, 0x61, 0x78, 0x2d,
      0x70, 0x63, 0x6b, 0x65, 0x74, 0x2d, 0x73, 0x69, 0x7a, 0x65, 0x46, 0x73, 0x6f, 0x63, 0x6b, 0x65, 0x74,
      0x41, 0x33, 0x44, 0x31, 0x35, 0x31, 0x34, 0x08, 0x0f, 0x17, 0x1a, 0x2c, 0x33, 0x35, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3a};
  xpc_object_t network = parseNetwork(bytes, sizeof bytes);
  ASSERT_NE(network, nullptr);
  // A key with NUL bytes still counts as an entry, so all three must arrive.
  EXPECT_EQ(xpc_dictionary_get_count(network), 3u);
  xpc_release(network);
}

TEST(NetbridgeStartup, DescriptionEntriesAreCopiedAsData) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "alpha", plist_new_data("\x00\x01\x02", 3));
  plist_dict_set_item(dict, "beta", plist_new_data("", 0));
  char* bin = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(dict, &bin, &length);
  plist_free(dict);
  xpc_object_t network = parseNetwork(reinterpret_cast<const std::uint8_t*>(bin), length);
  // The input buffer is freed before the result is read, so the network must hold its own copies
  // of the data.
  free(bin);
  ASSERT_NE(network, nullptr);
  size_t size = 0;
  const void* alpha = xpc_dictionary_get_data(network, "alpha", &size);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(alpha, "\x00\x01\x02", 3), 0);
  xpc_dictionary_get_data(network, "beta", &size);
  EXPECT_EQ(size, 0u);
  // Size 0 alone says little about beta; the count shows that an empty value is kept as an entry.
  EXPECT_EQ(xpc_dictionary_get_count(network), 2u);
  xpc_release(network);
  // No input gives null, not an empty dictionary.
  EXPECT_EQ(parseNetwork(nullptr, 0), nullptr);
}

}  // namespace
}  // namespace orq
