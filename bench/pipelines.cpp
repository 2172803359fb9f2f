// Pipeline costs: a graphics pipeline created through the ladder against
// the simulated host beside the bare host calls it makes; the patch check
// before a draw, with and without a patch state, beside the draw record
// alone; 64 root constants beside 64 bare constant records.
#include <benchmark/benchmark.h>

#include "bench/bench-support.h"

#include <cstring>
#include <memory>
#include <vector>

#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-shaders-objects.h"
#include "driver/ddi/ddi-shaders-patch.h"
#include "driver/ddi/ddi-shaders-pipeline.h"
#include "driver/ddi/ddi-shaders-root.h"
#include "sim/host/host-service.h"
#include "sim/runtime/runtime-harness.h"

namespace {

using namespace orq;
using namespace orq::ddi;

// Thirteen words make the 52 bytes copied, the same figure as in word 6. Only word 11 varies, so
// each seed gives different shader code.
Bytes container(std::uint32_t seed) {
  const std::uint32_t words[13] = {0x43425844, 0, 0, 0, 0, 0, 52, 1, 36, 0x4C495844, 8, seed, 0};
  return Bytes(reinterpret_cast<const std::uint8_t*>(words),
               reinterpret_cast<const std::uint8_t*>(words) + 52);
}

// Variants as the driver builds them, with a hull shader that declares three
// control points, so that pipelines with one get a patch state.
class PatchedVariants : public PipelineVariants {
 public:
  std::uint32_t hullInputCount(const Bytes&) const override { return 3; }
};

// The driver opened once on the simulated host, with the objects the benchmarks share. args
// describes a plain vertex and pixel pipeline; patchPipeline adds hull and domain shaders. A
// failed step that is checked here aborts, since no figure would mean anything without it.
struct Stack {
  std::shared_ptr<sim::HostService> host = std::make_shared<sim::HostService>();
  sim::RuntimeHarness harness;
  Device* device = nullptr;
  Bytes vertexCode = container(1), pixelCode = container(2), hullCode = container(3),
        domainCode = container(4);
  CreatePipelineArgs0099 args{};
  PatchedVariants patched;
  Pipeline* patchPipeline = nullptr;

  template <class T>
  T* object(SIZE_T size) {
    return static_cast<T*>(harness.allocateObject(size));
  }
  // The create function fills memory that the caller supplies, and the address of that memory is
  // what the pipeline arguments take as the shader.
  void* shader(void (*create)(Device*, const void*, void*), const Bytes& code) {
    CreateShaderArgs shaderArgs{};
    shaderArgs.shaderCode = reinterpret_cast<const UINT*>(code.data());
    void* memory = harness.allocateObject(kShaderBytes);
    create(device, &shaderArgs, memory);
    return memory;
  }

