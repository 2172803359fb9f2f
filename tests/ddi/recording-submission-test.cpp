// Queues, pools, recorders and fences, and the submission of command lists:
// inline against published at the payload boundary, many lists and pools,
// refused batches, failing host calls, device loss, and several threads
// executing lists of shared pools.
#include <atomic>
#include <thread>

#include "tests/ddi/failing-allocator.h"
#include "tests/ddi/recording-fixture.h"

namespace orq::ddi::test {
namespace {

constexpr std::uint32_t kExecute = 0x10006;
constexpr std::uint32_t kBeginRecording = 0x10003;
constexpr std::uint32_t kQueryCompletion = 0x10007;

class SubmissionTest : public RecordingTest {
 public:
  // A closed list of the default pool with a few records.
  CommandList* recorded(int draws = 2) {
    CommandList* l = list();
    for (int i = 0; i < draws; ++i) draw(l, 3, 1, std::uint32_t(i), 0);
    closeCommandList(l);
    return l;
  }
  // A closed list whose stream is one WriteBufferImmediate record of the
  // given size (16 + 16 x n bytes).
  CommandList* sized(std::uint64_t bytes, CommandRecorder* from = nullptr) {
    CommandList* l = createdList();
    if (!from) {
      if (!defaultRecorder) defaultRecorder = recorder(defaultPool = pool());
      from = defaultRecorder;
    }
    reset(l, from);
    std::vector<D3D12_WRITEBUFFERIMMEDIATE_PARAMETER> parameters((bytes - 16) / 16, {0x1000, 1});
    writeBufferImmediate(l, UINT(parameters.size()), parameters.data(), nullptr);
    closeCommandList(l);
    EXPECT_EQ(l->stream.usedBytes(), bytes);
    return l;
  }
  void execute(CommandQueue* queue, std::vector<CommandList*> lists) {
    executeLists(queue, UINT(lists.size()), lists.data());
  }
  std::vector<HostService::LoggedCall> executions() { return host->calls(kExecute); }
  // What the host executed last, decoded.
  std::vector<std::vector<sim::DecodedRecord>> lastExecution() {
    std::vector<std::vector<sim::DecodedRecord>> lists;
    auto submissions = host->submissions();
    if (submissions.empty()) return lists;
    for (const auto& stream : submissions.back().streams) lists.push_back(sim::decodeCommandStream(stream));
    return lists;
  }
  // Host queues alive.
  std::size_t hostQueues() {
    std::size_t queues = 0;
    for (const std::string& object : host->leakedObjects())
      if (object.find("of operation 0x10001") != std::string::npos) ++queues;
    return queues;
  }
  // The completion record the host writes for the queue.
  static std::uint64_t* completionWords(CommandQueue* queue) {
    return reinterpret_cast<std::uint64_t*>(queue->state->completion.shared.cpu);
  }
};

TEST_F(SubmissionTest, QueueCreationHandsTheRuntimeItsContextData) {
  const CreateQueueArgs args = {0, 0, 0};
  EXPECT_EQ(queueSize(&device(), &args), 80u);
  EXPECT_EQ(queueSize(&device(), nullptr), 0u);
  CommandQueue* q = queue();
  CommandQueue* plain = queue(0x1);
  std::vector<sim::CallbackRecord> contexts;
  for (const sim::CallbackRecord& record : harness->records())
    if (record.callback == Callback::kCreateContext) contexts.push_back(record);
  ASSERT_EQ(contexts.size(), 2u);
  // Node 0, engine affinity 1, context flags 8 unless the queue flags have
  // bit 0.
  EXPECT_EQ(std::vector<std::uint32_t>(contexts[0].contextWords, contexts[0].contextWords + 3),
            (std::vector<std::uint32_t>{0, 1, 8}));
  EXPECT_EQ(contexts[1].contextWords[2], 0u);
  EXPECT_EQ(q->context, contexts[0].context);
  EXPECT_EQ(plain->context, contexts[1].context);

  ASSERT_EQ(contexts[0].data.size(), sizeof(QueueContextData));
  QueueContextData data;
  std::memcpy(&data, contexts[0].data.data(), sizeof data);
  EXPECT_EQ(std::memcmp(data.tag, "ORQQUEU1", 8), 0);
  EXPECT_EQ(data.channel, device().transport.backend().channel());
  // The nonce is a secret of the connection: compared, never printed.
  EXPECT_TRUE(data.nonce == device().transport.backend().nonce() && data.nonce != 0);
  EXPECT_EQ(data.hostQueue, q->state->hostQueue);
  EXPECT_EQ(data.one, 1u);

  void* memory = harness->allocateObject(80);
  const CreateQueueArgs twoNodes = {0, 2, 0}, reserved = {0, 0, 1};
  EXPECT_EQ(createQueue(&device(), &twoNodes, memory, harness->runtimeHandle()), E_INVALIDARG);
  EXPECT_EQ(createQueue(&device(), &reserved, memory, harness->runtimeHandle()), E_INVALIDARG);
  EXPECT_EQ(createQueue(&device(), &args, memory, nullptr), E_INVALIDARG);
  // A refusing runtime fails the creation, and the host queue goes with it.
  harness->failCallback(Callback::kCreateContext, E_OUTOFMEMORY);
  EXPECT_EQ(createQueue(&device(), &args, memory, harness->runtimeHandle()), E_OUTOFMEMORY);
  harness->failCallback(Callback::kCreateContext, S_OK);
  EXPECT_EQ(hostQueues(), 2u);

  harness->failCallback(Callback::kDestroyContext, E_FAIL);
  harness->clearRecords();
  destroyNow(plain);
  EXPECT_EQ(deviceErrors(), std::vector<HRESULT>{E_FAIL});
  EXPECT_EQ(hostQueues(), 1u);
}

TEST_F(SubmissionTest, APoolResetsOnlyOnceItsWorkIsComplete) {
  CommandQueue* q = queue();
  CommandList* l = recorded();
  CommandPoolState& pool = *defaultPool->state;
  resetPool(&device(), defaultPool);
  EXPECT_EQ(pool.generation, 2u);  // nothing executed: at once

  reset(l, defaultRecorder);
  closeCommandList(l);
  execute(q, {l});
  ASSERT_EQ(pool.submissions.size(), 1u);
  const std::uint64_t fence = pool.submissions[0].fence;
  EXPECT_NE(fence, 0u);
  // The host has not got that far yet: the shared record lags and so does
  // the host's own answer.
  completionWords(q)[0] = fence - 1;
  const std::uint64_t behind[8] = {fence - 1};
  host->answerWords(kQueryCompletion, behind);
  resetPool(&device(), defaultPool);
  EXPECT_EQ(deviceErrors(), std::vector<HRESULT>{E_INVALIDARG});
  EXPECT_EQ(pool.generation, 2u);
  // Once the host reports completion the reset goes through, and a list
  // recorded against the old generation is stale.
  resetPool(&device(), defaultPool);
  EXPECT_EQ(pool.generation, 3u);
  EXPECT_TRUE(pool.submissions.empty());
  execute(q, {l});
  EXPECT_EQ(deviceErrors(), (std::vector<HRESULT>{E_INVALIDARG, E_INVALIDARG}));
}

TEST_F(SubmissionTest, APoolKeepsItsQueueAliveUntilItResets) {
  CommandQueue* q = queue();
  execute(q, {recorded()});
  destroyNow(q);
  EXPECT_EQ(hostQueues(), 1u);
  resetPool(&device(), defaultPool);
  EXPECT_TRUE(deviceErrors().empty());
  EXPECT_EQ(hostQueues(), 0u);
}

TEST_F(SubmissionTest, FencesAreAcknowledgedOnTheirQueue) {
  const CreateFenceArgs first = {1, nullptr};
  const CreateFenceArgs112 newer = {0, {{5, 0}, 1, 0}}, newerForm = {1, {}};
  EXPECT_EQ(fenceSize(&device(), &first), 32u);
  EXPECT_EQ(fenceSize112(&device(), &newer), 32u);
  EXPECT_EQ(fenceSize116(&device(), &newerForm), 0u);
  void* memory = harness->allocateObject(32);
  EXPECT_EQ(createFence(&device(), &first, memory), E_INVALIDARG);  // no description
  EXPECT_EQ(createFence112(&device(), &newerForm, memory), E_NOTIMPL);
  CreateFenceArgs112 shared = newer;
  shared.description.flags = 2;
  EXPECT_EQ(createFence116(&device(), &shared, memory), E_INVALIDARG);
  ASSERT_EQ(createFence116(&device(), &newer, memory), S_OK);
  auto* fence = static_cast<Fence*>(memory);
  EXPECT_EQ(fence->description.words[0], 5u);

  CommandQueue* q = queue();
  FenceOperation signal = {fence, 1, 0, 0}, wait = {fence, 1, 0, 0};
  signalFence(q, &signal);
  waitFence(q, &wait);
  EXPECT_EQ(signal.acknowledged, 1u);
  EXPECT_EQ(wait.acknowledged, 1u);
  Fence foreign = {nullptr, {}};
  FenceOperation refused = {&foreign, 1, 0, 0};
  signalFence(q, &refused);
  EXPECT_EQ(refused.acknowledged, 0u);
  EXPECT_EQ(deviceErrors(), std::vector<HRESULT>{E_INVALIDARG});
  signalFence(nullptr, &signal);
  signalFence(q, nullptr);
  destroyFence(&device(), fence);
}

TEST_F(SubmissionTest, AListIsSentInlineOnceThenPublishedAndNamed) {
  CommandQueue* q = queue();
  CommandList* l = recorded();
  const std::vector<std::uint8_t> bytes = streamBytes(l->stream);

  execute(q, {l});
  ASSERT_EQ(executions().size(), 1u);
  EXPECT_EQ(executions()[0].args[2], 1u);  // inline
  EXPECT_TRUE(l->publishNext);
  EXPECT_EQ(l->recordingId, 0u);

  execute(q, {l});
  EXPECT_EQ(host->calls(kBeginRecording).size(), 1u);
  EXPECT_NE(l->recordingId, 0u);
  ASSERT_EQ(executions().size(), 2u);
  std::uint64_t entry[2];
  std::memcpy(entry, executions()[1].request.data(), sizeof entry);
  EXPECT_EQ(entry[0], l->recordingId);  // named, no bytes
  EXPECT_EQ(entry[1], 0u);

  execute(q, {l});
  EXPECT_EQ(host->calls(kBeginRecording).size(), 1u) << "uploaded at most twice";
  for (const HostService::Submission& submission : host->submissions()) {
    ASSERT_EQ(submission.streams.size(), 1u);
    EXPECT_EQ(submission.streams[0], bytes);
  }
  EXPECT_TRUE(deviceErrors().empty());

  // A reset releases the host recording; the next execution is inline again.
  const std::uint64_t published = l->recordingId;
  reset(l, defaultRecorder);
  EXPECT_EQ(l->recordingId, 0u);
  EXPECT_FALSE(l->publishNext);
  ASSERT_FALSE(host->calls(0x10008).empty());
  EXPECT_EQ(host->calls(0x10008).back().args[0], published);
}

TEST_F(SubmissionTest, InlineUpToThePayloadLimitThenPublished) {
  CommandQueue* q = queue();
  // Two lists and their two 16-byte entry headers fill the inline payload
  // exactly.
  constexpr std::uint64_t kHalf = (0x400000 - 32) / 2;
  CommandList* first = sized(kHalf);
  CommandList* second = sized(kHalf);
  execute(q, {first, second});
  ASSERT_EQ(executions().size(), 1u);
  EXPECT_EQ(executions()[0].args[2], 1u);
  EXPECT_EQ(executions()[0].request.size(), 0x400000u);
  EXPECT_TRUE(host->calls(kBeginRecording).empty());

  // 16 bytes more do not fit: both are published and executed by id.
  first = sized(kHalf);
  CommandList* larger = sized(kHalf + 16);
  host->clearLog();
  execute(q, {first, larger});
  EXPECT_EQ(host->calls(kBeginRecording).size(), 2u);
  ASSERT_EQ(executions().size(), 1u);
  EXPECT_EQ(executions()[0].args[2], 0u);
  const std::uint64_t ids[2] = {first->recordingId, larger->recordingId};
  ASSERT_EQ(executions()[0].request.size(), sizeof ids);
  EXPECT_EQ(std::memcmp(executions()[0].request.data(), ids, sizeof ids), 0);
  auto executed = lastExecution();
  ASSERT_EQ(executed.size(), 2u);
  EXPECT_EQ(host->submissions().back().streams[1], streamBytes(larger->stream));
  EXPECT_TRUE(deviceErrors().empty());
}

TEST_F(SubmissionTest, ManyListsOfSeveralPools) {
  CommandQueue* q = queue();
  CommandQueue* other = queue();
  CommandPool* second = pool();
  CommandRecorder* secondRecorder = recorder(second);
  CommandList* a = recorded(1);
  CommandList* b = recorded(2);
  CommandList* c = createdList();
  reset(c, secondRecorder);
  dispatch(c, 1, 2, 3);
  closeCommandList(c);
  a->boundHeapIds = {9, 3};  // as the descriptor-heap binding leaves them
  c->boundHeapIds = {3, 5};

  // The same list twice in one batch is sent twice.
  execute(q, {a, b, c, a});
  EXPECT_TRUE(deviceErrors().empty());
  auto executed = lastExecution();
  ASSERT_EQ(executed.size(), 4u);
  EXPECT_EQ(executed[0].size(), 1u);
  EXPECT_EQ(executed[1].size(), 2u);
  EXPECT_EQ(executed[2][0].opcode, 0x4B);
  EXPECT_EQ(executed[3].size(), 1u);
  EXPECT_EQ(publishedHeapLists().back(), (std::vector<std::uint64_t>{3, 5, 9}));
  const std::uint64_t fence = host->submissions().back().completion;
  for (CommandPool* p : {defaultPool, second}) {
    ASSERT_EQ(p->state->submissions.size(), 1u);
    EXPECT_EQ(p->state->submissions[0].queue, q->state);
    EXPECT_EQ(p->state->submissions[0].fence, fence);
  }
  // Again on the same queue: the pool's entry for it moves on; another queue
  // adds its own.
  execute(q, {b});
  execute(other, {c});
  EXPECT_EQ(defaultPool->state->submissions.size(), 1u);
  EXPECT_EQ(defaultPool->state->submissions[0].fence, host->submissions()[1].completion);
  EXPECT_EQ(second->state->submissions.size(), 2u);

  // No lists: one host execution, nothing recorded in any pool.
  host->clearLog();
  execute(q, {});
  EXPECT_EQ(executions().size(), 1u);
  EXPECT_EQ(executions()[0].request.size(), 0u);
  EXPECT_EQ(defaultPool->state->submissions[0].fence, host->submissions()[1].completion);
  EXPECT_TRUE(deviceErrors().empty());
}

TEST_F(SubmissionTest, ARefusedBatchReachesNoHost) {
  CommandQueue* q = queue();
  CommandList* good = recorded();
  CommandList* open = list();
  CommandList* bundle = list(kBundleList);
  closeCommandList(bundle);
  CommandList* latched = list();
  setViewports(latched, 17, nullptr);
  closeCommandList(latched);
  CommandPool* other = pool();
  CommandList* stale = createdList();
  reset(stale, recorder(other));
  closeCommandList(stale);
  resetPool(&device(), other);
  CommandList foreign{nullptr, 0, kDirectList};

  for (CommandList* refused : {open, bundle, latched, stale, &foreign, static_cast<CommandList*>(nullptr)}) {
    harness->clearRecords();
    host->clearLog();
    execute(q, {good, refused});
    EXPECT_EQ(deviceErrors(), std::vector<HRESULT>{E_INVALIDARG});
    EXPECT_TRUE(executions().empty());
  }
  harness->clearRecords();
  executeLists(q, 1, nullptr);
  EXPECT_EQ(deviceErrors(), std::vector<HRESULT>{E_INVALIDARG});
  EXPECT_TRUE(defaultPool->state->submissions.empty());
  EXPECT_FALSE(good->publishNext);
}

TEST_F(SubmissionTest, FailuresOnTheWayRecordNoSubmission) {
  CommandQueue* q = queue();
  CommandList* l = recorded();

  // Typed views that cannot be published stop the batch.
  failPublication(E_OUTOFMEMORY);
  execute(q, {l});
  failPublication(S_OK);
  EXPECT_TRUE(executions().empty());

  // A failing host execution is reported and recorded nowhere.
  host->failOperation(kExecute, {E_FAIL});
  execute(q, {l});
  EXPECT_FALSE(l->publishNext);
  EXPECT_TRUE(defaultPool->state->submissions.empty());

  // A failing publication keeps what was published before.
  CommandList* other = recorded();
  execute(q, {l, other});
  ASSERT_TRUE(l->publishNext && other->publishNext);
  host->failOperation(kBeginRecording, {E_FAIL, HostService::FailureChannel::kReply, 1, {}, 1});
  host->clearLog();
  execute(q, {l, other});
  EXPECT_NE(l->recordingId, 0u) << "the first publication is kept";
  EXPECT_EQ(other->recordingId, 0u);
  EXPECT_TRUE(executions().empty());

  // Out of memory before the host call is reported, never thrown.
  host->clearLog();
  orq::test::failNextAllocation();
  entry<&executeLists>(q, 1, &l);
  EXPECT_TRUE(executions().empty());
  EXPECT_EQ(deviceErrors(), (std::vector<HRESULT>{E_OUTOFMEMORY, E_FAIL, E_FAIL, E_OUTOFMEMORY}));
}

TEST_F(SubmissionTest, RecordingOutOfMemoryIsLatched) {
  CommandList* l = list();
  draw(l, 3, 1, 0, 0);
  // The next record needs a new chunk, which cannot be had.
  const std::uint64_t left = l->stream.chunks()[0].capacity - l->stream.chunks()[0].used;
  l->stream.reserveBytes(left);
  orq::test::failNextAllocation();
  draw(l, 3, 1, 0, 0);
  EXPECT_EQ(l->latchedResult, E_OUTOFMEMORY);
  EXPECT_EQ(listErrors(), std::vector<HRESULT>{E_OUTOFMEMORY});
}

TEST_F(SubmissionTest, AResetWhoseReleaseFailsKeepsTheListClosed) {
  CommandQueue* q = queue();
  CommandList* l = recorded();
  execute(q, {l});
  execute(q, {l});
  ASSERT_NE(l->recordingId, 0u);
  host->failOperation(0x10008, {E_FAIL});
  reset(l, defaultRecorder);
  EXPECT_EQ(listErrors(), std::vector<HRESULT>{E_FAIL});
  EXPECT_TRUE(l->closed);
  EXPECT_NE(l->recordingId, 0u);
}

TEST_F(SubmissionTest, DeviceLossIsReported) {
  CommandQueue* q = queue();
  CommandList* l = recorded();
  execute(q, {l});
  host->loseDeviceAtCall(0);
  execute(q, {l});
  EXPECT_EQ(deviceErrors(), std::vector<HRESULT>{DXGI_ERROR_DEVICE_REMOVED});
  EXPECT_EQ(host->submissions().size(), 1u);
  // The queue's record says the device is gone: the pool cannot learn that
  // its work completed.
  EXPECT_NE(completionWords(q)[1], 0u);
  resetPool(&device(), defaultPool);
  EXPECT_EQ(deviceErrors(), (std::vector<HRESULT>{DXGI_ERROR_DEVICE_REMOVED, DXGI_ERROR_DEVICE_REMOVED}));
  EXPECT_EQ(defaultPool->state->generation, 1u);
}

// Threads record and execute lists of two shared pools on two queues; the
// pool bookkeeping stays consistent and every execution reaches the host.
TEST_F(SubmissionTest, ThreadsExecutingListsOfSharedPools) {
  host->setLogging(false);
  CommandQueue* queues[2] = {queue(), queue()};
  CommandPool* pools[2] = {pool(), pool()};
  constexpr int kThreads = 4, kRounds = 50;
  struct Worker {
    CommandRecorder* recorders[2];
    CommandList* lists[2];
  } workers[kThreads];
  for (Worker& w : workers)
    for (int p = 0; p < 2; ++p) {
      w.recorders[p] = recorder(pools[p]);
      w.lists[p] = createdList();
    }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Worker& w = workers[t];
      for (int round = 0; round < kRounds; ++round) {
        for (int p = 0; p < 2; ++p) {
          CommandList* l = w.lists[p];
          reset(l, w.recorders[p]);
          draw(l, 3, 1, std::uint32_t(round), 0);
          dispatch(l, 1, 1, std::uint32_t(t));
          closeCommandList(l);
        }
        // Twice: inline, then published.
        executeLists(queues[(t + round) % 2], 2, w.lists);
        executeLists(queues[(t + round + 1) % 2], 2, w.lists);
        for (CommandList* l : w.lists)
          if (l->latchedResult < 0 || !l->recordingId) ++failures;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (CommandPool* p : pools) {
    EXPECT_EQ(p->state->submissions.size(), 2u);
    for (const CommandPoolState::Submission& s : p->state->submissions) EXPECT_NE(s.fence, 0u);
  }
  EXPECT_TRUE(deviceErrors().empty());
  for (Worker& w : workers)
    for (CommandList* l : w.lists) EXPECT_EQ(l->latchedResult, S_OK);
}

}  // namespace
}  // namespace orq::ddi::test
