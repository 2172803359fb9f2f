// Pipeline libraries: pipelines stored, serialized and found again in a
// fresh device; the version each content needs; and one refusal per class
// of corruption of the library blob.
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-shaders-library.h"
#include "tests/ddi/failing-allocator.h"
#include "tests/ddi/fault-sweep.h"
#include "tests/ddi/pipeline-fixture.h"

namespace orq::ddi::test {
namespace {

// The blob layout as the test reads it.
constexpr std::size_t kHeader = 48, kEntryHeader = 16, kShortDescription = 3920, kDescription = 3928;
// A stage record starts with the DXIL size, the signature count, the stream-output-only word and a
// reserved word. The stream-output tables follow at byte 16, and the DXIL itself begins at byte
// 4640.
constexpr std::size_t kStageHeader = 16, kStageRecord = 4640;

// Copies bytes because a field of the blob need not be aligned for its type. There is no bounds
// check: the caller keeps all four bytes inside the blob.
void put32(Bytes& blob, std::size_t at, std::uint32_t value) {
  std::memcpy(blob.data() + at, &value, 4);
}
std::uint32_t get32(const Bytes& blob, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, blob.data() + at, 4);
  return value;
}

class LibraryTest : public PipelineTest {
 protected:
  // Loads a blob, or makes an empty library when none is given. The memory is returned and its
  // destruction queued even when a refusal is expected, so the driver has to leave a refused
  // library in a state that can be inspected and destroyed.
  PipelineLibrary* library(const Bytes& blob = {}, HRESULT expected = S_OK) {
    CreatePipelineLibraryArgs args{blob.size(), blob.empty() ? nullptr : blob.data()};
    EXPECT_EQ(pipelineLibrarySize(device, &args), kPipelineLibraryBytes);
    void* memory = harness->allocateObject(kPipelineLibraryBytes);
    EXPECT_EQ(createPipelineLibrary(device, &args, memory), expected);
    destroyers.push_back([this, memory] { destroyPipelineLibrary(device, memory); });
    return static_cast<PipelineLibrary*>(memory);
  }

  // The size has to be asked for right before writing, with no pipeline added in between;
  // otherwise the driver refuses to write.
  Bytes serialize(PipelineLibrary* library) {
    const SIZE_T size = serializedLibrarySize(device, library);
    Bytes blob(size);
    EXPECT_EQ(serializeLibrary(device, library, blob.data()), S_OK);
    return blob;
  }

  // A graphics pipeline with an input layout and its vertex shader's outputs.
  // rasterizer0010: with the oldest rasterizer, whose depth bias is an
  // integer, the description's last two words stay zero.
  Pipeline* graphics(RootSignature* root, std::uint32_t seed, std::uint32_t flags = 0,
                     bool rasterizer0010 = false) {
    // Two outputs, which the reload test later finds again as the vertex shader's signature count.
    const std::vector<SignatureEntry> outputs = {{1, 0, 0xF, 0, 0, 0}, {0, 1, 0x3, 0, 0, 0}};
    // Uses two container numbers, seed and seed + 1, so callers must leave a gap between seeds;
    // the tests keep them at least ten apart.
    CreatePipelineArgs0099 args =
        graphicsArgs(root, shader(ShaderStage::Vertex, shaderContainer(seed), outputs),
                     shader(ShaderStage::Pixel, shaderContainer(seed + 1)));
    // The offset 12 of the second element is read back after a reload, which a layout of zeros
    // could not satisfy.
    const InputElement elements[2] = {{0, 0, 6, 0, 0, 0}, {1, 12, 16, 1, 1, 1}};
    CreateElementLayoutArgs layoutArgs{elements, 2, {}};
    void* layout = harness->allocateObject(elementLayoutSize(device, &layoutArgs));
    createElementLayout(device, &layoutArgs, layout);
    args.inputLayout = layout;
    args.flags = flags;
    if (rasterizer0010) {
      RasterizerDescription0010 old{};
      old.fillMode = 3;
      old.cullMode = 1;
      // Replaces the state that graphicsArgs supplied, so it has to come before the pipeline is
      // made.
      args.rasterizerState = harness->allocateObject(rasterizerStateSize(device, &old));
      createRasterizerState(device, &old, args.rasterizerState);
    }
    return pipeline(args);
  }
  Pipeline* compute(RootSignature* root, std::uint32_t seed) {
    CreatePipelineArgs0099 args{};
    args.rootSignature = root;
    args.computeShader = shader(ShaderStage::Compute, shaderContainer(seed));
    return pipeline(args);
  }

