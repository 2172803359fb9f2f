// Runs a driver-generated geometry stage on every primitive an application's
// geometry shader emits, inside one geometry shader: the host then sees one
// geometry stage whose vertices are the generated stage's.
#include "driver/dxil/passes/geometry-composition.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/projection-import.h"
#include "driver/dxil/raw-call.h"
#include "driver/dxil/view-id-state.h"

namespace orq::ddi {

using detail::contains;
using detail::endsWith;
using detail::startsWith;

namespace {

// The dwords one captured vertex may hold: every row of 4 components.
constexpr std::uint32_t kMaxRecordDwords = kSignatureRowLimit * 4;

// Component types a capture dword can hold: 16- and 32-bit integers and
// floats.
bool capturable(std::uint32_t componentType) {
  // Each captured component has one i32 in the record, so a type that needs two, such as a 64-bit
  // float, is refused along with everything else not listed. rewriteStore widens the 16-bit types
  // to fill the dword.
  switch (static_cast<ComponentType>(componentType)) {
    case ComponentType::i16:
    case ComponentType::u16:
    case ComponentType::i32:
    case ComponentType::u32:
    case ComponentType::f16:
    case ComponentType::f32:
      return true;
    default:
      return false;
  }
}

// The constant buffer the projection stage reads lives in this space.
constexpr std::uint32_t kProjectionSpace = static_cast<std::uint32_t>(-12);
// The resource class doubles as the index of its list in ModuleResources::lists.
constexpr size_t kCbvList = static_cast<size_t>(ResourceClass::cbuffer);

// Semantic name that every input of the projection must carry; matchProjectionInputs refuses
// others.
constexpr std::string_view kCaptureSemantic = "ORQ_GS_CAPTURE";

// What a stream operation does to the ring. rewriteStream emits for every kind but cut and resets
// the count for every kind but emit, so emitThenCut does both; a new kind would need its own case
// there.
enum class StreamCall {
  none,
  emit,
  cut,
  emitThenCut
};

// An output store also gives none, so assemble tests for a store separately before it takes none
// to mean a line it need not rewrite.
StreamCall streamCall(DxilOp op) {
  switch (op) {
    case DxilOp::EmitStream:
      return StreamCall::emit;
    case DxilOp::CutStream:
      return StreamCall::cut;
    case DxilOp::EmitThenCutStream:
      return StreamCall::emitThenCut;
    default:
      return StreamCall::none;
  }
}

// Whether the code names the function of an output store or a stream
// operation: the only calls the composition rewrites, so the only ones it
// reads.
bool mentionsOutputCall(std::string_view code) {
  // The three stream functions have no overload suffix, so their names are followed directly by
  // the parenthesis and one search finds them all. This is only a filter: declarations pass it too
  // and are sorted out by the closer reads.
  static const std::string kStore = dxilOverloadPrefix(DxilOp::StoreOutput);
  return contains(code, kStore) || contains(code, "Stream(");
}

// The output store or stream operation on the line, known by its opcode
// and its function and its operand count. The rewrite reads each operand
// typed through Operand and refuses a type it does not take, so the full
// match of every store, which made the composition slower than the parse
// alone, is left out.
bool readOutputCall(std::string_view line, DxilCall& call) {
  // `call` is reused between lines and partly overwritten even on failure; its op is meaningful
  // only when this returns true.
  if (!rawCall(line, call.raw)) return false;
  std::string_view overload;
  const std::optional<DxilOp> op = namedDxilOp(call.raw, &overload);
  if (!op || call.operandCount() != dxilOperandCount(*op)) return false;
  call.op = *op;
  // A store names its overload; the stream operations take none.
  if (*op == DxilOp::StoreOutput) return !overload.empty();
  return streamCall(*op) != StreamCall::none && call.raw.callee == dxilCallee(*op, "");
}

// Whether the line calls an output store or a stream operation by its
// function's name, whether or not the call reads.
bool namesOutputCall(std::string_view line) {
  // Tells a line that may be ignored from one that must stop the composition. A store or stream
  // call that readOutputCall rejects would otherwise stay in the module and write past the
  // capture.
  RawCall raw;
  if (!rawCall(line, raw)) return false;
  if (startsWith(raw.callee, dxilCallee(DxilOp::StoreOutput, "") + ".")) return true;
  for (DxilOp op : {DxilOp::EmitStream, DxilOp::CutStream, DxilOp::EmitThenCutStream})
    if (raw.callee == dxilCallee(op, "")) return true;
  return false;
}

/// What the composition reads of one geometry shader's metadata.
struct Stage {
  // The composition reads both stages into this form, then changes the application's copy step by
  // step into the composed shader's metadata.
  ShaderModel shaderModel;
  EntryPoint entry;
  SignatureLists signatures;
  EntryProperties properties;
  GeometryState geometryState;
  ModuleResources resources;
};

// Reads from the shader model down to the resources, each step using nodes the earlier ones found,
// and stops at the first that fails. A stage without signatures or without properties is refused,
// since both are rewritten later.
bool readStage(const ModuleText& module, Stage& stage) {
  const MetadataIndex metadata(module);
  if (!readShaderModel(metadata, stage.shaderModel) ||
      stage.shaderModel.kind != stageInfo[size_t(ShaderStage::Geometry)].name)
    return decline("a module is no geometry shader");
  if (!readEntryPoint(metadata, stage.entry) || stage.entry.signatures == "null" ||
      !readSignatureLists(metadata, stage.entry, stage.signatures))
    return decline("an entry or its signatures do not read");
  if (stage.entry.properties == "null" ||
      !readEntryProperties(metadata, stage.entry.properties, stage.properties))
    return decline("an entry's properties do not read");
  if (!readGeometryState(metadata, stage.properties, stage.geometryState))
    return decline("a geometry shader's state does not read");
  if (!readResources(metadata, stage.resources)) return decline("a module's resources do not read");
  // A module without a resource node must have an entry that says null; otherwise both must name
  // the same node. mergeResources relies on this when it changes the node and the entry together.
  const std::string& resources = stage.resources.node.empty() ? std::string("null") : stage.resources.node;
  return stage.entry.resources == resources || decline("an entry names other resources than the module's");
}

// The elements of one signature list ("null" reads as none that will do).
bool readSignatureElements(const ModuleText& module, const Stage& stage, SignatureKind kind,
                           Elements& elements) {
  // Checks the shape that later arithmetic depends on: at least one row, 1 to 4 columns, a start
  // column that is not negative and one semantic index per row. The start row is not checked here;
  // layOutCapture does that for the outputs it captures.
  const MetadataIndex metadata(module);
  std::vector<SignatureElement> read;
  if (stage.signatures[kind] == "null" || !readSignature(metadata, stage.entry, kind, read))
    return decline("a signature the composition links does not read");
  for (const SignatureElement& from : read) {
    Element element;
    element.id = from.id;
    element.componentType = from.componentType;
    element.rows = from.rows;
    element.columns = from.columns;
    element.startRow = from.startRow;
    if (from.rows == 0 || from.columns < 1 || from.columns > 4 || from.startColumn < 0 ||
        from.semanticIndices.size() != from.rows)
      return decline("a signature element the composition links has no place");
    element.startColumn = std::uint32_t(from.startColumn);
    element.semanticIndices = from.semanticIndices;
    element.name = from.semanticName;
    if (!outputStream(metadata, from.properties, element.stream))
      return decline("a signature element's properties do not read");
    // Elements are keyed by id because output stores name them by id, so a duplicate would make
    // the target of a store ambiguous.
    if (!elements.emplace(element.id, std::move(element)).second)
      return decline("two signature elements share an id");
  }
  return true;
}

/// Where the blocks of the composed module go in the application's lines.
struct GeometryLayout {
  // All fields are indexes into the application's lines as read, and the line count stands for
  // "not found". Imported types go before firstDeclaration, the storage before insertion, and the
  // new functions before tail.
  size_t entryLine;
  size_t entryEnd;
  size_t firstDeclaration;
  size_t tail;
  size_t insertion = 0;
};

/// The state of one composition.
class Composition {
 public:
  // edits_ is built from geometry_, so geometry_ has to stay declared before it: members are
  // initialised in order of declaration, not in the order of this list.
  Composition(std::string_view geometry, std::string_view projection)
      : geometryText_(geometry), geometry_(geometry), edits_(geometry_), projection_(projection) {}

