// Node records that thread groups share, for a host that cannot run record
// sharing as it is: the records gain a record-index word (and a sharing
// counter), their atomics go to one globally coherent record buffer, the
// FinishedCrossGroupSharing query and record barriers become group
// barriers and a counter, and 64-bit atomics become locked helpers.
#include <algorithm>
#include <map>
#include <set>

#include "driver/dxil/dxil-handles.h"
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-ranges.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/dxil-atomic64.h"
#include "driver/dxil/passes/dxil-work-graph.h"
#include "driver/dxil/passes/work-graph-sharing-internal.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

namespace {

using detail::contains;
using detail::startsWith;
using namespace wg;

// Rewrites the text of a module so that node records shared between thread groups work through
// enlarged records and a global buffer. readEntries takes the records of the node entries from the
// metadata and writes back their new sizes; walk then goes through the bodies of those entries,
// follows handles and pointers to the records and replaces the operations on them. Along the way
// it notes which globals, helpers and operations the new text uses, and assemble adds just those,
// so it must run last. Scans read the unedited lines of model_, while changes collect in edits_
// until render.
constexpr std::uint32_t kRecordElementBytes = 4;
// Stored as an unsigned register space, where -13 becomes 0xFFFFFFF3.
constexpr std::int32_t kRecordSpace = -13;
const std::string kHandle = "%dx.types.Handle";

std::uint32_t modes(std::initializer_list<BarrierMode> list) {
  std::uint32_t bits = 0;
  for (BarrierMode mode : list) bits |= numberOf(mode);
  return bits;
}

// The line comes without a newline, so that it can end a replacement; callers that go on append
// one.
std::string barrierLine(std::uint32_t mode) {
  return concat({"  ", dxilCallText(DxilOp::Barrier, "", "void", "", {integerOperand("i32", mode)})});
}

// The value name of an operand text ("%p" of "i32 addrspace(6)* %p").
std::string operandName(std::string_view operand) {
  return std::string(readOperandShape(operand).value);
}

// The value index after the first pair whose tag is `tag`, or -1.
std::ptrdiff_t findTagValue(const std::vector<std::string>& pairs, std::uint32_t tag) {
  // Steps over tag and value pairs, so a value that happens to equal the tag is not mistaken for
  // it. A last tag without a value is not looked at.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    std::uint32_t read = 0;
    if (value32(pairs[i], read) && read == tag) return static_cast<std::ptrdiff_t>(i + 1);
  }
  return -1;
}

// Matches a named block such as "entry:"; an instruction has blanks in it and does not.
bool labelLine(std::string_view code) {
  return !code.empty() && code.back() == ':' && code.find(' ') == std::string_view::npos;
}

// Holds the state of one rewrite of one module. An object is meant for a single call of run, since
// the tables and flags filled by the walk are not reset afterwards.
class SharingPass {
 public:
  explicit SharingPass(std::string_view module)
      : module_(module),
        model_(module),
        edits_(model_),
        prefix_(uniquePrefix(module, "orq.wg.share.")),
        wrappers_(layouts_, edits_, prefix_) {}

  /// True with `out` the rewritten module, or with `out` empty when the
  /// module needs nothing.
  bool run(std::string& out, bool& helpers);

 private:
  bool readEntries();
  bool collectNodeRecords(const std::vector<std::string>& properties, std::uint32_t tag,
                          std::vector<Record>& records);
  bool readRecord(const std::string& node, Record& record);
  bool hasWork() const;
  bool walk();
  bool walkLine(size_t index, const Entry& entry, const std::string& define);
  bool track(std::string_view code);
  bool rewriteAtomic(size_t index, std::string_view code, size_t define, const std::string& function,
                     bool& rewritten);
  bool rewriteExchange(size_t index, std::string_view code, size_t define, const std::string& function,
                       bool& rewritten);
  bool rewriteCall(size_t index, RawCall& call, const Entry& entry, const std::string& function);
  bool rewriteUavAtomic(size_t index, const RawCall& call, DxilOp op, const std::string& function);
  bool redirectRecordPointer(size_t index, RawCall& call, const Record& record);
  bool emulateFinishedSharing(size_t index, const RawCall& call, const Record& record);
  bool resizeNodeRecordInfo(RawCall& call, DxilOp op, const Record& record, std::string& resized);
  // Gives each rewritten site its own number, so that temporaries such as "word" or "handle" do
  // not collide when a function has several sites. redirectRecordPointer draws from the same
  // counter.
  std::string siteBase() { return concat({"%", prefix_, decimal(site_++), "."}); }
  void emitRecordAddress(const RecordPointer& pointer, const std::string& base, std::string& out);
  void emitRecordAtomicBinOp(const RecordPointer& pointer, const std::string& base, std::string_view result,
                             std::uint32_t operation, std::string_view value, std::string& out);
  const std::string& helperName(std::uint32_t kind, std::uint32_t operation);
  void replace(size_t index, std::string text);

  // The module assembly.
  bool assemble();
  void addGlobals();
  void declareOperations();
  bool addResources();
  void addHelpers();
  bool setShaderFlags();
  void removeUnusedDeclarations();
  void resetGroupLocks();

  // The order of these members matters: edits_ is built from model_, and wrappers_ takes layouts_,
  // edits_ and a copy of prefix_, so they must be declared before it. The view must outlive the
  // pass.
  std::string_view module_;
  ModuleText model_;
  ModuleEdits edits_;
  std::string prefix_;
  TypeLayouts layouts_;
  Wrappers wrappers_;

  // Keyed by the entry's function; an entry's lists keep the metadata order, which the index
  // operand of a node handle refers to.
  std::map<std::string, Entry, std::less<>> entries_;
  // Keyed by metadata node, so that a node named by several lists is enlarged and written only
  // once.
  std::map<std::string, Record, std::less<>> recordCache_;
  // Per function.
  std::map<std::string, Record, std::less<>> nodeHandles_;
  // Keyed by the pointer's value name. The byte offset and terms count from the start of the
  // record's data.
  std::map<std::string, RecordPointer, std::less<>> recordPointers_;
  // The wrapper last used for a record handle, which lets emulateFinishedSharing reuse the type of
  // an earlier data pointer.
  std::map<std::string, Wrapper, std::less<>> wrappersOf_;
  // The resource kind of each annotated UAV handle, from which the 64-bit atomic helper is chosen.
  std::map<std::string, std::uint32_t, std::less<>> uavHandleKinds_;

  std::uint32_t site_ = 0;
  // Keyed by memory or resource kind and operation. An entry here makes the assembly define that
  // helper, so names must be taken through helperName.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> helperNames_;
  // Callees that lost at least one call; their declarations are dropped when no call is left.
  std::set<std::string, std::less<>> rewrittenCallees_;
  std::set<std::string, std::less<>> atomic64Functions_;
  // Line numbers of the "define" lines of functions that need the group lock cleared on entry.
  std::set<size_t> groupLockFunctions_;
  // Lines whose text in model_ no longer counts. Scans after the walk must skip them, or they
  // would find operations that have already been replaced.
  std::set<size_t> replaced_;
  // These flags record what the emitted text refers to; the assembly reads them to decide which
  // globals, UAVs and declarations to add. New emitting code must set the matching flag, or its
  // text names something undefined.
  bool recordsEnlarged_ = false;
  bool recordBufferUsed_ = false;
  bool atomicBinOpUsed_ = false;
  bool compareExchangeUsed_ = false;
  bool sharingFlagUsed_ = false;
  bool barrierUsed_ = false;
  bool resourceAtomicsRewritten_ = false;
};

