// Heaps and resources: the placement decision as a pure function, the
// projection of resource arguments, and committed, placed and reserved
// resources as the host model receives them.
#include <gtest/gtest.h>

#include "tests/ddi/resource-fixture.h"

namespace orq::ddi::test {
namespace {

// Table-driven tests hand the placement and projection functions plain values, without a device,
// and compare the answers with those in the table. The tests after them open a device, create
// objects through the fixture's helpers and compare the driver's own fields with what the
// simulated host recorded. Host calls are looked up by number, 0x1000C for allocation queries and
// 0x1000D for heap creation, and the newest entry is the one examined. The fixture destroys
// whatever is left at the end, so a test destroys objects itself only where the order of
// destruction is what it checks.
constexpr std::uint32_t kRgba8 = 28;

// ---- The placement decision ---------------------------------------------------

TEST(Placement, WindowsNeverReachPastTheHeapOrTheBuffer) {
  struct Case {
    const char* name;
    PlacementRequest request;
    HRESULT result;
    PlacementWindow window;
  };
  constexpr std::uint64_t kMiB = 1 << 20;
  // A request reads as offset, whether it lies in a buffer, the buffer's size, the buffer's offset
  // in its heap, and the heap's size. For "in a buffer" the window starts at 0x10000 + 0x100 =
  // 0x10100 and 0x1000 - 0x100 = 0xF00 bytes remain. The smaller room wins: a 0x10000-byte buffer
  // at 0x18000 in a heap of 0x20000 leaves 0x8000. An offset equal to the size is accepted with a
  // limit of 0, and one byte more is refused. In the overflow case ~0 + 2 wraps to 1, which would
  // look like a valid heap offset if the sum were not checked.
  const Case cases[] = {
      {"heap start", {0, false, 0, 0, kMiB}, S_OK, {0, kMiB}},
      {"heap end", {kMiB, false, 0, 0, kMiB}, S_OK, {kMiB, 0}},
      {"past the heap", {kMiB + 1, false, 0, 0, kMiB}, E_INVALIDARG, {}},
      {"in a buffer", {0x100, true, 0x1000, 0x10000, 0x20000}, S_OK, {0x10100, 0xF00}},
      {"buffer end", {0x1000, true, 0x1000, 0x10000, 0x20000}, S_OK, {0x11000, 0}},
      {"past the buffer", {0x1001, true, 0x1000, 0x10000, 0x20000}, E_INVALIDARG, {}},
      {"buffer reaching past its heap", {0, true, 0x10000, 0x18000, 0x20000}, S_OK, {0x18000, 0x8000}},
      {"buffer offset past the heap", {0, true, 0x10000, 0x30000, 0x20000}, E_INVALIDARG, {}},
      {"offsets that overflow", {~0ull, true, ~0ull, 2, ~0ull}, E_INVALIDARG, {}},
  };
  // Refused requests have their window compared too, so a failure must leave it equal to an empty
  // one.
  for (const Case& c : cases) {
    PlacementWindow window;
    EXPECT_EQ(placementWindow(c.request, window), c.result) << c.name;
    EXPECT_EQ(window.heapOffset, c.window.heapOffset) << c.name;
    EXPECT_EQ(window.limit, c.window.limit) << c.name;
  }
}

TEST(Placement, TexturesRetryAtTheHostAlignmentOnlyWhereThatCanHelp) {
  // The placement holds the heap offset, the bytes available there and whether the texture is
  // multisampled; an answer holds the host's result, size and alignment. An empty retry marks a
  // case that must be settled by the first answer.
  struct Case {
    const char* name;
    TexturePlacement placement;
    AllocationAnswer first, retry;
    std::uint64_t firstAlignment;
    bool retried;
    HRESULT result;
  };
  constexpr std::uint64_t k64K = 0x10000, k4M = 0x400000;
  // The first query asks for 4 KiB, or 64 KiB when multisampled. An answer that is too large is
  // worth a second query only if the offset also suits the larger alignment: 0x10000 is a multiple
  // of 64 KiB and retries, 0x3000 is not and fails at once. Multisampled textures need a multiple
  // of 4 MiB for that. A failed host query is retried even at offset 0x1000, but the 64 KiB
  // alignment that comes back then rules the offset out. An alignment of 0 gives E_UNEXPECTED,
  // even though the size fits.
  const Case cases[] = {
      {"fits at 4 KiB", {0x1000, 0x8000, false}, {S_OK, 0x4000, 4096}, {}, 4096, false, S_OK},
      {"host failure, then fits", {0, k64K, false}, {E_FAIL, 0, 0}, {S_OK, k64K, k64K}, 4096, true, S_OK},
      {"too big at an aligned offset, smaller at the host's",
       {k64K, 0x8000, false},
       {S_OK, 0x9000, 4096},
       {S_OK, 0x8000, k64K},
       4096,
       true,
       S_OK},
      {"still too big",
       {k64K, 0x8000, false},
       {S_OK, 0x9000, 4096},
       {S_OK, 0x9000, k64K},
       4096,
       true,
       E_INVALIDARG},
      {"too big at an odd offset: no retry",
       {0x3000, 0x8000, false},
       {S_OK, 0x9000, 4096},
       {},
       4096,
       false,
       E_INVALIDARG},
      {"retry moves the alignment past the offset",
       {0x1000, k64K, false},
       {E_FAIL, 0, 0},
       {S_OK, 0x1000, k64K},
       4096,
       true,
       E_INVALIDARG},
      {"multisample at 64 KiB", {k64K, k4M, true}, {S_OK, k4M, k64K}, {}, k64K, false, S_OK},
      {"multisample retries only at 4 MiB",
       {k4M, k64K, true},
       {S_OK, 2 * k64K, k64K},
       {S_OK, k64K, k64K},
       k64K,
       true,
       S_OK},
      {"multisample off 4 MiB", {k64K, k64K, true}, {S_OK, 2 * k64K, k64K}, {}, k64K, false, E_INVALIDARG},
      {"a host alignment of 0", {0, k64K, false}, {S_OK, 0x1000, 0}, {}, 4096, false, E_UNEXPECTED},
      {"the retry fails", {0, k64K, false}, {E_FAIL, 0, 0}, {E_OUTOFMEMORY, 0, 0}, 4096, true, E_OUTOFMEMORY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstTextureAlignment(c.placement), c.firstAlignment) << c.name;
    // The final check judges the answer the decision really selects, so a wrong decision can show
    // up in the result as well as in the flag.
    const bool retried = retryTexturePlacement(c.placement, c.first);
    EXPECT_EQ(retried, c.retried) << c.name;
    EXPECT_EQ(checkTexturePlacement(c.placement, retried ? c.retry : c.first), c.result) << c.name;
  }
}

// ---- Projection ---------------------------------------------------------------

TEST(Projection, ArgumentsBecomeTheHostDescription) {
  auto buffer = bufferArgs(4096);
  TextureDescription d;
  ASSERT_TRUE(project(buffer, d));
  EXPECT_EQ(d.dimension, kResourceBuffer);
  EXPECT_EQ(d.layout, kLayoutRowMajor);
  // The arguments set no flag, yet the description is shader-readable: that is the default, and a
  // DDI flag has to take it away.
  EXPECT_EQ(d.flags, kResourceShaderResource);

  struct Case {
    const char* name;
    CreateResourceArgs args;
    bool projects;
    std::uint32_t flags;
  };
  // Takes the arguments by value, so each case edits its own copy and the shared buffer and
  // texture stay as they were.
  auto with = [](CreateResourceArgs a, auto change) {
    change(a);
    return a;
  };
  const auto texture = textureArgs(kRgba8, 64, 64);
  // The repeated 28 is deliberate input: the checks at the end of the test expect it to be merged.
  const UINT castables[] = {28, 28, 87};
  const UINT badCastable[] = {192};
  // DDI flag bits are translated, not copied. With no flags a texture gets 0x8; DDI bit 0x10
  // removes that, so 0x8 | 0x10 becomes 0x20 alone. For format 103 bit 0x20 is accepted by itself
  // but refused together with 0x10, 0x1 or 0x1000.
  const Case cases[] = {
      {"buffer of height 2", with(buffer, [](auto& a) { a.height = 2; }), false, 0},
      {"buffer with a format", with(buffer, [](auto& a) { a.format = 28; }), false, 0},
      {"unknown DDI flag", with(buffer, [](auto& a) { a.flags = 0x40; }), false, 0},
      {"raytracing buffer", with(buffer, [](auto& a) { a.flags = kDdiResourceRaytracingStructure; }), true,
       kResourceRaytracing | kResourceShaderResource},
      {"raytracing texture", with(texture, [](auto& a) { a.flags = kDdiResourceRaytracingStructure; }), false,
       0},
      {"target, UAV, simultaneous, tight",
       with(texture, [](auto& a) { a.flags = 0x1 | 0x4 | 0x80 | 0x8000; }), true,
       0x1 | 0x10 | 0x4 | 0x400 | 0x8},
      {"cross adapter, no SRV", with(texture, [](auto& a) { a.flags = 0x8 | 0x10; }), true, 0x20},
      {"layout 3", with(texture, [](auto& a) { a.layout = 3; }), false, 0},
      {"castables", with(texture, [&](auto& a) { a.castableFormatCount = 3, a.castableFormats = castables; }),
       true, 0x8},
      {"castable 192",
       with(texture, [&](auto& a) { a.castableFormatCount = 1, a.castableFormats = badCastable; }), false, 0},
      {"castables without an array", with(texture, [](auto& a) { a.castableFormatCount = 1; }), false, 0},
      {"decode reference NV12", with(texture, [](auto& a) { a.format = 103, a.flags = 0x20; }), true, 0x8},
      {"decode reference without SRV", with(texture, [](auto& a) { a.format = 103, a.flags = 0x30; }), false,
       0},
      {"decode reference with a target", with(texture, [](auto& a) { a.format = 103, a.flags = 0x21; }),
       false, 0},
      {"decode and encode reference", with(texture, [](auto& a) { a.format = 103, a.flags = 0x1020; }), false,
       0},
      {"sampler feedback flag on a colour texture", with(texture, [](auto& a) { a.flags = 0x800; }), false,
       0},
      {"feedback map",
       with(texture,
            [](auto& a) {
              // No flag is set here, yet 0x4 | 0x8 is expected, so the format alone adds the 0x4.
              // A 4 by 4 by 1 region passes and a width of 2 does not.
              a.format = 189, a.mipRegionWidth = 4, a.mipRegionHeight = 4, a.mipRegionDepth = 1;
            }),
       true, 0x4 | 0x8},
      {"feedback map with a region of 2",
       with(texture, [](auto& a) { a.format = 189, a.mipRegionWidth = 2; }), false, 0},
  };
  // One description is reused for every case, so a successful projection must overwrite what an
  // earlier case left. After a refusal its flags mean nothing and are not compared.
  for (const Case& c : cases) {
    ASSERT_EQ(project(c.args, d), c.projects) << c.name;
    if (c.projects) {
      EXPECT_EQ(d.flags, c.flags) << c.name;
    }
  }
  // The loop has since projected other cases into d, so the castables case is projected again. It
  // is picked by position: a case inserted ahead of it has to move this index. The list 28, 28, 87
  // must come out as two formats in their first order.
  ASSERT_TRUE(project(cases[8].args, d)) << cases[8].name;
  EXPECT_EQ(d.castableFormatCount, 2u);
  EXPECT_EQ(d.castableFormats[0], 28u);
  EXPECT_EQ(d.castableFormats[1], 87u);
}

// ---- Resources through the device --------------------------------------------

class HeapResourceTest : public ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    open();
  }
  // Looks the object up in a local copy of the host's table, which the iterators need to stay
  // valid. An unknown id fails the test but still returns an empty object, so callers can read a
  // member of the result directly.
  sim::HostResource hostResource(std::uint64_t id) {
    const auto resources = host->resourceState().resources;
    auto it = resources.find(id);
    EXPECT_NE(it, resources.end()) << std::hex << id;
    return it == resources.end() ? sim::HostResource{} : it->second;
  }
};

