// The host operations of the transport: arguments, requests and the result
// words each one reads, with the checks made before anything is sent.
#include <cstring>
#include <memory>

#include "wsl/winadapter.h"
#include "common/entry-guard.h"
#include "d3d12.h"
#include "driver/transport/created-handle.h"
#include "driver/transport/gpupv-transport.h"

namespace orq {
namespace {

using Op = DeviceOperation;

// The root-signature feature bits the transport asks the host for, each
// granted by any capability of its row; bits of word A that only this word
// reads are named by number.
struct RootFeatureGrant {
  // Bits that are ORed into the request when the row matches. Two rows may carry the same bit, as
  // bits 0 and 1 show.
  std::uint32_t features;
  // One shared bit with word A is enough to grant the row, so a mask of several capabilities means
  // "or" here, not "and".
  std::uint64_t anyOfA;
};
// Rows are independent and their results are ORed, so their order does not matter. Example: when
// kCapASamplerFeedback matches the second row and no other row matches, the table gives bits 0, 1
// and 3, which is 0xB.
constexpr RootFeatureGrant kRootFeatureGrants[] = {
    {1u << 0, capabilityBit(16) | kCapAWideNativeViews},
    {(1u << 0) | (1u << 1) | (1u << 3), kCapASamplerFeedback},
    {1u << 1, capabilityBit(17)},
    {1u << 2, kCapASamplerAlternate},
    {1u << 4, kCapAWideNativeViews},
    {1u << 5, kCapAViewInstancing},
    {1u << 6, kCapAAtomic64},
    {1u << 8, capabilityBit(26)},
    {1u << 9, kCapASamplerCombined},
    {1u << 10, capabilityBit(30)},
    {1u << 11, kCapASamplerCombinedWide},
    {1u << 12, capabilityBit(32)},
};
// Asked for whatever the host grants, so the request word of a caller that wants features is at
// least 0x80.
constexpr std::uint32_t kRootFeatureAlways = 1u << 7;
constexpr std::uint32_t kRootFeatureSamplerPair = 1u << 13;  // a bit of each of two groups
// The one feature that depends on capability word B; the others are decided from word A or need no
// capability.
constexpr std::uint32_t kRootFeatureFromB = 1u << 14;

// Builds the word that createRootSignature sends as its wish list; the host's answer may still
// take bits away. With nothing granted in either word the result is 0x80.
std::uint32_t rootSignatureFeatures(std::uint64_t a, std::uint64_t b) {
  std::uint32_t features = kRootFeatureAlways;
  for (const RootFeatureGrant& grant : kRootFeatureGrants)
    if (a & grant.anyOfA) features |= grant.features;
  // kCapASamplerFeedback stands in both groups and so meets the condition alone; otherwise the
  // alternate sampler capability and bit 16 are both needed. kCapAWideNativeViews does not count
  // here, although it grants feature bit 0 just as bit 16 does. A host matched through feedback
  // alone ends with 0xB, 0x80 and 0x2000, which is 0x208B.
  if ((a & (kCapASamplerAlternate | kCapASamplerFeedback)) &&
      (a & (capabilityBit(16) | kCapASamplerFeedback)))
    features |= kRootFeatureSamplerPair;
  if (b & kCapBRootSignatureFeature) features |= kRootFeatureFromB;
  return features;
}

// Bits of the flags word of a sampler answer that decide its combined words:
// taken from the alternate words, and whose first word is replaced by the
// override word.
constexpr std::uint32_t kSamplerAlternateOverride = 0x2;
// Replaces the first combined word whichever group the words came from, while
// kSamplerAlternateOverride has an effect only together with kSamplerCombinedFromAlternate.
constexpr std::uint32_t kSamplerOverrideWord = 0x10;
// Clear means that the combined words start from the primary ones, reply words 0 to 2; set means
// reply words 3 to 5.
constexpr std::uint32_t kSamplerCombinedFromAlternate = 0x20;

// Description flags that each need one capability of word A.
struct FlagNeed {
  // The need applies when every bit of this mask is set in the description's flags.
  std::uint32_t flag;
  // Capability of word A without which hostCarries refuses the flag.
  std::uint64_t capability;
};
// Needs of one flag at a time. Needs that come from a combination of flags, or from other fields
// of the description, are tested in hostCarries after this table.
constexpr FlagNeed kPipelineFlagNeeds[] = {
    {kPipelineLineGeometry, kCapALineGeometry},
    {kPipelineSixteenSampleCoverage, kCapASixteenSampleCoverage},
    {kPipelineSampleBroadcast, kCapASampleBroadcast},
    {kPipelineGeometryAliasedLines, kCapAGeometryAliasedLines},
    {kPipelineGeometryForcedCoverage, kCapAGeometryForcedCoverage},
    {kPipelineCoverageList, kCapACallerPixelVariants},
    {kPipelineCoverageOption, kCapACoverageOption},
    {kPipelineCoverageStreamOutput, kCapACoverageStreamOutput},
    {kPipelineSidecarVertexShader, kCapASidecarVertexShader},
};

// The host grants every emulation the description's flags ask for, and the
// replay record, when there is one, is one the host can bind.
bool hostCarries(const GraphicsPipelineDescription& d, const RasterReplayWire* replay,
                 std::uint64_t extension, std::uint64_t a) {
  // Every refusal here becomes DXGI_ERROR_UNSUPPORTED in createGraphicsPipeline before a request
  // is built. A new emulation flag needs a row in the table or a test below, else it reaches a
  // host that may not know it.
  const std::uint32_t flags = d.flags;
  // True only when all bits of the mask are set, so a mask of two flags asks for both together.
  auto set = [&](std::uint32_t mask) { return (flags & mask) == mask; };
  for (const FlagNeed& need : kPipelineFlagNeeds)
    if (set(need.flag) && !holds(a, need.capability)) return false;
  // Kept in a variable because it is used twice: the pair needs its own capability, and once that
  // is granted it also stands in for the extended line coverage capability below.
  const bool broadcastCoverage = set(kPipelineConservativeCoverage | kPipelineSampleBroadcast);
  if (broadcastCoverage && !holds(a, kCapAConservativeSampleBroadcast)) return false;
  // The table judged the flags singly; from here on the tests are for combinations, which a host
  // may lack even when it grants the parts.
  if (set(kPipelineCoverageStreamOutput | kPipelineForcedCoverageBit) &&
      !holds(a, kCapACoverageStreamOutputBit))
    return false;
  if (set(kPipelineExtendedLineCoverage) && !broadcastCoverage && !holds(a, kCapAExtendedLineCoverage))
    return false;
  if (set(kPipelineCoverageList) && projectedConservativeOutputlessRaster(d) &&
      !holds(a, kCapAProjectedOutputlessRaster))
    return false;
  if (set(kPipelineSixteenSampleCoverage) && d.fillMode == kFillModeWireframe &&
      !holds(a, kCapAWireframeCoverage))
    return false;
  // Flag and record must agree both ways: the flag without a record is refused, and so is a record
  // without the flag.
  if (bool(replay) != set(kPipelineRasterReplay)) return false;
  if (!replay) return true;
  // The stride must be a multiple of 4, and it must be nonzero exactly when
  // kPipelineRasterReplayStride is set. A stride of 16 with the flag passes on a host with the
  // stride capability; 16 without the flag, 0 with it, or 6 in either case is refused. The
  // extension must be 0 because createGraphicsPipeline puts the record and the extension at the
  // same place in the request.
  const std::uint32_t stride = replay->stride;
  return holds(a, kCapARasterReplay) && replay->vertexShader != 0 && extension == 0 &&
         replay->elementCount <= 32 && stride % 4 == 0 && (stride != 0) == set(kPipelineRasterReplayStride) &&
         (stride == 0 || holds(a, kCapARasterReplayStride));
}

}  // namespace

// Chooses how many bytes of the description go on the wire; the struct is the same for both kinds
// of format. On refusal length is left as it was, so callers must test the result first.
HRESULT GpuPvTransport::textureLength(const TextureDescription& description, std::uint32_t& length) const {
  if (isSamplerFeedbackFormat(description.format)) {
    if (!holds(capabilitiesA(), kCapASamplerFeedback)) return DXGI_ERROR_UNSUPPORTED;
    length = kFeedbackTextureDescriptionBytes;
  } else {
    length = kTextureDescriptionBytes;
  }
  return S_OK;
}

// A format the host lacks is refused here before anything is sent. The reply then holds no answer,
// so callers must look at the HRESULT before they read its words.
HRESULT GpuPvTransport::textureCall(DeviceOperation operation, const std::uint64_t (&args)[8],
                                    const TextureDescription& description, DeviceReply& reply) {
  std::uint32_t length = 0;
  if (HRESULT hr = textureLength(description, length); FAILED(hr)) return hr;
  return callNoThrow(operation, args, &description, length, reply);
}

// Makes a 16-byte completion record first, then the queue that is told of it. The record is
// optional: the queue may succeed with an empty completion, so callers must check
// completion.handle before they read through its CPU pointer.
HRESULT GpuPvTransport::createQueue(std::uint64_t& queue, MappedBuffer& completion) {
  queue = 0;
  std::memset(&completion, 0, sizeof completion);
  return guardedEntry([&]() -> HRESULT {
    MappedBuffer record{};
    HRESULT hr = createMappedBuffer(16, record);
    if (SUCCEEDED(hr)) {
      // The record is meant for 8-byte words, so a misaligned mapping is given back and the queue
      // is made without it. The code after this block reads record again and so depends on what
      // releaseMappedBuffer leaves in it. A failed release ends the whole call.
      if (reinterpret_cast<std::uintptr_t>(record.shared.cpu) % 8 != 0) {
        if (HRESULT released = releaseMappedBuffer(record); FAILED(released)) return released;
      } else {
        // Cleared before the host learns of the buffer, so clearing it cannot wipe out something
        // the host wrote.
        std::memset(record.shared.cpu, 0, 16);
      }
    } else if (hr != E_OUTOFMEMORY && hr != DXGI_ERROR_UNSUPPORTED) {
      // Lack of memory or of support for mapped buffers is tolerated; other errors end the call
      // before a queue exists.
      return hr;
    }
    // Words left out of an args initializer are zero, here and in the other methods. Word 1 is
    // also zero when no record could be made.
    const std::uint64_t args[8] = {hostDevice(), record.handle};
    DeviceReply reply;
    hr = created(callNoThrow(Op::kCreateQueue, args, nullptr, 0, reply), reply, queue);
    if (FAILED(hr)) {
      // The record is of no use without its queue.
      if (record.handle) releaseMappedBuffer(record);
      // Keeps the rule that outputs stay cleared on failure, whatever the failed call left in
      // queue.
      queue = 0;
      return hr;
    }
    // Handed over only now, so on a failure above the caller sees the zeroed record and has
    // nothing to release.
    completion = record;
    return hr;
  });
}

// The outputs are cleared outside the guarded part, so they are zero on every failing path. Word 1
// of the reply is read only after success.
HRESULT GpuPvTransport::createBuffer(std::uint64_t size, BufferStorage storage, std::uint64_t& buffer,
                                     std::uint64_t& replyWord1) {
  buffer = replyWord1 = 0;
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {hostDevice(), size, std::uint64_t(storage)};
    DeviceReply reply;
    HRESULT hr = created(callNoThrow(Op::kCreateBuffer, args, nullptr, 0, reply), reply, buffer);
    if (SUCCEEDED(hr)) replyWord1 = reply.words[1];
    return hr;
  });
}

