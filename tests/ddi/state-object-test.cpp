// State objects through the DDI tables on the runtime harness: ray-tracing
// pipelines from the corpus's libraries, an addition, identifiers in a shader
// table and ray dispatch; a work graph from a node library with its program,
// memory and graph dispatch; a generic program; the refusals of malformed
// descriptions and the host-call failure sweep. The host decodes every
// description and stream, and holds nothing once the objects are destroyed.
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "driver/ddi/ddi-shaders-pipeline.h"
#include "driver/ddi/ddi-shaders-root.h"
#include "driver/ddi/ddi-state-object.h"
#include "driver/shader/shader-compiler-bridge.h"
#include "driver/shader/shader-library-services.h"
#include "oracle/dxil-fixtures.h"
#include "oracle/test-corpus.h"
#include "sim/dxcompiler/dxcompiler-control.h"
#include "tests/ddi/assembled-container.h"
#include "tests/ddi/failing-allocator.h"
#include "tests/ddi/host-objects.h"
#include "tests/ddi/recording-fixture.h"
#include "tests/ddi/state-object-fixture.h"

namespace orq::ddi::test {
namespace {

// A ray-tracing pipeline of two corpus libraries, a hit group and the
// configurations; an addition with a library that carries its own root
// signature subobject; identifiers copied into a shader table and a ray
// dispatch recorded and received.
TEST_F(StateObjectTest, RaytracingPipelineThroughTheTables) {
  const RaytracingPipelineDescription description;
  if (!description.present()) return;
  StateObject* pipeline = create(kStateObjectRaytracingPipeline, description.subobjects());
  ASSERT_NE(pipeline, nullptr);
  const auto decoded = host->stateObject(pipeline->hostHandle);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->type, kStateObjectRaytracingPipeline);
  ASSERT_EQ(decoded->records.size(), 6u);
  EXPECT_EQ(decoded->records[0].association.value, 0x4u);
  ASSERT_EQ(decoded->records[1].exports.size(), 3u);
  EXPECT_EQ(decoded->records[1].exports[2].name, "Closest");
  EXPECT_EQ(decoded->records[1].exports[2].renames, "RayClosest1");
  EXPECT_EQ(decoded->records[3].hitGroup, "Hit");
  EXPECT_EQ(decoded->records[3].closestHit, "Closest");
  EXPECT_EQ(decoded->records[3].hitGroupValue, 7u);
  EXPECT_EQ(decoded->records[4].association.second, 8u);
  EXPECT_EQ(decoded->records[5].association.second, 0x100u) << "flags travel with the additions bit";

  // Identifiers: cached per state object, asked of the host once.
  host->clearLog();
  const std::uint8_t* gen = identifier(pipeline, L"RayGen");
  const std::uint8_t* hit = identifier(pipeline, L"Hit");
  const std::uint8_t* miss = identifier(pipeline, L"RayMiss");
  ASSERT_TRUE(gen && hit && miss);
  EXPECT_EQ(identifier(pipeline, L"RayGen"), gen);
  EXPECT_EQ(host->calls(kQueryStateObjectOp).size(), 3u);
  EXPECT_NE(std::memcmp(gen, miss, 32), 0);
  EXPECT_EQ(identifier(pipeline, L"NoSuchExport"), nullptr);
  EXPECT_EQ(identifier(pipeline, L"NoSuchExport"), nullptr);
  EXPECT_EQ(host->calls(kQueryStateObjectOp).size(), 5u) << "no identifier is asked for every time";
  EXPECT_EQ(stackSize(pipeline, L"SecondGen"), 256u + 16u * 9u);
  EXPECT_EQ(stackSize(pipeline, L"NoSuchExport"), 0xFFFFFFFFu);
  // A failure inside the driver answers as the host's refusal does, not
  // with a stack size of 0.
  orq::test::failNextAllocation();
  EXPECT_EQ(stackSize(pipeline, L"AnExportNameLongerThanAnyShortString"), 0xFFFFFFFFu);
  EXPECT_EQ(deviceErrors(), (std::vector<HRESULT>{E_INVALIDARG, E_OUTOFMEMORY}));
  EXPECT_EQ(deviceEntry<UINT64 (*)(void*, void*)>(112)(handle(), pipeline), 0u);

  // An addition: the parent's exports keep their identifiers, shared
  // device-wide; the new library's export is the addition's own.
  StateObject* extended = create(kStateObjectRaytracingPipeline, description.addition(), S_OK, pipeline);
  ASSERT_NE(extended, nullptr);
  EXPECT_EQ(host->calls(kCreateStateObjectOp).back().args[1], pipeline->hostHandle);
  EXPECT_EQ(identifier(extended, L"RayGen"), gen);
  EXPECT_NE(identifier(extended, L"ThirdGen"), nullptr);

