// Table filling by type, build and size; the unavailable stubs and the
// forwarders that the tables install; the small device entries.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-bypass.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-fences.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-tables.h"
#include "sim/runtime/runtime-harness.h"

namespace orq::ddi {
namespace {

using sim::Callback;

// Handlers differ in signature, so this reduces a function pointer to the untyped address that a
// table slot holds. Slots, stubs and expectations then compare as plain pointers.
const void* fn(auto f) {
  return reinterpret_cast<const void*>(f);
}

// The canary has to differ from null: tables hold null slots on purpose, and a slot filled with
// null must still count as written.
void* const kCanary = reinterpret_cast<void*>(0x5A5A5A5A5A5A5A5Aull);

// Fixture that opens the adapter through the harness before each test. A failed open is fatal in
// SetUp, so the test body, which relies on adapter() being valid, does not run.
class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(harness.open(&openAdapter), S_OK); }
  Adapter& adapter() { return *static_cast<Adapter*>(harness.adapter()); }
  // Sets the version on the adapter directly, without creating a device, so one test can step
  // through many builds. Zero stands for the state before a build is known.
  void negotiate(std::uint32_t build) { adapter().version = build ? ddiVersion(build) : 0; }

  // Fills into a buffer one entry longer than the size, so that a write
  // beyond the size shows in the canary.
  HRESULT fill(UINT type, UINT size, std::vector<void*>& entries, UINT index = 0) {
    // With a size of 976 this makes 976 / 8 = 122 slots and one more as guard. A size of 0 still
    // yields one element, so the table pointer is not null and a refusal must come from the size.
    entries.assign(size / 8 + 1, kCanary);
    return fillTable(&adapter(), type, entries.data(), size, index, harness.runtimeTable(type, index));
  }

  sim::RuntimeHarness harness;
};

// One fill attempt and the answer expected of it. The index matters for type 1, which keeps more
// than one table.
struct FillCase {
  UINT type;
  std::uint32_t build;  // 0: no device yet
  UINT size;
  UINT index;
  HRESULT result;
};

