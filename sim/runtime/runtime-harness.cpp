/*
 * Stands in for the Direct3D 12 runtime towards a user-mode driver: it opens the driver's adapter,
 * creates devices in memory it owns, and hands over callback tables. Each callback finds its
 * harness through a static slot, asks failure whether to fail, does its work and leaves a
 * CallbackRecord for tests to inspect. Allocation callbacks go on to the simulated kernel through
 * a device opened on first use. mutex_ guards the records and the injected failures, and
 * allocationMutex_ the map from runtime resources to kernel handles. A driver must be opened with
 * load or open before the calls that go through functions_.
 */
#include "sim/runtime/runtime-harness.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/d3dkmt/orq-drm.h"
#include "sim/kernel/fake-kernel.h"

namespace orq::sim {
namespace {

using ddi::kDdiInterface;

constexpr UINT kResident = 1;

// The runtime's callbacks carry no harness pointer: each harness takes a
// slot with callback functions of its own, so that several "processes" can
// run side by side.
constexpr std::size_t kSlots = 4;
// A slot is claimed in the constructor and emptied in the destructor. The release and acquire
// orders make a harness's earlier writes visible to a driver thread that finds it here.
std::atomic<RuntimeHarness*> activeHarness[kSlots] = {};

// One multiplexed kernel call, as the runtime's thunks would make it.
int kernelCall(std::uint32_t command, void* argument, std::uint32_t size) {
  orq::drm::ThunkRequest request = {command, size, reinterpret_cast<std::uint64_t>(argument)};
  return kernel().serve(orq::drm::kThunkIoctl, &request);
}

// The kernel answers with zero or more for success and a negative errno for failure. Only ENOMEM
// and EINVAL keep their meaning; others, such as -ENODEV, become E_FAIL.
HRESULT kernelResult(int result) {
  if (result >= 0) return S_OK;
  return result == -ENOMEM ? E_OUTOFMEMORY : result == -EINVAL ? E_INVALIDARG : E_FAIL;
}

// Indexed by the value of Callback, so the names must stay in the enumeration's order. The
// assertion below catches a missing name but not two that are swapped.
constexpr const char* kCallbackNames[] = {
    "set-error",         "set-command-list-error", "set-command-list-table",
    "create-context",    "destroy-context",        "allocate",
    "deallocate",        "set-priority",           "query-residency",
    "offer-allocations", "reclaim-allocations",    "shader-cache-find",
    "shader-cache-store"};
static_assert(std::size(kCallbackNames) == std::size_t(Callback::kCount));

}  // namespace

const char* callbackName(Callback callback) {
  return kCallbackNames[std::size_t(callback)];
}

// The callback functions a harness in one slot hands to the driver.
template <std::size_t Slot>
struct HarnessCallbacks {
  // Null once the slot is empty. Callbacks without a result then do nothing, and the others return
  // E_UNEXPECTED.
  static RuntimeHarness* harness() { return activeHarness[Slot].load(std::memory_order_acquire); }