// Keeps only entries whose shader kind is node. The library's own entry has no function and is
// passed over, as are entries without a readable property list.
bool SharingPass::readEntries() {
  const MetadataIndex metadata(model_);
  std::vector<EntryPoint> entries;
  if (!readEntryPoints(metadata, entries)) return decline("the entry points do not read");
  for (const EntryPoint& entry : entries) {
    std::vector<std::string> properties;
    if (entry.function.empty() || entry.properties == "null" || !edits_.get(entry.properties, properties) ||
        properties.size() % 2 != 0)
      continue;
    const std::ptrdiff_t kind = findTagValue(properties, numberOf(EntryTag::shaderKind));
    std::uint32_t shaderKind = 0;
    if (kind < 0 || !value32(properties[kind], shaderKind) || shaderKind != numberOf(ShaderKind::node))
      continue;
    Entry records;
    if (!collectNodeRecords(properties, numberOf(EntryTag::nodeInputs), records.inputs) ||
        !collectNodeRecords(properties, numberOf(EntryTag::nodeOutputs), records.outputs))
      return false;
    // The walk finds a body's records by its function name, so one function cannot serve two
    // record lists.
    if (!entries_.emplace(entry.function, std::move(records)).second)
      return decline("two node entries share a function");
  }
  return true;
}

// A missing tag means the entry has no such nodes and is not an error. The result has one record
// per listed node, empty ones included, so that positions still match the node index.
bool SharingPass::collectNodeRecords(const std::vector<std::string>& properties, std::uint32_t tag,
                                     std::vector<Record>& records) {
  const std::ptrdiff_t at = findTagValue(properties, tag);
  if (at < 0) return true;
  std::vector<std::string> nodes;
  if (!edits_.get(properties[at], nodes)) return decline("a node list does not read");
  records.resize(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (auto cached = recordCache_.find(nodes[i]); cached != recordCache_.end()) {
      records[i] = cached->second;
      continue;
    }
    if (!readRecord(nodes[i], records[i])) return false;
    recordCache_.emplace(nodes[i], records[i]);
  }
  return true;
}

// Fills the record's layout and queues the metadata that announces the larger size. A record of 10
// bytes with tracking and no alignment tag is announced as 20 bytes with alignment 4.
bool SharingPass::readRecord(const std::string& node, Record& record) {
  std::vector<std::string> fields;
  std::uint32_t flags = 0;
  if (!edits_.get(node, fields) || fields.size() % 2 != 0 || fields.empty())
    return decline("a node's metadata does not read");
  const std::ptrdiff_t flagsAt = findTagValue(fields, numberOf(NodeTag::flags));
  if (flagsAt < 0 || !value32(fields[flagsAt], flags)) return decline("a node has no readable flags");
  // Leaves paddedSize at 0, so handles to this node are not tracked later and their operations
  // stay as they are.
  if (flags & numberOf(NodeIoFlag::emptyRecord)) return true;
  const std::ptrdiff_t typeAt = findTagValue(fields, numberOf(NodeTag::recordType));
  std::vector<std::string> type;
  if (typeAt < 0 || !edits_.get(fields[typeAt], type) || type.size() % 2 != 0)
    return decline("a node's record type does not read");
  const std::ptrdiff_t sizeAt = findTagValue(type, numberOf(RecordTag::size));
  const std::ptrdiff_t alignmentAt = findTagValue(type, numberOf(RecordTag::alignment));
  std::uint32_t size = 0, alignment = 4;
  if (sizeAt < 0 || !value32(type[sizeAt], size) ||
      (alignmentAt >= 0 && !value32(type[alignmentAt], alignment)))
    return decline("a node's record size or alignment does not read");
  if (!enlargedRecord(size, alignment, (flags & numberOf(NodeIoFlag::trackSharing)) != 0, record))
    return decline("a node's record size or alignment is out of bounds");
  type[sizeAt] = integerOperand("i32", record.paddedSize);
  if (alignmentAt >= 0) {
    // An existing alignment is raised in place; a missing one is added, since the default of 4
    // took part in the layout.
    type[alignmentAt] = integerOperand("i32", record.alignment);
  } else {
    type.push_back(tagOperand(RecordTag::alignment));
    type.push_back(integerOperand("i32", record.alignment));
  }
  // The changed record type goes into a new metadata node, because other nodes may refer to the
  // old one. Only this node's reference moves to it.
  fields[typeAt] = edits_.add(type);
  if (fields[typeAt].empty()) return decline("no metadata node number is left");
  edits_.set(node, fields);
  recordsEnlarged_ = true;
  return true;
}

// A quick test that may say yes too often: a mere declaration of a 64-bit atomic is enough. The
// walk then decides whether something is really rewritten.
bool SharingPass::hasWork() const {
  if (recordsEnlarged_ || contains(module_, dxilCallee(DxilOp::AtomicBinOp, "i64")) ||
      contains(module_, dxilCallee(DxilOp::AtomicCompareExchange, "i64")))
    return true;
  for (const std::string& line : model_.lines) {
    std::string_view code = rawCode(line);
    if ((contains(code, " = atomicrmw ") || contains(code, " = cmpxchg ")) &&
        contains(code, "i64 addrspace(3)*"))
      return true;
  }
  return false;
}

// Replaces one line by text of one or more lines. The last newline is dropped because the line's
// own end already supplies it.
void SharingPass::replace(size_t index, std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  edits_.replace(index, std::move(text));
  replaced_.insert(index);
}

// One pass in text order, so the definition of a handle or pointer has to come before its uses.
// Lines outside node entries are neither followed nor changed.
bool SharingPass::walk() {
  const Entry* entry = nullptr;
  std::string function;
  size_t define = 0;
  for (size_t index = 0; index < model_.lines.size(); ++index) {
    std::string_view code = rawCode(model_.lines[index]);
    if (startsWith(code, "define ")) {
      // Value names belong to one function; entries left over from the body before would make an
      // equal name look like a record handle.
      nodeHandles_.clear();
      recordPointers_.clear();
      wrappersOf_.clear();
      uavHandleKinds_.clear();
      entry = nullptr;
      define = index;
      for (const auto& [name, records] : entries_) {
        // The opening parenthesis keeps an entry called "node" from matching a function called
        // "node2".
        if (!contains(code, concat({name, "("}))) continue;
        entry = &records;
        function = name;
        break;
      }
      continue;
    }
    if (code == "}") {
      entry = nullptr;
      continue;
    }
    if (!entry || code.empty()) continue;
    // Tracking comes first because it only learns where pointers lead and does not change the
    // line. The atomics follow, and what remains is tried as a call.
    if (!track(code)) return false;
    bool rewritten = false;
    if (!rewriteAtomic(index, code, define, function, rewritten)) return false;
    if (!rewritten && !rewriteExchange(index, code, define, function, rewritten)) return false;
    if (rewritten) continue;
    RawCall call;
    if (rawCall(code, call, false)) {
      if (!rewriteCall(index, call, *entry, function)) return false;
      continue;
    }
    // A tracked handle in another instruction, such as a phi or select, would make it unclear
    // which record it stands for, so the module is declined.
    if (!contains(code, "%dx.types.NodeHandle") && !contains(code, "%dx.types.NodeRecordHandle")) continue;
    bool tracked = false;
    rawReferences(code, [&](std::string_view name) { tracked = tracked || nodeHandles_.count(name) != 0; });
    if (tracked) return decline("a record handle reaches an instruction other than its operations");
  }
  return true;
}

