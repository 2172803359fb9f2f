// The simulated host's heaps, resources, views and samplers. Objects are
// checked where the real host would be hurt by a broken request: a placed
// object must lie inside its heap, a view must name a live resource, and a
// heap must not go while objects placed in it remain.
#include "sim/host/host-resources.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "protocol/checked-arithmetic.h"
#include "sim/host/host-text.h"

namespace orq::sim {
namespace {

using Op = DeviceOperation;
constexpr std::uint32_t id(Op op) {
  return std::uint32_t(op);
}
constexpr std::uint32_t kImportedNativeHeap = 39;  // objects made by control operation 39
constexpr std::uint32_t kDeviceKind = id(Op::kCreateDevice);

// Unit of several rules below: the default alignment, the size placed and reserved textures round
// up to, and the tile of a reserved resource.
constexpr std::uint64_t kTile = 0x10000;

// Puts the handle in the bits from 32 up, so bases of neighbouring handles lie 4 GiB apart: handle
// 5 gives 0x800500000000.
std::uint64_t gpuBaseOf(std::uint64_t handle) {
  return 0x800000000000ull + (handle << 32);
}

// Fills the reply from word 0 in list order and leaves later words as they were. Nothing here
// checks the length, so a list must fit the reply's word array.
void words(OrqD3DReply& reply, std::initializer_list<std::uint64_t> values) {
  std::size_t i = 0;
  for (std::uint64_t v : values) reply.words[i++] = v;
}

// Reads the description first and judges its length after, because the format inside it decides
// which of two lengths is right. On false the description may be partly filled and must not be
// used.
bool readDescription(ObjectTable& table, const std::uint8_t* request, std::uint32_t length,
                     TextureDescription& description) {
  description = {};
  // The copy is capped at the struct's size, so an overlong request cannot write past it; a short
  // one leaves the remaining fields zero from the line above.
  std::memcpy(&description, request, std::min<std::uint32_t>(length, sizeof description));
  const std::uint32_t expected = isSamplerFeedbackFormat(description.format)
                                     ? kFeedbackTextureDescriptionBytes
                                     : kTextureDescriptionBytes;
  if (length == expected) return true;
  table.violation("texture request of " + std::to_string(length) + " bytes");
  return false;
}

// The alignment the host grants a request: small textures may take 4 KiB,
// large buffers 4 MiB, everything else 64 KiB.
std::uint64_t grantedAlignment(std::uint64_t asked, std::uint64_t bytes) {
  // The size limit is inclusive: with 4096 asked, 65536 bytes get 4096, while 65537 bytes fall
  // through to 64 KiB.
  if (asked == 4096 && bytes <= kTile) return 4096;
  if (asked == 0x400000) return 0x400000;
  return kTile;
}

// Dimension 1 is a D3D12 buffer, whose width is already its size in bytes; other dimensions go
// through the mip-chain sum.
bool allocationBytes(const TextureDescription& d, std::uint64_t& bytes) {
  if (d.dimension != 1) return hostTextureBytes(d, bytes);
  bytes = d.width;
  return true;
}

}  // namespace

// Models a texture's size as the texels of its mip chain at four bytes each, whatever the format,
// times layers and samples. A 4x4 texture with a full chain takes 64 + 16 + 4 = 84 bytes, and six
// layers of it 504. Zero extents, layers and samples count as one. On overflow it returns false
// and leaves bytes at 0.
bool hostTextureBytes(const TextureDescription& d, std::uint64_t& bytes) {
  bytes = 0;
  const std::uint64_t samples = std::max<std::uint32_t>(d.sampleCount, 1);
  // Dimension 4 is a 3D texture: its depth halves with each mip, so it belongs in the loop as z,
  // whereas array layers keep their number and are multiplied in afterwards.
  const bool volume = d.dimension == 4;
  const std::uint64_t layers = volume ? 1 : std::max<std::uint16_t>(d.depthOrArraySize, 1);
  std::uint64_t total = 0, w = std::max<std::uint64_t>(d.width, 1), h = std::max<std::uint32_t>(d.height, 1),
                z = volume ? std::max<std::uint16_t>(d.depthOrArraySize, 1) : 1;
  // Zero mip levels ask for the full chain. The bound of 64 is enough for it, since halving a
  // 64-bit extent reaches 1 within 64 levels.
  std::uint32_t mips = d.mipLevels ? d.mipLevels : 64;
  for (std::uint32_t m = 0; m < mips && m < 64; ++m) {
    std::uint64_t mip;
    if (!mulChecked(w, h, mip) || !mulChecked(mip, z, mip) || !mulChecked(mip, 4, mip) ||
        !addChecked(total, mip, total))
      return false;
    // Ends the chain at its 1x1x1 level, so a larger mip count adds nothing: a 4x4 texture asking
    // for ten levels is charged for three.
    if (w == 1 && h == 1 && z == 1) break;
    w = std::max<std::uint64_t>(w / 2, 1);
    h = std::max<std::uint64_t>(h / 2, 1);
    z = std::max<std::uint64_t>(z / 2, 1);
  }
  if (!mulChecked(total, layers, total) || !mulChecked(total, samples, total)) return false;
  bytes = total;
  return true;
}

// Stores the entry and, for a placed object, raises its container's count, which forget() lowers
// again. Container 0 means not placed. Callers fill the entry by position: operation, device,
// container, offset, size, GPU address, tiles, heap flag, description.
void ResourceModel::recordResource(std::uint64_t handle, const HostResource& resource) {
  if (resource.container) ++placed_[resource.container];
  state_.resources[handle] = resource;
}

// Both records must agree: the model still holds the entry, and the table says this client owns
// it. Heaps share the same map, so they are ruled out by their flag.
bool ResourceModel::liveResource(ObjectTable& table, std::uint64_t client, std::uint64_t id) const {
  auto it = state_.resources.find(id);
  return it != state_.resources.end() && !it->second.heap && table.owns(id, client, 0);
}

// Finds the container, either a region of the table or a heap or placed buffer in the model, and
// checks that the object fits. gpuBase receives the container's own address; the caller adds the
// offset.
HRESULT ResourceModel::placeIn(ObjectTable& table, std::uint64_t client, std::uint64_t container,
                               std::uint64_t offset, std::uint64_t size, std::uint64_t& gpuBase) {
  std::uint64_t capacity = 0;
  ObjectTable::RegionInfo region;
  if (table.region(container, client, region)) {
    capacity = region.size;
    gpuBase = region.gpuAddress;
  } else if (auto it = state_.resources.find(container);
             it != state_.resources.end() && table.owns(container, client, 0) &&
             (it->second.heap || it->second.operation == id(Op::kCreatePlacedBuffer))) {
    capacity = it->second.size;
    gpuBase = it->second.gpuAddress;
  } else {
    return E_INVALIDARG;
  }
  // Written as a subtraction because offset + size could wrap around. With a capacity of 0x20000,
  // an object of 0x20000 bytes at 0x10000 is refused, as only 0x10000 bytes remain.
  if (offset > capacity || size > capacity - offset) {
    table.violation("object of " + hex(size) + " bytes placed at " + hex(offset) + " of a container of " +
                    hex(capacity));
    return E_INVALIDARG;
  }
  return S_OK;
}

// Returns true when the operation is one of this model's, even if it was refused; hr then holds
// the failure. In "return hr = E_INVALIDARG, true" the assignment runs first and true is the
// result. Many successful cases never write hr, so the caller must pass it in holding a success
// code.
bool ResourceModel::serve(ObjectTable& table, std::uint64_t client, std::uint32_t operation,
                          const std::uint64_t* args, const std::uint8_t* request, std::uint32_t length,
                          OrqD3DReply& reply, HRESULT& hr) {
  auto live = [&](std::uint64_t handle) { return handle && table.owns(handle, client, 0); };
  TextureDescription d;
  if (operation == kOrqFrameImportSurface)
    return importSurface(table, client, args, request, length, reply, hr);
  switch (Op(operation)) {
    case Op::kCreateTexture: {
      std::uint64_t bytes;
      if (!readDescription(table, request, length, d) || !allocationBytes(d, bytes))
        return hr = E_INVALIDARG, true;
      // The handle is made only after the request has passed its checks, so a refused request
      // leaves no object behind. The other creating cases keep this order too.
      const std::uint64_t handle = table.make(operation, client, args[0]);
      recordResource(handle, {operation, args[0], 0, 0, bytes, 0, 0, false, d});
      words(reply, {handle});
      return true;
    }
    // Answers size and alignment without making an object. A 100x100 texture of one mip is 40000
    // bytes: asked for 4096 it is granted 40960 bytes, otherwise 65536 at the default alignment.
    case Op::kQueryAllocation: {
      std::uint64_t bytes, granted;
      if (!readDescription(table, request, length, d) || !allocationBytes(d, bytes))
        return hr = E_INVALIDARG, true;
      const std::uint64_t alignment = grantedAlignment(args[1], bytes);
      if (!roundUpChecked(bytes, alignment, granted)) return hr = E_INVALIDARG, true;
      words(reply, {granted, alignment});
      return true;
    }
    // The heap flag set here is what lets placeIn() accept the heap as a container and keeps
    // liveResource() from accepting it as a view's target.
    case Op::kCreateHeap: {
      const std::uint64_t handle = table.make(operation, client, args[0]);
      recordResource(handle, {operation, args[0], 0, 0, args[1], gpuBaseOf(handle), 0, true, {}});
      words(reply, {handle, args[1]});
      return true;
    }
    // Takes container, offset and size as its arguments. The new buffer belongs to the container's
    // device, and its address is the container's base plus the offset. It can itself serve as a
    // container, so such placements may nest.
    case Op::kCreatePlacedBuffer: {
      std::uint64_t base = 0;
      if (FAILED(hr = placeIn(table, client, args[0], args[1], args[2], base))) return true;
      const std::uint64_t device = table.deviceOf(args[0]);
      const std::uint64_t handle = table.make(operation, client, device);
      recordResource(handle, {operation, device, args[0], args[1], args[2], base + args[1], 0, false, {}});
      words(reply, {handle, base + args[1]});
      return true;
    }
    // The size comes from the description, not from an argument, and is rounded up before the fit
    // check: an 84-byte texture needs 65536 free bytes at its offset. The base address is not
    // used, and the texture is recorded with address 0.
    case Op::kCreatePlacedTexture: {
      std::uint64_t bytes;
      if (!readDescription(table, request, length, d) || !hostTextureBytes(d, bytes) ||
          !roundUpChecked(bytes, kTile, bytes))
        return hr = E_INVALIDARG, true;
      std::uint64_t base = 0;
      if (FAILED(hr = placeIn(table, client, args[0], args[1], bytes, base))) return true;
      const std::uint64_t device = table.deviceOf(args[0]);
      const std::uint64_t handle = table.make(operation, client, device);
      recordResource(handle, {operation, device, args[0], args[1], bytes, 0, 0, false, d});
      words(reply, {handle, 3, 4});
      return true;
    }
    case Op::kCreateSparseResource: {
      // The host counts a reserved resource's tiles in 32 bits.
      std::uint64_t bytes;
      // Rounding comes before the division, so a part tile counts as a whole one: 0x18000 bytes
      // become 0x20000, two tiles. The limit keeps the later narrowing to 32 bits from losing
      // tiles.
      if (!readDescription(table, request, length, d) || !allocationBytes(d, bytes) ||
          !roundUpChecked(bytes, kTile, bytes) || bytes / kTile > UINT32_MAX)
        return hr = E_INVALIDARG, true;
      // A buffer of width 0 still gets one tile. A non-zero tile count is how view creation and
      // tile mapping recognise a reserved resource, so it must not be 0 here.
      const std::uint64_t tiles = std::max<std::uint64_t>(1, bytes / kTile);
      const std::uint64_t handle = table.make(operation, client, args[0]);
      recordResource(handle, {operation, args[0], 0, 0, tiles * kTile, gpuBaseOf(handle),
                              std::uint32_t(tiles), false, d});
      words(reply, {handle, gpuBaseOf(handle), tiles, 2, 3});
      return true;
    }
    case Op::kQueryLinearTextureLayout:
    // Query and creation share the layout computation. A query works from zero pitches and makes
    // nothing; creation supplies its own pitches and then records a texture of the computed total
    // size.
    case Op::kCreateLinearTexture: {
      if (!readDescription(table, request, length, d)) return hr = E_INVALIDARG, true;
      LinearTextureLayout layout{};
      layout.planes[0] = {256, 1, 1, 4, 0};
      if (operation == id(Op::kCreateLinearTexture)) {
        layout.rowPitch = args[2];
        layout.slicePitch = args[3];
      }
      LinearSubresourceLayout sub;
      if (!describeLinearTexture(d, layout, 0, sub, layout.totalSize)) return hr = E_INVALIDARG, true;
      // The layout starts at word 3 of the reply for both operations; word 0 is filled with the
      // handle only on creation.
      std::memcpy(&reply.words[3], &layout, sizeof layout);
      if (operation == id(Op::kQueryLinearTextureLayout)) return true;
      std::uint64_t base = 0;
      ObjectTable::RegionInfo region;
      // The first argument may name a region or the device itself. A region is checked for room
      // and counted as the texture's container; otherwise container 0 is recorded.
      const bool placed = table.region(args[0], client, region);
      if (placed && FAILED(hr = placeIn(table, client, args[0], args[1], layout.totalSize, base)))
        return true;
      // A device handle is used as it is; for another object the table is asked which device it
      // belongs to.
      const std::uint64_t device =
          table.owns(args[0], client, kDeviceKind) ? args[0] : table.deviceOf(args[0]);
      const std::uint64_t handle = table.make(operation, client, device);
      recordResource(handle,
                     {operation, device, placed ? args[0] : 0, args[1], layout.totalSize, 0, 0, false, d});
      reply.words[0] = handle;
      return true;
    }
    case Op::kCreateSampler: {
      if (length != sizeof(D3D12_SAMPLER_DESC)) return hr = E_INVALIDARG, true;
      HostSampler sampler{args[0], std::uint32_t(args[1]), {}};
      std::memcpy(&sampler.description, request, sizeof sampler.description);
      // The same serial goes into the device's list and the sampler map, so the increment must
      // wait for the second use. The list lets forget() drop a device's samplers with the device.
      samplersOf_[args[0]].push_back(nextSampler_);
      state_.samplers[nextSampler_++] = sampler;
      // The flags word says what the driver must emulate of this sampler on
      // a host of the profile; the kind carries D3D12's sampler flags.
      static_assert(offsetof(D3D12_SAMPLER_DESC2, Flags) == sizeof(D3D12_SAMPLER_DESC));
      // The older description is a byte-for-byte prefix of the newer one, as asserted above, so
      // copying it and setting Flags gives the complete form the flag computation takes.
      D3D12_SAMPLER_DESC2 full = {};
      std::memcpy(&full, &sampler.description, sizeof sampler.description);
      full.Flags = D3D12_SAMPLER_FLAGS(args[1]);
      words(reply, {0x5A0, 0x5A1, 0x5A2, 0x5B0, 0x5B1, 0x5B2, oracle::hostSamplerFlags(samplerProfile_, full),
                    0x5C0});
      return true;
    }
    case Op::kRegisterDescriptorHeap: {
      ObjectTable::RegionInfo region;
      if (!table.region(args[0], client, region) || (length != 0 && length != 16))
        return hr = E_INVALIDARG, true;
      // Keyed by the heap's handle. Registering the same heap again finds the existing entry and
      // rewrites these fields, while the views published into it stay.
      DescriptorHeapRegistration& heap = state_.descriptorHeaps[args[0]];
      heap.type = std::uint32_t(args[1]);
      heap.count = std::uint32_t(args[2]);
      heap.stride = std::uint32_t(args[3]);
      heap.metadataStride = std::uint32_t(args[4]);
      heap.samplerAlternateArea = args[5];
      heap.countsPointReduction = args[6];
      heap.hasUnclampedViews = args[7];
      heap.shaderVisibleMetadata = length == 16;
      // The optional 16 bytes hold a 64-bit value and then a 32-bit flags word, of which bit 2 is
      // read here; the last four bytes are ignored.
      if (length == 16) {
        std::uint64_t extension;
        std::uint32_t flags;
        std::memcpy(&extension, request, 8);
        std::memcpy(&flags, request + 8, 4);
        heap.separateSparseBuffer = (flags & 4) != 0;
        heap.sparseBuffer = extension;
      }
      return true;
    }
    case Op::kCreateView: {
      if (length != sizeof(ViewDescription)) return hr = E_INVALIDARG, true;
      HostView view{args[0], {}};
      std::memcpy(&view.description, request, sizeof view.description);
      const ViewDescription& v = view.description;
      // A view names a live resource of its client, never one let go.
      if (!liveResource(table, client, v.resourceId) ||
          (v.counterResourceId && !liveResource(table, client, v.counterResourceId)))
        return hr = E_INVALIDARG, true;
      // The view is listed under its resource and under its counter resource, if it has one, so
      // forgetting either removes it.
      const std::uint64_t serial = nextView_++;
      state_.views[serial] = view;
      viewsOf_[v.resourceId].push_back(serial);
      if (v.counterResourceId) viewsOf_[v.counterResourceId].push_back(serial);
      // The check above proved that the entry exists, so this lookup cannot insert an empty one.
      const HostResource& resource = state_.resources[v.resourceId];
      // The third word packs the kind below the format, which starts at bit 8: kind 2 with format
      // 28 gives 0x1C02. The three words after it are zero unless the resource is reserved.
      words(reply,
            {0x70000000ull | serial, v.resourceId, v.kind | std::uint64_t(v.format) << 8, resource.tiles,
             resource.tiles ? resource.gpuAddress : 0, resource.tiles ? 5u : 0u, 0x7006, 0x7008});
      return true;
    }
    case Op::kSetResidency: {
      if (length == 0 || length % 8) return hr = E_INVALIDARG, true;
      // All handles are checked before the second loop changes anything, so one bad handle leaves
      // the residency of the others as it was.
      for (std::uint32_t i = 0; i < length / 8; ++i) {
        std::uint64_t handle;
        std::memcpy(&handle, request + 8 * i, 8);
        if (!live(handle)) return hr = E_INVALIDARG, true;
      }
      for (std::uint32_t i = 0; i < length / 8; ++i) {
        std::uint64_t handle;
        std::memcpy(&handle, request + 8 * i, 8);
        // A non-zero argument makes the objects resident and zero evicts them. Both are set
        // operations, so a handle listed twice does no harm.
        if (args[1])
          state_.evicted.erase(handle);
        else
          state_.evicted.insert(handle);
      }
      return true;
    }
    case Op::kOfferObject:
    case Op::kReclaimObject:
    case Op::kQueryObjectResidency:
    case Op::kSetObjectPriority:
      if (!live(args[1])) return hr = E_INVALIDARG, true;
      if (operation == id(Op::kOfferObject)) state_.offered.insert(args[1]);
      if (operation == id(Op::kReclaimObject)) {
        state_.offered.erase(args[1]);
        words(reply, {0});
      }
      // Being offered outranks being evicted: an object in both sets answers 3, and after a
      // reclaim, which clears only the offer, it answers 2.
      if (operation == id(Op::kQueryObjectResidency))
        words(reply, {state_.offered.count(args[1]) ? 3u : state_.evicted.count(args[1]) ? 2u : 1u});
      return true;
    // Accepted with no change of state: offered objects stay offered until they are reclaimed or
    // forgotten.
    case Op::kTrimOffered:
      return true;
    case Op::kUpdateSparseMappings:
    case Op::kCopySparseMappings: {
      // Tiles are mapped through a queue, in reserved resources of the
      // queue's own device: anything else the host must not touch.
      const std::uint64_t device =
          table.owns(args[0], client, id(Op::kCreateQueue)) ? table.deviceOf(args[0]) : 0;
      // If the first argument is not a queue of this client, device is 0 and no handle passes, so
      // the request is refused at its first resource.
      auto reserved = [&](std::uint64_t handle) {
        auto it = state_.resources.find(handle);
        return device && it != state_.resources.end() && it->second.tiles && it->second.device == device &&
               table.owns(handle, client, 0);
      };
      const bool update = operation == id(Op::kUpdateSparseMappings);
      // Returns true so that a case can report the violation, set hr and leave serve() in a single
      // return.
      auto refuse = [&](std::uint64_t handle) {
        table.violation(std::string(update ? "tile mapping" : "tile-mapping copy") + " names " + hex(handle) +
                        ", not a reserved resource of the device of queue " + hex(args[0]));
        hr = E_INVALIDARG;
        return true;
      };
      // An update's third argument is its tile source, a copy's the other resource.
      if (!reserved(args[1])) return refuse(args[1]);
      if (!update && !reserved(args[2])) return refuse(args[2]);
      if (update) {
        // An update is a 16-byte header, then 36-byte entries and 16-byte entries as its first two
        // words count them: counts of 2 and 3 need 16 + 72 + 48 = 136 bytes. The sum is done in 64
        // bits, where no pair of 32-bit counts can wrap it.
        std::uint32_t counts[2] = {};
        if (length >= 16) std::memcpy(counts, request, sizeof counts);
        const std::uint64_t expected = 16 + 36ull * counts[0] + 16ull * counts[1];
        // Source 0 stands for no heap. The count test comes first because operator[] would add an
        // empty resource for an unknown handle.
        const bool source =
            args[2] == 0 || (state_.resources.count(args[2]) && state_.resources[args[2]].heap);
        if (length < 16 || expected != length || !source) return hr = E_INVALIDARG, true;
      } else if (length != sizeof(TileMappingCopy)) {
        return hr = E_INVALIDARG, true;
      }
      words(reply, {1});
      return true;
    }
    case Op::kPublishTypedViewRanges:
      hr = publish(table, client, request, length);
      return true;
    default:
      return false;
  }
}

// Brings a surface in under a new handle of the importing client. It must name either an existing
// heap or a surface the table knows as allocated. The entry takes its size from the surface and
// has no container or GPU address.
bool ResourceModel::importSurface(ObjectTable& table, std::uint64_t client, const std::uint64_t* args,
                                  const std::uint8_t* request, std::uint32_t length, OrqD3DReply& reply,
                                  HRESULT& hr) {
  OrqStandardSurface surface;
  if (length != sizeof surface || !table.owns(args[0], client, kDeviceKind)) return hr = E_INVALIDARG, true;
  std::memcpy(&surface, request, sizeof surface);
  const bool heapSurface =
      surface.kind == kOrqSurfaceKindHeap && table.exists(surface.objectId, id(Op::kCreateHeap));
  if (!heapSurface && !table.allocatedSurface(surface)) return hr = E_INVALIDARG, true;
  const std::uint64_t handle = table.make(kOrqFrameImportSurface, client, args[0]);
  TextureDescription description = {};
  // Width sits in the low half of the word and height in the high half: 0x0000043800000780 is 1920
  // by 1080.
  description.width = std::uint32_t(surface.word16);
  description.height = std::uint32_t(surface.word16 >> 32);
  description.dimension = 3;
  description.format = std::uint32_t(surface.word24);
  recordResource(handle, {kOrqFrameImportSurface, args[0], 0, 0, surface.size, 0, 0, false, description});
  words(reply, {handle});
  return true;
}

// Gives the importing client its own handle and address for a heap that already exists. The stated
// size must equal the recorded one exactly. The new entry is a heap in its own right, so objects
// placed through it are counted under the new handle. On failure heap stays 0.
HRESULT ResourceModel::importNativeHeap(ObjectTable& table, std::uint64_t client,
                                        const OrqStandardSurface& surface, std::uint64_t& heap) {
  heap = 0;
  // Any client may import a heap another shares; the heap must be alive.
  auto shared = state_.resources.find(surface.objectId);
  if (surface.kind != kOrqSurfaceKindHeap || shared == state_.resources.end() ||
      !table.exists(surface.objectId, id(Op::kCreateHeap)) || surface.size != shared->second.size)
    return E_INVALIDARG;
  heap = table.make(kImportedNativeHeap, client, 0);
  recordResource(heap, {kImportedNativeHeap, 0, 0, 0, surface.size, gpuBaseOf(heap), 0, true, {}});
  return S_OK;
}

// Reads ranges back to back, each a 16-byte header of heap, first slot and count followed by that
// many view descriptions. Views are stored as they are read, so a refusal partway keeps those
// already stored. Only a request read to its exact end raises the publication counter.
HRESULT ResourceModel::publish(ObjectTable& table, std::uint64_t client, const std::uint8_t* request,
                               std::uint32_t length) {
  std::uint32_t at = 0;
  while (length - at >= 16) {
    std::uint64_t heapId;
    std::uint32_t first, count;
    std::memcpy(&heapId, request + at, 8);
    std::memcpy(&first, request + at + 8, 4);
    std::memcpy(&count, request + at + 12, 4);
    auto heap = state_.descriptorHeaps.find(heapId);
    // Ends the whole request, not just this range: ranges after it are not read and the
    // publication counter stays as it is.
    if (heap == state_.descriptorHeaps.end() || !table.owns(heapId, client, 0))
      return S_OK;  // not a table this model reads
    // The slot sum is taken in 64 bits, since first 0xFFFFFFFF with count 2 would wrap to 1 in 32.
    // The payload test keeps "at" from passing length, on which the unsigned subtractions here and
    // in the loop condition depend.
    if (count == 0 || std::uint64_t(first) + count > heap->second.count ||
        std::uint64_t(count) * sizeof(ViewDescription) > length - at - 16) {
      table.violation("typed-view range outside its descriptor heap");
      return E_INVALIDARG;
    }
    at += 16;
    for (std::uint32_t i = 0; i < count; ++i, at += sizeof(ViewDescription)) {
      ViewDescription view;
      std::memcpy(&view, request + at, sizeof view);
      if (!liveResource(table, client, view.resourceId)) {
        table.violation("typed view published for a resource that is not alive: " + hex(view.resourceId));
        return E_INVALIDARG;
      }
      heap->second.published[first + i] = view;
    }
  }
  // The loop stops with fewer than 16 bytes left, too few for another header. Any remainder is
  // refused, while an empty request passes and counts as a publication.
  if (at != length) {
    table.violation("typed-view payload with " + std::to_string(length - at) + " trailing bytes");
    return E_INVALIDARG;
  }
  ++state_.publications;
  return S_OK;
}

// Removes what the model holds under a handle, whatever kind of object it was. With direct false,
// a container that still has objects placed in it goes without a violation; with direct true the
// violation is reported and the removal still proceeds.
void ResourceModel::forget(ObjectTable& table, std::uint64_t handle, bool direct) {
  auto resource = state_.resources.find(handle);
  if (resource != state_.resources.end()) {
    if (direct && placed_.count(handle) && placed_[handle] > 0)
      table.violation("heap " + hex(handle) + " released while objects placed in it remain");
    // Undoes the count recordResource() added, dropping the entry when the last placed object
    // goes. It has to run before the erase below, which destroys the record naming the container.
    if (std::uint64_t container = resource->second.container;
        container && placed_.count(container) && --placed_[container] == 0)
      placed_.erase(container);
    state_.resources.erase(resource);
  }
  if (auto views = viewsOf_.find(handle); views != viewsOf_.end()) {
    // A view may be listed under two resources. When the second one goes, its serial is already
    // missing from the map and the erase does nothing.
    for (std::uint64_t serial : views->second) state_.views.erase(serial);
    viewsOf_.erase(views);
  }
  // Samplers are listed by device, so this takes effect when the handle forgotten is a device.
  if (auto samplers = samplersOf_.find(handle); samplers != samplersOf_.end()) {
    for (std::uint64_t serial : samplers->second) state_.samplers.erase(serial);
    samplersOf_.erase(samplers);
  }
  state_.descriptorHeaps.erase(handle);
  state_.evicted.erase(handle);
  state_.offered.erase(handle);
  // Recorded for any handle passed in, including one that had no resource entry.
  state_.released.insert(handle);
}

// Names the views and samplers still held, which have serials of their own instead of table
// handles. Resources and heaps are not listed.
std::vector<std::string> ResourceModel::liveObjects() const {
  std::vector<std::string> out;
  for (const auto& [serial, view] : state_.views)
    out.push_back("view " + std::to_string(serial) + " of resource " + hex(view.description.resourceId));
  for (const auto& [serial, sampler] : state_.samplers)
    out.push_back("sampler " + std::to_string(serial) + " of device " + hex(sampler.device));
  return out;
}

}  // namespace orq::sim
