// Line coverage run in the shader interpreter against the area of the
// line's rectangle inside the pixel square computed in double, and the
// shader forms the pass accepts and refuses.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/raster-passes.h"
#include "driver/dxil/view-id-state.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "oracle/test-corpus.h"
#include "raster-shader.h"

namespace orq::ddi {
namespace {

// Points are in pixels, held in double so that the reference's own rounding stays far below the
// 2e-4 allowed to the shader's float result.
struct Vec {
  double x, y;
};

// The area of the convex polygon inside [x0, x0 + 1] x [y0, y0 + 1]: the
// polygon clipped against each side of the square, then the shoelace sum.
double areaInSquare(std::vector<Vec> polygon, double x0, double y0) {
  // Cuts the captured polygon by one half-plane and stores the result back, so the four calls
  // below build on each other. A corner that is inside is kept, and an edge whose ends differ adds
  // its crossing point. An empty polygon stays empty because the loop never reaches the modulo.
  auto clip = [&](auto inside, auto cross) {
    std::vector<Vec> out;
    for (size_t i = 0; i < polygon.size(); ++i) {
      const Vec a = polygon[i], b = polygon[(i + 1) % polygon.size()];
      if (inside(a)) out.push_back(a);
      if (inside(a) != inside(b)) out.push_back(cross(a, b));
    }
    polygon = out;
  };
  // The division cannot be by zero: a crossing is asked for only when one end is inside and the
  // other is not, so their x differ.
  auto onX = [](double x) {
    return [x](Vec a, Vec b) { return Vec{x, a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x)}; };
  };
  auto onY = [](double y) {
    return [y](Vec a, Vec b) { return Vec{a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y), y}; };
  };
  // The comparisons include the side itself. A rectangle over y 9 to 10 against the square from 10
  // to 11 therefore keeps its shared edge, whose area is zero.
  clip([&](Vec p) { return p.x >= x0; }, onX(x0));
  clip([&](Vec p) { return p.x <= x0 + 1; }, onX(x0 + 1));
  clip([&](Vec p) { return p.y >= y0; }, onY(y0));
  clip([&](Vec p) { return p.y <= y0 + 1; }, onY(y0 + 1));
  double twice = 0;
  for (size_t i = 0; i < polygon.size(); ++i) {
    const Vec a = polygon[i], b = polygon[(i + 1) % polygon.size()];
    twice += a.x * b.y - b.x * a.y;
  }
  // The sum's sign follows the winding of the corners, so the absolute value is taken. An empty
  // polygon gives 0.
  return std::abs(twice) / 2;
}

// The rectangle one pixel wide that ends at the two endpoints.
double lineCoverage(Vec a, Vec b, Vec centre) {
  const double dx = b.x - a.x, dy = b.y - a.y, length = std::hypot(dx, dy);
  if (length == 0) return 0;
  // Half a pixel across the line: from (0, 5) to (20, 25) the length is 28.28 and n is about
  // (-0.354, 0.354).
  const Vec n{-dy / length / 2, dx / length / 2};
  return areaInSquare(
      {{a.x + n.x, a.y + n.y}, {b.x + n.x, b.y + n.y}, {b.x - n.x, b.y - n.y}, {a.x - n.x, a.y - n.y}},
      centre.x - 0.5, centre.y - 0.5);
}

// This is the element ID the pass gives the endpoints in the fixture, the i32 2 that opens the
// expected ENDS node further down.
constexpr std::uint32_t kEndpointsId = 2;  // after SV_Position and COLOR

// Narrowing to float costs precision: near 300 adjacent floats are 2^-15 apart, about 3e-5, so the
// shader sees slightly different endpoints than the reference does.
std::uint32_t bits(double value) {
  return std::bit_cast<std::uint32_t>(static_cast<float>(value));
}

// Input keys are element, row and column. Only x and y of the position and the first colour column
// are set, with 0.25 as the colour value looked for in the output afterwards.
oracle::ShaderInvocation lineInvocation(Vec a, Vec b, Vec centre) {
  oracle::ShaderInvocation invocation;
  invocation.inputs[{0, 0, 0}] = bits(centre.x);
  invocation.inputs[{0, 0, 1}] = bits(centre.y);
  invocation.inputs[{1, 0, 0}] = bits(0.25);
  // One four-column row carries both ends, first a in columns 0 and 1, then b in columns 2 and 3.
  const double ends[4] = {a.x, a.y, b.x, b.y};
  for (std::uint32_t c = 0; c < 4; ++c) invocation.inputs[{kEndpointsId, 0, c}] = bits(ends[c]);
  return invocation;
}

