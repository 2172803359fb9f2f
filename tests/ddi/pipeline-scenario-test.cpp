// Real shaders through the pipeline code: every stage of every corpus
// container becomes a shader and a pipeline, bound on a command list,
// stored in a library, serialized, and found and rebuilt in a fresh device.
// The host takes every description it receives as legal.
#include <algorithm>
#include <map>

#include "driver/ddi/ddi-shaders-library.h"
#include "driver/shader/shader-stage-variants.h"
#include "driver/shader/shader-variant-sets.h"
#include "driver/shader/shader-variant-wrappers.h"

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

Bytes corpusContainer(const char* name) {
  return oracle::readBytes(oracle::corpusDirectory(oracle::Corpus::Containers) / name);
}

bool anyRequestIs(const std::vector<sim::HostService::LoggedCall>& calls, const Bytes& code) {
  return std::any_of(calls.begin(), calls.end(), [&](const auto& call) { return call.request == code; });
}

TEST_F(ScenarioTest, PublicationSendsTheHostTheVariantsTheBuilderMakes) {
  if (oracle::testCorpus(oracle::Corpus::Containers).empty()) return;
  RootSignature* root = emptyRootSignature();

  // A compute shader with doubles, which the host does not compute with:
  // the host receives it legalized, with its query-instrumented companion.
  const Bytes compute = corpusContainer("cs_denorm_fp64_fp32_any__cs_denorm_fp64_fp32_any_code_dxil.dxil");
  Bytes legal;
  std::uint32_t flags = 0;
  ASSERT_TRUE(shaderNativeLegalizationVariant(compute.data(), std::uint32_t(compute.size()),
                                              ShaderStage::Compute, legal, flags, nullptr));
  EXPECT_TRUE(flags & 0x200) << "the double arithmetic is legalized";
  CreatePipelineArgs0099 args{};
  args.rootSignature = root;
  args.computeShader = shader(ShaderStage::Compute, compute);
  ASSERT_NE(pipeline(args), nullptr);
  const auto objects = host->calls(std::uint32_t(DeviceOperation::kPublishShaderObject));
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].request, legal);
  const auto queries = host->calls(std::uint32_t(DeviceOperation::kPublishShaderQueryVariant));
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_FALSE(queries[0].request.empty());
  EXPECT_NE(queries[0].request, legal);

  // A depth bias on a D24 depth buffer, which the host does not apply: the
  // pipeline gets the pixel variant that biases its own depth.
  const Bytes vertex = corpusContainer("d3d12_shaders__vs_ccw_code_dxil.dxil");
  const Bytes pixel = corpusContainer(
      "conservative_rasterization_ps_underestimate__conservative_rasterization_ps_underestimate_code_dxil."
      "dxil");
  Bytes biased;
  ASSERT_TRUE(shaderFixedDepthBiasVariant(pixel, biased));
  CreatePipelineArgs0099 graphics =
      graphicsArgs(root, shader(ShaderStage::Vertex, vertex), shader(ShaderStage::Pixel, pixel));
  DepthStencilDescription0095 depth{};
  depth.depthEnable = TRUE;
  depth.depthWriteMask = 1;
  depth.depthFunction = 2;
  graphics.depthStencilState = depthState(depth);
  RasterizerDescription0102 raster = solid();
  raster.depthBias = 4.0f;
  graphics.rasterizerState = rasterizerState(raster);
  graphics.depthStencilFormat = 45;
  ASSERT_NE(pipeline(graphics), nullptr);
  const auto pipelines = host->calls(std::uint32_t(DeviceOperation::kCreateGraphicsPipeline));
  ASSERT_EQ(pipelines.size(), 1u);
  EXPECT_NE(pipelines[0].args[4], 0u) << "the depth-bias pixel stage";
  EXPECT_TRUE(anyRequestIs(host->calls(std::uint32_t(DeviceOperation::kPublishShaderObject)), biased));

  // Dual-source blending beside a third output needs a pixel variant whose
  // pass this build does not have: the pipeline is declined, and the host
  // keeps nothing of it.
  CreatePipelineArgs0099 dual =
      graphicsArgs(root, shader(ShaderStage::Vertex, vertex),
                   shader(ShaderStage::Pixel, pixel, {{64, 0, 0xF, 0, 0, 0}, {64, 2, 0xF, 0, 0, 0}}));
  BlendDescription blend{};
  blend.targets[0] = {TRUE, FALSE, 16, 1, 1, 2, 1, 1, 4, 15};
  dual.blendState = blendState(blend);
  EXPECT_EQ(pipeline(dual, E_NOTIMPL), nullptr);
}

// A pixel shader that reads barycentrics, on a host that refuses it as it
// is: publication falls back to the barycentric set, whose generated
// geometry stage supplies the values and whose pixel variant reads them.
TEST_F(ScenarioTest, BarycentricsAreSuppliedByAGeneratedGeometryStage) {
  if (oracle::testCorpus(oracle::Corpus::Containers).empty()) return;
  RootSignature* root = emptyRootSignature();
  const Bytes vertex = corpusContainer("vs_barycentrics__vs_barycentrics_code_dxil.dxil");
  const Bytes pixel = corpusContainer("ps_barycentrics__ps_barycentrics_code_dxil.dxil");
  Bytes geometry, pixelVariant;
  ASSERT_TRUE(rasterBarycentricPipelineVariants(vertex, pixel, 3, geometry, pixelVariant));
  EXPECT_FALSE(geometry.empty());
  EXPECT_NE(pixelVariant, pixel);

  host->failOperation(std::uint32_t(DeviceOperation::kCreateGraphicsPipeline), {E_NOTIMPL, {}, 1});
  host->clearLog();
  ASSERT_NE(
      pipeline(graphicsArgs(root, shader(ShaderStage::Vertex, vertex), shader(ShaderStage::Pixel, pixel))),
      nullptr);
  const auto taken = host->graphicsPipelines();
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back().flags & kPipelineBarycentrics, kPipelineBarycentrics);
  const auto published = host->calls(std::uint32_t(DeviceOperation::kPublishShaderObject));
  EXPECT_TRUE(anyRequestIs(published, geometry)) << "the generated geometry stage";
  EXPECT_TRUE(anyRequestIs(published, pixelVariant)) << "the pixel variant that reads it";
}

}  // namespace
}  // namespace orq::ddi::test