  // A shader table of 64-byte records and a dispatch over it.
  std::vector<std::uint8_t> table(3 * 64, 0);
  std::memcpy(table.data(), gen, 32);
  std::memcpy(table.data() + 64, miss, 32);
  std::memcpy(table.data() + 128, hit, 32);
  const std::uint64_t base = 0x10000;
  const DispatchRaysArgs rays = {{base, 64}, {base + 64, 64, 64}, {base + 128, 64, 64}, {0, 0, 0}, 640, 480,
                                 1};
  CommandList* l = list();
  void* api = harness->apiHandle(l);
  listEntry<void (*)(void*, void*)>(63)(api, harness->apiHandle(extended));
  listEntry<void (*)(void*, const void*)>(64)(api, &rays);
  DispatchRaysArgs empty = rays;
  empty.depth = 0;
  listEntry<void (*)(void*, const void*)>(64)(api, &empty);
  EXPECT_EQ(execute(l), Wire()
                            .record(0x7F, 16)
                            .u64(extended->hostHandle)
                            .record(0x7A, 112)
                            .u64(base, 64, base + 64, 64, 64, base + 128, 64, 64, 0, 0, 0)
                            .u32(640, 480, 1, 0)
                            .bytes());
  EXPECT_EQ(listErrors(), std::vector<HRESULT>{});

  destroyNow(extended);
  destroyNow(pipeline);
  EXPECT_TRUE(device().shaderIdentifiers.empty());
}

// A library exporting two of its four ray-generation shaders, both called
// resolved by the summary, reaches the host as one library per shader; with
// one of them unresolved, the rest of the library would bring along shaders
// nobody asked for, which is refused.
TEST_F(StateObjectTest, ResolvedExportsSplitTheirLibrary) {
  ORQ_CORPUS(four, "default_assignment_bindings_rt__default_assignment_bindings_rt_code_dxil.dxil");
  const ExportDesc exports[] = {{L"Entry1", nullptr, 0}, {L"Second", L"Entry2", 0}};
  const DxilLibraryDesc library = {four.data(), 2, exports};
  ExportSummaryEntry entries[] = {{L"Entry1", L"\x01?Entry1@@YAXXZ", 0, nullptr, 0},
                                  {L"Second", L"\x01?Entry2@@YAXXZ", 0, nullptr, 0}};
  const ExportSummaryDesc summary = {2, entries, 0};
  StateObject* pipeline = create(kStateObjectRaytracingPipeline, {subobject(Sub::kDxilLibrary, &library),
                                                                  subobject(Sub::kExportSummary, &summary)});
  ASSERT_NE(pipeline, nullptr);
  const auto decoded = host->stateObject(pipeline->hostHandle);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->records.size(), 3u) << "two pieces and the summary";
  ASSERT_EQ(decoded->records[0].exports.size(), 1u);
  ASSERT_EQ(decoded->records[1].exports.size(), 1u);
  EXPECT_EQ(decoded->records[0].exports[0].name, "Entry1");
  EXPECT_EQ(decoded->records[1].exports[0].name, "Second");
  EXPECT_EQ(decoded->records[1].exports[0].renames, "Entry2");
  EXPECT_NE(identifier(pipeline, L"Second"), nullptr);

  entries[1].flags = 1;
  create(kStateObjectRaytracingPipeline,
         {subobject(Sub::kDxilLibrary, &library), subobject(Sub::kExportSummary, &summary)}, E_NOTIMPL);
}

