// The shared fixtures of tests/dxil/inputs/: each one is a module LLVM 14
// verifies, so a test or benchmark that finds a pass declining it learns
// about the pass, not about a broken fixture; and a fixture that is not
// there stops its reader instead of reading as an empty module.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "oracle/dxil-fixtures.h"
#include "oracle/llvm-oracle.h"

namespace orq::oracle {
namespace {

TEST(DxilFixtures, EveryInputVerifiesWithLlvm14) {
  const std::vector<std::string> names = dxilFixtureNames();
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(verifyModuleText(dxilFixture(name)), "");
  }
}

TEST(DxilFixtures, AMissingFixtureStopsItsReader) {
  EXPECT_THROW(dxilFixture("no-such-fixture"), std::runtime_error);
  EXPECT_EQ(&dxilFixture("legacy"), &dxilFixture("legacy"));
}

}  // namespace
}  // namespace orq::oracle
