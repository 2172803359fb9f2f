// The explicit filter's emitted arithmetic run on the shader interpreter:
// the footprint of a 2D sample, the LOD and levels it selects and the taps it
// reads, against the reference sampler wherever D3D12 fixes the answer.
#include "driver/dxil/passes/mip-metadata-kit.h"
#include "oracle/reference-sampler.h"
#include "tests/dxil/mip-metadata-kit-run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

namespace mip = orq::ddi::mip;
namespace oracle = orq::oracle;
using orq::kitrun::bits;
using orq::kitrun::KitInputs;
using orq::kitrun::KitOutput;
using orq::kitrun::real;
using orq::kitrun::runKit;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------
// The footprint.

struct FootprintCase {
  const char* what;
  float ddx[2], ddy[2];  // normalized
  float size[2];
  float maxAnisotropy;
  float majorLength, minorLength, probeCount;
  float axis[2];
};

std::vector<std::vector<std::uint32_t>> runFootprints(const std::vector<FootprintCase>& cases) {
  std::vector<std::vector<std::uint32_t>> words;
  for (const FootprintCase& c : cases)
    words.push_back({bits(c.ddx[0]), bits(c.ddx[1]), bits(c.ddy[0]), bits(c.ddy[1]), bits(c.size[0]),
                     bits(c.size[1]), bits(c.maxAnisotropy)});
  return runKit(7, words, [](mip::SiteEmitter& emit, const KitInputs& in) {
    const mip::SamplingFootprint2D f = mip::samplingFootprint2D(
        emit, {in.real(0), in.real(1)}, {in.real(2), in.real(3)}, {in.real(4), in.real(5)}, in.real(6));
    return std::vector<KitOutput>{{"float", f.majorLength},
                                  {"float", f.minorLength},
                                  {"float", f.probeCount},
                                  {"float", f.majorAxis[0]},
                                  {"float", f.majorAxis[1]}};
  });
}

void expectNear(float expected, float actual, const char* field) {
  if (std::isinf(expected)) {
    EXPECT_EQ(expected, actual) << field;
    return;
  }
  EXPECT_NEAR(expected, actual, 1e-5 * std::max(1.0f, std::fabs(expected))) << field;
}

// Derivatives in texels of a 256 x 256 texture.
constexpr float t(float texels) {
  return texels / 256;
}

// Axis-aligned footprints are exact through the longer derivative, tilted
// ones through the ellipse; degenerate, parallel and non-finite ones fall
// back to the longer derivative, and the anisotropy limit bounds the minor
// axis from below.
TEST(MipMetadataFilter, FootprintAxesProbesAndMajorAxis) {
  const float r2 = std::sqrt(2.0f), r8 = std::sqrt(8.0f);
  const std::vector<FootprintCase> cases = {
      {"isotropic", {t(1), 0}, {0, t(1)}, {256, 256}, 16, 1, 1, 1, {t(1), 0}},
      {"no footprint", {0, 0}, {0, 0}, {256, 256}, 16, 0, 0, 1, {0, 0}},
      {"long along x", {t(4), 0}, {0, t(1)}, {256, 256}, 16, 4, 1, 4, {t(4), 0}},
      {"long along y", {t(1), 0}, {0, t(4)}, {256, 256}, 16, 4, 1, 4, {0, t(4)}},
      {"tilted", {t(3), t(1)}, {t(1), t(1)}, {256, 256}, 16, 2 + r2, 2 - r2, 2 + r2, {0.012322f, 0.0051038f}},
      {"beyond the limit", {t(32), 0}, {0, t(1)}, {256, 256}, 16, 32, 2, 16, {t(32), 0}},
      {"no anisotropy", {t(32), 0}, {0, t(1)}, {256, 256}, 1, 32, 32, 1, {t(32), 0}},
      {"minor under a texel", {t(4), 0}, {0, t(0.25f)}, {256, 256}, 16, 4, 0.25f, 4, {t(4), 0}},
      {"parallel", {t(1), t(1)}, {t(2), t(2)}, {256, 256}, 16, r8, r8 / 16, r8, {t(2), t(2)}},
      {"NaN derivative", {kNaN, 0}, {0, t(2)}, {256, 256}, 16, 2, 2.0f / 16, 2, {0, t(2)}},
      {"no texture size", {0.01f, 0.02f}, {0.03f, 0}, {0, 0}, 16, 0, 0, 1, {0.01f, 0.02f}},
      {"maximum anisotropy 0", {t(4), 0}, {0, t(1)}, {256, 256}, 0, 4, kInfinity, 1, {t(4), 0}},
      {"non-square texture", {1.0f / 64, 0}, {0, 1.0f / 16}, {64, 32}, 16, 2, 1, 2, {0, 1.0f / 16}},
  };
  const auto results = runFootprints(cases);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const FootprintCase& c = cases[i];
    expectNear(c.majorLength, real(results[i][0]), "majorLength");
    expectNear(c.minorLength, real(results[i][1]), "minorLength");
    expectNear(c.probeCount, real(results[i][2]), "probeCount");
    expectNear(c.axis[0], real(results[i][3]), "majorAxis u");
    expectNear(c.axis[1], real(results[i][4]), "majorAxis v");
  }
}

// Over random footprints the major axis is the one the reference's LOD
// takes (D3D12 leaves the LOD's last bits to the hardware: 1e-4), and the
// major axis has the major length in texels.
TEST(MipMetadataFilter, FootprintMatchesTheReferenceEllipse) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> derivative(-0.05f, 0.05f);
  const float sizes[][2] = {{256, 256}, {64, 16}, {7, 300}};
  std::vector<FootprintCase> cases;
  for (int n = 0; n < 192; ++n) {
    FootprintCase c{"random",
                    {derivative(random), derivative(random)},
                    {derivative(random), derivative(random)},
                    {sizes[n % 3][0], sizes[n % 3][1]},
                    16,
                    0,
                    0,
                    0,
                    {0, 0}};
    cases.push_back(c);
  }
  const auto results = runFootprints(cases);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const FootprintCase& c = cases[i];
    const float major = real(results[i][0]);
    const float lod =
        oracle::levelOfDetail({std::uint32_t(c.size[0]), std::uint32_t(c.size[1]), 1}, 2, c.ddx, c.ddy);
    // The reference takes nearly parallel derivatives as parallel.
    const double X[2] = {c.ddx[0] * c.size[0], c.ddx[1] * c.size[1]},
                 Y[2] = {c.ddy[0] * c.size[0], c.ddy[1] * c.size[1]};
    const double area = std::fabs(X[0] * Y[1] - X[1] * Y[0]);
    const double lengthX2 = X[0] * X[0] + X[1] * X[1], lengthY2 = Y[0] * Y[0] + Y[1] * Y[1];
    if (area * area <= lengthX2 * lengthY2 * 0x1p-16) continue;
    EXPECT_NEAR(lod, std::log2(major), 1e-4)
        << "case " << i << ": " << X[0] << " " << X[1] << " " << Y[0] << " " << Y[1];
    const double axisTexels = std::hypot(real(results[i][3]) * c.size[0], real(results[i][4]) * c.size[1]);
    EXPECT_NEAR(axisTexels, major, 1e-4 * std::max(1.0f, major)) << "case " << i;
    EXPECT_GE(real(results[i][2]), 1.0f);
    EXPECT_LE(real(results[i][1]), major * (1 + 1e-6f));
  }
}

}  // namespace
