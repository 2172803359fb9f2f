// Persistent shader-cache records as the runtime's store returns them. The
// first input byte picks the variant kind, whether a view result is asked
// for, and whether the record's digest is made to match, so the checks
// behind the digest are reached too.
#include "driver/shader/shader-runtime-cache.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

std::vector<std::uint8_t> record;

HRESULT find(void*, void*, const void*, const void*, UINT, void* value, UINT64* size) {
  if (value) {
    if (*size < record.size()) return E_INVALIDARG;
    std::memcpy(value, record.data(), record.size());
  }
  *size = record.size();
  return S_OK;
}

HRESULT store(void*, void*, const void*, const void*, UINT, const void*, UINT64) {
  return S_OK;
}

// The device's shader-cache fields, enabled with both callbacks.
std::mutex featureMutex;
const orq::ddi::ShaderCacheFindFn shaderCacheFind = find;
const orq::ddi::ShaderCacheStoreFn shaderCacheStore = store;
const std::uint8_t shaderCacheEnabled = 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orq::ddi;
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  record.assign(data + 1, data + size);
  ShaderDigest key{};
  if (!runtimeShaderKey("fuzz", key)) return 0;
  if ((mode & 4) && record.size() >= 48) {
    const std::span<const std::uint8_t> pieces[] = {key, std::span(record.data(), 16),
                                                    std::span(record.data() + 48, record.size() - 48)};
    ShaderDigest digest;
    if (runtimeShaderDigest(pieces, digest)) std::memcpy(record.data() + 16, digest.data(), 32);
  }
  static const RuntimeShaderCacheDevice device{&record, featureMutex, shaderCacheFind, shaderCacheStore,
                                               shaderCacheEnabled};
  static int pipeline;
  RuntimeShaderCacheScope scope(&device, &pipeline);
  const ModuleVariant kinds[] = {ModuleVariant::ShaderIngress, ModuleVariant::StreamOutputInstance,
                                 ModuleVariant::ViewInstance, ModuleVariant::GeneratedHlsl};
  std::vector<std::uint8_t> out;
  std::uint32_t flags = 0;
  bool texels = false, hasResult = false;
  ShaderViewResult view;
  if (loadRuntimeShader(runtimeShaderCache(), key, kinds[mode & 3], out, flags, texels, hasResult,
                        (mode & 8) ? &view : nullptr)) {
    if (out.size() > record.size()) __builtin_trap();
    if (!out.empty() && !validCachedShaderContainer(out.data(), std::uint32_t(out.size()))) __builtin_trap();
  }
  return 0;
}
