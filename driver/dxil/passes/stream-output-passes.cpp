// Stream output is captured from the geometry stage by the host, and each
// captured vertex must say whether the shader emitted it; an instanced draw
// whose capture is replayed in parts needs its instance ids to continue where
// the previous part ended. These two passes give the shaders both.
#include "driver/dxil/passes/stream-output-passes.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "driver/dxil/driver-constants.h"
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-ranges.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/raw-call.h"
#include "driver/dxil/view-id-state.h"

namespace orq::ddi {

using detail::contains;

namespace {

// Two independent text rewrites: one appends a u32 output to a geometry shader and stores 1 in it
// ahead of each emit, the other adds a driver constant to the instance ids a vertex shader loads.
// Both parse the module, decline on anything they cannot follow, gather their changes in a
// ModuleEdits and render last. The marker pass also reports the signature row it took, while the
// instance pass can succeed with an empty `out`, meaning the shader needs no change.
constexpr DriverConstantBuffer kInstanceOffset{"ORQ_StreamOutputInstance", -10, 1};

// The output topologies a single-primitive shader may have, with the
// vertices of its one primitive.
enum OutputTopology : std::uint32_t {
  kPointList = 1,
  kLineStrip = 3,
  kTriangleStrip = 5
};

// Returns 0 for any other topology, which markStream declines. The count is compared with the
// declared maximum vertex count, so a triangle strip passes only with 3, which is exactly one
// triangle.
std::uint32_t primitiveVertices(std::uint32_t topology) {
  switch (topology) {
    case kPointList:
      return 1;
    case kLineStrip:
      return 2;
    case kTriangleStrip:
      return 3;
    default:
      return 0;
  }
}

// The single entry of a module of stage `kind`, with its shader model.
bool readStageEntry(const MetadataIndex& metadata, std::string_view kind, ShaderModel& model,
                    EntryPoint& entry) {
  return readShaderModel(metadata, model) && model.kind == kind && readEntryPoint(metadata, entry);
}

// An emit of a vertex: emitStream or emitThenCutStream.
bool matchEmit(std::string_view line, DxilCall& call) {
  static const std::string kEmit = dxilCallee(DxilOp::EmitStream, "");
  static const std::string kEmitThenCut = dxilCallee(DxilOp::EmitThenCutStream, "");
  // The substring tests are a cheap filter ahead of the full parse; the opcode check below then
  // decides, since a line may mention the name without being such a call.
  if ((!contains(line, kEmit) && !contains(line, kEmitThenCut)) || !matchDxilCall(line, call)) return false;
  return call.op == DxilOp::EmitStream || call.op == DxilOp::EmitThenCutStream;
}

// One past the largest output id and the first row no output covers.
struct FreeOutput {
  std::uint32_t id = 0;
  std::uint32_t row = 0;
};

// Gaps are not reused: one-row outputs at rows 0 and 2 give row 3. An empty signature gives id 0
// and row 0.
bool freeOutput(const std::vector<SignatureElement>& outputs, FreeOutput& free) {
  for (const SignatureElement& element : outputs) {
    // The invalid id has to be refused before the addition below, where it would wrap to 0 and
    // make a used id look free.
    if (element.id == kNoId || !rowsInSignature(element.startRow, element.rows)) return false;
    free.id = std::max(free.id, element.id + 1);
    free.row = std::max(free.row, element.startRow + element.rows);
  }
  return true;
}

// Works in three steps: check that the shader emits one primitive, add the marker to the output
// signature, then store to it at each emit. `row` is written only once rendering has succeeded.
bool markStream(std::string_view module, std::string& out, std::uint32_t& row) {
  ModuleText model(module);
  MetadataIndex metadata(model);
  ShaderModel shaderModel;
  EntryPoint entry;
  if (!readStageEntry(metadata, "gs", shaderModel, entry))
    return decline("the module is no geometry shader with a single entry");
  EntryProperties properties;
  GeometryState state;
  if (!readEntryProperties(metadata, entry.properties, properties) ||
      !readGeometryState(metadata, properties, state))
    return decline("the entry has no single readable geometry state");
  const std::uint32_t vertices = primitiveVertices(state.outputTopology);
  // Mask 1 is stream 0 alone. A line strip declaring 4 vertices is refused, because it could emit
  // more than the 2 of a single line.
  if (vertices == 0 || state.maxVertexCount != vertices || state.streamMask != 1 || state.instanceCount != 1)
    return decline("the shader does not emit one strip primitive on stream 0 per invocation");
  EntrySignatures signatures;
  std::vector<SignatureElement> outputs;
  if (!readEntrySignatures(metadata, entry, signatures) || signatures[SignatureKind::output] == "null" ||
      !readSignature(metadata, entry, SignatureKind::output, outputs))
    return decline("the shader has no readable outputs");
  FreeOutput free;
  if (!freeOutput(outputs, free)) return decline("an output has no valid id or lies past row 32");
  // An id one past 0xFFFFFFFE would be the invalid id itself.
  if (free.row >= kSignatureRowLimit || free.id == kNoId) return decline("no output row below 32 is free");

  std::vector<SignatureElement> streamBefore;
  const bool viewState = metadata.has("!dx.viewIdState");
  if (viewState && !streamOutputs(metadata, 0, streamBefore))
    return decline("the outputs of stream 0 do not read");
  std::string name = "ORQ_STREAM_VALID";
  // If the module text already holds the name, X letters are appended until it is absent, so the
  // marker cannot share a semantic with an existing output.
  name.append(lettersToAbsent(module, name, 'X'), 'X');
  ModuleEdits edits(model);
  const std::string indices = edits.add({"i32 0"});
  if (indices.empty()) return decline("no metadata node number is left");
  // Mirrors the metadata node built below for followGeometryStream, so id, row and the 1 by 1 size
  // must agree in both places.
  SignatureElement marker;
  marker.id = free.id;
  marker.rows = 1;
  marker.columns = 1;
  marker.startRow = free.row;
  // After the interpolation mode come one row, one column, the start row, start column 0, and null
  // for no extended properties.
  marker.node = edits.add({integerOperand("i32", free.id), metadataString(name),
                           integerOperand("i8", numberOf(ComponentType::u32)),
                           integerOperand("i8", semantic::arbitrary), indices,
                           integerOperand("i8", numberOf(Interpolation::undefined)), "i32 1", "i8 1",
                           integerOperand("i32", free.row), "i8 0", "null"});
  if (marker.node.empty()) return decline("no metadata node number is left");
  std::vector<std::string> outputList;
  for (const SignatureElement& element : outputs) outputList.push_back(element.node);
  outputList.push_back(marker.node);
  // Metadata tuples are uniqued: a shader whose inputs and outputs are the
  // same elements names one list for both, and the marker belongs to the
  // outputs alone.
  std::string& outputNode = signatures[SignatureKind::output];
  if (signatures[SignatureKind::input] == outputNode ||
      signatures[SignatureKind::patchConstant] == outputNode) {
    outputNode = edits.add(outputList);
    if (outputNode.empty()) return decline("no metadata node number is left");
    // `outputNode` refers into `signatures`, so elements() already names the new list. The other
    // branch keeps the list's node number and needs no change here.
    edits.set(signatures.node, signatures.elements());
  } else {
    edits.set(outputNode, outputList);
  }
  std::vector<SignatureElement> streamAfter = streamBefore;
  streamAfter.push_back(marker);
  if (viewState && !followGeometryStream(metadata, edits, 0, streamBefore, streamAfter))
    return decline("the view-ID state of stream 0 does not follow the marker");

  // The row operand is relative to the element, so it stays 0 even when the marker starts at
  // signature row 5.
  const std::string store = "  " + dxilCallText(DxilOp::StoreOutput, "i32", "void", "",
                                                {integerOperand("i32", free.id), "i32 0", "i8 0", "i32 1"});
  bool emitted = false;
  DxilCall call;
  for (size_t n = 0; n < model.lines.size(); ++n) {
    if (!matchEmit(model.lines[n], call)) continue;
    // A stream chosen at run time yields no constant, which also compares unequal to 0 and is
    // declined.
    if (call.constant(OperandRole::stream) != 0u) return decline("the shader emits on a stream other than 0");
    // One store at entry would not do: a geometry shader's output values are undefined after an
    // emit, so each vertex needs its own.
    edits.insertBefore(n, store);
    emitted = true;
  }
  if (!emitted) return decline("the shader emits no vertex");
  // A shader whose outputs are all floats has no i32 overload of storeOutput declared yet.
  declareDxilOp(edits, DxilOp::StoreOutput, "i32", "nounwind");
  if (!renderNormalized(edits, module, out)) return false;
  row = free.row;
  return true;
}

// The ids of the instance-id inputs.
std::set<std::uint32_t> instanceIdInputs(const std::vector<SignatureElement>& inputs) {
  std::set<std::uint32_t> ids;
  for (const SignatureElement& element : inputs)
    if (element.semanticKind == semantic::instanceId) ids.insert(element.id);
  return ids;
}

// Returns true with `out` empty when no instance id is declared or none is read. Otherwise the
// offset is loaded once in the entry block and added at each read.
bool projectInstance(std::string_view module, std::string& out) {
  ModuleText model(module);
  MetadataIndex metadata(model);
  ShaderModel shaderModel;
  EntryPoint entry;
  if (!readStageEntry(metadata, "vs", shaderModel, entry))
    return decline("the module is no vertex shader with a single entry");
  std::vector<SignatureElement> inputs;
  if (!readSignature(metadata, entry, SignatureKind::input, inputs))
    return decline("the input signature does not read");
  const std::set<std::uint32_t> instanceIds = instanceIdInputs(inputs);
  if (instanceIds.empty()) return true;
  ModuleLayout layout;
  if (!readLayout(model, layout)) return decline("the module's functions do not read");
  const FunctionRange* function = findFunction(layout, entry.function);
  if (!function) return decline("the entry function is not defined");
  const std::vector<BlockRange> blocks = blockRanges(model, *function);
  if (blocks.empty()) return decline("the entry function has no body");
  // The entry block dominates all others, so an offset computed at its start is available to every
  // rewritten read.
  const size_t insertAt = firstInsertionLine(model, blocks.front());
  if (insertAt >= blocks.front().end) return decline("the entry block holds no instruction");

  const FreshNames names(module, "orq.stream.instance.");
  const std::string offset = names.value("offset");
  ModuleEdits edits(model);
  std::uint32_t rewritten = 0;
  DxilCall call;
  // Instance ids are read as i32: only the loads of an instance id are
  // matched in full.
  const std::string loadCallee = dxilCallee(DxilOp::LoadInput, "i32");
  const size_t kLoadOperands = dxilArgumentCount(DxilOp::LoadInput);
  const size_t kLoadElement = operandPosition(DxilOp::LoadInput, OperandRole::element);
  // rawCall fills `call` through this reference, and matchParsedCall then continues from the
  // parsed text.
  RawCall& raw = call.raw;
  for (size_t n = 0; n < model.lines.size(); ++n) {
    if (!contains(model.lines[n], loadCallee) || !rawCall(model.lines[n], raw) || raw.callee != loadCallee ||
        raw.args.size() != kLoadOperands)
      continue;
    std::optional<std::uint32_t> id = readOperand(raw.args[kLoadElement]).u32();
    // An element picked at run time might be an instance id, so the pass cannot tell whether to
    // shift it.
    if (!id) return decline("an input read names its element by a run-time value");
    if (!instanceIds.contains(*id)) continue;
    if (!matchParsedCall(call) || call.op != DxilOp::LoadInput)
      return decline("an instance id is read by a call not of loadInput's form");
    // The constant is loaded in the entry only; a helper function reading
    // the id would need it passed in.
    if (n <= function->define || n >= function->close || call.raw.result.empty())
      return decline("an instance id is read outside the entry function");
    // The load moves to a fresh name and the sum takes the original one: `%5 = load` becomes
    // `fresh = load` then `%5 = add i32 fresh, offset`, so existing uses of %5 see the shifted id.
    const std::string raw = names.value(decimal(rewritten++));
    edits.replace(n, rawRender(call.raw, call.raw.args, raw, true) + "  " + std::string(call.raw.result) +
                         " = " + binary("add", "i32", raw, offset));
  }
  // Leaving before the resources are touched spares an unaffected shader the extra constant
  // buffer.
  if (rewritten == 0) return true;

  ModuleResources resources;
  if (!readResources(metadata, resources)) return decline("the resources do not read");
  DriverConstantLoad load;
  if (!addDriverConstants(edits, resources, entry.elements[kEntryResources], kInstanceOffset, names.prefix(),
                          shaderModel.minor, 0, load))
    return decline("the entry names other resources, or a constant buffer already sits in space -10");
  // The entry's resource slot was handed to addDriverConstants, so the entry tuple is written back
  // for the module to name the new buffer.
  edits.set(entry.node, entry.elements);
  // The load has to precede the extract, which takes component 0 of the returned row as the
  // offset.
  edits.insertBefore(
      insertAt, load.code + "  " + offset + " = extractvalue %dx.types.CBufRet.i32 " + load.data + ", 0");
  return renderNormalized(edits, module, out);
}

}  // namespace

// Both results are reset first, so a decline leaves no stale text or row from an earlier call.
bool markStreamOutputModule(std::string_view module, std::string& out, std::uint32_t& row) {
  out.clear();
  row = 0;
  return markStream(module, out, row);
}

// Callers must test `out` as well as the result: true with empty text means the original module
// can be used as it is.
bool projectStreamOutputInstanceModule(std::string_view module, std::string& out) {
  out.clear();
  return projectInstance(module, out);
}

}  // namespace orq::ddi
