// 64-bit atomics serialised under a lock word: the pass that replaces each
// atomic by a call of a generated helper, and the helpers' bodies.
#include "driver/dxil/passes/dxil-atomic64.h"

#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "driver/dxil/dxil-handles.h"
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/function-types.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-ranges.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/dxil-double-wave.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

// ---------------------------------------------------------------------------
// Helper bodies.

namespace {

// Replaces 64-bit atomics on UAVs and groupshared words by calls of generated helpers, which load,
// compute and store under a 32-bit lock. The pass first collects the annotated handles, then
// rewrites the atomics and notes the helpers they need, and last adds flags, lock, globals, bodies
// and declarations to one set of edits before rendering. That order is needed, since each step
// reads tables or flags the earlier ones filled. The emitters of the helper text work together
// through fixed value names: a load defines %old, the computation %new, and a store writes %new.
constexpr unsigned kTypedBuffer = numberOf(ResourceKind::typedBuffer);
constexpr unsigned kRawBuffer = numberOf(ResourceKind::rawBuffer);
constexpr unsigned kStructuredBuffer = numberOf(ResourceKind::structuredBuffer);

const std::string kHandle = "%dx.types.Handle";
const std::string kResRetI32 = "%dx.types.ResRet.i32";
const std::string kResRetI64 = "%dx.types.ResRet.i64";

// One call line of the operation, indented.
void callLine(std::string& out, DxilOp op, std::string_view overload, std::string_view type,
              std::string_view result, std::initializer_list<std::string_view> operands) {
  out.append("  ").append(dxilCallText(op, overload, type, result, operands)).push_back('\n');
}

// The lock word's atomic: its old value in `result`.
void lockAtomic(std::string& out, std::string_view result, AtomicOp operation, std::string_view value) {
  // The lock is the first word of a raw buffer, so offset 0 is the one coordinate given and the
  // other two are undef.
  callLine(out, DxilOp::AtomicBinOp, "i32", "i32", result,
           {"%dx.types.Handle %lock", integerOperand("i32", numberOf(operation)), "i32 0", "i32 undef",
            "i32 undef", value});
}

// Gives the bare call without indent or line feed, because line() adds both and resetGroupLock()
// places the call in text of its own.
std::string barrierLine(std::uint32_t modes) {
  return dxilCallText(DxilOp::Barrier, "", "void", "", {integerOperand("i32", modes)});
}

// The lowest lane among the candidates (-1 stands out).
void lowestLane(std::string& out, std::string_view result, std::string_view candidate) {
  // The minimum must be unsigned. A finished lane offers -1, which is then 0xFFFFFFFF and loses to
  // any lane index: of -1, 2 and 5 the result is 2. A signed minimum would give -1 and no lane
  // would be chosen.
  callLine(out, DxilOp::WaveActiveOp, "i32", "i32", result,
           {concat({"i32 ", candidate}), integerOperand("i8", numberOf(WaveOp::minimum)),
            integerOperand("i8", numberOf(WaveSign::unsignedOperands))});
}

void anyLane(std::string& out, std::string_view result, std::string_view flag) {
  callLine(out, DxilOp::WaveAnyTrue, "", "i1", result, {concat({"i1 ", flag})});
}

void line(std::string& out, std::initializer_list<std::string_view> parts) {
  out.append("  ");
  for (std::string_view part : parts) out.append(part);
  out.push_back('\n');
}

void label(std::string& out, std::string_view name) {
  out.append(name).append(":\n");
}

// The 64-bit value as channels 0 (low) and 1 (high) of a 32-bit load.
void joinChannels(std::string& load) {
  line(load, {"%lo = extractvalue %dx.types.ResRet.i32 %loaded, 0"});
  line(load, {"%hi = extractvalue %dx.types.ResRet.i32 %loaded, 1"});
  // Both halves are zero-extended, since sign extension of a low half with its top bit set would
  // fill the high word with ones. With low 2 and high 1, %old is 0x100000002.
  line(load, {"%low = zext i32 %lo to i64"});
  line(load, {"%high = zext i32 %hi to i64"});
  line(load, {"%upper = shl i64 %high, 32"});
  line(load, {"%old = or i64 %low, %upper"});
}

// The reverse of joinChannels(): takes %new apart into %outlow and %outhigh, which the store call
// after it names as its first two channels.
void splitChannels(std::string& store) {
  line(store, {"%outlow = trunc i64 %new to i32"});
  line(store, {"%shift = lshr i64 %new, 32"});
  line(store, {"%outhigh = trunc i64 %shift to i32"});
}

// The body's own emitter: "%" + name, no prefix, no counter; the scopes of
// the wave moves keep their names apart.
class Atomic64Emitter {
 public:
  explicit Atomic64Emitter(std::string& out) : out_(out) {}
  std::string operator()(const std::string& name, const std::string& instruction) const {
    return emitNamedValue(out_, "%", name, instruction);
  }

 private:
  std::string& out_;
};

// Emits the read of a 64-bit value from the given lane and returns the name that holds it. Two
// moves in one body need different scopes, as the same scope would define the same names twice.
std::string waveMove(std::string& out, const std::string& scope, const std::string& value,
                     const std::string& lane) {
  Atomic64Emitter base(out);
  return emitDoubleWaveMove(integerEmitter(base, scope), value, DxilOp::WaveReadLaneAt, ", i32 " + lane);
}

}  // namespace

// Appends the text that reads the word into %old and the text that writes %new back. They are
// separate strings because the loop places them apart: on either side of the computation, or once
// before and once after all rounds in a uniform helper. A kind without a case of its own is
// handled as a texture, so rewriteResourceCall() checks the kind beforehand.
void atomic64Access(unsigned kind, std::string& load, std::string& store) {
  switch (kind) {
    case kTypedBuffer:
      callLine(load, DxilOp::BufferLoad, "i32", kResRetI32, "%loaded",
               {"%dx.types.Handle %resource", "i32 %x", "i32 undef"});
      joinChannels(load);
      splitChannels(store);
      // A typed UAV store has to write all four channels, hence mask 15 and zeros in the two the
      // value does not fill.
      callLine(store, DxilOp::BufferStore, "i32", "void", "",
               {"%dx.types.Handle %resource", "i32 %x", "i32 undef", "i32 %outlow", "i32 %outhigh", "i32 0",
                "i32 0", "i8 15"});
      return;
    case kRawBuffer:
    case kStructuredBuffer:
      // Mask 1 asks for one 64-bit element, aligned to 8 bytes, so the other three values of the
      // store stay undef. %x and %y are the atomic's own first two coordinates, which suits raw
      // and structured buffers alike.
      callLine(load, DxilOp::RawBufferLoad, "i64", kResRetI64, "%loaded",
               {"%dx.types.Handle %resource", "i32 %x", "i32 %y", "i8 1", "i32 8"});
      line(load, {"%old = extractvalue %dx.types.ResRet.i64 %loaded, 0"});
      callLine(store, DxilOp::RawBufferStore, "i64", "void", "",
               {"%dx.types.Handle %resource", "i32 %x", "i32 %y", "i64 %new", "i64 undef", "i64 undef",
                "i64 undef", "i8 1", "i32 8"});
      return;
    case kGroupSharedKind:
    case kNodeRecordKind: {
      // Address space 3 is groupshared memory and 6 holds node records. The pointer already leads
      // to the word, so these two kinds take no coordinates.
      std::string_view space = kind == kGroupSharedKind ? "3" : "6";
      line(load, {"%old = load i64, i64 addrspace(", space, ")* %ptr, align 8"});
      line(store, {"store i64 %new, i64 addrspace(", space, ")* %ptr, align 8"});
      return;
    }
    default:
      // All texture kinds share this form with three coordinates; those a kind does not use arrive
      // as the atomic's call wrote them. The value travels as two 32-bit channels, as for typed
      // buffers.
      callLine(load, DxilOp::TextureLoad, "i32", kResRetI32, "%loaded",
               {"%dx.types.Handle %resource", "i32 undef", "i32 %x", "i32 %y", "i32 %z", "i32 undef",
                "i32 undef", "i32 undef"});
      joinChannels(load);
      splitChannels(store);
      callLine(store, DxilOp::TextureStore, "i32", "void", "",
               {"%dx.types.Handle %resource", "i32 %x", "i32 %y", "i32 %z", "i32 %outlow", "i32 %outhigh",
                "i32 0", "i32 0", "i8 15"});
      return;
  }
}

