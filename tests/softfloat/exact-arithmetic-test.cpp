// Executes every soft-float function in-process and compares it bit for bit
// with the machine's IEEE arithmetic: structured operand sweeps, a million
// random operand sets per operation, and every input of the widenings that
// the run can afford. NaN results follow each template's own NaN rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/dxil/dxil-soft-float.h"
#include "oracle/llvm-oracle.h"

namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

constexpr u64 kSign64 = 0x8000000000000000;
// Quiet NaN with positive sign and zero payload: all exponent bits and the top fraction bit set.
// The other NaN results are built from it by adding a sign or payload bits.
constexpr u64 kNaN64 = 0x7FF8000000000000;
constexpr u32 kSign32 = 0x80000000;
constexpr u32 kNaN32 = 0x7FC00000;

double d(u64 bits) {
  return std::bit_cast<double>(bits);
}
// Takes the 64-bit carrier that the tests use for both formats and drops its upper half.
float f(u64 bits) {
  return std::bit_cast<float>(static_cast<u32>(bits));
}
u64 bitsOf(double value) {
  return std::bit_cast<u64>(value);
}
// Zero-extends, so a float result compares equal to the function's 32-bit result once that is
// widened to u64.
u64 bitsOf(float value) {
  return std::bit_cast<u32>(value);
}

// Expected results: the hardware's, with a NaN replaced by the template's.
u64 ruled(double r, u64 nan) {
  // IEEE 754 leaves the sign and payload of a NaN result to the implementation, so the machine's
  // own NaN cannot serve as the expected pattern.
  return std::isnan(r) ? nan : bitsOf(r);
}
u64 ruled(float r, u64 nan) {
  return std::isnan(r) ? nan : bitsOf(r);
}

// The unnamed third parameter gives the two-operand references the same signature as the fused
// ones, so that all fit the pointer in Operation.
u64 refAdd64(u64 a, u64 b, u64) {
  return ruled(d(a) + d(b), kNaN64);
}
u64 refSub64(u64 a, u64 b, u64) {
  return ruled(d(a) - d(b), kNaN64);
}
u64 refMul64(u64 a, u64 b, u64) {
  return ruled(d(a) * d(b), kNaN64);
}
u64 refDiv64(u64 a, u64 b, u64) {
  // Division gives its NaN the exclusive or of the operand signs, unlike addition or
  // multiplication: 0 / -0 is expected as 0xFFF8000000000000. The sign is taken from the patterns,
  // also when an operand is itself a NaN.
  return ruled(d(a) / d(b), kNaN64 | ((a ^ b) & kSign64));
}
u64 refRem64(u64 a, u64 b, u64) {
  return ruled(std::fmod(d(a), d(b)), kNaN64);
}
u64 refFma64(u64 a, u64 b, u64 c) {
  // std::fma rounds once. Writing a * b + c would allow the product to be rounded first and lose
  // the low bits that this operation has to keep.
  return ruled(std::fma(d(a), d(b), d(c)), kNaN64);
}
u64 refAdd32(u64 a, u64 b, u64) {
  return ruled(f(a) + f(b), kNaN32);
}
u64 refSub32(u64 a, u64 b, u64) {
  return ruled(f(a) - f(b), kNaN32);
}
u64 refDiv32(u64 a, u64 b, u64) {
  return ruled(f(a) / f(b), kNaN32 | ((a ^ b) & kSign32));
}
u64 refMad32(u64 a, u64 b, u64 c) {
  // The function is called mad, but the reference requires the fused result with a single
  // rounding.
  return ruled(std::fmaf(f(a), f(b), f(c)), kNaN32);
}

// The widenings keep a NaN's sign and payload and quiet it.
u64 refFloatToDouble(u32 x, bool flush) {
  const u64 sign = u64{x >> 31} << 63;
  const u32 exponent = x >> 23 & 255;
  const u64 fraction = x & 0x7FFFFF;
  // Built by hand, so it does not depend on how the host converts a NaN. The shift of 29 = 52 - 23
  // aligns the tops of the two fraction fields: 0x7F800001 gives 0x7FF8000020000000.
  if (exponent == 255 && fraction != 0) return sign | kNaN64 | fraction << 29;
  // Flushing keeps the sign, so 0x80000001 gives 0x8000000000000000 and not plus zero.
  if (flush && exponent == 0) return sign;
  return bitsOf(static_cast<double>(std::bit_cast<float>(x)));
}

u64 refHalfToDouble(u32 x) {
  const u64 sign = u64{x >> 15 & 1} << 63;
  const int exponent = x >> 10 & 31;
  const u64 fraction = x & 1023;
  // The shift of 42 = 52 - 10 aligns the fraction fields. A zero fraction is infinity and must not
  // receive the quiet bit.
  if (exponent == 31) return sign | (fraction != 0 ? kNaN64 | fraction << 42 : 0x7FF0000000000000);
  // Both branches are exact in double. A normal half is (1024 + fraction) * 2^(exponent - 25):
  // 0x3C00 has exponent 15 and fraction 0, so 1024 * 2^-10 = 1. A subnormal has no hidden bit and
  // the fixed scale 2^-24.
  const double magnitude = exponent != 0 ? std::ldexp(static_cast<double>(1024 + fraction), exponent - 25)
                                         : std::ldexp(static_cast<double>(fraction), -24);
  return sign | bitsOf(magnitude);
}

