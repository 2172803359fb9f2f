// State objects through the DDI tables on the runtime harness: a device of
// the newest build the capability words open, its device, list and queue
// tables, state objects made through the size and create slots, and the
// corpus containers and graphs the tests describe.
#pragma once

#include <filesystem>
#include <vector>

#include "driver/ddi/ddi-shaders-pipeline.h"
#include "driver/ddi/ddi-shaders-root.h"
#include "driver/ddi/ddi-state-object.h"
#include "oracle/test-corpus.h"
#include "tests/ddi/host-objects.h"
#include "tests/ddi/recording-fixture.h"

namespace orq::ddi::test {

using namespace orq::oracle;
using sim::HostStateRecord;

inline constexpr std::uint64_t kStateA = kA | 0x400 | 0xCFB8000000ull | (1ull << 13);
inline constexpr std::uint64_t kStateB = kB | 0x40;
inline constexpr std::uint32_t kCreateStateObjectOp = 0x10029, kQueryStateObjectOp = 0x1002A;

using Sub = orq::StateSubobject;

inline StateSubobjectDesc subobject(Sub type, const void* record) {
  return {std::uint32_t(type), record};
}

class StateObjectTest : public RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    open(kStateA, kStateB);
  }
  // A device of the newest build the capability words open; its device
  // table holds deviceSlots entries.
  void open(std::uint64_t a, std::uint64_t b, UINT deviceSlots = 128) {
    start(a, b);
    fillTables(UINT(deviceSlots * sizeof(void*)));
  }

  void* handle() { return runtimeDevice->memory; }

  // A state object made through the size and create slots (or the add
  // slots with a parent), destroyed at the end of the test.
  StateObject* create(std::uint32_t type, const std::vector<StateSubobjectDesc>& subobjects,
                      HRESULT expected = S_OK, StateObject* parent = nullptr) {
    const CreateStateObjectArgs args = {type, std::uint32_t(subobjects.size()), subobjects.data()};
    const AddToStateObjectArgs addition = {type, args.subobjectCount, args.subobjects, parent};
    const SIZE_T bytes = parent ? deviceEntry<SIZE_T (*)(void*, const void*)>(115)(handle(), &addition)
                                : deviceEntry<SIZE_T (*)(void*, const void*)>(105)(handle(), &args);
    EXPECT_EQ(bytes, kStateObjectBytes);
    void* memory = harness->allocateObject(bytes);
    const HRESULT hr = parent ? deviceEntry<HRESULT (*)(void*, const void*, void*, void*)>(116)(
                                    handle(), &addition, memory, nullptr)
                              : deviceEntry<HRESULT (*)(void*, const void*, void*, void*)>(106)(
                                    handle(), &args, memory, nullptr);
    EXPECT_EQ(hr, expected);
    if (FAILED(hr)) return nullptr;
    return track<StateObject>(
        memory, [this](StateObject* s) { deviceEntry<void (*)(void*, void*)>(107)(handle(), s); });
  }

  // A root signature without parameters, destroyed at the end of the test.
  RootSignature* emptyRootSignature() { return rootSignature({}); }
  // A root signature of the description, destroyed at the end of the test.
  RootSignature* rootSignature(const RootSignatureDescription11& description) {
    CreateRootSignatureArgs args{};
    args.version = kRootSignatureVersion11;
    args.description11 = &description;
    void* memory = harness->allocateObject(sizeof(RootSignature));
    EXPECT_EQ(createRootSignature(&device(), &args, memory), S_OK);
    return track<RootSignature>(memory, [this](RootSignature* r) { destroyRootSignature(&device(), r); });
  }

  // A creation whose object, if made, is destroyed at once.
  HRESULT createRaw(std::uint32_t type, const std::vector<StateSubobjectDesc>& subobjects) {
    const CreateStateObjectArgs args = {type, std::uint32_t(subobjects.size()), subobjects.data()};
    void* memory = harness->allocateObject(kStateObjectBytes);
    const HRESULT hr =
        deviceEntry<HRESULT (*)(void*, const void*, void*, void*)>(106)(handle(), &args, memory, nullptr);
    if (SUCCEEDED(hr)) deviceEntry<void (*)(void*, void*)>(107)(handle(), memory);
    return hr;
  }

  const std::uint8_t* identifier(StateObject* object, const wchar_t* name) {
    return static_cast<const std::uint8_t*>(
        deviceEntry<const void* (*)(void*, void*, const wchar_t*)>(110)(handle(), object, name));
  }
  UINT64 stackSize(StateObject* object, const wchar_t* name) {
    return deviceEntry<UINT64 (*)(void*, void*, const wchar_t*)>(111)(handle(), object, name);
  }
  ProgramIdentifier program(StateObject* object, const wchar_t* name) {
    return deviceEntry<ProgramIdentifier (*)(void*, void*, const wchar_t*)>(122)(handle(), object, name);
  }

  // Closes and executes a list, on a queue of its own unless one is given;
  // the stream the host executed.
  std::vector<std::uint8_t> execute(CommandList* l, CommandQueue* q = nullptr) {
    listEntry<void (*)(void*)>(0)(l);
    if (!q) q = queue();
    void* const lists[1] = {l};
    reinterpret_cast<void (*)(void*, UINT, void* const*)>(queueTable[0])(q, 1, lists);
    const auto submissions = host->submissions();
    EXPECT_FALSE(submissions.empty());
    return submissions.empty() || submissions.back().streams.empty() ? std::vector<std::uint8_t>{}
                                                                     : submissions.back().streams.back();
  }

  // What the host holds beyond the shader objects its cache keeps.
  std::vector<std::string> hostObjectsLeft() {
    return hostObjectsBeyondCache(host->leakedObjects(), device().transport.cachedShaderObjects());
  }
};

