#include "netbridge/vmnet-port.h"

#include "netbridge/net-checksum.h"
#include "oslog/os-log.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace orq {
namespace {

// Virtio-net headers are little-endian, and read and written here as the processor's words.
static_assert(std::endian::native == std::endian::little);

constexpr size_t kVmnetHeader = 12;
constexpr size_t kEthernetHeader = 14;
constexpr std::uint8_t kNeedsChecksum = 1;
constexpr std::uint64_t kCacheLine = 64;

// A direction that took at least this many elements since it last slept
// sees a guest that sends or takes in bursts: before it sleeps again, it looks
// for this long, in which the next burst mostly comes. Sleeping costs more
// than that wait (the worker's wake-up, and the guest's kick), and a worker
// with little or no traffic still goes to sleep at once.
constexpr unsigned kBurst = 8;
constexpr std::chrono::microseconds kLinger{3};

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Sum of segment lengths; a sum that wraps counts as the largest value.
std::uint64_t segmentBytes(const iovec* iov, unsigned count) {
  std::uint64_t total = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (iov[i].iov_len > UINT64_MAX - total) return UINT64_MAX;
    total += iov[i].iov_len;
  }
  return total;
}

// Stores the finished checksum of a running sum big-endian at its field,
// whose two bytes may lie in different segments.
void storeChecksum(std::uint32_t running, std::uint8_t* high, std::uint8_t* low) {
  std::uint16_t sum = net_checksum_finish(running);
  if (sum == 0) sum = 0xFFFF;  // a zero would say there is no checksum
  *high = static_cast<std::uint8_t>(sum >> 8);
  *low = static_cast<std::uint8_t>(sum);
}

// Copies a packet into guest segments: its guest header from the worker's
// own copy, then the frame from the slot, completing on the way the checksum
// that covers the frame from sumFrom on, if it has one.
class PacketCopy {
 public:
  PacketCopy(const std::uint8_t* header, std::uint64_t headerLength, const std::uint8_t* frame,
             std::uint64_t sumFrom, std::uint64_t field)
      : header_(header), headerLength_(headerLength), frame_(frame), sumFrom_(sumFrom), field_(field) {}

  /// Copies the next length bytes into the segments, in order; empty segments are skipped.
  void into(const iovec* iov, unsigned count, std::uint64_t length) {
    for (unsigned i = 0; i < count && length; ++i) {
      std::uint64_t chunk = std::min<std::uint64_t>(iov[i].iov_len, length);
      if (chunk == 0) continue;
      piece(static_cast<std::uint8_t*>(iov[i].iov_base), chunk);
      length -= chunk;
    }
  }

  /// Stores the finished checksum in the guest's copy of its field.
  void finish() { storeChecksum(sum_, fieldHigh_, fieldLow_); }

 private:
  void piece(std::uint8_t* to, std::uint64_t length) {
    if (at_ < headerLength_) {
      std::uint64_t head = std::min(length, headerLength_ - at_);
      if (head == kVmnetHeader)
        std::memcpy(to, header_, kVmnetHeader);
      else
        std::memcpy(to, header_ + at_, head);
      to += head;
      length -= head;
      at_ += head;
    }
    if (!length) return;
    std::uint64_t at = at_ - headerLength_, plain = at < sumFrom_ ? std::min(length, sumFrom_ - at) : 0;
    if (plain) std::memcpy(to, frame_ + at, plain);
    if (length > plain)
      sum_ += net_checksum_copy_cont(static_cast<int>(length - plain), to + plain, frame_ + at + plain,
                                     static_cast<int>(at + plain - sumFrom_));
    if (field_ >= at && field_ - at < length) fieldHigh_ = to + (field_ - at);
    if (field_ + 1 >= at && field_ + 1 - at < length) fieldLow_ = to + (field_ + 1 - at);
    at_ += length;
  }

  const std::uint8_t* header_;
  std::uint64_t headerLength_;
  const std::uint8_t* frame_;
  std::uint64_t sumFrom_, field_;  // in the frame
  std::uint64_t at_ = 0;           // in the guest's bytes
  std::uint32_t sum_ = 0;
  std::uint8_t* fieldHigh_ = nullptr;
  std::uint8_t* fieldLow_ = nullptr;
};

// Elements whose buffers are asked for ahead of the copy into them: the guest
// touched those lines last, on another processor, and the copies of the
// packets in between hide the wait for them.
constexpr unsigned kPrefetchAhead = 8;

// Read slots whose first lines (header and the start of the frame) are asked
// for ahead of their delivery: a read batch of large packets is more than
// the first-level cache holds, so its first slots are no longer there.
constexpr int kSlotsAhead = 4;

// Asks for the lines of a read slot that hold its header and the start of its frame.
void prefetchSlot(const std::uint8_t* slot) {
  __builtin_prefetch(slot);
  __builtin_prefetch(slot + kCacheLine);
}

#if defined(__x86_64__)
// Write-intent prefetches need PRFCHW, which x86-64 processors of the last
// decade have; older ones would fault on the instruction.
bool havePrefetchForWrite() {
  unsigned a, b, c, d;
  return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & bit_PRFCHW);
}
const bool kHavePrefetchForWrite = havePrefetchForWrite();
#endif

