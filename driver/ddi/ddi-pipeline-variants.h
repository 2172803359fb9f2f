// The derived shaders and shader facts that pipeline creation, publication
// and patch replay ask for: single-stage variants, the variant sets that
// change several stages at once, generated emulation stages, and the
// predicates read from containers. The shader layer builds them; the
// pipeline code reaches them only through this interface, whose base
// answers that no variant can be built and no fact is known.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/shader/shader-container.h"
#include "driver/shader/shader-raster-sidecar.h"
#include "driver/transport/shader-object-variants.h"
#include "protocol/device-records.h"

namespace orq::ddi {

using Bytes = std::vector<std::uint8_t>;

/// One request for the software rasterization set-up of a pipeline.
struct ForcedCoverageRequest {
  const Bytes* upstream = nullptr;  // the stage that feeds the rasterizer
  const Bytes* pixel = nullptr;
  ShaderStage upstreamStage = ShaderStage::Vertex;
  std::uint32_t primitive = 0;  // 1 point, 2 line, 3 triangle, 4 triangle out of a tessellator
  float lineWidth = 1.0f;
  bool depthClip = false;
  bool targetless = false;  // conservative: no forced count; else the no-target sixteen-sample case
  bool projected = false;   // conservative: projected or broadcast coverage; else extended line coverage
  bool conservative = false;
  bool frontCounterClockwise = false;
  std::uint32_t sampleCount = 1;
  bool wantCoverageList = false;
  bool broadcastAlphaToCoverage = false;
  bool coverageOption = false;
  const StreamOutputWire* streamOutput = nullptr;
  RasterSidecarPlan* sidecar = nullptr;  // asks for a sidecar replay when given
};

/// The stages it builds; the coverage bit names the pixel variant's
/// coverage contract.
struct ForcedCoverageStages {
  Bytes geometry;
  Bytes pixel;
  Bytes upstream;  // empty unless distances had to move
  bool coverageBit = false;
  std::vector<std::uint32_t> coverageList;
};

/// One request for a view-instance variant of a stage.
struct ViewInstanceRequest {
  const Bytes* code = nullptr;
  ShaderStage stage = ShaderStage::Vertex;
  std::uint32_t view = 0;
  const ViewInstanceLocationWire* location = nullptr;  // routes the view in this stage
  std::uint32_t rasterizedStream = 0;
  std::uint32_t linkageMode = 0;
  std::string_view linkageName;
  std::uint32_t* reportedValue = nullptr;  // out, when given
  std::uint32_t downstreamValue = 0;
  std::string_view rasterName;
  const StreamOutputWire* streamOutput = nullptr;
};

/// The stage variants of the clip- and cull-distance set, each empty when
/// that stage is kept.
struct CullDistanceStages {
  Bytes upstream;
  Bytes geometry;
  Bytes pixel;
  Bytes vertex;
  Bytes hull;
  Bytes domain;
};

/// How the host reads descriptor metadata, for the mip-metadata variant.
struct MipMetadataHost {
  bool samplerRecords24 = false;
  std::uint32_t viewStride = 0;
  std::uint32_t hostParameter = 0;
};

class PipelineVariants : public ShaderObjectVariants {
 public:
  // ---- Facts read from containers ----
  virtual bool writesCoverage(const Bytes& container) const;
  virtual bool writesClipDistance(const Bytes& container) const;
  virtual bool usesWaveOps(const Bytes& container) const;
  /// Input control points of a hull shader, 0 when unknown or above 32.
  virtual std::uint32_t hullInputCount(const Bytes& container) const;
  /// The tessellator output primitive of a hull shader, 0 when unknown.
  virtual std::uint32_t tessellationOutputPrimitive(const Bytes& container) const;

  // ---- Single-stage variants: true when one was built into out ----
  virtual bool mipMetadata(const Bytes& code, ShaderStage stage, const Bytes& rootSignature,
                           std::uint32_t features, const MipMetadataHost& host, Bytes& out) const;
  virtual bool computeLod(const Bytes& code, const Bytes& rootSignature, Bytes& out) const;
  /// S_OK built, S_FALSE not needed, E_NOTIMPL needed but not buildable,
  /// another failure for a malformed description.
  virtual HRESULT integerAttachment(const Bytes& pixel, const GraphicsPipelineDescription& description,
                                    Bytes& out) const;
  /// The same three answers.
  virtual HRESULT viewInstance(const ViewInstanceRequest& request, Bytes& out) const;
  virtual bool sampleBroadcast(const Bytes& pixel, bool geometryOrWide, bool sparseSampleMask,
                               Bytes& out) const;
  virtual bool aliasedLineCoverage(const Bytes& pixel, bool extended, bool wireframe, Bytes& out) const;
  virtual bool guardBand(const Bytes& vertex, Bytes& out) const;
  virtual bool dualSource(const Bytes& pixel, Bytes& out) const;
  virtual bool rasterSampleCount(const Bytes& pixel, std::uint32_t sampleCount, Bytes& out) const;
  virtual bool fixedDepthBias(const Bytes& pixel, Bytes& out) const;
  virtual bool domainInputRows(const Bytes& domain, Bytes& out) const;
  virtual bool streamOutputInstance(const Bytes& vertex, Bytes& out) const;
  /// The output record receives the row the marker occupies.
  virtual bool streamOutputMarker(const Bytes& geometry, Bytes& out, ShaderOutputWire& marker) const;
  virtual bool streamOutputCapture(const Bytes& geometry, const StreamOutputWire& declaration, Bytes& out,
                                   std::uint32_t& captureCount) const;
  /// definitive (when given) tells a final answer from a transient one.
  virtual bool hullInputCountVariant(const Bytes& hull, std::uint32_t controlPoints, Bytes& out,
                                     bool* definitive) const;

  // ---- Variant sets and generated stages ----
  virtual bool meshCullDistance(const Bytes& mesh, const Bytes* pixel, Bytes& meshOut, Bytes& pixelOut) const;
  virtual bool cullDistance(const Bytes& upstream, ShaderStage stage, const Bytes* vertex, const Bytes* hull,
                            const Bytes* domain, const Bytes* pixel, std::uint32_t primitive,
                            CullDistanceStages& out) const;
  virtual bool geometryDistanceLinkage(const Bytes& vertex, const Bytes& geometry, Bytes& vertexOut,
                                       Bytes& geometryOut) const;
  virtual bool rasterBarycentrics(const Bytes& vertex, const Bytes& pixel, std::uint32_t primitive,
                                  Bytes& geometryOut, Bytes& pixelOut) const;
  virtual bool tessellationPassthrough(const Bytes& hull, const Bytes& domain, Bytes& geometryOut,
                                       ShaderOutputWire* output, const Bytes* pixel, Bytes* domainOut) const;
  virtual bool forcedCoverageStages(const ForcedCoverageRequest& request, ForcedCoverageStages& out) const;
  virtual bool conservativeEmptyFragment(Bytes& out) const;
  virtual bool conservativeCaptureWire(const Bytes& geometry, StreamOutputWire& out,
                                       bool captureTokensOnly) const;
  /// mode: the alpha-line coverage mode 0..5.
  virtual bool lineGeometry(const Bytes& lineSource, const Bytes* pixel, bool depthClip, float width,
                            std::uint32_t mode, bool extended, Bytes& geometryOut, Bytes& pixelOut) const;
};

/// The variants the driver builds.
const PipelineVariants& builtPipelineVariants();

/// The mip-metadata view of the host's capability word A.
MipMetadataHost mipMetadataHost(std::uint64_t capabilitiesA, std::uint32_t hostLimit);

}  // namespace orq::ddi
