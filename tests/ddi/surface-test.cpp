// Shared surfaces and opened heaps: the descriptor the driver fills and the
// runtime allocation behind it, the registration of host heaps offered for
// sharing, and opening both kinds from a second "process" (a second runtime
// harness with a device of its own).
#include <gtest/gtest.h>

#include "platform/d3dkmt/orq-drm.h"
#include "protocol/command-stream-format.h"
#include "tests/ddi/resource-fixture.h"

namespace orq::ddi::test {
namespace {

// DXGI_FORMAT_B8G8R8A8_UNORM, four bytes a texel; the row pitches expected below follow from that,
// such as 1920 * 4 = 7680.
constexpr std::uint32_t kBgra8 = 87;

// Runs two runtime harnesses side by side: the inherited one creates and shares, `other` opens.
// Objects opened in the second one must be destroyed with its own device, so the fixture keeps a
// list of them apart from the first harness's objects.
class SurfaceTest : public ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    open();
  }
  // Openings are undone newest first while the second device still exists, then its harness goes,
  // and the base fixture is torn down last. A test that destroys an opened pair itself has to
  // remove it from `opened`, or it would be destroyed twice here.
  void TearDown() override {
    if (other) {
      for (auto it = opened.rbegin(); it != opened.rend(); ++it)
        destroyHeapAndResource(otherDevice(), it->first, it->second);
      other.reset();
    }
    ResourceTest::TearDown();
  }

  // A second process with a device of its own.
  void openOther() {
    other = std::make_unique<sim::RuntimeHarness>();
    ASSERT_EQ(other->open(&ddi::openAdapter), S_OK);
    ASSERT_EQ(other->createDevice(99, otherRuntimeDevice), S_OK);
  }
  // The runtime device's memory is where the driver's Device lives. Valid only after openOther(),
  // since otherRuntimeDevice is null until then.
  Device* otherDevice() { return static_cast<Device*>(otherRuntimeDevice->memory); }

  // Opens in the second process the allocation behind a runtime resource
  // of the first.
  HRESULT openShared(void* runtimeResource, HeapObject*& heap, Resource*& resource,
                     OpenAllocationInfo* tamperedInfo = nullptr) {
    sim::SharedAllocationRecord shared;
    if (!harness->sharedAllocation(runtimeResource, shared)) return E_FAIL;
    OpenAllocationInfo info = {shared.allocation, UINT(shared.privateData.size()), shared.privateData.data()};
    // Replaces handle, length and data pointer together. The runtime opening further down still
    // uses the genuine record, so a test can vary what the driver is told without changing what
    // the runtime holds.
    if (tamperedInfo) info = *tamperedInfo;
    OpenHeapArgs args = {1, 0, &info};
    const HeapAndResourceSizes sizes = openedSizes(otherDevice(), &args, nullptr);
    // The size query has no HRESULT of its own; a heap size of zero is its refusal. Returning here
    // means no memory was allocated and the runtime opened nothing.
    if (sizes.heap == 0) return E_INVALIDARG;
    void* heapMemory = other->allocateObject(sizes.heap);
    // A resource size of zero says that the allocation holds a heap alone, so the driver gets a
    // null resource pointer and the caller's resource becomes null.
    void* resourceMemory = sizes.resource ? other->allocateObject(sizes.resource) : nullptr;
    // Stored before the driver is called, so that after a failed opening a test still has the
    // handle with which the runtime releases the allocation.
    lastOpened = other->openResource(shared);
    HRESULT hr = openHeapAndResource(otherDevice(), &args, heapMemory, lastOpened, nullptr, resourceMemory);
    if (FAILED(hr)) return hr;
    heap = static_cast<HeapObject*>(heapMemory);
    resource = static_cast<Resource*>(resourceMemory);
    // Reached on success alone, which lets a test use an empty list as proof that no refused
    // opening produced objects.
    opened.push_back({heapMemory, resourceMemory});
    return hr;
  }

  // The escapes and allocation thunks the kernel served, as one sequence.
  std::vector<std::uint32_t> kernelSequence() {
    std::vector<std::uint32_t> out;
    for (const sim::Request& r : sim.log()) out.push_back(r.kind == sim::Request::kEscape ? 0 : r.command);
    return out;
  }

