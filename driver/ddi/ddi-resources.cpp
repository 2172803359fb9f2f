// Heaps and resources: committed, placed and reserved resources, heaps on
// their own, the host object each becomes, and where it is placed.
#include "driver/ddi/ddi-resources.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "driver/ddi/ddi-arithmetic.h"
#include "driver/ddi/ddi-descriptors.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "protocol/capability-words.h"

namespace orq::ddi {
namespace {

// Hands a failure to the device for callers that have no return value to carry it, such as
// destructors and void DDI entries.
void report(Device* device, HRESULT hr) {
  if (FAILED(hr) && device) device->setError(hr);
}

constexpr std::uint32_t kPageOption = 0x1000;

bool validAlignment(std::uint64_t alignment) {
  return alignment != 0 && std::has_single_bit(alignment);
}

// One call of createHeapAndResource, step by step.
class Creation {
 public:
  // Stores pointers and references without creating anything, so the arguments must outlive run.
  Creation(Device& device, const CreateHeapArgs* heapArgs, void* heapMemory, void* runtimeResource,
           const CreateResourceArgs* resourceArgs, void* resourceMemory)
      : device_(device),
        transport_(device.transport),
        heapArgs_(heapArgs),
        heapMemory_(heapMemory),
        runtimeResource_(runtimeResource),
        args_(resourceArgs),
        resourceMemory_(resourceMemory) {}
  // A copy would release the same host object a second time.
  Creation(const Creation&) = delete;
  Creation& operator=(const Creation&) = delete;
  // Cleans up when a step fails after the host object was made. finish clears hostId_ once the
  // resource has taken it over, and owns_ is false while the heap state is the owner.
  ~Creation() {
    if (hostId_ && owns_) transport_.release(hostId_);
  }

  // Heap and resource arguments together make a committed resource, resource arguments alone a
  // placed or reserved one, heap arguments alone a bare heap. The steps depend on each other:
  // place sets the limit that measure checks, measure gives the size createHeap may need, and
  // finish writes to the runtime's memory after the last step that can fail.
  HRESULT run() {
    if (args_)
      if (HRESULT hr = describe(); FAILED(hr)) return hr;
    // Shared surfaces branch off before createHeap, which refuses the shared flag.
    if (heapArgs_ && args_ && runtimeResource_ && sharedCommitted())
      return createSurface(device_, *heapArgs_, heapMemory_, runtimeResource_, description_, resourceMemory_);
    // Neither a heap nor a buffer to sit in means a reserved resource, which has no memory of its
    // own.
    if (args_ && !heapArgs_ && !heapMemory_ && !args_->placement.buffer) return reserved();
    if (!heapArgs_)
      if (HRESULT hr = place(); FAILED(hr)) return hr;
    if (args_)
      if (HRESULT hr = measure(); FAILED(hr)) return hr;
    if (heapArgs_)
      if (HRESULT hr = createHeap(); FAILED(hr)) return hr;
    // For a committed texture createHeap has already made the host object, and hostId_ is set;
    // creating here would make a second one.
    if (args_ && !hostId_)
      if (HRESULT hr = createResource(); FAILED(hr)) return hr;
    finish();
    return S_OK;
  }

 private:
  HRESULT describe() {
    if (!project(*args_, description_)) return E_NOTIMPL;
    const TextureDescription& d = description_;
    if ((d.flags & kResourceTightAlignment) && !tightAlignmentAllowed(transport_)) return E_NOTIMPL;
    buffer_ = d.dimension == kResourceBuffer;
    rowMajor_ = !buffer_ && d.layout == kLayoutRowMajor;
    if (rowMajor_) {
      if (!(d.flags & kResourceUnorderedAccess) || d.dimension != kResourceTexture2D || d.mipLevels != 1 ||
          d.depthOrArraySize != 1 || d.sampleCount != 1)
        return E_INVALIDARG;
    } else if (!buffer_ && (d.flags & kResourceUnorderedAccess)) {
      return E_NOTIMPL;
    }
    // Picks the path on a mapped heap: a texture placed in a separate texture heap, or a linear
    // texture in the mapped buffer.
    textureHeap_ = !buffer_ && needsTextureHeap(d);
    // With the placement capability, a committed 64K-swizzled texture gets a host heap with the
    // texture placed in it, instead of a texture that is its own heap.
    swizzledHostHeap_ =
        d.layout == kLayoutSwizzle64K && holds(transport_.capabilitiesB(), kCapBPlacementFlag);
    return S_OK;
  }

