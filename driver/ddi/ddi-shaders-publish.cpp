// Graphics pipeline publication: the stages are published, then each rung
// of the ladder checks whether the pipeline needs an emulation the host has
// not got, builds the derived shaders for it, marks the emulation in the
// description's flags and ends in the core. The first rung whose condition
// holds decides; a few fall back to later rungs.
#include <cstring>

#include "wsl/winadapter.h"
// (the platform's COM basics come first)
#include "d3d12.h"
#include "driver/ddi/ddi-shaders-objects.h"
#include "driver/ddi/ddi-shaders-pipeline.h"
#include "driver/ddi/ddi-shaders-publish.h"
#include "driver/ddi/ddi-shaders-root.h"
#include "protocol/pipeline-validity.h"

namespace orq::ddi {
namespace {

// The values match D3D12_PRIMITIVE_TOPOLOGY_TYPE for point, line and triangle, so rasterPrimitive
// can return topologyType unconverted. Value 4 is also the patch topology type, which is why users
// of kPrimitiveTessellatedTriangle check for tessellation too.
constexpr std::uint32_t kPrimitivePoint = 1;
constexpr std::uint32_t kPrimitiveLine = 2;
constexpr std::uint32_t kPrimitiveTriangle = 3;
constexpr std::uint32_t kPrimitiveTessellatedTriangle = 4;
// A per-view pipeline whose shaders do not route the view: flags from
// bit 31 alone up to, not including, bit 31 with bit 30.
constexpr std::uint32_t kRoutedPerViewFlags = kPipelineViewInstanced | kPipelineViewRouting;
// Line widths passed to the coverage variants: lineMode 1 selects the wide one, and other modes
// reaching that code use the narrow one.
constexpr float kWideLine = 1.4f;
constexpr float kNarrowLine = 1.0f;

constexpr std::uint32_t bitIf(bool on, std::uint32_t bit) {
  return on ? bit : 0;
}

// The stages' bytes as each rung sees them, and the ladder's own state.
class Ladder {
 public:
  // The description is copied, while the publisher, root signature and shader array are kept by
  // reference and must outlive the ladder.
  Ladder(const Publisher& publisher, const GraphicsPipelineDescription& description,
         const RootSignature& rootSignature, const CachedShader (&shaders)[kStageSlots])
      : p_(publisher),
        d_(description),
        rootSignature_(rootSignature),
        shaders_(shaders),
        stages_(publisher),
        a_(publisher.transport().capabilitiesA()) {}

  HRESULT run(std::uint64_t& host);

 private:
  bool cap(std::uint64_t bit) const { return holds(a_, bit); }
  // Null for a stage that is absent or captured for stream output alone, as publishStages leaves
  // its entry unset.
  const Bytes* bytes(ShaderStage stage) const { return bytes_[std::size_t(stage)]; }
  const CachedShader& shader(ShaderStage stage) const { return shaders_[std::size_t(stage)]; }
  // Both handles and both byte buffers are required, so code that sees true may dereference the
  // hull and domain bytes.
  bool tessellation() const {
    return d_.hullShader && d_.domainShader && bytes(ShaderStage::Hull) && bytes(ShaderStage::Domain);
  }
  // The primitive the rasterizer sees without a geometry shader.
  std::uint32_t rasterPrimitive() const {
    return tessellation() ? p_.variants.tessellationOutputPrimitive(*bytes(ShaderStage::Hull))
                          : d_.topologyType;
  }
  // Without geometry bytes this is 0, which equals none of the primitive constants, so the tests
  // on it fail.
  std::uint32_t geometryPrimitive() const {
    const Bytes* geometry = bytes(ShaderStage::Geometry);
    return geometry ? geometryOutputVertices(geometry->data(), geometry->size()) : 0;
  }
  bool streamOutput() const { return d_.streamOutput.entryCount != 0; }
  bool depthStencilOff() const {
    return !d_.depthEnable && !d_.stencilEnable && !d_.frontStencilEnable && !d_.backStencilEnable &&
           !d_.depthBoundsTest;
  }
  // Takes the description as a parameter so that a rung changes its own copy and leaves d_ alone.
  void clearCoverageWithoutTargets(GraphicsPipelineDescription& d) const {
    if (d.renderTargetCount == 0) d.alphaToCoverage = 0;
  }
  // Keeps a variant's bytes for the later rungs.
  void replaceBytes(ShaderStage stage, Bytes&& variant) {
    // The buffer has a fixed place per stage, so the stored pointer stays good, but its previous
    // content is overwritten. A variant must therefore be built in a separate buffer from the
    // current bytes and moved in afterwards.
    Bytes& kept = owned_[std::size_t(stage)];
    kept = std::move(variant);
    bytes_[std::size_t(stage)] = &kept;
  }
  HRESULT core(GraphicsPipelineDescription& d, CoreStages stages, std::uint64_t& host) const {
    return publishGraphicsPipelineCore(p_, d, stages, host);
  }
  // Holds pointers, not copies. A rung that points an entry at a local variant must keep that
  // variant alive until the core returns. Rungs that supply a geometry stage of their own, or have
  // none, pass false.
  CoreStages plainStages(bool withGeometry) const {
    CoreStages stages;
    stages.hull = bytes(ShaderStage::Hull);
    stages.domain = bytes(ShaderStage::Domain);
    stages.pixel = bytes(ShaderStage::Pixel);
    stages.geometry = withGeometry ? bytes(ShaderStage::Geometry) : nullptr;
    stages.vertex = bytes(ShaderStage::Vertex);
    stages.rootFeatures = rootSignature_.hostFeatures;
    return stages;
  }

