// Mesh shaders that pick a vertex or primitive output row at run time: the
// host stores outputs only at constant rows, so each such store calls an
// internal function that switches on the row and stores at a constant one.
#include <set>
#include <tuple>
#include <utility>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/signature-rows-internal.h"
#include "driver/dxil/passes/signature-rows.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

// The vertex or primitive a mesh output store writes.
OperandRole storedIndex(DxilOp store) {
  return store == DxilOp::StoreVertexOutput ? OperandRole::vertex : OperandRole::primitive;
}

// The two outputs of a mesh shader, each in its own signature.
constexpr DxilOp kStores[] = {DxilOp::StoreVertexOutput, DxilOp::StorePrimitiveOutput};

// How many arguments each store has and where it names its row, read
// before a call is matched.
struct StoreShape {
  size_t arguments;
  size_t element;
  size_t row;
  size_t column;
};
StoreShape storeShape(DxilOp store) {
  return {dxilArgumentCount(store), operandPosition(store, OperandRole::element),
          operandPosition(store, OperandRole::row), operandPosition(store, OperandRole::column)};
}
const StoreShape kStoreShapes[] = {storeShape(kStores[0]), storeShape(kStores[1])};

SignatureKind signatureOf(DxilOp store) {
  return store == DxilOp::StoreVertexOutput ? SignatureKind::output : SignatureKind::patchConstant;
}

// How a line stores an output.
enum class StoreForm : std::uint8_t {
  none,         // not a store of an output
  constantRow,  // at a constant row: the host takes it as it is
  runTimeRow,   // a typed store at a run-time row
  malformed,    // a store call that does not read as its operation
};

// A store at a run-time row, found before the module's metadata is read.
struct Store {
  size_t line = 0;
  DxilCall call;
};

StoreForm readStore(std::string_view line, DxilCall& call) {
  RawCall& raw = call.raw;
  if (!contains(line, "Output.") || !rawCall(line, raw)) return StoreForm::none;
  const DxilOp* store = nullptr;
  for (const DxilOp& op : kStores)
    if (!store && namesDxilFunction(raw.callee, op, '.')) store = &op;
  if (!store) return StoreForm::none;
  // A store of the wrong shape is refused, but one at a constant row is the
  // host's to take as it is: only stores at a run-time row are matched in
  // full.
  const StoreShape& shape = kStoreShapes[store - kStores];
  if (raw.args.size() != shape.arguments) return StoreForm::malformed;
  if (readOperand(raw.args[shape.row]).u32()) return StoreForm::constantRow;
  if (!matchParsedCall(call)) return StoreForm::malformed;
  return call.op == kStores[0] || call.op == kStores[1] ? StoreForm::runTimeRow : StoreForm::malformed;
}

// The mesh shader's vertex and primitive output elements, keyed by store
// operation and element id.
using MeshElements = std::map<std::pair<DxilOp, std::uint32_t>, rows::RowElement>;

bool readMeshOutputs(const MetadataIndex& metadata, MeshElements& elements) {
  ShaderModel model;
  EntryPoint entry;
  EntrySignatures signatures;
  if (!readShaderModel(metadata, model) || model.kind != "ms" || !readEntryPoint(metadata, entry))
    return decline("the module is no mesh shader with a single entry");
  if (!readEntrySignatures(metadata, entry, signatures) || signatures.node == "null")
    return decline("the shader's signatures do not read");
  for (DxilOp store : kStores) {
    rows::RowElements signature;
    if (!rows::readRowElements(metadata, entry, signatureOf(store), signature))
      return decline("an output element does not read, lies outside 32 rows of 4 columns, or shares its id");
    for (auto& [id, element] : signature) elements.emplace(std::pair{store, id}, std::move(element));
  }
  return true;
}

