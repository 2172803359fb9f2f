// Every DDI family of resources, residency and queues through the fault
// sweep: each entry runs once per host call, runtime callback and driver
// allocation it makes, with that one call failing.
#include <gtest/gtest.h>

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-residency.h"
#include "tests/ddi/failing-allocator.h"
#include "tests/ddi/fault-sweep.h"
#include "tests/ddi/resource-fixture.h"

namespace orq::ddi::test {
namespace {

using orq::test::Fault;
using orq::test::FaultForm;

constexpr std::uint32_t kRgba8 = 28;
constexpr std::uint32_t kBgra8 = 87;

// The tests differ in their prepare and act steps. Objects made in prepare lie outside the swept
// calls; what act calls is counted once and then repeated with one failure at a time. The create
// helpers register what they made with keep, so that release can destroy it at the end of a run.
class FaultSweepTest : public ResourceTest {
 protected:
  // Sweeps one entry: `prepare` makes what it needs on a fresh host and
  // device, `act` calls it through its installed entry.
  orq::test::SweepCounts sweep(std::function<void()> prepare, std::function<HRESULT()> act,
                               std::function<HRESULT(const Fault&)> answer = nullptr, bool releases = false) {
    orq::test::SweepScenario scenario;
    // Runs before the counting run and again before each failing run. The host and harness
    // pointers are read after freshWorld has replaced both, so they belong to this run's world.
    scenario.begin = [this, prepare] {
      freshWorld();
      prepare();
      return orq::test::SweepWorld{host.get(), harness.get()};
    };
    scenario.act = act;
    scenario.end = [this](bool clean) { release(clean); };
    scenario.answer = std::move(answer);
    scenario.releases = releases;
    return orq::test::runFaultSweep(scenario);
  }

  // The last run checked what it left.
  void freshWorld() {
    // The old objects are released while their device and host still exist. The harness goes next,
    // and the new host model is set before open makes a device on it.
    release(false);
    harness.reset();
    host = std::make_shared<sim::HostService>();
    sim.reset();
    sim.setHostModel(host);
    open();
  }

