// State-object costs: a ray-tracing pipeline created against the simulated
// host beside the bare host calls it makes; a cached shader identifier
// beside a 32-byte copy; a recorded ray dispatch beside a copy of its record.
#include <benchmark/benchmark.h>

#include "bench/bench-support.h"

#include <cstring>
#include <memory>
#include <vector>

#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-state-object.h"
#include "sim/host/host-service.h"
#include "sim/runtime/runtime-harness.h"

namespace {

using namespace orq;
using namespace orq::ddi;
using Sub = orq::StateSubobject;

// Combined by OR into the first capability word that Stack gives the host.
constexpr std::uint64_t kRaytracingAdditions = 1ull << 13;

// Shared fixture of the benchmarks: a device on the simulated host and one finished pipeline.
// subobjects points at the config and hit-group members, and args points into subobjects, so a
// Stack must stay where it was built; a copy would still refer to the old one.
struct Stack {
  std::shared_ptr<sim::HostService> host = std::make_shared<sim::HostService>();
  sim::RuntimeHarness harness;
  Device* device = nullptr;
  const StateObjectConfigDesc config = {0};
  const RaytracingShaderConfigDesc shaderConfig = {32, 8};
  const RaytracingPipelineConfigDesc pipelineConfig = {1, 0};
  // Covers the combinations of shaders: closest hit alone, with any hit, and with an intersection
  // shader as well. Only HitC, which names an intersection shader, has type 1.
  const HitGroupDesc hitGroups[4] = {{L"HitA", 0, nullptr, L"ClosestA", nullptr, 0},
                                     {L"HitB", 0, L"AnyB", L"ClosestB", nullptr, 0},
                                     {L"HitC", 1, L"AnyC", L"ClosestC", L"IntersectC", 0},
                                     {L"HitD", 0, nullptr, L"ClosestD", nullptr, 0}};
  std::vector<StateSubobjectDesc> subobjects;
  CreateStateObjectArgs args{};
  std::vector<std::uint8_t> description;
  StateObject* pipeline = nullptr;

