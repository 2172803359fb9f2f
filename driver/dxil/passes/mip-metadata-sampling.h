// What the mip-metadata sections emulate samples with: float range tests,
// comparison functions and constants, the sampler parameters of a sample
// site, cube-face selection and projection, and the explicit filter's LOD
// selection, footprint and taps. Every function writes through the emitter
// of the calling section, so its values take that site's names.
#pragma once

#include "driver/dxil/dxil-ops.h"
#include "driver/dxil/passes/mip-metadata-internal.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orq::ddi::mip {

/// A float range [lower, upper] the section fixes before it clamps or tests
/// values against it.
struct FloatBounds {
  std::string_view lower;
  std::string_view upper;
};
/// lower <= x < upper, ordered (NaN gives false).
std::string isWithinBounds(SiteEmitter& emit, FloatBounds bounds, std::string_view x);
/// 1.0 when the comparison function (an i32 D3D12 code, 1 never to 8
/// always) passes for the reference against x, 0.0 otherwise and for any
/// other code. The whole chain is emitted; the code picks its term at run
/// time.
std::string evaluateComparisonFunction(SiteEmitter& emit, std::string_view code, std::string_view reference,
                                       std::string_view x);

/// "bitcast i32 pattern to float": a float constant as a value.
std::string emitFloatConstant(SiteEmitter& emit, float value);

// Sampling state.

/// The sampler parameters of one sample site as operands; the sampler word
/// is the packed state (packSamplerState).
struct SamplingState {
  std::string samplerWord;
  std::string lodBias;
  std::string minLod;
  std::string maxLod;
  /// The sampler's record was read from inside its range; the caller
  /// presets it to "true", which static samplers keep.
  std::string inRange = "true";
};

/// Fills the state from the sampler's metadata record when a range covers
/// the binding, from the static-sampler record of its space and register
/// otherwise. False, with nothing emitted, when neither source gives it;
/// the caller then declines the module.
bool loadSamplingState(Pass& pass, SiteEmitter& emit, const Binding& binding, const MipDescriptorRange* range,
                       SamplingState& state);

// Cube faces.

/// A direction projected onto a cube face: the face (0 +X, 1 -X, 2 +Y,
/// 3 -Y, 4 +Z, 5 -Z), the major-axis value, the unscaled face-space
/// coordinates and the face coordinates in [0, 1].
struct CubeFaceProjection {
  std::string face;
  std::string ma;
  std::string sc;
  std::string tc;
  std::string u;
  std::string v;
};

/// (sc, tc, ma) of a direction (or of its derivatives) on the face.
struct CubeFaceAxes {
  std::string sc;
  std::string tc;
  std::string ma;
};
CubeFaceAxes cubeFaceAxes(SiteEmitter& emit, std::string_view face,
                          const std::array<std::string, 3>& direction);
/// The face a direction selects (ties go to z, then y), or the given face,
/// and the direction's coordinates on it.
CubeFaceProjection selectCubeFace(Pass& pass, SiteEmitter& emit, const std::array<std::string, 3>& direction,
                                  std::string_view face);
/// The direction whose major component is +1 or -1 on the face, from face
/// coordinates in [-1, 1].
std::array<std::string, 3> selectCubeFaceTriple(SiteEmitter& emit, std::string_view face, std::string_view u,
                                                std::string_view v);
/// The 2D coordinates and derivatives a sample call filters with (a cube's
/// direction projected onto its face): SampleCmpGrad's gradients, else
/// coarse derivatives. False, with nothing emitted, for an operand count,
/// resource kind or operation the sampling code does not filter (a 3D texture only
/// for CalculateLOD, a cube array not for SampleCmpGrad) and for a
/// coordinate or gradient that is no float operand.
bool projectCubeFace(Pass& pass, SiteEmitter& emit, const std::vector<std::string_view>& args, DxilOp op,
                     std::uint32_t kind, std::array<std::string, 2>& coordinates,
                     std::array<std::string, 2>& ddx, std::array<std::string, 2>& ddy,
                     CubeFaceProjection& projection);

// The footprint of a 2D sample.

/// The float constant texts the filter's arithmetic shares.
inline constexpr std::string_view kFloatZero = "0.000000e+00";
inline constexpr std::string_view kFloatHalf = "5.000000e-01";
inline constexpr std::string_view kFloatOne = "1.000000e+00";
/// The 8 fraction bits D3D12 keeps of LODs and texel coordinates: values
/// are snapped to multiples of the step.
inline constexpr std::string_view kFractionSteps = "2.560000e+02";
inline constexpr std::string_view kFractionStep = "3.906250e-03";