  // Creates through the installed entry, keeping what it made for release.
  HRESULT createCommitted(const CreateResourceArgs& resource, void* runtimeResource = nullptr) {
    // The size query is part of the swept act, so any allocation it makes is counted and failed
    // along with the entry's own. The two runtimeMemory calls are exempt.
    const CreateHeapArgs heap = heapArgs(kHeapSizeOfResource);
    const HeapAndResourceSizes sizes = resourceSizes(device(), &heap, &resource, nullptr);
    void* heapMemory = runtimeMemory(sizes.heap);
    void* resourceMemory = runtimeMemory(sizes.resource);
    const HRESULT hr = entry<&createHeapAndResource>(device(), &heap, heapMemory, runtimeResource, &resource,
                                                     nullptr, nullptr, resourceMemory);
    // Storing the closure may allocate. Counted, that allocation would get a failing run of its
    // own, and the failure would strike the test's bookkeeping after the entry had already
    // succeeded.
    const orq::test::UncountedAllocations bookkeeping;
    if (SUCCEEDED(hr))
      keep([this, heapMemory, resourceMemory] {
        destroyHeapAndResource(device(), heapMemory, resourceMemory);
      });
    return hr;
  }
  // Passes no heap arguments and gives the existing heap object where createCommitted gives fresh
  // heap memory. With a null heap the resource is created without backing, as the reserved texture
  // case does.
  HRESULT createPlaced(HeapObject* heap, const CreateResourceArgs& resource) {
    void* memory = runtimeMemory(resourceSizes(device(), nullptr, &resource, nullptr).resource);
    const HRESULT hr =
        entry<&createHeapAndResource>(device(), nullptr, heap, nullptr, &resource, nullptr, nullptr, memory);
    const orq::test::UncountedAllocations bookkeeping;
    // Destroys the resource alone, with null for the heap; the heap was made in the prepare step
    // and is released separately.
    if (SUCCEEDED(hr)) keep([this, memory] { destroyHeapAndResource(device(), nullptr, memory); });
    return hr;
  }
  // The counterpart of createPlaced: the resource arguments and resource memory are null, so just
  // the heap part of the sizes is used.
  HRESULT createHeap(const CreateHeapArgs& args) {
    void* memory = runtimeMemory(resourceSizes(device(), &args, nullptr, nullptr).heap);
    const HRESULT hr =
        entry<&createHeapAndResource>(device(), &args, memory, nullptr, nullptr, nullptr, nullptr, nullptr);
    const orq::test::UncountedAllocations bookkeeping;
    if (SUCCEEDED(hr)) keep([this, memory] { destroyHeapAndResource(device(), memory, nullptr); });
    return hr;
  }
  HRESULT createQueryHeap(UINT type, UINT count) {
    const CreateQueryHeapArgs args = {type, count, 0};
    void* memory = runtimeMemory(queryHeapSize(device(), &args));
    const HRESULT hr = entry<&ddi::createQueryHeap>(device(), &args, memory);
    const orq::test::UncountedAllocations bookkeeping;
    if (SUCCEEDED(hr)) keep([this, memory] { destroyQueryHeap(device(), memory); });
    return hr;
  }
  HRESULT createQueue() {
    const CreateQueueArgs args = {0, 0, 0};
    void* memory = runtimeMemory(queueSize(device(), &args));
    // The runtime handle is made while the arguments are evaluated, before the entry runs, and
    // runtimeHandle keeps its allocations out of the count.
    const HRESULT hr = entry<&ddi::createQueue>(device(), &args, memory, runtimeHandle());
    const orq::test::UncountedAllocations bookkeeping;
    if (SUCCEEDED(hr)) keep([this, memory] { destroyQueue(device(), memory); });
    return hr;
  }
  // Memory and handles the runtime makes around an entry: not the driver's
  // to fail.
  void* runtimeMemory(SIZE_T size) {
    const orq::test::UncountedAllocations runtime;
    return harness->allocateObject(size);
  }
  void* runtimeHandle() {
    const orq::test::UncountedAllocations runtime;
    return harness->runtimeHandle();
  }
  // What a device entry without a result reported.
  template <class Call>
  HRESULT reported(Call&& call) {
    std::size_t before = 0;
    {
      // The scope closes before the call, because the allocations of the call itself must be
      // counted and failed.
      const orq::test::UncountedAllocations runtime;
      before = harness->records().size();
    }
    call();
    // Copying the records allocates, and in an allocation run the failure may still be armed at
    // this point.
    const orq::test::UncountedAllocations runtime;
    const auto records = harness->records();
    for (std::size_t i = before; i < records.size(); ++i)
      if (records[i].callback == sim::Callback::kSetError) return records[i].result;
    return S_OK;
  }

