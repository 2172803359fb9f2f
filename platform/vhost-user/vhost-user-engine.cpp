#include "vhost-user/vhost-user-engine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// The head of one pooled element: the caller's record (a VuVirtqElement and
// whatever the caller asked for beyond it) follows, then the segment array.
struct alignas(std::max_align_t) VuElementBlock {
  VuElementBlock* next;  // while free
  size_t record;         // bytes of the record, a multiple of the iovec alignment
  size_t segments;       // room of the segment array
};

namespace {

constexpr size_t kHeaderSize = 12;
// Segment room of a fresh block: the chains of a network queue rarely have more.
constexpr size_t kMinBlockSegments = 4;
constexpr std::uint64_t kOfferedVirtioFeatures =
    1ull << VIRTIO_F_VERSION_1 | 1ull << VIRTIO_RING_F_INDIRECT_DESC | 1ull << VHOST_USER_F_PROTOCOL_FEATURES;
constexpr std::uint64_t kOfferedProtocolFeatures = 1ull << VHOST_USER_PROTOCOL_F_REPLY_ACK;

__attribute__((format(printf, 2, 3))) void panic(VuDev* dev, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  dev->broken = true;
  if (dev->panic) dev->panic(dev, text);
}

bool hasFeature(const VuDev* dev, unsigned bit) {
  return (dev->features >> bit) & 1;
}

// Guest memory is shared with a guest that may change it at any time: every
// value is loaded once into the engine's own memory and judged there.
template <typename T>
T load(const T* p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// A descriptor is copied out whole (indirect tables need not be aligned) and judged from the copy.
VRingDesc loadDesc(const VRingDesc* table, unsigned i) {
  VRingDesc d;
  std::memcpy(&d, reinterpret_cast<const unsigned char*>(table) + size_t(i) * sizeof(VRingDesc), sizeof d);
  return d;
}

// Orders the engine's stores to the rings before its later loads of them
// (the guest runs in another process, so only the processor is to be told).
void fullBarrier() {
#if defined(__SANITIZE_THREAD__)
  static std::atomic<int> order;
  order.exchange(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void closeMessageFds(VhostUserMsg* msg) {
  for (int i = 0; i < msg->fd_num; ++i) closeFd(msg->fds[i]);
  msg->fd_num = 0;
}

int takeFd(VhostUserMsg* msg) {
  int fd = msg->fds[0];
  msg->fds[0] = -1;
  return fd;
}

// Guest physical address to the engine's address; *plen shrinks to what is
// contiguous there. Inlined into the chain walk, which maps every descriptor.
inline void* gpaToVa(const VuDev* dev, std::uint64_t* plen, std::uint64_t guest_addr) {
  for (std::uint32_t i = 0; i < dev->nregions; ++i) {
    const VuDevRegion& r = dev->regions[i];
    if (guest_addr >= r.gpa && guest_addr - r.gpa < r.size) {
      std::uint64_t offset = guest_addr - r.gpa;
      if (*plen > r.size - offset) *plen = r.size - offset;
      return reinterpret_cast<void*>(r.mmap_addr + r.mmap_offset + offset);
    }
  }
  return nullptr;
}

// A ring lies in one region, whole: the engine never follows a ring across regions.
void* qvaToVa(VuDev* dev, std::uint64_t qva, std::uint64_t length) {
  for (std::uint32_t i = 0; i < dev->nregions; ++i) {
    const VuDevRegion& r = dev->regions[i];
    if (qva >= r.qva && qva - r.qva < r.size && length <= r.size - (qva - r.qva))
      return reinterpret_cast<void*>(r.mmap_addr + r.mmap_offset + (qva - r.qva));
  }
  return nullptr;
}

void unmapRegions(VuDevRegion* regions, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i)
    munmap(reinterpret_cast<void*>(regions[i].mmap_addr), regions[i].size + regions[i].mmap_offset);
}

bool mapRing(VuDev* dev, VuVirtq* vq) {
  vq->vring.desc = nullptr;
  vq->vring.avail = nullptr;
  vq->vring.used = nullptr;
  std::uint64_t num = vq->vring.num;
  if (num == 0 || (num & (num - 1))) return false;
  auto* desc = static_cast<VRingDesc*>(qvaToVa(dev, vq->vring.desc_user_addr, 16 * num));
  auto* avail = static_cast<VRingAvail*>(qvaToVa(dev, vq->vring.avail_user_addr, 4 + 2 * num + 2));
  auto* used = static_cast<VRingUsed*>(qvaToVa(dev, vq->vring.used_user_addr, 4 + 8 * num + 2));
  if (!desc || !avail || !used) return false;
  if (reinterpret_cast<uintptr_t>(desc) % 16 || reinterpret_cast<uintptr_t>(avail) % 2 ||
      reinterpret_cast<uintptr_t>(used) % 4)
    return false;
  vq->vring.desc = desc;
  vq->vring.avail = avail;
  vq->vring.used = used;
  return true;
}

// A mapped ring has a size that is a power of two (SET_VRING_NUM refuses any
// other), so ring positions are taken with a mask.
bool ringMapped(const VuVirtq* vq) {
  return vq->vring.desc && vq->vring.avail && vq->vring.used;
}

VuVirtqElement* elementOf(VuElementBlock* block) {
  return reinterpret_cast<VuVirtqElement*>(block + 1);
}

VuElementBlock* blockOf(void* elem) {
  return static_cast<VuElementBlock*>(elem) - 1;
}

iovec* segmentsOf(VuElementBlock* block) {
  return reinterpret_cast<iovec*>(reinterpret_cast<std::uint8_t*>(block + 1) + block->record);
}

// A block with room for a record of at least `record` bytes: the most recently
// freed block (grown in place when its record is too small), so that a queue
// in steady use allocates nothing.
VuElementBlock* takeBlock(VuVirtq* vq, size_t record) {
  VuElementBlock* block = vq->free_elements;
  size_t segments = kMinBlockSegments;
  if (block) {
    vq->free_elements = block->next;
    if (block->record >= record) return block;
    segments = block->segments;
  }
  void* grown = realloc(block, sizeof(VuElementBlock) + record + segments * sizeof(iovec));
  if (!grown) {
    free(block);
    return nullptr;
  }
  block = static_cast<VuElementBlock*>(grown);
  block->record = record;
  block->segments = segments;
  return block;
}

void putBlock(VuVirtq* vq, VuElementBlock* block) {
  block->next = vq->free_elements;
  vq->free_elements = block;
}

void freeBlocks(VuVirtq* vq) {
  while (VuElementBlock* block = vq->free_elements) {
    vq->free_elements = block->next;
    free(block);
  }
}

// The segment array a walk maps a chain into: the one of the block the
// element is popped into, doubled when a chain needs more room (the block
// keeps the room for later pops).
struct Segments {
  VuElementBlock* block;
  unsigned count = 0;
  bool outOfMemory = false;

  bool append(void* base, size_t length) {
    if (count >= VIRTQUEUE_MAX_SIZE) return false;
    if (count == block->segments) {
      size_t segments = std::min<size_t>(2 * block->segments, VIRTQUEUE_MAX_SIZE);
      void* grown = realloc(block, sizeof(VuElementBlock) + block->record + segments * sizeof(iovec));
      if (!grown) {
        outOfMemory = true;
        return false;
      }
      block = static_cast<VuElementBlock*>(grown);
      block->segments = segments;
    }
    segmentsOf(block)[count++] = {base, length};
    return true;
  }
};

// Appends the segments of one descriptor; a buffer may span several regions.
bool mapDesc(VuDev* dev, Segments* out, std::uint64_t pa, std::uint32_t len) {
  if (len == 0) return out->append(nullptr, 0);
  if (pa > UINT64_MAX - len) return false;
  std::uint64_t rest = len;
  while (rest) {
    std::uint64_t chunk = rest;
    void* p = gpaToVa(dev, &chunk, pa);
    if (!p || chunk == 0 || !out->append(p, static_cast<size_t>(chunk))) return false;
    pa += chunk;
    rest -= chunk;
  }
  return true;
}

struct Chain {
  unsigned out = 0;
  unsigned in = 0;
  std::uint64_t outBytes = 0;
  std::uint64_t inBytes = 0;
};

// Walks the chain at head. With out, maps every descriptor into it (out
// segments first); without, only sums the lengths. Reports the guest's error
// through panic and returns false.
bool walkChain(VuDev* dev, VuVirtq* vq, unsigned head, Segments* out, Chain* chain) {
  const VRingDesc* table = vq->vring.desc;
  unsigned max = vq->vring.num;
  unsigned i = head;
  VRingDesc d = loadDesc(table, i);
  if (d.flags & VRING_DESC_F_INDIRECT) {
    if (!hasFeature(dev, VIRTIO_RING_F_INDIRECT_DESC)) {
      panic(dev, "Indirect descriptor without negotiated support");
      return false;
    }
    if (d.len == 0 || d.len % sizeof(VRingDesc) || d.len / sizeof(VRingDesc) > VIRTQUEUE_MAX_SIZE ||
        (d.flags & VRING_DESC_F_NEXT)) {
      panic(dev, "Indirect table of %u bytes", d.len);
      return false;
    }
    std::uint64_t length = d.len;
    void* p = d.addr <= UINT64_MAX - d.len ? gpaToVa(dev, &length, d.addr) : nullptr;
    if (!p || length != d.len) {
      panic(dev, "Indirect table at 0x%" PRIx64 " outside guest memory", d.addr);
      return false;
    }
    table = static_cast<const VRingDesc*>(p);
    max = d.len / sizeof(VRingDesc);
    i = 0;
    d = loadDesc(table, 0);
  }
  unsigned seen = 0;
  unsigned segments = 0;
  for (;;) {
    if (seen++ >= max) {
      panic(dev, "Descriptor chain at head %u longer than its table", head);
      return false;
    }
    if (d.flags & VRING_DESC_F_INDIRECT) {
      panic(dev, "Indirect descriptor inside an indirect table at head %u", head);
      return false;
    }
    if (d.flags & VRING_DESC_F_WRITE) {
      chain->inBytes += d.len;
      ++chain->in;
    } else {
      if (chain->in) {
        panic(dev, "Readable descriptor after a writable one at head %u", head);
        return false;
      }
      chain->outBytes += d.len;
      ++chain->out;
    }
    if (out) {
      unsigned before = out->count;
      if (!mapDesc(dev, out, d.addr, d.len)) {
        if (out->outOfMemory)
          panic(dev, "Out of memory for a virtqueue element");
        else
          panic(dev, "Buffer at 0x%" PRIx64 " of %u bytes outside guest memory", d.addr, d.len);
        return false;
      }
      // Counted in segments, not descriptors, from here on.
      if (d.flags & VRING_DESC_F_WRITE)
        chain->in += out->count - before - 1;
      else
        chain->out += out->count - before - 1;
    } else if (++segments > VIRTQUEUE_MAX_SIZE) {
      panic(dev, "Too many segments at head %u", head);
      return false;
    }
    if (!(d.flags & VRING_DESC_F_NEXT)) return true;
    if (d.next >= max) {
      panic(dev, "Descriptor link %u outside its table", d.next);
      return false;
    }
    i = d.next;
    d = loadDesc(table, i);
  }
}

// Refreshes the shadow available index; false (after a panic) when the guest moved it too far.
bool refreshAvail(VuDev* dev, VuVirtq* vq) {
  // Acquire: the ring entries and descriptors behind the index are read after it.
  std::uint16_t idx = __atomic_load_n(&vq->vring.avail->idx, __ATOMIC_ACQUIRE);
  if (static_cast<std::uint16_t>(idx - vq->last_avail_idx) > vq->vring.num) {
    panic(dev, "Available index moved from %u to %u, past the ring", vq->last_avail_idx, idx);
    return false;
  }
  vq->shadow_avail_idx = idx;
  return true;
}

void kickCallback(VuDev* dev, int, void* data) {
  auto index = static_cast<int>(reinterpret_cast<intptr_t>(data));
  if (index < 0 || index >= dev->max_queues || !dev->vq) return;
  VuVirtq* vq = &dev->vq[index];
  if (vq->kick_fd < 0) return;
  std::uint64_t value;
  ssize_t rc = read(vq->kick_fd, &value, sizeof value);
  if (rc <= 0) {
    if (rc < 0 && (errno == EAGAIN || errno == EINTR)) return;
    panic(dev, "Kick descriptor unreadable: %s", rc == 0 ? "end of file" : strerror(errno));
    dev->remove_watch(dev, vq->kick_fd);
    return;
  }
  if (vq->handler) vq->handler(dev, index);
}

bool needSize(VuDev* dev, const VhostUserMsg* msg, size_t size) {
  if (msg->size >= size) return true;
  panic(dev, "Payload of %u bytes too short for request %u", msg->size, msg->request);
  return false;
}

VuVirtq* queueOf(VuDev* dev, std::uint64_t index) {
  if (index < dev->max_queues) return &dev->vq[index];
  panic(dev, "Queue index %" PRIu64 " out of range", index);
  return nullptr;
}

// Checks the size of a ring-state message; returns the queue it names or null.
VuVirtq* stateQueue(VuDev* dev, VhostUserMsg* msg) {
  if (!needSize(dev, msg, sizeof(VhostVringState))) return nullptr;
  return queueOf(dev, msg->payload.state.index);
}

// Checks the descriptor count of a kick, call or error message; returns the queue or null.
VuVirtq* ringFileQueue(VuDev* dev, VhostUserMsg* msg, bool* noFd) {
  if (!needSize(dev, msg, 8)) return nullptr;
  std::uint64_t value = msg->payload.u64;
  if (value & ~(VHOST_USER_VRING_IDX_MASK | VHOST_USER_VRING_NOFD_MASK)) {
    panic(dev, "Ring descriptor value 0x%" PRIx64 " has unknown bits", value);
    return nullptr;
  }
  *noFd = value & VHOST_USER_VRING_NOFD_MASK;
  if (msg->fd_num != (*noFd ? 0 : 1)) {
    panic(dev, "Request %u came with %d descriptors", msg->request, msg->fd_num);
    return nullptr;
  }
  return queueOf(dev, value & VHOST_USER_VRING_IDX_MASK);
}

void setMemTable(VuDev* dev, VhostUserMsg* msg) {
  if (!needSize(dev, msg, 8)) return;
  std::uint32_t count = msg->payload.memory.nregions;
  if (count > VHOST_USER_MAX_RAM_SLOTS) {
    panic(dev, "Memory table of %u regions, more than the slots", count);
    return;
  }
  if (!needSize(dev, msg, 8 + count * sizeof(VhostUserMemoryRegion))) return;
  if (msg->fd_num != static_cast<int>(count)) {
    panic(dev, "Memory table of %u regions came with %d descriptors", count, msg->fd_num);
    return;
  }
  VuDevRegion fresh[VHOST_USER_MAX_RAM_SLOTS];
  std::uint32_t mapped = 0;
  const char* error = nullptr;
  for (std::uint32_t i = 0; i < count && !error; ++i) {
    const VhostUserMemoryRegion& m = msg->payload.memory.regions[i];
    if (m.memory_size == 0 || m.guest_phys_addr > UINT64_MAX - m.memory_size ||
        m.userspace_addr > UINT64_MAX - m.memory_size || m.mmap_offset > UINT64_MAX - m.memory_size ||
        m.mmap_offset + m.memory_size > SIZE_MAX / 2) {
      error = "Memory region size or offset out of range";
      break;
    }
    for (std::uint32_t k = 0; k < i; ++k) {
      const VuDevRegion& o = fresh[k];
      bool gpaOverlap = m.guest_phys_addr < o.gpa + o.size && o.gpa < m.guest_phys_addr + m.memory_size;
      bool qvaOverlap = m.userspace_addr < o.qva + o.size && o.qva < m.userspace_addr + m.memory_size;
      if (gpaOverlap || qvaOverlap) error = "Overlapping memory regions";
    }
    if (error) break;
    // A mapping past the end of its file would fault on first touch.
    struct stat st;
    if (fstat(msg->fds[i], &st) != 0 ||
        (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) < m.mmap_offset + m.memory_size)) {
      error = "Memory region exceeds its file";
      break;
    }
    void* addr = mmap(nullptr, m.memory_size + m.mmap_offset, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_NORESERVE, msg->fds[i], 0);
    if (addr == MAP_FAILED) {
      error = "Memory region cannot be mapped";
      break;
    }
    fresh[i] = {m.guest_phys_addr, m.memory_size, m.userspace_addr, m.mmap_offset,
                reinterpret_cast<std::uint64_t>(addr)};
    ++mapped;
  }
  closeMessageFds(msg);
  if (error) {
    unmapRegions(fresh, mapped);
    panic(dev, "%s", error);
    return;
  }
  unmapRegions(dev->regions, dev->nregions);
  std::memcpy(dev->regions, fresh, sizeof(VuDevRegion) * count);
  dev->nregions = count;
  for (std::uint16_t q = 0; q < dev->max_queues; ++q) {
    VuVirtq* vq = &dev->vq[q];
    if (vq->addr_set && !mapRing(dev, vq)) {
      panic(dev, "Ring %u no longer lies in guest memory", q);
      return;
    }
  }
}

// Handles one message; *reply is set when msg now holds a reply to send, *end
// when the front end asked to end the conversation. Returns false on failure.
bool process(VuDev* dev, VhostUserMsg* msg, bool* reply, bool* end) {
  bool takesFds = msg->request == VHOST_USER_SET_MEM_TABLE || msg->request == VHOST_USER_SET_VRING_KICK ||
                  msg->request == VHOST_USER_SET_VRING_CALL || msg->request == VHOST_USER_SET_VRING_ERR;
  if (!takesFds && msg->fd_num) {
    panic(dev, "Unexpected descriptors with request %u", msg->request);
    return false;
  }
  if ((msg->flags & VHOST_USER_VERSION_MASK) != VHOST_USER_VERSION) {
    panic(dev, "Unsupported vhost-user version in flags 0x%x", msg->flags);
    return false;
  }
  switch (msg->request) {
    case VHOST_USER_NONE:
      *end = true;
      return true;
    case VHOST_USER_GET_FEATURES:
      msg->payload.u64 =
          kOfferedVirtioFeatures | (dev->iface->get_features ? dev->iface->get_features(dev) : 0);
      msg->size = sizeof(std::uint64_t);
      *reply = true;
      return true;
    case VHOST_USER_SET_FEATURES: {
      if (!needSize(dev, msg, 8)) return false;
      std::uint64_t offered =
          kOfferedVirtioFeatures | (dev->iface->get_features ? dev->iface->get_features(dev) : 0);
      std::uint64_t features = msg->payload.u64;
      if (features & ~offered) {
        panic(dev, "Front end acknowledged features not offered: 0x%" PRIx64, features & ~offered);
        return false;
      }
      dev->features = features;
      if (!hasFeature(dev, VIRTIO_F_VERSION_1)) {
        panic(dev, "Front end did not acknowledge VERSION_1");
        return false;
      }
      if (!hasFeature(dev, VHOST_USER_F_PROTOCOL_FEATURES))
        for (std::uint16_t q = 0; q < dev->max_queues; ++q) dev->vq[q].enable = 1;
      if (dev->iface->set_features) dev->iface->set_features(dev, features);
      return true;
    }
    case VHOST_USER_SET_OWNER:
    case VHOST_USER_RESET_OWNER:
      return true;
    case VHOST_USER_GET_PROTOCOL_FEATURES:
      msg->payload.u64 = kOfferedProtocolFeatures;
      msg->size = sizeof(std::uint64_t);
      *reply = true;
      return true;
    case VHOST_USER_SET_PROTOCOL_FEATURES:
      if (!needSize(dev, msg, 8)) return false;
      if (msg->payload.u64 & ~kOfferedProtocolFeatures) {
        panic(dev, "Front end acknowledged protocol features not offered: 0x%" PRIx64,
              msg->payload.u64 & ~kOfferedProtocolFeatures);
        return false;
      }
      dev->protocol_features = msg->payload.u64;
      if (dev->iface->set_protocol_features) dev->iface->set_protocol_features(dev, dev->protocol_features);
      return true;
    case VHOST_USER_SET_MEM_TABLE:
      setMemTable(dev, msg);
      return !dev->broken;
    case VHOST_USER_SET_VRING_NUM: {
      VuVirtq* vq = stateQueue(dev, msg);
      if (!vq) return false;
      std::uint32_t num = msg->payload.state.num;
      if (num == 0 || num > VIRTQUEUE_MAX_RING || (num & (num - 1))) {
        panic(dev, "Ring size %u is not a power of two up to 32768", num);
        return false;
      }
      vq->vring.num = num;
      // The mapped ring must cover the new size.
      if (vq->addr_set && !mapRing(dev, vq)) {
        panic(dev, "Ring %u of size %u does not lie in guest memory", msg->payload.state.index, num);
        return false;
      }
      return true;
    }
    case VHOST_USER_SET_VRING_ADDR: {
      if (!needSize(dev, msg, sizeof(VhostVringAddr))) return false;
      const VhostVringAddr& a = msg->payload.addr;
      VuVirtq* vq = queueOf(dev, a.index);
      if (!vq) return false;
      vq->vring.flags = a.flags;
      vq->vring.desc_user_addr = a.desc_user_addr;
      vq->vring.used_user_addr = a.used_user_addr;
      vq->vring.avail_user_addr = a.avail_user_addr;
      vq->addr_set = true;
      if (!mapRing(dev, vq)) {
        panic(dev, "Ring addresses outside guest memory or misaligned");
        return false;
      }
      vq->used_idx = load(&vq->vring.used->idx);
      vq->inuse = 0;
      // A ring used before (by an earlier back end) may still ask the guest not to kick.
      vq->notification = !(load(&vq->vring.used->flags) & VRING_USED_F_NO_NOTIFY);
      return true;
    }
    case VHOST_USER_SET_VRING_BASE: {
      VuVirtq* vq = stateQueue(dev, msg);
      if (!vq) return false;
      if (msg->payload.state.num > 0xFFFF) {
        panic(dev, "Ring base %u out of range", msg->payload.state.num);
        return false;
      }
      vq->last_avail_idx = vq->shadow_avail_idx = static_cast<std::uint16_t>(msg->payload.state.num);
      vq->inuse = 0;
      return true;
    }
    case VHOST_USER_GET_VRING_BASE: {
      VuVirtq* vq = stateQueue(dev, msg);
      if (!vq) return false;
      std::uint32_t index = msg->payload.state.index;
      vq->started = false;
      if (dev->iface->queue_set_started) dev->iface->queue_set_started(dev, static_cast<int>(index), false);
      closeFd(vq->call_fd);
      if (vq->kick_fd >= 0) {
        dev->remove_watch(dev, vq->kick_fd);
        closeFd(vq->kick_fd);
      }
      msg->payload.state.num = vq->last_avail_idx;
      msg->size = sizeof(VhostVringState);
      *reply = true;
      return true;
    }
    case VHOST_USER_SET_VRING_KICK: {
      bool noFd;
      VuVirtq* vq = ringFileQueue(dev, msg, &noFd);
      if (!vq) return false;
      int index = static_cast<int>(vq - dev->vq);
      if (vq->kick_fd >= 0) {
        dev->remove_watch(dev, vq->kick_fd);
        closeFd(vq->kick_fd);
      }
      vq->kick_fd = noFd ? -1 : takeFd(msg);
      vq->started = true;
      // Without protocol features a ring starts enabled.
      if (!hasFeature(dev, VHOST_USER_F_PROTOCOL_FEATURES)) vq->enable = 1;
      if (dev->iface->queue_set_started) dev->iface->queue_set_started(dev, index, true);
      if (vq->kick_fd >= 0 && vq->handler)
        dev->set_watch(dev, vq->kick_fd, VU_WATCH_IN, kickCallback, reinterpret_cast<void*>(intptr_t(index)));
      return true;
    }
    case VHOST_USER_SET_VRING_CALL:
    case VHOST_USER_SET_VRING_ERR: {
      bool noFd;
      VuVirtq* vq = ringFileQueue(dev, msg, &noFd);
      if (!vq) return false;
      int& fd = msg->request == VHOST_USER_SET_VRING_CALL ? vq->call_fd : vq->err_fd;
      closeFd(fd);
      fd = noFd ? -1 : takeFd(msg);
      return true;
    }
    case VHOST_USER_GET_QUEUE_NUM:
      msg->payload.u64 = dev->max_queues;
      msg->size = sizeof(std::uint64_t);
      *reply = true;
      return true;
    case VHOST_USER_SET_VRING_ENABLE: {
      VuVirtq* vq = stateQueue(dev, msg);
      if (!vq) return false;
      if (msg->payload.state.num > 1) {
        panic(dev, "Ring enable value %u", msg->payload.state.num);
        return false;
      }
      vq->enable = msg->payload.state.num;
      return true;
    }
    default:
      panic(dev, "Unknown request %u", msg->request);
      return false;
  }
}

bool sendAll(int sock, const void* data, size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size) {
    ssize_t rc = send(sock, p, size, MSG_NOSIGNAL);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    p += rc;
    size -= static_cast<size_t>(rc);
  }
  return true;
}

bool recvAll(int sock, void* data, size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size) {
    ssize_t rc = recv(sock, p, size, 0);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    p += rc;
    size -= static_cast<size_t>(rc);
  }
  return true;
}