  static void setError(void* runtimeDevice, HRESULT result) {
    const InsideSimulation inside;
    if (RuntimeHarness* h = harness())
      h->record({Callback::kSetError, runtimeDevice, result, nullptr, {}, 0});
  }
  static void setCommandListError(void* runtimeList, HRESULT result) {
    const InsideSimulation inside;
    if (RuntimeHarness* h = harness())
      h->record({Callback::kSetCommandListError, runtimeList, result, nullptr, {}, 0});
  }
  static void setCommandListTable(void* runtimeList, void* runtimeTable) {
    const InsideSimulation inside;
    if (RuntimeHarness* h = harness())
      h->record({Callback::kSetCommandListTable, runtimeList, S_OK, runtimeTable, {}, 0});
  }
  static HRESULT createContext(void* runtimeQueue, CreateContextRecord* record) {
    const InsideSimulation inside;
    RuntimeHarness* h = harness();
    if (!h) return E_UNEXPECTED;
    // Must come before record, because failure compares the number of records so far with the
    // position chosen to fail.
    HRESULT result = h->failure(Callback::kCreateContext);
    CallbackRecord entry = {Callback::kCreateContext, runtimeQueue, result, record, {}, 0};
    if (record) {
      entry.contextWords[0] = record->nodeOrdinal;
      entry.contextWords[1] = record->engineAffinity;
      entry.contextWords[2] = record->flags;
    }
    // The private data is copied so that a test can read it after the driver has released its own
    // buffer.
    if (record && record->privateData) {
      const auto* bytes = static_cast<const std::uint8_t*>(record->privateData);
      entry.data.assign(bytes, bytes + record->privateDataSize);
    }
    // Only a successful creation uses up a context number. The lock ends with this block because
    // record takes the same mutex, which is not recursive.
    if (result >= 0 && record) {
      std::lock_guard<std::mutex> lock(h->mutex_);
      entry.context = record->context = h->nextContext_++;
    }
    h->record(std::move(entry));
    return result;
  }
  static HRESULT destroyContext(void* runtimeQueue, const DestroyContextRecord* record) {
    const InsideSimulation inside;
    return simple(Callback::kDestroyContext, runtimeQueue, record, record ? record->context : 0);
  }
  static HRESULT allocate(AllocateRecord* record) {
    const InsideSimulation inside;
    RuntimeHarness* h = harness();
    if (!h) return E_UNEXPECTED;
    HRESULT result = h->failure(Callback::kAllocate);
    // An injected failure never reaches the kernel. The record is written afterwards, so its
    // result also shows a refusal by the kernel itself.
    if (result >= 0) result = record ? h->createAllocation(*record) : E_INVALIDARG;
    CallbackRecord entry = {
        Callback::kAllocate, record ? record->runtimeResource : nullptr, result, record, {}, 0};
    if (record && record->privateDriverData) {
      const auto* bytes = static_cast<const std::uint8_t*>(record->privateDriverData);
      entry.data.assign(bytes, bytes + record->privateDriverDataSize);
    }
    h->record(std::move(entry));
    return result;
  }
  static HRESULT deallocate(const DeallocateRecord* record) {
    const InsideSimulation inside;
    RuntimeHarness* h = harness();
    if (!h) return E_UNEXPECTED;
    HRESULT result = h->failure(Callback::kDeallocate);
    // With an injected failure the allocation stays in the map and still counts in
    // liveAllocations.
    if (result >= 0) result = record ? h->destroyAllocation(*record) : E_INVALIDARG;
    h->record({Callback::kDeallocate, record ? record->runtimeResource : nullptr, result, record, {}, 0});
    return result;
  }
  static HRESULT setPriority(const void* args) { return simple(Callback::kSetPriority, nullptr, args, 0); }
  // Every allocation the runtime is asked about is resident.
  static HRESULT queryResidency(const void* args) {
    const InsideSimulation inside;
    const HRESULT result = simple(Callback::kQueryResidency, nullptr, args, 0);
    const auto* query = static_cast<const ddi::KernelResidencyArgs*>(args);
    // The status array is written only on success, so after an injected failure the driver sees
    // whatever it held before.
    if (SUCCEEDED(result) && query && query->status)
      for (UINT i = 0; i < query->allocationCount; ++i) query->status[i] = kResident;
    return result;
  }
  static HRESULT offerAllocations(const void* args) {
    const InsideSimulation inside;
    return simple(Callback::kOfferAllocations, nullptr, args, 0);
  }
  static HRESULT reclaimAllocations(const void* args) {
    const InsideSimulation inside;
    return simple(Callback::kReclaimAllocations, nullptr, args, 0);
  }

