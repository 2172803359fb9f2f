// The simulated host maps and copies tiles only in reserved resources of the
// device whose queue carries the call, so that a driver naming any other
// object is caught as a broken wire rule, not answered with success.
#include <cstring>
#include <functional>

#include "tests/transport/transport-fixture.h"

namespace {

using orq::test::TransportTest;

orq::TextureDescription smallTexture() {
  orq::TextureDescription d{};
  d.width = 256;
  d.height = 256;
  d.dimension = 3;
  d.format = 28;
  d.depthOrArraySize = 1;
  d.mipLevels = 1;
  d.sampleCount = 1;
  return d;
}

// One region and one range: a header, a 36-byte region and a 16-byte range.
std::vector<std::uint8_t> oneRegionOneRange() {
  // The vector starts zeroed, so the region and the range stay all zero; the two counts alone, in
  // the first 8 bytes of the 16-byte header, make the table describe one of each.
  std::vector<std::uint8_t> table(16 + 36 + 16);
  const std::uint32_t counts[2] = {1, 1};
  std::memcpy(table.data(), counts, sizeof counts);
  return table;
}

// Gives each test an open transport with one queue, two reserved resources to copy between, and a
// committed texture and a heap that serve as wrong kinds of object.
class TileMappingHostTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    // An ASSERT that fails here ends SetUp early and leaves the later handles at 0, which TearDown
    // takes as not created and skips.
    ASSERT_EQ(open(), S_OK);
    ASSERT_EQ(transport->createQueue(queue, completion), S_OK);
    ASSERT_EQ(transport->createSparseResource(smallTexture(), first), S_OK);
    ASSERT_EQ(transport->createSparseResource(smallTexture(), second), S_OK);
    ASSERT_EQ(transport->createTexture(smallTexture(), committed), S_OK);
    ASSERT_EQ(transport->createHeap(1 << 20, false, heap, 0, nullptr), S_OK);
  }
  void TearDown() override {
    // Handles go in the reverse order of their creation, and before the base TearDown, which
    // expects the host to have no objects left.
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

TEST_F(TileMappingHostTest, OnlyReservedResourcesOfTheQueuesDeviceAreNamed) {
  orq::GpuPvTransport& t = *transport;
  const std::vector<std::uint8_t> table = oneRegionOneRange();
  orq::TileMappingCopy copy{};
  copy.tileCount = 1;
  ASSERT_EQ(t.updateSparseMappings(queue, first.handle, heap, table.data(), std::uint32_t(table.size())),
            S_OK);
  // Heap 0 is accepted with the same table, so the failing updates below can pass 0 and still be
  // refused for the queue or resource they name.
  ASSERT_EQ(t.updateSparseMappings(queue, first.handle, 0, table.data(), std::uint32_t(table.size())), S_OK);
  ASSERT_EQ(t.copySparseMappings(queue, second.handle, first.handle, copy), S_OK);
  ASSERT_EQ(host->takeViolations(), std::vector<std::string>{});

  // A reserved resource of another device, made by a second transport.
  orq::GpuPvTransport other;
  // This transport has a host device of its own; it must stay alive until its resource is released
  // at the end of the test.
  ASSERT_EQ(other.open(), S_OK);
  orq::SparseResource foreign{};
  ASSERT_EQ(other.createSparseResource(smallTexture(), foreign), S_OK);

  auto update = [&](std::uint64_t through, std::uint64_t resource) {
    // The two handles are copied into the closure because the outer lambda's parameters end when
    // it returns; the transport and table outlive the loop and are held by reference.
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
  // Each row changes one argument of a call that succeeded above, so the refusal can be put down
  // to that object.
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
    // Exactly one violation per row also shows that taking the list empties it; otherwise the
    // second row would find two.
    EXPECT_EQ(host->takeViolations().size(), 1u) << c.name;
  }
  EXPECT_EQ(other.release(foreign.handle), S_OK);
}

}  // namespace
