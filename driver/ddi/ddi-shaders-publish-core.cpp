// The last step of every rung of graphics publication: the variants that
// depend only on the final description (stream-output pass-through and
// capture, dual-source pruning, line geometry, stream-output instance
// offset, fixed depth bias, tessellation pass-through), then the host
// pipeline, retried with further variants when the host cannot take it.
#include <bit>

#include "wsl/winadapter.h"
// (the platform's COM basics come first)
#include "d3d12.h"
#include "driver/ddi/ddi-shaders-objects.h"
#include "driver/ddi/ddi-shaders-publish.h"
#include "protocol/pipeline-validity.h"

namespace orq::ddi {
namespace {

constexpr std::uint32_t kMaxMarkedEntries = 30;
constexpr std::uint32_t kRootFeatureStreamOutputInstance = 0x80;
constexpr std::uint32_t kWrittenTargetsDualSource = 0x80000003;
// Alpha-line coverage modes of the line geometry.
constexpr std::uint32_t kLineModePlain = 1;
constexpr std::uint32_t kLineModeSixteenSamples = 2;
constexpr std::uint32_t kLineModeSixteenSamplesNoTarget = 3;
constexpr std::uint32_t kLineModeTargetless = 4;
constexpr std::uint32_t kLineModeSampleBroadcast = 5;

bool hasFlags(const GraphicsPipelineDescription& d, std::uint32_t bits) {
  return (d.flags & bits) != 0;
}

float depthBias(const GraphicsPipelineDescription& d) {
  return d.depthBiasIsFloat == 1 ? std::bit_cast<float>(d.depthBias) : float(std::int32_t(d.depthBias));
}

bool dualSourceOnTarget0(const GraphicsPipelineDescription& d) {
  const BlendTargetWire& t = d.blendTargets[0];
  return t.blendEnable && (dualSourceFactor(t.sourceBlend) || dualSourceFactor(t.destinationBlend) ||
                           dualSourceFactor(t.sourceAlphaBlend) || dualSourceFactor(t.destinationAlphaBlend));
}

// One run of the last step: the description being finished, the stages it
// names, the variants published on the way and what the host pipeline takes
// besides the description. Each step decides whether it applies and publishes
// its variants; a failure to publish a variant that the pipeline can do
// without leaves it out.
class CorePublication {
 public:
  CorePublication(const Publisher& publisher, GraphicsPipelineDescription& d, const CoreStages& stages)
      : transport_(publisher.transport()),
        variants_(publisher.variants),
        d_(d),
        stages_(stages),
        made_(publisher),
        pixel_(stages.pixel),
        streamOutput_(d.streamOutput.entryCount != 0),
        f_(d.forcedSampleCount),
        s_(d.sampleCount),
        t_(d.renderTargetCount) {}

  HRESULT run(std::uint64_t& hostHandle) {
    keepCoverageThePixelShaderWrites();
    if (HRESULT hr = markStreamOutputGeometry(); FAILED(hr)) return hr;
    captureStreamOutput();
    if (HRESULT hr = pruneDualSourceTargets(); FAILED(hr)) return hr;
    drawLinesThroughGeometry();
    offsetStreamOutputInstances();
    fixDepthBias();
    passTessellationThrough();
    if (lineCoverageWanted_ && !hasFlags(d_, kPipelineLineGeometry)) return E_NOTIMPL;
    HRESULT hr = create(hostHandle, depthBiasPixel_);
    if (hr == E_NOTIMPL) hr = retryWithDomainInputRows(hostHandle);
    if (hr == E_NOTIMPL) hr = retryWithRasterSampleCount(hostHandle);
    return hr;
  }

 private:
  // A target-free pipeline whose one forced sample broadcasts to several; and
  // alpha-to-coverage goes when the pixel shader writes coverage itself.
  void keepCoverageThePixelShaderWrites() {
    broadcastTargetless_ = f_ == 1 && s_ >= 2 && t_ == 0 && d_.depthStencilFormat == DXGI_FORMAT_UNKNOWN;
    if (!hasFlags(d_, kPipelineConservativeCoverage) && pixel_ && variants_.writesCoverage(*pixel_))
      d_.alphaToCoverage = 0;
  }

