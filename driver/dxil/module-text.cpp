// The module text model: lines, the metadata index, tuples and typed constants.
#include "driver/dxil/module-text.h"

#include <algorithm>
#include <cstring>

#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using namespace detail;

namespace {

// The bytes of a typical module line, for the first guess of how many
// lines a text holds.
constexpr size_t kTypicalLineBytes = 48;
// Room kept for the few lines a commit appends (new metadata nodes): one
// more line than the storage holds moves every line of the module.
constexpr size_t kAppendedLines = 16;

}  // namespace

ModuleText::ModuleText(std::string_view text) {
  // The lines are found in one search of the text, then copied into storage
  // reserved for all of them: counting them first would search it twice.
  std::vector<std::string_view> found;
  found.reserve(text.size() / kTypicalLineBytes + 1);
  forEachLine(text, [&](std::string_view line) { found.push_back(line); });
  lines.reserve(found.size() + kAppendedLines);
  for (std::string_view line : found) {
    size_t lineNumber = lines.size();
    lines.emplace_back(line);
    std::string_view name = metadataName(line);
    if (name.empty()) continue;
    auto at = index.lower_bound(name);
    if (at != index.end() && at->first == name) continue;  // the first definition holds
    index.emplace_hint(at, std::string(name), lineNumber);
    raiseNextId(nextId, name);
  }
}

ModuleText::ModuleText(ModuleText&& other) noexcept
    : lines(std::move(other.lines)), index(std::move(other.index)), nextId(other.nextId) {
  other.lines.clear();
  other.index.clear();
  other.nextId = 0;
}

ModuleText& ModuleText::operator=(ModuleText&& other) noexcept {
  if (this == &other) return *this;
  lines = std::move(other.lines);
  index = std::move(other.index);
  nextId = other.nextId;
  other.lines.clear();
  other.index.clear();
  other.nextId = 0;
  return *this;
}

bool ModuleText::get(std::string_view name, std::vector<std::string>& elements) const {
  auto at = index.find(name);
  // A caller may have shrunk `lines`; a stale entry reads as absent.
  if (at == index.end() || at->second >= lines.size()) return false;
  std::string_view line = lines[at->second];
  if (line.size() < 3) return false;
  size_t equals = line.find(" = ");
  if (equals == std::string_view::npos) return false;
  return tuple(line.substr(equals + 3), elements);
}

void ModuleText::set(std::string name, const std::vector<std::string>& elements) {
  std::string line = name;
  line += " = ";
  line += renderTuple(elements);
  auto at = index.find(name);
  if (at != index.end() && at->second < lines.size()) {
    lines[at->second] = std::move(line);
    return;
  }
  lines.push_back(std::move(line));
  index.insert_or_assign(std::move(name), lines.size() - 1);
}

bool ModuleText::has(std::string_view name) const {
  return index.find(name) != index.end();
}

std::string ModuleText::add(const std::vector<std::string>& elements) {
  // Numbers are never reused and never wrap: a module's numbered nodes end
  // below 4294967295, the one value nextId cannot pass, and once they are
  // used up add() refuses, writing nothing.
  std::string name;
  for (;; ++nextId) {
    if (nextId == UINT32_MAX) return {};
    name = "!" + std::to_string(nextId);
    if (!has(name)) break;
  }
  ++nextId;
  set(name, elements);
  return name;
}

std::string ModuleText::render() const {
  size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 1;
  std::string out;
  out.reserve(size);
  appendLines(out, lines, 0, lines.size());
  return out;
}

std::string_view attributeGroupWith(std::string_view code, std::string_view attribute) {
  constexpr std::string_view kOpening = "attributes #";
  if (!detail::startsWith(code, kOpening)) return {};
  const size_t equals = code.find(" = ");
  if (equals == std::string_view::npos || code.find(attribute, equals) == std::string_view::npos) return {};
  return code.substr(kOpening.size() - 1, equals - (kOpening.size() - 1));
}

bool functionHasAttribute(std::string_view code, std::string_view attribute, const AttributeGroups& groups) {
  if (detail::contains(code, attribute)) return true;
  const size_t at = code.rfind(" #");
  if (at == std::string_view::npos) return false;
  std::string_view group = code.substr(at + 1);
  return groups.contains(group.substr(0, group.find_first_of(" \t{")));
}