  // The whole path for callbacks that only need a possible failure and a record; the argument
  // pointer is stored, not what it points to.
  static HRESULT simple(Callback callback, void* handle, const void* argument, std::uint64_t context) {
    const InsideSimulation inside;
    RuntimeHarness* h = harness();
    if (!h) return E_UNEXPECTED;
    HRESULT result = h->failure(callback);
    h->record({callback, handle, result, argument, {}, context});
    return result;
  }
};

RuntimeHarness::RuntimeHarness() {
  for (slot_ = 0; slot_ < kSlots; ++slot_) {
    // compare_exchange_strong overwrites the expected value when it fails, so every slot needs a
    // fresh null. When all four are taken, slot_ ends at kSlots and rebuildCallbacks leaves both
    // tables empty.
    RuntimeHarness* free = nullptr;
    if (activeHarness[slot_].compare_exchange_strong(free, this, std::memory_order_acq_rel)) break;
  }
  rebuildCallbacks();
}

// The order matters. Devices go before the adapter, and both while the slot and kernel device
// still exist, because the driver may call back to deallocate as it shuts down. The library is
// unloaded last, since functions_ points into it.
RuntimeHarness::~RuntimeHarness() {
  while (!devices_.empty()) destroyDevice(devices_.back().get());
  closeAdapter();
  closeKernelDevice();
  if (slot_ < kSlots) activeHarness[slot_].store(nullptr, std::memory_order_release);
  if (library_) dlclose(library_);
}

// Does nothing when a device is already open, so createAllocation can call it each time. It runs
// with allocationMutex_ held there and must not take that lock itself.
HRESULT RuntimeHarness::openKernelDevice() {
  if (kernelDevice_) return S_OK;
  D3DKMT_ADAPTERINFO adapters[64] = {};
  D3DKMT_ENUMADAPTERS2 enumeration = {64, adapters};
  if (HRESULT hr = kernelResult(kernelCall(orq::drm::kEnumAdapters, &enumeration, sizeof enumeration));
      FAILED(hr))
    return hr;
  if (enumeration.NumAdapters == 0) return E_FAIL;
  // Enumeration opens a handle for each adapter it lists. The first one is kept and the rest are
  // closed here, so that they do not stay open in the kernel.
  for (std::uint32_t i = 1; i < enumeration.NumAdapters && i < 64; ++i) {
    D3DKMT_CLOSEADAPTER close = {adapters[i].hAdapter};
    kernelCall(orq::drm::kCloseAdapter, &close, sizeof close);
  }
  kernelAdapter_ = adapters[0].hAdapter;
  D3DKMT_CREATEDEVICE create = {};
  create.hAdapter = kernelAdapter_;
  if (HRESULT hr = kernelResult(kernelCall(orq::drm::kCreateDevice, &create, sizeof create)); FAILED(hr))
    return hr;
  kernelDevice_ = create.hDevice;
  return S_OK;
}

void RuntimeHarness::closeKernelDevice() {
  if (kernelDevice_) {
    D3DKMT_DESTROYDEVICE destroy = {kernelDevice_};
    kernelCall(orq::drm::kDestroyDevice, &destroy, sizeof destroy);
  }
  if (kernelAdapter_) {
    D3DKMT_CLOSEADAPTER close = {kernelAdapter_};
    kernelCall(orq::drm::kCloseAdapter, &close, sizeof close);
  }
  // Zeroed handles let a later openKernelDevice start again. The map is emptied because its
  // handles belonged to the device just destroyed.
  kernelDevice_ = kernelAdapter_ = 0;
  allocations_.clear();
}

// Turns the driver's record into one kernel request for 1 to 64 allocations under a single
// resource. The driver's record receives its handles only if the kernel accepts the whole request.
HRESULT RuntimeHarness::createAllocation(AllocateRecord& record) {
  std::lock_guard<std::mutex> lock(allocationMutex_);
  if (record.allocationCount == 0 || record.allocationCount > 64 || !record.allocations) return E_INVALIDARG;
  if (HRESULT hr = openKernelDevice(); FAILED(hr)) return hr;
  std::vector<D3DDDI_ALLOCATIONINFO2> infos(record.allocationCount);
  for (std::uint32_t i = 0; i < record.allocationCount; ++i) {
    infos[i].pPrivateDriverData = record.allocations[i].privateDriverData;
    infos[i].PrivateDriverDataSize = record.allocations[i].privateDriverDataSize;
    infos[i].Flags = record.allocations[i].flags;
  }
  D3DKMT_CREATEALLOCATION create = {};
  create.hDevice = kernelDevice_;
  create.pPrivateDriverData = record.privateDriverData;
  create.PrivateDriverDataSize = record.privateDriverDataSize;
  create.NumAllocations = record.allocationCount;
  create.pAllocationInfo2 = infos.data();
  create.Flags = D3DKMT_CREATEALLOCATION_CREATE_RESOURCE;
  if (HRESULT hr = kernelResult(kernelCall(orq::drm::kCreateAllocation, &create, sizeof create)); FAILED(hr))
    return hr;
  for (std::uint32_t i = 0; i < record.allocationCount; ++i)
    record.allocations[i].allocation = infos[i].hAllocation;
  // Only the first allocation's handle is kept, for sharing. That is enough for release, because
  // destroyAllocation names the resource, which covers them all.
  allocations_[record.runtimeResource] = {create.hResource, infos[0].hAllocation};
  return S_OK;
}

HRESULT RuntimeHarness::destroyAllocation(const DeallocateRecord& record) {
  std::lock_guard<std::mutex> lock(allocationMutex_);
  auto it = allocations_.find(record.runtimeResource);
  if (it == allocations_.end()) return E_INVALIDARG;
  const std::uint32_t resource = it->second.resource;
  // Erased before the kernel is asked, so a second release of the same handle gives E_INVALIDARG
  // and a kernel failure does not bring the entry back.
  allocations_.erase(it);
  if (!resource) return S_OK;  // opened: the owner destroys it
  D3DKMT_DESTROYALLOCATION2 destroy = {};
  destroy.hDevice = kernelDevice_;
  destroy.hResource = resource;
  return kernelResult(kernelCall(orq::drm::kDestroyAllocation, &destroy, sizeof destroy));
}

void* RuntimeHarness::openResource(const SharedAllocationRecord& shared) {
  void* handle = runtimeHandle();
  std::lock_guard<std::mutex> lock(allocationMutex_);
  // Resource 0 marks an allocation owned elsewhere: destroyAllocation then only forgets the entry
  // and leaves the kernel object alone.
  allocations_[handle] = {0, shared.allocation};
  return handle;
}

bool RuntimeHarness::sharedAllocation(void* runtimeResource, SharedAllocationRecord& out) const {
  std::lock_guard<std::mutex> lock(allocationMutex_);
  auto it = allocations_.find(runtimeResource);
  if (it == allocations_.end()) return false;
  // The private data comes from the kernel's own copy. If the kernel no longer knows the
  // allocation, there is nothing to share and the result is false.
  std::optional<SharedAllocation> allocation = kernel().allocation(it->second.allocation);
  if (!allocation) return false;
  out.allocation = it->second.allocation;
  out.privateData = allocation->privateData;
  return true;
}

std::string RuntimeHarness::defaultDriverPath() {
  char path[4096];
  // readlink adds no terminator, so the string is built from the returned length. An executable at
  // /opt/t/run gives /opt/t/orq_umd12.so; if the link cannot be read, the bare name leaves the
  // search to dlopen.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "orq_umd12.so";
  std::string self(path, std::size_t(length));
  return self.substr(0, self.rfind('/') + 1) + "orq_umd12.so";
}

HRESULT RuntimeHarness::load(const std::string& path) {
  // The library is opened once and kept. A later load reuses it and ignores its path argument.
  if (!library_) {
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) {
      const char* error = dlerror();
      loadError_ = error ? error : "dlopen failed";
      return E_FAIL;
    }
  }
  auto entry = reinterpret_cast<OpenAdapter12Fn>(dlsym(library_, "OpenAdapter12"));
  if (!entry) {
    loadError_ = "the driver exports no OpenAdapter12";
    return E_FAIL;
  }
  return openWith(entry);
}

