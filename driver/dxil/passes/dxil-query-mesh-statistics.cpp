// Mesh-pipeline statistics: mesh shaders count their primitives once per
// group and can capture each group's output; amplification shaders report
// a constant dispatch size.
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/passes/dxil-query-instrumentation.h"
#include "driver/dxil/passes/dxil-query-internal.h"

namespace orq::ddi::query {

using detail::startsWith;

namespace {

constexpr uint32_t kOpSetMeshOutputCounts = 168;
constexpr uint32_t kOpEmitIndices = 169;
constexpr uint32_t kOpStoreVertexOutput = 171;
constexpr uint32_t kOpStorePrimitiveOutput = 172;
constexpr uint32_t kOpDispatchMesh = 173;
constexpr uint32_t kComponentFloat32 = 9;
constexpr uint32_t kMsPrimitivesSlot = 13;
// A mesh shader outputs at most 256 vertices and 256 primitives; limits
// above that come from a header that was not filled for this shader, and
// would let the record stride wrap.
constexpr uint32_t kMeshOutputLimit = 256;

enum : size_t {
  kId,
  kName,
  kComponentType,
  kKind,
  kIndices,
  kInterpolation,
  kRows,
  kColumns,
  kStartRow,
  kStartColumn,
  kProperties,
  kElementFields
};

bool opcodeIs(const std::vector<std::string>& arguments, uint32_t opcode) {
  uint32_t value = 0;
  return !arguments.empty() && value32(arguments[0], value) && value == opcode;
}

// The scan over the entry function's lines.
template <typename F>
bool forEntryLines(const QueryFrame& frame, F&& f) {
  for (size_t i = frame.first; i < frame.firstMetadata; ++i) {
    std::string_view line = trim(frame.model.lines[i]);
    if (line == "}") break;
    if (!f(i, line)) return false;
  }
  return true;
}

}  // namespace

bool meshPrimitiveStatistic(const QueryFrame& frame, MeshStatistics& statistics) {
  std::vector<std::string> lists;
  if (frame.entry.signatures != "null") {
    std::vector<std::vector<std::string>> primitives;
    if (!signatureLists(frame, lists) || !signatureList(frame.model, lists[2], primitives)) return false;
    for (const std::vector<std::string>& element : primitives) {
      uint32_t kind = 0, id = 0, rows = 0, columns = 0;
      if (element.size() != kElementFields || !value8(element[kKind], kind)) return false;
      if (kind != semantic::cullPrimitive) continue;
      if (statistics.hasCullElement || !value32(element[kId], id) || id == 0xFFFFFFFF ||
          !value32(element[kRows], rows) || rows != 1 || !value8(element[kColumns], columns) || columns != 1)
        return false;
      statistics.hasCullElement = true;
      statistics.cullElement = id;
    }
  }
  bool found = false;
  bool ok = forEntryLines(frame, [&](size_t i, std::string_view line) {
    size_t at = line.find("@dx.op.setMeshOutputCounts(");
    if (at == line.npos) return true;
    std::vector<std::string> arguments;
    if (found || !callArguments(line, line.find('(', at), arguments) || arguments.size() != 3 ||
        !opcodeIs(arguments, kOpSetMeshOutputCounts) || !startsWith(arguments[2], "i32 "))
      return false;
    found = true;
    statistics.countsLine = i;
    statistics.countsText = concat(
        {"  %orq.query.meshPrimitives = select i1 %orq.query.groupLeader, ", arguments[2], ", i32 0\n"});
    addCounter64(statistics.countsText, "%orq.query.mesh", kMsPrimitivesSlot, "%orq.query.meshPrimitives",
                 "%orq.query.handle");
    return true;
  });
  return ok && found;
}

bool captureMeshOutput(const QueryFrame& frame, const MeshStatistics& statistics, ModuleEdits& edits,
                       std::string& setup, std::map<uint64_t, std::string>& lineText) {
  std::vector<std::string> lists;
  std::vector<std::vector<std::string>> outputs;
  if (!signatureLists(frame, lists) || lists[1] == "null" || !signatureList(frame.model, lists[1], outputs) ||
      outputs.empty())
    return false;
  uint32_t positionId = 0xFFFFFFFF;
  for (const std::vector<std::string>& element : outputs) {
    uint32_t id = 0, type = 0, kind = 0, rows = 0, columns = 0;
    if (element.size() != kElementFields || !value32(element[kId], id) ||
        !value8(element[kComponentType], type) || !value8(element[kKind], kind) ||
        !value32(element[kRows], rows) || !value8(element[kColumns], columns))
      return false;
    if (kind != semantic::position) continue;
    if (positionId != 0xFFFFFFFF || type != kComponentFloat32 || rows != 1 || columns != 4) return false;
    positionId = id;
  }
  if (positionId == 0xFFFFFFFF) return false;
  const std::string m = "%orq.query.mesh.capture.";
  const std::string r = statistics.hasCullElement ? "16" : "12";
  unsigned components = 0;
  bool counts = false, indices = false, cull = false;
  std::map<uint64_t, std::string> local;
  bool ok = forEntryLines(frame, [&](size_t i, std::string_view line) {
    std::string q = m + std::to_string(i);
    std::string text;
    BaseEmitter emit(q, text);
    std::vector<std::string> arguments;
    auto argumentsOf = [&](std::string_view callee) {
      size_t at = line.find(callee);
      return at != line.npos && callArguments(line, line.find('(', at), arguments);
    };
    auto validIndex = [&](std::string_view index, std::string_view limit) {
      std::string inRange = emit(".validIndex", compare("ult", "i32", index, limit));
      return emit(".valid", binary("and", "i1", m + "slotValid", inRange));
    };
    if (line.find("@dx.op.storeVertexOutput.") != line.npos) {
      if (!argumentsOf("@dx.op.storeVertexOutput.") || arguments.size() != 6 ||
          !opcodeIs(arguments, kOpStoreVertexOutput))
        return true;
      uint32_t element = 0, column = 0;
      if (!value32(arguments[1], element) || element != positionId) return true;
      if (line.find("@dx.op.storeVertexOutput.f32(") == line.npos || trim(arguments[2]) != "i32 0" ||
          !value8(arguments[3], column) || column > 3 || !startsWith(arguments[4], "float ") ||
          !startsWith(arguments[5], "i32 "))
        return false;
      std::string vertex = arguments[5].substr(4);
      std::string valid = validIndex(vertex, m + "vertexLimit");
      std::string offset = emit(".offset", binary("mul", "i32", vertex, "16"));
      std::string base = emit(".base", binary("add", "i32", offset, m + "vertexBase"));
      std::string component = emit(".component", binary("add", "i32", base, std::to_string(4 * column)));
      std::string address = emit(".address", select(valid, "i32", component, "160"));
      std::string bits = emit(".bits", "bitcast " + arguments[4] + " to i32");
      text.append(captureStore(address, bits, "undef", "undef", "undef", 1));
      components |= 1u << column;
    } else if (statistics.hasCullElement && line.find("@dx.op.storePrimitiveOutput.") != line.npos) {
      if (!argumentsOf("@dx.op.storePrimitiveOutput.") || arguments.size() != 6 ||
          !opcodeIs(arguments, kOpStorePrimitiveOutput))
        return true;
      uint32_t element = 0;
      if (!value32(arguments[1], element) || element != statistics.cullElement) return true;
      if (line.find("@dx.op.storePrimitiveOutput.i32(") == line.npos || trim(arguments[2]) != "i32 0" ||
          trim(arguments[3]) != "i8 0" || !startsWith(arguments[4], "i32 ") ||
          !startsWith(arguments[5], "i32 "))
        return false;
      std::string primitive = arguments[5].substr(4);
      std::string valid = validIndex(primitive, m + "primitiveLimit");
      std::string offset = emit(".offset", binary("mul", "i32", primitive, r));
      std::string record = emit(".record", binary("add", "i32", offset, m + "primitiveBase"));
      std::string slot = emit(".cull", binary("add", "i32", record, "12"));
      std::string address = emit(".address", select(valid, "i32", slot, "160"));
      text.append(captureStore(address, arguments[4].substr(4), "undef", "undef", "undef", 1));
      cull = true;
    } else if (line.find("@dx.op.emitIndices(") != line.npos) {
      if (!argumentsOf("@dx.op.emitIndices(") || arguments.size() != 5 ||
          !opcodeIs(arguments, kOpEmitIndices))
        return false;
      for (size_t k = 1; k < 5; ++k)
        if (!startsWith(arguments[k], "i32 ")) return false;
      std::string primitive = arguments[1].substr(4);
      std::string valid = validIndex(primitive, m + "primitiveLimit");
      std::string offset = emit(".offset", binary("mul", "i32", primitive, r));
      std::string record = emit(".record", binary("add", "i32", offset, m + "primitiveBase"));
      std::string address = emit(".address", select(valid, "i32", record, "160"));
      text.append(captureStore(address, arguments[2].substr(4), arguments[3].substr(4),
                               arguments[4].substr(4), "undef", 7));
      indices = true;
    } else if (line.find("@dx.op.setMeshOutputCounts(") != line.npos) {
      if (counts || !argumentsOf("@dx.op.setMeshOutputCounts(") || arguments.size() != 3 ||
          !opcodeIs(arguments, kOpSetMeshOutputCounts) || !startsWith(arguments[1], "i32 ") ||
          !startsWith(arguments[2], "i32 "))
        return false;
      std::string validVertices =
          emit(".validVertices", compare("ule", "i32", arguments[1].substr(4), m + "vertexLimit"));
      std::string validPrimitives =
          emit(".validPrimitives", compare("ule", "i32", arguments[2].substr(4), m + "primitiveLimit"));
      std::string valid = emit(".validCounts", binary("and", "i1", validVertices, validPrimitives));
      std::string vertices = emit(".vertices", select(valid, "i32", arguments[1].substr(4), "0"));
      std::string primitives = emit(".primitives", select(valid, "i32", arguments[2].substr(4), "0"));
      text.append(captureStore(m + "headerWrite", vertices, primitives, "0", "0", 15));
      counts = true;
    } else {
      return true;
    }
    local[i] = std::move(text);
    return true;
  });
  if (!ok || components != 0xF || !counts || !indices || (statistics.hasCullElement && !cull)) return false;

  edits.defineType("%dx.types.ResRet.i32", "{ i32, i32, i32, i32, i32 }");
  edits.declare("@dx.op.bufferLoad.i32",
                "declare %dx.types.ResRet.i32 @dx.op.bufferLoad.i32(i32, %dx.types.Handle, i32, i32)");
  edits.declare(
      "@dx.op.bufferStore.i32",
      "declare void @dx.op.bufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8)");
  edits.declare("@dx.op.barrier", "declare void @dx.op.barrier(i32, i32)");
  edits.insertBefore(frame.firstGlobal,
                     "@orq.query.mesh.slots = internal addrspace(3) global [128 x i32] undef, align 4");

  BaseEmitter emit(m, setup);
  auto word = [&](const std::string& value, int index) {
    return concat({"extractvalue %dx.types.ResRet.i32 ", value, ", ", std::to_string(index)});
  };
  std::string header =
      emit("header", call("%dx.types.ResRet.i32", "@dx.op.bufferLoad.i32",
                          {"i32 68", "%dx.types.Handle %orq.query.handle", "i32 144", "i32 undef"}));
  std::string capacity = emit("capacity", word(header, 1));
  std::string vertexLimit = emit("vertexLimit", word(header, 2));
  std::string primitiveLimit = emit("primitiveLimit", word(header, 3));
  std::string leader = emit("leader", cast("zext", "i1", "%orq.query.groupLeader", "i32"));
  std::string rawSlot = emit("rawSlot", call("i32", "@dx.op.atomicBinOp.i32",
                                             {"i32 78", "%dx.types.Handle %orq.query.handle", "i32 0",
                                              "i32 144", "i32 undef", "i32 undef", "i32 " + leader}));
  std::string pointer = emit("slotPointer",
                             "getelementptr [128 x i32], [128 x i32] addrspace(3)* @orq.query.mesh.slots, "
                             "i32 0, i32 %orq.query.groupIndex");
  setup.append(concat({"  store i32 ", rawSlot, ", i32 addrspace(3)* ", pointer, ", align 4\n"}));
  setup.append("  call void @dx.op.barrier(i32 80, i32 9)\n");
  std::string leaderPointer =
      emit("leaderPointer",
           "getelementptr [128 x i32], [128 x i32] addrspace(3)* @orq.query.mesh.slots, i32 0, i32 0");
  std::string slot = emit("slot", concat({"load i32, i32 addrspace(3)* ", leaderPointer, ", align 4"}));
  // Limits beyond what a mesh shader can output, or more records than fit
  // below 2^32 bytes, send every store to the scratch record.
  std::string vertexLimitValid =
      emit("vertexLimitValid", compare("ule", "i32", vertexLimit, std::to_string(kMeshOutputLimit)));
  std::string primitiveLimitValid =
      emit("primitiveLimitValid", compare("ule", "i32", primitiveLimit, std::to_string(kMeshOutputLimit)));
  std::string limitsValid = emit("limitsValid", binary("and", "i1", vertexLimitValid, primitiveLimitValid));
  std::string vertexBytes = emit("vertexBytes", binary("mul", "i32", vertexLimit, "16"));
  std::string primitiveBytes = emit("primitiveBytes", binary("mul", "i32", primitiveLimit, r));
  std::string payloadBytes = emit("payloadBytes", binary("add", "i32", vertexBytes, primitiveBytes));
  std::string strideRaw = emit("strideRaw", binary("add", "i32", payloadBytes, "31"));
  std::string strideMasked = emit("strideMasked", binary("and", "i32", strideRaw, "-16"));
  std::string stride = emit("stride", select(limitsValid, "i32", strideMasked, "16"));
  std::string most =
      emit("mostRecords", binary("udiv", "i32", std::to_string(0xFFFFFFFFu - kRecordBytes), stride));
  std::string belowCapacity = emit("belowCapacity", compare("ult", "i32", slot, capacity));
  std::string belowMost = emit("belowMost", compare("ult", "i32", slot, most));
  std::string fits = emit("fits", binary("and", "i1", belowMost, limitsValid));
  std::string slotValid = emit("slotValid", binary("and", "i1", belowCapacity, fits));
  std::string slotSafe = emit("slotSafe", select(slotValid, "i32", slot, "0"));
  std::string slotOffset = emit("slotOffset", binary("mul", "i32", slotSafe, stride));
  std::string recordBase = emit("recordBase", binary("add", "i32", slotOffset, "176"));
  std::string vertexBase = emit("vertexBase", binary("add", "i32", recordBase, "16"));
  emit("primitiveBase", binary("add", "i32", vertexBase, vertexBytes));
  std::string headerValid = emit("headerValid", binary("and", "i1", slotValid, "%orq.query.groupLeader"));
  emit("headerWrite", select(headerValid, "i32", recordBase, "160"));
  setup.append(captureStore(m + "headerWrite", "0", "0", "0", "0", 15));
  lineText = std::move(local);
  return true;
}

uint32_t amplificationDispatchFlags(const QueryFrame& frame) {
  uint32_t flags = 0;
  bool seen = false;
  forEntryLines(frame, [&](size_t, std::string_view line) {
    size_t at = line.find("@dx.op.dispatchMesh.");
    if (seen || at == line.npos) return true;
    seen = true;
    size_t open = line.find('(', at);
    if (open == line.npos) return true;
    size_t comment = line.find(';', open);
    size_t close = line.rfind(')', comment == line.npos ? line.npos : comment);
    if (close == line.npos || close < open) return true;
    std::vector<std::string> arguments;
    uint32_t x = 0, y = 0, z = 0;
    if (!tuple(concat({"!{", line.substr(open + 1, close - open - 1), "}"}), arguments) ||
        arguments.size() != 5 || !opcodeIs(arguments, kOpDispatchMesh) || !value32(arguments[1], x) ||
        !value32(arguments[2], y) || !value32(arguments[3], z) || x >= 0x10000 || y >= 0x10000 ||
        z >= 0x10000)
      return true;
    uint64_t n = uint64_t{x} * y * z;
    if (n <= 0x400000) flags = kQueryDispatchSize | static_cast<uint32_t>(n) << 9;
    return true;
  });
  return flags;
}

}  // namespace orq::ddi::query
