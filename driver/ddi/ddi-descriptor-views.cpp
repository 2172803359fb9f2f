// View and sampler descriptors: the slot each write fills, the metadata
// record beside it that rewritten shaders read, the host's view cache, and
// the buffer views whose host creation waits for submission.
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>

#include "driver/ddi/ddi-arithmetic.h"
#include "driver/ddi/ddi-descriptors.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-locks.h"
#include "driver/ddi/ddi-resources.h"
#include "protocol/capability-words.h"

namespace orq::ddi {
namespace {

constexpr std::uint32_t kIdentityMapping = 0x1688;  // the mapping of views that have none
constexpr std::uint32_t kRawBuffer = 0x1;

enum ViewKind : std::uint32_t {
  kSrv = 0,
  kUav = 1,
  kRtv = 2,
  kDsv = 3,
};

ViewCacheKey keyOf(const ViewDescription& view) {
  ViewCacheKey key;
  std::memcpy(key.data(), &view, sizeof view);
  return key;
}

std::uint64_t resourceIdOf(const ViewCacheKey& key) {
  std::uint64_t id;
  std::memcpy(&id, key.data(), sizeof id);
  return id;
}

std::uint64_t counterIdOf(const ViewCacheKey& key) {
  std::uint64_t id;
  std::memcpy(&id, key.data() + offsetof(ViewDescription, counterResourceId), sizeof id);
  return id;
}

// Every field named, so the description is built by a few wide stores
// rather than a string fill followed by narrow ones.
ViewDescription baseView(std::uint32_t kind, std::uint32_t dimension, std::uint32_t format) {
  return ViewDescription{.resourceId = 0,
                         .counterResourceId = 0,
                         .firstElement = 0,
                         .counterOffset = 0,
                         .kind = kind,
                         .dimension = dimension,
                         .format = format,
                         .componentMapping = kIdentityMapping,
                         .bufferFlags = 0,
                         .elementCount = 0,
                         .structureStride = 0,
                         .mostDetailedMip = 0,
                         .mipLevels = 1,
                         .firstArraySlice = 0,
                         .arraySize = 1,
                         .planeSlice = 0,
                         .minLodClamp = 0,
                         .structuredTriple = 0};
}

bool isTextureView(const ViewDescription& view) {
  return view.dimension >= kViewTexture1D && view.dimension <= kViewTextureCube;
}

void setRange(ViewDescription& view, const TextureSliceRange& range) {
  view.mostDetailedMip = range.mipSlice;
  view.firstArraySlice = range.firstArraySlice;
  view.arraySize = range.arraySize;
}

void setRange(ViewDescription& view, const TexturePlaneRange& range) {
  setRange(view, TextureSliceRange{range.mipSlice, range.firstArraySlice, range.arraySize});
  view.planeSlice = range.planeSlice;
}

// The texture range of a UAV or RTV, by its dimension (cube views name a
// two-dimensional range).
template <class Args>
void setTextureRange(ViewDescription& view, const Args& args) {
  if (args.dimension == kViewTexture1D)
    setRange(view, args.texture1D);
  else if (args.dimension == kViewTexture3D)
    setRange(view, args.texture3D);
  else
    setRange(view, args.texture2D);
}

// A buffer view the host needs only once a submission uses it.
bool deferredView(const ViewDescription& view, bool hasResource, bool hasCounter) {
  if ((view.kind != kSrv && view.kind != kUav) || view.dimension != kViewBuffer || !hasResource || hasCounter)
    return false;
  const std::uint32_t stride = view.structureStride;
  return view.format != 0 || (view.bufferFlags & kRawBuffer) || stride == 4 || stride == 8 || stride == 16 ||
         (view.kind == kSrv && stride != 0 && stride % 4 == 0);
}

float clampRelativeToMostDetailed(float clamp, std::uint32_t mostDetailed) {
  double relative = double(clamp) - double(mostDetailed);
  if (std::isnan(relative) || relative < 0) relative = 0;
  return float(std::round(relative * 256.0) / 256.0);
}

// The metadata record of a view, as the rewritten shaders read it.
DescriptorMipMetadata viewMetadata(const Device& device, const ViewDescription& view,
                                   const Resource* resource, const Resource* paired,
                                   const NativeViewRecord& record) {
  DescriptorMipMetadata m = {};
  m.words[2] = view.componentMapping;
  m.words[3] = view.format;
  if (view.kind == kSrv && isTextureView(view) && resource) {
    const std::uint32_t mips = mipCount(resource->description);
    if (mips > view.mostDetailedMip) {
      const float clamp = clampRelativeToMostDetailed(view.minLodClamp, view.mostDetailedMip);
      std::memcpy(&m.words[0], &clamp, sizeof clamp);
      m.words[1] = std::min(mips - view.mostDetailedMip, view.mipLevels);
    }
  }
  FeedbackMapLayout feedback;
  MultisampleViewLayout samples;
  if (view.kind == kUav && isSamplerFeedbackFormat(view.format)) {
    std::memset(m.words, 0, sizeof m.words);
    if (resource && paired && feedbackMapLayout(resource->description, feedback)) {
      m.words[1] = feedback.mipCount;
      m.words[2] = feedback.regionWidth | feedback.regionHeight << 16;
      m.words[3] = feedback.format;
    }
  } else if (view.kind == kUav && resource &&
             holds(device.transport.capabilitiesA(), kCapAMultisampleViews) &&
             multisampleViewLayout(resource->description, samples) &&
             view.firstArraySlice < resource->description.depthOrArraySize) {
    const std::uint32_t slices = resource->description.depthOrArraySize - view.firstArraySlice;
    m.words[0] = std::uint32_t(resource->description.width);
    m.words[1] = samples.xShift | samples.yShift << 4 | samples.sliceShift << 8 | kMultisampleMarker;
    m.words[2] = resource->description.height;
    m.words[3] = std::min(slices, view.arraySize);
  }
  m.nativeWord6 = record.words[6];
  m.nativeWord7 = std::uint32_t(record.words[7]);
  m.mostDetailedMip = view.mostDetailedMip;
  m.firstArraySlice = view.firstArraySlice;
  m.sparse = record.words[3] != 0 ? kSparseBacked : 0;
  return m;
}

// The unclamped-view record of a view: the host's first two words for an
// SRV of a texture with a resource, else zeros.
void unclampedRecord(const ViewDescription& view, bool hasResource, const NativeViewRecord& record,
                     std::uint64_t (&words)[3]) {
  const bool texture = view.kind == kSrv && isTextureView(view) && hasResource;
  words[0] = texture ? record.words[0] : 0;
  words[1] = texture ? record.words[1] : 0;
  words[2] = 0;
}

bool holdsView(const RememberedView& entry, const Device& device, const ViewDescription& wanted) {
  return entry.device == device.serial && entry.epoch == device.viewEpoch && sameView(entry.view, wanted);
}

// The `index`th eight bytes of a description, loaded where they lie.
std::uint64_t wordAt(const ViewDescription* view, std::size_t index) {
  std::uint64_t word;
  std::memcpy(&word, reinterpret_cast<const unsigned char*>(view) + 8 * index, sizeof word);
  return word;
}

[[gnu::always_inline]] inline RememberedView& rememberedSlot(DescriptorThread& mine,
                                                             const ViewDescription& view) {
  // The key's words are summed in four lanes and each lane multiplied
  // once: four independent products, so the hash costs a few cycles. Words
  // that differ in the same lane can cancel, which costs only a lookup in
  // the device's cache. A product spreads a field in a word's upper half
  // only upwards from bit 32, so the sum is folded and multiplied once more
  // before its top bits pick the entry.
  static constexpr std::uint64_t kFactors[] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full,
                                               0x165667B19E3779F9ull, 0xD6E8FEB86659FD93ull};
  static_assert(sizeof(ViewDescription) % 8 == 0);
  // Each word is loaded where it lies: a copy of the whole description first
  // would store and load it again on every write. The sum is spelled out
  // word by word, so that each lane stays in a register: as a loop the
  // lanes were kept in memory and the hash cost a fifth of the write.
  std::uint64_t lanes[std::size(kFactors)] = {};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((lanes[I % std::size(kFactors)] += wordAt(&view, I)), ...);
  }
  (std::make_index_sequence<sizeof(ViewDescription) / 8>{});
  std::uint64_t hash = 0;
  for (std::size_t i = 0; i < std::size(kFactors); ++i) hash += lanes[i] * kFactors[i];
  hash = (hash ^ hash >> 32) * kFactors[0];
  return mine.remembered[hash >> (64 - kRememberedViewBits)];
}

