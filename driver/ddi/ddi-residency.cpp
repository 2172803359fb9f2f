// Residency, offers, priorities and tile mappings: each DDI object the
// runtime names is translated into the host objects (and runtime
// allocations) that stand for it.
#include "driver/ddi/ddi-residency.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "driver/ddi/ddi-arithmetic.h"
#include "driver/ddi/ddi-descriptors.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-fences.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-queries.h"
#include "driver/ddi/ddi-resources.h"
#include "driver/ddi/ddi-video-encode.h"
#include "driver/ddi/ddi-video.h"

namespace orq::ddi {
namespace {

// The leading members of a host-backed object (type 21) that the residency
// calls read.
struct HostObjectPrefix {
  // The owned() check compares this pointer with the calling device, so it has to sit where the
  // real object keeps its own device pointer.
  Device* device;
  // Zero means no host object; both the residency and the offer paths refuse such an object.
  std::uint64_t hostId;
};

// The cast is unchecked: the caller picks Object from the handle's type code, and a wrong choice
// reads unrelated memory. Null handles and objects of another device both come back as null, so
// callers need one test.
template <class Object>
Object* owned(const Device& device, void* handle) {
  auto* object = static_cast<Object*>(handle);
  return object && object->device == &device ? object : nullptr;
}

// A heap handle points at a holder of the HeapState, not at the state itself, so an empty holder
// is refused as well as a foreign device. The returned pointer is borrowed from the holder.
HeapState* ownedHeap(const Device& device, void* handle) {
  auto* heap = static_cast<HeapObject*>(handle);
  return heap && *heap && (*heap)->device == &device ? heap->get() : nullptr;
}

// Reads the first pointer-sized word of the object, so it suits only types that begin with their
// Device pointer.
bool firstMemberIs(const Device& device, void* handle) {
  return handle && *static_cast<Device* const*>(handle) == &device;
}

// Host ids in the order they were first named, each once.
class IdList {
 public:
  // A heap or a resource can add two ids, hence twice the object count: 3 objects reserve room for
  // 6 ids.
  explicit IdList(std::size_t expected) {
    seen_.reserve(2 * expected);
    ids_.reserve(2 * expected);
  }
  // Callers may pass an id that is not set, since zero is dropped here. Two resources in one heap
  // name the same ids, and only the first mention is kept.
  void add(std::uint64_t id) {
    if (id && seen_.insert(id).second) ids_.push_back(id);
  }
  const std::vector<std::uint64_t>& ids() const { return ids_; }

