// The passes of passes.def by name: list them, and run some in order over a
// module, as opt -passes= does.
#include <cstdio>
#include <string>
#include <vector>

#include "driver/dxil/passes/pass-list.h"
#include "oracle/llvm-oracle.h"
#include "tools/orq-dxil/command.h"

namespace orq::tools {
namespace {

using ddi::ListedPass;
using ddi::PassArguments;
using ddi::PassOutcome;

// Lists the known passes, or runs a chosen sequence of them over one module. A run first turns the
// names into steps, then offers the settings to those steps, and only then reads the module. The
// text goes from pass to pass in memory and is verified before the first and after each one that
// applies. It is written out once, after the last pass, so a run that stops early prints no
// module.
int runList(const std::vector<std::string>& args) {
  if (!args.empty()) return usageError("passes");
  std::string out;
  for (const ListedPass& pass : ddi::listedPasses()) {
    out.append(pass.name);
    if (!pass.parameters.empty()) out.append(" ").append(pass.parameters);
    out.push_back('\n');
  }
  return writeOutput(out) ? kExitOk : kExitFailure;
}

// One named pass of the command line with the settings it is given.
struct Step {
  // Points at the entry findListedPass returned; the step does not own it.
  const ListedPass* pass;
  // Starts from the pass's own parameters string and is changed by set(). Naming a pass twice
  // makes two steps with separate arguments, both of which are offered the same settings.
  PassArguments arguments;
};

// The format must hold exactly one %s, which receives what.
int usage(const char* format, const std::string& what) {
  std::fprintf(stderr, format, what.c_str());
  return usageError("pass");
}

}  // namespace

// Expects the pass names first, the module file last and any settings between. It sits outside the
// unnamed namespace because the prune command calls it too.
int runPasses(const std::vector<std::string>& args) {
  if (args.size() < 2) return usageError("pass");
  std::vector<Step> steps;
  const std::string& names = args.front();
  // The <= keeps an empty last name: "a," has size 2, so start 2 still yields "", which is looked
  // up like any other name. For "a,b" start goes 0, 2, 4 and the loop ends.
  for (size_t start = 0; start <= names.size();) {
    size_t comma = names.find(',', start);
    if (comma == std::string::npos) comma = names.size();
    std::string name = names.substr(start, comma - start);
    const ListedPass* pass = ddi::findListedPass(name);
    if (!pass) return usage("orq-dxil: no pass is named '%s' (orq-dxil passes lists them)\n", name);
    steps.push_back({pass, PassArguments(pass->parameters)});
    start = comma + 1;
  }
  // Each setting goes to every named pass that has it, and must reach one.
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    // Splits at the first "=", so "k=a=b" sets k to "a=b". An empty key is refused, an empty value
    // is not.
    size_t equals = args[i].find('=');
    if (equals == std::string::npos || equals == 0)
      return usage("orq-dxil: '%s' is no KEY=VALUE setting\n", args[i]);
    std::string key = args[i].substr(0, equals);
    std::string value = args[i].substr(equals + 1);
    // A setting that is a whole module (a second shader) is read from the
    // file named after "@".
    if (!value.empty() && value[0] == '@') {
      const std::string file = value.substr(1);
      std::string contents;
      if (!readFile(file, contents)) return kExitFailure;
      // Empty text is also valid LLVM assembly for an empty module, so it is refused here and not
      // left to the verifier.
      if (contents.empty()) {
        std::fprintf(stderr, "orq-dxil: %s: the module of setting '%s' is empty\n", file.c_str(),
                     key.c_str());
        return kExitFailure;
      }
      const std::string diagnostic = oracle::verifyModuleText(contents);
      if (!diagnostic.empty()) {
        std::fprintf(stderr, "orq-dxil: %s: the module of setting '%s' is not one LLVM 14 accepts: %s\n",
                     file.c_str(), key.c_str(), diagnostic.c_str());
        return kExitFailure;
      }
      value.swap(contents);
    }
    bool taken = false;
    // set() stands on the left of || so that every step is offered the setting, even after one has
    // taken it.
    for (Step& step : steps) taken = step.arguments.set(key, value) || taken;
    if (!taken) return usage("orq-dxil: none of the passes has the setting '%s'\n", key);
  }

  const std::string& path = args.back();
  std::string text;
  if (!readFile(path, text)) return kExitFailure;
  // Verifying the input first means that a failure after a pass can be put down to that pass.
  std::string diagnostic = oracle::verifyModuleText(text);
  if (!diagnostic.empty()) {
    std::fprintf(stderr, "orq-dxil: %s: not a module LLVM 14 accepts: %s\n", path.c_str(),
                 diagnostic.c_str());
    return kExitFailure;
  }
  std::string out, why;
  for (const Step& step : steps) {
    const std::string name(step.pass->name);
    // Only an applied pass goes on to the verification below. A declined one ends the whole run,
    // even if earlier passes applied, and bad arguments show up only when their pass is reached.
    switch (step.pass->run(text, step.arguments, out, why)) {
      case PassOutcome::applied:
        break;
      case PassOutcome::declined:
        std::fprintf(stderr, "orq-dxil: %s: pass %s declined: %s\n", path.c_str(), name.c_str(), why.c_str());
        return kExitDeclined;
      case PassOutcome::badArguments:
        std::fprintf(stderr, "orq-dxil: pass %s: %s\n", name.c_str(), why.c_str());
        return usageError("pass");
    }
    // A pass that applies must leave a module that verifies.
    diagnostic = oracle::verifyModuleText(out);
    if (!diagnostic.empty()) {
      std::fprintf(stderr, "orq-dxil: %s: pass %s wrote a module LLVM 14 does not accept: %s\n", path.c_str(),
                   name.c_str(), diagnostic.c_str());
      return kExitFailure;
    }
    // The output becomes the next pass's input, and out is left holding the older text, so a pass
    // must replace what is in out and not append to it.
    text.swap(out);
  }
  return writeOutput(text) ? kExitOk : kExitFailure;
}

namespace {

[[maybe_unused]] const bool registered =
    registerCommand({"passes", "", "list the module passes with their settings and defaults", runList}) &&
    registerCommand({"pass", "NAME[,NAME...] [KEY=VALUE|KEY=@FILE...] FILE.ll",
                     "run the passes in order and print the module (exit 3 when one declines)", runPasses});

}  // namespace
}  // namespace orq::tools
