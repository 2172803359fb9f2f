// The completion records a host writes for its queues, from arbitrary
// words: each round executes a list (the host's answer to the execution, its
// completion value included, may be the input's), then lays the input's
// completed value and device-lost word over the queue's record and the
// input's answer over the next completion query, and resets the pool that
// recorded the list, which reads both. A reset that reports nothing has let
// go of its submissions; one that reports a failure keeps them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-fences.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-recording.h"
#include "protocol/device-records.h"
#include "sim/host/host-service.h"
#include "sim/runtime/runtime-harness.h"
#include "tests/fuzz/fuzz-input.h"

namespace {

using namespace orq::ddi;
using Op = orq::DeviceOperation;

constexpr int kRounds = 4;
constexpr std::uint8_t kAnswerExecution = 0x1, kAnswerQuery = 0x2, kOverwriteRecord = 0x4;

void words(orq::fuzz::Reader& in, std::uint64_t (&out)[8]) {
  for (auto& word : out) word = in.take<std::uint64_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length) {
  orq::fuzz::Reader in{bytes, length};
  auto host = orq::sim::installHostService();
  orq::sim::RuntimeHarness runtime;
  orq::sim::RuntimeDevice* runtimeDevice = nullptr;
  std::vector<std::uint64_t> versions;
  if (runtime.open(&openAdapter) < 0 || runtime.supportedVersions(versions) < 0 || versions.empty() ||
      runtime.createDevice(ddiBuild(versions.front()), runtimeDevice) < 0)
    return 0;
  auto* device = static_cast<Device*>(runtimeDevice->memory);
  std::vector<void*> listTable;
  if (runtime.fillTable(kTableCommandList, 600, listTable, 0) < 0) return 0;

  const CreateQueueArgs queueArgs = {0, 0, 0};
  void* queueMemory = runtime.allocateObject(queueSize(device, &queueArgs));
  const int none = 0;
  void* poolMemory = runtime.allocateObject(poolSize(device, &none));
  void* recorderMemory = runtime.allocateObject(recorderSize(device, &none));
  const CreateCommandListArgs listArgs = {kDirectList, 0};
  void* listMemory = runtime.allocateObject(commandListSize(device, &listArgs));
  const bool made = entry<&createQueue>(device, &queueArgs, queueMemory, runtime.runtimeHandle()) >= 0 &&
                    entry<&createPool>(device, &none, poolMemory, nullptr) >= 0 &&
                    entry<&createRecorder>(device, &none, recorderMemory) >= 0 &&
                    entry<&createCommandList>(device, &listArgs, listMemory, runtime.runtimeHandle()) >= 0;
  if (!made) return 0;
  auto* queue = static_cast<CommandQueue*>(queueMemory);
  auto* pool = static_cast<CommandPool*>(poolMemory);
  auto* list = static_cast<CommandList*>(listMemory);
  entry<&setRecorderPool>(device, recorderMemory, poolMemory);

  for (int round = 0; round < kRounds && in.size; ++round) {
    const auto shape = in.take<std::uint8_t>();
    std::uint64_t answer[8];
    words(in, answer);
    if (shape & kAnswerExecution) host->answerWords(std::uint32_t(Op::kExecute), answer);
    const ResetCommandListArgs reset = {recorderMemory};
    entry<&resetCommandList>(list, &reset);
    entry<&closeCommandList>(list);
    CommandList* const lists[1] = {list};
    entry<&executeLists>(queue, 1, lists);

    const std::uint64_t completed = in.take<std::uint64_t>(), lost = in.take<std::uint64_t>();
    const orq::MappedBuffer& record = queue->state->completion;
    if ((shape & kOverwriteRecord) && record.shared.cpu) {
      std::memcpy(record.shared.cpu, &completed, sizeof completed);
      std::memcpy(record.shared.cpu + sizeof completed, &lost, sizeof lost);
    }
    words(in, answer);
    if (shape & kAnswerQuery) host->answerWords(std::uint32_t(Op::kQueryCompletion), answer);
    const std::size_t errors = runtime.count(orq::sim::Callback::kSetError);
    entry<&resetPool>(device, poolMemory);
    const bool reported = runtime.count(orq::sim::Callback::kSetError) != errors;
    std::lock_guard lock(pool->state->mutex);
    if (!reported && !pool->state->submissions.empty()) __builtin_trap();
  }
  entry<&destroyCommandList>(device, listMemory);
  entry<&destroyRecorder>(device, recorderMemory);
  entry<&destroyPool>(device, poolMemory);
  entry<&destroyQueue>(device, queueMemory);
  runtime.destroyDevice(runtimeDevice);
  return 0;
}
