// Every corpus container through every variant kind that applies to its
// stage: with the passes of this build the result verifies with LLVM 14 or
// the kind declines; with every pass stood in by one that keeps the text,
// every kind's compiler steps carry each real shader to a container that
// verifies. A variant of a corpus compute shader writes, on the shader
// interpreter, what the original writes.
#include "../dxil/rows-shader.h"
#include "driver/shader/shader-variant-builder.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "oracle/test-corpus.h"
#include "tests/shader/shader-test-support.h"
#include "tests/shader/variant-pass-stand-ins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace orq::ddi {
namespace {

using K = ModuleVariant;

/// Stages as a mask, libraries apart from compute shaders.
enum StageMask : std::uint32_t {
  kVs = 1 << 0,
  kPs = 1 << 1,
  kCs = 1 << 2,
  kGs = 1 << 3,
  kHs = 1 << 4,
  kDs = 1 << 5,
  kMs = 1 << 6,
  kAs = 1 << 7,
  kLib = 1 << 8,
  kStages = kVs | kPs | kCs | kGs | kHs | kDs | kMs | kAs,
};

/// The kinds that apply to each stage, as their callers ask for them; for a
/// kind whose passes this build has, a corpus container they rewrite and
/// result flags the variant must report.
struct KindUse {
  ModuleVariant kind;
  std::uint32_t stages;
  std::uint32_t parameter;
  const char* rewrites = nullptr;
  std::uint32_t flags = 0;
};

const KindUse kKindUses[] = {
    {K::QueryInstrumentation, kStages, 0, "d3d12_shaders__vs_ccw_code_dxil.dxil", 0x1},  // vertex capture
    {K::DualSourcePruned, kPs, 0},
    // Doubles become integer arithmetic; raw buffers are scalarized.
    {K::NativeLegalization, kStages, 0, "cs_denorm_fp64_fp32_any__cs_denorm_fp64_fp32_any_code_dxil.dxil",
     0x201},
    {K::Atomic64, kStages | kLib, 1},
    {K::WorkGraphLibrary, kLib, 0},
    {K::FixedSampleCount, kPs, 4},
    {K::AttachmentPruned, kPs, 3},
    {K::ComputeLod, kCs, 0, "cs_derivative_2d_aligned__cs_derivative_2d_aligned_code_dxil.dxil"},
    {K::DistanceAttributes, kVs | kHs | kDs | kGs | kPs, 0, "d3d12_clip_cull_distance__vs_code_dxil.dxil"},
    {K::GuardBand, kVs, 0, "d3d12_clip_cull_distance__vs_code_dxil.dxil"},
    {K::MipMetadata, kStages, 0},
    {K::RasterInputPlan, kPs, 0},
    {K::RasterInputProjection, kPs, 0},
    {K::HullInputCount, kHs, 16, "hs_mismatch_ref__hs_mismatch_ref_code_dxil.dxil"},
    {K::ViewInstance, kVs | kHs | kDs | kGs | kPs | kMs, 1},
    // The marker reports the row of its output.
    {K::StreamOutputMarker, kGs, 0, "gs_mismatch_primid__gs_mismatch_primid_code_dxil.dxil", 5},
    {K::StreamOutputInstance, kVs, 0,
     "dcl_index_range_vs_complex__dcl_index_range_vs_complex_code_dxil.dxil"},
    {K::FixedDepthBias, kPs, 0,
     "conservative_rasterization_ps_underestimate__conservative_rasterization_ps_underestimate_code_dxil."
     "dxil"},
    {K::LineCoverage, kPs, 1},
    {K::WorkGraphSharing, kLib, 0},
    {K::ForcedCoverage, kPs, 0},
    {K::GeometryCompose, kGs, 0, "gs_topology_triangle__gs_topology_triangle_code_dxil.dxil"},
    {K::IntegerAttachment, kPs, 5},
    {K::DomainInputRows, kDs, 0},
    {K::MeshCullDistance, kMs | kPs, 0},
};

struct CorpusShader {
  std::string name;
  std::vector<std::uint8_t> container;
  ShaderStage stage;
  std::uint32_t mask;
};

/// The stage of a container's program, found by the oracle's reader.
std::optional<CorpusShader> corpusShader(const std::filesystem::path& path) {
  CorpusShader shader{path.filename().string(), oracle::readBytes(path), ShaderStage::Compute, 0};
  const auto program = oracle::containerPart(shader.container, oracle::kDxilPart);
  if (!program || program->size() < 4) return std::nullopt;
  const std::uint32_t kind = readU32(program->data(), 0) >> 16;
  struct {
    std::uint32_t kind;
    ShaderStage stage;
    std::uint32_t mask;
  } const stages[] = {
      {0, ShaderStage::Pixel, kPs},    {1, ShaderStage::Vertex, kVs}, {2, ShaderStage::Geometry, kGs},
      {3, ShaderStage::Hull, kHs},     {4, ShaderStage::Domain, kDs}, {5, ShaderStage::Compute, kCs},
      {6, ShaderStage::Compute, kLib}, {13, ShaderStage::Mesh, kMs},  {14, ShaderStage::Amplification, kAs},
  };
  for (const auto& s : stages) {
    if (s.kind != kind) continue;
    shader.stage = s.stage;
    shader.mask = s.mask;
    return shader;
  }
  return std::nullopt;
}

std::vector<CorpusShader> corpusShaders() {
  std::vector<CorpusShader> shaders;
  for (const auto& file : oracle::testCorpus(oracle::Corpus::Containers)) {
    auto shader = corpusShader(file);
    EXPECT_TRUE(shader) << file << ": the program's kind is no stage";
    if (shader) shaders.push_back(std::move(*shader));
  }
  return shaders;
}

/// The module text of a container's program as LLVM 14 reads it; "" with
/// the reason in `why` when it does not read.
std::string programText(const std::vector<std::uint8_t>& container, std::string& why) {
  const auto program = oracle::containerPart(container, oracle::kDxilPart);
  const auto bitcode = program ? oracle::programBitcode(*program) : std::nullopt;
  if (!bitcode) {
    why = "no DXIL program";
    return {};
  }
  std::string text;
  why = oracle::bitcodeModuleText(*bitcode, text);
  return text;
}

/// "" when the container's program reads and verifies with LLVM 14.
std::string programDiagnostic(const std::vector<std::uint8_t>& container) {
  std::string why;
  const std::string text = programText(container, why);
  return why.empty() ? oracle::verifyModuleText(text) : why;
}

/// One kind on one shader as its callers ask for it, through `passes`.
struct UseOutcome {
  bool produced = false;
  bool definitive = false;
  std::uint32_t flags = 0;
  std::vector<std::uint8_t> out;
};

/// The projection stage a geometry shader composes with: it hands the
/// first captured row of each vertex on as its position.
const std::vector<std::uint8_t>& projectionStage() {
  static const std::vector<std::uint8_t> container = test::assembleText(R"(
define void @main() {
  %x = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 0)
  %y = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 1, i32 0)
  %z = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 2, i32 0)
  %w = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 3, i32 0)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float %y)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 2, float %z)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 3, float %w)
  call void @dx.op.emitStream(i32 97, i8 0)
  call void @dx.op.cutStream(i32 98, i8 0)
  ret void
}

declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #1
declare void @dx.op.emitStream(i32, i8) #1
declare void @dx.op.cutStream(i32, i8) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.version = !{!0}
!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 0}
!1 = !{!"gs", i32 6, i32 0}
!2 = !{void ()* @main, !"main", !3, null, !4}
!3 = !{!5, !7, null}
!4 = !{i32 1, !9}
!5 = !{!6}
!6 = !{i32 0, !"ORQ_GS_CAPTURE", i8 9, i8 0, !10, i8 2, i32 1, i8 4, i32 0, i8 0, null}
!7 = !{!8}
!8 = !{i32 0, !"SV_Position", i8 9, i8 3, !10, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!9 = !{i32 3, i32 1, i32 1, i32 5, i32 1}
!10 = !{i32 0}
)");
  return container;
}

UseOutcome buildUse(const CorpusShader& shader, const KindUse& use, const VariantPasses& passes) {
  static const std::vector<std::uint64_t> bindings{0};
  static const std::vector<MipDescriptorRange> ranges = [] {
    MipDescriptorRange range{};
    range.count = 1;
    range.stride = 16;
    range.unclampedSpace = -1;
    return std::vector<MipDescriptorRange>{range};
  }();
  UseOutcome outcome;
  VariantRequest request{.code = shader.container.data(),
                         .size = std::uint32_t(shader.container.size()),
                         .stage = shader.stage,
                         .kind = use.kind,
                         .parameter = use.parameter,
                         .bindingKeys = &bindings,
                         .definitive = &outcome.definitive};
  if (use.kind == K::MipMetadata) request.mipRanges = &ranges;
  if (use.kind == K::GeometryCompose) request.secondShader = &projectionStage();
  // Distances are always linked under the names their callers choose.
  if (use.kind == K::DistanceAttributes) {
    request.firstName = "ORQ_CULL_DISTANCE";
    request.secondName = "ORQ_CLIP_DISTANCE";
  }
  bool validated = false;
  outcome.produced = shaderModuleVariantImpl(request, outcome.out, outcome.flags, validated, passes);
  return outcome;
}