// Tries twice at most. When the host is out of memory, the transport gives back what it holds
// itself, the pending retirements and unused shared arenas, and repeats the same request.
HRESULT GpuPvTransport::createTexture(const TextureDescription& description, std::uint64_t& texture) {
  texture = 0;
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {hostDevice()};
    DeviceReply reply;
    HRESULT hr = textureCall(Op::kCreateTexture, args, description, reply);
    if (hr == E_OUTOFMEMORY) {
      bool anyFreed = false;
      std::uint64_t freed = 0, trimmed = 0;
      // The results of both clean-up calls are ignored on purpose of the retry: what counts is
      // whether something was given back.
      collectMappedRetirements(anyFreed, &freed);
      backend_.trimSharedBufferArenas(trimmed);
      // With nothing given back a second attempt would meet the same shortage. anyFreed is tested
      // beside the byte counts, so a retirement that reports 0 bytes still earns the retry; so do
      // 0 freed and 65536 trimmed bytes.
      if (freed + trimmed == 0 && !anyFreed) return E_OUTOFMEMORY;
      hr = textureCall(Op::kCreateTexture, args, description, reply);
    }
    // Takes the result of whichever attempt came last, so a second E_OUTOFMEMORY goes to the
    // caller without a further try.
    return created(hr, reply, texture);
  });
}

