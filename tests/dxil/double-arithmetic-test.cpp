// The double-arithmetic pass proven by execution: small compute shaders on
// doubles run in the shader interpreter before the pass (the machine's own
// double operations) and after it (the emitted integer code) on the same
// random inputs, and every result must match bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "driver/dxil/passes/dxil-double-arithmetic.h"
#include "driver/dxil/raw-call.h"
#include "legacy-shader.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "oracle/test-corpus.h"
#include "text-edits.h"

namespace orq::ddi {
namespace {

constexpr std::uint32_t kThreads = 64;

// A compute shader of kThreads threads: thread i reads doubles %a, %b, %c
// from bytes 32i of t0 and writes the i64 %bits of its body to bytes 8i
// of u0, unless the body stores its result itself. Element i of the typed
// buffer t1 holds the words of a and b.
std::string computeShader(const std::string& body, const std::string& declarations = "",
                          bool ownStore = false) {
  const std::string store = R"(
  %lo = trunc i64 %bits to i32
  %hs = lshr i64 %bits, 32
  %hi = trunc i64 %hs to i32
  %o = mul i32 %tid, 8
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %out, i32 %o, i32 undef, i32 %lo, i32 %hi, i32 undef, i32 undef, i8 3, i32 4))";
  return R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%dx.types.ResRet.f64 = type { double, double, double, double, i32 }
%dx.types.splitdouble = type { i32, i32 }
%"class.Buffer<vector<unsigned int, 4> >" = type { <4 x i32> }
%struct.ByteAddressBuffer = type { i32 }
%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
  %in = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 0, i1 false)
  %out = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  %tid = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %at = mul i32 %tid, 32
  %at2 = add i32 %at, 16
  %r0 = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %in, i32 %at, i32 undef, i8 15, i32 4)
  %r1 = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %in, i32 %at2, i32 undef, i8 3, i32 4)
  %w0 = extractvalue %dx.types.ResRet.i32 %r0, 0
  %w1 = extractvalue %dx.types.ResRet.i32 %r0, 1
  %w2 = extractvalue %dx.types.ResRet.i32 %r0, 2
  %w3 = extractvalue %dx.types.ResRet.i32 %r0, 3
  %w4 = extractvalue %dx.types.ResRet.i32 %r1, 0
  %w5 = extractvalue %dx.types.ResRet.i32 %r1, 1
  %l0 = zext i32 %w0 to i64
  %h0 = zext i32 %w1 to i64
  %s0 = shl i64 %h0, 32
  %ia = or i64 %l0, %s0
  %l1 = zext i32 %w2 to i64
  %h1 = zext i32 %w3 to i64
  %s1 = shl i64 %h1, 32
  %ib = or i64 %l1, %s1
  %l2 = zext i32 %w4 to i64
  %h2 = zext i32 %w5 to i64
  %s2 = shl i64 %h2, 32
  %ic = or i64 %l2, %s2
  %a = bitcast i64 %ia to double
  %b = bitcast i64 %ib to double
  %c = bitcast i64 %ic to double
)" + body +
         (ownStore ? "" : store) +
         R"(
  ret void
}

declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1)
declare i32 @dx.op.threadId.i32(i32, i32)
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32)
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32)
)" + declarations +
         R"(
!dx.version = !{!1}
!dx.valver = !{!2}
!dx.shaderModel = !{!3}
!dx.resources = !{!4}
!dx.entryPoints = !{!9}

!1 = !{i32 1, i32 2}
!2 = !{i32 1, i32 7}
!3 = !{!"cs", i32 6, i32 2}
!4 = !{!5, !7, null, null}
!5 = !{!6, !12}
!6 = !{i32 0, %struct.ByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i32 0, null}
!7 = !{!8}
!8 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!9 = !{void ()* @main, !"main", null, !4, !10}
!10 = !{i32 0, i64 4, i32 4, !11}
!11 = !{i32 64, i32 1, i32 1}
!12 = !{i32 1, %"class.Buffer<vector<unsigned int, 4> >"* undef, !"", i32 0, i32 1, i32 1, i32 10, i32 0, !13}
!13 = !{i32 0, i32 5}
)";
}

// Inputs: special values, subnormals, values near each other (cancellation)
// and random patterns; `bounded` keeps doubles within +-2^30 for the
// conversions to integers, whose out-of-range results LLVM leaves undefined.
std::uint64_t randomDouble(std::mt19937_64& random, bool bounded) {
  static constexpr std::uint64_t kSpecial[] = {0,
                                               0x8000000000000000,
                                               0x7FF0000000000000,
                                               0xFFF0000000000000,
                                               0x7FF8000000000000,
                                               0x7FF0000000000001,
                                               1,
                                               0x000FFFFFFFFFFFFF,
                                               0x0010000000000000,
                                               0x3FF0000000000000,
                                               0x7FEFFFFFFFFFFFFF,
                                               0xBFF8000000000000,
                                               0x4330000000000001};
  std::uint64_t bits = random();
  switch (random() % 4) {
    case 0:
      bits = kSpecial[random() % std::size(kSpecial)];
      break;
    case 1:
      bits = (bits & 0x800FFFFFFFFFFFFF) | (std::uint64_t{1000 + random() % 48} << 52);
      break;
    case 2:
      bits &= 0x800FFFFFFFFFFFFF;
      break;  // subnormal
    default:
      break;
  }
  if (bounded) {
    double value = std::bit_cast<double>(bits);
    if (!(value > -1073741824.0 && value < 1073741824.0))
      bits = std::bit_cast<std::uint64_t>(std::fmod(value, 1e9));
    if (std::isnan(std::bit_cast<double>(bits))) bits = 0x4059000000000000;
  }
  return bits;
}

