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
SIZE_T elementLayoutSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createElementLayout(Device*, const void*, void*) {
  return E_NOTIMPL;
}
void destroyElementLayout(Device* device, void*) {
  unavailableDevice(device);
}
SIZE_T blendStateSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createBlendState(Device*, const void*, void*) {
  return E_NOTIMPL;
}
void destroyBlendState(Device* device, void*) {
  unavailableDevice(device);
}
SIZE_T depthStateSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createDepthState(Device*, const void*, void*) {
  return E_NOTIMPL;
}
SIZE_T depthStateSize95(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createDepthState95(Device*, const void*, void*) {
  return E_NOTIMPL;
}
void destroyDepthState(Device* device, void*) {
  unavailableDevice(device);
}
SIZE_T rasterizerStateSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createRasterizerState(Device*, const void*, void*) {
  return E_NOTIMPL;
}
SIZE_T rasterizerStateSize99(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createRasterizerState99(Device*, const void*, void*) {
  return E_NOTIMPL;
}
SIZE_T rasterizerStateSize102(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createRasterizerState102(Device*, const void*, void*) {
  return E_NOTIMPL;
}
void destroyRasterizerState(Device* device, void*) {
  unavailableDevice(device);
}
SIZE_T shaderSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createVertexShader(Device*, const void*, void*, void*, const void*) {
  return E_NOTIMPL;
}
HRESULT createFragmentShader(Device*, const void*, void*, void*, const void*) {
  return E_NOTIMPL;
}
HRESULT createGeometryShader(Device*, const void*, void*, void*, const void*) {
  return E_NOTIMPL;
}
HRESULT createComputeShader(Device*, const void*, void*, void*) {
  return E_NOTIMPL;
}
SIZE_T streamOutputShaderSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createStreamOutputShader(Device*, const void*, void*, void*, const void*) {
  return E_NOTIMPL;
}
HRESULT createHullShader(Device*, const void*, void*, void*, const void*) {
  return E_NOTIMPL;
}
HRESULT createDomainShader(Device*, const void*, void*, void*, const void*) {
  return E_NOTIMPL;
}
void destroyShader(Device* device, void*) {
  unavailableDevice(device);
}
SIZE_T pipelineSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createPipeline(Device*, const void*, void*, void*) {
  return E_NOTIMPL;
}
SIZE_T pipelineSize99(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createPipeline99(Device*, const void*, void*, void*) {
  return E_NOTIMPL;
}
void destroyPipeline(Device* device, void*) {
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
SIZE_T rootSignatureSize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createRootSignature(Device*, const void*, void*, void*) {
  return E_NOTIMPL;
}
SIZE_T rootSignatureSize100(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createRootSignature100(Device*, const void*, void*, void*) {
  return E_NOTIMPL;
}
void destroyRootSignature(Device* device, void*) {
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
HRESULT retrieveShaderComment(Device*, void*, void*, SIZE_T*) {
  return E_NOTIMPL;
}
UINT resourceAllocationHandle(Device* device, void*) {
  unavailableDevice(device);
  return 0;
}
SIZE_T pipelineLibrarySize(Device* device, const void*) {
  return unavailableSize(device);
}
HRESULT createPipelineLibrary(Device*, const void*, void*) {
  return E_NOTIMPL;
}
void destroyPipelineLibrary(Device* device, void*) {
  unavailableDevice(device);
}
HRESULT addPipelineToLibrary(Device*, void*, void*, const wchar_t*) {
  return E_NOTIMPL;
}
SIZE_T serializedLibrarySize(Device* device, void*) {
  return unavailableSize(device);
}
HRESULT serializeLibrary(Device*, void*, void*) {
  return E_NOTIMPL;
}
void debugAllocationInfo(Device* device, void*, void*) {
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
HRESULT createAmplificationShader(Device*, const void*, void*, void*, const void*) {
  return E_NOTIMPL;
}
HRESULT createMeshShader(Device*, const void*, void*, void*, const void*) {
  return E_NOTIMPL;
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
void blt(CommandList* list, const void*) {
  unavailableList(list);
}
void present(CommandList* list, const void*) {
  unavailableList(list);
}
void setPipeline(CommandList* list, void*) {
  unavailableList(list);
}
void setDescriptorHeaps(CommandList* list, UINT, void* const*) {
  unavailableList(list);
}
void setComputeRoot(CommandList* list, void*) {
  unavailableList(list);
}
void setGraphicsRoot(CommandList* list, void*) {
  unavailableList(list);
}
void setComputeTable(CommandList* list, UINT, UINT64) {
  unavailableList(list);
}
void setGraphicsTable(CommandList* list, UINT, UINT64) {
  unavailableList(list);
}
void setComputeConstant(CommandList* list, UINT, UINT, UINT) {
  unavailableList(list);
}
void setGraphicsConstant(CommandList* list, UINT, UINT, UINT) {
  unavailableList(list);
}
void setComputeConstants(CommandList* list, UINT, UINT, const void*, UINT) {
  unavailableList(list);
}
void setGraphicsConstants(CommandList* list, UINT, UINT, const void*, UINT) {
  unavailableList(list);
}
void setComputeCBV(CommandList* list, UINT, UINT64) {
  unavailableList(list);
}
void setGraphicsCBV(CommandList* list, UINT, UINT64) {
  unavailableList(list);
}
void setComputeSRV(CommandList* list, UINT, UINT64) {
  unavailableList(list);
}
void setGraphicsSRV(CommandList* list, UINT, UINT64) {
  unavailableList(list);
}
void setComputeUAV(CommandList* list, UINT, UINT64) {
  unavailableList(list);
}
void setGraphicsUAV(CommandList* list, UINT, UINT64) {
  unavailableList(list);
}
void clearRootArguments(CommandList* list) {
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
void setWorkGraphProgram(CommandList* list, const void*) {
  unavailableList(list);
}
void dispatchGraph(CommandList* list, const void*) {
  unavailableList(list);
}
void updateTileMappings(void*, const void*) {}
void copyTileMappings(void*, const void*) {}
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

bool isPlaceholder(const void* handler) {
  static const void* const placeholders[] = {
      reinterpret_cast<const void*>(&getMipPacking),
      reinterpret_cast<const void*>(&elementLayoutSize),
      reinterpret_cast<const void*>(&createElementLayout),
      reinterpret_cast<const void*>(&destroyElementLayout),
      reinterpret_cast<const void*>(&blendStateSize),
      reinterpret_cast<const void*>(&createBlendState),
      reinterpret_cast<const void*>(&destroyBlendState),
      reinterpret_cast<const void*>(&depthStateSize),
      reinterpret_cast<const void*>(&createDepthState),
      reinterpret_cast<const void*>(&depthStateSize95),
      reinterpret_cast<const void*>(&createDepthState95),
      reinterpret_cast<const void*>(&destroyDepthState),
      reinterpret_cast<const void*>(&rasterizerStateSize),
      reinterpret_cast<const void*>(&createRasterizerState),
      reinterpret_cast<const void*>(&rasterizerStateSize99),
      reinterpret_cast<const void*>(&createRasterizerState99),
      reinterpret_cast<const void*>(&rasterizerStateSize102),
      reinterpret_cast<const void*>(&createRasterizerState102),
      reinterpret_cast<const void*>(&destroyRasterizerState),
      reinterpret_cast<const void*>(&shaderSize),
      reinterpret_cast<const void*>(&createVertexShader),
      reinterpret_cast<const void*>(&createFragmentShader),
      reinterpret_cast<const void*>(&createGeometryShader),
      reinterpret_cast<const void*>(&createComputeShader),
      reinterpret_cast<const void*>(&streamOutputShaderSize),
      reinterpret_cast<const void*>(&createStreamOutputShader),
      reinterpret_cast<const void*>(&createHullShader),
      reinterpret_cast<const void*>(&createDomainShader),
      reinterpret_cast<const void*>(&destroyShader),
      reinterpret_cast<const void*>(&pipelineSize),
      reinterpret_cast<const void*>(&createPipeline),
      reinterpret_cast<const void*>(&pipelineSize99),
      reinterpret_cast<const void*>(&createPipeline99),
      reinterpret_cast<const void*>(&destroyPipeline),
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
      reinterpret_cast<const void*>(&rootSignatureSize),
      reinterpret_cast<const void*>(&createRootSignature),
      reinterpret_cast<const void*>(&rootSignatureSize100),
      reinterpret_cast<const void*>(&createRootSignature100),
      reinterpret_cast<const void*>(&destroyRootSignature),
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
      reinterpret_cast<const void*>(&resourceAddress),
      reinterpret_cast<const void*>(&subresourceInfo),
      reinterpret_cast<const void*>(&existingResourceAllocationInfo),
      reinterpret_cast<const void*>(&offerResources),
      reinterpret_cast<const void*>(&reclaimResources),
      reinterpret_cast<const void*>(&presentPrivateSize),
      reinterpret_cast<const void*>(&retrieveShaderComment),
      reinterpret_cast<const void*>(&resourceAllocationHandle),
      reinterpret_cast<const void*>(&pipelineLibrarySize),
      reinterpret_cast<const void*>(&createPipelineLibrary),
      reinterpret_cast<const void*>(&destroyPipelineLibrary),
      reinterpret_cast<const void*>(&addPipelineToLibrary),
      reinterpret_cast<const void*>(&serializedLibrarySize),
      reinterpret_cast<const void*>(&serializeLibrary),
      reinterpret_cast<const void*>(&debugAllocationInfo),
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
      reinterpret_cast<const void*>(&createAmplificationShader),
      reinterpret_cast<const void*>(&createMeshShader),
      reinterpret_cast<const void*>(&getProgramIdentifier),
      reinterpret_cast<const void*>(&getWorkGraphMemoryRequirements),
      reinterpret_cast<const void*>(&textureLayouts111),
      reinterpret_cast<const void*>(&blt),
      reinterpret_cast<const void*>(&present),
      reinterpret_cast<const void*>(&setPipeline),
      reinterpret_cast<const void*>(&setDescriptorHeaps),
      reinterpret_cast<const void*>(&setComputeRoot),
      reinterpret_cast<const void*>(&setGraphicsRoot),
      reinterpret_cast<const void*>(&setComputeTable),
      reinterpret_cast<const void*>(&setGraphicsTable),
      reinterpret_cast<const void*>(&setComputeConstant),
      reinterpret_cast<const void*>(&setGraphicsConstant),
      reinterpret_cast<const void*>(&setComputeConstants),
      reinterpret_cast<const void*>(&setGraphicsConstants),
      reinterpret_cast<const void*>(&setComputeCBV),
      reinterpret_cast<const void*>(&setGraphicsCBV),
      reinterpret_cast<const void*>(&setComputeSRV),
      reinterpret_cast<const void*>(&setGraphicsSRV),
      reinterpret_cast<const void*>(&setComputeUAV),
      reinterpret_cast<const void*>(&setGraphicsUAV),
      reinterpret_cast<const void*>(&clearRootArguments),
      reinterpret_cast<const void*>(&initializeMetaCommand),
      reinterpret_cast<const void*>(&executeMetaCommand),
      reinterpret_cast<const void*>(&buildRaytracingAccelerationStructure),
      reinterpret_cast<const void*>(&emitRaytracingAccelerationStructurePostbuildInfo),
      reinterpret_cast<const void*>(&copyRaytracingAccelerationStructure),
      reinterpret_cast<const void*>(&setPipelineState1),
      reinterpret_cast<const void*>(&dispatchRays),
      reinterpret_cast<const void*>(&setWorkGraphProgram),
      reinterpret_cast<const void*>(&dispatchGraph),
      reinterpret_cast<const void*>(&updateTileMappings),
      reinterpret_cast<const void*>(&copyTileMappings),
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
  };
  for (const void* placeholder : placeholders)
    if (placeholder == handler) return true;
  return false;
}

}  // namespace orq::ddi