// Appends the instructions that define %new from the old value and the operand. %new and %match
// are fixed names, so one function body can hold this text once. `compare` is used for a
// compare-exchange alone and may be empty otherwise.
void emitAtomic64Value(std::string& out, unsigned operation, const std::string& old,
                       const std::string& operand, const std::string& compare) {
  // The operand first in a minimum or maximum: on equality the old value stays.
  auto pick = [&](std::string_view predicate) {
    // The parameter `compare` hides the function of that name, hence the full qualification. For
    // umin with operand 5 and old value 7 the test 5 < 7 picks 5; with an old value of 5 it fails
    // and the old value is kept.
    line(out, {"%match = ", orq::ddi::compare(predicate, "i64", operand, old)});
    line(out, {"%new = ", select("%match", "i64", operand, old)});
  };
  if (operation == kCompareExchange) {
    // A failed compare-exchange writes the old value back.
    line(out, {"%match = icmp eq i64 ", old, ", ", compare});
    // With old value 7 and operand 9, comparing against 7 gives 9, while comparing against 5 gives
    // 7 again. The store can therefore run without a branch in either case.
    line(out, {"%new = ", select("%match", "i64", operand, old)});
    return;
  }
  switch (static_cast<AtomicOp>(operation)) {
    case AtomicOp::add:
      return line(out, {"%new = ", binary("add", "i64", old, operand)});
    case AtomicOp::bitAnd:
      return line(out, {"%new = ", binary("and", "i64", old, operand)});
    case AtomicOp::bitOr:
      return line(out, {"%new = ", binary("or", "i64", old, operand)});
    case AtomicOp::bitXor:
      return line(out, {"%new = ", binary("xor", "i64", old, operand)});
    case AtomicOp::imin:
      return pick("slt");
    case AtomicOp::imax:
      return pick("sgt");
    case AtomicOp::umin:
      return pick("ult");
    case AtomicOp::umax:
      return pick("ugt");
    case AtomicOp::exchange:
      // LLVM IR has no copy instruction, so adding 0 is what gives the operand the name %new.
      return line(out, {"%new = add i64 ", operand, ", 0"});
  }
}

