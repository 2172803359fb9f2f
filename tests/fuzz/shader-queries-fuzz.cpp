// Application containers and root-signature blobs through every reader the
// variant requests use before the compiler: signature tables, feature flags,
// runtime information, attachment outputs, integer render targets, and the
// blob readers of the mip-metadata and compute-LOD variants, and the
// signature records the generated stages read. The first byte
// picks the stage and the requirement word's low bits.
#include "driver/shader/shader-mip-variants.h"
#include "driver/shader/shader-queries.h"
#include "driver/shader/shader-signatures.h"
#include "driver/shader/shader-stage-variants.h"
#include "driver/shader/shader-variant-wrappers.h"

#include <algorithm>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orq::ddi;
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::vector<std::uint8_t> bytes(data + 1, data + size);
  const auto stage = static_cast<orq::ShaderStage>(mode & 7);

  for (std::uint32_t part : {kFourCCIsg1, kFourCCOsg1, kFourCCPsg1}) {
    SignatureTable table;
    if (table.read(bytes, part) == SignatureRead::ok)
      for (std::uint32_t i = 0; i < table.size(); ++i) (void)table.semanticName(table.element(i));
    (void)signatureSystemValue(bytes, part, kSystemValueClipDistance);
    (void)signatureSemanticName(bytes, part, "TEXCOORD");
    // The full reader, with the flags taken from the mode byte, and the
    // predicates over what it accepted.
    std::vector<SignatureField> fields;
    if (signature(bytes, part, fields, mode & 1, mode & 2, mode & 4, mode & 8)) {
      std::vector<std::uint32_t> order;
      for (const auto& f : fields) {
        (void)signatureFieldType(f);
        (void)identifier(f.semanticName);
        order.push_back(f.registerIndex * 16 + f.mask);
      }
      auto reversed = fields;
      std::reverse(order.begin(), order.end());
      // The same rows in another order always reorder.
      if (!orderSignature(reversed, order) || !sameSignature(fields, fields)) __builtin_trap();
      (void)compatibleSignature(fields, reversed, true);
      (void)compatibleSignature(fields, reversed, false);
    }
  }
  std::uint32_t bits = 0;
  (void)shaderAttachmentOutputs(bytes.data(), std::uint32_t(bytes.size()), bits);
  (void)shaderTessellationOutputPrimitive(bytes);
  (void)shaderHullInputCount(bytes);
  (void)shaderUsesWaveOps(bytes);
  (void)shaderWritesCoverage(bytes);
  orq::GraphicsPipelineDescription description{};
  description.renderTargetCount = mode >> 5;
  for (std::uint32_t i = 0; i < 8; ++i) description.renderTargetFormats[i] = (i & 1) ? 42 : 43;
  std::uint32_t parameter = 0;
  (void)shaderIntegerAttachmentParameter(bytes, description, parameter);

  // The same bytes as a root-signature blob.
  std::vector<std::uint32_t> spaces;
  (void)orq::unclampedViewBindingSpaces(bytes.data(), bytes.size(), spaces);
  MipMetadataInputs inputs;
  const std::uint32_t requirements = 0x3F1F | std::uint32_t(mode & 0x18) << 8;
  (void)readMipMetadataInputs(bytes, requirements, stage,
                              {.samplerRecords24 = bool(mode & 0x20), .viewStride = 40}, inputs);
  std::vector<std::uint64_t> samplers;
  (void)computeLodSamplers(bytes, samplers);
  return 0;
}
