#include "tests/ddi/failing-allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Every unaligned form is replaced, so that allocation and release always
// pair up (the aligned forms stay the library's, which pair among
// themselves).
namespace {

std::atomic<bool> failing{false};
std::atomic<bool> failingOnce{false};

void* allocate(std::size_t size) noexcept {
  if (failing.load(std::memory_order_relaxed)) return nullptr;
  if (failingOnce.load(std::memory_order_relaxed) && failingOnce.exchange(false)) return nullptr;
  return std::malloc(size ? size : 1);
}

void* allocateOrThrow(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void orq::test::failAllocations(bool on) {
  failing.store(on, std::memory_order_relaxed);
}

void orq::test::failNextAllocation() {
  failingOnce.store(true);
}

void* operator new(std::size_t size) {
  return allocateOrThrow(size);
}
void* operator new[](std::size_t size) {
  return allocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