// The cases sit on both sides of each change of size. For type 0, 976 bytes hold through build
// 107, 992 from 108, 1000 from 111 and 1024 from 113, and a size that belongs to a neighbouring
// build is refused rather than cut or padded.
TEST_F(TablesTest, AcceptsExactlyTheSizesOfTypeAndBuild) {
  const FillCase cases[] = {
      {0, 0, 976, 0, S_OK},
      {0, 8, 976, 0, S_OK},
      {0, 107, 976, 0, S_OK},
      {0, 107, 992, 0, DXGI_ERROR_UNSUPPORTED},
      {0, 108, 992, 0, S_OK},
      {0, 110, 976, 0, DXGI_ERROR_UNSUPPORTED},
      {0, 111, 1000, 0, S_OK},
      {0, 112, 1024, 0, DXGI_ERROR_UNSUPPORTED},
      {0, 113, 1024, 0, S_OK},
      {0, 118, 1024, 0, S_OK},
      {1, 90, 552, 0, S_OK},
      {1, 113, 584, 1, S_OK},
      {1, 113, 576, 0, DXGI_ERROR_UNSUPPORTED},
      {1, 114, 584, 0, DXGI_ERROR_UNSUPPORTED},
      {1, 114, 600, 1, S_OK},
      {1, 118, 600, 2, DXGI_ERROR_UNSUPPORTED},
      {2, 8, 56, 0, S_OK},
      {2, 8, 64, 0, DXGI_ERROR_UNSUPPORTED},
      {3, 118, 168, 0, S_OK},
      {4, 118, 208, 0, S_OK},
      {5, 118, 0, 0, DXGI_ERROR_UNSUPPORTED},
      {5, 118, 8, 0, DXGI_ERROR_UNSUPPORTED},
      {8, 8, 32, 0, S_OK},
      {9, 118, 32, 0, DXGI_ERROR_UNSUPPORTED},
      {11, 118, 40, 0, S_OK},
      {12, 118, 120, 0, S_OK},
      {13, 118, 40, 0, S_OK},
      {14, 118, 120, 0, S_OK},
      {20, 118, 16, 0, S_OK},
      {21, 118, 144, 0, S_OK},
      {22, 118, 40, 0, S_OK},
      {23, 118, 40, 0, DXGI_ERROR_UNSUPPORTED},
      {27, 95, 32, 0, DXGI_ERROR_UNSUPPORTED},
      {27, 0, 32, 0, DXGI_ERROR_UNSUPPORTED},
      {27, 101, 32, 0, S_OK},
      {28, 118, 32, 0, DXGI_ERROR_UNSUPPORTED},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " build " << c.build << " size " << c.size);
    negotiate(c.build);
    std::vector<void*> entries;
    EXPECT_EQ(fill(c.type, c.size, entries, c.index), c.result);
    std::size_t written = 0;
    // Counts changed slots over the whole buffer, the guard included. An accepted 976-byte table
    // must give exactly 122; a write past the end would give 123, and a skipped slot 121.
    for (void* entry : entries) written += entry != kCanary;
    // A refused table is not touched; an accepted one is written exactly.
    EXPECT_EQ(written, c.result == S_OK ? c.size / 8 : 0);
  }
  // The canary serves as a table pointer that must not be followed: the null adapter has to be
  // refused before anything is written through it.
  EXPECT_EQ(fillTable(nullptr, 0, kCanary, 976, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(fillTable(&adapter(), 0, nullptr, 976, 0, nullptr), E_INVALIDARG);
}

// Build-dependent device entries, as (build, slot, handler).
TEST_F(TablesTest, DeviceEntriesFollowTheBuild) {
  struct Expect {
    std::uint32_t build;
    UINT slot;
    const void* handler;
  };
  // Pairs of neighbouring builds pin where a handler changes. Slot 10 holds createDepthState at
  // build 94 and createDepthState95 at 95; slot 12 still holds the 99 form at build 101 and has
  // the 102 form by 107.
  const Expect cases[] = {
      {0, 9, fn(entry<&depthStateSize>)},
      {0, 50, fn(entry<&createSampler>)},
      {0, 54, fn(entry<&rootSignatureSize>)},
      {94, 10, fn(entry<&createDepthState>)},
      {95, 10, fn(entry<&createDepthState95>)},
      {95, 50, fn(entry<&createSampler>)},
      {96, 50, fn(entry<&createSampler96>)},
      {98, 12, fn(entry<&rasterizerStateSize>)},
      {98, 34, fn(entry<&createPipeline>)},
      {99, 13, fn(entry<&createRasterizerState99>)},
      {99, 33, fn(entry<&pipelineSize99>)},
      {101, 12, fn(entry<&rasterizerStateSize99>)},
      {99, 55, fn(entry<&createRootSignature>)},
      {100, 55, fn(entry<&createRootSignature100>)},
      {102, 13, fn(entry<&createRasterizerState102>)},
      {107, 12, fn(entry<&rasterizerStateSize102>)},
      {108, 59, fn(entry<&resourceSizes>)},
      {109, 60, fn(entry<&createHeapAndResource109>)},
      {110, 75, fn(entry<&resourceAllocationInfo109>)},
      {111, 75, fn(entry<&resourceAllocationInfo111>)},
      {111, 39, fn(entry<&fenceSize>)},
      {112, 40, fn(entry<&createFence112>)},
      {115, 39, fn(entry<&fenceSize112>)},
      {116, 40, fn(entry<&createFence116>)},
      {108, 122, fn(entry<&getProgramIdentifier>)},
      {108, 123, fn(entry<&getWorkGraphMemoryRequirements>)},
      {111, 124, fn(entry<&textureLayouts111>)},
      {113, 127, fn(entry<&applicationStateSize>)},
      {118, 0, fn(entry<&checkFormat>)},
      {118, 26, fn(entry<&queueSize0050>)},
      {118, 15, fn(entry<&shaderSize>)},
      {118, 22, fn(entry<&shaderSize>)},
      {118, 120, fn(entry<&shaderSize>)},
      {118, 96, unavailableStub(0)},
      {118, 98, unavailableStub(2)},
      {118, 114, unavailableStub(3)},
      {118, 121, unavailableStub(4)},
  };
  for (const Expect& c : cases) {
    SCOPED_TRACE(testing::Message() << "build " << c.build << " slot " << c.slot);
    negotiate(c.build);
    // Before negotiation the table has the size of the oldest layout, so build 0 borrows the size
    // of build 8 while the adapter itself keeps version 0.
    std::uint32_t build = c.build ? c.build : 8;
    // The size must match the build or the fill is refused. It also bounds the slots a case may
    // name: 992 bytes end at slot 123, 1000 at slot 124 and 1024 at slot 127, which is why slot
    // 124 is tested from build 111 and slot 127 from 113.
    UINT size = build <= 107 ? 976 : build <= 110 ? 992 : build <= 112 ? 1000 : 1024;
    std::vector<void*> entries;
    ASSERT_EQ(fill(0, size, entries), S_OK);
    EXPECT_EQ(entries[c.slot], c.handler);
  }
}

TEST_F(TablesTest, EveryWrittenEntryIsAHandlerAStubOrAForwarder) {
  // Type and byte size as build 118 accepts them. A size that goes stale makes the fill fail with
  // the type in the message.
  const std::pair<UINT, UINT> tables[] = {{0, 1024}, {1, 600},  {2, 56},   {3, 168}, {4, 208},  {8, 32},
                                          {11, 40},  {12, 120}, {14, 120}, {20, 16}, {21, 144}, {27, 32}};
  negotiate(118);
  for (auto [type, size] : tables) {
    std::vector<void*> entries;
    ASSERT_EQ(fill(type, size, entries), S_OK) << type;
    for (UINT slot = 0; slot < size / 8; ++slot) {
      // Classifies the slot by its address alone. Null slots are legitimate and are passed over; a
      // stub must have a slot name for its index, and a forwarder may appear in a command list
      // table and nowhere else.
      EntryInfo info = describeEntry(entries[slot]);
      if (info.kind == EntryKind::kEmpty) continue;
      if (info.kind == EntryKind::kUnavailable) {
        EXPECT_TRUE(unavailableSlotName(unsigned(info.stub)));
      }
      if (info.kind == EntryKind::kBypass) {
        EXPECT_EQ(type, 1u);
      }
    }
  }
}

TEST_F(TablesTest, NullEntriesAndStubsOfTheSmallTables) {
  negotiate(118);
  std::vector<void*> queue, dxgi, video, encode;
  ASSERT_EQ(fill(2, 56, queue), S_OK);
  EXPECT_EQ(queue[0], fn(entry<&executeLists>));
  EXPECT_EQ(queue[1], nullptr);
  EXPECT_EQ(queue[2], nullptr);
  EXPECT_EQ(queue[6], fn(entry<&waitFence>));
  ASSERT_EQ(fill(3, 168, dxgi), S_OK);
  EXPECT_EQ(dxgi[0], unavailableStub(12));
  EXPECT_EQ(dxgi[13], nullptr);
  EXPECT_EQ(dxgi[15], nullptr);
  EXPECT_EQ(dxgi[18], fn(entry<&dxgiTrimResidency>));
  EXPECT_EQ(dxgi[20], unavailableStub(25));
  ASSERT_EQ(fill(4, 208, video), S_OK);
  // Slots 10 to 19 map to consecutive stubs, offset by 18: slot 10 has stub 28 and slot 19 has
  // stub 37. The encode table below continues with 38 and 39.
  for (unsigned slot = 10; slot < 20; ++slot) EXPECT_EQ(video[slot], unavailableStub(slot + 18));
  EXPECT_EQ(video[20], fn(entry<&encoderSize>));
  EXPECT_EQ(video[25], fn(entry<&destroyEncoderHeap>));
  ASSERT_EQ(fill(21, 144, encode), S_OK);
  EXPECT_EQ(encode[9], unavailableStub(38));
  EXPECT_EQ(encode[12], unavailableStub(39));
  EXPECT_EQ(encode[15], fn(entry<&resolveMetadata>));
  EXPECT_EQ(encode[16], fn(entry<&encodeFrame>));
  EXPECT_EQ(encode[17], fn(entry<&enhancedBarriers94>));
  std::vector<void*> features;
  ASSERT_EQ(fill(27, 32, features), S_OK);
  EXPECT_EQ(features[0], fn(entry<&extendedFeatures96>));
}

TEST_F(TablesTest, CommandListEntriesBySizeAndBuild) {
  negotiate(113);
  std::vector<void*> entries;
  // At one build, 113, the size alone selects the handler. The 552-byte table ends at slot 68 and
  // takes enhancedBarriers there, while the 584-byte table, which ends at slot 72, takes
  // enhancedBarriers94 in the same slot.
  ASSERT_EQ(fill(1, 552, entries), S_OK);
  EXPECT_EQ(entries[68], fn(entry<&enhancedBarriers>));
  ASSERT_EQ(fill(1, 584, entries), S_OK);
  EXPECT_EQ(entries[68], fn(entry<&enhancedBarriers94>));
  EXPECT_EQ(entries[72], fn(entry<&setIndexStripCut>));
  EXPECT_EQ(entries[2], fn(entry<&draw>));
  EXPECT_EQ(entries[65], unavailableStub(6));

  // From build 114 exactly these entries forward from the runtime's handles.
  const std::set<UINT> forwarded = {2,  3,  4,  24, 25, 26, 27, 28, 29, 31, 32, 33, 34,
                                    35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,
                                    48, 52, 53, 57, 63, 64, 67, 70, 71, 72, 73, 74};
  negotiate(114);
  std::vector<void*> older;
  // Build 113 accepts the 600-byte table too but installs the handlers themselves. That makes it
  // the baseline against which the forwarders of build 114 are compared slot by slot.
  negotiate(113);
  ASSERT_EQ(fill(1, 600, older), S_OK);
  negotiate(114);
  ASSERT_EQ(fill(1, 600, entries), S_OK);
  for (UINT slot = 0; slot < 75; ++slot) {
    SCOPED_TRACE(slot);
    EntryInfo info = describeEntry(entries[slot]);
    if (forwarded.count(slot)) {
      EXPECT_EQ(info.kind, EntryKind::kBypass);
      // A forwarder has an address of its own, so comparing slots directly would fail. The handler
      // it wraps is what must equal the older entry.
      EXPECT_EQ(info.handler, older[slot]);
    } else if (slot == 65) {
      // Slot 65 has no handler to wrap. It moves to a stub that takes the runtime's handle itself,
      // as the cast of stub 9 in a later test shows.
      EXPECT_EQ(entries[slot], unavailableStub(9));
    } else {
      EXPECT_EQ(entries[slot], older[slot]);
    }
  }
}

TEST_F(TablesTest, RecordsRuntimeHandlesOfCommandListTables) {
  auto& tables = *adapter().runtimeTables;
  negotiate(118);
  std::vector<void*> entries;
  ASSERT_EQ(fill(1, 600, entries, 1), S_OK);
  // Filling index 1 must leave index 0 alone, since each index has its own recorded handle.
  EXPECT_EQ(tables.commandList[0], nullptr);
  EXPECT_EQ(tables.commandList[1], harness.runtimeTable(1, 1));
  ASSERT_EQ(fill(12, 120, entries), S_OK);
  ASSERT_EQ(fill(14, 120, entries), S_OK);
  ASSERT_EQ(fill(21, 144, entries), S_OK);
  EXPECT_EQ(tables.videoDecode, harness.runtimeTable(12));
  EXPECT_EQ(tables.videoProcess, harness.runtimeTable(14));
  EXPECT_EQ(tables.videoEncode, harness.runtimeTable(21));
  // A refused table records nothing.
  EXPECT_EQ(fill(1, 600, entries, 3), DXGI_ERROR_UNSUPPORTED);
  EXPECT_EQ(fill(1, 552, entries, 0), DXGI_ERROR_UNSUPPORTED);
  // Index 0 was asked for just above with the wrong size. Its handle being null still shows that
  // the refusal came before the recording.
  EXPECT_EQ(tables.commandList[0], nullptr);
}

// A device and a command list in memory of their own, reporting to the
// harness's callbacks.
struct Objects {
  // The device is its own runtime handle, so a report's handle can be compared with the device's
  // address. A copy of this object would still report as the original.
  explicit Objects(sim::RuntimeHarness& harness) {
    device.runtimeDevice = &device;
    device.coreCallbacks = harness.coreCallbacks();
  }
  Device device;
  // 0x1234 is an arbitrary runtime handle that is compared and not followed. Every Objects
  // instance uses the same one, so two lists cannot be told apart by their records, just by their
  // latches.
  CommandList list{&device, 0x1234, kDirectList};
};

TEST_F(TablesTest, EachStubKindReportsThroughItsChannel) {
  Objects objects(harness);
  // Stubs are stored untyped, and calling one through the wrong signature is undefined. The index
  // chosen therefore decides the cast: 28 answers a size, 12 a result, 2 takes a device, 7 a
  // driver list and 9 the runtime's list handle.
  auto size = reinterpret_cast<SIZE_T (*)(Device*, const void*)>(const_cast<void*>(unavailableStub(28)));
  auto result = reinterpret_cast<HRESULT (*)(void*)>(const_cast<void*>(unavailableStub(12)));
  auto device = reinterpret_cast<void (*)(Device*)>(const_cast<void*>(unavailableStub(2)));
  auto list = reinterpret_cast<void (*)(CommandList*)>(const_cast<void*>(unavailableStub(7)));
  auto apiList = reinterpret_cast<void (*)(const RuntimeApiHandle*)>(const_cast<void*>(unavailableStub(9)));

  // A size slot has no way to return an error code, so it answers 0 and raises set-error. The
  // result stub below returns the code instead, which leaves two records for three calls.
  EXPECT_EQ(size(&objects.device, nullptr), 0u);
  EXPECT_EQ(result(&objects.device), E_NOTIMPL);
  device(&objects.device);
  auto records = harness.records();
  ASSERT_EQ(records.size(), 2u);  // the result stub reports nothing
  for (const auto& record : records) {
    EXPECT_EQ(record.callback, Callback::kSetError);
    EXPECT_EQ(record.handle, &objects.device);
    EXPECT_EQ(record.result, E_NOTIMPL);
  }

  harness.clearRecords();
  list(&objects.list);
  list(&objects.list);  // only the first failure reaches the runtime
  EXPECT_EQ(objects.list.latchedResult, E_NOTIMPL);
  // The first list has spent its latch, so a fresh one is needed to see the runtime-handle stub
  // report.
  Objects other(harness);
  auto* handle = harness.apiHandle(&other.list);
  apiList(reinterpret_cast<const RuntimeApiHandle*>(handle));
  // The four null calls must neither crash nor report. The two records expected below come from
  // the first list's first call and from the other list.
  apiList(nullptr);
  list(nullptr);
  size(nullptr, nullptr);
  device(nullptr);
  records = harness.records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record.callback, Callback::kSetCommandListError);
    EXPECT_EQ(record.handle, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(record.result, E_NOTIMPL);
  }
  EXPECT_EQ(other.list.latchedResult, E_NOTIMPL);
  EXPECT_STREQ(unavailableSlotName(9), "table.pfnRSSetShadingRate");
  // Index 10 is a gap inside the range and 40 lies one past its end; both answer null.
  EXPECT_EQ(unavailableStub(10), nullptr);
  EXPECT_EQ(unavailableStub(40), nullptr);
}

