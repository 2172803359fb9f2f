// Pipeline variant sets with stand-ins for the passes and the generated
// stages: when a set applies, the names it chooses, the requests it makes
// and how a member's failure ends it.
#include "driver/shader/shader-variant-sets.h"
#include "driver/shader/shader-signatures.h"
#include "tests/shader/variant-fixtures.h"
#include "tests/shader/variant-pass-stand-ins.h"

#include <gtest/gtest.h>

namespace orq::ddi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::containerOf;
using test::Element;
using test::passScript;
using test::signaturePart;

/// What the generated-stage stand-ins were asked for.
struct GeneratedLog {
  // Each call is appended with a trailing "; ", unlike the pass log, where the separator stands
  // only between entries.
  std::string calls;
  bool failGeometry = false;
};

GeneratedLog& generatedLog() {
  static GeneratedLog log;
  return log;
}

const GeneratedStages& standInGenerated() {
  static const GeneratedStages stages = [] {
    GeneratedStages g;
    g.geometryStream =
        [](const Bytes&, std::uint32_t primitive, std::string_view cull, const Bytes* pixel, Bytes& out,
           std::string_view clip, const std::vector<std::uint32_t>* order, ShaderOutputWire* validity,
           std::vector<RasterInputProjection>*, const std::vector<RasterInputInterpolation>*, bool lineMode,
           bool depthClip, float width, std::string_view, std::string_view, bool, std::uint32_t,
           bool upstreamIsGeometry, bool, bool, bool, const StreamOutputWire*, bool, RasterSidecarPlan*) {
          auto& log = generatedLog();
          // Names are written even when empty, so a call without cull and clip names shows three
          // spaces in a row, as in "geometryStream(2   pixel)". Optional pointers appear as a word
          // when they are set, and "options" appears as soon as line mode, depth clipping or width
          // differs from false, true and 1.
          log.calls += "geometryStream(" + std::to_string(primitive) + " " + std::string(cull) + " " +
                       std::string(clip) + (pixel ? " pixel" : "") + (order ? " order" : "") +
                       (validity ? " validity" : "") + (upstreamIsGeometry ? " geometry" : "") +
                       (!lineMode && depthClip && width == 1.0f ? "" : " options") + "); ";
          // The failure comes after the call is logged and before the output is written, so a test
          // can still see that the stage was asked for.
          if (log.failGeometry) return false;
          out = test::fixtureContainer();
          return true;
        };
    g.projectRasterDistanceStages = [](const Bytes& stage, ShaderStage, const Bytes* pixel, Bytes& stageOut,
                                       Bytes& pixelOut, std::string& cull, std::string& clip,
                                       std::vector<std::uint32_t>& order, std::uint32_t& count, bool,
                                       std::uint32_t side, const Bytes*, const Bytes*, const Bytes*) {
      generatedLog().calls += "projectRasterDistanceStages(side=" + std::to_string(side) + "); ";
      // Passes the stages through unchanged and returns fixed names, one order entry and a count
      // of 1. A test can then recognize these values when the set hands them on to geometryStream.
      stageOut = stage;
      if (pixel) pixelOut = *pixel;
      cull = "ORQ_CULL_DISTANCE";
      clip = "ORQ_CLIP_DISTANCE";
      order = {0x10};
      count = 1;
      return true;
    };
    return g;
  }();
  return stages;
}

/// A container with the given signatures around the fixture's program, so
/// that the builder can disassemble it.
Bytes stageWith(const std::vector<Element>& outputs, const std::vector<Element>& inputs = {},
                std::vector<test::Part> extra = {}) {
  // The signatures come first and the program last, with the extra parts in between. The extra
  // parts are taken by value so that they can be moved into the list.
  std::vector<test::Part> parts{{kFourCCOsg1, signaturePart(outputs)}, {kFourCCIsg1, signaturePart(inputs)}};
  for (auto& part : extra) parts.push_back(std::move(part));
  parts.push_back({kFourCCDxil, test::partOf(test::fixtureContainer(), kFourCCDxil)});
  return containerOf(parts);
}

// Mask 3 covers two components and mask 1 covers one. The two elements differ in system value,
// which lets a test write one kind of distance and read the other.
const Element kClip{.systemValue = kSystemValueClipDistance, .name = "SV_ClipDistance", .mask = 3};
const Element kCull{.systemValue = kSystemValueCullDistance, .name = "SV_CullDistance", .mask = 1};

