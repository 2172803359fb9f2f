// Pipeline variant sets: several stages rewritten together, with linkage
// names chosen against every signature they must not collide with.
#include "driver/shader/shader-variant-sets.h"

#include "driver/shader/shader-emulation-stages.h"
#include "driver/shader/shader-signatures.h"

#include <bit>
#include <functional>

namespace orq::ddi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Stage = ShaderStage;

/// `base`, lengthened with "X" while `taken` says some signature holds it.
std::string uniqueName(std::string base, const std::function<bool(const std::string&)>& taken) {
  while (taken(base)) base += 'X';
  // Each turn adds one X, so the loop stops at the first name that `taken` does not report; a base
  // that is already free comes back unchanged.
  return base;
}

bool outputs(const Bytes& container, std::uint32_t systemValue) {
  return signatureSystemValue(container, kFourCCOsg1, systemValue);
}

// Reads the input part only. The sets pair this with `outputs` on the stage before, because a
// distance needs a link only where one stage writes it and the next one reads it.
bool inputs(const Bytes& container, std::uint32_t systemValue) {
  return signatureSystemValue(container, kFourCCIsg1, systemValue);
}

/// Whether the outputs, or the inputs too, carry any element that moves
/// between stages as a distance or a routing index.
bool carriesDistanceOrRouting(const Bytes& container, std::uint32_t part) {
  // One match is enough. `part` picks the direction, so a caller interested in both inputs and
  // outputs asks twice.
  for (std::uint32_t value : {kSystemValueClipDistance, kSystemValueCullDistance,
                              kSystemValueRenderTargetArrayIndex, kSystemValueViewportArrayIndex})
    if (signatureSystemValue(container, part, value)) return true;
  return false;
}

/// The requests of one set, through its services.
class SetBuilder {
 public:
  // Keeps a reference and no copy, so the services must outlive the builder. The sets build it as
  // a local from a parameter that lives for the whole call.
  explicit SetBuilder(const VariantSetServices& services) : services_(services) {}

  bool request(VariantRequest request, Bytes& out, std::uint32_t* flags = nullptr) {
    // Takes the result flags when the caller passes no place for them. Both arms of the
    // conditional below are lvalues of one type, so the callee writes straight into the caller's
    // word or into this one.
    std::uint32_t local = 0;
    return shaderModuleVariant(request, out, flags ? *flags : local, services_.passes, services_.cache);
  }
  /// Kind 8 with both linkage names.
  bool distanceAttributes(const Bytes& container, Stage stage, std::uint32_t parameter,
                          const std::string& cullName, const std::string& clipName, Bytes& out) {
    // The cull name travels first and the clip name second. Stages on both sides of a link have to
    // be asked with the same two strings, or their elements no longer match by name.
    VariantRequest r = containerVariant(container, stage, ModuleVariant::DistanceAttributes, parameter);
    r.firstName = cullName;
    r.secondName = clipName;
    return request(r, out);
  }

  const GeneratedStages& generated() const { return services_.generated; }

  /// A generated geometry stage with the arguments the sets pass: no line
  /// mode, depth clip, unit line width, nothing else but what they name.
  bool geometryStream(const Bytes& upstream, std::uint32_t primitive, std::string_view cullName,
                      const Bytes* pixel, Bytes& out, std::string_view clipName,
                      const std::vector<std::uint32_t>* order, ShaderOutputWire* validity,
                      bool upstreamIsGeometry) {
    // Emptied before the service is looked at, so a null generator returns false with an empty
    // result and not with the bytes of an earlier stage.
    out.clear();
    const auto generate = services_.generated.geometryStream;
    return generate && generate(upstream, primitive, cullName, pixel, out, clipName, order, validity, nullptr,
                                nullptr, false, true, 1.0f, {}, {}, false, 0, upstreamIsGeometry, false,
                                false, false, nullptr, false, nullptr);
  }

 private:
  const VariantSetServices& services_;
};

