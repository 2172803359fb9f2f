// The flags word a host of a given profile answers for a sampler.
#include "oracle/host-sampler-profile.h"

#include <array>

namespace orq::oracle {

namespace {

bool bordersSomewhere(const D3D12_SAMPLER_DESC2& s) {
  return s.AddressU == D3D12_TEXTURE_ADDRESS_MODE_BORDER || s.AddressV == D3D12_TEXTURE_ADDRESS_MODE_BORDER ||
         s.AddressW == D3D12_TEXTURE_ADDRESS_MODE_BORDER;
}

std::uint32_t reductionOf(const D3D12_SAMPLER_DESC2& s) {
  return std::uint32_t(s.Filter) >> D3D12_FILTER_REDUCTION_TYPE_SHIFT & D3D12_FILTER_REDUCTION_TYPE_MASK;
}

bool isComparisonFilter(const D3D12_SAMPLER_DESC2& s) {
  return reductionOf(s) == D3D12_FILTER_REDUCTION_TYPE_COMPARISON;
}

bool isMinMaxFilter(const D3D12_SAMPLER_DESC2& s) {
  return reductionOf(s) == D3D12_FILTER_REDUCTION_TYPE_MINIMUM ||
         reductionOf(s) == D3D12_FILTER_REDUCTION_TYPE_MAXIMUM;
}

}  // namespace

std::uint32_t hostSamplerFlags(const HostSamplerProfile& profile, const D3D12_SAMPLER_DESC2& sampler) {
  const bool integer = (samplerFlagBits(sampler) & D3D12_SAMPLER_FLAG_UINT_BORDER_COLOR) != 0;
  std::array<float, 4> colour{};
  for (std::uint32_t c = 0; c < 4; ++c)
    colour[c] = integer ? float(sampler.UintBorderColor[c]) : sampler.FloatBorderColor[c];
  const bool opaqueBlack = colour == std::array<float, 4>{0, 0, 0, 1};
  const bool transparentBlack = colour == std::array<float, 4>{0, 0, 0, 0};
  const bool opaqueWhite = colour == std::array<float, 4>{1, 1, 1, 1};
  std::uint32_t flags = std::uint32_t(sampler.ComparisonFunc & 0xF) << kHostSamplerComparisonShift;
  if (integer) flags |= kHostSamplerIntegerBorder;
  // The host's own border: opaque white when the colour's red is 1.
  if (!opaqueBlack && colour[0] == 1) flags |= kHostSamplerBorderOne;
  const bool borders = bordersSomewhere(sampler);
  if (borders && !profile.borderColours && !opaqueBlack && !transparentBlack && !opaqueWhite)
    flags |= kHostSamplerBorderEmulated;
  if (borders && !profile.comparisonBorder && isComparisonFilter(sampler))
    flags |= kHostSamplerComparisonBorder;
  // Whatever the address modes: a host that averages needs the shader to
  // reduce every sample.
  if (!profile.minMaxReduction && isMinMaxFilter(sampler)) flags |= kHostSamplerMinMaxReduction;
  return flags;
}

}  // namespace orq::oracle
