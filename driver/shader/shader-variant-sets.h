// Consistent sets of stage variants for pipeline creation, where one
// emulation changes several stages at once: the set decides whether it
// applies, chooses linkage semantic names no stage uses yet, asks the variant
// builder for the stages it rewrites and the generated-shader services for
// the geometry stage it adds. Each returns false when the set does not apply
// or any member fails; the caller then does not use the set.
#pragma once

#include "driver/shader/shader-geometry-stream.h"
#include "driver/shader/shader-variant-builder.h"
#include "protocol/device-records.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orq::ddi {

/// The generated emulation shaders the sets add: a generated geometry stage,
/// and clip and cull distances turned into ordinary interstage elements. A
/// service that is not built yet stays null, and the sets that need it do
/// not apply.
struct GeneratedStages {
  GeometryStreamGenerator* geometryStream = nullptr;
  bool (*projectRasterDistanceStages)(
      const std::vector<std::uint8_t>& stage, ShaderStage stageKind, const std::vector<std::uint8_t>* pixel,
      std::vector<std::uint8_t>& stageOut, std::vector<std::uint8_t>& pixelOut, std::string& cullName,
      std::string& clipName, std::vector<std::uint32_t>& order, std::uint32_t& count, bool option,
      std::uint32_t side, const std::vector<std::uint8_t>* vertex, const std::vector<std::uint8_t>* hull,
      const std::vector<std::uint8_t>* domain) = nullptr;
};

/// The generated-shader services of this build.
const GeneratedStages& builtGeneratedStages();

/// One signature part of one container; a null container holds nothing.
struct SignaturePart {
  const std::vector<std::uint8_t>* container;
  std::uint32_t fourcc;
};

/// `base`, lengthened with "X" while any of `parts` holds an element named
/// it or it followed by one of `suffixes` (letter case ignored): a linkage
/// name no stage of the set uses yet.
std::string freeSemanticName(std::string base, std::initializer_list<SignaturePart> parts,
                             std::initializer_list<std::string_view> suffixes = {});

/// What the sets' requests go through.
struct VariantSetServices {
  const VariantPasses& passes;
  ShaderVariantCache& cache;
  const GeneratedStages& generated;
};

/// The passes, cache and generated stages of this build.
VariantSetServices builtVariantSetServices();

/// A pixel shader reading barycentrics or per-vertex inputs, with the
/// generated geometry stage that supplies them.
bool rasterBarycentricPipelineVariants(const std::vector<std::uint8_t>& vertex,
                                       const std::vector<std::uint8_t>& pixel, std::uint32_t primitiveClass,
                                       std::vector<std::uint8_t>& geometryOut,
                                       std::vector<std::uint8_t>& pixelOut);
bool rasterBarycentricPipelineVariants(const std::vector<std::uint8_t>& vertex,
                                       const std::vector<std::uint8_t>& pixel, std::uint32_t primitiveClass,
                                       std::vector<std::uint8_t>& geometryOut,
                                       std::vector<std::uint8_t>& pixelOut,
                                       const VariantSetServices& services);

/// A generated pass-through geometry stage behind a tessellation pipeline's
/// domain shader, linked to it when `domainOut` is given.
bool tessellationPassthroughVariant(const std::vector<std::uint8_t>& hull,
                                    const std::vector<std::uint8_t>& domain,
                                    std::vector<std::uint8_t>& geometryOut, ShaderOutputWire* wire,
                                    const std::vector<std::uint8_t>* pixel,
                                    std::vector<std::uint8_t>* domainOut);
bool tessellationPassthroughVariant(const std::vector<std::uint8_t>& hull,
                                    const std::vector<std::uint8_t>& domain,
                                    std::vector<std::uint8_t>& geometryOut, ShaderOutputWire* wire,
                                    const std::vector<std::uint8_t>* pixel,
                                    std::vector<std::uint8_t>* domainOut, const VariantSetServices& services);

/// Per-vertex cull distances of a mesh shader, and the pixel shader that
/// reads them.
bool meshCullDistancePipelineVariants(const std::vector<std::uint8_t>& mesh,
                                      const std::vector<std::uint8_t>* pixel,
                                      std::vector<std::uint8_t>& meshOut,
                                      std::vector<std::uint8_t>& pixelOut);
bool meshCullDistancePipelineVariants(const std::vector<std::uint8_t>& mesh,
                                      const std::vector<std::uint8_t>* pixel,
                                      std::vector<std::uint8_t>& meshOut, std::vector<std::uint8_t>& pixelOut,
                                      const VariantSetServices& services);

/// Clip and cull distances passed from a vertex to a geometry shader as
/// ordinary elements.
bool geometryDistanceLinkageVariants(const std::vector<std::uint8_t>& vertex,
                                     const std::vector<std::uint8_t>& geometry,
                                     std::vector<std::uint8_t>& vertexOut,
                                     std::vector<std::uint8_t>& geometryOut);
bool geometryDistanceLinkageVariants(const std::vector<std::uint8_t>& vertex,
                                     const std::vector<std::uint8_t>& geometry,
                                     std::vector<std::uint8_t>& vertexOut,
                                     std::vector<std::uint8_t>& geometryOut,
                                     const VariantSetServices& services);

/// The stages of a cull-distance pipeline: the last pre-rasterization stage
/// and the pixel shader rewritten, earlier stages relinked, and a generated
/// geometry stage that culls.
struct CullDistanceSet {
  std::vector<std::uint8_t> stage;  // the last pre-rasterization stage
  std::vector<std::uint8_t> geometry;
  std::vector<std::uint8_t> pixel;
  std::vector<std::uint8_t> vertex;
  std::vector<std::uint8_t> hull;
  std::vector<std::uint8_t> domain;
};

/// The containers of a pipeline a cull-distance set reads; each may be null.
struct CullDistancePipeline {
  const std::vector<std::uint8_t>* vertex = nullptr;
  const std::vector<std::uint8_t>* hull = nullptr;
  const std::vector<std::uint8_t>* domain = nullptr;
  const std::vector<std::uint8_t>* pixel = nullptr;
};

bool cullDistancePipelineVariants(const std::vector<std::uint8_t>& stage, ShaderStage stageKind,
                                  const std::vector<std::uint8_t>* vertex,
                                  const std::vector<std::uint8_t>* hull,
                                  const std::vector<std::uint8_t>* domain,
                                  const std::vector<std::uint8_t>* pixel, std::uint32_t primitiveClass,
                                  std::vector<std::uint8_t>& stageOut, std::vector<std::uint8_t>& geometryOut,
                                  std::vector<std::uint8_t>& pixelOut, std::vector<std::uint8_t>& vertexOut,
                                  std::vector<std::uint8_t>& hullOut, std::vector<std::uint8_t>& domainOut);
bool cullDistancePipelineVariants(const std::vector<std::uint8_t>& stage, ShaderStage stageKind,
                                  const CullDistancePipeline& pipeline, std::uint32_t primitiveClass,
                                  CullDistanceSet& out, const VariantSetServices& services);

}  // namespace orq::ddi
