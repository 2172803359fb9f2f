// Emulation stage sets: the derived variants a generated geometry stage needs
// around it, requested in the order the later requests depend on, and the
// linkage names chosen against every signature they must not collide with.
#include "driver/shader/shader-emulation-stages.h"

#include "driver/shader/shader-geometry-stream.h"
#include "driver/shader/shader-signatures.h"

#include <bit>

namespace orq::ddi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Stage = ShaderStage;

/// Parameter bits of the forced-coverage variant.
constexpr std::uint32_t kForcedOption0 = 1u << 0;
// Set for primitive kinds 1 and 2 by forcedCoverageParameter.
constexpr std::uint32_t kForcedPointOrLine = 1u << 1;
constexpr std::uint32_t kForcedOption2 = 1u << 2;
// The clip count occupies bits 6 to 9. Four bits are enough because predictDistanceOutputs refuses
// more than eight components, and 8 is binary 1000.
constexpr std::uint32_t kForcedClipCountShift = 6;
// The sample count occupies bits 10 to 15, directly above the clip count, and is stored only for
// conservative requests.
constexpr std::uint32_t kForcedSampleCountShift = 10;
constexpr std::uint32_t kForcedSampleCountLimit = 0x3F;
constexpr std::uint32_t kForcedSecondOption = 1u << 28;
constexpr std::uint32_t kForcedSecondWanted = 1u << 29;
// Marks the request for the second pixel variant itself, whereas bit 29 tells the first variant
// that a second one is wanted.
constexpr std::uint32_t kForcedSecondVariant = 1u << 30;
constexpr std::uint32_t kForcedConservative = 1u << 31;

/// Bit 3 of the line-coverage parameter.
constexpr std::uint32_t kLineCoverageOptionShift = 3;

/// Raster-input plan parameters: nothing may need projecting (lines), or
/// anything may (the forced set-up projects it).
constexpr std::uint32_t kPlanRequireNone = 1;
constexpr std::uint32_t kPlanAcceptAny = 2;
/// The raster-input projection of a pixel shader.
constexpr std::uint32_t kProjectPixelInputs = 1;

/// A generated stage carries at most this many distance components.
constexpr std::uint32_t kMaxDistanceComponents = 8;

// Runs one variant through the passes and cache of the given services. Callers that do not need
// the result flags may leave the pointer null; the flags then go into a local that is dropped.
bool request(const VariantSetServices& services, const VariantRequest& r, Bytes& out,
             std::uint32_t* flags = nullptr) {
  std::uint32_t local = 0;
  return shaderModuleVariant(r, out, flags ? *flags : local, services.passes, services.cache);
}

bool outputs(const Bytes& container, std::uint32_t systemValue) {
  return signatureSystemValue(container, kFourCCOsg1, systemValue);
}

bool readsDistances(const Bytes& container) {
  return signatureSystemValue(container, kFourCCIsg1, kSystemValueClipDistance) ||
         signatureSystemValue(container, kFourCCIsg1, kSystemValueCullDistance);
}

/// The raster-input plan of a pixel shader: its projection and
/// interpolation lists (the variant has no container).
bool planRasterInputs(const VariantSetServices& services, const Bytes& pixel, std::uint32_t parameter,
                      std::vector<RasterInputProjection>& projections,
                      std::vector<RasterInputInterpolation>& interpolations) {
  // The two lists are handed over by address and are the real result of this request. The byte
  // buffer exists only because the call needs somewhere to write.
  VariantRequest r = containerVariant(pixel, Stage::Pixel, ModuleVariant::RasterInputPlan, parameter);
  r.projections = &projections;
  r.interpolations = &interpolations;
  Bytes unused;
  return request(services, r, unused);
}

