/*
 * Plays the guest side of vhost-user: it lays out two split rings and their buffers in one shared
 * memfd mapping, describes them to the back end over a socket, and then exchanges descriptor
 * chains with it. start must succeed before traffic can flow. After that post fills descriptors,
 * publish makes a chain visible, kick signals the back end, waitUsed collects completions and
 * readChain copies out what was written. The free-running indices in each Ring are private copies,
 * so they do not depend on what the shared memory holds.
 */
#include "sim/netbridge/vhost-front-end.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orq::sim {
namespace {

size_t alignUp(size_t v, size_t a) {
  return (v + a - 1) / a * a;
}

}  // namespace

VhostFrontEnd::VhostFrontEnd(int sock, const FrontEndConfig& config) : sock_(sock), config_(config) {
  size_t num = config.ringSize;
  size_t rings = 0;
  // A descriptor takes 16 bytes; the available and used rings take 2 and 8 bytes per entry plus 6
  // for flags, index and event field. With 256 entries each of the three parts rounds up to 4096,
  // so both queues need 24576 bytes. Buffers of 4096 bytes add 2097152, and the total of 2121728
  // is rounded up to 4194304, a multiple of 2 MiB.
  for (int q = 0; q < 2; ++q)
    rings += alignUp(16 * num, 4096) + alignUp(6 + 2 * num, 4096) + alignUp(6 + 8 * num, 4096);
  size_ = alignUp(rings + 2 * num * size_t(config.bufferSize), 1 << 21);
  memfd_ = memfd_create("guest-memory", MFD_CLOEXEC);
  if (memfd_ < 0 || ftruncate(memfd_, static_cast<off_t>(size_)) != 0)
    throw std::runtime_error("guest memory");
  void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
  if (p == MAP_FAILED) throw std::runtime_error("guest memory map");
  memory_ = static_cast<std::uint8_t*>(p);
  size_t at = 0;
  for (auto& r : rings_) {
    r.num = config.ringSize;
    r.desc = reinterpret_cast<VRingDesc*>(memory_ + at);
    at += alignUp(16 * num, 4096);
    r.avail = reinterpret_cast<VRingAvail*>(memory_ + at);
    at += alignUp(6 + 2 * num, 4096);
    r.used = reinterpret_cast<VRingUsed*>(memory_ + at);
    at += alignUp(6 + 8 * num, 4096);
    // Nonblocking, because waitUsed reads the call descriptor even when its poll timed out.
    r.kick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    r.call = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  for (auto& r : rings_) {
    r.buffers = memory_ + at;
    at += num * size_t(config.bufferSize);
  }
}

VhostFrontEnd::~VhostFrontEnd() {
  for (auto& r : rings_) {
    close(r.kick);
    close(r.call);
  }
  if (memory_) munmap(memory_, size_);
  if (memfd_ >= 0) close(memfd_);
}

// The inverse of host. Offset 0x1000 in the mapping is guest address 0x40001000 with the default
// base. Neither direction checks its range, so the caller must pass something inside the memory.
std::uint64_t VhostFrontEnd::gpa(const void* host) const {
  return config_.guestBase + std::uint64_t(static_cast<const std::uint8_t*>(host) - memory_);
}

std::uint8_t* VhostFrontEnd::host(std::uint64_t address) const {
  return memory_ + (address - config_.guestBase);
}

// Sends the 12-byte header (request, flags, payload size) and the payload in one sendmsg, with fds
// attached as SCM_RIGHTS. The control buffer holds 16 descriptors, so fds must not be longer.
// MSG_NOSIGNAL turns a closed peer into a false result instead of SIGPIPE.
bool VhostFrontEnd::send(std::uint32_t request, const void* payload, std::uint32_t size,
                         std::span<const int> fds, std::uint32_t flags) {
  std::uint8_t bytes[12 + sizeof(VhostUserMsg::payload)];
  if (size > sizeof bytes - 12) return false;
  std::uint32_t head[3] = {request, flags, size};
  std::memcpy(bytes, head, 12);
  if (size) std::memcpy(bytes + 12, payload, size);
  iovec iov{bytes, 12 + size_t(size)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)] = {};
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  return sendmsg(sock_, &msg, MSG_NOSIGNAL) == ssize_t(iov.iov_len);
}

