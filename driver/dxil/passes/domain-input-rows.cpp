// Domain shaders that pick a control-point input row at run time: the host
// reads inputs only at constant rows, so each such read becomes a read of
// every row of its element and a select of the requested one.
#include <set>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/signature-rows-internal.h"
#include "driver/dxil/passes/signature-rows.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

// Where loadInput names its element, row and column among its arguments,
// and how many it has, read before a call is matched.
const size_t kLoadElement = operandPosition(DxilOp::LoadInput, OperandRole::element);
const size_t kLoadRow = operandPosition(DxilOp::LoadInput, OperandRole::row);
const size_t kLoadColumn = operandPosition(DxilOp::LoadInput, OperandRole::column);
const size_t kLoadArguments = dxilArgumentCount(DxilOp::LoadInput);

// The domain shader's entry and its input elements by id.
bool readDomainInputs(const MetadataIndex& metadata, rows::RowElements& inputs) {
  ShaderModel model;
  EntryPoint entry;
  EntrySignatures signatures;
  if (!readShaderModel(metadata, model) || model.kind != "ds" || !readEntryPoint(metadata, entry))
    return decline("the module is no domain shader with a single entry");
  if (!readEntrySignatures(metadata, entry, signatures) || signatures[SignatureKind::input] == "null")
    return decline("the shader has no readable input signature");
  return rows::readRowElements(metadata, entry, SignatureKind::input, inputs) ||
         decline("an input element does not read, lies outside 32 rows of 4 columns, or shares its id");
}

// The lines that replace one read at a run-time row: row 0, then each
// further row with a compare and a select over the rows before it; the
// last select (or, for one row, the load) takes the call's own result.
std::string selectedRowLoads(const DxilCall& call, const rows::RowElement& element, const FreshNames& names,
                             std::uint64_t number) {
  const RawCall& raw = call.raw;
  const std::string row(readOperand(raw.args[kLoadRow]).value);
  const std::string base = decimal(number) + ".";
  std::vector<std::string_view> args = raw.args;
  std::string loadRow;
  auto load = [&](std::uint32_t r, std::string_view result) {
    loadRow = integerOperand("i32", r);
    args[kLoadRow] = loadRow;
    return rawRender(raw, args, result, true);
  };
  const std::uint32_t last = element.rows - 1;
  std::string previous = names.value(base + "value.0");
  std::string text = load(0, last == 0 ? raw.result : previous);
  for (std::uint32_t r = 1; r <= last; ++r) {
    const std::string index = decimal(r);
    const std::string value = names.value(base + "value." + index);
    const std::string test = names.value(base + "row." + index);
    const std::string selected =
        r == last ? std::string(raw.result) : names.value(base + "selected." + index);
    text += load(r, value);
    text += concat({"  ", test, " = ", compare("eq", "i32", row, index), "\n"});
    text += concat({"  ", selected, " = ", select(test, raw.type, value, previous), "\n"});
    previous = selected;
  }
  return text;
}

// How a line reads an input.
enum class LoadForm : std::uint8_t {
  none,         // not a read of an input
  constantRow,  // at a constant row: the host reads it as it is
  runTimeRow,   // a typed read at a run-time row
  malformed,    // a call of loadInput's function that does not read as it
};

// Reads at a constant row are checked from the raw call; only those at a
// run-time row, which the pass rewrites, are matched in full.
LoadForm readLoad(std::string_view line, std::string_view callee, DxilCall& call) {
  RawCall& raw = call.raw;
  if (!contains(line, callee) || !rawCall(line, raw) || !startsWith(raw.callee, callee))
    return LoadForm::none;
  if (raw.args.size() != kLoadArguments || raw.result.empty()) return LoadForm::malformed;
  if (readOperand(raw.args[kLoadRow]).u32()) {
    const bool named = namedDxilOp(raw) == DxilOp::LoadInput && readOperand(raw.args[kLoadElement]).u32() &&
                       readOperand(raw.args[kLoadColumn]).u32();
    return named ? LoadForm::constantRow : LoadForm::malformed;
  }
  if (!matchParsedCall(call) || call.op != DxilOp::LoadInput) return LoadForm::malformed;
  return LoadForm::runTimeRow;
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
  std::set<std::uint32_t> rewritten;
  const std::string callee = dxilCallee(DxilOp::LoadInput, "") + ".";
  DxilCall call;
  for (size_t n = 0; n < model.lines.size(); ++n) {
    const LoadForm form = readLoad(model.lines[n], callee, call);
    if (form == LoadForm::none || form == LoadForm::constantRow) continue;
    if (form == LoadForm::malformed)
      return decline("an input read is not a loadInput call of the operation's form with a result");
    std::optional<std::uint32_t> id = readOperand(call.raw.args[kLoadElement]).u32(),
                                 column = readOperand(call.raw.args[kLoadColumn]).u32();
    if (!id || !column) return decline("an input read names its element or column by a run-time value");
    auto input = inputs.find(*id);
    if (input == inputs.end() || *column >= input->second.columns)
      return decline("an input read names an element or column the signature lacks");
    if (!readOperand(call.raw.args[kLoadRow]).isName() || !rows::isRowValueType(call.raw.type))
      return decline("an input read's row is no named value, or its type is not one the pass selects");
    // An empty line after the rewritten code shows a reader of the module
    // where the pass worked.
    edits.replace(n, selectedRowLoads(call, input->second, names, names.next()) + "\n");
    rewritten.insert(*id);
  }
  if (rewritten.empty()) return decline("the shader reads no control-point input at a run-time row");

  for (std::uint32_t id : rewritten)
    if (!rows::dropDynamicIndexMask(metadata, edits, inputs.at(id)))
      return decline("a rewritten element's properties do not read");
  return edits.render(out) || decline("the edits do not apply");
}

}  // namespace orq::ddi