  // The geometry shader the stream output of a tessellated pipeline is
  // captured from: a pass-through when there is none, with a marked copy the
  // host records the output from.
  HRESULT markStreamOutputGeometry() {
    if (!streamOutput_ || !d_.hullShader) return S_OK;
    if (d_.domainShader && !d_.geometryShader) {
      if (!stages_.hull || !stages_.domain) return E_INVALIDARG;
      Bytes passthrough;
      if (!variants_.tessellationPassthrough(*stages_.hull, *stages_.domain, passthrough, nullptr, nullptr,
                                             nullptr))
        return E_NOTIMPL;
      if (HRESULT hr = made_.publish(ShaderStage::Geometry, passthrough, d_.geometryShader); FAILED(hr))
        return hr;
      Bytes marked;
      if (d_.streamOutput.entryCount <= kMaxMarkedEntries &&
          variants_.tessellationPassthrough(*stages_.hull, *stages_.domain, marked, &streamOutputRecord_,
                                            nullptr, nullptr) &&
          FAILED(made_.publish(ShaderStage::Geometry, marked, streamOutputGeometry_)))
        streamOutputGeometry_ = 0;
    } else if (d_.domainShader && d_.geometryShader && stages_.geometry &&
               d_.streamOutput.entryCount <= kMaxMarkedEntries) {
      Bytes marked;
      if (variants_.streamOutputMarker(*stages_.geometry, marked, streamOutputRecord_) &&
          FAILED(made_.publish(ShaderStage::Geometry, marked, streamOutputGeometry_)))
        streamOutputGeometry_ = 0;
    }
    return S_OK;
  }

  // A geometry shader whose stream output is not rasterized is replayed: its
  // capture variant records what it emits.
  void captureStreamOutput() {
    if (!d_.geometryShader || !stages_.geometry || d_.hullShader || d_.domainShader || !streamOutput_ ||
        d_.streamOutput.rasterizedStream != kNoRasterizedStream ||
        !holds(transport_.capabilitiesB(), kCapBRasterReplay))
      return;
    Bytes capture;
    if (!variants_.streamOutputCapture(*stages_.geometry, d_.streamOutput, capture, captureCount_) ||
        FAILED(made_.publish(ShaderStage::Geometry, capture, streamOutputGeometry_))) {
      streamOutputGeometry_ = 0;
      captureCount_ = 0;
    }
  }

  // Dual-source blending on target 0 with further targets written: the pixel
  // shader's variant writes target 0 and its second source only.
  HRESULT pruneDualSourceTargets() {
    const std::uint32_t flags = d_.flags;
    if ((flags & kPipelineGeometryForcedCoverage) ||
        (d_.geometryShader &&
         ((flags & kPipelineBarycentrics) ||
          (!(flags & (kPipelineGeometryAliasedLines | kPipelineGeometryForcedCoverage)) &&
           (flags &
            (kPipelineConservativeCoverage | kPipelineLineGeometry | kPipelineSixteenSampleCoverage))))))
      pixelFlag_ = (flags & (kPipelineConservativeCoverage | kPipelineSixteenSampleCoverage)) != 0;
    if (!dualSourceOnTarget0(d_) || !(d_.writtenTargets & 0xFC)) return S_OK;
    if (!pixel_ || !variants_.dualSource(*pixel_, pixelVariant_)) return E_NOTIMPL;
    if (HRESULT hr = made_.publish(ShaderStage::Pixel, pixelVariant_, d_.pixelShader, pixelFlag_); FAILED(hr))
      return hr;
    pixel_ = &pixelVariant_;
    d_.writtenTargets &= kWrittenTargetsDualSource;
    return S_OK;
  }

