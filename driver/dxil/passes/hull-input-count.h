// Hull shaders redeclared for the control-point count of the patches a draw
// binds, when it differs from the count the shader was compiled for.
#pragma once

#include <string>
#include <string_view>

namespace orq::ddi {

/// Makes the hull shader declare `count` (1 to 32) input control points; a
/// module converted from legacy bytecode also gets the native
/// patch-constant layout, a maximum tessellation factor of 64 where it
/// declared 0, and the clean-ups such modules need. Clears `out`; false when
/// the module is no hull shader, already declares that count, or its entry
/// or state does not read.
bool projectHullInputCountModule(std::string_view module, unsigned count, std::string& out);

}  // namespace orq::ddi
