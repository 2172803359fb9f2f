// Inside the geometry stream generator: its arguments as one record, the
// state the HLSL writer leaves for the compile and its checks, and the two
// halves of the generator.
#pragma once

#include "driver/shader/shader-geometry-stream.h"
#include "driver/shader/shader-signatures.h"
#include "driver/shader/shader-stream-capture.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orq::ddi {

/// The arguments of `geometryStreamVariant`, in its order, output aside.
struct GeometryStreamRequest {
  const std::vector<std::uint8_t>* upstream = nullptr;
  /// 1 point, 2 line, 3 triangle, 4 triangle out of a tessellator.
  std::uint32_t primitiveKind = 0;
  std::string_view cullDistanceName = {};
  const std::vector<std::uint8_t>* pixel = nullptr;
  std::string_view clipDistanceName = {};
  const std::vector<std::uint32_t>* upstreamOutputOrder = nullptr;
  ShaderOutputWire* validityOutput = nullptr;
  std::vector<RasterInputProjection>* projections = nullptr;
  const std::vector<RasterInputInterpolation>* interpolations = nullptr;
  bool lineMode = false;
  bool depthClip = false;
  float lineWidth = 1.0f;
  std::string_view lineEndpointsName = {};
  std::string_view clipPolygonName = {};
  bool twoBanks = false;
  std::uint32_t userClipPlaneCount = 0;
  bool upstreamIsGeometry = false;
  bool conservative = false;
  bool frontCounterClockwise = false;
  bool clampToDrawable = false;
  const StreamOutputWire* streamOutput = nullptr;
  bool projectCorners = false;
  RasterSidecarPlan* sidecarPlan = nullptr;
};

/// What the HLSL writer decided, for the compile and the checks.
struct GeometryStreamText {
  std::string hlsl;
  /// The upstream outputs in the order the shader declares them.
  std::vector<SignatureField> upstream;
  /// The pixel shader's inputs (conservative mode).
  std::vector<SignatureField> pixelInputs;
  /// The upstream outputs the shader re-emits, as it declares them.
  std::vector<SignatureField> retained;
  /// The stream-output captures the shader carries.
  std::vector<ConservativeStreamCapture> captures;
  /// The component count of each clip-polygon member (forced coverage).
  std::vector<std::uint32_t> clipPolygonWidths;
  /// The replay vertex shader's HLSL (projection records).
  std::string replay;
  /// The semantic of the validity marker, when one is added.
  std::string markerSemantic;
  /// The vertex count of the input primitive.
  std::uint32_t vertices = 0;
  /// The SV_ClipDistance components the shader writes.
  std::uint32_t clipComponents = 0;
  bool primitiveRead = false;
  bool native16 = false;
  bool layerPresent = false;
  bool viewportPresent = false;
};

/// Checks the arguments and writes the shader's HLSL into `text`; false when
/// the combination is illegal or the signatures cannot be expressed.
bool writeGeometryStream(const GeometryStreamRequest& request, GeometryStreamText& text);

/// Compiles the written text and checks the result against it; true with
/// the accepted program in `output`.
bool compileGeometryStream(const GeometryStreamRequest& request, const GeometryStreamText& text,
                           std::vector<std::uint8_t>& output);

/// The generator over one request record.
bool geometryStreamVariant(const GeometryStreamRequest& request, std::vector<std::uint8_t>& output);

}  // namespace orq::ddi
