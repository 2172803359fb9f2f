// The mip-metadata pass's output: the deferred line edits and phi relabels,
// the driver resources in "!dx.resources", the shader flags, the types and
// declarations the new code uses, and the joined module.
#include "driver/dxil/dxil-handles.h"
#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/feature-passes.h"
#include "driver/dxil/passes/mip-metadata-internal.h"
#include "driver/dxil/raw-call.h"
#include "driver/dxil/resource-range.h"

#include <algorithm>

namespace orq::ddi::mip {
namespace {

using detail::contains;
using detail::startsWith;

std::string i32(std::int64_t value) {
  return "i32 " + std::to_string(value);
}

std::string nameElement(std::string_view name) {
  return "!\"" + std::string(name) + "\"";
}

// The names a line refers to that the function's split blocks relabel.
void collectRelabelledNames(std::string_view line, std::uint64_t function,
                            const std::map<std::pair<std::uint64_t, std::string>, std::string>& labels,
                            std::set<std::string>& names) {
  rawReferences(line, [&](std::string_view name) {
    std::string key(name);
    if (labels.count({function, key})) names.insert(std::move(key));
  });
}

// Every occurrence of the name that is not the start of a longer name.
void replaceName(std::string& line, const std::string& name, const std::string& replacement) {
  std::size_t at = line.find(name);
  while (at != std::string::npos) {
    std::size_t end = at + name.size();
    if (end < line.size() && detail::isNameChar(line[end])) {
      at = line.find(name, end);
      continue;
    }
    line.replace(at, name.size(), replacement);
    at = line.find(name, at + replacement.size());
  }
}

// Whether one of operands i, i + 1 and i + 2 is a value rather than a
// constant.
bool hasDynamicOffset(const RawCall& call, std::size_t i) {
  if (call.args.size() < i + 3) return false;
  for (std::size_t k = i; k < i + 3; ++k)
    if (call.args[k].size() > 4 && startsWith(call.args[k], "i32 %")) return true;
  return false;
}

// Whether the module has the lines the new types and declarations go
// before: a global (define, declare or "@") and an attribute or metadata
// line.
bool hasAnchors(const std::vector<std::string>& lines) {
  bool global = false, metadata = false;
  for (const std::string& line : lines) {
    std::string_view t = trim(line);
    global = global || startsWith(t, "define ") || startsWith(t, "declare ") || startsWith(t, "@");
    metadata = metadata || startsWith(t, "attributes #") || startsWith(t, "!");
    if (global && metadata) return true;
  }
  return false;
}

// Whether the code of a line (the text before its comment) holds the callee
// text "@...(". The callee is looked for first: most lines, and the long
// texts of rewritten sites, hold none, and then need no search for their
// comment. A callee text begins with no blank, so its first place in the
// line lies in the code when any does.
bool callsInCode(std::string_view line, std::string_view callee) {
  const std::size_t at = line.find(callee);
  if (at == std::string_view::npos) return false;
  const std::string_view code = rawCode(line);
  return at + callee.size() <= static_cast<std::size_t>(code.data() + code.size() - line.data());
}

}  // namespace

// Each line as the walk leaves it: its replacement, or the line itself.
template <typename F>
void Pass::forEachEditedLine(F&& f) const {
  auto replaced = lineReplacements.begin();
  for (std::size_t n = 0; n < model.lines.size(); ++n) {
    while (replaced != lineReplacements.end() && replaced->first < n) ++replaced;
    f(replaced != lineReplacements.end() && replaced->first == n ? std::string_view(replaced->second)
                                                                 : std::string_view(model.lines[n]));
  }
}

std::string libraryResourceGlobal(Pass& pass, std::uint32_t cls, std::uint32_t id, std::string_view type) {
  std::string name = "@" + pass.valuePrefix + "resource." + std::to_string(cls) + "." + std::to_string(id);
  pass.libraryGlobalDeclarations.try_emplace(name, type);
  return name;
}

// Writes a resource list as element `element` of the "!dx.resources" node:
// a new node when the list was "null", else the list's own node.
bool Pass::writeList(std::size_t element, std::vector<std::string>& list, std::string& name) {
  if (resourcesNode[element] == "null") {
    name = edits->add(list);
    if (name.empty()) return false;
    resourcesNode[element] = name;
    edits->set(resourcesName, resourcesNode);
  } else {
    name = resourcesNode[element];
    edits->set(name, list);
  }
  return true;
}

bool Pass::declareResources() {
  std::string listName;
  std::vector<const CompanionBinding*> companions;
  for (const auto& [key, companion] : companionTable) companions.push_back(&companion);
  std::sort(companions.begin(), companions.end(),
            [](const CompanionBinding* a, const CompanionBinding* b) { return a->id < b->id; });
  for (const CompanionBinding* c : companions) {
    std::string type = c->typeText;
    if (!resourceRangeType(type, c->count)) return false;
    if (library) {
      if (type.size() < 7) return false;
      type.resize(type.size() - 5);
      type += libraryResourceGlobal(*this, numberOf(ResourceClass::sampler), c->id,
                                    std::string_view(type).substr(0, type.size() - 2));
    }
    std::string node = edits->add({i32(c->id), type, nameElement("ORQ_BorderCompanion"), i32(c->space),
                                   i32(c->lowerBound), i32(c->count), "i32 0", "null"});
    if (node.empty()) return false;
    samplerList.push_back(node);
  }
  if (!companions.empty() && !writeList(3, samplerList, listName)) return false;

  std::map<std::uint32_t, std::vector<std::string>> cbvs;
  if (borderFlagCbvId != -1)
    cbvs.try_emplace(static_cast<std::uint32_t>(borderFlagCbvId),
                     std::vector<std::string>{i32(borderFlagCbvId), "%struct.ORQ_BorderFlag* undef",
                                              nameElement("ORQ_BorderFlag"), "i32 -4", "i32 0", "i32 1",
                                              hasHeapUnclampedViews ? "i32 8" : "i32 4", "null"});
  for (const auto& [p, id] : rootOffsetRanges)
    cbvs.try_emplace(id, std::vector<std::string>{i32(id), "%struct.ORQ_SparseRootOffset* undef",
                                                  nameElement("ORQ_SparseRootOffset"), "i32 -7", i32(p),
                                                  "i32 1", "i32 8", "null"});
  for (auto& [id, record] : cbvs) {
    if (library)
      record[1] = "%struct.ORQ_BorderFlag* " + libraryResourceGlobal(*this, numberOf(ResourceClass::cbuffer),
                                                                     id, "%struct.ORQ_BorderFlag");
    std::string node = edits->add(record);
    if (node.empty()) return false;
    cbvList.push_back(node);
  }
  if (!cbvs.empty() && !writeList(2, cbvList, listName)) return false;

  auto rawBuffer = [&](std::uint32_t id, std::string type, std::string_view name, std::int32_t space,
                       std::uint32_t lower, std::uint32_t size) {
    std::string node = edits->add({i32(id), std::move(type), nameElement(name), i32(space), i32(lower),
                                   i32(size), "i32 11", "i32 0", "null"});
    if (!node.empty()) srvList.push_back(node);
    return !node.empty();
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> metadata;
  for (const auto& [p, id] : metadataRanges) metadata.emplace_back(id, p);
  std::sort(metadata.begin(), metadata.end());
  for (const auto& [id, p] : metadata) {
    std::string type =
        library ? "%struct.ByteAddressBuffer* " + libraryResourceGlobal(*this, numberOf(ResourceClass::srv),
                                                                        id, "%struct.ByteAddressBuffer")
                : "%struct.ByteAddressBuffer* undef";
    if (!rawBuffer(id, type, "ORQ_MipMetadata", kMetadataSpace, p, 1)) return false;
  }
  bool reorder = !residencyRanges.empty() || !rootMapRanges.empty() || !unclampedViews.empty();
  for (const auto& [p, id] : residencyRanges) {
    std::string type = "%struct.ByteAddressBuffer* undef";
    if (!resourceRangeType(type, kResidencyRegistersPerTable) ||
        !rawBuffer(id, type, "ORQ_SparseResidency", kResidencySpace, p * kResidencyRegistersPerTable,
                   kResidencyRegistersPerTable))
      return false;
  }
  for (const auto& [p, id] : rootMapRanges)
    if (!rawBuffer(id, "%struct.ByteAddressBuffer* undef", "ORQ_SparseRootMap", kRootResidencySpace, p, 1))
      return false;
  for (const std::vector<std::string>& view : unclampedViews) {
    std::string node = edits->add(view);
    if (node.empty()) return false;
    srvList.push_back(node);
  }
  if (reorder) {
    std::vector<std::pair<std::uint32_t, std::string>> order;
    for (const std::string& name : srvList) {
      std::vector<std::string> record;
      std::uint32_t id = 0;
      if (!edits->get(name, record) || record.empty() || !value32(record[0], id)) return false;
      order.emplace_back(id, name);
    }
    std::sort(order.begin(), order.end());
    srvList.clear();
    for (auto& [id, name] : order) srvList.push_back(std::move(name));
  }
  return writeList(0, srvList, listName);
}

bool Pass::updateShaderFlags() {
  std::uint64_t clear = 0;
  if (features.residency)
    clear |= shaderFlags({ShaderFlag::tiledResources, ShaderFlag::typedUavLoadAdditionalFormats});
  // The lowered comparisons sample with neither gradients nor bias.
  if (features.comparison)
    clear |= shaderFlags({ShaderFlag::tiledResources, ShaderFlag::sampleCmpGradientOrBias});
  if (features.multisample) {
    bool writable = false, advanced = false;
    forEachEditedLine([&](std::string_view text) {
      std::string_view rest = text;
      while (!rest.empty()) {
        std::size_t cut = std::min(rest.find('\n'), rest.size());
        RawCall& call = lineCall;
        std::uint32_t opcode = 0;
        if (rawCall(rest.substr(0, cut), call) && !call.args.empty() && value32(call.args[0], opcode)) {
          const DxilOp op = static_cast<DxilOp>(opcode);
          if (op == DxilOp::TextureStoreSample) writable = advanced = true;
          if (op == DxilOp::TextureGatherRaw || op == DxilOp::SampleCmpLevel) advanced = true;
          if (op == DxilOp::AnnotateHandle && call.args.size() == dxilArgumentCount(DxilOp::AnnotateHandle)) {
            HandleProperties properties;
            if (readHandleProperties(
                    readOperand(call.args[operandPosition(DxilOp::AnnotateHandle, OperandRole::properties)]),
                    properties) &&
                properties.isUav() && isMultisample(properties.kind()))
              writable = true;
          }
          if (isSampleOperation(op) && hasDynamicOffset(call, operandPosition(op, OperandRole::offset)))
            advanced = true;
          if (op == DxilOp::TextureLoad &&
              hasDynamicOffset(call, operandPosition(DxilOp::TextureLoad, OperandRole::offset)))
            advanced = true;
        }
        rest.remove_prefix(std::min(cut + 1, rest.size()));
      }
    });
    // Each flag goes when no instruction that needs it is left.
    if (!advanced) clear |= shaderFlags({ShaderFlag::advancedTextureOperations});
    if (!writable) clear |= shaderFlags({ShaderFlag::writableMultisampleTextures});
  }
  // The added driver buffers are raw buffers.
  if (!editEntryShaderFlags(*edits, entryName, entry, shaderFlags({ShaderFlag::rawAndStructuredBuffers}),
                            clear))
    return false;
  edits->set(entryName, entry);
  return true;
}

// The phis behind a split block name the block where its rest now
// continues.
bool Pass::relabelPhis() {
  for (std::uint64_t line : phiLines) {
    auto block = blockOfLine.find(line);
    if (block == blockOfLine.end()) continue;
    std::uint64_t function = block->second.first;
    auto replaced = lineReplacements.find(line);
    std::string_view text = replaced != lineReplacements.end() ? replaced->second : model.lines[line];
    std::set<std::string> names;
    collectRelabelledNames(text, function, blockExitLabels, names);
    if (names.empty()) continue;
    std::string relabelled(text);
    for (const std::string& name : names) replaceName(relabelled, name, blockExitLabels.at({function, name}));
    lineReplacements[line] = std::move(relabelled);
  }
  return true;
}

// A compute-like entry that gains derivatives gets a thread layout of
// square quads, as edits of their own. The legacy normalisation rewrites the
// module as a whole: the edits so far are committed first, and the
// declarations and types go on fresh edits of the result.
bool Pass::rebuildForWholeModuleEdits() {
  if (derivativeLayout) {
    unsigned long counter = valueCounter;
    bool flattened = false, groupId = false;
    if (!projectComputeDerivativeLayout(*edits, model, valuePrefix, counter, flattened, groupId))
      return false;
    valueCounter = counter;
    if (flattened) declarationSet.insert(dxilDeclaration(DxilOp::FlattenedThreadIdInGroup, "i32"));
    if (groupId) declarationSet.insert(dxilDeclaration(DxilOp::GroupId, "i32"));
  }
  if (!contains(input, "!\"dxbc2dxil ")) return true;
  for (auto& [line, text] : lineReplacements) edits->replace(line, std::move(text));
  lineReplacements.clear();
  if (!edits->commit() || !normalizeLegacyModule(model)) return false;
  edits.emplace(model);
  return true;
}

void Pass::declareTypes() {
  ModuleEdits& e = *edits;
  if (companionTable.count({static_cast<std::uint32_t>(-4), 65 * hostValue}))
    e.defineType(directSamplerType, "{ i32 }");
  if (features.feedback) {
    e.defineType("%struct.ORQ_FeedbackRW2D", "{ i32 }");
    e.defineType("%struct.ORQ_FeedbackRW2DArray", "{ i32 }");
  }
  if (declarationSet.count(dxilDeclaration(DxilOp::GetDimensions, "")))
    e.defineType("%dx.types.Dimensions", "{ i32, i32, i32, i32 }");
  bool bindsHandles = false;
  bool annotatesHandles = false;
  const std::string bindingCall = dxilCallee(DxilOp::CreateHandleFromBinding, "") + "(";
  const std::string annotateCall = dxilCallee(DxilOp::AnnotateHandle, "") + "(";
  forEachEditedLine([&](std::string_view line) {
    bindsHandles = bindsHandles || callsInCode(line, bindingCall);
    annotatesHandles = annotatesHandles || callsInCode(line, annotateCall);
  });
  if (bindsHandles) {
    e.defineType("%dx.types.ResBind", "{ i32, i32, i32, i8 }");
    declarationSet.insert(dxilDeclaration(DxilOp::CreateHandleFromBinding, ""));
  }
  // A module of shader model 6.6 or later that made its handles with
  // createHandle has neither the properties type nor the declaration of the
  // annotation the pass gives its own handles.
  if (annotatesHandles) {
    e.defineType("%dx.types.ResourceProperties", "{ i32, i32 }");
    declarationSet.insert(dxilDeclaration(DxilOp::AnnotateHandle, ""));
  }
  e.defineType("%struct.ByteAddressBuffer", "{ i32 }");
  e.defineType("%dx.types.ResRet.i32", "{ i32, i32, i32, i32, i32 }");
  if (borderFlagCbvId != -1) e.defineType("%struct.ORQ_BorderFlag", "{ i32 }");
  if (!rootOffsetRanges.empty()) e.defineType("%struct.ORQ_SparseRootOffset", "{ i32, i32 }");
  if (borderFlagCbvId != -1 || !rootOffsetRanges.empty())
    e.defineType("%dx.types.CBufRet.i32", "{ i32, i32, i32, i32 }");
  for (const auto& [name, type] : libraryGlobalDeclarations)
    e.defineGlobal(name, name + " = external constant " + type + ", align 4");
}

// The declarations in their sorted order, each written when the module
// lacks the function. Calls written for a declaration would not verify
// against the module's own declaration of the function with other types:
// the edits then refuse.
bool Pass::declareFunctions() {
  declare(minor >= kRawBufferLoadMinor || library ? DxilOp::RawBufferLoad : DxilOp::BufferLoad, "i32");
  for (const std::string& declaration : declarationSet) {
    std::size_t at = declaration.find('@');
    std::size_t open = declaration.find('(', at);
    if (at == std::string::npos || open == std::string::npos) continue;
    edits->declare(std::string_view(declaration).substr(at, open - at), declaration);
  }
  return edits->valid() || decline("the module declares a function the new code calls with other types");
}

// The declarations of the operations no call is left of, and the root
// signature, which the rewritten shader no longer matches.
void Pass::dropLines() {
  const Features& f = features;
  // Every writeSamplerFeedback* function begins as the plain write's does.
  const std::string feedbackWrites = "declare void " + dxilCallee(DxilOp::WriteSamplerFeedback, "");
  const std::string sampleStores = "declare void " + dxilOverloadPrefix(DxilOp::TextureStoreSample);
  const std::string comparisons[] = {
      "declare %dx.types.ResRet.f32 " + dxilOverloadPrefix(DxilOp::SampleCmpGrad),
      "declare %dx.types.ResRet.f32 " + dxilOverloadPrefix(DxilOp::SampleCmpBias),
      "declare %dx.types.ResRet.f16 " + dxilOverloadPrefix(DxilOp::SampleCmpGrad),
      "declare %dx.types.ResRet.f16 " + dxilOverloadPrefix(DxilOp::SampleCmpBias)};
  for (std::size_t n = 0; n < model.lines.size(); ++n) {
    std::string_view t = trim(model.lines[n]);
    if (t.empty() || (t[0] != 'd' && t[0] != '!') || lineReplacements.count(n)) continue;
    if ((f.feedback && startsWith(t, feedbackWrites)) || (f.multisample && startsWith(t, sampleStores)) ||
        (f.comparison && std::any_of(std::begin(comparisons), std::end(comparisons),
                                     [&](const std::string& c) { return startsWith(t, c); })) ||
        startsWith(t, "!dx.rootSignature = "))
      edits->remove(n);
  }
}

bool Pass::assemble(std::string& out) {
  if (valueCounter == 0) return false;
  if (!relabelPhis() || !declareResources() || !updateShaderFlags() || !rebuildForWholeModuleEdits())
    return false;
  // The types and declarations follow the lines as the walk left them: the
  // replacements go to the edits last.
  declareTypes();
  if (!declareFunctions()) return false;
  dropLines();
  for (auto& [line, text] : lineReplacements) edits->replace(line, std::move(text));
  if (!hasAnchors(model.lines)) return false;
  return edits->render(out);
}

}  // namespace orq::ddi::mip
