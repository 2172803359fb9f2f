// orq-dxil's shader subcommands on the real corpus, through the stand-in
// compiler beside the tool: every container is listed and disassembled into
// text that verifies, every module survives assembly and disassembly, and
// the variant builder runs on every container.
#include "oracle/llvm-oracle.h"
#include "oracle/test-corpus.h"
#include "tests/shader/shader-test-support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace orq::test {
namespace {

const std::string kTool = std::string(ORQ_OUTPUT_DIR) + "/orq-dxil";

struct ToolRun {
  int status = -1;
  std::string out;
};

/// Runs the tool with `args` (already quoted), capturing stdout.
ToolRun tool(const std::string& args) {
  ToolRun r;
  const std::string command = "'" + kTool + "' " + args + " 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, got);
  r.status = pclose(pipe);
  return r;
}

std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

/// Runs `work`(i) for every i below `count` on a few threads: the tool runs
/// are separate processes, so the corpus takes seconds instead of a minute.
template <class Work>
void forEachParallel(std::size_t count, const Work& work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  const unsigned n = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  for (unsigned t = 0; t < n; ++t)
    threads.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
    });
  for (auto& t : threads) t.join();
}

TEST(ShaderTool, EveryCorpusContainerIsListedAndDisassembledIntoVerifyingText) {
  auto files = oracle::testCorpus(oracle::Corpus::Containers);
  if (files.empty()) return;
  std::vector<ToolRun> listed(files.size()), text(files.size());
  forEachParallel(files.size(), [&](std::size_t i) {
    listed[i] = tool("container " + quoted(files[i]));
    text[i] = tool("disassemble " + quoted(files[i]));
  });
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(listed[i].status, 0) << files[i];
    EXPECT_NE(listed[i].out.find("DXIL at"), std::string::npos) << files[i];
    EXPECT_NE(listed[i].out.find("program: kind"), std::string::npos) << files[i];
    ASSERT_EQ(text[i].status, 0) << files[i];
    EXPECT_EQ(oracle::verifyModuleText(text[i].out), "") << files[i];
  }
}

TEST(ShaderTool, CorpusModulesSurviveAssemblyAndDisassembly) {
  auto files = oracle::testCorpus(oracle::Corpus::Modules);
  if (files.empty()) return;
  const auto dir = std::filesystem::temp_directory_path() / ("orq-shader-tool-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<ToolRun> assembled(files.size()), text(files.size());
  forEachParallel(files.size(), [&](std::size_t i) {
    auto const container = dir / (files[i].stem().string() + ".dxil");
    assembled[i] = tool("assemble " + quoted(files[i]) + " -o " + quoted(container));
    if (assembled[i].status == 0) text[i] = tool("disassemble " + quoted(container));
  });
  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSERT_EQ(assembled[i].status, 0) << files[i];
    ASSERT_EQ(text[i].status, 0) << files[i];
    EXPECT_EQ(oracle::verifyModuleText(text[i].out), "") << files[i];
  }
  std::filesystem::remove_all(dir);
}

TEST(ShaderTool, VariantRunsTheBuilderOnEveryCorpusContainer) {
  auto files = oracle::testCorpus(oracle::Corpus::Containers);
  if (files.empty()) return;
  const auto dir =
      std::filesystem::temp_directory_path() / ("orq-shader-variant-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<ToolRun> runs(files.size());
  forEachParallel(files.size(), [&](std::size_t i) {
    auto const out = dir / (files[i].stem().string() + ".dxil");
    runs[i] = tool("variant native-legalization " + quoted(files[i]) + " -o " + quoted(out));
  });
  for (std::size_t i = 0; i < files.size(); ++i) {
    const int status = WEXITSTATUS(runs[i].status);
    const auto out = dir / (files[i].stem().string() + ".dxil");
    if (status == 3) {
      EXPECT_FALSE(std::filesystem::exists(out)) << files[i] << ": not producible, and nothing written";
      continue;
    }
    ASSERT_EQ(status, 0) << files[i];
    const auto bytes = oracle::readBytes(out);
    const auto program = oracle::containerPart(bytes, oracle::kDxilPart);
    ASSERT_TRUE(program) << files[i];
    std::string text;
    ASSERT_EQ(oracle::bitcodeModuleText(*oracle::programBitcode(*program), text), "") << files[i];
    EXPECT_EQ(oracle::verifyModuleText(text), "") << files[i];
  }
  std::filesystem::remove_all(dir);
}

TEST(ShaderTool, VariantRefusesWhatItCannotRead) {
  auto files = oracle::testCorpus(oracle::Corpus::Containers);
  if (files.empty()) return;
  const std::string in = quoted(files.front());
  const std::string out = quoted(std::filesystem::temp_directory_path() / "orq-variant-unused.dxil");
  EXPECT_EQ(WEXITSTATUS(tool("variant no-such-kind " + in + " -o " + out).status), 2);
  EXPECT_EQ(WEXITSTATUS(tool("variant 27 " + in + " -o " + out).status), 2);
  EXPECT_EQ(WEXITSTATUS(tool("variant guard-band colour=red " + in + " -o " + out).status), 2);
  EXPECT_EQ(WEXITSTATUS(tool("variant guard-band parameter=x " + in + " -o " + out).status), 2);
  EXPECT_EQ(WEXITSTATUS(tool("variant guard-band " + in).status), 2);
  EXPECT_EQ(WEXITSTATUS(tool("variant guard-band /no/such/file.dxil -o " + out).status), 1);
}

TEST(ShaderTool, MalformedInputFailsCleanly) {
  const auto dir = std::filesystem::temp_directory_path() / ("orq-shader-bad-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto junk = dir / "junk.dxil";
  std::FILE* f = std::fopen(junk.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("DXBC not really a container", f);
  std::fclose(f);
  EXPECT_NE(tool("container " + quoted(junk)).status, 0);
  EXPECT_NE(tool("disassemble " + quoted(junk)).status, 0);
  EXPECT_EQ(WEXITSTATUS(tool("variant guard-band " + quoted(junk) + " -o " + quoted(dir / "v.dxil")).status),
            1);
  const auto text = dir / "bad.ll";
  f = std::fopen(text.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("define void @f() {\n  ret i32 0\n}\n", f);
  std::fclose(f);
  EXPECT_NE(tool("assemble " + quoted(text) + " -o " + quoted(dir / "out.dxil")).status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "out.dxil"));
  EXPECT_NE(tool("assemble " + quoted(text)).status, 0) << "usage";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orq::test
