// A reader-writer lock for paths that many threads take at once: descriptor
// writes. Its shared side touches only a counter on the calling thread's own
// cache line, so writers on different threads never contend; the other sides
// pay for that by looking at every line.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <thread>

namespace orq::ddi {

class SpreadLock {
 public:
  SpreadLock();
  SpreadLock(const SpreadLock&) = delete;
  SpreadLock& operator=(const SpreadLock&) = delete;

  // One line of holders' counts, alone in its pair of lines: the
  // processor fetches a missing line's neighbour with it, so counts on
  // adjacent lines would still pull each other's line away from the
  // threads writing them.
  struct alignas(128) Shard {
    std::atomic<std::uint32_t> holders{0};
  };
  // The line a shared hold counts on, kept by the holder so that leaving
  // does not look up the thread's line a second time.
  struct SharedTicket {
    Shard* shard;
    bool owned;
  };

  // The calling thread's line as a caller keeps it in per-thread state of
  // its own: taking the lock through it then reaches no thread-local of the
  // lock's, each of which costs a call into the dynamic loader in a shared
  // library. Filled on first use; emptied again when the thread's line is
  // given back at its exit. A thread keeps one.
  struct Seat {
    std::uint32_t index = 0;
    bool owned = false;
    bool known = false;
  };

  // Many holders at once. Not recursive: a thread holding the lock in any
  // mode must not take it shared again.
  SharedTicket enterShared() {
    const ThreadShard& mine = threadShard();
    return enterShared(mine.index, mine.owned);
  }
  SharedTicket enterShared(Seat& seat) {
    if (!seat.known) [[unlikely]]
      takeSeat(seat);
    return enterShared(seat.index, seat.owned);
  }
  static void leaveShared(SharedTicket ticket) {
    leave(*ticket.shard, ticket.owned, std::memory_order_release);
  }
  void lockShared() { enterShared(); }
  void unlockShared() {
    const ThreadShard& mine = threadShard();
    leave(shards_[mine.index], mine.owned, std::memory_order_release);
  }

  // Keeps the shared holders out but lets other group holders in: for work
  // that is ordered among itself by locks of its own (descriptor copies
  // take the heaps' locks).
  void lockGroup();
  void unlockGroup();

  // Keeps every other holder out. Taking it again on the owning thread
  // throws std::system_error (EDEADLK).
  void lock();
  void unlock();

 private:
  // Lines that one thread each has to itself, and one more that the
  // threads beyond them share.
  static constexpr std::uint32_t kOwnedShards = 64;
  static constexpr std::uint32_t kShards = kOwnedShards + 1;
  // The line of the calling thread, held from its first lock to its exit.
  struct ThreadShard {
    ThreadShard();
    ~ThreadShard();
    std::uint32_t index;
    bool owned;            // no other thread counts on the line
    Seat* seat = nullptr;  // the thread's kept copy, emptied at exit
  };

  static ThreadShard& threadShard() {
    thread_local ThreadShard shard;
    return shard;
  }
  static void takeSeat(Seat& seat);
  SharedTicket enterShared(std::uint32_t index, bool owned) {
    Shard& shard = shards_[index];
    enter(shard, owned);
    if (blockers_.load(std::memory_order_seq_cst) != 0) waitForBlockers(shard, owned);
    return {&shard, owned};
  }
  // On a line of its own a thread's count is a plain store: only the store
  // must be ordered before the look at the blockers, which a sequentially
  // consistent store does in one instruction where an add takes a locked
  // read-modify-write, and the release on leaving costs nothing.
  static void enter(Shard& shard, bool owned) {
    if (owned)
      shard.holders.store(shard.holders.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
    else
      shard.holders.fetch_add(1, std::memory_order_seq_cst);
  }
  static void leave(Shard& shard, bool owned, std::memory_order order) {
    if (owned)
      shard.holders.store(shard.holders.load(std::memory_order_relaxed) - 1, order);
    else
      shard.holders.fetch_sub(1, order);
  }
  void waitForBlockers(Shard& shard, bool owned);
  void drainShared() const;
  void blockShared();
  void unblockShared();

  std::unique_ptr<Shard[]> shards_;
  // Group and exclusive holders, and those waiting to become one.
  std::atomic<std::uint32_t> blockers_{0};
  // Shared by group holders, held by the exclusive one.
  std::shared_mutex others_;
  std::atomic<std::thread::id> owner_{};
};
}  // namespace orq::ddi
