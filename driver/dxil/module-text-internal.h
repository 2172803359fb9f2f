// Helpers shared by the toolkit's source files and the passes built on it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/module-text.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi::detail {

// The characters a scan of an operand list or tuple must look at: quotes,
// brackets and commas; every other character is skipped by one lookup.
inline constexpr std::array<bool, 256> kListStops = [] {
  std::array<bool, 256> stops{};
  for (char c : std::string_view("\"()[]{}<>,")) stops[static_cast<unsigned char>(c)] = true;
  return stops;
}();

inline bool isListStop(char c) {
  return kListStops[static_cast<unsigned char>(c)];
}

/// Where the first list stop at or after `from` lies, or the text's size.
/// The runs between stops are most of every operand list a pass reads:
/// they are passed over four characters to a test.
inline size_t nextListStop(std::string_view text, size_t from) {
  const char* const p = text.data();
  const size_t n = text.size();
  // As numbers, so that the four tests are or-ed without a branch each.
  const auto stops = [p](size_t at) { return unsigned{kListStops[static_cast<unsigned char>(p[at])]}; };
  size_t i = from;
  while (i + 4 <= n && (stops(i) | stops(i + 1) | stops(i + 2) | stops(i + 3)) == 0) i += 4;
  while (i < n && !stops(i)) ++i;
  return i;
}

// One comparison of the bytes, called on nearly every line a pass reads.
inline bool startsWith(std::string_view text, std::string_view prefix) {
  return prefix.empty() ||
         (text.size() >= prefix.size() && std::memcmp(text.data(), prefix.data(), prefix.size()) == 0);
}

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

inline bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The text after `prefix` ("i32" after "i" is "32"); false when the text
// does not start with it.
inline bool afterPrefix(std::string_view text, std::string_view prefix, std::string_view& rest) {
  if (!startsWith(text, prefix)) return false;
  rest = text.substr(prefix.size());
  return true;
}

// The text between `open` at its start and `close` at its end ("!{ a }" in
// "!{" and "}" is " a "); false when it is not so enclosed.
inline bool enclosed(std::string_view text, std::string_view open, std::string_view close,
                     std::string_view& inner) {
  if (text.size() < open.size() + close.size() || !startsWith(text, open) || !endsWith(text, close))
    return false;
  inner = text.substr(open.size(), text.size() - open.size() - close.size());
  return true;
}

inline size_t skipBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() && isBlank(text[pos])) ++pos;
  return pos;
}

enum class Digits {
  none,
  overflow,
  read
};

// Reads decimal digits from `pos` into a value no larger than `limit`,
// advancing `pos` past them. Overflow leaves `pos` where the digit that did
// not fit was.
inline Digits readDigits(std::string_view text, size_t& pos, std::uint64_t limit, std::uint64_t& value) {
  std::uint64_t v = 0;
  size_t start = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    unsigned d = static_cast<unsigned>(text[pos] - '0');
    if (v > (limit - d) / 10) return Digits::overflow;
    v = v * 10 + d;
    ++pos;
  }
  if (pos == start) return Digits::none;
  value = v;
  return Digits::read;
}

// Calls f with each line of the text as ModuleText splits a module: at line
// feeds, one carriage return before a line feed dropped, a final line feed
// adding no empty line.
template <typename F>
void forEachLine(std::string_view text, F&& f) {
  size_t start = 0;
  while (start < text.size()) {
    const char* found = static_cast<const char*>(std::memchr(text.data() + start, '\n', text.size() - start));
    size_t end = found ? static_cast<size_t>(found - text.data()) : text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    start = end + 1;
  }
}

// Appends lines [first, stop) to out, each followed by "\n". They are
// copied into place in pieces of about a kilobyte: growing the text fills
// the new part with zeros first, which for so small a piece takes a few
// vector stores, and the piece is still in cache when its lines overwrite
// it; appending line by line costs more per line.
inline void appendLines(std::string& out, const std::vector<std::string>& lines, size_t first, size_t stop) {
  constexpr size_t kPiece = 1024;  // bytes
  for (size_t n = first; n < stop;) {
    size_t end = n, bytes = 0;
    while (end < stop && bytes < kPiece) bytes += lines[end++].size() + 1;
    const size_t at = out.size();
    out.resize(at + bytes);
    char* to = out.data() + at;
    for (; n < end; ++n) {
      std::memcpy(to, lines[n].data(), lines[n].size());
      to += lines[n].size();
      *to++ = '\n';
    }
  }
}

// The name a "define" or "declare" code gives its function: the "@" token
// before its parameter list, quoted or plain; empty when there is none.
inline std::string_view definedName(std::string_view code) {
  size_t at = code.find('@');
  if (at == std::string_view::npos || at + 1 >= code.size()) return {};
  if (code[at + 1] == '"') return code.substr(at, quotedEnd(code, at + 1) - at);
  size_t end = at + 1;
  while (end < code.size() && isNameChar(code[end])) ++end;
  return code.substr(at, end - at);
}

// The name a global's or a named type's definition defines: the "@" or
// "%" token that opens the code, quoted or plain, when " = " follows it;
// empty for any other code.
inline std::string_view definedSymbol(std::string_view code) {
  if (code.size() < 2 || (code[0] != '@' && code[0] != '%')) return {};
  size_t end = 1;
  if (code[1] == '"') {
    end = quotedEnd(code, 1);
  } else {
    while (end < code.size() && isNameChar(code[end])) ++end;
  }
  if (end == 1 || code.substr(end, 3) != " = ") return {};
  return code.substr(0, end);
}

// The name a metadata definition line defines: the text before its first
// " = ", for a line that starts with "!"; empty for any other line.
inline std::string_view metadataName(std::string_view line) {
  if (line.size() < 3 || line[0] != '!') return {};
  size_t equals = line.find(" = ");
  return equals == std::string_view::npos ? std::string_view{} : line.substr(0, equals);
}

// Keeps nextId past a numbered node's number ("!12" raises it to 13). The
// number 4294967295 cannot be passed and leaves it alone.
inline void raiseNextId(std::uint32_t& nextId, std::string_view name) {
  std::uint32_t id = 0;
  std::string_view digits;
  if (afterPrefix(name, "!", digits) && number(digits, id) && id != UINT32_MAX && id + 1 > nextId)
    nextId = id + 1;
}

// Splits the inside of a tuple (the text between "!{" and "}") into trimmed
// elements at top-level commas, which replace the vector's contents. False
// for unbalanced brackets or an unfinished string (the vector is then
// unspecified).
bool splitElements(std::string_view inner, std::vector<std::string>& elements);
/// The same as views into `inner`, which replace the vector's contents.
bool splitElements(std::string_view inner, std::vector<std::string_view>& elements);
/// The same as views into `inner`, written to `elements` without allocating
/// (the count in `count`); false as well when there are more elements than
/// `elements` holds.
bool splitElements(std::string_view inner, std::span<std::string_view> elements, size_t& count);

}  // namespace orq::ddi::detail
