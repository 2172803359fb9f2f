// orq::GpuPvTransport: the driver's typed view of the host GPU service, one
// method per host operation over one OrqD3DBackend connection. One exists
// per adapter and per device. Every method returns an HRESULT and never
// throws; outputs are cleared first and stay cleared on failure.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "driver/transport/backend.h"
#include "driver/transport/command-stream.h"
#include "driver/transport/shader-object-variants.h"
#include "protocol/capability-words.h"
#include "protocol/device-records.h"

struct D3D12_SAMPLER_DESC;

namespace orq {

// Memory that the driver reaches through a CPU pointer and the host through
// a handle.
struct MappedBuffer {
  OrqD3DSharedBuffer shared;
  std::uint64_t handle;      // host handle
  std::uint64_t gpuAddress;  // GPU virtual address
  std::uint64_t resource;    // host resource of a dedicated buffer, released separately
};

// Packs the base name of the executable that readlink reported (count bytes
// of link, as readlink returned them) into args[1..7]: the name with its
// terminating zero when it has at most 55 characters, else 56 zero bytes.
void packExecutableName(const char* link, long count, std::uint64_t (&args)[8]);

// What the host tells of its device.
struct DeviceInformation {
  bool replyWord0;  // booleans of reply words 0 and 2; their meaning is the host's
  bool replyWord2;
  std::uint64_t size;         // its bit length is the GPU virtual address bits the caps report
  std::uint64_t flags;        // feature flags the caps answers read
  std::uint8_t identity[32];  // with kDeviceInfoIdentity: driver identity, GUID first
};

// The layout of a descriptor heap as the host reads its memory.
struct DescriptorHeapRegistration {
  std::uint64_t memory;  // host handle of the heap's mapped buffer
  std::uint32_t type;
  std::uint32_t count;
  std::uint32_t stride;
  std::uint32_t companionSize;  // bytes of the metadata record beside each descriptor
  bool samplerAlternateArea;
  bool countsPointReduction;
  bool hasUnclampedViews;
  bool separateSparseBuffer;
  bool shaderVisibleMetadata;  // sends the extension record
  std::uint64_t sparseBuffer;  // host handle of the separate sparse buffer, 0 until it exists
};

// A reserved resource as the host made it.
struct SparseResource {
  std::uint64_t handle;
  std::uint64_t gpuAddress;
  std::uint32_t tileCount;
  std::uint32_t packedMips;
  std::uint32_t packedTiles;
};

class GpuPvTransport {
 public:
  // A host shader object kept by content, shared by every createShader of
  // the same code and options.
  struct ShaderObject {
    std::condition_variable readyChanged;
    std::uint64_t handle = 0;
    std::uint64_t bytes = 0;       // accounted size: key, published bytes and 96
    std::uint64_t references = 0;  // handles given out and not yet released
    std::uint64_t waiters = 0;     // threads waiting for or inspecting it
    std::uint64_t stamp = 0;       // last use
    bool ready = false;            // publication finished, either way
    bool published = false;        // the host object exists and is cached
  };

  // One list of an inline execution: a published recording, or a stream
  // sent with the call when the handle is 0.
  struct InlineRecording {
    std::uint64_t recording;
    const CommandStream* stream;
  };

  GpuPvTransport() = default;
  GpuPvTransport(const GpuPvTransport&) = delete;
  GpuPvTransport& operator=(const GpuPvTransport&) = delete;
  // Frees pending retirements without host calls, then drops the connection.
  ~GpuPvTransport();

  // Connects and creates the host device; S_OK at once when one exists.
  HRESULT open();
  // Releases a host object; releasing the host device resets the transport.
  // A cached shader object only gives its reference back.
  HRESULT release(std::uint64_t handle);
  // Any operation by id, no reply payload; the reply is copied out whole.
  HRESULT call(DeviceOperation operation, const std::uint64_t (&args)[8], const void* request,
               std::uint32_t length, DeviceReply& reply);