inline Bytes corpusContainer(const char* name) {
  const auto path = corpusDirectory(Corpus::Containers) / name;
  return std::filesystem::exists(path) ? readBytes(path) : Bytes{};
}

#define ORQ_CORPUS(var, file)                \
  const Bytes var = corpusContainer(file);   \
  if (var.empty()) {                         \
    reportMissingCorpus(Corpus::Containers); \
    return;                                  \
  }

// The corpus's ray-tracing pipeline: a shading library whose closest-hit
// export is renamed, a second ray-generation library, a hit group, the
// shader and pipeline configurations and the bit that allows additions;
// and the library with its own root-signature subobject that an addition
// brings. The descriptions point into each other and into the containers:
// not copied.
struct RaytracingPipelineDescription {
  static constexpr const char* kShadingFile = "static_sampler_rt_lib__static_sampler_rt_lib_code_dxil.dxil";
  static constexpr const char* kRaygenFile = "dummy_raygen__dummy_raygen_code_dxil.dxil";
  static constexpr const char* kEmbeddedFile =
      "embedded_root_signature_subobject_rt__embedded_root_signature_subobject_rt_code_dxil.dxil";

  RaytracingPipelineDescription()
      : shading(corpusContainer(kShadingFile)),
        raygen(corpusContainer(kRaygenFile)),
        embedded(corpusContainer(kEmbeddedFile)),
        shadingLibrary{shading.data(), 3, shadingExports},
        raygenLibrary{raygen.data(), 1, raygenExports},
        embeddedLibrary{embedded.data(), 1, embeddedExports} {}
  RaytracingPipelineDescription(const RaytracingPipelineDescription&) = delete;
  RaytracingPipelineDescription& operator=(const RaytracingPipelineDescription&) = delete;

  // Whether the corpus holds the three libraries; where it does not, the
  // running test is reported so and returns.
  bool present() const {
    if (!shading.empty() && !raygen.empty() && !embedded.empty()) return true;
    reportMissingCorpus(Corpus::Containers);
    return false;
  }

  // The pipeline's subobjects, the configuration first.
  std::vector<StateSubobjectDesc> subobjects() const {
    return {subobject(Sub::kStateObjectConfig, &config),
            subobject(Sub::kDxilLibrary, &shadingLibrary),
            subobject(Sub::kDxilLibrary, &raygenLibrary),
            subobject(Sub::kHitGroup, &hitGroup),
            subobject(Sub::kRaytracingShaderConfig, &shaderConfig),
            subobject(Sub::kRaytracingPipelineConfig, &pipelineConfig)};
  }
  // An addition of the embedded library alone.
  std::vector<StateSubobjectDesc> addition() const {
    return {subobject(Sub::kDxilLibrary, &embeddedLibrary)};
  }

  const Bytes shading, raygen, embedded;
  const ExportDesc shadingExports[3] = {
      {L"RayGen", nullptr, 0}, {L"RayMiss", nullptr, 0}, {L"Closest", L"RayClosest1", 0}};
  const ExportDesc raygenExports[1] = {{L"SecondGen", L"main", 0}};
  const ExportDesc embeddedExports[1] = {{L"ThirdGen", L"main", 0}};
  const DxilLibraryDesc shadingLibrary, raygenLibrary, embeddedLibrary;
  const HitGroupDesc hitGroup = {L"Hit", 0, nullptr, L"Closest", nullptr, 7};
  const RaytracingShaderConfigDesc shaderConfig = {32, 8};
  const RaytracingPipelineConfigDesc pipelineConfig = {2, 0x100};
  const StateObjectConfigDesc config = {0x4};
};

// The nodes of the corpus's two-level thread graph: an entry node whose
// two outputs feed one thread node each.
struct ThreadGraph {
  NodeDesc entry{}, first{}, second{};
  ThreadLaunchProperties entryProps{}, firstProps{}, secondProps{};
  NodeOutputDesc outputs[2] = {};
  NodeListEntry toFirst{}, toSecond{}, nodes[3] = {}, entryPoints{};
  WorkGraphDesc graph{};

  ThreadGraph() {
    auto node = [](NodeDesc& n, ThreadLaunchProperties& p, const wchar_t* name, UINT recordBytes) {
      p.head = {name, 0, 0, FALSE, {1, 2}, recordBytes};
      p.a = 1;
      p.b = 1;
      n = {0, 0, name, kLaunchThread, &p};
    };
    node(entry, entryProps, L"EntryNode", 16);
    node(first, firstProps, L"Thread0", 8);
    node(second, secondProps, L"Thread1", 8);
    toFirst = {&first, nullptr};
    toSecond = {&second, nullptr};
    outputs[0].name = L"Thread0";
    outputs[0].targets = &toFirst;
    outputs[1].name = L"Thread1";
    outputs[1].targets = &toSecond;
    entryProps.outputCount = 2;
    entryProps.outputs = outputs;
    nodes[0] = {&entry, &nodes[1]};
    nodes[1] = {&first, &nodes[2]};
    nodes[2] = {&second, nullptr};
    entryPoints = {&entry, nullptr};
    graph = {L"Graph", 0, 0, 3, nodes, 1, &entryPoints};
  }
};

}  // namespace orq::ddi::test