  // A committed resource that must be a runtime-visible shared surface.
  bool sharedCommitted() const {
    // The shared flag decides alone; from here on the description has to qualify.
    if (heapArgs_->flags & kHeapFlagShared) return true;
    const TextureDescription& d = description_;
    // Heaps with a CPU page property and swizzled host heaps keep the ordinary path, even for a
    // standard surface.
    if (heapArgs_->cpuPageProperty != 0 || swizzledHostHeap_ ||
        !standardSurface(d, holds(transport_.capabilitiesB(), kCapBVideoSurfaces)))
      return false;
    // A half-float target may be private, so it becomes a surface only when it is marked shared.
    // A8 further depends on a host capability.
    if (d.format == DXGI_FORMAT_R16G16B16A16_FLOAT && !(d.flags & kResourceShared)) return false;
    return !(d.format == DXGI_FORMAT_A8_UNORM && !holds(transport_.capabilitiesA(), kCapAAlphaSurfaces));
  }

  HRESULT reserved() {
    if (rowMajor_) return E_INVALIDARG;
    // The host sees the swizzled layout whatever the arguments asked for, and the resource records
    // it that way.
    if (!buffer_) description_.layout = kLayoutSwizzle64K;
    // The heap state is made to own the sparse object. Its hostId is set after the host call
    // succeeds, so a failure leaves nothing to release.
    heap_ = std::make_shared<HeapState>(&device_);
    heap_->kind = kReservedResource;
    SparseResource sparse;
    if (HRESULT hr = transport_.createSparseResource(description_, sparse); FAILED(hr)) return hr;
    heap_->hostId = sparse.handle;
    gpuAddress_ = sparse.gpuAddress;
    packedMips_ = sparse.packedMips;
    packedTiles_ = sparse.packedTiles;
    const std::uint32_t tiles = sparse.tileCount;
    // Widened before multiplying: with D3D12's 64 KiB tiles, 65536 of them already reach 4 GiB and
    // would wrap to zero in 32 bits.
    const std::uint64_t bytes = std::uint64_t(tiles) * kTileBytes;
    heap_->size = bytes;
    heap_->alignment = kTileBytes;
    hostId_ = heap_->hostId;
    // The heap state releases the handle; a resource that owned it as well would release it twice.
    owns_ = false;
    tileCount_ = tiles;
    allocationSize_ = requiredSize_ = bytes;
    alignment_ = kTileBytes;
    finish();
    return S_OK;
  }

  // Finds the heap behind the arguments and the window in it that the resource may use. It runs
  // when no heap arguments are given, so a resource must be described.
  HRESULT place() {
    if (!args_) return E_INVALIDARG;
    PlacementRequest request = {args_->placement.offset, args_->placement.buffer != nullptr, 0, 0, 0};
    if (request.inBuffer) {
      placementBuffer_ = ownResource(device_, args_->placement.buffer);
      if (!placementBuffer_) return E_INVALIDARG;
      // Sharing the buffer's heap state keeps that memory alive even if the buffer is destroyed
      // first.
      heap_ = placementBuffer_->heap;
      request.bufferSize = placementBuffer_->size;
      request.bufferHeapOffset = placementBuffer_->heapOffset;
      // A texture may be placed over a buffer's memory or a heap, but a buffer cannot be placed
      // inside a texture.
      if (buffer_ && !placementBuffer_->isBuffer()) return E_INVALIDARG;
    } else if (auto* heapObject = static_cast<HeapObject*>(heapMemory_)) {
      // Copies the shared pointer, so the heap state outlives the runtime's heap object for as
      // long as a resource uses it.
      heap_ = *heapObject;
    }
    // Host ids belong to one device, so a heap of another device is refused here.
    if (!heap_ || heap_->device != &device_) return E_INVALIDARG;
    request.heapSize = heap_->size;
    PlacementWindow window;
    if (HRESULT hr = placementWindow(request, window); FAILED(hr)) return hr;
    // Kept relative to the heap even for a buffer made inside another buffer, because a later
    // placement in the new resource adds its own offset to this one.
    heapOffset_ = window.heapOffset;
    limit_ = window.limit;
    // A buffer placed inside a buffer is created in that buffer, at the
    // offset the arguments name.
    placedInBuffer_ = buffer_ && placementBuffer_;
    // Example: for a buffer that starts at heap offset 4096 and a requested offset of 256, a new
    // buffer is created at 256 within that buffer, a texture at 4352 within the heap.
    createOffset_ = placedInBuffer_ ? args_->placement.offset : heapOffset_;
    return S_OK;
  }