/// The output signature the distance variant must produce: distances (and,
/// when routed, the layer and viewport indices) renamed to ordinary
/// elements in their own registers. False past the components a generated
/// stage can carry.
bool predictDistanceOutputs(std::vector<SignatureField>& fields, const std::string& cullName,
                            const std::string& clipName, std::uint32_t routing, std::uint32_t& clipCount) {
  // The prediction edits the fields in place, and the caller later compares them with what the
  // compiler produced. Any change to the naming or to the cleared system values here must
  // therefore match the distance variant exactly, or every such request fails.
  clipCount = 0;
  std::uint32_t components = 0;
  for (SignatureField& f : fields) {
    switch (f.systemValue) {
      case kSystemValueClipDistance:
      case kSystemValueCullDistance: {
        const bool clip = f.systemValue == kSystemValueClipDistance;
        // Each set bit in the low four mask bits is one component. A clip element with mask 0x7
        // and a cull element with mask 0x3 add up to five components and a clip count of three.
        const std::uint32_t n = std::popcount(f.mask & 0xFu);
        components += n;
        if (clip) clipCount += n;
        f.semanticName = clip ? clipName : cullName;
        f.systemValue = kSystemValueNone;
        break;
      }
      case kSystemValueRenderTargetArrayIndex:
      case kSystemValueViewportArrayIndex:
        // Without routing, the layer and viewport indices keep their system value and their name,
        // so the comparison expects them unchanged.
        if (routing == 0) break;
        // Both routing names are built from the cull name, so its choice must also keep these two
        // suffixed forms free.
        f.semanticName =
            cullName +
            (f.systemValue == kSystemValueRenderTargetArrayIndex ? "_ROUTING_LAYER" : "_ROUTING_VIEWPORT");
        f.systemValue = kSystemValueNone;
        break;
      default:
        break;
    }
  }
  // The limit covers clip and cull together: four of each pass, five and four do not. It is tested
  // after the loop, so the fields have already been renamed when this returns false.
  return components <= kMaxDistanceComponents;
}

/// The forced-coverage parameter word of the first pixel variant.
std::uint32_t forcedCoverageParameter(const ForcedRasterCoverageRequest& r, std::uint32_t clipCount) {
  // Worked example: option 0, primitive kind 2, two clip components and a conservative request
  // with 4 samples give 0x1, 0x2, 0x80, 0x1000 and 0x80000000, together 0x80001083.
  std::uint32_t word = 0;
  if (r.coverageOption0) word |= kForcedOption0;
  if (r.primitiveKind == 1 || r.primitiveKind == 2) word |= kForcedPointOrLine;
  if (r.coverageOption2) word |= kForcedOption2;
  word |= clipCount << kForcedClipCountShift;
  // The caller has already limited the sample count to 63 for conservative requests. A larger
  // value would run into bit 16 and above.
  if (r.conservative) word |= kForcedConservative | r.sampleCount << kForcedSampleCountShift;
  if (r.wantSecondPixel) word |= kForcedSecondWanted;
  return word;
}

}  // namespace

// Works in three steps: plan the pixel shader's raster inputs, build the coverage pixel variant if
// coverage is asked for, then generate the geometry stage. The pixel shader may be null only when
// coverage is 0. On success with coverage 0, outPixel stays empty, meaning that the pixel shader
// was not replaced.
bool shaderLineGeometryVariant(const Bytes& upstream, const Bytes* pixel, bool depthClip, float lineWidth,
                               AlphaLineCoverage coverage, bool coverageOption, Bytes& outGeometry,
                               Bytes& outPixel, const VariantSetServices& services) {
  outGeometry.clear();
  outPixel.clear();
  // Above 5 the value would spill into the option bit of the parameter.
  if (coverage > kLastAlphaLineCoverage) return false;
  std::vector<RasterInputProjection> projections;
  std::vector<RasterInputInterpolation> interpolations;
  // Without a pixel shader both lists stay empty, and the generator receives an empty
  // interpolation list.
  if (pixel && !planRasterInputs(services, *pixel, kPlanRequireNone, projections, interpolations))
    return false;

  // Stays empty when coverage is 0, and the generator then receives an empty endpoint name.
  std::string endpoints;
  if (coverage != 0) {
    if (!pixel) return false;
    // The generated stage and the pixel variant link through this name, so it must collide neither
    // with an upstream output nor with an existing pixel input.
    endpoints = freeSemanticName("ORQ_LINE_ENDPOINTS", {{&upstream, kFourCCOsg1}, {pixel, kFourCCIsg1}});
    // The coverage value sits in the low three bits with the option above it: coverage 2 with the
    // option set gives 2 | 8 = 10.
    VariantRequest r = containerVariant(*pixel, Stage::Pixel, ModuleVariant::LineCoverage,
                                        coverage | std::uint32_t(coverageOption) << kLineCoverageOptionShift);
    // The same string goes to the generator below; if the two differed, the stages would no longer
    // link.
    r.firstName = endpoints;
    if (!request(services, r, outPixel)) return false;
  }

  const auto generate = services.generated.geometryStream;
  // The literal 2 is the primitive kind, the argument that the forced-coverage path fills from its
  // request. The generator gets the pixel shader as it was passed in, not the coverage variant,
  // and learns of the added input through the endpoint name.
  return generate && generate(upstream, 2, {}, pixel, outGeometry, {}, nullptr, nullptr, nullptr,
                              &interpolations, true, depthClip, lineWidth, endpoints, {}, false, 0, false,
                              false, false, false, nullptr, false, nullptr);
}

