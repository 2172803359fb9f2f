// The rasterization passes run in the shader interpreter against small
// references, and the module forms they accept and refuse.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "depth-bias-reference.h"
#include "driver/dxil/driver-constants.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/raster-passes.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "raster-shader.h"

namespace orq::ddi {
namespace {

// As unsigned this is 0xFFFFFFF5; module text prints the same space as i32 -11, the form the
// expected metadata below uses.
constexpr std::uint32_t kDepthBiasSpace = static_cast<std::uint32_t>(-11);

// Words of ORQ_FixedDepthBias: constant, slope, clamp, minimum, maximum.
std::vector<std::uint8_t> depthBiasWords(float constant, float slope, float clamp, float minimum,
                                         float maximum) {
  // The three zeros fill the buffer to 32 bytes, two whole rows of 16, because a legacy constant
  // buffer load reads a full row. The maximum is the first word of row 1.
  const float words[] = {constant, slope, clamp, minimum, maximum, 0, 0, 0};
  std::vector<std::uint8_t> bytes(sizeof words);
  std::memcpy(bytes.data(), words, sizeof words);
  return bytes;
}

// Depths from every exponent and sign with the mantissas where rounding
// turns (0, 1, halfway and its neighbours, the largest) and random ones.
std::vector<float> depthDomain(std::mt19937& random) {
  // Exponent 0 brings zeros and denormals, exponent 255 infinities and NaNs. With 81 mantissas for
  // each of the 512 sign and exponent pairs this makes 41472 depths; repeated values do no harm.
  std::vector<float> values;
  for (std::uint32_t sign = 0; sign < 2; ++sign)
    for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
      std::vector<std::uint32_t> mantissas = {0, 1, 2, 0x3FFFFF, 0x400000, 0x400001, 0x7FFFFE, 0x7FFFFF};
      // The halfway points of q = m / 2^k for every shift k.
      for (std::uint32_t k = 1; k < 24; ++k) {
        // For k = 4 half is 8, so 7, 8 and 9 are added: just below, at and just above the middle
        // of a step of 16.
        std::uint32_t half = 1u << (k - 1);
        for (std::uint32_t m : {half - 1, half, half + 1}) mantissas.push_back(m & 0x7FFFFF);
      }
      for (int n = 0; n < 4; ++n) mantissas.push_back(random() & 0x7FFFFF);
      for (std::uint32_t m : mantissas)
        values.push_back(std::bit_cast<float>(sign << 31 | exponent << 23 | m));
    }
  return values;
}

TEST(FixedDepthBias, RoundsEveryDepthToTheD24Grid) {
  const std::string module = biasedFixture();
  ASSERT_FALSE(module.empty());
  ASSERT_EQ(oracle::verifyModuleText(module), "") << module;
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  oracle::ShaderInterpreter interpreter;
  ASSERT_EQ(interpreter.load(module), "");
  // No bias and an open depth range: the written depth is z rounded.
  std::vector<std::uint8_t> words = depthBiasWords(0.0f, 0.0f, 0.0f, -INFINITY, INFINITY);
  interpreter.bind({oracle::ShaderResourceClass::cbuffer, kDepthBiasSpace, 0, &words, 0});
  const std::vector<float> depths = depthDomain(random);
  // Each depth has its own invocation at the same index, so results can be matched back to inputs
  // after a single run.
  std::vector<oracle::ShaderInvocation> invocations(depths.size());
  for (size_t n = 0; n < depths.size(); ++n)
    invocations[n].inputs[{0, 0, 2}] = std::bit_cast<std::uint32_t>(depths[n]);
  ASSERT_EQ(interpreter.run(invocations), "");
  for (size_t n = 0; n < depths.size(); ++n) {
    const float z = depths[n];
    // Output element 1 is the depth the pass adds after the colour. The comparison is exact, on
    // the stored 32-bit word, with no tolerance for a neighbouring grid value.
    ASSERT_EQ(invocations[n].outputs.at({1, 0, 0}), writtenDepth(unorm24(z)))
        << "z " << std::hexfloat << z << " bits " << std::bit_cast<std::uint32_t>(z);
  }
}

TEST(FixedDepthBias, AddsTheClampedBiasAndKeepsTheRange) {
  struct Case {
    float constant, slope, clamp, minimum, maximum, z;
    // The expected depth as an integer on the 24-bit grid, before writtenDepth turns it into the
    // output's form.
    std::uint32_t q;
  };
  // On a grid of 2^24 - 1 steps, 0.25 lies at 4194303.75 and rounds to 4194304, so a constant bias
  // of 1 gives 4194305. A depth of 0.5 lies at 8388607.5, exactly between two steps, and must
  // become 8388608. A positive clamp caps the bias from above, a negative one from below, and 0
  // sets no limit, which is why -1e9 reaches the range's minimum.
  const Case cases[] = {
      {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.25f, 4194305u},                 // one grid step above 0.25
      {0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.75f, unorm24(0.75f)},           // written as exactly 0.75
      {1e6f, 0.0f, 1e-5f, 0.0f, 1.0f, 0.5f, unorm24(0.5f + 1e-5f)},    // positive clamp
      {-1e6f, 0.0f, -1e-5f, 0.0f, 1.0f, 0.5f, unorm24(0.5f - 1e-5f)},  // negative clamp
      {0.0f, 0.0f, 0.0f, 0.25f, 0.5f, 0.75f, 8388608u},                // the range's maximum, the one tie
      {-1e9f, 0.0f, 0.0f, 0.0f, 1.0f, 0.5f, 0u},                       // below the range
  };
  const std::string module = biasedFixture();
  ASSERT_FALSE(module.empty());
  oracle::ShaderInterpreter interpreter;
  ASSERT_EQ(interpreter.load(module), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.z);
    std::vector<std::uint8_t> words = depthBiasWords(c.constant, c.slope, c.clamp, c.minimum, c.maximum);
    // The module is loaded once and only the buffer changes, so the bias values must be read from
    // the constants and not fixed in the shader.
    interpreter.bind({oracle::ShaderResourceClass::cbuffer, kDepthBiasSpace, 0, &words, 0});
    // All four invocations carry the same z, so a depth difference between them is zero; the slope
    // factor is 0 in these cases as well.
    std::vector<oracle::ShaderInvocation> invocations(4);
    for (auto& invocation : invocations) invocation.inputs[{0, 0, 2}] = std::bit_cast<std::uint32_t>(c.z);
    ASSERT_EQ(interpreter.run(invocations), "");
    for (const auto& invocation : invocations) {
      EXPECT_EQ(invocation.outputs.at({1, 0, 0}), writtenDepth(c.q));
    }
  }
}

