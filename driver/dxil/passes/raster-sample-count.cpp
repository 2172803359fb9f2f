// Render-target sample-count specialisation: the shader reads the count the
// driver bakes in, so that a host without the query never executes it.
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/raster-passes.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

bool specializeRasterSampleCountModule(std::string_view module, std::uint32_t count, std::string& out) {
  out.clear();
  if (count == 0) return decline("the sample count is 0");
  ModuleText model(module);
  if (model.lines.empty()) return decline("the module is empty");
  const std::string callee = dxilCallee(DxilOp::RenderTargetGetSampleCount, "");
  const std::string declaration = "declare i32 " + callee + "(";
  ModuleEdits edits(model);
  bool replaced = false;
  for (size_t n = 0; n < model.lines.size(); ++n) {
    std::string_view code = rawCode(model.lines[n]);
    if (!contains(code, callee)) continue;
    if (startsWith(code, declaration)) {
      edits.replace(n, "");
      continue;
    }
    DxilCall call;
    if (!matchDxilCall(model.lines[n], DxilOp::RenderTargetGetSampleCount, call) || call.raw.result.empty())
      return decline("a line names the sample count without being its declaration or a call with a result");
    edits.replace(n, "  " + call.raw.result + " = add i32 0, " + decimal(count));
    replaced = true;
  }
  if (!replaced) return decline("nothing reads the sample count");
  return edits.render(out) || decline("the edits do not apply");
}

}  // namespace orq::ddi
