// The raw UAVs a pass adds for the driver to bind, at register 0 of
// reserved register spaces: their records appended to the module's UAV
// list at IDs after the largest one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/module-views.h"

namespace orq::ddi {

/// One driver buffer: its resource name and its register space.
struct DriverUav {
  std::string_view name;
  std::int32_t space = 0;
};

/// Appends a raw UAV record (one buffer at register 0, not coherent, no
/// counter, not rasterizer-ordered) for each of `buffers`, at consecutive
/// IDs from `firstId` = the largest UAV ID + 1 (0 when there is none). The
/// UAV list, the resource tuple and "!dx.resources" are created when
/// missing; `entryResources`, the entry's resource item, must name the
/// module's resource tuple ("null" when there is none) and is replaced by
/// it, for the caller to store. `Editor` is a ModuleText or a ModuleEdits.
/// False when the entry names other resources, a UAV already sits in one of
/// the spaces, an ID would reach 0xFFFFFFFF or no node number is left; what
/// was written by then is the caller's to drop.
template <typename Editor>
bool addDriverUavs(Editor& edits, const ModuleResources& resources, std::string& entryResources,
                   std::initializer_list<DriverUav> buffers, std::uint32_t& firstId) {
  if (entryResources != (resources.node.empty() ? std::string("null") : resources.node)) return false;
  bool any = false;
  std::uint32_t largest = 0;
  for (const ResourceRecord& record : resources.records) {
    if (record.resourceClass != ResourceClass::uav) continue;
    for (const DriverUav& buffer : buffers)
      if (record.space == static_cast<std::uint32_t>(buffer.space)) return false;
    largest = any ? std::max(largest, record.id) : record.id;
    any = true;
  }
  // The new IDs stay below 0xFFFFFFFF; wrapping to 0 would alias a bound UAV.
  if (any && largest >= kNoId - buffers.size()) return false;
  firstId = any ? largest + 1 : 0;

  const size_t uav = static_cast<size_t>(ResourceClass::uav);
  std::vector<std::string> uavs;
  if (resources.lists[uav] != "null" && !edits.get(resources.lists[uav], uavs)) return false;
  std::uint32_t id = firstId;
  for (const DriverUav& buffer : buffers) {
    std::string record =
        edits.add({"i32 " + std::to_string(id++), "%struct.RWByteAddressBuffer* undef",
                   "!\"" + std::string(buffer.name) + "\"", "i32 " + std::to_string(buffer.space), "i32 0",
                   "i32 1", "i32 11", "i1 false", "i1 false", "i1 false", "null"});
    if (record.empty()) return false;
    uavs.push_back(std::move(record));
  }
  if (resources.lists[uav] != "null") {
    edits.set(resources.lists[uav], uavs);
    return true;
  }
  std::vector<std::string> lists(resources.lists.begin(), resources.lists.end());
  lists[uav] = edits.add(uavs);
  if (lists[uav].empty()) return false;
  if (resources.node.empty()) {
    entryResources = edits.add(lists);
    if (entryResources.empty()) return false;
    edits.set("!dx.resources", {entryResources});
  } else {
    edits.set(resources.node, lists);
  }
  return true;
}

}  // namespace orq::ddi
