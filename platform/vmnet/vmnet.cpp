/*
 * Carries packets between a caller and an in-memory peer, a packet socket or a tap device, behind
 * the vmnet calls. Creating a network parses its serialization into Settings; starting an
 * interface copies them and sets up the backing, and later calls consult that copy for the backing
 * and for scripted outcomes. Arrivals are signalled by a dispatch read source on the backing's
 * descriptor. It suspends itself at an event and is resumed by a following vmnet_read, so a caller
 * must read after an event to hear of more.
 */
#include "vmnet/vmnet-peer.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <memory>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

const char* const vmnet_allocate_mac_address_key = "vmnet_allocate_mac_address";
const char* const vmnet_enable_isolation_key = "vmnet_enable_isolation";
const char* const vmnet_enable_virtio_header_key = "vmnet_enable_virtio_header";
const char* const vmnet_max_packet_size_key = "vmnet_max_packet_size";
const char* const vmnet_read_max_packets_key = "vmnet_read_max_packets";
const char* const vmnet_write_max_packets_key = "vmnet_write_max_packets";

namespace {

enum class Backing {
  memory,
  socket,
  tap
};

constexpr size_t kVirtioHeader = 12;

// Numbers stay text until they are used, so that a value such as "absent" survives parsing and can
// drop a parameter at start.
struct Settings {
  Backing backing = Backing::memory;
  int fd = -1;
  std::string tap;
  std::string maxPacket = "1514", readMax = "32", writeMax = "32";
  // An empty string means that the outcome is not scripted and the real one applies.
  std::string start, startStatus, eventsStatus, stopStatus, readStatus, readCount, writeStatus;
};

// A missing key, an entry that is not data and an empty value all give an empty string, so callers
// treat the three alike.
std::string text(xpc_object_t dictionary, const char* key) {
  size_t length = 0;
  const void* bytes = xpc_dictionary_get_data(dictionary, key, &length);
  return bytes ? std::string(static_cast<const char*>(bytes), length) : std::string();
}

// Accepts only a whole decimal number: "32" gives 32, while "32x", " 32" and an empty string fail.
// On failure *value may be unset or hold the leading digits, so it must not be used.
bool number(const std::string& s, long long* value) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *value);
  return ec == std::errc() && end == s.data() + s.size();
}

// A scripted status, or fallback when none is given.
vmnet_return_t scripted(const std::string& s, vmnet_return_t fallback) {
  long long value;
  return number(s, &value) ? static_cast<vmnet_return_t>(value) : fallback;
}

}  // namespace

struct vmnet_network {
  Settings settings;
};

struct vmnet_interface {
  Settings settings;
  // A socket descriptor is the one named in the settings and stays open after the interface stops;
  // a tap descriptor is opened at start and closed at stop.
  int fd = -1;  // socket or tap; -1 for memory
  std::unique_ptr<orq::vmnet::MemoryPeer> peer;
  dispatch_source_t events;
  // Set when the source suspends itself for an event. Dispatch needs each resume to match a
  // suspend, so vmnet_read resumes only while this is set.
  bool eventsSuspended = false;
  bool farSideClosed = false;  // the packet socket reached its end: no event is worth waiting for

  int readyFd() const { return peer ? peer->readyFd() : fd; }
};