class VariantSets : public test::CompilerFixture {
 protected:
  // The pass script and the generated log outlive a single test, so both are cleared here. The
  // compiler is reset last, after the fixture container has been requested, so a test body starts
  // with an empty compiler log.
  void SetUp() override {
    CompilerFixture::SetUp();
    ASSERT_FALSE(test::fixtureContainer().empty());
    passScript().reset();
    generatedLog() = {};
    orqDxcReset();
  }
  VariantSetServices services() { return {test::standInPasses(), cache_, standInGenerated()}; }
  // GoogleTest makes a new fixture object for each test, so results stored by one test cannot
  // answer another.
  ShaderVariantCache cache_{1 << 20};
};

TEST_F(VariantSets, BarycentricsNeedTheFeatureBitFirst) {
  const Bytes pixel = stageWith({}, {}, {{kFourCCSfi0, test::featurePart(0x4000)}});
  Bytes geometry{1}, pixelOut{1};
  EXPECT_FALSE(rasterBarycentricPipelineVariants(test::fixtureContainer(), pixel, 3, geometry, pixelOut));
  EXPECT_TRUE(geometry.empty());
  EXPECT_TRUE(pixelOut.empty());
  EXPECT_EQ(test::compilerLog(), "");
}

TEST_F(VariantSets, BarycentricsPlanTheInputsGenerateTheStageAndProjectThePixelShader) {
  const Bytes pixel = stageWith({}, {}, {{kFourCCSfi0, test::featurePart(0x20000)}});
  Bytes geometry, pixelOut;
  EXPECT_TRUE(
      rasterBarycentricPipelineVariants(test::fixtureContainer(), pixel, 2, geometry, pixelOut, services()));
  // The pass log and the generated log are separate, so the order between them is shown by the
  // failing case below: planning comes first, then the geometry stage, then the pixel shader. The
  // primitive 2 reaches the generator unchanged.
  EXPECT_EQ(passScript().log, "rasterInputProjectionPlan; projectRasterInput(0)");
  EXPECT_EQ(generatedLog().calls, "geometryStream(2   pixel); ");
  EXPECT_FALSE(geometry.empty());
  EXPECT_FALSE(pixelOut.empty());

  // A geometry stage that cannot be generated ends the set before the
  // pixel shader is projected.
  passScript().reset();
  generatedLog() = {};
  generatedLog().failGeometry = true;
  // A new cache keeps the results of the successful run above from standing in for work that is
  // meant to fail here.
  ShaderVariantCache fresh(1 << 20);
  const VariantSetServices uncached{test::standInPasses(), fresh, standInGenerated()};
  EXPECT_FALSE(
      rasterBarycentricPipelineVariants(test::fixtureContainer(), pixel, 3, geometry, pixelOut, uncached));
  EXPECT_EQ(passScript().log, "rasterInputProjectionPlan");
}

TEST_F(VariantSets, TessellationPassthroughLinksTheDomainUnderAFreeName) {
  const Bytes hull = containerOf({{kFourCCPsv0, test::psvPart({3, 0, 0, 3}, 16, 20)}});
  // The domain already has an output called ORQ_INTERNAL_TESS_STATS_LINK_LAYER, which is the link
  // name plus a suffix. That name would clash once the suffix is added, so the set has to pick
  // ORQ_INTERNAL_TESS_STATS_LINKX.
  const Bytes domain = stageWith({{.name = "ORQ_INTERNAL_TESS_STATS_LINK_LAYER"}});
  Bytes geometry;
  ShaderOutputWire wire{};

  EXPECT_TRUE(tessellationPassthroughVariant(hull, domain, geometry, &wire, nullptr, nullptr, services()));
  EXPECT_EQ(generatedLog().calls, "geometryStream(3   validity); ");
  EXPECT_EQ(passScript().log, "") << "without a domain output nothing is linked";

  Bytes linkedDomain;
  generatedLog() = {};
  passScript().reset();
  EXPECT_TRUE(
      tessellationPassthroughVariant(hull, domain, geometry, &wire, nullptr, &linkedDomain, services()));
  // The generated geometry stage, stage 3, is linked first as the reading side (1), then the
  // domain, stage 5, as the writing side (2). Both get the same free name, without which the two
  // stages would not match.
  EXPECT_EQ(
      passScript().log,
      "specializeViewId(stage=3 view=0); projectViewLinkage(1 ORQ_INTERNAL_TESS_STATS_LINKX found); "
      "specializeViewId(stage=5 view=0); projectViewLinkage(2 ORQ_INTERNAL_TESS_STATS_LINKX found order); "
      "projectDomainInputRows");
  EXPECT_FALSE(linkedDomain.empty());

  // A generated stage the linkage pass cannot take ends the set.
  passScript().reset();
  // Resetting the script also clears this list, so the declined pass has to be added after the
  // reset.
  passScript().declining.insert("projectViewLinkage");
  ShaderVariantCache fresh(1 << 20);
  const VariantSetServices uncached{test::standInPasses(), fresh, standInGenerated()};
  EXPECT_FALSE(
      tessellationPassthroughVariant(hull, domain, geometry, &wire, nullptr, &linkedDomain, uncached));
}

