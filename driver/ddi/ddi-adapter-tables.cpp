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

// ---- Declarative tables -----------------------------------------------------

// An entry whose handler depends on the build: the base table holds the
// newest handler, a variant the one of an inclusive range of builds.
struct Variant {
  std::uint16_t slot;
  std::uint16_t firstBuild;
  std::uint16_t lastBuild;
  Slot entry;
};

struct SizeByBuild {
  std::uint16_t firstBuild;
  std::uint16_t lastBuild;
  UINT bytes;
};

constexpr Slot kDeviceTable[128] = {
    H<checkFormat>, H<checkMultisample>, H<getMipPacking>, H<elementLayoutSize>, H<createElementLayout>,
    H<destroyElementLayout>, H<blendStateSize>, H<createBlendState>, H<destroyBlendState>,
    H<depthStateSize95>, H<createDepthState95>, H<destroyDepthState>, H<rasterizerStateSize102>,
    H<createRasterizerState102>, H<destroyRasterizerState>, H<shaderSize>, H<createVertexShader>,
    H<createFragmentShader>, H<createGeometryShader>, H<createComputeShader>, H<streamOutputShaderSize>,
    H<createStreamOutputShader>, H<shaderSize>, H<createHullShader>, H<createDomainShader>, H<destroyShader>,
    H<queueSize0050>, H<createQueue0050>, H<destroyQueue>, H<poolSize>, H<createPool>, H<destroyPool>,
    H<resetPool>, H<pipelineSize99>, H<createPipeline99>, H<destroyPipeline>, H<commandListSize>,
    H<createCommandList>, H<destroyCommandList>, H<fenceSize116>, H<createFence116>, H<destroyFence>,
    H<descriptorHeapSize>, H<createDescriptorHeap>, H<destroyDescriptorHeap>, H<descriptorSize>,
    H<cpuDescriptorStart>, H<gpuDescriptorStart>, H<createSRV>, H<createCBV>, H<createSampler96>,
    H<createUAV>, H<createRTV>, H<createDSV>, H<rootSignatureSize100>, H<createRootSignature100>,
    H<destroyRootSignature>, H<mapHeap>, H<unmapHeap>, H<resourceSizes111>, H<createHeapAndResource111>,
    H<destroyHeapAndResource>, H<makeResident>, H<evict>, H<openedSizes>, H<openHeapAndResource>,
    H<copyDescriptors>, H<copyDescriptorsSimple>, H<queryHeapSize>, H<createQueryHeap>, H<destroyQueryHeap>,
    H<commandSignatureSize>, H<createCommandSignature>, H<destroyCommandSignature>, H<resourceAddress>,
    H<resourceAllocationInfo111>, H<subresourceInfo>, H<existingResourceAllocationInfo>, H<offerResources>,
    H<reclaimResources>, H<implicitAdapterMask>, H<presentPrivateSize>, H<queryNodeMap>,
    H<retrieveShaderComment>, H<resourceAllocationHandle>, H<pipelineLibrarySize>, H<createPipelineLibrary>,
    H<destroyPipelineLibrary>, H<addPipelineToLibrary>, H<serializedLibrarySize>, H<serializeLibrary>,
    H<debugAllocationInfo>, H<recorderSize>, H<createRecorder>, H<destroyRecorder>, H<setRecorderPool>, S<0>,
    S<1>, S<2>, H<enumerateMetaCommands>, H<enumerateMetaCommandParameters>, H<metaCommandSize>,
    H<createMetaCommand>, H<destroyMetaCommand>, H<metaCommandRequiredInfo>, H<stateObjectSize>,
    H<createStateObject>, H<destroyStateObject>, H<raytracingPrebuildInfo>, H<checkDriverMatchingIdentifier>,
    H<getShaderIdentifier>, H<getShaderStackSize>, H<getPipelineStackSize>, H<setPipelineStackSize>, S<3>,
    H<addToStateObjectSize>, H<addToStateObject>, H<createSamplerFeedbackUAV>, H<createAmplificationShader>,
    H<createMeshShader>, H<shaderSize>, S<4>,
    // Present from build 108, 111 and 113 (the table sizes below).
    H<getProgramIdentifier>, H<getWorkGraphMemoryRequirements>, H<textureLayouts111>, H<applicationState>,
    H<applicationStateStatus>, H<applicationStateSize>};

