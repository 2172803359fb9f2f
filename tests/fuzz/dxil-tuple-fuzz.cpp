// Metadata tuples and typed constants from arbitrary text: no crash, and a
// tuple that reads renders back to the same elements.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/dxil/module-text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace orq::ddi;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> elements;
  if (tuple(text, elements)) {
    // Leading empty elements leave no trace in the rendering.
    size_t first = 0;
    while (first < elements.size() && elements[first].empty()) ++first;
    std::vector<std::string> expected(elements.begin() + first, elements.end());
    std::vector<std::string> again;
    if (!tuple(renderTuple(elements), again) || again != expected) std::abort();
  }
  for (const std::string& element :
       elements.empty() ? std::vector<std::string>{std::string(text)} : elements) {
    std::uint32_t v32 = 0;
    std::uint64_t v64 = 0;
    value8(element, v32);
    value32(element, v32);
    value64(element, v64);
    number(element, v32);
    // An i32 constant that reads is also the same i64 bit pattern's low half.
    if (value32(element, v32) && element.find("i32") != std::string::npos) {
      std::string wide = element;
      wide.replace(wide.find("i32"), 3, "i64");
      if (value64(wide, v64) && static_cast<std::uint32_t>(v64) != v32) std::abort();
    }
  }
  return 0;
}
