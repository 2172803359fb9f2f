// Presentation and blt: the allocations of presented surfaces for the
// runtime, and the surface copies recorded when a present or a blt moves
// pixels between two resources.
#include "driver/ddi/ddi-present.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-fences.h"
#include "driver/ddi/ddi-handlers.h"
#include "protocol/command-records.h"

namespace orq::ddi {
namespace {

constexpr std::uint32_t kWholeResource = 64;  // the location names a subresource, not a footprint

// Names one whole subresource of a surface by its host id, so no guest pointer reaches the wire.
CopyLocationWire wholeSubresource(const Resource& resource, std::uint32_t subresource) {
  CopyLocationWire location = {};
  location.resource = resource.hostId;
  // For this kind the offset field carries the subresource index, not a byte offset.
  location.offset = subresource;
  location.kind = kWholeResource;
  location.format = resource.description.format;
  return location;
}

// Null for a null device, a handle that ownResource refuses, or a buffer, so callers have a single
// null test to make.
Resource* texture(Device* device, void* handle) {
  Resource* resource = device ? ownResource(*device, handle) : nullptr;
  return resource && !resource->isBuffer() ? resource : nullptr;
}

// An empty rectangle counts as ordered, since right may equal left. Negative corners fail: {-1, 0,
// 4, 4} is refused here, before a cast to UINT could turn -1 into 4294967295.
bool orderedRect(const RECT& r) {
  return r.left >= 0 && r.top >= 0 && r.right >= r.left && r.bottom >= r.top;
}

// A surface the runtime can present: a texture of the device in a heap with
// a runtime allocation.
Resource* presentable(Device& device, void* handle) {
  Resource* resource = texture(&device, handle);
  return resource && resource->heap && resource->heap->runtimeAllocation ? resource : nullptr;
}

// Equal width, height and format let one box and one position describe the same pixels in both
// surfaces.
bool sameSurfaceShape(const Resource& a, const Resource& b) {
  return a.description.width == b.description.width && a.description.height == b.description.height &&
         a.description.format == b.description.format;
}

// Records the copy of a present into another surface: one copy per
// non-empty dirty rectangle, or one of the whole surface.
HRESULT recordPresentCopy(CommandList& list, const PresentArgs& args, const Resource& source,
                          const Resource& destination, PresentOutput& out) {
  // Tested ahead of recording so that present reports the closed list as a device error, instead
  // of the record call latching it on the list.
  if (list.closed) return kDxgiErrorUnsupported;
  if (args.flags24 != 0 || !sameSurfaceShape(source, destination)) return kDxgiErrorUnsupported;
  // True while the list has no latched error. A list that was latched before the present also
  // gives false, and then out.copied stays 0.
  auto copy = [&](const D3D12_BOX* box, std::uint32_t x, std::uint32_t y) {
    recordSurfaceCopy(list, source, 0, destination, 0, x, y, box);
    if (list.latchedResult >= 0) out.copied = 1;
    return list.latchedResult >= 0;
  };
  // S_FALSE is a success code, so FAILED does not catch it; present tells it apart to return
  // without reporting the error twice.
  if (args.dirtyRectCount == 0) return copy(nullptr, 0, 0) ? S_OK : S_FALSE;
  if (!args.dirtyRects) return kDxgiErrorUnsupported;
  const std::uint64_t width = source.description.width;
  const std::uint64_t height = source.description.height;
  // All rectangles are checked before the first is recorded, so a bad one late in the array leaves
  // no partial copy behind.
  for (UINT i = 0; i < args.dirtyRectCount; ++i) {
    const RECT& r = args.dirtyRects[i];
    if (!orderedRect(r) || std::uint64_t(r.right) > width || std::uint64_t(r.bottom) > height)
      return E_INVALIDARG;
  }
  for (UINT i = 0; i < args.dirtyRectCount; ++i) {
    const RECT& r = args.dirtyRects[i];
    // An empty rectangle moves no pixels. If every one is empty the result is still S_OK, with
    // out.copied left at 0.
    if (r.left == r.right || r.top == r.bottom) continue;
    // The box keeps its position in the destination: the rectangle (16, 8) to (48, 24) becomes a
    // 32 by 16 box copied to (16, 8), one slice deep.
    const D3D12_BOX box = {UINT(r.left), UINT(r.top), 0, UINT(r.right), UINT(r.bottom), 1};
    if (!copy(&box, UINT(r.left), UINT(r.top))) return S_FALSE;
  }
  return S_OK;
}

}  // namespace

void recordSurfaceCopy(CommandList& list, const Resource& source, std::uint32_t sourceSubresource,
                       const Resource& destination, std::uint32_t destinationSubresource, std::uint32_t x,
                       std::uint32_t y, const D3D12_BOX* box) {
  list.record(
      [&](CommandStream& stream) {
        CopyTextureRecord record = {};
        record.destination = wholeSubresource(destination, destinationSubresource);
        record.source = wholeSubresource(source, sourceSubresource);
        record.x = x;
        record.y = y;
        // Without a box hasBox stays 0 and the record stands for the whole subresource.
        if (box) {
          record.hasBox = 1;
          const UINT corners[6] = {box->left, box->top, box->front, box->right, box->bottom, box->back};
          std::memcpy(record.box, corners, sizeof corners);
        }
        putRecord(reserveRecord(stream, kOpCopyTextureRegion, sizeof record), record);
      },
      "recordSurfaceCopy", __LINE__);
}

SIZE_T presentPrivateSize(Device*, const void*) {
  return 0;
}

void present(CommandList* list, CommandQueue* queue, const PresentArgs* args, PresentOutput* out,
             PresentContexts* contexts, PresentHardwareQueues* hardwareQueues) {
  // The outputs are cleared before any check, so an early return leaves zeros rather than stale
  // values.
  if (out) std::memset(out, 0, sizeof *out);
  if (contexts) std::memset(contexts, 0, sizeof *contexts);
  if (hardwareQueues) std::memset(hardwareQueues, 0, sizeof *hardwareQueues);
  // The queue's device is preferred and the list's is the fallback, so that a missing queue can
  // still be reported. With neither there is nowhere to send an error.
  Device* device = queue && queue->state ? queue->state->device : list ? list->device : nullptr;
  if (!device) return;
  // Just one source, at subresource 0, is accepted. The list is optional here, but one that is
  // given must share the queue's device.
  if (!queue || !queue->state || !out || !args || !contexts || args->sourceCount != 1 || !args->sources ||
      args->sources[0].subresource != 0 || (list && list->device != device))
    return device->setError(E_INVALIDARG);
  Resource* source = presentable(*device, args->sources[0].resource);
  Resource* destination = args->destination ? presentable(*device, args->destination) : nullptr;
  if (!source || (args->destination && !destination)) return device->setError(kDxgiErrorUnsupported);
  // Presenting a surface onto itself, or with no destination, needs no copy and therefore no list.
  if (destination && destination != source) {
    if (!list) return device->setError(kDxgiErrorUnsupported);
    const HRESULT copied = recordPresentCopy(*list, *args, *source, *destination, *out);
    if (FAILED(copied)) return device->setError(copied);
    if (copied != S_OK) return;  // the list latched the failure
  }
  // The allocations and the context are filled in after the copy has been recorded, so a failed
  // copy hands the runtime no allocation.
  out->sourceAllocation = source->heap->runtimeAllocation;
  out->destinationAllocation = destination ? destination->heap->runtimeAllocation : 0;
  out->one = 1;
  contexts->context = queue->context;
}

// Failures latch on the list, whereas present reports them to the device.
void blt(CommandList* list, const BltArgs* args) {
  if (!list) return;
  if (!args) return list->error(E_INVALIDARG, "blt", __LINE__);
  Resource* source = texture(list->device, args->source);
  Resource* destination = texture(list->device, args->destination);
  // Rectangles are signed like every other: one that runs backwards or
  // starts before the resource is refused, never read as a huge extent.
  const RECT& from = args->sourceRect;
  const RECT& to = args->destinationRect;
  if (!source || !destination || !orderedRect(from) || !orderedRect(to))
    return list->error(E_INVALIDARG, "blt", __LINE__);
  // Only an unscaled copy is built: (0, 0, 64, 64) to (32, 32, 96, 96) passes because both spans
  // are 64. The subtractions cannot overflow, as orderedRect has already refused negative corners.
  if (from.right - from.left != to.right - to.left || from.bottom - from.top != to.bottom - to.top ||
      args->mode != 1)
    return list->error(E_NOTIMPL, "blt", __LINE__);
  const D3D12_BOX box = {UINT(from.left), UINT(from.top), 0, UINT(from.right), UINT(from.bottom), 1};
  // The destination gives just its top left corner, since its extent was shown to equal the
  // source's.
  recordSurfaceCopy(*list, *source, args->sourceSubresource, *destination, args->destinationSubresource,
                    UINT(to.left), UINT(to.top), &box);
}

}  // namespace orq::ddi
