#include "driver/ddi/ddi-spread-lock.h"

#include <bitset>
#include <cerrno>
#include <mutex>
#include <system_error>

namespace orq::ddi {

SpreadLock::SpreadLock() : shards_(new Shard[kShards]) {}

namespace {

// Which owned lines live threads hold; a thread's line returns at its exit.
struct OwnedLines {
  std::mutex mutex;
  std::bitset<64> taken;
  // One past the highest line ever handed out, so that draining looks at
  // the lines threads have used rather than at all of them.
  std::atomic<std::uint32_t> used{0};
};
OwnedLines& ownedLines() {
  static OwnedLines lines;
  return lines;
}

}  // namespace

SpreadLock::ThreadShard::ThreadShard() : index(kOwnedShards), owned(false) {
  static_assert(kOwnedShards == 64);
  OwnedLines& lines = ownedLines();
  std::lock_guard hold(lines.mutex);
  for (std::uint32_t i = 0; i < kOwnedShards; ++i)
    if (!lines.taken[i]) {
      lines.taken[i] = true;
      index = i;
      owned = true;
      // Ordered before this thread's first count on the line, so a drainer
      // that misses the line is seen by its look at the blockers.
      if (lines.used.load(std::memory_order_relaxed) <= i) lines.used.store(i + 1, std::memory_order_seq_cst);
      return;
    }
}

SpreadLock::ThreadShard::~ThreadShard() {
  // Later holds on this thread take a line again rather than count on one
  // that another thread may own by then.
  if (seat) seat->known = false;
  if (!owned) return;
  OwnedLines& lines = ownedLines();
  std::lock_guard hold(lines.mutex);
  lines.taken[index] = false;
}

void SpreadLock::takeSeat(Seat& seat) {
  ThreadShard& mine = threadShard();
  mine.seat = &seat;
  seat = {mine.index, mine.owned, true};
}

void SpreadLock::waitForBlockers(Shard& shard, bool owned) {
  for (;;) {
    // Stand aside so the blocker that is draining the lines sees this one
    // empty, then wait for it to leave.
    leave(shard, owned, std::memory_order_seq_cst);
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id())
      throw std::system_error(EDEADLK, std::generic_category(), "shared lock while holding it exclusively");
    for (std::uint32_t seen; (seen = blockers_.load(std::memory_order_seq_cst)) != 0;)
      blockers_.wait(seen, std::memory_order_seq_cst);
    enter(shard, owned);
    if (blockers_.load(std::memory_order_seq_cst) == 0) return;
  }
}

void SpreadLock::drainShared() const {
  auto drain = [this](std::uint32_t i) {
    while (shards_[i].holders.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  };
  const std::uint32_t used = ownedLines().used.load(std::memory_order_seq_cst);
  for (std::uint32_t i = 0; i < used; ++i) drain(i);
  drain(kOwnedShards);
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
