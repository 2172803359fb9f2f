// DXCore on the simulated kernel: handle ownership, filters, properties,
// states and sorting, through the published interfaces.
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/dxcore/dxcore1.h"
#include "sim/kernel/fake-kernel-fixture.h"

namespace {

using orq::sim::FakeKernelTest;

// Drives the DXCore factory, list and adapter interfaces against the simulated kernel and checks
// results, output buffers and the kernel's own count of adapter handles. A test shapes the
// adapters through sim, gets its objects from the fixture's factory and holds them in Ref, which
// releases them. Changes made to sim later reach objects already held, which is how removal and
// failing queries are tested. Adapters are told apart by LUID: the default adapter with index i
// has low part 0xA001 + i.
static_assert(!std::has_virtual_destructor_v<IDXCoreAdapter1>);
// A virtual destructor would take slots in the vtable and shift whatever is declared after it, so
// callers built against the published layout would reach the wrong method.
static_assert(!std::has_virtual_destructor_v<IDXCoreAdapterFactory1>);
static_assert(!std::has_virtual_destructor_v<IDXCoreAdapterList>);

// Owns one COM reference and gives it back on destruction. It can be moved but neither copied nor
// assigned, so two holders never release the same reference.
template <typename T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p(other.p) { other.p = nullptr; }
  ~Ref() { reset(); }
  // Clearing the pointer makes a second reset harmless, which matters because the destructor calls
  // this again after an explicit reset.
  void reset() {
    if (p) p->Release();
    p = nullptr;
  }
  // Releases what is held before exposing the pointer, so one Ref can serve several calls without
  // leaking. The callee writes through void**, so the compiler cannot check that the IID passed
  // beside it fits T; the caller must match them.
  void** out() {
    reset();
    return reinterpret_cast<void**>(&p);
  }
  T* operator->() const { return p; }
};

constexpr GUID kUnknownAttribute = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// The first segment size field is the dedicated memory that sorting by HighPerformance compares.
// The default of 1 << 30 is 1 GiB.
orq::sim::Adapter adapterWith(std::uint32_t index, std::uint32_t typeWord,
                              std::uint64_t dedicated = 1ull << 30) {
  auto a = orq::sim::defaultAdapter(index);
  a.setTypeWord(typeWord);
  a.answer(KMTQAITYPE_GETSEGMENTSIZE, D3DKMT_SEGMENTSIZEINFO{dedicated, 0, 0});
  return a;
}

class DxcoreTest : public FakeKernelTest {
 protected:
  void SetUp() override {
    FakeKernelTest::SetUp();
    ASSERT_EQ(DXCoreCreateAdapterFactory(IID_IDXCoreAdapterFactory1, factory.out()), S_OK);
  }
  void TearDown() override {
    // The factory is released before the base fixture is torn down. The destructor of the member
    // runs later and then finds a null pointer.
    factory.reset();
    FakeKernelTest::TearDown();
  }
  // The only adapter of the default kernel.
  Ref<IDXCoreAdapter1> onlyAdapter() {
    Ref<IDXCoreAdapter1> adapter;
    const LUID luid = sim.adapter(0).luid;
    EXPECT_EQ(factory->GetAdapterByLuid(luid, IID_IDXCoreAdapter1, adapter.out()), S_OK);
    return adapter;
  }
  // Keeps the order of the list, so the result shows how Sort arranged it. Only the low half of
  // each LUID is kept, which is enough to tell these adapters apart.
  std::vector<std::uint32_t> luidsOf(IDXCoreAdapterList* list) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < list->GetAdapterCount(); ++i) {
      Ref<IDXCoreAdapter> a;
      EXPECT_EQ(list->GetAdapter(i, IID_IDXCoreAdapter, a.out()), S_OK);
      LUID luid{};
      EXPECT_EQ(a->GetProperty(DXCoreAdapterProperty::InstanceLuid, sizeof(luid), &luid), S_OK);
      out.push_back(luid.LowPart);
    }
    return out;
  }
  Ref<IDXCoreAdapterFactory1> factory;
};

