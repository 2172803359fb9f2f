// The emulation stage sets pipeline publication inserts: line geometry,
// distance projection and the software rasterization set-up end to end
// through the variant builder and the stand-in compiler, and the set-up's
// requests, names and refusals with stand-ins for the passes and the
// generated stage.
#include "driver/shader/shader-container.h"
#include "driver/shader/shader-emulation-stages.h"
#include "driver/shader/shader-raster-sidecar.h"
#include "driver/shader/shader-signatures.h"
#include "oracle/test-corpus.h"
#include "tests/shader/hlsl-stages.h"
#include "tests/shader/variant-fixtures.h"
#include "tests/shader/variant-pass-stand-ins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace orq::ddi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Element;

using test::pixelShader;
using test::vertexShader;

Bytes corpusContainer(std::string_view name) {
  const auto path = oracle::corpusDirectory(oracle::Corpus::Containers) / std::string(name);
  return std::filesystem::exists(path) ? oracle::readBytes(path) : Bytes{};
}

std::vector<SignatureField> fields(const Bytes& container, std::uint32_t part) {
  std::vector<SignatureField> out;
  EXPECT_TRUE(signature(container, part, out, false, false, true, true));
  return out;
}

bool holds(const Bytes& container, std::uint32_t part, std::string_view name) {
  return signatureSemanticName(container, part, name);
}

bool holdsSystemValue(const Bytes& container, std::uint32_t part, std::uint32_t value) {
  return signatureSystemValue(container, part, value);
}

constexpr char kColorPixel[] = "ps_color__ps_color_code_dxil.dxil";
constexpr char kBarycentricPixel[] = "ps_barycentrics__ps_barycentrics_code_dxil.dxil";
constexpr char kDistanceVertex[] = "d3d12_clip_cull_distance__vs_code_dxil.dxil";

class EmulationStages : public test::CompilerFixture {
 protected:
  void SetUp() override {
    CompilerFixture::SetUp();
    if (oracle::testCorpus(oracle::Corpus::Containers).empty()) GTEST_SKIP() << "no container corpus";
  }
};

// ---- Line geometry ----

struct LineCase {
  AlphaLineCoverage coverage;
  float width;
  bool depthClip;
  bool withPixel;
  bool built;
};

const LineCase kLineCases[] = {
    // Without coverage the pixel shader stays and no endpoints travel.
    {0, 1.0f, true, false, true},
    {0, 1.4f, false, false, true},
    {0, 1.4f, true, true, true},
    // Each coverage value reaches its pass with the endpoints named.
    {1, 1.0f, true, true, true},
    {2, 1.0f, false, true, true},
    {3, 1.0f, true, true, true},
    {4, 1.0f, true, true, true},
    {5, 1.0f, false, true, true},
    // Coverage needs a pixel shader; above 5 the value would reach the
    // option bit.
    {3, 1.0f, true, false, false},
    {1, 1.0f, true, false, false},
    {6, 1.0f, true, true, false},
    {13, 1.0f, true, true, false},
};

TEST_F(EmulationStages, LineModesGiveTheStagesOfTheirCoverage) {
  const Bytes vertex = vertexShader("float4 p : SV_Position; float4 c : COLOR0;");
  const Bytes pixel = corpusContainer(kColorPixel);
  ASSERT_FALSE(pixel.empty());
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(::testing::Message() << "coverage " << c.coverage << " width " << c.width << " depth clip "
                                      << c.depthClip << " pixel " << c.withPixel);
    Bytes geometry{1}, linePixel{1};
    const bool built = shaderLineGeometryVariant(vertex, c.withPixel ? &pixel : nullptr, c.depthClip, c.width,
                                                 c.coverage, false, geometry, linePixel);
    ASSERT_EQ(built, c.built);
    if (!built) continue;
    // The generated stage (stage 3) takes lines and hands the upstream
    // outputs on, with the endpoints when the pixel variant reads them.
    EXPECT_TRUE(holds(geometry, kFourCCIsg1, "COLOR"));
    EXPECT_TRUE(holdsSystemValue(geometry, kFourCCOsg1, kSystemValuePosition));
    EXPECT_EQ(holds(geometry, kFourCCOsg1, "ORQ_LINE_ENDPOINTS"), c.coverage != 0);
    // The pixel variant (stage 1) exists exactly with coverage.
    EXPECT_EQ(linePixel.empty(), c.coverage == 0);
  }
}