  Stack() {
    sim::kernel().reset();
    host->setLogging(false);
    // The capabilities are set before the adapter is opened and the device created against this
    // host.
    host->setCapabilities(kRequiredCapabilitiesA | 0x400 | kRaytracingAdditions, kRequiredCapabilitiesB);
    sim::kernel().setHostModel(host);
    sim::RuntimeDevice* runtimeDevice = nullptr;
    if (FAILED(harness.open(&openAdapter)) || FAILED(harness.createDevice(101, runtimeDevice))) std::abort();
    device = static_cast<Device*>(runtimeDevice->memory);
    subobjects = {{std::uint32_t(Sub::kStateObjectConfig), &config},
                  {std::uint32_t(Sub::kRaytracingShaderConfig), &shaderConfig},
                  {std::uint32_t(Sub::kRaytracingPipelineConfig), &pipelineConfig}};
    // The loop variable must be a reference: the address of a per-iteration copy would dangle once
    // the loop moves on.
    for (const HitGroupDesc& group : hitGroups) subobjects.push_back({std::uint32_t(Sub::kHitGroup), &group});
    // Taken after the last push_back, since growth could move the array. The count is 3 configs
    // plus 4 hit groups, so 7.
    args = {kStateObjectRaytracingPipeline, std::uint32_t(subobjects.size()), subobjects.data()};
    Projection projection;
    if (FAILED(projectStateObject(*device, args, projection, nullptr))) std::abort();
    // Kept so the host-call benchmark can send a ready description without paying for the
    // projection.
    description = std::move(projection.bytes);
    pipeline = static_cast<StateObject*>(harness.allocateObject(stateObjectSize(device, &args)));
    // Looking up HitC here also proves that the export exists and gets the first look-up done
    // before any timing.
    if (FAILED(createStateObject(device, &args, pipeline, nullptr)) ||
        !getShaderIdentifier(device, pipeline, L"HitC"))
      std::abort();
  }
};

// Built on the first call. The benchmarks call it ahead of their loops, so construction is not
// timed.
Stack& stack() {
  static Stack instance;
  return instance;
}

void CreateRaytracingPipeline(benchmark::State& state) {
  Stack& s = stack();
  // One block serves all iterations, so its allocation stays out of the time; each destroy frees
  // the block for the next create.
  void* memory = s.harness.allocateObject(kStateObjectBytes);
  for (auto _ : state) {
    if (FAILED(createStateObject(s.device, &s.args, memory, nullptr))) state.SkipWithError("creation failed");
    destroyStateObject(s.device, memory);
  }
}

// The host calls a creation makes: the description sent, the object released.
void CreateRaytracingPipelineHostCalls(benchmark::State& state) {
  Stack& s = stack();
  GpuPvTransport& t = s.device->transport;
  for (auto _ : state) {
    std::uint64_t handle = 0;
    t.createStateObject(s.description.data(), std::uint32_t(s.description.size()), handle, 0);
    // Released in every iteration so host objects do not pile up, and to match the destroy timed
    // in CreateRaytracingPipeline.
    t.release(handle);
  }
}

void GetShaderIdentifier(benchmark::State& state) {
  Stack& s = stack();
  for (auto _ : state) benchmark::DoNotOptimize(getShaderIdentifier(s.device, s.pipeline, L"HitC"));
}

void CopyIdentifier(benchmark::State& state) {
  const std::uint8_t* identifier =
      static_cast<const std::uint8_t*>(getShaderIdentifier(stack().device, stack().pipeline, L"HitC"));
  std::uint8_t table[32];
  for (auto _ : state) {
    std::memcpy(table, identifier, sizeof table);
    benchmark::DoNotOptimize(table);
    // Makes the compiler treat the table as read, so the copy is not dropped or merged across
    // iterations.
    benchmark::ClobberMemory();
  }
}

// A command list built directly, without a pool or recorder; closed is cleared by hand because no
// reset call opens it.
struct RayList {
  CommandList list{stack().device, 0, kDirectList};
  RayList() { list.closed = false; }
  // Bounds memory over a long run: the stream is emptied once it reaches a fifth chunk. Both ray
  // benchmarks call this, so its cost falls on both sides.
  void keepSmall() {
    if (list.stream.chunks().size() > 4) list.stream.reset();
  }
};

// The three filled ranges lie back to back: 64 bytes from 0x10000 end at 0x10040, where the next
// begins. The fourth is empty.
const DispatchRaysArgs kRays = {
    {0x10000, 64}, {0x10040, 64, 64}, {0x10080, 64, 64}, {0, 0, 0}, 1920, 1080, 1};

void DispatchRays(benchmark::State& state) {
  RayList rays;
  for (auto _ : state) {
    dispatchRays(&rays.list, &kRays);
    rays.keepSmall();
  }
}

void DispatchRaysRecord(benchmark::State& state) {
  RayList rays;
  RaytracingDispatchCommand command = {};
  // Copies all the ranges ahead of width in one go, which relies on the command having the same
  // layout from rayGeneration onwards. The three dimensions are then set by name.
  std::memcpy(&command.rayGeneration, &kRays, offsetof(DispatchRaysArgs, width));
  command.width = kRays.width;
  command.height = kRays.height;
  command.depth = kRays.depth;
  for (auto _ : state) {
    // The command was filled before the loop, so this times only the append to the stream.
    rays.list.stream.DispatchRays(command);
    rays.keepSmall();
  }
}

BENCHMARK(CreateRaytracingPipeline);
BENCHMARK(CreateRaytracingPipelineHostCalls);
BENCHMARK(GetShaderIdentifier);
BENCHMARK(CopyIdentifier);
BENCHMARK(DispatchRays);
BENCHMARK(DispatchRaysRecord);

}  // namespace

// Each pair sets a benchmark beside its baseline, using the names registered above, so renaming a
// function means changing it here too.
ORQ_BENCH_MAIN({"CreateRaytracingPipeline", "CreateRaytracingPipelineHostCalls"},
               {"GetShaderIdentifier", "CopyIdentifier"}, {"DispatchRays", "DispatchRaysRecord"})
