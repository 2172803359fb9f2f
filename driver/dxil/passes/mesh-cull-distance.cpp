// The host culls mesh-shader primitives by SV_CullPrimitive only, not by
// per-vertex cull distances: the shader learns to cull by itself. Every
// thread notes the signs of the distances it stores and the indices of the
// primitives it emits in group-shared memory; once the whole group has
// written them, the threads share the primitives out and write each one's
// SV_CullPrimitive.
#include "driver/dxil/passes/mesh-cull-distance.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "driver/dxil/fresh-names.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/input-packing.h"
#include "driver/dxil/passes/raster-internal.h"

namespace orq::ddi {

using detail::startsWith;

namespace {

constexpr uint32_t kMaxPlanes = 8;
constexpr uint32_t kMaxGroupThreads = 128;
constexpr uint32_t kMaxMeshOutputs = 256;
constexpr uint32_t kComponentF32 = 9;

constexpr uint32_t kSetMeshOutputCounts = 168;
constexpr uint32_t kEmitIndices = 169;
constexpr uint32_t kStoreVertexOutput = 171;
constexpr uint32_t kStorePrimitiveOutput = 172;

// The fields of the mesh-shader state node.
enum MeshStateField : size_t {
  kGroupSize,
  kMaxVertexCount,
  kMaxPrimitiveCount,
  kOutputTopology,
  kPayloadSize,
  kMeshStateFieldCount
};

// Where one cull-distance element's planes sit among all planes.
struct CullElement {
  uint32_t firstPlane = 0;
  uint32_t rows = 0;
  uint32_t columns = 0;
};

// Renames the cull distances of the signature list `list` (node names,
// rewritten in place) to `name`, counting their planes. False for an
// element that does not read or a distance the pass cannot carry.
bool renameCullDistances(ModuleText& model, std::vector<std::string>& list, std::string_view name,
                         std::map<uint32_t, CullElement>& elements, uint32_t& planes) {
  planes = 0;
  for (std::string& node : list) {
    std::vector<std::string> fields;
    uint32_t kind = 0;
    if (!model.get(node, fields) || fields.size() != kSignatureFieldCount ||
        !value8(fields[kSignatureKind], kind))
      return false;
    if (kind != semantic::cullDistance) continue;
    uint32_t id = 0, type = 0, rows = 0, columns = 0;
    if (!value32(fields[kSignatureId], id) || !value8(fields[kSignatureComponentType], type) ||
        type != kComponentF32 || !value32(fields[kSignatureRows], rows) || rows < 1 || rows > kMaxPlanes ||
        !value8(fields[kSignatureColumns], columns) || columns < 1 || columns > 4 ||
        rows * columns > kMaxPlanes - planes || elements.contains(id))
      return false;
    elements[id] = {planes, rows, columns};
    fields[kSignatureName] = metadataString(name);
    fields[kSignatureKind] = "i8 0";
    std::string renamed = model.add(fields);
    if (renamed.empty()) return false;
    node = std::move(renamed);
    planes += rows * columns;
  }
  return planes != 0;
}

// The mesh-shader state as the pass uses it.
struct MeshState {
  uint32_t groupThreads = 1;
  uint32_t maxVertices = 0;
  uint32_t maxPrimitives = 0;
  uint32_t cornerCount = 0;  // vertices per primitive
};

bool readMeshState(const ModuleText& model, const std::string& propertiesNode, MeshState& state) {
  std::vector<std::string> properties;
  if (propertiesNode == "null" || !model.get(propertiesNode, properties) || properties.empty() ||
      properties.size() % 2 != 0)
    return false;
  const std::string* stateNode = nullptr;
  for (size_t k = 0; k < properties.size(); k += 2) {
    uint32_t tag = 0;
    if (!value32(properties[k], tag)) return false;
    if (tag != kMeshStateTag) continue;
    if (stateNode) return false;
    stateNode = &properties[k + 1];
  }
  std::vector<std::string> fields, group;
  uint32_t topology = 0;
  if (!stateNode || !model.get(*stateNode, fields) || fields.size() != kMeshStateFieldCount ||
      !model.get(fields[kGroupSize], group) || group.size() != 3)
    return false;
  for (const std::string& size : group) {
    uint32_t threads = 0;
    if (!value32(size, threads) || threads < 1 || threads > kMaxGroupThreads / state.groupThreads)
      return false;
    state.groupThreads *= threads;
  }
  if (!value32(fields[kMaxVertexCount], state.maxVertices) || state.maxVertices < 1 ||
      state.maxVertices > kMaxMeshOutputs || !value32(fields[kMaxPrimitiveCount], state.maxPrimitives) ||
      state.maxPrimitives < 1 || state.maxPrimitives > kMaxMeshOutputs ||
      !value32(fields[kOutputTopology], topology) || (topology != 1 && topology != 2))
    return false;
  state.cornerCount = topology + 1;
  return true;
}

// The shader's own SV_CullPrimitive, or the one the pass adds to the
// primitive outputs. `explicitCull` says the shader writes it itself.
bool cullPrimitiveOutput(ModuleText& model, std::vector<std::string>& entry, uint32_t& id,
                         bool& explicitCull) {
  std::vector<std::string> signatures, list;
  if (!model.get(entry[kEntrySignatures], signatures) || signatures.size() != 3 ||
      (signatures[2] != "null" && !model.get(signatures[2], list)))
    return false;
  explicitCull = false;
  uint32_t nextId = 0;
  for (const std::string& node : list) {
    std::vector<std::string> fields;
    uint32_t elementId = 0, kind = 0;
    if (!model.get(node, fields) || fields.size() != kSignatureFieldCount ||
        !value32(fields[kSignatureId], elementId) || elementId == kInvalidId ||
        !value8(fields[kSignatureKind], kind))
      return false;
    nextId = std::max(nextId, elementId + 1);
    if (kind != semantic::cullPrimitive) continue;
    uint32_t rows = 0, columns = 0;
    if (explicitCull || !value32(fields[kSignatureRows], rows) || rows != 1 ||
        !value8(fields[kSignatureColumns], columns) || columns != 1)
      return false;
    explicitCull = true;
    id = elementId;
  }
  if (explicitCull) return true;
  if (nextId == kInvalidId) return false;
  id = nextId;
  const std::string indices = model.add({"i32 0"});
  const std::string usage = model.add({"i32 3", "i32 1"});
  if (indices.empty() || usage.empty()) return false;
  const std::string element =
      model.add({"i32 " + std::to_string(id), metadataString("SV_CullPrimitive"), "i8 1", "i8 30", indices,
                 "i8 1", "i32 1", "i8 1", "i32 -1", "i8 -1", usage});
  if (element.empty()) return false;
  list.push_back(element);
  const std::string listNode = model.add(list);
  if (listNode.empty()) return false;
  signatures[2] = listNode;
  model.set(entry[kEntrySignatures], signatures);
  return true;
}

// The generated code of the pass, each line indented and ended.
class MeshCode {
 public:
  explicit MeshCode(std::string& text) : text_(text) {}
  MeshCode& operator()(std::string_view line) {
    text_ += "  ";
    text_ += line;
    text_ += '\n';
    return *this;
  }
  // A store to `array` (of type `type`) at `index`, whose writes at `bound`
  // or past it land in the spare slot `bound`.
  void boundedStore(const std::string& value, const std::string& array, const std::string& type,
                    const std::string& index, const std::string& stored, uint32_t bound) {
    const std::string n = std::to_string(bound);
    (*this)(value + ".valid = icmp ult i32 " + index + ", " + n)(value + ".safe = select i1 " + value +
                                                                 ".valid, i32 " + index + ", i32 " + n)(
        value + ".ptr = getelementptr " + type + ", " + type + " addrspace(3)* " + array + ", i32 0, i32 " +
        value + ".safe")("store i32 " + stored + ", i32 addrspace(3)* " + value + ".ptr, align 4");
  }
  // A load of `array` at an index the caller keeps below its size.
  void load(const std::string& value, const std::string& array, const std::string& type,
            const std::string& index) {
    (*this)(value + ".ptr = getelementptr " + type + ", " + type + " addrspace(3)* " + array +
            ", i32 0, i32 " + index)(value + " = load i32, i32 addrspace(3)* " + value + ".ptr, align 4");
  }

