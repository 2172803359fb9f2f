/*
 * Runs dpdk-testpmd as a child process with its output in a log file, and makes the Unix socket
 * connections that tests share with it. The constructor forks and executes the program, running
 * reports whether it is still alive, and stop ends it and makes later stops do nothing. acceptFrom
 * and connectTo wait in steps of about 100 ms and give up early once the child has ended.
 */
#include "sim/netbridge/testpmd.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orq::sim {

std::string Testpmd::program() {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/dpdk-testpmd";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

Testpmd::Testpmd(const std::string& program, const std::vector<std::string>& eal,
                 const std::vector<std::string>& app, const std::string& logPath)
    : log_(logPath) {
  // Two instances may run at once (a front end and a back end): each needs its own prefix.
  static std::atomic<int> instances;
  prefix_ = "orq" + std::to_string(getpid()) + "-" + std::to_string(instances++);
  // The log is emptied here, not in the child: a reader must never see an earlier run's lines.
  int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int input[2];
  if (out < 0 || pipe2(input, O_CLOEXEC) != 0) {
    if (out >= 0) close(out);
    return;
  }
  std::vector<std::string> argv{
      program, "--no-huge", "-m", "1024", "--no-pci", "--no-shconf", "--file-prefix=" + prefix_};
  argv.insert(argv.end(), eal.begin(), eal.end());
  argv.push_back("--");
  argv.insert(argv.end(), app.begin(), app.end());
  std::vector<char*> args;
  // These pointers refer into the strings of argv, which must not change from here on. Everything
  // is built before fork, so the child only has to call dup2 and execv.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 leaves the new descriptors 0 to 2 open across execv, while the originals close there
    // through O_CLOEXEC.
    dup2(input[0], 0);
    dup2(out, 1);
    dup2(out, 2);
    execv(program.c_str(), args.data());
    _exit(127);
  }
  close(input[0]);
  close(out);
  input_ = input[1];  // testpmd quits when its input ends: keep it open
}

Testpmd::~Testpmd() {
  stop();
  // The runtime directory the EAL leaves behind under its file prefix.
  std::error_code ignored;
  std::filesystem::remove_all("/var/run/dpdk/" + prefix_, ignored);
}

bool Testpmd::running() {
  // waitpid gives 0 only while the child lives. Once it has ended, this call reaps it and later
  // calls give -1, which also reads as not running.
  return pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == 0;
}

void Testpmd::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 500 && waitpid(pid_, &status_, WNOHANG) == 0; ++i) usleep(10000);
  kill(pid_, SIGKILL);
  waitpid(pid_, &status_, 0);
  pid_ = -1;
  close(input_);
}

std::string Testpmd::log() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

bool addressOf(const std::string& path, sockaddr_un* address) {
  *address = {};
  // The path must leave room for the terminating zero that the cleared structure supplies: with a
  // sun_path of 108 bytes, 107 characters is the longest.
  if (path.size() >= sizeof address->sun_path) return false;
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

}  // namespace

int listenAt(const std::string& path) {
  sockaddr_un address;
  if (!addressOf(path, &address)) return -1;
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

int acceptFrom(int listener, Testpmd& testpmd, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 100) {
    pollfd p{listener, POLLIN, 0};
    // The listener is polled before the child is checked, so a connection already queued is still
    // accepted from a child that has just ended.
    if (poll(&p, 1, 100) > 0) return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (!testpmd.running()) break;
  }
  return -1;
}

int connectTo(const std::string& path, Testpmd& testpmd, int timeoutMs) {
  sockaddr_un address;
  if (!addressOf(path, &address)) return -1;
  for (int waited = 0; waited < timeoutMs && testpmd.running(); waited += 100) {
    // Each attempt takes a new socket, because the state of one whose connect failed is not
    // specified.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    usleep(100000);
  }
  return -1;
}

}  // namespace orq::sim
