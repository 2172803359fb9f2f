// A device on a simulated host whose codec service a test scripts: three
// hosts (H.264 and HEVC decode without encode, nothing, everything the probes
// ask for), and the video objects and textures the tests decode with.
#pragma once

#include <vector>

#include "driver/ddi/ddi-video-encode.h"
#include "protocol/video-records.h"
#include "tests/ddi/recording-fixture.h"

namespace orq::ddi::test {

using sim::VideoCodecAnswer;

inline constexpr std::uint64_t kVideoA = kA | (1ull << 63);

inline std::vector<VideoCodecAnswer> decodeOnlyHost() {
  return {{0, kCodecAvc, DXGI_FORMAT_NV12, 0, kVideoCapabilityDecode, 0},
          {0, kCodecHevc, DXGI_FORMAT_NV12, 0, 0x31, 0},
          {0, kCodecHevc, DXGI_FORMAT_P010, 0, 0x11, 0}};
}
inline std::vector<VideoCodecAnswer> emptyHost() {
  return {};
}
// Every decode row, both processing conversions, and H.264 encoding of both
// profiles with a heap size.
inline std::vector<VideoCodecAnswer> fullHost() {
  constexpr std::uint64_t kProcessing = kVideoCapabilityRgbProcessing | kVideoCapabilityYuvProcessing;
  std::vector<VideoCodecAnswer> codecs = {
      {0, kCodecAvc, DXGI_FORMAT_NV12, 0, 0x1 | kProcessing, 0},
      {0, kCodecVp9, DXGI_FORMAT_NV12, 0, 0x3, 0},
      {0, kCodecVp9, DXGI_FORMAT_P010, 0, 0x3, 0},
      {0, kCodecAv1, DXGI_FORMAT_NV12, 0, 0x401, 0},
      {0, kCodecAv1, DXGI_FORMAT_P010, 0, 0x401, 0},
      {1, kCodecAvc, DXGI_FORMAT_NV12, 0, kVideoCapabilityEncode, 0x20000},
  };
  for (std::uint32_t format : {103u, 104u, 108u, 107u, 100u, 101u})
    codecs.push_back({0, kCodecHevc, format, 0, 0x71, 0});
  return codecs;
}

inline constexpr std::uint32_t kSide = 64;

// The arguments of an H.264 frame at 4 Mbit/s of kSide pixels square.
struct EncodeInputs {
  D3D12_VIDEO_ENCODER_PICTURE_CONTROL_CODEC_DATA_H264 pic = {};
  D3D12_VIDEO_ENCODER_SEQUENCE_GOP_STRUCTURE_H264 gop = {30, 1, 2, 0, 0};
  D3D12_VIDEO_ENCODER_RATE_CONTROL_CBR cbr = {0, 0, 0, 0, 4000000, 0, 0};
  D3D12_VIDEO_ENCODER_REFERENCE_PICTURE_DESCRIPTOR_H264 descriptor = {0, FALSE, 0, 0, 0, 0};
  UINT list0 = 0;
  std::vector<void*> textures;
  VideoEncodeFrameInputArgs input = {};
  VideoEncodeFrameOutputArgs output = {};

  // An IDR frame, or a P frame predicted from the picture given.
  void frame(Resource* picture, Resource* previous) {
    pic.FrameType = previous ? D3D12_VIDEO_ENCODER_FRAME_TYPE_H264_P_FRAME
                             : D3D12_VIDEO_ENCODER_FRAME_TYPE_H264_IDR_FRAME;
    pic.PictureOrderCountNumber = previous ? 2 : 0;
    pic.FrameDecodingOrderNumber = previous ? 1 : 0;
    pic.List0ReferenceFramesCount = previous ? 1 : 0;
    pic.pList0ReferenceFrames = previous ? &list0 : nullptr;
    pic.ReferenceFramesReconPictureDescriptorsCount = previous ? 1 : 0;
    pic.pReferenceFramesReconPictureDescriptors = previous ? &descriptor : nullptr;
    textures = previous ? std::vector<void*>{previous} : std::vector<void*>{};
    input.sequenceControl.RateControl = {
        D3D12_VIDEO_ENCODER_RATE_CONTROL_MODE_CBR,
        D3D12_VIDEO_ENCODER_RATE_CONTROL_FLAG_NONE,
        {sizeof cbr, {reinterpret_cast<const D3D12_VIDEO_ENCODER_RATE_CONTROL_CQP*>(&cbr)}},
        {30, 1}};
    input.sequenceControl.PictureTargetResolution = {kSide, kSide};
    input.sequenceControl.CodecGopSequence = {sizeof gop, {&gop}};
    input.pictureControl.flags = D3D12_VIDEO_ENCODER_PICTURE_CONTROL_FLAG_USED_AS_REFERENCE_PICTURE;
    input.pictureControl.codecData = {sizeof pic, {&pic}};
    input.pictureControl.referenceFrames = {UINT(textures.size()),
                                            textures.empty() ? nullptr : textures.data(), nullptr};
    input.inputFrame = picture;
  }
};

// A processor of one NV12 stream of kSide pixels square at 30 frames a
// second, into the output format and colour space given.
struct ProcessorDescription {
  ProcessorDescription(DXGI_FORMAT format, DXGI_COLOR_SPACE_TYPE space) {
    input.Format = DXGI_FORMAT_NV12;
    input.ColorSpace = DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709;
    input.FrameRate = {30, 1};
    input.SourceSizeRange = input.DestinationSizeRange = {kSide, kSide, 2, 2};
    args = {0, {format, space, {}, 0, {}, {30, 1}, FALSE}, 1, &input, nullptr};
  }
  ProcessorDescription(const ProcessorDescription&) = delete;
  ProcessorDescription& operator=(const ProcessorDescription&) = delete;

