// ModuleText construction and rendering, rawCall over every line, and LLVM
// 14's parser on the same generated modules of 1 MB and 20 MB; and pruning of
// dx.op declarations over long modules. Equal bytes per second across sizes
// means linear cost.
#include <benchmark/benchmark.h>

#include "bench/bench-support.h"
#include "bench/dxil-modules.h"

#include <string>

#include "driver/dxil/fresh-names.h"
#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/raw-call.h"

namespace {

using orq::ddi::ModuleText;
using orq::ddi::RawCall;

size_t megabytes(const benchmark::State& state) {
  return static_cast<size_t>(state.range(0)) << 20;
}

void ModuleTextBuildAndRender(benchmark::State& state) {
  const std::string& text = orq::bench::generatedModule(megabytes(state));
  for (auto _ : state) {
    ModuleText model(text);
    std::string out = model.render();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void RawCallEveryLine(benchmark::State& state) {
  const std::string& text = orq::bench::generatedModule(megabytes(state));
  ModuleText model(text);
  size_t calls = 0;
  for (auto _ : state) {
    RawCall call;
    calls = 0;
    for (const std::string& line : model.lines) calls += orq::ddi::rawCall(line, call);
    benchmark::DoNotOptimize(calls);
  }
  state.counters["calls"] = static_cast<double>(calls);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void LlvmParse(benchmark::State& state) {
  const std::string& text = orq::bench::generatedModule(megabytes(state));
  orq::bench::timeLlvmParse(state, text);
}

// `declarations` dx.op declarations, half of them called, among `lines` lines.
void RemoveUnusedDeclarations(benchmark::State& state) {
  size_t declarations = static_cast<size_t>(state.range(0));
  size_t lines = static_cast<size_t>(state.range(1));
  std::string text;
  for (size_t n = 0; text.size() < 64 || n < lines - declarations; ++n) {
    size_t op = n % declarations;
    text += op % 2 == 0 && n % 3 == 0
                ? "  %v" + std::to_string(n) + " = call float @dx.op.unary" + std::to_string(op) +
                      ".f32(i32 6, float %x)  ; Op(value)\n"
                : "  %v" + std::to_string(n) + " = fadd fast float %v" + std::to_string(n - 1) +
                      ", 1.0  ; not @dx.op.unary" + std::to_string(op + 1) + ".f32(\n";
  }
  for (size_t op = 0; op < declarations; ++op)
    text += "declare float @dx.op.unary" + std::to_string(op) + ".f32(i32, float) #0\n";
  const ModuleText model(text);
  for (auto _ : state) {
    state.PauseTiming();
    ModuleText copy(model);
    state.ResumeTiming();
    orq::ddi::removeUnusedDxilDeclarations(copy);
    benchmark::DoNotOptimize(copy.lines.data());
  }
  state.counters["lines"] = static_cast<double>(model.lines.size());
}

// A module whose name follows the pass's prefix with `letters` x's: the
// prefix needs as many letters more, and its cost must grow with them
// linearly, as the 80k row set beside the longer ones shows.
void UniquePrefixLongRun(benchmark::State& state) {
  const size_t letters = static_cast<size_t>(state.range(0));
  const std::string text = "  %orq.idiv." + std::string(letters, 'x') + " = add i32 1, 2\n";
  for (auto _ : state) {
    std::string prefix = orq::ddi::uniquePrefix(text, "orq.idiv.");
    benchmark::DoNotOptimize(prefix.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(ModuleTextBuildAndRender)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(RawCallEveryLine)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(LlvmParse)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(RemoveUnusedDeclarations)
    ->Args({200, 50000})
    ->Args({200, 100000})
    ->Args({400, 200000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(UniquePrefixLongRun)->Arg(80000)->Arg(160000)->Arg(320000)->Unit(benchmark::kMillisecond);

}  // namespace

ORQ_BENCH_MAIN({"ModuleTextBuildAndRender", "LlvmParse"}, {"RawCallEveryLine", "LlvmParse"},
               {"UniquePrefixLongRun", "UniquePrefixLongRun", orq::bench::Measure::bytes, "/80000"})
