// A vhost-user front end for tests, fuzz targets and benchmarks: guest memory
// in a memfd passed by descriptor, eventfds for kick and call, split rings
// built in that memory, and raw access to every ring field so that tests can
// also play a hostile guest.
#pragma once

#include "vhost-user/vhost-user-engine.h"

#include <cstdint>
#include <span>
#include <vector>

namespace orq::sim {

constexpr std::uint64_t kFeatureCsum = 1ull << 0;
constexpr std::uint64_t kFeatureGuestCsum = 1ull << 1;
constexpr std::uint64_t kFeatureMrgRxbuf = 1ull << 15;
constexpr std::uint64_t kFeatureVersion1 = 1ull << 32;
constexpr std::uint64_t kFeatureIndirect = 1ull << 28;

struct FrontEndConfig {
  std::uint16_t ringSize = 256;
  std::uint32_t bufferSize = 4096;  // the fixed buffer behind each descriptor
  std::uint64_t guestBase = 0x40000000;
};

struct UsedEntry {
  std::uint32_t id;
  std::uint32_t len;
};

class VhostFrontEnd {
 public:
  struct Ring {
    std::uint16_t num = 0;
    VRingDesc* desc = nullptr;
    VRingAvail* avail = nullptr;
    VRingUsed* used = nullptr;
    std::uint8_t* buffers = nullptr;  // num buffers of bufferSize bytes, one per descriptor
    std::uint16_t availIdx = 0;
    std::uint16_t usedSeen = 0;
    std::uint16_t nextDesc = 0;
    int kick = -1;
    int call = -1;
  };

  VhostFrontEnd(int sock, const FrontEndConfig& config = {});
  ~VhostFrontEnd();
  VhostFrontEnd(const VhostFrontEnd&) = delete;
  VhostFrontEnd& operator=(const VhostFrontEnd&) = delete;

  // Protocol messages.
  bool send(std::uint32_t request, const void* payload, std::uint32_t size, std::span<const int> fds = {},
            std::uint32_t flags = VHOST_USER_VERSION);
  bool receiveReply(std::uint32_t request, void* payload, std::uint32_t size, int timeoutMs = 3000);
  bool getU64(std::uint32_t request, std::uint64_t* value);
  bool setU64(std::uint32_t request, std::uint64_t value);
  bool sendMemTable();
  bool setupQueue(unsigned index, bool enable = false);
  /// Features, owner, memory table and both queues; true when every message went out.
  bool start(std::uint64_t features, bool protocolFeatures = false);

  // Guest memory.
  std::uint8_t* memory() const { return memory_; }
  size_t memorySize() const { return size_; }
  std::uint64_t gpa(const void* host) const;
  std::uint8_t* host(std::uint64_t gpa) const;
  int memoryFd() const { return memfd_; }
  const FrontEndConfig& config() const { return config_; }

  Ring& ring(unsigned q) { return rings_[q]; }
  std::uint8_t* buffer(unsigned q, std::uint16_t desc) {
    return rings_[q].buffers + size_t(desc) * config_.bufferSize;
  }

  /// Writes a chain into the next descriptors: out segments with their bytes, then writable
  /// segments of the given sizes; returns the head. Publishes it unless told not to.
  std::uint16_t post(unsigned q, const std::vector<std::vector<std::uint8_t>>& out,
                     const std::vector<std::uint32_t>& in = {}, bool publish = true);
  /// Appends head to the available ring and moves its index.
  void publish(unsigned q, std::uint16_t head);
  void kick(unsigned q);
  /// Used entries not seen yet; waits until count arrived or timeoutMs passed.
  std::vector<UsedEntry> waitUsed(unsigned q, size_t count, int timeoutMs = 3000);
  /// The first len bytes written into the chain at head.
  std::vector<std::uint8_t> readChain(unsigned q, std::uint16_t head, std::uint32_t len);

 private:
  int sock_;
  FrontEndConfig config_;
  int memfd_ = -1;
  std::uint8_t* memory_ = nullptr;
  size_t size_ = 0;
  Ring rings_[2];
};

/// A vmnet packet: the 12-byte virtio-net header (flags, gso_type, csum_start, csum_offset) and frame.
std::vector<std::uint8_t> vmnetPacket(const std::vector<std::uint8_t>& frame, std::uint8_t flags = 0,
                                      std::uint8_t gso = 0, std::uint16_t csumStart = 0,
                                      std::uint16_t csumOffset = 0);
/// An Ethernet frame of size bytes with a local EtherType and a counting payload.
std::vector<std::uint8_t> testFrame(size_t size, std::uint8_t seed = 0);

}  // namespace orq::sim
