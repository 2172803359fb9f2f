// The graphics publication ladder as a table: each row a host's capability
// words, a pipeline and the variants that can be built, and the rung it must
// reach with the flags the host receives. The host refuses any description
// whose flags are illegal. Then every row again with each host call it made
// failing in turn: the call fails and the host is left holding nothing.
#include <functional>

#include "driver/ddi/ddi-shaders-publish.h"
#include "tests/ddi/scripted-variants.h"

namespace orq::ddi::test {
namespace {

// create() copies one of these into args.topologyType, and a row that sets none draws triangles.
// The patch value goes with tessellation, because a hull shader accepts no other input.
constexpr std::uint32_t kTopologyPoint = 1, kTopologyLine = 2, kTopologyTriangle = 3, kTopologyPatch = 4;
// Geometry output topologies as PSV0 states them.
constexpr std::uint32_t kEmitsPoints = 1, kEmitsLines = 3, kEmitsTriangles = 5;

// What a row's pipeline is made of.
struct Shape {
  // Together the defaults are the plain pipeline of the first row: vertex and pixel shader,
  // triangles, one sample, one target. A tweak states only its differences, so changing a default
  // changes every row that leaves that field alone.
  bool pixel = true;
  bool geometry = false;
  // Read only when geometry is set; it is built into the geometry shader's container, not passed
  // as an argument of the pipeline.
  std::uint32_t geometryEmits = kEmitsTriangles;
  bool tessellation = false;
  std::uint32_t topology = kTopologyTriangle;
  std::uint32_t samples = 1;
  std::uint32_t targets = 1;
  RasterizerDescription0102 raster = solid();
  BlendDescription blend{};
  DepthStencilDescription0095 depth{};
  std::vector<SignatureEntry> pixelOutputs;
  std::uint32_t hostRefusals = 0;  // E_NOTIMPL answers before the host takes a pipeline
};

using Tweak = std::function<void(Shape&, ScriptedVariants&)>;

struct Rung {
  const char* name;
  // The tests or these bits into kBaseA when they start the device. create() does not look at
  // them, so a test that runs a single row by hand has to give start() the same bits itself.
  std::uint64_t a;  // beyond the base words
  // May be null, which leaves the Shape at its defaults.
  Tweak tweak;
  // The variants the scripted builder is able to deliver in this row. Pairs of rows that differ
  // mainly here show both outcomes of a rung: the variant is built and published, or the creation
  // ends in E_NOTIMPL.
  std::set<std::string> builds;
  HRESULT result;
  // Rows that expect a failure write 0 here, and it is not compared for them.
  std::uint32_t flags;             // of the last description the host took
  // A lower bound: a row still passes when the ladder asks further builders on its way.
  std::vector<const char*> asked;  // builders the rung must have asked
};

// The rows that call this also offer bit 41, and those that succeed all carry 0x20 in their flags:
// 0x220 for R5, 0x4A0 for R6, 0x20 or 0x30 for R7.
void sixteenSamplesWithoutTargets(Shape& s) {
  s.samples = 16;
  s.targets = 0;
}

// RungsShapeTheDescriptionTheHostTakes picks rows 1, 10, 11, 12 and 19 by position, counted from
// 0. Add new rows at the end, or correct those indices, because a shifted index would silently run
// another row's set-up.
const Rung kRungs[] = {
    {"R9 plain publication", 0, nullptr, {}, S_OK, 0, {}},
    {"R9 with the guard-band offer",
     bit(12),
     [](Shape&, ScriptedVariants& v) { v.waveOps = true; },
     {"guardBand"},
     S_OK,
     0,
     {"guardBand"}},
    {"R3 without conservative rasterization on the host",
     0,
     [](Shape& s, auto&) { s.raster.conservativeMode = 1; },
     {},
     E_NOTIMPL,
     0,
     {}},
    {"R3a conservative rasterization left to the host",
     bit(50),
     [](Shape& s, auto&) {
       // Dropping the pixel shader is what separates this row from the R3b rows, which offer bit
       // 50 too. Here no builder has to be asked and the host does the work under 0x2000.
       s.raster.conservativeMode = 1;
       s.pixel = false;
     },
     {},
     S_OK,
     0x2000,
     {}},
    // 0x400 in the flags needs bit 49 on the host as well.
    {"R3b forced coverage behind a geometry shader",
     bit(50) | bit(41) | bit(42) | bit(49),
     [](Shape& s, auto&) {
       // The pixel shader stays, so the coverage stages have to be built although bit 50 is
       // offered. The result 0xC00 is 0x800 with 0x400, and the second of these is why the row
       // adds bit 49.
       s.raster.conservativeMode = 1;
       s.geometry = true;
     },
     {"forcedCoverageStages"},
     S_OK,
     0xC00,
     {"forcedCoverageStages"}},
    {"R3b without a coverage set-up",
     bit(50) | bit(41) | bit(42),
     [](Shape& s, auto&) {
       // The same pipeline with nothing to build. The builder must still be asked, and its refusal
       // has to surface as E_NOTIMPL instead of a pipeline published without its coverage.
       s.raster.conservativeMode = 1;
       s.geometry = true;
     },
     {},
     E_NOTIMPL,
     0,
     {"forcedCoverageStages"}},
    {"R4 sample broadcast without a pixel shader",
     bit(44),
     [](Shape& s, auto&) {
       // One forced sample against four real ones needs the broadcast. With no pixel shader there
       // is nothing to rewrite, so flag 0x100 alone is enough and the row builds nothing.
       s.pixel = false;
       s.raster.forcedSampleCount = 1;
       s.samples = 4;
     },
     {},
     S_OK,
     0x100,
     {}},
    {"R4 sample broadcast whose pixel variant cannot be built",
     bit(44),
     [](Shape& s, auto&) {
       // As above, but the default pixel shader remains and would need its own variant. The host's
       // bit 44 does not make up for the variant that cannot be built.
       s.raster.forcedSampleCount = 1;
       s.samples = 4;
     },
     {},
     E_NOTIMPL,
     0,
     {"sampleBroadcast"}},
    {"R5 aliased lines out of a geometry shader",
     bit(41) | bit(47),
     [](Shape& s, auto&) {
       // The lines come from the geometry shader while the input topology stays triangles, so the
       // ladder has to judge by what the last geometry stage emits. The flags are 0x200 with the
       // 0x20 of sixteen samples.
       sixteenSamplesWithoutTargets(s);
       s.geometry = true;
       s.geometryEmits = kEmitsLines;
     },
     {"aliasedLineCoverage"},
     S_OK,
     0x220,
     {"aliasedLineCoverage"}},
    {"R6 forced coverage behind a point geometry shader",
     bit(41) | bit(42) | bit(49),
     [](Shape& s, auto&) {
       // Differs from R5 in the emitted primitive, which turns the choice from aliased lines to
       // forced coverage. 0x4A0 is 0x400, 0x80 and 0x20, and bit 49 is offered because of the
       // 0x400.
       sixteenSamplesWithoutTargets(s);
       s.geometry = true;
       s.geometryEmits = kEmitsPoints;
     },
     {"forcedCoverageStages"},
     S_OK,
     0x4A0,
     {"forcedCoverageStages"}},
    {"R7 points at sixteen samples",
     bit(41),
     [](Shape& s, auto&) {
       sixteenSamplesWithoutTargets(s);
       s.topology = kTopologyPoint;
       // Culling is asked for on purpose: RungsShapeTheDescriptionTheHostTakes expects 1 in the
       // published description, so that value cannot have come from the row itself.
       s.raster.cullMode = 3;
     },
     {"forcedCoverageStages"},
     S_OK,
     0x20,
     {"forcedCoverageStages"}},
    {"R7 wide quadrilateral lines",
     bit(41),
     [](Shape& s, auto&) {
       sixteenSamplesWithoutTargets(s);
       s.topology = kTopologyLine;
       // Mode 2 gives the 1.4 pixel width. The description test reruns this row with mode 3 to get
       // 1.0 through the same builder.
       s.raster.lineRasterizationMode = 2;
     },
     {"forcedCoverageStages"},
     S_OK,
     0x20,
     {"forcedCoverageStages"}},
    {"R7 alpha lines through the line geometry",
     bit(41) | bit(27),
     [](Shape& s, auto&) {
       // Offering bit 27 and asking for mode 1 leads to a generated geometry stage instead of
       // forced coverage. That stage brings flag 0x10, seen alone in the C5 row, on top of 0x20.
       sixteenSamplesWithoutTargets(s);
       s.topology = kTopologyLine;
       s.raster.lineRasterizationMode = 1;
     },
     {"lineGeometry"},
     S_OK,
     0x30,
     {"lineGeometry"}},
    {"R7 alpha lines without the line geometry",
     bit(41) | bit(27),
     [](Shape& s, auto&) {
       // Same request and capabilities as the row before. Forced coverage must not stand in for
       // the line geometry that could not be built.
       sixteenSamplesWithoutTargets(s);
       s.topology = kTopologyLine;
       s.raster.lineRasterizationMode = 1;
     },
     {},
     E_NOTIMPL,
     0,
     {"lineGeometry"}},
    {"R8 clip and cull distances", 0, nullptr, {"cullDistance"}, S_OK, 0, {"cullDistance"}},
    {"R10 geometry linkage after the host refused",
     0,
     [](Shape& s, auto&) {
       // The first description is answered with E_NOTIMPL, and only then is the linkage variant
       // wanted. The second attempt, made with the variant, is the one whose flags the row
       // compares.
       s.geometry = true;
       s.hostRefusals = 1;
     },
     {"geometryDistanceLinkage"},
     S_OK,
     0,
     {"geometryDistanceLinkage"}},
    {"R10 geometry linkage refused as well",
     0,
     [](Shape& s, auto&) {
       // Only one refusal is scripted, so a second attempt would be accepted. Expecting E_NOTIMPL
       // therefore proves that the ladder does not send the same pipeline again when it has no
       // variant to change it with.
       s.geometry = true;
       s.hostRefusals = 1;
     },
     {},
     E_NOTIMPL,
     0,
     {"geometryDistanceLinkage"}},
    {"R10 barycentrics after the host refused",
     0,
     [](Shape& s, auto&) { s.hostRefusals = 1; },
     {"rasterBarycentrics"},
     S_OK,
     0x100000,
     {"rasterBarycentrics"}},
    {"R1 integer render targets", 0, nullptr, {"integerAttachment"}, S_OK, 0, {"integerAttachment"}},
    {"C4 dual-source blending with a third output",
     0,
     [](Shape& s, auto&) {
       // The pixel shader declares outputs 0 and 2. Output 2 is the third one of the row's name,
       // and it must be gone from the description the host takes.
       s.blend.targets[0] = {TRUE, FALSE, 16, 1, 1, 2, 1, 1, 4, 15};
       s.pixelOutputs = {{64, 0, 0xF, 0, 0, 0}, {64, 2, 0xF, 0, 0, 0}};
     },
     {"dualSource"},
     S_OK,
     0,
     {"dualSource"}},
    {"C4 dual-source blending without its variant",
     0,
     [](Shape& s, auto&) {
       // The same blend state and outputs with no variant to offer: the creation has to fail and
       // not publish the pixel shader with its extra output.
       s.blend.targets[0] = {TRUE, FALSE, 16, 1, 1, 2, 1, 1, 4, 15};
       s.pixelOutputs = {{64, 0, 0xF, 0, 0, 0}, {64, 2, 0xF, 0, 0, 0}};
     },
     {},
     E_NOTIMPL,
     0,
     {"dualSource"}},
    {"C10 domain input rows after the host refused",
     0,
     [](Shape& s, auto&) {
       // Tessellation makes create() add a hull and a domain shader, and the topology has to
       // change with it. The refusal makes the ladder go back for the domain variant, as in the
       // R10 rows.
       s.tessellation = true;
       s.topology = kTopologyPatch;
       s.hostRefusals = 1;
     },
     {"domainInputRows"},
     S_OK,
     0,
     {"domainInputRows"}},
    // A pixel shader that writes its coverage gets none computed: the wide
    // lines keep it and only the generated geometry stage is added.
    {"C5 wide lines without coverage keep their pixel shader",
     bit(27),
     [](Shape& s, ScriptedVariants& v) {
       // Bit 41 is not offered, and samples and targets keep their defaults, so unlike the R7 rows
       // the result is 0x10 without 0x20.
       s.topology = kTopologyLine;
       s.raster.lineRasterizationMode = 2;
       v.coverage = true;
     },
     {"lineGeometry"},
     S_OK,
     0x10,
     {"lineGeometry"}},
};

// Runs one table row at a time. The memory of a pipeline comes back through create()'s last
// parameter, and after a success the caller has to destroy it or queue that in destroyers.
class LadderTest : public PipelineTest {
 protected:
  // Builds a row's pipeline; the host's calls from here on belong to it.
  HRESULT create(const Rung& rung, ScriptedVariants& variants, void*& memory) {
    // The tweak must run before anything else, because the shaders, the states and the arguments
    // below are all made from the finished shape.
    Shape shape;
    if (rung.tweak) rung.tweak(shape, variants);
    RootSignature* root = emptyRootSignature();
    Shader* vertex = shader(ShaderStage::Vertex, shaderContainer(1));
    Shader* pixel =
        shape.pixel ? shader(ShaderStage::Pixel, shaderContainer(2), shape.pixelOutputs) : nullptr;
    CreatePipelineArgs0099 args = graphicsArgs(root, vertex, pixel);
    if (shape.geometry)
      args.geometryShader = shader(ShaderStage::Geometry, geometryContainer(3, shape.geometryEmits));
    if (shape.tessellation) {
      args.hullShader = shader(ShaderStage::Hull, shaderContainer(4));
      args.domainShader = shader(ShaderStage::Domain, shaderContainer(5));
    }
    args.topologyType = shape.topology;
    args.sampleCount = shape.samples;
    args.renderTargetCount = shape.targets;
    // A format left in the first slot would contradict a target count of zero.
    if (shape.targets == 0) args.renderTargetFormats[0] = 0;
    args.rasterizerState = rasterizerState(shape.raster);
    args.blendState = blendState(shape.blend);
    args.depthStencilState = depthState(shape.depth);
    // Assigned after the tweak, so a tweak can set other members of the variants but whatever it
    // wrote to builds is lost.
    variants.builds = rung.builds;
    // The refusals apply to 0x10017, the call that hands the host a pipeline. With a count of 1
    // the first attempt gets E_NOTIMPL and the next one goes through.
    if (shape.hostRefusals) host->failOperation(0x10017, {E_NOTIMPL, {}, int(shape.hostRefusals)});
    // Has to follow the making of shaders and states: EveryFailingHostCallLeavesNothingBehind
    // takes its loop bounds from this log, and earlier calls would inflate them.
    host->clearLog();
    memory = harness->allocateObject(kPipelineBytes);
    return createPipelineImpl(device, &args, memory, 0, variants);
  }
};

// Each row gets a device started with its own capability bits, so no row can profit from what
// another one left in place.
TEST_F(LadderTest, EachRowReachesItsRungAndFlags) {
  for (const Rung& rung : kRungs) {
    SCOPED_TRACE(rung.name);
    start(kBaseA | rung.a);
    ScriptedVariants variants;
    void* memory = nullptr;
    ASSERT_EQ(create(rung, variants, memory), rung.result);
    for (const char* name : rung.asked) EXPECT_TRUE(variants.asked(name)) << name << " was not asked";
    // The message may call front() because the streamed part is evaluated only when the
    // expectation fails, that is, when there is a violation.
    EXPECT_TRUE(host->violations().empty()) << host->violations().front();
    // A refused creation leaves no pipeline to destroy and no flags to compare.
    if (FAILED(rung.result)) continue;
    destroyers.push_back([this, memory] { destroyPipeline(device, memory); });
    const auto taken = host->graphicsPipelines();
    ASSERT_FALSE(taken.empty());
    // The last description counts, since the rows with host refusals make more than one attempt.
    EXPECT_EQ(taken.back().flags, rung.flags) << std::hex << taken.back().flags;
  }
}

TEST_F(LadderTest, RungsShapeTheDescriptionTheHostTakes) {
  // Points at sixteen samples are rasterized solid and uncullled.
  start(kBaseA | bit(41));
  ScriptedVariants points;
  void* memory = nullptr;
  ASSERT_EQ(create(kRungs[10], points, memory), S_OK);
  destroyers.push_back([this, memory] { destroyPipeline(device, memory); });
  EXPECT_EQ(host->graphicsPipelines().back().fillMode, 3u);
  EXPECT_EQ(host->graphicsPipelines().back().cullMode, 1u);

  // Wide quadrilateral lines are covered 1.4 pixels wide, narrow ones 1.0.
  for (std::uint32_t mode : {2u, 3u}) {
    start(kBaseA | bit(41));
    ScriptedVariants lines;
    // Works on a copy because the table is constant. The row's own tweak runs first and sets mode
    // 2, so the loop's mode must be written after it to take effect.
    Rung rung = kRungs[11];
    Tweak wide = rung.tweak;
    rung.tweak = [&](Shape& s, ScriptedVariants& v) {
      wide(s, v);
      s.raster.lineRasterizationMode = mode;
    };
    ASSERT_EQ(create(rung, lines, memory), S_OK);
    destroyers.push_back([this, memory] { destroyPipeline(device, memory); });
    // Asserted before the request is indexed, and it also shows that one pipeline asks for its
    // coverage once.
    ASSERT_EQ(lines.coverageRequests().size(), 1u);
    EXPECT_FLOAT_EQ(lines.coverageRequests()[0].lineWidth, mode == 2 ? 1.4f : 1.0f);
  }

  // Alpha lines without targets take the line geometry of mode 3.
  start(kBaseA | bit(41) | bit(27));
  ScriptedVariants alpha;
  ASSERT_EQ(create(kRungs[12], alpha, memory), S_OK);
  destroyers.push_back([this, memory] { destroyPipeline(device, memory); });
  // The row asks for line mode 1, so the 3 recorded here was chosen by the ladder.
  EXPECT_EQ(alpha.lineModes, std::vector<std::uint32_t>{3});

  // Dual-source blending keeps only the two first outputs.
  start(kBaseA);
  ScriptedVariants dual;
  ASSERT_EQ(create(kRungs[19], dual, memory), S_OK);
  destroyers.push_back([this, memory] { destroyPipeline(device, memory); });
  // Had the third output survived, bit 2 of the mask would be set as well.
  EXPECT_EQ(host->graphicsPipelines().back().writtenTargets, 0x80000001u);

  // The guard-band shader travels in the longer request.
  start(kBaseA | bit(12));
  ScriptedVariants guard;
  ASSERT_EQ(create(kRungs[1], guard, memory), S_OK);
  destroyers.push_back([this, memory] { destroyPipeline(device, memory); });
  // This row's flags are 0, just like the plain row's, so the eight extra bytes are the sign that
  // the offer reached the host.
  EXPECT_EQ(host->calls(0x10017).back().request.size(), sizeof(GraphicsPipelineDescription) + 8);
}

TEST_F(LadderTest, EveryFailingHostCallLeavesNothingBehind) {
  for (const Rung& rung : kRungs) {
    // A row that ends in a refusal has no complete run from which to count calls.
    if (FAILED(rung.result)) continue;
    SCOPED_TRACE(rung.name);
    // A successful run counts the calls that make host objects.
    start(kBaseA | rung.a);
    std::size_t publishes = 0, pipelines = 0;
    {
      ScriptedVariants variants;
      void* memory = nullptr;
      ASSERT_EQ(create(rung, variants, memory), S_OK);
      // Read before the pipeline is destroyed, so that the counts belong to creation alone.
      publishes = host->calls(0x10013).size();
      pipelines = host->calls(0x10017).size();
      destroyPipeline(device, memory);
    }
    struct Failing {
      std::uint32_t operation;
      std::size_t calls;
    };
    // With two publishes and one pipeline call, for example, this makes three runs: publish 0
    // fails, then publish 1, then pipeline call 0.
    for (const Failing failing : {Failing{0x10013, publishes}, Failing{0x10017, pipelines}}) {
      for (std::size_t n = 0; n < failing.calls; ++n) {
        SCOPED_TRACE(testing::Message() << "call " << n << " of 0x" << std::hex << failing.operation);
        start(kBaseA | rung.a);
        ScriptedVariants variants;
        void* memory = nullptr;
        host->failOperation(failing.operation, {E_FAIL, {}, -1, {}, int(n)});
        // A failed host call need not sink the creation. Where one still succeeds, its pipeline is
        // destroyed first, so that whatever remains was really left behind.
        if (SUCCEEDED(create(rung, variants, memory))) destroyPipeline(device, memory);
        // Ends the run inside the loop, while the trace still names the call that failed.
        finish();
      }
    }
  }
}

}  // namespace
}  // namespace orq::ddi::test

