// Descriptor writers, copiers and publication on several threads at once,
// under the device lock and the heaps' own locks: nothing is torn, and the
// sampler counters end where the records say they must.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "driver/ddi/ddi-spread-lock.h"
#include "tests/ddi/resource-fixture.h"

namespace orq::ddi::test {
namespace {

constexpr std::uint32_t kRgba8 = 28;

class DescriptorConcurrencyTest : public ResourceTest {};

// More threads than the lock has lines of their own, in two waves so that
// the second takes over the lines the first gave back at exit: shared
// holders never see an exclusive holder's change half made, and none is in
// while a group or exclusive holder is.
TEST(SpreadLockTest, KeepsSharedHoldersOutOnEveryLine) {
  constexpr int kWave = 80;
  constexpr int kRounds = 2000;
  SpreadLock lock;
  std::uint64_t first = 0, second = 0;  // equal whenever no exclusive holder is in
  std::atomic<int> shared{0}, blocking{0};
  std::atomic<bool> torn{false};
  auto reader = [&] {
    for (int round = 0; round < kRounds; ++round) {
      lock.lockShared();
      shared.fetch_add(1);
      if (first != second || blocking.load() != 0) torn = true;
      shared.fetch_sub(1);
      lock.unlockShared();
    }
  };
  auto blocker = [&](bool exclusive) {
    for (int round = 0; round < kRounds; ++round) {
      exclusive ? lock.lock() : lock.lockGroup();
      blocking.fetch_add(1);
      if (shared.load() != 0) torn = true;
      if (exclusive) {
        ++first;
        ++second;
      }
      blocking.fetch_sub(1);
      exclusive ? lock.unlock() : lock.unlockGroup();
    }
  };
  for (int wave = 0; wave < 2; ++wave) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kWave; ++i) threads.emplace_back(reader);
    threads.emplace_back(blocker, true);
    threads.emplace_back(blocker, false);
    for (std::thread& t : threads) t.join();
  }
  EXPECT_FALSE(torn);
  EXPECT_EQ(first, 2u * kRounds);
  EXPECT_EQ(second, first);
}

TEST_F(DescriptorConcurrencyTest, WritersCopiersAndPublicationShareTheHeaps) {
  open();
  DescriptorHeap* staging = descriptorHeap(0, 256, false);
  DescriptorHeap* visible = descriptorHeap(0, 256, true);
  DescriptorHeap* samplers = descriptorHeap(1, 64, true);
  Resource* buffer = committed(bufferArgs(0x10000)).resource;
  Resource* texture = committed(textureArgs(kRgba8, 64, 64, 7)).resource;
  ASSERT_TRUE(staging && visible && samplers && buffer && texture);
  auto handle = [&](DescriptorHeap* heap, std::uint32_t i) {
    return cpuDescriptorStart(device(), heap) + SIZE_T(i) * heap->stride;
  };
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  // Typed and texture views into the staging heap.
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      ShaderResourceViewArgs typed = {};
      typed.resource = buffer;
      typed.format = kRgba8;
      typed.dimension = kViewBuffer;
      typed.componentMapping = 0x1688;
      typed.buffer = {std::uint64_t(round), 16, 0, 0};
      createSRV(device(), &typed, handle(staging, std::uint32_t(round % 128)));
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      ShaderResourceViewArgs view = {};
      view.resource = texture;
      view.format = kRgba8;
      view.dimension = kViewTexture2D;
      view.componentMapping = 0x1688;
      view.texture2D = {std::uint32_t(round % 3), 0, 1, 1, 0, 0};
      createSRV(device(), &view, handle(staging, 128 + std::uint32_t(round % 128)));
      const ConstantBufferViewDesc cbv = {buffer->gpuAddress, 256};
      createCBV(device(), &cbv, handle(visible, 255));
    }
  });
  // Copies into the visible heap, and within it.
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      copyDescriptorsSimple(device(), 64, handle(visible, std::uint32_t(round % 128)),
                            handle(staging, std::uint32_t(round % 192)), 0);
      copyDescriptorsSimple(device(), 16, handle(visible, 100), handle(visible, 96), 0);
    }
  });
  // Submission publishes what the visible heap owes.
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round)
      EXPECT_EQ(publishPendingTypedViews(*device(), {visible->hostId()}), S_OK);
  });
  // Samplers written and copied, with the host's flags counted.
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      CreateSamplerArgs0096 args = {};
      args.description.Filter = D3D12_FILTER_MIN_MAG_MIP_POINT;
      args.description.AddressU = args.description.AddressV = args.description.AddressW =
          D3D12_TEXTURE_ADDRESS_MODE_BORDER;
      args.description.MaxLOD = float(round % 20);
      // A colour the host cannot border with: its flags ask for emulation.
      args.description.BorderColor[0] = 0.25f;
      createSampler96(device(), &args, handle(samplers, std::uint32_t(round % 32)));
      copyDescriptorsSimple(device(), 8, handle(samplers, 32 + std::uint32_t(round % 24)),
                            handle(samplers, std::uint32_t(round % 24)), 1);
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(setErrors(E_INVALIDARG) + setErrors(E_FAIL), 0u);
  // Every counter equals what the records it counts hold.
  std::uint32_t counted[3] = {};
  for (std::uint32_t i = 0; i < samplers->count; ++i) {
    const auto& m = *reinterpret_cast<const SamplerMipMetadata*>(samplers->metadata(i));
    counted[0] += (m.flags & kSamplerBorderEmulated) && !(m.flags & kSamplerOpaqueBlack);
    counted[1] += (m.flags & kSamplerOpaqueBlack) != 0;
    counted[2] += (m.flags & kSamplerMinMaxReduction) != 0;
  }
  EXPECT_GT(counted[0], 0u);
  EXPECT_EQ(*samplers->borderCount(), counted[0]);
  EXPECT_EQ(*samplers->opaqueBlackCount(), counted[1]);
  EXPECT_EQ(*samplers->pointReductionCount(), counted[2]);
  ASSERT_EQ(publishPendingTypedViews(*device(), {visible->hostId()}), S_OK);
  EXPECT_TRUE(visible->pendingSlots.empty());
}

