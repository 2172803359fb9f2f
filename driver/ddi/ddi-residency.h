// Residency, offers and tile mappings: which host object stands for a DDI
// object when the runtime manages memory, and the tile-mapping requests of
// reserved resources.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "driver/ddi/ddi-adapter.h"
#include "platform/ddi/ddi-resource-records.h"

namespace orq::ddi {

struct Resource;

// The host object that offers, reclaims, priorities and residency queries
// of a resource act on.
std::uint64_t residencyCandidate(const Resource& resource);

// The header of a tile-mapping request; region and range records follow.
struct TileMappingHeader {
  std::uint32_t regionCount;
  std::uint32_t rangeCount;
  std::uint32_t flags;
  std::uint32_t zero;
};
struct TileRegionRecord {
  D3D12_TILED_RESOURCE_COORDINATE coordinate;
  std::uint32_t tileCount;
  std::uint32_t useBox;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t depth;
};
struct TileRangeRecord {
  std::uint32_t flags;
  std::uint32_t heapOffset;  // in tiles
  std::uint32_t tileCount;
  std::uint32_t zero;
};
static_assert(sizeof(TileMappingHeader) == 16 && sizeof(TileRegionRecord) == 36 &&
              sizeof(TileRangeRecord) == 16);
inline constexpr std::uint64_t kTileMappingRequestLimit = 0x400000;

// The application's tile-mapping arguments as UpdateTileMappings passes them.
struct TileMappingUpdate {
  void* resource;
  UINT regionCount;
  const D3D12_TILED_RESOURCE_COORDINATE* coordinates;
  const D3D12_TILE_REGION_SIZE* regionSizes;
  void* heap;
  UINT rangeCount;
  const D3D12_TILE_RANGE_FLAGS* rangeFlags;
  const UINT* heapRangeOffsets;
  const UINT* rangeTileCounts;
  UINT flags;
};

// The request bytes of an update, checked in 64-bit arithmetic; also gives
// the resource's host id and the heap's tile source.
HRESULT buildTileMappingRequest(Device& device, const TileMappingUpdate& update,
                                std::vector<std::uint8_t>& request, std::uint64_t& resourceId,
                                std::uint64_t& tileSource);

// Sends an update or a copy of tile mappings on a host queue, under the
// queue's mutex so that they reach the host in call order.
HRESULT updateTileMappingsOn(Device& device, std::mutex& queueMutex, std::uint64_t hostQueue,
                             const TileMappingUpdate& update);
HRESULT copyTileMappingsOn(Device& device, std::mutex& queueMutex, std::uint64_t hostQueue, void* destination,
                           const D3D12_TILED_RESOURCE_COORDINATE* destinationCoordinate, void* source,
                           const D3D12_TILED_RESOURCE_COORDINATE* sourceCoordinate,
                           const D3D12_TILE_REGION_SIZE* regionSize, UINT flags);

}  // namespace orq::ddi
