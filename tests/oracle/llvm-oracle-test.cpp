// The LLVM 14 oracles themselves: verification diagnostics, metadata and
// bitcode reading, and the JIT.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "oracle/llvm-oracle.h"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace orq::oracle {
namespace {

TEST(VerifyModuleText, AcceptsDxilModulesAndReportsTheFirstFault) {
  // An empty string means that the module parsed and verified; any fault comes back as text.
  EXPECT_EQ(verifyModuleText("target datalayout = \"e-m:e-p:32:32-i64:64-f80:32-n8:16:32-a:0:32-S32\"\n"
                             "target triple = \"dxil-ms-dx\"\n"
                             "define i32 @f(i32 %a) {\n  ret i32 %a\n}\n"),
            "");
  // No text at all is a valid module with nothing in it, not an error.
  EXPECT_EQ(verifyModuleText(""), "");

  std::string parse =
      verifyModuleText("target triple = \"dxil-ms-dx\"\n\ndefine i32 @f() {\n  ret i32 %b\n}\n");
  EXPECT_EQ(parse.rfind("4:", 0), 0u) << parse;  // line numbers of the caller's text
  EXPECT_NE(parse.find("%b"), std::string::npos) << parse;

  // This text parses, so only the verifier can object: entry may branch straight to b, where %x
  // from block a has no value.
  std::string verify = verifyModuleText(
      "define i32 @f(i1 %c) {\nentry:\n  br i1 %c, label %a, label %b\na:\n  %x = add i32 1, 2\n"
      "  br label %b\nb:\n  ret i32 %x\n}\n");
  EXPECT_NE(verify.find("dominate"), std::string::npos) << verify;
}

TEST(ReadNamedMetadata, ReadsOperandsAsLlvmDoesDownToTheDepth) {
  constexpr std::string_view kModule =
      "target triple = \"dxil-ms-dx\"\n"
      "define void @main() {\n  ret void\n}\n"
      "!dx.entryPoints = !{!0, !3}\n"
      "!0 = !{void ()* @main, !\"\\01m\\C3\\A9\", !1, null, i64 -1}\n"
      "!1 = distinct !{i8 -1, i32 7, !2}\n"
      "!2 = !{i128 1}\n"
      "!3 = !{!3}\n"  // refers to itself
      "!dx.viewIdState = !{!4}\n"
      "!4 = !{[2 x i32] [i32 3, i32 -1]}\n";
  using Kind = MetadataValue::Kind;

  // Depth counts levels of operands below the named node. At 3 the reader returns the entries, the
  // operands of !0 and those of !1; !2 still appears as a node, but without its operand.
  NamedMetadata entries = readNamedMetadata(kModule, "dx.entryPoints", 3);
  ASSERT_EQ(entries.diagnostic, "");
  ASSERT_TRUE(entries.present);
  ASSERT_EQ(entries.node.operands.size(), 2u);
  const MetadataValue& entry = entries.node.operands[0];
  ASSERT_EQ(entry.kind, Kind::Node);
  EXPECT_FALSE(entry.distinct);
  ASSERT_EQ(entry.operands.size(), 5u);
  EXPECT_EQ(entry.operands[0].kind, Kind::Global);  // a function, by name
  EXPECT_EQ(entry.operands[0].string, "main");
  EXPECT_EQ(entry.operands[1].kind, Kind::String);
  EXPECT_EQ(entry.operands[1].string, "\x01m\xC3\xA9");  // escapes decoded
  EXPECT_EQ(entry.operands[3].kind, Kind::Null);
  EXPECT_EQ(entry.operands[4].kind, Kind::Integer);
  EXPECT_EQ(entry.operands[4].bits, 64u);
  // The value field is unsigned, so i64 -1 arrives as 64 set bits.
  EXPECT_EQ(entry.operands[4].value, ~std::uint64_t(0));

  const MetadataValue& node = entry.operands[2];
  EXPECT_TRUE(node.distinct);
  ASSERT_EQ(node.operands.size(), 3u);
  EXPECT_EQ(node.operands[0].bits, 8u);
  EXPECT_EQ(node.operands[0].value, 255u);  // zero-extended
  EXPECT_EQ(node.operands[1].value, 7u);
  EXPECT_EQ(node.operands[2].kind, Kind::Node);
  EXPECT_TRUE(node.operands[2].operands.empty()) << "below the depth";

  // The depth is what ends the walk through a node that refers to itself: !3 appears at levels 1,
  // 2 and 3, and the third has no operands.
  const MetadataValue& self = entries.node.operands[1];
  ASSERT_EQ(self.operands.size(), 1u);
  ASSERT_EQ(self.operands[0].operands.size(), 1u);
  EXPECT_TRUE(self.operands[0].operands[0].operands.empty());

  // One level more reaches the operand of !2. Its 128 bits do not fit the 64-bit value, so it is
  // reported as Other even though the number is 1.
  NamedMetadata wide = readNamedMetadata(kModule, "dx.entryPoints", 4);
  EXPECT_EQ(wide.node.operands[0].operands[2].operands[2].operands[0].kind, Kind::Other) << "i128";
  // Depth 0 leaves out even the direct operands of the named node.
  EXPECT_TRUE(readNamedMetadata(kModule, "dx.entryPoints", 0).node.operands.empty());

  NamedMetadata state = readNamedMetadata(kModule, "dx.viewIdState", 2);
  ASSERT_EQ(state.node.operands.size(), 1u);
  ASSERT_EQ(state.node.operands[0].operands.size(), 1u);
  // Level 1 is !4 and level 2 the array, yet the elements are present at depth 2: the elements of
  // a constant array use up no level.
  const MetadataValue& array = state.node.operands[0].operands[0];
  ASSERT_EQ(array.kind, Kind::Array);
  ASSERT_EQ(array.operands.size(), 2u);
  EXPECT_EQ(array.operands[0].value, 3u);
  EXPECT_EQ(array.operands[1].bits, 32u);
  EXPECT_EQ(array.operands[1].value, 0xFFFFFFFFu);

  // A name the module lacks is no fault: the diagnostic stays empty and only present tells. In the
  // broken module below, !0 is never defined, so present is false there too and the diagnostic
  // separates the two cases.
  NamedMetadata absent = readNamedMetadata(kModule, "dx.resources", 3);
  EXPECT_EQ(absent.diagnostic, "");
  EXPECT_FALSE(absent.present);
  NamedMetadata broken = readNamedMetadata("!dx.entryPoints = !{!0}\n", "dx.entryPoints", 3);
  EXPECT_EQ(broken.diagnostic.rfind("1:", 0), 0u) << broken.diagnostic;
  EXPECT_FALSE(broken.present);
}

TEST(BitcodeModuleText, RefusesWhatIsNoBitcode) {
  // The old content proves that a refused input clears the output string, so a caller cannot
  // mistake earlier text for a result.
  std::string text = "stale";
  const std::uint8_t junk[] = {'D', 'X', 'B', 'C', 0, 1, 2, 3};
  EXPECT_NE(bitcodeModuleText(junk, text), "");
  EXPECT_EQ(text, "");
  EXPECT_NE(bitcodeModuleText({}, text), "");
}

#if defined(__x86_64__)
TEST(DenormalsPreserved, SeesFlushToZeroAndDenormalsAreZero) {
  ASSERT_TRUE(denormalsPreserved());
  // MXCSR belongs to the thread and would affect the tests that run after this one, so its value
  // is kept and put back.
  const unsigned saved = _mm_getcsr();
  // Each bit is set alone, because either one is enough to lose denormals: FTZ flushes results and
  // DAZ reads operands as zero.
  for (unsigned mode : {0x8000u /* FTZ */, 0x0040u /* DAZ */}) {
    _mm_setcsr(saved | mode);
    bool preserved = denormalsPreserved();
    // The harness has to be constructed while the mode is set, since it is this state that makes
    // its status non-empty.
    JitHarness jit;
    // The register is restored before the expectations, so a failure message is not formatted in
    // the altered mode and no early exit can leave it behind.
    _mm_setcsr(saved);
    EXPECT_FALSE(preserved) << std::hex << mode;
    EXPECT_NE(jit.status(), "") << std::hex << mode;
  }
  EXPECT_TRUE(denormalsPreserved());
}
#endif

// A separately rounded a * b + c differs from the fused result for these
// operands; a JIT that contracted them would fail exact comparisons, with or
// without the optimisation pipeline.
TEST(JitHarness, KeepsMultiplyAndAddSeparatelyRounded) {
  for (IrOptimization level : {IrOptimization::none, IrOptimization::o2, IrOptimization::o3}) {
    JitHarness jit(level);
    ASSERT_EQ(jit.compile("define double @madd(double %a, double %b, double %c) {\n"
                          "  %m = fmul double %a, %b\n  %r = fadd double %m, %c\n  ret double %r\n}\n"),
              "");
    auto madd = jit.function<double(double, double, double)>("madd");
    ASSERT_NE(madd, nullptr) << jit.lastError();
    // The exact product is 1 - 2^-60, which rounds to 1.0 in a double, so the separate sum is 0. A
    // fused operation keeps the small term and gives -2^-60. The operands are volatile so that the
    // host compiler computes the reference at run time.
    volatile double a = 1.0 + 0x1p-30, b = 1.0 - 0x1p-30, c = -1.0;
    double separate = a * b + c;  // -ffp-contract=off: two roundings
    EXPECT_EQ(std::bit_cast<std::uint64_t>(madd(a, b, c)), std::bit_cast<std::uint64_t>(separate));
    // This checks the operands themselves: if both ways agreed on them, the comparison above would
    // prove nothing.
    EXPECT_NE(std::bit_cast<std::uint64_t>(std::fma(a, b, c)), std::bit_cast<std::uint64_t>(separate));
  }
}

int calls = 0;
// The JIT code reaches this function by address, so the count lives in a global that the test can
// read and reset.
int countCall() {
  return ++calls;
}

// Without the option the text runs as written, so a test executes the code
// it reads; with it the module is optimised: here two calls of a function
// declared free of side effects become one.
TEST(JitHarness, OptimisesOnlyWhenAsked) {
  // The declaration promises that @count has no side effects although countCall changes a counter.
  // Run as written, the two calls leave it at 2; merged into one, they leave it at 1.
  constexpr std::string_view kModule =
      "define i32 @twice() {\n"
      "  %a = call i32 @count()\n  %b = call i32 @count()\n  %r = add i32 %a, %b\n  ret i32 %r\n}\n"
      "declare i32 @count() readnone nounwind willreturn\n";
  struct Case {
    IrOptimization level;
    int calls;
  };
  for (const Case& c :
       {Case{IrOptimization::none, 2}, Case{IrOptimization::o2, 1}, Case{IrOptimization::o3, 1}}) {
    JitHarness jit(c.level);
    ASSERT_EQ(jit.status(), "");
    ASSERT_EQ(jit.define("count", reinterpret_cast<void*>(&countCall)), "");
    ASSERT_EQ(jit.compile(kModule), "");
    auto twice = jit.function<int()>("twice");
    ASSERT_NE(twice, nullptr) << jit.lastError();
    // The counter is shared by the cases and has to start from 0 before each run.
    calls = 0;
    twice();
    EXPECT_EQ(calls, c.calls) << static_cast<int>(c.level);
  }
}

TEST(JitHarness, RunsCompiledCodeWithStandInLibraries) {
  // The subnormal check below holds only if the thread keeps denormals, so a wrong mode stops the
  // test here with a clear cause.
  ASSERT_TRUE(denormalsPreserved());
  JitHarness jit;
  ASSERT_EQ(jit.status(), "");
  constexpr std::string_view kLibrary =
      "define float @dx.op.unary.f32(i32 %op, float %x) {\n"
      "  %r = call float @llvm.fabs.f32(float %x)\n  ret float %r\n}\n"
      "declare float @llvm.fabs.f32(float)\n";
  constexpr std::string_view kModule =
      "target triple = \"dxil-ms-dx\"\n"
      "define float @fabsTwice(float %x) {\n"
      "  %a = call float @dx.op.unary.f32(i32 6, float %x)\n"
      "  %b = fmul float %a, 2.0\n  ret float %b\n}\n"
      "define i64 @mul(i64 %a, i64 %b) {\n  %r = mul i64 %a, %b\n  ret i64 %r\n}\n"
      "declare float @dx.op.unary.f32(i32, float)\n";
  ASSERT_EQ(jit.compile(kModule, kLibrary), "");
  auto fabsTwice = jit.function<float(float)>("fabsTwice");
  auto mul = jit.function<std::uint64_t(std::uint64_t, std::uint64_t)>("mul");
  ASSERT_NE(fabsTwice, nullptr) << jit.lastError();
  ASSERT_NE(mul, nullptr) << jit.lastError();
  // This is the negative subnormal nearest to zero. Its absolute value has the bits 0x00000001 and
  // doubling gives 0x00000002; with flushing the result would be 0.
  const float subnormal = std::bit_cast<float>(0x80000001u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(fabsTwice(subnormal)), 0x00000002u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(fabsTwice(-1.5f)), std::bit_cast<std::uint32_t>(3.0f));
  // The product wraps modulo 2^64: (2^64 - 1) * 3 leaves 2^64 - 3.
  EXPECT_EQ(mul(0xFFFFFFFFFFFFFFFFull, 3), 0xFFFFFFFFFFFFFFFDull);

  // The same library serves a second module without a duplicate definition.
  ASSERT_EQ(jit.compile("define float @neg(float %x) {\n"
                        "  %a = call float @dx.op.unary.f32(i32 6, float %x)\n"
                        "  %n = fneg float %a\n  ret float %n\n}\n"
                        "declare float @dx.op.unary.f32(i32, float)\n",
                        kLibrary),
            "");
  auto neg = jit.function<float(float)>("neg");
  ASSERT_NE(neg, nullptr) << jit.lastError();
  EXPECT_EQ(std::bit_cast<std::uint32_t>(neg(2.0f)), 0xC0000000u);

  // A failed lookup returns null and leaves its reason in lastError, which is why the lookups
  // above print that text.
  EXPECT_EQ(jit.function<void()>("missing"), nullptr);
  EXPECT_NE(jit.lastError(), "");
  EXPECT_NE(jit.add("define void @bad( {"), "");
  // A second definition of a symbol the harness holds is refused, not fatal.
  EXPECT_NE(jit.add("define i64 @mul(i64 %a, i64 %b) {\n  ret i64 %a\n}\n"), "");
}

}  // namespace
}  // namespace orq::oracle
