// The DXCore adapter factory, adapter and adapter list over the D3DKMT
// thunks: how the D3D12 runtime finds the paravirtual GPU.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <vector>

#include "common/convert-unicode.h"
#include "platform/d3dkmt/d3dkmt.h"
#include "platform/dxcore/dxcore1.h"

namespace orq {
namespace {

// Answers DXCore calls by turning each one into D3DKMT thunk calls on kernel adapter handles. An
// exported function creates a factory; the factory enumerates handles, wraps them in adapters, and
// returns one adapter or a filtered list. Adapters put their questions to the kernel when asked,
// and failed statuses become HRESULTs on the way out. Lifetime runs upwards: lists and adapters
// each hold a reference on their factory, and a list also holds one on each of its adapters. A
// handle has one owner at a time, first the enumeration table and then the adapter that adopts it.
constexpr std::uint32_t kMaxAdapters = 64;

// Expects a failed status, which is why callers test for a negative value first: zero would come
// out of the default branch as 0x10000000 and not as S_OK.
HRESULT NtStatusToHResult(NTSTATUS status) {
  switch (status) {
    case STATUS_NOT_IMPLEMENTED:
    case STATUS_NOT_SUPPORTED:
      return DXGI_ERROR_UNSUPPORTED;
    case STATUS_INVALID_PARAMETER:
      return E_INVALIDARG;
    case STATUS_NO_MEMORY:
    case STATUS_INSUFFICIENT_RESOURCES:
      return E_OUTOFMEMORY;
    case STATUS_DEVICE_REMOVED:
      return DXGI_ERROR_DEVICE_REMOVED;
    default:
      // Setting bit 28 marks the HRESULT as carrying an NTSTATUS and leaves the rest readable, so
      // 0xC0000001 becomes 0xD0000001. The sign bit survives, so a failure stays a failure.
      return static_cast<HRESULT>(static_cast<std::uint32_t>(status) | 0x10000000u);
  }
}

// The same test guards QueryInterface and the list's GetAdapter, so both accept the same ids. An
// id added here must be one that an IDXCoreAdapter1 pointer can serve, because that is the pointer
// handed out.
bool isAdapterIid(REFIID riid) {
  return riid == IID_IDXCoreAdapter1 || riid == IID_IDXCoreAdapter || riid == IID_IUnknown;
}
// The factory checks this before it enumerates, since createList takes no id and writes an
// IDXCoreAdapterList pointer whatever was asked for.
bool isListIid(REFIID riid) {
  return riid == IID_IDXCoreAdapterList || riid == IID_IUnknown;
}
bool isFactoryIid(REFIID riid) {
  return riid == IID_IDXCoreAdapterFactory1 || riid == IID_IDXCoreAdapterFactory || riid == IID_IUnknown;
}

/// Reference counting for the published interfaces. The interface bases have
/// no virtual destructor (it would take vtable slots): the last Release
/// deletes the object as its own class.
template <typename Interface, typename Impl>
class ComObject : public Interface {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    // fetch_sub returns the count before the decrement, hence the extra minus one. The acquire
    // half lets the thread that reaches zero see the other threads' earlier writes before it
    // deletes the object.
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // The cast to Impl makes the right destructor run without a virtual one. Nothing may touch the
    // object after this, so the result comes from the local copy.
    if (left == 0) delete static_cast<Impl*>(this);
    return left;
  }

 protected:
  ComObject() = default;
  // Protected, so code outside cannot delete an object through this base and skip the derived
  // destructor.
  ~ComObject() = default;

 private:
  // Starts at one: the creator owns that reference and either passes it to the caller or releases
  // it.
  std::atomic<std::uint32_t> refs_{1};
};

class Factory;

class Adapter final : public ComObject<IDXCoreAdapter1, Adapter> {
 public:
  // Takes over the handle, which the destructor closes. The caller must then clear its own copy,
  // or the handle would be closed twice.
  Adapter(Factory* factory, D3DKMT_HANDLE handle, LUID luid);
  ~Adapter();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  bool STDMETHODCALLTYPE IsValid() override;
  bool STDMETHODCALLTYPE IsAttributeSupported(REFGUID attribute) override;
  bool STDMETHODCALLTYPE IsPropertySupported(DXCoreAdapterProperty property) override;
  HRESULT STDMETHODCALLTYPE GetProperty(DXCoreAdapterProperty property, size_t bufferSize,
                                        void* buffer) override;
  HRESULT STDMETHODCALLTYPE GetPropertySize(DXCoreAdapterProperty property, size_t* size) override;
  bool STDMETHODCALLTYPE IsQueryStateSupported(DXCoreAdapterState state) override;
  HRESULT STDMETHODCALLTYPE QueryState(DXCoreAdapterState state, size_t inputStateDetailsSize,
                                       const void* inputStateDetails, size_t outputBufferSize,
                                       void* outputBuffer) override;
  bool STDMETHODCALLTYPE IsSetStateSupported(DXCoreAdapterState state) override;
  HRESULT STDMETHODCALLTYPE SetState(DXCoreAdapterState state, size_t inputStateDetailsSize,
                                     const void* inputStateDetails, size_t inputDataSize,
                                     const void* inputData) override;
  HRESULT STDMETHODCALLTYPE GetFactory(REFIID riid, void** ppv) override;
  HRESULT STDMETHODCALLTYPE GetPropertyWithInput(DXCoreAdapterProperty property,
                                                 size_t inputPropertyDetailsSize,
                                                 const void* inputPropertyDetails, size_t outputBufferSize,
                                                 void* outputBuffer) override;

