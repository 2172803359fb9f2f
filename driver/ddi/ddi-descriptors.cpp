// Descriptor heaps and the resolution of CPU descriptor handles, and the
// layouts of the resources behind descriptor metadata.
#include "driver/ddi/ddi-descriptors.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "driver/ddi/ddi-arithmetic.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-locks.h"
#include "protocol/capability-words.h"

namespace orq {

namespace {
// The description flags a feedback map may carry.
constexpr std::uint32_t kFeedbackMapFlags = 0x2C;
}  // namespace

// Checks the whole description before filling the layout, so a rejected one leaves `layout`
// zeroed. Width and height have no explicit lower bound: a region side must be at least 4 and at
// most half the extent, which already rules out extents below 8.
bool feedbackMapLayout(const TextureDescription& d, FeedbackMapLayout& layout) {
  layout = {};
  // A side must be a power of two from 4 up to half the extent: an extent of 1000 allows 4 to 256,
  // as 512 exceeds 500.
  auto validRegionSide = [](std::uint32_t side, std::uint64_t extent) {
    return side >= 4 && std::has_single_bit(side) && side <= extent / 2;
  };
  if (d.dimension != kTextureDimension2D || !isSamplerFeedbackFormat(d.format) || d.width > 16384 ||
      d.height > 16384 || d.depthOrArraySize == 0 || d.sampleCount != 1 || d.sampleQuality != 0 ||
      d.layout != 0 || d.castableFormatCount != 0 || (d.flags & ~kFeedbackMapFlags) != 0)
    return false;
  if (!validRegionSide(d.mipRegionWidth, d.width) || !validRegionSide(d.mipRegionHeight, d.height) ||
      d.mipRegionDepth > 1 || d.zero828 != 0)
    return false;
  // The bit width of the longer side is the length of a full mip chain: 1024 gives 11, 1000 gives
  // 10. A `mipLevels` of 0 asks for that full chain, and a longer one is refused.
  const auto fullChain = std::uint32_t(std::bit_width(std::max<std::uint64_t>(d.width, d.height)));
  const std::uint32_t mips = d.mipLevels ? d.mipLevels : fullChain;
  if (mips < 1 || mips > 32 || mips > fullChain) return false;
  layout = {std::uint32_t(d.width), d.height, d.mipRegionWidth, d.mipRegionHeight, mips,
            d.depthOrArraySize,     d.format};
  return true;
}

// Spreads the samples by doubling one axis for each factor of two in the sample count, trying
// slices first, then columns, then rows. With 8 samples, 1024 slices and a width of 1920, the
// first factor gives 2048 slices and the other two give a width of 7680, so the shifts are x 2, y
// 0, slice 1.
bool multisampleViewLayout(const TextureDescription& d, MultisampleViewLayout& layout) {
  layout = {};
  if (d.dimension != ddi::kResourceTexture2D || d.sampleCount < 2 || !std::has_single_bit(d.sampleCount) ||
      d.width < 1 || d.width > 16384 || d.height < 1 || d.height > 16384 || d.depthOrArraySize < 1 ||
      d.depthOrArraySize > 2048)
    return false;
  // Built in a local, so that a texture which runs out of room halfway returns false with `layout`
  // still zeroed.
  MultisampleViewLayout grown = {};
  for (std::uint32_t factors = std::countr_zero(d.sampleCount); factors > 0; --factors) {
    // Each test looks at the size before doubling, which keeps the grown view within 2048 slices
    // and 16384 columns and rows.
    if ((std::uint64_t(d.depthOrArraySize) << grown.sliceShift) <= 1024)
      ++grown.sliceShift;
    else if ((d.width << grown.xShift) <= 8192)
      ++grown.xShift;
    else if ((std::uint64_t(d.height) << grown.yShift) <= 8192)
      ++grown.yShift;
    else
      return false;
  }
  layout = grown;
  return true;
}

// Strides such as 12, 24 and 36 qualify; 48 does not, being a multiple of 16 as well.
bool structuredSrvTriple(const ViewDescription& v) {
  return v.kind == 0 && v.dimension == ddi::kViewBuffer && v.format == DXGI_FORMAT_UNKNOWN &&
         v.bufferFlags == 0 && v.counterResourceId == 0 && v.structureStride != 0 &&
         v.structureStride % 12 == 0 && v.structureStride % 16 != 0;
}

}  // namespace orq