bool VhostFrontEnd::receiveReply(std::uint32_t request, void* payload, std::uint32_t size, int timeoutMs) {
  std::uint8_t bytes[12 + sizeof(VhostUserMsg::payload)];
  size_t want = 12 + size_t(size), got = 0;
  // A stream socket may deliver the reply in pieces, so this loops until header and payload are
  // complete. timeoutMs applies to each wait, not to the whole reply.
  while (got < want) {
    pollfd p{sock_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    ssize_t rc = recv(sock_, bytes + got, want - got, 0);
    if (rc <= 0) return false;
    got += size_t(rc);
  }
  std::uint32_t head[3];
  std::memcpy(head, bytes, 12);
  if (head[0] != request || head[2] != size || !(head[1] & VHOST_USER_REPLY_MASK)) return false;
  std::memcpy(payload, bytes + 12, size);
  return true;
}

bool VhostFrontEnd::getU64(std::uint32_t request, std::uint64_t* value) {
  return send(request, nullptr, 0) && receiveReply(request, value, sizeof *value);
}

bool VhostFrontEnd::setU64(std::uint32_t request, std::uint64_t value) {
  return send(request, &value, sizeof value);
}

bool VhostFrontEnd::sendMemTable() {
  VhostUserMemory table{};
  table.nregions = 1;
  // The region gives both the guest address and this process's own address for the same bytes.
  // Descriptors use the first kind and the ring addresses in setupQueue the second, so the back
  // end needs this table to resolve either.
  table.regions[0] = {config_.guestBase, size_, reinterpret_cast<std::uint64_t>(memory_), 0};
  int fd = memfd_;
  return send(VHOST_USER_SET_MEM_TABLE, &table, 8 + sizeof(VhostUserMemoryRegion), {&fd, 1});
}

// The kick descriptor goes last of the five because receiving it starts the ring, which by then
// needs its size, base and addresses. The enable message is needed only with protocol features,
// since without them a ring starts out enabled.
bool VhostFrontEnd::setupQueue(unsigned index, bool enable) {
  Ring& r = rings_[index];
  VhostVringState num{index, r.num}, base{index, 0};
  VhostVringAddr addr{index,
                      0,
                      reinterpret_cast<std::uint64_t>(r.desc),
                      reinterpret_cast<std::uint64_t>(r.used),
                      reinterpret_cast<std::uint64_t>(r.avail),
                      0};
  std::uint64_t file = index;
  bool ok = send(VHOST_USER_SET_VRING_NUM, &num, sizeof num) &&
            send(VHOST_USER_SET_VRING_BASE, &base, sizeof base) &&
            send(VHOST_USER_SET_VRING_ADDR, &addr, sizeof addr) &&
            send(VHOST_USER_SET_VRING_CALL, &file, 8, {&r.call, 1}) &&
            send(VHOST_USER_SET_VRING_KICK, &file, 8, {&r.kick, 1});
  if (ok && enable) {
    VhostVringState on{index, 1};
    ok = send(VHOST_USER_SET_VRING_ENABLE, &on, sizeof on);
  }
  return ok;
}

// Sends features as given, without masking them by what the back end offered, so a caller can also
// ask for bits that were not offered. The SET messages request no reply; true therefore means
// sent, not accepted.
bool VhostFrontEnd::start(std::uint64_t features, bool protocolFeatures) {
  std::uint64_t offered = 0;
  if (!getU64(VHOST_USER_GET_FEATURES, &offered) || !send(VHOST_USER_SET_OWNER, nullptr, 0)) return false;
  if (protocolFeatures) {
    std::uint64_t protocol = 0;
    if (!getU64(VHOST_USER_GET_PROTOCOL_FEATURES, &protocol) ||
        !setU64(VHOST_USER_SET_PROTOCOL_FEATURES, protocol))
      return false;
    features |= 1ull << VHOST_USER_F_PROTOCOL_FEATURES;
  }
  return setU64(VHOST_USER_SET_FEATURES, features) && sendMemTable() && setupQueue(0, protocolFeatures) &&
         setupQueue(1, protocolFeatures);
}

// Takes descriptors in ring order and wraps: with 256 entries and nextDesc at 254, three segments
// use 254, 255 and 0, and nextDesc becomes 1. Nothing checks whether the back end is done with a
// descriptor, so the caller must not have more than num in flight. Each out segment must fit in
// bufferSize, as it is copied unchecked.
std::uint16_t VhostFrontEnd::post(unsigned q, const std::vector<std::vector<std::uint8_t>>& out,
                                  const std::vector<std::uint32_t>& in, bool doPublish) {
  Ring& r = rings_[q];
  size_t count = out.size() + in.size();
  std::uint16_t head = r.nextDesc;
  for (size_t k = 0; k < count; ++k) {
    std::uint16_t d = static_cast<std::uint16_t>((head + k) % r.num);
    std::uint8_t* buf = buffer(q, d);
    VRingDesc desc{};
    desc.addr = gpa(buf);
    if (k < out.size()) {
      std::memcpy(buf, out[k].data(), out[k].size());
      desc.len = static_cast<std::uint32_t>(out[k].size());
    } else {
      desc.len = in[k - out.size()];
      desc.flags = VRING_DESC_F_WRITE;
    }
    if (k + 1 < count) {
      desc.flags |= VRING_DESC_F_NEXT;
      desc.next = static_cast<std::uint16_t>((d + 1) % r.num);
    }
    r.desc[d] = desc;
  }
  r.nextDesc = static_cast<std::uint16_t>((head + count) % r.num);
  if (doPublish) publish(q, head);
  return head;
}

void VhostFrontEnd::publish(unsigned q, std::uint16_t head) {
  Ring& r = rings_[q];
  r.avail->ring[r.availIdx % r.num] = head;
  ++r.availIdx;
  // The release store makes the descriptors and the ring entry visible before the index that
  // announces them.
  __atomic_store_n(&r.avail->idx, r.availIdx, __ATOMIC_RELEASE);
}

void VhostFrontEnd::kick(unsigned q) {
  std::uint64_t one = 1;
  (void)!write(rings_[q].kick, &one, sizeof one);
}

// Looks at the ring before it waits, so a timeout of 0 still collects what is there. The result
// can hold more than count entries, or fewer after a timeout.
std::vector<UsedEntry> VhostFrontEnd::waitUsed(unsigned q, size_t count, int timeoutMs) {
  Ring& r = rings_[q];
  std::vector<UsedEntry> entries;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::uint16_t idx = __atomic_load_n(&r.used->idx, __ATOMIC_ACQUIRE);
    while (r.usedSeen != idx) {
      VRingUsedElem e = r.used->ring[r.usedSeen % r.num];
      entries.push_back({e.id, e.len});
      ++r.usedSeen;
    }
    if (entries.size() >= count || std::chrono::steady_clock::now() >= deadline) return entries;
    pollfd p{r.call, POLLIN, 0};
    // The short wait rechecks the index every 10 ms even if no call signal arrives.
    poll(&p, 1, 10);
    std::uint64_t drained;
    (void)!read(r.call, &drained, sizeof drained);
  }
}