bool sendReply(VuDev* dev, VhostUserMsg* msg) {
  msg->flags = VHOST_USER_VERSION | VHOST_USER_REPLY_MASK;
  // The payload follows the 12-byte header directly on the wire, not at its offset in the record.
  std::uint8_t bytes[kHeaderSize + sizeof msg->payload];
  std::memcpy(bytes, msg, kHeaderSize);
  std::memcpy(bytes + kHeaderSize, &msg->payload, msg->size);
  return sendAll(dev->sock, bytes, kHeaderSize + msg->size);
}

}  // namespace

bool vu_message_read_default(VuDev* dev, int sock, VhostUserMsg* vmsg) {
  alignas(cmsghdr) char control[CMSG_SPACE(VHOST_USER_MAX_RAM_SLOTS * sizeof(int))] = {};
  iovec iov{vmsg, kHeaderSize};
  msghdr hdr{};
  hdr.msg_iov = &iov;
  hdr.msg_iovlen = 1;
  hdr.msg_control = control;
  hdr.msg_controllen = sizeof control;
  vmsg->fd_num = 0;
  ssize_t rc;
  do rc = recvmsg(sock, &hdr, MSG_CMSG_CLOEXEC);
  while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&hdr); c; c = CMSG_NXTHDR(&hdr, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (vmsg->fd_num < static_cast<int>(VHOST_USER_MAX_RAM_SLOTS))
        vmsg->fds[vmsg->fd_num++] = fd;
      else
        close(fd);
    }
  }
  if (hdr.msg_flags & MSG_CTRUNC) {
    closeMessageFds(vmsg);
    panic(dev, "Truncated descriptors in vhost-user message");
    return false;
  }
  if (static_cast<size_t>(rc) < kHeaderSize &&
      !recvAll(sock, reinterpret_cast<std::uint8_t*>(vmsg) + rc, kHeaderSize - static_cast<size_t>(rc))) {
    closeMessageFds(vmsg);
    return false;
  }
  if (vmsg->size > sizeof vmsg->payload) {
    closeMessageFds(vmsg);
    panic(dev, "Payload of %u bytes too large", vmsg->size);
    return false;
  }
  if (vmsg->size && !recvAll(sock, &vmsg->payload, vmsg->size)) {
    closeMessageFds(vmsg);
    return false;
  }
  return true;
}