TEST_F(HeapResourceTest, CommittedBufferMakesAHostHeapAndABufferAtItsStart) {
  const Committed buffer = committed(bufferArgs(0x10000));
  ASSERT_EQ(buffer.result, S_OK);
  const HeapState& heap = **buffer.heap;
  EXPECT_EQ(heap.kind, kHostHeap);
  EXPECT_EQ(heap.size, 0x10000u) << "the queried allocation size";
  // The last heap creation is the one made by the committed call above, as nothing has created a
  // heap since.
  const auto heapCall = host->calls(0x1000D).back();
  EXPECT_EQ(heapCall.args[1], 0x10000u);
  EXPECT_EQ(heapCall.args[2], 1u) << "the implicit heap of a committed buffer";
  const sim::HostResource onHost = hostResource(buffer.resource->hostId);
  EXPECT_EQ(onHost.container, heap.hostId);
  EXPECT_EQ(onHost.offset, 0u);
  EXPECT_EQ(onHost.size, 0x10000u);
  EXPECT_EQ(buffer.resource->gpuAddress, onHost.gpuAddress);
  EXPECT_EQ(heap.gpuAddress, buffer.resource->gpuAddress) << "the heap takes the buffer's address";
  EXPECT_EQ(heap.gpuSize, 0x10000u);
  EXPECT_TRUE(buffer.resource->ownsHostObject);
  EXPECT_EQ(resourceAddress(device(), buffer.resource), buffer.resource->gpuAddress);

  // A buffer has a single subresource, whose row pitch is the whole 0x10000 bytes. Index 1 is
  // reported through the set-error callback instead of a return value. The count covers everything
  // the harness has recorded, so 1 also shows that the calls before it raised no such error.
  SubresourceInfo info;
  subresourceInfo(device(), buffer.resource, 0, &info);
  EXPECT_EQ(info.rowPitch, 0x10000u);
  subresourceInfo(device(), buffer.resource, 1, &info);
  EXPECT_EQ(setErrors(E_INVALIDARG), 1u);
}