// Appends everything after the entry label and the lock's handle, closing brace included. A
// library gets a loop in which lanes compete singly; other shaders get one where an owner lane
// holds the lock for its wave. In the second form a non-empty `groupLock` names the lock in
// groupshared memory; otherwise %lock must already be defined. `load` has to define %old, and
// `store` may use %new.
void emitAtomic64Loop(std::string& out, unsigned operation, bool excludeHelperLanes,
                      std::string_view groupLock, std::string_view load, std::string_view store, bool uniform,
                      bool library) {
  const bool group = !groupLock.empty();
  // The fence covers the memory the lock guards. It stands after the lock is taken and again
  // before it is given back, so the guarded accesses cannot drift outside the time it is held.
  const std::string fence =
      barrierLine(numberOf(group ? BarrierMode::groupSharedFence : BarrierMode::uavFenceGlobal));
  const std::string compareName = operation == kCompareExchange ? "%compare" : "";
  auto release = [&] { lockAtomic(out, "%released", AtomicOp::exchange, "i32 0"); };

  if (library) {
    // Every lane takes the lock for itself and retries until its own
    // operation is done.
    line(out, {"br label %loop"});
    label(out, "loop");
    // A finished lane stays in the loop and goes straight to %join, so it still takes part in the
    // wave operation there while others are retrying.
    line(out, {"%done = phi i1 [ false, %entry ], [ %nextDone, %join ]"});
    line(out, {"%result = phi i64 [ 0, %entry ], [ %nextResult, %join ]"});
    line(out, {"br i1 %done, label %join, label %attempt"});
    label(out, "attempt");
    callLine(out, DxilOp::AtomicCompareExchange, "i32", "i32", "%cas",
             {"%dx.types.Handle %lock", "i32 0", "i32 undef", "i32 undef", "i32 0", "i32 1"});
    // The exchange of 0 for 1 returns the word as it was: 0 means this lane has just taken the
    // lock, 1 that it was held already.
    line(out, {"%owned = icmp eq i32 %cas, 0"});
    line(out, {"br i1 %owned, label %critical, label %join"});
    label(out, "critical");
    line(out, {fence});
    out.append(load);
    emitAtomic64Value(out, operation, "%old", "%input", compareName);
    out.append(store);
    line(out, {fence});
    // The release comes after the fence, so the stored value is visible before another lane can
    // find the lock free.
    release();
    line(out, {"br label %join"});
    label(out, "join");
    // The three ways into %join: from %loop the lane was finished before and keeps its result;
    // from %attempt it missed the lock and goes round again, its 0 being replaced on success; from
    // %critical it is done and has the old value.
    line(out, {"%nextDone = phi i1 [ true, %loop ], [ false, %attempt ], [ true, %critical ]"});
    line(out, {"%nextResult = phi i64 [ %result, %loop ], [ 0, %attempt ], [ %old, %critical ]"});
    line(out, {"%pending = xor i1 %nextDone, true"});
    anyLane(out, "%any", "%pending");
    line(out, {"br i1 %any, label %loop, label %exit"});
    label(out, "exit");
    line(out, {"ret i64 %nextResult"});
    out.append("}\n");
    return;
  }

  // One owner lane takes the lock for the wave; the lanes then run their
  // operations one per round in ascending lane order.
  const std::string_view done = excludeHelperLanes ? "%helper" : "false";
  // The phis at the head of the loop must name the blocks control comes from. A uniform round has
  // no branch inside, so %loop jumps back to itself; otherwise a round ends in %after. The block
  // that enters the loop differs likewise.
  const std::string_view roundsFrom = uniform ? "%loadedUniform" : "%ready";
  const std::string_view roundEnd = uniform ? "%loop" : "%after";
  // Helper lanes count as done from the start, so they neither own the lock nor run an operation,
  // and their result is 0.
  if (excludeHelperLanes) callLine(out, DxilOp::IsHelperLane, "i1", "i1", "%helper", {});
  callLine(out, DxilOp::WaveGetLaneIndex, "", "i32", "%lane", {});
  line(out, {"%initialCandidate = select i1 ", done, ", i32 -1, i32 %lane"});
  // The owner is the lowest pending lane, for example 1 when lane 0 is a helper lane. It keeps
  // this role for the whole call, whereas %leader is chosen anew in every round.
  lowestLane(out, "%ownerLane", "%initialCandidate");
  line(out, {"%initialPending = xor i1 ", done, ", true"});
  line(out, {"%ownerMatch = icmp eq i32 %lane, %ownerLane"});
  line(out, {"%owner = and i1 %ownerMatch, %initialPending"});
  anyLane(out, "%hasPending", "%initialPending");
  // Without a pending lane there is no owner, and the acquire loop could not end; such a wave goes
  // to %empty and returns 0 without touching the lock.
  line(out, {"br i1 %hasPending, label %acquire, label %empty"});

  label(out, "acquire");
  // The owner alone tries for the lock. The other lanes go on to %acquired, where they wait in the
  // wave operation for the outcome.
  line(out, {"br i1 %owner, label %", group ? "claim" : "poll", ", label %acquired"});
  if (!group) {
    // Test before test-and-set: a taken lock is only read.
    label(out, "poll");
    // An or with 0 returns the word and leaves it unchanged.
    lockAtomic(out, "%lockValue", AtomicOp::bitOr, "i32 0");
    line(out, {"%available = icmp eq i32 %lockValue, 0"});
    line(out, {"br i1 %available, label %claim, label %acquired"});
  }
  label(out, "claim");
  if (group) {
    line(out, {"%cas = cmpxchg i32 addrspace(3)* ", groupLock, ", i32 0, i32 1 seq_cst seq_cst"});
    line(out, {"%owned = extractvalue { i32, i1 } %cas, 1"});
  } else {
    // Writing 1 over a lock that is already held changes nothing. An old value of 0 shows that
    // this lane took it; 1 means another was quicker since the poll.
    lockAtomic(out, "%previous", AtomicOp::exchange, "i32 1");
    line(out, {"%owned = icmp eq i32 %previous, 0"});
  }
  line(out, {"br label %acquired"});
  label(out, "acquired");
  // A phi has one entry for each predecessor block, and %poll exists only for the device lock, so
  // its entry is added only then.
  line(out, {"%owns = phi i1 [ false, %acquire ], [ %owned, %claim ]", group ? "" : ", [ false, %poll ]"});
  anyLane(out, "%anyOwner", "%owns");
  // All lanes branch on the same answer: either the wave holds the lock through its owner and goes
  // on, or it repeats %acquire together.
  line(out, {"br i1 %anyOwner, label %ready, label %acquire"});

  label(out, "ready");
  line(out, {fence});
  std::string initial;
  if (uniform) {
    // The owner alone reads memory. The phi gives the other lanes 0, and the wave read after it
    // replaces that by the owner's value, so all lanes start the rounds from the same number.
    line(out, {"br i1 %owner, label %loadUniform, label %loadedUniform"});
    label(out, "loadUniform");
    out.append(load);
    line(out, {"br label %loadedUniform"});
    label(out, "loadedUniform");
    line(out, {"%initialValue = phi i64 [ 0, %ready ], [ %old, %loadUniform ]"});
    initial = waveMove(out, "initial.", "%initialValue", "%ownerLane");
  }
  line(out, {"br label %loop"});

  label(out, "loop");
  // %done and %result belong to the lane: whether its operation has run, and the old value it saw.
  // In a uniform helper %current is the running value, the same in all lanes, and %new of one
  // round becomes %current of the next.
  line(out, {"%done = phi i1 [ ", done, ", ", roundsFrom, " ], [ %nextDone, ", roundEnd, " ]"});
  line(out, {"%result = phi i64 [ 0, ", roundsFrom, " ], [ %observed, ", roundEnd, " ]"});
  if (uniform) line(out, {"%current = phi i64 [ ", initial, ", ", roundsFrom, " ], [ %new, %loop ]"});
  line(out, {"%candidate = select i1 %done, i32 -1, i32 %lane"});
  lowestLane(out, "%leader", "%candidate");
  line(out, {"%selected = icmp eq i32 %lane, %leader"});
  line(out, {"%waiting = xor i1 %done, true"});
  // One lane is picked per round, so the rounds are as many as the lanes pending at the start, and
  // the operations take effect in ascending lane order.
  line(out, {"%first = and i1 %selected, %waiting"});
  // For an add on a word holding 10, with lane 0 giving 3 and lane 2 giving 4: in round one all
  // lanes compute 13 and lane 0 keeps 10 as its result; in round two they compute 17 and lane 2
  // keeps 13. Memory is then written once, with 17.
  if (uniform) {
    // Every lane runs the leader's operation on the running value.
    std::string operand = waveMove(out, "operand.", "%input", "%leader");
    std::string compared =
        operation == kCompareExchange ? waveMove(out, "compare.", "%compare", "%leader") : std::string();
    emitAtomic64Value(out, operation, "%current", operand, compared);
    line(out, {"%observed = select i1 %first, i64 %current, i64 %result"});
  } else {
    // Here the lanes may address different words, so the selected lane does its own load and store
    // while the others pass on to %after.
    line(out, {"br i1 %first, label %critical, label %after"});
    label(out, "critical");
    out.append(load);
    emitAtomic64Value(out, operation, "%old", "%input", compareName);
    out.append(store);
    line(out, {"br label %after"});
    label(out, "after");
    line(out, {"%observed = phi i64 [ %result, %loop ], [ %old, %critical ]"});
    // Without a fence in every round the next lane might load the word as it was before this
    // lane's store.
    line(out, {fence});
  }
  // The selected lane is finished after its round and from then on offers -1, so the next higher
  // pending lane leads.
  line(out, {"%nextDone = or i1 %done, %first"});
  line(out, {"%pending = xor i1 %nextDone, true"});
  anyLane(out, "%any", "%pending");
  line(out, {"br i1 %any, label %loop, label %", uniform ? "storeCheck" : "releaseCheck"});

  if (uniform) {
    label(out, "storeCheck");
    // After the last round %new holds the outcome of all operations and is equal in all lanes, so
    // one store by the owner is enough.
    line(out, {"br i1 %owner, label %storeUniform, label %storedUniform"});
    label(out, "storeUniform");
    out.append(store);
    line(out, {"br label %storedUniform"});
    label(out, "storedUniform");
    line(out, {fence});
    line(out, {"br label %releaseCheck"});
  }
  label(out, "releaseCheck");
  // The lanes leave the loop together, after the last operation and its fence, so the owner does
  // not give the lock back while another lane still works under it.
  line(out, {"br i1 %owner, label %release, label %join"});
  label(out, "release");
  if (group)
    line(out, {"%released = atomicrmw xchg i32 addrspace(3)* ", groupLock, ", i32 0 seq_cst"});
  else
    release();
  line(out, {"br label %join"});
  label(out, "join");
  // The value returned is %observed, not %result: the phi %result does not yet hold what the last
  // round found.
  line(out, {"ret i64 %observed"});
  label(out, "empty");
  line(out, {"ret i64 0"});
  out.append("}\n");
}

