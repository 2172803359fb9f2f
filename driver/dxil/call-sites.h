// The call sites of one operation, for passes that replace each call of an
// operation that returns a value (a constant in place of a system value,
// say) and drop its declaration.
#pragma once

#include <string_view>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/pass-decline.h"

namespace orq::ddi {

/// Removes the declaration of the operation's function for `overload` and
/// hands every call of it to `site(line, call)`, which edits that line.
/// False, declining with `why`, when a line names the function but is
/// neither its declaration nor a call of the operation with a result; false
/// when `site` is. `found` tells whether any call was handed on.
template <typename Site>
bool rewriteCallSites(const ModuleText& model, ModuleEdits& edits, DxilOp op, std::string_view overload,
                      std::string_view why, bool& found, Site&& site) {
  const std::string callee = dxilCallee(op, overload);
  found = false;
  DxilCall call;  // reused line after line, keeping its operand list's storage
  for (size_t line = 0; line < model.lines.size(); ++line) {
    // Most lines name no such function: the line is searched before its
    // code part is found.
    if (!detail::contains(model.lines[line], callee)) continue;
    const std::string_view code = rawCode(model.lines[line]);
    if (!detail::contains(code, callee)) continue;
    if (detail::startsWith(code, "declare ")) {
      edits.replace(line, "");
      continue;
    }
    // The line names the function: it is parsed once, without a second search.
    if (!rawCall(model.lines[line], call.raw) || !matchParsedCall(call) || call.op != op ||
        call.overload != overload || call.raw.result.empty())
      return decline(why);
    if (!site(line, call)) return false;
    found = true;
  }
  return true;
}

}  // namespace orq::ddi
