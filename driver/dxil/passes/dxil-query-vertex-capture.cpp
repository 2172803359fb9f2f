// Vertex capture: a vertex shader records the positions of the vertices
// inside a window (or a sorted list) the driver chooses, for queries that
// read back where vertices land.
#include <array>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/passes/dxil-query-internal.h"

namespace orq::ddi::query {

using detail::contains;

namespace {

// The last record a window may address: record·16 + 176 + 15 stays below
// 2^32, so no product of header words wraps into another record.
constexpr std::uint32_t kLastVertexRecords = (0xFFFFFFFFu - kRecordBytes - 15) / 16;

}  // namespace

// Finds the position output, makes sure both system-value inputs exist, then builds the text that
// copies position stores into the capture record. The ids in capture must come in as kNoId,
// because that value marks an element not yet found. The shader is refused when it writes clip or
// cull distances, or lacks a single position element of one row and four columns. On false,
// capture and edits may already hold part of the work, so the caller must drop both.
bool captureVertex(const QueryFrame& frame, ModuleEdits& edits, VertexCapture& capture) {
  std::vector<SignatureElement> outputs, inputs;
  EntrySignatures signatures;
  if (!readOutputs(frame, outputs) || !readEntrySignatures(frame.metadata, frame.entry, signatures))
    return false;
  for (const SignatureElement& element : outputs) {
    const std::uint32_t kind = element.semanticKind;
    if (kind == semantic::clipDistance || kind == semantic::cullDistance) return false;
    if (kind != semantic::position) continue;
    if (element.rows != 1 || element.columns != 4 || capture.positionElement != kNoId) return false;
    capture.positionElement = element.id;
  }
  if (capture.positionElement == kNoId) return false;

  if (!readSignature(frame.metadata, frame.entry, SignatureKind::input, inputs)) return false;
  std::vector<std::string> inputList;
  // nextId and nextRow end up one past the highest id and the highest row in use, which is where
  // an added input goes.
  std::uint32_t nextId = 0, nextRow = 0;
  for (const SignatureElement& element : inputs) {
    if (element.id == kNoId) return false;
    inputList.push_back(element.node);
    nextId = std::max(nextId, element.id + 1);
    // The sum is taken in 64 bits so that a huge start row cannot wrap to a small end. An element
    // whose start row is at or above the limit occupies no row to step over, so it leaves nextRow
    // alone.
    std::uint64_t end = std::uint64_t{element.startRow} + element.rows;
    if (element.startRow < kSignatureRowLimit && end <= kNoId)
      nextRow = std::max<std::uint32_t>(nextRow, std::uint32_t(end));
    if (element.semanticKind == semantic::vertexId) capture.vertexIdElement = element.id;
    if (element.semanticKind == semantic::instanceId) capture.instanceIdElement = element.id;
  }
  bool added = false;
  // The pointers lead into capture, so giving a missing input its id below also records it for
  // vertexAddressing. The order matters: kind starts as the vertex ID and becomes the instance ID
  // after the first round.
  const std::array<std::pair<std::uint32_t*, const char*>, 2> missing = {
      std::pair{&capture.vertexIdElement, "SV_VertexID"},
      std::pair{&capture.instanceIdElement, "SV_InstanceID"}};
  std::uint32_t kind = semantic::vertexId;
  for (auto [element, name] : missing) {
    if (*element == kNoId) {
      // An id equal to kNoId would read as a missing element, so running out of ids fails just
      // like running out of rows.
      if (nextRow >= kSignatureRowLimit || nextId == kNoId) return false;
      *element = nextId++;
      // The node lists the semantic indices of the element's rows; one row has the single index 0.
      std::string indices = edits.add({"i32 0"});
      std::string node =
          indices.empty()
              ? ""
              : edits.add({integerOperand("i32", *element), metadataString(name),
                           integerOperand("i8", numberOf(ComponentType::u32)), integerOperand("i8", kind),
                           indices, integerOperand("i8", numberOf(Interpolation::constant)), "i32 1", "i8 1",
                           integerOperand("i32", nextRow), "i8 0", "null"});
      if (node.empty()) return false;
      ++nextRow;
      inputList.push_back(node);
      added = true;
    }
    kind = semantic::instanceId;
  }
  if (added) {
    // The view-ID state must cover the first component of the added rows.
    if (!extendViewState(frame.metadata, edits, nextRow * 4 - 3)) return false;
    // This is a reference, so a newly created list node is stored in signatures before
    // signatures.elements() is written back below. A list that exists already is overwritten in
    // place and keeps its node.
    std::string& inputNode = signatures[SignatureKind::input];
    if (inputNode == "null") {
      inputNode = edits.add(inputList);
      if (inputNode.empty()) return false;
    } else {
      edits.set(inputNode, inputList);
    }
    edits.set(signatures.node, signatures.elements());
  }

  // Every store to the position is copied into the record.
  unsigned written = 0;
  // Returning true from the callback passes on to the next store, false gives up on the shader.
  // Stores to other outputs are passed over, but a position store that is not f32, not to row 0,
  // or has no constant column of 0 to 3 fails the capture.
  const bool read = forEachFloatStore(frame, [&](size_t i, const DxilCall& call) {
    if (*call.constant(OperandRole::element) != capture.positionElement) return true;
    std::optional<std::uint32_t> column = call.constant(OperandRole::column);
    if (call.overload != "f32" || call.constant(OperandRole::row) != 0u || !column || *column > 3)
      return false;
    // The line index goes into the value names, which keeps the copies of different stores apart.
    std::string l = decimal(i);
    std::string& text = capture.lineText[i];
    text.append(concat({"  %orq.query.pos.bits.", l, " = ",
                        cast("bitcast", "float", call.operand(OperandRole::value).value, "i32"), "\n"}));
    // Column 2, for example, goes to byte 8 of the record. The base %orq.query.capture.offset is
    // the last value vertexAddressing defines, so its text must run before these stores.
    text.append(concat({"  %orq.query.pos.offset.", l, " = add i32 %orq.query.capture.offset, ",
                        decimal(4 * *column), "\n"}));
    text.append(
        captureStore("%orq.query.pos.offset." + l, "%orq.query.pos.bits." + l, "undef", "undef", "undef", 1));
    // The mask counts stores present in the code, not stores executed. A shader that writes just
    // x, y and z ends with 7 instead of 0xF and is refused.
    written |= 1u << *column;
    return true;
  });
  if (!read) return false;
  return written == 0xF;
}

// Emits straight-line code that turns the vertex and instance IDs into the byte offset of this
// vertex's record. There are no branches, so the shader's blocks stay as they are. Vertices
// outside the request get the scratch record's offset, which lets the position stores run
// unconditionally. Without sparse, the code for the sorted list is left out.
std::string vertexAddressing(const VertexCapture& capture, bool sparse) {
  std::string text;
  std::string prefix = "%orq.query.";
  BaseEmitter emit(prefix, text);
  auto loadInput = [](std::uint32_t element) {
    return dxilCallText(DxilOp::LoadInput, "i32", "i32", "",
                        {integerOperand("i32", element), "i32 0", "i8 0", "i32 undef"});
  };
  auto load = [](std::string_view address) { return captureLoad(address); };
  auto word = [](std::string_view value, int index) {
    return concat({"extractvalue %dx.types.ResRet.i32 ", value, ", ", std::to_string(index)});
  };
  std::string vertex = emit("vertex", loadInput(capture.vertexIdElement));
  std::string instance = emit("instance", loadInput(capture.instanceIdElement));
  std::string header = emit("capture.header", load(decimal(kCaptureHeaderBytes)));
  std::string vertexStart = emit("vertexStart", word(header, 0));
  std::string vertexCount = emit("vertexCount", word(header, 1));
  std::string instanceStart = emit("instanceStart", word(header, 2));
  std::string instanceCount = emit("instanceCount", word(header, 3));
  std::string vertexLocal, vertexValid;
  if (!sparse) {
    // One unsigned compare checks both ends of the window. With start 10, vertex 5 gives
    // 0xFFFFFFFB, which is not below the count.
    vertexLocal = emit("vertexLocal", binary("sub", "i32", vertex, vertexStart));
    vertexValid = emit("vertexValid", compare("ult", "i32", vertexLocal, vertexCount));
  } else {
    // A vertexStart of -1 says at run time that a sorted vertex list is used instead of a window.
    // Both answers are computed, and the selects at the end pick one.
    std::string isSparse = emit("sparse", compare("eq", "i32", vertexStart, "-1"));
    std::string linear = emit("linear", binary("sub", "i32", vertex, vertexStart));
    std::string linearValid = emit("linearValid", compare("ult", "i32", linear, vertexCount));
    std::string entries = emit("captureEntries", binary("mul", "i32", vertexCount, instanceCount));
    std::string bytes = emit("captureBytes", binary("shl", "i32", entries, "4"));
    // The list of vertex IDs, one word each, lies directly behind the records, which take 16 bytes
    // for each vertex and instance pair.
    std::string base = emit("lookupBase", binary("add", "i32", bytes, kFirstRecord));
    std::string low = "0", high = vertexCount;
    // An unrolled binary search for the first key not below vertex; 32 halvings suffice for a
    // 32-bit count. With keys 3, 7, 9 and vertex 7, the range 0..3 probes index 1 and becomes
    // 0..1, then probes index 0 and becomes 1..1. Later rounds change nothing.
    for (int n = 0; n < 32; ++n) {
      auto round = integerEmitter(emit, "search." + std::to_string(n));
      std::string sum = round(".sum", binary("add", "i32", low, high));
      std::string mid = round(".mid", binary("lshr", "i32", sum, "1"));
      std::string open = round(".open", compare("ult", "i32", low, high));
      std::string active = round(".active", binary("and", "i1", open, isSparse));
      std::string offset = round(".bytes", binary("shl", "i32", mid, "2"));
      std::string raw = round(".raw", binary("add", "i32", offset, base));
      // A load happens in every round, even after the range has closed or when no list is used.
      // Such rounds read the header instead, and their key is ignored because active is false.
      std::string address = round(".address", select(active, "i32", raw, decimal(kCaptureHeaderBytes)));
      std::string loaded = round(".loaded", load(address));
      std::string key = round(".key", word(loaded, 0));
      std::string less = round(".less", compare("ult", "i32", key, vertex));
      std::string right = round(".right", binary("and", "i1", active, less));
      std::string next = round(".next", binary("add", "i32", mid, "1"));
      std::string newLow = round(".low", select(right, "i32", next, low));
      std::string notLess = round(".notLess", binary("xor", "i1", less, "true"));
      std::string left = round(".left", binary("and", "i1", active, notLess));
      high = round(".high", select(left, "i32", mid, high));
      low = newLow;
    }
    // When all keys are below vertex, low equals vertexCount and points past the list, so the
    // final load is sent to the header as well.
    std::string inRange = emit("lookupInRange", compare("ult", "i32", low, vertexCount));
    std::string active = emit("lookupActive", binary("and", "i1", inRange, isSparse));
    std::string offset = emit("lookupBytes", binary("shl", "i32", low, "2"));
    std::string raw = emit("lookupRaw", binary("add", "i32", base, offset));
    std::string address = emit("lookupAddress", select(active, "i32", raw, decimal(kCaptureHeaderBytes)));
    std::string value = emit("lookupValue", load(address));
    std::string key = emit("lookupKey", word(value, 0));
    std::string match = emit("lookupMatch", compare("eq", "i32", key, vertex));
    std::string lookupValid = emit("lookupValid", binary("and", "i1", active, match));
    vertexLocal = emit("vertexLocal", select(isSparse, "i32", low, linear));
    vertexValid = emit("vertexValid", select(isSparse, "i1", lookupValid, linearValid));
  }
  std::string instanceLocal = emit("instanceLocal", binary("sub", "i32", instance, instanceStart));
  std::string instanceValid = emit("instanceValid", compare("ult", "i32", instanceLocal, instanceCount));
  std::string windowValid = emit("windowValid", binary("and", "i1", vertexValid, instanceValid));
  // vertexCount · instanceCount records must fit below 2^32 bytes, else a
  // wrapped product would address another record.
  std::string noInstances = emit("noInstances", compare("eq", "i32", instanceCount, "0"));
  // Division by zero is undefined, so a count of zero divides by 1; instanceValid already fails in
  // that case.
  std::string divisor = emit("instanceDivisor", select(noInstances, "i32", "1", instanceCount));
  std::string most = emit("mostVertices", binary("udiv", "i32", decimal(kLastVertexRecords), divisor));
  std::string fits = emit("windowFits", compare("ule", "i32", vertexCount, most));
  std::string valid = emit("valid", binary("and", "i1", windowValid, fits));
  // Records are ordered by instance, then vertex. With 10 vertices per instance, local instance 2
  // and local vertex 3 give element 23, at byte 368 after the first record.
  std::string instanceOffset = emit("instanceOffset", binary("mul", "i32", instanceLocal, vertexCount));
  std::string element = emit("element", binary("add", "i32", instanceOffset, vertexLocal));
  std::string positionBytes = emit("positionBytes", binary("mul", "i32", element, "16"));
  std::string positionOffset = emit("positionOffset", binary("add", "i32", positionBytes, kFirstRecord));
  emit("capture.offset", select(valid, "i32", positionOffset, decimal(kScratchRecordBytes)));
  return text;
}

}  // namespace orq::ddi::query
