// Pipeline creation: the runtime's arguments checked and translated into the
// pipeline description and the captured pipeline, handed to the publisher
// of their kind, and the resulting host pipeline owned by the runtime's
// pipeline object.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-shaders-library.h"
#include "driver/ddi/ddi-shaders-objects.h"
#include "driver/ddi/ddi-shaders-pipeline.h"
#include "driver/ddi/ddi-shaders-publish.h"
#include "driver/ddi/ddi-shaders-root.h"
#include "driver/ddi/ddi-shaders-state.h"
#include "driver/shader/shader-runtime-cache.h"
#include "protocol/pipeline-validity.h"

namespace orq::ddi {
namespace {

// Both creation functions run createImpl within a shader cache scope. It takes one of three
// routes: compute, graphics from the arguments, or a whole pipeline from a library entry. Each
// route checks its input before publishing, so a call rejected by these checks has published
// nothing, and each ends in ownPipeline, which constructs the Pipeline in the runtime's storage.
// The host handle has one owner from then on: the Pipeline itself or, for hull-shader pipelines
// that may need patch variants, the shared PatchPipelineState. Creation errors are returned, while
// failed releases in the destructors go to the device's setError.
constexpr std::uint32_t kDdiPipelineFlags = kPipelineDynamicDepthBias | kPipelineDynamicStripCut;
constexpr std::uint32_t kMaxRenderTargets = 8;
constexpr std::uint32_t kMaxViews = 4;
constexpr std::uint32_t kMaxLogicOp = 15;
constexpr std::uint32_t kSystemValueUndefined = 0;
constexpr std::uint32_t kSystemValueTarget = 64;
constexpr std::uint32_t kWrittenTargetsKnown = 0x80000000;

// Null comes back both for a null handle and for another device's object, so a caller with an
// optional handle must test the handle too. The type is not checked: the handle must really point
// to a T.
template <class T>
const T* owned(Device* device, void* handle) {
  const auto* object = static_cast<const T*>(handle);
  return object && object->device == device ? object : nullptr;
}

// The graphics stages a pipeline may name, with their argument fields.
struct StageHandle {
  ShaderStage stage;
  void* CreatePipelineArgs0075::*field;
};
// Compute is absent because createImpl handles it before any graphics stage is looked at.
constexpr StageHandle kGraphicsStages[] = {
    {ShaderStage::Vertex, &CreatePipelineArgs0075::vertexShader},
    {ShaderStage::Pixel, &CreatePipelineArgs0075::pixelShader},
    {ShaderStage::Geometry, &CreatePipelineArgs0075::geometryShader},
    {ShaderStage::Hull, &CreatePipelineArgs0075::hullShader},
    {ShaderStage::Domain, &CreatePipelineArgs0075::domainShader},
    {ShaderStage::Mesh, &CreatePipelineArgs0075::meshShader},
    {ShaderStage::Amplification, &CreatePipelineArgs0075::amplificationShader},
};

// Each named shader belongs to the device, has the stage of its slot and
// code, or is a stream-output geometry shader with a declaration.
HRESULT graphicsShaders(Device* device, const CreatePipelineArgs0075& args,
                        const Shader* (&shaders)[kStageSlots]) {
  for (const StageHandle& slot : kGraphicsStages) {
    void* handle = args.*slot.field;
    if (!handle) continue;
    const Shader* shader = owned<Shader>(device, handle);
    if (!shader || shader->stage != slot.stage) return E_INVALIDARG;
    const bool streamOutputOnly = slot.stage == ShaderStage::Geometry && shader->streamOutputOnly &&
                                  shader->streamOutput.entryCount != 0;
    if (shader->dxil.empty() && !streamOutputOnly) return E_INVALIDARG;
    // Only named stages are written, so the caller must pass an array of nulls.
    shaders[std::size_t(slot.stage)] = shader;
  }
  auto has = [&](ShaderStage stage) { return shaders[std::size_t(stage)] != nullptr; };
  // Exactly one of vertex and mesh shader is needed: this rejects both together as well as
  // neither.
  if (has(ShaderStage::Vertex) == has(ShaderStage::Mesh)) return E_INVALIDARG;
  // Hull and domain shader come as a pair or not at all.
  if (has(ShaderStage::Hull) != has(ShaderStage::Domain)) return E_INVALIDARG;
  // A mesh shader replaces the whole vertex front end, so the tessellation stages, the geometry
  // shader and an input layout are refused beside it.
  if (has(ShaderStage::Mesh) &&
      (has(ShaderStage::Domain) || has(ShaderStage::Hull) || has(ShaderStage::Geometry) || args.inputLayout))
    return E_INVALIDARG;
  if (has(ShaderStage::Amplification) && !has(ShaderStage::Mesh)) return E_INVALIDARG;
  return S_OK;
}

// One bit per render target the pixel shader writes, with the top bit set to show that the mask is
// known. Outputs to registers 0 and 2 give 0x80000005. A signature that writes no target gives
// 0x80000000, which stays distinct from the 0 returned when there is no pixel shader or no
// signature.
std::uint32_t writtenTargets(const Shader* pixel) {
  if (!pixel || pixel->signatureCount == 0) return 0;
  std::uint32_t mask = kWrittenTargetsKnown;
  for (std::uint32_t i = 0; i < pixel->signatureCount; ++i) {
    const ShaderOutputWire& output = pixel->signature[i];
    if (output.registerIndex <= 7 && output.componentMask != 0 &&
        (output.systemValue == kSystemValueUndefined || output.systemValue == kSystemValueTarget))
      mask |= 1u << output.registerIndex;
  }
  return mask;
}

// Without independent blending, target 0 speaks for all render targets. An enabled logic operation
// is refused together with independent blending or with blending on the same target, and its code
// must not exceed 15. Unused targets are not looked at.
bool validLogicOps(const GraphicsPipelineDescription& d) {
  for (std::uint32_t i = 0; i < d.renderTargetCount; ++i) {
    const BlendTargetWire& target = d.blendTargets[d.independentBlend ? i : 0];
    if (!target.logicOpEnable) continue;
    if (d.independentBlend || target.blendEnable || target.logicOp > kMaxLogicOp) return false;
  }
  return true;
}

// A state object's block written over the description's fields from first.
template <class Block>
void writeBlock(std::uint32_t* first, const Block& block) {
  static_assert(std::is_trivially_copyable_v<Block>);
  // Writes past the first field on purpose, covering as many fields as the block has. This holds
  // only while the block and the description share one layout, which the static_asserts in
  // fillDescription help to keep.
  std::memcpy(first, &block, sizeof block);
}

// The description's fixed-function part from the arguments and the state
// objects; shader handles stay zero.
HRESULT fillDescription(Device* device, const CreatePipelineArgs0075& args, std::uint32_t flags,
                        const Shader* const (&shaders)[kStageSlots], const RootSignature& rootSignature,
                        GraphicsPipelineDescription& d) {
  const auto* blend = owned<BlendState>(device, args.blendState);
  const auto* depth = owned<DepthStencilState>(device, args.depthStencilState);
  const auto* rasterizer = owned<RasterizerState>(device, args.rasterizerState);
  const auto* layout = owned<InputLayout>(device, args.inputLayout);
  // The three state objects are required. The input layout may be missing, but a handle that is
  // given must belong to this device.
  if (!blend || !depth || !rasterizer || (args.inputLayout && !layout)) return E_INVALIDARG;
  // Must precede the copy of the formats, which takes its length from this count.
  if (args.renderTargetCount > kMaxRenderTargets) return E_INVALIDARG;

  // Starting from zero leaves unused targets, input elements and the stream-output part cleared,
  // whatever the caller's variable held.
  d = {};
  d.rootSignature = rootSignature.hostHandle;
  d.topologyType = args.topologyType;
  d.stripCut = args.stripCut;
  d.sampleCount = args.sampleCount;
  d.sampleQuality = args.sampleQuality;
  d.sampleMask = args.sampleMask;
  d.renderTargetCount = args.renderTargetCount;
  std::copy_n(args.renderTargetFormats, args.renderTargetCount, d.renderTargetFormats);
  d.depthStencilFormat = args.depthStencilFormat;
  static_assert(offsetof(GraphicsPipelineDescription, blendTargets) -
                    offsetof(GraphicsPipelineDescription, alphaToCoverage) ==
                offsetof(BlendBlock, targets));
  writeBlock(&d.alphaToCoverage, blend->block);
  d.writtenTargets = writtenTargets(shaders[std::size_t(ShaderStage::Pixel)]);
  // Both checks read the description, so they must follow the target count, the blend block and
  // the written-target mask.
  if (!validDualSourceTargets(d) || !validLogicOps(d)) return E_INVALIDARG;

  // The depth-stencil block has to end exactly where the rasterizer fields begin, and the
  // rasterizer block where the input elements begin. A field added on one side only would make the
  // copies below spill into their neighbours or leave a gap.
  static_assert(offsetof(GraphicsPipelineDescription, fillMode) -
                    offsetof(GraphicsPipelineDescription, depthEnable) ==
                sizeof(DepthStencilBlock));
  static_assert(offsetof(GraphicsPipelineDescription, inputElements) -
                    offsetof(GraphicsPipelineDescription, fillMode) ==
                sizeof(RasterizerBlock));
  writeBlock(&d.depthEnable, depth->block);
  writeBlock(&d.fillMode, rasterizer->block);
  d.flags = flags;
  d.depthBiasIsFloat = rasterizer->depthBiasIsFloat;

  if (const Shader* geometry = shaders[std::size_t(ShaderStage::Geometry)];
      geometry && geometry->streamOutput.entryCount != 0) {
    const Shader* source = geometry;
    // A geometry shader without code has no signature of its own, so the outputs come from the
    // stage that feeds it: the domain shader when there is tessellation, otherwise the vertex
    // shader.
    if (geometry->streamOutputOnly) {
      source = shaders[std::size_t(ShaderStage::Domain)];
      if (!source) source = shaders[std::size_t(ShaderStage::Vertex)];
      if (!source) return E_INVALIDARG;
    }
    d.streamOutput = geometry->streamOutput;
    // packStreamOutput leaves the signature part empty, so it is filled in the description's copy,
    // after the declaration has been assigned.
    d.streamOutput.signatureCount = source->signatureCount;
    std::copy(std::begin(source->signature), std::end(source->signature), d.streamOutput.signature);
  }
  if (layout) {
    d.inputElementCount = layout->count;
    std::copy(std::begin(layout->elements), std::end(layout->elements), d.inputElements);
  }
  return S_OK;
}

HRESULT viewInstancing(Device* device, const ViewInstancingArgs& args, ViewInstancingWire& out) {
  out = {};
  // A view count of 0 succeeds before the capability test, so ordinary pipelines do not depend on
  // host support.
  if (args.viewCount == 0) return S_OK;
  if (!holds(device->transport.capabilitiesA(), kCapAViewInstancing)) return E_NOTIMPL;
  // One to four views with a location array, and flags of 0 or 1.
  if (args.viewCount > kMaxViews || !args.locations || args.flags >= 2) return E_INVALIDARG;
  out.viewCount = args.viewCount;
  out.flags = args.flags;
  for (std::uint32_t i = 0; i < args.viewCount; ++i)
    out.locations[i] = {args.locations[i].viewportArrayIndex, args.locations[i].renderTargetArrayIndex};
  return S_OK;
}

// Publishes a graphics description with the shaders of a captured pipeline.
HRESULT publishGraphics(const Publisher& publisher, GraphicsPipelineDescription description,
                        const RootSignature& rootSignature, const CachedPipeline& cached,
                        std::uint64_t& host) {
  // The description was passed by value, so nothing a publisher writes into it reaches the
  // captured one.
  if (cached.viewInstancing.viewCount != 0)
    return publishViewInstancedPipeline(publisher, description, rootSignature, cached, host);
  return publishGraphicsPipeline(publisher, description, rootSignature, cached.shaders, host);
}

HRESULT createFromLibrary(const Publisher& publisher, const RootSignature& rootSignature,
                          std::shared_ptr<const CachedPipeline> entry, Pipeline* pipeline) {
  // The entry was captured with a particular root signature; the one given now must have the same
  // blob.
  if (entry->rootSignature != rootSignature.blob) return E_INVALIDARG;
  std::uint64_t host = 0;
  HRESULT hr;
  if (entry->kind == PipelineKind::kCompute) {
    hr = publishComputePipeline(publisher, entry->shader(ShaderStage::Compute).dxil, rootSignature, host);
  } else {
    GraphicsPipelineDescription description = entry->description;
    // The copy is given the live handle of the caller's root signature, since the entry may have
    // been captured with another root signature object.
    description.rootSignature = rootSignature.hostHandle;
    hr = publishGraphics(publisher, description, rootSignature, *entry, host);
  }
  if (FAILED(hr)) return hr;
  // The library entry itself becomes the pipeline's captured state, shared rather than rebuilt.
  return ownPipeline(publisher.device, host, std::move(entry), rootSignature.hostFeatures, publisher.variants,
                     pipeline);
}

HRESULT createImpl(Device* device, const CreatePipelineArgs0075& args, Pipeline* pipeline,
                   std::uint32_t flags, const PipelineVariants& variants) {
  const auto* rootSignature = owned<RootSignature>(device, args.rootSignature);
  // A root signature without a host handle has nothing the host pipeline could refer to.
  if (!rootSignature || rootSignature->hostHandle == 0) return E_INVALIDARG;
  const Publisher publisher{*device, variants};

  auto cached = std::make_shared<CachedPipeline>();
  cached->rootSignature = rootSignature->blob;
  std::shared_ptr<const CachedPipeline> entry = lookupCachedPipeline(device, args.library);
  // The lookup also answers null when no library is named, so null is an error only if one was.
  if (args.library.library && !entry) return E_INVALIDARG;

  // A compute shader decides the kind at once; the graphics arguments are not read.
  if (args.computeShader) {
    const auto* compute = owned<Shader>(device, args.computeShader);
    if (!compute || compute->stage != ShaderStage::Compute || compute->dxil.empty()) return E_INVALIDARG;
    cached->kind = PipelineKind::kCompute;
    cached->shaders[std::size_t(ShaderStage::Compute)] = captureShader(compute);
    // When shaders and a library entry are both given, the entry serves only as a check: the
    // arguments must describe the same pipeline, and the pipeline is then published from them.
    if (entry && !samePipeline(*entry, *cached)) return E_INVALIDARG;
    std::uint64_t host = 0;
    HRESULT hr = publishComputePipeline(publisher, compute->dxil, *rootSignature, host);
    if (FAILED(hr)) return hr;
    return ownPipeline(*device, host, std::move(cached), rootSignature->hostFeatures, variants, pipeline);
  }
  // With neither vertex nor mesh shader named, the entry supplies the whole pipeline and the other
  // graphics arguments are ignored. Without an entry the same arguments go on to graphicsShaders,
  // which refuses them.
  if (entry && !args.vertexShader && !args.meshShader)
    return createFromLibrary(publisher, *rootSignature, std::move(entry), pipeline);

  const Shader* shaders[kStageSlots] = {};
  if (HRESULT hr = graphicsShaders(device, args, shaders); FAILED(hr)) return hr;
  if (HRESULT hr = viewInstancing(device, args.viewInstancing, cached->viewInstancing); FAILED(hr)) return hr;
  GraphicsPipelineDescription description;
  if (HRESULT hr = fillDescription(device, args, flags, shaders, *rootSignature, description); FAILED(hr))
    return hr;
  cached->description = description;
  // Clears everything ahead of topologyType in the captured copy only. The local description keeps
  // its values for publishing.
  std::memset(&cached->description, 0, offsetof(GraphicsPipelineDescription, topologyType));
  for (std::size_t s = 0; s < kStageSlots; ++s) cached->shaders[s] = captureShader(shaders[s]);
  // Compared once the capture is complete and before publishing, so that a mismatch creates
  // nothing on the host.
  if (entry && !samePipeline(*entry, *cached)) return E_INVALIDARG;

  std::uint64_t host = 0;
  if (HRESULT hr = publishGraphics(publisher, description, *rootSignature, *cached, host); FAILED(hr))
    return hr;
  return ownPipeline(*device, host, std::move(cached), rootSignature->hostFeatures, variants, pipeline);
}

SIZE_T pipelineSizeFor(Device* device, const void* args) {
  return device && args ? kPipelineBytes : 0;
}

}  // namespace

// A stage without a shader gives a default capture, so the array can be filled for every slot.
// Device and stage are not recorded; the slot tells the stage.
CachedShader captureShader(const Shader* shader) {
  CachedShader captured;
  if (!shader) return captured;
  captured.present = 1;
  captured.streamOutputOnly = shader->streamOutputOnly;
  captured.signatureCount = shader->signatureCount;
  std::copy(std::begin(shader->signature), std::end(shader->signature), captured.signature);
  captured.streamOutput = shader->streamOutput;
  captured.dxil = shader->dxil;
  return captured;
}

// Takes over the host handle, and releases it if the patch state cannot be allocated. The variants
// are kept by address in the patch state and must outlive it.
HRESULT ownPipeline(Device& device, std::uint64_t hostHandle, std::shared_ptr<const CachedPipeline> cached,
                    std::uint32_t rootFeatures, const PipelineVariants& variants, Pipeline* pipeline) {
  std::shared_ptr<PatchPipelineState> patch;
  const CachedShader& hull = cached->shader(ShaderStage::Hull);
  if (cached->kind == PipelineKind::kGraphics && hull.present) {
    const std::uint32_t count = variants.hullInputCount(hull.dxil);
    // A count of 0 leaves the pipeline without patch state, so its draws never build hull
    // variants.
    if (count != 0) {
      try {
        patch = std::make_shared<PatchPipelineState>();
      } catch (const std::bad_alloc&) {
        // No object owns the handle yet, so it must be released here or it would leak.
        device.transport.release(hostHandle);
        return E_OUTOFMEMORY;
      }
      patch->device = &device;
      patch->hostPipeline = hostHandle;
      patch->cached = cached;
      patch->hullInputCount = count;
      patch->rootFeatures = rootFeatures;
      patch->variants = &variants;
    }
  }
  // Constructed last, so the storage holds no Pipeline when the allocation above has failed.
  auto* object = new (pipeline) Pipeline;
  object->device = &device;
  object->hostHandle = hostHandle;
  object->cached = std::move(cached);
  object->patch = std::move(patch);
  return S_OK;
}

// With a patch state the handle is not released here. Recordings share that state and may still
// need the host pipeline after the runtime has destroyed this object.
Pipeline::~Pipeline() {
  if (hostHandle != 0 && !patch) {
    const HRESULT hr = device->transport.release(hostHandle);
    if (FAILED(hr)) device->setError(hr);
  }
}

// Runs when the last holder lets go, be it the Pipeline or a recording. The device must still
// exist then, as it is reached through a plain pointer.
PatchPipelineState::~PatchPipelineState() {
  if (hostPipeline == 0) return;
  const HRESULT hr = device->transport.release(hostPipeline);
  if (FAILED(hr)) device->setError(hr);
}

// Accepts no flags but the dynamic depth-bias and dynamic strip-cut bits, and a node mask of 0 or
// 1.
HRESULT createPipelineImpl(Device* device, const CreatePipelineArgs0075* args, void* pipeline,
                           std::uint32_t flags, const PipelineVariants& variants) {
  if (!device || !args || !pipeline || (flags & ~kDdiPipelineFlags) || args->nodeMask >= 2)
    return E_INVALIDARG;
  return createImpl(device, *args, static_cast<Pipeline*>(pipeline), flags, variants);
}

SIZE_T pipelineSize(Device* device, const void* args) {
  return pipelineSizeFor(device, args);
}

SIZE_T pipelineSize99(Device* device, const void* args) {
  return pipelineSizeFor(device, args);
}

namespace {

// The device's persistent shader cache for one pipeline creation.
template <class Create>
HRESULT withShaderCache(Device* device, void* runtimePipeline, Create&& create) {
  // Without a device there is no cache to open; the creation still runs, so that
  // createPipelineImpl answers E_INVALIDARG.
  if (!device) return create();
  const RuntimeShaderCacheDevice cache = device->shaderCache();
  // The scope points at the local cache, so the cache is declared first and destroyed last. Both
  // last until the creation has returned.
  RuntimeShaderCacheScope scope(&cache, runtimePipeline);
  return create();
}

}  // namespace

HRESULT createPipeline(Device* device, const void* args, void* pipeline, void* runtimePipeline) {
  return withShaderCache(device, runtimePipeline, [&] {
    return createPipelineImpl(device, static_cast<const CreatePipelineArgs0075*>(args), pipeline, 0,
                              builtPipelineVariants());
  });
}

HRESULT createPipeline99(Device* device, const void* args, void* pipeline, void* runtimePipeline) {
  return withShaderCache(device, runtimePipeline, [&] {
    const auto* args99 = static_cast<const CreatePipelineArgs0099*>(args);
    // The newer arguments are passed on as the older type, with only their flags read here. Null
    // arguments must get through this line, as they are refused further down.
    return createPipelineImpl(device, args99, pipeline, args99 ? args99->flags : 0, builtPipelineVariants());
  });
}

// Runs the destructor only; the memory stays the runtime's. Null and another device's pipeline are
// ignored.
void destroyPipeline(Device* device, void* handle) {
  auto* pipeline = static_cast<Pipeline*>(handle);
  if (!device || !pipeline || pipeline->device != device) return;
  pipeline->~Pipeline();
}

}  // namespace orq::ddi
