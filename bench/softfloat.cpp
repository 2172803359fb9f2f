// Emission cost of the soft-float templates: time per template and per
// emitted line, heap allocations per line, and a shader-sized body of
// thousands of double operations to show that emission stays linear.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "driver/dxil/dxil-soft-float.h"

namespace {
// Raised by each call of the operator new defined below and read by BM_Template before and after
// an emission. The count covers the whole process, so an allocation by another thread inside that
// window would be added too. Relaxed order is enough because only the number matters and no other
// data is published through it.
std::atomic<std::size_t> allocations{0};
}  // namespace

// Counts heap allocations; the replacement pairs malloc with free, which GCC
// cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
// Replaced along with the unsized form so that both return malloc's memory through free; the size
// is not needed.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using namespace orq::ddi;

// One rewritten instruction: decodes its operands and calls the template
// as the legalization passes do.
using Template = std::string (*)(const BaseEmitter&);

// Binary64 layout: 52 fraction bits and 11 exponent bits.
IntegerFloatOperand decode64(const BaseEmitter& e, const char* name, const char* bits) {
  return decodeIntegerFloat(e, name, bits, 52, 11);
}
IntegerFloatOperand decode32(const BaseEmitter& e, const char* name, const char* bits) {
  return decodeIntegerFloat(e, name, bits, 23, 8);
}
// Converts the 32-bit value to double bits first and decodes those with the binary64 widths. The
// conversion emits under its own suffix, such as "a.promote." for operand a, which keeps its names
// apart from those of the decode.
IntegerFloatOperand widened(const BaseEmitter& e, const std::string& name, const char* value) {
  return decodeIntegerFloat(
      e, name, emitFloatToDouble(integerEmitter(e, name + ".promote."), value, 32, false), 52, 11);
}

struct Entry {
  const char* name;
  Template emit;
};

// Lambdas without captures convert to the plain function pointer in Entry. Each row serves both
// the line table and a registered benchmark, so a new template needs only a new row.
const Entry kTemplates[] = {
    {"decode f64", [](const BaseEmitter& e) { return decode64(e, "a", "%x").nan; }},
    {"f64.add",
     [](const BaseEmitter& e) {
       // 2047 is the all-ones value of an 11-bit exponent (2^11 - 1). The last argument alone
       // separates this row from f64.sub.
       return emitIntegerFloatAdd(e, decode64(e, "a", "%x"), decode64(e, "b", "%y"), 52, 2047, false);
     }},
    {"f64.sub",
     [](const BaseEmitter& e) {
       return emitIntegerFloatAdd(e, decode64(e, "a", "%x"), decode64(e, "b", "%y"), 52, 2047, true);
     }},
    {"f32.add",
     [](const BaseEmitter& e) {
       // Adds at the operands' own width, with 23 fraction bits and 255 = 2^8 - 1 as the top
       // exponent, where f32.mad and f32.div widen first.
       return emitIntegerFloatAdd(e, decode32(e, "a", "%x"), decode32(e, "b", "%y"), 23, 255, false);
     }},
    {"f64.mul",
     [](const BaseEmitter& e) {
       return emitWideFloatProduct(e, decode64(e, "a", "%x"), decode64(e, "b", "%y"), nullptr,
                                   kSoftFloatBinary64);
     }},
    {"f64.fma",
     [](const BaseEmitter& e) {
       // The addend is passed by pointer, so it needs a named variable; f64.mul passes null there.
       IntegerFloatOperand c = decode64(e, "c", "%z");
       return emitWideFloatProduct(e, decode64(e, "a", "%x"), decode64(e, "b", "%y"), &c, kSoftFloatBinary64);
     }},
    {"f32.mad",
     [](const BaseEmitter& e) {
       // The operands are in binary64 form, while the format argument is binary32.
       IntegerFloatOperand a = widened(e, "a", "%x"), b = widened(e, "b", "%y"), c = widened(e, "c", "%z");
       return emitWideFloatProduct(e, a, b, &c, kSoftFloatBinary32);
     }},
    {"f64.div",
     [](const BaseEmitter& e) {
       return emitWideFloatDivision(e, decode64(e, "a", "%x"), decode64(e, "b", "%y"), kSoftFloatBinary64);
     }},
    {"f32.div",
     [](const BaseEmitter& e) {
       IntegerFloatOperand a = widened(e, "a", "%x"), b = widened(e, "b", "%y");
       return emitWideFloatDivision(e, a, b, kSoftFloatBinary32);
     }},
    {"f64.rem",
     [](const BaseEmitter& e) {
       return emitDoubleRemainder(e, decode64(e, "a", "%x"), decode64(e, "b", "%y"));
     }},
    {"f16.to.f64", [](const BaseEmitter& e) { return emitFloatToDouble(e, "%h", 16, false); }},
    {"f32.to.f64", [](const BaseEmitter& e) { return emitFloatToDouble(e, "%f", 32, false); }},
    {"f32.to.f64.ftz", [](const BaseEmitter& e) { return emitFloatToDouble(e, "%f", 32, true); }},
};