  // Fills allocationSize_ and alignment_. An alignment that is not a power of two is rejected even
  // on success, since the rounding and placement checks after it depend on one.
  HRESULT query(std::uint64_t alignment, const RowMajorLayout* rowMajor = nullptr) {
    HRESULT hr = queryDdiAllocation(device_, description_, alignment, allocationSize_, alignment_, rowMajor,
                                    rowMajor ? &linear_ : nullptr);
    if (SUCCEEDED(hr) && !validAlignment(alignment_)) return E_UNEXPECTED;
    return hr;
  }

  // A texture placed without heap arguments: the host's answer must land
  // the texture on an aligned offset inside its window.
  HRESULT measurePlacedTexture() {
    // Tries the smallest alignment first, since the offset may be aligned to no more than that,
    // and lets the host choose if that fails or does not fit.
    const TexturePlacement placement = {heapOffset_, limit_, description_.sampleCount > 1};
    AllocationAnswer answer;
    answer.result = query(firstTextureAlignment(placement));
    answer.size = allocationSize_;
    answer.alignment = alignment_;
    if (retryTexturePlacement(placement, answer)) {
      // The second query overwrites the members too, so they match the answer that is finally
      // checked.
      answer.result = query(0);
      answer.size = allocationSize_;
      answer.alignment = alignment_;
    }
    return checkTexturePlacement(placement, answer);
  }

  HRESULT measure() {
    const TextureDescription& d = description_;
    // Zero leaves the choice to the host, which is also what a placed resource without heap
    // arguments gets.
    const std::uint64_t heapAlignment = heapArgs_ ? heapArgs_->alignment : 0;
    HRESULT hr;
    if (rowMajor_) {
      const RowMajorLayout pitches = {args_->rowMajorPitch, args_->rowMajorSlicePitch};
      hr = query(heapAlignment, &pitches);
      haveLinear_ = SUCCEEDED(hr);
    } else if ((d.flags & kResourceTightAlignment) && !(d.flags & kResourceUnorderedAccess)) {
      // A tightly aligned committed buffer is queried at no less than 4 KiB, a committed texture
      // at the heap's alignment, and a placed resource at the host's choice.
      hr = query(heapArgs_ ? (buffer_ ? std::max<std::uint64_t>(heapAlignment,
                                                                D3D12_SMALL_RESOURCE_PLACEMENT_ALIGNMENT)
                                      : heapAlignment)
                           : 0);
    } else if (heapArgs_ || buffer_ || swizzledHostHeap_) {
      hr = query(heapAlignment);
    } else {
      hr = measurePlacedTexture();
    }
    if (FAILED(hr)) return hr;
    // A committed texture with a CPU page property will be linear in a mapped buffer, and that
    // layout can be larger than the optimal one. With 65536 bytes optimal and 70000 linear at 64
    // KiB alignment, the allocation grows to 131072.
    if (heapArgs_ && !buffer_ && !textureHeap_ && !rowMajor_ && heapArgs_->cpuPageProperty != 0) {
      if (HRESULT linear = transport_.queryLinearTextureLayout(d, linear_, 0, 0); FAILED(linear))
        return linear;
      haveLinear_ = true;
      std::uint64_t linearSize;
      if (!roundUpChecked(linear_.totalSize, alignment_, linearSize)) return E_INVALIDARG;
      allocationSize_ = std::max(allocationSize_, linearSize);
    }
    // A buffer needs just its own bytes: 100 bytes fit a window of 256 even if the host rounds the
    // allocation to 65536. A texture needs the whole allocation. With heap arguments the limit is
    // still unbounded here, and createHeap compares the sizes instead.
    requiredSize_ = buffer_ ? d.width : allocationSize_;
    return requiredSize_ > limit_ ? E_INVALIDARG : S_OK;
  }

