// One frame as an application records it, driven through the DDI tables the
// way the runtime calls them: the host receives exactly the recorded
// sequence twice, then the re-recorded one, its completion record moves on,
// and nothing is left behind.
#include "tests/ddi/recording-fixture.h"

namespace orq::ddi::test {
namespace {

constexpr std::uint64_t kCapableA = kA | 0x400 | 0x4FB8000000ull;  // offers build 118
constexpr SIZE_T kRtv = 0x50000;
constexpr std::uint64_t kRtvView = 0x5100;

// Starts the device with capabilities that give build 114 or later and fills the entry tables, so
// that the test can reach the driver only through numbered entries, as a runtime does.
class ScenarioTest : public RecordingTest {
 public:
  void SetUp() override {
    RecordingTest::SetUp();
    start(kCapableA, kB);
    // A fatal failure here returns before fillTables, and GoogleTest then skips the test body, so
    // no entry is called on a device whose build is too old.
    ASSERT_GE(runtimeDevice->build, 114u) << "the command-list entries forward from API handles";
    fillTables(1024);
  }

  void* dev() { return runtimeDevice->memory; }
  // Runtime memory for an object whose size entry answered bytes.
  void* memory(SIZE_T bytes) {
    // EXPECT, not ASSERT: the ASSERT macros return without a value, which does not compile in a
    // function returning a pointer.
    EXPECT_NE(bytes, 0u);
    return harness->allocateObject(bytes);
  }
};

using SizeFn = SIZE_T (*)(void*, const void*);
using CreateFn = HRESULT (*)(void*, const void*, void*, void*);
using Create3Fn = HRESULT (*)(void*, const void*, void*);
using DestroyFn = void (*)(void*, void*);  // also resetPool
using ListFn = void (*)(void*);
using ListArgsFn = void (*)(void*, const void*);

TEST_F(ScenarioTest, AFrameRecordedExecutedTwiceThenRecordedAgain) {
  // Objects, through the device table.
  const CreateQueueArgs0050 queueArgs = {0, 0, 0, nullptr};
  // Objects are made in two steps: a size entry answers how many bytes the object needs, then the
  // create entry next to it receives that memory. Both calls get the same arguments, so the size
  // fits what is created.
  void* queue = memory(deviceEntry<SIZE_T (*)(void*, const void*)>(26)(dev(), &queueArgs));
  ASSERT_EQ(deviceEntry<CreateFn>(27)(dev(), &queueArgs, queue, harness->runtimeHandle()), S_OK);
  const int none = 0;
  void* pool = memory(deviceEntry<SizeFn>(29)(dev(), &none));
  ASSERT_EQ(deviceEntry<CreateFn>(30)(dev(), &none, pool, nullptr), S_OK);
  void* recorder = memory(deviceEntry<SizeFn>(92)(dev(), &none));
  ASSERT_EQ(deviceEntry<Create3Fn>(93)(dev(), &none, recorder), S_OK);
  // Reset names only a recorder, so this call is the sole link between the pool and the lists. It
  // has to come before the first list reset.
  deviceEntry<void (*)(void*, void*, void*)>(95)(dev(), recorder, pool);
  auto makeList = [&](std::uint32_t type) {
    const CreateCommandListArgs args = {type, 0};
    void* list = memory(deviceEntry<SizeFn>(36)(dev(), &args));
    EXPECT_EQ(deviceEntry<CreateFn>(37)(dev(), &args, list, harness->runtimeHandle()), S_OK);
    return list;
  };
  void* list = makeList(kDirectList);
  void* bundle = makeList(kBundleList);
  const CreateQueryHeapArgs heapArgs = {0, 2, 0};
  void* heap = memory(deviceEntry<SizeFn>(68)(dev(), &heapArgs));
  ASSERT_EQ(deviceEntry<Create3Fn>(69)(dev(), &heapArgs, heap), S_OK);
  const IndirectArgumentDesc drawArgument = {0, 0, 0, 0};
  // The 16 is the byte size of one indirect draw, four 32-bit values; it comes back in the
  // indirect record expected below.
  const CreateCommandSignatureArgs signatureArgs = {16, 1, &drawArgument, nullptr, 0};
  void* signature = memory(deviceEntry<SizeFn>(71)(dev(), &signatureArgs));
  ASSERT_EQ(deviceEntry<Create3Fn>(72)(dev(), &signatureArgs, signature), S_OK);
  const std::uint64_t hostHeap = static_cast<QueryHeap*>(heap)->hostHeap;

  Resource* target = texture();
  Resource* vertices = buffer(0x1000);
  Resource* staging = buffer(0x1000);
  Resource* results = buffer(0x100);
  Resource* arguments = buffer(0x100);
  // Ties the descriptor handle kRtv to a view of the target. The calls below pass 0x50000, while
  // the expected records carry the view, 0x5100.
  addAttachment(kRtv, kRenderTargetHeap, {kRtvView, target->hostId, 0});

  // The API handles the runtime passes to the forwarding entries.
  const auto* apiList = reinterpret_cast<const void*>(harness->apiHandle(list));
  // Entries typed with a const void* first parameter take these API handles, the others the
  // driver's own list pointer. Passing list where apiList belongs would still compile, so keep
  // each call matched to its entry.
  const auto* apiBundle = reinterpret_cast<const void*>(harness->apiHandle(bundle));
  const ResetCommandListArgs reset = {recorder};

  // The bundle: one draw.
  listEntry<ListArgsFn>(1)(bundle, &reset);
  listEntry<void (*)(const void*, UINT, UINT, UINT, UINT)>(2)(apiBundle, 6, 1, 0, 0);
  // Closed before the frame's list is reset, because both record through the same recorder and
  // D3D12 allows an allocator only one recording list at a time.
  listEntry<ListFn>(0)(bundle);

  // The frame.
  listEntry<ListArgsFn>(1)(list, &reset);
  listEntry<void (*)(const void*, UINT, const SIZE_T*, BOOL, const SIZE_T*)>(48)(apiList, 1, &kRtv, FALSE,
                                                                                 nullptr);
  const FLOAT color[4] = {0, 0, 0, 1};
  listEntry<void (*)(void*, SIZE_T, const FLOAT*, UINT, const D3D12_RECT*)>(7)(list, kRtv, color, 0, nullptr);
  // One call, two records. The second barrier gives no states or subresource, yet its record holds
  // 8 for both states and 0xFFFFFFFF, D3D12's value for all subresources; its type 2 is written as
  // 1.
  const ResourceBarrierDesc barriers[2] = {{0, 0, staging, 0, 0x4, 0x800, {}}, {2, 0, vertices, 0, 0, 0, {}}};
  listEntry<void (*)(void*, UINT, const void*)>(17)(list, 2, barriers);
  listEntry<void (*)(void*, void*, UINT64, void*, UINT64, UINT64)>(13)(list, vertices, 0, staging, 0x100,
                                                                       0x200);
  const D3D12_VIEWPORT viewport = {0, 0, 64, 64, 0, 1};
  listEntry<void (*)(const void*, UINT, const D3D12_VIEWPORT*)>(25)(apiList, 1, &viewport);
  listEntry<void (*)(const void*, UINT)>(24)(apiList, 4);
  listEntry<void (*)(void*, void*, UINT, UINT)>(20)(list, heap, 0, 0);
  listEntry<void (*)(const void*, UINT, UINT, UINT, INT, UINT)>(3)(apiList, 36, 1, 0, 0, 0);
  listEntry<void (*)(void*, void*, UINT, UINT)>(21)(list, heap, 0, 0);
  // The resolve follows the end of the query and precedes the predication that reads results, so
  // the predicate is written before it is used.
  listEntry<void (*)(void*, void*, UINT, UINT, UINT, void*, UINT64)>(22)(list, heap, 0, 0, 1, results, 0);
  listEntry<void (*)(void*, void*, UINT64, UINT)>(23)(list, results, 0, 0);
  listEntry<void (*)(const void*, UINT, UINT, UINT, UINT)>(2)(apiList, 3, 1, 0, 0);
  // A null buffer ends predication, leaving just the three-vertex draw under it. It still produces
  // a record, with a zero payload.
  listEntry<void (*)(void*, void*, UINT64, UINT)>(23)(list, nullptr, 0, 0);
  listEntry<void (*)(const void*, UINT, UINT, UINT)>(4)(apiList, 8, 8, 1);
  listEntry<void (*)(void*, void*, UINT, void*, UINT64, void*, UINT64)>(16)(list, signature, 1, arguments, 0,
                                                                            nullptr, 0);
  listEntry<void (*)(void*, void*)>(15)(list, bundle);
  listEntry<ListFn>(0)(list);
  // The recording entries return void, so a rejected call would show up only here.
  EXPECT_EQ(listErrors(), std::vector<HRESULT>{});

  Wire frame;
  // The second argument of record is the whole size: an 8-byte header plus the payload. Here 8 +
  // 16 + 8 bytes of payload make 32, and the header brings it to 40.
  frame.record(0x55, 40).u64(0).u32(0, 1, 0, 1).u64(kRtvView);
  frame.record(0x42, 40).u64(kRtvView).f32(0, 0, 0, 1).u32(0, 0);
  frame.record(0x59, 48).u64(staging->hostId).u32(0, 0, 0x4, 0x800, 0, 0, 0, 0);
  frame.record(0x59, 48).u64(vertices->hostId).u32(1, 0, 8, 8, 0, 0, 0xFFFFFFFF, 0);
  frame.record(0x46, 48).u64(vertices->hostId, 0, staging->hostId, 0x100, 0x200);
  // The last zero is padding: the count and six floats take 28 bytes, rounded up to 32 so that the
  // record stays a multiple of 8.
  frame.record(0x5B, 40).u32(1).f32(0, 0, 64, 64, 0, 1).u32(0);
  frame.record(0x52, 16).u32(4, 0);
  frame.record(0x40, 24).u64(hostHeap).u32(0, 0);
  frame.record(0x4C, 32).u32(36, 1, 0).i32(0).u32(0, 0);
  frame.record(0x4F, 24).u64(hostHeap).u32(0, 0);
  frame.record(0x57, 48).u64(hostHeap).u32(0, 0, 1, 0).u64(results->hostId, 0);
  frame.record(0x6D, 32).u64(results->hostId, 0).u32(0, 0);
  frame.record(0x4D, 24).u32(3, 1, 0, 0);
  frame.record(0x6D, 32).zeros(24);
  frame.record(0x4B, 24).u32(8, 8, 1, 0);
  // The null count buffer passed to the call appears as zero fields; 1 and 16 are the signature's
  // argument count and stride or the call's maximum.
  frame.record(0x50, 80).u64(0, arguments->hostId, 0, 0, 0).u32(1, 16, 1, 0).zeros(16);
  // Executing the bundle adds no record of its own; its contents are placed in the calling list's
  // stream. Sixteen calls thus give 17 records, the extra one coming from the barrier pair.
  frame.record(0x4D, 24).u32(6, 1, 0, 0);  // the bundle's draw

  // Executed twice: inline, then published and named.
  auto execute = [&](void* l) {
    void* const lists[1] = {l};
    reinterpret_cast<void (*)(void*, UINT, void* const*)>(queueTable[0])(queue, 1, lists);
  };
  execute(list);
  execute(list);
  EXPECT_EQ(deviceErrors(), std::vector<HRESULT>{});
  auto submissions = host->submissions();
  ASSERT_EQ(submissions.size(), 2u);
  for (const HostService::Submission& submission : submissions) {
    ASSERT_EQ(submission.streams.size(), 1u);
    EXPECT_EQ(submission.streams[0], frame.bytes());
    // Decoding checks the stream independently of the byte comparison: the record sizes must lead
    // the decoder through exactly as many records as were expected.
    EXPECT_EQ(sim::decodeCommandStream(submission.streams[0]).size(), frame.records());
  }
  EXPECT_EQ(submissions[1].completion, submissions[0].completion + 1);
  const auto* completion =
      reinterpret_cast<const std::uint64_t*>(static_cast<CommandQueue*>(queue)->state->completion.shared.cpu);
  // Read without waiting, so the host must have advanced the value by the time execute returns. If
  // the first submission completes as n, this word now holds n + 1.
  EXPECT_EQ(completion[0], submissions[1].completion);
  EXPECT_EQ(completion[1], 0u);

  // Its work complete, the pool resets; the list records the next frame.
  deviceEntry<DestroyFn>(32)(dev(), pool);
  // The recorder keeps its pool across the pool reset, so the same reset arguments serve again.
  listEntry<ListArgsFn>(1)(list, &reset);
  listEntry<void (*)(const void*, UINT, UINT, UINT)>(4)(apiList, 2, 2, 2);
  listEntry<ListFn>(0)(list);
  execute(list);
  EXPECT_EQ(deviceErrors(), std::vector<HRESULT>{});
  submissions = host->submissions();
  ASSERT_EQ(submissions.size(), 3u);
  // Only the dispatch is present: nothing from the first frame survives the reset. Three counts
  // and a padding word make 16 bytes, 24 with the header.
  EXPECT_EQ(submissions[2].streams[0], Wire().record(0x4B, 24).u32(2, 2, 2, 0).bytes());
  EXPECT_EQ(completion[0], submissions[2].completion);

  // Destroyed as the runtime would, the objects leave nothing on the host.
  deviceEntry<DestroyFn>(73)(dev(), signature);
  deviceEntry<DestroyFn>(70)(dev(), heap);
  deviceEntry<DestroyFn>(38)(dev(), bundle);
  deviceEntry<DestroyFn>(38)(dev(), list);
  // Users go before what they use: both lists before their recorder, and the recorder before its
  // pool.
  deviceEntry<DestroyFn>(94)(dev(), recorder);
  deviceEntry<DestroyFn>(31)(dev(), pool);
  deviceEntry<DestroyFn>(28)(dev(), queue);
  EXPECT_EQ(host->leakedObjects(), std::vector<std::string>{});
  // The destroy entries return nothing, so the errors are checked once more after the last of
  // them.
  EXPECT_EQ(deviceErrors(), std::vector<HRESULT>{});
}

}  // namespace
}  // namespace orq::ddi::test
