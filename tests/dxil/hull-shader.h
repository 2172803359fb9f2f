// A hull shader as the legacy bytecode converter writes one (shader model
// 6.0, validator 1.5, the converter's marker): a triangle patch of three
// control points, each tessellation factor an element of its own (ids 0 to
// 2, rows 0 to 2 of column 3), the inside factor (id 3, row 3), a patch
// constant after them (id 4, row 4), a maximum tessellation factor of 0,
// and a clip distance among the control-point outputs. The patch-constant
// phase writes factor i from control point i and the patch constant from
// all three, so that every moved store carries a value of its own.
#pragma once

#include <string>
#include <string_view>

#include "oracle/dxil-fixtures.h"

namespace orq::test {

inline const std::string& kLegacyHullShader = oracle::dxilFixture("legacy-hull");

}  // namespace orq::test