  // Meant for one call per object, as the offsets, captured rows and edits add up in the members.
  bool run(std::string& out);

 private:
  bool readStages();
  bool boundVertexCounts();
  bool layOutCapture();
  bool matchProjectionInputs() const;
  bool scanGeometry();
  bool importOutputs();
  bool rewriteGeometryState();
  bool mergeShaderFlags();
  bool mergeResources();
  bool mergeTypeAnnotations();
  std::string emitFunction();
  std::string storageBlock();
  bool assemble(std::string& out);
  bool rewriteStore(const DxilCall& call, std::string& out);
  bool rewriteStream(const DxilCall& call, StreamCall kind, std::string& out) const;
  static void line(std::string& out, std::string_view text) { out.append("  ").append(text).push_back('\n'); }
  // A line of parts, appended one by one: the rewrite of every output
  // store builds no joined temporary.
  static void line(std::string& out, std::initializer_list<std::string_view> parts) {
    out.append("  ");
    for (std::string_view part : parts) out.append(part);
    out.push_back('\n');
  }
  // Usable only after run has created import_, which hands out the value names for all the code
  // written here.
  std::string fresh() { return import_->freshValue(); }

  // A view of the caller's text, which must outlive the composition: the name test at the start
  // and the rendering at the end both read it.
  std::string_view geometryText_;
  // The application module as read; every change to it is collected in
  // edits_ and rendered once.
  ModuleText geometry_;
  // Because changes wait here, geometry_.lines keeps its numbering and the positions in layout_
  // stay valid throughout.
  ModuleEdits edits_;
  ModuleText projection_;
  // app_ is updated to describe the composed shader, while gen_ stays as read.
  Stage app_, gen_;
  Elements outputs_, inputs_;
  // Captured rows sorted by register row and column; a row's place in this order is the semantic
  // index by which the projection reads it.
  std::vector<CaptureRow> capture_;
  std::map<std::string, std::string, std::less<>> types_;
  FunctionLines declared_;
  // One past the application's highest attribute group, so that imported groups can be numbered
  // after it: groups #0 to #2 give 3.
  std::uint32_t attributeOffset_ = 0;
  GeometryLayout layout_{};
  // Vertices per primitive of the application's output: 1, 2 or 3. It is also the number of
  // records the ring holds.
  std::uint32_t primitiveSize_ = 0;
  std::uint32_t streamMask_ = 0;
  std::uint64_t composedVertices_ = 0;
  std::uint32_t recordSize_ = 0;
  // LLVM array types of one record and of the whole ring. A record of 10 dwords with triangles
  // gives [10 x i32] and [30 x i32].
  std::string pending_, ring_;
  std::unique_ptr<ProjectionImport> import_;
};

// The composed module keeps the application's shader model, so the projection's code has to be
// written for the same one.
bool Composition::readStages() {
  if (!readStage(geometry_, app_) || !readStage(projection_, gen_)) return false;
  const ShaderModel &app = app_.shaderModel, &gen = gen_.shaderModel;
  return (app.major == gen.major && app.minor == gen.minor) ||
         decline("the two geometry shaders are of different shader models");
}

// Settles the primitive size and the worst-case vertex count. Cuts need no account of their own:
// each restarts the strip and can only lower the number of primitives.
bool Composition::boundVertexCounts() {
  const GeometryState& app = app_.geometryState;
  const GeometryState& gen = gen_.geometryState;
  const std::uint32_t maxVertices = app.maxVertexCount, topology = app.outputTopology,
                      instances = app.instanceCount, projected = gen.maxVertexCount;
  streamMask_ = app.streamMask;
  // Bit 0 of a stream mask is stream 0. The application may declare further streams, whose output
  // is dropped, but the projection must write stream 0 alone.
  if (maxVertices == 0 || !(streamMask_ & 1) || instances == 0 || projected == 0 || gen.streamMask != 1 ||
      gen.outputTopology != numberOf(Topology::triangleStrip))
    return decline(
        "the application emits nothing to stream 0, or the projection emits other than triangle strips to "
        "stream 0");
  // Each factor is bounded before the product, which would otherwise wrap
  // even in 64 bits.
  if (maxVertices > kGeometryVertexLimit || projected > kGeometryVertexLimit ||
      instances > kGeometryInstanceLimit)
    return decline("a vertex count is above 1024 or the instance count above 32");
  switch (topology) {
    case numberOf(Topology::pointList):
      primitiveSize_ = 1;
      break;
    case numberOf(Topology::lineStrip):
      primitiveSize_ = 2;
      break;
    case numberOf(Topology::triangleStrip):
      primitiveSize_ = 3;
      break;
    default:
      return decline("the application's output topology is no point list, line strip or triangle strip");
  }
  // Every vertex from the N-th on can complete a primitive, and each
  // primitive runs the projection once.
  std::uint64_t primitives =
      maxVertices >= primitiveSize_ ? std::uint64_t(maxVertices) - primitiveSize_ + 1 : 0;
  // A triangle strip of up to 6 vertices has 4 primitives; with 4 projected vertices each that
  // makes 16, and 2 instances make 32 against the limit. With fewer vertices than one primitive
  // needs the product is 0, and the maximum still declares a count of 1.
  composedVertices_ = std::max<std::uint64_t>(1, std::uint64_t(projected) * primitives);
  return composedVertices_ * instances <= std::uint64_t(kGeometryVertexLimit) ||
         decline("the composition would emit more than 1024 vertices per input primitive");
}

// Packs the stream-0 outputs into one record of dwords without gaps. A float4 followed by a float3
// of two rows gets offsets 0 and 4, the second one's rows start at 4 and 7, and the record is 10
// dwords long.
bool Composition::layOutCapture() {
  if (!readSignatureElements(geometry_, app_, SignatureKind::output, outputs_) ||
      !readSignatureElements(projection_, gen_, SignatureKind::input, inputs_))
    return false;
  std::uint32_t total = 0;
  for (auto& [id, element] : outputs_) {
    // Outputs of other streams get no offset; rewriteStore drops the stores to them.
    if (element.stream != 0) continue;
    // Neither subtraction can wrap: columns is already known to be 1 to 4, and total never passes
    // the limit because each element is tested before it is added. The row test comes first and
    // bounds the product. Three columns from column 2 fail, as 2 is above 4 - 3.
    if (!rowsInSignature(element.startRow, element.rows) || element.startColumn > 4 - element.columns ||
        element.rows * element.columns > kMaxRecordDwords - total || !capturable(element.componentType))
      return decline("a stream-0 output of the application cannot be captured");
    element.offset = total;
    for (std::uint32_t r = 0; r < element.rows; ++r)
      capture_.push_back({element.startRow + r, element.startColumn, element.offset + r * element.columns,
                          element.columns, element.componentType});
    total += element.rows * element.columns;
  }
  // An empty record would leave the projection nothing to read and make the storage an array of no
  // elements.
  if (total == 0) return decline("the application has no stream-0 output to capture");
  recordSize_ = total;
  pending_ = "[" + decimal(total) + " x i32]";
  ring_ = "[" + decimal(std::uint64_t(primitiveSize_) * total) + " x i32]";
  // Sorting changes only the numbering the projection uses. Each row carries its own offset, so
  // the record's layout is not affected.
  std::sort(capture_.begin(), capture_.end(), [](const CaptureRow& a, const CaptureRow& b) {
    return a.row != b.row ? a.row < b.row : a.startColumn < b.startColumn;
  });
  return matchProjectionInputs();
}

// The projection reads the s-th captured row, in (row, column) order, as
// semantic index s of its capture input.
bool Composition::matchProjectionInputs() const {
  // With captured rows of 4 and then 2 columns, an input of semantic index 1 must have 2 columns.
  // Rows the projection does not read are allowed; a row that does not exist or has another width
  // is not.
  for (const auto& [id, element] : inputs_) {
    if (element.name != kCaptureSemantic || element.stream != 0)
      return decline("the projection reads inputs other than the capture rows");
    for (std::uint32_t s : element.semanticIndices)
      if (s >= capture_.size() || capture_[s].columns != element.columns)
        return decline("the projection reads a capture row the application does not write");
  }
  return true;
}

// Collects in one pass what the later steps need: types, known functions, the entry's bounds, the
// insertion points and the highest attribute group. It needs the entry's function name, so
// readStages has to run first.
bool Composition::scanGeometry() {
  const size_t count = geometry_.lines.size();
  // Starting every position at the line count lets std::min find the first match and marks what
  // was not found.
  layout_ = {count, count, count, count, count};
  for (size_t i = 0; i < count; ++i) {
    std::string_view line = trim(geometry_.lines[i]);
    if (TypeDefinition definition; readTypeDefinition(rawCode(line), definition))
      types_.emplace(definition.name, line);
    bool define = line.size() >= 7 && startsWith(line, "define ");
    bool declare = line.size() >= 7 && startsWith(line, "declare ");
    if (define || declare) layout_.firstDeclaration = std::min(layout_.firstDeclaration, i);
    if (define && layout_.entryLine == count && functionName(line) == app_.entry.function)
      layout_.entryLine = i;
    if (define || declare) declared_.emplace(functionName(line), line);
    // Only the first closing brace after the entry's define ends it; braces of other functions are
    // passed over.
    if (layout_.entryLine != count && layout_.entryEnd == count && line == "}") layout_.entryEnd = i;
    if (std::string_view rest; detail::afterPrefix(line, "attributes #", rest)) {
      layout_.tail = std::min(layout_.tail, i);
      size_t space = rest.find(' ');
      std::uint32_t group = 0;
      // The largest group number is refused because one more would wrap to 0 and collide with the
      // application's own groups.
      if (space == std::string_view::npos || !number(rest.substr(0, space), group) || group == UINT32_MAX)
        return decline("an attribute group of the application does not read");
      attributeOffset_ = std::max(attributeOffset_, group + 1);
    }
    if (!line.empty() && line[0] == '!') layout_.tail = std::min(layout_.tail, i);
  }
  // This also catches a missing entry, closing brace or declaration, since those positions still
  // equal the line count.
  if (layout_.entryLine >= layout_.entryEnd || layout_.firstDeclaration >= layout_.tail)
    return decline("the application's entry function or declarations are not where a module has them");
  // The storage goes after the entry's leading allocations.
  layout_.insertion = layout_.entryEnd;
  // Blank lines, comments, labels and allocas are skipped. The first other instruction becomes the
  // insertion point, so the new slots are set up before any code that could store an output.
  for (size_t i = layout_.entryLine + 1; i < layout_.entryEnd; ++i) {
    std::string_view line = trim(geometry_.lines[i]);
    if (line.empty() || line[0] == ';' || endsWith(line, ":") || definedInstruction(line) == "alloca")
      continue;
    layout_.insertion = i;
    break;
  }
  return true;
}

// The host sees the projection's vertices, so its output signature replaces the application's. The
// stores are still resolved through outputs_, which was read before this and keeps the old
// elements.
bool Composition::importOutputs() {
  std::string outputs = import_->importMetadata(gen_.signatures[SignatureKind::output]);
  if (outputs.empty()) return decline("the projection's outputs cannot be copied");
  app_.signatures[SignatureKind::output] = outputs;
  edits_.set(app_.signatures.node, app_.signatures.elements());
  return true;
}

bool Composition::rewriteGeometryState() {
  GeometryState& state = app_.geometryState;
  // The composed count is at most the vertex limit (boundVertexCounts).
  state.maxVertexCount = static_cast<std::uint32_t>(composedVertices_);
  // Only the projection emits in the composed shader, and boundVertexCounts has made sure that it
  // emits triangle strips to stream 0.
  state.streamMask = 1;
  state.outputTopology = gen_.geometryState.outputTopology;
  edits_.set(state.node, geometryStateElements(state));
  return true;
}

bool Composition::mergeShaderFlags() {
  // A projection without flags contributes 0, which adds nothing.
  const std::vector<std::uint64_t>& genFlags = gen_.properties.shaderFlags;
  std::vector<std::string> properties = app_.properties.elements();
  // The composed shader does whatever either shader does.
  if (!setShaderFlags(properties, genFlags.empty() ? 0 : genFlags[0]))
    return decline("the application's shader flags cannot be merged");
  edits_.set(app_.properties.node, properties);
  return true;
}

// Adds the projection's constant buffer to the application's under a free id and links it into the
// module and the entry. With application ids 0 and 1 the new one is 2. A projection without a
// constant buffer changes no resources.
bool Composition::mergeResources() {
  for (size_t c = 0; c < kResourceClassCount; ++c)
    if (c != kCbvList && gen_.resources.lists[c] != "null")
      return decline("the projection binds resources other than its constant buffer");
  if (gen_.resources.lists[kCbvList] != "null") {
    std::vector<std::string> appList, record;
    // A reference into app_, so a node created below is already in place when the four lists are
    // copied out.
    std::string& appCbvs = app_.resources.lists[kCbvList];
    if (appCbvs != "null" && !edits_.get(appCbvs, appList))
      return decline("the application's constant buffers do not read");
    std::uint32_t newId = 0;
    const ResourceRecord* gen = nullptr;
    size_t genCount = 0;
    for (const ResourceRecord& cbv : gen_.resources.records)
      if (cbv.resourceClass == ResourceClass::cbuffer) {
        gen = &cbv;
        ++genCount;
      }
    for (const ResourceRecord& cbv : app_.resources.records) {
      if (cbv.resourceClass != ResourceClass::cbuffer) continue;
      // An id of UINT32_MAX would wrap the next one to 0, and a buffer in the projection's space
      // could overlap the one being added.
      if (cbv.id == UINT32_MAX || cbv.space == kProjectionSpace)
        return decline("the application binds a constant buffer in the projection's space");
      newId = std::max(newId, cbv.id + 1);
    }
    // The count is tested first, so gen is known to point at a record when its fields are read.
    if (genCount != 1 || gen->space != kProjectionSpace || gen->lowerBound != 0)
      return decline("the projection's constant buffer is not the one at register 0 of space -12");
    // Has to come before writeProjectionFunction, so that the import knows the new id when it
    // writes the code that uses the buffer.
    import_->setConstantBuffer(gen->id, newId);
    std::string copy = import_->importMetadata(gen->node);
    if (copy.empty() || !edits_.get(copy, record))
      return decline("the projection's constant buffer cannot be copied");
    // The copied record still holds the id from the projection's module and must agree with the
    // one given to setConstantBuffer.
    record[kResourceId] = integerOperand("i32", newId);
    edits_.set(copy, record);
    appList.push_back(copy);
    if (appCbvs == "null") {
      appCbvs = edits_.add(appList);
      if (appCbvs.empty()) return decline("no metadata node number is left");
    } else {
      edits_.set(appCbvs, appList);
    }
    std::vector<std::string> lists(app_.resources.lists.begin(), app_.resources.lists.end());
    // An application that binds nothing has no resource node, so one is created and named in
    // !dx.resources; otherwise the existing node is changed where it is.
    if (!app_.resources.node.empty()) {
      edits_.set(app_.resources.node, lists);
    } else {
      app_.resources.node = edits_.add(lists);
      if (app_.resources.node.empty()) return decline("no metadata node number is left");
      edits_.set("!dx.resources", {app_.resources.node});
    }
    // Keeps the entry and the module on the same node, the condition readStage demands of its
    // input.
    app_.entry.elements[kEntryResources] = app_.resources.node;
  }
  edits_.set(app_.entry.node, app_.entry.elements);
  return true;
}

// The projection's struct annotations join the application's, one per type.
bool Composition::mergeTypeAnnotations() {
  std::vector<TypeAnnotations> generated, application;
  if (!readTypeAnnotations(MetadataIndex(projection_), generated)) return false;
  if (generated.empty()) return true;
  // Read through the edits rather than the original module, so that changes already collected are
  // taken into account.
  if (!readTypeAnnotations(MetadataIndex(edits_), application)) return false;
  auto isStructures = [](const TypeAnnotations& node) {
    return node.kind == numberOf(TypeAnnotation::structure);
  };
  auto found = std::find_if(application.begin(), application.end(), isStructures);
  TypeAnnotations structs;
  structs.kind = numberOf(TypeAnnotation::structure);
  if (found != application.end()) structs = *found;
  std::vector<AnnotatedSubject> subjects;
  for (const TypeAnnotations& node : generated) {
    if (!isStructures(node)) continue;
    if (!readAnnotatedSubjects(node, subjects)) return false;
    for (const AnnotatedSubject& subject : subjects) {
      // The subject is renamed before the search because the import may give the type another
      // name. Comparing the old name could miss an annotation already there or match that of a
      // different type.
      std::string key = import_->renameSymbols(subject.subject);
      if (std::find(structs.annotated.begin(), structs.annotated.end(), key) != structs.annotated.end())
        continue;
      std::string annotation = import_->importMetadata(subject.annotation);
      if (annotation.empty()) return false;
      // The list alternates between a type and its annotation, so the two are always added as a
      // pair.
      structs.annotated.push_back(std::move(key));
      structs.annotated.push_back(std::move(annotation));
    }
  }
  if (structs.annotated.empty()) return true;
  std::vector<std::string> list;
  // With a structure node in the application the pairs were added to its copy and replace it under
  // the same name. Otherwise a new node goes to the front of the list, before the application's
  // nodes.
  if (!structs.node.empty()) {
    edits_.set(structs.node, structs.elements());
  } else {
    structs.node = edits_.add(structs.elements());
    if (structs.node.empty()) return false;
    list.push_back(structs.node);
  }
  for (const TypeAnnotations& node : application) list.push_back(node.node);
  edits_.set("!dx.typeAnnotations", list);
  return true;
}

// Copies the pending record into the ring slot of the vertex being emitted
// and, once the ring holds a whole primitive, runs the projection on it.
std::string Composition::emitFunction() {
  // The count rises through the whole strip and the slot is the count modulo the primitive size,
  // so the ring always holds the latest vertices. A cut sets the count back to 0. The import's
  // scratch text brings its own leading comma, which lets it be empty.
  const std::string& p = pending_;
  const std::string& r = ring_;
  const std::string n = decimal(primitiveSize_);
  const std::string& scratch = import_->scratchParameters();
  std::string f = "define internal void @orq.gs.emit(" + p + "* %orq.gs.pending, " + r +
                  "* %orq.gs.ring, i32* %orq.gs.count" + scratch + ") alwaysinline {\n";
  line(f, "%orq.gs.old = load i32, i32* %orq.gs.count, align 4");
  line(f, "%orq.gs.slot = urem i32 %orq.gs.old, " + n);
  // With triangles and 10 dwords per record, the fifth vertex of a strip has old count 4, slot 1
  // and base 10, so it overwrites dwords 10 to 19.
  line(f, "%orq.gs.base = mul i32 %orq.gs.slot, " + decimal(recordSize_));
  for (std::uint32_t d = 0; d < recordSize_; ++d) {
    std::string a = fresh(), b = fresh(), c = fresh(), e = fresh();
    line(f, a + " = getelementptr inbounds " + p + ", " + p + "* %orq.gs.pending, i32 0, i32 " + decimal(d));
    line(f, b + " = load i32, i32* " + a + ", align 4");
    line(f, c + " = add i32 %orq.gs.base, " + decimal(d));
    line(f, e + " = getelementptr inbounds " + r + ", " + r + "* %orq.gs.ring, i32 0, i32 " + c);
    line(f, "store i32 " + b + ", i32* " + e + ", align 4");
  }
  line(f, "%orq.gs.next = add i32 %orq.gs.old, 1");
  line(f, "store i32 %orq.gs.next, i32* %orq.gs.count, align 4");
  // True from the vertex that completes the first primitive onwards. The subtractions in the next
  // block therefore cannot go below zero.
  line(f, "%orq.gs.ready = icmp uge i32 %orq.gs.next, " + n);
  line(f, "br i1 %orq.gs.ready, label %orq.gs.complete, label %orq.gs.done");
  f += "orq.gs.complete:\n";
  const std::string call = "call void @orq.gs.project(" + r + "* %orq.gs.ring, ";
  if (primitiveSize_ == 2) {
    line(f, "%orq.gs.first = sub i32 %orq.gs.old, 1");
    // The line runs from the previous vertex to this one; the third slot is unused and passed as
    // 0.
    line(f, "%orq.gs.first.slot = urem i32 %orq.gs.first, 2");
    line(f, call + "i32 %orq.gs.first.slot, i32 %orq.gs.slot, i32 0" + scratch + ")");
  } else if (primitiveSize_ == 3) {
    // Odd triangles of a strip swap their last two vertices, so that every
    // triangle keeps the strip's winding.
    line(f, "%orq.gs.first = sub i32 %orq.gs.old, 2");
    line(f, "%orq.gs.first.slot = urem i32 %orq.gs.first, 3");
    line(f, "%orq.gs.second = sub i32 %orq.gs.old, 1");
    line(f, "%orq.gs.second.slot = urem i32 %orq.gs.second, 3");
    line(f, "%orq.gs.parity = and i32 %orq.gs.first, 1");
    line(f, "%orq.gs.odd = icmp ne i32 %orq.gs.parity, 0");
    // With old count 2 the slots are 0, 1, 2. With old count 3 the triangle starts at vertex 1 and
    // is odd: vertex 3 in slot 0 comes before vertex 2 in slot 2, so the slots passed are 1, 0, 2.
    line(f, "%orq.gs.middle = select i1 %orq.gs.odd, i32 %orq.gs.slot, i32 %orq.gs.second.slot");
    line(f, "%orq.gs.last = select i1 %orq.gs.odd, i32 %orq.gs.second.slot, i32 %orq.gs.slot");
    line(f, call + "i32 %orq.gs.first.slot, i32 %orq.gs.middle, i32 %orq.gs.last" + scratch + ")");
  } else {
    // A ring for points has one slot, and the projection function takes three slot numbers in
    // every case.
    line(f, call + "i32 0, i32 0, i32 0" + scratch + ")");
  }
  line(f, "br label %orq.gs.done");
  f += "orq.gs.done:\n";
  line(f, "ret void");
  f += "}\n";
  return f;
}

// Allocates the record, the ring and the counter at the start of the entry. The pending record is
// zeroed so that a component the application does not write reads as 0. The ring needs no
// clearing, because the projection runs only after a full primitive has been copied in since the
// last cut.
std::string Composition::storageBlock() {
  const std::string& p = pending_;
  std::string s = import_->scratchStorage();
  line(s, "%orq.gs.pending.storage = alloca " + p + ", align 4");
  line(s, "%orq.gs.ring.storage = alloca " + ring_ + ", align 4");
  line(s, "%orq.gs.count.storage = alloca i32, align 4");
  line(s, "store i32 0, i32* %orq.gs.count.storage, align 4");
  for (std::uint32_t d = 0; d < recordSize_; ++d) {
    std::string a = fresh();
    line(s, a + " = getelementptr inbounds " + p + ", " + p + "* %orq.gs.pending.storage, i32 0, i32 " +
                decimal(d));
    line(s, "store i32 0, i32* " + a + ", align 4");
  }
  return s;
}

// A stream-0 output store lands in the pending record instead.
bool Composition::rewriteStore(const DxilCall& call, std::string& out) {
  // The element and column choose the offset and the conversion while the module is rewritten, so
  // they must be constants; only the row may be known at run time.
  std::optional<std::uint32_t> id = call.constant(OperandRole::element),
                               column = call.constant(OperandRole::column);
  if (!id || !column) return decline("an output store names its element or column at run time");
  auto found = outputs_.find(*id);
  if (found == outputs_.end() || *column >= found->second.columns)
    return decline("an output store names no output component");
  const Element& element = found->second;
  // Success with nothing written tells assemble to remove the line.
  if (element.stream != 0) return true;
  const Operand argument = call.operandShape(OperandRole::value);
  const std::string_view argumentText = call.operandText(OperandRole::value);
  std::string value;
  if (argument.type == "i32") {
    value = argument.value;
  } else if (argument.type == "float") {
    value = fresh();
    line(out, {value, " = ", cast("bitcast", "float", argument.value, "i32")});
  } else if (argument.type == "half") {
    // A half is widened to float first, so the dword holds a 32-bit float: 1.0 is stored as
    // 0x3F800000, not as its 16-bit pattern.
    std::string wide = fresh();
    value = fresh();
    line(out, {wide, " = fpext ", argumentText, " to float"});
    line(out, value + " = bitcast float " + wide + " to i32");
  } else if (argument.type == "i16") {
    value = fresh();
    // The component type supplies the sign that LLVM's i16 lacks: the bits 0xFFFF become
    // 0xFFFFFFFF for i16 and 0x0000FFFF for u16.
    line(out, {value, " = ", element.componentType == numberOf(ComponentType::i16) ? "sext " : "zext ",
               argumentText, " to i32"});
  } else {
    return decline("an output store writes a type the capture does not hold");
  }
  std::string index;
  if (std::optional<std::uint32_t> row = call.constant(OperandRole::row)) {
    if (*row >= element.rows) return decline("an output store writes past its element's rows");
    // In an element of 3 columns at offset 4, row 1 and column 2 give 4 + 3 + 2 = 9.
    index = decimal(std::uint64_t(element.offset) + std::uint64_t(*row) * element.columns + *column);
  } else {
    if (call.operand(OperandRole::row).type != "i32") return decline("an output store's row is no i32");
    // The remainder keeps a run-time row inside its element, so row 5 of 2 rows writes row 1 and
    // cannot reach a neighbouring element or leave the record. readSignatureElements has ruled out
    // 0 rows.
    std::string u = fresh(), m = fresh(), k = fresh();
    line(out, {u, " = urem ", call.operandText(OperandRole::row), ", ", decimal(element.rows)});
    line(out, m + " = mul i32 " + u + ", " + decimal(element.columns));
    line(out, k + " = add i32 " + m + ", " + decimal(std::uint64_t(element.offset) + *column));
    index = k;
  }
  std::string a = fresh();
  line(out, {a, " = getelementptr inbounds ", pending_, ", ", pending_,
             "* %orq.gs.pending.storage, i32 0, i32 ", index});
  line(out, {"store i32 ", value, ", i32* ", a, ", align 4"});
  return true;
}

bool Composition::rewriteStream(const DxilCall& call, StreamCall kind, std::string& out) const {
  std::optional<std::uint32_t> stream = call.constant(OperandRole::stream);
  // The range test stands before the shift, which is only defined for small counts.
  if (!stream || *stream > 3 || !(streamMask_ & (1u << *stream)))
    return decline("a stream operation names a stream the application does not declare");
  // Operations on streams 1 to 3 write nothing, so their lines are removed like the stores to
  // those streams.
  if (*stream != 0) return true;
  // The emit comes before the reset, since for emitThenCut the vertex still belongs to the old
  // strip. The pending record is left as it is, so components not stored again repeat in the next
  // vertex.
  if (kind != StreamCall::cut)
    line(out, "call void @orq.gs.emit(" + pending_ + "* %orq.gs.pending.storage, " + ring_ +
                  "* %orq.gs.ring.storage, i32* %orq.gs.count.storage" + import_->scratchArguments() + ")");
  if (kind != StreamCall::emit) line(out, "store i32 0, i32* %orq.gs.count.storage, align 4");
  return true;
}

// Places the import's blocks, rewrites every output call and renders the
// module once, normalised when the application came from the legacy
// translator.
bool Composition::assemble(std::string& out) {
  std::string functions = import_->projectionFunction() + emitFunction();
  functions += import_->declarationBlock();
  functions += import_->attributeBlock();
  if (!import_->typeBlock().empty()) edits_.insertBefore(layout_.firstDeclaration, import_->typeBlock());
  edits_.insertBefore(layout_.insertion, storageBlock());
  edits_.insertBefore(layout_.tail, std::move(functions));
  // One buffer serves every rewritten line; the edits keep a copy of each.
  std::string rewritten;
  rewritten.reserve(4096);
  DxilCall call;  // read line after line, it keeps its buffers
  // Walks the application's lines as read. The inserted functions are not among them, so the
  // projection's own stores and stream operations remain real outputs.
  for (size_t i = 0; i < geometry_.lines.size(); ++i) {
    const std::string& text = geometry_.lines[i];
    std::string_view code = trim(text);
    // The composed shader's signatures are no longer those a root signature
    // or view-ID state were written for.
    if (startsWith(code, "!dx.rootSignature = ") || startsWith(code, "!dx.viewIdState = ")) {
      edits_.remove(i);
      continue;
    }
    if (!mentionsOutputCall(code)) continue;
    const bool matched = readOutputCall(text, call);
    const bool store = matched && call.op == DxilOp::StoreOutput;
    const StreamCall stream = matched ? streamCall(call.op) : StreamCall::none;
    if (!store && stream == StreamCall::none) {
      // Other lines that merely mention such a function, like its declaration, are left alone.
      if (!matched && namesOutputCall(text))
        return decline("an output store or stream operation does not read");
      continue;
    }
    // Outputs written anywhere but the entry would escape the capture.
    if (i <= layout_.entryLine || i >= layout_.entryEnd)
      return decline("outputs are written outside the entry function");
    rewritten.clear();
    if (store ? !rewriteStore(call, rewritten) : !rewriteStream(call, stream, rewritten)) return false;
    if (rewritten.empty())
      edits_.remove(i);
    else
      edits_.replace(i, rewritten);
  }
  return renderNormalized(edits_, geometryText_, out);
}

// Checks, then reads, then edits: everything the import is given must be final before it is
// created. A failure at any step gives up the whole composition, and the edits collected so far
// are never rendered.
bool Composition::run(std::string& out) {
  if (contains(geometryText_, "%orq.gs.") || contains(geometryText_, "@orq.gs."))
    return decline("the application already uses the composition's names (orq.gs.)");
  // Generated projections never use the composition's names; one that does
  // would collide with the parameters of the function it becomes.
  for (const std::string& text : projection_.lines)
    if (contains(text, "%orq.gs.") || contains(text, "@orq.gs."))
      return decline("the projection already uses the composition's names (orq.gs.)");
  if (!readStages() || !boundVertexCounts() || !layOutCapture() || !scanGeometry()) return false;
  // The import holds pointers to this object's members, so they must stay in place while it is
  // used. The entry name, offset and sizes are read from members that the steps above have filled
  // in.
  import_ = std::make_unique<ProjectionImport>(ProjectionImportInputs{.geometry = &edits_,
                                                                      .projection = &projection_,
                                                                      .geometryTypes = &types_,
                                                                      .declared = &declared_,
                                                                      .attributeOffset = attributeOffset_,
                                                                      .projectionEntry = gen_.entry.function,
                                                                      .projectionInputs = &inputs_,
                                                                      .captureRows = &capture_,
                                                                      .recordSize = recordSize_,
                                                                      .primitiveSize = primitiveSize_,
                                                                      .ringType = ring_});
  // The rename map is built first, as the metadata copied after it is renamed through it. The
  // constant buffer's id and the hoisted scratch are settled before the projection function that
  // uses them is written.
  if (!import_->buildRenameMap() || !importOutputs() || !rewriteGeometryState() || !mergeShaderFlags() ||
      !mergeResources() || !mergeTypeAnnotations() || !import_->hoistScratch() ||
      !import_->writeProjectionFunction())
    return decline(
        "the projection does not carry into the application: a name it adds is in use, or its "
        "metadata, scratch or entry does not read");
  return assemble(out);
}

}  // namespace

bool composeGeometryProjectionModule(std::string_view geometry, std::string_view projection,
                                     std::string& out) {
  out.clear();
  Composition composition(geometry, projection);
  if (composition.run(out)) return true;
  // Clears whatever a failed run may have left, so that a caller sees empty output together with
  // false.
  out.clear();
  return false;
}

}  // namespace orq::ddi
