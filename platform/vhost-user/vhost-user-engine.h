// A vhost-user back-end engine for virtio devices with split rings: it reads
// the front end's protocol messages from a Unix socket, maps guest memory
// passed by descriptor, and pops and returns descriptor chains. Everything the
// front end writes (messages, descriptors, memory tables, rings) is checked
// before use; a violation marks the device broken and calls the panic callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

constexpr unsigned VHOST_USER_MAX_RAM_SLOTS = 8;
// Most segments (iovecs) one popped element may have, and most ring entries.
constexpr unsigned VIRTQUEUE_MAX_SIZE = 1024;
constexpr unsigned VIRTQUEUE_MAX_RING = 32768;

constexpr unsigned VIRTIO_RING_F_INDIRECT_DESC = 28;
constexpr unsigned VIRTIO_F_VERSION_1 = 32;
constexpr unsigned VHOST_USER_F_PROTOCOL_FEATURES = 30;
constexpr unsigned VHOST_USER_PROTOCOL_F_REPLY_ACK = 3;

constexpr std::uint16_t VRING_DESC_F_NEXT = 1;
constexpr std::uint16_t VRING_DESC_F_WRITE = 2;
constexpr std::uint16_t VRING_DESC_F_INDIRECT = 4;
constexpr std::uint16_t VRING_USED_F_NO_NOTIFY = 1;
constexpr std::uint16_t VRING_AVAIL_F_NO_INTERRUPT = 1;

enum VhostUserRequest : std::uint32_t {
  VHOST_USER_NONE = 0,
  VHOST_USER_GET_FEATURES = 1,
  VHOST_USER_SET_FEATURES = 2,
  VHOST_USER_SET_OWNER = 3,
  VHOST_USER_RESET_OWNER = 4,
  VHOST_USER_SET_MEM_TABLE = 5,
  VHOST_USER_SET_LOG_BASE = 6,
  VHOST_USER_SET_LOG_FD = 7,
  VHOST_USER_SET_VRING_NUM = 8,
  VHOST_USER_SET_VRING_ADDR = 9,
  VHOST_USER_SET_VRING_BASE = 10,
  VHOST_USER_GET_VRING_BASE = 11,
  VHOST_USER_SET_VRING_KICK = 12,
  VHOST_USER_SET_VRING_CALL = 13,
  VHOST_USER_SET_VRING_ERR = 14,
  VHOST_USER_GET_PROTOCOL_FEATURES = 15,
  VHOST_USER_SET_PROTOCOL_FEATURES = 16,
  VHOST_USER_GET_QUEUE_NUM = 17,
  VHOST_USER_SET_VRING_ENABLE = 18,
};

constexpr std::uint32_t VHOST_USER_VERSION = 0x1;
constexpr std::uint32_t VHOST_USER_VERSION_MASK = 0x3;
constexpr std::uint32_t VHOST_USER_REPLY_MASK = 0x4;
constexpr std::uint32_t VHOST_USER_NEED_REPLY_MASK = 0x8;
constexpr std::uint64_t VHOST_USER_VRING_IDX_MASK = 0xff;
constexpr std::uint64_t VHOST_USER_VRING_NOFD_MASK = 0x100;

struct VhostUserMemoryRegion {
  std::uint64_t guest_phys_addr;
  std::uint64_t memory_size;
  std::uint64_t userspace_addr;
  std::uint64_t mmap_offset;
};

struct VhostUserMemory {
  std::uint32_t nregions;
  std::uint32_t padding;
  VhostUserMemoryRegion regions[VHOST_USER_MAX_RAM_SLOTS];
};

struct VhostVringState {
  std::uint32_t index;
  std::uint32_t num;
};

struct VhostVringAddr {
  std::uint32_t index;
  std::uint32_t flags;
  std::uint64_t desc_user_addr;
  std::uint64_t used_user_addr;
  std::uint64_t avail_user_addr;
  std::uint64_t log_guest_addr;
};

/// One protocol message: 12-byte header, payload, and the descriptors that came with it.
struct VhostUserMsg {
  std::uint32_t request;
  std::uint32_t flags;
  std::uint32_t size;
  union {
    std::uint64_t u64;
    VhostVringState state;
    VhostVringAddr addr;
    VhostUserMemory memory;
  } payload;
  int fds[VHOST_USER_MAX_RAM_SLOTS];
  int fd_num;
};
static_assert(sizeof(VhostUserMemory) == 264);
static_assert(sizeof(VhostVringAddr) == 40);