TEST_F(EmulationStages, LineEndpointsAvoidTheUpstreamOutputs) {
  const Bytes vertex = vertexShader(
      "float4 p : SV_Position; float4 c : COLOR0; float4 e : ORQ_LINE_ENDPOINTS; float4 x : "
      "orq_line_endpointsX;");
  const Bytes pixel = corpusContainer(kColorPixel);
  Bytes geometry, linePixel;
  ASSERT_TRUE(shaderLineGeometryVariant(vertex, &pixel, true, 1.0f, 1, true, geometry, linePixel));
  EXPECT_TRUE(holds(geometry, kFourCCOsg1, "ORQ_LINE_ENDPOINTSXX"));
  EXPECT_FALSE(linePixel.empty());
}

TEST_F(EmulationStages, LinesRefuseAPixelShaderThatReadsPerVertexValues) {
  const Bytes vertex = vertexShader("float4 p : SV_Position; float4 c : COLOR0;");
  const Bytes pixel = corpusContainer(kBarycentricPixel);
  ASSERT_FALSE(pixel.empty());
  Bytes geometry, linePixel;
  EXPECT_FALSE(shaderLineGeometryVariant(vertex, &pixel, true, 1.0f, 0, false, geometry, linePixel));
  EXPECT_TRUE(geometry.empty());
}

// ---- Distances and names ----

TEST_F(EmulationStages, DistancesBecomeOrdinaryElements) {
  const Bytes vertex = corpusContainer(kDistanceVertex);
  ASSERT_FALSE(vertex.empty());
  std::uint32_t expectedClip = 0;
  for (const SignatureField& f : fields(vertex, kFourCCOsg1))
    if (f.systemValue == kSystemValueClipDistance) expectedClip += std::popcount(f.mask);
  ASSERT_GT(expectedClip, 0u);

  // A further stage that holds a routing name pushes the cull name on.
  const Bytes further = test::outputsOf({{.name = "orq_cull_distance_routing_viewport"}});
  struct Case {
    const Bytes* further;
    const char* cull;
  } const cases[] = {{nullptr, "ORQ_CULL_DISTANCE"}, {&further, "ORQ_CULL_DISTANCEX"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cull);
    Bytes upstream, pixel;
    std::string cull, clip;
    std::vector<std::uint32_t> order;
    std::uint32_t clipCount = 99;
    ASSERT_TRUE(projectRasterDistanceStages(vertex, ShaderStage::Vertex, nullptr, upstream, pixel, cull, clip,
                                            order, clipCount, false, 0, nullptr, c.further, nullptr));
    EXPECT_EQ(cull, c.cull);
    EXPECT_EQ(clip, "ORQ_CLIP_DISTANCE");
    EXPECT_EQ(clipCount, expectedClip);
    EXPECT_EQ(clipCount, 4u) << "four clip and four cull components fit";
    EXPECT_FALSE(order.empty());
    EXPECT_TRUE(pixel.empty()) << "no pixel shader reads distances";
    EXPECT_FALSE(holdsSystemValue(upstream, kFourCCOsg1, kSystemValueClipDistance));
    EXPECT_FALSE(holdsSystemValue(upstream, kFourCCOsg1, kSystemValueCullDistance));
    EXPECT_TRUE(holds(upstream, kFourCCOsg1, clip));
  }
}

TEST_F(EmulationStages, RoutedLayerAndViewportTravelUnderTheCullName) {
  const Bytes vertex = corpusContainer(
      "vs_multiview_export_layer_viewport__vs_multiview_export_layer_viewport_code_dxil.dxil");
  ASSERT_FALSE(vertex.empty());
  ASSERT_TRUE(holdsSystemValue(vertex, kFourCCOsg1, kSystemValueRenderTargetArrayIndex));
  Bytes upstream, pixel;
  std::string cull, clip;
  std::vector<std::uint32_t> order;
  std::uint32_t clipCount = 99;
  ASSERT_TRUE(projectRasterDistanceStages(vertex, ShaderStage::Vertex, nullptr, upstream, pixel, cull, clip,
                                          order, clipCount, false, 2, nullptr, nullptr, nullptr));
  EXPECT_EQ(clipCount, 0u);
  EXPECT_TRUE(holds(upstream, kFourCCOsg1, "ORQ_CULL_DISTANCE_ROUTING_LAYER"));
  EXPECT_TRUE(holds(upstream, kFourCCOsg1, "ORQ_CULL_DISTANCE_ROUTING_VIEWPORT"));
  EXPECT_FALSE(holdsSystemValue(upstream, kFourCCOsg1, kSystemValueRenderTargetArrayIndex));
  EXPECT_FALSE(holdsSystemValue(upstream, kFourCCOsg1, kSystemValueViewportArrayIndex));
}