bool bothNaN(std::uint64_t x, std::uint64_t y) {
  return std::isnan(std::bit_cast<double>(x)) && std::isnan(std::bit_cast<double>(y));
}

struct Shader {
  const char* name;
  const char* body;
  bool bounded;   // inputs within the range of the integer conversions
  bool nanAsOne;  // any NaN result counts as the same NaN (LLVM leaves payloads open)
  const char* declarations = "";
  bool ownStore = false;  // the body writes u0 itself
};

// Each body computes %bits (i64) from %a, %b, %c.
const Shader kShaders[] = {
    {"fadd", "  %r = fadd double %a, %b\n  %bits = bitcast double %r to i64", false, true},
    {"fsub", "  %r = fsub double %a, %b\n  %bits = bitcast double %r to i64", false, true},
    {"fmul", "  %r = fmul double %a, %b\n  %bits = bitcast double %r to i64", false, true},
    {"fdiv", "  %r = fdiv double %a, %b\n  %bits = bitcast double %r to i64", false, true},
    {"frem", "  %r = frem double %a, %b\n  %bits = bitcast double %r to i64", false, true},
    // The second operation of a kind is written from the first one's lines.
    {"repeated operations",
     "  %v1 = fdiv double %a, %b\n  %v2 = fdiv double 3.000000e+00, %c\n  %v3 = fmul double %v1, %v2\n"
     "  %v4 = fmul double %v3, -2.500000e-01\n  %v5 = fadd double %v4, %a\n  %v6 = fadd double %v5, %v2\n"
     "  %v7 = fptrunc double %v6 to float\n  %v8 = fptrunc double %v1 to float\n"
     "  %v9 = fadd float %v7, %v8\n  %r = fpext float %v9 to double\n  %bits = bitcast double %r to i64",
     false, true},
    {"literal and select",
     "  %p = fcmp olt double %a, 2.500000e-01\n  %r = select i1 %p, double %b, double 0x7FF0000000000000\n"
     "  %bits = bitcast double %r to i64",
     false, false},
    {"comparisons",
     "  %e0 = fcmp oeq double %a, %b\n  %e1 = fcmp une double %a, %b\n  %e2 = fcmp olt double %a, %b\n"
     "  %e3 = fcmp uge double %a, %b\n  %e4 = fcmp ord double %a, %b\n  %e5 = fcmp fast ogt double %a, %c\n"
     "  %e6 = fcmp ule double %b, %c\n  %e7 = fcmp one double %a, %c\n  %e8 = fcmp uno double %b, %c\n"
     "  %z0 = zext i1 %e0 to i64\n  %z1 = zext i1 %e1 to i64\n  %z2 = zext i1 %e2 to i64\n"
     "  %z3 = zext i1 %e3 to i64\n  %z4 = zext i1 %e4 to i64\n  %z5 = zext i1 %e5 to i64\n"
     "  %z6 = zext i1 %e6 to i64\n  %z7 = zext i1 %e7 to i64\n  %z8 = zext i1 %e8 to i64\n"
     "  %q1 = shl i64 %z1, 1\n  %q2 = shl i64 %z2, 2\n  %q3 = shl i64 %z3, 3\n  %q4 = shl i64 %z4, 4\n"
     "  %q5 = shl i64 %z5, 5\n  %q6 = shl i64 %z6, 6\n  %q7 = shl i64 %z7, 7\n  %q8 = shl i64 %z8, 8\n"
     "  %m1 = or i64 %z0, %q1\n  %m2 = or i64 %m1, %q2\n  %m3 = or i64 %m2, %q3\n  %m4 = or i64 %m3, %q4\n"
     "  %m5 = or i64 %m4, %q5\n  %m6 = or i64 %m5, %q6\n  %m7 = or i64 %m6, %q7\n  %bits = or i64 %m7, %q8",
     false, false},
    {"to float and back",
     "  %f = fptrunc double %a to float\n  %fi = bitcast float %f to i32\n  %fz = zext i32 %fi to i64\n"
     "  %g = fpext float %f to double\n  %gi = bitcast double %g to i64\n  %gs = shl i64 %gi, 1\n"
     "  %bits = xor i64 %gs, %fz",
     false, false},
    {"from integers",
     "  %x = sitofp i64 %ia to double\n  %y = uitofp i64 %ib to double\n  %lo32 = trunc i64 %ic to i32\n"
     "  %z = sitofp i32 %lo32 to double\n  %w16 = trunc i64 %ic to i16\n  %w = uitofp i16 %w16 to double\n"
     "  %u1 = fadd double %x, %y\n  %u2 = fadd double %z, %w\n  %xi = bitcast double %x to i64\n"
     "  %yi = bitcast double %y to i64\n  %zi = bitcast double %z to i64\n  %wi = bitcast double %w to i64\n"
     "  %k1 = xor i64 %xi, %yi\n  %k2 = shl i64 %zi, 3\n  %k3 = xor i64 %k1, %k2\n  %bits = xor i64 %k3, %wi",
     false, false},
    {"to integers",
     "  %x = fptosi double %a to i64\n  %y = fptosi double %b to i32\n  %z = fptosi double %c to i64\n"
     "  %yz = zext i32 %y to i64\n  %zz = or i64 %z, 0\n  %k1 = shl i64 %yz, 7\n  %k2 = shl i64 %zz, "
     "40\n"
     "  %k3 = xor i64 %x, %k1\n  %bits = xor i64 %k3, %k2",
     true, false},
    {"fmax",
     "  %r = call double @dx.op.binary.f64(i32 35, double %a, double %b)\n  %bits = bitcast double %r to i64",
     false, false, "declare double @dx.op.binary.f64(i32, double, double)\n"},
    {"fmin",
     "  %r = call double @dx.op.binary.f64(i32 36, double %a, double %b)\n  %bits = bitcast double %r to i64",
     false, false, "declare double @dx.op.binary.f64(i32, double, double)\n"},
    {"fma",
     "  %r = call double @dx.op.tertiary.f64(i32 47, double %a, double %b, double %c)\n"
     "  %bits = bitcast double %r to i64",
     false, true, "declare double @dx.op.tertiary.f64(i32, double, double, double)\n"},
    {"raw-buffer loads and stores",
     "  %d = call %dx.types.ResRet.f64 @dx.op.rawBufferLoad.f64(i32 139, %dx.types.Handle %in, i32 %at, i32 "
     "undef, "
     "i8 15, i32 8)\n"
     "  %x = extractvalue %dx.types.ResRet.f64 %d, 0\n  %y = extractvalue %dx.types.ResRet.f64 %d, 1\n"
     "  %z = extractvalue %dx.types.ResRet.f64 %d, 2\n  %p = fmul double %x, %y\n  %s = fadd double %p, %z\n"
     "  %o = mul i32 %tid, 8\n"
     "  call void @dx.op.rawBufferStore.f64(i32 140, %dx.types.Handle %out, i32 %o, i32 undef, double %s, "
     "double undef, double undef, double undef, i8 1, i32 8)",
     false, true,
     "declare %dx.types.ResRet.f64 @dx.op.rawBufferLoad.f64(i32, %dx.types.Handle, i32, i32, i8, i32)\n"
     "declare void @dx.op.rawBufferStore.f64(i32, %dx.types.Handle, i32, i32, double, double, double, "
     "double, i8, "
     "i32)\n",
     true},
    {"typed-buffer words",
     "  %t = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 1, i32 1, i1 false)\n"
     "  %e = call %dx.types.ResRet.i32 @dx.op.bufferLoad.i32(i32 68, %dx.types.Handle %t, i32 %tid, i32 "
     "undef)\n"
     "  %e0 = extractvalue %dx.types.ResRet.i32 %e, 0\n  %e1 = extractvalue %dx.types.ResRet.i32 %e, 1\n"
     "  %e2 = extractvalue %dx.types.ResRet.i32 %e, 2\n  %e3 = extractvalue %dx.types.ResRet.i32 %e, 3\n"
     "  %x = call double @dx.op.makeDouble.f64(i32 101, i32 %e0, i32 %e1)\n"
     "  %y = call double @dx.op.makeDouble.f64(i32 101, i32 %e2, i32 %e3)\n  %s = fsub double %x, %y\n"
     "  %q = call %dx.types.splitdouble @dx.op.splitDouble.f64(i32 102, double %s)\n"
     "  %ql = extractvalue %dx.types.splitdouble %q, 0\n  %qh = extractvalue %dx.types.splitdouble %q, 1\n"
     "  %bl = zext i32 %ql to i64\n  %bh = zext i32 %qh to i64\n  %bs = shl i64 %bh, 32\n  %bits = or i64 "
     "%bl, %bs",
     false, true,
     "declare %dx.types.ResRet.i32 @dx.op.bufferLoad.i32(i32, %dx.types.Handle, i32, i32)\n"
     "declare double @dx.op.makeDouble.f64(i32, i32, i32)\n"
     "declare %dx.types.splitdouble @dx.op.splitDouble.f64(i32, double)\n"},
};

