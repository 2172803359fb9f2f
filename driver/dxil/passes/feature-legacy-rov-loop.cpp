// Loops around rasterizer-ordered accesses in shaders converted from legacy
// bytecode: such a shader is picked out (ordered UAVs, a loop, a coverage
// read) and normalised, so the optimiser that follows sees typed resource
// ranges and the flags they need.
#include <algorithm>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/feature-passes.h"

namespace orq::ddi {

using detail::contains;

bool legalizeLegacyRovLoopModule(std::string_view module, std::string& out) {
  out.clear();
  if (!convertedFromLegacy(module)) return decline("the module was not converted from legacy bytecode");
  if (!contains(module, dxilCallee(DxilOp::Coverage, "i32"))) return decline("the module reads no coverage");
  if (!contains(module, " = phi ")) return decline("the module has no loop");
  ModuleText model(module);
  ModuleResources resources;
  if (!readResources(MetadataIndex(model), resources)) return decline("the module's resources do not read");
  const bool ordered = std::any_of(
      resources.records.begin(), resources.records.end(),
      [](const ResourceRecord& r) { return r.resourceClass == ResourceClass::uav && r.rasterizerOrdered; });
  if (!ordered) return decline("the module has no rasterizer-ordered UAV");
  ModuleEdits unchanged(model);
  return finishModule(unchanged, model, {.normalizeLegacy = true}, out);
}

}  // namespace orq::ddi
