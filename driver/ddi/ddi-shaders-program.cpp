// Generic programs: a state object's set of shaders and pipeline
// subobjects turned into the arguments of an ordinary pipeline creation.
#include <algorithm>
#include <bitset>
#include <memory>
#include <new>

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-shaders-objects.h"
#include "driver/ddi/ddi-shaders-pipeline.h"
#include "driver/ddi/ddi-shaders-program.h"
#include "driver/ddi/ddi-shaders-root.h"
#include "driver/ddi/ddi-shaders-state.h"

namespace orq::ddi {
namespace {

// Builds one pipeline from an array of shaders indexed by stage and a list of typed subobjects.
// The subobjects are read first, into a state that starts from defaults. The shaders and the
// fixed-function state then become temporary driver objects, and an argument record points at them
// while createPipelineImpl runs. Compute programs take a shorter path that accepts no subobjects
// and makes no fixed-function objects. The finished pipeline reaches the caller as a shared
// pointer whose deleter matches the raw allocation made here.
struct FreeMemory {
  void operator()(void* memory) const { ::operator delete(memory); }
};

constexpr std::uint32_t kMaxRenderTargets = 8;
constexpr std::uint32_t kMaxShaderBytes = 0xFFFFFFFF;

// What the subobjects give, with the defaults of a program that names none.
struct ProgramState {
  BlendDescription blend{};
  RasterizerDescription0010 rasterizer{};
  DepthStencilDescription0095 depthStencil{};
  // Tells a depth-stencil description the program supplied from the defaults, which buildProgram
  // may still adjust.
  bool depthStencilGiven = false;
  // This and streamOutput point into the caller's descriptions, which must stay alive until
  // buildProgram returns.
  const ProgramInputLayout* inputLayout = nullptr;
  const ProgramStreamOutput* streamOutput = nullptr;
  CreatePipelineArgs0075 args{};
  std::uint32_t flags = 0;

