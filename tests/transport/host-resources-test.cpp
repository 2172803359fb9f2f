// Where the simulated host's resource model refuses what a driver sends: a
// texture whose size does not fit 64 bits, and tiles mapped or copied in
// anything but reserved resources of the device whose queue carries the call
// (a broken wire rule, not answered with success).
#include <cstring>
#include <functional>

#include "sim/host/host-resources.h"
#include "tests/transport/transport-fixture.h"

namespace {

using orq::test::TransportTest;

// The defaults describe one layer, one mip and one sample, so a case below names only what it
// varies. The expected sizes count 4 bytes per texel for this format, and a mip count of 0 asks
// for the full chain.
orq::TextureDescription texture(std::uint64_t width, std::uint32_t height, std::uint16_t layers = 1,
                                std::uint16_t mips = 1, std::uint32_t samples = 1) {
  orq::TextureDescription d{};
  d.width = width;
  d.height = height;
  d.dimension = 3;
  d.format = 28;
  d.depthOrArraySize = layers;
  d.mipLevels = mips;
  d.sampleCount = samples;
  return d;
}
orq::TextureDescription smallTexture() {
  return texture(256, 256);
}

TEST(HostTextureBytes, SizesThatDoNotFitSixtyFourBitsAreRefused) {
  struct Case {
    const char* name;
    orq::TextureDescription description;
    bool fits;
    std::uint64_t bytes;
  };
  // The refused sizes lie at or past 2^64. 2^31 x 2^31 x 4 is exactly 2^64. In the mip case the
  // first level, 2^64 - 4 bytes, still fits, and only adding the second, 2^63 - 4, overflows. The
  // layer case is 2^44 x 65535 x 64 = 2^66 - 2^50, which wraps to a large nonzero value, so
  // testing the product for 0 would not catch it.
  const Case cases[] = {
      {"4x4", texture(4, 4), true, 64},
      {"4x4, every mip", texture(4, 4, 1, 0), true, 64 + 16 + 4},
      {"4x4, 6 layers of 4 samples", texture(4, 4, 6, 1, 4), true, 64 * 24},
      {"2^62 texels of 4 bytes", texture(1ull << 31, 1u << 31), false, 0},
      {"just fits", texture(1ull << 31, 1u << 29), true, 1ull << 62},
      {"a row times its height wraps to 0", texture(1ull << 40, 1u << 24), false, 0},
      {"the mip chain's sum wraps", texture((1ull << 62) - 1, 1, 1, 2), false, 0},
      {"layers times samples wrap", texture(1u << 22, 1u << 20, 0xFFFF, 1, 64), false, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a refusal has to write 0 and not just leave the output
    // alone.
    std::uint64_t bytes = 7;
    EXPECT_EQ(orq::sim::hostTextureBytes(c.description, bytes), c.fits) << c.name;
    EXPECT_EQ(bytes, c.bytes) << c.name;
  }
}

// One region and one range: a header, a 36-byte region and a 16-byte range.
std::vector<std::uint8_t> oneRegionOneRange() {
  // The vector starts zeroed, so the region, the range and the header bytes after the two counts
  // stay 0.
  std::vector<std::uint8_t> table(16 + 36 + 16);
  const std::uint32_t counts[2] = {1, 1};
  std::memcpy(table.data(), counts, sizeof counts);
  return table;
}

// Gives each test one valid object of each kind, so that a call can be made wrong in a single
// argument.
class HostResourcesTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    ASSERT_EQ(open(), S_OK);
    ASSERT_EQ(transport->createQueue(queue, completion), S_OK);
    ASSERT_EQ(transport->createSparseResource(smallTexture(), first), S_OK);
    ASSERT_EQ(transport->createSparseResource(smallTexture(), second), S_OK);
    ASSERT_EQ(transport->createTexture(smallTexture(), committed), S_OK);
    ASSERT_EQ(transport->createHeap(1 << 20, false, heap, 0, nullptr), S_OK);
  }
  void TearDown() override {
    // Handles go in reverse order of creation, the queue last. A failed ASSERT in SetUp still
    // leads here, with the handles not yet made at 0, hence the check.
    for (std::uint64_t handle : {heap, committed, second.handle, first.handle, queue}) {
      if (handle) {
        EXPECT_EQ(transport->release(handle), S_OK);
      }
    }
    if (completion.handle) {
      EXPECT_EQ(transport->releaseMappedBuffer(completion), S_OK);
    }
    TransportTest::TearDown();
  }

