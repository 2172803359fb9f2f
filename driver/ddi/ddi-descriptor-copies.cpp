// Descriptor copies, which move everything that belongs to a slot: its
// record, pending view, companion records and the sampler counters.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>

#include "driver/ddi/ddi-descriptors.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-locks.h"

namespace orq::ddi {
namespace {

bool samplerRecords(const DescriptorHeap& heap) {
  return heap.type == kHeapSampler && heap.metadataStride != 0;
}

std::uint32_t samplerFlags(const DescriptorHeap& heap, std::uint32_t index) {
  if (!samplerRecords(heap)) return 0;
  std::uint32_t flags;
  std::memcpy(&flags, heap.metadata(index), sizeof flags);
  return flags;
}

// The change a sampler's flags make to the three counters of its heap.
struct CounterDeltas {
  std::int64_t border = 0, opaqueBlack = 0, pointReduction = 0;
  void add(std::uint32_t flags, bool countsOpaqueBlack, int sign) {
    border +=
        sign * ((flags & kSamplerBorderEmulated) && (!(flags & kSamplerOpaqueBlack) || !countsOpaqueBlack));
    opaqueBlack += sign * ((flags & kSamplerOpaqueBlack) != 0);
    pointReduction += sign * ((flags & kSamplerMinMaxReduction) != 0);
  }
};

void addCounter(std::uint32_t* counter, std::int64_t delta) {
  if (counter && delta)
    std::atomic_ref<std::uint32_t>(*counter).fetch_add(std::uint32_t(delta), std::memory_order_acq_rel);
}

// Copies n companion records of 24 bytes from a heap's area into another's;
// a missing source area zeroes the destination.
void moveRecords(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t bytes) {
  if (!destination) return;
  if (source)
    std::memmove(destination, source, bytes);
  else
    std::memset(destination, 0, bytes);
}

// The sparse flag of a 40-byte CBV/SRV/UAV record.
std::uint32_t sparseBits(const std::uint8_t* record) {
  return reinterpret_cast<const DescriptorMipMetadata*>(record)->sparse & 3;
}
std::uint32_t sparseFlag(const DescriptorHeap& heap, std::uint32_t index) {
  if (heap.metadataStride != 40) return 0;
  return sparseBits(heap.metadata(index));
}

HRESULT ensureSparseForCopy(DescriptorHeap& destination, const DescriptorHeap& source, std::uint32_t first,
                            std::uint32_t count) {
  if (!destination.separateSparseBuffer || destination.sparseMemory.handle || source.metadataStride != 40)
    return S_OK;
  for (std::uint32_t k = 0; k < count; ++k)
    if (sparseFlag(source, first + k)) return ensureSparseDescriptorBacking(destination);
  return S_OK;
}

// The areas of a heap a copy with pending views reads or writes, found once
// for the range rather than per descriptor (each is null when absent).
struct CopyAreas {
  std::uint8_t* slots;
  std::uint8_t* records;
  std::uint32_t recordStride;
  std::uint8_t* sparse;
  ViewDescription* views;
  const SlotBitmap& viewSlots;

  explicit CopyAreas(DescriptorHeap& heap)
      : slots(heap.slot(0)),
        records(heap.metadata(0)),
        recordStride(heap.metadataStride),
        sparse(heap.sparseCompanion(0)),
        views(heap.pendingViews.get()),
        viewSlots(heap.viewSlots) {}
  std::uint8_t* record(std::uint32_t i) const { return records + std::uint64_t(i) * recordStride; }
  std::uint8_t* sparseRecord(std::uint32_t i) const {
    return sparse + std::uint64_t(i) * kCompanionRecordBytes;
  }
  const ViewDescription* pending(std::uint32_t i) const {
    return viewSlots.contains(i) ? &views[i] : nullptr;
  }
};

// Copies or zeroes one metadata record of the strides a CBV/SRV/UAV heap
// has, each with a copy of fixed size.
void copyRecord(std::uint8_t* to, const std::uint8_t* from, std::uint32_t stride) {
  if (stride == sizeof(DescriptorMipMetadata))
    from ? std::memcpy(to, from, sizeof(DescriptorMipMetadata))
         : std::memset(to, 0, sizeof(DescriptorMipMetadata));
  else
    from ? std::memcpy(to, from, stride) : std::memset(to, 0, stride);
}

// The changes a copy makes to one of the destination's bitmaps, gathered a
// word at a time: a run of descriptors then costs one atomic step per 64
// slots rather than one per slot, and each such step waits for every store
// the copy has made before it.
class BitChanges {
 public:
  explicit BitChanges(SlotBitmap& bits) : bits_(bits) {}
  BitChanges(const BitChanges&) = delete;
  BitChanges& operator=(const BitChanges&) = delete;
  ~BitChanges() { flush(); }
  void set(std::uint32_t i) {
    select(i);
    set_ |= 1ull << (i % 64);
  }
  void clear(std::uint32_t i) {
    select(i);
    clear_ |= 1ull << (i % 64);
  }

