// Descriptor heaps: their memory layout, the resolution of CPU descriptor
// handles, the per-slot records that rewritten shaders and the host read
// beside the descriptors, views and samplers, copies, and the deferred
// publication of typed buffer views.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/ddi/ddi-adapter.h"
#include "driver/transport/gpupv-transport.h"
#include "platform/ddi/ddi-resource-records.h"
#include "protocol/descriptor-metadata.h"
#include "protocol/device-records.h"

namespace orq {

// The shape of a sampler-feedback map.
struct FeedbackMapLayout {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t regionWidth;
  std::uint32_t regionHeight;
  std::uint32_t mipCount;
  std::uint32_t arraySize;
  std::uint32_t format;
};

// True when the description is a valid sampler-feedback map; the layout is
// filled, or zeroed on failure.
bool feedbackMapLayout(const TextureDescription& description, FeedbackMapLayout& layout);

// How the samples of a multisample texture are spread over slices, columns
// and rows of the single-sample view that emulates writing it.
struct MultisampleViewLayout {
  std::uint32_t xShift;
  std::uint32_t yShift;
  std::uint32_t sliceShift;
};
bool multisampleViewLayout(const TextureDescription& description, MultisampleViewLayout& layout);

// A structured buffer SRV whose stride is a multiple of 12 but not of 16,
// which the host reads as a typed view of three-component elements.
bool structuredSrvTriple(const ViewDescription& view);

// The 18-byte slot of a render-target or depth-stencil heap: the first 18
// bytes of the view's native record (the view word the host binds, the host
// id of the resource and a trailing word). Slots are 18 bytes apart, so they
// are copied, never read in place.
struct AttachmentDescriptor {
  std::uint64_t view;
  std::uint64_t resource;
  std::uint16_t extra;
};
inline constexpr std::size_t kAttachmentSlotBytes = 18;

}  // namespace orq

