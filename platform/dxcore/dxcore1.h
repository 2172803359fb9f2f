// The DXCore interfaces, enumerations and attributes newer than the installed
// DirectX headers declare, derived from the installed bases so that the vtable
// layout is the published one.
#pragma once

#include <wsl/winadapter.h>
#include <cstdint>
#include <dxcore.h>

// Adapter properties after HardwareIDParts.
inline constexpr DXCoreAdapterProperty DXCoreAdapterPropertyPhysicalAdapterCount{15};
inline constexpr DXCoreAdapterProperty DXCoreAdapterPropertyAdapterEngineCount{16};
inline constexpr DXCoreAdapterProperty DXCoreAdapterPropertyAdapterEngineName{17};

enum class DXCoreWorkload : std::uint32_t {
  Graphics = 0,
  Compute = 1,
  Media = 2,
  MachineLearning = 3,
};

enum class DXCoreRuntimeFilterFlags : std::uint32_t {
  None = 0x0,
  D3D11 = 0x1,
  D3D12 = 0x2,
};

enum class DXCoreHardwareTypeFilterFlags : std::uint32_t {
  None = 0x0,
  GPU = 0x1,
  ComputeAccelerator = 0x2,
  NPU = 0x4,
  MediaAccelerator = 0x8,
};

inline constexpr GUID IID_IDXCoreAdapter1 = {
    0xa0783366, 0xcfa3, 0x43be, {0x9d, 0x79, 0x55, 0xb2, 0xda, 0x97, 0xc6, 0x3c}};
inline constexpr GUID IID_IDXCoreAdapterFactory1 = {
    0xd5682e19, 0x6d21, 0x401c, {0x82, 0x7a, 0x9a, 0x51, 0xa4, 0xea, 0x35, 0xd7}};

// Attributes the installed header does not declare.
inline constexpr GUID DXCORE_ADAPTER_ATTRIBUTE_D3D12_GENERIC_ML = {
    0xb71b0d41, 0x1088, 0x422f, {0xa2, 0x7c, 0x02, 0x50, 0xb7, 0xd3, 0xa9, 0x88}};
inline constexpr GUID DXCORE_ADAPTER_ATTRIBUTE_D3D12_GENERIC_MEDIA = {
    0x8eb2c848, 0x82f6, 0x4b49, {0xaa, 0x87, 0xae, 0xcf, 0xcf, 0x01, 0x74, 0xc6}};
inline constexpr GUID DXCORE_HARDWARE_TYPE_ATTRIBUTE_GPU = {
    0xb69eb219, 0x3ded, 0x4464, {0x97, 0x9f, 0xa0, 0x0b, 0xd4, 0x68, 0x70, 0x06}};
inline constexpr GUID DXCORE_HARDWARE_TYPE_ATTRIBUTE_COMPUTE_ACCELERATOR = {
    0xe0b195da, 0x58ef, 0x4a22, {0x90, 0xf1, 0x1f, 0x28, 0x16, 0x9c, 0xab, 0x8d}};
inline constexpr GUID DXCORE_HARDWARE_TYPE_ATTRIBUTE_NPU = {
    0xd46140c4, 0xadd7, 0x451b, {0x9e, 0x56, 0x06, 0xfe, 0x8c, 0x3b, 0x58, 0xed}};
inline constexpr GUID DXCORE_HARDWARE_TYPE_ATTRIBUTE_MEDIA_ACCELERATOR = {
    0x66bdb96a, 0x050b, 0x44c7, {0xa4, 0xfd, 0xd1, 0x44, 0xce, 0x0a, 0xb4, 0x43}};

// No virtual destructor here or in any base: it would take vtable slots.
MIDL_INTERFACE("a0783366-cfa3-43be-9d79-55b2da97c63c")
IDXCoreAdapter1 : public IDXCoreAdapter {
 public:
  virtual HRESULT STDMETHODCALLTYPE GetPropertyWithInput(
      DXCoreAdapterProperty property, size_t inputPropertyDetailsSize, const void* inputPropertyDetails,
      size_t outputBufferSize, void* outputBuffer) = 0;
};

MIDL_INTERFACE("d5682e19-6d21-401c-827a-9a51a4ea35d7")
IDXCoreAdapterFactory1 : public IDXCoreAdapterFactory {
 public:
  virtual HRESULT STDMETHODCALLTYPE CreateAdapterListByWorkload(
      DXCoreWorkload workload, DXCoreRuntimeFilterFlags runtimeFilter,
      DXCoreHardwareTypeFilterFlags hardwareTypeFilter, REFIID riid, void** ppvAdapterList) = 0;
};

// __uuidof for the two interfaces; the installed ones get theirs from <dxguids.h>.
__CRT_UUID_DECL(IDXCoreAdapter1, 0xa0783366, 0xcfa3, 0x43be, 0x9d, 0x79, 0x55, 0xb2, 0xda, 0x97, 0xc6, 0x3c)
__CRT_UUID_DECL(IDXCoreAdapterFactory1, 0xd5682e19, 0x6d21, 0x401c, 0x82, 0x7a, 0x9a, 0x51, 0xa4, 0xea, 0x35,
                0xd7)

// The factory entries libdxcore exports beside the published one.
extern "C" HRESULT DXCoreCreateInternalFactory(REFIID riid, void** ppvFactory);
