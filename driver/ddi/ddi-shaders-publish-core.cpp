// The last step of every rung of graphics publication: the variants that
// depend only on the final description (stream-output pass-through and
// capture, dual-source pruning, line geometry, stream-output instance
// offset, fixed depth bias, tessellation pass-through), then the host
// pipeline, retried with further variants when the host cannot take it.
#include <bit>

#include "driver/ddi/ddi-shaders.h"
#include "protocol/pipeline-validity.h"

namespace orq::ddi {
namespace {

constexpr std::uint32_t kMaxMarkedEntries = 30;
constexpr std::uint32_t kLinePrimitive = 2;
constexpr std::uint32_t kTopologyLine = 2;
constexpr std::uint32_t kFillSolid = 3;
constexpr std::uint32_t kCullNone = 1;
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

}  // namespace

HRESULT publishGraphicsPipelineCore(const Publisher& publisher, GraphicsPipelineDescription& d,
                                    const CoreStages& stages, std::uint64_t& hostHandle) {
  hostHandle = 0;
  GpuPvTransport& transport = publisher.transport();
  const PipelineVariants& variants = publisher.variants;
  const std::uint64_t a = transport.capabilitiesA(), b = transport.capabilitiesB();
  HostShaders made(publisher);
  const Bytes* pixel = stages.pixel;
  Bytes pixelVariant;
  const bool streamOutput = d.streamOutput.entryCount != 0;
  const std::uint32_t f = d.forcedSampleCount, s = d.sampleCount, t = d.renderTargetCount;

  // C1.
  const bool broadcastTargetless = f == 1 && s >= 2 && t == 0 && d.depthStencilFormat == 0;
  if (!hasFlags(d, kPipelineConservativeCoverage) && pixel && variants.writesCoverage(*pixel))
    d.alphaToCoverage = 0;

  // C2, C3: the geometry shader the stream output is captured from.
  std::uint64_t streamOutputGeometry = 0;
  ShaderOutputWire streamOutputRecord{};
  std::uint32_t captureCount = 0;
  if (streamOutput && d.hullShader) {
    if (d.domainShader && !d.geometryShader) {
      if (!stages.hull || !stages.domain) return E_INVALIDARG;
      Bytes passthrough;
      if (!variants.tessellationPassthrough(*stages.hull, *stages.domain, passthrough, nullptr, nullptr,
                                            nullptr))
        return E_NOTIMPL;
      if (HRESULT hr = made.publish(ShaderStage::Geometry, passthrough, d.geometryShader); FAILED(hr))
        return hr;
      Bytes marked;
      if (d.streamOutput.entryCount <= kMaxMarkedEntries &&
          variants.tessellationPassthrough(*stages.hull, *stages.domain, marked, &streamOutputRecord, nullptr,
                                           nullptr) &&
          FAILED(made.publish(ShaderStage::Geometry, marked, streamOutputGeometry)))
        streamOutputGeometry = 0;
    } else if (d.domainShader && d.geometryShader && stages.geometry &&
               d.streamOutput.entryCount <= kMaxMarkedEntries) {
      Bytes marked;
      if (variants.streamOutputMarker(*stages.geometry, marked, streamOutputRecord) &&
          FAILED(made.publish(ShaderStage::Geometry, marked, streamOutputGeometry)))
        streamOutputGeometry = 0;
    }
  }
  if (d.geometryShader && stages.geometry && !d.hullShader && !d.domainShader && streamOutput &&
      d.streamOutput.rasterizedStream == kNoRasterizedStream && holds(b, kCapBRasterReplay)) {
    Bytes capture;
    if (!variants.streamOutputCapture(*stages.geometry, d.streamOutput, capture, captureCount) ||
        FAILED(made.publish(ShaderStage::Geometry, capture, streamOutputGeometry))) {
      streamOutputGeometry = 0;
      captureCount = 0;
    }
  }

  // C4.
  const std::uint32_t flags = d.flags;
  bool pixelFlag = false;
  if ((flags & kPipelineGeometryForcedCoverage) ||
      (d.geometryShader && ((flags & kPipelineBarycentrics) ||
                            (!(flags & (kPipelineGeometryAliasedLines | kPipelineGeometryForcedCoverage)) &&
                             (flags & (kPipelineConservativeCoverage | kPipelineLineGeometry |
                                       kPipelineSixteenSampleCoverage))))))
    pixelFlag = (flags & (kPipelineConservativeCoverage | kPipelineSixteenSampleCoverage)) != 0;
  if (dualSourceOnTarget0(d) && (d.writtenTargets & 0xFC)) {
    if (!pixel || !variants.dualSource(*pixel, pixelVariant)) return E_NOTIMPL;
    if (HRESULT hr = made.publish(ShaderStage::Pixel, pixelVariant, d.pixelShader, pixelFlag); FAILED(hr))
      return hr;
    pixel = &pixelVariant;
    d.writtenTargets &= kWrittenTargetsDualSource;
  }

  // C5.
  const bool tessellation = stages.hull && stages.domain && d.hullShader && d.domainShader;
  const Bytes* lineSource = nullptr;
  if (tessellation && variants.tessellationOutputPrimitive(*stages.hull) == kLinePrimitive)
    lineSource = stages.domain;
  else if (!tessellation && d.topologyType == kTopologyLine)
    lineSource = stages.vertex;
  bool lineFlag = false, targetless = false, sampleFlag = false;
  if (d.antialiasedLines && d.lineMode == 0 && !d.geometryShader) {
    lineFlag = hasFlags(d, kPipelineSixteenSampleCoverage);
    targetless = broadcastTargetless && lineSource;
    sampleFlag = hasFlags(d, kPipelineSampleBroadcast) && lineSource;
  }
  const bool trigger = lineFlag || targetless || sampleFlag;
  const bool coverage = pixel && d.pixelShader &&
                        (trigger || (f == 0 && t > 0 && d.renderTargetFormats[0] != 0 && s == 1)) &&
                        d.depthStencilFormat == 0 && !d.depthEnable && !d.frontStencilEnable &&
                        !d.backStencilEnable && !d.depthBoundsTest &&
                        (sampleFlag || targetless || !d.alphaToCoverage) && !variants.writesCoverage(*pixel);
  if (lineSource && (coverage || d.lineMode != 0) && !d.geometryShader && !d.meshShader && !streamOutput &&
      holds(a, kCapALineGeometry) && !(d.flags & kPipelineViewInstanced)) {
    std::uint32_t mode = 0;
    if (coverage && targetless)
      mode = kLineModeTargetless;
    else if (coverage && sampleFlag)
      mode = kLineModeSampleBroadcast;
    else if (coverage && lineFlag)
      mode =
          d.renderTargetFormats[0] == 0 || t == 0 ? kLineModeSixteenSamplesNoTarget : kLineModeSixteenSamples;
    else if (coverage)
      mode = kLineModePlain;
    const float width = coverage || d.lineMode == 2 ? 1.0f : 1.4f;
    Bytes geometry, linePixel;
    if (variants.lineGeometry(*lineSource, pixel, d.depthClip != 0, width, mode,
                              hasFlags(d, kPipelineExtendedLineCoverage), geometry, linePixel)) {
      std::uint64_t geometryHandle = 0, pixelHandle = 0;
      HRESULT hr = made.publish(ShaderStage::Geometry, geometry, geometryHandle);
      // Without coverage (mode 0) the lines keep the pixel shader they had.
      const bool newPixel = !linePixel.empty();
      if (SUCCEEDED(hr) && newPixel) hr = made.publish(ShaderStage::Pixel, linePixel, pixelHandle, coverage);
      if (SUCCEEDED(hr)) {
        if (newPixel) {
          pixelVariant = std::move(linePixel);
          pixel = &pixelVariant;
          pixelFlag = coverage;
          d.pixelShader = pixelHandle;
        }
        d.geometryShader = geometryHandle;
        d.fillMode = kFillSolid;
        d.cullMode = kCullNone;
        d.frontCounterClockwise = 0;
        d.flags |= kPipelineLineGeometry;
      } else {
        made.release(geometryHandle);
        made.release(pixelHandle);
      }
    }
  }

  // C6.
  std::uint64_t instanceVertex = 0;
  if ((stages.rootFeatures & kRootFeatureStreamOutputInstance) && stages.vertex && streamOutputGeometry &&
      captureCount == 0) {
    Bytes instance;
    if (variants.streamOutputInstance(*stages.vertex, instance)) {
      if (instance.empty())
        instanceVertex = d.vertexShader;
      else if (FAILED(made.publish(ShaderStage::Vertex, instance, instanceVertex)))
        instanceVertex = 0;
    }
  }

  // C7.
  std::uint64_t depthBiasPixel = 0;
  if (pixel && d.pixelShader && d.depthEnable && s == 1 && !streamOutput &&
      (d.depthStencilFormat == 0 || d.depthStencilFormat == DXGI_FORMAT_D24_UNORM_S8_UINT) &&
      (depthBias(d) != 0.0f || d.slopeScaledDepthBias != 0.0f || hasFlags(d, kPipelineDynamicDepthBias))) {
    Bytes biased;
    if (variants.fixedDepthBias(*pixel, biased) &&
        FAILED(made.publish(ShaderStage::Pixel, biased, depthBiasPixel)))
      depthBiasPixel = 0;
  }

  // C8.
  std::uint64_t passthroughGeometry = 0, passthroughDomain = 0;
  if (tessellation && !d.geometryShader && !streamOutput && holds(b, kCapBTessellationStage)) {
    Bytes geometry, domain;
    if (variants.tessellationPassthrough(*stages.hull, *stages.domain, geometry, nullptr, pixel, &domain)) {
      HRESULT hr = domain.empty() ? S_OK : made.publish(ShaderStage::Domain, domain, passthroughDomain);
      if (SUCCEEDED(hr)) hr = made.publish(ShaderStage::Geometry, geometry, passthroughGeometry);
      if (FAILED(hr)) {
        made.release(passthroughDomain);
        passthroughDomain = passthroughGeometry = 0;
      }
    }
  }

  // C9.
  if (trigger && !hasFlags(d, kPipelineLineGeometry)) return E_NOTIMPL;
  auto create = [&](std::uint64_t depthBiasHandle) {
    return transport.createGraphicsPipeline(
        d, hostHandle, stages.extraVertexShader, streamOutputGeometry,
        streamOutputGeometry && captureCount == 0 ? &streamOutputRecord : nullptr, instanceVertex,
        depthBiasHandle, stages.replay, captureCount, passthroughGeometry, passthroughDomain);
  };
  HRESULT hr = create(depthBiasPixel);

  // C10.
  if (hr == E_NOTIMPL && stages.domain && d.domainShader) {
    Bytes rows;
    std::uint64_t handle = 0;
    if (variants.domainInputRows(*stages.domain, rows) &&
        SUCCEEDED(made.publish(ShaderStage::Domain, rows, handle))) {
      d.domainShader = handle;
      hr = create(depthBiasPixel);
    }
  }
  if (hr == E_NOTIMPL && pixel && d.pixelShader && !hasFlags(d, kPipelineCoverageList)) {
    Bytes counted;
    std::uint64_t handle = 0;
    if (variants.rasterSampleCount(*pixel, f ? f : s, counted) &&
        SUCCEEDED(made.publish(ShaderStage::Pixel, counted, handle, pixelFlag))) {
      d.pixelShader = handle;
      hr = create(0);
    }
  }
  return hr;
}

}  // namespace orq::ddi
