// The body of the generated geometry stage that rasterizes in software: each
// primitive is clipped, projected and snapped to 1/256 pixel, and a covering
// primitive over its pixel box carries to every corner what the rewritten
// pixel shader needs to decide coverage per sample (the polygon in fixed
// point, depth and 1/w planes, in conservative mode clip-distance planes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orq::ddi {

/// Vertices one input primitive emits on the forced-coverage path: three
/// (conservative) or four corners, per bank.
constexpr std::uint32_t forcedRasterVertexCount(bool twoBanks, bool conservative) {
  return (conservative ? 3u : 4u) * (twoBanks ? 2u : 1u);
}

/// Appends the declarations the body relies on beside the viewport buffer:
/// `ORQ_ClipVertex`, `orqClipDistance` and `orqCross`.
void appendForcedRasterSupport(std::string& text);

/// Appends the per-primitive body to `text`. It reads the geometry stage's
/// input array "v", its stream "s" and its "primitive" id, and the members
/// `positionMember` and (when not empty) `viewportMember` of the inputs;
/// `cornerStatements` is written into every corner and reads the weights
/// "reciprocal" (points), "homogeneous" and "affine" (lines, triangles).
/// `userPlanes` gives each user clip distance at the primitive's vertices
/// (a float, float2 or float3 expression). Without `pointInput` and
/// `lineInput` the input is a triangle; `conservative` (and so `capture`)
/// is written for triangles only. With `capture` the corners go to the
/// array "orqProjectedOutputs" of the projection function instead of the
/// stream. Every rejection returns from the enclosing function.
void appendForcedRasterCoverage(std::string& text, std::string_view positionMember,
                                std::string_view viewportMember, std::string_view cornerStatements,
                                const std::vector<std::string>& userPlanes, bool pointInput, bool lineInput,
                                float lineWidth, bool depthClip, bool primitiveRead, bool twoBanks,
                                bool conservative, bool frontCounterClockwise, bool clampToDrawable,
                                bool capture);

/// Opens the function "orqProject" that runs the body under `capture` for a
/// triangle and hands its corners and whether it emitted them to main. The
/// caller then appends its test statements and the body, and closes it
/// with `closeProjectionFunction`.
void openProjectionFunction(std::string& text, bool primitiveRead, bool twoBanks);

/// Ends "orqProject" after its body: the primitive was emitted.
void closeProjectionFunction(std::string& text);

/// What main writes per projected corner after it ran "orqProject".
struct ProjectedCornerEmission {
  std::string_view positionMember;
  bool primitiveRead = false;
  bool twoBanks = false;
  /// Statements that copy stream-output captures into "o" for "corner".
  std::string_view captureStatements;
  /// Byte stride of a corner record; 0 when no projection records are
  /// written and the stream carries the corners themselves.
  std::uint32_t recordStride = 0;
  /// Stores of the corner's record fields at "recordAddress".
  std::string_view recordStores;
};

/// Appends main's part after its header on the projected-corner path: it
/// calls "orqProject", takes a record per primitive and bank when records
/// are written, and emits three corners per bank whether or not the body
/// emitted (a rejected primitive's corners lie outside the viewport); the
/// text ends main.
void appendProjectedCornerEmission(std::string& text, const ProjectedCornerEmission& emission);

}  // namespace orq::ddi
