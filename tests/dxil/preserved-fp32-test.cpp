// The preserved-fp32 passes proven by execution: a compute shader that adds,
// subtracts, multiplies, divides and mads floats goes through both passes and
// runs on the shader interpreter; every result must equal the machine's IEEE
// binary32 result with subnormals kept, bit for bit (NaNs as any NaN).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/dxil/passes/dxil-preserved-fp32.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "preserved-shader.h"

namespace orq::ddi {
namespace {

using orq::test::floatShader;
using orq::test::kPreserving;
using orq::test::kPreservingGroup;

// Must equal the x thread count in floatShader's !11 node. The first test derives its thread count
// from it, 32 groups × 64 = 2048, and sizes both buffers from that.
constexpr std::uint32_t kGroupSize = 64;
// Floats a thread writes, which is the shader's 20-byte output stride divided by 4. Their order
// there is sum, difference, product, quotient, mad, and expected[] below has to follow it.
constexpr std::uint32_t kResults = 5;

// Both passes in the order the legalization chain runs them.
bool legalize(const std::string& module, std::string& out) {
  bool multiplied = false, added = false;
  std::string arithmetic;
  // The second pass reads the text the first one produced, so the returned module has been through
  // both. When the first pass declines, out keeps whatever the caller had in it.
  if (!legalizePreservedArithmeticModule(module, arithmetic, multiplied, added)) return false;
  return legalizePreservedDivisionMadModule(arithmetic, out);
}

float asFloat(std::uint32_t bits) {
  return std::bit_cast<float>(bits);
}

// Operand patterns: subnormals, the edges of the exponent range, values a
// few ulps from 1 and random patterns; b is often chosen so that a * b or
// a / b lands near the subnormal or overflow boundary.
std::uint32_t randomFloat(std::mt19937_64& random) {
  const std::uint32_t sign = (random() & 1) << 31;
  const std::uint32_t fraction = static_cast<std::uint32_t>(random()) & 0x7FFFFF;
  switch (random() % 8) {
    case 0:
      // The fraction moves down by 0 to 23 places, so subnormals with few significant bits, such
      // as 0x00000003, turn up too. A shift of 23 leaves a signed zero.
      return sign | (fraction >> (random() % 24));  // subnormal
    case 1:
      // Exponent fields 0, 1 and 2 are the subnormals and the two lowest normal binades, where a
      // sum or difference can cross the subnormal boundary.
      return sign | (std::uint32_t(random() % 3) << 23) | fraction;
    case 2:
      // Fields 253 and 254 are the two top finite binades, where a sum can overflow. Field 255
      // gives a NaN, or an infinity when the fraction is zero.
      return sign | (std::uint32_t(253 + random() % 3) << 23) | fraction;
    case 3:
      return sign | (127u << 23) | std::uint32_t(random() % 4);
    case 4:
      // Half of these draws are infinities; the rest carry a random fraction and so are NaNs
      // unless that fraction is zero.
      return sign | (255u << 23) | (random() % 2 ? 0 : fraction);
    default:
      return static_cast<std::uint32_t>(random());
  }
}
// Picks b's exponent field so that the result's field lands near a chosen target. A product has
// field ea + eb - 127 and a quotient ea - eb + 127; solving for eb gives the two formulas below.
// With a = 1.0 (ea = 127) and target 1, the product needs eb = 1 and the quotient eb = 253.
std::uint32_t boundaryPartner(std::mt19937_64& random, std::uint32_t a, bool quotient) {
  const int ea = static_cast<int>(a >> 23 & 255);
  // Result fields: 0 and 1 straddle the smallest normal, -12 is deep in the subnormals, -24 is
  // about where results vanish to zero, and 254 and 255 straddle overflow. The draw on the next
  // line shifts them by -1, 0 or 1.
  const int targets[] = {0, 1, -12, -24, 254, 255};
  const int target = targets[random() % 6] + static_cast<int>(random() % 3) - 1;
  // The clamp stops at 254 so that b stays finite; field 255 would turn it into an infinity or NaN
  // and miss the boundary.
  const int eb = std::clamp(quotient ? ea - target + 127 : target - ea + 127, 0, 254);
  return ((random() & 1) << 31) | (std::uint32_t(eb) << 23) |
         (static_cast<std::uint32_t>(random()) & 0x7FFFFF);
}

// Three packed words, 12 bytes without padding. The array is copied as it is into the shader's
// input, where thread t loads its words from byte 12t, so member order and size are part of the
// layout.
struct Operands {
  std::uint32_t a, b, c;
};

// Results whose rounding, subnormal range or special-value rule is easy to
// get wrong, with the inputs of the shader in the first threads.
const Operands kBoundaries[] = {
    {0x3F800001, 0x3F800001, 0},          {0x00000001, 0x3F000000, 0},
    {0x80000001, 0x3F000000, 0},          {0x00000001, 0x3FC00000, 0},
    {0x00000003, 0x3F000000, 0},          {0x007FFFFF, 0x3F800001, 0},
    {0x00800000, 0x3F000000, 0x00000000}, {0x00400000, 0x40000000, 0},
    {0x00000001, 0x4B000000, 0},          {0x7F7FFFFF, 0x40000000, 0},
    {0x80000000, 0x40A00000, 0},          {0x00000000, 0x7F800000, 0},
    {0x7F800000, 0x80000001, 0},          {0x7F800000, 0xFF800000, 0x7F800000},
    {0x3F800000, 0x40400000, 0},          {0x00000001, 0x40000000, 0x80000000},
    {0x3F800800, 0x3F800800, 0xBF800000}, {0x007FFFFF, 0x007FFFFF, 0x00000001},
    {0x00800000, 0x3F000000, 0x80000000}, {0x00800001, 0x00800001, 0x80000000},
    {0x3F800001, 0x3F7FFFFF, 0xBF800000}, {0x80800000, 0x00800000, 0x00000001},
    {0x7F7FFFFF, 0x3F800001, 0xFF7FFFFF}, {0x00000000, 0x00000000, 0x80000000},
    {0x80000000, 0x00000000, 0x00000000}, {0x00FFFFFF, 0x3F7FFFFF, 0x00000000},
    {0x00000001, 0x00800000, 0x00000002},
};

TEST(PreservedFp32, ShaderResultsEqualTheMachinesWithSubnormalsKept) {
  // The expected values come from the host's own float arithmetic, so the host must keep
  // subnormals as well.
  ASSERT_TRUE(oracle::denormalsPreserved()) << "flush-to-zero is on; exact comparison impossible";
  const std::string before = floatShader(kPreserving, kPreservingGroup);
  ASSERT_EQ(oracle::verifyModuleText(before), "");
  std::string after;
  ASSERT_TRUE(legalize(before, after));
  ASSERT_EQ(oracle::verifyModuleText(after), "") << after;
  // Equal results alone would not show that the passes did anything, since the interpreter could
  // run the float instructions itself. Their text must be gone.
  for (const char* gone : {" = fadd ", " = fsub ", " = fmul ", " = fdiv ", "@dx.op.tertiary.f32("})
    EXPECT_EQ(after.find(gone), std::string::npos) << gone;
  oracle::ShaderInterpreter interpreter;
  ASSERT_EQ(interpreter.load(after), "");

  // The seed differs from run to run; the trace prints it with a failure so that the same operands
  // can be generated again.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  constexpr std::uint32_t kGroups = 32, kThreads = kGroups * kGroupSize;
  for (int round = 0; round < 4; ++round) {
    std::vector<Operands> operands(kThreads);
    for (std::uint32_t t = 0; t < kThreads; ++t) {
      Operands& o = operands[t];
      // Thread t of the first round gets row t of the table; the remaining threads, and the later
      // rounds, get random operands.
      if (round == 0 && t < std::size(kBoundaries)) {
        o = kBoundaries[t];
        continue;
      }
      o.a = randomFloat(random);
      o.b = random() % 2 ? randomFloat(random) : boundaryPartner(random, o.a, random() % 2);
      // The addend near minus the product exposes a product rounded early.
      const float product = asFloat(o.a) * asFloat(o.b);
      // Offsets the bits of minus the rounded product by -1, 0 or 1, so that a * b + c is mostly
      // the product's rounding error. The unsigned arithmetic may wrap, for instance from zero to
      // a NaN pattern, which is still a valid operand.
      o.c = random() % 2 ? std::bit_cast<std::uint32_t>(-product) + std::uint32_t(random() % 3) - 1
                         : randomFloat(random);
    }
    std::vector<std::uint8_t> in(kThreads * 12), out(kThreads * kResults * 4);
    std::memcpy(in.data(), operands.data(), in.size());
    // Both vectors are local to the round, so the bindings are renewed before each dispatch.
    interpreter.bind({oracle::ShaderResourceClass::srv, 0, 0, &in, 0});
    interpreter.bind({oracle::ShaderResourceClass::uav, 0, 0, &out, 0});
    ASSERT_EQ(interpreter.dispatch(kGroups, 1, 1), "");
    for (std::uint32_t t = 0; t < kThreads; ++t) {
      const float a = asFloat(operands[t].a), b = asFloat(operands[t].b), c = asFloat(operands[t].c);
      // The mad is expected to round once. For a = b = 1 + 2^-12 and c = -1 the exact result is
      // 2^-11 + 2^-24; rounding the product first would lose the 2^-24.
      const float expected[kResults] = {a + b, a - b, a * b, a / b, std::fma(a, b, c)};
      for (std::uint32_t k = 0; k < kResults; ++k) {
        std::uint32_t got = 0;
        std::memcpy(&got, out.data() + (t * kResults + k) * 4, 4);
        // Skips the comparison when both sides are NaN. If one alone is NaN, the bit comparison
        // below fails as it should.
        if (std::isnan(expected[k]) && std::isnan(asFloat(got))) continue;
        // Comparing bits rather than floats also tells -0 from +0.
        ASSERT_EQ(got, std::bit_cast<std::uint32_t>(expected[k]))
            << "operation " << k << std::hex << " a 0x" << operands[t].a << " b 0x" << operands[t].b
            << " c 0x" << operands[t].c;
      }
    }
  }
}

// A NaN product carries the sign a XOR b and no payload.
TEST(PreservedFp32, ProductNaNsAreQuietWithTheSignOfTheOperands) {
  std::string body, name;
  const BaseEmitter emitter("%p.", body);
  // 23 fraction bits and 8 exponent bits describe binary32. The emitter appends instructions to
  // body, so the text must be read after the product is emitted.
  IntegerFloatOperand a = decodeIntegerFloat(emitter, "a", "%x", 23, 8);
  IntegerFloatOperand b = decodeIntegerFloat(emitter, "b", "%y", 23, 8);
  name = emitPreservedFloatProduct(emitter, a, b);
  oracle::JitHarness jit;
  ASSERT_EQ(jit.status(), "");
  // The product's integer code is compiled by itself, because the interpreter test accepts any NaN
  // and cannot see its sign or payload.
  ASSERT_EQ(jit.add("define i32 @product(i32 %x, i32 %y) {\n" + body + "  ret i32 " + name + "\n}\n"), "");
  auto product = reinterpret_cast<std::uint32_t (*)(std::uint32_t, std::uint32_t)>(jit.address("product"));
  ASSERT_NE(product, nullptr);
  // Columns are a, b and the expected bits. In the last row a signalling NaN times -1 gives sign 0
  // XOR 1 = 1, and the payload bit is gone.
  const std::uint32_t cases[][3] = {{0x7FC00001, 0x3F800000, 0x7FC00000},
                                    {0xFFC00000, 0x3F800000, 0xFFC00000},
                                    {0x00000000, 0x7F800000, 0x7FC00000},
                                    {0x80000000, 0x7F800000, 0xFFC00000},
                                    {0x7F800001, 0xBF800000, 0xFFC00000}};
  for (const auto& c : cases) EXPECT_EQ(product(c[0], c[1]), c[2]) << std::hex << c[0] << " * " << c[1];
}

// Follows !dx.entryPoints to its single entry, then to the property list in field 4, and returns
// the value of the first tag pair. An unexpected shape gives 0xFFFFFFFF, which cannot be mistaken
// for the flags expected below.
std::uint32_t productFlags(const std::string& module) {
  std::vector<std::string> entries, entry, properties;
  ModuleText model(module);
  std::uint64_t flags = 0;
  if (!model.get("!dx.entryPoints", entries) || entries.size() != 1 || !model.get(entries[0], entry) ||
      entry.size() != 5 || !model.get(entry[4], properties) || properties.size() < 2 ||
      !value64(properties[1], flags))
    return 0xFFFFFFFF;
  return static_cast<std::uint32_t>(flags);
}

TEST(PreservedFp32, RewritesOnlyScalarFloatsOfPreservingFunctionsAndKeepsTheirAttachments) {
  std::string out;
  bool multiplied = false, added = false;
  const std::string module = floatShader(kPreserving, kPreservingGroup);
  ASSERT_TRUE(legalizePreservedArithmeticModule(module, out, multiplied, added));
  EXPECT_TRUE(multiplied && added);
  // Adds and multiplies share one running number: the sum is 0 and the product 2.
  EXPECT_NE(out.find("  %orq.fp32.add.0.a.bits = bitcast float %a to i32\n"), std::string::npos);
  // The result keeps its old name through a bitcast, so later uses need no edit. The attachment
  // survives, while fast-math flags, which a bitcast cannot carry, do not.
  EXPECT_NE(out.find("  %sum = bitcast i32 %orq.fp32.add.0.bits to float, !note !20\n"), std::string::npos);
  EXPECT_NE(out.find("  %product = bitcast i32 %orq.fp32.mul.2.bits to float\n"), std::string::npos);
  // The shader's own flag 16 (0x10) joined with the 0x100000 the pass adds.
  EXPECT_EQ(productFlags(out), 0x100010u);
  std::string arithmetic = std::move(out);
  ASSERT_TRUE(legalizePreservedDivisionMadModule(arithmetic, out));
  EXPECT_NE(out.find("  %quotient = bitcast i32 %orq.fp32.divmad.0.signedBits to float, !fpmath !21\n"),
            std::string::npos);
  EXPECT_NE(out.find("  %mad = bitcast i32 %orq.fp32.divmad.1.bits to float, !note !20\n"),
            std::string::npos);
  EXPECT_EQ(out.find("declare float @dx.op.tertiary.f32"), std::string::npos);

  // Entry properties "null" get a new node with the flag.
  std::string bare = module;
  bare.replace(bare.find("!\"main\", null, !4, !10}"), 23, "!\"main\", null, !4, null}");
  ASSERT_TRUE(legalizePreservedArithmeticModule(bare, out, multiplied, added));
  EXPECT_NE(out.find("!\"main\", null, !4, !22}\n"), std::string::npos);
  // The node takes number 22 because !21 is the highest one in the module, and 1048576 is
  // 0x100000.
  EXPECT_NE(out.find("!22 = !{i32 0, i64 1048576}\n"), std::string::npos);
  EXPECT_EQ(oracle::verifyModuleText(out), "");

  // A module that holds the prefix already gets a longer one; CR LF lines
  // come out as LF.
  std::string crlf = module + "; orq.fp32.add.0 orq.fp32.divmad.\n", lf;
  // After the insertion the newline sits at at + 1, so the search resumes at at + 2; a smaller
  // step would find the same newline again without end.
  for (size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.insert(at, "\r");
  ASSERT_TRUE(legalizePreservedArithmeticModule(crlf, out, multiplied, added));
  EXPECT_NE(out.find("%orq.fp32.add.x0.a.bits"), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  ASSERT_TRUE(legalizePreservedDivisionMadModule(crlf, lf));
  EXPECT_NE(lf.find("%orq.fp32.divmad.x0."), std::string::npos);
}

TEST(PreservedFp32, DeclinesWhatItMustNotRewrite) {
  // Applies the edits in turn, each to the first match. A pattern that is absent makes replace
  // throw, so an edit cannot silently do nothing after floatShader changes.
  auto edited = [](std::string module, std::initializer_list<std::pair<const char*, const char*>> edits) {
    for (auto [from, to] : edits) module.replace(module.find(from), std::strlen(from), to);
    return module;
  };
  const std::string preserving = floatShader(kPreserving, kPreservingGroup);
  struct Case {
    const char* name;
    std::string module;
    bool arithmetic, divisionMad;
  };
  // A pass declines the module as a whole: one malformed fsub stops the arithmetic pass although
  // the fadd and fmul are well formed, and one malformed mad stops the other pass although the
  // fdiv is fine.
  const Case cases[] = {
      {"only ftz", floatShader("#0", "attributes #0 = { \"fp32-denorm-mode\"=\"ftz\" }\n"), false, false},
      {"another group preserves", floatShader("#1", kPreservingGroup + "attributes #1 = { nounwind }\n"),
       false, false},
      {"group commented out", floatShader("#0", "; attributes #0 = { \"fp32-denorm-mode\"=\"preserve\" }\n"),
       false, false},
      {"vectors, doubles and another opcode",
       edited(preserving, {{"fadd fast float %a, %b", "fadd <2 x float> zeroinitializer, zeroinitializer"},
                           {"fsub float %a, %b", "fsub <2 x float> zeroinitializer, zeroinitializer"},
                           {"fmul nnan float %a, %b", "fmul <2 x float> zeroinitializer, zeroinitializer"},
                           {"fdiv arcp float %a, %b", "fdiv double 1.0, 2.0"},
                           {"tertiary.f32(i32 46", "tertiary.f32(i32 47"}}),
       false, false},
      {"a third operand that is no attachment",
       edited(preserving, {{"fsub float %a, %b", "fsub float %a, %b, %c"}}), false, true},
      {"a mad of the wrong shape",
       edited(preserving, {{"float %a, float %b, float %c)", "float %a, float %b, i32 %w2)"}}), true, false},
      {"two entries", edited(preserving, {{"!dx.entryPoints = !{!9}", "!dx.entryPoints = !{!9, !9}"}}), false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from stale text and true flags shows that declining clears them, rather than
    // leaving them as they were.
    std::string out = "stale";
    bool multiplied = true, added = true;
    EXPECT_EQ(legalizePreservedArithmeticModule(c.module, out, multiplied, added), c.arithmetic);
    if (!c.arithmetic) {
      EXPECT_TRUE(out.empty());
      EXPECT_FALSE(multiplied || added) << "a declined module reports nothing rewritten";
    }
    out = "stale";
    // Gets the original module, not the first pass's output, so the two verdicts are independent.
    EXPECT_EQ(legalizePreservedDivisionMadModule(c.module, out), c.divisionMad);
    if (!c.divisionMad) {
      EXPECT_TRUE(out.empty());
    }
  }
  // The attribute written on the define line preserves without a group.
  std::string out;
  bool multiplied = false, added = false;
  EXPECT_TRUE(legalizePreservedArithmeticModule(floatShader("\"fp32-denorm-mode\"=\"preserve\""), out,
                                                multiplied, added));
  EXPECT_TRUE(legalizePreservedDivisionMadModule(floatShader("\"fp32-denorm-mode\"=\"preserve\""), out));
}

}  // namespace
}  // namespace orq::ddi
