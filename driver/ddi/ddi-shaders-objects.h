// Shader objects: the container shader ingress keeps for each shader the
// runtime creates, with its output signature and stream-output declaration.
#pragma once

#include <cstdint>

#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-pipeline-variants.h"
#include "driver/dxil/shader-stage.h"
#include "platform/ddi/ddi-pipeline-records.h"
#include "protocol/device-records.h"

namespace orq::ddi {

inline constexpr std::uint32_t kMaxSignatureEntries = 128;
inline constexpr std::uint32_t kMaxStreamOutputEntries = 31;
inline constexpr std::uint32_t kMaxStreamOutputStrides = 4;
inline constexpr std::uint32_t kNoRasterizedStream = 0xFFFFFFFF;

/// The driver's shader object: the container shader ingress kept, the
/// output signature and, for stream-output geometry shaders, the
/// declaration.
struct Shader {
  Device* device = nullptr;
  ShaderStage stage = ShaderStage::Vertex;
  std::uint32_t signatureCount = 0;
  ShaderOutputWire signature[kMaxSignatureEntries] = {};
  StreamOutputWire streamOutput = {};
  std::uint8_t streamOutputOnly = 0;  // a stream-output shader created without code
  Bytes dxil;
};
inline constexpr SIZE_T kShaderBytes = 4672;
static_assert(fillsRuntimeSize<Shader>(kShaderBytes));

/// Checks a stream-output declaration and packs it; false for any entry,
/// stride or stream out of range.
bool packStreamOutput(const StreamOutputDeclarationEntry* entries, std::uint32_t entryCount,
                      const UINT* strides, std::uint32_t strideCount, std::uint32_t rasterizedStream,
                      StreamOutputWire& out);

}  // namespace orq::ddi
