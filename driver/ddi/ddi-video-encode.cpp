// The encoder configuration and its mapping from the D3D12 descriptions, the
// host support query with its one-entry cache, the encode probe, the level
// suggestion, and the encoder capability queries. What the caps promise is
// what creation and recording accept, because all three map through here.
#include <algorithm>
#include <cstring>

#include "driver/ddi/ddi-video-encode.h"
#include "protocol/video-records.h"

namespace orq::ddi {
namespace {

// H.264 QP for 8-bit video runs from 0 to 51. constantQp and rateBounds test just the upper end,
// because the values arrive unsigned.
constexpr std::uint32_t kMaxQp = 51;
// This is 8 * 0xFFFFFFFF, the largest capacity in bits whose byte count, rounded up, still fits
// the 32-bit vbvBytes field.
constexpr std::uint64_t kMaxVbvBits = 0x7FFFFFFF8ull;
// Both ends are inclusive and shared by encodableResolution and the output-resolution query, so
// the advertised limits and the accepted sizes move together.
constexpr std::uint32_t kMinEncodeWidth = 64, kMaxEncodeWidth = 4096;
constexpr std::uint32_t kMinEncodeHeight = 64, kMaxEncodeHeight = 2160;
// Used as an exclusive bound on the D3D12 profile value, and as the number of bits runEncodeProbe
// can set in the masks. Raising it also needs a new case in profileIdc, which maps everything but
// High to Main.
constexpr std::uint32_t kH264Profiles = 2;   // Main, High
// Index of the last row in kAvcLevels, not a count: the search in suggestEncoderLevel runs up to
// and including it. It must change together with the table.
constexpr std::uint32_t kHighestLevel = 16;  // 5.2

// Rate-control flags the mapping reads.
constexpr UINT kRateQpRange = D3D12_VIDEO_ENCODER_RATE_CONTROL_FLAG_ENABLE_QP_RANGE;
constexpr UINT kRateVbvSizes = D3D12_VIDEO_ENCODER_RATE_CONTROL_FLAG_ENABLE_VBV_SIZES;
// Selects the longer rate-control structures that end in a quality-versus-speed value. The next
// flag is refused unless this one is set too, since the short structures have no such value.
constexpr UINT kRateExtension1 = 0x40;
constexpr UINT kRateQualityVsSpeed = 0x80;

// One row of H.264 Table A-1.
struct AvcLevel {
  std::uint32_t levelIdc;
  // maxMbps is in macroblocks per second, maxFs and maxDpbMbs are in macroblocks. maxBr and maxCpb
  // are in units of 1000 bits for Main and 1250 bits for High, which suggestEncoderLevel applies
  // as a factor.
  std::uint32_t maxMbps, maxFs, maxDpbMbs, maxBr, maxCpb;
};
// Row order is part of the interface: the row index is cast straight to
// D3D12_VIDEO_ENCODER_LEVELS_H264. That is why level 1b, with levelIdc 9, sits second, after level
// 1. Index 0 is level 1, 11 is level 4 and 16 is level 5.2. The rows also rise in capacity, so the
// first one that fits is the lowest level.
constexpr AvcLevel kAvcLevels[] = {
    {10, 1485, 99, 396, 64, 175},
    {9, 1485, 99, 396, 128, 350},
    {11, 3000, 396, 900, 192, 500},
    {12, 6000, 396, 2376, 384, 1000},
    {13, 11880, 396, 2376, 768, 2000},
    {20, 11880, 396, 2376, 2000, 2000},
    {21, 19800, 792, 4752, 4000, 4000},
    {22, 20250, 1620, 8100, 4000, 4000},
    {30, 40500, 1620, 8100, 10000, 10000},
    {31, 108000, 3600, 18000, 14000, 14000},
    {32, 216000, 5120, 20480, 20000, 20000},
    {40, 245760, 8192, 32768, 20000, 25000},
    {41, 245760, 8192, 32768, 50000, 62500},
    {42, 522240, 8704, 34816, 50000, 62500},
    {50, 589824, 22080, 110400, 135000, 135000},
    {51, 983040, 36864, 184320, 240000, 240000},
    {52, 2073600, 36864, 184320, 240000, 240000},
};

// Both bounds are inclusive. Evenness matters because NV12 stores chroma at half the width and
// height: 1080 passes, 1081 does not.
bool evenWithin(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
  return value >= low && value <= high && value % 2 == 0;
}
bool encodableResolution(const D3D12_VIDEO_ENCODER_PICTURE_RESOLUTION_DESC& r) {
  return evenWithin(r.Width, kMinEncodeWidth, kMaxEncodeWidth) &&
         evenWithin(r.Height, kMinEncodeHeight, kMaxEncodeHeight);
}

// The H.264 profile a profile description names: 0 Main, 1 High, or -1.
int avcProfile(const D3D12_VIDEO_ENCODER_PROFILE_DESC& profile) {
  // DataSize is compared first because it is the evidence that the union really holds an H.264
  // profile pointer; the pointer is read only after both tests.
  if (profile.DataSize != sizeof(D3D12_VIDEO_ENCODER_PROFILE_H264) || !profile.pH264Profile) return -1;
  const UINT value = *profile.pH264Profile;
  // The result doubles as a bit number in the profile masks, so callers must rule out -1 before
  // shifting by it.
  return value < kH264Profiles ? int(value) : -1;
}

// Any value other than High, -1 included, comes out as Main, so the profile has to be validated
// before this call.
std::uint32_t profileIdc(int profile) {
  return profile == D3D12_VIDEO_ENCODER_PROFILE_H264_HIGH ? kAvcHigh : kAvcMain;
}

// A default configuration of that profile (0 Main, 1 High).
VideoEncoderConfiguration defaultConfiguration(int profile) {
  // Apart from the profile, the fields keep the initial values of VideoEncoderConfiguration. The
  // mapping functions then overwrite just what the request names.
  VideoEncoderConfiguration configuration;
  configuration.profileIdc = profileIdc(profile);
  return configuration;
}

bool sameBytes(const void* a, const void* b, std::size_t n) {
  return std::memcmp(a, b, n) == 0;
}

// Quality versus speed of the extended rate-control forms: 0 or 1, kept as
// 0 or 100.
bool takeQualityVsSpeed(UINT flags, UINT value, VideoEncoderConfiguration& configuration) {
  // Without the flag the caller's value is ignored, even an out-of-range one, and the
  // configuration stays as it was.
  if (!(flags & kRateQualityVsSpeed)) return true;
  if (value > 1) return false;
  configuration.qualityVsSpeed = value * 100;
  // The option bit is set for 0 as well as for 1, so an explicit 0 remains distinct from a request
  // that never mentioned the setting.
  configuration.optionFlags |= kEncodeOptionQualityVsSpeed;
  return true;
}

// Maps fixed-QP rate control. QP range and VBV flags are refused here, as they have no meaning
// without a rate controller. A false return can come after quality-versus-speed has already been
// stored, so the outputs must then be dropped.
bool constantQp(const D3D12_VIDEO_ENCODER_RATE_CONTROL& rc, VideoCodecDescription& description,
                VideoEncoderConfiguration& configuration) {
  if (rc.Flags & ~(kRateExtension1 | kRateQualityVsSpeed)) return false;
  const bool extended = rc.Flags & kRateExtension1;
  // The size must match the form chosen by the flag exactly; a long structure without the
  // extension flag is refused, and so is a short one with it.
  const UINT size = extended ? sizeof(VideoRateControlCqp1) : sizeof(D3D12_VIDEO_ENCODER_RATE_CONTROL_CQP);
  if (rc.ConfigParams.DataSize != size || !rc.ConfigParams.pConfiguration_CQP) return false;
  if (!extended && (rc.Flags & kRateQualityVsSpeed)) return false;
  // The extended structure is read through the same pointer, which relies on it beginning with the
  // plain CQP fields. The size test above has to come first, because the cast below reads past the
  // end of the plain form.
  const D3D12_VIDEO_ENCODER_RATE_CONTROL_CQP& qp = *rc.ConfigParams.pConfiguration_CQP;
  if (extended &&
      !takeQualityVsSpeed(rc.Flags, reinterpret_cast<const VideoRateControlCqp1*>(&qp)->qualityVsSpeed,
                          configuration))
    return false;
  // The QP for bidirectional frames is not read; encoderSupport rejects group structures with a
  // PPicturePeriod above 1, so no such frames are expected.
  const UINT intra = qp.ConstantQP_FullIntracodedFrame,
             predicted = qp.ConstantQP_InterPredictedFrame_PrevRefOnly;
  if (intra > kMaxQp || predicted > kMaxQp) return false;
  // A zero bit rate also makes the bit-rate test in suggestEncoderLevel pass on any row, leaving
  // frame size, frame rate and reference storage to decide the level.
  description.bitRate = 0;
  configuration.rateControlMode = kRateConstantQp;
  configuration.optionFlags |= kEncodeOptionConstantQp;
  configuration.intraQp = intra;
  // encoderConfigurationBytes takes -1 in predictedQp to mean no separate value. QPs of 25 and 25
  // therefore leave the field alone and allow a shorter record, while 25 and 28 store 28 and force
  // the full one.
  if (predicted != intra) configuration.predictedQp = std::int32_t(predicted);
  return true;
}

// The shared tail of CBR and VBR: QP range and VBV sizes.
bool rateBounds(UINT flags, UINT minQp, UINT maxQp, UINT64 capacity, UINT64 fullness,
                VideoEncoderConfiguration& configuration) {
  if (flags & kRateVbvSizes) {
    // Refusing a zero capacity also protects the division below. Fullness may equal the capacity,
    // which gives 100 percent.
    if (capacity < 1 || capacity > kMaxVbvBits || fullness > capacity) return false;
    // Rounds up so that the buffer is never smaller than requested: 1000001 bits become 125001
    // bytes.
    configuration.vbvBytes = std::uint32_t((capacity + 7) / 8);
    // Fullness travels as a percentage of capacity: 3000000 of 4000000 bits gives 75. A result of
    // exactly 90 equals the value encoderConfigurationBytes treats as the default, so it does not
    // lengthen the record.
    configuration.initialFullness = float(double(fullness) * 100.0 / double(capacity));
    configuration.optionFlags |= kEncodeOptionVbv;
  }
  if (flags & kRateQpRange) {
    // Equal bounds are allowed and pin the QP to one value. The lower bound needs no limit of its
    // own, since it may not exceed the upper one.
    if (minQp > maxQp || maxQp > kMaxQp) return false;
    configuration.minQp = minQp;
    configuration.maxQp = maxQp;
    configuration.optionFlags |= kEncodeOptionQpRange;
  }
  return true;
}

// Maps CBR and VBR, which share their flag rules and the rateBounds tail but differ in structure
// and bit-rate fields. The mode must already be one of the two, because anything that is not CBR
// is read as VBR.
bool bitRates(const D3D12_VIDEO_ENCODER_RATE_CONTROL& rc, VideoCodecDescription& description,
              VideoEncoderConfiguration& configuration) {
  constexpr UINT allowed = kRateQpRange | kRateVbvSizes | kRateExtension1 | kRateQualityVsSpeed;
  if (rc.Flags & ~allowed) return false;
  const bool extended = rc.Flags & kRateExtension1;
  if (!extended && (rc.Flags & kRateQualityVsSpeed)) return false;
  const bool cbr = rc.Mode == D3D12_VIDEO_ENCODER_RATE_CONTROL_MODE_CBR;
  const UINT size =
      cbr ? (extended ? sizeof(VideoRateControlCbr1) : sizeof(D3D12_VIDEO_ENCODER_RATE_CONTROL_CBR))
          : (extended ? sizeof(VideoRateControlVbr1) : sizeof(D3D12_VIDEO_ENCODER_RATE_CONTROL_VBR));
  // The configuration pointers share a union, so this one null test covers the VBR pointer as
  // well.
  if (rc.ConfigParams.DataSize != size || !rc.ConfigParams.pConfiguration_CBR) return false;
  if (cbr) {
    const auto& p = *rc.ConfigParams.pConfiguration_CBR;
    if (extended &&
        !takeQualityVsSpeed(rc.Flags, reinterpret_cast<const VideoRateControlCbr1*>(&p)->qualityVsSpeed,
                            configuration))
      return false;
    // The D3D12 field is 64 bits wide but the description holds 32, so larger rates are refused
    // rather than truncated.
    if (p.TargetBitRate < 1 || p.TargetBitRate > 0xFFFFFFFFull) return false;
    description.bitRate = std::uint32_t(p.TargetBitRate);
    configuration.rateControlMode = kRateCbr;
    return rateBounds(rc.Flags, p.MinQP, p.MaxQP, p.VBVCapacity, p.InitialVBVFullness, configuration);
  }
  const auto& p = *rc.ConfigParams.pConfiguration_VBR;
  if (extended &&
      !takeQualityVsSpeed(rc.Flags, reinterpret_cast<const VideoRateControlVbr1*>(&p)->qualityVsSpeed,
                          configuration))
    return false;
  if (p.TargetAvgBitRate < 1 || p.TargetAvgBitRate > 0xFFFFFFFFull) return false;
  // A peak of 0 means that no peak was given. Otherwise it must be at least the average: 4000000
  // with a peak of 4000000 passes, with 3999999 it does not.
  if (p.PeakBitRate && (p.PeakBitRate < p.TargetAvgBitRate || p.PeakBitRate > 0xFFFFFFFFull)) return false;
  description.bitRate = std::uint32_t(p.TargetAvgBitRate);
  // Whether a peak is present picks the mode sent to the host. When it is, suggestEncoderLevel
  // sizes the level by the peak instead of the average.
  configuration.rateControlMode = p.PeakBitRate ? kRateVbrPeak : kRateVbr;
  if (p.PeakBitRate) {
    configuration.peakBitRate = std::uint32_t(p.PeakBitRate);
    configuration.optionFlags |= kEncodeOptionPeak;
  }
  return rateBounds(rc.Flags, p.MinQP, p.MaxQP, p.VBVCapacity, p.InitialVBVFullness, configuration);
}

// Fills the profile and quality masks by asking the host about a default 1080p stream per profile.
// It runs inside the call_once of encodeProfileMask, so it must go through supportsEncoder
// directly: supportsProfile would re-enter the same call_once and deadlock.
void runEncodeProbe(Device& device) {
  if (!nativeVideoFeatureVersion(device)) return;
  for (int profile = 0; profile < int(kH264Profiles); ++profile) {
    const VideoCodecDescription description = defaultEncodeDescription();
    VideoEncoderConfiguration configuration = defaultConfiguration(profile);
    if (!supportsEncoder(device, description, configuration)) continue;
    // Bit 0 stands for Main and bit 1 for High, so a mask of 3 means both. The bit is set before
    // the quality trials, whose failure does not take the profile away.
    device.video.encodeProfiles |= 1u << profile;
    configuration.optionFlags |= kEncodeOptionQualityVsSpeed;
    if (!supportsEncoder(device, description, configuration)) continue;
    configuration.qualityVsSpeed = 100;
    // The quality bit needs the host to accept the option twice, once with the default value and
    // once with 100, the larger of the two values takeQualityVsSpeed can produce.
    if (supportsEncoder(device, description, configuration)) device.video.qualityVsSpeedMask |= 1u << profile;
  }
}

}  // namespace

VideoCodecDescription defaultEncodeDescription() {
  // The starting point for probes and requests alike: NV12, 1920 by 1080, 30/1 frames per second,
  // 4000000 bits per second. Callers replace the fields their request names.
  return {1, kCodecAvc, DXGI_FORMAT_NV12, 1920, 1080, 30, 1, 4000000};
}

// Returns how much of the record to send, as a prefix that ends after the last field in use. The
// tests run from the longest form to the shortest, because a configuration can need several and
// the longest must win. A QP range alone stops at fixedWords; adding a VBV fullness of 75 percent
// sends the whole record. Any new field has to be reflected here, or its value is cut off before
// it reaches the host.
std::uint32_t encoderConfigurationBytes(const VideoEncoderConfiguration& configuration) {
  if (configuration.initialFullness != 90.0f || configuration.predictedQp != -1) return sizeof configuration;
  if (configuration.optionFlags & kEncodeOptionLong)
    return offsetof(VideoEncoderConfiguration, initialFullness);
  if (configuration.optionFlags & kEncodeOptionQpRange)
    return offsetof(VideoEncoderConfiguration, fixedWords);
  return offsetof(VideoEncoderConfiguration, minQp);
}

bool encoderDescription(UINT codec, const D3D12_VIDEO_ENCODER_PROFILE_DESC& profile, std::uint32_t format,
                        VideoCodecDescription& description, VideoEncoderConfiguration& configuration) {
  // Format 0 means unspecified and is accepted; the default description then supplies NV12.
  if (codec != D3D12_VIDEO_ENCODER_CODEC_H264 || (format != 0 && format != DXGI_FORMAT_NV12)) return false;
  const int avc = avcProfile(profile);
  if (avc < 0) return false;
  // Both outputs are replaced as a whole, so this must run before encoderConfiguration and
  // encoderRateControl, which add to them. On a false return neither has been touched.
  description = defaultEncodeDescription();
  configuration = defaultConfiguration(avc);
  return true;
}

// Checks the H.264 tool choices and stores the entropy coder. profileIdc has to be set beforehand,
// because it decides which flags are allowed.
bool encoderConfiguration(UINT codec, const D3D12_VIDEO_ENCODER_CODEC_CONFIGURATION& codecConfiguration,
                          VideoEncoderConfiguration& configuration) {
  if (codec != D3D12_VIDEO_ENCODER_CODEC_H264) return false;
  if (codecConfiguration.DataSize != sizeof(D3D12_VIDEO_ENCODER_CODEC_CONFIGURATION_H264) ||
      !codecConfiguration.pH264Config)
    return false;
  const D3D12_VIDEO_ENCODER_CODEC_CONFIGURATION_H264& h264 = *codecConfiguration.pH264Config;
  // Direct mode and deblocking settings have no place in the configuration as mapped here, so
  // anything but their zero value is refused instead of being silently dropped.
  if (h264.DirectModeConfig != 0 || h264.DisableDeblockingFilterConfig != 0) return false;
  UINT allowed = D3D12_VIDEO_ENCODER_CODEC_CONFIGURATION_H264_FLAG_ENABLE_CABAC_ENCODING;
  // The 8x8 transform belongs to the High profile in H.264, so asking for it with Main fails. For
  // High the flag is merely accepted; nothing is stored for it.
  if (configuration.profileIdc == kAvcHigh)
    allowed |= D3D12_VIDEO_ENCODER_CODEC_CONFIGURATION_H264_FLAG_USE_ADAPTIVE_8x8_TRANSFORM;
  if (h264.ConfigurationFlags & ~allowed) return false;
  configuration.entropyCoding =
      (h264.ConfigurationFlags & D3D12_VIDEO_ENCODER_CODEC_CONFIGURATION_H264_FLAG_ENABLE_CABAC_ENCODING) ? 1
                                                                                                          : 0;
  // Set for both results, so that a request without CABAC is passed on as an explicit choice.
  configuration.optionFlags |= kEncodeOptionEntropy;
  return true;
}

// Fills in the frame rate and then hands over to the mapper for the mode. On failure the
// description and configuration may be partly written, so callers must not go on to use them.
bool encoderRateControl(const D3D12_VIDEO_ENCODER_RATE_CONTROL& rc, VideoCodecDescription& description,
                        VideoEncoderConfiguration& configuration) {
  if (rc.TargetFrameRate.Numerator == 0 || rc.TargetFrameRate.Denominator == 0) return false;
  description.frameRateNumerator = rc.TargetFrameRate.Numerator;
  description.frameRateDenominator = rc.TargetFrameRate.Denominator;
  switch (rc.Mode) {
    case D3D12_VIDEO_ENCODER_RATE_CONTROL_MODE_CQP:
      return constantQp(rc, description, configuration);
    case D3D12_VIDEO_ENCODER_RATE_CONTROL_MODE_CBR:
    case D3D12_VIDEO_ENCODER_RATE_CONTROL_MODE_VBR:
      return bitRates(rc, description, configuration);
    default:
      return false;
  }
}

// Asks the host whether it can encode this exact pair, remembering the last accepted one. The
// mutex is held across the host call, so concurrent callers wait, and the two cached halves always
// belong together.
bool supportsEncoder(Device& device, const VideoCodecDescription& description,
                     const VideoEncoderConfiguration& configuration) {
  VideoState& video = device.video;
  std::lock_guard lock(video.encoderMutex);
  // The comparison is by raw bytes over the full structures, including fields that
  // encoderConfigurationBytes would leave out. A mismatch there costs another host query, not a
  // wrong answer.
  if (sameBytes(&description, &video.cachedEncoderDescription, sizeof description) &&
      sameBytes(&configuration, &video.cachedEncoderConfiguration, sizeof configuration))
    return true;
  bool supported = false;
  const HRESULT result =
      device.transport.queryVideoCodec(description, supported, kVideoCapabilityEncode, nullptr,
                                       &configuration, encoderConfigurationBytes(configuration), nullptr);
  // A failed call and a plain refusal both read as unsupported. Neither is cached, so the next
  // caller asks again and a passing transport failure does not stick.
  if (FAILED(result) || !supported) return false;
  video.cachedEncoderDescription = description;
  video.cachedEncoderConfiguration = configuration;
  return true;
}

std::uint32_t encodeProfileMask(Device& device) {
  // Concurrent first callers wait here until the probe has finished, so both masks can be read
  // afterwards without a lock. Code that reads qualityVsSpeedMask must come through here first. An
  // early return from the probe also counts as done and is not retried.
  std::call_once(device.video.encodeProbe, [&] { runEncodeProbe(device); });
  return device.video.encodeProfiles;
}

bool supportsProfile(Device& device, UINT codec, const D3D12_VIDEO_ENCODER_PROFILE_DESC& profile) {
  if (codec != D3D12_VIDEO_ENCODER_CODEC_H264) return false;
  const int avc = avcProfile(profile);
  // The shift binds tighter than the mask, so a mask of 2 gives 1 for High and 0 for Main. The
  // sign test comes first because shifting by -1 is undefined.
  return avc >= 0 && (encodeProfileMask(device) >> avc & 1);
}

bool nativeEncodeFormat(Device& device, std::uint32_t format) {
  // The format is tested first, so asking about another format does not set off the host probe.
  return format == DXGI_FORMAT_NV12 && encodeProfileMask(device) != 0;
}

// Finds the lowest level whose limits all hold. For 1080p30 at 4000000 bits per second with 4
// reference frames, that is index 11, level 4: 8160 macroblocks a frame, 244800 a second and 32640
// in reference storage. With 16 frames the storage grows to 130560 and the answer moves to index
// 15, level 5.1.
bool suggestEncoderLevel(const VideoCodecDescription& description,
                         const VideoEncoderConfiguration& configuration, std::uint32_t maxDpbFrames,
                         std::uint32_t& level) {
  // Partial macroblocks count as whole ones: a height of 1080 gives 68 rows, not 67.5.
  const std::uint64_t w = (std::uint64_t(description.width) + 15) / 16;
  const std::uint64_t h = (std::uint64_t(description.height) + 15) / 16;
  const std::uint64_t frame = w * h;
  const std::uint64_t bitRate = configuration.peakBitRate ? configuration.peakBitRate : description.bitRate;
  const std::uint64_t vbvBits = std::uint64_t(configuration.vbvBytes) * 8;
  // Scales maxBr and maxCpb by profile: the level 3.1 row allows 14000000 bits per second for Main
  // and 17500000 for High.
  const std::uint64_t factor = configuration.profileIdc == kAvcHigh ? 1250 : 1000;
  // 184320 is the largest maxDpbMbs in the table, so the frame count is cut to what the top level
  // can hold. At 4096 by 2160 a frame has 34560 macroblocks, and a request for 16 frames is
  // counted as 5. The zero test avoids dividing by an empty frame.
  const std::uint64_t dpbFrames = std::min<std::uint64_t>(maxDpbFrames, frame ? 184320 / frame : 0);
  const std::uint64_t dpb = frame * dpbFrames;
  for (std::uint32_t index = 0; index <= kHighestLevel; ++index) {
    const AvcLevel& row = kAvcLevels[index];
    // The squared comparison is the H.264 limit on each side, the square root of 8 * maxFs,
    // without a root: a 4096-pixel width is 256 macroblocks, and 65536 just meets 8 * 8192 at
    // level 4. Frame rate is cross-multiplied for the same reason, so 30000/1001 needs no
    // rounding.
    if (bitRate <= row.maxBr * factor && vbvBits <= row.maxCpb * factor && frame <= row.maxFs &&
        std::max(w * w, h * h) <= 8ull * row.maxFs && dpb <= row.maxDpbMbs &&
        frame * description.frameRateNumerator <=
            std::uint64_t(row.maxMbps) * description.frameRateDenominator) {
      level = index;
      return true;
    }
  }
  // No level fits, and the caller's level is left unwritten.
  return false;
}

// ---- Capability queries -----------------------------------------------------------

namespace {

enum EncoderCapsType : UINT {
  kCapsEncoderCodec = 31,
  kCapsProfileLevel = 32,
  kCapsResolutionRatiosCount = 33,
  kCapsOutputResolution = 34,
  kCapsInputFormat = 35,
  kCapsRateControlMode = 36,
  kCapsIntraRefreshMode = 37,
  kCapsSubregionLayoutMode = 38,
  kCapsEncoderHeapSize = 39,
  kCapsPictureControlSupport = 40,
  kCapsEncoderSupport = 41,
  kCapsCodecConfigurationSupport = 42,
  kCapsResourceRequirements = 43,
  kCapsEncoderSupportWithQuality = 45,
};

// The exact structure size for each query, with 0 meaning the type is not handled. encoderCaps
// relies on it before answerEncoder casts the buffer, so the structure named here and the one cast
// to there must be the same.
std::uint32_t encoderCapsSize(UINT type) {
  switch (type) {
    case kCapsEncoderCodec:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_ENCODER_CODEC);
    case kCapsProfileLevel:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_ENCODER_PROFILE_LEVEL);
    case kCapsResolutionRatiosCount:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_ENCODER_OUTPUT_RESOLUTION_RATIOS_COUNT);
    case kCapsOutputResolution:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_ENCODER_OUTPUT_RESOLUTION);
    case kCapsInputFormat:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_ENCODER_INPUT_FORMAT);
    case kCapsRateControlMode:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_ENCODER_RATE_CONTROL_MODE);
    case kCapsIntraRefreshMode:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_ENCODER_INTRA_REFRESH_MODE);
    case kCapsSubregionLayoutMode:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_ENCODER_FRAME_SUBREGION_LAYOUT_MODE);
    case kCapsEncoderHeapSize:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_ENCODER_HEAP_SIZE);
    case kCapsPictureControlSupport:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_ENCODER_CODEC_PICTURE_CONTROL_SUPPORT);
    case kCapsEncoderSupport:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_ENCODER_SUPPORT);
    case kCapsCodecConfigurationSupport:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_ENCODER_CODEC_CONFIGURATION_SUPPORT);
    case kCapsResourceRequirements:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_ENCODER_RESOURCE_REQUIREMENTS);
    case kCapsEncoderSupportWithQuality:
      return sizeof(VideoEncoderSupportWithQualityData);
    default:
      return 0;
  }
}

