// Small helpers the feature legalization passes share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/dxil/module-text.h"

namespace orq::ddi::feature {

/// The metadata attachments of a call's suffix: from its first ", !" to the
/// end ("" when it has none). An attribute-group reference before them is
/// dropped, since the instruction that takes over the result is no call.
inline std::string_view attachments(std::string_view suffix) {
  size_t at = suffix.find(", !");
  return at == std::string_view::npos ? std::string_view() : suffix.substr(at);
}

/// Whether the code of the line names the value `name` (with its "%").
inline bool refersTo(std::string_view line, std::string_view name) {
  bool found = false;
  rawReferences(line, [&](std::string_view reference) { found = found || reference == name; });
  return found;
}

/// The operand of a typed argument: "i32 %a" gives "%a".
inline std::string_view operandOf(std::string_view argument) {
  size_t blank = argument.find(' ');
  return blank == std::string_view::npos ? std::string_view() : trim(argument.substr(blank + 1));
}

/// The decimal text of a number.
inline std::string decimal(uint64_t value) {
  return std::to_string(value);
}

/// Whether the text opens a function body ("define ...").
inline bool opensFunction(std::string_view line) {
  return rawCode(line).substr(0, 7) == "define ";
}

/// Whether the line closes a function body (its code is exactly "}").
inline bool closesFunction(std::string_view line) {
  return rawCode(line) == "}";
}

/// Reads the one-element named tuple `name` whose element names a node,
/// and that node's elements.
inline bool namedNode(const ModuleText& model, std::string_view name, std::vector<std::string>& node) {
  std::vector<std::string> list;
  return model.get(name, list) && list.size() == 1 && model.get(list[0], node);
}

}  // namespace orq::ddi::feature