TEST_F(HeapResourceTest, TheImplicitHeapFollowsTheBuild) {
  struct Case {
    std::uint32_t build;
    std::uint64_t byteSize;
    std::uint32_t flags;
    std::uint64_t implicitFlag;
  };
  // Build 99 recognises an implicit heap by the size value kHeapSizeOfResource and ignores the
  // flag; build 118 goes by kHeapFlagImplicit and ignores that size. Each build is tried with both
  // signs, so mixing up the two rules fails two rows.
  const Case cases[] = {{99, kHeapSizeOfResource, 0, 1},
                        {118, kHeapSizeOfResource, 0, 0},
                        {118, 0x10000, kHeapFlagImplicit, 1},
                        {99, 0x10000, kHeapFlagImplicit, 0}};
  for (const Case& c : cases) {
    // Reopening destroys the previous round's buffer before its device goes, and gives this round
    // a device of its own build.
    open(kRichA | 0x400 | 0x4FB8000000ull, kRichB, c.build);
    const Committed buffer = committed(bufferArgs(0x10000), heapArgs(c.byteSize, 0, c.flags));
    ASSERT_EQ(buffer.result, S_OK) << c.build;
    EXPECT_EQ(host->calls(0x1000D).back().args[2], c.implicitFlag) << c.build << " " << c.flags;
  }
}

