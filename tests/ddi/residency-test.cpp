// Residency, offers and tile mappings: the host objects each DDI object
// stands for, and the request bytes the host model receives.
#include <gtest/gtest.h>

#include <mutex>

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-residency.h"
#include "tests/ddi/failing-allocator.h"
#include "tests/ddi/resource-fixture.h"

namespace orq::ddi::test {
namespace {

constexpr std::uint32_t kRgba8 = 28;
constexpr std::uint32_t kSetResidency = 0x10018;

// Copies the bytes out as native 64-bit words, keeping their order, so a test can compare both the
// ids sent and their sequence. Memcpy is used because a byte vector promises no 8-byte alignment.
// The division rounds down, so a tail shorter than 8 bytes would be dropped, and an empty request
// gives an empty list.
std::vector<std::uint64_t> handlesOf(const std::vector<std::uint8_t>& request) {
  std::vector<std::uint64_t> out(request.size() / 8);
  std::memcpy(out.data(), request.data(), out.size() * 8);
  return out;
}

// Opens the device for each test and wraps the two residency calls so that a test passes only a
// list of typed handles. The wrappers share their names with the driver functions, which is why
// the inner calls are qualified with ddi::; unqualified, they would find the members instead.
class ResidencyTest : public ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    open();
  }
  // The 9 and 7 are markers that show which outputs the driver wrote. The paging fence value must
  // come back as 0 on every call made here, refused ones included. The caller's fence is cleared
  // only when flags is 1 and otherwise still holds 7.
  HRESULT makeResident(std::vector<HandleAndType> objects, std::uint32_t flags = 0) {
    UINT64 fence = 7;
    MakeResidentArgs args = {flags, UINT(objects.size()), objects.data(), 9, &fence};
    const HRESULT hr = ddi::makeResident(device(), &args);
    EXPECT_EQ(args.pagingFenceValue, 0u);
    EXPECT_EQ(fence, flags == 1 ? 0u : 7u);
    return hr;
  }
  HRESULT evict(std::vector<HandleAndType> objects) {
    EvictArgs args = {0, UINT(objects.size()), objects.data()};
    return ddi::evict(device(), &args);
  }
  // Needs at least one residency call in the log, since back() of an empty vector is undefined.
  // Tests that expect no call check the log for emptiness instead.
  std::vector<std::uint64_t> lastResidency() { return handlesOf(host->calls(kSetResidency).back().request); }
};

TEST_F(ResidencyTest, EachObjectContributesItsHostIdsOnce) {
  HeapObject* heap = this->heap(heapArgs(0x100000));
  CreateResourceArgs args = bufferArgs(0x1000);
  Resource* placed = this->placed(heap, args);
  DescriptorHeap* visible = descriptorHeap(0, 4, true);
  DescriptorHeap* cpuOnly = descriptorHeap(0, 4, false);
  ASSERT_TRUE(heap && placed && visible && cpuOnly);
  const std::uint64_t heapId = (*heap)->hostId;
  // A minimal object for the handle types that carry only an owner and a host id. The owning
  // device comes first and the id second. Both fields are changed further down to provoke
  // refusals.
  struct HostObject {
    Device* device;
    std::uint64_t hostId;
  } object = {device(), 0x4242};

  // Five handles shrink to two ids: the repeated heap counts once, the descriptor heap created
  // with false adds nothing, and the device object is accepted without its 0x4242 appearing in the
  // request.
  ASSERT_EQ(makeResident({{heap, kHandleHeap},
                          {heap, kHandleHeap},
                          {visible, kHandleDescriptorHeap},
                          {cpuOnly, kHandleDescriptorHeap},
                          {&object, kHandleDeviceObject}},
                         1),
            S_OK);
  EXPECT_EQ(lastResidency(), (std::vector<std::uint64_t>{heapId, visible->hostId()}));
  // The same host operation serves both directions: args[1] is 1 for making resident and 0 for
  // evicting.
  EXPECT_EQ(host->calls(kSetResidency).back().args[1], 1u);

  // The placed resource resolves to its heap's id, and the heap listed after it resolves to the
  // same one, so duplicates are removed by host id and not by handle.
  ASSERT_EQ(evict({{placed, kHandleResource}, {heap, kHandleHeap}}), S_OK);
  EXPECT_EQ(lastResidency(), std::vector<std::uint64_t>{heapId}) << "the resource stands for its heap";
  EXPECT_EQ(host->calls(kSetResidency).back().args[1], 0u);
  EXPECT_TRUE(host->resourceState().evicted.count(heapId));

  // Empties the log so that the final check of this test covers every call from here on, both the
  // one with nothing to send and all the refusals.
  host->clearLog();
  EXPECT_EQ(makeResident({{cpuOnly, kHandleDescriptorHeap}}), S_OK);
  EXPECT_TRUE(host->calls(kSetResidency).empty()) << "nothing to send";
  // An unsupported handle type answers E_NOTIMPL, while a supported type with an unusable handle
  // answers E_INVALIDARG.
  EXPECT_EQ(makeResident({{heap, 26}}), E_NOTIMPL);
  EXPECT_EQ(makeResident({{nullptr, kHandleHeap}}), E_INVALIDARG);
  object.hostId = 0;
  EXPECT_EQ(makeResident({{&object, kHandleDeviceObject}}), E_INVALIDARG);
  object.device = nullptr;
  EXPECT_EQ(makeResident({{&object, kHandleOwnedObject}}), E_INVALIDARG) << "not this device's";
  MakeResidentArgs bad = {2, 0, nullptr, 0, nullptr};
  EXPECT_EQ(ddi::makeResident(device(), &bad), E_INVALIDARG);
  // A count of 1 with no array must be refused before the first element is read.
  MakeResidentArgs none = {0, 1, nullptr, 0, nullptr};
  EXPECT_EQ(ddi::makeResident(device(), &none), E_INVALIDARG);
  EXPECT_TRUE(host->calls(kSetResidency).empty());
}

