// What the video capability tables answer on scripted hosts: the probe's
// profiles, formats and feature version, the encoder's profiles, and the
// refusals of the capability queries and the creation entries.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/ddi/ddi-handlers.h"
#include "tests/ddi/video-fixture.h"

namespace orq::ddi::test {
namespace {

// Query types handed to caps() along with the matching data structure. Type and structure must be
// changed together, as the type decides how the driver reads the data.
constexpr UINT kCapsDecodeSupport = 0, kCapsProfiles = 1, kCapsFormats = 2, kCapsProfileCount = 10;
constexpr UINT kCapsFeatureArea = 19, kCapsEncoderCodec = 31, kCapsEncoderSupport = 41;

// One scripted host with the answers expected of it. The script is a function, so every start gets
// a fresh list of codec answers.
struct HostCase {
  const char* name;
  std::vector<VideoCodecAnswer> (*codecs)();
  std::uint32_t version;
  std::vector<std::size_t> rows;  // served decode rows, in table order
  std::uint32_t encodeProfiles;
  std::vector<std::uint32_t> decodeFormats;
};

// Asks for the same facts through the internal helpers and the public queries, so that the two
// views of one probe cannot drift apart.
TEST_F(VideoTest, CapabilityTablesFollowTheScriptedHost) {
  const HostCase cases[] = {
      {"H.264 and HEVC decode", decodeOnlyHost, 30, {0, 3, 4}, 0, {103, 104}},
      {"nothing", emptyHost, 0, {}, 0, {}},
      {"everything", fullHost, 30, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 3, {100, 101, 103, 104, 107, 108}},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.name);
    startVideo(c.codecs());
    EXPECT_EQ(nativeVideoFeatureVersion(device()), c.version);
    D3D12_FEATURE_DATA_VIDEO_DECODE_PROFILE_COUNT count = {};
    ASSERT_EQ(caps(kCapsProfileCount, count), S_OK);
    EXPECT_EQ(count.ProfileCount, c.rows.size());
    // One element more than the served rows, which leaves room for the oversized request below and
    // gives the empty host a valid array to offer.
    std::vector<GUID> guids(c.rows.size() + 1);
    VideoDecodeProfilesData profiles = {0, UINT(c.rows.size()), guids.data()};
    if (c.rows.empty()) {
      // With nothing served, even a request for a single profile is unsupported, not an invalid
      // argument.
      profiles.profileCount = 1;
      EXPECT_EQ(caps(kCapsProfiles, profiles), DXGI_ERROR_UNSUPPORTED);
    } else {
      ASSERT_EQ(caps(kCapsProfiles, profiles), S_OK);
      for (std::size_t i = 0; i < c.rows.size(); ++i)
        EXPECT_EQ(std::memcmp(&guids[i], &kDecodeProfiles[c.rows[i]].guid, sizeof(GUID)), 0) << i;
      // One more than served is refused after every served GUID is written.
      profiles.profileCount = UINT(c.rows.size() + 1);
      EXPECT_EQ(caps(kCapsProfiles, profiles), E_INVALIDARG);
    }
    // Tries served and unserved formats alike, so a format offered by mistake fails the test as
    // surely as a missing one.
    for (std::uint32_t format : {100u, 101u, 103u, 104u, 107u, 108u}) {
      const bool expected =
          std::find(c.decodeFormats.begin(), c.decodeFormats.end(), format) != c.decodeFormats.end();
      EXPECT_EQ(nativeDecodeFormat(device(), format), expected) << format;
    }
    EXPECT_EQ(encodeProfileMask(device()), c.encodeProfiles);
    // Any nonzero profile mask is enough for NV12 input, and for the codec and feature area
    // answers below.
    EXPECT_EQ(nativeEncodeFormat(device(), DXGI_FORMAT_NV12), c.encodeProfiles != 0);
    // IsSupported starts as TRUE, so on a host without encoding the driver has to write the FALSE
    // that is expected.
    D3D12_FEATURE_DATA_VIDEO_ENCODER_CODEC codec = {0, D3D12_VIDEO_ENCODER_CODEC_H264, TRUE};
    ASSERT_EQ(caps(kCapsEncoderCodec, codec), S_OK);
    EXPECT_EQ(codec.IsSupported, c.encodeProfiles != 0);
    D3D12_FEATURE_DATA_VIDEO_FEATURE_AREA_SUPPORT area = {};
    ASSERT_EQ(caps(kCapsFeatureArea, area), S_OK);
    EXPECT_EQ(area.VideoDecodeSupport, c.version != 0);
    EXPECT_EQ(area.VideoEncodeSupport, c.encodeProfiles != 0);
  }
}

TEST_F(VideoTest, ProbeAsksEachRowOnceAtTheProbeSizeAndKeepsItsAnswer) {
  startVideo(decodeOnlyHost());
  // Starting the device does not count toward the probe. It is the version query after this line
  // that has to send the codec questions.
  host->clearLog();
  ASSERT_EQ(nativeVideoFeatureVersion(device()), 30u);
  const auto queries = codecQueries();
  // Nine rows, the two with an alternative format asked twice when the
  // first answer is served (neither is here).
  ASSERT_EQ(queries.size(), 9u);
  VideoCodecDescription first;
  std::memcpy(&first, queries[0].request.data(), sizeof first);
  EXPECT_EQ(first.fourCC, kCodecAvc);
  EXPECT_EQ(first.width, 1920u);
  EXPECT_EQ(first.height, 1080u);
  EXPECT_EQ(first.frameRateNumerator, 30u);
  EXPECT_EQ(first.frameRateDenominator, 1u);
  EXPECT_EQ(queries[3].args[1], 0u);  // a decode query names no packet mode
  EXPECT_EQ(device().video.hevc, 1);  // the HEVC NV12 answer carried the extension bit
  // A second call must leave the count at nine: the probe's result is kept with the device, and
  // later queries read it there.
  nativeVideoFeatureVersion(device());
  EXPECT_EQ(codecQueries().size(), 9u);
}

// The build number given at device creation limits the version even on a host that serves
// everything: 90 gives no video at all, 94 gives 25 and 95 gives 30.
TEST_F(VideoTest, FeatureVersionFollowsTheNegotiatedBuild) {
  const struct {
    std::uint32_t build;
    std::uint32_t version;
  } builds[] = {{90, 0}, {94, 25}, {95, 30}};
  for (const auto& b : builds) {
    SCOPED_TRACE(b.build);
    // The device from SetUp was made with a fixed build, so it is taken down and host, harness and
    // device are set up again by hand. The host is scripted before the adapter opens.
    stop();
    host->scriptVideoCodecs(fullHost());
    host->setCapabilities(kVideoA, kB);
    harness = std::make_unique<sim::RuntimeHarness>();
    ASSERT_EQ(harness->open(&ddi::openAdapter), S_OK);
    ASSERT_EQ(harness->createDevice(b.build, runtimeDevice), S_OK);
    EXPECT_EQ(nativeVideoFeatureVersion(device()), b.version);
    EXPECT_EQ(nativeDecodeFormat(device(), DXGI_FORMAT_NV12), b.version != 0);
  }
}

TEST_F(VideoTest, AlternativeFormatMustBeServedToo) {
  // AV1 with NV12 but not P010: the row is not served at all, and the list
  // closes up without a gap.
  auto codecs = fullHost();
  // Format 104 is DXGI_FORMAT_P010. Removing this single answer leaves the AV1 row with its NV12
  // answer only.
  std::erase_if(codecs, [](const VideoCodecAnswer& c) { return c.fourCC == kCodecAv1 && c.format == 104; });
  startVideo(codecs);
  EXPECT_EQ(nativeVideoFeatureVersion(device()), 30u);
  // One bit per row: all nine rows would be 0x1FF, and losing row 8 leaves 0xFF. The other rows
  // are unaffected.
  EXPECT_EQ(device().video.decodeProfiles, 0xFFu);
}

TEST_F(VideoTest, DecodeSupportAsksTheHostWithTheRowsMask) {
  // The trailing 9s are there to be overwritten; a field the driver forgot would still read 9.
  VideoDecodeSupportData hevc422 = {0, configuration(5), 1920, 1080, DXGI_FORMAT_YUY2, {0, 0}, 0, 9, 9, 9};
  // Runs the probe ahead of time, so the single query counted below is the one made for this
  // support request.
  nativeVideoFeatureVersion(device());
  host->clearLog();
  ASSERT_EQ(caps(kCapsDecodeSupport, hevc422), S_OK);
  ASSERT_EQ(codecQueries().size(), 1u);
  VideoCodecDescription asked;
  std::memcpy(&asked, codecQueries()[0].request.data(), sizeof asked);
  // 107 is DXGI_FORMAT_YUY2, so the host is asked about the format in the request and not the
  // row's first one, Y210.
  EXPECT_EQ(asked.format, 107u);
  EXPECT_EQ(hevc422.supportFlags, 1u);
  EXPECT_EQ(hevc422.configurationFlags, 0u);
  EXPECT_EQ(hevc422.decodeTier, 2u);  // the HEVC extension flag

  VideoDecodeSupportData av1 = {0, configuration(8), 1920, 1080, DXGI_FORMAT_P010, {30, 1}, 0, 0, 0, 0};
  ASSERT_EQ(caps(kCapsDecodeSupport, av1), S_OK);
  EXPECT_EQ(av1.supportFlags, 1u);
  EXPECT_EQ(av1.configurationFlags, 2u);
  EXPECT_EQ(av1.decodeTier, 2u);

  // A format of another row reads as unsupported without a host call.
  VideoDecodeSupportData h264 = {0, configuration(0), 1920, 1080, DXGI_FORMAT_P010, {30, 1}, 0, 7, 7, 7};
  host->clearLog();
  ASSERT_EQ(caps(kCapsDecodeSupport, h264), S_OK);
  EXPECT_TRUE(codecQueries().empty());
  // The OR is zero only if all three fields are zero.
  EXPECT_EQ(h264.supportFlags | h264.configurationFlags | h264.decodeTier, 0u);

  DXGI_FORMAT formats[2] = {};
  // The count given must match the row's two formats, which come back in the table's order.
  VideoDecodeFormatsData list = {0, configuration(5), 2, formats};
  ASSERT_EQ(caps(kCapsFormats, list), S_OK);
  EXPECT_EQ(formats[0], DXGI_FORMAT_Y210);
  EXPECT_EQ(formats[1], DXGI_FORMAT_YUY2);
}

// The suggested profile and level are outputs reached through pointers. They start as Main and
// level 1, so the values expected later must have been written by the driver.
TEST_F(VideoTest, EncoderSupportSuggestsProfileAndLevel) {
  D3D12_VIDEO_ENCODER_PICTURE_RESOLUTION_DESC resolution = {1920, 1080};
  D3D12_VIDEO_ENCODER_CODEC_CONFIGURATION_H264 h264 = {
      D3D12_VIDEO_ENCODER_CODEC_CONFIGURATION_H264_FLAG_USE_ADAPTIVE_8x8_TRANSFORM, {}, {}};
  D3D12_VIDEO_ENCODER_SEQUENCE_GOP_STRUCTURE_H264 gop = {30, 1, 2, 4, 4};
  D3D12_VIDEO_ENCODER_RATE_CONTROL_CBR cbr = {0, 0, 0, 0, 4000000, 0, 0};
  D3D12_VIDEO_ENCODER_PROFILE_H264 profile = D3D12_VIDEO_ENCODER_PROFILE_H264_MAIN;
  D3D12_VIDEO_ENCODER_LEVELS_H264 level = D3D12_VIDEO_ENCODER_LEVELS_H264_1;
  D3D12_FEATURE_DATA_VIDEO_ENCODER_RESOLUTION_SUPPORT_LIMITS limits = {};
  D3D12_FEATURE_DATA_VIDEO_ENCODER_SUPPORT data = {};
  data.Codec = D3D12_VIDEO_ENCODER_CODEC_H264;
  data.InputFormat = DXGI_FORMAT_NV12;
  data.CodecConfiguration = {sizeof h264, {&h264}};
  data.CodecGopSequence = {sizeof gop, {&gop}};
  // The parameters are a union of pointers, and brace initialization sets its first member, the
  // CQP pointer. The cast puts the CBR structure there; the mode tells the reader which type it
  // really is.
  data.RateControl = {D3D12_VIDEO_ENCODER_RATE_CONTROL_MODE_CBR,
                      D3D12_VIDEO_ENCODER_RATE_CONTROL_FLAG_NONE,
                      {sizeof cbr, {reinterpret_cast<const D3D12_VIDEO_ENCODER_RATE_CONTROL_CQP*>(&cbr)}},
                      {30, 1}};
  data.ResolutionsListCount = 1;
  data.pResolutionList = &resolution;
  data.MaxReferenceFramesInDPB = 1;
  data.SuggestedProfile = {sizeof profile, {&profile}};
  data.SuggestedLevel = {sizeof level, {&level}};
  data.pResolutionDependentSupport = &limits;
  ASSERT_EQ(caps(kCapsEncoderSupport, data), S_OK);
  EXPECT_EQ(data.ValidationFlags, 0u);
  EXPECT_EQ(data.SupportFlags, 0x801u);
  EXPECT_EQ(profile, D3D12_VIDEO_ENCODER_PROFILE_H264_HIGH);
  // At 1920 by 1080 a frame has 120 * 68 = 8160 macroblocks, or 244800 a second at 30 frames.
  // H.264 level 4 allows 8192 and 245760, so it just fits.
  EXPECT_EQ(level, D3D12_VIDEO_ENCODER_LEVELS_H264_4);
  EXPECT_EQ(limits.SubregionBlockPixelsSize, 16u);

  // The same query again is answered from the device's cache.
  host->clearLog();
  // The first call has already changed the suggested profile and level in place, and the cached
  // answer must still be found in spite of that.
  ASSERT_EQ(caps(kCapsEncoderSupport, data), S_OK);
  EXPECT_TRUE(codecQueries().empty());
  // The query data points at cbr, so changing it here changes the request. A different bit rate
  // misses the cache and costs one host query.
  cbr.TargetBitRate = 5000000;
  ASSERT_EQ(caps(kCapsEncoderSupport, data), S_OK);
  EXPECT_EQ(codecQueries().size(), 1u);
}

// The configuration grows in steps of eight bytes, 44, 52, 60 and 68, as later fields come into
// use. The settings accumulate through the test, so each length includes the earlier ones.
TEST_F(VideoTest, EncoderConfigurationTravelsByItsLengthRule) {
  VideoEncoderConfiguration configuration;
  configuration.profileIdc = kAvcMain;
  EXPECT_EQ(encoderConfigurationBytes(configuration), 44u);
  configuration.optionFlags |= kEncodeOptionQpRange;
  EXPECT_EQ(encoderConfigurationBytes(configuration), 52u);
  configuration.optionFlags |= kEncodeOptionLong;
  EXPECT_EQ(encoderConfigurationBytes(configuration), 60u);
  configuration.initialFullness = 50.0f;
  EXPECT_EQ(encoderConfigurationBytes(configuration), 68u);

  // CBR with VBV sizes: bytes rounded up, the fullness in percent as f32.
  D3D12_VIDEO_ENCODER_RATE_CONTROL_CBR cbr = {0, 0, 0, 0, 1000000, 8000001, 4000000};
  const D3D12_VIDEO_ENCODER_RATE_CONTROL rc = {
      D3D12_VIDEO_ENCODER_RATE_CONTROL_MODE_CBR,
      D3D12_VIDEO_ENCODER_RATE_CONTROL_FLAG_ENABLE_VBV_SIZES,
      {sizeof cbr, {reinterpret_cast<const D3D12_VIDEO_ENCODER_RATE_CONTROL_CQP*>(&cbr)}},
      {30, 1}};
  VideoCodecDescription description = defaultEncodeDescription();
  VideoEncoderConfiguration mapped;
  ASSERT_TRUE(encoderRateControl(rc, description, mapped));
  EXPECT_EQ(mapped.vbvBytes, 1000001u);
  EXPECT_EQ(mapped.initialFullness, 49.999992f);
  EXPECT_EQ(mapped.rateControlMode, std::uint32_t(kRateCbr));
}

// Every refusal of the capability queries and the creation entries, with the
// HRESULT the runtime sees.
TEST_F(VideoTest, RefusalsAnswerTheirCodes) {
  D3D12_FEATURE_DATA_VIDEO_PROCESS_REFERENCE_INFO reference = {};
  // Serves as object memory and as any non-null pointer. It can be reused by all cases because
  // every creation in the table is refused.
  std::uint8_t large[256] = {};
  VideoDecodeProfilesData noArray = {0, 1, nullptr};
  VideoDecodeSupportData otherNode = {};
  otherNode.nodeIndex = 1;
  // A zeroed encryption GUID is not the same as kNoEncryption and is refused as an unsupported
  // configuration. The interlaced case uses the right GUID, so only its last field differs from a
  // served one.
  const VideoDecodeConfiguration nullEncryption = {kDecodeProfiles[0].guid, {}, 0};
  const VideoDecodeConfiguration interlaced = {kDecodeProfiles[0].guid, kNoEncryption, 1};
  // The calls run later, in the loop at the end, and capture by reference, so the locals above
  // must stay alive and unchanged until then.
  const struct {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT expected;
  } cases[] = {
      {"reference info of 40 bytes", [&] { return caps(7, reference, 40); }, E_INVALIDARG},
      {"type 44", [&] { return caps(44, large, 64); }, E_NOTIMPL},
      {"type 13", [&] { return caps(13, large, 64); }, E_NOTIMPL},
      {"profiles without an array", [&] { return caps(kCapsProfiles, noArray); }, E_INVALIDARG},
      {"decode support on node 1", [&] { return caps(kCapsDecodeSupport, otherNode); }, E_INVALIDARG},
      {"no data",
       [&] {
         const VideoGetCapsArgs args = {0, nullptr, nullptr, 76};
         return getVideoCaps(&device(), &args);
       },
       E_INVALIDARG},
      {"decoder without encryption GUID",
       [&] {
         const CreateVideoDecoderArgs args = {0, nullEncryption, nullptr};
         return createDecoder(&device(), &args, large);
       },
       DXGI_ERROR_UNSUPPORTED},
      {"interlaced decoder",
       [&] {
         const CreateVideoDecoderArgs args = {0, interlaced, nullptr};
         return createDecoder(&device(), &args, large);
       },
       DXGI_ERROR_UNSUPPORTED},
      {"decoder on node 2",
       [&] {
         const CreateVideoDecoderArgs args = {2, configuration(0), nullptr};
         return createDecoder(&device(), &args, large);
       },
       E_INVALIDARG},
      {"protected decoder",
       [&] {
         // A non-null protected session is enough for the refusal; what it points to plays no part
         // in the test.
         const CreateVideoDecoderArgs args = {0, configuration(0), large};
         return createDecoder(&device(), &args, large);
       },
       DXGI_ERROR_UNSUPPORTED},
      {"decoder heap of a foreign format",
       [&] {
         // The same mismatch of row 0 and P010 that the support query answers with S_OK and zeros.
         // Creating a heap for it has to fail instead.
         const CreateVideoDecoderHeapArgs args = {
             {0, configuration(0), 1920, 1080, DXGI_FORMAT_P010, {30, 1}, 0, 0}, nullptr};
         return createDecoderHeap(&device(), &args, large);
       },
       DXGI_ERROR_UNSUPPORTED},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
}

TEST_F(VideoTest, DecoderHeapKeepsItsReferenceSlotsAndDefaultRate) {
  nativeVideoFeatureVersion(device());
  host->clearLog();
  // The requested number of references is capped at 17: 20 becomes 17, while 4 stays 4.
  EXPECT_EQ((*decoderHeap(0, 1920, 1080, 0, 20))->referenceSlots, 17u);
  EXPECT_EQ((*decoderHeap(0, 1920, 1080, 0, 4))->referenceSlots, 4u);
  // Without a given count the heap takes the full 17 slots, and without a frame rate it takes
  // 30/1.
  VideoDecodeHeapState& heap = **decoderHeap(0, 1920, 1080);
  EXPECT_EQ(heap.referenceSlots, 17u);
  EXPECT_EQ(heap.description.frameRateNumerator, 30u);
  EXPECT_EQ(heap.description.frameRateDenominator, 1u);
  // One host query per heap. The three share profile and size, yet each creation asks again.
  EXPECT_EQ(codecQueries().size(), 3u);
  EXPECT_EQ(heap.session, 0u);  // opened by the first decode
}

}  // namespace
}  // namespace orq::ddi::test