// Handlers of every slot shape that throw what the test asks for, or answer
// when it asks for nothing.
enum class Thrown {
  kNothing,
  kBadAlloc,
  kLengthError,
  kOther
};

// The handlers are template arguments of entry, so they cannot carry state of their own. What to
// throw is therefore a static shared by all of them, and it has to be set before each call and put
// back at the end.
struct Throwing {
  static inline Thrown what = Thrown::kNothing;
  static void raise() {
    if (what == Thrown::kBadAlloc) throw std::bad_alloc();
    if (what == Thrown::kLengthError) throw std::length_error("invalid command extent");
    if (what == Thrown::kOther) throw std::runtime_error("a lock that failed");
  }
  static HRESULT result(Device*, UINT) {
    raise();
    // S_FALSE rather than S_OK, so the test can tell that the handler's own success code passes
    // through the slot unchanged.
    return S_FALSE;
  }
  static void device(Device*, UINT) { raise(); }
  static void list(CommandList*, UINT) { raise(); }
  static void queue(CommandQueue*, UINT) { raise(); }
  static void present(CommandList*, CommandQueue*, const PresentArgs*) { raise(); }
  static void destroy(void*) { raise(); }
  static SIZE_T size(Device*, const void*) {
    raise();
    return 64;
  }
  static HeapAndResourceSizes sizes(Device*) {
    raise();
    return {16, 32};
  }
  static D3D12_DRIVER_MATCHING_IDENTIFIER_STATUS status(Device*) {
    raise();
    return D3D12_DRIVER_MATCHING_IDENTIFIER_COMPATIBLE_WITH_DEVICE;
  }
  static void allocationInfo(Device*, UINT, ResourceAllocationInfo* info) {
    raise();
    // One case passes a null record while nothing is thrown, so this handler runs with it and has
    // to check.
    if (info) *info = {};
  }
  static void prebuildInfo(Device*, D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO* info) {
    raise();
    // Writes one field and leaves the others, so the test can tell a record kept as the handler
    // left it from one cleared after a failure.
    info->ScratchDataSizeInBytes = 128;
  }
};