// Follows record pointers through bitcast and getelementptr. Other definitions are ignored without
// an error; an i32 or i64 atomic on a record pointer that was lost this way is declined when it is
// reached.
bool SharingPass::track(std::string_view code) {
  ValueDefinition definition;
  if (!readDefinition(code, definition)) return true;
  const std::string result(definition.result);
  std::string_view right = definition.text;
  if (CastInstruction cast; definition.instruction == "bitcast" && readCast(right, cast)) {
    const std::string source(cast.source.value);
    auto at = recordPointers_.find(source);
    if (at != recordPointers_.end() && !recordPointers_.count(result)) {
      // A cast changes the type but not the address, so the copy keeps the byte offset and terms.
      RecordPointer copy = at->second;
      recordPointers_.emplace(result, std::move(copy));
    }
    return true;
  }
  std::string_view indexing;
  if (!detail::afterPrefix(right, "getelementptr ", indexing)) return true;
  detail::afterPrefix(indexing, "inbounds ", indexing);
  std::vector<std::string> parts;
  // The braces let tuple split at the outer commas only. The parts are then the source type, the
  // base pointer and the indices from position 2 on.
  if (!tuple(concat({"!{", indexing, "}"}), parts) || parts.size() < 3) return true;
  auto at = recordPointers_.find(operandName(parts[1]));
  if (at == recordPointers_.end()) return true;
  RecordPointer pointer = at->second;
  std::string current = parts[0];
  const TypeLayout* layout = layouts_.layout(current);
  // The first index steps over whole objects of the source type: index 2 over [4 x i32] adds 32
  // bytes.
  if (!layout || !addRecordIndex(pointer, parts[2], layout->size))
    return decline("an index into a node record does not fold");
  // Later indices step into the type. For { i32, [4 x i32] } with indices 0, 1 and %i, member 1
  // adds 4 to the offset, and %i becomes a term of scale 4.
  for (size_t k = 3; k < parts.size(); ++k) {
    layout = layouts_.layout(current);
    if (!layout) return decline("an index into a node record does not fold");
    if (!layout->element.empty()) {
      const std::string element = layout->element;
      const TypeLayout* inner = layouts_.layout(element);
      if (!inner || !addRecordIndex(pointer, parts[k], inner->size))
        return decline("an index into a node record does not fold");
      current = element;
      continue;
    }
    // Members differ in size and offset, so a member index must be known here, unlike an array
    // index.
    const Operand index = readOperand(parts[k]);
    const auto member = index.type == "i32" ? index.u32() : std::nullopt;
    if (!member || *member >= layout->members.size())
      return decline("a node record's member index is not a constant in range");
    pointer.offset += static_cast<std::int64_t>(layout->members[*member].second);
    current = layout->members[*member].first;
  }
  if (!recordPointers_.count(result)) recordPointers_.emplace(result, std::move(pointer));
  return true;
}

// Registers the helper as well as naming it. The reference stays valid when more helpers are
// added.
const std::string& SharingPass::helperName(std::uint32_t kind, std::uint32_t operation) {
  auto [at, added] = helperNames_.try_emplace({kind, operation});
  if (added) at->second = concat({"@", prefix_, "atomic64.", decimal(kind), ".", decimal(operation)});
  return at->second;
}

// Emits the code that finds a data word in the record buffer. It loads the record's index word,
// sums the byte offset and terms, divides by 4 and adds the two, so the index word counts 4-byte
// elements. With offset 8 and a term of 3 times 4, the sum 20 gives word 5. Callers then use the
// values named "address" and "resource" under the same base.
void SharingPass::emitRecordAddress(const RecordPointer& pointer, const std::string& base, std::string& out) {
  const std::string& w = pointer.wrapper.type;
  // The index word is the wrapper's second field, or its third when a sharing counter comes before
  // it.
  const char* field = pointer.record.counterOffset == kNoCounter ? "1" : "2";
  auto line = [&](std::initializer_list<std::string_view> parts) {
    out.append("  ");
    for (std::string_view part : parts) out.append(part);
    out.push_back('\n');
  };
  line({base, "recordIndexPtr = getelementptr ", w, ", ", w, " addrspace(6)* ", pointer.base, ", i32 0, i32 ",
        field});
  line({base, "recordIndex = load i32, i32 addrspace(6)* ", base, "recordIndexPtr, align 4"});
  std::string sum = decimal(static_cast<std::uint32_t>(pointer.offset));
  for (size_t i = 0; i < pointer.terms.size(); ++i) {
    const auto& [term, scale] = pointer.terms[i];
    const std::string n = decimal(i);
    const std::string_view type = std::string_view(term).substr(0, term.find(' '));
    std::string value = operandName(term);
    // The sum is computed in i32, so wider index values are cut and narrower ones are
    // sign-extended, as getelementptr indices are signed.
    if (type != "i32") {
      value = concat({base, "index", n});
      line({value, " = ", type == "i64" ? "trunc " : "sext ", term, " to i32"});
    }
    line({base, "offset", n, " = mul i32 ", value, ", ", decimal(scale)});
    line({base, "sum", n, " = add i32 ", sum, ", ", base, "offset", n});
    sum = concat({base, "sum", n});
  }
  line({base, "word = lshr i32 ", sum, ", 2"});
  line({base, "address = add i32 ", base, "recordIndex, ", base, "word"});
  // In a library the resource is a global that holds a handle: it has to be loaded, turned into a
  // handle by the library operation and annotated before an atomic may use it.
  line({base, "global = load %dx.types.Handle, %dx.types.Handle* @", prefix_, "resource, align 4"});
  out.append("  ")
      .append(dxilCallText(DxilOp::CreateHandleForLib, "dx.types.Handle", kHandle, base + "handle",
                           {concat({"%dx.types.Handle ", base, "global"})}))
      .push_back('\n');
  // Must agree with the UAV record that addResources writes: a structured buffer with a stride of
  // 4 bytes, globally coherent.
  const HandleProperties properties = {
      numberOf(ResourceKind::structuredBuffer) | HandleProperties::kUavFlag | HandleProperties::kCoherentFlag,
      kRecordElementBytes};
  out.append("  ")
      .append(
          dxilCallText(DxilOp::AnnotateHandle, "", kHandle, base + "resource",
                       {concat({"%dx.types.Handle ", base, "handle"}), handlePropertiesOperand(properties)}))
      .push_back('\n');
  recordBufferUsed_ = true;
}