/// Runs every applicable kind on every corpus shader through `passes`;
/// `check` judges each outcome.
template <class Check>
void forEveryUse(const VariantPasses& passes, const Check& check) {
  for (const CorpusShader& shader : corpusShaders()) {
    for (const KindUse& use : kKindUses) {
      if (!(use.stages & shader.mask)) continue;
      const UseOutcome outcome = buildUse(shader, use, passes);
      check(shader, use, outcome.produced, outcome.definitive, outcome.out);
    }
  }
}

class VariantCorpus : public test::CompilerFixture {};

TEST_F(VariantCorpus, EveryKindOfEveryStageVerifiesOrDeclines) {
  forEveryUse(builtVariantPasses(), [](const CorpusShader& shader, const KindUse& use, bool produced, bool,
                                       const std::vector<std::uint8_t>& out) {
    if (!produced || out.empty()) return;
    EXPECT_EQ(programDiagnostic(out), "") << shader.name << " kind " << std::uint32_t(use.kind);
  });
}

TEST_F(VariantCorpus, EveryKindWithBuiltPassesRewritesItsCorpusContainer) {
  if (oracle::testCorpus(oracle::Corpus::Containers).empty()) return;
  const std::vector<CorpusShader> shaders = corpusShaders();
  for (const KindUse& use : kKindUses) {
    if (!use.rewrites) continue;
    SCOPED_TRACE(std::string(use.rewrites) + " kind " + std::to_string(std::uint32_t(use.kind)));
    const auto shader = std::find_if(shaders.begin(), shaders.end(),
                                     [&](const CorpusShader& s) { return s.name == use.rewrites; });
    ASSERT_NE(shader, shaders.end());
    ASSERT_TRUE(use.stages & shader->mask);
    const UseOutcome outcome = buildUse(*shader, use, builtVariantPasses());
    EXPECT_TRUE(outcome.produced);
    EXPECT_TRUE(outcome.definitive);
    EXPECT_EQ(outcome.flags & use.flags, use.flags);
    EXPECT_NE(outcome.out, shader->container);
    EXPECT_EQ(programDiagnostic(outcome.out), "");
  }
}

TEST_F(VariantCorpus, EveryKindsCompilerStepsCarryEveryShaderToAVerifyingContainer) {
  test::passScript().reset();
  forEveryUse(test::standInPasses(), [](const CorpusShader& shader, const KindUse& use, bool produced,
                                        bool definitive, const std::vector<std::uint8_t>& out) {
    SCOPED_TRACE(shader.name + " kind " + std::to_string(std::uint32_t(use.kind)));
    // The plan kinds need the plan's records, which the passes bring.
    if (use.kind == K::RasterInputPlan || use.kind == K::RasterInputProjection) return;
    EXPECT_TRUE(produced);
    EXPECT_TRUE(definitive);
    EXPECT_EQ(programDiagnostic(out), "");
  });
}

/// The four byte-address buffers the shader writes at u2..u5 after a dispatch
/// of two groups, or why it did not run.
struct Written {
  std::string why;
  std::vector<std::vector<std::uint8_t>> buffers;
};

