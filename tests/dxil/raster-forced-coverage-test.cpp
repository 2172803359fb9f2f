// Forced triangle coverage run in the shader interpreter against a C++
// rasterizer of the same sample pattern, the shared-edge property, and the
// table of options and modules the pass accepts and refuses.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/dxil/passes/raster-passes.h"
#include "forced-coverage-reference.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "oracle/test-corpus.h"
#include "raster-shader.h"

namespace orq::ddi {
namespace {

// Where the pass puts the polygon of a shader whose only input is
// SV_Position (id 0): nine vertices in five rows of ids 1 to 5, the count
// after them, then the depth and 1/w planes.
constexpr std::uint32_t kFirstPolygonId = 1;
// Two vertices share a row, so vertex i lands in row id 1 + i / 2, at column 0 when i is even and
// column 2 when it is odd. Nine vertices end in the first half of the fifth row, which leaves
// column 2 of row id 5 for the count.
constexpr std::uint32_t kVertices = 9;

// One invocation at pixel (x, y) for a polygon.
oracle::ShaderInvocation polygonInvocation(const std::vector<Fixed>& polygon, int x, int y) {
  // The input key is element id, row within the element, then column. Position is passed at the
  // pixel centre, hence the added 0.5, while the polygon goes in as integers in 1/256 pixel.
  // Floats are stored as their bit patterns, because each input slot holds a 32-bit word.
  oracle::ShaderInvocation invocation;
  invocation.inputs[{0, 0, 0}] = floatBits(static_cast<float>(x) + 0.5f);
  invocation.inputs[{0, 0, 1}] = floatBits(static_cast<float>(y) + 0.5f);
  invocation.inputs[{0, 0, 2}] = floatBits(0.5f);
  for (std::uint32_t i = 0; i < polygon.size(); ++i) {
    // The cast keeps the low 32 bits of a 64-bit coordinate, so a negative value arrives as its
    // two's complement: -256 becomes 0xFFFFFF00. Coordinates must therefore fit in 32 signed bits
    // to reach the shader unchanged.
    invocation.inputs[{kFirstPolygonId + i / 2, 0, 2 * (i % 2)}] = static_cast<std::uint32_t>(polygon[i].x);
    invocation.inputs[{kFirstPolygonId + i / 2, 0, 2 * (i % 2) + 1}] =
        static_cast<std::uint32_t>(polygon[i].y);
  }
  // With nine vertices the row is 1 + 9 / 2 = 5 and the column (2 * 9) & 2 = 2, the slot just
  // after vertex 8. This position is fixed by the capacity, not by the size of this polygon, so a
  // triangle's count lands there as well.
  invocation.inputs[{kFirstPolygonId + kVertices / 2, 0, (2 * kVertices) & 2}] =
      static_cast<std::uint32_t>(polygon.size());
  return invocation;
}

// Builds the module that the standard-mode tests share: the coverage fixture with the polygon
// passed as inputs. An empty string stands for failure, so callers must check for it before
// loading the result.
std::string standardModule() {
  ForcedCoverageOptions options;
  options.rasterValuePrefix = "ORQ_RASTER";
  std::string out;
  bool sampleFrequency = true;
  // The flag starts true, so the pass has to clear it. A pass that returned success without
  // writing the flag would yield the empty string here.
  if (!projectForcedTriangleCoverage(orq::test::kCoverageShader, options, out, sampleFrequency) ||
      sampleFrequency)
    return "";
  return out;
}

// Each polygon is run through the projected module at the pixels forEachPixel visits, and each
// pixel's mask is compared with referenceMask. The module is verified first, so a malformed one
// fails with its text printed and not as a puzzling mask.
TEST(ForcedCoverage, MasksAreThoseOfTheReferenceRasterizer) {
  const std::string module = standardModule();
  ASSERT_FALSE(module.empty());
  ASSERT_EQ(oracle::verifyModuleText(module), "") << module;
  oracle::ShaderInterpreter interpreter;
  ASSERT_EQ(interpreter.load(module), "");
  // The seed differs from run to run, which widens what the test sees over time. The trace prints
  // it on a failure; putting that number here in place of the random device replays the same
  // polygons.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Vertices on a coarse grid of 1/16 pixel put many samples exactly on
  // edges; some triangles are degenerate or wound either way.
  std::uniform_int_distribution<std::int64_t> coordinate(-48, 48);
  size_t covered = 0;
  for (int t = 0; t < 60; ++t) {
    std::vector<Fixed> polygon(3);
    // Multiplying by 16 keeps the 1/16 pixel grid in units of 1/256. The offsets put x between
    // 1024 - 768 = 256 and 1792, pixels 1 to 7, and y between -256 and 1280, so some vertices have
    // negative coordinates.
    for (Fixed& v : polygon) v = {coordinate(random) * 16 + 1024, coordinate(random) * 16 + 512};
    if (t % 10 == 0) polygon.pop_back();  // two vertices cover nothing
    std::vector<oracle::ShaderInvocation> invocations;
    std::vector<std::uint32_t> expected;
    // Both lists grow in the same callback, so index k names the same pixel in each. The reference
    // takes the pixel centre in 1/256 units: pixel 3 gives 3 * 256 + 128 = 896.
    forEachPixel(polygon, [&](int x, int y) {
      invocations.push_back(polygonInvocation(polygon, x, y));
      expected.push_back(referenceMask(polygon, {x * 256 + 128, y * 256 + 128}));
    });
    ASSERT_EQ(interpreter.run(invocations), "");
    for (size_t k = 0; k < invocations.size(); ++k) {
      SCOPED_TRACE("triangle " + std::to_string(t) + ", pixel " + std::to_string(k));
      // An empty mask must show up as a discard, and a discard only where the mask is empty. This
      // is an assertion and not an expectation because the next step looks up the output, which is
      // meaningful just for a pixel that survived.
      ASSERT_EQ(invocations[k].discarded, expected[k] == 0);
      if (expected[k]) {
        EXPECT_EQ(invocations[k].outputs.at({0, 0, 0}), expected[k]);
      }
      covered += expected[k] != 0;
    }
  }
  // Without this floor the test would pass even if every polygon missed every sample and all
  // pixels were discarded on both sides.
  EXPECT_GT(covered, 100u);
}

// Two triangles that share an edge, wound alike, cover every sample of the
// quad they make exactly once, and none outside it.
TEST(ForcedCoverage, TrianglesSharingAnEdgeCoverEachSampleOnce) {
  const std::string module = standardModule();
  ASSERT_FALSE(module.empty());
  oracle::ShaderInterpreter interpreter;
  ASSERT_EQ(interpreter.load(module), "");
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // The jitter reaches 40 * 8 = 320 units around corners at 800 either way. So b and d have x + y
  // of at most 1120 - 480 = 640, while c has at least 960 and a at most -960. Neither a nor c can
  // cross the diagonal from b to d, and the quad stays convex.
  std::uniform_int_distribution<std::int64_t> coordinate(-40, 40);
  for (int q = 0; q < 40; ++q) {
    // A convex quad around a centre: corners at increasing angles.
    const Fixed a{coordinate(random) * 8 - 800, coordinate(random) * 8 - 800};
    const Fixed b{coordinate(random) * 8 + 800, coordinate(random) * 8 - 800};
    const Fixed c{coordinate(random) * 8 + 800, coordinate(random) * 8 + 800};
    const Fixed d{coordinate(random) * 8 - 800, coordinate(random) * 8 + 800};
    // Both triangles keep the winding of the quad, so the diagonal runs from c to a in the first
    // and from a to c in the second. A sample exactly on it must be claimed by one direction and
    // refused by the other.
    const std::vector<Fixed> quad = {a, b, c, d}, first = {a, b, c}, second = {a, c, d};
    std::vector<oracle::ShaderInvocation> one, two;
    std::vector<std::uint32_t> whole;
    // The walk covers the pixels of the whole quad for both triangles, so each is also run at
    // pixels where only the other one has samples. A triangle spilling past the diagonal would be
    // seen there.
    forEachPixel(quad, [&](int x, int y) {
      one.push_back(polygonInvocation(first, x, y));
      // Odd rounds start the second triangle at c. The cyclic order and winding stay the same, but
      // the shared edge becomes the closing edge, from vertex 2 back to vertex 0, where in {a, c,
      // d} it is the first edge. The result must not depend on which vertex comes first.
      two.push_back(polygonInvocation(q % 2 ? std::vector<Fixed>{c, d, a} : second, x, y));
      whole.push_back(referenceMask(quad, {x * 256 + 128, y * 256 + 128}));
    });
    ASSERT_EQ(interpreter.run(one), "");
    ASSERT_EQ(interpreter.run(two), "");
    for (size_t k = 0; k < one.size(); ++k) {
      // A discarded pixel counts as mask 0. The discard test comes first so that no output is
      // looked up for it, and the two masks can then be combined for pixels that just one triangle
      // reaches.
      const std::uint32_t m1 = one[k].discarded ? 0 : one[k].outputs.at({0, 0, 0});
      const std::uint32_t m2 = two[k].discarded ? 0 : two[k].outputs.at({0, 0, 0});
      // The first check catches a sample covered twice, the second one covered by neither or lying
      // outside the quad. For instance, 0x00F1 and 0xFF01 would pass the union check against
      // 0xFFF1 but fail here on bit 0.
      ASSERT_EQ(m1 & m2, 0u) << "quad " << q << ", pixel " << k;
      ASSERT_EQ(m1 | m2, whole[k]) << "quad " << q << ", pixel " << k;
    }
  }
}

// A vertex beyond the bound the exact edge arithmetic holds to (2^19
// pixels) makes the polygon cover nothing rather than wrap; within it the
// masks are exact.
TEST(ForcedCoverage, EdgeArithmeticIsExactWithinTheCoordinateBound) {
  const std::string module = standardModule();
  ASSERT_FALSE(module.empty());
  oracle::ShaderInterpreter interpreter;
  ASSERT_EQ(interpreter.load(module), "");
  // At 256 units to the pixel, 2^27 units are 2^19 pixels, the bound named above.
  const std::int64_t far = std::int64_t{1} << 27;
  // The first two polygons differ by a single unit in one coordinate, and both contain the centre
  // of pixel (1, 1) at (384, 384). The discard of the second therefore comes from the bound and
  // not from its shape. The third exceeds the bound in y, on the negative side.
  std::vector<oracle::ShaderInvocation> invocations = {
      polygonInvocation({{0, 0}, {far - 1, 0}, {0, 4096}}, 1, 1),  // inside the bound: covered
      polygonInvocation({{0, 0}, {far, 0}, {0, 4096}}, 1, 1),      // just outside
      polygonInvocation({{0, 0}, {2047, -far - 1}, {0, 4096}}, 1, 1),
  };
  ASSERT_EQ(interpreter.run(invocations), "");
  EXPECT_FALSE(invocations[0].discarded);
  EXPECT_TRUE(invocations[1].discarded);
  EXPECT_TRUE(invocations[2].discarded);

  // Inside the bound the masks stay exact: huge random triangles against
  // the 128-bit reference, at pixels near their edges and corners.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Vertices are drawn strictly inside the bound on both sides, so none of these polygons may be
  // dropped for its size. The second distribution shifts the chosen pixel by up to four pixels.
  std::uniform_int_distribution<std::int64_t> coordinate(-far + 1, far - 1), near(-4, 4);
  std::vector<oracle::ShaderInvocation> huge;
  std::vector<std::uint32_t> expected;
  for (int t = 0; t < 300; ++t) {
    const std::vector<Fixed> polygon = {{coordinate(random), coordinate(random)},
                                        {coordinate(random), coordinate(random)},
                                        {coordinate(random), coordinate(random)}};
    // A pixel on the segment between two vertices, moved a little.
    const Fixed a = polygon[t % 3], b = polygon[(t + 1) % 3];
    // Halving each end and adding gives the midpoint of the edge, and the shift turns it into a
    // pixel index: 1000 and 2000 give 500 + 1000 = 1500, pixel 5. The shift rounds down for
    // negative values too, so -300 gives pixel -2. The edge rotates with t, so all three edges are
    // exercised, including the closing one.
    const int x = static_cast<int>((a.x / 2 + b.x / 2) >> 8) + static_cast<int>(near(random));
    const int y = static_cast<int>((a.y / 2 + b.y / 2) >> 8) + static_cast<int>(near(random));
    huge.push_back(polygonInvocation(polygon, x, y));
    expected.push_back(referenceMask(polygon, {std::int64_t{x} * 256 + 128, std::int64_t{y} * 256 + 128}));
  }
  ASSERT_EQ(interpreter.run(huge), "");
  size_t partial = 0;
  for (size_t k = 0; k < huge.size(); ++k) {
    ASSERT_EQ(huge[k].discarded, expected[k] == 0) << "triangle " << k;
    if (expected[k]) {
      EXPECT_EQ(huge[k].outputs.at({0, 0, 0}), expected[k]) << "triangle " << k;
    }
    // Masks that are neither empty nor all sixteen samples are the ones sensitive to the exact
    // sign of an edge function. An entirely covered or entirely missed pixel could come out right
    // even with some error in the arithmetic.
    partial += expected[k] != 0 && expected[k] != 0xFFFF;
  }
  EXPECT_GT(partial, 10u);  // pixels the edges cut through
}

// The fixture with one text replaced.
std::string coverageShaderWith(std::string_view from, std::string_view to) {
  // Replaces just the first occurrence. A text that isn't found gives an empty string and not the
  // unchanged fixture, so an edit to the fixture that breaks a pattern doesn't quietly turn a case
  // into a run of the plain shader.
  std::string text(orq::test::kCoverageShader);
  size_t at = text.find(from);
  return at == std::string::npos ? "" : text.replace(at, from.size(), to);
}

// The coverage fixture storing the inner coverage in place of the coverage.
std::string innerCoverageShader() {
  // The result keeps the name %1, so the store that follows in the fixture picks up the new value
  // unedited. The declaration is appended because the module would not verify with a call to an
  // undeclared function.
  return coverageShaderWith("%1 = call i32 @dx.op.coverage.i32(i32 91)",
                            "%1 = call i32 @dx.op.innerCoverage.i32(i32 92)") +
         "declare i32 @dx.op.innerCoverage.i32(i32) #0\n";
}

// Conservative coverage keeps a pixel whose square, grown by 1/256 so that
// no rounding loses a touching pixel, meets the polygon, and reports inner
// coverage when the square lies wholly inside; no sample takes part.
TEST(ForcedCoverage, ConservativeCoverageIsThatOfThePixelSquare) {
  const std::string inner = innerCoverageShader();
  ForcedCoverageOptions options;
  options.rasterValuePrefix = "ORQ_RASTER";
  options.conservative = true;
  options.sampleCount = 4;
  std::string module;
  // The flag starts at the opposite of the expected value, so the check below shows that the pass
  // wrote it.
  bool sampleFrequency = true;
  ASSERT_TRUE(projectForcedTriangleCoverage(inner, options, module, sampleFrequency));
  EXPECT_FALSE(sampleFrequency);
  ASSERT_EQ(oracle::verifyModuleText(module), "") << module;
  // The pass has to replace the inner-coverage operation altogether, its declaration included,
  // since the name may not appear anywhere in the output.
  EXPECT_EQ(module.find("innerCoverage"), std::string::npos);
  oracle::ShaderInterpreter interpreter;
  ASSERT_EQ(interpreter.load(module), "");
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Fine vertices put edges and corners within a step of pixel squares;
  // points and segments are drawn too.
  std::uniform_int_distribution<std::int64_t> coordinate(-1200, 1200);
  size_t met = 0, inside = 0;
  for (int t = 0; t < 60; ++t) {
    // The quotient t % 3 / 2 is 1 only when t % 3 is 2, so two rounds in three draw triangles. The
    // third round takes away one vertex when t is even and two when it is odd: t = 2 gives a
    // segment, t = 5 a point.
    std::vector<Fixed> polygon(3 - t % 3 / 2 * (1 + t % 2));
    for (Fixed& v : polygon) v = {coordinate(random) + 1024, coordinate(random) + 512};
    // Repeating the first vertex folds a triangle into a segment, as at t = 0, and a segment into
    // a point, as at t = 14. The vertex count stays as it was, so the shader meets zero-length
    // edges inside a polygon of ordinary size.
    if (t % 7 == 0) polygon.back() = polygon.front();  // degenerate
    std::vector<oracle::ShaderInvocation> invocations;
    std::vector<Overlap> expected;
    forEachPixel(polygon, [&](int x, int y) {
      invocations.push_back(polygonInvocation(polygon, x, y));
      // The last argument is the half width of the square: 128 units for half a pixel plus 1 for
      // the growth of 1/256. The pass and this value have to agree, or pixels just touched by an
      // edge would differ.
      expected.push_back(referenceOverlap(polygon, {x * 256 + 128, y * 256 + 128}, 129));
    });
    ASSERT_EQ(interpreter.run(invocations), "");
    for (size_t k = 0; k < invocations.size(); ++k) {
      SCOPED_TRACE("polygon " + std::to_string(t) + " of " + std::to_string(polygon.size()) + ", pixel " +
                   std::to_string(k));
      ASSERT_EQ(invocations[k].discarded, !expected[k].meets);
      if (expected[k].meets) {
        // The fixture stores the inner coverage where it used to store the mask, so the output is
        // 1 or 0 and not a set of sample bits, although the options ask for four samples.
        EXPECT_EQ(invocations[k].outputs.at({0, 0, 0}), expected[k].inside ? 1u : 0u);
      }
      met += expected[k].meets;
      inside += expected[k].inside;
    }
  }
  // The two floors keep both outcomes present. Triangles that merely graze pixels would satisfy
  // the first and leave the inside case untested.
  EXPECT_GT(met, 100u);
  EXPECT_GT(inside, 10u);
}

// With clip distances a conservative pixel keeps the samples where 1/w is
// positive and no clip distance is negative: among those the host covered
// at its own sample positions, or, with the driver's pattern, all of them
// when the host ran its one sample. The mask is read as the coverage and
// stored into an added coverage output (with the pattern, whether the pixel
// runs), and a pixel left without samples is discarded. Plane values are
// multiples of 1/4, gradients of 1/8 and positions of 1/256, so the float
// planes are exact and the reference can compare them as doubles.
TEST(ForcedCoverage, ConservativeClipDistancesKeepTheSamplesTheyPass) {
  constexpr int kHostSamples[4][2] = {{-2, -6}, {6, -2}, {-6, 2}, {2, 6}};  // 1/16 pixel
  // None of these positions occurs in the host's list, so a module that reads its positions from
  // the wrong source gives masks that differ from the reference.
  constexpr int kDriverSamples[4][2] = {{3, -5}, {-7, 1}, {5, 7}, {-1, -3}};
  constexpr std::uint32_t kPlanes = kFirstPolygonId + kVertices / 2 + 1;  // depth, 1/w, then the clip rows
  // ORQ_RasterSamplePattern: x of samples 0-7 in word 128, y in word 130.
  std::vector<std::uint8_t> pattern(132 * 4);
  // Each coordinate is a signed 4-bit value, two to a byte with the even sample in the low half.
  // Sample 0 has x = 3 and sample 1 has x = -7, which is 9 in four bits, so byte 4 * 128 = 512
  // becomes 0x93. Their y values, -5 and 1, make byte 520 equal to 0x1B.
  for (std::uint32_t s = 0; s < 4; ++s)
    for (std::uint32_t a = 0; a < 2; ++a)
      pattern[4 * (128 + 2 * a) + s / 2] |= static_cast<std::uint8_t>(
          (static_cast<std::uint32_t>(kDriverSamples[s][a]) & 15u) << (4 * (s % 2)));
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // The same planes and polygons are tried with both sources of sample positions. The module is
  // projected anew for each, since the choice is an option of the pass and not a value the shader
  // reads.
  for (bool driverPattern : {false, true}) {
    SCOPED_TRACE(driverPattern ? "the driver's pattern" : "the host's positions");
    ForcedCoverageOptions options;
    options.rasterValuePrefix = "ORQ_RASTER";
    options.conservative = true;
    options.sampleCount = 4;
    options.clipDistanceCount = 2;
    options.driverSamplePattern = driverPattern;
    std::string module;
    bool sampleFrequency = true;
    ASSERT_TRUE(projectForcedTriangleCoverage(orq::test::kCoverageShader, options, module, sampleFrequency));
    ASSERT_EQ(oracle::verifyModuleText(module), "") << module;
    // The fixture has no coverage output of its own, so the pass must add one. The comparison of
    // output element 1 further down relies on it.
    ASSERT_NE(module.find("!\"SV_Coverage\", i8 5, i8 14"), std::string::npos);
    oracle::ShaderInterpreter interpreter;
    interpreter.bind({oracle::ShaderResourceClass::cbuffer, static_cast<std::uint32_t>(-12), 0, &pattern});
    ASSERT_EQ(interpreter.load(module), "");
    const auto& samples = driverPattern ? kDriverSamples : kHostSamples;
    std::uniform_int_distribution<std::int64_t> coordinate(0, 1500);
    // Values in quarters, mostly positive; gradients in eighths of a pixel.
    std::uniform_int_distribution<int> value(-4, 12), gradient(-4, 4);
    std::uniform_int_distribution<std::uint32_t> host(0, 15);
    size_t kept = 0, partial = 0;
    for (int t = 0; t < 40; ++t) {
      std::vector<Fixed> polygon(3);
      for (Fixed& v : polygon) v = {coordinate(random), coordinate(random)};
      // Planes (value at vertex 0, d/dx, d/dy): 1/w, then two clip distances.
      double planes[3][3];
      for (auto& plane : planes)
        plane[0] = value(random) / 4.0, plane[1] = gradient(random) / 8.0, plane[2] = gradient(random) / 8.0;
      std::vector<oracle::ShaderInvocation> invocations;
      std::vector<std::uint32_t> expected;
      forEachPixel(polygon, [&](int x, int y) {
        oracle::ShaderInvocation invocation = polygonInvocation(polygon, x, y);
        // With the pattern the host runs one sample, mostly covered.
        const std::uint32_t hostMask = driverPattern ? host(random) != 0 : host(random);
        // With the pattern, any nonzero draw becomes 1, so the host's sample is covered in 15
        // draws of 16. Without it, all sixteen masks of four samples are equally likely, and the
        // host's mask takes part bit by bit.
        invocation.inputs[oracle::kCoverageSlot] = hostMask;
        for (std::uint32_t s = 0; s < 4; ++s)
          for (std::uint32_t a = 0; a < 2; ++a)
            invocation.inputs[{oracle::kSamplePositionElement, s, a}] = floatBits(kHostSamples[s][a] / 16.0f);
        // The 1/w plane has a row to itself, but the clip planes are packed without gaps, four
        // values to a row. The second clip plane starts at position 3, the last column of the
        // first clip row, and goes on at position 4, column 0 of the next.
        for (std::uint32_t k = 0; k < 3; ++k) {
          invocation.inputs[{kPlanes + 1, 0, k}] = floatBits(static_cast<float>(planes[0][k]));
          for (std::uint32_t j = 0; j < 2; ++j) {
            const std::uint32_t at = 3 * j + k;
            invocation.inputs[{kPlanes + 2 + at / 4, 0, at % 4}] =
                floatBits(static_cast<float>(planes[1 + j][k]));
          }
        }
        // Evaluates a plane at an offset from the pixel centre. The planes are anchored at vertex
        // 0, so its position, brought from 1/256 units to pixels, is subtracted before the
        // gradients are applied.
        auto plane = [&](const double* p, double ox, double oy) {
          return p[0] + p[1] * (x + 0.5 + ox - polygon[0].x / 256.0) +
                 p[2] * (y + 0.5 + oy - polygon[0].y / 256.0);
        };
        std::uint32_t mask = 0;
        // The pixel must pass two tests as a whole before its samples are looked at: the grown
        // square meets the polygon, and 1/w is positive at the centre. A pixel with 1/w of zero or
        // less at the centre is dropped even if some sample would have a positive value.
        if (referenceOverlap(polygon, {x * 256 + 128, y * 256 + 128}, 129).meets &&
            plane(planes[0], 0, 0) > 0) {
          for (std::uint32_t s = 0; s < 4; ++s) {
            const double ox = samples[s][0] / 16.0, oy = samples[s][1] / 16.0;
            // The comparisons differ on zero: 1/w must be above it, while a clip distance of
            // exactly zero passes. Plane values are multiples of simple fractions, so exact zeros
            // do occur and the difference is tested.
            if (plane(planes[0], ox, oy) > 0 && plane(planes[1], ox, oy) >= 0 &&
                plane(planes[2], ox, oy) >= 0)
              mask |= 1u << s;
          }
          // In the host's case bit s means the same sample in both masks, so they are intersected.
          // With the pattern the host's single bit speaks for the whole pixel and only decides
          // between the full result and nothing; intersecting would leave at most sample 0.
          mask = driverPattern ? (hostMask ? mask : 0) : mask & hostMask;
        }
        invocations.push_back(invocation);
        expected.push_back(mask);
      });
      ASSERT_EQ(interpreter.run(invocations), "");
      for (size_t k = 0; k < invocations.size(); ++k) {
        SCOPED_TRACE("polygon " + std::to_string(t) + ", pixel " + std::to_string(k));
        ASSERT_EQ(invocations[k].discarded, expected[k] == 0);
        if (expected[k] == 0) continue;
        EXPECT_EQ(invocations[k].outputs.at({0, 0, 0}), expected[k]);
        // The shader still sees the four-sample mask in element 0, but the added coverage goes to
        // a host running one sample, so it is 1 whichever samples remain.
        EXPECT_EQ(invocations[k].outputs.at({1, 0, 0}), driverPattern ? 1u : expected[k]);
        ++kept;
        partial += expected[k] != 15;
      }
    }
    // Both floors sit inside the mode loop, so neither source of positions can pass on the
    // strength of the other.
    EXPECT_GT(kept, 50u);
    EXPECT_GT(partial, 4u);
  }
}

// The polygon of the conservative fixture read from records: the nine
// vertices and the count in five fields, the two planes after them.
RasterSidecarLayout recordLayout() {
  // Offsets follow the input rows: row r starts at byte 16 * r, and the fifth holds three
  // components, the last vertex and the count at byte 72. The planes follow at 80 and 96, which
  // makes a corner 80 + 2 * 16 = 112 bytes. A change to one offset has to be carried into
  // cornerBytes and into the records the test below writes.
  RasterSidecarLayout layout;
  const auto add = [&](const char* name, std::uint32_t index, std::uint32_t type, std::uint32_t count,
                       std::uint32_t offset) {
    RasterSidecarField& field = layout.fields.emplace_back();
    field.semanticName = name;
    field.semanticIndex = index;
    field.componentType = type;
    field.componentCount = count;
    field.recordOffset = offset;
    field.marker = 1;
  };
  for (std::uint32_t r = 0; r < 5; ++r) add("ORQ_RASTER", r, 2, r < 4 ? 4u : 3u, 16 * r);
  for (std::uint32_t k = 0; k < 2; ++k) add("ORQ_RASTER_ZW", k, 3, 3, 80 + 16 * k);
  layout.cornerBytes = 112;
  layout.recordKeyName = "ORQ_RECORD";
  return layout;
}

// A record key below the capacity reads its polygon; one at or past it,
// the largest key too, covers nothing and reads no memory beyond record 0.
TEST(ForcedCoverage, RecordKeysAreBoundedByTheCapacity) {
  const RasterSidecarLayout layout = recordLayout();
  ForcedCoverageOptions options;
  options.rasterValuePrefix = "ORQ_RASTER";
  options.conservative = true;
  options.sampleCount = 1;
  // The options hold a pointer to the layout, so the layout has to live until the projection has
  // run.
  options.plan = &layout;
  std::string module;
  bool sampleFrequency = true;
  ASSERT_TRUE(projectForcedTriangleCoverage(innerCoverageShader(), options, module, sampleFrequency));
  ASSERT_EQ(oracle::verifyModuleText(module), "") << module;
  const std::vector<Fixed> polygon = {{256, 256}, {1536, 512}, {512, 1280}};
  // A header of 16 bytes precedes two records of three corners each: 16 + 2 * 3 * 112 = 688 bytes.
  // Everything starts at zero, so record 0 has a vertex count of 0.
  std::vector<std::uint8_t> records(16 + 2 * 3 * 112);
  auto put = [&](size_t at, std::uint32_t v) { std::memcpy(records.data() + at, &v, 4); };
  put(4, 2);  // capacity
  // Record 1 begins after the header and the 336 bytes of record 0, at byte 352. Only its first
  // corner is filled in, and that is enough for the polygon to be found.
  const size_t record = 16 + 3 * 112;
  for (std::uint32_t i = 0; i < polygon.size(); ++i) {
    // Same packing as the input rows: vertex 2 goes to byte 352 + 16 = 368 for x and 372 for y.
    put(record + 16 * (i / 2) + 8 * (i % 2), static_cast<std::uint32_t>(polygon[i].x));
    put(record + 16 * (i / 2) + 8 * (i % 2) + 4, static_cast<std::uint32_t>(polygon[i].y));
  }
  put(record + 64 + 8, 3);
  oracle::ShaderInterpreter interpreter;
  interpreter.bind({oracle::ShaderResourceClass::uav, static_cast<std::uint32_t>(-15), 0, &records});
  ASSERT_EQ(interpreter.load(module), "");
  // The capacity is 2, so key 1 is the last one in range and key 2 the first one out. The largest
  // key would wrap a 32-bit byte offset once multiplied by the record size, so the key itself has
  // to be compared with the capacity.
  for (std::uint32_t key : {1u, 2u, 0xFFFFFFFFu}) {
    SCOPED_TRACE("key " + std::to_string(key));
    std::vector<oracle::ShaderInvocation> invocations;
    std::vector<bool> expected;
    forEachPixel(polygon, [&](int x, int y) {
      oracle::ShaderInvocation invocation;
      invocation.inputs[{0, 0, 0}] = floatBits(static_cast<float>(x) + 0.5f);
      invocation.inputs[{0, 0, 1}] = floatBits(static_cast<float>(y) + 0.5f);
      // The polygon comes from memory here, so the record key is the one added input, and it takes
      // id 1 where the first polygon row would otherwise be.
      invocation.inputs[{1, 0, 0}] = key;
      invocations.push_back(invocation);
      expected.push_back(key == 1 && referenceOverlap(polygon, {x * 256 + 128, y * 256 + 128}, 129).meets);
    });
    ASSERT_EQ(interpreter.run(invocations), "");
    for (size_t k = 0; k < invocations.size(); ++k) EXPECT_EQ(invocations[k].discarded, !expected[k]) << k;
  }
}

// ---------------------------------------------------------------------------
// The occlusion count of conservative forced coverage.

// The options of the occlusion variant at the driver's pattern.
ForcedCoverageOptions occlusionOptions(std::uint32_t sampleCount) {
  ForcedCoverageOptions options;
  options.rasterValuePrefix = "ORQ_RASTER";
  options.conservative = options.driverSamplePattern = true;
  // Both flags are needed: the table of modes below shows that a request for the count without the
  // variant is refused.
  options.countOcclusion = options.occlusionVariantRequested = true;
  options.sampleCount = sampleCount;
  return options;
}

// Works like the fixture helper on a text already changed. An empty text stays empty, so a miss in
// an earlier step carries through to the end of a chain.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  return at == std::string::npos ? "" : text.replace(at, from.size(), to);
}

// The coverage fixture discarding pixel (x, y) when (x + 2y) & 3 is 0; with
// `ownCoverage` it also writes its coverage as x & 1.
std::string discardingShader(bool ownCoverage) {
  // The added code goes just before the return, after the fixture's own store. Pixel (2, 1) has 2
  // + 2 = 4, whose low two bits are 0, and is discarded; pixel (3, 1) has 5, stays, and writes the
  // coverage 1.
  std::string text = coverageShaderWith(
      "  ret void",
      "  %x = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 undef)\n"
      "  %y = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 1, i32 undef)\n"
      "  %ix = fptosi float %x to i32\n"
      "  %iy = fptosi float %y to i32\n"
      "  %iy2 = shl i32 %iy, 1\n"
      "  %sum = add i32 %ix, %iy2\n"
      "  %low = and i32 %sum, 3\n"
      "  %gone = icmp eq i32 %low, 0\n"
      "  call void @dx.op.discard(i32 82, i1 %gone)\n" +
          std::string(ownCoverage
                          ? "  %odd = and i32 %ix, 1\n"
                            "  call void @dx.op.storeOutput.i32(i32 5, i32 1, i32 0, i8 0, i32 %odd)\n"
                          : "") +
          "  ret void");
  text += "declare void @dx.op.discard(i32, i1) #1\n";
  // The store names output element 1, so the signature gains an element with that id. Its node is
  // !20, and the early-depth case uses !21, so both edits can be made to one shader without
  // colliding.
  if (ownCoverage)
    text =
        replaced(text, "!7 = !{!8}",
                 "!7 = !{!8, !20}\n!20 = !{i32 1, !\"SV_Coverage\", i8 5, i8 14, !6, i8 0, i32 1, i8 1, i32 "
                 "-1, i8 -1, null}");
  return text;
}

// The occlusion variant counts, into ORQ_LogicalVisibility, the samples of
// every pixel the conservative square keeps and the host ran, unless the
// shader discards it or narrows its coverage; with depth and stencil tested
// before the shader the count is taken at the coverage alone. Its pixel
// invocations count where the square meets the polygon.
TEST(ForcedCoverage, OcclusionCountsTheVisibleSamplesOfLivePixels) {
  struct Row {
    const char* name;
    std::uint32_t sampleCount;
    bool ownCoverage;
    bool earlyDepthStencil;  // asked for
    bool forcedByShader;     // the shader's flags force early depth and stencil
  };
  const Row rows[] = {
      {"four samples", 4, false, false, false},
      {"four samples, the shader's own coverage", 4, true, false, false},
      {"one sample, the shader's own coverage", 1, true, false, false},
      {"one sample, early depth and stencil", 1, true, true, false},
      {"early depth and stencil forced by the shader", 4, false, false, true},
  };
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> coordinate(-1200, 1200);
  std::uniform_int_distribution<std::uint32_t> host(0, 15);
  // The expected counts don't depend on sample positions, so the pattern stays zero-filled. The
  // modules accumulate into the other two buffers, which are read back after each run.
  std::vector<std::uint8_t> pattern(132 * 4), counter(64), visibility(8);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string shader = discardingShader(row.ownCoverage);
    if (row.forcedByShader)
      shader = replaced(shader, "!3, null, null}", "!3, null, !21}\n!21 = !{i32 0, i64 8}");
    ForcedCoverageOptions options = occlusionOptions(row.sampleCount);
    options.earlyDepthStencil = row.earlyDepthStencil;
    std::string module;
    bool sampleFrequency = true;
    ASSERT_TRUE(projectForcedTriangleCoverage(shader, options, module, sampleFrequency));
    ASSERT_EQ(oracle::verifyModuleText(module), "") << module;
    const bool early = row.earlyDepthStencil || row.forcedByShader;
    // The module holds a slot for whether the pixel is still alive just when the count waits for
    // the shader's end. With early depth and stencil, from the option or from the shader's flags,
    // a later discard can't change the count, and the slot must be absent.
    EXPECT_EQ(module.find("alive.slot") == std::string::npos, early);
    oracle::ShaderInterpreter interpreter;
    interpreter.bind({oracle::ShaderResourceClass::cbuffer, static_cast<std::uint32_t>(-12), 0, &pattern});
    interpreter.bind({oracle::ShaderResourceClass::uav, static_cast<std::uint32_t>(-2), 0, &counter});
    interpreter.bind({oracle::ShaderResourceClass::uav, static_cast<std::uint32_t>(-14), 0, &visibility});
    ASSERT_EQ(interpreter.load(module), "");
    std::uint64_t counted = 0, discarded = 0;
    for (int t = 0; t < 30; ++t) {
      std::vector<Fixed> polygon(3);
      for (Fixed& v : polygon) v = {coordinate(random) + 1024, coordinate(random) + 512};
      if (t % 7 == 0) polygon.back() = polygon.front();  // degenerate
      std::vector<oracle::ShaderInvocation> invocations;
      std::uint64_t samples = 0, pixels = 0;
      forEachPixel(polygon, [&](int x, int y) {
        oracle::ShaderInvocation invocation = polygonInvocation(polygon, x, y);
        // The host runs one sample of the pattern, mostly covered.
        const std::uint32_t hostMask = host(random) != 0;
        invocation.inputs[oracle::kCoverageSlot] = hostMask;
        invocations.push_back(invocation);
        // The invocation is queued before this return, so pixels the polygon misses still run.
        // They must add nothing to either counter.
        if (!referenceOverlap(polygon, {x * 256 + 128, y * 256 + 128}, 129).meets) return;
        // Counted before the host's mask and the discard are considered: a pixel whose host sample
        // is uncovered, or which the shader later discards, still counts as an invocation.
        ++pixels;
        // Converts exactly as the shader does, adding a half and cutting toward zero. Pixel -1
        // becomes -0.5 and then 0, so using x itself would predict the wrong discards and coverage
        // left of the origin.
        const int ix = static_cast<int>(static_cast<float>(x) + 0.5f);
        const int iy = static_cast<int>(static_cast<float>(y) + 0.5f);
        const bool gone = ((ix + 2 * iy) & 3) == 0;
        discarded += gone;
        if (!hostMask || (gone && !early) || (row.ownCoverage && !early && !(ix & 1))) return;
        // A live pixel adds the full sample count. The shader's own coverage on odd columns is the
        // single bit 1, yet with four samples the pixel counts 4, since that bit stands for the
        // host's one sample and not for one of the four.
        samples += row.sampleCount;
      });
      // The counters are cleared before each run so the totals compare for one polygon at a time.
      // They are cleared in place because the interpreter was given the addresses of these
      // vectors.
      std::fill(counter.begin(), counter.end(), 0);
      std::fill(visibility.begin(), visibility.end(), 0);
      ASSERT_EQ(interpreter.run(invocations), "");
      std::uint64_t visible = 0, invoked = 0;
      std::memcpy(&visible, visibility.data(), 8);
      std::memcpy(&invoked, counter.data() + 56, 8);  // pixel-shader invocations
      ASSERT_EQ(visible, samples) << "polygon " << t;
      ASSERT_EQ(invoked, pixels) << "polygon " << t;
      counted += samples;
    }
    EXPECT_GT(counted, 100u);
    EXPECT_GT(discarded, 20u);
  }
}