/// Clip-distance components of a stage's outputs, over every element.
std::uint32_t clipDistanceComponents(const Bytes& container) {
  SignatureTable table;
  // A signature that cannot be read counts as zero components, which the cull-distance set treats
  // like a stage with nothing to split.
  if (table.read(container, kFourCCOsg1) != SignatureRead::ok) return 0;
  std::uint32_t components = 0;
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    const SignatureElement e = table.element(i);
    // Each of the low four mask bits is one component, so elements with masks 0xF and 0x3 add up
    // to 4 + 2 = 6. Several elements can carry clip distances, hence the sum.
    if (e.systemValue == kSystemValueClipDistance) components += std::popcount(std::uint32_t(e.mask & 0xF));
  }
  return components;
}

/// The input primitive class the cull-distance set's geometry stage takes.
std::uint32_t cullDistancePrimitive(const Bytes& stage, Stage stageKind, const Bytes* hull,
                                    std::uint32_t given) {
  // For a geometry stage its own output decides, and both `hull` and `given` are ignored, because
  // the generated stage runs behind it.
  if (stageKind == Stage::Geometry) {
    // Word 1 of a geometry shader's runtime information: its output topology.
    switch (psvRuntimeWord(stage, 1, 12).value_or(0)) {
      case 1:
        return 1;  // points
      case 3:
        return 2;  // line strips
      case 5:
        return 3;  // triangle strips
      // Also reached when the runtime word is missing, through value_or(0). The caller accepts
      // only class 3 from a geometry stage, so this 0 ends the set there, as do the classes for
      // points and line strips.
      default:
        return 0;
    }
  }
  // With tessellation the hull shader's word replaces the class the caller gave, and a missing
  // word becomes 0.
  if (hull) return psvRuntimeWord(*hull, 3, 16).value_or(0);
  return given;
}

}  // namespace

const GeneratedStages& builtGeneratedStages() {
  // A constexpr static needs no run-time setup and lives until the program ends, so
  // VariantSetServices can hold a reference to it.
  static constexpr GeneratedStages stages{.geometryStream = geometryStreamVariant,
                                          .projectRasterDistanceStages = projectRasterDistanceStages};
  return stages;
}

std::string freeSemanticName(std::string base, std::initializer_list<SignaturePart> parts,
                             std::initializer_list<std::string_view> suffixes) {
  // Skips null containers, so a caller can list an optional pixel shader without testing it first.
  auto holds = [&](std::string_view name) {
    for (const SignaturePart& p : parts)
      if (p.container && signatureSemanticName(*p.container, p.fourcc, name)) return true;
    return false;
  };
  // Declared outside the lambda so that its buffer is reused from one try to the next.
  std::string derived;
  auto taken = [&] {
    if (holds(base)) return true;
    // The base and all its suffixed forms must be free together. With base "A" and suffix "_L", a
    // held "A_L" moves on to "AX", and then both "AX" and "AX_L" are tested afresh.
    for (std::string_view suffix : suffixes) {
      derived.assign(base).append(suffix);
      if (holds(derived)) return true;
    }
    return false;
  };
  while (taken()) base += 'X';
  return base;
}

VariantSetServices builtVariantSetServices() {
  // The members are references, so copies of the result share one cache.
  return {builtVariantPasses(), ShaderVariantCache::instance(), builtGeneratedStages()};
}

bool rasterBarycentricPipelineVariants(const Bytes& vertex, const Bytes& pixel, std::uint32_t primitiveClass,
                                       Bytes& geometryOut, Bytes& pixelOut) {
  return rasterBarycentricPipelineVariants(vertex, pixel, primitiveClass, geometryOut, pixelOut,
                                           builtVariantSetServices());
}