bool h264WithProfiles(Device& device, UINT codec) {
  return codec == D3D12_VIDEO_ENCODER_CODEC_H264 && encodeProfileMask(device) != 0;
}

HRESULT profileLevel(Device& device, D3D12_FEATURE_DATA_VIDEO_ENCODER_PROFILE_LEVEL& data) {
  data.IsSupported = supportsProfile(device, data.Codec, data.Profile);
  // Unsupported profiles leave before the level pointers are looked at, so such a query succeeds
  // even when those are not filled in.
  if (!data.IsSupported) return S_OK;
  const auto given = [](const D3D12_VIDEO_ENCODER_LEVEL_SETTING& s) {
    return s.DataSize == sizeof(D3D12_VIDEO_ENCODER_LEVELS_H264) && s.pH264LevelSetting;
  };
  if (!given(data.MinSupportedLevel) || !given(data.MaxSupportedLevel)) return E_INVALIDARG;
  *data.MinSupportedLevel.pH264LevelSetting = D3D12_VIDEO_ENCODER_LEVELS_H264_1;
  *data.MaxSupportedLevel.pH264LevelSetting = D3D12_VIDEO_ENCODER_LEVELS_H264_52;
  return S_OK;
}

// Answers by trying a typical configuration of the mode on the host, not from a fixed list. An
// unknown mode is reported as unsupported with S_OK, not as an error.
HRESULT rateControlMode(Device& device, D3D12_FEATURE_DATA_VIDEO_ENCODER_RATE_CONTROL_MODE& data) {
  data.IsSupported = FALSE;
  if (!h264WithProfiles(device, data.Codec)) return S_OK;
  // The mask is known to be nonzero here, so if Main is missing High must be present.
  const int profile = (encodeProfileMask(device) & 1) ? D3D12_VIDEO_ENCODER_PROFILE_H264_MAIN
                                                      : D3D12_VIDEO_ENCODER_PROFILE_H264_HIGH;
  VideoCodecDescription description = defaultEncodeDescription();
  VideoEncoderConfiguration configuration = defaultConfiguration(profile);
  switch (data.RateControlMode) {
    case D3D12_VIDEO_ENCODER_RATE_CONTROL_MODE_CQP:
      description.bitRate = 0;
      configuration.rateControlMode = kRateConstantQp;
      configuration.optionFlags = kEncodeOptionAlways | kEncodeOptionConstantQp;
      configuration.intraQp = 25;
      break;
    case D3D12_VIDEO_ENCODER_RATE_CONTROL_MODE_CBR:
      configuration.rateControlMode = kRateCbr;
      break;
    case D3D12_VIDEO_ENCODER_RATE_CONTROL_MODE_VBR:
      // VBR is tried in its peak form, with a peak of twice the default 4000000 average. The
      // answer therefore says nothing separate about VBR without a peak.
      configuration.rateControlMode = kRateVbrPeak;
      configuration.optionFlags = kEncodeOptionAlways | kEncodeOptionPeak;
      configuration.peakBitRate = 8000000;
      break;
    default:
      return S_OK;
  }
  data.IsSupported = supportsEncoder(device, description, configuration);
  return S_OK;
}

