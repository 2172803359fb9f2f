// What the sampler-emulation section's entry hands to the treatments that
// finish a routed site: the site itself, and the first half of a
// descriptor sampler's border block.
#pragma once

#include "driver/dxil/passes/mip-metadata-internal.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orq::ddi::mip {

/// One routed site: its text and emitter, the metadata access of its
/// sampler (of its texture for static samplers and texture loads), and the
/// record's word 0 once loaded.
struct SamplerSite {
  explicit SamplerSite(Pass& pass) : emit(pass.sitePrefix("."), text) { pass.reserveSiteText(text); }
  SamplerSite(const SamplerSite&) = delete;
  SamplerSite& operator=(const SamplerSite&) = delete;

  std::string text;
  SiteEmitter emit;
  MetadataAccess access;
  std::string word0;
};

/// The values of a descriptor sampler's border block that its resolve goes
/// on with, named as they were emitted.
struct BorderSetup {
  /// The call was held for the split: it stands in the normal block, and
  /// its transparent re-sample in the border block.
  bool held = false;
  std::string normalLabel, borderLabel, joinLabel;
  /// The call's components (4 the i1 of its status) on the normal path, and
  /// those of the transparent re-sample.
  std::map<std::uint32_t, std::string> normal, transparent;
  /// The host's own border value is 1.0; the border needs the held
  /// re-sample; border emulation applies to this descriptor and result.
  std::string hostBorderIsOne, heldResample, emulate;
  /// The view's record holds a visible mip.
  std::string valid;
  /// The border colour: floats for float results, words for integer ones.
  std::array<std::string, 4> colour;
  /// The view's component-mapping word.
  std::string mapping;
  /// Integer results: whether the view's format is one of the stencil,
  /// 8-bit and 16-bit unsigned, 8-bit and 16-bit signed and 10-bit
  /// unsigned formats, in that order.
  std::array<std::string, 6> formatClasses;
  /// The sampler's index in its companion group and the alternate
  /// companion's handle.
  std::string companionIndex, alternateHandle;
  /// The border flag the condition was made of ("1" in a local root
  /// signature).
  std::string borderFlag;
  bool reduction = false;
  bool integerResult = false;
  /// "i32" or "float", and the result's element type.
  std::string arithmeticType, componentType;
};

/// Emits the border condition of a descriptor-sampler site, the block split
/// and the first steps of the border block, with `args` the call's operands
/// as every rendering of it takes them. False, with the reason recorded,
/// when the module must be declined.
bool beginBorderEmulation(Pass& pass, SamplerSite& site, const RawCall& call,
                          const std::vector<std::string>& args, const Binding& texture,
                          const MipDescriptorRange& textureRange, const MipDescriptorRange& samplerRange,
                          const Binding& sampler, bool held, bool reduction, BorderSetup& setup);

/// The sampler's word 0 of the site, loaded the first time it is asked for.
const std::string& samplerWord0(const Pass& pass, SamplerSite& site);

// The treatments that finish a routed site: the resolve of a descriptor
// sampler's border, and the sites of static samplers and texture loads.

/// The three-bit component-mapping code of destination `component` in the
/// view's mapping word; a gather maps every component by its channel.
std::string mappingSelector(SiteEmitter& emit, const RawCall& call, bool gather, std::string_view mapping,
                            std::uint32_t component);

/// The sample operations the min/max reduction rewrites: `op` the call's.
/// No min/max sampler compares or gathers, so a reduction request on any
/// other sample keeps its values.
bool reductionOperation(const RawCall& call, DxilOp& op);

/// What the resolve of a descriptor-sampler site reads beside its set-up:
/// the texture, the sampler and its range a reduction reads.
struct BorderResolve {
  const Binding* texture = nullptr;
  const MipDescriptorRange* textureRange = nullptr;
  const Binding* sampler = nullptr;
  const MipDescriptorRange* samplerRange = nullptr;
  /// The call is a gather whose components map by its channel.
  bool gather = false;
};

/// Re-samples through the alternate companion, resolves every component's
/// border value, joins the two paths and redefines the call's uses, through
/// the reduction when `setup` asks for it. The call line is replaced, or the
/// module declined.
Section resolveBorderEmulation(Pass& pass, SamplerSite& site, const RawCall& call,
                               const std::vector<std::string>& args, BorderSetup& setup,
                               const BorderResolve& resolve);

/// What the entry found for a static-sampler site.
struct StaticSamplerRequest {
  /// The sampler stands in the caller's direct list (level samples only).
  bool direct = false;
  const FeedbackStaticSampler* border = nullptr;
  const FeedbackStaticSampler* reduction = nullptr;
  /// The result's element type and the call's overload, which its texture
  /// loads take too.
  std::string elementType, loadOverload;
  bool gather = false;
};

/// A texture load through a view with a metadata record: levels the view's
/// minimum-LOD clamp hides load nothing.
Section emulateTextureLoad(Pass& pass, const RawCall& call, const Binding& texture,
                           const MipDescriptorRange& textureRange);

/// A sample through a static sampler: the view's clamp for direct-list
/// samplers, the border of border-emulated ones, the reduction of
/// reduction-emulated ones.
Section emulateStaticSamplerSite(Pass& pass, const RawCall& call, const Binding& texture,
                                 const MipDescriptorRange& textureRange, const Binding& sampler,
                                 const StaticSamplerRequest& request);

}  // namespace orq::ddi::mip
