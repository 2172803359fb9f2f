// The hull shader's input control-point count, which the host checks
// against the patch list a draw binds.
#include "driver/dxil/passes/hull-input-count.h"

#include <vector>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/patch-constant-layout.h"
#include "driver/dxil/shader-stage.h"

namespace orq::ddi {

// Swaps the control-point count in the entry's hull state and writes the module out again.
// Whatever changes is queued in one set of edits, and `out` is written only by the final render or
// finish, so an earlier decline leaves it empty. A module that is not legacy is rendered directly.
// A legacy one first has its patch-constant signature normalized into the same edits, then goes
// through the finishing step.
bool projectHullInputCountModule(std::string_view module, unsigned count, std::string& out) {
  out.clear();
  if (count == 0 || count > kMaxControlPoints) return decline("the count is outside 1 to 32");
  ModuleText model(module);
  MetadataIndex metadata(model);
  ShaderModel shaderModel;
  if (!readShaderModel(metadata, shaderModel) ||
      shaderModel.kind != stageInfo[size_t(ShaderStage::Hull)].name)
    return decline("the module is no hull shader");
  EntryPoint entry;
  EntryProperties properties;
  if (!readEntryPoint(metadata, entry) || !readEntryProperties(metadata, entry.properties, properties) ||
      properties.pairs.empty())
    return decline("the entry or its properties do not read");
  const bool legacy = convertedFromLegacy(module);

  ModuleEdits edits(model);
  bool found = false;
  // The scan goes on after a match so that a second hull state is caught.
  for (const EntryProperty& pair : properties.pairs) {
    if (pair.tag != numberOf(EntryTag::hullState)) continue;
    if (found) return decline("the entry has two hull states");
    found = true;
    std::vector<std::string> state;
    std::uint32_t declared = 0, domain = 0;
    // Fields are addressed by index and the whole node is written back, so the field count must
    // match exactly.
    if (!metadata.get(pair.value, state) || state.size() != hull::fieldCount ||
        !value32(state[hull::inputControlPoints], declared) || declared == 0 || declared > kMaxControlPoints)
      return decline("the hull state does not read");
    // False with an empty `out` can therefore also mean that no change was needed.
    if (declared == count) return decline("the hull shader already declares that count");
    state[hull::inputControlPoints] = integerOperand("i32", count);
    if (legacy) {
      if (!value32(state[hull::domain], domain)) return decline("the hull state's domain does not read");
      if (!normalizeLegacyTessellationPatchSignature(model, edits, entry, domain, false)) return false;
      // This compares operand text, so any other maximum stays as declared.
      if (state[hull::maxTessFactor] == kMaxTessFactorZero)
        state[hull::maxTessFactor] = kMaxTessFactorLargest;
    }
    edits.set(pair.value, state);
  }
  if (!found) return decline("the entry has no hull state");
  if (!legacy) return edits.render(out) || decline("the edits do not apply");
  // The legacy clean-up reads the module as the edits leave it.
  return finishModule(edits, model, {.normalizeLegacy = true}, out);
}

}  // namespace orq::ddi
