// Line-by-line rewriting of a text, shared by the oracles that must keep the
// caller's line numbers.
#pragma once

#include <string>
#include <string_view>

namespace orq::oracle::detail {

/// The text rebuilt line by line: each line (without its line feed) becomes
/// what `map` returns for it, ended by one line feed, the last line too. An
/// empty text stays empty.
template <typename Map>
std::string mapLines(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size() + 1);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out += map(text.substr(start, end - start));
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace orq::oracle::detail