bool vu_init(VuDev* dev, std::uint16_t max_queues, int socket, vu_panic_cb panicCb, vu_read_msg_cb read_msg,
             vu_set_watch_cb set_watch, vu_remove_watch_cb remove_watch, const VuDevIface* iface) {
  if (max_queues == 0 || socket < 0 || !set_watch || !remove_watch || !iface) return false;
  *dev = VuDev{};
  dev->sock = socket;
  dev->panic = panicCb;
  dev->read_msg = read_msg ? read_msg : vu_message_read_default;
  dev->set_watch = set_watch;
  dev->remove_watch = remove_watch;
  dev->iface = iface;
  dev->vq = static_cast<VuVirtq*>(calloc(max_queues, sizeof(VuVirtq)));
  if (!dev->vq) return false;
  dev->max_queues = max_queues;
  for (std::uint16_t q = 0; q < max_queues; ++q) {
    dev->vq[q].call_fd = -1;
    dev->vq[q].kick_fd = -1;
    dev->vq[q].err_fd = -1;
  }
  return true;
}

void vu_deinit(VuDev* dev) {
  for (std::uint16_t q = 0; dev->vq && q < dev->max_queues; ++q) {
    VuVirtq* vq = &dev->vq[q];
    if (vq->kick_fd >= 0) {
      dev->remove_watch(dev, vq->kick_fd);
      closeFd(vq->kick_fd);
    }
    closeFd(vq->call_fd);
    closeFd(vq->err_fd);
    freeBlocks(vq);
  }
  unmapRegions(dev->regions, dev->nregions);
  dev->nregions = 0;
  closeFd(dev->sock);
  free(dev->vq);
  dev->vq = nullptr;
  dev->max_queues = 0;
}