HRESULT encoderHeapSize(Device& device, D3D12_FEATURE_DATA_VIDEO_ENCODER_HEAP_SIZE& data) {
  const D3D12_VIDEO_ENCODER_HEAP_DESC& desc = data.HeapDesc;
  data.IsSupported = FALSE;
  data.MemoryPoolL0Size = data.MemoryPoolL1Size = 0;
  // These tests come before the codec and profile tests, so an unusable size or list is answered
  // as unsupported with S_OK even if the profile is malformed as well.
  if (desc.Flags || desc.ResolutionsListCount != 1 || !desc.pResolutionList ||
      !encodableResolution(desc.pResolutionList[0]))
    return S_OK;
  if (desc.EncodeCodec != D3D12_VIDEO_ENCODER_CODEC_H264 || avcProfile(desc.EncodeProfile) < 0)
    return E_INVALIDARG;
  if (!supportsProfile(device, desc.EncodeCodec, desc.EncodeProfile)) return S_OK;
  VideoCodecDescription description = defaultEncodeDescription();
  description.width = desc.pResolutionList[0].Width;
  description.height = desc.pResolutionList[0].Height;
  const VideoEncoderConfiguration configuration = defaultConfiguration(avcProfile(desc.EncodeProfile));
  bool supported = false;
  std::uint64_t size = 0;
  // Goes to the host directly instead of through supportsEncoder, whose cache holds no memory
  // size. Unlike there, a failed call is returned to the caller.
  const HRESULT result =
      device.transport.queryVideoCodec(description, supported, kVideoCapabilityEncode, nullptr,
                                       &configuration, encoderConfigurationBytes(configuration), &size);
  data.MemoryPoolL0Size = size;
  // A host that agrees but reports no size counts as unsupported.
  data.IsSupported = supported && size != 0;
  return result;
}

