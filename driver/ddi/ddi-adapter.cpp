// The driver's front door: the adapter object, DDI version negotiation
// against the host's capability words, and device creation.
#include "driver/ddi/ddi-adapter.h"

#include <cstring>
#include <new>

#include "driver/ddi/ddi-capability.h"
#include "driver/ddi/ddi-entry.h"

namespace orq::ddi {
namespace {

// Hands out the adapter table and serves the calls made through it, from listing versions to
// building devices in memory the runtime supplies. openAdapter comes first, because the Adapter it
// allocates is the handle the later calls cast back, and closeAdapter frees it. Listing versions
// and creating a device both judge a build with buildAllowed, the first through the adapter's
// transport and the second through the device's own. The first device to succeed fixes the
// adapter's version, and later devices must match it. Devices share the adapter's runtime tables
// through a shared pointer.
constexpr AdapterFunctions kAdapterFunctions = {.deviceSize = entry<&deviceSize>,
                                                .createDevice = entry<&createDevice>,
                                                .closeAdapter = entry<&closeAdapter>,
                                                .supportedVersions = entry<&supportedVersions>,
                                                .getCaps = entry<&getCaps>,
                                                .optionalTables = entry<&optionalTables>,
                                                .fillTable = entry<&fillTable>,
                                                .destroyDevice = entry<&destroyDevice>};

bool acceptedVersion(UINT interfaceId, UINT version) {
  // The build is the upper half of the version and the lower half is ignored: 0x00640003 counts as
  // build 100.
  return interfaceId == kDdiInterface && knownBuild(version >> 16);
}

// What the host must grant for a device of a build.
bool buildAllowed(std::uint32_t build, const HostCapabilities& host) {
  if (build < 100) return true;
  if (!holds(host.a, kCapabilityLevelBase)) return false;
  if (build <= 101) return true;
  // The levels accumulate and the first matching threshold wins: build 105 fails the tests for 111
  // and 108, passes 103 and so needs levels A and B.
  std::uint64_t levels = build >= 111
                             ? kCapabilityLevelA | kCapabilityLevelB | kCapabilityLevelC | kCapabilityLevelD
                         : build >= 108 ? kCapabilityLevelA | kCapabilityLevelB | kCapabilityLevelC
                         : build >= 103 ? kCapabilityLevelA | kCapabilityLevelB
                                        : kCapabilityLevelA;
  return holds(host.a, levels) && host.option != 0;
}

}  // namespace

std::size_t versionList(const HostCapabilities& host, std::uint64_t (&versions)[kMaxVersions]) {
  static constexpr std::uint16_t kNewest[] = {118, 117, 116, 115, 114, 113, 112, 111, 110, 109,
                                              108, 107, 106, 105, 104, 103, 102, 101, 100};
  static constexpr std::uint16_t kAlways[] = {99, 98, 97, 96, 95, 94, 90, 8};
  // Nothing below checks the bound, so kMaxVersions must cover both lists: 19 conditional builds
  // and 8 unconditional ones, 27 in all.
  std::size_t count = 0;
  for (std::uint16_t build : kNewest)
    if (buildAllowed(build, host)) versions[count++] = ddiVersion(build);
  for (std::uint16_t build : kAlways) versions[count++] = ddiVersion(build);
  return count;
}

HRESULT openAdapter(OpenAdapterArgs* args) {
  if (!args || !args->functions || !args->adapterCallbacks || !args->runtimeAdapter) return E_INVALIDARG;
  // The unique_ptr keeps ownership until both allocations are done, so a throw frees the adapter
  // and leaves args unwritten.
  auto adapter = std::make_unique<Adapter>();
  adapter->runtimeAdapter = args->runtimeAdapter;
  adapter->runtimeTables = std::make_shared<RuntimeTables>();
  *args->functions = kAdapterFunctions;
  args->driverAdapter = adapter.release();
  return S_OK;
}

SIZE_T deviceSize(void* adapter, const DeviceSizeArgs* args) {
  if (!adapter || !args || !acceptedVersion(args->interfaceId, args->version)) return 0;
  return sizeof(Device);
}

HRESULT createDevice(void* adapterHandle, const CreateDeviceArgs* args) {
  auto* adapter = static_cast<Adapter*>(adapterHandle);
  if (!adapter || !args || !args->driverDevice || !args->runtimeDevice || !args->coreCallbacks ||
      !args->kernelCallbacks)
    return E_INVALIDARG;
  if (!acceptedVersion(args->interfaceId, args->version)) return E_INVALIDARG;
  // The memory comes from the runtime by deviceSize's answer; a device
  // cannot live at an address its members cannot.
  if (reinterpret_cast<std::uintptr_t>(args->driverDevice) % alignof(Device) != 0) return E_INVALIDARG;

  // A device that fails, by an answer or by a throw, is destroyed again.
  Device* device = nullptr;
  HRESULT result = guardedEntry([&] {
    device = new (args->driverDevice) Device();
    device->runtimeDevice = args->runtimeDevice;
    std::memcpy(&device->coreCallbacks, args->coreCallbacks, sizeof(CoreDeviceCallbacks));
    device->kernelCallbacks = args->kernelCallbacks;
    device->runtimeTables = adapter->runtimeTables;
    return device->transport.open();
  });
  // The pointer is assigned only once the constructor returns, so null means there is no object to
  // destroy.
  if (!device) return result;
  std::uint32_t build = args->version >> 16;
  // Rebuilt from the build alone, so devices of one build compare equal whatever the low 16 bits
  // of args->version were.
  std::uint64_t version = ddiVersion(build);
  device->version = version;
  if (result >= 0 && !buildAllowed(build, HostCapabilities::of(device->transport)))
    result = DXGI_ERROR_UNSUPPORTED;
  if (result >= 0) {
    // Zero means no device has claimed the adapter yet. When the exchange fails, expected receives
    // the stored version, so a second device of the same version passes and one of another is
    // refused.
    std::uint64_t expected = 0;
    if (!adapter->version.compare_exchange_strong(expected, version, std::memory_order_acq_rel) &&
        expected != version)
      result = DXGI_ERROR_UNSUPPORTED;
  }
  // Only the destructor runs, since the memory belongs to the runtime.
  if (result < 0) device->~Device();
  return result;
}

HRESULT closeAdapter(void* adapterHandle) {
  auto* adapter = static_cast<Adapter*>(adapterHandle);
  if (!adapter) return E_INVALIDARG;
  delete adapter;
  return S_OK;
}

HRESULT supportedVersions(void* adapterHandle, UINT* count, UINT64* versions) {
  auto* adapter = static_cast<Adapter*>(adapterHandle);
  if (!adapter || !count) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(adapter->mutex);
  HRESULT result = adapter->transport.open();
  if (result < 0) return result;
  std::uint64_t list[kMaxVersions];
  std::size_t needed = versionList(HostCapabilities::of(adapter->transport), list);
  if (versions) {
    // A short array is left untouched: with room for 10 and 27 needed, count becomes 27 and the
    // caller can retry.
    if (*count < needed) {
      *count = UINT(needed);
      return kInsufficientBuffer;
    }
    std::memcpy(versions, list, needed * sizeof(UINT64));
  }
  *count = UINT(needed);
  return S_OK;
}

HRESULT optionalTables(void* adapter, UINT* count, void*) {
  if (!adapter || !count) return E_INVALIDARG;
  *count = 0;
  return S_OK;
}

void destroyDevice(void* device) {
  if (device) static_cast<Device*>(device)->~Device();
}

HRESULT Device::queryFormat(std::uint32_t format, FormatInfo& info) {
  if (format >= kCachedFormats) return transport.queryFormatInfo(format, info);
  // Held across the host query too, so threads that miss on the same format ask the host once.
  std::lock_guard<std::mutex> lock(formatMutex);
  // Format 70, for example, is bit 6 of word 1.
  std::uint64_t bit = std::uint64_t(1) << (format % 64);
  if (formatValid[format / 64] & bit) {
    info = formatCache[format];
    return S_OK;
  }
  HRESULT result = transport.queryFormatInfo(format, info);
  if (result < 0) return result;
  formatCache[format] = info;
  formatValid[format / 64] |= bit;
  return S_OK;
}

}  // namespace orq::ddi
