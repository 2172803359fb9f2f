// The double-arithmetic pass on double-heavy modules of 1 MB and 4 MB, beside
// one LLVM 14 parse of the same text and beside itself on the 1 MB module;
// and the emitted binary64 add, multiply, divide and fused multiply-add run
// under the JIT, optimised, beside the machine's own operations and, where
// the build found it, compiler-rt's soft-float builtins; and beside them the
// same functions compiled as written.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench-support.h"
#include "bench/dxil-modules.h"
#include "driver/dxil/dxil-ops.h"
#include "driver/dxil/dxil-soft-float.h"
#include "driver/dxil/passes/dxil-double-arithmetic.h"
#include "oracle/llvm-oracle.h"

#if ORQ_COMPILER_RT
// Declared by hand, since no header included here provides them. They take and return double
// itself, so the benchmarks below call them without the bit casts that the emitted functions need.
extern "C" double __adddf3(double, double);
extern "C" double __muldf3(double, double);
extern "C" double __divdf3(double, double);
#endif

namespace {

// A compute shader whose body repeats a block of integer bookkeeping and
// comments around one double operation (add, multiply, divide, fma, compare
// and select, conversions in turn) until the text has about `bytes` bytes.
std::string doubleModule(size_t bytes) {
  using orq::ddi::DxilOp;
  using orq::ddi::opcodeOperand;
  // The blocks form one chain: block k reads %p{k} and defines %p{k+1}. This prologue therefore
  // has to define %p0, which it assembles from two 32-bit buffer words, and %x, the second operand
  // that several of the operations share.
  std::string text = R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
)";
  text += "  %h = call %dx.types.Handle @dx.op.createHandle(" + opcodeOperand(DxilOp::CreateHandle) +
          ", i8 1, i32 0, i32 0, i1 false)\n";
  text += "  %tid = call i32 @dx.op.threadId.i32(" + opcodeOperand(DxilOp::ThreadId) + ", i32 0)\n";
  text += "  %r = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(" +
          opcodeOperand(DxilOp::RawBufferLoad) + ", %dx.types.Handle %h, i32 0, i32 undef, i8 3, i32 4)\n";
  text += R"(  %w0 = extractvalue %dx.types.ResRet.i32 %r, 0
  %w1 = extractvalue %dx.types.ResRet.i32 %r, 1
  %l = zext i32 %w0 to i64
  %hw = zext i32 %w1 to i64
  %hs = shl i64 %hw, 32
  %bits = or i64 %l, %hs
  %p0 = bitcast i64 %bits to double
  %x = fadd double %p0, 1.500000e+00
)";
  // The placeholder {k} stands for the block's own number and {n} for the next one. Whatever
  // temporaries a template needs, its last line must define %p{n}, or the following block would
  // read a value that has no definition.
  const std::string operations[] = {
      "  %p{n} = fadd double %p{k}, %d{k}\n",
      "  %p{n} = fmul double %p{k}, %x\n",
      "  %p{n} = fdiv double %x, %p{k}\n",
      "  %p{n} = call double @dx.op.tertiary.f64(" + opcodeOperand(DxilOp::Fma) +
          ", double %p{k}, double %x, double %d{k})\n",
      "  %c{k} = fcmp olt double %p{k}, %x\n  %p{n} = select i1 %c{k}, double %p{k}, double %d{k}\n",
      ("  %f{k} = fptrunc double %p{k} to float\n  %e{k} = fptosi double %p{k} to i32\n"
       "  %g{k} = fpext float %f{k} to double\n  %p{n} = fadd double %g{k}, %d{k}\n"),
  };
  // The line is taken by value because it is edited in place. Both loops end because the digits
  // put in never form a new placeholder; 3 is the length of "{k}" and of "{n}". With k = 7, "%p{n}
  // = fmul double %p{k}, %x" becomes "%p8 = fmul double %p7, %x".
  auto expand = [](std::string line, size_t k) {
    const std::string current = std::to_string(k), next = std::to_string(k + 1);
    for (size_t at; (at = line.find("{k}")) != std::string::npos;) line.replace(at, 3, current);
    for (size_t at; (at = line.find("{n}")) != std::string::npos;) line.replace(at, 3, next);
    return line;
  };
  size_t k = 0;
  // The size is tested before a block is added, so the text can pass `bytes` by part of one block,
  // and the epilogue comes on top. After the loop k is the number of blocks, which is also the
  // number of the last %p defined.
  for (; text.size() < bytes; ++k) {
    const std::string n = std::to_string(k);
    text += "  ; block " + n + ": lane bookkeeping, then one double operation\n";
    // The integer chain makes %d, the block's own double operand. For thread 0 in block 3 it goes
    // 3, 21, 21, 84, 84, 85, so %d3 is 85.0. The final `or` with 1 keeps the integer odd, hence
    // never zero.
    text += "  %i" + n + " = add i32 %tid, " + n + "\n";
    text += "  %j" + n + " = mul i32 %i" + n + ", 7\n";
    text += "  %m" + n + " = and i32 %j" + n + ", 1023\n";
    text += "  %s" + n + " = shl i32 %m" + n + ", 2\n";
    text += "  %t" + n + " = xor i32 %s" + n + ", %tid\n";
    text += "  %u" + n + " = or i32 %t" + n + ", 1\n";
    text += "  %d" + n + " = sitofp i32 %u" + n + " to double\n";
    // The operation is picked by k modulo the table's six entries: block 3 gets the fma, block 5
    // the conversions, and block 6 starts again with the add.
    text += expand(operations[k % std::size(operations)], k);
  }
  // The last link of the chain is split into two words and stored at the address the input came
  // from, which keeps the chain's result observable.
  text += "  %out = bitcast double %p" + std::to_string(k) + " to i64\n";
  text += R"(  %lo = trunc i64 %out to i32
  %os = lshr i64 %out, 32
  %hi = trunc i64 %os to i32
)";
  text += "  call void @dx.op.rawBufferStore.i32(" + opcodeOperand(DxilOp::RawBufferStore) +
          ", %dx.types.Handle %h, i32 0, i32 undef, i32 %lo, i32 %hi, i32 undef, i32 undef, i8 3, i32 4)\n";
  text += R"(  ret void
}

declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1)
declare i32 @dx.op.threadId.i32(i32, i32)
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32)
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32)
declare double @dx.op.tertiary.f64(i32, double, double, double)

!dx.version = !{!1}
!dx.valver = !{!2}
!dx.shaderModel = !{!3}
!dx.resources = !{!4}
!dx.entryPoints = !{!7}

!1 = !{i32 1, i32 2}
!2 = !{i32 1, i32 7}
!3 = !{!"cs", i32 6, i32 2}
!4 = !{null, !5, null, null}
!5 = !{!6}
!6 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!7 = !{void ()* @main, !"main", null, !4, !8}
!8 = !{i32 0, i64 4, i32 4, !9}
!9 = !{i32 64, i32 1, i32 1}
)";
  return text;
}

// Text is built on the first request for a size and kept for the life of the process, so the pass
// and the parser run on the same string. The reference stays valid when other sizes are added
// because std::map does not move its elements. The argument is in megabytes: 4 becomes 4 << 20, or
// 4194304 bytes.
const std::string& moduleOf(const benchmark::State& state) {
  static std::map<std::int64_t, std::string> modules;
  std::string& text = modules[state.range(0)];
  if (text.empty()) text = doubleModule(static_cast<size_t>(state.range(0)) << 20);
  return text;
}

