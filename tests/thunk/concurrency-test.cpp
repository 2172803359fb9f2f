// Thunks from many threads at once: each call builds its own records, and
// the simulated kernel serialises only what it must.
#include <atomic>
#include <clocale>
#include <cstring>
#include <thread>
#include <vector>

#include "sim/kernel/fake-kernel-fixture.h"
#include "tests/thunk/thunk-test-support.h"

namespace {

// Eight threads share one device and each runs a hundred rounds of escape, driver-name query,
// create, lock, write and destroy. Every round keeps its argument records on its own stack, so the
// threads share only the handles, the failure counter and the simulated kernel. Once the threads
// are joined, the main thread checks that nothing failed, that no allocation is left and that the
// create requests add up to 800.
class ConcurrencyTest : public orq::sim::FakeKernelTest {};

TEST_F(ConcurrencyTest, EscapesQueriesAndAllocationsFromManyThreads) {
  // The locale belongs to the whole process, so it is set before the first thread starts and put
  // back after the last one is joined.
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  sim.setHostModel(std::make_shared<orq::sim::EchoHost>());
  const D3DKMT_HANDLE adapter = openAdapter();
  const D3DKMT_HANDLE device = createDevice(adapter);
  constexpr int kThreads = 8, kRounds = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::uint8_t data[64];
        // The fill value names thread and round: t = 7, i = 15 gives 127, and no two threads share
        // a value. An echo of another thread's buffer would therefore show in the last byte.
        std::memset(data, t * 16 + i % 16, sizeof(data));
        D3DKMT_ESCAPE escape{};
        escape.hDevice = device;
        escape.pPrivateDriverData = data;
        escape.PrivateDriverDataSize = sizeof(data);
        if (D3DKMTEscape(&escape) != STATUS_SUCCESS || data[63] != std::uint8_t(t * 16 + i % 16)) ++failures;

        D3DKMT_UMDFILENAMEINFO name{};
        D3DKMT_QUERYADAPTERINFO query{adapter, KMTQAITYPE_UMDRIVERNAME, &name, sizeof(name)};
        if (D3DKMTQueryAdapterInfo(&query) != STATUS_SUCCESS ||
            std::wcsstr(name.UmdFileName, L"/orq_umd12.so") == nullptr)
          ++failures;

        auto surface = orq::test::surfaceData(0x10000);
        D3DDDI_ALLOCATIONINFO2 info{};
        info.pPrivateDriverData = surface.bytes;
        info.PrivateDriverDataSize = 64;
        D3DKMT_CREATEALLOCATION create{};
        create.hDevice = device;
        create.NumAllocations = 1;
        create.pAllocationInfo2 = &info;
        if (D3DKMTCreateAllocation2(&create) != STATUS_SUCCESS) {
          ++failures;
          // Without an allocation there is nothing to lock or destroy in this round.
          continue;
        }
        D3DKMT_LOCK2 lock{};
        lock.hDevice = device;
        lock.hAllocation = info.hAllocation;
        if (D3DKMTLock2(&lock) != STATUS_SUCCESS)
          ++failures;
        else
          static_cast<std::uint8_t*>(lock.pData)[i] = 1;
        D3DKMT_DESTROYALLOCATION2 destroy{};
        destroy.hDevice = device;
        destroy.phAllocationList = &info.hAllocation;
        destroy.AllocationCount = 1;
        if (D3DKMTDestroyAllocation2(&destroy) != STATUS_SUCCESS) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(sim.allocations().empty());
  EXPECT_EQ(sim.requests(orq::drm::kCreateAllocation).size(), size_t{kThreads * kRounds});
  std::setlocale(LC_ALL, "C");
}

}  // namespace
