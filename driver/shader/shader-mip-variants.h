// The two variants whose inputs come from the root signature rather than
// from the shader: the mip-metadata variant, for which the root-signature
// blob and the host's requirement word become the descriptor ranges,
// emulated static samplers and direct samplers of the mip-metadata pass;
// and the compute-LOD variant of compute shaders of shader model 6.6 and
// later, given the simple static samplers.
#pragma once

#include "driver/shader/shader-variant-builder.h"

#include <cstdint>
#include <vector>

namespace orq::ddi {

/// How the host lays out the descriptor metadata records shaders read.
struct DescriptorMetadataFormat {
  /// Sampler records are 24 bytes.
  bool samplerRecords24 = false;
  /// Bytes of a view's metadata record: 40, 16 or 0.
  std::uint32_t viewStride = 0;
};

/// What one or two root-signature blobs give the mip-metadata pass.
struct MipMetadataInputs {
  std::vector<MipDescriptorRange> ranges;
  std::vector<FeedbackStaticSampler> feedbackSamplers;
  std::vector<std::uint64_t> directSamplers;
};

/// Appends what a blob with requirement word `requirements` gives a shader
/// of `stage`; false for a malformed blob (the inputs are then unusable).
bool readMipMetadataInputs(const std::vector<std::uint8_t>& rootSignature, std::uint32_t requirements,
                           ShaderStage stage, const DescriptorMetadataFormat& host,
                           MipMetadataInputs& inputs);

/// The mip-metadata variant of a shader under one root signature (and a
/// second one, for state objects); false when nothing needs emulation or no
/// variant was built, and the shader is then kept as it is.
bool shaderMipMetadataVariant(const void* code, std::uint32_t size, ShaderStage stage,
                              const std::vector<std::uint8_t>& rootSignature, std::uint32_t requirements,
                              bool samplerRecords24, std::uint32_t viewStride, std::uint32_t hostParameter,
                              std::vector<std::uint8_t>& out,
                              const std::vector<std::uint8_t>* secondRootSignature,
                              std::uint32_t secondRequirements);
bool shaderMipMetadataVariant(const void* code, std::uint32_t size, ShaderStage stage,
                              const std::vector<std::uint8_t>& rootSignature, std::uint32_t requirements,
                              bool samplerRecords24, std::uint32_t viewStride, std::uint32_t hostParameter,
                              std::vector<std::uint8_t>& out,
                              const std::vector<std::uint8_t>* secondRootSignature,
                              std::uint32_t secondRequirements, const VariantPasses& passes,
                              ShaderVariantCache& cache);

/// The bindings of the static samplers a compute shader's LOD arithmetic can
/// use: all-stage samplers with a point or linear filter and no LOD bias.
/// False for a blob that does not read.
bool computeLodSamplers(const std::vector<std::uint8_t>& rootSignature, std::vector<std::uint64_t>& bindings);

/// The compute-LOD variant of a compute shader of shader model 6.6 or later.
bool shaderComputeLodVariant(const void* code, std::uint32_t size,
                             const std::vector<std::uint8_t>& rootSignature, std::vector<std::uint8_t>& out);

}  // namespace orq::ddi
