// State objects through the fault sweep: creation on the description and
// generic-program roads, an addition, collections kept for linking and
// included by a pipeline, and the identifier queries, each run once per
// host call, compiler call and driver allocation it makes, with that one
// failing. After every run the device-wide maps of identifiers, programs
// and pipelines are empty again once the state objects are gone.
#include <gtest/gtest.h>

#include "tests/ddi/failing-allocator.h"
#include "tests/ddi/fault-sweep.h"
#include "tests/ddi/state-object-fixture.h"

namespace orq::ddi::test {
namespace {

using orq::test::Fault;
using orq::test::FaultForm;
using orq::test::UncountedAllocations;

// Below the work-graph builds a collection's libraries keep their runtime
// data through ingress, so that they are kept for linking.
constexpr std::uint64_t kLinkingA = kA | 0x400 | 0x3B8000000ull | (1ull << 13);
constexpr UINT kLinkingDeviceSlots = 122;

class StateObjectSweepTest : public StateObjectTest {
 protected:
  struct Sweep {
    std::function<void()> prepare = [] {};
    std::function<HRESULT()> act;
    std::function<HRESULT(const Fault&)> answer = nullptr;
    std::uint64_t a = kStateA;
    UINT deviceSlots = 128;
  };

  orq::test::SweepCounts sweep(const Sweep& s) {
    orq::test::SweepScenario scenario;
    scenario.begin = [this, s] {
      freshWorld(s.a, s.deviceSlots);
      s.prepare();
      return orq::test::SweepWorld{host.get(), harness.get(), [this] { return hostObjectsLeft(); }};
    };
    scenario.act = s.act;
    scenario.end = [this](bool) {
      destroyTracked();
      EXPECT_TRUE(device().shaderIdentifiers.empty()) << "identifiers outlived their state objects";
      EXPECT_TRUE(device().workGraphPrograms.empty()) << "programs outlived their state objects";
      EXPECT_TRUE(device().genericPrograms.empty()) << "pipelines outlived their state objects";
    };
    scenario.answer = s.answer;
    // The variants an entry asks for are kept process-wide after one run;
    // the sweep fails what every later run still calls.
    scenario.begin();
    EXPECT_EQ(scenario.act(), S_OK);
    scenario.end(true);
    return orq::test::runFaultSweep(scenario);
  }

  // A fresh host and device for each run; the last run's world stays
  // readable until here.
  void freshWorld(std::uint64_t a, UINT deviceSlots) {
    stop();
    host = std::make_shared<sim::HostService>();
    sim.reset();
    sim.setHostModel(host);
    open(a, kStateB, deviceSlots);
  }

  // A creation or addition through the table's slots, the object's memory
  // the runtime's; what it made is destroyed at the end of the run.
  HRESULT made(std::uint32_t type, const std::vector<StateSubobjectDesc>& subobjects,
               StateObject* parent = nullptr, StateObject** out = nullptr) {
    const CreateStateObjectArgs args = {type, std::uint32_t(subobjects.size()), subobjects.data()};
    const AddToStateObjectArgs addition = {type, args.subobjectCount, args.subobjects, parent};
    void* memory = nullptr;
    {
      const UncountedAllocations runtime;
      memory = harness->allocateObject(kStateObjectBytes);
    }
    using Create = HRESULT (*)(void*, const void*, void*, void*);
    const HRESULT hr = parent ? deviceEntry<Create>(116)(handle(), &addition, memory, nullptr)
                              : deviceEntry<Create>(106)(handle(), &args, memory, nullptr);
    const UncountedAllocations runtime;
    if (SUCCEEDED(hr)) {
      auto* object = track<StateObject>(
          memory, [this](StateObject* s) { deviceEntry<void (*)(void*, void*)>(107)(handle(), s); });
      if (out) *out = object;
    }
    return hr;
  }

