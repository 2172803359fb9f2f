// The driver's connection to the host GPU service (OrqD3DBackend) and the
// pool of guest memory it shares with the host (OrqD3DPoolClient).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>

#include "protocol/rpc-records.h"

class OrqD3DBackend;
struct OrqD3DPoolArena;

// One piece of a request gathered from several places; the pieces are laid
// back to back in the call's slice.
struct OrqD3DRequestPiece {
  const void* data;
  std::uint32_t length;
};

// One piece of memory shared with the host: a pool slice or a dedicated
// allocation.
struct OrqD3DSharedBuffer {
  std::uint32_t resource;    // kernel resource handle (0 for a slice)
  std::uint32_t allocation;  // kernel allocation handle
  std::uint8_t* cpu;         // first usable byte
  OrqStandardSurface surface;
  OrqD3DPoolArena* arena;   // null for a dedicated allocation
  std::uint32_t offset;     // slice offset within the arena's allocation
  std::uint32_t sliceSize;  // multiple of 64 KiB; 0 for dedicated
  std::uint64_t usableSize;
  std::uint64_t registration;  // host registration handle, 0 when none
  std::uint32_t startShift;    // the CPU address was advanced by it
};

inline constexpr std::uint32_t kOrqSliceBytes = 0x10000;
inline constexpr std::uint32_t kOrqArenaSlices = 512;
inline constexpr std::uint32_t kOrqArenaLists = 7;
inline constexpr std::uint64_t kOrqSmallRequestLimit = 0x20000;
inline constexpr std::uint64_t kOrqCallSliceLimit = 0x40000;
inline constexpr std::uint64_t kOrqSlicedLimit = 0x2000000;
inline constexpr std::uint64_t kOrqMinArenaBytes = 0x100000;

struct OrqD3DPoolArena {
  OrqD3DSharedBuffer buffer;  // the arena's own dedicated allocation
  OrqD3DPoolArena* next;
  // Bit i = slice i. Changed by atomic operations under the pool's shared
  // lock, or by any means under its exclusive lock.
  std::atomic<std::uint64_t> busy[kOrqArenaSlices / 64];
  std::uint8_t retiring;
  std::uint32_t list;
};

inline constexpr std::uint32_t kOrqCallFrameCacheEntries = 16;
inline constexpr std::uint64_t kOrqCallFrameCacheBytes = 0x1000000;

// Idle dedicated allocations of calls too large for a call slice, kept for
// the next such call. Without them each of those calls creates, maps, unmaps
// and destroys kernel memory, and threads making them queue in the kernel's
// mapping work. Lock-free: a thread owns an entry while its state is busy.
class OrqD3DCallFrameCache {
 public:
  OrqD3DCallFrameCache() = default;
  OrqD3DCallFrameCache(const OrqD3DCallFrameCache&) = delete;
  OrqD3DCallFrameCache& operator=(const OrqD3DCallFrameCache&) = delete;

  // Moves the smallest idle allocation of at least `size` usable bytes into
  // `buffer`; false when there is none.
  bool take(std::uint64_t size, OrqD3DSharedBuffer& buffer);
  // Keeps the dedicated allocation `buffer` for reuse, in the place of a
  // smaller idle one when the cache is full; that one is moved to `evicted`
  // for the caller to destroy. False, with nothing kept, when there is no
  // room within the entries and the byte budget.
  bool keep(const OrqD3DSharedBuffer& buffer, OrqD3DSharedBuffer& evicted);

 private:
  enum : std::uint8_t {
    kEmpty,
    kBusy,
    kIdle
  };
  struct Entry {
    std::atomic<std::uint8_t> state{kEmpty};
    std::atomic<std::uint64_t> usable{0};  // the allocation's usable size while idle
    OrqD3DSharedBuffer buffer{};
  };
  bool claim(Entry& entry, std::uint8_t from);
  void fill(Entry& entry, const OrqD3DSharedBuffer& buffer);
  // Adds `bytes` to the bytes kept when the budget allows.
  bool reserve(std::uint64_t bytes);
  // The idle entry of least usable size in [atLeast, below), or null.
  Entry* smallestIdle(std::uint64_t atLeast, std::uint64_t below);

  Entry entries_[kOrqCallFrameCacheEntries];
  std::atomic<std::uint64_t> bytes_{0};  // allocation bytes kept, and being kept
};