// The validation flags of an encoder-support query, with the suggested profile
// and level written on the way (types 41 and 45).
HRESULT encoderSupport(Device& device, D3D12_FEATURE_DATA_VIDEO_ENCODER_SUPPORT& data,
                       UINT* maxQualityVsSpeed) {
  if (!data.pResolutionList || data.ResolutionsListCount == 0 || !data.pResolutionDependentSupport)
    return E_INVALIDARG;
  if (maxQualityVsSpeed) *maxQualityVsSpeed = 0;
  data.ValidationFlags = D3D12_VIDEO_ENCODER_VALIDATION_FLAG_NONE;
  data.SupportFlags = D3D12_VIDEO_ENCODER_SUPPORT_FLAG_NONE;
  UINT flags = 0;
  // Checked ahead of the H.264 pointers below, since an unsupported codec would not fill those in;
  // it gets a validation flag instead of E_INVALIDARG.
  if (!h264WithProfiles(device, data.Codec)) {
    data.ValidationFlags = D3D12_VIDEO_ENCODER_VALIDATION_FLAG_CODEC_NOT_SUPPORTED;
    return S_OK;
  }
  const auto& suggestedProfile = data.SuggestedProfile;
  const auto& suggestedLevel = data.SuggestedLevel;
  const auto& gop = data.CodecGopSequence;
  if (suggestedProfile.DataSize != sizeof(D3D12_VIDEO_ENCODER_PROFILE_H264) ||
      !suggestedProfile.pH264Profile || suggestedLevel.DataSize != sizeof(D3D12_VIDEO_ENCODER_LEVELS_H264) ||
      !suggestedLevel.pH264LevelSetting ||
      gop.DataSize != sizeof(D3D12_VIDEO_ENCODER_SEQUENCE_GOP_STRUCTURE_H264) || !gop.pH264GroupOfPictures)
    return E_INVALIDARG;
  const auto& h264Gop = *gop.pH264GroupOfPictures;
  // From here on problems are collected in flags, so that one query can report several at once.
  // Picture order types 0 and 2 are accepted, and the two log2 fields stop at 12, the limit H.264
  // sets.
  if (h264Gop.PPicturePeriod > 1 || data.MaxReferenceFramesInDPB > 16 ||
      (h264Gop.pic_order_cnt_type != 0 && h264Gop.pic_order_cnt_type != 2) ||
      h264Gop.log2_max_frame_num_minus4 > 12 || h264Gop.log2_max_pic_order_cnt_lsb_minus4 > 12)
    flags |= D3D12_VIDEO_ENCODER_VALIDATION_FLAG_GOP_STRUCTURE_NOT_SUPPORTED;
  if (data.IntraRefresh) flags |= D3D12_VIDEO_ENCODER_VALIDATION_FLAG_INTRA_REFRESH_MODE_NOT_SUPPORTED;
  if (data.SubregionFrameEncoding)
    flags |= D3D12_VIDEO_ENCODER_VALIDATION_FLAG_SUBREGION_LAYOUT_MODE_NOT_SUPPORTED;
  // A longer list is flagged but does not stop the query. The rest of the mapping works on the
  // first entry, which the opening check guarantees.
  if (data.ResolutionsListCount != 1 || !encodableResolution(data.pResolutionList[0]))
    flags |= D3D12_VIDEO_ENCODER_VALIDATION_FLAG_RESOLUTION_NOT_SUPPORTED_IN_LIST;
  const auto& codecConfiguration = data.CodecConfiguration;
  const bool wants8x8 = codecConfiguration.DataSize == sizeof(D3D12_VIDEO_ENCODER_CODEC_CONFIGURATION_H264) &&
                        codecConfiguration.pH264Config &&
                        (codecConfiguration.pH264Config->ConfigurationFlags &
                         D3D12_VIDEO_ENCODER_CODEC_CONFIGURATION_H264_FLAG_USE_ADAPTIVE_8x8_TRANSFORM);
  const std::uint32_t mask = encodeProfileMask(device);
  // Main is preferred and High is used when the 8x8 transform is asked for or Main is missing. If
  // the host offers just Main, a request for 8x8 still suggests High and then earns the
  // codec-configuration flag below.
  const int profile =
      wants8x8 || !(mask & 1) ? D3D12_VIDEO_ENCODER_PROFILE_H264_HIGH : D3D12_VIDEO_ENCODER_PROFILE_H264_MAIN;
  *suggestedProfile.pH264Profile = D3D12_VIDEO_ENCODER_PROFILE_H264(profile);
  if (data.InputFormat != DXGI_FORMAT_NV12)
    flags |= D3D12_VIDEO_ENCODER_VALIDATION_FLAG_INPUT_FORMAT_NOT_SUPPORTED;
  VideoCodecDescription description = defaultEncodeDescription();
  description.width = data.pResolutionList[0].Width;
  description.height = data.pResolutionList[0].Height;
  VideoEncoderConfiguration configuration = defaultConfiguration(profile);
  if (!(mask >> profile & 1) || !encoderConfiguration(data.Codec, codecConfiguration, configuration))
    flags |= D3D12_VIDEO_ENCODER_VALIDATION_FLAG_CODEC_CONFIGURATION_NOT_SUPPORTED;
  const UINT mode = data.RateControl.Mode;
  // Separated from encoderRateControl because that returns a bare false, which could not tell an
  // unknown mode from bad settings within a known one.
  if (mode < D3D12_VIDEO_ENCODER_RATE_CONTROL_MODE_CQP || mode > D3D12_VIDEO_ENCODER_RATE_CONTROL_MODE_VBR) {
    data.ValidationFlags = D3D12_VIDEO_ENCODER_VALIDATION_FLAGS(
        flags | D3D12_VIDEO_ENCODER_VALIDATION_FLAG_RATE_CONTROL_MODE_NOT_SUPPORTED);
    return S_OK;
  }
  if (!encoderRateControl(data.RateControl, description, configuration)) {
    data.ValidationFlags = D3D12_VIDEO_ENCODER_VALIDATION_FLAGS(
        flags | D3D12_VIDEO_ENCODER_VALIDATION_FLAG_RATE_CONTROL_CONFIGURATION_NOT_SUPPORTED);
    return S_OK;
  }
  // The host is consulted last, and only for a request that passed the local checks. A missing
  // level and a host refusal share one flag, and the suggested level is written only when both
  // succeed.
  if (!flags) {
    std::uint32_t level = 0;
    if (!suggestEncoderLevel(description, configuration, data.MaxReferenceFramesInDPB, level) ||
        !supportsEncoder(device, description, configuration))
      flags |= D3D12_VIDEO_ENCODER_VALIDATION_FLAG_RATE_CONTROL_CONFIGURATION_NOT_SUPPORTED;
    else
      *suggestedLevel.pH264LevelSetting = D3D12_VIDEO_ENCODER_LEVELS_H264(level);
  }
  data.ValidationFlags = D3D12_VIDEO_ENCODER_VALIDATION_FLAGS(flags);
  if (flags) return S_OK;
  // The type 45 query starts with 0x2000 added, and gains 0x4000 when the probe found
  // quality-versus-speed for the chosen profile. h264WithProfiles has already run the probe, so
  // the mask is ready.
  UINT support = maxQualityVsSpeed ? 0x2801 : 0x801;
  if (maxQualityVsSpeed && (device.video.qualityVsSpeedMask >> profile & 1)) {
    *maxQualityVsSpeed = 1;
    support = 0x6801;
  }
  // These two bits are added only when the request itself used the feature, as that is the
  // configuration the host has just accepted.
  if (data.RateControl.Flags & kRateVbvSizes)
    support |= D3D12_VIDEO_ENCODER_SUPPORT_FLAG_RATE_CONTROL_VBV_SIZE_CONFIG_AVAILABLE;
  if (data.RateControl.Flags & kRateQpRange)
    support |= D3D12_VIDEO_ENCODER_SUPPORT_FLAG_RATE_CONTROL_ADJUSTABLE_QP_RANGE_AVAILABLE;
  // One resolution entry is written, which matches the list: a count other than 1 has been flagged
  // and returned above.
  data.SupportFlags = D3D12_VIDEO_ENCODER_SUPPORT_FLAGS(support);
  *data.pResolutionDependentSupport = {1, 0, 16, 16};
  return S_OK;
}