// One host call can answer with up to three sets of three words: primary, alternate and combined.
// The optional pointers and the host's capabilities choose the mode, and sets that were not
// obtained stay zero. Callers learn from zeroed flags and words, not from an error, that the host
// gave no alternate set.
HRESULT GpuPvTransport::createSampler(const D3D12_SAMPLER_DESC& sampler, std::uint32_t kind,
                                      std::uint64_t (&primary)[3], std::uint64_t* alternate,
                                      std::uint32_t* flags, std::uint64_t* combined) {
  // The struct itself is the request, so its size is part of the wire format.
  static_assert(sizeof(D3D12_SAMPLER_DESC) == 52);
  std::memset(primary, 0, sizeof primary);
  if (alternate) std::memset(alternate, 0, 3 * sizeof *alternate);
  if (flags) *flags = 0;
  if (combined) std::memset(combined, 0, 3 * sizeof *combined);
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t a = capabilitiesA();
    // Tested before the range, so a host without sampler kinds answers kind 9 with
    // DXGI_ERROR_UNSUPPORTED, while a host that has them gets as far as E_INVALIDARG.
    if (kind != 0 && !holds(a, kCapASamplerKinds)) return DXGI_ERROR_UNSUPPORTED;
    if (kind > 3) return E_INVALIDARG;
    // Mode 0 returns the primary words alone, 1 adds the alternate words and flags, and 2 or 3 add
    // the combined words.
    std::uint64_t mode = 0;
    // Both pointers are needed: with alternate but no flags the mode stays 0 and alternate stays
    // zero. Modes 2 and 3 also need combined, which is why the copies below need no null checks.
    if (alternate && flags) {
      mode = holds(a, kCapASamplerAlternate);
      if (combined && holds(a, kCapASamplerAlternate | kCapASamplerCombined))
        mode = holds(a, kCapASamplerCombinedWide) ? 3 : 2;
    }
    const std::uint64_t args[8] = {hostDevice(), kind, mode};
    DeviceReply reply;
    if (HRESULT hr = callNoThrow(Op::kCreateSampler, args, &sampler, sizeof sampler, reply); FAILED(hr))
      return hr;
    const std::uint64_t* w = reply.words;
    if (mode >= 2) {
      // Reply layout: words 0 to 2 are primary, 3 to 5 alternate, the low half of 6 the flags, and
      // 7 the override word.
      const std::uint32_t f = std::uint32_t(w[6]);
      std::uint64_t words[3];
      std::memcpy(words, (f & kSamplerCombinedFromAlternate) ? w + 3 : w, sizeof words);
      // Flags 0x22 take words 3 to 5 and replace the first by word 7; 0x20 takes them unchanged.
      // 0x10 takes words 0 to 2 with the first replaced, and 0x02 alone changes nothing.
      if ((f & kSamplerOverrideWord) ||
          ((f & kSamplerCombinedFromAlternate) && (f & kSamplerAlternateOverride))) {
        // An override that is announced but zero is a broken answer. No output has been written at
        // this point, so they all stay zero.
        if (w[7] == 0) return E_UNEXPECTED;
        words[0] = w[7];
      }
      std::memcpy(combined, words, sizeof words);
    }
    std::memcpy(primary, w, sizeof primary);
    if (mode != 0) {
      std::memcpy(alternate, w + 3, 3 * sizeof *alternate);
      *flags = std::uint32_t(w[6]);
    }
    return S_OK;
  });
}

// Goes to the backend directly, because the import is a frame kind of its own and not a
// DeviceOperation that callNoThrow could send.
HRESULT GpuPvTransport::importSurface(const OrqStandardSurface& surface, std::uint64_t& resource) {
  resource = 0;
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {hostDevice()};
    DeviceReply reply;
    return created(backend_.call(kOrqFrameImportSurface, args, &surface, sizeof surface, &reply, nullptr, 0),
                   reply, resource);
  });
}

// Unlike the other methods, a failure leaves a size of all ones and an alignment of 64 KiB. The
// all-ones size is also how D3D12 reports a failed allocation query, so callers must not take it
// for a real size.
HRESULT GpuPvTransport::queryAllocation(const TextureDescription& description, std::uint64_t value,
                                        std::uint64_t& size, std::uint64_t& alignment) {
  size = ~0ull;
  alignment = 0x10000;
  return guardedEntry([&]() -> HRESULT {
    // The placement word can be 1 only for the 64K swizzle layout on a host with the capability in
    // word B; otherwise it is 0.
    const std::uint64_t placement =
        description.layout == kTextureLayoutSwizzle64K ? holds(capabilitiesB(), kCapBPlacementFlag) : 0;
    const std::uint64_t args[8] = {hostDevice(), value, placement};
    DeviceReply reply;
    HRESULT hr = textureCall(Op::kQueryAllocation, args, description, reply);
    if (SUCCEEDED(hr)) {
      size = reply.words[0];
      alignment = reply.words[1];
    }
    return hr;
  });
}

// The host is told in word 1 whether a wide record is wanted, and the same choice decides how much
// is copied: 64 bytes when wide, else 24. In the narrow case words 3 to 7 stay zero, whatever the
// reply held there.
HRESULT GpuPvTransport::createView(const ViewDescription& description, NativeViewRecord& record) {
  std::memset(&record, 0, sizeof record);
  return guardedEntry([&]() -> HRESULT {
    const bool wide = holds(capabilitiesA(), kCapAWideNativeViews);
    const std::uint64_t args[8] = {hostDevice(), wide ? 1u : 0u};
    DeviceReply reply;
    HRESULT hr = callNoThrow(Op::kCreateView, args, &description, sizeof description, reply);
    if (SUCCEEDED(hr)) std::memcpy(record.words, reply.words, (wide ? 8 : 3) * sizeof(std::uint64_t));
    return hr;
  });
}

HRESULT GpuPvTransport::queryRaytracingPrebuild(const void* description, std::uint32_t length,
                                                RaytracingPrebuildWire& answer) {
  std::memset(&answer, 0, sizeof answer);
  return guardedEntry([&] { return queryRaytracingPrebuildImpl(description, length, answer); });
}

