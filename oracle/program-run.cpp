/*
 * Starts child processes with posix_spawnp and collects what they write, one pipe per child, all
 * from the calling thread. runPrograms fills free slots up to atOnce, polls the open pipes and
 * reads one chunk from those that are ready. The end of a program's output is the cue to close its
 * pipe and wait for the process. A Running entry carries the index of its command, so results land
 * in command order whichever program ends first.
 */
#include "oracle/program-run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace orq::oracle {
namespace {

struct Running {
  std::size_t command = 0;
  pid_t pid = -1;
  int fd = -1;
};

/// Starts `argv` with its output on a pipe; false when it could not start.
bool start(const std::vector<std::string>& argv, ErrorOutput error, Running& running) {
  if (argv.empty()) return false;
  int ends[2];
  // Close-on-exec keeps both ends out of other children, where a stray copy of the write end would
  // hold back this pipe's end of file.
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  std::vector<char*> pointers;
  for (const auto& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  if (error == ErrorOutput::Merge)
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned =
      posix_spawnp(&running.pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or read would never report the end of the output.
  close(ends[1]);
  if (spawned != 0) {
    close(ends[0]);
    return false;
  }
  running.fd = ends[0];
  return true;
}

/// Reads what `running` has written; true once its output has ended.
bool drain(Running& running, std::string& out) {
  char buffer[1 << 16];
  const ssize_t n = read(running.fd, buffer, sizeof buffer);
  if (n > 0) {
    out.append(buffer, std::size_t(n));
    return false;
  }
  // An interrupted read is tried again later; another error ends the output just as end of file
  // does.
  return n == 0 || errno != EINTR;
}

void finish(Running& running, ProgramRun& run) {
  close(running.fd);
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(running.pid, &status, 0)) < 0 && errno == EINTR) {}
  run.ran = waited == running.pid;
  if (run.ran) run.status = status;
}

}  // namespace

std::vector<ProgramRun> runPrograms(const std::vector<std::vector<std::string>>& commands, ErrorOutput error,
                                    unsigned atOnce) {
  std::vector<ProgramRun> runs(commands.size());
  std::vector<Running> running;
  std::vector<pollfd> waiting;
  std::size_t next = 0;
  atOnce = std::max(1u, atOnce);
  while (next < commands.size() || !running.empty()) {
    for (; next < commands.size() && running.size() < atOnce; ++next) {
      Running started{.command = next};
      if (start(commands[next], error, started)) running.push_back(started);
    }
    // Nothing running here means no command is left, and poll without descriptors would block for
    // good.
    if (running.empty()) continue;
    waiting.clear();
    for (const auto& r : running) waiting.push_back({.fd = r.fd, .events = POLLIN, .revents = 0});
    if (poll(waiting.data(), waiting.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Going backwards keeps the indexes of waiting and running paired while entries are erased.
    for (std::size_t i = running.size(); i-- > 0;) {
      if (waiting[i].revents == 0) continue;
      auto& run = runs[running[i].command];
      if (!drain(running[i], run.out)) continue;
      finish(running[i], run);
      running.erase(running.begin() + std::ptrdiff_t(i));
    }
  }
  // Only a failing poll leaves programs behind: wait for them all the same.
  for (auto& r : running) {
    while (!drain(r, runs[r.command].out)) {}
    finish(r, runs[r.command]);
  }
  return runs;
}

ProgramRun runProgram(const std::vector<std::string>& argv, ErrorOutput error) {
  return std::move(runPrograms({argv}, error, 1).front());
}

}  // namespace orq::oracle
