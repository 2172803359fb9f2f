// The driver constant buffers: how a pass declares a small constant buffer
// that the driver fills, at register 0 of a reserved register space, and
// loads a row of it. Shared by every pass that reads driver state.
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

/// Appends "declare signature" and a line feed unless `input` already
/// declares the function with the signature's types. False, nothing
/// appended, when it declares it with other types: the pass declines.
[[nodiscard]] bool declareOnce(std::string& declarations, std::string_view input, std::string_view function,
                               std::string_view signature);
/// Appends "type = type body" unless `input` already defines the type.
void defineTypeOnce(std::string& types, std::string_view input, std::string_view type, std::string_view body);
/// Appends the element to the signature list in item `slot` of the
/// signatures node, creating the list when it is "null".
bool appendElement(ModuleText& model, std::vector<std::string>& signatures, size_t slot,
                   std::vector<std::string>& list, const std::string& element);
/// Where a pass's added text goes: the first line of the globals,
/// declarations and functions, and the first of the attributes and metadata.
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

/// Declares the constant buffer `name` of `dwords` words in register space
/// `space` (a negative number as its 32-bit pattern) as a CBV of the single
/// entry, and appends the text that creates its handle "%" + prefix +
/// "handle" and loads `row` into "%" + prefix + "data" (set into `data`).
/// `entry` holds the items of the entry-point node; its resource item may be
/// replaced, and the caller stores it. `types` is replaced by the type
/// definitions to add, `declarations` and `code` get the declarations and
/// instructions appended; `input` is the module text they are tested
/// against. False, with the strings untouched, when the resource metadata
/// does not read, a CBV already sits in the space, or no resource ID is
/// left; metadata added before the failure stays in `model`.
bool driverConstantLoad(ModuleText& model, std::vector<std::string>& entry, std::string_view input,
                        const std::string& prefix, std::string_view name, uint32_t space, uint32_t dwords,
                        uint32_t minor, std::string& types, std::string& declarations, std::string& code,
                        std::string& data, uint32_t row);

}  // namespace orq::ddi