namespace orq::ddi {

struct Resource;

inline constexpr std::uint32_t kShaderDescriptorBytes = 24;  // CBV/SRV/UAV and sampler slots
inline constexpr std::uint32_t kAttachmentDescriptorBytes = kAttachmentSlotBytes;
inline constexpr UINT kRenderTargetHeap = kHeapRtv;
inline constexpr UINT kDepthStencilHeap = kHeapDsv;
inline constexpr std::uint32_t kCompanionRecordBytes = 24;  // unclamped-view, sparse and sampler areas

// The record kept beside each slot of a CBV/SRV/UAV heap (16 or 40 bytes;
// the 16-byte form holds `words` only). The words mean, by view:
// ordinary: min-LOD clamp (f32), visible mips, component mapping, format;
// sampler-feedback UAV: 0, feedback mips, region width | height << 16,
// feedback format; multisample UAV: width, shifts | 0x80000000, height,
// visible slices.
struct DescriptorMipMetadata {
  std::uint32_t words[4];
  std::uint64_t nativeWord6;
  std::uint32_t nativeWord7;
  std::uint32_t mostDetailedMip;
  std::uint32_t firstArraySlice;
  std::uint32_t sparse;  // bits 0-1
};
// The shaders read the record by the words descriptor-metadata.h names.
static_assert(sizeof(DescriptorMipMetadata) == descriptor_metadata::kFullRecordBytes);
static_assert(offsetof(DescriptorMipMetadata, nativeWord6) ==
              descriptor_metadata::kBufferOffsetLow * descriptor_metadata::kWordBytes);
static_assert(offsetof(DescriptorMipMetadata, nativeWord7) ==
              descriptor_metadata::kBufferStride * descriptor_metadata::kWordBytes);
static_assert(offsetof(DescriptorMipMetadata, mostDetailedMip) ==
              descriptor_metadata::kMostDetailedMip * descriptor_metadata::kWordBytes);
static_assert(offsetof(DescriptorMipMetadata, firstArraySlice) ==
              descriptor_metadata::kFirstArraySlice * descriptor_metadata::kWordBytes);
static_assert(offsetof(DescriptorMipMetadata, sparse) ==
              descriptor_metadata::kSparse * descriptor_metadata::kWordBytes);
inline constexpr std::uint32_t kSparseBacked = 1;
inline constexpr std::uint32_t kSparsePending = 2;
using descriptor_metadata::kMultisampleMarker;

// The record kept beside each slot of a sampler heap (24 or 40 bytes).
struct SamplerMipMetadata {
  std::uint32_t flags;  // bit 0 direct sampler, ORed with the host's flags
  std::uint32_t zero;
  std::uint32_t borderColor[4];
  std::uint32_t packedState;
  float mipLodBias;
  float minLod;
  float maxLod;
};
static_assert(sizeof(SamplerMipMetadata) == descriptor_metadata::kSamplerRecordSize);
static_assert(offsetof(SamplerMipMetadata, borderColor) == descriptor_metadata::kSamplerBorderColourOffset);
static_assert(offsetof(SamplerMipMetadata, packedState) == descriptor_metadata::kSamplerStateOffset);
static_assert(offsetof(SamplerMipMetadata, mipLodBias) ==
              descriptor_metadata::kSamplerStateOffset +
                  descriptor_metadata::byteOffsetOf(descriptor_metadata::kSamplerStateLodBias));
static_assert(offsetof(SamplerMipMetadata, minLod) ==
              descriptor_metadata::kSamplerStateOffset +
                  descriptor_metadata::byteOffsetOf(descriptor_metadata::kSamplerStateMinLod));
static_assert(offsetof(SamplerMipMetadata, maxLod) ==
              descriptor_metadata::kSamplerStateOffset +
                  descriptor_metadata::byteOffsetOf(descriptor_metadata::kSamplerStateMaxLod));
// The flags of word 0; a heap counts its samplers of the last three at +0,
// +4 and +8 of its counters.
using descriptor_metadata::kSamplerBorderEmulated;
using descriptor_metadata::kSamplerDirect;
using descriptor_metadata::kSamplerMinMaxReduction;
using descriptor_metadata::kSamplerOpaqueBlack;

// How a descriptor heap's memory is laid out: chosen once from the type, the
// count, its visibility and capability word A.
struct DescriptorHeapLayout {
  std::uint32_t stride = 0;
  std::uint32_t metadataStride = 0;
  bool samplerAlternateArea = false;
  bool countsOpaqueBlack = false;
  bool countsPointReduction = false;
  bool hasUnclampedViews = false;
  bool separateSparseBuffer = false;
  bool shaderVisibleMetadata = false;
  std::uint64_t totalBytes = 0;
};
// E_INVALIDARG for a type, count or visibility the heap cannot have, and for
// a size that does not fit 64 bits.
HRESULT chooseDescriptorHeapLayout(std::uint32_t type, std::uint32_t count, bool shaderVisible,
                                   std::uint64_t capabilitiesA, DescriptorHeapLayout& layout);

// The slots of a heap whose typed view the host is still owed: one bit per
// slot and a count of the bits set, so that marking a slot on a per-frame
// path allocates nothing. Sized once, on first need; until then it is empty.
// Writers on several threads mark and clear slots of one heap at once, so
// the bits change by atomic operations, and only when they change.
class SlotBitmap {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // Room for `count` slots, all clear; a bitmap already sized keeps its bits.
  // Callers make sure no two threads size it at once.
  void reserve(std::uint32_t count);
  // `i` must be below the count reserved.
  void insert(std::uint32_t i) {
    std::atomic<std::uint64_t>& word = words_[i / 64];
    const std::uint64_t bit = 1ull << (i % 64);
    if (word.load(std::memory_order_relaxed) & bit) return;
    if (!(word.fetch_or(bit, std::memory_order_relaxed) & bit))
      marked_.fetch_add(1, std::memory_order_relaxed);
  }
  void erase(std::uint32_t i) {
    if (i / 64 >= wordCount_.load(std::memory_order_acquire)) return;
    std::atomic<std::uint64_t>& word = words_[i / 64];
    const std::uint64_t bit = 1ull << (i % 64);
    if (!(word.load(std::memory_order_relaxed) & bit)) return;
    if (word.fetch_and(~bit, std::memory_order_relaxed) & bit)
      marked_.fetch_sub(1, std::memory_order_relaxed);
  }
  // Clears `count` slots from `first` on.
  void erase(std::uint32_t first, std::uint32_t count);
  // Sets the bits of `set` and clears those of `clear` in word `w` (slots
  // 64w to 64w + 63), one atomic step for each mask that changes anything:
  // for a holder that changes many slots together. `w` must be below the
  // words reserved.
  void update(std::uint32_t w, std::uint64_t set, std::uint64_t clear);
  void clear();
  bool contains(std::uint32_t i) const {
    return i / 64 < wordCount_.load(std::memory_order_acquire) &&
           (words_[i / 64].load(std::memory_order_relaxed) >> (i % 64) & 1);
  }
  // The first slot set at or after `i`, or kNone.
  std::uint32_t next(std::uint32_t i) const;
  // The bits of the 64 slots from `first` on, slot `first` in bit 0; slots
  // past the bitmap read as clear.
  std::uint64_t window(std::uint32_t first) const {
    const std::uint32_t wordCount = wordCount_.load(std::memory_order_acquire);
    const std::uint32_t w = first / 64, shift = first % 64;
    if (w >= wordCount) return 0;
    std::uint64_t bits = words_[w].load(std::memory_order_relaxed) >> shift;
    if (shift && w + 1 < wordCount) bits |= words_[w + 1].load(std::memory_order_relaxed) << (64 - shift);
    return bits;
  }
  std::uint32_t size() const { return marked_.load(std::memory_order_relaxed); }
  bool empty() const { return size() == 0; }