// Split-ring layout in guest memory (little-endian; the engine runs on little-endian hosts).
struct VRingDesc {
  std::uint64_t addr;
  std::uint32_t len;
  std::uint16_t flags;
  std::uint16_t next;
};
struct VRingAvail {
  std::uint16_t flags;
  std::uint16_t idx;
  std::uint16_t ring[];
};
struct VRingUsedElem {
  std::uint32_t id;
  std::uint32_t len;
};
struct VRingUsed {
  std::uint16_t flags;
  std::uint16_t idx;
  VRingUsedElem ring[];
};
static_assert(sizeof(VRingDesc) == 16);

struct VuRing {
  unsigned int num;
  VRingDesc* desc;
  VRingAvail* avail;
  VRingUsed* used;
  std::uint64_t desc_user_addr;
  std::uint64_t avail_user_addr;
  std::uint64_t used_user_addr;
  std::uint32_t flags;
};

struct VuDev;
struct VuElementBlock;
typedef void (*vu_queue_handler_cb)(VuDev* dev, int qidx);

struct VuVirtq {
  VuRing vring;
  std::uint16_t last_avail_idx;
  std::uint16_t shadow_avail_idx;
  std::uint16_t used_idx;
  unsigned int inuse;
  vu_queue_handler_cb handler;
  int call_fd;
  int kick_fd;
  int err_fd;
  unsigned int enable;
  bool started;
  bool addr_set;
  // Whether the guest is asked to kick (VRING_USED_F_NO_NOTIFY clear), as last written to the ring.
  bool notification;
  // Element blocks the caller has given back, reused by later pops (most recently freed first).
  VuElementBlock* free_elements;
};

/// A popped descriptor chain: out segments (device-readable) then in segments
/// (device-writable), in one block of the queue's element pool that the caller
/// gives back with vu_queue_element_free.
struct VuVirtqElement {
  unsigned int index;
  unsigned int out_num;
  unsigned int in_num;
  struct iovec* in_sg;
  struct iovec* out_sg;
};

enum VuWatchCondition {
  VU_WATCH_IN = 1,
  VU_WATCH_PRI = 2,
  VU_WATCH_OUT = 4,
  VU_WATCH_ERR = 8,
  VU_WATCH_HUP = 16
};

typedef void (*vu_panic_cb)(VuDev* dev, const char* err);
typedef bool (*vu_read_msg_cb)(VuDev* dev, int sock, VhostUserMsg* vmsg);
typedef void (*vu_watch_cb)(VuDev* dev, int condition, void* data);
typedef void (*vu_set_watch_cb)(VuDev* dev, int fd, int condition, vu_watch_cb cb, void* data);
typedef void (*vu_remove_watch_cb)(VuDev* dev, int fd);
typedef std::uint64_t (*vu_get_features_cb)(VuDev* dev);
typedef void (*vu_set_features_cb)(VuDev* dev, std::uint64_t features);
typedef std::uint64_t (*vu_get_protocol_features_cb)(VuDev* dev);
typedef void (*vu_set_protocol_features_cb)(VuDev* dev, std::uint64_t features);
typedef void (*vu_queue_set_started_cb)(VuDev* dev, int qidx, bool started);

/// The device's side: what it offers and what it hears of negotiation and queue state.
struct VuDevIface {
  vu_get_features_cb get_features;
  vu_set_features_cb set_features;
  vu_get_protocol_features_cb get_protocol_features;
  vu_set_protocol_features_cb set_protocol_features;
  vu_queue_set_started_cb queue_set_started;
};

struct VuDevRegion {
  std::uint64_t gpa;
  std::uint64_t size;
  std::uint64_t qva;
  std::uint64_t mmap_offset;
  std::uint64_t mmap_addr;  // start of the mapping, which begins mmap_offset bytes before the region
};

struct VuDev {
  int sock;
  std::uint32_t nregions;
  VuDevRegion regions[VHOST_USER_MAX_RAM_SLOTS];
  VuVirtq* vq;
  std::uint16_t max_queues;
  std::uint64_t features;
  std::uint64_t protocol_features;
  bool broken;
  vu_panic_cb panic;
  vu_read_msg_cb read_msg;
  vu_set_watch_cb set_watch;
  vu_remove_watch_cb remove_watch;
  const VuDevIface* iface;
};