TEST(DoubleArithmetic, ShadersComputeTheSameBeforeAndAfterThePass) {
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 random(seed);
  for (const Shader& shader : kShaders) {
    SCOPED_TRACE(std::string(shader.name) + ", seed " + std::to_string(seed));
    std::string before = computeShader(shader.body, shader.declarations, shader.ownStore), after;
    ASSERT_EQ(oracle::verifyModuleText(before), "") << before;
    ASSERT_TRUE(legalizeDoubleArithmeticModule(before, after));
    std::string retyped;
    ASSERT_FALSE(convertDoubleTypes(after, retyped)) << "a double type is left";
    ASSERT_EQ(oracle::verifyModuleText(after), "");
    oracle::ShaderInterpreter interpreters[2];
    ASSERT_EQ(interpreters[0].load(before), "");
    ASSERT_EQ(interpreters[1].load(after), "");
    for (int round = 0; round < 8; ++round) {
      std::vector<std::uint8_t> input(kThreads * 32);
      for (std::uint32_t t = 0; t < kThreads; ++t)
        for (std::uint32_t k = 0; k < 3; ++k) {
          std::uint64_t bits = randomDouble(random, shader.bounded);
          if (std::string(shader.name) == "from integers" || random() % 2) {
          } else if (k == 1) {  // b near a: cancellation and ties
            std::uint64_t a = 0;
            std::memcpy(&a, input.data() + t * 32, 8);
            bits = a ^ (random() & 0xFF) ^ ((random() & 1) << 63);
            if (shader.bounded) bits = randomDouble(random, true);
          }
          std::memcpy(input.data() + t * 32 + k * 8, &bits, 8);
        }
      std::vector<std::uint64_t> results[2];
      for (int pass = 0; pass < 2; ++pass) {
        oracle::ShaderInterpreter& interpreter = interpreters[pass];
        std::vector<std::uint8_t> in = input, out(kThreads * 8), typed(kThreads * 16);
        for (std::uint32_t t = 0; t < kThreads; ++t)
          std::memcpy(typed.data() + t * 16, input.data() + t * 32, 16);
        interpreter.bind({oracle::ShaderResourceClass::srv, 0, 0, &in, 0});
        interpreter.bind({oracle::ShaderResourceClass::srv, 0, 1, &typed, 0});
        interpreter.bind({oracle::ShaderResourceClass::uav, 0, 0, &out, 0});
        ASSERT_EQ(interpreter.dispatch(1, 1, 1), "");
        results[pass].resize(kThreads);
        std::memcpy(results[pass].data(), out.data(), out.size());
      }
      for (std::uint32_t t = 0; t < kThreads; ++t) {
        std::uint64_t a = 0, b = 0;
        std::memcpy(&a, input.data() + t * 32, 8);
        std::memcpy(&b, input.data() + t * 32 + 8, 8);
        if (shader.nanAsOne && bothNaN(results[0][t], results[1][t])) continue;
        ASSERT_EQ(results[0][t], results[1][t]) << std::hex << "a 0x" << a << " b 0x" << b;
      }
    }
  }
}