namespace detail {

namespace {

// The split itself: hands each trimmed top-level element to `put`, which
// answers false to stop (the split then fails); false as well for unbalanced
// brackets or an unfinished string.
template <typename Put>
bool splitInto(std::string_view inner, Put&& put) {
  if (trim(inner).empty()) return true;  // "!{}" and "!{ }" are the empty tuple
  std::string open;                      // the stack of open brackets
  bool inString = false;
  bool escaped = false;
  size_t start = 0;
  for (size_t i = 0; i < inner.size(); ++i) {
    // Most characters are none of the stops: the run up to the next one is
    // passed over in a loop of its own.
    if (!inString) {
      i = nextListStop(inner, i);
      if (i == inner.size()) break;
    }
    char c = inner[i];
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    char opener = 0;
    switch (c) {
      case '"':
        inString = true;
        break;
      case '(':
      case '<':
      case '[':
      case '{':
        open.push_back(c);
        break;
      case ')':
        opener = '(';
        break;
      case '>':
        opener = '<';
        break;
      case ']':
        opener = '[';
        break;
      case '}':
        opener = '{';
        break;
      case ',':
        if (open.empty()) {
          if (!put(trim(inner.substr(start, i - start)))) return false;
          start = i + 1;
        }
        break;
      default:
        break;
    }
    if (opener) {
      if (open.empty() || open.back() != opener) return false;
      open.pop_back();
    }
  }
  if (inString || !open.empty()) return false;
  return put(trim(inner.substr(start)));
}

}  // namespace

bool splitElements(std::string_view inner, std::vector<std::string>& elements) {
  // The elements replace what the vector held, reusing its strings' storage:
  // callers that parse line after line into one vector allocate once.
  size_t count = 0;
  const bool split = splitInto(inner, [&](std::string_view element) {
    if (count < elements.size())
      elements[count].assign(element);
    else
      elements.emplace_back(element);
    ++count;
    return true;
  });
  if (split) elements.resize(count);
  return split;
}

bool splitElements(std::string_view inner, std::vector<std::string_view>& elements) {
  elements.clear();
  return splitInto(inner, [&](std::string_view element) {
    elements.push_back(element);
    return true;
  });
}

bool splitElements(std::string_view inner, std::span<std::string_view> elements, size_t& count) {
  count = 0;
  return splitInto(inner, [&](std::string_view element) {
    if (count == elements.size()) return false;
    elements[count++] = element;
    return true;
  });
}

}  // namespace detail

bool tuple(std::string_view text, std::vector<std::string>& elements) {
  std::string_view t = trim(text);
  std::string_view inner;
  return enclosed(t, "!{", "}", inner) && splitElements(inner, elements);
}

std::string renderTuple(const std::vector<std::string>& elements) {
  size_t size = 3;
  for (const std::string& element : elements) size += element.size() + 2;
  std::string out;
  out.reserve(size);
  out = "!{";
  for (const std::string& element : elements) {
    if (out.size() > 2) out += ", ";
    out += element;
  }
  out += '}';
  return out;
}

namespace {

// Reads "<prefix>N" or, when negativeLimit is not 0, "<prefix>-N" with N at
// most negativeLimit, stored as its two's-complement pattern under `mask`.
// Unsigned digits reach the output even when other text follows them.
template <typename T>
bool typedConstant(std::string_view text, std::string_view prefix, std::uint64_t mask,
                   std::uint64_t negativeLimit, T& value) {
  std::string_view t = trim(text);
  if (t.size() < prefix.size() + 1 || !startsWith(t, prefix)) return false;
  size_t pos = skipBlanks(t, prefix.size());
  std::uint64_t digits = 0;
  if (negativeLimit != 0 && pos < t.size() && t[pos] == '-') {
    ++pos;
    if (readDigits(t, pos, mask, digits) != Digits::read) return false;
    if (digits > negativeLimit || pos != t.size()) return false;
    value = static_cast<T>((0 - digits) & mask);
    return true;
  }
  if (readDigits(t, pos, mask, digits) != Digits::read) return false;
  value = static_cast<T>(digits);
  return pos == t.size();
}

}  // namespace

bool value8(std::string_view text, std::uint32_t& value) {
  return typedConstant(text, "i8 ", UINT32_MAX, 0, value) && value < 256;
}

bool value32(std::string_view text, std::uint32_t& value) {
  return typedConstant(text, "i32 ", UINT32_MAX, 2147483648u, value);
}

bool value64(std::string_view text, std::uint64_t& value) {
  return typedConstant(text, "i64 ", UINT64_MAX, 9223372036854775808ull, value);
}

bool number(std::string_view text, std::uint32_t& value) {
  std::string_view t = trim(text);
  if (t.empty()) return false;
  size_t pos = 0;
  std::uint64_t digits = 0;
  if (readDigits(t, pos, UINT32_MAX, digits) != Digits::read) return false;
  value = static_cast<std::uint32_t>(digits);
  return pos == t.size();
}

}  // namespace orq::ddi
