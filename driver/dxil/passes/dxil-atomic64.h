// 64-bit atomics for a host without them: every 64-bit atomic of a module
// becomes a call of a generated helper function that does the operation as
// a plain load, computation and store under a 32-bit lock word, and the
// emitters that write those helpers' bodies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/module-views.h"
#include "driver/dxil/shader-stage.h"

namespace orq::ddi {

class ModuleEdits;

// ---------------------------------------------------------------------------
// Helper bodies. A helper is "define internal i64 @name(params) alwaysinline
// {" and "entry:", written by its caller together with "%lock" (the device
// lock's annotated handle) when no group lock is used; the emitters write
// the rest. The body reads "%resource" and "%x", "%y", "%z" (resource
// access kinds) or "%ptr" (kinds 32 and 33), "%input" and, for
// compare-exchange, "%compare", and returns the value memory held before
// the lane's own operation.

/// Storage a helper touches: the resource kinds of typed, raw and structured
/// buffers (ResourceKind), groupshared i64 (kGroupSharedKind), node-record
/// i64 (kNodeRecordKind), any other a texture UAV.
inline constexpr std::uint32_t kGroupSharedKind = 32;
inline constexpr std::uint32_t kNodeRecordKind = 33;
/// The helpers' operations: the atomic binary operations (AtomicOp), then
/// compare-exchange.
inline constexpr std::uint32_t kCompareExchange = numberOf(AtomicOp::exchange) + 1;
/// The register space of the device lock UAV.
inline constexpr std::int32_t kLockSpace = -9;
/// The shader flags a module with helpers sets (wave operations and 64-bit
/// integers) and those of the native 64-bit atomics it no longer uses.
inline constexpr std::uint64_t kHelperFlags =
    shaderFlags({ShaderFlag::waveOperations, ShaderFlag::int64Operations});
inline constexpr std::uint64_t kNativeAtomicFlags =
    kHelperFlags | shaderFlags({ShaderFlag::atomicInt64OnTypedResource, ShaderFlag::atomicInt64OnGroupShared,
                                ShaderFlag::atomicInt64OnHeapResource});
/// Appends the lines that leave the current value in "%old" to `load` and
/// those that write "%new" back to `store`.
void atomic64Access(unsigned kind, std::string& load, std::string& store);

/// Appends the lines that define "%new" from `old`, `operand` and, for
/// operation 9 (compare-exchange), `compare`: operations 0 to 8 are the
/// DXIL atomic binary operations (add, and, or, xor, imin, imax, umin,
/// umax, exchange).
void emitAtomic64Value(std::string& out, unsigned operation, const std::string& old,
                       const std::string& operand, const std::string& compare);

/// Appends the locking protocol around `load`, the new value and `store`,
/// up to the closing "}". `groupLock` names the groupshared lock word, empty
/// for the device lock "%lock". `uniform`: every lane addresses the same
/// location, so it is loaded and stored once per wave. `library`: each lane
/// takes the device lock itself (`excludeHelperLanes` and `uniform` then
/// play no part).
void emitAtomic64Loop(std::string& out, unsigned operation, bool excludeHelperLanes,
                      std::string_view groupLock, std::string_view load, std::string_view store, bool uniform,
                      bool library);

// ---------------------------------------------------------------------------
// What the two passes that write helpers share (64-bit atomic emulation and
// work-graph record sharing).

/// Whether a helper takes 64-bit atomics on a UAV of this resource kind:
/// typed, raw and structured buffers and the textures written in place.
bool atomic64ResourceKind(std::uint32_t kind);
/// atomicrmw's operation word as a helper operation (0 to 8), UINT32_MAX
/// for one without a helper (sub, nand, the float ones).
std::uint32_t atomic64ReadModifyWrite(std::string_view word);
/// How a helper's definition finds its locks and runs its loop: the global
/// handle of a library's lock UAV (empty: the module binds it at
/// kLockSpace), the groupshared lock word of groupshared helpers, and the
/// options of emitAtomic64Loop.
struct Atomic64HelperSetting {
  std::string libraryLock;
  std::string groupLock;
  bool excludeHelperLanes = false;
  bool uniform = false;
  bool library = false;
};
/// The definition of helper `name` for storage `kind` and `operation`: its
/// signature, the device lock's handle unless the storage is groupshared,
/// the access and the locking loop; without the last line feed.
std::string atomic64HelperDefinition(std::string_view name, std::uint32_t kind, std::uint32_t operation,
                                     const Atomic64HelperSetting& setting);
/// Every UAV record made globally coherent (the helpers of other waves read
/// it under the lock) without its 64-bit-atomic-use property, and stored.
/// False, having declined, when a record's properties do not read or no
/// node number is left.
bool coherentUavRecords(ModuleEdits& edits, std::vector<ResourceRecord>& records);
/// Stores `uavs` as the module's UAV list, creating the list, the resource
/// tuple and "!dx.resources" where the module has none; `resources.node`
/// then names the tuple. False, having declined, when no node number is
/// left.
bool storeUavList(ModuleEdits& edits, ModuleResources& resources, const std::vector<std::string>& uavs);
/// An annotateHandle line of a UAV rendered again with the globally
/// coherent bit (no line feed); false for any other line.
bool coherentUavAnnotation(std::string_view line, std::string& text);

// ---------------------------------------------------------------------------
// The module pass.

/// Replaces every 64-bit atomic (dx.op atomics on UAVs, atomicrmw and
/// cmpxchg on groupshared i64) by a helper call, adds the lock UAV
/// "ORQ_Atomic64Lock" (register 0, space -9) when a UAV atomic was replaced,
/// and moves the shader flags off 64-bit atomics. `lockAdded`: the module
/// now reads the lock UAV, whose first word must be 0 when bound. False
/// when the module has no 64-bit atomic or one the pass cannot convert.
bool legalizeAtomic64Module(std::string_view module, ShaderStage stage, std::string& out, bool& lockAdded);

}  // namespace orq::ddi