 private:
  std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
  std::atomic<std::uint32_t> wordCount_{0};
  std::atomic<std::uint32_t> marked_{0};
};

// A descriptor heap, constructed in the runtime's memory.
struct DescriptorHeap {
  explicit DescriptorHeap(Device* owner) : device(owner) {}
  DescriptorHeap(const DescriptorHeap&) = delete;
  DescriptorHeap& operator=(const DescriptorHeap&) = delete;
  ~DescriptorHeap() { pthread_rwlock_destroy(&lock); }

  // The first slot, in whichever memory the heap has; found once, as every
  // descriptor write asks for it several times.
  std::uint8_t* base() const { return memoryBase; }
  std::uint64_t hostId() const { return sharedMemory.handle; }
  bool shaderVisible() const { return sharedMemory.handle != 0; }
  std::uint8_t* slot(std::uint32_t i) const { return base() + std::uint64_t(i) * stride; }
  // Null in heaps without the record or area. Inline, as every view write
  // and every descriptor of a copy asks for them.
  std::uint8_t* metadata(std::uint32_t i) const {
    if (metadataStride == 0) return nullptr;
    return base() + std::uint64_t(count) * stride + std::uint64_t(i) * metadataStride;
  }
  std::uint8_t* unclampedView(std::uint32_t i) const {
    if (!hasUnclampedViews) return nullptr;
    return base() + companionAreaStart() + std::uint64_t(i) * kCompanionRecordBytes;
  }
  std::uint8_t* sparseCompanion(std::uint32_t i) const {
    if (separateSparseBuffer)
      return hasSparseMemory() ? sparseMemory.shared.cpu + std::uint64_t(i) * kCompanionRecordBytes : nullptr;
    if (!sparseStart) return nullptr;
    return base() + sparseStart + std::uint64_t(i) * kCompanionRecordBytes;
  }
  // Where the sparse records begin in the heap's own memory, or 0 when they
  // are not there: only CBV/SRV/UAV heaps with 40-byte records keep them,
  // after the unclamped views.
  static std::uint64_t sparseAreaStart(const DescriptorHeapLayout& layout, std::uint32_t type,
                                       std::uint32_t count) {
    if (layout.separateSparseBuffer || type != kHeapCbvSrvUav || layout.metadataStride != 40) return 0;
    const std::uint64_t unclamped =
        layout.hasUnclampedViews ? std::uint64_t(count) * kCompanionRecordBytes : 0;
    return companionAreaStart(count, layout.stride, layout.metadataStride) + unclamped;
  }
  // Where the 24-byte companion areas begin: after slots and records,
  // rounded up to a whole record.
  static std::uint64_t companionAreaStart(std::uint32_t count, std::uint32_t stride,
                                          std::uint32_t metadataStride) {
    const std::uint64_t start = std::uint64_t(count) * (stride + metadataStride);
    return (start + kCompanionRecordBytes - 1) / kCompanionRecordBytes * kCompanionRecordBytes;
  }
  std::uint64_t companionAreaStart() const { return companionStart; }
  std::uint32_t* borderCount() const;
  std::uint32_t* opaqueBlackCount() const;
  std::uint32_t* pointReductionCount() const;
  std::uint8_t* auxiliarySampler(std::uint32_t i) const;
  std::uint8_t* alternateSampler(std::uint32_t i) const;
  // The pending view of a slot, or null (also when the array is absent).
  ViewDescription* pending(std::uint32_t i) const {
    ViewDescription* views = pendingArray();
    return views && views[i].resourceId ? &views[i] : nullptr;
  }
  // The pending views, or null before they are needed. Writers that share
  // the device lock read them through this, as another may be creating them.
  ViewDescription* pendingArray() const {
    return pendingReady.load(std::memory_order_acquire) ? pendingViews.get() : nullptr;
  }
  // The pending views and their bitmap, created zeroed on first need.
  void ensurePendingViews();
  // Frees the pending views (the bitmaps stay); no writer may run.
  void dropPendingViews() {
    pendingReady.store(false, std::memory_order_relaxed);
    pendingViews.reset();
    viewSlots.clear();
  }
  // Whether slot `i`'s pending-view entry holds a view, from its bit.
  bool holdsPendingView(std::uint32_t i) const { return viewSlots.contains(i); }
  // Enters a view as slot `i`'s pending view; the array must exist.
  void setPendingView(std::uint32_t i, const ViewDescription& view) {
    pendingArray()[i] = view;
    viewSlots.insert(i);
  }
  // Empties slot `i`'s pending-view entry, if it holds a view.
  void clearPendingView(std::uint32_t i) {
    if (!viewSlots.contains(i)) return;
    pendingArray()[i] = {};
    viewSlots.erase(i);
  }
  // Whether the separate sparse-record buffer exists yet.
  bool hasSparseMemory() const { return sparseReady.load(std::memory_order_acquire); }
  // Zeroes slot `i` and the records kept beside it: its metadata, its sparse
  // companion and, unless a copy moves the unclamped views of its range
  // itself, its unclamped view.
  enum class UnclampedView {
    clear,
    keep
  };
  void clearSlot(std::uint32_t i, UnclampedView unclamped = UnclampedView::clear) const;