HRESULT RuntimeHarness::open(OpenAdapter12Fn openAdapter) {
  return openWith(openAdapter);
}

HRESULT RuntimeHarness::openWith(OpenAdapter12Fn openAdapter) {
  static const std::uint64_t adapterCallbacks[4] = {};
  // The driver fills functions_ through this pointer, and the other adapter and device calls
  // depend on it. adapter_ is set only on success, which is how closeAdapter knows whether there
  // is anything to close.
  OpenAdapterArgs args = {this, nullptr, adapterCallbacks, &functions_};
  HRESULT result = openAdapter(&args);
  if (result >= 0) adapter_ = args.driverAdapter;
  return result;
}

HRESULT RuntimeHarness::supportedVersions(std::vector<std::uint64_t>& versions) {
  versions.clear();
  UINT count = 0;
  // The first call asks for the count and the second for the values. The vector is then cut to the
  // count the second call reports, or emptied if it failed.
  HRESULT result = functions_.supportedVersions(adapter_, &count, nullptr);
  if (result < 0) return result;
  versions.resize(count);
  result = functions_.supportedVersions(adapter_, &count, versions.data());
  versions.resize(result < 0 ? 0 : count);
  return result;
}

SIZE_T RuntimeHarness::deviceSize(std::uint32_t build) {
  // The build number sits in the upper bits of the version word: build 5 becomes 0x50000.
  // createDevice shifts it the same way, so both calls name the same version.
  DeviceSizeArgs args = {kDdiInterface, build << 16};
  return functions_.deviceSize(adapter_, &args);
}

