// The module passes of this build, by entry. A pass joins the variant builder
// by naming its entry here, one line each; until then its slot stays null and
// the kinds that need it are not producible.
#include "driver/shader/shader-variant-passes.h"

#include "driver/dxil/passes/distance-linkage.h"
#include "driver/dxil/passes/dxil-atomic64.h"
#include "driver/dxil/passes/dxil-double-arithmetic.h"
#include "driver/dxil/passes/dxil-preserved-fp32.h"
#include "driver/dxil/passes/dxil-query-instrumentation.h"
#include "driver/dxil/passes/dxil-work-graph.h"
#include "driver/dxil/passes/feature-passes.h"
#include "driver/dxil/passes/geometry-composition.h"
#include "driver/dxil/passes/hull-input-count.h"
#include "driver/dxil/passes/mesh-cull-distance.h"
#include "driver/dxil/passes/mip-metadata.h"
#include "driver/dxil/passes/pixel-passes.h"
#include "driver/dxil/passes/raster-input-projection.h"
#include "driver/dxil/passes/raster-passes.h"
#include "driver/dxil/passes/signature-rows.h"
#include "driver/dxil/passes/stream-output-passes.h"
#include "driver/dxil/passes/view-instancing.h"
#include "driver/shader/shader-raster-sidecar.h"