TEST_F(HeapResourceTest, PlacedResourcesStayInsideTheirHeapAndKeepItAlive) {
  HeapObject* heap = this->heap(heapArgs(0x100000));
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ((*heap)->kind, kHostHeap);

  CreateResourceArgs texture = textureArgs(kRgba8, 64, 64);
  texture.placement.offset = 0x1800;  // not a multiple of the 4 KiB alignment
  HRESULT result;
  EXPECT_EQ(placed(heap, texture, &result), nullptr);
  EXPECT_EQ(result, E_INVALIDARG);
  texture.placement.offset = 0x20000;
  Resource* t = placed(heap, texture);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(hostResource(t->hostId).container, (*heap)->hostId);
  EXPECT_EQ(hostResource(t->hostId).offset, 0x20000u);
  EXPECT_EQ(t->heapOffset, 0x20000u);

  CreateResourceArgs buffer = bufferArgs(0x1000);
  buffer.placement.offset = 0x100000 - 0x800;  // runs past the end
  EXPECT_EQ(placed(heap, buffer, &result), nullptr);
  EXPECT_EQ(result, E_INVALIDARG);
  // Adding the size 0x1000 to this offset wraps around to 0xFEF, which lies inside the heap. The
  // refusal therefore needs a range check that does not trust the plain sum.
  buffer.placement.offset = ~0ull - 0x10;
  EXPECT_EQ(placed(heap, buffer, &result), nullptr);
  EXPECT_EQ(result, E_INVALIDARG);
  buffer.placement.offset = 0x40000;
  Resource* b = placed(heap, buffer);
  ASSERT_NE(b, nullptr);

  // A buffer inside that buffer, and one that would leave it.
  CreateResourceArgs inner = bufferArgs(0x400);
  // With a buffer in the placement, the null heap means "inside that buffer" and not "reserved".
  // The range ends at 0x800 + 0x400 = 0xC00 of 0x1000. On the host the container is b itself,
  // while the driver's heap offset still counts from the heap: 0x40000 + 0x800 = 0x40800.
  inner.placement = {b, 0x800};
  Resource* i = placed(nullptr, inner);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(hostResource(i->hostId).container, b->hostId);
  EXPECT_EQ(i->heapOffset, 0x40800u);
  EXPECT_EQ(i->gpuAddress, b->gpuAddress + 0x800);
  // 0xC01 + 0x400 = 0x1001, one byte beyond the end of b.
  inner.placement = {b, 0xC01};
  EXPECT_EQ(placed(nullptr, inner, &result), nullptr);
  EXPECT_EQ(result, E_INVALIDARG);
  // The bare texels take 16 * 16 * 4 = 1024 bytes, just the size of i, which also starts at heap
  // offset 0x40800, no multiple of 4 KiB.
  CreateResourceArgs textureInBuffer = textureArgs(kRgba8, 16, 16);
  textureInBuffer.placement = {i, 0};
  EXPECT_EQ(placed(nullptr, textureInBuffer, &result), nullptr) << "a texture does not fit the 1 KiB buffer";

  // The heap goes when its last resource does.
  const std::uint64_t hostHeap = (*heap)->hostId;
  destroyNow(heap);
  EXPECT_TRUE(host->resourceState().resources.count(hostHeap));
  destroyNow(i);
  destroyNow(b);
  destroyNow(t);
  EXPECT_FALSE(host->resourceState().resources.count(hostHeap));
}

