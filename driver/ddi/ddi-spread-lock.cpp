#include "driver/ddi/ddi-spread-lock.h"

#include <cerrno>
#include <system_error>

namespace orq::ddi {

SpreadLock::SpreadLock() : shards_(new Shard[kShards]) {}

std::uint32_t SpreadLock::nextShard() {
  // Threads take the lines in turn, so the first kShards threads each have
  // one of their own.
  static std::atomic<std::uint32_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kShards;
}

void SpreadLock::waitForBlockers(Shard& shard) {
  for (;;) {
    // Stand aside so the blocker that is draining the lines sees this one
    // empty, then wait for it to leave.
    shard.holders.fetch_sub(1, std::memory_order_seq_cst);
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id())
      throw std::system_error(EDEADLK, std::generic_category(), "shared lock while holding it exclusively");
    for (std::uint32_t seen; (seen = blockers_.load(std::memory_order_seq_cst)) != 0;)
      blockers_.wait(seen, std::memory_order_seq_cst);
    shard.holders.fetch_add(1, std::memory_order_seq_cst);
    if (blockers_.load(std::memory_order_seq_cst) == 0) return;
  }
}

void SpreadLock::drainShared() const {
  for (std::uint32_t i = 0; i < kShards; ++i)
    while (shards_[i].holders.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void SpreadLock::blockShared() {
  blockers_.fetch_add(1, std::memory_order_seq_cst);
  drainShared();
}

void SpreadLock::unblockShared() {
  if (blockers_.fetch_sub(1, std::memory_order_seq_cst) == 1) blockers_.notify_all();
}

void SpreadLock::lockGroup() {
  others_.lock_shared();
  blockShared();
}

void SpreadLock::unlockGroup() {
  unblockShared();
  others_.unlock_shared();
}

void SpreadLock::lock() {
  if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id())
    throw std::system_error(EDEADLK, std::generic_category(), "exclusive lock taken twice");
  others_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  blockShared();
}

void SpreadLock::unlock() {
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  unblockShared();
  others_.unlock();
}

}  // namespace orq::ddi
