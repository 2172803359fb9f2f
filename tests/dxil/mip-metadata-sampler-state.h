// A sampler description's packed state, for tests that write a sampler's
// record or a static sampler's record by hand: the same word the
// descriptor code and the root signature's reader write.
#pragma once

#include <cstdint>

#include "protocol/descriptor-metadata.h"

namespace orq::samplerstate {

/// The packed state of a sampler with normalized coordinates.
inline std::uint32_t packedState(const D3D12_SAMPLER_DESC2& s) {
  return descriptor_metadata::packSamplerState({.filter = std::uint32_t(s.Filter),
                                                .addressU = std::uint32_t(s.AddressU),
                                                .addressV = std::uint32_t(s.AddressV),
                                                .maxAnisotropy = s.MaxAnisotropy});
}

}  // namespace orq::samplerstate