std::vector<std::uint8_t> VhostFrontEnd::readChain(unsigned q, std::uint16_t head, std::uint32_t len) {
  Ring& r = rings_[q];
  std::vector<std::uint8_t> bytes;
  std::uint16_t d = head;
  // Skips segments the device only reads and cuts the last one to len: with len 100 and writable
  // segments of 12 and 4096 bytes it takes 12 and then 88. The guard ends the walk after num
  // descriptors should the chain loop.
  for (unsigned guard = 0; guard < r.num && bytes.size() < len; ++guard) {
    const VRingDesc& desc = r.desc[d];
    if (desc.flags & VRING_DESC_F_WRITE) {
      size_t chunk = std::min<size_t>(desc.len, len - bytes.size());
      const std::uint8_t* p = host(desc.addr);
      bytes.insert(bytes.end(), p, p + chunk);
    }
    if (!(desc.flags & VRING_DESC_F_NEXT)) break;
    d = desc.next;
  }
  return bytes;
}

std::vector<std::uint8_t> vmnetPacket(const std::vector<std::uint8_t>& frame, std::uint8_t flags,
                                      std::uint8_t gso, std::uint16_t csumStart, std::uint16_t csumOffset) {
  // Header fields without a parameter stay zero. The two checksum fields are little-endian, so a
  // csumStart of 0x0122 is stored as 0x22, 0x01.
  std::vector<std::uint8_t> packet(12 + frame.size(), 0);
  packet[0] = flags;
  packet[1] = gso;
  packet[6] = std::uint8_t(csumStart);
  packet[7] = std::uint8_t(csumStart >> 8);
  packet[8] = std::uint8_t(csumOffset);
  packet[9] = std::uint8_t(csumOffset >> 8);
  std::copy(frame.begin(), frame.end(), packet.begin() + 12);
  return packet;
}

std::vector<std::uint8_t> testFrame(size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> frame(size);
  for (size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + seed);
  // Frames shorter than an Ethernet header keep the bare pattern. In longer ones seed shows from
  // byte 14 on, where seed 0 gives 98.
  if (size >= 14) {
    const std::uint8_t head[14] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x88, 0xB5};
    std::memcpy(frame.data(), head, 14);
  }
  return frame;
}

}  // namespace orq::sim