// The address is the element of a structured buffer, the next coordinate is the byte offset 0
// within it, and the third is unused. The operation's result is the word's former value.
void SharingPass::emitRecordAtomicBinOp(const RecordPointer& pointer, const std::string& base,
                                        std::string_view result, std::uint32_t operation,
                                        std::string_view value, std::string& out) {
  emitRecordAddress(pointer, base, out);
  out.append("  ")
      .append(
          dxilCallText(DxilOp::AtomicBinOp, "i32", "i32", result,
                       {concat({"%dx.types.Handle ", base, "resource"}), integerOperand("i32", operation),
                        concat({"i32 ", base, "address"}), "i32 0", "i32 undef", concat({"i32 ", value})}))
      .push_back('\n');
  atomicBinOpUsed_ = true;
}

// The record memory an atomic touches must lie inside the record's data:
// its word index is added to the record index without a further bound.
bool offsetInRecord(const RecordPointer& pointer, std::uint32_t bytes) {
  // For a 16-byte record, an i32 at offset 12 passes and one at 14 does not. The counter and index
  // words start at or after recordSize and so are out of reach.
  return pointer.offset >= 0 && pointer.offset + bytes <= pointer.record.recordSize;
}

// A true result with `rewritten` still false means the line is not an atomic of interest. An i32
// atomic on a record goes to the record buffer; a 64-bit one, on a record or group-shared memory,
// becomes a helper call on the original pointer. Other group-shared atomics stay.
bool SharingPass::rewriteAtomic(size_t index, std::string_view code, size_t define,
                                const std::string& function, bool& rewritten) {
  ValueDefinition definition;
  if (!readDefinition(code, definition) || definition.instruction != "atomicrmw") return true;
  const bool group = contains(code, "i64 addrspace(3)*");
  if (!group && !contains(definition.operands, "addrspace(6)*")) return true;
  AtomicInstruction atomic;
  if (!readAtomic(definition.text, atomic)) return decline("an atomic on record memory does not read");
  const std::uint32_t operation = atomic64ReadModifyWrite(atomic.operation);
  if (operation == UINT32_MAX) return decline("an atomic on record memory has an operation without a helper");
  const std::string_view pointerType = atomic.pointer.type;
  const bool wide = pointerType == "i64 addrspace(6)*" || pointerType == "i64 addrspace(3)*";
  if (!wide && pointerType != "i32 addrspace(6)*")
    return decline("an atomic on record memory has another width");
  // Only record pointers are tracked, so for group-shared memory this finds nothing. The entry is
  // read only on the i32 record path below.
  auto tracked = recordPointers_.find(std::string(atomic.pointer.value));
  if (!group && tracked == recordPointers_.end())
    return decline("an atomic on record memory is not followed");
  if (atomic.value.type != (wide ? "i64" : "i32")) return decline("an atomic on record memory does not read");
  const std::string result(definition.result);
  const std::string_view value = atomic.value.value;
  rewritten = true;
  if (wide) {
    const std::uint32_t kind = group ? kGroupSharedKind : kNodeRecordKind;
    // The call defines the same result name, so later uses need no change.
    replace(index, concat({"  ", result, " = call i64 ", helperName(kind, operation), "(", pointerType, " ",
                           atomic.pointer.value, ", i64 ", value, ")"}));
    atomic64Functions_.insert(function);
    // Marks the function by its "define" line, where the lock's clearing is inserted later.
    if (group) groupLockFunctions_.insert(define);
    return true;
  }
  if (!offsetInRecord(tracked->second, 4)) return decline("an atomic lies outside its node record");
  std::string text;
  emitRecordAtomicBinOp(tracked->second, siteBase(), result, operation, value, text);
  replace(index, std::move(text));
  return true;
}

// Handles cmpxchg by the same cases as rewriteAtomic. Both the helper and the DXIL operation
// return only the old value, so the pair of value and success bit that cmpxchg yields is built
// afterwards.
bool SharingPass::rewriteExchange(size_t index, std::string_view code, size_t define,
                                  const std::string& function, bool& rewritten) {
  ValueDefinition definition;
  if (!readDefinition(code, definition) || definition.instruction != "cmpxchg") return true;
  const bool group = contains(code, "i64 addrspace(3)*");
  if (!group && !contains(definition.operands, "addrspace(6)*")) return true;
  AtomicInstruction atomic;
  if (!readAtomic(definition.text, atomic))
    return decline("a compare-exchange on record memory does not read");
  const std::string_view pointerType = atomic.pointer.type;
  const bool wide = pointerType == "i64 addrspace(6)*" || pointerType == "i64 addrspace(3)*";
  if (!wide && pointerType != "i32 addrspace(6)*")
    return decline("a compare-exchange on record memory has another width");
  const std::string type = wide ? "i64" : "i32";
  if (atomic.compare.type != type || atomic.value.type != type)
    return decline("a compare-exchange on record memory does not read");
  auto tracked = recordPointers_.find(std::string(atomic.pointer.value));
  if (!group && tracked == recordPointers_.end())
    return decline("a compare-exchange on record memory is not followed");
  const std::string result(definition.result);
  const std::string compare(atomic.compare.value);
  const std::string replacement(atomic.value.value);
  const std::string pointer = concat({pointerType, " ", atomic.pointer.value});
  const std::string base = siteBase();
  std::string text;
  if (wide) {
    const std::uint32_t kind = group ? kGroupSharedKind : kNodeRecordKind;
    // The helper takes the replacement before the compare value, while the DXIL operation below
    // takes the compare value first. Swapping them would still be well typed, so take care here.
    text = concat({"  ", base, "old = call i64 ", helperName(kind, kCompareExchange), "(", pointer, ", i64 ",
                   replacement, ", i64 ", compare, ")\n"});
    atomic64Functions_.insert(function);
    if (group) groupLockFunctions_.insert(define);
  } else {
    if (!offsetInRecord(tracked->second, 4))
      return decline("a compare-exchange lies outside its node record");
    emitRecordAddress(tracked->second, base, text);
    text.append("  ")
        .append(
            dxilCallText(DxilOp::AtomicCompareExchange, "i32", "i32", base + "old",
                         {concat({"%dx.types.Handle ", base, "resource"}), concat({"i32 ", base, "address"}),
                          "i32 0", "i32 undef", concat({"i32 ", compare}), concat({"i32 ", replacement})}))
        .push_back('\n');
    compareExchangeUsed_ = true;
  }
  // The exchange took place exactly when the old value equals the compare value: with compare 5,
  // an old value of 5 gives true and 7 gives false.
  text.append(concat({"  ", base, "equal = icmp eq ", type, " ", base, "old, ", compare, "\n"}));
  text.append(
      concat({"  ", base, "pair = insertvalue { ", type, ", i1 } undef, ", type, " ", base, "old, 0\n"}));
  // The original result name is defined last, with the type cmpxchg would have given it.
  text.append(
      concat({"  ", result, " = insertvalue { ", type, ", i1 } ", base, "pair, i1 ", base, "equal, 1"}));
  rewritten = true;
  replace(index, std::move(text));
  return true;
}

