// Descriptor costs through the DDI entries on the simulated host: view
// writes answered from the view cache, new views, pending typed views; a
// copy of 10,000 descriptors beside a memmove of the bytes it moves; the
// publication of 50,000 pending views beside the bare host calls that carry
// them; MakeResident of many objects beside the bare residency call. The
// cache-hit write runs twice: through the driver linked in, and through the
// shared driver loaded as the runtime loads it, where thread-local state
// costs what it costs an application.
#include <benchmark/benchmark.h>

#include "bench/bench-support.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/ddi/ddi-descriptors.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-resources.h"
#include "sim/host/host-service.h"
#include "sim/runtime/ddi-arguments.h"
#include "sim/runtime/runtime-harness.h"

namespace {

using namespace orq::ddi;

constexpr std::uint32_t kRgba8 = 28;
// Threaded writers split these 65,536 slots evenly, so a run with 8 threads gives each one 8,192.
constexpr std::uint32_t kWriteSlots = 1 << 16;
constexpr std::uint32_t kCopied = 10000;
constexpr std::uint32_t kPublished = 50000;
// 64-byte native records and 40-byte metadata, unclamped views, sparse
// records beside the descriptors.
constexpr std::uint64_t kCapabilitiesA =
    orq::sim::HostService::kDefaultCapabilitiesA | 1ull << 16 | 1ull << 21 | 1ull << 32 | 1ull << 48;
// Bytes one copied descriptor moves: slot, record, unclamped and sparse records.
constexpr std::uint64_t kBytesPerDescriptor = 24 + 40 + 24 + 24;

// The entries the stacks call, from the driver linked in or from the device
// table of the loaded one.
struct Entries {
  // The defaults point at the linked driver, so a linked stack needs no table. Only these five
  // calls can be redirected to the loaded driver. The copy, publication and residency benchmarks
  // call the linked functions directly and therefore have to stay on stack().
  decltype(&orq::ddi::createHeapAndResource) createHeapAndResource = &orq::ddi::createHeapAndResource;
  decltype(&orq::ddi::descriptorHeapSize) descriptorHeapSize = &orq::ddi::descriptorHeapSize;
  decltype(&orq::ddi::createDescriptorHeap) createDescriptorHeap = &orq::ddi::createDescriptorHeap;
  decltype(&orq::ddi::cpuDescriptorStart) cpuDescriptorStart = &orq::ddi::cpuDescriptorStart;
  decltype(&orq::ddi::createSRV) createSRV = &orq::ddi::createSRV;
};
// Their slots in the device table of the build the stacks open.
constexpr std::uint32_t kBuild = 99;
// At eight bytes a pointer this is room for 122 entries, well past slot 60, the highest one read
// below.
constexpr UINT kDeviceTableBytes = 976;
enum DeviceSlot : std::size_t {
  kSlotDescriptorHeapSize = 42,
  kSlotCreateDescriptorHeap = 43,
  kSlotCpuDescriptorStart = 46,
  kSlotCreateSrv = 48,
  kSlotCreateHeapAndResource = 60,
};

// The cast takes its type from the field and checks nothing, so a slot number paired with the
// wrong field would call a function with the wrong signature. Only a slot beyond the end of the
// table is caught, by at(), which throws.
template <class Fn>
void take(Fn& entry, const std::vector<void*>& table, std::size_t slot) {
  entry = reinterpret_cast<Fn>(table.at(slot));
}

// The simulated kernel and host both stacks talk to.
std::shared_ptr<orq::sim::HostService> simulatedHost() {
  // The static runs this setup once, however many stacks are built. That matters because the setup
  // resets the kernel: doing it again for the second stack would pull the state from under the
  // first.
  static const std::shared_ptr<orq::sim::HostService> host = [] {
    auto made = std::make_shared<orq::sim::HostService>();
    orq::sim::kernel().reset();
    made->setLogging(false);
    made->setCapabilities(kCapabilitiesA, orq::sim::HostService::kDefaultCapabilitiesB);
    made->setHostLimits(8192, 4096, 1);
    orq::sim::kernel().setHostModel(made);
    orq::sim::kernel().setRecording(false);
    return made;
  }();
  return host;
}

enum class Driver {
  kLinked,
  kLoaded
};

// One opened driver with the heaps and resources the benchmarks work on, all created up front so
// that the timed loops only write, copy or publish. The raw pointers refer to storage obtained
// from the harness and are not freed here. `host` is declared before `harness`, so it is set up
// before the harness opens and outlives it on destruction.
struct Stack {
  std::shared_ptr<orq::sim::HostService> host = simulatedHost();
  Entries ddi;
  std::unique_ptr<orq::sim::RuntimeHarness> harness;
  orq::sim::RuntimeDevice* runtime = nullptr;
  Device* device = nullptr;
  Resource* texture = nullptr;
  Resource* buffer = nullptr;
  DescriptorHeap* writes = nullptr;        // shader-visible, for view writes
  DescriptorHeap* sources[2] = {};         // CPU heaps of plain descriptors
  // Odd slots hold the typed buffer views and even slots hold texture views, which makes 5,000
  // pending views among the 10,000 copied.
  DescriptorHeap* pendingSources[2] = {};  // CPU heaps with pending views in every other slot
  DescriptorHeap* target = nullptr;        // shader-visible copy target
  DescriptorHeap* published = nullptr;     // shader-visible, for publication
  std::vector<std::uint8_t> payload;       // the publication's bytes, for the floor
  std::vector<std::uint64_t> residents;

