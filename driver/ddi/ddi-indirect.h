// Command signatures: validated once at creation and kept as the flat list
// of argument entries that ExecuteIndirect records.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/ddi/ddi-adapter.h"
#include "protocol/command-records.h"

namespace orq::ddi {

// The driver's command signature in runtime memory.
struct CommandSignature {
  Device* device = nullptr;
  std::uint64_t rootSignature = 0;  // host handle, 0 when none
  std::uint32_t byteStride = 0;
  std::uint32_t argumentBytes = 0;  // end of the last argument within one command
  std::vector<IndirectArgumentWire> arguments;
};
inline constexpr SIZE_T kCommandSignatureBytes = 48;
static_assert(sizeof(CommandSignature) <= kCommandSignatureBytes);

}  // namespace orq::ddi
