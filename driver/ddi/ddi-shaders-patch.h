// Patch-topology replay: the hull variant a list's patch topology needs,
// built before its draws, and the bundle replay that carries topologies and
// pipelines over.
#pragma once

#include <cstdint>
#include <memory>

#include "driver/ddi/ddi-recording.h"
#include "driver/ddi/ddi-shaders-pipeline.h"

namespace orq::ddi {

/// Stores the topology set on the list for hull-shader replay.
void bindPatchTopology(CommandList& list, std::uint32_t topology);
/// Before a draw or indirect execution of a list with a patch-pipeline
/// state: builds and registers, once per control-point count, the hull
/// variant the list's patch topology needs.
void preparePatchDraw(CommandList& list);
/// Makes a pipeline's patch state (or none) the list's, keeping it alive
/// with the recording.
void bindPatchPipeline(CommandList& list, const std::shared_ptr<PatchPipelineState>& state);
/// Carries a bundle's pipelines and topologies over to the executing list,
/// preparing its draws as they come. A malformed bundle stream throws
/// std::length_error, which the executing list's recording rule latches.
void replayPatchTopology(CommandList& list, const CommandList& bundle);

}  // namespace orq::ddi
