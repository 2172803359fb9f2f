// Whole module texts from arbitrary bytes: the model renders what it read,
// and no query, edit or clean-up crashes or throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-text.h"

// Checks the text model against a second, simpler line splitter, then runs the queries and edits
// over it. The queries read the text or the shared model, while each edit works on a copy of its
// own, so that none sees the changes of another. A failed check aborts, which the fuzzer reports
// as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace orq::ddi;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ModuleText model(text);

  // One carriage return is dropped per line and every line ends in a line feed: "a\r\nb" is
  // expected as "a\nb\n", and an empty text as nothing.
  std::string expected;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    expected.append(line).push_back('\n');
    start = end + 1;
  }
  if (model.render() != expected) std::abort();

  std::vector<std::string> elements;
  // Each indexed line must start with its own definition; the 3 counts the characters of " = ".
  for (const auto& [name, line] : model.index)
    if (line >= model.lines.size() || model.lines[line].compare(0, name.size() + 3, name + " = ") != 0)
      std::abort();

  std::string name;
  std::vector<std::uint32_t> order;
  shaderEntryPointName(text, name);
  shaderSignatureOrder(text, false, order);
  shaderSignatureOrder(text, true, order);
  std::vector<std::string> entries, entry;
  if (model.get("!dx.entryPoints", entries) && entries.size() == 1 && model.get(entries[0], entry)) {
    bool native = false;
    shaderNativeLowPrecision(model, entry, native);
  }
  ModuleText grown(model);
  extendViewState(grown, 40);
  ModuleText pruned(model);
  removeUnusedDxilDeclarations(pruned);
  if (pruned.lines.size() != model.lines.size()) std::abort();
  ModuleText legacy(model);
  normalizeLegacyModule(legacy);
  // A new node reads back, unless the node numbers are used up.
  std::string added = legacy.add({"i32 1"});
  if (added.empty() ? legacy.nextId != UINT32_MAX
                    : !legacy.get(added, elements) || elements != std::vector<std::string>{"i32 1"})
    std::abort();
  return 0;
}
