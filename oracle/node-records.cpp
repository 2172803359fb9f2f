// Node records on the shader interpreter: the runtime of the node
// operations in IR, the getNodeRecordPtr overloads a module declares made
// into definitions, and the host functions that hold the records.
#include "oracle/node-records.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "oracle/llvm-oracle.h"

namespace orq::oracle {

// A run of records of one size, in memory of its own or in an input.
struct NodeRecords::Set {
  // Points into `bytes` for an allocation, or straight into the caller's input record, which the
  // set does not own.
  std::uint8_t* base = nullptr;
  std::uint32_t stride = 0;
  std::uint32_t count = 0;
  // The index of the output the records were allocated for; run() sorts the results by it.
  std::uint32_t output = 0;
  std::vector<std::uint8_t> bytes;  // an allocation's own records
};

// One output of the node: its index and the record size the shader gave it.
struct NodeRecords::Output {
  std::uint32_t index = 0;
  // Zero until hostNodeAnnotate() sets it. allocate() reads it, so a handle has to be annotated
  // before records are allocated from it.
  std::uint32_t recordBytes = 0;
};

// What a library resource global holds: a pointer to the binding it names.
struct NodeRecords::Binding {
  // The JIT links the global to this object, so loading a handle from the global yields `self`,
  // the object's own address. The runtime's createHandleForLib then reads the three numbers behind
  // it as { i8*, i32, i32, i32 }, so the order of the fields is fixed and the object must not
  // move.
  void* self = this;
  std::uint32_t resourceClass = 0, space = 0, registerIndex = 0;
};

namespace {

// The host functions are plain functions without a context argument and find their records through
// this pointer. It is set only while run() is dispatching, so one run at a time can use it.
NodeRecords* active = nullptr;
// What a record pointer past its records reads and writes: nothing of the
// records, and the same zeros again the next time.
thread_local std::uint8_t scratch[kMaxNodeRecordBytes];

using Set = NodeRecords::Set;
using Output = NodeRecords::Output;

// The node operations. Handles hold the host's Set or Output; the library's
// handle function turns a resource global's binding into the buffer handle
// createHandleFromBinding would give.
constexpr std::string_view kNodeRuntime = R"(
%dx.types.NodeHandle = type { i8* }
%dx.types.NodeRecordHandle = type { i8* }
%dx.types.NodeInfo = type { i32, i32 }
%dx.types.NodeRecordInfo = type { i32, i32 }

declare i8* @orq.interp.nodeInput(i32)
declare i8* @orq.interp.nodeOutput(i32)
declare void @orq.interp.nodeAnnotate(i8*, i32)
declare i8* @orq.interp.nodeAllocate(i8*, i32, i32, i32)
declare i8* @orq.interp.nodeRecordPtr(i8*, i32)
declare i32 @orq.interp.nodeRecordCount(i8*)
declare i32 @orq.interp.nodeFinishedSharing(i8*)

define %dx.types.NodeRecordHandle @dx.op.createNodeInputRecordHandle(i32 %op, i32 %index) {
  %p = call i8* @orq.interp.nodeInput(i32 %index)
  %h = insertvalue %dx.types.NodeRecordHandle undef, i8* %p, 0
  ret %dx.types.NodeRecordHandle %h
}

define %dx.types.NodeRecordHandle @dx.op.annotateNodeRecordHandle(i32 %op, %dx.types.NodeRecordHandle %h, %dx.types.NodeRecordInfo %info) {
  ret %dx.types.NodeRecordHandle %h
}

define %dx.types.NodeHandle @dx.op.createNodeOutputHandle(i32 %op, i32 %index) {
  %p = call i8* @orq.interp.nodeOutput(i32 %index)
  %h = insertvalue %dx.types.NodeHandle undef, i8* %p, 0
  ret %dx.types.NodeHandle %h
}

define %dx.types.NodeHandle @dx.op.annotateNodeHandle(i32 %op, %dx.types.NodeHandle %h, %dx.types.NodeInfo %info) {
  %p = extractvalue %dx.types.NodeHandle %h, 0
  %size = extractvalue %dx.types.NodeInfo %info, 1
  call void @orq.interp.nodeAnnotate(i8* %p, i32 %size)
  ret %dx.types.NodeHandle %h
}

define %dx.types.NodeHandle @dx.op.indexNodeHandle(i32 %op, %dx.types.NodeHandle %h, i32 %index) {
  ret %dx.types.NodeHandle %h
}

define %dx.types.NodeRecordHandle @dx.op.allocateNodeOutputRecords(i32 %op, %dx.types.NodeHandle %h, i32 %count, i1 %perThread) {
  %p = extractvalue %dx.types.NodeHandle %h, 0
  %thread = call i32 @orq.interp.systemValue(i32 3, i32 0)
  %each = zext i1 %perThread to i32
  %r = call i8* @orq.interp.nodeAllocate(i8* %p, i32 %count, i32 %each, i32 %thread)
  %records = insertvalue %dx.types.NodeRecordHandle undef, i8* %r, 0
  ret %dx.types.NodeRecordHandle %records
}

define void @dx.op.outputComplete(i32 %op, %dx.types.NodeRecordHandle %h) {
  ret void
}

define void @dx.op.incrementOutputCount(i32 %op, %dx.types.NodeHandle %h, i32 %count, i1 %perThread) {
  ret void
}

define i1 @dx.op.nodeOutputIsValid(i32 %op, %dx.types.NodeHandle %h) {
  ret i1 true
}

define i32 @dx.op.getInputRecordCount(i32 %op, %dx.types.NodeRecordHandle %h) {
  %p = extractvalue %dx.types.NodeRecordHandle %h, 0
  %n = call i32 @orq.interp.nodeRecordCount(i8* %p)
  ret i32 %n
}

define i1 @dx.op.finishedCrossGroupSharing(i32 %op, %dx.types.NodeRecordHandle %h) {
  %p = extractvalue %dx.types.NodeRecordHandle %h, 0
  %last = call i32 @orq.interp.nodeFinishedSharing(i8* %p)
  %r = icmp ne i32 %last, 0
  ret i1 %r
}

; Semantics: 1 group sync, 2 group scope, 4 device scope; only the first
; waits, the scopes fence.
define void @dx.op.barrierByNodeRecordHandle(i32 %op, %dx.types.NodeRecordHandle %h, i32 %semantics) {
  %sync = and i32 %semantics, 1
  %flags = or i32 %sync, 2
  call void @orq.interp.barrier(i32 %flags)
  ret void
}

define %dx.types.Handle @dx.op.createHandleForLib.dx.types.Handle(i32 %op, %dx.types.Handle %global) {
  %p = extractvalue %dx.types.Handle %global, 0
  %words = bitcast i8* %p to { i8*, i32, i32, i32 }*
  %classPtr = getelementptr { i8*, i32, i32, i32 }, { i8*, i32, i32, i32 }* %words, i32 0, i32 1
  %spacePtr = getelementptr { i8*, i32, i32, i32 }, { i8*, i32, i32, i32 }* %words, i32 0, i32 2
  %registerPtr = getelementptr { i8*, i32, i32, i32 }, { i8*, i32, i32, i32 }* %words, i32 0, i32 3
  %class = load i32, i32* %classPtr
  %space = load i32, i32* %spacePtr
  %register = load i32, i32* %registerPtr
  %b = call i8* @orq.interp.handle(i32 1, i32 %class, i32 %space, i32 %register)
  %h = insertvalue %dx.types.Handle undef, i8* %b, 0
  ret %dx.types.Handle %h
}
)";

Set* setOf(void* handle) {
  return static_cast<Set*>(handle);
}

// A node operation outside NodeRecords::run has no records to reach.
void* hostNodeInput(std::int32_t index) {
  return active ? active->input(static_cast<std::uint32_t>(index)) : nullptr;
}

void* hostNodeOutput(std::int32_t index) {
  return active ? active->output(static_cast<std::uint32_t>(index)) : nullptr;
}

void hostNodeAnnotate(void* handle, std::int32_t size) {
  auto* output = static_cast<Output*>(handle);
  if (!output || !active) return;
  // The size arrives as a signed i32, so negative values are refused before the conversion to
  // unsigned.
  if (size < 0 || std::uint32_t(size) > kMaxNodeRecordBytes) {
    active->fail("an output's record size is out of bounds");
    return;
  }
  output->recordBytes = static_cast<std::uint32_t>(size);
}

void* hostNodeAllocate(void* handle, std::int32_t count, std::int32_t perThread, std::int32_t thread) {
  auto* output = static_cast<Output*>(handle);
  if (!output || !active) return nullptr;
  if (count < 0 || std::uint32_t(count) > kMaxNodeRecordsPerAllocation) {
    active->fail("an allocation asks for more records than a group may have");
    return nullptr;
  }
  return active->allocate(*output, std::uint32_t(count), perThread != 0, std::uint32_t(thread));
}

// Turns a record handle and an index into an address. A bad index records the failure but still
// returns memory that can be read and written, so the shader can run on to the end of its group
// instead of faulting on a null pointer.
void* hostNodeRecordPtr(void* handle, std::int32_t index) {
  const Set* set = setOf(handle);
  if (!set || index < 0 || std::uint32_t(index) >= set->count || set->stride > kMaxNodeRecordBytes) {
    if (active) active->fail("a record pointer lies past its records");
    std::memset(scratch, 0, sizeof(scratch));
    return scratch;
  }
  // Widened before the multiplication so that the offset is not computed in 32 bits: index 3 with
  // a stride of 16 gives base + 48.
  return set->base + std::size_t(index) * set->stride;
}

std::int32_t hostNodeRecordCount(void* handle) {
  const Set* set = setOf(handle);
  return set ? static_cast<std::int32_t>(set->count) : 0;
}

// The handle is ignored, because the answer depends on the current group and input record, which
// `active` knows.
std::int32_t hostNodeFinishedSharing(void*) {
  return active && active->finishedSharing() ? 1 : 0;
}

struct HostFunction {
  const char* name;
  void* address;
};

// The names have to match the declarations in kNodeRuntime; prepare() defines each of them in the
// JIT.
const HostFunction kNodeFunctions[] = {
    {"orq.interp.nodeInput", reinterpret_cast<void*>(&hostNodeInput)},
    {"orq.interp.nodeOutput", reinterpret_cast<void*>(&hostNodeOutput)},
    {"orq.interp.nodeAnnotate", reinterpret_cast<void*>(&hostNodeAnnotate)},
    {"orq.interp.nodeAllocate", reinterpret_cast<void*>(&hostNodeAllocate)},
    {"orq.interp.nodeRecordPtr", reinterpret_cast<void*>(&hostNodeRecordPtr)},
    {"orq.interp.nodeRecordCount", reinterpret_cast<void*>(&hostNodeRecordCount)},
    {"orq.interp.nodeFinishedSharing", reinterpret_cast<void*>(&hostNodeFinishedSharing)},
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// "declare T addrspace(6)* @dx.op.getNodeRecordPtr.X(...)" as a definition
// that asks the host for the record's address.
bool recordPointerDefinition(std::string_view line, std::string& out) {
  constexpr std::string_view kDeclare = "declare ", kCallee = " @dx.op.getNodeRecordPtr.";
  // Drops a trailing comment first, so that a function name mentioned in one cannot match. Without
  // a ';' the whole line is kept.
  line = trimmed(line.substr(0, line.find(';')));
  const size_t callee = line.find(kCallee);
  // The line has to begin with "declare ", so calls of the same function are left alone.
  if (line.rfind(kDeclare, 0) != 0 || callee == std::string_view::npos) return false;
  const std::string_view type = line.substr(kDeclare.size(), callee - kDeclare.size());
  // The search starts at the callee because the return type has a parenthesis of its own. From
  // "declare %R addrspace(6)* @dx.op.getNodeRecordPtr.R(i32, ...)" come the type "%R
  // addrspace(6)*" and the name "@dx.op.getNodeRecordPtr.R".
  const size_t open = line.find('(', callee);
  if (open == std::string_view::npos) return false;
  const std::string_view name = line.substr(callee + 1, open - callee - 1);
  out = "define " + std::string(type) + " " + std::string(name) +
        "(i32 %op, %dx.types.NodeRecordHandle %h, i32 %index) {\n"
        "  %p = extractvalue %dx.types.NodeRecordHandle %h, 0\n"
        "  %a = call i8* @orq.interp.nodeRecordPtr(i8* %p, i32 %index)\n"
        "  %s = addrspacecast i8* %a to i8 addrspace(6)*\n"
        "  %r = bitcast i8 addrspace(6)* %s to " +
        std::string(type) + "\n  ret " + std::string(type) + " %r\n}";
  return true;
}

// The fields of the resource record that names `global` in its variable:
// class (by field count: 11 UAV, 9 SRV), space and lower bound.
bool resourceOfGlobal(std::string_view module, std::string_view global, NodeRecords::Binding& binding) {
  // The record refers to its global through a cast expression. The " to " after the name keeps @a
  // from matching the record of @ab.
  const std::string variable = "%dx.types.Handle* " + std::string(global) + " to ";
  const size_t at = module.find(variable);
  if (at == std::string_view::npos) return false;
  // For a record on the first line rfind gives npos, and adding 1 wraps it to 0, the start of the
  // text.
  const size_t start = module.rfind('\n', at) + 1, end = module.find('\n', at);
  std::string_view record = module.substr(start, end - start);
  const size_t open = record.find("!{");
  if (open == std::string_view::npos) return false;
  record = record.substr(open + 2);
  std::vector<std::string_view> fields;
  int depth = 0;
  size_t from = 0;
  for (size_t i = 0; i < record.size(); ++i) {
    const char c = record[i];
    // Brackets are counted so that a comma inside a type or a cast expression does not split a
    // field.
    if (c == '(' || c == '{' || c == '[' || c == '<') ++depth;
    if (c == ')' || c == '}' || c == ']' || c == '>') --depth;
    // The brace that closes the record takes the depth to -1, which ends both the last field and
    // the scan.
    if ((c == ',' && depth == 0) || depth < 0) {
      fields.push_back(trimmed(record.substr(from, i - from)));
      from = i + 1;
      if (depth < 0) break;
    }
  }
  if (fields.size() != 11 && fields.size() != 9) return false;
  auto number = [](std::string_view field, std::uint32_t& value) {
    if (field.rfind("i32 ", 0) != 0) return false;
    // strtol needs a terminated string, which a view into the module does not give.
    const std::string digits(field.substr(4));
    char* end = nullptr;
    // A negative constant wraps: "i32 -1" is read as 4294967295.
    value = static_cast<std::uint32_t>(std::strtol(digits.c_str(), &end, 10));
    return end && *end == '\0' && !digits.empty();
  };
  binding.resourceClass = fields.size() == 11 ? 1 : 0;
  // Fields count from zero. Both have to be plain i32 constants, otherwise prepare() gives up on
  // the module.
  return number(fields[3], binding.space) && number(fields[4], binding.registerIndex);
}

}  // namespace

// Defaulted here, where Set, Output and Binding are complete types, as the unique_ptr members need
// for destroying them.
NodeRecords::NodeRecords() = default;
NodeRecords::~NodeRecords() = default;

// Walks the module once, line by line, replacing record pointer declarations and linking each
// library resource global to a Binding. `module` is assigned only at the very end, so an error
// leaves it as it was, though `runtime` may already have grown and the JIT may already hold some
// of the names.
std::string NodeRecords::prepare(JitHarness& jit, std::string& module, std::string& runtime) {
  for (const HostFunction& host : kNodeFunctions) {
    // ORC refuses a second definition of the same name, so a harness can be prepared only once.
    std::string why = jit.define(host.name, host.address);
    if (!why.empty()) return why;
  }
  // Appended rather than assigned: the node runtime uses %dx.types.Handle and the interpreter's
  // systemValue, barrier and handle functions without declaring them, so the text before it has
  // to.
  runtime.append(kNodeRuntime);
  std::string rewritten;
  bool declared = false;
  // Frees the bindings of an earlier call; code linked to their addresses must not run after this.
  bindings_.clear();
  size_t from = 0;
  while (from < module.size()) {
    size_t end = module.find('\n', from);
    if (end == std::string::npos) end = module.size();
    const std::string_view line(module.data() + from, end - from);
    std::string definition;
    constexpr std::string_view kGlobal = " = external constant %dx.types.Handle";
    if (recordPointerDefinition(line, definition)) {
      rewritten.append(definition);
      declared = true;
    } else {
      rewritten.append(line);
      const size_t global = line.find(kGlobal);
      if (line.rfind('@', 0) == 0 && global != std::string_view::npos) {
        auto binding = std::make_unique<Binding>();
        const std::string_view name = line.substr(0, global);
        // Looks through the original text, not `rewritten`, because the metadata records may come
        // after the global.
        if (!resourceOfGlobal(module, name, *binding))
          return "the library resource " + std::string(name) + " names no resource record";
        // The '@' belongs to the IR syntax and not to the symbol's name.
        std::string why = jit.define(name.substr(1), binding.get());
        if (!why.empty()) return why;
        // Held by pointer, so a growing vector moves only the pointers and the address given to
        // the JIT stays valid.
        bindings_.push_back(std::move(binding));
      }
    }
    rewritten.push_back('\n');
    from = end + 1;
  }
  // The new definitions call this function, so the module has to declare it, once for however many
  // overloads were rewritten.
  if (declared) rewritten.append("declare i8* @orq.interp.nodeRecordPtr(i8*, i32)\n");
  module = std::move(rewritten);
  return {};
}

std::string NodeRecords::run(ShaderInterpreter& interpreter, std::vector<std::vector<std::uint8_t>>& inputs,
                             std::uint32_t groupsPerRecord) {
  error_.clear();
  // Borrowed, not copied: what the shader writes to its input record stays in the caller's vector,
  // and later groups of the same record see it.
  inputs_ = &inputs;
  groupsPerRecord_ = groupsPerRecord;
  finished_.assign(inputs.size(), 0);
  outputHandles_.clear();
  allocations_.clear();
  outputs_.clear();
  group_ = 0;
  active = this;
  std::string why;
  // `record_` is a member because input() and finishedSharing() read it during the dispatch. The
  // first error of either kind ends both loops.
  for (record_ = 0; record_ < inputs.size() && why.empty() && error_.empty(); ++record_) {
    if (inputs[record_].size() > kMaxNodeRecordBytes) {
      why = "an input record is larger than a record may be";
      break;
    }
    for (std::uint32_t g = 0; g < groupsPerRecord && why.empty() && error_.empty(); ++g, ++group_) {
      groupAsked_ = false;
      // Both maps are keyed by output and thread but not by group, so without clearing them this
      // group would be handed the previous group's records.
      groupAllocations_.clear();
      calls_.clear();
      why = interpreter.dispatch(1, 1, 1);
    }
  }
  active = nullptr;
  // Copies the records out in the order of their allocation, also after an error. With a stride of
  // 8, record 1 is bytes 8 to 15 of its set.
  for (const auto& set : allocations_)
    for (std::uint32_t r = 0; r < set->count; ++r)
      outputs_[set->output].emplace_back(set->base + std::size_t(r) * set->stride,
                                         set->base + std::size_t(r + 1) * set->stride);
  // The interpreter's own message goes before one recorded by fail().
  return why.empty() ? error_ : why;
}

NodeRecords::Set* NodeRecords::input(std::uint32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  if (index != 0 || !inputs_ || record_ >= inputs_->size()) {
    // Set directly, since fail() would lock the mutex this function already holds and never
    // return. An earlier error is kept.
    error_ = error_.empty() ? "the node reads an input it does not have" : error_;
    return nullptr;
  }
  // One Set serves the whole run: its address stays the same, and its fields are pointed at the
  // current record on every call.
  if (!inputSet_) inputSet_ = std::make_unique<Set>();
  std::vector<std::uint8_t>& record = (*inputs_)[record_];
  inputSet_->base = record.data();
  inputSet_->stride = static_cast<std::uint32_t>(record.size());
  inputSet_->count = 1;
  return inputSet_.get();
}

NodeRecords::Output* NodeRecords::output(std::uint32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  // A new index gets an empty entry, filled below. Every thread asking for that index then shares
  // one Output, whose address allocate() uses as a key.
  std::unique_ptr<Output>& output = outputHandles_[index];
  if (!output) {
    output = std::make_unique<Output>();
    output->index = index;
  }
  return output.get();
}

NodeRecords::Set* NodeRecords::allocate(Output& output, std::uint32_t count, bool perThread,
                                        std::uint32_t thread) {
  std::lock_guard<std::mutex> guard(lock_);
  // Every thread's k-th group allocation names the group's k-th.
  const std::uint32_t owner = perThread ? thread : UINT32_MAX;
  // Counts the calls of this thread on this output. If threads 0 and 1 each make one group
  // allocation, both get ordinal 0 and the same key, so they share a set; per thread, their keys
  // differ and each gets its own. Both kinds use one counter, so threads have to make their calls
  // in the same order to meet.
  const std::uint32_t ordinal = calls_[{&output, thread}]++;
  Set*& set = groupAllocations_[{&output, owner, ordinal}];
  // The first thread to arrive has already fixed the record count and size; the count passed by
  // the others is not looked at.
  if (set) return set;
  auto made = std::make_unique<Set>();
  made->stride = output.recordBytes;
  made->count = count;
  made->output = output.index;
  made->bytes.assign(std::size_t(count) * output.recordBytes, 0);
  // Taken after the bytes are assigned, which may move them; they must not be resized later.
  made->base = made->bytes.data();
  set = made.get();
  allocations_.push_back(std::move(made));
  return set;
}

// The group's first asking thread decides for the group: its record has
// then been finished by one more group.
bool NodeRecords::finishedSharing() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!groupAsked_) {
    groupAsked_ = true;
    // With three groups per record the count reaches 1, 2 and 3, and only the third group gets
    // true. A group that does not ask is not counted.
    groupLast_ = ++finished_[record_] == groupsPerRecord_;
  }
  return groupLast_;
}

// Keeps the first reason only. The current group runs on, and run() stops before the next one. It
// takes the lock, so it must not be called with the lock held.
void NodeRecords::fail(const std::string& why) {
  std::lock_guard<std::mutex> guard(lock_);
  if (error_.empty()) error_ = why;
}

}  // namespace orq::oracle