// The module is fetched before the loop, so generating it is not timed. `out` lives outside the
// loop and still holds the last result when the size ratio is computed.
void DoublePass(benchmark::State& state) {
  const std::string& text = moduleOf(state);
  std::string out;
  for (auto _ : state) {
    // After SkipWithError the function has to leave the loop itself, and returning also avoids
    // reporting counters for a run that did not happen.
    if (!orq::ddi::legalizeDoubleArithmeticModule(text, out)) {
      state.SkipWithError("the pass declines the generated module");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["out/in"] = static_cast<double>(out.size()) / static_cast<double>(text.size());
  // Throughput counts input bytes, not output bytes, so it compares directly with LlvmParse on the
  // same text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void LlvmParse(benchmark::State& state) {
  const std::string& text = moduleOf(state);
  orq::bench::timeLlvmParse(state, text);
}

BENCHMARK(DoublePass)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(LlvmParse)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Arithmetic: each iteration computes 1024 results from operands of every
// magnitude (normal, subnormal, a few specials).

constexpr size_t kOperands = 1024;

// The generator has a fixed seed, so each benchmark and each run computes on the same operands and
// their times can be compared.
struct Operands {
  std::vector<double> a, b, c;
  Operands() : a(kOperands), b(kOperands), c(kOperands) {
    std::mt19937_64 random(7);
    auto operand = [&] {
      const std::uint64_t bits = random();
      // The mask keeps the sign and the 52 fraction bits and clears the 11 exponent bits. About
      // one operand in sixteen keeps that zero exponent, about one in sixteen is 0.0, and the rest
      // get a biased exponent from 900 to 1149, which is 2^-123 to 2^126. The product of two such
      // normal values neither overflows nor underflows, while a zero divisor still gives
      // infinities and NaNs.
      switch (random() % 16) {
        case 0:
          return std::bit_cast<double>(bits & 0x800FFFFFFFFFFFFF);  // subnormal
        case 1:
          return 0.0;
        default:
          return std::bit_cast<double>((bits & 0x800FFFFFFFFFFFFF) |
                                       (std::uint64_t{900 + random() % 250} << 52));
      }
    };
    // The comma operator fixes the order of the draws as a, b, c, which the repeatability of the
    // operands depends on.
    for (size_t k = 0; k < kOperands; ++k) a[k] = operand(), b[k] = operand(), c[k] = operand();
  }
};
const Operands& operands() {
  static const Operands o;
  return o;
}

// The soft-float functions, compiled once by each of two JITs: one that
// optimises them as a host's shader compiler would, the terms on which they
// stand beside compiled builtins, and one that compiles the text as written.
class Emitted {
 public:
  // Both instances are constructed on the first call, whichever one is asked for, so that call
  // compiles the functions under both settings. It must therefore happen outside a timed loop, as
  // it does in emitted().
  static Emitted& get(orq::oracle::IrOptimization optimization) {
    static Emitted optimized(orq::oracle::IrOptimization::o2);
    static Emitted asWritten(orq::oracle::IrOptimization::none);
    return optimization == orq::oracle::IrOptimization::none ? asWritten : optimized;
  }
  // One recorded error makes this return null for each name, even for a function that was added
  // before the failure.
  void* address(std::string_view name) { return error_.empty() ? jit_.address(name) : nullptr; }
  const std::string& error() const { return error_; }

 private:
  // An empty error_ doubles as the signal to continue: once the JIT's status or an add reports
  // text, the remaining names are skipped and the first message is kept.
  explicit Emitted(orq::oracle::IrOptimization optimization) : jit_(optimization) {
    error_ = jit_.status();
    for (std::string_view name : {"f64.add", "f64.mul", "f64.div", "f64.fma"}) {
      std::string module;
      if (error_.empty() && orq::ddi::softFloatModule(name, module)) error_ = jit_.add(module);
    }
  }
  orq::oracle::JitHarness jit_;
  std::string error_;
};

// The shared loop of the arithmetic benchmarks. The operation is a template parameter, so the
// lambda itself can be inlined and the cost left is that of the function it calls. Two-operand
// operations receive c as well and ignore it.
template <typename Operation>
void runArithmetic(benchmark::State& state, Operation operation) {
  const Operands& o = operands();
  std::vector<double> results(kOperands);
  for (auto _ : state) {
    // No result feeds a later operation, so the processor may overlap neighbouring ones: the
    // figure is throughput, not latency. The two calls after the loop make the compiler treat the
    // stored results as used; otherwise it could drop the work.
    for (size_t k = 0; k < kOperands; ++k) results[k] = operation(o.a[k], o.b[k], o.c[k]);
    benchmark::DoNotOptimize(results.data());
    benchmark::ClobberMemory();
  }
  // Items are single operations, 1024 for each iteration, so the reported rate is operations per
  // second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kOperands));
}

// `fused` must agree with the function named: true for one of three operands, false for one of
// two. Nothing checks it, since the address carries no type.
void emitted(benchmark::State& state, const char* name, bool fused,
             orq::oracle::IrOptimization optimization = orq::oracle::IrOptimization::o2) {
  Emitted& jit = Emitted::get(optimization);
  void* address = jit.address(name);
  if (address == nullptr) {
    state.SkipWithError(("no JIT: " + jit.error()).c_str());
    return;
  }
  // Both casts are made from the one address, but only the pointer that `fused` selects is called.
  // The functions take and return binary64 values as 64-bit integers, hence the bit casts around
  // each call.
  auto binary = reinterpret_cast<std::uint64_t (*)(std::uint64_t, std::uint64_t)>(address);
  auto ternary = reinterpret_cast<std::uint64_t (*)(std::uint64_t, std::uint64_t, std::uint64_t)>(address);
  auto bits = [](double value) { return std::bit_cast<std::uint64_t>(value); };
  if (fused)
    runArithmetic(state, [&](double a, double b, double c) {
      return std::bit_cast<double>(ternary(bits(a), bits(b), bits(c)));
    });
  else
    runArithmetic(
        state, [&](double a, double b, double) { return std::bit_cast<double>(binary(bits(a), bits(b))); });
}

// The machine's operations, kept out of line so that each result costs a
// call as the others do.
[[gnu::noinline]] double nativeAdd(double a, double b) {
  return a + b;
}
[[gnu::noinline]] double nativeMul(double a, double b) {
  return a * b;
}
[[gnu::noinline]] double nativeDiv(double a, double b) {
  return a / b;
}

void EmittedAdd(benchmark::State& state) {
  emitted(state, "f64.add", false);
}
void EmittedMul(benchmark::State& state) {
  emitted(state, "f64.mul", false);
}
void EmittedDiv(benchmark::State& state) {
  emitted(state, "f64.div", false);
}
// f64.fma takes three operands, so this and its as-written twin pass true.
void EmittedFma(benchmark::State& state) {
  emitted(state, "f64.fma", true);
}
void EmittedAddAsWritten(benchmark::State& state) {
  emitted(state, "f64.add", false, orq::oracle::IrOptimization::none);
}
void EmittedMulAsWritten(benchmark::State& state) {
  emitted(state, "f64.mul", false, orq::oracle::IrOptimization::none);
}
void EmittedDivAsWritten(benchmark::State& state) {
  emitted(state, "f64.div", false, orq::oracle::IrOptimization::none);
}
void EmittedFmaAsWritten(benchmark::State& state) {
  emitted(state, "f64.fma", true, orq::oracle::IrOptimization::none);
}
void NativeAdd(benchmark::State& state) {
  runArithmetic(state, [](double a, double b, double) { return nativeAdd(a, b); });
}
void NativeMul(benchmark::State& state) {
  runArithmetic(state, [](double a, double b, double) { return nativeMul(a, b); });
}
void NativeDiv(benchmark::State& state) {
  runArithmetic(state, [](double a, double b, double) { return nativeDiv(a, b); });
}
// std::fma is called directly, without a noinline wrapper; whether it becomes an instruction or a
// library call depends on the target the build allows.
void NativeFma(benchmark::State& state) {
  runArithmetic(state, [](double a, double b, double c) { return std::fma(a, b, c); });
}
// The registered names are the function names, and main() refers to them as strings, so a renamed
// benchmark has to be renamed there too.
BENCHMARK(EmittedAdd);
BENCHMARK(EmittedMul);
BENCHMARK(EmittedDiv);
BENCHMARK(EmittedFma);
BENCHMARK(EmittedAddAsWritten);
BENCHMARK(EmittedMulAsWritten);
BENCHMARK(EmittedDivAsWritten);
BENCHMARK(EmittedFmaAsWritten);
BENCHMARK(NativeAdd);
BENCHMARK(NativeMul);
BENCHMARK(NativeDiv);
BENCHMARK(NativeFma);

#if ORQ_COMPILER_RT
void CompilerRtAdd(benchmark::State& state) {
  runArithmetic(state, [](double a, double b, double) { return __adddf3(a, b); });
}
void CompilerRtMul(benchmark::State& state) {
  runArithmetic(state, [](double a, double b, double) { return __muldf3(a, b); });
}
void CompilerRtDiv(benchmark::State& state) {
  runArithmetic(state, [](double a, double b, double) { return __divdf3(a, b); });
}
BENCHMARK(CompilerRtAdd);
BENCHMARK(CompilerRtMul);
BENCHMARK(CompilerRtDiv);
#endif

}  // namespace

int main(int argc, char** argv) {
  using orq::bench::Measure;
  // Each row sets the first benchmark beside the second. The row that names DoublePass twice takes
  // the 1 MB run, "/1", as its reference, which shows whether throughput holds as the module
  // grows. Rows without a measure use the default of Floor.
  std::vector<orq::bench::Floor> floors = {{"DoublePass", "LlvmParse", Measure::bytes},
                                           {"DoublePass", "DoublePass", Measure::bytes, "/1"},
                                           {"EmittedAdd", "NativeAdd"},
                                           {"EmittedMul", "NativeMul"},
                                           {"EmittedDiv", "NativeDiv"},
                                           {"EmittedFma", "NativeFma"},
                                           {"EmittedFma", "EmittedMul"},
                                           {"EmittedAddAsWritten", "EmittedAdd"},
                                           {"EmittedMulAsWritten", "EmittedMul"},
                                           {"EmittedDivAsWritten", "EmittedDiv"},
                                           {"EmittedFmaAsWritten", "EmittedFma"}};
#if ORQ_COMPILER_RT
  // These rows are added under the same condition that registers the CompilerRt benchmarks, so no
  // row names a benchmark that does not exist.
  floors.insert(
      floors.end(),
      {{"EmittedAdd", "CompilerRtAdd"}, {"EmittedMul", "CompilerRtMul"}, {"EmittedDiv", "CompilerRtDiv"}});
#endif
  return orq::bench::runWithFloors(argc, argv, floors);
}
