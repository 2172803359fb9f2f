// The variants pipeline creation, publication, patch replay and shader-object
// publication get in this driver: each request goes to the shader layer's
// predicate, single-stage request, wrapper or variant set of its purpose, and
// through them to the variant builder and its caches.
#include "driver/ddi/ddi-pipeline-variants.h"
#include "driver/shader/shader-emulation-stages.h"
#include "driver/shader/shader-generated-compilation.h"
#include "driver/shader/shader-mip-variants.h"
#include "driver/shader/shader-queries.h"
#include "driver/shader/shader-stage-variants.h"
#include "driver/shader/shader-stream-capture.h"
#include "driver/shader/shader-variant-sets.h"
#include "driver/shader/shader-variant-wrappers.h"

#include <cstring>

namespace orq::ddi {
namespace {

// A container's size as the builder takes it: one past 32 bits becomes a
// size the builder refuses rather than a shorter one.
std::uint32_t size32(const Bytes& bytes) {
  // A plain cast would turn 0x100000010 bytes into 16, and the builder would take the first 16
  // bytes for the whole container.
  return bytes.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(bytes.size());
}

// A stage number of the transport, or false for one no stage has.
bool stageOf(std::uint32_t value, ShaderStage& stage) {
  // The range is checked before the cast, so a ShaderStage never holds a number outside the stage
  // count. On failure stage keeps the value the caller gave it.
  if (value >= kShaderStageCount) return false;
  stage = ShaderStage(value);
  return true;
}

// Holds no data and has only const methods, so one instance can serve every caller. Most overrides
// forward straight to the shader layer; what they add is the range check on stage numbers, the
// 32-bit size limit, the clearing of outputs before a call and the unpacking of request
// structures. The argument order of each forwarded call therefore matters, since many neighbouring
// arguments share a type.
class BuiltPipelineVariants final : public PipelineVariants {
 public:
  // ---- Shader objects ----
  bool nativeLegalization(const void* code, std::uint32_t size, std::uint32_t stage, Bytes& out,
                          std::uint32_t& resultFlags, bool* definitive) const override {
    // The builder takes a ShaderStage, so a number outside the range cannot be passed on. The base
    // class gets the raw number and its answer is returned; the two methods below that take a
    // stage number do the same.
    ShaderStage s{};
    if (!stageOf(stage, s))
      return ShaderObjectVariants::nativeLegalization(code, size, stage, out, resultFlags, definitive);
    return shaderNativeLegalizationVariant(code, size, s, out, resultFlags, definitive);
  }
  bool atomic64(const void* code, std::uint32_t size, std::uint32_t stage, Bytes& out, bool& lockAdded,
                bool* definitive) const override {
    ShaderStage s{};
    if (!stageOf(stage, s))
      return ShaderObjectVariants::atomic64(code, size, stage, out, lockAdded, definitive);
    return shaderAtomic64Variant(code, size, s, out, lockAdded, definitive);
  }
  bool query(const void* code, std::uint32_t size, std::uint32_t stage, Bytes& out,
             std::uint32_t& resultFlags, const bool (&options)[6]) const override {
    ShaderStage s{};
    if (!stageOf(stage, s)) return ShaderObjectVariants::query(code, size, stage, out, resultFlags, options);
    // The options are passed by position, so the array's order must match the builder's six
    // parameters. The array reference in the signature makes the compiler refuse any other length.
    return shaderQueryVariant(code, size, s, out, resultFlags, options[0], options[1], options[2], options[3],
                              options[4], options[5]);
  }
  bool attachmentOutputs(const void* code, std::uint32_t size, std::uint32_t& bits) const override {
    return shaderAttachmentOutputs(code, size, bits);
  }
  bool attachment(const void* code, std::uint32_t size, std::uint32_t mask, Bytes& out,
                  std::uint32_t& pruned) const override {
    // Cleared before the call, so the caller does not read an old count if the builder returns
    // without setting one.
    pruned = 0;
    return shaderAttachmentVariant(code, size, mask, out, pruned);
  }

  // ---- Facts read from containers ----
  bool writesCoverage(const Bytes& container) const override { return shaderWritesCoverage(container); }
  bool writesClipDistance(const Bytes& container) const override {
    return shaderWritesClipDistance(container);
  }
  bool usesWaveOps(const Bytes& container) const override { return shaderUsesWaveOps(container); }
  std::uint32_t hullInputCount(const Bytes& container) const override {
    return shaderHullInputCount(container);
  }
  std::uint32_t tessellationOutputPrimitive(const Bytes& container) const override {
    return shaderTessellationOutputPrimitive(container);
  }