// Answers from a cache keyed by the exact bytes of the description, else asks the host and stores
// the answer. Two descriptions that differ in one byte, even a meaningless one, are separate
// entries.
HRESULT GpuPvTransport::queryRaytracingPrebuildImpl(const void* description, std::uint32_t length,
                                                    RaytracingPrebuildWire& answer) {
  if (!description || length < 16) return E_INVALIDARG;
  // Tested before the cache is searched, so a lost connection is reported even when the answer is
  // known.
  if (HRESULT status = backend_.connectionStatus(); FAILED(status)) return status;
  // The cost is the key length plus a flat 88 bytes for the entry. With a shader budget of 1 MiB
  // the share is 65536, and a description of 200 bytes costs 288. With a budget of 0 nothing is
  // cacheable.
  const std::uint64_t share = shaderBudget() / 16, cost = std::uint64_t(length) + 88;
  const bool cacheable = share >= cost;
  const auto* bytes = static_cast<const char*>(description);
  if (cacheable) {
    std::lock_guard lock(prebuildLock_);
    auto found = prebuildCache_.find(std::string(bytes, length));
    if (found != prebuildCache_.end()) {
      answer = found->second;
      return S_OK;
    }
  }
  const std::uint64_t args[8] = {hostDevice()};
  DeviceReply reply;
  // The lock is not held during the host call, so two threads may ask the same question at once;
  // the insertion below copes with that.
  HRESULT hr = callNoThrow(Op::kQueryRaytracingPrebuild, args, description, length, reply);
  if (FAILED(hr)) return hr;
  answer = {reply.words[0], reply.words[1], reply.words[2]};
  if (cacheable) {
    try {
      std::lock_guard lock(prebuildLock_);
      // The cache is emptied whole rather than entry by entry. With a share of 1000, 800 bytes
      // used and a cost of 288, only 200 are left, so it is cleared and then holds 288. The first
      // test keeps the unsigned subtraction from wrapping if the share has become smaller than
      // what is used.
      if (prebuildBytes_ > share || share - prebuildBytes_ < cost) {
        prebuildCache_.clear();
        prebuildBytes_ = 0;
      }
      // Bytes are counted only for a real insertion. If another thread stored the same key
      // meanwhile, its entry stays and the total is unchanged.
      if (prebuildCache_.emplace(std::string(bytes, length), answer).second) prebuildBytes_ += cost;
    } catch (const std::bad_alloc&) {
      // The answer stands; only its caching failed.
    }
  }
  return hr;
}

// Creates a heap and, when the host agrees, also describes it as a surface that can be shared. A
// missing surface is not an error: the call succeeds and the surface stays zeroed, so callers must
// inspect it.
HRESULT GpuPvTransport::createHeap(std::uint64_t size, bool flag, std::uint64_t& heap,
                                   std::uint32_t pageOption, OrqStandardSurface* surface) {
  heap = 0;
  if (surface) std::memset(surface, 0, sizeof *surface);
  return guardedEntry([&]() -> HRESULT {
    // A page option of 0 passes without tests. A nonzero one needs the flag, the one known value,
    // the capability level and a host option that is not 0.
    if (pageOption != 0 && (!flag || pageOption != kHeapPageOption ||
                            !holds(capabilitiesA(), kCapabilityLevelD) || hostOption() == 0))
      return E_INVALIDARG;
    // Without the capability the wish for a surface is dropped and the heap is made as usual.
    const bool wantSurface = surface && size != 0 && holds(capabilitiesB(), kCapBHeapSurfaces);
    const std::uint64_t args[8] = {hostDevice(),          size, flag ? 1u : 0u, pageOption, 0, 0, 0,
                                   wantSurface ? size : 0};
    DeviceReply reply;
    HRESULT hr = created(callNoThrow(Op::kCreateHeap, args, nullptr, 0, reply), reply, heap);
    // The size sent in word 7 asks for the surface, and the host agrees by repeating it in reply
    // word 1. Any other value leaves the surface zeroed.
    if (SUCCEEDED(hr) && wantSurface && reply.words[1] == size) {
      std::memcpy(surface->magic, kOrqSurfaceMagic, 8);
      surface->version = kOrqSurfaceVersion;
      surface->kind = kOrqSurfaceKindHeap;
      surface->size = size;
      // The surface is put together here, not received: the new heap's handle names the object,
      // and the channel of this connection names its owner.
      surface->objectId = heap;
      surface->usage = kHeapSurfaceUsage;
      surface->owner = backend_.channel();
    }
    return hr;
  });
}

// Word 0 is the heap, not the host device as in createBuffer. The GPU address comes with the same
// reply, so no second call is needed.
HRESULT GpuPvTransport::createPlacedBuffer(std::uint64_t heap, std::uint64_t offset, std::uint64_t size,
                                           std::uint64_t& buffer, std::uint64_t& gpuAddress,
                                           std::uint32_t flags) {
  buffer = gpuAddress = 0;
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {heap, offset, size, flags};
    DeviceReply reply;
    HRESULT hr = created(callNoThrow(Op::kCreatePlacedBuffer, args, nullptr, 0, reply), reply, buffer);
    if (SUCCEEDED(hr)) gpuAddress = reply.words[1];
    return hr;
  });
}

// The heap takes the place of the host device in word 0. Unlike createTexture it does not retry
// when memory runs out. The packed mip and tile counts are optional and are written only after
// success.
HRESULT GpuPvTransport::createPlacedTexture(std::uint64_t heap, std::uint64_t offset,
                                            const TextureDescription& description, std::uint64_t& texture,
                                            std::uint32_t* packedMips, std::uint32_t* packedTiles) {
  texture = 0;
  if (packedMips) *packedMips = 0;
  if (packedTiles) *packedTiles = 0;
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {heap, offset};
    DeviceReply reply;
    HRESULT hr = created(textureCall(Op::kCreatePlacedTexture, args, description, reply), reply, texture);
    if (SUCCEEDED(hr)) {
      if (packedMips) *packedMips = std::uint32_t(reply.words[1]);
      if (packedTiles) *packedTiles = std::uint32_t(reply.words[2]);
    }
    return hr;
  });
}

HRESULT GpuPvTransport::queryDeviceInfo(DeviceInformation& info) {
  info = {};
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {hostDevice()};
    DeviceReply reply;
    HRESULT hr = callNoThrow(Op::kQueryDeviceInfo, args, nullptr, 0, reply);
    if (FAILED(hr)) return hr;
    const std::uint64_t* w = reply.words;
    info.replyWord0 = w[0] != 0;
    info.size = w[1];
    info.replyWord2 = w[2] != 0;
    info.flags = w[3];
    // Words 4 to 7 carry the 32 identity bytes only when the flag says so. Otherwise the array
    // keeps the zeros from the start of the method, and callers should test the flag before they
    // use it.
    if (info.flags & kDeviceInfoIdentity) std::memcpy(info.identity, &w[4], sizeof info.identity);
    return hr;
  });
}

HRESULT GpuPvTransport::queryFormatInfo(std::uint32_t format, FormatInfo& info) {
  std::memset(&info, 0, sizeof info);
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {hostDevice(), format};
    DeviceReply reply;
    HRESULT hr = callNoThrow(Op::kQueryFormatInfo, args, nullptr, 0, reply);
    if (FAILED(hr)) return hr;
    const std::uint64_t* w = reply.words;
    // The fields are filled by position, so their order in FormatInfo matters. The literal 0 fills
    // a field that has no reply word, and word 6 goes to the field after it.
    info = {w[0], w[1], w[2], std::uint32_t(w[3]), std::uint32_t(w[4]), std::uint32_t(w[5]), 0, w[6]};
    return hr;
  });
}

