// The driver's command list and its first-error latch: a list's first
// failure reaches the runtime once, later recording on it is dropped.
#pragma once

#include <cstdint>

#include "driver/ddi/ddi-adapter.h"
#include "driver/transport/command-stream.h"

namespace orq::ddi {

struct CommandList {
  Device* device = nullptr;
  std::uint64_t runtimeList = 0;  // the runtime's handle, 0 when it gave none
  std::uint32_t type = 0;         // 0 direct, 1 bundle
  CommandStream stream;
  bool closed = true;
  HRESULT latchedResult = 0;

  // Latches the first failure and reports it through the runtime's
  // command-list error callback; name and line stay inside the driver.
  void error(HRESULT result, const char* name, std::uint32_t line);
};
// The runtime allocates the list by commandListSize's answer.
inline constexpr SIZE_T kCommandListBytes = 232;
static_assert(sizeof(CommandList) <= kCommandListBytes);

}  // namespace orq::ddi
