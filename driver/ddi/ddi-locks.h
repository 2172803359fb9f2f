// Scoped holds of the POSIX reader-writer locks that guard the device's maps
// and each descriptor heap. A lock that answers EAGAIN (too many readers) is
// retried; any other failure, EDEADLK among them, throws std::system_error,
// which the entry's guard turns into its failure.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <system_error>

namespace orq::ddi {

class SharedHold {
 public:
  explicit SharedHold(pthread_rwlock_t& lock) : lock_(&lock) {
    int error;
    while ((error = pthread_rwlock_rdlock(lock_)) == EAGAIN) {}
    if (error) throw std::system_error(error, std::generic_category(), "read lock");
  }
  ~SharedHold() { pthread_rwlock_unlock(lock_); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  pthread_rwlock_t* lock_;
};

class ExclusiveHold {
 public:
  explicit ExclusiveHold(pthread_rwlock_t& lock) : lock_(&lock) {
    if (int error = pthread_rwlock_wrlock(lock_))
      throw std::system_error(error, std::generic_category(), "write lock");
  }
  ~ExclusiveHold() { pthread_rwlock_unlock(lock_); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  pthread_rwlock_t* lock_;
};

}  // namespace orq::ddi
