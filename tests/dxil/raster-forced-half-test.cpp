// Half attributes under conservative forced coverage: the signature carries
// them as float, the emulation interpolates them in float and rounds to half
// where the shader reads them. Run on the shader interpreter against a C++
// reference that evaluates in float and rounds to nearest, ties to even.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "driver/dxil/passes/raster-passes.h"
#include "forced-coverage-reference.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"

namespace orq::ddi {
namespace {

// The half nearest to x, ties to even, as fptrunc rounds; x is finite.
std::uint16_t nearestHalf(float x) {
  const std::uint16_t sign = (std::bit_cast<std::uint32_t>(x) >> 16) & 0x8000;
  const double a = std::fabs(static_cast<double>(x));
  int e = 0;
  std::frexp(a, &e);  // a = m * 2^e, m in [1/2, 1)
  // The spacing of the halves around a; the subnormals share that of the
  // smallest binade.
  const double spacing = std::ldexp(1.0, std::max(e - 1, -14) - 10);
  const double steps = std::nearbyint(a / spacing);
  const double v = steps * spacing;
  if (v > 65504.0) return sign | 0x7c00;
  if (v < 0x1p-14) return sign | static_cast<std::uint16_t>(steps);
  std::frexp(v, &e);
  const auto mantissa = static_cast<std::uint16_t>(std::ldexp(v, 11 - e) - 1024);
  return sign | static_cast<std::uint16_t>((e - 1 + 15) << 10) | mantissa;
}

// A pixel shader of SV_Position (id 0) and a two-column half attribute "H"
// (id 1) of interpolation `mode`, storing the half bits of each read to one
// column of its target.
std::string halfShader(std::uint32_t mode, bool evaluated, bool nativeLowPrecision) {
  std::string reads =
      "  %a = call half @dx.op.loadInput.f16(i32 4, i32 1, i32 0, i8 0, i32 undef)\n"
      "  %b = call half @dx.op.loadInput.f16(i32 4, i32 1, i32 0, i8 1, i32 undef)\n";
  if (evaluated)
    reads +=
        "  %c = call half @dx.op.evalCentroid.f16(i32 89, i32 1, i32 0, i8 0)\n"
        "  %d = call half @dx.op.evalSnapped.f16(i32 87, i32 1, i32 0, i8 1, i32 3, i32 -2)\n"
        "  %e = call half @dx.op.evalSampleIndex.f16(i32 88, i32 1, i32 0, i8 0, i32 1)\n";
  std::string stores;
  const char* names[] = {"a", "b", "c", "d", "e"};
  for (std::uint32_t k = 0; k < (evaluated ? 5u : 2u); ++k) {
    // Four columns of target 0, then target 1.
    const std::string n = names[k], element = std::to_string(k / 4), column = std::to_string(k % 4);
    stores += "  %" + n + ".bits = bitcast half %" + n + " to i16\n  %" + n + ".word = zext i16 %" + n +
              ".bits to i32\n  call void @dx.op.storeOutput.i32(i32 5, i32 " + element + ", i32 0, i8 " +
              column + ", i32 %" + n + ".word)\n";
  }
  return "define void @main() {\n" + reads + stores +
         "  ret void\n}\n\n"
         "declare half @dx.op.loadInput.f16(i32, i32, i32, i8, i32) #0\n"
         "declare half @dx.op.evalCentroid.f16(i32, i32, i32, i8) #0\n"
         "declare half @dx.op.evalSnapped.f16(i32, i32, i32, i8, i32, i32) #0\n"
         "declare half @dx.op.evalSampleIndex.f16(i32, i32, i32, i8, i32) #0\n"
         "declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #1\n\n"
         "attributes #0 = { nounwind readnone }\nattributes #1 = { nounwind }\n\n"
         "!dx.version = !{!0}\n!dx.valver = !{!0}\n!dx.shaderModel = !{!1}\n!dx.entryPoints = !{!2}\n"
         "!0 = !{i32 1, i32 0}\n!1 = !{!\"ps\", i32 6, i32 2}\n"
         "!2 = !{void ()* @main, !\"main\", !3, null, !9}\n!3 = !{!4, !7, null}\n!4 = !{!5, !10}\n"
         "!5 = !{i32 0, !\"SV_Position\", i8 9, i8 3, !6, i8 4, i32 1, i8 4, i32 0, i8 0, null}\n"
         "!6 = !{i32 0}\n!7 = !{!8, !11}\n"
         "!8 = !{i32 0, !\"SV_Target\", i8 5, i8 16, !6, i8 0, i32 1, i8 4, i32 0, i8 0, null}\n"
         "!9 = !{i32 0, i64 " +
         std::string(nativeLowPrecision ? "8388640" : "32") +
         "}\n"
         "!10 = !{i32 1, !\"H\", i8 8, i8 0, !6, i8 " +
         std::to_string(mode) +
         ", i32 1, i8 2, i32 1, i8 0, null}\n"
         "!11 = !{i32 1, !\"SV_Target\", i8 5, i8 16, !12, i8 0, i32 1, i8 1, i32 1, i8 0, null}\n"
         "!12 = !{i32 1}\n";
}

bool perspective(std::uint32_t mode) {
  return mode == 2 || mode == 3 || mode == 6;
}

// A float of random sign, binade and mantissa, from below the half
// subnormals to past the half range; one in four lies halfway between two
// halves of the normal range.
float attributeValue(std::mt19937& random) {
  std::uniform_int_distribution<std::uint32_t> binade(127 - 27, 127 + 17), mantissa(0, (1u << 23) - 1),
      pick(0, 7);
  std::uint32_t bits = binade(random) << 23 | mantissa(random) | (pick(random) & 1) << 31;
  if (pick(random) < 2) bits = (bits & ~0x1fffu) | 0x1000u;
  return std::bit_cast<float>(bits);
}

// Runs the pass on the shader of `mode` and every pixel of a few triangles;
// each read the shader stores must be the reference's half of the
// attribute evaluated in float where the read asks: its value at the
// centre, moved along its gradients to the offsets of an evaluation, and
// divided by 1/w at that point for the perspective modes.
void expectHalfReads(std::uint32_t mode, bool evaluated, bool nativeLowPrecision) {
  SCOPED_TRACE("mode " + std::to_string(mode) + (nativeLowPrecision ? ", native low precision" : ""));
  const bool perSample = mode == 6 || mode == 7;
  ForcedCoverageOptions options;
  options.rasterValuePrefix = "ORQ_RASTER";
  options.conservative = true;
  options.sampleCount = 4;
  options.sampleShadingAllowed = perSample;
  std::string module;
  bool sampleFrequency = !perSample;
  ASSERT_TRUE(projectForcedTriangleCoverage(halfShader(mode, evaluated, nativeLowPrecision), options, module,
                                            sampleFrequency));
  EXPECT_EQ(sampleFrequency, perSample);
  ASSERT_EQ(oracle::verifyModuleText(module), "") << module;
  const bool widened = mode > 1;
  EXPECT_NE(module.find(widened ? "!\"H\", i8 9, i8 0, !6, i8 4" : "!\"H\", i8 8, i8 0, !6, i8 1"),
            std::string::npos)
      << module;
  oracle::ShaderInterpreter interpreter;
  ASSERT_EQ(interpreter.load(module), "");

  // The polygon follows SV_Position, H and, per sample, SV_SampleIndex:
  // nine vertices and the count in five rows, then the depth and 1/w planes.
  const std::uint32_t first = perSample ? 3 : 2;
  constexpr int kSamples[2][2] = {{-2, 6}, {5, -3}};  // the host's samples 0 and 1, in 1/16 pixel
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> coordinate(0, 2000);
  std::uniform_int_distribution<int> eighths(16, 32), gradient(-4, 4);
  std::uniform_int_distribution<std::uint32_t> sample(0, 1);
  size_t checked = 0;
  for (int t = 0; t < 6; ++t) {
    std::vector<Fixed> polygon(3);
    // Triangles of at least eight pixels, so that every seed checks enough
    // pixels (the coordinates are in 1/256 pixel).
    do {
      for (Fixed& v : polygon) v = {coordinate(random), coordinate(random)};
    } while (std::abs((polygon[1].x - polygon[0].x) * (polygon[2].y - polygon[0].y) -
                      (polygon[2].x - polygon[0].x) * (polygon[1].y - polygon[0].y)) < 16 * 65536);
    // 1/w: value at vertex 0 in eighths, gradients in 64ths of a pixel, so
    // that every plane value is exact and stays positive over the polygon.
    const float w[3] = {eighths(random) / 8.0f, gradient(random) / 64.0f, gradient(random) / 64.0f};
    std::vector<oracle::ShaderInvocation> invocations;
    std::vector<std::vector<std::uint16_t>> expected;
    for (int y = -1; y <= 9; ++y) {
      for (int x = -1; x <= 9; ++x) {
        oracle::ShaderInvocation invocation;
        const float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
        invocation.inputs[{0, 0, 0}] = floatBits(px);
        invocation.inputs[{0, 0, 1}] = floatBits(py);
        for (std::uint32_t i = 0; i < 3; ++i) {
          invocation.inputs[{first + i / 2, 0, 2 * (i % 2)}] = static_cast<std::uint32_t>(polygon[i].x);
          invocation.inputs[{first + i / 2, 0, 2 * (i % 2) + 1}] = static_cast<std::uint32_t>(polygon[i].y);
        }
        invocation.inputs[{first + 4, 0, 2}] = 3;
        for (std::uint32_t k = 0; k < 3; ++k) invocation.inputs[{first + 6, 0, k}] = floatBits(w[k]);
        for (std::uint32_t s = 0; s < 2; ++s)
          for (std::uint32_t a = 0; a < 2; ++a)
            invocation.inputs[{oracle::kSamplePositionElement, s, a}] = floatBits(kSamples[s][a] / 16.0f);
        const std::uint32_t index = perSample ? sample(random) : 0;
        invocation.inputs[oracle::kSampleIndexSlot] = index;
        const float value[2] = {attributeValue(random), attributeValue(random)};
        // Gradients in eighths per pixel: their products with offsets in
        // 1/16 pixel are exact.
        float slope[2][2];
        std::uint16_t halves[2] = {};
        for (std::uint32_t c = 0; c < 2; ++c) {
          // A constant half attribute stays half: its slot holds half bits.
          halves[c] = nearestHalf(value[c]);
          invocation.inputs[{1, 0, c}] = widened ? floatBits(value[c]) : halves[c];
          for (std::uint32_t a = 0; a < 2; ++a) {
            slope[c][a] = gradient(random) / 8.0f;
            invocation.inputs[oracle::gradientSlot({1, 0, c}, a)] = floatBits(slope[c][a]);
          }
        }
        const float originX = static_cast<float>(polygon[0].x) / 256.0f;
        const float originY = static_cast<float>(polygon[0].y) / 256.0f;
        // Component c evaluated at (ox, oy) in 1/16 pixel, or read where
        // the host interpolated it.
        auto read = [&](std::uint32_t c, int ox, int oy, bool snapped) -> std::uint16_t {
          if (!widened) return halves[c];
          const float moved = snapped ? (value[c] + slope[c][0] * (static_cast<float>(ox) * 0.0625f)) +
                                            slope[c][1] * (static_cast<float>(oy) * 0.0625f)
                                      : value[c];
          if (!perspective(mode)) return nearestHalf(moved);
          const float dx = (px - originX) + static_cast<float>(ox) * 0.0625f;
          const float dy = (py - originY) + static_cast<float>(oy) * 0.0625f;
          return nearestHalf(moved / ((w[0] + w[1] * dx) + w[2] * dy));
        };
        // The loads read at the invocation's sample (per-sample modes) or
        // the centre (the centroid of conservative rasterization); linear
        // and noperspective ones where the host interpolated them.
        const int ox = perSample ? kSamples[index][0] : 0, oy = perSample ? kSamples[index][1] : 0;
        const bool snapped = mode != 2 && mode != 4;
        std::vector<std::uint16_t> reads = {read(0, ox, oy, snapped), read(1, ox, oy, snapped)};
        if (evaluated)
          reads.insert(reads.end(), {read(0, 0, 0, true), read(1, 3, -2, true),
                                     read(0, kSamples[1][0], kSamples[1][1], true)});
        invocations.push_back(invocation);
        expected.push_back(reads);
      }
    }
    ASSERT_EQ(interpreter.run(invocations), "");
    for (size_t k = 0; k < invocations.size(); ++k) {
      if (invocations[k].discarded) continue;
      SCOPED_TRACE("triangle " + std::to_string(t) + ", pixel " + std::to_string(k));
      for (std::uint32_t c = 0; c < expected[k].size(); ++c) {
        ASSERT_EQ(invocations[k].outputs.at({c / 4, 0, c % 4}), expected[k][c]) << "read " << c;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 40u);
}

// Linear and noperspective half attributes are read as float and rounded;
// a constant one stays half and is read as it is.
TEST(ForcedCoverageHalf, LoadedAttributesRoundTheFloatInterpolation) {
  for (std::uint32_t mode : {1u, 2u, 4u})
    for (bool native : {false, true}) expectHalfReads(mode, false, native);
}

// Centroid and per-sample half attributes, and the evaluate-attribute
// intrinsics of every mode, are evaluated as float at their offsets.
TEST(ForcedCoverageHalf, EvaluatedAttributesRoundTheFloatEvaluation) {
  for (std::uint32_t mode = 2; mode <= 7; ++mode) expectHalfReads(mode, true, false);
}

}  // namespace
}  // namespace orq::ddi