// Writers on many threads share one heap, each in slots of its own, while
// another thread creates and destroys resources (which retires what the
// writers remember of the view cache): every slot ends as one thread alone
// writing its last view would leave it.
TEST_F(DescriptorConcurrencyTest, WritersOnManyThreadsLeaveWhatOneWouldWrite) {
  open();
  constexpr std::uint32_t kThreads = 8, kSlotsEach = 32, kRounds = 200;
  DescriptorHeap* shared = descriptorHeap(0, kThreads * kSlotsEach, true);
  DescriptorHeap* alone = descriptorHeap(0, kThreads * kSlotsEach, true);
  Resource* buffer = committed(bufferArgs(0x10000)).resource;
  Resource* texture = committed(textureArgs(kRgba8, 64, 64, 7)).resource;
  ASSERT_TRUE(shared && alone && buffer && texture);
  auto handle = [&](DescriptorHeap* heap, std::uint32_t i) {
    return cpuDescriptorStart(device(), heap) + SIZE_T(i) * heap->stride;
  };
  // By slot and round: a texture view the cache answers, a typed view that
  // waits for submission, a constant-buffer view, or a view new to the host.
  auto write = [&](DescriptorHeap* heap, std::uint32_t slot, std::uint32_t round) {
    ShaderResourceViewArgs view = {};
    view.format = kRgba8;
    view.componentMapping = 0x1688;
    switch (slot % 4) {
      case 0:
        view.resource = texture;
        view.dimension = kViewTexture2D;
        view.texture2D = {round % 3, 0, 1, 1, 0, 0};
        return createSRV(device(), &view, handle(heap, slot));
      case 1:
        view.resource = buffer;
        view.dimension = kViewBuffer;
        view.buffer = {std::uint64_t(round % 5), 16, 0, 0};
        return createSRV(device(), &view, handle(heap, slot));
      case 2: {
        const ConstantBufferViewDesc cbv = {buffer->gpuAddress + 256 * (round % 7), 256};
        return createCBV(device(), &cbv, handle(heap, slot));
      }
      default:
        view.resource = texture;
        view.dimension = kViewTexture2D;
        view.texture2D = {0, 0, 1, 1, 0, float(slot * kRounds + round) / 1024};
        return createSRV(device(), &view, handle(heap, slot));
    }
  };
  std::atomic<bool> writing{true};
  std::thread churn([&] {
    while (writing.load()) {
      Resource* passing = committed(bufferArgs(0x1000)).resource;
      if (!passing) continue;
      ShaderResourceViewArgs view = {};
      view.resource = passing;
      view.dimension = kViewBuffer;
      view.buffer = {0, 16, 4, 0};
      createSRV(device(), &view, handle(alone, 0));
      destroyNow(passing);
    }
  });
  std::vector<std::thread> writers;
  for (std::uint32_t t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (std::uint32_t round = 0; round < kRounds; ++round)
        for (std::uint32_t k = 0; k < kSlotsEach; ++k) write(shared, t * kSlotsEach + k, round);
    });
  for (std::thread& t : writers) t.join();
  writing.store(false);
  churn.join();
  for (std::uint32_t slot = 0; slot < alone->count; ++slot) write(alone, slot, kRounds - 1);
  EXPECT_EQ(setErrors(E_INVALIDARG) + setErrors(E_FAIL), 0u);
  for (std::uint32_t slot = 0; slot < shared->count; ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(std::memcmp(shared->slot(slot), alone->slot(slot), shared->stride), 0);
    EXPECT_EQ(std::memcmp(shared->metadata(slot), alone->metadata(slot), shared->metadataStride), 0);
    EXPECT_EQ(shared->pendingSlots.contains(slot), alone->pendingSlots.contains(slot));
    EXPECT_EQ(std::memcmp(&shared->pendingViews[slot], &alone->pendingViews[slot], sizeof(ViewDescription)),
              0);
  }
  EXPECT_EQ(shared->pendingSlots.size(), kThreads * kSlotsEach / 4);
}

