// Real modules: each survives the model and the call parser, and pruning or
// normalising never turns a verifying module into one that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver/dxil/module-text.h"
#include "oracle/llvm-oracle.h"

namespace orq::ddi {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> corpus() {
  std::vector<fs::path> files;
  fs::path dir = fs::path(ORQ_SHARED_DIR) / "corpus" / "dxil";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error))
    if (entry.path().extension() == ".ll") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Corpus, ModulesSurviveTheToolkit) {
  std::vector<fs::path> files = corpus();
  if (files.empty()) GTEST_SKIP() << "no DXIL corpus under " ORQ_SHARED_DIR "/corpus/dxil";
  size_t normalised = 0, calls = 0;
  for (const fs::path& path : files) {
    SCOPED_TRACE(path.filename().string());
    std::string text = readText(path);
    ASSERT_EQ(oracle::verifyModuleText(text), "");

    ModuleText model(text);
    std::string rendered = model.render();
    std::string expected = text;
    if (!expected.empty() && expected.back() != '\n') expected += '\n';
    ASSERT_EQ(rendered, expected);  // the corpus has no carriage returns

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
