// Small modules for the mesh cull-distance pass: a mesh shader whose
// distances, indices and primitive count come from a buffer, and a pixel
// shader that reads a cull distance.
#pragma once

#include <string>
#include <string_view>

#include "oracle/dxil-fixtures.h"

namespace orq::test {

// Four threads, one vertex each (at most 4), triangles (at most 3). The raw
// buffer at t0 holds: from byte 16 * t the four distances of vertex t (two
// columns of the first cull distance, then the two rows of the second, whose
// rows are written through run-time row values); from byte 64 + 12 * p the
// indices of primitive p, emitted by threads 0 to 2; at byte 112 the
// primitive count.
inline const std::string& kMeshCullShader = oracle::dxilFixture("mesh-cull");

// Target x is COLOR x plus the second cull distance; the distances sit on
// row 2 behind an unused row.
inline const std::string& kCullPixelShader = oracle::dxilFixture("cull-pixel");

}  // namespace orq::test