  // A one-entry library of a graphics pipeline, serialized, with the offsets
  // of its records.
  struct OneEntry {
    // The offsets count from the start of the blob and hold for its first entry only.
    Bytes blob;
    std::size_t description, root, stage;
  };
  OneEntry oneEntry() {
    RootSignature* root = emptyRootSignature();
    PipelineLibrary* lib = library();
    EXPECT_EQ(addPipelineToLibrary(device, lib, graphics(root, 10), 7), S_OK);
    // The description starts at 48 + 16 = 64. The other two offsets depend on the version and the
    // root blob, so they are filled in below.
    OneEntry e{serialize(lib), kHeader + kEntryHeader, 0, 0};
    // The version at byte 8 tells which description was stored: version 2 puts the root blob at 64
    // + 3920 = 3984, version 3 at 64 + 3928 = 3992.
    e.root = e.description + (get32(e.blob, 8) == 2 ? kShortDescription : kDescription);
    // The stage records follow the root blob, the vertex shader's first.
    e.stage = e.root + root->blob.size();
    return e;
  }
};

TEST_F(LibraryTest, PipelinesReloadInAFreshDevice) {
  RootSignature* root = emptyRootSignature();
  PipelineLibrary* lib = library();
  // The indices are neither sorted nor contiguous, and a compute pipeline stands between two
  // graphics ones, so an index cannot be mistaken for a position.
  const std::pair<std::uint32_t, Pipeline*> stored[] = {
      {3, graphics(root, 20)}, {1, compute(root, 30)}, {9, graphics(root, 40, 0x4)}};
  for (const auto& [index, p] : stored) ASSERT_EQ(addPipelineToLibrary(device, lib, p, index), S_OK);
  // Storing the same pipeline twice under its index is accepted and adds nothing: the count read
  // from the blob below is still 3. A different pipeline under a taken index is refused.
  EXPECT_EQ(addPipelineToLibrary(device, lib, stored[0].second, 3), S_OK) << "the same pipeline again";
  EXPECT_EQ(addPipelineToLibrary(device, lib, stored[1].second, 3), E_INVALIDARG) << "another one there";
  std::vector<std::shared_ptr<const CachedPipeline>> captured;
  // Shared ownership keeps the contents for the comparison. After start() the old device is gone,
  // and only the indices in stored may still be used, not its pipeline pointers.
  for (const auto& entry : stored) captured.push_back(entry.second->cached);
  const Bytes blob = serialize(lib);
  EXPECT_EQ(get32(blob, 8), 3u) << "a dynamic depth bias needs the description's last words";
  EXPECT_EQ(get32(blob, 12), 3u);
  // Copied because the root signature belongs to the device that is about to be replaced.
  const Bytes rootBlob = root->blob;

  start(kBaseA);
  PipelineLibrary* reloaded = library(blob);
  RootSignature* sameRoot = emptyRootSignature();
  ASSERT_EQ(sameRoot->blob, rootBlob);
  for (std::size_t i = 0; i < 3; ++i) {
    const LibraryReference reference{reloaded, stored[i].first};
    const auto entry = lookupCachedPipeline(device, reference);
    ASSERT_NE(entry, nullptr) << stored[i].first;
    // Compares contents, since the reloaded entry is a different object from the one captured in
    // the old device.
    EXPECT_TRUE(samePipeline(*entry, *captured[i])) << stored[i].first;
    // Rebuilt from the entry alone, sharing it.
    CreatePipelineArgs0099 args{};
    args.rootSignature = sameRoot;
    args.library = reference;
    Pipeline* rebuilt = pipeline(args);
    ASSERT_NE(rebuilt, nullptr);
    // Pointer equality, not just equal contents: the rebuilt pipeline holds the library's entry
    // itself and no copy of it.
    EXPECT_EQ(rebuilt->cached, entry);
  }
  // Holds only if loading keeps the order of the entries, the version and each stored byte.
  EXPECT_EQ(serialize(reloaded), blob) << "written back byte for byte";
  EXPECT_EQ(lookupCachedPipeline(device, {reloaded, 2}), nullptr);

  // Objects taken from an entry: the input layout and the vertex shader.
  CreateElementLayoutArgs layoutArgs{nullptr, 0, {reloaded, 3}};
  auto* layout = static_cast<InputLayout*>(harness->allocateObject(sizeof(InputLayout)));
  createElementLayout(device, &layoutArgs, layout);
  EXPECT_EQ(layout->count, 2u);
  EXPECT_EQ(layout->elements[1].alignedByteOffset, 12u);
  layoutArgs.library.index = 1;
  // Creating a layout returns no result and reports trouble through the error callback, so the
  // count is taken before the call that must raise it by one.
  const std::size_t errors = harness->count(sim::Callback::kSetError);
  createElementLayout(device, &layoutArgs, layout);
  EXPECT_EQ(harness->count(sim::Callback::kSetError), errors + 1) << "a compute entry has no input layout";
  CreateShaderArgs shaderArgs{};
  shaderArgs.library = {reloaded, 3};
  auto* vertex = static_cast<Shader*>(harness->allocateObject(kShaderBytes));
  createVertexShader(device, &shaderArgs, vertex);
  EXPECT_EQ(vertex->dxil, captured[0]->shader(ShaderStage::Vertex).dxil);
  EXPECT_EQ(vertex->signatureCount, 2u);
  // This shader was created directly and not queued in destroyers, so the test destroys it itself.
  destroyShader(device, vertex);
}

// Loading a library blob and storing a pipeline in a library, each call
// they make failing in turn: the entry fails with nothing half made.
TEST_F(LibraryTest, EveryFailingCallOfLoadingOrStoringLeavesNothing) {
  // Serialized before the sweep begins, so that building the blob is not among the calls made to
  // fail.
  const Bytes blob = oneEntry().blob;
  PipelineLibrary* target = nullptr;
  Pipeline* stored = nullptr;
  orq::test::SweepScenario scenario;
  // The device stays until the next run, so that the sweep can read it.
  scenario.end = [this](bool) {
    // Runs in reverse order of creation, because later objects may depend on earlier ones.
    for (; !destroyers.empty(); destroyers.pop_back()) destroyers.back()();
  };
  // Gives each run a new host and device, so that neither a failure nor an object of the previous
  // run carries over. The pointers are taken only after start() has set up the new ones.
  auto fresh = [this] {
    finish();
    host = std::make_shared<sim::HostService>();
    sim.setHostModel(host);
    start(kBaseA);
    return orq::test::SweepWorld{host.get(), harness.get()};
  };
  scenario.begin = fresh;
  scenario.act = [&] {
    const CreatePipelineLibraryArgs args{blob.size(), blob.data()};
    void* memory = nullptr;
    {
      // The object's memory is supplied by the test, not by the entry under test. Counting it
      // would make the sweep fail an allocation the driver never made.
      const orq::test::UncountedAllocations runtime;
      memory = harness->allocateObject(kPipelineLibraryBytes);
    }
    const HRESULT hr = entry<&createPipelineLibrary>(device, &args, memory);
    // Queuing the destruction may allocate in the vector and in the function object, so it is kept
    // out of the count as well.
    const orq::test::UncountedAllocations runtime;
    if (SUCCEEDED(hr)) destroyers.push_back([this, memory] { destroyPipelineLibrary(device, memory); });
    return hr;
  };
  // A sweep that met no allocation would pass without testing anything.
  EXPECT_GT(orq::test::runFaultSweep(scenario).allocations, 0u);

  // The library and the pipeline are made while the run is being set up, so only the storing
  // itself is swept. They are captured by reference because every run replaces them.
  scenario.begin = [&] {
    const orq::test::SweepWorld world = fresh();
    target = library();
    stored = graphics(emptyRootSignature(), 10);
    return world;
  };
  scenario.act = [&] { return entry<&addPipelineToLibrary>(device, target, stored, 7); };
  EXPECT_GT(orq::test::runFaultSweep(scenario).allocations, 0u);
}

// A pipeline rebuilt from a library entry alone, in a fresh device, each
// call it makes failing in turn: graphics and compute entries.
TEST_F(LibraryTest, EveryFailingCallOfAPipelineFromALibraryLeavesNothing) {
  RootSignature* root = emptyRootSignature();
  PipelineLibrary* lib = library();
  ASSERT_EQ(addPipelineToLibrary(device, lib, graphics(root, 110), 1), S_OK);
  ASSERT_EQ(addPipelineToLibrary(device, lib, compute(root, 120), 2), S_OK);
  const Bytes blob = serialize(lib);
  PipelineLibrary* reloaded = nullptr;
  CreatePipelineArgs0099 args{};
  orq::test::SweepScenario scenario;
  scenario.begin = [&] {
    // The last run checked what it left.
    for (; !destroyers.empty(); destroyers.pop_back()) destroyers.back()();
    // The queued destroyers need the device, so they run before the harness goes away.
    harness.reset();
    host = std::make_shared<sim::HostService>();
    sim.setHostModel(host);
    start(kBaseA);
    reloaded = library(blob);
    args = {};
    args.rootSignature = emptyRootSignature();
    // Shader objects in the device's cache outlive a creation by design. They are subtracted here,
    // or each run would look like a leak.
    return orq::test::SweepWorld{host.get(), harness.get(), [this] {
                                   return hostObjectsBeyondCache(host->leakedObjects(),
                                                                 device->transport.cachedShaderObjects());
                                 }};
  };
  scenario.end = [this](bool) {
    for (; !destroyers.empty(); destroyers.pop_back()) destroyers.back()();
  };
  for (std::uint32_t index : {1u, 2u}) {
    SCOPED_TRACE(index);
    // The index is captured by value, while the library and the arguments are captured by
    // reference because begin() renews them for each run.
    scenario.act = [&, index] {
      args.library = {reloaded, index};
      void* memory = nullptr;
      {
        const orq::test::UncountedAllocations runtime;
        memory = harness->allocateObject(kPipelineBytes);
      }
      const HRESULT hr = entry<&createPipeline99>(device, &args, memory, nullptr);
      const orq::test::UncountedAllocations runtime;
      if (SUCCEEDED(hr)) destroyers.push_back([this, memory] { destroyPipeline(device, memory); });
      return hr;
    };
    // The variants a creation asks for are kept process-wide after one run.
    scenario.begin();
    ASSERT_EQ(scenario.act(), S_OK);
    scenario.end(true);
    // The shader objects a creation publishes for the host's pipeline are
    // released after it: a refused release, or a device lost by then,
    // leaves the pipeline made.
    scenario.answer = [](const orq::test::Fault& fault) {
      // Only a refused or lost-device release is expected to end in S_OK. An allocation that fails
      // around the same call still follows the default answer.
      if (fault.call == "0x10008" && fault.form != orq::test::FaultForm::kAllocation) return S_OK;
      return orq::test::defaultFaultAnswer(fault);
    };
    const auto counts = orq::test::runFaultSweep(scenario);
    EXPECT_GT(counts.hostCalls, 0u);
    EXPECT_GT(counts.allocations, 0u);
  }
}

// The version belongs to the whole blob and is the lowest one that can hold every entry: 2 for the
// short description, 3 once the last two words are needed, 4 for view instancing.
TEST_F(LibraryTest, VersionFollowsWhatTheEntriesNeed) {
  const Bytes empty = serialize(library());
  // An empty library is its header and nothing more.
  ASSERT_EQ(empty.size(), kHeader);
  EXPECT_EQ(std::memcmp(empty.data(), "ORQPLIB1", 8), 0);
  EXPECT_EQ(get32(empty, 8), 2u);
  EXPECT_EQ(get32(empty, 12), 0u);

  RootSignature* root = emptyRootSignature();
  PipelineLibrary* lib = library();
  ASSERT_EQ(addPipelineToLibrary(device, lib, graphics(root, 50, 0, true), 0), S_OK);
  const Bytes plain = serialize(lib);
  EXPECT_EQ(get32(plain, 8), 2u) << "nothing needs the description's last words";

  // Two views of a vertex-pixel pipeline. No compiler reads these
  // containers, so they cannot tell that they serve every view as they are:
  // the base's answers say so.
  CreatePipelineArgs0099 args = graphicsArgs(root, shader(ShaderStage::Vertex, shaderContainer(60)),
                                             shader(ShaderStage::Pixel, shaderContainer(61)));
  const ViewInstanceLocation locations[2] = {{0, 0}, {1, 1}};
  args.viewInstancing = {2, locations, 0};
  // The base class, not the scripted one, answers for the variants, and the library still has to
  // record both views.
  static const PipelineVariants asTheyAre;
  ASSERT_EQ(addPipelineToLibrary(device, lib, pipeline(args, S_OK, asTheyAre), 1), S_OK);
  const Bytes views = serialize(lib);
  EXPECT_EQ(get32(views, 8), 4u);
  // Assumes both entries have equal sizes apart from the version. Each grows by 3928 + 40 - 3920 =
  // 48 bytes, the first one too although it has no views, so the blob is one entry plus 96 bytes
  // longer than plain.
  EXPECT_EQ(views.size(),
            plain.size() + (plain.size() - kHeader) + 2 * (kDescription + 40 - kShortDescription))
      << "both entries carry the long description and the view record";

  start(kBaseA);
  PipelineLibrary* reloaded = library(views);
  const auto entry = lookupCachedPipeline(device, {reloaded, 1});
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->viewInstancing.viewCount, 2u);
}

