// What command recording asks of the pipeline area while that area is not
// built: no pipeline carries a patch-pipeline state, so only the topology is
// kept. The area replaces these when it lands.
#include "driver/ddi/ddi-recording.h"
#include "driver/ddi/ddi-shaders.h"

namespace orq::ddi {

void bindPatchTopology(CommandList& list, std::uint32_t topology) {
  list.topology = topology;
}

void preparePatchDraw(CommandList&) {}

void replayPatchTopology(CommandList& list, const CommandList& bundle) {
  if (bundle.topology) list.topology = bundle.topology;
}

}  // namespace orq::ddi