namespace orq::ddi::test {
namespace {

// The RGB conversion needs the host's conversion bit; without it the YUV
// rule applies, which refuses an RGB output.
TEST_F(VideoTest, RgbProcessorNeedsTheHostsConversionBit) {
  // One NV12 stream of video-range BT.709, accepted at sizes from 2 by 2 up to 1920 by 1080. Only
  // the RGB output makes this a conversion to RGB.
  D3D12_VIDEO_PROCESS_INPUT_STREAM_DESC input = {};
  input.Format = DXGI_FORMAT_NV12;
  input.ColorSpace = DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709;
  input.FrameRate = {30, 1};
  input.SourceSizeRange = input.DestinationSizeRange = {1920, 1080, 2, 2};
  const CreateVideoProcessorArgs args = {
      0,
      {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709, {}, 0, {}, {30, 1}, FALSE},
      1,
      &input,
      nullptr};
  // The arguments stay identical across both rounds, so the different results come from the host's
  // script alone.
  for (const bool converts : {true, false}) {
    SCOPED_TRACE(converts);
    startVideo(converts ? fullHost() : decodeOnlyHost());
    VideoProcessor processor;
    EXPECT_EQ(createProcessor(&device(), &args, &processor), converts ? S_OK : DXGI_ERROR_UNSUPPORTED);
    // The processor's state is read only after a successful creation.
    if (converts) {
      EXPECT_EQ(processor.conversion, 1u);
    }
  }
}

TEST_F(VideoTest, ProtectedSessionsAreRefusedOnVideoLists) {
  CommandList* list = this->list();
  // A null session means no protection and is accepted without touching the list's result.
  setProtectedSession(list, nullptr);
  EXPECT_EQ(list->latchedResult, S_OK);
  // Any address will do here, since the refusal depends on the pointer being non-null.
  int session = 0;
  setProtectedSession(list, &session);
  EXPECT_EQ(list->latchedResult, DXGI_ERROR_UNSUPPORTED);
  // The refusal is latched on the list and reported exactly once; the earlier null call must not
  // have added an entry.
  EXPECT_EQ(listErrors(), std::vector<HRESULT>{DXGI_ERROR_UNSUPPORTED});
}

}  // namespace
}  // namespace orq::ddi::test
