// Real shaders through the pipeline code: every stage of every corpus
// container becomes a shader and a pipeline, bound on a command list,
// stored in a library, serialized, and found and rebuilt in a fresh device.
// The host takes every description it receives as legal.
#include <map>

#include "oracle/test-corpus.h"
#include "tests/ddi/pipeline-fixture.h"

namespace orq::ddi::test {
namespace {

struct CorpusShader {
  std::string name;
  ShaderStage stage;
  Bytes container;
};

std::vector<CorpusShader> corpusShaders() {
  std::vector<CorpusShader> shaders;
  for (const auto& path : oracle::testCorpus(oracle::Corpus::Containers)) {
    Bytes bytes = oracle::readBytes(path);
    const auto program = oracle::containerPart(bytes, oracle::kDxilPart);
    if (!program || program->size() < 4) continue;
    std::uint32_t version;
    std::memcpy(&version, program->data(), 4);
    if (auto stage = shaderKindStage(version >> 16))
      shaders.push_back({path.filename().string(), *stage, std::move(bytes)});
  }
  return shaders;
}

class ScenarioTest : public PipelineTest {};

TEST_F(ScenarioTest, EveryCorpusStageReloadsFromALibrary) {
  const std::vector<CorpusShader> corpus = corpusShaders();
  if (corpus.empty()) return;
  std::map<ShaderStage, const CorpusShader*> first;
  for (const CorpusShader& s : corpus) first.emplace(s.stage, &s);
  for (ShaderStage stage :
       {ShaderStage::Vertex, ShaderStage::Pixel, ShaderStage::Compute, ShaderStage::Geometry,
        ShaderStage::Hull, ShaderStage::Domain, ShaderStage::Mesh, ShaderStage::Amplification})
    EXPECT_TRUE(first.count(stage)) << "the corpus holds a shader of stage " << std::uint32_t(stage);

  RootSignature* root = emptyRootSignature();
  CreatePipelineLibraryArgs emptyLibrary{0, nullptr};
  void* library = harness->allocateObject(kPipelineLibraryBytes);
  ASSERT_EQ(createPipelineLibrary(device, &emptyLibrary, library), S_OK);
  OpenList list(device);

  // One pipeline per container, the missing stages taken from the first
  // container of their stage.
  auto shaderOf = [&](const CorpusShader& s) {
    Shader* made = shader(s.stage, s.container);
    EXPECT_EQ(made->dxil, s.container) << s.name << ": a container with DXIL is kept as it is";
    return made;
  };
  std::vector<std::pair<std::uint32_t, std::shared_ptr<const CachedPipeline>>> stored;
  std::vector<std::uint64_t> bound;
  for (std::uint32_t index = 0; index < corpus.size(); ++index) {
    const CorpusShader& s = corpus[index];
    SCOPED_TRACE(s.name);
    Shader* own = shaderOf(s);
    CreatePipelineArgs0099 args = graphicsArgs(root, nullptr, nullptr);
    auto other = [&](ShaderStage stage) { return first.count(stage) ? shaderOf(*first[stage]) : nullptr; };
    switch (s.stage) {
      case ShaderStage::Compute:
        args = {};
        args.rootSignature = root;
        args.computeShader = own;
        break;
      case ShaderStage::Vertex:
        args.vertexShader = own;
        break;
      case ShaderStage::Pixel:
        args.vertexShader = other(ShaderStage::Vertex);
        args.pixelShader = own;
        break;
      case ShaderStage::Geometry:
        args.vertexShader = other(ShaderStage::Vertex);
        args.geometryShader = own;
        break;
      case ShaderStage::Hull:
      case ShaderStage::Domain:
        args.vertexShader = other(ShaderStage::Vertex);
        args.hullShader = s.stage == ShaderStage::Hull ? own : other(ShaderStage::Hull);
        args.domainShader = s.stage == ShaderStage::Domain ? own : other(ShaderStage::Domain);
        args.topologyType = 4;
        break;
      case ShaderStage::Mesh:
        args.meshShader = own;
        break;
      case ShaderStage::Amplification:
        args.meshShader = other(ShaderStage::Mesh);
        args.amplificationShader = own;
        break;
    }
    Pipeline* made = pipeline(args);
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(addPipelineToLibrary(device, library, made, index), S_OK);
    stored.emplace_back(index, made->cached);
    setPipeline(&list, made);
    if (s.stage == ShaderStage::Compute)
      setComputeRoot(&list, root);
    else
      setGraphicsRoot(&list, root);
    bound.push_back(made->hostHandle);
  }
  EXPECT_EQ(list.latchedResult, S_OK);
  EXPECT_TRUE(host->violations().empty()) << host->violations().front();

  // The list holds one pipeline record per pipeline, in order.
  std::vector<std::uint64_t> recorded;
  for (const CommandStream::Chunk& chunk : list.stream.chunks())
    walkCommands(chunk.data, chunk.used, [&](const CommandRecordView& record) {
      if (record.opcode == kOpSetPipelineState) {
        std::uint64_t handle;
        std::memcpy(&handle, record.bytes + 8, 8);
        recorded.push_back(handle);
      }
      return true;
    });
  EXPECT_EQ(recorded, bound);

  const SIZE_T size = serializedLibrarySize(device, library);
  Bytes blob(size);
  ASSERT_EQ(serializeLibrary(device, library, blob.data()), S_OK);
  destroyPipelineLibrary(device, library);
  const Bytes rootBlob = root->blob;
  // The list keeps the patch states of the hull pipelines it bound, and
  // they keep their host pipelines: it lets go of them with its device.
  list.patchState.reset();
  list.keptPatchStates.clear();

  start(kBaseA);
  RootSignature* sameRoot = emptyRootSignature();
  ASSERT_EQ(sameRoot->blob, rootBlob);
  CreatePipelineLibraryArgs reload{blob.size(), blob.data()};
  library = harness->allocateObject(kPipelineLibraryBytes);
  ASSERT_EQ(createPipelineLibrary(device, &reload, library), S_OK);
  destroyers.push_back([this, library] { destroyPipelineLibrary(device, library); });
  for (const auto& [index, cached] : stored) {
    SCOPED_TRACE(corpus[index].name);
    const LibraryReference reference{library, index};
    const auto entry = lookupCachedPipeline(device, reference);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(samePipeline(*entry, *cached));
    CreatePipelineArgs0099 args{};
    args.rootSignature = sameRoot;
    args.library = reference;
    EXPECT_NE(pipeline(args), nullptr);
  }
  EXPECT_TRUE(host->violations().empty()) << host->violations().front();
}

}  // namespace
}  // namespace orq::ddi::test
