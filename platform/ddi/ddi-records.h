// The records that cross the boundary between the D3D12 runtime and a
// user-mode driver: the open-adapter exchange, the adapter functions, the
// device creation and caps arguments and the runtime's callback records.
// Fields are in the order the runtime lays them out; handles the runtime
// owns are opaque pointers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wsl/winadapter.h"

namespace orq::ddi {

// A DDI version word: interface in bits 32-63, build in bits 16-31.
inline constexpr std::uint32_t kDdiInterface = 0xC0050;
inline constexpr std::uint64_t ddiVersion(std::uint32_t build) {
  return std::uint64_t(kDdiInterface) << 32 | std::uint64_t(build & 0xFFFF) << 16;
}
inline constexpr std::uint32_t ddiBuild(std::uint64_t version) {
  return std::uint32_t(version >> 16) & 0xFFFF;
}

// HRESULT of a caller's array that is too small (ERROR_INSUFFICIENT_BUFFER).
inline constexpr HRESULT kInsufficientBuffer = HRESULT(0x8007007Au);
inline constexpr HRESULT kDriverVersionMismatch = HRESULT(0x887E0002u);

// Table types of fillTable.
enum TableType : std::uint32_t {
  kTableDevice = 0,
  kTableCommandList = 1,
  kTableCommandQueue = 2,
  kTableDxgi = 3,
  kTableVideoDevice = 4,
  kTableExtendedFeatures = 8,
  kTableVideoDecodeQueue = 11,
  kTableVideoDecodeList = 12,
  kTableVideoProcessQueue = 13,
  kTableVideoProcessList = 14,
  kTableRenderPass = 20,
  kTableVideoEncodeList = 21,
  kTableVideoEncodeQueue = 22,
  kTableExtendedFeatures96 = 27,
};

// Caps types of getCaps, named as the DDI names what they ask. The DDI
// builds that introduced the later option records are part of their names.
// The last few are types whose records the driver answers by shape only.
enum CapsType : std::uint32_t {
  kCapsMemoryArchitecture = 1002,
  kCapsTextureLayoutSets = 1003,
  kCapsShader = 1004,
  kCapsArchitectureInfo = 1005,
  kCapsOptions = 1006,
  kCapsPipelineLevel = 1007,
  kCapsGpuVirtualAddress = 1009,
  kCapsShaderModels = 1012,
  kCapsOptions1 = 1013,
  kCapsCpuPageTableFalsePositives = 1059,
  kCapsTextureLayout = 1060,
  kCapsQueuePriority = 1062,
  kCapsComputeOnly = 1066,
  kCapsHardwareScheduling = 1067,
  kCapsMetaCommand = 1068,
  kCapsListParallelism = 1069,
  kCapsSamplerFeedback = 1070,
  kCapsBatchedMarkers = 1071,
  kCapsProtectedSessionTypeCount = 1072,
  kCapsPipelineLevel1 = 1074,  // the runtime's highest level in, the driver's out
  kCapsWaveMatrix = 1075,
  kCapsOptions90 = 1077,
  kCapsOptions91 = 1078,
  kCapsOptions93 = 1079,
  kCapsOptions98 = 1080,
  kCapsOptions101 = 1081,
  kCapsOptions102 = 1082,
  kCapsPredication106 = 1084,
  kCapsPlacedResourceSupport106 = 1085,
  kCapsHardwareCopy106 = 1086,
  kCapsOptions109 = 1087,
  kCapsOptions110 = 1088,
  kCapsTightAlignment = 1089,
  kCapsUnnamed1090 = 1090,
  kCapsShaderModel68Options = 1091,
  kCapsUnnamed1092 = 1092,
  kCapsUnnamed1093 = 1093,
  kCapsUnnamed1094 = 1094,
  kCapsUnnamed1095 = 1095,
};
inline constexpr std::uint32_t kFirstCapsType = kCapsMemoryArchitecture;
inline constexpr std::uint32_t kLastCapsType = kCapsUnnamed1095;

struct DeviceSizeArgs;
struct CreateDeviceArgs;
struct CapsArgs;

// The eight adapter functions the driver hands back from OpenAdapter12.
struct AdapterFunctions {
  SIZE_T (*deviceSize)(void* adapter, const DeviceSizeArgs* args);
  HRESULT (*createDevice)(void* adapter, const CreateDeviceArgs* args);
  HRESULT (*closeAdapter)(void* adapter);
  HRESULT (*supportedVersions)(void* adapter, UINT* count, UINT64* versions);
  HRESULT (*getCaps)(void* adapter, const CapsArgs* args);
  HRESULT (*optionalTables)(void* adapter, UINT* count, void* requests);
  HRESULT (*fillTable)(void* adapter, UINT type, void* table, UINT size, UINT index, void* runtimeTable);
  void (*destroyDevice)(void* device);
};
static_assert(sizeof(AdapterFunctions) == 8 * sizeof(void*));

// The argument of OpenAdapter12.
struct OpenAdapterArgs {
  void* runtimeAdapter;          // in
  void* driverAdapter;           // out
  const void* adapterCallbacks;  // in; must be given, not used further
  AdapterFunctions* functions;   // out: the eight entries are written here
};

using OpenAdapter12Fn = HRESULT (*)(OpenAdapterArgs* args);

struct DeviceSizeArgs {
  UINT interfaceId;
  UINT version;  // build in the upper 16 bits
};

// The 40-byte record the create-context callback receives.
struct CreateContextRecord {
  UINT nodeOrdinal;
  UINT engineAffinity;
  UINT flags;
  const void* privateData;
  UINT privateDataSize;
  UINT64 context;  // out
};
static_assert(sizeof(CreateContextRecord) == 40 || sizeof(void*) != 8);

struct DestroyContextRecord {
  UINT64 context;
};

// Records of the allocate and deallocate callbacks belong to the surface
// code; the callbacks only carry them.
struct AllocateRecord;
struct DeallocateRecord;

// The runtime's core-layer device callbacks: eighteen entries, of which the
// driver calls the seven named ones.
struct CoreDeviceCallbacks {
  void (*setError)(void* runtimeDevice, HRESULT result);               // 1
  void (*setCommandListError)(void* runtimeList, HRESULT result);      // 2
  void (*setCommandListTable)(void* runtimeList, void* runtimeTable);  // 3
  void* entry4;
  HRESULT (*createContext)(void* runtimeQueue, CreateContextRecord* record);          // 5
  HRESULT (*destroyContext)(void* runtimeQueue, const DestroyContextRecord* record);  // 6
  void* entries7to12[6];
  HRESULT (*allocate)(AllocateRecord* record);            // 13
  HRESULT (*deallocate)(const DeallocateRecord* record);  // 14
  void* entries15to18[4];
};
static_assert(sizeof(CoreDeviceCallbacks) == 18 * sizeof(void*));
static_assert(offsetof(CoreDeviceCallbacks, allocate) == 12 * sizeof(void*));

// The runtime's kernel-thunk device callbacks used by the residency entries;
// each takes the residency code's argument record.
struct KernelDeviceCallbacks {
  HRESULT (*setPriority)(const void* args);
  HRESULT (*queryResidency)(const void* args);
  HRESULT (*offerAllocations)(const void* args);
  HRESULT (*reclaimAllocations)(const void* args);
};

struct CreateDeviceArgs {
  void* runtimeDevice;
  UINT interfaceId;
  UINT version;  // build in the upper 16 bits
  const KernelDeviceCallbacks* kernelCallbacks;
  void* driverDevice;  // runtime memory of deviceSize bytes
  const CoreDeviceCallbacks* coreCallbacks;
};

struct CapsArgs {
  UINT type;
  const void* input;
  void* data;
  UINT dataSize;
};

// The record of kCapsSamplerFeedback, read and written in place: a feedback
// map's description in, the number of mip regions across and down out.
struct SamplerFeedbackCapsRecord {
  std::int32_t kind;  // 0 minimum mip, 1 mip region used
  std::uint32_t mipRegionWidth;
  std::uint32_t mipRegionHeight;
  std::uint32_t mipRegionDepth;
  std::uint64_t width;
  std::uint64_t height;  // below 2^32
  std::uint16_t arraySize;
  std::uint16_t mipLevels;
  std::uint32_t unread;
  std::uint64_t regionColumns;
  std::uint64_t regionRows;
};
static_assert(sizeof(SamplerFeedbackCapsRecord) == 56);
static_assert(offsetof(SamplerFeedbackCapsRecord, width) == 16);
static_assert(offsetof(SamplerFeedbackCapsRecord, arraySize) == 32);
static_assert(offsetof(SamplerFeedbackCapsRecord, regionColumns) == 40);

// The persistent shader-cache callbacks (extended feature 10). find answers
// the value's size when value is null; both return 0 on success.
using ShaderCacheFindFn = HRESULT (*)(void* runtimeDevice, void* runtimePipeline, const void* hash16,
                                      const void* key, UINT keySize, void* value, UINT64* valueSize);
using ShaderCacheStoreFn = HRESULT (*)(void* runtimeDevice, void* runtimePipeline, const void* hash16,
                                       const void* key, UINT keySize, const void* value, UINT64 valueSize);
struct ShaderCacheCallbacks {
  ShaderCacheFindFn find;
  ShaderCacheStoreFn store;
};
static_assert(sizeof(ShaderCacheCallbacks) == 16 || sizeof(void*) != 8);

// The runtime's API handles of command lists, pipelines, root signatures and
// state objects: the driver's object is the second pointer-sized word.
struct RuntimeApiHandle {
  void* runtimePrivate;
  void* driverObject;
};

}  // namespace orq::ddi

namespace orq::ddi {

// The heap and resource object sizes of the heap-and-resource size queries.
struct HeapAndResourceSizes {
  SIZE_T heap;
  SIZE_T resource;
};

// The create-queue arguments in their older form and in the 0050 form,
// whose last field names a scheduling group.
struct CreateQueueArgs {
  UINT flags;
  UINT nodeMask;
  UINT reserved;
};
struct CreateQueueArgs0050 {
  UINT flags;
  UINT nodeMask;
  UINT reserved;
  void* schedulingGroup;
};

}  // namespace orq::ddi
