// The DXCore view: the adapter list a D3D12 runtime builds for graphics.
#include <cinttypes>
#include <string>

#include "platform/dxcore/dxcore1.h"
#include "tools/orq-info/sections.h"

namespace {

// Lists the adapters DXCore offers for D3D12 graphics and prints the properties of each.
// printDxcore creates the factory, asks it for a filtered list, sorts that list and hands the
// adapters one by one to printAdapter. ComRef owns each interface pointer and releases it at the
// end of its scope, so the early returns need no cleanup. It adds no reference of its own, so a
// ComRef must not be copied: both copies would release the same pointer.
template <typename T>
struct ComRef {
  T* p = nullptr;
  // The pointer stays null when the creating call failed, and then there is nothing to release.
  ~ComRef() {
    if (p) p->Release();
  }
  // Passes the address for a creating call to fill. A pointer already held would be overwritten
  // without a Release, so use it once per ComRef.
  void** out() { return reinterpret_cast<void**>(&p); }
  T* operator->() const { return p; }
};

// The shift divides by 1048576 and rounds down, so 1.5 MiB prints as "1 MiB" and anything below
// one MiB as "0 MiB".
std::string megabytes(std::uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof(text), "%" PRIu64 " MiB", bytes >> 20);
  return text;
}

// Borrows the adapter; the caller's ComRef keeps ownership. Apart from the description and the
// flags, a property that cannot be read simply loses its line, and the report goes on.
void printAdapter(std::FILE* out, std::uint32_t index, IDXCoreAdapter* adapter) {
  std::string description = "(none)";
  size_t size = 0;
  // The size is asked for first because the description varies in length. Requiring it to be above
  // zero also keeps size - 1 below from wrapping around.
  if (adapter->GetPropertySize(DXCoreAdapterProperty::DriverDescription, &size) >= 0 && size > 0) {
    // The reported size includes the terminating null, which the string must not keep: "GPU" is
    // reported as 4 bytes and cut back to 3 after reading.
    description.assign(size, '\0');
    if (adapter->GetProperty(DXCoreAdapterProperty::DriverDescription, size, description.data()) >= 0)
      description.resize(size - 1);
    else
      description = "(unreadable)";
  }
  std::fprintf(out, "Adapter %u: %s\n", index, description.c_str());

  LUID luid{};
  if (adapter->GetProperty(DXCoreAdapterProperty::InstanceLuid, &luid) >= 0)
    std::fprintf(out, "  LUID                     %08" PRIx32 ":%08" PRIx32 "\n",
                 static_cast<std::uint32_t>(luid.HighPart), luid.LowPart);

  DXCoreHardwareIDParts ids{};
  if (adapter->GetProperty(DXCoreAdapterProperty::HardwareIDParts, &ids) >= 0)
    std::fprintf(
        out, "  Hardware IDs             vendor %04X device %04X subsystem %04X subvendor %04X revision %u\n",
        ids.vendorID, ids.deviceID, ids.subSystemID, ids.subVendorID, ids.revisionID);

  // The version packs four 16-bit fields, highest first, so 0x001F00000001000A prints as
  // 31.0.1.10.
  std::uint64_t version = 0;
  if (adapter->GetProperty(DXCoreAdapterProperty::DriverVersion, &version) >= 0)
    std::fprintf(out, "  Driver version           %u.%u.%u.%u\n", unsigned(version >> 48),
                 unsigned(version >> 32 & 0xFFFF), unsigned(version >> 16 & 0xFFFF),
                 unsigned(version & 0xFFFF));

  const struct {
    DXCoreAdapterProperty property;
    const char* label;
  } memories[] = {{DXCoreAdapterProperty::DedicatedAdapterMemory, "Dedicated adapter memory"},
                  {DXCoreAdapterProperty::DedicatedSystemMemory, "Dedicated system memory "},
                  {DXCoreAdapterProperty::SharedSystemMemory, "Shared system memory    "}};
  for (const auto& m : memories) {
    std::uint64_t bytes = 0;
    if (adapter->GetProperty(m.property, &bytes) >= 0)
      std::fprintf(out, "  %s %s\n", m.label, megabytes(bytes).c_str());
  }

  // These results are not checked, so a flag that cannot be read keeps its false and prints as
  // software, discrete or fixed.
  bool hardware = false, integrated = false, detachable = false;
  adapter->GetProperty(DXCoreAdapterProperty::IsHardware, &hardware);
  adapter->GetProperty(DXCoreAdapterProperty::IsIntegrated, &integrated);
  adapter->GetProperty(DXCoreAdapterProperty::IsDetachable, &detachable);
  std::fprintf(
      out, "  Flags                    %s, %s, %s%s\n", hardware ? "hardware" : "software",
      integrated ? "integrated" : "discrete", detachable ? "detachable" : "fixed",
      adapter->IsAttributeSupported(DXCORE_ADAPTER_ATTRIBUTE_D3D12_GRAPHICS) ? ", D3D12 graphics" : "");
}

int printDxcore(std::FILE* out) {
  ComRef<IDXCoreAdapterFactory> factory;
  if (HRESULT hr = DXCoreCreateAdapterFactory(IID_IDXCoreAdapterFactory, factory.out()); hr < 0) {
    std::fprintf(out, "DXCoreCreateAdapterFactory failed: 0x%08X\n", static_cast<std::uint32_t>(hr));
    return 1;
  }
  ComRef<IDXCoreAdapterList> list;
  // The list is filtered by this one attribute, so adapters without D3D12 graphics support do not
  // appear in it.
  const GUID graphics = DXCORE_ADAPTER_ATTRIBUTE_D3D12_GRAPHICS;
  if (HRESULT hr = factory->CreateAdapterList(1, &graphics, IID_IDXCoreAdapterList, list.out()); hr < 0) {
    std::fprintf(out, "CreateAdapterList failed: 0x%08X\n", static_cast<std::uint32_t>(hr));
    return 1;
  }
  // Preferences apply in array order: hardware adapters come first, and high performance decides
  // among those that are equal in that respect.
  const DXCoreAdapterPreference order[] = {DXCoreAdapterPreference::Hardware,
                                           DXCoreAdapterPreference::HighPerformance};
  if (HRESULT hr = list->Sort(2, order); hr < 0) {
    std::fprintf(out, "Sort failed: 0x%08X\n", static_cast<std::uint32_t>(hr));
    return 1;
  }
  const std::uint32_t count = list->GetAdapterCount();
  std::fprintf(out, "%u adapter%s for D3D12 graphics, hardware and high performance first\n", count,
               count == 1 ? "" : "s");
  for (std::uint32_t i = 0; i < count; ++i) {
    // Declared inside the loop so that each adapter is released before the next one is fetched.
    ComRef<IDXCoreAdapter> adapter;
    if (list->GetAdapter(i, IID_IDXCoreAdapter, adapter.out()) < 0) return 1;
    printAdapter(out, i, adapter.p);
  }
  return 0;
}

}  // namespace

// Order 100 puts this section ahead of the D3D12 adapter at 200 and Video at 210.
ORQ_INFO_SECTION(100, "DXCore", printDxcore);