namespace orq::ddi {
namespace {

// Ends the life of an object in runtime memory without freeing the memory.
struct DestroyInPlace {
  template <class Object>
  void operator()(Object* object) const {
    // The destructor still frees what the object owns, such as a heap's `cpuMemory` and pending
    // views; only the storage of the object itself is left to the runtime.
    object->~Object();
  }
};

// Guards every sampler accessor below: a sampler heap without records is laid out with no counters
// and no extra sampler areas, so their addresses would lie past its end.
bool samplerRecords(const DescriptorHeap& heap) {
  return heap.type == kHeapSampler && heap.metadataStride != 0;
}

// The counters follow the slots and records directly, without padding: 10 samplers with 40-byte
// records put them at byte 10 * (24 + 40) = 640.
std::uint8_t* samplerCounters(const DescriptorHeap& heap) {
  return heap.base() + std::uint64_t(heap.count) * (heap.stride + heap.metadataStride);
}

// What the host is told of a heap's layout; sparseBuffer is the separate
// sparse-record buffer once it exists.
DescriptorHeapRegistration registrationOf(const DescriptorHeap& heap, std::uint64_t sparseBuffer) {
  // The values are positional and must keep the order of the registration's fields. The heap's id
  // is the handle of its shared buffer, so a second registration with a sparse buffer names the
  // same heap.
  return {heap.hostId(),
          heap.type,
          heap.count,
          heap.stride,
          heap.metadataStride,
          heap.samplerAlternateArea,
          heap.countsPointReduction,
          heap.hasUnclampedViews,
          heap.separateSparseBuffer,
          heap.shaderVisibleMetadata,
          sparseBuffer};
}

// Returns null for a null handle or a heap of another device. The handle is dereferenced to find
// out, so it must point at a live heap.
DescriptorHeap* ownHeap(Device* device, void* handle) {
  auto* heap = static_cast<DescriptorHeap*>(handle);
  return device && heap && heap->device == device ? heap : nullptr;
}

}  // namespace

// Slots come first, then records. A CBV/SRV/UAV heap continues, from a multiple of 24, with the
// unclamped views and then the sparse records; a sampler heap continues with counters, the host's
// area if shader visible, auxiliary samplers and alternate samplers. The accessors of
// DescriptorHeap compute the same offsets on their own, so a change here must be made there too.
HRESULT chooseDescriptorHeapLayout(std::uint32_t type, std::uint32_t count, bool shaderVisible,
                                   std::uint64_t a, DescriptorHeapLayout& layout) {
  layout = {};
  if (count == 0 || type > kHeapDsv || (shaderVisible && type > kHeapSampler)) return E_INVALIDARG;
  // The widest record is tested first, so a device with several of these capabilities gets the
  // 40-byte form.
  if (type == kHeapCbvSrvUav)
    layout.metadataStride = holds(a, kCapAWideNativeViews)                                    ? 40
                            : (holds(a, kCapASamplerFeedback) || holds(a, kCapAViewMetadata)) ? 16
                                                                                              : 0;
  else if (type == kHeapSampler)
    layout.metadataStride = holds(a, kCapASamplerFeedback) ? 40 : holds(a, kCapASamplerRecords) ? 24 : 0;
  const std::uint32_t m = layout.metadataStride;
  if (type == kHeapCbvSrvUav) {
    layout.hasUnclampedViews = m > 0 && holds(a, kCapAUnclampedViews);
    // Such a heap has no sparse area in its own memory; `ensureSparseDescriptorBacking` makes the
    // buffer when it is first needed, and `totalBytes` leaves it out.
    layout.separateSparseBuffer =
        m == 40 && shaderVisible && count <= 1000000 && holds(a, kCapASeparateSparseRecords);
    layout.shaderVisibleMetadata = shaderVisible && m > 0;
  } else if (type == kHeapSampler && m > 0) {
    layout.samplerAlternateArea = holds(a, kCapASamplerCombined);
    layout.countsOpaqueBlack = layout.samplerAlternateArea && holds(a, kCapASamplerOpaqueBlack);
    layout.countsPointReduction = holds(a, kCapASamplerFeedback) && holds(a, kCapASamplerCombined) &&
                                  holds(a, kCapASamplerCombinedWide);
  }
  layout.stride = type <= kHeapSampler ? kShaderDescriptorBytes : kAttachmentDescriptorBytes;

  const std::uint64_t n = count;
  std::uint64_t slotsAndRecords, total = 0;
  if (!mulChecked(n, layout.stride + m, slotsAndRecords)) return E_INVALIDARG;
  bool fits = true;
  // One slot with a 40-byte record takes 64 bytes, padded to 72; an unclamped and a sparse area of
  // 24 bytes each bring the total to 120.
  if (type == kHeapCbvSrvUav && (layout.hasUnclampedViews || m == 40)) {
    const std::uint64_t areas =
        std::uint64_t(layout.hasUnclampedViews) + (m == 40 && !layout.separateSparseBuffer);
    std::uint64_t padded, areaBytes;
    fits = roundUpChecked(slotsAndRecords, kCompanionRecordBytes, padded) &&
           mulChecked(n * kCompanionRecordBytes, areas, areaBytes) && addChecked(padded, areaBytes, total);
  } else if (type == kHeapSampler && m > 0) {
    // Auxiliary samplers are always there; visibility and the alternate area add one area each. A
    // visible heap of 10 with 40-byte records, 16 bytes of counters and an alternate area takes
    // 640 + 16 + 3 * 240 = 1376 bytes.
    const std::uint64_t areas = 1 + std::uint64_t(shaderVisible) + layout.samplerAlternateArea;
    std::uint64_t areaBytes;
    fits = mulChecked(n * kCompanionRecordBytes, areas, areaBytes) &&
           addChecked(slotsAndRecords, layout.countsPointReduction ? 16 : 8, total) &&
           addChecked(total, areaBytes, total);
  } else {
    total = slotsAndRecords;
  }
  if (!fits) return E_INVALIDARG;
  layout.totalBytes = total;
  return S_OK;
}

std::uint32_t* DescriptorHeap::borderCount() const {
  return samplerRecords(*this) ? reinterpret_cast<std::uint32_t*>(samplerCounters(*this)) : nullptr;
}

std::uint32_t* DescriptorHeap::opaqueBlackCount() const {
  return samplerRecords(*this) && samplerAlternateArea ? borderCount() + 1 : nullptr;
}

// This third counter lies at byte 8, so it exists only where the layout set aside 16 bytes of
// counters instead of 8.
std::uint32_t* DescriptorHeap::pointReductionCount() const {
  return samplerRecords(*this) && countsPointReduction ? borderCount() + 2 : nullptr;
}

// Skips the counters and, in a shader-visible heap, one 24-byte record per slot reserved for the
// host. In the visible heap of 10 described above, the first auxiliary sampler is at 640 + 16 +
// 240 = 896.
std::uint8_t* DescriptorHeap::auxiliarySampler(std::uint32_t i) const {
  if (!samplerRecords(*this)) return nullptr;
  const std::uint64_t n = count;
  const std::uint64_t hostReserved = shaderVisible() ? n * kCompanionRecordBytes : 0;
  return samplerCounters(*this) + (countsPointReduction ? 16 : 8) + hostReserved +
         std::uint64_t(i) * kCompanionRecordBytes;
}

// The alternate area starts right after the auxiliary one, `count` records further on.
std::uint8_t* DescriptorHeap::alternateSampler(std::uint32_t i) const {
  if (!samplerRecords(*this) || !samplerAlternateArea) return nullptr;
  return auxiliarySampler(0) + std::uint64_t(count + std::uint64_t(i)) * kCompanionRecordBytes;
}

void DescriptorHeap::ensurePendingViews() {
  // The fast path takes no lock. The acquire pairs with the release store below, so a thread that
  // sees the flag also sees the array and both bitmaps complete.
  if (pendingReady.load(std::memory_order_acquire)) return;
  std::lock_guard hold(lazyMutex);
  if (pendingViews) return;
  // The array is held locally until both bitmaps are sized. If an allocation throws,
  // `pendingViews` stays null and a later call starts again; a bitmap sized already is left as it
  // is.
  std::unique_ptr<ViewDescription[]> views(new ViewDescription[count]());
  pendingSlots.reserve(count);
  viewSlots.reserve(count);
  pendingViews = std::move(views);
  pendingReady.store(true, std::memory_order_release);
}

// Touches neither the slot's pending view nor a sampler heap's counters, auxiliary and alternate
// samplers; callers must keep those in step themselves.
void DescriptorHeap::clearSlot(std::uint32_t i, UnclampedView unclamped) const {
  std::memset(slot(i), 0, stride);
  if (std::uint8_t* record = metadata(i)) std::memset(record, 0, metadataStride);
  // Null while a separate sparse buffer is still to be made; nothing is lost, as that buffer
  // starts zeroed.
  if (std::uint8_t* record = sparseCompanion(i)) std::memset(record, 0, kCompanionRecordBytes);
  if (std::uint8_t* record = unclampedView(i); record && unclamped == UnclampedView::clear)
    std::memset(record, 0, kCompanionRecordBytes);
}

void SlotBitmap::reserve(std::uint32_t count) {
  if (wordCount_.load(std::memory_order_acquire)) return;
  // Rounds up without adding 63 first, which could overflow for a count near the 32-bit limit; 130
  // slots take 3 words.
  const std::uint32_t words = count / 64 + (count % 64 != 0);
  words_.reset(new std::atomic<std::uint64_t>[words]());
  // Published after the array, so that a reader who acquires a nonzero word count finds `words_`
  // in place.
  wordCount_.store(words, std::memory_order_release);
}

void SlotBitmap::erase(std::uint32_t first, std::uint32_t count) {
  const std::uint32_t wordCount = wordCount_.load(std::memory_order_acquire);
  // Counts in 64 bits so that `first + count` cannot wrap. Each pass handles one word: 10 slots
  // from 60 on clear bits 60 to 63 of word 0, then bits 0 to 5 of word 1.
  for (std::uint64_t i = first, end = std::uint64_t(first) + count; i < end;) {
    const std::uint64_t w = i / 64;
    if (w >= wordCount) return;
    const std::uint64_t bits = std::min<std::uint64_t>(64 - i % 64, end - i);
    // A full word is a case of its own, because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t mask = (bits == 64 ? ~0ull : (1ull << bits) - 1) << (i % 64);
    if (words_[w].load(std::memory_order_relaxed) & mask) {
      // Only bits that this call found set are subtracted, so two threads erasing the same slot
      // lower the count once.
      const std::uint64_t was = words_[w].fetch_and(~mask, std::memory_order_relaxed);
      marked_.fetch_sub(std::uint32_t(std::popcount(was & mask)), std::memory_order_relaxed);
    }
    i += bits;
  }
}

// The two masks must be disjoint: `now` is read before the set step, so a bit in both that was
// clear may be left set. As in `erase`, the count moves by the bits each atomic step really
// changed.
void SlotBitmap::update(std::uint32_t w, std::uint64_t set, std::uint64_t clear) {
  if (w >= wordCount_.load(std::memory_order_acquire)) return;
  std::atomic<std::uint64_t>& word = words_[w];
  const std::uint64_t now = word.load(std::memory_order_relaxed);
  if (set & ~now)
    marked_.fetch_add(std::uint32_t(std::popcount(set & ~word.fetch_or(set, std::memory_order_relaxed))),
                      std::memory_order_relaxed);
  if (clear & now)
    marked_.fetch_sub(std::uint32_t(std::popcount(clear & word.fetch_and(~clear, std::memory_order_relaxed))),
                      std::memory_order_relaxed);
}

// Words and count are reset by plain stores, not by differences, so a writer running at the same
// time could leave the count wrong.
void SlotBitmap::clear() {
  const std::uint32_t wordCount = wordCount_.load(std::memory_order_acquire);
  for (std::uint32_t w = 0; w < wordCount; ++w) words_[w].store(0, std::memory_order_relaxed);
  marked_.store(0, std::memory_order_relaxed);
}

std::uint32_t SlotBitmap::next(std::uint32_t i) const {
  const std::uint32_t wordCount = wordCount_.load(std::memory_order_acquire);
  std::uint32_t w = i / 64;
  if (w >= wordCount) return kNone;
  // Masks off the slots below `i` in the first word. From 70 on, bits 0 to 5 of word 1 are
  // ignored, and if bit 10 is the lowest one left the result is 74.
  std::uint64_t word = words_[w].load(std::memory_order_relaxed) & (~0ull << (i % 64));
  while (word == 0) {
    if (++w == wordCount) return kNone;
    word = words_[w].load(std::memory_order_relaxed);
  }
  return w * 64 + std::uint32_t(std::countr_zero(word));
}

constinit thread_local DescriptorThread descriptorThread;

bool resolveDescriptorInMap(const Device& device, std::uint64_t handle, std::uint32_t type,
                            std::uint64_t slots, DescriptorSlot& found, ResolvedHeap& last) {
  found = {};
  // The heap before the first base above the handle is the only one that can hold it. With bases
  // 0x1000 and 0x5000, handle 0x1030 falls to the first at offset 48, slot 2 of a 24-byte heap.
  auto above = device.heapMap.upper_bound(handle);
  if (above == device.heapMap.begin()) return false;
  DescriptorHeap* heap = std::prev(above)->second;
  const std::uint64_t base = std::prev(above)->first;
  // Heaps never overlap, so every handle inside this one's slots finds it.
  last = {device.serial, device.heapMapGeneration, base, base + std::uint64_t(heap->count) * heap->stride,
          heap};
  // A handle past the heap's end, between two slots or of another type is refused here. `last` is
  // kept even then, since each later use of it runs the same checks.
  return slotInHeap(*heap, handle - base, type, slots, found);
}

HRESULT ensureSparseDescriptorBacking(DescriptorHeap& heap) {
  if (!heap.separateSparseBuffer || heap.hasSparseMemory()) return S_OK;
  // Writers sharing the device lock may meet here; one makes the buffer.
  std::lock_guard hold(heap.lazyMutex);
  // Looks again under the mutex, as another writer may have made the buffer while this one waited.
  if (heap.sparseMemory.handle) return S_OK;
  GpuPvTransport& transport = heap.device->transport;
  MappedBuffer buffer = {};
  HRESULT hr = transport.createMappedBuffer(std::uint64_t(heap.count) * kCompanionRecordBytes, buffer);
  if (FAILED(hr)) return hr;
  // Zeroed before the host is told of it, so the host never reads stale sparse records.
  std::memset(buffer.shared.cpu, 0, std::uint64_t(heap.count) * kCompanionRecordBytes);
  hr = transport.registerDescriptorHeap(registrationOf(heap, buffer.handle));
  if (FAILED(hr)) {
    transport.releaseMappedBuffer(buffer);
    return hr;
  }
  heap.sparseMemory = buffer;
  // Set last: `sparseCompanion` reads `sparseMemory` only once this flag is seen. After a failure
  // it stays false and the next call tries again.
  heap.sparseReady.store(true, std::memory_order_release);
  return S_OK;
}

// ---- DDI entries ----------------------------------------------------------------

UINT descriptorSize(Device*, UINT type) {
  // Must agree with the stride `chooseDescriptorHeapLayout` picks, as applications step through
  // handles by this size; an unknown type gives 0.
  if (type <= kHeapSampler) return kShaderDescriptorBytes;
  return type <= kHeapDsv ? kAttachmentDescriptorBytes : 0;
}

// Covers the heap object alone; its slots live in memory that `createDescriptorHeap` allocates
// separately.
SIZE_T descriptorHeapSize(Device* device, const CreateDescriptorHeapArgs* args) {
  return device && args ? sizeof(DescriptorHeap) : 0;
}

HRESULT createDescriptorHeap(Device* device, const CreateDescriptorHeapArgs* args, void* memory) {
  if (!device || !args || !memory || args->nodeMask > 1) return E_INVALIDARG;
  const bool shaderVisible = (args->flags & kDescriptorHeapShaderVisible) != 0;
  DescriptorHeapLayout layout;
  // Runs before the heap is constructed, so a refusal leaves the runtime's memory untouched and
  // needs no undo.
  if (HRESULT hr = chooseDescriptorHeapLayout(args->type, args->count, shaderVisible,
                                              device->transport.capabilitiesA(), layout);
      FAILED(hr))
    return hr;
  auto* heap = new (memory) DescriptorHeap(device);
  heap->type = args->type;
  heap->count = args->count;
  heap->stride = layout.stride;
  heap->metadataStride = layout.metadataStride;
  // Both starts are found from the count and strides once, here; changing those fields later would
  // leave the accessors pointing at the wrong bytes.
  heap->companionStart = DescriptorHeap::companionAreaStart(heap->count, heap->stride, heap->metadataStride);
  heap->sparseStart = DescriptorHeap::sparseAreaStart(layout, heap->type, heap->count);
  heap->samplerAlternateArea = layout.samplerAlternateArea;
  heap->countsOpaqueBlack = layout.countsOpaqueBlack;
  heap->countsPointReduction = layout.countsPointReduction;
  heap->hasUnclampedViews = layout.hasUnclampedViews;
  heap->separateSparseBuffer = layout.separateSparseBuffer;
  heap->shaderVisibleMetadata = layout.shaderVisibleMetadata;
  GpuPvTransport& transport = device->transport;
  auto undo = [&](HRESULT hr) {
    if (heap->sharedMemory.handle) transport.releaseMappedBuffer(heap->sharedMemory);
    heap->~DescriptorHeap();
    return hr;
  };
  // Any failure, a thrown one too, releases the buffer and ends the heap,
  // so the runtime may free its memory.
  HRESULT hr = guardedEntry([&]() -> HRESULT {
    // Only a shader-visible heap is shared with the host and registered. Any other keeps a zero
    // handle, which is what `shaderVisible()` tests.
    if (shaderVisible) {
      if (HRESULT made = transport.createMappedBuffer(layout.totalBytes, heap->sharedMemory); FAILED(made))
        return made;
      std::memset(heap->sharedMemory.shared.cpu, 0, layout.totalBytes);
      if (HRESULT registered = transport.registerDescriptorHeap(registrationOf(*heap, 0)); FAILED(registered))
        return registered;
    } else {
      heap->cpuMemory.reset(new std::uint8_t[layout.totalBytes]());
    }
    heap->memoryBase = heap->cpuMemory ? heap->cpuMemory.get() : heap->sharedMemory.shared.cpu;
    const auto base = reinterpret_cast<std::uint64_t>(heap->base());
    // The heap enters the map last, when its memory is zeroed and registered, so no other thread
    // can resolve a handle into a half-built heap.
    ExclusiveHold hold(device->lock);
    // A heap whose handles could not be found again is of no use: refuse it
    // rather than hand out descriptors that never resolve.
    if (!device->heapMap.emplace(base, heap).second) return E_FAIL;
    ++device->heapMapGeneration;
    return S_OK;
  });
  return FAILED(hr) ? undo(hr) : hr;
}

void destroyDescriptorHeap(Device* device, void* handle) {
  DescriptorHeap* heap = ownHeap(device, handle);
  if (!heap) return;
  // The heap's memory goes back to the runtime whatever its release meets.
  const std::unique_ptr<DescriptorHeap, DestroyInPlace> destroyed(heap);
  {
    // Taken out of the map before its buffers are released, so no handle resolves to memory that
    // is going away.
    ExclusiveHold hold(device->lock);
    auto entry = device->heapMap.find(reinterpret_cast<std::uint64_t>(heap->base()));
    if (entry != device->heapMap.end() && entry->second == heap) device->heapMap.erase(entry);
    // Threads keep a raw pointer to the heap they resolved last; the new generation makes them
    // look again instead of following it to a destroyed heap.
    ++device->heapMapGeneration;
  }
  GpuPvTransport& transport = device->transport;
  // A heap without shared or sparse memory has zero handles here and is skipped. The entry returns
  // nothing, so a failed release is recorded on the device and the other buffer is still released.
  for (MappedBuffer* buffer : {&heap->sharedMemory, &heap->sparseMemory})
    if (buffer->handle)
      if (HRESULT hr = transport.releaseMappedBuffer(*buffer); FAILED(hr)) device->setError(hr);
}

// This address is also the heap's key in `heapMap`; a slot's handle is this plus its index times
// the stride.
SIZE_T cpuDescriptorStart(Device* device, void* handle) {
  DescriptorHeap* heap = ownHeap(device, handle);
  return heap ? reinterpret_cast<SIZE_T>(heap->base()) : 0;
}

UINT64 gpuDescriptorStart(Device* device, void* handle) {
  DescriptorHeap* heap = ownHeap(device, handle);
  // Zero for a heap that is not shader visible, as its `sharedMemory` was never filled.
  return heap ? heap->sharedMemory.gpuAddress : 0;
}

}  // namespace orq::ddi
