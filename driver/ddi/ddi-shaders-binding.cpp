// Binding pipelines, root signatures and root arguments on a command list:
// one record each, under the list's recording rule.
#include <algorithm>

#include "driver/ddi/ddi-descriptors.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-shaders-patch.h"
#include "driver/ddi/ddi-shaders-pipeline.h"
#include "driver/ddi/ddi-shaders-root.h"

namespace orq::ddi {
namespace {

// Validates calls that bind pipelines, root signatures, descriptor heaps and root arguments, then
// hands the list's record method a lambda that writes the matching commands to the stream. Checks
// made here report through list->error and return before record is reached, and the entry points
// ignore a null list. Compute and graphics setters share templates whose bool picks the encoder
// call. The setDescriptorHeaps and setPipeline lambdas also update state on the list itself: the
// bound heap ids and the current and kept patch states.
constexpr UINT kRootConstantSlots = 64;
// A view heap and a sampler heap at most.
constexpr UINT kMaxBoundHeaps = 2;

// The compute and graphics forms of each setter differ only by the encoder.
template <bool compute>
void setRoot(CommandList* list, void* handle, const char* name) {
  const auto* rootSignature = static_cast<const RootSignature*>(handle);
  if (rootSignature && rootSignature->device != list->device) {
    list->error(E_INVALIDARG, name, __LINE__);
    return;
  }
  // A null root signature is accepted and recorded as host handle 0; only one that belongs to
  // another device is refused above.
  const std::uint64_t host = rootSignature ? rootSignature->hostHandle : 0;
  // The lambda captures locals by reference, here and in the other setters, so it has to run
  // before the setter returns and cannot be stored for later.
  list->record(
      [&](CommandStream& stream) {
        compute ? stream.SetComputeRootSignature(host) : stream.SetGraphicsRootSignature(host);
      },
      name, __LINE__);
}

template <bool compute>
void constants(CommandList* list, UINT index, UINT count, const UINT* values, UINT offset, const char* name) {
  // Bounding count first keeps kRootConstantSlots - count from wrapping. With a count of 4 the
  // largest offset accepted is 60, which fills slots 60 to 63. A count of 0 passes even with null
  // values, and the lambda then writes nothing.
  if (count > kRootConstantSlots || (count && !values) || offset > kRootConstantSlots - count) {
    list->error(E_INVALIDARG, name, __LINE__);
    return;
  }
  list->record(
      [&](CommandStream& stream) {
        // Each value becomes its own command: 3 values at offset 8 write slots 8, 9 and 10.
        for (UINT i = 0; i < count; ++i)
          compute ? stream.SetComputeRoot32BitConstant(index, values[i], offset + i)
                  : stream.SetGraphicsRoot32BitConstant(index, values[i], offset + i);
      },
      name, __LINE__);
}

// The setters that use this pass their index, base and address to the encoder as given. __LINE__
// expands to this helper's line for them all, so name is what tells them apart in a report.
template <class Encode>
void recordArgument(CommandList* list, Encode&& encode, const char* name) {
  if (list) list->record(encode, name, __LINE__);
}

}  // namespace

// Makes state current and also keeps a share of it on the list, so binding another pipeline later
// does not drop it. A null state clears the current one but leaves the kept ones alone.
void bindPatchPipeline(CommandList& list, const std::shared_ptr<PatchPipelineState>& state) {
  list.patchState = state;
  if (!state) return;
  // States are compared by pointer, so binding A, B and A again keeps two entries.
  for (const auto& kept : list.keptPatchStates)
    if (kept == state) return;
  list.keptPatchStates.push_back(state);
}

void setPipeline(CommandList* list, void* handle) {
  if (!list) return;
  const auto* pipeline = static_cast<const Pipeline*>(handle);
  // Unlike a root signature, a null pipeline is an error.
  if (!pipeline || pipeline->device != list->device) {
    list->error(E_INVALIDARG, "setPipeline", __LINE__);
    return;
  }
  list->record(
      [&](CommandStream& stream) {
        stream.SetPipelineState(pipeline->hostHandle);
        // Runs inside the lambda, so the list's patch state changes only together with the encoded
        // command.
        bindPatchPipeline(*list, pipeline->patch);
      },
      "setPipeline", __LINE__);
}

void setDescriptorHeaps(CommandList* list, UINT count, void* const* heaps) {
  if (!list) return;
  std::uint64_t ids[kMaxBoundHeaps] = {};
  // Must come before the loop, because ids has room for only kMaxBoundHeaps entries.
  if (count > kMaxBoundHeaps || (count && !heaps)) {
    list->error(E_INVALIDARG, "setDescriptorHeaps", __LINE__);
    return;
  }
  for (UINT i = 0; i < count; ++i) {
    const auto* heap = static_cast<const DescriptorHeap*>(heaps[i]);
    // Only shader-visible heaps have host memory the host can bind.
    if (!heap || heap->device != list->device || !heap->shaderVisible()) {
      list->error(E_INVALIDARG, "setDescriptorHeaps", __LINE__);
      return;
    }
    // Ids are gathered for all heaps before recording, so a bad second heap leaves boundHeapIds
    // untouched.
    ids[i] = heap->hostId();
  }
  list->record(
      [&](CommandStream& stream) {
        // Adds ids not yet in the list and removes none here, so boundHeapIds grows across calls;
        // this happens for bundles too.
        for (UINT i = 0; i < count; ++i)
          if (std::find(list->boundHeapIds.begin(), list->boundHeapIds.end(), ids[i]) ==
              list->boundHeapIds.end())
            list->boundHeapIds.push_back(ids[i]);
        // A bundle's heaps reach the list that executes it.
        if (list->type != kBundleList) stream.SetDescriptorHeaps(count, ids);
      },
      "setDescriptorHeaps", __LINE__);
}

void clearRootArguments(CommandList* list) {
  recordArgument(
      list, [](CommandStream& stream) { stream.ClearRootArguments(); }, "clearRootArguments");
}

void setComputeRoot(CommandList* list, void* rootSignature) {
  if (list) setRoot<true>(list, rootSignature, "setComputeRoot");
}

void setGraphicsRoot(CommandList* list, void* rootSignature) {
  if (list) setRoot<false>(list, rootSignature, "setGraphicsRoot");
}

void setComputeTable(CommandList* list, UINT index, UINT64 base) {
  recordArgument(
      list, [&](CommandStream& s) { s.SetComputeRootDescriptorTable(index, base); }, "setComputeTable");
}
void setGraphicsTable(CommandList* list, UINT index, UINT64 base) {
  recordArgument(
      list, [&](CommandStream& s) { s.SetGraphicsRootDescriptorTable(index, base); }, "setGraphicsTable");
}
void setComputeCBV(CommandList* list, UINT index, UINT64 address) {
  recordArgument(
      list, [&](CommandStream& s) { s.SetComputeRootConstantBufferView(index, address); }, "setComputeCBV");
}
void setGraphicsCBV(CommandList* list, UINT index, UINT64 address) {
  recordArgument(
      list, [&](CommandStream& s) { s.SetGraphicsRootConstantBufferView(index, address); }, "setGraphicsCBV");
}
void setComputeSRV(CommandList* list, UINT index, UINT64 address) {
  recordArgument(
      list, [&](CommandStream& s) { s.SetComputeRootShaderResourceView(index, address); }, "setComputeSRV");
}
void setGraphicsSRV(CommandList* list, UINT index, UINT64 address) {
  recordArgument(
      list, [&](CommandStream& s) { s.SetGraphicsRootShaderResourceView(index, address); }, "setGraphicsSRV");
}
void setComputeUAV(CommandList* list, UINT index, UINT64 address) {
  recordArgument(
      list, [&](CommandStream& s) { s.SetComputeRootUnorderedAccessView(index, address); }, "setComputeUAV");
}
void setGraphicsUAV(CommandList* list, UINT index, UINT64 address) {
  recordArgument(
      list, [&](CommandStream& s) { s.SetGraphicsRootUnorderedAccessView(index, address); },
      "setGraphicsUAV");
}

// The parameter itself serves as a one-element array, so the shared range check applies with count
// 1 and offsets 0 to 63 pass.
void setComputeConstant(CommandList* list, UINT index, UINT value, UINT offset) {
  if (list) constants<true>(list, index, 1, &value, offset, "setComputeConstant");
}
void setGraphicsConstant(CommandList* list, UINT index, UINT value, UINT offset) {
  if (list) constants<false>(list, index, 1, &value, offset, "setGraphicsConstant");
}
void setComputeConstants(CommandList* list, UINT index, UINT count, const void* values, UINT offset) {
  if (list)
    constants<true>(list, index, count, static_cast<const UINT*>(values), offset, "setComputeConstants");
}
void setGraphicsConstants(CommandList* list, UINT index, UINT count, const void* values, UINT offset) {
  if (list)
    constants<false>(list, index, count, static_cast<const UINT*>(values), offset, "setGraphicsConstants");
}

}  // namespace orq::ddi
