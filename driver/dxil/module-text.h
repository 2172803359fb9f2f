// The DXIL module as editable text: lines with an index of their metadata,
// metadata tuples and typed constants, dx.op call lines, and the module-wide
// queries and clean-ups that shader passes share.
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
  uint32_t nextId = 0;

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
std::string_view trim(std::string_view text);
/// Splits a metadata tuple "!{a, b, ...}" into its trimmed elements, at commas
/// outside brackets and strings. False (elements untouched) when the text is
/// no tuple; false for unbalanced brackets or an unfinished string.
bool tuple(std::string_view text, std::vector<std::string>& elements);
/// "!{" + the elements joined by ", " + "}" (leading empty elements vanish).
std::string renderTuple(const std::vector<std::string>& elements);
/// Reads "i8 N" (0 to 255). Use the value only when the result is true.
bool value8(std::string_view text, uint32_t& value);
/// Reads "i32 N" or "i32 -N"; negatives as their two's-complement pattern.
bool value32(std::string_view text, uint32_t& value);
/// Reads "i64 N" or "i64 -N"; negatives as their two's-complement pattern.
bool value64(std::string_view text, uint64_t& value);
/// Reads a bare unsigned decimal that fits 32 bits.
bool number(std::string_view text, uint32_t& value);

/// A parsed dx.op call line.
struct RawCall {
  /// The defined value with its "%", empty for a call without result.
  std::string result;
  /// The return type ("float", "void", "%dx.types.ResRet.f32").
  std::string type;
  /// "@dx.op.name.overload" (or the quoted form "@\"dx.op....").
  std::string callee;
  /// Everything after the closing parenthesis (attributes, attachments).
  std::string suffix;
  /// The operands, each "type value", trimmed; operand 0 is the opcode.
  std::vector<std::string> args;
};

/// The code part of a line: the text before the comment, trimmed. A ";"
/// inside a quoted name or string does not start a comment.
std::string_view rawCode(std::string_view line);
/// Parses a line that calls a dx.op function. With allowQuoted the callee may
/// also be written "@\"dx.op....". `call` is untouched when the line holds no
/// dx.op callee and unspecified on any later failure.
bool rawCall(std::string_view line, RawCall& call, bool allowQuoted = false);
/// "  [result = ]call type callee(args)[suffix]\n"; "tail" is never written.
std::string rawRender(const RawCall& call, const std::vector<std::string>& args, std::string_view result,
                      bool keepSuffix);
/// Recognises "%v = extractvalue <call type> <call result>, N" (N at most 4)
/// and gives the extracted value's name and N.
bool rawExtract(std::string_view line, const RawCall& call, std::string& value, uint32_t& index);
/// The metadata attachments of a call's suffix (RawCall::suffix) or of an
/// instruction's code: from the first ", !" to the end, "" when there are
/// none. An attribute-group reference before them is left out, since the
/// instruction that takes over a call's result is no call.
std::string_view rawAttachments(std::string_view suffix);

namespace detail {
inline bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}
inline bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == '-' ||
         c == '.' || c == '_';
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
  size_t i = 0;
  while (i < code.size()) {
    char c = code[i];
    if (c == '"') {  // a quoted global name, metadata string or constant
      i = detail::quotedEnd(code, i);
      continue;
    }
    if (c != '%') {
      ++i;
      continue;
    }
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
bool shaderSignatureOrder(std::string_view text, bool output, std::vector<uint32_t>& order);
/// Whether the entry's shader flags ask for native 16-bit precision; false
/// when its properties cannot be read.
bool shaderNativeLowPrecision(const ModuleText& model, const std::vector<std::string>& entry, bool& native);
/// Grows the view-ID state's input scalar count to `count`, with zero rows
/// in the dependency table. True when there is no view-ID state.
bool extendViewState(ModuleText& model, uint32_t count);

/// Whether the module names the translator of legacy bytecode as its
/// producer.
bool convertedFromLegacy(std::string_view module);
/// For modules converted from legacy bytecode (shader model 6.0, validator
/// 1.0 to 1.5): types resource ranges as arrays, recomputes the raw-buffer
/// and UAV shader-flag bits and drops unused dx.op declarations. False when
/// the module does not qualify or cannot be read (the model is then partly
/// modified and must be discarded).
bool normalizeLegacyModule(ModuleText& model);
/// When `input` came from the legacy translator, reads a pass's rendered
/// `result` again and normalizes it as such modules are; false when that
/// fails.
bool normalizeLegacyResult(std::string_view input, std::string& result);
/// Empties the declaration lines of dx.op functions that no other line
/// calls. False only for a malformed declaration line.
bool removeUnusedDxilDeclarations(ModuleText& model);
/// Turns the variable-type text of a resource record into the type of a
/// range of `count` resources ("T* undef" becomes "[count x T]* undef"; the
/// unbounded count 0xFFFFFFFF gives 0). Unchanged for counts 0 and 1 and for
/// array types; false (unchanged) for a text it cannot read.
bool resourceRangeType(std::string& type, uint32_t count);

}  // namespace orq::ddi
