// The hull shader's input control-point count, which the host checks
// against the patch list a draw binds.
#include "driver/dxil/passes/hull-input-count.h"

#include <vector>

#include "driver/dxil/fresh-names.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/patch-constant-layout.h"
#include "driver/dxil/shader-stage.h"

namespace orq::ddi {

bool projectHullInputCountModule(std::string_view module, unsigned count, std::string& out) {
  out.clear();
  if (count == 0 || count > kMaxControlPoints) return false;
  ModuleText model(module);
  std::vector<std::string> items, shaderModel;
  if (!model.get("!dx.shaderModel", items) || items.size() != 1 || !model.get(items[0], shaderModel) ||
      shaderModel.size() != 3 || shaderModel[0] != metadataString(stageInfo[size_t(ShaderStage::Hull)].name))
    return false;
  std::vector<std::string> entry, properties;
  if (!model.get("!dx.entryPoints", items) || items.size() != 1 || !model.get(items[0], entry) ||
      entry.size() != kEntryFieldCount || !model.get(entry[kEntryProperties], properties) ||
      properties.empty() || properties.size() % 2 != 0)
    return false;
  const bool legacy = convertedFromLegacy(module);

  bool found = false;
  for (size_t k = 0; k < properties.size(); k += 2) {
    uint32_t tag = 0, declared = 0, domain = 0;
    if (!value32(properties[k], tag)) return false;
    if (tag != kHullStateTag) continue;
    if (found) return false;
    found = true;
    const std::string& stateNode = properties[k + 1];
    std::vector<std::string> state;
    if (!model.get(stateNode, state) || state.size() != hull::fieldCount ||
        !value32(state[hull::inputControlPoints], declared) || declared == count || declared == 0 ||
        declared > kMaxControlPoints)
      return false;
    state[hull::inputControlPoints] = "i32 " + std::to_string(count);
    if (legacy) {
      if (!value32(state[hull::domain], domain) ||
          !normalizeLegacyTessellationPatchSignature(model, entry, domain, false))
        return false;
      if (state[hull::maxTessFactor] == kMaxTessFactorZero)
        state[hull::maxTessFactor] = kMaxTessFactorLargest;
    }
    model.set(stateNode, state);
  }
  if (!found || (legacy && !normalizeLegacyModule(model))) return false;
  out = model.render();
  return true;
}

}  // namespace orq::ddi
