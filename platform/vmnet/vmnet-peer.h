// The far side of the Linux vmnet stand-in: the keys of its network
// serialization (every value is data holding UTF-8 text) and the in-memory peer.
#pragma once

#include "vmnet/vmnet.h"

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace orq::vmnet {

// "memory" (default), "socket" (packets are datagrams on descriptor `fd`) or "tap" (device `tap`).
inline constexpr const char* kBackingKey = "backing";
inline constexpr const char* kFdKey = "fd";
inline constexpr const char* kTapKey = "tap";
// Interface parameters reported at start; a value "absent" leaves the parameter out.
inline constexpr const char* kMaxPacketSizeKey = "max-packet-size";      // default 1514
inline constexpr const char* kReadMaxPacketsKey = "read-max-packets";    // default 32
inline constexpr const char* kWriteMaxPacketsKey = "write-max-packets";  // default 32
// Scripted outcomes: a status number, "none" (network creation reports no status),
// "null" (interface start returns no interface), "never" (stop never completes).
inline constexpr const char* kCreateStatusKey = "create-status";
inline constexpr const char* kStartKey = "start";
inline constexpr const char* kStartStatusKey = "start-status";
inline constexpr const char* kEventsStatusKey = "events-status";
inline constexpr const char* kStopStatusKey = "stop-status";
inline constexpr const char* kReadStatusKey = "read-status";
inline constexpr const char* kReadCountKey = "read-count";
inline constexpr const char* kWriteStatusKey = "write-status";

/// The in-memory far side of an interface: packets (12-byte header and frame)
/// injected here are what vmnet_read returns; what vmnet_write sends is kept.
class MemoryPeer {
 public:
  MemoryPeer();
  ~MemoryPeer();
  MemoryPeer(const MemoryPeer&) = delete;
  MemoryPeer& operator=(const MemoryPeer&) = delete;

  void inject(const void* packet, size_t size);
  std::vector<std::vector<std::uint8_t>> takeWritten();

  /// Replaces the default of keeping written packets (benchmarks count, tests look at iovecs).
  std::function<vmnet_return_t(const vmpktdesc* packets, int count)> writeHook;
  /// Replaces the default of returning injected packets.
  std::function<vmnet_return_t(vmpktdesc* packets, int* count)> readHook;

  // Used by the stand-in.
  int readyFd() const { return ready_; }
  vmnet_return_t read(vmpktdesc* packets, int* count);
  vmnet_return_t write(const vmpktdesc* packets, int count);

 private:
  std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> pending_;
  std::vector<std::vector<std::uint8_t>> written_;
  int ready_ = -1;
};

/// The peer of an interface started with the memory backing, else null.
MemoryPeer* memoryPeer(interface_ref interface);

}  // namespace orq::vmnet
