// Passes that emulate rasterizer state the host does not provide inside the
// pixel shader: the depth bias of a D24 depth buffer and a fixed
// render-target sample count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orq::ddi {

/// Makes the pixel shader write SV_Depth: the interpolated depth plus the
/// constant and slope-scaled bias read from the driver constant buffer
/// ORQ_FixedDepthBias, clamped to its depth range and rounded to the 24-bit
/// UNORM grid. Clears `out`; false when the module is no pixel shader it can
/// rewrite (it writes depth already, forces early depth, has no free row).
bool projectFixedDepthBiasModule(std::string_view module, std::string& out);

/// Replaces every RenderTargetGetSampleCount call by the constant `count`
/// and empties the operation's declaration. Clears `out`; false for a count
/// of 0, a module without such a call, or a line that names the operation
/// without being its declaration or a well-formed call.
bool specializeRasterSampleCountModule(std::string_view module, std::uint32_t count, std::string& out);

/// Line emulation on quads: the pixel shader computes the area of its pixel
/// square inside a one-pixel-wide rectangle centred on the line whose
/// endpoints (render-target pixels, first in x and y, second in z and w)
/// arrive in the constant float4 input `endpointSemantic`, and discards
/// itself where the area is 0. With `maskCoverage` a discarded pixel reads
/// an empty coverage mask; with `scaleAlpha` the alpha written to render
/// target 0 is multiplied by the area. Clears `out`; false, with `out` empty,
/// when the module is no pixel shader of a form it can rewrite.
bool projectLineCoverageModule(std::string_view module, std::string_view endpointSemantic, bool maskCoverage,
                               bool scaleAlpha, std::string& out);

/// ORQ_ProjectionRecords opens with a header: the count of records taken
/// (the word the generated stage increments), the capacity, then the
/// records at kProjectionRecordHeaderBytes.
inline constexpr std::uint32_t kProjectionRecordCountOffset = 0;
inline constexpr std::uint32_t kProjectionRecordCapacityOffset = 4;
inline constexpr std::uint32_t kProjectionRecordHeaderBytes = 16;

/// One value the generated geometry stage stores in each corner of a
/// projection record.
struct RasterSidecarField {
  std::string semanticName;  // in the geometry stage's and the replay shader's outputs
  std::string memberName;    // the member of those output structures
  std::uint32_t semanticIndex = 0;
  std::uint32_t systemValue = 0;    // of the upstream output; 0 for generated values
  std::uint32_t componentType = 0;  // 1 unsigned, 2 signed 32-bit, 3 32-bit float
  std::uint32_t componentCount = 0;
  std::uint32_t recordOffset = 0;  // bytes into one corner record
  bool sidecarOnly = false;        // stored, but not re-emitted by the replay shader
  std::uint8_t marker = 0;         // 1 when the field is stored
};

/// Where the polygon values of a primitive lie in ORQ_ProjectionRecords.
struct RasterSidecarLayout {
  std::vector<RasterSidecarField> fields;
  std::uint32_t cornerBytes = 0;
  std::string recordKeyName;
};

/// What the forced triangle coverage pass emulates.
struct ForcedCoverageOptions {
  /// Semantic-name prefix of the polygon inputs; empty: only the sample,
  /// coverage and front-face intrinsics are rewritten.
  std::string_view rasterValuePrefix;
  bool sampleShadingAllowed = false;
  std::uint32_t clipDistanceCount = 0;
  bool quadPrimitive = false;        // a point or line drawn as four corners
  bool driverSamplePattern = false;  // offsets from ORQ_RasterSamplePattern
  bool preserveFrontFace = false;
  bool broadcastSample = false;  // every sample at the pixel centre
  bool discardAll = false;
  bool conservative = false;
  std::uint32_t sampleCount = 0;  // conservative: the render target's
  bool countOcclusion = false;
  bool occlusionVariantRequested = false;
  bool earlyDepthStencil = false;
  const RasterSidecarLayout* plan = nullptr;
};

/// Software rasterization in the pixel shader: in polygon mode the shader
/// evaluates the polygon's edges at its samples (or, conservatively, against
/// the whole pixel square) in exact integer arithmetic, discards itself when
/// none is covered and reads its position, coverage, sample index and
/// interpolated inputs from the emulation; with the occlusion count the
/// result is also instrumented to count the samples it keeps.
/// `sampleFrequency` says whether the shader runs per sample, and is set on
/// either result. True with an empty `out` when nothing needs to change;
/// false, with `out` empty, when the options or the module are not of a form
/// it handles.
bool projectForcedTriangleCoverage(std::string_view module, const ForcedCoverageOptions& options,
                                   std::string& out, bool& sampleFrequency);

}  // namespace orq::ddi