// Asks for the line at p with the intent to write it.
void prefetchLineForWrite(const void* p) {
#if defined(__x86_64__)
  if (kHavePrefetchForWrite) {
    asm volatile("prefetchw %0" : : "m"(*static_cast<const std::uint8_t*>(p)));
    return;
  }
#endif
  __builtin_prefetch(p, 1);
}

// Asks for the first two lines of an element's buffer (where header and a
// small frame go) with the intent to write them.
[[gnu::always_inline]] inline void prefetchForWrite(const ReceiveRound& round, unsigned k) {
  if (!round.segmentCount(k)) return;
  const iovec& first = round.segments(k)[0];
  const auto* base = static_cast<const std::uint8_t*>(first.iov_base);
  if (first.iov_len) prefetchLineForWrite(base);
  if (first.iov_len > kCacheLine) prefetchLineForWrite(base + kCacheLine);
}

// Asks for the used-ring lines that the next count entries go to, and the
// one of the used index: the guest polls them, so each store would otherwise
// wait for its line to come back.
void prefetchUsed(const VuVirtq* vq, unsigned count) {
  constexpr unsigned kEntriesPerLine = kCacheLine / sizeof(VRingUsedElem);
  unsigned mask = vq->vring.num - 1;
  VRingUsedElem* ring = vq->vring.used->ring;
  prefetchLineForWrite(&vq->vring.used->idx);
  for (unsigned k = 0; k < count; k += kEntriesPerLine)
    prefetchLineForWrite(&ring[(vq->used_idx + k) & mask]);
  if (count) prefetchLineForWrite(&ring[(vq->used_idx + count - 1) & mask]);
}

[[gnu::always_inline]] inline void prefetchUpTo(ReceiveRound& round, unsigned end) {
  end = std::min(end, round.popped);
  for (; round.prefetched < end; ++round.prefetched) prefetchForWrite(round, round.prefetched);
}

}  // namespace

const VuDevIface VmnetPort::backendInterface = {
    .get_features = VmnetPort::getFeatures,
    .set_features = VmnetPort::setFeatures,
    .get_protocol_features = nullptr,
    .set_protocol_features = nullptr,
    .queue_set_started = VmnetPort::queueStarted,
};

VmnetPort::VmnetPort() : _queue(dispatch_queue_create("vnetbridge.worker", nullptr)) {
  backend.port = this;
}

VmnetPort::~VmnetPort() {
  dispatch_release(_queue);
}

void VmnetPort::start(xpc_object_t network, std::uint32_t ownerUID, std::uint32_t ownerGID) {
  auto self = shared_from_this();
  dispatch_async(_queue, [self, network, ownerUID, ownerGID] {
    self->startOnQueue(network, ownerUID, ownerGID);
    xpc_release(network);
  });
}

void VmnetPort::startOnQueue(xpc_object_t network, std::uint32_t ownerUID, std::uint32_t ownerGID) {
  vmnet_return_t status = VMNET_FAILURE;
  _network = vmnet_network_create_with_serialization(network, &status);
  // A start that fails here is a failure of the process too: its supervisor
  // sees it in the exit status as well as in the reply.
  if (!_network) {
    reply(status);
    _failed = true;
    stopOnQueue();
    return;
  }
  xpc_object_t options = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_bool(options, vmnet_allocate_mac_address_key, false);
  xpc_dictionary_set_bool(options, vmnet_enable_isolation_key, false);
  xpc_dictionary_set_bool(options, vmnet_enable_virtio_header_key, true);
  _starting = true;
  auto self = shared_from_this();
  _interface = vmnet_interface_start_with_network(
      _network, options, _queue, [self, ownerUID, ownerGID](vmnet_return_t result, xpc_object_t parameters) {
        self->interfaceStarted(result, parameters, ownerUID, ownerGID);
      });
  xpc_release(options);
  if (!_interface) {
    _starting = false;
    reply(kStatusFailure);
    _failed = true;
    stopOnQueue();
  }
}

void VmnetPort::interfaceStarted(vmnet_return_t result, xpc_object_t parameters, std::uint32_t ownerUID,
                                 std::uint32_t ownerGID) {
  _starting = false;
  if (_closed) {
    releaseInterface();
    return;
  }
  auto decide = [&]() -> std::uint32_t {
    if (result != VMNET_SUCCESS && result != 0) return result;
    if (ownerUID == 0) return kStatusIdentity;
    if (geteuid() == 0) {
      gid_t groups[1] = {ownerGID};
      if (setgroups(1, groups) != 0 || setgid(ownerGID) != 0 || setuid(ownerUID) != 0) return kStatusIdentity;
    }
    if (getuid() != ownerUID || geteuid() != ownerUID || getgid() != ownerGID || getegid() != ownerGID ||
        setuid(0) != -1)
      return kStatusIdentity;
    if (!parameters) return kStatusFailure;
    if (!configure(xpc_dictionary_get_uint64(parameters, vmnet_max_packet_size_key),
                   xpc_dictionary_get_uint64(parameters, vmnet_read_max_packets_key),
                   xpc_dictionary_get_uint64(parameters, vmnet_write_max_packets_key)))
      return kStatusFailure;
    return installBackend() ? kStatusReady : kStatusFailure;
  };
  std::uint32_t status = decide();
  bool sent = reply(status);
  if (status != kStatusReady || !sent) {
    _failed = true;
    stopOnQueue();
  }
}