  // Fixed at enumeration, so reading it needs no kernel call.
  const LUID& luid() const { return luid_; }

 private:
  // Asks the kernel for one fixed-size answer. T must be plain data that matches the layout of the
  // query type, because it is cleared and filled as raw bytes.
  template <typename T>
  NTSTATUS query(std::uint32_t type, T& answer) const {
    // Clearing first means that callers may read the answer before they look at the status, as
    // GetProperty does: after a failure that left it untouched they see zeros and not stack
    // contents.
    std::memset(static_cast<void*>(&answer), 0, sizeof(T));
    D3DKMT_QUERYADAPTERINFO q{handle_, type, &answer, sizeof(T)};
    return D3DKMTQueryAdapterInfo(&q);
  }
  /// The driver description as UTF-8 with its zero: measured into *measured
  /// without a buffer, converted into it with one.
  HRESULT description(size_t bufferSize, void* buffer, size_t* measured) const;

  // A counted reference, taken in the constructor and dropped in the destructor, so GetFactory
  // works even after the application has released its own factory pointer.
  Factory* factory_;
  D3DKMT_HANDLE handle_;
  LUID luid_;
};

// Lets a unique_ptr own one reference instead of the object: dropping an AdapterRef leaves the
// adapter alive while the application still holds it.
struct ReleaseAdapter {
  void operator()(Adapter* adapter) const { adapter->Release(); }
};
using AdapterRef = std::unique_ptr<Adapter, ReleaseAdapter>;

/// One enumeration's adapter table; closes every handle no adapter adopted.
struct AdapterHandles {
  D3DKMT_ADAPTERINFO entries[kMaxAdapters]{};
  std::uint32_t count = 0;

  // NumAdapters goes in as the capacity of the table and comes back as the count. The count is
  // stored unchecked, so callers must test the status and compare the count with kMaxAdapters
  // before they index entries.
  NTSTATUS enumerate() {
    D3DKMT_ENUMADAPTERS2 e{kMaxAdapters, entries};
    const NTSTATUS status = D3DKMTEnumAdapters2(&e);
    count = e.NumAdapters;
    return status;
  }
  ~AdapterHandles() {
    // Walks the whole table and not just the first count entries, so handles are also closed after
    // a failed call or an out-of-range count. Unused entries are zero from initialisation, and
    // adopted ones are zeroed by whoever took the handle.
    for (auto& entry : entries) {
      if (entry.hAdapter == 0) continue;
      D3DKMT_CLOSEADAPTER close{entry.hAdapter};
      D3DKMTCloseAdapter(&close);
    }
  }
};

// A snapshot of one enumeration: adapters are neither added nor removed later, and only Sort
// changes their order.
class AdapterList final : public ComObject<IDXCoreAdapterList, AdapterList> {
 public:
  AdapterList(Factory* factory, std::vector<AdapterRef> adapters);
  ~AdapterList();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  HRESULT STDMETHODCALLTYPE GetAdapter(std::uint32_t index, REFIID riid, void** ppv) override;
  std::uint32_t STDMETHODCALLTYPE GetAdapterCount() override {
    return static_cast<std::uint32_t>(adapters_.size());
  }
  bool STDMETHODCALLTYPE IsStale() override;
  HRESULT STDMETHODCALLTYPE GetFactory(REFIID riid, void** ppv) override;
  HRESULT STDMETHODCALLTYPE Sort(std::uint32_t numPreferences,
                                 const DXCoreAdapterPreference* preferences) override;
  // Sort relies on this bound, because it uses an accepted preference directly as an index into
  // arrays of three.
  bool STDMETHODCALLTYPE IsAdapterPreferenceSupported(DXCoreAdapterPreference preference) override {
    return static_cast<std::uint32_t>(preference) <=
           static_cast<std::uint32_t>(DXCoreAdapterPreference::HighPerformance);
  }