// Writers that the view cache answers write while heaps come and go beside
// them (each change retires what the writers remember of the heap map),
// and one heap goes while they write into it: every write into it either
// lands before its memory goes or is refused, and the heap they keep ends
// as one thread alone would leave it.
TEST_F(DescriptorConcurrencyTest, CachedWritesRaceHeapsComingAndGoing) {
  open();
  constexpr std::uint32_t kThreads = 4, kSlotsEach = 16;
  DescriptorHeap* kept = descriptorHeap(0, kThreads * kSlotsEach, true);
  DescriptorHeap* alone = descriptorHeap(0, kThreads * kSlotsEach, true);
  DescriptorHeap* doomed = descriptorHeap(0, kThreads * kSlotsEach, false);
  Resource* texture = committed(textureArgs(kRgba8, 64, 64, 7)).resource;
  ASSERT_TRUE(kept && alone && doomed && texture);
  const SIZE_T doomedStart = cpuDescriptorStart(device(), doomed);
  auto write = [&](SIZE_T start, std::uint32_t slot, std::uint32_t round) {
    ShaderResourceViewArgs view = {};
    view.resource = texture;
    view.format = kRgba8;
    view.dimension = kViewTexture2D;
    view.componentMapping = 0x1688;
    view.texture2D = {(slot + round) % 3, 0, 1, 1, 0, 0};
    createSRV(device(), &view, start + SIZE_T(slot) * kShaderDescriptorBytes);
  };
  const SIZE_T keptStart = cpuDescriptorStart(device(), kept);
  std::atomic<bool> writing{true};
  std::atomic<std::uint32_t> rounds{0};
  std::vector<std::thread> writers;
  for (std::uint32_t t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (std::uint32_t round = 0; writing.load(std::memory_order_relaxed); ++round) {
        for (std::uint32_t k = 0; k < kSlotsEach; ++k) {
          write(doomedStart, t * kSlotsEach + k, round);
          write(keptStart, t * kSlotsEach + k, round);
        }
        rounds.fetch_add(1, std::memory_order_relaxed);
      }
      for (std::uint32_t k = 0; k < kSlotsEach; ++k) write(keptStart, t * kSlotsEach + k, 2);
    });
  auto await = [&](std::uint32_t more) {
    const std::uint32_t until = rounds.load() + more;
    while (rounds.load() < until) std::this_thread::yield();
  };
  // Heaps made and destroyed beside the writers retire what they remember
  // of the heap map.
  for (int i = 0; i < 20; ++i) {
    await(kThreads);
    destroyNow(descriptorHeap(0, 8, i % 2 == 0));
  }
  destroyNow(doomed);
  await(4 * kThreads);
  writing.store(false);
  for (std::thread& t : writers) t.join();
  EXPECT_GT(setErrors(E_INVALIDARG), 0u);  // the writes that came after the heap
  EXPECT_EQ(setErrors(E_FAIL), 0u);
  const SIZE_T aloneStart = cpuDescriptorStart(device(), alone);
  for (std::uint32_t slot = 0; slot < alone->count; ++slot) write(aloneStart, slot, 2);
  for (std::uint32_t slot = 0; slot < kept->count; ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(std::memcmp(kept->slot(slot), alone->slot(slot), kept->stride), 0);
    EXPECT_EQ(std::memcmp(kept->metadata(slot), alone->metadata(slot), kept->metadataStride), 0);
  }
}

}  // namespace
}  // namespace orq::ddi::test
