// A worker in this process over the in-memory vmnet peer. Either with a test
// front end on the other side of a socket pair, where packet-path calls are
// made directly so that a fatal error is seen in the worker's state instead of
// ending the process; or serving a front end of its own on the worker's queue
// with the event sources of the program.
#pragma once

#include "netbridge/vmnet-port.h"
#include "sim/netbridge/vhost-front-end.h"
#include "vmnet/vmnet-peer.h"

#include <memory>

namespace orq::sim {

struct PortConfig {
  std::uint64_t features = kFeatureVersion1 | kFeatureCsum | kFeatureGuestCsum | kFeatureMrgRxbuf;
  FrontEndConfig frontEnd{};
  std::uint64_t maxPacketSize = 1514;
  std::uint64_t readMax = 32;
  std::uint64_t writeMax = 32;
  bool negotiate = true;  // run the front end's start sequence
  bool serve = false;     // no front end of the harness: serve() hands the worker its socket
};

class PortHarness {
 public:
  explicit PortHarness(const PortConfig& config = {});
  ~PortHarness();
  PortHarness(const PortHarness&) = delete;
  PortHarness& operator=(const PortHarness&) = delete;

  /// Makes the worker the back end on control (a connected vhost-user socket,
  /// now the worker's) with its own sources on its queue, as after start-up.
  /// The process ends as the program does if the worker stops by itself: the
  /// harness must go before the front end does.
  bool serve(int control);

  /// Handles every message the front end has sent so far.
  void dispatchPending();
  /// Runs fn (which talks to the worker and may wait for replies) while dispatching.
  bool converse(const std::function<bool()>& fn);

  bool ready() const { return ready_; }
  VmnetPort& port() { return *port_; }
  VhostFrontEnd& front() { return *front_; }
  vmnet::MemoryPeer& peer() { return *peer_; }

 private:
  std::shared_ptr<VmnetPort> port_;
  std::unique_ptr<VhostFrontEnd> front_;
  vmnet::MemoryPeer* peer_ = nullptr;
  dispatch_queue_t queue_ = nullptr;
  int sockets_[2] = {-1, -1};
  bool ready_ = false;
  bool served_ = false;
};

}  // namespace orq::sim
