// A device on the simulated host and runtime, with the objects command
// recording works on: lists, pools, recorders, queues, query heaps, and
// stand-in resources (plain driver resource objects of the device, until the
// resource area creates real ones). Every test ends with no host object left.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-fences.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-indirect.h"
#include "driver/ddi/ddi-queries.h"
#include "driver/ddi/ddi-recording.h"
#include "sim/host/host-fixture.h"
#include "sim/host/host-recording.h"
#include "sim/runtime/runtime-harness.h"
#include "tests/ddi/descriptor-stand-ins.h"

namespace orq::ddi::test {

using sim::Callback;
using sim::HostService;

inline constexpr std::uint64_t kA = HostService::kDefaultCapabilitiesA;
inline constexpr std::uint64_t kB = HostService::kDefaultCapabilitiesB;
inline constexpr std::uint64_t kViewInstancingA = 1ull << 11;
inline constexpr std::uint64_t kSplitBarriersB = 1ull << 12;

// The used bytes of a stream, chunk after chunk.
inline std::vector<std::uint8_t> streamBytes(const CommandStream& stream) {
  std::vector<std::uint8_t> bytes;
  for (const CommandStream::Chunk& chunk : stream.chunks())
    bytes.insert(bytes.end(), chunk.data, chunk.data + chunk.used);
  return bytes;
}

// Expected record bytes, written field by field the way the wire tables
// read: record(opcode, size) opens a record, and a record that ends at
// another size than it announced fails the test.
class Wire {
 public:
  Wire& record(std::uint8_t opcode, std::uint64_t size) {
    close();
    start_ = bytes_.size();
    size_ = size;
    ++records_;
    return u64(commandHeader(opcode, size));
  }
  // Fields in order, one or more of one type per call.
  template <class... V>
  Wire& u64(V... v) {
    return (typed<std::uint64_t>(v), ...);
  }
  template <class... V>
  Wire& u32(V... v) {
    return (typed<std::uint32_t>(v), ...);
  }
  template <class... V>
  Wire& i32(V... v) {
    return (typed<std::int32_t>(v), ...);
  }
  template <class... V>
  Wire& f32(V... v) {
    return (typed<float>(v), ...);
  }
  template <class... V>
  Wire& u16(V... v) {
    return (typed<std::uint16_t>(v), ...);
  }
  template <class... V>
  Wire& u8(V... v) {
    return (typed<std::uint8_t>(v), ...);
  }
  Wire& zeros(std::size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  Wire& rect(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) { return i32(l, t, r, b); }
  Wire& append(const Wire& other) {
    close();
    other.close();
    bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
    records_ += other.records_;
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const {
    close();
    return bytes_;
  }
  std::uint64_t records() const { return records_; }

 private:
  template <class T, class V>
  Wire& typed(V v) {
    const T value = static_cast<T>(v);
    return put(&value, sizeof value);
  }
  Wire& put(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  void close() const {
    if (records_ == 0 || size_ == 0) return;
    EXPECT_EQ(bytes_.size() - start_, size_) << "expected record " << records_ << " is mis-sized";
    size_ = 0;
  }
  std::vector<std::uint8_t> bytes_;
  std::uint64_t records_ = 0;
  std::size_t start_ = 0;
  mutable std::uint64_t size_ = 0;
};

class RecordingTest : public sim::HostServiceTest {
 public:
  void SetUp() override {
    HostServiceTest::SetUp();
    resetDescriptors();
    start(kA, kB);
  }
  void TearDown() override {
    stop();
    EXPECT_EQ(host->leakedObjects(), std::vector<std::string>{});
    resetDescriptors();
    HostServiceTest::TearDown();
  }

  // A fresh host with these capability words, a runtime (with the named
  // callbacks left out), and a device of the newest build the host allows.
  void start(std::uint64_t a, std::uint64_t b, std::initializer_list<Callback> missing = {}) {
    stop();
    host->setCapabilities(a, b);
    // A limit pair and an option the transport accepts, for the capability
    // groups that need them.
    host->setHostLimits(8192, 4096, 1);
    harness = std::make_unique<sim::RuntimeHarness>();
    for (Callback callback : missing) harness->nullCallback(callback);
    ASSERT_EQ(harness->open(&ddi::openAdapter), S_OK);
    std::vector<std::uint64_t> versions;
    ASSERT_EQ(harness->supportedVersions(versions), S_OK);
    ASSERT_FALSE(versions.empty());
    ASSERT_EQ(harness->createDevice(ddiBuild(versions.front()), runtimeDevice), S_OK);
    std::vector<void*> entries;
    ASSERT_EQ(harness->fillTable(kTableCommandList, 600, entries, 0), S_OK);
    ASSERT_EQ(harness->fillTable(kTableCommandList, 600, entries, 1), S_OK);
    harness->clearRecords();
  }
  // Destroys what the test left, newest first, then the device.
  void stop() {
    destroyTracked();
    resources.clear();
    defaultPool = nullptr;
    defaultRecorder = nullptr;
    harness.reset();
    runtimeDevice = nullptr;
  }

  // Destroys what the test made, newest first, and keeps the device.
  void destroyTracked() {
    while (!tracked.empty()) {
      tracked.back().destroy();
      tracked.pop_back();
    }
  }

  Device& device() { return *static_cast<Device*>(runtimeDevice->memory); }

  // Driver object memory that its create entry filled, destroyed at the end
  // of the test unless the test destroys it first.
  template <class Object>
  Object* track(void* memory, std::function<void(Object*)> destroy) {
    auto* object = static_cast<Object*>(memory);
    tracked.push_back({memory, [object, destroy] { destroy(object); }});
    return object;
  }
  void destroyNow(const void* object) {
    for (auto it = tracked.begin(); it != tracked.end(); ++it) {
      if (it->object != object) continue;
      auto destroy = std::move(it->destroy);
      tracked.erase(it);
      destroy();
      return;
    }
    ADD_FAILURE() << "object not tracked";
  }

  CommandPool* pool() {
    const int args = 0;
    void* memory = harness->allocateObject(poolSize(&device(), &args));
    EXPECT_EQ(createPool(&device(), &args, memory, nullptr), S_OK);
    return track<CommandPool>(memory, [this](CommandPool* p) { destroyPool(&device(), p); });
  }
  CommandRecorder* recorder(CommandPool* pool) {
    const int args = 0;
    void* memory = harness->allocateObject(recorderSize(&device(), &args));
    EXPECT_EQ(createRecorder(&device(), &args, memory), S_OK);
    auto* object =
        track<CommandRecorder>(memory, [this](CommandRecorder* r) { destroyRecorder(&device(), r); });
    setRecorderPool(&device(), object, pool);
    return object;
  }
  // A list bound to a runtime handle, closed as created.
  CommandList* createdList(std::uint32_t type = kDirectList) {
    const CreateCommandListArgs args = {type, 0};
    void* memory = harness->allocateObject(commandListSize(&device(), &args));
    EXPECT_EQ(createCommandList(&device(), &args, memory, harness->runtimeHandle()), S_OK);
    return track<CommandList>(memory, [this](CommandList* l) { destroyCommandList(&device(), l); });
  }
  // A list reset against the fixture's own recorder, open for recording.
  CommandList* list(std::uint32_t type = kDirectList) {
    if (!defaultRecorder) defaultRecorder = recorder(defaultPool = pool());
    CommandList* created = createdList(type);
    reset(created, defaultRecorder);
    EXPECT_FALSE(created->closed);
    return created;
  }
  static void reset(CommandList* list, CommandRecorder* recorder) {
    const ResetCommandListArgs args = {recorder};
    resetCommandList(list, &args);
  }
  CommandQueue* queue(UINT flags = 0) {
    const CreateQueueArgs args = {flags, 0, 0};
    void* memory = harness->allocateObject(queueSize(&device(), &args));
    EXPECT_EQ(createQueue(&device(), &args, memory, harness->runtimeHandle()), S_OK);
    return track<CommandQueue>(memory, [this](CommandQueue* q) { destroyQueue(&device(), q); });
  }
  QueryHeap* queryHeap(UINT type, UINT count) {
    const CreateQueryHeapArgs args = {type, count, 0};
    void* memory = harness->allocateObject(queryHeapSize(&device(), &args));
    EXPECT_EQ(createQueryHeap(&device(), &args, memory), S_OK);
    return track<QueryHeap>(memory, [this](QueryHeap* h) { destroyQueryHeap(&device(), h); });
  }
  // A command signature, or null when creation is refused (its HRESULT in
  // result).
  CommandSignature* signature(const std::vector<IndirectArgumentDesc>& arguments, UINT stride,
                              void* rootSignature = nullptr, HRESULT* result = nullptr) {
    const CreateCommandSignatureArgs args = {stride, UINT(arguments.size()), arguments.data(), rootSignature,
                                             0};
    void* memory = harness->allocateObject(commandSignatureSize(&device(), &args));
    const HRESULT created = createCommandSignature(&device(), &args, memory);
    if (result) *result = created;
    if (created < 0) return nullptr;
    return track<CommandSignature>(memory,
                                   [this](CommandSignature* s) { destroyCommandSignature(&device(), s); });
  }

  // Stand-in resources of the device with made-up host ids.
  Resource* resource(std::uint32_t dimension, std::uint64_t size, std::uint32_t format = 0) {
    auto& r = resources.emplace_back(std::make_unique<Resource>());
    r->device = &device();
    r->hostId = 0xA000 + resources.size();
    r->size = size;
    r->description.dimension = dimension;
    r->description.width = size;
    r->description.format = format;
    return r.get();
  }
  Resource* buffer(std::uint64_t size = 0x10000) { return resource(kDimensionBuffer, size); }
  Resource* texture(std::uint32_t format = 28) { return resource(kDimensionTexture2D, 0x40000, format); }

  // What the runtime heard through the command-list error and set-error
  // callbacks, in order.
  std::vector<HRESULT> reported(Callback callback) const {
    std::vector<HRESULT> results;
    for (const sim::CallbackRecord& record : harness->records())
      if (record.callback == callback) results.push_back(record.result);
    return results;
  }
  std::vector<HRESULT> listErrors() const { return reported(Callback::kSetCommandListError); }
  std::vector<HRESULT> deviceErrors() const { return reported(Callback::kSetError); }

  // The device, list and queue tables as the runtime fills them, the device
  // table of deviceBytes; an entry by its slot, as the runtime calls it.
  void fillTables(UINT deviceBytes) {
    ASSERT_EQ(harness->fillTable(kTableDevice, deviceBytes, deviceTable), S_OK);
    ASSERT_EQ(harness->fillTable(kTableCommandList, 600, listTable), S_OK);
    ASSERT_EQ(harness->fillTable(kTableCommandQueue, 56, queueTable), S_OK);
  }
  template <class Fn>
  Fn deviceEntry(std::size_t slot) const {
    return reinterpret_cast<Fn>(deviceTable.at(slot));
  }
  template <class Fn>
  Fn listEntry(std::size_t slot) const {
    return reinterpret_cast<Fn>(listTable.at(slot));
  }

  std::unique_ptr<sim::RuntimeHarness> harness;
  sim::RuntimeDevice* runtimeDevice = nullptr;
  CommandPool* defaultPool = nullptr;
  CommandRecorder* defaultRecorder = nullptr;
  std::vector<void*> deviceTable, listTable, queueTable;

 private:
  struct Tracked {
    const void* object;
    std::function<void()> destroy;
  };
  std::vector<Tracked> tracked;
  std::deque<std::unique_ptr<Resource>> resources;
};

}  // namespace orq::ddi::test