  // Any failure during setup aborts the process, because no figure would mean anything without a
  // complete stack.
  explicit Stack(Driver driver) {
    harness = std::make_unique<orq::sim::RuntimeHarness>();
    const HRESULT opened = driver == Driver::kLinked ? harness->open(&openAdapter) : harness->load();
    if (opened < 0 || harness->createDevice(kBuild, runtime) < 0) std::abort();
    // The entries have to be replaced before the first object is created below. Otherwise the
    // linked driver would build objects on a device that belongs to the loaded one.
    if (driver == Driver::kLoaded) {
      std::vector<void*> table;
      if (harness->fillTable(0, kDeviceTableBytes, table) < 0) std::abort();
      take(ddi.descriptorHeapSize, table, kSlotDescriptorHeapSize);
      take(ddi.createDescriptorHeap, table, kSlotCreateDescriptorHeap);
      take(ddi.cpuDescriptorStart, table, kSlotCpuDescriptorStart);
      take(ddi.createSRV, table, kSlotCreateSrv);
      take(ddi.createHeapAndResource, table, kSlotCreateHeapAndResource);
    }
    // The runtime's device memory is read as this build's Device, and heaps are later read as this
    // build's DescriptorHeap, so the loaded driver has to share those layouts.
    device = static_cast<Device*>(runtime->memory);
    texture = committed(orq::sim::textureArgs(kRgba8, 256, 256, 9, 8));
    buffer = committed(orq::sim::bufferArgs(0x10000));
    writes = descriptorHeap(0, kWriteSlots, true);
    target = descriptorHeap(0, kCopied, true);
    published = descriptorHeap(0, kPublished, true);
    for (int i = 0; i < 2; ++i) {
      sources[i] = descriptorHeap(0, kCopied, false);
      pendingSources[i] = descriptorHeap(0, kCopied, false);
      // The two source heaps differ in every slot: slot 10 gets variant 3 in the first and variant
      // 4 in the second. Over both heaps the variants run from 0 to 7, which also means those
      // texture views have been described once before any benchmark starts.
      for (std::uint32_t slot = 0; slot < kCopied; ++slot) {
        if (slot % 2) writeTyped(pendingSources[i], slot, i);
        writeTexture(sources[i], slot, std::uint32_t(slot % 7 + i));
        if (slot % 2 == 0) writeTexture(pendingSources[i], slot, std::uint32_t(slot % 7 + i));
      }
    }
  }

