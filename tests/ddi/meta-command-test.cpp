// The GDeflate meta command: what enumeration offers by the host's
// capability, which creations and executions are refused, the device's
// pipeline built once and rebuilt after a failure, and one application path
// through the DDI tables whose record the host receives.
#include <cwchar>
#include <thread>

#include "driver/ddi/ddi-meta-command.h"
#include "tests/ddi/host-objects.h"
#include "tests/ddi/recording-fixture.h"

namespace orq::ddi::test {
namespace {

// Bit 24 added to kA is the capability under test: with kA alone the driver enumerates no meta
// command and refuses to create one.
constexpr std::uint64_t kOfferedA = kA | (1ull << 24);
// Host operation that pipelineBuilds counts; the build also depends on 0x10012 and 0x10013, which
// the retry test makes fail in turn.
constexpr UINT kComputePipelineOp = 0x10014;

// The result points at the caller's creation block rather than copying it, so that block must
// outlive every use of the arguments. The size is passed separately so that a test can claim more
// or fewer bytes than the structure has; the node mask stays 0.
CreateMetaCommandArgs creationArgs(const GDeflateCreation& creation, SIZE_T size = sizeof(GDeflateCreation)) {
  CreateMetaCommandArgs args = {};
  std::memcpy(&args.id, gdeflateId, sizeof gdeflateId);
  args.parameters = &creation;
  args.parametersSize = size;
  return args;
}

// Execution parameters that record: 10 streams with the smallest control
// buffer they need.
GDeflateExecution goodExecution() {
  // Values follow the rows of stage 2 in the enumeration test: input, output and control buffers
  // each with their size, then scratch 0 and 0, 10 streams, and no status buffer.
  // ExecutionRefusals changes a field or two at a time from this accepted state.
  return {0x10000, 0x4000, 0x20000, 0x40000, 0x30000, 84, 0, 0, 10, 0, 0};
}

// Starts each test on a device whose host has the capability; a test that needs another host, or a
// device without a pipeline yet, calls start again itself.
class MetaCommandTest : public RecordingTest {
 public:
  void SetUp() override {
    RecordingTest::SetUp();
    start(kOfferedA, kB);
  }

  // A meta command, or null with the refusal in result.
  MetaCommand* metaCommand(const GDeflateCreation& creation, HRESULT* result = nullptr,
                           SIZE_T size = sizeof(GDeflateCreation)) {
    const CreateMetaCommandArgs args = creationArgs(creation, size);
    // The caller provides the object's memory, as the runtime does, and creation fills it in
    // place.
    void* memory = harness->allocateObject(kMetaCommandBytes);
    const HRESULT created = createMetaCommand(&device(), &args, memory, nullptr);
    if (result) *result = created;
    // A refused creation returns before track, so destroyMetaCommand is registered only for
    // objects that were really created.
    if (FAILED(created)) return nullptr;
    return track<MetaCommand>(memory, [this](MetaCommand* m) { destroyMetaCommand(&device(), m); });
  }
  // Version 1, format 1, no flags; MaxStreams 0 gives the largest limit, 0xFFFF.
  MetaCommand* metaCommand() { return metaCommand({1, 1, 0, 0}); }

