// The guard band of vertex positions: x and y are scaled by a quarter, so
// that the host's smaller guard band clips where D3D's would, and the
// viewport scaled to match restores the picture.
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/feature-passes.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

namespace {

// The scale of x and y: 0.25.
constexpr std::string_view kGuardBandScale = "2.500000e-01";
// Columns x and y of the position are scaled.
constexpr std::uint32_t kScaledColumns = kComponentY + 1;
// An output store's arguments, read by role before the call is matched.
const size_t kStoreArguments = dxilArgumentCount(DxilOp::StoreOutput);
const size_t kStoreElement = operandPosition(DxilOp::StoreOutput, OperandRole::element);
const size_t kStoreRow = operandPosition(DxilOp::StoreOutput, OperandRole::row);
const size_t kStoreColumn = operandPosition(DxilOp::StoreOutput, OperandRole::column);
const size_t kStoreValue = operandPosition(DxilOp::StoreOutput, OperandRole::value);

// The id of the one four-column position output.
bool positionOutput(const std::vector<SignatureElement>& outputs, std::uint32_t& id) {
  bool found = false;
  for (const SignatureElement& element : outputs) {
    if (element.semanticKind != semantic::position) continue;
    if (found || element.rows != 1 || element.columns != kRegisterComponents) return false;
    found = true;
    id = element.id;
  }
  return found;
}

}  // namespace

bool guardBandPositionModule(std::string_view module, std::string& out) {
  out.clear();
  ModuleText model(module);
  MetadataIndex metadata(model);
  ShaderModel shaderModel;
  EntryPoint entry;
  std::vector<SignatureElement> outputs;
  if (!readShaderModel(metadata, shaderModel) || shaderModel.kind != "vs")
    return decline("not a vertex shader");
  if (!readEntryPoint(metadata, entry) || !readSignature(metadata, entry, SignatureKind::output, outputs) ||
      outputs.empty())
    return decline("the entry's output signature does not read");
  std::uint32_t position = 0;
  if (!positionOutput(outputs, position)) return decline("the shader writes no single four-column position");
  const std::string store = dxilCallee(DxilOp::StoreOutput, "f32");
  FreshNames names(module, "orq.guard.");
  ModuleEdits edits(model);
  unsigned mask = 0;
  for (size_t line = 0; line < model.lines.size(); ++line) {
    RawCall call;
    if (!opensVoidCall(model.lines[line], store) || !rawCall(model.lines[line], call) || call.callee != store)
      continue;
    // Read operand by operand: most stores of a vertex shader are not x or
    // y of the position, and a full match of each would cost the pass.
    std::optional<std::uint32_t> element =
        call.args.size() == kStoreArguments ? readOperand(call.args[kStoreElement]).u32() : std::nullopt;
    if (namedDxilOp(call) != DxilOp::StoreOutput || !element)
      return decline("an output store is not a call of the operation's form");
    if (*element != position) continue;
    std::optional<std::uint32_t> row = readOperand(call.args[kStoreRow]).u32(),
                                 column = readOperand(call.args[kStoreColumn]).u32();
    if (row != 0u || !column || *column >= kRegisterComponents)
      return decline("a position store's row or column is not a constant the position has");
    if (*column >= kScaledColumns) continue;
    Operand value = readOperand(call.args[kStoreValue]);
    if (value.type != "float") return decline("a position store's value is no float");
    const std::string name = "%" + names.prefix() + decimal(names.next());
    std::vector<std::string> args(call.args.begin(), call.args.end());
    std::string text =
        concat({"  ", name, " = ", binary("fmul", "float", value.value, kGuardBandScale), "\n"});
    args.back() = "float " + name;
    text += rawRender(call, args, "", true);
    edits.replace(line, std::move(text));
    mask |= 1u << *column;
  }
  if (mask != (1u << kScaledColumns) - 1)
    return decline("the shader does not store both x and y of its position");
  return edits.render(out) || decline("the edits do not apply");
}

}  // namespace orq::ddi
