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

  // Many holders at once. Not recursive: a thread holding the lock in any
  // mode must not take it shared again.
  void lockShared() {
    Shard& shard = shards_[shardOfThisThread()];
    shard.holders.fetch_add(1, std::memory_order_seq_cst);
    if (blockers_.load(std::memory_order_seq_cst) != 0) waitForBlockers(shard);
  }
  void unlockShared() { shards_[shardOfThisThread()].holders.fetch_sub(1, std::memory_order_release); }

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
  static constexpr std::uint32_t kShards = 16;
  struct alignas(64) Shard {
    std::atomic<std::uint32_t> holders{0};
  };

  static std::uint32_t shardOfThisThread() {
    thread_local const std::uint32_t shard = nextShard();
    return shard;
  }
  static std::uint32_t nextShard();
  void waitForBlockers(Shard& shard);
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
