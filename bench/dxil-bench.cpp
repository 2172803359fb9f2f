// ModuleText construction and rendering, rawCall over every line, and LLVM
// 14's parser on the same generated modules of 1 MB and 20 MB; and pruning of
// dx.op declarations over long modules. Equal bytes per second across sizes
// means linear cost.
#include <benchmark/benchmark.h>

#include "bench/bench-support.h"

#include <map>
#include <string>

#include <llvm/AsmParser/Parser.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/SourceMgr.h>

#include "driver/dxil/module-text.h"

namespace {

using orq::ddi::ModuleText;
using orq::ddi::RawCall;

constexpr std::string_view kHeader = R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.f32 = type { float, float, float, float }

)";

constexpr std::string_view kDeclarations = R"(
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) #1
declare %dx.types.ResRet.f32 @dx.op.bufferLoad.f32(i32, %dx.types.Handle, i32, i32) #1
declare float @dx.op.unary.f32(i32, float) #0
declare float @dx.op.binary.f32(i32, float, float) #0
declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #2

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind readonly }
attributes #2 = { nounwind }
)";

// One function of a typical pixel-shader body: intrinsic calls, arithmetic,
// an extractvalue and comments.
void appendFunction(std::string& out, size_t n) {
  std::string id = std::to_string(n);
  out += "define void @main" + id + "() {\n";
  out += "entry:\n";
  out += "  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 " + id +
         ", i1 false)  ; CreateHandle(resourceClass,rangeId,index,nonUniformIndex)\n";
  out +=
      "  %x = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 undef)  ; "
      "LoadInput(inputSigId,rowIndex,colIndex,gsVertexAxis)\n";
  out +=
      "  %r = call %dx.types.ResRet.f32 @dx.op.bufferLoad.f32(i32 68, %dx.types.Handle %h, "
      "i32 " +
      id + ", i32 undef)  ; BufferLoad(srv,index,wot)\n";
  out += "  %e0 = extractvalue %dx.types.ResRet.f32 %r, 0\n";
  out += "  %e1 = extractvalue %dx.types.ResRet.f32 %r, 1\n";
  out += "  %a = fadd fast float %e0, %x\n";
  out += "  %b = call float @dx.op.unary.f32(i32 6, float %a)  ; FAbs(value)\n";
  out += "  %c = call float @dx.op.binary.f32(i32 35, float %b, float %e1)  ; FMax(a,b)\n";
  out += "  %d = fmul fast float %c, 5.000000e-01\n";
  out += "  %f = call float @dx.op.unary.f32(i32 13, float %d)  ; Sin(value)\n";
  out +=
      "  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %f)  ; "
      "StoreOutput(outputSigId,rowIndex,colIndex,value)\n";
  out +=
      "  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float %d)  ; "
      "StoreOutput(outputSigId,rowIndex,colIndex,value)\n";
  out += "  ret void\n}\n\n";
}

// A module of about `bytes` bytes: functions, declarations and metadata.
const std::string& moduleOfSize(size_t bytes) {
  static std::map<size_t, std::string> modules;
  std::string& text = modules[bytes];
  if (!text.empty()) return text;
  text.reserve(bytes + 4096);
  text += kHeader;
  size_t functions = 0;
  while (text.size() < bytes) appendFunction(text, functions++);
  text += kDeclarations;
  text +=
      "\n!dx.entryPoints = !{!0}\n!0 = !{void ()* @main0, !\"main0\", null, null, !1}\n"
      "!1 = !{i32 0, i64 8388608}\n";
  for (size_t n = 2; n < 2 + functions / 8; ++n)
    text += "!" + std::to_string(n) + " = !{i32 " + std::to_string(n) + ", !\"node\", null}\n";
  return text;
}

size_t megabytes(const benchmark::State& state) {
  return static_cast<size_t>(state.range(0)) << 20;
}

void ModuleTextBuildAndRender(benchmark::State& state) {
  const std::string& text = moduleOfSize(megabytes(state));
  for (auto _ : state) {
    ModuleText model(text);
    std::string out = model.render();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void RawCallEveryLine(benchmark::State& state) {
  const std::string& text = moduleOfSize(megabytes(state));
  ModuleText model(text);
  size_t calls = 0;
  for (auto _ : state) {
    RawCall call;
    calls = 0;
    for (const std::string& line : model.lines) calls += orq::ddi::rawCall(line, call);
    benchmark::DoNotOptimize(calls);
  }
  state.counters["calls"] = static_cast<double>(calls);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void LlvmParse(benchmark::State& state) {
  const std::string& text = moduleOfSize(megabytes(state));
  for (auto _ : state) {
    llvm::LLVMContext context;
    llvm::SMDiagnostic error;
    std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(text, error, context);
    if (!module) {
      state.SkipWithError(error.getMessage().str().c_str());
      return;
    }
    benchmark::DoNotOptimize(module.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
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

BENCHMARK(ModuleTextBuildAndRender)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(RawCallEveryLine)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(LlvmParse)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(RemoveUnusedDeclarations)
    ->Args({200, 50000})
    ->Args({200, 100000})
    ->Args({400, 200000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

ORQ_BENCH_MAIN({"ModuleTextBuildAndRender", "LlvmParse"}, {"RawCallEveryLine", "LlvmParse"})