// The call's node info operand then views `resized`, which holds its text.
bool SharingPass::resizeNodeRecordInfo(RawCall& call, DxilOp op, const Record& record, std::string& resized) {
  if (call.args.size() != dxilArgumentCount(op)) return false;
  std::string_view& info = call.args[operandPosition(op, OperandRole::nodeInfo)];
  const Operand given = readOperand(info);
  std::vector<std::string> fields;
  std::uint32_t size = 0;
  // The second field holds the record's size. It must equal the size read from the metadata, or
  // the handle was annotated for another record.
  if (!structFields(given, given.type, 2, fields) || !startsWith(fields[1], "i32 ") ||
      !value32(fields[1], size) || size != record.recordSize)
    return false;
  fields[1] = integerOperand("i32", record.paddedSize);
  resized = structOperand(given.type, fields);
  // Only a view is stored in the call, so the caller has to keep the string alive until the call
  // is rendered.
  info = resized;
  return true;
}

// Asks for the record through an overload that returns the wrapper type and then takes field 0.
// The original name again points to the data with its original type, while the wrapper pointer
// still reaches the appended words.
bool SharingPass::redirectRecordPointer(size_t index, RawCall& call, const Record& record) {
  constexpr std::string_view kRecordSpace6 = " addrspace(6)*";
  // The opcode, the record handle and the record's index: the table leaves
  // the operands of this user-typed operation unchecked.
  constexpr size_t kRecordPointerArguments = 3;
  if (call.args.size() != kRecordPointerArguments || call.result.empty() ||
      !detail::endsWith(call.type, kRecordSpace6) || call.type.size() <= kRecordSpace6.size())
    return decline("a record pointer does not read");
  // Cutting the suffix leaves the data type: "%struct.R" from "%struct.R addrspace(6)*".
  const std::string data(call.type.substr(0, call.type.size() - kRecordSpace6.size()));
  const Wrapper wrapper = wrappers_.wrapper(record, data);
  if (wrapper.empty()) return decline("a record's type does not match its size");
  const std::string handle =
      operandName(call.args[operandPosition(DxilOp::GetNodeRecordPtr, OperandRole::nodeHandle)]);
  wrappersOf_[handle] = wrapper;
  const std::string base = concat({"%", prefix_, decimal(site_++), ".record"});
  RawCall redirected = call;
  // The redirected call holds views of these strings, so they must live until it has been
  // rendered.
  const std::string type = wrapper.type + std::string(kRecordSpace6);
  const std::string callee = dxilCallee(DxilOp::GetNodeRecordPtr, wrapper.overload);
  redirected.type = type;
  redirected.callee = callee;
  redirected.suffix = {};
  std::string text = rawRender(redirected, redirected.args, base, false);
  text.append(concat({"  ", call.result, " = getelementptr ", wrapper.type, ", ", wrapper.type,
                      " addrspace(6)* ", base, ", i32 0, i32 0"}));
  replace(index, std::move(text));
  // The starting point for track: offset 0 with no terms, from which later casts and indexing
  // derive their positions.
  recordPointers_[std::string(call.result)] = RecordPointer{base, wrapper, record, 0, {}};
  rewrittenCallees_.emplace(call.callee);
  return true;
}

// Gives all threads of the group one answer to whether this was the last group. Thread 0 takes one
// off the record's counter and leaves its finding in a group-shared flag, which all threads read
// after a barrier. With the counter at 2, the first group sees 2 and answers false; the next sees
// 1 and answers true.
bool SharingPass::emulateFinishedSharing(size_t index, const RawCall& call, const Record& record) {
  if (call.args.size() != dxilArgumentCount(DxilOp::FinishedCrossGroupSharing) || call.result.empty() ||
      record.counterOffset == kNoCounter)
    return decline("FinishedCrossGroupSharing is called on a record without a sharing counter");
  const std::string_view recordHandle =
      call.args[operandPosition(DxilOp::FinishedCrossGroupSharing, OperandRole::nodeHandle)];
  const std::string handle = operandName(recordHandle);
  Wrapper wrapper;
  if (auto at = wrappersOf_.find(handle); at != wrappersOf_.end()) wrapper = at->second;
  // Without an earlier data pointer, plain words stand in for the data. A 10-byte record gives [3
  // x i32], whose 12 bytes end where the appended words begin.
  if (wrapper.empty())
    wrapper = wrappers_.wrapper(record, concat({"[", decimal((record.recordSize + 3) / 4), " x i32]"}));
  if (wrapper.empty()) return decline("a record's type does not match its size");
  const std::string base = siteBase();
  const std::string flag = concat({"@", prefix_, "flag"});
  const std::uint32_t groupWide =
      modes({BarrierMode::syncThreadGroup, BarrierMode::uavFenceGlobal, BarrierMode::groupSharedFence});
  std::string text =
      concat({"  ",
              dxilCallText(DxilOp::GetNodeRecordPtr, wrapper.overload, wrapper.type + " addrspace(6)*",
                           base + "record", {recordHandle, "i32 0"}),
              "\n"});
  // The flag starts undefined and may hold the answer of an earlier query. The barrier below is
  // needed before the leader's bit is stored, or a late thread could wipe it out.
  text.append(concat({"  ", base, "reset = atomicrmw xchg i32 addrspace(3)* ", flag, ", i32 0 seq_cst\n"}));
  text.append(barrierLine(groupWide)).push_back('\n');
  text.append("  ")
      .append(dxilCallText(DxilOp::FlattenedThreadIdInGroup, "i32", "i32", base + "tid", {}))
      .push_back('\n');
  text.append(concat({"  ", base, "leader = icmp eq i32 ", base, "tid, 0\n"}));
  // All threads run the atomic, but the others add 0, so a group lowers the counter by exactly
  // one.
  text.append(concat({"  ", base, "delta = select i1 ", base, "leader, i32 -1, i32 0\n"}));
  // The counter lies beyond the data, at counterOffset, so this pointer is built by hand. It is
  // addressed in the record buffer like a data word.
  const RecordPointer counter{base + "record", wrapper, record, record.counterOffset, {}};
  emitRecordAtomicBinOp(counter, base, base + "previous", numberOf(AtomicOp::add), base + "delta", text);
  // The atomic returns the value before the addition, so 1 means that this group brought the
  // counter to 0. Other threads may see 1 or 0 as well, which is why the leader bit is combined
  // with it.
  text.append(concat({"  ", base, "one = icmp eq i32 ", base, "previous, 1\n"}));
  text.append(concat({"  ", base, "last = and i1 ", base, "leader, ", base, "one\n"}));
  text.append(concat({"  ", base, "bit = zext i1 ", base, "last to i32\n"}));
  text.append(concat(
      {"  ", base, "combine = atomicrmw or i32 addrspace(3)* ", flag, ", i32 ", base, "bit seq_cst\n"}));
  // Makes the threads wait until the leader's bit is in the flag; a load before that could give
  // threads of one group different answers.
  text.append(barrierLine(groupWide)).push_back('\n');
  text.append(concat({"  ", base, "value = load i32, i32 addrspace(3)* ", flag, ", align 4\n"}));
  text.append(concat({"  ", call.result, " = icmp ne i32 ", base, "value, 0"}));
  replace(index, std::move(text));
  rewrittenCallees_.emplace(call.callee);
  sharingFlagUsed_ = true;
  barrierUsed_ = true;
  return true;
}

