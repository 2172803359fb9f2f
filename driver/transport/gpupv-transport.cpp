// The transport object: opening the host device, the call convention and
// the release of host objects.
#include "driver/transport/gpupv-transport.h"

#include <unistd.h>

#include <cstring>
#include <memory>

#include "common/entry-guard.h"
#include "common/memory-budget.h"

namespace orq {
namespace {

// Opens the host device, carries calls to the backend and releases host objects. open() identifies
// the process to the host, checks the returned capabilities and settles the limits, storing the
// device handle after the other device state. A nonzero handle therefore marks the transport as
// open. release() first offers a handle to the shader cache and calls the host only when the cache
// does not own it. Releasing the device itself resets the state, so that open() can run again.
constexpr std::uint64_t kDefaultHostLimit = 2048;

}  // namespace

// Packs the file name into args[1] to args[7], 56 bytes with at least one closing zero; args[0] is
// left alone. The link /usr/bin/app with count 12 gives app. A name over 55 bytes is not cut but
// sent as zeros, as is a failed read with count -1.
void packExecutableName(const char* link, long count, std::uint64_t (&args)[8]) {
  char name[56] = {};
  // The largest count accepted is 0x7FFE, one less than open() lets readlink return, so a path
  // that filled the buffer and may be cut short is refused.
  if (count >= 1 && count - 1 <= 0x7FFD) {
    const char* base = link;
    for (long i = 0; i < count; ++i)
      if (link[i] == '/') base = link + i + 1;
    const std::size_t length = std::size_t(link + count - base);
    if (length <= 55) std::memcpy(name, base, length);
  }
  std::memcpy(&args[1], name, sizeof name);
}

GpuPvTransport::~GpuPvTransport() {
  // Pending buffers go with the pool; the host forgets them with the client.
  retirements_.clear();
}

std::size_t GpuPvTransport::pendingRetirements() {
  std::shared_lock lock(retirementLock_);
  return retirements_.size();
}

HRESULT GpuPvTransport::callNoThrow(DeviceOperation operation, const std::uint64_t (&args)[8],
                                    const void* request, std::uint32_t length, DeviceReply& reply,
                                    void* payload, std::uint32_t payloadCapacity) {
  return backend_.call(std::uint32_t(operation), args, request, length, &reply, payload, payloadCapacity);
}

HRESULT GpuPvTransport::call(DeviceOperation operation, const std::uint64_t (&args)[8], const void* request,
                             std::uint32_t length, DeviceReply& reply) {
  return guardedEntry([&] { return callNoThrow(operation, args, request, length, reply); });
}

HRESULT GpuPvTransport::open() {
  return guardedEntry([&]() -> HRESULT {
    if (hostDevice() != 0) return S_OK;
    if (HRESULT hr = backend_.open(); FAILED(hr)) return hr;

    std::uint64_t args[8] = {std::uint64_t(getpid())};
    {
      auto link = std::make_unique<char[]>(0x8000);
      std::memset(link.get(), 0, 0x8000);
      const long count = long(readlink("/proc/self/exe", link.get(), 0x7FFF));
      packExecutableName(link.get(), count, args);
    }
    DeviceReply reply;
    HRESULT hr = callNoThrow(DeviceOperation::kCreateDevice, args, nullptr, 0, reply);
    if (FAILED(hr)) return hr;
    const std::uint64_t device = reply.words[0];
    if (device == 0) return E_UNEXPECTED;
    std::uint64_t a = reply.words[1];
    const std::uint64_t b = reply.words[5];
    if (!holds(a, kRequiredCapabilitiesA) || !holds(b, kRequiredCapabilitiesB)) return DXGI_ERROR_UNSUPPORTED;

    std::uint32_t limit = kDefaultHostLimit, floor = kDefaultHostLimit, option = 1;
    const std::uint64_t proposedLimit = reply.words[2], proposedFloor = reply.words[3],
                        proposedOption = reply.words[4];
    // Limit and floor are taken together or not at all. A limit of 8192 with floor 2048 passes; a
    // limit of 3000 is refused, both stay at 2048, and the capability bit is cleared so that it
    // agrees with the values in use.
    if (holds(a, kCapAHostLimits) && proposedLimit >= 4000 && proposedLimit <= 65075262 &&
        proposedFloor >= 2048 && proposedFloor <= proposedLimit) {
      limit = std::uint32_t(proposedLimit);
      floor = std::uint32_t(proposedFloor);
    } else {
      a &= ~kCapAHostLimits;
    }
    // The option must be odd and fit in 32 bits: 5 is taken, while 4 leaves the default of 1 and
    // clears the capability.
    if (holds(a, kCapAHostOption) && (proposedOption & 1) && (proposedOption >> 32) == 0)
      option = std::uint32_t(proposedOption);
    else
      a &= ~kCapAHostOption;

    shaderBudget_.store(machineMemoryBudget(), std::memory_order_release);
    hostLimit_ = limit;
    hostLimitFloor_ = floor;
    hostOption_ = option;
    stateObjectOption_.store(std::uint32_t(reply.words[6]), std::memory_order_release);
    capabilitiesA_.store(a, std::memory_order_release);
    capabilitiesB_.store(b & ~kCapBRuntimeMappedImport, std::memory_order_release);
    // Stored after the limits, options and capabilities: a thread that reads the new handle with
    // acquire order also sees those values.
    hostDevice_.store(device, std::memory_order_release);
    backend_.publishClockAnchor();
    return hr;
  });
}

void GpuPvTransport::resetDeviceState() {
  forgetShaderObjects();
  shaderBudget_.store(0, std::memory_order_release);
  hostDevice_.store(0, std::memory_order_release);
  capabilitiesA_.store(0, std::memory_order_release);
  hostLimit_ = kDefaultHostLimit;
  hostLimitFloor_ = kDefaultHostLimit;
  hostOption_ = 1;
  stateObjectOption_ = 0;
}

HRESULT GpuPvTransport::release(std::uint64_t handle) {
  return guardedEntry([&]() -> HRESULT {
    bool cached = false;
    // The result counts only when the cache owns the handle. The host object may then live on,
    // either for other references or for reuse.
    if (HRESULT hr = releaseCachedShader(handle, cached); cached) return hr;
    const std::uint64_t args[8] = {handle};
    DeviceReply reply;
    HRESULT hr = callNoThrow(DeviceOperation::kRelease, args, nullptr, 0, reply);
    // The test for 0 matters because hostDevice() is also 0 while closed, and releasing handle 0
    // would otherwise look like releasing the device.
    if (SUCCEEDED(hr) && handle != 0 && handle == hostDevice()) resetDeviceState();
    return hr;
  });
}

}  // namespace orq