TEST_F(LibraryTest, SerializingNeverWritesPastTheReportedSize) {
  RootSignature* root = emptyRootSignature();
  PipelineLibrary* lib = library();
  ASSERT_EQ(addPipelineToLibrary(device, lib, graphics(root, 70), 0), S_OK);
  // Taken before the second pipeline is added, which makes it too small on purpose.
  const SIZE_T reported = serializedLibrarySize(device, lib);
  ASSERT_EQ(addPipelineToLibrary(device, lib, compute(root, 80), 1), S_OK);
  // Allocated at exactly the reported size, so a write beyond it would leave the heap block. The
  // serializing call is given no length, so the driver has to notice by itself that the library
  // has outgrown its last report.
  auto buffer = std::make_unique<std::uint8_t[]>(reported);
  EXPECT_EQ(serializeLibrary(device, lib, buffer.get()), E_INVALIDARG) << "the library grew since";
  EXPECT_GT(serializedLibrarySize(device, lib), reported);
  // Asking for the size again is what makes the next call succeed.
  buffer = std::make_unique<std::uint8_t[]>(serializedLibrarySize(device, lib));
  EXPECT_EQ(serializeLibrary(device, lib, buffer.get()), S_OK);
  EXPECT_EQ(serializeLibrary(device, lib, nullptr), E_INVALIDARG);
  Device other;
  // A library answers only to the device that made it; another one is told size 0.
  EXPECT_EQ(serializedLibrarySize(&other, lib), 0u);
}

