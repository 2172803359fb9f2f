// Helper lanes of per-sample pixel shaders: the host's quad reads of
// isHelperLane count only pixels without coverage, D3D also the neighbours
// whose coverage lacks the current sample, so the quad's coverage is read
// beside them and tested at the sample index.
#include <algorithm>
#include <iterator>
#include <map>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-ranges.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/feature-passes.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

// A value that carries isHelperLane: the call's own i1, or a cast of it to
// `type` by `castOperation`.
struct HelperProjection {
  std::string castOperation;
  std::string type;
};
using Projections = std::map<std::string, HelperProjection, std::less<>>;

// Element ids stay below this one, which the sample index could not follow.
constexpr std::uint32_t kNoElementId = UINT32_MAX;

// The casts of an i1 that keep what it says.
constexpr std::string_view kProjectingCasts[] = {"uitofp", "sitofp", "zext", "sext"};

// Notes "%v = <cast> i1 %helper to T" of a helper value as a projection.
void noteProjectingCast(std::string_view code, Projections& projections) {
  ValueDefinition definition;
  CastInstruction cast;
  if (!readDefinition(code, definition) || !readCast(definition.text, cast) || cast.source.type != "i1" ||
      std::find(std::begin(kProjectingCasts), std::end(kProjectingCasts), cast.operation) ==
          std::end(kProjectingCasts))
    return;
  auto found = projections.find(cast.source.value);
  if (found != projections.end() && found->second.type == "i1")
    projections.emplace(std::string(definition.result),
                        HelperProjection{std::string(cast.operation), std::string(cast.target)});
}

// Whether an input is read per sample: interpolated at samples, or the
// sample index itself.
bool perSampleInput(const SignatureElement& element) {
  return element.interpolationMode == numberOf(Interpolation::linearSample) ||
         element.interpolationMode == numberOf(Interpolation::noPerspectiveSample) ||
         element.semanticKind == semantic::sampleIndex;
}

// The SV_SampleIndex input the rewrite reads, as element `id`.
std::vector<std::string> sampleIndexElement(std::uint32_t id, const std::string& indices) {
  SignatureElement element;
  element.id = id;
  element.semanticName = "SV_SampleIndex";
  element.componentType = numberOf(ComponentType::u32);
  element.semanticKind = semantic::sampleIndex;
  element.interpolationMode = numberOf(Interpolation::constant);
  element.rows = 1;
  element.columns = 1;
  element.startRow = kUnallocatedRow;  // no register
  element.startColumn = kUnallocatedColumn;
  return signatureElements(element, indices);
}

// The quad read or operation of a helper value, or-ed with whether the
// neighbour's coverage lacks the current sample.
std::string coveredHelperRead(const DxilCall& call, const HelperProjection& helper, const std::string& base) {
  const RawCall& raw = call.raw;
  std::string body = rawRender(raw, raw.args, base + ".native", true);
  BaseEmitter emit(base, body);
  std::string coverage = emit(".coverage", dxilCallText(DxilOp::Coverage, "i32", "i32", "", {}));
  // The same lane, or the same exchange, as the helper value's read.
  const std::string_view across =
      call.operandText(call.op == DxilOp::QuadOp ? OperandRole::waveOp : OperandRole::lane);
  std::string quad =
      emit(".quadcoverage", dxilCallText(call.op, "i32", "i32", "", {"i32 " + coverage, across}));
  std::string sample = emit(".sample", dxilCallText(DxilOp::SampleIndex, "i32", "i32", "", {}));
  std::string shift = emit(".shift", binary("and", "i32", sample, "31"));
  std::string bits = emit(".bits", binary("lshr", "i32", quad, shift));
  std::string bit = emit(".bit", binary("and", "i32", bits, "1"));
  std::string uncovered = emit(".uncovered", compare("eq", "i32", bit, "0"));
  if (helper.castOperation.empty()) {
    body += concat({"  ", raw.result, " = ", binary("or", "i1", base + ".native", uncovered)});
  } else {
    std::string value = emit(".value", cast(helper.castOperation, "i1", uncovered, helper.type));
    body += concat({"  ", raw.result, " = ", select(uncovered, helper.type, value, base + ".native")});
  }
  return body;
}

}  // namespace