bool vu_dispatch(VuDev* dev) {
  VhostUserMsg msg{};
  if (!dev->read_msg(dev, dev->sock, &msg)) return false;
  bool reply = false, end = false;
  bool ok = process(dev, &msg, &reply, &end);
  std::uint32_t flags = msg.flags;
  closeMessageFds(&msg);
  if (end) return false;
  if (reply) return sendReply(dev, &msg);
  if ((flags & VHOST_USER_NEED_REPLY_MASK) &&
      (dev->protocol_features >> VHOST_USER_PROTOCOL_F_REPLY_ACK) & 1) {
    msg.payload.u64 = ok ? 0 : 1;
    msg.size = sizeof(std::uint64_t);
    return sendReply(dev, &msg);
  }
  return true;
}

VuVirtq* vu_get_queue(VuDev* dev, int qidx) {
  return qidx >= 0 && qidx < dev->max_queues ? &dev->vq[qidx] : nullptr;
}

void vu_set_queue_handler(VuDev* dev, VuVirtq* vq, vu_queue_handler_cb handler) {
  auto index = static_cast<int>(vq - dev->vq);
  vq->handler = handler;
  if (vq->kick_fd < 0) return;
  if (handler)
    dev->set_watch(dev, vq->kick_fd, VU_WATCH_IN, kickCallback, reinterpret_cast<void*>(intptr_t(index)));
  else
    dev->remove_watch(dev, vq->kick_fd);
}

