// Legacy half conversion: the rewritten shader, run on the shader
// interpreter, against the processor's own round-toward-zero conversion
// over every binary32 class and a dense sweep, and the call forms the pass
// takes and refuses.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/dxil/passes/pixel-passes.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "pixel-shader.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace orq::ddi {
namespace {

#if defined(__x86_64__)
// The target attribute lets this one function use F16C while the rest of the file is built without
// it, so call it after haveReference() has returned true. The rounding mode is part of the
// instruction, whatever mode the thread has set: 1.0 gives 0x3C00, and a finite value too large
// for a half, such as 65536.0, gives 0x7BFF and not infinity.
__attribute__((target("f16c"))) std::uint16_t towardZeroHalf(float x) {
  return static_cast<std::uint16_t>(_cvtss_sh(x, _MM_FROUND_TO_ZERO));
}
// F16C, and the vector state its instructions use enabled by the system.
bool haveReference() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // xgetbv faults unless the system has turned on OSXSAVE, so these tests must come before it.
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_F16C) || !(c & bit_OSXSAVE)) return false;
  unsigned low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  // Bits 1 and 2 are the SSE and AVX state. F16C needs both, so one of them alone gives false.
  return (low & 6) == 6;
}
#else
// Lets the test compile on other processors. haveReference() is false there, so this 0 is not
// compared with anything.
std::uint16_t towardZeroHalf(float) {
  return 0;
}
bool haveReference() {
  return false;
}
#endif

// The loop bound 65536 in the shader text is this number written out, so the two must change
// together.
constexpr std::uint32_t kWordsPerRun = 1u << 16;

// Converts the first kWordsPerRun words of a raw buffer in place.
constexpr std::string_view kConversionShader = R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
entry:
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  br label %loop

loop:
  %i = phi i32 [ 0, %entry ], [ %next, %loop ]
  %at = shl i32 %i, 2
  %l = call %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32 139, %dx.types.Handle %h, i32 %at, i32 undef, i8 1, i32 4)
  %x = extractvalue %dx.types.ResRet.f32 %l, 0
  %half = call i32 @dx.op.legacyF32ToF16(i32 130, float %x)
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %at, i32 undef, i32 %half, i32 undef, i32 undef, i32 undef, i8 1, i32 4)
  %next = add i32 %i, 1
  %done = icmp eq i32 %next, 65536
  br i1 %done, label %exit, label %loop

exit:
  ret void
}

declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) nounwind readonly
declare %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32, %dx.types.Handle, i32, i32, i8, i32) nounwind readonly
declare i32 @dx.op.legacyF32ToF16(i32, float) nounwind readnone
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32) nounwind

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!5}
!0 = !{i32 1, i32 6}
!1 = !{!"cs", i32 6, i32 0}
!2 = !{null, !3, null, null}
!3 = !{!4}
!4 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!5 = !{void ()* @main, !"main", null, !2, !6}
!6 = !{i32 4, !7}
!7 = !{i32 1, i32 1, i32 1}
)";

// Every class of binary32 by sign and exponent, with the fractions where
// truncation and the NaN payload turn (bit 13 and its neighbours, the
// extremes) and random ones; then a sweep over all patterns with a random
// start and a prime stride.
std::vector<std::uint32_t> conversionInputs(std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint32_t> inputs;
  const std::uint32_t fractions[] = {0,        1,        2,        0x1FFF,   0x2000,   0x2001,
                                     0x3FFF,   0x4000,   0x1FFFFF, 0x200000, 0x3FFFFF, 0x400000,
                                     0x400001, 0x7FE000, 0x7FDFFF, 0x7FFFFE, 0x7FFFFF};
  for (std::uint32_t sign = 0; sign < 2; ++sign)
    for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
      // Sign 1, exponent 127 and fraction 0x2000 give 0xBF802000. With the 15 random fractions,
      // each sign and exponent gets 32 words, 16384 in total.
      for (std::uint32_t fraction : fractions) inputs.push_back(sign << 31 | exponent << 23 | fraction);
      for (int k = 0; k < 15; ++k) inputs.push_back(sign << 31 | exponent << 23 | (random() & 0x7FFFFF));
    }
  const std::uint32_t stride = 509;
  // The counter has 64 bits because a 32-bit one would wrap past 0xFFFFFFFF and the loop would not
  // end. The stride gives about 8.4 million inputs.
  for (std::uint64_t bits = random() % stride; bits <= 0xFFFFFFFFu; bits += stride)
    inputs.push_back(static_cast<std::uint32_t>(bits));
  // Rounds the length up to whole runs, since the test copies kWordsPerRun words at a time. 70000
  // words would become 131072, the added ones being 1.0.
  inputs.resize((inputs.size() + kWordsPerRun - 1) / kWordsPerRun * kWordsPerRun, 0x3F800000u);
  return inputs;
}

