// Module-wide questions the passes share: attribute groups, the entry
// point's name, signature order, native low precision and the view-ID
// state's input count.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/module-text.h"

namespace orq::ddi {

/// Attribute group names ("#0").
using AttributeGroups = std::set<std::string, std::less<>>;
/// For the code of an "attributes #N = { ... }" line that carries
/// `attribute` ("\"fp32-denorm-mode\"=\"ftz\""): the group's name "#N";
/// empty for any other line.
std::string_view attributeGroupWith(std::string_view code, std::string_view attribute);
/// Whether the code of a define line gives its function `attribute`:
/// written inline, or in the last attribute group it names, one of
/// `groups` (the attributeGroupWith names of the module).
bool functionHasAttribute(std::string_view code, std::string_view attribute, const AttributeGroups& groups);

/// The entry function's name from "!dx.entryPoints", its escapes decoded.
bool shaderEntryPointName(std::string_view text, std::string& name);
/// For every occupied row of the input (or output) signature, in signature
/// order: row * 16 + (component mask << start column). False when no value
/// was produced or an element is malformed.
bool shaderSignatureOrder(std::string_view text, bool output, std::vector<std::uint32_t>& order);
/// Whether the entry's shader flags ask for native 16-bit precision; false
/// when its properties cannot be read.
bool shaderNativeLowPrecision(const ModuleText& model, const std::vector<std::string>& entry, bool& native);
/// Grows the view-ID state's input scalar count to `count`, with zero rows
/// in the dependency table. True when there is no view-ID state.
bool extendViewState(ModuleText& model, std::uint32_t count);

}  // namespace orq::ddi