// One IEEE interchange format, for building operands.
struct Format {
  unsigned F;
  unsigned E;
  // The all-ones exponent field, which marks infinities and NaNs: 2047 for binary64. The largest
  // finite exponent field is emax() - 1.
  u64 emax() const { return (u64{1} << E) - 1; }
  u64 bias() const { return emax() / 2; }
  u64 sign() const { return u64{1} << (F + E); }
  u64 fractionMask() const { return (u64{1} << F) - 1; }
  // The fraction is masked, so callers may pass a raw random word. The exponent is not, and a
  // value above emax() would run into the sign bit.
  u64 make(bool negative, u64 exponent, u64 fraction) const {
    return (negative ? sign() : 0) | exponent << F | (fraction & fractionMask());
  }
  u64 exponentOf(u64 bits) const { return bits >> F & emax(); }
};
constexpr Format kBinary64{52, 11};
constexpr Format kBinary32{23, 8};

struct Operation {
  const char* name;
  unsigned width;  // 64 or 32: the operand and result patterns
  unsigned arity;
  // The expected result for the same operand patterns. Two-operand references ignore the third
  // argument.
  u64 (*reference)(u64, u64, u64);
  // Decides how randomOperands picks a related second operand: additive operations get one near
  // the first, the others one that drives the result's exponent to a boundary.
  enum Kind {
    Additive,
    Multiplicative,
    Divisive
  } kind;
  Format format() const { return width == 64 ? kBinary64 : kBinary32; }
};

// The names are looked up in the JIT as they stand here, so they must match the library's function
// names. The widenings have another signature and are tested separately.
const Operation kOperations[] = {
    {"f64.add", 64, 2, refAdd64, Operation::Additive},
    {"f64.sub", 64, 2, refSub64, Operation::Additive},
    {"f64.mul", 64, 2, refMul64, Operation::Multiplicative},
    {"f64.div", 64, 2, refDiv64, Operation::Divisive},
    {"f64.rem", 64, 2, refRem64, Operation::Divisive},
    {"f64.fma", 64, 3, refFma64, Operation::Multiplicative},
    {"f32.add", 32, 2, refAdd32, Operation::Additive},
    {"f32.sub", 32, 2, refSub32, Operation::Additive},
    {"f32.div", 32, 2, refDiv32, Operation::Divisive},
    {"f32.mad", 32, 3, refMad32, Operation::Multiplicative},
};

using orq::oracle::IrOptimization;

// Every standalone function, compiled once into one JIT as written, and on
// demand into one JIT per optimisation level.
class Compiled {
 public:
  // Each level has its own static instance, compiled at its first use and kept until the process
  // ends, so function addresses taken from it stay valid in the worker threads.
  static Compiled& get(IrOptimization optimization = IrOptimization::none) {
    switch (optimization) {
      case IrOptimization::o2: {
        static Compiled o2(IrOptimization::o2);
        return o2;
      }
      case IrOptimization::o3: {
        static Compiled o3(IrOptimization::o3);
        return o3;
      }
      case IrOptimization::none:
        break;
    }
    static Compiled asWritten(IrOptimization::none);
    return asWritten;
  }
  // Empty when every function compiled and resolved. The fixtures check it first, because after an
  // error an address may be null.
  const std::string& error() const { return error_; }
  void* address(std::string_view name) { return jit_.address(name); }

 private:
  explicit Compiled(IrOptimization optimization) : jit_(optimization) {
    if (!jit_.status().empty()) {
      error_ = "JIT unavailable: " + jit_.status();
      return;
    }
    for (std::string_view name : orq::ddi::softFloatFunctionNames()) {
      std::string module;
      orq::ddi::softFloatModule(name, module);
      std::string diagnostic = jit_.add(module);
      if (!diagnostic.empty()) {
        error_ = std::string(name) + ": " + diagnostic;
        return;
      }
      // Resolves each symbol here, so that a module which was added but cannot be looked up is
      // reported by name and not met later as a null call.
      if (jit_.address(name) == nullptr) {
        error_ = std::string(name) + ": " + jit_.lastError();
        return;
      }
    }
  }
  orq::oracle::JitHarness jit_;
  std::string error_;
};