constexpr Variant kDeviceVariants[] = {
    {9, 0, 94, H<depthStateSize>},
    {10, 0, 94, H<createDepthState>},
    {12, 0, 98, H<rasterizerStateSize>},
    {13, 0, 98, H<createRasterizerState>},
    {12, 99, 101, H<rasterizerStateSize99>},
    {13, 99, 101, H<createRasterizerState99>},
    {33, 0, 98, H<pipelineSize>},
    {34, 0, 98, H<createPipeline>},
    {39, 0, 111, H<fenceSize>},
    {40, 0, 111, H<createFence>},
    {39, 112, 115, H<fenceSize112>},
    {40, 112, 115, H<createFence112>},
    {50, 0, 95, H<createSampler>},
    {54, 0, 99, H<rootSignatureSize>},
    {55, 0, 99, H<createRootSignature>},
    {59, 0, 108, H<resourceSizes>},
    {60, 0, 108, H<createHeapAndResource>},
    {75, 0, 108, H<resourceAllocationInfo>},
    {59, 109, 110, H<resourceSizes109>},
    {60, 109, 110, H<createHeapAndResource109>},
    {75, 109, 110, H<resourceAllocationInfo109>},
};

constexpr SizeByBuild kDeviceSizes[] = {{0, 107, 976}, {108, 110, 992}, {111, 112, 1000}, {113, 118, 1024}};

// The command-list table: the handler, and from build 114 the entry that
// replaces it (a forwarder, or for entry 65 another stub).
struct ListRow {
  Slot direct;
  Slot fromBuild114;
};

constexpr ListRow kCommandListTable[75] = {
    {H<closeCommandList>, None},
    {H<resetCommandList>, None},
    {H<draw>, B<draw>},
    {H<drawIndexed>, B<drawIndexed>},
    {H<dispatch>, B<dispatch>},
    {H<clearUAVUint>, None},
    {H<clearUAVFloat>, None},
    {H<clearRTV>, None},
    {H<clearDSV>, None},
    {H<discardResource>, None},
    {H<copyTexture>, None},
    {H<copyResource>, None},
    {H<copyTiles>, None},
    {H<copyBuffer>, None},
    {H<resolveTexture>, None},
    {H<executeBundle>, None},
    {H<executeIndirect>, None},
    {H<resourceBarriers>, None},
    {H<blt>, None},
    {H<present>, None},
    {H<beginQuery>, None},
    {H<endQuery>, None},
    {H<resolveQuery>, None},
    {H<setPredication>, None},
    {H<setTopology>, B<setTopology>},
    {H<setViewports>, B<setViewports>},
    {H<setScissors>, B<setScissors>},
    {H<setBlendFactor>, B<setBlendFactor>},
    {H<setStencilRef>, B<setStencilRef>},
    {H<setPipeline>, BO<setPipeline>},
    {H<setDescriptorHeaps>, None},
    {H<setComputeRoot>, BO<setComputeRoot>},
    {H<setGraphicsRoot>, BO<setGraphicsRoot>},
    {H<setComputeTable>, B<setComputeTable>},
    {H<setGraphicsTable>, B<setGraphicsTable>},
    {H<setComputeConstant>, B<setComputeConstant>},
    {H<setGraphicsConstant>, B<setGraphicsConstant>},
    {H<setComputeConstants>, B<setComputeConstants>},
    {H<setGraphicsConstants>, B<setGraphicsConstants>},
    {H<setComputeCBV>, B<setComputeCBV>},
    {H<setGraphicsCBV>, B<setGraphicsCBV>},
    {H<setComputeSRV>, B<setComputeSRV>},
    {H<setGraphicsSRV>, B<setGraphicsSRV>},
    {H<setComputeUAV>, B<setComputeUAV>},
    {H<setGraphicsUAV>, B<setGraphicsUAV>},
    {H<setIndexBuffer>, B<setIndexBuffer>},
    {H<setVertexBuffers>, B<setVertexBuffers>},
    {H<setStreamOutputTargets>, B<setStreamOutputTargets>},
    {H<setRenderTargets>, B<setRenderTargets>},
    {H<setMarker>, None},
    {H<clearRootArguments>, None},
    {H<atomicCopyBuffer>, None},
    {H<setDepthBounds>, B<setDepthBounds>},
    {H<setSamplePositions>, B<setSamplePositions>},
    {H<resolveRegion>, None},
    {S<5>, None},
    {H<writeBufferImmediate>, None},
    {H<setViewInstanceMask>, B<setViewInstanceMask>},
    {H<initializeMetaCommand>, None},
    {H<executeMetaCommand>, None},
    {H<buildRaytracingAccelerationStructure>, None},
    {H<emitRaytracingAccelerationStructurePostbuildInfo>, None},
    {H<copyRaytracingAccelerationStructure>, None},
    {H<setPipelineState1>, BO<setPipelineState1>},
    {H<dispatchRays>, B<dispatchRays>},
    {S<6>, S<9>},
    {S<7>, None},
    {H<dispatchMesh>, B<dispatchMesh>},
    {H<enhancedBarriers94>, None},
    {S<8>, None},
    {H<setStencilRefs>, B<setStencilRefs>},
    {H<setDepthBias>, B<setDepthBias>},
    {H<setIndexStripCut>, B<setIndexStripCut>},
    {H<setWorkGraphProgram>, B<setWorkGraphProgram>},
    {H<dispatchGraph>, B<dispatchGraph>},
};

