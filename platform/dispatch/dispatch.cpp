/*
 * Runs each queue on one detached thread that loops over posted blocks, timers and the epoll
 * events of its sources. Work is added under the queue's mutex, and a write to the wake eventfd
 * ends a wait already under way. A round calls the handlers of ready sources first, then the
 * posted blocks, then the timers that are due, and holds no lock during these calls, so they may
 * post, add timers or cancel. A source is registered when created, delivers events once resumed,
 * and leaves epoll before its cancel handler is queued.
 */
#include "dispatch/dispatch.h"

#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

struct dispatch_source_s {
  dispatch_queue_t queue = nullptr;
  int fd = -1;
  dispatch_block_t event;
  dispatch_block_t cancelHandler;
  bool cancelled = false;
  bool suspended = true;
};

struct dispatch_queue_s {
  std::string label;
  std::mutex mutex;
  std::deque<dispatch_block_t> blocks;
  std::multimap<dispatch_time_t, dispatch_block_t> timers;
  // Registered sources by address: epoll reports the address, the map keeps it alive.
  std::unordered_map<dispatch_source_s*, dispatch_source_t> sources;
  int epoll = -1;
  int wake = -1;
  bool running = false;

  void start();
  void post(dispatch_block_t block);
  void run();
};

namespace {

// The queue whose thread this is, if any.
thread_local dispatch_queue_s* current = nullptr;

// How long a queue that keeps being given blocks runs them before it looks at
// its sources again: a serial queue draining its own work makes no system
// call, yet every event still gets its turn within this much.
constexpr dispatch_time_t kSourceInterval = 20000;  // nanoseconds

dispatch_time_t now() {
  return static_cast<dispatch_time_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Interest is level-triggered, so input that arrives during a suspension is still reported after
// the resume.
void interest(const dispatch_source_t& source) {
  epoll_event event{};
  event.events = source->suspended || source->cancelled ? 0u : std::uint32_t(EPOLLIN);
  event.data.ptr = source.get();
  epoll_ctl(source->queue->epoll, EPOLL_CTL_MOD, source->fd, &event);
}

}  // namespace

void dispatch_queue_s::start() {
  // Called with the mutex held.
  if (running) return;
  running = true;
  // The detached thread keeps using this object, so the queue must not be freed once running is
  // set.
  std::thread([this] { run(); }).detach();
}

void dispatch_queue_s::post(dispatch_block_t block) {
  std::lock_guard lock(mutex);
  blocks.push_back(std::move(block));
  start();
  // The queue's own thread looks at its blocks before it waits again.
  if (current == this) return;
  std::uint64_t one = 1;
  (void)!write(wake, &one, sizeof one);
}

void dispatch_queue_s::run() {
  current = this;
  epoll_event events[16];
  dispatch_time_t polled = 0;
  for (;;) {
    int timeout = -1;
    bool busy;
    {
      std::lock_guard lock(mutex);
      busy = !blocks.empty();
      if (busy) {
        timeout = 0;
      } else if (!timers.empty()) {
        dispatch_time_t first = timers.begin()->first, t = now();
        // Rounds up to whole milliseconds: 1,500,000 ns left gives 2. Rounding down would wake the
        // loop before the timer is due and make it spin.
        timeout = first <= t ? 0 : static_cast<int>((first - t + 999999) / 1000000);
      }
    }
    int ready = 0;
    dispatch_time_t t = busy ? now() : 0;
    // An idle queue waits here each round; a busy one polls only when the interval has passed.
    // With polled at 1,000,000, a busy round at 1,015,000 skips the call and one at 1,020,000
    // makes it.
    if (!busy || t - polled >= kSourceInterval) {
      ready = epoll_wait(epoll, events, 16, timeout);
      if (ready < 0 && errno != EINTR) std::terminate();
      // After a real wait the earlier time is stale, so the clock is read again.
      polled = busy ? t : now();
    }
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.ptr == nullptr) {
        // Reading resets the eventfd's counter; left unread, it would make every later wait return
        // at once.
        std::uint64_t count;
        (void)!read(wake, &count, sizeof count);
        continue;
      }
      // This reference keeps the source alive while its handler runs, even if the handler cancels
      // it.
      dispatch_source_t source;
      {
        std::lock_guard lock(mutex);
        // The address serves only as a key until it is found, since an earlier handler may have
        // cancelled the source and dropped it from the map.
        auto it = sources.find(static_cast<dispatch_source_s*>(events[i].data.ptr));
        if (it == sources.end()) continue;
        source = it->second;
      }
      // A handler earlier in this round may have cancelled or suspended it.
      if (!source->cancelled && !source->suspended && source->event) source->event();
    }
    std::deque<dispatch_block_t> due;
    {
      std::lock_guard lock(mutex);
      // Takes the whole batch at once; blocks posted while it runs wait for the next round, after
      // the sources have had their chance.
      due.swap(blocks);
      dispatch_time_t t = now();
      while (!timers.empty() && timers.begin()->first <= t) {
        due.push_back(std::move(timers.begin()->second));
        timers.erase(timers.begin());
      }
    }
    for (auto& block : due) block();
  }
}

