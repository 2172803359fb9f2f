// A process whose libdxcore has no device: closed at once, as on a machine
// without orq_drm. Its own program, since the library never reopens.
#include <gtest/gtest.h>

#include "platform/dxcore/dxcore1.h"
#include "sim/kernel/fake-kernel-fixture.h"

namespace {

// Closes the process-wide device once, before the first test, then checks what callers get
// afterwards. One test goes through the D3DKMT thunks, whose status depends on the call, and the
// other through the DXCore factory. Both rely on the device staying closed and neither reopens it.
class ClosedDeviceTest : public orq::sim::FakeKernelTest {
 protected:
  static void SetUpTestSuite() {
    // The first close must be the one that succeeds; the second returns -1 because nothing is left
    // to close.
    ASSERT_EQ(D3DKMTCloseDxCoreDevice(), 0);
    ASSERT_EQ(D3DKMTCloseDxCoreDevice(), -1);
  }
};

TEST_F(ClosedDeviceTest, ThunksAnswerAsWithoutTheDevice) {
  // One zeroed buffer serves as several argument structures and later as private data, aligned for
  // their 64-bit members.
  alignas(8) std::uint8_t argument[1024] = {};
  EXPECT_EQ(D3DKMTCreateDevice(reinterpret_cast<D3DKMT_CREATEDEVICE*>(argument)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(D3DKMTEnumAdapters2(reinterpret_cast<D3DKMT_ENUMADAPTERS2*>(argument)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(D3DKMTRender(reinterpret_cast<D3DKMT_RENDER*>(argument)), STATUS_UNSUCCESSFUL);
  D3DKMT_QUERYADAPTERINFO query{1, KMTQAITYPE_ADAPTERTYPE, argument, 4};
  EXPECT_EQ(D3DKMTQueryAdapterInfo(&query), STATUS_UNSUCCESSFUL);

  // The escape and the older open reach the closed descriptor: EBADF.
  D3DKMT_ESCAPE escape{};
  escape.hDevice = 1;
  escape.pPrivateDriverData = argument;
  escape.PrivateDriverDataSize = 8;
  EXPECT_EQ(D3DKMTEscape(&escape), STATUS_INVALID_HANDLE);
  D3DKMT_OPENRESOURCE open{};
  EXPECT_EQ(D3DKMTOpenResource(&open), STATUS_INVALID_HANDLE);
  EXPECT_EQ(open.pOpenAllocationInfo, nullptr);

  D3DKMT_DESTROYALLOCATION destroy{};
  EXPECT_EQ(D3DKMTDestroyAllocation(&destroy), STATUS_UNSUCCESSFUL);
  D3DKMT_WAITFORSYNCHRONIZATIONOBJECT wait{};
  EXPECT_EQ(D3DKMTWaitForSynchronizationObject(&wait), STATUS_UNSUCCESSFUL);
  D3DKMT_SIGNALSYNCHRONIZATIONOBJECT signal{};
  EXPECT_EQ(D3DKMTSignalSynchronizationObject(&signal), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(D3DKMTShareObjects(0, nullptr, nullptr, 0, nullptr), STATUS_UNSUCCESSFUL);
  D3DKMT_CREATESYNCHRONIZATIONOBJECT fence{};
  // A fence is refused for its type even with the device closed, while a semaphore gets as far as
  // the device failure.
  fence.Info.Type = D3DDDI_FENCE;
  EXPECT_EQ(D3DKMTCreateSynchronizationObject(&fence), STATUS_INVALID_PARAMETER);
  fence.Info.Type = D3DDDI_SEMAPHORE;
  EXPECT_EQ(D3DKMTCreateSynchronizationObject(&fence), STATUS_UNSUCCESSFUL);

  EXPECT_EQ(D3DKMTPresent(nullptr), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(D3DKMTSetStablePowerState(nullptr), STATUS_SUCCESS);
  // Checked last so that it covers all the calls above.
  EXPECT_TRUE(sim.log().empty());
}

TEST_F(ClosedDeviceTest, DxcoreEnumerationFails) {
  IDXCoreAdapterFactory* factory = nullptr;
  // Creating the factory still works without a device; only the queries made through it fail.
  ASSERT_EQ(DXCoreCreateAdapterFactory(IID_IDXCoreAdapterFactory, reinterpret_cast<void**>(&factory)), S_OK);
  const GUID graphics = DXCORE_ADAPTER_ATTRIBUTE_D3D12_GRAPHICS;
  void* list = nullptr;
  // The expected code is STATUS_UNSUCCESSFUL, 0xC0000001, turned into an HRESULT by setting bit
  // 0x10000000.
  EXPECT_EQ(factory->CreateAdapterList(1, &graphics, IID_IDXCoreAdapterList, &list),
            static_cast<HRESULT>(0xD0000001));
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(factory->GetAdapterByLuid(LUID{0xA001, 0}, IID_IDXCoreAdapter, &list),
            static_cast<HRESULT>(0xD0000001));
  factory->Release();
}

}  // namespace