  // Wire calls.
  HRESULT createQueue(std::uint64_t& queue, MappedBuffer& completion);
  // replyWord1: the host's second result word, passed on as it is.
  HRESULT createBuffer(std::uint64_t size, BufferStorage storage, std::uint64_t& buffer,
                       std::uint64_t& replyWord1);
  HRESULT createTexture(const TextureDescription& description, std::uint64_t& texture);
  HRESULT createSampler(const D3D12_SAMPLER_DESC& sampler, std::uint32_t kind, std::uint64_t (&primary)[3],
                        std::uint64_t* alternate, std::uint32_t* flags, std::uint64_t* combined);
  HRESULT importSurface(const OrqStandardSurface& surface, std::uint64_t& resource);
  HRESULT queryAllocation(const TextureDescription& description, std::uint64_t value, std::uint64_t& size,
                          std::uint64_t& alignment);
  HRESULT createView(const ViewDescription& description, NativeViewRecord& record);
  HRESULT queryRaytracingPrebuild(const void* description, std::uint32_t length,
                                  RaytracingPrebuildWire& answer);
  HRESULT createHeap(std::uint64_t size, bool flag, std::uint64_t& heap, std::uint32_t pageOption,
                     OrqStandardSurface* surface);
  HRESULT createPlacedBuffer(std::uint64_t heap, std::uint64_t offset, std::uint64_t size,
                             std::uint64_t& buffer, std::uint64_t& gpuAddress, std::uint32_t flags);
  HRESULT createPlacedTexture(std::uint64_t heap, std::uint64_t offset, const TextureDescription& description,
                              std::uint64_t& texture, std::uint32_t* packedMips, std::uint32_t* packedTiles);
  HRESULT queryDeviceInfo(DeviceInformation& info);
  HRESULT queryFormatInfo(std::uint32_t format, FormatInfo& info);
  HRESULT createRootSignature(const void* blob, std::uint32_t length, std::uint64_t& rootSignature,
                              std::uint32_t* features);
  HRESULT createStateObject(const void* blob, std::uint32_t length, std::uint64_t& stateObject,
                            std::uint64_t value);
  HRESULT queryStateObject(std::uint64_t stateObject, const void* name, std::uint32_t length,
                           StateObjectQuery query, DeviceReply& reply);
  HRESULT createComputePipeline(std::uint64_t rootSignature, std::uint64_t shader, std::uint64_t& pipeline);
  HRESULT registerDescriptorHeap(const DescriptorHeapRegistration& registration);
  HRESULT publishTypedViewRanges(const void* table, std::uint32_t length);
  HRESULT setGraphicsPatchVariant(std::uint64_t pipeline, std::uint64_t patchPipeline,
                                  std::uint32_t controlPoints, const std::uint64_t* handles,
                                  std::uint32_t count);
  HRESULT createGraphicsPipeline(const GraphicsPipelineDescription& description, std::uint64_t& pipeline,
                                 std::uint64_t extension, std::uint64_t extraStage1,
                                 const ShaderOutputWire* output, std::uint64_t extraStage2,
                                 std::uint64_t extraStage3, const RasterReplayWire* replay,
                                 std::uint32_t replayCount, std::uint64_t tessellationStage1,
                                 std::uint64_t tessellationStage2);
  HRESULT createViewInstancedPipeline(const ViewInstancedPipelineWire& wire, std::uint64_t& pipeline);
  // A host shader object for the code of a stage (its wire number), with
  // the variants the host needs, shared with earlier calls of the same code
  // and options while it stays cached. queryVariant: a pixel query variant
  // the caller built.
  HRESULT createShader(const ShaderObjectVariants& variants, std::uint32_t stage, const void* code,
                       std::uint32_t length, std::uint64_t& handle, bool firstQueryOption,
                       bool secondQueryOption, const std::vector<std::uint8_t>* queryVariant = nullptr);
  HRESULT setResidency(bool resident, std::uint32_t count, const std::uint64_t* handles);
  HRESULT offerObject(std::uint64_t object, std::uint32_t priority);
  HRESULT reclaimObject(std::uint64_t object, bool& discarded);
  HRESULT queryObjectResidency(std::uint64_t object, std::uint32_t& state);
  HRESULT setObjectPriority(std::uint64_t object, std::uint32_t priority);
  HRESULT trimOffered(std::uint64_t value);
  HRESULT createSparseResource(const TextureDescription& description, SparseResource& resource);
  // On a queue: maps tiles of a reserved resource to the tile source the
  // table names.
  HRESULT updateSparseMappings(std::uint64_t queue, std::uint64_t resource, std::uint64_t tileSource,
                               const void* table, std::uint32_t length);
  HRESULT copySparseMappings(std::uint64_t queue, std::uint64_t destination, std::uint64_t source,
                             const TileMappingCopy& copy);
  HRESULT createQueryHeap(std::uint32_t type, std::uint32_t count, std::uint64_t& heap);
  HRESULT queryLinearTextureLayout(const TextureDescription& description, LinearTextureLayout& layout,
                                   std::uint64_t value1, std::uint64_t value2);
  HRESULT createLinearTexture(std::uint64_t value1, std::uint64_t value2,
                              const TextureDescription& description, std::uint64_t& texture,
                              LinearTextureLayout& layout);
  HRESULT queryVideoCodec(const VideoCodecDescription& description, bool& supported, std::uint64_t required,
                          std::uint64_t* supportedBits, const void* data, std::uint32_t length,
                          std::uint64_t* value);
  HRESULT openVideoCodec(const VideoCodecDescription& description, const void* data, std::uint32_t length,
                         std::uint64_t& codec, std::int32_t* error, VideoPacketMode mode,
                         std::uint64_t value);
  HRESULT submitVideoCodec(std::uint64_t codec, const VideoCodecPacket& packet, std::uint64_t& submission,
                           std::uint64_t value);
  HRESULT pollVideoCodec(std::uint64_t codec, std::uint64_t submission, VideoCodecReceipt& receipt);
  HRESULT pollVideoCodec(std::uint64_t codec, std::uint64_t submission, VideoCodecReceipt& receipt,
                         std::uint64_t* returned);
  HRESULT drainVideoCodec(std::uint64_t codec, std::uint64_t& result);
  // Imports a buffer from the two host handles the video code names.
  HRESULT importVideoBuffer(const std::uint64_t (&handles)[2], std::uint64_t& buffer);

