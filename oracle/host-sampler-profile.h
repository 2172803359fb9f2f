// What the simulated host's sampler and texture units do themselves. A test
// of a sampling pass runs the shader before the pass on the full D3D12
// profile and after it on the host's, so that whatever the host lacks shows
// up unless the emitted code makes up for it.
#pragma once

#include <cstdint>
#include <cstring>

#include "wsl/winadapter.h"
// (the platform's COM basics come first)
#include "d3d12.h"

namespace orq::oracle {

struct HostSamplerProfile {
  /// Any border colour; without it the host borders with opaque white when
  /// the colour's red is 1 and with transparent black otherwise (opaque
  /// black kept as it is), integer colours included.
  bool borderColours = true;
  /// A comparison tap in the border compares the border's red; without it
  /// the tap compares the host's own border value (1 or 0, as above).
  bool comparisonBorder = true;
  /// Minimum and maximum reduction; without it those filters average.
  bool minMaxReduction = true;
  /// The LOD is rounded to the nearest 1/256 before mip selection; without
  /// it the host truncates it to 1/256.
  bool lodRoundsToNearest = true;
  /// Status words of tiled resources; without it every access reports
  /// fully mapped (unmapped tiles still read zeros).
  bool residencyStatus = true;
  /// SampleCmpGrad and SampleCmpBias.
  bool comparisonGradientAndBias = true;
  /// The writeSamplerFeedback operations.
  bool samplerFeedback = true;
  /// Writable multisample textures (textureStoreSample, and loads of a
  /// multisample UAV).
  bool writableMultisample = true;
  /// Typed-buffer views of three-component formats.
  bool threeComponentTypedBuffers = true;
  /// An atomic on a texel outside a texture UAV is dropped; without it the
  /// host may write past the texture, and the run fails there.
  bool robustTextureAtomics = true;

  /// D3D12 as the application sees it.
  static HostSamplerProfile d3d12() { return {}; }
  /// The simulated host: a sampler that lacks every feature the driver
  /// emulates in shaders.
  static HostSamplerProfile host() {
    return {false, false, false, false, false, false, false, false, false, false};
  }
};

/// A sampler's flags as bits: an application's word may hold flags the
/// enum does not name, which an enum load would not read.
inline std::uint32_t samplerFlagBits(const D3D12_SAMPLER_DESC2& sampler) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &sampler.Flags, sizeof bits);
  return bits;
}

/// The flags word the host's sampler creation answers for `sampler` under
/// `profile`: bit 1 the border colour needs emulation, bit 2 the host's own
/// border value is 1.0 (else 0.0), bit 3 the border colour is an integer
/// colour, bit 5 the sampler reduces to the minimum or maximum, which the
/// host cannot (the shader's own reduction then runs), bit 6 the comparison
/// border needs correction, bits 8 to 11 the comparison function.
std::uint32_t hostSamplerFlags(const HostSamplerProfile& profile, const D3D12_SAMPLER_DESC2& sampler);

inline constexpr std::uint32_t kHostSamplerBorderEmulated = 0x2;
inline constexpr std::uint32_t kHostSamplerBorderOne = 0x4;
inline constexpr std::uint32_t kHostSamplerIntegerBorder = 0x8;
inline constexpr std::uint32_t kHostSamplerMinMaxReduction = 0x20;
inline constexpr std::uint32_t kHostSamplerComparisonBorder = 0x40;
inline constexpr std::uint32_t kHostSamplerComparisonShift = 8;

}  // namespace orq::oracle
