// The constant buffers a pass adds for the driver to fill, at register 0 of
// reserved register spaces: the record in the module's CBV list at the ID
// after the largest one, the handle that reads it and the load of one row.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/dxil-ops.h"
#include "driver/dxil/module-views.h"

namespace orq::ddi {

/// One driver constant buffer: its resource name, its register space (a
/// negative space is written as such) and its size in 32-bit words.
struct DriverConstantBuffer {
  std::string_view name;
  std::int32_t space = 0;
  std::uint32_t dwords = 0;
};

/// Appends the buffer's CBV record, of type `type` ("%struct.P* undef" is
/// written), at the ID after the largest CBV ID (0 when there is none). The
/// resource tuple and "!dx.resources" are created first when missing, then
/// the CBV list; `entryResources`, the entry's resource item, must name the
/// module's resource tuple ("null" when there is none) and is replaced by
/// it, for the caller to store. `Editor` is a ModuleText or a ModuleEdits.
/// False when the entry names other resources, the buffer is empty or past
/// 4 GiB, a CBV already sits in the space, no ID is left or no node number
/// is left; what was written by then is the caller's to drop.
template <typename Editor>
bool addDriverConstantRecord(Editor& edits, const ModuleResources& resources, std::string& entryResources,
                             const DriverConstantBuffer& buffer, std::string_view type, std::uint32_t& id) {
  if (buffer.dwords == 0 || buffer.dwords > kNoId / 4) return false;
  if (entryResources != (resources.node.empty() ? std::string("null") : resources.node)) return false;
  id = 0;
  for (const ResourceRecord& record : resources.records) {
    if (record.resourceClass != ResourceClass::cbuffer) continue;
    if (record.id == kNoId || record.space == static_cast<std::uint32_t>(buffer.space)) return false;
    id = std::max(id, record.id + 1);
  }
  // The largest ID + 1 may be the invalid one itself.
  if (id == kNoId) return false;

  std::vector<std::string> lists(resources.lists.begin(), resources.lists.end());
  std::string node = resources.node;
  if (node.empty()) {
    node = edits.add(lists);
    if (node.empty()) return false;
    entryResources = node;
    edits.set("!dx.resources", {node});
  }
  const size_t cbuffer = static_cast<size_t>(ResourceClass::cbuffer);
  std::vector<std::string> cbuffers;
  if (lists[cbuffer] != "null" && !edits.get(lists[cbuffer], cbuffers)) return false;
  ResourceRecord record;
  record.resourceClass = ResourceClass::cbuffer;
  record.id = id;
  record.variable = std::string(type) + "* undef";
  record.name = buffer.name;
  record.space = static_cast<std::uint32_t>(buffer.space);
  record.rangeSize = 1;
  record.sizeInBytes = 4 * buffer.dwords;
  record.properties = "null";
  std::string added = edits.add(resourceElements(record));
  if (added.empty()) return false;
  cbuffers.push_back(std::move(added));
  if (lists[cbuffer] != "null") {
    edits.set(lists[cbuffer], cbuffers);
    return true;
  }
  lists[cbuffer] = edits.add(cbuffers);
  if (lists[cbuffer].empty()) return false;
  edits.set(node, lists);
  return true;
}

/// A resource the driver binds at register 0 of a reserved space, as a
/// handle reads it: by its record ID before shader model 6.6, from its
/// binding and annotated with its properties from 6.6 on.
struct DriverBinding {
  ResourceClass resourceClass = ResourceClass::cbuffer;
  std::uint32_t id = 0;
  std::int32_t space = 0;
  bool fromBinding = false;
  /// The two words of the annotation's %dx.types.ResourceProperties.
  std::uint32_t properties[2] = {0, 0};
};

/// The instruction lines (each ending in a line feed) that define `handle`;
/// from a binding the handle before its annotation is `unannotated`.
std::string driverHandleCode(const DriverBinding& binding, std::string_view handle,
                             std::string_view unannotated);

/// A row of a driver constant buffer as the load code reads it: "%" +
/// prefix + "handle" and "%" + prefix + "data" (the row's
/// %dx.types.CBufRet.i32), and the lines that define them.
struct DriverConstantLoad {
  std::string handle;
  std::string data;
  std::string code;
};

/// The load of row `row` of the bound buffer under the prefix's names.
void driverConstantCode(const DriverBinding& binding, std::string_view prefix, std::uint32_t row,
                        DriverConstantLoad& load);

/// The buffer's record (as addDriverConstantRecord, its type
/// "%struct." + prefix + "Constants" of `dwords` i32), the types and dx.op
/// declarations the load needs, and the code that loads row `row`, for a
/// module of shader model 6.`minor`. `Editor` is a ModuleEdits, or what
/// offers its get, set, add, declare and defineType. False as
/// addDriverConstantRecord.
template <typename Editor>
bool addDriverConstants(Editor& edits, const ModuleResources& resources, std::string& entryResources,
                        const DriverConstantBuffer& buffer, std::string_view prefix, std::uint32_t minor,
                        std::uint32_t row, DriverConstantLoad& load) {
  const std::string type = "%struct." + std::string(prefix) + "Constants";
  std::uint32_t id = 0;
  if (!addDriverConstantRecord(edits, resources, entryResources, buffer, type, id)) return false;
  std::string words = "{ i32";
  for (std::uint32_t k = 1; k < buffer.dwords; ++k) words += ", i32";
  words += " }";
  edits.defineType(type, words);
  edits.defineType("%dx.types.Handle", "{ i8* }");
  edits.defineType("%dx.types.CBufRet.i32", "{ i32, i32, i32, i32 }");
  const bool fromBinding = minor >= kBindingHandleMinor;
  auto declare = [&](DxilOp op, std::string_view overload) {
    edits.declare(dxilCallee(op, overload), dxilDeclaration(op, overload));
  };
  if (fromBinding) {
    edits.defineType("%dx.types.ResBind", "{ i32, i32, i32, i8 }");
    edits.defineType("%dx.types.ResourceProperties", "{ i32, i32 }");
    declare(DxilOp::CreateHandleFromBinding, "");
    declare(DxilOp::AnnotateHandle, "");
  } else {
    declare(DxilOp::CreateHandle, "");
  }
  declare(DxilOp::CBufferLoadLegacy, "i32");
  DriverBinding binding;
  binding.id = id;
  binding.space = buffer.space;
  binding.fromBinding = fromBinding;
  binding.properties[0] = numberOf(ResourceKind::cbuffer);
  binding.properties[1] = 4 * buffer.dwords;
  driverConstantCode(binding, prefix, row, load);
  return true;
}

}  // namespace orq::ddi
