// The vertex shader that draws stream-output captures again: it reads each
// captured vertex from one buffer and writes exactly the outputs of the
// shader that was captured.
#pragma once

#include "protocol/device-records.h"

#include <cstdint>
#include <vector>

namespace orq::ddi {

/// Compiles the replay vertex shader of `captured` (a compiled shader whose
/// outputs `declaration` captures one entry per element, in signature order,
/// all into buffer 0) into `out`, and writes in `replay` the input layout
/// (byte offset and format of each captured output) the host binds the
/// captured buffer with. False, with `out` empty, when an output cannot be
/// replayed (16-bit, minimum precision, the primitive id, a name HLSL cannot
/// carry), the declaration is not that kind, the compiler is missing or the
/// compiled shader's signatures are not the ones planned.
bool shaderConservativeReplayVertex(const std::vector<std::uint8_t>& captured,
                                    const StreamOutputWire& declaration, std::vector<std::uint8_t>& out,
                                    RasterReplayWire& replay);

}  // namespace orq::ddi
