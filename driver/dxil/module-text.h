// The DXIL module as editable text: lines with an index of their metadata,
// metadata tuples and typed constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orq::ddi {

/// A module's LLVM assembly text as lines plus an index of metadata lines.
/// Removed lines stay as empty strings so line numbers never shift; new
/// metadata nodes are appended at the end. Render by writing every line
/// followed by "\n" (render() does that).
struct ModuleText {
  /// The lines in text order, without their line terminators.
  std::vector<std::string> lines;
  /// Metadata name ("!dx.entryPoints", "!12") to the first line defining it.
  std::map<std::string, size_t, std::less<>> index;
  /// The next free metadata number, handed out by add().
  std::uint32_t nextId = 0;

  ModuleText() = default;
  /// Splits the text at line feeds (one carriage return before a line feed
  /// is dropped) and indexes the lines that define metadata.
  explicit ModuleText(std::string_view text);
  ModuleText(const ModuleText&) = default;
  ModuleText& operator=(const ModuleText&) = default;
  /// Moves leave the source empty (no lines, no index, nextId 0).
  ModuleText(ModuleText&& other) noexcept;
  ModuleText& operator=(ModuleText&& other) noexcept;
  ~ModuleText() = default;

  /// Reads the tuple defined by the metadata line `name`; false when the name
  /// is not indexed or its value is not a plain tuple ("distinct" is not).
  bool get(std::string_view name, std::vector<std::string>& elements) const;
  /// Writes `name = !{elements}`: replaces the indexed line in place, or
  /// appends a new line and indexes it. Never changes nextId.
  void set(std::string name, const std::vector<std::string>& elements);
  /// True when a metadata line defines `name`.
  bool has(std::string_view name) const;
  /// Appends a new numbered node holding the elements; returns its name "!N",
  /// N being nextId or, past numbers already defined, the next free one.
  /// Returns "" and writes nothing when no number below 4294967295 is left:
  /// numbers never wrap round to nodes the module already has.
  std::string add(const std::vector<std::string>& elements);
  /// The module text: every line followed by "\n".
  std::string render() const;
};

/// The text without leading and trailing blanks (space, tab, carriage return).
/// Inline: the readers trim every operand and element they cut.
inline std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}
/// Splits a metadata tuple "!{a, b, ...}" into its trimmed elements, at commas
/// outside brackets and strings. False (elements untouched) when the text is
/// no tuple; false for unbalanced brackets or an unfinished string.
bool tuple(std::string_view text, std::vector<std::string>& elements);
/// "!{" + the elements joined by ", " + "}" (leading empty elements vanish).
std::string renderTuple(const std::vector<std::string>& elements);
/// Reads "i8 N" (0 to 255). Use the value only when the result is true.
bool value8(std::string_view text, std::uint32_t& value);
/// Reads "i32 N" or "i32 -N"; negatives as their two's-complement pattern.
bool value32(std::string_view text, std::uint32_t& value);
/// Reads "i64 N" or "i64 -N"; negatives as their two's-complement pattern.
bool value64(std::string_view text, std::uint64_t& value);
/// Reads a bare unsigned decimal that fits 32 bits.
bool number(std::string_view text, std::uint32_t& value);

}  // namespace orq::ddi
