/*
 * Replaces the program's unaligned operator new and delete with forms over malloc and free that
 * can fail on request. The forms of new go through allocate, which numbers the allocation and then
 * checks a standing failure, a failure at one number and a one-shot failure, in that order. The
 * nothrow forms hand on its null, while the others turn it into std::bad_alloc. A per-thread
 * depth, raised by UncountedAllocations or beginUncounted, skips both the numbering and the
 * failures.
 */
#include "tests/ddi/failing-allocator.h"

#include "sim/kernel/fake-kernel.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Every unaligned form is replaced, so that allocation and release always
// pair up (the aligned forms stay the library's, which pair among
// themselves).
namespace {

std::atomic<bool> failing{false};
std::atomic<bool> failingOnce{false};
std::atomic<std::uint64_t> allocations{0};
constexpr std::uint64_t kNoAllocation = UINT64_MAX;
// The absolute number of the allocation to fail, not a distance from now.
std::atomic<std::uint64_t> failingAt{kNoAllocation};

// A depth and not a flag, so that nested scopes end correctly; raising it affects the current
// thread alone.
thread_local int uncounted = 0;

void* allocate(std::size_t size) noexcept {
  // The simulated world's own allocations are not the driver's.
  if (uncounted || orq::sim::InsideSimulation::active()) return std::malloc(size ? size : 1);
  const std::uint64_t n = allocations.fetch_add(1, std::memory_order_relaxed);
  if (failing.load(std::memory_order_relaxed)) return nullptr;
  std::uint64_t at = n;
  // The exchange disarms the failure as it fires, so later allocations succeed.
  if (failingAt.load(std::memory_order_relaxed) == n && failingAt.compare_exchange_strong(at, kNoAllocation))
    return nullptr;
  if (failingOnce.load(std::memory_order_relaxed) && failingOnce.exchange(false)) return nullptr;
  // malloc(0) may return null, which would look like a failure, so an empty request asks for one
  // byte.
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

std::uint64_t orq::test::allocationCount() {
  return allocations.load(std::memory_order_relaxed);
}

void orq::test::failAllocationAfter(std::uint64_t later) {
  // With 40 allocations counted so far, a `later` of 2 arms number 42: 40 and 41 succeed and the
  // third from now fails.
  failingAt.store(later == kNeverFail ? kNoAllocation : allocations.load() + later);
}

orq::test::UncountedAllocations::UncountedAllocations() {
  ++uncounted;
}

orq::test::UncountedAllocations::~UncountedAllocations() {
  --uncounted;
}

void orq::test::beginUncounted() {
  ++uncounted;
}

void orq::test::endUncounted() {
  --uncounted;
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