// A bound soft-float function over 64-bit carriers of its operand patterns.
struct Callable {
  const Operation* operation;
  void* address;
  // Picks the function type from width and arity; it has to match the compiled signature, since
  // the cast is unchecked. Patterns of 32 bits travel in the low half of the arguments, and their
  // result is zero-extended. For two operands c is dropped.
  u64 operator()(u64 a, u64 b, u64 c) const {
    if (operation->width == 64) {
      if (operation->arity == 3) return reinterpret_cast<u64 (*)(u64, u64, u64)>(address)(a, b, c);
      return reinterpret_cast<u64 (*)(u64, u64)>(address)(a, b);
    }
    if (operation->arity == 3)
      return reinterpret_cast<u32 (*)(u32, u32, u32)>(address)(static_cast<u32>(a), static_cast<u32>(b),
                                                               static_cast<u32>(c));
    return reinterpret_cast<u32 (*)(u32, u32)>(address)(static_cast<u32>(a), static_cast<u32>(b));
  }
};

struct Mismatch {
  u64 a, b, c, got, want;
};

// Collects the first few mismatches of all worker threads.
class Mismatches {
 public:
  void add(const Mismatch& m) {
    // Counts each mismatch but keeps the first eight to arrive, so the total in the report is
    // complete while the listed examples can differ between runs with several workers.
    count_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_.size() < 8) first_.push_back(m);
  }
  // Reads the list without the lock, so it must run after the workers have been joined. With no
  // mismatch it says nothing.
  void report(const char* what, const Operation* operation, const std::string& context) const {
    if (count_ == 0) return;
    std::string text = std::string(what) + ": " + std::to_string(count_.load()) + " mismatches " + context;
    for (const Mismatch& m : first_) {
      char line[160];
      std::snprintf(line, sizeof line, "\n  a=%016" PRIx64 " b=%016" PRIx64, m.a, m.b);
      text += line;
      // The widenings pass no operation and store zeros in b and c, so their reports show both as
      // 0.
      if (operation == nullptr || operation->arity == 3) {
        std::snprintf(line, sizeof line, " c=%016" PRIx64, m.c);
        text += line;
      }
      std::snprintf(line, sizeof line, " got=%016" PRIx64 " want=%016" PRIx64, m.got, m.want);
      text += line;
    }
    ADD_FAILURE() << text;
  }

 private:
  std::atomic<u64> count_{0};
  std::mutex mutex_;
  std::vector<Mismatch> first_;
};

unsigned workerCount() {
  // hardware_concurrency may return 0 when the number is unknown; the lower bound then still gives
  // one worker.
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

// Runs body(block) for blocks 0 .. blocks-1 on all workers.
template <typename Body>
void parallelBlocks(u64 blocks, Body body) {
  // Workers draw block numbers from this counter until it passes the end, so a slow block does not
  // hold up the rest. The body runs on several threads at once and must guard what it shares.
  std::atomic<u64> next{0};
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < workerCount(); ++i)
    workers.emplace_back([&] {
      for (u64 block = next++; block < blocks; block = next++) body(block);
    });
  // Joining before the return keeps the captured locals alive for the workers and makes their
  // results visible to the caller.
  for (std::thread& worker : workers) worker.join();
}

u64 runSeed() {
  // Base 0 lets the variable hold decimal or 0x notation. Reports print the seed in decimal, which
  // can be pasted back as it is.
  if (const char* text = std::getenv("ORQ_SOFTFLOAT_SEED")) return std::strtoull(text, nullptr, 0);
  std::random_device device;
  return (u64{device()} << 32) | device();
}

// ---------------------------------------------------------------------------
// Operand generators.

using Rng = std::mt19937_64;

u64 below(Rng& rng, u64 bound) {
  // The zero bound is caught because a remainder by zero is undefined.
  return bound == 0 ? 0 : rng() % bound;
}

u64 randomFraction(Rng& rng, const Format& fmt) {
  // Six shaped patterns and, for the remaining two of eight draws, a raw word. Some results reach
  // above the fraction field, so callers mask them, usually through make.
  switch (below(rng, 8)) {
    case 0:
      return 0;
    case 1:
      return fmt.fractionMask();
    case 2:
      return u64{1} << below(rng, fmt.F);
    case 3:
      return rng() & ~((u64{1} << below(rng, fmt.F)) - 1);  // high bits only
    case 4:
      return rng() & ((u64{1} << below(rng, fmt.F)) - 1);  // low bits only
    case 5:
      return fmt.fractionMask() - below(rng, 4);
    default:
      return rng();
  }
}

u64 randomOperand(Rng& rng, const Format& fmt) {
  const bool negative = rng() & 1;
  // Half of the draws fall to the default, a finite operand of any exponent. The rest aim at the
  // places where decoding and rounding change behaviour.
  switch (below(rng, 16)) {
    case 0:
      // The mask covers exactly the format's width: sign bit plus everything below it, 0xFFFFFFFF
      // for binary32.
      return rng() & (fmt.sign() | (fmt.sign() - 1));
    case 1:
    case 2:
      return fmt.make(negative, 0, randomFraction(rng, fmt));  // subnormal
    case 3:
      return fmt.make(negative, 1 + below(rng, 2), randomFraction(rng, fmt));
    case 4:
      return fmt.make(negative, fmt.emax() - 1 - below(rng, 2), randomFraction(rng, fmt));
    case 5:
      // One draw in three is an infinity outright. The others are NaNs, quiet or signalling,
      // except when the random fraction comes out as 0.
      return fmt.make(negative, fmt.emax(), below(rng, 3) == 0 ? 0 : randomFraction(rng, fmt));
    case 6:
      return fmt.make(negative, fmt.bias(), below(rng, 4));  // 1 + a few ulps
    case 7:
      return fmt.make(negative, fmt.bias() - 1, fmt.fractionMask() - below(rng, 4));  // 1 - a few ulps
    default:
      return fmt.make(negative, below(rng, fmt.emax()), randomFraction(rng, fmt));
  }
}