  // Compute pipelines the host made.
  std::uint64_t pipelineBuilds() const {
    std::uint64_t made = 0;
    // Only calls with a non-negative result count, so a failure injected into this operation does
    // not pass for a build.
    for (const auto& call : host->calls(kComputePipelineOp)) made += call.result >= 0;
    return made;
  }
};

TEST_F(MetaCommandTest, OfferedOnlyWithTheHostCapability) {
  for (const bool offered : {false, true}) {
    SCOPED_TRACE(offered);
    start(offered ? kOfferedA : kA, kB);
    // A start value that is neither expected answer shows that the driver writes the count even
    // when it offers nothing.
    UINT count = 7;
    EXPECT_EQ(enumerateMetaCommands(&device(), &count, nullptr), S_OK);
    EXPECT_EQ(count, offered ? 1u : 0u);
    const GDeflateCreation creation = {1, 1, 0, 0};
    const CreateMetaCommandArgs args = creationArgs(creation);
    EXPECT_EQ(metaCommandSize(&device(), &args), offered ? kMetaCommandBytes : 0u);
    HRESULT result = S_OK;
    metaCommand(creation, &result);
    EXPECT_EQ(result, offered ? S_OK : DXGI_ERROR_UNSUPPORTED);
    UINT rows = 16;
    // Without the capability the id is unknown here and gives E_INVALIDARG, while creation above
    // answers the same id with DXGI_ERROR_UNSUPPORTED.
    EXPECT_EQ(enumerateMetaCommandParameters(&device(), &args.id, 0, nullptr, &rows, nullptr),
              offered ? S_OK : E_INVALIDARG);
  }
}

TEST_F(MetaCommandTest, EnumerationAndParameterRows) {
  MetaCommandDesc description = {};
  // With an array given, the count going in is its capacity: 0 is refused instead of being cut
  // short, and 4 below comes back as the 1 row written.
  UINT count = 0;
  EXPECT_EQ(enumerateMetaCommands(&device(), &count, &description), E_INVALIDARG);
  EXPECT_EQ(enumerateMetaCommands(&device(), nullptr, nullptr), E_INVALIDARG);
  count = 4;
  ASSERT_EQ(enumerateMetaCommands(&device(), &count, &description), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(std::memcmp(&description.id, gdeflateId, 16), 0);
  EXPECT_EQ(std::wcscmp(description.name, L"DirectStorage"), 0);
  EXPECT_EQ(description.initializationDirtyState, 0u);
  EXPECT_EQ(description.executionDirtyState, 0x1020u);

  GUID id;
  std::memcpy(&id, gdeflateId, 16);
  // The rows expected for one stage: 0 describes the creation block, 1 takes no parameters, and 2
  // describes the execution block. Order matters, since rows are compared by index.
  struct Stage {
    UINT stage;
    std::vector<std::tuple<const wchar_t*, UINT, UINT, UINT>> rows;  // name, type, flags, state
  };
  const Stage stages[] = {
      {0, {{L"Version", 1, 1, 0}, {L"Format", 1, 1, 0}, {L"MaxStreams", 1, 1, 0}, {L"Flags", 1, 1, 0}}},
      {1, {}},
      {2,
       {{L"InputBuffer", 2, 1, 8},
        {L"InputBufferSize", 1, 1, 0},
        {L"OutputBuffer", 2, 2, 8},
        {L"OutputBufferSize", 1, 1, 0},
        {L"ControlBuffer", 2, 1, 8},
        {L"ControlBufferSize", 1, 1, 0},
        {L"ScratchBuffer", 2, 2, 8},
        {L"ScratchBufferSize", 1, 1, 0},
        {L"StreamCount", 1, 1, 0},
        {L"StatusBuffer", 2, 2, 8},
        {L"StatusBufferSize", 1, 1, 0}}},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.stage);
    std::vector<MetaCommandParameterDesc> rows(16);
    // 99 is no valid total for these stages, so a total left unwritten fails the check below,
    // including for stage 1, where 0 is expected.
    UINT total = 99, rowCount = UINT(stage.rows.size());
    if (rowCount) {
      // One row short of what the stage needs, 3 for stage 0 and 10 for stage 2, must be refused.
      // Stage 1 is skipped because 0 - 1 would wrap to a huge capacity.
      UINT small = rowCount - 1;
      EXPECT_EQ(enumerateMetaCommandParameters(&device(), &id, stage.stage, &total, &small, rows.data()),
                E_INVALIDARG);
    }
    rowCount = 16;
    ASSERT_EQ(enumerateMetaCommandParameters(&device(), &id, stage.stage, &total, &rowCount, rows.data()),
              S_OK);
    ASSERT_EQ(rowCount, stage.rows.size());
    // Every parameter takes 8 bytes: 4 rows make the 32 bytes of the creation block, 11 rows the
    // 88 of the execution block.
    EXPECT_EQ(total, 8 * rowCount);
    for (UINT i = 0; i < rowCount; ++i) {
      const auto& [name, type, flags, state] = stage.rows[i];
      EXPECT_EQ(std::wcscmp(rows[i].name, name), 0) << i;
      EXPECT_EQ(rows[i].type, type) << i;
      EXPECT_EQ(rows[i].flags, flags) << i;
      EXPECT_EQ(rows[i].requiredState, state) << i;
      EXPECT_EQ(rows[i].structureOffset, 0u) << i;
    }
  }
  UINT rowCount = 16;
  // Stages end at 2, so 3 is refused even with a known id and enough room.
  EXPECT_EQ(enumerateMetaCommandParameters(&device(), &id, 3, nullptr, &rowCount, nullptr), E_INVALIDARG);
  // One flipped bit suffices to make the id unknown, which shows that this part of it is compared.
  id.Data1 ^= 1;
  EXPECT_EQ(enumerateMetaCommandParameters(&device(), &id, 0, nullptr, &rowCount, nullptr), E_INVALIDARG);
}

TEST_F(MetaCommandTest, CreationRefusals) {
  struct Case {
    const char* name;
    GDeflateCreation creation;
    SIZE_T size;
    UINT nodeMask;
    HRESULT result;
    // The limit the object keeps, compared only when the creation succeeds.
    std::uint64_t maxStreams;
  };
  // Malformed arguments (a short block, a stream limit above 0xFFFF, node mask 2) give
  // E_INVALIDARG; a well-formed request for another version, format or flag gives
  // DXGI_ERROR_UNSUPPORTED. The size is a minimum: 31 bytes fail, while 32 and 40 pass.
  const Case cases[] = {
      {"MaxStreams 0 means all", {1, 1, 0, 0}, 32, 0, S_OK, 0xFFFF},
      {"MaxStreams 0xFFFF", {1, 1, 0xFFFF, 0}, 32, 1, S_OK, 0xFFFF},
      {"MaxStreams 3", {1, 1, 3, 0}, 40, 0, S_OK, 3},
      {"MaxStreams 0x10000", {1, 1, 0x10000, 0}, 32, 0, E_INVALIDARG, 0},
      {"parameters of 31 bytes", {1, 1, 0, 0}, 31, 0, E_INVALIDARG, 0},
      {"node mask 2", {1, 1, 0, 0}, 32, 2, E_INVALIDARG, 0},
      {"version 2", {2, 1, 0, 0}, 32, 0, DXGI_ERROR_UNSUPPORTED, 0},
      {"format 0", {1, 0, 0, 0}, 32, 0, DXGI_ERROR_UNSUPPORTED, 0},
      {"flags 1", {1, 1, 0, 1}, 32, 0, DXGI_ERROR_UNSUPPORTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateMetaCommandArgs args = creationArgs(c.creation, c.size);
    args.nodeMask = c.nodeMask;
    // The object can live on the stack without being destroyed because the pipeline it names is
    // the device's own, as the comparison below confirms.
    MetaCommand object = {};
    ASSERT_EQ(createMetaCommand(&device(), &args, &object, nullptr), c.result);
    if (SUCCEEDED(c.result)) {
      EXPECT_EQ(object.device, &device());
      EXPECT_EQ(object.pipeline, device().metaCommandPipeline);
      EXPECT_EQ(object.maxStreams, c.maxStreams);
    }
  }
  const GDeflateCreation creation = {1, 1, 0, 0};
  CreateMetaCommandArgs args = creationArgs(creation);
  MetaCommand object;
  // Flips a bit in the last byte of the id, so a comparison that stopped early would wrongly
  // accept it.
  args.id.Data4[7] ^= 1;
  EXPECT_EQ(createMetaCommand(&device(), &args, &object, nullptr), DXGI_ERROR_UNSUPPORTED);
  // Rebuilt from scratch, so that the damaged id cannot be the cause of the next refusals.
  args = creationArgs(creation);
  args.parameters = nullptr;
  EXPECT_EQ(createMetaCommand(&device(), &args, &object, nullptr), E_INVALIDARG);
  EXPECT_EQ(createMetaCommand(&device(), &args, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(createMetaCommand(nullptr, &args, &object, nullptr), E_INVALIDARG);
  // Every accepted creation shared one pipeline.
  EXPECT_EQ(pipelineBuilds(), 1u);
}

TEST_F(MetaCommandTest, PipelineBuiltOnceAndRetriedAfterAFailure) {
  // Fails each of the three host operations of the build in turn, so that cleanup is checked after
  // none, some or nearly all of the work is done.
  for (const UINT operation : {0x10012u, 0x10013u, 0x10014u}) {
    SCOPED_TRACE(operation);
    start(kOfferedA, kB);
    // The builds are counted from here, so earlier rounds of the loop do not matter. When 0x10014
    // itself fails, that call has a negative result and adds nothing, so one more build is right
    // in all three rounds.
    const std::uint64_t before = pipelineBuilds();
    host->failOperation(operation, {E_OUTOFMEMORY});
    HRESULT result = S_OK;
    EXPECT_EQ(metaCommand({1, 1, 0, 0}, &result), nullptr);
    EXPECT_EQ(result, E_OUTOFMEMORY);
    // The handle stays 0 after a failure, which is what lets the next creation try again instead
    // of handing out a broken pipeline.
    EXPECT_EQ(device().metaCommandPipeline, 0u);
    // What the failed build made is released already.
    EXPECT_EQ(hostObjectsBeyondCache(host->leakedObjects(), device().transport.cachedShaderObjects()),
              std::vector<std::string>{});
    // The first creation after the failure builds the pipeline, the second must find it in the
    // device.
    MetaCommand* first = metaCommand();
    MetaCommand* second = metaCommand();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->pipeline, 0u);
    EXPECT_EQ(first->pipeline, second->pipeline);
    EXPECT_EQ(pipelineBuilds(), before + 1);
  }
  // The build sent the fixed root signature and the carried container.
  const auto signatures = host->calls(0x10012);
  // Checked before back(), which is undefined on an empty vector.
  ASSERT_FALSE(signatures.empty());
  EXPECT_EQ(signatures.back().request,
            std::vector<std::uint8_t>(gdeflateRootSignature(),
                                      gdeflateRootSignature() + kGDeflateRootSignatureBytes));
}

TEST_F(MetaCommandTest, CreationsOnManyThreadsBuildOnePipeline) {
  constexpr int kThreads = 8;
  const GDeflateCreation creation = {1, 1, 0, 0};
  const CreateMetaCommandArgs args = creationArgs(creation);
  // Both vectors have their full size before a thread starts, so each thread writes only its own
  // element and nothing is reallocated. E_FAIL marks a result that was never written.
  std::vector<MetaCommand> objects(kThreads);
  std::vector<HRESULT> results(kThreads, E_FAIL);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { results[i] = createMetaCommand(&device(), &args, &objects[i], nullptr); });
  // All threads must be joined before the results are read; the shared arguments are only read
  // meanwhile.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], S_OK) << i;
    EXPECT_EQ(objects[i].pipeline, objects[0].pipeline) << i;
  }
  EXPECT_NE(objects[0].pipeline, 0u);
  // The handles could agree even if a losing thread had built a second pipeline and dropped it;
  // the count rules that out.
  EXPECT_EQ(pipelineBuilds(), 1u);
}

TEST_F(MetaCommandTest, TheFixedRootSignature) {
  sim::HostRootSignature read;
  std::string why;
  ASSERT_TRUE(sim::readHostRootSignature(gdeflateRootSignature(), kGDeflateRootSignatureBytes, read, why))
      << why;
  ASSERT_EQ(read.parameters.size(), 1u);
  EXPECT_EQ(read.parameters[0].type, 0u);
  EXPECT_EQ(read.parameters[0].visibility, 0u);
  EXPECT_EQ(read.parameters[0].firstRange, 0u);
  EXPECT_EQ(read.parameters[0].rangeCount, 2u);
  ASSERT_EQ(read.ranges.size(), 2u);
  // Each row is type, count, base register, register space, flags and offset. The first range puts
  // one descriptor at offset 0, the second puts three at offset 1, directly behind it, so the
  // table spans four descriptors.
  const std::uint32_t expected[2][6] = {{0, 1, 0, 0, 1, 0}, {1, 3, 0, 0, 1, 1}};
  for (int i = 0; i < 2; ++i) {
    const auto& r = read.ranges[i];
    const std::uint32_t got[6] = {r.type, r.count, r.baseRegister, r.registerSpace, r.flags, r.offset};
    EXPECT_EQ(std::memcmp(got, expected[i], sizeof got), 0) << "range " << i;
  }
  EXPECT_TRUE(read.samplers.empty());
}

TEST_F(MetaCommandTest, ExecutionRefusals) {
  // The limit equals the 10 streams of goodExecution, so the unchanged block is just accepted and
  // 11 streams is the first count refused.
  MetaCommand* limited = metaCommand({1, 1, 10, 0});
  ASSERT_NE(limited, nullptr);
  struct Case {
    const char* name;
    void (*change)(GDeflateExecution&);
    HRESULT latched;  // S_OK: recorded, S_FALSE: nothing recorded and nothing latched
  };
  // The cases also fix the order of checks: no streams alone is silently skipped, but with a
  // status buffer it still gives E_NOTIMPL, so the status fields are looked at first.
  const Case cases[] = {
      {"10 streams in 84 control bytes", [](GDeflateExecution&) {}, S_OK},
      {"10 streams in 83 control bytes", [](GDeflateExecution& p) { p.controlBufferSize = 83; },
       E_INVALIDARG},
      {"no streams", [](GDeflateExecution& p) { p.streamCount = 0; }, S_FALSE},
      {"more streams than created for", [](GDeflateExecution& p) { p.streamCount = 11; }, E_INVALIDARG},
      {"a status buffer", [](GDeflateExecution& p) { p.statusBuffer = 0x50000; }, E_NOTIMPL},
      {"a status size", [](GDeflateExecution& p) { p.statusBufferSize = 4; }, E_NOTIMPL},
      {"a status buffer and no streams",
       [](GDeflateExecution& p) {
         p.statusBuffer = 0x50000;
         p.streamCount = 0;
       },
       E_NOTIMPL},
      {"no input", [](GDeflateExecution& p) { p.inputBuffer = 0; }, E_INVALIDARG},
      {"empty input", [](GDeflateExecution& p) { p.inputBufferSize = 0; }, E_INVALIDARG},
      {"no output", [](GDeflateExecution& p) { p.outputBuffer = 0; }, E_INVALIDARG},
      {"empty output", [](GDeflateExecution& p) { p.outputBufferSize = 0; }, E_INVALIDARG},
      {"no control buffer", [](GDeflateExecution& p) { p.controlBuffer = 0; }, E_INVALIDARG},
      {"input past the address space", [](GDeflateExecution& p) { p.inputBufferSize = ~0ull; }, E_INVALIDARG},
      {"output past the address space", [](GDeflateExecution& p) { p.outputBuffer = ~0ull - 8; },
       E_INVALIDARG},
      {"control past the address space", [](GDeflateExecution& p) { p.controlBufferSize = ~0ull; },
       E_INVALIDARG},
      {"output ending at the last byte",
       [](GDeflateExecution& p) {
         // The start is 0xFFFFFFFFFFFF0000, and adding 0x10000 wraps to exactly 0. The last byte
         // is still addressable, so a plain test for start + size overflowing would refuse a valid
         // range.
         p.outputBuffer = ~0ull - 0xFFFF;
         p.outputBufferSize = 0x10000;
       },
       S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandList* l = list();
    GDeflateExecution p = goodExecution();
    c.change(p);
    // Drops what earlier cases reported, so that listErrors below shows this case alone.
    harness->clearRecords();
    executeMetaCommand(l, limited, &p, sizeof p);
    const auto records =
        sim::decodeCommandStream(streamBytes(l->stream).data(), streamBytes(l->stream).size());
    if (c.latched == S_OK) {
      EXPECT_EQ(listErrors(), std::vector<HRESULT>{});
      // Eight 64-bit values behind an 8-byte header make the 72 bytes. The scratch and status
      // fields are not sent.
      const GDeflateCommand expected = {commandHeader(0xCC, 72), limited->pipeline,   p.inputBuffer,
                                        p.inputBufferSize,       p.outputBuffer,      p.outputBufferSize,
                                        p.controlBuffer,         p.controlBufferSize, p.streamCount};
      ASSERT_EQ(records.size(), 1u);
      ASSERT_EQ(records[0].bytes.size(), sizeof expected);
      EXPECT_EQ(std::memcmp(records[0].bytes.data(), &expected, sizeof expected), 0);
    } else {
      // A refused or skipped execution must leave no partial record in the stream.
      EXPECT_EQ(records.size(), 0u);
      EXPECT_EQ(listErrors(),
                c.latched == S_FALSE ? std::vector<HRESULT>{} : std::vector<HRESULT>{c.latched});
    }
  }

  // The object, its device and the parameter block.
  const GDeflateExecution p = goodExecution();
  struct Refusal {
    const char* name;
    MetaCommand* meta;
    const void* data;
    SIZE_T size;
  };
  // Identical to the accepted object except for its device, so only the check of the owning device
  // can refuse it.
  MetaCommand foreign = *limited;
  foreign.device = nullptr;
  const Refusal refusals[] = {
      {"no meta command", nullptr, &p, sizeof p},
      {"another device's", &foreign, &p, sizeof p},
      {"87 bytes", limited, &p, sizeof p - 1},
      {"no parameters", limited, nullptr, sizeof p},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    CommandList* l = list();
    harness->clearRecords();
    executeMetaCommand(l, r.meta, r.data, r.size);
    EXPECT_EQ(listErrors(), std::vector<HRESULT>{E_INVALIDARG});
    EXPECT_TRUE(streamBytes(l->stream).empty());
  }
  // Initialization has no parameters, as stage 1 shows, so any data is refused, while null with
  // size 0 is accepted below.
  for (const Refusal& r :
       {Refusal{"initialized with data", limited, &p, 8}, Refusal{"no meta command", nullptr, nullptr, 0},
        Refusal{"another device's", &foreign, nullptr, 0}}) {
    SCOPED_TRACE(r.name);
    CommandList* l = list();
    harness->clearRecords();
    initializeMetaCommand(l, r.meta, r.data, r.size);
    EXPECT_EQ(listErrors(), std::vector<HRESULT>{E_INVALIDARG});
  }
  CommandList* l = list();
  harness->clearRecords();
  initializeMetaCommand(l, limited, nullptr, 0);
  EXPECT_EQ(listErrors(), std::vector<HRESULT>{});
  // Starts at 5 so that the 0 expected must have been written by the call.
  UINT64 required = 5;
  metaCommandRequiredInfo(&device(), limited, 2, 0, &required);
  EXPECT_EQ(required, 0u);
}

// An application's path through the tables: enumerate, size and create the
// meta command, initialize and execute it in a list, execute the list; the
// host has the pipeline and receives the record with the buffers as given.
TEST_F(MetaCommandTest, EndToEndThroughTheTables) {
  start(kOfferedA | 0x400 | 0x4FB8000000ull, kB);  // offers build 118
  std::vector<void*> deviceTable, listTable, queueTable;
  ASSERT_EQ(harness->fillTable(kTableDevice, 1024, deviceTable), S_OK);
  ASSERT_EQ(harness->fillTable(kTableCommandList, 600, listTable), S_OK);
  ASSERT_EQ(harness->fillTable(kTableCommandQueue, 56, queueTable), S_OK);
  void* dev = runtimeDevice->memory;
  // at() throws on an index beyond the table instead of calling through whatever lies there.
  auto slot = [](const std::vector<void*>& table, std::size_t i) { return table.at(i); };

  UINT count = 0;
  // A null array asks only for the count, which then serves as the capacity of the second call.
  ASSERT_EQ(reinterpret_cast<HRESULT (*)(void*, UINT*, void*)>(slot(deviceTable, 99))(dev, &count, nullptr),
            S_OK);
  ASSERT_EQ(count, 1u);
  MetaCommandDesc description = {};
  ASSERT_EQ(
      reinterpret_cast<HRESULT (*)(void*, UINT*, void*)>(slot(deviceTable, 99))(dev, &count, &description),
      S_OK);
  // Exactly the 11 rows of the execution stage, the smallest capacity that is accepted.
  UINT rows = 11, total = 0;
  std::vector<MetaCommandParameterDesc> parameters(rows);
  ASSERT_EQ(reinterpret_cast<HRESULT (*)(void*, const GUID*, UINT, UINT*, UINT*, void*)>(
                slot(deviceTable, 100))(dev, &description.id, 2, &total, &rows, parameters.data()),
            S_OK);
  // Ties the size the driver reports to the structure it later reads the parameters through.
  EXPECT_EQ(total, sizeof(GDeflateExecution));

  const GDeflateCreation creation = {1, 1, 0, 0};
  CreateMetaCommandArgs args = {description.id, 0, &creation, sizeof creation};
  const SIZE_T bytes = reinterpret_cast<SIZE_T (*)(void*, const void*)>(slot(deviceTable, 101))(dev, &args);
  ASSERT_EQ(bytes, kMetaCommandBytes);
  // Sized by the driver's own answer, as a runtime would do it. This object is not tracked, so the
  // test destroys it itself at the end.
  void* meta = harness->allocateObject(bytes);
  ASSERT_EQ(reinterpret_cast<HRESULT (*)(void*, const void*, void*, void*)>(slot(deviceTable, 102))(
                dev, &args, meta, harness->runtimeHandle()),
            S_OK);
  // Read from the object so that the record the host receives can be compared with the very
  // pipeline created here.
  const std::uint64_t pipeline = static_cast<MetaCommand*>(meta)->pipeline;
  const auto builds = host->calls(kComputePipelineOp);
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].result, S_OK);