bool vu_queue_started(const VuDev*, const VuVirtq* vq) {
  return vq->started;
}

bool vu_queue_enabled(VuDev*, VuVirtq* vq) {
  return vq->enable;
}

bool vu_queue_empty(VuDev* dev, VuVirtq* vq) {
  if (dev->broken || !ringMapped(vq)) return true;
  if (vq->shadow_avail_idx != vq->last_avail_idx) return false;
  if (!refreshAvail(dev, vq)) return true;
  return vq->shadow_avail_idx == vq->last_avail_idx;
}

void vu_queue_set_notification(VuDev* dev, VuVirtq* vq, int enable) {
  if (dev->broken || !ringMapped(vq) || vq->notification == bool(enable)) return;
  // The flags share a cache line with the used index the guest polls: a store
  // that changes nothing would still take the line away from it.
  std::uint16_t flags = load(&vq->vring.used->flags);
  flags = enable ? flags & ~VRING_USED_F_NO_NOTIFY : flags | VRING_USED_F_NO_NOTIFY;
  __atomic_store_n(&vq->vring.used->flags, flags, __ATOMIC_RELAXED);
  vq->notification = enable;
  // The guest's buffers are looked at again after this: it must see the flag first.
  if (enable) fullBarrier();
}

namespace {

size_t recordSize(size_t sz) {
  return (sz + alignof(iovec) - 1) / alignof(iovec) * alignof(iovec);
}

// The available head at ring position idx, or UINT_MAX (after a panic) when it lies outside the ring.
unsigned availableHead(VuDev* dev, VuVirtq* vq, std::uint16_t idx) {
  unsigned num = vq->vring.num;
  unsigned head = load(&vq->vring.avail->ring[idx & (num - 1)]);
  if (head < num) return head;
  panic(dev, "Available head %u outside the ring", head);
  return UINT_MAX;
}

// Maps the chain at head into the block when it is a single direct descriptor
// whose buffer lies in one region, the common chain of network queues; false
// for anything else, which the general walk judges (and reports). Inlined
// into the pop, which does it for every element.
[[gnu::always_inline]] inline bool mapSingle(VuDev* dev, VuVirtq* vq, unsigned head, VuElementBlock* block,
                                             Chain* chain) {
  VRingDesc d = loadDesc(vq->vring.desc, head);
  if ((d.flags & (VRING_DESC_F_NEXT | VRING_DESC_F_INDIRECT)) || d.len == 0 || d.addr > UINT64_MAX - d.len)
    return false;
  std::uint64_t length = d.len;
  void* p = gpaToVa(dev, &length, d.addr);
  if (!p || length != d.len) return false;
  segmentsOf(block)[0] = {p, d.len};  // a block has room for a few segments
  (d.flags & VRING_DESC_F_WRITE ? chain->in : chain->out) = 1;
  return true;
}

// Maps any other chain at head into block, which may grow; the block it ends
// in, or null (the block given back) after a panic. Out of line, so that the
// pop of a single descriptor carries none of the walk's state.
[[gnu::noinline]] VuElementBlock* walkIntoBlock(VuDev* dev, VuVirtq* vq, unsigned head, VuElementBlock* block,
                                                Chain* chain) {
  Segments segments{block};
  bool walked = walkChain(dev, vq, head, &segments, chain);
  if (walked) return segments.block;
  putBlock(vq, segments.block);
  return nullptr;
}

void panicRingFull(VuDev* dev) {
  panic(dev, "More elements in use than the ring holds");
}

// Pops the chain at head, the next available one, into a pooled block; null
// after a panic. The caller has made sure the ring has room for one more
// element in use; inlined into the batch pop, which judges that once.
[[gnu::always_inline]] inline VuVirtqElement* popHead(VuDev* dev, VuVirtq* vq, size_t record, unsigned head) {
  VuElementBlock* block = takeBlock(vq, record);
  if (!block) {
    panic(dev, "Out of memory for a virtqueue element");
    return nullptr;
  }
  // The chain is mapped straight into the element's own segment array.
  Chain chain;
  if (!mapSingle(dev, vq, head, block, &chain) && !(block = walkIntoBlock(dev, vq, head, block, &chain)))
    return nullptr;
  VuVirtqElement* elem = elementOf(block);
  // The caller's part of the record beyond the element starts out zeroed.
  if (record > sizeof *elem)
    std::memset(reinterpret_cast<std::uint8_t*>(elem) + sizeof *elem, 0, record - sizeof *elem);
  elem->index = head;
  elem->out_num = chain.out;
  elem->in_num = chain.in;
  elem->out_sg = reinterpret_cast<iovec*>(reinterpret_cast<std::uint8_t*>(elem) + block->record);
  elem->in_sg = elem->out_sg + chain.out;
  ++vq->last_avail_idx;
  ++vq->inuse;
  return elem;
}

}  // namespace

