// The adapter the runtime opens through OpenAdapter12, the per-device object
// constructed in runtime memory, and the runtime table handles they share.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "driver/ddi/ddi-spread-lock.h"
#include "driver/transport/gpupv-transport.h"
#include "platform/ddi/ddi-records.h"

namespace orq {
struct ShaderIdentifierWire;
}  // namespace orq

namespace orq::ddi {

struct DescriptorHeap;
struct Pipeline;
struct RuntimeShaderCacheDevice;
struct WorkGraphProgramDescription;

// The runtime's table handles that command lists are later bound to.
struct RuntimeTables {
  std::mutex mutex;
  void* commandList[2] = {};
  void* videoDecode = nullptr;
  void* videoProcess = nullptr;
  void* videoEncode = nullptr;
};

// What the video code probes of the host once per device.
struct VideoState {
  std::once_flag decodeProbe;
  std::uint32_t nativeVersion = 0;  // 0 no video, 25 or 30
  std::atomic<std::uint32_t> enabledVersion{0};
  std::uint32_t decodeProfiles = 0;   // bit i: row i of the decode-profile table is served
  std::uint64_t nativeCodecCaps = 0;  // the host's capability words of the served rows, ORed
  std::uint8_t hevc = 0;              // HEVC tier 2 and sequence-level reference sets
  std::once_flag encodeProbe;
  std::uint32_t encodeProfiles = 0;      // bit 0 Main, bit 1 High
  std::uint32_t qualityVsSpeedMask = 0;  // the same bits
  std::mutex encoderMutex;               // held across the encoder support query
  VideoCodecDescription cachedEncoderDescription = {};
  VideoEncoderConfiguration cachedEncoderConfiguration;
};

inline constexpr std::uint32_t kCachedFormats = 192;

// The view cache is keyed by the bytes of a view description.
using ViewCacheKey = std::array<std::uint8_t, sizeof(ViewDescription)>;

// A number no other device of the process has had, so that what a thread
// remembers of one device is never taken for another at the same address.
inline std::uint64_t nextDeviceSerial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The driver's device. Every DDI object of the device starts with a pointer
// to it; the runtime destroys them all before the device.
struct Device {
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The host's format information of a DXGI format, cached for formats
  // below 192; a host failure is returned and not cached.
  HRESULT queryFormat(std::uint32_t format, FormatInfo& info);

  // The shader-cache callbacks and their lock, as the persistent shader
  // cache reads them during pipeline creation.
  RuntimeShaderCacheDevice shaderCache();

  // Reports a failure of a DDI call without a result to the runtime.
  void setError(HRESULT result) const {
    if (coreCallbacks.setError) coreCallbacks.setError(runtimeDevice, result);
  }

  void* runtimeDevice = nullptr;
  CoreDeviceCallbacks coreCallbacks = {};
  const KernelDeviceCallbacks* kernelCallbacks = nullptr;
  std::mutex featureMutex;
  ShaderCacheFindFn shaderCacheFind = nullptr;
  ShaderCacheStoreFn shaderCacheStore = nullptr;
  std::uint8_t shaderCacheEnabled = 0;
  std::shared_ptr<RuntimeTables> runtimeTables;
  GpuPvTransport transport;
  std::uint64_t version = 0;
  VideoState video;
  std::mutex formatMutex;
  std::array<FormatInfo, kCachedFormats> formatCache = {};
  std::uint64_t formatValid[kCachedFormats / 64] = {};
  // Descriptor writers hold it shared, copies and reads of slots as a
  // group, everything that changes the heap map, the view cache's entries
  // or the pending views' liveness exclusively.
  SpreadLock lock;
  std::map<std::uint64_t, DescriptorHeap*> heapMap;
  // Changes with every change of heapMap, retiring what threads remember
  // of it.
  std::uint64_t heapMapGeneration = 0;
  const std::uint64_t serial = nextDeviceSerial();
  // The view cache. Writers holding the lock shared reach it through
  // viewCacheMutex, after a cache of their own thread; viewEpoch changes,
  // under the exclusive lock, whenever entries or liveness are forgotten,
  // which retires what the threads remember.
  std::mutex viewCacheMutex;
  std::map<ViewCacheKey, NativeViewRecord> nativeViews;
  // The cached views that name a counter or paired resource, by that
  // resource, so that forgetting a resource never scans the whole cache.
  std::multimap<std::uint64_t, ViewCacheKey> counterViews;
  std::uint64_t viewEpoch = 0;
  std::mutex liveResourcesMutex;  // for writers holding the lock shared
  std::unordered_set<std::uint64_t> liveResources;
  std::mutex metaCommandMutex;
  std::uint64_t metaCommandPipeline = 0;
  std::mutex identifierMutex;
  std::map<std::uint64_t, std::weak_ptr<ShaderIdentifierWire>> shaderIdentifiers;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::weak_ptr<const WorkGraphProgramDescription>>
      workGraphPrograms;
  std::map<std::uint64_t, std::weak_ptr<Pipeline>> genericPrograms;
};

// The runtime's allocations are aligned for any fundamental type.
static_assert(alignof(Device) <= alignof(std::max_align_t));

// Every DDI object lives in runtime memory of the size its size entry
// answers. The answers are the object's size on the target, aarch64 Linux,
// whose mutex is 48 bytes: there the object fills its answer exactly, while
// on x86-64 (a 40-byte mutex) it only has to fit. A complete object checks
// static_assert(fillsRuntimeSize<Object>(kObjectBytes)).
template <class Object>
constexpr bool fillsRuntimeSize(SIZE_T answered) {
#if defined(__aarch64__)
  return sizeof(Object) == answered;
#else
  return sizeof(Object) <= answered;
#endif
}

// The adapter object behind the driver adapter handle.
struct Adapter {
  void* runtimeAdapter = nullptr;
  std::shared_ptr<RuntimeTables> runtimeTables;
  GpuPvTransport transport;
  std::mutex mutex;  // held across every host query of the adapter transport
  std::atomic<std::uint64_t> version{0};
  std::uint8_t formatProbeDone = 0;
  std::uint8_t formatProbeResult = 0;
};

// The builds the driver speaks: 8, 90 and 94 to 118.
inline constexpr bool knownBuild(std::uint32_t build) {
  return build == 8 || build == 90 || (build >= 94 && build <= 118);
}

// The adapter functions, in the order of the runtime's adapter table.
SIZE_T deviceSize(void* adapter, const DeviceSizeArgs* args);
HRESULT createDevice(void* adapter, const CreateDeviceArgs* args);
HRESULT closeAdapter(void* adapter);
HRESULT supportedVersions(void* adapter, UINT* count, UINT64* versions);
HRESULT getCaps(void* adapter, const CapsArgs* args);
HRESULT optionalTables(void* adapter, UINT* count, void* requests);
HRESULT fillTable(void* adapter, UINT type, void* table, UINT size, UINT index, void* runtimeTable);
void destroyDevice(void* device);

// Builds the adapter and writes the eight adapter functions.
HRESULT openAdapter(OpenAdapterArgs* args);

}  // namespace orq::ddi
