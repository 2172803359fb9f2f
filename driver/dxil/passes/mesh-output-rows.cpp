// Mesh shaders that pick a vertex or primitive output row at run time: the
// host stores outputs only at constant rows, so each such store calls an
// internal function that switches on the row and stores at a constant one.
#include <set>
#include <tuple>
#include <utility>

#include "driver/dxil/fresh-names.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/passes/signature-rows-internal.h"
#include "driver/dxil/passes/signature-rows.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

// The two outputs of a mesh shader, numbered as their store opcodes count
// them from kStoreOpcodeBase; each lives in its own signature.
enum class MeshOutput : uint32_t {
  vertex = 1,
  primitive = 2
};
constexpr uint32_t kStoreOpcodeBase = 170;

constexpr std::string_view kStoreVertexOutput = "@dx.op.storeVertexOutput.";
constexpr std::string_view kStorePrimitiveOutput = "@dx.op.storePrimitiveOutput.";

SignatureKind signatureOf(MeshOutput output) {
  return output == MeshOutput::vertex ? SignatureKind::output : SignatureKind::patchConstant;
}

// The arguments of a store call.
enum StoreArgument : size_t {
  kStoreOpcode,
  kStoreElement,
  kStoreRow,
  kStoreColumn,
  kStoreValue,
  kStoreIndex,
  kStoreArgumentCount
};

// A store at a run-time row, found before the module's metadata is read.
struct Store {
  size_t line = 0;
  RawCall call;
  MeshOutput output = MeshOutput::vertex;
};

// The kind of output the call stores, or none for other lines.
bool storeOutput(const std::string& line, RawCall& call, MeshOutput& output) {
  if (!contains(line, "Output.") || !rawCall(line, call)) return false;
  if (startsWith(call.callee, kStoreVertexOutput)) {
    output = MeshOutput::vertex;
    return true;
  }
  if (startsWith(call.callee, kStorePrimitiveOutput)) {
    output = MeshOutput::primitive;
    return true;
  }
  return false;
}

// The mesh shader's vertex and primitive output elements, keyed by output
// and element id.
using MeshElements = std::map<std::pair<MeshOutput, uint32_t>, rows::RowElement>;

bool readMeshOutputs(const MetadataIndex& metadata, MeshElements& elements) {
  ShaderModel model;
  EntryPoint entry;
  std::vector<std::string> lists;
  if (!readShaderModel(metadata, model) || model.kind != "ms" || !readEntryPoint(metadata, entry) ||
      entry.signatures == "null" || !metadata.get(entry.signatures, lists) || lists.size() != 3)
    return false;
  for (MeshOutput output : {MeshOutput::vertex, MeshOutput::primitive}) {
    rows::RowElements signature;
    if (!rows::readRowElements(metadata, entry, signatureOf(output), signature)) return false;
    for (auto& [id, element] : signature) elements.emplace(std::pair{output, id}, std::move(element));
  }
  return true;
}

// The function that stores `value` at the row it is given, for one callee,
// element, column and value type; a row past the element stores nothing.
std::string rowSwitchFunction(const std::string& name, const RawCall& call, const std::string& type,
                              uint32_t rowCount) {
  std::string text = "define internal void " + name + "(i32 %row, " + type +
                     " %value, i32 %element) alwaysinline {\nentry:\n  switch i32 %row, label %done [\n";
  for (uint32_t r = 0; r < rowCount; ++r)
    text += "    i32 " + std::to_string(r) + ", label %row." + std::to_string(r) + "\n";
  text += "  ]\n";
  std::vector<std::string> args = call.args;
  args[kStoreValue] = type + " %value";
  args[kStoreIndex] = "i32 %element";
  for (uint32_t r = 0; r < rowCount; ++r) {
    args[kStoreRow] = "i32 " + std::to_string(r);
    text += "row." + std::to_string(r) + ":\n" + rawRender(call, args, "", false) + "  br label %done\n";
  }
  return text + "done:\n  ret void\n}\n";
}

}  // namespace

bool projectMeshOutputRowsModule(std::string_view module, std::string& out, bool& needed) {
  out.clear();
  needed = false;
  ModuleText model(module);
  std::vector<Store> stores;
  {
    Store store;
    for (size_t n = 0; n < model.lines.size(); ++n) {
      if (!storeOutput(model.lines[n], store.call, store.output)) continue;
      uint32_t row = 0;
      if (store.call.args.size() != kStoreArgumentCount) {
        needed = true;
        return false;
      }
      if (value32(store.call.args[kStoreRow], row)) continue;
      needed = true;
      store.line = n;
      stores.push_back(store);
    }
  }
  if (stores.empty()) return false;

  MetadataIndex metadata(model);
  MeshElements elements;
  if (!readMeshOutputs(metadata, elements)) return false;

  FreshNames names(module, "orq.mesh.output.");
  ModuleEdits edits(model);
  std::map<std::tuple<std::string, uint32_t, uint32_t, std::string>, std::string> functions;
  std::set<std::pair<MeshOutput, uint32_t>> rewritten;
  for (const Store& store : stores) {
    const RawCall& call = store.call;
    const std::vector<std::string>& args = call.args;
    uint32_t opcode = 0, id = 0, column = 0;
    if (call.type != "void" || !call.result.empty() || !value32(args[kStoreOpcode], opcode) ||
        opcode != kStoreOpcodeBase + static_cast<uint32_t>(store.output) ||
        !value32(args[kStoreElement], id) || !value8(args[kStoreColumn], column) ||
        !rows::isNamedRow(args[kStoreRow]) || !startsWith(args[kStoreIndex], "i32 "))
      return false;
    auto element = elements.find({store.output, id});
    size_t space = args[kStoreValue].find(' ');
    if (element == elements.end() || column >= element->second.columns || space == std::string::npos)
      return false;
    const std::string type = args[kStoreValue].substr(0, space);
    if (!rows::isRowValueType(type)) return false;

    auto [function, added] = functions.try_emplace({call.callee, id, column, type});
    if (added) {
      function->second = names.global(std::to_string(functions.size() - 1));
      edits.defineFunction(function->second,
                           rowSwitchFunction(function->second, call, type, element->second.rows));
    }
    RawCall switched = call;
    switched.callee = function->second;
    // An empty line after the rewritten code shows a reader of the module
    // where the pass worked.
    edits.replace(
        store.line,
        rawRender(switched, {args[kStoreRow], args[kStoreValue], args[kStoreIndex]}, "", true) + "\n");
    rewritten.insert({store.output, id});
  }

  for (const auto& key : rewritten)
    if (!rows::dropDynamicIndexMask(metadata, edits, elements.at(key))) return false;
  return edits.render(out);
}

}  // namespace orq::ddi
