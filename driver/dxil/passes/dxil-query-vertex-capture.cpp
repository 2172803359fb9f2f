// Vertex capture: a vertex shader records the positions of the vertices
// inside a window (or a sorted list) the driver chooses, for queries that
// read back where vertices land.
#include <array>

#include "driver/dxil/ir-builder.h"
#include "driver/dxil/passes/dxil-query-internal.h"

namespace orq::ddi::query {
namespace {

constexpr uint32_t kSignatureRows = 32;

// Element tuple positions.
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

// The last record a window may address: record·16 + 176 + 15 stays below
// 2^32, so no product of header words wraps into another record.
constexpr uint32_t kLastVertexRecords = (0xFFFFFFFFu - kRecordBytes - 15) / 16;

}  // namespace

bool captureVertex(const QueryFrame& frame, ModuleEdits& edits, VertexCapture& capture) {
  const ModuleText& model = frame.model;
  std::vector<std::string> lists;
  if (!signatureLists(frame, lists) || lists[1] == "null") return false;
  std::vector<std::vector<std::string>> outputs, inputs;
  if (!signatureList(model, lists[1], outputs)) return false;
  for (const std::vector<std::string>& element : outputs) {
    uint32_t id = 0, kind = 0, rows = 0, columns = 0;
    if (element.size() != kElementFields || !value32(element[kId], id) || !value8(element[kKind], kind) ||
        !value32(element[kRows], rows) || !value8(element[kColumns], columns))
      return false;
    if (kind == semantic::clipDistance || kind == semantic::cullDistance) return false;
    if (kind != semantic::position) continue;
    if (rows != 1 || columns != 4 || capture.positionElement != 0xFFFFFFFF) return false;
    capture.positionElement = id;
  }
  if (capture.positionElement == 0xFFFFFFFF) return false;

  if (!signatureList(model, lists[0], inputs)) return false;
  std::vector<std::string> inputList;
  if (lists[0] != "null" && !model.get(lists[0], inputList)) return false;
  uint32_t nextId = 0, nextRow = 0;
  for (const std::vector<std::string>& element : inputs) {
    uint32_t id = 0, kind = 0, rows = 0, startRow = 0;
    if (element.size() != kElementFields || !value32(element[kId], id) || id == 0xFFFFFFFF ||
        !value8(element[kKind], kind) || !value32(element[kRows], rows) ||
        !value32(element[kStartRow], startRow))
      return false;
    nextId = std::max(nextId, id + 1);
    uint64_t end = uint64_t{startRow} + rows;
    if (startRow < kSignatureRows && end <= 0xFFFFFFFF) nextRow = std::max<uint32_t>(nextRow, uint32_t(end));
    if (kind == semantic::vertexId) capture.vertexIdElement = id;
    if (kind == semantic::instanceId) capture.instanceIdElement = id;
  }
  bool added = false;
  const std::array<std::pair<uint32_t*, const char*>, 2> missing = {
      std::pair{&capture.vertexIdElement, "SV_VertexID"},
      std::pair{&capture.instanceIdElement, "SV_InstanceID"}};
  uint32_t kind = semantic::vertexId;
  for (auto [element, name] : missing) {
    if (*element == 0xFFFFFFFF) {
      if (nextRow >= kSignatureRows || nextId == 0xFFFFFFFF) return false;
      *element = nextId++;
      std::string indices = edits.add({"i32 0"});
      std::string node = indices.empty()
                             ? ""
                             : edits.add({"i32 " + std::to_string(*element), concat({"!\"", name, "\""}),
                                          "i8 5", "i8 " + std::to_string(kind), indices, "i8 1", "i32 1",
                                          "i8 1", "i32 " + std::to_string(nextRow), "i8 0", "null"});
      if (node.empty()) return false;
      ++nextRow;
      inputList.push_back(node);
      added = true;
    }
    kind = semantic::instanceId;
  }
  if (added) {
    // The view-ID state must cover the first component of the added rows.
    ModuleText grown;
    std::vector<std::string> state;
    if (model.has("!dx.viewIdState")) {
      std::vector<std::string> reference, words;
      if (!edits.get("!dx.viewIdState", reference) || reference.size() != 1 ||
          !edits.get(reference[0], words))
        return false;
      grown.set("!dx.viewIdState", reference);
      grown.set(reference[0], words);
      if (!extendViewState(grown, nextRow * 4 - 3) || !grown.get(reference[0], words)) return false;
      edits.set(reference[0], words);
    }
    std::vector<std::string> signatures = lists;
    if (lists[0] == "null") {
      signatures[0] = edits.add(inputList);
      if (signatures[0].empty()) return false;
    } else {
      edits.set(lists[0], inputList);
    }
    edits.set(frame.entry.signatures, signatures);
  }

  // Every store to the position is copied into the record.
  unsigned written = 0;
  for (size_t i = frame.first; i < frame.firstMetadata; ++i) {
    std::string_view line = model.lines[i];
    if (trim(line) == "}") break;
    size_t at = line.find("@dx.op.storeOutput.f32(");
    if (at == line.npos) continue;
    std::vector<std::string> arguments;
    uint32_t element = 0, column = 0;
    if (!callArguments(line, at + 22, arguments) || arguments.size() != 5 || !value32(arguments[1], element))
      return false;
    if (element != capture.positionElement) continue;
    if (trim(arguments[2]) != "i32 0" || !value8(arguments[3], column) || column > 3 ||
        arguments[4].substr(0, 6) != "float " || arguments[4].size() < 7)
      return false;
    std::string l = std::to_string(i);
    std::string& text = capture.lineText[i];
    text.append(concat({"  %orq.query.pos.bits.", l, " = bitcast ", arguments[4], " to i32\n"}));
    text.append(concat({"  %orq.query.pos.offset.", l, " = add i32 %orq.query.capture.offset, ",
                        std::to_string(4 * column), "\n"}));
    text.append(
        captureStore("%orq.query.pos.offset." + l, "%orq.query.pos.bits." + l, "undef", "undef", "undef", 1));
    written |= 1u << column;
  }
  return written == 0xF;
}

std::string vertexAddressing(const VertexCapture& capture, bool sparse) {
  std::string text;
  std::string prefix = "%orq.query.";
  BaseEmitter emit(prefix, text);
  auto loadInput = [](uint32_t element) {
    return call("i32", "@dx.op.loadInput.i32",
                {"i32 4", "i32 " + std::to_string(element), "i32 0", "i8 0", "i32 undef"});
  };
  auto load = [](std::string_view address) {
    return call("%dx.types.ResRet.i32", "@dx.op.bufferLoad.i32",
                {"i32 68", "%dx.types.Handle %orq.query.handle", concat({"i32 ", address}), "i32 undef"});
  };
  auto word = [](std::string_view value, int index) {
    return concat({"extractvalue %dx.types.ResRet.i32 ", value, ", ", std::to_string(index)});
  };
  std::string vertex = emit("vertex", loadInput(capture.vertexIdElement));
  std::string instance = emit("instance", loadInput(capture.instanceIdElement));
  std::string header = emit("capture.header", load("144"));
  std::string vertexStart = emit("vertexStart", word(header, 0));
  std::string vertexCount = emit("vertexCount", word(header, 1));
  std::string instanceStart = emit("instanceStart", word(header, 2));
  std::string instanceCount = emit("instanceCount", word(header, 3));
  std::string vertexLocal, vertexValid;
  if (!sparse) {
    vertexLocal = emit("vertexLocal", binary("sub", "i32", vertex, vertexStart));
    vertexValid = emit("vertexValid", compare("ult", "i32", vertexLocal, vertexCount));
  } else {
    std::string isSparse = emit("sparse", compare("eq", "i32", vertexStart, "-1"));
    std::string linear = emit("linear", binary("sub", "i32", vertex, vertexStart));
    std::string linearValid = emit("linearValid", compare("ult", "i32", linear, vertexCount));
    std::string entries = emit("captureEntries", binary("mul", "i32", vertexCount, instanceCount));
    std::string bytes = emit("captureBytes", binary("shl", "i32", entries, "4"));
    std::string base = emit("lookupBase", binary("add", "i32", bytes, "176"));
    std::string low = "0", high = vertexCount;
    for (int n = 0; n < 32; ++n) {
      auto round = integerEmitter(emit, "search." + std::to_string(n));
      std::string sum = round(".sum", binary("add", "i32", low, high));
      std::string mid = round(".mid", binary("lshr", "i32", sum, "1"));
      std::string open = round(".open", compare("ult", "i32", low, high));
      std::string active = round(".active", binary("and", "i1", open, isSparse));
      std::string offset = round(".bytes", binary("shl", "i32", mid, "2"));
      std::string raw = round(".raw", binary("add", "i32", offset, base));
      std::string address = round(".address", select(active, "i32", raw, "144"));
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
    std::string inRange = emit("lookupInRange", compare("ult", "i32", low, vertexCount));
    std::string active = emit("lookupActive", binary("and", "i1", inRange, isSparse));
    std::string offset = emit("lookupBytes", binary("shl", "i32", low, "2"));
    std::string raw = emit("lookupRaw", binary("add", "i32", base, offset));
    std::string address = emit("lookupAddress", select(active, "i32", raw, "144"));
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
  std::string divisor = emit("instanceDivisor", select(noInstances, "i32", "1", instanceCount));
  std::string most = emit("mostVertices", binary("udiv", "i32", std::to_string(kLastVertexRecords), divisor));
  std::string fits = emit("windowFits", compare("ule", "i32", vertexCount, most));
  std::string valid = emit("valid", binary("and", "i1", windowValid, fits));
  std::string instanceOffset = emit("instanceOffset", binary("mul", "i32", instanceLocal, vertexCount));
  std::string element = emit("element", binary("add", "i32", instanceOffset, vertexLocal));
  std::string positionBytes = emit("positionBytes", binary("mul", "i32", element, "16"));
  std::string positionOffset = emit("positionOffset", binary("add", "i32", positionBytes, "176"));
  emit("capture.offset", select(valid, "i32", positionOffset, "160"));
  return text;
}

}  // namespace orq::ddi::query
