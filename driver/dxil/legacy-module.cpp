// Brings modules converted from legacy bytecode in line with what later
// validators expect, and drops dx.op declarations that nothing calls.
#include <string_view>
#include <unordered_map>

#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"

namespace orq::ddi {

using namespace detail;

namespace {

constexpr uint64_t kRawOrStructuredFlag = 0x10;
constexpr uint64_t kManyUavsFlag = 0x8000;
constexpr uint64_t kUavsOutsidePixelComputeFlag = 0x10000;
constexpr uint64_t kRecomputedFlags = kRawOrStructuredFlag | kManyUavsFlag | kUavsOutsidePixelComputeFlag;
constexpr uint32_t kRawBuffer = 11;
constexpr uint32_t kStructuredBuffer = 12;

// Reads `name`, which must be a tuple of exactly `size` elements.
bool getExactly(const ModuleText& model, std::string_view name, size_t size,
                std::vector<std::string>& elements) {
  return model.get(name, elements) && elements.size() == size;
}

// Reads the node that the single-reference tuple `name` points at.
bool getReferenced(const ModuleText& model, std::string_view name, size_t size,
                   std::vector<std::string>& node, std::string* nodeName = nullptr) {
  std::vector<std::string> reference;
  if (!getExactly(model, name, 1, reference) || !getExactly(model, reference[0], size, node)) return false;
  if (nodeName) *nodeName = reference[0];
  return true;
}

}  // namespace

bool removeUnusedDxilDeclarations(ModuleText& model) {
  // A declaration stays when a line other than its own holds its name
  // followed by "(". Rather than searching every line per declaration, one
  // pass counts for each declared name the lines that hold it; emptying a
  // declaration then withdraws the names its own line held, so the outcome
  // equals searching the other lines for each declaration in turn.
  struct Line {
    size_t number;
    std::string_view code;
  };
  struct Declaration {
    size_t line;
    size_t name;               // index into counts, or npos when malformed
    std::vector<size_t> uses;  // names the line holds, its own among them
  };
  constexpr size_t npos = std::string_view::npos;
  std::vector<Line> candidates;  // lines whose code mentions dx.op
  std::vector<Declaration> declarations;
  std::unordered_map<std::string_view, size_t> names;
  std::vector<bool> declaredLength;  // [n]: some declared name is n characters long
  for (size_t n = 0; n < model.lines.size(); ++n) {
    std::string_view code = rawCode(model.lines[n]);
    size_t at = code.find("@dx.op.");
    if (at == npos) continue;
    candidates.push_back({n, code});
    if (code.size() <= 7 || !startsWith(code, "declare ")) continue;
    size_t open = code.find('(', at);
    if (open == npos) {
      declarations.push_back({n, npos, {}});
      continue;
    }
    std::string_view name = code.substr(at, open - at);
    auto entry = names.try_emplace(name, names.size()).first;
    if (declaredLength.size() <= name.size()) declaredLength.resize(name.size() + 1);
    declaredLength[name.size()] = true;
    declarations.push_back({n, entry->second, {}});
  }
  if (declarations.empty()) return true;

  std::vector<size_t> counts(names.size(), 0);
  std::vector<size_t> lastLine(names.size(), 0);  // one more than the last line counted
  size_t nextDeclaration = 0;
  for (const Line& line : candidates) {
    Declaration* declaration = nullptr;
    if (nextDeclaration < declarations.size() && declarations[nextDeclaration].line == line.number)
      declaration = &declarations[nextDeclaration++];
    std::string_view code = line.code;
    // The "(" that ends the name at `at`; names that share it reuse it.
    size_t open = npos;
    bool searched = false;
    for (size_t at = code.find("@dx.op."); at != npos; at = code.find("@dx.op.", at + 1)) {
      if (!searched || open < at) {
        open = code.find('(', at);
        searched = true;
      }
      if (open == npos) break;
      size_t length = open - at;
      // Most uses name no declaration of the same length: skip the hash.
      if (length >= declaredLength.size() || !declaredLength[length]) continue;
      auto found = names.find(code.substr(at, length));
      if (found == names.end() || lastLine[found->second] == line.number + 1) continue;
      lastLine[found->second] = line.number + 1;
      ++counts[found->second];
      if (declaration) declaration->uses.push_back(found->second);
    }
  }

  // Lines are emptied only now: the views above point into them.
  for (const Declaration& declaration : declarations) {
    if (declaration.name == npos) return false;
    if (counts[declaration.name] > 1) continue;
    for (size_t name : declaration.uses) --counts[name];
    model.lines[declaration.line].clear();
  }
  return true;
}

bool normalizeLegacyModule(ModuleText& model) {
  std::vector<std::string> shaderModel;
  uint32_t major = 0, minor = 0;
  if (!getReferenced(model, "!dx.shaderModel", 3, shaderModel) || !value32(shaderModel[1], major) ||
      !value32(shaderModel[2], minor) || major != 6 || minor != 0)
    return false;
  std::vector<std::string> validator;
  if (!getReferenced(model, "!dx.valver", 2, validator) || !value32(validator[0], major) ||
      !value32(validator[1], minor) || major != 1 || minor > 5)
    return false;
  std::vector<std::string> entry;
  std::string entryName;
  if (!getReferenced(model, "!dx.entryPoints", 5, entry, &entryName)) return false;

  std::vector<std::string> classes;
  if (model.has("!dx.resources")) {
    std::vector<std::string> reference;
    if (!getExactly(model, "!dx.resources", 1, reference) || !model.get(reference[0], classes) ||
        classes.size() < 2)
      return false;
    if (classes.size() > 4) classes.resize(4);
  }

  bool rawOrStructured = false;
  size_t uavCount = 0;
  std::vector<std::string> records;
  std::vector<std::string> record;
  for (size_t kind = 0; kind < classes.size(); ++kind) {
    if (classes[kind] == "null") continue;
    if (!model.get(classes[kind], records)) return false;
    bool isView = kind < 2;  // shader resource and unordered access views
    if (kind == 1) uavCount = records.size();
    for (const std::string& name : records) {
      uint32_t rangeSize = 0;
      if (!model.get(name, record) || record.size() < 6 || !value32(record[5], rangeSize) || rangeSize == 0)
        return false;
      if (isView) {
        uint32_t resourceKind = 0;
        if (record.size() <= 6 || !value32(record[6], resourceKind)) return false;
        if (resourceKind == kRawBuffer || resourceKind == kStructuredBuffer) rawOrStructured = true;
      }
      std::string type = record[1];
      if (!resourceRangeType(type, rangeSize)) return false;
      if (type != record[1]) {
        record[1] = std::move(type);
        model.set(name, record);
      }
    }
  }

  uint64_t mask = 0;
  if (rawOrStructured) mask |= kRawOrStructuredFlag;
  if (uavCount > 8) mask |= kManyUavsFlag;
  if (uavCount > 0 && shaderModel[0] != "!\"cs\"" && shaderModel[0] != "!\"ps\"")
    mask |= kUavsOutsidePixelComputeFlag;

  std::vector<std::string> properties;
  bool nullProperties = entry[4] == "null";
  if (!nullProperties && !model.get(entry[4], properties)) return false;
  if (properties.size() % 2 != 0) return false;
  bool haveFlags = false;
  for (size_t i = 0; i < properties.size(); i += 2) {
    uint32_t tag = 0;
    if (!value32(properties[i], tag)) return false;
    if (tag != 0) continue;
    uint64_t flags = 0;
    if (haveFlags || !value64(properties[i + 1], flags)) return false;
    haveFlags = true;
    properties[i + 1] = "i64 " + std::to_string((flags & ~kRecomputedFlags) | mask);
  }
  if (!haveFlags && mask != 0)
    properties.insert(properties.begin(), {"i32 0", "i64 " + std::to_string(mask)});
  if (!properties.empty()) {
    if (nullProperties) {
      entry[4] = model.add(properties);
      model.set(entryName, entry);
    } else {
      model.set(entry[4], properties);
    }
  }
  return removeUnusedDxilDeclarations(model);
}

}  // namespace orq::ddi
