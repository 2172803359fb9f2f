// Resource barriers of every DDI generation, each reduced to one 48-byte
// barrier record, and the buffer, resource, tile and texture copies.
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-recording.h"

namespace orq::ddi {
namespace {

// Checks the barriers and copies an application asks for, replaces resource handles with host ids
// and appends the results to a command list's stream. The entry points ignore a null list and
// report other bad arguments through the list's error call. Both barrier families resolve
// resources with barrierResource and ask hostSplitBarriers whether split flags may be sent, but
// they read different input layouts. First-form barriers are validated before each is recorded,
// enhanced ones inside the recording callback. Copies finish their checks before recording, so a
// refused copy adds no command.
constexpr std::uint32_t kAllSubresources = 0xFFFFFFFFu;

// Barrier kinds of the record.
enum BarrierKind : std::uint32_t {
  kKindTransition = 0,
  kKindUnorderedAccess = 1,
  kKindSplit = 2,
  kKindEnhanced = 3,
};

// Barrier types of the first form.
enum FirstFormType : UINT {
  // These numbers belong to the input, not to the record: unordered access is 2 here but 1 in
  // BarrierKind, and split is 3 here but 2 there. The switch has to translate them; a cast would
  // yield the wrong kind.
  kTransition = 0,
  kAliasing = 1,
  kUnorderedAccess = 2,
  kSplit = 3,
};

// Barrier types of the enhanced forms.
enum EnhancedType : UINT {
  kGlobal = 0,
  kTexture = 1,
  kBuffer = 2,
  kEnhancedSplit = 3,
};

// A barrier's resource: none, or one of the list's device with a host id.
bool barrierResource(const CommandList& list, void* handle, bool required, std::uint64_t& id) {
  const Resource* resource = resourceOf(handle);
  id = 0;
  // A missing resource leaves id at 0 and passes only where the caller marked it optional.
  if (!resource) return !required;
  if (!usable(list, resource)) return false;
  id = resource->hostId;
  return true;
}

// Copies the value out, so bytes need no particular alignment for T. T must be trivially copyable,
// and sizeof(T) bytes must be readable at the address.
template <class T>
T readAt(const std::uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Fills one enhanced barrier of the given form; false for a barrier the
// host cannot carry.
bool enhancedBarrier(const CommandList& list, const std::uint8_t* bytes, bool build94, BarrierCommand& out) {
  // The head is read from the same address as the full layout chosen below, so the type and the
  // sync and access fields must sit at the same offsets in each form.
  const auto head = readAt<EnhancedBarrierHead>(bytes);
  out = {};
  out.kind = kKindEnhanced;
  // Covers the whole resource by default; only the build 94 split form names a subresource of its
  // own.
  out.subresource = kAllSubresources;
  out.syncBefore = head.syncBefore;
  out.syncAfter = head.syncAfter;
  out.before = head.accessBefore;
  out.after = head.accessAfter;
  const bool split = hostSplitBarriers(*list.device);
  switch (head.type) {
    case kGlobal:
      // A global barrier has no resource, and the reset above has already left the id at 0.
      return true;
    case kTexture: {
      const auto texture = readAt<TextureBarrierDesc>(bytes);
      out.flags = texture.flags;
      return barrierResource(list, texture.resource, true, out.resource);
    }
    case kBuffer:
      return barrierResource(list, readAt<BufferBarrierDesc>(bytes).resource, true, out.resource);
    case kEnhancedSplit:
      if (!build94) {
        const auto barrier = readAt<SplitBarrierDesc88>(bytes);
        out.flags = barrier.flags;
        // The older split form becomes a split record only when the host supports it and flag bit
        // 0 is set, and then carries all three split bits. Otherwise it stays an enhanced record,
        // with its flags and the sync and access values from the head.
        if (split && (barrier.flags & 0x1)) {
          out.kind = kKindSplit;
          out.splitFlags = 7;
        }
        return barrierResource(list, barrier.resource, false, out.resource);
      } else {
        const auto barrier = readAt<SplitBarrierDesc94>(bytes);
        // Resets a second time to drop the sync and access values taken from the head: this form
        // is described by its flags, subresource and resource alone.
        out = {};
        out.kind = kKindSplit;
        out.flags = barrier.flags;
        out.subresource = barrier.subresource;
        // The flag bits change places on the way: 0x1 becomes 0x4, 0x2 becomes 0x1 and 0x4 becomes
        // 0x2, so flags 0x3 give 0x5. Without host support the record is still of the split kind,
        // but splitFlags stays 0.
        if (split)
          out.splitFlags = ((barrier.flags & 0x1) ? 0x4 : 0) | ((barrier.flags & 0x2) ? 0x1 : 0) |
                           ((barrier.flags & 0x4) ? 0x2 : 0);
        return barrierResource(list, barrier.resource, false, out.resource);
      }
    default:
      return false;
  }
}

void enhancedBarriersCommon(CommandList& list, UINT count, const void* barriers, bool build94) {
  constexpr const char* kName = "enhancedBarriers";
  // A null array is fine with a count of zero; the loop below then does nothing.
  if (count && !barriers) return list.error(E_INVALIDARG, kName, __LINE__);
  const auto* bytes = static_cast<const std::uint8_t*>(barriers);
  // Elements are a fixed distance apart whatever their type, so element 3 starts at 3 * stride.
  // The 64-bit type keeps that product from wrapping at 32 bits.
  const std::uint64_t stride = build94 ? kEnhancedBarrierBytes94 : kEnhancedBarrierBytes88;
  list.record(
      [&](CommandStream& stream) {
        // One record is reused for the whole array. That works because enhancedBarrier clears it
        // first, so nothing carries over from the previous element.
        BarrierCommand barrier;
        for (UINT i = 0; i < count; ++i) {
          if (!enhancedBarrier(list, bytes + i * stride, build94, barrier))
            return list.error(E_INVALIDARG, kName, __LINE__);
          stream.ResourceBarrier(barrier);
        }
      },
      kName, __LINE__);
}

}  // namespace

void resourceBarriers(CommandList* list, UINT count, const void* barriersHandle) {
  constexpr const char* kName = "resourceBarriers";
  if (!list) return;
  const auto* barriers = static_cast<const ResourceBarrierDesc*>(barriersHandle);
  if ((count && !barriers) || list->closed) return list->error(E_INVALIDARG, kName, __LINE__);
  const bool split = hostSplitBarriers(*list->device);
  // The latched result is read again on each pass, so once it is negative the remaining barriers
  // are skipped.
  for (UINT i = 0; i < count && list->latchedResult >= 0; ++i) {
    const ResourceBarrierDesc& desc = barriers[i];
    BarrierCommand barrier = {};
    barrier.flags = desc.flags;
    barrier.subresource = kAllSubresources;
    bool valid = false;
    switch (desc.type) {
      case kTransition:
        barrier.kind = kKindTransition;
        barrier.subresource = desc.subresource;
        barrier.before = desc.before;
        barrier.after = desc.after;
        valid = barrierResource(*list, desc.resource, true, barrier.resource);
        break;
      case kUnorderedAccess:
        barrier.kind = kKindUnorderedAccess;
        // An unordered-access barrier changes no state, so both sides name the same one. The
        // resource is optional: in D3D12 a null one stands for any unordered access, and it is
        // recorded here as id 0.
        barrier.before = barrier.after = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
        valid = barrierResource(*list, desc.resource, false, barrier.resource);
        break;
      case kSplit:
        // The low two flag bits choose the halves and bit 2 is carried along: flags 0x1 give 0x1,
        // 0x0 gives 0x3 and 0x4 gives 0x7. Without host support splitFlags stays 0.
        barrier.kind = kKindSplit;
        barrier.subresource = desc.subresource;
        // Begin-only, end-only, or (neither named) both halves at once.
        if (split) barrier.splitFlags = ((desc.flags & 0x3) ? (desc.flags & 0x3) : 0x3) | (desc.flags & 0x4);
        valid = barrierResource(*list, desc.resource, false, barrier.resource);
        break;
      // Aliasing barriers are treated like unknown types: valid stays false and the call ends in
      // E_INVALIDARG.
      case kAliasing:
      default:
        break;
    }
    // Barriers before a refused one stay recorded.
    if (!valid) return list->error(E_INVALIDARG, kName, __LINE__);
    list->record([&](CommandStream& stream) { stream.ResourceBarrier(barrier); }, kName, __LINE__);
  }
}

void enhancedBarriers(CommandList* list, UINT count, const void* barriers) {
  if (list) enhancedBarriersCommon(*list, count, barriers, false);
}

void enhancedBarriers94(CommandList* list, UINT count, const void* barriers) {
  if (list) enhancedBarriersCommon(*list, count, barriers, true);
}

// ---- Copies -------------------------------------------------------------------

namespace {

void copyBufferImpl(CommandList& list, void* destinationHandle, UINT64 destinationOffset, void* sourceHandle,
                    UINT64 sourceOffset, UINT64 bytes, bool atomic) {
  constexpr const char* kName = "copyBuffer";
  const Resource* destination = resourceOf(destinationHandle);
  const Resource* source = resourceOf(sourceHandle);
  if (!ofList(list, destination) || !ofList(list, source)) return list.error(E_INVALIDARG, kName, __LINE__);
  if (atomic) {
    // An atomic copy moves exactly four bytes and depends on the same host capability as split
    // barriers. The order decides the error: eight bytes at a misaligned offset give E_NOTIMPL,
    // four bytes there give E_INVALIDARG.
    if (bytes != 4 || !hostSplitBarriers(*list.device)) return list.error(E_NOTIMPL, kName, __LINE__);
    if (destinationOffset % 4 || sourceOffset % 4) return list.error(E_INVALIDARG, kName, __LINE__);
  }
  list.record(
      [&](CommandStream& stream) {
        stream.CopyBufferRegion(destination->hostId, destinationOffset, source->hostId, sourceOffset, bytes,
                                atomic);
      },
      kName, __LINE__);
}

// One end of a texture copy; false when the placement, its resource or the
// footprint does not fit the location's kind.
bool copyLocation(const CommandList& list, const BufferPlacement* placement,
                  const TextureCopyLocation* location, CopyLocationWire& out) {
  const Resource* resource = placement ? resourceOf(placement->resource) : nullptr;
  if (!ofList(list, resource) || !location) return false;
  out = {};
  out.resource = resource->hostId;
  out.offset = placement->offset;
  out.kind = location->kind;
  const auto* footprint = static_cast<const std::uint8_t*>(location->footprint);
  std::uint32_t words[6] = {};
  switch (location->kind) {
    // A texture end takes its format from the resource and returns early, leaving the footprint
    // words at zero. Buffers are refused here, while both footprint kinds demand one.
    case kTextureCopySubresource:
      if (resource->isBuffer()) return false;
      out.format = resource->description.format;
      return true;
    case kTextureCopyFootprint:
      if (!footprint || !resource->isBuffer()) return false;
      std::memcpy(words, footprint, sizeof words);
      break;
    case kTextureCopyFootprint2:
      // This layout spans 36 bytes: word 0 at byte 0, the 64-bit value at 4, the 32-bit value at
      // 12 and words 1 to 5 from 16. The plain footprint is 24 bytes, six words in a row.
      if (!footprint || !resource->isBuffer()) return false;
      // Word 0, an unaligned u64 and a u32, then words 1 to 5.
      std::memcpy(&words[0], footprint, 4);
      std::memcpy(&out.wide, footprint + 4, 8);
      std::memcpy(&out.narrow, footprint + 12, 4);
      std::memcpy(&words[1], footprint + 16, 5 * 4);
      break;
    default:
      return false;
  }
  // Both footprint layouts meet here with the format in word 0, so the host sees one shape and
  // uses kind to tell them apart.
  out.format = words[0];
  out.word1 = words[1];
  out.word2 = words[2];
  out.word3 = words[3];
  out.word4 = words[4];
  out.word5 = words[5];
  return true;
}

}  // namespace

void copyBuffer(CommandList* list, void* destination, UINT64 destinationOffset, void* source,
                UINT64 sourceOffset, UINT64 bytes) {
  if (list) copyBufferImpl(*list, destination, destinationOffset, source, sourceOffset, bytes, false);
}

void atomicCopyBuffer(CommandList* list, void* destination, UINT64 destinationOffset, void* source,
                      UINT64 sourceOffset, UINT64 bytes) {
  if (list) copyBufferImpl(*list, destination, destinationOffset, source, sourceOffset, bytes, true);
}

void copyResource(CommandList* list, void* destinationHandle, void* sourceHandle) {
  constexpr const char* kName = "copyResource";
  if (!list) return;
  const Resource* destination = resourceOf(destinationHandle);
  const Resource* source = resourceOf(sourceHandle);
  if (!usable(*list, destination) || !usable(*list, source))
    return list->error(E_INVALIDARG, kName, __LINE__);
  list->record(
      [&](CommandStream& stream) {
        stream.CopyResource(destination->hostId, source->hostId, destination->description.format,
                            source->description.format);
      },
      kName, __LINE__);
}

void copyTiles(CommandList* list, void* resourceHandle, const void* coordinateHandle,
               const void* regionHandle, void* bufferHandle, UINT64 offset, UINT flags) {
  constexpr const char* kName = "copyTiles";
  if (!list) return;
  const Resource* tiled = resourceOf(resourceHandle);
  const Resource* buffer = resourceOf(bufferHandle);
  const auto* coordinate = static_cast<const D3D12_TILED_RESOURCE_COORDINATE*>(coordinateHandle);
  const auto* region = static_cast<const D3D12_TILE_REGION_SIZE*>(regionHandle);
  constexpr UINT kToSwizzled = 0x2, kToLinear = 0x4;
  // The tiled side must be a buffer or a 2D texture and the other side a buffer. Of the flags, 0x6
  // is refused for naming both directions, while 0x3 passes and so does 0, which names neither.
  if (!usable(*list, tiled) || !ofList(*list, buffer) ||
      !(tiled->isBuffer() || tiled->description.dimension == kDimensionTexture2D) || !region || !coordinate ||
      !buffer->isBuffer() || flags > 7 || ((flags & kToSwizzled) && (flags & kToLinear)))
    return list->error(E_INVALIDARG, kName, __LINE__);
  // Tested after validation, so bad arguments are reported even when no tiles are to be copied.
  if (region->NumTiles == 0) return;
  list->record(
      [&](CommandStream& stream) {
        // The values are matched to the fields by position, so a change in the field order of
        // CopyTilesRecord must be repeated here. UseBox is reduced to 0 or 1, and the box extents
        // are sent either way.
        const CopyTilesRecord record = {0,
                                        tiled->hostId,
                                        buffer->hostId,
                                        offset,
                                        coordinate->X,
                                        coordinate->Y,
                                        coordinate->Z,
                                        coordinate->Subresource,
                                        region->NumTiles,
                                        region->UseBox ? 1u : 0u,
                                        region->Width,
                                        region->Height,
                                        region->Depth,
                                        flags,
                                        tiled->description.format,
                                        0};
        putRecord(reserveRecord(stream, kOpCopyTiles, sizeof record), record);
      },
      kName, __LINE__);
}

void copyTexture(CommandList* list, const void* destinationPlacement, const void* destinationLocation, UINT x,
                 UINT y, UINT z, const void* sourcePlacement, const void* sourceLocation,
                 const D3D12_BOX* box) {
  constexpr const char* kName = "copyTexture";
  if (!list) return;
  // Starts zeroed so that a copy without a box sends hasBox as 0 and no stray coordinates.
  CopyTextureRecord record = {};
  if (!copyLocation(*list, static_cast<const BufferPlacement*>(destinationPlacement),
                    static_cast<const TextureCopyLocation*>(destinationLocation), record.destination) ||
      !copyLocation(*list, static_cast<const BufferPlacement*>(sourcePlacement),
                    static_cast<const TextureCopyLocation*>(sourceLocation), record.source))
    return list->error(E_INVALIDARG, kName, __LINE__);
  if (box) {
    // The box's coordinates are compared as signed values, like every
    // rectangle.
    const std::int32_t b[6] = {std::int32_t(box->left),  std::int32_t(box->top),    std::int32_t(box->front),
                               std::int32_t(box->right), std::int32_t(box->bottom), std::int32_t(box->back)};
    // A left edge of 0x80000000 turns negative and is refused. Equal edges, such as left 8 and
    // right 8, pass, so an empty box is still recorded.
    if (b[0] < 0 || b[1] < 0 || b[2] < 0 || b[3] < b[0] || b[4] < b[1] || b[5] < b[2])
      return list->error(E_INVALIDARG, kName, __LINE__);
    record.hasBox = 1;
    std::memcpy(record.box, b, sizeof b);
  }
  record.x = x;
  record.y = y;
  record.z = z;
  list->record(
      [&](CommandStream& stream) {
        putRecord(reserveRecord(stream, kOpCopyTextureRegion, sizeof record), record);
      },
      kName, __LINE__);
}

}  // namespace orq::ddi