 private:
  std::string& text_;
};

std::string arrayType(uint32_t elements) {
  return "[" + std::to_string(elements) + " x i32]";
}

// The group-shared arrays and the names of one run of the pass.
struct MeshCullPlan {
  MeshState state;
  uint32_t planes = 0;
  uint32_t cullId = 0;
  bool explicitCull = false;
  std::map<uint32_t, CullElement> elements;
  std::string prefix;  // without a sigil
  uint32_t signSlots = 0, indexSlots = 0;
  std::string signs, indices, flags, signsType, indicesType, flagsType, count;

  void name(std::string_view module) {
    prefix = uniquePrefix(module, "orq.mesh.cull.");
    signSlots = state.maxVertices * planes;
    indexSlots = state.maxPrimitives * state.cornerCount;
    signs = "@" + prefix + "signs";
    indices = "@" + prefix + "indices";
    flags = "@" + prefix + "flags";
    signsType = arrayType(signSlots + 1);
    indicesType = arrayType(indexSlots + 1);
    flagsType = arrayType(state.maxPrimitives + 1);
    count = "%" + prefix + "count";
  }
  std::string value(std::string_view word) const { return "%" + prefix + std::string(word); }
};

// What the walk over the entry's body found.
struct BodyFacts {
  uint32_t returns = 0;
  bool countsSet = false;
  bool indicesEmitted = false;
  bool explicitStored = false;
  std::set<uint32_t> stored;
};

// The text after an operand's type ("i32 %x" gives "%x").
std::string operandValue(const std::string& operand, std::string_view type) {
  return operand.substr(type.size());
}

// Rewrites one body line; `added` gets the text that goes after it. False
// for a call the pass must understand but cannot read.
bool rewriteBodyLine(const MeshCullPlan& plan, size_t index, std::string& line, std::string& added,
                     BodyFacts& facts) {
  const std::string_view code = rawCode(line);
  if (code == "ret void") {
    line = "  br label %" + plan.prefix + "finish";
    ++facts.returns;
    return true;
  }
  RawCall call;
  if (!contains(code, "@dx.op.") || !rawCall(line, call)) return true;
  uint32_t opcode = 0;
  if (call.args.empty() || !value32(call.args[0], opcode)) return false;
  const MeshState& state = plan.state;
  const std::string v = plan.value(std::to_string(index));
  MeshCode emit(added);
  if (opcode == kSetMeshOutputCounts && call.callee == "@dx.op.setMeshOutputCounts") {
    if (call.args.size() != 3 || !startsWith(call.args[2], "i32 ")) return false;
    emit("store " + call.args[2] + ", i32* " + plan.count + ", align 4");
    facts.countsSet = true;
    return true;
  }
  if (opcode == kStoreVertexOutput && startsWith(call.callee, "@dx.op.storeVertexOutput.")) {
    uint32_t id = 0, column = 0;
    if (call.args.size() != 6 || !value32(call.args[1], id)) return false;
    auto found = plan.elements.find(id);
    if (found == plan.elements.end()) return true;
    const CullElement& element = found->second;
    if (call.callee != "@dx.op.storeVertexOutput.f32" || !startsWith(call.args[2], "i32 ") ||
        !value8(call.args[3], column) || column >= element.columns || !startsWith(call.args[4], "float ") ||
        !startsWith(call.args[5], "i32 "))
      return false;
    const std::string row = operandValue(call.args[2], "i32 "), vertex = operandValue(call.args[5], "i32 ");
    emit(v + ".rowvalid = icmp ult i32 " + row + ", " + std::to_string(element.rows))(
        v + ".vertexvalid = icmp ult i32 " + vertex + ", " +
        std::to_string(state.maxVertices))(v + ".inrange = and i1 " + v + ".rowvalid, " + v + ".vertexvalid")(
        v + ".plane = mul i32 " + row + ", " + std::to_string(element.columns))(
        v + ".component = add i32 " + v + ".plane, " + std::to_string(element.firstPlane + column))(
        v + ".base = mul i32 " + vertex + ", " + std::to_string(plan.planes))(v + ".index = add i32 " + v +
                                                                              ".base, " + v + ".component")(
        v + ".bounded = select i1 " + v + ".inrange, i32 " + v + ".index, i32 " +
        std::to_string(plan.signSlots))(v + ".negative = fcmp olt " + call.args[4] +
                                        ", 0.000000e+00")(v + ".sign = zext i1 " + v + ".negative to i32");
    emit.boundedStore(v + ".store", plan.signs, plan.signsType, v + ".bounded", v + ".sign", plan.signSlots);
    facts.stored.insert(id);
    return true;
  }
  if (opcode == kEmitIndices && call.callee == "@dx.op.emitIndices") {
    if (call.args.size() != 5 || !startsWith(call.args[1], "i32 ")) return false;
    const std::string primitive = operandValue(call.args[1], "i32 ");
    emit(v + ".inrange = icmp ult i32 " + primitive + ", " + std::to_string(state.maxPrimitives))(
        v + ".base = mul i32 " + primitive + ", " + std::to_string(state.cornerCount));
    for (uint32_t j = 0; j < state.cornerCount; ++j) {
      const std::string& operand = call.args[2 + j];
      if (!startsWith(operand, "i32 ")) return false;
      const std::string vertex = operandValue(operand, "i32 ");
      const std::string w = v + ".vertex" + std::to_string(j);
      emit(w + ".valid = icmp ult i32 " + vertex + ", " + std::to_string(state.maxVertices))(
          w + ".value = select i1 " + w + ".valid, i32 " + vertex + ", i32 0")(
          w + ".index = add i32 " + v + ".base, " + std::to_string(j))(w + ".bounded = select i1 " + v +
                                                                       ".inrange, i32 " + w + ".index, i32 " +
                                                                       std::to_string(plan.indexSlots));
      emit.boundedStore(w + ".store", plan.indices, plan.indicesType, w + ".bounded", w + ".value",
                        plan.indexSlots);
    }
    facts.indicesEmitted = true;
    return true;
  }
  if (plan.explicitCull && opcode == kStorePrimitiveOutput &&
      startsWith(call.callee, "@dx.op.storePrimitiveOutput.")) {
    uint32_t id = 0;
    if (call.args.size() != 6 || !value32(call.args[1], id)) return false;
    if (id != plan.cullId) return true;
    if (call.callee != "@dx.op.storePrimitiveOutput.i32" || call.args[2] != "i32 0" ||
        call.args[3] != "i8 0" || !startsWith(call.args[4], "i32 ") || !startsWith(call.args[5], "i32 "))
      return false;
    // The shader's own flag is combined with the distances at the end.
    line.clear();
    emit.boundedStore(v, plan.flags, plan.flagsType, operandValue(call.args[5], "i32 "),
                      operandValue(call.args[4], "i32 "), state.maxPrimitives);
    facts.explicitStored = true;
  }
  return true;
}

// The block that waits for the group and writes every primitive's cull flag.
std::string finishBlock(const MeshCullPlan& plan) {
  const MeshState& state = plan.state;
  auto q = [&](std::string_view word) { return plan.value(word); };
  const std::string p = plan.prefix;
  const std::string maxPrimitives = std::to_string(state.maxPrimitives);
  std::string text = p + "finish:\n";
  MeshCode emit(text);
  emit("call void @dx.op.barrier(i32 80, i32 9)")(q("thread") +
                                                  " = call i32 @dx.op.flattenedThreadIdInGroup.i32(i32 96)")(
      q("actual") + " = load i32, i32* " + plan.count +
      ", align 4")(q("countvalid") + " = icmp ule i32 " + q("actual") + ", " +
                   maxPrimitives)(q("limit") + " = select i1 " + q("countvalid") + ", i32 " + q("actual") +
                                  ", i32 " + maxPrimitives)("br label %" + p + "loop");
  text += p + "loop:\n";
  emit(q("primitive") + " = phi i32 [ " + q("thread") + ", %" + p + "finish ], [ " + q("next") + ", %" + p +
       "body ]")(q("more") + " = icmp ult i32 " + q("primitive") + ", " +
                 q("limit"))("br i1 " + q("more") + ", label %" + p + "body, label %" + p + "done");
  text += p + "body:\n";
  emit(q("indexbase") + " = mul i32 " + q("primitive") + ", " + std::to_string(state.cornerCount));
  for (uint32_t j = 0; j < state.cornerCount; ++j) {
    const std::string corner = q("v" + std::to_string(j));
    emit(corner + ".index = add i32 " + q("indexbase") + ", " + std::to_string(j));
    emit.load(corner, plan.indices, plan.indicesType, corner + ".index");
    emit(corner + ".valid = icmp ult i32 " + corner + ", " + std::to_string(state.maxVertices))(
        corner + ".safe = select i1 " + corner + ".valid, i32 " + corner +
        ", i32 0")(corner + ".base = mul i32 " + corner + ".safe, " + std::to_string(plan.planes));
  }
  std::string any = "false";
  for (uint32_t c = 0; c < plan.planes; ++c) {
    std::string all = "true";
    for (uint32_t j = 0; j < state.cornerCount; ++j) {
      const std::string sign = q("v" + std::to_string(j)) + ".c" + std::to_string(c);
      emit(sign + ".index = add i32 " + q("v" + std::to_string(j)) + ".base, " + std::to_string(c));
      emit.load(sign, plan.signs, plan.signsType, sign + ".index");
      emit(sign + ".negative = icmp ne i32 " + sign + ", 0")(sign + ".all = and i1 " + all + ", " + sign +
                                                             ".negative");
      all = sign + ".all";
    }
    const std::string next = q("any" + std::to_string(c));
    emit(next + " = or i1 " + any + ", " + all);
    any = next;
  }
  std::string result = any;
  if (plan.explicitCull) {
    emit.load(q("explicit"), plan.flags, plan.flagsType, q("primitive"));
    emit(q("wasculled") + " = icmp ne i32 " + q("explicit") + ", 0")(q("combined") + " = or i1 " + any +
                                                                     ", " + q("wasculled"));
    result = q("combined");
  }
  emit(q("value") + " = zext i1 " + result +
       " to i32")("call void @dx.op.storePrimitiveOutput.i32(i32 172, i32 " + std::to_string(plan.cullId) +
                  ", i32 0, i8 0, i32 " + q("value") + ", i32 " + q("primitive") +
                  ")")(q("next") + " = add i32 " + q("primitive") + ", " +
                       std::to_string(state.groupThreads))("br label %" + p + "loop");
  text += p + "done:\n";
  emit("ret void");
  return text;
}

}  // namespace

bool projectMeshCullDistanceModule(std::string_view module, ShaderStage stage, std::string_view name,
                                   std::string& out) {
  out.clear();
  const bool mesh = stage == ShaderStage::Mesh;
  if (name.empty() || (!mesh && stage != ShaderStage::Pixel)) return false;
  ModuleText model(module);
  std::vector<std::string> list, shaderModel, entries, entry, signatures;
  if (!model.get("!dx.shaderModel", list) || list.size() != 1 || !model.get(list[0], shaderModel) ||
      shaderModel.size() != 3 || shaderModel[0] != metadataString(mesh ? "ms" : "ps"))
    return false;
  if (!model.get("!dx.entryPoints", entries) || entries.size() != 1 || !model.get(entries[0], entry) ||
      entry.size() != kEntryFieldCount || entry[kEntrySignatures] == "null" ||
      !model.get(entry[kEntrySignatures], signatures) || signatures.size() != 3)
    return false;
  const std::string listNode = signatures[mesh ? 1 : 0];
  if (listNode == "null" || !model.get(listNode, list)) return false;

  MeshCullPlan plan;
  bool native = false;
  if (!renameCullDistances(model, list, name, plan.elements, plan.planes) ||
      !shaderNativeLowPrecision(model, entry, native))
    return false;
  // The list names the renamed elements before they are repacked, so that
  // the view-ID state follows them from their old rows.
  model.set(listNode, list);
  if (!repackProjectedInputSignature(model, list, native)) return false;
  if (!mesh) {
    out = model.render();
    return true;
  }

  if (!readMeshState(model, entry[kEntryProperties], plan.state) ||
      !cullPrimitiveOutput(model, entry, plan.cullId, plan.explicitCull))
    return false;
  plan.name(module);

  // The entry must be the module's only function: the signs and indices are
  // written where the entry stores them, not in helpers it calls.
  const std::string& functionField = entry[kEntryFunction];
  const size_t at = functionField.find('@');
  if (at == std::string::npos) return false;
  const std::string opening = functionField.substr(at) + "(";
  size_t define = model.lines.size();
  for (size_t n = 0; n < model.lines.size(); ++n) {
    const std::string_view code = rawCode(model.lines[n]);
    if (!startsWith(code, "define ")) continue;
    if (define != model.lines.size() || !contains(code, opening)) return false;
    define = n;
  }
  if (define == model.lines.size()) return false;
  size_t close = define + 1;
  while (close < model.lines.size() && rawCode(model.lines[close]) != "}") ++close;
  if (close == model.lines.size() || close == define + 1) return false;

  BodyFacts facts;
  std::string added;
  for (size_t n = define + 1; n < close; ++n) {
    added.clear();
    if (!rewriteBodyLine(plan, n, model.lines[n], added, facts)) return false;
    if (added.empty()) continue;
    added.pop_back();  // render() ends the line
    model.lines[n] += '\n';
    model.lines[n] += added;
  }
  if (!facts.indicesEmitted || !facts.countsSet || facts.returns == 0 ||
      facts.stored.size() != plan.elements.size() || (plan.explicitCull && !facts.explicitStored))
    return false;

  // The count starts at 0 before the first instruction, or after the
  // function's opening label.
  const std::string countCode =
      "  " + plan.count + " = alloca i32, align 4\n  store i32 0, i32* " + plan.count + ", align 4";
  size_t first = define + 1;
  while (first < close && rawCode(model.lines[first]).empty()) ++first;
  if (first < close && rawCode(model.lines[first]).ends_with(':'))
    model.lines[first] += "\n" + countCode;
  else
    model.lines[first].insert(0, countCode + "\n");

  std::string globals = plan.signs + " = addrspace(3) global " + plan.signsType + " undef, align 4\n" +
                        plan.indices + " = addrspace(3) global " + plan.indicesType + " undef, align 4\n";
  if (plan.explicitCull)
    globals += plan.flags + " = addrspace(3) global " + plan.flagsType + " undef, align 4\n";
  model.lines[define].insert(0, globals);
  model.lines[close].insert(0, finishBlock(plan));

  std::string declarations;
  if (!declareOnce(declarations, module, "@dx.op.barrier", "void @dx.op.barrier(i32, i32) nounwind") ||
      !declareOnce(declarations, module, "@dx.op.flattenedThreadIdInGroup.i32",
                   "i32 @dx.op.flattenedThreadIdInGroup.i32(i32) nounwind readnone") ||
      !declareOnce(declarations, module, "@dx.op.storePrimitiveOutput.i32",
                   "void @dx.op.storePrimitiveOutput.i32(i32, i32, i32, i8, i32, i32) nounwind"))
    return false;
  size_t declareAt = close + 1;
  while (declareAt < model.lines.size()) {
    const std::string_view code = rawCode(model.lines[declareAt]);
    if (startsWith(code, "attributes ") || startsWith(code, "!")) break;
    ++declareAt;
  }
  if (!declarations.empty()) {
    if (declareAt < model.lines.size()) {
      model.lines[declareAt].insert(0, declarations);
    } else {
      declarations.pop_back();
      model.lines.push_back(std::move(declarations));
    }
  }
  std::string result = model.render();
  out = std::move(result);
  return true;
}

}  // namespace orq::ddi