 private:
  Factory* factory_;
  std::vector<AdapterRef> adapters_;
};

class Factory final : public ComObject<IDXCoreAdapterFactory1, Factory> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  HRESULT STDMETHODCALLTYPE CreateAdapterList(std::uint32_t numAttributes, const GUID* filterAttributes,
                                              REFIID riid, void** ppvAdapterList) override;
  HRESULT STDMETHODCALLTYPE GetAdapterByLuid(const LUID& adapterLUID, REFIID riid,
                                             void** ppvAdapter) override;
  bool STDMETHODCALLTYPE IsNotificationTypeSupported(DXCoreNotificationType) override { return false; }
  HRESULT STDMETHODCALLTYPE RegisterEventNotification(IUnknown*, DXCoreNotificationType,
                                                      PFN_DXCORE_NOTIFICATION_CALLBACK, void*,
                                                      std::uint32_t* eventCookie) override {
    // Notifications are not offered, in line with IsNotificationTypeSupported. The cookie is still
    // zeroed so that the caller is not left with an uninitialised one after the error.
    if (!eventCookie) return E_POINTER;
    *eventCookie = 0;
    return DXGI_ERROR_INVALID_CALL;
  }
  HRESULT STDMETHODCALLTYPE UnregisterEventNotification(std::uint32_t) override {
    return DXGI_ERROR_INVALID_CALL;
  }
  HRESULT STDMETHODCALLTYPE CreateAdapterListByWorkload(DXCoreWorkload workload,
                                                        DXCoreRuntimeFilterFlags runtimeFilter,
                                                        DXCoreHardwareTypeFilterFlags hardwareTypeFilter,
                                                        REFIID riid, void** ppvAdapterList) override;

 private:
  /// Enumerates the adapters and lists those `keep` accepts, in order.
  template <typename Keep>
  HRESULT createList(Keep keep, void** out);
};

// ---------------------------------------------------------------------------
// Adapter

Adapter::Adapter(Factory* factory, D3DKMT_HANDLE handle, LUID luid)
    : factory_(factory), handle_(handle), luid_(luid) {
  factory_->AddRef();
}

Adapter::~Adapter() {
  if (handle_ != 0) {
    D3DKMT_CLOSEADAPTER close{handle_};
    D3DKMTCloseAdapter(&close);
  }
  // Comes last because it may delete the factory, when the application and the other objects have
  // already let go of it.
  factory_->Release();
}

HRESULT Adapter::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The output is already null here, so a refused id leaves the caller with a null pointer and the
  // reference count unchanged.
  if (!isAdapterIid(riid)) return E_NOINTERFACE;
  AddRef();
  *ppv = static_cast<IDXCoreAdapter1*>(this);
  return S_OK;
}

// Uses the adapter type query as a probe: the answer is thrown away, and only whether the kernel
// still accepts the handle counts.
bool Adapter::IsValid() {
  std::uint32_t type;
  return query(KMTQAITYPE_ADAPTERTYPE, type) >= 0;
}

// Derives attributes from the adapter type bits. A failed query, an adapter that cannot render and
// an unknown attribute all give false, so such an adapter drops out of filtered lists without an
// error.
bool Adapter::IsAttributeSupported(REFGUID attribute) {
  std::uint32_t type;
  if (query(KMTQAITYPE_ADAPTERTYPE, type) < 0 || !(type & D3DKMT_ADAPTERTYPE_RENDER_SUPPORTED)) return false;
  if (attribute == DXCORE_HARDWARE_TYPE_ATTRIBUTE_GPU) return !(type & D3DKMT_ADAPTERTYPE_SOFTWARE_DEVICE);
  // Tested before the compute-only bit, so a compute-only adapter still offers core compute and
  // machine learning while the graphics and media attributes below are refused.
  if (attribute == DXCORE_ADAPTER_ATTRIBUTE_D3D12_CORE_COMPUTE ||
      attribute == DXCORE_ADAPTER_ATTRIBUTE_D3D12_GENERIC_ML)
    return true;
  if (type & D3DKMT_ADAPTERTYPE_COMPUTE_ONLY) return false;
  return attribute == DXCORE_ADAPTER_ATTRIBUTE_D3D12_GRAPHICS ||
         attribute == DXCORE_ADAPTER_ATTRIBUTE_D3D12_GENERIC_MEDIA ||
         attribute == DXCORE_ADAPTER_ATTRIBUTE_D3D11_GRAPHICS;
}

// Properties by id: the size GetPropertySize reports (0: variable or none).
constexpr std::uint32_t kLastProperty = 15;
constexpr std::uint32_t kAcgCompatible = 10;
// Indexed by property id, so the order must follow the DXCoreAdapterProperty values. GetProperty
// copies this many bytes out of a 20-byte scratch array, which must grow if a larger entry is
// added.
constexpr size_t kPropertyBytes[kLastProperty + 1] = {8, 8, 0, 16, 4, 4, 4, 8, 8, 8, 0, 1, 1, 1, 20, 4};

// Must pass before kPropertyBytes is indexed: it keeps the id within the table and rejects the one
// id in that range that is not served.
bool knownProperty(std::uint32_t id) {
  return id <= kLastProperty && id != kAcgCompatible;
}

bool Adapter::IsPropertySupported(DXCoreAdapterProperty property) {
  const auto id = static_cast<std::uint32_t>(property);
  if (!knownProperty(id)) return false;
  // The only property whose support depends on the adapter, so it is measured for real; the others
  // count as supported without asking the kernel.
  if (property == DXCoreAdapterProperty::DriverDescription) {
    size_t size = 0;
    return description(0, nullptr, &size) >= 0;
  }
  return true;
}