namespace orq::vmnet {

// The eventfd makes the queue of injected packets pollable, like a socket. It is non-blocking
// because read also drains it when nothing was injected and the counter is already zero.
MemoryPeer::MemoryPeer() : ready_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MemoryPeer::~MemoryPeer() {
  if (ready_ >= 0) close(ready_);
}

void MemoryPeer::inject(const void* packet, size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(packet);
  std::lock_guard lock(mutex_);
  pending_.emplace_back(p, p + size);
  // Signalled while the lock is held, so that a concurrent read cannot drain the counter between
  // the packet's arrival and its signal.
  std::uint64_t one = 1;
  (void)!::write(ready_, &one, sizeof one);
}

std::vector<std::vector<std::uint8_t>> MemoryPeer::takeWritten() {
  std::lock_guard lock(mutex_);
  return std::exchange(written_, {});
}

// Hooks run without the lock, so they may call inject or takeWritten. Otherwise packets leave in
// the order of injection, one for each descriptor.
vmnet_return_t MemoryPeer::read(vmpktdesc* packets, int* count) {
  if (readHook) return readHook(packets, count);
  std::lock_guard lock(mutex_);
  int n = 0;
  while (n < *count && !pending_.empty()) {
    const auto& packet = pending_.front();
    size_t copied = 0;
    for (std::uint32_t k = 0; k < packets[n].vm_pkt_iovcnt && copied < packet.size(); ++k) {
      // Fills the iovecs in turn: a 100-byte packet into iovecs of 12 and 60 bytes is copied as 12
      // and 60, and the remaining 28 bytes are dropped.
      size_t chunk = std::min(packets[n].vm_pkt_iov[k].iov_len, packet.size() - copied);
      std::memcpy(packets[n].vm_pkt_iov[k].iov_base, packet.data() + copied, chunk);
      copied += chunk;
    }
    // Reports the full length even when the iovecs were too small, so a size above their total
    // tells the caller of truncation. Set before pop_front, which destroys the packet.
    packets[n].vm_pkt_size = packet.size();
    pending_.pop_front();
    ++n;
  }
  // One read resets the whole eventfd counter, however many injections added to it. It must wait
  // until the queue is empty, or the packets left behind would raise no further event.
  if (pending_.empty()) {
    std::uint64_t drained;
    (void)!::read(ready_, &drained, sizeof drained);
  }
  *count = n;
  return VMNET_SUCCESS;
}

vmnet_return_t MemoryPeer::write(const vmpktdesc* packets, int count) {
  if (writeHook) return writeHook(packets, count);
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> packet;
    packet.reserve(packets[i].vm_pkt_size);
    for (std::uint32_t k = 0; k < packets[i].vm_pkt_iovcnt; ++k) {
      const auto* base = static_cast<const std::uint8_t*>(packets[i].vm_pkt_iov[k].iov_base);
      packet.insert(packet.end(), base, base + packets[i].vm_pkt_iov[k].iov_len);
    }
    // The iovecs may be larger than the packet: with 1526 bytes of iovecs and vm_pkt_size 80, the
    // first 80 bytes are kept. A vm_pkt_size above the iovec total adds nothing.
    packet.resize(std::min(packet.size(), packets[i].vm_pkt_size));
    written_.push_back(std::move(packet));
  }
  return VMNET_SUCCESS;
}

MemoryPeer* memoryPeer(interface_ref interface) {
  return interface ? interface->peer.get() : nullptr;
}

}  // namespace orq::vmnet