// The runtime picks one of these command-list sizes; the smallest carries
// the older barrier entry.
constexpr UINT kCommandListSizes[] = {552, 560, 568, 584, 600};
constexpr Slot kOlderBarriers = H<enhancedBarriers>;

constexpr Slot kCommandQueueTable[] = {
    H<executeLists>, None, None, H<updateTileMappings>, H<copyTileMappings>, H<signalFence>, H<waitFence>};

constexpr Slot kDxgiTable[] = {S<12>,
                               S<13>,
                               S<14>,
                               H<dxgiSetResourcePriority>,
                               H<dxgiQueryResidency>,
                               S<15>,
                               S<16>,
                               S<17>,
                               S<18>,
                               H<dxgiOfferResources>,
                               H<dxgiReclaimResources>,
                               S<19>,
                               S<20>,
                               None,
                               S<21>,
                               None,
                               S<22>,
                               S<23>,
                               H<dxgiTrimResidency>,
                               S<24>,
                               S<25>};

constexpr Slot kVideoDeviceTable[] = {H<getVideoCaps>,
                                      H<decoderSize>,
                                      H<createDecoder>,
                                      H<destroyDecoder>,
                                      H<decoderHeapSize>,
                                      H<createDecoderHeap>,
                                      H<destroyDecoderHeap>,
                                      H<processorSize>,
                                      H<createProcessor>,
                                      H<destroyProcessor>,
                                      S<28>,
                                      S<29>,
                                      S<30>,
                                      S<31>,
                                      S<32>,
                                      S<33>,
                                      S<34>,
                                      S<35>,
                                      S<36>,
                                      S<37>,
                                      H<encoderSize>,
                                      H<createEncoder>,
                                      H<destroyEncoder>,
                                      H<encoderHeapSize>,
                                      H<createEncoderHeap>,
                                      H<destroyEncoderHeap>};

constexpr Slot kExtendedFeatureTable[] = {H<extendedFeatures>, H<extendedFeatureVersions>,
                                          H<enableExtendedFeature>, H<setExtendedFeatureCallbacks>};
constexpr Slot kExtendedFeatureTable96[] = {H<extendedFeatures96>, H<extendedFeatureVersions>,
                                            H<enableExtendedFeature>, H<setExtendedFeatureCallbacks>};

constexpr Slot kVideoQueueTable[] = {H<executeLists>, H<updateTileMappings>, H<copyTileMappings>,
                                     H<signalFence>, H<waitFence>};

constexpr Slot kVideoDecodeListTable[] = {H<closeCommandList>,
                                          H<resetCommandList>,
                                          H<discardResource>,
                                          H<setMarker>,
                                          H<setPredication>,
                                          H<beginQuery>,
                                          H<endQuery>,
                                          H<resolveQuery>,
                                          H<resourceBarriers>,
                                          H<decodeFrame>,
                                          H<setProtectedSession>,
                                          H<writeBufferImmediate>,
                                          S<26>,
                                          S<27>,
                                          H<enhancedBarriers94>};

constexpr Slot kVideoProcessListTable[] = {H<closeCommandList>,
                                           H<resetCommandList>,
                                           H<discardResource>,
                                           H<setMarker>,
                                           H<setPredication>,
                                           H<beginQuery>,
                                           H<endQuery>,
                                           H<resolveQuery>,
                                           H<resourceBarriers>,
                                           H<processFrame>,
                                           H<setProtectedSession>,
                                           H<writeBufferImmediate>,
                                           S<26>,
                                           S<27>,
                                           H<enhancedBarriers94>};

constexpr Slot kVideoEncodeListTable[] = {H<closeCommandList>,
                                          H<resetCommandList>,
                                          H<discardResource>,
                                          H<setMarker>,
                                          H<setPredication>,
                                          H<beginQuery>,
                                          H<endQuery>,
                                          H<resolveQuery>,
                                          H<resourceBarriers>,
                                          S<38>,
                                          H<setProtectedSession>,
                                          H<writeBufferImmediate>,
                                          S<39>,
                                          S<26>,
                                          S<27>,
                                          H<resolveMetadata>,
                                          H<encodeFrame>,
                                          H<enhancedBarriers94>};

