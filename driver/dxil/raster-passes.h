// Passes that emulate rasterizer state the host does not provide inside the
// pixel shader: the depth bias of a D24 depth buffer and a fixed
// render-target sample count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orq::ddi {

/// Makes the pixel shader write SV_Depth: the interpolated depth plus the
/// constant and slope-scaled bias read from the driver constant buffer
/// ORQ_FixedDepthBias, clamped to its depth range and rounded to the 24-bit
/// UNORM grid. Clears `out`; false when the module is no pixel shader it can
/// rewrite (it writes depth already, forces early depth, has no free row).
bool projectFixedDepthBiasModule(std::string_view module, std::string& out);

/// Replaces every RenderTargetGetSampleCount call by the constant `count`
/// and empties the operation's declaration. Clears `out`; false for a count
/// of 0, a module without such a call, or a line that names the operation
/// without being its declaration or a well-formed call.
bool specializeRasterSampleCountModule(std::string_view module, uint32_t count, std::string& out);

/// Line emulation on quads: the pixel shader computes the area of its pixel
/// square inside a one-pixel-wide rectangle centred on the line whose
/// endpoints (render-target pixels, first in x and y, second in z and w)
/// arrive in the constant float4 input `endpointSemantic`, and discards
/// itself where the area is 0. With `maskCoverage` a discarded pixel reads
/// an empty coverage mask; with `scaleAlpha` the alpha written to render
/// target 0 is multiplied by the area. Clears `out`; false, with `out` empty,
/// when the module is no pixel shader of a form it can rewrite.
bool projectLineCoverageModule(std::string_view module, std::string_view endpointSemantic, bool maskCoverage,
                               bool scaleAlpha, std::string& out);

}  // namespace orq::ddi
