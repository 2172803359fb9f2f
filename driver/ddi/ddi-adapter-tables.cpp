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
  kSize,
  kResult,
  kDevice,
  kList,
  kApiList
};

// One instantiation per stub number, so that every slot has a stub of its own.
template <unsigned Stub>
struct Unavailable {
  static SIZE_T size(Device* device, const void*) { return unavailableSize(device); }
  static HRESULT result(void*) { return E_NOTIMPL; }
  static void device(Device* device) { unavailableDevice(device); }
  static void list(CommandList* list) { unavailableList(list); }
  static void apiList(const RuntimeApiHandle* handle) {
    if (handle) unavailableList(static_cast<CommandList*>(handle->driverObject));
  }
};

template <unsigned Stub, StubKind Kind>
const void* stubAddress() {
  if constexpr (Kind == StubKind::kSize) return address<&Unavailable<Stub>::size>();
  if constexpr (Kind == StubKind::kResult) return address<&Unavailable<Stub>::result>();
  if constexpr (Kind == StubKind::kDevice) return address<&Unavailable<Stub>::device>();
  if constexpr (Kind == StubKind::kList) return address<&Unavailable<Stub>::list>();
  if constexpr (Kind == StubKind::kApiList) return address<&Unavailable<Stub>::apiList>();
}

struct StubRow {
  unsigned stub;
  StubKind kind;
  const char* name;
  Slot entry;
};

// The slot names are constant data: stubs may run on any thread while other
// threads fill tables, so nothing here is written after load.
constexpr StubRow kStubs[] = {
#define ORQ_UNAVAILABLE(stub, kind, name) \
  {stub, StubKind::kind, "table." #name, &stubAddress<stub, StubKind::kind>},
#include "driver/ddi/ddi-stubs.def"
};

constexpr const StubRow* findStub(unsigned stub) {
  for (const StubRow& row : kStubs)
    if (row.stub == stub) return &row;
  return nullptr;
}

constexpr bool hasStub(unsigned stub) {
  return findStub(stub) != nullptr;
}

// Each stub number has one row.
constexpr bool stubsDistinct() {
  for (const StubRow& row : kStubs)
    if (findStub(row.stub) != &row) return false;
  return true;
}
static_assert(stubsDistinct());

// The kind of a stub a table row names; a number without a row does not
// compile there.
template <unsigned Stub>
constexpr StubKind stubKind() {
  static_assert(hasStub(Stub), "ddi-tables.def names a stub that ddi-stubs.def has no row for");
  return findStub(Stub)->kind;
}

template <auto F>
constexpr Slot H = &address<entry<F>>;
template <unsigned Stub>
constexpr Slot S = &stubAddress<Stub, stubKind<Stub>()>;
template <auto F>
constexpr Slot B = &address<&RuntimeBypass<F>::forward>;
template <auto F>
constexpr Slot BO = &address<&RuntimeBypassObject<F>::forward>;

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
  const StubRow* row = findStub(index);
  return row ? row->entry() : nullptr;
}

const char* unavailableSlotName(unsigned index) {
  const StubRow* row = findStub(index);
  return row ? row->name : nullptr;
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
  for (const StubRow& row : kStubs) {
    if (row.entry() == entry) {
      info.kind = EntryKind::kUnavailable;
      info.stub = int(row.stub);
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
  info.kind = EntryKind::kHandler;
  info.handler = entry;
  return info;
}

bool entryReportsNotImplemented(const void* entry) {
  EntryInfo info = describeEntry(entry);
  switch (info.kind) {
    case EntryKind::kUnavailable:
      return true;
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