  // Wide or antialiased lines the host cannot draw: a geometry shader turns
  // each line into triangles, with a pixel shader that computes the coverage
  // when the pipeline needs it.
  void drawLinesThroughGeometry() {
    tessellation_ = stages_.hull && stages_.domain && d_.hullShader && d_.domainShader;
    const Bytes* lineSource = nullptr;
    if (tessellation_ && variants_.tessellationOutputPrimitive(*stages_.hull) == D3D_TESSELLATOR_OUTPUT_LINE)
      lineSource = stages_.domain;
    else if (!tessellation_ && d_.topologyType == D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE)
      lineSource = stages_.vertex;
    bool lineFlag = false, targetless = false, sampleFlag = false;
    if (d_.antialiasedLines && d_.lineMode == 0 && !d_.geometryShader) {
      lineFlag = hasFlags(d_, kPipelineSixteenSampleCoverage);
      targetless = broadcastTargetless_ && lineSource;
      sampleFlag = hasFlags(d_, kPipelineSampleBroadcast) && lineSource;
    }
    lineCoverageWanted_ = lineFlag || targetless || sampleFlag;
    const bool coverage =
        pixel_ && d_.pixelShader &&
        (lineCoverageWanted_ || (f_ == 0 && t_ > 0 && d_.renderTargetFormats[0] != 0 && s_ == 1)) &&
        d_.depthStencilFormat == DXGI_FORMAT_UNKNOWN && !d_.depthEnable && !d_.frontStencilEnable &&
        !d_.backStencilEnable && !d_.depthBoundsTest && (sampleFlag || targetless || !d_.alphaToCoverage) &&
        !variants_.writesCoverage(*pixel_);
    if (!lineSource || !(coverage || d_.lineMode != 0) || d_.geometryShader || d_.meshShader ||
        streamOutput_ || !holds(transport_.capabilitiesA(), kCapALineGeometry) ||
        (d_.flags & kPipelineViewInstanced))
      return;
    std::uint32_t mode = 0;
    if (coverage && targetless)
      mode = kLineModeTargetless;
    else if (coverage && sampleFlag)
      mode = kLineModeSampleBroadcast;
    else if (coverage && lineFlag)
      mode = d_.renderTargetFormats[0] == 0 || t_ == 0 ? kLineModeSixteenSamplesNoTarget
                                                       : kLineModeSixteenSamples;
    else if (coverage)
      mode = kLineModePlain;
    const float width = coverage || d_.lineMode == 2 ? 1.0f : 1.4f;
    Bytes geometry, linePixel;
    if (!variants_.lineGeometry(*lineSource, pixel_, d_.depthClip != 0, width, mode,
                                hasFlags(d_, kPipelineExtendedLineCoverage), geometry, linePixel))
      return;
    std::uint64_t geometryHandle = 0, pixelHandle = 0;
    HRESULT hr = made_.publish(ShaderStage::Geometry, geometry, geometryHandle);
    // Without coverage (mode 0) the lines keep the pixel shader they had.
    const bool newPixel = !linePixel.empty();
    if (SUCCEEDED(hr) && newPixel) hr = made_.publish(ShaderStage::Pixel, linePixel, pixelHandle, coverage);
    if (FAILED(hr)) {
      made_.release(geometryHandle);
      made_.release(pixelHandle);
      return;
    }
    if (newPixel) {
      pixelVariant_ = std::move(linePixel);
      pixel_ = &pixelVariant_;
      pixelFlag_ = coverage;
      d_.pixelShader = pixelHandle;
    }
    d_.geometryShader = geometryHandle;
    d_.fillMode = D3D12_FILL_MODE_SOLID;
    d_.cullMode = D3D12_CULL_MODE_NONE;
    d_.frontCounterClockwise = 0;
    d_.flags |= kPipelineLineGeometry;
  }

  // A root signature that offsets stream output by instance: the vertex
  // shader's variant that does it, when the output is captured unreplayed.
  void offsetStreamOutputInstances() {
    if (!(stages_.rootFeatures & kRootFeatureStreamOutputInstance) || !stages_.vertex ||
        !streamOutputGeometry_ || captureCount_ != 0)
      return;
    Bytes instance;
    if (!variants_.streamOutputInstance(*stages_.vertex, instance)) return;
    if (instance.empty())
      instanceVertex_ = d_.vertexShader;
    else if (FAILED(made_.publish(ShaderStage::Vertex, instance, instanceVertex_)))
      instanceVertex_ = 0;
  }

  // A depth bias the host cannot apply itself: a pixel shader variant that
  // writes the biased depth.
  void fixDepthBias() {
    if (!pixel_ || !d_.pixelShader || !d_.depthEnable || s_ != 1 || streamOutput_ ||
        (d_.depthStencilFormat != DXGI_FORMAT_UNKNOWN &&
         d_.depthStencilFormat != DXGI_FORMAT_D24_UNORM_S8_UINT) ||
        (depthBias(d_) == 0.0f && d_.slopeScaledDepthBias == 0.0f &&
         !hasFlags(d_, kPipelineDynamicDepthBias)))
      return;
    Bytes biased;
    if (variants_.fixedDepthBias(*pixel_, biased) &&
        FAILED(made_.publish(ShaderStage::Pixel, biased, depthBiasPixel_)))
      depthBiasPixel_ = 0;
  }

