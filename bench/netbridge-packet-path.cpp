// The worker's packet path in this process: guest rings in shared memory on
// one side, the in-memory vmnet peer on the other (a sink that only counts,
// and a source whose slots already hold the packet), beside memcpy of the
// same bytes, the copy with the checksum folded in, and the checksum alone.
#include "bench/netbridge-port-harness.h"
#include "netbridge/net-checksum.h"

#include <benchmark/benchmark.h>

#include "bench/bench-support.h"
#include <cstring>
#include <vector>

using namespace orq;
using namespace orq::sim;

namespace {

constexpr int kBatch = 32;

std::uint32_t slotFor(std::int64_t frame, std::int64_t segments) {
  return std::uint32_t((frame + 12 + segments - 1) / segments + 64);
}

// Gives back to the ring every head the worker returned, as a guest driver
// does: entries first, then one store of the available index for all of them.
std::uint64_t republish(VhostFrontEnd& f, unsigned q) {
  auto& r = f.ring(q);
  std::uint16_t idx = __atomic_load_n(&r.used->idx, __ATOMIC_ACQUIRE);
  const std::uint16_t mask = std::uint16_t(r.num - 1);
  std::uint64_t n = 0;
  while (r.usedSeen != idx) {
    r.avail->ring[r.availIdx++ & mask] = std::uint16_t(r.used->ring[r.usedSeen++ & mask].id);
    ++n;
  }
  __atomic_store_n(&r.avail->idx, r.availIdx, __ATOMIC_RELEASE);
  return n;
}

// Chains of `segments` descriptors over fixed buffers, written once. The guest
// polls its rings, as DPDK's driver does: it asks for no interrupts.
void buildChains(VhostFrontEnd& f, unsigned q, unsigned segments, std::uint32_t bytesPerSegment,
                 std::uint16_t flags, const std::vector<std::uint8_t>* packet) {
  auto& r = f.ring(q);
  r.avail->flags = VRING_AVAIL_F_NO_INTERRUPT;
  for (unsigned head = 0; head + segments <= r.num; head += segments) {
    size_t offset = 0;
    for (unsigned k = 0; k < segments; ++k) {
      std::uint16_t d = std::uint16_t(head + k);
      std::uint32_t len = bytesPerSegment;
      if (packet) {
        len = std::uint32_t(std::min<size_t>(bytesPerSegment, packet->size() - offset));
        if (k + 1 == segments) len = std::uint32_t(packet->size() - offset);
        std::memcpy(f.buffer(q, d), packet->data() + offset, len);
        offset += len;
      }
      r.desc[d] = {f.gpa(f.buffer(q, d)), len,
                   std::uint16_t(flags | (k + 1 < segments ? VRING_DESC_F_NEXT : 0)), std::uint16_t(d + 1)};
    }
    f.publish(q, std::uint16_t(head));
  }
}

void BM_Transmit(benchmark::State& state) {
  const std::int64_t frame = state.range(0), segments = state.range(1);
  PortConfig config;
  config.frontEnd = {.ringSize = 256, .bufferSize = slotFor(frame, segments)};
  config.maxPacketSize = 65535;
  PortHarness h(config);
  if (!h.ready()) {
    state.SkipWithError("no worker");
    return;
  }
  std::uint64_t bytes = 0, packets = 0;
  h.peer().writeHook = [&](const vmpktdesc* p, int count) {
    for (int i = 0; i < count; ++i) bytes += p[i].vm_pkt_size - 12;
    packets += std::uint64_t(count);
    return VMNET_SUCCESS;
  };
  auto packet = vmnetPacket(testFrame(size_t(frame)));
  buildChains(h.front(), 1, unsigned(segments), std::uint32_t((packet.size() + segments - 1) / segments), 0,
              &packet);
  for (auto _ : state) {
    h.port().transmit();
    republish(h.front(), 1);
  }
  if (h.port()._failed) state.SkipWithError("worker failed");
  state.SetItemsProcessed(std::int64_t(packets));
  state.SetBytesProcessed(std::int64_t(bytes));
}

void BM_Receive(benchmark::State& state) {
  const std::int64_t frame = state.range(0), segments = state.range(1);
  const bool mergeable = state.range(2), complete = state.range(3);
  PortConfig config;
  config.features = kFeatureVersion1 | kFeatureCsum | (complete ? 0 : kFeatureGuestCsum) |
                    (mergeable ? kFeatureMrgRxbuf : 0);
  // Mergeable guests post page-sized buffers; the others buffers that hold a whole packet.
  std::uint32_t element = mergeable ? 4096 : std::uint32_t(frame + 12);
  std::uint32_t perSegment = std::uint32_t((element + segments - 1) / segments);
  config.frontEnd = {.ringSize = 256, .bufferSize = perSegment + 64};
  config.maxPacketSize = 65535;
  PortHarness h(config);
  if (!h.ready()) {
    state.SkipWithError("no worker");
    return;
  }
  VmnetPort& port = h.port();
  // Every slot holds a frame with a TCP-like partial checksum to complete at byte 34 + 16.
  auto packet = vmnetPacket(testFrame(size_t(frame)), frame >= 64 ? 1 : 0, 0, 34, 16);
  for (int i = 0; i < port._readBatch; ++i)
    std::memcpy(port._rxStorage.data() + size_t(i) * port._slotStride, packet.data(), packet.size());
  std::uint64_t delivered = 0;
  h.peer().readHook = [&](vmpktdesc* p, int* count) {
    delivered += std::uint64_t(*count);
    for (int i = 0; i < *count; ++i) p[i].vm_pkt_size = packet.size();
    return VMNET_SUCCESS;
  };
  buildChains(h.front(), 0, unsigned(segments), perSegment, VRING_DESC_F_WRITE, nullptr);
  for (auto _ : state) {
    port.receive();
    republish(h.front(), 0);
  }
  // Packets of the last read that are still pending were not delivered.
  delivered -= std::uint64_t(port._rxCount - port._rxIndex);
  if (port._failed) state.SkipWithError("worker failed");
  state.SetItemsProcessed(std::int64_t(delivered));
  state.SetBytesProcessed(std::int64_t(delivered * std::uint64_t(frame)));
}

void BM_Memcpy(benchmark::State& state) {
  const size_t frame = size_t(state.range(0));
  std::vector<std::uint8_t> from(frame * kBatch, 1), to(frame * kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) std::memcpy(to.data() + i * frame, from.data() + i * frame, frame);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kBatch);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kBatch * std::int64_t(frame));
}

