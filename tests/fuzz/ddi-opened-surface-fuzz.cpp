// Opening heaps and surfaces from descriptors another process sent: the
// private data is arbitrary, or a real descriptor with arbitrary bits
// flipped. A descriptor is either refused before anything is made, or opens
// objects the host accepts; nothing leaks and the host sees no broken rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-resources.h"
#include "sim/host/host-service.h"
#include "sim/runtime/runtime-harness.h"
#include "tests/fuzz/fuzz-input.h"

namespace {

using orq::fuzz::Reader;

constexpr std::uint64_t kCapabilitiesA = orq::sim::HostService::kDefaultCapabilitiesA | (1ull << 40);
constexpr std::uint64_t kCapabilitiesB =
    orq::sim::HostService::kDefaultCapabilitiesB | (1ull << 11) | (1ull << 14);

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length) {
  using namespace orq::ddi;
  Reader in{bytes, length};
  const auto selector = in.take<std::uint8_t>();
  std::uint8_t noise[64];
  for (auto& b : noise) b = in.take<std::uint8_t>();

  auto host = orq::sim::installHostService();
  host->setCapabilities(kCapabilitiesA,
                        (selector & 0x80) ? orq::sim::HostService::kDefaultCapabilitiesB : kCapabilitiesB);
  host->setHostLimits(8192, 2048, 1);
  {
    orq::sim::RuntimeHarness first, second;
    orq::sim::RuntimeDevice* owner = nullptr;
    orq::sim::RuntimeDevice* opener = nullptr;
    // The driver finds its adapter by its own file name, which the thunk
    // library takes from where the program lies: run the target by its
    // absolute path.
    if (first.open(&openAdapter) < 0 || first.createDevice(99, owner) < 0) return 0;
    if (second.open(&openAdapter) < 0 || second.createDevice(99, opener) < 0) return 0;
    auto* ownerDevice = static_cast<Device*>(owner->memory);
    auto* openerDevice = static_cast<Device*>(opener->memory);

    // A real descriptor to start from: a shared render target or a heap the
    // host offers, made by the first process.
    void* runtimeResource = first.runtimeHandle();
    CreateHeapArgs heapArgs = {};
    heapArgs.byteSize = (selector & 1) ? 0x100000 : kHeapSizeOfResource;
    CreateResourceArgs texture = {};
    texture.type = kResourceTexture2D;
    texture.format = 87;
    texture.width = 64 + (selector >> 2 & 7) * 8;
    texture.height = 64;
    texture.depthOrArraySize = texture.mipLevels = 1;
    texture.sampleCount = 1;
    texture.flags = kDdiResourceRenderTarget | kDdiResourceCrossAdapter;
    void* heapMemory = first.allocateObject(sizeof(HeapObject));
    void* resourceMemory = first.allocateObject(sizeof(Resource));
    const bool withResource = !(selector & 1);
    if (createHeapAndResource(ownerDevice, &heapArgs, heapMemory, runtimeResource,
                              withResource ? &texture : nullptr, nullptr, nullptr,
                              withResource ? resourceMemory : nullptr) < 0)
      return 0;
    orq::sim::SharedAllocationRecord shared;
    std::uint8_t descriptor[64] = {};
    if (first.sharedAllocation(runtimeResource, shared) && shared.privateData.size() == 64)
      std::memcpy(descriptor, shared.privateData.data(), 64);
    for (std::size_t i = 0; i < 64; ++i) descriptor[i] = (selector & 2) ? noise[i] : descriptor[i] ^ noise[i];

    OpenAllocationInfo info = {shared.allocation ? shared.allocation : 1u, 64, descriptor};
    if (selector & 0x40) info.privateDriverDataSize = in.take<std::uint8_t>();
    OpenHeapArgs args = {(selector & 0x20) ? 2u : 1u, 0, &info};
    const HeapAndResourceSizes sizes = entry<&openedSizes>(openerDevice, &args, nullptr);
    void* openedHeap = second.allocateObject(sizeof(HeapObject));
    void* openedResource = second.allocateObject(sizeof(Resource));
    const bool giveResource = sizes.resource != 0 || (selector & 0x10);
    const HRESULT opened =
        entry<&openHeapAndResource>(openerDevice, &args, openedHeap, second.openResource(shared), nullptr,
                                    giveResource ? openedResource : nullptr);
    // What the size query refuses never opens.
    if (sizes.heap == 0) check(opened < 0);
    if (opened >= 0) {
      check(sizes.heap == sizeof(HeapObject));
      const auto* heap = static_cast<HeapObject*>(openedHeap);
      check(*heap && (*heap)->device == openerDevice && (*heap)->size != 0);
      destroyHeapAndResource(openerDevice, openedHeap, giveResource ? openedResource : nullptr);
    }
    destroyHeapAndResource(ownerDevice, heapMemory, withResource ? resourceMemory : nullptr);
  }
  check(host->violations().empty());
  check(host->liveObjects().empty());
  return 0;
}