  std::unique_ptr<sim::RuntimeHarness> other;
  sim::RuntimeDevice* otherRuntimeDevice = nullptr;
  // Heap memory first, resource memory second, in order of opening; the second is null for a heap
  // opened alone.
  std::vector<std::pair<void*, void*>> opened;
  void* lastOpened = nullptr;  // the second process's runtime handle of the last opening
};

// The render target flag matters: a shared texture without it is refused in
// SurfacesTheRuntimeCannotMake. The heap arguments passed along with these need no shared flag for
// the result to become a shared surface.
CreateResourceArgs presentable(std::uint32_t format, std::uint64_t width, std::uint32_t height) {
  CreateResourceArgs args = textureArgs(format, width, height);
  args.flags = kDdiResourceRenderTarget | kDdiResourceCrossAdapter;
  return args;
}

// Follows one surface through its life: creation, the runtime's record of it, opening in a second
// process, and destruction in the first.
TEST_F(SurfaceTest, ACommittedRenderTargetBecomesARuntimeAllocation) {
  void* runtimeResource = harness->runtimeHandle();
  const Committed surface =
      committed(presentable(kBgra8, 1920, 1080), heapArgs(kHeapSizeOfResource), runtimeResource);
  ASSERT_EQ(surface.result, S_OK);
  const HeapState& heap = **surface.heap;
  EXPECT_EQ(heap.kind, kSharedSurface);
  // word24 packs two values: the format in its low 32 bits and the row pitch in its high 32 bits.
  EXPECT_EQ(heap.surface.word24 >> 32, 7680u) << "row pitch";
  // The size is rounded up to 64 KiB: 7680 * 1080 = 8294400 bytes is 126.56 blocks, so 127 blocks
  // of 65536 give 8323072.
  EXPECT_EQ(heap.surface.size, 8323072u);
  EXPECT_EQ(heap.surface.usage, 2u) << "shared";
  EXPECT_TRUE(validSurface(heap.surface));
  EXPECT_NE(heap.runtimeAllocation, 0u);
  // The allocation belongs to the heap, and asking for the resource's handle has to lead to that
  // same value; presenting relies on it to name surfaces.
  EXPECT_EQ(resourceAllocationHandle(device(), surface.resource), heap.runtimeAllocation);
  EXPECT_FALSE(surface.resource->ownsHostObject);
  // The runtime saw one allocation whose private data is the descriptor.
  const auto records = harness->records();
  // Other callbacks may be recorded around it, so the record is searched for by kind instead of by
  // position.
  auto allocate = std::find_if(records.begin(), records.end(), [](const sim::CallbackRecord& r) {
    return r.callback == sim::Callback::kAllocate;
  });
  ASSERT_NE(allocate, records.end());
  EXPECT_EQ(allocate->handle, runtimeResource);
  EXPECT_EQ(allocate->data.size(), 64u);
  SubresourceInfo info;
  subresourceInfo(device(), surface.resource, 0, &info);
  EXPECT_EQ(info.rowPitch, 7680u);
  // The plain product of pitch and height, 8294400, without the 64 KiB rounding that the surface
  // size carries.
  EXPECT_EQ(info.depthPitch, 7680u * 1080);

  // A second process opens it and sees the same surface.
  openOther();
  HeapObject* openedHeap = nullptr;
  Resource* openedSurface = nullptr;
  ASSERT_EQ(openShared(runtimeResource, openedHeap, openedSurface), S_OK);
  EXPECT_EQ((*openedHeap)->kind, kSharedSurface);
  EXPECT_EQ(openedSurface->description.width, 1920u);
  EXPECT_EQ(openedSurface->description.height, 1080u);
  EXPECT_EQ(openedSurface->description.format, kBgra8);
  // The description is rebuilt from the descriptor, so it has the shared and render target flags
  // and not the cross-adapter flag the surface was created with.
  EXPECT_EQ(openedSurface->description.flags, kResourceShared | kResourceRenderTarget);
  EXPECT_EQ(openedSurface->size, 8323072u);
  EXPECT_NE(openedSurface->hostId, surface.resource->hostId) << "each process imports its own";

  // The created surface frees its allocation after releasing its host object.
  sim.clearLog();
  // The log was cleared just before, so the sequence read next holds the requests of this
  // destruction alone.
  destroyNow(surface.resource);
  const auto sequence = kernelSequence();
  const auto destroyed =
      std::find(sequence.begin(), sequence.end(), std::uint32_t(orq::drm::kDestroyAllocation));
  ASSERT_NE(destroyed, sequence.end());
  // The search covers only the requests ahead of the destroy. std::find returns the end of its
  // range when nothing matches, so a result other than `destroyed` means at least one escape came
  // earlier.
  EXPECT_NE(std::find(sequence.begin(), destroyed, 0u), destroyed) << "the release escape comes first";
}