HRESULT Adapter::GetPropertySize(DXCoreAdapterProperty property, size_t* size) {
  if (!size) return E_POINTER;
  *size = 0;
  const auto id = static_cast<std::uint32_t>(property);
  if (!knownProperty(id)) return DXGI_ERROR_INVALID_CALL;
  // Its length varies with the text, so the size comes from a trial conversion and not from the
  // table.
  if (property == DXCoreAdapterProperty::DriverDescription) return description(0, nullptr, size);
  *size = kPropertyBytes[id];
  return S_OK;
}

// Without a buffer, measured must be valid; with one it is not used and may be null, as
// GetProperty passes it. Both modes read the text again, so a size measured earlier is checked
// afresh against the new text.
HRESULT Adapter::description(size_t bufferSize, void* buffer, size_t* measured) const {
  // The render adapter's description, else the adapter string of the registry.
  auto text = std::unique_ptr<D3DKMT_DRIVER_DESCRIPTION>(new (std::nothrow) D3DKMT_DRIVER_DESCRIPTION);
  if (!text) return E_OUTOFMEMORY;
  const wchar_t* chars = text->DriverDescription;
  size_t field = 4096;
  D3DKMT_ADAPTERREGISTRYINFO registry;
  // Any failure of the first query leads to the registry string; only when that fails too does the
  // caller get an error, and it is the second status. The pointer and the field length must change
  // together, since the search below is bounded by the length.
  if (query(KMTQAITYPE_DRIVER_DESCRIPTION_RENDER, *text) < 0) {
    if (const NTSTATUS status = query(KMTQAITYPE_ADAPTERREGISTRYINFO, registry); status < 0)
      return NtStatusToHResult(status);
    chars = registry.AdapterString;
    field = MAX_PATH;
  }
  // The search stops at the end of the field, so text without a terminating zero is reported as a
  // driver error and not read past its array.
  const wchar_t* end = std::wmemchr(chars, L'\0', field);
  if (!end) return DXGI_ERROR_DRIVER_INTERNAL_ERROR;
  // The terminating zero is part of the input and so of the count: "GPU" goes in as 4 wide
  // characters and needs 4 bytes of UTF-8.
  const size_t inputBytes = (end - chars + 1) * sizeof(wchar_t);
  const std::uint32_t count = convertUnicode("WCHAR_T", "UTF-8", chars, inputBytes, nullptr, 0, 1);
  if (count == 0) return DXGI_ERROR_DRIVER_INTERNAL_ERROR;
  if (!buffer) {
    *measured = count;
    return S_OK;
  }
  // Checked before converting, so a buffer that is too small is refused untouched and never
  // receives a cut string.
  if (bufferSize < count) return E_INVALIDARG;
  if (convertUnicode("WCHAR_T", "UTF-8", chars, inputBytes, buffer, count, 1) == 0)
    return DXGI_ERROR_DRIVER_INTERNAL_ERROR;
  return S_OK;
}

