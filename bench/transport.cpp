// Host transport costs: one host call through the whole stack beside the
// floor of the same call's frame written by hand and answered by the host
// without its lock, on one thread and on many; command recording beside a copy of the bytes recorded;
// submission inline and published.
#include <benchmark/benchmark.h>

#include "bench/bench-support.h"

#include <cstring>
#include <memory>
#include <vector>

#include "driver/transport/backend.h"
#include "driver/transport/gpupv-transport.h"
#include "platform/d3dkmt/d3dkmt.h"
#include "sim/host/host-service.h"

namespace {

constexpr std::uint32_t kTrimOffered = 0x1001E;  // a host call that does nothing with its request

// Set on the threads that measure the floor.
thread_local bool floorThread = false;

// The host service, which answers the floor's calls with the work it does
// for any call that changes nothing (the control record, the slice, the
// frame header, the reply) but without its lock, so that the floor is what
// the kernel and the host cost and a call's excess over it is the driver's.
class BenchHost : public orq::sim::HostService {
 public:
  NTSTATUS escape(const orq::sim::KernelDevice& device, std::uint8_t (&data)[orq::drm::kEscapeDataBytes],
                  std::uint32_t& size) override {
    if (floorThread) return serveQuietCall(data, size) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    return HostService::escape(device, data, size);
  }
};

struct Stack {
  std::shared_ptr<BenchHost> host = std::make_shared<BenchHost>();
  std::unique_ptr<orq::GpuPvTransport> transport;
  std::uint32_t adapter = 0, device = 0;
  std::uint64_t queue = 0;
  orq::MappedBuffer completion{};

  Stack() {
    orq::sim::kernel().reset();
    orq::sim::kernel().setRecording(false);
    host->setLogging(false);
    orq::sim::kernel().setHostModel(host);
    transport = std::make_unique<orq::GpuPvTransport>();
    if (FAILED(transport->open()) || FAILED(transport->createQueue(queue, completion))) std::abort();
    OrqD3DPoolClient* pool = nullptr;
    transport->backend().poolClient(pool);
    adapter = pool->adapter();
    device = pool->device();
  }
};

Stack& stack() {
  static Stack instance;
  return instance;
}

// Bytes that start on a cache line. The C library's copy runs an order of
// magnitude slower on some processors when source and destination sit at
// different offsets within a line, and the figures would measure where the
// allocator happened to put a buffer rather than the copy.
class LineAligned {
 public:
  LineAligned(std::size_t size, std::uint8_t fill) : storage_(size + kLine, fill) {}
  std::uint8_t* data() {
    const auto at = reinterpret_cast<std::uintptr_t>(storage_.data());
    return storage_.data() + ((kLine - at % kLine) % kLine);
  }

