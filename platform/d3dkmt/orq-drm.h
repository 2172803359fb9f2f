// The two ioctls of the paravirtual GPU's DRM driver orq_drm: the multiplexed
// D3DKMT request and the escape, with their command numbers.
#pragma once

#include <cstdint>

namespace orq::drm {

/// Name of the DRM driver and the node type libdxcore opens (render node).
inline constexpr const char* kDriverName = "orq_drm";
inline constexpr int kRenderNode = 2;

/// _IOW('d', 0x49, 16): every thunk but the escape.
inline constexpr unsigned long kThunkIoctl = 0x40106449ul;
/// _IOWR('d', 0x4a, 136): the escape.
inline constexpr unsigned long kEscapeIoctl = 0xC088644Aul;

/// The multiplexed request: command, argument size, argument address.
struct ThunkRequest {
  std::uint32_t command;
  std::uint32_t size;
  std::uint64_t argument;
};
static_assert(sizeof(ThunkRequest) == 16);

/// Most bytes an escape carries each way.
inline constexpr std::uint32_t kEscapeDataBytes = 128;

/// The escape request: in, the caller's private data; out, the reply.
struct EscapeRequest {
  std::uint32_t device;
  std::uint32_t size;
  std::uint8_t data[kEscapeDataBytes];
};
static_assert(sizeof(EscapeRequest) == 136);

/// Command numbers of the multiplexed ioctl.
enum Command : std::uint32_t {
  kOpenAdapterFromLuid = 1,
  kCreateDevice = 2,
  kCreateContext = 3,
  kCreateContextVirtual = 4,
  kDestroyContext = 5,
  kCreateAllocation = 6,
  kCreatePagingQueue = 7,
  kReserveGpuVirtualAddress = 8,
  kQueryAdapterInfo = 9,
  kQueryVideoMemoryInfo = 10,
  kMakeResident = 11,
  kMapGpuVirtualAddress = 12,
  kEscape = 13,  // never sent: the escape has an ioctl of its own
  kGetDeviceState = 14,
  kSubmitCommand = 15,
  kCreateSynchronizationObject = 16,
  kSignalSynchronizationObject = 17,
  kWaitForSynchronizationObject = 18,
  kDestroyAllocation = 19,
  kEnumAdapters = 20,
  kCloseAdapter = 21,
  kChangeVideoMemoryReservation = 22,
  kCreateHwContext = 23,
  kCreateHwQueue = 24,
  kDestroyDevice = 25,
  kDestroyHwContext = 26,
  kDestroyHwQueue = 27,
  kDestroyPagingQueue = 28,
  kDestroySynchronizationObject = 29,
  kEvict = 30,
  kFlushHeapTransitions = 31,
  kFreeGpuVirtualAddress = 32,
  kGetContextInProcessSchedulingPriority = 33,
  kGetContextSchedulingPriority = 34,
  kGetSharedResourceAdapterLuid = 35,
  kInvalidateCache = 36,
  kLock = 37,
  kMarkDeviceAsError = 38,
  kOfferAllocations = 39,
  kOpenResource = 40,
  kOpenSynchronizationObject = 41,
  kQueryAllocationResidency = 42,
  kQueryResourceInfo = 43,
  kReclaimAllocations = 44,
  kRender = 45,
  kSetAllocationPriority = 46,
  kSetContextInProcessSchedulingPriority = 47,
  kSetContextSchedulingPriority = 48,
  kSignalSynchronizationObjectFromCpu = 49,
  kSignalSynchronizationObjectFromGpu = 50,
  kSignalSynchronizationObjectFromGpu2 = 51,
  kSubmitCommandToHwQueue = 52,
  kSubmitSignalSyncObjectsToHwQueue = 53,
  kSubmitWaitForSyncObjectsToHwQueue = 54,
  kUnlock = 55,
  kUpdateAllocationProperty = 56,
  kUpdateGpuVirtualAddress = 57,
  kWaitForSynchronizationObjectFromCpu = 58,
  kWaitForSynchronizationObjectFromGpu = 59,
  kGetAllocationPriority = 60,
  kQueryClockCalibration = 61,
  kEnumAdapters3 = 62,
  kShareObjects = 63,
  kOpenSyncObjectFromNtHandle2 = 64,
  kQueryResourceInfoFromNtHandle = 65,
  kOpenResourceFromNtHandle = 66,
  kQueryStatistics = 67,
  kShareObjectWithHost = 68,
  kCreateSyncFile = 69,
  kWaitSyncFile = 70,
  kOpenSyncObjectFromSyncFile = 71,
  kEnumProcesses = 72,
  kIsFeatureEnabled = 73,
};

inline constexpr std::uint32_t kFirstCommand = 1;
inline constexpr std::uint32_t kLastCommand = 73;

}  // namespace orq::drm
