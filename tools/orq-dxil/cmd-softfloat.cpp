// Subcommand that prints one soft-float operation as a standalone module,
// to read, compile with llc or execute.
#include <cstdio>
#include <string>

#include "driver/dxil/dxil-soft-float.h"
#include "tools/orq-dxil/command.h"

namespace orq::tools {
namespace {

int runEmitSoftFloat(const std::vector<std::string>& args) {
  if (args.size() != 1) return usageError("emit-softfloat");
  std::string module;
  if (!ddi::softFloatModule(args[0], module)) {
    std::fprintf(stderr, "orq-dxil: unknown soft-float function \"%s\"; known:", args[0].c_str());
    for (std::string_view name : ddi::softFloatFunctionNames())
      std::fprintf(stderr, " %.*s", static_cast<int>(name.size()), name.data());
    std::fprintf(stderr, "\n");
    return kExitUsage;
  }
  return writeOutput(module) ? kExitOk : kExitFailure;
}

[[maybe_unused]] const bool registered = registerCommand(
    {"emit-softfloat", "NAME", "print the module of one soft-float function (f64.add, f32.mad, ...)",
     runEmitSoftFloat});

}  // namespace
}  // namespace orq::tools