TEST(LegacyHalf, RoundsTowardZeroAsTheProcessorDoes) {
  if (!haveReference()) GTEST_SKIP() << "the reference needs an x86-64 processor with F16C";
  std::string legalized;
  ASSERT_TRUE(legalizeLegacyHalfModule(kConversionShader, legalized));
  ASSERT_EQ(oracle::verifyModuleText(legalized), "") << legalized;
  const std::uint32_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<std::uint32_t> inputs = conversionInputs(seed);
  oracle::ShaderInterpreter interpreter(1);
  ASSERT_EQ(interpreter.load(legalized), "");
  std::vector<std::uint8_t> bytes(kWordsPerRun * 4);
  // The vector is bound once by address: the loop refills it before a dispatch and reads the
  // results from the same bytes.
  interpreter.bind({oracle::ShaderResourceClass::uav, 0, 0, &bytes, 0});
  size_t wrong = 0;
  for (size_t base = 0; base < inputs.size(); base += kWordsPerRun) {
    std::memcpy(bytes.data(), inputs.data() + base, bytes.size());
    ASSERT_EQ(interpreter.dispatch(1, 1, 1), "");
    for (std::uint32_t k = 0; k < kWordsPerRun; ++k) {
      // The whole word is compared with the widened 16-bit reference, so stray bits in the upper
      // half count as wrong.
      std::uint32_t got = 0;
      std::memcpy(&got, bytes.data() + 4 * k, 4);
      std::uint32_t input = inputs[base + k];
      std::uint32_t expected = towardZeroHalf(std::bit_cast<float>(input));
      // The count goes up on a mismatch alone, and the first eight are printed, since a broken
      // conversion could otherwise report millions.
      if (got != expected && ++wrong <= 8)
        ADD_FAILURE() << std::hex << "0x" << input << " gives 0x" << got << ", expected 0x" << expected;
    }
  }
  EXPECT_EQ(wrong, 0u);
  std::printf("%zu conversions compared\n", inputs.size());
}

TEST(LegacyHalf, ReplacesEachCallUnderItsOwnNames) {
  // Two calls, one a tail call with a comment and an attribute group.
  std::string module(kConversionShader);
  const std::string call = "  %half = call i32 @dx.op.legacyF32ToF16(i32 130, float %x)\n";
  module.replace(module.find(call), call.size(),
                 call + "  %again = tail call i32 @dx.op.legacyF32ToF16(i32 130, float 1.0) #0 ; twice\n");
  module += "attributes #0 = { nounwind }\n";
  ASSERT_EQ(oracle::verifyModuleText(module), "");
  std::string out;
  ASSERT_TRUE(legalizeLegacyHalfModule(module, out));
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  EXPECT_NE(out.find("  %orq.half.rtz.0.bits = bitcast float %x to i32\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  %orq.half.rtz.1.bits = bitcast float 1.0 to i32\n"), std::string::npos);
  // The last instruction of an expansion takes the result name of the call it replaces, so later
  // uses of %half need no change.
  EXPECT_NE(out.find("  %half = or i32 %orq.half.rtz.0.sign, %orq.half.rtz.0.result\n"), std::string::npos);
  EXPECT_NE(out.find("  %again = or i32 %orq.half.rtz.1.sign, %orq.half.rtz.1.result\n"), std::string::npos);
  // This covers the declaration too, which must go once its calls are gone.
  EXPECT_EQ(out.find("legacyF32ToF16"), std::string::npos);
  EXPECT_EQ(out.find("twice"), std::string::npos);

  // The name prefix in a mere comment is enough to make the pass choose other names, here with an
  // x before the number.
  ASSERT_TRUE(legalizeLegacyHalfModule(module + "; orq.half.rtz.\n", out));
  EXPECT_NE(out.find("%orq.half.rtz.x0.bits"), std::string::npos);
}

TEST(LegacyHalf, RefusesOtherFormsOfTheOperation) {
  const std::string module(kConversionShader);
  // Swaps the first occurrence. A pattern that is not found makes replace throw, so a case cannot
  // quietly test the unchanged shader.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = module;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string call = "%half = call i32 @dx.op.legacyF32ToF16(i32 130, float %x)";
  // With the call swapped for an add, the declaration remains but there is nothing to convert, and
  // that counts as a refusal too.
  const std::pair<const char*, std::string> cases[] = {
      {"another opcode", with(call, "%half = call i32 @dx.op.legacyF32ToF16(i32 131, float %x)")},
      {"another operand type", with(call, "%half = call i32 @dx.op.legacyF32ToF16(i32 130, i32 %at)")},
      {"another argument count", with(call, "%half = call i32 @dx.op.legacyF32ToF16(i32 130)")},
      {"a declaration alone", with(call, "%half = add i32 %at, 0")},
      {"a converted module without validator version",
       with("!dx.valver = !{!0}\n", "!llvm.ident = !{!30}\n!30 = !{!\"dxbc2dxil 1.2\"}\n")},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    // Starting from a filled string shows that a refusal empties the output.
    std::string out = "stale";
    EXPECT_FALSE(legalizeLegacyHalfModule(text, out));
    EXPECT_EQ(out, "");
  }
  std::string out = "stale";
  EXPECT_FALSE(legalizeLegacyHalfModule("declare i32 @dx.op.legacyF32ToF16(i32, float)\n", out));
}

}  // namespace
}  // namespace orq::ddi