// ---------------------------------------------------------------------------
// The module pass.

namespace {

using detail::contains;
using detail::startsWith;

// The handles of one function that name one binding of a constant index,
// before and after annotation.
struct FunctionHandles {
  // Results of createHandleFromBinding with an integer index and a non-uniform flag of 0. It stays
  // empty for libraries.
  std::set<std::string, std::less<>> constantBindings;
  // Annotated handles made from those above; an atomic on one of them may use the uniform helper.
  std::set<std::string, std::less<>> uniformHandles;
};

// Annotated UAV handles and their resource kinds.
using UavKinds = std::map<std::string, std::uint32_t, std::less<>>;

// A library's further entries are ray-tracing shaders with readable
// properties.
bool raytracingEntry(const MetadataIndex& metadata, const EntryPoint& entry) {
  EntryProperties properties;
  if (!readEntryProperties(metadata, entry.properties, properties)) return false;
  // An entry without a shader-kind pair is accepted. The ones refused have a kind that does not
  // read or that lies outside the range from ray generation to callable.
  for (const EntryProperty& pair : properties.pairs) {
    std::uint32_t kind = 0;
    if (pair.tag == numberOf(EntryTag::shaderKind) &&
        (!value32(pair.value, kind) || kind < numberOf(ShaderKind::rayGeneration) ||
         kind > numberOf(ShaderKind::callable)))
      return false;
  }
  return true;
}

// The value of a handle operand, empty for any other operand.
std::string handleName(const Operand& operand) {
  return operand.type == kHandle ? std::string(operand.value) : std::string();
}

// Coordinates a uniform call must give as constants, by resource kind.
std::uint32_t constantCoordinates(std::uint32_t kind) {
  // Coordinates beyond this count are left out of the test because the kind has no use for them: a
  // 2D texture's third one is undef, which is no integer and would otherwise rule out the uniform
  // helper.
  switch (static_cast<ResourceKind>(kind)) {
    case ResourceKind::texture1D:
    case ResourceKind::typedBuffer:
    case ResourceKind::rawBuffer:
      return 1;
    case ResourceKind::texture2D:
    case ResourceKind::texture1DArray:
    case ResourceKind::structuredBuffer:
      return 2;
    default:
      return 3;
  }
}

// A label line: "name:" and nothing else.
bool labelLine(std::string_view code) {
  return !code.empty() && code.back() == ':' && code.find(' ') == std::string_view::npos;
}

using HelperKey = std::tuple<std::uint32_t, std::uint32_t, bool>;

// One run over one module: the tables and flags are filled once and not reset, so each module
// needs a new object. edits_ is built from model_, which must therefore stay declared before it.
// The module text is held as a view and has to outlive the object.
class Atomic64Pass {
 public:
  Atomic64Pass(std::string_view module, ShaderStage stage)
      : module_(module), stage_(stage), model_(module), edits_(model_) {}

  bool run(std::string& out, bool& lockAdded);

 private:
  bool readEntries();
  void scanHandles();
  bool rewrite();
  bool rewriteResourceCall(size_t index, const DxilCall& call, const FunctionHandles& local,
                           const UavKinds& kinds);
  bool rewriteGroupAtomic(size_t index, std::string_view code);
  bool rewriteExchangeUses();
  bool setShaderFlags();
  bool addLock();
  bool coherentAnnotations();
  bool resetGroupLock();
  void addGlobals();
  void addHelpers();
  void declareHelperOperations();
  const std::string& helperFunctionName(std::uint32_t kind, std::uint32_t operation, bool uniform);

  // Calls visit(index, code, local, kinds) for every line outside define
  // lines, with the tables of the function it stands in; stops at the first
  // false.
  template <typename Visit>
  bool eachLine(Visit&& visit) {
    // The define line itself is the key, so scanning and rewriting reach the same tables. Lines
    // before the first function share the empty key.
    std::string function;
    for (size_t index = 0; index < model_.lines.size(); ++index) {
      std::string_view code = rawCode(model_.lines[index]);
      if (startsWith(code, "define ")) {
        function = std::string(code);
        continue;
      }
      // Outside libraries one table of UAV kinds serves the module.
      if (!visit(index, code, functions_[function], uavKinds_[library_ ? function : std::string()]))
        return false;
    }
    return true;
  }

