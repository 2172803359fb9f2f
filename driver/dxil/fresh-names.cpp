// Fresh names, quoting and escapes as LLVM's assembler reads them.
#include "driver/dxil/fresh-names.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the text between the quotes as LLVM's printer writes it: bytes
// that are not printable ASCII, the quote and the backslash become a
// backslash and two upper-case hexadecimal digits.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
      out.push_back(c);
      continue;
    }
    out.push_back('\\');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
}

// The name as LLVM reads it after its sigil: as it is, or quoted.
std::string spelledName(std::string_view sigil, std::string_view name) {
  std::string out(sigil);
  if (isPlainName(name)) return out.append(name);
  out.push_back('"');
  appendEscaped(out, name);
  out.push_back('"');
  return out;
}

// Appends to `decoded`, one per line, what the quoted texts of the line mean
// when they contain escapes; other quoted texts are in the module text as
// they are read. An escape that does not decode is kept as written.
void appendDecodedQuotes(std::string_view line, std::string& decoded) {
  size_t open = line.find('"');
  while (open != std::string_view::npos) {
    size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) close = line.size();
    std::string_view inner = line.substr(open + 1, close - open - 1);
    if (inner.find('\\') != std::string_view::npos) {
      for (size_t i = 0; i < inner.size(); ++i) {
        int high = inner[i] == '\\' && i + 2 < inner.size() ? hexValue(inner[i + 1]) : -1;
        int low = high >= 0 ? hexValue(inner[i + 2]) : -1;
        if (low < 0) {
          decoded.push_back(inner[i]);
          continue;
        }
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
      }
      decoded.push_back('\n');
    }
    if (close >= line.size()) break;
    open = line.find('"', close + 1);
  }
}

}  // namespace

bool isPlainName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!detail::isNameChar(c)) return false;
  return true;
}

std::string localName(std::string_view name) {
  return spelledName("%", name);
}

std::string globalName(std::string_view name) {
  return spelledName("@", name);
}

std::string labelLine(std::string_view name) {
  return spelledName("", name) + ":";
}

std::string metadataString(std::string_view text) {
  std::string out = "!\"";
  appendEscaped(out, text);
  out.push_back('"');
  return out;
}

bool unescapeQuoted(std::string_view quoted, std::string& text) {
  text.clear();
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\') {
      text.push_back(quoted[i]);
      continue;
    }
    if (quoted.size() - i < 3) return false;
    int high = hexValue(quoted[i + 1]);
    int low = hexValue(quoted[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    text.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

std::string uniquePrefix(std::string_view moduleText, std::string_view base) {
  // A name may be spelled with escapes ("orq\2Eidiv.0" is orq.idiv.0), so
  // the candidate must be absent from the decoded quoted texts too. Only
  // lines holding a backslash can spell one.
  std::string decoded;
  const char* begin = moduleText.data();
  const char* end = begin + moduleText.size();
  for (const char* at = begin; at < end;) {
    const char* slash = static_cast<const char*>(std::memchr(at, '\\', end - at));
    if (!slash) break;
    const char* lineStart = slash;
    while (lineStart > begin && lineStart[-1] != '\n') --lineStart;
    const char* lineEnd = static_cast<const char*>(std::memchr(slash, '\n', end - slash));
    if (!lineEnd) lineEnd = end;
    appendDecodedQuotes(std::string_view(lineStart, lineEnd - lineStart), decoded);
    at = lineEnd;
  }

  const std::size_t letters =
      std::max(lettersToAbsent(moduleText, base, 'x'), lettersToAbsent(decoded, base, 'x'));
  return std::string(base).append(letters, 'x');
}

std::size_t lettersToAbsent(std::string_view text, std::string_view base, char letter, bool ignoreCase) {
  auto same = [ignoreCase](char a, char b) {
    return ignoreCase
               ? std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b))
               : a == b;
  };
  // The exact search skips by the base's length: a plain find stops at every
  // "%" or "o" of a whole module, where a prefix starts. Only the case-blind
  // one, over short semantic names, compares by predicate.
  const std::boyer_moore_horspool_searcher exact(base.begin(), base.end());
  auto next = [&](std::size_t from) -> std::size_t {
    if (!ignoreCase) {
      if (base.empty()) return from <= text.size() ? from : std::string_view::npos;
      const auto at = exact(text.begin() + static_cast<std::ptrdiff_t>(from), text.end()).first;
      return at == text.end() ? std::string_view::npos : static_cast<std::size_t>(at - text.begin());
    }
    auto at = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), base.begin(),
                          base.end(), same);
    return at == text.end() ? std::string_view::npos : static_cast<std::size_t>(at - text.begin());
  };
  // base + letter*k occurs exactly where an occurrence of base is followed
  // by at least k letters, so one more than the longest such run is the
  // shortest absent lengthening. Runs of overlapping occurrences end at the
  // same place, which the scan remembers instead of walking the run again.
  std::size_t letters = 0;
  std::size_t runEnd = 0;
  for (std::size_t at = next(0); at != std::string_view::npos && at < text.size(); at = next(at + 1)) {
    const std::size_t start = at + base.size();
    std::size_t end = std::max(start, runEnd);
    while (end < text.size() && same(text[end], letter)) ++end;
    letters = std::max(letters, end - start + 1);
    runEnd = end;
  }
  return letters;
}

FreshNames::FreshNames(std::string_view moduleText, std::string_view base)
    : prefix_(uniquePrefix(moduleText, base)) {}

}  // namespace orq::ddi
