// The model's rendering of a text, line by line.
#include "oracle/expected-rendering.h"

namespace orq::oracle {

std::string expectedRendering(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += line;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace orq::oracle