  std::string_view module_;
  ShaderStage stage_;
  ModuleText model_;
  ModuleEdits edits_;
  bool library_ = false;
  EntryPoint entry_;
  // Start of every name the pass adds. It has to be set before rewrite(), which builds the helper
  // names from it.
  std::string prefix_;
  // By define line.
  std::map<std::string, FunctionHandles, std::less<>> functions_;
  std::map<std::string, UavKinds, std::less<>> uavKinds_;
  // The helpers needed so far, by kind, operation and uniform flag; addHelpers() writes one body
  // for each.
  std::map<HelperKey, std::string> helperFunctions_;
  // For each replaced cmpxchg, its result name and the value it compared against, from which the
  // success bit is computed again.
  std::map<std::string, std::string, std::less<>> exchangeCompares_;
  // Lines that already hold a helper call, which rewriteExchangeUses() must pass over.
  std::set<size_t> replaced_;
  // Lines that annotate UAV handles, kept so that addLock() can have them marked globally
  // coherent.
  std::vector<size_t> annotations_;
  bool resourceAtomics_ = false;
  bool groupAtomics_ = false;
  bool uniformHelper_ = false;
};

// Chooses the entry whose flags and resource list the pass edits. For a library that is the first
// one, which must have no function; the rest are merely checked. Other shaders must have exactly
// one entry.
bool Atomic64Pass::readEntries() {
  const MetadataIndex metadata(model_);
  std::vector<EntryPoint> entries;
  if (!readEntryPoints(metadata, entries) || entries.empty()) return decline("the entry points do not read");
  ShaderModel shaderModel;
  library_ = readShaderModel(metadata, shaderModel) && shaderModel.kind == "lib";
  if (!library_ && entries.size() != 1) return decline("a shader module has more than one entry");
  entry_ = entries[0];
  if (!library_) return true;
  if (!entry_.function.empty()) return decline("the library's first entry is not the library entry");
  for (size_t i = 1; i < entries.size(); ++i)
    if (!raytracingEntry(metadata, entries[i])) return decline("a library entry is not a ray-tracing shader");
  return true;
}

// Walks the lines in order, so that a binding handle is already noted when its annotation is met.
// It must run before rewrite(), which looks up kinds and uniform handles in these tables.
void Atomic64Pass::scanHandles() {
  eachLine([&](size_t index, std::string_view code, FunctionHandles& local, UavKinds& kinds) {
    DxilCall call;
    if (!contains(code, "@dx.op.")) return true;
    if (matchDxilCall(code, DxilOp::CreateHandleFromBinding, call)) {
      Operand nonUniform = call.operand(OperandRole::nonUniform);
      // A literal index with the non-uniform flag off means that all lanes name the same binding.
      if (!library_ && nonUniform.u32() == 0u && call.operand(OperandRole::index).isInteger())
        local.constantBindings.emplace(call.raw.result);
    } else if (matchDxilCall(code, DxilOp::AnnotateHandle, call)) {
      if (!library_ && local.constantBindings.count(handleName(call.operand(OperandRole::resource))))
        local.uniformHandles.emplace(call.raw.result);
      HandleProperties properties;
      if (readHandleProperties(call.operand(OperandRole::properties), properties) && properties.isUav()) {
        kinds.emplace(call.raw.result, properties.kind());
        annotations_.push_back(index);
      }
    }
    return true;
  });
}

// Asking for a name is also what records that the helper is needed. Kind 2 and operation 0 in
// uniform form, with the prefix orq.atomic64, give @orq.atomic64.2.0.uniform; a second request
// returns the same entry.
const std::string& Atomic64Pass::helperFunctionName(std::uint32_t kind, std::uint32_t operation,
                                                    bool uniform) {
  auto [at, added] = helperFunctions_.try_emplace({kind, operation, uniform});
  if (added)
    at->second =
        concat({"@", prefix_, ".", decimal(kind), ".", decimal(operation), uniform ? ".uniform" : ""});
  return at->second;
}

bool Atomic64Pass::rewriteResourceCall(size_t index, const DxilCall& call, const FunctionHandles& local,
                                       const UavKinds& kinds) {
  const bool exchange = call.op == DxilOp::AtomicCompareExchange;
  if (call.raw.result.empty()) return decline("a 64-bit atomic's result is not named");
  std::uint32_t operation = kCompareExchange;
  if (!exchange) {
    std::optional<std::uint32_t> binary = call.constant(OperandRole::atomicOp);
    // The upper bound keeps a malformed operation code from being taken for a compare-exchange,
    // which has no code in this operand.
    if (!binary || *binary >= kCompareExchange) return decline("a 64-bit atomic's operation is out of range");
    operation = *binary;
  }
  const std::string handle = handleName(call.operand(OperandRole::resource));
  auto found = kinds.find(handle);
  if (found == kinds.end() || !atomic64ResourceKind(found->second))
    return decline("a 64-bit atomic's handle is no annotated UAV of a kind the pass serves");
  const std::uint32_t kind = found->second;
  // The coordinates follow the handle (and the operation).
  const size_t coordinates = exchange ? 1 : 2;
  // The uniform helper loads and stores once for the whole wave, so it is right only if all lanes
  // address the same word: a uniform handle and integer constants in the coordinates the kind
  // uses. One run-time coordinate is enough to choose the helper with a load and store per lane.
  bool uniform = stage_ != ShaderStage::Pixel && !library_ && local.uniformHandles.count(handle);
  for (size_t c = 0; uniform && c < constantCoordinates(kind); ++c)
    uniform = call.operand(coordinates + c).isInteger();
  // The operands as written: the handle, the coordinates, the value and,
  // for compare-exchange, the value compared before it.
  auto written = [&](size_t operand) { return call.raw.args[operand + 1]; };
  // The value is the last operand in both operations. The helper takes it before the compared
  // value, so for a compare-exchange the two change places.
  const size_t value = call.operandCount() - 1;
  std::string text =
      concat({"  ", call.raw.result, " = call i64 ", helperFunctionName(kind, operation, uniform), "(",
              written(0), ", ", written(coordinates), ", ", written(coordinates + 1), ", ",
              written(coordinates + 2), ", ", written(value)});
  if (exchange) text.append(", ").append(written(value - 1));
  text.push_back(')');
  edits_.replace(index, std::move(text));
  replaced_.insert(index);
  resourceAtomics_ = true;
  uniformHelper_ = uniformHelper_ || uniform;
  return true;
}

// Returns true for a line that is not the pass's concern as well as for one it has replaced; false
// declines the whole module.
bool Atomic64Pass::rewriteGroupAtomic(size_t index, std::string_view code) {
  ValueDefinition definition;
  if (!readDefinition(code, definition)) return true;
  const bool exchange = definition.instruction == "cmpxchg";
  if (!exchange && definition.instruction != "atomicrmw") return true;
  AtomicInstruction atomic;
  const bool read = readAtomic(definition.text, atomic);
  // An atomic that does not read is the pass's when it names a groupshared
  // 64-bit word: declined below rather than left to the host.
  if (read ? atomic.pointer.type != "i64 addrspace(3)*"
           : !contains(definition.operands, "i64 addrspace(3)* "))
    return true;
  // A cmpxchg has no operation word to look up. For atomicrmw a word outside the table gives
  // UINT32_MAX, which is declined below.
  std::uint32_t operation = exchange ? kCompareExchange : atomic64ReadModifyWrite(atomic.operation);
  if (read && operation == UINT32_MAX)
    return decline("a groupshared 64-bit atomicrmw has an operation the pass lacks");
  if (library_ ||
      (stage_ != ShaderStage::Compute && stage_ != ShaderStage::Mesh && stage_ != ShaderStage::Amplification))
    return decline("a groupshared 64-bit atomic outside the compute-like stages");
  if (!read || atomic.value.type != "i64" || (exchange && atomic.compare.type != "i64"))
    return decline("a groupshared 64-bit atomic does not read");
  const std::string result(definition.result);
  std::string text =
      concat({"  ", result, " = call i64 ", helperFunctionName(kGroupSharedKind, operation, false), "(",
              atomic.pointer.type, " ", atomic.pointer.value, ", i64 ", atomic.value.value});
  if (exchange) {
    text.append(", i64 ").append(atomic.compare.value);
    // The helper returns a bare i64 where cmpxchg gave a pair, so the uses of the pair must be
    // rewritten as well, and the success bit needs this value.
    exchangeCompares_[std::string(result)] = std::string(atomic.compare.value);
  }
  text.push_back(')');
  edits_.replace(index, std::move(text));
  replaced_.insert(index);
  groupAtomics_ = true;
  return true;
}

bool Atomic64Pass::rewrite() {
  const std::string binary = dxilCallee(DxilOp::AtomicBinOp, "i64");
  const std::string exchange = dxilCallee(DxilOp::AtomicCompareExchange, "i64");
  return eachLine([&](size_t index, std::string_view code, FunctionHandles& local, UavKinds& kinds) {
    if (startsWith(code, "declare ")) {
      // The 64-bit atomics' declarations go with their calls.
      std::string_view name = detail::definedName(code);
      if (name == binary || name == exchange) edits_.remove(index);
      return true;
    }
    // Every atomic but cmpxchg names itself "atomic...".
    const bool atomic = contains(code, "atomic");
    if (!atomic && !contains(code, "cmpxchg ")) return true;
    if (atomic && (contains(code, binary) || contains(code, exchange))) {
      DxilCall call;
      if (!matchDxilCall(code, call) || call.overload != "i64" ||
          (call.op != DxilOp::AtomicBinOp && call.op != DxilOp::AtomicCompareExchange))
        return decline("a 64-bit atomic call does not read");
      return rewriteResourceCall(index, call, local, kinds);
    }
    // Other dx.op atomics, such as the 32-bit ones, come here too and are left alone, because
    // their instruction is a call and not atomicrmw or cmpxchg.
    return rewriteGroupAtomic(index, code);
  });
}

// A replaced cmpxchg gives the old value, not { i64, i1 }: its two
// extractvalue uses become a copy and the success test.
bool Atomic64Pass::rewriteExchangeUses() {
  if (exchangeCompares_.empty()) return true;
  // Describes the pair the replaced instruction used to give, so that rawExtract() can match a
  // line reading one of its elements. The type is fixed, and the name is filled in for each line
  // found.
  RawCall pair;
  pair.type = "{ i64, i1 }";
  for (size_t index = 0; index < model_.lines.size(); ++index) {
    if (replaced_.count(index)) continue;
    std::string key;
    bool twice = false;
    rawReferences(model_.lines[index], [&](std::string_view name) {
      if (!exchangeCompares_.count(name)) return;
      if (!key.empty() && key != name) twice = true;
      key = std::string(name);
    });
    if (key.empty()) continue;
    if (twice) return decline("one line reads two compare-exchange results");
    pair.result = key;
    std::string destination;
    std::uint32_t element = 0;
    if (!rawExtract(model_.lines[index], pair, destination, element) || element > 1)
      return decline("a compare-exchange result is read other than through its two elements");
    // Element 0 is the old value, copied by a select that always takes it. Element 1 is the
    // success bit, recomputed as old value equals compared value, which is the very test by which
    // the helper chooses what to store.
    edits_.replace(index, element == 0
                              ? concat({"  ", destination, " = select i1 true, i64 ", key, ", i64 ", key})
                              : concat({"  ", destination, " = icmp eq i64 ", key, ", ",
                                        exchangeCompares_.find(key)->second}));
  }
  return true;
}

bool Atomic64Pass::setShaderFlags() {
  // Wave operations and 64-bit integers; raw buffers and, outside pixel and
  // compute-like stages, UAVs at every stage for the lock.
  std::uint64_t bits = kHelperFlags;
  // Groupshared atomics alone bring in no resource, so these flags are added only when the device
  // lock will exist.
  if (resourceAtomics_) {
    bits |= shaderFlags({ShaderFlag::rawAndStructuredBuffers});
    if (stage_ != ShaderStage::Pixel && stage_ != ShaderStage::Compute && stage_ != ShaderStage::Mesh &&
        stage_ != ShaderStage::Amplification)
      bits |= shaderFlags({ShaderFlag::uavsAtEveryStage});
  }
  if (!editEntryShaderFlags(edits_, entry_.node, entry_.elements, bits, kNativeAtomicFlags))
    return decline("the entry's shader flags do not read");
  return true;
}

bool Atomic64Pass::addLock() {
  ModuleResources resources;
  if (!readResources(MetadataIndex(model_), resources)) return decline("the module's resources do not read");
  std::vector<std::string> uavs;
  bool any = false;
  std::uint32_t largest = 0;
  for (ResourceRecord& record : resources.records) {
    if (record.resourceClass != ResourceClass::uav) continue;
    uavs.push_back(record.node);
    // The lock takes the ID after the largest in use: UAVs 0 and 4 give it 5, and without any UAV
    // it gets 0. 0xFFFFFFFF marks a missing ID, so it can be neither read here nor handed out,
    // which also excludes 0xFFFFFFFE as the largest.
    if (record.id == 0xFFFFFFFFu) return decline("a UAV has no ID");
    largest = any ? std::max(largest, record.id) : record.id;
    any = true;
  }
  if (any && largest == 0xFFFFFFFEu) return decline("the next UAV ID would be the no-ID mark");
  if (!coherentUavRecords(edits_, resources.records)) return false;
  ResourceRecord lock;
  lock.resourceClass = ResourceClass::uav;
  lock.id = any ? largest + 1 : 0;
  const std::string type = concat({"%", prefix_, ".DeviceLock"});
  // A library's helpers load the lock's handle from a global, which the record must name. In other
  // shaders the handle is created from its binding, no global exists, and the pointer is undef.
  lock.variable = library_
                      ? concat({type, "* bitcast (%dx.types.Handle* @", prefix_, ".lock to ", type, "*)"})
                      : type + "* undef";
  lock.name = "ORQ_Atomic64Lock";
  lock.space = static_cast<std::uint32_t>(kLockSpace);
  lock.rangeSize = 1;
  lock.shape = numberOf(ResourceKind::rawBuffer);
  lock.globallyCoherent = true;
  lock.properties = "null";
  std::string lockNode = edits_.add(resourceElements(lock));
  if (lockNode.empty()) return decline("no metadata node number is left");
  uavs.push_back(lockNode);
  if (!storeUavList(edits_, resources, uavs)) return false;
  // storeUavList() may just have created the resources node, so the entry is pointed at it in any
  // case.
  entry_.elements[kEntryResources] = resources.node;
  edits_.set(entry_.node, entry_.elements);
  return coherentAnnotations();
}

// The shader's own UAV handles become globally coherent too.
bool Atomic64Pass::coherentAnnotations() {
  // A UAV's metadata record and the annotation of its handles both state coherence, so after
  // coherentUavRecords() the annotations are changed to agree.
  for (size_t index : annotations_) {
    std::string text;
    if (!coherentUavAnnotation(model_.lines[index], text)) return decline("a UAV annotation does not read");
    edits_.replace(index, std::move(text));
  }
  return true;
}

// Every thread clears the group lock, and the group waits before any helper
// takes it: first in the entry function, after its first label when it
// names its entry block.
bool Atomic64Pass::resetGroupLock() {
  ModuleLayout layout;
  const FunctionRange* function = nullptr;
  if (!readLayout(model_, layout) || !(function = findFunction(layout, entry_.function)))
    return decline("the entry function's body does not read");
  size_t after = function->define;
  if (after + 1 < model_.lines.size() && labelLine(rawCode(model_.lines[after + 1]))) ++after;
  // The groupshared global has no initial value. Without this reset a helper could find the lock
  // apparently taken and wait for a release that does not come; without the barrier a slow thread
  // could clear a lock already in use.
  edits_.insertAfter(after,
                     concat({"  %", prefix_, ".initialize = atomicrmw xchg i32 addrspace(3)* @", prefix_,
                             ".groupLock, i32 0 seq_cst\n  ", barrierLine(kGroupSyncWithSharedMemory)}));
  return true;
}

// The lock globals, their type and the dx.op types the helpers use.
void Atomic64Pass::addGlobals() {
  std::string globals;
  if (groupAtomics_)
    globals.append(concat({"@", prefix_, ".groupLock = external addrspace(3) global i32, align 4\n"}));
  if (resourceAtomics_) {
    edits_.defineType(concat({"%", prefix_, ".DeviceLock"}), "{ i32 }");
    if (library_) globals.append(concat({"@", prefix_, ".lock = external constant %dx.types.Handle\n"}));
    // These types are named by the helpers' calls or by the declarations, which include both forms
    // of load whichever resource kinds were met.
    edits_.defineType("%dx.types.ResBind", "{ i32, i32, i32, i8 }");
    edits_.defineType("%dx.types.ResourceProperties", "{ i32, i32 }");
    edits_.defineType(kResRetI64, "{ i64, i64, i64, i64, i32 }");
    edits_.defineType(kResRetI32, "{ i32, i32, i32, i32, i32 }");
  }
  if (globals.empty()) return;
  ModuleLayout layout;
  readLayout(model_, layout);
  // The new globals go in front of the first global or the first metadata line, whichever comes
  // earlier.
  edits_.insertBefore(std::min(layout.firstGlobal, layout.firstMetadata), std::move(globals));
}

void Atomic64Pass::declareHelperOperations() {
  struct Needed {
    bool wanted;
    DxilOp op;
    std::string_view overload;
    std::string_view attributes;
  };
  const bool resources = resourceAtomics_;
  // Each row's condition says whether the helpers of this module may call the operation. The
  // resource rows go by one flag and not by kind, so a module with atomics on buffers alone gets
  // the texture operations declared too.
  const Needed kNeeded[] = {
      {resources && !library_, DxilOp::CreateHandleFromBinding, "", "nounwind readnone"},
      {resources, DxilOp::AnnotateHandle, "", "nounwind readnone"},
      {resources, DxilOp::AtomicBinOp, "i32", "nounwind"},
      {resources, DxilOp::RawBufferLoad, "i64", "nounwind readonly"},
      {resources, DxilOp::RawBufferStore, "i64", "nounwind"},
      {resources, DxilOp::BufferLoad, "i32", "nounwind readonly"},
      {resources, DxilOp::BufferStore, "i32", "nounwind"},
      {resources, DxilOp::TextureLoad, "i32", "nounwind readonly"},
      {resources, DxilOp::TextureStore, "i32", "nounwind"},
      {true, DxilOp::Barrier, "", "noduplicate nounwind"},
      {true, DxilOp::WaveAnyTrue, "", "convergent nounwind"},
      {library_, DxilOp::AtomicCompareExchange, "i32", "nounwind"},
      {!library_, DxilOp::WaveGetLaneIndex, "", "nounwind readnone"},
      {!library_, DxilOp::WaveActiveOp, "i32", "convergent nounwind"},
      {uniformHelper_, DxilOp::WaveReadLaneAt, "i32", "convergent nounwind"},
      {stage_ == ShaderStage::Pixel, DxilOp::IsHelperLane, "i1", "nounwind"},
  };
  // The library's handle function takes a user-defined type: the table
  // gives no declaration of it.
  if (resources && library_) {
    const std::string callee = dxilCallee(DxilOp::CreateHandleForLib, "dx.types.Handle");
    edits_.declare(
        callee, concat({"declare %dx.types.Handle ", callee, "(i32, %dx.types.Handle) nounwind readnone"}));
  }
  for (const Needed& needed : kNeeded)
    if (needed.wanted) declareDxilOp(edits_, needed.op, needed.overload, needed.attributes);
}

void Atomic64Pass::addHelpers() {
  Atomic64HelperSetting setting;
  setting.libraryLock = library_ ? concat({"@", prefix_, ".lock"}) : std::string();
  setting.groupLock = concat({"@", prefix_, ".groupLock"});
  setting.excludeHelperLanes = stage_ == ShaderStage::Pixel;
  setting.library = library_;
  // The uniform flag changes from helper to helper, while the lock names and the stage's settings
  // hold for all of them.
  for (const auto& [key, name] : helperFunctions_) {
    const auto [kind, operation, uniform] = key;
    setting.uniform = uniform;
    edits_.defineFunction(name, atomic64HelperDefinition(name, kind, operation, setting));
  }
}

// The prefix comes before the rewrite because helper names contain it. The lock, globals and
// declarations come after, since they depend on which atomics and helpers were met. `lockAdded` is
// set last, so it is true only if the module was rendered with the device lock in it.
bool Atomic64Pass::run(std::string& out, bool& lockAdded) {
  if (!readEntries()) return false;
  scanHandles();
  prefix_ = uniquePrefix(module_, "orq.atomic64");
  if (!rewrite() || !rewriteExchangeUses()) return false;
  // Reached, for example, by a module whose only atomicrmw works on 32-bit words: it passes the
  // text search in legalizeAtomic64Module(), yet nothing in it needs a helper.
  if (helperFunctions_.empty()) return decline("the module has no 64-bit atomic");
  if (!setShaderFlags()) return false;
  if (resourceAtomics_ && !addLock()) return false;
  if (groupAtomics_ && !resetGroupLock()) return false;
  addGlobals();
  addHelpers();
  declareHelperOperations();
  if (!edits_.render(out)) return decline("the edits do not apply");
  lockAdded = resourceAtomics_;
  return true;
}

}  // namespace