TEST_F(VariantSets, MeshCullDistancesRewriteThePixelShaderOnlyWhenItReadsThem) {
  Bytes meshOut, pixelOut{1};
  // The mesh shader writes only clip distances, so there is nothing to project: no pass runs and
  // the stale pixel output is cleared.
  EXPECT_FALSE(meshCullDistancePipelineVariants(stageWith({kClip}), nullptr, meshOut, pixelOut, services()));
  EXPECT_TRUE(pixelOut.empty());
  EXPECT_EQ(passScript().log, "");

  // The name search ignores letter case and looks at both stages. ORQ_MESH_CULL_DISTANCE is taken
  // by the mesh shader's lower-case output and the form with one X by the pixel shader's input, so
  // two X are added. The pixel shader does not read the cull distance itself and stays as it is.
  const Bytes mesh = stageWith({kCull, {.name = "orq_mesh_cull_distance"}});
  const Bytes pixel = stageWith({}, {{.name = "ORQ_MESH_CULL_DISTANCEX"}});
  EXPECT_TRUE(meshCullDistancePipelineVariants(mesh, &pixel, meshOut, pixelOut, services()));
  EXPECT_EQ(passScript().log, "projectMeshCullDistance(stage=6 ORQ_MESH_CULL_DISTANCEXX)");
  EXPECT_FALSE(meshOut.empty());
  EXPECT_TRUE(pixelOut.empty());

  passScript().reset();
  // This pixel shader reads the cull distance, so it is rewritten after the mesh shader and under
  // the same name. One X is enough now, because only the mesh shader's output is in the way.
  const Bytes reading = stageWith({}, {kCull});
  EXPECT_TRUE(meshCullDistancePipelineVariants(mesh, &reading, meshOut, pixelOut, services()));
  EXPECT_EQ(passScript().log,
            "projectMeshCullDistance(stage=6 ORQ_MESH_CULL_DISTANCEX); "
            "projectMeshCullDistance(stage=1 ORQ_MESH_CULL_DISTANCEX)");
  EXPECT_FALSE(pixelOut.empty());
}

TEST_F(VariantSets, GeometryLinkageNeedsADistanceWrittenAndRead) {
  Bytes vertexOut, geometryOut;
  // The vertex stage writes a clip distance and the geometry stage reads a cull distance. With no
  // kind on both sides, the set does not apply and no pass runs.
  EXPECT_FALSE(geometryDistanceLinkageVariants(stageWith({kClip}), stageWith({}, {kCull}), vertexOut,
                                               geometryOut, services()));
  EXPECT_EQ(passScript().log, "");
  const Bytes vertex = stageWith({kClip, {.name = "ORQ_INTERSTAGE_CLIP_DISTANCE"}});
  EXPECT_TRUE(
      geometryDistanceLinkageVariants(vertex, stageWith({}, {kClip}), vertexOut, geometryOut, services()));
  // The writing vertex stage is handled first, with mode 2 and linkage 2, then the reading
  // geometry stage with 1 and 1. Only the clip name gets an X, since the vertex stage already uses
  // that one. The routing name is the cull name plus a suffix, and it has to be the same on both
  // sides.
  EXPECT_EQ(passScript().log,
            "projectCullDistance(stage=0 ORQ_INTERSTAGE_CULL_DISTANCE ORQ_INTERSTAGE_CLIP_DISTANCEX mode=2); "
            "projectViewLinkage(2 ORQ_INTERSTAGE_CULL_DISTANCE_ROUTING); "
            "projectCullDistance(stage=3 ORQ_INTERSTAGE_CULL_DISTANCE ORQ_INTERSTAGE_CLIP_DISTANCEX mode=1); "
            "projectViewLinkage(1 ORQ_INTERSTAGE_CULL_DISTANCE_ROUTING)");
}

