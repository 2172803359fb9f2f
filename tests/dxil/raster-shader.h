// A pixel shader that reads its depth and the render target's sample count
// and writes one target: the rasterization passes all have work in it.
#pragma once

#include <string>
#include <string_view>

#include "oracle/dxil-fixtures.h"

namespace orq::test {

inline const std::string& kRasterShader = oracle::dxilFixture("raster");

// A pixel shader that writes a constant colour with alpha 1 to render
// target 0: the line coverage pass scales that alpha by the coverage.
inline const std::string& kLineShader = oracle::dxilFixture("line");

// A pixel shader that writes its coverage mask and its position's depth:
// forced coverage replaces both with what it rasterizes.
inline const std::string& kCoverageShader = oracle::dxilFixture("coverage");

}  // namespace orq::test