TEST_F(HeapResourceTest, ReservedResourcesTakeTheirTilesFromTheHost) {
  // A null heap with no buffer in the placement makes a reserved resource. 320 * 512 * 4 = 655360
  // bytes, which is 10 tiles of 65536.
  Resource* reserved = placed(nullptr, textureArgs(kRgba8, 320, 512));
  ASSERT_NE(reserved, nullptr);
  EXPECT_EQ(reserved->tileCount, 10u);
  EXPECT_EQ(reserved->size, 655360u);
  EXPECT_EQ(reserved->allocationSize, 655360u);
  EXPECT_EQ(reserved->description.layout, kLayoutSwizzle64K);
  EXPECT_FALSE(reserved->ownsHostObject);
  EXPECT_EQ(reserved->heap->kind, kReservedResource);
  // Both start at 9, a value neither answer has, so an output left unwritten fails the test.
  UINT mips = 9, tiles = 9;
  getMipPacking(device(), reserved, &mips, &tiles);
  EXPECT_EQ(mips, 2u);
  EXPECT_EQ(tiles, 3u);
  CreateResourceArgs rowMajor = textureArgs(kRgba8, 64, 64);
  rowMajor.layout = kLayoutRowMajor;
  rowMajor.flags = kDdiResourceUnorderedAccess;
  HRESULT result;
  EXPECT_EQ(placed(nullptr, rowMajor, &result), nullptr);
  EXPECT_EQ(result, E_INVALIDARG) << "a row-major texture cannot be reserved";
}

