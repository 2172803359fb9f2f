// Runs a driver-generated geometry stage on every primitive an application's
// geometry shader emits, inside one geometry shader: the host then sees one
// geometry stage whose vertices are the generated stage's.
#include "driver/dxil/passes/geometry-composition.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/projection-import.h"

namespace orq::ddi {

using detail::contains;
using detail::endsWith;
using detail::startsWith;

namespace {

// Output topologies a geometry shader declares.
constexpr uint32_t kPointList = 1;
constexpr uint32_t kLineStrip = 3;
constexpr uint32_t kTriangleStrip = 5;

// The host's limit on the vertices all instances of one input primitive
// emit.
constexpr uint64_t kMaxEmittedVertices = 1024;
// The most vertices one geometry-shader invocation may declare, and the most
// instances it may run per primitive. Bounding the factors keeps their
// product far inside 64 bits.
constexpr uint32_t kVertexCountLimit = 1024;
constexpr uint32_t kInstanceCountLimit = 32;
// The dwords one captured vertex may hold: 32 rows of 4 components.
constexpr uint32_t kMaxRecordDwords = 128;
constexpr uint32_t kSignatureRows = 32;

// Component types a capture dword can hold: 16- and 32-bit integers and
// floats.
constexpr uint32_t kComponentI16 = 2;
bool capturable(uint32_t componentType) {
  switch (componentType) {
    case 2:  // i16
    case 3:  // u16
    case 4:  // i32
    case 5:  // u32
    case 8:  // f16
    case 9:  // f32
      return true;
    default:
      return false;
  }
}

// The constant buffer the projection stage reads lives in this space.
constexpr uint32_t kProjectionSpace = static_cast<uint32_t>(-12);
constexpr size_t kCbvList = static_cast<size_t>(ResourceClass::cbuffer);
// Fields of a constant-buffer record.
constexpr size_t kCbvRecordFields = 8;

constexpr std::string_view kCaptureSemantic = "ORQ_GS_CAPTURE";
constexpr std::string_view kStoreOutput = "@dx.op.storeOutput.";
constexpr uint32_t kStoreOutputOpcode = 5;

enum class StreamCall {
  none,
  emit,
  cut,
  emitThenCut
};

StreamCall streamCall(std::string_view callee) {
  if (callee == "@dx.op.emitStream") return StreamCall::emit;
  if (callee == "@dx.op.cutStream") return StreamCall::cut;
  if (callee == "@dx.op.emitThenCutStream") return StreamCall::emitThenCut;
  return StreamCall::none;
}

/// What the composition reads of one geometry shader's metadata.
struct Stage {
  std::vector<std::string> entry;
  std::vector<std::string> signatures;
  std::vector<std::string> properties;
  std::vector<std::string> geometryState;
  std::vector<std::string> shaderModel;
  std::array<std::string, kResourceClassCount> resources{"null", "null", "null", "null"};
  std::string entryNode;
  std::string geometryStateName;
  std::string resourcesName;
  std::string entryFunction;
};

bool readStage(const ModuleText& module, Stage& stage) {
  std::vector<std::string> names;
  if (!module.get("!dx.shaderModel", names) || names.size() != 1 ||
      !module.get(names[0], stage.shaderModel) || stage.shaderModel.size() != 3 ||
      stage.shaderModel[0] != "!\"gs\"")
    return false;
  if (!module.get("!dx.entryPoints", names) || names.size() != 1) return false;
  stage.entryNode = names[0];
  if (!module.get(stage.entryNode, stage.entry) || stage.entry.size() != kEntryFieldCount) return false;
  if (!module.get(stage.entry[kEntrySignatures], stage.signatures) || stage.signatures.size() != 3)
    return false;
  if (!module.get(stage.entry[kEntryProperties], stage.properties) || stage.properties.size() % 2 != 0)
    return false;
  size_t at = stage.entry[kEntryFunction].find('@');
  if (at == std::string::npos) return false;
  stage.entryFunction = stage.entry[kEntryFunction].substr(at);
  for (size_t k = 0; k < stage.properties.size(); k += 2) {
    uint32_t tag = 0;
    if (!value32(stage.properties[k], tag)) return false;
    if (tag == kGeometryStateTag) stage.geometryStateName = stage.properties[k + 1];
  }
  if (stage.geometryStateName.empty() || !module.get(stage.geometryStateName, stage.geometryState) ||
      stage.geometryState.size() != kGeometryStateFieldCount)
    return false;
  if (!module.has("!dx.resources")) return stage.entry[kEntryResources] == "null";
  if (!module.get("!dx.resources", names) || names.size() != 1 || names[0] != stage.entry[kEntryResources])
    return false;
  std::vector<std::string> lists;
  if (!module.get(names[0], lists) || lists.size() != kResourceClassCount) return false;
  std::copy(lists.begin(), lists.end(), stage.resources.begin());
  stage.resourcesName = names[0];
  return true;
}

bool readSignatureElements(const ModuleText& module, const std::string& node, Elements& elements) {
  std::vector<std::string> list;
  if (node == "null" || !module.get(node, list)) return false;
  for (const std::string& name : list) {
    std::vector<std::string> fields, indices;
    Element element;
    if (!module.get(name, fields) || fields.size() != field::fieldCount ||
        !value32(fields[field::id], element.id) ||
        !value8(fields[field::componentType], element.componentType) ||
        !module.get(fields[field::indices], indices) || !value32(fields[field::rows], element.rows) ||
        element.rows == 0 || !value8(fields[field::columns], element.columns) || element.columns < 1 ||
        element.columns > 4 || !value32(fields[field::startRow], element.startRow) ||
        !value8(fields[field::startColumn], element.startColumn) || indices.size() != element.rows)
      return false;
    for (const std::string& index : indices) {
      uint32_t value = 0;
      if (!value32(index, value)) return false;
      element.semanticIndices.push_back(value);
    }
    const std::string& semantic = fields[field::name];
    if (semantic.size() <= 2 || !startsWith(semantic, "!\"") || !endsWith(semantic, "\"")) return false;
    element.name = semantic.substr(2, semantic.size() - 3);
    const std::string& properties = fields[field::properties];
    if (properties != "null") {
      std::vector<std::string> pairs;
      if (!module.get(properties, pairs) || pairs.size() % 2 != 0) return false;
      for (size_t k = 0; k < pairs.size(); k += 2) {
        uint32_t tag = 0;
        if (!value32(pairs[k], tag)) return false;
        if (tag == 0 && !value32(pairs[k + 1], element.stream)) return false;
      }
    }
    if (!elements.emplace(element.id, std::move(element)).second) return false;
  }
  return true;
}

bool shaderFlagsOf(const std::vector<std::string>& properties, uint64_t& flags) {
  flags = 0;
  for (size_t k = 0; k + 1 < properties.size(); k += 2)
    if (properties[k] == "i32 0") return value64(properties[k + 1], flags);
  return true;
}

/// Where the blocks of the composed module go in the application's lines.
struct GeometryLayout {
  size_t entryLine;
  size_t entryEnd;
  size_t firstDeclaration;
  size_t tail;
  size_t insertion = 0;
};

std::string decimal(uint64_t value) {
  return std::to_string(value);
}

/// The state of one composition.
class Composition {
 public:
  Composition(std::string_view geometry, std::string_view projection)
      : geometryText_(geometry), geometry_(geometry), projection_(projection) {}