void* vu_queue_pop(VuDev* dev, VuVirtq* vq, size_t sz) {
  if (dev->broken || !ringMapped(vq) || sz < sizeof(VuVirtqElement)) return nullptr;
  // Elements already seen behind the shadow index need no new look at the guest's index.
  if (vq->shadow_avail_idx == vq->last_avail_idx && vu_queue_empty(dev, vq)) return nullptr;
  unsigned head = availableHead(dev, vq, vq->last_avail_idx);
  if (head == UINT_MAX) return nullptr;
  if (vq->inuse >= vq->vring.num) {
    panicRingFull(dev);
    return nullptr;
  }
  return popHead(dev, vq, recordSize(sz), head);
}

namespace {

// How many of `count` entries a batch may pop: those the guest has made
// available, within the room the ring has for elements in use. Judged once
// for the batch; `full` when the guest offered more than that room, so the
// pops beyond it would each find the ring full.
unsigned batchCount(VuDev* dev, VuVirtq* vq, unsigned count, bool& full) {
  if (static_cast<std::uint16_t>(vq->shadow_avail_idx - vq->last_avail_idx) < count && !refreshAvail(dev, vq))
    return 0;
  count = std::min<unsigned>(count, static_cast<std::uint16_t>(vq->shadow_avail_idx - vq->last_avail_idx));
  const unsigned room = vq->inuse < vq->vring.num ? vq->vring.num - vq->inuse : 0;
  full = count > room;
  return std::min(count, room);
}

}  // namespace

