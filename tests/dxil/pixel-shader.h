// Pixel shaders the output, precision and derivative passes have work in.
#pragma once

#include <string>
#include <string_view>

#include "oracle/dxil-fixtures.h"

namespace orq::test {

// Reads TEXCOORD (x, y, z); when z is above 0.5 it takes the coarse x
// derivative of x (read in the entry block) and the fine y derivative of y
// (read only there), and converts their sum to a legacy half. It writes four
// one-column targets (targets 0 and 1 signed integers), depth and the stencil
// reference, and its view-ID state ties x to every target and y to targets
// 0, 1 and 3.
inline const std::string& kPixelOutputShader = oracle::dxilFixture("pixel-output");

// A pixel shader whose only output is its depth.
inline const std::string& kDepthOnlyShader = oracle::dxilFixture("depth-only");

}  // namespace orq::test
