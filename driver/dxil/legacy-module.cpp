// Brings modules converted from legacy bytecode in line with what later
// validators expect, and drops dx.op declarations that nothing calls.
#include <string_view>
#include <unordered_map>

#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/raw-call.h"
#include "driver/dxil/resource-range.h"

namespace orq::ddi {

using namespace detail;

namespace {

constexpr std::uint64_t kRecomputedFlags =
    shaderFlags({ShaderFlag::rawAndStructuredBuffers, ShaderFlag::manyUavs, ShaderFlag::uavsAtEveryStage});

// The declaration lines of dx.op functions that no other line calls. False
// for a declaration without a parameter list.
bool unusedDxilDeclarations(const ModuleText& model, std::vector<size_t>& unused) {
  // A declaration stays when a line other than its own holds its name
  // followed by "(". Rather than searching every line per declaration, one
  // pass counts for each declared name the lines that hold it; emptying a
  // declaration then withdraws the names its own line held, so the outcome
  // equals searching the other lines for each declaration in turn.
  struct Line {
    size_t number;
    std::string_view code;
    size_t first;  // where the code's first "@dx.op." stands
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
    // A line that names no dx.op function is passed over after one search.
    const std::string_view line = model.lines[n];
    size_t at = line.find("@dx.op.");
    if (at == npos) continue;
    // The line's first name is the code's first when the code holds it.
    const std::string_view code = rawCode(line);
    const size_t start = static_cast<size_t>(code.data() - line.data());
    if (at >= start && at - start < code.size()) {
      at -= start;
    } else {
      at = code.find("@dx.op.");
      if (at == npos) continue;
    }
    candidates.push_back({n, code, at});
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
  unused.clear();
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
    for (size_t at = line.first; at != npos; at = code.find("@dx.op.", at + 1)) {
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

  for (const Declaration& declaration : declarations) {
    if (declaration.name == npos) return false;
    if (counts[declaration.name] > 1) continue;
    for (size_t name : declaration.uses) --counts[name];
    unused.push_back(declaration.line);
  }
  return true;
}

}  // namespace

bool removeUnusedDxilDeclarations(ModuleText& model) {
  // Lines are emptied only once all are known: a malformed declaration
  // leaves the module as it was.
  std::vector<size_t> unused;
  if (!unusedDxilDeclarations(model, unused)) return false;
  for (size_t line : unused) model.lines[line].clear();
  return true;
}

bool convertedFromLegacy(std::string_view module) {
  return detail::contains(module, "!\"dxbc2dxil ");
}

bool normalizeLegacyResult(std::string_view input, std::string& result) {
  if (!convertedFromLegacy(input)) return true;
  ModuleText legacy(result);
  if (!normalizeLegacyModule(legacy)) return false;
  result = legacy.render();
  return true;
}

bool normalizeLegacyModule(ModuleText& model) {
  // Everything is read and decided first and written in one commit, so a
  // module that does not qualify or does not read is left as it was.
  MetadataIndex metadata(model);
  ShaderModel shaderModel;
  ValidatorVersion validator;
  EntryPoint entry;
  ModuleResources resources;
  if (!readShaderModel(metadata, shaderModel) || shaderModel.major != 6 || shaderModel.minor != 0 ||
      !readValidatorVersion(metadata, validator) || validator.major != 1 || validator.minor > 5 ||
      !readEntryPoint(metadata, entry) || !readResources(metadata, resources))
    return false;

  ModuleEdits edits(model);
  bool rawOrStructured = false;
  size_t uavCount = 0;
  for (ResourceRecord& record : resources.records) {
    if (record.rangeSize == 0) return false;
    bool view = record.resourceClass == ResourceClass::srv || record.resourceClass == ResourceClass::uav;
    if (view && (record.shape == numberOf(ResourceKind::rawBuffer) ||
                 record.shape == numberOf(ResourceKind::structuredBuffer)))
      rawOrStructured = true;
    if (record.resourceClass == ResourceClass::uav) ++uavCount;
    std::string type = record.variable;
    if (!resourceRangeType(type, record.rangeSize)) return false;
    if (type == record.variable) continue;
    record.elements[kResourceVariable] = std::move(type);
    edits.set(record.node, record.elements);
  }

  std::uint64_t mask = 0;
  if (rawOrStructured) mask |= shaderFlags({ShaderFlag::rawAndStructuredBuffers});
  if (uavCount > 8) mask |= shaderFlags({ShaderFlag::manyUavs});
  if (uavCount > 0 && shaderModel.kind != "cs" && shaderModel.kind != "ps")
    mask |= shaderFlags({ShaderFlag::uavsAtEveryStage});

  if (!editEntryShaderFlags(edits, entry.node, entry.elements, mask, kRecomputedFlags)) return false;

  std::vector<size_t> unused;
  if (!unusedDxilDeclarations(model, unused)) return false;
  for (size_t line : unused) edits.replace(line, "");
  return edits.commit();
}

bool normalizeLegacyModule(std::string_view module, std::string& out) {
  out.clear();
  ModuleText model(module);
  if (!normalizeLegacyModule(model))
    return decline(
        "not a shader model 6.0 module of validator 1.0 to 1.5, or its metadata or dx.op declarations do not "
        "read");
  out = model.render();
  return true;
}

bool renderNormalized(const ModuleEdits& edits, std::string_view input, std::string& out) {
  std::string result;
  if (!edits.render(result)) return decline("the edits do not apply");
  if (!normalizeLegacyResult(input, result)) return decline("the rewritten legacy module does not normalise");
  out = std::move(result);
  return true;
}

bool finishModule(ModuleEdits& edits, ModuleText& model, ModuleCleanup cleanup, std::string& out) {
  out.clear();
  if (!edits.commit()) return decline("the edits do not apply");
  if (cleanup.pruneDeclarations && !removeUnusedDxilDeclarations(model))
    return decline("a dx.op declaration does not read");
  if (cleanup.normalizeLegacy && !normalizeLegacyModule(model))
    return decline("the legacy module does not normalise");
  out = model.render();
  return true;
}

}  // namespace orq::ddi