inline constexpr std::uint32_t kOrqParkedCallSlicePlaces = 16;

// Single-slice call slices that calls on many threads hand on to the next
// call instead of returning them to their arena: a small call then takes
// its slice without the pool lock and without the arena's busy bits, which
// every thread would otherwise contend for. A parked slice stays marked
// busy, so no claim can take it and its arena is never idle or retired
// meanwhile; a place holds at most one. Each thread parks in and takes from a place of its own (places
// are shared once there are more threads than places). Lock-free: a thread
// owns a place while its state is busy.
class OrqD3DParkedCallSlices {
 public:
  OrqD3DParkedCallSlices() = default;
  OrqD3DParkedCallSlices(const OrqD3DParkedCallSlices&) = delete;
  OrqD3DParkedCallSlices& operator=(const OrqD3DParkedCallSlices&) = delete;

  // Moves the slice parked in the calling thread's place into `buffer`;
  // false when there is none.
  bool take(OrqD3DSharedBuffer& buffer);
  // Parks a clean single-slice call slice in the calling thread's place;
  // false, with nothing parked, when the place is taken.
  bool park(const OrqD3DSharedBuffer& buffer);
  // Test access: the slices parked now.
  std::uint32_t parked() const;

 private:
  enum : std::uint8_t {
    kEmpty,
    kBusy,
    kFull
  };
  // A line each, so that threads on their own places never share one.
  struct alignas(64) Place {
    std::atomic<std::uint8_t> state{kEmpty};
    OrqD3DSharedBuffer buffer{};
  };
  Place places_[kOrqParkedCallSlicePlaces];
};

class OrqD3DPoolClient {
 public:
  OrqD3DPoolClient() = default;
  OrqD3DPoolClient(const OrqD3DPoolClient&) = delete;
  OrqD3DPoolClient& operator=(const OrqD3DPoolClient&) = delete;
  // Destroys every arena and kept call allocation (no host operation), the
  // kernel device and the adapter handle.
  ~OrqD3DPoolClient();

  // Finds the adapter whose driver is this driver and creates a kernel device on it.
  HRESULT open();
  HRESULT allocate(std::uint64_t size, OrqD3DSharedBuffer* buffer, std::uint64_t channel, std::uint64_t nonce,
                   bool guard, std::uint64_t deviceValue, bool* hostRefused, bool isolated);
  HRESULT allocateSliced(std::uint64_t size, OrqD3DSharedBuffer* buffer, std::uint64_t channel,
                         std::uint64_t nonce, bool callSlice, OrqD3DBackend* registrar,
                         std::uint64_t deviceValue, bool gpuVisibleArenas, bool isolated);
  // First-fit claim inside one arena; the pool lock must be held exclusively.
  bool claim(OrqD3DPoolArena* arena, std::uint32_t size, OrqD3DSharedBuffer* buffer);
  // First-fit claim of a run within one word of an arena's bits in `list`,
  // under the shared lock; false leaves the claim to the exclusive path.
  bool claimShared(std::uint32_t list, std::uint32_t size, OrqD3DSharedBuffer* buffer);
  HRESULT release(OrqD3DSharedBuffer* buffer, bool clean, OrqD3DBackend* backend, std::uint64_t* freedBytes);
  // As release, with the retirement of an arena that fell idle reported
  // apart from the return of the slice itself.
  HRESULT releaseSlice(OrqD3DSharedBuffer* buffer, bool clean, OrqD3DBackend* backend,
                       std::uint64_t* freedBytes, HRESULT& retirement);
  // A call slice parked by an earlier call in this thread's place, for a
  // frame of `size` bytes; false when there is none or the frame needs more
  // than one slice.
  bool takeParkedCallSlice(std::uint64_t size, OrqD3DSharedBuffer& buffer);
  // Returns the slice of one call. A dedicated allocation that comes back
  // clean from a healthy connection is kept for a later call; with `mayPark`
  // such a single-slice slice is parked for a later call; anything else
  // goes as releaseSlice.
  HRESULT releaseCallSlice(OrqD3DSharedBuffer* buffer, bool clean, OrqD3DBackend* backend,
                           HRESULT& retirement, bool mayPark = false);
  HRESULT admit(OrqStandardSurface* surface, std::uint64_t channel, std::uint64_t nonce, bool cancel,
                std::uint64_t deviceValue, bool* hostRefused);
  HRESULT importNativeHeap(const OrqStandardSurface& surface, std::uint64_t channel, std::uint64_t nonce,
                           std::uint64_t& heap);
  HRESULT prepareAligned(OrqD3DBackend& backend, std::uint64_t deviceValue, OrqD3DSharedBuffer* buffer,
                         OrqD3DReply* reply, bool gpuVisibleArenas);
  HRESULT importBuffer(OrqD3DBackend& backend, std::uint64_t deviceValue, std::uint64_t kind,
                       OrqD3DSharedBuffer* buffer, OrqD3DReply* reply);
  HRESULT reclaimIdleArenas(OrqD3DBackend& backend, std::uint64_t& freedBytes);
  HRESULT retireEmptyArena(OrqD3DBackend& backend, OrqD3DPoolArena* arena, std::uint64_t* freedBytes);
  HRESULT releaseKernel(OrqD3DSharedBuffer* buffer);