  // ---- Single-stage variants ----
  bool mipMetadata(const Bytes& code, ShaderStage stage, const Bytes& rootSignature, std::uint32_t features,
                   const MipMetadataHost& host, Bytes& out) const override {
    // The host's three values are passed one by one, in the builder's order. The closing null and
    // zero are fixed, so callers of this method have no way to supply those two arguments.
    return shaderMipMetadataVariant(code.data(), size32(code), stage, rootSignature, features,
                                    host.samplerRecords24, host.viewStride, host.hostParameter, out, nullptr,
                                    0);
  }
  bool computeLod(const Bytes& code, const Bytes& rootSignature, Bytes& out) const override {
    return shaderComputeLodVariant(code.data(), size32(code), rootSignature, out);
  }
  // Answers with an HRESULT, as viewInstance does, while the other variant methods return bool.
  // Success is S_OK, which is 0, so testing the result as a truth value would read it backwards.
  HRESULT integerAttachment(const Bytes& pixel, const GraphicsPipelineDescription& description,
                            Bytes& out) const override {
    return shaderIntegerAttachmentVariant(pixel, description, out);
  }
  HRESULT viewInstance(const ViewInstanceRequest& request, Bytes& out) const override {
    // Cleared ahead of the check for code, so even a request refused for lacking code leaves 0
    // behind. The pointer itself is optional here.
    if (request.reportedValue) *request.reportedValue = 0;
    // The code is held by pointer and dereferenced below, so null has to be caught first. Emptying
    // out keeps a container from an earlier call from being taken for this one's result.
    if (!request.code) {
      out.clear();
      return E_INVALIDARG;
    }
    const Bytes& code = *request.code;
    return shaderViewInstanceVariant(code.data(), size32(code), request.stage, request.view, out,
                                     request.location, request.rasterizedStream, request.linkageMode,
                                     request.linkageName, request.reportedValue, request.downstreamValue,
                                     request.rasterName, request.streamOutput, nullptr);
  }
  bool sampleBroadcast(const Bytes& pixel, bool geometryOrWide, bool sparseSampleMask,
                       Bytes& out) const override {
    return shaderSampleBroadcastVariant(pixel, geometryOrWide, sparseSampleMask, out);
  }
  bool aliasedLineCoverage(const Bytes& pixel, bool extended, bool wireframe, Bytes& out) const override {
    return shaderAliasedLineCoverageVariant(pixel, extended, wireframe, out);
  }
  bool guardBand(const Bytes& vertex, Bytes& out) const override {
    return shaderGuardBandVariant(vertex, out);
  }
  bool dualSource(const Bytes& pixel, Bytes& out) const override {
    // This builder takes a pointer and a 32-bit length, so the length must go through size32.
    // Builders that are handed the Bytes object itself need no such limit.
    return shaderDualSourceVariant(pixel.data(), size32(pixel), out);
  }
  bool rasterSampleCount(const Bytes& pixel, std::uint32_t sampleCount, Bytes& out) const override {
    return shaderRasterSampleCountVariant(pixel.data(), size32(pixel), sampleCount, out);
  }
  bool fixedDepthBias(const Bytes& pixel, Bytes& out) const override {
    return shaderFixedDepthBiasVariant(pixel, out);
  }
  bool domainInputRows(const Bytes& domain, Bytes& out) const override {
    return shaderDomainInputRowsVariant(domain, out);
  }
  bool streamOutputInstance(const Bytes& vertex, Bytes& out) const override {
    return shaderStreamOutputInstanceVariant(vertex, out);
  }
  bool streamOutputMarker(const Bytes& geometry, Bytes& out, ShaderOutputWire& marker) const override {
    return shaderStreamOutputMarkerVariant(geometry, out, marker);
  }
  bool streamOutputCapture(const Bytes& geometry, const StreamOutputWire& declaration, Bytes& out,
                           std::uint32_t& captureCount) const override {
    // Cleared before the call and again after a failure, because the builder may have written a
    // count before giving up. A count other than zero therefore comes only with a true result.
    captureCount = 0;
    if (shaderStreamOutputCaptureVariant(geometry, declaration, out, captureCount)) return true;
    captureCount = 0;
    return false;
  }
  bool hullInputCountVariant(const Bytes& hull, std::uint32_t controlPoints, Bytes& out,
                             bool* definitive) const override {
    return shaderHullInputCountVariant(hull, controlPoints, out, definitive);
  }