bool VmnetPort::configure(std::uint64_t maxPacketSize, std::uint64_t readMax, std::uint64_t writeMax) {
  _readBatch = static_cast<int>(std::clamp<std::uint64_t>(readMax, 1, kMaxBatch));
  _writeBatch = static_cast<int>(std::clamp<std::uint64_t>(writeMax, 1, kMaxBatch));
  if (maxPacketSize < kEthernetHeader || maxPacketSize > 65536) return false;
  _maxPacket = maxPacketSize + kVmnetHeader;
  // Slots start on cache lines, an odd number of lines apart: slots of a size
  // near a multiple of the page would otherwise all fall into the same few
  // cache sets and evict each other within one batch.
  _slotStride = (_maxPacket + kCacheLine - 1) / kCacheLine * kCacheLine;
  if (_slotStride / kCacheLine % 2 == 0) _slotStride += kCacheLine;
  _rxStorage.assign(_slotStride * _readBatch, 0);
  _txStorage.assign(_slotStride * _writeBatch, 0);
  return true;
}

bool VmnetPort::reply(std::uint32_t status) {
  if (status != 0) os_log(OS_LOG_DEFAULT, "Network worker: startup failed: %u", status);
  std::uint8_t bytes[4] = {static_cast<std::uint8_t>(status >> 24), static_cast<std::uint8_t>(status >> 16),
                           static_cast<std::uint8_t>(status >> 8), static_cast<std::uint8_t>(status)};
  ssize_t sent;
  do sent = send(_control, bytes, sizeof bytes, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  return sent == sizeof bytes;
}

bool VmnetPort::installBackend() {
  if (!vu_init(&backend.dev, 2, _control, panicBackend, nullptr, setWatch, removeWatch, &backendInterface))
    return false;
  _started = true;
  int duplicate = dup(_control);
  if (duplicate < 0) return false;
  dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, duplicate, 0, _queue);
  if (!source) {
    close(duplicate);
    return false;
  }
  _controlSource = source;
  std::weak_ptr<VmnetPort> weak = shared_from_this();
  dispatch_source_set_event_handler(source, [weak] {
    auto self = weak.lock();
    if (!self || self->_closed) return;
    if (vu_dispatch(&self->backend.dev))
      self->pump();
    else
      self->stopOnQueue();
  });
  dispatch_source_set_cancel_handler(source, [duplicate] { close(duplicate); });
  dispatch_resume(source);
  vmnet_return_t status = vmnet_interface_set_event_callback(_interface, VMNET_INTERFACE_PACKETS_AVAILABLE,
                                                             _queue, [weak](interface_event_t, xpc_object_t) {
                                                               if (auto self = weak.lock()) {
                                                                 self->_packetsAvailable = true;
                                                                 self->pump();
                                                               }
                                                             });
  return status == VMNET_SUCCESS;
}

void VmnetPort::watch(int fd, vu_watch_cb callback, void* opaque) {
  unwatch(fd);
  int duplicate = dup(fd);
  if (duplicate < 0) {
    fail("Duplicate notifier");
    return;
  }
  dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, duplicate, 0, _queue);
  if (!source) {
    close(duplicate);
    fail("Create notifier source");
    return;
  }
  _watches[fd] = source;
  std::weak_ptr<VmnetPort> weakPort = shared_from_this();
  std::weak_ptr<dispatch_source_s> weakSource = source;
  dispatch_source_set_event_handler(source, [weakPort, weakSource, fd, callback, opaque] {
    auto self = weakPort.lock();
    auto me = weakSource.lock();
    if (!self || !me || self->_closed) return;
    auto it = self->_watches.find(fd);
    if (it == self->_watches.end() || it->second != me) return;
    callback(&self->backend.dev, VU_WATCH_IN, opaque);
    self->pump();
  });
  dispatch_source_set_cancel_handler(source, [duplicate] { close(duplicate); });
  dispatch_resume(source);
}

void VmnetPort::unwatch(int fd) {
  auto it = _watches.find(fd);
  if (it == _watches.end()) return;
  dispatch_source_t source = std::move(it->second);
  _watches.erase(it);
  dispatch_source_cancel(source);
}

void VmnetPort::panicBackend(VuDev* dev, const char* message) {
  of(dev)->fail(message);
}

void VmnetPort::setWatch(VuDev* dev, int fd, int condition, vu_watch_cb callback, void* data) {
  if (condition == VU_WATCH_IN)
    of(dev)->watch(fd, callback, data);
  else
    of(dev)->fail("Unsupported notifier events");
}

void VmnetPort::removeWatch(VuDev* dev, int fd) {
  of(dev)->unwatch(fd);
}

std::uint64_t VmnetPort::getFeatures(VuDev*) {
  return kDeviceFeatures;
}

void VmnetPort::setFeatures(VuDev* dev, std::uint64_t features) {
  VmnetPort* self = of(dev);
  self->mergeable = (features >> 15) & 1;
  self->guestChecksum = (features >> 1) & 1;
  self->hostChecksum = features & 1;
  self->headerLength = (features >> 15) & 1 || (features >> 32) & 1 ? 12 : 10;
}

