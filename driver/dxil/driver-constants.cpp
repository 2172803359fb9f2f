// Driver constant buffers: the CBV record, the load's types and declarations,
// and the handle creation in the form the shader model reads.
#include "driver/dxil/driver-constants.h"

#include <algorithm>
#include <vector>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/module-edits.h"

namespace orq::ddi {

namespace {

constexpr uint32_t kNoId = 0xFFFFFFFFu;
// The first shader model minor version whose handles come from a binding
// and an annotation rather than from createHandle.
constexpr uint32_t kBindingHandleMinor = 6;

// Adds the CBV record to the entry's resources; gives its id.
bool addConstantsRecord(ModuleEdits& edits, const MetadataIndex& metadata, EntryPoint& entry,
                        const std::string& type, const DriverConstants& buffer, uint32_t& id) {
  ModuleResources resources;
  if (!readResources(metadata, resources)) return false;
  std::string& listed = entry.elements[kEntryResources];
  std::vector<std::string> lists(resources.lists.begin(), resources.lists.end());
  if (resources.node.empty()) {
    if (listed != "null") return false;
    std::string node = edits.add(lists);
    if (node.empty()) return false;
    listed = node;
    edits.set("!dx.resources", {node});
  } else if (resources.node != listed) {
    return false;
  }
  id = 0;
  for (const ResourceRecord& record : resources.records) {
    if (record.resourceClass != ResourceClass::cbuffer) continue;
    if (record.id == kNoId || record.space == static_cast<uint32_t>(buffer.space)) return false;
    id = std::max(id, record.id + 1);
  }
  // The largest id + 1 may be the invalid one itself.
  if (id == kNoId) return false;
  const size_t cbuffer = static_cast<size_t>(ResourceClass::cbuffer);
  std::vector<std::string> cbuffers;
  if (lists[cbuffer] != "null" && !metadata.get(lists[cbuffer], cbuffers)) return false;
  std::string record = edits.add({integerOperand("i32", id), type + "* undef", metadataString(buffer.name),
                                  "i32 " + std::to_string(buffer.space), "i32 0", "i32 1",
                                  integerOperand("i32", 4 * buffer.dwords), "null"});
  if (record.empty()) return false;
  cbuffers.push_back(std::move(record));
  if (lists[cbuffer] != "null") {
    edits.set(lists[cbuffer], cbuffers);
    return true;
  }
  lists[cbuffer] = edits.add(cbuffers);
  if (lists[cbuffer].empty()) return false;
  edits.set(listed, lists);
  return true;
}

}  // namespace

bool addDriverConstants(ModuleEdits& edits, const MetadataIndex& metadata, EntryPoint& entry,
                        const ShaderModel& model, std::string_view prefix, const DriverConstants& buffer,
                        uint32_t row, DriverConstantLoad& load) {
  if (buffer.dwords == 0 || buffer.dwords > kNoId / 4) return false;
  const std::string type = "%struct." + std::string(prefix) + "Constants";
  uint32_t id = 0;
  if (!addConstantsRecord(edits, metadata, entry, type, buffer, id)) return false;

  std::string body = "{ i32";
  for (uint32_t k = 1; k < buffer.dwords; ++k) body += ", i32";
  body += " }";
  edits.defineType(type, body);
  edits.defineType("%dx.types.Handle", "{ i8* }");
  edits.defineType("%dx.types.CBufRet.i32", "{ i32, i32, i32, i32 }");
  const bool fromBinding = model.minor >= kBindingHandleMinor;
  if (fromBinding) {
    edits.defineType("%dx.types.ResBind", "{ i32, i32, i32, i8 }");
    edits.defineType("%dx.types.ResourceProperties", "{ i32, i32 }");
    declareDxilOp(edits, DxilOp::CreateHandleFromBinding, "");
    declareDxilOp(edits, DxilOp::AnnotateHandle, "");
  } else {
    declareDxilOp(edits, DxilOp::CreateHandle, "");
  }
  declareDxilOp(edits, DxilOp::CBufferLoadLegacy, "i32");

  const std::string cbufferClass = integerOperand("i8", numberOf(ResourceClass::cbuffer));
  const std::string handle = "%" + std::string(prefix) + "handle";
  load.data = "%" + std::string(prefix) + "data";
  load.code.clear();
  auto line = [&](std::string text) {
    load.code += "  ";
    load.code += text;
    load.code += '\n';
  };
  if (fromBinding) {
    const std::string unannotated = "%" + std::string(prefix) + "unannotated";
    line(dxilCallText(
        DxilOp::CreateHandleFromBinding, "", "%dx.types.Handle", unannotated,
        {"%dx.types.ResBind { i32 0, i32 0, i32 " + std::to_string(buffer.space) + ", " + cbufferClass + " }",
         "i32 0", "i1 false"}));
    line(dxilCallText(
        DxilOp::AnnotateHandle, "", "%dx.types.Handle", handle,
        {"%dx.types.Handle " + unannotated, "%dx.types.ResourceProperties { " +
                                                integerOperand("i32", numberOf(ResourceKind::cbuffer)) +
                                                ", " + integerOperand("i32", 4 * buffer.dwords) + " }"}));
  } else {
    line(dxilCallText(DxilOp::CreateHandle, "", "%dx.types.Handle", handle,
                      {cbufferClass, integerOperand("i32", id), "i32 0", "i1 false"}));
  }
  line(dxilCallText(DxilOp::CBufferLoadLegacy, "i32", "%dx.types.CBufRet.i32", load.data,
                    {"%dx.types.Handle " + handle, integerOperand("i32", row)}));
  return true;
}

}  // namespace orq::ddi
