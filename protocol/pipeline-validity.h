// The rules a graphics-pipeline description must keep: which raster setups
// the emulations target, which view-instancing records and dual-source
// blends are legal, and which combinations of emulation bits in the flags
// word the host accepts. Pure predicates over the wire records, shared by
// the driver that builds descriptions and the host that receives them.
#pragma once

#include "protocol/device-records.h"

namespace orq {

/// Blend factors that read the second pixel output (the dual-source
/// factors).
constexpr bool dualSourceFactor(std::uint32_t factor) {
  return factor >= 16 && factor <= 19;
}

/// Conservative rasterization with one forced sample over multisampled
/// targets and no depth-stencil use.
bool conservativeSampleBroadcastRaster(const GraphicsPipelineDescription& description);
/// Conservative rasterization of single-sample targets with a forced count
/// of 4, 8 or 16 and no depth-stencil use.
bool projectedConservativeTIR(const GraphicsPipelineDescription& description);

bool validViewInstancing(const ViewInstancingWire& viewInstancing);
/// Dual-source blending uses target 0 only, and the second output must not
/// land on a target that has a format.
bool validDualSourceTargets(const GraphicsPipelineDescription& description);
/// The emulation bits of the flags word form a combination the host
/// carries, and the description suits each of them.
bool validGraphicsPipelineFlags(const GraphicsPipelineDescription& description);

}  // namespace orq
