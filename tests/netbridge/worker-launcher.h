// Starts the real vnetbridge the way its supervisor does: as root, with the
// owner ids as arguments and a socket pair on descriptor 0, plus a packet
// socket on descriptor 3 for the socket-backed vmnet network.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orq::test {

struct LaunchOptions {
  std::vector<std::string> args{"65534", "65534"};
  bool dropBeforeExec = false;  // start as an unprivileged user instead of root
  bool ownNetworkNamespace = false;
};

using Network = std::map<std::string, std::string>;

/// The network description for the socket-backed vmnet on descriptor 3, with extra keys.
Network socketNetwork(const Network& extra = {});
/// A binary property list of string keys to data values.
std::vector<std::uint8_t> propertyList(const Network& entries);

class Worker {
 public:
  /// Empty when the program can run here; else why not (for GTEST_SKIP).
  static std::string whyNot();

  explicit Worker(const LaunchOptions& options = {});
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int control() const { return control_; }

  bool sendBytes(const void* bytes, size_t size);
  bool sendLength(std::uint32_t length);
  bool sendNetwork(const Network& network);
  std::optional<std::uint32_t> readStatus(int timeoutMs = 5000);
  /// Sends network and expects status 0.
  bool startReady(const Network& network);
  /// Closes the test's end of the control socket.
  void closeControl();

  /// The exit status, 128 + signal when killed by one, -1 when it did not end within timeoutMs (then killed).
  int waitExit(int timeoutMs = 8000);
  /// What the worker logged so far.
  std::string log();

  /// A vmnet packet (12-byte header and frame) for the worker to read.
  bool inject(const std::vector<std::uint8_t>& packet);
  /// The next packet the worker wrote to vmnet.
  std::optional<std::vector<std::uint8_t>> written(int timeoutMs = 3000);

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  int packets_ = -1;
  int stderr_ = -1;
  int exit_ = -2;
  std::string log_;
};

/// Real, effective and supplementary ids of a process from /proc.
struct ProcessIds {
  std::vector<long> uid, gid, groups;
};
ProcessIds idsOf(pid_t pid);

}  // namespace orq::test
