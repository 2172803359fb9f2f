// Handlers whose areas are not built yet: each answers E_NOTIMPL the way
// its slot allows (size answers 0 and set-error, results E_NOTIMPL, entries
// without a result set-error, command-list entries the list's latch). An
// area that implements a handler removes it here and from the list below.
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"

namespace orq::ddi {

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
HRESULT retrieveShaderComment(Device*, void*, void*, SIZE_T*) {
  return E_NOTIMPL;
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
void clearRootArguments(CommandList* list) {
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
      reinterpret_cast<const void*>(&queueSize),
      reinterpret_cast<const void*>(&createQueue),
      reinterpret_cast<const void*>(&destroyQueue),
      reinterpret_cast<const void*>(&poolSize),
      reinterpret_cast<const void*>(&createPool),
      reinterpret_cast<const void*>(&destroyPool),
      reinterpret_cast<const void*>(&resetPool),
      reinterpret_cast<const void*>(&pipelineSize),
      reinterpret_cast<const void*>(&createPipeline),
      reinterpret_cast<const void*>(&pipelineSize99),
      reinterpret_cast<const void*>(&createPipeline99),
      reinterpret_cast<const void*>(&destroyPipeline),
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
      reinterpret_cast<const void*>(&rootSignatureSize),
      reinterpret_cast<const void*>(&createRootSignature),
      reinterpret_cast<const void*>(&rootSignatureSize100),
      reinterpret_cast<const void*>(&createRootSignature100),
      reinterpret_cast<const void*>(&destroyRootSignature),
      reinterpret_cast<const void*>(&queryHeapSize),
      reinterpret_cast<const void*>(&createQueryHeap),
      reinterpret_cast<const void*>(&destroyQueryHeap),
      reinterpret_cast<const void*>(&commandSignatureSize),
      reinterpret_cast<const void*>(&createCommandSignature),
      reinterpret_cast<const void*>(&destroyCommandSignature),
      reinterpret_cast<const void*>(&retrieveShaderComment),
      reinterpret_cast<const void*>(&pipelineLibrarySize),
      reinterpret_cast<const void*>(&createPipelineLibrary),
      reinterpret_cast<const void*>(&destroyPipelineLibrary),
      reinterpret_cast<const void*>(&addPipelineToLibrary),
      reinterpret_cast<const void*>(&serializedLibrarySize),
      reinterpret_cast<const void*>(&serializeLibrary),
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
      reinterpret_cast<const void*>(&getShaderIdentifier),
      reinterpret_cast<const void*>(&getShaderStackSize),
      reinterpret_cast<const void*>(&addToStateObjectSize),
      reinterpret_cast<const void*>(&addToStateObject),
      reinterpret_cast<const void*>(&createAmplificationShader),
      reinterpret_cast<const void*>(&createMeshShader),
      reinterpret_cast<const void*>(&getProgramIdentifier),
      reinterpret_cast<const void*>(&getWorkGraphMemoryRequirements),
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
      reinterpret_cast<const void*>(&setIndexBuffer),
      reinterpret_cast<const void*>(&setVertexBuffers),
      reinterpret_cast<const void*>(&setStreamOutputTargets),
      reinterpret_cast<const void*>(&setRenderTargets),
      reinterpret_cast<const void*>(&setMarker),
      reinterpret_cast<const void*>(&clearRootArguments),
      reinterpret_cast<const void*>(&atomicCopyBuffer),
      reinterpret_cast<const void*>(&setDepthBounds),
      reinterpret_cast<const void*>(&setSamplePositions),
      reinterpret_cast<const void*>(&resolveRegion),
      reinterpret_cast<const void*>(&writeBufferImmediate),
      reinterpret_cast<const void*>(&setViewInstanceMask),
      reinterpret_cast<const void*>(&initializeMetaCommand),
      reinterpret_cast<const void*>(&executeMetaCommand),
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
