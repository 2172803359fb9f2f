// The variant builder on a 1 MB module through the stand-in compiler: a cold
// build of one kind split into the compiler's disassembly, the pass, the
// compiler's assembly and validation, and the driver's own share, set beside
// one LLVM 14 parse of the same module; a warm hit through the cache beside
// hashing its key once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench-support.h"
#include "bench/dxil-modules.h"
#include "driver/shader/shader-compiler-bridge.h"
#include "driver/shader/shader-variant-builder.h"
#include "driver/shader/shader-variant-passes.h"

namespace {

using namespace orq::ddi;
namespace dxc = orq::dxc;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kModuleBytes = std::size_t(1) << 20;

/// The pass of the measured kind: it keeps the text, as a pass that applies
/// must at least copy it into its output.
bool keepText(std::string_view text, std::string& out) {
  out.assign(text);
  return true;
}

const VariantPasses& benchPasses() {
  static const VariantPasses passes = [] {
    VariantPasses p;
    p.guardBandPosition = keepText;
    return p;
  }();
  return passes;
}

/// The compiler's objects, made once: the figures are about the calls.
struct Compiler {
  dxc::DxcCreateInstanceProc factory = assemblerFactory();
  DxcRef<dxc::IDxcUtils> utils;
  DxcRef<dxc::IDxcCompiler> compiler;
  DxcRef<dxc::IDxcAssembler> assembler;
  Compiler() {
    createCompilerObject(factory, dxc::CLSID_DxcUtils, utils);
    createCompilerObject(factory, dxc::CLSID_DxcCompiler, compiler);
    createCompilerObject(factory, dxc::CLSID_DxcAssembler, assembler);
  }

  std::string disassemble(const std::vector<std::uint8_t>& container) {
    DxcRef<dxc::IDxcBlobEncoding> blob, text;
    utils->CreateBlob(container.data(), std::uint32_t(container.size()), dxc::kCodePageBinary, blob.put());
    if (!blob || FAILED(disassembleShaderBlob(*compiler, *blob, text))) return {};
    return {static_cast<const char*>(text->GetBufferPointer()), text->GetBufferSize()};
  }

  std::vector<std::uint8_t> assemble(std::string_view text) {
    DxcRef<dxc::IDxcBlobEncoding> blob;
    DxcRef<dxc::IDxcOperationResult> result;
    DxcRef<dxc::IDxcBlob> container;
    utils->CreateBlob(text.data(), std::uint32_t(text.size()), dxc::kCodePageUtf8, blob.put());
    if (!blob || FAILED(assembler->AssembleToContainer(blob.get(), result.put())) || !result) return {};
    dxc::Hresult status = -1;
    if (FAILED(result->GetStatus(&status)) || FAILED(status) || FAILED(result->GetResult(container.put())) ||
        !container)
      return {};
    const auto* bytes = static_cast<const std::uint8_t*>(container->GetBufferPointer());
    return {bytes, bytes + container->GetBufferSize()};
  }

