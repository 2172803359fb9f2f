// dx.op call lines from arbitrary text: no crash, and every call that parses
// survives rendering and parsing again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/dxil/module-text.h"
#include "driver/dxil/raw-call.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace orq::ddi;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string_view code = rawCode(line);
  if (code.size() > line.size()) std::abort();
  rawReferences(line, [&](std::string_view name) {
    if (name.empty() || name[0] != '%' || name.data() < line.data() ||
        name.data() + name.size() > line.data() + line.size())
      std::abort();
  });
  for (bool allowQuoted : {false, true}) {
    RawCall call;
    if (!rawCall(line, call, allowQuoted)) continue;
    std::string value;
    std::uint32_t index = 0;
    if (rawExtract(line, call, value, index) && (index > 4 || value.empty() || value[0] != '%')) std::abort();
    // A result or type holding "=" would read as another assignment once
    // rendered; such text is no call an assembler accepts, so only
    // rendering is run.
    std::string rendered = rawRender(call, call.args, call.result, true);
    if (call.type.find('=') != std::string::npos || call.result.find('=') != std::string::npos) continue;
    rendered.pop_back();  // the line feed that ends every rendered line
    RawCall again;
    if (!rawCall(rendered, again, allowQuoted) || again.result != call.result || again.type != call.type ||
        again.callee != call.callee || again.suffix != call.suffix || again.args != call.args)
      std::abort();
  }
  return 0;
}
