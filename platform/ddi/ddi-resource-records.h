// The DDI argument records of descriptor heaps, views, samplers, heaps and
// resources, shared surfaces, residency, tile mappings and presentation, laid
// out as the runtime passes them. Driver object handles are opaque pointers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wsl/winadapter.h"
// (the platform's COM basics come first)
#include "d3d12.h"

namespace orq::ddi {

// ---- Descriptor heaps and views --------------------------------------------

enum DescriptorHeapType : UINT {
  kHeapCbvSrvUav = 0,
  kHeapSampler = 1,
  kHeapRtv = 2,
  kHeapDsv = 3,
};
inline constexpr UINT kDescriptorHeapShaderVisible = 2;

struct CreateDescriptorHeapArgs {
  UINT type;
  UINT count;
  UINT nodeMask;
  UINT flags;
};

struct ConstantBufferViewDesc {
  UINT64 bufferLocation;
  UINT sizeInBytes;
};

// View dimensions as the DDI numbers them.
enum ViewDimension : UINT {
  kViewBuffer = 1,
  kViewTexture1D = 2,
  kViewTexture2D = 3,
  kViewTexture3D = 4,
  kViewTextureCube = 5,
  kViewAccelerationStructure = 6,
};

struct ShaderResourceViewArgs {
  void* resource;
  UINT format;
  UINT dimension;
  UINT componentMapping;
  UINT reserved12;
  union {
    struct {
      UINT64 firstElement;
      UINT elementCount;
      UINT structureStride;
      UINT flags;
    } buffer;
    struct {
      UINT mostDetailedMip;
      UINT firstArraySlice;
      UINT arraySize;
      UINT mipLevels;
      FLOAT minLodClamp;
    } texture1D;
    struct {
      UINT mostDetailedMip;
      UINT firstArraySlice;
      UINT arraySize;
      UINT mipLevels;
      UINT planeSlice;
      FLOAT minLodClamp;
    } texture2D;
    struct {
      UINT mostDetailedMip;
      UINT mipLevels;
      FLOAT minLodClamp;
    } texture3D;
    struct {
      UINT mostDetailedMip;
      UINT mipLevels;
      UINT first2DArrayFace;
      UINT cubeCount;
      FLOAT minLodClamp;
    } textureCube;
    struct {
      UINT64 location;
    } accelerationStructure;
  };
};

// The subresources a UAV, RTV or DSV of a texture names: a mip slice and a
// range of array slices (of depth slices for three-dimensional textures),
// and for two-dimensional ones a plane.
struct TextureSliceRange {
  UINT mipSlice;
  UINT firstArraySlice;  // FirstWSlice of a three-dimensional view
  UINT arraySize;        // WSize of a three-dimensional view
};
struct TexturePlaneRange {
  UINT mipSlice;
  UINT firstArraySlice;
  UINT arraySize;
  UINT planeSlice;
};

struct UnorderedAccessViewArgs {
  void* resource;
  void* counterResource;
  UINT format;
  UINT dimension;
  union {
    struct {
      UINT64 firstElement;
      UINT elementCount;
      UINT structureStride;
      UINT64 counterOffset;
      UINT flags;
    } buffer;
    TextureSliceRange texture1D;
    TexturePlaneRange texture2D;
    TextureSliceRange texture3D;
  };
};

struct RenderTargetViewArgs {
  void* resource;
  UINT format;
  UINT dimension;
  union {
    struct {
      UINT64 firstElement;
      UINT elementCount;
    } buffer;
    TextureSliceRange texture1D;
    TexturePlaneRange texture2D;  // also cube views
    TextureSliceRange texture3D;
  };
};

struct DepthStencilViewArgs {
  void* resource;
  UINT format;
  UINT dimension;
  UINT flags;
  union {
    TextureSliceRange texture1D;
    TextureSliceRange texture2D;  // also cube views
  };
};

// The sampler of the older entry is the description alone; the newer one
// appends its flags.
inline constexpr UINT kSamplerNonNormalizedCoordinates = 2;
struct CreateSamplerArgs0096 {
  D3D12_SAMPLER_DESC description;
  UINT flags;
};
static_assert(sizeof(D3D12_SAMPLER_DESC) == 52 && offsetof(CreateSamplerArgs0096, flags) == 52);

// ---- Heaps and resources ----------------------------------------------------

struct CreateHeapArgs {
  UINT64 byteSize;  // ~0: the size of the committed resource
  UINT64 alignment;
  UINT memoryPool;
  UINT cpuPageProperty;
  UINT flags;
  UINT creationNodeMask;
  UINT visibleNodeMask;
  UINT reserved36;
};
inline constexpr UINT64 kHeapSizeOfResource = ~0ull;

// Heap flags the driver reads.
inline constexpr UINT kHeapFlagShared = 0x10;
inline constexpr UINT kHeapFlagCreateNotZeroed = 0x8;
inline constexpr UINT kHeapFlagsBufferKinds = 0x26;  // deny buffers, textures, targets
inline constexpr UINT kHeapFlagsBuffersOnly = 0x4;
inline constexpr UINT kHeapFlagImplicit = 0x80;

// A resource placed inside an existing buffer, or (without one) at an
// offset in the heap the call names.
struct ResourcePlacement {
  void* buffer;
  UINT64 offset;
};

// DDI resource types and flags.
enum ResourceType : UINT {
  kResourceBuffer = 1,
  kResourceTexture1D = 2,
  kResourceTexture2D = 3,
  kResourceTexture3D = 4,
};
inline constexpr UINT kDdiResourceRenderTarget = 0x1;
inline constexpr UINT kDdiResourceDepthStencil = 0x2;
inline constexpr UINT kDdiResourceUnorderedAccess = 0x4;
inline constexpr UINT kDdiResourceCrossAdapter = 0x8;
inline constexpr UINT kDdiResourceDenyShaderResource = 0x10;
inline constexpr UINT kDdiResourceVideoDecodeReference = 0x20;
inline constexpr UINT kDdiResourceSimultaneousAccess = 0x80;
inline constexpr UINT kDdiResourceSamplerFeedback = 0x800;
inline constexpr UINT kDdiResourceVideoEncodeReference = 0x1000;
inline constexpr UINT kDdiResourceRaytracingStructure = 0x2000;
inline constexpr UINT kDdiResourceTightAlignment = 0x8000;
inline constexpr UINT kDdiResourceKnownFlags = 0xBFBF;

// Resource layouts as the DDI numbers them.
enum ResourceLayout : UINT {
  kDdiLayoutUnknown = 0,
  kDdiLayoutRowMajor = 1,
  kDdiLayout64KUndefinedSwizzle = 2,
  kDdiLayout64KStandardSwizzle = 256,
};

// The create-resource arguments shared by every build (96 bytes).
struct CreateResourceArgs {
  ResourcePlacement placement;
  UINT type;
  UINT format;
  UINT64 width;
  UINT height;
  UINT16 depthOrArraySize;
  UINT16 mipLevels;
  UINT sampleCount;
  UINT sampleQuality;
  UINT flags;
  UINT layout;  // a ResourceLayout
  UINT castableFormatCount;
  UINT reserved60;
  const UINT* castableFormats;
  UINT mipRegionWidth;
  UINT mipRegionHeight;
  UINT mipRegionDepth;
  UINT rowMajorPitch;  // row-major textures: the runtime's pitches, 0 for the host's
  UINT64 rowMajorSlicePitch;
};
static_assert(sizeof(CreateResourceArgs) == 96 || sizeof(void*) != 8);
static_assert(offsetof(CreateResourceArgs, layout) == 52);

// The 0109 and 0111 forms add members the driver does not offer; a non-zero
// value there refuses the record.
struct CreateResourceArgs0109 {
  CreateResourceArgs shared;
  UINT64 extension;
};
struct CreateResourceArgs0111 {
  CreateResourceArgs shared;
  UINT64 extension;
  UINT64 reserved104;
};
inline constexpr UINT kLayoutRefusedBy111 = 4;

// The answer of the resource allocation-info queries.
struct ResourceAllocationInfo {
  UINT64 size;
  UINT64 reserved8;
  UINT64 reserved16;
  UINT alignment;
  UINT one28;
  UINT one32;
  UINT layout;
};
static_assert(sizeof(ResourceAllocationInfo) == 40);

struct SubresourceInfo {
  UINT64 offset;
  UINT64 rowPitch;
  UINT64 depthPitch;
  UINT64 reserved24;
};
static_assert(sizeof(SubresourceInfo) == 32);

// ---- Runtime allocations of shared surfaces ---------------------------------

struct AllocationInfo {
  UINT allocation;  // out
  UINT flags;       // bit 0: primary
  const void* privateDriverData;
  UINT privateDriverDataSize;
  UINT reserved20;
};
inline constexpr UINT kAllocationPrimary = 1;

}  // namespace orq::ddi

