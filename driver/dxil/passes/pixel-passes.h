// Passes over a pixel shader's outputs and arithmetic that make it fit the
// pipeline and the host: outputs the host must not receive are pruned,
// integer targets take the signedness of their formats, derivatives leave
// divergent control flow, and legacy half conversions round as D3D asks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orq::ddi {

/// Output kinds the attachment pruning reports in `pruned`.
inline constexpr std::uint32_t kPrunedDepthOutput = 1;
inline constexpr std::uint32_t kPrunedStencilReference = 2;

/// Removes the render-target outputs of semantic index 2 and above, with
/// their stores, for blending with a second source. False, with `out`
/// untouched, when the module is no pixel shader it can read, has no such
/// output, or would keep none.
bool pruneDualSourceModule(std::string_view module, std::string& out);

/// Removes the depth outputs (mask bit kPrunedDepthOutput) and/or the
/// stencil reference (kPrunedStencilReference), with their stores, and says
/// in `pruned` which it removed. False, with `out` untouched, for a mask
/// other than 1, 2 or 3, a module it cannot read, or nothing to remove.
bool pruneAttachmentOutputModule(std::string_view module, std::uint32_t mask, std::string& out,
                                 std::uint32_t& pruned);

/// Switches integer render-target outputs between signed and unsigned:
/// `codes` holds two bits per target (1 unsigned, 2 signed, 0 unchanged).
/// Clears `out`; false when a coded target has no 32-bit integer output or
/// already has the type, or the code is 3.
bool projectIntegerAttachmentModule(std::string_view module, std::uint32_t codes, std::string& out);

/// Moves derivatives of pixel inputs to the end of the entry block, where
/// the whole quad still runs, and makes derivatives of values uniform over
/// the draw zero. Clears `out`; false when nothing is rewritten.
bool hoistInputDerivativeModule(std::string_view module, std::string& out);

/// Replaces every LegacyF32ToF16 by integer code that rounds toward zero,
/// saturates finite overflow to the largest half and keeps infinities and
/// NaN payloads. Clears `out`; false when the module has no such call or
/// names the operation in a form the pass does not handle.
bool legalizeLegacyHalfModule(std::string_view module, std::string& out);

}  // namespace orq::ddi
