// The D3D12 runtime as the driver sees it: loads the driver, opens the
// adapter, negotiates, creates devices in memory sized by the driver, fills
// tables and makes API handles, and answers every runtime callback with a
// record of the call and a switch to fail it or leave it null.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ddi/ddi-records.h"
#include "platform/ddi/ddi-resource-records.h"
#include "sim/runtime/shader-cache-store.h"

namespace orq::sim {

using ddi::AdapterFunctions;
using ddi::AllocateRecord;
using ddi::CapsArgs;
using ddi::CoreDeviceCallbacks;
using ddi::CreateContextRecord;
using ddi::CreateDeviceArgs;
using ddi::DeallocateRecord;
using ddi::DestroyContextRecord;
using ddi::DeviceSizeArgs;
using ddi::KernelDeviceCallbacks;
using ddi::OpenAdapter12Fn;
using ddi::OpenAdapterArgs;

// The runtime callbacks the harness answers.
enum class Callback : std::uint8_t {
  kSetError,
  kSetCommandListError,
  kSetCommandListTable,
  kCreateContext,
  kDestroyContext,
  kAllocate,
  kDeallocate,
  kSetPriority,
  kQueryResidency,
  kOfferAllocations,
  kReclaimAllocations,
  kShaderCacheFind,   // recorded by the device's ShaderCacheStore
  kShaderCacheStore,  // likewise
  kCount,
};

const char* callbackName(Callback callback);

struct CallbackRecord {
  Callback callback;
  void* handle;                    // runtime device, list or queue handle; null where the callback has none
  HRESULT result;                  // set-error: the reported HRESULT; others: what the harness answered
  const void* argument;            // the record or table handle passed
  std::vector<std::uint8_t> data;  // create-context: the private driver data
  std::uint64_t context;           // create/destroy-context: the context handle
  std::uint32_t contextWords[3] = {};  // create-context: node ordinal, engine affinity, flags
};

class RuntimeHarness;

// A kernel allocation the runtime made for the driver, as another process
// would receive it to open: its handle and its private driver data.
struct SharedAllocationRecord {
  std::uint32_t allocation = 0;
  std::vector<std::uint8_t> privateData;
};

// One device the harness created: runtime memory of the driver's size, the
// runtime device handle the driver reports through, and its shader cache.
struct RuntimeDevice {
  RuntimeHarness* harness = nullptr;
  std::uint32_t build = 0;
  SIZE_T size = 0;
  void* memory = nullptr;  // the driver's device object
  ShaderCacheStore shaderCache;
};

// An API object handle as the runtime passes it to bypass entries: the
// driver's object is its second word.
struct RuntimeObject {
  void* runtimePrivate;
  void* driverObject;
};

class RuntimeHarness {
 public:
  RuntimeHarness();
  RuntimeHarness(const RuntimeHarness&) = delete;
  RuntimeHarness& operator=(const RuntimeHarness&) = delete;
  // Destroys the devices still alive, closes the adapter, unloads.
  ~RuntimeHarness();

  // The driver beside the running program (the common output directory).
  static std::string defaultDriverPath();

  // Loads the driver with dlopen and opens the adapter through its
  // OpenAdapter12; E_FAIL when it cannot be loaded (see loadError).
  HRESULT load(const std::string& path = defaultDriverPath());
  // Opens the adapter through an entry linked into the program.
  HRESULT open(OpenAdapter12Fn openAdapter);
  const std::string& loadError() const { return loadError_; }

  void* adapter() const { return adapter_; }
  const AdapterFunctions& functions() const { return functions_; }

  HRESULT supportedVersions(std::vector<std::uint64_t>& versions);
  SIZE_T deviceSize(std::uint32_t build);
  // Sizes, allocates and creates a device at a build; null on failure.
  HRESULT createDevice(std::uint32_t build, RuntimeDevice*& device);
  void destroyDevice(RuntimeDevice* device);
  HRESULT getCaps(UINT type, const void* input, void* data, UINT size);
  template <class T>
  HRESULT getCaps(UINT type, T& data, const void* input = nullptr) {
    return getCaps(type, input, &data, UINT(sizeof data));
  }
  // Fills a table of the given byte size into entries (resized to hold it);
  // the runtime handle of the table is the harness's own for that type.
  HRESULT fillTable(UINT type, UINT size, std::vector<void*>& entries, UINT index = 0);
  // The runtime table handle the harness passes for a type and index.
  void* runtimeTable(UINT type, UINT index = 0);
  HRESULT closeAdapter();

