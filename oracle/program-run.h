// Programs started by tests and oracles, with their standard output
// captured. Every program is started from the calling thread: a process that
// forks while other threads run can hang under user-mode emulation, so
// several programs run at once by polling their pipes, not from threads.
#pragma once

#include <string>
#include <vector>

namespace orq::oracle {

struct ProgramRun {
  bool ran = false;  // the program started and was waited for
  int status = -1;   // its wait status, when `ran`
  std::string out;   // its standard output, and its error when merged
};

/// What becomes of a program's standard error.
enum class ErrorOutput {
  Discard,
  Merge
};

/// Runs `argv` (the program found on PATH unless it holds a slash) with
/// standard input from /dev/null.
ProgramRun runProgram(const std::vector<std::string>& argv, ErrorOutput error);

/// Runs every command, at most `atOnce` at a time; the runs in command order.
std::vector<ProgramRun> runPrograms(const std::vector<std::vector<std::string>>& commands, ErrorOutput error,
                                    unsigned atOnce);

}  // namespace orq::oracle