TEST_F(DxcoreTest, EveryEnumeratedHandleIsClosedExactlyOnce) {
  const GUID graphics = DXCORE_ADAPTER_ATTRIBUTE_D3D12_GRAPHICS;
  // Each case names the number of adapters, an optional change to the kernel, the call to run, its
  // result and how many handles the kernel should have opened by then. The call leaves its object
  // in the Ref it is given, so the loop decides when that object goes.
  const struct Case {
    const char* what;
    size_t adapters;
    std::function<void(orq::sim::Kernel&)> setUp;
    std::function<HRESULT(IDXCoreAdapterFactory1*, Ref<IUnknown>&)> run;
    HRESULT expected;
    size_t opened;
  } cases[] = {
      {"list", 3, nullptr,
       [&](IDXCoreAdapterFactory1* f, Ref<IUnknown>& keep) {
         return f->CreateAdapterList(1, &graphics, IID_IDXCoreAdapterList, keep.out());
       },
       S_OK, 3},
      {"filter rejects all", 3, nullptr,
       [](IDXCoreAdapterFactory1* f, Ref<IUnknown>& keep) {
         // The list comes back empty, yet all three adapters were opened to be examined, so the
         // handles of rejected adapters have to be closed as well.
         return f->CreateAdapterList(1, &kUnknownAttribute, IID_IDXCoreAdapterList, keep.out());
       },
       S_OK, 3},
      {"workload filter rejects all", 2, nullptr,
       [](IDXCoreAdapterFactory1* f, Ref<IUnknown>& keep) {
         return f->CreateAdapterListByWorkload(DXCoreWorkload::Graphics, DXCoreRuntimeFilterFlags::None,
                                               DXCoreHardwareTypeFilterFlags::NPU, IID_IDXCoreAdapterList,
                                               keep.out());
       },
       S_OK, 2},
      {"65 adapters", 65, [](orq::sim::Kernel& k) { k.setEnumFillsShortArray(true); },
       [&](IDXCoreAdapterFactory1* f, Ref<IUnknown>& keep) {
         // Here the kernel fills the array although there are more adapters than fit. The call
         // fails, but 64 handles are already open and the error path must close each of them.
         return f->CreateAdapterList(1, &graphics, IID_IDXCoreAdapterList, keep.out());
       },
       E_UNEXPECTED, 64},
      {"65 adapters by LUID", 65, [](orq::sim::Kernel& k) { k.setEnumFillsShortArray(true); },
       [](IDXCoreAdapterFactory1* f, Ref<IUnknown>& keep) {
         return f->GetAdapterByLuid(LUID{0xA001, 0}, IID_IDXCoreAdapter, keep.out());
       },
       E_UNEXPECTED, 64},
      {"LUID miss", 3, nullptr,
       [](IDXCoreAdapterFactory1* f, Ref<IUnknown>& keep) {
         // The low half matches the first adapter and the high half does not, so a lookup that
         // compared only the low half would wrongly succeed.
         return f->GetAdapterByLuid(LUID{0xA001, 1}, IID_IDXCoreAdapter, keep.out());
       },
       DXGI_ERROR_NOT_FOUND, 3},
      {"LUID hit", 3, nullptr,
       [](IDXCoreAdapterFactory1* f, Ref<IUnknown>& keep) {
         return f->GetAdapterByLuid(LUID{0xA002, 0}, IID_IDXCoreAdapter1, keep.out());
       },
       S_OK, 3},
      {"LUID hit, wrong riid", 3, nullptr,
       [](IDXCoreAdapterFactory1* f, Ref<IUnknown>& keep) {
         // The adapter is found, but it does not offer the list interface. The failure comes after
         // enumeration, so three handles still need closing.
         return f->GetAdapterByLuid(LUID{0xA002, 0}, IID_IDXCoreAdapterList, keep.out());
       },
       E_NOINTERFACE, 3},
      {"enumeration fails", 3, [](orq::sim::Kernel& k) { k.failCommand(orq::drm::kEnumAdapters, ENOMEM); },
       [&](IDXCoreAdapterFactory1* f, Ref<IUnknown>& keep) {
         return f->CreateAdapterList(1, &graphics, IID_IDXCoreAdapterList, keep.out());
       },
       E_OUTOFMEMORY, 0},
      {"too many adapters for the kernel", 65, nullptr,
       [&](IDXCoreAdapterFactory1* f, Ref<IUnknown>& keep) {
         // Without the short-array setting the kernel refuses to enumerate 65 adapters, so no
         // handle is opened and there is nothing to close.
         return f->CreateAdapterList(1, &graphics, IID_IDXCoreAdapterList, keep.out());
       },
       static_cast<HRESULT>(0xD0000023), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts with a fresh kernel, so handle counts and injected failures do not carry
    // over. The factory from SetUp is used throughout.
    sim.reset();
    std::vector<orq::sim::Adapter> adapters;
    for (std::uint32_t i = 0; i < c.adapters; ++i) adapters.push_back(orq::sim::defaultAdapter(i));
    sim.setAdapters(adapters);
    if (c.setUp) c.setUp(sim);
    Ref<IUnknown> kept;
    EXPECT_EQ(c.run(factory.p, kept), c.expected);
    EXPECT_EQ(sim.adapterHandlesOpened(), c.opened);
    // A failing HRESULT has its top bit set and is negative as a signed number. On failure the
    // output pointer must be null.
    if (c.expected < 0) {
      EXPECT_EQ(kept.p, nullptr);
    }
    // A successful call leaves an object that still owns handles, so it has to go before the open
    // handles are counted.
    kept.reset();
    EXPECT_EQ(sim.openAdapterHandles(), 0u);
    // As many closes as opens could still hide one handle closed twice and another leaked. Zero
    // open handles and zero invalid closes rule that out.
    EXPECT_EQ(sim.adapterHandlesClosed(), c.opened);
    EXPECT_EQ(sim.invalidCloses(), 0u);
  }
}

TEST_F(DxcoreTest, ReleasingAListKeepsAdaptersHeldElsewhere) {
  sim.setAdapters({orq::sim::defaultAdapter(0), orq::sim::defaultAdapter(1)});
  const GUID graphics = DXCORE_ADAPTER_ATTRIBUTE_D3D12_GRAPHICS;
  Ref<IDXCoreAdapterList> list;
  ASSERT_EQ(factory->CreateAdapterList(1, &graphics, IID_IDXCoreAdapterList, list.out()), S_OK);
  Ref<IDXCoreAdapter> first, again;
  ASSERT_EQ(list->GetAdapter(0, IID_IDXCoreAdapter, first.out()), S_OK);
  ASSERT_EQ(list->GetAdapter(0, IID_IUnknown, again.out()), S_OK);
  // Asking for IUnknown yields the same address, so both references belong to one adapter object.
  EXPECT_EQ(static_cast<void*>(first.p), static_cast<void*>(again.p));
  Ref<IDXCoreAdapter> none;
  // The list holds two adapters, so index 2 is the first one out of range.
  EXPECT_EQ(list->GetAdapter(2, IID_IDXCoreAdapter, none.out()), E_INVALIDARG);
  EXPECT_EQ(list->GetAdapter(0, IID_IDXCoreAdapterList, none.out()), E_NOINTERFACE);
  EXPECT_EQ(none.p, nullptr);

  list.reset();
  factory.reset();
  // The handle of the second adapter went with the list. The first stays open because two
  // references to its adapter remain.
  EXPECT_EQ(sim.openAdapterHandles(), 1u);
  EXPECT_TRUE(first->IsValid());
  // The adapter can still hand out a factory after the test has dropped its own reference to it.
  Ref<IDXCoreAdapterFactory> owner;
  EXPECT_EQ(first->GetFactory(IID_IDXCoreAdapterFactory, owner.out()), S_OK);
  owner.reset();
  first.reset();
  again.reset();
  EXPECT_EQ(sim.openAdapterHandles(), 0u);
}

TEST_F(DxcoreTest, AttributesFollowTheAdapterTypeWord) {
  constexpr std::uint32_t R = D3DKMT_ADAPTERTYPE_RENDER_SUPPORTED, S = D3DKMT_ADAPTERTYPE_SOFTWARE_DEVICE,
                          C = D3DKMT_ADAPTERTYPE_COMPUTE_ONLY;
  // The order here is the column order of the expected values below; change both together.
  const GUID* attributes[] = {
      &DXCORE_HARDWARE_TYPE_ATTRIBUTE_GPU,           &DXCORE_ADAPTER_ATTRIBUTE_D3D12_CORE_COMPUTE,
      &DXCORE_ADAPTER_ATTRIBUTE_D3D12_GENERIC_ML,    &DXCORE_ADAPTER_ATTRIBUTE_D3D12_GRAPHICS,
      &DXCORE_ADAPTER_ATTRIBUTE_D3D12_GENERIC_MEDIA, &DXCORE_ADAPTER_ATTRIBUTE_D3D11_GRAPHICS,
      &DXCORE_HARDWARE_TYPE_ATTRIBUTE_NPU,           &kUnknownAttribute};
  const struct {
    // Render support is the condition for everything: without it no attribute holds. The software
    // bit takes away only the GPU hardware type, and the compute-only bit removes graphics, media
    // and D3D11 but leaves core compute and generic ML.
    std::uint32_t type;
    bool expected[8];
  } cases[] = {
      {R, {true, true, true, true, true, true, false, false}},
      {R | S, {false, true, true, true, true, true, false, false}},
      {R | C, {true, true, true, false, false, false, false, false}},
      {0, {false, false, false, false, false, false, false, false}},
      {S | C, {false, false, false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The type is set before the adapter is fetched, so each round gets its adapter after the
    // change and does not depend on whether an older object remembers its type.
    sim.adapter(0).setTypeWord(c.type);
    auto adapter = onlyAdapter();
    for (size_t i = 0; i < std::size(attributes); ++i)
      EXPECT_EQ(adapter->IsAttributeSupported(*attributes[i]), c.expected[i]) << "attribute " << i;
    EXPECT_TRUE(adapter->IsValid());
  }
  auto adapter = onlyAdapter();
  sim.adapter(0).removed = true;
  EXPECT_FALSE(adapter->IsValid());
  EXPECT_FALSE(adapter->IsAttributeSupported(DXCORE_ADAPTER_ATTRIBUTE_D3D12_CORE_COMPUTE));
}

TEST_F(DxcoreTest, WorkloadFilters) {
  using W = DXCoreWorkload;
  using RF = DXCoreRuntimeFilterFlags;
  using HF = DXCoreHardwareTypeFilterFlags;
  // Raw numbers are used so that values outside the enumerations can be tried too. A valid filter
  // that matches nothing gives S_OK and an empty list, while an unknown workload or flag bit gives
  // E_INVALIDARG. Hardware bits are alternatives: 2 alone finds nothing, but 3, which is 1 | 2,
  // finds the adapter through bit 1.
  const struct {
    std::uint32_t workload, runtime, hardware;
    HRESULT result;
    std::uint32_t count;
  } cases[] = {
      {0, 0, 0, S_OK, 1},          {2, 1, 0, S_OK, 0}, {0, 1, 0, S_OK, 1},         {0, 3, 0, S_OK, 1},
      {1, 2, 0, S_OK, 1},          {3, 0, 0, S_OK, 1}, {0, 0, 1, S_OK, 1},         {0, 0, 2, S_OK, 0},
      {0, 0, 3, S_OK, 1},          {0, 0, 8, S_OK, 0}, {4, 0, 0, E_INVALIDARG, 0}, {0, 4, 0, E_INVALIDARG, 0},
      {0, 0, 16, E_INVALIDARG, 0},
  };
  for (const auto& c : cases) {
    // Packs the three inputs into one readable number: workload 2, runtime 1 and hardware 0 appear
    // as 20100.
    SCOPED_TRACE(c.workload * 10000 + c.runtime * 100 + c.hardware);
    Ref<IDXCoreAdapterList> list;
    EXPECT_EQ(
        factory->CreateAdapterListByWorkload(static_cast<W>(c.workload), static_cast<RF>(c.runtime),
                                             static_cast<HF>(c.hardware), IID_IDXCoreAdapterList, list.out()),
        c.result);
    // A refused call leaves no list to ask for its count.
    if (c.result == S_OK) {
      EXPECT_EQ(list->GetAdapterCount(), c.count);
    }
  }
  Ref<IDXCoreAdapterList> list;
  EXPECT_EQ(
      factory->CreateAdapterListByWorkload(W::Graphics, RF::None, HF::None, IID_IDXCoreAdapter, list.out()),
      E_NOINTERFACE);
  EXPECT_EQ(
      factory->CreateAdapterListByWorkload(W::Graphics, RF::None, HF::None, IID_IDXCoreAdapterList, nullptr),
      E_POINTER);
  // A compute-only adapter serves compute but not graphics or media.
  sim.adapter(0).setTypeWord(D3DKMT_ADAPTERTYPE_RENDER_SUPPORTED | D3DKMT_ADAPTERTYPE_COMPUTE_ONLY);
  // Only the first entry spells out std::pair; the braced ones after it take their type from it.
  for (auto [workload, count] :
       {std::pair{W::Graphics, 0u}, {W::Compute, 1u}, {W::Media, 0u}, {W::MachineLearning, 1u}}) {
    // Passing list.out() again releases the list of the previous round.
    ASSERT_EQ(factory->CreateAdapterListByWorkload(workload, RF::D3D12, HF::GPU, IID_IDXCoreAdapterList,
                                                   list.out()),
              S_OK);
    EXPECT_EQ(list->GetAdapterCount(), count);
  }
}

TEST_F(DxcoreTest, PropertyTable) {
  D3DKMT_QUERY_DEVICE_IDS ids{};
  // The third and fourth words come back in two forms. Property 3 packs them as (0xABCD << 16) |
  // 0x1234 = 0xABCD1234, and property 14 returns them separately with 0xABCD first.
  ids.DeviceIds = {0x4F51, 0x0012, 0x1234, 0xABCD, 7, 0};
  sim.adapter(0).answer(KMTQAITYPE_PHYSICALADAPTERDEVICEIDS, ids);
  sim.adapter(0).answer(KMTQAITYPE_GETSEGMENTSIZE, D3DKMT_SEGMENTSIZEINFO{1, 2, 3});
  // Properties 5 and 6 read this pair in reverse: {4, 5} is expected as 5 and then 4.
  sim.adapter(0).answer(KMTQAITYPE_WDDM_1_2_CAPS, D3DKMT_WDDM_1_2_CAPS{{4, 5}, 0});
  // With the software, integrated and detachable bits all set, the one-byte properties 11, 12 and
  // 13 read 0, 1 and 1.
  sim.adapter(0).setTypeWord(D3DKMT_ADAPTERTYPE_RENDER_SUPPORTED | D3DKMT_ADAPTERTYPE_HYBRID_INTEGRATED |
                             D3DKMT_ADAPTERTYPE_DETACHABLE | D3DKMT_ADAPTERTYPE_SOFTWARE_DEVICE);
  sim.adapter(0).answer(KMTQAITYPE_PHYSICALADAPTERCOUNT, std::uint32_t{2});
  auto adapter = onlyAdapter();

  // Joins the arguments byte by byte, without padding and in the machine's own byte order. The
  // comma fold runs from left to right, so at moves on after each copy; a std::uint32_t and a
  // std::int32_t give 8 bytes.
  auto bytes = [](auto... words) {
    std::vector<std::uint8_t> out((sizeof(words) + ...));
    size_t at = 0;
    ((std::memcpy(out.data() + at, &words, sizeof(words)), at += sizeof(words)), ...);
    return out;
  };
  const struct {
    std::uint32_t id;
    std::vector<std::uint8_t> value;
  } cases[] = {
      {0, bytes(std::uint32_t{0xA001}, std::int32_t{0})},
      {1, bytes(std::uint64_t{(27ull << 48) | (20ull << 32) | (100ull << 16) | 1})},
      {3, bytes(std::uint32_t{0x4F51}, std::uint32_t{0x12}, std::uint32_t{0xABCD1234}, std::uint32_t{7})},
      {4, bytes(std::uint32_t{3000})},
      {5, bytes(std::uint32_t{5})},
      {6, bytes(std::uint32_t{4})},
      {7, bytes(std::uint64_t{1})},
      {8, bytes(std::uint64_t{2})},
      {9, bytes(std::uint64_t{3})},
      {11, bytes(std::uint8_t{0})},
      {12, bytes(std::uint8_t{1})},
      {13, bytes(std::uint8_t{1})},
      {14, bytes(std::uint32_t{0x4F51}, std::uint32_t{0x12}, std::uint32_t{0xABCD}, std::uint32_t{0x1234},
                 std::uint32_t{7})},
      {15, bytes(std::uint32_t{2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto property = static_cast<DXCoreAdapterProperty>(c.id);
    EXPECT_TRUE(adapter->IsPropertySupported(property));
    size_t size = 99;
    ASSERT_EQ(adapter->GetPropertySize(property, &size), S_OK);
    ASSERT_EQ(size, c.value.size());
    // The buffer is four bytes larger than needed. That must be accepted, and the 0xEE after the
    // value must survive, which shows that only the property's own size is written.
    std::vector<std::uint8_t> out(size + 4, 0xEE);
    ASSERT_EQ(adapter->GetProperty(property, size + 4, out.data()), S_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + size), c.value);
    EXPECT_EQ(out[size], 0xEE);
    // One byte too few is refused instead of being filled in part. For the one-byte properties
    // this is a size of 0.
    EXPECT_EQ(adapter->GetProperty(property, size - 1, out.data()), E_INVALIDARG);
    EXPECT_EQ(adapter->GetProperty(property, size, nullptr), E_POINTER);
  }
  // 10 is a gap between supported ids and the others lie beyond the last one. The size starts at 5
  // to show that a failing call sets it to 0.
  for (std::uint32_t id : {10u, 16u, 17u, 1000u}) {
    SCOPED_TRACE(id);
    const auto property = static_cast<DXCoreAdapterProperty>(id);
    size_t size = 5;
    std::uint8_t out[64];
    EXPECT_FALSE(adapter->IsPropertySupported(property));
    EXPECT_EQ(adapter->GetPropertySize(property, &size), DXGI_ERROR_INVALID_CALL);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(adapter->GetProperty(property, sizeof(out), out), DXGI_ERROR_INVALID_CALL);
  }
  EXPECT_EQ(adapter->GetPropertySize(DXCoreAdapterProperty::InstanceLuid, nullptr), E_POINTER);
}

TEST_F(DxcoreTest, PropertyChecksComeInOrder) {
  auto adapter = onlyAdapter();
  // The kernel is asked before the buffer is looked at.
  sim.adapter(0).failQuery[KMTQAITYPE_ADAPTERTYPE] = ENODEV;
  // Size and pointer are both wrong here, yet the kernel's failure is what gets reported.
  EXPECT_EQ(adapter->GetProperty(DXCoreAdapterProperty::IsHardware, 0, nullptr), DXGI_ERROR_DEVICE_REMOVED);
  // The type query still fails, but the LUID does not depend on it, so the buffer checks are
  // reached.
  EXPECT_EQ(adapter->GetProperty(DXCoreAdapterProperty::InstanceLuid, 8, nullptr), E_POINTER);
  // Any address that is not null will do, because 7 bytes are too few for the 8-byte LUID and
  // nothing is written.
  EXPECT_EQ(adapter->GetProperty(DXCoreAdapterProperty::InstanceLuid, 7, &adapter), E_INVALIDARG);
  sim.adapter(0).failQuery.clear();
  std::uint8_t flag = 7;
  // Now that the kernel answers, the same zero size is what fails, and the flag keeps its value.
  EXPECT_EQ(adapter->GetProperty(DXCoreAdapterProperty::IsHardware, 0, &flag), E_INVALIDARG);
  EXPECT_EQ(flag, 7);

  // A driver without a version answers 0; any other failure is reported.
  std::uint64_t version = 9;
  // EPERM is the errno that counts as having no version. Starting from 9 shows that the 0 is
  // really written.
  sim.adapter(0).failQuery[KMTQAITYPE_UMD_DRIVER_VERSION] = EPERM;
  EXPECT_EQ(adapter->GetProperty(DXCoreAdapterProperty::DriverVersion, 8, &version), S_OK);
  EXPECT_EQ(version, 0u);
  sim.adapter(0).failQuery[KMTQAITYPE_UMD_DRIVER_VERSION] = EIO;
  EXPECT_EQ(adapter->GetProperty(DXCoreAdapterProperty::DriverVersion, 8, &version),
            static_cast<HRESULT>(0xD0000001));
  sim.adapter(0).failQuery[KMTQAITYPE_UMD_DRIVER_VERSION] = EINVAL;
  EXPECT_EQ(adapter->GetProperty(DXCoreAdapterProperty::DriverVersion, 8, &version), E_INVALIDARG);
}

TEST_F(DxcoreTest, DriverDescription) {
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  auto adapter = onlyAdapter();
  // The field argument only selects the source: 4096 means the render description, anything else
  // the registry record. The 8192 bytes are 4096 two-byte units, and 2080 bytes are four strings
  // of 260 such units. The previous answer is erased before the new text is stored.
  auto describe = [&](std::u16string text, size_t field) {
    sim.adapter(0).answers.erase(field == 4096 ? KMTQAITYPE_DRIVER_DESCRIPTION_RENDER
                                               : KMTQAITYPE_ADAPTERREGISTRYINFO);
    if (field == 4096)
      sim.adapter(0).answerText(KMTQAITYPE_DRIVER_DESCRIPTION_RENDER, 8192, 0, text);
    else
      sim.adapter(0).answerText(KMTQAITYPE_ADAPTERREGISTRYINFO, 2080, 0, text);
  };
  describe(u"ABCDEFGHIJKLMNO", 4096);
  size_t size = 0;
  ASSERT_EQ(adapter->GetPropertySize(DXCoreAdapterProperty::DriverDescription, &size), S_OK);
  // Fifteen characters and the terminator. A buffer of 15 bytes is therefore refused below,
  // although the visible text would fit.
  EXPECT_EQ(size, 16u);
  char text[32];
  std::memset(text, 'z', sizeof(text));
  EXPECT_EQ(adapter->GetProperty(DXCoreAdapterProperty::DriverDescription, 15, text), E_INVALIDARG);
  ASSERT_EQ(adapter->GetProperty(DXCoreAdapterProperty::DriverDescription, 16, text), S_OK);
  EXPECT_STREQ(text, "ABCDEFGHIJKLMNO");
  // The byte after the terminator still holds the fill, so nothing was written past the 16 bytes.
  EXPECT_EQ(text[16], 'z');
  EXPECT_EQ(adapter->GetProperty(DXCoreAdapterProperty::DriverDescription, 16, nullptr), E_POINTER);

  describe(u"Gr\u00e1fico \u2713", 4096);
  ASSERT_EQ(adapter->GetPropertySize(DXCoreAdapterProperty::DriverDescription, &size), S_OK);
  // The size counts UTF-8 bytes, not characters: nine characters take 12 bytes, and the terminator
  // makes 13. The literal is split because the f of "fico" is itself a hex digit and would be read
  // as part of the escape \xa1.
  EXPECT_EQ(size, std::strlen("Gr\xc3\xa1"
                              "fico \xe2\x9c\x93") +
                      1);
  ASSERT_EQ(adapter->GetProperty(DXCoreAdapterProperty::DriverDescription, sizeof(text), text), S_OK);
  EXPECT_STREQ(text,
               "Gr\xc3\xa1"
               "fico \xe2\x9c\x93");

  // Without the render adapter's description, the registry's adapter string.
  sim.adapter(0).failQuery[KMTQAITYPE_DRIVER_DESCRIPTION_RENDER] = ENOSYS;
  // MAX_PATH is not 4096, so this text goes into the registry record.
  describe(u"Registry name", MAX_PATH);
  ASSERT_EQ(adapter->GetProperty(DXCoreAdapterProperty::DriverDescription, sizeof(text), text), S_OK);
  EXPECT_STREQ(text, "Registry name");
  sim.adapter(0).failQuery[KMTQAITYPE_ADAPTERREGISTRYINFO] = ENODEV;
  EXPECT_EQ(adapter->GetProperty(DXCoreAdapterProperty::DriverDescription, sizeof(text), text),
            DXGI_ERROR_DEVICE_REMOVED);
  // With both sources failing, the property counts as unsupported for this adapter, so the answer
  // depends on what the kernel returns and not only on the property id.
  EXPECT_FALSE(adapter->IsPropertySupported(DXCoreAdapterProperty::DriverDescription));

  // Text that does not end within its field.
  sim.adapter(0).failQuery.clear();
  std::vector<std::uint8_t> unterminated(8192);
  // Sets the low byte of every two-byte unit, so all 4096 units are 'x' and none is zero. The
  // search for the end has to stop at the end of the field and report a driver error.
  for (size_t i = 0; i < unterminated.size(); i += 2) unterminated[i] = 'x';
  sim.adapter(0).answers[KMTQAITYPE_DRIVER_DESCRIPTION_RENDER] = unterminated;
  EXPECT_EQ(adapter->GetPropertySize(DXCoreAdapterProperty::DriverDescription, &size),
            DXGI_ERROR_DRIVER_INTERNAL_ERROR);
  std::setlocale(LC_ALL, "C");
}

TEST_F(DxcoreTest, QueryStates) {
  auto adapter = onlyAdapter();
  auto& a = sim.adapter(0);
  // Index 1 is the non-local group, which the request sent further down confirms.
  a.memory[1] = {};
  a.memory[1].Budget = 100;
  a.memory[1].CurrentUsage = 20;
  a.memory[1].CurrentReservation = 3;
  a.memory[1].AvailableForReservation = 40;
  // The status is a number, but the state is a single byte that is 0 or 1, so 5 must come back as
  // 1.
  a.answer(KMTQAITYPE_QUERY_DRIVER_UPDATE_STATUS_RENDER, std::uint32_t{5});

  std::uint8_t updating = 9;
  EXPECT_EQ(adapter->QueryState(DXCoreAdapterState::IsDriverUpdateInProgress, 0, nullptr, 1, &updating),
            S_OK);
  EXPECT_EQ(updating, 1);
  // This state takes no input, so any input size other than 0 is refused.
  EXPECT_EQ(adapter->QueryState(DXCoreAdapterState::IsDriverUpdateInProgress, 4, nullptr, 1, &updating),
            E_INVALIDARG);
  EXPECT_EQ(adapter->QueryState(DXCoreAdapterState::IsDriverUpdateInProgress, 0, nullptr, 1, nullptr),
            E_POINTER);
  EXPECT_EQ(adapter->QueryState(DXCoreAdapterState::IsDriverUpdateInProgress, 0, nullptr, 0, &updating),
            E_INVALIDARG);

  DXCoreAdapterMemoryBudgetNodeSegmentGroup input{0, DXCoreSegmentGroup::NonLocal};
  DXCoreAdapterMemoryBudget budget{};
  ASSERT_EQ(adapter->QueryState(DXCoreAdapterState::AdapterMemoryBudget, 8, &input, 32, &budget), S_OK);
  EXPECT_EQ(budget.budget, 100u);
  EXPECT_EQ(budget.currentUsage, 20u);
  EXPECT_EQ(budget.availableForReservation, 40u);
  EXPECT_EQ(budget.currentReservation, 3u);
  // The log keeps each argument as raw bytes, so it is copied into a typed record before its
  // fields are read. This shows that the group and node asked for are what reached the kernel.
  const auto sent = sim.requests(orq::drm::kQueryVideoMemoryInfo).back().argument;
  D3DKMT_QUERYVIDEOMEMORYINFO info;
  std::memcpy(&info, sent.data(), sizeof(info));
  EXPECT_EQ(info.MemorySegmentGroup, 1u);
  EXPECT_EQ(info.PhysicalAdapterIndex, 0u);

  const struct {
    size_t inputSize;
    std::uint32_t group;
    size_t outputSize;
    bool nullInput;
    HRESULT expected;
  } cases[] = {{8, 2, 32, false, E_INVALIDARG},
               {12, 0, 32, false, E_INVALIDARG},
               {8, 0, 31, false, E_INVALIDARG},
               {8, 0, 32, true, E_POINTER}};
  for (const auto& c : cases) {
    // Two elements make 16 bytes, so the case that claims 12 bytes of input still points at real
    // memory.
    DXCoreAdapterMemoryBudgetNodeSegmentGroup in[2] = {{0, static_cast<DXCoreSegmentGroup>(c.group)}, {}};
    EXPECT_EQ(adapter->QueryState(DXCoreAdapterState::AdapterMemoryBudget, c.inputSize,
                                  c.nullInput ? nullptr : in, c.outputSize, &budget),
              c.expected);
  }
  EXPECT_EQ(adapter->QueryState(static_cast<DXCoreAdapterState>(2), 0, nullptr, 32, &budget),
            DXGI_ERROR_INVALID_CALL);
  EXPECT_FALSE(adapter->IsQueryStateSupported(static_cast<DXCoreAdapterState>(2)));
  EXPECT_TRUE(adapter->IsQueryStateSupported(DXCoreAdapterState::AdapterMemoryBudget));
  EXPECT_FALSE(adapter->IsSetStateSupported(DXCoreAdapterState::AdapterMemoryBudget));
  EXPECT_EQ(adapter->SetState(DXCoreAdapterState::AdapterMemoryBudget, 0, nullptr, 0, nullptr),
            DXGI_ERROR_INVALID_CALL);
}

TEST_F(DxcoreTest, SortMatchesPrecomputedKeysAndAsksEachKeyOnce) {
  constexpr std::uint32_t R = D3DKMT_ADAPTERTYPE_RENDER_SUPPORTED, S = D3DKMT_ADAPTERTYPE_SOFTWARE_DEVICE,
                          I = D3DKMT_ADAPTERTYPE_HYBRID_INTEGRATED;
  struct Shape {
    std::uint32_t type;
    std::uint64_t dedicated;
  };
  // Entries 1 and 5 are identical, so they can only come out in the right order if the sort is
  // stable. Entries 0, 2 and 3 tie on memory and need a second preference to separate them.
  const Shape shapes[] = {{R | S, 4}, {R, 1}, {R | I, 4}, {R, 4}, {R | S | I, 8}, {R, 1}, {R | I, 0}};
  std::vector<orq::sim::Adapter> adapters;
  for (std::uint32_t i = 0; i < std::size(shapes); ++i)
    adapters.push_back(adapterWith(i, shapes[i].type, shapes[i].dedicated));
  // An adapter whose segment query fails sorts as if it had no memory.
  adapters.back().failQuery[KMTQAITYPE_GETSEGMENTSIZE] = EIO;
  sim.setAdapters(adapters);

  using P = DXCoreAdapterPreference;
  // Earlier preferences outrank later ones. For the first order, memory puts entry 4 in front with
  // 8; then 2, 3 and 0 follow with 4 each, the software adapter 0 last; then 1 and 5 with 1; then
  // 6. The last order repeats a preference, which must not cause further queries.
  const std::vector<std::vector<P>> orders = {{P::HighPerformance, P::Hardware},
                                              {P::Hardware},
                                              {P::MinimumPower, P::HighPerformance},
                                              {P::Hardware, P::MinimumPower, P::HighPerformance},
                                              {P::HighPerformance, P::HighPerformance}};
  const GUID graphics = DXCORE_ADAPTER_ATTRIBUTE_D3D12_GRAPHICS;
  for (const auto& order : orders) {
    Ref<IDXCoreAdapterList> list;
    // Sort rearranges the list in place, so each order starts from a new list in enumeration
    // order.
    ASSERT_EQ(factory->CreateAdapterList(1, &graphics, IID_IDXCoreAdapterList, list.out()), S_OK);
    ASSERT_EQ(list->GetAdapterCount(), std::size(shapes));

    std::vector<std::uint32_t> expected(std::size(shapes));
    for (std::uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
    // A larger key sorts earlier. Hardware and MinimumPower give 0 or 1, and HighPerformance gives
    // the dedicated memory, with 0 for the last adapter because its query fails.
    auto key = [&](std::uint32_t i, P p) -> std::uint64_t {
      switch (p) {
        case P::Hardware:
          return !(shapes[i].type & S);
        case P::MinimumPower:
          return !!(shapes[i].type & I);
        default:
          return i + 1 == std::size(shapes) ? 0 : shapes[i].dedicated;
      }
    };
    std::stable_sort(expected.begin(), expected.end(), [&](std::uint32_t a, std::uint32_t b) {
      // The first preference whose keys differ decides. If none differs, neither entry comes
      // before the other, and the stable sort keeps their order.
      for (P p : order)
        if (key(a, p) != key(b, p)) return key(a, p) > key(b, p);
      return false;
    });
    for (auto& e : expected) e += 0xA001;

    // Creating the list may have queried the kernel too, so the log is cleared to count only what
    // Sort asks for.
    sim.clearLog();
    ASSERT_EQ(list->Sort(static_cast<std::uint32_t>(order.size()), order.data()), S_OK);
    size_t segmentQueries = 0;
    for (const auto& r : sim.requests(orq::drm::kQueryAdapterInfo)) {
      D3DKMT_QUERYADAPTERINFO q;
      std::memcpy(&q, r.argument.data(), sizeof(q));
      segmentQueries += q.Type == KMTQAITYPE_GETSEGMENTSIZE;
    }
    const bool performance = std::count(order.begin(), order.end(), P::HighPerformance) > 0;
    // One query for each of the seven adapters, however many comparisons are made or however often
    // the preference is listed, and none if memory plays no part.
    EXPECT_EQ(segmentQueries, performance ? std::size(shapes) : 0u);
    EXPECT_EQ(luidsOf(list.p), expected);
  }
}

TEST_F(DxcoreTest, SortRefusesBadPreferencesWithoutMoving) {
  sim.setAdapters({adapterWith(0, D3DKMT_ADAPTERTYPE_RENDER_SUPPORTED, 1),
                   adapterWith(1, D3DKMT_ADAPTERTYPE_RENDER_SUPPORTED, 2)});
  const GUID graphics = DXCORE_ADAPTER_ATTRIBUTE_D3D12_GRAPHICS;
  Ref<IDXCoreAdapterList> list;
  ASSERT_EQ(factory->CreateAdapterList(1, &graphics, IID_IDXCoreAdapterList, list.out()), S_OK);
  // The unknown value comes after a valid one, so a sort that applied preferences before checking
  // them all would already have moved the adapters.
  const DXCoreAdapterPreference bad[] = {DXCoreAdapterPreference::HighPerformance,
                                         static_cast<DXCoreAdapterPreference>(3)};
  EXPECT_EQ(list->Sort(2, bad), E_INVALIDARG);
  EXPECT_EQ(list->Sort(0, bad), E_INVALIDARG);
  EXPECT_EQ(list->Sort(1, nullptr), E_INVALIDARG);
  EXPECT_EQ(luidsOf(list.p), (std::vector<std::uint32_t>{0xA001, 0xA002}));
  // With a count of 1 only the valid first entry is read, so the same array is now accepted. The
  // second adapter has more memory and moves to the front.
  EXPECT_EQ(list->Sort(1, bad), S_OK);
  EXPECT_EQ(luidsOf(list.p), (std::vector<std::uint32_t>{0xA002, 0xA001}));
  EXPECT_TRUE(list->IsAdapterPreferenceSupported(DXCoreAdapterPreference::HighPerformance));
  EXPECT_FALSE(list->IsAdapterPreferenceSupported(static_cast<DXCoreAdapterPreference>(3)));
  EXPECT_FALSE(list->IsAdapterPreferenceSupported(static_cast<DXCoreAdapterPreference>(0xFFFFFFFF)));

  EXPECT_FALSE(list->IsStale());
  // Removing one of the two adapters is enough to make the whole list stale.
  sim.adapter(1).removed = true;
  EXPECT_TRUE(list->IsStale());
}

TEST_F(DxcoreTest, FactoryEntriesAndInterfaces) {
  EXPECT_TRUE(__uuidof(IDXCoreAdapter1) == IID_IDXCoreAdapter1);
  EXPECT_TRUE(__uuidof(IDXCoreAdapterFactory1) == IID_IDXCoreAdapterFactory1);
  Ref<IDXCoreAdapterFactory1> viaMacro;
  // The macro derives the IID from the pointer's type through __uuidof, which is why the two ids
  // are compared first. It writes straight to p, so the Ref has to be empty here.
  EXPECT_EQ(DXCoreCreateAdapterFactory(IID_PPV_ARGS(&viaMacro.p)), S_OK);

  Ref<IUnknown> object;
  EXPECT_EQ(DXCoreCreateAdapterFactory(IID_IDXCoreAdapterList, object.out()), E_NOINTERFACE);
  EXPECT_EQ(object.p, nullptr);
  EXPECT_EQ(DXCoreCreateAdapterFactory(IID_IDXCoreAdapterFactory, nullptr), E_POINTER);
  // Starts out non-null to show that the refused call clears it.
  void* internal = &object;
  EXPECT_EQ(DXCoreCreateInternalFactory(IID_IDXCoreAdapterFactory, &internal), E_NOINTERFACE);
  EXPECT_EQ(internal, nullptr);

  Ref<IDXCoreAdapterFactory> other;
  ASSERT_EQ(DXCoreCreateAdapterFactory(IID_IUnknown, other.out()), S_OK);
  EXPECT_NE(static_cast<void*>(other.p), static_cast<void*>(factory.p));  // one factory per call
  // One object answers for all three interfaces with the same address, as COM identity requires
  // for IUnknown.
  for (const GUID* iid : {&IID_IDXCoreAdapterFactory1, &IID_IDXCoreAdapterFactory, &IID_IUnknown}) {
    Ref<IUnknown> same;
    EXPECT_EQ(factory->QueryInterface(*iid, same.out()), S_OK);
    EXPECT_EQ(static_cast<void*>(same.p), static_cast<void*>(factory.p));
  }
  EXPECT_EQ(factory->QueryInterface(IID_IDXCoreAdapter, object.out()), E_NOINTERFACE);

  // Registration is refused, but the cookie must still be overwritten with 0 so that the caller is
  // not left with a stale value.
  std::uint32_t cookie = 5;
  EXPECT_EQ(factory->RegisterEventNotification(factory.p, DXCoreNotificationType::AdapterListStale, nullptr,
                                               nullptr, &cookie),
            DXGI_ERROR_INVALID_CALL);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(factory->RegisterEventNotification(factory.p, DXCoreNotificationType::AdapterListStale, nullptr,
                                               nullptr, nullptr),
            E_POINTER);
  EXPECT_EQ(factory->UnregisterEventNotification(0), DXGI_ERROR_INVALID_CALL);
  EXPECT_FALSE(factory->IsNotificationTypeSupported(DXCoreNotificationType::AdapterListStale));

  const GUID graphics = DXCORE_ADAPTER_ATTRIBUTE_D3D12_GRAPHICS;
  Ref<IDXCoreAdapterList> list;
  EXPECT_EQ(factory->CreateAdapterList(0, &graphics, IID_IDXCoreAdapterList, list.out()), E_INVALIDARG);
  EXPECT_EQ(factory->CreateAdapterList(1, nullptr, IID_IDXCoreAdapterList, list.out()), E_INVALIDARG);
  EXPECT_EQ(factory->CreateAdapterList(1, &graphics, IID_IDXCoreAdapter, list.out()), E_NOINTERFACE);
  EXPECT_EQ(factory->CreateAdapterList(1, &graphics, IID_IDXCoreAdapterList, nullptr), E_POINTER);
  // Bad arguments are refused before any adapter is enumerated, and that includes the wrong
  // interface id. GetAdapterByLuid differs: there a wrong id is noticed only after the adapters
  // have been opened.
  EXPECT_EQ(sim.adapterHandlesOpened(), 0u);
}

// The published vtable order: calling by slot reaches the right method.
TEST_F(DxcoreTest, VtableSlotsAreThePublishedOrder) {
  auto adapter = onlyAdapter();
  // A COM object begins with a pointer to its table of functions. Slots 0 to 2 belong to IUnknown,
  // so an interface's own methods start at slot 3, and each function takes the object as its first
  // argument.
  void** adapterTable = *reinterpret_cast<void***>(adapter.p);
  using WithInput = HRESULT (*)(void*, DXCoreAdapterProperty, size_t, const void*, size_t, void*);
  // Slot 13 is the first that IDXCoreAdapter1 adds after the methods it inherits, so this also
  // checks that the base interface has the right number of slots.
  EXPECT_EQ(reinterpret_cast<WithInput>(adapterTable[13])(adapter.p, DXCoreAdapterProperty::InstanceLuid, 0,
                                                          nullptr, 0, nullptr),
            DXGI_ERROR_INVALID_CALL);
  using IsValid = bool (*)(void*);
  EXPECT_TRUE(reinterpret_cast<IsValid>(adapterTable[3])(adapter.p));

  void** factoryTable = *reinterpret_cast<void***>(factory.p);
  using ByWorkload = HRESULT (*)(void*, DXCoreWorkload, DXCoreRuntimeFilterFlags,
                                 DXCoreHardwareTypeFilterFlags, REFIID, void**);
  Ref<IDXCoreAdapterList> list;
  // Slot 8 follows the inherited factory methods in the same way. The call has to produce a
  // working list, because the next check reads that list's own table.
  ASSERT_EQ(reinterpret_cast<ByWorkload>(factoryTable[8])(
                factory.p, DXCoreWorkload::Graphics, DXCoreRuntimeFilterFlags::None,
                DXCoreHardwareTypeFilterFlags::None, IID_IDXCoreAdapterList, list.out()),
            S_OK);
  void** listTable = *reinterpret_cast<void***>(list.p);
  using IsPreferenceSupported = bool (*)(void*, DXCoreAdapterPreference);
  EXPECT_TRUE(
      reinterpret_cast<IsPreferenceSupported>(listTable[8])(list.p, DXCoreAdapterPreference::Hardware));
}

}  // namespace
