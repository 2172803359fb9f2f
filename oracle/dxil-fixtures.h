// The small DXIL modules that tests, benchmarks and fuzz targets share, kept
// as .ll files in tests/dxil/inputs/ (each verifies with LLVM 14) and read
// from the source tree by name:
//
//   const std::string& shader = oracle::dxilFixture("raster");  // inputs/raster.ll
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orq::oracle {

/// The text of tests/dxil/inputs/NAME.ll, read on first use and kept. Throws
/// std::runtime_error naming the file when it cannot be read: a program that
/// lost a fixture must stop, not go on with an empty module that every pass
/// declines.
const std::string& dxilFixture(std::string_view name);

/// The names of every fixture there, sorted.
std::vector<std::string> dxilFixtureNames();

}  // namespace orq::oracle