// Copies header and frame from each of the worker's read slots into the next
// buffer of a guest ring of the receive benchmark's size, so that the cache
// footprint of the guest's buffers is part of the reference too.
template <typename Copy>
void copyIntoRing(benchmark::State& state, Copy copy) {
  const size_t frame = size_t(state.range(0));
  VmnetPort port;
  port.configure(65535, kBatch, kBatch);
  const size_t ring = 256, buffer = frame + 12 + 64;
  std::vector<std::uint8_t> guest(ring * buffer);
  size_t next = 0;
  std::uint32_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      sum += copy(guest.data() + next * buffer, port._rxStorage.data() + size_t(i) * port._slotStride,
                  frame + 12);
      next = (next + 1) % ring;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kBatch);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kBatch * std::int64_t(frame));
}

// The copy receive makes, alone.
void BM_MemcpyRing(benchmark::State& state) {
  copyIntoRing(state, [](std::uint8_t* to, const std::uint8_t* from, size_t n) {
    std::memcpy(to, from, n);
    return 0u;
  });
}

// The same copy with the checksum folded in.
void BM_ChecksumCopyRing(benchmark::State& state) {
  copyIntoRing(state, [](std::uint8_t* to, const std::uint8_t* from, size_t n) {
    return net_checksum_copy_cont(int(n), to, from, 0);
  });
}

void BM_Checksum(benchmark::State& state) {
  const int len = int(state.range(0)), parity = int(state.range(1));
  std::vector<std::uint8_t> bytes(size_t(len) + 1);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 31);
  for (auto _ : state) benchmark::DoNotOptimize(net_checksum_add_cont(len, bytes.data() + parity, parity));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * len);
}

}  // namespace

BENCHMARK(BM_Transmit)->ArgNames({"frame", "segments"})->ArgsProduct({{64, 1514, 65535}, {1, 2}});
BENCHMARK(BM_Receive)
    ->ArgNames({"frame", "segments", "mergeable", "complete"})
    ->ArgsProduct({{64, 1514, 65535}, {1, 2}, {0, 1}, {0, 1}});
BENCHMARK(BM_Memcpy)->ArgNames({"frame"})->Arg(64)->Arg(1514)->Arg(65535);
BENCHMARK(BM_MemcpyRing)->ArgNames({"frame"})->Arg(64)->Arg(1514);
BENCHMARK(BM_ChecksumCopyRing)->ArgNames({"frame"})->Arg(64)->Arg(1514);
BENCHMARK(BM_Checksum)->ArgNames({"bytes", "parity"})->ArgsProduct({{64, 1514, 65535}, {0, 1}});
// The figures are memory-bound, and another process's traffic through the
// shared cache moves them by half between runs: by default each case runs
// five times, interleaved with the others so that a change of load falls on
// run and floor alike, and is set beside its floor as the median. Arguments
// given override these.
int main(int argc, char** argv) {
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleaved[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_display_aggregates_only=true";
  std::vector<char*> args{argv[0], repetitions, interleaved, aggregates};
  args.insert(args.end(), argv + 1, argv + argc);
  int count = int(args.size());
  args.push_back(nullptr);
  return orq::bench::runWithFloors(count, args.data(),
                                   {{"BM_Transmit", "BM_Memcpy", orq::bench::Measure::bytes},
                                    {"BM_Receive", "BM_Memcpy", orq::bench::Measure::bytes},
                                    {"BM_Receive", "BM_MemcpyRing", orq::bench::Measure::bytes},
                                    {"BM_ChecksumCopyRing", "BM_MemcpyRing", orq::bench::Measure::bytes},
                                    {"BM_Checksum", "BM_Memcpy", orq::bench::Measure::bytes}});
}