 private:
  static constexpr std::size_t kLine = 64;
  std::vector<std::uint8_t> storage_;
};

void HostCall(benchmark::State& state) {
  Stack& s = stack();
  const std::uint32_t size = std::uint32_t(state.range(0));
  LineAligned request(size, 0x5A);
  const std::uint64_t args[8] = {s.transport->hostDevice(), 1};
  orq::DeviceReply reply;
  for (auto _ : state) {
    HRESULT hr = s.transport->call(orq::DeviceOperation(kTrimOffered), args, request.data(), size, reply);
    if (FAILED(hr)) state.SkipWithError("host call failed");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * size);
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}

// The floor of a host call: the request's bytes and a frame header written
// into a call slice of the thread's own, and one escape that the simulated
// kernel hands to the host, which answers it without its lock.
void EscapeFloor(benchmark::State& state) {
  Stack& s = stack();
  const std::uint32_t size = std::uint32_t(state.range(0));
  LineAligned from(size, 0x5A);
  OrqD3DBackend& backend = s.transport->backend();
  OrqD3DPoolClient* pool = nullptr;
  backend.poolClient(pool);
  const std::uint64_t channel = backend.channel(), nonce = backend.nonce();
  const std::uint32_t sliceBytes = size + 4096;
  OrqD3DSharedBuffer slice{};
  if (FAILED(pool->allocateSliced(sliceBytes, &slice, channel, nonce, true, nullptr, 0, false, false))) {
    state.SkipWithError("no call slice");
    return;
  }
  OrqD3DFrameHeader header{};
  std::memcpy(header.magic, kOrqFrameMagic, 8);
  header.channel = header.channelCopy = channel;
  header.nonce = header.nonceCopy = nonce;
  header.sequence = header.sequenceCopy = 1 + std::uint64_t(state.thread_index());
  header.version = kOrqFrameVersion;
  header.sliceSize = sliceBytes;
  header.requestLength = header.requestLengthCopy = size;
  header.operation = kTrimOffered;
  header.args[0] = s.transport->hostDevice();
  header.args[1] = 1;
  auto call = orqControlRecord<OrqD3DControlRecord>(kOrqControlCall, channel, nonce);
  call.sequence = header.sequence;
  call.word48 =
      std::uint64_t(slice.surface.slot) | (std::uint64_t(std::uint32_t(slice.surface.objectId)) << 32);
  call.word56 = std::uint64_t(sliceBytes) | (std::uint64_t(slice.offset) << 32);
  floorThread = true;
  for (auto _ : state) {
    std::memcpy(slice.cpu, &header, sizeof header);
    std::memcpy(slice.cpu + kOrqFramePayloadOffset, from.data(), size);
    OrqD3DControlRecord record = call;
    D3DKMT_ESCAPE escape{};
    escape.hAdapter = s.adapter;
    escape.hDevice = s.device;
    escape.pPrivateDriverData = &record;
    escape.PrivateDriverDataSize = sizeof record;
    if (D3DKMTEscape(&escape) != STATUS_SUCCESS || record.status != S_OK)
      state.SkipWithError("escape failed");
    benchmark::DoNotOptimize(record);
  }
  floorThread = false;
  HRESULT retirement = S_OK;
  pool->releaseCallSlice(&slice, true, &backend, retirement);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * size);
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}

void Memcpy(benchmark::State& state) {
  const std::size_t size = std::size_t(state.range(0));
  LineAligned from(size, 0x5A), to(size, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * size));
}

// 252 KiB is the largest request whose frame fits a pooled call slice; from
// 256 KiB on the frame takes a dedicated allocation.
#define HOST_CALL_SIZES ->Arg(0)->Arg(4096)->Arg(252 * 1024)->Arg(256 * 1024)->Arg(1024 * 1024)
BENCHMARK(HostCall) HOST_CALL_SIZES->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(EscapeFloor) HOST_CALL_SIZES->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(Memcpy) HOST_CALL_SIZES;

// Multi-threaded runs report the time per call of all threads together, so
// sixteen threads set against one show how calls scale: 0.125x is eight
// times the throughput. The floor's own figure is the machine's limit.
#define SCALING(name, size)                                                       \
  orq::bench::Floor {                                                             \
    name "/" #size "/real_time/threads:16", name "/" #size "/real_time/threads:1" \
  }

// Recording: a typical per-draw sequence of 96 bytes in four records.
constexpr int kDraws = 10000;
constexpr std::uint64_t kDrawBytes = 16 + 24 + 24 + 32;

void RecordDraws(benchmark::State& state) {
  orq::CommandStream stream;
  for (auto _ : state) {
    stream.reset();
    for (int i = 0; i < kDraws; ++i) {
      stream.SetPipelineState(0x100 + std::uint64_t(i & 7));
      stream.SetGraphicsRoot32BitConstant(0, std::uint32_t(i), 0);
      stream.SetGraphicsRootDescriptorTable(1, 0x8000 + 64 * std::uint64_t(i));
      stream.DrawIndexedInstanced(36, 1, 0, 0, 0);
    }
    benchmark::DoNotOptimize(stream.chunks().front().data);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kDraws * 4);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kDraws * std::int64_t(kDrawBytes));
}
BENCHMARK(RecordDraws);