void VmnetPort::queueStarted(VuDev* dev, int index, bool started) {
  VuVirtq* vq = vu_get_queue(dev, index);
  if (vq) vu_set_queue_handler(dev, vq, started ? queueKick : nullptr);
}

void VmnetPort::queueKick(VuDev*, int) {}

void VmnetPort::fail(const char* message) {
  if (_failed) return;
  os_log(OS_LOG_DEFAULT, "Network worker: %s", message);
  _failed = true;
}

void VmnetPort::stopOnQueue() {
  if (_closed) return;
  _closed = true;
  if (_controlSource) {
    dispatch_source_cancel(_controlSource);
    _controlSource = nullptr;
  }
  if (_started) {
    vu_deinit(&backend.dev);
    _started = false;
  } else if (_control >= 0) {
    close(_control);
  }
  _control = -1;
  releaseInterface();
}

void VmnetPort::releaseInterface() {
  if (_starting) return;
  if (_interface) {
    vmnet_interface_set_event_callback(_interface, VMNET_INTERFACE_PACKETS_AVAILABLE, nullptr, nullptr);
    auto self = shared_from_this();
    vmnet_return_t status = vmnet_stop_interface(_interface, _queue, [self](vmnet_return_t result) {
      if (result != VMNET_SUCCESS)
        os_log(OS_LOG_DEFAULT, "Network worker: vmnet cleanup failed: %u", static_cast<unsigned>(result));
      if (self->_network) {
        CFRelease(self->_network);
        self->_network = nullptr;
      }
      exit(self->_failed ? 1 : 0);
    });
    _interface = nullptr;
    if (status == VMNET_SUCCESS) {
      dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 3 * std::int64_t(NSEC_PER_SEC)), _queue,
                     [self] { exit(self->_failed ? 1 : 0); });
      return;
    }
    os_log(OS_LOG_DEFAULT, "Network worker: vmnet cleanup not scheduled: %u", static_cast<unsigned>(status));
  }
  if (_network) {
    CFRelease(_network);
    _network = nullptr;
  }
  exit(_failed ? 1 : 0);
}

bool VmnetPort::queueUsable(VuVirtq* vq) {
  VuDev* dev = &backend.dev;
  return vq && vu_queue_started(dev, vq) && vu_queue_enabled(dev, vq) && vq->kick_fd >= 0 &&
         vq->call_fd >= 0 && vq->vring.desc && vq->vring.avail && vq->vring.used;
}

// Guest notifications stay off while a direction has work, from batch to
// batch: the pump comes back by itself. A direction that runs out of what the
// guest gives it turns them on before it answers no, and looks again: buffers
// added before the guest saw the change come in now, later ones with a kick.
// After a burst it first looks a little longer (kLinger), with kicks still
// off. done is how many elements the direction's last batch took.
bool VmnetPort::moreWork(VuVirtq* vq, const std::function<bool()>& more, unsigned done) {
  unsigned& taken = _sinceSleep[vq - backend.dev.vq];
  taken += done;
  if (_failed) return false;
  if (more()) return true;
  if (taken >= kBurst) {
    auto until = std::chrono::steady_clock::now() + kLinger;
    do {
      if (more()) return !_failed;
    } while (std::chrono::steady_clock::now() < until);
  }
  taken = 0;
  vu_queue_set_notification(&backend.dev, vq, 1);
  return !_failed && more();
}

void VmnetPort::pump() {
  if (_closed || !_started) return;
  if (_failed) {
    stopOnQueue();
    return;
  }
  bool more = transmit();
  if (_failed) {
    stopOnQueue();
    return;
  }
  more = receive() || more;
  if (_failed) {
    stopOnQueue();
    return;
  }
  if (!more || _scheduled) return;
  _scheduled = true;
  std::weak_ptr<VmnetPort> weak = shared_from_this();
  dispatch_async(_queue, [weak] {
    if (auto self = weak.lock()) {
      self->_scheduled = false;
      self->pump();
    }
  });
}