TEST_F(ResidencyTest, ResourcesOfOneCpuVisibleHeapOfferTheHeapOnce) {
  HeapObject* heap = this->heap(heapArgs(0x100000, 1));
  ASSERT_NE(heap, nullptr);
  // The heap kind decides the outcome of this test: a buffer in a host heap is offered under its
  // own id, as the DXGI test below shows, and two such buffers would not merge into one offer.
  ASSERT_EQ((*heap)->kind, kMappedHeap);
  CreateResourceArgs first = bufferArgs(0x1000), second = bufferArgs(0x1000);
  // 0x10000 is 64 KiB, the default D3D12 placement alignment.
  second.placement.offset = 0x10000;
  Resource* a = placed(heap, first);
  Resource* b = placed(heap, second);
  ASSERT_TRUE(a && b);
  HandleAndType objects[] = {{a, kHandleResource}, {b, kHandleResource}};
  OfferResourcesArgs offer = {2, 5, objects, 0, 0};
  ASSERT_EQ(offerResources(device(), &offer), S_OK);
  const auto offers = host->calls(0x1001A);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].args[1], (*heap)->hostId);
  EXPECT_EQ(offers[0].args[2], 5u);
  EXPECT_TRUE(host->resourceState().offered.count((*heap)->hostId));

  // A reclaimed object reports whether its contents were discarded.
  const std::uint64_t discarded[8] = {1};
  // Scripts one answer, whose first word says the contents were discarded. Both buffers share one
  // host object, so this single answer has to be copied into both entries of lost, replacing the
  // 7s.
  host->answerWords(0x1001B, discarded);
  UINT lost[2] = {7, 7};
  UINT64 fence = 3;
  ReclaimResourcesArgs reclaim = {2, 1, objects, lost, 9, &fence};
  ASSERT_EQ(reclaimResources(device(), &reclaim), S_OK);
  EXPECT_EQ(host->calls(0x1001B).size(), 1u) << "one answer per host object";
  EXPECT_EQ(lost[0], 1u);
  EXPECT_EQ(lost[1], 1u);
  EXPECT_EQ(fence, 0u);
  EXPECT_FALSE(host->resourceState().offered.count((*heap)->hostId));
  HandleAndType refused[] = {{heap, kHandleVideoDecoder}};
  OfferResourcesArgs bad = {1, 5, refused, 0, 0};
  EXPECT_EQ(offerResources(device(), &bad), E_INVALIDARG);
}