// Every pixel shader of both corpora through the occlusion variant:
// declined, or verified.
TEST(ForcedCoverage, CorpusShadersVerifyOrAreDeclinedWithTheOcclusionCount) {
  std::vector<oracle::CorpusModule> modules = oracle::testCorpusModules();
  // With no corpus modules available the test ends as passed, having checked nothing.
  if (modules.empty()) return;
  // The three modes vary the sample count with the option that goes with it: early depth and
  // stencil is asked for with one sample, since the pass refuses it with four, and sample shading
  // is allowed with sixteen.
  ForcedCoverageOptions modes[3] = {occlusionOptions(4), occlusionOptions(1), occlusionOptions(16)};
  modes[1].earlyDepthStencil = true;
  modes[2].sampleShadingAllowed = true;
  size_t applied = 0;
  for (const oracle::CorpusModule& module : modules) {
    SCOPED_TRACE(module.name);
    for (size_t k = 0; k < 3; ++k) {
      std::string out;
      bool sampleFrequency = false;
      if (!projectForcedTriangleCoverage(module.text, modes[k], out, sampleFrequency)) {
        // A refusal must leave no partial module behind, whatever point of the projection it came
        // from.
        EXPECT_TRUE(out.empty());
        continue;
      }
      ++applied;
      EXPECT_EQ(oracle::verifyModuleText(out), "") << "mode " << k;
      EXPECT_NE(out.find("!\"ORQ_LogicalVisibility\""), std::string::npos) << "mode " << k;
    }
  }
  // Refusals are not failures here, so without this a pass that declined every shader would go
  // unnoticed.
  EXPECT_GT(applied, 0u);
}

