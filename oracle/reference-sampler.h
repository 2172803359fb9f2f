// A reference sampler written from D3D12's sampling rules: LOD from
// derivatives or given, bias and clamps, mip selection, point, linear and
// anisotropic filtering, the five address modes and border colours,
// comparison and min/max reduction, cube faces with filtering across their
// edges, gathers, LOD queries and loads, with the residency status of the
// texels read. A host profile narrows it to what the simulated host does.
//
// Weights are exact here; D3D12 lets hardware snap texel coordinates and the
// LOD fraction to 1/256, so a filtered result may lie off this one by up to
// kFilterTolerance of the spread of the texels it blends (one step per blended
// axis: u, v, w and the mip pair). Point-sampled, gathered, loaded and
// integer results carry no such freedom and compare exactly.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "wsl/winadapter.h"
// (the platform's COM basics come first)
#include "d3d12.h"
#include "oracle/host-sampler-profile.h"
#include "oracle/texture-model.h"

namespace orq::oracle {

/// The most a filtered channel may differ from the reference, as a fraction
/// of the spread (largest minus smallest value) of the texels it blends.
inline constexpr double kFilterTolerance = 4.0 / 256;

/// Whether `actual` is the reference's filtered value within the tolerance,
/// for texels whose values span `spread`.
bool withinFilterTolerance(float reference, float actual, float spread);

/// Coordinates in texels rather than normalized (D3D12's flag of that name).
inline constexpr std::uint32_t kSamplerNonNormalizedCoordinates = 0x2;

/// A shader resource view of a texture: its mip and slice range and its
/// minimum-LOD clamp relative to its most detailed mip.
struct TextureView {
  Texture* texture = nullptr;
  std::uint32_t mostDetailedMip = 0;
  std::uint32_t mipLevels = 0xFFFFFFFFu;  // all from the most detailed mip on
  std::uint32_t firstArraySlice = 0;
  std::uint32_t arraySize = 0xFFFFFFFFu;  // all from the first slice on
  float minLodClamp = 0;

  std::uint32_t mips() const;
  std::uint32_t slices() const;
};

/// A sampler of that filter and address mode on every axis, with no bias,
/// every LOD admitted, anisotropy 1 and comparison LESS.
D3D12_SAMPLER_DESC2 samplerDescription(D3D12_FILTER filter,
                                       D3D12_TEXTURE_ADDRESS_MODE mode = D3D12_TEXTURE_ADDRESS_MODE_WRAP);

/// One sampling operation's operands as DXIL gives them.
struct SampleRequest {
  /// The spatial coordinates (a cube's direction), then the array index.
  std::array<float, 4> coordinates{};
  std::array<std::int32_t, 3> offsets{};
  /// Screen derivatives of the spatial coordinates (implicit and gradient
  /// LOD).
  std::array<float, 3> ddx{}, ddy{};
  /// The LOD of sampleLevel and the comparison-at-level operations; none
  /// takes it from the derivatives.
  std::optional<float> lod;
  /// The bias operand (clamped to [-16, 15.99] as the sampler bias is).
  float bias = 0;
  /// The LOD-clamp operand; -infinity (and 0) clamp nothing.
  float lodClamp = -std::numeric_limits<float>::infinity();
  /// The comparison value of the comparison operations.
  std::optional<float> compareValue;
};

struct SampleResult {
  Texel value{};
  /// Every texel the operation read lies in a mapped tile.
  bool fullyMapped = true;
};

/// Sample, SampleBias, SampleLevel, SampleGrad and the SampleCmp family.
SampleResult sampleTexture(const TextureView& view, const D3D12_SAMPLER_DESC2& sampler,
                           const SampleRequest& request, const HostSamplerProfile& profile = {});
/// TextureGather of one channel, or TextureGatherCmp when the request has a
/// comparison value: the 2x2 footprint in the order (0, 1), (1, 1), (1, 0),
/// (0, 0) from its top-left texel.
SampleResult gatherTexture(const TextureView& view, const D3D12_SAMPLER_DESC2& sampler,
                           const SampleRequest& request, std::uint32_t channel,
                           const HostSamplerProfile& profile = {});
/// CalculateLOD: the LOD a sample of the request would use (clamped) or the
/// LOD of its derivatives alone.
float calculateTextureLod(const TextureView& view, const D3D12_SAMPLER_DESC2& sampler,
                          const SampleRequest& request, bool clamped);
/// TextureLoad: mip relative to the view, slice relative to its first;
/// zeros outside the view and below its minimum-LOD clamp.
SampleResult loadTexture(const TextureView& view, std::uint32_t mip, std::int64_t x, std::int64_t y,
                         std::int64_t zOrSlice, std::uint32_t sample);

/// The levels of the view a sample of the request reads (one or two), as
/// writeSamplerFeedback records them.
struct SampledLevels {
  std::uint32_t levels[2] = {0, 0};
  std::uint32_t count = 0;
};
SampledLevels sampledLevels(const TextureView& view, const D3D12_SAMPLER_DESC2& sampler,
                            const SampleRequest& request, const HostSamplerProfile& profile = {});

/// The index of the texel a coordinate in texels falls in (its floor): NaN
/// reads as 0, and a coordinate far outside any texture stays outside.
std::int64_t texelIndex(double texelCoordinate);

/// A texel offset of a sample or load (four bits) or of a gather (six), read
/// from its low bits as a signed number.
std::int32_t texelOffset(std::int32_t offset, unsigned bits);

/// The cube face a direction selects (+X, -X, +Y, -Y, +Z, -Z: 0 to 5; ties go
/// to z, then y) and its face coordinates in [0, 1].
struct CubeFaceCoordinates {
  std::uint32_t face = 0;
  float u = 0, v = 0;
};
CubeFaceCoordinates selectCubeFace(float x, float y, float z);

}  // namespace orq::oracle