// Records of 64 bytes and more, each copied whole by its encoder.
void RecordLarge(benchmark::State& state) {
  orq::CommandStream stream;
  orq::GDeflateCommand gdeflate{0, 1, 2, 3, 4, 5, 6, 7, 8};
  orq::RaytracingDispatchCommand rays{};
  rays.width = rays.height = rays.depth = 1;
  const bool big = state.range(0) == 112;
  for (auto _ : state) {
    stream.reset();
    for (int i = 0; i < kDraws; ++i) {
      if (big) {
        rays.width = std::uint32_t(i);
        stream.DispatchRays(rays);
      } else {
        gdeflate.streamCount = std::uint64_t(i);
        stream.GDeflate(gdeflate);
      }
    }
    benchmark::DoNotOptimize(stream.chunks().front().data);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kDraws);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kDraws * state.range(0));
}
BENCHMARK(RecordLarge)->Arg(72)->Arg(112);

// The floor of recording: a copy of the same bytes, record by record.
void CopyRecords(benchmark::State& state) {
  const std::size_t record = std::size_t(state.range(0));
  std::vector<std::uint8_t> from(record, 0x5A), to(record * kDraws);
  for (auto _ : state) {
    std::uint8_t* at = to.data();
    for (int i = 0; i < kDraws; ++i, at += record) std::memcpy(at, from.data(), record);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kDraws);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kDraws * std::int64_t(record));
}
BENCHMARK(CopyRecords)->Arg(24)->Arg(72)->Arg(112);

// Submission of one recording of the given size, inline and published.
void fill(orq::CommandStream& stream, std::uint64_t bytes) {
  while (bytes >= 24) {
    stream.SetGraphicsRootDescriptorTable(1, bytes);
    bytes -= 24;
  }
}

void SubmitInline(benchmark::State& state) {
  Stack& s = stack();
  orq::CommandStream stream;
  fill(stream, std::uint64_t(state.range(0)));
  const orq::GpuPvTransport::InlineRecording list{0, &stream};
  std::uint64_t fence = 0;
  for (auto _ : state)
    if (s.transport->executeInline(s.queue, &list, 1, fence) != S_OK) state.SkipWithError("inline failed");
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(stream.usedBytes()));
}

void SubmitPublished(benchmark::State& state) {
  Stack& s = stack();
  orq::CommandStream stream;
  fill(stream, std::uint64_t(state.range(0)));
  std::uint64_t fence = 0;
  for (auto _ : state) {
    std::uint64_t recording = 0;
    if (FAILED(s.transport->publishRecording(stream, recording)) ||
        FAILED(s.transport->execute(s.queue, &recording, 1, fence)) ||
        FAILED(s.transport->release(recording)))
      state.SkipWithError("published submission failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(stream.usedBytes()));
}
BENCHMARK(SubmitInline)->Arg(64 * 1024)->Arg(1 << 20)->Arg((4 << 20) - 1024);
BENCHMARK(SubmitPublished)->Arg(64 * 1024)->Arg(1 << 20)->Arg((4 << 20) - 1024)->Arg(16 << 20);

}  // namespace

ORQ_BENCH_MAIN({"HostCall", "EscapeFloor"}, {"HostCall", "Memcpy"}, SCALING("HostCall", 258048),
               SCALING("EscapeFloor", 258048), SCALING("HostCall", 262144), SCALING("EscapeFloor", 262144),
               SCALING("HostCall", 1048576), SCALING("EscapeFloor", 1048576),
               {"RecordDraws", "CopyRecords/24", orq::bench::Measure::bytes}, {"RecordLarge", "CopyRecords"},
               {"SubmitInline", "SubmitPublished"})
