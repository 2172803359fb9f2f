// The persistent shader cache: records of built variants kept across
// processes in the runtime's key-value store, reached through the device's
// shader-cache callbacks during pipeline creation.
#pragma once

#include "driver/shader/shader-variant-cache.h"
#include "platform/ddi/ddi-records.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace orq::ddi {

/// What the persistent cache reads of a device: the runtime's shader-cache
/// callbacks with their context (the runtime's device handle), and whether
/// the runtime enabled the cache; the callbacks and the flag are guarded by
/// `lock`. The device fills it from its own fields.
struct RuntimeShaderCacheDevice {
  void* context;
  std::mutex& lock;
  const ShaderCacheFindFn& find;
  const ShaderCacheStoreFn& store;
  const std::uint8_t& enabled;
};

/// Makes one device's shader-cache callbacks the calling thread's persistent
/// cache for the life of the scope (one pipeline creation). Scopes nest; an
/// inner scope without callbacks switches caching off until it ends.
struct RuntimeShaderCacheScope {
  /// Arms the scope, reading the device under its lock, when the runtime
  /// enabled the shader cache and handed over both callbacks, and the device
  /// and pipeline handle are non-null.
  RuntimeShaderCacheScope(const RuntimeShaderCacheDevice* cache, void* pipelineHandle);
  ~RuntimeShaderCacheScope();
  RuntimeShaderCacheScope(const RuntimeShaderCacheScope&) = delete;
  RuntimeShaderCacheScope& operator=(const RuntimeShaderCacheScope&) = delete;

  void* device = nullptr;
  void* pipeline = nullptr;
  ShaderCacheFindFn find = nullptr;
  ShaderCacheStoreFn store = nullptr;
  RuntimeShaderCacheScope* previous = nullptr;
};

/// The calling thread's current scope, null when none is armed.
RuntimeShaderCacheScope* runtimeShaderCache();

/// The 384 hexadecimal characters unique to this build of the driver.
extern const char kBuildIdentity[385];

using ShaderDigest = std::array<std::uint8_t, 32>;

/// SHA-256 over the pieces in order; pieces of size 0 are skipped.
bool runtimeShaderDigest(std::span<const std::span<const std::uint8_t>> pieces, ShaderDigest& digest);

/// The store key of a variant cache key: SHA-256 of the build identity, then
/// the key.
bool runtimeShaderKey(std::string_view key, ShaderDigest& digest);

/// The largest record: a 48-byte header, a 4 MiB container, and a view result
/// of 12 bytes and a 4 MiB row order.
inline constexpr std::uint64_t kMaxRuntimeShaderRecord = 48 + (4u << 20) + 12 + (4u << 20);

/// Finds and checks the record under `digest`. Records of versions 1 to 3
/// are written back at once as version 4. False when absent or refused.
bool loadRuntimeShader(RuntimeShaderCacheScope* scope, const ShaderDigest& digest, ModuleVariant kind,
                       std::vector<std::uint8_t>& out, std::uint32_t& resultFlags, bool& readsTexels,
                       bool& hasResult, ShaderViewResult* view);

/// Stores a record (version 4, or 5 with a view result) under `digest`.
void storeRuntimeShader(RuntimeShaderCacheScope* scope, const ShaderDigest& digest, ModuleVariant kind,
                        const std::vector<std::uint8_t>& result, std::uint32_t resultFlags, bool readsTexels,
                        bool hasResult, bool skipValidation, const ShaderViewResult* view);

/// The structure a cached container must have: 32..4 MiB, "DXBC", its size
/// field equal to its length, 1..(size - 32) / 4 parts each inside it after
/// the offset table, and a "DXIL" part.
bool validCachedShaderContainer(const std::uint8_t* bytes, std::uint32_t size);

/// `validCachedShaderContainer`, then the compiler's validator.
bool validateCachedShader(const std::uint8_t* bytes, std::uint32_t size);

}  // namespace orq::ddi
