// The device side of a table-shader test: shader-visible heaps whose view
// and sampler records the driver's descriptor code writes, and the table
// shader rewritten by the mip-metadata pass over their ranges.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/mip-metadata.h"
#include "oracle/llvm-oracle.h"
#include "tests/ddi/mip-metadata-table-run.h"
#include "tests/ddi/resource-fixture.h"

namespace orq::ddi::test {

inline constexpr std::uint32_t kRgba32Float = 2;
inline constexpr std::uint32_t kMetadataRecordBytes = 40;

class MipMetadataTableTest : public ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    open();
  }

  SIZE_T slotOf(DescriptorHeap* heap, std::uint32_t slot) {
    return cpuDescriptorStart(device(), heap) + SIZE_T(slot) * heap->stride;
  }

  // A view at `slot` of a square 2D texture of that format, side and mips,
  // every component mapped to itself.
  void view(DescriptorHeap* heap, std::uint32_t slot, std::uint32_t format, std::uint32_t size,
            std::uint32_t mips) {
    Resource* texture = committed(textureArgs(format, size, size, std::uint16_t(mips))).resource;
    ASSERT_NE(texture, nullptr);
    ShaderResourceViewArgs args = {};
    args.resource = texture;
    args.format = format;
    args.dimension = kViewTexture2D;
    args.componentMapping = 0x1688;
    args.texture2D = {0, 0, 1, mips, 0, 0};
    createSRV(device(), &args, slotOf(heap, slot));
  }

  // A sampler heap of `slots` descriptors, the first holding these samplers,
  // with the records the descriptor code wrote; null (the failure reported)
  // where the heap has no 40-byte records.
  DescriptorHeap* samplerHeap(const std::vector<D3D12_SAMPLER_DESC2>& samplers, std::uint32_t slots) {
    DescriptorHeap* heap = descriptorHeap(1, slots, true);
    EXPECT_NE(heap, nullptr);
    if (!heap) return nullptr;
    EXPECT_EQ(heap->metadataStride, kMetadataRecordBytes);
    if (heap->metadataStride != kMetadataRecordBytes) return nullptr;
    for (std::uint32_t i = 0; i < samplers.size(); ++i) {
      CreateSamplerArgs0096 args = {};
      std::memcpy(&args.description, &samplers[i], sizeof args.description);
      args.flags = UINT(samplers[i].Flags);
      createSampler96(device(), &args, slotOf(heap, i));
    }
    return heap;
  }
};

// The records of the first `count` descriptors of a heap.
inline std::vector<std::uint8_t> recordsOf(DescriptorHeap* heap, std::size_t count) {
  return {heap->metadata(0), heap->metadata(0) + count * kMetadataRecordBytes};
}

// The ranges of the two tables: views at parameter 0, samplers at 1, whose
// sampler range asks for the sampler state's emulation or not.
inline std::vector<MipDescriptorRange> tableRanges(std::uint32_t views, std::uint32_t samplers,
                                                   bool emulated) {
  MipDescriptorRange v{}, s{};
  v.parameter = kViewParameter;
  v.count = views;
  v.stride = kMetadataRecordBytes;
  v.samplerRequirement = emulated ? 1 : 0;
  v.unclampedSpace = -1;
  s = v;
  s.parameter = kSamplerParameter;
  s.count = samplers;
  s.sampler = 1;
  return {v, s};
}

// The shader rewritten over these ranges with a companion group of a
// table's samplers, into `out`, verified.
inline void rewriteTable(const std::string& text, const std::vector<MipDescriptorRange>& ranges,
                         std::string& out) {
  bool finalize = false;
  ASSERT_TRUE(legalizeMipMetadataModule(text, ranges, {}, nullptr, kTable, out, finalize))
      << takeDeclineReason();
  ASSERT_EQ(oracle::verifyModuleText(out), "");
}

}  // namespace orq::ddi::test