TEST(FixedDepthBias, RefusesShadersItCannotRewrite) {
  std::string out;
  const std::string fixture(orq::test::kRasterShader);
  // If the fixture lacks the text, replace gets npos and throws, which fails the test rather than
  // trying an unchanged shader.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = fixture;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  EXPECT_FALSE(projectFixedDepthBiasModule(replaced("!\"ps\"", "!\"vs\""), out));
  EXPECT_FALSE(projectFixedDepthBiasModule(replaced("i8 16, !6", "i8 17, !6"), out));  // writes depth
  EXPECT_FALSE(projectFixedDepthBiasModule(replaced("!3, null, null}", "!3, null, !9}\n!9 = !{i32 0, i64 8}"),
                                           out));  // forced early depth-stencil
  // Start row 32 is one past the last of the 32 signature rows, 0 to 31.
  EXPECT_FALSE(
      projectFixedDepthBiasModule(replaced("i32 1, i8 4, i32 0, i8 0", "i32 1, i8 4, i32 32, i8 0"), out));
  // A rewritten module writes depth and holds the buffer: refused again.
  std::string once;
  ASSERT_TRUE(projectFixedDepthBiasModule(fixture, once));
  EXPECT_FALSE(projectFixedDepthBiasModule(once, out));
}

TEST(DriverConstants, AddTheBufferAfterTheModulesOwn) {
  struct Case {
    const char* resources;
    std::uint32_t minor;
    bool accepted;
    const char* code;
  };
  // The new buffer's ID follows the highest one in use, not the number of buffers: IDs 0 and 3
  // lead to 4. With minor 6 the handle comes from a binding of register range, space and class, so
  // no ID appears in the code. A module that already has a buffer at register 0 of space -11 is
  // refused, since the two would share a binding.
  const Case cases[] = {
      {"", 0, true, "@dx.op.createHandle(i32 57, i8 2, i32 0, i32 0, i1 false)"},
      {"!dx.resources = !{!9}\n!9 = !{null, null, !10, null}\n!10 = !{!11, !12}\n"
       "!11 = !{i32 0, %S* undef, !\"\", i32 0, i32 0, i32 1, i32 16, null}\n"
       "!12 = !{i32 3, %S* undef, !\"\", i32 1, i32 0, i32 1, i32 16, null}\n",
       5, true, "@dx.op.createHandle(i32 57, i8 2, i32 4, i32 0, i1 false)"},
      {"", 6, true, "%dx.types.ResBind { i32 0, i32 0, i32 -11, i8 2 }"},
      {"!dx.resources = !{!9}\n!9 = !{null, null, !10, null}\n!10 = !{!11}\n"
       "!11 = !{i32 0, %S* undef, !\"\", i32 -11, i32 0, i32 1, i32 16, null}\n",
       0, false, ""},
      {"!dx.resources = !{!9}\n!9 = !{null, null, !10, null}\n!10 = !{!11}\n"
       "!11 = !{i32 -2, %S* undef, !\"\", i32 0, i32 0, i32 1, i32 16, null}\n",
       0, false, ""},  // no resource ID is left after 0xFFFFFFFE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resources);
    // Only the entry point metadata is needed here. Its fifth operand is the resource list, either
    // !9 from the case or null, and both forms must be accepted as a starting point.
    std::string text = std::string("!dx.entryPoints = !{!1}\n!1 = !{void ()* @main, !\"main\", null, ") +
                       (*c.resources ? "!9" : "null") + ", null}\n" + c.resources;
    ModuleText model(text);
    EntryPoint entry;
    ModuleResources resources;
    ASSERT_TRUE(readEntryPoint(MetadataIndex(model), entry));
    ASSERT_TRUE(readResources(MetadataIndex(model), resources));
    ModuleEdits edits(model);
    DriverConstantLoad load;
    // The 5 is the number of 32-bit words in the buffer, "p." the prefix for new names, and the 1
    // after the minor version the row to load, seen below as the last operand of the load.
    ASSERT_EQ(addDriverConstants(edits, resources, entry.elements[kEntryResources],
                                 {"ORQ_FixedDepthBias", static_cast<std::int32_t>(kDepthBiasSpace), 5}, "p.",
                                 c.minor, 1, load),
              c.accepted);
    if (!c.accepted) {
      // A refusal must leave no code behind that a caller could insert.
      EXPECT_TRUE(load.code.empty());
      continue;
    }
    EXPECT_NE(load.code.find(c.code), std::string::npos) << load.code;
    EXPECT_NE(load.code.find("%p.data = call %dx.types.CBufRet.i32 @dx.op.cbufferLoadLegacy.i32(i32 59, "
                             "%dx.types.Handle %p.handle, i32 1)"),
              std::string::npos);
    std::string out;
    // The edits reach the module text only through render, so the type and the metadata node are
    // checked in its output, while the load code is returned separately.
    ASSERT_TRUE(edits.render(out));
    EXPECT_NE(out.find("%struct.p.Constants = type { i32, i32, i32, i32, i32 }\n"), std::string::npos) << out;
    // The size of 20 is five words of four bytes, without the padding to a full row.
    EXPECT_NE(out.find("%struct.p.Constants* undef, !\"ORQ_FixedDepthBias\", i32 -11, i32 0, i32 1, i32 "
                       "20, null}"),
              std::string::npos);
  }
}

