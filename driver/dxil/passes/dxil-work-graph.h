// Work-graph libraries: what the driver learns of a DXIL library before it
// publishes it.
#pragma once

#include <string_view>

namespace orq::ddi {

/// Classifies a DXIL library: `hasNodeShaders` when an entry is a node
/// shader, `needsSharingLegalization` when it then also uses what the
/// record-sharing rewrite must replace (the FinishedCrossGroupSharing query,
/// record barriers, 64-bit atomics, atomics on record memory). Read only.
/// False when the entry points cannot be read; the outs then hold what was
/// found before.
bool inspectWorkGraphLibraryModule(std::string_view module, bool& hasNodeShaders,
                                   bool& needsSharingLegalization);

}  // namespace orq::ddi