u64 clampExponent(const Format& fmt, long long exponent) {
  // Works on signed numbers because gaps and targets can lead below zero. The upper limit of emax
  // - 1 keeps the constructed operand finite.
  return static_cast<u64>(std::clamp<long long>(exponent, 0, static_cast<long long>(fmt.emax()) - 1));
}

// An operand related to a: equal exponents, a gap of 0 to 200 binades, or
// near-cancellation within a few ulps of plus or minus a.
u64 relatedOperand(Rng& rng, const Format& fmt, u64 a) {
  const bool negative = rng() & 1;
  const long long ea = static_cast<long long>(fmt.exponentOf(a));
  switch (below(rng, 4)) {
    case 0:
      return fmt.make(negative, fmt.exponentOf(a), randomFraction(rng, fmt));
    case 1: {
      const long long gap = static_cast<long long>(below(rng, 201));
      return fmt.make(negative, clampExponent(fmt, (rng() & 1) ? ea - gap : ea + gap),
                      randomFraction(rng, fmt));
    }
    default: {
      const u64 signed_ = (rng() & 1) ? a ^ fmt.sign() : a;
      const u64 k = below(rng, 4);
      // Adding to the pattern moves to neighbouring values and carries into the exponent where
      // needed: 0x3FEFFFFFFFFFFFFF + 1 is 0x3FF0000000000000. From a zero pattern the subtraction
      // wraps, and for binary32 it then sets bits above 32; function and reference both drop them.
      return (rng() & 1) ? signed_ + k : signed_ - k;
    }
  }
}

// A second operand that puts a product or quotient with a near the overflow
// or underflow boundary, or in the subnormal range.
u64 boundaryOperand(Rng& rng, const Format& fmt, u64 a, Operation::Kind kind) {
  const long long ea = static_cast<long long>(fmt.exponentOf(a));
  const long long bias = static_cast<long long>(fmt.bias());
  // Exponent fields wanted for the result: the last finite one, the first overflow, the smallest
  // normal, the first subnormal, one halfway down the subnormals and one below the smallest of
  // them.
  const long long targets[] = {
      static_cast<long long>(fmt.emax()) - 1, static_cast<long long>(fmt.emax()), 1, 0,
      -static_cast<long long>(fmt.F) / 2,     -static_cast<long long>(fmt.F) - 1};
  const long long target =
      targets[below(rng, std::size(targets))] + static_cast<long long>(below(rng, 3)) - 1;
  // A product has the field ea + eb - bias and a quotient ea - eb + bias, up to normalisation;
  // this solves for eb. With a = 1.0 in binary64, ea is 1023, so target 2046 needs eb = 2046 for a
  // product, and target 1 needs eb = 2045 for a quotient.
  const long long eb = kind == Operation::Divisive ? ea - target + bias : target - ea + bias;
  return fmt.make(rng() & 1, clampExponent(fmt, eb), randomFraction(rng, fmt));
}

// An addend close to minus the product, to the product at some gap, or any.
u64 addendOperand(Rng& rng, const Operation& op, u64 a, u64 b) {
  const Format fmt = op.format();
  // The rounded product serves as the centre. An addend near its negative cancels the leading
  // bits, so the result consists of low bits that a product rounded too early would have lost.
  const u64 product = op.width == 64 ? bitsOf(d(a) * d(b)) : bitsOf(f(a) * f(b));
  switch (below(rng, 4)) {
    case 0:
    case 1:
      return relatedOperand(rng, fmt, product);
    case 2:
      return (product ^ fmt.sign()) + below(rng, 3) - 1;
    default:
      return randomOperand(rng, fmt);
  }
}

struct Operands {
  u64 a, b, c;
};

Operands randomOperands(Rng& rng, const Operation& op) {
  const Format fmt = op.format();
  Operands o{randomOperand(rng, fmt), 0, 0};
  switch (below(rng, 8)) {
    case 0:
    case 1:
      o.b = randomOperand(rng, fmt);
      break;
    case 2:
    case 3:
      o.b = op.kind == Operation::Additive ? relatedOperand(rng, fmt, o.a)
                                           : boundaryOperand(rng, fmt, o.a, op.kind);
      break;
    default:
      o.b = relatedOperand(rng, fmt, o.a);
      break;
  }
  // Also brings the related or boundary operand into first place, so that either operand can be
  // the larger one.
  if (rng() & 1) std::swap(o.a, o.b);
  // Comes after a and b are final, because the addend is derived from their product.
  if (op.arity == 3) o.c = addendOperand(rng, op, o.a, o.b);
  return o;
}