TEST_F(VariantSets, CullDistancesApplyOnlyToPipelinesTheyCanCarry) {
  const Bytes vertex = stageWith({});
  const Bytes hull = containerOf({{kFourCCPsv0, test::psvPart({3, 0, 0, 3}, 16, 20)}});
  // The second value of the runtime information is the topology the geometry stage emits. The
  // values 1 and 3 are refused below and 5 is accepted further on.
  auto geometryEmitting = [](std::uint32_t topology) {
    return stageWith({kCull}, {}, {{kFourCCPsv0, test::psvPart({0, topology, 0, 0}, 12, 16)}});
  };
  struct Case {
    const char* name;
    Bytes stage;
    ShaderStage kind;
    CullDistancePipeline pipeline;
  } const refused[] = {
      {"a vertex stage with clip distances only", stageWith({kClip}), ShaderStage::Vertex, {}},
      {"a domain stage without a vertex stage", stageWith({kCull}), ShaderStage::Domain, {.hull = &hull}},
      {"a domain stage without a hull stage", stageWith({kCull}), ShaderStage::Domain, {.vertex = &vertex}},
      {"a geometry stage emitting points", geometryEmitting(1), ShaderStage::Geometry, {.vertex = &vertex}},
      {"a geometry stage emitting lines", geometryEmitting(3), ShaderStage::Geometry, {.vertex = &vertex}},
      {"a geometry stage with a hull stage only",
       geometryEmitting(5),
       ShaderStage::Geometry,
       {.vertex = &vertex, .hull = &hull}},
  };
  for (const auto& c : refused) {
    CullDistanceSet out;
    EXPECT_FALSE(cullDistancePipelineVariants(c.stage, c.kind, c.pipeline, 3, out, services())) << c.name;
    // A refusal has to come before the generators are called, not after a stage has been built and
    // thrown away.
    EXPECT_EQ(generatedLog().calls, "") << c.name;
  }

  // A vertex stage that carries no distance needs no relink.
  CullDistanceSet out;
  ASSERT_TRUE(cullDistancePipelineVariants(stageWith({kCull}), ShaderStage::Domain,
                                           {.vertex = &vertex, .hull = &hull}, 0, out, services()));
  EXPECT_EQ(
      generatedLog().calls,
      "projectRasterDistanceStages(side=3); geometryStream(3 ORQ_CULL_DISTANCE ORQ_CLIP_DISTANCE order); ");
  EXPECT_TRUE(out.vertex.empty());
  EXPECT_TRUE(out.hull.empty()) << "a hull stage without distances is not relinked either";
  EXPECT_FALSE(out.geometry.empty());
  EXPECT_FALSE(out.stage.empty());

  // A geometry stage is composed with the generated one.
  generatedLog() = {};
  passScript().reset();
  const Bytes relinkedVertex = stageWith({kCull});
  ASSERT_TRUE(cullDistancePipelineVariants(geometryEmitting(5), ShaderStage::Geometry,
                                           {.vertex = &relinkedVertex}, 0, out, services()));
  // The vertex stage carries a cull distance this time, so it is relinked as the writing side
  // before the two geometry stages are composed.
  EXPECT_EQ(passScript().log,
            "projectCullDistance(stage=0 ORQ_CULL_DISTANCE ORQ_CLIP_DISTANCE mode=2); "
            "projectViewLinkage(2 ORQ_CULL_DISTANCE_ROUTING); composeGeometryProjection(projection)");
  // The same result object was filled by the domain case above, so an empty stage shows that old
  // members are cleared. The composed geometry takes the place of the original stage and is
  // returned as the geometry member.
  EXPECT_TRUE(out.stage.empty());
  EXPECT_FALSE(out.geometry.empty());
  EXPECT_FALSE(out.vertex.empty());

  // A failing generated stage ends the set.
  generatedLog() = {};
  generatedLog().failGeometry = true;
  // The stages are the same kinds that succeeded above, so the refusal comes from the failing
  // generator.
  EXPECT_FALSE(cullDistancePipelineVariants(stageWith({kCull}), ShaderStage::Domain,
                                            {.vertex = &vertex, .hull = &hull}, 0, out, services()));
}

}  // namespace
}  // namespace orq::ddi