vmnet_network_ref vmnet_network_create_with_serialization(xpc_object_t serialization,
                                                          vmnet_return_t* status) {
  using namespace orq::vmnet;
  std::string create = text(serialization, kCreateStatusKey);
  // Leaves *status untouched, so the caller sees whatever it stored there before the call.
  if (create == "none") return nullptr;
  // Any other scripted value yields no network, even a success number: "1000" returns null with
  // VMNET_SUCCESS. Text that is not a number becomes VMNET_FAILURE.
  if (!create.empty()) {
    *status = scripted(create, VMNET_FAILURE);
    return nullptr;
  }
  Settings s;
  std::string backing = text(serialization, kBackingKey);
  if (backing == "socket") {
    long long fd;
    int type = 0;
    socklen_t length = sizeof type;
    // getsockopt also proves that the number is an open socket. Only types that keep message
    // boundaries pass, because one message carries one packet.
    if (!number(text(serialization, kFdKey), &fd) || fd < 0 || fd > INT32_MAX ||
        getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        (type != SOCK_SEQPACKET && type != SOCK_DGRAM)) {
      *status = VMNET_INVALID_ARGUMENT;
      return nullptr;
    }
    s.backing = Backing::socket;
    s.fd = static_cast<int>(fd);
  } else if (backing == "tap") {
    s.backing = Backing::tap;
    s.tap = text(serialization, kTapKey);
    // The name must leave room for its terminating zero in ifr_name, so with IFNAMSIZ at 16 the
    // longest is 15 characters.
    if (s.tap.empty() || s.tap.size() >= IFNAMSIZ) {
      *status = VMNET_INVALID_ARGUMENT;
      return nullptr;
    }
  } else if (!backing.empty() && backing != "memory") {
    *status = VMNET_INVALID_ARGUMENT;
    return nullptr;
  }
  // Keeps the default when the key is missing or empty; other text is stored unchecked, and start
  // leaves out what is not a number.
  auto pick = [&](const char* key, std::string& into) {
    std::string value = text(serialization, key);
    if (!value.empty()) into = value;
  };
  pick(kMaxPacketSizeKey, s.maxPacket);
  pick(kReadMaxPacketsKey, s.readMax);
  pick(kWriteMaxPacketsKey, s.writeMax);
  s.start = text(serialization, kStartKey);
  s.startStatus = text(serialization, kStartStatusKey);
  s.eventsStatus = text(serialization, kEventsStatusKey);
  s.stopStatus = text(serialization, kStopStatusKey);
  s.readStatus = text(serialization, kReadStatusKey);
  s.readCount = text(serialization, kReadCountKey);
  s.writeStatus = text(serialization, kWriteStatusKey);
  *status = VMNET_SUCCESS;
  return new vmnet_network{s};
}

void CFRelease(vmnet_network_ref network) {
  delete network;
}

namespace {

// Returns a non-blocking descriptor whose packets start with the 12-byte header, or -1.
int openTap(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  // IFF_NO_PI removes the tun driver's own 4-byte prefix, so that a packet begins directly with
  // the virtio-net header.
  request.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int header = kVirtioHeader;
  // The driver's default header is 10 bytes, so the size has to be set to 12 for frames to start
  // where callers expect them.
  if (ioctl(fd, TUNSETIFF, &request) != 0 || ioctl(fd, TUNSETVNETHDRSZ, &header) != 0) {
    close(fd);
    return -1;
  }
  // Up, so that the other side of the device sees what is written.
  int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control >= 0) {
    ifreq up{};
    // TUNSETIFF writes the device's actual name back into the request, which matters for a pattern
    // such as "tap%d". Failing to bring the device up is not an error: the descriptor is returned
    // all the same.
    std::memcpy(up.ifr_name, request.ifr_name, IFNAMSIZ);
    if (ioctl(control, SIOCGIFFLAGS, &up) == 0) {
      up.ifr_flags |= IFF_UP;
      ioctl(control, SIOCSIFFLAGS, &up);
    }
    close(control);
  }
  return fd;
}

}  // namespace