std::size_t countLines(const std::string& body) {
  return static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
}

// Times one template, run again and again under one fixed prefix. Clearing body normally keeps its
// capacity, so its growth weighs on the first iteration and later allocations come mainly from the
// emission itself, including the emitter and the returned string.
void BM_Template(benchmark::State& state, Template emit) {
  const std::string prefix = "%orq.fp64.12.";
  std::string body;
  std::size_t allocated = 0;
  for (auto _ : state) {
    body.clear();
    const std::size_t before = allocations.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(emit(BaseEmitter(prefix, body)));
    allocated += allocations.load(std::memory_order_relaxed) - before;
  }
  // Every call emits the same lines.
  const std::size_t lines = countLines(body) * static_cast<std::size_t>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(lines));
  // A rate divides the lines by the elapsed seconds, and the inversion turns that into seconds per
  // line: 1000 lines in 2 microseconds give 5e8 lines per second, then 2e-9, printed as 2n.
  state.counters["ns/line"] = benchmark::Counter(static_cast<double>(lines),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/line"] = static_cast<double>(allocated) / static_cast<double>(lines);
}

// A shader body of many double operations, each its own rewritten
// instruction with its own prefix, all appended to one replacement text.
void BM_ShaderBody(benchmark::State& state) {
  const std::size_t operations = static_cast<std::size_t>(state.range(0));
  std::string body;
  std::string prefix;
  for (auto _ : state) {
    body.clear();
    for (std::size_t n = 0; n < operations; ++n) {
      // The operation number makes the prefix unique ("%orq.fp64.0.", "%orq.fp64.1."), so
      // operations that share the operand names a and b do not define the same value twice in one
      // body.
      prefix.assign("%orq.fp64.").append(std::to_string(n)).append(".");
      const BaseEmitter e(prefix, body);
      // Rotates add, product and division: 10 operations make 4 adds, 3 products and 3 divisions.
      switch (n % 3) {
        case 0:
          emitIntegerFloatAdd(e, decode64(e, "a", "%x"), decode64(e, "b", "%y"), 52, 2047, false);
          break;
        case 1:
          emitWideFloatProduct(e, decode64(e, "a", "%x"), decode64(e, "b", "%y"), nullptr,
                               kSoftFloatBinary64);
          break;
        default:
          emitWideFloatDivision(e, decode64(e, "a", "%x"), decode64(e, "b", "%y"), kSoftFloatBinary64);
          break;
      }
    }
    benchmark::DoNotOptimize(body.data());
  }
  // Each iteration rebuilds the same text, so the last body's line count stands for all of them.
  const std::size_t lines = countLines(body) * static_cast<std::size_t>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(lines));
  state.counters["ns/line"] = benchmark::Counter(static_cast<double>(lines),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// With linear emission ns/line stays roughly level from 10 to 4000 operations; a rise with the
// count would point to repeated copying or scanning of the body.
BENCHMARK(BM_ShaderBody)->Arg(10)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

void printLineTable() {
  std::printf("%-16s %8s %10s\n", "template", "lines", "bytes");
  for (const Entry& entry : kTemplates) {
    const std::string prefix = "%orq.fp64.12.";
    std::string body;
    entry.emit(BaseEmitter(prefix, body));
    std::printf("%-16s %8zu %10zu\n", entry.name, countLines(body), body.size());
  }
  std::printf("(lines include the operand decodes and, for f32.div and f32.mad, the widenings)\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  printLineTable();
  // The rows are registered at run time, which has to happen before RunSpecifiedBenchmarks; the
  // function pointer is handed to BM_Template as its extra argument.
  for (const Entry& entry : kTemplates) benchmark::RegisterBenchmark(entry.name, BM_Template, entry.emit);
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so whatever is left is unknown and ends the
  // run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
