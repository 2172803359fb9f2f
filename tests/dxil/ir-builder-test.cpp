// The IR builder's instruction texts, compiled and run: a function written
// with every kind of instruction computes what the texts say.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/dxil/ir-builder.h"
#include "oracle/llvm-oracle.h"

namespace orq::ddi {
namespace {

TEST(IrBuilder, WritesInstructionsLlvmRuns) {
  EXPECT_EQ(binary("sdiv exact", "i32", "%a", "4"), "sdiv exact i32 %a, 4");
  EXPECT_EQ(call("void", "@f", {}), "call void @f()");
  EXPECT_EQ(phi("i1", {{"true", "%a"}, {"%x", "%b"}}), "phi i1 [ true, %a ], [ %x, %b ]");

  // f(x, y) = x < y ? 2x + 1 : y * 3 + (x == y), through two blocks and a phi.
  std::string body;
  const std::string prefix = "%t.";
  const BaseEmitter emit(prefix, body);
  std::string entry, small, large, join;
  std::string less = emit("less", compare("ult", "i64", "%x", "%y"));
  entry.swap(body);
  std::string twice = emit("twice", binary("shl", "i64", "%x", "1"));
  std::string one = emit("one", cast("zext", "i1", less, "i64"));
  std::string sum = emit("sum", binary("add", "i64", twice, one));
  small.swap(body);
  std::string same = emit("same", compare("eq", "i64", "%x", "%y"));
  std::string bit = emit("bit", cast("zext", "i1", same, "i64"));
  std::string product = emit("product", call("i64", "@times", {"i64 %y", "i64 3"}));
  std::string total = emit("total", binary("add", "i64", product, bit));
  large.swap(body);
  std::string merged = emit("merged", phi("i64", {{sum, "%small"}, {total, "%large"}}));
  std::string result = emit("result", select(less, "i64", merged, merged));
  join.swap(body);
  std::string module =
      "define i64 @times(i64 %a, i64 %b) {\n  %p = mul i64 %a, %b\n  ret i64 %p\n}\n"
      "define i64 @f(i64 %x, i64 %y) {\nentry:\n" +
      entry + "  br i1 " + less + ", label %small, label %large\nsmall:\n" + small +
      "  br label %join\nlarge:\n" + large + "  br label %join\njoin:\n" + join + "  ret i64 " + result +
      "\n}\n";

  oracle::JitHarness jit;
  if (!jit.status().empty()) GTEST_SKIP() << jit.status();
  ASSERT_EQ(jit.compile(module), "") << module;
  auto* f = jit.function<std::uint64_t(std::uint64_t, std::uint64_t)>("f");
  ASSERT_NE(f, nullptr) << jit.lastError();
  EXPECT_EQ(f(1, 5), 3u);
  EXPECT_EQ(f(7, 2), 6u);
  EXPECT_EQ(f(4, 4), 13u);
}

// The numbered emitter names values prefix + running number, whether the
// name fits inline or not: the same function is written under a short and a
// long prefix, and each must run. f(x, v) = clamp(x & 6 ? v : -v, 0, 1), the
// float operations defined in the module by their opcodes.
TEST(IrBuilder, NumberedEmitterWritesSitesLlvmRuns) {
  const std::string longPrefix = "%" + std::string(80, 'n') + ".";
  for (const std::string& prefix : {std::string("%s."), longPrefix}) {
    std::string body;
    NumberedEmitter emit(prefix, body);
    const ValueName set = emit.bitTest("%x", 6);
    const ValueName negated = emit.binary("fsub", "float", "0.0", "%v");
    const ValueName chosen = emit.select(set, "float", "%v", negated);
    const ValueName clamped = emit.clamp(chosen, "0.0", "1.0");
    EXPECT_EQ(std::string_view(clamped).substr(0, prefix.size()), prefix);
    const std::string module =
        "define float @dx.op.binary.f32(i32 %op, float %a, float %b) {\n"
        "  %max = icmp eq i32 %op, " +
        std::to_string(numberOf(DxilOp::FMax)) +
        "\n  %gt = fcmp ogt float %a, %b\n  %big = select i1 %gt, float %a, float %b\n"
        "  %small = select i1 %gt, float %b, float %a\n"
        "  %r = select i1 %max, float %big, float %small\n  ret float %r\n}\n"
        "define float @f(i32 %x, float %v) {\n" +
        body + "  ret float " + std::string(clamped) + "\n}\n";
    oracle::JitHarness jit;
    if (!jit.status().empty()) GTEST_SKIP() << jit.status();
    ASSERT_EQ(jit.compile(module), "") << module;
    auto* f = jit.function<float(std::uint32_t, float)>("f");
    ASSERT_NE(f, nullptr) << jit.lastError();
    EXPECT_EQ(f(2, 0.5f), 0.5f);
    EXPECT_EQ(f(4, 3.0f), 1.0f);
    EXPECT_EQ(f(1, 0.5f), 0.0f);
    EXPECT_EQ(f(9, -0.25f), 0.25f);
  }
}

// A caller that writes some lines elsewhere (a rewritten line) and names a
// value it writes itself keeps one numbering: no name is handed out twice.
TEST(IrBuilder, NumberedEmitterKeepsOneNumberingAcrossRedirectsAndBareNames) {
  std::string entry, line;
  NumberedEmitter emit("%r.", entry);
  EXPECT_EQ(emit("add i32 1, 2"), "%r.0");
  EXPECT_EQ(emit.name(), "%r.1");
  std::string& previous = emit.redirect(line);
  EXPECT_EQ(&previous, &entry);
  EXPECT_EQ(emit.binary("mul", "i32", "%r.0", "3"), "%r.2");
  emit.redirect(previous);
  EXPECT_EQ(emit("sub i32 %r.0, 1"), "%r.3");
  EXPECT_EQ(entry, "  %r.0 = add i32 1, 2\n  %r.3 = sub i32 %r.0, 1\n");
  EXPECT_EQ(line, "  %r.2 = mul i32 %r.0, 3\n");
}

// The numbers carry through every digit count as decimal text does: the
// emitter counts in its digits instead of converting each number.
TEST(IrBuilder, NumberedEmitterCountsThroughEveryCarry) {
  std::string body;
  NumberedEmitter emit("%c.", body);
  for (std::uint32_t n = 0; n <= 100000; ++n) {
    const ValueName name = (n % 2) ? emit.name() : emit("add i32 0, 0");
    ASSERT_EQ(name, "%c." + std::to_string(n));
  }
}

// Every part length the short copies tell apart (none, one to three bytes,
// words and blocks that overlap, the general copy past 32), after a part of
// each other length, lands whole and in place.
TEST(IrBuilder, NamedLinesHoldTheirPartsAtEveryLength) {
  const std::string source =
      "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ!#$&()*+-/<=>?@[]^_{|}~";
  for (std::size_t first = 0; first <= 40; ++first) {
    for (std::size_t second = 0; second <= 40; ++second) {
      const std::string_view a = std::string_view(source).substr(0, first);
      const std::string_view b = std::string_view(source).substr(first, second);
      std::string body = "x";
      const std::size_t at = appendNamedLine(body, {"%n", a}, {b, "!", a});
      const std::string expected =
          "x  %n" + std::string(a) + " = " + std::string(b) + "!" + std::string(a) + "\n";
      EXPECT_EQ(body, expected) << first << " " << second;
      EXPECT_EQ(at, 3u);
    }
  }
}

// The writers of fixed shape give the same text as the free instruction
// writers, under a short and a spilled prefix and with operands of every
// length the short copies tell apart.
TEST(IrBuilder, NumberedEmitterWritersMatchTheInstructionTexts) {
  const std::string source = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (const std::string& prefix : {std::string("%s."), "%" + std::string(60, 'p') + "."}) {
    for (std::size_t n : {1, 3, 4, 8, 16, 17, 33, 40}) {
      const std::string x = "%" + source.substr(0, n - 1);
      const std::string y = source.substr(source.size() - n);
      std::string body;
      NumberedEmitter emit(prefix, body);
      std::string expected;
      auto line = [&](std::size_t number, const std::string& instruction) {
        expected += "  " + prefix + std::to_string(number) + " = " + instruction + "\n";
      };
      EXPECT_EQ(emit.binary("sdiv exact", "i32", x, y), prefix + "0");
      line(0, binary("sdiv exact", "i32", x, y));
      emit.compare("ult", "i64", y, x);
      line(1, compare("ult", "i64", y, x));
      emit.select(x, "float", y, x);
      line(2, select(x, "float", y, x));
      emit.cast("zext", "i1", x, "i64");
      line(3, cast("zext", "i1", x, "i64"));
      emit.call(DxilOp::BufferLoad, "i32", "%dx.types.ResRet.i32",
                {{"%dx.types.Handle", x}, {"", "i32 " + y}});
      line(4, "call %dx.types.ResRet.i32 @dx.op.bufferLoad.i32(i32 " +
                  std::to_string(numberOf(DxilOp::BufferLoad)) + ", %dx.types.Handle " + x + ", i32 " + y +
                  ")");
      emit.call(DxilOp::Barrier, "", "void", {});
      line(5, "call void @dx.op.barrier(i32 " + std::to_string(numberOf(DxilOp::Barrier)) + ")");
      emit.extract("%dx.types.ResRet.i32", x, static_cast<std::uint32_t>(n));
      line(6, "extractvalue %dx.types.ResRet.i32 " + x + ", " + std::to_string(n));
      EXPECT_EQ(body, expected) << n;
    }
  }
}

// A call may take an operand read out of the lines the emitter already
// wrote (a name it gave out, viewed in place); the text grows under it, and
// the operand must still be written as it was.
TEST(IrBuilder, NumberedEmitterCallTakesAnOperandOfItsOwnText) {
  std::string body;
  NumberedEmitter emit("%s.", body);
  emit.binary("add", "i32", "1", "2");
  body.shrink_to_fit();
  const std::string_view first = std::string_view(body).substr(2, 4);  // "%s.0"
  ASSERT_EQ(first, "%s.0");
  emit.call(DxilOp::BufferLoad, "i32", "%dx.types.ResRet.i32",
            {{"%dx.types.Handle", first}, {"i32", std::string(200, '7')}});
  EXPECT_EQ(body.substr(body.find('\n') + 1),
            "  %s.1 = call %dx.types.ResRet.i32 @dx.op.bufferLoad.i32(i32 " +
                std::to_string(numberOf(DxilOp::BufferLoad)) + ", %dx.types.Handle %s.0, i32 " +
                std::string(200, '7') + ")\n");
}

}  // namespace
}  // namespace orq::ddi