TEST_F(LibraryTest, RefusesEveryCorruption) {
  const OneEntry e = oneEntry();
  const std::size_t stage = e.stage;  // the vertex shader's record
  const std::size_t so = stage + kStageHeader;
  // Each row damages a fresh copy of one valid blob. The two foreign versions and the foreign
  // build expect kDriverVersionMismatch, all others E_INVALIDARG, so the two kinds of refusal stay
  // distinct.
  struct Corruption {
    const char* name;
    std::function<void(Bytes&)> apply;
    HRESULT result;
  };
  // The valid stage mask is 0x3, vertex and pixel. 0x103 adds an unknown bit, 0x7 the compute bit
  // and 0x43 the mesh bit. Sizes come in pairs: 0x400001 is one byte over the 4 MiB limit, while
  // 0x300000 and 0x100000 are within it and must be caught by the end of the blob.
  const Corruption corruptions[] = {
      {"no header", [](Bytes& b) { b.resize(47); }, E_INVALIDARG},
      {"another magic", [](Bytes& b) { b[7] = '2'; }, E_INVALIDARG},
      {"version 5", [](Bytes& b) { put32(b, 8, 5); }, kDriverVersionMismatch},
      {"version 1", [](Bytes& b) { put32(b, 8, 1); }, kDriverVersionMismatch},
      {"another build", [](Bytes& b) { b[30] ^= 1; }, kDriverVersionMismatch},
      {"more entries than bytes", [](Bytes& b) { put32(b, 12, 3); }, E_INVALIDARG},
      {"an entry count that wraps", [](Bytes& b) { put32(b, 12, 0xFFFFFFFF); }, E_INVALIDARG},
      {"a byte after the last entry", [](Bytes& b) { b.push_back(0); }, E_INVALIDARG},
      {"a missing last byte", [](Bytes& b) { b.pop_back(); }, E_INVALIDARG},
      {"kind 2", [](Bytes& b) { put32(b, kHeader + 4, 2); }, E_INVALIDARG},
      {"no root blob", [](Bytes& b) { put32(b, kHeader + 8, 0); }, E_INVALIDARG},
      {"a root blob above 4 MiB", [](Bytes& b) { put32(b, kHeader + 8, 0x400001); }, E_INVALIDARG},
      {"a root blob past the end", [](Bytes& b) { put32(b, kHeader + 8, 0x300000); }, E_INVALIDARG},
      {"a root blob whose counts lie", [&](Bytes& b) { put32(b, e.root, 1); }, E_INVALIDARG},
      {"stage mask 256", [](Bytes& b) { put32(b, kHeader + 12, 0x103); }, E_INVALIDARG},
      {"a compute bit in a graphics entry", [](Bytes& b) { put32(b, kHeader + 12, 0x7); }, E_INVALIDARG},
      {"vertex and mesh shaders", [](Bytes& b) { put32(b, kHeader + 12, 0x43); }, E_INVALIDARG},
      {"a compute entry with other stages", [](Bytes& b) { put32(b, kHeader + 4, 1); }, E_INVALIDARG},
      {"a shader handle in the description", [&](Bytes& b) { b[e.description + 8] = 1; }, E_INVALIDARG},
      {"nine render targets", [&](Bytes& b) { put32(b, e.description + 84, 9); }, E_INVALIDARG},
      {"33 input elements", [&](Bytes& b) { put32(b, e.description + 124, 33); }, E_INVALIDARG},
      {"32 stream-output entries in the description", [&](Bytes& b) { put32(b, e.description + 1340, 32); },
       E_INVALIDARG},
      {"129 output signatures", [&](Bytes& b) { put32(b, stage + 4, 129); }, E_INVALIDARG},
      {"stream-output only 2", [&](Bytes& b) { put32(b, stage + 8, 2); }, E_INVALIDARG},
      {"a reserved word", [&](Bytes& b) { put32(b, stage + 12, 1); }, E_INVALIDARG},
      {"32 stream-output entries", [&](Bytes& b) { put32(b, so, 32); }, E_INVALIDARG},
      {"5 stream-output strides", [&](Bytes& b) { put32(b, so + 4, 5); }, E_INVALIDARG},
      {"129 stream-output signatures", [&](Bytes& b) { put32(b, so + 12, 129); }, E_INVALIDARG},
      {"a DXIL size past the end", [&](Bytes& b) { put32(b, stage, 0x100000); }, E_INVALIDARG},
      {"a DXIL size above 4 MiB", [&](Bytes& b) { put32(b, stage, 0x400001); }, E_INVALIDARG},
      {"a vertex stage stream-output only", [&](Bytes& b) { put32(b, stage + 8, 1); }, E_INVALIDARG},
      {"DXIL that is no container", [&](Bytes& b) { b[stage + kStageRecord] ^= 0xFF; }, E_INVALIDARG},
  };
  // The undamaged blob has to load first; otherwise the refusals below would prove nothing about
  // the damage.
  library(e.blob);
  for (const Corruption& c : corruptions) {
    SCOPED_TRACE(c.name);
    Bytes blob = e.blob;
    c.apply(blob);
    PipelineLibrary* lib = library(blob, c.result);
    EXPECT_TRUE(lib->entries.empty()) << "a refused blob leaves the library empty";
  }
}

