// Command recording and submission through the DDI entries: the cost of one
// recorded call beside a copy of the bytes it records, and of one
// ExecuteCommandLists beside the bare host call that carries the same lists.
#include <benchmark/benchmark.h>

#include "bench/bench-support.h"

#include <cstring>
#include <memory>
#include <vector>

#include "driver/ddi/ddi-fences.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-recording.h"
#include "sim/host/host-service.h"
#include "sim/runtime/runtime-harness.h"

namespace {

using namespace orq::ddi;

// Calls recorded per iteration: the list's first 4 MiB chunk holds them, so
// recording never allocates and about a million calls make a run.
constexpr int kCalls = 1024;

// A device on the simulated host, a pool and recorder, and a queue.
struct Stack {
  std::shared_ptr<orq::sim::HostService> host = std::make_shared<orq::sim::HostService>();
  std::unique_ptr<orq::sim::RuntimeHarness> harness;
  orq::sim::RuntimeDevice* runtimeDevice = nullptr;
  CommandPool* pool = nullptr;
  CommandRecorder* recorder = nullptr;
  CommandQueue* queue = nullptr;
  Resource resource;

  Stack() {
    orq::sim::kernel().reset();
    host->setLogging(false);
    orq::sim::kernel().setHostModel(host);
    harness = std::make_unique<orq::sim::RuntimeHarness>();
    std::vector<std::uint64_t> versions;
    if (harness->open(&openAdapter) < 0 || harness->supportedVersions(versions) < 0 ||
        harness->createDevice(ddiBuild(versions.front()), runtimeDevice) < 0)
      std::abort();
    const int none = 0;
    pool = static_cast<CommandPool*>(harness->allocateObject(poolSize(device(), &none)));
    recorder = static_cast<CommandRecorder*>(harness->allocateObject(recorderSize(device(), &none)));
    const CreateQueueArgs queueArgs = {0, 0, 0};
    queue = static_cast<CommandQueue*>(harness->allocateObject(queueSize(device(), &queueArgs)));
    if (createPool(device(), &none, pool, nullptr) < 0 || createRecorder(device(), &none, recorder) < 0 ||
        createQueue(device(), &queueArgs, queue, harness->runtimeHandle()) < 0)
      std::abort();
    setRecorderPool(device(), recorder, pool);
    resource.device = device();
    resource.hostId = 0xA001;
    resource.description.dimension = kDimensionTexture2D;
  }
  Device* device() { return static_cast<Device*>(runtimeDevice->memory); }

  // An open list of the stack's pool.
  CommandList* list() {
    const CreateCommandListArgs args = {kDirectList, 0};
    auto* l = static_cast<CommandList*>(harness->allocateObject(commandListSize(device(), &args)));
    const ResetCommandListArgs reset = {recorder};
    if (createCommandList(device(), &args, l, nullptr) < 0) std::abort();
    resetCommandList(l, &reset);
    return l;
  }
};

Stack& stack() {
  static Stack instance;
  return instance;
}

// Runs `call` kCalls times per iteration on one open list, emptied between
// iterations.
template <class Call>
void recordCalls(benchmark::State& state, std::uint64_t bytesPerCall, Call&& call) {
  CommandList* l = stack().list();
  for (auto _ : state) {
    l->stream.reset();
    for (int i = 0; i < kCalls; ++i) call(l, i);
    benchmark::DoNotOptimize(l->stream.chunks().front().data);
  }
  if (l->latchedResult < 0) state.SkipWithError("recording failed");
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kCalls);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kCalls * std::int64_t(bytesPerCall));
  destroyCommandList(stack().device(), l);
}

void DrawInstanced(benchmark::State& state) {
  recordCalls(state, 24, [](CommandList* l, int i) { draw(l, 3, 1, std::uint32_t(i), 0); });
}

void Dispatch(benchmark::State& state) {
  recordCalls(state, 24, [](CommandList* l, int i) { dispatch(l, std::uint32_t(i), 1, 1); });
}

void ResourceBarrier(benchmark::State& state) {
  ResourceBarrierDesc barrier = {0, 0, &stack().resource, 0, 0x4, 0x80, {}};
  recordCalls(state, 48, [&](CommandList* l, int i) {
    barrier.subresource = std::uint32_t(i);
    resourceBarriers(l, 1, &barrier);
  });
}

// SetGraphicsRoot32BitConstants records one 32-bit constant record per
// value. The pipeline area's entry is not built yet: this runs the records it
// will write under the same recording rule, reserved at once for the call.
void GraphicsRootConstants(benchmark::State& state) {
  const std::uint32_t count = std::uint32_t(state.range(0));
  std::vector<std::uint32_t> values(count, 7);
  recordCalls(state, 24ull * count, [&](CommandList* l, int) {
    l->record(
        [&](orq::CommandStream& stream) {
          std::uint8_t* p = stream.reserveBytes(24ull * count);
          const std::uint64_t header = orq::commandHeader(orq::kOpSetGraphicsRoot32BitConstant, 24);
          for (std::uint32_t v = 0; v < count; ++v, p += 24) {
            const std::uint32_t words[4] = {2, values[v], v, 0};
            std::memcpy(p, &header, 8);
            std::memcpy(p + 8, words, 16);
          }
        },
        "setGraphicsConstants", __LINE__);
  });
}