// Every mode and the options and module facts that refuse it.
TEST(ForcedCoverage, ModesAndRejections) {
  ForcedCoverageOptions intrinsic, polygon;
  polygon.rasterValuePrefix = "ORQ_RASTER";
  ForcedCoverageOptions conservative = polygon;
  conservative.conservative = true;
  conservative.sampleCount = 4;
  // Takes the options by value, so each case changes its own copy and the shared bases stay as
  // they are.
  auto with = [](ForcedCoverageOptions o, auto change) {
    change(o);
    return o;
  };
  const RasterSidecarLayout layout = recordLayout();
  // Dropping the last field leaves the first of the two planes, which makes an incomplete layout
  // that the pass must refuse.
  RasterSidecarLayout noPlanes = layout;
  noPlanes.fields.pop_back();
  const ForcedCoverageOptions fromRecords = with(conservative, [&](auto& o) { o.plan = &layout; });
  // The fixture with one raw UAV of that id and space.
  auto uav = [](std::string_view id, std::string_view space) {
    // The buffer type goes in front of the fixture, and the named resource list at the end refers
    // to the same node as the entry point. The id and space vary by case to test clashes with the
    // resources the pass adds.
    return "%struct.RWByteAddressBuffer = type { i32 }\n" +
           coverageShaderWith("!3, null, null}",
                              "!3, !9, null}\n!9 = !{null, !10, null, null}\n!10 = !{!11}\n"
                              "!11 = !{i32 " +
                                  std::string(id) + ", %struct.RWByteAddressBuffer* undef, !\"U\", i32 " +
                                  std::string(space) +
                                  ", i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}") +
           "!dx.resources = !{!9}\n";
  };
  const std::string fixture(orq::test::kCoverageShader);
  const std::string sampleIndex =
      coverageShaderWith("  ret void", "  %s = call i32 @dx.op.sampleIndex.i32(i32 90)\n  ret void") +
      "declare i32 @dx.op.sampleIndex.i32(i32) #0\n";
  const std::string input =
      "!4 = !{!5, !9}\n!9 = !{i32 1, !\"A\", i8 9, i8 0, !6, i8 2, i32 1, i8 4, i32 1, i8 0, null}";
  // Swaps the middle of the added attribute's description for another one. The length 40 is that
  // of the text searched for, so the two must be changed together.
  auto withInput = [&](std::string_view element) {
    std::string text = coverageShaderWith("!4 = !{!5}", input);
    size_t at = text.find("i8 9, i8 0, !6, i8 2, i32 1, i8 4, i32 1");
    return text.replace(at, 40, element);
  };
  // Half attributes: the fixture reading element 1, column 0 as half,
  // inside the entry function or from another function.
  auto halfInput = [&](std::string_view mode, bool elsewhere) {
    // One text serves for the read in the entry function and for the one in a second function. The
    // second function goes in before the first declaration, which puts it after the entry
    // function's body.
    const std::string read = "call half @dx.op.loadInput.f16(i32 4, i32 1, i32 0, i8 0, i32 undef)\n";
    std::string text = withInput("i8 8, i8 0, !6, i8 " + std::string(mode) + ", i32 1, i8 2, i32 1");
    const size_t at = text.find("  ret void");
    text.insert(at, "  %h = " + read);
    if (elsewhere)
      text.insert(text.find("declare"), "define half @other() {\n  %o = " + read + "  ret half %o\n}\n");
    return text + "declare half @dx.op.loadInput.f16(i32, i32, i32, i8, i32) #0\n";
  };
  struct Case {
    const char* name;
    std::string module;
    ForcedCoverageOptions options;
    bool accepted;
    bool sampleFrequency;
    const char* holds;  // a text the output holds
  };
  // Many refusals sit beside an accepted case that differs in one fact. For rows, position takes 1
  // and the polygon with its planes 5 + 2 = 7, so an attribute of 24 rows fills 32 exactly, with
  // the polygon starting at row 25, while 25 rows would need 33. A refused case may still report
  // sample frequency, as a shader reading the sample index does.
  const Case cases[] = {
      {"intrinsic", fixture, intrinsic, true, false, "select i1"},
      {"intrinsic at the centre, all discarded", fixture,
       with(intrinsic, [](auto& o) { o.broadcastSample = o.discardAll = true; }), true, false,
       "call void @dx.op.discard(i32 82, i1 true)"},
      {"intrinsic with the driver's pattern", fixture,
       with(intrinsic, [](auto& o) { o.driverSamplePattern = true; }), true, false, "select i1"},
      {"polygon", fixture, polygon, true, false, "!\"ORQ_RASTER_ZW\""},
      {"polygon of a quad", fixture, with(polygon, [](auto& o) { o.quadPrimitive = true; }), true, false,
       "i8 1, i32 1, i8 1, i32 3, i8 0, null}"},
      {"polygon with clip distances", fixture, with(polygon, [](auto& o) { o.clipDistanceCount = 8; }), true,
       false, "i32 7, !\"ORQ_RASTER\""},
      {"polygon with the driver's pattern", fixture,
       with(polygon, [](auto& o) { o.driverSamplePattern = true; }), true, false,
       "!\"ORQ_RasterSamplePattern\", i32 -12"},
      {"polygon per sample", sampleIndex, with(polygon, [](auto& o) { o.sampleShadingAllowed = true; }), true,
       true, "!\"SV_SampleIndex\""},
      {"per sample not allowed", sampleIndex, polygon, false, true, ""},
      {"per sample without a polygon", sampleIndex,
       with(intrinsic, [](auto& o) { o.sampleShadingAllowed = true; }), false, true, ""},
      {"centre and shading", fixture,
       with(intrinsic, [](auto& o) { o.broadcastSample = o.sampleShadingAllowed = true; }), false, false, ""},
      {"centre and the driver's pattern", fixture,
       with(intrinsic, [](auto& o) { o.broadcastSample = o.driverSamplePattern = true; }), false, false, ""},
      {"centre with a polygon", fixture, with(polygon, [](auto& o) { o.broadcastSample = true; }), false,
       false, ""},
      {"all discarded off centre", fixture, with(intrinsic, [](auto& o) { o.discardAll = true; }), false,
       false, ""},
      {"early depth without occlusion", fixture, with(polygon, [](auto& o) { o.earlyDepthStencil = true; }),
       false, false, ""},
      {"occlusion without conservative", fixture, with(polygon, [](auto& o) { o.countOcclusion = true; }),
       false, false, ""},
      {"nine clip distances", fixture, with(polygon, [](auto& o) { o.clipDistanceCount = 9; }), false, false,
       ""},
      {"conservative", fixture, conservative, true, false, "select i1"},
      {"conservative drops an unread attribute and its rows",
       withInput("i8 9, i8 0, !6, i8 2, i32 25, i8 4, i32 1"), conservative, true, false, "!4 = !{!5, !1"},
      {"conservative drops an inner-coverage input", withInput("i8 5, i8 15, !6, i8 1, i32 1, i8 1, i32 1"),
       conservative, true, false, "!4 = !{!5, !1"},
      {"conservative clears the inner-coverage flag",
       coverageShaderWith("!3, null, null}", "!3, null, !9}\n!9 = !{i32 0, i64 1024}"), conservative, true,
       false, "!{i32 0, i64 1048576}"},
      {"conservative with eight clip distances", fixture,
       with(conservative, [](auto& o) { o.clipDistanceCount = 8; }), true, false,
       "!{i32 13, !\"ORQ_RASTER_CLIP\""},
      {"conservative clip distances narrow the shader's own coverage",
       coverageShaderWith("i8 5, i8 16, !6, i8 0, i32 1, i8 2", "i8 5, i8 14, !6, i8 0, i32 1, i8 1"),
       with(conservative, [](auto& o) { o.clipDistanceCount = 1; }), true, false,
       " = and i32 %1, %orq.forced"},
      {"conservative with the driver's pattern", fixture,
       with(conservative, [](auto& o) { o.driverSamplePattern = true; }), true, false,
       "!\"ORQ_RasterSamplePattern\", i32 -12"},
      {"conservative of one sample of the driver's pattern", fixture,
       with(conservative,
            [](auto& o) {
              o.driverSamplePattern = o.occlusionVariantRequested = true;
              o.sampleCount = 1;
            }),
       true, false, "!\"ORQ_RasterSamplePattern\", i32 -12"},
      {"conservative of one sample without the occlusion variant", fixture,
       with(conservative,
            [](auto& o) {
              o.driverSamplePattern = true;
              o.sampleCount = 1;
            }),
       false, false, ""},
      {"conservative per sample of the driver's 16", sampleIndex,
       with(conservative,
            [](auto& o) {
              o.driverSamplePattern = o.sampleShadingAllowed = true;
              o.sampleCount = 16;
            }),
       true, true, "!\"SV_SampleIndex\""},
      {"conservative per sample of the host's positions", sampleIndex,
       with(conservative, [](auto& o) { o.sampleShadingAllowed = true; }), true, true,
       "@dx.op.renderTargetGetSamplePosition(i32 76, i32 %"},
      {"conservative from the records", uav("0", "0"), fromRecords, true, false,
       "!{i32 1, %struct.RWByteAddressBuffer* undef, !\"ORQ_ProjectionRecords\", i32 -15"},
      {"records beside a UAV of their space", uav("0", "-15"), fromRecords, false, false, ""},
      {"records after the last UAV id", uav("-1", "0"), fromRecords, false, false, ""},
      {"records without their planes", fixture, with(fromRecords, [&](auto& o) { o.plan = &noPlanes; }),
       false, false, ""},
      {"records in standard mode", fixture, with(polygon, [&](auto& o) { o.plan = &layout; }), false, false,
       ""},
      {"conservative of a quad", fixture, with(conservative, [](auto& o) { o.quadPrimitive = true; }), false,
       false, ""},
      {"conservative without a polygon", fixture,
       with(conservative, [](auto& o) { o.rasterValuePrefix = ""; }), false, false, ""},
      {"conservative of three samples", fixture, with(conservative, [](auto& o) { o.sampleCount = 3; }),
       false, false, ""},
      {"conservative of 64 samples", fixture, with(conservative, [](auto& o) { o.sampleCount = 64; }), false,
       false, ""},
      {"conservative, 8 samples per sample of the driver's pattern", fixture,
       with(conservative,
            [](auto& o) {
              o.driverSamplePattern = o.sampleShadingAllowed = true;
              o.sampleCount = 8;
            }),
       false, false, ""},
      {"conservative occlusion without its variant", fixture,
       with(conservative, [](auto& o) { o.countOcclusion = o.driverSamplePattern = true; }), false, false,
       ""},
      // The occlusion count.
      {"conservative occlusion", fixture, occlusionOptions(4), true, false,
       "%orq.query.logical.0.mask = load"},
      {"conservative occlusion of one sample, early depth", fixture,
       with(occlusionOptions(1), [](auto& o) { o.earlyDepthStencil = true; }), true, false,
       "%orq.query.logical.covered = select i1 %orq.query.covered, i32 %orq.forced.coverage."},
      {"conservative occlusion, early depth forced by the shader",
       coverageShaderWith("!3, null, null}", "!3, null, !9}\n!9 = !{i32 0, i64 8}"), occlusionOptions(4),
       true, false, "%orq.query.logical.covered = select i1"},
      {"early depth of four samples", fixture,
       with(occlusionOptions(4), [](auto& o) { o.earlyDepthStencil = true; }), false, false, ""},
      {"conservative occlusion without the driver's pattern", fixture,
       with(occlusionOptions(4), [](auto& o) { o.driverSamplePattern = false; }), false, false, ""},
      {"conservative occlusion per sample", sampleIndex,
       with(occlusionOptions(16), [](auto& o) { o.sampleShadingAllowed = true; }), false, true, ""},
      {"conservative occlusion beside a visibility UAV", uav("0", "-14"), occlusionOptions(4), false, false,
       ""},
      {"conservative occlusion of a counted shader",
       coverageShaderWith("  ret void", "  %orq.query.x = add i32 0, 0\n  ret void"), occlusionOptions(4),
       false, false, ""},
      {"conservative occlusion of a discard outside the entry",
       fixture + "define void @helper() {\n  call void @dx.op.discard(i32 82, i1 true)\n  ret void\n}\n"
                 "declare void @dx.op.discard(i32, i1) #1\n",
       occlusionOptions(4), false, false, ""},
      {"a vertex shader", coverageShaderWith("!\"ps\"", "!\"vs\""), polygon, false, false, ""},
      {"inner coverage read", fixture + "declare i32 @dx.op.innerCoverage.i32(i32) #0\n", polygon, false,
       false, ""},
      {"an inner-coverage input", withInput("i8 5, i8 15, !6, i8 1, i32 1, i8 1, i32 1"), polygon, false,
       false, ""},
      {"a linear position", coverageShaderWith("i8 3, !6, i8 4", "i8 3, !6, i8 2"), polygon, false, false,
       ""},
      {"a second position", withInput("i8 9, i8 3, !6, i8 4, i32 1, i8 4, i32 1"), polygon, false, false, ""},
      {"a linear front face", withInput("i8 1, i8 13, !6, i8 2, i32 1, i8 1, i32 1"), polygon, false, false,
       ""},
      {"a linear integer attribute", withInput("i8 4, i8 0, !6, i8 2, i32 1, i8 4, i32 1"), polygon, false,
       false, ""},
      // Half attributes.
      {"conservative carries a half attribute as float", halfInput("2", false), conservative, true, false,
       "!\"A\", i8 9, i8 0, !6, i8 4"},
      {"conservative keeps a constant half attribute", halfInput("1", false), conservative, true, false,
       "!\"A\", i8 8, i8 0, !6, i8 1"},
      {"conservative half read outside the entry function", halfInput("2", true), conservative, false, false,
       ""},
      {"a half attribute in standard polygon mode", halfInput("2", false), polygon, false, false, ""},
      {"a half attribute in intrinsic mode", halfInput("2", false), intrinsic, true, false,
       "!\"A\", i8 8, i8 0, !6, i8 2"},
      {"an id the added ones would wrap", coverageShaderWith("!5 = !{i32 0,", "!5 = !{i32 -10,"), polygon,
       false, false, ""},
      {"no rows left for the polygon", withInput("i8 9, i8 0, !6, i8 2, i32 25, i8 4, i32 1"), polygon, false,
       false, ""},
      {"rows enough for the polygon", withInput("i8 9, i8 0, !6, i8 2, i32 24, i8 4, i32 1"), polygon, true,
       false, "i32 25, i8 0, null}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.module.empty());
    // The output starts with leftover text and the flag with the wrong value, so the checks below
    // show that the pass clears the one on refusal and writes the other in every case, refused
    // ones included.
    std::string out = "stale";
    bool sampleFrequency = !c.sampleFrequency;
    EXPECT_EQ(projectForcedTriangleCoverage(c.module, c.options, out, sampleFrequency), c.accepted);
    EXPECT_EQ(sampleFrequency, c.sampleFrequency);
    if (!c.accepted) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
    EXPECT_NE(out.find(c.holds), std::string::npos) << c.holds;
  }
}

// Intrinsic mode rewrites the intrinsics alone: the front face of points and
// lines, the sample positions of the forced pattern, the coverage and the
// sample count; a shader without them needs no change.
TEST(ForcedCoverage, IntrinsicModeRewritesOnlyTheIntrinsics) {
  // The added calls feed one another: the sample count is used as the index of the position query,
  // and both parts of the position are extracted. The names stay in the output, which lets the
  // test look for what each became.
  const std::string module =
      coverageShaderWith(
          "  ret void",
          "  %f = call i1 @dx.op.loadInput.i1(i32 4, i32 1, i32 0, i8 0, i32 undef)\n"
          "  %n = call i32 @dx.op.renderTargetGetSampleCount(i32 77)\n"
          "  %p = call %dx.types.SamplePos @dx.op.renderTargetGetSamplePosition(i32 76, i32 %n)\n"
          "  %x = extractvalue %dx.types.SamplePos %p, 0\n"
          "  %y = extractvalue %dx.types.SamplePos %p, 1\n"
          "  ret void") +
      "declare i1 @dx.op.loadInput.i1(i32, i32, i32, i8, i32) #0\n"
      "declare i32 @dx.op.renderTargetGetSampleCount(i32) #0\n"
      "declare %dx.types.SamplePos @dx.op.renderTargetGetSamplePosition(i32, i32) #0\n";
  std::string text = module;
  // The structure type goes first, ahead of the function that uses it.
  text.insert(0, "%dx.types.SamplePos = type { float, float }\n");
  text.replace(text.find("!4 = !{!5}"), 10,
               "!4 = !{!5, !9}\n!9 = !{i32 1, !\"SV_IsFrontFace\", i8 1, i8 13, !6, i8 1, i32 1, i8 1, i32 "
               "1, i8 0, null}");
  // Checks the handmade input by itself, so a mistake in the edits above isn't blamed on the pass.
  ASSERT_EQ(oracle::verifyModuleText(text), "");
  std::string out;
  bool sampleFrequency = true;
  ASSERT_TRUE(projectForcedTriangleCoverage(text, {}, out, sampleFrequency));
  EXPECT_FALSE(sampleFrequency);
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  // Each rewritten instruction keeps its result name, so later uses need no change. The default
  // options give sixteen samples, and the front face becomes a constant true, written as an
  // operation on constants.
  for (const char* expected :
       {"  %f = or i1 false, true\n", "  %n = add i32 0, 16\n", "  %1 = select i1 %orq.forced.coverage.",
        "  %x = select i1 true, float %orq.", "  %y = select i1 true, float %orq."})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  EXPECT_EQ(out.find("ORQ_RASTER"), std::string::npos);  // no inputs added
  ForcedCoverageOptions kept;
  kept.preserveFrontFace = true;
  ASSERT_TRUE(projectForcedTriangleCoverage(text, kept, out, sampleFrequency));
  EXPECT_NE(out.find("%f = call i1 @dx.op.loadInput.i1"), std::string::npos);

  // Success with an empty output means the shader can be used as it stands. A refusal also leaves
  // the output empty, so a caller has to look at the return value to tell the two apart.
  ASSERT_TRUE(projectForcedTriangleCoverage(orq::test::kLineShader, {}, out, sampleFrequency));
  EXPECT_TRUE(out.empty());
}

// Every pixel shader of both corpora in each mode: declined, or verified.
TEST(ForcedCoverage, CorpusShadersVerifyOrAreDeclinedInEveryMode) {
  std::vector<oracle::CorpusModule> modules = oracle::testCorpusModules();
  if (modules.empty()) return;
  // Modes 0 to 3 add no inputs, 4 to 7 pass the polygon in standard mode, with 4 as the plain
  // case, and 8 and 9 are conservative with one and eight samples.
  std::vector<ForcedCoverageOptions> modes(10);
  modes[1].driverSamplePattern = true;
  modes[2].broadcastSample = true;
  modes[3].broadcastSample = modes[3].discardAll = true;
  for (size_t k = 4; k < 8; ++k) modes[k].rasterValuePrefix = "ORQ_RASTER";
  modes[5].sampleShadingAllowed = true;
  modes[6].quadPrimitive = true;
  modes[7].clipDistanceCount = 3;
  modes[7].driverSamplePattern = true;
  for (size_t k = 8; k < 10; ++k) {
    modes[k].rasterValuePrefix = "ORQ_RASTER";
    modes[k].conservative = true;
    modes[k].sampleCount = k == 8 ? 1 : 8;
  }
  size_t applied = 0;
  for (const oracle::CorpusModule& module : modules) {
    SCOPED_TRACE(module.name);
    for (size_t k = 0; k < modes.size(); ++k) {
      std::string out;
      bool sampleFrequency = false;
      // An accepted shader with an empty output needed no change, so there is no new module to
      // verify and it doesn't count as applied.
      if (!projectForcedTriangleCoverage(module.text, modes[k], out, sampleFrequency) || out.empty())
        continue;
      ++applied;
      EXPECT_EQ(oracle::verifyModuleText(out), "") << "mode " << k;
    }
  }
  EXPECT_GT(applied, 0u);
}

}  // namespace
}  // namespace orq::ddi