  // What an entry without a result reported through set-error.
  template <class Call>
  HRESULT reported(Call&& call) {
    std::size_t before = 0;
    {
      const UncountedAllocations runtime;
      before = harness->records().size();
    }
    call();
    const UncountedAllocations runtime;
    const auto records = harness->records();
    for (std::size_t i = before; i < records.size(); ++i)
      if (records[i].callback == Callback::kSetError) return records[i].result;
    return S_OK;
  }

  // The entry's own answer when it reported nothing: a missing result is a
  // failure the sweep did not expect.
  template <class Call>
  HRESULT answered(Call&& call) {
    bool ok = false;
    const HRESULT hr = reported([&] { ok = call(); });
    return FAILED(hr) ? hr : ok ? S_OK : E_UNEXPECTED;
  }
};

// Failures a creation meets while its compiler steps only narrow what is
// kept: a library that cannot be reduced is kept whole or not at all.
HRESULT absorbsCompilerFaults(const Fault& fault) {
  if (fault.form == FaultForm::kCompilerDefinitive || fault.form == FaultForm::kCompilerTransient)
    return S_OK;
  return orq::test::defaultFaultAnswer(fault);
}

// A generic program's shaders come through ingress, whose failure the
// creation answers; its pipeline goes on without the query variant the
// host would not publish.
HRESULT genericProgramAnswer(const Fault& fault) {
  if (fault.form == FaultForm::kCompilerDefinitive || fault.form == FaultForm::kCompilerTransient)
    return orq::test::compilerFaultCode(fault);
  if (fault.form == FaultForm::kHostStatus && fault.call == "0x10022") return S_OK;
  return orq::test::defaultFaultAnswer(fault);
}

TEST_F(StateObjectSweepTest, RaytracingPipelinesAndAdditions) {
  const RaytracingPipelineDescription description;
  if (!description.present()) return;
  const std::vector<StateSubobjectDesc> pipeline = description.subobjects();
  {
    SCOPED_TRACE("creation");
    const auto counts = sweep({.act = [&] { return made(kStateObjectRaytracingPipeline, pipeline); }});
    EXPECT_GT(counts.hostCalls, 0u);
    EXPECT_GT(counts.allocations, 0u);
  }

  const std::vector<StateSubobjectDesc> addition = description.addition();
  StateObject* parent = nullptr;
  auto withParent = [&] {
    ASSERT_EQ(made(kStateObjectRaytracingPipeline, pipeline, nullptr, &parent), S_OK);
    // The parent's identifiers are shared with the addition's store.
    ASSERT_NE(identifier(parent, L"RayGen"), nullptr);
  };
  SCOPED_TRACE("addition");
  sweep(
      {.prepare = withParent, .act = [&] { return made(kStateObjectRaytracingPipeline, addition, parent); }});
}

// A collection that allows dependencies keeps its library reduced to the
// export it lists (through the compiler's linker); a pipeline that includes
// it under another name reduces it again.
TEST_F(StateObjectSweepTest, CollectionsKeptForLinkingAndIncluded) {
  ORQ_CORPUS(shading, "static_sampler_rt_lib__static_sampler_rt_lib_code_dxil.dxil");
  const StateObjectConfigDesc dependencies = {0x1};
  const ExportDesc exports[] = {{L"RayGen", nullptr, 0}, {L"RayMiss", nullptr, 0}};
  const DxilLibraryDesc library = {shading.data(), 2, exports};
  const HitGroupDesc procedural = {L"Procedural", 1, L"AnyHit", L"RayClosest1", L"Intersect", 0};
  const ExportSummaryEntry unresolved = {L"RayGen", L"\x01?RayGen@@YAXXZ", 0, nullptr, 1};
  const ExportSummaryDesc summary = {1, &unresolved, 1};
  const std::vector<StateSubobjectDesc> collection = {
      subobject(Sub::kStateObjectConfig, &dependencies), subobject(Sub::kDxilLibrary, &library),
      subobject(Sub::kHitGroup, &procedural), subobject(Sub::kExportSummary, &summary)};
  {
    SCOPED_TRACE("collection");
    const auto counts = sweep({.act = [&] { return made(kStateObjectCollection, collection); },
                               .answer = absorbsCompilerFaults,
                               .a = kLinkingA,
                               .deviceSlots = kLinkingDeviceSlots});
    EXPECT_GT(counts.compilerCalls, 0u) << "the reduction links";
  }

  StateObject* kept = nullptr;
  const ExportDesc renamed[] = {{L"FirstGen", L"RayGen", 0}};
  ExistingCollectionDesc included = {nullptr, 1, renamed};
  const std::vector<StateSubobjectDesc> pipeline = {subobject(Sub::kExistingCollection, &included),
                                                    subobject(Sub::kStateObjectConfig, &dependencies)};
  SCOPED_TRACE("included");
  sweep({.prepare =
             [&] {
               ASSERT_EQ(made(kStateObjectCollection, collection, nullptr, &kept), S_OK);
               included.collection = kept;
             },
         .act = [&] { return made(kStateObjectRaytracingPipeline, pipeline); },
         .answer = absorbsCompilerFaults,
         .a = kLinkingA,
         .deviceSlots = kLinkingDeviceSlots});
}

TEST_F(StateObjectSweepTest, WorkGraphsAndGenericPrograms) {
  ORQ_CORPUS(nodes, "two_level_thread_node_array__two_level_thread_node_array_code_dxil.dxil");
  ORQ_CORPUS(compute, "cs_cbv_layout_modern_uint32__cs_cbv_layout_modern_uint32_code_dxil.dxil");
  const DxilLibraryDesc nodeLibrary = {nodes.data(), 0, nullptr};
  ThreadGraph g;
  const std::vector<StateSubobjectDesc> graph = {subobject(Sub::kDxilLibrary, &nodeLibrary),
                                                 subobject(Sub::kWorkGraph, &g.graph)};
  {
    SCOPED_TRACE("work graph");
    const auto counts = sweep({.act = [&] { return made(kStateObjectExecutable, graph); }});
    EXPECT_GT(counts.allocations, 0u);
  }

  // An addition with a second program keeps the parent's and registers
  // its own after them.
  const StateObjectConfigDesc additions = {0x4};
  const std::vector<StateSubobjectDesc> extensible = {subobject(Sub::kStateObjectConfig, &additions),
                                                      subobject(Sub::kDxilLibrary, &nodeLibrary),
                                                      subobject(Sub::kWorkGraph, &g.graph)};
  ThreadGraph second;
  second.graph.programName = L"Second";
  const std::vector<StateSubobjectDesc> addition = {subobject(Sub::kDxilLibrary, &nodeLibrary),
                                                    subobject(Sub::kWorkGraph, &second.graph)};
  StateObject* parent = nullptr;
  {
    SCOPED_TRACE("work-graph addition");
    sweep({.prepare = [&] { ASSERT_EQ(made(kStateObjectExecutable, extensible, nullptr, &parent), S_OK); },
           .act = [&] { return made(kStateObjectExecutable, addition, parent); }});
  }

  RootSignatureSubobjectDesc global = {};
  const DxilLibraryDesc computeLibrary = {compute.data(), 0, nullptr};
  const wchar_t* const exports[] = {L"main"};
  const GenericProgramDesc generic = {L"Program", 1, exports, 0, nullptr};
  const std::vector<StateSubobjectDesc> program = {subobject(Sub::kGlobalRootSignature, &global),
                                                   subobject(Sub::kDxilLibrary, &computeLibrary),
                                                   subobject(Sub::kGenericProgram, &generic)};
  {
    SCOPED_TRACE("generic program");
    const auto counts = sweep({.prepare = [&] { global.rootSignature = emptyRootSignature(); },
                               .act = [&] { return made(kStateObjectExecutable, program); },
                               .answer = genericProgramAnswer});
    EXPECT_GT(counts.hostCalls, 0u) << "the program's pipeline";
  }
  // An addition of another program shares the parent's pipelines.
  const GenericProgramDesc other = {L"Other", 1, exports, 0, nullptr};
  const std::vector<StateSubobjectDesc> another = {subobject(Sub::kGlobalRootSignature, &global),
                                                   subobject(Sub::kDxilLibrary, &computeLibrary),
                                                   subobject(Sub::kGenericProgram, &other)};
  SCOPED_TRACE("generic-program addition");
  sweep({.prepare =
             [&] {
               global.rootSignature = emptyRootSignature();
               ASSERT_EQ(made(kStateObjectExecutable, program, nullptr, &parent), S_OK);
             },
         .act = [&] { return made(kStateObjectExecutable, another, parent); },
         .answer = genericProgramAnswer});
}

// The queries of a finished state object; each answers what it reported.
TEST_F(StateObjectSweepTest, IdentifiersStackSizesAndProgramMemory) {
  ORQ_CORPUS(shading, "static_sampler_rt_lib__static_sampler_rt_lib_code_dxil.dxil");
  ORQ_CORPUS(nodes, "two_level_thread_node_array__two_level_thread_node_array_code_dxil.dxil");
  const ExportDesc exports[] = {{L"RayGen", nullptr, 0}, {L"RayMiss", nullptr, 0}};
  const DxilLibraryDesc library = {shading.data(), 2, exports};
  const std::vector<StateSubobjectDesc> collection = {subobject(Sub::kDxilLibrary, &library)};
  StateObject* first = nullptr;
  StateObject* second = nullptr;
  auto twoCollections = [&] {
    ASSERT_EQ(made(kStateObjectCollection, collection, nullptr, &first), S_OK);
    ASSERT_EQ(made(kStateObjectCollection, collection, nullptr, &second), S_OK);
  };
  {
    SCOPED_TRACE("shader identifier");
    sweep({.prepare = twoCollections,
           .act = [&] { return answered([&] { return identifier(first, L"RayGen") != nullptr; }); }});
  }
  {
    // The second store takes the identifier the first one shares.
    SCOPED_TRACE("shared shader identifier");
    sweep({.prepare =
               [&] {
                 twoCollections();
                 ASSERT_NE(identifier(first, L"RayGen"), nullptr);
               },
           .act =
               [&] {
                 return answered(
                     [&] { return identifier(second, L"RayGen") == identifier(first, L"RayGen"); });
               }});
  }
  {
    SCOPED_TRACE("stack size");
    sweep({.prepare = twoCollections,
           .act = [&] { return answered([&] { return stackSize(first, L"RayMiss") != 0xFFFFFFFFu; }); }});
  }

  const DxilLibraryDesc nodeLibrary = {nodes.data(), 0, nullptr};
  ThreadGraph g;
  const std::vector<StateSubobjectDesc> graph = {subobject(Sub::kDxilLibrary, &nodeLibrary),
                                                 subobject(Sub::kWorkGraph, &g.graph)};
  StateObject* executable = nullptr;
  auto withGraph = [&] { ASSERT_EQ(made(kStateObjectExecutable, graph, nullptr, &executable), S_OK); };
  {
    SCOPED_TRACE("program identifier");
    sweep({.prepare = withGraph, .act = [&] {
             return answered([&] { return program(executable, L"Graph").words[3] == kWorkGraphProgramTag; });
           }});
  }
  SCOPED_TRACE("work-graph memory");
  sweep({.prepare = withGraph, .act = [&] {
           return answered([&] {
             WorkGraphMemoryRequirements memory{};
             deviceEntry<void (*)(void*, void*, const wchar_t*, WorkGraphMemoryRequirements*)>(123)(
                 handle(), executable, L"Graph", &memory);
             return memory.minimumBytes != 0;
           });
         }});
}

}  // namespace
}  // namespace orq::ddi::test
