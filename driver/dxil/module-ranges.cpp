// Functions, blocks and landmarks of a module's lines.
#include "driver/dxil/module-ranges.h"

#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using namespace detail;

namespace {

// The label a code part opens a block with ("entry", "12", "\"a b\""), or
// an empty view when the code is no label.
std::string_view labelOf(std::string_view code) {
  if (code.size() < 2 || code.back() != ':') return {};
  std::string_view name = code.substr(0, code.size() - 1);
  if (name[0] == '"')
    return quotedEnd(name, 0) == name.size() && name.size() >= 2 ? name : std::string_view{};
  for (char c : name)
    if (!isNameChar(c)) return {};
  return name;
}

bool isCode(const ModuleText& model, size_t line) {
  return !rawCode(model.lines[line]).empty();
}

}  // namespace

bool readLayout(const ModuleText& model, ModuleLayout& layout) {
  const size_t count = model.lines.size();
  layout.firstGlobal = count;
  layout.firstMetadata = count;
  layout.functions.clear();
  for (size_t n = 0; n < count; ++n) {
    std::string_view line = model.lines[n];
    size_t first = skipBlanks(line, 0);
    if (first == line.size()) continue;
    // Top-level lines start in the first column; only the few that can be a
    // landmark are taken apart.
    char c = line[first];
    if (c != 'd' && c != '@' && c != '!' && c != 'a') continue;
    std::string_view code = rawCode(line);
    bool define = startsWith(code, "define ");
    if (layout.firstGlobal == count && (define || startsWith(code, "declare ") || c == '@'))
      layout.firstGlobal = n;
    if (layout.firstMetadata == count && (c == '!' || startsWith(code, "attributes #")))
      layout.firstMetadata = n;
    if (!define) continue;

    if (code.back() != '{') return false;
    FunctionRange function;
    function.name = definedName(code);
    function.define = n;
    size_t close = n + 1;
    for (; close < count; ++close) {
      // Only a line opening with "}" or "d" can close the body or open the
      // next definition: the rest are passed over unparsed.
      const std::string& text = model.lines[close];
      const size_t at = skipBlanks(text, 0);
      if (at == text.size() || (text[at] != '}' && text[at] != 'd')) continue;
      std::string_view body = rawCode(text);
      if (body == "}") break;
      if (startsWith(body, "define ")) return false;
    }
    if (close == count || function.name.empty()) return false;
    function.close = close;
    layout.functions.push_back(function);
    n = close;
  }
  return true;
}

const FunctionRange* findFunction(const ModuleLayout& layout, std::string_view name) {
  for (const FunctionRange& function : layout.functions)
    if (function.name == name) return &function;
  return nullptr;
}

std::vector<BlockRange> blockRanges(const ModuleText& model, const FunctionRange& function) {
  std::vector<BlockRange> blocks;
  for (size_t n = function.define + 1; n < function.close; ++n) {
    std::string_view code = rawCode(model.lines[n]);
    if (code.empty()) continue;
    std::string_view label = labelOf(code);
    if (label.empty() && blocks.empty()) {
      // Code before any label: the entry block has no name.
      blocks.push_back({{}, function.define, function.define + 1, 0});
    } else if (!label.empty()) {
      if (!blocks.empty()) blocks.back().end = n;
      blocks.push_back({label, n, n + 1, 0});
    }
  }
  if (!blocks.empty()) blocks.back().end = function.close;
  return blocks;
}

size_t firstInsertionLine(const ModuleText& model, const BlockRange& block) {
  for (size_t n = block.begin; n < block.end; ++n) {
    std::string_view code = rawCode(model.lines[n]);
    if (code.empty()) continue;
    size_t equals = code.find(" = ");
    if (equals == std::string_view::npos || !startsWith(code.substr(skipBlanks(code, equals + 3)), "phi "))
      return n;
  }
  return block.end;
}

size_t terminatorLine(const ModuleText& model, const BlockRange& block) {
  size_t n = block.end;
  while (n > block.begin && !isCode(model, n - 1)) --n;
  if (n == block.begin) return block.end;
  --n;
  // A switch or indirect branch lists its targets on the lines after it,
  // ending with "]".
  if (rawCode(model.lines[n]) != "]") return n;
  for (size_t k = n; k-- > block.begin;) {
    std::string_view code = rawCode(model.lines[k]);
    if (startsWith(code, "switch ") || startsWith(code, "indirectbr ")) return k;
  }
  return n;
}

}  // namespace orq::ddi