  // Sets just the defaults that differ from zero. A subobject later replaces its whole
  // description, so these values never fill gaps in one that was supplied.
  ProgramState() {
    for (RenderTargetBlend& target : blend.targets) target = {FALSE, FALSE, 2, 1, 1, 2, 1, 1, 4, 15};
    rasterizer.fillMode = 3;
    rasterizer.cullMode = 3;
    rasterizer.depthClipEnable = TRUE;
    rasterizer.scissorEnable = TRUE;
    depthStencil.depthEnable = TRUE;
    depthStencil.depthWriteMask = 1;
    depthStencil.depthFunction = 2;
    for (StencilFace0095* face : {&depthStencil.front, &depthStencil.back})
      *face = {{1, 1, 1, 8}, 0xFF, 0xFF};
    args.sampleMask = 0xFFFFFFFF;
    args.sampleCount = 1;
  }
};

// Unchecked cast: the subobject's type must match T, and its description must be non-null, which
// buildProgram tests before any read.
template <class T>
const T& as(const ProgramSubobject& subobject) {
  return *static_cast<const T*>(subobject.description);
}

// Stores one subobject in the state. No case depends on what another has stored, so subobjects may
// come in any order.
HRESULT readSubobject(const ProgramSubobject& subobject, RootSignature* rootSignature, ProgramState& state) {
  CreatePipelineArgs0075& args = state.args;
  switch (subobject.type) {
    // Replaces nothing: the subobject must name the very root signature passed alongside the
    // program, compared by pointer.
    case kSubobjectGlobalRootSignature:
      return as<ProgramRootSignature>(subobject).rootSignature == rootSignature ? S_OK : E_INVALIDARG;
    case kSubobjectStreamOutput:
      state.streamOutput = &as<ProgramStreamOutput>(subobject);
      return S_OK;
    case kSubobjectBlend:
      state.blend = as<BlendDescription>(subobject);
      return S_OK;
    case kSubobjectSampleMask:
      args.sampleMask = as<UINT>(subobject);
      return S_OK;
    case kSubobjectRasterizer:
      state.rasterizer = as<RasterizerDescription0010>(subobject);
      return S_OK;
    case kSubobjectDepthStencil:
      state.depthStencil = as<DepthStencilDescription0095>(subobject);
      state.depthStencilGiven = true;
      return S_OK;
    case kSubobjectInputLayout: {
      const auto& layout = as<ProgramInputLayout>(subobject);
      // A count of zero passes even with null elements; buildProgram then treats it as no input
      // layout.
      if (layout.count > kMaxInputElements || (layout.count && !layout.elements)) return E_INVALIDARG;
      state.inputLayout = &layout;
      return S_OK;
    }
    case kSubobjectStripCut:
      args.stripCut = as<UINT>(subobject);
      return S_OK;
    case kSubobjectTopologyType:
      args.topologyType = as<UINT>(subobject);
      return S_OK;
    case kSubobjectRenderTargets: {
      const auto& targets = as<ProgramRenderTargets>(subobject);
      if (targets.count > kMaxRenderTargets) return E_INVALIDARG;
      args.renderTargetCount = targets.count;
      // Copies all eight formats whatever the count is, so with a count of 3 entries 3 to 7 are
      // still read and must be readable.
      std::copy_n(targets.formats, kMaxRenderTargets, args.renderTargetFormats);
      return S_OK;
    }
    case kSubobjectDepthStencilFormat:
      args.depthStencilFormat = as<UINT>(subobject);
      return S_OK;
    case kSubobjectSampleDescription:
      args.sampleCount = as<ProgramSampleDescription>(subobject).count;
      args.sampleQuality = as<ProgramSampleDescription>(subobject).quality;
      return S_OK;
    case kSubobjectFlags:
      state.flags = as<UINT>(subobject);
      return S_OK;
    case kSubobjectViewInstancing:
      args.viewInstancing = as<ViewInstancingArgs>(subobject);
      return S_OK;
    default:
      // Reached by types within the accepted range that have no case here.
      return E_NOTIMPL;
  }
}

// The temporary objects pipeline creation reads; everything it keeps lives
// on in the captured pipeline.
struct ProgramObjects {
  Shader shaders[kStageSlots];
  // Marks the slots that go into the arguments. The given shaders alone do not decide this, since
  // stream output can fill the geometry slot without one.
  bool present[kStageSlots] = {};
  InputLayout inputLayout;
  BlendState blend;
  RasterizerState rasterizer;
  DepthStencilState depthStencil;
};

// Validates the program, builds the temporaries and creates the pipeline. The output is assigned
// at the very end, so every earlier return leaves it untouched.
HRESULT buildProgram(Device* device, const GenericProgramDescription& program,
                     const ProgramShader* const (&shaders)[kStageSlots], RootSignature* rootSignature,
                     std::uint32_t nodeMask, std::shared_ptr<Pipeline>& out) {
  if (program.subobjectCount && !program.subobjects) return E_INVALIDARG;
  const bool compute = shaders[std::size_t(ShaderStage::Compute)] != nullptr;
  // A compute shader excludes every other stage and any subobject, so the state keeps its defaults
  // from here on.
  if (compute) {
    for (std::size_t s = 0; s < kStageSlots; ++s)
      if (shaders[s] && s != std::size_t(ShaderStage::Compute)) return E_INVALIDARG;
    if (program.subobjectCount) return E_INVALIDARG;
  }
  ProgramState state;
  std::bitset<kLastSubobjectType + 1> seen;
  for (std::uint32_t i = 0; i < program.subobjectCount; ++i) {
    const ProgramSubobject* subobject = program.subobjects[i];
    // The range test must precede the lookup, because seen has no bit beyond kLastSubobjectType. A
    // repeated type is an error; the last one does not win.
    if (!subobject || !subobject->description || subobject->type > kLastSubobjectType ||
        seen[subobject->type])
      return E_INVALIDARG;
    seen[subobject->type] = true;
    if (HRESULT hr = readSubobject(*subobject, rootSignature, state); FAILED(hr)) return hr;
  }

  // Must outlive the createPipelineImpl call, because the arguments hold raw pointers into it.
  auto objects = std::make_unique<ProgramObjects>();
  // Indexed by stage: entry s must be the argument field for ShaderStage(s), so this order has to
  // follow the enumeration.
  void* CreatePipelineArgs0075::*fields[kStageSlots] = {
      &CreatePipelineArgs0075::vertexShader,  &CreatePipelineArgs0075::pixelShader,
      &CreatePipelineArgs0075::computeShader, &CreatePipelineArgs0075::geometryShader,
      &CreatePipelineArgs0075::hullShader,    &CreatePipelineArgs0075::domainShader,
      &CreatePipelineArgs0075::meshShader,    &CreatePipelineArgs0075::amplificationShader};
  for (std::size_t s = 0; s < kStageSlots; ++s) {
    const ProgramShader* given = shaders[s];
    if (!given) continue;
    // The shader must declare the stage of the slot it sits in. The output count is bounded before
    // the copy into the signature array below.
    if (given->stage != s || given->dxil.empty() || given->dxil.size() > kMaxShaderBytes ||
        given->outputs.size() > kMaxSignatureEntries)
      return E_INVALIDARG;
    Shader& shader = objects->shaders[s];
    shader.device = device;
    shader.stage = ShaderStage(s);
    shader.dxil = given->dxil;
    shader.signatureCount = std::uint32_t(given->outputs.size());
    std::copy(given->outputs.begin(), given->outputs.end(), shader.signature);
    objects->present[s] = true;
  }
  if (state.streamOutput && state.streamOutput->entryCount != 0) {
    const std::size_t g = std::size_t(ShaderStage::Geometry);
    Shader& geometry = objects->shaders[g];
    if (!objects->present[g]) {
      geometry.device = device;
      geometry.stage = ShaderStage::Geometry;
      geometry.streamOutputOnly = 1;
      objects->present[g] = true;
    }
    const ProgramStreamOutput& so = *state.streamOutput;
    if (!packStreamOutput(so.entries, so.entryCount, so.strides, so.strideCount, so.rasterizedStream,
                          geometry.streamOutput))
      return E_INVALIDARG;
  }
  for (std::size_t s = 0; s < kStageSlots; ++s)
    if (objects->present[s]) state.args.*fields[s] = &objects->shaders[s];

  CreatePipelineArgs0075& args = state.args;
  args.rootSignature = rootSignature;
  args.nodeMask = nodeMask;
  args.library = {};
  if (!compute) {
    if (state.inputLayout && state.inputLayout->count) {
      objects->inputLayout.device = device;
      // The cast requires the layout's elements to match InputElementWire field for field.
      fillInputLayout(objects->inputLayout,
                      reinterpret_cast<const InputElementWire*>(state.inputLayout->elements),
                      state.inputLayout->count);
      args.inputLayout = &objects->inputLayout;
    }
    objects->blend.device = device;
    fillBlendState(objects->blend, state.blend);
    // Waits until all subobjects are read, since the format may come in any position. With neither
    // a description nor a format, the default depth test is turned off; a supplied description is
    // kept even when the format is unknown.
    if (!state.depthStencilGiven && args.depthStencilFormat == DXGI_FORMAT_UNKNOWN)
      state.depthStencil.depthEnable = FALSE;
    const DepthStencilDescription0095& ds = state.depthStencil;
    // Initialised by position, so the values must follow the field order of DepthStencilState.
    // Each pair of front and back masks is folded into one encoded value.
    objects->depthStencil = {device,
                             {ds.depthEnable != 0,
                              ds.depthWriteMask,
                              ds.depthFunction,
                              ds.stencilEnable != 0,
                              ds.frontStencilEnable != 0,
                              ds.backStencilEnable != 0,
                              encodeStencilMask(ds.front.readMask, ds.back.readMask),
                              encodeStencilMask(ds.front.writeMask, ds.back.writeMask),
                              ds.depthBoundsTest != 0,
                              {ds.front.operations.failOp, ds.front.operations.depthFailOp,
                               ds.front.operations.passOp, ds.front.operations.function},
                              {ds.back.operations.failOp, ds.back.operations.depthFailOp,
                               ds.back.operations.passOp, ds.back.operations.function}}};
    const RasterizerDescription0010& r = state.rasterizer;
    // Also positional. The depth bias is carried as its 32-bit pattern, so -1 becomes 0xFFFFFFFF.
    objects->rasterizer = {
        device,
        {r.fillMode, r.cullMode, r.frontCounterClockwise != 0, std::uint32_t(r.depthBias), r.depthBiasClamp,
         r.slopeScaledDepthBias, r.depthClipEnable != 0, r.scissorEnable != 0, r.multisampleEnable != 0,
         r.antialiasedLineEnable != 0, r.forcedSampleCount, r.conservativeMode},
        0};
    args.blendState = &objects->blend;
    args.depthStencilState = &objects->depthStencil;
    args.rasterizerState = &objects->rasterizer;
  }

  // The memory goes back unless the pipeline is made, whether the creation
  // fails or throws.
  std::unique_ptr<void, FreeMemory> memory(::operator new(sizeof(Pipeline)));
  // Success must mean a Pipeline was constructed in this memory, because the deleter below runs
  // its destructor. On failure just the raw bytes are freed.
  if (HRESULT hr = createPipelineImpl(device, &args, memory.get(), state.flags, builtPipelineVariants());
      FAILED(hr))
    return hr;
  // Ownership passes to the shared pointer; if allocating its control block throws, the deleter
  // still runs on the pipeline.
  out = std::shared_ptr<Pipeline>(static_cast<Pipeline*>(memory.release()), [](Pipeline* pipeline) {
    pipeline->~Pipeline();
    ::operator delete(pipeline);
  });
  return S_OK;
}

}  // namespace

// Clears the output before anything else, so a caller never keeps an earlier pipeline after a
// failure.
HRESULT createGenericProgramPipeline(Device* device, const GenericProgramDescription& program,
                                     const ProgramShader* const (&shaders)[kStageSlots],
                                     RootSignature* rootSignature, std::uint32_t nodeMask,
                                     std::shared_ptr<Pipeline>& out) {
  out.reset();
  if (!device) return E_INVALIDARG;
  return buildProgram(device, program, shaders, rootSignature, nodeMask, out);
}

}  // namespace orq::ddi
