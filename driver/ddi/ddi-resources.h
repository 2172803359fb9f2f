// Heaps and resources: the shared state behind each DDI heap, the resource
// object, the projection of the runtime's resource arguments into the host's
// texture description, the placement decision and the allocation queries.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "driver/ddi/ddi-adapter.h"
#include "driver/transport/gpupv-transport.h"
#include "platform/ddi/ddi-resource-records.h"

namespace orq::ddi {

// The driver's resource flags, as the host reads them in a description.
inline constexpr std::uint32_t kResourceRenderTarget = 0x1;
inline constexpr std::uint32_t kResourceDepthStencil = 0x2;
inline constexpr std::uint32_t kResourceSimultaneous = 0x4;  // also every sampler-feedback map
inline constexpr std::uint32_t kResourceShaderResource = 0x8;
inline constexpr std::uint32_t kResourceUnorderedAccess = 0x10;
inline constexpr std::uint32_t kResourceShared = 0x20;
inline constexpr std::uint32_t kResourceRaytracing = 0x100;
inline constexpr std::uint32_t kResourceTightAlignment = 0x400;

// Description layouts.
inline constexpr std::uint32_t kLayoutDriverChosen = 0;
inline constexpr std::uint32_t kLayoutRowMajor = 1;
inline constexpr std::uint32_t kLayoutSwizzle64K = 2;

inline constexpr std::uint64_t kTileBytes = D3D12_TILED_RESOURCE_TILE_SIZE_IN_BYTES;

// The dimensions of a description, by the names other areas use.
inline constexpr std::uint32_t kDimensionBuffer = kResourceBuffer;
inline constexpr std::uint32_t kDimensionTexture2D = kResourceTexture2D;

// What a heap's host object is.
enum HeapKind : std::uint32_t {
  kHostHeap = 0,
  kMappedHeap = 1,
  kCommittedTexture = 2,
  kSharedSurface = 3,
  kReservedResource = 4,
};

// The state behind one DDI heap, shared by the heap object and every
// resource placed in it; the last share releases the host objects.
struct HeapState {
  explicit HeapState(Device* owner) : device(owner) {}
  HeapState(const HeapState&) = delete;
  HeapState& operator=(const HeapState&) = delete;
  ~HeapState();

  // The host heap that textures placed in a CPU-visible heap live in,
  // created on first need.
  HRESULT ensureTextureHeap(std::uint64_t& id);

  Device* device;
  std::uint32_t kind = kHostHeap;
  std::uint64_t hostId = 0;
  std::atomic<std::uint64_t> textureHeapId{0};
  std::mutex textureHeapMutex;
  std::uint64_t size = 0;
  std::uint64_t alignment = 0;
  std::uint64_t gpuAddress = 0;
  std::uint64_t gpuSize = 0;
  MappedBuffer mappedBuffer = {};
  OrqStandardSurface surface = {};
  std::uint32_t runtimeAllocation = 0;
  void* runtimeResource = nullptr;
  bool hasRuntimeAllocation = false;
};

// The usage-word bit of a heap surface that makes the runtime allocation go
// before the host object.
inline constexpr std::uint32_t kSurfaceUsageHeap = 0x40;

struct Resource {
  Resource() = default;
  explicit Resource(Device* owner) : device(owner) {}
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;
  // Forgets the resource's views, releases its own host object and drops
  // its share of the heap.
  ~Resource();

  bool isBuffer() const { return description.dimension == kResourceBuffer; }
  bool reserved() const { return tileCount != 0; }

