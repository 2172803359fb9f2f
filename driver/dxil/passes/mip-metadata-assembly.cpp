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

// The lines of the text that declare or define the function (its name
// followed by "(").
std::string functionDeclarationLines(std::string_view text, std::string_view function) {
  std::string lines;
  for (std::size_t at = text.find(function); at != std::string_view::npos; at = text.find(function, at + 1)) {
    std::size_t begin = text.rfind('\n', at);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    std::string_view line = text.substr(begin, std::min(text.find('\n', at), text.size()) - begin);
    std::string_view head = trim(line);
    if (startsWith(head, "declare ") || startsWith(head, "define ")) lines.append(line).push_back('\n');
  }
  return lines;
}

}  // namespace

std::string libraryResourceGlobal(Pass& pass, std::uint32_t cls, std::uint32_t id, std::string_view type) {
  std::string name = "@" + pass.valuePrefix + "resource." + std::to_string(cls) + "." + std::to_string(id);
  pass.libraryGlobalDeclarations.try_emplace(name, type);
  return name;
}

// Writes a resource list as element `element` of the "!dx.resources" node:
// a new node when the list was "null", else the list's own node.
bool Pass::writeList(std::size_t element, std::vector<std::string>& list, std::string& name) {
  if (resourcesNode[element] == "null") {
    name = model.add(list);
    if (name.empty()) return false;
    resourcesNode[element] = name;
    model.set(resourcesName, resourcesNode);
  } else {
    name = resourcesNode[element];
    model.set(name, list);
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
    std::string node = model.add({i32(c->id), type, nameElement("ORQ_BorderCompanion"), i32(c->space),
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
    std::string node = model.add(record);
    if (node.empty()) return false;
    cbvList.push_back(node);
  }
  if (!cbvs.empty() && !writeList(2, cbvList, listName)) return false;

  auto rawBuffer = [&](std::uint32_t id, std::string type, std::string_view name, std::int32_t space,
                       std::uint32_t lower, std::uint32_t size) {
    std::string node = model.add({i32(id), std::move(type), nameElement(name), i32(space), i32(lower),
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
    if (!rawBuffer(id, type, "ORQ_MipMetadata", -3, p, 1)) return false;
  }
  bool reorder = !residencyRanges.empty() || !rootMapRanges.empty() || !unclampedViews.empty();
  for (const auto& [p, id] : residencyRanges) {
    std::string type = "%struct.ByteAddressBuffer* undef";
    if (!resourceRangeType(type, 1000000) ||
        !rawBuffer(id, type, "ORQ_SparseResidency", -6, p * 1000000u, 1000000))
      return false;
  }
  for (const auto& [p, id] : rootMapRanges)
    if (!rawBuffer(id, "%struct.ByteAddressBuffer* undef", "ORQ_SparseRootMap", -7, p, 1)) return false;
  for (const std::vector<std::string>& view : unclampedViews) {
    std::string node = model.add(view);
    if (node.empty()) return false;
    srvList.push_back(node);
  }
  if (reorder) {
    std::vector<std::pair<std::uint32_t, std::string>> order;
    for (const std::string& name : srvList) {
      std::vector<std::string> record;
      std::uint32_t id = 0;
      if (!model.get(name, record) || record.empty() || !value32(record[0], id)) return false;
      order.emplace_back(id, name);
    }
    std::sort(order.begin(), order.end());
    srvList.clear();
    for (auto& [id, name] : order) srvList.push_back(std::move(name));
  }
  return writeList(0, srvList, listName);
}

bool Pass::updateShaderFlags() {
  std::vector<std::string> properties;
  if (entry[4] != "null" && (!model.get(entry[4], properties) || properties.size() % 2)) return false;
  std::uint64_t clear = 0;
  if (features.residency) clear |= 0x3000;
  if (features.comparison) clear |= 0x2000001000;
  if (features.multisample) {
    bool writable = false, advanced = false;
    for (const std::string& text : model.lines) {
      std::string_view rest = text;
      while (!rest.empty()) {
        std::size_t cut = std::min(rest.find('\n'), rest.size());
        RawCall call;
        std::uint32_t opcode = 0;
        if (rawCall(rest.substr(0, cut), call) && !call.args.empty() && value32(call.args[0], opcode)) {
          if (opcode == numberOf(DxilOp::TextureStoreSample)) writable = advanced = true;
          if (opcode == numberOf(DxilOp::TextureGatherRaw) || opcode == numberOf(DxilOp::SampleCmpLevel))
            advanced = true;
          if (opcode == numberOf(DxilOp::AnnotateHandle) && call.args.size() == 3) {
            HandleProperties properties;
            if (readHandleProperties(readOperand(call.args[2]), properties) && properties.isUav() &&
                isMultisample(properties.kind()))
              writable = true;
          }
          if (((opcode >= numberOf(DxilOp::Sample) && opcode <= numberOf(DxilOp::SampleCmpLevelZero)) ||
               opcode == numberOf(DxilOp::SampleCmpGrad) || opcode == numberOf(DxilOp::SampleCmpBias)) &&
              hasDynamicOffset(call, 7))
            advanced = true;
          if (opcode == numberOf(DxilOp::TextureLoad) && hasDynamicOffset(call, 6)) advanced = true;
        }
        rest.remove_prefix(std::min(cut + 1, rest.size()));
      }
    }
    if (!writable && !advanced)
      clear |= 0xC00000000;
    else if (!advanced)
      clear |= 0x400000000;  // the advanced-texture flag
    else if (!writable)
      clear |= 0x800000000;  // the writable-multisample flag
  }
  bool found = false;
  for (std::size_t i = 0; i < properties.size() && !found; i += 2) {
    std::uint32_t tag = 0;
    if (!value32(properties[i], tag)) return false;
    if (tag != 0) continue;
    std::uint64_t flags = 0;
    if (!value64(properties[i + 1], flags)) return false;
    properties[i + 1] = "i64 " + std::to_string((flags & ~clear) | 0x10);
    found = true;
  }
  if (!found) properties.insert(properties.begin(), {"i32 0", "i64 16"});
  if (entry[4] == "null") {
    entry[4] = model.add(properties);
    if (entry[4].empty()) return false;
  } else {
    model.set(entry[4], properties);
  }
  model.set(entryName, entry);
  return true;
}

// Calls written for a declaration would not verify against the module's own
// declaration of the function with other types. The module's lines are read
// as the input gave them: the rewritten ones declare nothing.
bool Pass::declarationsFit() {
  for (const std::string& declaration : declarationSet) {
    std::size_t at = declaration.find('@');
    std::size_t open = declaration.find('(', at);
    if (at == std::string::npos || open == std::string::npos) continue;
    const std::string_view function = std::string_view(declaration).substr(at, open + 1 - at);
    std::size_t use = input.find(function);
    if (use == std::string_view::npos) continue;
    ModuleText declared(functionDeclarationLines(input, function));
    ModuleEdits edits(declared);
    edits.declare(function.substr(0, function.size() - 1), declaration);
    if (!edits.valid()) return decline("the module declares a function the new code calls with other types");
  }
  return true;
}

bool Pass::assemble(std::string& out) {
  if (valueCounter == 0) return false;
  for (const auto& [line, text] : lineReplacements) model.lines[line] = text;
  for (std::uint64_t line : phiLines) {
    auto block = blockOfLine.find(line);
    if (block == blockOfLine.end()) continue;
    std::uint64_t function = block->second.first;
    std::set<std::string> names;
    collectRelabelledNames(model.lines[line], function, blockExitLabels, names);
    for (const std::string& name : names)
      replaceName(model.lines[line], name, blockExitLabels.at({function, name}));
  }
  if (!declareResources() || !updateShaderFlags()) return false;
  if (derivativeLayout) {
    unsigned long counter = valueCounter;
    bool flattened = false, groupId = false;
    if (!projectComputeDerivativeLayout(model, valuePrefix, counter, flattened, groupId)) return false;
    valueCounter = counter;
    if (flattened) declarationSet.insert("declare i32 @dx.op.flattenedThreadIdInGroup.i32(i32)");
    if (groupId) declarationSet.insert("declare i32 @dx.op.groupId.i32(i32, i32)");
  }
  if (contains(input, "!\"dxbc2dxil ") && !normalizeLegacyModule(model)) return false;

  std::string types;
  if (companionTable.count({static_cast<std::uint32_t>(-4), 65 * hostValue}))
    types += directSamplerType + " = type { i32 }\n";
  if (features.feedback)
    types += "%struct.ORQ_FeedbackRW2D = type { i32 }\n%struct.ORQ_FeedbackRW2DArray = type { i32 }\n";
  if (declarationSet.count("declare %dx.types.Dimensions @dx.op.getDimensions(i32, %dx.types.Handle, i32)") &&
      !contains(input, "%dx.types.Dimensions = type"))
    types += "%dx.types.Dimensions = type { i32, i32, i32, i32 }\n";
  bool bindsHandles = std::any_of(model.lines.begin(), model.lines.end(), [](const std::string& line) {
    return contains(rawCode(line), "@dx.op.createHandleFromBinding(");
  });
  if (bindsHandles) {
    if (!contains(input, "%dx.types.ResBind = type"))
      types += "%dx.types.ResBind = type { i32, i32, i32, i8 }\n";
    declarationSet.insert(
        "declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1)");
  }
  if (!contains(input, "%struct.ByteAddressBuffer = type"))
    types += "%struct.ByteAddressBuffer = type { i32 }\n";
  if (!contains(input, "%dx.types.ResRet.i32 = type"))
    types += "%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }\n";
  if (borderFlagCbvId != -1) types += "%struct.ORQ_BorderFlag = type { i32 }\n";
  if (!rootOffsetRanges.empty()) types += "%struct.ORQ_SparseRootOffset = type { i32, i32 }\n";
  if ((borderFlagCbvId != -1 || !rootOffsetRanges.empty()) &&
      !contains(input, "%dx.types.CBufRet.i32 = type"))
    types += "%dx.types.CBufRet.i32 = type { i32, i32, i32, i32 }\n";
  // The join writes only the declarations the module lacks; every one is
  // checked against the module's own below.
  declare(minor >= 2 || library ? DxilOp::RawBufferLoad : DxilOp::BufferLoad, "i32");
  if (!declarationsFit()) return false;
  for (const auto& [name, type] : libraryGlobalDeclarations)
    types += name + " = external constant " + type + ", align 4\n";

  bool typesPlaced = false, declarationsPlaced = false;
  for (const std::string& line : model.lines) {
    std::string_view t = trim(line);
    if (!typesPlaced && (startsWith(t, "define ") || startsWith(t, "declare ") || startsWith(t, "@"))) {
      out += types;
      typesPlaced = true;
    }
    if (!declarationsPlaced && (startsWith(t, "attributes #") || startsWith(t, "!"))) {
      for (const std::string& declaration : declarationSet) {
        std::size_t at = declaration.find('@');
        std::size_t open = declaration.find('(', at);
        if (at == std::string::npos || open == std::string::npos ||
            !contains(input, std::string_view(declaration).substr(at, open + 1 - at)))
          out += declaration + "\n";
      }
      declarationsPlaced = true;
    }
    if ((features.feedback && startsWith(t, "declare void @dx.op.writeSamplerFeedback")) ||
        (features.multisample && startsWith(t, "declare void @dx.op.textureStoreSample.")) ||
        (features.comparison && (startsWith(t, "declare %dx.types.ResRet.f32 @dx.op.sampleCmpGrad.") ||
                                 startsWith(t, "declare %dx.types.ResRet.f32 @dx.op.sampleCmpBias.") ||
                                 startsWith(t, "declare %dx.types.ResRet.f16 @dx.op.sampleCmpGrad.") ||
                                 startsWith(t, "declare %dx.types.ResRet.f16 @dx.op.sampleCmpBias."))) ||
        startsWith(t, "!dx.rootSignature = "))
      continue;
    out += line;
    out += '\n';
  }
  return typesPlaced && declarationsPlaced;
}

}  // namespace orq::ddi::mip