  bool validate(const std::vector<std::uint8_t>& container) {
    DxcRef<dxc::IDxcBlobEncoding> blob;
    utils->CreateBlob(container.data(), std::uint32_t(container.size()), dxc::kCodePageBinary, blob.put());
    return blob && validateShaderContainer(factory, blob.get(), nullptr);
  }
};

Compiler& compiler() {
  static Compiler c;
  return c;
}

/// The generated 1 MB module as the stand-in assembler's container.
const std::vector<std::uint8_t>& benchContainer() {
  static const std::vector<std::uint8_t> container =
      compiler().assemble(orq::bench::generatedModule(kModuleBytes));
  return container;
}

VariantRequest coldRequest() {
  const auto& code = benchContainer();
  return {.code = code.data(),
          .size = std::uint32_t(code.size()),
          .stage = orq::ShaderStage::Vertex,
          .kind = ModuleVariant::GuardBand};
}

bool checkInput(benchmark::State& state) {
  if (benchContainer().empty()) state.SkipWithError("the stand-in compiler does not assemble the module");
  return !benchContainer().empty();
}

/// A whole cold build: disassembly, the pass, assembly, validation.
void BM_ColdBuild(benchmark::State& state) {
  if (!checkInput(state)) return;
  std::vector<std::uint8_t> out;
  std::uint32_t flags = 0;
  bool validated = false;
  for (auto _ : state) {
    if (!shaderModuleVariantImpl(coldRequest(), out, flags, validated, benchPasses())) {
      state.SkipWithError("the build failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kModuleBytes));
}
BENCHMARK(BM_ColdBuild)->Unit(benchmark::kMillisecond);

/// The compiler's share: the same disassembly, assembly and validation.
void BM_CompilerDisassembly(benchmark::State& state) {
  if (!checkInput(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(compiler().disassemble(benchContainer()).size());
  state.SetBytesProcessed(std::int64_t(state.iterations() * kModuleBytes));
}
BENCHMARK(BM_CompilerDisassembly)->Unit(benchmark::kMillisecond);

void BM_CompilerAssembly(benchmark::State& state) {
  if (!checkInput(state)) return;
  const std::string text = compiler().disassemble(benchContainer());
  for (auto _ : state) benchmark::DoNotOptimize(compiler().assemble(text).size());
  state.SetBytesProcessed(std::int64_t(state.iterations() * kModuleBytes));
}
BENCHMARK(BM_CompilerAssembly)->Unit(benchmark::kMillisecond);

void BM_CompilerValidation(benchmark::State& state) {
  if (!checkInput(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(compiler().validate(benchContainer()));
  state.SetBytesProcessed(std::int64_t(state.iterations() * kModuleBytes));
}
BENCHMARK(BM_CompilerValidation)->Unit(benchmark::kMillisecond);

/// The pass's share: its copy of the text.
void BM_Pass(benchmark::State& state) {
  if (!checkInput(state)) return;
  const std::string text = compiler().disassemble(benchContainer());
  std::string out;
  for (auto _ : state) {
    keepText(text, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kModuleBytes));
}
BENCHMARK(BM_Pass)->Unit(benchmark::kMillisecond);

/// The driver's own share of a cold build: each iteration times a whole
/// build and, on the same inputs, the compiler's calls and the pass, and
/// counts the difference.
void BM_DriverShare(benchmark::State& state) {
  if (!checkInput(state)) return;
  const std::string text = compiler().disassemble(benchContainer());
  std::vector<std::uint8_t> out;
  std::uint32_t flags = 0;
  bool validated = false;
  std::string copy;
  for (auto _ : state) {
    const auto start = Clock::now();
    shaderModuleVariantImpl(coldRequest(), out, flags, validated, benchPasses());
    const auto built = Clock::now();
    benchmark::DoNotOptimize(compiler().disassemble(benchContainer()).size());
    keepText(text, copy);
    const auto assembled = compiler().assemble(text);
    benchmark::DoNotOptimize(compiler().validate(assembled));
    const auto compiled = Clock::now();
    const double own = std::chrono::duration<double>((built - start) - (compiled - built)).count();
    state.SetIterationTime(own > 0 ? own : 0);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kModuleBytes));
}
BENCHMARK(BM_DriverShare)->UseManualTime()->Unit(benchmark::kMillisecond);

/// The floor of the driver's share: one LLVM 14 parse of the module text.
void BM_LlvmParse(benchmark::State& state) {
  if (!checkInput(state)) return;
  const std::string text = compiler().disassemble(benchContainer());
  std::string error;
  for (auto _ : state)
    if (!orq::bench::parseWithLlvm(text, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kModuleBytes));
}
BENCHMARK(BM_LlvmParse)->Unit(benchmark::kMillisecond);

/// A warm hit: the key built from the code, looked up, the variant copied.
void BM_WarmHit(benchmark::State& state) {
  if (!checkInput(state)) return;
  static ShaderVariantCache cache(std::uint64_t(1) << 32);
  std::vector<std::uint8_t> out;
  std::uint32_t flags = 0;
  shaderModuleVariant(coldRequest(), out, flags, benchPasses(), cache);
  for (auto _ : state) {
    if (!shaderModuleVariant(coldRequest(), out, flags, benchPasses(), cache)) {
      state.SkipWithError("no variant");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * benchContainer().size()));
}
BENCHMARK(BM_WarmHit)->Unit(benchmark::kMicrosecond);

/// The floor of a hit: hashing its key once, as the map does.
void BM_KeyHash(benchmark::State& state) {
  if (!checkInput(state)) return;
  const VariantRequest r = coldRequest();
  const std::string key =
      shaderVariantCacheKey(r.code, r.size, r.stage, r.kind, r.parameter, nullptr, nullptr, nullptr, {});
  for (auto _ : state) benchmark::DoNotOptimize(std::hash<std::string_view>{}(key));
  state.SetBytesProcessed(std::int64_t(state.iterations() * benchContainer().size()));
}
BENCHMARK(BM_KeyHash)->Unit(benchmark::kMicrosecond);

/// The mip-metadata variant of a 1 MB module of residency and typed-buffer
/// reads, through this build's passes: the view range asks for both.
struct MipMetadataInput {
  std::vector<std::uint8_t> container;
  std::string text;
  std::vector<MipDescriptorRange> ranges;
  std::vector<std::uint64_t> directSamplers;

  MipMetadataInput() {
    container = compiler().assemble(orq::bench::featureModule("sampling", kModuleBytes));
    text = compiler().disassemble(container);
    MipDescriptorRange texture{};
    texture.count = 0xFFFFFFFF;
    texture.stride = 40;
    texture.unclampedSpace = -1;
    texture.residency = 1;
    texture.typedBuffer = 1;
    MipDescriptorRange writable = texture;
    writable.parameter = 1;
    writable.typedBuffer = 0;
    writable.unorderedAccess = 1;
    writable.multisample = 1;
    ranges = {texture, writable};
  }
  VariantRequest request() const {
    return {.code = container.data(),
            .size = std::uint32_t(container.size()),
            .stage = orq::ShaderStage::Compute,
            .kind = ModuleVariant::MipMetadata,
            .parameter = 4,
            .bindingKeys = &directSamplers,
            .mipRanges = &ranges};
  }
};

const MipMetadataInput& mipMetadataInput() {
  static const MipMetadataInput input;
  return input;
}

/// A whole cold kind-10 build: disassembly, the raw-gather, texture-offset
/// and mip-metadata passes, the compiler's optimizer, assembly, validation.
void BM_MipMetadataBuild(benchmark::State& state) {
  const MipMetadataInput& input = mipMetadataInput();
  if (input.container.empty()) {
    state.SkipWithError("the stand-in compiler does not assemble the module");
    return;
  }
  std::vector<std::uint8_t> out;
  std::uint32_t flags = 0;
  bool validated = false;
  for (auto _ : state) {
    if (!shaderModuleVariantImpl(input.request(), out, flags, validated, builtVariantPasses())) {
      state.SkipWithError("the build failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * input.text.size()));
}
BENCHMARK(BM_MipMetadataBuild)->Unit(benchmark::kMillisecond);

/// The floor of that build: one LLVM 14 parse of the same module text.
void BM_MipMetadataLlvmParse(benchmark::State& state) {
  orq::bench::timeLlvmParse(state, mipMetadataInput().text);
}
BENCHMARK(BM_MipMetadataLlvmParse)->Unit(benchmark::kMillisecond);

}  // namespace

ORQ_BENCH_MAIN({"BM_DriverShare", "BM_LlvmParse"}, {"BM_WarmHit", "BM_KeyHash"},
               {"BM_ColdBuild", "BM_LlvmParse"}, {"BM_MipMetadataBuild", "BM_MipMetadataLlvmParse"})