  // Set again by the prepare step of each run, since the objects of the previous run were released
  // with its world. The act lambdas therefore read them through `this` when they run, and don't
  // copy the pointers.
  Resource* buffer = nullptr;
  HeapObject* heapObject = nullptr;
  Resource* reservedResource = nullptr;
  CommandQueue* directQueue = nullptr;
  DescriptorHeap* views = nullptr;
};

TEST_F(FaultSweepTest, ResourcesAndHeaps) {
  struct Case {
    const char* name;
    std::function<HRESULT()> act;
  } const cases[] = {
      {"committed buffer", [this] { return createCommitted(bufferArgs(0x10000)); }},
      {"committed texture", [this] { return createCommitted(textureArgs(kRgba8, 256, 256)); }},
      {"heap", [this] { return createHeap(heapArgs(0x100000)); }},
      {"mapped heap", [this] { return createHeap(heapArgs(0x100000, 1)); }},
      {"reserved texture", [this] { return createPlaced(nullptr, textureArgs(kRgba8, 320, 512)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto counts = sweep([] {}, c.act);
    // A sweep that counted no host calls would run no host failures and pass without testing them.
    EXPECT_GT(counts.hostCalls, 0u);
  }
  SCOPED_TRACE("placed buffer");
  // The heap is made in prepare, so that its creation isn't swept a second time here and the
  // failures fall on the placement alone.
  sweep([this] { heapObject = heap(heapArgs(0x100000)); },
        [this] { return createPlaced(heapObject, bufferArgs(0x1000)); });
}

TEST_F(FaultSweepTest, SurfacesTheRuntimeAllocates) {
  CreateResourceArgs surface = textureArgs(kBgra8, 64, 64);
  surface.flags = kDdiResourceRenderTarget | kDdiResourceCrossAdapter;
  // The runtime handle is what sets this apart from the committed texture case above, which passes
  // null. It is made afresh in each run, as the harness is replaced between runs.
  const auto counts = sweep([] {}, [&] { return createCommitted(surface, runtimeHandle()); });
  EXPECT_GT(counts.callbacks, 0u) << "the allocate callback";
}

TEST_F(FaultSweepTest, QueryHeapsAndQueues) {
  for (UINT type : {0u, 2u}) {
    SCOPED_TRACE(type);
    sweep([] {}, [&] { return createQueryHeap(type, 16); });
  }
  SCOPED_TRACE("queue");
  sweep([] {}, [this] { return createQueue(); });
}

TEST_F(FaultSweepTest, ResidencyOffersAndPriorities) {
  auto prepare = [this] {
    heapObject = heap(heapArgs(0x100000, 1));
    buffer = committed(bufferArgs(0x1000)).resource;
    // A failed ASSERT leaves this lambda alone; the sweep itself goes on to call act.
    ASSERT_TRUE(heapObject && buffer);
  };
  sweep(prepare, [this] {
    HandleAndType objects[] = {{heapObject, kHandleHeap}, {buffer, kHandleResource}};
    MakeResidentArgs args = {0, 2, objects, 0, nullptr};
    return entry<&makeResident>(device(), &args);
  });
  sweep(prepare, [this] {
    HandleAndType objects[] = {{heapObject, kHandleHeap}};
    const EvictArgs args = {0, 1, objects};
    return entry<&evict>(device(), &args);
  });
  sweep(prepare, [this] {
    HandleAndType objects[] = {{heapObject, kHandleHeap}};
    const OfferResourcesArgs args = {1, 5, objects, 0, 0};
    return entry<&offerResources>(device(), &args);
  });
  // The offer is made in prepare and must succeed, so just the reclaim is swept. The sweep takes
  // its ledger after prepare, so the heap is already listed as offered there, and a failed reclaim
  // may leave it offered or not.
  sweep(
      [&] {
        prepare();
        HandleAndType objects[] = {{heapObject, kHandleHeap}};
        const OfferResourcesArgs args = {1, 5, objects, 0, 0};
        ASSERT_EQ(offerResources(device(), &args), S_OK);
      },
      [this] {
        HandleAndType objects[] = {{heapObject, kHandleHeap}};
        UINT lost[1] = {};
        ReclaimResourcesArgs args = {1, 1, objects, lost, 0, nullptr};
        return entry<&reclaimResources>(device(), &args);
      });
  sweep(prepare, [this] {
    // The status array and the argument record live on act's stack, so each run starts from zeroed
    // results.
    void* resources[] = {buffer};
    UINT status[1] = {};
    DxgiResidencyArgs args = {device(), resources, status, 1, 0};
    return entry<&dxgiQueryResidency>(&args);
  });
  sweep(prepare, [this] {
    DxgiPriorityArgs args = {device(), buffer, 0x78000000, 0};
    return entry<&dxgiSetResourcePriority>(&args);
  });
}

// Surfaces the runtime allocated answer residency, offers and priorities
// through the kernel's callbacks as well as the host.
TEST_F(FaultSweepTest, KernelResidencyCallbacksAndTheDeallocateCallback) {
  CreateResourceArgs presentable = textureArgs(kBgra8, 64, 64);
  presentable.flags = kDdiResourceRenderTarget | kDdiResourceCrossAdapter;
  // A local captured by reference: prepare writes the new surface here and act reads it in the
  // same run.
  Resource* surface = nullptr;
  auto prepare = [&] {
    surface = committed(presentable, heapArgs(kHeapSizeOfResource), harness->runtimeHandle()).resource;
    buffer = committed(bufferArgs(0x1000)).resource;
    ASSERT_TRUE(surface && buffer);
  };
  // The buffer comes first and the surface second, so a failure on the surface can arrive after
  // the buffer has been offered. The sweep then requires that the host lists no more offers than
  // before the call.
  sweep(prepare, [&] {
    void* resources[] = {buffer, surface};
    const DxgiOfferArgs args = {device(), resources, 2, 3};
    return entry<&dxgiOfferResources>(&args);
  });
  // As with the heap above, the offer belongs to prepare and the sweep covers the reclaim. Both
  // use the same two objects in the same order.
  sweep(
      [&] {
        prepare();
        void* resources[] = {buffer, surface};
        const DxgiOfferArgs args = {device(), resources, 2, 3};
        ASSERT_EQ(dxgiOfferResources(&args), S_OK);
      },
      [&] {
        void* resources[] = {buffer, surface};
        UINT discarded[2] = {};
        DxgiReclaimArgs args = {device(), resources, 2, 0, discarded};
        return entry<&dxgiReclaimResources>(&args);
      });
  sweep(prepare, [&] {
    void* resources[] = {surface, buffer};
    UINT status[2] = {};
    DxgiResidencyArgs args = {device(), resources, status, 2, 0};
    return entry<&dxgiQueryResidency>(&args);
  });
  sweep(prepare, [&] {
    DxgiPriorityArgs args = {device(), surface, 0x78000000, 0};
    return entry<&dxgiSetResourcePriority>(&args);
  });
  // Destruction reports what failed and still lets go of everything.
  void* surfaceHeap = nullptr;
  // The surface is created here directly and not through committed or keep, because act destroys
  // it and release would otherwise destroy it again. The final `true` marks the scenario as a
  // release, which lifts the check for things left behind right after a failed call and lets a
  // refused release leave its object.
  sweep(
      [&] {
        const CreateHeapArgs heap = heapArgs(kHeapSizeOfResource);
        const HeapAndResourceSizes sizes = resourceSizes(device(), &heap, &presentable, nullptr);
        surfaceHeap = harness->allocateObject(sizes.heap);
        surface = static_cast<Resource*>(harness->allocateObject(sizes.resource));
        ASSERT_EQ(createHeapAndResource(device(), &heap, surfaceHeap, harness->runtimeHandle(), &presentable,
                                        nullptr, nullptr, surface),
                  S_OK);
      },
      [&] { return reported([&] { entry<&destroyHeapAndResource>(device(), surfaceHeap, surface); }); },
      nullptr, true);
}

// A second process opens a surface and a native heap the first made; the
// runtime releases the opened allocation itself when the opening fails.
TEST_F(FaultSweepTest, OpeningSharedAllocations) {
  // The harness of the fixture plays the first process and `other` the second, with one host for
  // both. Only the opening is swept; creating the shared allocation and starting the second
  // runtime belong to begin.
  CreateResourceArgs presentable = textureArgs(kBgra8, 64, 64);
  presentable.flags = kDdiResourceRenderTarget | kDdiResourceCrossAdapter;
  for (const CreateResourceArgs& shared : {presentable, bufferArgs(0x10000)}) {
    SCOPED_TRACE(shared.flags);
    std::unique_ptr<sim::RuntimeHarness> other;
    sim::RuntimeDevice* otherDevice = nullptr;
    void* runtimeResource = nullptr;
    std::vector<std::pair<void*, void*>> opened;
    orq::test::SweepScenario scenario;
    scenario.begin = [&] {
      // The second runtime of the last run is torn down before freshWorld replaces the host.
      other.reset();
      freshWorld();
      runtimeResource = harness->runtimeHandle();
      EXPECT_EQ(committed(shared, heapArgs(kHeapSizeOfResource), runtimeResource).result, S_OK);
      other = std::make_unique<sim::RuntimeHarness>();
      EXPECT_EQ(other->open(&ddi::openAdapter), S_OK);
      EXPECT_EQ(other->createDevice(99, otherDevice), S_OK);
      // Pairs the shared host with the second runtime, so that callback failures and the count of
      // live kernel allocations concern the process that opens, not the one that created.
      return orq::test::SweepWorld{host.get(), other.get()};
    };
    scenario.act = [&] {
      // Looked up in each run, since begin makes a new device each time.
      Device* opening = static_cast<Device*>(otherDevice->memory);
      sim::SharedAllocationRecord record;
      void* heapMemory = nullptr;
      void* resourceMemory = nullptr;
      void* handle = nullptr;
      OpenAllocationInfo info = {};
      // `args` points to `info`, which is still empty here and is filled in place further down,
      // before args is first used.
      OpenHeapArgs args = {1, 0, &info};
      {
        // Everything in this block is work the runtime does before calling the entry, so its
        // allocations are neither counted nor failed.
        const orq::test::UncountedAllocations runtime;
        EXPECT_TRUE(harness->sharedAllocation(runtimeResource, record));
        // The private data isn't copied: `info` points into `record`, which is declared outside
        // the block so that it lives until the entry has returned.
        info = {record.allocation, UINT(record.privateData.size()), record.privateData.data()};
        const HeapAndResourceSizes sizes = openedSizes(opening, &args, nullptr);
        heapMemory = other->allocateObject(sizes.heap);
        // An opened allocation that needs no resource object has size zero here, and then null is
        // passed on to both the opening and the later destruction.
        resourceMemory = sizes.resource ? other->allocateObject(sizes.resource) : nullptr;
        handle = other->openResource(record);
      }
      const HRESULT hr =
          entry<&openHeapAndResource>(opening, &args, heapMemory, handle, nullptr, resourceMemory);
      const orq::test::UncountedAllocations runtime;
      if (SUCCEEDED(hr)) {
        // Success hands the memory to the end step for destruction. On failure the entry must have
        // kept nothing, so the handle is released at once through the runtime's own callback.
        opened.push_back({heapMemory, resourceMemory});
      } else {
        DeallocateRecord release = {handle, 0, 0, nullptr, kDeallocateResource, 0};
        EXPECT_EQ(other->coreCallbacks().deallocate(&release), S_OK) << "the runtime's own release";
      }
      return hr;
    };
    scenario.end = [&](bool clean) {
      Device* opening = static_cast<Device*>(otherDevice->memory);
      // The opened objects go before release destroys the originals they were opened from.
      // Clearing the list keeps the next run from destroying them again.
      for (auto [heap, resource] : opened) destroyHeapAndResource(opening, heap, resource);
      opened.clear();
      release(clean);
    };
    orq::test::runFaultSweep(scenario);
    other.reset();
  }
}

// Each run starts on a fresh host with nothing offered, and the sweep allows a failed entry no
// offers beyond those. If the second heap fails after the first was offered, the entry must
// therefore take the first offer back.
TEST_F(FaultSweepTest, OffersOfSeveralObjectsAreAllOrNothing) {
  HeapObject* second = nullptr;
  auto prepare = [&] {
    heapObject = heap(heapArgs(0x100000, 1));
    second = heap(heapArgs(0x100000, 1));
    ASSERT_TRUE(heapObject && second);
  };
  sweep(prepare, [&] {
    HandleAndType objects[] = {{heapObject, kHandleHeap}, {second, kHandleHeap}};
    const OfferResourcesArgs args = {2, 5, objects, 0, 0};
    return entry<&offerResources>(device(), &args);
  });
}

// The top level of the texture takes 3 by 4 tiles of 128 by 128 texels (320 / 128 rounded up, 512
// / 128), which is 12 tiles of 64 KiB. The heap has 0x100000 / 0x10000 = 16, so they fit.
TEST_F(FaultSweepTest, TileMappings) {
  auto prepare = [this] {
    directQueue = queue();
    reservedResource = placed(nullptr, textureArgs(kRgba8, 320, 512));
    heapObject = heap(heapArgs(0x100000));
    ASSERT_TRUE(directQueue && reservedResource && heapObject);
  };
  sweep(prepare, [this] {
    // The tile entries return nothing, so their failures are read from the error callback.
    return reported([&] {
      entry<&updateTileMappings>(directQueue, reservedResource, 1, nullptr, nullptr, heapObject, 1, nullptr,
                                 nullptr, nullptr, 0);
    });
  });
  sweep(prepare, [this] {
    // Source and destination are the same single tile of the same resource; the copy is made for
    // the calls it causes, not for a new mapping.
    const D3D12_TILED_RESOURCE_COORDINATE at = {0, 0, 0, 0};
    const D3D12_TILE_REGION_SIZE size = {1, FALSE, 0, 0, 0};
    return reported([&] {
      entry<&copyTileMappings>(directQueue, reservedResource, &at, reservedResource, &at, &size, 0);
    });
  });
}

TEST_F(FaultSweepTest, RaytracingPrebuild) {
  const sim::TriangleInputs triangles;
  // The query answers through its record: a failure leaves no sizes.
  sweep([] {},
        [&] {
          // Zeroed before the call, so that a size still at zero shows that the query failed.
          D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO info = {};
          entry<&raytracingPrebuildInfo>(device(), &triangles.inputs, &info);
          // E_FAIL is made up here and isn't the injected code. The scenario therefore supplies
          // its own answer, which expects E_FAIL for every form of fault in place of the default
          // for each.
          return info.ResultDataMaxSizeInBytes ? S_OK : E_FAIL;
        },
        [](const Fault&) { return E_FAIL; });
}

TEST_F(FaultSweepTest, ViewCreation) {
  auto prepare = [this] {
    views = descriptorHeap(0, 4, true);
    buffer = committed(bufferArgs(0x10000)).resource;
    ASSERT_TRUE(views && buffer);
  };
  sweep(prepare, [this] {
    ShaderResourceViewArgs args = {};
    args.resource = buffer;
    args.dimension = kViewBuffer;
    args.componentMapping = 0x1688;
    args.buffer = {0, 16, 16, 0};
    return reported([&] { entry<&createSRV>(device(), &args, cpuDescriptorStart(device(), views)); });
  });
  Resource* counter = nullptr;
  // The counter is a second buffer, made in prepare so that the view refers to two resources while
  // its creation alone is swept.
  sweep(
      [&] {
        prepare();
        counter = committed(bufferArgs(0x1000)).resource;
        ASSERT_TRUE(counter);
      },
      [&] {
        UnorderedAccessViewArgs args = {};
        args.resource = buffer;
        args.counterResource = counter;
        args.dimension = kViewBuffer;
        args.buffer = {0, 16, 16, 0, 0};
        return reported([&] { entry<&createUAV>(device(), &args, cpuDescriptorStart(device(), views)); });
      });
  DescriptorHeap* samplers = nullptr;
  // Replaces the shared prepare, as a sampler needs its own kind of heap and no buffer.
  sweep(
      [&] {
        samplers = descriptorHeap(1, 4, true);
        ASSERT_TRUE(samplers);
      },
      [&] {
        D3D12_SAMPLER_DESC description = {};
        description.Filter = D3D12_FILTER_ANISOTROPIC;
        description.AddressU = description.AddressV = description.AddressW = D3D12_TEXTURE_ADDRESS_MODE_WRAP;
        description.MaxAnisotropy = 16;
        description.MaxLOD = 1000.0f;
        return reported(
            [&] { entry<&createSampler>(device(), &description, cpuDescriptorStart(device(), samplers)); });
      });
}

}  // namespace
}  // namespace orq::ddi::test