// Turns a 64-bit atomic on one of the shader's own UAVs into a call of the helper for that kind of
// resource. Setting resourceAtomicsRewritten_ later makes the UAV records and annotations globally
// coherent.
bool SharingPass::rewriteUavAtomic(size_t index, const RawCall& call, DxilOp op,
                                   const std::string& function) {
  const bool exchange = op == DxilOp::AtomicCompareExchange;
  if (call.args.size() != dxilArgumentCount(op) || call.result.empty())
    return decline("a 64-bit UAV atomic does not read");
  auto argument = [&](OperandRole role) { return call.args[operandPosition(op, role)]; };
  std::uint32_t operation = kCompareExchange;
  if (!exchange) {
    // The operation must be a constant, as it selects the helper by name.
    const auto code = readOperand(argument(OperandRole::atomicOp)).u32();
    if (!code || *code > numberOf(AtomicOp::exchange))
      return decline("a 64-bit UAV atomic has no helper operation");
    operation = *code;
  }
  const std::string_view handle = argument(OperandRole::resource);
  // The kind is known only for handles whose annotation was seen earlier in this function; other
  // handles decline the module.
  auto kind = uavHandleKinds_.find(operandName(handle));
  if (kind == uavHandleKinds_.end() || !atomic64ResourceKind(kind->second))
    return decline("a 64-bit UAV atomic's handle is not an annotated UAV of a kind the helpers take");
  const size_t texel = operandPosition(op, OperandRole::texel);
  // Passes the handle, the three coordinates and the new value, with the expected value last for
  // an exchange, the same order as in rewriteExchange.
  std::string text = concat({"  ", call.result, " = call i64 ", helperName(kind->second, operation), "(",
                             handle, ", ", call.args[texel], ", ", call.args[texel + 1], ", ",
                             call.args[texel + 2], ", ", argument(OperandRole::value)});
  if (exchange) text.append(", ").append(argument(OperandRole::expected));
  text.push_back(')');
  replace(index, std::move(text));
  rewrittenCallees_.emplace(call.callee);
  atomic64Functions_.insert(function);
  resourceAtomicsRewritten_ = true;
  return true;
}

// Sorts the DXIL operations of a node entry. Some only teach the pass something, such as the kind
// of a UAV or the record behind a handle; others are replaced. Calls that are not DXIL operations
// are left alone.
bool SharingPass::rewriteCall(size_t index, RawCall& call, const Entry& entry, const std::string& function) {
  std::string_view overload;
  const auto op = namedDxilOp(call, &overload);
  if (!op) return true;
  if (*op == DxilOp::AnnotateHandle) {
    HandleProperties properties;
    if (call.args.size() == dxilArgumentCount(DxilOp::AnnotateHandle) && !call.result.empty() &&
        readHandleProperties(
            readOperand(call.args[operandPosition(DxilOp::AnnotateHandle, OperandRole::properties)]),
            properties) &&
        properties.isUav())
      uavHandleKinds_[std::string(call.result)] = properties.kind();
    return true;
  }
  if ((*op == DxilOp::AtomicBinOp || *op == DxilOp::AtomicCompareExchange) && overload == "i64")
    return rewriteUavAtomic(index, call, *op, function);
  if (*op == DxilOp::CreateNodeInputRecordHandle || *op == DxilOp::CreateNodeOutputHandle) {
    // Input and output handles count their node index in separate lists, so index 0 can mean two
    // different records.
    const std::vector<Record>& records =
        *op == DxilOp::CreateNodeInputRecordHandle ? entry.inputs : entry.outputs;
    const auto at = call.args.size() == dxilArgumentCount(*op)
                        ? readOperand(call.args[operandPosition(*op, OperandRole::nodeIndex)]).u32()
                        : std::nullopt;
    if (call.result.empty() || !at || *at >= records.size())
      return decline("a node handle names no input or output of its entry");
    // Only handles of enlarged records are tracked; operations on empty records fall through
    // further down unchanged.
    if (records[*at].paddedSize != 0) nodeHandles_[std::string(call.result)] = records[*at];
    return true;
  }
  // Only the work-graph operations take node handles.
  const size_t handleAt = operandPosition(*op, OperandRole::nodeHandle);
  // Position 0 is the opcode, so it serves as the sign that the operation has no node handle
  // operand.
  if (handleAt == 0 || call.args.size() <= handleAt) return true;
  auto tracked = nodeHandles_.find(operandName(call.args[handleAt]));
  if (tracked == nodeHandles_.end()) return true;
  const Record record = tracked->second;
  switch (*op) {
    case DxilOp::AnnotateNodeHandle:
    case DxilOp::AnnotateNodeRecordHandle: {
      // Backs the operand view that resizeNodeRecordInfo stores in the call, so it has to stay in
      // scope until rawRender is done.
      std::string resized;
      if (call.result.empty() || !resizeNodeRecordInfo(call, *op, record, resized))
        return decline("a node handle's record size does not match its record");
      nodeHandles_[std::string(call.result)] = record;
      std::string text = rawRender(call, call.args, call.result, true);
      replace(index, std::move(text));
      return true;
    }
    case DxilOp::IndexNodeHandle:
    case DxilOp::AllocateNodeOutputRecords:
      if (call.result.empty()) return decline("a node handle operation has no result");
      // The result refers to the same kind of record, so it inherits the layout and the line
      // itself stays.
      nodeHandles_[std::string(call.result)] = record;
      return true;
    case DxilOp::GetNodeRecordPtr:
      return redirectRecordPointer(index, call, record);
    case DxilOp::BarrierByNodeRecordHandle: {
      const auto semantics = call.args.size() == dxilArgumentCount(*op)
                                 ? readOperand(call.args[operandPosition(*op, OperandRole::semantics)]).u32()
                                 : std::nullopt;
      // Reads the optional without a test; it may be called only after the check below has passed.
      auto has = [&](BarrierSemantic semantic) { return (*semantics & numberOf(semantic)) != 0; };
      if (!semantics ||
          *semantics > (numberOf(BarrierSemantic::groupSync) | numberOf(BarrierSemantic::groupScope) |
                        numberOf(BarrierSemantic::deviceScope)))
        return decline("a record barrier's semantics do not read");
      // Device scope fences the UAVs globally, group scope within the group.
      const std::uint32_t fence = has(BarrierSemantic::deviceScope) ? numberOf(BarrierMode::uavFenceGlobal)
                                  : has(BarrierSemantic::groupScope)
                                      ? numberOf(BarrierMode::uavFenceThreadGroup)
                                      : 0;
      // Group sync with device scope, for example, becomes syncThreadGroup together with
      // uavFenceGlobal. When both scopes are set, the device scope decides.
      const std::uint32_t mode =
          (has(BarrierSemantic::groupSync) ? numberOf(BarrierMode::syncThreadGroup) : 0) | fence;
      if (mode == 0) return decline("a record barrier has no semantics");
      replace(index, barrierLine(mode));
      rewrittenCallees_.emplace(call.callee);
      barrierUsed_ = true;
      return true;
    }
    case DxilOp::FinishedCrossGroupSharing:
      return emulateFinishedSharing(index, call, record);
    // These operations do not depend on the record's size or layout, so they can keep their
    // handles.
    case DxilOp::OutputComplete:
    case DxilOp::GetInputRecordCount:
    case DxilOp::NodeOutputIsValid:
      return true;
    // An operation not listed might rely on the old layout, so it declines the module instead of
    // passing through.
    default:
      return decline("a record handle reaches an operation the sharing rewrite does not follow");
  }
}