TEST_F(SurfaceTest, SurfacesTheRuntimeCannotMake) {
  // Without the runtime's allocation callbacks there are no shared surfaces.
  CreateHeapArgs shared = heapArgs(kHeapSizeOfResource, 0, kHeapFlagShared);
  Committed refused = committed(textureArgs(kBgra8, 64, 64), shared, harness->runtimeHandle());
  EXPECT_EQ(refused.result, DXGI_ERROR_UNSUPPORTED) << "not a render target";
  // Here the arguments are acceptable and the runtime itself fails. Its HRESULT must come back
  // unchanged, and whatever the host had already admitted for the surface must be withdrawn, which
  // the leak check proves.
  harness->failCallback(sim::Callback::kAllocate, E_OUTOFMEMORY);
  refused = committed(presentable(kBgra8, 64, 64), heapArgs(kHeapSizeOfResource), harness->runtimeHandle());
  EXPECT_EQ(refused.result, E_OUTOFMEMORY);
  EXPECT_EQ(host->leakedObjects(), std::vector<std::string>{}) << "the admission was cancelled";

  TextureDescription nv12 = {};
  nv12.dimension = kResourceTexture2D;
  // DXGI_FORMAT_NV12. Its chroma plane has half the width and height of the luma plane, so 63
  // texels across cannot be split evenly while 64 can.
  nv12.format = 103;
  nv12.width = 63;
  nv12.height = 64;
  nv12.depthOrArraySize = nv12.mipLevels = 1;
  nv12.sampleCount = 1;
  nv12.flags = kResourceShared;
  EXPECT_FALSE(standardSurface(nv12, true)) << "odd width";
  nv12.width = 64;
  // The same description now passes or fails on the second argument alone, so the width was the
  // one thing wrong with it before.
  EXPECT_TRUE(standardSurface(nv12, true));
  EXPECT_FALSE(standardSurface(nv12, false));
}

TEST_F(SurfaceTest, HostHeapsOfferedForSharingAreRegisteredWithTheRuntime) {
  // A heap alone, offered by the host (capability B bit 11).
  void* runtimeResource = harness->runtimeHandle();
  CreateHeapArgs args = heapArgs(0x100000);
  args.alignment = 0x10000;
  void* memory = harness->allocateObject(sizeof(HeapObject));
  // A null resource argument asks for a heap alone, and the runtime handle passed with it is what
  // the heap is registered under.
  ASSERT_EQ(
      createHeapAndResource(device(), &args, memory, runtimeResource, nullptr, nullptr, nullptr, nullptr),
      S_OK);
  auto* heap = static_cast<HeapObject*>(memory);
  EXPECT_EQ((*heap)->surface.usage, kSurfaceUsageHeap);
  // For a heap the high half of word24 carries the alignment, where a texture surface has its row
  // pitch. Readers must look at the kind before they interpret this word.
  EXPECT_EQ((*heap)->surface.word24 >> 32, 0x10000u) << "the alignment travels with it";
  EXPECT_NE((*heap)->runtimeAllocation, 0u);

  // Another process opens it and places a buffer in it.
  openOther();
  HeapObject* openedHeap = nullptr;
  Resource* none = nullptr;
  ASSERT_EQ(openShared(runtimeResource, openedHeap, none), S_OK);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ((*openedHeap)->kind, kHostHeap);
  EXPECT_EQ((*openedHeap)->size, 0x100000u);
  CreateResourceArgs buffer = bufferArgs(0x1000);
  // Bytes 0x2000 to 0x3000 lie well inside the 0x100000 byte heap, so the placement tests the
  // opened heap and not its bounds.
  buffer.placement.offset = 0x2000;
  void* bufferMemory = other->allocateObject(sizeof(Resource));
  // With null heap arguments the call creates no heap; the third argument is then the existing
  // heap in which the buffer is placed.
  ASSERT_EQ(createHeapAndResource(otherDevice(), nullptr, openedHeap, nullptr, &buffer, nullptr, nullptr,
                                  bufferMemory),
            S_OK);
  // The buffer goes before its heap. The opened heap itself stays in `opened` and is destroyed by
  // TearDown.
  destroyHeapAndResource(otherDevice(), nullptr, bufferMemory);

  // A heap surface frees its runtime allocation before its host object.
  sim.clearLog();
  destroyHeapAndResource(device(), memory, nullptr);
  const auto sequence = kernelSequence();
  const auto destroyed =
      std::find(sequence.begin(), sequence.end(), std::uint32_t(orq::drm::kDestroyAllocation));
  ASSERT_NE(destroyed, sequence.end());
  // The reverse of the check for texture surfaces: a search that stops at `destroyed` found no
  // escape in front of it. The two kinds release in opposite orders, and both orders are fixed by
  // these tests.
  EXPECT_EQ(std::find(sequence.begin(), destroyed, 0u), destroyed) << "no escape before the allocation goes";
}