  Device* device = nullptr;
  std::uint64_t hostId = 0;
  std::uint64_t gpuAddress = 0;
  std::uint64_t heapOffset = 0;
  std::uint64_t size = 0;
  std::uint64_t allocationSize = 0;
  std::uint64_t alignment = 0;
  TextureDescription description = {};
  std::shared_ptr<HeapState> heap;
  bool ownsHostObject = false;
  std::uint32_t tileCount = 0;
  std::uint32_t packedMips = 0;
  std::uint32_t packedTiles = 0;
  LinearTextureLayout linearLayout = {};
};

// The runtime's heap object is one share of the heap state.
using HeapObject = std::shared_ptr<HeapState>;

// The resource of a handle when it belongs to the device, else null.
inline Resource* ownResource(Device& device, void* handle) {
  auto* resource = static_cast<Resource*>(handle);
  return resource && resource->device == &device ? resource : nullptr;
}

// Mips of a full chain for the extent of a description.
std::uint32_t fullMipChain(const TextureDescription& description);
// The mip count of a texture description (0 standing for the full chain).
std::uint32_t mipCount(const TextureDescription& description);

// The answer of the allocation queries for a resource that cannot be made:
// the size no allocation has.
ResourceAllocationInfo defaultAllocationInfo();

// Tightly aligned resources (description flag 0x400) need the fullest
// capability group and a host option.
bool tightAlignmentAllowed(const GpuPvTransport& transport);

// A texture that must live in a host heap of its own: depth-stencil,
// multisample and sampler-feedback textures.
bool needsTextureHeap(const TextureDescription& description);

// The projection of the runtime's resource arguments; false when the
// arguments describe nothing the host can hold.
bool project(const CreateResourceArgs& args, TextureDescription& description);

// The pitches the runtime asks of a row-major texture (0: the host's).
struct RowMajorLayout {
  std::uint64_t rowPitch;
  std::uint64_t slicePitch;
};

// The host's size and alignment of a description; a row-major texture
// (given its pitches) is measured by its linear layout, which is returned.
HRESULT queryDdiAllocation(Device& device, const TextureDescription& description, std::uint64_t alignment,
                           std::uint64_t& size, std::uint64_t& alignmentOut, const RowMajorLayout* rowMajor,
                           LinearTextureLayout* layout);

// Bytes per pixel of the formats a shared surface may have; 0 for others.
std::uint32_t surfaceFormatBytes(std::uint32_t format);

// A 2D description that can be shared as a standard surface.
bool standardSurface(const TextureDescription& description, bool allowVideoFormats);

// ---- Shared surfaces -------------------------------------------------------------

// A committed 2D resource whose memory is a runtime allocation other
// processes and presentation can reach.
HRESULT createSurface(Device& device, const CreateHeapArgs& heapArgs, void* heapMemory, void* runtimeResource,
                      const TextureDescription& description, void* resourceMemory);
// Makes a host heap that the host offers for sharing a runtime allocation.
HRESULT registerNativeAllocation(HeapState& heap, void* runtimeResource, const TextureDescription* buffer);
// A texture-surface descriptor that is complete and consistent.
bool validSurface(const OrqStandardSurface& surface);

// What a descriptor that arrived from another process describes.
enum class OpenedKind {
  kNone,
  kNativeHeap,
  kTextureSurface,
};
OpenedKind classifyOpenedSurface(const OrqStandardSurface& surface, std::uint64_t capabilitiesB);

// Frees a heap's runtime allocation through the runtime's deallocate callback.
void freeRuntimeAllocation(HeapState& heap);

// ---- Placement ----------------------------------------------------------------

// Where a resource placed without heap arguments goes: at an offset in the
// heap the call names, or at an offset inside an existing placed buffer.
struct PlacementRequest {
  std::uint64_t offset;  // the resource arguments' offset
  bool inBuffer;
  std::uint64_t bufferSize;  // the placement buffer's size and offset in its heap
  std::uint64_t bufferHeapOffset;
  std::uint64_t heapSize;
};
struct PlacementWindow {
  std::uint64_t heapOffset;  // where the resource starts in its heap
  std::uint64_t limit;       // bytes it may take from there
};
// The window never reaches past the placement buffer nor past the heap;
// E_INVALIDARG when the offset lies outside either.
HRESULT placementWindow(const PlacementRequest& request, PlacementWindow& window);

// A texture placed without heap arguments is measured at 4 KiB alignment
// (64 KiB when multisampled) and again at the host's own alignment when that
// fails or, at an offset aligned for the larger size, does not fit.
struct TexturePlacement {
  std::uint64_t offset;  // in the heap
  std::uint64_t limit;
  bool multisample;
};
struct AllocationAnswer {
  HRESULT result;
  std::uint64_t size;
  std::uint64_t alignment;
};
std::uint64_t firstTextureAlignment(const TexturePlacement& placement);
bool retryTexturePlacement(const TexturePlacement& placement, const AllocationAnswer& first);
// The final answer must be a success whose alignment the offset honours
// and whose size fits the window.
HRESULT checkTexturePlacement(const TexturePlacement& placement, const AllocationAnswer& answer);

}  // namespace orq::ddi