namespace orq::ddi {

// The records of the runtime's allocate and deallocate callbacks.
struct AllocateRecord {
  const void* privateDriverData;
  UINT privateDriverDataSize;
  UINT allocationCount;
  void* runtimeResource;
  AllocationInfo* allocations;
};
struct DeallocateRecord {
  void* runtimeResource;
  UINT allocationCount;
  UINT reserved12;
  const UINT* allocations;
  UINT flags;
  UINT reserved28;
};
inline constexpr UINT kDeallocateResource = 3;

// One allocation of an opened heap, and the open arguments.
struct OpenAllocationInfo {
  UINT allocation;
  UINT privateDriverDataSize;
  const void* privateDriverData;
};
struct OpenHeapArgs {
  UINT allocationCount;
  UINT reserved4;
  const OpenAllocationInfo* allocations;
};

// ---- Residency --------------------------------------------------------------

enum HandleType : UINT {
  kHandleDeviceObject = 21,
  kHandleFence = 23,
  kHandleDescriptorHeap = 24,
  kHandleHeap = 25,
  kHandleQueryHeap = 27,
  kHandleVideoDecoderHeap = 30,
  kHandleVideoProcessor = 32,
  kHandleResource = 34,
  kHandleVideoDecoder = 39,
  kHandleOwnedObject = 40,
  kHandleVideoEncoder = 48,
  kHandleVideoEncoderHeap = 49,
};

struct HandleAndType {
  void* handle;
  UINT type;
};

// The paging fence outputs are answered 0: residency changes take effect
// with the call.
struct MakeResidentArgs {
  UINT flags;  // 1: the caller does not wait
  UINT objectCount;
  const HandleAndType* objects;
  UINT64 pagingFenceValue;  // out
  UINT64* pagingFence;      // out, with flags 1
};
struct EvictArgs {
  UINT flags;
  UINT objectCount;
  const HandleAndType* objects;
};
struct OfferResourcesArgs {
  UINT objectCount;
  UINT priority;
  const HandleAndType* objects;
  UINT flags;
  UINT reserved20;
};
struct ReclaimResourcesArgs {
  UINT objectCount;
  UINT flags;
  const HandleAndType* objects;
  UINT* discarded;          // one per object
  UINT64 pagingFenceValue;  // out
  UINT64* pagingFence;      // out, with flags 1
};

// The records of the runtime's kernel callbacks the residency entries use;
// each names one allocation.
struct KernelOfferArgs {
  const UINT* allocations;
  UINT allocationCount;
  UINT priority;
};
struct KernelReclaimArgs {
  const UINT* allocations;
  UINT allocationCount;
  UINT reserved12;
  UINT* discarded;  // one per allocation
};
struct KernelPriorityArgs {
  const UINT* allocations;
  UINT allocationCount;
  UINT priority;
};
struct KernelResidencyArgs {
  const UINT* allocations;
  UINT allocationCount;
  UINT reserved12;
  UINT* status;  // one per allocation, 1 to 3
};

// The DXGI residency records; each names the driver device.
struct DxgiOfferArgs {
  void* device;
  void* const* resources;
  UINT resourceCount;
  UINT priority;
};
struct DxgiReclaimArgs {
  void* device;
  void* const* resources;
  UINT resourceCount;
  UINT reserved20;
  UINT* discarded;
};
struct DxgiPriorityArgs {
  void* device;
  void* resource;
  UINT priority;
  UINT reserved20;
};
struct DxgiResidencyArgs {
  void* device;
  void* const* resources;
  UINT* status;
  UINT resourceCount;
  UINT reserved28;
};
struct DxgiTrimArgs {
  void* device;
  UINT64 trim;
};

// The debug layer's view of the memory behind an object.
struct DebugAddressRange {
  UINT reserved0;
  UINT reserved4;
  UINT64 start;
  UINT64 end;
};
struct DebugAllocation {
  UINT reserved0;
  UINT allocation;
  UINT64 offset;
  UINT64 size;
};

// ---- Presentation -----------------------------------------------------------

// What present answers for a surface it cannot present or copy.
inline constexpr HRESULT kDxgiErrorUnsupported = HRESULT(0x887A0004u);

struct PresentSurface {
  void* resource;
  UINT subresource;
  UINT reserved12;
};
struct PresentArgs {
  const PresentSurface* sources;
  UINT sourceCount;
  UINT reserved12;
  void* destination;
  UINT flags24;  // a copy is only recorded while this is 0
  UINT dirtyRectCount;
  const RECT* dirtyRects;
};
static_assert(offsetof(PresentArgs, flags24) == 24 || sizeof(void*) != 8);

// What present answers: the allocations presented and whether a copy was
// recorded.
struct PresentOutput {
  UINT sourceAllocation;
  BYTE reserved4[256];
  UINT destinationAllocation;  // byte 260
  BYTE reserved264[256];
  UINT copied;  // byte 520
  UINT one;     // byte 524
  BYTE reserved528[8];
};
static_assert(sizeof(PresentOutput) == 536 && offsetof(PresentOutput, destinationAllocation) == 260 &&
              offsetof(PresentOutput, copied) == 520 && offsetof(PresentOutput, one) == 524);
struct PresentContexts {
  UINT64 context;
  BYTE reserved8[520];
};
static_assert(sizeof(PresentContexts) == 528);
struct PresentHardwareQueues {
  BYTE reserved[528];
};
static_assert(sizeof(PresentHardwareQueues) == 528);

struct BltArgs {
  void* destination;
  UINT destinationSubresource;
  RECT destinationRect;
  void* source;
  UINT sourceSubresource;
  RECT sourceRect;
  UINT mode;  // 1: a plain copy
};

}  // namespace orq::ddi
