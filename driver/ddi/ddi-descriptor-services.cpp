// What command recording asks of descriptor heaps: the slots behind CPU
// handles of the views it clears and binds, and the publication of the
// typed views still owed to the host when lists are submitted.
#include <algorithm>
#include <cstring>

#include "driver/ddi/ddi-descriptors.h"
#include "driver/ddi/ddi-locks.h"

namespace orq::ddi {

// Reads back single descriptors by CPU handle and sends deferred buffer views to the host in
// batches. Both readers resolve the handle under the device lock, then copy the slot under its
// heap's lock; their output stays zeroed when they return false. Publication holds the device lock
// exclusively, so no view writer can change a pending slot while ranges are gathered and sent.
bool readResourceDescriptor(Device& device, SIZE_T handle, std::uint64_t (&out)[3]) {
  std::memset(out, 0, sizeof out);
  GroupHold hold(device.lock);
  DescriptorSlot slot;
  if (!resolveDescriptor(device, handle, kHeapCbvSrvUav, 1, slot)) return false;
  // Copies share the device lock with this read: the heap's lock orders them.
  SharedHold heapHold(slot.heap->lock);
  // writeView cleared this slot when it deferred the view, so the record comes from the view cache
  // or the host. The pending bit is left alone, and publication still sends the view.
  if (const ViewDescription* view = slot.heap->pending(slot.index)) {
    NativeViewRecord record;
    if (FAILED(createViewCached(device, *view, record))) return false;
    std::memcpy(out, record.words, sizeof out);
    return true;
  }
  std::memcpy(out, slot.heap->slot(slot.index), sizeof out);
  return true;
}

bool readAttachment(Device& device, SIZE_T handle, UINT heapType, AttachmentDescriptor& out) {
  out = {};
  if (heapType != kHeapRtv && heapType != kHeapDsv) return false;
  GroupHold hold(device.lock);
  DescriptorSlot slot;
  if (!resolveDescriptor(device, handle, heapType, 1, slot)) return false;
  SharedHold heapHold(slot.heap->lock);
  // No pending check is needed: only SRVs and UAVs are deferred, so writeView fills attachment
  // slots at once.
  const std::uint8_t* bytes = slot.heap->slot(slot.index);
  std::memcpy(&out.view, bytes, sizeof out.view);
  std::memcpy(&out.resource, bytes + 8, sizeof out.resource);
  std::memcpy(&out.extra, bytes + 16, sizeof out.extra);
  return true;
}

namespace {

constexpr std::uint64_t kSendThreshold = 4194201;  // no further range header and view fit after this
constexpr std::uint64_t kRangeLimit = 0x3FFFF0;
constexpr std::uint64_t kViewBytes = sizeof(ViewDescription);

// Forgets the pending views of destroyed resources, and their records.
void dropDeadViews(Device& device, DescriptorHeap& heap) {
  for (std::uint32_t index = heap.pendingSlots.next(0); index != SlotBitmap::kNone;
       index = heap.pendingSlots.next(index + 1)) {
    if (device.liveResources.count(heap.pendingViews[index].resourceId)) continue;
    heap.clearPendingView(index);
    heap.clearSlot(index);
    // Erasing the current bit is safe mid-scan, because the search resumes at index + 1.
    heap.pendingSlots.erase(index);
  }
}

struct SentRange {
  DescriptorHeap* heap;
  std::uint32_t first, count;
};

}  // namespace

HRESULT publishPendingTypedViews(Device& device, const std::vector<std::uint64_t>& heapIds) {
  ExclusiveHold hold(device.lock);
  std::vector<std::uint8_t> payload;
  std::vector<SentRange> ranges;
  auto send = [&]() -> HRESULT {
    if (HRESULT hr = device.transport.publishTypedViewRanges(payload.data(), std::uint32_t(payload.size()));
        FAILED(hr))
      return hr;
    // Bits are erased only after the host accepts the batch; on failure they stay set, so a later
    // call can send these ranges again.
    for (const SentRange& range : ranges) range.heap->pendingSlots.erase(range.first, range.count);
    payload.clear();
    ranges.clear();
    return S_OK;
  };
  for (const auto& [base, heap] : device.heapMap) {
    // The binary search requires heapIds in ascending order.
    if (heap->pendingSlots.empty() || !std::binary_search(heapIds.begin(), heapIds.end(), heap->hostId()))
      continue;
    dropDeadViews(device, *heap);
    const SlotBitmap& pending = heap->pendingSlots;
    for (std::uint32_t first = pending.next(0); first != SlotBitmap::kNone;) {
      if (payload.size() >= kSendThreshold)
        if (HRESULT hr = send(); FAILED(hr)) return hr;
      // This cannot wrap: the size is below kSendThreshold here. At 4194200 bytes queued, room is
      // 88.
      const std::uint64_t room = kRangeLimit - payload.size();
      const std::uint64_t limit = room < 2 * kViewBytes ? 1 : room / kViewBytes;
      std::uint32_t length = 1;
      while (length < limit && pending.contains(first + length)) ++length;
      const TypedViewRangeHeader header = {heap->hostId(), first, length};
      const std::size_t at = payload.size();
      payload.resize(at + sizeof header + length * kViewBytes);
      std::memcpy(payload.data() + at, &header, sizeof header);
      // A run covers consecutive slots, so one copy takes all its descriptions.
      std::memcpy(payload.data() + at + sizeof header, &heap->pendingViews[first], length * kViewBytes);
      ranges.push_back({heap, first, length});
      first = pending.next(first + length);
    }
  }
  // Sends the last, partly filled batch.
  return payload.empty() ? S_OK : send();
}

}  // namespace orq::ddi
