// The libdispatch subset the network worker runs on: serial queues with async
// and delayed blocks, read sources with event and cancel handlers, and main.
// Blocks are std::function; queues live for the rest of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

struct dispatch_queue_s;
struct dispatch_source_s;
using dispatch_queue_t = dispatch_queue_s*;
using dispatch_source_t = std::shared_ptr<dispatch_source_s>;
using dispatch_block_t = std::function<void()>;
using dispatch_time_t = std::uint64_t;

enum class dispatch_source_type_t {
  read
};
#define DISPATCH_SOURCE_TYPE_READ dispatch_source_type_t::read
#define DISPATCH_TIME_NOW static_cast<dispatch_time_t>(0)
#ifndef NSEC_PER_SEC
#define NSEC_PER_SEC 1000000000ull
#endif

/// A serial queue: blocks and source handlers run one at a time, in order, on
/// one thread of the queue's own (started on first use).
dispatch_queue_t dispatch_queue_create(const char* label, void* attributes);
/// Frees a queue that never ran anything; a queue that did keeps running for the process.
void dispatch_release(dispatch_queue_t queue);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
/// A point in time delta nanoseconds after when (DISPATCH_TIME_NOW: now).
dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta);
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);

/// A read source on handle, created suspended; null when the descriptor cannot be watched.
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, uintptr_t mask,
                                         dispatch_queue_t queue);
void dispatch_source_set_event_handler(const dispatch_source_t& source, dispatch_block_t handler);
void dispatch_source_set_cancel_handler(const dispatch_source_t& source, dispatch_block_t handler);
/// Stops the event handler; the cancel handler runs once on the target queue afterwards.
void dispatch_source_cancel(const dispatch_source_t& source);
bool dispatch_source_testcancel(const dispatch_source_t& source);
void dispatch_resume(const dispatch_source_t& source);
void dispatch_suspend(const dispatch_source_t& source);

/// Parks the calling thread for good; the process ends through exit.
[[noreturn]] void dispatch_main();