// An unchecked cast, valid because encoderCaps has confirmed a non-null buffer of the expected
// size for the type.
template <class Data>
Data& as(const VideoGetCapsArgs& args) {
  return *static_cast<Data*>(args.data);
}

HRESULT answerEncoder(Device& device, const VideoGetCapsArgs& args) {
  switch (args.type) {
    case kCapsEncoderCodec: {
      auto& data = as<D3D12_FEATURE_DATA_VIDEO_ENCODER_CODEC>(args);
      data.IsSupported = h264WithProfiles(device, data.Codec);
      return S_OK;
    }
    case kCapsProfileLevel:
      return profileLevel(device, as<D3D12_FEATURE_DATA_VIDEO_ENCODER_PROFILE_LEVEL>(args));
    case kCapsResolutionRatiosCount:
      as<D3D12_FEATURE_DATA_VIDEO_ENCODER_OUTPUT_RESOLUTION_RATIOS_COUNT>(args).ResolutionRatiosCount = 0;
      return S_OK;
    case kCapsOutputResolution: {
      auto& data = as<D3D12_FEATURE_DATA_VIDEO_ENCODER_OUTPUT_RESOLUTION>(args);
      // The ratio count query reports 0, so a caller passing any ratios here contradicts that
      // answer.
      if (data.ResolutionRatiosCount != 0) return E_INVALIDARG;
      data.IsSupported = h264WithProfiles(device, data.Codec);
      // The limits are filled in even when the codec is unsupported. They and the multiple of 2
      // restate what encodableResolution accepts.
      data.MinResolutionSupported = {kMinEncodeWidth, kMinEncodeHeight};
      data.MaxResolutionSupported = {kMaxEncodeWidth, kMaxEncodeHeight};
      data.ResolutionWidthMultipleRequirement = data.ResolutionHeightMultipleRequirement = 2;
      return S_OK;
    }
    case kCapsInputFormat: {
      auto& data = as<D3D12_FEATURE_DATA_VIDEO_ENCODER_INPUT_FORMAT>(args);
      data.IsSupported = data.Format == DXGI_FORMAT_NV12 && supportsProfile(device, data.Codec, data.Profile);
      return S_OK;
    }
    case kCapsRateControlMode:
      return rateControlMode(device, as<D3D12_FEATURE_DATA_VIDEO_ENCODER_RATE_CONTROL_MODE>(args));
    case kCapsIntraRefreshMode: {
      auto& data = as<D3D12_FEATURE_DATA_VIDEO_ENCODER_INTRA_REFRESH_MODE>(args);
      // Mode 0 is no intra refresh, the one setting encoderSupport does not flag.
      data.IsSupported = data.IntraRefreshMode == 0 && supportsProfile(device, data.Codec, data.Profile);
      return S_OK;
    }
    case kCapsSubregionLayoutMode: {
      auto& data = as<D3D12_FEATURE_DATA_VIDEO_ENCODER_FRAME_SUBREGION_LAYOUT_MODE>(args);
      data.IsSupported = data.SubregionMode == 0 && supportsProfile(device, data.Codec, data.Profile);
      return S_OK;
    }
    case kCapsEncoderHeapSize:
      return encoderHeapSize(device, as<D3D12_FEATURE_DATA_VIDEO_ENCODER_HEAP_SIZE>(args));
    case kCapsPictureControlSupport: {
      auto& data = as<D3D12_FEATURE_DATA_VIDEO_ENCODER_CODEC_PICTURE_CONTROL_SUPPORT>(args);
      data.IsSupported = supportsProfile(device, data.Codec, data.Profile);
      if (!data.IsSupported) return S_OK;
      auto& support = data.PictureSupport;
      if (support.DataSize != sizeof(D3D12_VIDEO_ENCODER_CODEC_PICTURE_CONTROL_SUPPORT_H264) ||
          !support.pH264Support)
        return E_INVALIDARG;
      UINT first = 1;
      if (avcProfile(data.Profile) == D3D12_VIDEO_ENCODER_PROFILE_H264_HIGH) first |= 8;
      if (device.video.enabledVersion.load(std::memory_order_acquire) >= 30) first |= 0x80;
      const UINT words[2] = {first, 1};
      std::memcpy(support.pH264Support, words, sizeof words);
      return S_OK;
    }
    case kCapsEncoderSupport:
      return encoderSupport(device, as<D3D12_FEATURE_DATA_VIDEO_ENCODER_SUPPORT>(args), nullptr);
    case kCapsCodecConfigurationSupport: {
      auto& data = as<D3D12_FEATURE_DATA_VIDEO_ENCODER_CODEC_CONFIGURATION_SUPPORT>(args);
      data.IsSupported = supportsProfile(device, data.Codec, data.Profile);
      if (!data.IsSupported) return S_OK;
      auto& limits = data.CodecSupportLimits;
      if (limits.DataSize != sizeof(D3D12_VIDEO_ENCODER_CODEC_CONFIGURATION_SUPPORT_H264) ||
          !limits.pH264Support)
        return E_INVALIDARG;
      const UINT words[5] = {1, 0, 0, 0, 1};
      std::memcpy(limits.pH264Support, words, sizeof words);
      return S_OK;
    }
    case kCapsResourceRequirements: {
      auto& data = as<D3D12_FEATURE_DATA_VIDEO_ENCODER_RESOURCE_REQUIREMENTS>(args);
      data.IsSupported = encodableResolution(data.PictureTargetResolution) &&
                         data.InputFormat == DXGI_FORMAT_NV12 &&
                         supportsProfile(device, data.Codec, data.Profile);
      data.CompressedBitstreamBufferAccessAlignment = 1;
      data.EncoderMetadataBufferAccessAlignment = 8;
      data.MaxEncoderOutputMetadataBufferSize = kEncodeMetadataBytes;
      return S_OK;
    }
    case kCapsEncoderSupportWithQuality: {
      auto& data = as<VideoEncoderSupportWithQualityData>(args);
      // Passing the quality pointer is what switches encoderSupport to the extended answer; the
      // checks on the base structure are the same as for type 41.
      return encoderSupport(device, data.base, &data.maxQualityVsSpeed);
    }
    default:
      return E_NOTIMPL;
  }
}

}  // namespace

