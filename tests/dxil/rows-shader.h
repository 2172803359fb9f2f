// Small modules that pick signature rows at run time: a domain shader that
// reads control-point inputs at a row it reads from another input, and a
// mesh shader that stores vertex and primitive outputs at its thread's row.
#pragma once

#include <string>
#include <string_view>

#include "oracle/dxil-fixtures.h"

namespace orq::test {

// ROW.x is the row; A (3 rows, the dynamic-index mask beside a usage mask)
// is read at control points 0 and 2, B (2 rows of two columns, only the
// dynamic-index mask) at control point 1 and the one-row ROW itself at
// control point 2. SV_Position takes both A reads, VALUE the others.
inline const std::string& kDomainRowsShader = oracle::dxilFixture("domain-rows");

// Each of eight threads stores at its thread id as the row: DATA (vertex
// output, 4 rows of two columns) twice at column 0 with float values and
// once at column 1, ID (vertex output, 2 rows) as i32, and PRIM (primitive
// output, 2 rows) as i32; SV_Position at row 0 is a constant-row store.
// Threads 4 to 7, and 2 to 7 for the two-row elements, name rows past
// their elements.
inline const std::string& kMeshRowsShader = oracle::dxilFixture("mesh-rows");

}  // namespace orq::test
