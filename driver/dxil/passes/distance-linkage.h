// Clip and cull distances carried between stages as ordinary attributes, so
// that a stage generated or rewritten elsewhere can read and act on them.
#pragma once

#include <string>
#include <string_view>

#include "driver/dxil/shader-stage.h"

namespace orq::ddi {

/// Turns the SV_CullDistance and SV_ClipDistance elements of the signatures
/// `mode` selects (bit 0 inputs, bit 1 outputs; 0: the inputs of a pixel
/// shader, the outputs of any other stage) into arbitrary elements named
/// `cullName` and `clipName`, and refreshes the view-array-index flag. A
/// module converted from legacy bytecode is also brought into the layout of
/// native modules: flat layer and viewport inputs of a pixel shader, the
/// patch-constant layout and maximum tessellation factor of hull and domain
/// shaders. Clears `out`; false for a bad argument, a mesh, amplification or
/// compute shader, malformed metadata, or when there is nothing to rewrite
/// (no distance, and with mode 0 or without layer or viewport elements).
bool projectCullDistanceModule(std::string_view module, ShaderStage stage, std::string_view cullName,
                               std::string_view clipName, std::string& out, unsigned mode);

}  // namespace orq::ddi
