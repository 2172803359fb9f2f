// Query instrumentation: shaders count their own pipeline statistics,
// covered samples, stream primitives and mesh primitives, and capture
// vertex, geometry-stream and mesh output, into driver buffers added at
// reserved register spaces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/dxil/shader-stage.h"
#include "protocol/device-records.h"

namespace orq {

/// Where one stream-output payload record keeps each output slot's part.
struct StreamOutputCaptureLayout {
  /// Bytes output slot b contributes: 4 per declared component.
  std::uint32_t bufferBytes[4] = {};
  /// Byte offset of slot b's part within the record.
  std::uint32_t bufferOffset[4] = {};
  /// The stream that feeds slot b; -1 when no entry does.
  std::int32_t bufferStream[4] = {-1, -1, -1, -1};
  /// One record: the stream word and every slot's part.
  std::uint32_t recordBytes = 0;
};

/// Checks that a stream-output declaration can be captured by the geometry
/// shader itself (no rasterized stream, at least two streams, slots within
/// their strides) and lays out its records. False when it cannot; the
/// layout is then not to be used.
bool streamOutputCaptureLayout(const StreamOutputWire& declaration, StreamOutputCaptureLayout& layout);

}  // namespace orq

namespace orq::ddi {

/// Result flags of the instrumentation, as the host reads them.
inline constexpr std::uint32_t kQueryVertexCapture = 0x1;
inline constexpr std::uint32_t kQueryMeshPrimitives = 0x8;
inline constexpr std::uint32_t kQueryMeshWithoutCull = 0x10;
inline constexpr std::uint32_t kQueryVisibility = 0x20;
inline constexpr std::uint32_t kQuerySparseVertexCapture = 0x40;
inline constexpr std::uint32_t kQueryMeshCapture = 0x80;
inline constexpr std::uint32_t kQueryDispatchSize = 0x100;
inline constexpr std::uint32_t kQueryMeshCullCapture = 0x200;

/// Rewrites one shader so that it adds its invocations to ORQ_QueryCounter
/// (register space -2) and, with a coverage value, its covered samples to
/// ORQ_LogicalVisibility (space -14), and adds the captures its stage and
/// the flags ask for. `stage` is the module's stage; `resultFlags` (may be
/// null) receives what was added. True with the whole rewritten module in
/// `out`; false, never throwing, when the module cannot be instrumented,
/// including a module this pass has instrumented before.
bool instrumentQueryModule(std::string_view module, ShaderStage stage, std::string& out,
                           std::uint32_t* resultFlags, bool countUndiscarded, bool captureVertices,
                           std::string_view coverageValue, std::string_view maskPointer,
                           std::string_view alivePointer, bool sparseVertexCapture, bool meshCapture,
                           bool captureRasterPositions, const StreamOutputWire* streamOutput,
                           bool meshCullCapture);

}  // namespace orq::ddi