  Stack() {
    // The kernel is reset and given this host before the adapter is opened, so that opening it and
    // creating the device already meet the configured host.
    sim::kernel().reset();
    host->setLogging(false);
    host->setCapabilities(kRequiredCapabilitiesA | 0x400, kRequiredCapabilitiesB);
    sim::kernel().setHostModel(host);
    sim::RuntimeDevice* runtimeDevice = nullptr;
    if (FAILED(harness.open(&openAdapter)) || FAILED(harness.createDevice(101, runtimeDevice))) std::abort();
    device = static_cast<Device*>(runtimeDevice->memory);

    const RootSignatureDescription11 empty{};
    CreateRootSignatureArgs rootArgs{kRootSignatureVersion11, {&empty}, 0};
    void* root = harness.allocateObject(sizeof(RootSignature));
    if (FAILED(createRootSignature(device, &rootArgs, root))) std::abort();
    const BlendDescription blend{};
    const DepthStencilDescription0095 depth{};
    RasterizerDescription0102 raster{};
    raster.fillMode = 3;
    raster.cullMode = 1;
    args.rootSignature = root;
    args.vertexShader = shader(createVertexShader, vertexCode);
    args.pixelShader = shader(createFragmentShader, pixelCode);
    // Each state object is made in two steps: the driver tells the size for a description, then
    // builds the object in memory of that size. Both calls must get the same description.
    args.blendState = harness.allocateObject(blendStateSize(device, &blend));
    createBlendState(device, &blend, args.blendState);
    args.depthStencilState = harness.allocateObject(depthStateSize95(device, &depth));
    createDepthState95(device, &depth, args.depthStencilState);
    args.rasterizerState = harness.allocateObject(rasterizerStateSize102(device, &raster));
    createRasterizerState102(device, &raster, args.rasterizerState);
    args.sampleMask = 0xFFFFFFFF;
    args.topologyType = 3;
    args.renderTargetCount = 1;
    args.renderTargetFormats[0] = 28;
    args.sampleCount = 1;

    // Copied once the shared state is filled in, so that only the hull and domain shaders and the
    // topology type differ. args itself stays without them for CreateGraphicsPipeline.
    CreatePipelineArgs0099 patchArgs = args;
    patchArgs.hullShader = shader(createHullShader, hullCode);
    patchArgs.domainShader = shader(createDomainShader, domainCode);
    patchArgs.topologyType = 4;
    patchPipeline = object<Pipeline>(kPipelineBytes);
    // Success alone is not enough: without a patch state PatchDraw would time the same path as
    // PatchDrawWithoutPatchState.
    if (FAILED(createPipelineImpl(device, &patchArgs, patchPipeline, 0, patched)) || !patchPipeline->patch)
      std::abort();
  }
};

// Built on the first call, which the benchmarks make before their timed loops, so set-up stays out
// of the figures. Later benchmarks get the same device and objects.
Stack& stack() {
  static Stack instance;
  return instance;
}

// Times creation and destruction together, as the host-call benchmark includes its releases. The
// same memory serves every iteration, so the pipeline in it must be destroyed before the next is
// built there.
void CreateGraphicsPipeline(benchmark::State& state) {
  Stack& s = stack();
  void* memory = s.harness.allocateObject(kPipelineBytes);
  for (auto _ : state) {
    if (FAILED(createPipelineImpl(s.device, &s.args, memory, 0, builtPipelineVariants())))
      state.SkipWithError("pipeline creation failed");
    destroyPipeline(s.device, memory);
  }
}

// The host calls a creation makes: both shaders published, the pipeline
// created, and the three objects released.
void CreateGraphicsPipelineHostCalls(benchmark::State& state) {
  Stack& s = stack();
  GpuPvTransport& t = s.device->transport;
  GraphicsPipelineDescription description{};
  // The root signature was created with the stack, so its host handle is only reused here and is
  // not among the objects released.
  description.rootSignature = static_cast<RootSignature*>(s.args.rootSignature)->hostHandle;
  description.topologyType = 3;
  for (auto _ : state) {
    DeviceReply reply;
    // The second word tells the two publications apart: 0 goes with the vertex code, 1 with the
    // pixel code.
    std::uint64_t vertexArgs[8] = {t.hostDevice(), 0}, pixelArgs[8] = {t.hostDevice(), 1};
    t.call(DeviceOperation::kPublishShaderObject, vertexArgs, s.vertexCode.data(), 52, reply);
    // Copied out at once, because the next call writes into the same reply.
    description.vertexShader = reply.words[0];
    t.call(DeviceOperation::kPublishShaderObject, pixelArgs, s.pixelCode.data(), 52, reply);
    description.pixelShader = reply.words[0];
    const std::uint64_t pipelineArgs[8] = {t.hostDevice()};
    t.call(DeviceOperation::kCreateGraphicsPipeline, pipelineArgs, &description, kShortGraphicsPipelineBytes,
           reply);
    // The list copies all three handles before the first release, so reusing reply inside the loop
    // does not disturb the pipeline's handle in words[0].
    for (std::uint64_t handle : {description.vertexShader, description.pixelShader, reply.words[0]}) {
      const std::uint64_t releaseArgs[8] = {handle};
      t.call(DeviceOperation::kRelease, releaseArgs, nullptr, 0, reply);
    }
  }
}

// A list with the pipeline bound, its stream emptied now and then.
struct DrawList {
  CommandList list{stack().device, 0, kDirectList};
  explicit DrawList(Pipeline* pipeline) {
    // Opened by hand, since the benchmarks record straight into the list.
    list.closed = false;
    if (pipeline) setPipeline(&list, pipeline);
  }
  void keepSmall() {
    // Checked after each iteration's records, this keeps a long run from growing the stream
    // without bound: at five chunks it is emptied. The benchmarks compared with each other all
    // call it once per iteration, so its cost falls on both sides.
    if (list.stream.chunks().size() > 4) list.stream.reset();
  }
};

// Drawn with the control points the hull shader declares: the check finds
// nothing to build.
void PatchDraw(benchmark::State& state) {
  DrawList draw(stack().patchPipeline);
  // 35 goes with the three control points that PatchedVariants reports. Bound once outside the
  // loop, it leaves the repeated check with an unchanged topology.
  bindPatchTopology(draw.list, 35);
  for (auto _ : state) {
    preparePatchDraw(draw.list);
    draw.list.stream.DrawInstanced(3, 1, 0, 0);
    draw.keepSmall();
  }
}

void PatchDrawWithoutPatchState(benchmark::State& state) {
  // No pipeline is bound, so the check has no patch state to look at; the topology is the same as
  // in PatchDraw.
  DrawList draw(nullptr);
  bindPatchTopology(draw.list, 35);
  for (auto _ : state) {
    preparePatchDraw(draw.list);
    draw.list.stream.DrawInstanced(3, 1, 0, 0);
    draw.keepSmall();
  }
}

// The same draw and stream upkeep as the two patch benchmarks but without preparePatchDraw, so the
// difference from them is the cost of the check.
void DrawRecord(benchmark::State& state) {
  DrawList draw(nullptr);
  for (auto _ : state) {
    draw.list.stream.DrawInstanced(3, 1, 0, 0);
    draw.keepSmall();
  }
}

void RootConstants64(benchmark::State& state) {
  DrawList draw(nullptr);
  UINT values[64];
  for (UINT i = 0; i < 64; ++i) values[i] = i;
  for (auto _ : state) {
    // One call sets all 64 values of root parameter 2, starting at offset 0.
    setGraphicsConstants(&draw.list, 2, 64, values, 0);
    draw.keepSmall();
  }
}

void ConstantRecords64(benchmark::State& state) {
  DrawList draw(nullptr);
  UINT values[64];
  for (UINT i = 0; i < 64; ++i) values[i] = i;
  for (auto _ : state) {
    // Writes the same values to the same places one record at a time: value i goes to offset i,
    // from 0 to 63.
    for (UINT i = 0; i < 64; ++i) draw.list.stream.SetGraphicsRoot32BitConstant(2, values[i], i);
    draw.keepSmall();
  }
}

// Registration only stores the functions; the stack is not built until one of them runs.
BENCHMARK(CreateGraphicsPipeline);
BENCHMARK(CreateGraphicsPipelineHostCalls);
BENCHMARK(PatchDraw);
BENCHMARK(PatchDrawWithoutPatchState);
BENCHMARK(DrawRecord);
BENCHMARK(RootConstants64);
BENCHMARK(ConstantRecords64);

}  // namespace

// Each pair names a benchmark and then the one it is set beside. The names are strings that must
// match the functions registered above, so renaming a function means changing it here too.
ORQ_BENCH_MAIN({"CreateGraphicsPipeline", "CreateGraphicsPipelineHostCalls"}, {"PatchDraw", "DrawRecord"},
               {"PatchDrawWithoutPatchState", "DrawRecord"}, {"RootConstants64", "ConstantRecords64"})
