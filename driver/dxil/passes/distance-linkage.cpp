// Clip and cull distances as interstage attributes: the elements keep their
// rows, columns and component types and only lose their system meaning, so
// the shader's code and its view-ID state stay as they are.
#include "driver/dxil/passes/distance-linkage.h"

#include <vector>

#include "driver/dxil/fresh-names.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/patch-constant-layout.h"
#include "driver/dxil/passes/view-instancing.h"

namespace orq::ddi {

namespace {

constexpr unsigned kInputMask = 1, kOutputMask = 2;
// Legacy bytecode leaves layer and viewport inputs of a pixel shader
// undeclared as to interpolation; the host wants them constant.
constexpr std::string_view kUndefinedInterpolation = "i8 0";
constexpr std::string_view kConstantInterpolation = "i8 1";

// What a walk of one signature list did.
struct ListWalk {
  bool changed = false;
  bool routing = false;
};

// Renames the distances of one list (and, for a legacy pixel shader, makes
// its layer and viewport inputs constant); rewritten elements go to new
// nodes, the old ones stay unreferenced.
bool linkList(ModuleText& model, std::vector<std::string>& list, bool noteRouting, bool flatIndices,
              const std::string& cullString, const std::string& clipString, ListWalk& walk) {
  std::vector<std::string> fields;
  for (std::string& node : list) {
    uint32_t kind = 0;
    if (!model.get(node, fields) || fields.size() != field::fieldCount || !value8(fields[field::kind], kind))
      return false;
    if (kind == semantic::renderTargetArrayIndex || kind == semantic::viewportArrayIndex) {
      walk.routing = walk.routing || noteRouting;
      if (!flatIndices || fields[field::interpolation] != kUndefinedInterpolation) continue;
      fields[field::interpolation] = kConstantInterpolation;
    } else if (kind == semantic::cullDistance || kind == semantic::clipDistance) {
      fields[field::name] = kind == semantic::cullDistance ? cullString : clipString;
      fields[field::kind] = "i8 " + std::to_string(semantic::arbitrary);
    } else {
      continue;
    }
    std::string added = model.add(fields);
    if (added.empty()) return false;
    node = std::move(added);
    walk.changed = true;
  }
  return true;
}

// The tessellator state of a legacy hull or domain entry, with the hull
// shader's maximum factor raised from 0, then its patch constants in the
// native layout.
bool normalizeLegacyTessellation(ModuleText& model, const std::vector<std::string>& entry, bool hullShader) {
  std::vector<std::string> properties, state;
  if (!model.get(entry[kEntryProperties], properties) || properties.size() % 2 != 0) return false;
  const uint32_t stateTag = hullShader ? kHullStateTag : kDomainStateTag;
  const size_t stateFields = hullShader ? size_t(hull::fieldCount) : size_t(domain::fieldCount);
  const size_t domainField = hullShader ? size_t(hull::domain) : size_t(domain::domain);
  uint32_t domain = 0;
  for (size_t k = 0; k < properties.size(); k += 2) {
    uint32_t tag = 0;
    if (!value32(properties[k], tag)) return false;
    if (tag != stateTag) continue;
    if (domain != 0 || !model.get(properties[k + 1], state) || state.size() != stateFields ||
        !value32(state[domainField], domain))
      return false;
    if (hullShader && state[hull::maxTessFactor] == kMaxTessFactorZero) {
      state[hull::maxTessFactor] = kMaxTessFactorLargest;
      model.set(properties[k + 1], state);
    }
  }
  return normalizeLegacyTessellationPatchSignature(model, entry, domain, !hullShader);
}

}  // namespace

bool projectCullDistanceModule(std::string_view module, ShaderStage stage, std::string_view cullName,
                               std::string_view clipName, std::string& out, unsigned mode) {
  out.clear();
  if (cullName.empty() || clipName.empty() || mode > (kInputMask | kOutputMask) ||
      uint32_t(stage) > uint32_t(ShaderStage::Domain) || stage == ShaderStage::Compute)
    return false;

  ModuleText model(module);
  std::vector<std::string> items, shaderModel;
  if (!model.get("!dx.shaderModel", items) || items.size() != 1 || !model.get(items[0], shaderModel) ||
      shaderModel.size() != 3 || shaderModel[0] != metadataString(stageInfo[size_t(stage)].name))
    return false;
  std::vector<std::string> entry, signatures;
  if (!model.get("!dx.entryPoints", items) || items.size() != 1 || !model.get(items[0], entry) ||
      entry.size() != kEntryFieldCount || entry[kEntrySignatures] == "null" ||
      !model.get(entry[kEntrySignatures], signatures) || signatures.size() != 3)
    return false;
  const std::string entryNode = items[0];
  const bool pixel = stage == ShaderStage::Pixel;
  const unsigned mask = mode != 0 ? mode : pixel ? kInputMask : kOutputMask;
  const bool legacy = convertedFromLegacy(module);
  const std::string cullString = metadataString(cullName), clipString = metadataString(clipName);

  bool signaturesChanged = false, routing = false;
  for (SignatureKind kind : {SignatureKind::input, SignatureKind::output}) {
    std::string& listNode = signatures[size_t(kind)];
    if (!(mask & (kind == SignatureKind::input ? kInputMask : kOutputMask)) || listNode == "null") continue;
    std::vector<std::string> list;
    ListWalk walk;
    if (!model.get(listNode, list) ||
        !linkList(model, list, mode != 0, pixel && legacy, cullString, clipString, walk))
      return false;
    routing = routing || walk.routing;
    if (!walk.changed) continue;
    std::string added = model.add(list);
    if (added.empty()) return false;
    listNode = std::move(added);
    signaturesChanged = true;
  }
  if (!signaturesChanged && !routing) return false;
  if (signaturesChanged) model.set(entry[kEntrySignatures], signatures);
  if (!refreshViewArrayIndexFlag(model, entryNode, entry, signatures)) return false;
  model.set(entryNode, entry);

  if (legacy) {
    if ((stage == ShaderStage::Hull || stage == ShaderStage::Domain) &&
        !normalizeLegacyTessellation(model, entry, stage == ShaderStage::Hull))
      return false;
    if (!normalizeLegacyModule(model)) return false;
  }
  out = model.render();
  return true;
}

}  // namespace orq::ddi
