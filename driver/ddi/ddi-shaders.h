// Root signatures and the patch-pipeline state of bound pipelines, as the
// command-list code reads and drives them.
#pragma once

#include <cstdint>
#include <vector>

namespace orq::ddi {

struct CommandList;
struct Device;
struct PatchPipelineState;

// The driver's root signature, constructed in the runtime's memory.
struct RootSignature {
  Device* device = nullptr;
  std::uint64_t hostHandle = 0;  // 0 when none
  std::vector<std::uint8_t> blob;
  std::uint32_t hostFeatures = 0;
};

// Stores the topology set on the list for hull-shader replay.
void bindPatchTopology(CommandList& list, std::uint32_t topology);
// Before a draw or indirect execution of a list with a patch-pipeline state:
// makes sure the host holds a hull variant for the drawn control points.
void preparePatchDraw(CommandList& list);
// After a bundle's stream was appended to the list: carries the bundle's
// topology and patch-pipeline effects into the list. Throws
// std::length_error for a malformed bundle stream.
void replayPatchTopology(CommandList& list, const CommandList& bundle);

}  // namespace orq::ddi
