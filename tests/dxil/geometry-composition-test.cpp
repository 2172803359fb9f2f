#include "driver/dxil/geometry-composition.h"
#include "oracle/llvm-oracle.h"
#include "tests/dxil/geometry-shader.h"

#include <gtest/gtest.h>

namespace orq::ddi {
namespace {

TEST(GeometryComposition, Smoke) {
  ASSERT_EQ(oracle::verifyModuleText(test::geometryApplicationShader()), "");
  ASSERT_EQ(oracle::verifyModuleText(test::geometryProjectionShader()), "");
  std::string out;
  ASSERT_TRUE(composeGeometryProjectionModule(test::geometryApplicationShader(),
                                              test::geometryProjectionShader(), out));
  EXPECT_EQ(oracle::verifyModuleText(out), "");
  std::printf("%s", out.c_str());
}

}  // namespace
}  // namespace orq::ddi