// Instructions of one kind share one body per module, but a function's flush
// mode is part of the kind: in one module, the narrowing in the ftz entry
// flushes a result below the smallest normal float and the one in a plain
// function keeps it, while two additions call one body.
TEST(DoubleArithmetic, SharedBodiesKeepEachFunctionsFlushMode) {
  std::string before = computeShader(R"(  %f = fptrunc double %a to float
  %fb = bitcast float %f to i32
  %kept = call i32 @narrow(double %a)
  %s = fadd double %a, %a
  %t = fadd double %s, %a
  %tb = bitcast double %t to i64
  %tl = trunc i64 %tb to i32
  %low = xor i32 %fb, %tl
  %lo64 = zext i32 %low to i64
  %hi64 = zext i32 %kept to i64
  %hs64 = shl i64 %hi64, 32
  %bits = or i64 %lo64, %hs64)",
                                     R"(
define internal i32 @narrow(double %x) {
  %f = fptrunc double %x to float
  %b = bitcast float %f to i32
  ret i32 %b
}

attributes #0 = { "fp32-denorm-mode"="ftz" }
)");
  before.replace(before.find("define void @main() {"), 21, "define void @main() #0 {");
  ASSERT_EQ(oracle::verifyModuleText(before), "") << before;
  std::string after;
  ASSERT_TRUE(legalizeDoubleArithmeticModule(before, after));
  ASSERT_EQ(oracle::verifyModuleText(after), "");
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = 0; (at = after.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
  };
  EXPECT_EQ(count("define internal i64 @orq.fp64.fadd("), 1u) << after;
  EXPECT_EQ(count("call i64 @orq.fp64.fadd("), 2u) << after;

  oracle::ShaderInterpreter interpreter;
  ASSERT_EQ(interpreter.load(after), "");
  // a = 2^-140, a float subnormal: 512 unflushed, 0 flushed; 3a is exact.
  const std::uint64_t a = std::uint64_t{1023 - 140} << 52;
  std::vector<std::uint8_t> in(kThreads * 32), typed(kThreads * 16), out(kThreads * 8);
  for (std::uint32_t t = 0; t < kThreads; ++t) std::memcpy(in.data() + t * 32, &a, 8);
  interpreter.bind({oracle::ShaderResourceClass::srv, 0, 0, &in, 0});
  interpreter.bind({oracle::ShaderResourceClass::srv, 0, 1, &typed, 0});
  interpreter.bind({oracle::ShaderResourceClass::uav, 0, 0, &out, 0});
  ASSERT_EQ(interpreter.dispatch(1, 1, 1), "");
  const std::uint64_t sum = std::bit_cast<std::uint64_t>(3 * std::bit_cast<double>(a));
  std::uint64_t bits = 0;
  std::memcpy(&bits, out.data(), 8);
  EXPECT_EQ(bits, (std::uint64_t{512} << 32) | (sum & 0xFFFFFFFF)) << std::hex << bits;
}