// Enters a view the host created into the device's cache; false when only
// the caching failed (the view stands).
bool cacheView(Device& device, const ViewCacheKey& key, const ViewDescription& view,
               NativeViewRecord& record) {
  std::lock_guard hold(device.viewCacheMutex);
  try {
    auto [entry, inserted] = device.nativeViews.emplace(key, record);
    if (!inserted) {
      record = entry->second;
      return true;
    }
    if (!view.counterResourceId) return true;
    try {
      device.counterViews.emplace(view.counterResourceId, key);
      return true;
    } catch (const std::bad_alloc&) {
      device.nativeViews.erase(entry);
    }
  } catch (const std::bad_alloc&) {}
  return false;
}

// The device's cache or the host, for a view that `slot`, the thread's
// entry for it, does not hold; out of line, so that a write the thread
// remembers runs without its frame.
[[gnu::noinline]] HRESULT lookUpUnremembered(Device& device, const ViewDescription& view,
                                             NativeViewRecord& record, RememberedView*& remembered,
                                             RememberedView& slot) {
  const std::uint64_t epoch = device.viewEpoch;
  const ViewCacheKey key = keyOf(view);
  bool cached = false;
  {
    std::lock_guard hold(device.viewCacheMutex);
    if (auto found = device.nativeViews.find(key); found != device.nativeViews.end()) {
      record = found->second;
      cached = true;
    }
  }
  HRESULT hr = S_OK;
  if (!cached) {
    // The host call runs outside the cache's mutex, so writers of new views
    // on several threads wait for the host side by side. Two of them may
    // create an equal view; the first entry stays.
    hr = device.transport.createView(view, record);
    if (FAILED(hr)) return hr;
    cached = cacheView(device, key, view, record);
  }
  if (cached) {
    slot = RememberedView{};
    slot.device = device.serial;
    slot.epoch = epoch;
    slot.view = view;
    slot.record = record;
    unclampedRecord(view, view.resourceId != 0, record, slot.unclamped);
    remembered = &slot;
  }
  return hr;
}

