// Domain shaders that pick a control-point input row at run time: the host
// reads inputs only at constant rows, so each such read becomes a read of
// every row of its element and a select of the requested one.
#include <set>

#include "driver/dxil/fresh-names.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/passes/signature-rows-internal.h"
#include "driver/dxil/passes/signature-rows.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

constexpr std::string_view kLoadInput = "@dx.op.loadInput.";
constexpr uint32_t kLoadInputOpcode = 4;

// The arguments of a loadInput call.
enum LoadArgument : size_t {
  kLoadOpcode,
  kLoadElement,
  kLoadRow,
  kLoadColumn,
  kLoadControlPoint,
  kLoadArgumentCount
};

// The domain shader's entry and its input elements by id.
bool readDomainInputs(const MetadataIndex& metadata, rows::RowElements& inputs) {
  ShaderModel model;
  EntryPoint entry;
  std::vector<std::string> lists;
  if (!readShaderModel(metadata, model) || model.kind != "ds" || !readEntryPoint(metadata, entry) ||
      entry.signatures == "null" || !metadata.get(entry.signatures, lists) || lists.size() != 3 ||
      lists[static_cast<size_t>(SignatureKind::input)] == "null")
    return false;
  return rows::readRowElements(metadata, entry, SignatureKind::input, inputs);
}

// The lines that replace one read at a run-time row: row 0, then each
// further row with a compare and a select over the rows before it; the
// last select (or, for one row, the load) takes the call's own result.
std::string selectedRowLoads(const RawCall& call, const rows::RowElement& element, const FreshNames& names,
                             uint64_t number) {
  const std::string row = call.args[kLoadRow].substr(4);
  const std::string base = std::to_string(number) + ".";
  std::vector<std::string> args = call.args;
  auto load = [&](uint32_t r, std::string_view result) {
    args[kLoadRow] = "i32 " + std::to_string(r);
    return rawRender(call, args, result, true);
  };
  const uint32_t last = element.rows - 1;
  std::string previous = names.value(base + "value.0");
  std::string text = load(0, last == 0 ? call.result : previous);
  for (uint32_t r = 1; r <= last; ++r) {
    const std::string index = std::to_string(r);
    const std::string value = names.value(base + "value." + index);
    const std::string test = names.value(base + "row." + index);
    const std::string selected = r == last ? call.result : names.value(base + "selected." + index);
    text += load(r, value);
    text += "  " + test + " = icmp eq i32 " + row + ", " + index + "\n";
    text += "  " + selected + " = select i1 " + test + ", " + call.type + " " + value + ", " + call.type +
            " " + previous + "\n";
    previous = selected;
  }
  return text;
}

}  // namespace

bool projectDomainInputRowsModule(std::string_view module, std::string& out) {
  out.clear();
  ModuleText model(module);
  MetadataIndex metadata(model);
  rows::RowElements inputs;
  if (!readDomainInputs(metadata, inputs)) return false;

  FreshNames names(module, "orq.domain.input.");
  ModuleEdits edits(model);
  std::set<uint32_t> rewritten;
  RawCall call;
  for (size_t n = 0; n < model.lines.size(); ++n) {
    const std::string& line = model.lines[n];
    if (!contains(line, kLoadInput) || !rawCall(line, call) || !startsWith(call.callee, kLoadInput)) continue;
    uint32_t opcode = 0, id = 0, column = 0, row = 0;
    if (call.args.size() != kLoadArgumentCount || call.result.empty() ||
        !value32(call.args[kLoadOpcode], opcode) || opcode != kLoadInputOpcode ||
        !value32(call.args[kLoadElement], id) || !value8(call.args[kLoadColumn], column))
      return false;
    if (value32(call.args[kLoadRow], row)) continue;
    auto input = inputs.find(id);
    if (input == inputs.end() || column >= input->second.columns || !rows::isNamedRow(call.args[kLoadRow]) ||
        !rows::isRowValueType(call.type))
      return false;
    // An empty line after the rewritten code shows a reader of the module
    // where the pass worked.
    edits.replace(n, selectedRowLoads(call, input->second, names, names.next()) + "\n");
    rewritten.insert(id);
  }
  if (rewritten.empty()) return false;

  for (uint32_t id : rewritten)
    if (!rows::dropDynamicIndexMask(metadata, edits, inputs.at(id))) return false;
  return edits.render(out);
}

}  // namespace orq::ddi