  CommandQueue* q = queue();
  CommandList* l = list();
  using MetaFn = void (*)(void*, void*, const void*, SIZE_T);
  reinterpret_cast<MetaFn>(slot(listTable, 58))(l, meta, nullptr, 0);
  const GDeflateExecution p = goodExecution();
  reinterpret_cast<MetaFn>(slot(listTable, 59))(l, meta, &p, sizeof p);
  // Recording ends here, before the queue is given the list.
  reinterpret_cast<void (*)(void*)>(slot(listTable, 0))(l);
  void* const lists[1] = {l};
  reinterpret_cast<void (*)(void*, UINT, void* const*)>(queueTable[0])(q, 1, lists);
  // The list and queue entries return nothing, so a failure would show only in these recorded
  // errors.
  EXPECT_EQ(listErrors(), std::vector<HRESULT>{});
  EXPECT_EQ(deviceErrors(), std::vector<HRESULT>{});

  const auto submissions = host->submissions();
  ASSERT_EQ(submissions.size(), 1u);
  ASSERT_EQ(submissions[0].streams.size(), 1u);
  // The whole stream is compared, so this also proves that the initialization added no record of
  // its own.
  EXPECT_EQ(submissions[0].streams[0],
            Wire()
                .record(0xCC, 72)
                .u64(pipeline, p.inputBuffer, p.inputBufferSize, p.outputBuffer, p.outputBufferSize,
                     p.controlBuffer, p.controlBufferSize, p.streamCount)
                .bytes());
  // Comes last, after the list that uses the object has been submitted and checked.
  reinterpret_cast<void (*)(void*, void*)>(slot(deviceTable, 103))(dev, meta);
}

}  // namespace
}  // namespace orq::ddi::test
