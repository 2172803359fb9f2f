// The generated geometry stage that pipeline creation puts between the last
// pre-rasterization stage and the pixel shader when the host cannot
// rasterize the pipeline as the application described it: it re-emits each
// primitive with what the selected emulations add (culling, distances, view
// routing, a validity marker, raster values, lines as quads), compiled and
// checked against the signatures it meant to produce.
#pragma once

#include "driver/dxil/passes/raster-input-projection.h"
#include "driver/shader/shader-raster-sidecar.h"
#include "protocol/device-records.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace orq::ddi {

/// Writes, compiles and checks the generated geometry stage behind
/// `upstream` (a vertex, domain or geometry shader container). True with the
/// compiled container in `output` (cleared on entry); false for an illegal
/// combination of arguments, an upstream or pixel signature the stage cannot
/// express, a failed compile or a compiled program whose signatures differ
/// from the ones meant. `validityOutput` and the projections' output rows
/// and masks are written on success; after false they may hold partial
/// values. Throws only allocation failures.
using GeometryStreamGenerator = bool(
    const std::vector<std::uint8_t>& upstream, std::uint32_t primitiveKind, std::string_view cullDistanceName,
    const std::vector<std::uint8_t>* pixel, std::vector<std::uint8_t>& output,
    std::string_view clipDistanceName, const std::vector<std::uint32_t>* upstreamOutputOrder,
    ShaderOutputWire* validityOutput, std::vector<RasterInputProjection>* projections,
    const std::vector<RasterInputInterpolation>* interpolations, bool lineMode, bool depthClip,
    float lineWidth, std::string_view lineEndpointsName, std::string_view clipPolygonName, bool twoBanks,
    std::uint32_t userClipPlaneCount, bool upstreamIsGeometry, bool conservative, bool frontCounterClockwise,
    bool clampToDrawable, const StreamOutputWire* streamOutput, bool projectCorners,
    RasterSidecarPlan* sidecarPlan);

GeometryStreamGenerator geometryStreamVariant;

}  // namespace orq::ddi