  HRESULT createHeap() {
    const CreateHeapArgs& h = *heapArgs_;
    // The special size value means as large as the resource, which measure has just determined.
    // Without a resource it yields zero and is refused below.
    const std::uint64_t size = h.byteSize == kHeapSizeOfResource ? (args_ ? allocationSize_ : 0) : h.byteSize;
    if (size == 0 || size < requiredSize_ || h.creationNodeMask > 1 || h.visibleNodeMask > 1 ||
        (h.flags & kHeapFlagShared))
      return E_INVALIDARG;
    heap_ = std::make_shared<HeapState>(&device_);
    HeapState& heap = *heap_;
    heap.size = size;
    heap.alignment = h.alignment;
    // The resource of a committed pair starts at the beginning of its own heap and may fill it.
    heapOffset_ = createOffset_ = 0;
    limit_ = size;
    const CoreDeviceCallbacks& callbacks = device_.coreCallbacks;
    // Both callbacks are required up front, because a runtime allocation that could not be given
    // back would leak.
    const bool wantSurface = runtimeResource_ && callbacks.allocate && callbacks.deallocate &&
                             holds(transport_.capabilitiesB(), kCapBHeapSurfaces);
    const std::uint32_t build = ddiBuild(device_.version);
    // Before build 115 an implicit heap is recognised by the special size value; from then on it
    // has a flag of its own.
    const bool implicit =
        build < 115 ? h.byteSize == kHeapSizeOfResource : (h.flags & kHeapFlagImplicit) != 0;
    const bool committedBuffer = args_ && buffer_;
    const bool buffersOnly = (h.flags & kHeapFlagsBufferKinds) == kHeapFlagsBuffersOnly;
    HRESULT hr;
    // These heaps become mapped buffers. A committed texture that needs a texture heap does not
    // come here for its page property alone.
    if (((!args_ || !textureHeap_) && h.cpuPageProperty != 0) || (h.flags & kHeapFlagCreateNotZeroed) ||
        rowMajor_) {
      // A dedicated mapping requires an explicit size and a heap for buffers alone or one
      // committed buffer that fills it exactly: a 65536-byte buffer in a 65536-byte heap can
      // qualify, a 60000-byte one in the second form cannot.
      const bool dedicated =
          holds(transport_.capabilitiesA(), kCapADedicatedMappedBuffers) && !implicit &&
          (h.cpuPageProperty == 1 || h.cpuPageProperty == 2) && h.byteSize != kHeapSizeOfResource &&
          h.memoryPool == 0 &&
          (buffersOnly || (h.flags == 0xC && committedBuffer && description_.width == size)) &&
          h.alignment <= D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT &&
          (!args_ || (buffer_ && !(description_.flags & kResourceUnorderedAccess)));
      heap.kind = kMappedHeap;
      hr = transport_.createMappedBuffer(size, heap.mappedBuffer, true, dedicated, h.cpuPageProperty == 1);
      if (FAILED(hr)) return hr;
      // The same handle is kept in two places; the HeapState destructor releases it through
      // mappedBuffer and then skips hostId.
      heap.hostId = heap.mappedBuffer.handle;
      heap.gpuAddress = heap.mappedBuffer.gpuAddress;
      heap.gpuSize = size;
    } else if (!args_ || swizzledHostHeap_ || committedBuffer) {
      const bool flag = buffersOnly || (implicit && committedBuffer);
      const bool paged = flag && (build < 115 || (h.flags & kHeapFlagImplicit)) && committedBuffer &&
                         (description_.flags & kResourceTightAlignment) &&
                         !(description_.flags & kResourceUnorderedAccess);
      heap.kind = kHostHeap;
      // The surface record is passed just when a runtime allocation is wanted; otherwise the host
      // is given no place to describe one.
      hr = transport_.createHeap(size, flag, heap.hostId, paged ? kPageOption : 0,
                                 wantSurface && !swizzledHostHeap_ ? &heap.surface : nullptr);
      if (FAILED(hr)) return hr;
    } else {
      heap.kind = kCommittedTexture;
      hr = transport_.createTexture(description_, heap.hostId);
      if (FAILED(hr)) return hr;
      // The texture is its own heap here. Setting hostId_ makes run skip createResource, and the
      // heap state stays the owner.
      hostId_ = heap.hostId;
      owns_ = false;
    }
    // Registration needs the finished host heap. If it fails, dropping heap_ lets the HeapState
    // destructor release what was made.
    if (heap.surface.usage == 64)
      return registerNativeAllocation(heap, runtimeResource_, args_ ? &description_ : nullptr);
    return S_OK;
  }

