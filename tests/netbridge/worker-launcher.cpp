/*
 * Runs the worker program as a child process and gives a test both of its conversations plus its
 * log. The constructor creates the channels, forks, and places the child's ends on descriptors 0,
 * 2 and 3 before exec. A start-up exchange then goes over the control socket as a four-byte
 * length, a property list and a four-byte status, after which the same socket carries whatever the
 * test sends. Packets travel separately over a socket that keeps message boundaries. The end of
 * the child is collected once and remembered, so the exit status can be asked for again and the
 * destructor knows whether a process is left to kill.
 */
#include "tests/netbridge/worker-launcher.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <plist/plist.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orq::test {
namespace {

std::string program() {
  return std::string(ORQ_OUTPUT_DIR) + "/vnetbridge";
}

}  // namespace

Network socketNetwork(const Network& extra) {
  Network network{{"backing", "socket"}, {"fd", "3"}};
  // Assignment lets an extra key replace a default, so {"fd", "4"} would override descriptor 3.
  for (const auto& [k, v] : extra) network[k] = v;
  return network;
}

std::vector<std::uint8_t> propertyList(const Network& entries) {
  plist_t dict = plist_new_dict();
  // The dictionary takes ownership of each data node, so plist_free(dict) releases them all. The
  // explicit size keeps NUL bytes in values.
  for (const auto& [key, value] : entries)
    plist_dict_set_item(dict, key.c_str(), plist_new_data(value.data(), value.size()));
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(dict, &bytes, &length);
  std::vector<std::uint8_t> out(bytes, bytes + length);
  free(bytes);
  plist_free(dict);
  return out;
}

std::string Worker::whyNot() {
  if (geteuid() != 0) return "vnetbridge must be started as root, and this test does not run as root";
  if (access(program().c_str(), X_OK) != 0) return "vnetbridge was not built beside the tests";
  return {};
}

// When a channel cannot be created, pid_ stays -1 and started() reports false.
Worker::Worker(const LaunchOptions& options) {
  int control[2], packets[2], err[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return;
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, packets) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) return;
  std::string path = program();
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<char*> args;
  // These pointers refer into argv's strings, so argv must not change before execve. Building both
  // lists before fork keeps allocation out of the child.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Leak checking cannot run in a process that gave up root.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
  // The inherited variable was filtered out above and is added back with the extra option last, so
  // that option wins: "a=1" becomes "a=1:detect_leaks=0".
  const char* asan = getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // dup2 makes copies without the close-on-exec flag, so these survive execve while the
    // originals close.
    dup2(control[1], 0);
    dup2(err[1], 2);
    dup2(packets[1], 3);
    if (options.ownNetworkNamespace && unshare(CLONE_NEWNET) != 0) _exit(120);
    // The group goes first, because a process that has given up root can no longer change it. Exit
    // codes 120, 121 and 127 tell a failed launch step from the worker's own exits.
    if (options.dropBeforeExec && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(121);
    execve(path.c_str(), args.data(), envp.data());
    _exit(127);
  }
  // With its copies of the child's ends closed, the parent sees end of file once the child is
  // gone.
  close(control[1]);
  close(packets[1]);
  close(err[1]);
  control_ = control[0];
  packets_ = packets[0];
  stderr_ = err[0];
  fcntl(stderr_, F_SETFL, O_NONBLOCK);
}

Worker::~Worker() {
  // An exit_ of -2 means not yet collected. After collection the pid may belong to another process
  // and must not be signalled.
  if (pid_ > 0 && exit_ == -2) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {control_, packets_, stderr_})
    if (fd >= 0) close(fd);
}

bool Worker::sendBytes(const void* bytes, size_t size) {
  return send(control_, bytes, size, MSG_NOSIGNAL) == ssize_t(size);
}

bool Worker::sendLength(std::uint32_t length) {
  std::uint8_t be[4] = {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                        std::uint8_t(length)};
  return sendBytes(be, 4);
}

bool Worker::sendNetwork(const Network& network) {
  auto bytes = propertyList(network);
  return sendLength(static_cast<std::uint32_t>(bytes.size())) && sendBytes(bytes.data(), bytes.size());
}

std::optional<std::uint32_t> Worker::readStatus(int timeoutMs) {
  std::uint8_t be[4];
  size_t got = 0;
  while (got < 4) {
    pollfd p{control_, POLLIN, 0};
    // The timeout applies to each wait, not to the whole status.
    if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    ssize_t rc = recv(control_, be + got, 4 - got, 0);
    if (rc <= 0) return std::nullopt;
    got += size_t(rc);
  }
  // Big-endian, as sendLength writes: bytes 00 00 03 EB give 1003.
  return std::uint32_t(be[0]) << 24 | std::uint32_t(be[1]) << 16 | std::uint32_t(be[2]) << 8 | be[3];
}

bool Worker::startReady(const Network& network) {
  auto status = sendNetwork(network) ? readStatus() : std::nullopt;
  return status && *status == 0;
}

void Worker::closeControl() {
  if (control_ >= 0) close(control_);
  // Keeps the destructor from closing a descriptor number that may have been reused.
  control_ = -1;
}

int Worker::waitExit(int timeoutMs) {
  if (exit_ != -2) return exit_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A worker killed by signal 9 yields 137.
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exit_ = -1;
      return exit_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Worker::log() {
  char buf[4096];
  ssize_t rc;
  while ((rc = read(stderr_, buf, sizeof buf)) > 0) log_.append(buf, size_t(rc));
  // Text accumulates in log_, so a later call still returns what earlier calls read.
  return log_;
}

bool Worker::inject(const std::vector<std::uint8_t>& packet) {
  return send(packets_, packet.data(), packet.size(), MSG_NOSIGNAL) == ssize_t(packet.size());
}

std::optional<std::vector<std::uint8_t>> Worker::written(int timeoutMs) {
  pollfd p{packets_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
  std::vector<std::uint8_t> packet(70000);
  ssize_t rc = recv(packets_, packet.data(), packet.size(), MSG_DONTWAIT);
  // End of file reads as zero bytes and gives an empty vector, not nullopt.
  if (rc < 0) return std::nullopt;
  packet.resize(size_t(rc));
  return packet;
}

ProcessIds idsOf(pid_t pid) {
  ProcessIds ids;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  auto numbers = [](const std::string& rest) {
    std::vector<long> values;
    std::istringstream s(rest);
    long v;
    while (s >> v) values.push_back(v);
    return values;
  };
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0)
      ids.uid = numbers(line.substr(4));
    else if (line.rfind("Gid:", 0) == 0)
      ids.gid = numbers(line.substr(4));
    else if (line.rfind("Groups:", 0) == 0)
      ids.groups = numbers(line.substr(7));
  }
  return ids;
}

}  // namespace orq::test