// Same operation with the built-in services; the overload above takes them as a parameter so that
// the passes, cache and generator can be replaced.
bool shaderLineGeometryVariant(const Bytes& upstream, const Bytes* pixel, bool depthClip, float lineWidth,
                               AlphaLineCoverage coverage, bool coverageOption, Bytes& outGeometry,
                               Bytes& outPixel) {
  return shaderLineGeometryVariant(upstream, pixel, depthClip, lineWidth, coverage, coverageOption,
                                   outGeometry, outPixel, builtVariantSetServices());
}

// Renames distance outputs to ordinary elements in the upstream stage, then does the same to the
// pixel shader's inputs if it reads distances. The names, row order and clip count are results
// too, since the geometry generator needs them. The last request is the only one that writes
// outPixel, so a caller passing an empty buffer can tell from its emptiness that the pixel shader
// needs no replacement.
bool projectRasterDistanceStages(const Bytes& upstream, Stage upstreamStage, const Bytes* pixel,
                                 Bytes& outUpstream, Bytes& outPixel, std::string& cullName,
                                 std::string& clipName, std::vector<std::uint32_t>& order,
                                 std::uint32_t& clipCount, bool foldLowPrecision, std::uint32_t routing,
                                 const Bytes* further0, const Bytes* further1, const Bytes* further2,
                                 const VariantSetServices& services) {
  outUpstream.clear();
  order.clear();
  clipCount = 0;
  const bool geometry = upstreamStage == Stage::Geometry;
  std::vector<SignatureField> predicted;
  if (!signature(upstream, kFourCCOsg1, predicted, false, geometry, foldLowPrecision, false)) return false;

  // The names must be free in the inputs and outputs of every stage listed, including the further
  // stages, because those may be linked with the rewritten ones.
  const std::initializer_list<SignaturePart> parts = {
      {&upstream, kFourCCOsg1}, {&upstream, kFourCCIsg1}, {pixel, kFourCCOsg1},    {pixel, kFourCCIsg1},
      {further0, kFourCCOsg1},  {further0, kFourCCIsg1},  {further1, kFourCCOsg1}, {further1, kFourCCIsg1},
      {further2, kFourCCOsg1},  {further2, kFourCCIsg1}};
  // The two suffixes are the ones predictDistanceOutputs appends to this name for the layer and
  // viewport indices.
  cullName = freeSemanticName("ORQ_CULL_DISTANCE", parts, {"_ROUTING_LAYER", "_ROUTING_VIEWPORT"});
  clipName = freeSemanticName("ORQ_CLIP_DISTANCE", parts);
  // The prediction needs only the names; it refuses too many components
  // before the compiler is asked for anything.
  if (!predictDistanceOutputs(predicted, cullName, clipName, routing, clipCount)) return false;

  VariantRequest r = containerVariant(upstream, upstreamStage, ModuleVariant::DistanceAttributes, routing);
  r.firstName = cullName;
  r.secondName = clipName;
  // The row order filled through this pointer belongs to the rewritten upstream stage and must
  // travel with it to the generator.
  r.rowOrder = &order;
  if (!request(services, r, outUpstream)) return false;

  // The clip count comes from the prediction, not from the produced container. Requiring equal
  // signatures is what makes that count and the chosen names valid for the stages built later.
  std::vector<SignatureField> produced;
  if (!signature(outUpstream, kFourCCOsg1, produced, false, geometry, foldLowPrecision, false) ||
      !sameSignature(produced, predicted))
    return false;

  if (!pixel || !readsDistances(*pixel)) return true;
  // The pixel shader gets the same two names as the upstream stage so that its inputs link to the
  // renamed outputs. Its parameter is 0 whatever the upstream routing is.
  VariantRequest p = containerVariant(*pixel, Stage::Pixel, ModuleVariant::DistanceAttributes, 0);
  p.firstName = cullName;
  p.secondName = clipName;
  return request(services, p, outPixel);
}