  HRESULT createResource() {
    HeapState& heap = *heap_;
    const TextureDescription& d = description_;
    HRESULT hr;
    if (buffer_) {
      // A buffer within a buffer is created against that buffer's host object, which is why
      // createOffset_ is relative to it in this case.
      const std::uint64_t target = placedInBuffer_ ? placementBuffer_->hostId : heap.hostId;
      hr = transport_.createPlacedBuffer(target, createOffset_, d.width, hostId_, gpuAddress_, d.flags);
      if (FAILED(hr)) return hr;
      owns_ = true;
      // A host heap gets no address when it is created, so it takes the one of the buffer
      // committed with it. Buffers placed later do not change it.
      if (heapArgs_ && heap.kind == kHostHeap) {
        heap.gpuAddress = gpuAddress_;
        heap.gpuSize = d.width;
      }
      return S_OK;
    }
    if (heap.kind == kMappedHeap && textureHeap_) {
      std::uint64_t textureHeap;
      // The texture heap is as large as the mapped buffer, so the offset already checked against
      // the heap is valid in it too.
      if (HRESULT made = heap.ensureTextureHeap(textureHeap); FAILED(made)) return made;
      hr =
          transport_.createPlacedTexture(textureHeap, createOffset_, d, hostId_, &packedMips_, &packedTiles_);
    } else if (heap.kind == kMappedHeap) {
      // measure fills linear_ for committed textures alone; a texture placed on a mapped heap asks
      // for it now.
      if (!haveLinear_)
        if (HRESULT queried = transport_.queryLinearTextureLayout(d, linear_, 0, 0); FAILED(queried))
          return queried;
      // A placed texture was measured by its optimal size, so its linear size has not been
      // compared with the window yet.
      if (linear_.totalSize > limit_) return E_INVALIDARG;
      hr = transport_.createLinearTexture(heap.hostId, createOffset_, d, hostId_, linear_);
    } else if (heap.kind == kHostHeap && !rowMajor_) {
      hr =
          transport_.createPlacedTexture(heap.hostId, createOffset_, d, hostId_, &packedMips_, &packedTiles_);
    } else {
      // Other heap kinds are a single host object already and cannot take a placed texture;
      // row-major textures are refused on a host heap as well.
      return E_NOTIMPL;
    }
    // Set after success, so that the destructor cleans up exactly what was created.
    if (SUCCEEDED(hr)) owns_ = true;
    return hr;
  }

  void finish() {
    if (args_) {
      // Constructed in memory the runtime provides, so destroyHeapAndResource must run the
      // destructor by hand and must not free it.
      auto* resource = new (resourceMemory_) Resource(&device_);
      resource->hostId = hostId_;
      resource->gpuAddress = gpuAddress_;
      resource->heapOffset = heapOffset_;
      resource->size = buffer_ ? description_.width : requiredSize_;
      resource->allocationSize = allocationSize_;
      resource->alignment = alignment_;
      resource->description = description_;
      resource->heap = heap_;
      resource->ownsHostObject = owns_;
      resource->tileCount = tileCount_;
      resource->packedMips = packedMips_;
      resource->packedTiles = packedTiles_;
      // Recorded just for textures that really are linear in memory. Later queries take a nonzero
      // total as that sign, so a layout left over from measuring must not get through.
      resource->linearLayout = haveLinear_ && (rowMajor_ || heap_->kind == kMappedHeap) && !textureHeap_
                                   ? linear_
                                   : LinearTextureLayout{};
      hostId_ = 0;  // the resource owns it now
    }
    // The runtime's heap object and the resource each hold a reference, so either may be destroyed
    // first.
    if (heapArgs_) new (heapMemory_) HeapObject(heap_);
  }