bool VmnetPort::transmit() {
  VuDev* dev = &backend.dev;
  VuVirtq* vq = vu_get_queue(dev, 1);
  auto pending = [&] { return !vu_queue_empty(dev, vq); };
  if (!queueUsable(vq) || !moreWork(vq, pending, 0)) return false;
  vu_queue_set_notification(dev, vq, 0);
  void* elements[kMaxBatch];
  // The header is judged and sent from a copy the guest cannot change while it is in use.
  std::uint8_t headers[kMaxBatch][kVmnetHeader];
  iovec vectors[kMaxBatch][2];
  vmpktdesc packets[kMaxBatch];
  unsigned limit = std::min<unsigned>(_writeBatch, vq->vring.num);
  unsigned i = vu_queue_pop_batch(dev, vq, sizeof(VuVirtqElement), elements, limit);
  // The guest wrote the headers on another processor: ask for all of them
  // before judging the first.
  VuVirtqElement* popped[kMaxBatch];
  for (unsigned k = 0; k < i; ++k) {
    popped[k] = static_cast<VuVirtqElement*>(elements[k]);
    if (popped[k]->out_num) __builtin_prefetch(popped[k]->out_sg[0].iov_base);
  }
  prefetchUsed(vq, i);
  unsigned j = 0;
  for (unsigned k = 0; k < i; ++k) {
    const VuVirtqElement* element = popped[k];
    std::uint64_t total = segmentBytes(element->out_sg, element->out_num);
    if (total < headerLength + kEthernetHeader || total - headerLength > _maxPacket - kVmnetHeader) continue;
    const std::uint8_t* header;
    if (element->out_num == 1 && headerLength == kVmnetHeader) {
      const auto* base = static_cast<const std::uint8_t*>(element->out_sg[0].iov_base);
      std::memcpy(headers[j], base, kVmnetHeader);
      header = headers[j];
      vectors[j][0] = {headers[j], kVmnetHeader};
      vectors[j][1] = {const_cast<std::uint8_t*>(base) + kVmnetHeader, total - kVmnetHeader};
      packets[j] = {total, vectors[j], 2, 0};
    } else {
      // The guest's bytes are copied so that the frame lands at offset 12; a
      // shorter guest header is then moved to the front and widened with zeros.
      std::uint8_t* slot = _txStorage.data() + j * _slotStride;
      std::uint64_t at = kVmnetHeader - headerLength;
      for (unsigned s = 0; s < element->out_num; ++s) {
        const iovec& segment = element->out_sg[s];
        if (segment.iov_len) std::memcpy(slot + at, segment.iov_base, segment.iov_len);
        at += segment.iov_len;
      }
      if (headerLength < kVmnetHeader) {
        std::memmove(slot, slot + kVmnetHeader - headerLength, headerLength);
        std::memset(slot + headerLength, 0, kVmnetHeader - headerLength);
        total += kVmnetHeader - headerLength;
      }
      header = slot;
      vectors[j][0] = {slot, total};
      packets[j] = {total, vectors[j], 1, 0};
    }
    std::uint8_t flags = header[0], gso = header[1];
    if (gso != 0 || flags > kNeedsChecksum) continue;
    if (flags == kNeedsChecksum &&
        (!hostChecksum || std::uint64_t(le16(header + 6)) + le16(header + 8) + 2 > total - kVmnetHeader))
      continue;
    ++j;
  }
  if (j > 0 && !_failed) {
    int count = static_cast<int>(j);
    vmnet_return_t status = vmnet_write(_interface, packets, &count);
    if (status != VMNET_SUCCESS && status != VMNET_INVALID_ARGUMENT && status != VMNET_PACKET_TOO_BIG &&
        status != VMNET_BUFFER_EXHAUSTED)
      fail("Write vmnet interface");
  }
  // Every element goes back, after the write: those sent without a copy were in use until now.
  static constexpr unsigned kNothingWritten[kMaxBatch] = {};
  vu_queue_fill_free_batch(dev, vq, popped, kNothingWritten, i);
  if (i > 0) {
    vu_queue_flush(dev, vq, i);
    vu_queue_notify(dev, vq);
  }
  return moreWork(vq, pending, i);
}

bool VmnetPort::receive() {
  VuDev* dev = &backend.dev;
  VuVirtq* vq = vu_get_queue(dev, 0);
  // vmnet said it had nothing and has not said otherwise since: a read would
  // only find nothing again, and the guest's buffers are not needed yet.
  if (_rxIndex == _rxCount && !_packetsAvailable) return false;
  auto offered = [&] { return !vu_queue_empty(dev, vq); };
  if (!queueUsable(vq) || !moreWork(vq, offered, 0)) return false;
  if (_rxIndex == _rxCount) {
    for (int i = 0; i < _readBatch; ++i) {
      _rxVectors[i] = {_rxStorage.data() + i * _slotStride, _maxPacket};
      _rxPackets[i] = {_maxPacket, &_rxVectors[i], 1, 0};
    }
    _rxIndex = 0;
    _rxCount = _readBatch;
    vmnet_return_t status = vmnet_read(_interface, _rxPackets, &_rxCount);
    if (status != VMNET_SUCCESS || _rxCount < 0 || _rxCount > _readBatch) {
      _rxCount = 0;
      fail("Read vmnet interface");
      return false;
    }
    // Nothing to deliver: the packets-available event wakes the worker, not
    // the guest, so its notifications can stay as they are.
    if (_rxCount == 0) {
      _packetsAvailable = false;
      return false;
    }
  }
  ReceiveRound round(vq);
  bool blocked = false;
  vu_queue_set_notification(dev, vq, 0);
  prefetchUsed(vq, std::min<unsigned>(_rxCount - _rxIndex, vq->vring.num));
  // Read once for the batch: deliver changes none of them.
  const int count = _rxCount;
  const unsigned ringSize = vq->vring.num;
  const std::uint64_t stride = _slotStride, largest = _maxPacket;
  std::uint8_t* const slots = _rxStorage.data();
  for (int k = _rxIndex; k < std::min(_rxIndex + kSlotsAhead, count); ++k) prefetchSlot(slots + k * stride);
  while (_rxIndex < count) {
    if (round.consumed >= ringSize || _failed) break;
    // Most packets go in a run of their own; what the run leaves, the loop takes one at a time.
    _rxIndex = deliverRun(_rxIndex, round);
    if (_rxIndex >= count || round.consumed >= ringSize) break;
    if (_rxIndex + kSlotsAhead < count) prefetchSlot(slots + (_rxIndex + kSlotsAhead) * stride);
    std::uint64_t size = _rxPackets[_rxIndex].vm_pkt_size;
    if (size < kVmnetHeader + kEthernetHeader || size > largest) {
      ++_rxIndex;
      continue;
    }
    Delivery result = deliverNext(slots + _rxIndex * stride, size, round);
    if (result == Delivery::waiting) {
      blocked = true;
      break;
    }
    ++_rxIndex;
  }
  unsigned done = round.consumed;
  endRound(round);
  if (blocked) {
    // More work exactly when the guest already offers room for the pending packet.
    std::uint64_t pending = _rxPackets[_rxIndex].vm_pkt_size;
    auto room = static_cast<unsigned>(pending + headerLength - kVmnetHeader);
    auto roomOffered = [&] { return vu_queue_avail_bytes(dev, vq, room, 0); };
    return moreWork(vq, roomOffered, done);
  }
  return moreWork(vq, offered, done);
}