// A caller that passes no features pointer asks for none, and the request word is then 0, without
// even the bit that is otherwise always sent.
HRESULT GpuPvTransport::createRootSignature(const void* blob, std::uint32_t length,
                                            std::uint64_t& rootSignature, std::uint32_t* features) {
  rootSignature = 0;
  if (features) *features = 0;
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t a = capabilitiesA(), b = capabilitiesB();
    const std::uint32_t wanted = features ? rootSignatureFeatures(a, b) : 0;
    // The host limit is sent only to a host that announces limits; others get 0 in that word.
    const std::uint64_t args[8] = {hostDevice(), wanted, holds(a, kCapAHostLimits) ? hostLimit() : 0u};
    DeviceReply reply;
    HRESULT hr =
        created(callNoThrow(Op::kCreateRootSignature, args, blob, length, reply), reply, rootSignature);
    // Masked with the request, so a caller cannot see a feature it did not ask for. With 0x208B
    // wanted and 0x408A answered the result is 0x8A.
    if (SUCCEEDED(hr) && features) *features = wanted & std::uint32_t(reply.words[1]);
    return hr;
  });
}

HRESULT GpuPvTransport::createStateObject(const void* blob, std::uint32_t length, std::uint64_t& stateObject,
                                          std::uint64_t value) {
  stateObject = 0;
  return guardedEntry([&] { return createStateObjectImpl(blob, length, stateObject, value); });
}

// A blob that fits in one call travels as the request; a larger one is copied to a temporary
// mapped buffer that the host reads through its handle. Both ways use the same operation.
HRESULT GpuPvTransport::createStateObjectImpl(const void* blob, std::uint32_t length,
                                              std::uint64_t& stateObject, std::uint64_t value) {
  if (!blob || length > kMaxStateObjectBytes) return E_INVALIDARG;
  DeviceReply reply;
  if (length <= kOrqMaxCallBytes) {
    const std::uint64_t args[8] = {hostDevice(), value};
    return created(callNoThrow(Op::kCreateStateObject, args, blob, length, reply), reply, stateObject);
  }
  MappedBuffer staging{};
  if (HRESULT hr = createMappedBuffer(length, staging); FAILED(hr)) return hr;
  std::memcpy(staging.shared.cpu, blob, length);
  // The staged form is marked by the buffer handle in word 2 and the length in word 4, with no
  // request at all.
  const std::uint64_t args[8] = {hostDevice(), value, staging.handle, 0, length};
  HRESULT hr = created(callNoThrow(Op::kCreateStateObject, args, nullptr, 0, reply), reply, stateObject);
  // Released whether or not the creation succeeded. If both fail, the creation error is the one
  // returned.
  HRESULT released = releaseMappedBuffer(staging);
  // The caller is about to get a failure and no handle, so the new state object is released here;
  // otherwise nobody could free it.
  if (SUCCEEDED(hr) && FAILED(released)) {
    release(stateObject);
    stateObject = 0;
    return released;
  }
  if (FAILED(hr)) stateObject = 0;
  return hr;
}

// Hands the whole reply to the caller, since the meaning of its words depends on the query. The
// reply is zeroed first, so a refused call leaves no stray values to read.
HRESULT GpuPvTransport::queryStateObject(std::uint64_t stateObject, const void* name, std::uint32_t length,
                                         StateObjectQuery query, DeviceReply& reply) {
  std::memset(&reply, 0, sizeof reply);
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {hostDevice(), stateObject, std::uint64_t(query)};
    return callNoThrow(Op::kQueryStateObject, args, name, length, reply);
  });
}

HRESULT GpuPvTransport::createComputePipeline(std::uint64_t rootSignature, std::uint64_t shader,
                                              std::uint64_t& pipeline) {
  pipeline = 0;
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {hostDevice(), rootSignature, shader};
    DeviceReply reply;
    return created(callNoThrow(Op::kCreateComputePipeline, args, nullptr, 0, reply), reply, pipeline);
  });
}

// The eight argument words are all taken by the layout, so anything more has to travel as a
// request. The memory handle takes the place of the host device in word 0.
HRESULT GpuPvTransport::registerDescriptorHeap(const DescriptorHeapRegistration& r) {
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {r.memory,
                                   r.type,
                                   r.count,
                                   r.stride,
                                   r.companionSize,
                                   r.samplerAlternateArea,
                                   r.countsPointReduction,
                                   r.hasUnclampedViews};
    // The extension record: the sparse buffer, and which buffers the heap has.
    struct {
      // May be 0 while the flag for a separate sparse buffer is set, because the buffer can come
      // into being later.
      std::uint64_t sparseBuffer;
      std::uint32_t flags;
      // Written out so that all 16 bytes sent are defined.
      std::uint32_t zero;
    } record{r.sparseBuffer, kHeapMetadataBuffer | (r.separateSparseBuffer ? kHeapSparseBuffer : 0u), 0};
    static_assert(sizeof record == 16);
    DeviceReply reply;
    // The presence of the record is itself a signal, so heaps without shader-visible metadata send
    // neither the pointer nor a length.
    return callNoThrow(Op::kRegisterDescriptorHeap, args, r.shaderVisibleMetadata ? &record : nullptr,
                       r.shaderVisibleMetadata ? sizeof record : 0, reply);
  });
}

HRESULT GpuPvTransport::publishTypedViewRanges(const void* table, std::uint32_t length) {
  return guardedEntry([&]() -> HRESULT {
    // An empty table is an error and not a request to clear anything. The device must exist, so
    // open has to come first.
    if (length == 0 || length > kOrqMaxCallBytes || !table || hostDevice() == 0) return E_INVALIDARG;
    const std::uint64_t args[8] = {hostDevice(), 0, 0, 0, 1};
    DeviceReply reply;
    return callNoThrow(Op::kPublishTypedViewRanges, args, table, length, reply);
  });
}

// Has two forms. With a count of 0 it attaches one patch pipeline and handles must be null. With a
// count of 1 to 4 it sends a list of handles, patchPipeline must be 0, and the host needs view
// instancing.
HRESULT GpuPvTransport::setGraphicsPatchVariant(std::uint64_t pipeline, std::uint64_t patchPipeline,
                                                std::uint32_t controlPoints, const std::uint64_t* handles,
                                                std::uint32_t count) {
  return guardedEntry([&]() -> HRESULT {
    // Patch lists in D3D12 have 1 to 32 control points, and the variant is for one such number.
    if (pipeline == 0 || controlPoints < 1 || controlPoints > 32) return E_INVALIDARG;
    if (count == 0) {
      if (patchPipeline == 0 || handles) return E_INVALIDARG;
    } else if (patchPipeline != 0 || count > 4 || !handles || !holds(capabilitiesA(), kCapAViewInstancing)) {
      return E_INVALIDARG;
    }
    const std::uint64_t args[8] = {hostDevice(), pipeline, patchPipeline, controlPoints};
    DeviceReply reply;
    return callNoThrow(Op::kSetGraphicsPatchVariant, args, handles, count * 8, reply);
  });
}