// Lane i of a 128-thread group reads doubles a, b, c and d, the word active
// and the four words of its partition mask from bytes 64i of t0; a lane
// whose active word is 0 returns at once. The others write the wave's sum
// of a, product of b, minimum and maximum of c, the exclusive prefix sum of
// a and product of b, and the exclusive prefix sum of a over the lanes of
// its partition, to bytes 96i of u0, then the four words of the match of d
// and whether d is the same on every lane. The entry's properties are !10.
std::string waveShader() {
  return R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%dx.types.ResRet.f64 = type { double, double, double, double, i32 }
%dx.types.fouri32 = type { i32, i32, i32, i32 }
%struct.ByteAddressBuffer = type { i32 }
%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
  %in = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 0, i1 false)
  %out = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  %tid = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %at = mul i32 %tid, 64
  %at32 = add i32 %at, 32
  %at48 = add i32 %at, 48
  %w = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %in, i32 %at32, i32 undef, i8 1, i32 4)
  %active = extractvalue %dx.types.ResRet.i32 %w, 0
  %live = icmp ne i32 %active, 0
  br i1 %live, label %scan, label %done

scan:
  %p = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %in, i32 %at48, i32 undef, i8 15, i32 4)
  %p0 = extractvalue %dx.types.ResRet.i32 %p, 0
  %p1 = extractvalue %dx.types.ResRet.i32 %p, 1
  %p2 = extractvalue %dx.types.ResRet.i32 %p, 2
  %p3 = extractvalue %dx.types.ResRet.i32 %p, 3
  %v = call %dx.types.ResRet.f64 @dx.op.rawBufferLoad.f64(i32 139, %dx.types.Handle %in, i32 %at, i32 undef, i8 15, i32 8)
  %a = extractvalue %dx.types.ResRet.f64 %v, 0
  %b = extractvalue %dx.types.ResRet.f64 %v, 1
  %c = extractvalue %dx.types.ResRet.f64 %v, 2
  %d = extractvalue %dx.types.ResRet.f64 %v, 3
  %sum = call double @dx.op.waveActiveOp.f64(i32 119, double %a, i8 0, i8 0)
  %product = call double @dx.op.waveActiveOp.f64(i32 119, double %b, i8 1, i8 0)
  %min = call double @dx.op.waveActiveOp.f64(i32 119, double %c, i8 2, i8 0)
  %max = call double @dx.op.waveActiveOp.f64(i32 119, double %c, i8 3, i8 0)
  %prefixSum = call double @dx.op.wavePrefixOp.f64(i32 121, double %a, i8 0, i8 0)
  %prefixProduct = call double @dx.op.wavePrefixOp.f64(i32 121, double %b, i8 1, i8 0)
  %partSum = call double @dx.op.waveMultiPrefixOp.f64(i32 166, double %a, i32 %p0, i32 %p1, i32 %p2, i32 %p3, i8 0, i8 0)
  %m = call %dx.types.fouri32 @dx.op.waveMatch.f64(i32 165, double %d)
  %m0 = extractvalue %dx.types.fouri32 %m, 0
  %m1 = extractvalue %dx.types.fouri32 %m, 1
  %m2 = extractvalue %dx.types.fouri32 %m, 2
  %m3 = extractvalue %dx.types.fouri32 %m, 3
  %same = call i1 @dx.op.waveActiveAllEqual.f64(i32 115, double %d)
  %sameWord = zext i1 %same to i32
  %o = mul i32 %tid, 96
  %o32 = add i32 %o, 32
  %o64 = add i32 %o, 64
  %o80 = add i32 %o, 80
  call void @dx.op.rawBufferStore.f64(i32 140, %dx.types.Handle %out, i32 %o, i32 undef, double %sum, double %product, double %min, double %max, i8 15, i32 8)
  call void @dx.op.rawBufferStore.f64(i32 140, %dx.types.Handle %out, i32 %o32, i32 undef, double %prefixSum, double %prefixProduct, double %partSum, double undef, i8 7, i32 8)
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %out, i32 %o64, i32 undef, i32 %m0, i32 %m1, i32 %m2, i32 %m3, i8 15, i32 4)
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %out, i32 %o80, i32 undef, i32 %sameWord, i32 undef, i32 undef, i32 undef, i8 1, i32 4)
  br label %done

done:
  ret void
}

declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1)
declare i32 @dx.op.threadId.i32(i32, i32)
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32)
declare %dx.types.ResRet.f64 @dx.op.rawBufferLoad.f64(i32, %dx.types.Handle, i32, i32, i8, i32)
declare void @dx.op.rawBufferStore.f64(i32, %dx.types.Handle, i32, i32, double, double, double, double, i8, i32)
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32)
declare double @dx.op.waveActiveOp.f64(i32, double, i8, i8)
declare double @dx.op.wavePrefixOp.f64(i32, double, i8, i8)
declare double @dx.op.waveMultiPrefixOp.f64(i32, double, i32, i32, i32, i32, i8, i8)
declare %dx.types.fouri32 @dx.op.waveMatch.f64(i32, double)
declare i1 @dx.op.waveActiveAllEqual.f64(i32, double)