TEST_F(HeapResourceTest, AllocationQueries) {
  // A buffer of 4 MiB alignment is measured at 64 KiB and rounded up.
  TextureDescription d;
  // The 5 MiB buffer rounds up to the next multiple of 4 MiB, 8 MiB. The caller gets the 4 MiB
  // alignment it asked for, although the host was asked about 0x10000.
  ASSERT_TRUE(project(bufferArgs(5 << 20), d));
  std::uint64_t size, alignment;
  EXPECT_EQ(queryDdiAllocation(*device(), d, 0x400000, size, alignment, nullptr, nullptr), S_OK);
  EXPECT_EQ(host->calls(0x1000C).back().args[1], 0x10000u);
  EXPECT_EQ(size, 8u << 20);
  EXPECT_EQ(alignment, 0x400000u);
  CreateResourceArgs rowMajor = textureArgs(kRgba8, 64, 64);
  rowMajor.layout = kLayoutRowMajor;
  ASSERT_TRUE(project(rowMajor, d));
  const RowMajorLayout pitches = {};
  // For a row-major texture 0x20000 is refused outright and not rounded, while 4096 is accepted
  // and returned unchanged.
  EXPECT_EQ(queryDdiAllocation(*device(), d, 0x20000, size, alignment, &pitches, nullptr), E_INVALIDARG);
  EXPECT_EQ(queryDdiAllocation(*device(), d, 4096, size, alignment, &pitches, nullptr), S_OK);
  EXPECT_EQ(alignment, 4096u);

  // An alignment the host gets wrong leaves the default answer.
  const std::uint64_t words[8] = {0x12345, 3};
  // The scripted words serve one query only. An alignment of 3 is no power of two, so the first
  // call reports a size of ~0 and 64 KiB; the identical second call gets the host's normal answer,
  // 256 * 256 * 4 bytes.
  host->answerWords(0x1000C, words);
  ResourceAllocationInfo info;
  const CreateResourceArgs texture = textureArgs(kRgba8, 256, 256);
  resourceAllocationInfo(device(), &texture, 0, 1, &info);
  EXPECT_EQ(info.size, ~0ull);
  EXPECT_EQ(info.alignment, 0x10000u);
  resourceAllocationInfo(device(), &texture, 0, 1, &info);
  EXPECT_EQ(info.size, 256u * 256 * 4);
  EXPECT_EQ(info.layout, 256u);
  EXPECT_EQ(info.one28, 1u);
  // A presentable surface is measured without asking the host.
  CreateResourceArgs surface = textureArgs(87, 1920, 1080);
  surface.flags = kDdiResourceRenderTarget | kDdiResourceCrossAdapter;
  // Earlier queries are already in the log under this number, so it has to be emptied before the
  // absence of a call can be checked.
  host->clearLog();
  resourceAllocationInfo(device(), &surface, 8, 1, &info);
  EXPECT_TRUE(host->calls(0x1000C).empty());
  // 1920 * 1080 * 4 = 8294400 bytes, which rounds up to 127 * 65536 = 8323072.
  EXPECT_EQ(info.size, 8323072u);
  CreateResourceArgs0111 refused = {textureArgs(kRgba8, 64, 64), 0, 0};
  refused.shared.layout = kLayoutRefusedBy111;
  // This entry point returns sizes and no result code, so a refused description shows as a size of
  // 0.
  EXPECT_EQ(resourceSizes111(device(), nullptr, &refused, nullptr).resource, 0u);
}

}  // namespace
}  // namespace orq::ddi::test
