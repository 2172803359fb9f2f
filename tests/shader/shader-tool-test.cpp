// orq-dxil's shader subcommands on the real corpus, through the stand-in
// compiler beside the tool: every container is listed and disassembled into
// text that verifies, every module survives assembly and disassembly, and
// the variant builder runs on every container.
#include "oracle/llvm-oracle.h"
#include "oracle/program-run.h"
#include "oracle/test-corpus.h"
#include "tests/shader/shader-test-support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace orq::test {
namespace {

// Starts the orq-dxil program as a child process and judges it by its exit code, the text it
// prints and the files it leaves. Argument lists go through tools, which runs a batch side by
// side, or through tool for a single run, and exitCode reduces each result to one number. The
// corpus tests build their command lists in the order of the file list and match the results to
// the files by index. Module text and variant containers are then checked with the oracle's
// readers.
const std::string kTool = std::string(ORQ_OUTPUT_DIR) + "/orq-dxil";

using Args = std::vector<std::string>;

/// The tool with `args`; its standard error is dropped.
Args toolCommand(const Args& args) {
  Args argv{kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

oracle::ProgramRun tool(const Args& args) {
  return oracle::runProgram(toolCommand(args), oracle::ErrorOutput::Discard);
}

/// Runs the tool once for each of `runs`, several at a time: the corpus takes
/// seconds instead of a minute.
std::vector<oracle::ProgramRun> tools(const std::vector<Args>& runs) {
  std::vector<Args> commands;
  for (const auto& args : runs) commands.push_back(toolCommand(args));
  // hardware_concurrency may return 0 when the count is unknown, and the outer max turns that into
  // 1. A machine with 4 threads gets 4 runs at once, one with 32 gets 8.
  const unsigned atOnce = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  return oracle::runPrograms(commands, oracle::ErrorOutput::Discard, atOnce);
}

// Gives -1, which is no process's exit code, when the program did not run or was ended by a
// signal, so a crash cannot match an expected 0, 1, 2 or 3.
int exitCode(const oracle::ProgramRun& run) {
  return run.ran && WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
}

TEST(ShaderTool, EveryCorpusContainerIsListedAndDisassembledIntoVerifyingText) {
  auto files = oracle::testCorpus(oracle::Corpus::Containers);
  if (files.empty()) return;
  std::vector<Args> listings, disassemblies;
  for (const auto& file : files) {
    listings.push_back({"container", file});
    disassemblies.push_back({"disassemble", file});
  }
  const auto listed = tools(listings);
  const auto text = tools(disassemblies);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(exitCode(listed[i]), 0) << files[i];
    EXPECT_NE(listed[i].out.find("DXIL at"), std::string::npos) << files[i];
    EXPECT_NE(listed[i].out.find("program: kind"), std::string::npos) << files[i];
    // Stops the test, unlike the checks above, because the output of a failed run is no module
    // text to verify.
    ASSERT_EQ(exitCode(text[i]), 0) << files[i];
    EXPECT_EQ(oracle::verifyModuleText(text[i].out), "") << files[i];
  }
}

TEST(ShaderTool, CorpusModulesSurviveAssemblyAndDisassembly) {
  auto files = oracle::testCorpus(oracle::Corpus::Modules);
  if (files.empty()) return;
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("orq-shader-tool-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<Args> assemblies, disassemblies;
  for (const auto& file : files) {
    // Outputs are named by stem alone, so the corpus files need distinct stems to keep their
    // containers apart.
    const auto container = dir / (file.stem().string() + ".dxil");
    assemblies.push_back({"assemble", file, "-o", container});
    disassemblies.push_back({"disassemble", container});
  }
  const auto assembled = tools(assemblies);
  // Every container must exist before the second batch starts, since the disassembly commands read
  // what the assemblies wrote.
  for (std::size_t i = 0; i < files.size(); ++i) ASSERT_EQ(exitCode(assembled[i]), 0) << files[i];
  const auto text = tools(disassemblies);
  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSERT_EQ(exitCode(text[i]), 0) << files[i];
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
  std::vector<Args> variants;
  for (const auto& file : files)
    variants.push_back(
        {"variant", "native-legalization", file, "-o", dir / (file.stem().string() + ".dxil")});
  const auto runs = tools(variants);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const int status = exitCode(runs[i]);
    const auto out = dir / (files[i].stem().string() + ".dxil");
    // A container the kind does not apply to is an accepted outcome, so 3 is allowed beside 0;
    // other codes fail at the ASSERT below.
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
  const std::string in = files.front();
  const std::string out = std::filesystem::temp_directory_path() / "orq-variant-unused.dxil";
  // Requests that are wrong in themselves, such as an unknown kind, a bad option or a missing
  // output, must exit with 2; an input file that cannot be read exits with 1.
  EXPECT_EQ(exitCode(tool({"variant", "no-such-kind", in, "-o", out})), 2);
  EXPECT_EQ(exitCode(tool({"variant", "27", in, "-o", out})), 2);
  EXPECT_EQ(exitCode(tool({"variant", "guard-band", "colour=red", in, "-o", out})), 2);
  EXPECT_EQ(exitCode(tool({"variant", "guard-band", "parameter=x", in, "-o", out})), 2);
  EXPECT_EQ(exitCode(tool({"variant", "guard-band", in})), 2);
  EXPECT_EQ(exitCode(tool({"variant", "guard-band", "/no/such/file.dxil", "-o", out})), 1);
}

TEST(ShaderTool, MalformedInputFailsCleanly) {
  const auto dir = std::filesystem::temp_directory_path() / ("orq-shader-bad-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto junk = dir / "junk.dxil";
  std::FILE* f = std::fopen(junk.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The text begins with the container magic, so a check of the first four bytes lets it through
  // and the later header checks have to refuse it.
  std::fputs("DXBC not really a container", f);
  std::fclose(f);
  EXPECT_NE(exitCode(tool({"container", junk})), 0);
  EXPECT_NE(exitCode(tool({"disassemble", junk})), 0);
  EXPECT_EQ(exitCode(tool({"variant", "guard-band", junk, "-o", dir / "v.dxil"})), 1);
  const auto text = dir / "bad.ll";
  f = std::fopen(text.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The syntax is fine but the types are not: a void function returns an i32, so the assembler has
  // to refuse it and write no output.
  std::fputs("define void @f() {\n  ret i32 0\n}\n", f);
  std::fclose(f);
  EXPECT_NE(exitCode(tool({"assemble", text, "-o", dir / "out.dxil"})), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "out.dxil"));
  EXPECT_NE(exitCode(tool({"assemble", text})), 0) << "usage";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orq::test