TEST_F(EmulationStages, MoreThanEightDistanceComponentsAreRefusedBeforeAnyRewrite) {
  const Bytes nine = vertexShader(
      "float4 p : SV_Position; float4 clip : SV_ClipDistance0; float4 cull : SV_CullDistance0;"
      " float cull1 : SV_CullDistance1;");
  orqDxcReset();
  Bytes upstream, pixel;
  std::string cull, clip;
  std::vector<std::uint32_t> order;
  std::uint32_t clipCount = 0;
  EXPECT_FALSE(projectRasterDistanceStages(nine, ShaderStage::Vertex, nullptr, upstream, pixel, cull, clip,
                                           order, clipCount, false, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(test::compilerLog(), "");
}

TEST_F(EmulationStages, RasterValuesAreNamedByIndexWithAtLeastOneX) {
  const Bytes upstream = vertexShader("float4 p : SV_Position; float4 v : ORQ_RASTER_VALUE_1X;");
  const Bytes pixel = pixelShader("float4 v : orq_raster_value_2x");
  std::vector<RasterInputProjection> projections(3);
  nameRasterInputProjections(upstream, pixel, projections);
  EXPECT_EQ(projections[0].projectedName, "ORQ_RASTER_VALUE_0X");
  EXPECT_EQ(projections[1].projectedName, "ORQ_RASTER_VALUE_1XX");
  EXPECT_EQ(projections[2].projectedName, "ORQ_RASTER_VALUE_2XX");
}

// ---- Software rasterization set-up, end to end ----

/// The stage a container's program is written for, from the kind in its
/// program header.
std::optional<ShaderStage> programStage(const Bytes& container) {
  const Bytes program = test::partOf(container, kFourCCDxil);
  if (program.size() < 4) return std::nullopt;
  return shaderKindStage(program[2] | program[3] << 8);
}

/// The pixel inputs a stage before the pixel shader has to write: the
/// system values the rasterizer supplies on its own are left out.
std::vector<SignatureField> interstageInputs(const Bytes& pixel) {
  constexpr std::uint32_t kIsFrontFace = 9, kSampleIndex = 10;
  std::vector<SignatureField> inputs;
  for (SignatureField& f : fields(pixel, kFourCCIsg1))
    if (f.systemValue != kSystemValuePosition && f.systemValue != kIsFrontFace &&
        f.systemValue != kSampleIndex && f.systemValue != kSystemValuePrimitiveId)
      inputs.push_back(std::move(f));
  return inputs;
}

/// Whether every element of `inputs` has an element of the same name,
/// index and type among `outputs`.
bool written(const std::vector<SignatureField>& outputs, const std::vector<SignatureField>& inputs) {
  for (const SignatureField& in : inputs) {
    const auto match = std::find_if(outputs.begin(), outputs.end(), [&](const SignatureField& out) {
      return sameName(out.semanticName, in.semanticName) && out.semanticIndex == in.semanticIndex;
    });
    if (match == outputs.end() || !compatibleSignature({*match}, {in}, true)) return false;
  }
  return true;
}

/// The pixel shaders of the end-to-end rows.
enum class ForcedPixel {
  color,      // the corpus shader reading UV_COLOR0
  distances,  // reads the clip distances, beside an upstream without colour
};

struct ForcedCase {
  const char* name;
  ForcedRasterCoverageRequest request;
  ForcedPixel pixel = ForcedPixel::color;
  const char* upstream = nullptr;  // a corpus container; the HLSL vertex stage otherwise
  bool plan = false;
};

// The forced-coverage pass takes its second pixel variant only in
// conservative mode with the driver's sample pattern (the second coverage
// option), and that variant's own option only at one sample. Two banks
// follow from a pixel program that reads the sample index: the stand-in
// compiler writes empty programs, and the corpus pixel shaders that read it
// carry signature elements the builder refuses, so no row reaches them.
// Composition with an application geometry shader merges the generated
// stage's program into the application's, and the stand-in compiler's
// generated stage has no program to merge: that mode is left to the suites
// of the composition pass and to the set-up's stand-in tests below.
const ForcedCase kForcedCases[] = {
    {"standard", {.primitiveKind = 3}},
    {"standard, both coverage options",
     {.primitiveKind = 3, .coverageOption0 = true, .coverageOption2 = true}},
    {"standard, clip and cull distances",
     {.primitiveKind = 3, .depthClip = true},
     ForcedPixel::distances,
     kDistanceVertex},
    {"conservative", {.primitiveKind = 3, .conservative = true, .sampleCount = 4}},
    {"conservative, sample shading",
     {.primitiveKind = 3,
      .coverageOption0 = true,
      .coverageOption2 = true,
      .conservative = true,
      .sampleCount = 16}},
    {"conservative, second pixel variant",
     {.primitiveKind = 3,
      .coverageOption2 = true,
      .conservative = true,
      .sampleCount = 4,
      .wantSecondPixel = true}},
    {"conservative, one sample, second pixel variant with its option",
     {.primitiveKind = 3,
      .coverageOption2 = true,
      .conservative = true,
      .sampleCount = 1,
      .wantSecondPixel = true,
      .secondOption = true}},
    {"conservative, clamped, counter-clockwise",
     {.primitiveKind = 3,
      .conservative = true,
      .frontCounterClockwise = true,
      .sampleCount = 1,
      .clampToDrawable = true}},
    {"conservative, clip and cull distances",
     {.primitiveKind = 3, .conservative = true, .sampleCount = 4},
     ForcedPixel::distances,
     kDistanceVertex},
    {"conservative, projection records",
     {.primitiveKind = 3, .conservative = true, .sampleCount = 4, .projectCorners = true},
     ForcedPixel::color,
     nullptr,
     true},
};

TEST_F(EmulationStages, ForcedCoverageStagesMeetAtThePixelInputs) {
  const Bytes vertex = vertexShader("float4 p : SV_Position; float4 c : UV_COLOR0;");
  const Bytes pixels[] = {
      corpusContainer(kColorPixel),
      pixelShader("float4 p : SV_Position, float3 clip : SV_ClipDistance1"),
  };
  for (const Bytes& pixel : pixels) ASSERT_FALSE(pixel.empty());
  for (const ForcedCase& c : kForcedCases) {
    SCOPED_TRACE(c.name);
    const Bytes upstream = c.upstream ? corpusContainer(c.upstream) : vertex;
    ASSERT_FALSE(upstream.empty());
    RasterSidecarPlan plan;
    ForcedRasterCoverageRequest r = c.request;
    r.upstream = &upstream;
    r.pixel = &pixels[static_cast<int>(c.pixel)];
    if (c.plan) r.sidecarPlan = &plan;
    ForcedRasterCoverageStages out;
    if (!shaderForcedRasterCoverageStages(r, out, builtVariantSetServices())) {
      ADD_FAILURE() << "no stage set";
      continue;
    }

    // Publication puts each stage where its program says it runs.
    EXPECT_EQ(programStage(out.geometry), ShaderStage::Geometry);
    EXPECT_EQ(programStage(out.pixel), ShaderStage::Pixel);
    // Only moved distances give an upstream variant.
    EXPECT_EQ(out.upstream.empty(), c.upstream != kDistanceVertex);
    if (!out.upstream.empty()) {
      EXPECT_EQ(programStage(out.upstream), r.upstreamStage);
    }
    EXPECT_FALSE(out.coverageFlag);
    EXPECT_EQ(out.secondPixel.empty(), !r.wantSecondPixel);
    if (!out.secondPixel.empty()) {
      EXPECT_EQ(programStage(out.secondPixel), ShaderStage::Pixel);
    }

    const std::vector<SignatureField> inputs = interstageInputs(out.pixel);
    if (!c.plan) {
      // The generated stage writes every value the pixel variant reads.
      EXPECT_TRUE(written(fields(out.geometry, kFourCCOsg1), inputs));
      if (!out.secondPixel.empty()) {
        EXPECT_TRUE(written(fields(out.geometry, kFourCCOsg1), interstageInputs(out.secondPixel)));
      }
      continue;
    }
    // With projection records the replay shader feeds the pixel variant:
    // the record key under the plan's name and the re-emitted values; the
    // values kept only in the records the pixel variant loads itself.
    EXPECT_FALSE(plan.fields.empty());
    EXPECT_EQ(plan.name, "ORQ_CLIP_POLYGON_KEY");
    EXPECT_NE(plan.replayWire.stride, 0u);
    EXPECT_EQ(programStage(plan.replayShader), ShaderStage::Vertex);
    EXPECT_TRUE(written(fields(plan.replayShader, kFourCCOsg1), inputs));
    EXPECT_TRUE(holds(out.pixel, kFourCCIsg1, plan.name));
    for (const SignatureField& in : inputs) {
      const bool named =
          sameName(in.semanticName, plan.name) ||
          std::any_of(plan.fields.begin(), plan.fields.end(), [&](const RasterSidecarField& f) {
            return !f.sidecarOnly && sameName(f.semanticName, in.semanticName) &&
                   f.semanticIndex == in.semanticIndex;
          });
      EXPECT_TRUE(named) << in.semanticName << in.semanticIndex;
    }
  }
}

// ---- Software rasterization set-up, with stand-ins ----

/// What the generated-stage stand-in was asked for.
struct StreamLog {
  std::vector<std::string> calls;
  bool fail = false;
};

StreamLog& streamLog() {
  static StreamLog log;
  return log;
}

const GeneratedStages& standInGenerated() {
  static const GeneratedStages stages = [] {
    GeneratedStages g;
    g.geometryStream = [](const Bytes&, std::uint32_t primitive, std::string_view cull, const Bytes* pixel,
                          Bytes& out, std::string_view clip, const std::vector<std::uint32_t>* order,
                          ShaderOutputWire*, std::vector<RasterInputProjection>*,
                          const std::vector<RasterInputInterpolation>*, bool lineMode, bool, float,
                          std::string_view, std::string_view polygon, bool twoBanks, std::uint32_t clipPlanes,
                          bool upstreamIsGeometry, bool conservative, bool, bool, const StreamOutputWire*,
                          bool corners, RasterSidecarPlan* plan) {
      std::string call = std::to_string(primitive) + " " + std::string(polygon);
      if (!cull.empty() || !clip.empty()) call += " " + std::string(cull) + "/" + std::string(clip);
      const std::string flags = test::flagList({{"pixel", pixel != nullptr},
                                                {"order", order != nullptr},
                                                {"line", lineMode},
                                                {"twoBanks", twoBanks},
                                                {"geometry", upstreamIsGeometry},
                                                {"conservative", conservative},
                                                {"corners", corners},
                                                {"plan", plan != nullptr}});
      if (!flags.empty()) call += " " + flags;
      if (clipPlanes) call += " planes=" + std::to_string(clipPlanes);
      streamLog().calls.push_back(call);
      if (streamLog().fail) return false;
      out = test::fixtureContainer();
      return true;
    };
    return g;
  }();
  return stages;
}

/// A container with these signatures around the fixture's program, so
/// that the builder can disassemble it.
Bytes stageWith(const std::vector<Element>& outputs, const std::vector<Element>& inputs = {}) {
  return test::containerOf({{kFourCCOsg1, test::signaturePart(outputs)},
                            {kFourCCIsg1, test::signaturePart(inputs)},
                            {kFourCCDxil, test::partOf(test::fixtureContainer(), kFourCCDxil)}});
}

class ForcedCoverageSetUp : public test::CompilerFixture {
 protected:
  void SetUp() override {
    CompilerFixture::SetUp();
    ASSERT_FALSE(test::fixtureContainer().empty());
    test::passScript().reset();
    streamLog() = {};
  }
  VariantSetServices services() { return {test::standInPasses(), cache_, standInGenerated()}; }
  /// How often the pass log names `pass`.
  static int calls(std::string_view pass) {
    const std::string& log = test::passScript().log;
    int n = 0;
    for (std::size_t at = log.find(pass); at != std::string::npos; at = log.find(pass, at + 1)) ++n;
    return n;
  }
  ShaderVariantCache cache_{1 << 20};
  const Bytes upstream_ = stageWith({{.systemValue = kSystemValuePosition, .name = "SV_Position"}});
  const Bytes pixel_ = stageWith({}, {{.name = "COLOR"}});
};

TEST_F(ForcedCoverageSetUp, SidecarPathRefusesBeforeAnyRequest) {
  // The plan is publication's record; a refusal never touches it.
  alignas(std::max_align_t) static unsigned char planStorage[64];
  RasterSidecarPlan* const plan = reinterpret_cast<RasterSidecarPlan*>(planStorage);
  struct Case {
    const char* name;
    ForcedRasterCoverageRequest request;
  } const cases[] = {
      {"not conservative", {.primitiveKind = 3}},
      {"second coverage option", {.primitiveKind = 3, .coverageOption2 = true, .conservative = true}},
      {"application geometry shader",
       {.upstreamStage = ShaderStage::Geometry, .primitiveKind = 3, .conservative = true}},
      {"second pixel variant", {.primitiveKind = 3, .conservative = true, .wantSecondPixel = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForcedRasterCoverageRequest r = c.request;
    r.upstream = &upstream_;
    r.pixel = &pixel_;
    r.projectCorners = true;
    r.sidecarPlan = plan;
    ForcedRasterCoverageStages out;
    EXPECT_FALSE(shaderForcedRasterCoverageStages(r, out, services()));
    EXPECT_EQ(test::passScript().log, "");
    EXPECT_TRUE(streamLog().calls.empty());
  }
}

TEST_F(ForcedCoverageSetUp, RequestsFollowTheModes) {
  // The forced-coverage stand-in names the parameter bits it was given:
  // sampleShading bit 0, quad bit 1, driverPattern bit 2, clip bits 6-9,
  // samples bits 10-15, early bit 28, occlusionVariant bit 29, occlusion
  // bit 30, conservative bit 31.
  const std::string plan1 = "rasterInputProjectionPlan(first); ";
  const std::string plan2 = "rasterInputProjectionPlan(second); ";
  const std::string forced = "projectForcedTriangleCoverage(ORQ_CLIP_POLYGON clip=0 ";
  struct Case {
    const char* name;
    ForcedRasterCoverageRequest request;
    bool coverageFlag;
    std::string passes;
    std::string stream;
  } const cases[] = {
      {"triangles, forced count",
       {.primitiveKind = 3},
       false,
       plan1 + forced + "samples=0)",
       "3 ORQ_CLIP_POLYGON pixel"},
      {"lines, two banks with the coverage flag",
       {.primitiveKind = 2, .coverageOption0 = true},
       true,
       plan1 + forced + "samples=0 sampleShading quad)",
       "2 ORQ_CLIP_POLYGON pixel twoBanks"},
      {"conservative with a second pixel variant",
       {.primitiveKind = 3,
        .conservative = true,
        .sampleCount = 4,
        .wantSecondPixel = true,
        .secondOption = true},
       false,
       plan2 + forced + "samples=4 conservative occlusionVariant); " + forced +
           "samples=4 conservative occlusion occlusionVariant early)",
       "3 ORQ_CLIP_POLYGON pixel conservative"},
      {"conservative, the coverage flag spares the second variant",
       {.primitiveKind = 4, .conservative = true, .sampleCount = 16, .wantSecondPixel = true},
       true,
       plan2 + forced + "samples=16 conservative occlusionVariant)",
       "4 ORQ_CLIP_POLYGON pixel conservative"},
      {"conservative points, the second option keeps two banks",
       {.primitiveKind = 1, .coverageOption2 = true, .conservative = true, .sampleCount = 1},
       true,
       plan2 + forced + "samples=1 quad driverPattern conservative)",
       "1 ORQ_CLIP_POLYGON pixel twoBanks conservative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::passScript().reset();
    test::passScript().sampleFrequency = c.coverageFlag;
    streamLog() = {};
    ForcedRasterCoverageRequest r = c.request;
    r.upstream = &upstream_;
    r.pixel = &pixel_;
    ForcedRasterCoverageStages out;
    ASSERT_TRUE(shaderForcedRasterCoverageStages(r, out, services())) << test::passScript().log;
    EXPECT_EQ(out.coverageFlag, c.coverageFlag);
    EXPECT_EQ(test::passScript().log, c.passes);
    EXPECT_EQ(out.secondPixel.empty(), c.passes.find("occlusion ") == std::string::npos);
    EXPECT_FALSE(out.pixel.empty());
    EXPECT_TRUE(out.upstream.empty()) << "no distances to move";
    EXPECT_EQ(streamLog().calls, std::vector<std::string>{c.stream});
  }
}

TEST_F(ForcedCoverageSetUp, DistancesMoveFirstAndCountInTheParameter) {
  const Bytes vertex = corpusContainer(kDistanceVertex);
  if (vertex.empty()) GTEST_SKIP() << "no container corpus";
  // The real distance pass, so that its output matches the prediction; the
  // other passes stay stand-ins.
  VariantPasses passes = test::standInPasses();
  passes.projectCullDistance = builtVariantPasses().projectCullDistance;
  const ForcedRasterCoverageRequest r{.upstream = &vertex, .pixel = &pixel_, .primitiveKind = 3};
  ForcedRasterCoverageStages out;
  ASSERT_TRUE(shaderForcedRasterCoverageStages(r, out, {passes, cache_, standInGenerated()}));
  EXPECT_TRUE(holds(out.upstream, kFourCCOsg1, "ORQ_CLIP_DISTANCE"));
  EXPECT_EQ(streamLog().calls,
            std::vector<std::string>{
                "3 ORQ_CLIP_POLYGON ORQ_CULL_DISTANCE/ORQ_CLIP_DISTANCE pixel order planes=4"});
  EXPECT_EQ(
      test::passScript().log,
      "rasterInputProjectionPlan(first); projectForcedTriangleCoverage(ORQ_CLIP_POLYGON clip=4 samples=0)");
}

TEST_F(ForcedCoverageSetUp, ClipPolygonNameAvoidsItsDerivedNames) {
  const Bytes pixel =
      stageWith({}, {{.name = "COLOR"}, {.name = "orq_clip_polygon_key", .registerIndex = 1}});
  const ForcedRasterCoverageRequest r{.upstream = &upstream_, .pixel = &pixel, .primitiveKind = 3};
  ForcedRasterCoverageStages out;
  ASSERT_TRUE(shaderForcedRasterCoverageStages(r, out, services()));
  EXPECT_EQ(streamLog().calls, std::vector<std::string>{"3 ORQ_CLIP_POLYGONX pixel"});
}

TEST_F(ForcedCoverageSetUp, ApplicationGeometryShaderIsComposed) {
  const ForcedRasterCoverageRequest r{
      .upstream = &upstream_, .pixel = &pixel_, .upstreamStage = ShaderStage::Geometry, .primitiveKind = 3};
  ForcedRasterCoverageStages out;
  ASSERT_TRUE(shaderForcedRasterCoverageStages(r, out, services()));
  EXPECT_EQ(streamLog().calls, std::vector<std::string>{"3 ORQ_CLIP_POLYGON pixel geometry"});
  EXPECT_EQ(calls("composeGeometryProjection(projection)"), 1) << test::passScript().log;
  EXPECT_FALSE(out.geometry.empty());
  EXPECT_TRUE(out.upstream.empty());
}

TEST_F(ForcedCoverageSetUp, AFailingMemberEndsTheSet) {
  struct Case {
    const char* name;
    const char* declining;
    bool streamFails;
  } const cases[] = {
      {"raster-input plan", "rasterInputProjectionPlan", false},
      {"forced coverage", "projectForcedTriangleCoverage", false},
      {"generated stage", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::passScript().reset();
    if (*c.declining) test::passScript().declining.insert(c.declining);
    streamLog() = {};
    streamLog().fail = c.streamFails;
    const ForcedRasterCoverageRequest r{.upstream = &upstream_, .pixel = &pixel_, .primitiveKind = 3};
    ForcedRasterCoverageStages out;
    EXPECT_FALSE(shaderForcedRasterCoverageStages(r, out, services()));
  }
  // A sample count past its six bits never reaches a request.
  test::passScript().reset();
  const ForcedRasterCoverageRequest wide{
      .upstream = &upstream_, .pixel = &pixel_, .primitiveKind = 3, .conservative = true, .sampleCount = 64};
  ForcedRasterCoverageStages out;
  EXPECT_FALSE(shaderForcedRasterCoverageStages(wide, out, services()));
  EXPECT_EQ(test::passScript().log, "");
}

}  // namespace
}  // namespace orq::ddi