// Takes the next available elements into round: as many as the packets still
// to deliver in this read batch would take one each, as far as round holds.
// Single writable buffers come straight into the round's arrays; the first
// chain of another form comes as an element of its own, and ends the batch.
bool VmnetPort::popReceiveElements(ReceiveRound& round) {
  constexpr unsigned kBatch = 64;
  unsigned want = std::clamp<unsigned>(_rxCount - _rxIndex, 1, kBatch);
  want = std::min(want, kMaxReceiveElements - round.popped);
  if (want == 0) return false;
  const unsigned at = round.popped;
  unsigned got = vu_queue_pop_writable(&backend.dev, round.vq, round.heads + at, round.buffers + at, want);
  for (unsigned k = at; k < at + got; ++k) round.elements[k] = nullptr;
  round.popped += got;
  if (got == want) return true;
  void* element;
  if (vu_queue_pop_batch(&backend.dev, round.vq, sizeof(VuVirtqElement), &element, 1) == 0) return got > 0;
  round.held = true;
  round.elements[round.popped] = static_cast<VuVirtqElement*>(element);
  round.heads[round.popped] = round.elements[round.popped]->index;
  ++round.popped;
  return true;
}

// Gives the engine's elements among round's elements first to end - 1 back to its pool.
void VmnetPort::freeElements(ReceiveRound& round, unsigned first, unsigned end) {
  if (!round.held) return;
  for (unsigned k = first; k < end; ++k)
    if (round.elements[k]) vu_queue_element_free(&backend.dev, round.vq, round.elements[k]);
}

// Elements the round did not fill go back to the ring (they are the last
// popped); the filled ones go to the used ring in one pass and one index store.
void VmnetPort::endRound(ReceiveRound& round) {
  VuDev* dev = &backend.dev;
  VuVirtq* vq = round.vq;
  unsigned unused = round.popped - round.consumed;
  if (unused) {
    vu_queue_rewind(dev, vq, unused);
    freeElements(round, round.consumed, round.popped);
    round.popped = round.prefetched = round.consumed;
  }
  vu_queue_fill_heads(dev, vq, round.heads, round.written, round.consumed);
  freeElements(round, 0, round.consumed);
  if (round.consumed) {
    vu_queue_flush(dev, vq, round.consumed);
    vu_queue_notify(dev, vq);
  }
  round.consumed = 0;
}

// Elements from first on go back to the ring with the rest of the round's unused ones.
void VmnetPort::giveBack(ReceiveRound& round, unsigned first) {
  VuDev* dev = &backend.dev;
  vu_queue_rewind(dev, round.vq, round.popped - first);
  freeElements(round, first, round.popped);
  round.popped = round.prefetched = first;
}

// Takes from the round the elements a packet of need guest bytes spans, from
// round.consumed on, and returns how many; 0 when the packet does not go
// now, with *unfit saying what becomes of it.
unsigned VmnetPort::gather(ReceiveRound& round, std::uint64_t need, Delivery* unfit) {
  VuVirtq* vq = round.vq;
  // Most elements one packet may span: an absolute bound, and the part of the ring this round has left.
  unsigned cap = std::min<unsigned>(kMaxReceiveElements, vq->vring.num);
  unsigned first = round.consumed;
  unsigned room = vq->vring.num > first ? vq->vring.num - first : 0;
  unsigned n = 0;
  std::uint64_t total = 0;
  while (total < need) {
    if (n >= cap || n >= room || _failed) break;
    if (first + n == round.popped && !popReceiveElements(round)) break;
    std::uint64_t size = round.sizes[first + n] =
        segmentBytes(round.segments(first + n), round.segmentCount(first + n));
    ++n;
    if (size == 0 || size > UINT64_MAX - total) {
      fail("Invalid receive element size");
      break;
    }
    total += size;
    if (!mergeable) break;
  }
  if (!_failed && total >= need && round.sizes[first] >= headerLength) return n;
  *unfit = Delivery::waiting;
  if (n == 0) return 0;
  bool firstHoldsHeader = round.sizes[first] >= headerLength;
  giveBack(round, first);
  if (!_failed && mergeable && firstHoldsHeader) {
    // With every element a packet may ever span already taken, the packet
    // cannot fit: waiting would retry it for as long as the guest offers room.
    if (n >= cap) *unfit = Delivery::dropped;
    return 0;
  }
  fail("Receive buffer too small");
  return 0;
}

