// Stage facts from container parts, and the single-stage variant requests.
#include "driver/shader/shader-stage-variants.h"

#include "driver/shader/shader-signatures.h"
#include "driver/shader/shader-variant-builder.h"

namespace orq::ddi {
namespace {

using Stage = ShaderStage;

// Answers questions about one compiled stage from its container parts and turns each single-stage
// variant into a request for shaderModuleVariant. Most variants go through the two request
// overloads, while the hull input count fills its own request because it also passes on a
// definitive flag. Facts that cannot be read come back as false or 0 where this code decides it.
// Nothing is kept here between calls.
constexpr std::uint32_t kMaxControlPoints = 32;

bool request(const std::vector<std::uint8_t>& container, Stage stage, ModuleVariant kind,
             std::uint32_t parameter, std::vector<std::uint8_t>& out, std::uint32_t& flags,
             const StreamOutputWire* streamOutput = nullptr) {
  VariantRequest request = containerVariant(container, stage, kind, parameter);
  // A declaration makes the request uncacheable for the kinds used here, because their cache key
  // has no room for one; a capture variant is therefore built anew on each call.
  request.streamOutput = streamOutput;
  return shaderModuleVariant(request, out, flags);
}

bool request(const std::vector<std::uint8_t>& container, Stage stage, ModuleVariant kind,
             std::vector<std::uint8_t>& out) {
  // The overload without flags drops the builder's result word and fixes the parameter at 0.
  std::uint32_t flags = 0;
  return request(container, stage, kind, 0, out, flags);
}

/// Input control points from the hull shader's runtime information, without
/// the limit of 32.
std::optional<std::uint32_t> controlPoints(const std::vector<std::uint8_t>& container) {
  return psvRuntimeWord(container, 0, 16);
}

}  // namespace

bool shaderWritesCoverage(const std::vector<std::uint8_t>& container) {
  return signatureSystemValue(container, kFourCCOsg1, kSystemValueCoverage);
}

bool shaderWritesClipDistance(const std::vector<std::uint8_t>& container) {
  return signatureSystemValue(container, kFourCCOsg1, kSystemValueClipDistance);
}

bool shaderUsesWaveOps(const std::vector<std::uint8_t>& container) {
  const auto features = shaderFeatureFlags(container);
  return features && (*features & kFeatureWaveOps);
}

std::uint32_t shaderHullInputCount(const std::vector<std::uint8_t>& container) {
  const std::uint32_t count = controlPoints(container).value_or(0);
  // A count of 32 is returned as it is, while 33 gives 0, the same answer as a container without
  // the word.
  return count <= kMaxControlPoints ? count : 0;
}

bool shaderGuardBandVariant(const std::vector<std::uint8_t>& container, std::vector<std::uint8_t>& out) {
  return request(container, Stage::Vertex, ModuleVariant::GuardBand, out);
}

bool shaderDomainInputRowsVariant(const std::vector<std::uint8_t>& container,
                                  std::vector<std::uint8_t>& out) {
  return request(container, Stage::Domain, ModuleVariant::DomainInputRows, out);
}

bool shaderHullInputCountVariant(const std::vector<std::uint8_t>& container, std::uint32_t count,
                                 std::vector<std::uint8_t>& out, bool* definitive) {
  // Clearing first leaves out empty on the early returns below. Those refusals depend on the
  // container and count alone, so definitive starts as true.
  out.clear();
  if (definitive) *definitive = true;
  const auto current = controlPoints(container);
  if (!current || *current < 1 || *current > kMaxControlPoints) return false;
  if (count < 1 || count > kMaxControlPoints || count == *current) return false;
  VariantRequest variant = containerVariant(container, Stage::Hull, ModuleVariant::HullInputCount, count);
  // From here the build decides finality and replaces the true set above, since a compiler failure
  // may be transient.
  variant.definitive = definitive;
  std::uint32_t flags = 0;
  // A successful build is not yet a success here: out counts only once its own control point word
  // matches.
  if (!shaderModuleVariant(variant, out, flags)) return false;
  // The compiler recomputes the runtime information: it must now say count.
  return controlPoints(out).value_or(0) == count;
}

bool shaderFixedDepthBiasVariant(const std::vector<std::uint8_t>& container, std::vector<std::uint8_t>& out) {
  return request(container, Stage::Pixel, ModuleVariant::FixedDepthBias, out);
}

bool shaderStreamOutputInstanceVariant(const std::vector<std::uint8_t>& container,
                                       std::vector<std::uint8_t>& out) {
  return request(container, Stage::Vertex, ModuleVariant::StreamOutputInstance, out);
}

bool shaderStreamOutputCaptureVariant(const std::vector<std::uint8_t>& container,
                                      const StreamOutputWire& declaration, std::vector<std::uint8_t>& out,
                                      std::uint32_t& captureWord) {
  return request(container, Stage::Geometry, ModuleVariant::QueryInstrumentation, 0, out, captureWord,
                 &declaration);
}

bool shaderStreamOutputMarkerVariant(const std::vector<std::uint8_t>& container,
                                     std::vector<std::uint8_t>& out, ShaderOutputWire& marker) {
  std::uint32_t row = 0;
  // For this kind the result word is the register of the added output. On failure marker is left
  // untouched.
  if (!request(container, Stage::Geometry, ModuleVariant::StreamOutputMarker, 0, out, row)) return false;
  marker.systemValue = 0;
  marker.registerIndex = row;
  // Bit 0 alone: the mark occupies the x component of its row.
  marker.componentMask = 1;
  return true;
}

}  // namespace orq::ddi
