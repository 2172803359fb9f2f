// The one writer of surface-copy records, used by presentation, blt and the
// video code.
#pragma once

#include <cstdint>

#include "driver/ddi/ddi-recording.h"
#include "driver/ddi/ddi-resources.h"

namespace orq::ddi {

// Appends a copy of a subresource (or of the box of it) to a position of
// another; a closed list latches E_INVALIDARG, a latched list records
// nothing.
void recordSurfaceCopy(CommandList& list, const Resource& source, std::uint32_t sourceSubresource,
                       const Resource& destination, std::uint32_t destinationSubresource, std::uint32_t x,
                       std::uint32_t y, const D3D12_BOX* box);

}  // namespace orq::ddi
