// The driver's command list and its first-error latch: a list's first
// failure reaches the runtime once, later recording on it is dropped. Also
// the helpers every recording entry shares.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "common/entry-guard.h"
#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-resources.h"
#include "driver/transport/command-stream.h"
#include "platform/ddi/ddi-recording-records.h"
#include "protocol/capability-words.h"
#include "protocol/command-records.h"

namespace orq::ddi {

struct CommandPoolState;
struct PatchPipelineState;
struct VideoHeapState;
struct WorkGraphProgramDescription;

inline constexpr std::uint32_t kDirectList = 0;
inline constexpr std::uint32_t kBundleList = 1;

struct CommandList {
  CommandList(Device* owner, std::uint64_t runtimeHandle, std::uint32_t listType)
      : device(owner), runtimeList(runtimeHandle), type(listType) {}
  CommandList(const CommandList&) = delete;
  CommandList& operator=(const CommandList&) = delete;
  // Releases the host recording; the stream frees its chunks.
  ~CommandList();

  // Latches the first failure and reports it through the runtime's
  // command-list error callback; name and line stay inside the driver.
  void error(HRESULT result, const char* name, std::uint32_t line);

  // The recording rule, after the entry's own argument checks: a closed
  // list latches E_INVALIDARG, a latched list records nothing, otherwise fn
  // appends its records to the stream. Records appended before a failure
  // stay in the stream.
  template <class Fn>
  void record(Fn&& fn, const char* name, std::uint32_t line) noexcept {
    if (closed) return error(E_INVALIDARG, name, line);
    if (latchedResult < 0) return;
    // An allocation failure latches E_OUTOFMEMORY, an impossible record
    // E_INVALIDARG.
    guardedEntry([&](HRESULT result) { error(result, name, line); }, [&] { fn(stream); });
  }

  // True while the list may record: open and nothing latched.
  bool recording() const { return !closed && latchedResult >= 0; }

  Device* device = nullptr;
  std::uint64_t runtimeList = 0;  // the runtime's handle, 0 when it gave none
  std::uint32_t type = kDirectList;
  CommandStream stream;
  std::shared_ptr<CommandPoolState> pool;  // of the last successful reset
  std::uint64_t poolGeneration = 0;
  std::uint64_t recordingId = 0;  // the published stream, 0 while unpublished
  bool publishNext = false;       // executed inline: publish at the next execution
  bool closed = true;
  HRESULT latchedResult = 0;
  bool renderPassOpen = false;
  std::vector<ResolveRegionCommand> pendingResolves;
  std::vector<std::uint64_t> boundHeapIds;
  std::uint32_t topology = 0;
  std::shared_ptr<const WorkGraphProgramDescription> workGraphProgram;
  std::shared_ptr<PatchPipelineState> patchState;
  std::vector<std::shared_ptr<PatchPipelineState>> keptPatchStates;
  std::vector<std::shared_ptr<VideoHeapState>> keptVideoStates;
};
// The runtime allocates the list by commandListSize's answer.
inline constexpr SIZE_T kCommandListBytes = 232;
static_assert(sizeof(CommandList) <= kCommandListBytes);

// ---- Helpers of the recording entries ----------------------------------------

// The largest record a header can carry and a stream can reserve.
inline constexpr std::uint64_t kMaxRecordBytes = 0x00FFFFFFFFFFFFF8ull;

// Bytes of a record of a fixed part and count entries of entryBytes each,
// rounded up to 8; throws std::length_error "invalid command extent" when
// the size cannot be carried, so no record is ever cut short.
inline std::uint64_t recordBytes(std::uint64_t fixed, std::uint64_t count, std::uint64_t entryBytes) {
  std::uint64_t entries = 0, total = 0;
  if (__builtin_mul_overflow(count, entryBytes, &entries) || __builtin_add_overflow(fixed, entries, &total) ||
      total > kMaxRecordBytes)
    throw std::length_error("invalid command extent");
  return (total + 7) & ~std::uint64_t(7);
}

// Reserves a record of size bytes, zeroes it and writes its header.
inline std::uint8_t* reserveRecord(CommandStream& stream, std::uint8_t opcode, std::uint64_t size) {
  std::uint8_t* p = stream.reserveBytes(size);
  std::memset(p, 0, size);
  const std::uint64_t header = commandHeader(opcode, size);
  std::memcpy(p, &header, sizeof header);
  return p;
}

// Copies the fields of a filled fixed part after the header into reserved
// record bytes (the record's own header slot is not used); bytes limits the
// copy for fixed parts that end in padding.
template <class Record>
void putRecord(std::uint8_t* p, const Record& record, std::size_t bytes = sizeof(Record)) {
  static_assert(sizeof(Record) >= 8);
  std::memcpy(p + 8, reinterpret_cast<const std::uint8_t*>(&record) + 8, bytes - 8);
}

// A resource handle the runtime passed, as the driver object behind it.
inline Resource* resourceOf(void* handle) {
  return static_cast<Resource*>(handle);
}
// True for a resource of the list's device.
inline bool ofList(const CommandList& list, const Resource* resource) {
  return resource && resource->device == list.device;
}
// True for a resource of the list's device that has a host object.
inline bool usable(const CommandList& list, const Resource* resource) {
  return ofList(list, resource) && resource->hostId != 0;
}
// A rectangle with left, top not below 0 and right, bottom not below them.
inline bool validRect(const D3D12_RECT& rect) {
  return rect.left >= 0 && rect.top >= 0 && rect.right >= rect.left && rect.bottom >= rect.top;
}

// The host binds view-instance masks (SetViewInstanceMask).
inline bool hostViewInstancing(const Device& device) {
  return holds(device.transport.capabilitiesA(), kCapAViewInstancing);
}
// The host keeps the halves of split barriers and copies buffers atomically.
inline bool hostSplitBarriers(const Device& device) {
  return holds(device.transport.capabilitiesB(), kCapBSplitBarriers);
}

// OMSetRenderTargets with the given view words (count at most 8).
struct RenderTargetBinding {
  std::uint64_t views[8] = {};
  std::uint32_t count = 0;
  std::uint64_t depthStencil = 0;
  bool depthStencilBound = false;
  std::uint32_t bindingBits = 0;
  bool targetsGiven = false;
};
void recordRenderTargets(CommandStream& stream, const RenderTargetBinding& binding);

// ClearRenderTargetView and ClearDepthStencilView records.
void recordClearRenderTarget(CommandStream& stream, std::uint64_t view, const float (&color)[4],
                             std::uint32_t rectCount, const D3D12_RECT* rects);
void recordClearDepthStencil(CommandStream& stream, std::uint64_t view, std::uint32_t flags, float depth,
                             std::uint32_t stencil, std::uint32_t rectCount, const D3D12_RECT* rects);

// One resolve of a subresource region from the call's arguments; false
// when a resource is missing, foreign or without host id, or the rectangle
// is malformed.
bool projectResolveRegion(const CommandList& list, void* destination, UINT destinationSubresource, UINT x,
                          UINT y, void* source, UINT sourceSubresource, const D3D12_RECT* rect,
                          DXGI_FORMAT format, UINT mode, ResolveRegionCommand& out);
// Appends the 72 bytes of a resolve with its header set.
void recordResolveRegion(CommandStream& stream, const ResolveRegionCommand& command);

}  // namespace orq::ddi
