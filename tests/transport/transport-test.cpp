// Opening the transport: capability words, host limits, the process
// identification, and the release of the host device.
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/transport/transport-fixture.h"

namespace {

using orq::test::bitOf;
using orq::test::TransportTest;

// Separates two outcomes: a missing required bit fails the open and leaves no device, while
// unusable optional values still open, with the feature's bit dropped and its defaults stored.
TEST_F(TransportTest, OpenAcceptsOnlyTheRequiredCapabilitiesAndTheirLimits) {
  struct Case {
    const char* name;
    std::uint64_t a, b;
    std::uint64_t limit, floor, option;
    HRESULT expected;
    std::uint64_t storedA, storedB;
    std::uint32_t hostLimit, hostFloor, hostOption;
  };
  const std::uint64_t A = orq::kRequiredCapabilitiesA, B = orq::kRequiredCapabilitiesB;
  const std::uint64_t L = bitOf(28), O = bitOf(33);
  // With bit 28 set, limit 5000 and floor 3000 are stored as given. A floor of 5001 lies above
  // that limit, so the bit is cleared and both values fall back to 2048. Option 3 is kept under
  // bit 33, but 2 lacks bit 0 and falls back to 1.
  const Case cases[] = {
      {"required only", A, B, 0, 0, 0, S_OK, A, B, 2048, 2048, 1},
      {"bit 8 of B is never kept", A, B | 0x100, 0, 0, 0, S_OK, A, B, 2048, 2048, 1},
      {"a required bit of A missing", A & ~bitOf(62), B, 0, 0, 0, DXGI_ERROR_UNSUPPORTED, 0, 0, 2048, 2048,
       1},
      {"bit 7 of B missing", A, B & ~0x80ull, 0, 0, 0, DXGI_ERROR_UNSUPPORTED, 0, 0, 2048, 2048, 1},
      {"limits taken", A | L, B, 5000, 3000, 0, S_OK, A | L, B, 5000, 3000, 1},
      {"limits at their bounds", A | L, B, 65075262, 2048, 0, S_OK, A | L, B, 65075262, 2048, 1},
      {"limit 3999", A | L, B, 3999, 2048, 0, S_OK, A, B, 2048, 2048, 1},
      {"limit above the bound", A | L, B, 65075263, 2048, 0, S_OK, A, B, 2048, 2048, 1},
      {"floor below 2048", A | L, B, 5000, 2047, 0, S_OK, A, B, 2048, 2048, 1},
      {"floor above the limit", A | L, B, 5000, 5001, 0, S_OK, A, B, 2048, 2048, 1},
      {"limits without bit 28", A, B, 5000, 3000, 0, S_OK, A, B, 2048, 2048, 1},
      {"option taken", A | O, B, 0, 0, 3, S_OK, A | O, B, 2048, 2048, 3},
      {"option without bit 0", A | O, B, 0, 0, 2, S_OK, A, B, 2048, 2048, 1},
      {"option with high bits", A | O, B, 0, 0, (1ull << 32) | 1, S_OK, A, B, 2048, 2048, 1},
  };
  for (const Case& c : cases) {
    // The limits must be set before the open, which is when the transport takes them from the
    // host.
    host->setHostLimits(c.limit, c.floor, c.option);
    EXPECT_EQ(open(c.a, c.b), c.expected) << c.name;
    EXPECT_EQ(transport->capabilitiesA(), c.storedA) << c.name;
    EXPECT_EQ(transport->capabilitiesB(), c.storedB) << c.name;
    EXPECT_EQ(transport->hostLimit(), c.hostLimit) << c.name;
    EXPECT_EQ(transport->hostLimitFloor(), c.hostFloor) << c.name;
    EXPECT_EQ(transport->hostOption(), c.hostOption) << c.name;
    EXPECT_EQ(transport->hostDevice() != 0, c.expected == S_OK) << c.name;
    transport.reset();
  }
}

TEST_F(TransportTest, OpenSendsTheProcessAndItsExecutable) {
  ASSERT_EQ(open(), S_OK);
  const auto call = last(0x10000);
  EXPECT_EQ(call.args[0], std::uint64_t(getpid()));
  char link[4096] = {};
  // readlink writes no terminator, so one byte of the zeroed buffer is held back for it.
  ASSERT_GT(readlink("/proc/self/exe", link, sizeof link - 1), 0);
  std::string base = link;
  // Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole string.
  base = base.substr(base.rfind('/') + 1);
  // A name over 55 bytes is expected as empty, not cut short.
  EXPECT_EQ(host->deviceExecutable(dev()), base.size() <= 55 ? base : std::string());
  EXPECT_TRUE(call.request.empty());
  EXPECT_GT(transport->shaderBudget(), 0u);
}

TEST(ExecutableName, FitsInFiftySixBytesWithItsZero) {
  struct Case {
    std::string link;
    long count;
    std::string expected;
  };
  const std::string name55(55, 'n'), name56(56, 'n');
  const Case cases[] = {
      {"/usr/bin/" + name55, 0, name55},
      {"/usr/bin/" + name56, 0, ""},
      {name55, 0, name55},
      {"/opt/app/game.bin", 0, "game.bin"},
      {"/usr/bin/", 0, ""},
      {"/x/a", -1, ""},
      {"/x/a", 0x7FFF, ""},
  };
  for (const Case& c : cases) {
    std::string link = c.link;
    // A count of 0 in the table stands for the link's real length; -1 is what a failed readlink
    // returns.
    long count = c.count == 0 ? long(link.size()) : c.count;
    // The string is grown to match the count, so that reading that many bytes stays inside it.
    if (c.count == 0x7FFF) link.resize(0x7FFF, 'a');
    // Words 1 to 7 start with all bits set, so a byte the packing leaves unwritten shows up; word
    // 0 must come back unchanged.
    std::uint64_t args[8] = {0x1111, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
    orq::packExecutableName(link.data(), count, args);
    char name[57] = {};
    std::memcpy(name, &args[1], 56);
    EXPECT_EQ(std::string(name), c.expected) << c.link.substr(0, 64);
    EXPECT_EQ(args[0], 0x1111u);
    // Whatever is sent, the bytes after the name are zero.
    for (std::size_t i = std::strlen(name); i < 56; ++i) EXPECT_EQ(name[i], 0);
  }
}

TEST_F(TransportTest, OpenRefusesABrokenDeviceAnswer) {
  // The device handle in word 0 is zero while both capability words are sufficient, so the handle
  // alone causes the refusal.
  host->answerWords(0x10000, {0, orq::kRequiredCapabilitiesA, 0, 0, 0, orq::kRequiredCapabilitiesB});
  EXPECT_EQ(open(), E_UNEXPECTED);
  EXPECT_EQ(transport->hostDevice(), 0u);
  transport.reset();
  host->failOperation(0x10000, {E_OUTOFMEMORY});
  EXPECT_EQ(open(), E_OUTOFMEMORY);
}

TEST_F(TransportTest, ReleasingTheDeviceResetsTheTransport) {
  ASSERT_EQ(open(), S_OK);
  const std::uint64_t first = dev();
  // The failed release must leave the device open, since the next line releases it successfully.
  EXPECT_EQ(transport->release(0xBADBAD), E_INVALIDARG) << "the host's refusal passes through";
  ASSERT_EQ(transport->release(first), S_OK);
  EXPECT_EQ(transport->hostDevice(), 0u);
  EXPECT_EQ(transport->capabilitiesA(), 0u);
  EXPECT_EQ(last(0x10008).args[0], first);
  // Calls the transport's own open, not the fixture's, which would build a new object and hide
  // state left over from the first device.
  ASSERT_EQ(transport->open(), S_OK);
  EXPECT_EQ(host->calls(0x10000).size(), 2u);
  EXPECT_NE(dev(), first);
}

}  // namespace
