// orq-dxil variant: the driver's variant builder on one container, through
// whichever libdxcompiler.so sits beside the tool and the passes built into
// this driver.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/module-text.h"
#include "driver/shader/shader-compiler-bridge.h"
#include "driver/shader/shader-container.h"
#include "driver/shader/shader-variant-builder.h"
#include "tools/orq-dxil/command.h"

namespace orq::tools {
namespace {

using namespace orq::ddi;

/// The kinds by name, in kind order.
constexpr std::string_view kKindNames[] = {
    "query-instrumentation",   "dual-source-pruned", "native-legalization", "atomic64",
    "work-graph-library",      "fixed-sample-count", "attachment-pruned",   "compute-lod",
    "distance-attributes",     "guard-band",         "mip-metadata",        "raster-input-plan",
    "raster-input-projection", "hull-input-count",   "view-instance",       "stream-output-marker",
    "stream-output-instance",  "fixed-depth-bias",   "line-coverage",       "work-graph-sharing",
    "forced-coverage",         "geometry-compose",   "integer-attachment",  "domain-input-rows",
    "mesh-cull-distance",
};

// Turns the KIND argument into a ModuleVariant, first by exact name and then as a decimal index,
// so "atomic64" and "3" both select ModuleVariant(3). A name's position in kKindNames is used
// directly as the enumerator value, so the table must keep the order of the enum. An index of 25
// or more is refused, which keeps the later lookup kKindNames[kind] in runVariant within the
// table. On failure kind is left untouched.
bool kindByName(std::string_view text, ModuleVariant& kind) {
  for (std::size_t i = 0; i < std::size(kKindNames); ++i) {
    if (kKindNames[i] != text) continue;
    kind = ModuleVariant(i);
    return true;
  }
  std::uint32_t index = 0;
  if (!number(text, index) || index >= std::size(kKindNames)) return false;
  kind = ModuleVariant(index);
  return true;
}

// Matches the text exactly against the names in stageInfo, whose index doubles as the ShaderStage
// value. When nothing matches, stage keeps its old value.
bool stageByName(std::string_view text, ShaderStage& stage) {
  for (std::uint32_t i = 0; i < kShaderStageCount; ++i) {
    if (text != stageInfo[i].name) continue;
    stage = ShaderStage(i);
    return true;
  }
  return false;
}

/// The stage of a container's program: libraries as compute.
bool programStage(const std::vector<std::uint8_t>& container, ShaderStage& stage) {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (!containerPart(container, kFourCCDxil, data, size)) return false;
  const auto program = readDxilProgram({data, size});
  if (!program) return false;
  // Shader kind 6 is a DXIL library, which is tied to no single pipeline stage, so it is answered
  // here before shaderKindStage is asked.
  if (program->shaderKind() == 6) {
    stage = ShaderStage::Compute;
    return true;
  }
  // A kind without a stage leaves the output alone and returns false; runVariant then asks the
  // user for stage=.
  const auto known = shaderKindStage(program->shaderKind());
  if (known) stage = *known;
  return known.has_value();
}

/// "space:register,..." as binding keys.
bool bindingList(std::string_view text, std::vector<std::uint64_t>& bindings) {
  while (!text.empty()) {
    // The last item has no comma after it, so npos is clamped to the end of the text and the item
    // runs to there.
    const std::size_t comma = std::min(text.find(','), text.size());
    const std::string_view item = text.substr(0, comma);
    const std::size_t colon = item.find(':');
    std::uint32_t space = 0, reg = 0;
    if (colon == std::string_view::npos || !number(item.substr(0, colon), space) ||
        !number(item.substr(colon + 1), reg))
      return false;
    // The space fills the high 32 bits and the register the low 32, so "1:5" becomes 0x100000005.
    // Keys are appended in the order given, without sorting or dropping duplicates.
    bindings.push_back(std::uint64_t(space) << 32 | reg);
    // For the last item comma equals text.size(), and stepping one past it would exceed what
    // remove_prefix allows, hence the clamp. A trailing comma leaves an empty text and ends the
    // loop normally, while an empty item between commas has no colon and fails.
    text.remove_prefix(std::min(comma + 1, text.size()));
  }
  return true;
}

// Prints one message and then the synopsis of the command, returning the usage exit status so
// callers can return it directly. The format must contain exactly one %s, which receives what.
int usage(const char* format, const std::string& what) {
  std::fprintf(stderr, format, what.c_str());
  return usageError("variant");
}

int runVariant(const std::vector<std::string>& args) {
  // The shortest valid call is KIND FILE -o OUT, four arguments. The file and output are found by
  // counting from the end, so the settings in between can vary in number.
  if (args.size() < 4 || args[args.size() - 2] != "-o") return usageError("variant");
  ModuleVariant kind{};
  if (!kindByName(args[0], kind)) return usage("orq-dxil: no variant kind is named '%s'\n", args[0]);
  const std::string& input = args[args.size() - 3];
  const std::string& output = args.back();

  // The request gets the addresses of bindings and second, so these locals must stay alive until
  // shaderModuleVariant has returned.
  VariantRequest request{.kind = kind};
  std::vector<std::uint64_t> bindings;
  std::vector<std::uint8_t> second;
  std::string firstName, secondName;
  bool stageGiven = false;
  // The bound stops just before the input file. With five arguments only i = 1 is a setting,
  // because 2 + 3 is no longer below 5.
  for (std::size_t i = 1; i + 3 < args.size(); ++i) {
    const std::string_view setting = args[i];
    // Only the first equals sign separates key from value, so "first-name=a=b" gives the value
    // "a=b".
    const std::size_t equals = setting.find('=');
    if (equals == std::string_view::npos) return usage("orq-dxil: '%s' is no KEY=VALUE setting\n", args[i]);
    const std::string_view key = setting.substr(0, equals), value = setting.substr(equals + 1);
    bool ok = true;
    if (key == "parameter")
      ok = number(value, request.parameter);
    else if (key == "stage")
      ok = stageGiven = stageByName(value, request.stage);
    else if (key == "first-name")
      firstName = value;
    else if (key == "second-name")
      secondName = value;
    else if (key == "bindings") {
      // A repeated bindings setting adds to the same list, whereas repeating another setting
      // replaces its earlier value. The request points at the list only when the setting is
      // present.
      ok = bindingList(value, bindings);
      request.bindingKeys = &bindings;
    } else if (key == "second-shader") {
      ok = readBytes(std::string(value), second);
      request.secondShader = &second;
    } else {
      return usage("orq-dxil: variant has no setting '%s'\n", std::string(key));
    }
    if (!ok) return usage("orq-dxil: the setting '%s' does not read\n", args[i]);
  }
  request.firstName = firstName;
  request.secondName = secondName;

  std::vector<std::uint8_t> container;
  if (!readBytes(input, container)) return kExitFailure;
  bool hasDxil = false;
  if (!containerPartsValid(container, hasDxil) || !hasDxil) {
    std::fprintf(stderr, "orq-dxil: %s: not a container with a DXIL program\n", input.c_str());
    return kExitFailure;
  }
  // An explicit stage= wins, and the program's own shader kind is not consulted at all in that
  // case.
  if (!stageGiven && !programStage(container, request.stage)) {
    std::fprintf(stderr, "orq-dxil: %s: the program's stage does not read; give stage=\n", input.c_str());
    return kExitFailure;
  }
  if (!assemblerFactory()) {
    std::fprintf(stderr, "orq-dxil: no libdxcompiler.so beside the tool\n");
    return kExitFailure;
  }

  // The request refers to the bytes inside container, so container must not be resized or
  // reassigned before the variant is built.
  request.code = container.data();
  request.size = std::uint32_t(container.size());
  // The builder reports through this pointer whether its answer is final for this shader. It
  // starts as false, so an answer that leaves it alone counts as not final.
  bool definitive = false;
  request.definitive = &definitive;
  std::vector<std::uint8_t> out;
  std::uint32_t flags = 0;
  const bool produced = shaderModuleVariant(request, out, flags);
  const std::string_view name = kKindNames[std::uint32_t(kind)];
  if (!produced) {
    std::fprintf(stderr, "orq-dxil: %s: %.*s %s (result flags 0x%08" PRIX32 ")\n", input.c_str(),
                 int(name.size()), name.data(),
                 definitive ? "is not producible for this shader" : "failed; it may work another time",
                 flags);
    // Exit status 3 tells a script that this shader cannot have the variant, while 1 marks a
    // failure that another run might not repeat.
    return definitive ? kExitDeclined : kExitFailure;
  }
  if (out.empty()) {
    // Produced without a change: the shader serves as it is.
    std::fprintf(stderr, "orq-dxil: %s: %.*s needs no change\n", input.c_str(), int(name.size()),
                 name.data());
    // The output file is written even when nothing changed, so a successful run leaves a complete
    // container at OUT in either case.
    out = container;
  }
  if (!writeBytes(output, out)) return kExitFailure;
  char line[160];
  std::snprintf(line, sizeof line, "%.*s: result flags 0x%08" PRIX32 "%s\n", int(name.size()), name.data(),
                flags, definitive ? "" : ", not definitive");
  // The summary goes to stdout after the file is written, so a failing stdout gives status 1
  // although the output file already exists.
  return writeOutput(line) ? kExitOk : kExitFailure;
}

// Initialising this constant adds the command to the registry before main looks it up. The range
// 0..24 in the summary mirrors the size of kKindNames and has to change with it.
[[maybe_unused]] const bool registered =
    registerCommand({"variant", "KIND [KEY=VALUE...] FILE.dxil -o OUT.dxil",
                     "run the variant builder of one kind (a name or 0..24) on a container; settings: "
                     "parameter=N, stage=vs|ps|cs|gs|hs|ds|ms|as, first-name=S, second-name=S, "
                     "bindings=SPACE:REG,..., second-shader=FILE.dxil; 3 when the kind is not producible",
                     runVariant});

}  // namespace
}  // namespace orq::tools
