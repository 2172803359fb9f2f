// What the query instrumentation pass shares with its captures: the emitters
// of its counters, the state records of the vertex and geometry captures,
// and the capture entries it calls by stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "protocol/device-records.h"

namespace orq::ddi::query {

/// Byte addresses in ORQ_QueryCounter: the geometry streams' primitive
/// counters, the capture header the driver fills, the scratch record that
/// stores outside every window land in, and the first capture record.
inline constexpr std::uint32_t kStreamCounterBytes = 112;
inline constexpr std::uint32_t kCaptureHeaderBytes = 144;
inline constexpr std::uint32_t kScratchRecordBytes = 160;
inline constexpr std::uint32_t kRecordBytes = 176;
inline constexpr std::string_view kFirstRecord = "176";
static_assert(kRecordBytes == kScratchRecordBytes + 16 && kScratchRecordBytes == kCaptureHeaderBytes + 16);

/// Where the pass and its captures stand in the module.
struct QueryFrame {
  const ModuleText& model;
  const MetadataIndex& metadata;
  const EntryPoint& entry;
  /// The first instruction line of the entry function.
  size_t first = 0;
  /// The first metadata line; scans stop there or at the entry's "}".
  size_t firstMetadata = 0;
  /// The first global line, before which new globals go.
  size_t firstGlobal = 0;
};

/// Calls visit(line, call) for each float store to an output in the entry
/// body of the frame, up to its closing brace; the store's element is a
/// constant. False when a store does not read that way, or when visit
/// returns false.
template <typename Visit>
bool forEachFloatStore(const QueryFrame& frame, Visit&& visit) {
  const std::string callee = dxilCallee(DxilOp::StoreOutput, "f32") + "(";
  for (size_t i = frame.first; i < frame.firstMetadata; ++i) {
    std::string_view line = frame.model.lines[i];
    if (trim(line) == "}") break;
    if (line.find(callee) == std::string_view::npos) continue;
    DxilCall call;
    if (!matchDxilCall(line, DxilOp::StoreOutput, call) || !call.constant(OperandRole::element) ||
        !visit(i, call))
      return false;
  }
  return true;
}

/// Appends the two 32-bit atomic adds that add `increment` (a value or a
/// constant) to the u64 counter at byte 8 * slot of the buffer `handle`:
/// the low word first, then the carry out of it into the high word.
void addCounter64(std::string& out, std::string_view prefix, std::uint32_t slot, std::string_view increment,
                  std::string_view handle);
/// The right-hand side of an atomic add of the i32 `amount` at the byte
/// `address` ("i32 N" or "i32 %v") of the buffer `handle`, giving the old
/// word.
std::string atomicAddText(std::string_view handle, std::string_view address, std::string_view amount);

/// "  call void @dx.op.bufferStore.i32(...)" of four i32 values at a byte
/// address of ORQ_QueryCounter.
std::string captureStore(std::string_view address, std::string_view x, std::string_view y, std::string_view z,
                         std::string_view w, std::uint32_t mask);
/// The right-hand side of a load of the four words at a byte address of
/// ORQ_QueryCounter.
std::string captureLoad(std::string_view address);
/// Declares what captureStore and captureLoad call.
void declareCaptureAccess(ModuleEdits& edits);

/// The entry's output elements; false when it has none or they do not read.
bool readOutputs(const QueryFrame& frame, std::vector<SignatureElement>& outputs);

/// The vertex capture's state (element ids and the text after each
/// position store).
struct VertexCapture {
  std::uint32_t vertexIdElement = 0xFFFFFFFF;
  std::uint32_t instanceIdElement = 0xFFFFFFFF;
  std::uint32_t positionElement = 0xFFFFFFFF;
  std::map<std::uint64_t, std::string> lineText;
};

/// Checks the signatures, adds SV_VertexID and SV_InstanceID inputs where
/// missing (through `edits`), and prepares the copy of every position
/// store. False when the shader cannot be captured.
bool captureVertex(const QueryFrame& frame, ModuleEdits& edits, VertexCapture& capture);
/// The addressing block: computes %orq.query.capture.offset, the record of
/// this invocation or the scratch record.
std::string vertexAddressing(const VertexCapture& capture, bool sparse);

/// The geometry captures' shared state.
struct GeometryStreamCapture {
  std::uint32_t verticesPerPrimitive = 0;
  std::uint32_t activeStreamMask = 0;
  std::uint32_t maxVertexCount = 0;
  std::uint32_t rasterStreamMask = 0;
  std::uint32_t gsInstanceCount = 0;
  bool usesPrimitiveId = false;
  std::map<std::uint64_t, std::string> lineText;
  std::map<std::uint64_t, std::uint32_t> emitStreams;
  std::string preamble;
  std::string prologue;
};

/// Counts the complete primitives of every stream.
bool captureGeometryStreams(const QueryFrame& frame, GeometryStreamCapture& capture);
/// Writes every emitted vertex's stream-output components into records.
bool captureGeometryStreamPayload(const QueryFrame& frame, const StreamOutputWire& declaration,
                                  GeometryStreamCapture& capture);
/// Records the positions of each completed primitive of a captured stream.
bool captureGeometryRasterPositions(const QueryFrame& frame, GeometryStreamCapture& capture);

/// What the mesh share of the pass gives back.
struct MeshStatistics {
  /// The MS-primitive counting text, after the setMeshOutputCounts line.
  size_t countsLine = 0;
  std::string countsText;
  bool hasCullElement = false;
  std::uint32_t cullElement = 0;
};
/// Reads the primitive signature and prepares the MS-primitive counter;
/// false refuses the pass.
bool meshPrimitiveStatistic(const QueryFrame& frame, MeshStatistics& statistics);
/// The mesh output capture: the setup text for the entry block and the text
/// after each line; false drops the capture only.
bool captureMeshOutput(const QueryFrame& frame, const MeshStatistics& statistics, ModuleEdits& edits,
                       std::string& setup, std::map<std::uint64_t, std::string>& lineText);
/// The constant dispatch size of an amplification shader's first
/// dispatchMesh call, as result flags (0 when it has none).
std::uint32_t amplificationDispatchFlags(const QueryFrame& frame);

}  // namespace orq::ddi::query
