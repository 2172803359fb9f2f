// The fixed depth bias's D24 rounding over every one of the 2^32 depths, the
// shader compiled natively; raster-passes-test.cpp samples the same rounding
// in the interpreter. Labelled exhaustive: CI runs it once, in the plain
// build, not again under every sanitizer.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "depth-bias-reference.h"
#include "oracle/llvm-oracle.h"

namespace orq::ddi {
namespace {

// Stand-ins for the dx.op functions of the biased fixture, for a native run
// of the whole shader: no bias, an open depth range, zero derivatives.
constexpr std::string_view kDepthBiasRuntime = R"(%dx.types.Handle = type { i8* }
%dx.types.CBufRet.i32 = type { i32, i32, i32, i32 }

define %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) {
  ret %dx.types.Handle zeroinitializer
}

; Row 0: constant, slope, clamp and minimum (-inf); row 1: maximum (+inf).
define %dx.types.CBufRet.i32 @dx.op.cbufferLoadLegacy.i32(i32, %dx.types.Handle, i32 %row) {
  %first = icmp eq i32 %row, 0
  %r = select i1 %first, %dx.types.CBufRet.i32 { i32 0, i32 0, i32 0, i32 -8388608 }, %dx.types.CBufRet.i32 { i32 2139095040, i32 0, i32 0, i32 0 }
  ret %dx.types.CBufRet.i32 %r
}

define float @dx.op.unary.f32(i32 %op, float %x) {
  %abs = icmp eq i32 %op, 6
  %a = call float @llvm.fabs.f32(float %x)
  %r = select i1 %abs, float %a, float 0.0
  ret float %r
}

define float @dx.op.binary.f32(i32 %op, float %a, float %b) {
  %max = icmp eq i32 %op, 35
  %hi = call float @llvm.maxnum.f32(float %a, float %b)
  %lo = call float @llvm.minnum.f32(float %a, float %b)
  %r = select i1 %max, float %hi, float %lo
  ret float %r
}

declare float @llvm.fabs.f32(float)
declare float @llvm.maxnum.f32(float, float)
declare float @llvm.minnum.f32(float, float)
)";

thread_local std::uint32_t nativeDepthInput = 0;
thread_local std::uint32_t nativeDepthOutput = 0;

float nativeLoadInput(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
  return std::bit_cast<float>(nativeDepthInput);
}

void nativeStoreOutput(std::int32_t, std::int32_t element, std::int32_t, std::int32_t, float value) {
  if (element == 1) nativeDepthOutput = std::bit_cast<std::uint32_t>(value);
}

// Every one of the 2^32 depths, the shader compiled natively and run on four
// threads: the written depth is the D24 rounding of z.
TEST(FixedDepthBias, RoundsAllFloatsNatively) {
  const std::string module = biasedFixture();
  ASSERT_FALSE(module.empty());
  oracle::JitHarness jit;
  if (!jit.status().empty()) GTEST_SKIP() << jit.status();
  ASSERT_EQ(jit.define("dx.op.loadInput.f32", reinterpret_cast<void*>(&nativeLoadInput)), "");
  ASSERT_EQ(jit.define("dx.op.storeOutput.f32", reinterpret_cast<void*>(&nativeStoreOutput)), "");
  ASSERT_EQ(jit.compile(module, kDepthBiasRuntime), "");
  auto* shader = jit.function<void()>("main");
  ASSERT_NE(shader, nullptr) << jit.lastError();
  constexpr std::uint64_t kThreads = 4, kShare = (std::uint64_t{1} << 32) / kThreads;
  std::vector<std::uint64_t> mismatches(kThreads, 0);
  std::vector<std::uint32_t> first(kThreads, 0);
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (std::uint64_t n = t * kShare; n < (t + 1) * kShare; ++n) {
        nativeDepthInput = static_cast<std::uint32_t>(n);
        shader();
        if (nativeDepthOutput != writtenDepth(unorm24(std::bit_cast<float>(nativeDepthInput))) &&
            mismatches[t]++ == 0)
          first[t] = nativeDepthInput;
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (std::uint64_t t = 0; t < kThreads; ++t)
    EXPECT_EQ(mismatches[t], 0u) << "first at bits " << std::hex << first[t];
}

}  // namespace
}  // namespace orq::ddi