// Each slot shape turns what its handler throws into the slot's failure:
// the result, the set-error callback of the device it names (through a queue
// or a present's queue as well), the list's latch, or the failure answer of
// its result or answer record; a handler that throws nothing keeps its answer.
TEST_F(TablesTest, EachSlotShapeReportsWhatItsHandlerThrows) {
  struct Case {
    Thrown what;
    HRESULT failure;  // S_OK: the handler answers
  };
  const Case cases[] = {{Thrown::kNothing, S_OK},
                        {Thrown::kBadAlloc, E_OUTOFMEMORY},
                        {Thrown::kLengthError, E_INVALIDARG},
                        {Thrown::kOther, E_FAIL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.what));
    Throwing::what = c.what;
    const bool threw = c.failure != S_OK;
    // Two devices, so that a report made through the queue can be told from one made through the
    // list or the device argument.
    Objects objects(harness), queueDevice(harness);
    Device* device = &objects.device;
    CommandQueue queue;
    queue.state = std::make_shared<CommandQueueState>(&queueDevice.device);
    harness.clearRecords();
    // Expects the one set-error report of a failure, on the given device.
    auto expectSetError = [&](const Device* on) {
      const auto records = harness.records();
      harness.clearRecords();
      ASSERT_EQ(records.size(), threw ? 1u : 0u);
      if (!threw) return;
      EXPECT_EQ(records[0].callback, Callback::kSetError);
      EXPECT_EQ(records[0].handle, on);
      EXPECT_EQ(records[0].result, c.failure);
    };
    auto expectNoReport = [&] {
      EXPECT_TRUE(harness.records().empty());
      harness.clearRecords();
    };

    EXPECT_EQ(entry<&Throwing::result>(device, 0), threw ? c.failure : S_FALSE);
    expectNoReport();
    entry<&Throwing::device>(device, 0);
    expectSetError(device);
    entry<&Throwing::queue>(&queue, 0);
    expectSetError(&queueDevice.device);
    entry<&Throwing::present>(&objects.list, &queue, nullptr);
    expectSetError(&queueDevice.device);
    // Without a queue the present falls back to the device of its list; with one, as just above,
    // the queue's device gets the report.
    entry<&Throwing::present>(&objects.list, nullptr, nullptr);
    expectSetError(device);
    EXPECT_EQ(objects.list.latchedResult, S_OK) << "a present reports to a device, never to the list";

    entry<&Throwing::list>(&objects.list, 0);
    // When nothing is thrown the expected failure is S_OK, so this also checks that a good call
    // leaves the latch unset.
    EXPECT_EQ(objects.list.latchedResult, c.failure);
    entry<&Throwing::list>(&objects.list, 0);  // the latch reports only the first failure
    auto records = harness.records();
    harness.clearRecords();
    ASSERT_EQ(records.size(), threw ? 1u : 0u);
    if (threw) {
      EXPECT_EQ(records[0].callback, Callback::kSetCommandListError);
      EXPECT_EQ(records[0].handle, reinterpret_cast<void*>(0x1234));
      EXPECT_EQ(records[0].result, c.failure);
    }

    EXPECT_EQ(entry<&Throwing::size>(device, nullptr), threw ? 0u : 64u);
    const HeapAndResourceSizes sizes = entry<&Throwing::sizes>(device);
    EXPECT_EQ(sizes.heap, threw ? 0u : 16u);
    EXPECT_EQ(sizes.resource, threw ? 0u : 32u);
    EXPECT_EQ(entry<&Throwing::status>(device),
              threw ? D3D12_DRIVER_MATCHING_IDENTIFIER_UNRECOGNIZED
                    : D3D12_DRIVER_MATCHING_IDENTIFIER_COMPATIBLE_WITH_DEVICE);
    ResourceAllocationInfo info = {};
    // Starting from 5 separates three outcomes: untouched stays 5, an answering handler gives 0,
    // and a failure gives all ones with an alignment of 0x10000.
    info.size = 5;
    entry<&Throwing::allocationInfo>(device, 0, &info);
    EXPECT_EQ(info.size, threw ? ~0ull : 0u);
    EXPECT_EQ(info.alignment, threw ? 0x10000u : 0u);
    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO prebuild = {1, 2, 3};
    entry<&Throwing::prebuildInfo>(device, &prebuild);
    // The record starts as 1, 2, 3. A good call changes the scratch size to 128 and keeps the 1; a
    // failure must zero both, so that no half-filled answer is left.
    EXPECT_EQ(prebuild.ResultDataMaxSizeInBytes, threw ? 0u : 1u);
    EXPECT_EQ(prebuild.ScratchDataSizeInBytes, threw ? 0u : 128u);
    // A destroy slot gets an untyped pointer and returns nothing, so it has no channel to report
    // on. The exception must still not leave the slot.
    entry<&Throwing::destroy>(device);
    expectNoReport();

    // Without the object a slot reports to, a failure goes nowhere.
    entry<&Throwing::device>(nullptr, 0);
    entry<&Throwing::list>(nullptr, 0);
    entry<&Throwing::queue>(nullptr, 0);
    entry<&Throwing::present>(nullptr, nullptr, nullptr);
    entry<&Throwing::allocationInfo>(device, 0, nullptr);
    expectNoReport();
  }

  // The latch keeps the first failure, whatever comes after it.
  Objects objects(harness);
  harness.clearRecords();
  Throwing::what = Thrown::kLengthError;
  entry<&Throwing::list>(&objects.list, 0);
  Throwing::what = Thrown::kBadAlloc;
  entry<&Throwing::list>(&objects.list, 0);
  // The length error came first and latched E_INVALIDARG. The later allocation failure would be
  // E_OUTOFMEMORY, but it neither replaces the latch nor adds a second record.
  EXPECT_EQ(objects.list.latchedResult, E_INVALIDARG);
  EXPECT_EQ(harness.records().size(), 1u);
  // The setting is static and outlives this test, so it is put back for whatever calls these
  // handlers next.
  Throwing::what = Thrown::kNothing;
}

