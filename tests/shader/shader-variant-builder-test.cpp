// The variant builder against the stand-in compiler: the routing table of
// every kind with stand-ins for the passes, the compiler steps and their
// failures, the caches, and concurrent requests of one key.
#include "driver/shader/shader-variant-builder.h"
#include "driver/shader/shader-variant-routes.h"
#include "oracle/corpus.h"
#include "oracle/llvm-oracle.h"
#include "tests/shader/shader-test-support.h"
#include "tests/shader/variant-fixtures.h"
#include "tests/shader/variant-pass-stand-ins.h"

#include <gtest/gtest.h>

#include <thread>

namespace orq::ddi {
namespace {

using test::CompilerFixture;
using test::fixtureContainer;
using test::passScript;
using test::standInPasses;

/// The module text of a container as LLVM 14 reads its program; "" with the
/// reason in `why` when it does not read or verify.
std::string verifiedProgram(const std::vector<std::uint8_t>& container, std::string& why) {
  // Unwraps one layer at a time, from container to DXIL part to bitcode to module text, and stops
  // at the first layer that is absent, so `why` names the layer that failed.
  const auto program = oracle::containerPart(container, oracle::kDxilPart);
  if (!program) {
    why = "no DXIL part";
    return {};
  }
  const auto bitcode = oracle::programBitcode(*program);
  if (!bitcode) {
    why = "no bitcode";
    return {};
  }
  std::string text;
  why = oracle::bitcodeModuleText(*bitcode, text);
  // An empty `why` means success so far. The verifier runs only on text that was read, which also
  // keeps a reading error from being overwritten by a verifier message.
  if (why.empty()) why = oracle::verifyModuleText(text);
  return why.empty() ? text : std::string();
}

// Optimiser lists as the stand-in compiler logs their runs.
constexpr char kNoOptimizer[] = "";
// Each list ends in a newline because the log has one line per optimiser run. Comparing the whole
// log with one list therefore also proves that the optimiser ran exactly once.
constexpr char kListA[] = "-viewid-state -hlsl-dxilemit\n";
// List A without -viewid-state; the work-graph library row expects it.
constexpr char kListATail[] = "-hlsl-dxilemit\n";
constexpr char kListB[] = "-always-inline -globaldce -strip-dead-prototypes -viewid-state -hlsl-dxilemit\n";
constexpr char kListC[] = "-always-inline -hlsl-dxilemit\n";
constexpr char kListD[] = "-always-inline -strip-dead-prototypes -hlsl-dxilemit\n";
constexpr char kListE[] = "-strip-dead-prototypes -viewid-state -hlsl-dxilfinalize -hlsl-dxilemit\n";
// List E with three clean-up passes in front. The order inside a list counts, as the test compares
// the options as one string.
constexpr char kListF[] =
    "-loop-rotate -instcombine -simplifycfg -strip-dead-prototypes -viewid-state -hlsl-dxilfinalize "
    "-hlsl-dxilemit\n";
// List B with -hlsl-dxilfinalize added just before the final -hlsl-dxilemit, the option that
// closes each of these lists.
constexpr char kListG[] =
    "-always-inline -globaldce -strip-dead-prototypes -viewid-state -hlsl-dxilfinalize -hlsl-dxilemit\n";
constexpr char kListH[] = "-mem2reg -strip-dead-prototypes -viewid-state -hlsl-dxilfinalize -hlsl-dxilemit\n";

/// How a request is expected to end.
enum class Expect {
  // The route test reads three facts from each value: what the call returns, the definitive bit
  // and whether bytes came back. Only this value has bytes; the other four require an empty
  // output.
  variant,          // a container, definitive
  emptyDefinitive,  // produced, nothing to change, no compiler steps
  emptyTransient,   // the same, not definitive
  notProducible,    // false, definitive
  failed,           // false, transient
};

/// What a row's request carries besides code, stage, kind and parameter.
enum Inputs : std::uint32_t {
  // The values are single bits, so a row can combine them: kBindings | kRanges is 1 | 2 = 3, and
  // RowRequest tests each bit on its own.
  kNone = 0,
  kBindings = 1 << 0,      // one sampler binding
  kRanges = 1 << 1,        // one mip descriptor range
  kFeedback = 1 << 2,      // one feedback static sampler
  kNames = 1 << 3,         // first "CULL", second "CLIP"
  kRowOrder = 1 << 4,      // a row-order list
  kLinkage = 1 << 5,       // linkage mask 2, prefix "LINK", a linkage result
  kLocation = 1 << 6,      // a view-location record, stream 1, routing name "ROUTE"
  kSecondShader = 1 << 7,  // the fixture as second shader
  kPlanOutputs = 1 << 8,   // raster-input plan lists (when their type is complete)
};

// One request and everything observable about its build. A row fixes the pass log, result, flags,
// optimiser options and validation together, so a change to a kind's route shows up as a
// difference in its row.
struct RouteRow {
  const char* name;
  ModuleVariant kind;
  ShaderStage stage;
  std::uint32_t parameter;
  std::uint32_t inputs;
  // Sets up the pass script after it has been reset; null keeps the script's defaults. It is a
  // plain function pointer, so the lambdas in the table cannot capture anything.
  void (*arrange)(test::PassScript&);
  // The exact pass log, with calls in order and joined by "; ". A pass that declines is still
  // listed, since the log records calls and not successes.
  const char* calls;
  Expect expect;
  // The exact value after the call. The test seeds its variable with 0xDEAD, so a row with 0
  // demands that the builder writes the 0.
  std::uint32_t flags;
  const char* optimizer;  // the one run's options, kNoOptimizer for none
  // Compared both with the builder's own answer and with the presence of a validator call in the
  // compiler log.
  bool validated;
};

using K = ModuleVariant;
using S = ShaderStage;

// Makes every pass of the pixel chain decline, and the mesh chain's last pass as well. The whole
// chain then still runs, but no pass changes the text, which tells "nothing applied" apart from
// "stopped early".
void declineAll(test::PassScript& s) {
  for (const char* pass :
       {"legalizeRawGather", "legalizeTextureOffsets", "scalarizeRawBuffer", "legalizeLegacyHalf",
        "legalizeDoubleArithmetic", "legalizePreservedArithmetic", "legalizePreservedDivisionMad",
        "legalizeTranscendentalSpecialValues", "hoistInputDerivative", "legalizeIntegerIntrinsics",
        "legalizeIntegerDivision", "specializeViewId", "legalizeEmptyWaveReadFirst", "legalizeSampleHelper",
        "legalizeLegacyRovLoop", "projectMeshOutputRows"})
    s.declining.insert(pass);
}

// The order is part of the expectation, because each pass works on the text the passes before it
// left. The stage=1 in specializeViewId is the pixel stage.
constexpr char kPixelChain[] =
    "legalizeRawGather; legalizeTextureOffsets; scalarizeRawBuffer; legalizeLegacyHalf; "
    "legalizeDoubleArithmetic; legalizePreservedArithmetic; legalizePreservedDivisionMad; "
    "legalizeTranscendentalSpecialValues; hoistInputDerivative; legalizeIntegerIntrinsics; "
    "legalizeIntegerDivision; specializeViewId(stage=1 view=0); legalizeEmptyWaveReadFirst; "
    "legalizeSampleHelper; legalizeLegacyRovLoop";
// Follows the pixel chain but leaves out hoistInputDerivative, legalizeEmptyWaveReadFirst,
// legalizeSampleHelper and legalizeLegacyRovLoop, and ends in projectMeshOutputRows.
constexpr char kMeshChain[] =
    "legalizeRawGather; legalizeTextureOffsets; scalarizeRawBuffer; legalizeLegacyHalf; "
    "legalizeDoubleArithmetic; legalizePreservedArithmetic; legalizePreservedDivisionMad; "
    "legalizeTranscendentalSpecialValues; legalizeIntegerIntrinsics; legalizeIntegerDivision; "
    "specializeViewId(stage=6 view=0); projectMeshOutputRows";
// The passes up to the one that is made to decline in the required case. The log must end there,
// which shows that the chain stops at once and does not go on to the integer passes.
constexpr char kVertexChainToTranscendental[] =
    "legalizeRawGather; legalizeTextureOffsets; scalarizeRawBuffer; legalizeLegacyHalf; "
    "legalizeDoubleArithmetic; legalizePreservedArithmetic; legalizePreservedDivisionMad; "
    "legalizeTranscendentalSpecialValues";

// One row per kind (and per branch of a kind's route that changes what runs).
const RouteRow kRouteRows[] = {
    {"query, pixel", K::QueryInstrumentation, S::Pixel, 0x25, kNone, [](auto& s) { s.queryBits = 0x20; },
     "instrumentQuery(stage=1 undiscarded vertices sparse meshCull)", Expect::variant, 0x20, kNoOptimizer,
     false},
    {"query, geometry capture", K::QueryInstrumentation, S::Geometry, 0x12, kNone,
     [](auto& s) { s.queryBits = 0x100000; }, "instrumentQuery(stage=3 raster)", Expect::variant, 0x100000,
     kListE, true},
    {"query declines", K::QueryInstrumentation, S::Vertex, 0, kNone,
     [](auto& s) { s.declining.insert("instrumentQuery"); }, "instrumentQuery(stage=0 vertices)",
     Expect::notProducible, 0, kNoOptimizer, false},
    {"dual source", K::DualSourcePruned, S::Pixel, 0, kNone, nullptr, "pruneDualSource", Expect::variant, 0,
     kNoOptimizer, false},
    {"native chain, pixel", K::NativeLegalization, S::Pixel, 0, kNone, nullptr, kPixelChain, Expect::variant,
     0xFFFF, kListF, true},
    {"native chain, mesh, required", K::NativeLegalization, S::Mesh, 0, kNone,
     [](auto& s) { s.required = true; }, kMeshChain, Expect::variant, 0x3F737, kListG, true},
    {"native chain applies nowhere", K::NativeLegalization, S::Pixel, 0, kNone, declineAll, kPixelChain,
     Expect::notProducible, 0, kNoOptimizer, false},
    {"native chain, required pass declines", K::NativeLegalization, S::Vertex, 0, kNone,
     [](auto& s) {
       // With `required` set, a decline of this pass is a transient failure, not the final
       // "nothing to do" of the row above. The flag 0x20000 is reported all the same, so a caller
       // sees it even without a container.
       s.required = true;
       s.declining.insert("legalizeTranscendentalSpecialValues");
     },
     kVertexChainToTranscendental, Expect::failed, 0x20000, kNoOptimizer, false},
    {"64-bit atomics", K::Atomic64, S::Compute, 1, kNone, [](auto& s) { s.lockAdded = true; },
     "legalizeAtomic64(stage=2)", Expect::variant, 1, kListD, true},
    {"64-bit atomics, parameter 0", K::Atomic64, S::Hull, 0, kNone, nullptr, "legalizeAtomic64(stage=4)",
     Expect::variant, 0, kListB, true},
    {"work-graph library", K::WorkGraphLibrary, S::Compute, 0, kNone,
     [](auto& s) { s.hasNodeShaders = s.needsSharing = true; },
     "inspectWorkGraphLibrary; legalizeDoubleArithmetic", Expect::variant, 0xE0000200, kListATail, true},
    {"work-graph library without doubles", K::WorkGraphLibrary, S::Compute, 0, kNone,
     [](auto& s) {
       // The inspection finds node shaders, but the only rewriting pass declines, so there is no
       // variant to make. The flags 0x60000000 must still come back; the row above, with sharing
       // needed and the pass applied, adds 0x80000200 to them.
       s.hasNodeShaders = true;
       s.declining.insert("legalizeDoubleArithmetic");
     },
     "inspectWorkGraphLibrary; legalizeDoubleArithmetic", Expect::notProducible, 0x60000000, kNoOptimizer,
     false},
    {"sample count", K::FixedSampleCount, S::Pixel, 4, kNone, nullptr, "specializeRasterSampleCount(4)",
     Expect::variant, 0, kNoOptimizer, true},
    {"attachment outputs", K::AttachmentPruned, S::Pixel, 3, kNone, [](auto& s) { s.pruned = 2; },
     "pruneAttachmentOutput(3)", Expect::variant, 2, kNoOptimizer, true},
    {"compute LOD without bindings", K::ComputeLod, S::Compute, 0, kNone, nullptr, "", Expect::notProducible,
     0, kNoOptimizer, false},
    {"compute LOD", K::ComputeLod, S::Compute, 0, kBindings, nullptr, "legalizeComputeLod(1)",
     Expect::variant, 0, kNoOptimizer, true},
    {"distances", K::DistanceAttributes, S::Vertex, 0, kNames | kRowOrder, nullptr,
     "projectCullDistance(stage=0 CULL CLIP mode=0)", Expect::variant, 0, kNoOptimizer, true},
    {"distances with linkage", K::DistanceAttributes, S::Geometry, 2, kNames, nullptr,
     "projectCullDistance(stage=3 CULL CLIP mode=2); projectViewLinkage(2 CULL_ROUTING)", Expect::variant, 0,
     kNoOptimizer, true},
    {"distances, linkage fails", K::DistanceAttributes, S::Geometry, 1, kNames,
     [](auto& s) { s.declining.insert("projectViewLinkage"); },
     "projectCullDistance(stage=3 CULL CLIP mode=1); projectViewLinkage(1 CULL_ROUTING)", Expect::failed, 0,
     kNoOptimizer, false},
    {"guard band", K::GuardBand, S::Vertex, 0, kNone, nullptr, "guardBandPosition", Expect::variant, 0,
     kNoOptimizer, true},
    {"mip metadata without lists", K::MipMetadata, S::Pixel, 7, kNone, nullptr,
     "legalizeRawGather; legalizeTextureOffsets", Expect::variant, 0, kNoOptimizer, true},
    {"mip metadata", K::MipMetadata, S::Pixel, 7, kBindings | kRanges | kFeedback,
     [](auto& s) { s.needsFinalize = true; },
     "legalizeRawGather; legalizeTextureOffsets; legalizeMipMetadata(ranges=1 direct=1 feedback host=7)",
     Expect::variant, 0, kListE, true},
    {"mip metadata applies nowhere", K::MipMetadata, S::Pixel, 0, kBindings | kRanges,
     [](auto& s) {
       // All three passes decline, yet all three must appear in the log: one that does not apply
       // must not keep the next from being tried. Only when none has applied is the request not
       // producible.
       s.declining = {"legalizeRawGather", "legalizeTextureOffsets", "legalizeMipMetadata"};
     },
     "legalizeRawGather; legalizeTextureOffsets; legalizeMipMetadata(ranges=1 direct=1 host=0)",
     Expect::notProducible, 0, kNoOptimizer, false},
    {"raster-input plan without its outputs", K::RasterInputPlan, S::Pixel, 1, kNone, nullptr, "",
     Expect::failed, 0, kNoOptimizer, false},
    {"raster-input projection without a plan", K::RasterInputProjection, S::Pixel, 0, kNone, nullptr, "",
     Expect::notProducible, 0, kNoOptimizer, false},
    {"hull input count", K::HullInputCount, S::Hull, 16, kNone, nullptr, "projectHullInputCount(16)",
     Expect::variant, 0, kListA, true},
    {"view instance", K::ViewInstance, S::Vertex, 1, kNone, nullptr, "specializeViewId(stage=0 view=1)",
     Expect::variant, 0, kNoOptimizer, true},
    {"view instance with linkage", K::ViewInstance, S::Domain, 0, kLinkage | kRowOrder, nullptr,
     "specializeViewId(stage=5 view=0); projectViewLinkage(2 LINK found order)", Expect::variant, 0, kListA,
     true},
    {"view instance with routing", K::ViewInstance, S::Geometry, 2, kLocation, nullptr,
     "specializeViewId(stage=3 view=2); projectViewRouting(stage=3 viewport=5 stream=1 downstream=0 ROUTE)",
     Expect::variant, 0, kListA, true},
    {"view instance without view id", K::ViewInstance, S::Pixel, 0, kNone,
     [](auto& s) { s.declining.insert("specializeViewId"); }, "specializeViewId(stage=1 view=0)",
     Expect::notProducible, 0, kNoOptimizer, false},
    {"stream-output marker", K::StreamOutputMarker, S::Geometry, 0, kNone, [](auto& s) { s.row = 5; },
     "markStreamOutput", Expect::variant, 5, kListA, true},
    {"stream-output instance", K::StreamOutputInstance, S::Vertex, 0, kNone, nullptr,
     "projectStreamOutputInstance", Expect::variant, 0, kListA, true},
    {"stream-output instance needs no change", K::StreamOutputInstance, S::Vertex, 0, kNone,
     [](auto& s) { s.empty.insert("projectStreamOutputInstance"); }, "projectStreamOutputInstance",
     Expect::emptyDefinitive, 0, kNoOptimizer, false},
    {"fixed depth bias", K::FixedDepthBias, S::Pixel, 0, kNone, nullptr, "projectFixedDepthBias",
     Expect::variant, 0, kListA, true},
    {"line coverage", K::LineCoverage, S::Pixel, 1, kNames, nullptr, "projectLineCoverage(CULL scale)",
     Expect::variant, 0, kListA, true},
    {"line coverage over forced coverage", K::LineCoverage, S::Pixel, 0xA, kNames, nullptr,
     "projectForcedTriangleCoverage(intrinsic clip=0 samples=1 driverPattern); projectLineCoverage(CULL mask "
     "scale)",
     Expect::variant, 0, kListA, true},
    {"line coverage, forced coverage fails", K::LineCoverage, S::Pixel, 2, kNames,
     [](auto& s) { s.declining.insert("projectForcedTriangleCoverage"); },
     "projectForcedTriangleCoverage(intrinsic clip=0 samples=1)", Expect::failed, 0, kNoOptimizer, false},
    {"work-graph sharing", K::WorkGraphSharing, S::Compute, 0, kNone, [](auto& s) { s.helpers = true; },
     "legalizeWorkGraphSharing", Expect::variant, 0x40000000, kListC, true},
    {"work-graph sharing needs no change", K::WorkGraphSharing, S::Compute, 0, kNone,
     [](auto& s) { s.empty.insert("legalizeWorkGraphSharing"); }, "legalizeWorkGraphSharing",
     Expect::notProducible, 0x40000000, kNoOptimizer, false},
    {"work-graph sharing fails", K::WorkGraphSharing, S::Compute, 0, kNone,
     [](auto& s) { s.declining.insert("legalizeWorkGraphSharing"); }, "legalizeWorkGraphSharing",
     Expect::failed, 0, kNoOptimizer, false},
    {"forced coverage, conservative", K::ForcedCoverage, S::Pixel, 0x80000000u | 4 << 10 | 2 << 6 | 1, kNames,
     [](auto& s) { s.sampleFrequency = true; },
     "projectForcedTriangleCoverage(CULL clip=2 samples=4 sampleShading conservative)", Expect::variant, 1,
     kListE, true},
    {"forced coverage needs no change", K::ForcedCoverage, S::Pixel, 0x70000000, kNames,
     [](auto& s) { s.empty.insert("projectForcedTriangleCoverage"); },
     "projectForcedTriangleCoverage(CULL clip=0 samples=0 occlusion occlusionVariant early)",
     Expect::emptyTransient, 0, kNoOptimizer, false},
    {"geometry compose without a second shader", K::GeometryCompose, S::Geometry, 0, kNone, nullptr, "",
     Expect::failed, 0, kNoOptimizer, false},
    {"geometry compose", K::GeometryCompose, S::Geometry, 0, kSecondShader, nullptr,
     "composeGeometryProjection(projection)", Expect::variant, 0, kListB, true},
    {"integer render targets", K::IntegerAttachment, S::Pixel, 9, kNone, nullptr,
     "projectIntegerAttachment(9)", Expect::variant, 0, kNoOptimizer, true},
    {"domain input rows", K::DomainInputRows, S::Domain, 0, kNone, nullptr, "projectDomainInputRows",
     Expect::variant, 0, kListE, true},
    {"mesh cull distance", K::MeshCullDistance, S::Mesh, 0, kNames, nullptr,
     "projectMeshCullDistance(stage=6 CULL)", Expect::variant, 0, kListH, true},
    {"ingress key only", K::ShaderIngress, S::Vertex, 0, kNone, nullptr, "", Expect::failed, 0, kNoOptimizer,
     false},
    {"generated HLSL key only", K::GeneratedHlsl, S::Vertex, 0, kNone, nullptr, "", Expect::failed, 0,
     kNoOptimizer, false},
    {"kind 27", ModuleVariant(27), S::Vertex, 0, kNone, nullptr, "", Expect::notProducible, 0, kNoOptimizer,
     false},
};

/// The request of a row, with the inputs it names held by `inputs`.
struct RowRequest {
  // Holds one key, as the lists below hold one element each, so the rows can expect ranges=1 and
  // direct=1 in the log of the mip pass.
  std::vector<std::uint64_t> bindings{std::uint64_t(1) << 32 | 2};
  std::vector<MipDescriptorRange> ranges{MipDescriptorRange{}};
  std::vector<FeedbackStaticSampler> feedback{FeedbackStaticSampler{}};
  // Stays empty unless a test fills it. The request gets its address, so an empty list still
  // differs from none at all, and the linkage row expects "order" in its log.
  std::vector<std::uint32_t> rowOrder;
  std::uint32_t linkageResult = 0;
  bool usesViewId = false;
  // The first number is the one the routing row expects to find in its log, as viewport=5.
  ViewInstanceLocationWire location{5, 6};
  bool definitive = false;
  // Points into the members above once the constructor has run. A copied or moved RowRequest would
  // carry pointers to the old object, so the tests build one in place and keep it until the call
  // returns.
  VariantRequest request;

