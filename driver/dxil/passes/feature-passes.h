// Legalization passes for features the host GPU lacks or executes
// differently: memory access (raw gathers, texel offsets, vector raw-buffer
// accesses), arithmetic (transcendental special values, integer intrinsics,
// integer division by zero), pixel and wave behaviour (empty-wave reads,
// sample helper lanes, legacy rasterizer-ordered loops, guard-band
// positions) and compute derivatives and LOD.
//
// Every pass takes the module's LLVM assembly text, clears `out` and returns
// true with the whole rewritten module in it, or false when it does not
// apply or cannot convert the module (out is then empty). No pass keeps
// state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/module-text.h"

namespace orq::ddi {

class ModuleEdits;

// Memory access.
/// Raw gathers become ordinary gathers of channel 0 (and channel 1 for the
/// high words of 64-bit texels).
bool legalizeRawGatherModule(std::string_view module, std::string& out);
/// Texel offsets of sampling and texture loads reduced to their low four
/// bits, read as signed (shader model 6.7 and later).
bool legalizeTextureOffsetsModule(std::string_view module, std::string& out);
/// Buffer loads and stores of two to four components split into one
/// single-component access per component.
bool scalarizeRawBufferModule(std::string_view module, std::string& out);

// Arithmetic.
/// Cos, Sin and Htan keep IEEE results at infinities, NaNs and zeros;
/// IsNormal becomes an exponent test. `required` tells whether the module
/// uses IsNormal at all (then the caller must not go on without the pass).
bool legalizeTranscendentalSpecialValuesModule(std::string_view module, std::string& out, bool& required);
/// UAddc, the 64-bit wave minimum and the 16-bit FirstbitHi/FirstbitSHi
/// rewritten into operations the host has.
bool legalizeIntegerIntrinsicsModule(std::string_view module, std::string& out);
/// 32-bit udiv, urem, sdiv and srem by a zero divisor give all ones.
bool legalizeIntegerDivisionModule(std::string_view module, std::string& out);

// Pixel and wave behaviour.
/// waveReadLaneFirst in a wave without active lanes reads zero.
bool legalizeEmptyWaveReadFirstModule(std::string_view module, std::string& out);
/// Quad reads of isHelperLane also report neighbours whose coverage lacks
/// the current sample.
bool legalizeSampleHelperModule(std::string_view module, std::string& out);
/// Selects converted pixel shaders with ordered UAVs, loops and a coverage
/// read, and normalises them for the optimiser.
bool legalizeLegacyRovLoopModule(std::string_view module, std::string& out);
/// The vertex position's x and y scaled by 0.25.
bool guardBandPositionModule(std::string_view module, std::string& out);

// Compute derivatives and LOD.
/// Raises the validator version to 1.8 and flattens an (x, y, 1) group that
/// quad derivatives cannot use into (x*y, 1, 1), rebuilding the thread-ID
/// reads, as edits of `model`: metadata is read as the edits leave it, and
/// every change is an edit. Names continue `counter` under `prefix`
/// (without "%"). The flags tell which operations the rebuilt reads call;
/// the lines of the rebuilt reads, which call neither thread-ID operation,
/// are added to `rebuiltLines` when it is given. False: the module does not
/// have the expected shape.
bool projectComputeDerivativeLayout(ModuleEdits& edits, const ModuleText& model, const std::string& prefix,
                                    unsigned long& counter, bool& usesFlattenedIndex, bool& usesGroupId,
                                    std::vector<size_t>* rebuiltLines = nullptr);
/// Unclamped LOD queries on the listed static samplers (keys space << 32 |
/// register) of a compute shader computed from derivatives.
bool legalizeComputeLodModule(std::string_view module, const std::vector<std::uint64_t>& samplers,
                              std::string& out);

}  // namespace orq::ddi
