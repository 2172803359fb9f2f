// orq-dxil as a user runs it: exit statuses, outputs and error messages.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "geometry-shader.h"
#include "legacy-shader.h"
#include "oracle/llvm-oracle.h"
#include "oracle/test-corpus.h"

namespace {

namespace fs = std::filesystem;

// Runs the built orq-dxil program through a shell, with its input files in a directory made for
// each test, and checks exit status, standard output and standard error. Each test writes its
// files with file(), passes their paths to run() and examines the Outcome. The cases expect status
// 0 for success, 1 for input that cannot be read or used, 2 for a wrong command line and 3 for a
// pass that declines. Modules the tool prints are also given to LLVM to verify.
struct Outcome {
  // Stays -1 when the command could not be started, which no expected status equals, so such a run
  // cannot pass for a success.
  int status = -1;
  std::string out, err;
};

class OrqDxilTool : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart, and the test name does
    // the same for the tests within one of them.
    dir_ = fs::temp_directory_path() / ("orq-dxil-test-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name, std::string_view text) {
    fs::path path = dir_ / name;
    // The stream is a temporary, so it is closed and its text written out at the end of this
    // statement, before the tool opens the file. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // The arguments become part of a shell command as they stand, so a path with spaces has to be
  // quoted by the caller.
  Outcome run(const std::string& arguments) {
    Outcome result;
    fs::path err = dir_ / "stderr";
    // The pipe carries only standard output, so standard error goes to a file. Each run overwrites
    // it, and the text is copied into the Outcome before the next one.
    std::string command = std::string(ORQ_OUTPUT_DIR) + "/orq-dxil " + arguments + " 2>" + err.string();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, got);
    // Waits for the command to end, so it has to come before the error file is read. The value is
    // a wait status and not yet the exit code, which the macros below take out of it.
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.err = orq::oracle::readText(err);
    return result;
  }

  fs::path dir_;
};

// A small pixel-style module with one input, one output and three dx.op declarations, of which the
// unary one is never called, so that prune has something to remove. It has no dx.shaderModel,
// which is why the normalising commands turn it down.
constexpr std::string_view kShader = R"(target triple = "dxil-ms-dx"

define void @main() {
  %x = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 undef)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x) ; StoreOutput
  ret void
}

declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32)
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float)
declare float @dx.op.unary.f32(i32, float)

!dx.entryPoints = !{!1}
!1 = !{void ()* @main, !"\01main", !2, null, null}
!2 = !{!3, !5, null}
!3 = !{!4}
!4 = !{i32 0, !"A", i8 9, i8 0, !9, i8 2, i32 1, i8 2, i32 1, i8 2, null}
!5 = !{!6}
!6 = !{i32 0, !"SV_Target", i8 9, i8 16, !9, i8 0, i32 1, i8 4, i32 0, i8 0, null}
!9 = !{i32 0}
)";

TEST_F(OrqDxilTool, ReadsEntryAndSignatures) {
  ASSERT_EQ(orq::oracle::verifyModuleText(kShader), "");
  std::string shader = file("shader.ll", kShader);
  Outcome entry = run("entry " + shader);
  EXPECT_EQ(entry.status, 0) << entry.err;
  // The escape \01 in the metadata is printed as the byte it stands for, not as three characters.
  EXPECT_EQ(entry.out, "\x01main\n");
  Outcome signature = run("signature " + shader);
  EXPECT_EQ(signature.status, 0) << signature.err;
  // The input starts at row 1 and covers columns 2 and 3: 16 for the row plus 12 for the two
  // column bits is 28. The output is at row 0 with all four columns, which gives 15.
  EXPECT_EQ(signature.out, "input: 28\noutput: 15\n");
}