float alphaOf(const oracle::ShaderInvocation& invocation) {
  return std::bit_cast<float>(invocation.outputs.at({0, 0, 3}));
}

TEST(LineCoverage, AlphaIsTheAreaOfTheLinesRectangleInThePixel) {
  std::string module;
  ASSERT_TRUE(projectLineCoverageModule(orq::test::kLineShader, "ENDS", false, true, module));
  ASSERT_EQ(oracle::verifyModuleText(module), "") << module;
  oracle::ShaderInterpreter interpreter;
  ASSERT_EQ(interpreter.load(module), "");

  // Lines the area is known for, then random lines near a random pixel.
  struct Case {
    Vec a, b, centre;
    double coverage;
  };
  // The 45 degree value follows from the two corners the band misses: each lies 0.7071 from the
  // line, 0.2071 beyond the half width, and loses a triangle of 0.2071 squared. So 1 - 2 * 0.0429
  // = 0.9142, which is sqrt(2) - 0.5.
  std::vector<Case> cases = {
      {{0, 10.5}, {20, 10.5}, {5.5, 10.5}, 1.0},                   // through the centre
      {{0, 11.0}, {20, 11.0}, {5.5, 10.5}, 0.5},                   // half a pixel below
      {{0, 10.0}, {20, 10.0}, {5.5, 10.5}, 0.5},                   // half a pixel above
      {{0, 5.0}, {20, 25.0}, {10.5, 15.5}, std::sqrt(2.0) - 0.5},  // 45 degrees through the centre
      {{0, 10.5}, {5.5, 10.5}, {5.5, 10.5}, 0.5},                  // ends at the centre
      {{0, 9.5}, {20, 9.5}, {5.5, 10.5}, 0.0},                     // touches the square only
      {{5.5, 10.5}, {5.5, 10.5}, {5.5, 10.5}, 0.0},                // no length
  };
  // The seed is new on each run; the trace prints it so that a failing set of lines can be
  // generated again.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> near(-3.0, 3.0);
  for (int n = 0; n < 2000; ++n) {
    // Centres lie on half integers between -299.5 and 299.5, which float holds exactly, so the
    // square around each is a whole pixel.
    const Vec centre{std::floor(near(random) * 100) + 0.5, std::floor(near(random) * 100) + 0.5};
    // Keeping both ends within three pixels of the centre makes partial cover common, by the
    // line's ends as well as its long sides.
    const Vec a{centre.x + near(random), centre.y + near(random)},
        b{centre.x + near(random), centre.y + near(random)};
    cases.push_back({a, b, centre, lineCoverage(a, b, centre)});
  }
  std::vector<oracle::ShaderInvocation> invocations;
  for (const Case& c : cases) invocations.push_back(lineInvocation(c.a, c.b, c.centre));
  ASSERT_EQ(interpreter.run(invocations), "");
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    // This matters for the fixed cases, whose areas were worked out by hand; for the random ones
    // it repeats the same computation.
    ASSERT_NEAR(c.coverage, lineCoverage(c.a, c.b, c.centre), 1e-9) << n;  // the reference itself
    const auto& invocation = invocations[n];
    SCOPED_TRACE(testing::Message() << "case " << n << ": (" << c.a.x << ", " << c.a.y << ") to (" << c.b.x
                                    << ", " << c.b.y << ") at (" << c.centre.x << ", " << c.centre.y << ")");
    // A pixel the rectangle does not reach is discarded; float rounding
    // may discard one it barely touches.
    if (invocation.discarded) {
      // The outputs of a discarded invocation are not read, so the area alone decides whether the
      // discard was right.
      EXPECT_LT(c.coverage, 1e-4);
      continue;
    }
    EXPECT_NEAR(alphaOf(invocation), c.coverage, 2e-4);
    // Compared as bits, since the pass must leave this column untouched rather than close to its
    // old value.
    EXPECT_EQ(invocation.outputs.at({0, 0, 0}), bits(0.25));  // the colour is not scaled
  }
}

// The fixture with one text replaced.
std::string lineShaderWith(std::string_view from, std::string_view to) {
  std::string text(orq::test::kLineShader);
  size_t at = text.find(from);
  // An absent text gives an empty string, not the unchanged fixture, so a pattern that no longer
  // matches is not mistaken for a variant. Only the first match is replaced.
  if (at == std::string::npos) return "";
  return text.replace(at, from.size(), to);
}