namespace orq::ddi {

namespace {

// With a projection-record plan the pass reads each corner's values from
// the records the generated geometry stage wrote, laid out as the plan says.
bool forcedTriangleCoverage(std::string_view text, std::string_view rasterValuePrefix,
                            bool sampleShadingAllowed, std::uint32_t clipDistanceCount, bool quadPrimitive,
                            bool driverSamplePattern, bool preserveFrontFace, std::string& out,
                            bool& sampleFrequency, bool broadcastSample, bool discardAll, bool conservative,
                            std::uint32_t sampleCount, bool countOcclusion, bool occlusionVariantRequested,
                            bool earlyDepthStencil, const RasterSidecarPlan* plan) {
  // Lives on this stack frame and is handed on by pointer, so the layout is valid only for the
  // duration of the pass call.
  RasterSidecarLayout layout;
  if (plan) {
    layout.fields = plan->fields;
    // The marker is set on the copied fields; the caller's plan is const and stays as it was.
    for (RasterSidecarField& field : layout.fields) field.marker = 1;
    // The distance between corner records comes from the plan's replay stride, so the pass reads
    // with the same spacing the plan gives.
    layout.cornerBytes = plan->replayWire.stride;
    layout.recordKeyName = plan->name;
  }
  // Naming each member guards against swapping two of the many neighbouring bool arguments, which
  // the compiler would accept silently. The designators must keep the declaration order of
  // ForcedCoverageOptions. Without a plan the pointer is null rather than aimed at the empty
  // layout, so the pass can tell "no plan" from a plan without fields.
  ForcedCoverageOptions options{.rasterValuePrefix = rasterValuePrefix,
                                .sampleShadingAllowed = sampleShadingAllowed,
                                .clipDistanceCount = clipDistanceCount,
                                .quadPrimitive = quadPrimitive,
                                .driverSamplePattern = driverSamplePattern,
                                .preserveFrontFace = preserveFrontFace,
                                .broadcastSample = broadcastSample,
                                .discardAll = discardAll,
                                .conservative = conservative,
                                .sampleCount = sampleCount,
                                .countOcclusion = countOcclusion,
                                .occlusionVariantRequested = occlusionVariantRequested,
                                .earlyDepthStencil = earlyDepthStencil,
                                .plan = plan ? &layout : nullptr};
  // The rewritten text and the sample-frequency flag are outputs and travel beside the options;
  // the pass's own success result is returned unchanged.
  return projectForcedTriangleCoverage(text, options, out, sampleFrequency);
}

}  // namespace

// Returns one shared table, filled by a lambda on the first call and const from then on. The
// language guards that first initialisation, so threads can call this concurrently and read the
// table without a lock. The reference stays valid until static destruction. The builder takes its
// table as a parameter, so a caller can also pass a different one.
const VariantPasses& builtVariantPasses() {
  static const VariantPasses passes = [] {
    VariantPasses p;
    // Feature legalization.
    p.guardBandPosition = guardBandPositionModule;
    // Each assignment fills its own slot, so the order of these lines and their grouping have no
    // effect on the order in which the passes run.
    p.legalizeComputeLod = legalizeComputeLodModule;
    p.legalizeEmptyWaveReadFirst = legalizeEmptyWaveReadFirstModule;
    p.legalizeIntegerDivision = legalizeIntegerDivisionModule;
    p.legalizeIntegerIntrinsics = legalizeIntegerIntrinsicsModule;
    p.legalizeLegacyRovLoop = legalizeLegacyRovLoopModule;
    p.legalizeRawGather = legalizeRawGatherModule;
    p.legalizeSampleHelper = legalizeSampleHelperModule;
    p.legalizeTextureOffsets = legalizeTextureOffsetsModule;
    p.legalizeTranscendentalSpecialValues = legalizeTranscendentalSpecialValuesModule;
    p.scalarizeRawBuffer = scalarizeRawBufferModule;
    // Query and capture instrumentation.
    p.instrumentQuery = instrumentQueryModule;
    // Rasterization emulation.
    p.projectFixedDepthBias = projectFixedDepthBiasModule;
    p.specializeRasterSampleCount = specializeRasterSampleCountModule;
    p.projectLineCoverage = projectLineCoverageModule;
    // This slot takes the adapter above instead of the module pass itself, because the pass
    // expects its settings gathered in an options struct and a layout in place of the sidecar
    // plan. A change to the slot's argument list has to be carried through the adapter too.
    p.projectForcedTriangleCoverage = forcedTriangleCoverage;
    // Double precision.
    p.legalizeDoubleArithmetic = legalizeDoubleArithmeticModule;
    // Pixel outputs, precision and derivatives.
    p.hoistInputDerivative = hoistInputDerivativeModule;
    p.legalizeLegacyHalf = legalizeLegacyHalfModule;
    p.projectIntegerAttachment = projectIntegerAttachmentModule;
    p.pruneAttachmentOutput = pruneAttachmentOutputModule;
    p.pruneDualSource = pruneDualSourceModule;
    // Preserved fp32.
    p.legalizePreservedArithmetic = legalizePreservedArithmeticModule;
    p.legalizePreservedDivisionMad = legalizePreservedDivisionMadModule;
    // View instancing and raster-input projection.
    p.specializeViewId = specializeViewIdModule;
    p.projectViewLinkage = projectViewLinkageModule;
    p.projectViewRouting = projectViewRoutingModule;
    // This entry and the two after it serve raster-input projection, with planning held in a slot
    // separate from the ones that project and rebind.
    p.rasterInputProjectionPlan = rasterInputProjectionPlan;
    p.projectRasterInput = projectRasterInputModule;
    p.rebindRasterInput = rebindRasterInputModule;
    // Tessellation, mesh and geometry.
    p.composeGeometryProjection = composeGeometryProjectionModule;
    p.projectDomainInputRows = projectDomainInputRowsModule;
    p.projectMeshOutputRows = projectMeshOutputRowsModule;
    p.projectCullDistance = projectCullDistanceModule;
    p.projectHullInputCount = projectHullInputCountModule;
    p.markStreamOutput = markStreamOutputModule;
    p.projectStreamOutputInstance = projectStreamOutputInstanceModule;
    p.projectMeshCullDistance = projectMeshCullDistanceModule;
    // Mip metadata.
    p.legalizeMipMetadata = legalizeMipMetadataModule;
    // 64-bit atomics.
    p.legalizeAtomic64 = legalizeAtomic64Module;
    // This slot and the next name work-graph entries, not atomics, although they follow that
    // heading.
    p.inspectWorkGraphLibrary = inspectWorkGraphLibraryModule;
    p.legalizeWorkGraphSharing = legalizeWorkGraphSharingModule;
    // The finished table is handed back by value into the const static, so no writable handle to
    // it remains after the lambda ends.
    return p;
  }();
  return passes;
}

}  // namespace orq::ddi