  Device& device_;
  GpuPvTransport& transport_;
  const CreateHeapArgs* heapArgs_;
  void* heapMemory_;
  void* runtimeResource_;
  const CreateResourceArgs* args_;
  void* resourceMemory_;

  TextureDescription description_ = {};
  bool buffer_ = false;
  bool rowMajor_ = false;
  bool textureHeap_ = false;
  bool swizzledHostHeap_ = false;

  std::shared_ptr<HeapState> heap_;
  Resource* placementBuffer_ = nullptr;
  bool placedInBuffer_ = false;
  std::uint64_t heapOffset_ = 0;
  // Relative to the host object the resource is created in; it differs from heapOffset_ for a
  // buffer inside a buffer.
  std::uint64_t createOffset_ = 0;
  // Bytes available from the offset on; unbounded until place or createHeap narrows it.
  std::uint64_t limit_ = ~0ull;

  std::uint64_t allocationSize_ = 0;
  std::uint64_t alignment_ = 0;
  // What must fit the window or heap: the width of a buffer, the full allocation of a texture.
  std::uint64_t requiredSize_ = 0;
  LinearTextureLayout linear_ = {};
  bool haveLinear_ = false;

  std::uint64_t hostId_ = 0;
  // True when the resource, not its heap state, must release hostId_.
  bool owns_ = false;
  std::uint64_t gpuAddress_ = 0;
  std::uint32_t tileCount_ = 0;
  std::uint32_t packedMips_ = 0;
  std::uint32_t packedTiles_ = 0;
};

// Gives null for a null handle, an empty heap object or a heap of another device.
HeapState* ownHeapState(Device* device, void* handle) {
  auto* heap = static_cast<HeapObject*>(handle);
  return device && heap && *heap && (*heap)->device == device ? heap->get() : nullptr;
}

}  // namespace

// ---- Placement ----------------------------------------------------------------

HRESULT placementWindow(const PlacementRequest& request, PlacementWindow& window) {
  window = {};
  std::uint64_t heapOffset = request.offset, limit = ~0ull;
  if (request.inBuffer) {
    // An offset equal to the buffer's size passes and leaves an empty window, which then fails the
    // size check in measure.
    if (request.offset > request.bufferSize ||
        !addChecked(request.offset, request.bufferHeapOffset, heapOffset))
      return E_INVALIDARG;
    limit = request.bufferSize - request.offset;
  }
  // The heap bounds the window too: nothing placed reaches past its end.
  if (heapOffset > request.heapSize) return E_INVALIDARG;
  // Example: offset 200 in a 1000-byte buffer that starts at 4096 of a 4800-byte heap gives heap
  // offset 4296 and a limit of 504, the smaller of 800 and 504.
  window = {heapOffset, std::min(limit, request.heapSize - heapOffset)};
  return S_OK;
}

// 64 KiB for multisampled textures, 4 KiB for the others.
std::uint64_t firstTextureAlignment(const TexturePlacement& placement) {
  return placement.multisample ? D3D12_SMALL_MSAA_RESOURCE_PLACEMENT_ALIGNMENT
                               : D3D12_SMALL_RESOURCE_PLACEMENT_ALIGNMENT;
}

bool retryTexturePlacement(const TexturePlacement& placement, const AllocationAnswer& first) {
  if (FAILED(first.result)) return true;
  const std::uint64_t coarse = placement.multisample ? D3D12_DEFAULT_MSAA_RESOURCE_PLACEMENT_ALIGNMENT
                                                     : D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT;
  // Too large an answer is worth a second try only where a coarsely aligned texture could start:
  // offset 65536 qualifies, offset 4096 does not.
  return first.size > placement.limit && placement.offset % coarse == 0;
}

HRESULT checkTexturePlacement(const TexturePlacement& placement, const AllocationAnswer& answer) {
  if (FAILED(answer.result)) return answer.result;
  if (!validAlignment(answer.alignment)) return E_UNEXPECTED;
  // The host may answer with a coarser alignment than asked. Offset 4096 with an answer of 65536
  // is refused, not moved.
  if (placement.offset % answer.alignment != 0 || answer.size > placement.limit) return E_INVALIDARG;
  return S_OK;
}

// ---- Heap state and resources ------------------------------------------------------

void freeRuntimeAllocation(HeapState& heap) {
  // The flag is cleared before the callback, so the second call in the HeapState destructor does
  // nothing if the first one ran.
  if (!heap.hasRuntimeAllocation) return;
  heap.hasRuntimeAllocation = false;
  if (!heap.device->coreCallbacks.deallocate) return;
  DeallocateRecord record = {heap.runtimeResource, 0, 0, nullptr, kDeallocateResource, 0};
  report(heap.device, heap.device->coreCallbacks.deallocate(&record));
}

HeapState::~HeapState() {
  GpuPvTransport& transport = device->transport;
  const bool heapSurface = (surface.usage & kSurfaceUsageHeap) != 0;
  // For a heap surface the runtime's allocation goes before the host object; in the other cases it
  // goes last.
  if (heapSurface) freeRuntimeAllocation(*this);
  if (std::uint64_t textureHeap = textureHeapId.load(std::memory_order_acquire))
    report(device, transport.release(textureHeap));
  // One branch or the other: a mapped buffer's handle is also in hostId and must not be released
  // twice.
  if (mappedBuffer.handle)
    report(device, transport.releaseMappedBuffer(mappedBuffer));
  else if (hostId)
    report(device, transport.release(hostId));
  freeRuntimeAllocation(*this);
}

HRESULT HeapState::ensureTextureHeap(std::uint64_t& id) {
  // The lock makes threads that place their first textures at once agree on one texture heap. A
  // failed creation stores nothing, so a later call tries again.
  std::lock_guard<std::mutex> hold(textureHeapMutex);
  id = textureHeapId.load(std::memory_order_acquire);
  if (id) return S_OK;
  std::uint64_t made = 0;
  if (HRESULT hr = device->transport.createHeap(size, false, made, 0, nullptr); FAILED(hr)) return hr;
  textureHeapId.store(made, std::memory_order_release);
  id = made;
  return S_OK;
}

Resource::~Resource() {
  if (!device) return;
  // An exception leaving a destructor would end the process, so it is turned into a device error.
  try {
    forgetResourceViewRecords(*device, hostId);
  } catch (...) {
    report(device, E_FAIL);
  }
  // View records are dropped before this, while the id still belongs to the resource. The heap
  // reference goes last, because it may be the final one and free the memory beneath the host
  // object.
  if (ownsHostObject && hostId) report(device, device->transport.release(hostId));
  heap.reset();
}

// ---- DDI entries ----------------------------------------------------------------

HRESULT createHeapAndResource(Device* device, const CreateHeapArgs* heapArgs, void* heap,
                              void* runtimeResource, const CreateResourceArgs* resourceArgs, const void*,
                              const void* protectedSession, void* resource) {
  // Arguments and memory must come together: a resource description without memory is refused, and
  // so is memory without a description.
  if (!device || protectedSession || (!heapArgs && !resourceArgs) || (heapArgs && !heap) ||
      (!resourceArgs != !resource))
    return E_INVALIDARG;
  Creation creation(*device, heapArgs, heap, runtimeResource, resourceArgs, resource);
  return creation.run();
}

HRESULT createHeapAndResource109(Device* device, const CreateHeapArgs* heapArgs, void* heap,
                                 void* runtimeResource, const CreateResourceArgs0109* resourceArgs,
                                 const void* clearValues, const void* protectedSession, void* resource) {
  // Extended arguments are refused as not implemented; without them the call is the same as the
  // base entry.
  if (resourceArgs && resourceArgs->extension) return E_NOTIMPL;
  return createHeapAndResource(device, heapArgs, heap, runtimeResource,
                               resourceArgs ? &resourceArgs->shared : nullptr, clearValues, protectedSession,
                               resource);
}

HRESULT createHeapAndResource111(Device* device, const CreateHeapArgs* heapArgs, void* heap,
                                 void* runtimeResource, const CreateResourceArgs0111* resourceArgs,
                                 const void* clearValues, const void* protectedSession, void* resource) {
  if (resourceArgs && (resourceArgs->extension || resourceArgs->shared.layout == kLayoutRefusedBy111))
    return E_NOTIMPL;
  return createHeapAndResource(device, heapArgs, heap, runtimeResource,
                               resourceArgs ? &resourceArgs->shared : nullptr, clearValues, protectedSession,
                               resource);
}

void destroyHeapAndResource(Device* device, void* heap, void* resource) {
  if (!device) return;
  // Handles that do not belong to this device are ignored. The resource goes before the heap, and
  // the memory itself stays with the runtime.
  if (Resource* own = ownResource(*device, resource)) own->~Resource();
  if (ownHeapState(device, heap)) static_cast<HeapObject*>(heap)->~HeapObject();
}

HRESULT mapHeap(Device* device, void* heap, void** data) {
  HeapState* state = ownHeapState(device, heap);
  if (data) *data = nullptr;
  // The pointer comes from a mapping made with the heap, so repeated calls return the same
  // address; heaps without one fail.
  if (!state || !data || !state->mappedBuffer.shared.cpu) return E_INVALIDARG;
  *data = state->mappedBuffer.shared.cpu;
  return S_OK;
}

// The mapping lasts as long as the heap state, so there is nothing to undo.
void unmapHeap(Device*, void*) {}

UINT64 resourceAddress(Device* device, void* resource) {
  Resource* own = device ? ownResource(*device, resource) : nullptr;
  return own ? own->gpuAddress : 0;
}

// A placed resource reports the allocation of the heap it lives in; zero means there is none.
UINT resourceAllocationHandle(Device* device, void* resource) {
  Resource* own = device ? ownResource(*device, resource) : nullptr;
  return own && own->heap ? own->heap->runtimeAllocation : 0;
}

void getMipPacking(Device* device, void* resource, UINT* packedMips, UINT* packedTiles) {
  if (packedMips) *packedMips = 0;
  if (packedTiles) *packedTiles = 0;
  if (!device) return;
  Resource* own = ownResource(*device, resource);
  // The entry returns nothing, so a bad handle is reported through the device; the outputs are
  // already zero by then.
  if (!own) return device->setError(E_INVALIDARG);
  if (packedMips) *packedMips = own->packedMips;
  if (packedTiles) *packedTiles = own->packedTiles;
}

void subresourceInfo(Device* device, void* resource, UINT subresource, SubresourceInfo* info) {
  if (info) *info = {};
  if (!device) return;
  Resource* own = ownResource(*device, resource);
  auto answer = [&]() -> HRESULT {
    if (!own || !info) return E_INVALIDARG;
    const TextureDescription& d = own->description;
    if (own->heap && own->heap->kind == kSharedSurface) {
      if (subresource != 0) return E_INVALIDARG;
      // The upper half of the word holds the row pitch: 0x0000200000000000 gives 8192, and a
      // height of 1080 makes the depth pitch 8847360.
      info->rowPitch = own->heap->surface.word24 >> 32;
      info->depthPitch = info->rowPitch * d.height;
      return S_OK;
    }
    if (own->isBuffer()) {
      if (subresource != 0) return E_INVALIDARG;
      // A buffer counts as a single row, so both pitches are its size.
      info->rowPitch = info->depthPitch = own->size;
      return S_OK;
    }
    if (own->linearLayout.totalSize) {
      LinearSubresourceLayout layout;
      std::uint64_t total = 0;
      // The layout is computed again for this subresource, and its total must equal the one
      // recorded at creation; a mismatch means the offsets cannot be relied on.
      if (!describeLinearTexture(d, own->linearLayout, subresource, layout, total) ||
          total != own->linearLayout.totalSize)
        return E_INVALIDARG;
      info->offset = layout.offset;
      info->rowPitch = layout.rowPitch;
      info->depthPitch = layout.slicePitch;
      return S_OK;
    }
    // An optimal texture has no offsets to report: info stays zero and just the index is checked.
    // Ten mips and six slices allow indices 0 to 59, twice as many for two planes; the depth of a
    // 3D texture adds none.
    std::uint64_t count =
        std::uint64_t(mipCount(d)) * (d.dimension == kResourceTexture3D ? 1 : d.depthOrArraySize);
    if (d.format >= DXGI_FORMAT_NV12 && d.format <= DXGI_FORMAT_P016) count *= 2;  // two planes
    return subresource < count ? S_OK : E_INVALIDARG;
  };
  report(device, answer());
}

}  // namespace orq::ddi
