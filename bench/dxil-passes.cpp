// Every pass of passes.def on generated modules of 1 MB and 20 MB, set
// beside one LLVM 14 parse of the same text and beside itself on the 1 MB
// module; and the edit commit, whose cost must grow with the module's size
// and no faster than moving its lines does.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench-support.h"
#include "bench/dxil-modules.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/pass-list.h"

namespace {

using orq::ddi::ListedPass;
using orq::ddi::ModuleEdits;
using orq::ddi::ModuleText;
using orq::ddi::PassArguments;
using orq::ddi::PassOutcome;

const std::string& moduleOf(const benchmark::State& state) {
  return orq::bench::generatedModule(static_cast<size_t>(state.range(0)) << 20);
}

// View instancing and raster-input projection: the generated module with
// what these passes rewrite in every function (a view-index read, an input
// read at a vertex) and signatures holding a layer index, built once per
// size; a vertex shader of it for the routing.
std::string replacedAll(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t at = 0;
  for (size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size())
    out.append(text, at, found - at).append(to);
  return out.append(text, at);
}

const std::string& viewModule(size_t bytes, bool vertex) {
  static std::map<std::pair<size_t, bool>, std::string> modules;
  std::string& text = modules[{bytes, vertex}];
  if (!text.empty()) return text;
  text = replacedAll(orq::bench::generatedModule(bytes),
                     "  %x = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 undef)",
                     "  %v = call i32 @dx.op.viewID.i32(i32 138)\n"
                     "  %x = call float @dx.op.attributeAtVertex.f32(i32 137, i32 0, i32 0, i8 0, i8 0)");
  text = replacedAll(std::move(text), "attributes #0 = ",
                     "declare i32 @dx.op.viewID.i32(i32) #0\n"
                     "declare float @dx.op.attributeAtVertex.f32(i32, i32, i32, i8, i8) #0\n\n"
                     "attributes #0 = ");
  text = replacedAll(std::move(text), "!\"main0\", null, !3, !6}", "!\"main0\", !90001, !3, !6}");
  text = replacedAll(std::move(text), "!6 = !{i32 0, i64 8388608}", "!6 = !{i32 0, i64 10485760}");
  if (vertex) text = replacedAll(std::move(text), "!2 = !{!\"ps\"", "!2 = !{!\"vs\"");
  text +=
      "!90001 = !{!90002, !90005, null}\n"
      "!90002 = !{!90003, !90006}\n"
      "!90003 = !{i32 0, !\"COLOR\", i8 9, i8 0, !90004, i8 1, i32 1, i8 1, i32 0, i8 0, null}\n"
      "!90004 = !{i32 0}\n"
      "!90005 = !{!90007}\n"
      "!90006 = !{i32 1, !\"SV_RenderTargetArrayIndex\", i8 5, i8 4, !90004, i8 1, i32 1, i8 1, i32 1, i8 0, "
      "null}\n";
  text +=
      vertex
          ? "!90007 = !{i32 0, !\"SV_Position\", i8 9, i8 3, !90004, i8 4, i32 1, i8 4, i32 0, i8 0, null}\n"
          : "!90007 = !{i32 0, !\"SV_Target\", i8 9, i8 16, !90004, i8 0, i32 1, i8 4, i32 0, i8 0, null}\n";
  return text;
}

bool viewPass(std::string_view name) {
  for (std::string_view pass : {"view-id", "view-linkage", "view-routing", "raster-input-projection",
                                "raster-input-rebind", "repack-inputs"})
    if (name == pass) return true;
  return false;
}

void runPass(benchmark::State& state, const ListedPass* pass) {
  const std::string& text = viewPass(pass->name) ? viewModule(static_cast<size_t>(state.range(0)) << 20,
                                                              pass->name == "view-routing")
                                                 : moduleOf(state);
  PassArguments arguments(pass->parameters);
  std::string out, why;
  for (auto _ : state) {
    if (pass->run(text, arguments, out, why) != PassOutcome::applied) {
      state.SkipWithError(("declines the generated module: " + why).c_str());
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void LlvmParse(benchmark::State& state) {
  const std::string& text = moduleOf(state);
  std::string error;
  for (auto _ : state) {
    if (!orq::bench::parseWithLlvm(text, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The edits of a pass that touches one line in eight: an inserted line
// before it, and every other one replaced.
void collectEdits(const ModuleText& model, ModuleEdits& edits) {
  for (size_t n = 0; n < model.lines.size(); n += 8) {
    edits.insertBefore(n, "  ; inserted");
    if (n % 16 == 0) edits.replace(n, model.lines[n] + " ; replaced");
  }
}

// Collecting and committing the edits; copying the model before and freeing
// it after are left out of the time.
void EditCommit(benchmark::State& state) {
  const std::string& text = moduleOf(state);
  const ModuleText original(text);
  ModuleText model;
  for (auto _ : state) {
    state.PauseTiming();
    model = original;
    state.ResumeTiming();
    ModuleEdits edits(model);
    collectEdits(model, edits);
    benchmark::DoNotOptimize(edits.commit());
    state.PauseTiming();
    model = ModuleText();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The bare work of a commit that inserts lines: every line moved into a new
// vector. Its cost grows faster than the size once the lines leave the cache;
// the commit is measured against it at each size.
void MoveLines(benchmark::State& state) {
  const std::string& text = moduleOf(state);
  const ModuleText original(text);
  std::vector<std::string> lines;
  for (auto _ : state) {
    state.PauseTiming();
    lines = original.lines;
    state.ResumeTiming();
    std::vector<std::string> moved;
    moved.reserve(lines.size() + lines.size() / 8);
    for (std::string& line : lines) moved.push_back(std::move(line));
    benchmark::DoNotOptimize(moved.data());
    state.PauseTiming();
    moved = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void EditRender(benchmark::State& state) {
  const std::string& text = moduleOf(state);
  ModuleText model(text);
  std::string out;
  for (auto _ : state) {
    ModuleEdits edits(model);
    collectEdits(model, edits);
    benchmark::DoNotOptimize(edits.render(out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(LlvmParse)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(MoveLines)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(EditCommit)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(EditRender)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using orq::bench::Floor;
  using orq::bench::Measure;
  std::vector<Floor> floors;
  for (const ListedPass& pass : orq::ddi::listedPasses()) {
    std::string name(pass.name);
    benchmark::RegisterBenchmark(name.c_str(), runPass, &pass)
        ->Arg(1)
        ->Arg(20)
        ->Unit(benchmark::kMillisecond);
    floors.push_back({name, "LlvmParse", Measure::time, ""});
    floors.push_back({name, name, Measure::time, "/1"});
  }
  for (const char* edit : {"EditCommit", "EditRender"}) {
    floors.push_back({edit, "LlvmParse", Measure::time, ""});
    floors.push_back({edit, edit, Measure::time, "/1"});
  }
  floors.push_back({"EditCommit", "MoveLines", Measure::time, ""});
  floors.push_back({"MoveLines", "MoveLines", Measure::time, "/1"});
  floors.push_back({"LlvmParse", "LlvmParse", Measure::time, "/1"});
  return orq::bench::runWithFloors(argc, argv, floors);
}