unsigned int vu_queue_pop_batch(VuDev* dev, VuVirtq* vq, size_t sz, void** elements, unsigned int count) {
  if (dev->broken || !ringMapped(vq) || sz < sizeof(VuVirtqElement) || count == 0) return 0;
  bool full = false;
  count = batchCount(dev, vq, count, full);
  const size_t record = recordSize(sz);
  // The guest wrote these descriptors on another processor: ask for all of
  // them before waiting on the first.
  constexpr unsigned kAhead = 64;
  unsigned heads[kAhead];
  unsigned popped = 0;
  while (popped < count) {
    unsigned n = std::min(count - popped, kAhead);
    for (unsigned k = 0; k < n; ++k) {
      heads[k] = availableHead(dev, vq, static_cast<std::uint16_t>(vq->last_avail_idx + k));
      if (heads[k] == UINT_MAX) return popped;
      __builtin_prefetch(&vq->vring.desc[heads[k]]);
    }
    for (unsigned k = 0; k < n; ++k) {
      VuVirtqElement* elem = popHead(dev, vq, record, heads[k]);
      if (!elem) return popped;
      elements[popped++] = elem;
    }
  }
  if (full) panicRingFull(dev);
  return popped;
}

unsigned int vu_queue_pop_writable(VuDev* dev, VuVirtq* vq, unsigned int* heads, iovec* buffers,
                                   unsigned int count) {
  if (dev->broken || !ringMapped(vq) || count == 0) return 0;
  bool full = false;
  count = batchCount(dev, vq, count, full);
  // Read into locals once: the stores into the caller's arrays could alias the queue's fields.
  const VRingDesc* table = vq->vring.desc;
  const std::uint16_t* ring = vq->vring.avail->ring;
  const unsigned num = vq->vring.num, mask = num - 1;
  const std::uint16_t first = vq->last_avail_idx;
  // The guest wrote the ring entries and descriptors on another processor:
  // every head is read and its descriptor asked for before the first is judged.
  for (unsigned k = 0; k < count; ++k) {
    unsigned head = load(&ring[static_cast<std::uint16_t>(first + k) & mask]);
    if (head >= num) {
      // Taken up to there; the general pop reports the bad head when it reaches it.
      count = k;
      full = false;
      break;
    }
    heads[k] = head;
    __builtin_prefetch(&table[head]);
  }
  unsigned popped = 0;
  for (; popped < count; ++popped) {
    VRingDesc d = loadDesc(table, heads[popped]);
    // Anything but one writable buffer in one region is left to the general pop.
    if ((d.flags & (VRING_DESC_F_NEXT | VRING_DESC_F_INDIRECT | VRING_DESC_F_WRITE)) != VRING_DESC_F_WRITE ||
        d.len == 0 || d.addr > UINT64_MAX - d.len)
      break;
    std::uint64_t length = d.len;
    void* p = gpaToVa(dev, &length, d.addr);
    if (!p || length != d.len) break;
    buffers[popped] = {p, d.len};
  }
  vq->last_avail_idx = static_cast<std::uint16_t>(first + popped);
  vq->inuse += popped;
  if (full && popped == count) panicRingFull(dev);
  return popped;
}