TEST_F(ResidencyTest, DxgiQueriesAndPriorities) {
  Resource* buffer = committed(bufferArgs(0x1000)).resource;
  ASSERT_NE(buffer, nullptr);
  void* resources[] = {buffer, buffer};
  UINT status[2] = {};
  DxgiResidencyArgs query = {device(), resources, status, 2, 0};
  ASSERT_EQ(dxgiQueryResidency(&query), S_OK);
  EXPECT_EQ(status[0], 1u);
  // DXGI residency states run from 1 to 3. The values 0 and 4 lie just outside on either side, and
  // the driver must report an unexpected answer instead of passing it on as a status.
  for (std::uint64_t answer : {0ull, 4ull}) {
    const std::uint64_t words[8] = {answer};
    host->answerWords(0x1001C, words);
    EXPECT_EQ(dxgiQueryResidency(&query), E_UNEXPECTED) << answer;
  }
  DxgiOfferArgs offer = {device(), resources, 1, 3};
  ASSERT_EQ(dxgiOfferResources(&offer), S_OK);
  EXPECT_TRUE(host->resourceState().offered.count(buffer->hostId))
      << "a resource of a host heap is offered by itself";
  UINT discarded[1] = {9};
  DxgiReclaimArgs reclaim = {device(), resources, 1, 0, discarded};
  ASSERT_EQ(dxgiReclaimResources(&reclaim), S_OK);
  EXPECT_EQ(discarded[0], 0u);
  DxgiPriorityArgs priority = {device(), buffer, 0x78000000, 0};
  ASSERT_EQ(dxgiSetResourcePriority(&priority), S_OK);
  // Priority is set on the heap behind the buffer, whereas the offer above named the buffer's own
  // host id.
  EXPECT_EQ(host->calls(0x1001D).back().args[1], buffer->heap->hostId);
  EXPECT_EQ(host->calls(0x1001D).back().args[2], 0x78000000u);
  DxgiTrimArgs trim = {device(), 5};
  EXPECT_EQ(dxgiTrimResidency(&trim), S_OK);
  EXPECT_EQ(host->calls(0x1001E).back().args[1], 5u);
  priority.resource = nullptr;
  EXPECT_EQ(dxgiSetResourcePriority(&priority), E_INVALIDARG);

  // The debug layer's view of the buffer's memory.
  HandleAndType object = {buffer, kHandleResource};
  DebugAddressRange ranges[2];
  DebugAllocation allocations[1];
  // The counts are in-out: they enter as the array capacities and return as the entries found,
  // here 2 becoming 1 and 1 becoming 0.
  UINT rangeCount = 2, allocationCount = 1;
  debugAllocationInfo(device(), &object, &rangeCount, ranges, &allocationCount, allocations);
  ASSERT_EQ(rangeCount, 1u);
  EXPECT_EQ(ranges[0].start, buffer->gpuAddress);
  // The end address is exclusive, so a 0x1000-byte buffer ends exactly 0x1000 after its start.
  EXPECT_EQ(ranges[0].end, buffer->gpuAddress + 0x1000);
  EXPECT_EQ(allocationCount, 0u) << "a host heap has no kernel allocation";
}

TEST_F(ResidencyTest, QueryHeapsAndFences) {
  QueryHeap* occlusion = queryHeap(0, 4);
  QueryHeap* timestamps = queryHeap(2, 4);
  ASSERT_TRUE(occlusion && timestamps);
  // Only an occlusion heap has memory the host pages.
  ASSERT_EQ(makeResident({{timestamps, kHandleQueryHeap}, {occlusion, kHandleQueryHeap}}), S_OK);
  // Two query heaps go in and one id comes out; the timestamp heap is skipped without failing the
  // call.
  EXPECT_EQ(lastResidency(), std::vector<std::uint64_t>{occlusion->hostHeap});
  // Any query heap can be offered.
  HandleAndType offered[] = {{timestamps, kHandleQueryHeap}};
  const OfferResourcesArgs offer = {1, 5, offered, 0, 0};
  ASSERT_EQ(offerResources(device(), &offer), S_OK);
  EXPECT_EQ(host->calls(0x1001A).back().args[1], timestamps->hostHeap);

  // The debug layer sees the fence's monitored values, each address once.
  Fence* twoValues = fence(0x7000, 0x9000);
  Fence* oneValue = fence(0x7000, 0x7000);
  ASSERT_TRUE(twoValues && oneValue);
  DebugAddressRange ranges[2] = {};
  UINT rangeCount = 2, allocationCount = 0;
  HandleAndType object = {twoValues, kHandleFence};
  debugAllocationInfo(device(), &object, &rangeCount, ranges, &allocationCount, nullptr);
  ASSERT_EQ(rangeCount, 2u);
  EXPECT_EQ(ranges[0].start, 0x7000u);
  // A monitored value is 8 bytes wide, so the range for 0x7000 ends at 0x7008.
  EXPECT_EQ(ranges[0].end, 0x7008u);
  EXPECT_EQ(ranges[1].start, 0x9000u);
  object.handle = oneValue;
  // Restores the capacity, because the previous call wrote its result into the same variable.
  rangeCount = 2;
  debugAllocationInfo(device(), &object, &rangeCount, ranges, &allocationCount, nullptr);
  EXPECT_EQ(rangeCount, 1u);

  // The query allocates what it finds: running out of memory reaches the
  // set-error callback, not the runtime, and answers nothing.
  rangeCount = 2;
  // The failure is armed inside the lambda, directly before the driver call, so that the
  // allocation that fails is the driver's and not one made by the test's own setup.
  EXPECT_EQ(setErrorOf([&] {
              orq::test::failNextAllocation();
              entry<&debugAllocationInfo>(device(), &object, &rangeCount, ranges, &allocationCount, nullptr);
            }),
            E_OUTOFMEMORY);
  // This object yields one range when the query succeeds, so a count still at 2 proves that the
  // output was left untouched.
  EXPECT_EQ(rangeCount, 2u);
}