bool legalizeAtomic64Module(std::string_view module, ShaderStage stage, std::string& out, bool& lockAdded) {
  out.clear();
  lockAdded = false;
  if (module.empty()) return decline("the module is empty");
  // A plain text search that spares modules without atomics the parsing. It may let too many
  // through, as run() decides in the end.
  if (!contains(module, dxilCallee(DxilOp::AtomicBinOp, "i64")) &&
      !contains(module, dxilCallee(DxilOp::AtomicCompareExchange, "i64")) && !contains(module, "atomicrmw") &&
      !contains(module, "cmpxchg"))
    return decline("the module has no 64-bit atomic");
  Atomic64Pass pass(module, stage);
  if (pass.run(out, lockAdded)) return true;
  // A failed run must leave nothing behind in the output, even if it failed while rendering.
  out.clear();
  return false;
}

// ---------------------------------------------------------------------------
// What the helper-writing passes share.

bool atomic64ResourceKind(std::uint32_t kind) {
  // These are the kinds for which atomic64Access() has a form; the five textures fall under its
  // default case.
  switch (static_cast<ResourceKind>(kind)) {
    case ResourceKind::texture1D:
    case ResourceKind::texture2D:
    case ResourceKind::texture3D:
    case ResourceKind::texture1DArray:
    case ResourceKind::texture2DArray:
    case ResourceKind::typedBuffer:
    case ResourceKind::rawBuffer:
    case ResourceKind::structuredBuffer:
      return true;
    default:
      return false;
  }
}