// E_NOTIMPL is the one refusal shown here that the driver absorbs: creation succeeds, and usage 0
// together with hasRuntimeAllocation false marks the heap as private. With E_OUTOFMEMORY the same
// call fails.
TEST_F(SurfaceTest, ARuntimeRefusingTheRegistrationLeavesTheHeapUnshared) {
  harness->failCallback(sim::Callback::kAllocate, E_NOTIMPL);
  HeapObject* heap = nullptr;
  void* memory = harness->allocateObject(sizeof(HeapObject));
  CreateHeapArgs args = heapArgs(0x100000);
  ASSERT_EQ(createHeapAndResource(device(), &args, memory, harness->runtimeHandle(), nullptr, nullptr,
                                  nullptr, nullptr),
            S_OK);
  heap = static_cast<HeapObject*>(memory);
  EXPECT_EQ((*heap)->surface.usage, 0u);
  EXPECT_FALSE((*heap)->hasRuntimeAllocation);
  CreateResourceArgs buffer = bufferArgs(0x1000);
  void* bufferMemory = harness->allocateObject(sizeof(Resource));
  EXPECT_EQ(createHeapAndResource(device(), nullptr, heap, nullptr, &buffer, nullptr, nullptr, bufferMemory),
            S_OK)
      << "the heap stays usable";
  destroyHeapAndResource(device(), nullptr, bufferMemory);
  destroyHeapAndResource(device(), memory, nullptr);
  // Any other refusal fails the heap.
  harness->failCallback(sim::Callback::kAllocate, E_OUTOFMEMORY);
  // Reuses the memory of the heap just destroyed. Creation fails, so no object exists there
  // afterwards and nothing is destroyed for it.
  EXPECT_EQ(createHeapAndResource(device(), &args, memory, harness->runtimeHandle(), nullptr, nullptr,
                                  nullptr, nullptr),
            E_OUTOFMEMORY);
}