// ---- Tile mappings -------------------------------------------------------------

// Tile mappings go through a queue of the device; refusals reach the
// set-error callback.
class TileMappingTest : public ResidencyTest {
 protected:
  // The device has to be open before a queue can be created on it. The call is qualified because
  // the queue member hides the base function of that name. A failed assertion here keeps the test
  // body from running.
  void SetUp() override {
    ResidencyTest::SetUp();
    queue = ResourceTest::queue();
    ASSERT_TRUE(queue);
  }
  // The driver function returns nothing, so the result is whatever reached the set-error callback,
  // and S_OK stands for no report.
  HRESULT update(const TileMappingUpdate& u) {
    return setErrorOf([&] {
      updateTileMappings(queue, u.resource, u.regionCount, u.coordinates, u.regionSizes, u.heap, u.rangeCount,
                         u.rangeFlags, u.heapRangeOffsets, u.rangeTileCounts, u.flags);
    });
  }
  HRESULT copy(void* to, const D3D12_TILED_RESOURCE_COORDINATE* toAt, void* from,
               const D3D12_TILED_RESOURCE_COORDINATE* fromAt, const D3D12_TILE_REGION_SIZE* size,
               UINT flags) {
    return setErrorOf([&] { copyTileMappings(queue, to, toAt, from, fromAt, size, flags); });
  }
  CommandQueue* queue = nullptr;
};