 private:
  void select(std::uint32_t i) {
    if (i / 64 == word_) return;
    flush();
    word_ = i / 64;
  }
  void flush() {
    if (set_ | clear_) bits_.update(word_, set_, clear_);
    set_ = clear_ = 0;
  }

  SlotBitmap& bits_;
  std::uint32_t word_ = 0;
  std::uint64_t set_ = 0, clear_ = 0;
};

// One descriptor at a time, for copies inside one heap that holds pending
// views, whose ranges may overlap: a pending view travels as a view,
// everything else as bytes. The slots of one
// descriptor never overlap, so each moves as a plain copy. The walk is
// written once for each direction and for each record size, so that the
// common one runs without tests that never change inside it.
template <bool descending, std::uint32_t recordStride>
void copyDescriptorsOneByOne(DescriptorHeap& destination, std::uint32_t to, const CopyAreas& d,
                             const CopyAreas& s, std::uint32_t from, std::uint32_t count) {
  const std::uint32_t stride = recordStride ? recordStride : d.recordStride;
  const bool sameRecords = d.recordStride == s.recordStride;
  const bool sourceSparseFlags = s.recordStride == sizeof(DescriptorMipMetadata);
  const bool visible = destination.shaderVisible();
  // No source slot is a destination slot the walk has passed (its direction
  // sees to that), so the bits read below are those from before the copy
  // whether or not the gathered changes have reached them.
  BitChanges pendingSlots(destination.pendingSlots), viewSlots(destination.viewSlots);
  for (std::uint32_t step = 0; step < count; ++step) {
    const std::uint32_t k = descending ? count - 1 - step : step;
    const std::uint32_t si = from + k, di = to + k;
    std::uint8_t* slot = d.slots + std::uint64_t(di) * kShaderDescriptorBytes;
    std::uint8_t* record = d.records ? d.records + std::uint64_t(di) * stride : nullptr;
    if (const ViewDescription* view = s.pending(si)) {
      const bool held = d.viewSlots.contains(di);
      if (held && sameView(d.views[di], *view)) continue;
      const bool sparseSource = sourceSparseFlags && sparseBits(s.record(si));
      if (visible) pendingSlots.set(di);
      d.views[di] = *view;
      if (!held) viewSlots.set(di);
      // The unclamped views of the whole range follow the slots, from the source.
      std::memset(slot, 0, kShaderDescriptorBytes);
      if (record) {
        copyRecord(record, nullptr, stride);
        if (sparseSource && stride == sizeof(DescriptorMipMetadata))
          reinterpret_cast<DescriptorMipMetadata*>(record)->sparse = kSparsePending;
      }
      if (d.sparse) std::memset(d.sparseRecord(di), 0, kCompanionRecordBytes);
      continue;
    }
    if (d.viewSlots.contains(di)) {
      d.views[di] = {};
      viewSlots.clear(di);
    }
    pendingSlots.clear(di);
    std::memcpy(slot, s.slots + std::uint64_t(si) * kShaderDescriptorBytes, kShaderDescriptorBytes);
    if (record) copyRecord(record, sameRecords ? s.record(si) : nullptr, stride);
    if (d.sparse) {
      if (s.sparse)
        std::memcpy(d.sparseRecord(di), s.sparseRecord(si), kCompanionRecordBytes);
      else
        std::memset(d.sparseRecord(di), 0, kCompanionRecordBytes);
    }
  }
}

template <bool descending>
void copyDescriptorsOneByOne(DescriptorHeap& destination, std::uint32_t to, const CopyAreas& d,
                             const CopyAreas& s, std::uint32_t from, std::uint32_t count) {
  if (d.recordStride == sizeof(DescriptorMipMetadata))
    copyDescriptorsOneByOne<descending, sizeof(DescriptorMipMetadata)>(destination, to, d, s, from, count);
  else
    copyDescriptorsOneByOne<descending, 0>(destination, to, d, s, from, count);
}

// Between two heaps, whose areas never overlap, in runs of up to 64
// descriptors that share one word of the destination's bitmaps. A run
// without pending views in the source moves as bytes, and so does one with
// a few, whose views are then put right. A run with many is walked once,
// descriptor by descriptor, each view, slot and record read and written in
// the same pass: moving its bytes first and then putting the views right
// went over every area twice, and the second pass found the lines gone.
// A pending view the destination already holds leaves its descriptor
// untouched.
template <std::uint32_t recordStride>
void copyBetweenHeaps(DescriptorHeap& destination, std::uint32_t to, const CopyAreas& d, const CopyAreas& s,
                      std::uint32_t from, std::uint32_t count) {
  const std::uint32_t stride = recordStride ? recordStride : d.recordStride;
  const bool sameRecords = d.recordStride == s.recordStride;
  const bool sourceSparseFlags = s.recordStride == sizeof(DescriptorMipMetadata);
  const bool visible = destination.shaderVisible();
  // The areas never overlap, but memmove keeps the compiler from putting a
  // string instruction inline for a copy it knows to be short, which runs
  // slower than the library's vector copy.
  auto moveBytes = [&](std::uint32_t k, std::uint32_t n) {
    const std::uint32_t di = to + k, si = from + k;
    std::memmove(d.slots + std::uint64_t(di) * kShaderDescriptorBytes,
                 s.slots + std::uint64_t(si) * kShaderDescriptorBytes,
                 std::uint64_t(n) * kShaderDescriptorBytes);
    if (d.records) {
      if (sameRecords)
        std::memmove(d.record(di), s.record(si), std::uint64_t(n) * stride);
      else
        std::memset(d.record(di), 0, std::uint64_t(n) * stride);
    }
    if (d.sparse) {
      if (s.sparse)
        std::memmove(d.sparseRecord(di), s.sparseRecord(si), std::uint64_t(n) * kCompanionRecordBytes);
      else
        std::memset(d.sparseRecord(di), 0, std::uint64_t(n) * kCompanionRecordBytes);
    }
  };
  for (std::uint32_t k = 0; k < count;) {
    const std::uint32_t first = to + k, shift = first % 64;
    const std::uint32_t n = std::min(64 - shift, count - k);
    const std::uint64_t range = n == 64 ? ~0ull : (1ull << n) - 1;
    const std::uint64_t pending = s.viewSlots.window(from + k) & range;
    const std::uint64_t held = d.viewSlots.window(first) & range;
    std::uint64_t kept = 0;
    // Zeroes the slot and records of descriptor j, which takes a pending view.
    auto zeroMoved = [&](std::uint32_t j) {
      const std::uint32_t di = first + j, si = from + k + j;
      std::memset(d.slots + std::uint64_t(di) * kShaderDescriptorBytes, 0, kShaderDescriptorBytes);
      if (d.records) {
        std::uint8_t* record = d.record(di);
        const bool sparseSource = sourceSparseFlags && sparseBits(s.record(si));
        copyRecord(record, nullptr, stride);
        if (sparseSource && stride == sizeof(DescriptorMipMetadata))
          reinterpret_cast<DescriptorMipMetadata*>(record)->sparse = kSparsePending;
      }
      if (d.sparse) std::memset(d.sparseRecord(di), 0, kCompanionRecordBytes);
    };
    if (pending == 0) {
      moveBytes(k, n);
    } else if (std::uint32_t(std::popcount(pending)) * 2 < n) {
      // Few views: the bytes move in runs around the views the destination
      // keeps, and only the views moved are then put right, which costs
      // less than a walk of every descriptor.
      for (std::uint64_t m = pending; m; m &= m - 1) {
        const std::uint32_t j = std::uint32_t(std::countr_zero(m));
        if (replaceView(d.views[first + j], s.views[from + k + j]) && (held >> j & 1)) kept |= 1ull << j;
      }
      for (std::uint64_t m = range & ~kept; m;) {
        const std::uint32_t j = std::uint32_t(std::countr_zero(m));
        const std::uint32_t run = std::uint32_t(std::countr_one(m >> j));
        moveBytes(k + j, run);
        m &= run + j == 64 ? 0 : ~0ull << (run + j);
      }
      for (std::uint64_t m = pending & ~kept; m; m &= m - 1) zeroMoved(std::uint32_t(std::countr_zero(m)));
    } else {
      // Each area's address for the run, in locals: the walk's byte stores
      // may alias anything in memory, so addresses read through the areas
      // would be loaded again for every descriptor. Slots and sparse records
      // are both 24 bytes, so one offset serves them.
      const std::uint32_t at = from + k;
      std::uint8_t* const slots = d.slots + std::uint64_t(first) * kShaderDescriptorBytes;
      const std::uint8_t* const sourceSlots = s.slots + std::uint64_t(at) * kShaderDescriptorBytes;
      std::uint8_t* const records = d.records ? d.record(first) : nullptr;
      const std::uint8_t* const sourceRecords = d.records && sameRecords ? s.record(at) : nullptr;
      const std::uint8_t* const sourceFlags = sourceSparseFlags ? s.record(at) : nullptr;
      std::uint8_t* const sparse = d.sparse ? d.sparseRecord(first) : nullptr;
      const std::uint8_t* const sourceSparse = s.sparse ? s.sparseRecord(at) : nullptr;
      ViewDescription* const views = d.views + first;
      const ViewDescription* const sourceViews = s.views + at;
      for (std::uint32_t j = 0; j < n; ++j) {
        const std::uint64_t slotAt = std::uint64_t(j) * kShaderDescriptorBytes;
        const std::uint64_t recordAt = std::uint64_t(j) * stride;
        if (pending >> j & 1) {
          // Written over the destination's entry at once: where the two
          // were equal already that changes nothing.
          if (replaceView(views[j], sourceViews[j]) && (held >> j & 1)) {
            kept |= 1ull << j;
            continue;
          }
          std::memset(slots + slotAt, 0, kShaderDescriptorBytes);
          if (records) {
            const bool sparseSource =
                sourceFlags && sparseBits(sourceFlags + std::uint64_t(j) * sizeof(DescriptorMipMetadata));
            copyRecord(records + recordAt, nullptr, stride);
            if (sparseSource && stride == sizeof(DescriptorMipMetadata))
              reinterpret_cast<DescriptorMipMetadata*>(records + recordAt)->sparse = kSparsePending;
          }
          if (sparse) std::memset(sparse + slotAt, 0, kCompanionRecordBytes);
          continue;
        }
        std::memcpy(slots + slotAt, sourceSlots + slotAt, kShaderDescriptorBytes);
        if (records)
          copyRecord(records + recordAt, sourceRecords ? sourceRecords + recordAt : nullptr, stride);
        if (sparse) {
          if (sourceSparse)
            std::memcpy(sparse + slotAt, sourceSparse + slotAt, kCompanionRecordBytes);
          else
            std::memset(sparse + slotAt, 0, kCompanionRecordBytes);
        }
      }
    }
    const std::uint64_t moved = pending & ~kept;
    const std::uint64_t dropped = held & ~pending;
    for (std::uint64_t m = dropped; m; m &= m - 1) d.views[first + std::countr_zero(m)] = {};
    // The bits change after the bytes, as the walk one descriptor at a time
    // changes them.
    const std::uint32_t w = first / 64;
    destination.viewSlots.update(w, moved << shift, dropped << shift);
    destination.pendingSlots.update(w, visible ? moved << shift : 0, (range & ~pending) << shift);
    k += n;
  }
}

void copyWithPendingViews(DescriptorHeap& destination, std::uint32_t to, DescriptorHeap& source,
                          std::uint32_t from, std::uint32_t count) {
  if (source.pendingViews) destination.ensurePendingViews();
  const CopyAreas d(destination), s(source);
  if (&destination != &source) {
    if (d.recordStride == sizeof(DescriptorMipMetadata))
      copyBetweenHeaps<sizeof(DescriptorMipMetadata)>(destination, to, d, s, from, count);
    else
      copyBetweenHeaps<0>(destination, to, d, s, from, count);
  } else if (to > from) {
    copyDescriptorsOneByOne<true>(destination, to, d, s, from, count);
  } else {
    copyDescriptorsOneByOne<false>(destination, to, d, s, from, count);
  }
}

// The whole range at once, for heaps without pending views.
void copyAsBytes(DescriptorHeap& destination, std::uint32_t to, DescriptorHeap& source, std::uint32_t from,
                 std::uint32_t count) {
  const std::uint64_t n = count;
  // The counter changes read the destination's old records, so they are
  // taken before anything moves: the ranges may overlap.
  CounterDeltas deltas;
  if (samplerRecords(destination))
    for (std::uint32_t k = 0; k < count; ++k) {
      deltas.add(samplerFlags(destination, to + k), destination.countsOpaqueBlack, -1);
      deltas.add(samplerFlags(source, from + k), destination.countsOpaqueBlack, +1);
    }
  std::memmove(destination.slot(to), source.slot(from), n * destination.stride);
  if (std::uint8_t* records = destination.metadata(to)) {
    if (samplerRecords(destination)) {
      auto fromSlotsOr = [&](std::uint8_t* area, const std::uint8_t* sourceArea, auto areaOf) {
        if (!area) return;
        if (sourceArea) {
          std::memmove(area, sourceArea, n * kCompanionRecordBytes);
          return;
        }
        for (std::uint32_t k = 0; k < count; ++k)
          std::memcpy(areaOf(to + k), destination.slot(to + k), kCompanionRecordBytes);
      };
      fromSlotsOr(destination.auxiliarySampler(to), source.auxiliarySampler(from),
                  [&](std::uint32_t i) { return destination.auxiliarySampler(i); });
      fromSlotsOr(destination.alternateSampler(to), source.alternateSampler(from),
                  [&](std::uint32_t i) { return destination.alternateSampler(i); });
    }
    if (destination.metadataStride == source.metadataStride)
      std::memmove(records, source.metadata(from), n * destination.metadataStride);
    else
      std::memset(records, 0, n * destination.metadataStride);
    addCounter(destination.borderCount(), deltas.border);
    if (destination.countsOpaqueBlack) addCounter(destination.opaqueBlackCount(), deltas.opaqueBlack);
    if (destination.countsPointReduction)
      addCounter(destination.pointReductionCount(), deltas.pointReduction);
  }
  moveRecords(destination.sparseCompanion(to), source.sparseCompanion(from), n * kCompanionRecordBytes);
}

// Copies count consecutive descriptors; the caller holds the device lock
// as a group, which keeps writers out while copies order themselves by the
// heaps' locks.
HRESULT copyDescriptorRange(Device& device, std::uint64_t to, std::uint64_t from, std::uint32_t type,
                            std::uint32_t count) {
  DescriptorSlot destination, source;
  if (!resolveDescriptor(device, to, type, count, destination) ||
      !resolveDescriptor(device, from, type, count, source))
    return E_INVALIDARG;
  DescriptorHeap& d = *destination.heap;
  DescriptorHeap& s = *source.heap;
  std::optional<ExclusiveHold> destinationHold;
  std::optional<SharedHold> sourceHold;
  if (&d == &s) {
    destinationHold.emplace(d.lock);
    if (destination.index == source.index) return S_OK;
  } else if (&s < &d) {
    sourceHold.emplace(s.lock);
    destinationHold.emplace(d.lock);
  } else {
    destinationHold.emplace(d.lock);
    sourceHold.emplace(s.lock);
  }
  if (HRESULT hr = ensureSparseForCopy(d, s, source.index, count); FAILED(hr)) return hr;
  if (type == kHeapCbvSrvUav && (d.pendingViews || s.pendingViews))
    copyWithPendingViews(d, destination.index, s, source.index, count);
  else
    copyAsBytes(d, destination.index, s, source.index, count);
  if (d.hasUnclampedViews)
    moveRecords(d.unclampedView(destination.index), s.unclampedView(source.index),
                std::uint64_t(count) * kCompanionRecordBytes);
  return S_OK;
}

// The size of range i of a list whose size array may be absent.
std::uint32_t rangeSize(const UINT* sizes, std::uint32_t i) {
  return sizes ? sizes[i] : 1;
}

// Copies the ranges of one copyDescriptors call under the device's group
// hold.
HRESULT copyRanges(Device& device, UINT destinationRanges, const SIZE_T* destinationStarts,
                   const UINT* destinationSizes, UINT sourceRanges, const SIZE_T* sourceStarts,
                   const UINT* sourceSizes, UINT type) {
  if ((destinationRanges && !destinationStarts) || (sourceRanges && !sourceStarts) || type > kHeapDsv)
    return E_INVALIDARG;
  GroupHold hold(device.lock);
  DescriptorSlot unused;
  for (std::uint32_t i = 0; i < destinationRanges; ++i)
    if (std::uint32_t n = rangeSize(destinationSizes, i);
        n && !resolveDescriptor(device, destinationStarts[i], type, n, unused))
      return E_INVALIDARG;
  for (std::uint32_t i = 0; i < sourceRanges; ++i)
    if (std::uint32_t n = rangeSize(sourceSizes, i);
        n && !resolveDescriptor(device, sourceStarts[i], type, n, unused))
      return E_INVALIDARG;
  // Each list walks with a position of its own inside its current range.
  const std::uint64_t stride = descriptorSize(&device, type);
  std::uint32_t di = 0, si = 0;
  std::uint64_t dPosition = 0, sPosition = 0;
  while (di < destinationRanges && si < sourceRanges) {
    const std::uint64_t dSize = rangeSize(destinationSizes, di), sSize = rangeSize(sourceSizes, si);
    if (dPosition == dSize) {
      ++di;
      dPosition = 0;
      continue;
    }
    if (sPosition == sSize) {
      ++si;
      sPosition = 0;
      continue;
    }
    const std::uint64_t k = std::min(dSize - dPosition, sSize - sPosition);
    if (HRESULT copied = copyDescriptorRange(device, destinationStarts[di] + dPosition * stride,
                                             sourceStarts[si] + sPosition * stride, type, std::uint32_t(k));
        FAILED(copied))
      return copied;
    dPosition += k;
    sPosition += k;
  }
  return S_OK;
}

HRESULT copySimple(Device& device, UINT count, SIZE_T destination, SIZE_T source, UINT type) {
  GroupHold hold(device.lock);
  return copyDescriptorRange(device, destination, source, type, count);
}

}  // namespace

void copyDescriptorsSimple(Device* device, UINT count, SIZE_T destination, SIZE_T source, UINT type) {
  if (!device || count == 0) return;
  if (HRESULT hr = copySimple(*device, count, destination, source, type); FAILED(hr)) device->setError(hr);
}

void copyDescriptors(Device* device, UINT destinationRanges, const SIZE_T* destinationStarts,
                     const UINT* destinationSizes, UINT sourceRanges, const SIZE_T* sourceStarts,
                     const UINT* sourceSizes, UINT type) {
  if (!device) return;
  if (HRESULT hr = copyRanges(*device, destinationRanges, destinationStarts, destinationSizes, sourceRanges,
                              sourceStarts, sourceSizes, type);
      FAILED(hr))
    device->setError(hr);
}

}  // namespace orq::ddi