  explicit RowRequest(const RouteRow& row) {
    // Bound by reference because the request stores a raw pointer to these bytes, and to the
    // vector itself when it serves as second shader. The container must outlive the request.
    const auto& code = fixtureContainer();
    request = {.code = code.data(),
               .size = std::uint32_t(code.size()),
               .stage = row.stage,
               .kind = row.kind,
               .parameter = row.parameter,
               .definitive = &definitive};
    // An input whose bit is not set keeps the request's default. That absence is itself tested:
    // compute LOD without its bindings must run no pass and end as not producible.
    if (row.inputs & kBindings) request.bindingKeys = &bindings;
    if (row.inputs & kRanges) request.mipRanges = &ranges;
    if (row.inputs & kFeedback) request.feedbackSamplers = &feedback;
    // Both names are set together, although some kinds use only the first: the line coverage row
    // expects CULL in its log and no CLIP.
    if (row.inputs & kNames) {
      request.firstName = "CULL";
      request.secondName = "CLIP";
    }
    if (row.inputs & kRowOrder) request.rowOrder = &rowOrder;
    // The mask and prefix go in and the result comes out through the pointer. The row with this
    // bit expects the pass log to show "2 LINK".
    if (row.inputs & kLinkage) {
      request.linkageMask = 2;
      request.linkagePrefix = "LINK";
      request.linkageResult = &linkageResult;
    }
    // Also hooks up the usesViewId output, which the other bits leave alone, so a test that wants
    // that answer without a location has to set the pointer itself.
    if (row.inputs & kLocation) {
      request.viewLocation = &location;
      request.rasterizedStream = 1;
      request.routingName = "ROUTE";
      request.usesViewId = &usesViewId;
    }
    if (row.inputs & kSecondShader) request.secondShader = &code;
  }
};

// Gives each route test a known fixture container, a fresh pass script and an empty compiler log.
class VariantRoutes : public CompilerFixture {
 protected:
  void SetUp() override {
    CompilerFixture::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no route is tried on an empty
    // container.
    ASSERT_FALSE(fixtureContainer().empty());
    passScript().reset();
    // Comes last so that the log holds nothing from fetching the fixture, whatever that called.
    orqDxcReset();
  }
};

TEST_F(VariantRoutes, EveryKindRunsItsPassesWithItsArgumentsAndCompilerSteps) {
  for (const RouteRow& row : kRouteRows) {
    SCOPED_TRACE(row.name);
    // The script is shared state. Without this reset, the declining passes and the log of one row
    // would carry over into the next; it must come before `arrange`, which writes into the script.
    passScript().reset();
    if (row.arrange) row.arrange(passScript());
    orqDxcReset();
    RowRequest r(row);
    // The outputs start with values that no row expects to survive: three bytes, 0xDEAD and true.
    // A path that returns without writing its outputs is caught by the checks below.
    std::vector<std::uint8_t> out{1, 2, 3};
    std::uint32_t flags = 0xDEAD;
    bool validated = true;
    // Calls the builder beneath the cache, so each row really builds, and the `validated` answer
    // can be seen.
    const bool produced = shaderModuleVariantImpl(r.request, out, flags, validated, standInPasses());

    EXPECT_EQ(passScript().log, row.calls);
    EXPECT_EQ(flags, row.flags);
    switch (row.expect) {
      case Expect::variant: {
        EXPECT_TRUE(produced);
        EXPECT_TRUE(r.definitive);
        std::string why;
        // A container alone is not enough: its program must also be read and verified by LLVM, and
        // `why` tells which step refused it.
        EXPECT_FALSE(verifiedProgram(out, why).empty()) << why;
        break;
      }
      case Expect::emptyDefinitive:
      case Expect::emptyTransient:
        EXPECT_TRUE(produced);
        // Both empty outcomes return true with no bytes, so the definitive bit is the only thing
        // that separates them.
        EXPECT_EQ(r.definitive, row.expect == Expect::emptyDefinitive);
        EXPECT_TRUE(out.empty());
        // Looks for calls on the assembler only, since the module still has to be disassembled
        // before a pass can find that nothing needs to change.
        EXPECT_EQ(test::compilerLog().find("Assembler."), std::string::npos) << "no compiler steps";
        break;
      case Expect::notProducible:
      case Expect::failed:
        EXPECT_FALSE(produced);
        // The same split on the failing side: a definitive false may be remembered, a transient
        // one has to be tried again.
        EXPECT_EQ(r.definitive, row.expect == Expect::notProducible);
        EXPECT_TRUE(out.empty());
        break;
    }
    EXPECT_EQ(test::optimizerRuns(), row.optimizer);
    // A variant need not be validated. The pixel query row expects a container with validated
    // false, while the geometry query row expects true.
    EXPECT_EQ(validated, row.validated);
    EXPECT_EQ(test::compilerLog().find("Validator.Validate") != std::string::npos, row.validated);
  }
}

TEST_F(VariantRoutes, ViewOutputsComeFromTheTextAndTheLinkagePass) {
  // A location record makes the shader view-dependent whatever it calls.
  RouteRow row{"", K::ViewInstance, S::Vertex, 0, kLocation | kLinkage, nullptr, "", Expect::variant, 0, "",
               0};
  // The constructor takes the bits from the row at once, so the later change of row.inputs affects
  // only the second request.
  RowRequest r(row);
  std::vector<std::uint8_t> out;
  std::uint32_t flags = 0;
  bool validated = false;
  EXPECT_TRUE(shaderModuleVariantImpl(r.request, out, flags, validated, standInPasses()));
  EXPECT_TRUE(r.usesViewId);
  // The member starts at 0, so the 3 must have been written during the call.
  EXPECT_EQ(r.linkageResult, 3u);

  // Without one, whether the text calls viewID.
  row.inputs = kNone;
  // With no input bits the request has no usesViewId pointer, so the test supplies its own
  // variable. It starts as true, which makes the expected false something the builder has to
  // write.
  RowRequest plain(row);
  bool usesViewId = true;
  plain.request.usesViewId = &usesViewId;
  shaderModuleVariantImpl(plain.request, out, flags, validated, standInPasses());
  EXPECT_FALSE(usesViewId);
}

// The input text decides and the output text is changed: a converter marker in the first brings in
// front of the second whichever target lines the first lacks. With the triple present only the
// layout is added, and with a layout present, even one that reads "x", only the triple.
TEST(VariantTargetLines, ConvertedModulesGetTheMissingTargetLinesLayoutFirst) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  } const cases[] = {
      {"!0 = !{!\"dxbc2dxil 1.2\"}",
       "target datalayout = "
       "\"e-m:e-p:32:32-i1:32-i8:32-i16:32-i32:32-i64:64-f16:32-f32:32-f64:64-n8:16:32:64\"\n"
       "target triple = \"dxil-ms-dx\"\nbody"},
      {"target triple = \"dxil-ms-dx\"\n!0 = !{!\"dxbc2dxil 1.2\"}",
       "target datalayout = "
       "\"e-m:e-p:32:32-i1:32-i8:32-i16:32-i32:32-i64:64-f16:32-f32:32-f64:64-n8:16:32:64\"\n"
       "body"},
      {"target datalayout = \"x\"\n!0 = !{!\"dxbc2dxil 1.2\"}", "target triple = \"dxil-ms-dx\"\nbody"},
      {"!0 = !{!\"dxbc2dxil\"}", "body"},  // the marker ends in a blank
      {"!0 = !{!\"dxcoob 1.7\"}", "body"},
  };
  for (const auto& c : cases) {
    // Stands for the text a pass produced. It has no target lines of its own, so the result shows
    // that the decision rests on c.text alone.
    std::string out = "body";
    addConvertedTargetLines(c.text, out);
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

/// Every call of the compiler that the builder makes, and how a failure of
/// it must end the build.
struct InjectedFault {
  const char* call;
  std::uint32_t kind;
  // Given for the return and status faults; the null-result and size faults leave it at 0.
  std::int32_t code;
  // Used by the result-size faults, as the length the blob is made to report.
  std::uint64_t size;
  // True when the step's answer concerns the module itself, so that asking again would not help;
  // false when the same request might succeed later.
  bool definitive;
};

class VariantCompilerFailures : public CompilerFixture {};

// Breaks one compiler step at a time and demands the same ending for each: false, no bytes, not
// validated and no object left alive. What varies is only whether the failure is definitive.
TEST_F(VariantCompilerFailures, EveryFailingStepReleasesItsObjectsAndLeavesNoOutput) {
  // The standard out-of-memory HRESULT. The cast is needed because the value lies above the
  // largest signed 32-bit number, so as a result code it is negative. Every row that uses it is
  // transient.
  constexpr std::int32_t kOutOfMemory = std::int32_t(0x8007000E);
  // Stands for the compiler turning the module down. Every row that uses it is definitive,
  // whichever step reports it.
  constexpr std::int32_t kRejected = std::int32_t(0x80AA0009);
  constexpr std::int32_t kFail = std::int32_t(0x80004005);
  // The size rows differ by step. A disassembly of size 0 or one byte over its limit is transient,
  // while an assembled container of 16 bytes or one byte over its limit is definitive.
  const InjectedFault faults[] = {
      {"Create.Utils", ORQ_DXC_FAULT_RETURN, kOutOfMemory, 0, false},
      {"Create.Compiler", ORQ_DXC_FAULT_RETURN, kOutOfMemory, 0, false},
      {"Create.Assembler", ORQ_DXC_FAULT_NULL_RESULT, 0, 0, false},
      {"Utils.CreateBlob", ORQ_DXC_FAULT_RETURN, kOutOfMemory, 0, false},
      {"Utils.CreateBlob", ORQ_DXC_FAULT_NULL_RESULT, 0, 0, false},
      {"Compiler.Disassemble", ORQ_DXC_FAULT_RETURN, kRejected, 0, true},
      {"Compiler.Disassemble", ORQ_DXC_FAULT_NULL_RESULT, 0, 0, false},
      {"Compiler.Disassemble", ORQ_DXC_FAULT_RESULT_SIZE, 0, 0, false},
      {"Compiler.Disassemble", ORQ_DXC_FAULT_RESULT_SIZE, 0, kMaxDisassemblySize + 1, false},
      {"Create.Optimizer", ORQ_DXC_FAULT_RETURN, kOutOfMemory, 0, false},
      {"Optimizer.RunOptimizer", ORQ_DXC_FAULT_RETURN, kRejected, 0, true},
      {"Optimizer.RunOptimizer", ORQ_DXC_FAULT_RETURN, kOutOfMemory, 0, false},
      {"Optimizer.RunOptimizer", ORQ_DXC_FAULT_NULL_RESULT, 0, 0, false},
      {"Assembler.AssembleToContainer", ORQ_DXC_FAULT_RETURN, kOutOfMemory, 0, false},
      {"Assembler.AssembleToContainer", ORQ_DXC_FAULT_NULL_RESULT, 0, 0, false},
      {"Assembler.AssembleToContainer", ORQ_DXC_FAULT_STATUS, kRejected, 0, true},
      {"Assembler.AssembleToContainer", ORQ_DXC_FAULT_STATUS, kFail, 0, true},
      {"Assembler.AssembleToContainer", ORQ_DXC_FAULT_STATUS, kOutOfMemory, 0, false},
      {"Assembler.AssembleToContainer", ORQ_DXC_FAULT_RESULT_SIZE, 0, 16, true},
      {"Assembler.AssembleToContainer", ORQ_DXC_FAULT_RESULT_SIZE, 0, kMaxContainerSize + 1, true},
      {"Result.GetStatus", ORQ_DXC_FAULT_RETURN, kOutOfMemory, 0, false},
      {"Result.GetResult", ORQ_DXC_FAULT_RETURN, kOutOfMemory, 0, false},
      {"Result.GetResult", ORQ_DXC_FAULT_NULL_RESULT, 0, 0, false},
      {"Create.Validator", ORQ_DXC_FAULT_RETURN, kOutOfMemory, 0, false},
      {"Validator.Validate", ORQ_DXC_FAULT_RETURN, kOutOfMemory, 0, false},
      {"Validator.Validate", ORQ_DXC_FAULT_STATUS, kRejected, 0, true},
      {"Validator.Validate", ORQ_DXC_FAULT_STATUS, kOutOfMemory, 0, false},
  };
  // Kind 3 runs every step: disassembly, a pass, optimiser, assembler and
  // validator.
  const RouteRow row{"", K::Atomic64, S::Compute, 1, kNone, nullptr, "", Expect::variant, 0, "", true};
  // Taken once before the loop and compared after each fault. The fixture compares only at the end
  // of the test and could not tell which step leaked.
  const long liveBefore = orqDxcLiveObjects();
  for (const InjectedFault& f : faults) {
    SCOPED_TRACE(std::string(f.call) + " kind " + std::to_string(f.kind));
    // Must come before orqDxcSetFault, because a reset clears the switches. It also removes the
    // fault of the previous round.
    orqDxcReset();
    passScript().reset();
    orqDxcSetFault(f.call, f.kind, f.code, f.size);
    RowRequest r(row);
    std::vector<std::uint8_t> out;
    std::uint32_t flags = 0;
    bool validated = true;
    EXPECT_FALSE(shaderModuleVariantImpl(r.request, out, flags, validated, standInPasses()));
    EXPECT_EQ(r.definitive, f.definitive);
    // Holds for the validator rows too, where a container has already been assembled: its bytes
    // must not reach the caller before validation has succeeded.
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(validated);
    // Guards the table itself. If a route stopped using a step, its fault would never strike, and
    // this check would show it.
    EXPECT_NE(test::compilerLog().find(f.call), std::string::npos) << "the step was reached";
    EXPECT_EQ(orqDxcLiveObjects(), liveBefore) << "compiler objects still alive";
  }
}

// Covers a pass that claims success but leaves text the assembler refuses. The failure comes from
// the module and would repeat, so it is definitive and belongs in the cache.
TEST_F(VariantCompilerFailures, TextTheCompilerRejectsIsNotProducible) {
  VariantPasses broken;
  // Only this pass is replaced, as the guard-band kind is the only one requested. It returns true,
  // so the builder goes on to the compiler with a void function that returns an i32.
  broken.guardBandPosition = [](std::string_view, std::string& out) {
    out = "define void @main() {\n  ret i32 0\n}\n";
    return true;
  };
  const auto& code = fixtureContainer();
  bool definitive = false;
  const VariantRequest request{.code = code.data(),
                               .size = std::uint32_t(code.size()),
                               .kind = K::GuardBand,
                               .definitive = &definitive};
  // A cache of the test's own, so that the count of entries below is not affected by other tests.
  ShaderVariantCache cache(1 << 20);
  std::vector<std::uint8_t> out{1};
  std::uint32_t flags = 0;
  const long live = orqDxcLiveObjects();
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(shaderModuleVariant(request, out, flags, broken, cache));
    EXPECT_TRUE(definitive);
    EXPECT_TRUE(out.empty());
  }
  EXPECT_EQ(cache.keptEntries(), 1u) << "the answer is kept, and it holds no bytes";
  EXPECT_EQ(orqDxcLiveObjects(), live);
}

// Checks the limits before any work: size 0, one byte over the maximum and the largest 32-bit
// value must all be refused with an empty compiler log, so not even a compiler object is created.
TEST_F(VariantCompilerFailures, SizesOutsideTheContainerRangeNeverReachTheCompiler) {
  const auto& code = fixtureContainer();
  for (std::uint32_t size : {0u, kMaxContainerSize + 1, 0xFFFFFFFFu}) {
    orqDxcReset();
    bool definitive = true;
    // The pointer still leads to the small fixture, whatever the size claims. A builder that read
    // first and checked later would run past the end of the buffer.
    VariantRequest request{
        .code = code.data(), .size = size, .kind = K::GuardBand, .definitive = &definitive};
    std::vector<std::uint8_t> out;
    std::uint32_t flags = 0;
    bool validated = false;
    EXPECT_FALSE(shaderModuleVariantImpl(request, out, flags, validated, standInPasses()));
    // Starts as true and must be cleared, as a refused size is not a final answer about any
    // shader.
    EXPECT_FALSE(definitive);
    EXPECT_EQ(test::compilerLog(), "");
  }
  // The size is plausible here, so the null pointer is the only reason to refuse. The request also
  // sets no definitive pointer, and it goes through the cached entry point.
  VariantRequest null{.code = nullptr, .size = 64, .kind = K::GuardBand};
  std::vector<std::uint8_t> out;
  std::uint32_t flags = 0;
  EXPECT_FALSE(shaderModuleVariant(null, out, flags, standInPasses(), ShaderVariantCache::instance()));
  EXPECT_EQ(test::compilerLog(), "");
}

class VariantCaching : public CompilerFixture {
 protected:
  void SetUp() override {
    CompilerFixture::SetUp();
    // Also sets the count of pass calls back to zero, which the tests below use to tell a build
    // from a cache hit.
    passScript().reset();
  }
  // Fills in the fixture bytes and leaves every optional input at its default, so two calls with
  // the same kind and stage describe the same cache key.
  VariantRequest request(ModuleVariant kind, ShaderStage stage, bool* definitive) const {
    const auto& code = fixtureContainer();
    return {.code = code.data(),
            .size = std::uint32_t(code.size()),
            .stage = stage,
            .kind = kind,
            .definitive = definitive};
  }
  // GoogleTest makes a new fixture object for each test, so every test begins with an empty cache.
  ShaderVariantCache cache_{1 << 20};
};

TEST_F(VariantCaching, AnEmptyDefinitiveResultComesFromTheCacheTheSecondTime) {
  passScript().empty.insert("projectStreamOutputInstance");
  for (int round = 0; round < 2; ++round) {
    // Clears the compiler log but not the pass script. The log checked in the second round is thus
    // that round's own, while the pass count at the end covers both rounds.
    orqDxcReset();
    bool definitive = false;
    std::vector<std::uint8_t> out{1};
    // Starts as 1 in both rounds, so a cached answer has to write the 0 just as a built one does.
    std::uint32_t flags = 1;
    EXPECT_TRUE(shaderModuleVariant(request(K::StreamOutputInstance, S::Vertex, &definitive), out, flags,
                                    standInPasses(), cache_));
    EXPECT_TRUE(definitive);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(flags, 0u);
    if (round == 1) {
      EXPECT_EQ(test::compilerLog(), "") << "the second answer is the cache's";
    }
  }
  EXPECT_EQ(passScript().calls, 1);
}

// Follows the flag 0x20000 through two kinds of failure. A declining required pass gives a
// transient answer with the flag; a rejected assembly gives a definitive one, whose flag must be
// stored with the cache entry.
TEST_F(VariantCaching, FlagsSetAtOnceTravelWithACachedNotProducibleAnswer) {
  passScript().required = true;
  passScript().declining.insert("legalizeTranscendentalSpecialValues");
  bool definitive = true;
  std::vector<std::uint8_t> out;
  std::uint32_t flags = 0;
  EXPECT_FALSE(shaderModuleVariant(request(K::NativeLegalization, S::Vertex, &definitive), out, flags,
                                   standInPasses(), cache_));
  EXPECT_FALSE(definitive) << "a required pass that fails is no final answer";
  EXPECT_EQ(flags, 0x20000u);

  // The compiler rejecting the chain's text is final, and kept with the flag.
  passScript().reset();
  // The reset dropped this setting along with the declining pass, so now the chain completes and
  // the failure can come only from the assembler.
  passScript().required = true;
  orqDxcSetFault("Assembler.AssembleToContainer", ORQ_DXC_FAULT_STATUS, std::int32_t(0x80AA0009), 0);
  for (int round = 0; round < 2; ++round) {
    // Cleared in each round, so the flag seen in the second round has to come out of the cache
    // entry.
    flags = 0;
    EXPECT_FALSE(shaderModuleVariant(request(K::NativeLegalization, S::Pixel, &definitive), out, flags,
                                     standInPasses(), cache_));
    EXPECT_TRUE(definitive);
    EXPECT_EQ(flags, 0x20000u);
  }
  // One entry, although two different requests failed: the transient failure of the vertex request
  // was not kept.
  EXPECT_EQ(cache_.keptEntries(), 1u);
  // The log spans both rounds, and the earlier vertex request failed before assembly. The first
  // and the last occurrence being at the same place means that the name was logged only once.
  EXPECT_EQ(test::compilerLog().find("Assembler.AssembleToContainer"),
            test::compilerLog().rfind("Assembler.AssembleToContainer"))
      << "assembled once";
}

// An input that is missing from the key would let two different requests share one answer, so such
// a request must bypass the cache. The same first name is accepted for line coverage, whose key
// carries it, and refused for the guard band.
TEST_F(VariantCaching, OnlyRequestsWhoseInputsTheKeyCarriesAreCached) {
  const auto& code = fixtureContainer();
  std::vector<std::uint32_t> order;
  StreamOutputWire wide{};
  wide.entryCount = 32;
  ViewInstanceLocationWire location{};
  struct Case {
    const char* name;
    VariantRequest request;
    bool cached;
  } const cases[] = {
      {"guard band", {.kind = K::GuardBand}, true},
      {"guard band with a name", {.kind = K::GuardBand, .firstName = "X"}, false},
      {"line coverage with its name", {.kind = K::LineCoverage, .firstName = "X"}, true},
      {"mesh cull distance with a second name", {.kind = K::MeshCullDistance, .secondName = "X"}, false},
      {"distances", {.kind = K::DistanceAttributes}, false},
      {"query with stream output", {.kind = K::QueryInstrumentation, .streamOutput = &wide}, false},
      {"view instance", {.kind = K::ViewInstance}, true},
      {"view instance with its inputs",
       {.kind = K::ViewInstance, .rowOrder = &order, .viewLocation = &location},
       true},
      {"view instance with a name", {.kind = K::ViewInstance, .firstName = "X"}, false},
      {"view instance with a wide declaration", {.kind = K::ViewInstance, .streamOutput = &wide}, false},
      {"guard band with a view input", {.kind = K::GuardBand, .linkageMask = 1}, false},
      {"forced coverage", {.kind = K::ForcedCoverage}, false},
  };
  // Copies each case because the table is constant, and adds the code and size that the
  // initialisers above leave out.
  for (auto c : cases) {
    c.request.code = code.data();
    c.request.size = std::uint32_t(code.size());
    // Asks only for the decision; nothing is built and no cache is touched.
    EXPECT_EQ(variantRequestCacheable(c.request), c.cached) << c.name;
  }
}

// A cached variant has to restore the outputs that a build writes beside the container. The second
// round runs no pass, so its linkage result can come only from the cache entry.
TEST_F(VariantCaching, ViewOutputsTravelWithTheCachedVariant) {
  std::vector<std::uint8_t> first, second;
  std::uint32_t flags = 0;
  for (auto* out : {&first, &second}) {
    RouteRow row{"", K::ViewInstance, S::Domain, 0, kLinkage | kRowOrder, nullptr, "", Expect::variant, 0, "",
                 0};
    RowRequest r(row);
    // Changes the member after the request was made. The request holds its address, so the builder
    // sees the two new entries.
    r.rowOrder = {7, 8};
    // A value the linkage pass does not give, so that in each round the 3 must have been written
    // anew.
    r.linkageResult = 99;
    orqDxcReset();
    EXPECT_TRUE(shaderModuleVariant(r.request, *out, flags, standInPasses(), cache_));
    EXPECT_EQ(r.linkageResult, 3u);
    EXPECT_EQ(r.rowOrder, (std::vector<std::uint32_t>{7, 8}));
  }
  EXPECT_EQ(first, second);
  // The first round makes both calls and the second makes none; building twice would give 4.
  EXPECT_EQ(passScript().calls, 2) << "specializeViewId and projectViewLinkage, once";
}

// Holds the first build inside its pass until the other threads queue up behind it, then checks
// that all of them get its result, for a variant as well as for a transient failure.
TEST_F(VariantCaching, ConcurrentRequestsOfOneKeyBuildOnceAndShareTheOutcome) {
  constexpr int kThreads = 8;
  const auto& code = fixtureContainer();
  // Must equal the key the builder derives from the threads' requests. With any other key the
  // count of waiting threads would never reach 7, and the loop below would not end.
  const std::string key = shaderVariantCacheKey(code.data(), std::uint32_t(code.size()), S::Compute,
                                                K::WorkGraphSharing, 0, nullptr, nullptr, nullptr, {});
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "transient failure" : "variant");
    passScript().reset();
    if (fails) passScript().declining.insert("legalizeWorkGraphSharing");
    // Set before any thread starts, so the building thread cannot finish before the others have
    // arrived and turn them into plain cache hits.
    passScript().held = true;
    // New for each outcome; otherwise the variant kept by the first round would answer the second
    // without a build.
    ShaderVariantCache cache(1 << 20);
    std::vector<std::vector<std::uint8_t>> outs(kThreads);
    // Elements of char, not bool: std::vector<bool> packs its elements into shared words, so
    // threads that write neighbouring ones would race.
    std::vector<char> produced(kThreads), definitive(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Each thread needs its own variable, since each request points at the place where its
        // answer is written.
        bool d = false;
        std::uint32_t flags = 0;
        produced[i] = shaderModuleVariant(request(K::WorkGraphSharing, S::Compute, &d), outs[i], flags,
                                          standInPasses(), cache);
        definitive[i] = d;
      });
    }
    // The pass answers once every other thread waits for its build.
    while (cache.waitersOf(key) != kThreads - 1) std::this_thread::yield();
    // Releases the one building thread. It has to come before the joins, because every thread is
    // waiting for that build directly or indirectly.
    passScript().held = false;
    for (auto& t : threads) t.join();
    EXPECT_EQ(passScript().calls, 1) << "one build for every thread";
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(bool(produced[i]), !fails);
      EXPECT_EQ(bool(definitive[i]), !fails);
      // Together with the single pass call, this shows that the waiting threads received the
      // builder's bytes and not empty or partial ones.
      EXPECT_EQ(outs[i], outs[0]);
    }
    EXPECT_EQ(outs[0].empty(), fails);
    // A waiting thread shares a transient failure, but the cache does not keep it, so a later
    // request for the same key builds again.
    EXPECT_EQ(cache.keptEntries(), fails ? 0u : 1u);
  }
}

}  // namespace
}  // namespace orq::ddi
