// Small modules for the view-instancing and raster-input passes: a vertex
// shader that reads its view index and writes a render-target array index,
// and a pixel shader that reads barycentrics and one input at each vertex.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text-edits.h"

#include "oracle/dxil-fixtures.h"

namespace orq::test {

// Position x is input A plus the view index, the layer is input B plus the
// view index.
inline const std::string& kViewShader = oracle::dxilFixture("view");

// Target x is the sum of barycentric x and input COLOR at the three
// vertices; SV_Barycentrics has no row, COLOR sits on row 3.
inline const std::string& kRasterInputShader = oracle::dxilFixture("raster-input");

}  // namespace orq::test
