// What a work-graph library holds that the driver must know before it
// publishes it: node shaders, and what their record sharing needs.
#include "driver/dxil/passes/dxil-work-graph.h"

#include <string>
#include <vector>

#include "driver/dxil/dxil-ops.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using detail::contains;

namespace {

// Every pair is read: a later shader-kind pair may name the node shader.
bool namesNodeShader(const EntryProperties& properties) {
  bool node = false;
  for (const EntryProperty& pair : properties.pairs) {
    std::uint32_t kind = 0;
    if (pair.tag == numberOf(EntryTag::shaderKind) && value32(pair.value, kind) &&
        kind == numberOf(ShaderKind::node))
      node = true;
  }
  return node;
}

// The operations whose declaration alone says the records are shared in a
// way the sharing rewrite must replace.
bool declaresSharedRecordOperation(std::string_view module) {
  const std::string kFunctions[] = {
      dxilCallee(DxilOp::FinishedCrossGroupSharing, ""), dxilCallee(DxilOp::BarrierByNodeRecordHandle, ""),
      dxilCallee(DxilOp::AtomicBinOp, "i64"), dxilCallee(DxilOp::AtomicCompareExchange, "i64")};
  for (const std::string& function : kFunctions)
    if (contains(module, function)) return true;
  return false;
}

// Any atomic on record memory, or a 64-bit one on groupshared memory.
bool atomicOnSharedRecords(std::string_view module) {
  bool found = false;
  detail::forEachLine(module, [&](std::string_view line) {
    if (found) return;
    std::string_view code = rawCode(line);
    if (!contains(code, " = atomicrmw ") && !contains(code, " = cmpxchg ")) return;
    found = contains(code, "addrspace(6)*") || contains(code, "i64 addrspace(3)*");
  });
  return found;
}

}  // namespace

bool inspectWorkGraphLibraryModule(std::string_view module, bool& hasNodeShaders,
                                   bool& needsSharingLegalization) {
  hasNodeShaders = false;
  needsSharingLegalization = false;
  const MetadataIndex metadata(module);
  std::vector<EntryPoint> entries;
  if (!readEntryPoints(metadata, entries)) return false;
  for (const EntryPoint& entry : entries) {
    if (entry.function.empty() || entry.properties == "null") continue;
    EntryProperties properties;
    if (!readEntryProperties(metadata, entry.properties, properties)) return false;
    if (namesNodeShader(properties)) hasNodeShaders = true;
  }
  if (!hasNodeShaders) return true;
  needsSharingLegalization = declaresSharedRecordOperation(module) || atomicOnSharedRecords(module);
  return true;
}

}  // namespace orq::ddi