// The host's record of a view: the thread's remembered entry when it holds
// the view (`remembered` names it, also when it was just filled), else
// `record`, for a view the host made but the cache could not keep.
[[gnu::always_inline]] inline HRESULT lookUpView(DescriptorThread& mine, Device& device,
                                                 const ViewDescription& view, NativeViewRecord& record,
                                                 RememberedView*& remembered) {
  RememberedView& slot = rememberedSlot(mine, view);
  if (!holdsView(slot, device, view)) return lookUpUnremembered(device, view, record, remembered, slot);
  remembered = &slot;
  return S_OK;
}

// Enters a resource that a pending view names into the live-resource set,
// which each thread skips for the resource it entered last.
void noteLiveResource(NotedResource& noted, Device& device, std::uint64_t resourceId) {
  if (noted.device == device.serial && noted.epoch == device.viewEpoch && noted.resource == resourceId)
    return;
  {
    std::lock_guard hold(device.liveResourcesMutex);
    device.liveResources.insert(resourceId);
  }
  noted = {device.serial, device.viewEpoch, resourceId};
}

// The common writer of SRV, UAV, RTV and DSV slots.
// `view` is the caller's, completed here with the resources' host ids.
HRESULT writeView(Device& device, Resource* resource, Resource* counter, ViewDescription& view,
                  std::uint64_t handle) {
  // The resources are named before the lock is taken: its fence then
  // completes these stores, and the wide loads of the description that the
  // lookup makes do not wait on them.
  for (Resource* named : {resource, counter})
    if (named && (named->device != &device || named->hostId == 0)) return E_INVALIDARG;
  view.resourceId = resource ? resource->hostId : 0;
  view.counterResourceId = counter ? counter->hostId : 0;
  // Writers share the lock: each fills its own slot, and what they share
  // (the view cache, the pending-slot bits, the heap's lazily made parts)
  // takes care of itself.
  DescriptorThread& mine = thisDescriptorThread();
  SharedHold hold(device.lock, mine.seat);
  const std::uint32_t heapType = view.kind == kRtv ? kHeapRtv : view.kind == kDsv ? kHeapDsv : kHeapCbvSrvUav;
  DescriptorSlot slot;
  if (!resolveDescriptor(device, handle, heapType, 1, slot, mine.lastHeap)) return E_INVALIDARG;
  DescriptorHeap& heap = *slot.heap;
  const std::uint32_t index = slot.index;

  const std::uint64_t a = device.transport.capabilitiesA();
  if (view.kind == kSrv && view.dimension == kViewAccelerationStructure) {
    if (resource || counter || view.format != 0 || (view.firstElement & 0xFF) != 0) return E_INVALIDARG;
  } else if (view.kind == kSrv && view.dimension == kViewBuffer && resource &&
             (heap.metadataStride == 40 || heap.metadataStride == 16) &&
             (holds(a, kCapAViewMetadata) || holds(a, kCapASamplerFeedback)) &&
             (holds(a, kCapASamplerAlternate) || holds(a, kCapASamplerFeedback))) {
    view.structuredTriple = structuredSrvTriple(view) ? 1 : 0;
  }

  std::uint8_t* metadata = heap.metadata(index);
  if (deferredView(view, resource != nullptr, counter != nullptr)) {
    bool sparse = false;
    if (resource->reserved() && heap.metadataStride == 40) {
      if (HRESULT hr = ensureSparseDescriptorBacking(heap); FAILED(hr)) return hr;
      sparse = true;
    }
    heap.ensurePendingViews();
    noteLiveResource(mine.noted, device, view.resourceId);
    if (heap.holdsPendingView(index) && sameView(heap.pendingArray()[index], view)) return S_OK;
    if (heap.shaderVisible()) heap.pendingSlots.insert(index);
    heap.setPendingView(index, view);
    heap.clearSlot(index);
    if (sparse) reinterpret_cast<DescriptorMipMetadata*>(metadata)->sparse = kSparsePending;
    return S_OK;
  }

  heap.clearPendingView(index);
  heap.pendingSlots.erase(index);
  // Filled only where no remembered entry answers: zeroing its 64 bytes on
  // every write would cost more than the lookup that usually answers.
  NativeViewRecord made;
  RememberedView* remembered = nullptr;
  if (view.kind == kSrv && view.dimension == kViewAccelerationStructure) {
    made = {};
    made.words[0] = view.firstElement;
  } else if (resource) {
    if (HRESULT hr = lookUpView(mine, device, view, made, remembered); FAILED(hr)) return hr;
  } else {
    made = {};
  }
  const NativeViewRecord& record = remembered ? remembered->record : made;
  if (resource && record.words[3] != 0)
    if (HRESULT hr = ensureSparseDescriptorBacking(heap); FAILED(hr)) return hr;

  // Copies of fixed size: the slot is 24 bytes, or 18 in attachment heaps.
  if (heap.stride == kShaderDescriptorBytes)
    std::memcpy(heap.slot(index), record.words, kShaderDescriptorBytes);
  else
    std::memcpy(heap.slot(index), record.words, kAttachmentDescriptorBytes);
  if (std::uint8_t* unclamped = heap.unclampedView(index)) {
    if (remembered) {
      std::memcpy(unclamped, remembered->unclamped, sizeof remembered->unclamped);
    } else {
      std::uint64_t words[3];
      unclampedRecord(view, resource != nullptr, record, words);
      std::memcpy(unclamped, words, sizeof words);
    }
  }
  if (metadata) {
    // A view rewritten for the same resources has the record it had.
    const DescriptorMipMetadata* m = nullptr;
    DescriptorMipMetadata computed;
    if (remembered && remembered->hasMetadata && remembered->metadataResource == resource &&
        remembered->metadataPaired == counter) {
      m = &remembered->metadata;
    } else {
      computed = viewMetadata(device, view, resource, counter, record);
      m = &computed;
      if (remembered) {
        remembered->metadata = computed;
        remembered->metadataResource = resource;
        remembered->metadataPaired = counter;
        remembered->hasMetadata = true;
      }
    }
    if (heap.metadataStride == sizeof *m)
      std::memcpy(metadata, m, sizeof *m);
    else
      std::memcpy(metadata, m, heap.metadataStride);
    if (heap.metadataStride == 40)
      if (std::uint8_t* sparse = heap.sparseCompanion(index)) std::memcpy(sparse, &record.words[3], 24);
  }
  return S_OK;
}