  D3D12_VIDEO_PROCESS_INPUT_STREAM_DESC input = {};
  CreateVideoProcessorArgs args = {};
};

// An H.264 High-profile encoder with CABAC and its heap of one kSide
// resolution at level 4.
struct EncoderDescriptions {
  EncoderDescriptions() = default;
  EncoderDescriptions(const EncoderDescriptions&) = delete;
  EncoderDescriptions& operator=(const EncoderDescriptions&) = delete;

  D3D12_VIDEO_ENCODER_PROFILE_H264 profile = D3D12_VIDEO_ENCODER_PROFILE_H264_HIGH;
  D3D12_VIDEO_ENCODER_CODEC_CONFIGURATION_H264 h264 = {
      D3D12_VIDEO_ENCODER_CODEC_CONFIGURATION_H264_FLAG_ENABLE_CABAC_ENCODING, {}, {}};
  const D3D12_VIDEO_ENCODER_DESC encoder = {0,
                                            {},
                                            D3D12_VIDEO_ENCODER_CODEC_H264,
                                            {sizeof profile, {&profile}},
                                            DXGI_FORMAT_NV12,
                                            {sizeof h264, {&h264}},
                                            {}};
  const D3D12_VIDEO_ENCODER_PICTURE_RESOLUTION_DESC resolution = {kSide, kSide};
  D3D12_VIDEO_ENCODER_LEVELS_H264 level = D3D12_VIDEO_ENCODER_LEVELS_H264_4;
  const D3D12_VIDEO_ENCODER_HEAP_DESC heap = {
      0, {},         D3D12_VIDEO_ENCODER_CODEC_H264, {sizeof profile, {&profile}}, {sizeof level, {&level}},
      1, &resolution};
};

class VideoTest : public RecordingTest {
 public:
  void SetUp() override {
    sim::HostServiceTest::SetUp();
    resetDescriptors();
    startVideo(fullHost());
  }
  // A fresh device on a host serving these codecs.
  void startVideo(std::vector<VideoCodecAnswer> codecs) {
    stop();
    host->scriptVideoCodecs(std::move(codecs));
    start(kVideoA, kB);
  }

  // Caps of a type through the video caps entry.
  template <class Data>
  HRESULT caps(UINT type, Data& data, UINT size = sizeof(Data)) {
    const VideoGetCapsArgs args = {type, nullptr, &data, size};
    return getVideoCaps(&device(), &args);
  }

  static VideoDecodeConfiguration configuration(std::size_t row) {
    return {kDecodeProfiles[row].guid, kNoEncryption, 0};
  }

  VideoDecoderObject* decoder(std::size_t row, HRESULT expected = S_OK) {
    const CreateVideoDecoderArgs args = {0, configuration(row), nullptr};
    void* memory = harness->allocateObject(decoderSize(&device(), &args));
    EXPECT_EQ(createDecoder(&device(), &args, memory), expected);
    if (expected != S_OK) return nullptr;
    return track<VideoDecoderObject>(memory, [this](VideoDecoderObject* d) { destroyDecoder(&device(), d); });
  }
  VideoDecodeHeapObject* decoderHeap(std::size_t row, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t format = 0, std::uint32_t buffers = 0) {
    const VideoDecoderHeapDesc desc = {0,
                                       configuration(row),
                                       width,
                                       height,
                                       DXGI_FORMAT(format ? format : kDecodeProfiles[row].format),
                                       {0, 0},
                                       0,
                                       buffers};
    const CreateVideoDecoderHeapArgs args = {desc, nullptr};
    void* memory = harness->allocateObject(decoderHeapSize(&device(), &args));
    EXPECT_EQ(createDecoderHeap(&device(), &args, memory), S_OK);
    return track<VideoDecodeHeapObject>(
        memory, [this](VideoDecodeHeapObject* h) { destroyDecoderHeap(&device(), h); });
  }

  // A host-backed 2D texture of one slice and one sample.
  Resource* surface(std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint16_t mips = 1) {
    Resource* r = resource(kDimensionTexture2D, 0x100000, format);
    r->description.width = width;
    r->description.height = height;
    r->description.depthOrArraySize = 1;
    r->description.sampleCount = 1;
    r->description.mipLevels = mips;
    return r;
  }

  // The host's codec queries so far, and the codec sessions it holds.
  std::vector<HostService::LoggedCall> codecQueries() const { return host->calls(0x1002C); }
  std::vector<HostService::LoggedCall> sessionOpens() const { return host->calls(0x1002D); }
};

}  // namespace orq::ddi::test