  std::uint32_t adapter() const { return adapter_; }
  std::uint32_t device() const { return device_; }

  // Test access: arenas of one list, head first.
  const OrqD3DPoolArena* listHead(std::uint32_t list) const { return heads_[list]; }
  // Test access: the call slices parked for later calls.
  std::uint32_t parkedCallSlices() const { return parkedCalls_.parked(); }

 private:
  template <class Record>
  HRESULT escape(Record& record);
  HRESULT registerArena(OrqD3DBackend& backend, std::uint64_t deviceValue, OrqD3DSharedBuffer* buffer,
                        std::uint64_t mode, OrqD3DReply* reply);
  HRESULT sendRetire(OrqD3DBackend& backend, std::uint64_t registration);
  void destroyArena(OrqD3DPoolArena* arena, std::uint64_t* freedBytes);
  // Clears the busy bits of slices [first, first + count), false when one of
  // them was not busy; fellIdle says the arena may be retired now.
  bool returnSlices(OrqD3DPoolArena* arena, std::uint32_t first, std::uint32_t count, bool& fellIdle);
  // Marks an idle arena retiring when another idle arena shares its list.
  bool markRetiring(OrqD3DPoolArena* arena);
  // Destroys every kept call allocation, adding their bytes to `freedBytes`.
  void dropCallFrames(std::uint64_t* freedBytes);

  std::uint32_t adapter_ = 0;
  std::uint32_t device_ = 0;
  OrqD3DPoolArena* heads_[kOrqArenaLists] = {};
  // Shared: claiming and returning slices with atomic operations on the busy
  // bits. Exclusive: changing the arena lists, and every claim or return
  // the shared path cannot settle alone.
  std::shared_mutex lock_;
  std::uint8_t growing_[kOrqArenaLists] = {};
  std::condition_variable_any grown_;
  OrqD3DCallFrameCache callFrames_;
  OrqD3DParkedCallSlices parkedCalls_;
};

// The RPC connection: channel, nonce, loss state and the lazily created pool.
// Any number of threads call through one connection at once.
class OrqD3DBackend {
 public:
  OrqD3DBackend() = default;
  OrqD3DBackend(const OrqD3DBackend&) = delete;
  OrqD3DBackend& operator=(const OrqD3DBackend&) = delete;
  // Asks the host to drop this connection's client, then closes.
  ~OrqD3DBackend();

  // Draws a nonce and binds a channel; S_OK at once when already open and
  // healthy, DXGI_ERROR_DEVICE_REMOVED when open and lost.
  HRESULT open();
  // Forgets the channel and frees the pool. Sends nothing.
  void close();

