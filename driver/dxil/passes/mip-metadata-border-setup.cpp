// The first half of a descriptor sampler's border emulation: whether the
// border is emulated at run time, the split of the call's block into a
// normal and a border path, and what the border path needs of the sampler's
// and the view's records and of the companion samplers.
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/mip-metadata-border.h"
#include "driver/dxil/passes/mip-metadata-sampler-emulation.h"
#include "driver/dxil/passes/mip-metadata-sampling.h"

namespace orq::ddi::mip {
namespace {

// An opaque black border is re-sampled with the call held.
constexpr std::uint32_t kHeldResample = kSamplerOpaqueBlack;
// In a local root signature the border condition is the sampler's own.
constexpr std::uint32_t kLocalBorderCondition = kSamplerBorderEmulated | kHeldResample;

// The element type of the result struct, used for the extracted components and the join's phis.
// Arithmetic on half and i16 runs in float and i32, and the join half narrows the value back to
// this type.
std::string componentTypeOf(std::string_view returnType) {
  if (returnType == "%dx.types.ResRet.f16") return "half";
  if (returnType == "%dx.types.ResRet.i32") return "i32";
  if (returnType == "%dx.types.ResRet.i16") return "i16";
  return "float";
}

}  // namespace

// The word is loaded at the first call and its value name kept in the site, so the first caller
// decides which block holds the load. With a local root signature that is ahead of the branch,
// otherwise inside the border block, where the normal path cannot use it.
const std::string& samplerWord0(const Pass& pass, SamplerSite& site) {
  if (site.word0.empty())
    site.word0 = extractMetadataWord(
        site.emit, loadDescriptorMetadata(pass, site.emit, site.access, site.access.byteOffset, 0x1), 0);
  return site.word0;
}

// On success the border block is left open, for resolveBorderEmulation to append the alternate
// sample and the branch to the join. The border path has to stay one block, because the join's
// phis name borderLabel as its predecessor.
bool beginBorderEmulation(Pass& pass, SamplerSite& site, const RawCall& call,
                          const std::vector<std::string>& args, const Binding& texture,
                          const MipDescriptorRange& textureRange, const MipDescriptorRange& samplerRange,
                          const Binding& sampler, bool held, bool reduction, BorderSetup& setup) {
  SiteEmitter& emit = site.emit;
  BorderSetup s;
  s.held = held;
  s.reduction = reduction;
  // The border condition: the sampler's own flags in a local root
  // signature, the run-time enable of ORQ_BorderFlag otherwise.
  std::string condition;
  if (samplerRange.localRootSignature == 1) {
    s.borderFlag = "1";
    condition = emit.bitTest(samplerWord0(pass, site), kLocalBorderCondition);
  } else {
    s.borderFlag = loadBorderFlag(pass, emit, kBorderFlagsWord);
    if (s.borderFlag.empty()) return decline("the border flag buffer has no constant-buffer id left");
    condition = emit.bitTest(s.borderFlag, kDescriptorBorders);
  }
  // All three labels are needed before their blocks begin: the branch names two of them, and both
  // paths jump to the third.
  s.normalLabel = emit.label("normal");
  s.borderLabel = emit.label("border");
  s.joinLabel = emit.label("join");
  const std::string branch =
      concat({"  br i1 ", condition, ", label ", s.borderLabel, ", label ", s.normalLabel});
  const std::vector<SampleUse>& uses = pass.resultExtracts.at(pass.lineIndex);
  // A held call is rendered inside the normal block, so its values do not reach the border path,
  // which takes its own base from the transparent companion. Otherwise the components are
  // extracted ahead of the branch and serve both paths.
  if (held) {
    emit.line(branch);
    emit.beginBlock("normal");
    site.text += rawRender(call, args, call.result, true);
    // Several extracts of one component share a single value.
    for (const SampleUse& use : uses)
      if (!s.normal.count(use.component))
        s.normal[use.component] = emitResidencyStatusCheck(pass, emit, call.type, call.result, use.component);
    emit.line("  br label " + s.joinLabel);
  } else {
    // The status is left out here: the join then has no value for it, and its original extract
    // stays as it is.
    for (const SampleUse& use : uses)
      if (use.component < kStatusComponent && !s.normal.count(use.component))
        s.normal[use.component] =
            emit({"extractvalue ", call.type, " ", call.result, ", ", decimal(use.component)});
    emit.line(branch);
  }
  emit.beginBlock("border");

  const std::string& word0 = samplerWord0(pass, site);
  s.integerResult = call.type != "%dx.types.ResRet.f32" && call.type != "%dx.types.ResRet.f16";
  s.arithmeticType = s.integerResult ? "i32" : "float";
  s.componentType = componentTypeOf(call.type);
  std::string emulated = emit.bitTest(word0, kSamplerBorderEmulated);
  s.heldResample = emit.bitTest(word0, kHeldResample);
  if (!held) {
    // Without the held call the border cannot be emulated where it needs it.
    const std::string notHeld = emit.binary("xor", "i1", s.heldResample, "true");
    emulated = emit.binary("and", "i1", emulated, notHeld);
  }
  const std::string integerColour = emit.bitTest(word0, kSamplerIntegerBorder);
  // Tells blendedBorderValue which way the two samples differ. With a host border of 1, an
  // alternate border of 0 and a border weight of 0.25 over texels of 0.5, the base is 0.625 and
  // the alternate 0.375; a mapped colour of 0.2 gives 0.625 + 0.25 * (0.2 - 1) = 0.425.
  s.hostBorderIsOne = emit.bitTest(word0, kSamplerHostBorderOne);
  const std::string colourAt =
      emit.binary("add", "i32", site.access.byteOffset, decimal(kSamplerBorderColourOffset));
  // An out-of-range descriptor gets offset -1 instead of one computed from its byteOffset.
  const std::string colourOffset = emit.select(site.access.inRange, "i32", colourAt, "-1");
  const std::string colour = loadDescriptorMetadata(pass, emit, site.access, colourOffset, 0xF);
  // The colour is loaded as raw words, so a float result reinterprets the bits: 0x3F800000 becomes
  // 1.0.
  for (std::uint32_t c = 0; c < 4; ++c) {
    s.colour[c] = extractMetadataWord(emit, colour, c);
    if (!s.integerResult) s.colour[c] = emit.cast("bitcast", "i32", s.colour[c], "float");
  }

  MetadataAccess view;
  if (!openDescriptorMetadata(pass, emit, texture, textureRange, view))
    return decline("a texture's metadata buffer has no resource id left");
  const std::string record = loadDescriptorMetadata(pass, emit, view, view.byteOffset, 0xF);
  // A view record with no visible mips turns emulation off, and the components keep their base
  // values.
  s.valid = emit.binary("icmp ne", "i32", extractMetadataWord(emit, record, kViewVisibleMips), "0");
  s.mapping = extractMetadataWord(emit, record, kViewComponentMapping);
  const std::string typeMatches =
      s.integerResult ? integerColour : emit.binary("xor", "i1", integerColour, "true");
  // Entering the border path does not yet mean a replacement: this flag gates it per component,
  // and a colour stored as the other kind, integer or float, leaves the base sample in place.
  s.emulate = emit.binary("and", "i1", emit.binary("and", "i1", emulated, s.valid), typeMatches);
  if (s.integerResult) {
    const std::string format = extractMetadataWord(emit, record, kViewFormat);
    std::size_t k = 0;
    // The order has to match the FormatClass enum of the join half, which indexes the array by
    // position. Stencil formats are in the unsigned 8-bit list too, so their border clamps to 255.
    for (std::initializer_list<std::uint32_t> formats :
         {kStencilFormats, kUnsigned8Formats, kUnsigned16Formats, kSigned8Formats, kSigned16Formats,
          kUnsigned10Formats})
      s.formatClasses[k++] = formatIsOneOf(emit, format, formats);
  }

  // The sampler's place in its companion group; a descriptor outside the
  // range or past the group takes companion 0.
  const std::string inGroup =
      emit.binary("icmp ult", "i32", site.access.recordIndex, decimal(pass.hostValue));
  const std::string known = emit.binary("and", "i1", site.access.inRange, inGroup);
  // The companion's register is group * N + index, so an index of N would land on the next group's
  // first register.
  s.companionIndex = emit.select(known, "i32", site.access.recordIndex, "0");
  const std::string& samplerType = sampler.resource.typeText;
  if (held) {
    const std::string transparent = borderCompanionHandle(
        pass, emit, samplerRange.parameter + kSecondCompanionGroup, s.companionIndex, samplerType);
    if (transparent.empty()) return decline("a border companion sampler has no sampler id left");
    std::vector<std::string> resampled = args;
    resampled[2] = "%dx.types.Handle " + transparent;
    const std::string result = emit.label("transparent");
    site.text += rawRender(call, resampled, result, false);
    // Covers the same components as the normal path, status included, since the join looks up a
    // border value for each.
    for (const auto& [component, value] : s.normal)
      s.transparent[component] = emitResidencyStatusCheck(pass, emit, call.type, result, component);
  }
  // An empty handle is not checked here; resolveBorderEmulation declines on it.
  s.alternateHandle =
      borderCompanionHandle(pass, emit, samplerRange.parameter, s.companionIndex, samplerType);
  setup = std::move(s);
  return true;
}

}  // namespace orq::ddi::mip
