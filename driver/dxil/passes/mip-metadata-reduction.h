// Samples through minimum and maximum reduction samplers, which the host
// filters as averages, rewritten into explicit tap loops: the level of
// detail, mip level and tap pattern the sampler would have used, and the
// region of blocks that takes the taps through companion samplers on an
// unclamped view and folds them.
#pragma once

#include "driver/dxil/passes/mip-metadata-sampling.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace orq::ddi::mip {

/// One sample call the reduction replaces, as the calling section found it.
struct ReductionSite {
  /// Sample, SampleBias, SampleLevel or SampleGrad, with its operands.
  const RawCall* call = nullptr;
  DxilOp op = DxilOp::Sample;
  /// The texture's resource kind.
  std::uint32_t kind = 0;
  /// The call gives its LOD (operand 10): no derivatives are taken.
  bool explicitLod = false;
  /// Where the view's minimum-LOD clamp hides every mip, the values come
  /// from a load at mip -1 (zeros) instead of the sample.
  bool missingView = false;
  /// The texture's metadata record for a static sampler, the sampler's for
  /// a heap sampler.
  MetadataAccess access;
  const Binding* texture = nullptr;
  const MipDescriptorRange* textureRange = nullptr;
  /// The type operand the added samplers are declared with.
  std::string samplerType;
  /// The first companion block of heap samplers.
  std::uint32_t companionBase = 0;
};

/// Screen derivatives of the coordinates, taken where the region starts.
struct ReductionDerivatives {
  std::array<std::string, 3> ddx;
  std::array<std::string, 3> ddy;
};

/// The mip every tap reads (a float), the tap count (an i32 operand) and,
/// for 2D textures and arrays without an explicit LOD, the offset in
/// coordinates that spans the footprint's major axis.
struct ReductionLevel {
  std::string mip;
  std::string taps;
  std::array<std::string, 2> axis;
};

/// Whether the taps of the site spread along a footprint axis.
bool reductionSpreadsTaps(const ReductionSite& site);

/// The derivatives of the coordinates the LOD needs: the gradient operands
/// of sampleGrad, coarse derivatives otherwise, none with an explicit LOD.
ReductionDerivatives reductionDerivatives(SiteEmitter& emit, const ReductionSite& site);

/// The level the sampler would choose: the footprint's LOD (or the call's),
/// biased and clamped by the sampler, the call's clamp and the view, rounded
/// to 1/256 and then to the nearest mip, never past `maxMip` (a float);
/// with the tap count and axis of an anisotropic footprint.
ReductionLevel reductionLevelOfDetail(Pass& pass, SiteEmitter& emit, const ReductionSite& site,
                                      const ReductionDerivatives& derivatives, const SamplingState& sampler,
                                      std::string_view minLodClamp, std::string_view maxMip);

/// Appends the region that replaces the site's sample by its reduction,
/// starting in the block `entry` names. A static sampler passes its record;
/// a heap sampler passes null and its flag word `flags`, whose bit 2 decides
/// at run time whether the region runs. `components` maps each result
/// component the site uses (0-3 colour, 4 the status) to its value and, on
/// success, to the merged value; `done` then names the block the code after
/// the call continues in. False when a metadata access, a record id or a
/// handle cannot be had; the caller declines the module.
bool emulateReductionSample(Pass& pass, SiteEmitter& emit, const ReductionSite& site, std::string_view entry,
                            std::string_view flags, const FeedbackStaticSampler* staticSampler,
                            std::map<std::uint32_t, std::string>& components, std::string& done);

}  // namespace orq::ddi::mip