TEST_F(TablesTest, ForwardersUnwrapTheRuntimeHandles) {
  // A null runtime handle reaches no handler.
  auto forwardDraw = reinterpret_cast<void (*)(const void*, UINT, UINT, UINT, UINT)>(
      const_cast<void*>(bypassOf(fn(entry<&draw>))));
  ASSERT_NE(forwardDraw, nullptr);
  forwardDraw(nullptr, 3, 1, 0, 0);
  EXPECT_EQ(harness.count(Callback::kSetCommandListError), 0u);

  // checkFormat takes a device and has no forwarder, so the lookup answers null. For setPipeline
  // the round trip from handler to forwarder and back must give the same handler.
  EXPECT_EQ(bypassOf(fn(entry<&checkFormat>)), nullptr);
  EXPECT_EQ(describeEntry(bypassOf(fn(entry<&setPipeline>))).handler, fn(entry<&setPipeline>));
}

// The forwarders the tables install, instantiated over probe handlers.
struct Probe {
  static inline CommandList* list;
  static inline void* object;
  static inline UINT value;
  static void withObject(CommandList* l, void* o, UINT v) {
    list = l;
    object = o;
    value = v;
  }
  static void withValue(CommandList* l, UINT v) {
    list = l;
    value = v;
  }
};

TEST_F(TablesTest, ForwardersPassTheDriverObjectsAndTheRest) {
  Objects objects(harness);
  // Any address will do as the driver object, since the forwarder passes it on and the probe just
  // stores it.
  int pipeline = 0;
  auto* list = reinterpret_cast<const RuntimeApiHandle*>(harness.apiHandle(&objects.list));
  auto* object = reinterpret_cast<const RuntimeApiHandle*>(harness.apiHandle(&pipeline));

  RuntimeBypassObject<&Probe::withObject>::forward(list, object, 7);
  EXPECT_EQ(Probe::list, &objects.list);
  EXPECT_EQ(Probe::object, &pipeline);
  EXPECT_EQ(Probe::value, 7u);
  // A null object is a valid argument and reaches the handler as null, whereas a null list, tried
  // below, stops the call altogether.
  RuntimeBypassObject<&Probe::withObject>::forward(list, nullptr, 8);
  EXPECT_EQ(Probe::object, nullptr);
  EXPECT_EQ(Probe::value, 8u);
  RuntimeBypass<&Probe::withValue>::forward(list, 9);
  EXPECT_EQ(Probe::value, 9u);
  // Cleared so that a stale pointer from the earlier calls cannot hide a call that got through.
  // The value must likewise stay 9 and not become 10.
  Probe::list = nullptr;
  RuntimeBypass<&Probe::withValue>::forward(nullptr, 10);
  RuntimeBypassObject<&Probe::withObject>::forward(nullptr, object, 10);
  EXPECT_EQ(Probe::list, nullptr);
  EXPECT_EQ(Probe::value, 9u);
}