TEST(LineCoverage, RewritesTheSignaturesItNeeds) {
  struct Case {
    const char* name;
    std::string module;
    bool scaleAlpha;
    std::vector<std::string> expected;  // texts the output holds
  };
  // Drops the position from the input list and leaves the colour, which keeps ID 1 and row 1.
  const std::string noPosition = lineShaderWith("!4 = !{!5, !9}", "!4 = !{!9}");
  // New elements continue after the highest ID and row: without a position, the added one gets ID
  // 2 and row 2 although row 0 is free, and the endpoints get 3 and 3. A position of one column
  // grows to two because y is needed too. The prefix counts as taken even where it appears only in
  // a metadata string.
  const Case cases[] = {
      {"the endpoints after the inputs",
       std::string(orq::test::kLineShader),
       true,
       {"!{i32 2, !\"ENDS\", i8 9, i8 0, !11, i8 1, i32 1, i8 4, i32 2, i8 0, null}", "!4 = !{!5, !9, !12}"}},
      {"a one-column position widened",
       lineShaderWith("i8 4, i32 1, i8 4, i32 0", "i8 4, i32 1, i8 1, i32 0"),
       true,
       {"!5 = !{i32 0, !\"SV_Position\", i8 9, i8 3, !6, i8 4, i32 1, i8 2, i32 0, i8 0, null}"}},
      {"a position added",
       noPosition,
       true,
       {"!{i32 2, !\"SV_Position\", i8 9, i8 3, !11, i8 4, i32 1, i8 4, i32 2, i8 0, null}",
        "!{i32 3, !\"ENDS\", i8 9, i8 0, !11, i8 1, i32 1, i8 4, i32 3, i8 0, null}"}},
      {"a taken prefix lengthened",
       lineShaderWith("!\"main\"", "!\"orq.line.coverage.\""),
       false,
       {"%orq.line.coverage.x0 = "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_TRUE(projectLineCoverageModule(c.module, "ENDS", false, c.scaleAlpha, out));
    EXPECT_EQ(oracle::verifyModuleText(out), "");
    for (const std::string& text : c.expected)
      EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  }
}

TEST(LineCoverage, ViewIdStateCoversTheAddedRowsAndTheAlphasInputs) {
  std::string out;
  ASSERT_TRUE(projectLineCoverageModule(orq::test::kLineShader, "ENDS", false, true, out));
  ViewIdTables tables;
  ASSERT_TRUE(readViewIdTables(MetadataIndex(out), ShaderStage::Pixel, tables));
  // Three rows of four columns: position in row 0, colour in row 1, endpoints in row 2.
  EXPECT_EQ(tables.inputs, 12u);  // the endpoints fill row 2
  const ViewIdMatrix& m = tables.streams[0].inputs;
  for (std::uint32_t i = 0; i < 12; ++i)
    for (std::uint32_t o = 0; o < 4; ++o) {
      // An input index is row * 4 + column. Index 4 is the colour's first column, which still
      // feeds only output 0. Alpha was a constant and now depends on position x and y (0 and 1)
      // and on the endpoints (8 to 11).
      const bool expected = (i == 4 && o == 0) || (o == 3 && (i < 2 || i >= 8));
      EXPECT_EQ(m.test(i, o), expected) << i << " -> " << o;
    }
}

TEST(LineCoverage, CoverageReadsAreEmptyForADiscardedPixel) {
  const std::string module =
      lineShaderWith("  ret void", "  %c = call i32 @dx.op.coverage.i32(i32 91)\n  ret void") +
      "declare i32 @dx.op.coverage.i32(i32) #0\n";
  std::string out;
  ASSERT_TRUE(projectLineCoverageModule(module, "ENDS", true, false, out));
  EXPECT_EQ(oracle::verifyModuleText(out), "");
  // The select takes over the name %c and the call gets another, so later uses of %c read the
  // masked value without being edited.
  EXPECT_NE(out.find("= call i32 @dx.op.coverage.i32(i32 91)\n  %c = select i1 %orq.line.coverage."),
            std::string::npos)
      << out;
  // Without the flag the read stays as it was.
  ASSERT_TRUE(projectLineCoverageModule(module, "ENDS", false, true, out));
  EXPECT_NE(out.find("  %c = call i32 @dx.op.coverage.i32(i32 91)\n"), std::string::npos);
}

TEST(LineCoverage, RefusesShadersItCannotRewrite) {
  struct Case {
    const char* name;
    std::string module;
    bool maskCoverage, scaleAlpha;
  };
  // Used twice: refused when coverage reads are not masked, accepted at the end of this test when
  // they are.
  const std::string evalSample =
      lineShaderWith("  ret void",
                     "  %e = call float @dx.op.evalSampleIndex.f32(i32 88, i32 1, i32 0, i8 0, i32 0)\n"
                     "  ret void") +
      "declare float @dx.op.evalSampleIndex.f32(i32, i32, i32, i8, i32) #0\n";
  // The colour then fills rows 1 to 30 of the 32, leaving only row 31, while a position and the
  // endpoints need one row each.
  std::string tallColourWithoutPosition = lineShaderWith("!4 = !{!5, !9}", "!4 = !{!9}");
  tallColourWithoutPosition.replace(tallColourWithoutPosition.find("i32 1, i8 1, i32 1, i8 0"), 24,
                                    "i32 30, i8 1, i32 1, i8 0");
  // The depth, coverage and stencil outputs are tried with scaleAlpha off, so that a missing alpha
  // target cannot be the reason for the refusal. The target and alpha forms need it on.
  const Case cases[] = {
      {"a vertex shader", lineShaderWith("!\"ps\"", "!\"vs\""), false, true},
      {"a sample-interpolated input", lineShaderWith("i8 0, !6, i8 2", "i8 0, !6, i8 6"), false, true},
      {"an input of SV_SampleIndex", lineShaderWith("i8 9, i8 0, !6, i8 2", "i8 5, i8 12, !6, i8 1"), false,
       true},
      {"a second position", lineShaderWith("i8 9, i8 0, !6, i8 2", "i8 9, i8 3, !6, i8 4"), false, true},
      {"a position of integers", lineShaderWith("i8 9, i8 3", "i8 4, i8 3"), false, true},
      {"an output of SV_Depth", lineShaderWith("i8 9, i8 16", "i8 9, i8 17"), false, false},
      {"an output of SV_Coverage", lineShaderWith("i8 9, i8 16", "i8 5, i8 14"), false, false},
      {"an output of SV_StencilRef", lineShaderWith("i8 9, i8 16", "i8 5, i8 20"), false, false},
      {"a render target of three columns",
       lineShaderWith("i8 0, i32 1, i8 4, i32 0", "i8 0, i32 1, i8 3, i32 0"), false, true},
      {"no alpha written", lineShaderWith("i8 3, float 1.000000e+00", "i8 2, float 1.000000e+00"), false,
       true},
      {"an integer alpha",
       lineShaderWith("storeOutput.f32(i32 5, i32 0, i32 0, i8 3, float 1.000000e+00)",
                      "storeOutput.i32(i32 5, i32 0, i32 0, i8 3, i32 1)") +
           "declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #1\n",
       false, true},
      {"evaluation at a sample without the mask", evalSample, false, true},
      {"no free row for the endpoints",
       lineShaderWith("i32 1, i8 1, i32 1, i8 0", "i32 31, i8 1, i32 1, i8 0"), false, true},
      {"no free row for an added position", tallColourWithoutPosition, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.module.empty());
    // Starts non-empty to show that a refusal clears the output instead of leaving old text in it.
    std::string out = "stale";
    EXPECT_FALSE(projectLineCoverageModule(c.module, "ENDS", c.maskCoverage, c.scaleAlpha, out));
    EXPECT_TRUE(out.empty());
  }
  std::string out;
  // An empty semantic name for the endpoints is refused even with a fixture that is otherwise
  // accepted.
  EXPECT_FALSE(projectLineCoverageModule(orq::test::kLineShader, "", false, true, out));
  EXPECT_TRUE(projectLineCoverageModule(evalSample, "ENDS", true, true, out));
}

// Every pixel shader of both corpora, in each of the three line modes: the
// pass declines, or its output verifies.
TEST(LineCoverage, CorpusShadersVerifyOrAreDeclinedInEveryMode) {
  std::vector<oracle::CorpusModule> modules = oracle::testCorpusModules();
  // Without corpus modules the test ends here, as the final check for at least one rewritten
  // shader would fail.
  if (modules.empty()) return;
  // Each pair is maskCoverage, then scaleAlpha.
  const std::pair<bool, bool> modes[] = {{false, true}, {true, true}, {true, false}};
  size_t applied = 0;
  for (const oracle::CorpusModule& module : modules) {
    SCOPED_TRACE(module.name);
    for (auto [mask, alpha] : modes) {
      std::string out;
      if (!projectLineCoverageModule(module.text, "ORQ_LINE_ENDPOINTS", mask, alpha, out)) continue;
      ++applied;
      EXPECT_EQ(oracle::verifyModuleText(out), "");
    }
  }
  // Without this, a pass that declined all the shaders would succeed here.
  EXPECT_GT(applied, 0u);
}

}  // namespace
}  // namespace orq::ddi