dispatch_queue_t dispatch_queue_create(const char* label, void*) {
  auto* queue = new dispatch_queue_s;
  queue->label = label ? label : "";
  queue->epoll = epoll_create1(EPOLL_CLOEXEC);
  queue->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (queue->epoll < 0 || queue->wake < 0) std::terminate();
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  epoll_ctl(queue->epoll, EPOLL_CTL_ADD, queue->wake, &event);
  return queue;
}

void dispatch_release(dispatch_queue_t queue) {
  {
    std::lock_guard lock(queue->mutex);
    // A started queue is left alone, because its thread still uses the descriptors and the mutex.
    if (queue->running) return;
  }
  close(queue->epoll);
  close(queue->wake);
  delete queue;
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
  queue->post(std::move(block));
}

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta) {
  dispatch_time_t base = when == DISPATCH_TIME_NOW ? now() : when;
  return delta < 0 ? base - static_cast<dispatch_time_t>(-delta) : base + static_cast<dispatch_time_t>(delta);
}

void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block) {
  std::lock_guard lock(queue->mutex);
  // Timers with equal times keep the order in which they were added.
  queue->timers.emplace(when == DISPATCH_TIME_NOW ? now() : when, std::move(block));
  queue->start();
  // The thread may be asleep with a timeout computed before this timer existed; waking it makes it
  // compute a new one.
  std::uint64_t one = 1;
  (void)!write(queue->wake, &one, sizeof one);
}

dispatch_source_t dispatch_source_create(dispatch_source_type_t, uintptr_t handle, uintptr_t,
                                         dispatch_queue_t queue) {
  auto source = std::make_shared<dispatch_source_s>();
  source->queue = queue;
  source->fd = static_cast<int>(handle);
  epoll_event event{};
  event.events = 0;
  event.data.ptr = source.get();
  // Fails, for example, for a regular file, which epoll does not accept.
  if (epoll_ctl(queue->epoll, EPOLL_CTL_ADD, source->fd, &event) != 0) return nullptr;
  std::lock_guard lock(queue->mutex);
  queue->sources.emplace(source.get(), source);
  queue->start();
  return source;
}

void dispatch_source_set_event_handler(const dispatch_source_t& source, dispatch_block_t handler) {
  source->event = std::move(handler);
}

void dispatch_source_set_cancel_handler(const dispatch_source_t& source, dispatch_block_t handler) {
  source->cancelHandler = std::move(handler);
}

void dispatch_source_cancel(const dispatch_source_t& source) {
  // A repeated cancel stops here, so the cancel handler is queued once.
  if (!source || source->cancelled) return;
  source->cancelled = true;
  dispatch_queue_t queue = source->queue;
  epoll_ctl(queue->epoll, EPOLL_CTL_DEL, source->fd, nullptr);
  dispatch_source_t keep;
  {
    std::lock_guard lock(queue->mutex);
    auto it = queue->sources.find(source.get());
    if (it != queue->sources.end()) {
      keep = std::move(it->second);
      queue->sources.erase(it);
    }
  }
  // The cancel handler usually closes the descriptor: it runs after the
  // descriptor has left the epoll set, as a block of its own.
  queue->post([keep = source] {
    auto handler = std::move(keep->cancelHandler);
    // The event handler is cleared here and not in the cancel call, which may come from inside
    // that very handler and would destroy it while it runs. Clearing it also releases whatever it
    // captured, including a reference to the source itself.
    keep->event = nullptr;
    if (handler) handler();
  });
}

bool dispatch_source_testcancel(const dispatch_source_t& source) {
  return source->cancelled;
}

void dispatch_resume(const dispatch_source_t& source) {
  if (!source->suspended) return;
  source->suspended = false;
  interest(source);
}

void dispatch_suspend(const dispatch_source_t& source) {
  if (source->suspended) return;
  source->suspended = true;
  interest(source);
}

void dispatch_main() {
  // pause returns after a signal handler has run, hence the loop.
  for (;;) pause();
}