// The runtime releases the allocation of an opening that fails; the driver
// must not release it as well, whichever step of the opening fails.
TEST_F(SurfaceTest, AFailedOpeningLeavesTheReleaseToTheRuntime) {
  struct Case {
    const char* name;
    CreateResourceArgs resource;  // made by the first process in a heap of its own
    std::function<void(sim::HostService&)> fail;
  };
  // The texture is imported in one operation. A buffer is shared as a native heap with a buffer
  // placed in it, which gives two steps to fail: the import of the heap and the creation of the
  // buffer.
  const Case cases[] = {
      {"texture surface import", presentable(kBgra8, 64, 64),
       [](sim::HostService& h) { h.failOperation(kOrqFrameImportSurface, {E_OUTOFMEMORY}); }},
      {"native heap import", bufferArgs(0x10000),
       [](sim::HostService& h) { h.failControl(kOrqControlImportNativeHeap, E_OUTOFMEMORY); }},
      {"buffer of a native heap", bufferArgs(0x10000),
       [](sim::HostService& h) {
         h.failOperation(std::uint32_t(DeviceOperation::kCreatePlacedBuffer), {E_OUTOFMEMORY});
       }},
  };
  openOther();
  for (const Case& c : cases) {
    void* runtimeResource = harness->runtimeHandle();
    ASSERT_EQ(committed(c.resource, heapArgs(kHeapSizeOfResource), runtimeResource).result, S_OK) << c.name;
    // Scripted only after the first process has created its object, so that the failure strikes
    // the opening and not the creation.
    c.fail(*host);
    // The counts below must start from zero for each case, because the second harness is kept for
    // the whole loop.
    other->clearRecords();
    HeapObject* heap = nullptr;
    Resource* resource = nullptr;
    EXPECT_EQ(openShared(runtimeResource, heap, resource), E_OUTOFMEMORY) << c.name;
    host->clearFailures();
    EXPECT_EQ(other->count(sim::Callback::kDeallocate), 0u) << c.name << ": the driver released nothing";
    // The runtime's own release still finds the opened allocation.
    DeallocateRecord release = {lastOpened, 0, 0, nullptr, kDeallocateResource, 0};
    EXPECT_EQ(other->coreCallbacks().deallocate(&release), S_OK) << c.name;
    // Exactly the release made by the test itself; a second one would mean that the driver had
    // released too.
    EXPECT_EQ(other->count(sim::Callback::kDeallocate), 1u) << c.name;

    // Opened without a failure, the heap releases the allocation itself.
    ASSERT_EQ(openShared(runtimeResource, heap, resource), S_OK) << c.name;
    other->clearRecords();
    destroyHeapAndResource(otherDevice(), opened.back().first, opened.back().second);
    // The pair was destroyed by hand, so it is taken off the list before TearDown walks it.
    opened.pop_back();
    EXPECT_EQ(other->count(sim::Callback::kDeallocate), 1u) << c.name;
  }
}

