// The meta commands the driver offers: GPU decompression of GDeflate streams.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/ddi/ddi-adapter.h"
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

// The meta-command object in runtime memory. It only names the device's
// decompression pipeline, which lives as long as the device.
struct MetaCommand {
  Device* device;
  std::uint64_t pipeline;
  std::uint64_t maxStreams;  // 1 to 0xFFFF
};
inline constexpr SIZE_T kMetaCommandBytes = 24;
static_assert(sizeof(MetaCommand) == kMetaCommandBytes);

// Creation parameters (stage 0) and execution parameters (stage 2), one u64
// each, as the application passes them.
struct GDeflateCreation {
  std::uint64_t version;     // 1
  std::uint64_t format;      // 1
  std::uint64_t maxStreams;  // at most 0xFFFF, 0 for 0xFFFF
  std::uint64_t flags;       // 0
};
static_assert(sizeof(GDeflateCreation) == 32);

struct GDeflateExecution {
  std::uint64_t inputBuffer;
  std::uint64_t inputBufferSize;
  std::uint64_t outputBuffer;
  std::uint64_t outputBufferSize;
  std::uint64_t controlBuffer;
  std::uint64_t controlBufferSize;
  std::uint64_t scratchBuffer;
  std::uint64_t scratchBufferSize;
  std::uint64_t streamCount;
  std::uint64_t statusBuffer;
  std::uint64_t statusBufferSize;
};
static_assert(sizeof(GDeflateExecution) == 88);

// The decompression shader's container, which the build assembles from its
// module text.
extern const std::uint8_t orqGDeflateShader[];
extern const std::size_t orqGDeflateShaderBytes;

// The fixed root signature of the decompression pipeline: one table of the
// input view and the three output views.
inline constexpr std::size_t kGDeflateRootSignatureBytes = 96;
const std::uint8_t* gdeflateRootSignature();

}  // namespace orq::ddi