namespace {

// The guest's copy of a packet's header, from vmnet's: a guest without
// GUEST_CSUM takes only complete checksums, so the one a NEEDS_CSUM packet
// asks for is to be finished while the frame is copied, over the frame from
// *sumFrom on, into the field at *field (both plen when there is none).
// False when the field does not lie inside the frame.
[[gnu::always_inline]] inline bool guestHeader(bool guestChecksum, std::uint64_t plen, unsigned buffers,
                                               std::uint64_t& low, std::uint32_t& high,
                                               std::uint64_t* sumFrom, std::uint64_t* field) {
  *sumFrom = *field = plen;
  if (!guestChecksum) {
    if (low & kNeedsChecksum) {
      std::uint64_t start = static_cast<std::uint16_t>(low >> 48), offset = static_cast<std::uint16_t>(high);
      if (plen < start || plen - start < offset || plen - start - offset < 2) return false;
      *sumFrom = start;
      *field = start + offset;
    }
    low &= ~(0xFFull | 0xFFFFull << 48);  // flags and csum_start
    high &= ~0xFFFFu;                     // csum_offset
  }
  high = (high & 0xFFFF) | static_cast<std::uint32_t>(buffers) << 16;  // num_buffers
  return true;
}

// Header and frame into one segment that holds them: plain copies, the part a
// checksum covers copied and summed in one pass.
[[gnu::always_inline]] inline void copyWhole(std::uint8_t* to, std::uint64_t low, std::uint32_t high,
                                             std::uint64_t headerLength, const std::uint8_t* frame,
                                             std::uint64_t plen, std::uint64_t sumFrom, std::uint64_t field) {
  std::uint8_t header[kVmnetHeader];
  std::memcpy(header, &low, sizeof low);
  std::memcpy(header + sizeof low, &high, sizeof high);
  if (headerLength == kVmnetHeader)
    std::memcpy(to, header, kVmnetHeader);
  else
    std::memcpy(to, header, headerLength);
  std::uint8_t* guestFrame = to + headerLength;
  // The bytes before a checksum's range, the Ethernet and IP headers, go as
  // one block of fixed size (what follows them is copied again, alike, with
  // the sum) rather than through a call for a few dozen bytes.
  constexpr std::uint64_t kHeaders = 64;
  if (sumFrom < plen && sumFrom <= kHeaders && plen >= kHeaders)
    std::memcpy(guestFrame, frame, kHeaders);
  else
    std::memcpy(guestFrame, frame, sumFrom);
  if (sumFrom < plen) {
    std::uint32_t sum =
        net_checksum_copy_cont(static_cast<int>(plen - sumFrom), guestFrame + sumFrom, frame + sumFrom, 0);
    storeChecksum(sum, guestFrame + field, guestFrame + field + 1);
  }
}

}  // namespace

// The packets of a read batch that the round's elements already popped hold
// whole, one each, in their one buffer: delivered from index on, in a loop
// of their own, until the first packet that is not one of them (or the
// round's bounds) is reached; returns its index. The guest's settings are
// fixed for the batch and taken as constants (kGuestChecksum, kHeader). A
// packet the run leaves (skipped, refused, or needing the gathering) is
// judged again by deliver, which reports what is wrong with it.
template <bool kGuestChecksum, std::uint64_t kHeader>
int deliverDirect(const vmpktdesc* packets, std::uint8_t* slots, std::uint64_t stride, std::uint64_t largest,
                  int index, int count, unsigned ringSize, ReceiveRound& round) {
  const unsigned first = round.consumed, popped = round.popped, end = std::min(popped, ringSize);
  if (index >= count || first >= end) return index;
  // One count for the run's bounds, and pointers that step through the slots and the round.
  const unsigned n = std::min<unsigned>(static_cast<unsigned>(count - index), end - first);
  const unsigned slotsAhead = static_cast<unsigned>(std::max(count - index - kSlotsAhead, 0));
  const std::uint8_t* data = slots + static_cast<std::uint64_t>(index) * stride;
  const vmpktdesc* packet = packets + index;
  unsigned prefetched = round.prefetched, k = 0;
  for (; k < n; ++k, data += stride, ++packet) {
    const unsigned at = first + k;
    if (k < slotsAhead) prefetchSlot(data + kSlotsAhead * stride);
    std::uint64_t size = packet->vm_pkt_size;
    if (size < kVmnetHeader + kEthernetHeader || size > largest) break;
    std::uint64_t low;
    std::uint32_t high;
    std::memcpy(&low, data, sizeof low);
    std::memcpy(&high, data + sizeof low, sizeof high);
    if (static_cast<std::uint8_t>(low >> 8) != 0) break;  // gso_type
    std::uint64_t plen = size - kVmnetHeader, need = kHeader + plen;
    if (round.elements[at] || round.buffers[at].iov_len < need) break;
    std::uint64_t sumFrom, field;
    if (!guestHeader(kGuestChecksum, plen, 1, low, high, &sumFrom, &field)) break;
    // One element further each packet: the run starts with the next ones asked for already.
    if (unsigned ahead = at + kPrefetchAhead; ahead < popped && prefetched <= ahead) {
      prefetchForWrite(round, ahead);
      prefetched = ahead + 1;
    }
    copyWhole(static_cast<std::uint8_t*>(round.buffers[at].iov_base), low, high, kHeader, data + kVmnetHeader,
              plen, sumFrom, field);
    round.written[at] = static_cast<unsigned>(need);
  }
  round.consumed = first + k;
  round.prefetched = std::max(round.prefetched, prefetched);
  return index + static_cast<int>(k);
}