// Descriptors from another process are checked whole: each broken field is
// refused, and the opening leaves nothing behind.
TEST_F(SurfaceTest, MalformedDescriptorsFromAnotherProcessAreRefused) {
  void* runtimeResource = harness->runtimeHandle();
  ASSERT_EQ(committed(presentable(kBgra8, 256, 256), heapArgs(kHeapSizeOfResource), runtimeResource).result,
            S_OK);
  sim::SharedAllocationRecord shared;
  ASSERT_TRUE(harness->sharedAllocation(runtimeResource, shared));
  OrqStandardSurface good;
  std::memcpy(&good, shared.privateData.data(), sizeof good);
  // The untouched descriptor has to be accepted first. Otherwise the refusals below could come
  // from something other than the changed field.
  ASSERT_EQ(classifyOpenedSurface(good, kRichB), OpenedKind::kTextureSurface);
  struct Case {
    const char* name;
    void (*change)(OrqStandardSurface&);
  };
  // word16 holds the width in its low half and the height in its high half. A 256 by 256 surface
  // has a pitch of 1024 and a size of 0x40000, so the size cases try 0x30000 and 0x50000: the size
  // must match exactly, not just suffice. An object id must be nonzero and fit in 32 bits,
  // although its field has 64.
  const Case cases[] = {
      {"magic", [](OrqStandardSurface& s) { s.magic[0] = 'X'; }},
      {"version", [](OrqStandardSurface& s) { s.version = 2; }},
      {"kind", [](OrqStandardSurface& s) { s.kind = 3; }},
      {"zero width", [](OrqStandardSurface& s) { s.word16 &= ~0xFFFFFFFFull; }},
      {"huge height", [](OrqStandardSurface& s) { s.word16 = (s.word16 & 0xFFFFFFFF) | 20000ull << 32; }},
      {"format", [](OrqStandardSurface& s) { s.word24 = (s.word24 & ~0xFFFFFFFFull) | 2; }},
      {"row pitch", [](OrqStandardSurface& s) { s.word24 += 256ull << 32; }},
      {"size too small", [](OrqStandardSurface& s) { s.size -= 0x10000; }},
      {"size too large", [](OrqStandardSurface& s) { s.size += 0x10000; }},
      {"object id", [](OrqStandardSurface& s) { s.objectId = 0; }},
      {"wide object id", [](OrqStandardSurface& s) { s.objectId = 1ull << 32; }},
      {"owner", [](OrqStandardSurface& s) { s.owner = 0; }},
      {"usage", [](OrqStandardSurface& s) { s.usage = 4; }},
      {"slot", [](OrqStandardSurface& s) { s.slot = 0x1FFFBFF; }},
  };
  openOther();
  HeapObject* heap = nullptr;
  Resource* resource = nullptr;
  for (const Case& c : cases) {
    OrqStandardSurface bad = good;
    c.change(bad);
    // The classifier is asked directly and then through the opening, which shows that the opening
    // path really applies it.
    EXPECT_EQ(classifyOpenedSurface(bad, kRichB), OpenedKind::kNone) << c.name;
    OpenAllocationInfo info = {shared.allocation, sizeof bad, &bad};
    EXPECT_EQ(openShared(runtimeResource, heap, resource, &info), E_INVALIDARG) << c.name;
  }
  // The shape of the open arguments.
  OpenAllocationInfo info = {shared.allocation, 63, &good};
  EXPECT_EQ(openShared(runtimeResource, heap, resource, &info), E_INVALIDARG) << "private data of 63 bytes";
  info = {0, sizeof good, &good};
  EXPECT_EQ(openShared(runtimeResource, heap, resource, &info), E_INVALIDARG) << "no allocation handle";
  OpenHeapArgs two = {2, 0, &info};
  EXPECT_EQ(openedSizes(otherDevice(), &two, nullptr).heap, 0u);

  // Native heaps: the heap must hold the buffer and the flags need a buffer.
  OrqStandardSurface native = {};
  std::memcpy(native.magic, kOrqSurfaceMagic, 8);
  native.version = 1;
  native.kind = kOrqSurfaceKindHeap;
  native.size = 0x100000;
  native.objectId = 0x123;
  native.owner = 7;
  native.usage = kSurfaceUsageHeap;
  EXPECT_EQ(classifyOpenedSurface(native, kRichB), OpenedKind::kNativeHeap);
  // The same bytes are accepted or refused depending on the capability word, so a host without
  // heap surfaces does not open what another host shared.
  EXPECT_EQ(classifyOpenedSurface(native, kBaseB), OpenedKind::kNone) << "without heap surfaces";
  // For heaps word16 is the buffer's size and word24 holds buffer flags below and the alignment
  // above. The first case asks for 0x100001 bytes in a heap of 0x100000.
  const Case heapCases[] = {
      {"buffer larger than the heap", [](OrqStandardSurface& s) { s.word16 = s.size + 1; }},
      {"flags without a buffer", [](OrqStandardSurface& s) { s.word24 = 0x8; }},
      {"unknown buffer flags", [](OrqStandardSurface& s) { s.word16 = 0x1000, s.word24 = 0x800; }},
      {"alignment not a power of two", [](OrqStandardSurface& s) { s.word24 = 3ull << 32; }},
      {"a slot index", [](OrqStandardSurface& s) { s.slot = 1; }},
      {"usage", [](OrqStandardSurface& s) { s.usage = 0x41; }},
      {"empty heap", [](OrqStandardSurface& s) { s.size = 0; }},
  };
  for (const Case& c : heapCases) {
    OrqStandardSurface bad = native;
    c.change(bad);
    EXPECT_EQ(classifyOpenedSurface(bad, kRichB), OpenedKind::kNone) << c.name;
  }
  EXPECT_TRUE(opened.empty()) << "no refused opening made anything";
}

// ---- Present -------------------------------------------------------------------

class PresentTest : public SurfaceTest {
 protected:
  void SetUp() override {
    SurfaceTest::SetUp();
    // The member `queue` hides the base class's method of that name, hence the qualified call.
    queue = ResourceTest::queue();
    list = openList();
    ASSERT_TRUE(queue && list);
  }
  Resource* surface(std::uint64_t width = 640, std::uint32_t height = 480, std::uint32_t format = kBgra8) {
    return committed(presentable(format, width, height), heapArgs(kHeapSizeOfResource),
                     harness->runtimeHandle())
        .resource;
  }
  // Presents and answers what reached set-error.
  HRESULT present(const PresentArgs& args, CommandList* on = nullptr, bool withContexts = true) {
    return setErrorOf([&] {
      ddi::present(on ? on : list, queue, &args, &out, withContexts ? &contexts : nullptr, &hardwareQueues);
    });
  }
  // The opcode and size of each record of the list.
  std::vector<std::vector<std::uint8_t>> records() {
    std::vector<std::vector<std::uint8_t>> found;
    // Reads the fixture's own list even when present() was given another one.
    for (const CommandStream::Chunk& chunk : list->stream.chunks())
      walkCommands(chunk.data, chunk.used, [&](const CommandRecordView& r) {
        // The record is copied whole, so tests can read fields at byte offsets and keep the copy
        // after more commands are recorded.
        found.emplace_back(r.bytes, r.bytes + r.size);
        return true;
      });
    return found;
  }

