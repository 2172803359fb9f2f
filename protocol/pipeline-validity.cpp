// The legality rules of graphics-pipeline descriptions.
#include "protocol/pipeline-validity.h"

namespace orq {
namespace {

// Decides whether a graphics-pipeline description and its emulation flags agree. The small
// predicates each recognise one raster setup, and validGraphicsPipelineFlags combines them with
// the flag bits, refusing at the first broken rule. View instancing and dual-source blending are
// judged separately by their own functions. Nothing is modified or remembered between calls, but
// inside the flags check the order matters, because later tests lean on what earlier ones have
// ruled out.
bool depthStencilOff(const GraphicsPipelineDescription& d) {
  return d.depthEnable == 0 && d.stencilEnable == 0 && d.frontStencilEnable == 0 &&
         d.backStencilEnable == 0 && d.depthBoundsTest == 0;
}

// Color and alpha factors both count, so a dual-source factor in the alpha blend alone is enough.
bool usesDualSource(const BlendTargetWire& target) {
  return dualSourceFactor(target.sourceBlend) || dualSourceFactor(target.destinationBlend) ||
         dualSourceFactor(target.sourceAlphaBlend) || dualSourceFactor(target.destinationAlphaBlend);
}

// Bit 31 of writtenTargets says that the low bits, one per render target, can be relied on;
// without it the written set is unknown.
constexpr std::uint32_t kWrittenTargetsKnown = 0x80000000;

}  // namespace

bool conservativeSampleBroadcastRaster(const GraphicsPipelineDescription& d) {
  return d.conservativeMode != 0 && d.forcedSampleCount == 1 && d.sampleCount > 1 &&
         d.renderTargetCount != 0 && d.depthStencilFormat == 0 && depthStencilOff(d);
}

bool projectedConservativeTIR(const GraphicsPipelineDescription& d) {
  const std::uint32_t f = d.forcedSampleCount;
  return d.conservativeMode != 0 && d.sampleCount == 1 && (f == 4 || f == 8 || f == 16) &&
         d.depthStencilFormat == 0 && depthStencilOff(d);
}

// Locations past viewCount must be zero: with two views, entries 2 and 3 are checked. The count
// test comes first and keeps the loop inside the four entries. Flag value 1 needs at least one
// view.
bool validViewInstancing(const ViewInstancingWire& v) {
  if (v.viewCount > 4 || v.flags >= 2 || (v.flags != 0 && v.viewCount == 0)) return false;
  for (std::uint32_t i = v.viewCount; i < 4; ++i)
    if (v.locations[i].viewport != 0 || v.locations[i].renderTarget != 0) return false;
  return true;
}

bool validDualSourceTargets(const GraphicsPipelineDescription& d) {
  const bool dual0 = d.blendTargets[0].blendEnable && usesDualSource(d.blendTargets[0]);
  if (d.independentBlend) {
    // A dual-source target 0 tolerates no other blending target, and targets 1 to 7 may not use
    // dual-source factors themselves.
    for (std::uint32_t i = 1; i < 8; ++i)
      if (d.blendTargets[i].blendEnable && (usesDualSource(d.blendTargets[i]) || dual0)) return false;
    // Reaching this with target 7 blending means dual0 is false, as the loop would have refused
    // otherwise, so the answer matches the one below.
    if (d.blendTargets[7].blendEnable) return true;
  }
  if (!dual0 || d.renderTargetCount < 2) return true;
  const std::uint32_t mask = d.writtenTargets;
  // An unknown written set counts as writing target 1. With a format there, 0x80000001 passes and
  // 0x80000002 fails.
  if (d.renderTargetFormats[1] != 0 && (!(mask & kWrittenTargetsKnown) || (mask & 2))) return false;
  // Targets from 2 up are refused only on a known write; an unknown set lets them pass.
  if (mask & kWrittenTargetsKnown)
    for (std::uint32_t i = 2; i < d.renderTargetCount && i < 8; ++i)
      if (d.renderTargetFormats[i] != 0 && (mask & (1u << i))) return false;
  return true;
}

bool validGraphicsPipelineFlags(const GraphicsPipelineDescription& d) {
  const std::uint32_t flags = d.flags;
  // True when at least one of the given bits is set, so a negated call with several bits means
  // that none of them is set.
  auto has = [&](std::uint32_t bits) { return (flags & bits) != 0; };
  const std::uint32_t top = flags >> 30;
  const std::uint32_t f = d.forcedSampleCount, s = d.sampleCount, t = d.renderTargetCount;
  const bool conservative = d.conservativeMode != 0;
  const bool streamOutput = d.streamOutput.entryCount != 0;
  const bool sb = has(kPipelineConservativeCoverage) && has(kPipelineSampleBroadcast) &&
                  conservativeSampleBroadcastRaster(d);
  const bool noTargets = f == 0 && s == 16 && t == 0 && d.depthStencilFormat == 0;
  const bool tir = projectedConservativeTIR(d);
  const bool projected = tir || projectedConservativeOutputlessRaster(d);
  // Under conservative coverage the forced count may also be 4 or 8, as projectedConservativeTIR
  // allows them.
  const bool forced16 = (f == 16 && s == 1) || (has(kPipelineConservativeCoverage) && tir);
  const bool lineOk = has(kPipelineLineGeometry) && d.antialiasedLines != 0 &&
                      !has(kPipelineForcedCoverageBit) && d.lineMode == 0 && d.geometryShader != 0;
  const bool conservativeCoverage = has(kPipelineConservativeCoverage);
  const bool hostConservative = has(kPipelineHostConservative);

  if (has(kPipelineReservedFlags) || d.depthBiasIsFloat > 1) return false;
  if (has(kPipelineBarycentrics)) {
    if (!d.vertexShader || !d.pixelShader || !d.geometryShader || d.hullShader || d.domainShader ||
        d.meshShader || d.amplificationShader || streamOutput || top == 1 ||
        has(kPipelineConservativeCoverage | kPipelineLineGeometry | kPipelineSixteenSampleCoverage) ||
        (d.topologyType != 2 && d.topologyType != 3))
      return false;
  } else if (top == 1) {
    // Together with the branch above, value 1 in the top two bits is refused with or without
    // barycentrics.
    return false;
  }
  if (has(kPipelineForcedCoverageBit) && !(noTargets && has(kPipelineSixteenSampleCoverage))) return false;
  if (has(kPipelineGeometryAliasedLines) &&
      (!has(kPipelineSixteenSampleCoverage) || has(kPipelineLineGeometry | kPipelineForcedCoverageBit) ||
       !d.geometryShader || d.lineMode != 0 || d.antialiasedLines != 0))
    return false;
  if (has(kPipelineGeometryForcedCoverage) &&
      (!has(kPipelineConservativeCoverage | kPipelineSixteenSampleCoverage) ||
       has(kPipelineGeometryAliasedLines | kPipelineLineGeometry) || !d.geometryShader))
    return false;
  if (has(kPipelineEmptyPixelShader) && (!conservativeCoverage || !d.pixelShader)) return false;
  if (hostConservative) {
    if (conservativeCoverage || !conservative || has(kPipelineCoverageStreamOutput)) return false;
    // The coverage option is refused on both paths here. Shading or depth-stencil work is accepted
    // only when stream output is present and no stream is rasterized.
    if (d.pixelShader || d.depthEnable || d.stencilEnable) {
      if (!streamOutput || d.streamOutput.rasterizedStream != 0xFFFFFFFF || has(kPipelineCoverageOption))
        return false;
    } else if (has(kPipelineCoverageOption) && !conservativeCoverage) {
      return false;
    }
  }
  // After this test, either of these two bits implies conservative coverage.
  if (!conservativeCoverage && !hostConservative &&
      has(kPipelineCoverageOption | kPipelineCoverageStreamOutput))
    return false;
  if (conservativeCoverage && !hostConservative) {
    if (!conservative || !d.geometryShader) return false;
    // Both branches refuse the two line-geometry bits; sixteen-sample coverage further demands a
    // projected setup and extended line coverage.
    if (!has(kPipelineSixteenSampleCoverage)) {
      if (has(kPipelineGeometryAliasedLines | kPipelineLineGeometry)) return false;
    } else if (!projected || has(kPipelineGeometryAliasedLines | kPipelineLineGeometry) ||
               !has(kPipelineExtendedLineCoverage)) {
      return false;
    }
    if (has(kPipelineSampleBroadcast) &&
        (!sb || !has(kPipelineCoverageList) || !has(kPipelineExtendedLineCoverage)))
      return false;
    if (top == 2) return false;
    if (has(kPipelineCoverageStreamOutput) && (has(kPipelineForcedCoverageBit) || !streamOutput))
      return false;
  }
  if (has(kPipelineSidecarVertexShader)) {
    const std::uint32_t stream = d.streamOutput.rasterizedStream;
    // The rasterized stream depends on replay: none (0xFFFFFFFF) with it, stream 0 without it.
    if (!conservativeCoverage || !has(kPipelineCoverageStreamOutput) || d.streamOutput.strideCount != 1 ||
        has(kPipelineGeometryForcedCoverage) ||
        (has(kPipelineRasterReplay) ? stream != 0xFFFFFFFF : stream != 0) || d.hullShader || d.domainShader)
      return false;
  }
  if (has(kPipelineRasterReplay) && (has(kPipelineCoverageList) || !has(kPipelineSidecarVertexShader)))
    return false;
  if (has(kPipelineRasterReplayStride) && (!has(kPipelineRasterReplay) || d.streamOutput.strides[0] != 4))
    return false;
  // With the earlier stream-output test this works both ways: under conservative coverage, the bit
  // is set exactly when the description has stream-output entries.
  if (conservativeCoverage && !has(kPipelineCoverageStreamOutput) && streamOutput) return false;
  if (has(kPipelineCoverageList) && !sb &&
      ((flags & 0x860) != (kPipelineConservativeCoverage | kPipelineSixteenSampleCoverage) || !projected))
    return false;
  if (has(kPipelineExtendedLineCoverage) && !has(kPipelineSixteenSampleCoverage) && !sb) return false;

  // Sample broadcast is settled here and never reaches the sixteen-sample rules, since the two
  // bits exclude each other.
  if (has(kPipelineSampleBroadcast))
    return !has(kPipelineSixteenSampleCoverage) && f == 1 && s > 1 && t != 0 && d.depthStencilFormat == 0;
  if (!has(kPipelineSixteenSampleCoverage)) return true;
  if (has(kPipelineLineGeometry) && !lineOk) return false;
  // View instancing over sixteen-sample coverage needs conservative coverage and view routing as
  // well as one of the two accepted sample setups.
  if (has(kPipelineViewInstanced))
    return conservativeCoverage && has(kPipelineViewRouting) && (noTargets || forced16);
  return noTargets || forced16;
}

}  // namespace orq