 private:
  std::unordered_set<std::uint64_t> seen_;
  std::vector<std::uint64_t> ids_;
};

// Checks every object and gathers its host ids before the single transport call, so one refused
// object leaves the residency of all the others unchanged. Two resources sharing a heap with
// texture heap 7 and host id 5 produce the list 7, 5.
HRESULT changeResidency(Device& device, bool resident, UINT count, const HandleAndType* objects) {
  if (count && !objects) return E_INVALIDARG;
  IdList ids(count);
  for (UINT i = 0; i < count; ++i) {
    const HandleAndType& object = objects[i];
    if (!object.handle) return E_INVALIDARG;
    switch (object.type) {
      case kHandleDeviceObject: {
        auto* prefix = owned<HostObjectPrefix>(device, object.handle);
        // The object is validated but adds no id, so it takes no part in the host request.
        if (!prefix || !prefix->hostId) return E_INVALIDARG;
        break;
      }
      case kHandleDescriptorHeap: {
        auto* heap = owned<DescriptorHeap>(device, object.handle);
        if (!heap) return E_INVALIDARG;
        ids.add(heap->hostId());
        break;
      }
      case kHandleHeap: {
        HeapState* heap = ownedHeap(device, object.handle);
        if (!heap) return E_INVALIDARG;
        // The texture heap id is zero when the heap has none, and IdList then skips it. The
        // acquire load makes visible whatever was written before a release store of the id.
        ids.add(heap->textureHeapId.load(std::memory_order_acquire));
        ids.add(heap->hostId);
        break;
      }
      case kHandleQueryHeap: {
        auto* heap = owned<QueryHeap>(device, object.handle);
        if (!heap || !heap->hostHeap) return E_INVALIDARG;
        // Other query heap types pass the checks above and are accepted without being named to the
        // host.
        if (heap->type == D3D12_QUERY_HEAP_TYPE_OCCLUSION) ids.add(heap->hostHeap);
        break;
      }
      case kHandleVideoDecoderHeap:
      case kHandleVideoProcessor:
      case kHandleVideoDecoder:
        // Only ownership is checked for the video types; they contribute no host id.
        if (!ownsVideoPageable(device, object)) return E_INVALIDARG;
        break;
      case kHandleResource: {
        // A resource is represented by its heap, so a request for one resource covers everything
        // else placed in that heap.
        Resource* resource = ownResource(device, object.handle);
        if (!resource || !resource->heap) return E_INVALIDARG;
        ids.add(resource->heap->textureHeapId.load(std::memory_order_acquire));
        ids.add(resource->heap->hostId);
        break;
      }
      case kHandleOwnedObject:
        if (!firstMemberIs(device, object.handle)) return E_INVALIDARG;
        break;
      case kHandleVideoEncoder:
      case kHandleVideoEncoderHeap:
        if (!ownsEncoderPageable(device, object)) return E_INVALIDARG;
        break;
      default:
        // An unknown type is told apart from a bad handle by its error code. Nothing has been sent
        // to the host yet, even if earlier objects were fine.
        return E_NOTIMPL;
    }
  }
  // The call is made even when the list is empty, for instance when each object named was of a
  // kind that adds no id.
  return device.transport.setResidency(resident, std::uint32_t(ids.ids().size()), ids.ids().data());
}

// ---- Offers and reclaims --------------------------------------------------------

// What one DDI object offers: up to two host objects and a runtime
// allocation.
struct OfferIdentity {
  // A zero in any of the three members means there is nothing of that sort to offer, and offerMany
  // and reclaimMany skip it.
  std::uint64_t first = 0;
  std::uint32_t allocation = 0;
  std::uint64_t second = 0;
};

// The host object a resource is offered and reclaimed through.
std::uint64_t offerObject(const Resource& resource) {
  // The heap must be present; resourceIdentity checks that first. With heap host id 5 and no
  // texture heap, a resource in a heap that is not kHostHeap is offered as 5. If the candidate is
  // texture heap 7 instead, the resource's own host id is used.
  const HeapState& heap = *resource.heap;
  return heap.kind != kHostHeap && residencyCandidate(resource) == heap.hostId ? heap.hostId
                                                                               : resource.hostId;
}

// Succeeds only if there is a host object or a runtime allocation to act on. The second host
// object stays 0, as a resource has one at most.
bool resourceIdentity(const Device& device, void* handle, OfferIdentity& identity) {
  // The const_cast is there because ownResource takes a mutable Device, while this lookup is
  // shared with callers that hold a const one.
  Resource* resource = ownResource(const_cast<Device&>(device), handle);
  if (!resource || !resource->heap) return false;
  identity = {offerObject(*resource), resource->heap->runtimeAllocation, 0};
  return identity.first || identity.allocation;
}

// Translates one typed handle, returning false for anything refused. Types outside these cases,
// the video ones included, are refused too, and the callers turn that into E_INVALIDARG rather
// than the E_NOTIMPL of changeResidency.
bool offerIdentity(const Device& device, const HandleAndType& object, OfferIdentity& identity) {
  identity = {};
  if (!object.handle) return false;
  switch (object.type) {
    case kHandleDeviceObject: {
      auto* prefix = owned<HostObjectPrefix>(device, object.handle);
      // True with an empty identity: the object is accepted, and offering or reclaiming it then
      // does nothing.
      return prefix && prefix->hostId;
    }
    case kHandleDescriptorHeap: {
      auto* heap = owned<DescriptorHeap>(device, object.handle);
      if (!heap) return false;
      identity.first = heap->hostId();
      return true;
    }
    case kHandleHeap: {
      HeapState* heap = ownedHeap(device, object.handle);
      if (!heap) return false;
      // The heap's own id goes first and the texture heap second; the latter may be 0, which the
      // offer and reclaim loops pass over.
      identity = {heap->hostId, heap->runtimeAllocation, heap->textureHeapId.load(std::memory_order_acquire)};
      return true;
    }
    case kHandleQueryHeap: {
      auto* heap = owned<QueryHeap>(device, object.handle);
      if (!heap || !heap->hostHeap) return false;
      // Every query heap type is offered here, whereas changeResidency names only occlusion heaps
      // to the host.
      identity.first = heap->hostHeap;
      return true;
    }
    case kHandleResource:
      return resourceIdentity(device, object.handle, identity);
    case kHandleOwnedObject:
      return firstMemberIs(device, object.handle);
    default:
      return false;
  }
}

// Without the kernel callback there is nobody to tell, and that counts as success so that the host
// side of the offer still stands.
HRESULT offerAllocation(Device& device, std::uint32_t allocation, UINT priority) {
  const KernelDeviceCallbacks* kernel = device.kernelCallbacks;
  if (!kernel || !kernel->offerAllocations) return S_OK;
  // The argument block describes a list of one and points at the by-value parameter, so it is
  // valid only during this call.
  const KernelOfferArgs args = {&allocation, 1, priority};
  return kernel->offerAllocations(&args);
}

// Used for taking back a failed offer, where the original error is already on its way to the
// caller; the callback's result and the lost flag are therefore dropped.
void reclaimAllocation(Device& device, std::uint32_t allocation) {
  const KernelDeviceCallbacks* kernel = device.kernelCallbacks;
  if (!kernel || !kernel->reclaimAllocations) return;
  UINT lost = 0;
  const KernelReclaimArgs args = {&allocation, 1, 0, &lost};
  kernel->reclaimAllocations(&args);
}

// What one offer of several objects has offered so far. An offer happens for
// all of its objects or none: a failure takes back what went before it.
struct OfferedSoFar {
  Device& device;
  std::unordered_set<std::uint64_t> objects;
  std::unordered_set<std::uint32_t> allocations;
  // Stays false until offerMany has got through every identity; the destructor acts on that alone.
  bool complete = false;
  // Runs on every way out of offerMany, so its early returns need no cleanup of their own. The
  // sets must hold only what was really offered, because everything in them is reclaimed here.
  ~OfferedSoFar() {
    if (complete) return;
    for (std::uint64_t id : objects) {
      bool discarded;
      device.transport.reclaimObject(id, discarded);
    }
    for (std::uint32_t allocation : allocations) reclaimAllocation(device, allocation);
  }
};

// Offers each distinct host object and allocation once. With two identities that both name object
// 5 and allocation 9, the second adds nothing. If offering allocation 9 fails, 9 is struck from
// the notes, and the destructor reclaims object 5 before the error reaches the caller.
HRESULT offerMany(Device& device, const std::vector<OfferIdentity>& identities, UINT priority) {
  GpuPvTransport& transport = device.transport;
  OfferedSoFar offered{device, {}, {}};
  // Each object is noted before it is offered, so that a note that cannot be
  // made leaves nothing offered behind it.
  auto offerObject = [&](std::uint64_t id) -> HRESULT {
    // A missing id and one already offered in this call both count as success.
    if (!id || !offered.objects.insert(id).second) return S_OK;
    const HRESULT hr = transport.offerObject(id, priority);
    // This object was not offered, so its note must go or the destructor would reclaim it.
    if (FAILED(hr)) offered.objects.erase(id);
    return hr;
  };
  for (const OfferIdentity& identity : identities) {
    if (HRESULT hr = offerObject(identity.first); FAILED(hr)) return hr;
    if (HRESULT hr = offerObject(identity.second); FAILED(hr)) return hr;
    if (!identity.allocation || !offered.allocations.insert(identity.allocation).second) continue;
    if (HRESULT hr = offerAllocation(device, identity.allocation, priority); FAILED(hr)) {
      // Same rule as for host objects: a refused allocation must not be reclaimed by the
      // destructor.
      offered.allocations.erase(identity.allocation);
      return hr;
    }
  }
  // Set only after the last identity; from here on the destructor leaves the offers in place.
  offered.complete = true;
  return S_OK;
}

// Reclaims each distinct allocation and host object once and reports, per identity, whether any
// part of it lost its contents. A failure returns at once: what was reclaimed before it stays
// reclaimed, and discardedOut is not written.
HRESULT reclaimMany(Device& device, const std::vector<OfferIdentity>& identities, UINT* discardedOut) {
  GpuPvTransport& transport = device.transport;
  const KernelDeviceCallbacks* kernel = device.kernelCallbacks;
  // The first answer for an id is kept, so all identities that share it report the same loss
  // without asking again.
  std::unordered_map<std::uint64_t, bool> idAnswers;
  std::unordered_map<std::uint32_t, bool> allocationAnswers;
  std::vector<UINT> results(identities.size());
  for (std::size_t i = 0; i < identities.size(); ++i) {
    const OfferIdentity& identity = identities[i];
    bool discarded = false;
    if (identity.allocation && kernel && kernel->reclaimAllocations) {
      // try_emplace inserts a provisional false and says whether the key is new; only a new key
      // leads to a kernel call, which then fills in the answer.
      auto [answer, first] = allocationAnswers.try_emplace(identity.allocation, false);
      if (first) {
        UINT lost = 0;
        const KernelReclaimArgs args = {&identity.allocation, 1, 0, &lost};
        if (HRESULT hr = kernel->reclaimAllocations(&args); FAILED(hr)) return hr;
        answer->second = lost != 0;
      }
      discarded |= answer->second;
    }
    // Either id may be zero. The losses add up: with the allocation and the first object intact
    // but the second discarded, the result for this identity is 1.
    for (std::uint64_t id : {identity.first, identity.second}) {
      if (!id) continue;
      auto [answer, first] = idAnswers.try_emplace(id, false);
      if (first)
        if (HRESULT hr = transport.reclaimObject(id, answer->second); FAILED(hr)) return hr;
      discarded |= answer->second;
    }
    results[i] = discarded ? 1 : 0;
  }
  // The caller's array may be null; otherwise it needs room for one entry per identity, in the
  // order the objects were given.
  if (discardedOut) std::copy(results.begin(), results.end(), discardedOut);
  return S_OK;
}

// The identities of the resources of a DXGI call; false when one is refused.
bool dxgiIdentities(Device& device, void* const* resources, UINT count,
                    std::vector<OfferIdentity>& identities) {
  // A count of zero gives an empty list and success. After a refusal the list is only partly
  // filled, and both callers drop it.
  identities.resize(count);
  for (UINT i = 0; i < count; ++i)
    if (!resourceIdentity(device, resources[i], identities[i])) return false;
  return true;
}

// An unchecked cast; each DXGI entry tests the handle for null before coming here.
Device* dxgiDevice(void* handle) {
  return static_cast<Device*>(handle);
}

// ---- Tile mappings ---------------------------------------------------------------

Resource* reservedResource(Device& device, void* handle) {
  Resource* resource = ownResource(device, handle);
  return resource && resource->reserved() ? resource : nullptr;
}

// Copies the object representation as it stands, so the memory layout of the header and record
// structs is the layout of the request.
void appendBytes(std::vector<std::uint8_t>& out, const void* bytes, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  out.insert(out.end(), p, p + n);
}

}  // namespace

// Picks the host object that stands for a resource's memory: the texture heap when there is one
// and the resource is a texture that needs it, otherwise the heap itself. With texture heap 7 and
// host id 5, a buffer gives 5 and such a texture gives 7. The resource must have a heap.
std::uint64_t residencyCandidate(const Resource& resource) {
  const HeapState& heap = *resource.heap;
  const std::uint64_t textureHeap = heap.textureHeapId.load(std::memory_order_acquire);
  return textureHeap && !resource.isBuffer() && needsTextureHeap(resource.description) ? textureHeap
                                                                                       : heap.hostId;
}

// Lays out the request as a header, then regionCount region records, then rangeCount range
// records, with nothing between them. The request and both ids are reset first, and resourceId is
// filled in last, so a failure leaves it 0. The bytes and tileSource may be partly set by then, so
// callers must look at the result first.
HRESULT buildTileMappingRequest(Device& device, const TileMappingUpdate& u,
                                std::vector<std::uint8_t>& request, std::uint64_t& resourceId,
                                std::uint64_t& tileSource) {
  request.clear();
  resourceId = tileSource = 0;
  Resource* resource = reservedResource(device, u.resource);
  if (!resource) return E_INVALIDARG;
  // A null heap is allowed and leaves tileSource at 0.
  if (u.heap) {
    HeapState* heap = ownedHeap(device, u.heap);
    if (!heap) return E_INVALIDARG;
    // A kHostHeap supplies tiles directly; any other kind supplies them through the resource of
    // its mapped buffer, and is refused if it has none.
    tileSource = heap->kind == kHostHeap ? heap->hostId : heap->mappedBuffer.resource;
    if (!tileSource) return E_INVALIDARG;
  }
  // Without coordinates there is no way to tell several regions apart, so exactly one is accepted.
  // At least one range is needed in every case.
  if ((!u.coordinates && u.regionCount != 1) || u.rangeCount == 0) return E_INVALIDARG;
  std::uint64_t bytes;
  // The size is worked out and held to the limit before anything is reserved or any array is read,
  // so oversized counts are turned away early. Two regions and three ranges need the header plus
  // two region records and three range records.
  if (!mulAddChecked(sizeof(TileRegionRecord), u.regionCount, sizeof(TileMappingHeader), bytes) ||
      !mulAddChecked(sizeof(TileRangeRecord), u.rangeCount, bytes, bytes) || bytes > kTileMappingRequestLimit)
    return E_INVALIDARG;
  request.reserve(bytes);
  const TileMappingHeader header = {u.regionCount, u.rangeCount, u.flags, 0};
  appendBytes(request, &header, sizeof header);
  // Summed in 64 bits because several 32-bit region counts can exceed 32 bits together.
  std::uint64_t tiles = 0;
  for (UINT i = 0; i < u.regionCount; ++i) {
    // Zeroed first, so without coordinates the region starts at tile 0 of subresource 0, and
    // without sizes the box fields stay 0.
    TileRegionRecord region = {};
    if (u.coordinates) region.coordinate = u.coordinates[i];
    if (u.regionSizes) {
      const D3D12_TILE_REGION_SIZE& size = u.regionSizes[i];
      region.tileCount = size.NumTiles;
      region.useBox = size.UseBox ? 1 : 0;
      region.width = size.Width;
      region.height = size.Height;
      region.depth = size.Depth;
    } else {
      // Omitted sizes mean one tile per given coordinate, or the whole resource when the
      // coordinates are omitted too. Three coordinates without sizes make three tiles.
      region.tileCount = u.coordinates ? 1 : resource->tileCount;
    }
    tiles += region.tileCount;
    appendBytes(request, &region, sizeof region);
  }
  // The single range below takes this total as a 32-bit count; 2^32 tiles would be cut to 0 there,
  // so it is refused.
  if (u.rangeCount == 1 && !u.rangeTileCounts && tiles >= (1ull << 32)) return E_INVALIDARG;
  for (UINT i = 0; i < u.rangeCount; ++i) {
    TileRangeRecord range = {};
    range.flags = u.rangeFlags ? enumBits(u.rangeFlags[i]) : 0;
    range.heapOffset = u.heapRangeOffsets ? u.heapRangeOffsets[i] : 0;
    // Omitted counts mean that a lone range covers all tiles of all regions, while several ranges
    // take one tile each. Regions of 4 and 6 tiles with one uncounted range give it a count of 10.
    range.tileCount = u.rangeTileCounts ? u.rangeTileCounts[i] : u.rangeCount == 1 ? std::uint32_t(tiles) : 1;
    appendBytes(request, &range, sizeof range);
  }
  resourceId = resource->hostId;
  return S_OK;
}

// Builds and checks the request before taking the lock, so a refused update never holds up the
// queue. The mutex covers only the submission and keeps it in order with other work that locks the
// same queue.
HRESULT updateTileMappingsOn(Device& device, std::mutex& queueMutex, std::uint64_t hostQueue,
                             const TileMappingUpdate& update) {
  std::vector<std::uint8_t> request;
  std::uint64_t resourceId, tileSource;
  if (HRESULT hr = buildTileMappingRequest(device, update, request, resourceId, tileSource); FAILED(hr))
    return hr;
  std::lock_guard<std::mutex> hold(queueMutex);
  return device.transport.updateSparseMappings(hostQueue, resourceId, tileSource, request.data(),
                                               std::uint32_t(request.size()));
}

// Unlike an update, a copy has no defaults: both coordinates and the region size are required, and
// both resources must be reserved ones of this device.
HRESULT copyTileMappingsOn(Device& device, std::mutex& queueMutex, std::uint64_t hostQueue, void* destination,
                           const D3D12_TILED_RESOURCE_COORDINATE* destinationCoordinate, void* source,
                           const D3D12_TILED_RESOURCE_COORDINATE* sourceCoordinate,
                           const D3D12_TILE_REGION_SIZE* regionSize, UINT flags) {
  Resource* to = reservedResource(device, destination);
  Resource* from = reservedResource(device, source);
  if (!to || !from || !regionSize || !destinationCoordinate || !sourceCoordinate) return E_INVALIDARG;
  TileMappingCopy copy = {};
  // The length comes from the destination field, so the coordinate struct must match that field in
  // layout and be at least as large.
  std::memcpy(copy.destination, destinationCoordinate, sizeof copy.destination);
  std::memcpy(copy.source, sourceCoordinate, sizeof copy.source);
  copy.tileCount = regionSize->NumTiles;
  copy.useBox = regionSize->UseBox ? 1 : 0;
  copy.width = regionSize->Width;
  copy.height = regionSize->Height;
  copy.depth = regionSize->Depth;
  copy.flags = flags;
  std::lock_guard<std::mutex> hold(queueMutex);
  return device.transport.copySparseMappings(hostQueue, to->hostId, from->hostId, copy);
}

// ---- DDI entries ----------------------------------------------------------------

HRESULT makeResident(Device* device, MakeResidentArgs* args) {
  if (!device || !args || args->flags > 1) return E_INVALIDARG;
  args->pagingFenceValue = 0;
  if (args->flags == 1 && args->pagingFence) *args->pagingFence = 0;
  return changeResidency(*device, true, args->objectCount, args->objects);
}

// Applies the same checks and id list as makeResident, with no fence outputs to fill.
HRESULT evict(Device* device, const EvictArgs* args) {
  if (!device || !args) return E_INVALIDARG;
  return changeResidency(*device, false, args->objectCount, args->objects);
}

// Every handle is identified before the first offer, so a bad one is refused with nothing to take
// back. Failures after that are undone by offerMany.
HRESULT offerResources(Device* device, const OfferResourcesArgs* args) {
  if (!device || !args || (args->objectCount && !args->objects)) return E_INVALIDARG;
  std::vector<OfferIdentity> identities(args->objectCount);
  for (UINT i = 0; i < args->objectCount; ++i)
    if (!offerIdentity(*device, args->objects[i], identities[i])) return E_INVALIDARG;
  return offerMany(*device, identities, args->priority);
}

// Identifies all handles first, as the offer does, so a refusal comes before any reclaim. The
// discarded array may be null.
HRESULT reclaimResources(Device* device, ReclaimResourcesArgs* args) {
  if (!device || !args || args->flags > 1 || (args->objectCount && !args->objects)) return E_INVALIDARG;
  args->pagingFenceValue = 0;
  if (args->flags == 1 && args->pagingFence) *args->pagingFence = 0;
  std::vector<OfferIdentity> identities(args->objectCount);
  for (UINT i = 0; i < args->objectCount; ++i)
    if (!offerIdentity(*device, args->objects[i], identities[i])) return E_INVALIDARG;
  return reclaimMany(*device, identities, args->discarded);
}

// DXGI passes resources without a type code, so each handle goes straight to the resource lookup;
// from there the path is the same as for the DDI offer.
HRESULT dxgiOfferResources(const DxgiOfferArgs* args) {
  if (!args || !args->device || (args->resourceCount && !args->resources)) return E_INVALIDARG;
  Device& device = *dxgiDevice(args->device);
  std::vector<OfferIdentity> identities;
  if (!dxgiIdentities(device, args->resources, args->resourceCount, identities)) return E_INVALIDARG;
  return offerMany(device, identities, args->priority);
}

HRESULT dxgiReclaimResources(const DxgiReclaimArgs* args) {
  if (!args || !args->device || (args->resourceCount && !args->resources)) return E_INVALIDARG;
  Device& device = *dxgiDevice(args->device);
  std::vector<OfferIdentity> identities;
  if (!dxgiIdentities(device, args->resources, args->resourceCount, identities)) return E_INVALIDARG;
  return reclaimMany(device, identities, args->discarded);
}

// Sets the priority on the runtime allocation first and then on the host object. A kernel failure
// returns before the host is told, and a resource with neither simply succeeds.
HRESULT dxgiSetResourcePriority(const DxgiPriorityArgs* args) {
  if (!args || !args->device) return E_INVALIDARG;
  Device& device = *dxgiDevice(args->device);
  Resource* resource = ownResource(device, args->resource);
  if (!resource || !resource->heap) return E_INVALIDARG;
  const KernelDeviceCallbacks* kernel = device.kernelCallbacks;
  if (resource->heap->runtimeAllocation && kernel && kernel->setPriority) {
    const KernelPriorityArgs kernelArgs = {&resource->heap->runtimeAllocation, 1, args->priority};
    if (HRESULT hr = kernel->setPriority(&kernelArgs); FAILED(hr)) return hr;
  }
  // The candidate belongs to the heap, so the priority applies to whatever shares that heap, and a
  // later call for a neighbour replaces it.
  const std::uint64_t candidate = residencyCandidate(*resource);
  return candidate ? device.transport.setObjectPriority(candidate, args->priority) : S_OK;
}

// Asks the kernel about a resource with a runtime allocation, if the callback exists, and the host
// about any other. A failure part way leaves the earlier status entries written.
HRESULT dxgiQueryResidency(const DxgiResidencyArgs* args) {
  if (!args || !args->device) return E_INVALIDARG;
  // Tested before the arrays, so an empty query may pass null for both.
  if (args->resourceCount == 0) return S_OK;
  if (!args->resources || !args->status) return E_INVALIDARG;
  Device& device = *dxgiDevice(args->device);
  const KernelDeviceCallbacks* kernel = device.kernelCallbacks;
  for (UINT i = 0; i < args->resourceCount; ++i) {
    Resource* resource = ownResource(device, args->resources[i]);
    if (!resource || !resource->heap) return E_INVALIDARG;
    std::uint32_t status = 0;
    if (resource->heap->runtimeAllocation && kernel && kernel->queryResidency) {
      const KernelResidencyArgs kernelArgs = {&resource->heap->runtimeAllocation, 1, 0, &status};
      if (HRESULT hr = kernel->queryResidency(&kernelArgs); FAILED(hr)) return hr;
    } else if (HRESULT hr = device.transport.queryObjectResidency(residencyCandidate(*resource), status);
               FAILED(hr)) {
      return hr;
    }
    // Only 1 to 3 are accepted as answers. As status starts at 0, a query that succeeds without
    // writing it is caught here as well.
    if (status < 1 || status > 3) return E_UNEXPECTED;
    args->status[i] = status;
  }
  return S_OK;
}

HRESULT dxgiTrimResidency(const DxgiTrimArgs* args) {
  if (!args || !args->device) return E_INVALIDARG;
  return dxgiDevice(args->device)->transport.trimOffered(args->trim);
}

// This entry returns nothing, so a failure is recorded on the device through setError instead.
void updateTileMappings(CommandQueue* queue, void* resource, UINT regionCount,
                        const D3D12_TILED_RESOURCE_COORDINATE* coordinates,
                        const D3D12_TILE_REGION_SIZE* regionSizes, void* heap, UINT rangeCount,
                        const D3D12_TILE_RANGE_FLAGS* rangeFlags, const UINT* heapRangeOffsets,
                        const UINT* rangeTileCounts, UINT flags) {
  // Without the queue's state there is no device to record an error on, so the call just returns.
  if (!queue || !queue->state) return;
  Device* device = queue->state->device;
  const TileMappingUpdate update = {resource,   regionCount, coordinates,      regionSizes,     heap,
                                    rangeCount, rangeFlags,  heapRangeOffsets, rangeTileCounts, flags};
  if (HRESULT hr = updateTileMappingsOn(*device, queue->mutex, queue->state->hostQueue, update); FAILED(hr))
    device->setError(hr);
}

// Reports failures through setError, like updateTileMappings, and likewise ignores a queue without
// state.
void copyTileMappings(CommandQueue* queue, void* destination,
                      const D3D12_TILED_RESOURCE_COORDINATE* destinationCoordinate, void* source,
                      const D3D12_TILED_RESOURCE_COORDINATE* sourceCoordinate,
                      const D3D12_TILE_REGION_SIZE* regionSize, UINT flags) {
  if (!queue || !queue->state) return;
  Device* device = queue->state->device;
  if (HRESULT hr = copyTileMappingsOn(*device, queue->mutex, queue->state->hostQueue, destination,
                                      destinationCoordinate, source, sourceCoordinate, regionSize, flags);
      FAILED(hr))
    device->setError(hr);
}

// Gathers the address ranges and allocations behind one object into local lists, then copies out
// what fits. A null, foreign or unsupported handle is no error; it yields counts of 0.
void debugAllocationInfo(Device* device, const HandleAndType* object, UINT* rangeCount,
                         DebugAddressRange* ranges, UINT* allocationCount, DebugAllocation* allocations) {
  std::vector<DebugAddressRange> foundRanges;
  std::vector<DebugAllocation> foundAllocations;
  // Ends are exclusive: start 0x1000 with 0x200 bytes gives the end 0x1200. Empty ranges, null
  // addresses and sums that overflow are left out.
  auto range = [&](std::uint64_t start, std::uint64_t bytes) {
    std::uint64_t end;
    if (start && bytes && addChecked(start, bytes, end)) foundRanges.push_back({0, 0, start, end});
  };
  // The mapped buffer's shared allocation takes precedence over the runtime allocation; with
  // neither, no entry is made.
  auto allocationOf = [&](const HeapState& heap, std::uint64_t offset, std::uint64_t bytes) {
    const std::uint32_t handle =
        heap.mappedBuffer.shared.allocation ? heap.mappedBuffer.shared.allocation : heap.runtimeAllocation;
    if (handle) foundAllocations.push_back({0, handle, offset, bytes});
  };
  if (device && object && object->handle) {
    switch (object->type) {
      case kHandleFence:
        // The fence's two monitored values, each one 64-bit word.
        if (auto* fence = owned<Fence>(*device, object->handle)) {
          const UINT64* addresses = fence->description.words;
          range(addresses[0], sizeof(UINT64));
          // Both words can share one address, which is then listed once.
          if (addresses[1] != addresses[0]) range(addresses[1], sizeof(UINT64));
        }
        break;
      case kHandleDescriptorHeap:
        if (auto* heap = owned<DescriptorHeap>(*device, object->handle); heap && heap->shaderVisible()) {
          // Widened first so that count times stride is computed in 64 bits.
          range(heap->sharedMemory.gpuAddress, std::uint64_t(heap->count) * heap->stride);
          if (heap->sharedMemory.shared.allocation)
            foundAllocations.push_back({0, heap->sharedMemory.shared.allocation,
                                        heap->sharedMemory.shared.offset,
                                        heap->sharedMemory.shared.usableSize});
        }
        break;
      case kHandleHeap:
        if (HeapState* heap = ownedHeap(*device, object->handle)) {
          range(heap->gpuAddress, heap->gpuSize);
          allocationOf(*heap, 0, heap->size);
        }
        break;
      case kHandleResource:
        if (Resource* resource = ownResource(*device, object->handle)) {
          range(resource->gpuAddress, resource->size);
          std::uint64_t end;
          // The allocation is listed only if the resource's extent lies wholly inside its heap;
          // the address range above is reported either way.
          if (resource->heap && addChecked(resource->heapOffset, resource->allocationSize, end) &&
              end <= resource->heap->size)
            allocationOf(*resource->heap, resource->heapOffset, resource->allocationSize);
        }
        break;
      default:
        break;
    }
  }
  if (rangeCount) {
    // On input the count is the capacity of the array. With an array it becomes the number
    // written, so 2 found and room for 1 gives 1; with a null array it becomes the full number
    // found, which lets the caller size one.
    const UINT n = std::min<UINT>(*rangeCount, UINT(foundRanges.size()));
    if (ranges) std::copy_n(foundRanges.begin(), n, ranges);
    *rangeCount = ranges ? n : UINT(foundRanges.size());
  }
  if (allocationCount) {
    // The allocation list follows the same count rule, independently of the ranges, so a caller
    // may ask for either one alone.
    const UINT n = std::min<UINT>(*allocationCount, UINT(foundAllocations.size()));
    if (allocations) std::copy_n(foundAllocations.begin(), n, allocations);
    *allocationCount = allocations ? n : UINT(foundAllocations.size());
  }
}

}  // namespace orq::ddi
