// A legacy compute shader (shader model 6.0, validator 1.5, the converter's
// marker) with a structured buffer of two elements, a dx.op declaration
// that nothing calls and a double addition: every listed pass so far has
// work to do in it.
#pragma once

#include <string>
#include <string_view>

#include "oracle/dxil-fixtures.h"

namespace orq::test {

inline const std::string& kLegacyShader = oracle::dxilFixture("legacy");

}  // namespace orq::test