// A collection that allows dependencies keeps its library and its hit
// group for linking, with the exports its summary leaves unresolved; a
// pipeline that includes it twice keeps the library once, and links nothing
// when no shader calls another.
TEST_F(StateObjectTest, LibrariesAreKeptForLinking) {
  ORQ_CORPUS(shading, "static_sampler_rt_lib__static_sampler_rt_lib_code_dxil.dxil");
  // Below the work-graph builds a collection's libraries keep their runtime
  // data through ingress (the stand-in compiler writes none of its own).
  open(kA | 0x400 | 0x3B8000000ull | (1ull << 13), kStateB, 122);
  const StateObjectConfigDesc dependencies = {0x1};
  const DxilLibraryDesc library = {shading.data(), 0, nullptr};
  const HitGroupDesc procedural = {L"Procedural", 1, L"AnyHit", L"RayClosest1", L"Intersect", 0};
  // The library's mangled names begin with the \x01 that keeps them from
  // being mangled again.
  const ExportSummaryEntry unresolved = {L"RayGen", L"\x01?RayGen@@YAXXZ", 0, nullptr, 1};
  const ExportSummaryDesc summary = {1, &unresolved, 1};
  StateObject* collection =
      create(kStateObjectCollection,
             {subobject(Sub::kStateObjectConfig, &dependencies), subobject(Sub::kDxilLibrary, &library),
              subobject(Sub::kHitGroup, &procedural), subobject(Sub::kExportSummary, &summary)});
  ASSERT_NE(collection, nullptr);
  ASSERT_EQ(collection->rayLibraries.size(), 1u);
  const RayLinkLibrary& kept = *collection->rayLibraries[0];
  EXPECT_EQ(kept.metadata.functions.size(), 4u);
  EXPECT_EQ(kept.unresolvedExports, (std::set<std::string, std::less<>>{"\x01?RayGen@@YAXXZ"}));
  EXPECT_FALSE(kept.hasDependencies);
  ASSERT_EQ(collection->hitGroups.size(), 1u);
  EXPECT_EQ(collection->hitGroups[0].intersection, "Intersect");

  const ExistingCollectionDesc included = {collection, 0, nullptr};
  StateObject* pipeline = create(
      kStateObjectRaytracingPipeline,
      {subobject(Sub::kExistingCollection, &included), subobject(Sub::kExistingCollection, &included)});
  ASSERT_NE(pipeline, nullptr);
  EXPECT_EQ(pipeline->rayLibraries.size(), 1u);
  EXPECT_EQ(pipeline->rayLibraries[0], collection->rayLibraries[0]);
  EXPECT_EQ(pipeline->hitGroups.size(), 2u);
  EXPECT_EQ(host->stateObject(pipeline->hostHandle)->records.size(), 2u) << "nothing to link";
}

// The library whose two root-signature subobjects conflict still reaches
// the host whole; a collection made of it is included by a pipeline.
TEST_F(StateObjectTest, CollectionsAreIncludedByHandle) {
  ORQ_CORPUS(conflict,
             "embedded_root_signature_subobject_rt_conflict__embedded_root_signature_subobject_rt_conflict_"
             "code_dxil.dxil");
  const ExportDesc exports[] = {{L"Gen", L"main", 0}};
  const DxilLibraryDesc library = {conflict.data(), 1, exports};
  StateObject* collection = create(kStateObjectCollection, {subobject(Sub::kDxilLibrary, &library)});
  ASSERT_NE(collection, nullptr);
  const ExistingCollectionDesc included = {collection, 0, nullptr};
  StateObject* pipeline =
      create(kStateObjectRaytracingPipeline, {subobject(Sub::kExistingCollection, &included)});
  ASSERT_NE(pipeline, nullptr);
  const auto decoded = host->stateObject(pipeline->hostHandle);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->records[0].collection, collection->hostHandle);
  EXPECT_EQ(identifier(pipeline, L"Gen"), identifier(collection, L"Gen")) << "one identifier device-wide";
  destroyNow(collection);
  EXPECT_NE(identifier(pipeline, L"Gen"), nullptr) << "the pipeline keeps the collection's store";
}

// Descriptions the driver refuses, each before the host sees anything.
TEST_F(StateObjectTest, MalformedDescriptionsAreRefused) {
  const ExportDesc unnamed[] = {{L"", nullptr, 0}};
  const ExportDesc flagged[] = {{L"A", nullptr, 1}};
  const DxilLibraryDesc noContainer = {nullptr, 0, nullptr};
  const DxilLibraryDesc noExports = {nullptr, 2, nullptr};
  const HitGroupDesc anonymous = {L"", 0, nullptr, L"C", nullptr, 0};
  const NodeMaskDesc mask = {2};
  const ExistingCollectionDesc foreign = {nullptr, 0, nullptr};
  std::wstring huge(0x400000, L'x');
  const HitGroupDesc longName = {huge.c_str(), 0, nullptr, nullptr, nullptr, 0};
  const ExportSummaryEntry entry = {L"A", L"A", 1, nullptr, 0};
  const ExportSummaryDesc summary = {1, &entry, 0};
  const ExportSummaryDesc noEntries = {3, nullptr, 0};
  (void)unnamed;
  (void)flagged;
  struct Case {
    const char* name;
    std::uint32_t type;
    std::vector<StateSubobjectDesc> subobjects;
    HRESULT expected;
  };
  const Case cases[] = {
      {"unknown state-object type", 2, {}, E_NOTIMPL},
      {"a library without container", 3, {subobject(Sub::kDxilLibrary, &noContainer)}, E_INVALIDARG},
      {"exports counted without an array", 3, {subobject(Sub::kDxilLibrary, &noExports)}, E_INVALIDARG},
      {"a hit group without a name", 0, {subobject(Sub::kHitGroup, &anonymous)}, E_INVALIDARG},
      {"a name past the longest", 0, {subobject(Sub::kHitGroup, &longName)}, E_INVALIDARG},
      {"a node mask above 1", 0, {subobject(Sub::kNodeMask, &mask)}, E_NOTIMPL},
      {"a null collection", 0, {subobject(Sub::kExistingCollection, &foreign)}, E_INVALIDARG},
      {"associations counted without an array", 0, {subobject(Sub::kExportSummary, &summary)}, E_INVALIDARG},
      {"summary entries counted without an array",
       0,
       {subobject(Sub::kExportSummary, &noEntries)},
       E_INVALIDARG},
      {"a subobject without its record", 0, {subobject(Sub::kHitGroup, nullptr)}, E_INVALIDARG},
      {"a subobject type the host does not know", 0, {subobject(Sub(7), &mask)}, E_NOTIMPL},
  };
  host->clearLog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    create(c.type, c.subobjects, c.expected);
  }
  EXPECT_TRUE(host->calls(kCreateStateObjectOp).empty());
  const CreateStateObjectArgs counted = {0, 4, nullptr};
  void* memory = harness->allocateObject(kStateObjectBytes);
  EXPECT_EQ(
      deviceEntry<HRESULT (*)(void*, const void*, void*, void*)>(106)(handle(), &counted, memory, nullptr),
      E_INVALIDARG);
  EXPECT_EQ(deviceEntry<SIZE_T (*)(void*, const void*)>(105)(handle(), nullptr), 0u);
}

