// The generated geometry stages against what runs them: writing a stage's
// text (what pipeline creation pays each time) beside one glslang compile
// of that text, and the CPU Vulkan driver drawing 64k triangles through the
// covering-primitive stage behind a vertex stage fed from a buffer.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "driver/shader/shader-generated-compilation.h"
#include "driver/shader/shader-geometry-stream-internal.h"
#include "oracle/vulkan-runner.h"
#include "sim/dxcompiler/dxcompiler-control.h"

namespace {

using namespace orq::ddi;
namespace oracle = orq::oracle;

constexpr std::int64_t kVertexSpace = 9;

const std::vector<std::string> kMembers{"float4 p : SV_Position", "float3 t : TEXCOORD1",
                                        "float cull : ORQ_CULL0", "float3 clip : ORQ_CLIP0"};

std::vector<std::uint8_t> compiledUpstream() {
  auto blob = compileGeneratedShader(assemblerFactory(), oracle::bufferFedVertexStage(kMembers, kVertexSpace),
                                     L"vs_6_0", true, false, false);
  if (!blob) return {};
  const auto* p = static_cast<const std::uint8_t*>(blob->GetBufferPointer());
  return {p, p + blob->GetBufferSize()};
}

/// The stages measured: 0 culling and clip distances, 1 the covering
/// triangle of forced coverage, 2 a line drawn as a quad.
struct Stage {
  std::vector<std::uint8_t> upstream = compiledUpstream();
  std::vector<std::uint32_t> order;
  std::vector<RasterInputInterpolation> modes{{"TEXCOORD", 1, 2}};

  GeometryStreamRequest request(std::int64_t kind) {
    order.clear();
    std::vector<SignatureField> fields;
    if (signature(upstream, kFourCCOsg1, fields, false, false, true, false))
      for (const SignatureField& f : fields) order.push_back(f.registerIndex * 16 + f.mask);
    switch (kind) {
      case 0:
        return {.upstream = &upstream,
                .primitiveKind = 3,
                .cullDistanceName = "ORQ_CULL",
                .clipDistanceName = "ORQ_CLIP",
                .upstreamOutputOrder = &order};
      case 1:
        return {.upstream = &upstream,
                .primitiveKind = 3,
                .interpolations = &modes,
                .clipPolygonName = "ORQ_CLIP_POLYGON"};
      default:
        return {.upstream = &upstream,
                .primitiveKind = 2,
                .interpolations = &modes,
                .lineMode = true,
                .lineWidth = 3.0f};
    }
  }
};

Stage& stage() {
  static Stage s;
  return s;
}

/// The text of stage `kind` as the stand-in compiler checked it (with its
/// spellings of the types glslang lacks), empty when it is not written.
/// Kept: the process cache spares a second compile of the same text.
std::string checkedText(std::int64_t kind) {
  static std::map<std::int64_t, std::string> checked;
  if (auto it = checked.find(kind); it != checked.end()) return it->second;
  const GeometryStreamRequest request = stage().request(kind);
  GeometryStreamText text;
  if (!writeGeometryStream(request, text)) return {};
  orqDxcReset();
  if (!compileGeneratedShader(assemblerFactory(), text.hlsl, L"gs_6_0", false, false, false)) return {};
  std::string source(orqDxcCompiledSource(0, nullptr, 0), '\0');
  orqDxcCompiledSource(0, source.data(), source.size());
  return checked[kind] = source;
}

void kinds(benchmark::internal::Benchmark* b) {
  for (std::int64_t kind : {0, 1, 2}) b->Arg(kind);
}

/// Writing the stage's text, as pipeline creation does before any cache.
void BM_GeneratedStageText(benchmark::State& state) {
  const GeometryStreamRequest r = stage().request(state.range(0));
  GeometryStreamText text;
  if (stage().upstream.empty() || !writeGeometryStream(r, text)) {
    state.SkipWithError("the stage is not written");
    return;
  }
  for (auto _ : state) {
    GeometryStreamText t;
    writeGeometryStream(r, t);
    benchmark::DoNotOptimize(t.hlsl.data());
  }
}
BENCHMARK(BM_GeneratedStageText)->Apply(kinds)->UseRealTime();

/// One glslang compile of that text to SPIR-V.
void BM_GeneratedStageGlslang(benchmark::State& state) {
  const std::string source = checkedText(state.range(0));
  if (source.empty()) {
    state.SkipWithError("the stage is not written");
    return;
  }
  for (auto _ : state) {
    oracle::SpirvProgram program;
    std::string log;
    if (!oracle::compileHlslToSpirv(source, oracle::VulkanStage::Geometry, program, log)) {
      state.SkipWithError(log.c_str());
      return;
    }
  }
}
BENCHMARK(BM_GeneratedStageGlslang)->Apply(kinds)->Unit(benchmark::kMillisecond)->UseRealTime();

/// 64k triangles through the covering-primitive stage: pipeline, draw and
/// read-back of the 6 x 64k captured vertices.
void BM_CoveringStageDraw64k(benchmark::State& state) {
  std::string why;
  oracle::VulkanRunner* vk = oracle::VulkanRunner::shared(why);
  const std::string text = checkedText(1);
  if (!vk || text.empty()) {
    state.SkipWithError(vk ? "the stage is not written" : why.c_str());
    return;
  }
  oracle::SpirvProgram vs, gs;
  std::string log;
  if (!oracle::compileHlslToSpirv(oracle::bufferFedVertexStage(kMembers, kVertexSpace),
                                  oracle::VulkanStage::Vertex, vs, log) ||
      !oracle::compileHlslToSpirv(text, oracle::VulkanStage::Geometry, gs, log)) {
    state.SkipWithError(log.c_str());
    return;
  }
  constexpr std::uint32_t kTriangles = 1 << 16;
  std::vector<std::array<float, 4>> values;
  for (std::uint32_t t = 0; t < kTriangles; ++t) {
    const float x = float(t % 256) / 128 - 1, y = float(t / 256) / 128 - 1;
    for (const auto& corner : {std::array<float, 2>{0, 0}, {0.01f, 0}, {0, 0.01f}}) {
      values.push_back({x + corner[0], y + corner[1], 0.5f, 1});
      values.push_back({x, y, 1, 0});
      values.push_back({1, 0, 0, 0});
      values.push_back({1, 1, 1, 0});
    }
  }
  std::vector<std::uint8_t> bytes(values.size() * 16);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  std::vector<std::uint8_t> viewport(512, 0);
  const float rect[4] = {1024, 768, 0, 0}, depth[4] = {0, 1, 0, 0};
  std::memcpy(viewport.data(), rect, 16);
  std::memcpy(viewport.data() + 256, depth, 16);
  oracle::DrawRequest draw;
  draw.vertex = &vs;
  draw.geometry = &gs;
  draw.vertexCount = 3 * kTriangles;
  draw.capture = true;
  draw.captureVertices = 6 * kTriangles;
  for (auto _ : state) {
    std::vector<oracle::VulkanBuffer> buffers{{kVertexSpace, 0, bytes},
                                              {oracle::glslangSet(-12), 0, viewport}};
    oracle::Capture capture;
    if (!vk->draw(draw, buffers, &capture, why) || capture.vertices(0) != 6 * kTriangles) {
      state.SkipWithError(why.empty() ? "the stage emitted another count" : why.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kTriangles);
}
BENCHMARK(BM_CoveringStageDraw64k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