// The harness allocates the memory and the driver builds its device inside it, so device->memory
// doubles as the driver's device handle. A reported size of 0 counts as a refusal. device stays
// null unless the driver succeeds.
HRESULT RuntimeHarness::createDevice(std::uint32_t build, RuntimeDevice*& device) {
  device = nullptr;
  SIZE_T size = deviceSize(build);
  if (size == 0) return E_INVALIDARG;
  auto created = std::make_unique<RuntimeDevice>();
  created->harness = this;
  created->build = build;
  created->size = size;
  created->memory = ::operator new(size);
  created->shaderCache.attach(created.get());
  // failCallback only reaches devices that exist at the time, so a failure set earlier has to be
  // carried over to a new one.
  created->shaderCache.failFind(standingFailure(Callback::kShaderCacheFind));
  created->shaderCache.failStore(standingFailure(Callback::kShaderCacheStore));
  CreateDeviceArgs args = {created.get(), kDdiInterface, build << 16, &kernel_, created->memory, &core_};
  HRESULT result = functions_.createDevice(adapter_, &args);
  if (result < 0) {
    ::operator delete(created->memory);
    return result;
  }
  device = created.get();
  devices_.push_back(std::move(created));
  return result;
}

void RuntimeHarness::destroyDevice(RuntimeDevice* device) {
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d.get() == device; });
  if (it == devices_.end()) return;
  // The driver tears down its object before the memory under it is freed, and the RuntimeDevice
  // goes last because both steps read it. A pointer this harness does not hold is ignored above.
  functions_.destroyDevice(device->memory);
  ::operator delete(device->memory);
  devices_.erase(it);
}

HRESULT RuntimeHarness::getCaps(UINT type, const void* input, void* data, UINT size) {
  CapsArgs args = {type, input, data, size};
  return functions_.getCaps(adapter_, &args);
}

void* RuntimeHarness::runtimeTable(UINT type, UINT index) {
  // Gives the same address each time for a type and index. The remainders keep the access in
  // bounds, so type 33 shares the entry of type 1.
  return &tableHandles_[type % 32][index % 2];
}

HRESULT RuntimeHarness::fillTable(UINT type, UINT size, std::vector<void*>& entries, UINT index) {
  // size is in bytes and is rounded up to whole pointers: 20 bytes make 3 entries of 8. Starting
  // from null shows which entries the driver left unfilled.
  entries.assign((size + sizeof(void*) - 1) / sizeof(void*), nullptr);
  return functions_.fillTable(adapter_, type, entries.data(), size, index, runtimeTable(type, index));
}

HRESULT RuntimeHarness::closeAdapter() {
  if (!adapter_) return S_OK;
  HRESULT result = functions_.closeAdapter(adapter_);
  adapter_ = nullptr;
  return result;
}

void* RuntimeHarness::allocateObject(SIZE_T size) {
  // A size of 0 still gets one byte, so each object has an address of its own. The memory starts
  // zeroed and belongs to objects_.
  objects_.push_back(std::make_unique<std::uint8_t[]>(size ? size : 1));
  return objects_.back().get();
}

RuntimeObject* RuntimeHarness::apiHandle(void* driverObject) {
  // Callers keep this address, so handles_ must be a container that does not move its elements
  // when it grows. The same holds for runtimeHandles_ below.
  handles_.push_back({this, driverObject});
  return &handles_.back();
}

void* RuntimeHarness::runtimeHandle() {
  runtimeHandles_.push_back(0);
  return &runtimeHandles_.back();
}

void RuntimeHarness::record(CallbackRecord entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(std::move(entry));
}

// Checks a one-time failure by position first, then the standing one for this callback. After
// failRecordAt(3, E_FAIL), the first callback to ask when exactly three records exist fails,
// whatever its kind, and the position is then reset to a value no count reaches.
HRESULT RuntimeHarness::failure(Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (records_.size() == failPosition_) {
    failPosition_ = SIZE_MAX;
    return failPositionResult_;
  }
  return failures_[std::size_t(callback)];
}

// Unlike failure, this does not use up the one-time failure.
HRESULT RuntimeHarness::standingFailure(Callback callback) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_[std::size_t(callback)];
}

// The position counts from the last clearRecords, and it includes records of callbacks that cannot
// fail, such as set-error.
void RuntimeHarness::failRecordAt(std::size_t position, HRESULT result) {
  std::lock_guard<std::mutex> lock(mutex_);
  failPosition_ = position;
  failPositionResult_ = result;
}

std::size_t RuntimeHarness::liveAllocations() const {
  std::lock_guard<std::mutex> lock(allocationMutex_);
  // Counts runtime resources, not kernel allocations: a resource with several allocations is one
  // entry, and opened ones count too.
  return allocations_.size();
}

std::vector<CallbackRecord> RuntimeHarness::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock, so the caller can walk it while driver threads add more.
  return records_;
}

