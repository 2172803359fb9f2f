// Wire records of the device operations: filled by the driver's callers and
// sent unchanged, or answered by the host. Sizes and offsets are fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/rpc-records.h"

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
  kNotSent = 0x10009,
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
// A frame operation that names a device operation the host serves.
constexpr bool isDeviceOperation(std::uint32_t operation) {
  return operation >= kFirstDeviceOperation && operation <= kLastDeviceOperation &&
         operation != std::uint32_t(DeviceOperation::kNotSent);
}

// Storage kind of createBuffer, sent as argument 2.
enum class BufferStorage : std::uint32_t {
};

enum class StateObjectQuery : std::uint32_t {
  kShaderIdentifier = 0,
  kShaderStackSize = 1,
  kProgramIdentifier = 2,
  kWorkGraphMemory = 3,
};

// Bits of the host's video capability word: what a codec query asks for and
// what the answer reports.
inline constexpr std::uint64_t kVideoCapabilityDecode = 0x1;
inline constexpr std::uint64_t kVideoCapabilityVp9 = 0x2;
inline constexpr std::uint64_t kVideoCapabilityRgbProcessing = 0x4;
inline constexpr std::uint64_t kVideoCapabilityHevc = 0x10;
inline constexpr std::uint64_t kVideoCapabilityHevcExtension = 0x20;  // tier 2, sequence reference sets
inline constexpr std::uint64_t kVideoCapabilityHevcChroma = 0x40;     // 4:2:2 and 4:4:4
inline constexpr std::uint64_t kVideoCapabilityAv1 = 0x400;
inline constexpr std::uint64_t kVideoCapabilityYuvProcessing = 0x2000;
// The bit of the host's video capability word that says it encodes.
inline constexpr std::uint64_t kVideoCapabilityEncode = 0x4000;

// Four-character codes of the host's codecs, as numbers whose big-endian
// bytes spell them.
constexpr std::uint32_t fourCharacterCode(const char (&code)[5]) {
  return std::uint32_t(std::uint8_t(code[0])) << 24 | std::uint32_t(std::uint8_t(code[1])) << 16 |
         std::uint32_t(std::uint8_t(code[2])) << 8 | std::uint32_t(std::uint8_t(code[3]));
}
inline constexpr std::uint32_t kCodecAvc = fourCharacterCode("avc1");
inline constexpr std::uint32_t kCodecHevc = fourCharacterCode("hvc1");
inline constexpr std::uint32_t kCodecVp9 = fourCharacterCode("vp09");
inline constexpr std::uint32_t kCodecAv1 = fourCharacterCode("av01");

enum class VideoPacketMode : std::uint32_t {
  kH264Decode = 1,
  kVp9Decode = 2,
  kHevcDecode = 4,
  kAv1Decode = 5,
  kH264Encode = 6,
};

// Bit of the host's device-information flag word: the 32-byte identity
// block follows in the reply.
inline constexpr std::uint64_t kDeviceInfoIdentity = 1ull << 27;

// registerDescriptorHeap: flags of the extension record, which buffers the
// heap has beside its descriptors.
inline constexpr std::uint32_t kHeapMetadataBuffer = 2;
inline constexpr std::uint32_t kHeapSparseBuffer = 4;

// The largest state-object description (beyond one call it travels in a
// mapped buffer) and the most handles one residency call names.
inline constexpr std::uint32_t kMaxStateObjectBytes = 0x10000000;
inline constexpr std::uint32_t kMaxResidencyHandles = 0x80000;
// The most recordings one execute names, and lists one inline execute carries.
inline constexpr std::uint32_t kMaxExecutedRecordings = 0x80000;
inline constexpr std::uint32_t kMaxInlineLists = 0x40000;
// The most pending buffers one batch release names: the reply's seven
// words map them bit by bit.
inline constexpr std::uint32_t kMaxRetiredHandles = 7 * 64;

// createHeap: the one page option a heap may ask for, and the usage word of
// the standard surface that describes a host heap.
inline constexpr std::uint32_t kHeapPageOption = 4096;
inline constexpr std::uint32_t kHeapSurfaceUsage = 64;