interface_ref vmnet_interface_start_with_network(vmnet_network_ref network, xpc_object_t options,
                                                 dispatch_queue_t queue, vmnet_start_handler_t handler) {
  if (!network || !queue || !handler || network->settings.start == "null") return nullptr;
  // Packets always carry the virtio-net header here: an interface without it is not offered.
  if (!options || !xpc_dictionary_get_bool(options, vmnet_enable_virtio_header_key)) return nullptr;
  auto* interface = new vmnet_interface;
  // A copy, so the network may be released while the interface is still in use.
  interface->settings = network->settings;
  vmnet_return_t status = scripted(interface->settings.startStatus, VMNET_SUCCESS);
  switch (interface->settings.backing) {
    case Backing::memory:
      interface->peer = std::make_unique<orq::vmnet::MemoryPeer>();
      break;
    case Backing::socket:
      interface->fd = interface->settings.fd;
      fcntl(interface->fd, F_SETFL, fcntl(interface->fd, F_GETFL) | O_NONBLOCK);
      break;
    case Backing::tap:
      interface->fd = openTap(interface->settings.tap);
      // A tap that cannot be opened overrides the scripted status. The interface is still
      // returned, and the failure reaches the caller through the handler.
      if (interface->fd < 0) status = VMNET_FAILURE;
      break;
  }
  xpc_object_t parameters = xpc_dictionary_create(nullptr, nullptr, 0);
  auto report = [&](const char* key, const std::string& value) {
    long long n;
    // A value that is not a number, such as "absent", leaves its key out of the parameters.
    if (number(value, &n)) xpc_dictionary_set_uint64(parameters, key, static_cast<std::uint64_t>(n));
  };
  report(vmnet_max_packet_size_key, interface->settings.maxPacket);
  report(vmnet_read_max_packets_key, interface->settings.readMax);
  report(vmnet_write_max_packets_key, interface->settings.writeMax);
  // The parameters live only until the handler returns; a handler that keeps them must retain
  // them.
  dispatch_async(queue, [handler = std::move(handler), status, parameters] {
    handler(status, parameters);
    xpc_release(parameters);
  });
  return interface;
}

vmnet_return_t vmnet_interface_set_event_callback(interface_ref interface, interface_event_t mask,
                                                  dispatch_queue_t queue, vmnet_event_handler_t handler) {
  if (!interface) return VMNET_INVALID_ARGUMENT;
  // The previous source is cancelled before anything is checked, so a call that then fails leaves
  // no handler registered.
  if (interface->events) {
    dispatch_source_cancel(interface->events);
    interface->events = nullptr;
  }
  if (!queue || !handler) return VMNET_SUCCESS;
  vmnet_return_t status = scripted(interface->settings.eventsStatus, VMNET_SUCCESS);
  if (status != VMNET_SUCCESS) return status;
  if (!(mask & VMNET_INTERFACE_PACKETS_AVAILABLE) || interface->readyFd() < 0) return VMNET_INVALID_ARGUMENT;
  dispatch_source_t source =
      dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, interface->readyFd(), 0, queue);
  if (!source) return VMNET_FAILURE;
  // An event says that packets arrived; it is not repeated until the reader came back for them.
  std::weak_ptr<dispatch_source_s> weak = source;
  // The source owns this handler, so a strong reference to the source in it would be a cycle that
  // keeps both alive. The suspension comes before the caller's handler so that a vmnet_read made
  // inside it finds the flag set and resumes the source.
  dispatch_source_set_event_handler(source, [interface, weak, handler = std::move(handler)] {
    if (auto s = weak.lock()) {
      dispatch_suspend(s);
      interface->eventsSuspended = true;
    }
    handler(VMNET_INTERFACE_PACKETS_AVAILABLE, nullptr);
  });
  interface->events = source;
  // Dispatch sources are created suspended and deliver nothing until this first resume.
  dispatch_resume(source);
  return VMNET_SUCCESS;
}

namespace {

// Reads one packet per descriptor until *count are filled or nothing is waiting; an empty queue is
// success with the count so far, possibly 0. On an error *count still tells how many packets were
// read before it.
vmnet_return_t readSocket(int fd, vmpktdesc* packets, int* count, bool tap, bool* ended) {
  int n = 0;
  while (n < *count) {
    ssize_t rc;
    if (tap) {
      rc = readv(fd, packets[n].vm_pkt_iov, static_cast<int>(packets[n].vm_pkt_iovcnt));
    } else {
      msghdr message{};
      message.msg_iov = packets[n].vm_pkt_iov;
      message.msg_iovlen = packets[n].vm_pkt_iovcnt;
      // MSG_TRUNC makes the result the datagram's real length even when the iovecs are shorter,
      // matching what the memory peer reports.
      rc = recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC);
    }
    if (rc < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      *count = n;
      return VMNET_FAILURE;
    }
    if (rc == 0 && !tap) {
      // The far side closed: nothing more will arrive, and the socket stays readable for good.
      *ended = true;
      break;
    }
    packets[n].vm_pkt_size = static_cast<size_t>(rc);
    ++n;
  }
  *count = n;
  return VMNET_SUCCESS;
}