Written runThreadIdShader(const std::string& text) {
  Written w;
  oracle::ShaderInterpreter interpreter;
  w.why = interpreter.load(text);
  if (!w.why.empty()) return w;
  // Memory for 100 of the 128 threads: the writes past it are dropped.
  for (std::size_t width = 1; width <= 4; ++width)
    w.buffers.emplace_back(100 * width * 4, std::uint8_t(0xCD));
  for (std::uint32_t k = 0; k < 4; ++k)
    interpreter.bind({oracle::ShaderResourceClass::uav, 0, 2 + k, &w.buffers[k], 0});
  w.why = interpreter.dispatch(2, 1, 1);
  return w;
}

TEST_F(VariantCorpus, AVariantOfAComputeShaderWritesWhatTheOriginalWrites) {
  if (oracle::testCorpus(oracle::Corpus::Containers).empty()) return;
  const auto path = oracle::corpusDirectory(oracle::Corpus::Containers) /
                    "oob_behavior_vectorized_byte_address_32bit_write__oob_behavior_vectorized_byte_address_"
                    "32bit_write_code_dxil.dxil";
  const auto container = oracle::readBytes(path);
  // The native legalization splits the shader's vector stores into one
  // store per component.
  bool definitive = false;
  const VariantRequest request{.code = container.data(),
                               .size = std::uint32_t(container.size()),
                               .stage = ShaderStage::Compute,
                               .kind = K::NativeLegalization,
                               .definitive = &definitive};
  std::vector<std::uint8_t> variant;
  std::uint32_t flags = 0;
  bool validated = false;
  ASSERT_TRUE(shaderModuleVariantImpl(request, variant, flags, validated, builtVariantPasses()));
  EXPECT_TRUE(validated);
  EXPECT_TRUE(definitive);
  EXPECT_EQ(flags, 0x1u) << "raw-buffer scalarization";

  std::string why;
  const std::string variantText = programText(variant, why);
  ASSERT_EQ(why, "");
  const Written original = runThreadIdShader(oracle::containerModuleText(path));
  const Written rebuilt = runThreadIdShader(variantText);
  ASSERT_EQ(original.why, "");
  ASSERT_EQ(rebuilt.why, "");
  EXPECT_EQ(rebuilt.buffers, original.buffers);
  EXPECT_NE(original.buffers[0], std::vector<std::uint8_t>(400, 0xCD)) << "the shader wrote something";
}

// Shaders that pick signature rows at run time, which no corpus container
// does: the mesh shader's native legalization says it needed the row
// rewrite and stores at constant rows, and so does the domain shader's rows
// variant read.
TEST_F(VariantCorpus, RowVariantsCarryTheRewrittenRows) {
  const struct {
    std::string_view text;
    ShaderStage stage;
    ModuleVariant kind;
    std::uint32_t flags;
    std::string_view added;
  } cases[] = {
      {test::kMeshRowsShader, ShaderStage::Mesh, K::NativeLegalization, 0x10000,
       "@dx.op.storeVertexOutput.f32(i32 171, i32 1, i32 3, i8 0, float %g, i32 0)"},
      {test::kDomainRowsShader, ShaderStage::Domain, K::DomainInputRows, 0,
       "@dx.op.loadInput.f32(i32 4, i32 0, i32 2, i8 2, i32 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::uint32_t(c.kind));
    const std::vector<std::uint8_t> container = test::assembleText(c.text);
    ASSERT_FALSE(container.empty());
    bool definitive = false;
    const VariantRequest request{.code = container.data(),
                                 .size = std::uint32_t(container.size()),
                                 .stage = c.stage,
                                 .kind = c.kind,
                                 .definitive = &definitive};
    std::vector<std::uint8_t> variant;
    std::uint32_t flags = 0;
    bool validated = false;
    ASSERT_TRUE(shaderModuleVariantImpl(request, variant, flags, validated, builtVariantPasses()));
    EXPECT_EQ(flags, c.flags);
    std::string why;
    const std::string text = programText(variant, why);
    ASSERT_EQ(why, "");
    EXPECT_NE(text.find(c.added), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace orq::ddi