TEST_F(LibraryTest, RefusesDuplicateIndicesAndIllegalFlags) {
  RootSignature* root = emptyRootSignature();
  PipelineLibrary* lib = library();
  ASSERT_EQ(addPipelineToLibrary(device, lib, graphics(root, 90, 0x4), 5), S_OK);
  Bytes blob = serialize(lib);
  // The word overwritten next exists only from version 3 on. In a version 2 blob the same offset
  // would already lie in the root blob.
  ASSERT_EQ(get32(blob, 8), 3u);
  Bytes illegal = blob;
  // Replaces the flags 0x4 by 0x1. They are the first word after the short description, at 48 + 16
  // + 3920 = 3984.
  put32(illegal, kHeader + kEntryHeader + kShortDescription, 0x1);
  library(illegal, E_INVALIDARG);
  // The entry twice, under one index.
  Bytes twice = blob;
  // Appends from blob and not from twice itself, whose iterators the insertion could invalidate.
  twice.insert(twice.end(), blob.begin() + kHeader, blob.end());
  put32(twice, 12, 2);
  library(twice, E_INVALIDARG);
  // The offset comes to blob.size(), where the second copy starts with its index. Changing 5 to 6
  // is the only difference from the refused blob, so the duplicate index alone was the reason.
  put32(twice, kHeader + (blob.size() - kHeader), 6);
  PipelineLibrary* two = library(twice);
  EXPECT_EQ(two->entries.size(), 2u) << "under two indices it loads";
  library({blob.begin(), blob.begin() + 1}, E_INVALIDARG);
}

}  // namespace
}  // namespace orq::ddi::test
