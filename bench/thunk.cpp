// Thunk costs beside their floors: a forwarding thunk beside the bare ioctl
// it sends, the escape beside its bare ioctl, and a widened adapter query
// beside a copy of the same bytes.
#include <benchmark/benchmark.h>

#include "bench/bench-support.h"
#include <sys/ioctl.h>

#include <clocale>
#include <cstring>
#include <vector>

#include "sim/kernel/fake-kernel.h"

namespace {

// Holds what the benchmarks share: `fd` is a descriptor of the fake kernel's render node for the
// bare ioctls, while `adapter` and `device` are handles obtained through the thunks themselves, so
// both sides of a comparison reach the same kernel.
struct Setup {
  int fd = -1;
  D3DKMT_HANDLE adapter = 0, device = 0;
  Setup() {
    std::setlocale(LC_ALL, "C.UTF-8");
    auto& k = orq::sim::kernel();
    k.reset();
    k.setRecording(false);
    k.setHostModel(std::make_shared<orq::sim::EchoHost>());
    // The handler returns 0 at once, so ForwardingThunk and NullThunkIoctl time the path to the
    // kernel and back rather than the destruction of a context.
    k.setHandler(orq::drm::kDestroyContext, [](void*, std::uint32_t) { return 0; });
    // The text is 4000 + 21 = 4021 UTF-16 units, or 8042 bytes, which nearly fills the 8192-byte
    // answer and makes the widening handle a long string.
    k.adapter(0).answerText(KMTQAITYPE_DRIVER_DESCRIPTION_RENDER, 8192, 0,
                            std::u16string(4000, u'd') + u"\\FileRepository\\pkg\\x");
    fd = k.open(orq::drm::kDriverName, nullptr, orq::drm::kRenderNode);
    D3DKMT_ADAPTERINFO infos[64]{};
    D3DKMT_ENUMADAPTERS2 e{64, infos};
    D3DKMTEnumAdapters2(&e);
    adapter = infos[0].hAdapter;
    D3DKMT_CREATEDEVICE create{};
    create.hAdapter = adapter;
    D3DKMTCreateDevice(&create);
    device = create.hDevice;
  }
};

// The static is built on the first call. Benchmarks call this before their timed loop, so the cost
// of construction stays out of the figures.
Setup& setup() {
  static Setup s;
  return s;
}

void ForwardingThunk(benchmark::State& state) {
  setup();
  D3DKMT_HANDLE context = 1;
  for (auto _ : state)
    benchmark::DoNotOptimize(D3DKMTDestroyContext(reinterpret_cast<const D3DKMT_DESTROYCONTEXT*>(&context)));
}
BENCHMARK(ForwardingThunk);

void NullThunkIoctl(benchmark::State& state) {
  Setup& s = setup();
  D3DKMT_HANDLE context = 1;
  for (auto _ : state) {
    // The request is filled inside the loop because the thunk must build one per call too; 4 is
    // the size in bytes of the context handle it points to.
    orq::drm::ThunkRequest request{orq::drm::kDestroyContext, 4, reinterpret_cast<uintptr_t>(&context)};
    benchmark::DoNotOptimize(ioctl(s.fd, orq::drm::kThunkIoctl, &request));
  }
}
BENCHMARK(NullThunkIoctl);

void Escape(benchmark::State& state) {
  Setup& s = setup();
  std::uint8_t data[128] = {};
  D3DKMT_ESCAPE escape{};
  escape.hDevice = s.device;
  escape.pPrivateDriverData = data;
  escape.PrivateDriverDataSize = sizeof(data);
  for (auto _ : state) benchmark::DoNotOptimize(D3DKMTEscape(&escape));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 128);
}
BENCHMARK(Escape);

void NullEscapeIoctl(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    // Clearing and filling the request belongs to the floor, so it is repeated on each pass. The
    // size of 128 matches the data that Escape sends.
    orq::drm::EscapeRequest request{};
    request.device = s.device;
    request.size = 128;
    benchmark::DoNotOptimize(ioctl(s.fd, orq::drm::kEscapeIoctl, &request));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 128);
}
BENCHMARK(NullEscapeIoctl);

void WidenedDescription(benchmark::State& state) {
  Setup& s = setup();
  std::vector<D3DKMT_DRIVER_DESCRIPTION> out(1);
  D3DKMT_QUERYADAPTERINFO query{s.adapter, KMTQAITYPE_DRIVER_DESCRIPTION_RENDER, out.data(), sizeof(out[0])};
  for (auto _ : state) benchmark::DoNotOptimize(D3DKMTQueryAdapterInfo(&query));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(sizeof(out[0])));
}
BENCHMARK(WidenedDescription);

void CopiedDescription(benchmark::State& state) {
  std::vector<std::uint8_t> wire(8192, 'd'), wide(16384);
  for (auto _ : state) {
    // Two copies of the 8192 wire bytes fill 16384 bytes, the size the text has once each 2-byte
    // unit takes 4 bytes. No kernel is involved, so setup() is not called.
    std::memcpy(wide.data(), wire.data(), wire.size());
    std::memcpy(wide.data() + 8192, wire.data(), wire.size());
    benchmark::DoNotOptimize(wide.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 16384);
}
BENCHMARK(CopiedDescription);

}  // namespace

ORQ_BENCH_MAIN({"ForwardingThunk", "NullThunkIoctl"}, {"Escape", "NullEscapeIoctl"},
               {"WidenedDescription", "CopiedDescription"})