bool rasterBarycentricPipelineVariants(const Bytes& vertex, const Bytes& pixel, std::uint32_t primitiveClass,
                                       Bytes& geometryOut, Bytes& pixelOut,
                                       const VariantSetServices& services) {
  // Cleared before the first early return, so a pixel shader without barycentrics leaves both
  // empty. A later failure can leave geometryOut filled, so only a true result makes the pair
  // usable.
  geometryOut.clear();
  pixelOut.clear();
  const auto features = shaderFeatureFlags(pixel);
  // Feature flags that cannot be read are treated like a missing barycentrics bit: the set does
  // not apply.
  if (!features || !(*features & kFeatureBarycentrics)) return false;
  SetBuilder set(services);
  // The plan names the pixel inputs the generated stage must supply.
  std::vector<RasterInputProjection> projections;
  std::vector<RasterInputInterpolation> interpolations;
  // First of two requests on the same pixel shader. This one is made for the two lists it fills;
  // the request at the end passes pixelOut again for the real rewrite.
  VariantRequest plan = containerVariant(pixel, Stage::Pixel, ModuleVariant::RasterInputPlan);
  plan.projections = &projections;
  plan.interpolations = &interpolations;
  if (!set.request(plan, pixelOut)) return false;
  // Has to run after the plan has filled the list and before anyone uses it: the generator and the
  // final pixel request both take this same vector, which keeps the two stages agreed on the
  // elements between them.
  nameRasterInputProjections(vertex, pixel, projections);
  // Called directly, because SetBuilder::geometryStream passes null for the projections and
  // interpolations that this set depends on.
  const auto generate = services.generated.geometryStream;
  if (!generate || !generate(vertex, primitiveClass, {}, &pixel, geometryOut, {}, nullptr, nullptr,
                             &projections, &interpolations, false, true, 1.0f, {}, {}, false, 0, false, false,
                             false, false, nullptr, false, nullptr))
    return false;
  // Starts again from the original pixel shader and not from what the plan request produced.
  VariantRequest project = containerVariant(pixel, Stage::Pixel, ModuleVariant::RasterInputProjection);
  project.projections = &projections;
  return set.request(project, pixelOut);
}

bool tessellationPassthroughVariant(const Bytes& hull, const Bytes& domain, Bytes& geometryOut,
                                    ShaderOutputWire* wire, const Bytes* pixel, Bytes* domainOut,
                                    const VariantSetServices& services) {
  SetBuilder set(services);
  const std::uint32_t primitive = psvRuntimeWord(hull, 3, 16).value_or(0);
  if (!set.geometryStream(domain, primitive, {}, pixel, geometryOut, {}, nullptr, wire, false)) return false;
  // Without domainOut the caller gets the bare pass-through stage, and no link is attempted.
  if (!domainOut) return true;

  domainOut->clear();
  // A render-target or viewport index written by the domain shader has to cross the generated
  // stage. When there is one, a missing link on either side ends the set below; otherwise a stage
  // that needs no link is accepted.
  const bool layered =
      outputs(domain, kSystemValueRenderTargetArrayIndex) || outputs(domain, kSystemValueViewportArrayIndex);
  // `link` is only a prefix. The names tested are the two built from it, so a clash with either
  // lengthens the prefix for both.
  const std::string link = uniqueName("ORQ_INTERNAL_TESS_STATS_LINK", [&](const std::string& name) {
    return signatureSemanticName(domain, kFourCCOsg1, name + "_LAYER") ||
           signatureSemanticName(domain, kFourCCOsg1, name + "_VIEWPORT");
  });

  std::vector<std::uint32_t> order;
  // Holds the verdict of the latest linkSide call only, so it is read right after each call and
  // before the next one can overwrite it.
  bool definitive = false;
  // Kind 14 on one side of the link: side 1 takes the row order, side 2
  // keeps to it.
  auto linkSide = [&](const Bytes& container, Stage stage, std::uint32_t side, std::uint32_t& links,
                      Bytes& out) {
    VariantRequest r = containerVariant(container, stage, ModuleVariant::ViewInstance);
    r.rowOrder = &order;
    r.linkageMask = side;
    r.linkagePrefix = link;
    r.linkageResult = &links;
    r.definitive = &definitive;
    return set.request(r, out);
  };
  std::uint32_t geometryLinks = 0, domainLinks = 0;
  Bytes linkedGeometry;
  // The geometry side goes first because it yields the row order the domain side must follow. It
  // writes to a separate buffer, since geometryOut is its input.
  const bool geometryLinked = linkSide(geometryOut, Stage::Geometry, 1, geometryLinks, linkedGeometry);
  // A stage that merely needs no link is fine; a failing build is not.
  if (!geometryLinked && (variantOutcome(false, definitive) == VariantOutcome::failed || layered))
    return false;
  // With no row order the domain shader would have nothing to keep to, so the set ends here even
  // if the geometry side merely needed no link.
  if (order.empty()) return false;

  const bool domainLinked = linkSide(domain, Stage::Domain, 2, domainLinks, *domainOut);
  if (!domainLinked && variantOutcome(false, definitive) == VariantOutcome::failed) return false;
  // For a layered domain shader a successful build with zero links is a failure too: the index
  // would have no element to travel in.
  if (layered && (!domainLinked || domainLinks == 0)) return false;
  // Unequal results mean that the two stages disagree about the elements between them. Both start
  // at 0, so two sides that made no link compare equal and pass.
  if (geometryLinks != domainLinks) return false;

  if (!domainOut->empty()) {
    Bytes rows;
    // This rewrite is optional: if it fails, the linked domain shader is used as it is. The
    // separate buffer is needed because the request reads *domainOut.
    if (set.request(containerVariant(*domainOut, Stage::Domain, ModuleVariant::DomainInputRows), rows))
      *domainOut = std::move(rows);
  }
  // Replaced only once both sides agree. On the failures above, geometryOut still holds the
  // unlinked stage, so a false result does not mean an empty output.
  if (geometryLinked) geometryOut = std::move(linkedGeometry);
  return true;
}

