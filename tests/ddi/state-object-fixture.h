// State objects through the DDI tables on the runtime harness: a device of
// the newest build the capability words open, its device, list and queue
// tables, state objects made through the size and create slots, and the
// corpus containers and graphs the tests describe.
#pragma once

#include <filesystem>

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
    ASSERT_EQ(harness->fillTable(kTableDevice, deviceSlots * sizeof(void*), deviceTable), S_OK);
    ASSERT_EQ(harness->fillTable(kTableCommandList, 600, listTable), S_OK);
    ASSERT_EQ(harness->fillTable(kTableCommandQueue, 56, queueTable), S_OK);
  }

  template <class Fn>
  Fn dev(std::size_t slot) {
    return reinterpret_cast<Fn>(deviceTable.at(slot));
  }
  template <class Fn>
  Fn lst(std::size_t slot) {
    return reinterpret_cast<Fn>(listTable.at(slot));
  }
  void* handle() { return runtimeDevice->memory; }

  // A state object made through the size and create slots (or the add
  // slots with a parent), destroyed at the end of the test.
  StateObject* create(std::uint32_t type, const std::vector<StateSubobjectDesc>& subobjects,
                      HRESULT expected = S_OK, StateObject* parent = nullptr) {
    const CreateStateObjectArgs args = {type, std::uint32_t(subobjects.size()), subobjects.data()};
    const AddToStateObjectArgs addition = {type, args.subobjectCount, args.subobjects, parent};
    const SIZE_T bytes = parent ? dev<SIZE_T (*)(void*, const void*)>(115)(handle(), &addition)
                                : dev<SIZE_T (*)(void*, const void*)>(105)(handle(), &args);
    EXPECT_EQ(bytes, kStateObjectBytes);
    void* memory = harness->allocateObject(bytes);
    const HRESULT hr =
        parent ? dev<HRESULT (*)(void*, const void*, void*, void*)>(116)(handle(), &addition, memory, nullptr)
               : dev<HRESULT (*)(void*, const void*, void*, void*)>(106)(handle(), &args, memory, nullptr);
    EXPECT_EQ(hr, expected);
    if (FAILED(hr)) return nullptr;
    return track<StateObject>(memory,
                              [this](StateObject* s) { dev<void (*)(void*, void*)>(107)(handle(), s); });
  }

  // A root signature without parameters, destroyed at the end of the test.
  RootSignature* emptyRootSignature() {
    const RootSignatureDescription11 empty{};
    CreateRootSignatureArgs args{};
    args.version = kRootSignatureVersion11;
    args.description11 = &empty;
    void* memory = harness->allocateObject(sizeof(RootSignature));
    EXPECT_EQ(createRootSignature(&device(), &args, memory), S_OK);
    return track<RootSignature>(memory, [this](RootSignature* r) { destroyRootSignature(&device(), r); });
  }

  // A creation whose object, if made, is destroyed at once.
  HRESULT createRaw(std::uint32_t type, const std::vector<StateSubobjectDesc>& subobjects) {
    const CreateStateObjectArgs args = {type, std::uint32_t(subobjects.size()), subobjects.data()};
    void* memory = harness->allocateObject(kStateObjectBytes);
    const HRESULT hr =
        dev<HRESULT (*)(void*, const void*, void*, void*)>(106)(handle(), &args, memory, nullptr);
    if (SUCCEEDED(hr)) dev<void (*)(void*, void*)>(107)(handle(), memory);
    return hr;
  }

  const std::uint8_t* identifier(StateObject* object, const wchar_t* name) {
    return static_cast<const std::uint8_t*>(
        dev<const void* (*)(void*, void*, const wchar_t*)>(110)(handle(), object, name));
  }
  UINT64 stackSize(StateObject* object, const wchar_t* name) {
    return dev<UINT64 (*)(void*, void*, const wchar_t*)>(111)(handle(), object, name);
  }
  ProgramIdentifier program(StateObject* object, const wchar_t* name) {
    return dev<ProgramIdentifier (*)(void*, void*, const wchar_t*)>(122)(handle(), object, name);
  }

  // Closes and executes a list, on a queue of its own unless one is given;
  // the stream the host executed.
  std::vector<std::uint8_t> execute(CommandList* l, CommandQueue* q = nullptr) {
    lst<void (*)(void*)>(0)(l);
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

  std::vector<void*> deviceTable, listTable, queueTable;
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