// Values every operation meets at least once against every other.
std::vector<u64> interestingValues(const Format& fmt) {
  const u64 emax = fmt.emax(), bias = fmt.bias(), all = fmt.fractionMask();
  // These 22 magnitudes cover zero, the ends of the subnormal and normal ranges, values around 1
  // and 2, infinity, and quiet and signalling NaNs. With both signs there are 44 values, which
  // makes 1936 pairs or 85184 triples.
  const u64 magnitudes[] = {
      0,
      1,
      2,
      3,
      all,
      fmt.make(false, 1, 0),
      fmt.make(false, 1, 1),
      fmt.make(false, 2, 0),
      fmt.make(false, bias, 0),
      fmt.make(false, bias, 1),
      fmt.make(false, bias - 1, all),
      fmt.make(false, bias + 1, 0),
      fmt.make(false, bias + 1, u64{1} << (fmt.F - 1)),
      fmt.make(false, bias - 1, 0),
      fmt.make(false, bias, u64{1} << (fmt.F - 1)),
      fmt.make(false, emax - 1, all),
      fmt.make(false, emax - 1, all - 1),
      fmt.make(false, emax - 1, 0),
      fmt.make(false, emax, 0),
      fmt.make(false, emax, u64{1} << (fmt.F - 1)),
      fmt.make(false, emax, 1),
      fmt.make(false, emax, (u64{1} << (fmt.F - 1)) | 0x123),
  };
  std::vector<u64> values;
  for (u64 m : magnitudes) {
    values.push_back(m);
    values.push_back(m | fmt.sign());
  }
  return values;
}

// Structured operand sets: every pair (and for the fused operations every
// triple) of interesting values, and an exponent-gap sweep of 0 to 200
// binades with both effective signs.
std::vector<Operands> structuredOperands(const Operation& op) {
  const Format fmt = op.format();
  const std::vector<u64> values = interestingValues(fmt);
  std::vector<Operands> sets;
  for (u64 a : values)
    for (u64 b : values) {
      if (op.arity == 2) {
        sets.push_back({a, b, 0});
        continue;
      }
      for (u64 c : values) sets.push_back({a, b, c});
    }
  const u64 fractions[] = {0,
                           1,
                           fmt.fractionMask(),
                           u64{1} << (fmt.F - 1),
                           0x5555555555555555 & fmt.fractionMask(),
                           0xAAAAAAAAAAAAAAAA & fmt.fractionMask()};
  for (u64 gap = 0; gap <= 200; ++gap)
    for (u64 fa : fractions)
      for (u64 fb : fractions)
        for (bool negative : {false, true}) {
          // Starts 20 binades above 1, at field 1043 for binary64 and 147 for binary32. In
          // binary32, gaps beyond 147 are clamped to field 0, so the smaller operand ends up
          // subnormal or zero.
          const u64 ea = std::min<u64>(fmt.bias() + 20, fmt.emax() - 1);
          const u64 a = fmt.make(false, ea, fa);
          const u64 b = fmt.make(
              negative, clampExponent(fmt, static_cast<long long>(ea) - static_cast<long long>(gap)), fb);
          // Two-operand functions ignore the third entry. The second set swaps a and b and moves
          // the gap to the addend, which then has the opposite sign.
          sets.push_back({a, b, fmt.make(negative, fmt.bias(), fb)});
          sets.push_back(
              {b, a,
               fmt.make(!negative,
                        clampExponent(fmt, static_cast<long long>(fmt.bias()) - static_cast<long long>(gap)),
                        fa)});
        }
  return sets;
}

Callable callableFor(const Operation& op, IrOptimization optimization = IrOptimization::none) {
  return Callable{&op, Compiled::get(optimization).address(op.name)};
}

void checkStructuredOperands(const Operation& op, IrOptimization optimization) {
  // The lookup, and with it a first compilation, happens here on the test's thread and not in the
  // workers.
  const Callable call = callableFor(op, optimization);
  const std::vector<Operands> sets = structuredOperands(op);
  Mismatches mismatches;
  constexpr u64 kBlock = 4096;
  // Rounds up so that a shorter last block is included: 30880 sets make 8 blocks of at most 4096.
  parallelBlocks((sets.size() + kBlock - 1) / kBlock, [&](u64 block) {
    const u64 end = std::min<u64>(sets.size(), (block + 1) * kBlock);
    for (u64 i = block * kBlock; i < end; ++i) {
      const Operands& o = sets[i];
      const u64 got = call(o.a, o.b, o.c), want = op.reference(o.a, o.b, o.c);
      if (got != want) mismatches.add({o.a, o.b, o.c, got, want});
    }
  });
  mismatches.report(op.name, &op, "on structured operands");
}

