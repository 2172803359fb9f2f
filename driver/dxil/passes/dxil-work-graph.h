// Work-graph libraries: what the driver learns of a DXIL library before it
// publishes it.
#pragma once

#include <string>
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

/// Makes a work-graph library's shared node records work on a host without
/// record sharing: every non-empty node record gains a record-index word
/// (and a sharing counter when it tracks input sharing) naming its words in
/// the record buffer "ORQ_WorkGraphRecord" (register 0, space -13), whose
/// 32-bit record atomics, the FinishedCrossGroupSharing query and record
/// barriers are rewritten to it and to group barriers; 64-bit atomics
/// become helpers locked by "ORQ_WorkGraphAtomic64Lock" (space -9) or a
/// groupshared word. True with the rewritten module in `out`, or with `out`
/// empty when the library needs nothing; `helpers`: a helper was written
/// (the library must be inlined before it is emitted). False when the
/// library cannot be converted.
bool legalizeWorkGraphSharingModule(std::string_view module, std::string& out, bool& helpers);

}  // namespace orq::ddi
