// Makes a published shader count its own pipeline statistics and covered
// samples into driver buffers, and adds the stage's capture, so that queries
// work on hosts that cannot count them natively.
#include "driver/dxil/passes/dxil-query-instrumentation.h"

#include <algorithm>
#include <new>
#include <optional>

#include "driver/dxil/driver-uavs.h"
#include "driver/dxil/dxil-handles.h"
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-ranges.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/dxil-query-internal.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using detail::contains;
using detail::endsWith;
using detail::startsWith;

namespace query {

// Adds a 32-bit amount to the 64-bit counter at byte 8 · slot with two atomic adds, low word
// first. Each invocation derives the carry from the old low word that its own add returned, so
// concurrent adds carry exactly once for each wrap. The prefix must be unique within the function,
// since it names the intermediate values.
void addCounter64(std::string& out, std::string_view prefix, std::uint32_t slot, std::string_view increment,
                  std::string_view handle) {
  std::string p(prefix);
  BaseEmitter emit(p, out);
  auto atomicAdd = [&](std::uint32_t address, std::string_view amount) {
    return atomicAddText(handle, integerOperand("i32", address), amount);
  };
  std::string low = emit(".low", atomicAdd(8 * slot, increment));
  // The old low word wrapped when the sum is below it; adding 1 wraps only
  // from all ones.
  std::string wrap;
  // For a constant 1 the old word alone tells whether it wrapped, which saves the addition.
  if (increment == "1") {
    wrap = emit(".wrap", compare("eq", "i32", low, "-1"));
  } else {
    std::string sum = emit(".sum", binary("add", "i32", low, increment));
    wrap = emit(".wrap", compare("ult", "i32", sum, low));
  }
  std::string carry = emit(".carry", cast("zext", "i1", wrap, "i32"));
  emit(".high", atomicAdd(8 * slot + 4, carry));
}

// Returns only the call, without a result name, so that an emitter can name the old value it
// yields. `address` carries its type, `amount` does not. A raw buffer is addressed by one byte
// offset, which leaves the other two coordinates undefined.
std::string atomicAddText(std::string_view handle, std::string_view address, std::string_view amount) {
  return dxilCallText(DxilOp::AtomicBinOp, "i32", "i32", "",
                      {concat({"%dx.types.Handle ", handle}), integerOperand("i32", numberOf(AtomicOp::add)),
                       address, "i32 undef", "i32 undef", concat({"i32 ", amount})});
}

// Returns a whole line, indented and ended, unlike captureLoad, whose result still needs a name.
// Bit n of the mask writes the nth value, so values outside the mask may be undef.
std::string captureStore(std::string_view address, std::string_view x, std::string_view y, std::string_view z,
                         std::string_view w, std::uint32_t mask) {
  return concat({"  ",
                 dxilCallText(DxilOp::BufferStore, "i32", "void", "",
                              {"%dx.types.Handle %orq.query.handle", concat({"i32 ", address}), "i32 undef",
                               concat({"i32 ", x}), concat({"i32 ", y}), concat({"i32 ", z}),
                               concat({"i32 ", w}), integerOperand("i8", mask)}),
                 "\n"});
}

// Yields four words from the byte address on, then a status; callers pick words with extractvalue
// 0 to 3.
std::string captureLoad(std::string_view address) {
  return dxilCallText(DxilOp::BufferLoad, "i32", "%dx.types.ResRet.i32", "",
                      {"%dx.types.Handle %orq.query.handle", concat({"i32 ", address}), "i32 undef"});
}

// Needed wherever text from captureLoad or captureStore is inserted. It has to go to the same
// edits that are rendered in the end.
void declareCaptureAccess(ModuleEdits& edits) {
  edits.defineType("%dx.types.ResRet.i32", "{ i32, i32, i32, i32, i32 }");
  declareDxilOp(edits, DxilOp::BufferLoad, "i32");
  declareDxilOp(edits, DxilOp::BufferStore, "i32");
}

// Succeeds only if the entry has an output signature: "null" in place of the signatures or of the
// output part counts as a failure, not as an empty list.
bool readOutputs(const QueryFrame& frame, std::vector<SignatureElement>& outputs) {
  EntrySignatures signatures;
  return readEntrySignatures(frame.metadata, frame.entry, signatures) && signatures.node != "null" &&
         signatures[SignatureKind::output] != "null" &&
         readSignature(frame.metadata, frame.entry, SignatureKind::output, outputs);
}

}  // namespace query