bool tessellationPassthroughVariant(const Bytes& hull, const Bytes& domain, Bytes& geometryOut,
                                    ShaderOutputWire* wire, const Bytes* pixel, Bytes* domainOut) {
  return tessellationPassthroughVariant(hull, domain, geometryOut, wire, pixel, domainOut,
                                        builtVariantSetServices());
}

bool meshCullDistancePipelineVariants(const Bytes& mesh, const Bytes* pixel, Bytes& meshOut, Bytes& pixelOut,
                                      const VariantSetServices& services) {
  meshOut.clear();
  pixelOut.clear();
  if (!outputs(mesh, kSystemValueCullDistance)) return false;
  // One name serves both stages, so it must be free in the mesh shader's three signature parts and
  // the pixel shader's two. A null pixel shader adds no restriction.
  const std::string name = freeSemanticName("ORQ_MESH_CULL_DISTANCE", {{&mesh, kFourCCOsg1},
                                                                       {&mesh, kFourCCIsg1},
                                                                       {&mesh, kFourCCPsg1},
                                                                       {pixel, kFourCCOsg1},
                                                                       {pixel, kFourCCIsg1}});
  SetBuilder set(services);
  auto cull = [&](const Bytes& container, Stage stage, Bytes& out) {
    VariantRequest r = containerVariant(container, stage, ModuleVariant::MeshCullDistance);
    r.firstName = name;
    return set.request(r, out);
  };
  const bool meshBuilt = cull(mesh, Stage::Mesh, meshOut);
  // Without a pixel shader the mesh result alone decides, and after a failed mesh build the pixel
  // shader is not tried.
  if (!pixel || !meshBuilt) return meshBuilt;
  // True with an empty pixelOut: the pixel shader does not read the distances, so the caller goes
  // on with the one it has.
  if (!inputs(*pixel, kSystemValueCullDistance)) return true;
  return cull(*pixel, Stage::Pixel, pixelOut);
}