  // One host call with the device-loss rule applied to its result.
  HRESULT call(std::uint32_t operation, const std::uint64_t (&args)[8], const void* request,
               std::uint32_t requestLength, OrqD3DReply* reply, void* payload, std::uint32_t payloadCapacity);
  // As call, with the request gathered from pieces (copied once, into the slice).
  HRESULT callPieces(std::uint32_t operation, const std::uint64_t (&args)[8],
                     const OrqD3DRequestPiece* pieces, std::size_t count, OrqD3DReply* reply, void* payload,
                     std::uint32_t payloadCapacity);
  // As call, without the retirement of a lost client.
  HRESULT callImpl(std::uint32_t operation, const std::uint64_t (&args)[8], const void* request,
                   std::uint32_t requestLength, OrqD3DReply* reply, void* payload,
                   std::uint32_t payloadCapacity);
  HRESULT rpc(std::uint32_t operation, const std::uint64_t (&args)[8], const void* request,
              std::uint32_t requestLength, OrqD3DReply* reply, void* payload, std::uint32_t payloadCapacity);
  // One synchronous call through a slice; marks the connection lost where
  // the answer cannot be trusted, never retires.
  HRESULT rpcChannel(std::uint32_t operation, const std::uint64_t (&args)[8], const void* request,
                     std::uint32_t requestLength, OrqD3DReply* reply, void* payload,
                     std::uint32_t payloadCapacity);
  HRESULT bindRpcChannel(std::uint64_t& channel, std::uint32_t& features);
  // Drops the lost client on the host over a temporary connection: S_OK
  // when dropped, S_FALSE when the host now hands out another channel.
  HRESULT retireLostClient();
  // Applies the device-loss rule (with retirement) to a result.
  HRESULT deviceLoss(HRESULT result);
  HRESULT connectionStatus() const;
  HRESULT publishClockAnchor();

  HRESULT poolClient(OrqD3DPoolClient*& client);
  HRESULT createSharedAllocation(std::uint64_t deviceValue, std::uint64_t size, std::uint64_t kind,
                                 OrqD3DSharedBuffer* buffer, OrqD3DReply* reply, bool gpuVisible,
                                 bool gpuVisibleArenas, bool dedicated, bool isolated);
  HRESULT freeSharedBuffer(OrqD3DSharedBuffer* buffer, bool clean, std::uint64_t* freedBytes);
  HRESULT importSharedAligned(std::uint64_t deviceValue, OrqD3DSharedBuffer* buffer, OrqD3DReply* reply);
  HRESULT reserveSurface(OrqStandardSurface* surface);
  HRESULT cancelSurface(const OrqStandardSurface& surface);
  HRESULT importNativeHeap(const OrqStandardSurface& surface, std::uint64_t& heap);
  HRESULT trimSharedBufferArenas(std::uint64_t& freedBytes);

  bool isOpen() const { return state_.load(std::memory_order_acquire) == 1; }
  bool isLost() const { return lost_.load(std::memory_order_acquire) != 0; }
  bool isRetired() const { return retired_.load(std::memory_order_acquire) != 0; }
  std::uint64_t channel() const { return channel_.load(std::memory_order_acquire); }
  std::uint64_t nonce() const { return nonce_.load(std::memory_order_acquire); }
  std::uint32_t features() const { return features_; }
  void markLost() { lost_.store(1, std::memory_order_release); }

 private:
  void resetState();
  void deletePool();
  HRESULT checkedCall(std::uint32_t operation, const std::uint64_t (&args)[8],
                      const OrqD3DRequestPiece* pieces, std::size_t count, OrqD3DReply* reply, void* payload,
                      std::uint32_t payloadCapacity, bool retire);
  HRESULT rpcPieces(std::uint32_t operation, const std::uint64_t (&args)[8], const OrqD3DRequestPiece* pieces,
                    std::size_t count, std::uint32_t requestLength, OrqD3DReply* reply, void* payload,
                    std::uint32_t payloadCapacity);
  void retireOnce();

  std::atomic<std::uint8_t> state_{0};
  std::atomic<std::uint64_t> boundNonce_{0};
  std::shared_mutex bindLock_;
  std::atomic<std::uint64_t> channel_{0};
  std::atomic<std::uint64_t> nonce_{0};
  std::atomic<std::uint8_t> lost_{0};
  std::atomic<std::uint8_t> retired_{0};
  std::atomic<std::uint8_t> retireGuard_{0};
  std::shared_mutex poolLock_;
  std::atomic<OrqD3DPoolClient*> pool_{nullptr};
  std::uint32_t features_ = 0;
};

// Process-wide sequence counter of every connection; 0 is never used.
extern std::atomic<std::uint64_t> orqNextRpcSequence;

// NTSTATUS of a failed kernel call as the connection reports it.
HRESULT orqKernelStatusToHresult(std::int32_t status);
