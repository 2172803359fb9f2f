// Small modules for the stream-output passes: a point geometry shader that
// emits its one vertex only for a positive input, and a vertex shader that
// reads its instance id twice.
#pragma once

#include <string>
#include <string_view>

#include "oracle/dxil-fixtures.h"

namespace orq::test {

// Outputs SV_Position on row 0 and TEXCOORD on rows 1 to 3 (14 scalars of
// stream 0 in the view-ID state); emits only when input VALUE is positive,
// then cuts.
inline const std::string& kPointGeometryShader = oracle::dxilFixture("point-geometry");

// Writes the instance id and three times a second read of it to INSTANCE,
// and POSITION x to SV_Position.
inline const std::string& kInstanceVertexShader = oracle::dxilFixture("instance-vertex");

}  // namespace orq::test