// ---------------------------------------------------------------------------
// The module assembly.

void SharingPass::addGlobals() {
  std::string globals;
  // The flag of emulateFinishedSharing, shared by all its sites; each site clears it before use.
  if (sharingFlagUsed_)
    globals.append(concat({"@", prefix_, "flag = internal addrspace(3) global i32 undef, align 4\n"}));
  if (!groupLockFunctions_.empty())
    globals.append(concat({"@", prefix_, "groupLock = external addrspace(3) global i32, align 4\n"}));
  // Helpers for group-shared memory use the group lock; a helper of another kind needs the lock
  // buffer, which is visible beyond the group.
  const bool lockNeeded = std::any_of(helperNames_.begin(), helperNames_.end(), [](const auto& helper) {
    return helper.first.first != kGroupSharedKind;
  });
  if (recordBufferUsed_ || lockNeeded) {
    edits_.defineType("%dx.types.Handle", "{ i8* }");
    edits_.defineType("%dx.types.ResourceProperties", "{ i32, i32 }");
  }
  // Each of these handle globals pairs with the UAV record that addResources makes, through the
  // same prefix and name.
  for (auto [used, name] : {std::pair{recordBufferUsed_, "resource"}, std::pair{lockNeeded, "lock"}}) {
    if (!used) continue;
    edits_.defineType(concat({"%struct.", prefix_, name}), "{ i32 }");
    globals.append(concat({"@", prefix_, name, " = external constant %dx.types.Handle, align 4\n"}));
  }
  if (resourceAtomicsRewritten_) {
    edits_.defineType("%dx.types.ResRet.i64", "{ i64, i64, i64, i64, i32 }");
    edits_.defineType("%dx.types.ResRet.i32", "{ i32, i32, i32, i32, i32 }");
  }
  if (globals.empty()) return;
  ModuleLayout layout;
  readLayout(model_, layout);
  // The inserted text must not end in a newline of its own.
  globals.pop_back();
  // Whichever comes first, the module's globals or its metadata, marks the place.
  edits_.insertBefore(std::min(layout.firstGlobal, layout.firstMetadata), std::move(globals));
}

// Declares what the rewritten lines and the helper bodies call. The helpers also use wave
// operations and a barrier, so a helper alone brings those in.
void SharingPass::declareOperations() {
  const bool helpers = !helperNames_.empty();
  const bool lockNeeded = std::any_of(helperNames_.begin(), helperNames_.end(), [](const auto& helper) {
    return helper.first.first != kGroupSharedKind;
  });
  const bool handles = lockNeeded || recordBufferUsed_;
  const bool resources = resourceAtomicsRewritten_;
  if (handles) {
    const std::string callee = dxilCallee(DxilOp::CreateHandleForLib, "dx.types.Handle");
    edits_.declare(
        callee, concat({"declare %dx.types.Handle ", callee, "(i32, %dx.types.Handle) nounwind readonly"}));
  }
  // One row of the table: the condition, the operation and the overload and attributes to declare
  // it with. A new operation in the emitted text needs a row here.
  struct Needed {
    bool wanted;
    DxilOp op;
    std::string_view overload;
    std::string_view attributes;
  };
  const Needed kNeeded[] = {
      {handles, DxilOp::AnnotateHandle, "", "nounwind readnone"},
      {lockNeeded || atomicBinOpUsed_, DxilOp::AtomicBinOp, "i32", "nounwind"},
      {compareExchangeUsed_, DxilOp::AtomicCompareExchange, "i32", "nounwind"},
      {resources, DxilOp::RawBufferLoad, "i64", "nounwind readonly"},
      {resources, DxilOp::RawBufferStore, "i64", "nounwind"},
      {resources, DxilOp::BufferLoad, "i32", "nounwind readonly"},
      {resources, DxilOp::BufferStore, "i32", "nounwind"},
      {resources, DxilOp::TextureLoad, "i32", "nounwind readonly"},
      {resources, DxilOp::TextureStore, "i32", "nounwind"},
      {helpers, DxilOp::WaveAnyTrue, "", "convergent nounwind"},
      {helpers, DxilOp::WaveGetLaneIndex, "", "nounwind readnone"},
      {helpers, DxilOp::WaveActiveOp, "i32", "convergent nounwind"},
      {helpers || barrierUsed_, DxilOp::Barrier, "", "nounwind"},
      {sharingFlagUsed_, DxilOp::FlattenedThreadIdInGroup, "i32", "nounwind readnone"},
  };
  for (const Needed& needed : kNeeded)
    if (needed.wanted) declareDxilOp(edits_, needed.op, needed.overload, needed.attributes);
}

// Adds the record buffer and the lock buffer to the module's UAV list, as far as the walk used
// them. The existing UAVs keep their order and IDs.
bool SharingPass::addResources() {
  const bool lockNeeded = std::any_of(helperNames_.begin(), helperNames_.end(), [](const auto& helper) {
    return helper.first.first != kGroupSharedKind;
  });
  if (!lockNeeded && !recordBufferUsed_) return true;
  ModuleResources resources;
  if (!readResources(MetadataIndex(model_), resources)) return decline("the module's resources do not read");
  std::vector<std::string> uavs;
  std::uint32_t nextId = 0;
  for (const ResourceRecord& record : resources.records) {
    if (record.resourceClass != ResourceClass::uav) continue;
    uavs.push_back(record.node);
    // New IDs start after the highest one in use: IDs 0 and 3 give 4. The value 0xFFFFFFFF is
    // passed over, because adding 1 to it would wrap to 0.
    if (record.id != 0xFFFFFFFFu) nextId = std::max(nextId, record.id + 1);
  }
  if (resourceAtomicsRewritten_ && !coherentUavRecords(edits_, resources.records)) return false;
  auto addUav = [&](std::string_view name, std::string_view resource, std::int32_t space, ResourceKind kind,
                    std::string properties) {
    if (nextId == 0xFFFFFFFFu) return decline("no UAV ID is left");
    ResourceRecord uav;
    uav.resourceClass = ResourceClass::uav;
    uav.id = nextId++;
    const std::string type = concat({"%struct.", prefix_, name});
    // The record names the handle global through a cast to a pointer to its struct type, so the
    // strings here must match the names in addGlobals.
    uav.variable = concat({type, "* bitcast (%dx.types.Handle* @", prefix_, name, " to ", type, "*)"});
    uav.name = std::string(resource);
    uav.space = static_cast<std::uint32_t>(space);
    uav.rangeSize = 1;
    uav.shape = numberOf(kind);
    uav.globallyCoherent = true;
    uav.properties = std::move(properties);
    std::string node = edits_.add(resourceElements(uav));
    if (node.empty()) return decline("no metadata node number is left");
    uavs.push_back(std::move(node));
    return true;
  };
  if (recordBufferUsed_) {
    const std::string stride =
        edits_.add({tagOperand(ResourceTag::structureStride), integerOperand("i32", kRecordElementBytes)});
    if (stride.empty() ||
        !addUav("resource", "ORQ_WorkGraphRecord", kRecordSpace, ResourceKind::structuredBuffer, stride))
      return decline("no metadata node number is left");
  }
  if (lockNeeded && !addUav("lock", "ORQ_WorkGraphAtomic64Lock", kLockSpace, ResourceKind::rawBuffer, "null"))
    return false;
  if (!storeUavList(edits_, resources, uavs)) return false;
  std::vector<EntryPoint> entries;
  if (!readEntryPoints(MetadataIndex(model_), entries)) return decline("the entry points do not read");
  // The entry without a function is the library's. It must refer to the resource node that now
  // holds the extended UAV list.
  for (EntryPoint& entry : entries) {
    if (!entry.function.empty()) continue;
    entry.elements[kEntryResources] = resources.node;
    edits_.set(entry.node, entry.elements);
  }
  if (!resourceAtomicsRewritten_) return true;
  // The shader's own UAV handles become globally coherent too, in every
  // function: every UAV record now is.
  const std::string annotate = dxilCallee(DxilOp::AnnotateHandle, "") + "(";
  for (size_t index = 0; index < model_.lines.size(); ++index) {
    std::string text;
    // Lines that were already replaced have new text, which a second replacement made from the old
    // line would undo.
    if (replaced_.count(index) || !contains(model_.lines[index], annotate) ||
        !coherentUavAnnotation(model_.lines[index], text))
      continue;
    replace(index, std::move(text));
  }
  return true;
}