bool meshCullDistancePipelineVariants(const Bytes& mesh, const Bytes* pixel, Bytes& meshOut,
                                      Bytes& pixelOut) {
  return meshCullDistancePipelineVariants(mesh, pixel, meshOut, pixelOut, builtVariantSetServices());
}

bool geometryDistanceLinkageVariants(const Bytes& vertex, const Bytes& geometry, Bytes& vertexOut,
                                     Bytes& geometryOut, const VariantSetServices& services) {
  vertexOut.clear();
  geometryOut.clear();
  const bool clip = outputs(vertex, kSystemValueClipDistance) && inputs(geometry, kSystemValueClipDistance);
  const bool cull = outputs(vertex, kSystemValueCullDistance) && inputs(geometry, kSystemValueCullDistance);
  // One linked kind is enough to need the set; both names are chosen and passed either way.
  if (!clip && !cull) return false;
  auto free = [&](std::string base) {
    return freeSemanticName(
        std::move(base),
        {{&vertex, kFourCCIsg1}, {&vertex, kFourCCOsg1}, {&geometry, kFourCCIsg1}, {&geometry, kFourCCOsg1}});
  };
  // The two bases already differ before their last part and only grow at the end, so the clip and
  // cull names can never become equal.
  const std::string clipName = free("ORQ_INTERSTAGE_CLIP_DISTANCE");
  const std::string cullName = free("ORQ_INTERSTAGE_CULL_DISTANCE");
  SetBuilder set(services);
  // The writing stage is asked with 2 and the reading stage with 1; the cull-distance set uses 3
  // for stages in the middle. If the second request fails, vertexOut is already filled, so neither
  // output may be used alone.
  if (!set.distanceAttributes(vertex, Stage::Vertex, 2, cullName, clipName, vertexOut)) return false;
  return set.distanceAttributes(geometry, Stage::Geometry, 1, cullName, clipName, geometryOut);
}

bool geometryDistanceLinkageVariants(const Bytes& vertex, const Bytes& geometry, Bytes& vertexOut,
                                     Bytes& geometryOut) {
  return geometryDistanceLinkageVariants(vertex, geometry, vertexOut, geometryOut, builtVariantSetServices());
}