// Runs a view writer for an entry without a result: what it answers goes to
// the set-error callback.
template <class Body>
void viewEntry(Device* device, Body&& body) {
  if (!device) return;
  if (HRESULT hr = body(); FAILED(hr)) device->setError(hr);
}

// The filter bits a direct sampler may carry: any minification,
// magnification, anisotropy and reduction, but point mip filtering.
constexpr std::uint32_t kDirectFilterBits =
    descriptor_metadata::kFilterReduction | descriptor_metadata::kFilterAnisotropic |
    descriptor_metadata::kFilterLinearMinification | descriptor_metadata::kFilterLinearMagnification;

bool directSampler(const D3D12_SAMPLER_DESC& d, UINT flags) {
  const std::uint32_t filter = enumBits(d.Filter);
  return !(flags & kSamplerNonNormalizedCoordinates) && (filter & ~kDirectFilterBits) == 0 &&
         !descriptor_metadata::isAnisotropicMinMaxFilter(filter) &&
         !descriptor_metadata::isComparisonFilter(filter) && d.MinLOD <= 0 && d.MaxLOD >= 15 &&
         d.MipLODBias == 0;
}

// The three counted properties of a sampler's flags word.
struct SamplerCounts {
  int border, opaqueBlack, pointReduction;
};
SamplerCounts samplerCounts(std::uint32_t flags, bool countsOpaqueBlack) {
  return {(flags & kSamplerBorderEmulated) && (!(flags & kSamplerOpaqueBlack) || !countsOpaqueBlack) ? 1 : 0,
          (flags & kSamplerOpaqueBlack) ? 1 : 0, (flags & kSamplerMinMaxReduction) ? 1 : 0};
}

