// The driver's command list and its first-error latch: a list's first
// failure reaches the runtime once, later recording on it is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "driver/ddi/ddi-adapter.h"
#include "driver/transport/command-stream.h"

namespace orq::ddi {

struct PatchPipelineState;

struct CommandList {
  Device* device = nullptr;
  std::uint64_t runtimeList = 0;  // the runtime's handle, 0 when it gave none
  std::uint32_t type = 0;         // 0 direct, 1 bundle
  CommandStream stream;
  bool closed = true;
  HRESULT latchedResult = 0;
  // Host ids of the shader-visible descriptor heaps bound here or by the
  // bundles it executed, each once.
  std::vector<std::uint64_t> boundHeapIds;
  std::uint32_t topology = 0;  // the last primitive topology set
  // The bound pipeline's patch state, and every one bound since the last
  // reset: they keep their host pipelines alive while the recording runs.
  std::shared_ptr<PatchPipelineState> patchState;
  std::vector<std::shared_ptr<PatchPipelineState>> keptPatchStates;

  // Latches the first failure and reports it through the runtime's
  // command-list error callback; name and line stay inside the driver.
  void error(HRESULT result, const char* name, std::uint32_t line);

  // Runs one recording function on the stream under the latch rules: a
  // closed list latches E_INVALIDARG, a latched list records nothing, and
  // the stream's allocation and length failures are latched; records
  // already appended stay.
  template <class Fn>
  void record(Fn&& fn, const char* name, std::uint32_t line) {
    if (closed) {
      error(E_INVALIDARG, name, line);
      return;
    }
    if (latchedResult < 0) return;
    try {
      fn(stream);
    } catch (const std::bad_alloc&) {
      error(E_OUTOFMEMORY, name, line);
    } catch (const std::length_error&) {
      error(E_INVALIDARG, name, line);
    }
  }
};
// The runtime allocates the list by commandListSize's answer.
inline constexpr SIZE_T kCommandListBytes = 232;
static_assert(sizeof(CommandList) <= kCommandListBytes);

}  // namespace orq::ddi
