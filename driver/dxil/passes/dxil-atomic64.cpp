#include "driver/dxil/passes/dxil-atomic64.h"

#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/passes/dxil-double-wave.h"

namespace orq::ddi {

// ---------------------------------------------------------------------------
// Helper bodies.

namespace {

constexpr unsigned kTypedBuffer = 10;
constexpr unsigned kRawBuffer = 11;
constexpr unsigned kStructuredBuffer = 12;
constexpr unsigned kGroupShared = 32;
constexpr unsigned kNodeRecord = 33;
constexpr unsigned kCompareExchange = 9;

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
  line(load, {"%low = zext i32 %lo to i64"});
  line(load, {"%high = zext i32 %hi to i64"});
  line(load, {"%upper = shl i64 %high, 32"});
  line(load, {"%old = or i64 %low, %upper"});
}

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

std::string waveMove(std::string& out, const std::string& scope, const std::string& value,
                     const std::string& lane) {
  Atomic64Emitter base(out);
  return emitDoubleWaveMove(integerEmitter(base, scope), value, DxilOp::WaveReadLaneAt, ", i32 " + lane);
}

}  // namespace

void atomic64Access(unsigned kind, std::string& load, std::string& store) {
  switch (kind) {
    case kTypedBuffer:
      line(load,
           {"%loaded = call %dx.types.ResRet.i32 @dx.op.bufferLoad.i32(i32 68, %dx.types.Handle %resource, "
            "i32 %x, i32 undef)"});
      joinChannels(load);
      splitChannels(store);
      line(store, {"call void @dx.op.bufferStore.i32(i32 69, %dx.types.Handle %resource, i32 %x, i32 undef, "
                   "i32 %outlow, i32 %outhigh, i32 0, i32 0, i8 15)"});
      return;
    case kRawBuffer:
    case kStructuredBuffer:
      line(load, {"%loaded = call %dx.types.ResRet.i64 @dx.op.rawBufferLoad.i64(i32 139, %dx.types.Handle "
                  "%resource, i32 %x, i32 %y, i8 1, i32 8)"});
      line(load, {"%old = extractvalue %dx.types.ResRet.i64 %loaded, 0"});
      line(store, {"call void @dx.op.rawBufferStore.i64(i32 140, %dx.types.Handle %resource, i32 %x, i32 %y, "
                   "i64 %new, i64 undef, i64 undef, i64 undef, i8 1, i32 8)"});
      return;
    case kGroupShared:
    case kNodeRecord: {
      std::string_view space = kind == kGroupShared ? "3" : "6";
      line(load, {"%old = load i64, i64 addrspace(", space, ")* %ptr, align 8"});
      line(store, {"store i64 %new, i64 addrspace(", space, ")* %ptr, align 8"});
      return;
    }
    default:
      line(load, {"%loaded = call %dx.types.ResRet.i32 @dx.op.textureLoad.i32(i32 66, %dx.types.Handle "
                  "%resource, i32 undef, i32 %x, i32 %y, i32 %z, i32 undef, i32 undef, i32 undef)"});
      joinChannels(load);
      splitChannels(store);
      line(store, {"call void @dx.op.textureStore.i32(i32 67, %dx.types.Handle %resource, i32 %x, i32 %y, "
                   "i32 %z, i32 %outlow, i32 %outhigh, i32 0, i32 0, i8 15)"});
      return;
  }
}

void emitAtomic64Value(std::string& out, unsigned operation, const std::string& old,
                       const std::string& operand, const std::string& compare) {
  static constexpr std::string_view kWords[] = {"add", "and", "or", "xor"};
  static constexpr std::string_view kPredicates[] = {"slt", "sgt", "ult", "ugt"};
  if (operation < 4) {
    line(out, {"%new = ", binary(kWords[operation], "i64", old, operand)});
  } else if (operation < 8) {
    // The operand first: on equality the old value stays.
    line(out, {"%match = ", orq::ddi::compare(kPredicates[operation - 4], "i64", operand, old)});
    line(out, {"%new = ", select("%match", "i64", operand, old)});
  } else if (operation == 8) {
    line(out, {"%new = add i64 ", operand, ", 0"});
  } else {
    // A failed compare-exchange writes the old value back.
    line(out, {"%match = icmp eq i64 ", old, ", ", compare});
    line(out, {"%new = ", select("%match", "i64", operand, old)});
  }
}

