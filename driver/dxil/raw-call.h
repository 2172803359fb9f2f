// dx.op call lines as text: the code part of a line, parsing and rendering a
// call, the extractvalue of its result and the value names a line references.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/module-text.h"

namespace orq::ddi {

/// A parsed dx.op call line, as views into the line it was parsed from: the
/// line must outlive the record and stay unchanged while it is read. A pass
/// that changes operands renders from its own list (rawRender).
struct RawCall {
  /// The defined value with its "%", empty for a call without result.
  std::string_view result;
  /// The return type ("float", "void", "%dx.types.ResRet.f32").
  std::string_view type;
  /// "@dx.op.name.overload" (or the quoted form "@\"dx.op....").
  std::string_view callee;
  /// Everything after the closing parenthesis (attributes, attachments).
  std::string_view suffix;
  /// The operands, each "type value", trimmed; operand 0 is the opcode.
  std::vector<std::string_view> args;
};

/// The code part of a line: the text before the comment, trimmed. A ";"
/// inside a quoted name or string does not start a comment.
std::string_view rawCode(std::string_view line);
/// The parts of a line that defines a value, as views into it: "%q", "udiv"
/// and "i32 %a, %b" of "  %q = udiv i32 %a, %b".
struct ValueDefinition {
  std::string_view result;
  std::string_view instruction;
  std::string_view operands;
  /// Everything after " = ": the instruction and its operands.
  std::string_view text;
};
/// Reads the code of a line that defines a value (a quoted result name may
/// hold " = "); false for any other line.
bool readDefinition(std::string_view code, ValueDefinition& definition);
/// The instruction of a line that defines a value: "udiv" of
/// "  %q = udiv i32 %a, %b"; empty for any other line.
std::string_view definedInstruction(std::string_view line);
/// Parses a line that calls a dx.op function. With allowQuoted the callee may
/// also be written "@\"dx.op....". `call` is untouched when the line holds no
/// dx.op callee and unspecified on any later failure.
bool rawCall(std::string_view line, RawCall& call, bool allowQuoted = false);
/// As rawCall, for the code part of a line that rawCode has already found:
/// a pass that reads every line's code does not search it for a comment twice.
bool rawCallInCode(std::string_view code, RawCall& call, bool allowQuoted = false);
/// A record parsed from a temporary string would point into freed text.
template <typename Text>
requires std::same_as<Text, std::string>
bool rawCall(Text&& line, RawCall& call, bool allowQuoted = false) = delete;
/// "  [result = ]call type callee(args)[suffix]\n"; "tail" is never written.
/// A pass that replaces a few operands passes the call's views with those
/// few pointing at its own text: nothing is copied before the render.
std::string rawRender(const RawCall& call, std::span<const std::string_view> args, std::string_view result,
                      bool keepSuffix);
std::string rawRender(const RawCall& call, const std::vector<std::string>& args, std::string_view result,
                      bool keepSuffix);
/// Recognises "%v = extractvalue <call type> <call result>, N" (N at most 4)
/// and gives the extracted value's name and N.
bool rawExtract(std::string_view line, const RawCall& call, std::string& value, std::uint32_t& index);
/// A call's return type and result name as views into the call's line: what
/// an extract of the result is recognised by, kept without copying the call.
struct RawCallResult {
  std::string_view type;
  std::string_view result;
};
/// The result of `call`, parsed from `line`, as views into the line; empty
/// views when the call has no result.
RawCallResult rawCallResult(std::string_view line, const RawCall& call);
/// rawExtract for a call known by its result alone.
bool rawExtract(std::string_view line, RawCallResult call, std::string& value, std::uint32_t& index);
/// The metadata attachments of a call's suffix (RawCall::suffix) or of an
/// instruction's code: from the first ", !" to the end, "" when there are
/// none. An attribute-group reference before them is left out, since the
/// instruction that takes over a call's result is no call.
std::string_view rawAttachments(std::string_view suffix);

namespace detail {
inline bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}
// The characters of an unquoted name, one lookup each: names are scanned on
// every line a pass reads.
inline constexpr std::array<bool, 256> kNameChars = [] {
  std::array<bool, 256> chars{};
  for (int c = 0; c < 256; ++c)
    chars[static_cast<size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                    (c >= '0' && c <= '9') || c == '$' || c == '-' || c == '.' || c == '_';
  return chars;
}();
inline bool isNameChar(char c) {
  return kNameChars[static_cast<unsigned char>(c)];
}
// One past the closing quote of the quoted text opening at `open` (a
// backslash escapes the character after it), or text.size() when unclosed.
inline size_t quotedEnd(std::string_view text, size_t open) {
  size_t i = open + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
      continue;
    }
    if (text[i] == '"') return i + 1;
    ++i;
  }
  return text.size();
}
}  // namespace detail

/// Calls f once per value name ("%x", "%\"quoted name\"", also named types
/// such as "%dx.types.Handle") in the code part of the line, in order. A "%"
/// inside a quoted name or string constant is no reference.
template <typename F>
void rawReferences(std::string_view line, F&& f) {
  std::string_view code = rawCode(line);
  // The next quote and the next "%" are found with searches of the text:
  // lines are long runs between them, which a test of every character
  // walked through one at a time.
  size_t i = 0;
  size_t quote = code.find('"');
  while (i < code.size()) {
    if (quote < i) quote = code.find('"', i);
    const size_t percent = code.find('%', i);
    if (quote < percent) {  // a quoted global name, metadata string or constant
      i = detail::quotedEnd(code, quote);
      continue;
    }
    if (percent == std::string_view::npos) return;
    i = percent;
    size_t start = i++;
    if (i < code.size() && code[i] == '"') {
      i = detail::quotedEnd(code, i);
      f(code.substr(start, i - start));
      continue;
    }
    size_t end = i;
    while (end < code.size() && detail::isNameChar(code[end])) ++end;
    if (end == i) continue;
    f(code.substr(start, end - start));
    i = end;
  }
}

/// Whether the code of the line names the value `name` (with its "%").
inline bool rawRefersTo(std::string_view line, std::string_view name) {
  bool found = false;
  rawReferences(line, [&](std::string_view reference) { found = found || reference == name; });
  return found;
}

}  // namespace orq::ddi
