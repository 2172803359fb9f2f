// One small entry per purpose over the variant builder: each fixes the kind
// and stage of its variant, packs its own arguments into the parameter word
// and, for some, first decides whether a variant is needed at all.
#pragma once

#include "driver/shader/shader-variant-builder.h"
#include "protocol/device-records.h"

#include <wsl/winadapter.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace orq::ddi {

/// A pixel shader without its SV_Target outputs above index 1.
bool shaderDualSourceVariant(const void* code, std::uint32_t size, std::vector<std::uint8_t>& out);
/// A pixel shader without the outputs of `mask` (bit 0 depth, bit 1 stencil
/// reference); `pruned` says which went.
bool shaderAttachmentVariant(const void* code, std::uint32_t size, std::uint32_t mask,
                             std::vector<std::uint8_t>& out, std::uint32_t& pruned);
/// A pixel shader whose sample-count queries answer `sampleCount`.
bool shaderRasterSampleCountVariant(const void* code, std::uint32_t size, std::uint32_t sampleCount,
                                    std::vector<std::uint8_t>& out);
/// Forced coverage for aliased lines.
bool shaderAliasedLineCoverageVariant(const std::vector<std::uint8_t>& container, bool extended,
                                      bool wireframe, std::vector<std::uint8_t>& out);
/// Forced coverage that broadcasts one sample.
bool shaderSampleBroadcastVariant(const std::vector<std::uint8_t>& container, bool geometryOrWide,
                                  bool emptySampleMask, std::vector<std::uint8_t>& out);
/// The native legalization chain; the result flags and the definitive flag
/// are the builder's.
bool shaderNativeLegalizationVariant(const void* code, std::uint32_t size, ShaderStage stage,
                                     std::vector<std::uint8_t>& out, std::uint32_t& resultFlags,
                                     bool* definitive);

/// The options of the query-instrumented companion of a shader.
struct QueryVariantOptions {
  bool countUndiscarded;     // b1
  bool captureVertices;      // b2
  bool sparseVertexCapture;  // b3
  bool meshCapture;          // b4: mesh and amplification shaders
  bool geometryCapture;      // b5: geometry shaders, raster positions
  bool meshCullCapture;      // b6: mesh shaders
};

/// The query-instrumented companion: the extended capture first where it
/// applies, else the base instrumentation. `resultFlags` receives the
/// instrumentation bits.
bool shaderQueryVariant(const void* code, std::uint32_t size, ShaderStage stage,
                        std::vector<std::uint8_t>& out, std::uint32_t& resultFlags, bool b1, bool b2, bool b3,
                        bool b4, bool b5, bool b6);

/// The parameter words of a query variant: the extended one to try first
/// (0 when none applies) and the base one.
struct QueryParameters {
  std::uint32_t extended;
  std::uint32_t base;
};
QueryParameters shaderQueryParameters(ShaderStage stage, const QueryVariantOptions& options);

/// The 64-bit-atomic legalization of a shader that uses 64-bit integer
/// operations; `lockAdded` says that the lock resource was added. A shader
/// without them needs no variant: false, definitively.
bool shaderAtomic64Variant(const void* code, std::uint32_t size, ShaderStage stage,
                           std::vector<std::uint8_t>& out, bool& lockAdded, bool* definitive);

/// A shader for one view: S_OK a variant, S_FALSE the shader serves every
/// view as it is, E_NOTIMPL a variant is needed but cannot be built.
HRESULT shaderViewInstanceVariant(const void* code, std::uint32_t size, ShaderStage stage,
                                  std::uint32_t viewIndex, std::vector<std::uint8_t>& out,
                                  const ViewInstanceLocationWire* location, std::uint32_t rasterizedStream,
                                  std::uint32_t linkageMask, std::string_view linkagePrefix,
                                  std::uint32_t* linkageResult, std::uint32_t downstreamLinkage,
                                  std::string_view routingName, const StreamOutputWire* streamOutput,
                                  std::vector<std::uint32_t>* rowOrder);

/// The per-target sign codes of a pixel shader's integer render targets
/// against the pipeline's formats: S_OK with a non-zero `parameter`, S_FALSE
/// when no target needs a change, E_INVALIDARG for a malformed signature or
/// description.
HRESULT shaderIntegerAttachmentParameter(const std::vector<std::uint8_t>& container,
                                         const GraphicsPipelineDescription& description,
                                         std::uint32_t& parameter);

/// A pixel shader whose integer outputs match the signedness of their
/// targets: S_OK, S_FALSE (none needed), E_NOTIMPL (needed, not buildable),
/// E_INVALIDARG.
HRESULT shaderIntegerAttachmentVariant(const std::vector<std::uint8_t>& container,
                                       const GraphicsPipelineDescription& description,
                                       std::vector<std::uint8_t>& out);

}  // namespace orq::ddi
