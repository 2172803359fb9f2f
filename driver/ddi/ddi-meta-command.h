// The meta commands the driver offers: GPU decompression of GDeflate streams.
#pragma once

#include <cstdint>

#include "platform/ddi/ddi-records.h"

namespace orq::ddi {

// {1bddd090-c47e-459c-8f81-42c9f97a5308}
inline constexpr std::uint8_t gdeflateId[16] = {0x90, 0xd0, 0xdd, 0x1b, 0x7e, 0xc4, 0x9c, 0x45,
                                                0x8f, 0x81, 0x42, 0xc9, 0xf9, 0x7a, 0x53, 0x08};

// The 48-byte meta-command caps query.
struct MetaCommandQuery {
  std::uint8_t id[16];
  const void* input;
  SIZE_T inputSize;
  void* output;
  SIZE_T outputSize;
};
static_assert(sizeof(MetaCommandQuery) == 48 || sizeof(void*) != 8);

// Answers the meta-command caps query; supported says whether the host can
// run the decompression at all.
HRESULT queryMetaCommand(void* data, UINT size, bool supported);

}  // namespace orq::ddi