// Properties other than the LUID and the description are built in a zeroed scratch array and
// copied out once at the end, so the caller's buffer stays untouched on every error there.
HRESULT Adapter::GetProperty(DXCoreAdapterProperty property, size_t bufferSize, void* buffer) {
  const auto id = static_cast<std::uint32_t>(property);
  if (!knownProperty(id)) return DXGI_ERROR_INVALID_CALL;

  // Answered from the stored copy, so it works even when the adapter no longer answers queries.
  if (property == DXCoreAdapterProperty::InstanceLuid) {
    if (!buffer) return E_POINTER;
    if (bufferSize < sizeof(LUID)) return E_INVALIDARG;
    std::memcpy(buffer, &luid_, sizeof(LUID));
    return S_OK;
  }
  if (property == DXCoreAdapterProperty::DriverDescription) {
    if (!buffer) return E_POINTER;
    return description(bufferSize, buffer, nullptr);
  }

  // Every other property: the kernel is asked first, then the buffer checked.
  std::uint8_t value[20]{};
  NTSTATUS status = STATUS_SUCCESS;
  switch (property) {
    case DXCoreAdapterProperty::DriverVersion: {
      std::uint64_t version;
      status = query(KMTQAITYPE_UMD_DRIVER_VERSION, version);
      // A kernel without this query is not an error to the caller: it gets success with version 0.
      // Other failures keep their status and are reported below.
      if (status == STATUS_NOT_IMPLEMENTED || status == STATUS_NOT_SUPPORTED) {
        version = 0;
        status = STATUS_SUCCESS;
      }
      std::memcpy(value, &version, 8);
      break;
    }
    case DXCoreAdapterProperty::HardwareID:
    case DXCoreAdapterProperty::HardwareIDParts: {
      D3DKMT_QUERY_DEVICE_IDS ids;
      status = query(KMTQAITYPE_PHYSICALADAPTERDEVICEIDS, ids);
      const D3DKMT_DEVICE_IDS& d = ids.DeviceIds;
      if (property == DXCoreAdapterProperty::HardwareID) {
        // Packs two ids into one field, the subsystem in the upper half: 0x1234 with sub-vendor
        // 0x5678 gives 0x12345678. The mask keeps high bits of the sub-vendor out of the
        // subsystem's half; HardwareIDParts returns the two unpacked.
        const DXCoreHardwareID out{d.VendorID, d.DeviceID, (d.SubSystemID << 16) | (d.SubVendorID & 0xFFFF),
                                   d.RevisionID};
        std::memcpy(value, &out, sizeof(out));
      } else {
        const DXCoreHardwareIDParts out{d.VendorID, d.DeviceID, d.SubSystemID, d.SubVendorID, d.RevisionID};
        std::memcpy(value, &out, sizeof(out));
      }
      break;
    }
    case DXCoreAdapterProperty::KmdModelVersion: {
      std::uint32_t version;
      status = query(KMTQAITYPE_DRIVERVERSION_RENDER, version);
      std::memcpy(value, &version, 4);
      break;
    }
    case DXCoreAdapterProperty::ComputePreemptionGranularity:
    case DXCoreAdapterProperty::GraphicsPreemptionGranularity: {
      D3DKMT_WDDM_1_2_CAPS caps;
      status = query(KMTQAITYPE_WDDM_1_2_CAPS, caps);
      // The caps hold graphics at index 0 and compute at index 1.
      const std::uint32_t granularity =
          caps.PreemptionCaps[property == DXCoreAdapterProperty::ComputePreemptionGranularity ? 1 : 0];
      std::memcpy(value, &granularity, 4);
      break;
    }
    case DXCoreAdapterProperty::DedicatedAdapterMemory:
    case DXCoreAdapterProperty::DedicatedSystemMemory:
    case DXCoreAdapterProperty::SharedSystemMemory: {
      D3DKMT_SEGMENTSIZEINFO sizes;
      status = query(KMTQAITYPE_GETSEGMENTSIZE, sizes);
      const std::uint64_t bytes =
          property == DXCoreAdapterProperty::DedicatedAdapterMemory  ? sizes.DedicatedVideoMemorySize
          : property == DXCoreAdapterProperty::DedicatedSystemMemory ? sizes.DedicatedSystemMemorySize
                                                                     : sizes.SharedSystemMemorySize;
      std::memcpy(value, &bytes, 8);
      break;
    }
    case DXCoreAdapterProperty::IsHardware:
    case DXCoreAdapterProperty::IsIntegrated:
    case DXCoreAdapterProperty::IsDetachable: {
      std::uint32_t type;
      status = query(KMTQAITYPE_ADAPTERTYPE, type);
      // Each flag is reduced to exactly 0 or 1 in a single byte. After a failed query the zeroed
      // type would read as hardware, but the status check below discards that value.
      value[0] = property == DXCoreAdapterProperty::IsHardware ? !(type & D3DKMT_ADAPTERTYPE_SOFTWARE_DEVICE)
                 : property == DXCoreAdapterProperty::IsIntegrated
                     ? !!(type & D3DKMT_ADAPTERTYPE_HYBRID_INTEGRATED)
                     : !!(type & D3DKMT_ADAPTERTYPE_DETACHABLE);
      break;
    }
    // Only this property can arrive here: the LUID and the description returned earlier, and
    // knownProperty turned away ids without a case. A new property needs its own case, or it would
    // be answered with this count.
    default: {  // PhysicalAdapterCount
      std::uint32_t count;
      status = query(KMTQAITYPE_PHYSICALADAPTERCOUNT, count);
      std::memcpy(value, &count, 4);
      break;
    }
  }
  // A kernel failure wins over a bad buffer: a null buffer on a dead adapter yields the kernel's
  // error and not E_POINTER.
  if (status < 0) return NtStatusToHResult(status);
  if (!buffer) return E_POINTER;
  // A larger buffer is accepted, and the bytes beyond the property's size are left as they were.
  if (bufferSize < kPropertyBytes[id]) return E_INVALIDARG;
  std::memcpy(buffer, value, kPropertyBytes[id]);
  return S_OK;
}

bool Adapter::IsQueryStateSupported(DXCoreAdapterState state) {
  return state == DXCoreAdapterState::IsDriverUpdateInProgress ||
         state == DXCoreAdapterState::AdapterMemoryBudget;
}

