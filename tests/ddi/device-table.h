// The device-table entries scenario tests call, by the slots the runtime
// calls them through, over the table the harness filled.
#pragma once

#include <vector>

#include "driver/ddi/ddi-handlers.h"
#include "sim/runtime/ddi-arguments.h"

namespace orq::ddi::test {

// With eight-byte pointers this is 976 / 8 = 122 slots, numbered 0 to 121; the highest slot an
// accessor below reads is 79.
inline constexpr UINT kDeviceTableBytes = 976;

// Each accessor reads its slot when called and returns it cast to the signature written beside it.
// Nothing checks that signature against the function in the slot, so a slot number and its type
// must be changed together.
struct DeviceTable {
  explicit DeviceTable(const std::vector<void*>& entries) : e(entries) {}
  // The bounds-checked at() of the vector throws std::out_of_range for a slot past its end, so a
  // table that is too short stops the test before any call is made through it. A null entry comes
  // back as a null function pointer.
  template <class Function>
  Function at(std::size_t slot) const {
    return reinterpret_cast<Function>(e.at(slot));
  }
  // A reference, not a copy: the vector must outlive this object, and a later change to an entry
  // is seen by the next accessor call.
  const std::vector<void*>& e;

  auto shaderSize() const { return at<SIZE_T (*)(Device*, const void*)>(15); }
  auto createCompute() const { return at<void (*)(Device*, const void*, void*)>(19); }
  auto destroyShader() const { return at<void (*)(Device*, void*)>(25); }
  auto pipelineSize() const { return at<SIZE_T (*)(Device*, const void*)>(33); }
  auto createPipeline() const { return at<HRESULT (*)(Device*, const void*, void*, void*)>(34); }
  auto destroyPipeline() const { return at<void (*)(Device*, void*)>(35); }
  auto heapSize() const { return at<SIZE_T (*)(Device*, const CreateDescriptorHeapArgs*)>(42); }
  auto createHeap() const { return at<HRESULT (*)(Device*, const CreateDescriptorHeapArgs*, void*)>(43); }
  auto destroyHeap() const { return at<void (*)(Device*, void*)>(44); }
  auto cpuStart() const { return at<SIZE_T (*)(Device*, void*)>(46); }
  auto gpuStart() const { return at<UINT64 (*)(Device*, void*)>(47); }
  auto srv() const { return at<void (*)(Device*, const ShaderResourceViewArgs*, SIZE_T)>(48); }
  auto cbv() const { return at<void (*)(Device*, const ConstantBufferViewDesc*, SIZE_T)>(49); }
  auto sampler() const { return at<void (*)(Device*, const CreateSamplerArgs0096*, SIZE_T)>(50); }
  auto uav() const { return at<void (*)(Device*, const UnorderedAccessViewArgs*, SIZE_T)>(51); }
  auto rootSize() const { return at<SIZE_T (*)(Device*, const void*)>(54); }
  auto createRoot() const { return at<HRESULT (*)(Device*, const void*, void*)>(55); }
  auto destroyRoot() const { return at<void (*)(Device*, void*)>(56); }
  auto sizes() const {
    return at<HeapAndResourceSizes (*)(Device*, const CreateHeapArgs*, const CreateResourceArgs*,
                                       const void*)>(59);
  }
  // The heap memory, the runtime's handle and the resource memory are all void* here, so the
  // compiler accepts them in any order.
  auto create() const {
    return at<HRESULT (*)(Device*, const CreateHeapArgs*, void*, void*, const CreateResourceArgs*,
                          const void*, const void*, void*)>(60);
  }
  auto destroy() const { return at<void (*)(Device*, void*, void*)>(61); }
  // The record is passed non-const, unlike evict's, so the caller needs a writable one.
  auto makeResident() const { return at<HRESULT (*)(Device*, MakeResidentArgs*)>(62); }
  auto evict() const { return at<HRESULT (*)(Device*, const EvictArgs*)>(63); }
  auto openedSizes() const {
    return at<HeapAndResourceSizes (*)(Device*, const OpenHeapArgs*, const void*)>(64);
  }
  auto open() const {
    return at<HRESULT (*)(Device*, const OpenHeapArgs*, void*, void*, const void*, void*)>(65);
  }
  auto copySimple() const { return at<void (*)(Device*, UINT, SIZE_T, SIZE_T, UINT)>(67); }
  auto offer() const { return at<HRESULT (*)(Device*, const OfferResourcesArgs*)>(78); }
  auto reclaim() const { return at<HRESULT (*)(Device*, ReclaimResourcesArgs*)>(79); }
};

}  // namespace orq::ddi::test