// The function that stores `value` at the row it is given, for one callee,
// element, column and value type; a row past the element stores nothing.
std::string rowSwitchFunction(const std::string& name, const DxilCall& store, const std::string& type,
                              std::uint32_t rowCount) {
  const RawCall& call = store.raw;
  std::string text = "define internal void " + name + "(i32 %row, " + type +
                     " %value, i32 %element) alwaysinline {\nentry:\n  switch i32 %row, label %done [\n";
  for (std::uint32_t r = 0; r < rowCount; ++r)
    text += "    " + integerOperand("i32", r) + ", label %row." + decimal(r) + "\n";
  text += "  ]\n";
  std::vector<std::string> args(call.args.begin(), call.args.end());
  args[operandPosition(store.op, OperandRole::value)] = type + " %value";
  args[operandPosition(store.op, storedIndex(store.op))] = "i32 %element";
  const size_t row = operandPosition(store.op, OperandRole::row);
  for (std::uint32_t r = 0; r < rowCount; ++r) {
    args[row] = integerOperand("i32", r);
    text += "row." + decimal(r) + ":\n" + rawRender(call, args, "", false) + "  br label %done\n";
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
    // Every store is parsed into one record, which keeps its strings'
    // storage; only those at a run-time row are kept.
    DxilCall call;
    for (size_t n = 0; n < model.lines.size(); ++n) {
      const StoreForm form = readStore(model.lines[n], call);
      if (form == StoreForm::none || form == StoreForm::constantRow) continue;
      needed = true;
      if (form == StoreForm::malformed)
        return decline("an output store is not a call of the operation's form");
      stores.push_back({n, call});
    }
  }
  if (stores.empty()) return decline("the shader stores no output at a run-time row");

  MetadataIndex metadata(model);
  MeshElements elements;
  if (!readMeshOutputs(metadata, elements)) return false;

  FreshNames names(module, "orq.mesh.output.");
  ModuleEdits edits(model);
  std::map<std::tuple<std::string, std::uint32_t, std::uint32_t, std::string>, std::string> functions;
  std::set<std::pair<DxilOp, std::uint32_t>> rewritten;
  for (const Store& store : stores) {
    const DxilCall& call = store.call;
    const StoreShape& shape = kStoreShapes[call.op == kStores[0] ? 0 : 1];
    std::optional<std::uint32_t> id = readOperand(call.raw.args[shape.element]).u32(),
                                 column = readOperand(call.raw.args[shape.column]).u32();
    if (!call.raw.result.empty() || !id || !column || !readOperand(call.raw.args[shape.row]).isName())
      return decline("an output store has a result, or a run-time element, column or unnamed row");
    auto element = elements.find({call.op, *id});
    if (element == elements.end() || *column >= element->second.columns)
      return decline("an output store names an element or column its signature lacks");
    const std::string type(call.operand(OperandRole::value).type);
    if (!rows::isRowValueType(type)) return decline("an output store's type is not one the pass switches");

    auto [function, added] = functions.try_emplace({std::string(call.raw.callee), *id, *column, type});
    if (added) {
      function->second = names.global(decimal(functions.size() - 1));
      edits.defineFunction(function->second,
                           rowSwitchFunction(function->second, call, type, element->second.rows));
    }
    // The call as it is rendered: its type and suffix, the switch's callee;
    // the operands are given apart.
    RawCall switched;
    switched.type = call.raw.type;
    switched.callee = function->second;
    switched.suffix = call.raw.suffix;
    // An empty line after the rewritten code shows a reader of the module
    // where the pass worked.
    edits.replace(store.line, rawRender(switched,
                                        {std::string(call.operandText(OperandRole::row)),
                                         std::string(call.operandText(OperandRole::value)),
                                         std::string(call.operandText(storedIndex(call.op)))},
                                        "", true) +
                                  "\n");
    rewritten.insert({call.op, *id});
  }

  for (const auto& key : rewritten)
    if (!rows::dropDynamicIndexMask(metadata, edits, elements.at(key)))
      return decline("a rewritten element's properties do not read");
  return edits.render(out) || decline("the edits do not apply");
}

}  // namespace orq::ddi