// Tests run from the caller's mistakes, E_INVALIDARG, to what the host lacks,
// DXGI_ERROR_UNSUPPORTED. Then one buffer is filled with the description and at most one tail, and
// the remaining options travel in the argument words.
HRESULT GpuPvTransport::createGraphicsPipeline(const GraphicsPipelineDescription& description,
                                               std::uint64_t& pipeline, std::uint64_t extension,
                                               std::uint64_t extraStage1, const ShaderOutputWire* output,
                                               std::uint64_t extraStage2, std::uint64_t extraStage3,
                                               const RasterReplayWire* replay, std::uint32_t replayCount,
                                               std::uint64_t tessellationStage1,
                                               std::uint64_t tessellationStage2) {
  pipeline = 0;
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t a = capabilitiesA(), b = capabilitiesB();
    const GraphicsPipelineDescription& d = description;
    // Replay needs the first extra stage but excludes an output and the second extra stage.
    // Without replay the first extra stage needs an output, and the second needs the first.
    // replayCount is apart from the replay record, which hostCarries checks.
    if (replayCount != 0) {
      if (extraStage1 == 0 || output || extraStage2 != 0 || !holds(b, kCapBRasterReplay)) return E_INVALIDARG;
    } else if ((extraStage1 != 0 && !output) || (extraStage2 != 0 && extraStage1 == 0)) {
      return E_INVALIDARG;
    }
    // The tessellation stage works on a pipeline with both hull and domain shader, and with
    // neither a geometry shader nor stream output. The second stage below is valid only beside the
    // first.
    if (tessellationStage1 != 0 &&
        (!holds(b, kCapBTessellationStage) || d.hullShader == 0 || d.domainShader == 0 ||
         d.geometryShader != 0 || d.streamOutput.entryCount != 0))
      return E_INVALIDARG;
    if (tessellationStage2 != 0 && tessellationStage1 == 0) return E_INVALIDARG;
    if (!hostCarries(d, replay, extension, a)) return DXGI_ERROR_UNSUPPORTED;

    // Sized for the longer form with a replay record. The record and the extension both start
    // right after the description, which works because hostCarries refuses the two together.
    std::uint8_t request[sizeof(GraphicsPipelineDescription) + sizeof(RasterReplayWire)];
    std::memcpy(request, &description, sizeof description);
    std::uint32_t length;
    if (replay) {
      std::memcpy(request + sizeof description, replay, sizeof *replay);
      length = sizeof description + sizeof *replay;
    } else if (extension != 0 && holds(a, kCapAPipelineExtension)) {
      std::memcpy(request + sizeof description, &extension, sizeof extension);
      length = sizeof description + sizeof extension;
    } else {
      // The short form leaves off the end of the description and is chosen only when the flags and
      // depthBiasIsFloat are both zero. An extension that the host does not support also ends here
      // and is not sent.
      length = d.flags == 0 && d.depthBiasIsFloat == 0 ? kShortGraphicsPipelineBytes : sizeof description;
    }
    // The register goes in the upper half and the component mask in the lower: register 2 with
    // mask 0xF gives 0x20000000F. No output gives 0.
    const std::uint64_t outputWord =
        output ? (std::uint64_t(output->registerIndex) << 32) | output->componentMask : 0;
    const std::uint64_t args[8] = {hostDevice(), extraStage1, outputWord,         extraStage2,
                                   extraStage3,  replayCount, tessellationStage1, tessellationStage2};
    DeviceReply reply;
    return created(callNoThrow(Op::kCreateGraphicsPipeline, args, request, length, reply), reply, pipeline);
  });
}

// Uses the same host operation as createGraphicsPipeline, but sends the whole wire struct as the
// request and only the device in the argument words.
HRESULT GpuPvTransport::createViewInstancedPipeline(const ViewInstancedPipelineWire& wire,
                                                    std::uint64_t& pipeline) {
  pipeline = 0;
  return guardedEntry([&]() -> HRESULT {
    if (!holds(capabilitiesA(), kCapAViewInstancing)) return DXGI_ERROR_UNSUPPORTED;
    const ViewInstancingWire& views = wire.viewInstancing;
    if (views.viewCount < 1 || views.viewCount > 4 || views.flags > 1) return E_INVALIDARG;
    // Entries past viewCount must be zero. With 2 views, locations 2 and 3 are tested, so leftover
    // values are refused rather than sent.
    for (std::uint32_t i = views.viewCount; i < 4; ++i)
      if (views.locations[i].viewport != 0 || views.locations[i].renderTarget != 0) return E_INVALIDARG;
    const std::uint64_t args[8] = {hostDevice()};
    DeviceReply reply;
    return created(callNoThrow(Op::kCreateGraphicsPipeline, args, &wire, sizeof wire, reply), reply,
                   pipeline);
  });
}

HRESULT GpuPvTransport::setResidency(bool resident, std::uint32_t count, const std::uint64_t* handles) {
  return guardedEntry([&]() -> HRESULT {
    // An empty list is a success without a host call, even when handles is null. The upper bound
    // is tested before count * 8 is computed in 32 bits.
    if (count == 0) return S_OK;
    if (count > kMaxResidencyHandles || !handles) return E_INVALIDARG;
    const std::uint64_t args[8] = {hostDevice(), resident ? 1u : 0u};
    DeviceReply reply;
    return callNoThrow(Op::kSetResidency, args, handles, count * 8, reply);
  });
}

HRESULT GpuPvTransport::offerObject(std::uint64_t object, std::uint32_t priority) {
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {hostDevice(), object, priority};
    DeviceReply reply;
    return callNoThrow(Op::kOfferObject, args, nullptr, 0, reply);
  });
}

HRESULT GpuPvTransport::reclaimObject(std::uint64_t object, bool& discarded) {
  discarded = false;
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {hostDevice(), object};
    DeviceReply reply;
    HRESULT hr = callNoThrow(Op::kReclaimObject, args, nullptr, 0, reply);
    // After a failure discarded is false, which says nothing about the contents; callers must look
    // at the HRESULT first.
    if (SUCCEEDED(hr)) discarded = reply.words[0] != 0;
    return hr;
  });
}

HRESULT GpuPvTransport::queryObjectResidency(std::uint64_t object, std::uint32_t& state) {
  state = 0;
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {hostDevice(), object};
    DeviceReply reply;
    HRESULT hr = callNoThrow(Op::kQueryObjectResidency, args, nullptr, 0, reply);
    // A state of 0 is also what a failed call leaves, so the value means something only after
    // success.
    if (SUCCEEDED(hr)) state = std::uint32_t(reply.words[0]);
    return hr;
  });
}

