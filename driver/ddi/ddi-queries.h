// Query heaps: host objects the driver checks every query command against.
#pragma once

#include <cstdint>

#include "driver/ddi/ddi-adapter.h"

namespace orq::ddi {

// The driver's query heap in runtime memory.
struct QueryHeap {
  QueryHeap(Device* owner, std::uint64_t handle, std::uint32_t heapType, std::uint32_t queries)
      : device(owner), hostHeap(handle), type(heapType), count(queries) {}
  QueryHeap(const QueryHeap&) = delete;
  QueryHeap& operator=(const QueryHeap&) = delete;
  // Releases the host heap; a failure goes to the set-error callback.
  ~QueryHeap();

  Device* device;
  std::uint64_t hostHeap;
  std::uint32_t type;
  std::uint32_t count;
};
inline constexpr SIZE_T kQueryHeapBytes = 24;
static_assert(sizeof(QueryHeap) <= kQueryHeapBytes);

}  // namespace orq::ddi