std::string testNameOf(const ::testing::TestParamInfo<const Operation*>& info) {
  std::string name = info.param->name;
  // GoogleTest accepts only letters, digits and underscores in parameter names, so "f64.add"
  // becomes "f64_add".
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

std::vector<const Operation*> allOperations() {
  std::vector<const Operation*> ops;
  for (const Operation& op : kOperations) ops.push_back(&op);
  return ops;
}

class SoftFloatExact : public ::testing::TestWithParam<const Operation*> {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the body can use the addresses
  // unchecked. The flush-to-zero check comes first because the expected values are computed with
  // the same machine arithmetic.
  void SetUp() override {
    ASSERT_TRUE(orq::oracle::denormalsPreserved()) << "flush-to-zero is on; exact comparison impossible";
    ASSERT_EQ(Compiled::get().error(), "");
  }
};

TEST_P(SoftFloatExact, StructuredOperandsMatchTheMachine) {
  checkStructuredOperands(*GetParam(), IrOptimization::none);
}

TEST_P(SoftFloatExact, RandomOperandsMatchTheMachine) {
  const Operation& op = *GetParam();
  const Callable call = callableFor(op);
  const u64 seed = runSeed();
  constexpr u64 kCount = 1'000'000, kBlock = 1u << 14;
  Mismatches mismatches;
  // 1000000 / 16384 is 61, so 62 blocks run and the last one covers the remaining 576 operands. If
  // the count were a multiple of the block size, the extra block would be empty.
  parallelBlocks(kCount / kBlock + 1, [&](u64 block) {
    // Each block draws from its own stream, so a seed reproduces a failure
    // whatever the number of workers.
    Rng rng(seed ^ (block * 0x9E3779B97F4A7C15));
    const u64 end = std::min<u64>(kCount, (block + 1) * kBlock);
    for (u64 i = block * kBlock; i < end; ++i) {
      const Operands o = randomOperands(rng, op);
      const u64 got = call(o.a, o.b, o.c), want = op.reference(o.a, o.b, o.c);
      if (got != want) mismatches.add({o.a, o.b, o.c, got, want});
    }
  });
  mismatches.report(op.name, &op, "on random operands, ORQ_SOFTFLOAT_SEED=" + std::to_string(seed));
}

INSTANTIATE_TEST_SUITE_P(Operations, SoftFloatExact, ::testing::ValuesIn(allOperations()), testNameOf);

// The same functions after LLVM's optimisation pipeline, as the benchmarks
// run them and as a host's compiler would treat them: an optimiser that
// reads the integer code differently from how it was meant (a shift amount
// taken as poison, a select folded across a boundary) shows here.
class SoftFloatOptimized : public ::testing::TestWithParam<const Operation*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(orq::oracle::denormalsPreserved()) << "flush-to-zero is on; exact comparison impossible";
    // Asking for this level compiles all functions through the O2 pipeline on the first call;
    // later tests reuse the result.
    ASSERT_EQ(Compiled::get(IrOptimization::o2).error(), "");
  }
};

TEST_P(SoftFloatOptimized, StructuredOperandsMatchTheMachine) {
  checkStructuredOperands(*GetParam(), IrOptimization::o2);
}

INSTANTIATE_TEST_SUITE_P(Operations, SoftFloatOptimized, ::testing::ValuesIn(allOperations()), testNameOf);

enum class OperandClass {
  normal,
  subnormal,
  zero,
  infinity,
  nan
};
constexpr OperandClass kClasses[] = {OperandClass::normal, OperandClass::subnormal, OperandClass::zero,
                                     OperandClass::infinity, OperandClass::nan};

u64 operandOf(Rng& rng, const Format& fmt, OperandClass kind) {
  const bool negative = rng() & 1;
  // Masked before the comparisons with 0 below. A raw word with bits only above the field would
  // pass as non-zero, and make would then turn a subnormal into zero or a NaN into infinity.
  const u64 fraction = randomFraction(rng, fmt) & fmt.fractionMask();
  switch (kind) {
    case OperandClass::normal: {
      // Half near 1, where results stay normal, half anywhere in the range.
      const u64 exponent = (rng() & 1) ? fmt.bias() - 40 + below(rng, 81) : 1 + below(rng, fmt.emax() - 1);
      // Both ranges stay within 1 to emax - 1, so the result is neither subnormal nor special.
      return fmt.make(negative, exponent, fraction);
    }
    case OperandClass::subnormal:
      return fmt.make(negative, 0, fraction == 0 ? 1 : fraction);
    case OperandClass::zero:
      return fmt.make(negative, 0, 0);
    case OperandClass::infinity:
      return fmt.make(negative, fmt.emax(), 0);
    case OperandClass::nan:
      return fmt.make(negative, fmt.emax(), fraction == 0 ? 1 : fraction);
  }
  return 0;
}

