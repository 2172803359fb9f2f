// The host culls mesh-shader primitives by SV_CullPrimitive only, not by
// per-vertex cull distances: the shader learns to cull by itself. Every
// thread notes the signs of the distances it stores and the indices of the
// primitives it emits in group-shared memory; once the whole group has
// written them, the threads share the primitives out and write each one's
// SV_CullPrimitive.
#include "driver/dxil/passes/mesh-cull-distance.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-ranges.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/input-packing.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using detail::contains;

namespace {

// Where a vertex or primitive output store names its element, read before
// the call is matched.
const std::size_t kStoredElement = operandPosition(DxilOp::StoreVertexOutput, OperandRole::element);

// Where one cull-distance element's planes sit among all planes.
struct CullElement {
  // Planes are numbered across the elements in signature order. An element of 2 rows by 2 columns
  // followed by one of 1 row by 2 columns gives firstPlane 0 and 4, with 6 planes in all.
  std::uint32_t firstPlane = 0;
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
};

// Renames the cull distances of `signature` to `name` in new nodes, whose
// names replace the old ones in `list`, counting their planes. False for a
// distance the pass cannot carry.
bool renameCullDistances(ModuleEdits& edits, const std::vector<SignatureElement>& signature,
                         std::vector<std::string>& list, std::string_view name,
                         std::map<std::uint32_t, CullElement>& elements, std::uint32_t& planes) {
  // `list` must run parallel to `signature`, because the new node replaces the entry at the same
  // position k.
  planes = 0;
  for (size_t k = 0; k < signature.size(); ++k) {
    const SignatureElement& element = signature[k];
    if (element.semanticKind != semantic::cullDistance) continue;
    // The running total never passes the limit, so the subtraction cannot wrap. With 6 planes
    // counted, an element of 1 row by 3 columns is refused because 3 is more than 8 - 6. A
    // repeated id is refused because stores find their element by id alone.
    if (element.componentType != numberOf(ComponentType::f32) || element.rows < 1 ||
        element.rows > kClipCullDistanceLimit || element.columns < 1 || element.columns > 4 ||
        element.rows * element.columns > kClipCullDistanceLimit - planes || elements.contains(element.id))
      return decline("a cull distance is not float, spans more than 8 planes, or shares its id");
    elements[element.id] = {planes, element.rows, element.columns};
    // The copy keeps the other fields, the id among them, so the stores in the body still name the
    // right element after the rename.
    std::vector<std::string> fields = element.elements;
    fields[field::name] = metadataString(name);
    fields[field::kind] = integerOperand("i8", semantic::arbitrary);
    std::string renamed = edits.add(fields);
    if (renamed.empty()) return decline("no metadata node number is left");
    list[k] = std::move(renamed);
    planes += element.rows * element.columns;
  }
  // A signature without cull distances is declined, so a caller that gets true has at least one
  // plane and later array sizes are not zero.
  return planes != 0 || decline("the shader has no cull distance");
}

// The mesh-shader state as the pass uses it.
struct MeshLimits {
  // Starts at 1 because readMeshLimits multiplies the group's dimensions into it.
  std::uint32_t groupThreads = 1;
  std::uint32_t maxVertices = 0;
  std::uint32_t maxPrimitives = 0;
  std::uint32_t cornerCount = 0;  // vertices per primitive
};

// Fills `limits`, whose groupThreads must still be 1 on entry. The array sizes, the bounds checks
// and the loop step of the generated code all come from these values.
bool readMeshLimits(const MetadataIndex& metadata, const EntryPoint& entry, MeshLimits& limits) {
  EntryProperties properties;
  MeshState state;
  if (!readEntryProperties(metadata, entry.properties, properties) ||
      !readMeshState(metadata, properties, state))
    return decline("the entry has no single readable mesh state");
  for (std::uint32_t threads : state.groupSize) {
    // Dividing the limit by the product so far tests the next product before it is formed, so it
    // cannot overflow. For 8, 8, 2 the bounds are 128, 16 and 2 and the group has 128 threads; 8,
    // 8, 3 is declined at the last step.
    if (threads < 1 || threads > kMeshGroupThreadLimit / limits.groupThreads)
      return decline("the thread group is empty or larger than 128 threads");
    limits.groupThreads *= threads;
  }
  limits.maxVertices = state.maxVertexCount;
  limits.maxPrimitives = state.maxPrimitiveCount;
  if (limits.maxVertices < 1 || limits.maxVertices > kMeshOutputLimit || limits.maxPrimitives < 1 ||
      limits.maxPrimitives > kMeshOutputLimit ||
      (state.outputTopology != numberOf(MeshTopology::line) &&
       state.outputTopology != numberOf(MeshTopology::triangle)))
    return decline("the output limits lie outside 1 to 256 or the topology is neither lines nor triangles");
  // Only line and triangle get here, and their topology numbers 1 and 2 are one less than the
  // vertices of such a primitive.
  limits.cornerCount = state.outputTopology + 1;
  return true;
}

// The shader's own SV_CullPrimitive, or the one the pass adds to the
// primitive outputs. `explicitCull` says the shader writes it itself.
bool cullPrimitiveOutput(ModuleEdits& edits, std::uint32_t& id, bool& explicitCull) {
  // The index is built on the edits, not on the module as it came in, so it sees the changes made
  // to the signatures so far.
  MetadataIndex metadata(edits);
  EntryPoint entry;
  EntrySignatures signatures;
  std::vector<SignatureElement> primitives;
  // The signatures node must exist because it is rewritten in place below.
  if (!readEntryPoint(metadata, entry) || !readEntrySignatures(metadata, entry, signatures) ||
      signatures.node == "null" || !readSignature(metadata, entry, SignatureKind::patchConstant, primitives))
    return decline("the primitive outputs do not read");
  explicitCull = false;
  std::uint32_t nextId = 0;
  std::vector<std::string> list;
  for (const SignatureElement& element : primitives) {
    if (element.id == kNoId) return decline("a primitive output has the invalid id");
    list.push_back(element.node);
    // One past the highest id seen, so ids need not be dense or sorted: ids 0, 4 and 2 give 5.
    // Since kNoId was refused just above, the result is a fresh id.
    nextId = std::max(nextId, element.id + 1);
    if (element.semanticKind != semantic::cullPrimitive) continue;
    // A second SV_CullPrimitive finds explicitCull already set and is declined, since only one id
    // can be followed in the body.
    if (explicitCull || element.rows != 1 || element.columns != 1)
      return decline("the shader's SV_CullPrimitive is not one scalar");
    explicitCull = true;
    id = element.id;
  }
  // The shader's own output is used as it is, so no metadata changes on this path.
  if (explicitCull) return true;
  if (nextId == kNoId) return decline("no primitive output id is left");
  id = nextId;
  // A scalar bool without a register, its one component used.
  const std::string indices = edits.add({"i32 0"});
  const std::string usage = edits.add({tagOperand(ElementTag::usageMask), "i32 1"});
  if (indices.empty() || usage.empty()) return decline("no metadata node number is left");
  SignatureElement cull;
  cull.id = id;
  cull.semanticName = "SV_CullPrimitive";
  cull.componentType = numberOf(ComponentType::i1);
  cull.semanticKind = semantic::cullPrimitive;
  cull.interpolationMode = numberOf(Interpolation::constant);
  cull.rows = 1;
  cull.columns = 1;
  cull.startRow = kUnallocatedRow;
  cull.startColumn = kUnallocatedColumn;
  cull.properties = usage;
  const std::string element = edits.add(signatureElements(cull, indices));
  if (element.empty()) return decline("no metadata node number is left");
  list.push_back(element);
  // The extended list goes into a new node, and the signatures node is pointed at it. This also
  // serves a shader whose primitive list was empty.
  const std::string listNode = edits.add(list);
  if (listNode.empty()) return decline("no metadata node number is left");
  signatures[SignatureKind::patchConstant] = listNode;
  edits.set(signatures.node, signatures.elements());
  return true;
}

// The generated code of the pass, each line indented and ended.
class MeshCode {
 public:
  explicit MeshCode(std::string& text) : text_(text) {}
  // Wraps the line as a single part so that both forms indent and end lines in one place.
  // Returning the object lets calls be chained, and the lines come out in the order of the chain.
  MeshCode& operator()(std::string_view line) { return (*this)({line}); }
  // A line of parts, appended one by one: the code of every store builds no
  // joined temporary.
  MeshCode& operator()(std::initializer_list<std::string_view> parts) {
    text_ += "  ";
    // The parts are copied here, before the call returns, so views of the caller's temporary
    // strings are fine.
    for (std::string_view part : parts) text_ += part;
    text_ += '\n';
    return *this;
  }
  // A store to `array` (of type `type`) at `index`, whose writes at `bound`
  // or past it land in the spare slot `bound`.
  void boundedStore(const std::string& value, const std::string& array, const std::string& type,
                    const std::string& index, const std::string& stored, std::uint32_t bound) {
    // `value` serves as a prefix for the helper names .valid, .safe and .ptr, so it must differ
    // from store to store within the function. The array needs bound + 1 elements: with a bound of
    // 64, index 70 is turned into 64, the last slot of a 65-element array.
    const std::string n = decimal(bound);
    (*this)({value, ".valid = icmp ult i32 ", index, ", ", n});
    (*this)({value, ".safe = select i1 ", value, ".valid, i32 ", index, ", i32 ", n});
    (*this)({value, ".ptr = getelementptr ", type, ", ", type, " addrspace(3)* ", array, ", i32 0, i32 ",
             value, ".safe"});
    (*this)({"store i32 ", stored, ", i32 addrspace(3)* ", value, ".ptr, align 4"});
  }
  // A load of `array` at an index the caller keeps below its size.
  void load(const std::string& value, const std::string& array, const std::string& type,
            const std::string& index) {
    (*this)(
        {value, ".ptr = getelementptr ", type, ", ", type, " addrspace(3)* ", array, ", i32 0, i32 ", index});
    (*this)({value, " = load i32, i32 addrspace(3)* ", value, ".ptr, align 4"});
  }