namespace orq::ddi::test {
namespace {

class ViewInstancingTest : public PipelineTest {
 protected:
  // Makes a new root signature and new shaders on each call, so root features granted beforehand
  // take effect. Destruction is queued only after a success, which lets a test call it again after
  // a refusal.
  HRESULT twoViews(ScriptedVariants& variants, bool geometry) {
    const std::vector<SignatureEntry> position = {{1, 0, 0xF, 0, 0, 0}};
    CreatePipelineArgs0099 args =
        graphicsArgs(emptyRootSignature(), shader(ShaderStage::Vertex, shaderContainer(1), position),
                     shader(ShaderStage::Pixel, shaderContainer(2)));
    if (geometry) args.geometryShader = shader(ShaderStage::Geometry, geometryContainer(3, 5));
    const ViewInstanceLocation locations[2] = {{0, 0}, {1, 1}};
    args.viewInstancing = {2, locations, 0};
    host->clearLog();
    void* memory = harness->allocateObject(kPipelineBytes);
    const HRESULT hr = createPipelineImpl(device, &args, memory, 0, variants);
    if (SUCCEEDED(hr)) destroyers.push_back([this, memory] { destroyPipeline(device, memory); });
    return hr;
  }
};

TEST_F(ViewInstancingTest, OnePipelinePerViewCombinedByTheHost) {
  ScriptedVariants variants;
  variants.builds = {"viewInstance"};
  ASSERT_EQ(twoViews(variants, false), S_OK);
  const auto perView = host->graphicsPipelines();
  // Three 0x10017 calls but two graphics descriptions: one per view, then a last call of a
  // different size that combines them.
  ASSERT_EQ(perView.size(), 2u);
  for (const auto& d : perView) EXPECT_EQ(d.flags, 0x80000000u) << "routed nowhere in the shaders";
  EXPECT_NE(perView[0].vertexShader, perView[1].vertexShader) << "view 1 has its own vertex shader";
  const auto calls = host->calls(0x10017);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls.back().request.size(), sizeof(ViewInstancedPipelineWire));
  // The pixel shader of both views, the vertex shader of view 1 only.
  const auto asked = variants.calls();
  // Two pixel variants and one vertex variant make the three. View 0 keeps the vertex shader it
  // was given.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "viewInstance"), 3);
}

TEST_F(ViewInstancingTest, MoreStagesNeedTheRootSignaturesRouting) {
  // Clears one feature bit and grants all others. The second half repeats the same call with that
  // bit restored, so the bit alone decides between E_NOTIMPL and S_OK.
  host->grantRootFeatures(~0x20u);
  ScriptedVariants variants;
  EXPECT_EQ(twoViews(variants, true), E_NOTIMPL);
  host->grantRootFeatures(~0u);
  EXPECT_EQ(twoViews(variants, true), S_OK);
  // 0x40000000 joins the 0x80000000 of the vertex and pixel case.
  for (const auto& d : host->graphicsPipelines()) EXPECT_EQ(d.flags, 0xC0000000u);
}

// The name must carry one X more than the longest run found after the base in any shader's bytes,
// ignoring case: no X gives one, one gives two, three give four. Only shader 1 is marked present,
// yet the text in slots 3 and 0 counts too.
TEST(ViewLink, NameAvoidsEveryShadersText) {
  CachedPipeline pipeline;
  pipeline.shaders[1].present = 1;
  const std::string text = "xx orq_internal_view_link yy";
  pipeline.shaders[1].dxil.assign(text.begin(), text.end());
  EXPECT_EQ(viewLinkSemantic(pipeline), "ORQ_INTERNAL_VIEW_LINKX");
  const std::string longer = "ORQ_INTERNAL_VIEW_LINKX";
  pipeline.shaders[3].dxil.assign(longer.begin(), longer.end());
  EXPECT_EQ(viewLinkSemantic(pipeline), "ORQ_INTERNAL_VIEW_LINKXX");
  // A longer name in an earlier shader than the one that first holds the
  // base still counts, in either case.
  const std::string earlier = "Orq_Internal_View_LinkxXx;";
  pipeline.shaders[0].dxil.assign(earlier.begin(), earlier.end());
  EXPECT_EQ(viewLinkSemantic(pipeline), "ORQ_INTERNAL_VIEW_LINKXXXX");
}

}  // namespace
}  // namespace orq::ddi::test