// Each of the four operations the benchmarks measure, at each level, on some
// thousands of operands of every combination of classes and as many of the
// mixed random ones that reach the rounding boundaries.
TEST(SoftFloatOptimizedCases, EveryOperandClassMatchesTheMachine) {
  ASSERT_TRUE(orq::oracle::denormalsPreserved()) << "flush-to-zero is on; exact comparison impossible";
  const u64 seed = runSeed();
  for (IrOptimization level : {IrOptimization::o2, IrOptimization::o3}) {
    ASSERT_EQ(Compiled::get(level).error(), "");
    for (const char* name : {"f64.add", "f64.mul", "f64.div", "f64.fma"}) {
      const Operation* op = nullptr;
      for (const Operation& candidate : kOperations)
        if (std::string_view(candidate.name) == name) op = &candidate;
      ASSERT_NE(op, nullptr);
      const Callable call = callableFor(*op, level);
      ASSERT_NE(call.address, nullptr) << name;
      // Seeded anew for each function and level, so O2 and O3 see the same operands and a
      // difference between them comes from the optimisation.
      Rng rng(seed);
      Mismatches mismatches;
      auto check = [&](const Operands& o) {
        const u64 got = call(o.a, o.b, o.c), want = op->reference(o.a, o.b, o.c);
        if (got != want) mismatches.add({o.a, o.b, o.c, got, want});
      };
      // Gives similar totals: 125 class combinations of 40 draws make 5000, and 25 combinations of
      // 160 make 4000.
      const unsigned draws = op->arity == 3 ? 40 : 160;
      for (OperandClass ka : kClasses)
        for (OperandClass kb : kClasses)
          for (OperandClass kc : kClasses) {
            // With two operands the third class has no effect, so a single value of it is kept;
            // otherwise each pair would be drawn five times.
            if (op->arity == 2 && kc != OperandClass::normal) continue;
            // Operands are drawn inside braces, whose elements are evaluated from left to right. A
            // seed therefore gives the same operands with every compiler.
            for (unsigned i = 0; i < draws; ++i)
              check({operandOf(rng, kBinary64, ka), operandOf(rng, kBinary64, kb),
                     op->arity == 3 ? operandOf(rng, kBinary64, kc) : 0});
          }
      for (unsigned i = 0; i < 4096; ++i) check(randomOperands(rng, *op));
      mismatches.report(name, op,
                        std::string(level == IrOptimization::o2 ? "at O2" : "at O3") +
                            " on operands of every class, ORQ_SOFTFLOAT_SEED=" + std::to_string(seed));
    }
  }
}

// The NaN rules, which no hardware comparison fixes, and single rounding.
TEST(SoftFloatExactCases, NanRulesAndSingleRounding) {
  // No check for flush-to-zero here: the expected values are literal patterns, and the host's
  // floating-point unit takes no part.
  ASSERT_EQ(Compiled::get().error(), "");
  struct Case {
    const char* name;
    u64 a, b, c, want;
  };
  // The first fused case is (1 + 2^-52)(1 - 2^-53) - 1 = 2^-53 - 2^-105; a product rounded first
  // would be 1 and the result 0. In the second, (1 + 2^-52) * 1.5 lies exactly between two doubles
  // and would round to the even one, ending in 2. Subtracting 2^-200 puts it just below the tie,
  // so the result must end in 1.
  const Case cases[] = {
      {"f64.add", 0xFFF8000000000123, 0x7FF0000000000000, 0, kNaN64},
      {"f64.sub", 0x7FF0000000000000, 0x7FF0000000000000, 0, kNaN64},
      {"f64.mul", 0xFFF8000000000001, 0x3FF0000000000000, 0, kNaN64},
      {"f64.mul", 0x0000000000000000, 0x7FF0000000000000, 0, kNaN64},
      {"f64.div", 0x0000000000000000, 0x8000000000000000, 0, 0xFFF8000000000000},
      {"f64.div", 0x7FF0000000000000, 0xFFF0000000000000, 0, 0xFFF8000000000000},
      {"f64.div", 0xFFF8000000000000, 0xBFF0000000000000, 0, 0x7FF8000000000000},
      {"f64.div", 0x7FF8000000000123, 0x3FF0000000000000, 0, 0x7FF8000000000000},
      {"f64.rem", 0x3FF0000000000000, 0xFFF0000000000001, 0, kNaN64},
      {"f64.rem", 0x7FEFFFFFFFFFFFFF, 0x0000000000000001, 0, 0},
      {"f64.rem", 0x7FE1CCF385EBC8A0, 0x00159283684DBA77, 0, 0x0003F011C69B5E90},  // 1e308 rem 3e-308
      {"f64.fma", 0x3FF0000000000001, 0x3FEFFFFFFFFFFFFF, 0xBFF0000000000000, 0x3C9FFFFFFFFFFFFE},
      {"f64.fma", 0x3FF0000000000001, 0x3FF8000000000000, 0xB370000000000000, 0x3FF8000000000001},
      {"f64.fma", 0x7FF0000000000000, 0x3FF0000000000000, 0xFFF0000000000000, kNaN64},
      {"f32.add", 0x7F800000, 0xFF800000, 0, kNaN32},
      {"f32.div", 0x00000000, 0x80000000, 0, 0xFFC00000},
      {"f32.mad", 0x3F800001, 0x3F7FFFFF, 0xBF800000, 0x337FFFFE},
      {"f32.mad", 0x7FC00000, 0x00000000, 0x3F800000, kNaN32},
  };
  for (const Case& c : cases) {
    const Operation* op = nullptr;
    for (const Operation& candidate : kOperations)
      if (std::string_view(candidate.name) == c.name) op = &candidate;
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(callableFor(*op)(c.a, c.b, c.c), c.want)
        << c.name << std::hex << " " << c.a << " " << c.b << " " << c.c;
  }
}

