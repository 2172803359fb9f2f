// Mesh-pipeline statistics: mesh shaders count their primitives once per
// group and can capture each group's output; amplification shaders report
// a constant dispatch size.
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/passes/dxil-query-instrumentation.h"
#include "driver/dxil/passes/dxil-query-internal.h"

namespace orq::ddi::query {

using detail::contains;

namespace {

// Group sizes and dispatch sizes beyond what the host's record holds.
constexpr std::uint32_t kDispatchDimensionLimit = 0x10000;
// The highest count still fits the flag word: 0x400000 shifted left by 9 in
// amplificationDispatchFlags is 0x80000000, bit 31.
constexpr std::uint64_t kDispatchGroupLimit = 0x400000;

// The scan over the entry function's lines.
template <typename F>
bool forEntryLines(const QueryFrame& frame, F&& f) {
  // Stops at the closing brace, so functions after the entry are not scanned. The callback gets
  // the trimmed line with its index in the module; a false from it ends the scan and becomes the
  // result.
  for (size_t i = frame.first; i < frame.firstMetadata; ++i) {
    std::string_view line = trim(frame.model.lines[i]);
    if (line == "}") break;
    if (!f(i, line)) return false;
  }
  return true;
}

}  // namespace

bool meshPrimitiveStatistic(const QueryFrame& frame, MeshStatistics& statistics) {
  // An entry without signatures has no cull element to look for, but its primitives are still
  // counted below.
  if (frame.entry.signatures != "null") {
    EntrySignatures signatures;
    std::vector<SignatureElement> primitives;
    if (!readEntrySignatures(frame.metadata, frame.entry, signatures) ||
        !readSignature(frame.metadata, frame.entry, SignatureKind::patchConstant, primitives))
      return false;
    for (const SignatureElement& element : primitives) {
      if (element.semanticKind != semantic::cullPrimitive) continue;
      // A second cull element, one without an id, or one that is not a single scalar refuses the
      // pass, because the capture keeps one cull word per primitive.
      if (statistics.hasCullElement || element.id == kNoId || element.rows != 1 || element.columns != 1)
        return false;
      statistics.hasCullElement = true;
      statistics.cullElement = element.id;
    }
  }
  bool found = false;
  // Exactly one setMeshOutputCounts call is accepted. A second one makes the callback return
  // false, and none at all leaves `found` false; both refuse.
  bool ok = forEntryLines(frame, [&](size_t i, std::string_view line) {
    if (!namesDxilFunction(line, DxilOp::SetMeshOutputCounts, '(')) return true;
    DxilCall call;
    if (found || !matchDxilCall(line, DxilOp::SetMeshOutputCounts, call)) return false;
    found = true;
    statistics.countsLine = i;
    // Every thread runs the inserted text, so threads other than the leader add 0. Without the
    // select, a group of 32 threads reporting 100 primitives would add 3200 instead of 100.
    statistics.countsText = concat({"  %orq.query.meshPrimitives = select i1 %orq.query.groupLeader, ",
                                    call.operandText(OperandRole::primitiveCount), ", i32 0\n"});
    addCounter64(statistics.countsText, "%orq.query.mesh", numberOf(StatisticsSlot::meshPrimitives),
                 "%orq.query.meshPrimitives", "%orq.query.handle");
    return true;
  });
  return ok && found;
}

// Works in two steps: the scan builds the text after each store in `local`, then the setup text
// defines the values that text names, such as slotValid and vertexBase. The setup therefore has to
// run before any of the stores. `edits`, `setup` and `lineText` are touched only once every check
// has passed, so a false return leaves them as they were.
bool captureMeshOutput(const QueryFrame& frame, const MeshStatistics& statistics, ModuleEdits& edits,
                       std::string& setup, std::map<std::uint64_t, std::string>& lineText) {
  std::vector<SignatureElement> outputs;
  if (!readOutputs(frame, outputs) || outputs.empty()) return false;
  std::uint32_t positionId = kNoId;
  for (const SignatureElement& element : outputs) {
    if (element.semanticKind != semantic::position) continue;
    // Vertex records are four 32-bit floats, so exactly one position output of one row and four
    // columns is accepted.
    if (positionId != kNoId || element.componentType != numberOf(ComponentType::f32) || element.rows != 1 ||
        element.columns != 4)
      return false;
    positionId = element.id;
  }
  if (positionId == kNoId) return false;
  const std::string m = "%orq.query.mesh.capture.";
  // Bytes per primitive: three 4-byte indices, and a fourth word at byte 12 when there is a cull
  // element.
  const std::string r = statistics.hasCullElement ? "16" : "12";
  unsigned components = 0;
  bool counts = false, indices = false, cull = false;
  std::map<std::uint64_t, std::string> local;
  bool ok = forEntryLines(frame, [&](size_t i, std::string_view line) {
    // The line index in the prefix keeps the value names of different stores apart.
    std::string q = m + decimal(i);
    std::string text;
    BaseEmitter emit(q, text);
    DxilCall call;
    // An index counts only below its limit and when the group got a record. The inserted code has
    // no branches: each store always runs, and a failed test merely turns its address to the
    // scratch record.
    auto validIndex = [&](std::string_view index, std::string_view limit) {
      std::string inRange = emit(".validIndex", compare("ult", "i32", index, limit));
      return emit(".valid", binary("and", "i1", m + "slotValid", inRange));
    };
    if (namesDxilFunction(line, DxilOp::StoreVertexOutput, '.')) {
      // Stores to other outputs are passed over without text and do not drop the capture.
      if (!matchDxilCall(line, DxilOp::StoreVertexOutput, call) ||
          call.constant(OperandRole::element) != positionId)
        return true;
      std::optional<std::uint32_t> column = call.constant(OperandRole::column);
      if (call.overload != "f32" || call.constant(OperandRole::row) != 0u || !column || *column > 3)
        return false;
      std::string vertex(call.operand(OperandRole::vertex).value);
      std::string valid = validIndex(vertex, m + "vertexLimit");
      // Vertex 5, column 2 lands at vertexBase + 5 * 16 + 4 * 2, which is vertexBase + 88. The
      // product may wrap for a huge index, but the select below then discards it.
      std::string offset = emit(".offset", binary("mul", "i32", vertex, "16"));
      std::string base = emit(".base", binary("add", "i32", offset, m + "vertexBase"));
      std::string component = emit(".component", binary("add", "i32", base, decimal(4 * *column)));
      std::string address = emit(".address", select(valid, "i32", component, decimal(kScratchRecordBytes)));
      std::string bits =
          emit(".bits", cast("bitcast", "float", call.operand(OperandRole::value).value, "i32"));
      text.append(captureStore(address, bits, "undef", "undef", "undef", 1));
      // Remembers which columns are stored somewhere in the entry; the check after the scan wants
      // all four.
      components |= 1u << *column;
    } else if (statistics.hasCullElement && namesDxilFunction(line, DxilOp::StorePrimitiveOutput, '.')) {
      if (!matchDxilCall(line, DxilOp::StorePrimitiveOutput, call) ||
          call.constant(OperandRole::element) != statistics.cullElement)
        return true;
      if (call.overload != "i32" || call.constant(OperandRole::row) != 0u ||
          call.constant(OperandRole::column) != 0u)
        return false;
      std::string primitive(call.operand(OperandRole::primitive).value);
      std::string valid = validIndex(primitive, m + "primitiveLimit");
      std::string offset = emit(".offset", binary("mul", "i32", primitive, r));
      std::string record = emit(".record", binary("add", "i32", offset, m + "primitiveBase"));
      // The cull word follows the three indices that the emitIndices branch writes to the same
      // primitive record.
      std::string slot = emit(".cull", binary("add", "i32", record, "12"));
      std::string address = emit(".address", select(valid, "i32", slot, decimal(kScratchRecordBytes)));
      text.append(
          captureStore(address, call.operand(OperandRole::value).value, "undef", "undef", "undef", 1));
      cull = true;
    } else if (namesDxilFunction(line, DxilOp::EmitIndices, '(')) {
      if (!matchDxilCall(line, DxilOp::EmitIndices, call)) return false;
      std::string primitive(call.operand(OperandRole::primitive).value);
      std::string valid = validIndex(primitive, m + "primitiveLimit");
      std::string offset = emit(".offset", binary("mul", "i32", primitive, r));
      std::string record = emit(".record", binary("add", "i32", offset, m + "primitiveBase"));
      std::string address = emit(".address", select(valid, "i32", record, decimal(kScratchRecordBytes)));
      const std::size_t first = operandPosition(DxilOp::EmitIndices, OperandRole::vertex) - 1;
      // Mask 7 writes three words only. With 12-byte records a fourth would overwrite the next
      // primitive's first index; with 16-byte records it would overwrite the cull word.
      text.append(captureStore(address, call.operand(first).value, call.operand(first + 1).value,
                               call.operand(first + 2).value, "undef", 7));
      indices = true;
    } else if (namesDxilFunction(line, DxilOp::SetMeshOutputCounts, '(')) {
      if (counts || !matchDxilCall(line, DxilOp::SetMeshOutputCounts, call)) return false;
      std::string_view vertexCount = call.operand(OperandRole::vertexCount).value,
                       primitiveCount = call.operand(OperandRole::primitiveCount).value;
      // A count may equal its limit, unlike an index, which has to stay below it.
      std::string validVertices =
          emit(".validVertices", compare("ule", "i32", vertexCount, m + "vertexLimit"));
      std::string validPrimitives =
          emit(".validPrimitives", compare("ule", "i32", primitiveCount, m + "primitiveLimit"));
      std::string valid = emit(".validCounts", binary("and", "i1", validVertices, validPrimitives));
      // If either count is over its limit both are written as 0, so the record reads as empty
      // rather than as partly filled.
      std::string vertices = emit(".vertices", select(valid, "i32", vertexCount, "0"));
      std::string primitives = emit(".primitives", select(valid, "i32", primitiveCount, "0"));
      text.append(captureStore(m + "headerWrite", vertices, primitives, "0", "0", 15));
      counts = true;
    } else {
      return true;
    }
    local[i] = std::move(text);
    return true;
  });
  // A position column never stored, no counts or indices, or a declared cull element never written
  // would leave parts of the records unset, so the capture is dropped.
  if (!ok || components != 0xF || !counts || !indices || (statistics.hasCullElement && !cull)) return false;

  declareCaptureAccess(edits);
  declareDxilOp(edits, DxilOp::Barrier, "");
  // One slot a thread of the group, at most as many as a mesh group has.
  const std::string slots = concat({"[", decimal(kMeshGroupThreadLimit), " x i32]"});
  const std::string slotsPointer =
      concat({"getelementptr ", slots, ", ", slots, " addrspace(3)* @orq.query.mesh.slots"});
  edits.insertBefore(frame.firstGlobal, concat({"@orq.query.mesh.slots = internal addrspace(3) global ",
                                                slots, " undef, align 4"}));

  BaseEmitter emit(m, setup);
  auto word = [&](const std::string& value, int index) {
    return concat({"extractvalue %dx.types.ResRet.i32 ", value, ", ", std::to_string(index)});
  };
  // Word 0 of the header is the running record number, advanced below; words 1 to 3 are the record
  // capacity and the vertex and primitive limits.
  std::string header = emit("header", captureLoad(decimal(kCaptureHeaderBytes)));
  std::string capacity = emit("capacity", word(header, 1));
  std::string vertexLimit = emit("vertexLimit", word(header, 2));
  std::string primitiveLimit = emit("primitiveLimit", word(header, 3));
  // The leader adds 1 and the other threads 0, so each group takes one record number. The counter
  // goes on rising past the capacity.
  std::string leader = emit("leader", cast("zext", "i1", "%orq.query.groupLeader", "i32"));
  std::string rawSlot = emit(
      "rawSlot", atomicAddText("%orq.query.handle", concat({"i32 ", decimal(kCaptureHeaderBytes)}), leader));
  // Each thread stores what it got in its own array entry, then all wait at the barrier and read
  // entry 0. This relies on the leader having group index 0; without the barrier a thread could
  // read the entry before it is written.
  std::string pointer = emit("slotPointer", concat({slotsPointer, ", i32 0, i32 %orq.query.groupIndex"}));
  setup.append(concat({"  store i32 ", rawSlot, ", i32 addrspace(3)* ", pointer, ", align 4\n"}));
  setup.append(concat(
      {"  ",
       dxilCallText(DxilOp::Barrier, "", "void", "", {integerOperand("i32", kGroupSyncWithSharedMemory)}),
       "\n"}));
  std::string leaderPointer = emit("leaderPointer", concat({slotsPointer, ", i32 0, i32 0"}));
  std::string slot = emit("slot", concat({"load i32, i32 addrspace(3)* ", leaderPointer, ", align 4"}));
  // Limits beyond what a mesh shader can output come from a header that was
  // not filled for this shader and would let the record stride wrap; they,
  // and more records than fit below 2^32 bytes, send every store to the
  // scratch record.
  std::string vertexLimitValid =
      emit("vertexLimitValid", compare("ule", "i32", vertexLimit, decimal(kMeshOutputLimit)));
  std::string primitiveLimitValid =
      emit("primitiveLimitValid", compare("ule", "i32", primitiveLimit, decimal(kMeshOutputLimit)));
  std::string limitsValid = emit("limitsValid", binary("and", "i1", vertexLimitValid, primitiveLimitValid));
  std::string vertexBytes = emit("vertexBytes", binary("mul", "i32", vertexLimit, "16"));
  std::string primitiveBytes = emit("primitiveBytes", binary("mul", "i32", primitiveLimit, r));
  std::string payloadBytes = emit("payloadBytes", binary("add", "i32", vertexBytes, primitiveBytes));
  // Adds the 16-byte record header and rounds up to 16. With 64 vertices and 126 primitives of 12
  // bytes, the payload is 1024 + 1512 = 2536 bytes; adding 31 and masking gives 2560.
  std::string strideRaw = emit("strideRaw", binary("add", "i32", payloadBytes, "31"));
  std::string strideMasked = emit("strideMasked", binary("and", "i32", strideRaw, "-16"));
  // The fallback of 16 also keeps the divisor below from being zero when bad limits make the sum
  // wrap.
  std::string stride = emit("stride", select(limitsValid, "i32", strideMasked, "16"));
  // Whole records that fit between byte 176 and the end of 32-bit addressing; a stride of 2560
  // gives 1677721.
  std::string most = emit("mostRecords", binary("udiv", "i32", decimal(0xFFFFFFFFu - kRecordBytes), stride));
  std::string belowCapacity = emit("belowCapacity", compare("ult", "i32", slot, capacity));
  std::string belowMost = emit("belowMost", compare("ult", "i32", slot, most));
  std::string fits = emit("fits", binary("and", "i1", belowMost, limitsValid));
  std::string slotValid = emit("slotValid", binary("and", "i1", belowCapacity, fits));
  std::string slotSafe = emit("slotSafe", select(slotValid, "i32", slot, "0"));
  std::string slotOffset = emit("slotOffset", binary("mul", "i32", slotSafe, stride));
  // For record 2 with the stride of 2560 this gives 176 + 5120 = 5296; its vertices then start at
  // 5312 and, after 64 of them, its primitives at 6336.
  std::string recordBase = emit("recordBase", binary("add", "i32", slotOffset, kFirstRecord));
  std::string vertexBase = emit("vertexBase", binary("add", "i32", recordBase, "16"));
  emit("primitiveBase", binary("add", "i32", vertexBase, vertexBytes));
  std::string headerValid = emit("headerValid", binary("and", "i1", slotValid, "%orq.query.groupLeader"));
  // Only the leader writes the real header; the other threads' writes go to the scratch record.
  emit("headerWrite", select(headerValid, "i32", recordBase, decimal(kScratchRecordBytes)));
  // Clears the counts first, so a group that never reaches setMeshOutputCounts leaves an empty
  // record. The text after that call overwrites them.
  setup.append(captureStore(m + "headerWrite", "0", "0", "0", "0", 15));
  lineText = std::move(local);
  return true;
}

std::uint32_t amplificationDispatchFlags(const QueryFrame& frame) {
  std::uint32_t flags = 0;
  bool seen = false;
  forEntryLines(frame, [&](size_t, std::string_view line) {
    // Only the first dispatchMesh call is considered, even when its size turns out not to be
    // constant.
    if (seen || !namesDxilFunction(line, DxilOp::DispatchMesh, '.')) return true;
    seen = true;
    DxilCall call;
    if (!matchDxilCall(line, DxilOp::DispatchMesh, call) || call.operandCount() != 4) return true;
    // The three group counts follow one another, after the opcode.
    const size_t counts = operandPosition(DxilOp::DispatchMesh, OperandRole::groupCount) - 1;
    std::optional<std::uint32_t> x = call.constant(counts), y = call.constant(counts + 1),
                                 z = call.constant(counts + 2);
    // With each dimension below 0x10000 the product stays below 2^48, so the 64-bit multiplication
    // cannot overflow.
    if (!x || !y || !z || *x >= kDispatchDimensionLimit || *y >= kDispatchDimensionLimit ||
        *z >= kDispatchDimensionLimit)
      return true;
    std::uint64_t n = std::uint64_t{*x} * *y * *z;
    // The group count sits above the flag bit: 8 x 4 x 2 is 64 groups and gives 0x100 | 0x8000 =
    // 0x8100. A constant size of zero groups gives 0x100, which differs from the 0 returned when
    // no size is known.
    if (n <= kDispatchGroupLimit) flags = kQueryDispatchSize | static_cast<std::uint32_t>(n) << 9;
    return true;
  });
  return flags;
}

}  // namespace orq::ddi::query