  HRESULT publishStages();
  HRESULT integerTargets();
  HRESULT meshCullDistances();
  HRESULT conservative(std::uint64_t& host);
  HRESULT forcedCoverage(std::uint64_t& host);
  HRESULT sampleBroadcast();
  // The sixteen-sample rungs: S_FALSE when none of them applies.
  HRESULT sixteenSamples(std::uint64_t& host);
  HRESULT sixteenSamplesWithoutGeometry(bool noTargets, std::uint64_t& host);
  // The cull-distance rung: S_FALSE when it does not apply or falls through.
  HRESULT cullDistances(std::uint64_t& host);
  HRESULT plain(std::uint64_t& host);
  HRESULT geometryLinkage(std::uint64_t& host);
  HRESULT barycentrics(std::uint64_t& host);

  const Publisher& p_;
  // Steps that return S_OK to let the ladder go on edit this copy in place. Rungs that end in the
  // core work on a further copy, so one that falls through leaves nothing behind for the next.
  GraphicsPipelineDescription d_;
  const RootSignature& rootSignature_;
  const CachedShader (&shaders_)[kStageSlots];
  // Owns the handles published for d_ itself. They are released with the ladder, after the core
  // has returned; a rung's own variants go into a HostShaders local to that rung.
  HostShaders stages_;
  std::uint64_t a_;
  // An entry points either at the caller's captured bytes or at the owned_ buffer of the same
  // stage.
  const Bytes* bytes_[kStageSlots] = {};
  Bytes owned_[kStageSlots];
};

// The table is indexed by the stage's value, so its order has to follow ShaderStage. publishStages
// skips Compute before it dereferences the result.
std::uint64_t* handleSlot(GraphicsPipelineDescription& d, ShaderStage stage) {
  std::uint64_t* slots[kStageSlots] = {&d.vertexShader,   &d.pixelShader,        nullptr,
                                       &d.geometryShader, &d.hullShader,         &d.domainShader,
                                       &d.meshShader,     &d.amplificationShader};
  return slots[std::size_t(stage)];
}

// Fills bytes_, which the later steps read, so it has to run first. A handle already in the
// description is kept, as with the per-view variants, unless the mip rewrite produced new bytes.
// That variant is then published in its place, and the old handle stays with its owner.
HRESULT Ladder::publishStages() {
  const MipMetadataHost host = mipMetadataHost(a_, p_.transport().hostLimit());
  for (std::uint32_t s = 0; s < kStageSlots; ++s) {
    const ShaderStage stage = ShaderStage(s);
    const CachedShader& captured = shaders_[s];
    if (stage == ShaderStage::Compute || !captured.present || captured.streamOutputOnly) continue;
    std::uint64_t* slot = handleSlot(d_, stage);
    Bytes variant;
    if (rootSignature_.hostFeatures != 0 &&
        p_.variants.mipMetadata(captured.dxil, stage, rootSignature_.blob, rootSignature_.hostFeatures, host,
                                variant)) {
      replaceBytes(stage, std::move(variant));
    } else {
      bytes_[s] = &captured.dxil;
      if (*slot != 0) continue;
    }
    if (HRESULT hr = stages_.publish(stage, *bytes_[s], *slot); FAILED(hr)) return hr;
  }
  return S_OK;
}

// Success other than S_OK means the pixel shader already suits the targets.
HRESULT Ladder::integerTargets() {
  if (!d_.pixelShader || !shader(ShaderStage::Pixel).present || !bytes(ShaderStage::Pixel)) return S_OK;
  Bytes variant;
  const HRESULT hr = p_.variants.integerAttachment(*bytes(ShaderStage::Pixel), d_, variant);
  if (FAILED(hr)) return hr;
  if (hr != S_OK) return S_OK;
  // The variant is published under a separate handle, so a failure leaves d_ as it was. The old
  // handle is then released early, which does nothing if the ladder did not publish it.
  std::uint64_t handle = 0;
  if (HRESULT published = stages_.publish(ShaderStage::Pixel, variant, handle); FAILED(published))
    return published;
  stages_.release(d_.pixelShader);
  d_.pixelShader = handle;
  replaceBytes(ShaderStage::Pixel, std::move(variant));
  return S_OK;
}

// The rewrite may change the mesh shader, the pixel shader or both, and an empty buffer means that
// stage stays. Bytes are published before they are moved into owned_, since the move empties the
// local.
HRESULT Ladder::meshCullDistances() {
  if (!d_.meshShader || !shader(ShaderStage::Mesh).present || !bytes(ShaderStage::Mesh)) return S_OK;
  Bytes mesh, pixel;
  if (!p_.variants.meshCullDistance(*bytes(ShaderStage::Mesh), bytes(ShaderStage::Pixel), mesh, pixel))
    return S_OK;
  if (!mesh.empty()) {
    if (HRESULT hr = stages_.publish(ShaderStage::Mesh, mesh, d_.meshShader); FAILED(hr)) return hr;
    replaceBytes(ShaderStage::Mesh, std::move(mesh));
  }
  if (!pixel.empty()) {
    if (HRESULT hr = stages_.publish(ShaderStage::Pixel, pixel, d_.pixelShader); FAILED(hr)) return hr;
    replaceBytes(ShaderStage::Pixel, std::move(pixel));
  }
  return S_OK;
}

// The host's own conservative mode is used when its coverage cannot be seen: no pixel shader with
// depth and stencil off, or stream output that rasterizes no stream. Everything else goes to the
// emulation, and whatever that returns ends the ladder.
HRESULT Ladder::conservative(std::uint64_t& host) {
  if (!cap(kCapAConservativeRaster)) return E_NOTIMPL;
  const bool invisible = !d_.pixelShader && !d_.depthEnable && !d_.stencilEnable;
  const bool nothingRasterized = streamOutput() && cap(kCapACoverageStreamOutput) &&
                                 d_.streamOutput.rasterizedStream == kNoRasterizedStream;
  if (!invisible && !nothingRasterized) return forcedCoverage(host);
  GraphicsPipelineDescription d = d_;
  d.flags |= kPipelineHostConservative;
  return core(d, plainStages(true), host);
}

// Conservative rasterization through derived shaders: a geometry stage built from the last stage
// before the rasterizer, and a pixel stage matched to it. Cases it cannot express give E_NOTIMPL,
// with no later rung to try.
HRESULT Ladder::forcedCoverage(std::uint64_t& host) {
  const Bytes* vertex = bytes(ShaderStage::Vertex);
  const Bytes* pixel = bytes(ShaderStage::Pixel);
  if (!vertex || !d_.vertexShader || (d_.pixelShader && !pixel) || d_.meshShader) return E_NOTIMPL;
  if (streamOutput() && (!cap(kCapACoverageStreamOutput) || d_.streamOutput.rasterizedStream != 0))
    return E_NOTIMPL;
  // This is a numeric range test on the top two bits: 0x80000001 is refused, while 0xC0000001,
  // with the routing bit set, goes on.
  if (d_.flags >= kPipelineViewInstanced && d_.flags < kRoutedPerViewFlags) return E_NOTIMPL;
  if (d_.fillMode != D3D12_FILL_MODE_SOLID) return E_NOTIMPL;
  const bool tess = tessellation();
  ShaderStage upstreamStage = ShaderStage::Vertex;
  if (d_.geometryShader)
    upstreamStage = ShaderStage::Geometry;
  else if (tess)
    upstreamStage = ShaderStage::Domain;
  const Bytes* upstream = bytes(upstreamStage);
  if (!upstream) return E_NOTIMPL;
  // A geometry shader decides the primitive if there is one. The value 4 is accepted only with
  // tessellation, because a bare patch topology has the same number.
  const std::uint32_t primitive = d_.geometryShader ? geometryPrimitive() : rasterPrimitive();
  if (primitive != kPrimitiveTriangle && !(tess && primitive == kPrimitiveTessellatedTriangle))
    return E_NOTIMPL;
  // Declared at this level because pixel may point at it until the core returns. Without a pixel
  // shader, a generated empty one gives the coverage code a stage to live in.
  Bytes emptyPixel;
  const bool usesEmptyPixel = !pixel;
  if (usesEmptyPixel) {
    if (!p_.variants.conservativeEmptyFragment(emptyPixel)) return E_NOTIMPL;
    pixel = &emptyPixel;
  }
  GraphicsPipelineDescription d = d_;
  // A shader that writes its own coverage takes the place of alpha-to-coverage. Only the copy
  // changes, so the predicates below still judge the description as it came in.
  if (p_.variants.writesCoverage(*pixel)) d.alphaToCoverage = 0;

  // Each special form needs both a matching description and the host's capabilities. Without
  // caller pixel variants, the first form also requires an upstream stage that writes no clip
  // distances.
  const bool tir = projectedConservativeTIR(d_) && cap(kCapASixteenSampleCoverage) &&
                   cap(kCapAExtendedLineCoverage) &&
                   (cap(kCapACallerPixelVariants) || !p_.variants.writesClipDistance(*upstream));
  const bool outless = projectedConservativeOutputlessRaster(d_) && cap(kCapASixteenSampleCoverage) &&
                       cap(kCapAExtendedLineCoverage);
  const bool broadcast = conservativeSampleBroadcastRaster(d_) && cap(kCapASampleBroadcast) &&
                         cap(kCapAConservativeSampleBroadcast);
  const bool projected = tir || outless;
  if (outless) d.alphaToCoverage = 0;
  const bool buckets =
      cap(kCapACallerPixelVariants) && (tir || broadcast || (outless && cap(kCapAProjectedOutputlessRaster)));

  ForcedCoverageRequest request;
  request.upstream = upstream;
  request.pixel = pixel;
  request.upstreamStage = upstreamStage;
  request.primitive = primitive;
  request.lineWidth = 1.0f;
  request.depthClip = d_.depthClip != 0;
  request.targetless = d_.forcedSampleCount == 0;
  request.projected = broadcast || projected;
  request.conservative = true;
  request.frontCounterClockwise = d_.frontCounterClockwise != 0;
  // A forced count wins: forced 4 with a sample count of 1 asks for 4, and forced 0 with a sample
  // count of 8 asks for 8.
  request.sampleCount = d_.forcedSampleCount ? d_.forcedSampleCount : d_.sampleCount;
  request.wantCoverageList = buckets;
  request.broadcastAlphaToCoverage = broadcast && d.alphaToCoverage;
  request.coverageOption = cap(kCapACoverageOption);
  request.streamOutput = streamOutput() ? &d_.streamOutput : nullptr;
  ForcedCoverageStages built;
  RasterSidecarPlan plan;
  StreamOutputWire capture{};
  bool sidecar = false;
  // The sidecar is a second attempt, made when the direct build fails, and it covers just the
  // plain vertex-and-pixel case. The first attempt may have partly filled the result, so it is
  // reset. A coverage bit, a coverage list, a missing replay shader or an unusable capture layout
  // rejects the second result.
  if (!p_.variants.forcedCoverageStages(request, built)) {
    const bool sidecarFits = !tess && !streamOutput() && !d_.geometryShader && !projected && !broadcast &&
                             cap(kCapASidecarVertexShader) && cap(kCapARasterReplay) &&
                             cap(kCapARasterReplayStride);
    if (!sidecarFits) return E_NOTIMPL;
    built = {};
    request.sidecar = &plan;
    if (!p_.variants.forcedCoverageStages(request, built) || built.coverageBit ||
        !built.coverageList.empty() || plan.replayShader.empty() ||
        !p_.variants.conservativeCaptureWire(built.geometry, capture, true))
      return E_NOTIMPL;
    // The capturing pipeline rasterizes no stream itself; the replay wire given to the core
    // carries the vertex shader for the replay.
    capture.rasterizedStream = kNoRasterizedStream;
    sidecar = true;
  }

  // These handles live until the core has returned, and an early return releases those made so
  // far. An upstream handle left at 0 means the upstream stage is unchanged and its slot must not
  // be overwritten.
  HostShaders temporary(p_);
  std::uint64_t upstreamHandle = 0, geometryHandle = 0, pixelHandle = 0;
  if (!built.upstream.empty())
    if (HRESULT hr = temporary.publish(upstreamStage, built.upstream, upstreamHandle, false, false);
        FAILED(hr))
      return hr;
  if (HRESULT hr = temporary.publish(ShaderStage::Geometry, built.geometry, geometryHandle); FAILED(hr))
    return hr;
  if (HRESULT hr = temporary.publish(ShaderStage::Pixel, built.pixel, pixelHandle, true, true,
                                     built.coverageList.empty() ? nullptr : &built.coverageList);
      FAILED(hr))
    return hr;
  const bool hadGeometry = d_.geometryShader != 0;
  d.geometryShader = geometryHandle;
  d.pixelShader = pixelHandle;
  // The conditional picks the slot to assign: domain with tessellation, vertex without it.
  if (upstreamHandle) (tess ? d.domainShader : d.vertexShader) = upstreamHandle;
  d.flags |= kPipelineConservativeCoverage | bitIf(hadGeometry, kPipelineGeometryForcedCoverage);
  if (usesEmptyPixel) d.flags |= kPipelineEmptyPixelShader;
  if (!built.coverageList.empty()) d.flags |= kPipelineCoverageList;
  if (broadcast) d.flags |= kPipelineSampleBroadcast | kPipelineExtendedLineCoverage;
  if (projected)
    d.flags |= kPipelineSixteenSampleCoverage | kPipelineExtendedLineCoverage |
               bitIf(built.coverageBit, kPipelineForcedCoverageBit);
  if (cap(kCapACoverageOption)) d.flags |= kPipelineCoverageOption;
  if (streamOutput()) d.flags |= kPipelineCoverageStreamOutput;
  if (sidecar) {
    // The handle lands inside the replay wire, so this has to come before the wire is passed on
    // through stages.replay.
    if (HRESULT hr = temporary.publish(ShaderStage::Vertex, plan.replayShader, plan.replayWire.vertexShader);
        FAILED(hr))
      return hr;
    d.streamOutput = capture;
    d.flags |= kPipelineCoverageStreamOutput | kPipelineSidecarVertexShader | kPipelineRasterReplay |
               kPipelineRasterReplayStride;
  }
  CoreStages stages;
  stages.hull = bytes(ShaderStage::Hull);
  stages.domain = tess && !built.upstream.empty() ? &built.upstream : bytes(ShaderStage::Domain);
  stages.pixel = &built.pixel;
  stages.geometry = &built.geometry;
  stages.vertex = vertex;
  stages.rootFeatures = rootSignature_.hostFeatures;
  stages.replay = sidecar ? &plan.replayWire : nullptr;
  return core(d, stages, host);
}

// Applies when one forced sample meets a multisampled colour target and no depth-stencil format.
// It edits d_, so the later rungs carry the flag and the new pixel shader along. Without a pixel
// shader the flag is enough.
HRESULT Ladder::sampleBroadcast() {
  if (!(d_.forcedSampleCount == 1 && d_.sampleCount >= 2 && d_.renderTargetCount > 0 &&
        d_.depthStencilFormat == DXGI_FORMAT_UNKNOWN && cap(kCapASampleBroadcast)))
    return S_OK;
  d_.flags |= kPipelineSampleBroadcast;
  if (!d_.pixelShader) return S_OK;
  const Bytes* pixel = bytes(ShaderStage::Pixel);
  if (!pixel) return E_INVALIDARG;
  const std::uint32_t s = d_.sampleCount;
  // The mask of samples that exist: 4 samples give 0xF. From 32 on the full mask is written out,
  // since shifting a 32-bit value by 32 is undefined.
  const std::uint32_t lowSamples = s >= 32 ? 0xFFFFFFFFu : (1u << s) - 1;
  // True for triangles and patches, whose values exceed 2, and for geometry or mesh shaders
  // whatever they emit.
  const bool wide = d_.geometryShader || d_.meshShader || rasterPrimitive() > kPrimitiveLine;
  Bytes variant;
  // The third argument tells whether the sample mask hits no existing sample: mask 0xF0 with 4
  // samples leaves 0. An empty variant on success means the pixel shader can stay.
  if (!p_.variants.sampleBroadcast(*pixel, wide, (d_.sampleMask & lowSamples) == 0, variant))
    return E_NOTIMPL;
  if (variant.empty()) return S_OK;
  if (HRESULT hr = stages_.publish(ShaderStage::Pixel, variant, d_.pixelShader); FAILED(hr)) return hr;
  replaceBytes(ShaderStage::Pixel, std::move(variant));
  return S_OK;
}

// Handles sixteen samples without targets, or sixteen forced samples on a single-sampled pipeline.
// S_FALSE sends the ladder on to cull distances, whereas E_NOTIMPL from here ends it: the rung
// applied but its shaders could not be built.
HRESULT Ladder::sixteenSamples(std::uint64_t& host) {
  const bool noTargets = d_.forcedSampleCount == 0 && d_.sampleCount == 16 && d_.renderTargetCount == 0 &&
                         d_.depthStencilFormat == DXGI_FORMAT_UNKNOWN;
  const bool forced = d_.forcedSampleCount == 16 && d_.sampleCount == 1;
  const Bytes* vertex = bytes(ShaderStage::Vertex);
  const Bytes* pixel = bytes(ShaderStage::Pixel);
  if (!(noTargets || forced) || !vertex || !pixel || !cap(kCapASixteenSampleCoverage) || !d_.vertexShader ||
      !d_.pixelShader || d_.meshShader || streamOutput() || d_.depthStencilFormat != 0 ||
      !depthStencilOff() || d_.conservativeMode != 0 || (d_.flags & kPipelineViewInstanced))
    return S_FALSE;
  const bool extended = cap(kCapAExtendedLineCoverage);

  // Aliased lines from a geometry shader need just a pixel variant, and the geometry shader stays.
  // An empty variant keeps the pixel shader as well.
  if (d_.geometryShader && cap(kCapAGeometryAliasedLines) && d_.lineMode == 0 && d_.antialiasedLines == 0) {
    if (!shader(ShaderStage::Geometry).present) return E_INVALIDARG;
    const std::uint32_t k = geometryPrimitive();
    const bool wire =
        k == kPrimitiveTriangle && d_.fillMode == D3D12_FILL_MODE_WIREFRAME && cap(kCapAWireframeCoverage);
    if (k == kPrimitiveLine || wire) {
      Bytes variant;
      if (!p_.variants.aliasedLineCoverage(*pixel, extended, wire, variant)) return E_NOTIMPL;
      GraphicsPipelineDescription d = d_;
      HostShaders temporary(p_);
      if (!variant.empty())
        if (HRESULT hr = temporary.publish(ShaderStage::Pixel, variant, d.pixelShader); FAILED(hr)) return hr;
      d.flags |= kPipelineGeometryAliasedLines | kPipelineSixteenSampleCoverage |
                 bitIf(extended, kPipelineExtendedLineCoverage);
      clearCoverageWithoutTargets(d);
      // Triangles keep their wireframe fill here, because that fill is what turns them into the
      // lines being covered.
      if (k == kPrimitiveLine) d.fillMode = D3D12_FILL_MODE_SOLID;
      CoreStages stages = plainStages(true);
      if (!variant.empty()) stages.pixel = &variant;
      return core(d, stages, host);
    }
  }
  // Points, lines with a nonzero lineMode and solid triangles get a derived geometry shader in
  // place of the application's. Other output falls through to S_FALSE below.
  if (d_.geometryShader && cap(kCapAGeometryForcedCoverage)) {
    if (!shader(ShaderStage::Geometry).present) return E_INVALIDARG;
    const std::uint32_t k = geometryPrimitive();
    const bool wide = k == kPrimitiveLine && d_.lineMode != 0;
    if (k == kPrimitivePoint || wide || (k == kPrimitiveTriangle && d_.fillMode == D3D12_FILL_MODE_SOLID)) {
      ForcedCoverageRequest request;
      request.upstream = bytes(ShaderStage::Geometry);
      request.pixel = pixel;
      request.upstreamStage = ShaderStage::Geometry;
      request.primitive = k;
      // Width 1.4 is for lines with lineMode 1; points, triangles and other line modes use 1.0.
      request.lineWidth = wide && d_.lineMode == 1 ? kWideLine : kNarrowLine;
      request.depthClip = d_.depthClip != 0;
      request.targetless = noTargets;
      request.projected = extended;
      ForcedCoverageStages built;
      if (!p_.variants.forcedCoverageStages(request, built)) return E_NOTIMPL;
      GraphicsPipelineDescription d = d_;
      HostShaders temporary(p_);
      if (HRESULT hr = temporary.publish(ShaderStage::Geometry, built.geometry, d.geometryShader); FAILED(hr))
        return hr;
      if (HRESULT hr = temporary.publish(ShaderStage::Pixel, built.pixel, d.pixelShader, true, true);
          FAILED(hr))
        return hr;
      d.flags |= kPipelineGeometryForcedCoverage | kPipelineSixteenSampleCoverage |
                 bitIf(extended, kPipelineExtendedLineCoverage) |
                 bitIf(built.coverageBit, kPipelineForcedCoverageBit);
      clearCoverageWithoutTargets(d);
      // Fill and cull modes do not apply to points and lines, so the caller's settings must not
      // affect what the derived geometry stage emits for them.
      if (k == kPrimitivePoint || k == kPrimitiveLine) {
        d.fillMode = D3D12_FILL_MODE_SOLID;
        d.cullMode = D3D12_CULL_MODE_NONE;
      }
      CoreStages stages = plainStages(false);
      stages.pixel = &built.pixel;
      stages.geometry = &built.geometry;
      return core(d, stages, host);
    }
  }
  if (d_.geometryShader) return S_FALSE;
  return sixteenSamplesWithoutGeometry(noTargets, host);
}

// Picks one form from the primitive and line state. The aliased forms derive a pixel shader alone,
// while the coverage form may derive the upstream, geometry and pixel stages. Wireframe triangles
// outside the aliased case match no form and return S_FALSE.
HRESULT Ladder::sixteenSamplesWithoutGeometry(bool noTargets, std::uint64_t& host) {
  const bool extended = cap(kCapAExtendedLineCoverage);
  const std::uint32_t lineFlags =
      kPipelineSixteenSampleCoverage | bitIf(extended, kPipelineExtendedLineCoverage);
  const bool tess = tessellation();
  const std::uint32_t primitive = rasterPrimitive();
  enum class Form {
    kNone,
    kAliased,
    kAliasedWire,
    kCoverage
  } form = Form::kNone;
  float width = kNarrowLine;
  if (primitive == kPrimitiveLine) {
    // Antialiased lines with lineMode 0 need no derived shader; the flags alone carry the request
    // to the core.
    if (d_.lineMode == 0 && d_.antialiasedLines) {
      GraphicsPipelineDescription d = d_;
      d.flags |= lineFlags;
      clearCoverageWithoutTargets(d);
      return core(d, plainStages(false), host);
    }
    form = d_.lineMode == 0 ? Form::kAliased : Form::kCoverage;
    if (d_.lineMode == 1) width = kWideLine;
  } else if (primitive == kPrimitiveTriangle || (tess && primitive == kPrimitiveTessellatedTriangle)) {
    if (d_.fillMode == D3D12_FILL_MODE_WIREFRAME && d_.lineMode == 0 && !d_.antialiasedLines &&
        cap(kCapAWireframeCoverage))
      form = Form::kAliasedWire;
    else if (d_.fillMode == D3D12_FILL_MODE_SOLID)
      form = Form::kCoverage;
  } else if (primitive == kPrimitivePoint) {
    form = Form::kCoverage;
  }
  if (form == Form::kNone) return S_FALSE;

  const ShaderStage upstreamStage = tess ? ShaderStage::Domain : ShaderStage::Vertex;
  ForcedCoverageStages built;
  if (form == Form::kCoverage) {
    ForcedCoverageRequest request;
    request.upstream = bytes(upstreamStage);
    request.pixel = bytes(ShaderStage::Pixel);
    request.upstreamStage = upstreamStage;
    request.primitive = primitive;
    request.lineWidth = width;
    request.depthClip = d_.depthClip != 0;
    request.targetless = noTargets;
    request.projected = extended;
    if (!p_.variants.forcedCoverageStages(request, built)) return E_NOTIMPL;
  } else if (!p_.variants.aliasedLineCoverage(*bytes(ShaderStage::Pixel), extended,
                                              form == Form::kAliasedWire, built.pixel)) {
    return E_NOTIMPL;
  }
  GraphicsPipelineDescription d = d_;
  HostShaders temporary(p_);
  // An empty buffer means that stage was not derived, so its slot in the copy keeps the original
  // handle. For upstream, the slot is domain with tessellation and vertex otherwise.
  if (!built.upstream.empty())
    if (HRESULT hr = temporary.publish(upstreamStage, built.upstream, tess ? d.domainShader : d.vertexShader,
                                       false, false);
        FAILED(hr))
      return hr;
  if (!built.geometry.empty())
    if (HRESULT hr = temporary.publish(ShaderStage::Geometry, built.geometry, d.geometryShader); FAILED(hr))
      return hr;
  // The first query option is asked for with the coverage form alone; an aliased variant is
  // published without it.
  if (!built.pixel.empty())
    if (HRESULT hr =
            temporary.publish(ShaderStage::Pixel, built.pixel, d.pixelShader, form == Form::kCoverage);
        FAILED(hr))
      return hr;
  d.flags |= lineFlags | bitIf(built.coverageBit, kPipelineForcedCoverageBit);
  clearCoverageWithoutTargets(d);
  if (primitive == kPrimitivePoint || primitive == kPrimitiveLine) {
    d.fillMode = D3D12_FILL_MODE_SOLID;
    d.cullMode = D3D12_CULL_MODE_NONE;
  }
  CoreStages stages = plainStages(false);
  // This path gives the core neither vertex bytes nor root features, unlike the geometry paths
  // above. The vertex handle still travels in the description.
  stages.vertex = nullptr;
  stages.rootFeatures = 0;
  if (!built.pixel.empty()) stages.pixel = &built.pixel;
  if (tess && !built.upstream.empty()) stages.domain = &built.upstream;
  return core(d, stages, host);
}

// Emulates cull distances with a derived geometry shader, skipped when nothing would be seen: no
// pixel shader, depth or stencil. The upstream stage is the last one before the rasterizer, and a
// missing one, or a rewrite that declines, returns S_FALSE.
HRESULT Ladder::cullDistances(std::uint64_t& host) {
  if (streamOutput() || d_.meshShader || !(d_.pixelShader || d_.depthEnable || d_.stencilEnable))
    return S_FALSE;
  ShaderStage upstreamStage = ShaderStage::Vertex;
  if (d_.geometryShader)
    upstreamStage = ShaderStage::Geometry;
  else if (d_.domainShader)
    upstreamStage = ShaderStage::Domain;
  const Bytes* upstream = bytes(upstreamStage);
  if (!upstream) return S_FALSE;
  CullDistanceStages built;
  if (!p_.variants.cullDistance(*upstream, upstreamStage, bytes(ShaderStage::Vertex),
                                d_.hullShader ? bytes(ShaderStage::Hull) : nullptr,
                                d_.domainShader ? bytes(ShaderStage::Domain) : nullptr,
                                bytes(ShaderStage::Pixel), d_.topologyType, built))
    return S_FALSE;
  GraphicsPipelineDescription d = d_;
  HostShaders temporary(p_);
  // The entries hold references into built and d, so publishing through the table writes the
  // handle straight into the copied description.
  struct Published {
    ShaderStage stage;
    const Bytes& bytes;
    std::uint64_t& slot;
  };
  const bool upstreamIsDomain = upstreamStage == ShaderStage::Domain;
  // Entries are published in order, and upstream shares a slot with either the vertex or the
  // domain entry. If both were filled, the later entry's handle would remain in the slot.
  const Published published[] = {
      {upstreamIsDomain ? ShaderStage::Domain : ShaderStage::Vertex, built.upstream,
       upstreamIsDomain ? d.domainShader : d.vertexShader},
      {ShaderStage::Vertex, built.vertex, d.vertexShader},
      {ShaderStage::Hull, built.hull, d.hullShader},
      {ShaderStage::Domain, built.domain, d.domainShader},
      {ShaderStage::Pixel, built.pixel, d.pixelShader},
  };
  for (const Published& variant : published)
    if (!variant.bytes.empty())
      if (HRESULT hr = temporary.publish(variant.stage, variant.bytes, variant.slot); FAILED(hr)) return hr;
  // Published without an empty check, because this rung depends on the geometry stage. Empty bytes
  // would give E_INVALIDARG from publish, and that ends the ladder rather than falling through.
  if (HRESULT hr = temporary.publish(ShaderStage::Geometry, built.geometry, d.geometryShader); FAILED(hr))
    return hr;
  auto variantOr = [](const Bytes& variant, const Bytes* original) {
    return variant.empty() ? original : &variant;
  };
  CoreStages stages;
  stages.hull = variantOr(built.hull, bytes(ShaderStage::Hull));
  stages.domain = variantOr(upstreamIsDomain ? built.upstream : built.domain, bytes(ShaderStage::Domain));
  stages.pixel = variantOr(built.pixel, bytes(ShaderStage::Pixel));
  const HRESULT hr = core(d, stages, host);
  // A refusal by the core is turned into S_FALSE, so the plain rung can still try the untouched
  // d_. Other failures, such as running out of memory, are returned as they are.
  return hr == E_INVALIDARG || hr == E_NOTIMPL ? S_FALSE : hr;
}

// Creates the pipeline with the stages as they now stand. Solid triangles drawn with just a vertex
// and a pixel shader that uses wave operations also get an extra guard-band vertex shader when the
// host supports the extension.
HRESULT Ladder::plain(std::uint64_t& host) {
  HostShaders temporary(p_);
  std::uint64_t guardBand = 0;
  const Bytes* vertex = bytes(ShaderStage::Vertex);
  const Bytes* pixel = bytes(ShaderStage::Pixel);
  if (vertex && pixel && d_.vertexShader && d_.pixelShader && !d_.geometryShader && !d_.hullShader &&
      !d_.domainShader && !d_.meshShader && !streamOutput() &&
      d_.topologyType == D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE && d_.fillMode == D3D12_FILL_MODE_SOLID &&
      cap(kCapAPipelineExtension) && p_.variants.usesWaveOps(*pixel)) {
    Bytes variant;
    // The extra shader is optional, so failing to build or publish it leaves the handle at 0 and
    // the pipeline goes ahead without it.
    if (p_.variants.guardBand(*vertex, variant) &&
        FAILED(temporary.publish(ShaderStage::Vertex, variant, guardBand)))
      guardBand = 0;
  }
  GraphicsPipelineDescription d = d_;
  CoreStages stages = plainStages(true);
  stages.extraVertexShader = guardBand;
  return core(d, stages, host);
}

// Retries a vertex-and-geometry pipeline with both shaders rewritten to agree on their linkage.
// The vertex bytes are dereferenced unchecked because run has tested them. Failures here become
// E_NOTIMPL, the code on which run goes on to barycentrics.
HRESULT Ladder::geometryLinkage(std::uint64_t& host) {
  if (!d_.vertexShader || !d_.geometryShader || d_.hullShader || d_.domainShader || d_.meshShader ||
      streamOutput() || !shader(ShaderStage::Geometry).present || !bytes(ShaderStage::Geometry))
    return E_NOTIMPL;
  Bytes vertex, geometry;
  if (!p_.variants.geometryDistanceLinkage(*bytes(ShaderStage::Vertex), *bytes(ShaderStage::Geometry), vertex,
                                           geometry))
    return E_NOTIMPL;
  GraphicsPipelineDescription d = d_;
  HostShaders temporary(p_);
  if (FAILED(temporary.publish(ShaderStage::Vertex, vertex, d.vertexShader)) ||
      FAILED(temporary.publish(ShaderStage::Geometry, geometry, d.geometryShader)))
    return E_NOTIMPL;
  CoreStages stages;
  stages.pixel = bytes(ShaderStage::Pixel);
  stages.geometry = &geometry;
  stages.vertex = &vertex;
  stages.rootFeatures = rootSignature_.hostFeatures;
  const HRESULT hr = core(d, stages, host);
  return FAILED(hr) ? E_NOTIMPL : hr;
}

// Retries a vertex-and-pixel pipeline for lines or triangles, with a generated geometry stage
// supplying barycentrics. It requires that no geometry shader exists while geometryLinkage
// requires one, so one pipeline cannot pass the checks of both.
HRESULT Ladder::barycentrics(std::uint64_t& host) {
  const Bytes* pixel = bytes(ShaderStage::Pixel);
  if (!pixel || !d_.vertexShader || !d_.pixelShader || d_.geometryShader || d_.hullShader ||
      d_.domainShader || d_.meshShader || streamOutput() ||
      (d_.topologyType != D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE &&
       d_.topologyType != D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE))
    return E_NOTIMPL;
  Bytes geometry, pixelVariant;
  if (!p_.variants.rasterBarycentrics(*bytes(ShaderStage::Vertex), *pixel, d_.topologyType, geometry,
                                      pixelVariant))
    return E_NOTIMPL;
  GraphicsPipelineDescription d = d_;
  HostShaders temporary(p_);
  if (FAILED(temporary.publish(ShaderStage::Geometry, geometry, d.geometryShader)) ||
      FAILED(temporary.publish(ShaderStage::Pixel, pixelVariant, d.pixelShader)))
    return E_NOTIMPL;
  d.flags |= kPipelineBarycentrics;
  CoreStages stages;
  stages.pixel = &pixelVariant;
  const HRESULT hr = core(d, stages, host);
  return FAILED(hr) ? E_NOTIMPL : hr;
}

// The order matters: the first three steps settle the bytes and handles that the later ones read.
// Conservative pipelines leave before the sample rungs. S_FALSE passes control on, while another
// code from those rungs is final, success or failure.
HRESULT Ladder::run(std::uint64_t& host) {
  if (HRESULT hr = publishStages(); FAILED(hr)) return hr;
  if (HRESULT hr = integerTargets(); FAILED(hr)) return hr;
  if (HRESULT hr = meshCullDistances(); FAILED(hr)) return hr;
  if (d_.conservativeMode != 0) return conservative(host);
  if (HRESULT hr = sampleBroadcast(); FAILED(hr)) return hr;
  if (HRESULT hr = sixteenSamples(host); hr != S_FALSE) return hr;
  if (HRESULT hr = cullDistances(host); hr != S_FALSE) return hr;
  HRESULT hr = plain(host);
  // The last two rungs are tried only when the core answers E_NOTIMPL. Success and other errors
  // from the plain rung are returned, as is E_NOTIMPL without vertex bytes, which both fallbacks
  // dereference.
  if (hr != E_NOTIMPL || !bytes(ShaderStage::Vertex)) return hr;
  hr = geometryLinkage(host);
  if (hr == E_NOTIMPL && bytes(ShaderStage::Pixel)) hr = barycentrics(host);
  return hr;
}

}  // namespace

// The ladder lives for this call alone, so the shaders it published are released once the host
// pipeline has been created or refused. The description is taken by value, leaving the caller's
// slots unchanged.
HRESULT publishGraphicsPipeline(const Publisher& publisher, GraphicsPipelineDescription description,
                                const RootSignature& rootSignature,
                                const CachedShader (&shaders)[kStageSlots], std::uint64_t& hostHandle) {
  hostHandle = 0;
  Ladder ladder(publisher, description, rootSignature, shaders);
  return ladder.run(hostHandle);
}

// Returns a primitive constant rather than a count: point list 1, line strip 2, triangle strip 3.
// A malformed container, another topology or no PSV0 part gives 0. The first PSV0 part decides.
std::uint32_t geometryOutputVertices(const std::uint8_t* container, std::size_t size) {
  if (!container || size < 32 || readU32(container, 0) != kFourCCDxbc || readU32(container, 24) != size)
    return 0;
  const std::uint64_t parts = readU32(container, 28);
  // Bounds the offset table before it is walked: a 40-byte container has room for two offsets
  // after its 32-byte header. Dividing the remaining size avoids a multiplication that could
  // overflow.
  if (parts > (size - 32) / 4) return 0;
  for (std::uint64_t i = 0; i < parts; ++i) {
    const std::uint64_t offset = readU32(container, 32 + 4 * i);
    // Leaves room for the part's 8-byte header. The size is at least 32 here, so the subtraction
    // cannot wrap.
    if (offset > size - 8) return 0;
    if (readU32(container, offset) != kFourCCPsv0) continue;
    const std::uint64_t partSize = readU32(container, offset + 4);
    if (partSize < 16 || partSize > size - offset - 8) return 0;
    const std::uint64_t data = offset + 8;
    const std::uint64_t infoSize = readU32(container, data);
    // The info block follows its own 4-byte size field, and the topology is read at bytes 8 to 11
    // of the part. With the smallest part accepted, 16 bytes, the info size must be exactly 12,
    // and the read stays inside it.
    if (infoSize <= 11 || infoSize > partSize - 4) return 0;
    switch (readU32(container, data + 8)) {
      case D3D_PRIMITIVE_TOPOLOGY_POINTLIST:
        return kPrimitivePoint;
      case D3D_PRIMITIVE_TOPOLOGY_LINESTRIP:
        return kPrimitiveLine;
      case D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP:
        return kPrimitiveTriangle;
      default:
        return 0;
    }
  }
  return 0;
}

}  // namespace orq::ddi
