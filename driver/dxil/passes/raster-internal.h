// What the view-instancing, stream-output and mesh cull-distance passes
// still read from the former raster family kit, until they speak the
// toolkit: the driver constant buffer written into a ModuleText, the
// declaration and insertion helpers, and two limits. The raster passes use
// driver/dxil/driver-constants.h and ModuleEdits instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"

namespace orq::ddi {

inline constexpr uint32_t kInvalidId = 0xFFFFFFFFu;
inline constexpr uint32_t kSignatureRowCount = 32;

using detail::contains;

/// Appends "declare signature" and a line feed unless `input` already names
/// the function followed by "(".
void declareOnce(std::string& declarations, std::string_view input, std::string_view function,
                 std::string_view signature);
/// Where a pass's added text goes (readLayout's firstGlobal and
/// firstMetadata); false when either is missing.
bool insertionPoints(const ModuleText& model, size_t& typesAt, size_t& declarationsAt);

/// Calls `edit(line, code)` for each line of the body of the function that
/// the entry-point element `function` names ("void ()* @main"), with the
/// line's code part: labels, blank and comment lines are skipped. `edit` may
/// rewrite the line it is given; when it returns false the walk stops. False
/// when `function` names no function or `edit` failed.
template <typename F>
bool forEachEntryLine(ModuleText& model, std::string_view function, F&& edit) {
  const size_t at = function.find('@');
  if (at == std::string_view::npos) return false;
  const std::string opening = std::string(function.substr(at)) + "(";
  bool inside = false;
  for (std::string& line : model.lines) {
    std::string_view code = rawCode(line);
    if (code.starts_with("define ")) {
      inside = code.find(opening) != std::string_view::npos;
      continue;
    }
    if (!inside || code.empty() || code.back() == ':') continue;
    if (code == "}") {
      inside = false;
      continue;
    }
    if (!edit(line, code)) return false;
  }
  return true;
}

/// addDriverConstants (driver-constants.h) written into the model: the
/// records in place, the types and declarations the module lacks appended
/// to `types` (which is replaced) and `declarations`, the load code to
/// `code`. `entry` holds the items of the entry-point node, whose resource
/// item the caller stores.
bool driverConstantLoad(ModuleText& model, std::vector<std::string>& entry, std::string_view input,
                        const std::string& prefix, std::string_view name, uint32_t space, uint32_t dwords,
                        uint32_t minor, std::string& types, std::string& declarations, std::string& code,
                        std::string& data, uint32_t row);

}  // namespace orq::ddi