int VmnetPort::deliverRun(int index, ReceiveRound& round) {
  auto run = [&](auto direct) {
    return direct(_rxPackets, _rxStorage.data(), _slotStride, _maxPacket, index, _rxCount,
                  round.vq->vring.num, round);
  };
  // The header is 12 bytes with MRG_RXBUF or VERSION_1, else 10.
  if (headerLength == kVmnetHeader)
    return guestChecksum ? run(deliverDirect<true, kVmnetHeader>) : run(deliverDirect<false, kVmnetHeader>);
  if (headerLength == 10) return guestChecksum ? run(deliverDirect<true, 10>) : run(deliverDirect<false, 10>);
  return index;
}

Delivery VmnetPort::deliver(std::uint8_t* data, std::uint64_t length, ReceiveRound& round) {
  return deliverNext(data, length, round);
}

// Inlined into the receive loop, which calls it for every packet: the round's
// state stays in registers from one packet to the next.
[[gnu::always_inline]] inline Delivery VmnetPort::deliverNext(std::uint8_t* data, std::uint64_t length,
                                                              ReceiveRound& round) {
  // The header is taken and rewritten as two words: stored and loaded whole,
  // its bytes never wait on stores of another width.
  std::uint64_t low;
  std::uint32_t high;
  std::memcpy(&low, data, sizeof low);
  std::memcpy(&high, data + sizeof low, sizeof high);
  if (static_cast<std::uint8_t>(low >> 8) != 0) {  // gso_type
    fail("Unexpected segmentation offload header");
    return Delivery::waiting;
  }
  std::uint8_t* frame = data + kVmnetHeader;
  std::uint64_t plen = length - kVmnetHeader;
  std::uint64_t need = headerLength + plen;
  unsigned first = round.consumed;
  // Most packets: the next element the round holds is one segment with room
  // for all of the packet, and so for the header, and neither empty nor of a
  // wrapping size: all that gathering would take, and judge, for it. The
  // round's bounds (a ring's worth of elements, no failure) are judged by
  // receive once per packet before it calls here.
  // The round's first packet, and one past what the round took ahead, pop
  // their elements here, so that they too can take this path.
  if ((first >= round.popped && !popReceiveElements(round)) || round.elements[first] ||
      round.buffers[first].iov_len < need)
    return deliverGathered(low, high, frame, plen, round);
  std::uint64_t sumFrom, field;
  if (!guestHeader(guestChecksum, plen, 1, low, high, &sumFrom, &field)) {
    giveBack(round, first);
    fail("Invalid receive checksum header");
    return Delivery::waiting;
  }
  prefetchUpTo(round, first + 1 + kPrefetchAhead);
  copyWhole(static_cast<std::uint8_t*>(round.buffers[first].iov_base), low, high, headerLength, frame, plen,
            sumFrom, field);
  round.written[first] = static_cast<unsigned>(need);
  round.consumed = first + 1;
  return Delivery::delivered;
}

// Out of line, so that the common delivery above carries none of its state.
[[gnu::noinline]] Delivery VmnetPort::deliverGathered(std::uint64_t low, std::uint32_t high,
                                                      const std::uint8_t* frame, std::uint64_t plen,
                                                      ReceiveRound& round) {
  std::uint64_t need = headerLength + plen;
  unsigned first = round.consumed;
  Delivery unfit;
  unsigned n = gather(round, need, &unfit);
  if (n == 0) return unfit;
  std::uint64_t sumFrom, field;
  if (!guestHeader(guestChecksum, plen, n, low, high, &sumFrom, &field)) {
    giveBack(round, first);
    fail("Invalid receive checksum header");
    return Delivery::waiting;
  }
  prefetchUpTo(round, first + n + kPrefetchAhead);
  if (n == 1 && round.segmentCount(first) == 1) {
    // One element of one segment, which holds need bytes (as total does).
    copyWhole(static_cast<std::uint8_t*>(round.segments(first)[0].iov_base), low, high, headerLength, frame,
              plen, sumFrom, field);
    round.written[first] = static_cast<unsigned>(need);
    round.consumed = first + 1;
    return Delivery::delivered;
  }
  std::uint8_t header[kVmnetHeader];
  std::memcpy(header, &low, sizeof low);
  std::memcpy(header + sizeof low, &high, sizeof high);
  PacketCopy copy(header, headerLength, frame, sumFrom, field);
  std::uint64_t copied = 0;
  for (unsigned k = first; k < first + n; ++k) {
    std::uint64_t chunk = std::min(round.sizes[k], need - copied);
    copy.into(round.segments(k), round.segmentCount(k), chunk);
    round.written[k] = static_cast<unsigned>(chunk);
    copied += chunk;
  }
  if (sumFrom < plen) copy.finish();
  round.consumed = first + n;
  return Delivery::delivered;
}

}  // namespace orq
