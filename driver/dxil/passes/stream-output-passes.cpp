// Stream output is captured from the geometry stage by the host, and each
// captured vertex must say whether the shader emitted it; an instanced draw
// whose capture is replayed in parts needs its instance ids to continue where
// the previous part ended. These two passes give the shaders both.
#include "driver/dxil/passes/stream-output-passes.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "driver/dxil/fresh-names.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/raster-internal.h"
#include "driver/dxil/view-id-state.h"

namespace orq::ddi {

using detail::startsWith;

namespace {

constexpr uint32_t kStreamOutputInstanceSpace = static_cast<uint32_t>(-10);

// The output topologies a single-primitive shader may have, with the
// vertices of its one primitive: point list, line strip, triangle strip.
uint32_t primitiveVertices(uint32_t topology) {
  switch (topology) {
    case 1:
      return 1;
    case 3:
      return 2;
    case 5:
      return 3;
    default:
      return 0;
  }
}

// The single entry of a module of stage `kind`: the entry list's node name
// and its five elements, and the shader model's three.
bool readStageEntry(const ModuleText& model, std::string_view kind, std::vector<std::string>& shaderModel,
                    std::string& entryNode, std::vector<std::string>& entry) {
  std::vector<std::string> list;
  if (!model.get("!dx.shaderModel", list) || list.size() != 1 || !model.get(list[0], shaderModel) ||
      shaderModel.size() != 3 || shaderModel[0] != metadataString(kind))
    return false;
  if (!model.get("!dx.entryPoints", list) || list.size() != 1 || !model.get(list[0], entry) ||
      entry.size() != kEntryFieldCount)
    return false;
  entryNode = list[0];
  return true;
}

// The geometry state as far as the marker reads it.
struct GeometryState {
  bool found = false;
  uint32_t maxVertexCount = 0, streamMask = 0, topology = 0, instanceCount = 0;
};

bool readGeometryState(const ModuleText& model, const std::vector<std::string>& properties,
                       GeometryState& state) {
  if (properties.empty()) return false;
  for (size_t k = 0; k < properties.size(); k += 2) {
    uint32_t tag = 0;
    if (!value32(properties[k], tag)) return false;
    if (tag != kGeometryStateTag) continue;
    std::vector<std::string> fields;
    // Two states would leave it open which one the shader runs under.
    if (state.found || !model.get(properties[k + 1], fields) || fields.size() != kGeometryStateFieldCount ||
        !value32(fields[kMaxVertexCount], state.maxVertexCount) ||
        !value32(fields[kStreamMask], state.streamMask) ||
        !value32(fields[kOutputTopology], state.topology) ||
        !value32(fields[kInstanceCount], state.instanceCount))
      return false;
    state.found = true;
  }
  return state.found;
}

// Writes the model with the added declarations in front of the first line of
// attributes or metadata, and normalizes a converted legacy module as such.
bool renderWithDeclarations(std::string_view module, ModuleText& model, const std::string& types,
                            const std::string& declarations, std::string& out) {
  size_t typesAt = 0, declarationsAt = 0;
  (void)insertionPoints(model, typesAt, declarationsAt);
  const size_t none = model.lines.size();
  if ((!types.empty() && typesAt == none) || (!declarations.empty() && declarationsAt == none)) return false;
  if (!types.empty()) model.lines[typesAt].insert(0, types);
  if (!declarations.empty()) model.lines[declarationsAt].insert(0, declarations);
  std::string result = model.render();
  if (!normalizeLegacyResult(module, result)) return false;
  out = std::move(result);
  return true;
}

}  // namespace

bool markStreamOutputModule(std::string_view module, std::string& out, uint32_t& row) {
  out.clear();
  row = 0;
  ModuleText model(module);
  std::vector<std::string> shaderModel, entry, properties, signatures, outputs;
  std::string entryNode;
  if (!readStageEntry(model, "gs", shaderModel, entryNode, entry) ||
      !model.get(entry[kEntryProperties], properties) || properties.size() % 2 != 0 ||
      !model.get(entry[kEntrySignatures], signatures) || signatures.size() != 3 ||
      !model.get(signatures[1], outputs))
    return false;
  GeometryState state;
  if (!readGeometryState(model, properties, state)) return false;
  const uint32_t vertices = primitiveVertices(state.topology);
  if (vertices == 0 || state.maxVertexCount != vertices || state.streamMask != 1 || state.instanceCount != 1)
    return false;

  uint32_t nextId = 0, freeRow = 0;
  for (const std::string& node : outputs) {
    std::vector<std::string> fields;
    uint32_t id = 0, rows = 0, startRow = 0;
    if (!model.get(node, fields) || fields.size() != kSignatureFieldCount ||
        !value32(fields[kSignatureId], id) || id == kInvalidId || !value32(fields[kSignatureRows], rows) ||
        !value32(fields[kSignatureStartRow], startRow) || startRow >= kSignatureRowCount ||
        rows > kSignatureRowCount - startRow)
      return false;
    nextId = std::max(nextId, id + 1);
    freeRow = std::max(freeRow, startRow + rows);
  }
  // An id one past 0xFFFFFFFE would be the invalid id itself.
  if (freeRow >= kSignatureRowCount || nextId == kInvalidId) return false;

  std::vector<SignatureElement> streamBefore;
  if (model.has("!dx.viewIdState") && !streamOutputs(model, 0, streamBefore)) return false;
  std::string name = "ORQ_STREAM_VALID";
  name.append(lettersToAbsent(module, name, 'X'), 'X');
  const std::string id = std::to_string(nextId);
  const std::string indices = model.add({"i32 0"});
  if (indices.empty()) return false;
  const std::string element = model.add({"i32 " + id, metadataString(name), "i8 5", "i8 0", indices, "i8 0",
                                         "i32 1", "i8 1", "i32 " + std::to_string(freeRow), "i8 0", "null"});
  if (element.empty()) return false;
  outputs.push_back(element);
  // Metadata tuples are uniqued: a shader whose inputs and outputs are the
  // same elements names one list for both, and the marker belongs to the
  // outputs alone.
  if (signatures[0] == signatures[1] || signatures[2] == signatures[1]) {
    signatures[1] = model.add(outputs);
    if (signatures[1].empty()) return false;
    model.set(entry[kEntrySignatures], signatures);
  } else {
    model.set(signatures[1], outputs);
  }
  if (!followGeometryStream(model, 0, streamBefore)) return false;

  const std::string store = "  call void @dx.op.storeOutput.i32(i32 5, i32 " + id + ", i32 0, i8 0, i32 1)\n";
  bool emitted = false;
  for (std::string& line : model.lines) {
    if (!contains(line, "@dx.op.emit")) continue;
    RawCall call;
    if (!rawCall(line, call) ||
        (call.callee != "@dx.op.emitStream" && call.callee != "@dx.op.emitThenCutStream"))
      continue;
    uint32_t stream = 0;
    if (call.args.size() != 2 || !value8(call.args[1], stream) || stream != 0) return false;
    line.insert(0, store);
    emitted = true;
  }
  if (!emitted) return false;

  std::string declarations;
  if (!declareOnce(declarations, module, "@dx.op.storeOutput.i32",
                   "void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) nounwind"))
    return false;
  if (!renderWithDeclarations(module, model, {}, declarations, out)) return false;
  row = freeRow;
  return true;
}

bool projectStreamOutputInstanceModule(std::string_view module, std::string& out) {
  out.clear();
  ModuleText model(module);
  std::vector<std::string> shaderModel, entry, signatures, inputs;
  std::string entryNode;
  uint32_t minor = 0;
  if (!readStageEntry(model, "vs", shaderModel, entryNode, entry) || !value32(shaderModel[2], minor))
    return false;
  if (entry[kEntrySignatures] == "null") return true;
  if (!model.get(entry[kEntrySignatures], signatures) || signatures.size() != 3) return false;
  if (signatures[0] == "null") return true;
  if (!model.get(signatures[0], inputs)) return false;
  std::set<uint32_t> instanceIds;
  for (const std::string& node : inputs) {
    std::vector<std::string> fields;
    uint32_t id = 0, kind = 0;
    if (!model.get(node, fields) || fields.size() != kSignatureFieldCount ||
        !value32(fields[kSignatureId], id) || !value8(fields[kSignatureKind], kind))
      return false;
    if (kind == semantic::instanceId) instanceIds.insert(id);
  }
  if (instanceIds.empty()) return true;
  const std::string& functionField = entry[kEntryFunction];
  const size_t at = functionField.find('@');
  if (at == std::string::npos) return false;
  const std::string opening = functionField.substr(at) + "(";

  const FreshNames names(module, "orq.stream.instance.");
  const std::string offset = names.value("offset");
  bool inside = false;
  size_t insertAt = model.lines.size();
  uint32_t rewritten = 0;
  for (size_t n = 0; n < model.lines.size(); ++n) {
    std::string& line = model.lines[n];
    const std::string_view code = rawCode(line);
    if (startsWith(code, "define ")) {
      inside = contains(code, opening);
      continue;
    }
    if (code == "}") {
      inside = false;
      continue;
    }
    if (inside && insertAt == model.lines.size() && !code.empty() && code.back() != ':') insertAt = n;
    if (!contains(code, "@dx.op.loadInput.i32")) continue;
    RawCall call;
    if (!rawCall(line, call) || call.callee != "@dx.op.loadInput.i32" || call.args.size() != 5) continue;
    uint32_t id = 0;
    if (!value32(call.args[1], id)) return false;
    if (!instanceIds.contains(id)) continue;
    // The constant is loaded in the entry only; a helper function reading
    // the id would need it passed in.
    if (!inside || call.result.empty()) return false;
    const std::string raw = names.value(std::to_string(rewritten++));
    line = rawRender(call, call.args, raw, true) + "  " + call.result + " = add i32 " + raw + ", " + offset;
  }
  if (rewritten == 0) return true;
  if (insertAt == model.lines.size()) return false;

  std::string types, declarations, code, data;
  if (!driverConstantLoad(model, entry, module, names.prefix(), "ORQ_StreamOutputInstance",
                          kStreamOutputInstanceSpace, 1, minor, types, declarations, code, data, 0))
    return false;
  model.set(entryNode, entry);
  code += "  " + offset + " = extractvalue %dx.types.CBufRet.i32 " + data + ", 0\n";
  model.lines[insertAt].insert(0, code);
  return renderWithDeclarations(module, model, types, declarations, out);
}

}  // namespace orq::ddi