std::size_t RuntimeHarness::count(Callback callback) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::size_t(std::count_if(records_.begin(), records_.end(),
                                   [&](const CallbackRecord& r) { return r.callback == callback; }));
}

void RuntimeHarness::clearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

// Sets a failure that lasts until it is replaced; S_OK lets the callback succeed again. Shader
// cache callbacks do not run through the slot functions, so each device's cache store has to be
// told as well.
void RuntimeHarness::failCallback(Callback callback, HRESULT result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[std::size_t(callback)] = result;
  }
  for (auto& device : devices_) {
    if (callback == Callback::kShaderCacheFind) device->shaderCache.failFind(result);
    if (callback == Callback::kShaderCacheStore) device->shaderCache.failStore(result);
  }
}

ddi::ShaderCacheCallbacks RuntimeHarness::shaderCacheCallbacks() const {
  ddi::ShaderCacheCallbacks callbacks = ShaderCacheStore::callbacks();
  std::lock_guard<std::mutex> lock(mutex_);
  if (nulls_[std::size_t(Callback::kShaderCacheFind)]) callbacks.find = nullptr;
  if (nulls_[std::size_t(Callback::kShaderCacheStore)]) callbacks.store = nullptr;
  return callbacks;
}

// Fetches the extended features table and uses two of its entries: one turns the feature on, the
// next takes the callbacks. Each step runs only if the one before succeeded. The 32 bytes
// requested hold four pointers, so index 3 is the last valid one.
HRESULT RuntimeHarness::enableShaderCache(RuntimeDevice* device) {
  if (!device) return E_INVALIDARG;
  using EnableFn = HRESULT (*)(void*, UINT, UINT);
  using CallbacksFn = HRESULT (*)(void*, UINT, const void*, SIZE_T);
  std::vector<void*> table;
  HRESULT result = fillTable(ddi::kTableExtendedFeatures, 32, table);
  if (result < 0) return result;
  result = reinterpret_cast<EnableFn>(table[2])(device->memory, 4, 1);
  if (result < 0) return result;
  ddi::ShaderCacheCallbacks callbacks = shaderCacheCallbacks();
  return reinterpret_cast<CallbacksFn>(table[3])(device->memory, 10, &callbacks, sizeof callbacks);
}

void RuntimeHarness::nullCallback(Callback callback, bool null) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nulls_[std::size_t(callback)] = null;
  }
  // Called after the lock is released. The tables are rewritten in place, so their addresses stay
  // the same.
  rebuildCallbacks();
}

// Slot is a template argument because the driver's calls carry no harness pointer: every slot
// needs functions with addresses of their own. A callback marked in nulls_ is left null, to show
// how the driver copes without it.
template <std::size_t Slot>
void RuntimeHarness::installCallbacks() {
  using Functions = HarnessCallbacks<Slot>;
  auto pick = [&](Callback callback, auto function) {
    return nulls_[std::size_t(callback)] ? nullptr : function;
  };
  core_ = {};
  core_.setError = pick(Callback::kSetError, &Functions::setError);
  core_.setCommandListError = pick(Callback::kSetCommandListError, &Functions::setCommandListError);
  core_.setCommandListTable = pick(Callback::kSetCommandListTable, &Functions::setCommandListTable);
  core_.createContext = pick(Callback::kCreateContext, &Functions::createContext);
  core_.destroyContext = pick(Callback::kDestroyContext, &Functions::destroyContext);
  core_.allocate = pick(Callback::kAllocate, &Functions::allocate);
  core_.deallocate = pick(Callback::kDeallocate, &Functions::deallocate);
  kernel_.setPriority = pick(Callback::kSetPriority, &Functions::setPriority);
  kernel_.queryResidency = pick(Callback::kQueryResidency, &Functions::queryResidency);
  kernel_.offerAllocations = pick(Callback::kOfferAllocations, &Functions::offerAllocations);
  kernel_.reclaimAllocations = pick(Callback::kReclaimAllocations, &Functions::reclaimAllocations);
}

void RuntimeHarness::rebuildCallbacks() {
  // Turns the run-time slot number into the template argument. Raising kSlots needs a further case
  // here, otherwise a harness in a new slot falls to the default and hands out empty tables.
  switch (slot_) {
    case 0:
      return installCallbacks<0>();
    case 1:
      return installCallbacks<1>();
    case 2:
      return installCallbacks<2>();
    case 3:
      return installCallbacks<3>();
    default:
      core_ = {};
      kernel_ = {};
  }
}

}  // namespace orq::sim