vmnet_return_t writeSocket(int fd, const vmpktdesc* packets, int* count, bool tap) {
  int n = 0;
  for (; n < *count; ++n) {
    ssize_t rc;
    do {
      if (tap) {
        rc = writev(fd, packets[n].vm_pkt_iov, static_cast<int>(packets[n].vm_pkt_iovcnt));
      } else {
        msghdr message{};
        message.msg_iov = packets[n].vm_pkt_iov;
        message.msg_iovlen = packets[n].vm_pkt_iovcnt;
        // MSG_NOSIGNAL turns a closed far side into an EPIPE error instead of a SIGPIPE that would
        // end the process.
        rc = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      }
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      *count = n;
      // A full queue is told apart from a real failure so that the caller can retry from packet
      // *count: if the third of five does not fit, *count is 2.
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS ? VMNET_BUFFER_EXHAUSTED
                                                                         : VMNET_FAILURE;
    }
  }
  *count = n;
  return VMNET_SUCCESS;
}

}  // namespace

vmnet_return_t vmnet_read(interface_ref interface, vmpktdesc* packets, int* count) {
  if (!interface || !packets || !count || *count < 0) return VMNET_INVALID_ARGUMENT;
  const Settings& s = interface->settings;
  vmnet_return_t status;
  // A scripted status bypasses the backing, so waiting packets stay where they are.
  if (!s.readStatus.empty()) {
    *count = 0;
    status = scripted(s.readStatus, VMNET_FAILURE);
  } else if (interface->peer) {
    status = interface->peer->read(packets, count);
  } else {
    status = readSocket(interface->fd, packets, count, s.backing == Backing::tap, &interface->farSideClosed);
  }
  // The reader came back for packets: the next arrival is worth an event again.
  if (interface->events && interface->eventsSuspended && !interface->farSideClosed) {
    interface->eventsSuspended = false;
    dispatch_resume(interface->events);
  }
  long long forced;
  // Applied last, so it replaces the count of a real or a scripted read: read-status "1001" with
  // read-count "3" gives a failure that claims 3 packets.
  if (number(s.readCount, &forced)) *count = static_cast<int>(forced);
  return status;
}

vmnet_return_t vmnet_write(interface_ref interface, vmpktdesc* packets, int* count) {
  if (!interface || !packets || !count || *count < 0) return VMNET_INVALID_ARGUMENT;
  const Settings& s = interface->settings;
  // A scripted status sends nothing and leaves *count as the caller set it.
  if (!s.writeStatus.empty()) return scripted(s.writeStatus, VMNET_FAILURE);
  if (interface->peer) return interface->peer->write(packets, *count);
  return writeSocket(interface->fd, packets, count, s.backing == Backing::tap);
}

vmnet_return_t vmnet_stop_interface(interface_ref interface, dispatch_queue_t queue,
                                    vmnet_stop_handler_t handler) {
  if (!interface || !queue || !handler) return VMNET_INVALID_ARGUMENT;
  if (interface->events) dispatch_source_cancel(interface->events);
  // Copied because the block deletes the interface before it looks at the scripted status.
  std::string stop = interface->settings.stopStatus;
  if (interface->settings.backing == Backing::tap && interface->fd >= 0) close(interface->fd);
  // The event source's cancel block may still refer to the interface: free it on the queue.
  dispatch_async(queue, [interface, stop, handler = std::move(handler)] {
    delete interface;
    // With "never" the interface is still freed; only the completion call is left out.
    if (stop != "never") handler(scripted(stop, VMNET_SUCCESS));
  });
  return VMNET_SUCCESS;
}