  // Mapped buffers.
  HRESULT createMappedBuffer(std::uint64_t size, MappedBuffer& buffer, bool gpuVisible = false,
                             bool dedicated = false, bool isolated = false);
  HRESULT releaseMappedBuffer(MappedBuffer& buffer);
  HRESULT retireMappedBatch(MappedBuffer* releasing, std::uint64_t& retiredCount, bool& anyFreed,
                            std::uint64_t* freedBytes);
  HRESULT collectMappedRetirements(bool& anyFreed, std::uint64_t* freedBytes);
  HRESULT importRuntimeMappedBuffer(const OrqStandardSurface& surface, std::uint64_t size, void* cpuAddress,
                                    MappedBuffer& buffer);

  // Recordings.
  HRESULT publishRecording(const CommandStream& stream, std::uint64_t& recording);
  HRESULT execute(std::uint64_t queue, const std::uint64_t* recordings, std::uint32_t count,
                  std::uint64_t& completion);
  // S_FALSE: the lists do not fit inline; publish them and use execute.
  HRESULT executeInline(std::uint64_t queue, const InlineRecording* lists, std::uint32_t count,
                        std::uint64_t& completion);
  HRESULT queryCompletion(std::uint64_t queue, std::uint64_t& completed, const MappedBuffer& record,
                          std::uint64_t target);

  std::uint64_t hostDevice() const { return hostDevice_.load(std::memory_order_acquire); }
  std::uint64_t capabilitiesA() const { return capabilitiesA_.load(std::memory_order_acquire); }
  std::uint64_t capabilitiesB() const { return capabilitiesB_.load(std::memory_order_acquire); }
  std::uint32_t hostLimit() const { return hostLimit_.load(std::memory_order_acquire); }
  std::uint32_t hostLimitFloor() const { return hostLimitFloor_.load(std::memory_order_acquire); }
  std::uint32_t hostOption() const { return hostOption_.load(std::memory_order_acquire); }
  // The open answer's word that admits executable state objects; 0 when absent.
  std::uint32_t stateObjectOption() const { return stateObjectOption_.load(std::memory_order_acquire); }
  std::uint64_t shaderBudget() const { return shaderBudget_.load(std::memory_order_acquire); }
  std::size_t pendingRetirements();
  // Shader objects the cache holds, and the bytes it accounts for them.
  std::size_t cachedShaderObjects();
  std::uint64_t publishedShaderBytes();
  OrqD3DBackend& backend() { return backend_; }

