// The module passes the variant builder routes to, one entry each, with the
// parameters their subsystems give them. Every pass takes the module text
// read-only, clears its outputs, and returns true with the whole rewritten
// module in its output or false when it does not apply.
//
// builtVariantPasses() names the passes of this build. A pass that is not
// built yet stays null there, and the variant kinds that need it are not
// producible; a pass joins the builder by naming its entry in that table.
#pragma once

#include "driver/shader/shader-container.h"
#include "driver/shader/shader-variant-cache.h"
#include "protocol/device-records.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orq::ddi {

// Records of the passes that plan and project raster inputs and of the
// forced-coverage set-up; the builder only hands them on.
struct RasterInputProjection;
struct RasterInputInterpolation;
struct RasterSidecarPlan;

/// A pass with no inputs besides the text.
using TextPass = bool (*)(std::string_view text, std::string& out);

struct VariantPasses {
  // Query and capture instrumentation.
  bool (*instrumentQuery)(std::string_view text, ShaderStage stage, std::string& out,
                          std::uint32_t* resultBits, bool countUndiscarded, bool captureVertices,
                          std::string_view coverageValue, std::string_view maskPointer,
                          std::string_view alivePointer, bool sparseVertexCapture, bool meshCapture,
                          bool captureRasterPositions, const StreamOutputWire* streamOutput,
                          bool meshCullCapture) = nullptr;

  // Rasterization emulation.
  TextPass projectFixedDepthBias = nullptr;
  bool (*projectForcedTriangleCoverage)(std::string_view text, std::string_view rasterValuePrefix,
                                        bool sampleShadingAllowed, std::uint32_t clipDistanceCount,
                                        bool quadPrimitive, bool driverSamplePattern, bool preserveFrontFace,
                                        std::string& out, bool& sampleFrequency, bool broadcastSample,
                                        bool discardAll, bool conservative, std::uint32_t sampleCount,
                                        bool countOcclusion, bool occlusionVariantRequested,
                                        bool earlyDepthStencil, const RasterSidecarPlan* plan) = nullptr;
  bool (*projectLineCoverage)(std::string_view text, std::string_view endpointSemantic, bool maskCoverage,
                              bool scaleAlpha, std::string& out) = nullptr;
  bool (*specializeRasterSampleCount)(std::string_view text, std::uint32_t sampleCount,
                                      std::string& out) = nullptr;

  // Pixel signatures and view instancing.
  TextPass hoistInputDerivative = nullptr;
  TextPass legalizeLegacyHalf = nullptr;
  bool (*projectIntegerAttachment)(std::string_view text, std::uint32_t codes, std::string& out) = nullptr;
  bool (*projectRasterInput)(std::string_view text, std::vector<RasterInputProjection>& projections,
                             std::string& out, bool option) = nullptr;
  bool (*projectViewLinkage)(std::string_view text, std::uint32_t mask, std::string_view prefix,
                             std::string& out, std::uint32_t* found,
                             const std::vector<std::uint32_t>* rowOrder) = nullptr;
  bool (*projectViewRouting)(std::string_view text, ShaderStage stage,
                             const ViewInstanceLocationWire& location, std::uint32_t rasterizedStream,
                             std::uint32_t downstreamLinkage, std::string_view name,
                             const StreamOutputWire* streamOutput, std::string& out) = nullptr;
  bool (*pruneAttachmentOutput)(std::string_view text, std::uint32_t mask, std::string& out,
                                std::uint32_t& pruned) = nullptr;
  TextPass pruneDualSource = nullptr;
  bool (*rasterInputProjectionPlan)(std::string_view text, std::vector<RasterInputProjection>& projections,
                                    std::vector<RasterInputInterpolation>& interpolations, bool first,
                                    bool second) = nullptr;
  bool (*rebindRasterInput)(std::string_view text, const std::vector<RasterInputProjection>& projections,
                            std::string& out) = nullptr;
  bool (*specializeViewId)(std::string_view text, ShaderStage stage, std::uint32_t viewIndex,
                           std::string& out) = nullptr;

  // Tessellation, mesh and geometry.
  bool (*composeGeometryProjection)(std::string_view text, std::string_view projectionText,
                                    std::string& out) = nullptr;
  bool (*markStreamOutput)(std::string_view text, std::string& out, std::uint32_t& row) = nullptr;
  bool (*projectCullDistance)(std::string_view text, ShaderStage stage, std::string_view cullName,
                              std::string_view clipName, std::string& out, std::uint32_t mode) = nullptr;
  TextPass projectDomainInputRows = nullptr;
  bool (*projectHullInputCount)(std::string_view text, std::uint32_t count, std::string& out) = nullptr;
  bool (*projectMeshCullDistance)(std::string_view text, ShaderStage stage, std::string_view name,
                                  std::string& out) = nullptr;
  bool (*projectMeshOutputRows)(std::string_view text, std::string& out, bool& needed) = nullptr;
  TextPass projectStreamOutputInstance = nullptr;

  // Double precision and preserved fp32.
  TextPass legalizeDoubleArithmetic = nullptr;
  bool (*legalizePreservedArithmetic)(std::string_view text, std::string& out, bool& mul,
                                      bool& add) = nullptr;
  TextPass legalizePreservedDivisionMad = nullptr;

  // Feature legalization.
  TextPass guardBandPosition = nullptr;
  bool (*legalizeComputeLod)(std::string_view text, const std::vector<std::uint64_t>& samplerBindings,
                             std::string& out) = nullptr;
  TextPass legalizeEmptyWaveReadFirst = nullptr;
  TextPass legalizeIntegerDivision = nullptr;
  TextPass legalizeIntegerIntrinsics = nullptr;
  TextPass legalizeLegacyRovLoop = nullptr;
  TextPass legalizeRawGather = nullptr;
  TextPass legalizeSampleHelper = nullptr;
  TextPass legalizeTextureOffsets = nullptr;
  bool (*legalizeTranscendentalSpecialValues)(std::string_view text, std::string& out,
                                              bool& required) = nullptr;
  TextPass scalarizeRawBuffer = nullptr;

  // 64-bit atomics and work graphs.
  bool (*inspectWorkGraphLibrary)(std::string_view text, bool& hasNodeShaders, bool& needsSharing) = nullptr;
  bool (*legalizeAtomic64)(std::string_view text, ShaderStage stage, std::string& out,
                           bool& lockAdded) = nullptr;
  bool (*legalizeWorkGraphSharing)(std::string_view text, std::string& out, bool& helpers) = nullptr;

  // Mip metadata.
  bool (*legalizeMipMetadata)(std::string_view text, const std::vector<MipDescriptorRange>& ranges,
                              const std::vector<std::uint64_t>& directSamplers,
                              const std::vector<FeedbackStaticSampler>* feedbackSamplers,
                              std::uint32_t hostValue, std::string& out, bool& needsFinalize) = nullptr;
};

/// The passes built into this driver.
const VariantPasses& builtVariantPasses();

}  // namespace orq::ddi