bool projectRasterDistanceStages(const Bytes& upstream, Stage upstreamStage, const Bytes* pixel,
                                 Bytes& outUpstream, Bytes& outPixel, std::string& cullName,
                                 std::string& clipName, std::vector<std::uint32_t>& order,
                                 std::uint32_t& clipCount, bool foldLowPrecision, std::uint32_t routing,
                                 const Bytes* further0, const Bytes* further1, const Bytes* further2) {
  return projectRasterDistanceStages(upstream, upstreamStage, pixel, outUpstream, outPixel, cullName,
                                     clipName, order, clipCount, foldLowPrecision, routing, further0,
                                     further1, further2, builtVariantSetServices());
}

// Sets only projectedName and leaves the rest of each projection as planned. The index gives every
// entry a different base name, such as ORQ_RASTER_VALUE_0X and ORQ_RASTER_VALUE_1X, and the X
// keeps the base from ending in a digit, which HLSL would read as a semantic index.
void nameRasterInputProjections(const Bytes& upstream, const Bytes& pixel,
                                std::vector<RasterInputProjection>& projections) {
  for (std::size_t i = 0; i < projections.size(); ++i)
    projections[i].projectedName = freeSemanticName("ORQ_RASTER_VALUE_" + std::to_string(i) + "X",
                                                    {{&upstream, kFourCCOsg1}, {&pixel, kFourCCIsg1}});
}