  // Tessellation on a host that takes a tessellation stage: the geometry
  // (and where needed domain) pass-through it runs after the domain shader.
  void passTessellationThrough() {
    if (!tessellation_ || d_.geometryShader || streamOutput_ ||
        !holds(transport_.capabilitiesB(), kCapBTessellationStage))
      return;
    Bytes geometry, domain;
    if (!variants_.tessellationPassthrough(*stages_.hull, *stages_.domain, geometry, nullptr, pixel_,
                                           &domain))
      return;
    HRESULT hr = domain.empty() ? S_OK : made_.publish(ShaderStage::Domain, domain, passthroughDomain_);
    if (SUCCEEDED(hr)) hr = made_.publish(ShaderStage::Geometry, geometry, passthroughGeometry_);
    if (FAILED(hr)) {
      made_.release(passthroughDomain_);
      passthroughDomain_ = passthroughGeometry_ = 0;
    }
  }

  HRESULT create(std::uint64_t& hostHandle, std::uint64_t depthBiasHandle) {
    return transport_.createGraphicsPipeline(
        d_, hostHandle, stages_.extraVertexShader, streamOutputGeometry_,
        streamOutputGeometry_ && captureCount_ == 0 ? &streamOutputRecord_ : nullptr, instanceVertex_,
        depthBiasHandle, stages_.replay, captureCount_, passthroughGeometry_, passthroughDomain_);
  }

  // A host that cannot take the domain shader's inputs: the variant that
  // reads them as rows.
  HRESULT retryWithDomainInputRows(std::uint64_t& hostHandle) {
    if (!stages_.domain || !d_.domainShader) return E_NOTIMPL;
    Bytes rows;
    std::uint64_t handle = 0;
    if (!variants_.domainInputRows(*stages_.domain, rows) ||
        FAILED(made_.publish(ShaderStage::Domain, rows, handle)))
      return E_NOTIMPL;
    d_.domainShader = handle;
    return create(hostHandle, depthBiasPixel_);
  }

  // A host that cannot rasterize the sample count: the pixel shader's variant
  // for it, without the depth-bias variant.
  HRESULT retryWithRasterSampleCount(std::uint64_t& hostHandle) {
    if (!pixel_ || !d_.pixelShader || hasFlags(d_, kPipelineCoverageList)) return E_NOTIMPL;
    Bytes counted;
    std::uint64_t handle = 0;
    if (!variants_.rasterSampleCount(*pixel_, f_ ? f_ : s_, counted) ||
        FAILED(made_.publish(ShaderStage::Pixel, counted, handle, pixelFlag_)))
      return E_NOTIMPL;
    d_.pixelShader = handle;
    return create(hostHandle, 0);
  }

  GpuPvTransport& transport_;
  const PipelineVariants& variants_;
  GraphicsPipelineDescription& d_;
  const CoreStages& stages_;
  HostShaders made_;
  const Bytes* pixel_;
  Bytes pixelVariant_;
  const bool streamOutput_;
  const std::uint32_t f_, s_, t_;  // forced sample count, sample count, render-target count
  bool broadcastTargetless_ = false;
  bool pixelFlag_ = false;
  bool tessellation_ = false;
  bool lineCoverageWanted_ = false;
  std::uint64_t streamOutputGeometry_ = 0;
  ShaderOutputWire streamOutputRecord_{};
  std::uint32_t captureCount_ = 0;
  std::uint64_t instanceVertex_ = 0;
  std::uint64_t depthBiasPixel_ = 0;
  std::uint64_t passthroughGeometry_ = 0, passthroughDomain_ = 0;
};

}  // namespace

HRESULT publishGraphicsPipelineCore(const Publisher& publisher, GraphicsPipelineDescription& d,
                                    const CoreStages& stages, std::uint64_t& hostHandle) {
  hostHandle = 0;
  return CorePublication(publisher, d, stages).run(hostHandle);
}

}  // namespace orq::ddi
