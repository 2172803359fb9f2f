// Command lists: creation, reset, close and destruction, the first-error
// latch, and the entries that record draws, dispatches, state, clears and
// bundles.
#include "driver/ddi/ddi-recording.h"

#include <algorithm>
#include <mutex>

#include "driver/ddi/ddi-descriptors.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-fences.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-shaders-patch.h"

namespace orq::ddi {
namespace {

CommandList* listOf(void* handle) {
  return static_cast<CommandList*>(handle);
}

// The runtime table a new list is bound to, by its creation flags.
void* runtimeTableFor(RuntimeTables& tables, UINT flags) {
  std::lock_guard<std::mutex> lock(tables.mutex);
  // The flags are tested in this order and the first match wins: a list flagged for both decode
  // and encode gets the decode table.
  if (flags & kListFlagVideoDecode) return tables.videoDecode;
  if (flags & kListFlagVideoProcess) return tables.videoProcess;
  if (flags & kListFlagVideoEncode) return tables.videoEncode;
  return tables.commandList[(flags & kListFlagTable1) ? 1 : 0];
}

// True when the list's pool is still alive and at the generation the list
// was reset against; takes the pool's mutex.
bool poolCurrent(const CommandList& list) {
  // The mutex is released on return, so the answer describes that moment only. The list must have
  // a pool, which closeCommandList tests before it calls this.
  std::lock_guard<std::mutex> lock(list.pool->mutex);
  return list.pool->alive && list.pool->generation == list.poolGeneration;
}

}  // namespace

// ---- The list object ----------------------------------------------------------

CommandList::~CommandList() {
  // An id of 0 means the list holds no host recording, so there is nothing to release.
  if (recordingId && device) device->transport.release(recordingId);
}

// Keeps the first failure until the next reset: E_INVALIDARG followed by E_NOTIMPL stays
// E_INVALIDARG. Success codes are ignored, and so are the name and line.
void CommandList::error(HRESULT result, const char*, std::uint32_t) {
  if (result >= 0 || latchedResult < 0) return;
  latchedResult = result;
  // The latch is set before the runtime is told, and it holds even when there is no callback.
  // Since later errors return early, the runtime hears of one error per recording.
  if (device && device->coreCallbacks.setCommandListError)
    device->coreCallbacks.setCommandListError(reinterpret_cast<void*>(runtimeList), result);
}

SIZE_T commandListSize(Device* device, const void* args) {
  return device && args ? kCommandListBytes : 0;
}

HRESULT createCommandList(Device* device, const void* argsHandle, void* list, void* runtimeList) {
  const auto* args = static_cast<const CreateCommandListArgs*>(argsHandle);
  if (!device || !args || !list) return E_INVALIDARG;
  void* table = nullptr;
  // A list without a runtime handle needs neither a table nor the callback. With one, both are
  // checked before the object is built, so a failure leaves the memory unconstructed.
  if (runtimeList) {
    if (!device->runtimeTables || !device->coreCallbacks.setCommandListTable) return E_UNEXPECTED;
    table = runtimeTableFor(*device->runtimeTables, args->flags);
    if (!table) return E_UNEXPECTED;
  }
  new (list) CommandList(device, reinterpret_cast<std::uint64_t>(runtimeList), args->type);
  // The table is handed over last, when the list behind it is complete.
  if (runtimeList) device->coreCallbacks.setCommandListTable(runtimeList, table);
  return S_OK;
}

void destroyCommandList(Device*, void* list) {
  // Ends the object only; the memory it stands in belongs to the runtime.
  if (list) listOf(list)->~CommandList();
}

void resetCommandList(CommandList* list, const void* argsHandle) {
  if (!list) return;
  const auto* args = static_cast<const ResetCommandListArgs*>(argsHandle);
  constexpr const char* kName = "resetCommandList";
  const auto* recorder = args ? static_cast<const CommandRecorder*>(args->recorder) : nullptr;
  // Only a closed list can be reset, and only against a recorder of the same device that has a
  // pool. A refused reset leaves the recording as it was.
  if (!list->closed || !recorder || recorder->device != list->device || !recorder->pool)
    return list->error(E_INVALIDARG, kName, __LINE__);
  // This reference keeps the pool state, and with it the locked mutex, alive until it is handed to
  // the list below.
  std::shared_ptr<CommandPoolState> pool = recorder->pool;
  // Held to the end of the reset, so the pool cannot change its generation between the alive test
  // and the copy of that generation.
  std::lock_guard<std::mutex> lock(pool->mutex);
  if (!pool->alive) return list->error(E_INVALIDARG, kName, __LINE__);
  // The old host recording goes first, as this is the step that can still fail. On failure the id
  // is kept and the list stays closed, with the rest of its state untouched.
  if (list->recordingId) {
    if (HRESULT released = list->device->transport.release(list->recordingId); released < 0)
      return list->error(released, kName, __LINE__);
    list->recordingId = 0;
  }
  // From here nothing reports a failure. Everything that belonged to the last recording is
  // dropped, so that no binding, patch state or open render pass leaks into the next one.
  list->publishNext = false;
  list->stream.reset();
  list->boundHeapIds.clear();
  list->workGraphProgram.reset();
  list->patchState.reset();
  list->keptPatchStates.clear();
  list->keptVideoStates.clear();
  list->topology = 0;
  list->renderPassOpen = false;
  list->pendingResolves.clear();
  // The generation must be read before the next statement, which moves the pointer away and leaves
  // the local one null.
  list->poolGeneration = pool->generation;
  list->pool = std::move(pool);
  // The list opens, and its old error is forgotten, only once all other state is fresh.
  list->closed = false;
  list->latchedResult = 0;
}

void closeCommandList(CommandList* list) {
  if (!list) return;
  constexpr const char* kName = "closeCommandList";
  // Refuses a second close, and a list that has no pool because it was not reset.
  if (list->closed || !list->pool) return list->error(E_INVALIDARG, kName, __LINE__);
  // Set before the remaining checks, so that a list failing them still ends up closed;
  // resetCommandList accepts only closed lists.
  list->closed = true;
  // A render pass still open at the close makes the recording invalid.
  if (list->renderPassOpen) list->error(E_INVALIDARG, kName, __LINE__);
  // A pool reset or destroyed since the list's reset makes the recording
  // stale: its memory may already be reused.
  if (list->latchedResult >= 0 && !poolCurrent(*list)) list->error(E_INVALIDARG, kName, __LINE__);
}

// ---- Draws, dispatches and state ----------------------------------------------

void draw(CommandList* list, UINT vertexCount, UINT instanceCount, UINT startVertex, UINT startInstance) {
  if (!list) return;
  list->record(
      [&](CommandStream& stream) {
        // The patch step comes ahead of the draw inside the same callback, so it has finished when
        // the draw is written. Lists without patch state skip it.
        if (list->patchState) preparePatchDraw(*list);
        stream.DrawInstanced(vertexCount, instanceCount, startVertex, startInstance);
      },
      "draw", __LINE__);
}

void drawIndexed(CommandList* list, UINT indexCount, UINT instanceCount, UINT startIndex, INT baseVertex,
                 UINT startInstance) {
  if (!list) return;
  list->record(
      [&](CommandStream& stream) {
        // Same order as in draw: the patch step first, then the record.
        if (list->patchState) preparePatchDraw(*list);
        stream.DrawIndexedInstanced(indexCount, instanceCount, startIndex, baseVertex, startInstance);
      },
      "drawIndexed", __LINE__);
}

void dispatch(CommandList* list, UINT x, UINT y, UINT z) {
  if (!list) return;
  list->record([&](CommandStream& stream) { stream.Dispatch(x, y, z); }, "dispatch", __LINE__);
}

// Needs no patch step, unlike the draws, because mesh pipelines do not use the input assembler's
// topology.
void dispatchMesh(CommandList* list, UINT x, UINT y, UINT z) {
  if (!list) return;
  list->record([&](CommandStream& stream) { stream.DispatchMesh(x, y, z); }, "dispatchMesh", __LINE__);
}

void setTopology(CommandList* list, UINT topology) {
  if (!list) return;
  list->record(
      [&](CommandStream& stream) {
        // The stream and the list's own copy of the topology change in one callback, so they stay
        // in step. executeBundle later reads that copy from a bundle.
        stream.IASetPrimitiveTopology(topology);
        bindPatchTopology(*list, topology);
      },
      "setTopology", __LINE__);
}

void setStencilRefs(CommandList* list, UINT front, UINT back) {
  if (!list) return;
  list->record([&](CommandStream& stream) { stream.OMSetStencilRefs(front, back); }, "setStencilRefs",
               __LINE__);
}

void setStencilRef(CommandList* list, UINT reference) {
  // One reference serves both faces; the null test is left to setStencilRefs.
  setStencilRefs(list, reference, reference);
}

void setDepthBounds(CommandList* list, FLOAT minimum, FLOAT maximum) {
  if (!list) return;
  list->record([&](CommandStream& stream) { stream.OMSetDepthBounds(minimum, maximum); }, "setDepthBounds",
               __LINE__);
}

void setDepthBias(CommandList* list, FLOAT bias, FLOAT clamp, FLOAT slopeScaled) {
  if (!list) return;
  list->record([&](CommandStream& stream) { stream.RSSetDepthBias(bias, clamp, slopeScaled); },
               "setDepthBias", __LINE__);
}

void setIndexStripCut(CommandList* list, UINT value) {
  if (!list) return;
  list->record([&](CommandStream& stream) { stream.IASetIndexStripCut(value); }, "setIndexStripCut",
               __LINE__);
}

void setViewInstanceMask(CommandList* list, UINT mask) {
  // A host without view instancing has nothing to bind: the call is ignored
  // outright, even on a closed list.
  if (!list || !list->device || !hostViewInstancing(*list->device)) return;
  list->record([&](CommandStream& stream) { stream.SetViewInstanceMask(mask); }, "setViewInstanceMask",
               __LINE__);
}

void setIndexBuffer(CommandList* list, const D3D12_INDEX_BUFFER_VIEW* view) {
  if (!list) return;
  list->record(
      [&](CommandStream& stream) {
        IndexBufferRecord record = {};
        // The 1 marks a view as given, which tells a bound view of zero bytes from no view. A null
        // view leaves the record zero.
        if (view) record = {0, view->BufferLocation, view->SizeInBytes, std::uint32_t(view->Format), 1, 0};
        putRecord(reserveRecord(stream, kOpIASetIndexBuffer, sizeof record), record);
      },
      "setIndexBuffer", __LINE__);
}

void setVertexBuffers(CommandList* list, UINT start, UINT count, const D3D12_VERTEX_BUFFER_VIEW* views) {
  constexpr const char* kName = "setVertexBuffers";
  // A call that binds nothing is dropped before recording, so it does not latch an error even on a
  // closed list.
  if (!list || count == 0 || !views) return;
  // There are 32 slots. Start 30 with count 2 passes and count 3 fails; testing start first keeps
  // the subtraction from wrapping.
  if (start > 32 || count > 32 - start) return list->error(E_INVALIDARG, kName, __LINE__);
  list->record(
      [&](CommandStream& stream) {
        // One fixed part followed by one entry per view.
        const std::uint64_t size = recordBytes(sizeof(VertexBuffersRecord), count, sizeof(VertexBufferWire));
        std::uint8_t* p = reserveRecord(stream, kOpIASetVertexBuffers, size);
        putRecord(p, VertexBuffersRecord{0, start, count, 1, 0});
        for (UINT i = 0; i < count; ++i) {
          const VertexBufferWire wire = {views[i].BufferLocation, views[i].SizeInBytes,
                                         views[i].StrideInBytes};
          // Each view is rebuilt field by field, so the wire order does not depend on the layout
          // of the runtime's struct.
          std::memcpy(p + sizeof(VertexBuffersRecord) + i * sizeof wire, &wire, sizeof wire);
        }
      },
      kName, __LINE__);
}

namespace {

// RSSetViewports and RSSetScissorRects: a count and the entries packed from
// byte 12.
void recordCounted(CommandList& list, std::uint8_t opcode, UINT count, const void* entries,
                   std::uint64_t entryBytes, const char* name, std::uint32_t line) {
  // At most 16 entries are taken. A count of 0 is valid, needs no array and is still recorded.
  if (count > 16 || (count && !entries)) return list.error(E_INVALIDARG, name, line);
  list.record(
      [&](CommandStream& stream) {
        // 16 + entries: the count word and the 4 zero bytes that close the record.
        std::uint8_t* p = reserveRecord(stream, opcode, recordBytes(16, count, entryBytes));
        // The count sits at byte 8 and the entries follow at byte 12. Two viewports of 24 bytes
        // make a record of 16 + 48 = 64 bytes: the entries end at byte 60 and the last 4 bytes
        // close it.
        std::memcpy(p + 8, &count, sizeof count);
        if (count) std::memcpy(p + kCountedEntries, entries, count * entryBytes);
      },
      name, line);
}

}  // namespace

void setViewports(CommandList* list, UINT count, const D3D12_VIEWPORT* viewports) {
  // The entries are copied as raw bytes, so the runtime's struct must have exactly the size of the
  // wire entry.
  static_assert(sizeof(D3D12_VIEWPORT) == kViewportWireBytes);
  if (list)
    recordCounted(*list, kOpRSSetViewports, count, viewports, sizeof(D3D12_VIEWPORT), "setViewports",
                  __LINE__);
}

void setScissors(CommandList* list, UINT count, const D3D12_RECT* rects) {
  // As for viewports, the raw copy depends on both rectangle types having the same size.
  static_assert(sizeof(D3D12_RECT) == sizeof(RectWire));
  if (list)
    recordCounted(*list, kOpRSSetScissorRects, count, rects, sizeof(D3D12_RECT), "setScissors", __LINE__);
}

void setBlendFactor(CommandList* list, const FLOAT* factor) {
  if (!list) return;
  list->record(
      [&](CommandStream& stream) {
        // A null factor means the default blend factor, 1 in all four channels.
        BlendFactorRecord record = {0, {1.0f, 1.0f, 1.0f, 1.0f}};
        if (factor) std::memcpy(record.factor, factor, sizeof record.factor);
        putRecord(reserveRecord(stream, kOpOMSetBlendFactor, sizeof record), record);
      },
      "setBlendFactor", __LINE__);
}

void setSamplePositions(CommandList* list, UINT samples, UINT pixels, const void* positions) {
  constexpr const char* kName = "setSamplePositions";
  if (!list) return;
  // Both counts at zero ask for the default sample positions again; the positions pointer is then
  // not read.
  const bool none = samples == 0 && pixels == 0;
  // The counts are limited to the listed values before they are multiplied, so the product cannot
  // wrap. 4 samples over 4 pixels give 16 and pass; 8 over 4 give 32 and are refused.
  const bool valid = (samples == 1 || samples == 2 || samples == 4 || samples == 8 || samples == 16) &&
                     (pixels == 1 || pixels == 4) && samples * pixels <= 16 && positions;
  if (!none && !valid) return list->error(E_INVALIDARG, kName, __LINE__);
  list->record(
      [&](CommandStream& stream) {
        const std::uint64_t n = std::uint64_t(samples) * pixels;
        std::uint8_t* p =
            reserveRecord(stream, kOpSetSamplePositions,
                          recordBytes(sizeof(SamplePositionsRecord), n, sizeof(D3D12_SAMPLE_POSITION)));
        putRecord(p, SamplePositionsRecord{0, samples, pixels});
        // The positions for all pixels are stored in one run, in the order of the caller's array.
        if (n) std::memcpy(p + sizeof(SamplePositionsRecord), positions, n * sizeof(D3D12_SAMPLE_POSITION));
      },
      kName, __LINE__);
}

// Takes host views that are already resolved, not descriptor handles. The caller keeps the count
// within the binding's array; setRenderTargets allows 8.
void recordRenderTargets(CommandStream& stream, const RenderTargetBinding& binding) {
  const std::uint64_t size = recordBytes(sizeof(RenderTargetsRecord), binding.count, 8);
  std::uint8_t* p = reserveRecord(stream, kOpOMSetRenderTargets, size);
  putRecord(p, RenderTargetsRecord{0, binding.depthStencil, binding.depthStencilBound ? 1u : 0u,
                                   binding.count, binding.bindingBits, binding.targetsGiven ? 1u : 0u});
  // Each target takes 8 bytes behind the fixed part, and only the first count views are written.
  std::memcpy(p + sizeof(RenderTargetsRecord), binding.views, binding.count * sizeof(std::uint64_t));
}

void setRenderTargets(CommandList* list, UINT count, const SIZE_T* views, BOOL contiguous,
                      const SIZE_T* depth) {
  constexpr const char* kName = "setRenderTargets";
  if (!list) return;
  // Eight targets are the limit. A count of 0 without an array is valid and unbinds them.
  if (count > 8 || (count && !views)) return list->error(E_INVALIDARG, kName, __LINE__);
  RenderTargetBinding binding;
  AttachmentDescriptor slot;
  // All handles are resolved before anything is recorded, so a bad one latches an error without
  // leaving a partial record. The bound flag is kept apart from the view, so a view of 0 still
  // counts as a given depth attachment.
  if (depth) {
    if (!readAttachment(*list->device, *depth, kDepthStencilHeap, slot))
      return list->error(E_INVALIDARG, kName, __LINE__);
    binding.depthStencil = slot.view;
    binding.depthStencilBound = true;
  }
  // With contiguous set only views[0] is read: target 2 then lies at views[0] + 2 *
  // kAttachmentSlotBytes. Otherwise each target has its own handle.
  for (UINT i = 0; i < count; ++i) {
    // One range of handles: the i-th target is i slots past the first.
    const SIZE_T handle = contiguous ? views[0] + kAttachmentSlotBytes * i : views[i];
    if (!readAttachment(*list->device, handle, kRenderTargetHeap, slot))
      return list->error(E_INVALIDARG, kName, __LINE__);
    binding.views[i] = slot.view;
  }
  binding.count = count;
  // Tells an empty array from no array at all, which a count of 0 alone could not.
  binding.targetsGiven = views != nullptr;
  list->record([&](CommandStream& stream) { recordRenderTargets(stream, binding); }, kName, __LINE__);
}

// ---- Clears and discards ------------------------------------------------------

namespace {

void putRects(std::uint8_t* p, UINT count, const D3D12_RECT* rects) {
  // With no rectangles the pointer may be null, so it is not touched.
  if (count) std::memcpy(p, rects, count * sizeof(D3D12_RECT));
}

bool isFeedbackMap(const Resource& resource) {
  return isSamplerFeedbackFormat(resource.description.format);
}

// ClearUnorderedAccessViewUint (0x45) and ...Float (0x44); values are four
// u32 or f32 words.
void clearUAV(CommandList& list, std::uint8_t opcode, UINT64 gpuDescriptor, SIZE_T cpuDescriptor,
              void* resourceHandle, const void* values, UINT rectCount, const D3D12_RECT* rects) {
  constexpr const char* kName = "clearUAV";
  const Resource* resource = resourceOf(resourceHandle);
  if (!values || !ofList(list, resource) || gpuDescriptor == 0 || (rectCount && !rects))
    return list.error(E_INVALIDARG, kName, __LINE__);
  ClearUnorderedAccessRecord record = {};
  // The descriptor is read now and its words are stored in the record, so rewriting the slot
  // afterwards does not change this clear.
  if (!readResourceDescriptor(*list.device, cpuDescriptor, record.view))
    return list.error(E_INVALIDARG, kName, __LINE__);
  // A sampler-feedback map is cleared whole, to zero, and only as integers.
  const bool feedback = isFeedbackMap(*resource);
  if (feedback && opcode == kOpClearUnorderedAccessViewFloat)
    return list.error(E_INVALIDARG, kName, __LINE__);
  record.gpuDescriptor = gpuDescriptor;
  record.resource = resource->hostId;
  // For a feedback map the values and the rectangle count keep their zeros, whatever the caller
  // passed.
  if (!feedback) {
    std::memcpy(record.values, values, sizeof record.values);
    record.rectCount = rectCount;
  }
  list.record(
      [&](CommandStream& stream) {
        // The size comes from the record's own count, not the argument, so that the rectangles of
        // a feedback-map clear are neither given room nor copied.
        std::uint8_t* p =
            reserveRecord(stream, opcode, recordBytes(sizeof record, record.rectCount, sizeof(RectWire)));
        putRecord(p, record);
        putRects(p + sizeof record, record.rectCount, rects);
      },
      kName, __LINE__);
}

}  // namespace

// Differs from the float variant by its opcode alone: both pass four 32-bit words that are copied
// as bits.
void clearUAVUint(CommandList* list, UINT64 gpuDescriptor, SIZE_T cpuDescriptor, void* resource,
                  const UINT* values, UINT rectCount, const D3D12_RECT* rects) {
  if (list)
    clearUAV(*list, kOpClearUnorderedAccessViewUint, gpuDescriptor, cpuDescriptor, resource, values,
             rectCount, rects);
}

void clearUAVFloat(CommandList* list, UINT64 gpuDescriptor, SIZE_T cpuDescriptor, void* resource,
                   const FLOAT* values, UINT rectCount, const D3D12_RECT* rects) {
  if (list)
    clearUAV(*list, kOpClearUnorderedAccessViewFloat, gpuDescriptor, cpuDescriptor, resource, values,
             rectCount, rects);
}

void recordClearRenderTarget(CommandStream& stream, std::uint64_t view, const float (&color)[4],
                             std::uint32_t rectCount, const D3D12_RECT* rects) {
  // The rectangles start at byte 36; 4 zero bytes close the record.
  std::uint8_t* p = reserveRecord(stream, kOpClearRenderTargetView,
                                  recordBytes(kClearRenderTargetRects + 4, rectCount, 16));
  // The explicit length stops the copy at byte 36, where the rectangles begin. With one rectangle
  // the record takes 36 + 16 + 4 = 56 bytes.
  putRecord(p, ClearRenderTargetRecord{0, view, {color[0], color[1], color[2], color[3]}, rectCount},
            kClearRenderTargetRects);
  putRects(p + kClearRenderTargetRects, rectCount, rects);
}

// Here the rectangles start right after the full struct, so neither a shortened copy nor closing
// bytes are needed.
void recordClearDepthStencil(CommandStream& stream, std::uint64_t view, std::uint32_t flags, float depth,
                             std::uint32_t stencil, std::uint32_t rectCount, const D3D12_RECT* rects) {
  std::uint8_t* p = reserveRecord(stream, kOpClearDepthStencilView,
                                  recordBytes(sizeof(ClearDepthStencilRecord), rectCount, sizeof(RectWire)));
  putRecord(p, ClearDepthStencilRecord{0, view, flags, depth, stencil, rectCount});
  putRects(p + sizeof(ClearDepthStencilRecord), rectCount, rects);
}

void clearRTV(CommandList* list, SIZE_T view, const FLOAT* color, UINT rectCount, const D3D12_RECT* rects) {
  constexpr const char* kName = "clearRTV";
  if (!list) return;
  AttachmentDescriptor slot;
  // A view of 0 is refused, although setRenderTargets lets it pass: binding nothing has a meaning,
  // clearing nothing has not.
  if (!color || (rectCount && !rects) || !readAttachment(*list->device, view, kRenderTargetHeap, slot) ||
      slot.view == 0)
    return list->error(E_INVALIDARG, kName, __LINE__);
  // The record function wants exactly four floats, so the caller's pointer is copied into an array
  // of that size.
  const float rgba[4] = {color[0], color[1], color[2], color[3]};
  list->record(
      [&](CommandStream& stream) { recordClearRenderTarget(stream, slot.view, rgba, rectCount, rects); },
      kName, __LINE__);
}

void clearDSV(CommandList* list, SIZE_T view, UINT flags, FLOAT depth, UINT8 stencil, UINT rectCount,
              const D3D12_RECT* rects) {
  constexpr const char* kName = "clearDSV";
  if (!list) return;
  AttachmentDescriptor slot;
  // The same conditions as in clearRTV, but read from the depth-stencil heap; there is no colour
  // pointer to test.
  if ((rectCount && !rects) || !readAttachment(*list->device, view, kDepthStencilHeap, slot) ||
      slot.view == 0)
    return list->error(E_INVALIDARG, kName, __LINE__);
  list->record(
      [&](CommandStream& stream) {
        recordClearDepthStencil(stream, slot.view, flags, depth, stencil, rectCount, rects);
      },
      kName, __LINE__);
}

void discardResource(CommandList* list, void* resourceHandle, const void* regionHandle) {
  constexpr const char* kName = "discardResource";
  if (!list) return;
  const Resource* resource = resourceOf(resourceHandle);
  const auto* region = static_cast<const D3D12_DISCARD_REGION*>(regionHandle);
  // A missing region is valid and stands for the whole resource. A region that counts rectangles
  // must also bring them.
  if (!ofList(*list, resource) || (region && region->NumRects && !region->pRects))
    return list->error(E_INVALIDARG, kName, __LINE__);
  // The host discards only sampler-feedback maps; for anything else the
  // call records nothing, under the usual closed and latched rules.
  if (!isFeedbackMap(*resource)) return list->record([](CommandStream&) {}, kName, __LINE__);
  FeedbackMapLayout layout;
  if (!feedbackMapLayout(resource->description, layout)) return list->error(E_INVALIDARG, kName, __LINE__);
  // The subresources of the map: 3 mips in 4 slices give 12. The product is widened to 64 bits so
  // it cannot wrap.
  const std::uint64_t total = std::uint64_t(layout.mipCount) * layout.arraySize;
  const std::uint64_t first = region ? region->FirstSubresource : 0;
  const std::uint64_t count = region ? region->NumSubresources : total;
  // Of 12 subresources, first 10 with count 2 passes and count 3 fails. First is tested before the
  // subtraction, so that cannot wrap; an empty range is refused.
  if (count == 0 || first >= total || count > total - first)
    return list->error(E_INVALIDARG, kName, __LINE__);
  list->record(
      [&](CommandStream& stream) {
        // A discard travels as an integer clear with the discard mark set. The first two view
        // words then carry the first subresource and the count instead of a descriptor.
        ClearUnorderedAccessRecord record = {};
        record.resource = resource->hostId;
        record.view[0] = first;
        record.view[1] = count;
        record.discard = 1;
        putRecord(reserveRecord(stream, kOpClearUnorderedAccessViewUint, sizeof record), record);
      },
      kName, __LINE__);
}

// ---- Stream output, immediate writes, markers ---------------------------------

void setStreamOutputTargets(CommandList* list, UINT start, UINT count, const void* viewsHandle) {
  constexpr const char* kName = "setStreamOutputTargets";
  if (!list) return;
  const auto* views = static_cast<const D3D12_STREAM_OUTPUT_BUFFER_VIEW*>(viewsHandle);
  // There are 4 stream-output slots: start 3 with count 1 is the last range that fits, and start 4
  // passes only with count 0.
  if (start > 4 || count > 4 - start) return list->error(E_INVALIDARG, kName, __LINE__);
  list->record(
      [&](CommandStream& stream) {
        // Without views no entries follow, yet the record still carries start and count, so the
        // slots to unbind remain named.
        const UINT entries = views ? count : 0;
        std::uint8_t* p =
            reserveRecord(stream, kOpSOSetTargets,
                          recordBytes(sizeof(StreamOutputRecord), entries, sizeof(StreamOutputTargetWire)));
        putRecord(p, StreamOutputRecord{0, start, count, views ? 1u : 0u, 0});
        for (UINT i = 0; i < entries; ++i) {
          const StreamOutputTargetWire wire = {views[i].BufferLocation, views[i].SizeInBytes,
                                               views[i].BufferFilledSizeLocation};
          std::memcpy(p + sizeof(StreamOutputRecord) + i * sizeof wire, &wire, sizeof wire);
        }
      },
      kName, __LINE__);
}

void writeBufferImmediate(CommandList* list, UINT count, const void* parametersHandle,
                          const void* modesHandle) {
  constexpr const char* kName = "writeBufferImmediate";
  // Zero writes are dropped before recording, so such a call latches nothing even on a closed
  // list.
  if (!list || count == 0) return;
  const auto* parameters = static_cast<const D3D12_WRITEBUFFERIMMEDIATE_PARAMETER*>(parametersHandle);
  const auto* modes = static_cast<const D3D12_WRITEBUFFERIMMEDIATE_MODE*>(modesHandle);
  if (!parameters) return list->error(E_INVALIDARG, kName, __LINE__);
  std::uint32_t highest = 0;
  // Every write is checked before any is recorded. A destination must be nonzero and a multiple of
  // 4, as each write is a 32-bit value.
  for (UINT i = 0; i < count; ++i) {
    // The modes array is optional; without it every write has mode 0, the default.
    const std::uint32_t mode = modes ? std::uint32_t(modes[i]) : 0;
    if (mode > 2 || parameters[i].Dest == 0 || parameters[i].Dest % 4 != 0)
      return list->error(E_INVALIDARG, kName, __LINE__);
    // The record's fixed part carries the highest mode in use: modes 0, 2 and 1 give 2.
    highest = std::max(highest, mode);
  }
  list->record(
      [&](CommandStream& stream) {
        std::uint8_t* p =
            reserveRecord(stream, kOpWriteBufferImmediate,
                          recordBytes(sizeof(WriteImmediateRecord), count, sizeof(WriteImmediateWire)));
        putRecord(p, WriteImmediateRecord{0, count, highest});
        for (UINT i = 0; i < count; ++i) {
          const WriteImmediateWire wire = {parameters[i].Dest, parameters[i].Value,
                                           modes ? std::uint32_t(modes[i]) : 0};
          // The index is widened before the multiplication, so the offset is computed in 64 bits.
          std::memcpy(p + sizeof(WriteImmediateRecord) + std::uint64_t(i) * sizeof wire, &wire, sizeof wire);
        }
      },
      kName, __LINE__);
}

void setMarker(CommandList* list, UINT, const void*, UINT) {
  // A marker leaves nothing in the stream, but passing through record keeps the usual rules for
  // closed and latched lists.
  if (list) list->record([](CommandStream&) {}, "setMarker", __LINE__);
}

// ---- Bundles ------------------------------------------------------------------

void executeBundle(CommandList* list, CommandList* bundle) {
  constexpr const char* kName = "executeBundle";
  if (!list) return;
  // Only a direct list can run a bundle, and the bundle must be another list of the same device,
  // closed and free of errors. Its pool is tested here because the lock below goes through it.
  if (!bundle || bundle == list || bundle->device != list->device || list->type != kDirectList ||
      bundle->type != kBundleList || !bundle->closed || !bundle->pool || bundle->latchedResult < 0)
    return list->error(E_INVALIDARG, kName, __LINE__);
  // The bundle's recording must still belong to its pool's current life
  // while it is copied.
  std::lock_guard<std::mutex> lock(bundle->pool->mutex);
  // The same test as poolCurrent, written out because the mutex is already held: calling that
  // function would lock a std::mutex twice on one thread.
  if (!bundle->pool->alive || bundle->pool->generation != bundle->poolGeneration)
    return list->error(E_INVALIDARG, kName, __LINE__);
  list->record(
      [&](CommandStream& stream) {
        // Goes in front of the bundle's commands, so they start from a mask of 0 instead of the
        // one the list last set.
        if (hostViewInstancing(*list->device)) stream.SetViewInstanceMask(0);
        stream.append(bundle->stream);
        // A topology set in the bundle stays in force for the list's later draws. A bundle
        // topology of 0 leaves the list's own in place.
        replayPatchTopology(*list, *bundle);
        // Adds the bundle's heaps without duplicates: a list with 3 and 5 that runs a bundle with
        // 5 and 9 ends up with 3, 5 and 9.
        for (std::uint64_t id : bundle->boundHeapIds)
          if (std::find(list->boundHeapIds.begin(), list->boundHeapIds.end(), id) == list->boundHeapIds.end())
            list->boundHeapIds.push_back(id);
      },
      kName, __LINE__);
}

}  // namespace orq::ddi
