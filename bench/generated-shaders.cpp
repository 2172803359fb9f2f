// What pipeline creation pays for its generated stages, each time it builds
// one: reading a container's signature part into records (beside copying the
// part's bytes), and compiling a generated text that the process cache holds
// (beside building the cache key, which every request does first).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench-support.h"
#include "driver/shader/shader-compiler-bridge.h"
#include "driver/shader/shader-container.h"
#include "driver/shader/shader-generated-compilation.h"
#include "driver/shader/shader-signatures.h"
#include "driver/shader/shader-variant-cache.h"

namespace {

using namespace orq::ddi;
namespace dxc = orq::dxc;

/// A container whose one part "OSG1" holds `count` float4 elements
/// "TEXCOORD0", "TEXCOORD1", ..., stored from the last register down so
/// that the reader has its list to sort.
std::vector<std::uint8_t> signatureContainer(std::uint32_t count) {
  std::vector<std::uint8_t> part;
  appendU32(part, count);
  appendU32(part, 8);
  std::string names;
  std::vector<std::uint32_t> nameOffsets;
  for (std::uint32_t i = 0; i < count; ++i) {
    nameOffsets.push_back(8 + 32 * count + std::uint32_t(names.size()));
    names += "TEXCOORD" + std::to_string(i);
    names.push_back('\0');
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t reg = (count - 1 - i) % 32;
    for (std::uint32_t word : {0u, nameOffsets[i], i, 0u, std::uint32_t(kComponentFloat32), reg})
      appendU32(part, word);
    appendU32(part, 0x0F0F);  // mask and read-write mask
    appendU32(part, 0);
  }
  part.insert(part.end(), names.begin(), names.end());
  while (part.size() % 4) part.push_back(0);

  std::vector<std::uint8_t> container;
  appendU32(container, kFourCCDxbc);
  container.resize(24, 0);
  appendU32(container, std::uint32_t(32 + 4 + 8 + part.size()));
  appendU32(container, 1);
  appendU32(container, 36);
  appendU32(container, kFourCCOsg1);
  appendU32(container, std::uint32_t(part.size()));
  container.insert(container.end(), part.begin(), part.end());
  return container;
}

void elementCounts(benchmark::internal::Benchmark* b) {
  for (std::int64_t count : {4, 32, 128}) b->Arg(count);
}

/// One read of the part into a sorted list of records.
void BM_SignatureRead(benchmark::State& state) {
  const auto container = signatureContainer(std::uint32_t(state.range(0)));
  std::vector<SignatureField> fields;
  for (auto _ : state) {
    fields.clear();
    if (!signature(container, kFourCCOsg1, fields, true, true, true, false)) {
      state.SkipWithError("the reader refuses the container");
      return;
    }
    benchmark::DoNotOptimize(fields.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SignatureRead)->Apply(elementCounts);

/// The floor: finding the part and copying its bytes.
void BM_SignaturePartCopy(benchmark::State& state) {
  const auto container = signatureContainer(std::uint32_t(state.range(0)));
  std::vector<std::uint8_t> copy;
  for (auto _ : state) {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    containerPart(container, kFourCCOsg1, data, size);
    copy.assign(data, data + size);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SignaturePartCopy)->Apply(elementCounts);

/// A generated pixel shader of about `bytes` bytes: a body the compiler
/// accepts, padded with comment lines as generated text is with its
/// declarations.
std::string generatedText(std::size_t bytes) {
  std::string text = "float4 main(float4 pos : SV_Position) : SV_Target { return pos; }\n";
  while (text.size() < bytes) text += "// orqGeneratedDeclaration padding line of the generated shader\n";
  return text;
}

void textSizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : {1 << 10, 16 << 10, 128 << 10}) b->Arg(size);
}

/// A text the process cache holds: the key, the look-up, the copy of the
/// object and the blob made from it.
void BM_GeneratedShaderHit(benchmark::State& state) {
  const dxc::DxcCreateInstanceProc factory = assemblerFactory();
  const std::string text = generatedText(std::size_t(state.range(0)));
  if (!factory || !compileGeneratedShader(factory, text, L"ps_6_0", true, false, false)) {
    state.SkipWithError("the stand-in compiler does not compile the text");
    return;
  }
  for (auto _ : state) {
    auto blob = compileGeneratedShader(factory, text, L"ps_6_0", true, false, false);
    benchmark::DoNotOptimize(blob.get());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GeneratedShaderHit)->Apply(textSizes);

/// The floor: building the key of the same text and profile.
void BM_GeneratedShaderKey(benchmark::State& state) {
  const std::string text = generatedText(std::size_t(state.range(0)));
  const std::wstring profile = L"ps_6_0";
  for (auto _ : state) {
    std::string key = shaderVariantCacheKey(
        text.data(), std::uint32_t(text.size()), orq::ShaderStage::Vertex, ModuleVariant::GeneratedHlsl, 1,
        nullptr, nullptr, nullptr,
        {reinterpret_cast<const char*>(profile.data()), profile.size() * sizeof(wchar_t)});
    benchmark::DoNotOptimize(key.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GeneratedShaderKey)->Apply(textSizes);

}  // namespace

// Where the Vulkan runner is built, generated-stages-vulkan.cpp adds the
// text of each generated stage beside one glslang compile of it.
ORQ_BENCH_MAIN({"BM_SignatureRead", "BM_SignaturePartCopy"},
               {"BM_GeneratedShaderHit", "BM_GeneratedShaderKey"},
               {"BM_GeneratedStageText", "BM_GeneratedStageGlslang"})
