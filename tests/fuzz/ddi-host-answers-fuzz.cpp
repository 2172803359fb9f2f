// Host answers the driver interprets, from arbitrary words: the allocation
// sizes and alignments of textures, linear layouts of mapped textures and
// the subresource layouts derived from them, reserved resources, prebuild
// sizes, residency states and reclaim answers. Two calls of the scenario's
// operations (picked by the input) answer the input's words; every entry
// then answers within what the caller gave it (ASan watches the records),
// a residency state is one of the three and a reclaim answer a flag.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-residency.h"
#include "driver/ddi/ddi-resources.h"
#include "protocol/device-records.h"
#include "sim/host/host-service.h"
#include "sim/runtime/ddi-arguments.h"
#include "sim/runtime/runtime-harness.h"
#include "tests/fuzz/fuzz-input.h"

namespace {

using namespace orq::ddi;
using Op = orq::DeviceOperation;

// The operations whose answers the scenario reads.
constexpr Op kAnswered[] = {Op::kQueryAllocation,
                            Op::kQueryLinearTextureLayout,
                            Op::kCreateTexture,
                            Op::kCreatePlacedTexture,
                            Op::kCreateSparseResource,
                            Op::kQueryRaytracingPrebuild,
                            Op::kQueryObjectResidency,
                            Op::kReclaimObject,
                            Op::kCreateHeap};

constexpr std::uint32_t kRgba8 = 28;

struct Made {
  void* heap;
  void* resource;
};

// A resource with or without its own heap; null where the driver refused.
Made create(orq::sim::RuntimeHarness& runtime, Device* device, const CreateHeapArgs* heap, void* placedIn,
            const CreateResourceArgs& resource) {
  const HeapAndResourceSizes sizes = entry<&resourceSizes>(device, heap, &resource, nullptr);
  if (!sizes.resource || (heap && !sizes.heap)) return {};
  void* heapMemory = heap ? runtime.allocateObject(sizes.heap) : placedIn;
  void* resourceMemory = runtime.allocateObject(sizes.resource);
  if (FAILED(entry<&createHeapAndResource>(device, heap, heapMemory, nullptr, &resource, nullptr, nullptr,
                                           resourceMemory)))
    return {};
  return {heap ? heapMemory : nullptr, resourceMemory};
}

void everySubresource(Device* device, void* resource, std::uint32_t count) {
  for (UINT i = 0; i < count; ++i) {
    SubresourceInfo info{};
    entry<&subresourceInfo>(device, resource, i, &info);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length) {
  orq::fuzz::Reader in{bytes, length};
  auto host = orq::sim::installHostService();
  for (int answer = 0; answer < 2; ++answer) {
    const Op op = kAnswered[in.take<std::uint8_t>() % std::size(kAnswered)];
    std::uint64_t words[8];
    for (auto& word : words) word = in.take<std::uint64_t>();
    host->answerWords(std::uint32_t(op), words);
  }
  orq::sim::RuntimeHarness runtime;
  orq::sim::RuntimeDevice* runtimeDevice = nullptr;
  if (runtime.open(&openAdapter) < 0 || runtime.createDevice(99, runtimeDevice) < 0) return 0;
  auto* device = static_cast<Device*>(runtimeDevice->memory);

  CreateResourceArgs texture = orq::sim::textureArgs(kRgba8, 256, 128);
  texture.mipLevels = 9;
  ResourceAllocationInfo info{};
  entry<&resourceAllocationInfo>(device, &texture, 0, 1, &info);

  std::vector<Made> made;
  const CreateHeapArgs own = orq::sim::heapArgs(kHeapSizeOfResource);
  const CreateHeapArgs mapped = orq::sim::heapArgs(kHeapSizeOfResource, 1);
  made.push_back(create(runtime, device, &own, nullptr, texture));
  made.push_back(create(runtime, device, &mapped, nullptr, orq::sim::textureArgs(kRgba8, 64, 64)));
  made.push_back(create(runtime, device, nullptr, nullptr, texture));  // reserved
  for (const Made& m : made)
    if (m.resource) everySubresource(device, m.resource, 9);

  const orq::sim::TriangleInputs triangles;
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO prebuild{};
  entry<&raytracingPrebuildInfo>(device, &triangles.inputs, &prebuild);

  if (made[0].resource) {
    void* resources[] = {made[0].resource};
    UINT status[1] = {};
    DxgiResidencyArgs residency = {device, resources, status, 1, 0};
    if (SUCCEEDED(entry<&dxgiQueryResidency>(&residency)) && (status[0] < 1 || status[0] > 3))
      __builtin_trap();
    const DxgiOfferArgs offer = {device, resources, 1, 3};
    if (SUCCEEDED(entry<&dxgiOfferResources>(&offer))) {
      UINT discarded[1] = {7};
      DxgiReclaimArgs reclaim = {device, resources, 1, 0, discarded};
      if (SUCCEEDED(entry<&dxgiReclaimResources>(&reclaim)) && discarded[0] > 1) __builtin_trap();
    }
  }
  for (auto it = made.rbegin(); it != made.rend(); ++it)
    if (it->resource) entry<&destroyHeapAndResource>(device, it->heap, it->resource);
  runtime.destroyDevice(runtimeDevice);
  return 0;
}