TEST_F(TablesTest, SmallDeviceEntries) {
  Objects objects(harness);
  Device* device = &objects.device;
  // Filled with 7 so that each element shows whether it was written. The first node maps to 0 and
  // the rest to 0xFFFFFFFF.
  UINT map[3] = {7, 7, 7};
  queryNodeMap(device, 3, map);
  EXPECT_EQ(map[0], 0u);
  EXPECT_EQ(map[1], 0xFFFFFFFFu);
  EXPECT_EQ(map[2], 0xFFFFFFFFu);
  UINT untouched[1] = {7};
  // A null device or a count of zero must leave the map untouched, so the 7 survives both calls.
  queryNodeMap(nullptr, 1, untouched);
  queryNodeMap(device, 0, untouched);
  EXPECT_EQ(untouched[0], 7u);
  EXPECT_EQ(implicitAdapterMask(device), 1u);
  EXPECT_EQ(implicitAdapterMask(nullptr), 0u);
  EXPECT_EQ(applicationState(device, nullptr, 0), E_NOTIMPL);
  EXPECT_EQ(applicationStateStatus(device), 4u);
  EXPECT_EQ(applicationStateSize(device), 0u);

  // The driver creates no scheduling groups.
  int group = 0;
  // The fourth field points to a scheduling group. Both with a group and with no arguments at all,
  // the size is 0 and the creation answers E_NOTIMPL.
  CreateQueueArgs0050 withGroup = {0, 0, 0, &group};
  EXPECT_EQ(queueSize0050(device, &withGroup), 0u);
  EXPECT_EQ(queueSize0050(device, nullptr), 0u);
  EXPECT_EQ(createQueue0050(device, &withGroup, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(createQueue0050(device, nullptr, nullptr, nullptr), E_NOTIMPL);
}

TEST_F(TablesTest, EntryKindsAreTold) {
  // Every slot has a stub of its own, and no handler is folded into another.
  std::set<const void*> stubs;
  for (unsigned index = 0; index < 40; ++index)
    if (unavailableStub(index)) stubs.insert(unavailableStub(index));
  // The set holds distinct addresses, so two stubs merged into one would lower the count. Of the
  // forty indices tried, gaps such as index 10 add nothing.
  EXPECT_EQ(stubs.size(), 38u);
  EXPECT_EQ(describeEntry(fn(entry<&applicationState>)).kind, EntryKind::kHandler);
  EXPECT_NE(fn(entry<&createBlendState>), fn(entry<&createDepthState>));
  EXPECT_EQ(describeEntry(nullptr).kind, EntryKind::kEmpty);
  EXPECT_EQ(describeEntry(fn(entry<&checkFormat>)).kind, EntryKind::kHandler);
  EXPECT_TRUE(entryReportsNotImplemented(unavailableStub(0)));
  // An implemented handler must not be taken for a stub, even though this query sees nothing but
  // its address.
  EXPECT_FALSE(entryReportsNotImplemented(fn(entry<&extendedFeatures>)));
}

}  // namespace
}  // namespace orq::ddi