HRESULT GpuPvTransport::setObjectPriority(std::uint64_t object, std::uint32_t priority) {
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {hostDevice(), object, priority};
    DeviceReply reply;
    return callNoThrow(Op::kSetObjectPriority, args, nullptr, 0, reply);
  });
}

HRESULT GpuPvTransport::trimOffered(std::uint64_t value) {
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {hostDevice(), value};
    DeviceReply reply;
    return callNoThrow(Op::kTrimOffered, args, nullptr, 0, reply);
  });
}

// Checks the answer itself instead of using created(), since a reserved resource needs both a
// handle and tiles to be usable.
HRESULT GpuPvTransport::createSparseResource(const TextureDescription& description,
                                             SparseResource& resource) {
  resource = {};
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {hostDevice()};
    DeviceReply reply;
    HRESULT hr = textureCall(Op::kCreateSparseResource, args, description, reply);
    if (FAILED(hr)) return hr;
    const std::uint64_t* w = reply.words;
    // The tile count is tested after it is cut to 32 bits, just as it is stored, so a stored count
    // is never 0 on success.
    if (w[0] == 0 || std::uint32_t(w[2]) == 0) return E_UNEXPECTED;
    resource = {w[0], w[1], std::uint32_t(w[2]), std::uint32_t(w[3]), std::uint32_t(w[4])};
    return hr;
  });
}

HRESULT GpuPvTransport::updateSparseMappings(std::uint64_t queue, std::uint64_t resource,
                                             std::uint64_t tileSource, const void* table,
                                             std::uint32_t length) {
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {queue, resource, tileSource};
    DeviceReply reply;
    HRESULT hr = callNoThrow(Op::kUpdateSparseMappings, args, table, length, reply);
    // Success with a zero first word breaks the protocol and is turned into a failure, so callers
    // cannot mistake it for a finished update. copySparseMappings does the same.
    return SUCCEEDED(hr) && reply.words[0] == 0 ? E_UNEXPECTED : hr;
  });
}

HRESULT GpuPvTransport::copySparseMappings(std::uint64_t queue, std::uint64_t destination,
                                           std::uint64_t source, const TileMappingCopy& copy) {
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {queue, destination, source};
    DeviceReply reply;
    HRESULT hr = callNoThrow(Op::kCopySparseMappings, args, &copy, sizeof copy, reply);
    return SUCCEEDED(hr) && reply.words[0] == 0 ? E_UNEXPECTED : hr;
  });
}

HRESULT GpuPvTransport::createQueryHeap(std::uint32_t type, std::uint32_t count, std::uint64_t& heap) {
  heap = 0;
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {hostDevice(), type, count};
    DeviceReply reply;
    return created(callNoThrow(Op::kCreateQueryHeap, args, nullptr, 0, reply), reply, heap);
  });
}

namespace {
// The layout starts at reply word 3 and is copied as raw bytes, so the struct must keep the host's
// field order.
void layoutFromWords(const DeviceReply& reply, LinearTextureLayout& layout) {
  std::memcpy(&layout, &reply.words[3], sizeof layout);
}
// Recomputes the total size from the description and the host's pitches, and accepts the layout
// only if it equals the total the host gave. This catches a layout that would lead to wrong
// offsets in CPU access.
bool layoutMatches(const TextureDescription& description, const LinearTextureLayout& layout) {
  LinearSubresourceLayout sub;
  std::uint64_t total = 0;
  return describeLinearTexture(description, layout, 0, sub, total) && total == layout.totalSize;
}
}  // namespace

HRESULT GpuPvTransport::queryLinearTextureLayout(const TextureDescription& description,
                                                 LinearTextureLayout& layout, std::uint64_t value1,
                                                 std::uint64_t value2) {
  std::memset(&layout, 0, sizeof layout);
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {hostDevice(), value1, value2};
    DeviceReply reply;
    HRESULT hr = textureCall(Op::kQueryLinearTextureLayout, args, description, reply);
    if (FAILED(hr)) return hr;
    // The answer stays in a local until it has been checked, so a mismatch leaves the caller's
    // layout zeroed.
    LinearTextureLayout answer;
    layoutFromWords(reply, answer);
    if (!layoutMatches(description, answer)) return E_UNEXPECTED;
    layout = answer;
    return hr;
  });
}

// The layout is both input and output: its row and slice pitch are sent with the request. That is
// why it is not cleared first, and on failure it keeps the caller's values.
HRESULT GpuPvTransport::createLinearTexture(std::uint64_t value1, std::uint64_t value2,
                                            const TextureDescription& description, std::uint64_t& texture,
                                            LinearTextureLayout& layout) {
  texture = 0;
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t args[8] = {value1, value2, layout.rowPitch, layout.slicePitch};
    DeviceReply reply;
    std::uint64_t made = 0;
    HRESULT hr = created(textureCall(Op::kCreateLinearTexture, args, description, reply), reply, made);
    if (FAILED(hr)) return hr;
    LinearTextureLayout answer;
    layoutFromWords(reply, answer);
    if (!layoutMatches(description, answer)) {
      // The texture exists on the host, but the caller will not get its handle, so it is released
      // here.
      release(made);
      return E_UNEXPECTED;
    }
    layout = answer;
    texture = made;
    return hr;
  });
}

// Video.

namespace {
// Upper bound for codec data, tested by both callers before codecRequest allocates and before the
// lengths are added.
constexpr std::uint32_t kMaxCodecData = 0x10000;

// The description followed by the codec data, as one request.
std::unique_ptr<std::uint8_t[]> codecRequest(const VideoCodecDescription& description, const void* data,
                                             std::uint32_t length) {
  auto request = std::make_unique<std::uint8_t[]>(sizeof description + length);
  std::memcpy(request.get(), &description, sizeof description);
  // Data may be null when length is 0, and memcpy must not be given a null pointer even for 0
  // bytes.
  if (length) std::memcpy(request.get() + sizeof description, data, length);
  return request;
}
}  // namespace

