// Command queues, command pools, recorders and fences, and the submission
// of closed command lists to a queue's host queue.
#include "driver/ddi/ddi-fences.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/ddi/ddi-descriptors.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-recording.h"

namespace orq::ddi {
namespace {

// Tested against the flags in CreateQueueArgs: 0x1 set gives a context record with flags 0,
// anything else gives kContextFlags, so flags 0x2 still sends 0x8.
constexpr UINT kQueueFlagNoContextFlags = 0x1;
constexpr UINT kContextFlags = 0x8;

CommandQueue* queueOf(void* handle) {
  return static_cast<CommandQueue*>(handle);
}
CommandPool* poolOf(void* handle) {
  return static_cast<CommandPool*>(handle);
}

// False for a null handle, for a pool without state and for another device's pool, so callers may
// dereference pool->state once this holds.
bool ownsPool(const Device* device, const CommandPool* pool) {
  return device && pool && pool->state && pool->state->device == device;
}

}  // namespace

// ---- Queues -------------------------------------------------------------------

CommandQueueState::~CommandQueueState() {
  // Runs when the last holder lets go, either the queue object or a pool's submission entry. Zero
  // handles are skipped, so a state whose creation stopped halfway releases just what it obtained.
  if (!device) return;
  if (hostQueue) device->transport.release(hostQueue);
  if (completion.handle) device->transport.releaseMappedBuffer(completion);
}

// The size does not depend on the arguments; the static_assert beside kQueueBytes keeps
// CommandQueue within it, so createQueue can construct in place. Zero answers a null device or
// null arguments.
SIZE_T queueSize(Device* device, const CreateQueueArgs* args) {
  return device && args ? kQueueBytes : 0;
}

// destroyContext is required up front although it is first called in destroyQueue: without it a
// created context could not be given back. A node mask of 0 or 1 is accepted.
HRESULT createQueue(Device* device, const CreateQueueArgs* args, void* queue, void* runtimeQueue) {
  if (!device || !args || !queue || !runtimeQueue || !device->coreCallbacks.destroyContext ||
      args->nodeMask > 1 || args->reserved != 0 || !device->coreCallbacks.createContext)
    return E_INVALIDARG;
  // From here the state owns whatever the transport hands out, so each early return below releases
  // the host queue and completion buffer through ~CommandQueueState.
  auto state = std::make_shared<CommandQueueState>(device);
  if (HRESULT result = device->transport.createQueue(state->hostQueue, state->completion); result < 0)
    return result;
  const OrqD3DBackend& backend = device->transport.backend();
  if (backend.channel() == 0 || backend.nonce() == 0 || state->hostQueue == 0) return DXGI_ERROR_UNSUPPORTED;
  // The kernel driver and the host find the queue's connection by this
  // record; the nonce in it is a secret of the connection.
  QueueContextData data;
  std::memcpy(data.tag, kQueueContextTag, sizeof data.tag);
  data.channel = backend.channel();
  data.nonce = backend.nonce();
  data.hostQueue = state->hostQueue;
  data.one = 1;
  CreateContextRecord record = {
      0, 1, (args->flags & kQueueFlagNoContextFlags) ? 0u : kContextFlags, &data, sizeof data, 0};
  if (HRESULT created = device->coreCallbacks.createContext(runtimeQueue, &record); created < 0)
    return created;
  if (record.context == 0) return E_UNEXPECTED;
  // Constructed after the last failure check, so a failed creation leaves no CommandQueue in the
  // runtime's memory that would need its destructor run.
  auto* object = new (queue) CommandQueue;
  object->state = std::move(state);
  object->runtimeQueue = reinterpret_cast<std::uint64_t>(runtimeQueue);
  object->context = record.context;
  return S_OK;
}

// A failed context destruction is reported but does not stop the teardown; the object is destroyed
// either way. A queue of another device is left untouched.
void destroyQueue(Device* device, void* queueHandle) {
  CommandQueue* queue = queueOf(queueHandle);
  if (!device || !queue || !queue->state || queue->state->device != device) return;
  const DestroyContextRecord record = {queue->context};
  if (device->coreCallbacks.destroyContext) {
    const HRESULT result =
        device->coreCallbacks.destroyContext(reinterpret_cast<void*>(queue->runtimeQueue), &record);
    if (result < 0) device->setError(result);
  }
  // Pools that recorded a submission keep the host queue until they reset.
  queue->~CommandQueue();
}

// ---- Pools and recorders ------------------------------------------------------

SIZE_T poolSize(Device* device, const void* args) {
  return device && args ? kPoolBytes : 0;
}

HRESULT createPool(Device* device, const void* args, void* pool, void*) {
  if (!device || !args || !pool) return E_INVALIDARG;
  auto state = std::make_shared<CommandPoolState>(device);
  new (pool) CommandPool{std::move(state)};
  return S_OK;
}

void destroyPool(Device* device, void* poolHandle) {
  CommandPool* pool = poolOf(poolHandle);
  if (!ownsPool(device, pool)) return;
  {
    // The inner scope matters: the mutex lives in the state, which ~CommandPool may free, so the
    // lock has to be released before the destructor runs.
    std::lock_guard<std::mutex> lock(pool->state->mutex);
    // Lists and recorders may still share this state after the pool object is gone; executeLists
    // reads the flag under the same mutex and refuses such lists.
    pool->state->alive = false;
  }
  pool->~CommandPool();
}

// All or nothing: the first unfinished submission ends the reset with generation and submissions
// unchanged. With a recorded fence of 7, a completed value of 6 reports E_INVALIDARG, while 7 lets
// the check go on to the next queue.
void resetPool(Device* device, void* poolHandle) {
  CommandPool* pool = poolOf(poolHandle);
  if (!ownsPool(device, pool)) return;
  CommandPoolState& state = *pool->state;
  std::lock_guard<std::mutex> lock(state.mutex);
  // The pool's memory is free only once every queue that ran its lists
  // has completed them; the reset never waits.
  for (const CommandPoolState::Submission& submission : state.submissions) {
    std::uint64_t completed = 0;
    const HRESULT result = device->transport.queryCompletion(submission.queue->hostQueue, completed,
                                                             submission.queue->completion, submission.fence);
    if (result < 0) return device->setError(result);
    if (completed < submission.fence) return device->setError(E_INVALIDARG);
  }
  // The generation must not wrap to a value used before, or a stale list could match it again and
  // pass the check in executeLists.
  if (state.generation == ~std::uint64_t(0)) return device->setError(E_FAIL);
  // Clearing drops the references to the queue states, which may release the host queue of a queue
  // destroyed earlier. The new generation then makes older lists stale: one recorded at generation
  // 1 is refused once the pool is at 2.
  state.submissions.clear();
  ++state.generation;
}

SIZE_T recorderSize(Device* device, const void* args) {
  return device && args ? kRecorderBytes : 0;
}

HRESULT createRecorder(Device* device, const void* args, void* recorder) {
  if (!device || !args || !recorder) return E_INVALIDARG;
  new (recorder) CommandRecorder{device, nullptr};
  return S_OK;
}

void destroyRecorder(Device* device, void* recorder) {
  auto* object = static_cast<CommandRecorder*>(recorder);
  if (device && object && object->device == device) object->~CommandRecorder();
}

// A null pool handle detaches the current pool. A pool that fails ownsPool is reported, and the
// recorder keeps the pool it had.
void setRecorderPool(Device* device, void* recorder, void* poolHandle) {
  auto* object = static_cast<CommandRecorder*>(recorder);
  if (!device || !object || object->device != device) return;
  CommandPool* pool = poolOf(poolHandle);
  if (pool && !ownsPool(device, pool)) return device->setError(E_INVALIDARG);
  // The recorder shares the state, not the CommandPool object, so destroying the pool leaves it
  // with valid memory marked not alive rather than a dangling pointer.
  object->pool = pool ? pool->state : nullptr;
}

// ---- Fences -------------------------------------------------------------------

SIZE_T fenceSize(Device* device, const void* argsHandle) {
  const auto* args = static_cast<const CreateFenceArgs*>(argsHandle);
  return device && args && args->form == 1 ? kFenceBytes : 0;
}

HRESULT createFence(Device* device, const void* argsHandle, void* fence) {
  const auto* args = static_cast<const CreateFenceArgs*>(argsHandle);
  // This layout reaches its description through a pointer, which therefore needs its own null
  // check; the newer layout embeds it.
  if (!device || !fence || !args || args->form != 1 || !args->description || args->description->flags > 1)
    return E_INVALIDARG;
  new (fence) Fence{device, *args->description};
  return S_OK;
}

namespace {

SIZE_T fenceSizeNewer(Device* device, const void* argsHandle) {
  const auto* args = static_cast<const CreateFenceArgs112*>(argsHandle);
  return device && args && args->form == 0 ? kFenceBytes : 0;
}

HRESULT createFenceNewer(Device* device, const void* argsHandle, void* fence) {
  const auto* args = static_cast<const CreateFenceArgs112*>(argsHandle);
  // Checked before the other arguments, so an unsupported form answers E_NOTIMPL where createFence
  // answers E_INVALIDARG. Null arguments fall through to the next check.
  if (args && args->form != 0) return E_NOTIMPL;
  if (!device || !fence || !args || args->description.flags > 1) return E_INVALIDARG;
  new (fence) Fence{device, args->description};
  return S_OK;
}

// Signal and wait: the runtime keeps the fence; the driver acknowledges the
// operation under the queue mutex, in order with the queue's submissions.
void acknowledgeFence(CommandQueue* queue, void* operationHandle) {
  auto* operation = static_cast<FenceOperation*>(operationHandle);
  if (!queue || !operation || !queue->state) return;
  Device* device = queue->state->device;
  const auto* fence = static_cast<const Fence*>(operation->fence);
  if (!fence || fence->device != device) return device->setError(E_INVALIDARG);
  // executeLists holds this mutex for its whole submission, so the acknowledgement waits until a
  // submission in progress on the queue has finished.
  std::lock_guard<std::mutex> lock(queue->mutex);
  operation->acknowledged = 1;
}

}  // namespace

SIZE_T fenceSize112(Device* device, const void* args) {
  return fenceSizeNewer(device, args);
}
HRESULT createFence112(Device* device, const void* args, void* fence) {
  return createFenceNewer(device, args, fence);
}
// Both newer slots read the CreateFenceArgs112 layout, so they share one implementation.
SIZE_T fenceSize116(Device* device, const void* args) {
  return fenceSizeNewer(device, args);
}
HRESULT createFence116(Device* device, const void* args, void* fence) {
  return createFenceNewer(device, args, fence);
}

void destroyFence(Device*, void*) {}

void signalFence(CommandQueue* queue, void* operation) {
  acknowledgeFence(queue, operation);
}

void waitFence(CommandQueue* queue, void* operation) {
  acknowledgeFence(queue, operation);
}

// ---- Submission ---------------------------------------------------------------

namespace {

// The working lists of one ExecuteCommandLists call.
struct Submission {
  std::vector<std::shared_ptr<CommandPoolState>> pools;  // sorted by address, unique
  // Must stay declared after pools: members are destroyed in reverse order, so the mutexes are
  // unlocked before the references that keep them alive are dropped.
  std::vector<std::unique_lock<std::mutex>> locks;       // released on every path
  std::vector<std::uint64_t> heapIds;                    // sorted, unique
  std::vector<GpuPvTransport::InlineRecording> recordings;
  std::vector<std::uint64_t> ids;
};

// Covers what can be tested without the pool's mutex; executeLists checks the pool's alive flag
// and generation after locking. A list with a latched recording error is refused here.
bool submittable(const CommandList* list, const Device* device) {
  return list && list->device == device && list->closed && list->type != kBundleList && list->pool &&
         list->latchedResult >= 0;
}

// Publishes a list's stream as a host recording; the id is read back from
// the list afterwards, never from a copy taken before.
HRESULT publish(Device& device, CommandList& list) {
  std::uint64_t id = 0;
  const HRESULT result = device.transport.publishRecording(list.stream, id);
  if (result >= 0) list.recordingId = id;
  return result;
}

// Sends the lists: inline where they fit, published where they were
// executed before; fence is the completion value on success.
HRESULT send(Device& device, CommandQueueState& queue, UINT count, CommandList* const* lists,
             Submission& work, std::uint64_t& fence) {
  // Over three executions of one list that fits inline: the first sends the stream and sets
  // publishNext, the second publishes it and sends the new id, the third sends that id without
  // uploading.
  GpuPvTransport& transport = device.transport;
  fence = 0;
  if (count == 0) return transport.execute(queue.hostQueue, nullptr, 0, fence);
  for (UINT i = 0; i < count; ++i) {
    CommandList& list = *lists[i];
    if (!list.recordingId && list.publishNext)
      if (HRESULT result = publish(device, list); result < 0) return result;
    work.recordings[i] = {list.recordingId, &list.stream};
  }
  HRESULT result = transport.executeInline(queue.hostQueue, work.recordings.data(), count, fence);
  if (result == S_OK) {
    // Sent inline now; a second execution uploads the stream once as a
    // recording and names it from then on.
    for (UINT i = 0; i < count; ++i)
      if (!lists[i]->recordingId) lists[i]->publishNext = true;
    return S_OK;
  }
  // S_FALSE selects the fallback: every list still without a recording is published and the batch
  // is sent by ids alone. If a publish fails midway, lists already published keep their ids for a
  // later attempt.
  if (result != S_FALSE) return result;
  work.ids.resize(count);
  for (UINT i = 0; i < count; ++i)
    if (!lists[i]->recordingId)
      if (HRESULT published = publish(device, *lists[i]); published < 0) return published;
  for (UINT i = 0; i < count; ++i) work.ids[i] = lists[i]->recordingId;
  return transport.execute(queue.hostQueue, work.ids.data(), count, fence);
}

}  // namespace

// Locks are taken in the order queue, then pools, and held until return. One unfit list refuses
// the whole batch before anything is sent.
void executeLists(CommandQueue* queue, UINT count, CommandList* const* lists) {
  if (!queue || !queue->state) return;
  CommandQueueState& queueState = *queue->state;
  Device* device = queueState.device;
  if (count && !lists) return device->setError(E_INVALIDARG);
  std::lock_guard<std::mutex> queueLock(queue->mutex);
  Submission work;
  work.pools.reserve(count);
  for (UINT i = 0; i < count; ++i) {
    const CommandList* list = lists[i];
    if (!submittable(list, device)) return device->setError(E_INVALIDARG);
    work.pools.push_back(list->pool);
    work.heapIds.insert(work.heapIds.end(), list->boundHeapIds.begin(), list->boundHeapIds.end());
  }
  // Pools lock in ascending address order, each once, so two queues that
  // execute lists of the same pools cannot deadlock.
  std::sort(work.pools.begin(), work.pools.end(),
            [](const auto& a, const auto& b) { return std::less<>()(a.get(), b.get()); });
  // unique removes only neighbouring duplicates, hence the sort first: pools A, B, A become A, A,
  // B and then A, B. Locking the same std::mutex twice on one thread would be undefined.
  work.pools.erase(std::unique(work.pools.begin(), work.pools.end()), work.pools.end());
  work.locks.reserve(work.pools.size());
  for (const auto& pool : work.pools) work.locks.emplace_back(pool->mutex);
  // Valid only under the pool locks, which stay held past the send, so resetPool or destroyPool on
  // another thread cannot invalidate a list between this check and the recorded fence.
  for (UINT i = 0; i < count; ++i)
    if (!lists[i]->pool->alive || lists[i]->pool->generation != lists[i]->poolGeneration)
      return device->setError(E_INVALIDARG);
  // Room for the bookkeeping is made before the host call, so that a
  // successful execution is never left unrecorded for lack of memory.
  for (const auto& pool : work.pools) pool->submissions.reserve(pool->submissions.size() + 1);
  // Sized, not just reserved, because send assigns recordings by index.
  work.recordings.resize(count);

  std::sort(work.heapIds.begin(), work.heapIds.end());
  work.heapIds.erase(std::unique(work.heapIds.begin(), work.heapIds.end()), work.heapIds.end());
  // Done before the send, since the lists about to run may use views in these heaps; a failure
  // here submits nothing.
  if (HRESULT result = publishPendingTypedViews(*device, work.heapIds); result < 0)
    return device->setError(result);

  std::uint64_t fence = 0;
  if (HRESULT result = send(*device, queueState, count, lists, work, fence); result < 0)
    return device->setError(result);
  if (count == 0) return;
  for (const auto& pool : work.pools) {
    // Matches on the shared queue state and overwrites its fence, so each queue has one entry:
    // fences 5 and then 9 leave 9, the value resetPool waits to see completed. A first submission
    // uses the slot reserved above.
    auto it = std::find_if(pool->submissions.begin(), pool->submissions.end(),
                           [&](const CommandPoolState::Submission& s) { return s.queue == queue->state; });
    if (it != pool->submissions.end())
      it->fence = fence;
    else
      pool->submissions.push_back({queue->state, fence});
  }
}

}  // namespace orq::ddi