!dx.version = !{!1}
!dx.valver = !{!2}
!dx.shaderModel = !{!3}
!dx.resources = !{!4}
!dx.entryPoints = !{!9}

!1 = !{i32 1, i32 2}
!2 = !{i32 1, i32 7}
!3 = !{!"cs", i32 6, i32 6}
!4 = !{!5, !7, null, null}
!5 = !{!6}
!6 = !{i32 0, %struct.ByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i32 0, null}
!7 = !{!8}
!8 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!9 = !{void ()* @main, !"main", null, !4, !10}
!10 = !{i32 0, i64 4, i32 4, !11}
!11 = !{i32 128, i32 1, i32 1}
)";
}

// The wave shader with the entry's wave-size pair and its node ("" leaves
// it without one).
std::string waveShaderSized(const std::string& sizes) {
  const std::string from = "!10 = !{i32 0, i64 4, i32 4, !11}";
  return sizes.empty() ? waveShader()
                       : test::replaced(waveShader(), from, "!10 = !{i32 0, i64 4, i32 4, !11, " + sizes);
}

// The minimum or maximum the pass defines: a NaN gives way to the other
// operand, and -0 orders below +0.
double minMax(double x, double y, bool maximum) {
  if (std::isnan(x)) return y;
  if (std::isnan(y)) return x;
  const bool xBelow = x < y || (x == y && std::signbit(x) && !std::signbit(y));
  return (xBelow == maximum) ? y : x;
}