/// The ellipse one pixel covers in a 2D texture, in texels, and the major
/// axis an anisotropic filter spreads its probes along.
struct SamplingFootprint2D {
  /// The major axis' length (the longer derivative's where no ellipse
  /// stands).
  std::string majorLength;
  /// The minor axis' length, at least majorLength / maxAnisotropy.
  std::string minorLength;
  /// The probes along the major axis, a float of at least 1 not rounded.
  std::string probeCount;
  /// The major axis as a (u, v) vector in normalized coordinates.
  std::array<std::string, 2> majorAxis;
};

/// Emits the footprint of the normalized derivatives on a texture of that
/// size (floats) for a sampler of that maximum anisotropy (at least 1):
/// straight-line code, 88 instructions. It declares nothing: the caller
/// declares the unary, binary and isSpecialFloat f32 operations.
SamplingFootprint2D samplingFootprint2D(SiteEmitter& emit, const std::array<std::string, 2>& ddx,
                                        const std::array<std::string, 2>& ddy,
                                        const std::array<std::string, 2>& textureSize,
                                        std::string_view maxAnisotropy);

// Explicit filtering.

/// What an explicit filter reads at one sample site.
struct FilterFootprint {
  std::array<std::string, 2> majorAxis;
  std::string probes;
  std::string firstLevel;
  std::string secondLevel;
  std::string levelCount;
  std::string bilinear;
  std::string tapsPerProbe;
  std::string tapsPerLevel;
  std::string tapCount;
  std::string lod;
  std::string unclampedLod;
};

/// One tap of a footprint: its level, validity, cube face (empty off a
/// cube), texel and the level's size.
struct FilterTap {
  std::string level;
  std::string valid;
  std::string face;
  std::string x;
  std::string y;
  std::string width;
  std::string height;
};

// LOD selection, footprint and taps of an explicit filter.

/// What a section knows of one sample when it chooses its LOD: operands of
/// the site (empty where the operation gives none) and how the operation
/// treats its LOD.
struct FilterLodRequest {
  /// i32: width and height of the view's most detailed mip.
  std::array<std::string, 2> textureSize;
  /// float: derivatives of the normalized (u, v) along screen x and y.
  std::array<std::string, 2> ddx, ddy;
  /// i32: the view's mip count.
  std::string mipCount;
  /// float: the operation's own LOD, taken without bias; empty computes it.
  std::string explicitLod;
  /// float: the operation's bias, added to a computed LOD.
  std::string lodBiasArgument;
  /// float: the operation's and the view's minimum-LOD clamps.
  std::string minLodClamp;
  std::string viewMinLodClamp;
  /// A gather reads one bilinear quad of level 0, and nothing is emitted.
  bool gather = false;
  /// The LOD is 0 whatever the sampler says (SampleCmpLevelZero).
  bool levelZero = false;
  /// The LOD of a zero footprint stays -infinity and MinLOD wins over a
  /// lower MaxLOD.
  bool strictLod = false;
};

/// The request of a sample that chooses its LOD as a LOD query does: from
/// the derivatives over the view's size and mips, under the view's clamp,
/// strictly.
FilterLodRequest queryLodRequest(const std::array<std::string, 2>& textureSize,
                                 const std::array<std::string, 2>& ddx, const std::array<std::string, 2>& ddy,
                                 std::string_view mipCount, std::string_view viewMinLodClamp);

/// Emits the LOD, levels and tap counts of one explicitly filtered sample
/// and declares the float operations it and the taps use.
FilterFootprint selectFilterLod(Pass& pass, SiteEmitter& emit, const SamplingState& state,
                                const FilterLodRequest& request);

/// Where one tap of a footprint lies.
struct FilterTapRequest {
  /// i32: width and height of the view's most detailed mip (0 counts as 1).
  std::array<std::string, 2> textureSize;
  /// float: the sample's normalized position; a cube's on its face.
  std::array<std::string, 2> coordinates;
  /// i32: the sample's texel offsets.
  std::array<std::string, 2> texelOffset = {"0", "0"};
  /// i32: the tap, below the footprint's tapCount.
  std::string tapIndex;
  /// A gather's four taps count whatever their weight.
  bool gather = false;
  /// i32: a cube sample's face; empty off a cube.
  std::string face;
};

/// Emits the level, texel and validity of one tap: straight-line code, the
/// address modes chosen at run time from the sampler word. A cube's tap
/// takes the face its position lies on, and its texel stays unaddressed: one
/// step off the face is the caller's to resolve.
FilterTap buildFilterFootprint(Pass& pass, SiteEmitter& emit, const SamplingState& state,
                               const FilterFootprint& footprint, const FilterTapRequest& request);

}  // namespace orq::ddi::mip
