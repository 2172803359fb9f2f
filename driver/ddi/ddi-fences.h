// Command queues, command pools, recorders and fences: the shared states
// behind them and what submission records in them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/ddi/ddi-adapter.h"
#include "driver/transport/gpupv-transport.h"
#include "platform/ddi/ddi-recording-records.h"

namespace orq::ddi {

// One host queue and the completion record the host writes for it. Kept by
// the queue object and by every pool that recorded a submission on it.
struct CommandQueueState {
  explicit CommandQueueState(Device* owner) : device(owner) {}
  CommandQueueState(const CommandQueueState&) = delete;
  CommandQueueState& operator=(const CommandQueueState&) = delete;
  // Releases the host queue and its completion record; failures are not
  // reported.
  ~CommandQueueState();

  Device* device;
  std::uint64_t hostQueue = 0;
  MappedBuffer completion = {};  // {u64 completed value, u64 device-lost word}
};

// The driver queue object in runtime memory.
struct CommandQueue {
  std::shared_ptr<CommandQueueState> state;
  std::uint64_t runtimeQueue = 0;
  std::uint64_t context = 0;  // from the runtime's create-context callback
  std::mutex mutex;           // serialises ExecuteCommandLists, SignalFence, WaitFence
};
inline constexpr SIZE_T kQueueBytes = 80;
static_assert(sizeof(CommandQueue) <= kQueueBytes);

// The state behind a command pool (allocator): lists recorded against one
// generation go stale when the pool is reset or destroyed.
struct CommandPoolState {
  // The latest completion value the host returned for an execution of a
  // list of this pool on one queue.
  struct Submission {
    std::shared_ptr<CommandQueueState> queue;
    std::uint64_t fence = 0;
  };

  explicit CommandPoolState(Device* owner) : device(owner) {}

  Device* device;
  std::mutex mutex;  // guards everything below
  std::uint64_t generation = 1;
  bool alive = true;
  std::vector<Submission> submissions;  // at most one per queue
};

struct CommandPool {
  std::shared_ptr<CommandPoolState> state;
};
inline constexpr SIZE_T kPoolBytes = 16;
static_assert(sizeof(CommandPool) <= kPoolBytes);

// Holds the pool that command lists are reset against.
struct CommandRecorder {
  Device* device = nullptr;
  std::shared_ptr<CommandPoolState> pool;  // empty until setRecorderPool
};
inline constexpr SIZE_T kRecorderBytes = 24;
static_assert(sizeof(CommandRecorder) <= kRecorderBytes);

// The runtime keeps fences; the driver only records the description.
struct Fence {
  Device* device = nullptr;
  FenceDescription description = {};
};
inline constexpr SIZE_T kFenceBytes = 32;
static_assert(sizeof(Fence) <= kFenceBytes);

// The 40-byte private driver data of the create-context callback, read by
// the kernel driver and the host.
struct QueueContextData {
  std::uint8_t tag[8];  // "ORQQUEU1"
  std::uint64_t channel;
  std::uint64_t nonce;  // the connection's session nonce: never logged
  std::uint64_t hostQueue;
  std::uint64_t one;
};
static_assert(sizeof(QueueContextData) == 40);
inline constexpr char kQueueContextTag[8] = {'O', 'R', 'Q', 'Q', 'U', 'E', 'U', '1'};

}  // namespace orq::ddi
