// Shared surfaces: heaps and resources that live in runtime allocations so
// that other processes and presentation can reach them, the registration of
// host heaps the host offers for sharing, and the opening of heaps and
// surfaces made elsewhere. A descriptor that comes from another process is
// copied once and checked whole before anything is made from it.
#include <bit>
#include <cstring>
#include <new>

#include "driver/ddi/ddi-arithmetic.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-resources.h"
#include "protocol/capability-words.h"

namespace orq::ddi {
namespace {

// Builds, checks and opens the fixed-size descriptor that stands for a shared surface or heap. Its
// kind decides how two words are read: word16 holds width and height for a texture but the
// buffer's byte size for a heap, and word24 holds format and pitch or buffer flags and alignment.
// Creation reserves with the backend, allocates through the runtime and then imports; registration
// offers an existing host heap to the runtime in the same way. Opening runs twice over the same
// arguments, once for sizes and once for the objects, and both passes share openedAllocation and
// classifyOpenedSurface so that they agree.
constexpr std::uint32_t kSurfaceAligned64K = 1;
constexpr std::uint32_t kSurfaceAligned4K = 2;
constexpr std::uint32_t kSurfaceUsageShared = 0x2;
constexpr std::uint32_t kHeapSurfaceUsage = 64;
constexpr std::uint64_t kMaxSurfaceBytes = 0x10000000;
// An exclusive bound, one 64 KiB step above kMaxSurfaceBytes. Sizes rounded to 64 KiB that stay
// below it are therefore at most 0x10000000, the same maximum validSurface applies.
constexpr std::uint64_t kSurfaceSizeLimit = 0x10010000;
constexpr std::uint32_t kSlotLimit = 0x1FFFBFF;
// Description flags a shared buffer may carry.
constexpr std::uint32_t kBufferFlagsKnown =
    kResourceRenderTarget | kResourceDepthStencil | kResourceSimultaneous | kResourceShaderResource |
    kResourceUnorderedAccess | kResourceShared | kResourceRaytracing | kResourceTightAlignment;

bool videoSurfaceFormat(std::uint32_t format) {
  return format == DXGI_FORMAT_NV12 || format == DXGI_FORMAT_P010;
}

std::uint32_t lowWord(std::uint64_t word) {
  return std::uint32_t(word);
}
std::uint32_t highWord(std::uint64_t word) {
  return std::uint32_t(word >> 32);
}

// Rounds the row up to a multiple of 256 bytes: 100 pixels of 4 bytes are 400 bytes and give 512,
// while 1920 pixels give 7680 unchanged. Width is widened first so the product cannot wrap in 32
// bits.
std::uint64_t surfaceRowPitch(std::uint32_t width, std::uint32_t bytes) {
  return (std::uint64_t(width) * bytes + 255) & ~0xFFull;
}

// The video formats carry a half-height second plane below the first, so 1080 rows become 1620.
std::uint64_t surfaceRows(std::uint32_t height, std::uint32_t format) {
  return height + (videoSurfaceFormat(format) ? height / 2 : 0);
}

bool sameSurface(const OrqStandardSurface& a, const OrqStandardSurface& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Asks the runtime for the allocation of a surface: one allocation whose
// private data, like the call's own, is the descriptor.
HRESULT allocateThroughRuntime(Device& device, void* runtimeResource, OrqStandardSurface& surface,
                               bool primary, std::uint32_t& allocation) {
  // The runtime receives a writable pointer to the descriptor, so it may change it during the
  // call; callers keep their own copy from before. The handle is copied out even when the call
  // fails, which lets registerNativeAllocation tell whether one was made.
  allocation = 0;
  AllocationInfo info = {0, primary ? kAllocationPrimary : 0u, &surface, sizeof surface, 0};
  AllocateRecord record = {&surface, sizeof surface, 1, runtimeResource, &info};
  HRESULT hr = device.coreCallbacks.allocate(&record);
  allocation = info.allocation;
  return hr;
}

// Sets the flag even for a zero handle; callers test the handle after recording it, so an error
// found then still leaves the heap knowing its allocation.
void recordAllocation(HeapState& heap, void* runtimeResource, std::uint32_t allocation) {
  heap.runtimeResource = runtimeResource;
  heap.runtimeAllocation = allocation;
  heap.hasRuntimeAllocation = true;
}

// Both callbacks are required, so nothing is allocated that could not be given back.
bool runtimeAllocates(const Device& device) {
  return device.coreCallbacks.allocate && device.coreCallbacks.deallocate;
}

// The native-heap descriptor of another process: its shape and bounds.
bool validNativeHeap(const OrqStandardSurface& s) {
  // A size of 0 means the heap has no buffer over it, and then the buffer flags must be 0 too. The
  // top bit of usage is ignored, so 64 and 0x80000040 both pass. Alignment may be 0, which opening
  // replaces by the default for the buffer, or a power of two.
  const std::uint64_t bufferSize = s.word16;
  const std::uint32_t bufferFlags = lowWord(s.word24), alignment = highWord(s.word24);
  return orqMagicIs(s.magic, kOrqSurfaceMagic) && s.version == 1 && s.kind == kOrqSurfaceKindHeap &&
         (s.usage & 0x7FFFFFFF) == kHeapSurfaceUsage && s.objectId != 0 && s.owner != 0 && s.slot == 0 &&
         s.size != 0 && s.size >= bufferSize && (bufferFlags == 0 || bufferSize != 0) &&
         (bufferFlags & ~kBufferFlagsKnown) == 0 && (alignment == 0 || std::has_single_bit(alignment));
}

// The one allocation of open arguments, when they have the shape an opened
// heap needs; its descriptor is copied out.
bool openedAllocation(const OpenHeapArgs* args, OrqStandardSurface& surface, std::uint32_t& allocation) {
  if (!args || args->allocationCount != 1 || !args->allocations) return false;
  const OpenAllocationInfo& info = args->allocations[0];
  // The size must match exactly, which keeps the copy below inside the private data.
  if (info.allocation == 0 || info.privateDriverDataSize != sizeof surface || !info.privateDriverData)
    return false;
  std::memcpy(&surface, info.privateDriverData, sizeof surface);
  allocation = info.allocation;
  return true;
}

}  // namespace

// Accepts a texture descriptor only if its pitch and size equal what its width, height and format
// give, so later code can use the packed values without computing them again.
bool validSurface(const OrqStandardSurface& s) {
  const std::uint32_t width = lowWord(s.word16), height = highWord(s.word16);
  const std::uint32_t format = lowWord(s.word24), pitch = highWord(s.word24);
  const std::uint32_t bytes = surfaceFormatBytes(format);
  if (bytes == 0 || width < 1 || width > 16384 || height < 1 || height > 16384 ||
      (s.kind != kSurfaceAligned64K && s.kind != kSurfaceAligned4K) || s.usage > 3)
    return false;
  // Video surfaces exist only with 64 KiB alignment and the shared usage alone, and both sides
  // must be even because the second plane is halved.
  if (videoSurfaceFormat(format) &&
      (s.kind != kSurfaceAligned64K || s.usage != kSurfaceUsageShared || width % 2 || height % 2))
    return false;
  if (!orqMagicIs(s.magic, kOrqSurfaceMagic) || s.version != 1) return false;
  if (pitch != (surfaceRowPitch(width, bytes) & 0xFFF00)) return false;
  std::uint64_t size;
  // For 1920x1080 at 4 bytes a pixel, 7680 * 1080 is 8294400 bytes: already a multiple of 4 KiB,
  // but rounded up to 8323072 for 64 KiB. The stored size must equal the result exactly, and a
  // rounding that overflows is refused.
  if (!roundUpChecked(std::uint64_t(pitch) * surfaceRows(height, format),
                      s.kind == kSurfaceAligned4K ? D3D12_SMALL_RESOURCE_PLACEMENT_ALIGNMENT
                                                  : D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT,
                      size) ||
      s.size != size || size > kMaxSurfaceBytes)
    return false;
  return s.objectId >= 1 && s.objectId <= 0xFFFFFFFF && s.owner != 0 && s.slot < kSlotLimit;
}

// Heaps and textures are told apart by kind before any other field is read, since the packed words
// differ. A malformed descriptor and one whose capability the host lacks both give kNone.
OpenedKind classifyOpenedSurface(const OrqStandardSurface& surface, std::uint64_t capabilitiesB) {
  if (surface.kind == kOrqSurfaceKindHeap)
    return holds(capabilitiesB, kCapBHeapSurfaces) && validNativeHeap(surface) ? OpenedKind::kNativeHeap
                                                                               : OpenedKind::kNone;
  if (!validSurface(surface)) return OpenedKind::kNone;
  if (videoSurfaceFormat(lowWord(surface.word24)) && !holds(capabilitiesB, kCapBVideoSurfaces))
    return OpenedKind::kNone;
  return OpenedKind::kTextureSurface;
}

HRESULT createSurface(Device& device, const CreateHeapArgs& heapArgs, void* heapMemory, void* runtimeResource,
                      const TextureDescription& d, void* resourceMemory) {
  GpuPvTransport& transport = device.transport;
  // Everything refused here is refused before a reservation exists, so there is nothing to undo.
  // Node masks may be 0 or 1.
  if (!standardSurface(d, holds(transport.capabilitiesB(), kCapBVideoSurfaces)) ||
      (d.format == DXGI_FORMAT_A8_UNORM && !holds(transport.capabilitiesA(), kCapAAlphaSurfaces)) ||
      heapArgs.creationNodeMask > 1 || heapArgs.visibleNodeMask > 1 || !runtimeAllocates(device) ||
      !heapMemory || !resourceMemory)
    return DXGI_ERROR_UNSUPPORTED;
  auto heap = std::make_shared<HeapState>(&device);
  heap->kind = kSharedSurface;
  OrqStandardSurface& surface = heap->surface;
  std::memcpy(surface.magic, kOrqSurfaceMagic, sizeof surface.magic);
  surface.version = 1;
  surface.kind = kSurfaceAligned64K;
  const std::uint64_t pitch = surfaceRowPitch(std::uint32_t(d.width), surfaceFormatBytes(d.format));
  // Width goes in the low half and height in the high half: 1920x1080 packs as 0x0000043800000780.
  // The next line packs format and pitch the same way.
  surface.word16 = d.width | std::uint64_t(d.height) << 32;
  surface.word24 = d.format | pitch << 32;
  surface.usage = (d.flags & kResourceShared) ? kSurfaceUsageShared : 0;
  if (!roundUpChecked(pitch * surfaceRows(d.height, d.format), D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT,
                      surface.size) ||
      surface.size >= kSurfaceSizeLimit)
    return E_OUTOFMEMORY;

  if (HRESULT hr = transport.backend().reserveSurface(&surface); FAILED(hr)) return hr;
  // Taken before the runtime sees the descriptor, so a cancellation names exactly what was
  // reserved even if the runtime changed it.
  const OrqStandardSurface admitted = surface;
  std::uint32_t allocation = 0;
  HRESULT hr = allocateThroughRuntime(device, runtimeResource, surface,
                                      (heapArgs.flags & kHeapFlagShared) != 0, allocation);
  if (FAILED(hr)) {
    transport.backend().cancelSurface(admitted);
    surface = {};
    return hr;
  }
  // Recorded before the checks that follow, so the heap knows its allocation on each later
  // failure.
  recordAllocation(*heap, runtimeResource, allocation);
  // The descriptor has been through the runtime and is checked whole again before the host imports
  // it.
  if (allocation == 0 || !validSurface(surface)) return E_FAIL;
  if (hr = transport.importSurface(surface, heap->hostId); FAILED(hr)) return hr;
  heap->size = surface.size;
  heap->alignment = D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT;

  // Objects are constructed only after the last step that returns an error, so a failure leaves
  // both memory blocks without an object. The resource uses the heap's own host id, as the surface
  // is one host object.
  auto* resource = new (resourceMemory) Resource(&device);
  resource->hostId = heap->hostId;
  resource->size = resource->allocationSize = surface.size;
  resource->alignment = D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT;
  resource->description = d;
  resource->heap = heap;
  // Comes last because the move empties the local pointer; the resource has already taken its
  // share.
  new (heapMemory) HeapObject(std::move(heap));
  return S_OK;
}

// Expects a heap whose descriptor is already filled in and agrees with its host id and size. On
// success the heap either has a runtime allocation or, where the runtime declined, an empty
// descriptor.
HRESULT registerNativeAllocation(HeapState& heap, void* runtimeResource, const TextureDescription* buffer) {
  Device& device = *heap.device;
  OrqStandardSurface& surface = heap.surface;
  if (!runtimeResource || !runtimeAllocates(device) || surface.objectId != heap.hostId ||
      surface.size != heap.size)
    return E_UNEXPECTED;
  // Alignment is stored in the upper 32 bits of word24, so a larger value would be cut off.
  if (heap.alignment > 0xFFFFFFFF || (buffer && buffer->dimension != kResourceBuffer)) return E_INVALIDARG;
  // Without a buffer the low half keeps what it held; with one, both halves are rewritten. No
  // flags and an alignment of 65536 give 0x0001000000000000.
  surface.word24 = (surface.word24 & 0xFFFFFFFF) | heap.alignment << 32;
  if (buffer) {
    surface.word16 = buffer->width;
    surface.word24 = buffer->flags | heap.alignment << 32;
  }
  const OrqStandardSurface admitted = surface;
  std::uint32_t allocation = 0;
  HRESULT hr = allocateThroughRuntime(device, runtimeResource, surface, false, allocation);
  if (FAILED(hr)) {
    // The reservation is cancelled whatever the error was, and the outcome is kept because the
    // fallback below holds only if the cancellation succeeded.
    const HRESULT cancelled = device.transport.backend().cancelSurface(admitted);
    // A runtime that does not take the allocation leaves the heap usable,
    // just not shared.
    if ((hr == E_NOTIMPL || hr == E_INVALIDARG || hr == DXGI_ERROR_UNSUPPORTED) && allocation == 0 &&
        SUCCEEDED(cancelled) && sameSurface(surface, admitted)) {
      // Clearing the descriptor drops the cancelled reservation from the heap.
      surface = {};
      return S_OK;
    }
    return hr;
  }
  recordAllocation(heap, runtimeResource, allocation);
  // Stricter than createSurface: the descriptor must come back byte for byte, not merely valid.
  // The allocation stays recorded even when this fails.
  return allocation != 0 && sameSurface(surface, admitted) ? S_OK : E_UNEXPECTED;
}

// ---- Opening ----------------------------------------------------------------------

HeapAndResourceSizes openedSizes(Device* device, const OpenHeapArgs* args, const void* protectedSession) {
  OrqStandardSurface surface;
  std::uint32_t allocation;
  if (!device || protectedSession || !openedAllocation(args, surface, allocation)) return {0, 0};
  switch (classifyOpenedSurface(surface, device->transport.capabilitiesB())) {
    case OpenedKind::kNativeHeap:
      // A heap without a buffer needs no resource memory, and openHeapAndResource insists on the
      // same pairing.
      return {sizeof(HeapObject), surface.word16 ? sizeof(Resource) : 0};
    case OpenedKind::kTextureSurface:
      return {sizeof(HeapObject), sizeof(Resource)};
    default:
      return {0, 0};
  }
}

HRESULT openHeapAndResource(Device* device, const OpenHeapArgs* args, void* heapMemory, void* runtimeResource,
                            const void* protectedSession, void* resourceMemory) {
  OrqStandardSurface surface;
  std::uint32_t allocation;
  if (!device || protectedSession || !heapMemory || !runtimeResource ||
      !openedAllocation(args, surface, allocation))
    return E_INVALIDARG;
  // Classified afresh from this call's own copy; nothing is carried over from openedSizes.
  const OpenedKind kind = classifyOpenedSurface(surface, device->transport.capabilitiesB());
  if (kind == OpenedKind::kNone) return E_INVALIDARG;
  const std::uint64_t bufferSize = surface.word16;
  // For a heap, resource memory must be present exactly when there is a buffer; a texture surface
  // always needs it.
  if (kind == OpenedKind::kNativeHeap ? (resourceMemory != nullptr) != (bufferSize != 0) : !resourceMemory)
    return E_INVALIDARG;
  GpuPvTransport& transport = device->transport;
  auto heap = std::make_shared<HeapState>(device);
  if (kind == OpenedKind::kNativeHeap) {
    heap->kind = kHostHeap;
    heap->size = surface.size;
    heap->alignment = highWord(surface.word24);
    heap->surface = surface;
    // Changes only the heap's copy, which is the one handed to the import.
    heap->surface.usage &= ~kOrqSurfaceAdmitted;
    if (HRESULT hr = transport.backend().importNativeHeap(heap->surface, heap->hostId); FAILED(hr)) return hr;
    if (bufferSize != 0) {
      const std::uint32_t flags = lowWord(surface.word24);
      std::uint64_t id = 0, gpuAddress = 0;
      // Created before the resource is constructed, so a failure here leaves resourceMemory
      // without an object.
      if (HRESULT hr = transport.createPlacedBuffer(heap->hostId, 0, bufferSize, id, gpuAddress, flags);
          FAILED(hr))
        return hr;
      heap->gpuAddress = gpuAddress;
      heap->gpuSize = bufferSize;
      auto* resource = new (resourceMemory) Resource(device);
      resource->hostId = id;
      resource->gpuAddress = gpuAddress;
      resource->size = resource->allocationSize = bufferSize;
      resource->alignment = heap->alignment ? heap->alignment : D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT;
      resource->description.width = bufferSize;
      resource->description.height = 1;
      resource->description.dimension = kResourceBuffer;
      resource->description.depthOrArraySize = 1;
      resource->description.mipLevels = 1;
      resource->description.sampleCount = 1;
      resource->description.layout = kLayoutRowMajor;
      resource->description.flags = flags;
      resource->heap = heap;
      // The buffer has a host id of its own, separate from the heap's. The texture branch shares
      // the heap's id and leaves this flag alone.
      resource->ownsHostObject = true;
    }
  } else {
    heap->kind = kSharedSurface;
    heap->surface = surface;
    if (HRESULT hr = transport.importSurface(surface, heap->hostId); FAILED(hr)) return hr;
    heap->size = surface.size;
    // The kind, already limited to two values by validSurface, gives back the alignment its size
    // was rounded to.
    heap->alignment = surface.kind == kSurfaceAligned64K ? D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT
                                                         : D3D12_SMALL_RESOURCE_PLACEMENT_ALIGNMENT;
    auto* resource = new (resourceMemory) Resource(device);
    resource->hostId = heap->hostId;
    resource->size = resource->allocationSize = surface.size;
    resource->alignment = heap->alignment;
    TextureDescription& d = resource->description;
    d.width = lowWord(surface.word16);
    d.height = highWord(surface.word16);
    d.dimension = kResourceTexture2D;
    d.format = lowWord(surface.word24);
    d.depthOrArraySize = 1;
    d.mipLevels = 1;
    d.sampleCount = 1;
    // Opened textures are always render targets; the shared flag is added only if the descriptor's
    // usage has that bit.
    d.flags = (surface.usage & kSurfaceUsageShared) ? kResourceShared | kResourceRenderTarget
                                                    : kResourceRenderTarget;
    resource->heap = heap;
  }
  // The runtime releases the allocation of an opening that fails, so the
  // heap takes it only now that nothing can fail.
  recordAllocation(*heap, runtimeResource, allocation);
  new (heapMemory) HeapObject(std::move(heap));
  return S_OK;
}

}  // namespace orq::ddi