// Each step feeds the next: distance rewriting, raster-input planning and projection, the clip
// polygon name, the forced pixel variants, the geometry stage, and finally the merge with an
// application geometry shader. On failure the results of earlier steps may still be in out, so its
// contents count only when this returns true.
bool shaderForcedRasterCoverageStages(const ForcedRasterCoverageRequest& r, ForcedRasterCoverageStages& out,
                                      const VariantSetServices& services) {
  // Later code takes an empty container to mean that a stage was not rewritten, so leftovers from
  // an earlier use of out must go first.
  out.geometry.clear();
  out.pixel.clear();
  out.upstream.clear();
  out.secondPixel.clear();
  out.coverageFlag = false;
  if (!r.upstream || !r.pixel) return false;
  // The sample count has six bits of the parameter word.
  if (r.conservative && r.sampleCount > kForcedSampleCountLimit) return false;
  const bool composed = r.upstreamStage == Stage::Geometry;
  // The sidecar replay takes the place of an application geometry shader's
  // stream and of the second pixel variant, and exists only in the
  // conservative single-bank form.
  if (r.sidecarPlan && (r.coverageOption2 || composed || !r.conservative || r.wantSecondPixel)) return false;

  // Distances first: every later name and request reads the rewritten
  // stages.
  std::string cullName, clipName;
  // The order and the clip count stay empty and zero when upstream outputs no distances; the
  // generator then gets a null order and the parameter word a zero clip field.
  std::vector<std::uint32_t> order;
  std::uint32_t clipCount = 0;
  Bytes distancePixel;
  if (outputs(*r.upstream, kSystemValueClipDistance) || outputs(*r.upstream, kSystemValueCullDistance)) {
    // The routing argument is 0, so layer and viewport outputs keep their system values here. The
    // conservative flag is passed as foldLowPrecision.
    if (!projectRasterDistanceStages(*r.upstream, r.upstreamStage, r.pixel, out.upstream, distancePixel,
                                     cullName, clipName, order, clipCount, r.conservative, 0, nullptr,
                                     nullptr, nullptr, services))
      return false;
  }
  // From here on both pointers name the current version of each stage. They may point into
  // out.upstream and distancePixel, so neither buffer may be cleared or moved while later steps
  // still read through them.
  const Bytes* upstream = out.upstream.empty() ? r.upstream : &out.upstream;
  const Bytes* pixel = distancePixel.empty() ? r.pixel : &distancePixel;

  std::vector<RasterInputProjection> projections;
  std::vector<RasterInputInterpolation> interpolations;
  // Only the conservative form accepts inputs that need projecting; the other form asks for a plan
  // without any.
  if (!planRasterInputs(services, *pixel, r.conservative ? kPlanAcceptAny : kPlanRequireNone, projections,
                        interpolations))
    return false;
  // Declared outside the block because the pixel pointer refers to it for the rest of the
  // function.
  Bytes projectedPixel;
  if (!projections.empty()) {
    // The names must be set before the request, which reads them from the same list that the
    // generator receives later. Both sides then agree on the projected elements.
    nameRasterInputProjections(*upstream, *pixel, projections);
    VariantRequest p =
        containerVariant(*pixel, Stage::Pixel, ModuleVariant::RasterInputProjection, kProjectPixelInputs);
    p.projections = &projections;
    if (!request(services, p, projectedPixel)) return false;
    pixel = &projectedPixel;
  }

  // Chosen after the projection step so that the search also covers the inputs which that step
  // added to the pixel shader. The suffixed forms are kept free along with the base name.
  const std::string clipPolygon = freeSemanticName(
      "ORQ_CLIP_POLYGON", {{upstream, kFourCCOsg1}, {pixel, kFourCCIsg1}}, {"_ZW", "_CLIP", "_KEY"});

  const auto generate = services.generated.geometryStream;
  // Tested before the forced variants are requested, so a missing generator costs no further
  // compiler work.
  if (!generate) return false;
  // Captures by reference, so it uses the stages as they stand at the time of the call and writes
  // to out.geometry. It runs once per request: before the pixel variant when there is a sidecar
  // plan, after it otherwise.
  auto stream = [&](const Bytes* streamPixel, bool twoBanks, bool upstreamIsGeometry,
                    RasterSidecarPlan* plan) {
    return generate(*upstream, r.primitiveKind, cullName, streamPixel, out.geometry, clipName,
                    order.empty() ? nullptr : &order, nullptr, projections.empty() ? nullptr : &projections,
                    &interpolations, false, r.depthClip, r.lineWidth, {}, clipPolygon, twoBanks, clipCount,
                    upstreamIsGeometry, r.conservative, r.frontCounterClockwise, r.clampToDrawable,
                    r.streamOutput, r.projectCorners, plan);
  };
  // The generator fills the plan, which the pixel variant then reads.
  if (r.sidecarPlan && !stream(pixel, false, false, r.sidecarPlan)) return false;

  // Must follow the distance step, which determines the clip count.
  const std::uint32_t parameter = forcedCoverageParameter(r, clipCount);
  VariantRequest forced = containerVariant(*pixel, Stage::Pixel, ModuleVariant::ForcedCoverage, parameter);
  forced.firstName = clipPolygon;
  forced.sidecarPlan = r.sidecarPlan;
  std::uint32_t flags = 0;
  if (!request(services, forced, out.pixel, &flags)) return false;
  // Bit 0 of the result flags comes back from the first variant. It decides below whether a second
  // variant is built and whether the generator uses two banks, so the first request has to precede
  // both.
  out.coverageFlag = (flags & 1) != 0;

  // When the flag is set, no second variant is built and out.secondPixel stays empty although one
  // was wanted. Callers must accept that as success.
  if (r.wantSecondPixel && !out.coverageFlag) {
    VariantRequest second = forced;
    // The copy keeps the clip polygon name and all bits of the first word, so both variants read
    // the same generated stage; only bits 30 and 28 are added.
    second.parameter = parameter | kForcedSecondVariant | (r.secondOption ? kForcedSecondOption : 0);
    // An empty container counts as a failure here even if the request succeeded, so an empty
    // second pixel on success can only mean that it was not wanted or the flag was set.
    if (!request(services, second, out.secondPixel) || out.secondPixel.empty()) return false;
  }

  // The conservative form generates against the finished forced pixel variant, the other against
  // the pixel shader from before forcing. Two banks always need the coverage flag, and in the
  // conservative form option 2 as well.
  if (!r.sidecarPlan &&
      !stream(r.conservative ? &out.pixel : pixel, out.coverageFlag && (r.coverageOption2 || !r.conservative),
              composed, nullptr))
    return false;

  // Any other upstream stage stays separate, so out.upstream keeps the distance rewrite or stays
  // empty if there was none.
  if (!composed) return true;
  // The application's geometry shader and the generated stage become one;
  // the stream it declares must still see the same outputs.
  std::vector<SignatureField> generated;
  // Records the generated stage's outputs before the merge, but only when stream output will need
  // them for the comparison.
  if (r.streamOutput && !signature(out.geometry, kFourCCOsg1, generated, false, false, true, false))
    return false;
  VariantRequest compose = containerVariant(*upstream, Stage::Geometry, ModuleVariant::GeometryCompose);
  compose.secondShader = &out.geometry;
  // The merge needs its own buffer, because out.geometry is one of its inputs.
  Bytes merged;
  if (!request(services, compose, merged)) return false;
  if (r.streamOutput) {
    std::vector<SignatureField> mergedFields;
    if (!signature(merged, kFourCCOsg1, mergedFields, false, false, true, false) ||
        !sameSignature(mergedFields, generated))
      return false;
  }
  // Replaced only after the merge and its signature check have succeeded.
  out.geometry = std::move(merged);
  // The merged stage already contains the upstream geometry shader, so no separate replacement is
  // returned. This has to wait until after the merge, whose input may be this very buffer.
  out.upstream.clear();
  return true;
}