namespace {

using namespace query;

// Room for the nodes the pass and its captures add.
constexpr std::uint32_t kLastUsableNode = 0xFFFFFFDF;
// The annotation of a raw-buffer UAV handle.
constexpr HandleProperties kRawUavProperties = {
    numberOf(ResourceKind::rawBuffer) | HandleProperties::kUavFlag, 0};

// A raw UAV handle at register 0 of `space`, named `name` (and name.raw for
// the unannotated one from shader model 6.6).
void createHandle(std::string& out, const ShaderModel& model, std::string_view name, std::uint32_t id,
                  std::string_view space) {
  const std::string uavClass = integerOperand("i8", numberOf(ResourceClass::uav));
  auto line = [&](const std::string& text) { out.append(concat({"  ", text, "\n"})); };
  // Older shader models find the UAV by its record's id, so `id` matters only here and `space`
  // only below. The binding form names the register range 0 to 0 in the space instead, and its
  // handle has to be annotated before use.
  if (model.minor < kBindingHandleMinor) {
    line(dxilCallText(DxilOp::CreateHandle, "", "%dx.types.Handle", name,
                      {uavClass, integerOperand("i32", id), "i32 0", "i1 false"}));
    return;
  }
  std::string raw = name == "%orq.query.handle" ? "%orq.query.unannotated" : std::string(name) + ".raw";
  line(dxilCallText(DxilOp::CreateHandleFromBinding, "", "%dx.types.Handle", raw,
                    {concat({"%dx.types.ResBind { i32 0, i32 0, i32 ", space, ", ", uavClass, " }"}), "i32 0",
                     "i1 false"}));
  line(dxilCallText(DxilOp::AnnotateHandle, "", "%dx.types.Handle", name,
                    {concat({"%dx.types.Handle ", raw}), handlePropertiesOperand(kRawUavProperties)}));
}

// What the steps of the rewrite share. The metadata index is optional because it can be built only
// once `model` holds the module's text. The discard fields are set only when undiscarded
// invocations are counted, and `newId` is the id of the query counter buffer.
struct Instrumentation {
  ModuleText model;
  std::optional<MetadataIndex> metadata;
  ShaderModel shaderModel;
  EntryPoint entry;
  ModuleLayout layout;
  size_t first = 0;
  size_t discardLine = 0;
  std::string discardCondition;
  std::uint32_t newId = 0;
};

// Step 1 of the rewrite: the driver buffers' UAV records, and the entry's
// resources and shader flags.
bool addResources(Instrumentation& pass, ModuleEdits& edits, ShaderStage stage, bool visibility) {
  const MetadataIndex& metadata = *pass.metadata;
  ModuleResources resources;
  if (!readResources(metadata, resources)) return decline("the resources do not read");
  std::vector<std::string> lists;
  // A module without any resources has no node and is accepted; an existing node must list each of
  // the four classes.
  if (!resources.node.empty() &&
      (!metadata.get(resources.node, lists) || lists.size() != kResourceClassCount))
    return decline("the resources do not list all four classes");
  // A reference into the entry's own elements, so that the edits.set at the end writes the
  // resources together with the shader flags.
  std::string& listed = pass.entry.elements[kEntryResources];
  // The spaces must match those that `instrument` passes to createHandle. It also relies on the
  // order here, as it uses `newId` for the counter buffer and `newId` + 1 for the visibility
  // buffer.
  const bool buffersAdded =
      visibility ? addDriverUavs(edits, resources, listed,
                                 {{"ORQ_QueryCounter", -2}, {"ORQ_LogicalVisibility", -14}}, pass.newId)
                 : addDriverUavs(edits, resources, listed, {{"ORQ_QueryCounter", -2}}, pass.newId);
  if (!buffersAdded)
    return decline("the entry names other resources, a UAV already sits in a query space, or no id is left");

  // Shader flags: the query buffers are raw UAVs, at stages before the
  // rasterizer too.
  bool beforeRaster = stage == ShaderStage::Vertex || stage == ShaderStage::Geometry ||
                      stage == ShaderStage::Hull || stage == ShaderStage::Domain;
  std::uint64_t added = shaderFlags({ShaderFlag::rawAndStructuredBuffers}) |
                        (beforeRaster ? shaderFlags({ShaderFlag::uavsAtEveryStage}) : 0);
  if (!editEntryShaderFlags(edits, pass.entry.node, pass.entry.elements, added))
    return decline("the entry's shader flags do not read");
  edits.set(pass.entry.node, pass.entry.elements);
  return true;
}

// The struct annotation of %dx.types.Handle that validators expect of a
// handle the shader creates.
bool annotateHandleType(const MetadataIndex& metadata, ModuleEdits& edits) {
  // Makes sure that the handle type has a struct annotation: one that exists is kept, a structure
  // node without it is extended, and with no such node a new one is made.
  const std::string handle = "%dx.types.Handle undef";
  std::vector<TypeAnnotations> annotations;
  if (!readTypeAnnotations(metadata, annotations)) return decline("the type annotations do not read");
  auto structs = std::find_if(annotations.begin(), annotations.end(), [](const TypeAnnotations& node) {
    return node.kind == numberOf(TypeAnnotation::structure);
  });
  if (structs != annotations.end() &&
      std::find(structs->annotated.begin(), structs->annotated.end(), handle) != structs->annotated.end())
    return true;
  std::string field =
      edits.add({tagOperand(FieldTag::name), metadataString("count"), tagOperand(FieldTag::offset), "i32 0",
                 tagOperand(FieldTag::componentType), integerOperand("i32", numberOf(ComponentType::i32))});
  // The structure's size, then its fields.
  std::string annotation = field.empty() ? "" : edits.add({"i32 0", field});
  // Covers both additions: if the field got no node, the annotation was left empty above without
  // being tried.
  if (annotation.empty()) return decline("no metadata node number is left");
  if (structs != annotations.end()) {
    // The list alternates type and annotation, so the two are appended together and in this order.
    structs->annotated.push_back(handle);
    structs->annotated.push_back(annotation);
    edits.set(structs->node, structs->elements());
    return true;
  }
  std::string node =
      edits.add({integerOperand("i32", numberOf(TypeAnnotation::structure)), handle, annotation});
  if (node.empty()) return decline("no metadata node number is left");
  // The new structure node goes first and the existing annotation nodes follow, since setting the
  // list replaces it whole.
  std::vector<std::string> list{node};
  for (const TypeAnnotations& other : annotations) list.push_back(other.node);
  edits.set("!dx.typeAnnotations", list);
  return true;
}

// The first discard of the entry function and its condition.
bool findDiscard(Instrumentation& pass, size_t close) {
  // The parenthesis ends the name, so a longer function name with the same start does not match.
  const std::string discard = dxilCallee(DxilOp::Discard, "") + "(";
  for (size_t i = pass.first; i < close; ++i) {
    std::string_view line = rawCode(pass.model.lines[i]);
    if (!contains(line, discard)) continue;
    DxilCall call;
    if (!matchDxilCall(line, DxilOp::Discard, call)) return decline("the discard is not a call of its form");
    // The line is kept because the counting text goes right behind it, where the condition is
    // already defined. Discards further down are not looked at.
    pass.discardLine = i;
    pass.discardCondition = call.operand(OperandRole::condition).value;
    return true;
  }
  return decline("the entry function does not discard");
}

// Builds the instrumented module in stages: check the arguments, read the module, add the
// resources, prepare the stage's capture, then place all text and render. Captures that are merely
// optional may fail without ending the pass, and the result flags tell which ones took effect. The
// other failures decline the module.
bool instrument(std::string_view module, ShaderStage stage, std::string& out, std::uint32_t* resultFlags,
                bool countUndiscarded, bool captureVertices, std::string_view coverageValue,
                std::string_view maskPointer, std::string_view alivePointer, bool sparseVertexCapture,
                bool meshCapture, bool captureRasterPositions, const StreamOutputWire* streamOutput,
                bool meshCullCapture) {
  out.clear();
  bool visibility = !coverageValue.empty();
  // The coverage count uses the value %orq.query.covered, or is tied to the end of a pixel shader,
  // so it is accepted only together with the undiscarded count.
  if (visibility && !(stage == ShaderStage::Pixel && countUndiscarded))
    return decline("covered samples are counted only by pixel shaders that count undiscarded invocations");
  if (!maskPointer.empty() && (!visibility || alivePointer.empty()))
    return decline("a coverage mask needs a coverage value and a liveness pointer");
  std::uint32_t flagsWord = 0;
  // With no flags requested, a local word takes them, so the code below can write without testing
  // the pointer.
  std::uint32_t* flags = resultFlags ? resultFlags : &flagsWord;
  *flags = 0;
  auto stageIndex = static_cast<std::uint32_t>(stage);
  // Checked before the stage is used as an index into `stageInfo`.
  if (stageIndex >= kShaderStageCount) return decline("the stage is no shader stage");
  if (module.empty()) return decline("the module is empty");
  // The pass names everything it adds under one fixed prefix; a module that
  // holds it already (its own output among them) is not instrumented again.
  if (module.find("%orq.query.") != std::string_view::npos)
    return decline("the module holds the pass's names: it is instrumented already");

  Instrumentation pass;
  pass.model = ModuleText(module);
  ModuleText& model = pass.model;
  if (model.lines.empty()) return decline("the module is empty");
  if (model.nextId > kLastUsableNode) return decline("too few metadata node numbers are left");
  // The index is built over the model stored in `pass`, which therefore has to be assigned first.
  pass.metadata.emplace(model);
  const MetadataIndex& metadata = *pass.metadata;
  if (!readShaderModel(metadata, pass.shaderModel) || pass.shaderModel.kind != stageInfo[stageIndex].name ||
      pass.shaderModel.major != 6)
    return decline("the module is no shader model 6 module of the stage");
  if (!readEntryPoint(metadata, pass.entry) || pass.entry.function.empty())
    return decline("the module has not a single entry function");
  if (!readLayout(model, pass.layout)) return decline("the module's functions do not read");
  const FunctionRange* function = findFunction(pass.layout, pass.entry.function);
  if (!function || function->define + 1 >= pass.layout.firstMetadata ||
      pass.layout.firstGlobal > function->define)
    return decline("the entry function is not defined before the metadata");
  // Finds the insertion point: past blank lines, comments, labels and the leading allocas, before
  // the first other instruction. Text placed there runs ahead of the shader's own work, and the
  // values it defines are available to all the code after it.
  size_t first = function->define + 1;
  for (; first < function->close; ++first) {
    std::string_view line = trim(model.lines[first]);
    if (!line.empty() && line[0] != ';' && !endsWith(line, ":") && definedInstruction(line) != "alloca")
      break;
  }
  if (first >= function->close) return decline("the entry function has no instruction");
  pass.first = first;
  if (countUndiscarded && stage != ShaderStage::Pixel)
    return decline("undiscarded invocations are counted only in pixel shaders");
  if (countUndiscarded && !findDiscard(pass, function->close)) return false;

  ModuleEdits edits(model);
  // Comes before any trial copy of the edits, so that the copy carries the new buffers too.
  if (!addResources(pass, edits, stage, visibility)) return false;
  if (visibility) *flags |= kQueryVisibility;

  QueryFrame frame{model, metadata, pass.entry, first, pass.layout.firstMetadata, pass.layout.firstGlobal};

  // Stage captures.
  std::optional<ModuleEdits> captured;
  VertexCapture vertex;
  bool vertexCaptured = false;
  if (stage == ShaderStage::Vertex && captureVertices) {
    // The vertex capture works on a copy of the edits. If it fails, its half-made changes vanish
    // with the copy and the shader is still counted.
    ModuleEdits trial(edits);
    if (captureVertex(frame, trial, vertex)) {
      captured.emplace(std::move(trial));
      vertexCaptured = true;
      *flags |= sparseVertexCapture ? kQueryVertexCapture | kQuerySparseVertexCapture : kQueryVertexCapture;
    }
  }
  // From here on edits must go through `rewrite`; text added to `edits` would be lost once a trial
  // copy has been taken over.
  ModuleEdits& rewrite = captured ? *captured : edits;

  GeometryStreamCapture geometry;
  bool geometryCounted = false;
  if (stage == ShaderStage::Geometry) {
    geometryCounted = captureGeometryStreams(frame, geometry);
    // A requested stream output is mandatory, so failure declines the module, while failing to
    // count the streams otherwise just leaves that count out. On success the flags word holds the
    // maximum vertex count and nothing else.
    if (streamOutput) {
      if (!geometryCounted || !captureGeometryStreamPayload(frame, *streamOutput, geometry))
        return decline("the geometry shader's stream output cannot be captured by the shader");
      *flags = geometry.maxVertexCount;
    } else if (geometryCounted && resultFlags) {
      *flags |= geometry.verticesPerPrimitive << 1;
      // The flags pack the vertices per primitive from bit 1, the maximum vertex count from bit 9
      // and the stream mask from bit 20. Triangles with at most 6 vertices on stream 0 give 6 +
      // 3072 + 1048576 = 0x100C06.
      if (captureRasterPositions) {
        // Another trial copy: the counting results survive if the positions cannot be captured.
        GeometryStreamCapture trial = geometry;
        if (captureGeometryRasterPositions(frame, trial)) {
          geometry = std::move(trial);
          *flags |= geometry.rasterStreamMask << 20 | geometry.maxVertexCount << 9;
        }
      }
    }
  }

  MeshStatistics mesh;
  std::string meshSetup;
  std::map<std::uint64_t, std::string> meshLines;
  if (stage == ShaderStage::Mesh) {
    // The primitive count is required of a mesh shader, the output capture below is not.
    if (!meshPrimitiveStatistic(frame, mesh))
      return decline("the mesh shader's primitive signature or its one output-count call does not read");
    *flags |= kQueryMeshPrimitives | (mesh.hasCullElement ? 0 : kQueryMeshWithoutCull);
    // Tried only if the caller takes the flags, as they are the sole sign that the capture is
    // there. A shader with a cull element also needs the caller's consent through
    // `meshCullCapture`.
    if (meshCapture && resultFlags && (meshCullCapture || !mesh.hasCullElement) &&
        captureMeshOutput(frame, mesh, rewrite, meshSetup, meshLines))
      *flags |= mesh.hasCullElement ? kQueryMeshCapture | kQueryMeshCullCapture : kQueryMeshCapture;
  }
  // Only reports flags; no capture text is added for this stage.
  if (stage == ShaderStage::Amplification && meshCapture && resultFlags)
    *flags |= amplificationDispatchFlags(frame);

  if (!annotateHandleType(metadata, rewrite)) return false;

  // The entry block.
  std::string block;
  // The strip counters and the capture's variables lead the block. They need no handle, and their
  // zeros must be in place before the first stream operation.
  if (geometryCounted) {
    for (std::uint32_t s = 0; s < 4; ++s)
      if (geometry.activeStreamMask >> s & 1)
        block.append("  %orq.query.so.strip." + decimal(s) + " = alloca i32, align 4\n");
    for (std::uint32_t s = 0; s < 4; ++s)
      if (geometry.activeStreamMask >> s & 1)
        block.append("  store i32 0, i32* %orq.query.so.strip." + decimal(s) + ", align 4\n");
    block.append(geometry.preamble);
  }
  rewrite.defineType("%dx.types.Handle", "{ i8* }");
  rewrite.defineType("%struct.RWByteAddressBuffer", "{ i32 }");
  if (pass.shaderModel.minor < kBindingHandleMinor) {
    declareDxilOp(rewrite, DxilOp::CreateHandle, "");
  } else {
    rewrite.defineType("%dx.types.ResBind", "{ i32, i32, i32, i8 }");
    rewrite.defineType("%dx.types.ResourceProperties", "{ i32, i32 }");
    declareDxilOp(rewrite, DxilOp::CreateHandleFromBinding, "");
    declareDxilOp(rewrite, DxilOp::AnnotateHandle, "");
  }
  // The handle comes ahead of the prologue, the counter text and the vertex and mesh setup,
  // because a value must be defined before the text that uses it.
  createHandle(block, pass.shaderModel, "%orq.query.handle", pass.newId, "-2");
  if (visibility) {
    createHandle(block, pass.shaderModel, "%orq.query.visibility", pass.newId + 1, "-14");
    declareDxilOp(rewrite, DxilOp::Countbits, "i32");
  }
  declareDxilOp(rewrite, DxilOp::AtomicBinOp, "i32");
  auto declareBufferAccess = [&] { declareCaptureAccess(rewrite); };
  // The prologue reads the capture header, so it is placed only if one of the two payload captures
  // succeeded; plain counting does without it.
  if (geometryCounted && (geometry.rasterStreamMask != 0 || geometry.usesPrimitiveId)) {
    if (geometry.usesPrimitiveId) declareDxilOp(rewrite, DxilOp::PrimitiveID, "i32");
    declareBufferAccess();
    block.append(geometry.prologue);
  }
  if (stage == ShaderStage::Mesh) {
    declareDxilOp(rewrite, DxilOp::FlattenedThreadIdInGroup, "i32");
    block.append(concat(
        {"  ", dxilCallText(DxilOp::FlattenedThreadIdInGroup, "i32", "i32", "%orq.query.groupIndex", {}),
         "\n"}));
    // Index 0 belongs to one thread of the group, so exactly one invocation in each group is its
    // leader.
    block.append("  %orq.query.groupLeader = icmp eq i32 %orq.query.groupIndex, 0\n");
  }

  std::string counting;
  std::string increment = "1";
  if (countUndiscarded) {
    // The discard condition is true for a discarded invocation, so its inverse, widened to 0 or 1,
    // is the amount to add.
    counting.append(concat({"  %orq.query.covered = xor i1 ", pass.discardCondition, ", true\n"}));
    counting.append("  %orq.query.increment = zext i1 %orq.query.covered to i32\n");
    increment = "%orq.query.increment";
  }
  // The slot number fixes the byte address: slot 3 would use the words at 24 and 28.
  addCounter64(counting, "%orq.query", numberOf(stageInfo[stageIndex].statisticsSlot), increment,
               "%orq.query.handle");
  // Without a mask pointer the samples are counted next to the invocation: a covered value of 15
  // adds 4, a discarded invocation adds 0.
  if (visibility && maskPointer.empty()) {
    counting.append(concat(
        {"  %orq.query.logical.covered = select i1 %orq.query.covered, i32 ", coverageValue, ", i32 0\n"}));
    counting.append(concat({"  ",
                            dxilCallText(DxilOp::Countbits, "i32", "i32", "%orq.query.logical.count",
                                         {"i32 %orq.query.logical.covered"}),
                            "\n"}));
    addCounter64(counting, "%orq.query.logical", 0, "%orq.query.logical.count", "%orq.query.visibility");
  }
  // Undiscarded counting depends on the discard condition, which is not yet defined in the entry
  // block; that text is inserted behind the discard instead.
  if (!countUndiscarded) block.append(counting);
  block.append(meshSetup);
  if (vertexCaptured) {
    declareBufferAccess();
    declareDxilOp(rewrite, DxilOp::LoadInput, "i32");
    block.append(vertexAddressing(vertex, sparseVertexCapture));
  }
  if (!meshLines.empty()) declareBufferAccess();
  // The whole entry block goes in as one piece, which keeps the order of definitions built up
  // above.
  rewrite.insertBefore(first, std::move(block));

  // Visibility at every return, when the coverage is final only there.
  size_t returns = 0;
  // The coverage is read from its variable at each return and counts only if the liveness variable
  // is not 0 there. An invocation passes a single return, so it is counted once, and the return's
  // number keeps the value names distinct.
  if (!maskPointer.empty()) {
    for (size_t i = function->define + 1; i < function->close; ++i) {
      if (!startsWith(trim(model.lines[i]), "ret void")) continue;
      std::string prefix = "%orq.query.logical." + decimal(returns++);
      std::string text;
      BaseEmitter emit(prefix, text);
      std::string mask = emit(".mask", concat({"load i32, i32* ", maskPointer, ", align 4"}));
      std::string alive = emit(".alive", concat({"load i32, i32* ", alivePointer, ", align 4"}));
      std::string valid = emit(".valid", compare("ne", "i32", alive, "0"));
      std::string covered = emit(".covered", select(valid, "i32", mask, "0"));
      std::string count =
          emit(".count", dxilCallText(DxilOp::Countbits, "i32", "i32", "", {"i32 " + covered}));
      addCounter64(text, prefix, 0, count, "%orq.query.visibility");
      rewrite.insertBefore(i, std::move(text));
    }
    // With no return the samples would never be added, so the module is declined rather than left
    // with a silent zero.
    if (returns == 0) return decline("the entry function never returns");
  }

  // Placed after the discard call, so both its condition and the entry block's handles are defined
  // by then.
  if (countUndiscarded) rewrite.insertAfter(pass.discardLine, std::move(counting));
  if (stage == ShaderStage::Mesh) {
    rewrite.insertAfter(mesh.countsLine, std::move(mesh.countsText));
    for (auto& [line, text] : meshLines) rewrite.insertAfter(line, std::move(text));
  }
  if (vertexCaptured)
    for (auto& [line, text] : vertex.lineText) rewrite.insertAfter(line, std::move(text));
  // Shadow stores land behind the output stores they copy, and counting and record text behind the
  // emit it belongs to.
  if (geometryCounted)
    for (auto& [line, text] : geometry.lineText) rewrite.insertAfter(line, std::move(text));

  // The root signature describes the application's bindings only; the host
  // builds its own around the added buffers.
  for (size_t i = 0; i < model.lines.size(); ++i)
    if (startsWith(model.lines[i], "!dx.rootSignature = ")) rewrite.remove(i);

  return (rewrite.render(out) && !out.empty()) || decline("the edits do not apply");
}

}  // namespace

// Wraps `instrument` so that running out of memory is an ordinary failure; other exceptions pass
// through. On false `out` is empty, but the result flags may keep bits set before the failure, so
// they mean something only after true.
bool instrumentQueryModule(std::string_view module, ShaderStage stage, std::string& out,
                           std::uint32_t* resultFlags, bool countUndiscarded, bool captureVertices,
                           std::string_view coverageValue, std::string_view maskPointer,
                           std::string_view alivePointer, bool sparseVertexCapture, bool meshCapture,
                           bool captureRasterPositions, const StreamOutputWire* streamOutput,
                           bool meshCullCapture) {
  try {
    if (instrument(module, stage, out, resultFlags, countUndiscarded, captureVertices, coverageValue,
                   maskPointer, alivePointer, sparseVertexCapture, meshCapture, captureRasterPositions,
                   streamOutput, meshCullCapture))
      return true;
  } catch (const std::bad_alloc&) {}
  out.clear();
  return false;
}

}  // namespace orq::ddi
