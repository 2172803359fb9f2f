#include "driver/dxil/passes/dxil-work-graph.h"

#include <cstdint>
#include <string>
#include <vector>

#include "driver/dxil/module-text.h"

namespace orq::ddi {

namespace {

constexpr uint32_t kShaderKindTag = 8;
constexpr uint32_t kNodeShaderKind = 15;

}  // namespace

bool inspectWorkGraphLibraryModule(std::string_view module, bool& hasNodeShaders,
                                   bool& needsSharingLegalization) {
  hasNodeShaders = false;
  needsSharingLegalization = false;
  ModuleText model(module);
  std::vector<std::string> entries;
  if (!model.get("!dx.entryPoints", entries)) return false;
  for (const std::string& name : entries) {
    std::vector<std::string> entry, properties;
    if (!model.get(name, entry) || entry.size() != 5) return false;
    if (entry[0] == "null" || entry[4] == "null") continue;
    if (!model.get(entry[4], properties) || properties.size() % 2 != 0) return false;
    // Every pair is read: a later shader-kind pair may name the node shader.
    for (size_t i = 0; i < properties.size(); i += 2) {
      uint32_t tag = 0, kind = 0;
      if (value32(properties[i], tag) && tag == kShaderKindTag && value32(properties[i + 1], kind) &&
          kind == kNodeShaderKind)
        hasNodeShaders = true;
    }
  }
  if (!hasNodeShaders) return true;
  // A declaration is use enough.
  for (std::string_view function : {"@dx.op.finishedCrossGroupSharing", "@dx.op.barrierByNodeRecordHandle",
                                    "@dx.op.atomicBinOp.i64", "@dx.op.atomicCompareExchange.i64"})
    if (module.find(function) != std::string_view::npos) needsSharingLegalization = true;
  for (size_t i = 0; !needsSharingLegalization && i < model.lines.size(); ++i) {
    std::string_view code = rawCode(model.lines[i]);
    if (code.find(" = atomicrmw ") == std::string_view::npos &&
        code.find(" = cmpxchg ") == std::string_view::npos)
      continue;
    // Any atomic on record memory, or a 64-bit one on groupshared memory.
    if (code.find("addrspace(6)*") != std::string_view::npos ||
        code.find("i64 addrspace(3)*") != std::string_view::npos)
      needsSharingLegalization = true;
  }
  return true;
}

}  // namespace orq::ddi
