// Allocation failures inside transport entries come back as E_OUTOFMEMORY:
// no exception leaves a transport entry.
#include <cstdlib>
#include <new>

#include "tests/transport/transport-fixture.h"

namespace {
// The n-th next allocation on this thread fails (-1: none).
thread_local int failingAllocation = -1;
}  // namespace

// Every plain and array form goes through here, so that allocation and
// release always pair up (sanitizers check that they do).
void* operator new(std::size_t size) {
  if (failingAllocation == 0) {
    failingAllocation = -1;
    throw std::bad_alloc();
  }
  if (failingAllocation > 0) --failingAllocation;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
// The replacement pair allocates with malloc, so free is the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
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
#pragma GCC diagnostic pop

namespace {

using orq::test::TransportTest;

TEST_F(TransportTest, AllocationFailuresBecomeOutOfMemory) {
  {
    orq::GpuPvTransport fresh;
    failingAllocation = 0;
    EXPECT_EQ(fresh.open(), E_OUTOFMEMORY) << "the pool client cannot be made";
    failingAllocation = -1;
  }
  ASSERT_EQ(open(), S_OK);

  orq::CommandStream stream;
  stream.Dispatch(1, 1, 1);
  const orq::GpuPvTransport::InlineRecording list{0, &stream};
  std::uint64_t fence = 0;
  failingAllocation = 0;
  EXPECT_EQ(transport->executeInline(1, &list, 1, fence), E_OUTOFMEMORY);

  bool supported = true;
  const std::uint8_t data[16] = {};
  failingAllocation = 0;
  EXPECT_EQ(
      transport->queryVideoCodec(orq::VideoCodecDescription{}, supported, 0, nullptr, data, 16, nullptr),
      E_OUTOFMEMORY);
  EXPECT_FALSE(supported);
  EXPECT_FALSE(transport->backend().isLost());
}

}  // namespace