void emitAtomic64Loop(std::string& out, unsigned operation, bool excludeHelperLanes,
                      std::string_view groupLock, std::string_view load, std::string_view store, bool uniform,
                      bool library) {
  const bool group = !groupLock.empty();
  const std::string fence = concat({"call void @dx.op.barrier(i32 80, i32 ", group ? "8" : "2", ")"});
  const std::string compareName = operation == kCompareExchange ? "%compare" : "";
  const std::string_view release =
      "%released = call i32 @dx.op.atomicBinOp.i32(i32 78, %dx.types.Handle %lock, i32 8, i32 0, i32 undef, "
      "i32 undef, i32 0)";

  if (library) {
    // Every lane takes the lock for itself and retries until its own
    // operation is done.
    line(out, {"br label %loop"});
    label(out, "loop");
    line(out, {"%done = phi i1 [ false, %entry ], [ %nextDone, %join ]"});
    line(out, {"%result = phi i64 [ 0, %entry ], [ %nextResult, %join ]"});
    line(out, {"br i1 %done, label %join, label %attempt"});
    label(out, "attempt");
    line(
        out,
        {"%cas = call i32 @dx.op.atomicCompareExchange.i32(i32 79, %dx.types.Handle %lock, i32 0, i32 undef, "
         "i32 undef, i32 0, i32 1)"});
    line(out, {"%owned = icmp eq i32 %cas, 0"});
    line(out, {"br i1 %owned, label %critical, label %join"});
    label(out, "critical");
    line(out, {fence});
    out.append(load);
    emitAtomic64Value(out, operation, "%old", "%input", compareName);
    out.append(store);
    line(out, {fence});
    line(out, {release});
    line(out, {"br label %join"});
    label(out, "join");
    line(out, {"%nextDone = phi i1 [ true, %loop ], [ false, %attempt ], [ true, %critical ]"});
    line(out, {"%nextResult = phi i64 [ %result, %loop ], [ 0, %attempt ], [ %old, %critical ]"});
    line(out, {"%pending = xor i1 %nextDone, true"});
    line(out, {"%any = call i1 @dx.op.waveAnyTrue(i32 113, i1 %pending)"});
    line(out, {"br i1 %any, label %loop, label %exit"});
    label(out, "exit");
    line(out, {"ret i64 %nextResult"});
    out.append("}\n");
    return;
  }

  // One owner lane takes the lock for the wave; the lanes then run their
  // operations one per round in ascending lane order.
  const std::string_view done = excludeHelperLanes ? "%helper" : "false";
  const std::string_view roundsFrom = uniform ? "%loadedUniform" : "%ready";
  const std::string_view roundEnd = uniform ? "%loop" : "%after";
  if (excludeHelperLanes) line(out, {"%helper = call i1 @dx.op.isHelperLane.i1(i32 221)"});
  line(out, {"%lane = call i32 @dx.op.waveGetLaneIndex(i32 111)"});
  line(out, {"%initialCandidate = select i1 ", done, ", i32 -1, i32 %lane"});
  line(out, {"%ownerLane = call i32 @dx.op.waveActiveOp.i32(i32 119, i32 %initialCandidate, i8 2, i8 1)"});
  line(out, {"%initialPending = xor i1 ", done, ", true"});
  line(out, {"%ownerMatch = icmp eq i32 %lane, %ownerLane"});
  line(out, {"%owner = and i1 %ownerMatch, %initialPending"});
  line(out, {"%hasPending = call i1 @dx.op.waveAnyTrue(i32 113, i1 %initialPending)"});
  line(out, {"br i1 %hasPending, label %acquire, label %empty"});

  label(out, "acquire");
  line(out, {"br i1 %owner, label %", group ? "claim" : "poll", ", label %acquired"});
  if (!group) {
    // Test before test-and-set: a taken lock is only read.
    label(out, "poll");
    line(out, {"%lockValue = call i32 @dx.op.atomicBinOp.i32(i32 78, %dx.types.Handle %lock, i32 2, i32 0, "
               "i32 undef, i32 undef, i32 0)"});
    line(out, {"%available = icmp eq i32 %lockValue, 0"});
    line(out, {"br i1 %available, label %claim, label %acquired"});
  }
  label(out, "claim");
  if (group) {
    line(out, {"%cas = cmpxchg i32 addrspace(3)* ", groupLock, ", i32 0, i32 1 seq_cst seq_cst"});
    line(out, {"%owned = extractvalue { i32, i1 } %cas, 1"});
  } else {
    line(out, {"%previous = call i32 @dx.op.atomicBinOp.i32(i32 78, %dx.types.Handle %lock, i32 8, i32 0, "
               "i32 undef, i32 undef, i32 1)"});
    line(out, {"%owned = icmp eq i32 %previous, 0"});
  }
  line(out, {"br label %acquired"});
  label(out, "acquired");
  line(out, {"%owns = phi i1 [ false, %acquire ], [ %owned, %claim ]", group ? "" : ", [ false, %poll ]"});
  line(out, {"%anyOwner = call i1 @dx.op.waveAnyTrue(i32 113, i1 %owns)"});
  line(out, {"br i1 %anyOwner, label %ready, label %acquire"});

  label(out, "ready");
  line(out, {fence});
  std::string initial;
  if (uniform) {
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
  line(out, {"%done = phi i1 [ ", done, ", ", roundsFrom, " ], [ %nextDone, ", roundEnd, " ]"});
  line(out, {"%result = phi i64 [ 0, ", roundsFrom, " ], [ %observed, ", roundEnd, " ]"});
  if (uniform) line(out, {"%current = phi i64 [ ", initial, ", ", roundsFrom, " ], [ %new, %loop ]"});
  line(out, {"%candidate = select i1 %done, i32 -1, i32 %lane"});
  line(out, {"%leader = call i32 @dx.op.waveActiveOp.i32(i32 119, i32 %candidate, i8 2, i8 1)"});
  line(out, {"%selected = icmp eq i32 %lane, %leader"});
  line(out, {"%waiting = xor i1 %done, true"});
  line(out, {"%first = and i1 %selected, %waiting"});
  if (uniform) {
    // Every lane runs the leader's operation on the running value.
    std::string operand = waveMove(out, "operand.", "%input", "%leader");
    std::string compared =
        operation == kCompareExchange ? waveMove(out, "compare.", "%compare", "%leader") : std::string();
    emitAtomic64Value(out, operation, "%current", operand, compared);
    line(out, {"%observed = select i1 %first, i64 %current, i64 %result"});
  } else {
    line(out, {"br i1 %first, label %critical, label %after"});
    label(out, "critical");
    out.append(load);
    emitAtomic64Value(out, operation, "%old", "%input", compareName);
    out.append(store);
    line(out, {"br label %after"});
    label(out, "after");
    line(out, {"%observed = phi i64 [ %result, %loop ], [ %old, %critical ]"});
    line(out, {fence});
  }
  line(out, {"%nextDone = or i1 %done, %first"});
  line(out, {"%pending = xor i1 %nextDone, true"});
  line(out, {"%any = call i1 @dx.op.waveAnyTrue(i32 113, i1 %pending)"});
  line(out, {"br i1 %any, label %loop, label %", uniform ? "storeCheck" : "releaseCheck"});

  if (uniform) {
    label(out, "storeCheck");
    line(out, {"br i1 %owner, label %storeUniform, label %storedUniform"});
    label(out, "storeUniform");
    out.append(store);
    line(out, {"br label %storedUniform"});
    label(out, "storedUniform");
    line(out, {fence});
    line(out, {"br label %releaseCheck"});
  }
  label(out, "releaseCheck");
  line(out, {"br i1 %owner, label %release, label %join"});
  label(out, "release");
  if (group)
    line(out, {"%released = atomicrmw xchg i32 addrspace(3)* ", groupLock, ", i32 0 seq_cst"});
  else
    line(out, {release});
  line(out, {"br label %join"});
  label(out, "join");
  line(out, {"ret i64 %observed"});
  label(out, "empty");
  line(out, {"ret i64 0"});
  out.append("}\n");
}

// ---------------------------------------------------------------------------
// The module pass.

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string dec(uint64_t value) {
  return std::to_string(value);
}

// The handles of one function that name one binding of a constant index,
// before and after annotation.
struct FunctionHandles {
  std::set<std::string, std::less<>> constantBindings;
  std::set<std::string, std::less<>> uniformHandles;
};

// Annotated UAV handles and their resource kinds.
using UavKinds = std::map<std::string, uint32_t, std::less<>>;

bool libraryModule(const ModuleText& model) {
  std::vector<std::string> model_, fields;
  return model.get("!dx.shaderModel", model_) && model_.size() == 1 && model.get(model_[0], fields) &&
         !fields.empty() && fields[0] == "!\"lib\"";
}

// A library's further entries are ray-tracing shaders with readable
// properties.
bool raytracingEntry(const ModuleText& model, const std::string& name) {
  std::vector<std::string> entry, properties;
  if (!model.get(name, entry) || entry.size() != 5) return false;
  if (entry[4] == "null") return true;
  if (!model.get(entry[4], properties) || properties.size() % 2 != 0) return false;
  for (size_t i = 0; i < properties.size(); i += 2) {
    uint32_t tag = 0, kind = 0;
    if (!value32(properties[i], tag)) return false;
    if (tag == 8 && (!value32(properties[i + 1], kind) || kind < 7 || kind > 12)) return false;
  }
  return true;
}

// The annotated properties "%dx.types.ResourceProperties { a, b }" split.
bool resourceProperties(std::string_view argument, std::vector<std::string>& fields) {
  constexpr std::string_view kHead = "%dx.types.ResourceProperties { ";
  if (!startsWith(argument, kHead) || argument.size() < 31 || argument.back() != '}') return false;
  std::string_view inside = argument.substr(kHead.size() - 1, argument.size() - kHead.size());
  return tuple("!{" + std::string(inside) + "}", fields) && fields.size() == 2;
}

std::string handleName(std::string_view argument) {
  constexpr std::string_view kHandle = "%dx.types.Handle ";
  return startsWith(argument, kHandle) ? std::string(argument.substr(kHandle.size())) : std::string();
}

// Coordinates a uniform call must give as constants, by resource kind.
uint32_t constantCoordinates(uint32_t kind) {
  switch (kind) {
    case 1:
    case 10:
    case 11:
      return 1;
    case 2:
    case 6:
    case 12:
      return 2;
    default:
      return 3;
  }
}

bool supportedKind(uint32_t kind) {
  return kind == 1 || kind == 2 || kind == 4 || kind == 6 || kind == 7 || kind == 10 || kind == 11 ||
         kind == 12;
}

// The code of an atomicrmw or cmpxchg after its result: the operation code
// and the operand text, or false when it is none of them.
struct GroupAtomic {
  bool atomic = false;
  std::string word;  // atomicrmw's operation, empty for cmpxchg
  std::string_view operands;
};

GroupAtomic groupAtomic(std::string_view rest) {
  GroupAtomic found;
  bool exchange = startsWith(rest, "cmpxchg ");
  if (!exchange && !startsWith(rest, "atomicrmw ")) return found;
  rest.remove_prefix(exchange ? 8 : 10);
  if (startsWith(rest, "weak ")) rest.remove_prefix(5);
  if (startsWith(rest, "volatile ")) rest.remove_prefix(9);
  if (!exchange) {
    size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return found;
    found.word = std::string(rest.substr(0, blank));
    rest.remove_prefix(blank + 1);
  }
  found.atomic = true;
  found.operands = rest;
  return found;
}

uint32_t readModifyWriteCode(std::string_view word) {
  static constexpr std::string_view kWords[] = {"add", "and",  "or",   "xor", "min",
                                                "max", "umin", "umax", "xchg"};
  for (uint32_t code = 0; code < 9; ++code)
    if (word == kWords[code]) return code;
  return UINT32_MAX;
}

// An i64 operand without what follows its value (orderings).
bool valueOperand(std::string_view operand, std::string& value) {
  if (!startsWith(operand, "i64 ")) return false;
  size_t blank = operand.find(' ', 4);
  value = std::string(operand.substr(0, blank));
  return value.size() > 4;
}

using HelperKey = std::tuple<uint32_t, uint32_t, bool>;

class Atomic64Pass {
 public:
  Atomic64Pass(std::string_view module, ShaderStage stage) : module_(module), stage_(stage), model_(module) {}

  bool run(std::string& out, bool& lockAdded);

 private:
  bool readEntries();
  void scanHandles();
  bool rewrite();
  bool rewriteResourceCall(size_t index, const RawCall& call, const FunctionHandles& local,
                           const UavKinds& kinds);
  bool rewriteGroupAtomic(size_t index, std::string_view code);
  bool rewriteExchangeUses();
  bool setShaderFlags();
  bool addLock();
  bool coherentAnnotations();
  std::string prologue() const;
  std::string helpers();
  const std::string& helperFunctionName(uint32_t kind, uint32_t operation, bool uniform);
  void declareMissing(std::string_view name, std::string_view declaration);
  bool render(std::string& out);

  // Calls visit(index, code, local, kinds) for every line outside define
  // lines, with the tables of the function it stands in; stops at the first
  // false.
  template <typename Visit>
  bool eachLine(Visit&& visit) {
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
  bool library_ = false;
  std::vector<std::string> entry_;
  std::string entryName_;
  std::string prefix_;
  // By define line.
  std::map<std::string, FunctionHandles, std::less<>> functions_;
  std::map<std::string, UavKinds, std::less<>> uavKinds_;
  std::map<HelperKey, std::string> helperFunctions_;
  std::map<std::string, std::string, std::less<>> exchangeCompares_;
  std::set<size_t> replaced_;
  std::vector<size_t> annotations_;
  std::string declarations_;
  bool resourceAtomics_ = false;
  bool groupAtomics_ = false;
  bool uniformHelper_ = false;
};

bool Atomic64Pass::readEntries() {
  std::vector<std::string> entries;
  if (!model_.get("!dx.entryPoints", entries) || entries.empty()) return false;
  library_ = libraryModule(model_);
  if (!library_ && entries.size() != 1) return false;
  if (!model_.get(entries[0], entry_) || entry_.size() != 5) return false;
  entryName_ = entries[0];
  if (!library_) return true;
  if (entry_[0] != "null") return false;
  for (size_t i = 1; i < entries.size(); ++i)
    if (!raytracingEntry(model_, entries[i])) return false;
  return true;
}

void Atomic64Pass::scanHandles() {
  eachLine([&](size_t index, std::string_view, FunctionHandles& local, UavKinds& kinds) {
    RawCall call;
    if (!rawCall(model_.lines[index], call)) return true;
    if (call.callee == "@dx.op.createHandleFromBinding") {
      uint32_t slot = 0;
      if (!library_ && call.args.size() == 4 && call.args[3] == "i1 false" && value32(call.args[2], slot))
        local.constantBindings.insert(call.result);
    } else if (call.callee == "@dx.op.annotateHandle" && call.args.size() == 3) {
      if (!library_ && local.constantBindings.count(handleName(call.args[1])))
        local.uniformHandles.insert(call.result);
      std::vector<std::string> fields;
      uint32_t first = 0;
      if (resourceProperties(call.args[2], fields) && value32(fields[0], first) && (first & 0x1000) != 0) {
        kinds.emplace(call.result, first & 0xFF);
        annotations_.push_back(index);
      }
    }
    return true;
  });
}

const std::string& Atomic64Pass::helperFunctionName(uint32_t kind, uint32_t operation, bool uniform) {
  auto [at, added] = helperFunctions_.try_emplace({kind, operation, uniform});
  if (added)
    at->second = concat({"@", prefix_, ".", dec(kind), ".", dec(operation), uniform ? ".uniform" : ""});
  return at->second;
}

bool Atomic64Pass::rewriteResourceCall(size_t index, const RawCall& call, const FunctionHandles& local,
                                       const UavKinds& kinds) {
  const bool exchange = call.callee == "@dx.op.atomicCompareExchange.i64";
  if (call.result.empty() || call.args.size() != 7) return false;
  uint32_t operation = kCompareExchange;
  if (!exchange && (!value32(call.args[2], operation) || operation >= 9)) return false;
  auto found = kinds.find(handleName(call.args[1]));
  if (found == kinds.end() || !supportedKind(found->second)) return false;
  const uint32_t kind = found->second;
  const size_t coordinates = exchange ? 2 : 3;
  bool uniform =
      stage_ != ShaderStage::Pixel && !library_ && local.uniformHandles.count(handleName(call.args[1]));
  for (size_t c = 0; uniform && c < constantCoordinates(kind); ++c) {
    uint32_t constant = 0;
    uniform = value32(call.args[coordinates + c], constant);
  }
  std::string text =
      concat({"  ", call.result, " = call i64 ", helperFunctionName(kind, operation, uniform), "(",
              call.args[1], ", ", call.args[coordinates], ", ", call.args[coordinates + 1], ", ",
              call.args[coordinates + 2], ", ", call.args[6]});
  if (exchange) text.append(", ").append(call.args[5]);
  text.push_back(')');
  model_.lines[index] = std::move(text);
  replaced_.insert(index);
  resourceAtomics_ = true;
  uniformHelper_ = uniformHelper_ || uniform;
  return true;
}

bool Atomic64Pass::rewriteGroupAtomic(size_t index, std::string_view code) {
  size_t equals = code.find(" = ");
  if (equals == std::string_view::npos) return true;
  GroupAtomic atomic = groupAtomic(code.substr(equals + 3));
  if (!atomic.atomic || !startsWith(atomic.operands, "i64 addrspace(3)* ")) return true;
  const bool exchange = atomic.word.empty();
  uint32_t operation = exchange ? kCompareExchange : readModifyWriteCode(atomic.word);
  if (operation == UINT32_MAX) return false;
  if (library_ ||
      (stage_ != ShaderStage::Compute && stage_ != ShaderStage::Mesh && stage_ != ShaderStage::Amplification))
    return false;
  std::vector<std::string> operands;
  if (!tuple("!{" + std::string(atomic.operands) + "}", operands) || operands.size() != (exchange ? 3u : 2u))
    return false;
  std::string value;
  if (!valueOperand(operands.back(), value)) return false;
  if (exchange && !startsWith(operands[1], "i64 ")) return false;
  const std::string result(code.substr(0, equals));
  std::string text = concat({"  ", result, " = call i64 ", helperFunctionName(kGroupShared, operation, false),
                             "(", operands[0], ", ", value});
  if (exchange) {
    text.append(", ").append(operands[1]);
    exchangeCompares_[result] = operands[1].substr(4);
  }
  text.push_back(')');
  model_.lines[index] = std::move(text);
  replaced_.insert(index);
  groupAtomics_ = true;
  return true;
}

bool Atomic64Pass::rewrite() {
  return eachLine([&](size_t index, std::string_view code, FunctionHandles& local, UavKinds& kinds) {
    RawCall call;
    if (rawCall(model_.lines[index], call))
      return (call.callee != "@dx.op.atomicBinOp.i64" && call.callee != "@dx.op.atomicCompareExchange.i64") ||
             rewriteResourceCall(index, call, local, kinds);
    if (code.find("atomicrmw ") == std::string_view::npos && code.find("cmpxchg ") == std::string_view::npos)
      return true;
    return rewriteGroupAtomic(index, code);
  });
}

// A replaced cmpxchg gives the old value, not { i64, i1 }: its two
// extractvalue uses become a copy and the success test.
bool Atomic64Pass::rewriteExchangeUses() {
  if (exchangeCompares_.empty()) return true;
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
    if (twice) return false;
    pair.result = key;
    std::string destination;
    uint32_t element = 0;
    if (!rawExtract(model_.lines[index], pair, destination, element) || element > 1) return false;
    model_.lines[index] =
        element == 0
            ? concat({"  ", destination, " = select i1 true, i64 ", key, ", i64 ", key})
            : concat({"  ", destination, " = icmp eq i64 ", key, ", ", exchangeCompares_.find(key)->second});
  }
  return true;
}

bool Atomic64Pass::setShaderFlags() {
  std::vector<std::string> properties;
  if (entry_[4] != "null" && (!model_.get(entry_[4], properties) || properties.size() % 2 != 0)) return false;
  // Wave operations and 64-bit integers; raw buffers and, outside pixel and
  // compute-like stages, UAVs at every stage for the lock.
  uint64_t bits = 0x180000;
  if (resourceAtomics_) {
    bits |= 0x10;
    if (stage_ != ShaderStage::Pixel && stage_ != ShaderStage::Compute && stage_ != ShaderStage::Mesh &&
        stage_ != ShaderStage::Amplification)
      bits |= 0x10000;
  }
  // 64-bit atomics on typed resources, on groupshared memory and on heap
  // resources are no longer used.
  constexpr uint64_t kAtomicFlags = 0x118180000ull;
  bool found = false;
  for (size_t i = 0; i < properties.size(); i += 2) {
    uint32_t tag = 0;
    if (!value32(properties[i], tag)) return false;
    if (tag != 0) continue;
    uint64_t flags = 0;
    if (!value64(properties[i + 1], flags)) return false;
    properties[i + 1] = "i64 " + dec((flags & ~kAtomicFlags) | bits);
    found = true;
    break;
  }
  if (!found) properties.insert(properties.begin(), {"i32 0", "i64 " + dec(bits)});
  if (entry_[4] == "null") {
    entry_[4] = model_.add(properties);
    if (entry_[4].empty()) return false;
  } else {
    model_.set(entry_[4], properties);
  }
  model_.set(entryName_, entry_);
  return true;
}

bool Atomic64Pass::addLock() {
  std::vector<std::string> resources{"null", "null", "null", "null"}, root;
  std::string node;
  if (model_.has("!dx.resources")) {
    if (!model_.get("!dx.resources", root) || root.size() != 1 || !model_.get(root[0], resources) ||
        resources.size() != 4)
      return false;
    node = root[0];
  }
  std::vector<std::string> uavs;
  if (resources[1] != "null" && !model_.get(resources[1], uavs)) return false;
  bool any = false;
  uint32_t largest = 0;
  for (const std::string& name : uavs) {
    std::vector<std::string> record;
    uint32_t id = 0;
    if (!model_.get(name, record) || record.size() < 11 || !value32(record[0], id) || id == 0xFFFFFFFFu)
      return false;
    largest = any ? std::max(largest, id) : id;
    any = true;
    // Every UAV is globally coherent: the helpers of other waves read it
    // under the lock.
    record[7] = "i1 true";
    if (record[10] != "null") {
      std::vector<std::string> extended, kept;
      if (!model_.get(record[10], extended) || extended.size() % 2 != 0) return false;
      for (size_t i = 0; i < extended.size(); i += 2) {
        uint32_t tag = 0;
        if (!value32(extended[i], tag)) return false;
        if (tag == 3) continue;  // the 64-bit atomic use
        kept.push_back(extended[i]);
        kept.push_back(extended[i + 1]);
      }
      if (kept.size() != extended.size()) {
        record[10] = kept.empty() ? "null" : model_.add(kept);
        if (record[10].empty()) return false;
      }
    }
    model_.set(name, record);
  }
  if (any && largest == 0xFFFFFFFEu) return false;  // the next ID would be the "no ID" mark
  const uint32_t id = any ? largest + 1 : 0;
  const std::string type = concat({"%", prefix_, ".DeviceLock"});
  const std::string symbol =
      library_ ? concat({type, "* bitcast (%dx.types.Handle* @", prefix_, ".lock to ", type, "*)"})
               : type + "* undef";
  std::string lock = model_.add({"i32 " + dec(id), symbol, "!\"ORQ_Atomic64Lock\"", "i32 -9", "i32 0",
                                 "i32 1", "i32 11", "i1 true", "i1 false", "i1 false", "null"});
  if (lock.empty()) return false;
  uavs.push_back(lock);
  if (resources[1] == "null") {
    resources[1] = model_.add(uavs);
    if (resources[1].empty()) return false;
  } else {
    model_.set(resources[1], uavs);
  }
  if (node.empty()) {
    node = model_.add(resources);
    if (node.empty()) return false;
    model_.set("!dx.resources", {node});
  } else {
    model_.set(node, resources);
  }
  entry_[3] = node;
  model_.set(entryName_, entry_);
  return coherentAnnotations();
}

// The shader's own UAV handles become globally coherent too.
bool Atomic64Pass::coherentAnnotations() {
  for (size_t index : annotations_) {
    RawCall call;
    std::vector<std::string> fields;
    uint32_t first = 0;
    if (!rawCall(model_.lines[index], call) || !resourceProperties(call.args[2], fields) ||
        !value32(fields[0], first))
      return false;
    std::vector<std::string> args = call.args;
    args[2] = concat({"%dx.types.ResourceProperties { i32 ", dec(first | 0x4000), ", ", fields[1], " }"});
    std::string text = rawRender(call, args, call.result, true);
    text.pop_back();  // the line feed: lines are kept without one
    model_.lines[index] = std::move(text);
  }
  return true;
}

void Atomic64Pass::declareMissing(std::string_view name, std::string_view declaration) {
  if (module_.find(concat({name, "("})) != std::string_view::npos) return;
  declarations_.append("declare ").append(declaration).push_back('\n');
}

std::string Atomic64Pass::prologue() const {
  std::string text;
  if (groupAtomics_)
    text.append(concat({"@", prefix_, ".groupLock = external addrspace(3) global i32, align 4\n"}));
  if (!resourceAtomics_) return text;
  text.append(concat({"%", prefix_, ".DeviceLock = type { i32 }\n"}));
  if (library_) text.append(concat({"@", prefix_, ".lock = external constant %dx.types.Handle\n"}));
  static constexpr std::string_view kTypes[] = {
      "%dx.types.ResBind = type { i32, i32, i32, i8 }",
      "%dx.types.ResourceProperties = type { i32, i32 }",
      "%dx.types.ResRet.i64 = type { i64, i64, i64, i64, i32 }",
      "%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }",
  };
  for (std::string_view type : kTypes)
    if (module_.find(type.substr(0, type.find("= type") + 6)) == std::string_view::npos)
      text.append(type).push_back('\n');
  return text;
}

std::string Atomic64Pass::helpers() {
  if (resourceAtomics_) {
    if (library_)
      declareMissing(
          "@dx.op.createHandleForLib.dx.types.Handle",
          "%dx.types.Handle @dx.op.createHandleForLib.dx.types.Handle(i32, %dx.types.Handle) nounwind "
          "readnone");
    else
      declareMissing(
          "@dx.op.createHandleFromBinding",
          "%dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1) nounwind "
          "readnone");
    declareMissing(
        "@dx.op.annotateHandle",
        "%dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties) "
        "nounwind readnone");
    declareMissing("@dx.op.atomicBinOp.i32",
                   "i32 @dx.op.atomicBinOp.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32) nounwind");
    declareMissing("@dx.op.rawBufferLoad.i64",
                   "%dx.types.ResRet.i64 @dx.op.rawBufferLoad.i64(i32, %dx.types.Handle, i32, i32, i8, i32) "
                   "nounwind readonly");
    declareMissing(
        "@dx.op.rawBufferStore.i64",
        "void @dx.op.rawBufferStore.i64(i32, %dx.types.Handle, i32, i32, i64, i64, i64, i64, i8, i32) "
        "nounwind");
    declareMissing(
        "@dx.op.bufferLoad.i32",
        "%dx.types.ResRet.i32 @dx.op.bufferLoad.i32(i32, %dx.types.Handle, i32, i32) nounwind readonly");
    declareMissing(
        "@dx.op.bufferStore.i32",
        "void @dx.op.bufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8) nounwind");
    declareMissing(
        "@dx.op.textureLoad.i32",
        "%dx.types.ResRet.i32 @dx.op.textureLoad.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, "
        "i32, i32) nounwind readonly");
    declareMissing(
        "@dx.op.textureStore.i32",
        "void @dx.op.textureStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i32, i8) "
        "nounwind");
  }
  declareMissing("@dx.op.barrier", "void @dx.op.barrier(i32, i32) noduplicate nounwind");
  declareMissing("@dx.op.waveAnyTrue", "i1 @dx.op.waveAnyTrue(i32, i1) convergent nounwind");
  if (library_) {
    declareMissing(
        "@dx.op.atomicCompareExchange.i32",
        "i32 @dx.op.atomicCompareExchange.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32) nounwind");
  } else {
    declareMissing("@dx.op.waveGetLaneIndex", "i32 @dx.op.waveGetLaneIndex(i32) nounwind readnone");
    declareMissing("@dx.op.waveActiveOp.i32",
                   "i32 @dx.op.waveActiveOp.i32(i32, i32, i8, i8) convergent nounwind");
  }
  if (uniformHelper_)
    declareMissing("@dx.op.waveReadLaneAt.i32",
                   "i32 @dx.op.waveReadLaneAt.i32(i32, i32, i32) convergent nounwind");
  if (stage_ == ShaderStage::Pixel)
    declareMissing("@dx.op.isHelperLane.i1", "i1 @dx.op.isHelperLane.i1(i32) nounwind");

  std::string text;
  const std::string groupLock = concat({"@", prefix_, ".groupLock"});
  for (const auto& [key, name] : helperFunctions_) {
    const auto [kind, operation, uniform] = key;
    text.append(concat({"define internal i64 ", name, "(",
                        kind == kGroupShared ? "i64 addrspace(3)* %ptr"
                                             : "%dx.types.Handle %resource, i32 %x, i32 %y, i32 %z",
                        ", i64 %input", operation == kCompareExchange ? ", i64 %compare" : "",
                        ") alwaysinline {\nentry:\n"}));
    if (kind != kGroupShared) {
      if (library_) {
        line(text, {"%declared = load %dx.types.Handle, %dx.types.Handle* @", prefix_, ".lock"});
        line(text, {"%rawlock = call %dx.types.Handle @dx.op.createHandleForLib.dx.types.Handle(i32 160, "
                    "%dx.types.Handle %declared)"});
      } else {
        line(text,
             {"%rawlock = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { "
              "i32 0, i32 0, i32 -9, i8 1 }, i32 0, i1 false)"});
      }
      // Raw buffer, UAV, globally coherent.
      line(text, {"%lock = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %rawlock, "
                  "%dx.types.ResourceProperties { i32 20491, i32 0 })"});
    }
    std::string load, store;
    atomic64Access(kind, load, store);
    emitAtomic64Loop(text, operation, stage_ == ShaderStage::Pixel, kind == kGroupShared ? groupLock : "",
                     load, store, uniform, library_);
  }
  return text;
}

bool Atomic64Pass::render(std::string& out) {
  const std::string before = prologue();
  const std::string helperText = helpers();
  std::string reset;
  if (groupAtomics_) {
    size_t at = entry_[0].find('@');
    if (at == std::string::npos) return false;
    reset = concat({entry_[0].substr(at), "("});
  }
  bool prologuePlaced = false, helpersPlaced = false, resetPlaced = !groupAtomics_, resetDue = false;
  size_t size = module_.size() + before.size() + helperText.size() + declarations_.size() + 256;
  out.reserve(size);
  // Every thread clears the group lock, and the group waits before any
  // helper takes it: first in the entry function, after its first label
  // when it names its entry block.
  auto placeReset = [&] {
    line(out, {"%", prefix_, ".initialize = atomicrmw xchg i32 addrspace(3)* @", prefix_,
               ".groupLock, i32 0 seq_cst"});
    line(out, {"call void @dx.op.barrier(i32 80, i32 9)"});
    resetDue = false;
    resetPlaced = true;
  };
  for (const std::string& text : model_.lines) {
    std::string_view code = rawCode(text);
    const bool declaration = startsWith(code, "declare ");
    if (!prologuePlaced && (startsWith(code, "define ") || declaration)) {
      out.append(before);
      prologuePlaced = true;
    }
    if (!helpersPlaced &&
        (declaration || startsWith(code, "attributes ") || startsWith(code, "!llvm.ident"))) {
      out.append(helperText).append(declarations_);
      helpersPlaced = true;
    }
    if (startsWith(code, "declare i64 @dx.op.atomicBinOp.i64(") ||
        startsWith(code, "declare i64 @dx.op.atomicCompareExchange.i64("))
      continue;
    const bool label = !code.empty() && code.back() == ':' && code.find(' ') == std::string_view::npos;
    if (resetDue && !label) placeReset();
    out.append(text).push_back('\n');
    if (resetDue) placeReset();
    if (!resetPlaced && startsWith(code, "define ") && code.find(reset) != std::string_view::npos)
      resetDue = true;
  }
  return prologuePlaced && helpersPlaced && resetPlaced;
}

bool Atomic64Pass::run(std::string& out, bool& lockAdded) {
  if (!readEntries()) return false;
  scanHandles();
  prefix_ = uniquePrefix(module_, "orq.atomic64");
  if (!rewrite() || helperFunctions_.empty() || !rewriteExchangeUses() || !setShaderFlags()) return false;
  if (resourceAtomics_ && !addLock()) return false;
  if (!render(out)) return false;
  lockAdded = resourceAtomics_;
  return true;
}

}  // namespace

bool legalizeAtomic64Module(std::string_view module, ShaderStage stage, std::string& out, bool& lockAdded) {
  out.clear();
  lockAdded = false;
  if (module.empty()) return false;
  if (module.find("@dx.op.atomicBinOp.i64") == std::string_view::npos &&
      module.find("@dx.op.atomicCompareExchange.i64") == std::string_view::npos &&
      module.find("atomicrmw") == std::string_view::npos && module.find("cmpxchg") == std::string_view::npos)
    return false;
  Atomic64Pass pass(module, stage);
  return pass.run(out, lockAdded);
}

}  // namespace orq::ddi