  bool run(std::string& out);

 private:
  bool readStages();
  bool readGeometryState();
  bool layOutCapture();
  bool matchProjectionInputs() const;
  bool scanGeometry();
  bool importOutputs();
  bool rewriteGeometryState();
  bool mergeShaderFlags();
  bool mergeResources();
  bool mergeTypeAnnotations();
  std::string emitFunction();
  std::string storageBlock();
  bool assemble(std::string& out);
  bool rewriteStore(const RawCall& call, std::string& out);
  bool rewriteStream(const RawCall& call, StreamCall kind, std::string& out) const;
  static void line(std::string& out, std::string_view text) { out.append("  ").append(text).push_back('\n'); }
  std::string fresh() { return import_->freshValue(); }

  std::string_view geometryText_;
  ModuleText geometry_;
  ModuleText projection_;
  Stage app_, gen_;
  Elements outputs_, inputs_;
  std::vector<CaptureRow> capture_;
  std::map<std::string, std::string, std::less<>> types_;
  std::set<std::string, std::less<>> declared_;
  uint32_t attributeOffset_ = 0;
  GeometryLayout layout_{};
  uint32_t primitiveSize_ = 0;
  uint32_t streamMask_ = 0;
  uint64_t composedVertices_ = 0;
  uint32_t recordSize_ = 0;
  std::string pending_, ring_;
  std::unique_ptr<ProjectionImport> import_;
};

bool Composition::readStages() {
  if (!readStage(geometry_, app_) || !readStage(projection_, gen_)) return false;
  return app_.shaderModel == gen_.shaderModel;
}

bool Composition::readGeometryState() {
  const auto& app = app_.geometryState;
  const auto& gen = gen_.geometryState;
  uint32_t maxVertices = 0, topology = 0, instances = 0, projected = 0, genMask = 0, genTopology = 0;
  if (!value32(app[kMaxVertexCount], maxVertices) || !value32(app[kStreamMask], streamMask_) ||
      !value32(app[kOutputTopology], topology) || !value32(app[kInstanceCount], instances) ||
      !value32(gen[kMaxVertexCount], projected) || !value32(gen[kStreamMask], genMask) ||
      !value32(gen[kOutputTopology], genTopology))
    return false;
  if (maxVertices == 0 || !(streamMask_ & 1) || instances == 0 || projected == 0 || genMask != 1 ||
      genTopology != kTriangleStrip)
    return false;
  if (maxVertices > kVertexCountLimit || projected > kVertexCountLimit || instances > kInstanceCountLimit)
    return false;
  switch (topology) {
    case kPointList:
      primitiveSize_ = 1;
      break;
    case kLineStrip:
      primitiveSize_ = 2;
      break;
    case kTriangleStrip:
      primitiveSize_ = 3;
      break;
    default:
      return false;
  }
  // Every vertex from the N-th on can complete a primitive, and each
  // primitive runs the projection once.
  uint64_t primitives = maxVertices >= primitiveSize_ ? uint64_t(maxVertices) - primitiveSize_ + 1 : 0;
  composedVertices_ = std::max<uint64_t>(1, uint64_t(projected) * primitives);
  return composedVertices_ * instances <= kMaxEmittedVertices;
}

bool Composition::layOutCapture() {
  if (!readSignatureElements(geometry_, app_.signatures[1], outputs_) ||
      !readSignatureElements(projection_, gen_.signatures[0], inputs_))
    return false;
  uint32_t total = 0;
  for (auto& [id, element] : outputs_) {
    if (element.stream != 0) continue;
    if (element.startRow >= kSignatureRows || element.rows > kSignatureRows - element.startRow ||
        element.startColumn > 4 - element.columns ||
        element.rows * element.columns > kMaxRecordDwords - total || !capturable(element.componentType))
      return false;
    element.offset = total;
    for (uint32_t r = 0; r < element.rows; ++r)
      capture_.push_back({element.startRow + r, element.startColumn, element.offset + r * element.columns,
                          element.columns, element.componentType});
    total += element.rows * element.columns;
  }
  if (total == 0) return false;
  recordSize_ = total;
  pending_ = "[" + decimal(total) + " x i32]";
  ring_ = "[" + decimal(uint64_t(primitiveSize_) * total) + " x i32]";
  std::sort(capture_.begin(), capture_.end(), [](const CaptureRow& a, const CaptureRow& b) {
    return a.row != b.row ? a.row < b.row : a.startColumn < b.startColumn;
  });
  return matchProjectionInputs();
}

// The projection reads the s-th captured row, in (row, column) order, as
// semantic index s of its capture input.
bool Composition::matchProjectionInputs() const {
  for (const auto& [id, element] : inputs_) {
    if (element.name != kCaptureSemantic || element.stream != 0) return false;
    for (uint32_t s : element.semanticIndices)
      if (s >= capture_.size() || capture_[s].columns != element.columns) return false;
  }
  return true;
}

bool Composition::scanGeometry() {
  const size_t count = geometry_.lines.size();
  layout_ = {count, count, count, count, count};
  for (size_t i = 0; i < count; ++i) {
    std::string_view line = trim(geometry_.lines[i]);
    size_t type = line.find(" = type ");
    if (!line.empty() && line[0] == '%' && type != std::string_view::npos)
      types_.emplace(line.substr(0, type), line);
    bool define = line.size() >= 7 && startsWith(line, "define ");
    bool declare = line.size() >= 7 && startsWith(line, "declare ");
    if (define || declare) layout_.firstDeclaration = std::min(layout_.firstDeclaration, i);
    if (define && layout_.entryLine == count && functionName(line) == app_.entryFunction)
      layout_.entryLine = i;
    if (declare) declared_.emplace(functionName(line));
    if (layout_.entryLine != count && layout_.entryEnd == count && line == "}") layout_.entryEnd = i;
    if (line.size() >= 12 && startsWith(line, "attributes #")) {
      layout_.tail = std::min(layout_.tail, i);
      size_t space = line.find(' ', 12);
      uint32_t group = 0;
      if (space == std::string_view::npos || !number(line.substr(12, space - 12), group) ||
          group == UINT32_MAX)
        return false;
      attributeOffset_ = std::max(attributeOffset_, group + 1);
    }
    if (!line.empty() && line[0] == '!') layout_.tail = std::min(layout_.tail, i);
  }
  if (layout_.entryLine >= layout_.entryEnd || layout_.firstDeclaration >= layout_.tail) return false;
  // The storage goes after the entry's leading allocations.
  layout_.insertion = layout_.entryEnd;
  for (size_t i = layout_.entryLine + 1; i < layout_.entryEnd; ++i) {
    std::string_view line = trim(geometry_.lines[i]);
    if (line.empty() || line[0] == ';' || endsWith(line, ":") || contains(line, " = alloca ")) continue;
    layout_.insertion = i;
    break;
  }
  return true;
}

bool Composition::importOutputs() {
  std::string outputs = import_->importMetadata(gen_.signatures[1]);
  if (outputs.empty()) return false;
  app_.signatures[1] = outputs;
  geometry_.set(app_.entry[kEntrySignatures], app_.signatures);
  return true;
}

bool Composition::rewriteGeometryState() {
  app_.geometryState[kMaxVertexCount] = "i32 " + decimal(composedVertices_);
  app_.geometryState[kStreamMask] = "i32 1";
  app_.geometryState[kOutputTopology] = gen_.geometryState[kOutputTopology];
  geometry_.set(app_.geometryStateName, app_.geometryState);
  return true;
}

bool Composition::mergeShaderFlags() {
  uint64_t appFlags = 0, genFlags = 0;
  if (!shaderFlagsOf(app_.properties, appFlags) || !shaderFlagsOf(gen_.properties, genFlags)) return false;
  // The composed shader does whatever either shader does.
  if (!setShaderFlags(app_.properties, genFlags)) return false;
  geometry_.set(app_.entry[kEntryProperties], app_.properties);
  return true;
}

bool Composition::mergeResources() {
  for (size_t c = 0; c < kResourceClassCount; ++c)
    if (c != kCbvList && gen_.resources[c] != "null") return false;
  if (gen_.resources[kCbvList] != "null") {
    std::vector<std::string> appList, genList, record;
    if (app_.resources[kCbvList] != "null" && !geometry_.get(app_.resources[kCbvList], appList)) return false;
    if (!projection_.get(gen_.resources[kCbvList], genList) || genList.size() != 1) return false;
    uint32_t newId = 0;
    for (const std::string& name : appList) {
      uint32_t id = 0, space = 0;
      if (!geometry_.get(name, record) || record.size() != kCbvRecordFields ||
          !value32(record[kResourceId], id) || id == UINT32_MAX || !value32(record[kResourceSpace], space) ||
          space == kProjectionSpace)
        return false;
      newId = std::max(newId, id + 1);
    }
    uint32_t genId = 0, space = 0, lowerBound = 0;
    if (!projection_.get(genList[0], record) || record.size() != kCbvRecordFields ||
        !value32(record[kResourceId], genId) || !value32(record[kResourceSpace], space) ||
        space != kProjectionSpace || !value32(record[kResourceLowerBound], lowerBound) || lowerBound != 0)
      return false;
    import_->setConstantBuffer(genId, newId);
    std::string copy = import_->importMetadata(genList[0]);
    if (copy.empty() || !geometry_.get(copy, record)) return false;
    record[kResourceId] = "i32 " + decimal(newId);
    geometry_.set(copy, record);
    appList.push_back(copy);
    if (app_.resources[kCbvList] == "null") {
      app_.resources[kCbvList] = geometry_.add(appList);
      if (app_.resources[kCbvList].empty()) return false;
    } else {
      geometry_.set(app_.resources[kCbvList], appList);
    }
    std::vector<std::string> lists(app_.resources.begin(), app_.resources.end());
    if (!app_.resourcesName.empty()) {
      geometry_.set(app_.resourcesName, lists);
    } else {
      app_.resourcesName = geometry_.add(lists);
      if (app_.resourcesName.empty()) return false;
      geometry_.set("!dx.resources", {app_.resourcesName});
    }
    app_.entry[kEntryResources] = app_.resourcesName;
  }
  geometry_.set(app_.entryNode, app_.entry);
  return true;
}

// The projection's struct annotations join the application's, one per type.
bool Composition::mergeTypeAnnotations() {
  if (!projection_.has("!dx.typeAnnotations")) return true;
  std::vector<std::string> genList, appList, node;
  if (!projection_.get("!dx.typeAnnotations", genList)) return false;
  if (geometry_.has("!dx.typeAnnotations") && !geometry_.get("!dx.typeAnnotations", appList)) return false;
  std::string structNode;
  std::vector<std::string> structs{"i32 0"};
  for (const std::string& name : appList) {
    if (!geometry_.get(name, node) || node.empty()) return false;
    if (node[0] != "i32 0") continue;
    structNode = name;
    structs = node;
    break;
  }
  for (const std::string& name : genList) {
    if (!projection_.get(name, node) || node.empty()) return false;
    if (node[0] != "i32 0") continue;
    if (node.size() % 2 == 0) return false;
    for (size_t k = 1; k + 1 < node.size(); k += 2) {
      std::string key = import_->renameSymbols(node[k]);
      if (std::find(structs.begin(), structs.end(), key) != structs.end()) continue;
      std::string annotation = import_->importMetadata(node[k + 1]);
      if (annotation.empty()) return false;
      structs.push_back(std::move(key));
      structs.push_back(std::move(annotation));
    }
  }
  if (structs.size() < 2) return true;
  if (!structNode.empty()) {
    geometry_.set(structNode, structs);
  } else {
    structNode = geometry_.add(structs);
    if (structNode.empty()) return false;
    appList.insert(appList.begin(), structNode);
  }
  geometry_.set("!dx.typeAnnotations", appList);
  return true;
}

// Copies the pending record into the ring slot of the vertex being emitted
// and, once the ring holds a whole primitive, runs the projection on it.
std::string Composition::emitFunction() {
  const std::string& p = pending_;
  const std::string& r = ring_;
  const std::string n = decimal(primitiveSize_);
  const std::string& scratch = import_->scratchParameters();
  std::string f = "define internal void @orq.gs.emit(" + p + "* %orq.gs.pending, " + r +
                  "* %orq.gs.ring, i32* %orq.gs.count" + scratch + ") alwaysinline {\n";
  line(f, "%orq.gs.old = load i32, i32* %orq.gs.count, align 4");
  line(f, "%orq.gs.slot = urem i32 %orq.gs.old, " + n);
  line(f, "%orq.gs.base = mul i32 %orq.gs.slot, " + decimal(recordSize_));
  for (uint32_t d = 0; d < recordSize_; ++d) {
    std::string a = fresh(), b = fresh(), c = fresh(), e = fresh();
    line(f, a + " = getelementptr inbounds " + p + ", " + p + "* %orq.gs.pending, i32 0, i32 " + decimal(d));
    line(f, b + " = load i32, i32* " + a + ", align 4");
    line(f, c + " = add i32 %orq.gs.base, " + decimal(d));
    line(f, e + " = getelementptr inbounds " + r + ", " + r + "* %orq.gs.ring, i32 0, i32 " + c);
    line(f, "store i32 " + b + ", i32* " + e + ", align 4");
  }
  line(f, "%orq.gs.next = add i32 %orq.gs.old, 1");
  line(f, "store i32 %orq.gs.next, i32* %orq.gs.count, align 4");
  line(f, "%orq.gs.ready = icmp uge i32 %orq.gs.next, " + n);
  line(f, "br i1 %orq.gs.ready, label %orq.gs.complete, label %orq.gs.done");
  f += "orq.gs.complete:\n";
  const std::string call = "call void @orq.gs.project(" + r + "* %orq.gs.ring, ";
  if (primitiveSize_ == 2) {
    line(f, "%orq.gs.first = sub i32 %orq.gs.old, 1");
    line(f, "%orq.gs.first.slot = urem i32 %orq.gs.first, 2");
    line(f, call + "i32 %orq.gs.first.slot, i32 %orq.gs.slot, i32 0" + scratch + ")");
  } else if (primitiveSize_ == 3) {
    // Odd triangles of a strip swap their last two vertices, so that every
    // triangle keeps the strip's winding.
    line(f, "%orq.gs.first = sub i32 %orq.gs.old, 2");
    line(f, "%orq.gs.first.slot = urem i32 %orq.gs.first, 3");
    line(f, "%orq.gs.second = sub i32 %orq.gs.old, 1");
    line(f, "%orq.gs.second.slot = urem i32 %orq.gs.second, 3");
    line(f, "%orq.gs.parity = and i32 %orq.gs.first, 1");
    line(f, "%orq.gs.odd = icmp ne i32 %orq.gs.parity, 0");
    line(f, "%orq.gs.middle = select i1 %orq.gs.odd, i32 %orq.gs.slot, i32 %orq.gs.second.slot");
    line(f, "%orq.gs.last = select i1 %orq.gs.odd, i32 %orq.gs.second.slot, i32 %orq.gs.slot");
    line(f, call + "i32 %orq.gs.first.slot, i32 %orq.gs.middle, i32 %orq.gs.last" + scratch + ")");
  } else {
    line(f, call + "i32 0, i32 0, i32 0" + scratch + ")");
  }
  line(f, "br label %orq.gs.done");
  f += "orq.gs.done:\n";
  line(f, "ret void");
  f += "}\n";
  return f;
}

std::string Composition::storageBlock() {
  const std::string& p = pending_;
  std::string s = import_->scratchStorage();
  line(s, "%orq.gs.pending.storage = alloca " + p + ", align 4");
  line(s, "%orq.gs.ring.storage = alloca " + ring_ + ", align 4");
  line(s, "%orq.gs.count.storage = alloca i32, align 4");
  line(s, "store i32 0, i32* %orq.gs.count.storage, align 4");
  for (uint32_t d = 0; d < recordSize_; ++d) {
    std::string a = fresh();
    line(s, a + " = getelementptr inbounds " + p + ", " + p + "* %orq.gs.pending.storage, i32 0, i32 " +
                decimal(d));
    line(s, "store i32 0, i32* " + a + ", align 4");
  }
  return s;
}

// A stream-0 output store lands in the pending record instead.
bool Composition::rewriteStore(const RawCall& call, std::string& out) {
  uint32_t id = 0, column = 0;
  if (call.args.size() != 5 || !value32(call.args[1], id) || !startsWith(call.args[2], "i32 ") ||
      !value8(call.args[3], column))
    return false;
  auto found = outputs_.find(id);
  if (found == outputs_.end() || column >= found->second.columns) return false;
  const Element& element = found->second;
  if (element.stream != 0) return true;
  const std::string& argument = call.args[4];
  std::string value;
  if (startsWith(argument, "i32 ")) {
    value = argument.substr(4);
  } else if (startsWith(argument, "float ")) {
    value = fresh();
    line(out, value + " = bitcast " + argument + " to i32");
  } else if (startsWith(argument, "half ")) {
    std::string wide = fresh();
    value = fresh();
    line(out, wide + " = fpext " + argument + " to float");
    line(out, value + " = bitcast float " + wide + " to i32");
  } else if (startsWith(argument, "i16 ")) {
    value = fresh();
    line(out,
         value + " = " + (element.componentType == kComponentI16 ? "sext " : "zext ") + argument + " to i32");
  } else {
    return false;
  }
  std::string index;
  uint32_t row = 0;
  if (value32(call.args[2], row)) {
    if (row >= element.rows) return false;
    index = decimal(uint64_t(element.offset) + uint64_t(row) * element.columns + column);
  } else {
    std::string u = fresh(), m = fresh(), k = fresh();
    line(out, u + " = urem " + call.args[2] + ", " + decimal(element.rows));
    line(out, m + " = mul i32 " + u + ", " + decimal(element.columns));
    line(out, k + " = add i32 " + m + ", " + decimal(uint64_t(element.offset) + column));
    index = k;
  }
  std::string a = fresh();
  line(out, a + " = getelementptr inbounds " + pending_ + ", " + pending_ +
                "* %orq.gs.pending.storage, i32 0, i32 " + index);
  line(out, "store i32 " + value + ", i32* " + a + ", align 4");
  return true;
}

bool Composition::rewriteStream(const RawCall& call, StreamCall kind, std::string& out) const {
  uint32_t stream = 0;
  if (call.args.size() != 2 || !value8(call.args[1], stream) || stream > 3 || !(streamMask_ & (1u << stream)))
    return false;
  if (stream != 0) return true;
  if (kind != StreamCall::cut)
    line(out, "call void @orq.gs.emit(" + pending_ + "* %orq.gs.pending.storage, " + ring_ +
                  "* %orq.gs.ring.storage, i32* %orq.gs.count.storage" + import_->scratchArguments() + ")");
  if (kind != StreamCall::emit) line(out, "store i32 0, i32* %orq.gs.count.storage, align 4");
  return true;
}

bool Composition::assemble(std::string& out) {
  const std::string typeBlock = import_->typeBlock();
  std::string functions = import_->projectionFunction() + emitFunction();
  const std::string storage = storageBlock();
  size_t total = geometryText_.size() + typeBlock.size() + functions.size() + storage.size() +
                 import_->declarationBlock().size() + import_->attributeBlock().size();
  out.reserve(total + total / 4);
  for (size_t i = 0; i < geometry_.lines.size(); ++i) {
    if (i == layout_.firstDeclaration) out += typeBlock;
    if (i == layout_.insertion) out += storage;
    if (i == layout_.tail) {
      out += functions;
      out += import_->declarationBlock();
      out += import_->attributeBlock();
    }
    const std::string& text = geometry_.lines[i];
    std::string_view code = trim(text);
    // The composed shader's signatures are no longer those a root signature
    // or view-ID state were written for.
    if (startsWith(code, "!dx.rootSignature = ") || startsWith(code, "!dx.viewIdState = ")) continue;
    RawCall call;
    bool parsed = rawCall(text, call);
    uint32_t opcode = 0;
    bool store = parsed && !call.args.empty() && value32(call.args[0], opcode) &&
                 opcode == kStoreOutputOpcode && startsWith(call.callee, kStoreOutput);
    StreamCall stream = parsed ? streamCall(call.callee) : StreamCall::none;
    bool body = i > layout_.entryLine && i < layout_.entryEnd;
    if (!body) {
      // Outputs written anywhere but the entry would escape the capture.
      if (parsed && (startsWith(call.callee, kStoreOutput) || stream != StreamCall::none)) return false;
    } else if (store) {
      if (!rewriteStore(call, out)) return false;
      continue;
    } else if (stream != StreamCall::none) {
      if (!rewriteStream(call, stream, out)) return false;
      continue;
    }
    out.append(text).push_back('\n');
  }
  return true;
}

bool Composition::run(std::string& out) {
  if (contains(geometryText_, "%orq.gs.") || contains(geometryText_, "@orq.gs.")) return false;
  // Generated projections never use the composition's names; one that does
  // would collide with the parameters of the function it becomes.
  for (const std::string& text : projection_.lines)
    if (contains(text, "%orq.gs.") || contains(text, "@orq.gs.")) return false;
  if (!readStages() || !readGeometryState() || !layOutCapture() || !scanGeometry()) return false;
  import_ = std::make_unique<ProjectionImport>(ProjectionImportInputs{.geometry = &geometry_,
                                                                      .projection = &projection_,
                                                                      .geometryTypes = &types_,
                                                                      .declared = &declared_,
                                                                      .attributeOffset = attributeOffset_,
                                                                      .projectionEntry = gen_.entryFunction,
                                                                      .projectionInputs = &inputs_,
                                                                      .captureRows = &capture_,
                                                                      .recordSize = recordSize_,
                                                                      .primitiveSize = primitiveSize_,
                                                                      .ringType = ring_});
  if (!import_->buildRenameMap() || !importOutputs() || !rewriteGeometryState() || !mergeShaderFlags() ||
      !mergeResources() || !mergeTypeAnnotations() || !import_->hoistScratch() ||
      !import_->writeProjectionFunction())
    return false;
  return assemble(out) && normalizeLegacyResult(geometryText_, out);
}

}  // namespace

bool composeGeometryProjectionModule(std::string_view geometry, std::string_view projection,
                                     std::string& out) {
  out.clear();
  Composition composition(geometry, projection);
  if (composition.run(out)) return true;
  out.clear();
  return false;
}

}  // namespace orq::ddi
