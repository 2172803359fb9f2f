// Descriptor writers, copiers and publication on several threads at once,
// under the device lock and the heaps' own locks: nothing is torn, and the
// sampler counters end where the records say they must.
#include <gtest/gtest.h>

#include <thread>

#include "tests/ddi/resource-fixture.h"

namespace orq::ddi::test {
namespace {

constexpr std::uint32_t kRgba8 = 28;

class DescriptorConcurrencyTest : public ResourceTest {};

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
    counted[0] += (m.flags & kSamplerBorder) && !(m.flags & kSamplerOpaqueBlack);
    counted[1] += (m.flags & kSamplerOpaqueBlack) != 0;
    counted[2] += (m.flags & kSamplerPointReduction) != 0;
  }
  EXPECT_GT(counted[1], 0u);
  EXPECT_EQ(*samplers->borderCount(), counted[0]);
  EXPECT_EQ(*samplers->opaqueBlackCount(), counted[1]);
  EXPECT_EQ(*samplers->pointReductionCount(), counted[2]);
  ASSERT_EQ(publishPendingTypedViews(*device(), {visible->hostId()}), S_OK);
  EXPECT_TRUE(visible->pendingSlots.empty());
}

}  // namespace
}  // namespace orq::ddi::test
