// Clip and cull distances as interstage attributes: the elements keep their
// rows, columns and component types and only lose their system meaning, so
// the shader's code and its view-ID state stay as they are.
#include "driver/dxil/passes/distance-linkage.h"

#include <vector>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/patch-constant-layout.h"
#include "driver/dxil/passes/view-instancing.h"

namespace orq::ddi {

namespace {

constexpr unsigned kInputMask = 1, kOutputMask = 2;

// What a walk of one signature list did.
struct ListWalk {
  bool changed = false;
  bool routing = false;
};

// The names the distances take.
struct DistanceNames {
  std::string cull;
  std::string clip;
};

// Renames the distances of one list (and, for a legacy pixel shader, makes
// its layer and viewport inputs constant: legacy bytecode leaves them
// undeclared as to interpolation, and the host wants them constant);
// rewritten elements go to new nodes, the old ones stay unreferenced.
bool linkList(ModuleEdits& edits, std::vector<SignatureElement>& elements, bool noteRouting, bool flatIndices,
              const DistanceNames& names, ListWalk& walk) {
  for (SignatureElement& element : elements) {
    std::vector<std::string>& fields = element.elements;
    const std::uint32_t kind = element.semanticKind;
    if (kind == semantic::renderTargetArrayIndex || kind == semantic::viewportArrayIndex) {
      walk.routing = walk.routing || noteRouting;
      if (!flatIndices || element.interpolationMode != numberOf(Interpolation::undefined)) continue;
      fields[field::interpolation] = integerOperand("i8", numberOf(Interpolation::constant));
    } else if (kind == semantic::cullDistance || kind == semantic::clipDistance) {
      fields[field::name] = kind == semantic::cullDistance ? names.cull : names.clip;
      fields[field::kind] = integerOperand("i8", semantic::arbitrary);
    } else {
      continue;
    }
    element.node = edits.add(fields);
    if (element.node.empty()) return decline("no metadata node number is left");
    walk.changed = true;
  }
  return true;
}

// The tessellator state of a legacy hull or domain entry, with the hull
// shader's maximum factor raised from 0, then its patch constants in the
// native layout.
bool normalizeLegacyTessellation(const ModuleText& model, ModuleEdits& edits, const EntryPoint& entry,
                                 bool hullShader) {
  const MetadataIndex metadata(model);
  EntryProperties properties;
  if (!readEntryProperties(metadata, entry.properties, properties))
    return decline("the entry's properties do not read");
  const std::uint32_t stateTag = hullShader ? numberOf(EntryTag::hullState) : numberOf(EntryTag::domainState);
  const size_t stateFields = hullShader ? size_t(hull::fieldCount) : size_t(domain::fieldCount);
  const size_t domainField = hullShader ? size_t(hull::domain) : size_t(domain::domain);
  std::uint32_t domain = 0;
  std::vector<std::string> state;
  for (const EntryProperty& pair : properties.pairs) {
    if (pair.tag != stateTag) continue;
    if (domain != 0 || !metadata.get(pair.value, state) || state.size() != stateFields ||
        !value32(state[domainField], domain))
      return decline("the tessellator state does not read");
    if (hullShader && state[hull::maxTessFactor] == kMaxTessFactorZero) {
      state[hull::maxTessFactor] = kMaxTessFactorLargest;
      edits.set(pair.value, state);
    }
  }
  return normalizeLegacyTessellationPatchSignature(model, edits, entry, domain, !hullShader);
}

}  // namespace

bool projectCullDistanceModule(std::string_view module, ShaderStage stage, std::string_view cullName,
                               std::string_view clipName, std::string& out, unsigned mode) {
  out.clear();
  if (cullName.empty() || clipName.empty() || mode > (kInputMask | kOutputMask))
    return decline("a name is empty or the mode is not 0 to 3");
  if (std::uint32_t(stage) > std::uint32_t(ShaderStage::Domain) || stage == ShaderStage::Compute)
    return decline("the stage links no distances");

  ModuleText model(module);
  MetadataIndex metadata(model);
  ShaderModel shaderModel;
  if (!readShaderModel(metadata, shaderModel) || shaderModel.kind != stageInfo[size_t(stage)].name)
    return decline("the module is not of the given stage");
  EntryPoint entry;
  std::vector<std::string> signatures;
  if (!readEntryPoint(metadata, entry) || entry.signatures == "null" ||
      !metadata.get(entry.signatures, signatures) || signatures.size() != 3)
    return decline("the entry or its signatures do not read");
  const bool pixel = stage == ShaderStage::Pixel;
  const unsigned mask = mode != 0 ? mode : pixel ? kInputMask : kOutputMask;
  const bool legacy = convertedFromLegacy(module);
  const DistanceNames names{metadataString(cullName), metadataString(clipName)};

  ModuleEdits edits(model);
  bool signaturesChanged = false, routing = false;
  for (SignatureKind kind : {SignatureKind::input, SignatureKind::output}) {
    std::string& listNode = signatures[size_t(kind)];
    if (!(mask & (kind == SignatureKind::input ? kInputMask : kOutputMask)) || listNode == "null") continue;
    std::vector<SignatureElement> elements;
    ListWalk walk;
    if (!readSignature(metadata, entry, kind, elements)) return decline("a signature element does not read");
    if (!linkList(edits, elements, mode != 0, pixel && legacy, names, walk)) return false;
    routing = routing || walk.routing;
    if (!walk.changed) continue;
    std::vector<std::string> list;
    for (const SignatureElement& element : elements) list.push_back(element.node);
    listNode = edits.add(list);
    if (listNode.empty()) return decline("no metadata node number is left");
    signaturesChanged = true;
  }
  if (!signaturesChanged && !routing)
    return decline(mode != 0 ? "no clip or cull distance, layer or viewport index to link"
                             : "no clip or cull distance to link");
  if (signaturesChanged) edits.set(entry.signatures, signatures);
  if (!refreshViewArrayIndexFlag(edits, metadata, entry.node, entry.elements, signatures)) return false;
  edits.set(entry.node, entry.elements);

  if (!legacy) return edits.render(out) || decline("the edits do not apply");
  if ((stage == ShaderStage::Hull || stage == ShaderStage::Domain) &&
      !normalizeLegacyTessellation(model, edits, entry, stage == ShaderStage::Hull))
    return false;
  // The legacy clean-up reads the module as the edits leave it.
  return finishModule(edits, model, {.normalizeLegacy = true}, out);
}

}  // namespace orq::ddi