// Packs the separate arguments into a request and runs it with the built-in services.
bool shaderForcedRasterCoverageStages(const Bytes& upstream, const Bytes& pixel, Stage upstreamStage,
                                      std::uint32_t primitiveKind, float lineWidth, bool depthClip,
                                      bool coverageOption0, bool coverageOption2, Bytes& outGeometry,
                                      Bytes& outPixel, Bytes& outUpstream, bool& coverageFlag,
                                      bool conservative, bool frontCounterClockwise,
                                      std::uint32_t sampleCount, Bytes* outSecondPixel, bool secondOption,
                                      bool clampToDrawable, const StreamOutputWire* streamOutput,
                                      bool projectCorners, RasterSidecarPlan* sidecarPlan) {
  // The request holds only the addresses of the caller's containers, so they must stay valid and
  // unchanged for the whole call.
  const ForcedRasterCoverageRequest r{.upstream = &upstream,
                                      .pixel = &pixel,
                                      .upstreamStage = upstreamStage,
                                      .primitiveKind = primitiveKind,
                                      .lineWidth = lineWidth,
                                      .depthClip = depthClip,
                                      .coverageOption0 = coverageOption0,
                                      .coverageOption2 = coverageOption2,
                                      .conservative = conservative,
                                      .frontCounterClockwise = frontCounterClockwise,
                                      .sampleCount = sampleCount,
                                      .wantSecondPixel = outSecondPixel != nullptr,
                                      .secondOption = secondOption,
                                      .clampToDrawable = clampToDrawable,
                                      .streamOutput = streamOutput,
                                      .projectCorners = projectCorners,
                                      .sidecarPlan = sidecarPlan};
  ForcedRasterCoverageStages stages;
  const bool built = shaderForcedRasterCoverageStages(r, stages, builtVariantSetServices());
  // The outputs are moved out on failure too, so the caller's previous contents are replaced in
  // either case and only the return value tells whether they form a usable set.
  outGeometry = std::move(stages.geometry);
  outPixel = std::move(stages.pixel);
  outUpstream = std::move(stages.upstream);
  coverageFlag = stages.coverageFlag;
  // A null pointer also meant that no second variant was requested, so nothing is lost by skipping
  // it.
  if (outSecondPixel) *outSecondPixel = std::move(stages.secondPixel);
  return built;
}

}  // namespace orq::ddi