/// Initialises dev for max_queues queues on socket; read_msg null selects the engine's reader.
bool vu_init(VuDev* dev, std::uint16_t max_queues, int socket, vu_panic_cb panic, vu_read_msg_cb read_msg,
             vu_set_watch_cb set_watch, vu_remove_watch_cb remove_watch, const VuDevIface* iface);
/// Closes the queues' descriptors (removing their watches) and the socket, unmaps memory, frees the queues.
void vu_deinit(VuDev* dev);
/// Reads and handles one message, sending its reply; false when the peer closed the socket, the
/// message could not be read or answered, or it asked to end the conversation (request 0).
bool vu_dispatch(VuDev* dev);
/// The engine's message reader, also used when read_msg is null.
bool vu_message_read_default(VuDev* dev, int sock, VhostUserMsg* vmsg);

VuVirtq* vu_get_queue(VuDev* dev, int qidx);
void vu_set_queue_handler(VuDev* dev, VuVirtq* vq, vu_queue_handler_cb handler);
bool vu_queue_started(const VuDev* dev, const VuVirtq* vq);
bool vu_queue_enabled(VuDev* dev, VuVirtq* vq);
bool vu_queue_empty(VuDev* dev, VuVirtq* vq);
/// Asks the guest to kick on new buffers, or not to; writes the ring only when that changes.
void vu_queue_set_notification(VuDev* dev, VuVirtq* vq, int enable);
/// Pops the next available chain into a block of at least sz bytes starting with a VuVirtqElement.
/// The block comes from the queue's pool: once as many elements as the caller ever holds at once
/// have been freed, popping allocates nothing.
void* vu_queue_pop(VuDev* dev, VuVirtq* vq, size_t sz);
/// Pops up to count chains as vu_queue_pop does, into elements; returns how many. The
/// guest's index is read once for the batch and every chain's descriptors are fetched
/// before the first is walked, so that their cache misses overlap.
unsigned int vu_queue_pop_batch(VuDev* dev, VuVirtq* vq, size_t sz, void** elements, unsigned int count);
/// Pops up to count chains as vu_queue_pop_batch does, as long as each is one direct
/// device-writable descriptor whose buffer lies in one region, the common receive buffer:
/// no element is made for it, heads[k] gets its head and buffers[k] its mapped buffer. Stops
/// before the first chain of any other form, which vu_queue_pop takes and judges; returns
/// how many were popped. They are in use like popped elements: vu_queue_rewind gives them
/// back, vu_queue_fill_heads returns them.
unsigned int vu_queue_pop_writable(VuDev* dev, VuVirtq* vq, unsigned int* heads, struct iovec* buffers,
                                   unsigned int count);
/// Gives a popped element (or null) back to its queue's pool; every element goes back before vu_deinit.
void vu_queue_element_free(VuDev* dev, VuVirtq* vq, void* elem);
void vu_queue_fill(VuDev* dev, VuVirtq* vq, const VuVirtqElement* elem, unsigned int len, unsigned int idx);
/// Writes the used entries at positions 0 to count - 1 past the used index, as
/// vu_queue_fill (elems[k], lens[k], k) for each k would, and gives each element
/// back to the pool, in one pass; vu_queue_flush publishes the entries.
void vu_queue_fill_free_batch(VuDev* dev, VuVirtq* vq, VuVirtqElement* const* elems, const unsigned int* lens,
                              unsigned int count);
/// Writes the used entries (heads[k], lens[k]) at positions 0 to count - 1 past the used
/// index in one pass, as vu_queue_fill does for an element of that head; vu_queue_flush
/// publishes them.
void vu_queue_fill_heads(VuDev* dev, VuVirtq* vq, const unsigned int* heads, const unsigned int* lens,
                         unsigned int count);
void vu_queue_flush(VuDev* dev, VuVirtq* vq, unsigned int count);
void vu_queue_notify(VuDev* dev, VuVirtq* vq);
bool vu_queue_rewind(VuDev* dev, VuVirtq* vq, unsigned int num);
/// Whether the available chains offer at least in_bytes writable and out_bytes readable bytes.
bool vu_queue_avail_bytes(VuDev* dev, VuVirtq* vq, unsigned int in_bytes, unsigned int out_bytes);
/// Guest physical address to the engine's address; *plen shrinks to what is contiguous there.
void* vu_gpa_to_va(VuDev* dev, std::uint64_t* plen, std::uint64_t guest_addr);