  // ---- Variant sets ----
  bool meshCullDistance(const Bytes& mesh, const Bytes* pixel, Bytes& meshOut,
                        Bytes& pixelOut) const override {
    return meshCullDistancePipelineVariants(mesh, pixel, meshOut, pixelOut);
  }
  bool cullDistance(const Bytes& upstream, ShaderStage stage, const Bytes* vertex, const Bytes* hull,
                    const Bytes* domain, const Bytes* pixel, std::uint32_t primitive,
                    CullDistanceStages& out) const override {
    // The inputs run vertex, hull, domain, pixel, but the outputs run upstream, geometry, pixel,
    // vertex, hull, domain. The four input pointers share one type, so swapping two of them would
    // still compile.
    return cullDistancePipelineVariants(upstream, stage, vertex, hull, domain, pixel, primitive, out.upstream,
                                        out.geometry, out.pixel, out.vertex, out.hull, out.domain);
  }
  bool geometryDistanceLinkage(const Bytes& vertex, const Bytes& geometry, Bytes& vertexOut,
                               Bytes& geometryOut) const override {
    return geometryDistanceLinkageVariants(vertex, geometry, vertexOut, geometryOut);
  }
  bool rasterBarycentrics(const Bytes& vertex, const Bytes& pixel, std::uint32_t primitive,
                          Bytes& geometryOut, Bytes& pixelOut) const override {
    return rasterBarycentricPipelineVariants(vertex, pixel, primitive, geometryOut, pixelOut);
  }
  bool tessellationPassthrough(const Bytes& hull, const Bytes& domain, Bytes& geometryOut,
                               ShaderOutputWire* output, const Bytes* pixel,
                               Bytes* domainOut) const override {
    // The three pointers are forwarded as they are, null included, so it is the builder that
    // decides what a missing one means.
    return tessellationPassthroughVariant(hull, domain, geometryOut, output, pixel, domainOut);
  }
  bool forcedCoverageStages(const ForcedCoverageRequest& request, ForcedCoverageStages& out) const override {
    // Reset before the null check, so a request without an upstream or pixel container leaves no
    // stages from an earlier call. Once the builder has run, out may be partly filled even when
    // the result is false, so callers must go by the return value.
    out = {};
    if (!request.upstream || !request.pixel) return false;
    // Filled only when the request wants a coverage list. Otherwise it stays empty, passes the
    // whole-word check as 0 bytes and yields an empty list with a true result.
    Bytes secondPixel;
    if (!shaderForcedRasterCoverageStages(
            *request.upstream, *request.pixel, request.upstreamStage, request.primitive, request.lineWidth,
            request.depthClip, request.targetless, request.projected, out.geometry, out.pixel, out.upstream,
            out.coverageBit, request.conservative, request.frontCounterClockwise, request.sampleCount,
            request.wantCoverageList ? &secondPixel : nullptr, request.broadcastAlphaToCoverage,
            request.coverageOption, request.streamOutput, request.sidecar != nullptr, request.sidecar))
      return false;
    // The second pixel variant travels to shader publication as words; a
    // container that does not fill whole words would not survive the trip.
    if (secondPixel.size() % sizeof(std::uint32_t) != 0) return false;
    // Sized before the copy so that the bytes fit exactly: a container of 1024 bytes becomes 256
    // words.
    out.coverageList.resize(secondPixel.size() / sizeof(std::uint32_t));
    std::memcpy(out.coverageList.data(), secondPixel.data(), secondPixel.size());
    return true;
  }
  bool lineGeometry(const Bytes& lineSource, const Bytes* pixel, bool depthClip, float width,
                    std::uint32_t mode, bool extended, Bytes& geometryOut, Bytes& pixelOut) const override {
    return shaderLineGeometryVariant(lineSource, pixel, depthClip, width, mode, extended, geometryOut,
                                     pixelOut);
  }
  bool conservativeEmptyFragment(Bytes& out) const override { return shaderConservativeEmptyFragment(out); }
  bool conservativeCaptureWire(const Bytes& geometry, StreamOutputWire& out,
                               bool captureTokensOnly) const override {
    return shaderConservativeCaptureWire(geometry, out, captureTokensOnly);
  }
};

}  // namespace

const PipelineVariants& builtPipelineVariants() {
  // Built on the first call, which C++ makes safe when several threads arrive at once, and kept
  // until the process ends. Callers may hold the reference but do not own the object.
  static const BuiltPipelineVariants variants;
  return variants;
}

}  // namespace orq::ddi
