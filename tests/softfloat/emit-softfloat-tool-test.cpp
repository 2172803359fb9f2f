// orq-dxil emit-softfloat as a user runs it: every function it lists comes
// out as the library's module and compiles with llc; an unknown name is an
// error that lists the known ones.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/dxil/dxil-soft-float.h"

namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs a shell command and collects its standard output.
Outcome run(const std::string& command) {
  Outcome result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, got);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

const std::string kTool = std::string(ORQ_OUTPUT_DIR) + "/orq-dxil";

TEST(EmitSoftFloat, PrintsEveryFunctionAsACompilableModule) {
  const bool haveLlc = std::system("command -v llc-14 >/dev/null 2>&1") == 0;
  for (std::string_view name : orq::ddi::softFloatFunctionNames()) {
    const std::string n(name);
    const Outcome printed = run(kTool + " emit-softfloat " + n);
    ASSERT_EQ(printed.status, 0) << n;
    std::string expected;
    ASSERT_TRUE(orq::ddi::softFloatModule(name, expected));
    EXPECT_EQ(printed.out, expected) << n;
    if (haveLlc) {
      EXPECT_EQ(run(kTool + " emit-softfloat " + n + " | llc-14 -o /dev/null 2>&1").status, 0) << n;
    }
  }
  if (!haveLlc) GTEST_SKIP() << "llc-14 not found; compiled only through the JIT suite";
}

TEST(EmitSoftFloat, UnknownNameListsTheKnownOnes) {
  const Outcome failed = run(kTool + " emit-softfloat f64.pow 2>&1");
  EXPECT_EQ(failed.status, 2);
  EXPECT_NE(failed.out.find("unknown soft-float function \"f64.pow\""), std::string::npos) << failed.out;
  for (std::string_view name : orq::ddi::softFloatFunctionNames())
    EXPECT_NE(failed.out.find(std::string(" ").append(name)), std::string::npos) << name;
  EXPECT_EQ(run(kTool + " emit-softfloat 2>/dev/null").status, 2);
}

}  // namespace