TEST(SampleCount, BakesTheCountAndRefusesOtherForms) {
  std::string out;
  ASSERT_TRUE(specializeRasterSampleCountModule(orq::test::kRasterShader, 4, out));
  // The call becomes an add that keeps the name %2. Later uses stay valid, and so does the
  // numbering of unnamed values, which LLVM text requires to have no gaps.
  EXPECT_NE(out.find("\n  %2 = add i32 0, 4\n"), std::string::npos);
  // The name must be gone altogether, so the declaration has to be removed along with the call.
  EXPECT_EQ(out.find("renderTargetGetSampleCount"), std::string::npos);
  EXPECT_EQ(oracle::verifyModuleText(out), "");
  const std::string call = "%2 = call i32 @dx.op.renderTargetGetSampleCount(i32 77)";
  // A tail call and a trailing comment are still the same read and must be replaced like the plain
  // form.
  const std::string tail = "%2 = tail call i32 @dx.op.renderTargetGetSampleCount(i32 77) ; count";
  ASSERT_TRUE(specializeRasterSampleCountModule(
      std::string(orq::test::kRasterShader)
          .replace(std::string(orq::test::kRasterShader).find(call), call.size(), tail),
      2, out));
  EXPECT_NE(out.find("\n  %2 = add i32 0, 2\n"), std::string::npos);
  EXPECT_FALSE(specializeRasterSampleCountModule(orq::test::kRasterShader, 0, out));
  // The output still held the module from the previous call, so this shows that a refusal clears
  // it.
  EXPECT_TRUE(out.empty());
  // In turn: another opcode, a call without a result name, an extra argument, and no call at all.
  // The last shows that a shader with nothing to replace is refused, not returned as it was.
  for (const char* bad : {"%2 = call i32 @dx.op.renderTargetGetSampleCount(i32 78)",
                          "call i32 @dx.op.renderTargetGetSampleCount(i32 77)",
                          "%2 = call i32 @dx.op.renderTargetGetSampleCount(i32 77, i32 0)", "ret void"}) {
    std::string text(orq::test::kRasterShader);
    text.replace(text.find(call), call.size(), bad);
    EXPECT_FALSE(specializeRasterSampleCountModule(text, 4, out)) << bad;
  }
}

}  // namespace
}  // namespace orq::ddi
