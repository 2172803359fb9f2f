// dpdk-testpmd as a peer of the network worker: a front end through its
// virtio-user port, or DPDK's own vhost-user back end through net_vhost.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace orq::sim {

class Testpmd {
 public:
  /// dpdk-testpmd on PATH, or empty when it is not installed.
  static std::string program();

  /// Starts program with the EAL arguments every run shares (no hugepages, no
  /// PCI, a file prefix of its own), then eal (cores, devices), "--" and app;
  /// its output goes to logPath.
  Testpmd(const std::string& program, const std::vector<std::string>& eal,
          const std::vector<std::string>& app, const std::string& logPath);
  ~Testpmd();
  Testpmd(const Testpmd&) = delete;
  Testpmd& operator=(const Testpmd&) = delete;

  bool running();
  /// Ends it with SIGTERM (SIGKILL after 5 seconds) and waits for it.
  void stop();
  std::string log() const;

 private:
  std::string log_;
  std::string prefix_;
  pid_t pid_ = -1;
  int input_ = -1;
  int status_ = 0;
};

/// A Unix stream socket listening at path, or -1.
int listenAt(const std::string& path);
/// The first connection on listener within timeoutMs while testpmd keeps running, or -1.
int acceptFrom(int listener, Testpmd& testpmd, int timeoutMs);
/// A connection to testpmd's socket at path (a virtio-user port in server
/// mode), tried until timeoutMs passed or testpmd ended; -1 without one.
int connectTo(const std::string& path, Testpmd& testpmd, int timeoutMs);

}  // namespace orq::sim
