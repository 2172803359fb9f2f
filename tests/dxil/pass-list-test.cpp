// The list of passes: settings with their defaults, and every listed pass
// applying to a module made for it and declining one it has nothing to do in.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "driver/dxil/pass-list.h"
#include "oracle/llvm-oracle.h"
#include "oracle/test-corpus.h"

namespace orq::ddi {
namespace {

TEST(PassArguments, StartFromTheDefaultsAndTakeOnlyKnownKeys) {
  PassArguments arguments("stage=1 count=7 sparse=false name=");
  EXPECT_TRUE(arguments.has("name"));
  EXPECT_FALSE(arguments.has("other"));
  EXPECT_FALSE(arguments.set("other", "1"));
  EXPECT_TRUE(arguments.set("sparse", "1"));
  uint32_t number = 0;
  bool flag = false;
  EXPECT_TRUE(arguments.number("count", number));
  EXPECT_EQ(number, 7u);
  EXPECT_TRUE(arguments.flag("sparse", flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(arguments.flag("count", flag));
  EXPECT_FALSE(arguments.number("other", number));
  EXPECT_TRUE(arguments.set("count", "x"));
  EXPECT_FALSE(arguments.number("count", number));
  EXPECT_EQ(arguments.text("stage"), "1");
  EXPECT_EQ(arguments.text("name"), "");
}

// A legacy compute shader with a structured buffer and a dx.op declaration
// that nothing calls: every listed pass so far has work to do in it.
constexpr std::string_view kLegacy = R"(%struct.S = type { i32 }

define void @main() {
  ret void
}

declare float @dx.op.unary.f32(i32, float)

!llvm.ident = !{!0}
!dx.valver = !{!1}
!dx.shaderModel = !{!2}
!dx.resources = !{!3}
!dx.entryPoints = !{!4}
!0 = !{!"dxbc2dxil 1.2"}
!1 = !{i32 1, i32 5}
!2 = !{!"cs", i32 6, i32 0}
!3 = !{!5, null, null, null}
!4 = !{void ()* @main, !"main", null, !3, null}
!5 = !{!6}
!6 = !{i32 0, %struct.S* undef, !"", i32 0, i32 0, i32 2, i32 12, i32 0, null}
)";

TEST(PassList, EveryPassAppliesToItsFixtureAndDeclinesAnEmptyModule) {
  ASSERT_EQ(oracle::verifyModuleText(kLegacy), "");
  std::set<std::string_view> names;
  for (const ListedPass& pass : listedPasses()) {
    SCOPED_TRACE(std::string(pass.name));
    EXPECT_TRUE(names.insert(pass.name).second);
    EXPECT_EQ(findListedPass(pass.name), &pass);
    PassArguments arguments(pass.parameters);
    std::string out = "stale", why;
    ASSERT_EQ(pass.run(kLegacy, arguments, out, why), PassOutcome::applied) << why;
    EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
    EXPECT_NE(out, kLegacy);
    out = "stale";
    EXPECT_EQ(pass.run("define void @main() {\n  ret void\n}\n", arguments, out, why), PassOutcome::declined);
    EXPECT_FALSE(why.empty());
  }
  EXPECT_EQ(findListedPass("no-such-pass"), nullptr);
}

// The property every listed pass keeps on real modules: it declines, or its
// output verifies; it never crashes or throws.
TEST(PassList, EveryPassDeclinesOrVerifiesOverBothCorpora) {
  std::vector<oracle::CorpusModule> modules = oracle::testCorpusModules();
  if (modules.empty()) return;
  for (const ListedPass& pass : listedPasses()) {
    SCOPED_TRACE(std::string(pass.name));
    PassArguments arguments(pass.parameters);
    size_t applied = 0;
    for (const oracle::CorpusModule& module : modules) {
      std::string out, why;
      PassOutcome outcome = pass.run(module.text, arguments, out, why);
      ASSERT_NE(outcome, PassOutcome::badArguments) << why;
      if (outcome == PassOutcome::declined) continue;
      ++applied;
      EXPECT_EQ(oracle::verifyModuleText(out), "") << module.name;
    }
    std::printf("%.*s applies to %zu of %zu corpus modules\n", static_cast<int>(pass.name.size()),
                pass.name.data(), applied, modules.size());
  }
}

}  // namespace
}  // namespace orq::ddi
