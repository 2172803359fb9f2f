// Presentation and blt: the allocations of presented surfaces for the
// runtime, and the surface copies recorded when a present or a blt moves
// pixels between two resources.
#include "driver/ddi/ddi-present.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "protocol/command-records.h"

namespace orq::ddi {
namespace {

constexpr std::uint32_t kWholeResource = 64;  // the location names a subresource, not a footprint

CopyLocationWire wholeSubresource(const Resource& resource, std::uint32_t subresource) {
  CopyLocationWire location = {};
  location.resource = resource.hostId;
  location.offset = subresource;
  location.kind = kWholeResource;
  location.format = resource.description.format;
  return location;
}

Resource* texture(Device* device, void* handle) {
  Resource* resource = device ? ownResource(*device, handle) : nullptr;
  return resource && !resource->isBuffer() ? resource : nullptr;
}

bool orderedRect(const RECT& r) {
  return r.left >= 0 && r.top >= 0 && r.right >= r.left && r.bottom >= r.top;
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
  if (from.right - from.left != to.right - to.left || from.bottom - from.top != to.bottom - to.top ||
      args->mode != 1)
    return list->error(E_NOTIMPL, "blt", __LINE__);
  const D3D12_BOX box = {UINT(from.left), UINT(from.top), 0, UINT(from.right), UINT(from.bottom), 1};
  recordSurfaceCopy(*list, *source, args->sourceSubresource, *destination, args->destinationSubresource,
                    UINT(to.left), UINT(to.top), &box);
}

}  // namespace orq::ddi
