// The model's rendering of a text, line by line.
#include "oracle/expected-rendering.h"

#include "oracle/lines.h"

namespace orq::oracle {

std::string expectedRendering(std::string_view text) {
  return detail::mapLines(text, [](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  });
}

}  // namespace orq::oracle
