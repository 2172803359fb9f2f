// The variant builder: a shader container rewritten by the module passes of
// one variant kind, through the compiler's disassembly, the passes, the
// optimiser, assembly and validation, and kept in both variant caches.
#pragma once

#include "driver/shader/shader-variant-cache.h"
#include "driver/shader/shader-variant-passes.h"
#include "protocol/device-records.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace orq::ddi {

/// One variant request: the container, its stage, the kind and its
/// parameter word, then the inputs and outputs only some kinds read. Every
/// optional field may stay empty or null.
struct VariantRequest {
  const void* code = nullptr;
  std::uint32_t size = 0;
  ShaderStage stage = ShaderStage::Vertex;
  ModuleVariant kind = ModuleVariant::QueryInstrumentation;
  std::uint32_t parameter = 0;

  /// register space << 32 | register: the sampler bindings of kind 7, the
  /// direct samplers of kind 10.
  const std::vector<std::uint64_t>* bindingKeys = nullptr;
  /// Kinds 8, 18, 20 and 24; part of the cache key.
  std::string_view firstName = {};
  /// Kind 8.
  std::string_view secondName = {};
  /// Kinds 8 and 14 (in and out for kind 14).
  std::vector<std::uint32_t>* rowOrder = nullptr;
  const std::vector<MipDescriptorRange>* mipRanges = nullptr;
  /// Out: the disassembly calls "@dx.op.textureLoad." or "@dx.op.sampleLevel.".
  bool* readsTexels = nullptr;
  std::vector<RasterInputProjection>* projections = nullptr;
  std::vector<RasterInputInterpolation>* interpolations = nullptr;
  const std::vector<FeedbackStaticSampler>* feedbackSamplers = nullptr;
  /// Out: a view-location record was given, or the shader calls viewID.
  bool* usesViewId = nullptr;
  const ViewInstanceLocationWire* viewLocation = nullptr;
  std::uint32_t rasterizedStream = 0;
  std::uint32_t linkageMask = 0;
  std::string_view linkagePrefix = {};
  /// Out, kind 14.
  std::uint32_t* linkageResult = nullptr;
  std::uint32_t downstreamLinkage = 0;
  std::string_view routingName = {};
  /// Kinds 0 and 14.
  const StreamOutputWire* streamOutput = nullptr;
  /// Kind 21: the projection module composed into a geometry shader.
  const std::vector<std::uint8_t>* secondShader = nullptr;
  /// Kind 20.
  const RasterSidecarPlan* sidecarPlan = nullptr;
  /// Out: the answer is final for these inputs (and cacheable).
  bool* definitive = nullptr;
};

/// A request for a container held in a byte vector; a size past 32 bits
/// becomes one the builder refuses.
inline VariantRequest containerVariant(const std::vector<std::uint8_t>& container, ShaderStage stage,
                                       ModuleVariant kind, std::uint32_t parameter = 0) {
  const std::uint32_t size = container.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(container.size());
  return {.code = container.data(), .size = size, .stage = stage, .kind = kind, .parameter = parameter};
}

/// How a request ended, read from its result and its definitive flag. The
/// builder reports the one flag; callers that speak of a retry flag or a
/// final-failure flag read it through here:
///  - produced: a variant exists;
///  - notProducible: definitively none for these inputs (the passes do not
///    apply, or the compiler rejects the rewrite), so other inputs may help;
///  - failed: a transient failure (no compiler, an allocation, a failing
///    compiler call), final for whoever needed the variant now.
enum class VariantOutcome {
  produced,
  notProducible,
  failed,
};

constexpr VariantOutcome variantOutcome(bool produced, bool definitive) {
  if (produced) return VariantOutcome::produced;
  return definitive ? VariantOutcome::notProducible : VariantOutcome::failed;
}

/// The single entry: through the process-wide and persistent caches where
/// the request's inputs are all part of the key, else built directly.
/// Returns whether a variant was produced into `out` (emptied on entry).
/// Allocation failures propagate as std::bad_alloc with `out` empty.
bool shaderModuleVariant(const VariantRequest& request, std::vector<std::uint8_t>& out,
                         std::uint32_t& resultFlags);

/// The same with the arguments in their published order.
bool shaderModuleVariant(
    const void* code, std::uint32_t size, ShaderStage stage, std::vector<std::uint8_t>& out,
    std::uint32_t& resultFlags, ModuleVariant kind, std::uint32_t parameter,
    const std::vector<std::uint64_t>* bindingKeys, std::string_view firstName, std::string_view secondName,
    std::vector<std::uint32_t>* rowOrder, const std::vector<MipDescriptorRange>* mipRanges, bool* readsTexels,
    std::vector<RasterInputProjection>* projections, std::vector<RasterInputInterpolation>* interpolations,
    const std::vector<FeedbackStaticSampler>* feedbackSamplers, bool* usesViewId,
    const ViewInstanceLocationWire* viewLocation, std::uint32_t rasterizedStream, std::uint32_t linkageMask,
    std::string_view linkagePrefix, std::uint32_t* linkageResult, std::uint32_t downstreamLinkage,
    std::string_view routingName, const StreamOutputWire* streamOutput,
    const std::vector<std::uint8_t>* secondShader, const RasterSidecarPlan* sidecarPlan, bool* definitive);

/// The single entry over another pass table and cache.
bool shaderModuleVariant(const VariantRequest& request, std::vector<std::uint8_t>& out,
                         std::uint32_t& resultFlags, const VariantPasses& passes, ShaderVariantCache& cache);

/// Whether the request goes through the caches: every input it gives is part
/// of the key.
bool variantRequestCacheable(const VariantRequest& request);

/// The builder without the caches. `validated` says that the compiler's
/// validator passed the result.
bool shaderModuleVariantImpl(const VariantRequest& request, std::vector<std::uint8_t>& out,
                             std::uint32_t& resultFlags, bool& validated, const VariantPasses& passes);

}  // namespace orq::ddi
