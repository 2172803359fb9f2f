// Generated HLSL goes through the same two caches as derived variants, keyed
// by its text, profile and options, so that a pipeline's emulation stages
// cost one compiler run per process and none once the runtime stored them.
#include "driver/shader/shader-generated-compilation.h"

#include "driver/shader/shader-runtime-cache.h"
#include "driver/shader/shader-variant-cache.h"

#include <limits>
#include <mutex>
#include <new>

namespace orq::ddi {
namespace {

using namespace orq::dxc;

static_assert(sizeof(wchar_t) == 4, "profiles enter the cache key as 4-byte code units");

/// Texts and cached objects of 2^32 bytes or more do not fit the key's size
/// field or a blob's size argument; they bypass the caches.
constexpr std::uint64_t kUncachedSize = std::uint64_t(std::numeric_limits<std::uint32_t>::max()) + 1;

struct CompileOptions {
  bool validate;
  bool enable16BitTypes;
  bool packOptimized;
};

/// One compiler run. No diagnostics are read: a generated text that fails is
/// a driver fault the caller answers by not using the stage.
DxcRef<IDxcBlob> compileOnce(DxcCreateInstanceProc factory, std::string_view hlsl,
                             const std::wstring& profile, const CompileOptions& options) {
  DxcRef<IDxcCompiler3> compiler;
  if (FAILED(createCompilerObject(factory, CLSID_DxcCompiler, compiler))) return {};
  const DxcBuffer source{hlsl.data(), hlsl.size(), kCodePageUtf8};
  const wchar_t* args[8] = {L"-T", profile.c_str(), L"-E", L"main", L"-O3"};
  std::uint32_t count = 5;
  if (options.enable16BitTypes) args[count++] = L"-enable-16bit-types";
  if (options.packOptimized) args[count++] = L"-pack-optimized";
  if (!options.validate) args[count++] = L"-Vd";

  void* created = nullptr;
  HRESULT hr = compiler->Compile(&source, args, count, nullptr, IDxcResult::iid, &created);
  DxcRef<IDxcResult> result(static_cast<IDxcResult*>(created));
  if (FAILED(hr) || !result) return {};
  HRESULT status = S_OK;
  if (FAILED(result->GetStatus(&status)) || FAILED(status)) return {};
  void* object = nullptr;
  hr = result->GetOutput(DXC_OUT_OBJECT, IDxcBlob::iid, &object, nullptr);
  DxcRef<IDxcBlob> blob(static_cast<IDxcBlob*>(object));
  if (FAILED(hr) || !blob) return {};
  const std::size_t size = blob->GetBufferSize();
  if (size == 0 || size > kMaxGeneratedObjectSize) return {};
  return blob;
}

/// A blob of cached bytes, made by the compiler's own utility object so
/// that callers release it like any compiler output.
DxcRef<IDxcBlob> blobOf(DxcCreateInstanceProc factory, const std::vector<std::uint8_t>& bytes) {
  DxcRef<IDxcUtils> utils;
  if (FAILED(createCompilerObject(factory, CLSID_DxcUtils, utils))) return {};
  IDxcBlobEncoding* blob = nullptr;
  if (FAILED(utils->CreateBlob(bytes.data(), std::uint32_t(bytes.size()), kCodePageBinary, &blob))) {
    if (blob) blob->Release();
    return {};
  }
  return DxcRef<IDxcBlob>(blob);
}

}  // namespace

DxcRef<IDxcBlob> compileGeneratedShader(DxcCreateInstanceProc factory, std::string_view hlsl,
                                        const std::wstring& profile, bool validate, bool enable16BitTypes,
                                        bool packOptimized) {
  const CompileOptions options{validate, enable16BitTypes, packOptimized};
  if (hlsl.size() >= kUncachedSize) return compileOnce(factory, hlsl, profile, options);
  const std::uint32_t parameter =
      std::uint32_t(validate) | std::uint32_t(enable16BitTypes) << 1 | std::uint32_t(packOptimized) << 2;

  DxcRef<IDxcBlob> compiled;
  std::vector<std::uint8_t> bytes;
  bool built = false;
  bool produced = false;
  bool definitive = false;
  try {
    // The stage is not part of what a text compiles to: the profile, in the
    // extra text, says it.
    const std::string key = shaderVariantCacheKey(
        hlsl.data(), std::uint32_t(hlsl.size()), ShaderStage::Vertex, ModuleVariant::GeneratedHlsl, parameter,
        nullptr, nullptr, nullptr,
        {reinterpret_cast<const char*>(profile.data()), profile.size() * sizeof(wchar_t)});
    const auto build = [&](bool* isDefinitive) {
      built = true;
      compiled = compileOnce(factory, hlsl, profile, options);
      if (compiled) {
        const auto* data = static_cast<const std::uint8_t*>(compiled->GetBufferPointer());
        bytes.assign(data, data + compiled->GetBufferSize());
      }
      // Only a compiled object is kept; a failure leaves no entry, so the
      // next request compiles again.
      if (isDefinitive) *isDefinitive = bool(compiled);
      return bool(compiled);
    };
    std::uint32_t resultFlags = 0;
    bool readsTexels = false;
    // The persistent cache validates what it stores unless the text was
    // compiled with validation already.
    bool alreadyValidated = validate;
    produced = cachedShaderVariant(key, ModuleVariant::GeneratedHlsl, bytes, resultFlags, nullptr,
                                   readsTexels, alreadyValidated, build, &definitive, nullptr);
  } catch (const std::bad_alloc&) {
    // Without room for the key or the entry the text is still compiled.
    if (compiled) return compiled;
    return compileOnce(factory, hlsl, profile, options);
  } catch (const std::length_error&) {
    if (compiled) return compiled;
    return compileOnce(factory, hlsl, profile, options);
  }

  if (built) return compiled;
  if (!produced) {
    // A builder that failed left nothing to share: compile for this call.
    // A persistent record that says the text is not producible is believed.
    if (!definitive) return compileOnce(factory, hlsl, profile, options);
    return {};
  }
  if (bytes.empty() || bytes.size() >= kUncachedSize) return compileOnce(factory, hlsl, profile, options);
  if (auto blob = blobOf(factory, bytes)) return blob;
  return compileOnce(factory, hlsl, profile, options);
}

bool shaderConservativeEmptyFragment(std::vector<std::uint8_t>& out) {
  static std::vector<std::uint8_t> code;
  static std::mutex mutex;
  // Held across the compilation, so that concurrent pipelines compile the
  // shader once and all bind the same bytes.
  std::lock_guard lock(mutex);
  if (code.empty()) {
    const DxcCreateInstanceProc factory = assemblerFactory();
    if (!factory) return false;
    auto blob = compileGeneratedShader(factory, "void main() {}", L"ps_6_0", true, false, false);
    if (!blob) return false;
    const auto* data = static_cast<const std::uint8_t*>(blob->GetBufferPointer());
    code.assign(data, data + blob->GetBufferSize());
  }
  out = code;
  return true;
}

}  // namespace orq::ddi