 private:
  HRESULT callNoThrow(DeviceOperation operation, const std::uint64_t (&args)[8], const void* request,
                      std::uint32_t length, DeviceReply& reply, void* payload = nullptr,
                      std::uint32_t payloadCapacity = 0);
  HRESULT textureLength(const TextureDescription& description, std::uint32_t& length) const;
  /// A call whose request is `description`, at the length the host reads
  /// for its format.
  HRESULT textureCall(DeviceOperation operation, const std::uint64_t (&args)[8],
                      const TextureDescription& description, DeviceReply& reply);
  HRESULT publishRecordingImpl(const CommandStream& stream, std::uint64_t& recording);
  HRESULT executeInlineImpl(std::uint64_t queue, const InlineRecording* lists, std::uint32_t count,
                            std::uint64_t& completion);
  HRESULT releaseMappedBufferImpl(MappedBuffer& buffer);
  HRESULT retireMappedBatchImpl(MappedBuffer* releasing, std::uint64_t& retiredCount, bool& anyFreed,
                                std::uint64_t* freedBytes);
  HRESULT createStateObjectImpl(const void* blob, std::uint32_t length, std::uint64_t& stateObject,
                                std::uint64_t value);
  HRESULT queryRaytracingPrebuildImpl(const void* description, std::uint32_t length,
                                      RaytracingPrebuildWire& answer);
  void resetDeviceState();
  struct ShaderPublication;
  HRESULT publishShaderObject(const ShaderObjectVariants& variants, std::uint32_t stage, const void* code,
                              std::uint32_t length, bool atomic64Applied, bool firstQueryOption,
                              bool secondQueryOption, std::uint64_t& handle, ShaderPublication& publication,
                              const std::vector<std::uint8_t>* queryVariant);
  HRESULT publishAttachmentVariants(const ShaderObjectVariants& variants, std::uint64_t shader,
                                    const void* code, std::uint32_t length, bool ofQueryVariant,
                                    ShaderPublication& publication);
  HRESULT trimShaderObjects(std::unique_lock<std::mutex>& cacheLock);
  // Gives a cached shader object's reference back; cached says whether the
  // handle named one.
  HRESULT releaseCachedShader(std::uint64_t handle, bool& cached);
  void forgetShaderObjects();

  std::mutex cacheLock_;
  std::unordered_map<std::string, std::shared_ptr<ShaderObject>> shadersByKey_;
  std::unordered_map<std::uint64_t, std::shared_ptr<ShaderObject>> shadersByHandle_;
  std::uint64_t publishedShaderBytes_ = 0;
  std::uint64_t useStamp_ = 0;
  // Bytes of published shader objects the host may keep, set by open; the
  // prebuild cache holds at most a sixteenth of it.
  std::atomic<std::uint64_t> shaderBudget_{0};
  std::mutex prebuildLock_;
  std::unordered_map<std::string, RaytracingPrebuildWire> prebuildCache_;
  std::uint64_t prebuildBytes_ = 0;
  OrqD3DBackend backend_;
  std::shared_mutex retirementLock_;
  std::list<MappedBuffer> retirements_;
  std::atomic<std::uint64_t> hostDevice_{0};
  std::atomic<std::uint64_t> capabilitiesA_{0};
  std::atomic<std::uint64_t> capabilitiesB_{0};
  std::atomic<std::uint32_t> hostLimit_{2048};
  std::atomic<std::uint32_t> hostLimitFloor_{2048};
  std::atomic<std::uint32_t> hostOption_{1};
  std::atomic<std::uint32_t> stateObjectOption_{0};
};

}  // namespace orq
