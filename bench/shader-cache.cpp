// The process-wide variant cache: a hit against the container size and with
// many threads on one key, beside hashing the same key bytes once; eviction
// under budget pressure.
#include "driver/shader/shader-runtime-cache.h"
#include "driver/shader/shader-variant-cache.h"

#include <benchmark/benchmark.h>

#include "bench/bench-support.h"

#include <functional>
#include <string_view>

namespace {

using namespace orq::ddi;

std::vector<std::uint8_t> bytesOf(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(i * 131 + (i >> 9));
  return bytes;
}

std::string keyOf(const std::vector<std::uint8_t>& code) {
  return shaderVariantCacheKey(code.data(), std::uint32_t(code.size()), orq::ShaderStage::Pixel,
                               ModuleVariant::ShaderIngress, 0, nullptr, nullptr, nullptr, {});
}

bool lookup(ShaderVariantCache& cache, const std::string& key, const std::vector<std::uint8_t>& result,
            std::vector<std::uint8_t>& out) {
  std::uint32_t flags = 0;
  bool texels = false, validated = false, definitive = false;
  auto build = [&](bool* isDefinitive) {
    out = result;
    *isDefinitive = true;
    return true;
  };
  return cachedShaderVariant(cache, key, ModuleVariant::ShaderIngress, out, flags, nullptr, texels, validated,
                             build, &definitive, nullptr);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t size = 64 << 10; size <= 4 << 20; size *= 4) b->Arg(size);
}

/// One hit: the look-up of a kept key and the copy of its result.
void BM_VariantCacheHit(benchmark::State& state) {
  static ShaderVariantCache cache(std::uint64_t(1) << 32);
  const auto code = bytesOf(std::size_t(state.range(0)));
  const auto key = keyOf(code);
  std::vector<std::uint8_t> out;
  lookup(cache, key, code, out);
  for (auto _ : state) {
    lookup(cache, key, code, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VariantCacheHit)->Apply(sizes);
BENCHMARK(BM_VariantCacheHit)->Arg(1 << 20)->Threads(16)->UseRealTime();

/// Hashing the key once, as the map does on every look-up.
void BM_KeyHash(benchmark::State& state) {
  const auto key = keyOf(bytesOf(std::size_t(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(std::hash<std::string_view>{}(key));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KeyHash)->Apply(sizes);

/// Building the key from the code, which every caller does before a look-up.
void BM_KeyBuild(benchmark::State& state) {
  const auto code = bytesOf(std::size_t(state.range(0)));
  for (auto _ : state) {
    auto key = keyOf(code);
    benchmark::DoNotOptimize(key.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KeyBuild)->Apply(sizes);

/// The persistent store key of the same bytes (SHA-256), paid on a miss.
void BM_RuntimeShaderKey(benchmark::State& state) {
  const auto key = keyOf(bytesOf(std::size_t(state.range(0))));
  ShaderDigest digest;
  for (auto _ : state) benchmark::DoNotOptimize(runtimeShaderKey(key, digest));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RuntimeShaderKey)->Apply(sizes);

/// 10,000 new entries into a budget that holds half of them: every
/// publication past the first 5,000 evicts the least recently used.
void BM_TrimUnderPressure(benchmark::State& state) {
  constexpr int kEntries = 10000;
  std::vector<std::string> keys;
  for (int i = 0; i < kEntries; ++i) keys.push_back("variant-" + std::to_string(i));
  const std::vector<std::uint8_t> result = bytesOf(256);
  const std::uint64_t perEntry = keys.back().size() + result.size() + 120;
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    ShaderVariantCache cache(perEntry * kEntries / 2);
    for (const auto& key : keys) lookup(cache, key, result, out);
    benchmark::DoNotOptimize(cache.keptEntries());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_TrimUnderPressure)->Unit(benchmark::kMillisecond);

}  // namespace

ORQ_BENCH_MAIN({"BM_VariantCacheHit", "BM_KeyHash"}, {"BM_VariantCacheHit", "BM_RuntimeShaderKey"})
