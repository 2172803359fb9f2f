// The transport's kernel thunks: escape, adapter choice, allocations.
#include "driver/transport/kernel-calls.h"

#include <cwctype>

#include "platform/d3dkmt/d3dkmt.h"

namespace orq::kernel {
namespace {

// Wraps the D3DKMT calls by filling a zeroed request structure, making the call and passing the
// outcome back. openDriverAdapter comes first: it picks an adapter by its driver's file name and
// yields the adapter and device handles that the other functions take. Allocations are then
// created, locked, unlocked and destroyed on that device, and closeDevice ends the sequence. No
// state is kept here, so the caller owns every handle it receives. Most functions return the raw
// NTSTATUS, while openDriverAdapter translates it to an HRESULT.
constexpr std::uint32_t kMaxAdapters = 64;
constexpr std::uint32_t kUmdVersionDx12 = 3;

// The file name after the last slash or backslash equals ours, ignoring case.
bool isOurDriver(const wchar_t* path, std::size_t room) {
  // A name that fills the whole array may lack a terminator, so the scan also stops at room.
  std::size_t length = 0;
  while (length < room && path[length]) ++length;
  std::size_t start = 0;
  for (std::size_t i = 0; i < length; ++i)
    if (path[i] == L'/' || path[i] == L'\\') start = i + 1;
  // Only the path's characters are lowered before comparing, so this name has to be written in
  // lower case.
  static constexpr wchar_t kName[] = L"orq_umd12.so";
  constexpr std::size_t kLength = sizeof kName / sizeof kName[0] - 1;
  if (length - start != kLength) return false;
  for (std::size_t i = 0; i < kLength; ++i)
    if (std::towlower(wint_t(path[start + i])) != wint_t(kName[i])) return false;
  return true;
}

}  // namespace

std::int32_t escape(std::uint32_t adapter, std::uint32_t device, void* data, std::uint32_t size) {
  D3DKMT_ESCAPE request{};
  request.hAdapter = adapter;
  request.hDevice = device;
  request.pPrivateDriverData = data;
  request.PrivateDriverDataSize = size;
  return D3DKMTEscape(&request);
}

// Both outputs stay zero unless an adapter was found and a device was created on it. If several
// adapters match, the first one enumerated is kept.
HRESULT openDriverAdapter(std::uint32_t& adapter, std::uint32_t& device) {
  adapter = device = 0;
  D3DKMT_ADAPTERINFO adapters[kMaxAdapters] = {};
  D3DKMT_ENUMADAPTERS2 enumeration{kMaxAdapters, adapters};
  if (NTSTATUS status = D3DKMTEnumAdapters2(&enumeration); status != STATUS_SUCCESS)
    return orqKernelStatusToHresult(status);
  // The loop below indexes the fixed array by this count, so a larger count must not get through.
  if (enumeration.NumAdapters > kMaxAdapters) return E_UNEXPECTED;
  if (enumeration.NumAdapters == 0) return DXGI_ERROR_UNSUPPORTED;

  D3DKMT_HANDLE kept = 0;
  for (std::uint32_t i = 0; i < enumeration.NumAdapters; ++i) {
    D3DKMT_UMDFILENAMEINFO info{};
    info.Version = kUmdVersionDx12;
    D3DKMT_QUERYADAPTERINFO query{adapters[i].hAdapter, KMTQAITYPE_UMDRIVERNAME, &info, sizeof info};
    const bool matches = D3DKMTQueryAdapterInfo(&query) == STATUS_SUCCESS &&
                         isOurDriver(info.UmdFileName, sizeof info.UmdFileName / sizeof info.UmdFileName[0]);
    if (matches && kept == 0) {
      kept = adapters[i].hAdapter;
      continue;
    }
    // Enumeration opened a handle for each adapter, so those that are not kept are closed here,
    // further matches included.
    D3DKMT_CLOSEADAPTER close{adapters[i].hAdapter};
    D3DKMTCloseAdapter(&close);
  }
  if (kept == 0) return DXGI_ERROR_UNSUPPORTED;

  D3DKMT_CREATEDEVICE create{};
  create.hAdapter = kept;
  if (NTSTATUS status = D3DKMTCreateDevice(&create); status != STATUS_SUCCESS) {
    D3DKMT_CLOSEADAPTER close{kept};
    D3DKMTCloseAdapter(&close);
    return orqKernelStatusToHresult(status);
  }
  adapter = kept;
  device = create.hDevice;
  return S_OK;
}

// The device goes before the adapter it was created on. Zero handles are skipped, so a pair that
// was never opened is accepted.
void closeDevice(std::uint32_t adapter, std::uint32_t device) {
  if (device) {
    D3DKMT_DESTROYDEVICE destroy{device};
    D3DKMTDestroyDevice(&destroy);
  }
  if (adapter) {
    D3DKMT_CLOSEADAPTER close{adapter};
    D3DKMTCloseAdapter(&close);
  }
}

std::int32_t createAllocation(std::uint32_t device, void* surface, std::uint32_t surfaceSize,
                              std::uint32_t& resource, std::uint32_t& allocation) {
  resource = allocation = 0;
  D3DDDI_ALLOCATIONINFO2 info{};
  info.pPrivateDriverData = surface;
  info.PrivateDriverDataSize = surfaceSize;
  D3DKMT_CREATEALLOCATION create{};
  create.hDevice = device;
  create.pPrivateDriverData = surface;
  create.PrivateDriverDataSize = surfaceSize;
  create.NumAllocations = 1;
  create.pAllocationInfo2 = &info;
  create.Flags = D3DKMT_CREATEALLOCATION_CREATE_RESOURCE;
  NTSTATUS status = D3DKMTCreateAllocation2(&create);
  if (status != STATUS_SUCCESS) return status;
  // The resource handle comes back in the request, the allocation handle in the info entry it
  // points to.
  resource = create.hResource;
  allocation = info.hAllocation;
  return STATUS_SUCCESS;
}

std::int32_t destroyAllocation(std::uint32_t device, std::uint32_t resource, std::uint32_t allocation) {
  D3DKMT_DESTROYALLOCATION2 destroy{};
  destroy.hDevice = device;
  destroy.hResource = resource;
  // A resource handle alone destroys the resource with its allocations; the allocation is listed
  // by itself only when there is no resource.
  if (!resource) {
    destroy.phAllocationList = &allocation;
    destroy.AllocationCount = 1;
  }
  return D3DKMTDestroyAllocation2(&destroy);
}

std::int32_t lock(std::uint32_t device, std::uint32_t allocation, void*& address) {
  D3DKMT_LOCK2 request{};
  request.hDevice = device;
  request.hAllocation = allocation;
  NTSTATUS status = D3DKMTLock2(&request);
  address = status == STATUS_SUCCESS ? request.pData : nullptr;
  return status;
}

std::int32_t unlock(std::uint32_t device, std::uint32_t allocation) {
  D3DKMT_UNLOCK2 request{device, allocation};
  return D3DKMTUnlock2(&request);
}

}  // namespace orq::kernel