// The floor of recording: a copy of the same bytes, call by call.
void CopyRecordBytes(benchmark::State& state) {
  const std::size_t bytes = std::size_t(state.range(0));
  std::vector<std::uint8_t> from(bytes, 0x5A), to(bytes * kCalls);
  for (auto _ : state) {
    std::uint8_t* at = to.data();
    for (int i = 0; i < kCalls; ++i, at += bytes) std::memcpy(at, from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kCalls);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kCalls * std::int64_t(bytes));
}

BENCHMARK(DrawInstanced);
BENCHMARK(Dispatch);
BENCHMARK(ResourceBarrier);
BENCHMARK(GraphicsRootConstants)->Arg(1)->Arg(64);
BENCHMARK(CopyRecordBytes)->Arg(24)->Arg(48)->Arg(24 * 64);

// ---- Submission ------------------------------------------------------------------

// Closed lists of about `bytes` each: one long WriteBufferImmediate.
std::vector<CommandList*> closedLists(int count, std::uint64_t bytes) {
  std::vector<CommandList*> lists;
  std::vector<D3D12_WRITEBUFFERIMMEDIATE_PARAMETER> parameters((bytes - 16) / 16, {0x1000, 1});
  for (int i = 0; i < count; ++i) {
    CommandList* l = stack().list();
    writeBufferImmediate(l, UINT(parameters.size()), parameters.data(), nullptr);
    closeCommandList(l);
    lists.push_back(l);
  }
  return lists;
}

void destroyLists(const std::vector<CommandList*>& lists) {
  for (CommandList* l : lists) destroyCommandList(stack().device(), l);
}

// Lists executed once, inline: each iteration sends their bytes with the
// execution (16 lists of 1 MiB would not fit in one request).
void ExecuteInline(benchmark::State& state) {
  Stack& s = stack();
  auto lists = closedLists(int(state.range(0)), std::uint64_t(state.range(1)));
  for (auto _ : state) {
    // An execution marks its lists for publication; keep them inline.
    for (CommandList* l : lists) l->publishNext = false;
    executeLists(s.queue, UINT(lists.size()), lists.data());
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * state.range(0));
  destroyLists(lists);
}

// The bare host call of the same inline execution.
void ExecuteInlineHostCall(benchmark::State& state) {
  Stack& s = stack();
  auto lists = closedLists(int(state.range(0)), std::uint64_t(state.range(1)));
  std::vector<orq::GpuPvTransport::InlineRecording> recordings;
  for (CommandList* l : lists) recordings.push_back({0, &l->stream});
  std::uint64_t fence = 0;
  for (auto _ : state) {
    const HRESULT hr = s.device()->transport.executeInline(s.queue->state->hostQueue, recordings.data(),
                                                           UINT(recordings.size()), fence);
    if (hr < 0) state.SkipWithError("inline execution failed");
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * state.range(0));
  destroyLists(lists);
}

// Lists executed before: each iteration names their published recordings.
void ExecutePublished(benchmark::State& state) {
  Stack& s = stack();
  auto lists = closedLists(int(state.range(0)), std::uint64_t(state.range(1)));
  for (int warm = 0; warm < 2; ++warm) executeLists(s.queue, UINT(lists.size()), lists.data());
  for (auto _ : state) executeLists(s.queue, UINT(lists.size()), lists.data());
  state.SetItemsProcessed(std::int64_t(state.iterations()) * state.range(0));
  destroyLists(lists);
}

// The bare host call of the same execution: the lists named by their
// recordings in one inline request, as the driver sends them.
void ExecutePublishedHostCall(benchmark::State& state) {
  Stack& s = stack();
  auto lists = closedLists(int(state.range(0)), std::uint64_t(state.range(1)));
  for (int warm = 0; warm < 2; ++warm) executeLists(s.queue, UINT(lists.size()), lists.data());
  std::vector<orq::GpuPvTransport::InlineRecording> recordings;
  for (CommandList* l : lists) recordings.push_back({l->recordingId, &l->stream});
  std::uint64_t fence = 0;
  for (auto _ : state) {
    const HRESULT hr = s.device()->transport.executeInline(s.queue->state->hostQueue, recordings.data(),
                                                           UINT(recordings.size()), fence);
    if (hr != S_OK) state.SkipWithError("execution failed");
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * state.range(0));
  destroyLists(lists);
}

#define SUBMISSION_SHAPES ->Args({1, 4096})->Args({16, 4096})->Args({1, 1 << 20})->Args({16, 1 << 20})
#define INLINE_SHAPES ->Args({1, 4096})->Args({16, 4096})->Args({1, 1 << 20})
BENCHMARK(ExecuteInline) INLINE_SHAPES;
BENCHMARK(ExecuteInlineHostCall) INLINE_SHAPES;
BENCHMARK(ExecutePublished) SUBMISSION_SHAPES;
BENCHMARK(ExecutePublishedHostCall) SUBMISSION_SHAPES;

}  // namespace

ORQ_BENCH_MAIN({"DrawInstanced", "CopyRecordBytes/24"}, {"Dispatch", "CopyRecordBytes/24"},
               {"ResourceBarrier", "CopyRecordBytes/48"}, {"GraphicsRootConstants/1", "CopyRecordBytes/24"},
               {"GraphicsRootConstants/64", "CopyRecordBytes/1536"},
               {"ExecuteInline", "ExecuteInlineHostCall"}, {"ExecutePublished", "ExecutePublishedHostCall"})