// A work graph of a corpus node library: its program identifier and memory,
// the program set and CPU and GPU dispatches, received as the host reads them.
TEST_F(StateObjectTest, WorkGraphThroughTheTables) {
  ORQ_CORPUS(nodes, "two_level_thread_node_array__two_level_thread_node_array_code_dxil.dxil");
  const DxilLibraryDesc library = {nodes.data(), 0, nullptr};
  ThreadGraph g;
  StateObject* executable = create(
      kStateObjectExecutable, {subobject(Sub::kDxilLibrary, &library), subobject(Sub::kWorkGraph, &g.graph)});
  ASSERT_NE(executable, nullptr);
  const auto decoded = host->stateObject(executable->hostHandle);
  ASSERT_TRUE(decoded);
  const HostStateRecord& graph = decoded->records.at(1);
  EXPECT_EQ(graph.program, "Graph");
  EXPECT_EQ(graph.graph.nodeCount, 3u);
  EXPECT_EQ(graph.entryPoints, std::vector<std::uint32_t>{0});
  ASSERT_EQ(graph.nodes.size(), 3u);
  EXPECT_EQ(graph.nodes[0].outputCount, 2u);
  EXPECT_EQ(graph.nodes[0].inputRecordBytes, 16u);
  EXPECT_EQ(graph.nodes[0].sharedInput, kNoNode);
  EXPECT_EQ(graph.nodeNames, (std::vector<std::string>{"EntryNode", "Thread0", "Thread1"}));

  const ProgramIdentifier id = program(executable, L"Graph");
  EXPECT_EQ(id.words[0], executable->hostHandle);
  EXPECT_EQ(id.words[3], kWorkGraphProgramTag);
  WorkGraphMemoryRequirements memory;
  std::memset(&memory, 0xFF, sizeof memory);
  deviceEntry<void (*)(void*, void*, const wchar_t*, WorkGraphMemoryRequirements*)>(123)(handle(), executable,
                                                                                         L"Graph", &memory);
  EXPECT_EQ(memory.minimumBytes, 3u * 4096u);
  EXPECT_EQ(memory.granularityBytes, 256u);
  const std::uint8_t* padding = reinterpret_cast<const std::uint8_t*>(&memory) + 20;
  EXPECT_EQ(padding[0] | padding[1] | padding[2] | padding[3], 0);

  SetProgramDesc set = {kProgramWorkGraph, id, 1, 0x20000, 0x8000, 0x30000, 256, 32};
  std::uint8_t records[3 * 32];
  for (std::size_t i = 0; i < sizeof records; ++i) records[i] = std::uint8_t(i * 7 + 1);
  DispatchGraphDesc cpu{};
  cpu.mode = kGraphNodeCpuInput;
  cpu.nodeInput = {0, 3, records, 32};
  DispatchGraphDesc gpu{};
  gpu.mode = kGraphMultiNodeGpuInput;
  gpu.gpuInput = 0x5000;
  CommandList* l = list();
  void* api = harness->apiHandle(l);
  listEntry<void (*)(void*, const void*)>(74)(api, &gpu);
  EXPECT_EQ(listErrors(), std::vector<HRESULT>{E_INVALIDARG}) << "no program set yet";
  l = list();
  api = harness->apiHandle(l);
  listEntry<void (*)(void*, const void*)>(73)(api, &set);
  listEntry<void (*)(void*, const void*)>(74)(api, &cpu);
  listEntry<void (*)(void*, const void*)>(74)(api, &gpu);
  Wire expected;
  expected.record(0xCD, 88).u64(id.words[0], id.words[1], id.words[2], id.words[3], 0x20000, 0x8000, 0x30000,
                                256, 32);
  expected.u32(1, 0).record(0xCE, 24 + 24 + 48).u64(0).u32(0, 1).u32(0, 3).u64(16, 48);
  for (int r = 0; r < 3; ++r)
    for (int b = 0; b < 16; ++b) expected.u8(records[r * 32 + b]);
  expected.record(0xCE, 24).u64(0x5000).u32(3, 0);
  EXPECT_EQ(execute(l), expected.bytes());
  EXPECT_EQ(listErrors(), std::vector<HRESULT>{E_INVALIDARG});

  // Bounds of the CPU inputs, each refused before anything is recorded.
  struct Refusal {
    const char* name;
    NodeCpuInput input;
  };
  for (const Refusal& r :
       {Refusal{"entry past the program's", {1, 1, records, 0}},
        Refusal{"stride below the record size", {0, 2, records, 8}},
        Refusal{"records without data", {0, 2, nullptr, 16}},
        Refusal{"records that leave the address space", {0, 0xFFFFFFFF, records, ~0ull / 2}}}) {
    SCOPED_TRACE(r.name);
    CommandList* refused = list();
    void* refusedApi = harness->apiHandle(refused);
    listEntry<void (*)(void*, const void*)>(73)(refusedApi, &set);
    harness->clearRecords();
    DispatchGraphDesc bad{};
    bad.mode = kGraphNodeCpuInput;
    bad.nodeInput = r.input;
    listEntry<void (*)(void*, const void*)>(74)(refusedApi, &bad);
    EXPECT_EQ(listErrors(), std::vector<HRESULT>{E_INVALIDARG});
    EXPECT_EQ(streamBytes(refused->stream).size(), 88u);
  }

  // A program of another device's token is not this device's program.
  SetProgramDesc foreign = set;
  foreign.identifier.words[2] ^= 1;
  CommandList* other = list();
  harness->clearRecords();
  listEntry<void (*)(void*, const void*)>(73)(harness->apiHandle(other), &foreign);
  EXPECT_EQ(listErrors(), std::vector<HRESULT>{E_INVALIDARG});
  destroyNow(executable);
  EXPECT_TRUE(device().workGraphPrograms.empty());
}