void vu_queue_element_free(VuDev*, VuVirtq* vq, void* elem) {
  if (!elem) return;
  putBlock(vq, blockOf(elem));
}

void vu_queue_fill(VuDev* dev, VuVirtq* vq, const VuVirtqElement* elem, unsigned int len, unsigned int idx) {
  if (dev->broken || !ringMapped(vq)) return;
  unsigned pos = (vq->used_idx + idx) & (vq->vring.num - 1);
  VRingUsedElem* entry = &vq->vring.used->ring[pos];
  __atomic_store_n(&entry->id, elem->index, __ATOMIC_RELAXED);
  __atomic_store_n(&entry->len, len, __ATOMIC_RELAXED);
}

void vu_queue_fill_free_batch(VuDev* dev, VuVirtq* vq, VuVirtqElement* const* elems, const unsigned int* lens,
                              unsigned int count) {
  const bool write = !dev->broken && ringMapped(vq);
  const unsigned mask = vq->vring.num - 1;
  VRingUsedElem* ring = write ? vq->vring.used->ring : nullptr;
  for (unsigned k = 0; k < count; ++k) {
    if (write) {
      VRingUsedElem* entry = &ring[(vq->used_idx + k) & mask];
      __atomic_store_n(&entry->id, elems[k]->index, __ATOMIC_RELAXED);
      __atomic_store_n(&entry->len, lens[k], __ATOMIC_RELAXED);
    }
    putBlock(vq, blockOf(elems[k]));
  }
}

void vu_queue_fill_heads(VuDev* dev, VuVirtq* vq, const unsigned int* heads, const unsigned int* lens,
                         unsigned int count) {
  if (dev->broken || !ringMapped(vq)) return;
  const unsigned mask = vq->vring.num - 1;
  VRingUsedElem* ring = vq->vring.used->ring;
  for (unsigned k = 0; k < count; ++k) {
    VRingUsedElem* entry = &ring[(vq->used_idx + k) & mask];
    __atomic_store_n(&entry->id, heads[k], __ATOMIC_RELAXED);
    __atomic_store_n(&entry->len, lens[k], __ATOMIC_RELAXED);
  }
}

void vu_queue_flush(VuDev* dev, VuVirtq* vq, unsigned int count) {
  if (dev->broken || !ringMapped(vq)) return;
  std::uint16_t next = static_cast<std::uint16_t>(vq->used_idx + count);
  __atomic_store_n(&vq->vring.used->idx, next, __ATOMIC_RELEASE);
  vq->used_idx = next;
  vq->inuse -= count < vq->inuse ? count : vq->inuse;
}

void vu_queue_notify(VuDev* dev, VuVirtq* vq) {
  if (dev->broken || !ringMapped(vq) || vq->call_fd < 0) return;
  fullBarrier();
  if (load(&vq->vring.avail->flags) & VRING_AVAIL_F_NO_INTERRUPT) return;
  std::uint64_t one = 1;
  ssize_t rc;
  do rc = write(vq->call_fd, &one, sizeof one);
  while (rc < 0 && errno == EINTR);
}

bool vu_queue_rewind(VuDev*, VuVirtq* vq, unsigned int num) {
  if (num > vq->inuse) return false;
  vq->last_avail_idx -= num;
  vq->inuse -= num;
  return true;
}

bool vu_queue_avail_bytes(VuDev* dev, VuVirtq* vq, unsigned int in_bytes, unsigned int out_bytes) {
  if (dev->broken || !ringMapped(vq)) return false;
  if (!refreshAvail(dev, vq)) return false;
  unsigned num = vq->vring.num;
  std::uint64_t in = 0, out = 0;
  for (std::uint16_t idx = vq->last_avail_idx; idx != vq->shadow_avail_idx; ++idx) {
    unsigned head = load(&vq->vring.avail->ring[idx & (num - 1)]);
    if (head >= num) {
      panic(dev, "Available head %u outside the ring", head);
      return false;
    }
    Chain chain;
    if (!walkChain(dev, vq, head, nullptr, &chain)) return false;
    in += chain.inBytes;
    out += chain.outBytes;
    if (in >= in_bytes && out >= out_bytes) return true;
  }
  return in >= in_bytes && out >= out_bytes;
}

void* vu_gpa_to_va(VuDev* dev, std::uint64_t* plen, std::uint64_t guest_addr) {
  return gpaToVa(dev, plen, guest_addr);
}
