// The base answers: no variant, no generated stage, and no fact read from a
// container, so that a pipeline is published with its shaders as they are.
// The driver's own variants (ddi-built-variants.cpp) override what the
// shader layer builds.
#include "driver/ddi/ddi-pipeline-variants.h"

#include "protocol/capability-words.h"

namespace orq::ddi {
namespace {

// Every out value starts empty, so a caller never sees a stale variant.
template <class... Outs>
bool none(Outs&... outs) {
  (outs.clear(), ...);
  // The constant result lets an override point clear its outputs and report that nothing was built
  // in one statement.
  return false;
}

}  // namespace

// In these predicates false means that nothing is known, not that the container was examined; the
// argument is not read.
bool PipelineVariants::writesCoverage(const Bytes&) const {
  return false;
}
bool PipelineVariants::writesClipDistance(const Bytes&) const {
  return false;
}
bool PipelineVariants::usesWaveOps(const Bytes&) const {
  return false;
}
std::uint32_t PipelineVariants::hullInputCount(const Bytes&) const {
  return 0;
}
std::uint32_t PipelineVariants::tessellationOutputPrimitive(const Bytes&) const {
  return 0;
}

bool PipelineVariants::mipMetadata(const Bytes&, ShaderStage, const Bytes&, std::uint32_t,
                                   const MipMetadataHost&, Bytes& out) const {
  return none(out);
}
bool PipelineVariants::computeLod(const Bytes&, const Bytes&, Bytes& out) const {
  return none(out);
}
HRESULT PipelineVariants::integerAttachment(const Bytes&, const GraphicsPipelineDescription&,
                                            Bytes& out) const {
  // S_FALSE tells the caller that no variant is needed. It also counts as success for SUCCEEDED,
  // so a caller must compare with S_OK before using the output, which is empty here.
  none(out);
  return S_FALSE;
}
HRESULT PipelineVariants::viewInstance(const ViewInstanceRequest& request, Bytes& out) const {
  none(out);
  // The reported value is an optional output; it is zeroed so that the caller does not carry on an
  // earlier stage's value.
  if (request.reportedValue) *request.reportedValue = 0;
  return S_FALSE;
}
bool PipelineVariants::sampleBroadcast(const Bytes&, bool, bool, Bytes& out) const {
  return none(out);
}
bool PipelineVariants::aliasedLineCoverage(const Bytes&, bool, bool, Bytes& out) const {
  return none(out);
}
bool PipelineVariants::guardBand(const Bytes&, Bytes& out) const {
  return none(out);
}
bool PipelineVariants::dualSource(const Bytes&, Bytes& out) const {
  return none(out);
}
bool PipelineVariants::rasterSampleCount(const Bytes&, std::uint32_t, Bytes& out) const {
  return none(out);
}
bool PipelineVariants::fixedDepthBias(const Bytes&, Bytes& out) const {
  return none(out);
}
bool PipelineVariants::domainInputRows(const Bytes&, Bytes& out) const {
  return none(out);
}
bool PipelineVariants::streamOutputInstance(const Bytes&, Bytes& out) const {
  return none(out);
}
bool PipelineVariants::streamOutputMarker(const Bytes&, Bytes& out, ShaderOutputWire&) const {
  // Only the shader bytes are cleared. The marker record is left as the caller passed it, so it
  // has meaning only after a true result.
  return none(out);
}
bool PipelineVariants::streamOutputCapture(const Bytes&, const StreamOutputWire&, Bytes& out,
                                           std::uint32_t& captureCount) const {
  // The count is not a container that none could clear, so it is reset separately.
  captureCount = 0;
  return none(out);
}
bool PipelineVariants::hullInputCountVariant(const Bytes&, std::uint32_t, Bytes& out,
                                             bool* definitive) const {
  // Marks the refusal as final: asking again with the same hull shader would give the same answer.
  if (definitive) *definitive = true;
  return none(out);
}
bool PipelineVariants::meshCullDistance(const Bytes&, const Bytes*, Bytes& meshOut, Bytes& pixelOut) const {
  return none(meshOut, pixelOut);
}
bool PipelineVariants::cullDistance(const Bytes&, ShaderStage, const Bytes*, const Bytes*, const Bytes*,
                                    const Bytes*, std::uint32_t, CullDistanceStages& out) const {
  // All six stages are cleared, and an empty stage means that the pipeline keeps its own shader
  // there.
  return none(out.upstream, out.geometry, out.pixel, out.vertex, out.hull, out.domain);
}
bool PipelineVariants::geometryDistanceLinkage(const Bytes&, const Bytes&, Bytes& vertexOut,
                                               Bytes& geometryOut) const {
  return none(vertexOut, geometryOut);
}
bool PipelineVariants::rasterBarycentrics(const Bytes&, const Bytes&, std::uint32_t, Bytes& geometryOut,
                                          Bytes& pixelOut) const {
  return none(geometryOut, pixelOut);
}
bool PipelineVariants::tessellationPassthrough(const Bytes&, const Bytes&, Bytes& geometryOut,
                                               ShaderOutputWire*, const Bytes*, Bytes* domainOut) const {
  // The domain output may be null, so it is cleared here and not passed to none, which takes
  // references.
  if (domainOut) domainOut->clear();
  return none(geometryOut);
}
bool PipelineVariants::forcedCoverageStages(const ForcedCoverageRequest&, ForcedCoverageStages& out) const {
  // The flag is reset by hand because none handles only containers; the coverage list is one and
  // goes with the shader bytes.
  out.coverageBit = false;
  return none(out.geometry, out.pixel, out.upstream, out.coverageList);
}
bool PipelineVariants::conservativeEmptyFragment(Bytes& out) const {
  return none(out);
}
// Returns false directly and leaves the stream output record untouched, since that type is not
// cleared through none.
bool PipelineVariants::conservativeCaptureWire(const Bytes&, StreamOutputWire&, bool) const {
  return false;
}
bool PipelineVariants::lineGeometry(const Bytes&, const Bytes*, bool, float, std::uint32_t, bool,
                                    Bytes& geometryOut, Bytes& pixelOut) const {
  return none(geometryOut, pixelOut);
}

// Translates capability bits into the descriptor layout that the mip-metadata variant needs.
MipMetadataHost mipMetadataHost(std::uint64_t a, std::uint32_t hostLimit) {
  MipMetadataHost host;
  host.samplerRecords24 = holds(a, kCapASamplerAlternate);
  // The order matters: wide native views win over the other two bits, so a host with both wide
  // views and sampler feedback gets 40. With none of the three the stride keeps its default of 0.
  if (holds(a, kCapAWideNativeViews))
    host.viewStride = 40;
  else if (holds(a, kCapASamplerFeedback) || holds(a, capabilityBit(16)))
    host.viewStride = 16;
  // The limit is passed through as given, with no clamp and no dependence on the capability bits.
  host.hostParameter = hostLimit;
  return host;
}

}  // namespace orq::ddi
