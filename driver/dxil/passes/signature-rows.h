// Signature rows that a shader picks at run time, which the host reads and
// writes only at constant rows: a domain shader's control-point inputs and a
// mesh shader's vertex and primitive outputs are reached one constant row at
// a time instead.
#pragma once

#include <string>
#include <string_view>

namespace orq::ddi {

/// Replaces every control-point input read of a domain shader whose row is
/// a run-time value by a read of each row of its element and a chain of
/// compares and selects that keeps the requested row (a row past the
/// element reads row 0), and drops the rewritten elements' dynamic-index
/// masks. True with the whole module in `out`; false, with `out` empty, for
/// a module that is no domain shader, reads no input at a run-time row, or
/// holds a read or an input signature the pass cannot take.
bool projectDomainInputRowsModule(std::string_view module, std::string& out);

/// Replaces every vertex or primitive output store of a mesh shader whose
/// row is a run-time value by a call of an internal function that switches
/// on the row and stores at a constant one (a row past the element stores
/// nothing), and drops the rewritten elements' dynamic-index masks.
/// `needed` tells the caller that the module holds such a store (or a
/// malformed store), whatever the result: the host cannot run it unchanged.
/// True with the whole module in `out`; false, with `out` empty, otherwise.
bool projectMeshOutputRowsModule(std::string_view module, std::string& out, bool& needed);

}  // namespace orq::ddi
