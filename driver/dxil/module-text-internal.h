// Helpers shared by the toolkit's source files and the passes built on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/module-text.h"

namespace orq::ddi::detail {

inline bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

inline bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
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
inline Digits readDigits(std::string_view text, size_t& pos, uint64_t limit, uint64_t& value) {
  uint64_t v = 0;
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

// Splits the inside of a tuple (the text between "!{" and "}") into trimmed
// elements at top-level commas. False for unbalanced brackets or an
// unfinished string.
bool splitElements(std::string_view inner, std::vector<std::string>& elements);

}  // namespace orq::ddi::detail
