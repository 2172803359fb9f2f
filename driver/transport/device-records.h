// Wire records of the device operations: filled by the driver's callers and
// sent unchanged, or answered by the host. Sizes and offsets are fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/transport/rpc-records.h"

namespace orq {

using DeviceReply = OrqD3DReply;

// Wire operation ids of the device operations.
enum class DeviceOperation : std::uint32_t {
  kCreateDevice = 0x10000,
  kCreateQueue = 0x10001,
  kCreateBuffer = 0x10002,
  kBeginRecording = 0x10003,
  kRecordingChunk = 0x10004,
  kEndRecording = 0x10005,
  kExecute = 0x10006,
  kQueryCompletion = 0x10007,
  kRelease = 0x10008,
  kUnused09 = 0x10009,
  kCreateTexture = 0x1000A,
  kCreateSampler = 0x1000B,
  kQueryAllocation = 0x1000C,
  kCreateHeap = 0x1000D,
  kCreatePlacedBuffer = 0x1000E,
  kCreatePlacedTexture = 0x1000F,
  kQueryDeviceInfo = 0x10010,
  kQueryFormatInfo = 0x10011,
  kCreateRootSignature = 0x10012,
  kPublishShaderObject = 0x10013,
  kCreateComputePipeline = 0x10014,
  kRegisterDescriptorHeap = 0x10015,
  kCreateView = 0x10016,
  kCreateGraphicsPipeline = 0x10017,
  kSetResidency = 0x10018,
  kCreateQueryHeap = 0x10019,
  kOfferObject = 0x1001A,
  kReclaimObject = 0x1001B,
  kQueryObjectResidency = 0x1001C,
  kSetObjectPriority = 0x1001D,
  kTrimOffered = 0x1001E,
  kCreateSparseResource = 0x1001F,
  kUpdateSparseMappings = 0x10020,
  kCopySparseMappings = 0x10021,
  kPublishShaderQueryVariant = 0x10022,
  kReleaseMappedBuffer = 0x10023,
  kQueryLinearTextureLayout = 0x10024,
  kCreateLinearTexture = 0x10025,
  kPublishTypedViewRanges = 0x10026,
  kPublishShaderAttachment = 0x10027,
  kQueryRaytracingPrebuild = 0x10028,
  kCreateStateObject = 0x10029,
  kQueryStateObject = 0x1002A,
  kSetGraphicsPatchVariant = 0x1002B,
  kQueryVideoCodec = 0x1002C,
  kOpenVideoCodec = 0x1002D,
  kSubmitVideoCodec = 0x1002E,
  kPollVideoCodec = 0x1002F,
  kDrainVideoCodec = 0x10030,
  kImportVideoBuffer = 0x10031,
};
inline constexpr std::uint32_t kFirstDeviceOperation = 0x10000;
inline constexpr std::uint32_t kLastDeviceOperation = 0x10031;

// Storage kind of createBuffer, sent as argument 2.
enum class BufferStorage : std::uint32_t {
};

enum class StateObjectQuery : std::uint32_t {
  kShaderIdentifier = 0,
  kShaderStackSize = 1,
  kProgramIdentifier = 2,
  kWorkGraphMemory = 3,
};

enum class VideoPacketMode : std::uint32_t {
  kH264Decode = 1,
  kVp9Decode = 2,
  kHevcDecode = 4,
  kAv1Decode = 5,
  kH264Encode = 6,
};

// A texture request; 816 bytes travel unless the format is one of the two
// sampler-feedback formats, which send all 832.
struct TextureDescription {
  std::uint64_t width;  // bytes for buffers
  std::uint32_t height;
  std::uint32_t dimension;  // 1 buffer, 2, 3 and 4 textures of one to three dimensions
  std::uint32_t format;
  std::uint16_t depthOrArraySize;
  std::uint16_t mipLevels;  // 0 full chain
  std::uint32_t sampleCount;
  std::uint32_t sampleQuality;
  std::uint32_t layout;  // 0 driver-chosen, 1 row-major, 2 64 KiB swizzle (the placement flag applies)
  std::uint32_t flags;   // the driver's resource flags
  std::uint32_t castableFormatCount;
  std::uint32_t castableFormats[193];  // distinct, in the order given
  std::uint32_t mipRegionWidth;        // sampler-feedback maps only
  std::uint32_t mipRegionHeight;
  std::uint32_t mipRegionDepth;
  std::uint32_t reserved828;
};
static_assert(sizeof(TextureDescription) == 832);
static_assert(offsetof(TextureDescription, format) == 16);
static_assert(offsetof(TextureDescription, depthOrArraySize) == 20);
static_assert(offsetof(TextureDescription, sampleCount) == 24);
static_assert(offsetof(TextureDescription, layout) == 32);
static_assert(offsetof(TextureDescription, flags) == 36);
static_assert(offsetof(TextureDescription, castableFormats) == 44);
static_assert(offsetof(TextureDescription, mipRegionWidth) == 816);
static_assert(offsetof(TextureDescription, mipRegionDepth) == 824);
inline constexpr std::uint32_t kTextureDescriptionBytes = 816;
inline constexpr std::uint32_t kFeedbackTextureDescriptionBytes = 832;
inline constexpr bool isSamplerFeedbackFormat(std::uint32_t format) {
  return format == 189 || format == 190;
}

// One view as the host creates it; also the key of the driver's view cache
// and the element of typed-view publication, so it is compared bytewise and
// every byte (padding included) is defined.
struct ViewDescription {
  std::uint64_t resourceId;         // host id of the resource, 0 for a null view
  std::uint64_t counterResourceId;  // UAV counter, or the paired resource of a feedback map
  std::uint64_t firstElement;       // buffer views; GPU address of an acceleration structure
  std::uint64_t counterOffset;      // buffer UAVs
  std::uint32_t kind;               // 0 SRV, 1 UAV, 2 RTV, 3 DSV
  std::uint32_t dimension;          // 1 buffer ... 5 cube, 6 acceleration structure
  std::uint32_t format;
  std::uint32_t componentMapping;
  std::uint32_t bufferFlags;  // buffer SRV and UAV flags (bit 0 raw); DSV flags
  std::uint32_t elementCount;
  std::uint32_t structureStride;
  std::uint32_t mostDetailedMip;  // SRV; the mip slice of UAV, RTV and DSV
  std::uint32_t mipLevels;
  std::uint32_t firstArraySlice;
  std::uint32_t arraySize;
  std::uint32_t planeSlice;
  float minLodClamp;
  std::uint32_t structuredTriple;
};
static_assert(sizeof(ViewDescription) == 88);
static_assert(offsetof(ViewDescription, kind) == 32);
static_assert(offsetof(ViewDescription, componentMapping) == 44);
static_assert(offsetof(ViewDescription, mostDetailedMip) == 60);
static_assert(offsetof(ViewDescription, minLodClamp) == 80);
static_assert(offsetof(ViewDescription, structuredTriple) == 84);

struct TileMappingCopy {
  std::uint8_t destination[16];
  std::uint8_t source[16];
  std::uint32_t tileCount;
  std::uint32_t useBox;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t depth;
  std::uint32_t flags;
};
static_assert(sizeof(TileMappingCopy) == 56);

// The graphics-pipeline description: only the words the transport checks are
// named here; the pipeline code fills the rest.
struct GraphicsPipelineDescription {
  std::uint8_t bytes[3928];
};
static_assert(sizeof(GraphicsPipelineDescription) == 3928);
inline constexpr std::uint32_t kGraphicsPipelineFlagsOffset = 3920;

struct ShaderOutputWire {
  std::uint32_t words[4];
};
static_assert(sizeof(ShaderOutputWire) == 16);

struct ViewInstanceLocationWire {
  std::uint32_t viewport;
  std::uint32_t renderTarget;
};
static_assert(sizeof(ViewInstanceLocationWire) == 8);

struct ViewInstancingWire {
  std::uint8_t bytes[40];
};
static_assert(sizeof(ViewInstancingWire) == 40);

struct StreamOutputWire {
  std::uint8_t bytes[2576];
};
static_assert(sizeof(StreamOutputWire) == 2576);

struct RasterReplayWire {
  std::uint64_t reserved0;
  std::uint32_t elementCount;
  std::uint32_t stride;
  std::uint32_t elements[32][6];
};
static_assert(sizeof(RasterReplayWire) == 784);

struct ViewInstancedPipelineWire {
  std::uint32_t count;  // 1-4
  std::uint32_t flag;   // 0 or 1
  std::uint64_t entries[4];
  std::uint8_t rest[32];
};
static_assert(sizeof(ViewInstancedPipelineWire) == 72);

struct FormatInfo {
  std::uint64_t w0, w1, w2;
  std::uint32_t w3, w4, w5;
  std::uint32_t zero;
  std::uint64_t w6;
};
static_assert(sizeof(FormatInfo) == 48);

struct NativeViewRecord {
  std::uint64_t words[8];
};
static_assert(sizeof(NativeViewRecord) == 64);

struct LinearTexturePlane {
  std::uint32_t alignment;  // a power of two; 0 ends the plane list
  std::uint8_t blockWidth;
  std::uint8_t blockHeight;
  std::uint8_t bytesPerBlock;
  std::uint8_t subsampling;  // high nibble horizontal shift, low nibble vertical
};
struct LinearTextureLayout {
  std::uint64_t totalSize;
  LinearTexturePlane planes[2];
  std::uint64_t rowPitch;    // override, 0 computed
  std::uint64_t slicePitch;  // override, 0 computed
};
static_assert(sizeof(LinearTextureLayout) == 40);

struct LinearSubresourceLayout {
  std::uint64_t offset;
  std::uint64_t rowPitch;
  std::uint64_t slicePitch;
  std::uint64_t width;
  std::uint64_t height;
  std::uint64_t depth;
  std::uint32_t mip;
  std::uint32_t arraySlice;
  std::uint32_t plane;
};

struct RaytracingPrebuildWire {
  std::uint64_t resultDataMaxSize;
  std::uint64_t scratchDataSize;
  std::uint64_t updateScratchDataSize;
};
static_assert(sizeof(RaytracingPrebuildWire) == 24);

struct VideoCodecDescription {
  std::uint32_t direction;
  std::uint32_t fourCC;
  std::uint32_t format;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t frameRateNumerator;
  std::uint32_t frameRateDenominator;
  std::uint32_t bitRate;
};
static_assert(sizeof(VideoCodecDescription) == 32);

struct VideoCodecPacket {
  std::uint8_t bytes[56];
};
static_assert(sizeof(VideoCodecPacket) == 56);

struct VideoCodecReceipt {
  std::uint8_t bytes[32];
  std::uint32_t word;
  std::uint32_t resultHigh;
};
static_assert(sizeof(VideoCodecReceipt) == 40);

// Acceleration-structure builds in the flat form the host reads: the
// inputs, then one geometry record per geometry of a bottom-level build.
struct RaytracingInputsWire {
  std::uint32_t type;  // 0 top level, 1 bottom level
  std::uint32_t flags;
  std::uint32_t descriptorCount;
  std::uint32_t zero;
};
static_assert(sizeof(RaytracingInputsWire) == 16);

struct RaytracingTrianglesWire {
  std::uint64_t transform;  // GPU address of a 3x4 matrix, or 0
  std::uint32_t indexFormat;
  std::uint32_t vertexFormat;
  std::uint32_t indexCount;
  std::uint32_t vertexCount;
  std::uint64_t indexBuffer;
  std::uint64_t vertexBuffer;
  std::uint64_t vertexStride;
};
struct RaytracingBoxesWire {
  std::uint64_t count;
  std::uint64_t start;
  std::uint64_t stride;
  std::uint64_t zero[3];
};
struct RaytracingGeometryWire {
  std::uint32_t type;  // 0 triangles, 1 procedural boxes
  std::uint32_t flags;
  union {
    RaytracingTrianglesWire triangles;
    RaytracingBoxesWire boxes;
  };
};
static_assert(sizeof(RaytracingGeometryWire) == 56);
static_assert(offsetof(RaytracingGeometryWire, triangles.indexBuffer) == 32);

// The command records of acceleration structures: a build (0x78) with its
// geometry and post-build records after the fixed part, the emission of
// post-build information (0x7B) with its source addresses after it, and a
// copy (0x79).
inline constexpr std::uint8_t kOpBuildRaytracingAccelerationStructure = 0x78;
inline constexpr std::uint8_t kOpCopyRaytracingAccelerationStructure = 0x79;
inline constexpr std::uint8_t kOpEmitRaytracingPostbuildInfo = 0x7B;

struct RaytracingBuildCommand {
  std::uint64_t header;
  std::uint64_t destination;
  std::uint64_t source;
  std::uint64_t scratch;
  std::uint64_t instances;  // top level only
  RaytracingInputsWire inputs;
  std::uint32_t instanceLayout;  // top level: 0 array, 1 array of pointers
  std::uint32_t postbuildCount;
};
static_assert(sizeof(RaytracingBuildCommand) == 64);
static_assert(offsetof(RaytracingBuildCommand, inputs) == 40);

struct RaytracingPostbuildWire {
  std::uint64_t destination;
  std::uint32_t infoType;
  std::uint32_t zero;
};
static_assert(sizeof(RaytracingPostbuildWire) == 16);

struct RaytracingEmitCommand {
  std::uint64_t header;
  std::uint64_t destination;
  std::uint32_t infoType;
  std::uint32_t count;
};
static_assert(sizeof(RaytracingEmitCommand) == 24);

struct RaytracingCopyCommand {
  std::uint64_t header;
  std::uint64_t destination;
  std::uint64_t source;
  std::uint32_t mode;
  std::uint32_t zero;
};
static_assert(sizeof(RaytracingCopyCommand) == 32);

// The graphics pipeline is a conservative-raster pipeline with no outputs at
// all (16 samples, no forced count, no targets, no depth-stencil use).
bool projectedConservativeOutputlessRaster(const GraphicsPipelineDescription& description);

// Layout of one subresource of a linear texture; false when the description
// or the layout is unusable. Subresource 0xFFFFFFFF asks for the total only.
bool describeLinearTexture(const TextureDescription& description, const LinearTextureLayout& layout,
                           std::uint32_t subresource, LinearSubresourceLayout& out, std::uint64_t& total);

}  // namespace orq
