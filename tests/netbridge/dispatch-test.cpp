// The dispatch stand-in the worker runs on: a queue that keeps giving itself
// work, as the pump does under load, still serves its sources.
#include "dispatch/dispatch.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace orq::test {
namespace {

// Runs fn on queue and waits for it.
void onQueue(dispatch_queue_t queue, const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  dispatch_async(queue, [&] {
    fn();
    done = true;
  });
  while (!done) std::this_thread::yield();
}

TEST(DispatchStandIn, SourcesRunWhileAQueueKeepsGivingItselfWork) {
  dispatch_queue_t queue = dispatch_queue_create("self-posting", nullptr);
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> heard{false};
  dispatch_source_t source;
  bool stop = false;  // on the queue
  std::function<void()> again = [&] {
    if (!stop) dispatch_async(queue, again);
  };
  onQueue(queue, [&] {
    source = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, fd, 0, queue);
    dispatch_source_set_event_handler(source, [&] {
      std::uint64_t value;
      (void)!read(fd, &value, sizeof value);
      heard = true;
    });
    dispatch_resume(source);
    dispatch_async(queue, again);
  });
  std::uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!heard && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(heard);
  onQueue(queue, [&] {
    stop = true;
    dispatch_source_cancel(source);
  });
  close(fd);
}

}  // namespace
}  // namespace orq::test
