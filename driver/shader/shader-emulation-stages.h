// The stage sets pipeline publication inserts when the host cannot rasterize
// a pipeline as described (wide or antialiased lines, forced sample counts,
// software conservative rasterization, distances a generated stage must
// carry): the derived variants of the pipeline's own shaders, collision-free
// names for what the generated geometry stage passes on, and that stage.
// Publication puts the generated stage at stage 3, the pixel variant at
// stage 1 and an upstream variant at the upstream stage. Every builder
// returns false on the first refused variant or failed generation; out
// vectors are only meaningful after true. Allocation failures propagate.
#pragma once

#include "driver/dxil/passes/raster-input-projection.h"
#include "driver/shader/shader-variant-sets.h"
#include "protocol/device-records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orq::ddi {

struct RasterSidecarPlan;

/// The line-coverage request of the line builder, 0 to 5; it goes unchanged
/// into bits 0-2 of the line-coverage variant's parameter. 0 keeps the pixel
/// shader; 2 and 3 are built by the forced triangle-coverage pass.
using AlphaLineCoverage = std::uint32_t;
inline constexpr AlphaLineCoverage kLastAlphaLineCoverage = 5;

/// Line rasterization emulation: a generated geometry stage that expands
/// lines of `lineWidth` into quads and, for a non-zero `coverage`, the
/// pixel variant that computes their coverage (`coverageOption` is bit 3 of
/// its parameter). `outPixel` stays empty for `coverage` 0; a non-zero one
/// needs a pixel shader.
bool shaderLineGeometryVariant(const std::vector<std::uint8_t>& upstream,
                               const std::vector<std::uint8_t>* pixel, bool depthClip, float lineWidth,
                               AlphaLineCoverage coverage, bool coverageOption,
                               std::vector<std::uint8_t>& outGeometry, std::vector<std::uint8_t>& outPixel);
bool shaderLineGeometryVariant(const std::vector<std::uint8_t>& upstream,
                               const std::vector<std::uint8_t>* pixel, bool depthClip, float lineWidth,
                               AlphaLineCoverage coverage, bool coverageOption,
                               std::vector<std::uint8_t>& outGeometry, std::vector<std::uint8_t>& outPixel,
                               const VariantSetServices& services);

/// What the software rasterization set-up is asked for.
struct ForcedRasterCoverageRequest {
  const std::vector<std::uint8_t>* upstream = nullptr;
  const std::vector<std::uint8_t>* pixel = nullptr;
  /// Geometry selects composition with the application's geometry shader.
  ShaderStage upstreamStage = ShaderStage::Vertex;
  /// 1 point, 2 line, 3 triangle, 4 triangle out of a tessellator.
  std::uint32_t primitiveKind = 0;
  float lineWidth = 1.0f;
  bool depthClip = false;
  /// Bits 0 and 2 of the forced-coverage parameter.
  bool coverageOption0 = false;
  bool coverageOption2 = false;
  /// Software conservative rasterization at `sampleCount` samples.
  bool conservative = false;
  bool frontCounterClockwise = false;
  std::uint32_t sampleCount = 1;
  /// Asks for the second pixel variant; `secondOption` is its bit 28.
  bool wantSecondPixel = false;
  bool secondOption = false;
  bool clampToDrawable = false;
  const StreamOutputWire* streamOutput = nullptr;
  bool projectCorners = false;
  /// Filled by the generator, then read by the pixel variant.
  RasterSidecarPlan* sidecarPlan = nullptr;
};

/// The stages it builds.
struct ForcedRasterCoverageStages {
  std::vector<std::uint8_t> geometry;  // the composed shader with an application geometry shader
  std::vector<std::uint8_t> pixel;
  std::vector<std::uint8_t> upstream;  // empty unless distances had to move
  std::vector<std::uint8_t> secondPixel;
  /// Bit 0 of the pixel variant's result flags: its coverage contract.
  bool coverageFlag = false;
};

/// Software rasterization set-up for forced sample counts and conservative
/// rasterization, with distances, stream output and composition.
bool shaderForcedRasterCoverageStages(const ForcedRasterCoverageRequest& request,
                                      ForcedRasterCoverageStages& out, const VariantSetServices& services);

/// The same with the arguments in their published order.
bool shaderForcedRasterCoverageStages(
    const std::vector<std::uint8_t>& upstream, const std::vector<std::uint8_t>& pixel,
    ShaderStage upstreamStage, std::uint32_t primitiveKind, float lineWidth, bool depthClip,
    bool coverageOption0, bool coverageOption2, std::vector<std::uint8_t>& outGeometry,
    std::vector<std::uint8_t>& outPixel, std::vector<std::uint8_t>& outUpstream, bool& coverageFlag,
    bool conservative, bool frontCounterClockwise, std::uint32_t sampleCount,
    std::vector<std::uint8_t>* outSecondPixel, bool secondOption, bool clampToDrawable,
    const StreamOutputWire* streamOutput, bool projectCorners, RasterSidecarPlan* sidecarPlan);

/// Clip and cull distances of the upstream stage (and of the pixel shader,
/// when it reads them) turned into ordinary elements named `cullName` and
/// `clipName`; with a non-zero `routing` the layer and viewport indices
/// travel under the cull name's routing names. `order` gets the upstream
/// variant's output row order, `clipCount` its clip-distance components.
/// `outPixel` is written only when the pixel shader reads distances. The
/// names avoid the signatures of every container given.
bool projectRasterDistanceStages(const std::vector<std::uint8_t>& upstream, ShaderStage upstreamStage,
                                 const std::vector<std::uint8_t>* pixel,
                                 std::vector<std::uint8_t>& outUpstream, std::vector<std::uint8_t>& outPixel,
                                 std::string& cullName, std::string& clipName,
                                 std::vector<std::uint32_t>& order, std::uint32_t& clipCount,
                                 bool foldLowPrecision, std::uint32_t routing,
                                 const std::vector<std::uint8_t>* further0,
                                 const std::vector<std::uint8_t>* further1,
                                 const std::vector<std::uint8_t>* further2);
bool projectRasterDistanceStages(
    const std::vector<std::uint8_t>& upstream, ShaderStage upstreamStage,
    const std::vector<std::uint8_t>* pixel, std::vector<std::uint8_t>& outUpstream,
    std::vector<std::uint8_t>& outPixel, std::string& cullName, std::string& clipName,
    std::vector<std::uint32_t>& order, std::uint32_t& clipCount, bool foldLowPrecision, std::uint32_t routing,
    const std::vector<std::uint8_t>* further0, const std::vector<std::uint8_t>* further1,
    const std::vector<std::uint8_t>* further2, const VariantSetServices& services);

/// Names the generated-stage value of every projection: "ORQ_RASTER_VALUE_"
/// with its index and at least one "X", free in the upstream outputs and
/// the pixel inputs.
void nameRasterInputProjections(const std::vector<std::uint8_t>& upstream,
                                const std::vector<std::uint8_t>& pixel,
                                std::vector<RasterInputProjection>& projections);

}  // namespace orq::ddi
