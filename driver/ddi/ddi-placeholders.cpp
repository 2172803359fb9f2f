// Handlers whose areas are not built yet: each answers E_NOTIMPL the way
// its slot allows (size answers 0 and set-error, results E_NOTIMPL, entries
// without a result set-error, command-list entries the list's latch). An
// area that implements a handler removes it here and from the list below.
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"

namespace orq::ddi {

void getMipPacking(Device* device, void*, UINT*, void*, void*, UINT*, UINT, void*) {
  unavailableDevice(device);
}
SIZE_T queueSize(Device* device, const CreateQueueArgs*) {
  return unavailableSize(device);
}
HRESULT createQueue(Device*, const CreateQueueArgs*, void*, void*) {
  return E_NOTIMPL;
}
void destroyQueue(Device* device, void*) {
  unavailableDevice(device);
}
SIZE_T poolSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createPool(Device*, const void*, void*, void*) {
  return E_NOTIMPL;
}
void destroyPool(Device* device, void*) {
  unavailableDevice(device);
}
void resetPool(Device* device, void*) {
  unavailableDevice(device);
}
SIZE_T commandListSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createCommandList(Device*, const void*, void*, void*) {
  return E_NOTIMPL;
}
void destroyCommandList(Device* device, void*) {
  unavailableDevice(device);
}
SIZE_T fenceSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createFence(Device*, const void*, void*) {
  return E_NOTIMPL;
}
SIZE_T fenceSize112(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createFence112(Device*, const void*, void*) {
  return E_NOTIMPL;
}
SIZE_T fenceSize116(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createFence116(Device*, const void*, void*) {
  return E_NOTIMPL;
}
void destroyFence(Device* device, void*) {
  unavailableDevice(device);
}
SIZE_T descriptorHeapSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createDescriptorHeap(Device*, const void*, void*) {
  return E_NOTIMPL;
}
void destroyDescriptorHeap(Device* device, void*) {
  unavailableDevice(device);
}
UINT descriptorSize(Device* device, UINT) {
  return static_cast<UINT>(unavailableSize(device));
}
SIZE_T cpuDescriptorStart(Device* device, void*) {
  unavailableDevice(device);
  return 0;
}
UINT64 gpuDescriptorStart(Device* device, void*) {
  unavailableDevice(device);
  return 0;
}
void createSRV(Device* device, const void*, SIZE_T) {
  unavailableDevice(device);
}
void createCBV(Device* device, const void*, SIZE_T) {
  unavailableDevice(device);
}
void createSampler(Device* device, const void*, SIZE_T) {
  unavailableDevice(device);
}
void createSampler96(Device* device, const void*, SIZE_T) {
  unavailableDevice(device);
}
void createUAV(Device* device, const void*, SIZE_T) {
  unavailableDevice(device);
}
void createRTV(Device* device, const void*, SIZE_T) {
  unavailableDevice(device);
}
void createDSV(Device* device, const void*, SIZE_T) {
  unavailableDevice(device);
}
HRESULT mapHeap(Device*, void*, void**) {
  return E_NOTIMPL;
}
void unmapHeap(Device* device, void*) {
  unavailableDevice(device);
}
HeapAndResourceSizes resourceSizes(Device* device, const void*, const void*, const void*) {
  unavailableDevice(device);
  return {};
}
HRESULT createHeapAndResource(Device*, const void*, void*, void*, const void*, const void*, const void*,
                              void*, void*) {
  return E_NOTIMPL;
}
void resourceAllocationInfo(Device* device, const void*, UINT, UINT, void*) {
  unavailableDevice(device);
}
HeapAndResourceSizes resourceSizes109(Device* device, const void*, const void*, const void*) {
  unavailableDevice(device);
  return {};
}
HRESULT createHeapAndResource109(Device*, const void*, void*, void*, const void*, const void*, const void*,
                                 void*, void*) {
  return E_NOTIMPL;
}
void resourceAllocationInfo109(Device* device, const void*, UINT, UINT, void*) {
  unavailableDevice(device);
}
HeapAndResourceSizes resourceSizes111(Device* device, const void*, const void*, const void*) {
  unavailableDevice(device);
  return {};
}
HRESULT createHeapAndResource111(Device*, const void*, void*, void*, const void*, const void*, const void*,
                                 void*, void*) {
  return E_NOTIMPL;
}
void resourceAllocationInfo111(Device* device, const void*, UINT, UINT, void*) {
  unavailableDevice(device);
}
void destroyHeapAndResource(Device* device, void*, void*) {
  unavailableDevice(device);
}
HRESULT makeResident(Device*, const void*) {
  return E_NOTIMPL;
}
HRESULT evict(Device*, const void*) {
  return E_NOTIMPL;
}
HeapAndResourceSizes openedSizes(Device* device, const void*) {
  unavailableDevice(device);
  return {};
}
HRESULT openHeapAndResource(Device*, const void*, void*, void*, void*, void*) {
  return E_NOTIMPL;
}
void copyDescriptors(Device* device, const void*) {
  unavailableDevice(device);
}
void copyDescriptorsSimple(Device* device, UINT, SIZE_T, SIZE_T, UINT) {
  unavailableDevice(device);
}
SIZE_T queryHeapSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createQueryHeap(Device*, const void*, void*) {
  return E_NOTIMPL;
}
void destroyQueryHeap(Device* device, void*) {
  unavailableDevice(device);
}
SIZE_T commandSignatureSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createCommandSignature(Device*, const void*, void*) {
  return E_NOTIMPL;
}
void destroyCommandSignature(Device* device, void*) {
  unavailableDevice(device);
}
UINT64 resourceAddress(Device* device, void*) {
  unavailableDevice(device);
  return 0;
}
void subresourceInfo(Device* device, const void*, void*) {
  unavailableDevice(device);
}
void existingResourceAllocationInfo(Device* device, void*, void*) {
  unavailableDevice(device);
}
HRESULT offerResources(Device*, const void*) {
  return E_NOTIMPL;
}
HRESULT reclaimResources(Device*, const void*) {
  return E_NOTIMPL;
}
SIZE_T presentPrivateSize(Device* device, const void*) {
  return unavailableSize(device);
}
UINT resourceAllocationHandle(Device* device, void*) {
  unavailableDevice(device);
  return 0;
}
void debugAllocationInfo(Device* device, void*, void*) {
  unavailableDevice(device);
}
SIZE_T recorderSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createRecorder(Device*, const void*, void*) {
  return E_NOTIMPL;
}
void destroyRecorder(Device* device, void*) {
  unavailableDevice(device);
}
void setRecorderPool(Device* device, void*, void*) {
  unavailableDevice(device);
}
HRESULT enumerateMetaCommands(Device*, UINT*, void*) {
  return E_NOTIMPL;
}
HRESULT enumerateMetaCommandParameters(Device*, const GUID*, UINT, UINT*, UINT*, void*) {
  return E_NOTIMPL;
}
SIZE_T metaCommandSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createMetaCommand(Device*, const void*, void*, void*) {
  return E_NOTIMPL;
}
void destroyMetaCommand(Device* device, void*) {
  unavailableDevice(device);
}
void metaCommandRequiredInfo(Device* device, void*, UINT, UINT, UINT64*) {
  unavailableDevice(device);
}
SIZE_T stateObjectSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createStateObject(Device*, const void*, void*, void*) {
  return E_NOTIMPL;
}
void destroyStateObject(Device* device, void*) {
  unavailableDevice(device);
}
void raytracingPrebuildInfo(Device* device, const void*, void*) {
  unavailableDevice(device);
}
UINT checkDriverMatchingIdentifier(Device* device, UINT, const void*) {
  unavailableDevice(device);
  return 0;
}
void getShaderIdentifier(Device* device, void*, const char*, void*) {
  unavailableDevice(device);
}
UINT64 getShaderStackSize(Device* device, void*, const char*) {
  unavailableDevice(device);
  return 0;
}
SIZE_T addToStateObjectSize(Device* device, const void*, void*) {
  return unavailableSize(device);
}
HRESULT addToStateObject(Device*, const void*, void*, void*, void*) {
  return E_NOTIMPL;
}
void createSamplerFeedbackUAV(Device* device, void*, void*, SIZE_T) {
  unavailableDevice(device);
}
void getProgramIdentifier(Device* device, void*, const char*, void*) {
  unavailableDevice(device);
}
void getWorkGraphMemoryRequirements(Device* device, void*, const char*, void*) {
  unavailableDevice(device);
}
void textureLayouts111(Device* device, const void*, UINT*, void*) {
  unavailableDevice(device);
}
void closeCommandList(CommandList* list) {
  unavailableList(list);
}
void resetCommandList(CommandList* list, const void*) {
  unavailableList(list);
}
void draw(CommandList* list, UINT, UINT, UINT, UINT) {
  unavailableList(list);
}
void drawIndexed(CommandList* list, UINT, UINT, UINT, INT, UINT) {
  unavailableList(list);
}
void dispatch(CommandList* list, UINT, UINT, UINT) {
  unavailableList(list);
}
void clearUAVUint(CommandList* list, UINT64, SIZE_T, void*, const UINT*, UINT, const D3D12_RECT*) {
  unavailableList(list);
}
void clearUAVFloat(CommandList* list, UINT64, SIZE_T, void*, const FLOAT*, UINT, const D3D12_RECT*) {
  unavailableList(list);
}
void clearRTV(CommandList* list, SIZE_T, const FLOAT*, UINT, const D3D12_RECT*) {
  unavailableList(list);
}
void clearDSV(CommandList* list, SIZE_T, UINT, FLOAT, UINT8, UINT, const D3D12_RECT*) {
  unavailableList(list);
}
void discardResource(CommandList* list, void*, const void*) {
  unavailableList(list);
}
void copyTexture(CommandList* list, const void*, UINT, UINT, UINT, const void*, const D3D12_BOX*) {
  unavailableList(list);
}
void copyResource(CommandList* list, void*, void*) {
  unavailableList(list);
}
void copyTiles(CommandList* list, void*, const void*, const void*, void*, UINT64, UINT) {
  unavailableList(list);
}
void copyBuffer(CommandList* list, void*, UINT64, void*, UINT64, UINT64) {
  unavailableList(list);
}
void resolveTexture(CommandList* list, void*, UINT, void*, UINT, DXGI_FORMAT) {
  unavailableList(list);
}
void executeBundle(CommandList* list, CommandList*) {
  unavailableList(list);
}
void executeIndirect(CommandList* list, void*, UINT, void*, UINT64, void*, UINT64) {
  unavailableList(list);
}
void resourceBarriers(CommandList* list, UINT, const void*) {
  unavailableList(list);
}
void blt(CommandList* list, const void*) {
  unavailableList(list);
}
void present(CommandList* list, const void*) {
  unavailableList(list);
}
void beginQuery(CommandList* list, void*, UINT, UINT) {
  unavailableList(list);
}
void endQuery(CommandList* list, void*, UINT, UINT) {
  unavailableList(list);
}
void resolveQuery(CommandList* list, void*, UINT, UINT, UINT, void*, UINT64) {
  unavailableList(list);
}
void setPredication(CommandList* list, void*, UINT64, UINT) {
  unavailableList(list);
}
void setTopology(CommandList* list, UINT) {
  unavailableList(list);
}
void setViewports(CommandList* list, UINT, const D3D12_VIEWPORT*) {
  unavailableList(list);
}
void setScissors(CommandList* list, UINT, const D3D12_RECT*) {
  unavailableList(list);
}
void setBlendFactor(CommandList* list, const FLOAT*) {
  unavailableList(list);
}
void setStencilRef(CommandList* list, UINT) {
  unavailableList(list);
}
void setDescriptorHeaps(CommandList* list, UINT, void* const*) {
  unavailableList(list);
}
void setIndexBuffer(CommandList* list, const D3D12_INDEX_BUFFER_VIEW*) {
  unavailableList(list);
}
void setVertexBuffers(CommandList* list, UINT, UINT, const D3D12_VERTEX_BUFFER_VIEW*) {
  unavailableList(list);
}
void setStreamOutputTargets(CommandList* list, UINT, UINT, const void*) {
  unavailableList(list);
}
void setRenderTargets(CommandList* list, UINT, const SIZE_T*, BOOL, const SIZE_T*) {
  unavailableList(list);
}
void setMarker(CommandList* list, UINT, const void*, UINT) {
  unavailableList(list);
}
void atomicCopyBuffer(CommandList* list, void*, UINT64, void*, UINT64, UINT, void* const*, const void*) {
  unavailableList(list);
}
void setDepthBounds(CommandList* list, FLOAT, FLOAT) {
  unavailableList(list);
}
void setSamplePositions(CommandList* list, UINT, UINT, const void*) {
  unavailableList(list);
}
void resolveRegion(CommandList* list, void*, UINT, UINT, UINT, void*, UINT, const D3D12_RECT*, DXGI_FORMAT,
                   UINT) {
  unavailableList(list);
}
void writeBufferImmediate(CommandList* list, UINT, const void*, const void*) {
  unavailableList(list);
}
void setViewInstanceMask(CommandList* list, UINT) {
  unavailableList(list);
}
void initializeMetaCommand(CommandList* list, void*, const void*, SIZE_T) {
  unavailableList(list);
}
void executeMetaCommand(CommandList* list, void*, const void*, SIZE_T) {
  unavailableList(list);
}
void buildRaytracingAccelerationStructure(CommandList* list, const void*, UINT, const void*) {
  unavailableList(list);
}
void emitRaytracingAccelerationStructurePostbuildInfo(CommandList* list, const void*, UINT, const UINT64*) {
  unavailableList(list);
}
void copyRaytracingAccelerationStructure(CommandList* list, UINT64, UINT64, UINT) {
  unavailableList(list);
}
void setPipelineState1(CommandList* list, void*) {
  unavailableList(list);
}
void dispatchRays(CommandList* list, const void*) {
  unavailableList(list);
}
void dispatchMesh(CommandList* list, UINT, UINT, UINT) {
  unavailableList(list);
}
void enhancedBarriers(CommandList* list, UINT, const void*) {
  unavailableList(list);
}
void enhancedBarriers94(CommandList* list, UINT, const void*) {
  unavailableList(list);
}
void setStencilRefs(CommandList* list, UINT, UINT) {
  unavailableList(list);
}
void setDepthBias(CommandList* list, FLOAT, FLOAT, FLOAT) {
  unavailableList(list);
}
void setIndexStripCut(CommandList* list, UINT) {
  unavailableList(list);
}
void setWorkGraphProgram(CommandList* list, const void*) {
  unavailableList(list);
}
void dispatchGraph(CommandList* list, const void*) {
  unavailableList(list);
}
void executeLists(void*, UINT, CommandList* const*) {}
void updateTileMappings(void*, const void*) {}
void copyTileMappings(void*, const void*) {}
HRESULT signalFence(void*, void*, UINT64) {
  return E_NOTIMPL;
}
HRESULT waitFence(void*, void*, UINT64) {
  return E_NOTIMPL;
}
HRESULT dxgiSetResourcePriority(const void*) {
  return E_NOTIMPL;
}
HRESULT dxgiQueryResidency(const void*) {
  return E_NOTIMPL;
}
HRESULT dxgiOfferResources(const void*) {
  return E_NOTIMPL;
}
HRESULT dxgiReclaimResources(const void*) {
  return E_NOTIMPL;
}
HRESULT dxgiTrimResidency(const void*) {
  return E_NOTIMPL;
}
HRESULT getVideoCaps(Device*, const void*) {
  return E_NOTIMPL;
}
SIZE_T decoderSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createDecoder(Device*, const void*, void*) {
  return E_NOTIMPL;
}
void destroyDecoder(Device* device, void*) {
  unavailableDevice(device);
}
SIZE_T decoderHeapSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createDecoderHeap(Device*, const void*, void*) {
  return E_NOTIMPL;
}
void destroyDecoderHeap(Device* device, void*) {
  unavailableDevice(device);
}
SIZE_T processorSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createProcessor(Device*, const void*, void*) {
  return E_NOTIMPL;
}
void destroyProcessor(Device* device, void*) {
  unavailableDevice(device);
}
SIZE_T encoderSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createEncoder(Device*, const void*, void*) {
  return E_NOTIMPL;
}
void destroyEncoder(Device* device, void*) {
  unavailableDevice(device);
}
SIZE_T encoderHeapSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createEncoderHeap(Device*, const void*, void*) {
  return E_NOTIMPL;
}
void destroyEncoderHeap(Device* device, void*) {
  unavailableDevice(device);
}
void decodeFrame(CommandList* list, void*, const void*, const void*) {
  unavailableList(list);
}
void processFrame(CommandList* list, void*, const void*, UINT, const void*) {
  unavailableList(list);
}
void encodeFrame(CommandList* list, void*, void*, const void*, const void*) {
  unavailableList(list);
}
void resolveMetadata(CommandList* list, const void*, const void*) {
  unavailableList(list);
}
void setProtectedSession(CommandList* list, void*) {
  unavailableList(list);
}
void beginRenderPass(CommandList* list, UINT, const void*, const void*, UINT) {
  unavailableList(list);
}
void endRenderPass(CommandList* list) {
  unavailableList(list);
}

bool isPlaceholder(const void* handler) {
  static const void* const placeholders[] = {
      reinterpret_cast<const void*>(&getMipPacking),
      reinterpret_cast<const void*>(&queueSize),
      reinterpret_cast<const void*>(&createQueue),
      reinterpret_cast<const void*>(&destroyQueue),
      reinterpret_cast<const void*>(&poolSize),
      reinterpret_cast<const void*>(&createPool),
      reinterpret_cast<const void*>(&destroyPool),
      reinterpret_cast<const void*>(&resetPool),
      reinterpret_cast<const void*>(&commandListSize),
      reinterpret_cast<const void*>(&createCommandList),
      reinterpret_cast<const void*>(&destroyCommandList),
      reinterpret_cast<const void*>(&fenceSize),
      reinterpret_cast<const void*>(&createFence),
      reinterpret_cast<const void*>(&fenceSize112),
      reinterpret_cast<const void*>(&createFence112),
      reinterpret_cast<const void*>(&fenceSize116),
      reinterpret_cast<const void*>(&createFence116),
      reinterpret_cast<const void*>(&destroyFence),
      reinterpret_cast<const void*>(&descriptorHeapSize),
      reinterpret_cast<const void*>(&createDescriptorHeap),
      reinterpret_cast<const void*>(&destroyDescriptorHeap),
      reinterpret_cast<const void*>(&descriptorSize),
      reinterpret_cast<const void*>(&cpuDescriptorStart),
      reinterpret_cast<const void*>(&gpuDescriptorStart),
      reinterpret_cast<const void*>(&createSRV),
      reinterpret_cast<const void*>(&createCBV),
      reinterpret_cast<const void*>(&createSampler),
      reinterpret_cast<const void*>(&createSampler96),
      reinterpret_cast<const void*>(&createUAV),
      reinterpret_cast<const void*>(&createRTV),
      reinterpret_cast<const void*>(&createDSV),
      reinterpret_cast<const void*>(&mapHeap),
      reinterpret_cast<const void*>(&unmapHeap),
      reinterpret_cast<const void*>(&resourceSizes),
      reinterpret_cast<const void*>(&createHeapAndResource),
      reinterpret_cast<const void*>(&resourceAllocationInfo),
      reinterpret_cast<const void*>(&resourceSizes109),
      reinterpret_cast<const void*>(&createHeapAndResource109),
      reinterpret_cast<const void*>(&resourceAllocationInfo109),
      reinterpret_cast<const void*>(&resourceSizes111),
      reinterpret_cast<const void*>(&createHeapAndResource111),
      reinterpret_cast<const void*>(&resourceAllocationInfo111),
      reinterpret_cast<const void*>(&destroyHeapAndResource),
      reinterpret_cast<const void*>(&makeResident),
      reinterpret_cast<const void*>(&evict),
      reinterpret_cast<const void*>(&openedSizes),
      reinterpret_cast<const void*>(&openHeapAndResource),
      reinterpret_cast<const void*>(&copyDescriptors),
      reinterpret_cast<const void*>(&copyDescriptorsSimple),
      reinterpret_cast<const void*>(&queryHeapSize),
      reinterpret_cast<const void*>(&createQueryHeap),
      reinterpret_cast<const void*>(&destroyQueryHeap),
      reinterpret_cast<const void*>(&commandSignatureSize),
      reinterpret_cast<const void*>(&createCommandSignature),
      reinterpret_cast<const void*>(&destroyCommandSignature),
      reinterpret_cast<const void*>(&resourceAddress),
      reinterpret_cast<const void*>(&subresourceInfo),
      reinterpret_cast<const void*>(&existingResourceAllocationInfo),
      reinterpret_cast<const void*>(&offerResources),
      reinterpret_cast<const void*>(&reclaimResources),
      reinterpret_cast<const void*>(&presentPrivateSize),
      reinterpret_cast<const void*>(&resourceAllocationHandle),
      reinterpret_cast<const void*>(&debugAllocationInfo),
      reinterpret_cast<const void*>(&recorderSize),
      reinterpret_cast<const void*>(&createRecorder),
      reinterpret_cast<const void*>(&destroyRecorder),
      reinterpret_cast<const void*>(&setRecorderPool),
      reinterpret_cast<const void*>(&enumerateMetaCommands),
      reinterpret_cast<const void*>(&enumerateMetaCommandParameters),
      reinterpret_cast<const void*>(&metaCommandSize),
      reinterpret_cast<const void*>(&createMetaCommand),
      reinterpret_cast<const void*>(&destroyMetaCommand),
      reinterpret_cast<const void*>(&metaCommandRequiredInfo),
      reinterpret_cast<const void*>(&stateObjectSize),
      reinterpret_cast<const void*>(&createStateObject),
      reinterpret_cast<const void*>(&destroyStateObject),
      reinterpret_cast<const void*>(&raytracingPrebuildInfo),
      reinterpret_cast<const void*>(&checkDriverMatchingIdentifier),
      reinterpret_cast<const void*>(&getShaderIdentifier),
      reinterpret_cast<const void*>(&getShaderStackSize),
      reinterpret_cast<const void*>(&addToStateObjectSize),
      reinterpret_cast<const void*>(&addToStateObject),
      reinterpret_cast<const void*>(&createSamplerFeedbackUAV),
      reinterpret_cast<const void*>(&getProgramIdentifier),
      reinterpret_cast<const void*>(&getWorkGraphMemoryRequirements),
      reinterpret_cast<const void*>(&textureLayouts111),
      reinterpret_cast<const void*>(&closeCommandList),
      reinterpret_cast<const void*>(&resetCommandList),
      reinterpret_cast<const void*>(&draw),
      reinterpret_cast<const void*>(&drawIndexed),
      reinterpret_cast<const void*>(&dispatch),
      reinterpret_cast<const void*>(&clearUAVUint),
      reinterpret_cast<const void*>(&clearUAVFloat),
      reinterpret_cast<const void*>(&clearRTV),
      reinterpret_cast<const void*>(&clearDSV),
      reinterpret_cast<const void*>(&discardResource),
      reinterpret_cast<const void*>(&copyTexture),
      reinterpret_cast<const void*>(&copyResource),
      reinterpret_cast<const void*>(&copyTiles),
      reinterpret_cast<const void*>(&copyBuffer),
      reinterpret_cast<const void*>(&resolveTexture),
      reinterpret_cast<const void*>(&executeBundle),
      reinterpret_cast<const void*>(&executeIndirect),
      reinterpret_cast<const void*>(&resourceBarriers),
      reinterpret_cast<const void*>(&blt),
      reinterpret_cast<const void*>(&present),
      reinterpret_cast<const void*>(&beginQuery),
      reinterpret_cast<const void*>(&endQuery),
      reinterpret_cast<const void*>(&resolveQuery),
      reinterpret_cast<const void*>(&setPredication),
      reinterpret_cast<const void*>(&setTopology),
      reinterpret_cast<const void*>(&setViewports),
      reinterpret_cast<const void*>(&setScissors),
      reinterpret_cast<const void*>(&setBlendFactor),
      reinterpret_cast<const void*>(&setStencilRef),
      reinterpret_cast<const void*>(&setDescriptorHeaps),
      reinterpret_cast<const void*>(&setIndexBuffer),
      reinterpret_cast<const void*>(&setVertexBuffers),
      reinterpret_cast<const void*>(&setStreamOutputTargets),
      reinterpret_cast<const void*>(&setRenderTargets),
      reinterpret_cast<const void*>(&setMarker),
      reinterpret_cast<const void*>(&atomicCopyBuffer),
      reinterpret_cast<const void*>(&setDepthBounds),
      reinterpret_cast<const void*>(&setSamplePositions),
      reinterpret_cast<const void*>(&resolveRegion),
      reinterpret_cast<const void*>(&writeBufferImmediate),
      reinterpret_cast<const void*>(&setViewInstanceMask),
      reinterpret_cast<const void*>(&initializeMetaCommand),
      reinterpret_cast<const void*>(&executeMetaCommand),
      reinterpret_cast<const void*>(&buildRaytracingAccelerationStructure),
      reinterpret_cast<const void*>(&emitRaytracingAccelerationStructurePostbuildInfo),
      reinterpret_cast<const void*>(&copyRaytracingAccelerationStructure),
      reinterpret_cast<const void*>(&setPipelineState1),
      reinterpret_cast<const void*>(&dispatchRays),
      reinterpret_cast<const void*>(&dispatchMesh),
      reinterpret_cast<const void*>(&enhancedBarriers),
      reinterpret_cast<const void*>(&enhancedBarriers94),
      reinterpret_cast<const void*>(&setStencilRefs),
      reinterpret_cast<const void*>(&setDepthBias),
      reinterpret_cast<const void*>(&setIndexStripCut),
      reinterpret_cast<const void*>(&setWorkGraphProgram),
      reinterpret_cast<const void*>(&dispatchGraph),
      reinterpret_cast<const void*>(&executeLists),
      reinterpret_cast<const void*>(&updateTileMappings),
      reinterpret_cast<const void*>(&copyTileMappings),
      reinterpret_cast<const void*>(&signalFence),
      reinterpret_cast<const void*>(&waitFence),
      reinterpret_cast<const void*>(&dxgiSetResourcePriority),
      reinterpret_cast<const void*>(&dxgiQueryResidency),
      reinterpret_cast<const void*>(&dxgiOfferResources),
      reinterpret_cast<const void*>(&dxgiReclaimResources),
      reinterpret_cast<const void*>(&dxgiTrimResidency),
      reinterpret_cast<const void*>(&getVideoCaps),
      reinterpret_cast<const void*>(&decoderSize),
      reinterpret_cast<const void*>(&createDecoder),
      reinterpret_cast<const void*>(&destroyDecoder),
      reinterpret_cast<const void*>(&decoderHeapSize),
      reinterpret_cast<const void*>(&createDecoderHeap),
      reinterpret_cast<const void*>(&destroyDecoderHeap),
      reinterpret_cast<const void*>(&processorSize),
      reinterpret_cast<const void*>(&createProcessor),
      reinterpret_cast<const void*>(&destroyProcessor),
      reinterpret_cast<const void*>(&encoderSize),
      reinterpret_cast<const void*>(&createEncoder),
      reinterpret_cast<const void*>(&destroyEncoder),
      reinterpret_cast<const void*>(&encoderHeapSize),
      reinterpret_cast<const void*>(&createEncoderHeap),
      reinterpret_cast<const void*>(&destroyEncoderHeap),
      reinterpret_cast<const void*>(&decodeFrame),
      reinterpret_cast<const void*>(&processFrame),
      reinterpret_cast<const void*>(&encodeFrame),
      reinterpret_cast<const void*>(&resolveMetadata),
      reinterpret_cast<const void*>(&setProtectedSession),
      reinterpret_cast<const void*>(&beginRenderPass),
      reinterpret_cast<const void*>(&endRenderPass),
  };
  for (const void* placeholder : placeholders)
    if (placeholder == handler) return true;
  return false;
}

}  // namespace orq::ddi