void SharingPass::addHelpers() {
  // The lock names must equal those of the globals that addGlobals defines.
  Atomic64HelperSetting setting;
  setting.libraryLock = concat({"@", prefix_, "lock"});
  setting.groupLock = concat({"@", prefix_, "groupLock"});
  for (const auto& [key, name] : helperNames_) {
    const auto [kind, operation] = key;
    edits_.defineFunction(name, atomic64HelperDefinition(name, kind, operation, setting));
  }
}

// The helpers stand in for native 64-bit atomics, so the flags of the affected entries change with
// them. Without helpers the flags stay as they were.
bool SharingPass::setShaderFlags() {
  if (helperNames_.empty()) return true;
  // 64-bit atomics left outside the node entries keep the library's flags.
  bool remain = false;
  for (size_t index = 0; index < model_.lines.size() && !remain; ++index) {
    if (replaced_.count(index)) continue;
    std::string_view code = rawCode(model_.lines[index]);
    // A declaration alone does not use the operation and may be removed later.
    if (startsWith(code, "declare ")) continue;
    remain = contains(code, dxilCallee(DxilOp::AtomicBinOp, "i64") + "(") ||
             contains(code, dxilCallee(DxilOp::AtomicCompareExchange, "i64") + "(") ||
             ((contains(code, " = atomicrmw ") || contains(code, " = cmpxchg ")) &&
              (contains(code, "i64 addrspace(3)*") || contains(code, "i64 addrspace(6)*")));
  }
  std::vector<EntryPoint> entries;
  if (!readEntryPoints(MetadataIndex(model_), entries)) return decline("the entry points do not read");
  for (EntryPoint& entry : entries) {
    const bool library = entry.function.empty();
    // Only the library entry and functions with a rewritten 64-bit atomic need new flags.
    if (!library && !atomic64Functions_.count(entry.function)) continue;
    std::vector<std::string> elements = entry.elements;
    // Reads the entry through edits_, since addResources may have changed its resource element
    // before.
    if (!edits_.get(entry.node, elements) || elements.size() != kEntryFieldCount)
      return decline("an entry point does not read");
    // Flags that the helpers need are excluded from the ones to clear, so a flag found in both
    // sets stays set.
    if (!editEntryShaderFlags(edits_, entry.node, elements, kHelperFlags,
                              library && remain ? 0 : kNativeAtomicFlags & ~kHelperFlags))
      return decline("an entry's shader flags do not read");
  }
  return true;
}

void SharingPass::removeUnusedDeclarations() {
  for (const std::string& callee : rewrittenCallees_) {
    // The parenthesis makes the whole name match, so a callee does not count as used because a
    // longer name starts with it.
    const std::string called = callee + "(";
    bool used = false;
    std::vector<size_t> declarations;
    // Stops at the first call that is left. The list of declarations may then be incomplete, but
    // it is not used in that case.
    for (size_t index = 0; index < model_.lines.size() && !used; ++index) {
      std::string_view code = rawCode(model_.lines[index]);
      if (startsWith(code, "declare ")) {
        if (contains(code, called)) declarations.push_back(index);
        continue;
      }
      used = !replaced_.count(index) && contains(code, called);
    }
    if (used) continue;
    for (size_t index : declarations) {
      edits_.remove(index);
      replaced_.insert(index);
    }
  }
}

// Every thread clears the group lock, and the group waits, before a helper
// of the function takes it.
void SharingPass::resetGroupLocks() {
  for (size_t define : groupLockFunctions_) {
    // Before the body's first instruction: after its first label when the
    // entry block is named.
    size_t after = define;
    // With an unnamed entry block the text goes directly behind the "define" line; otherwise blank
    // lines are skipped to find the label.
    size_t next = define + 1;
    while (next < model_.lines.size() && rawCode(model_.lines[next]).empty()) ++next;
    if (next < model_.lines.size() && labelLine(rawCode(model_.lines[next]))) after = next;
    edits_.insertAfter(
        after, concat({"  %", prefix_, "initialize = atomicrmw xchg i32 addrspace(3)* @", prefix_,
                       "groupLock, i32 0 seq_cst\n",
                       barrierLine(modes({BarrierMode::syncThreadGroup, BarrierMode::groupSharedFence}))}));
  }
}

// Resources and flags come first because they can fail. Unused declarations are searched for after
// the resource step has made its last line replacements, so that replaced_ is complete by then.
bool SharingPass::assemble() {
  if (!addResources() || !setShaderFlags()) return false;
  addGlobals();
  declareOperations();
  addHelpers();
  removeUnusedDeclarations();
  resetGroupLocks();
  return true;
}

// Runs the phases in the order their data requires: the records before the walk that looks them
// up, and the type layouts before the pointers that are measured with them. Success with `out`
// empty tells the caller to keep the module it has.
bool SharingPass::run(std::string& out, bool& helpers) {
  if (!readEntries()) return false;
  if (!hasWork()) return true;
  if (!layouts_.read(model_)) return decline("a datalayout alignment is not a power of two");
  if (!walk()) return false;
  helpers = !helperNames_.empty();
  // Reached, for example, when the only 64-bit atomics lie outside the node entries, so that there
  // is nothing to assemble.
  if (helperNames_.empty() && !recordsEnlarged_) return true;
  if (!assemble()) return false;
  if (!edits_.render(out)) return decline("the edits do not apply");
  return true;
}

}  // namespace

// On failure both results are reset, so the caller does not see a partial module or a helper flag
// left over from a declined walk.
bool legalizeWorkGraphSharingModule(std::string_view module, std::string& out, bool& helpers) {
  out.clear();
  helpers = false;
  SharingPass pass(module);
  if (pass.run(out, helpers)) return true;
  out.clear();
  helpers = false;
  return false;
}

}  // namespace orq::ddi