HRESULT Adapter::QueryState(DXCoreAdapterState state, size_t inputStateDetailsSize,
                            const void* inputStateDetails, size_t outputBufferSize, void* outputBuffer) {
  if (state == DXCoreAdapterState::IsDriverUpdateInProgress) {
    // This state takes no input, so a nonzero input size is refused before the kernel is asked.
    if (inputStateDetailsSize != 0) return E_INVALIDARG;
    std::uint32_t updating;
    if (const NTSTATUS status = query(KMTQAITYPE_QUERY_DRIVER_UPDATE_STATUS_RENDER, updating); status < 0)
      return NtStatusToHResult(status);
    if (!outputBuffer) return E_POINTER;
    if (outputBufferSize == 0) return E_INVALIDARG;
    *static_cast<std::uint8_t*>(outputBuffer) = updating != 0;
    return S_OK;
  }
  if (state == DXCoreAdapterState::AdapterMemoryBudget) {
    if (!inputStateDetails || !outputBuffer) return E_POINTER;
    // The input must match its record exactly, while the output may be larger than the budget
    // record.
    if (inputStateDetailsSize != sizeof(DXCoreAdapterMemoryBudgetNodeSegmentGroup) ||
        outputBufferSize < sizeof(DXCoreAdapterMemoryBudget))
      return E_INVALIDARG;
    DXCoreAdapterMemoryBudgetNodeSegmentGroup input;
    std::memcpy(&input, inputStateDetails, sizeof(input));
    // There are two segment groups, 0 and 1; other values are refused here and do not reach the
    // kernel.
    if (static_cast<std::uint32_t>(input.segmentGroup) > 1) return E_INVALIDARG;
    D3DKMT_QUERYVIDEOMEMORYINFO info{};
    info.hProcess = nullptr;
    info.hAdapter = handle_;
    info.MemorySegmentGroup = static_cast<std::uint32_t>(input.segmentGroup);
    info.PhysicalAdapterIndex = input.nodeIndex;
    if (const NTSTATUS status = D3DKMTQueryVideoMemoryInfo(&info); status < 0)
      return NtStatusToHResult(status);
    // The published record keeps availableForReservation before currentReservation.
    const DXCoreAdapterMemoryBudget budget{info.Budget, info.CurrentUsage, info.AvailableForReservation,
                                           info.CurrentReservation};
    std::memcpy(outputBuffer, &budget, sizeof(budget));
    return S_OK;
  }
  return DXGI_ERROR_INVALID_CALL;
}

// Agrees with SetState, which refuses every state; the two must change together.
bool Adapter::IsSetStateSupported(DXCoreAdapterState) {
  return false;
}

HRESULT Adapter::SetState(DXCoreAdapterState, size_t, const void*, size_t, const void*) {
  return DXGI_ERROR_INVALID_CALL;
}

HRESULT Adapter::GetPropertyWithInput(DXCoreAdapterProperty, size_t, const void*, size_t, void*) {
  return DXGI_ERROR_INVALID_CALL;
}

HRESULT Adapter::GetFactory(REFIID riid, void** ppv) {
  // QueryInterface adds the caller's reference, so the caller must release the factory it gets.
  return factory_->QueryInterface(riid, ppv);
}

// ---------------------------------------------------------------------------
// Adapter list

AdapterList::AdapterList(Factory* factory, std::vector<AdapterRef> adapters)
    : factory_(factory), adapters_(std::move(adapters)) {
  factory_->AddRef();
}

AdapterList::~AdapterList() {
  // May come before the adapters are dropped because each adapter holds its own reference on the
  // factory; with an empty list this can delete the factory, and clear does not need it.
  factory_->Release();
  adapters_.clear();
}

HRESULT AdapterList::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!isListIid(riid)) return E_NOINTERFACE;
  AddRef();
  *ppv = static_cast<IDXCoreAdapterList*>(this);
  return S_OK;
}

HRESULT AdapterList::GetAdapter(std::uint32_t index, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (index >= adapters_.size()) return E_INVALIDARG;
  if (!isAdapterIid(riid)) return E_NOINTERFACE;
  // The list keeps its own reference, so the adapter handed out outlives the list if the caller
  // holds on to it.
  adapters_[index]->AddRef();
  *ppv = static_cast<IDXCoreAdapter1*>(adapters_[index].get());
  return S_OK;
}

// Stale means that at least one listed adapter stopped answering. Newly arrived adapters are not
// noticed, and an empty list is never stale.
bool AdapterList::IsStale() {
  for (const auto& adapter : adapters_)
    if (!adapter->IsValid()) return true;
  return false;
}

HRESULT AdapterList::GetFactory(REFIID riid, void** ppv) {
  return factory_->QueryInterface(riid, ppv);
}

