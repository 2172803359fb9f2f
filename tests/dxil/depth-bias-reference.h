// What the fixed depth-bias pass must write for a depth, and the fixture it
// is proved on, for its tests and its sweep over every float.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "driver/dxil/passes/raster-passes.h"
#include "raster-shader.h"

namespace orq::ddi {

// The 24-bit UNORM value of a depth: round-to-nearest-even of x * 16777215
// in double, 0 for negatives, -0.0 and NaN, the largest value from 1 up.
inline std::uint32_t unorm24(float x) {
  if (std::isnan(x) || x <= 0.0f) return 0;
  if (x >= 1.0f) return 16777215u;
  return static_cast<std::uint32_t>(std::nearbyint(static_cast<double>(x) * 16777215.0));
}

// The depth the shader writes for q: q * 2^-24 raised by one unit in the
// last place unless q is 0, so that the D24 conversion gives q back.
inline std::uint32_t writtenDepth(std::uint32_t q) {
  return q == 0 ? 0u : std::bit_cast<std::uint32_t>(static_cast<float>(q) * 0x1p-24f) + 1;
}

// The raster fixture with its sample count baked in and then the depth bias
// pass: the interpreter runs it.
inline std::string biasedFixture() {
  std::string counted, biased;
  if (!specializeRasterSampleCountModule(orq::test::kRasterShader, 4, counted)) return {};
  if (!projectFixedDepthBiasModule(counted, biased)) return {};
  return biased;
}

}  // namespace orq::ddi