TEST_F(OrqDxilTool, PrunesAndChecks) {
  std::string shader = file("shader.ll", kShader);
  Outcome prune = run("prune " + shader);
  EXPECT_EQ(prune.status, 0) << prune.err;
  EXPECT_EQ(prune.out.find("@dx.op.unary.f32"), std::string::npos);
  EXPECT_NE(prune.out.find("declare void @dx.op.storeOutput.f32"), std::string::npos);
  // Finding the right declarations gone is not enough: the printed text must still be a module
  // that LLVM accepts.
  EXPECT_EQ(orq::oracle::verifyModuleText(prune.out), "");

  Outcome check = run("check " + shader);
  EXPECT_EQ(check.status, 0) << check.err;
  // The 20 lines include the three blank ones. Only calls are counted, so the uncalled third
  // declaration does not add to the 2.
  EXPECT_NE(check.out.find("ok, 20 lines, 2 dx.op calls"), std::string::npos) << check.out;

  Outcome normalize = run("normalize " + shader);  // no shader model: not legacy
  EXPECT_EQ(normalize.status, 1);
  EXPECT_NE(normalize.err.find("not normalised"), std::string::npos) << normalize.err;
}

TEST_F(OrqDxilTool, FailsClearlyOnBadInput) {
  std::string broken = file("broken.ll", "define void @f( {\n");
  std::string empty = file("empty.ll", "");
  std::string notContainer = file("bad.dxil", "DXBC and then nothing a container holds");
  std::string shader = file("shader.ll", kShader);
  // The tool's own output serves as input here. Its unused declaration is already gone, so a
  // second prune has nothing to do and must report 3, not print the same module again.
  std::string pruned = file("pruned.ll", run("prune " + shader).out);
  struct Case {
    std::string arguments;
    int status;
    std::string message;
  };
  // Covers paths that cannot be read, text that is no module, and command lines that are
  // incomplete or unknown. The directory case matters because a directory can exist and still not
  // be readable as a file.
  const Case cases[] = {
      {"check " + (dir_ / "missing.ll").string(), 1, "No such file"},
      {"check " + dir_.string(), 1, "directory"},
      {"check " + broken, 1, "not a module LLVM 14 accepts"},
      {"entry " + empty, 1, "no entry point name"},
      {"signature " + broken, 1, "no signature"},
      {"prune " + (dir_ / "missing.ll").string(), 1, "No such file"},
      // prune refuses what the pass of that name refuses.
      {"prune " + broken, 1, "not a module LLVM 14 accepts"},
      {"prune " + pruned, 3, "every dx.op declaration is called"},
      {"disassemble " + notContainer, 1, "not a valid DXBC container"},
      {"entry", 2, "usage: orq-dxil entry FILE"},
      {"check", 2, "usage: orq-dxil check"},
      {"frobnicate", 2, "unknown command"},
      {"", 2, "no command"},
  };
  for (const Case& c : cases) {
    Outcome result = run(c.arguments);
    EXPECT_EQ(result.status, c.status) << c.arguments;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.arguments << ": " << result.err;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the program's name.
    EXPECT_EQ(result.err.rfind("orq-dxil: ", 0), 0u) << "says whose message it is: " << result.err;
  }
  Outcome help = run("help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("check FILE..."), std::string::npos);
}

TEST_F(OrqDxilTool, RunsListedPassesInOrder) {
  Outcome list = run("passes");
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("normalize-legacy\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("prune-declarations\n"), std::string::npos) << list.out;

  std::string legacy = file("legacy.ll", orq::test::kLegacyShader);
  // The two checks on the output below tell the passes apart: the unary declaration is removed by
  // the first, and the array type of the resource comes from the second.
  Outcome both = run("pass prune-declarations,normalize-legacy " + legacy);
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(orq::oracle::verifyModuleText(both.out), "");
  EXPECT_EQ(both.out.find("@dx.op.unary.f32"), std::string::npos);
  EXPECT_NE(both.out.find("[2 x %struct.S]* undef"), std::string::npos) << both.out;

  std::string shader = file("shader.ll", kShader);
  std::string broken = file("broken.ll", "define void @f( {\n");
  struct Case {
    std::string arguments;
    int status;
    std::string message;
  };
  // The order of the passes decides the second case: prune-declarations succeeds above when it
  // runs first, but declines once normalize-legacy has run. The trailing comma in a later case
  // counts as one more pass with an empty name.
  const Case cases[] = {
      {"pass normalize-legacy " + shader, 3, "pass normalize-legacy declined: not a shader model 6.0 module"},
      {"pass normalize-legacy,prune-declarations " + legacy, 3, "pass prune-declarations declined"},
      {"pass prune-declarations " + broken, 1, "not a module LLVM 14 accepts"},
      {"pass prune-declarations " + (dir_ / "missing.ll").string(), 1, "No such file"},
      {"pass frobnicate " + shader, 2, "no pass is named 'frobnicate'"},
      {"pass prune-declarations, " + shader, 2, "no pass is named ''"},
      {"pass prune-declarations stage=1 " + shader, 2, "none of the passes has the setting 'stage'"},
      {"pass prune-declarations stage " + shader, 2, "'stage' is no KEY=VALUE setting"},
      {"pass view-id stage=vertex " + shader, 2, "stage takes auto, a stage (vs, ps"},
      {"pass view-id stage=8 " + shader, 2, "stage takes auto"},
      {"pass " + shader, 2, "usage: orq-dxil pass NAME"},
      {"passes extra", 2, "usage: orq-dxil passes"},
  };
  for (const Case& c : cases) {
    Outcome result = run(c.arguments);
    EXPECT_EQ(result.status, c.status) << c.arguments << ": " << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.arguments << ": " << result.err;
    EXPECT_EQ(result.err.rfind("orq-dxil: ", 0), 0u) << result.err;
    // Nothing may be printed on failure, even when an earlier pass of the list has succeeded, so a
    // caller never takes a half-processed module for the result.
    EXPECT_EQ(result.out, "") << c.arguments;
  }
}

// A pass over two modules takes the second as a setting read from a file.
TEST_F(OrqDxilTool, ReadsAModuleSettingFromAFile) {
  std::string application = file("application.ll", orq::test::geometryApplicationShader());
  std::string projection = file("projection.ll", orq::test::geometryProjectionShader());
  // The @ before the path makes the tool read the setting's value from that file. The application
  // module is the ordinary input and comes last.
  Outcome composed = run("pass compose-geometry-projection projection=@" + projection + " " + application);
  EXPECT_EQ(composed.status, 0) << composed.err;
  EXPECT_EQ(orq::oracle::verifyModuleText(composed.out), "");
  EXPECT_NE(composed.out.find("define internal void @orq.gs.project("), std::string::npos);

  Outcome missing = run("pass compose-geometry-projection projection=@" + (dir_ / "missing.ll").string() +
                        " " + application);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("No such file"), std::string::npos) << missing.err;
  // A module setting must hold a module: an empty file or one LLVM 14 does
  // not accept is refused by its name.
  for (const auto& [name, text, message] :
       {std::tuple{"empty.ll", "", "is empty"},
        std::tuple{"broken.ll", "define void @f( {\n", "is not one LLVM 14"}}) {
    const std::string setting = file(name, text);
    Outcome refused = run("pass compose-geometry-projection projection=@" + setting + " " + application);
    EXPECT_EQ(refused.status, 1) << name;
    // The message has to start from the path of the setting's file, since with two modules on the
    // command line the user must see which one was refused.
    EXPECT_NE(refused.err.find(setting + ": the module of setting 'projection' " + message),
              std::string::npos)
        << refused.err;
  }
  Outcome without = run("pass compose-geometry-projection " + application);
  // Leaving out the setting is not a usage error with status 2: the command line is valid, and it
  // is the pass itself that declines.
  EXPECT_EQ(without.status, 3);
  EXPECT_NE(without.err.find("no projection module is given"), std::string::npos) << without.err;
}

TEST_F(OrqDxilTool, ChecksTheCorpus) {
  std::vector<fs::path> files = orq::oracle::testCorpus(orq::oracle::Corpus::Modules);
  if (files.empty()) return;
  std::string arguments = "check";
  // All files go into one command, each in single quotes so that the shell keeps a path with
  // spaces in one piece.
  for (const fs::path& file : files) arguments += " '" + file.string() + "'";
  Outcome check = run(arguments);
  EXPECT_EQ(check.status, 0) << check.err;
  // Status 0 could still come with messages, so standard error must be empty as well.
  EXPECT_EQ(check.err, "");
}

}  // namespace