bool cullDistancePipelineVariants(const Bytes& stage, ShaderStage stageKind,
                                  const CullDistancePipeline& pipeline, std::uint32_t primitiveClass,
                                  CullDistanceSet& out, const VariantSetServices& services) {
  // Resets all six containers, so that a stage left empty after success can be told from a
  // rewritten one.
  out = {};
  const std::uint32_t primitive = cullDistancePrimitive(stage, stageKind, pipeline.hull, primitiveClass);
  const bool geometry = stageKind == Stage::Geometry;
  // A geometry shader whose only clip element has mask 0x1 counts one component and stops here,
  // while mask 0x3 counts two and goes on.
  if (!outputs(stage, kSystemValueCullDistance)) {
    // Without cull distances only a geometry stage of its own whose clip
    // distances span several components needs the set.
    if (!geometry || pipeline.hull || pipeline.domain || clipDistanceComponents(stage) <= 1) return false;
  }
  // This check and the next guard the relinking below, which dereferences the vertex shader for
  // every other stage kind and the hull shader for a domain stage.
  if (stageKind != Stage::Vertex && !pipeline.vertex) return false;
  if (stageKind == Stage::Domain && !pipeline.hull) return false;
  // A geometry stage comes with both tessellation stages or with neither, and it must put out
  // triangle strips, which is class 3.
  if (geometry && (bool(pipeline.hull) != bool(pipeline.domain) || primitive != 3)) return false;

  const auto project = services.generated.projectRasterDistanceStages;
  if (!project) return false;
  std::string cullName, clipName;
  std::vector<std::uint32_t> order;
  std::uint32_t count = 0;
  // Rewrites the last stage and the pixel shader and settles the names and row order that all
  // later steps use, so it runs before any relinking. A vertex stage passes no separate vertex
  // container, as it is itself `stage`; likewise the domain shader is passed only when a geometry
  // stage follows it.
  if (!project(stage, stageKind, pipeline.pixel, out.stage, out.pixel, cullName, clipName, order, count,
               false, stageKind == Stage::Vertex ? 2 : 3,
               stageKind == Stage::Vertex ? nullptr : pipeline.vertex, pipeline.hull,
               geometry ? pipeline.domain : nullptr))
    return false;

  SetBuilder set(services);
  // Earlier stages pass the distances on as the same ordinary elements.
  auto relink = [&](const Bytes& container, Stage relinked, std::uint32_t parameter, Bytes& relinkedOut) {
    // Parameter 2 marks the vertex shader, the first stage, whose inputs come from no earlier
    // shader and are not looked at.
    bool const carriesIn = parameter != 2 && carriesDistanceOrRouting(container, kFourCCIsg1);
    // Nothing to pass on counts as success and leaves relinkedOut empty, so the caller keeps that
    // stage as it is.
    if (!carriesIn && !carriesDistanceOrRouting(container, kFourCCOsg1)) return true;
    return set.distanceAttributes(container, relinked, parameter, cullName, clipName, relinkedOut);
  };
  if (stageKind != Stage::Vertex && !relink(*pipeline.vertex, Stage::Vertex, 2, out.vertex)) return false;
  // For a domain stage only the vertex and hull shaders remain to be relinked, since the domain
  // shader has already become out.stage. With a geometry stage the domain shader follows as well.
  if ((stageKind == Stage::Domain || (geometry && pipeline.hull && pipeline.domain)) &&
      !relink(*pipeline.hull, Stage::Hull, 3, out.hull))
    return false;
  if (geometry && pipeline.domain && !relink(*pipeline.domain, Stage::Domain, 3, out.domain)) return false;

  // Generated from the rewritten out.stage and not from `stage`, because the distances must be
  // found there under the chosen names and in the chosen order.
  const bool built = set.geometryStream(out.stage, primitive, cullName, pipeline.pixel, out.geometry,
                                        clipName, &order, nullptr, geometry);
  // Behind a vertex or domain stage the generated geometry stage stays separate, and out.stage and
  // out.geometry are both used.
  if (!geometry || !built) return built;
  // A geometry shader of the pipeline's own is composed with the generated
  // one into a single stage.
  Bytes composed;
  VariantRequest compose = containerVariant(out.stage, Stage::Geometry, ModuleVariant::GeometryCompose);
  // The request points at out.geometry while it runs, so the result goes to `composed` first and
  // is moved over afterwards.
  compose.secondShader = &out.geometry;
  if (!set.request(compose, composed)) return false;
  out.geometry = std::move(composed);
  // Its code is now part of out.geometry; leaving it here would present the caller with two
  // geometry stages.
  out.stage.clear();
  return true;
}

bool cullDistancePipelineVariants(const Bytes& stage, ShaderStage stageKind, const Bytes* vertex,
                                  const Bytes* hull, const Bytes* domain, const Bytes* pixel,
                                  std::uint32_t primitiveClass, Bytes& stageOut, Bytes& geometryOut,
                                  Bytes& pixelOut, Bytes& vertexOut, Bytes& hullOut, Bytes& domainOut) {
  CullDistanceSet set;
  const bool built = cullDistancePipelineVariants(stage, stageKind, {vertex, hull, domain, pixel},
                                                  primitiveClass, set, builtVariantSetServices());
  // Moved out on failure too, so results of an earlier call never linger in the caller's vectors.
  // After false they can hold part of a set and must not be used.
  stageOut = std::move(set.stage);
  geometryOut = std::move(set.geometry);
  pixelOut = std::move(set.pixel);
  vertexOut = std::move(set.vertex);
  hullOut = std::move(set.hull);
  domainOut = std::move(set.domain);
  return built;
}

}  // namespace orq::ddi
