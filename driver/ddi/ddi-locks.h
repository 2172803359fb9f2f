// Scoped holds of the reader-writer locks that guard the device's maps and
// each descriptor heap: the heaps' POSIX locks and the device's spread lock.
// A POSIX lock that answers EAGAIN (too many readers) is retried; any other
// failure, EDEADLK among them, throws std::system_error, which the entry's
// guard turns into its failure.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <system_error>

#include "driver/ddi/ddi-spread-lock.h"

namespace orq::ddi {

class SharedHold {
 public:
  explicit SharedHold(SpreadLock& lock) : ticket_(lock.enterShared()) {}
  SharedHold(SpreadLock& lock, SpreadLock::Seat& seat) : ticket_(lock.enterShared(seat)) {}
  explicit SharedHold(pthread_rwlock_t& lock) : lock_(&lock) {
    int error;
    while ((error = pthread_rwlock_rdlock(lock_)) == EAGAIN) {}
    if (error) throw std::system_error(error, std::generic_category(), "read lock");
  }
  ~SharedHold() {
    if (ticket_.shard)
      SpreadLock::leaveShared(ticket_);
    else
      pthread_rwlock_unlock(lock_);
  }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  pthread_rwlock_t* lock_ = nullptr;
  SpreadLock::SharedTicket ticket_ = {};
};

// Shares a spread lock with other group holders, keeping its shared holders
// out.
class GroupHold {
 public:
  explicit GroupHold(SpreadLock& lock) : lock_(&lock) { lock.lockGroup(); }
  ~GroupHold() { lock_->unlockGroup(); }
  GroupHold(const GroupHold&) = delete;
  GroupHold& operator=(const GroupHold&) = delete;

 private:
  SpreadLock* lock_;
};

class ExclusiveHold {
 public:
  explicit ExclusiveHold(SpreadLock& lock) : spread_(&lock) { lock.lock(); }
  explicit ExclusiveHold(pthread_rwlock_t& lock) : lock_(&lock) {
    if (int error = pthread_rwlock_wrlock(lock_))
      throw std::system_error(error, std::generic_category(), "write lock");
  }
  ~ExclusiveHold() {
    if (spread_)
      spread_->unlock();
    else
      pthread_rwlock_unlock(lock_);
  }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  pthread_rwlock_t* lock_ = nullptr;
  SpreadLock* spread_ = nullptr;
};

}  // namespace orq::ddi