  // The shader-cache callbacks as the runtime hands them over (feature 10),
  // with the null switches applied.
  ddi::ShaderCacheCallbacks shaderCacheCallbacks() const;
  // Turns on the device's persistent shader cache the way the runtime does:
  // enables feature 4 and hands over the feature-10 callbacks through the
  // extended-feature table.
  HRESULT enableShaderCache(RuntimeDevice* device);

  // Memory for a driver object of the size a size entry answered; freed with
  // the harness.
  void* allocateObject(SIZE_T size);
  // An API handle whose second word is the driver object.
  RuntimeObject* apiHandle(void* driverObject);
  // A runtime handle for lists and queues (an address the callbacks see).
  void* runtimeHandle();

  // The callback records (the shader-cache calls are in each device's
  // store); the callbacks of the device record.
  const CoreDeviceCallbacks& coreCallbacks() const { return core_; }
  const KernelDeviceCallbacks& kernelCallbacks() const { return kernel_; }
  std::vector<CallbackRecord> records() const;
  std::size_t count(Callback callback) const;
  void clearRecords();
  // A failing callback answers the HRESULT (set-error and the other
  // callbacks without a result only record); a null one is left out of the
  // records handed to the next device (and of the shader-cache callbacks).
  void failCallback(Callback callback, HRESULT result);
  void nullCallback(Callback callback, bool null = true);
  // Only the callback that makes the record at this position of records()
  // answers `result` (once; a callback without a result is left alone), so
  // that a sweep can fail each callback a scenario makes in turn.
  void failRecordAt(std::size_t position, HRESULT result);
  // Kernel allocations the allocate callback made (or openResource opened)
  // and the deallocate callback has not yet released.
  std::size_t liveAllocations() const;

  // The allocation the allocate callback made for a runtime resource handle,
  // with its private data as the kernel completed it; false when none.
  bool sharedAllocation(void* runtimeResource, SharedAllocationRecord& out) const;
  // A runtime resource handle for an allocation another process shared, as
  // the runtime makes one when it opens the allocation; its deallocation
  // closes the handle and leaves the allocation to its owner.
  void* openResource(const SharedAllocationRecord& shared);

 private:
  template <std::size_t>
  friend struct HarnessCallbacks;
  template <std::size_t Slot>
  void installCallbacks();
  // The allocate and deallocate callbacks create and destroy kernel
  // allocations on a kernel device of the harness's own, as the runtime does.
  HRESULT openKernelDevice();
  void closeKernelDevice();
  HRESULT createAllocation(AllocateRecord& record);
  HRESULT destroyAllocation(const DeallocateRecord& record);
  HRESULT openWith(OpenAdapter12Fn openAdapter);
  void record(CallbackRecord record);
  // What the next call of a callback answers (taking a positional failure
  // that falls on it), and what failCallback set alone.
  HRESULT failure(Callback callback);
  HRESULT standingFailure(Callback callback) const;
  void rebuildCallbacks();

  void* library_ = nullptr;
  std::string loadError_;
  void* adapter_ = nullptr;
  AdapterFunctions functions_ = {};
  CoreDeviceCallbacks core_ = {};
  KernelDeviceCallbacks kernel_ = {};
  mutable std::mutex mutex_;
  std::vector<CallbackRecord> records_;
  HRESULT failures_[std::size_t(Callback::kCount)] = {};
  bool nulls_[std::size_t(Callback::kCount)] = {};
  std::size_t failPosition_ = SIZE_MAX;
  HRESULT failPositionResult_ = S_OK;
  std::uint64_t nextContext_ = 0x1000;
  std::vector<std::unique_ptr<RuntimeDevice>> devices_;
  std::vector<std::unique_ptr<std::uint8_t[]>> objects_;
  std::deque<RuntimeObject> handles_;
  std::deque<std::uint64_t> runtimeHandles_;
  std::uint64_t tableHandles_[32][2] = {};
  std::size_t slot_ = 0;
  struct KernelAllocation {
    std::uint32_t resource;  // 0 for an allocation opened from another process
    std::uint32_t allocation;
  };
  mutable std::mutex allocationMutex_;
  std::uint32_t kernelAdapter_ = 0;
  std::uint32_t kernelDevice_ = 0;
  std::map<void*, KernelAllocation> allocations_;
};

}  // namespace orq::sim