// ---------------------------------------------------------------------------
// Widenings.

class SoftFloatWidening : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(orq::oracle::denormalsPreserved()) << "flush-to-zero is on; exact comparison impossible";
    ASSERT_EQ(Compiled::get().error(), "");
  }
  static auto widening(std::string_view name, IrOptimization optimization = IrOptimization::none) {
    // The cast fixes one signature for the three widenings: the narrow pattern in a 32-bit
    // argument, the double's pattern as the result.
    return reinterpret_cast<u64 (*)(u32)>(Compiled::get(optimization).address(name));
  }
};

TEST_F(SoftFloatWidening, EveryHalf) {
  for (IrOptimization level : {IrOptimization::none, IrOptimization::o2}) {
    ASSERT_EQ(Compiled::get(level).error(), "");
    auto widen = widening("f16.to.f64", level);
    Mismatches mismatches;
    for (u32 x = 0; x < 65536; ++x)
      if (u64 got = widen(x), want = refHalfToDouble(x); got != want) mismatches.add({x, 0, 0, got, want});
    mismatches.report("f16.to.f64", nullptr, level == IrOptimization::none ? "" : "at O2");
    // The signalling NaN 0x7C01 is quieted with its payload at the top.
    EXPECT_EQ(widen(31745), 9221124635087601664u);
  }
}

// Fractions of the sparse part of the float sweep: at most two bits set or
// clear, and a stride prime to every power of two.
std::vector<u32> sparseFractions() {
  std::vector<u32> fractions;
  for (u32 i = 0; i <= 23; ++i)
    for (u32 j = i; j <= 23; ++j) {
      // Index 23 means no bit, so the pairs cover zero, one and two set bits, and the complement
      // gives the same for clear bits. That makes 600 entries, with some repeated; the repeats
      // cost time but change nothing.
      const u32 bits = (i < 23 ? 1u << i : 0) | (j < 23 ? 1u << j : 0);
      fractions.push_back(bits);
      fractions.push_back(~bits & 0x7FFFFF);
    }
  // Adds 2047 evenly spread fractions, from 0 up to 2046 * 4099 = 8386554.
  for (u32 fraction = 0; fraction < (1u << 23); fraction += 4099) fractions.push_back(fraction);
  return fractions;
}

// Every float costs minutes of CPU time, so by default every float whose
// exponent field is 0, 1, 254 or 255 (zeros, subnormals, the edges of the
// normal range, infinities and NaNs) and a sparse set of fractions under
// every other exponent; ORQ_SOFTFLOAT_EXHAUSTIVE=1 takes all 2^32.
void sweepFloats(std::string_view name, bool flush) {
  // Only the presence of the variable is tested; its value is not read.
  const bool exhaustive = std::getenv("ORQ_SOFTFLOAT_EXHAUSTIVE") != nullptr;
  auto widen = reinterpret_cast<u64 (*)(u32)>(Compiled::get().address(name));
  const std::vector<u32> sparse = sparseFractions();
  Mismatches mismatches;
  // One block per sign and exponent field.
  parallelBlocks(512, [&](u64 block) {
    // Bit 8 of the block number becomes the sign and the low eight bits the exponent field: block
    // 383 = 256 + 127 gives 0xBF800000, which is -1.
    const u32 high = static_cast<u32>(block) << 23;
    const u32 exponent = high >> 23 & 255;
    auto check = [&](u32 fraction) {
      const u32 x = high | fraction;
      if (u64 got = widen(x), want = refFloatToDouble(x, flush); got != want)
        mismatches.add({x, 0, 0, got, want});
    };
    // Without the variable, eight of the 512 blocks run in full, four exponent fields under both
    // signs, which is 2^26 inputs. The other 504 take the 2647 sparse fractions each.
    if (exhaustive || exponent <= 1 || exponent >= 254) {
      for (u32 fraction = 0; fraction < (1u << 23); ++fraction) check(fraction);
    } else {
      for (u32 fraction : sparse) check(fraction);
    }
  });
  mismatches.report(std::string(name).c_str(), nullptr,
                    exhaustive ? "over every float" : "over the float sweep");
}

TEST_F(SoftFloatWidening, EveryFloatClass) {
  sweepFloats("f32.to.f64", false);
}

TEST_F(SoftFloatWidening, FloatWithFlush) {
  // Differs from the plain widening for subnormal inputs, which must become zeros of the same
  // sign.
  sweepFloats("f32.to.f64.ftz", true);
}

}  // namespace