void addCounter(std::uint32_t* counter, int delta) {
  if (counter && delta)
    std::atomic_ref<std::uint32_t>(*counter).fetch_add(std::uint32_t(delta), std::memory_order_acq_rel);
}

HRESULT createSamplerImpl(Device& device, const D3D12_SAMPLER_DESC* description, UINT flags,
                          std::uint64_t handle) {
  ExclusiveHold hold(device.lock);
  DescriptorSlot slot;
  if (!description || !resolveDescriptor(device, handle, kHeapSampler, 1, slot)) return E_INVALIDARG;
  DescriptorHeap& heap = *slot.heap;
  const std::uint32_t index = slot.index;
  const bool records = heap.metadataStride == 24 || heap.metadataStride == 40;
  std::uint64_t primary[3], auxiliary[3], alternate[3];
  std::uint32_t hostFlags = 0;
  if (HRESULT hr = device.transport.createSampler(*description, flags, primary, records ? auxiliary : nullptr,
                                                  records ? &hostFlags : nullptr,
                                                  heap.samplerAlternateArea ? alternate : nullptr);
      FAILED(hr))
    return hr;
  std::memcpy(heap.slot(index), primary, sizeof primary);
  if (!records) return S_OK;

  auto* record = reinterpret_cast<SamplerMipMetadata*>(heap.metadata(index));
  const std::uint32_t oldFlags = record->flags;
  SamplerMipMetadata m = {};
  m.flags = (directSampler(*description, flags) ? std::uint32_t{kSamplerDirect} : 0u) | hostFlags;
  std::memcpy(m.borderColor, description->BorderColor, sizeof m.borderColor);
  m.packedState = descriptor_metadata::packSamplerState(
      {.filter = enumBits(description->Filter),
       .addressU = enumBits(description->AddressU),
       .addressV = enumBits(description->AddressV),
       .maxAnisotropy = description->MaxAnisotropy,
       .unnormalizedCoordinates = (flags & kSamplerNonNormalizedCoordinates) != 0});
  m.mipLodBias = description->MipLODBias;
  m.minLod = description->MinLOD;
  m.maxLod = description->MaxLOD;
  std::memcpy(record, &m, heap.metadataStride);
  std::memcpy(heap.auxiliarySampler(index), auxiliary, sizeof auxiliary);
  if (std::uint8_t* area = heap.alternateSampler(index)) std::memcpy(area, alternate, sizeof alternate);

  const SamplerCounts before = samplerCounts(oldFlags, heap.countsOpaqueBlack);
  const SamplerCounts after = samplerCounts(m.flags, heap.countsOpaqueBlack);
  addCounter(heap.borderCount(), after.border - before.border);
  if (heap.countsOpaqueBlack) addCounter(heap.opaqueBlackCount(), after.opaqueBlack - before.opaqueBlack);
  if (heap.countsPointReduction)
    addCounter(heap.pointReductionCount(), after.pointReduction - before.pointReduction);
  return S_OK;
}

}  // namespace

HRESULT createViewCached(Device& device, const ViewDescription& view, NativeViewRecord& record) {
  RememberedView* remembered = nullptr;
  const HRESULT hr = lookUpView(thisDescriptorThread(), device, view, record, remembered);
  if (remembered) record = remembered->record;
  return hr;
}