TEST_F(TileMappingTest, UpdatesSendTheirRegionsAndRanges) {
  Resource* reserved = placed(nullptr, textureArgs(kRgba8, 320, 512));  // 10 tiles
  HeapObject* heap = this->heap(heapArgs(0x100000));
  ASSERT_TRUE(reserved && heap);
  const D3D12_TILED_RESOURCE_COORDINATE coordinates[] = {{1, 2, 0, 0}, {3, 0, 0, 0}};
  const D3D12_TILE_REGION_SIZE sizes[] = {{4, TRUE, 2, 2, 1}, {2, FALSE, 0, 0, 0}};
  const D3D12_TILE_RANGE_FLAGS flags[] = {D3D12_TILE_RANGE_FLAG_NONE, D3D12_TILE_RANGE_FLAG_SKIP};
  const UINT offsets[] = {5, 0};
  const UINT counts[] = {4, 2};
  const TileMappingUpdate mapping = {reserved, 2, coordinates, sizes, heap, 2, flags, offsets, counts, 1};
  ASSERT_EQ(update(mapping), S_OK);
  const auto call = host->calls(0x10020).back();
  EXPECT_EQ(call.args[0], queue->state->hostQueue);
  EXPECT_EQ(call.args[1], reserved->hostId);
  EXPECT_EQ(call.args[2], (*heap)->hostId);
  std::vector<std::uint8_t> expected;
  // Appends each value as a 32-bit word, building the expected request in exactly the order the
  // host receives it.
  auto put = [&](std::initializer_list<std::uint32_t> words) {
    for (std::uint32_t w : words) {
      const auto bytes = bytesOf(w);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
  };
  // The header holds the region count, the range count, the mapping flags and a zero word.
  put({2, 2, 1, 0});
  // A region takes nine words, 36 bytes: the four coordinate fields, the tile count, the box flag,
  // then width, height and depth.
  put({1, 2, 0, 0, 4, 1, 2, 2, 1});
  put({3, 0, 0, 0, 2, 0, 0, 0, 0});
  // A range takes four words, 16 bytes: its flags, heap offset, tile count and a zero word.
  put({0, 5, 4, 0});
  put({D3D12_TILE_RANGE_FLAG_SKIP, 0, 2, 0});
  EXPECT_EQ(call.request, expected);

  // One region without coordinates or sizes maps the whole resource.
  const TileMappingUpdate whole = {reserved, 1, nullptr, nullptr, heap, 1, nullptr, nullptr, nullptr, 0};
  ASSERT_EQ(update(whole), S_OK);
  expected.clear();
  put({1, 1, 0, 0});
  // The absent arrays are filled in by the driver: a region at the origin with all 10 tiles, then
  // a range without flags at heap offset 0 that covers the same 10.
  put({0, 0, 0, 0, 10, 0, 0, 0, 0});
  put({0, 0, 10, 0});
  EXPECT_EQ(host->calls(0x10020).back().request, expected);
  // Unmapping needs no heap.
  const TileMappingUpdate unmap = {reserved, 1, nullptr, nullptr, nullptr, 1, flags + 1, nullptr, nullptr, 0};
  ASSERT_EQ(update(unmap), S_OK);
  // A null heap is sent as id 0.
  EXPECT_EQ(host->calls(0x10020).back().args[2], 0u);

  // Refusals, before anything is sent.
  host->clearLog();
  Resource* committedBuffer = committed(bufferArgs(0x1000)).resource;
  HeapObject* mapped = this->heap(heapArgs(0x100000, 1));
  struct Case {
    const char* name;
    TileMappingUpdate update;
  };
  // The last two cases claim far more regions than the two coordinates supplied, so the size must
  // be checked before any array is read. For the final case the request would be 16 + 116508 x 36
  // + 16 = 4194320 bytes, 16 above 0x400000; one region fewer would give 4194284 and fit.
  const Case cases[] = {
      {"not reserved", {committedBuffer, 1, nullptr, nullptr, heap, 1, nullptr, nullptr, nullptr, 0}},
      {"no tile source", {reserved, 1, nullptr, nullptr, mapped, 1, nullptr, nullptr, nullptr, 0}},
      {"two regions without coordinates",
       {reserved, 2, nullptr, nullptr, heap, 1, nullptr, nullptr, nullptr, 0}},
      {"no ranges", {reserved, 1, nullptr, nullptr, heap, 0, nullptr, nullptr, nullptr, 0}},
      {"more than one call carries",
       {reserved, 0xFFFFFFFF, coordinates, nullptr, heap, 0xFFFFFFFF, nullptr, nullptr, nullptr, 0}},
      {"just over the limit",
       {reserved, 116508, coordinates, nullptr, heap, 1, nullptr, nullptr, nullptr, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(update(c.update), E_INVALIDARG) << c.name;
  EXPECT_TRUE(host->calls(0x10020).empty());
}

TEST_F(TileMappingTest, CopiesSendOneRecord) {
  Resource* from = placed(nullptr, textureArgs(kRgba8, 256, 256));
  Resource* to = placed(nullptr, textureArgs(kRgba8, 256, 256));
  ASSERT_TRUE(from && to);
  const D3D12_TILED_RESOURCE_COORDINATE a = {1, 0, 0, 0}, b = {0, 1, 0, 0};
  const D3D12_TILE_REGION_SIZE size = {2, TRUE, 1, 2, 1};
  ASSERT_EQ(copy(to, &a, from, &b, &size, 1), S_OK);
  const auto call = host->calls(0x10021).back();
  EXPECT_EQ(call.args[1], to->hostId);
  EXPECT_EQ(call.args[2], from->hostId);
  // Starts zeroed because the whole record is compared byte for byte, so a field not set below has
  // to arrive as zero.
  TileMappingCopy expected = {};
  // A tiled coordinate is four 32-bit values, hence the 16 bytes.
  std::memcpy(expected.destination, &a, 16);
  std::memcpy(expected.source, &b, 16);
  expected.tileCount = 2;
  expected.useBox = 1;
  expected.width = 1;
  expected.height = 2;
  expected.depth = 1;
  expected.flags = 1;
  EXPECT_EQ(call.request, bytesOf(expected));
  // A copy requires the source coordinate, unlike a single-region update, which accepts a null one
  // and starts at the origin.
  EXPECT_EQ(copy(to, &a, from, nullptr, &size, 1), E_INVALIDARG);
  EXPECT_EQ(call.args[0], queue->state->hostQueue);
}

}  // namespace
}  // namespace orq::ddi::test
