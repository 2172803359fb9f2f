// Filling the runtime's DDI function tables for the negotiated build, and
// the small device entries that live beside them.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "driver/ddi/ddi-bypass.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-tables.h"

namespace orq::ddi {
namespace {

// A table entry: a function giving the address to install. Keeping entries
// as addresses of functions makes every table constant-initialised data.
using Slot = const void* (*)();

template <auto F>
const void* address() {
  return reinterpret_cast<const void*>(F);
}

// ---- Unavailable stubs ------------------------------------------------------

enum class StubKind : std::uint8_t {
  kNone,
  kSize,
  kResult,
  kDevice,
  kList,
  kApiList
};

struct StubInfo {
  StubKind kind;
  const char* name;
};

// The slot names are constant data: stubs may run on any thread while other
// threads fill tables, so nothing here is written after load.
constexpr StubInfo kStubs[40] = {
    {StubKind::kSize, "table.pfnCalcPrivateSchedulingGroupSize"},
    {StubKind::kResult, "table.pfnCreateSchedulingGroup"},
    {StubKind::kDevice, "table.pfnDestroySchedulingGroup"},
    {StubKind::kDevice, "table.pfnSetBackgroundProcessingMode"},
    {StubKind::kDevice, "table.pfnImplicitShaderCacheControl"},
    {StubKind::kList, "table.pfnSetProtectedResourceSession"},
    {StubKind::kList, "table.pfnRSSetShadingRate"},
    {StubKind::kList, "table.pfnRSSetShadingRateImage"},
    {StubKind::kList, "table.pfnOmSetAlphaBlendFactor"},
    {StubKind::kApiList, "table.pfnRSSetShadingRate"},
    {StubKind::kNone, nullptr},
    {StubKind::kNone, nullptr},
    {StubKind::kResult, "table.pfnPresent"},
    {StubKind::kResult, "table.pfnGetGammaCaps"},
    {StubKind::kResult, "table.pfnSetDisplayMode"},
    {StubKind::kResult, "table.pfnRotateResourceIdentities"},
    {StubKind::kResult, "table.pfnBlt"},
    {StubKind::kResult, "table.pfnResolveSharedResource"},
    {StubKind::kResult, "table.pfnBlt1"},
    {StubKind::kResult, "table.pfnGetMultiplaneOverlayCaps"},
    {StubKind::kResult, "table.pfnGetMultiplaneOverlayGroupCaps"},
    {StubKind::kResult, "table.pfnPresentMultiplaneOverlay"},
    {StubKind::kResult, "table.pfnPresent1"},
    {StubKind::kResult, "table.pfnCheckPresentDurationSupport"},
    {StubKind::kResult, "table.pfnCheckMultiplaneOverlayColorSpaceSupport"},
    {StubKind::kResult, "table.pfnPresentMultiplaneOverlay1"},
    {StubKind::kResult, "table.pfnInitializeVideoExtensionCommand"},
    {StubKind::kResult, "table.pfnExecuteVideoExtensionCommand"},
    {StubKind::kSize, "table.pfnCalcPrivateVideoMotionEstimatorSize"},
    {StubKind::kResult, "table.pfnCreateVideoMotionEstimator"},
    {StubKind::kDevice, "table.pfnDestroyVideoMotionEstimator"},
    {StubKind::kSize, "table.pfnCalcPrivateVideoMotionVectorHeapSize"},
    {StubKind::kResult, "table.pfnCreateVideoMotionVectorHeap"},
    {StubKind::kDevice, "table.pfnDestroyVideoMotionVectorHeap"},
    {StubKind::kSize, "table.pfnCalcPrivateVideoExtensionCommandSize"},
    {StubKind::kResult, "table.pfnCreateVideoExtensionCommand"},
    {StubKind::kDevice, "table.pfnDestroyVideoExtensionCommand"},
    {StubKind::kResult, "table.pfnExecuteDeviceVideoExtensionCommand"},
    {StubKind::kList, "table.pfnEstimateMotion"},
    {StubKind::kList, "table.pfnResolveVideoMotionVectorHeap"},
};

// One instantiation per index, so that every slot has a stub of its own.
template <unsigned Index>
struct Unavailable {
  static SIZE_T size(Device* device, const void*) { return unavailableSize(device); }
  static HRESULT result(void*) { return E_NOTIMPL; }
  static void device(Device* device) { unavailableDevice(device); }
  static void list(CommandList* list) { unavailableList(list); }
  static void apiList(const RuntimeApiHandle* handle) {
    if (handle) unavailableList(static_cast<CommandList*>(handle->driverObject));
  }
};

template <unsigned Index>
const void* stubAddress() {
  constexpr StubKind kind = kStubs[Index].kind;
  static_assert(kind != StubKind::kNone);
  if constexpr (kind == StubKind::kSize) return address<&Unavailable<Index>::size>();
  if constexpr (kind == StubKind::kResult) return address<&Unavailable<Index>::result>();
  if constexpr (kind == StubKind::kDevice) return address<&Unavailable<Index>::device>();
  if constexpr (kind == StubKind::kList) return address<&Unavailable<Index>::list>();
  if constexpr (kind == StubKind::kApiList) return address<&Unavailable<Index>::apiList>();
}

template <auto F>
constexpr Slot H = &address<entry<F>>;
template <unsigned Index>
constexpr Slot S = &stubAddress<Index>;
template <auto F>
constexpr Slot B = &address<&RuntimeBypass<F>::forward>;
template <auto F>
constexpr Slot BO = &address<&RuntimeBypassObject<F>::forward>;
constexpr Slot None = nullptr;

// ---- The rows of ddi-tables.def ------------------------------------------------

// The tables the rows fill; the three video queue tables share one.
enum class Table : std::uint8_t {
  kDevice,
  kCommandList,
  kCommandQueue,
  kDxgi,
  kVideoDevice,
  kExtendedFeatures,
  kExtendedFeatures96,
  kVideoQueue,
  kVideoDecodeList,
  kVideoProcessList,
  kVideoEncodeList,
  kRenderPass,
};

constexpr std::uint16_t kNewestBuild = 0xFFFF;  // the last build of a row for every build
constexpr std::uint16_t kBypassBuild = 114;     // the first build that calls with API handles

struct Row {
  Table table;
  std::uint16_t slot;
  std::uint16_t firstBuild;
  std::uint16_t lastBuild;
  Slot entry;
  Slot reaches;  // for a forwarder, the entry it forwards to
};

constexpr Row kRows[] = {
#define ORQ_ENTRY(table, slot, handler) {Table::table, slot, 0, kNewestBuild, H<handler>, nullptr},
#define ORQ_ENTRY_FOR_BUILDS(table, slot, first, last, handler) \
  {Table::table, slot, first, last, H<handler>, nullptr},
#define ORQ_STUB(table, slot, stub) {Table::table, slot, 0, kNewestBuild, S<stub>, nullptr},
#define ORQ_STUB_FOR_BUILDS(table, slot, first, last, stub) \
  {Table::table, slot, first, last, S<stub>, nullptr},
#define ORQ_BYPASS(table, slot, handler) \
  {Table::table, slot, kBypassBuild, kNewestBuild, B<handler>, H<handler>},
#define ORQ_BYPASS_OBJECT(table, slot, handler) \
  {Table::table, slot, kBypassBuild, kNewestBuild, BO<handler>, H<handler>},
#include "driver/ddi/ddi-tables.def"
};

// The runtime's table types with one size and the same rows for every
// build from firstBuild on.
struct FixedTable {
  UINT type;
  Table table;
  UINT slots;
  std::uint16_t firstBuild;
};

constexpr FixedTable kFixedTables[] = {
    {kTableCommandQueue, Table::kCommandQueue, 7, 0},
    {kTableDxgi, Table::kDxgi, 21, 0},
    {kTableVideoDevice, Table::kVideoDevice, 26, 0},
    {kTableExtendedFeatures, Table::kExtendedFeatures, 4, 0},
    {kTableVideoDecodeQueue, Table::kVideoQueue, 5, 0},
    {kTableVideoDecodeList, Table::kVideoDecodeList, 15, 0},
    {kTableVideoProcessQueue, Table::kVideoQueue, 5, 0},
    {kTableVideoProcessList, Table::kVideoProcessList, 15, 0},
    {kTableRenderPass, Table::kRenderPass, 2, 0},
    {kTableVideoEncodeList, Table::kVideoEncodeList, 18, 0},
    {kTableVideoEncodeQueue, Table::kVideoQueue, 5, 0},
    {kTableExtendedFeatures96, Table::kExtendedFeatures96, 4, 96},
};

constexpr UINT kDeviceSlots = 128;
constexpr UINT kCommandListSlots = 75;

constexpr UINT slotsOf(Table table) {
  if (table == Table::kDevice) return kDeviceSlots;
  if (table == Table::kCommandList) return kCommandListSlots;
  for (const FixedTable& fixed : kFixedTables)
    if (fixed.table == table) return fixed.slots;
  return 0;
}

// Every row names a slot inside its table.
constexpr bool rowsInsideTables() {
  for (const Row& row : kRows)
    if (row.slot >= slotsOf(row.table)) return false;
  return true;
}
static_assert(rowsInsideTables());

struct SizeByBuild {
  std::uint16_t firstBuild;
  std::uint16_t lastBuild;
  UINT bytes;
};

constexpr SizeByBuild kDeviceSizes[] = {{0, 107, 976}, {108, 110, 992}, {111, 112, 1000}, {113, 118, 1024}};

// The runtime picks one of these command-list sizes; the smallest carries
// the older barrier entry.
constexpr UINT kCommandListSizes[] = {552, 560, 568, 584, 600};
constexpr UINT kOlderBarriersSlot = 68;
constexpr Slot kOlderBarriers = H<enhancedBarriers>;

constexpr UINT kEntryBytes = 8;  // the runtime's tables hold 64-bit function pointers

void write(void* table, UINT slot, Slot entry) {
  void* value = entry ? const_cast<void*>(entry()) : nullptr;
  std::memcpy(static_cast<char*>(table) + std::size_t(slot) * sizeof(void*), &value, sizeof value);
}

// Writes the first count slots of a table for a build: null, then each row
// of the table that covers the build, in the order of ddi-tables.def.
void writeRows(Table which, std::uint32_t build, void* table, UINT count) {
  for (UINT slot = 0; slot < count; ++slot) write(table, slot, nullptr);
  for (const Row& row : kRows)
    if (row.table == which && row.slot < count && build >= row.firstBuild && build <= row.lastBuild)
      write(table, row.slot, row.entry);
}

HRESULT fillDevice(std::uint32_t build, void* table, UINT size) {
  const SizeByBuild* row =
      std::find_if(std::begin(kDeviceSizes), std::end(kDeviceSizes),
                   [&](const SizeByBuild& r) { return build >= r.firstBuild && build <= r.lastBuild; });
  if (row == std::end(kDeviceSizes) || size != row->bytes) return DXGI_ERROR_UNSUPPORTED;
  writeRows(Table::kDevice, build, table, size / kEntryBytes);
  return S_OK;
}

HRESULT fillCommandList(std::uint32_t build, void* table, UINT size) {
  if (build >= kBypassBuild ? size != 600
                            : std::find(std::begin(kCommandListSizes), std::end(kCommandListSizes), size) ==
                                  std::end(kCommandListSizes))
    return DXGI_ERROR_UNSUPPORTED;
  writeRows(Table::kCommandList, build, table, size / kEntryBytes);
  if (size == kCommandListSizes[0]) write(table, kOlderBarriersSlot, kOlderBarriers);
  return S_OK;
}

HRESULT fillFixed(const FixedTable& fixed, std::uint32_t build, void* table, UINT size) {
  if (build < fixed.firstBuild || size != fixed.slots * kEntryBytes) return DXGI_ERROR_UNSUPPORTED;
  writeRows(fixed.table, build, table, fixed.slots);
  return S_OK;
}

template <class Visit>
void forEachBypass(Visit&& visit) {
  for (const Row& row : kRows)
    if (row.reaches) visit(row.reaches(), row.entry());
}

}  // namespace

HRESULT fillTable(void* adapterHandle, UINT type, void* table, UINT size, UINT index, void* runtimeTable) {
  auto* adapter = static_cast<Adapter*>(adapterHandle);
  if (!adapter || !table) return E_INVALIDARG;
  std::uint64_t version = adapter->version.load(std::memory_order_acquire);
  std::uint32_t build = version ? ddiBuild(version) : 8;
  HRESULT result = DXGI_ERROR_UNSUPPORTED;
  if (type == kTableDevice) {
    result = fillDevice(build, table, size);
  } else if (type == kTableCommandList) {
    // A third command-list table has no slot; refuse before writing.
    if (index >= 2) return DXGI_ERROR_UNSUPPORTED;
    result = fillCommandList(build, table, size);
  } else {
    for (const FixedTable& fixed : kFixedTables)
      if (fixed.type == type) result = fillFixed(fixed, build, table, size);
  }
  if (result < 0) return result;

  void** handle = nullptr;
  RuntimeTables& tables = *adapter->runtimeTables;
  if (type == kTableCommandList) handle = &tables.commandList[index];
  if (type == kTableVideoDecodeList) handle = &tables.videoDecode;
  if (type == kTableVideoProcessList) handle = &tables.videoProcess;
  if (type == kTableVideoEncodeList) handle = &tables.videoEncode;
  if (handle) {
    std::lock_guard<std::mutex> lock(tables.mutex);
    *handle = runtimeTable;
  }
  return S_OK;
}

// ---- Introspection ------------------------------------------------------------

const void* unavailableStub(unsigned index) {
  static constexpr Slot stubs[40] = {S<0>,  S<1>,  S<2>,  S<3>,  S<4>,  S<5>,  S<6>,  S<7>,  S<8>,  S<9>,
                                     None,  None,  S<12>, S<13>, S<14>, S<15>, S<16>, S<17>, S<18>, S<19>,
                                     S<20>, S<21>, S<22>, S<23>, S<24>, S<25>, S<26>, S<27>, S<28>, S<29>,
                                     S<30>, S<31>, S<32>, S<33>, S<34>, S<35>, S<36>, S<37>, S<38>, S<39>};
  return index < 40 && stubs[index] ? stubs[index]() : nullptr;
}

const char* unavailableSlotName(unsigned index) {
  return index < 40 ? kStubs[index].name : nullptr;
}

const void* bypassOf(const void* handlerEntry) {
  const void* found = nullptr;
  forEachBypass([&](const void* direct, const void* bypass) {
    if (direct == handlerEntry) found = bypass;
  });
  return found;
}

EntryInfo describeEntry(const void* entry) {
  EntryInfo info;
  if (!entry) return info;
  for (unsigned index = 0; index < 40; ++index) {
    if (unavailableStub(index) == entry) {
      info.kind = EntryKind::kUnavailable;
      info.stub = int(index);
      return info;
    }
  }
  forEachBypass([&](const void* direct, const void* bypass) {
    if (bypass == entry) {
      info.kind = EntryKind::kBypass;
      info.handler = direct;
    }
  });
  if (info.kind == EntryKind::kBypass) return info;
  info.kind = isPlaceholder(entry) ? EntryKind::kPlaceholder : EntryKind::kHandler;
  info.handler = entry;
  return info;
}

bool entryReportsNotImplemented(const void* entry) {
  EntryInfo info = describeEntry(entry);
  switch (info.kind) {
    case EntryKind::kPlaceholder:
    case EntryKind::kUnavailable:
      return true;
    case EntryKind::kBypass:
      return isPlaceholder(info.handler);
    default:
      return false;
  }
}

// ---- Small device entries -------------------------------------------------------

HRESULT applicationState(Device*, const void*, SIZE_T) {
  return E_NOTIMPL;
}
UINT applicationStateStatus(Device*) {
  return 4;
}
SIZE_T applicationStateSize(Device*) {
  return 0;
}

SIZE_T queueSize0050(Device* device, const CreateQueueArgs0050* args) {
  // The driver creates no scheduling groups.
  if (!args || args->schedulingGroup) return 0;
  CreateQueueArgs older = {args->flags, args->nodeMask, 0};
  return queueSize(device, &older);
}

HRESULT createQueue0050(Device* device, const CreateQueueArgs0050* args, void* queue, void* runtimeQueue) {
  if (!args || args->schedulingGroup) return E_NOTIMPL;
  CreateQueueArgs older = {args->flags, args->nodeMask, args->reserved};
  return createQueue(device, &older, queue, runtimeQueue);
}

UINT implicitAdapterMask(Device* device) {
  return device ? 1 : 0;
}

void queryNodeMap(Device* device, UINT count, UINT* map) {
  if (!device || !map || count == 0) return;
  map[0] = 0;
  for (UINT node = 1; node < count; ++node) map[node] = 0xFFFFFFFFu;
}

// The pipeline stack size of state objects reads 0; setting it is ignored.
UINT64 getPipelineStackSize(Device*, void*) {
  return 0;
}
void setPipelineStackSize(Device*, void*, UINT64) {}

}  // namespace orq::ddi