// Sums of the integers a and products of the powers of two b are exact in
// any order, so the expected values are plain folds over the lanes taking
// part, in lane order; c takes every kind of double, d a few that repeat
// (both zeros, NaNs, which match no other lane). The module is rewritten for
// the waves its entry declares (32 lanes: the one-word code), or for up to
// 128 lanes when it declares none, and run on waves it allows, with lanes
// and partition masks that reach the top words.
TEST(DoubleArithmetic, WaveScansAndMatchOverLaneCountsAndActiveMasks) {
  struct Case {
    const char* what;
    std::string sizes;
    std::vector<std::uint32_t> waveSizes;
  } const cases[] = {
      {"no wave size", "", {3, 4, 32, 64, 128}},
      {"a size of 32", "i32 11, !12}\n!12 = !{i32 32}", {1, 4, 8, 13, 32}},
      {"a size of 64", "i32 11, !12}\n!12 = !{i32 64}", {64}},
  };
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 random(seed);
  constexpr std::uint32_t kLanes = 128;
  const double kRepeating[] = {0.0,      -0.0, 1.0,  -2.5,
                               INFINITY, NAN,  -NAN, std::bit_cast<double>(0x7FF0000000000001ull)};
  for (const Case& c : cases) {
    std::string after;
    ASSERT_TRUE(legalizeDoubleArithmeticModule(waveShaderSized(c.sizes), after)) << c.what;
    ASSERT_EQ(oracle::verifyModuleText(after), "") << c.what;
    for (std::uint32_t waveSize : c.waveSizes) {
      SCOPED_TRACE(std::string(c.what) + ", wave size " + std::to_string(waveSize) + ", seed " +
                   std::to_string(seed));
      oracle::ShaderInterpreter interpreter(waveSize);
      ASSERT_EQ(interpreter.load(after), "");
      for (int round = 0; round < 6; ++round) {
        struct Lane {
          double a, b, c, d;
          std::uint32_t active;
          std::uint32_t partition[4];
        };
        std::vector<Lane> lanes(kLanes);
        // Rounds 0 and 1 keep every lane, round 2 only the wave's top lanes
        // (its lower words empty); later rounds drop lanes at random.
        for (std::uint32_t t = 0; t < kLanes; ++t) {
          Lane& lane = lanes[t];
          lane.a = static_cast<double>(static_cast<std::int64_t>(random() % 2000001) - 1000000);
          lane.b = std::ldexp(random() % 2 ? -1.0 : 1.0, static_cast<int>(random() % 61) - 30);
          lane.c = std::bit_cast<double>(randomDouble(random, false));
          lane.d = kRepeating[random() % (round == 1 ? 2 : std::size(kRepeating))];
          const std::uint32_t index = t % waveSize;
          lane.active = round < 2 || (round == 2 ? index + 1 >= waveSize - waveSize / 4 : random() % 3 != 0);
        }
        // Partitions: each lane joins one of three groups of its wave.
        for (std::uint32_t first = 0; first < kLanes; first += waveSize) {
          const std::uint32_t count = std::min(waveSize, kLanes - first);
          std::vector<std::uint32_t> group(count);
          std::uint32_t masks[3][4] = {};
          for (std::uint32_t k = 0; k < count; ++k) masks[group[k] = random() % 3][k / 32] |= 1u << (k % 32);
          for (std::uint32_t k = 0; k < count; ++k)
            std::memcpy(lanes[first + k].partition, masks[group[k]], sizeof masks[0]);
        }
        std::vector<std::uint8_t> in(kLanes * 64), out(kLanes * 96, 0xEE);
        for (std::uint32_t t = 0; t < kLanes; ++t) {
          std::memcpy(in.data() + t * 64, &lanes[t].a, 8);
          std::memcpy(in.data() + t * 64 + 8, &lanes[t].b, 8);
          std::memcpy(in.data() + t * 64 + 16, &lanes[t].c, 8);
          std::memcpy(in.data() + t * 64 + 24, &lanes[t].d, 8);
          std::memcpy(in.data() + t * 64 + 32, &lanes[t].active, 4);
          std::memcpy(in.data() + t * 64 + 48, lanes[t].partition, 16);
        }
        interpreter.bind({oracle::ShaderResourceClass::srv, 0, 0, &in, 0});
        interpreter.bind({oracle::ShaderResourceClass::uav, 0, 0, &out, 0});
        ASSERT_EQ(interpreter.dispatch(1, 1, 1), "");
        for (std::uint32_t t = 0; t < kLanes; ++t) {
          const std::uint32_t first = t - t % waveSize, last = std::min(first + waveSize, kLanes);
          double expected[7] = {0.0, 1.0, NAN, NAN, 0.0, 1.0, 0.0};
          std::uint32_t match[4] = {}, same = 1;
          for (std::uint32_t k = first; k < last; ++k) {
            if (!lanes[k].active) continue;
            expected[0] += lanes[k].a;
            expected[1] *= lanes[k].b;
            expected[2] = minMax(expected[2], lanes[k].c, false);
            expected[3] = minMax(expected[3], lanes[k].c, true);
            const std::uint32_t bit = k - first;
            if (k < t) {
              expected[4] += lanes[k].a;
              expected[5] *= lanes[k].b;
              if (lanes[t].partition[bit / 32] >> (bit % 32) & 1) expected[6] += lanes[k].a;
            }
            const bool equal = k == t || lanes[k].d == lanes[t].d;
            if (equal) match[bit / 32] |= 1u << (bit % 32);
            same &= equal;
          }
          if (!lanes[t].active) continue;
          for (std::uint32_t r = 0; r < 7; ++r) {
            std::uint64_t got = 0, want = std::bit_cast<std::uint64_t>(expected[r]);
            std::memcpy(&got, out.data() + t * 96 + r * 8, 8);
            if (std::isnan(expected[r]) && std::isnan(std::bit_cast<double>(got))) continue;
            ASSERT_EQ(got, want) << "lane " << t << " result " << r << " round " << round;
          }
          std::uint32_t gotMatch[4], gotSame = 0;
          std::memcpy(gotMatch, out.data() + t * 96 + 64, 16);
          std::memcpy(&gotSame, out.data() + t * 96 + 80, 4);
          for (std::uint32_t j = 0; j < 4; ++j)
            ASSERT_EQ(gotMatch[j], match[j]) << "lane " << t << " match word " << j << " round " << round;
          ASSERT_EQ(gotSame, same) << "lane " << t << " round " << round;
        }
        // A lane that returned wrote nothing.
        for (std::uint32_t t = 0; t < kLanes; ++t) {
          if (lanes[t].active) continue;
          ASSERT_EQ(std::count(out.begin() + t * 96, out.begin() + t * 96 + 96, 0xEE), 96) << "lane " << t;
        }
      }
    }
  }
}