// Entry point for the encoder queries. An unhandled type gets E_NOTIMPL before the buffer is
// examined, so bad arguments are reported only for types handled here.
HRESULT encoderCaps(Device& device, const VideoGetCapsArgs& args) {
  const std::uint32_t size = encoderCapsSize(args.type);
  if (size == 0) return E_NOTIMPL;
  if (!args.data || args.dataSize != size) return E_INVALIDARG;
  if (args.type == kCapsEncoderHeapSize) {
    // The heap description carries a node mask, where 0 and 1 both mean the single node. The other
    // types are checked through their first word as a node index, where only 0 will do.
    if (as<D3D12_FEATURE_DATA_VIDEO_ENCODER_HEAP_SIZE>(args).HeapDesc.NodeMask > 1) return E_INVALIDARG;
  } else if (as<UINT>(args) != 0) {
    return E_INVALIDARG;
  }
  return answerEncoder(device, args);
}

// Tells whether an encoder or encoder heap was made on this device. Any type other than
// kHandleVideoEncoder is read as a heap, so the caller must pass no third kind of handle.
bool ownsEncoderPageable(const Device& device, const HandleAndType& object) {
  if (!object.handle) return false;
  if (object.type == kHandleVideoEncoder)
    return static_cast<const VideoEncoder*>(object.handle)->device == &device;
  const auto& heap = *static_cast<const EncoderHeapObject*>(object.handle);
  // The heap handle points to a holder that may be empty, so that is tested before the device is
  // read; an empty one belongs to no device.
  return heap && heap->device == &device;
}

}  // namespace orq::ddi