constexpr Slot kRenderPassTable[] = {H<beginRenderPass>, H<endRenderPass>};

// A table with one size and the same entries for every build from
// firstBuild on.
struct FixedTable {
  UINT type;
  const Slot* entries;
  UINT count;
  std::uint16_t firstBuild;
};

template <std::size_t N>
constexpr FixedTable fixed(UINT type, const Slot (&entries)[N], std::uint16_t firstBuild = 0) {
  return {type, entries, UINT(N), firstBuild};
}

constexpr FixedTable kFixedTables[] = {
    fixed(kTableCommandQueue, kCommandQueueTable),
    fixed(kTableDxgi, kDxgiTable),
    fixed(kTableVideoDevice, kVideoDeviceTable),
    fixed(kTableExtendedFeatures, kExtendedFeatureTable),
    fixed(kTableVideoDecodeQueue, kVideoQueueTable),
    fixed(kTableVideoDecodeList, kVideoDecodeListTable),
    fixed(kTableVideoProcessQueue, kVideoQueueTable),
    fixed(kTableVideoProcessList, kVideoProcessListTable),
    fixed(kTableRenderPass, kRenderPassTable),
    fixed(kTableVideoEncodeList, kVideoEncodeListTable),
    fixed(kTableVideoEncodeQueue, kVideoQueueTable),
    fixed(kTableExtendedFeatures96, kExtendedFeatureTable96, 96),
};

static_assert(std::size(kCommandQueueTable) * 8 == 56 && std::size(kDxgiTable) * 8 == 168 &&
              std::size(kVideoDeviceTable) * 8 == 208 && std::size(kVideoQueueTable) * 8 == 40 &&
              std::size(kVideoDecodeListTable) * 8 == 120 && std::size(kVideoEncodeListTable) * 8 == 144 &&
              std::size(kRenderPassTable) * 8 == 16 && std::size(kExtendedFeatureTable) * 8 == 32);

constexpr UINT kEntryBytes = 8;  // the runtime's tables hold 64-bit function pointers

void write(void* table, UINT slot, Slot entry) {
  void* value = entry ? const_cast<void*>(entry()) : nullptr;
  std::memcpy(static_cast<char*>(table) + std::size_t(slot) * sizeof(void*), &value, sizeof value);
}

HRESULT fillDevice(std::uint32_t build, void* table, UINT size) {
  const SizeByBuild* row =
      std::find_if(std::begin(kDeviceSizes), std::end(kDeviceSizes),
                   [&](const SizeByBuild& r) { return build >= r.firstBuild && build <= r.lastBuild; });
  if (row == std::end(kDeviceSizes) || size != row->bytes) return DXGI_ERROR_UNSUPPORTED;
  UINT count = size / kEntryBytes;
  for (UINT slot = 0; slot < count; ++slot) write(table, slot, kDeviceTable[slot]);
  for (const Variant& variant : kDeviceVariants)
    if (build >= variant.firstBuild && build <= variant.lastBuild) write(table, variant.slot, variant.entry);
  return S_OK;
}

HRESULT fillCommandList(std::uint32_t build, void* table, UINT size) {
  if (build >= 114 ? size != 600
                   : std::find(std::begin(kCommandListSizes), std::end(kCommandListSizes), size) ==
                         std::end(kCommandListSizes))
    return DXGI_ERROR_UNSUPPORTED;
  UINT count = size / kEntryBytes;
  for (UINT slot = 0; slot < count; ++slot) {
    const ListRow& row = kCommandListTable[slot];
    write(table, slot, build >= 114 && row.fromBuild114 ? row.fromBuild114 : row.direct);
  }
  if (size == 552) write(table, 68, kOlderBarriers);
  return S_OK;
}

template <class Visit>
void forEachBypass(Visit&& visit) {
  // Entry 65 changes stub from build 114; every other replacement forwards.
  for (const ListRow& row : kCommandListTable)
    if (row.fromBuild114 && row.fromBuild114 != S<9>) visit(row.direct(), row.fromBuild114());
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
    for (const FixedTable& fixedTable : kFixedTables) {
      if (fixedTable.type != type) continue;
      if (build < fixedTable.firstBuild || size != fixedTable.count * kEntryBytes)
        return DXGI_ERROR_UNSUPPORTED;
      for (UINT slot = 0; slot < fixedTable.count; ++slot) write(table, slot, fixedTable.entries[slot]);
      result = S_OK;
    }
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
