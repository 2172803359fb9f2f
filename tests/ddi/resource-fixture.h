// A device on the simulated host, opened through the runtime harness, with
// helpers that create descriptor heaps, heaps and resources in runtime
// memory the way the runtime does. Whatever a test creates through them is
// destroyed at the end, and the host must then hold nothing of the device.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "driver/ddi/ddi-descriptors.h"
#include "driver/ddi/ddi-fences.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-queries.h"
#include "driver/ddi/ddi-recording.h"
#include "driver/ddi/ddi-resources.h"
#include "sim/host/host-fixture.h"
#include "sim/runtime/ddi-arguments.h"
#include "sim/runtime/runtime-harness.h"

namespace orq::ddi::test {

inline constexpr std::uint64_t bit(unsigned n) {
  return 1ull << n;
}

inline constexpr std::uint64_t kBaseA = sim::HostService::kDefaultCapabilitiesA;
inline constexpr std::uint64_t kBaseB = sim::HostService::kDefaultCapabilitiesB;
// Every optional descriptor and resource feature: 64-byte native records and
// 40-byte metadata, unclamped views, separate sparse records, sampler areas
// and counters, multisample views, dedicated buffers, heap surfaces.
inline constexpr std::uint64_t kRichA = kBaseA | bit(10) | bit(16) | bit(17) | bit(18) | bit(21) | bit(26) |
                                        bit(29) | bit(30) | bit(31) | bit(32) | bit(40) | bit(48) | bit(60) |
                                        bit(61);
inline constexpr std::uint64_t kRichB = kBaseB | bit(11) | bit(13) | bit(14);

using sim::bufferArgs;
using sim::heapArgs;
using sim::textureArgs;

class ResourceTest : public sim::HostServiceTest {
 protected:
  void TearDown() override {
    release();
    harness.reset();
    EXPECT_EQ(host->liveObjects(), std::vector<std::string>{}) << "host objects outlived their device";
    HostServiceTest::TearDown();
  }

  // A fresh adapter and device at `build` on a host with these words.
  void open(std::uint64_t a = kRichA, std::uint64_t b = kRichB, std::uint32_t build = 99) {
    release();
    harness.reset();
    host->setCapabilities(a, b);
    host->setHostLimits(8192, 4096, 1);
    harness = std::make_unique<sim::RuntimeHarness>();
    ASSERT_EQ(harness->open(&ddi::openAdapter), S_OK);
    ASSERT_EQ(harness->createDevice(build, runtimeDevice), S_OK);
  }
  Device* device() const { return static_cast<Device*>(runtimeDevice->memory); }

  // Destroys what the helpers made, newest first; the host must then hold
  // nothing the device made but its own device object (unless the device
  // was lost, when the host keeps what it could no longer release).
  void release(bool expectNothingLeft = true) {
    if (!harness) return;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) it->destroy();
    made_.clear();
    if (!expectNothingLeft) return;
    EXPECT_EQ(host->leakedObjects(), std::vector<std::string>{});
  }
  // Destroys an object a test made itself with the others.
  void keep(std::function<void()> destroy, void* object = nullptr) {
    made_.push_back({std::move(destroy), object});
  }

  DescriptorHeap* descriptorHeap(std::uint32_t type, std::uint32_t count, bool shaderVisible) {
    CreateDescriptorHeapArgs args = {type, count, 0, shaderVisible ? kDescriptorHeapShaderVisible : 0u};
    void* memory = harness->allocateObject(descriptorHeapSize(device(), &args));
    if (FAILED(createDescriptorHeap(device(), &args, memory))) return nullptr;
    made_.push_back({[this, memory] { destroyDescriptorHeap(device(), memory); }, memory});
    return static_cast<DescriptorHeap*>(memory);
  }

