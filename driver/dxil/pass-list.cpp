// The table of passes.def, and the adapters that give every listed pass one
// entry shape.
#include "driver/dxil/pass-list.h"

#include <algorithm>
#include <iterator>

#include "driver/dxil/module-text.h"

namespace orq::ddi {

// Keeps a pass's settings as name and value pairs, and finds listed passes by name in a table
// expanded from passes.def. The constructor splits a default string at spaces and so fixes which
// names exist; later calls replace values, and the typed readers parse them when asked. Both
// adapters follow one course: clear the output, edit a ModuleText, then either render it as
// applied or leave a reason and decline.
PassArguments::PassArguments(std::string_view defaults) {
  size_t at = 0;
  while (at < defaults.size()) {
    size_t end = defaults.find(' ', at);
    if (end == std::string_view::npos) end = defaults.size();
    std::string_view setting = defaults.substr(at, end - at);
    size_t equals = setting.find('=');
    if (!setting.empty()) {
      if (equals == std::string_view::npos)
        values_.emplace_back(setting, "");
      else
        values_.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
    }
    // At the last setting `end` is the size, so this step ends the loop. "a=1  b" gives a with 1,
    // an empty piece that is skipped, and b with an empty value.
    at = end + 1;
  }
}

// A name the defaults did not list is refused, not added. If a name is listed twice the first is
// written, which is also the one text() finds.
bool PassArguments::set(std::string_view key, std::string_view value) {
  for (auto& [name, setting] : values_) {
    if (name != key) continue;
    setting = value;
    return true;
  }
  return false;
}

bool PassArguments::has(std::string_view key) const {
  return std::any_of(values_.begin(), values_.end(),
                     [&](const auto& setting) { return setting.first == key; });
}

std::string_view PassArguments::text(std::string_view key) const {
  for (const auto& [name, setting] : values_)
    if (name == key) return setting;
  // A missing name and a setting without a value both read as empty, so number() and flag() ask
  // has() as well.
  return {};
}

bool PassArguments::number(std::string_view key, uint32_t& value) const {
  return has(key) && ddi::number(text(key), value);
}

bool PassArguments::flag(std::string_view key, bool& value) const {
  std::string_view setting = text(key);
  if (!has(key)) return false;
  if (setting == "1" || setting == "true") {
    value = true;
    return true;
  }
  if (setting == "0" || setting == "false") {
    value = false;
    return true;
  }
  // Any other text, the empty value of a bare name included, fails and leaves `value` as it was.
  return false;
}

namespace {

PassOutcome normalizeLegacyPass(std::string_view module, const PassArguments&, std::string& out,
                                std::string& why) {
  out.clear();
  ModuleText model(module);
  if (!normalizeLegacyModule(model)) {
    why =
        "not a shader model 6.0 module of validator 1.0 to 1.5, or its metadata or dx.op declarations do not "
        "read";
    return PassOutcome::declined;
  }
  out = model.render();
  return PassOutcome::applied;
}

PassOutcome pruneDeclarationsPass(std::string_view module, const PassArguments&, std::string& out,
                                  std::string& why) {
  out.clear();
  ModuleText model(module);
  // Whether anything was removed is judged by the number of blank lines, so this depends on a
  // removed declaration leaving an empty line behind.
  auto blankLines = [&] { return std::count(model.lines.begin(), model.lines.end(), std::string()); };
  const auto blankBefore = blankLines();
  if (!removeUnusedDxilDeclarations(model)) {
    why = "a dx.op declaration has no parameter list";
    return PassOutcome::declined;
  }
  if (blankLines() == blankBefore) {
    why = "every dx.op declaration is called";
    return PassOutcome::declined;
  }
  out = model.render();
  return PassOutcome::applied;
}

constexpr ListedPass kPasses[] = {
#define ORQ_DXIL_PASS(name, adapter, parameters) {name, adapter, parameters},
#include "driver/dxil/passes.def"
};

}  // namespace

std::span<const ListedPass> listedPasses() {
  return kPasses;
}

const ListedPass* findListedPass(std::string_view name) {
  auto at = std::find_if(std::begin(kPasses), std::end(kPasses),
                         [&](const ListedPass& pass) { return pass.name == name; });
  return at == std::end(kPasses) ? nullptr : at;
}

}  // namespace orq::ddi