  std::uint64_t queue = 0, committed = 0, heap = 0;
  orq::MappedBuffer completion{};
  orq::SparseResource first{}, second{};
};

TEST_F(HostResourcesTest, AnOverflowingTextureIsNeitherSizedNorPlaced) {
  orq::GpuPvTransport& t = *transport;
  // 2^40 x 2^24 texels of 4 bytes: 2^66 bytes, 0 when the product wraps.
  const orq::TextureDescription huge = texture(1ull << 40, 1u << 24);
  std::uint64_t size = 0, alignment = 0, handle = 0;
  // These locals hide the fixture's sparse resources of the same names within this test.
  std::uint32_t first = 0, second = 0;
  orq::SparseResource reserved{};
  EXPECT_EQ(t.queryAllocation(huge, 0x10000, size, alignment), E_INVALIDARG);
  // The heap is a live one, so the refusal comes from the description.
  EXPECT_EQ(t.createPlacedTexture(heap, 0, huge, handle, &first, &second), E_INVALIDARG);
  EXPECT_EQ(t.createTexture(huge, handle), E_INVALIDARG);
  EXPECT_EQ(t.createSparseResource(huge, reserved), E_INVALIDARG);
  // 2^32 tiles and more do not fit the host's count.
  EXPECT_EQ(t.createSparseResource(texture(1ull << 32, 1u << 14), reserved), E_INVALIDARG);
  EXPECT_EQ(t.createSparseResource(texture(1ull << 32, (1u << 14) - 1), reserved), S_OK);
  // At 64 KiB a tile, 2^32 x 16383 x 4 bytes make 2^18 x 16383 = 2^32 - 2^18 tiles. One more row
  // of texels, as above, gives exactly 2^32.
  EXPECT_EQ(reserved.tileCount, 0xFFFC0000u);
  EXPECT_EQ(t.release(reserved.handle), S_OK);
}

TEST_F(HostResourcesTest, OnlyReservedResourcesOfTheQueuesDeviceAreNamed) {
  orq::GpuPvTransport& t = *transport;
  const std::vector<std::uint8_t> table = oneRegionOneRange();
  orq::TileMappingCopy copy{};
  copy.tileCount = 1;
  // The valid calls come first: they show that the table, the copy and a heap of 0 are accepted,
  // so the refusals below come from the argument each case changes.
  ASSERT_EQ(t.updateSparseMappings(queue, first.handle, heap, table.data(), std::uint32_t(table.size())),
            S_OK);
  ASSERT_EQ(t.updateSparseMappings(queue, first.handle, 0, table.data(), std::uint32_t(table.size())), S_OK);
  ASSERT_EQ(t.copySparseMappings(queue, second.handle, first.handle, copy), S_OK);
  ASSERT_EQ(host->takeViolations(), std::vector<std::string>{});

  // A reserved resource of another device, made by a second transport.
  orq::GpuPvTransport other;
  ASSERT_EQ(other.open(), S_OK);
  orq::SparseResource foreign{};
  ASSERT_EQ(other.createSparseResource(smallTexture(), foreign), S_OK);

  auto update = [&](std::uint64_t through, std::uint64_t resource) {
    // The handles are captured by value because the returned closure outlives this lambda's
    // parameters; the transport and table live until the test ends.
    return [&t, &table, through, resource] {
      return t.updateSparseMappings(through, resource, 0, table.data(), std::uint32_t(table.size()));
    };
  };
  auto copyOf = [&](std::uint64_t destination, std::uint64_t source) {
    return [&t, &copy, this, destination, source] {
      return t.copySparseMappings(queue, destination, source, copy);
    };
  };
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
  };
  const Case cases[] = {
      {"update of a committed texture", update(queue, committed)},
      {"update of a heap", update(queue, heap)},
      {"update of an id the host never made", update(queue, 0xDEAD)},
      {"update of another device's reserved resource", update(queue, foreign.handle)},
      {"update through the device instead of a queue", update(dev(), first.handle)},
      {"copy into a committed texture", copyOf(committed, first.handle)},
      {"copy from a committed texture", copyOf(first.handle, committed)},
      {"copy from another device's reserved resource", copyOf(first.handle, foreign.handle)},
      {"copy from nothing", copyOf(first.handle, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), E_INVALIDARG) << c.name;
    // Taking the violations must also empty the list, or the count would grow from case to case.
    EXPECT_EQ(host->takeViolations().size(), 1u) << c.name;
  }
  // The foreign resource is released through the transport that made it, while that transport is
  // still open.
  EXPECT_EQ(other.release(foreign.handle), S_OK);
}

}  // namespace