// The host's text of the library record `at` of a state object.
std::wstring hostLibraryText(const sim::HostStateDescription& decoded, std::size_t at) {
  std::wstring text;
  EXPECT_EQ(shaderDisassemblyText(decoded.records.at(at).library, text), S_OK);
  return text;
}

// The one broadcasting node of the shared-records library, as its graph.
struct SharingGraph {
  UINT grid[3] = {2, 1, 1};
  BroadcastingLaunchProperties props{};
  NodeDesc node{};
  NodeListEntry nodes{};
  WorkGraphDesc graph{};

  SharingGraph() {
    props.head = {L"shared", 0, 0, FALSE, {0, 0}, 24};
    props.a = props.b = 1;
    props.dispatchGrid = grid;
    node = {0, 0, L"shared", kLaunchBroadcasting, &props};
    nodes = {&node, nullptr};
    graph = {L"Sharing", 0, 0, 1, &nodes, 1, &nodes};
  }
};

// A broadcasting node that shares its input record among its groups: the
// host receives its library rewritten for the sharing (the record enlarged
// by the sharing words, the driver's record buffer declared, the
// cross-group query gone) and a graph flagged as sharing; the program is
// identified, sized, set and dispatched, and nothing stays on the host.
TEST_F(StateObjectTest, ASharingNodeReachesTheHostRewritten) {
  const std::vector<std::uint8_t> shared = assembledContainer(dxilFixture("shared-records"));
  ASSERT_FALSE(shared.empty());
  CommandQueue* q = queue();
  const std::vector<std::string> before = hostObjectsLeft();
  const DxilLibraryDesc library = {shared.data(), 0, nullptr};
  SharingGraph g;
  StateObject* executable = create(
      kStateObjectExecutable, {subobject(Sub::kDxilLibrary, &library), subobject(Sub::kWorkGraph, &g.graph)});
  ASSERT_NE(executable, nullptr);
  const auto decoded = host->stateObject(executable->hostHandle);
  ASSERT_TRUE(decoded);
  EXPECT_NE(decoded->records.at(0).library, shared);
  const std::wstring text = hostLibraryText(*decoded, 0);
  EXPECT_NE(text.find(L"!{i32 0, i32 32, i32 2, i32 8}"), std::wstring::npos) << "the enlarged record";
  EXPECT_NE(text.find(L"!\"ORQ_WorkGraphRecord\""), std::wstring::npos);
  EXPECT_EQ(text.find(L"@dx.op.finishedCrossGroupSharing"), std::wstring::npos);
  const HostStateRecord& graph = decoded->records.at(1);
  EXPECT_EQ(graph.graph.flags, kGraphRecordSharing);
  EXPECT_EQ(graph.nodeShaders, std::vector<std::string>{"shared"});

  const ProgramIdentifier id = program(executable, L"Sharing");
  EXPECT_EQ(id.words[0], executable->hostHandle);
  EXPECT_EQ(id.words[3], kWorkGraphProgramTag);
  WorkGraphMemoryRequirements memory{};
  deviceEntry<void (*)(void*, void*, const wchar_t*, WorkGraphMemoryRequirements*)>(123)(handle(), executable,
                                                                                         L"Sharing", &memory);
  EXPECT_EQ(memory.minimumBytes, 4096u);
  EXPECT_EQ(memory.granularityBytes, 256u);

  const SetProgramDesc set = {kProgramWorkGraph, id, 1, 0x20000, 0x8000, 0x30000, 256, 32};
  std::uint8_t records[2 * 24];
  for (std::size_t i = 0; i < sizeof records; ++i) records[i] = std::uint8_t(i * 5 + 3);
  DispatchGraphDesc cpu{};
  cpu.mode = kGraphNodeCpuInput;
  cpu.nodeInput = {0, 2, records, 24};
  CommandList* l = list();
  void* api = harness->apiHandle(l);
  listEntry<void (*)(void*, const void*)>(73)(api, &set);
  listEntry<void (*)(void*, const void*)>(74)(api, &cpu);
  Wire expected;
  expected.record(0xCD, 88).u64(id.words[0], id.words[1], id.words[2], id.words[3], 0x20000, 0x8000, 0x30000,
                                256, 32);
  expected.u32(1, 0).record(0xCE, 24 + 24 + 48).u64(0).u32(0, 1).u32(0, 2).u64(24, 48);
  for (std::uint8_t b : records) expected.u8(b);
  EXPECT_EQ(execute(l, q), expected.bytes());
  EXPECT_EQ(listErrors(), std::vector<HRESULT>{});
  destroyNow(executable);
  EXPECT_TRUE(device().workGraphPrograms.empty());
  EXPECT_EQ(hostObjectsLeft(), before);
}

