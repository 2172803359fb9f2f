// Every handler the DDI tables name, by table. Object handles of areas that
// do not declare their objects here yet are untyped pointers; argument
// records that no header declares yet are untyped as well.
#pragma once

#include "wsl/winadapter.h"
// (the platform's COM basics come first)
#include "d3d12.h"
#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-recording.h"
#include "platform/ddi/ddi-resource-records.h"
#include "platform/ddi/ddi-state-object-records.h"

namespace orq::ddi {

// Declares the functions behind the driver's tables: object creation and queries on a device,
// recording on a command list, submission on a queue, plus DXGI, video, render-pass and
// extended-feature entries. Most device objects follow one cycle: a size handler reads the
// creation record, the caller provides that many bytes, a create handler builds the object in
// them, and a destroy handler ends it without owning the memory. Lists made this way are recorded
// through the command-list handlers, then handed to a queue. The queue type is only declared,
// since pointers to it are all these signatures need.
struct CommandQueue;

// ---- Device table -----------------------------------------------------------
void checkFormat(Device* device, DXGI_FORMAT format, UINT* support);
void checkMultisample(Device* device, DXGI_FORMAT format, UINT sampleCount, UINT flags, UINT* result);
void getMipPacking(Device* device, void* resource, UINT* packedMips, UINT* packedTiles);
// Must ask for at least as many bytes as the matching create handler will use for the same record.
// Create receives only a pointer, with no size to check against, so the two have to change
// together.
SIZE_T elementLayoutSize(Device* device, const void* args);
void createElementLayout(Device* device, const void* args, void* layout);
void destroyElementLayout(Device* device, void* layout);
SIZE_T blendStateSize(Device* device, const void* args);
void createBlendState(Device* device, const void* args, void* state);
void destroyBlendState(Device* device, void* state);
SIZE_T depthStateSize(Device* device, const void* args);
void createDepthState(Device* device, const void* args, void* state);
// Has the same signature as depthStateSize, with the record untyped in both. The compiler cannot
// tell the variants apart, so each size handler has to be paired with the create handler that
// reads the same record layout.
SIZE_T depthStateSize95(Device* device, const void* args);
void createDepthState95(Device* device, const void* args, void* state);
// Ends objects from both depth-state create handlers and is not told which one made them. Both
// must therefore leave the object in a form this one function can take apart.
void destroyDepthState(Device* device, void* state);
SIZE_T rasterizerStateSize(Device* device, const void* args);
void createRasterizerState(Device* device, const void* args, void* state);
SIZE_T rasterizerStateSize99(Device* device, const void* args);
void createRasterizerState99(Device* device, const void* args, void* state);
SIZE_T rasterizerStateSize102(Device* device, const void* args);
void createRasterizerState102(Device* device, const void* args, void* state);
// One destroy handler serves three create variants, so whatever differs between their records has
// to be settled at creation or be readable from the object itself.
void destroyRasterizerState(Device* device, void* state);
// Shared by the plain shader stages, amplification and mesh included, which have no size handler
// of their own. The stage is not a parameter, so the answer must suffice for whichever of those
// create handlers follows.
SIZE_T shaderSize(Device* device, const void* args);
// Returns nothing, like the other shader and fixed-state create handlers, so a failure cannot
// reach the caller through a return value as it can from createPipeline.
void createVertexShader(Device* device, const void* args, void* shader);
void createFragmentShader(Device* device, const void* args, void* shader);
void createGeometryShader(Device* device, const void* args, void* shader);
void createComputeShader(Device* device, const void* args, void* shader);
// Stream output has a size handler of its own because its creation record carries more than a
// plain shader's. Its object still ends in destroyShader.
SIZE_T streamOutputShaderSize(Device* device, const void* args);
void createStreamOutputShader(Device* device, const void* args, void* shader);
void createHullShader(Device* device, const void* args, void* shader);
void createDomainShader(Device* device, const void* args, void* shader);
void destroyShader(Device* device, void* shader);
SIZE_T queueSize(Device* device, const CreateQueueArgs* args);
HRESULT createQueue(Device* device, const CreateQueueArgs* args, void* queue, void* runtimeQueue);
// Here the record types differ between the variants, so a mix-up of the two queue versions fails
// to compile, unlike the variants that take untyped records.
SIZE_T queueSize0050(Device* device, const CreateQueueArgs0050* args);
HRESULT createQueue0050(Device* device, const CreateQueueArgs0050* args, void* queue, void* runtimeQueue);
void destroyQueue(Device* device, void* queue);
SIZE_T poolSize(Device* device, const void* args);
HRESULT createPool(Device* device, const void* args, void* pool, void* runtimePool);
void destroyPool(Device* device, void* pool);
void resetPool(Device* device, void* pool);
SIZE_T pipelineSize(Device* device, const void* args);
HRESULT createPipeline(Device* device, const void* args, void* pipeline, void* runtimePipeline);
SIZE_T pipelineSize99(Device* device, const void* args);
HRESULT createPipeline99(Device* device, const void* args, void* pipeline, void* runtimePipeline);
void destroyPipeline(Device* device, void* pipeline);
SIZE_T commandListSize(Device* device, const void* args);
HRESULT createCommandList(Device* device, const void* args, void* list, void* runtimeList);
void destroyCommandList(Device* device, void* list);
SIZE_T fenceSize(Device* device, const void* args);
HRESULT createFence(Device* device, const void* args, void* fence);
SIZE_T fenceSize112(Device* device, const void* args);
HRESULT createFence112(Device* device, const void* args, void* fence);
SIZE_T fenceSize116(Device* device, const void* args);
HRESULT createFence116(Device* device, const void* args, void* fence);
void destroyFence(Device* device, void* fence);
SIZE_T descriptorHeapSize(Device* device, const CreateDescriptorHeapArgs* args);
HRESULT createDescriptorHeap(Device* device, const CreateDescriptorHeapArgs* args, void* heap);
void destroyDescriptorHeap(Device* device, void* heap);
// The distance in bytes between neighbouring descriptors of one heap type. Descriptor i lies at
// the heap's start plus i times this: with a start of 0x1000 and a size of 32, descriptor 3 is at
// 0x1060. It has to stay constant for the device's life, as applications cache it.
UINT descriptorSize(Device* device, UINT heapType);
// The CPU start is an address descriptors are written through; the GPU start below is what root
// tables are set with. Both advance by descriptorSize, so one index names the same descriptor in
// either space.
SIZE_T cpuDescriptorStart(Device* device, void* heap);
UINT64 gpuDescriptorStart(Device* device, void* heap);
// Views and samplers have no size or destroy handler: they are written straight into the
// descriptor at the given CPU address, replacing what was there. Nothing is called when one goes
// out of use, so a descriptor must not own anything that needs releasing.
void createSRV(Device* device, const ShaderResourceViewArgs* args, SIZE_T descriptor);
void createCBV(Device* device, const ConstantBufferViewDesc* description, SIZE_T descriptor);
void createSampler(Device* device, const D3D12_SAMPLER_DESC* description, SIZE_T descriptor);
// Takes a creation record where createSampler takes the API's own description, but both write the
// same kind of descriptor, so heaps may hold a mix of the two.
void createSampler96(Device* device, const CreateSamplerArgs0096* args, SIZE_T descriptor);
void createUAV(Device* device, const UnorderedAccessViewArgs* args, SIZE_T descriptor);
void createRTV(Device* device, const RenderTargetViewArgs* args, SIZE_T descriptor);
void createDSV(Device* device, const DepthStencilViewArgs* args, SIZE_T descriptor);
SIZE_T rootSignatureSize(Device* device, const void* args);
HRESULT createRootSignature(Device* device, const void* args, void* rootSignature);
SIZE_T rootSignatureSize100(Device* device, const void* args);
HRESULT createRootSignature100(Device* device, const void* args, void* rootSignature);
void destroyRootSignature(Device* device, void* rootSignature);
// Maps a heap rather than a resource, so the address of a placed resource is the returned base
// plus its offset in the heap: base 0x10000 and offset 0x200 give 0x10200.
HRESULT mapHeap(Device* device, void* heap, void** data);
void unmapHeap(Device* device, void* heap);
// Answers for two objects at once, because the create handler below makes heap and resource in one
// call, each in storage of its own. Both sizes must come from the same records that creation will
// see.
HeapAndResourceSizes resourceSizes(Device* device, const CreateHeapArgs* heapArgs,
                                   const CreateResourceArgs* resourceArgs, const void* protectedSession);
// Heap, runtime resource and resource are all untyped pointers, so swapping them compiles
// silently. Check the argument order against the table when changing this signature or its
// variants.
HRESULT createHeapAndResource(Device* device, const CreateHeapArgs* heapArgs, void* heap,
                              void* runtimeResource, const CreateResourceArgs* resourceArgs,
                              const void* clearValues, const void* protectedSession, void* resource);
void resourceAllocationInfo(Device* device, const CreateResourceArgs* resourceArgs, UINT optimizationFlags,
                            UINT visibleNodeMask, ResourceAllocationInfo* info);
HeapAndResourceSizes resourceSizes109(Device* device, const CreateHeapArgs* heapArgs,
                                      const CreateResourceArgs0109* resourceArgs,
                                      const void* protectedSession);
HRESULT createHeapAndResource109(Device* device, const CreateHeapArgs* heapArgs, void* heap,
                                 void* runtimeResource, const CreateResourceArgs0109* resourceArgs,
                                 const void* clearValues, const void* protectedSession, void* resource);
void resourceAllocationInfo109(Device* device, const CreateResourceArgs0109* resourceArgs,
                               UINT optimizationFlags, UINT visibleNodeMask, ResourceAllocationInfo* info);
HeapAndResourceSizes resourceSizes111(Device* device, const CreateHeapArgs* heapArgs,
                                      const CreateResourceArgs0111* resourceArgs,
                                      const void* protectedSession);
HRESULT createHeapAndResource111(Device* device, const CreateHeapArgs* heapArgs, void* heap,
                                 void* runtimeResource, const CreateResourceArgs0111* resourceArgs,
                                 const void* clearValues, const void* protectedSession, void* resource);
void resourceAllocationInfo111(Device* device, const CreateResourceArgs0111* resourceArgs,
                               UINT optimizationFlags, UINT visibleNodeMask, ResourceAllocationInfo* info);
// Ends what any of the creation variants, or openHeapAndResource, has built, so all of them must
// leave heap and resource in a common form.
void destroyHeapAndResource(Device* device, void* heap, void* resource);
// The record is not const, so results can be written back into it; evict below only reads its own.
// The same split holds between reclaimResources and offerResources.
HRESULT makeResident(Device* device, MakeResidentArgs* args);
HRESULT evict(Device* device, const EvictArgs* args);
HeapAndResourceSizes openedSizes(Device* device, const OpenHeapArgs* args, const void* protectedSession);
HRESULT openHeapAndResource(Device* device, const OpenHeapArgs* args, void* heap, void* runtimeResource,
                            const void* protectedSession, void* resource);
// Source and destination ranges may be cut differently, as only their totals have to agree.
// Destination ranges of 3 and 1 descriptors can be filled from source ranges of 2 and 2: the third
// destination descriptor then comes from the start of the second source range.
void copyDescriptors(Device* device, UINT destinationRanges, const SIZE_T* destinationStarts,
                     const UINT* destinationSizes, UINT sourceRanges, const SIZE_T* sourceStarts,
                     const UINT* sourceSizes, UINT heapType);
// The case of one contiguous range on each side. The addresses are plain integers with destination
// before source, so a swapped pair still compiles.
void copyDescriptorsSimple(Device* device, UINT count, SIZE_T destination, SIZE_T source, UINT heapType);
SIZE_T queryHeapSize(Device* device, const void* args);
HRESULT createQueryHeap(Device* device, const void* args, void* heap);
void destroyQueryHeap(Device* device, void* heap);
SIZE_T commandSignatureSize(Device* device, const void* args);
HRESULT createCommandSignature(Device* device, const void* args, void* signature);
void destroyCommandSignature(Device* device, void* signature);
UINT64 resourceAddress(Device* device, void* resource);
// A subresource index counts mips first, then array slices, then planes. In a texture with 10
// mips, mip 2 of slice 1 is 2 + 1 * 10 = 12.
void subresourceInfo(Device* device, void* resource, UINT subresource, SubresourceInfo* info);
void existingResourceAllocationInfo(Device* device, void* resource, ResourceAllocationInfo* info);
HRESULT offerResources(Device* device, const OfferResourcesArgs* args);
HRESULT reclaimResources(Device* device, ReclaimResourcesArgs* args);
UINT implicitAdapterMask(Device* device);
SIZE_T presentPrivateSize(Device* device, const void* args);
void queryNodeMap(Device* device, UINT count, UINT* map);
HRESULT retrieveShaderComment(Device* device, void* pipeline, void* text, SIZE_T* size);
UINT resourceAllocationHandle(Device* device, void* resource);
SIZE_T pipelineLibrarySize(Device* device, const void* args);
HRESULT createPipelineLibrary(Device* device, const void* args, void* library);
void destroyPipelineLibrary(Device* device, void* library);
HRESULT addPipelineToLibrary(Device* device, void* library, void* pipeline, UINT index);
SIZE_T serializedLibrarySize(Device* device, void* library);
// Gets no buffer size, so the caller has to provide at least what serializedLibrarySize reported.
// Adding a pipeline between the two calls can make that answer too small.
HRESULT serializeLibrary(Device* device, void* library, void* data);
// Fills two separate lists, address ranges and allocations, each with a count of its own; the two
// counts need not be equal.
void debugAllocationInfo(Device* device, const HandleAndType* object, UINT* rangeCount,
                         DebugAddressRange* ranges, UINT* allocationCount, DebugAllocation* allocations);
SIZE_T recorderSize(Device* device, const void* args);
HRESULT createRecorder(Device* device, const void* args, void* recorder);
void destroyRecorder(Device* device, void* recorder);
void setRecorderPool(Device* device, void* recorder, void* pool);
HRESULT enumerateMetaCommands(Device* device, UINT* count, void* descriptions);
HRESULT enumerateMetaCommandParameters(Device* device, const GUID* id, UINT stage, UINT* totalSize,
                                       UINT* count, void* parameters);
SIZE_T metaCommandSize(Device* device, const void* args);
HRESULT createMetaCommand(Device* device, const void* args, void* metaCommand, void* runtimeMetaCommand);
void destroyMetaCommand(Device* device, void* metaCommand);
void metaCommandRequiredInfo(Device* device, void* metaCommand, UINT stage, UINT parameter, UINT64* size);
SIZE_T stateObjectSize(Device* device, const void* args);
HRESULT createStateObject(Device* device, const void* args, void* stateObject, void* runtimeStateObject);
void destroyStateObject(Device* device, void* stateObject);
void raytracingPrebuildInfo(Device* device,
                            const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS* inputs,
                            D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO* info);
D3D12_DRIVER_MATCHING_IDENTIFIER_STATUS checkDriverMatchingIdentifier(
    Device* device, UINT kind, const D3D12_SERIALIZED_DATA_DRIVER_MATCHING_IDENTIFIER* identifier);
// Returns a pointer, not a copy, so the identifier's bytes must outlive the call; applications
// copy them into shader tables later. Program identifiers, by contrast, come back by value.
const void* getShaderIdentifier(Device* device, void* stateObject, const wchar_t* exportName);
/// The stack size of an export the host cannot answer for.
inline constexpr UINT64 kNoShaderStackSize = 0xFFFFFFFF;
// Compare the result as a full 64-bit number. The failure value is 4294967295, with the upper half
// zero, so a test against an all-ones UINT64 would miss it.
UINT64 getShaderStackSize(Device* device, void* stateObject, const wchar_t* exportName);
UINT64 getPipelineStackSize(Device* device, void* stateObject);
// Replaces the value getPipelineStackSize reports, so the state object is changed after its
// creation and the size cannot be treated as fixed.
void setPipelineStackSize(Device* device, void* stateObject, UINT64 size);
SIZE_T addToStateObjectSize(Device* device, const void* args);
HRESULT addToStateObject(Device* device, const void* args, void* stateObject, void* runtimeStateObject);
// Both resources are untyped: the texture being sampled comes first, the feedback map second. The
// view ties the two together in one descriptor.
void createSamplerFeedbackUAV(Device* device, void* targeted, void* feedback, SIZE_T descriptor);
void createAmplificationShader(Device* device, const void* args, void* shader);
void createMeshShader(Device* device, const void* args, void* shader);
ProgramIdentifier getProgramIdentifier(Device* device, void* stateObject, const wchar_t* program);
void getWorkGraphMemoryRequirements(Device* device, void* stateObject, const wchar_t* program,
                                    WorkGraphMemoryRequirements* requirements);
void textureLayouts111(Device* device, const void* args, UINT* count, void* layouts);
HRESULT applicationState(Device* device, const void* data, SIZE_T size);
UINT applicationStateStatus(Device* device);
SIZE_T applicationStateSize(Device* device);

// ---- Command-list table -----------------------------------------------------
void closeCommandList(CommandList* list);
// Starts recording again on an existing list, so state left over from the previous recording must
// not leak into the new one. It returns nothing, so errors need another way out.
void resetCommandList(CommandList* list, const void* args);
void draw(CommandList* list, UINT vertexCount, UINT instanceCount, UINT startVertex, UINT startInstance);
// The base vertex is signed and is added to each index after it is read: index 5 with a base of -2
// fetches vertex 3.
void drawIndexed(CommandList* list, UINT indexCount, UINT instanceCount, UINT startIndex, INT baseVertex,
                 UINT startInstance);
void dispatch(CommandList* list, UINT x, UINT y, UINT z);
// Takes the same view twice, as a GPU and a CPU descriptor, plus its resource. The four values are
// integers here and floats in the next handler, so a caller must pick by how the bits are to be
// written.
void clearUAVUint(CommandList* list, UINT64 gpuDescriptor, SIZE_T cpuDescriptor, void* resource,
                  const UINT* values, UINT rectCount, const D3D12_RECT* rects);
void clearUAVFloat(CommandList* list, UINT64 gpuDescriptor, SIZE_T cpuDescriptor, void* resource,
                   const FLOAT* values, UINT rectCount, const D3D12_RECT* rects);
void clearRTV(CommandList* list, SIZE_T view, const FLOAT* color, UINT rectCount, const D3D12_RECT* rects);
void clearDSV(CommandList* list, SIZE_T view, UINT flags, FLOAT depth, UINT8 stencil, UINT rectCount,
              const D3D12_RECT* rects);
void discardResource(CommandList* list, void* resource, const void* region);
void copyTexture(CommandList* list, const void* destinationPlacement, const void* destinationLocation, UINT x,
                 UINT y, UINT z, const void* sourcePlacement, const void* sourceLocation,
                 const D3D12_BOX* box);
void copyResource(CommandList* list, void* destination, void* source);
void copyTiles(CommandList* list, void* resource, const void* coordinate, const void* region, void* buffer,
               UINT64 offset, UINT flags);
// Shares its parameter list with atomicCopyBuffer, so the types do not show which of the two a
// table slot holds. Offsets and length are in bytes.
void copyBuffer(CommandList* list, void* destination, UINT64 destinationOffset, void* source,
                UINT64 sourceOffset, UINT64 bytes);
void resolveTexture(CommandList* list, void* destination, UINT destinationSubresource, void* source,
                    UINT sourceSubresource, DXGI_FORMAT format);
void executeBundle(CommandList* list, CommandList* bundle);
// With a count buffer, the number of commands run is the smaller of maxCount and the value the GPU
// reads there: a maximum of 8 and a stored 3 run 3 commands. The stored value is not known while
// recording.
void executeIndirect(CommandList* list, void* signature, UINT maxCount, void* arguments,
                     UINT64 argumentOffset, void* countBuffer, UINT64 countOffset);
void resourceBarriers(CommandList* list, UINT count, const void* barriers);
void blt(CommandList* list, const BltArgs* args);
void present(CommandList* list, CommandQueue* queue, const PresentArgs* args, PresentOutput* out,
             PresentContexts* contexts, PresentHardwareQueues* hardwareQueues);
void beginQuery(CommandList* list, void* heap, UINT type, UINT index);
// Timestamp queries use this handler alone, with no beginQuery before it, so ending a query must
// not assume that one was begun.
void endQuery(CommandList* list, void* heap, UINT type, UINT index);
// Results are packed one after another from the given offset. Three 8-byte occlusion results at
// offset 16 land at bytes 16, 24 and 32.
void resolveQuery(CommandList* list, void* heap, UINT type, UINT start, UINT count, void* destination,
                  UINT64 offset);
void setPredication(CommandList* list, void* buffer, UINT64 offset, UINT operation);
void setTopology(CommandList* list, UINT topology);
void setViewports(CommandList* list, UINT count, const D3D12_VIEWPORT* viewports);
void setScissors(CommandList* list, UINT count, const D3D12_RECT* rects);
void setBlendFactor(CommandList* list, const FLOAT* factor);
void setStencilRef(CommandList* list, UINT reference);
void setPipeline(CommandList* list, void* pipeline);
// Descriptor tables are offsets into the heaps bound here, so the heaps have to be set before the
// tables that point into them.
void setDescriptorHeaps(CommandList* list, UINT count, void* const* heaps);
// Compute and graphics keep separate root signatures and arguments, hence the paired handlers from
// here on. Setting one side must leave the other untouched.
void setComputeRoot(CommandList* list, void* rootSignature);
void setGraphicsRoot(CommandList* list, void* rootSignature);
void setComputeTable(CommandList* list, UINT index, UINT64 base);
void setGraphicsTable(CommandList* list, UINT index, UINT64 base);
void setComputeConstant(CommandList* list, UINT index, UINT value, UINT offset);
void setGraphicsConstant(CommandList* list, UINT index, UINT value, UINT offset);
// Count and offset are in 32-bit values, not bytes. A count of 3 at offset 2 writes constants 2, 3
// and 4 of the parameter and leaves its others as they were.
void setComputeConstants(CommandList* list, UINT index, UINT count, const void* values, UINT offset);
void setGraphicsConstants(CommandList* list, UINT index, UINT count, const void* values, UINT offset);
// Root views take a raw GPU address instead of a descriptor. The address carries no length, so
// nothing here can bound the shader's accesses.
void setComputeCBV(CommandList* list, UINT index, UINT64 address);
void setGraphicsCBV(CommandList* list, UINT index, UINT64 address);
void setComputeSRV(CommandList* list, UINT index, UINT64 address);
void setGraphicsSRV(CommandList* list, UINT index, UINT64 address);
void setComputeUAV(CommandList* list, UINT index, UINT64 address);
void setGraphicsUAV(CommandList* list, UINT index, UINT64 address);
void setIndexBuffer(CommandList* list, const D3D12_INDEX_BUFFER_VIEW* view);
void setVertexBuffers(CommandList* list, UINT start, UINT count, const D3D12_VERTEX_BUFFER_VIEW* views);
void setStreamOutputTargets(CommandList* list, UINT start, UINT count, const void* views);
// When contiguous is set, views points at one descriptor and the rest follow it in the heap: 3
// targets from 0x100 at a size of 0x20 are 0x100, 0x120 and 0x140. Otherwise it holds one address
// per target. Reading count entries in the first case would run past the array.
void setRenderTargets(CommandList* list, UINT count, const SIZE_T* views, BOOL contiguous,
                      const SIZE_T* depth);
void setMarker(CommandList* list, UINT metadata, const void* data, UINT size);
void clearRootArguments(CommandList* list);
void atomicCopyBuffer(CommandList* list, void* destination, UINT64 destinationOffset, void* source,
                      UINT64 sourceOffset, UINT64 bytes);
void setDepthBounds(CommandList* list, FLOAT minimum, FLOAT maximum);
void setSamplePositions(CommandList* list, UINT samples, UINT pixels, const void* positions);
void resolveRegion(CommandList* list, void* destination, UINT destinationSubresource, UINT x, UINT y,
                   void* source, UINT sourceSubresource, const D3D12_RECT* rect, DXGI_FORMAT format,
                   UINT mode);
void writeBufferImmediate(CommandList* list, UINT count, const void* parameters, const void* modes);
// Each bit enables one view instance: a mask of 5 draws instances 0 and 2.
void setViewInstanceMask(CommandList* list, UINT mask);
void initializeMetaCommand(CommandList* list, void* metaCommand, const void* parameters, SIZE_T size);
void executeMetaCommand(CommandList* list, void* metaCommand, const void* parameters, SIZE_T size);
void buildRaytracingAccelerationStructure(
    CommandList* list, const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC* description,
    UINT postbuildCount, const D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC* postbuild);
void emitRaytracingAccelerationStructurePostbuildInfo(
    CommandList* list, const D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC* description,
    UINT count, const UINT64* sources);
void copyRaytracingAccelerationStructure(CommandList* list, UINT64 destination, UINT64 source, UINT mode);
// Binds a state object, where setPipeline binds a pipeline. Both arrive as untyped pointers, so
// only the handler chosen tells them apart.
void setPipelineState1(CommandList* list, void* stateObject);
void dispatchRays(CommandList* list, const void* description);
void dispatchMesh(CommandList* list, UINT x, UINT y, UINT z);
void enhancedBarriers(CommandList* list, UINT count, const void* groups);
void enhancedBarriers94(CommandList* list, UINT count, const void* groups);
// Sets front and back separately, where setStencilRef gives both faces one value. Whichever call
// comes last decides.
void setStencilRefs(CommandList* list, UINT front, UINT back);
void setDepthBias(CommandList* list, FLOAT bias, FLOAT clamp, FLOAT slopeScaled);
void setIndexStripCut(CommandList* list, UINT value);
void setWorkGraphProgram(CommandList* list, const void* program);
void dispatchGraph(CommandList* list, const void* description);

// ---- Command-queue tables (also the video queues) ---------------------------
void executeLists(CommandQueue* queue, UINT count, CommandList* const* lists);
// Regions and heap ranges are two independent cuts of the same tile sequence: regions of 4 and 2
// tiles can be backed by ranges of 3 and 3. The second range then covers the last tile of the
// first region and both tiles of the second.
void updateTileMappings(CommandQueue* queue, void* resource, UINT regionCount,
                        const D3D12_TILED_RESOURCE_COORDINATE* coordinates,
                        const D3D12_TILE_REGION_SIZE* regionSizes, void* heap, UINT rangeCount,
                        const D3D12_TILE_RANGE_FLAGS* rangeFlags, const UINT* heapRangeOffsets,
                        const UINT* rangeTileCounts, UINT flags);
void copyTileMappings(CommandQueue* queue, void* destination,
                      const D3D12_TILED_RESOURCE_COORDINATE* destinationCoordinate, void* source,
                      const D3D12_TILED_RESOURCE_COORDINATE* sourceCoordinate,
                      const D3D12_TILE_REGION_SIZE* regionSize, UINT flags);
void signalFence(CommandQueue* queue, void* operation);
void waitFence(CommandQueue* queue, void* operation);

// ---- DXGI table -------------------------------------------------------------
HRESULT dxgiSetResourcePriority(const DxgiPriorityArgs* args);
HRESULT dxgiQueryResidency(const DxgiResidencyArgs* args);
HRESULT dxgiOfferResources(const DxgiOfferArgs* args);
HRESULT dxgiReclaimResources(const DxgiReclaimArgs* args);
HRESULT dxgiTrimResidency(const DxgiTrimArgs* args);

// ---- Video device and video command-list tables -----------------------------
HRESULT getVideoCaps(Device* device, const void* args);
SIZE_T decoderSize(Device* device, const void* args);
HRESULT createDecoder(Device* device, const void* args, void* decoder);
void destroyDecoder(Device* device, void* decoder);
SIZE_T decoderHeapSize(Device* device, const void* args);
HRESULT createDecoderHeap(Device* device, const void* args, void* heap);
void destroyDecoderHeap(Device* device, void* heap);
SIZE_T processorSize(Device* device, const void* args);
HRESULT createProcessor(Device* device, const void* args, void* processor);
void destroyProcessor(Device* device, void* processor);
SIZE_T encoderSize(Device* device, const void* args);
HRESULT createEncoder(Device* device, const void* args, void* encoder);
void destroyEncoder(Device* device, void* encoder);
SIZE_T encoderHeapSize(Device* device, const void* args);
HRESULT createEncoderHeap(Device* device, const void* args, void* heap);
void destroyEncoderHeap(Device* device, void* heap);
// Output comes before input here and in processFrame, but after it in encodeFrame and
// resolveMetadata. All are untyped const pointers, so a swap goes unnoticed by the compiler.
void decodeFrame(CommandList* list, void* decoder, const void* output, const void* input);
void processFrame(CommandList* list, void* processor, const void* output, const void* input, UINT inputCount);
void encodeFrame(CommandList* list, void* encoder, void* heap, const void* input, const void* output);
void resolveMetadata(CommandList* list, const void* input, const void* output);
void setProtectedSession(CommandList* list, void* session);

// ---- Render-pass table ------------------------------------------------------
void beginRenderPass(CommandList* list, UINT targetCount, const void* targets, const void* depthStencil,
                     UINT flags);
// Receives only the list, so whatever the pass must do at its end, such as resolving targets, has
// to be kept on the list by beginRenderPass.
void endRenderPass(CommandList* list);

// ---- Extended-feature tables ------------------------------------------------
HRESULT extendedFeatures(Device* device, UINT* count, UINT* features);
HRESULT extendedFeatures96(Device* device, UINT highest, UINT* count, UINT* features);
HRESULT extendedFeatureVersions(Device* device, UINT feature, UINT* count, UINT* versions);
// Feature and version come from the two kinds of query above: first the features, then the
// versions of one feature, then a chosen pair is enabled here.
HRESULT enableExtendedFeature(Device* device, UINT feature, UINT version);
HRESULT setExtendedFeatureCallbacks(Device* device, UINT tableType, const void* record, SIZE_T size);

}  // namespace orq::ddi
