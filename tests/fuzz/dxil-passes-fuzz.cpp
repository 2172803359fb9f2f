// Mutated real modules through every listed pass: none crashes, and a pass
// that applies to a module LLVM 14 accepts writes one it accepts too.
//
// The input selects a module of both corpora (read once, at start) and
// describes line edits of it, so that the seeds stay a few bytes and the
// corpora stay where they are: two bytes choose the module, then every
// four bytes are one edit (kind, a line number in two bytes, an argument).
// Passes that no corpus module reaches far get their fixtures among the
// modules to edit, after the corpora: the geometry composition, which runs
// with the projection fixture, the application shader that fixture reads,
// the mesh cull-distance pass its mesh shader, and the 64-bit atomic pass
// its compare-exchanges on a typed UAV and on groupshared memory.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../dxil/atomic64-shader.h"
#include "../dxil/geometry-shader.h"
#include "../dxil/legacy-shader.h"
#include "../dxil/mesh-cull-shader.h"
#include "../dxil/work-graph-shader.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/passes/pass-list.h"
#include "oracle/corpus.h"
#include "oracle/llvm-oracle.h"

namespace {

using namespace orq;

// Lines an edit may insert: metadata, declarations and code the passes read.
constexpr std::string_view kLines[] = {
    "!dx.valver = !{!1}",
    "!1 = !{i32 1, i32 5}",
    "!100 = !{i32 0, i64 16}",
    "!4294967294 = !{}",
    "!llvm.ident = !{!\"dxbc2dxil 1.2\"}",
    "declare float @dx.op.unary.f32(i32, float)",
    "declare void @dx.op.broken",
    "  %x = call float @dx.op.unary.f32(i32 6, float 1.0)",
    "}",
    "",
};
// Characters an edit may put into a line.
constexpr char kCharacters[] = "0123456789!\"{},%@ -=x\\;";

std::vector<oracle::CorpusModule>& modules() {
  static std::vector<oracle::CorpusModule> loaded;
  return loaded;
}

std::string mutated(const std::uint8_t* data, size_t size) {
  const std::vector<oracle::CorpusModule>& all = modules();
  size_t choice = size >= 2 ? (data[0] | data[1] << 8) : 0;
  ddi::ModuleText model(all[choice % all.size()].text);
  std::vector<std::string>& lines = model.lines;
  for (size_t at = 2; at + 4 <= size; at += 4) {
    if (lines.empty()) lines.emplace_back();
    size_t line = (data[at + 1] | data[at + 2] << 8) % lines.size();
    std::uint8_t argument = data[at + 3];
    std::string& text = lines[line];
    switch (data[at] % 6) {
      case 0:
        lines.erase(lines.begin() + static_cast<long>(line));
        break;
      case 1:
        lines.insert(lines.begin() + static_cast<long>(line), text);
        break;
      case 2:
        if (line + 1 < lines.size()) std::swap(text, lines[line + 1]);
        break;
      case 3:
        if (!text.empty()) text[argument % text.size()] = kCharacters[argument % (sizeof kCharacters - 1)];
        break;
      case 4:
        lines.insert(lines.begin() + static_cast<long>(line),
                     std::string(kLines[argument % std::size(kLines)]));
        break;
      case 5:
        text.resize(std::min<size_t>(text.size(), argument));
        break;
    }
  }
  return model.render();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!oracle::corpusFiles(oracle::Corpus::Modules).empty() &&
      !oracle::corpusFiles(oracle::Corpus::Containers).empty())
    modules() = oracle::corpusModuleTexts();
  else  // the legacy fixture stands in for them
    modules().push_back({"legacy", std::string(orq::test::kLegacyShader)});
  modules().push_back({"geometry-application", orq::test::geometryApplicationShader()});
  modules().push_back({"mesh-cull", std::string(orq::test::kMeshCullShader)});
  modules().push_back({"atomic64-typed", orq::test::atomic64Shader(orq::test::Atomic64Storage::typed, 9)});
  modules().push_back(
      {"atomic64-group", orq::test::atomic64Shader(orq::test::Atomic64Storage::groupShared, 9)});
  modules().push_back({"shared-records", std::string(orq::test::kSharedRecordsShader)});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string text = mutated(data, size);
  bool verifies = oracle::verifyModuleText(text).empty();
  static const std::string projection = orq::test::geometryProjectionShader();
  for (const ddi::ListedPass& pass : ddi::listedPasses()) {
    ddi::PassArguments arguments(pass.parameters);
    if (pass.name == "compose-geometry-projection") arguments.set("projection", projection);
    std::string out, why;
    if (pass.run(text, arguments, out, why) != ddi::PassOutcome::applied || !verifies) continue;
    std::string diagnostic = oracle::verifyModuleText(out);
    if (!diagnostic.empty()) {
      std::fprintf(stderr, "pass %.*s wrote a module LLVM 14 does not accept: %s\n",
                   static_cast<int>(pass.name.size()), pass.name.data(), diagnostic.c_str());
      std::abort();
    }
  }
  return 0;
}