// An unsupported codec is a normal answer: the call succeeds and supported is false. Errors are
// kept for a host without video, bad input or a failed call.
HRESULT GpuPvTransport::queryVideoCodec(const VideoCodecDescription& description, bool& supported,
                                        std::uint64_t required, std::uint64_t* supportedBits,
                                        const void* data, std::uint32_t length, std::uint64_t* value) {
  supported = false;
  if (supportedBits) *supportedBits = 0;
  if (value) *value = 0;
  return guardedEntry([&]() -> HRESULT {
    if (!holds(capabilitiesA(), kCapAVideo)) return DXGI_ERROR_UNSUPPORTED;
    if (length > kMaxCodecData || (!data && length)) return E_INVALIDARG;
    auto request = codecRequest(description, data, length);
    // An encode query names the encoder's packet mode.
    const std::uint64_t mode =
        (required & kVideoCapabilityEncode) ? std::uint64_t(VideoPacketMode::kH264Encode) : 0;
    // The last word tells the host whether the caller wants the extra value, which comes back in
    // reply word 2.
    const std::uint64_t args[8] = {hostDevice(), mode, value ? 1u : 0u};
    DeviceReply reply;
    HRESULT hr = callNoThrow(Op::kQueryVideoCodec, args, request.get(), sizeof description + length, reply);
    if (FAILED(hr)) return hr;
    // Reported even when the codec turns out unsupported, so a caller can see which bits were
    // missing.
    if (supportedBits) *supportedBits = reply.words[1];
    // Each required bit must be among those reported. Required 0b110 against reported 0b011 leaves
    // 0b100 missing, so supported is false.
    supported = reply.words[0] == 1 && (required & ~reply.words[1]) == 0;
    if (value && supported) *value = reply.words[2];
    return hr;
  });
}

HRESULT GpuPvTransport::openVideoCodec(const VideoCodecDescription& description, const void* data,
                                       std::uint32_t length, std::uint64_t& codec, std::int32_t* error,
                                       VideoPacketMode mode, std::uint64_t value) {
  codec = 0;
  if (error) *error = 0;
  return guardedEntry([&]() -> HRESULT {
    if (!holds(capabilitiesA(), kCapAVideo)) return DXGI_ERROR_UNSUPPORTED;
    if (length > kMaxCodecData || (!data && length)) return E_INVALIDARG;
    auto request = codecRequest(description, data, length);
    const std::uint64_t args[8] = {hostDevice(), std::uint64_t(mode), value};
    DeviceReply reply;
    HRESULT hr = callNoThrow(Op::kOpenVideoCodec, args, request.get(), sizeof description + length, reply);
    if (FAILED(hr)) {
      // On failure word 0 is read as an error code, not as a handle. If a test above refuses the
      // call, the error stays 0.
      if (error) *error = std::int32_t(reply.words[0]);
      return hr;
    }
    return created(hr, reply, codec);
  });
}

// The id it returns is what pollVideoCodec takes; polling with 0 means that no submission is
// named.
HRESULT GpuPvTransport::submitVideoCodec(std::uint64_t codec, const VideoCodecPacket& packet,
                                         std::uint64_t& submission, std::uint64_t value) {
  submission = 0;
  return guardedEntry([&]() -> HRESULT {
    if (!holds(capabilitiesA(), kCapAVideo)) return DXGI_ERROR_UNSUPPORTED;
    const std::uint64_t args[8] = {codec, value};
    DeviceReply reply;
    return created(callNoThrow(Op::kSubmitVideoCodec, args, &packet, sizeof packet, reply), reply,
                   submission);
  });
}

HRESULT GpuPvTransport::pollVideoCodec(std::uint64_t codec, std::uint64_t submission,
                                       VideoCodecReceipt& receipt) {
  std::memset(&receipt, 0, sizeof receipt);
  // This form has no way to tell which submission was found, so 0 is refused. The capability is
  // looked at first, which gives the same order of errors as the longer form.
  if (submission == 0) return holds(capabilitiesA(), kCapAVideo) ? E_INVALIDARG : DXGI_ERROR_UNSUPPORTED;
  return pollVideoCodec(codec, submission, receipt, nullptr);
}

// Answers S_FALSE while there is no result yet. Once there is one, the receipt is filled and the
// return value is the codec's own result, so a failure code can come with a valid receipt.
HRESULT GpuPvTransport::pollVideoCodec(std::uint64_t codec, std::uint64_t submission,
                                       VideoCodecReceipt& receipt, std::uint64_t* returned) {
  std::memset(&receipt, 0, sizeof receipt);
  if (returned) *returned = 0;
  return guardedEntry([&]() -> HRESULT {
    if (!holds(capabilitiesA(), kCapAVideo)) return DXGI_ERROR_UNSUPPORTED;
    // With 0 the host picks the submission, so the caller must supply a place for its id.
    if (submission == 0 && !returned) return E_INVALIDARG;
    const std::uint64_t args[8] = {codec, submission};
    DeviceReply reply;
    HRESULT hr = callNoThrow(Op::kPollVideoCodec, args, nullptr, 0, reply);
    if (FAILED(hr)) return hr;
    const std::uint64_t* w = reply.words;
    if (w[0] == 0) return S_FALSE;
    // Word 0 can be 0 or 1, and word 6 must fit the 32-bit field it is stored in; anything else is
    // a broken answer.
    if (w[0] != 1 || w[6] >= (1ull << 32)) return E_UNEXPECTED;
    // When the host picked the submission it must also name it, else the receipt could not be
    // matched to a packet.
    if (submission == 0 && w[7] == 0) return E_UNEXPECTED;
    std::memcpy(receipt.bytes, &w[2], 32);
    receipt.word = std::uint32_t(w[6]);
    // Word 1 holds two values. For 0x0000000580004005 resultHigh is 5 and the method returns
    // 0x80004005, which is E_FAIL.
    receipt.resultHigh = std::uint32_t(w[1] >> 32);
    if (returned) *returned = submission ? submission : w[7];
    return HRESULT(std::uint32_t(w[1]));
  });
}

// Word 0 of the argument is the codec, and the result passes through created() like a new handle.
HRESULT GpuPvTransport::drainVideoCodec(std::uint64_t codec, std::uint64_t& result) {
  result = 0;
  return guardedEntry([&]() -> HRESULT {
    if (!holds(capabilitiesA(), kCapAVideo)) return DXGI_ERROR_UNSUPPORTED;
    const std::uint64_t args[8] = {codec};
    DeviceReply reply;
    return created(callNoThrow(Op::kDrainVideoCodec, args, nullptr, 0, reply), reply, result);
  });
}

HRESULT GpuPvTransport::importVideoBuffer(const std::uint64_t (&handles)[2], std::uint64_t& buffer) {
  buffer = 0;
  return guardedEntry([&]() -> HRESULT {
    if (!holds(capabilitiesA(), kCapAVideo)) return DXGI_ERROR_UNSUPPORTED;
    // The import needs both handles; one alone is refused before the host is asked.
    if (handles[0] == 0 || handles[1] == 0) return E_INVALIDARG;
    const std::uint64_t args[8] = {hostDevice(), handles[0], handles[1]};
    DeviceReply reply;
    return created(callNoThrow(Op::kImportVideoBuffer, args, nullptr, 0, reply), reply, buffer);
  });
}

}  // namespace orq