// A sharing rewrite the compiler steps lose fails the creation, rather
// than the host receiving the library as if it needed nothing.
TEST_F(StateObjectTest, ALostSharingRewriteFailsTheCreation) {
  // Another alignment keeps the library out of the variant cache.
  std::string text = dxilFixture("shared-records");
  const std::string type = "!9 = !{i32 0, i32 24, i32 2, i32 8}";
  text.replace(text.find(type), type.size(), "!9 = !{i32 0, i32 24, i32 2, i32 16}");
  const std::vector<std::uint8_t> shared = assembledContainer(text);
  ASSERT_FALSE(shared.empty());
  const DxilLibraryDesc library = {shared.data(), 0, nullptr};
  SharingGraph g;
  const std::vector<std::string> before = hostObjectsLeft();
  host->clearLog();
  orqDxcSetFault("Assembler.AssembleToContainer", ORQ_DXC_FAULT_RETURN, E_FAIL, 0);
  const HRESULT hr = createRaw(
      kStateObjectExecutable, {subobject(Sub::kDxilLibrary, &library), subobject(Sub::kWorkGraph, &g.graph)});
  orqDxcReset();
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_TRUE(host->calls(kCreateStateObjectOp).empty());
  EXPECT_EQ(hostObjectsLeft(), before);
  EXPECT_TRUE(device().workGraphPrograms.empty());
}

