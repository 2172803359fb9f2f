// One frame's worth of descriptors and resources through the device table
// the runtime fills: committed and placed resources, a shader-visible heap
// with every kind of descriptor, typed views left pending and published at
// submission, copies from a CPU heap, a shared surface opened by a second
// device, residency calls and a present. The host model holds exactly what
// the frame made, and nothing once it is released.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/host/host-recording.h"
#include "tests/ddi/device-table.h"
#include "tests/ddi/resource-fixture.h"

namespace orq::ddi::test {
namespace {

constexpr std::uint32_t kRgba8 = 28;
// The fixture's device and the second device that later opens the shared surface are both created
// with this value.
constexpr std::uint32_t kBuild = 99;

class DescriptorScenarioTest : public ResourceTest {};

TEST_F(DescriptorScenarioTest, AFrameLeavesTheHostWithExactlyWhatItMade) {
  open(kRichA, kRichB, kBuild);
  std::vector<void*> entries;
  // Resource, descriptor and residency calls below go through the entries filled in here, while
  // the queue, pool and list functions are called directly.
  ASSERT_EQ(harness->fillTable(kTableDevice, kDeviceTableBytes, entries), S_OK);
  const DeviceTable table(entries);
  Device* d = device();

  // Resources: a committed buffer and texture, a heap with a buffer placed in it.
  auto make = [&](const CreateHeapArgs* heapArgs, void* heap, const CreateResourceArgs* args,
                  void* runtime = nullptr) {
    // The caller supplies the object memory, so the driver is first asked how many bytes the heap
    // and the resource need. The same argument structs go to both calls, so the memory fits what
    // create builds in it.
    const HeapAndResourceSizes sizes = table.sizes()(d, heapArgs, args, nullptr);
    // Heap arguments ask for a new heap object. Without them the caller's existing heap is passed
    // on, which is how a resource gets placed.
    void* heapMemory = heapArgs ? harness->allocateObject(sizes.heap) : heap;
    void* memory = args ? harness->allocateObject(sizes.resource) : nullptr;
    EXPECT_EQ(table.create()(d, heapArgs, heapMemory, runtime, args, nullptr, nullptr, memory), S_OK);
    return std::pair{static_cast<HeapObject*>(heapMemory), static_cast<Resource*>(memory)};
  };
  const CreateHeapArgs implicit = heapArgs(kHeapSizeOfResource);
  const CreateResourceArgs constants = bufferArgs(0x10000);
  const auto [constantsHeap, constantsBuffer] = make(&implicit, nullptr, &constants);
  // 256 halves eight times before it reaches 1, so 9 levels are the full mip chain, and the
  // texture view below covers all of them.
  const CreateResourceArgs textureDesc = textureArgs(kRgba8, 256, 256, 9);
  const auto [textureHeap, texture] = make(&implicit, nullptr, &textureDesc);
  const CreateHeapArgs explicitHeap = heapArgs(0x100000);
  // No resource arguments means a heap alone, and the second half of the pair comes back null.
  const auto [heap, unused] = make(&explicitHeap, nullptr, nullptr);
  CreateResourceArgs placedDesc = bufferArgs(0x8000, kDdiResourceUnorderedAccess);
  // The buffer takes the bytes from 0x10000 up to 0x18000 of the 0x100000-byte heap.
  placedDesc.placement.offset = 0x10000;
  const auto [unusedHeap, placed] = make(nullptr, heap, &placedDesc);
  ASSERT_TRUE(constantsBuffer && texture && heap && placed);
  EXPECT_EQ((*textureHeap)->kind, kCommittedTexture);

  // Descriptor heaps: shader-visible views and samplers, and a CPU staging heap.
  auto descriptors = [&](std::uint32_t type, std::uint32_t count, bool visible) {
    const CreateDescriptorHeapArgs args = {type, count, 0, visible ? kDescriptorHeapShaderVisible : 0u};
    void* memory = harness->allocateObject(table.heapSize()(d, &args));
    EXPECT_EQ(table.createHeap()(d, &args, memory), S_OK);
    return static_cast<DescriptorHeap*>(memory);
  };
  DescriptorHeap* views = descriptors(0, 16, true);
  DescriptorHeap* samplers = descriptors(1, 4, true);
  DescriptorHeap* staging = descriptors(0, 16, false);
  // Both heap types used here have slots 24 bytes apart, so slot 4 starts 96 bytes after the
  // heap's CPU start.
  auto slot = [&](DescriptorHeap* h, std::uint32_t i) { return table.cpuStart()(d, h) + SIZE_T(i) * 24; };
  EXPECT_NE(table.gpuStart()(d, views), 0u);
  // A heap created without the shader-visible flag reports a GPU start of zero.
  EXPECT_EQ(table.gpuStart()(d, staging), 0u);

  const ConstantBufferViewDesc cbv = {constantsBuffer->gpuAddress, 256};
  // This slot shows up neither among the pending slots nor among the host's views checked later: a
  // constant buffer view is complete once written.
  table.cbv()(d, &cbv, slot(views, 0));
  ShaderResourceViewArgs srv = {};
  srv.resource = texture;
  srv.format = kRgba8;
  srv.dimension = kViewTexture2D;
  srv.componentMapping = 0x1688;
  srv.texture2D = {0, 0, 1, 9, 0, 0};
  table.srv()(d, &srv, slot(views, 1));
  UnorderedAccessViewArgs uav = {};
  uav.resource = placed;
  uav.dimension = kViewBuffer;
  uav.format = 0;
  // Raw elements are four bytes wide, so 0x2000 of them cover the whole 0x8000-byte buffer.
  uav.buffer = {0, 0x2000, 0, 0, 1};  // raw: waits for submission
  table.uav()(d, &uav, slot(views, 2));
  CreateSamplerArgs0096 sampler = {};
  sampler.description.Filter = D3D12_FILTER_MIN_MAG_MIP_POINT;
  sampler.description.AddressU = sampler.description.AddressV = sampler.description.AddressW =
      D3D12_TEXTURE_ADDRESS_MODE_WRAP;
  sampler.description.MaxLOD = 16;
  table.sampler()(d, &sampler, slot(samplers, 0));
  // Typed views written in the staging heap and copied in.
  for (std::uint32_t i = 0; i < 4; ++i) {
    ShaderResourceViewArgs typed = {};
    typed.resource = placed;
    typed.format = kRgba8;
    typed.dimension = kViewBuffer;
    typed.componentMapping = 0x1688;
    // Each view starts 64 elements after the one before, at 0, 64, 128 and 192, so the published
    // first element later tells which staging slot a view came from.
    typed.buffer = {i * 64, 64, 0, 0};
    table.srv()(d, &typed, slot(staging, i));
  }
  // Staging slots 0 to 3 land in view slots 4 to 7. The copy has to carry the pending descriptions
  // along with the slot bytes, or the host would never learn of these views.
  table.copySimple()(d, 4, slot(views, 4), slot(staging, 0), 0);
  // The results of the view calls are not looked at; a refusal would show up in these per-HRESULT
  // counts instead.
  EXPECT_EQ(setErrors(E_INVALIDARG) + setErrors(E_NOTIMPL) + setErrors(E_FAIL), 0u);
  // Slot 2 is the raw UAV and 4 to 7 are the copied typed views. The constant buffer view in slot
  // 0 and the texture view in slot 1 owe nothing.
  EXPECT_EQ(markedSlots(views->pendingSlots), (std::set<std::uint32_t>{2, 4, 5, 6, 7}));
  EXPECT_TRUE(staging->pendingSlots.empty()) << "a CPU heap owes the host nothing";

  // A shared surface (opened by a second device below) and a back buffer.
  void* runtimeResource = harness->runtimeHandle();
  CreateResourceArgs surfaceDesc = textureArgs(87, 640, 480);
  surfaceDesc.flags = kDdiResourceRenderTarget | kDdiResourceCrossAdapter;
  const auto [surfaceHeap, surface] = make(&implicit, nullptr, &surfaceDesc, runtimeResource);
  const auto [backHeap, back] = make(&implicit, nullptr, &surfaceDesc, harness->runtimeHandle());
  ASSERT_TRUE(surface && back);

  // A queue and a list. The list binds the view heap and presents the back
  // buffer into the shared surface, which records a copy.
  const CreateQueueArgs queueArgs = {0, 0, 0};
  auto* queue = static_cast<CommandQueue*>(harness->allocateObject(queueSize(d, &queueArgs)));
  ASSERT_EQ(createQueue(d, &queueArgs, queue, harness->runtimeHandle()), S_OK);
  const int none = 0;
  void* pool = harness->allocateObject(poolSize(d, &none));
  ASSERT_EQ(createPool(d, &none, pool, nullptr), S_OK);
  void* recorder = harness->allocateObject(recorderSize(d, &none));
  ASSERT_EQ(createRecorder(d, &none, recorder), S_OK);
  // The recorder is given its pool before the list is reset onto that recorder.
  setRecorderPool(d, recorder, pool);
  const CreateCommandListArgs listArgs = {kDirectList, 0};
  auto* list = static_cast<CommandList*>(harness->allocateObject(commandListSize(d, &listArgs)));
  ASSERT_EQ(createCommandList(d, &listArgs, list, nullptr), S_OK);
  const ResetCommandListArgs resetArgs = {recorder};
  resetCommandList(list, &resetArgs);
  void* const bound[1] = {views};
  // Binding is what ties the view heap to the submission: publication covers the heaps that
  // submitted lists bound, so without this call the five views would stay pending.
  setDescriptorHeaps(list, 1, bound);
  const PresentSurface presented = {back, 0, 0};
  const PresentArgs presentArgs = {&presented, 1, 0, surface, 0, 0, nullptr};
  PresentOutput presentOut;
  PresentContexts contexts;
  present(list, queue, &presentArgs, &presentOut, &contexts, nullptr);
  EXPECT_EQ(presentOut.copied, 1u);
  // The copy runs from the back buffer to the shared surface, so the two allocations reported must
  // be in that order.
  EXPECT_EQ(presentOut.sourceAllocation, (*backHeap)->runtimeAllocation);
  EXPECT_EQ(presentOut.destinationAllocation, (*surfaceHeap)->runtimeAllocation);
  EXPECT_EQ(contexts.context, queue->context);
  closeCommandList(list);

  // Submission of a list that bound the view heap publishes what it owes.
  executeLists(queue, 1, &list);
  EXPECT_EQ(setErrors(E_INVALIDARG) + setErrors(E_OUTOFMEMORY) + setErrors(E_FAIL), 0u);
  EXPECT_TRUE(views->pendingSlots.empty());
  const auto submissions = host->submissions();
  ASSERT_EQ(submissions.size(), 1u);
  ASSERT_EQ(submissions[0].streams.size(), 1u);
  const auto executed = sim::decodeCommandStream(submissions[0].streams[0]);
  // One opcode for the heap binding and one for the copy are the whole stream; closing the list
  // adds no command of its own.
  ASSERT_EQ(executed.size(), 2u);
  EXPECT_EQ(executed[0].opcode, 0x63) << "the heap binding reached the host";
  EXPECT_EQ(executed[1].opcode, 0x48) << "the present's copy reached the host";
  // A second runtime opens the same adapter entry point. Its objects end up in the same host
  // model, which is why the opened surface is counted there below.
  sim::RuntimeHarness other;
  sim::RuntimeDevice* otherRuntime = nullptr;
  ASSERT_EQ(other.open(&ddi::openAdapter), S_OK);
  ASSERT_EQ(other.createDevice(kBuild, otherRuntime), S_OK);
  auto* otherDevice = static_cast<Device*>(otherRuntime->memory);
  sim::SharedAllocationRecord shared;
  ASSERT_TRUE(harness->sharedAllocation(runtimeResource, shared));
  OpenAllocationInfo info = {shared.allocation, 64, shared.privateData.data()};
  const OpenHeapArgs openArgs = {1, 0, &info};
  // The sizes are asked of the device that will own the opened objects, and the memory for them
  // comes from that device's harness.
  const HeapAndResourceSizes openedSizes = table.openedSizes()(otherDevice, &openArgs, nullptr);
  void* openedHeap = other.allocateObject(openedSizes.heap);
  void* openedSurface = other.allocateObject(openedSizes.resource);
  ASSERT_EQ(
      table.open()(otherDevice, &openArgs, openedHeap, other.openResource(shared), nullptr, openedSurface),
      S_OK);

  // Residency of the frame's objects.
  HandleAndType objects[] = {{heap, kHandleHeap},
                             {placed, kHandleResource},
                             {views, kHandleDescriptorHeap},
                             {constantsBuffer, kHandleResource}};
  MakeResidentArgs resident = {0, 4, objects, 0, nullptr};
  ASSERT_EQ(table.makeResident()(d, &resident), S_OK);
  const EvictArgs evict = {0, 1, objects};
  ASSERT_EQ(table.evict()(d, &evict), S_OK);
  const OfferResourcesArgs offer = {1, 2, objects + 3, 0, 0};
  ASSERT_EQ(table.offer()(d, &offer), S_OK);
  // Starts at a value reclaim has to overwrite, so the zero checked below can only come from the
  // call.
  UINT discarded = 9;
  ReclaimResourcesArgs reclaim = {1, 0, objects + 3, &discarded, 0, nullptr};
  ASSERT_EQ(table.reclaim()(d, &reclaim), S_OK);
  EXPECT_EQ(discarded, 0u);

  // What the host holds: every resource, the views made at once and the
  // published ones, the one sampler.
  const sim::HostResourceState state = host->resourceState();
  std::vector<std::uint64_t> held;
  // The handles are taken in the model's own iteration order and compared with a sorted list, so
  // the comparison relies on that order being ascending.
  for (const auto& [handle, resource] : state.resources) held.push_back(handle);
  // The committed buffer counts twice, once for its heap and once for itself, while the texture
  // and the surfaces are listed by their resource id alone. The opened surface has an id of its
  // own beside the original's.
  std::vector<std::uint64_t> expected = {(*constantsHeap)->hostId,
                                         constantsBuffer->hostId,
                                         texture->hostId,
                                         (*heap)->hostId,
                                         placed->hostId,
                                         surface->hostId,
                                         back->hostId,
                                         static_cast<Resource*>(openedSurface)->hostId};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(held, expected);
  ASSERT_EQ(state.views.size(), 1u) << "the texture view; the buffer views were published";
  EXPECT_EQ(state.views.begin()->second.description.resourceId, texture->hostId);
  EXPECT_EQ(state.samplers.size(), 1u);
  const auto published = state.descriptorHeaps.at(views->hostId()).published;
  ASSERT_EQ(published.size(), 5u);
  EXPECT_EQ(published.at(2).bufferFlags, 1u);
  // Kind 1 marks an unordered access view; shader resource views are sent with kind 0.
  EXPECT_EQ(published.at(2).kind, 1u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(published.at(4 + i).firstElement, i * 64u);
  EXPECT_TRUE(state.descriptorHeaps.count(samplers->hostId()));
  // The staging heap is never announced to the host, in line with it having no GPU address and
  // owing no views.
  EXPECT_FALSE(state.descriptorHeaps.count(staging->hostId()));
  // The heap was made resident and then evicted, so it must still count as evicted here. The
  // buffer was offered and reclaimed, so nothing may remain offered.
  EXPECT_TRUE(state.evicted.count((*heap)->hostId));
  EXPECT_TRUE(state.offered.empty());

  // Releasing everything leaves the host with the two devices only.
  destroyCommandList(d, list);
  destroyRecorder(d, recorder);
  destroyPool(d, pool);
  destroyQueue(d, queue);
  // The opened pair is released through the device that opened it, before that device is destroyed
  // and while the original surface still exists.
  table.destroy()(otherDevice, openedHeap, openedSurface);
  other.destroyDevice(otherRuntime);
  table.destroy()(d, surfaceHeap, surface);
  table.destroy()(d, backHeap, back);
  // A placed resource has no heap of its own, so the heap argument is null, and it goes before the
  // heap that holds its memory.
  table.destroy()(d, nullptr, placed);
  table.destroy()(d, heap, nullptr);
  table.destroy()(d, textureHeap, texture);
  table.destroy()(d, constantsHeap, constantsBuffer);
  for (DescriptorHeap* h : {views, samplers, staging}) table.destroyHeap()(d, h);
  EXPECT_EQ(host->leakedObjects(), std::vector<std::string>{});
  const sim::HostResourceState after = host->resourceState();
  EXPECT_TRUE(after.resources.empty());
  EXPECT_TRUE(after.views.empty());
  EXPECT_TRUE(after.descriptorHeaps.empty());
  // The sampler outlives the heap it was written to. Only the device's destruction below removes
  // it, after which no live object may be left.
  EXPECT_EQ(after.samplers.size(), 1u) << "samplers go with their device";
  harness->destroyDevice(runtimeDevice);
  EXPECT_EQ(host->liveObjects(), std::vector<std::string>{});
  EXPECT_EQ(host->violations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orq::ddi::test
