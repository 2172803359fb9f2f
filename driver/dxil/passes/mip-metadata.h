// The mip-metadata pass: shaders that read each descriptor's metadata record
// to do what the host cannot do from the descriptor alone (view mip clamps,
// emulated sampler state, residency, feedback maps, typed-buffer views).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orq::ddi {

/// A descriptor range the mip-metadata passes read metadata for.
struct MipDescriptorRange {
  std::uint32_t parameter;
  std::uint32_t space;
  std::uint32_t baseRegister;
  std::uint32_t count;
  std::uint32_t offset;
  std::uint8_t sampler;
  std::uint32_t stride;
  std::uint8_t samplerRequirement;
  std::uint8_t unorderedAccess;
  std::uint8_t multisample;
  std::uint8_t samplerSecondRequirement;
  std::uint8_t reduction;
  std::int32_t unclampedSpace;
  std::uint8_t typedBuffer;
  std::uint8_t residency;
  std::uint8_t rootDescriptor;
  std::uint8_t localRootSignature;
};
static_assert(sizeof(MipDescriptorRange) == 44);

/// A static sampler the mip-metadata passes emulate.
struct FeedbackStaticSampler {
  std::uint64_t binding;
  std::uint32_t packedState;
  std::uint32_t mipLodBias;
  float minLod;
  float maxLod;
  std::int32_t index;
  std::uint32_t flags;
};
static_assert(sizeof(FeedbackStaticSampler) == 32);

/// Rewrites the module so that it reads the metadata records of the given
/// descriptor ranges. `directSamplers` holds the keys (space << 32 |
/// register) of the static samplers the host samples itself; `staticSamplers`
/// may be null; `hostValue` is the number of companion samplers in one
/// companion group. True with the whole module in `out`; false when the
/// module needs nothing or holds a call the pass cannot rewrite.
/// `needsFinalize` asks for the finalizing optimizer passes, also after false.
bool legalizeMipMetadataModule(std::string_view module, const std::vector<MipDescriptorRange>& ranges,
                               const std::vector<std::uint64_t>& directSamplers,
                               const std::vector<FeedbackStaticSampler>* staticSamplers,
                               std::uint32_t hostValue, std::string& out, bool& needsFinalize);

}  // namespace orq::ddi
