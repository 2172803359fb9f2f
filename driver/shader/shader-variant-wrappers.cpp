// The variant wrappers: the kind, the stage and the parameter word of each
// purpose, and the decisions made before the builder is asked.
#include "driver/shader/shader-variant-wrappers.h"

#include "wsl/winadapter.h"
// (the platform's COM basics come first)
#include "dxgiformat.h"

#include "driver/shader/shader-signatures.h"

namespace orq::ddi {
namespace {

using Stage = ShaderStage;

bool variant(const void* code, std::uint32_t size, Stage stage, ModuleVariant kind, std::uint32_t parameter,
             std::vector<std::uint8_t>& out, std::uint32_t& flags, bool* definitive = nullptr) {
  // Members not named here keep their defaults. Designated initializers have to follow the order
  // in which VariantRequest declares its members, so a new one must be put in at its place.
  return shaderModuleVariant({.code = code,
                              .size = size,
                              .stage = stage,
                              .kind = kind,
                              .parameter = parameter,
                              .definitive = definitive},
                             out, flags);
}

bool variant(const void* code, std::uint32_t size, Stage stage, ModuleVariant kind, std::uint32_t parameter,
             std::vector<std::uint8_t>& out) {
  // For the kinds whose callers have no use for the result flags, which are dropped here.
  std::uint32_t flags = 0;
  return variant(code, size, stage, kind, parameter, out, flags);
}

/// A pixel variant of a container held in a byte vector.
bool pixelVariant(const std::vector<std::uint8_t>& container, ModuleVariant kind, std::uint32_t parameter,
                  std::vector<std::uint8_t>& out) {
  std::uint32_t flags = 0;
  return shaderModuleVariant(containerVariant(container, Stage::Pixel, kind, parameter), out, flags);
}

/// The sign code of a render-target format: 1 for the 32-bit unsigned
/// integer formats, 2 for the signed ones, 0 for every other.
std::uint32_t integerFormatCode(std::uint32_t format) {
  // Only 32-bit channels count: DXGI_FORMAT_R16_UINT, for one, yields 0 just like a float format.
  // The codes fit in two bits, which is how shaderIntegerAttachmentParameter packs them.
  switch (format) {
    case DXGI_FORMAT_R32G32B32A32_UINT:
    case DXGI_FORMAT_R32G32_UINT:
    case DXGI_FORMAT_R32_UINT:
      return 1;
    case DXGI_FORMAT_R32G32B32A32_SINT:
    case DXGI_FORMAT_R32G32_SINT:
    case DXGI_FORMAT_R32_SINT:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

bool shaderDualSourceVariant(const void* code, std::uint32_t size, std::vector<std::uint8_t>& out) {
  return variant(code, size, Stage::Pixel, ModuleVariant::DualSourcePruned, 0, out);
}

bool shaderAttachmentVariant(const void* code, std::uint32_t size, std::uint32_t mask,
                             std::vector<std::uint8_t>& out, std::uint32_t& pruned) {
  // The mask travels as the parameter word, and the builder's result flags come back unchanged
  // through `pruned`.
  return variant(code, size, Stage::Pixel, ModuleVariant::AttachmentPruned, mask, out, pruned);
}

bool shaderRasterSampleCountVariant(const void* code, std::uint32_t size, std::uint32_t sampleCount,
                                    std::vector<std::uint8_t>& out) {
  return variant(code, size, Stage::Pixel, ModuleVariant::FixedSampleCount, sampleCount, out);
}

bool shaderAliasedLineCoverageVariant(const std::vector<std::uint8_t>& container, bool extended,
                                      bool wireframe, std::vector<std::uint8_t>& out) {
  // Bit 2 is `extended` and bit 3 `wireframe`, so both together give 4 | 8 = 12. Bit 4 stays
  // clear, which tells this use of ForcedCoverage from the sample broadcast below.
  const std::uint32_t parameter = std::uint32_t(extended) << 2 | std::uint32_t(wireframe) << 3;
  return pixelVariant(container, ModuleVariant::ForcedCoverage, parameter, out);
}

bool shaderSampleBroadcastVariant(const std::vector<std::uint8_t>& container, bool geometryOrWide,
                                  bool emptySampleMask, std::vector<std::uint8_t>& out) {
  // Bit 4 is set in both cases; 24 is 16 | 8, so geometryOrWide adds bit 3. With an empty sample
  // mask as well, the word becomes 24 | 32 = 56.
  const std::uint32_t parameter = (geometryOrWide ? 24u : 16u) | std::uint32_t(emptySampleMask) << 5;
  return pixelVariant(container, ModuleVariant::ForcedCoverage, parameter, out);
}

bool shaderNativeLegalizationVariant(const void* code, std::uint32_t size, ShaderStage stage,
                                     std::vector<std::uint8_t>& out, std::uint32_t& resultFlags,
                                     bool* definitive) {
  return variant(code, size, stage, ModuleVariant::NativeLegalization, 0, out, resultFlags, definitive);
}

QueryParameters shaderQueryParameters(ShaderStage stage, const QueryVariantOptions& o) {
  // Bit 1 is inverted: it is set when vertices are not captured. All options off therefore gives
  // 2, and countUndiscarded with captureVertices gives 1.
  const std::uint32_t base = std::uint32_t(o.countUndiscarded) | (o.captureVertices ? 0u : 2u) |
                             std::uint32_t(o.sparseVertexCapture) << 2;
  // Stays 0 when the stage has no extra capture or none was asked for. Otherwise 0x10 or 0x8 is
  // set, so 0 can safely mean "nothing to try". A mesh shader with meshCapture and meshCullCapture
  // alone gets 2 | 0x8 | 0x20 = 0x2A.
  std::uint32_t extended = 0;
  if (stage == Stage::Geometry && o.geometryCapture)
    extended = base | 0x10;
  else if ((stage == Stage::Mesh || stage == Stage::Amplification) && o.meshCapture)
    extended = base | 0x8 | (stage == Stage::Mesh && o.meshCullCapture ? 0x20u : 0u);
  return {extended, base};
}

bool shaderQueryVariant(const void* code, std::uint32_t size, ShaderStage stage,
                        std::vector<std::uint8_t>& out, std::uint32_t& resultFlags, bool b1, bool b2, bool b3,
                        bool b4, bool b5, bool b6) {
  // The six flags fill QueryVariantOptions by position, so their order here is tied to the order
  // of its members.
  const QueryParameters p = shaderQueryParameters(stage, {b1, b2, b3, b4, b5, b6});
  // The geometry capture is asked of stage 3 whatever stage came in; only a
  // geometry shader gets that far.
  if (p.extended &&
      variant(code, size, stage, ModuleVariant::QueryInstrumentation, p.extended, out, resultFlags))
    return true;
  // Reached when there is no extended word or its build failed, so a shader that cannot take the
  // extra capture still gets the base instrumentation.
  return variant(code, size, stage, ModuleVariant::QueryInstrumentation, p.base, out, resultFlags);
}

bool shaderAtomic64Variant(const void* code, std::uint32_t size, ShaderStage stage,
                           std::vector<std::uint8_t>& out, bool& lockAdded, bool* definitive) {
  lockAdded = false;
  // The early returns below report their "no" as definitive; once the request is made, the builder
  // may replace this value.
  if (definitive) *definitive = true;
  out.clear();
  if (!code) return false;
  // Tested before the builder is asked, so a shader that does not declare 64-bit integer
  // operations, or whose flags cannot be read, costs no build.
  const auto features = shaderFeatureFlags({static_cast<const std::uint8_t*>(code), size});
  if (!features || !(*features & kFeatureInt64Ops)) return false;
  std::uint32_t flags = 0;
  const bool produced = variant(code, size, stage, ModuleVariant::Atomic64, 0, out, flags, definitive);
  // Any nonzero result flag of a successful build counts; flags left by a failed one are ignored.
  lockAdded = produced && flags != 0;
  return produced;
}

HRESULT shaderViewInstanceVariant(const void* code, std::uint32_t size, ShaderStage stage,
                                  std::uint32_t viewIndex, std::vector<std::uint8_t>& out,
                                  const ViewInstanceLocationWire* location, std::uint32_t rasterizedStream,
                                  std::uint32_t linkageMask, std::string_view linkagePrefix,
                                  std::uint32_t* linkageResult, std::uint32_t downstreamLinkage,
                                  std::string_view routingName, const StreamOutputWire* streamOutput,
                                  std::vector<std::uint32_t>* rowOrder) {
  // Starts as true so that a build failing before the question is settled ends as E_NOTIMPL and
  // not as "no variant needed".
  bool usesViewId = true;
  std::uint32_t flags = 0;
  const bool produced = shaderModuleVariant({.code = code,
                                             .size = size,
                                             .stage = stage,
                                             .kind = ModuleVariant::ViewInstance,
                                             .parameter = viewIndex,
                                             .rowOrder = rowOrder,
                                             .usesViewId = &usesViewId,
                                             .viewLocation = location,
                                             .rasterizedStream = rasterizedStream,
                                             .linkageMask = linkageMask,
                                             .linkagePrefix = linkagePrefix,
                                             .linkageResult = linkageResult,
                                             .downstreamLinkage = downstreamLinkage,
                                             .routingName = routingName,
                                             .streamOutput = streamOutput},
                                            out, flags);
  if (produced) return S_OK;
  // S_FALSE means the shader does not depend on the view and no location was asked for, so it can
  // serve as it is. With a location a failed build is an error in any case. S_FALSE passes
  // SUCCEEDED, so callers must compare with S_OK.
  return usesViewId || location ? E_NOTIMPL : S_FALSE;
}

HRESULT shaderIntegerAttachmentParameter(const std::vector<std::uint8_t>& container,
                                         const GraphicsPipelineDescription& description,
                                         std::uint32_t& parameter) {
  // Meaningful only together with S_OK: an error in the loop over the outputs can leave the bits
  // of earlier elements behind.
  parameter = 0;
  const std::uint32_t targets = description.renderTargetCount;
  // Checked before the loop indexes the formats; eight targets at two bits each fill the low 16
  // bits of `codes`.
  if (targets > 8) return E_INVALIDARG;
  if (targets == 0) return S_FALSE;
  // Two bits per target, target 0 lowest. R32_UINT on target 0 and R32_SINT on target 1 give 1 | 2
  // << 2 = 9.
  std::uint32_t codes = 0;
  for (std::uint32_t i = 0; i < targets; ++i)
    codes |= integerFormatCode(description.renderTargetFormats[i]) << 2 * i;
  if (codes == 0) return S_FALSE;

  SignatureTable outputs;
  // A malformed table is the caller's error, while a missing or too small one only means that
  // there are no outputs to adapt.
  switch (outputs.read(container, kFourCCOsg1)) {
    case SignatureRead::ok:
      break;
    case SignatureRead::badTable:
      return E_INVALIDARG;
    case SignatureRead::absent:
    case SignatureRead::tooSmall:
      return S_FALSE;
  }
  if (outputs.size() == 0) return S_FALSE;
  for (std::uint32_t i = 0; i < outputs.size(); ++i) {
    const SignatureElement e = outputs.element(i);
    if (e.systemValue != kSystemValueRenderTarget) continue;
    // Keeps the index within the eight targets packed above, so the shifts below go no further
    // than 14.
    if (e.semanticIndex > 7) return E_INVALIDARG;
    // The product binds first, then the shift, then the mask: with codes 9 and index 1 this is 9
    // >> 2 & 3 = 2. A target beyond the bound ones reads as 0.
    const std::uint32_t code = codes >> 2 * e.semanticIndex & 3;
    // Component types 1 and 2 are the unsigned and signed integers, numbered like the format
    // codes, so the two can be compared directly.
    const bool integer = e.componentType == 1 || e.componentType == 2;
    // Only a difference in sign sets bits. An unsigned output at index 1 with a signed target adds
    // 2 << 2 = 8, the target's code and not the shader's; float outputs, reduced precision and
    // matching types add nothing.
    if (integer && code != 0 && e.minPrecision == 0 && code != e.componentType)
      parameter |= code << 2 * e.semanticIndex;
  }
  return parameter ? S_OK : S_FALSE;
}

HRESULT shaderIntegerAttachmentVariant(const std::vector<std::uint8_t>& container,
                                       const GraphicsPipelineDescription& description,
                                       std::vector<std::uint8_t>& out) {
  out.clear();
  std::uint32_t parameter = 0;
  HRESULT const hr = shaderIntegerAttachmentParameter(container, description, parameter);
  // S_FALSE leaves here too, with `out` empty: the shader already fits its targets and is used
  // unchanged.
  if (hr != S_OK) return hr;
  // A mismatch is known to exist at this point, so a failed build is reported as an error and not
  // as S_FALSE.
  return pixelVariant(container, ModuleVariant::IntegerAttachment, parameter, out) ? S_OK : E_NOTIMPL;
}

}  // namespace orq::ddi
