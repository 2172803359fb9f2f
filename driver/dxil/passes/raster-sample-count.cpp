// Render-target sample-count specialisation: the shader reads the count the
// driver bakes in, so that a host without the query never executes it.
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/dxil/call-sites.h"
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

// Asks rewriteCallSites for each call of the query and turns it into an instruction that defines
// the same result name, so the uses further down need no edit. Edits are collected against the
// parsed lines and rendered once at the end, so a decline before that leaves `out` empty.
bool specializeRasterSampleCountModule(std::string_view module, std::uint32_t count, std::string& out) {
  out.clear();
  if (count == 0) return decline("the sample count is 0");
  ModuleText model(module);
  if (model.lines.empty()) return decline("the module is empty");
  ModuleEdits edits(model);
  bool replaced = false;
  if (!rewriteCallSites(model, edits, DxilOp::RenderTargetGetSampleCount, "",
                        "a line names the sample count without being its declaration or a call with a result",
                        replaced, [&](size_t line, const DxilCall& call) {
                          // Adding to 0 gives the constant the call's old value name: with a count
                          // of 4 and the result %7, the line becomes `%7 = add i32 0, 4`.
                          edits.replace(
                              line, "  " + std::string(call.raw.result) + " = add i32 0, " + decimal(count));
                          return true;
                        }))
    return false;
  if (!replaced) return decline("nothing reads the sample count");
  return edits.render(out) || decline("the edits do not apply");
}

}  // namespace orq::ddi