std::uint32_t atomic64ReadModifyWrite(std::string_view word) {
  // A word's position is its code, and emitAtomic64Value() casts that code to AtomicOp, so the
  // order must match the enumeration. "min" and "max" are the signed forms; "min" gives 4.
  static constexpr std::string_view kWords[] = {"add", "and",  "or",   "xor", "min",
                                                "max", "umin", "umax", "xchg"};
  for (std::uint32_t code = 0; code < std::size(kWords); ++code)
    if (word == kWords[code]) return code;
  return UINT32_MAX;
}

// Builds one helper: the signature, then the lock's handle if it needs one, then the loop. The
// parameter names are those the access and loop text refer to, and %compare exists only for a
// compare-exchange, in step with the calls the rewrite writes.
std::string atomic64HelperDefinition(std::string_view name, std::uint32_t kind, std::uint32_t operation,
                                     const Atomic64HelperSetting& setting) {
  const bool groupShared = kind == kGroupSharedKind;
  std::string text = concat({"define internal i64 ", name, "("});
  if (groupShared || kind == kNodeRecordKind)
    text.append(concat({"i64 addrspace(", groupShared ? "3" : "6", ")* %ptr"}));
  else
    text.append("%dx.types.Handle %resource, i32 %x, i32 %y, i32 %z");
  text.append(concat(
      {", i64 %input", operation == kCompareExchange ? ", i64 %compare" : "", ") alwaysinline {\nentry:\n"}));
  // A groupshared helper locks through a global in groupshared memory and needs no handle. Helpers
  // for node records use the device lock like those for resources.
  if (!groupShared) {
    if (!setting.libraryLock.empty()) {
      line(text,
           {"%lockGlobal = load %dx.types.Handle, %dx.types.Handle* ", setting.libraryLock, ", align 4"});
      callLine(text, DxilOp::CreateHandleForLib, "dx.types.Handle", kHandle, "%rawlock",
               {"%dx.types.Handle %lockGlobal"});
    } else {
      callLine(
          text, DxilOp::CreateHandleFromBinding, "", kHandle, "%rawlock",
          {handleBindingOperand({0, 0, static_cast<std::uint32_t>(kLockSpace), numberOf(ResourceClass::uav)}),
           "i32 0", "i1 false"});
    }
    // The lock: a raw buffer, UAV, globally coherent.
    callLine(text, DxilOp::AnnotateHandle, "", kHandle, "%lock",
             {"%dx.types.Handle %rawlock",
              handlePropertiesOperand({numberOf(ResourceKind::rawBuffer) | HandleProperties::kUavFlag |
                                           HandleProperties::kCoherentFlag,
                                       0})});
  }
  std::string load, store;
  // The loop wants the finished load and store text, since it decides where in the body each one
  // goes.
  atomic64Access(kind, load, store);
  emitAtomic64Loop(text, operation, setting.excludeHelperLanes, groupShared ? setting.groupLock : "", load,
                   store, setting.uniform, setting.library);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Marks all UAV records globally coherent, so that values written under the lock are seen across
// thread groups, and drops the atomic64Use property, as the native atomics it speaks of are
// replaced.
bool coherentUavRecords(ModuleEdits& edits, std::vector<ResourceRecord>& records) {
  for (ResourceRecord& record : records) {
    if (record.resourceClass != ResourceClass::uav) continue;
    record.elements[kResourceGloballyCoherent] = "i1 true";
    if (record.properties != "null") {
      std::vector<std::string> extended, kept;
      // Extended properties are a flat list of tag and value pairs, so an odd count cannot be
      // read.
      if (!edits.get(record.properties, extended) || extended.size() % 2 != 0)
        return decline("a UAV's properties do not read");
      for (size_t i = 0; i < extended.size(); i += 2) {
        std::uint32_t tag = 0;
        if (!value32(extended[i], tag)) return decline("a UAV's properties do not read");
        if (tag == numberOf(ResourceTag::atomic64Use)) continue;
        kept.push_back(extended[i]);
        kept.push_back(extended[i + 1]);
      }
      if (kept.size() != extended.size()) {
        // The properties are every record's last element.
        std::string& properties = record.elements.back();
        // Changed properties go to a new node and the old one is left as it is. If atomic64Use was
        // the only pair, the record gets null and not an empty node.
        properties = kept.empty() ? "null" : edits.add(kept);
        if (properties.empty()) return decline("no metadata node number is left");
      }
    }
    edits.set(record.node, record.elements);
  }
  return true;
}

// Edits the list and the resources node in place where they exist and creates them where they do
// not. The new names are written back to `resources`, where addLock() reads the node for the
// entry.
bool storeUavList(ModuleEdits& edits, ModuleResources& resources, const std::vector<std::string>& uavs) {
  std::string& list = resources.lists[static_cast<size_t>(ResourceClass::uav)];
  if (list == "null") {
    list = edits.add(uavs);
    if (list.empty()) return decline("no metadata node number is left");
  } else {
    edits.set(list, uavs);
  }
  std::vector<std::string> lists(resources.lists.begin(), resources.lists.end());
  if (!resources.node.empty()) {
    edits.set(resources.node, lists);
    return true;
  }
  resources.node = edits.add(lists);
  if (resources.node.empty()) return decline("no metadata node number is left");
  // A module without resources has no such named metadata yet, so it is set along with the new
  // node.
  edits.set("!dx.resources", {resources.node});
  return true;
}

// Fails for a line that is not the annotation of a UAV handle, with `text` left untouched. A
// handle that is already coherent comes out with the same properties.
bool coherentUavAnnotation(std::string_view line, std::string& text) {
  DxilCall call;
  HandleProperties properties;
  if (!matchDxilCall(line, DxilOp::AnnotateHandle, call) ||
      !readHandleProperties(call.operand(OperandRole::properties), properties) || !properties.isUav())
    return false;
  properties.word0 |= HandleProperties::kCoherentFlag;
  std::vector<std::string_view> args = call.raw.args;
  // The argument list holds views, so the new operand needs a named string that lives until the
  // line is rendered.
  const std::string marked = handlePropertiesOperand(properties);
  args[operandPosition(DxilOp::AnnotateHandle, OperandRole::properties)] = marked;
  text = rawRender(call.raw, args, call.raw.result, true);
  text.pop_back();  // the line feed: an edit's last line needs none
  return true;
}

}  // namespace orq::ddi
