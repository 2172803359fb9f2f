// Real modules: each survives the model and the call parser, and pruning or
// normalising never turns a verifying module into one that fails.
#include <gtest/gtest.h>

#include "driver/dxil/module-text.h"
#include "oracle/expected-rendering.h"
#include "oracle/llvm-oracle.h"
#include "oracle/test-corpus.h"

namespace orq::ddi {
namespace {

TEST(Corpus, ModulesSurviveTheToolkit) {
  std::vector<oracle::CorpusModule> modules = oracle::testCorpusModules();
  if (modules.empty()) return;
  size_t normalised = 0, calls = 0;
  for (const oracle::CorpusModule& module : modules) {
    SCOPED_TRACE(module.name);
    const std::string& text = module.text;
    ASSERT_EQ(oracle::verifyModuleText(text), "");

    ModuleText model(text);
    ASSERT_EQ(model.render(), oracle::expectedRendering(text));

    for (const std::string& line : model.lines) {
      RawCall call;
      if (!rawCall(line, call, true)) continue;
      ++calls;
      std::string again = rawRender(call, call.args, call.result, true);
      RawCall reparsed;
      ASSERT_TRUE(rawCall(again, reparsed, true)) << line;
      EXPECT_EQ(reparsed.args, call.args) << line;
      EXPECT_EQ(reparsed.type, call.type) << line;
      EXPECT_EQ(reparsed.callee, call.callee) << line;
    }

    ModuleText pruned(text);
    ASSERT_TRUE(removeUnusedDxilDeclarations(pruned));
    EXPECT_EQ(oracle::verifyModuleText(pruned.render()), "");

    ModuleText legacy(text);
    if (normalizeLegacyModule(legacy)) {
      ++normalised;
      EXPECT_EQ(oracle::verifyModuleText(legacy.render()), "");
    }

    std::string name;
    std::vector<uint32_t> order;
    shaderEntryPointName(text, name);
    shaderSignatureOrder(text, false, order);
    shaderSignatureOrder(text, true, order);
  }
  EXPECT_GT(calls, 1000u);
  EXPECT_GT(normalised, 0u);
}

}  // namespace
}  // namespace orq::ddi