void forgetResourceViewRecords(Device& device, std::uint64_t resourceId) {
  if (resourceId == 0) return;
  ExclusiveHold hold(device.lock);
  bool forgot = device.liveResources.erase(resourceId) != 0;
  auto forgetCounterIndex = [&](const ViewCacheKey& key) {
    auto [first, last] = device.counterViews.equal_range(counterIdOf(key));
    for (auto it = first; it != last; ++it)
      if (it->second == key) {
        device.counterViews.erase(it);
        return;
      }
  };
  // Views of the resource share the first eight key bytes, so they are one
  // run of the ordered cache.
  ViewCacheKey first = {};
  std::memcpy(first.data(), &resourceId, sizeof resourceId);
  for (auto it = device.nativeViews.lower_bound(first);
       it != device.nativeViews.end() && resourceIdOf(it->first) == resourceId;) {
    if (counterIdOf(it->first)) forgetCounterIndex(it->first);
    it = device.nativeViews.erase(it);
    forgot = true;
  }
  auto [counted, end] = device.counterViews.equal_range(resourceId);
  for (auto it = counted; it != end; ++it) device.nativeViews.erase(it->second);
  forgot = forgot || counted != end;
  device.counterViews.erase(counted, end);
  // What threads remember of the cache and of liveness may name the
  // resource: none of it holds any more.
  if (forgot) ++device.viewEpoch;
}

// ---- DDI entries ----------------------------------------------------------------

void createCBV(Device* device, const ConstantBufferViewDesc* description, SIZE_T handle) {
  viewEntry(device, [&]() -> HRESULT {
    DescriptorThread& mine = thisDescriptorThread();
    SharedHold hold(device->lock, mine.seat);
    DescriptorSlot slot;
    if (!resolveDescriptor(*device, handle, kHeapCbvSrvUav, 1, slot, mine.lastHeap)) return E_INVALIDARG;
    DescriptorHeap& heap = *slot.heap;
    heap.clearPendingView(slot.index);
    heap.pendingSlots.erase(slot.index);
    heap.clearSlot(slot.index);
    const std::uint64_t words[3] = {description ? description->bufferLocation : 0, 0,
                                    description ? description->sizeInBytes : 0u};
    std::memcpy(heap.slot(slot.index), words, sizeof words);
    return S_OK;
  });
}

void createSRV(Device* device, const ShaderResourceViewArgs* args, SIZE_T handle) {
  viewEntry(device, [&]() -> HRESULT {
    if (!args) return E_INVALIDARG;
    if (args->dimension < kViewBuffer || args->dimension > kViewAccelerationStructure) return E_NOTIMPL;
    ViewDescription view = baseView(kSrv, args->dimension, args->format);
    view.componentMapping = args->componentMapping;
    switch (args->dimension) {
      case kViewBuffer:
        view.firstElement = args->buffer.firstElement;
        view.elementCount = args->buffer.elementCount;
        view.structureStride = args->buffer.structureStride;
        view.bufferFlags = args->buffer.flags;
        break;
      case kViewTexture1D:
        view.mostDetailedMip = args->texture1D.mostDetailedMip;
        view.mipLevels = args->texture1D.mipLevels;
        view.firstArraySlice = args->texture1D.firstArraySlice;
        view.arraySize = args->texture1D.arraySize;
        view.minLodClamp = args->texture1D.minLodClamp;
        break;
      case kViewTexture2D:
        view.mostDetailedMip = args->texture2D.mostDetailedMip;
        view.mipLevels = args->texture2D.mipLevels;
        view.firstArraySlice = args->texture2D.firstArraySlice;
        view.arraySize = args->texture2D.arraySize;
        view.planeSlice = args->texture2D.planeSlice;
        view.minLodClamp = args->texture2D.minLodClamp;
        break;
      case kViewTexture3D:
        view.mostDetailedMip = args->texture3D.mostDetailedMip;
        view.mipLevels = args->texture3D.mipLevels;
        view.minLodClamp = args->texture3D.minLodClamp;
        break;
      case kViewTextureCube:
        view.mostDetailedMip = args->textureCube.mostDetailedMip;
        view.mipLevels = args->textureCube.mipLevels;
        view.firstArraySlice = args->textureCube.first2DArrayFace;
        view.arraySize = args->textureCube.cubeCount;
        view.minLodClamp = args->textureCube.minLodClamp;
        break;
      default:
        view.firstElement = args->accelerationStructure.location;
        break;
    }
    return writeView(*device, static_cast<Resource*>(args->resource), nullptr, view, handle);
  });
}