  // Creates a resource together with its own heap in one call. The driver fills storage the caller
  // provides, so both blocks are allocated first.
  Resource* committed(const CreateResourceArgs& args) {
    const CreateHeapArgs heap = orq::sim::heapArgs(kHeapSizeOfResource);
    void* heapMemory = harness->allocateObject(sizeof(HeapObject));
    void* memory = harness->allocateObject(sizeof(Resource));
    if (ddi.createHeapAndResource(device, &heap, heapMemory, nullptr, &args, nullptr, nullptr, memory) < 0)
      std::abort();
    return static_cast<Resource*>(memory);
  }
  // The size of a descriptor heap object depends on its arguments, so the driver is asked for it,
  // and the same arguments must then go to the creation call.
  DescriptorHeap* descriptorHeap(std::uint32_t type, std::uint32_t count, bool visible) {
    CreateDescriptorHeapArgs args = {type, count, 0, visible ? kDescriptorHeapShaderVisible : 0u};
    void* memory = harness->allocateObject(ddi.descriptorHeapSize(device, &args));
    if (ddi.createDescriptorHeap(device, &args, memory) < 0) std::abort();
    return static_cast<DescriptorHeap*>(memory);
  }
  // The slot is widened before the multiplication so that the offset is computed at address width.
  // Slot 3 lies three strides past the start.
  SIZE_T handle(DescriptorHeap* heap, std::uint32_t slot) const {
    return ddi.cpuDescriptorStart(device, heap) + SIZE_T(slot) * heap->stride;
  }
  // The variant is split into the first two view fields: variant 3 gives 3 and 0, variant 11 would
  // give 3 and 1. Variants repeat after 64.
  void writeTexture(DescriptorHeap* heap, std::uint32_t slot, std::uint32_t variant) {
    ShaderResourceViewArgs args = {};
    args.resource = texture;
    args.format = kRgba8;
    args.dimension = kViewTexture2D;
    args.componentMapping = 0x1688;
    args.texture2D = {variant % 8, variant / 8 % 8, 1, 1, 0, 0};
    ddi.createSRV(device, &args, handle(heap, slot));
  }
  // A typed view of 16 elements. Changing `first` is what makes one such view differ from another.
  void writeTyped(DescriptorHeap* heap, std::uint32_t slot, std::uint64_t first) {
    ShaderResourceViewArgs args = {};
    args.resource = buffer;
    args.format = kRgba8;
    args.dimension = kViewBuffer;
    args.componentMapping = 0x1688;
    args.buffer = {first, 16, 0, 0};
    ddi.createSRV(device, &args, handle(heap, slot));
  }
};

// Built on first use. When several benchmark threads arrive together, one constructs the stack and
// the others wait, and all of this happens before their timed loops begin.
Stack& stack() {
  static Stack instance(Driver::kLinked);
  return instance;
}
Stack& loadedStack() {
  static Stack instance(Driver::kLoaded);
  return instance;
}

// Each thread writes its own slots.
std::uint32_t slotOf(const benchmark::State& state, std::uint64_t i) {
  // With 8 threads the share is 8,192, so thread 3 at i = 8,195 wraps round to slot 3 * 8,192 + 3
  // = 24,579. No two threads touch the same slot, and i may grow without limit.
  const std::uint32_t share = kWriteSlots / std::uint32_t(state.threads());
  return std::uint32_t(state.thread_index()) * share + std::uint32_t(i % share);
}

// Cycles through variants 0 to 3, which the stack's constructor has already written to its source
// heaps, so these writes repeat known descriptions from the first iteration on.
void writeCachedViews(benchmark::State& state, Stack& s) {
  std::uint64_t i = 0;
  for (auto _ : state) {
    s.writeTexture(s.writes, slotOf(state, i), std::uint32_t(i % 4));
    ++i;
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}
void WriteCachedView(benchmark::State& state) {
  writeCachedViews(state, stack());
}
void WriteCachedViewLoaded(benchmark::State& state) {
  writeCachedViews(state, loadedStack());
}

// Every write a view the host has not seen: a host call and a cache entry.
void WriteNewView(benchmark::State& state) {
  Stack& s = stack();
  // Shared by all threads and kept across runs, so no number is handed out twice. It starts at 1
  // because 0 would produce the same view as texture variant 0.
  static std::atomic<std::uint32_t> serial{1};
  ShaderResourceViewArgs args = {};
  args.resource = s.texture;
  args.format = kRgba8;
  args.dimension = kViewTexture2D;
  args.componentMapping = 0x1688;
  std::uint64_t i = 0;
  for (auto _ : state) {
    const std::uint32_t unique = serial.fetch_add(1, std::memory_order_relaxed);
    // The serial number becomes the last float field. A float holds whole numbers exactly up to
    // 2^24, about 16.7 million. One pass over both thread counts uses 360,000, so neighbouring
    // numbers do not round to the same view.
    args.texture2D = {0, 0, 1, 1, 0, float(unique)};
    s.ddi.createSRV(s.device, &args, s.handle(s.writes, slotOf(state, i++)));
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}

void WritePendingView(benchmark::State& state) {
  Stack& s = stack();
  std::uint64_t i = 0;
  for (auto _ : state) {
    s.writeTyped(s.writes, slotOf(state, i), i & 1);
    ++i;
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}

// The floor of a write: the bytes a view write stores, slot and records
// (metadata, unclamped view and, in these heaps, the sparse record).
void WriteFloor(benchmark::State& state) {
  Stack& s = stack();
  // The offsets below follow this layout: slot at 0, metadata at 24, unclamped view at 64, sparse
  // record at 88, 112 bytes in total.
  std::uint8_t view[24 + 40 + 24 + 24] = {1};
  std::uint64_t i = 0;
  for (auto _ : state) {
    const std::uint32_t slot = slotOf(state, i++);
    std::memcpy(s.writes->slot(slot), view, 24);
    std::memcpy(s.writes->metadata(slot), view + 24, 40);
    std::memcpy(s.writes->unclampedView(slot), view + 64, 24);
    // The sparse record is optional, and a heap without one returns null here.
    if (std::uint8_t* sparse = s.writes->sparseCompanion(slot)) std::memcpy(sparse, view + 88, 24);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}

// The floor of a new view: one bare host call of the view's size.
void HostCallFloor(benchmark::State& state) {
  Stack& s = stack();
  // The content does not matter, only the size: the request is as long as one view description.
  std::uint8_t request[sizeof(orq::ViewDescription)] = {};
  const std::uint64_t args[8] = {s.device->transport.hostDevice(), 1};
  orq::DeviceReply reply;
  for (auto _ : state)
    if (s.device->transport.call(orq::DeviceOperation::kTrimOffered, args, request, sizeof request, reply) <
        0)
      state.SkipWithError("host call failed");
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}

// Alternates between the two source heaps, so each copy overwrites the target with descriptors
// that differ from the ones already there.
void CopyPlain(benchmark::State& state) {
  Stack& s = stack();
  std::uint64_t i = 0;
  for (auto _ : state)
    copyDescriptorsSimple(s.device, kCopied, s.handle(s.target, 0), s.handle(s.sources[i++ & 1], 0), 0);
  // 10,000 descriptors of 112 bytes make 1,120,000 bytes an iteration, the same amount CopyFloor
  // moves.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kCopied * kBytesPerDescriptor);
}

void CopyPending(benchmark::State& state) {
  Stack& s = stack();
  std::uint64_t i = 0;
  for (auto _ : state)
    copyDescriptorsSimple(s.device, kCopied, s.handle(s.target, 0), s.handle(s.pendingSources[i++ & 1], 0),
                          0);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kCopied * kBytesPerDescriptor);
}

void CopyFloor(benchmark::State& state) {
  std::vector<std::uint8_t> from(kCopied * kBytesPerDescriptor, 3), to(from.size());
  for (auto _ : state) {
    std::memmove(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(from.size()));
}

void PublishPending(benchmark::State& state) {
  Stack& s = stack();
  const std::vector<std::uint64_t> bound = {s.published->hostId()};
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    // Refilling the heap is kept out of the timing. The round number goes in as the first element,
    // so each publication carries views that differ from those of the round before.
    for (std::uint32_t slot = 0; slot < kPublished; ++slot) s.writeTyped(s.published, slot, round);
    state.ResumeTiming();
    if (publishPendingTypedViews(*s.device, bound) < 0) state.SkipWithError("publication failed");
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kPublished);
}

// The floor of publication: the same payloads sent by bare host calls.
void PublishFloor(benchmark::State& state) {
  Stack& s = stack();
  // The benchmark library may call this function several times, so the payload is built once and
  // kept in the stack.
  if (s.payload.empty()) {
    for (std::uint32_t slot = 0; slot < kPublished; ++slot) s.writeTyped(s.published, slot, 1);
    const std::size_t views = kPublished;
    s.payload.resize(2 * sizeof(TypedViewRangeHeader) + views * sizeof(orq::ViewDescription));
    // The payload is two messages back to back, each a header followed by its views: 47,662 in the
    // first and the remaining 2,338 in the second. The same count appears again in `split` below,
    // and the two must change together, or the second call would not start at its header.
    const std::uint32_t firstCount = 47662;
    const TypedViewRangeHeader first = {s.published->hostId(), 0, firstCount};
    const TypedViewRangeHeader second = {s.published->hostId(), firstCount, kPublished - firstCount};
    std::uint8_t* at = s.payload.data();
    std::memcpy(at, &first, sizeof first);
    std::memcpy(at + sizeof first, s.published->pendingViews.get(),
                firstCount * sizeof(orq::ViewDescription));
    at += sizeof first + firstCount * sizeof(orq::ViewDescription);
    std::memcpy(at, &second, sizeof second);
    std::memcpy(at + sizeof second, s.published->pendingViews.get() + firstCount,
                (kPublished - firstCount) * sizeof(orq::ViewDescription));
  }
  const std::uint32_t split = sizeof(TypedViewRangeHeader) + 47662 * sizeof(orq::ViewDescription);
  for (auto _ : state) {
    if (s.device->transport.publishTypedViewRanges(s.payload.data(), split) < 0 ||
        s.device->transport.publishTypedViewRanges(s.payload.data() + split,
                                                   std::uint32_t(s.payload.size() - split)) < 0)
      state.SkipWithError("host call failed");
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kPublished);
}

// Grows the shared list only as far as needed, so a run with 10,000 reuses the objects of the run
// with 1,000, and the floor works on the same resources as the benchmark. There is no lock, so
// callers have to be single-threaded.
void residents(Stack& s, std::size_t count) {
  while (s.residents.size() < count)
    s.residents.push_back(reinterpret_cast<std::uint64_t>(s.committed(orq::sim::bufferArgs(4096))));
}

void MakeResident(benchmark::State& state) {
  Stack& s = stack();
  const std::size_t count = std::size_t(state.range(0));
  residents(s, count);
  std::vector<HandleAndType> objects(count);
  for (std::size_t i = 0; i < count; ++i)
    objects[i] = {reinterpret_cast<void*>(s.residents[i]), kHandleResource};
  MakeResidentArgs args = {0, UINT(count), objects.data(), 0, nullptr};
  for (auto _ : state)
    if (makeResident(s.device, &args) < 0) state.SkipWithError("residency failed");
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(count));
}

void ResidencyFloor(benchmark::State& state) {
  Stack& s = stack();
  const std::size_t count = std::size_t(state.range(0));
  residents(s, count);
  std::vector<std::uint64_t> ids(count);
  // The host ids are gathered before the loop, which leaves the translation from handles to ids
  // out of the floor.
  for (std::size_t i = 0; i < count; ++i) ids[i] = reinterpret_cast<Resource*>(s.residents[i])->heap->hostId;
  for (auto _ : state)
    if (s.device->transport.setResidency(true, std::uint32_t(count), ids.data()) < 0)
      state.SkipWithError("host call failed");
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(count));
}

}  // namespace

// Wall time is used for the threaded runs, and it also adds a suffix to the run name. Ratios are
// matched by that suffix, so a benchmark and its floor need the same settings here.
BENCHMARK(WriteCachedView)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(WriteCachedViewLoaded)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(WritePendingView)->Threads(1)->Threads(8)->UseRealTime();
// The fixed count limits how many distinct views are created. It becomes part of the run name, so
// HostCallFloor carries the same count: without it, no floor name would match and the ratio line
// would be missing.
BENCHMARK(WriteNewView)->Threads(1)->Threads(8)->Iterations(40000)->UseRealTime();
BENCHMARK(WriteFloor)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(HostCallFloor)->Threads(1)->Threads(8)->Iterations(40000)->UseRealTime();
BENCHMARK(CopyPlain);
BENCHMARK(CopyPending);
BENCHMARK(CopyFloor);
BENCHMARK(PublishPending)->Unit(benchmark::kMillisecond);
BENCHMARK(PublishFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(MakeResident)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ResidencyFloor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// All pairs compare time: 30 ns against a floor of 10 ns prints 3.00x and +20.0 ns. Names match
// only when whole or followed by a slash, so WriteCachedView does not pick up the runs of
// WriteCachedViewLoaded.
ORQ_BENCH_MAIN({"WriteCachedView", "WriteFloor"}, {"WriteCachedViewLoaded", "WriteFloor"},
               {"WritePendingView", "WriteFloor"}, {"WriteNewView", "HostCallFloor"},
               {"CopyPlain", "CopyFloor"}, {"CopyPending", "CopyFloor"}, {"PublishPending", "PublishFloor"},
               {"MakeResident", "ResidencyFloor"})