 private:
  // Refers to the caller's string, which must outlive this object. The caller may append to the
  // same string between calls, as finishBlock does for its labels.
  std::string& text_;
};

// An array type in module text, for example [385 x i32] for 385 elements.
std::string arrayType(std::uint32_t elements) {
  return "[" + decimal(elements) + " x i32]";
}

// The group-shared arrays and the names of one run of the pass.
struct MeshCullPlan {
  // The metadata steps fill state, planes, elements, cullId and explicitCull first; the sizes and
  // names below are derived from them by name().
  MeshLimits state;
  std::uint32_t planes = 0;
  std::uint32_t cullId = 0;
  bool explicitCull = false;
  std::map<std::uint32_t, CullElement> elements;
  std::string prefix;  // without a sigil
  // Counts of real slots. Each array type has one element more, and that last element takes the
  // out-of-range writes.
  std::uint32_t signSlots = 0, indexSlots = 0;
  std::string signs, indices, flags, signsType, indicesType, flagsType, count;

  // Needs the final limits and plane count. With 64 vertices, 6 planes and 126 triangles there are
  // 384 sign slots and 378 index slots, so the arrays have 385 and 379 elements. The prefix is
  // chosen against the module's text to keep the new names apart from those already there.
  void name(std::string_view module) {
    prefix = uniquePrefix(module, "orq.mesh.cull.");
    signSlots = state.maxVertices * planes;
    indexSlots = state.maxPrimitives * state.cornerCount;
    signs = "@" + prefix + "signs";
    indices = "@" + prefix + "indices";
    flags = "@" + prefix + "flags";
    signsType = arrayType(signSlots + 1);
    indicesType = arrayType(indexSlots + 1);
    flagsType = arrayType(state.maxPrimitives + 1);
    count = "%" + prefix + "count";
  }
  std::string value(std::string_view word) const { return "%" + prefix + std::string(word); }
};

// What the walk over the entry's body found.
struct BodyFacts {
  std::uint32_t returns = 0;
  bool countsSet = false;
  bool indicesEmitted = false;
  bool explicitStored = false;
  // The ids of the cull distances stored at least once. Being a set of ids found in the plan, it
  // is as large as the plan's map only when each element has a store.
  std::set<std::uint32_t> stored;
};

// The rewrite of one body line: its replacement, if any, and the text that
// goes after it.
struct LineRewrite {
  // Kept apart from the text because a line can be replaced by nothing, as the shader's own cull
  // flag store is.
  bool replaced = false;
  std::string replacement;
  std::string added;
};

// Reads one body line; false for a call the pass must understand but
// cannot read.
bool rewriteBodyLine(const MeshCullPlan& plan, size_t index, std::string_view line, LineRewrite& rewrite,
                     BodyFacts& facts) {
  // Returns become branches to the one finish block, so threads that leave early still reach the
  // barrier there. A return left in place would let a thread leave without taking part in the
  // group's wait.
  if (rawCode(line) == "ret void") {
    rewrite.replaced = true;
    rewrite.replacement = "  br label %" + plan.prefix + "finish";
    ++facts.returns;
    return true;
  }
  // Only the calls the pass rewrites are read in full.
  constexpr std::pair<DxilOp, char> kRewritten[] = {{DxilOp::SetMeshOutputCounts, '('},
                                                    {DxilOp::StoreVertexOutput, '.'},
                                                    {DxilOp::EmitIndices, '('},
                                                    {DxilOp::StorePrimitiveOutput, '.'}};
  // The plain substring test comes first because it settles most lines without trying the four
  // names. The character after a name is '.' for operations with an overload suffix and '(' for
  // those without one.
  if (!contains(line, "@dx.op.") || std::none_of(std::begin(kRewritten), std::end(kRewritten), [&](auto op) {
        return namesDxilFunction(line, op.first, op.second);
      }))
    return true;
  DxilCall call;
  RawCall& raw = call.raw;
  if (!rawCall(line, raw)) return true;
  // Stores of elements the pass does not follow stay as they are, unread.
  const std::optional<std::uint32_t> element =
      raw.args.size() > kStoredElement ? readOperand(raw.args[kStoredElement]).u32() : std::nullopt;
  // Only a constant element id can be skipped here. A run-time id leaves `element` empty, passes
  // both tests and is declined in the switch, because it might name a cull distance.
  if (element && namesDxilFunction(raw.callee, DxilOp::StoreVertexOutput, '.') &&
      !plan.elements.contains(*element))
    return true;
  if (element && namesDxilFunction(raw.callee, DxilOp::StorePrimitiveOutput, '.') &&
      (!plan.explicitCull || *element != plan.cullId))
    return true;
  if (!matchParsedCall(call)) return true;
  const MeshLimits& state = plan.state;
  // The line's index in the module makes the names of one rewritten line distinct from those of
  // another.
  const std::string v = plan.value(decimal(index));
  MeshCode emit(rewrite.added);
  switch (call.op) {
    case DxilOp::SetMeshOutputCounts:
      // Keeps the primitive count in the thread's own stack slot, where the finish block reads it
      // back. The call itself stays, since the line is not replaced.
      emit("store " + std::string(call.operandText(OperandRole::primitiveCount)) + ", i32* " + plan.count +
           ", align 4");
      facts.countsSet = true;
      return true;
    case DxilOp::StoreVertexOutput: {
      std::optional<std::uint32_t> id = call.constant(OperandRole::element);
      if (!id) return decline("a vertex output store names its element by a run-time value");
      auto found = plan.elements.find(*id);
      if (found == plan.elements.end()) return true;
      const CullElement& element = found->second;
      // The column must be constant because it is folded into the plane number, whereas the row
      // and vertex may be run-time values.
      std::optional<std::uint32_t> column = call.constant(OperandRole::column);
      if (call.overload != "f32" || !column || *column >= element.columns)
        return decline("a cull distance is stored at a run-time or missing column");
      const std::string row(call.operand(OperandRole::row).value),
          vertex(call.operand(OperandRole::vertex).value);
      // The slot is vertex * planes + firstPlane + row * columns + column. With 6 planes, vertex
      // 3, row 1, column 1 of a 2 by 2 element at plane 0 gives 18 + 0 + 2 + 1 = 21. Row and
      // vertex are checked on their own: row 2 of that element would give a slot inside the array
      // that belongs to the next element, which the bound on the store alone would not catch.
      emit(v + ".rowvalid = icmp ult i32 " + row + ", " + decimal(element.rows))(
          v + ".vertexvalid = icmp ult i32 " + vertex + ", " + decimal(state.maxVertices))(
          v + ".inrange = and i1 " + v + ".rowvalid, " + v + ".vertexvalid")(v + ".plane = mul i32 " + row +
                                                                             ", " + decimal(element.columns))(
          v + ".component = add i32 " + v + ".plane, " + decimal(element.firstPlane + *column))(
          v + ".base = mul i32 " + vertex + ", " + decimal(plan.planes))(v + ".index = add i32 " + v +
                                                                         ".base, " + v + ".component")(
          v + ".bounded = select i1 " + v + ".inrange, i32 " + v + ".index, i32 " + decimal(plan.signSlots))(
          v + ".negative = fcmp olt " + std::string(call.operandText(OperandRole::value)) +
          ", 0.000000e+00")(v + ".sign = zext i1 " + v + ".negative to i32");
      emit.boundedStore(v + ".store", plan.signs, plan.signsType, v + ".bounded", v + ".sign",
                        plan.signSlots);
      // Inserting the id again for another row, column or vertex changes nothing, so several
      // stores to one element count once.
      facts.stored.insert(*id);
      return true;
    }
    case DxilOp::EmitIndices: {
      const std::string primitive(call.operand(OperandRole::primitive).value);
      // Primitive p owns the slots from p * cornerCount on: triangle 5 uses 15, 16 and 17. The
      // multiplication may wrap for a huge p, but .inrange then sends the write to the spare slot
      // whatever the product was.
      emit(v + ".inrange = icmp ult i32 " + primitive + ", " + decimal(state.maxPrimitives))(
          v + ".base = mul i32 " + primitive + ", " + decimal(state.cornerCount));
      // operandPosition counts within the full argument list, which begins with the opcode, while
      // call.operand counts from the first operand after it.
      const std::size_t firstVertex = operandPosition(DxilOp::EmitIndices, OperandRole::vertex) - 1;
      for (std::uint32_t j = 0; j < state.cornerCount; ++j) {
        const std::string vertex(call.operand(firstVertex + j).value);
        const std::string w = v + ".vertex" + decimal(j);
        // A vertex index past the declared maximum is stored as 0, so the indices written here
        // always name a vertex that has sign slots.
        emit(w + ".valid = icmp ult i32 " + vertex + ", " +
             decimal(state.maxVertices))(w + ".value = select i1 " + w + ".valid, i32 " + vertex + ", i32 0")(
            w + ".index = add i32 " + v + ".base, " + decimal(j))(w + ".bounded = select i1 " + v +
                                                                  ".inrange, i32 " + w + ".index, i32 " +
                                                                  decimal(plan.indexSlots));
        emit.boundedStore(w + ".store", plan.indices, plan.indicesType, w + ".bounded", w + ".value",
                          plan.indexSlots);
      }
      facts.indicesEmitted = true;
      return true;
    }
    case DxilOp::StorePrimitiveOutput: {
      if (!plan.explicitCull) return true;
      std::optional<std::uint32_t> id = call.constant(OperandRole::element);
      if (!id) return decline("a primitive output store names its element by a run-time value");
      if (*id != plan.cullId) return true;
      // A run-time row or column reads as an empty optional, which differs from 0, so it is
      // declined along with constants other than 0.
      if (call.overload != "i32" || call.constant(OperandRole::row) != 0u ||
          call.constant(OperandRole::column) != 0u)
        return decline("the shader's SV_CullPrimitive is stored in a form the pass does not take");
      // The shader's own flag is combined with the distances at the end.
      rewrite.replaced = true;
      // The replacement stays empty, so the original store vanishes and its value goes to the flag
      // slot of its primitive. The output is then written by the finish block.
      emit.boundedStore(v, plan.flags, plan.flagsType,
                        std::string(call.operand(OperandRole::primitive).value),
                        std::string(call.operand(OperandRole::value).value), state.maxPrimitives);
      facts.explicitStored = true;
      return true;
    }
    default:
      return true;
  }
}

// The block that waits for the group and writes every primitive's cull flag.
std::string finishBlock(const MeshCullPlan& plan) {
  const MeshLimits& state = plan.state;
  auto q = [&](std::string_view word) { return plan.value(word); };
  const std::string p = plan.prefix;
  const std::string maxPrimitives = decimal(state.maxPrimitives);
  std::string text = p + "finish:\n";
  MeshCode emit(text);
  // The barrier has to come before any load from the arrays, because the vertices and indices of a
  // primitive may have been written by other threads of the group. The count is clamped to the
  // declared maximum, which keeps the loop within the index and flag arrays.
  emit(dxilCallText(DxilOp::Barrier, "", "void", "", {integerOperand("i32", kGroupSyncWithSharedMemory)}))(
      dxilCallText(DxilOp::FlattenedThreadIdInGroup, "i32", "i32", q("thread"), {}))(
      q("actual") + " = load i32, i32* " + plan.count +
      ", align 4")(q("countvalid") + " = icmp ule i32 " + q("actual") + ", " +
                   maxPrimitives)(q("limit") + " = select i1 " + q("countvalid") + ", i32 " + q("actual") +
                                  ", i32 " + maxPrimitives)("br label %" + p + "loop");
  text += p + "loop:\n";
  // Each thread starts at its own number and steps by the group size, so no primitive is handled
  // twice. With 32 threads and 100 primitives, thread 5 takes 5, 37 and 69 and stops at 101. The
  // test comes before the body, so a thread whose number is not below the count writes nothing.
  emit(q("primitive") + " = phi i32 [ " + q("thread") + ", %" + p + "finish ], [ " + q("next") + ", %" + p +
       "body ]")(q("more") + " = icmp ult i32 " + q("primitive") + ", " +
                 q("limit"))("br i1 " + q("more") + ", label %" + p + "body, label %" + p + "done");
  text += p + "body:\n";
  emit(q("indexbase") + " = mul i32 " + q("primitive") + ", " + decimal(state.cornerCount));
  for (std::uint32_t j = 0; j < state.cornerCount; ++j) {
    const std::string corner = q("v" + decimal(j));
    emit(corner + ".index = add i32 " + q("indexbase") + ", " + decimal(j));
    emit.load(corner, plan.indices, plan.indicesType, corner + ".index");
    // The index array starts undefined, so a primitive that was counted but never given indices
    // may load any value. Falling back to vertex 0 keeps the sign loads inside their array.
    emit(corner + ".valid = icmp ult i32 " + corner + ", " + decimal(state.maxVertices))(
        corner + ".safe = select i1 " + corner + ".valid, i32 " + corner +
        ", i32 0")(corner + ".base = mul i32 " + corner + ".safe, " + decimal(plan.planes));
  }
  // A primitive is culled when, for at least one plane, all its vertices lie on the negative side.
  // Signs 1, 1, 0 on plane 0 and 0, 1, 1 on plane 1 keep a triangle; 1, 1, 1 on either plane culls
  // it. The constants false and true are the neutral starting values of the two chains.
  std::string any = "false";
  for (std::uint32_t c = 0; c < plan.planes; ++c) {
    std::string all = "true";
    for (std::uint32_t j = 0; j < state.cornerCount; ++j) {
      const std::string sign = q("v" + decimal(j)) + ".c" + decimal(c);
      emit(sign + ".index = add i32 " + q("v" + decimal(j)) + ".base, " + decimal(c));
      emit.load(sign, plan.signs, plan.signsType, sign + ".index");
      emit(sign + ".negative = icmp ne i32 " + sign + ", 0")(sign + ".all = and i1 " + all + ", " + sign +
                                                             ".negative");
      all = sign + ".all";
    }
    const std::string next = q("any" + decimal(c));
    emit(next + " = or i1 " + any + ", " + all);
    any = next;
  }
  // Without a flag of the shader's own the distances decide alone; with one, either reason is
  // enough to cull.
  std::string result = any;
  if (plan.explicitCull) {
    emit.load(q("explicit"), plan.flags, plan.flagsType, q("primitive"));
    emit(q("wasculled") + " = icmp ne i32 " + q("explicit") + ", 0")(q("combined") + " = or i1 " + any +
                                                                     ", " + q("wasculled"));
    result = q("combined");
  }
  // The bool output is stored through the i32 overload, hence the widening. The new `next` value
  // feeds the phi at the head of the loop.
  emit(q("value") + " = zext i1 " + result + " to i32")(dxilCallText(
      DxilOp::StorePrimitiveOutput, "i32", "void", "",
      {integerOperand("i32", plan.cullId), "i32 0", "i8 0", "i32 " + q("value"), "i32 " + q("primitive")}))(
      q("next") + " = add i32 " + q("primitive") + ", " + decimal(state.groupThreads))("br label %" + p +
                                                                                       "loop");
  // After the rewrite this is the only return in the function.
  text += p + "done:\n";
  emit("ret void");
  return text;
}

// Renames the cull distances of the mesh outputs or pixel inputs, repacked
// as the host packs them.
bool renameAndRepack(const ModuleText& model, ModuleEdits& edits, bool mesh, std::string_view name,
                     MeshCullPlan& plan) {
  // Reads the original module, since no edit has been made yet. It fills plan.elements and
  // plan.planes for both stages, though only the mesh path goes on to use them.
  MetadataIndex metadata(model);
  ShaderModel shaderModel;
  EntryPoint entry;
  if (!readShaderModel(metadata, shaderModel) || shaderModel.kind != (mesh ? "ms" : "ps") ||
      !readEntryPoint(metadata, entry))
    return decline(mesh ? "the module is no mesh shader with a single entry"
                        : "the module is no pixel shader with a single entry");
  const SignatureKind kind = mesh ? SignatureKind::output : SignatureKind::input;
  EntrySignatures signatures;
  std::vector<SignatureElement> signature;
  if (!readEntrySignatures(metadata, entry, signatures) || signatures.node == "null" ||
      signatures[kind] == "null" || !readSignature(metadata, entry, kind, signature))
    return decline(mesh ? "the outputs do not read" : "the inputs do not read");
  const std::string listNode = signatures[kind];
  std::vector<std::string> list;
  for (const SignatureElement& element : signature) list.push_back(element.node);
  bool native = false;
  // `list` has one node per signature element in the same order, which is what lets the renaming
  // replace entries by position.
  if (!renameCullDistances(edits, signature, list, name, plan.elements, plan.planes)) return false;
  if (!shaderNativeLowPrecision(model, entry.elements, native))
    return decline("the shader flags do not read");
  // The list names the renamed elements before they are repacked, so that
  // the view-ID state follows them from their old rows.
  edits.set(listNode, list);
  // The repacking works from a list of element nodes, so mesh outputs go through it in the same
  // way as pixel inputs and both stages follow one set of packing rules.
  return repackProjectedInputSignature(edits, list, native) ||
         decline("the renamed signature does not pack into 32 rows");
}

// The entry's definition, which must be the module's only function: the
// signs and indices are written where the entry stores them, not in
// helpers it calls.
bool onlyFunction(const ModuleText& model, const FunctionRange*& function, ModuleLayout& layout) {
  MetadataIndex metadata(model);
  EntryPoint entry;
  if (!readEntryPoint(metadata, entry) || !readLayout(model, layout))
    return decline("the module's functions do not read");
  if (layout.functions.size() != 1 || layout.functions[0].name != entry.function)
    return decline("the entry is not the module's only function");
  // Points into the caller's layout, which therefore has to live as long as the pointer is used.
  function = &layout.functions[0];
  return function->close > function->define + 1 || decline("the entry function has no body");
}

bool projectMeshCull(std::string_view module, bool mesh, std::string_view name, std::string& out) {
  ModuleText model(module);
  ModuleEdits edits(model);
  MeshCullPlan plan;
  if (!renameAndRepack(model, edits, mesh, name, plan)) return false;
  // A pixel shader needs no new code: its instructions name inputs by element id, and those ids
  // are unchanged.
  if (!mesh) return edits.render(out) || decline("the edits do not apply");
  {
    MetadataIndex metadata(edits);
    EntryPoint entry;
    if (!readEntryPoint(metadata, entry)) return decline("the entry point does not read");
    if (!readMeshLimits(metadata, entry, plan.state)) return false;
  }
  if (!cullPrimitiveOutput(edits, plan.cullId, plan.explicitCull)) return false;
  // Must follow the steps above, which settle the limits and planes that the array sizes depend
  // on, and precede the walk, which uses the names.
  plan.name(module);

  ModuleLayout layout;
  const FunctionRange* function = nullptr;
  if (!onlyFunction(model, function, layout)) return false;
  const size_t define = function->define, close = function->close;
  BodyFacts facts;
  // Indexed by the distance from the define line, so slot 0 stays unused and line n of the module
  // has its rewrite at n - define.
  std::vector<LineRewrite> rewrites(close - define);
  for (size_t n = define + 1; n < close; ++n) {
    LineRewrite& rewrite = rewrites[n - define];
    if (!rewriteBodyLine(plan, n, model.lines[n], rewrite, facts)) return false;
  }
  if (!facts.indicesEmitted || !facts.countsSet || facts.returns == 0)
    return decline("the entry does not set its output counts, emit indices and return");
  // A distance that is never stored would leave its sign slots undefined, and the finish block
  // would cull by them. The same holds for the shader's own flag.
  if (facts.stored.size() != plan.elements.size() || (plan.explicitCull && !facts.explicitStored))
    return decline("a cull distance, or the shader's own SV_CullPrimitive, is never stored");

  // The count starts at 0 before the first instruction, or after the
  // function's opening label.
  const std::string countCode =
      "  " + plan.count + " = alloca i32, align 4\n  store i32 0, i32* " + plan.count + ", align 4";
  // Skips lines without code, such as blanks and comments, to find the function's first label or
  // instruction.
  size_t first = define + 1;
  while (first < close && rawCode(model.lines[first]).empty()) ++first;
  const bool label = first < close && rawCode(model.lines[first]).ends_with(':');
  if (!label) edits.insertBefore(first, countCode);
  // Positions are line numbers of the original module throughout, so earlier insertions do not
  // shift n.
  for (size_t n = define + 1; n < close; ++n) {
    LineRewrite& rewrite = rewrites[n - define];
    if (rewrite.replaced) edits.replace(n, std::move(rewrite.replacement));
    // A label has to remain the first thing in its block, so the count's slot is set up right
    // after it.
    if (n == first && label) edits.insertAfter(n, countCode);
    if (rewrite.added.empty()) continue;
    rewrite.added.pop_back();  // the edit ends the line
    edits.insertAfter(n, std::move(rewrite.added));
  }

  // Address space 3 is the group-shared memory. The declarations go before the function, at module
  // level, and the flags array exists only when the shader writes its own cull flag.
  std::string globals = plan.signs + " = addrspace(3) global " + plan.signsType + " undef, align 4\n" +
                        plan.indices + " = addrspace(3) global " + plan.indicesType + " undef, align 4";
  if (plan.explicitCull)
    globals += "\n" + plan.flags + " = addrspace(3) global " + plan.flagsType + " undef, align 4";
  edits.insertBefore(define, std::move(globals));
  std::string finish = finishBlock(plan);
  finish.pop_back();
  // Placed just before the closing brace, so the new blocks come last in the function, after its
  // former final terminator.
  edits.insertBefore(close, std::move(finish));
  // These are the three operations finishBlock calls, and a called function needs a declaration in
  // the module.
  declareDxilOp(edits, DxilOp::Barrier, "", "nounwind");
  declareDxilOp(edits, DxilOp::FlattenedThreadIdInGroup, "i32", "nounwind readnone");
  declareDxilOp(edits, DxilOp::StorePrimitiveOutput, "i32", "nounwind");
  return edits.render(out) || decline("the edits do not apply");
}

}  // namespace

// On false `out` is empty, whatever it held before and however far the pass got.
bool projectMeshCullDistanceModule(std::string_view module, ShaderStage stage, std::string_view name,
                                   std::string& out) {
  out.clear();
  const bool mesh = stage == ShaderStage::Mesh;
  if (name.empty()) return decline("the attribute name is empty");
  if (!mesh && stage != ShaderStage::Pixel) return decline("the stage is neither mesh nor pixel");
  if (projectMeshCull(module, mesh, name, out)) return true;
  out.clear();
  return false;
}

}  // namespace orq::ddi