// The scans and the match are written for the widest wave the entries
// allow; a wave size that does not read, or one wider than 128 lanes,
// declines them, while a lane move, right at any width, is rewritten
// whatever the size.
TEST(DoubleArithmetic, WaveScansAndMatchDeclineSizesTheyDoNotServe) {
  const std::string move = "call double @dx.op.waveReadLaneFirst.f64(i32 118, double ";
  const auto movesOnly = [&](const std::string& scans) {
    std::string text = scans;
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"call double @dx.op.waveActiveOp.f64(i32 119, double %a, i8 0, i8 0)", move + "%a)"},
             {"call double @dx.op.waveActiveOp.f64(i32 119, double %b, i8 1, i8 0)", move + "%b)"},
             {"call double @dx.op.waveActiveOp.f64(i32 119, double %c, i8 2, i8 0)", move + "%c)"},
             {"call double @dx.op.waveActiveOp.f64(i32 119, double %c, i8 3, i8 0)", move + "%c)"},
             {"call double @dx.op.wavePrefixOp.f64(i32 121, double %a, i8 0, i8 0)", move + "%a)"},
             {"call double @dx.op.wavePrefixOp.f64(i32 121, double %b, i8 1, i8 0)", move + "%b)"},
             {"call double @dx.op.waveMultiPrefixOp.f64(i32 166, double %a, i32 %p0, i32 %p1, i32 %p2, i32 "
              "%p3, "
              "i8 0, i8 0)",
              move + "%a)"},
             {"call %dx.types.fouri32 @dx.op.waveMatch.f64(i32 165, double %d)",
              "call %dx.types.fouri32 @dx.op.waveMatch.i32(i32 165, i32 %p0)"},
             {"call i1 @dx.op.waveActiveAllEqual.f64(i32 115, double %d)", "icmp eq i32 %p0, %p1"},
             {"declare double @dx.op.waveActiveOp.f64(",
              "declare double @dx.op.waveReadLaneFirst.f64(i32, double)\n"
              "declare %dx.types.fouri32 @dx.op.waveMatch.i32(i32, i32)\n"
              "declare double @dx.op.waveActiveOp.f64("}})
      text = test::replaced(text, from, to);
    return text;
  };
  struct Case {
    const char* what;
    std::string sizes;
    bool served;
  } const cases[] = {
      {"a size of 128", "i32 11, !12}\n!12 = !{i32 128}", true},
      {"a range up to 32", "i32 23, !12}\n!12 = !{i32 8, i32 32, i32 16}", true},
      {"a range up to 64", "i32 23, !12}\n!12 = !{i32 32, i32 64, i32 0}", true},
      {"a range from 64 with no maximum given", "i32 23, !12}\n!12 = !{i32 64, i32 0, i32 0}", true},
      {"a size of 256", "i32 11, !12}\n!12 = !{i32 256}", false},
      {"a size that does not read", "i32 11, !12}\n!12 = !{!\"64\"}", false},
  };
  for (const Case& c : cases) {
    const std::string scans = waveShaderSized(c.sizes);
    const std::pair<std::string, bool> shaders[] = {{scans, c.served}, {movesOnly(scans), true}};
    for (const auto& [shader, served] : shaders) {
      SCOPED_TRACE(std::string(c.what) + (&shader == &shaders[0].first ? ", scans" : ", moves"));
      ASSERT_EQ(oracle::verifyModuleText(shader), "");
      std::string after;
      EXPECT_EQ(legalizeDoubleArithmeticModule(shader, after), served);
      if (served) {
        EXPECT_EQ(oracle::verifyModuleText(after), "");
      }
    }
  }
}

// The first line whose code (comments aside) names the type double, or "".
std::string lineWithDouble(std::string_view text) {
  std::string retyped;
  for (const std::string& line : ModuleText(text).lines)
    if (convertDoubleTypes(rawCode(line), retyped)) return line;
  return "";
}

// Every module of both corpora that uses doubles comes out verifying, with
// no double type, and so no double arithmetic, comparison or conversion,
// left. The one exception holds a vector-double operation that DXIL does
// not define; the pass declines it whole.
TEST(DoubleArithmetic, CorpusModulesWithDoublesComeOutFreeOfThem) {
  std::vector<oracle::CorpusModule> modules = oracle::testCorpusModules();
  if (modules.empty()) return;
  size_t withDoubles = 0;
  for (const oracle::CorpusModule& module : modules) {
    if (lineWithDouble(module.text).empty()) continue;
    ++withDoubles;
    SCOPED_TRACE(module.name);
    std::string after;
    const bool applied = legalizeDoubleArithmeticModule(module.text, after);
    if (module.name.find("illegalDxilOp") != std::string::npos) {
      EXPECT_FALSE(applied);
      continue;
    }
    ASSERT_TRUE(applied);
    EXPECT_EQ(oracle::verifyModuleText(after), "");
    EXPECT_EQ(lineWithDouble(after), "");
  }
  std::printf("%zu corpus modules use doubles\n", withDoubles);
  EXPECT_GT(withDoubles, 0u);
}

// A module converted from legacy bytecode has its unused dx.op declarations
// dropped after the rewrite: a declaration that only rewritten code calls
// stays, and the one nothing calls goes.
TEST(DoubleArithmetic, LegacyModuleKeepsDeclarationsTheRewrittenCodeCalls) {
  std::string text(test::kLegacyShader);
  const std::string sum = "  %sum = fadd double 1.000000e+00, 2.000000e+00\n";
  text.insert(text.find(sum) + sum.size(),
              "  %lane = call double @dx.op.waveReadLaneFirst.f64(i32 118, double %sum)\n");
  text.insert(text.find("declare float"),
              "declare i32 @dx.op.waveReadLaneFirst.i32(i32, i32) nounwind\n"
              "declare double @dx.op.waveReadLaneFirst.f64(i32, double) nounwind\n");
  std::string after;
  ASSERT_TRUE(legalizeDoubleArithmeticModule(text, after));
  EXPECT_EQ(oracle::verifyModuleText(after), "");
  EXPECT_NE(after.find("declare i32 @dx.op.waveReadLaneFirst.i32(i32, i32)"), std::string::npos) << after;
  EXPECT_EQ(after.find("@dx.op.unary.f32"), std::string::npos) << after;

  // The i32 overload the rewrite calls, declared by the module with another
  // operand list, would not take the call: the pass declines.
  text = test::replaced(text, "declare i32 @dx.op.waveReadLaneFirst.i32(i32, i32) nounwind",
                        "declare i32 @dx.op.waveReadLaneFirst.i32(i32) nounwind");
  ASSERT_EQ(oracle::verifyModuleText(text), "");
  EXPECT_FALSE(legalizeDoubleArithmeticModule(text, after));
}

}  // namespace
}  // namespace orq::ddi
