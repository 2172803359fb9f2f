// Resource descriptions: the projection of the runtime's resource arguments
// into the host's texture description, the host's allocation sizes, and the
// runtime's allocation-info and object-size queries.
#include <algorithm>
#include <bit>
#include <cstring>

#include "driver/ddi/ddi-arithmetic.h"
#include "driver/ddi/ddi-descriptors.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-resources.h"
#include "protocol/capability-words.h"

namespace orq::ddi {
namespace {

// A buffer placed at the multisample alignment: the host is asked for the
// default one and the answer is raised to it.
constexpr std::uint64_t kLargeBufferAlignment = D3D12_DEFAULT_MSAA_RESOURCE_PLACEMENT_ALIGNMENT;
// Formats at or above this limit are refused by project, which keeps one bit for each format below
// it, in three 64-bit words.
constexpr std::uint32_t kCastableFormatLimit = 192;

// NV12, P010 and P016 have consecutive DXGI values, so a range check covers the three.
bool videoFormat(std::uint32_t format) {
  return format >= DXGI_FORMAT_NV12 && format <= DXGI_FORMAT_P016;
}

// The driver's flags of a description from the DDI's.
std::uint32_t descriptionFlags(std::uint32_t ddi) {
  // These two bits have the same value on both sides and are copied as they are; the others are
  // translated one by one.
  std::uint32_t flags = ddi & (kDdiResourceRenderTarget | kDdiResourceDepthStencil);
  if (ddi & kDdiResourceUnorderedAccess) flags |= kResourceUnorderedAccess;
  if (ddi & kDdiResourceSimultaneousAccess) flags |= kResourceSimultaneous;
  if (ddi & kDdiResourceTightAlignment) flags |= kResourceTightAlignment;
  if (ddi & kDdiResourceRaytracingStructure) flags |= kResourceRaytracing;
  if (ddi & kDdiResourceCrossAdapter) flags |= kResourceShared;
  // The DDI bit denies shader access while the driver's bit grants it, so the sense is inverted
  // here.
  if (!(ddi & kDdiResourceDenyShaderResource)) flags |= kResourceShaderResource;
  return flags;
}

}  // namespace

// Counts the levels down to 1x1 from the bit width of the largest extent: 1000x300 gives
// bit_width(1000) = 10 levels. Depth counts for 3D textures alone, because array slices do not
// shrink from level to level. Zero extents still give one level.
std::uint32_t fullMipChain(const TextureDescription& d) {
  std::uint64_t extent = std::max<std::uint64_t>(d.width, d.height);
  if (d.dimension == kResourceTexture3D) extent = std::max<std::uint64_t>(extent, d.depthOrArraySize);
  return std::uint32_t(std::bit_width(std::max<std::uint64_t>(extent, 1)));
}

// A mip count of zero asks for the full chain.
std::uint32_t mipCount(const TextureDescription& d) {
  return d.mipLevels ? d.mipLevels : fullMipChain(d);
}

// Both the capability and a nonzero host option are needed. Creation and the allocation-info query
// apply this same test, so a size is not reported for a resource that creation would then refuse
// on this ground.
bool tightAlignmentAllowed(const GpuPvTransport& transport) {
  return holds(transport.capabilitiesA(), kCapabilityLevelD) && transport.hostOption() != 0;
}

// Textures of these kinds are not laid out linearly on a CPU-mapped heap; resource creation places
// them in a separate texture heap instead.
bool needsTextureHeap(const TextureDescription& d) {
  return (d.flags & kResourceDepthStencil) || d.sampleCount > 1 || isSamplerFeedbackFormat(d.format);
}

// Checks the arguments and translates them in one pass. On false, d may be partly filled and must
// not be used.
bool project(const CreateResourceArgs& args, TextureDescription& d) {
  d = {};
  if (args.type < kResourceBuffer || args.type > kResourceTexture3D || args.width == 0 ||
      (args.flags & ~kDdiResourceKnownFlags) || (args.castableFormatCount && !args.castableFormats))
    return false;
  const bool buffer = args.type == kResourceBuffer;
  if (buffer) {
    // A buffer has one accepted shape: a single row of bytes whose length is the width, with no
    // format and a row-major layout.
    if (args.height != 1 || args.format != 0 || args.sampleCount != 1 || args.sampleQuality != 0 ||
        args.layout != kLayoutRowMajor || args.depthOrArraySize != 1 || args.mipLevels != 1)
      return false;
    d.layout = kLayoutRowMajor;
  } else {
    if (args.layout != kLayoutDriverChosen && args.layout != kLayoutRowMajor &&
        args.layout != kLayoutSwizzle64K && args.layout != kDdiLayout64KStandardSwizzle)
      return false;
    // The standard 64K swizzle is accepted but not passed on: it becomes the driver-chosen layout,
    // like any accepted value other than the two named here.
    d.layout = args.layout == kLayoutSwizzle64K ? kLayoutSwizzle64K
               : args.layout == kLayoutRowMajor ? kLayoutRowMajor
                                                : kLayoutDriverChosen;
  }
  d.width = args.width;
  d.height = args.height;
  d.dimension = args.type;
  d.format = args.format;
  d.depthOrArraySize = args.depthOrArraySize;
  d.mipLevels = args.mipLevels;
  d.sampleCount = args.sampleCount;
  d.sampleQuality = args.sampleQuality;
  d.flags = descriptionFlags(args.flags);
  // Raytracing structures live in buffers, so a texture that carries the flag is refused.
  if ((args.flags & kDdiResourceRaytracingStructure) && !buffer) return false;

  const std::uint32_t reference =
      args.flags & (kDdiResourceVideoDecodeReference | kDdiResourceVideoEncodeReference);
  if (reference) {
    constexpr std::uint32_t kVideoRefused = 0x93;
    // A reference texture serves decoding or encoding, not both, and must be a 2D texture with one
    // mip level and one sample.
    if (reference == (kDdiResourceVideoDecodeReference | kDdiResourceVideoEncodeReference) ||
        args.type != kResourceTexture2D || args.mipLevels != 1 || args.sampleCount != 1 ||
        (args.flags & kVideoRefused) || (args.flags & kDdiResourceSamplerFeedback))
      return false;
    if (!videoFormat(args.format) && args.format != DXGI_FORMAT_AYUV && args.format != DXGI_FORMAT_Y410 &&
        args.format != DXGI_FORMAT_YUY2 && args.format != DXGI_FORMAT_Y210)
      return false;
    // A reference texture keeps shader access whatever descriptionFlags derived from the deny bit.
    d.flags |= kResourceShaderResource;
  } else if (isSamplerFeedbackFormat(args.format)) {
    // The mip region is copied for feedback formats alone and stays zero otherwise. It has to be
    // in d before feedbackMapLayout, which works from d and decides whether the map is valid.
    d.mipRegionWidth = args.mipRegionWidth;
    d.mipRegionHeight = args.mipRegionHeight;
    d.mipRegionDepth = args.mipRegionDepth;
    d.flags |= kResourceSimultaneous;
    FeedbackMapLayout layout;
    if (args.castableFormatCount || !feedbackMapLayout(d, layout)) return false;
  } else if (args.flags & kDdiResourceSamplerFeedback) {
    // The sampler-feedback flag without a feedback format is a contradiction and is refused.
    return false;
  }

  // Bit set of the castable formats met so far. Duplicates are dropped and first-seen order is
  // kept: 28, 28, 29 is stored as 28, 29. Format 87, for example, is bit 23 of word 1.
  std::uint64_t seen[kCastableFormatLimit / 64] = {};
  for (std::uint32_t i = 0; i < args.castableFormatCount; ++i) {
    const std::uint32_t format = args.castableFormats[i];
    if (format >= kCastableFormatLimit) return false;
    std::uint64_t& word = seen[format / 64];
    if (word & (1ull << (format % 64))) continue;
    word |= 1ull << (format % 64);
    d.castableFormats[d.castableFormatCount++] = format;
  }
  return true;
}

// Asks the host for an optimal size, or for a linear one when rowMajor is given for a texture. The
// outputs are preset to an impossible size and the default alignment, so an early refusal leaves
// no stale values behind.
HRESULT queryDdiAllocation(Device& device, const TextureDescription& d, std::uint64_t alignment,
                           std::uint64_t& size, std::uint64_t& alignmentOut, const RowMajorLayout* rowMajor,
                           LinearTextureLayout* layout) {
  size = ~0ull;
  alignmentOut = D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT;
  if (layout) *layout = {};
  GpuPvTransport& transport = device.transport;
  if (!rowMajor || d.dimension == kResourceBuffer) {
    // Example: a 5 MiB buffer wanted at 4 MiB is queried at 64 KiB, then reported as 8 MiB aligned
    // to 4 MiB.
    const bool large = d.dimension == kResourceBuffer && alignment == kLargeBufferAlignment;
    HRESULT hr = transport.queryAllocation(d, large ? D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT : alignment,
                                           size, alignmentOut);
    if (FAILED(hr) || !large) return hr;
    alignmentOut = kLargeBufferAlignment;
    return roundUpChecked(size, kLargeBufferAlignment, size) ? hr : E_INVALIDARG;
  }
  // Zero means the default of 64 KiB; apart from that, a linear texture may ask for 4 KiB but
  // nothing else.
  const std::uint64_t wanted = alignment ? alignment : D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT;
  if (wanted != D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT &&
      wanted != D3D12_SMALL_RESOURCE_PLACEMENT_ALIGNMENT)
    return E_INVALIDARG;
  LinearTextureLayout linear;
  if (HRESULT hr = transport.queryLinearTextureLayout(d, linear, rowMajor->rowPitch, rowMajor->slicePitch);
      FAILED(hr))
    return hr;
  // A linear size of 70000 becomes 73728 at 4 KiB alignment and 131072 at 64 KiB. A sum that
  // overflows is refused.
  if (!roundUpChecked(linear.totalSize, wanted, size)) return E_INVALIDARG;
  alignmentOut = wanted;
  if (layout) *layout = linear;
  return S_OK;
}

// Bytes per pixel of the first plane; zero marks a format that cannot be a standard surface. For
// NV12 and P010 the chroma plane is not included, and presentableSize adds it as extra rows.
std::uint32_t surfaceFormatBytes(std::uint32_t format) {
  switch (format) {
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
      return 8;
    case DXGI_FORMAT_R10G10B10A2_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_B8G8R8X8_UNORM:
      return 4;
    case DXGI_FORMAT_R8G8_UNORM:
    case DXGI_FORMAT_P010:
      return 2;
    case DXGI_FORMAT_R8_UNORM:
    case DXGI_FORMAT_A8_UNORM:
    case DXGI_FORMAT_NV12:
      return 1;
    default:
      return 0;
  }
}

// Decides whether a texture is a plain single-image 2D surface. Both the presentation size query
// and the choice of a shared surface for committed resources rest on it, so widening it changes
// both.
bool standardSurface(const TextureDescription& d, bool allowVideoFormats) {
  if (d.dimension != kResourceTexture2D || d.width < 1 || d.width > 16384 || d.height < 1 ||
      d.height > 16384 || d.depthOrArraySize != 1 || d.mipLevels != 1 || d.sampleCount != 1 ||
      d.sampleQuality != 0 || (d.flags & ~0x29u))
    return false;
  const bool target = d.flags & kResourceRenderTarget, shared = d.flags & kResourceShared;
  switch (d.format) {
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
    case DXGI_FORMAT_R10G10B10A2_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_B8G8R8X8_UNORM:
      return target;
    // These narrow formats must be shared as well as render targets, unlike the formats above.
    case DXGI_FORMAT_R8G8_UNORM:
    case DXGI_FORMAT_R8_UNORM:
    case DXGI_FORMAT_A8_UNORM:
      return shared && target;
    case DXGI_FORMAT_NV12:
    case DXGI_FORMAT_P010:
      // The chroma plane has half the width and height, so both extents must be even.
      return allowVideoFormats && d.width % 2 == 0 && d.height % 2 == 0 && d.layout == 0 &&
             d.castableFormatCount == 0 && shared && !(d.flags & kResourceShaderResource);
    default:
      return false;
  }
}

// ---- DDI entries ----------------------------------------------------------------

ResourceAllocationInfo defaultAllocationInfo() {
  ResourceAllocationInfo info = {};
  // This size is how D3D12 reports a failed allocation-info query, so the untouched default
  // already is the refusal.
  info.size = ~0ull;
  info.alignment = D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT;
  info.one28 = info.one32 = 1;
  return info;
}

namespace {

// The size of a standard surface as the presentation path lays it out, or
// false when it is not one the query may answer itself.
bool presentableSize(Device& device, const TextureDescription& d, std::uint64_t& size) {
  const std::uint32_t bytes = surfaceFormatBytes(d.format);
  if (d.layout == kLayoutRowMajor ||
      !standardSurface(d, holds(device.transport.capabilitiesB(), kCapBVideoSurfaces)) ||
      d.width * bytes > 0xFFFFFFFFull)
    return false;
  // Rows are padded to 256 bytes. NV12 at 1920x1080 has a pitch of 2048 and 1080 + 540 rows,
  // 3317760 bytes in all, which rounds up to 3342336 at 64 KiB.
  const std::uint64_t pitch = (d.width * bytes + 255) & ~0xFFull;
  const std::uint64_t rows =
      d.height + (d.format == DXGI_FORMAT_NV12 || d.format == DXGI_FORMAT_P010 ? d.height / 2 : 0);
  return roundUpChecked(rows * pitch, D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT, size);
}

UINT allocationLayout(Device& device, const TextureDescription& d, bool rowMajorLayout) {
  if (d.dimension == kResourceBuffer) return 1;
  if (rowMajorLayout) return 1;
  // Without the placement capability a swizzled texture is reported like any other optimal
  // texture.
  if (d.layout == kLayoutSwizzle64K && holds(device.transport.capabilitiesB(), kCapBPlacementFlag)) return 2;
  return 256;
}

void writeAllocationInfo(void* out, const ResourceAllocationInfo& info) {
  if (out) std::memcpy(out, &info, sizeof info);
}

// Starts from the refusal answer and returns it unchanged at each failed step; info is filled at
// the end alone.
ResourceAllocationInfo allocationInfo(Device* device, const CreateResourceArgs* args,
                                      UINT optimizationFlags) {
  ResourceAllocationInfo info = defaultAllocationInfo();
  TextureDescription d;
  if (!device || !args || !project(*args, d)) return info;
  if ((d.flags & kResourceTightAlignment) && !tightAlignmentAllowed(device->transport)) return info;
  std::uint64_t size = 0, alignment = D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT;
  constexpr UINT kOptimizeForPresentation = 8;
  // A shared surface meant for presentation is sized here without asking the host, at the preset
  // 64 KiB alignment. When presentableSize declines, the host query below takes over and
  // overwrites size.
  if ((optimizationFlags & kOptimizeForPresentation) && (d.flags & kResourceShared) &&
      presentableSize(*device, d, size)) {
    if (size > 0x1000FFFF) return info;
  } else if (const RowMajorLayout rowMajor = {args->rowMajorPitch, args->rowMajorSlicePitch};
             FAILED(queryDdiAllocation(*device, d, 0, size, alignment,
                                       d.layout == kLayoutRowMajor ? &rowMajor : nullptr, nullptr))) {
    return info;
  }
  // The reported alignment is a 32-bit field, so a larger value would be cut off. An unusable
  // alignment also spoils the size, which then ends as the refusal value.
  if (alignment == 0 || !std::has_single_bit(alignment) || alignment >= (1ull << 32)) {
    alignment = D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT;
    size = ~0ull;
  }
  if (!roundUpChecked(size, alignment, info.size)) info.size = ~0ull;
  info.alignment = UINT(alignment);
  info.layout = allocationLayout(*device, d, d.layout == kLayoutRowMajor);
  return info;
}

// Absent arguments are not a refusal: a call may concern a heap alone.
template <class Record>
bool refusedExtension(const Record* args) {
  return args && args->extension != 0;
}

}  // namespace

HeapAndResourceSizes resourceSizes(Device* device, const CreateHeapArgs* heapArgs,
                                   const CreateResourceArgs* resourceArgs, const void* protectedSession) {
  // These are the bytes the runtime sets aside for the objects that creation constructs in place.
  // Zeros refuse a protected session, which creation refuses too.
  if (!device || protectedSession) return {0, 0};
  return {heapArgs ? sizeof(HeapObject) : 0, resourceArgs ? sizeof(Resource) : 0};
}

HeapAndResourceSizes resourceSizes109(Device* device, const CreateHeapArgs* heapArgs,
                                      const CreateResourceArgs0109* resourceArgs,
                                      const void* protectedSession) {
  if (refusedExtension(resourceArgs)) return {0, 0};
  return resourceSizes(device, heapArgs, resourceArgs ? &resourceArgs->shared : nullptr, protectedSession);
}

HeapAndResourceSizes resourceSizes111(Device* device, const CreateHeapArgs* heapArgs,
                                      const CreateResourceArgs0111* resourceArgs,
                                      const void* protectedSession) {
  // This version also refuses one layout value, as its creation and allocation-info entries do.
  if (refusedExtension(resourceArgs) || (resourceArgs && resourceArgs->shared.layout == kLayoutRefusedBy111))
    return {0, 0};
  return resourceSizes(device, heapArgs, resourceArgs ? &resourceArgs->shared : nullptr, protectedSession);
}

void resourceAllocationInfo(Device* device, const CreateResourceArgs* args, UINT optimizationFlags, UINT,
                            ResourceAllocationInfo* info) {
  writeAllocationInfo(info, allocationInfo(device, args, optimizationFlags));
}

void resourceAllocationInfo109(Device* device, const CreateResourceArgs0109* args, UINT optimizationFlags,
                               UINT nodeMask, ResourceAllocationInfo* info) {
  // A refusal is still written out, so the caller does not read an unset record.
  if (refusedExtension(args)) return writeAllocationInfo(info, defaultAllocationInfo());
  resourceAllocationInfo(device, args ? &args->shared : nullptr, optimizationFlags, nodeMask, info);
}

void resourceAllocationInfo111(Device* device, const CreateResourceArgs0111* args, UINT optimizationFlags,
                               UINT nodeMask, ResourceAllocationInfo* info) {
  if (refusedExtension(args) || (args && args->shared.layout == kLayoutRefusedBy111))
    return writeAllocationInfo(info, defaultAllocationInfo());
  resourceAllocationInfo(device, args ? &args->shared : nullptr, optimizationFlags, nodeMask, info);
}

// Answers from what creation recorded in the resource, without asking the host. An unknown handle
// gets the refusal answer.
void existingResourceAllocationInfo(Device* device, void* handle, ResourceAllocationInfo* info) {
  ResourceAllocationInfo answer = defaultAllocationInfo();
  if (Resource* resource = device ? ownResource(*device, handle) : nullptr) {
    answer.size = resource->allocationSize;
    answer.alignment = UINT(resource->alignment);
    // A nonzero linear total is the mark of a texture that was created linear.
    answer.layout = allocationLayout(*device, resource->description, resource->linearLayout.totalSize != 0);
  }
  writeAllocationInfo(info, answer);
}

void textureLayouts111(Device*, const void*, UINT* count, void*) {
  // No layouts are listed; the other arguments are not read.
  if (count) *count = 0;
}

}  // namespace orq::ddi
