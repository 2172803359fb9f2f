// Driver constant buffers: the record, the declarations and the load.
#include "driver/dxil/driver-constants.h"

#include <algorithm>
#include <vector>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/module-edits.h"

namespace orq::ddi {

namespace {

constexpr uint32_t kNoId = 0xFFFFFFFFu;
constexpr size_t kCbufferList = static_cast<size_t>(ResourceClass::cbuffer);

// The ID after the largest constant buffer's; false when one already sits
// in the space or the next ID would be the invalid one.
bool nextCbufferId(const ModuleResources& resources, int32_t space, uint32_t& id) {
  id = 0;
  for (const ResourceRecord& record : resources.records) {
    if (record.resourceClass != ResourceClass::cbuffer) continue;
    if (record.id == kNoId || record.space == static_cast<uint32_t>(space)) return false;
    id = std::max(id, record.id + 1);
  }
  // The largest ID + 1 may be the invalid one itself.
  return id != kNoId;
}

// The record joins the constant-buffer list; the list, the resource tuple
// and "!dx.resources" are made as needed, the tuple first so that the
// record follows it.
bool addRecord(ModuleEdits& edits, const ModuleResources& resources, std::string& entryResources,
               const std::vector<std::string>& record) {
  std::vector<std::string> lists(resources.lists.begin(), resources.lists.end());
  std::string tuple = resources.node;
  if (tuple.empty()) {
    tuple = edits.add(lists);
    if (tuple.empty()) return false;
    entryResources = tuple;
    edits.set("!dx.resources", {tuple});
  }
  std::vector<std::string> cbuffers;
  const std::string& list = lists[kCbufferList];
  if (list != "null" && !edits.get(list, cbuffers)) return false;
  std::string node = edits.add(record);
  if (node.empty()) return false;
  cbuffers.push_back(std::move(node));
  if (list != "null") {
    edits.set(list, cbuffers);
    return true;
  }
  lists[kCbufferList] = edits.add(cbuffers);
  if (lists[kCbufferList].empty()) return false;
  edits.set(tuple, lists);
  return true;
}

// The struct type of `dwords` words: "{ i32, i32 }".
std::string wordsType(uint32_t dwords) {
  std::string body = "{ i32";
  for (uint32_t k = 1; k < dwords; ++k) body += ", i32";
  return body + " }";
}

std::string structType(std::string_view prefix) {
  return "%struct." + std::string(prefix) + "Constants";
}

std::string spaceOperand(const DriverConstants& buffer) {
  return "i32 " + std::to_string(buffer.space);
}

}  // namespace

bool addDriverConstants(ModuleEdits& edits, const ModuleResources& resources, std::string& entryResources,
                        std::string_view prefix, const DriverConstants& buffer, uint32_t& id) {
  if (buffer.dwords == 0 || buffer.dwords > kNoId / 4) return false;
  if (entryResources != (resources.node.empty() ? std::string("null") : resources.node)) return false;
  if (!nextCbufferId(resources, buffer.space, id)) return false;
  return addRecord(
      edits, resources, entryResources,
      {integerOperand("i32", id), structType(prefix) + "* undef", metadataString(buffer.name),
       spaceOperand(buffer), "i32 0", "i32 1", integerOperand("i32", 4 * buffer.dwords), "null"});
}

bool loadDriverConstants(ModuleEdits& edits, std::string_view prefix, const DriverConstants& buffer,
                         uint32_t id, uint32_t shaderModelMinor, uint32_t row, DriverConstantLoad& load) {
  const std::string type = structType(prefix);
  const uint32_t bytes = 4 * buffer.dwords;
  const std::string space = spaceOperand(buffer);
  edits.defineType(type, wordsType(buffer.dwords));
  edits.defineType("%dx.types.Handle", "{ i8* }");
  edits.defineType("%dx.types.CBufRet.i32", "{ i32, i32, i32, i32 }");
  // Shader model 6.6 creates handles from bindings and annotates them.
  const bool fromBinding = shaderModelMinor >= 6;
  if (fromBinding) {
    edits.defineType("%dx.types.ResBind", "{ i32, i32, i32, i8 }");
    edits.defineType("%dx.types.ResourceProperties", "{ i32, i32 }");
    if (!declareDxilOp(edits, DxilOp::CreateHandleFromBinding, "") ||
        !declareDxilOp(edits, DxilOp::AnnotateHandle, ""))
      return false;
  } else if (!declareDxilOp(edits, DxilOp::CreateHandle, "")) {
    return false;
  }
  if (!declareDxilOp(edits, DxilOp::CBufferLoadLegacy, "i32")) return false;

  const std::string cbufferClass = integerOperand("i8", numberOf(ResourceClass::cbuffer));
  load.data = "%" + std::string(prefix) + "data";
  load.handle = "%" + std::string(prefix) + "handle";
  load.code.clear();
  if (fromBinding) {
    const std::string unannotated = "%" + std::string(prefix) + "unannotated";
    const std::string binding = "%dx.types.ResBind { i32 0, i32 0, " + space + ", " + cbufferClass + " }";
    const std::string properties = "%dx.types.ResourceProperties { " +
                                   integerOperand("i32", numberOf(ResourceKind::cbuffer)) + ", " +
                                   integerOperand("i32", bytes) + " }";
    load.code += "  " +
                 dxilCallText(DxilOp::CreateHandleFromBinding, "", "%dx.types.Handle", unannotated,
                              {binding, "i32 0", "i1 false"}) +
                 "\n";
    load.code += "  " +
                 dxilCallText(DxilOp::AnnotateHandle, "", "%dx.types.Handle", load.handle,
                              {"%dx.types.Handle " + unannotated, properties}) +
                 "\n";
  } else {
    load.code += "  " +
                 dxilCallText(DxilOp::CreateHandle, "", "%dx.types.Handle", load.handle,
                              {cbufferClass, integerOperand("i32", id), "i32 0", "i1 false"}) +
                 "\n";
  }
  load.code += "  " +
               dxilCallText(DxilOp::CBufferLoadLegacy, "i32", "%dx.types.CBufRet.i32", load.data,
                            {"%dx.types.Handle " + load.handle, integerOperand("i32", row)}) +
               "\n";
  return true;
}

}  // namespace orq::ddi