void createUAV(Device* device, const UnorderedAccessViewArgs* args, SIZE_T handle) {
  viewEntry(device, [&]() -> HRESULT {
    if (!args) return E_INVALIDARG;
    if (args->dimension < kViewBuffer || args->dimension > kViewTexture3D) return E_NOTIMPL;
    ViewDescription view = baseView(kUav, args->dimension, args->format);
    if (args->dimension == kViewBuffer) {
      view.firstElement = args->buffer.firstElement;
      view.elementCount = args->buffer.elementCount;
      view.structureStride = args->buffer.structureStride;
      view.counterOffset = args->buffer.counterOffset;
      view.bufferFlags = args->buffer.flags;
    } else {
      setTextureRange(view, *args);
    }
    return writeView(*device, static_cast<Resource*>(args->resource),
                     static_cast<Resource*>(args->counterResource), view, handle);
  });
}

void createSamplerFeedbackUAV(Device* device, void* targetedHandle, void* feedbackHandle, SIZE_T handle) {
  viewEntry(device, [&]() -> HRESULT {
    if (!holds(device->transport.capabilitiesA(), kCapASamplerFeedback)) return DXGI_ERROR_UNSUPPORTED;
    ViewDescription view = baseView(kUav, kViewTexture2D, 0);
    if (!feedbackHandle) return writeView(*device, nullptr, nullptr, view, handle);
    Resource* feedback = ownResource(*device, feedbackHandle);
    FeedbackMapLayout layout;
    if (!feedback || !feedbackMapLayout(feedback->description, layout)) return E_INVALIDARG;
    view.format = layout.format;
    view.arraySize = layout.arraySize;
    if (!targetedHandle) return writeView(*device, feedback, nullptr, view, handle);
    Resource* targeted = ownResource(*device, targetedHandle);
    if (!targeted) return E_INVALIDARG;
    const TextureDescription& t = targeted->description;
    if (t.dimension != kResourceTexture2D || t.width != layout.width || t.height != layout.height ||
        t.depthOrArraySize != layout.arraySize || mipCount(t) != layout.mipCount || t.sampleCount != 1 ||
        isSamplerFeedbackFormat(t.format))
      return E_INVALIDARG;
    return writeView(*device, feedback, targeted, view, handle);
  });
}

void createRTV(Device* device, const RenderTargetViewArgs* args, SIZE_T handle) {
  viewEntry(device, [&]() -> HRESULT {
    if (!args) return E_INVALIDARG;
    if (args->dimension < kViewBuffer || args->dimension > kViewTextureCube) return E_NOTIMPL;
    ViewDescription view = baseView(kRtv, args->dimension, args->format);
    if (args->dimension == kViewBuffer) {
      view.firstElement = args->buffer.firstElement;
      view.elementCount = args->buffer.elementCount;
    } else {
      setTextureRange(view, *args);
    }
    return writeView(*device, static_cast<Resource*>(args->resource), nullptr, view, handle);
  });
}

void createDSV(Device* device, const DepthStencilViewArgs* args, SIZE_T handle) {
  viewEntry(device, [&]() -> HRESULT {
    if (!args) return E_INVALIDARG;
    if (args->dimension != kViewTexture1D && args->dimension != kViewTexture2D &&
        args->dimension != kViewTextureCube)
      return E_NOTIMPL;
    ViewDescription view = baseView(kDsv, args->dimension, args->format);
    view.bufferFlags = args->flags;
    setRange(view, args->dimension == kViewTexture1D ? args->texture1D : args->texture2D);
    return writeView(*device, static_cast<Resource*>(args->resource), nullptr, view, handle);
  });
}

void createSampler(Device* device, const D3D12_SAMPLER_DESC* description, SIZE_T handle) {
  viewEntry(device, [&] { return createSamplerImpl(*device, description, 0, handle); });
}

void createSampler96(Device* device, const CreateSamplerArgs0096* args, SIZE_T handle) {
  viewEntry(device, [&] {
    return createSamplerImpl(*device, args ? &args->description : nullptr, args ? args->flags : 0, handle);
  });
}

}  // namespace orq::ddi
