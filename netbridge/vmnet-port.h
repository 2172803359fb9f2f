// The network worker: one object per process that bridges a guest's
// vhost-user virtio-net device (queue 0 receive, queue 1 transmit) to a vmnet
// interface, on one serial dispatch queue.
#pragma once

#include "dispatch/dispatch.h"
#include "vhost-user/vhost-user-engine.h"
#include "vmnet/vmnet.h"
#include "xpc/xpc.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace orq {

/// Start-up statuses sent on the control socket besides vmnet's own.
constexpr std::uint32_t kStatusReady = 0;
constexpr std::uint32_t kStatusIdentity = 1;
constexpr std::uint32_t kStatusFailure = VMNET_FAILURE;

constexpr std::uint64_t kDeviceFeatures = 1ull << 0 | 1ull << 1 | 1ull << 15;  // CSUM, GUEST_CSUM, MRG_RXBUF
constexpr int kMaxBatch = 32;
constexpr unsigned kMaxReceiveElements = 1024;

/// What deliver did with one received packet.
enum class Delivery {
  delivered,
  waiting,
  dropped
};

/// The guest elements of one receive round: popped from the ring in batches
/// ahead of the packets that fill them, handed out in ring order, and returned
/// to the used ring together when the round ends.
struct ReceiveRound {
  explicit ReceiveRound(VuVirtq* queue) : vq(queue) {}

  /// The writable segments of element k.
  const iovec* segments(unsigned k) const { return elements[k] ? elements[k]->in_sg : &buffers[k]; }
  unsigned segmentCount(unsigned k) const { return elements[k] ? elements[k]->in_num : 1; }

  VuVirtq* vq;  // the receive queue
  // Per element, in ring order: its head, its writable bytes, and the bytes
  // of the packet in it (its used entry's length), kept side by side so that
  // the used entries of the round are written from them in one pass. An
  // element of one writable buffer, the common one, is popped straight into
  // buffers, with no element of the engine's (null in elements); any other
  // keeps its element, to be freed.
  unsigned heads[kMaxReceiveElements];
  unsigned written[kMaxReceiveElements];
  std::uint64_t sizes[kMaxReceiveElements];
  VuVirtqElement* elements[kMaxReceiveElements];
  iovec buffers[kMaxReceiveElements];
  unsigned popped = 0;      // taken from the ring
  unsigned consumed = 0;    // holding delivered packets; the rest are given back
  unsigned prefetched = 0;  // whose buffers were asked for ahead of the copy
  bool held = false;        // whether any element is one of the engine's
};

class VmnetPort : public std::enable_shared_from_this<VmnetPort> {
 public:
  /// The engine's device state followed by the way back to the worker.
  struct Backend {
    VuDev dev;
    VmnetPort* port;
  };

  VmnetPort();
  ~VmnetPort();
  VmnetPort(const VmnetPort&) = delete;
  VmnetPort& operator=(const VmnetPort&) = delete;

  /// Queues the start sequence (takes over the reference to network) and returns at once.
  void start(xpc_object_t network, std::uint32_t ownerUID, std::uint32_t ownerGID);
  /// Sends the 4-byte big-endian start-up status; true when all 4 bytes went in one send.
  bool reply(std::uint32_t status);
  /// Sizes the packet slots from vmnet's limits; false when the packet size is out of range.
  bool configure(std::uint64_t maxPacketSize, std::uint64_t readMax, std::uint64_t writeMax);
  /// Brings up the vhost-user device, its control source and the packets-available callback.
  bool installBackend();
  void watch(int fd, vu_watch_cb callback, void* opaque);
  void unwatch(int fd);

  /// One transmit and one receive batch, re-queued while either has more work.
  void pump();
  /// One transmit batch; true when the transmit queue still holds elements.
  bool transmit();
  /// One receive batch; true when more receive work can be done now.
  bool receive();
  /// Copies one vmnet packet (12-byte header and frame, in a slot of the worker's) into the
  /// guest's receive buffers, taking them from round.
  Delivery deliver(std::uint8_t* data, std::uint64_t length, ReceiveRound& round);

  /// Records the first fatal error (and logs it); does not stop by itself.
  void fail(const char* message);
  /// The stop sequence: runs once, ends in releaseInterface.
  void stopOnQueue();
  /// Stops the vmnet interface and ends the process with the exit status.
  void releaseInterface();

  // Callbacks of the engine; each receives &backend.dev.
  static void panicBackend(VuDev* dev, const char* message);
  static void setWatch(VuDev* dev, int fd, int condition, vu_watch_cb callback, void* data);
  static void removeWatch(VuDev* dev, int fd);
  static std::uint64_t getFeatures(VuDev* dev);
  static void setFeatures(VuDev* dev, std::uint64_t features);
  static void queueStarted(VuDev* dev, int index, bool started);
  static void queueKick(VuDev* dev, int index);
  static const VuDevIface backendInterface;

  static VmnetPort* of(VuDev* dev) { return reinterpret_cast<Backend*>(dev)->port; }

  Backend backend{};
  bool mergeable = false;
  bool guestChecksum = false;
  bool hostChecksum = false;
  std::uint64_t headerLength = 0;
  dispatch_queue_t _queue = nullptr;
  std::map<int, dispatch_source_t> _watches;
  dispatch_source_t _controlSource;
  vmnet_network_ref _network = nullptr;
  interface_ref _interface = nullptr;
  int _control = 0;
  bool _started = false;
  bool _starting = false;
  bool _closed = false;
  bool _failed = false;
  bool _scheduled = false;
  // vmnet may hold packets: set by its packets-available event, cleared by a read that finds none.
  bool _packetsAvailable = true;
  // Elements each queue (receive, transmit) took since the worker last asked for its kicks.
  unsigned _sinceSleep[2] = {};
  std::uint64_t _maxPacket = 0;
  std::uint64_t _slotStride = 0;  // distance of packet slots in the storage, at least _maxPacket
  int _readBatch = 0;
  int _writeBatch = 0;
  int _rxIndex = 0;
  int _rxCount = 0;
  std::vector<std::uint8_t> _rxStorage;
  std::vector<std::uint8_t> _txStorage;
  vmpktdesc _rxPackets[kMaxBatch]{};
  iovec _rxVectors[kMaxBatch]{};

 private:
  void startOnQueue(xpc_object_t network, std::uint32_t ownerUID, std::uint32_t ownerGID);
  void interfaceStarted(vmnet_return_t status, xpc_object_t parameters, std::uint32_t ownerUID,
                        std::uint32_t ownerGID);
  bool queueUsable(VuVirtq* vq);
  bool moreWork(VuVirtq* vq, const std::function<bool()>& more, unsigned done);
  bool popReceiveElements(ReceiveRound& round);
  void endRound(ReceiveRound& round);
  unsigned gather(ReceiveRound& round, std::uint64_t need, Delivery* unfit);
  /// deliver for a packet that the round's next element does not hold whole in one segment:
  /// gathers the elements it spans. low and high are vmnet's header as two words.
  Delivery deliverGathered(std::uint64_t low, std::uint32_t high, const std::uint8_t* frame,
                           std::uint64_t plen, ReceiveRound& round);
  /// Delivers the packets of the read batch from index on that the round's elements hold whole,
  /// one each; returns the index of the first packet left to deliver.
  int deliverRun(int index, ReceiveRound& round);
  /// deliver, for the receive loop.
  Delivery deliverNext(std::uint8_t* data, std::uint64_t length, ReceiveRound& round);
  void giveBack(ReceiveRound& round, unsigned first);
  void freeElements(ReceiveRound& round, unsigned first, unsigned end);
};

}  // namespace orq