// Sorts in three steps: check every preference, move the adapters out beside their keys, then move
// them back in the new order. Errors are returned only before the first move, so a failed call
// leaves the list as it was.
HRESULT AdapterList::Sort(std::uint32_t numPreferences, const DXCoreAdapterPreference* preferences) {
  if (numPreferences == 0 || !preferences) return E_INVALIDARG;
  for (std::uint32_t i = 0; i < numPreferences; ++i)
    if (!IsAdapterPreferenceSupported(preferences[i])) return E_INVALIDARG;
  if (adapters_.empty()) return S_OK;

  // Each adapter's keys are taken once, so the order is strict and stable
  // even if the kernel's answers change while the list is sorted.
  constexpr size_t kPreferences = 3;
  bool wanted[kPreferences] = {};
  // Only the requested keys are fetched from the kernel. A preference given twice does no harm:
  // the second comparison can only find the keys equal again.
  for (std::uint32_t i = 0; i < numPreferences; ++i)
    wanted[static_cast<std::uint32_t>(preferences[i])] = true;
  struct Keyed {
    std::array<std::uint64_t, kPreferences> key;
    AdapterRef adapter;
  };
  std::vector<Keyed> keyed;
  try {
    // Done before the adapters are moved out, so running out of memory leaves the list intact; it
    // also means that push_back below never has to reallocate.
    keyed.reserve(adapters_.size());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  for (auto& adapter : adapters_) {
    // The adapter moves into k first, since the key lookups below go through k.adapter. Keys start
    // at zero, and a property that cannot be read also counts as zero, which places the adapter
    // behind those with a value.
    Keyed k{{0, 0, 0}, std::move(adapter)};
    auto byteProperty = [&](DXCoreAdapterProperty p) -> std::uint64_t {
      std::uint8_t v = 0;
      return k.adapter->GetProperty(p, 1, &v) >= 0 ? v : 0;
    };
    if (wanted[static_cast<std::uint32_t>(DXCoreAdapterPreference::Hardware)])
      k.key[0] = byteProperty(DXCoreAdapterProperty::IsHardware);
    if (wanted[static_cast<std::uint32_t>(DXCoreAdapterPreference::MinimumPower)])
      k.key[1] = byteProperty(DXCoreAdapterProperty::IsIntegrated);
    if (wanted[static_cast<std::uint32_t>(DXCoreAdapterPreference::HighPerformance)]) {
      std::uint64_t bytes = 0;
      k.key[2] =
          k.adapter->GetProperty(DXCoreAdapterProperty::DedicatedAdapterMemory, 8, &bytes) >= 0 ? bytes : 0;
    }
    keyed.push_back(std::move(k));
  }
  // A greater key comes first, at the first preference whose keys differ.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    // Follows the caller's order of preferences. With Hardware then HighPerformance, keys (1, 4
    // GB), (1, 8 GB) and (0, 16 GB) sort to 8 GB, 4 GB, 16 GB: memory decides only between the two
    // hardware adapters.
    for (std::uint32_t i = 0; i < numPreferences; ++i) {
      const auto p = static_cast<std::uint32_t>(preferences[i]);
      if (a.key[p] != b.key[p]) return a.key[p] > b.key[p];
    }
    // Equal on every preference: neither goes first, so the stable sort keeps their previous
    // order.
    return false;
  });
  for (size_t i = 0; i < keyed.size(); ++i) adapters_[i] = std::move(keyed[i].adapter);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Factory

HRESULT Factory::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!isFactoryIid(riid)) return E_NOINTERFACE;
  AddRef();
  *ppv = static_cast<IDXCoreAdapterFactory1*>(this);
  return S_OK;
}

