// The DDI argument records of video: capability queries, decoders, decoder
// heaps, processors, encoders and their per-frame arguments, laid out as the
// runtime passes them. Where the runtime's record has the shape of a
// published d3d12video.h record without interfaces, that record is used;
// driver objects and resources are opaque pointers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wsl/winadapter.h"
// (the platform's COM basics come first)
#include "d3d12.h"
#include "d3d12video.h"

namespace orq::ddi {

// ---- Capability queries -----------------------------------------------------

struct VideoGetCapsArgs {
  UINT type;
  void* info;
  void* data;
  UINT dataSize;
};

// A decode configuration as the DDI carries it: the encryption scheme by GUID.
struct VideoDecodeConfiguration {
  GUID decodeProfile;
  GUID bitstreamEncryption;
  UINT interlaceType;  // 0 progressive
};
static_assert(sizeof(VideoDecodeConfiguration) == 36);

struct VideoFormatAndColorSpace {
  DXGI_FORMAT format;
  DXGI_COLOR_SPACE_TYPE colorSpace;
};

struct VideoSizeRange {
  UINT maxWidth, maxHeight, minWidth, minHeight;
};

// Caps type 0.
struct VideoDecodeSupportData {
  UINT nodeIndex;
  VideoDecodeConfiguration configuration;
  UINT width;
  UINT height;
  DXGI_FORMAT decodeFormat;
  DXGI_RATIONAL frameRate;
  UINT bitRate;
  UINT supportFlags;
  UINT configurationFlags;
  UINT decodeTier;
};
static_assert(sizeof(VideoDecodeSupportData) == 76);

// Caps type 1.
struct VideoDecodeProfilesData {
  UINT nodeIndex;
  UINT profileCount;
  GUID* profiles;
};
static_assert(sizeof(VideoDecodeProfilesData) == 16);

// Caps type 2.
struct VideoDecodeFormatsData {
  UINT nodeIndex;
  VideoDecodeConfiguration configuration;
  UINT formatCount;
  DXGI_FORMAT* outputFormats;
};
static_assert(sizeof(VideoDecodeFormatsData) == 56);

// Caps type 3.
struct VideoDecodeConversionData {
  UINT nodeIndex;
  VideoDecodeConfiguration configuration;
  UINT width;
  UINT height;
  VideoFormatAndColorSpace decodeFormat;
  VideoFormatAndColorSpace outputFormat;
  DXGI_RATIONAL frameRate;
  UINT bitRate;
  UINT supportFlags;
  VideoSizeRange outputSizeRange;
  UINT scaleFlags;
};
static_assert(sizeof(VideoDecodeConversionData) == 100);

// Caps type 4.
struct VideoEncryptionSchemesData {
  UINT nodeIndex;
  GUID decodeProfile;
  UINT count;
  GUID* schemes;
};
static_assert(sizeof(VideoEncryptionSchemesData) == 32);

// A decoder heap's description (the create argument and caps type 8).
struct VideoDecoderHeapDesc {
  UINT nodeMask;
  VideoDecodeConfiguration configuration;
  UINT decodeWidth;
  UINT decodeHeight;
  DXGI_FORMAT format;
  DXGI_RATIONAL frameRate;
  UINT bitRate;
  UINT maxDecodePictureBufferCount;
};
static_assert(sizeof(VideoDecoderHeapDesc) == 68);

// Caps type 8.
struct VideoDecoderHeapSizeData {
  VideoDecoderHeapDesc desc;
  BOOL isProtected;
  UINT64 memoryPoolL0Size;
  UINT64 memoryPoolL1Size;
};
static_assert(sizeof(VideoDecoderHeapSizeData) == 88);

// Caps type 9.
struct VideoProcessorSizeData {
  UINT nodeMask;
  D3D12_VIDEO_PROCESS_OUTPUT_STREAM_DESC outputStream;
  UINT inputStreamCount;
  BOOL isProtected;
  const D3D12_VIDEO_PROCESS_INPUT_STREAM_DESC* inputStreams;
  UINT64 memoryPoolL0Size;
  UINT64 memoryPoolL1Size;
};
static_assert(sizeof(VideoProcessorSizeData) == 80);

// Caps types 11 and 12.
struct VideoDecodeFormatCountData {
  UINT nodeIndex;
  VideoDecodeConfiguration configuration;
  UINT formatCount;
};
static_assert(sizeof(VideoDecodeFormatCountData) == 44);
struct VideoEncryptionSchemeCountData {
  UINT nodeIndex;
  GUID decodeProfile;
  UINT count;
};
static_assert(sizeof(VideoEncryptionSchemeCountData) == 24);

// Caps type 28 (the other types of the decode and process areas have the
// shape of the published feature-data records).
struct VideoDecodeProtectedResourcesData {
  UINT nodeIndex;
  VideoDecodeConfiguration configuration;
  UINT supportFlags;
};
static_assert(sizeof(VideoDecodeProtectedResourcesData) == 44);

// The encoder-support record with its quality-versus-speed member (caps 45).
struct VideoEncoderSupportWithQualityData {
  D3D12_FEATURE_DATA_VIDEO_ENCODER_SUPPORT base;
  UINT maxQualityVsSpeed;
  UINT reserved[5];
};
static_assert(sizeof(VideoEncoderSupportWithQualityData) == 184);

// The rate-control parameters with their quality-versus-speed member (rate
// control flag 0x40).
struct VideoRateControlCqp1 {
  D3D12_VIDEO_ENCODER_RATE_CONTROL_CQP base;
  UINT qualityVsSpeed;
};
static_assert(sizeof(VideoRateControlCqp1) == 16);
struct VideoRateControlCbr1 {
  D3D12_VIDEO_ENCODER_RATE_CONTROL_CBR base;
  UINT qualityVsSpeed;
  UINT reserved;
};
static_assert(sizeof(VideoRateControlCbr1) == 56);
struct VideoRateControlVbr1 {
  D3D12_VIDEO_ENCODER_RATE_CONTROL_VBR base;
  UINT qualityVsSpeed;
  UINT reserved;
};
static_assert(sizeof(VideoRateControlVbr1) == 64);

// ---- Decoders, decoder heaps and processors ----------------------------------

struct CreateVideoDecoderArgs {
  UINT nodeMask;
  VideoDecodeConfiguration configuration;
  void* protectedSession;
};

struct CreateVideoDecoderHeapArgs {
  VideoDecoderHeapDesc desc;
  void* protectedSession;
};

struct CreateVideoProcessorArgs {
  UINT nodeMask;
  D3D12_VIDEO_PROCESS_OUTPUT_STREAM_DESC outputStream;
  UINT inputStreamCount;
  const D3D12_VIDEO_PROCESS_INPUT_STREAM_DESC* inputStreams;
  void* protectedSession;
};

// ---- Decode ------------------------------------------------------------------

enum VideoDecodeArgumentType : UINT {
  kDecodePictureParameters = 0,
  kDecodeInverseQuantizationMatrix = 1,
  kDecodeSliceControl = 2,
};
inline constexpr UINT kMaxDecodeFrameArguments = 10;

struct VideoDecodeFrameArgument {
  UINT type;
  UINT size;
  const void* data;
};

// Reference textures by index, their subresources and the heaps they were
// decoded with (each array may be absent).
struct VideoReferenceFrames {
  UINT numTexture2Ds;
  void* const* textures;
  const UINT* subresources;
  void* const* heaps;
};

struct VideoDecodeCompressedBitstream {
  void* buffer;
  UINT64 offset;
  UINT64 size;
};

// Empty when every member is zero.
struct VideoDecryptionArguments {
  UINT keyInfoSize;
  const void* keyInfo;
  UINT ivSize;
  const void* iv;
  UINT subSampleMappingCount;
  const void* subSampleMappings;
  UINT encryptedBlocks;
  UINT clearBlocks;
};

struct VideoDecodeInputArgs {
  UINT numFrameArguments;
  VideoDecodeFrameArgument frameArguments[kMaxDecodeFrameArguments];
  VideoReferenceFrames referenceFrames;
  VideoDecodeCompressedBitstream compressedBitstream;
  void* decoderHeap;
  VideoDecryptionArguments decryption;
};

struct VideoDecodeConversionArguments {
  BOOL enable;
  void* referenceTexture;
  UINT referenceSubresource;
  DXGI_COLOR_SPACE_TYPE outputColorSpace;
  DXGI_COLOR_SPACE_TYPE decodeColorSpace;
  UINT outputWidth;
  UINT outputHeight;
};

struct VideoDecodeHistogram {
  UINT64 offset;
  void* buffer;
};

struct VideoDecodeOutputArgs {
  void* outputTexture;
  UINT outputSubresource;
  VideoDecodeConversionArguments conversion;
  VideoDecodeHistogram histograms[4];
};

// ---- Process -----------------------------------------------------------------

struct VideoProcessReferenceSet {
  UINT numPastFrames;
  void* const* pastFrames;
  const UINT* pastSubresources;
  UINT numFutureFrames;
  void* const* futureFrames;
  const UINT* futureSubresources;
};

struct VideoProcessInputStream {
  void* texture;
  UINT subresource;
  VideoProcessReferenceSet referenceSet;
};

struct VideoProcessTransform {
  D3D12_RECT sourceRectangle;
  D3D12_RECT destinationRectangle;
  UINT orientation;
};

struct VideoProcessInputArgs {
  VideoProcessInputStream streams[2];
  VideoProcessTransform transform;
  UINT flags;
  D3D12_VIDEO_PROCESS_INPUT_STREAM_RATE rateInfo;
  INT filterLevels[32];
  D3D12_VIDEO_PROCESS_ALPHA_BLENDING alphaBlending;
  UINT fieldType;
};

struct VideoProcessOutputStream {
  void* texture;
  UINT subresource;
};

struct VideoProcessOutputArgs {
  VideoProcessOutputStream streams[2];
  D3D12_RECT targetRectangle;
};

// ---- Encode ------------------------------------------------------------------

struct VideoEncodeReferenceFrames {
  UINT numTexture2Ds;
  void* const* textures;
  const UINT* subresources;
};

struct VideoEncodePictureControl {
  UINT intraRefreshFrameIndex;
  UINT flags;
  D3D12_VIDEO_ENCODER_PICTURE_CONTROL_CODEC_DATA codecData;
  VideoEncodeReferenceFrames referenceFrames;
};

struct VideoEncodeFrameInputArgs {
  D3D12_VIDEO_ENCODER_SEQUENCE_CONTROL_DESC sequenceControl;
  VideoEncodePictureControl pictureControl;
  void* inputFrame;
  UINT inputFrameSubresource;
  UINT currentFrameBitstreamMetadataSize;
};

struct VideoBufferRegion {
  void* buffer;
  UINT64 offset;
};

struct VideoTextureRegion {
  void* texture;
  UINT subresource;
};

struct VideoEncodeFrameOutputArgs {
  VideoBufferRegion bitstream;  // offset: the frame's start in the buffer
  VideoTextureRegion reconstructedPicture;
  VideoBufferRegion metadata;
};

struct VideoResolveMetadataInputArgs {
  D3D12_VIDEO_ENCODER_CODEC codec;
  D3D12_VIDEO_ENCODER_PROFILE_DESC profile;
  DXGI_FORMAT inputFormat;
  D3D12_VIDEO_ENCODER_PICTURE_RESOLUTION_DESC resolution;
  VideoBufferRegion metadata;
};

struct VideoResolveMetadataOutputArgs {
  VideoBufferRegion resolved;
};

}  // namespace orq::ddi