bool legalizeSampleHelperModule(std::string_view module, std::string& out) {
  out.clear();
  const std::string isHelperLane = dxilCallee(DxilOp::IsHelperLane, "i1");
  if (!contains(module, isHelperLane)) return decline("the module reads no helper lane");
  ModuleText model(module);
  MetadataIndex metadata(model);
  ShaderModel shaderModel;
  EntryPoint entry;
  SignatureLists lists;
  std::vector<SignatureElement> inputs;
  if (!readShaderModel(metadata, shaderModel) || shaderModel.kind != "ps")
    return decline("not a pixel shader");
  if (!readEntryPoint(metadata, entry) || !readSignatureLists(metadata, entry, lists) ||
      !readSignature(metadata, entry, SignatureKind::input, inputs))
    return decline("the entry's input signature does not read");
  if (inputs.empty()) return decline("the shader has no inputs");
  bool perSample = false, hasSampleIndex = false;
  std::int64_t largest = -1;
  for (const SignatureElement& element : inputs) {
    if (element.id == kNoElementId) return decline("an input has an element id past the last");
    perSample = perSample || perSampleInput(element);
    hasSampleIndex = hasSampleIndex || element.semanticKind == semantic::sampleIndex;
    largest = std::max<std::int64_t>(largest, element.id);
  }
  if (!perSample) return decline("the shader reads no input per sample");
  if (largest + 1 >= std::int64_t{kNoElementId}) return decline("no element id is left for the sample index");
  FreshNames names(module, "orq.samplehelper.");
  Projections projections;
  bool quadRead = false, quadOp = false;
  ModuleEdits edits(model);
  for (size_t line = 0; line < model.lines.size(); ++line) {
    RawCall raw;
    if (!rawCall(model.lines[line], raw)) {
      std::string_view code = rawCode(model.lines[line]);
      if (startsWith(code, "define ") || code == "}")
        projections.clear();
      else
        noteProjectingCast(code, projections);
      continue;
    }
    DxilCall call;
    if (raw.callee == isHelperLane) {
      if (!matchDxilCall(model.lines[line], DxilOp::IsHelperLane, call) || call.raw.result.empty())
        return decline("an isHelperLane is not a call of the operation's form");
      projections.emplace(call.raw.result, HelperProjection{"", "i1"});
      continue;
    }
    std::optional<DxilOp> op = namedDxilOp(raw);
    if (raw.result.empty() || (op != DxilOp::QuadReadLaneAt && op != DxilOp::QuadOp) ||
        !matchDxilCall(model.lines[line], *op, call))
      continue;
    auto projection = projections.find(call.operand(OperandRole::value).value);
    if (projection == projections.end() || projection->second.type != call.raw.type) continue;
    edits.replace(line,
                  coveredHelperRead(call, projection->second, "%" + names.prefix() + decimal(names.next())));
    (call.op == DxilOp::QuadReadLaneAt ? quadRead : quadOp) = true;
  }
  if (!quadRead && !quadOp) return decline("no quad read or operation reads a helper lane");
  if (!hasSampleIndex) {
    std::string indices = edits.add({"i32 0"});
    std::string element = indices.empty() ? indices : edits.add(sampleIndexElement(largest + 1, indices));
    if (element.empty()) return decline("no metadata node number is left");
    std::vector<std::string> list;
    list.reserve(inputs.size() + 1);
    for (const SignatureElement& input : inputs) list.push_back(input.node);
    list.push_back(element);
    edits.set(lists[SignatureKind::input], list);
  }
  ModuleLayout layout;
  if (!readLayout(model, layout) || layout.firstMetadata == model.lines.size())
    return decline("the module has no metadata lines to declare the reads at");
  declareDxilOp(edits, DxilOp::Coverage, "i32", "nounwind readnone");
  declareDxilOp(edits, DxilOp::SampleIndex, "i32", "nounwind readnone");
  if (quadRead) declareDxilOp(edits, DxilOp::QuadReadLaneAt, "i32", "nounwind readnone");
  if (quadOp) declareDxilOp(edits, DxilOp::QuadOp, "i32", "nounwind readnone");
  return edits.render(out) || decline("the edits do not apply");
}

}  // namespace orq::ddi