  CommandQueue* queue = nullptr;
  CommandList* list = nullptr;
  PresentOutput out;
  PresentContexts contexts;
  PresentHardwareQueues hardwareQueues;
};

// Copies the bytes because a field in a byte vector need not be aligned for T. The caller must
// make sure that at + sizeof(T) lies within the record; there is no check.
template <class T>
T wordAt(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

TEST_F(PresentTest, PresentingASurfaceOntoItselfOnlyNamesItsAllocation) {
  Resource* back = surface();
  ASSERT_NE(back, nullptr);
  const PresentSurface source = {back, 0, 0};
  // A null destination and the source itself both mean that there is nothing to copy. They differ
  // in the destination allocation reported: 0 for null, the surface's own for itself.
  for (void* destination : {static_cast<void*>(nullptr), static_cast<void*>(back)}) {
    // Filled with a pattern first, so a zero found afterwards was written by the driver and is not
    // left over.
    std::memset(&out, 0xCD, sizeof out);
    std::memset(&contexts, 0xCD, sizeof contexts);
    ASSERT_EQ(present({&source, 1, 0, destination, 0, 0, nullptr}), S_OK);
    EXPECT_EQ(out.sourceAllocation, back->heap->runtimeAllocation);
    EXPECT_EQ(out.destinationAllocation, destination ? back->heap->runtimeAllocation : 0u);
    EXPECT_EQ(out.copied, 0u);
    EXPECT_EQ(out.one, 1u);
    EXPECT_EQ(contexts.context, queue->context);
    EXPECT_EQ(contexts.reserved8[0], 0) << "the records are zeroed first";
  }
  EXPECT_TRUE(records().empty());
}

TEST_F(PresentTest, APresentIntoAnotherSurfaceRecordsItsDirtyRectangles) {
  Resource* back = surface();
  Resource* front = surface();
  ASSERT_TRUE(back && front);
  const PresentSurface source = {back, 0, 0};
  // The first rectangle has left equal to right and so covers nothing. The other two give the two
  // records expected below.
  const RECT dirty[] = {{5, 5, 5, 40}, {10, 20, 30, 40}, {0, 0, 640, 480}};
  ASSERT_EQ(present({&source, 1, 0, front, 0, 3, dirty}), S_OK);
  EXPECT_EQ(out.copied, 1u);
  EXPECT_EQ(out.destinationAllocation, front->heap->runtimeAllocation);
  const auto copies = records();
  ASSERT_EQ(copies.size(), 2u) << "the empty rectangle is skipped";
  EXPECT_EQ(wordAt<std::uint64_t>(copies[0], 8), front->hostId);
  EXPECT_EQ(wordAt<std::uint64_t>(copies[0], 64), back->hostId);
  // The destination position equals the rectangle's corner (10, 20), so the pixels land where they
  // came from.
  EXPECT_EQ(wordAt<std::uint32_t>(copies[0], 120), 10u);
  EXPECT_EQ(wordAt<std::uint32_t>(copies[0], 124), 20u);
  // The word at 132 says whether a box follows at 136. The box is left, top, front, right, bottom,
  // back, so the rectangle {10, 20, 30, 40} becomes 10, 20, 0, 30, 40, 1.
  EXPECT_EQ(wordAt<std::uint32_t>(copies[0], 132), 1u);
  const std::uint32_t box[6] = {10, 20, 0, 30, 40, 1};
  EXPECT_EQ(std::memcmp(copies[0].data() + 136, box, sizeof box), 0);

  // Without rectangles the whole surface is copied, without a box.
  ASSERT_EQ(present({&source, 1, 0, front, 0, 0, nullptr}), S_OK);
  // The list still holds the two earlier copies, so the new record is the third, at index 2.
  ASSERT_EQ(records().size(), 3u);
  EXPECT_EQ(wordAt<std::uint32_t>(records()[2], 132), 0u);
}

TEST_F(PresentTest, RefusalsNameTheirReason) {
  Resource* back = surface();
  Resource* front = surface();
  Resource* small = surface(320, 240);
  Resource* buffer = committed(bufferArgs(0x1000)).resource;
  // A texture of matching size and format that was not created as presentable, so it has no
  // runtime allocation to name.
  Resource* plain = committed(textureArgs(kBgra8, 640, 480)).resource;
  ASSERT_TRUE(back && front && small && buffer && plain);
  const PresentSurface source = {back, 0, 0};
  const PresentSurface two[] = {{back, 0, 0}, {front, 0, 0}};
  const PresentSurface mip = {back, 1, 0};
  const PresentSurface ofBuffer = {buffer, 0, 0};
  const PresentSurface ofPlain = {plain, 0, 0};
  // The first rectangle is valid and the second ends at 641 on a surface 640 wide. Since nothing
  // may be recorded, the whole array has to be checked before the first copy is written.
  const RECT wide[] = {{10, 10, 20, 20}, {0, 0, 641, 10}};
  const RECT negative[] = {{-1, 0, 10, 10}};
  const RECT backwards[] = {{10, 0, 5, 10}};
  struct Case {
    const char* name;
    PresentArgs args;
    HRESULT result;
  };
  // Malformed arguments answer E_INVALIDARG, while well-formed requests that the driver cannot
  // serve answer the unsupported code.
  const Case cases[] = {
      {"two sources", {two, 2, 0, front, 0, 0, nullptr}, E_INVALIDARG},
      {"a later subresource", {&mip, 1, 0, front, 0, 0, nullptr}, E_INVALIDARG},
      {"a buffer", {&ofBuffer, 1, 0, front, 0, 0, nullptr}, kDxgiErrorUnsupported},
      {"no runtime allocation", {&ofPlain, 1, 0, nullptr, 0, 0, nullptr}, kDxgiErrorUnsupported},
      {"a destination without one", {&source, 1, 0, plain, 0, 0, nullptr}, kDxgiErrorUnsupported},
      {"another size", {&source, 1, 0, small, 0, 0, nullptr}, kDxgiErrorUnsupported},
      {"the word at byte 24", {&source, 1, 0, front, 1, 0, nullptr}, kDxgiErrorUnsupported},
      {"rectangles without their array", {&source, 1, 0, front, 0, 2, nullptr}, kDxgiErrorUnsupported},
      {"a rectangle beyond the width", {&source, 1, 0, front, 0, 2, wide}, E_INVALIDARG},
      {"a negative rectangle", {&source, 1, 0, front, 0, 1, negative}, E_INVALIDARG},
      {"a backwards rectangle", {&source, 1, 0, front, 0, 1, backwards}, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(present(c.args), c.result) << c.name;
    EXPECT_EQ(out.one, 0u) << c.name;
  }
  EXPECT_TRUE(records().empty()) << "nothing refused is recorded";
  // Presents the surface without a destination, a request that succeeds elsewhere, so the missing
  // context record is the sole reason for the refusal.
  EXPECT_EQ(present({&source, 1, 0, nullptr, 0, 0, nullptr}, nullptr, false), E_INVALIDARG) << "no contexts";

  // A copy needs an open list.
  closeCommandList(list);
  EXPECT_EQ(present({&source, 1, 0, front, 0, 0, nullptr}), kDxgiErrorUnsupported);
  // A list that latched a failure leaves the rest of the output empty.
  CommandList* latched = openList();
  ASSERT_NE(latched, nullptr);
  latched->error(E_OUTOFMEMORY, "test", 1);
  // The failure is already held by the list, so the present raises no second error; the zeros in
  // the output show that nothing was copied.
  EXPECT_EQ(present({&source, 1, 0, front, 0, 0, nullptr}, latched), S_OK);
  EXPECT_EQ(out.copied, 0u);
  EXPECT_EQ(out.one, 0u);
}

}  // namespace
}  // namespace orq::ddi::test
