// The D3D12 sampler filters newer than the installed headers: anisotropic
// minification and magnification with a point mip filter, under min/max
// reduction, built from the filter encoding the headers do declare.
#pragma once

#include <cstdint>

#include "wsl/winadapter.h"
// (the platform's COM basics come first)
#include "d3d12.h"

namespace orq::ddi {

constexpr std::uint32_t anisotropicMipPointFilter(D3D12_FILTER_REDUCTION_TYPE reduction) {
  return D3D12_ANISOTROPIC_FILTERING_BIT |
         D3D12_ENCODE_BASIC_FILTER(D3D12_FILTER_TYPE_LINEAR, D3D12_FILTER_TYPE_LINEAR,
                                   D3D12_FILTER_TYPE_POINT, reduction);
}
inline constexpr std::uint32_t kFilterMinimumAnisotropicMipPoint =
    anisotropicMipPointFilter(D3D12_FILTER_REDUCTION_TYPE_MINIMUM);
inline constexpr std::uint32_t kFilterMaximumAnisotropicMipPoint =
    anisotropicMipPointFilter(D3D12_FILTER_REDUCTION_TYPE_MAXIMUM);
static_assert(kFilterMinimumAnisotropicMipPoint == 0x154 && kFilterMaximumAnisotropicMipPoint == 0x1D4);

}  // namespace orq::ddi