// A node library that shares nothing reaches the host as its ingress left
// it; once later additions are allowed every library is laid out for
// sharing, so the same library arrives with its records enlarged by the
// record-index word and the graph flagged.
TEST_F(StateObjectTest, ALibraryWithoutSharingPassesThroughUnchanged) {
  ORQ_CORPUS(nodes, "two_level_thread_node_array__two_level_thread_node_array_code_dxil.dxil");
  std::vector<std::uint8_t> ingress;
  ASSERT_EQ(
      shaderLibraryDxil(reinterpret_cast<const std::uint32_t*>(nodes.data()), ingress, nullptr, nullptr),
      S_OK);
  const DxilLibraryDesc library = {nodes.data(), 0, nullptr};
  const StateObjectConfigDesc additions = {0x4};
  ThreadGraph g;
  StateObject* plain = create(kStateObjectExecutable,
                              {subobject(Sub::kDxilLibrary, &library), subobject(Sub::kWorkGraph, &g.graph)});
  StateObject* extensible = create(
      kStateObjectExecutable, {subobject(Sub::kStateObjectConfig, &additions),
                               subobject(Sub::kDxilLibrary, &library), subobject(Sub::kWorkGraph, &g.graph)});
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(extensible, nullptr);
  const auto first = host->stateObject(plain->hostHandle), second = host->stateObject(extensible->hostHandle);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->records.at(0).library, ingress);
  EXPECT_EQ(first->records.at(1).graph.flags, 0u);
  EXPECT_EQ(second->records.at(2).graph.flags, kGraphRecordSharing);
  const std::wstring text = hostLibraryText(*second, 1);
  EXPECT_NE(text.find(L"%dx.types.NodeRecordInfo { i32 97, i32 24 }"), std::wstring::npos)
      << "20 bytes and the index";
  EXPECT_EQ(text.find(L"@dx.op.finishedCrossGroupSharing"), std::wstring::npos);
}

// A generic program of a corpus compute shader becomes a driver pipeline
// that setting the program binds; no host state object is made.
TEST_F(StateObjectTest, GenericProgramBindsItsPipeline) {
  ORQ_CORPUS(compute, "cs_cbv_layout_modern_uint32__cs_cbv_layout_modern_uint32_code_dxil.dxil");
  const RootSignatureSubobjectDesc global = {emptyRootSignature()};
  const DxilLibraryDesc library = {compute.data(), 0, nullptr};
  const wchar_t* const exports[] = {L"main"};
  const GenericProgramDesc generic = {L"Program", 1, exports, 0, nullptr};
  host->clearLog();
  StateObject* object = create(kStateObjectExecutable, {subobject(Sub::kGlobalRootSignature, &global),
                                                        subobject(Sub::kDxilLibrary, &library),
                                                        subobject(Sub::kGenericProgram, &generic)});
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->hostHandle, 0u);
  EXPECT_TRUE(host->calls(kCreateStateObjectOp).empty());
  ASSERT_EQ(object->genericPrograms.size(), 1u);
  const std::uint64_t pipeline = object->genericPrograms.begin()->second->hostHandle;
  const ProgramIdentifier id = program(object, L"Program");
  EXPECT_EQ(id.words[0], pipeline);
  EXPECT_EQ(id.words[1], 0u);
  EXPECT_EQ(id.words[2], device().transport.hostDevice());
  EXPECT_EQ(id.words[3], kGenericProgramTag);
  const ProgramIdentifier none = program(object, L"Other");
  EXPECT_EQ(none.words[0] | none.words[1] | none.words[2] | none.words[3], 0u);

  const SetProgramDesc set = {kProgramGeneric, id, 0, 0, 0, 0, 0, 0};
  CommandList* l = list();
  listEntry<void (*)(void*, const void*)>(73)(harness->apiHandle(l), &set);
  EXPECT_EQ(execute(l), Wire().record(0x6C, 16).u64(pipeline).bytes());
  EXPECT_EQ(listErrors(), std::vector<HRESULT>{});
  destroyNow(object);
  EXPECT_TRUE(device().genericPrograms.empty());

  // Two global root signatures and no association leave the program none.
  const RootSignatureSubobjectDesc otherGlobal = {emptyRootSignature()};
  create(kStateObjectExecutable,
         {subobject(Sub::kGlobalRootSignature, &global), subobject(Sub::kGlobalRootSignature, &otherGlobal),
          subobject(Sub::kDxilLibrary, &library), subobject(Sub::kGenericProgram, &generic)},
         E_INVALIDARG);
}