  // A committed resource with its implicit heap; null on failure, with the
  // result in `result`.
  struct Committed {
    HeapObject* heap = nullptr;
    Resource* resource = nullptr;
    HRESULT result = E_FAIL;
  };
  Committed committed(const CreateResourceArgs& resource, CreateHeapArgs heap = heapArgs(kHeapSizeOfResource),
                      void* runtimeResource = nullptr) {
    Committed out;
    const HeapAndResourceSizes sizes = resourceSizes(device(), &heap, &resource, nullptr);
    void* heapMemory = harness->allocateObject(sizes.heap);
    void* resourceMemory = harness->allocateObject(sizes.resource);
    out.result = createHeapAndResource(device(), &heap, heapMemory, runtimeResource, &resource, nullptr,
                                       nullptr, resourceMemory);
    if (FAILED(out.result)) return out;
    made_.push_back(
        {[this, heapMemory, resourceMemory] { destroyHeapAndResource(device(), heapMemory, resourceMemory); },
         resourceMemory});
    out.heap = static_cast<HeapObject*>(heapMemory);
    out.resource = static_cast<Resource*>(resourceMemory);
    return out;
  }
  HeapObject* heap(CreateHeapArgs args, HRESULT* result = nullptr) {
    void* memory = harness->allocateObject(resourceSizes(device(), &args, nullptr, nullptr).heap);
    const HRESULT hr =
        createHeapAndResource(device(), &args, memory, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (result) *result = hr;
    if (FAILED(hr)) return nullptr;
    made_.push_back({[this, memory] { destroyHeapAndResource(device(), memory, nullptr); }, memory});
    return static_cast<HeapObject*>(memory);
  }
  // A resource placed in a heap (or, with args.placement.buffer, in a
  // buffer), or a reserved one when the heap is null.
  Resource* placed(HeapObject* heap, const CreateResourceArgs& args, HRESULT* result = nullptr) {
    void* memory = harness->allocateObject(resourceSizes(device(), nullptr, &args, nullptr).resource);
    const HRESULT hr =
        createHeapAndResource(device(), nullptr, heap, nullptr, &args, nullptr, nullptr, memory);
    if (result) *result = hr;
    if (FAILED(hr)) return nullptr;
    made_.push_back({[this, memory] { destroyHeapAndResource(device(), nullptr, memory); }, memory});
    return static_cast<Resource*>(memory);
  }
  // A direct queue of the device.
  CommandQueue* queue() {
    const CreateQueueArgs args = {0, 0, 0};
    void* memory = harness->allocateObject(queueSize(device(), &args));
    if (FAILED(createQueue(device(), &args, memory, harness->runtimeHandle()))) return nullptr;
    made_.push_back({[this, memory] { destroyQueue(device(), memory); }, memory});
    return static_cast<CommandQueue*>(memory);
  }
  QueryHeap* queryHeap(UINT type, UINT count) {
    const CreateQueryHeapArgs args = {type, count, 0};
    void* memory = harness->allocateObject(queryHeapSize(device(), &args));
    if (FAILED(createQueryHeap(device(), &args, memory))) return nullptr;
    made_.push_back({[this, memory] { destroyQueryHeap(device(), memory); }, memory});
    return static_cast<QueryHeap*>(memory);
  }
  // A fence whose description names two monitored-value addresses.
  Fence* fence(UINT64 first, UINT64 second) {
    const CreateFenceArgs112 args = {0, {{first, second}, 0, 0}};
    void* memory = harness->allocateObject(fenceSize116(device(), &args));
    if (FAILED(createFence116(device(), &args, memory))) return nullptr;
    made_.push_back({[this, memory] { destroyFence(device(), memory); }, memory});
    return static_cast<Fence*>(memory);
  }
  // A direct list open for recording, with a pool and a recorder of its own.
  CommandList* openList() {
    const int none = 0;
    void* pool = harness->allocateObject(poolSize(device(), &none));
    if (FAILED(createPool(device(), &none, pool, nullptr))) return nullptr;
    made_.push_back({[this, pool] { destroyPool(device(), pool); }, pool});
    void* recorder = harness->allocateObject(recorderSize(device(), &none));
    if (FAILED(createRecorder(device(), &none, recorder))) return nullptr;
    made_.push_back({[this, recorder] { destroyRecorder(device(), recorder); }, recorder});
    setRecorderPool(device(), recorder, pool);
    const CreateCommandListArgs args = {kDirectList, 0};
    void* list = harness->allocateObject(commandListSize(device(), &args));
    if (FAILED(createCommandList(device(), &args, list, nullptr))) return nullptr;
    made_.push_back({[this, list] { destroyCommandList(device(), list); }, list});
    const ResetCommandListArgs reset = {recorder};
    resetCommandList(static_cast<CommandList*>(list), &reset);
    return static_cast<CommandList*>(list);
  }

  // Destroys one object the helpers made, before the others.
  void destroyNow(void* object) {
    for (auto it = made_.begin(); it != made_.end(); ++it)
      if (it->object == object) {
        it->destroy();
        made_.erase(it);
        return;
      }
  }

  // What one call reported through set-error: S_OK when nothing.
  template <class Call>
  HRESULT setErrorOf(Call&& call) {
    const std::size_t before = harness->records().size();
    call();
    const auto& records = harness->records();
    for (std::size_t i = before; i < records.size(); ++i)
      if (records[i].callback == sim::Callback::kSetError) return records[i].result;
    return S_OK;
  }

  std::size_t setErrors(HRESULT result) const {
    std::size_t n = 0;
    for (const sim::CallbackRecord& r : harness->records())
      n += r.callback == sim::Callback::kSetError && r.result == result;
    return n;
  }

  std::unique_ptr<sim::RuntimeHarness> harness;
  sim::RuntimeDevice* runtimeDevice = nullptr;

 private:
  struct Made {
    std::function<void()> destroy;
    void* object = nullptr;
  };
  std::vector<Made> made_;
};

// The bytes of a record, for golden comparisons.
template <class T>
std::vector<std::uint8_t> bytesOf(const T& value, std::size_t length = sizeof(T)) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  return std::vector<std::uint8_t>(p, p + length);
}

// The slots a bitmap marks, for comparisons with a set.
inline std::set<std::uint32_t> markedSlots(const SlotBitmap& bitmap) {
  std::set<std::uint32_t> slots;
  for (std::uint32_t i = bitmap.next(0); i != SlotBitmap::kNone; i = bitmap.next(i + 1)) slots.insert(i);
  EXPECT_EQ(bitmap.size(), slots.size()) << "the count of marked slots";
  return slots;
}

}  // namespace orq::ddi::test
