// Pixel inputs the host rasterizer cannot supply (barycentrics, attributes
// read at one vertex of the primitive) arrive instead from a generated
// geometry stage: the plan lists them, the projection rewrites the pixel
// shader to read them as ordinary inputs, and the rebinding puts the
// generated stage's own inputs where its upstream stage wrote them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orq::ddi {

/// One value a pixel shader reads that a generated stage must supply: the
/// SV_Barycentrics element (three columns), or one component of an input at
/// one vertex (one column). In a rebinding record only the semantic name and
/// index, the projected row and the projected mask are set.
struct RasterInputProjection {
  /// The pixel input read per vertex; in a rebinding record the input to move.
  std::string semanticName;
  /// The name of the input that carries the value; named before projection.
  std::string projectedName;
  std::uint32_t semanticIndex = 0;
  /// The element read: the per-vertex input or the SV_Barycentrics element.
  std::uint32_t elementId = 0;
  std::uint32_t sourceRow = 0;
  std::uint32_t sourceColumn = 0;
  std::uint32_t vertex = 0;
  std::uint32_t componentType = 0;
  std::uint32_t interpolationMode = 0;
  /// The carrying input's start row; 0xFFFFFFFF until placed.
  std::uint32_t projectedRow = 0xFFFFFFFFu;
  /// Its columns in that row: three consecutive bits, or one.
  std::uint32_t projectedMask = 0;
  bool barycentric = false;
};

/// How the pixel shader interpolates one row of an ordinary input.
struct RasterInputInterpolation {
  std::string semanticName;
  std::uint32_t semanticIndex = 0;
  std::uint32_t interpolationMode = 0;
};

/// Lists what the pixel shader reads that a generated stage must supply,
/// and the interpolation of every other input row; changes no text. Both
/// vectors are cleared first and hold what was found even on false. For a
/// well-formed pixel shader: true with acceptAny; with requireNone, true
/// exactly when nothing must be supplied; otherwise true exactly when
/// something must be.
bool rasterInputProjectionPlan(std::string_view module, std::vector<RasterInputProjection>& projections,
                               std::vector<RasterInputInterpolation>& interpolations, bool requireNone,
                               bool acceptAny);

/// Rewrites the pixel shader so that every planned value is an ordinary
/// input: SV_Barycentrics becomes an arbitrary element of the record's
/// projected name, and each per-vertex read a load of a new one-column
/// constant-interpolated element. With `pack` the pass places the new
/// inputs itself and writes their places into the records; otherwise it
/// takes them from the records. Clears `out`; false when a record or the
/// module does not fit.
bool projectRasterInputModule(std::string_view module, std::vector<RasterInputProjection>& projections,
                              std::string& out, bool pack);

/// Moves every packed input element to the row and columns its records give
/// (one record per row, matched by semantic name, letter case ignored, and
/// index). Clears `out`; false when a row has no record, a record is used
/// twice or not at all, or the rows do not land on consecutive rows of one
/// column range.
bool rebindRasterInputModule(std::string_view module, const std::vector<RasterInputProjection>& projections,
                             std::string& out);

}  // namespace orq::ddi