template <typename Keep>
HRESULT Factory::createList(Keep keep, void** out) {
  // Lives until the function returns, so on each early exit it closes the handles that were not
  // adopted.
  AdapterHandles handles;
  if (const NTSTATUS status = handles.enumerate(); status < 0) return NtStatusToHResult(status);
  // The entries array has only kMaxAdapters slots, so a larger count must not reach the loop
  // below.
  if (handles.count > kMaxAdapters) return E_UNEXPECTED;

  std::vector<AdapterRef> kept;
  try {
    kept.reserve(handles.count);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  for (std::uint32_t i = 0; i < handles.count; ++i) {
    D3DKMT_ADAPTERINFO& entry = handles.entries[i];
    AdapterRef adapter(new (std::nothrow) Adapter(this, entry.hAdapter, entry.AdapterLuid));
    // The constructor did not run, so the handle is still in the table and is closed there;
    // adapters kept so far release theirs along with the vector.
    if (!adapter) return E_OUTOFMEMORY;
    // Cleared only once the adapter exists: earlier, a failed allocation would leak the handle;
    // without it, the table would close a handle in use.
    entry.hAdapter = 0;  // adopted
    // A rejected adapter loses its only reference at the end of this pass, which closes its handle
    // at once.
    if (keep(*adapter)) kept.push_back(std::move(adapter));
  }
  auto* list = new (std::nothrow) AdapterList(this, std::move(kept));
  if (!list) return E_OUTOFMEMORY;
  *out = static_cast<IDXCoreAdapterList*>(list);
  return S_OK;
}

HRESULT Factory::CreateAdapterList(std::uint32_t numAttributes, const GUID* filterAttributes, REFIID riid,
                                   void** ppvAdapterList) {
  if (!ppvAdapterList) return E_POINTER;
  *ppvAdapterList = nullptr;
  if (numAttributes == 0 || !filterAttributes) return E_INVALIDARG;
  if (!isListIid(riid)) return E_NOINTERFACE;
  // An adapter must support all the given attributes to be listed. If none does, the call still
  // succeeds, with an empty list.
  return createList(
      [&](Adapter& adapter) {
        for (std::uint32_t i = 0; i < numAttributes; ++i)
          if (!adapter.IsAttributeSupported(filterAttributes[i])) return false;
        return true;
      },
      ppvAdapterList);
}

HRESULT Factory::CreateAdapterListByWorkload(DXCoreWorkload workload, DXCoreRuntimeFilterFlags runtimeFilter,
                                             DXCoreHardwareTypeFilterFlags hardwareTypeFilter, REFIID riid,
                                             void** ppvAdapterList) {
  if (!ppvAdapterList) return E_POINTER;
  *ppvAdapterList = nullptr;
  const auto work = static_cast<std::uint32_t>(workload);
  const auto runtime = static_cast<std::uint32_t>(runtimeFilter);
  const auto hardware = static_cast<std::uint32_t>(hardwareTypeFilter);
  // The OR exceeds 3 exactly when one of the two values does: 2 and 1 give 3 and pass, 4 and 0
  // give 4 and fail. This also keeps work within the four-entry table below.
  if ((work | runtime) > 3 || hardware > 15) return E_INVALIDARG;
  if (!isListIid(riid)) return E_NOINTERFACE;

  static constexpr const GUID* kWorkloadAttribute[] = {
      &DXCORE_ADAPTER_ATTRIBUTE_D3D12_GRAPHICS, &DXCORE_ADAPTER_ATTRIBUTE_D3D12_CORE_COMPUTE,
      &DXCORE_ADAPTER_ATTRIBUTE_D3D12_GENERIC_MEDIA, &DXCORE_ADAPTER_ATTRIBUTE_D3D12_GENERIC_ML};
  return createList(
      [&](Adapter& adapter) {
        // Zero means no hardware filter. Otherwise the GPU flag must be among those set and the
        // adapter must be a GPU; a filter naming only other hardware types matches nothing.
        if (hardware != 0 && (!(hardware & static_cast<std::uint32_t>(DXCoreHardwareTypeFilterFlags::GPU)) ||
                              !adapter.IsAttributeSupported(DXCORE_HARDWARE_TYPE_ATTRIBUTE_GPU)))
          return false;
        // Taken only when D3D11 is the sole runtime flag. With no flag, or with D3D12 among them,
        // the workload's D3D12 attribute decides.
        if (runtime == static_cast<std::uint32_t>(DXCoreRuntimeFilterFlags::D3D11)) {
          // D3D11 only offers graphics.
          return workload == DXCoreWorkload::Graphics &&
                 adapter.IsAttributeSupported(DXCORE_ADAPTER_ATTRIBUTE_D3D11_GRAPHICS);
        }
        return adapter.IsAttributeSupported(*kWorkloadAttribute[work]);
      },
      ppvAdapterList);
}

// Stops at the first adapter whose LUID matches in both halves; the handles of the others are
// closed with the table on return.
HRESULT Factory::GetAdapterByLuid(const LUID& adapterLUID, REFIID riid, void** ppvAdapter) {
  if (!ppvAdapter) return E_POINTER;
  *ppvAdapter = nullptr;
  AdapterHandles handles;
  if (const NTSTATUS status = handles.enumerate(); status < 0) return NtStatusToHResult(status);
  if (handles.count > kMaxAdapters) return E_UNEXPECTED;
  for (std::uint32_t i = 0; i < handles.count; ++i) {
    D3DKMT_ADAPTERINFO& entry = handles.entries[i];
    if (entry.AdapterLuid.LowPart != adapterLUID.LowPart ||
        entry.AdapterLuid.HighPart != adapterLUID.HighPart)
      continue;
    AdapterRef adapter(new (std::nothrow) Adapter(this, entry.hAdapter, entry.AdapterLuid));
    if (!adapter) return E_OUTOFMEMORY;
    // The adapter owns the handle now. Left in the table, it would be closed on return under the
    // adapter just handed to the caller.
    entry.hAdapter = 0;
    // The creation reference drops on return: without a match of riid the
    // adapter goes, and its handle with it.
    return adapter->QueryInterface(riid, ppvAdapter);
  }
  return DXGI_ERROR_NOT_FOUND;
}

}  // namespace
}  // namespace orq

// Each call makes a separate factory and gives its initial reference to the caller; there is no
// shared instance.
extern "C" HRESULT DXCoreCreateAdapterFactory(REFIID riid, void** ppvFactory) {
  if (!ppvFactory) return E_POINTER;
  *ppvFactory = nullptr;
  if (!orq::isFactoryIid(riid)) return E_NOINTERFACE;
  auto* factory = new (std::nothrow) orq::Factory;
  if (!factory) return E_OUTOFMEMORY;
  *ppvFactory = static_cast<IDXCoreAdapterFactory1*>(factory);
  return S_OK;
}

// Refuses every id, but still clears the output when there is one, so a caller that ignores the
// result finds null.
extern "C" HRESULT DXCoreCreateInternalFactory(REFIID, void** ppvFactory) {
  if (ppvFactory) *ppvFactory = nullptr;
  return E_NOINTERFACE;
}