  Device* device;
  std::uint32_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t stride = 0;
  std::unique_ptr<std::uint8_t[]> cpuMemory;
  MappedBuffer sharedMemory = {};
  // cpuMemory or the CPU view of sharedMemory, set once either exists.
  std::uint8_t* memoryBase = nullptr;
  std::uint32_t metadataStride = 0;
  // companionAreaStart of the layout, found once: every view write asks
  // for it.
  std::uint64_t companionStart = 0;
  // sparseAreaStart of the layout, found once for the same reason.
  std::uint64_t sparseStart = 0;
  bool samplerAlternateArea = false;
  bool countsOpaqueBlack = false;
  bool countsPointReduction = false;
  bool hasUnclampedViews = false;
  bool separateSparseBuffer = false;
  bool shaderVisibleMetadata = false;
  MappedBuffer sparseMemory = {};
  std::unique_ptr<ViewDescription[]> pendingViews;
  SlotBitmap pendingSlots;
  // The slots whose pendingViews entry holds a view, so that copies and
  // writers learn it from a bit rather than from the entry's cache line.
  // Changed only through setPendingView and clearPendingView.
  SlotBitmap viewSlots;
  pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
  // What writers sharing the device lock create on first need: the pending
  // views and the sparse buffer, each published by its flag once complete.
  std::mutex lazyMutex;
  std::atomic<bool> pendingReady{false};
  std::atomic<bool> sparseReady{false};
};

// A view description read as six 16-byte lanes, the last overlapping the
// fifth (88 bytes are five and a half): comparing or copying one then takes
// a dozen vector operations where eleven words took forty.
namespace view_lanes {
using Lane = std::uint64_t __attribute__((vector_size(16)));
inline constexpr std::size_t kCount = 6;
inline constexpr std::size_t offset(std::size_t i) {
  return i + 1 < kCount ? 16 * i : sizeof(ViewDescription) - 16;
}
static_assert(sizeof(ViewDescription) > 16 * (kCount - 1) && sizeof(ViewDescription) <= 16 * kCount);
inline Lane load(const ViewDescription& view, std::size_t i) {
  Lane lane;
  std::memcpy(&lane, reinterpret_cast<const unsigned char*>(&view) + offset(i), sizeof lane);
  return lane;
}
inline void store(ViewDescription& view, std::size_t i, Lane lane) {
  std::memcpy(reinterpret_cast<unsigned char*>(&view) + offset(i), &lane, sizeof lane);
}
inline bool zero(Lane lane) {
  return (lane[0] | lane[1]) == 0;
}
}  // namespace view_lanes

// Whether two view descriptions are equal byte for byte, straight from
// where they lie.
inline bool sameView(const ViewDescription& a, const ViewDescription& b) {
  view_lanes::Lane differ = view_lanes::load(a, 0) ^ view_lanes::load(b, 0);
  for (std::size_t i = 1; i < view_lanes::kCount; ++i)
    differ |= view_lanes::load(a, i) ^ view_lanes::load(b, i);
  return view_lanes::zero(differ);
}

// Copies a view over another that it does not overlap, reading both once;
// true when they were equal already.
inline bool replaceView(ViewDescription& to, const ViewDescription& from) {
  view_lanes::Lane lanes[view_lanes::kCount];
  view_lanes::Lane differ = {};
  for (std::size_t i = 0; i < view_lanes::kCount; ++i) {
    lanes[i] = view_lanes::load(from, i);
    differ |= view_lanes::load(to, i) ^ lanes[i];
  }
  // Every lane is read before any is written, as the last two overlap.
  for (std::size_t i = 0; i < view_lanes::kCount; ++i) view_lanes::store(to, i, lanes[i]);
  return view_lanes::zero(differ);
}

// The slot of a byte offset into a heap's slots. Slots are 24 or 18 bytes,
// so the division is one by a constant rather than a divide instruction on
// every descriptor write.
inline std::uint64_t slotIndexOf(std::uint64_t offset, std::uint32_t stride) {
  return stride == kShaderDescriptorBytes ? offset / kShaderDescriptorBytes
                                          : offset / kAttachmentDescriptorBytes;
}

// The slot a CPU handle names: its heap and index.
struct DescriptorSlot {
  DescriptorHeap* heap = nullptr;
  std::uint32_t index = 0;
};
// The heap a thread resolved last, valid while the device's heap map is
// the one it was found in: threads write runs of slots in one heap, and
// the check of this runs inline in every descriptor write.
struct ResolvedHeap {
  std::uint64_t device = 0;
  std::uint64_t generation = 0;
  std::uint64_t base = 0;
  std::uint64_t end = 0;
  DescriptorHeap* heap = nullptr;
};

// What one thread remembers of a device's view cache: a few entries, each
// valid for the device and the cache epoch it was read under, with the
// metadata record last made from it for the resources it was made for.
struct RememberedView {
  std::uint64_t device = 0;
  std::uint64_t epoch = 0;
  ViewDescription view = {};
  NativeViewRecord record = {};
  // The unclamped-view record the view writes, which follows from the view
  // and the record alone.
  std::uint64_t unclamped[3] = {};
  const Resource* metadataResource = nullptr;
  const Resource* metadataPaired = nullptr;
  bool hasMetadata = false;
  DescriptorMipMetadata metadata = {};
};
inline constexpr std::uint32_t kRememberedViewBits = 5;

// The resource a thread last entered into a device's live-resource set.
struct NotedResource {
  std::uint64_t device = 0, epoch = 0, resource = 0;
};

// Everything a descriptor write keeps per thread, in one record: in a
// shared library each thread-local reached costs a call into the dynamic
// loader, so a write finds this once and passes it down. Constant-
// initialised and trivially destroyed, so reaching it needs no guard.
struct DescriptorThread {
  ResolvedHeap lastHeap;
  SpreadLock::Seat seat;
  NotedResource noted;
  RememberedView remembered[1u << kRememberedViewBits];
};
extern constinit thread_local DescriptorThread descriptorThread;

// The calling thread's record, looked up once. The empty asm hides that
// its address is the same on every look; knowing that, the compiler looks
// it up again after each call the write makes rather than keep it.
inline DescriptorThread& thisDescriptorThread() {
  DescriptorThread* mine = &descriptorThread;
  asm("" : "+r"(mine));
  return *mine;
}

// The slot at byte `offset` of a heap's slots, when the heap is of `type`
// and holds `slots` slots from it on.
inline bool slotInHeap(DescriptorHeap& heap, std::uint64_t offset, std::uint32_t type, std::uint64_t slots,
                       DescriptorSlot& found) {
  const std::uint64_t index = slotIndexOf(offset, heap.stride);
  if (heap.type != type || !heap.base() || index * heap.stride != offset) return false;
  if (index >= heap.count || slots > heap.count - index) return false;
  found = {&heap, std::uint32_t(index)};
  return true;
}

// resolveDescriptor through the device's heap map, for a handle outside
// the heap the thread resolved last.
bool resolveDescriptorInMap(const Device& device, std::uint64_t handle, std::uint32_t type,
                            std::uint64_t slots, DescriptorSlot& found, ResolvedHeap& last);

// With the device lock held in any mode: the slot of `handle` in a heap of `type` with
// `slots` slots from it on inside the heap; false when there is none.
// `last` is the calling thread's.
inline bool resolveDescriptor(const Device& device, std::uint64_t handle, std::uint32_t type,
                              std::uint64_t slots, DescriptorSlot& found, ResolvedHeap& last) {
  if (last.device != device.serial || last.generation != device.heapMapGeneration || handle < last.base ||
      handle >= last.end)
    return resolveDescriptorInMap(device, handle, type, slots, found, last);
  found = {};
  return slotInHeap(*last.heap, handle - last.base, type, slots, found);
}
inline bool resolveDescriptor(const Device& device, std::uint64_t handle, std::uint32_t type,
                              std::uint64_t slots, DescriptorSlot& found) {
  return resolveDescriptor(device, handle, type, slots, found, thisDescriptorThread().lastHeap);
}

// The separate sparse-record buffer of a heap, made on first need; the
// device lock must be held (shared is enough).
HRESULT ensureSparseDescriptorBacking(DescriptorHeap& heap);

// The 24 bytes of a CBV/SRV/UAV descriptor, a pending view materialised
// first; for the UAV clears.
bool readResourceDescriptor(Device& device, SIZE_T handle, std::uint64_t (&out)[3]);
// The slot of a render-target (type 2) or depth-stencil (type 3) handle.
bool readAttachment(Device& device, SIZE_T handle, UINT heapType, AttachmentDescriptor& out);

// The host's record of a view, from the device's cache or the host; the
// device lock must be held (shared is enough).
HRESULT createViewCached(Device& device, const ViewDescription& view, NativeViewRecord& record);
// Drops every cached view of a resource and its pending-view liveness.
void forgetResourceViewRecords(Device& device, std::uint64_t resourceId);

// Sends the typed views still owed in the heaps whose host ids are listed
// (ascending, without duplicates); views of destroyed resources are dropped.
HRESULT publishPendingTypedViews(Device& device, const std::vector<std::uint64_t>& heapIds);

// The typed-view range record of publication: the heap, its first slot and
// count; the views follow.
struct TypedViewRangeHeader {
  std::uint64_t heap;
  std::uint32_t first;
  std::uint32_t count;
};
static_assert(sizeof(TypedViewRangeHeader) == 16);
inline constexpr std::uint32_t kTypedViewPayloadBytes = 0x400000;

}  // namespace orq::ddi
