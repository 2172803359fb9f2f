// Resources as every area of the driver reads them: the driver object behind
// a runtime resource handle, with its host object and description.
#pragma once

#include <cstdint>
#include <memory>

#include "protocol/device-records.h"

namespace orq::ddi {

struct Device;
struct HeapState;

// The D3D12 resource dimension of a description.
inline constexpr std::uint32_t kDimensionBuffer = 1;
inline constexpr std::uint32_t kDimensionTexture2D = 3;

// The driver's resource, constructed in the runtime's memory.
struct Resource {
  Device* device = nullptr;
  std::uint64_t hostId = 0;
  std::uint64_t gpuAddress = 0;  // buffers and reserved resources
  std::uint64_t heapOffset = 0;
  std::uint64_t size = 0;  // buffers: the width; textures: the allocation size
  std::uint64_t allocationSize = 0;
  std::uint64_t alignment = 0;
  TextureDescription description = {};
  std::shared_ptr<HeapState> heap;
  bool ownsHostObject = false;
  std::uint32_t tileCount = 0;  // non-zero for reserved resources
  std::uint32_t packedMips = 0;
  std::uint32_t packedTiles = 0;
  LinearTextureLayout linearLayout = {};

  bool isBuffer() const { return description.dimension == kDimensionBuffer; }
};

}  // namespace orq::ddi