// Every host call of a creation, failed in turn: the creation fails with
// the host's answer and leaves nothing on the host or in the device's maps.
TEST_F(StateObjectTest, AFailedHostCallLeavesNothing) {
  ORQ_CORPUS(nodes, "two_level_thread_node_array__two_level_thread_node_array_code_dxil.dxil");
  ORQ_CORPUS(compute, "cs_cbv_layout_modern_uint32__cs_cbv_layout_modern_uint32_code_dxil.dxil");
  const DxilLibraryDesc nodeLibrary = {nodes.data(), 0, nullptr};
  ThreadGraph g;
  const RootSignatureSubobjectDesc global = {emptyRootSignature()};
  const DxilLibraryDesc computeLibrary = {compute.data(), 0, nullptr};
  const wchar_t* const exports[] = {L"main"};
  const GenericProgramDesc generic = {L"Program", 1, exports, 0, nullptr};

  const std::vector<StateSubobjectDesc> roads[] = {
      {subobject(Sub::kDxilLibrary, &nodeLibrary), subobject(Sub::kWorkGraph, &g.graph)},
      {subobject(Sub::kGlobalRootSignature, &global), subobject(Sub::kDxilLibrary, &computeLibrary),
       subobject(Sub::kGenericProgram, &generic)},
  };
  const std::vector<std::string> before = hostObjectsLeft();
  for (const auto& subobjects : roads) {
    host->clearLog();
    StateObject* made = create(kStateObjectExecutable, subobjects);
    ASSERT_NE(made, nullptr);
    std::vector<std::uint32_t> operations;
    for (const auto& call : host->log())
      if (call.operation) operations.push_back(call.operation);
    destroyNow(made);
    ASSERT_FALSE(operations.empty());
    std::map<std::uint32_t, int> seen;
    for (std::uint32_t operation : operations) {
      SCOPED_TRACE(operation);
      host->failOperation(operation,
                          {E_OUTOFMEMORY, HostService::FailureChannel::kReply, 1, {}, seen[operation]++});
      // Pipeline creation falls back past some failures; whatever the
      // outcome, a failure is the host's and nothing stays behind.
      const HRESULT hr = createRaw(kStateObjectExecutable, subobjects);
      EXPECT_TRUE(hr == S_OK || hr == E_OUTOFMEMORY) << std::hex << hr;
      host->clearFailures();
      EXPECT_EQ(hostObjectsLeft(), before);
      EXPECT_TRUE(device().workGraphPrograms.empty());
      EXPECT_TRUE(device().genericPrograms.empty());
    }
  }
}

// Threads asking two state objects that share the host's identifiers for
// the same exports get one identifier per export, while a third state
// object of the same library is created and destroyed beside them.
TEST_F(StateObjectTest, IdentifiersAreSharedAcrossThreads) {
  ORQ_CORPUS(shading, "static_sampler_rt_lib__static_sampler_rt_lib_code_dxil.dxil");
  const ExportDesc exports[] = {{L"RayGen", nullptr, 0}, {L"RayMiss", nullptr, 0}};
  const DxilLibraryDesc library = {shading.data(), 2, exports};
  const std::vector<StateSubobjectDesc> subobjects = {subobject(Sub::kDxilLibrary, &library)};
  StateObject* first = create(kStateObjectCollection, subobjects);
  StateObject* second = create(kStateObjectCollection, subobjects);
  ASSERT_TRUE(first && second);
  const wchar_t* const names[] = {L"RayGen", L"RayMiss"};
  std::vector<const std::uint8_t*> seen[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        seen[t].push_back(identifier(t % 2 ? first : second, names[i % 2]));
        if (t == 3 && i % 10 == 0) {
          const HRESULT hr = createRaw(kStateObjectCollection, subobjects);
          if (FAILED(hr)) seen[t].push_back(nullptr);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::uint8_t* gen = identifier(first, L"RayGen");
  const std::uint8_t* miss = identifier(first, L"RayMiss");
  ASSERT_TRUE(gen && miss);
  for (const auto& list : seen)
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_TRUE(list[i] == gen || list[i] == miss);
  EXPECT_EQ(identifier(second, L"RayGen"), gen);
  destroyNow(second);
  destroyNow(first);
  EXPECT_TRUE(device().shaderIdentifiers.empty());
}

// The writer stops at its limit: a record that ends exactly there fits,
// one byte more leaves the bytes as they were.
TEST(StateObjectProjection, PutsStopAtTheLimit) {
  Projection p;
  p.limit = 12;
  EXPECT_TRUE(p.put(std::uint64_t(1)));
  EXPECT_FALSE(p.put(std::uint64_t(2)));
  EXPECT_EQ(p.bytes.size(), 8u);
  EXPECT_TRUE(p.put(std::uint32_t(3)));
  EXPECT_FALSE(p.name(L"a"));
  EXPECT_EQ(p.bytes.size(), 12u);
  Projection names;
  EXPECT_TRUE(names.name(nullptr));
  EXPECT_EQ(names.bytes, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(names.exports(0, nullptr));
  EXPECT_FALSE(names.exports(1, nullptr));
  EXPECT_EQ(names.bytes.size(), 8u);
  std::string utf8;
  EXPECT_TRUE(exportName(L"\u00e9t\u00e9", utf8));
  EXPECT_EQ(utf8, "\xc3\xa9t\xc3\xa9");
  std::wstring longest(0x3FFFFF, L'n');
  EXPECT_TRUE(exportName(longest.c_str(), utf8));
  EXPECT_EQ(utf8.size(), 0x3FFFFFu);
  longest.push_back(L'n');
  EXPECT_FALSE(exportName(longest.c_str(), utf8));
}

}  // namespace
}  // namespace orq::ddi::test