// A texture request; 816 bytes travel unless the format is one of the two
// sampler-feedback formats, which send all 832.
struct TextureDescription {
  std::uint64_t width;  // bytes for buffers
  std::uint32_t height;
  std::uint32_t dimension;  // 1 buffer, 2 1D, 3 2D, 4 three-dimensional
  std::uint32_t format;
  std::uint16_t depthOrArraySize;
  std::uint16_t mipLevels;  // 0 full chain
  std::uint32_t sampleCount;
  std::uint32_t sampleQuality;
  std::uint32_t layout;  // 0 driver-chosen, 1 row-major, 2 64 KiB swizzle (where the placement flag applies)
  std::uint32_t flags;
  std::uint32_t castableFormatCount;
  std::uint32_t castableFormats[193];
  // The mip region of a sampler-feedback map; sent only with those formats.
  std::uint32_t mipRegionWidth;
  std::uint32_t mipRegionHeight;
  std::uint32_t mipRegionDepth;
  std::uint32_t zero828;
};
static_assert(sizeof(TextureDescription) == 832);
static_assert(offsetof(TextureDescription, height) == 8);
static_assert(offsetof(TextureDescription, dimension) == 12);
static_assert(offsetof(TextureDescription, format) == 16);
static_assert(offsetof(TextureDescription, depthOrArraySize) == 20);
static_assert(offsetof(TextureDescription, mipLevels) == 22);
static_assert(offsetof(TextureDescription, sampleCount) == 24);
static_assert(offsetof(TextureDescription, sampleQuality) == 28);
static_assert(offsetof(TextureDescription, layout) == 32);
static_assert(offsetof(TextureDescription, flags) == 36);
static_assert(offsetof(TextureDescription, castableFormatCount) == 40);
static_assert(offsetof(TextureDescription, castableFormats) == 44);
static_assert(offsetof(TextureDescription, mipRegionWidth) == 816);
static_assert(offsetof(TextureDescription, mipRegionDepth) == 824);
inline constexpr std::uint32_t kTextureDescriptionBytes = offsetof(TextureDescription, mipRegionWidth);
inline constexpr std::uint32_t kFeedbackTextureDescriptionBytes = sizeof(TextureDescription);
inline constexpr std::uint32_t kTextureLayoutSwizzle64K = 2;
inline constexpr std::uint32_t kTextureDimension2D = 3;
inline constexpr std::uint32_t kTextureDimension3D = 4;
// The two sampler-feedback formats: minimum mip, and mip region used.
inline constexpr std::uint32_t kFeedbackFormatMinMip = 189;
inline constexpr std::uint32_t kFeedbackFormatMipRegionUsed = 190;
inline constexpr bool isSamplerFeedbackFormat(std::uint32_t format) {
  return format == kFeedbackFormatMinMip || format == kFeedbackFormatMipRegionUsed;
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

// One output-signature element of a shader.
struct ShaderOutputWire {
  std::uint32_t systemValue;  // 0 undefined, 64 render target, other published codes
  std::uint32_t registerIndex;
  std::uint32_t componentMask;  // low 4 bits
  std::uint32_t stream;
};
static_assert(sizeof(ShaderOutputWire) == 16);

struct ViewInstanceLocationWire {
  std::uint32_t viewport;
  std::uint32_t renderTarget;
};
static_assert(sizeof(ViewInstanceLocationWire) == 8);

struct ViewInstancingWire {
  std::uint32_t viewCount;  // 0..4; 0 is no view instancing
  std::uint32_t flags;      // 0, or 1 view-instance masking
  ViewInstanceLocationWire locations[4];
};
static_assert(sizeof(ViewInstancingWire) == 40);

struct StreamOutputEntryWire {
  std::uint32_t stream;  // 0..3
  std::uint32_t outputSlot;
  std::uint32_t registerIndex;
  std::uint32_t componentMask;  // 1..15
};

// A stream-output declaration with the output signature of the stage that
// feeds it.
struct StreamOutputWire {
  std::uint32_t entryCount;  // 1..31; 0 no stream output
  std::uint32_t strideCount;
  std::uint32_t rasterizedStream;  // 0..3, or 0xFFFFFFFF for none
  std::uint32_t signatureCount;    // 0..128, written only inside a pipeline description
  std::uint32_t strides[4];
  StreamOutputEntryWire entries[31];
  ShaderOutputWire signature[128];
};
static_assert(sizeof(StreamOutputWire) == 2576);
static_assert(offsetof(StreamOutputWire, strides) == 16);
static_assert(offsetof(StreamOutputWire, entries) == 32);
static_assert(offsetof(StreamOutputWire, signature) == 528);

struct BlendTargetWire {
  std::uint32_t blendEnable;
  std::uint32_t logicOpEnable;
  std::uint32_t sourceBlend;
  std::uint32_t destinationBlend;
  std::uint32_t blendOp;
  std::uint32_t sourceAlphaBlend;
  std::uint32_t destinationAlphaBlend;
  std::uint32_t alphaBlendOp;
  std::uint32_t logicOp;
  std::uint32_t writeMask;
};
static_assert(sizeof(BlendTargetWire) == 40);

struct InputElementWire {
  std::uint32_t inputSlot;
  std::uint32_t alignedByteOffset;
  std::uint32_t format;
  std::uint32_t inputSlotClass;
  std::uint32_t instanceStepRate;
  std::uint32_t inputRegister;
};
static_assert(sizeof(InputElementWire) == 24);

// Bits of a graphics-pipeline description's flags word: the DDI flags, then
// the emulations pipeline publication chose, each of which the host must
// carry.
enum GraphicsPipelineFlag : std::uint32_t {
  kPipelineDynamicDepthBias = 0x4,
  kPipelineDynamicStripCut = 0x8,
  kPipelineLineGeometry = 0x10,
  kPipelineSixteenSampleCoverage = 0x20,
  kPipelineForcedCoverageBit = 0x40,
  kPipelineExtendedLineCoverage = 0x80,
  kPipelineSampleBroadcast = 0x100,
  kPipelineGeometryAliasedLines = 0x200,
  kPipelineGeometryForcedCoverage = 0x400,
  kPipelineConservativeCoverage = 0x800,
  kPipelineEmptyPixelShader = 0x1000,
  kPipelineHostConservative = 0x2000,
  kPipelineCoverageList = 0x4000,
  kPipelineCoverageOption = 0x8000,
  kPipelineCoverageStreamOutput = 0x10000,
  kPipelineSidecarVertexShader = 0x20000,
  kPipelineRasterReplay = 0x40000,
  kPipelineRasterReplayStride = 0x80000,
  kPipelineBarycentrics = 0x100000,
  // A per-view pipeline of a view-instanced pipeline, and one whose shaders
  // route the view themselves.
  kPipelineViewRouting = 0x40000000,
  kPipelineViewInstanced = 0x80000000,
};
// Bits no description may carry.
inline constexpr std::uint32_t kPipelineReservedFlags = 0x3FE00003;
inline constexpr std::uint32_t kFillModeWireframe = 2;

// The description of a graphics pipeline.
struct GraphicsPipelineDescription {
  std::uint64_t rootSignature;
  std::uint64_t vertexShader;
  std::uint64_t pixelShader;
  std::uint64_t geometryShader;
  std::uint64_t hullShader;
  std::uint64_t domainShader;
  std::uint64_t meshShader;
  std::uint64_t amplificationShader;
  std::uint32_t topologyType;  // 1 point, 2 line, 3 triangle, 4 patch
  std::uint32_t stripCut;
  std::uint32_t sampleCount;
  std::uint32_t sampleQuality;
  std::uint32_t sampleMask;
  std::uint32_t renderTargetCount;
  std::uint32_t renderTargetFormats[8];
  std::uint32_t depthStencilFormat;
  std::uint32_t inputElementCount;
  // Blend state.
  std::uint32_t alphaToCoverage;
  std::uint32_t independentBlend;
  BlendTargetWire blendTargets[8];
  // Depth-stencil state.
  std::uint32_t depthEnable;
  std::uint32_t depthWriteMask;
  std::uint32_t depthFunction;
  std::uint32_t stencilEnable;
  std::uint32_t frontStencilEnable;
  std::uint32_t backStencilEnable;
  std::uint32_t stencilReadMask;   // front mask in bits 0-7; a differing back mask in 8-15, with bit 16
  std::uint32_t stencilWriteMask;  // encoded the same way
  std::uint32_t depthBoundsTest;
  std::uint32_t frontStencilOps[4];  // fail, depth fail, pass, function
  std::uint32_t backStencilOps[4];
  // Rasterizer state.
  std::uint32_t fillMode;  // 2 wireframe, 3 solid
  std::uint32_t cullMode;
  std::uint32_t frontCounterClockwise;
  std::uint32_t depthBias;  // an integer, or the bits of a float with depthBiasIsFloat
  float depthBiasClamp;
  float slopeScaledDepthBias;
  std::uint32_t depthClip;
  std::uint32_t rasterizerCarried;  // a 0/1 word of the rasterizer state, copied unread
  std::uint32_t lineMode;           // 0 aliased or alpha lines, 1 wide and 2 narrow quadrilateral lines
  std::uint32_t antialiasedLines;
  std::uint32_t forcedSampleCount;
  std::uint32_t conservativeMode;  // 0 off
  InputElementWire inputElements[32];
  StreamOutputWire streamOutput;  // of the geometry shader
  std::uint32_t writtenTargets;   // 0, or bit 31 and bit n per render target the pixel shader writes
  // The two words a short request leaves out.
  std::uint32_t flags;  // GraphicsPipelineFlag
  std::uint32_t depthBiasIsFloat;
};
static_assert(sizeof(GraphicsPipelineDescription) == 3928);
static_assert(offsetof(GraphicsPipelineDescription, geometryShader) == 24);
static_assert(offsetof(GraphicsPipelineDescription, hullShader) == 32);
static_assert(offsetof(GraphicsPipelineDescription, domainShader) == 40);
static_assert(offsetof(GraphicsPipelineDescription, topologyType) == 64);
static_assert(offsetof(GraphicsPipelineDescription, sampleCount) == 72);
static_assert(offsetof(GraphicsPipelineDescription, renderTargetCount) == 84);
static_assert(offsetof(GraphicsPipelineDescription, depthStencilFormat) == 120);
static_assert(offsetof(GraphicsPipelineDescription, inputElementCount) == 124);
static_assert(offsetof(GraphicsPipelineDescription, blendTargets) == 136);
static_assert(offsetof(GraphicsPipelineDescription, depthEnable) == 456);
static_assert(offsetof(GraphicsPipelineDescription, stencilEnable) == 468);
static_assert(offsetof(GraphicsPipelineDescription, frontStencilEnable) == 472);
static_assert(offsetof(GraphicsPipelineDescription, backStencilEnable) == 476);
static_assert(offsetof(GraphicsPipelineDescription, depthBoundsTest) == 488);
static_assert(offsetof(GraphicsPipelineDescription, backStencilOps) == 508);
static_assert(offsetof(GraphicsPipelineDescription, fillMode) == 524);
static_assert(offsetof(GraphicsPipelineDescription, depthBias) == 536);
static_assert(offsetof(GraphicsPipelineDescription, lineMode) == 556);
static_assert(offsetof(GraphicsPipelineDescription, forcedSampleCount) == 564);
static_assert(offsetof(GraphicsPipelineDescription, conservativeMode) == 568);
static_assert(offsetof(GraphicsPipelineDescription, inputElements) == 572);
static_assert(offsetof(GraphicsPipelineDescription, streamOutput) == 1340);
static_assert(offsetof(GraphicsPipelineDescription, streamOutput.signatureCount) == 1352);
static_assert(offsetof(GraphicsPipelineDescription, streamOutput.signature) == 1868);
static_assert(offsetof(GraphicsPipelineDescription, writtenTargets) == 3916);
static_assert(offsetof(GraphicsPipelineDescription, flags) == 3920);
static_assert(offsetof(GraphicsPipelineDescription, depthBiasIsFloat) == 3924);
// A description whose two last words are zero travels without them.
inline constexpr std::uint32_t kShortGraphicsPipelineBytes = offsetof(GraphicsPipelineDescription, flags);

// One input element of a replay vertex shader: where its value lies in a
// captured record and the register it is read into.
struct RasterReplayElementWire {
  std::uint32_t reserved0;
  std::uint32_t offset;  // bytes from the start of the record
  std::uint32_t format;  // DXGI format
  std::uint32_t reserved1;
  std::uint32_t reserved2;
  std::uint32_t inputRegister;
};
static_assert(sizeof(RasterReplayElementWire) == 24);
static_assert(offsetof(RasterReplayElementWire, inputRegister) == 20);

// The input layout the host binds a buffer of captured vertices or corner
// records with, to draw them through a replay vertex shader.
struct RasterReplayWire {
  std::uint64_t vertexShader;  // host handle of the replay vertex shader
  std::uint32_t elementCount;
  std::uint32_t stride;  // 0 where the captured declaration gives it
  RasterReplayElementWire elements[32];
};
static_assert(sizeof(RasterReplayWire) == 784);
static_assert(offsetof(RasterReplayWire, elementCount) == 8);
static_assert(offsetof(RasterReplayWire, elements) == 16);

// A view-instanced pipeline: the view layout and the per-view pipelines the
// host combines; handles beyond the view count are zero.
struct ViewInstancedPipelineWire {
  ViewInstancingWire viewInstancing;
  std::uint64_t pipelines[4];
};
static_assert(sizeof(ViewInstancedPipelineWire) == 72);
static_assert(offsetof(ViewInstancedPipelineWire, pipelines) == 40);

// The host's answer about one DXGI format, as the caps code reads it: the
// format exists when hostFormat or alternateFormat is non-zero; flags and the
// sample counts give most of its support, logicOp and unorderedAccessWrites
// add to that of colour formats, tiled gives its tiled support.
struct FormatInfo {
  std::uint64_t hostFormat;       // the host's own format for it, 0 when it has none
  std::uint64_t alternateFormat;  // non-zero when the host serves it through another
  std::uint64_t logicOp;
  std::uint32_t flags;
  std::uint32_t sampleCounts;  // bit n set when n samples are supported
  std::uint32_t tiled;
  std::uint32_t zero;
  std::uint64_t unorderedAccessWrites;
};
static_assert(sizeof(FormatInfo) == 48);
static_assert(offsetof(FormatInfo, flags) == 24 && offsetof(FormatInfo, tiled) == 32 &&
              offsetof(FormatInfo, unorderedAccessWrites) == 40);

// Bits of FormatInfo::flags, the host's support of the format.
inline constexpr std::uint32_t kFormatDepthStencil = 0x8;  // not a colour format: no logic op, no UAV writes
// Any of these with kFormatRenderTarget: the format renders into textures
// of some dimension.
inline constexpr std::uint32_t kFormatTextureTargets = 0xF0;
inline constexpr std::uint32_t kFormatSampled = 0x800;
inline constexpr std::uint32_t kFormatRenderTarget = 0x1000;
inline constexpr std::uint32_t kFormatBlendable = 0x2000;
// Typed UAV loads; the adapter's typed-UAV probe asks every probed format for it.
inline constexpr std::uint32_t kFormatTypedUavLoad = 0x10000;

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

// The encoder configuration sent as codec data beside an encode description.
struct VideoEncoderConfiguration {
  std::uint32_t profileIdc = 0;       // 77 Main, 100 High
  std::uint32_t rateControlMode = 0;  // 0 none, 1 CBR, 2 VBR, 3 constant QP, 4 VBR with peak
  std::uint32_t optionFlags = 0x20;   // which of the optional words are given
  std::uint32_t reserved[2] = {};
  std::uint32_t entropyCoding = 0;   // 1 CABAC (option 0x4)
  std::uint32_t qualityVsSpeed = 0;  // 0 or 100 (option 0x8)
  std::uint32_t vbvBytes = 0;        // option 0x10
  std::uint32_t fixedWord = 1;       // the host expects 1
  std::uint32_t peakBitRate = 0;     // option 0x40
  std::uint32_t intraQp = 0;         // option 0x80
  std::uint32_t minQp = 0;           // options 0x300
  std::uint32_t maxQp = 51;
  std::uint32_t fixedWords[2] = {1, 1};  // the host expects 1 in both
  float initialFullness = 90.0f;         // percent of the VBV buffer (option 0x10)
  std::int32_t predictedQp = -1;         // -1: the intra QP
};
static_assert(sizeof(VideoEncoderConfiguration) == 68);
static_assert(offsetof(VideoEncoderConfiguration, entropyCoding) == 20);
static_assert(offsetof(VideoEncoderConfiguration, peakBitRate) == 36);
static_assert(offsetof(VideoEncoderConfiguration, maxQp) == 48);
static_assert(offsetof(VideoEncoderConfiguration, initialFullness) == 60);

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

// The graphics pipeline is a conservative-raster pipeline with no outputs at
// all (16 samples, no forced count, no targets, no depth-stencil use).
constexpr bool projectedConservativeOutputlessRaster(const GraphicsPipelineDescription& d) {
  return d.conservativeMode != 0 && d.forcedSampleCount == 0 && d.sampleCount == 16 &&
         d.renderTargetCount == 0 && d.depthStencilFormat == 0 && d.depthEnable == 0 &&
         d.stencilEnable == 0 && d.frontStencilEnable == 0 && d.backStencilEnable == 0 &&
         d.depthBoundsTest == 0;
}

// Layout of one subresource of a linear texture; false when the description
// or the layout is unusable. Subresource 0xFFFFFFFF asks for the total only.
bool describeLinearTexture(const TextureDescription& description, const LinearTextureLayout& layout,
                           std::uint32_t subresource, LinearSubresourceLayout& out, std::uint64_t& total);

}  // namespace orq
