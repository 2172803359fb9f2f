// H.264 encoding: the configuration record sent to the host beside the codec
// description, its mapping from the D3D12 encoder description, codec
// configuration and rate control, the once-per-device encode probe with its
// one-entry support cache, the encoder capability queries, and the encoder
// and encoder-heap objects with the heap's host session.
#pragma once

#include <cstdint>
#include <memory>

#include "driver/ddi/ddi-video.h"

namespace orq::ddi {

inline constexpr std::uint32_t kAvcMain = 77;
inline constexpr std::uint32_t kAvcHigh = 100;

// Option flags of the encoder configuration.
inline constexpr std::uint32_t kEncodeOptionEntropy = 0x4;
inline constexpr std::uint32_t kEncodeOptionQualityVsSpeed = 0x8;
inline constexpr std::uint32_t kEncodeOptionVbv = 0x10;
inline constexpr std::uint32_t kEncodeOptionAlways = 0x20;
inline constexpr std::uint32_t kEncodeOptionPeak = 0x40;
inline constexpr std::uint32_t kEncodeOptionConstantQp = 0x80;
inline constexpr std::uint32_t kEncodeOptionQpRange = 0x300;
inline constexpr std::uint32_t kEncodeOptionLong = 0x400;

// Rate-control modes of the configuration.
enum EncodeRateMode : std::uint32_t {
  kRateNone = 0,
  kRateCbr = 1,
  kRateVbr = 2,
  kRateConstantQp = 3,
  kRateVbrPeak = 4,
};

// The default encode description: 1920 x 1080 NV12 at 30/1 and 4 Mbit/s.
VideoCodecDescription defaultEncodeDescription();
// The bytes of the configuration that travel as codec data.
std::uint32_t encoderConfigurationBytes(const VideoEncoderConfiguration& configuration);

bool encoderDescription(UINT codec, const D3D12_VIDEO_ENCODER_PROFILE_DESC& profile, std::uint32_t format,
                        VideoCodecDescription& description, VideoEncoderConfiguration& configuration);
bool encoderConfiguration(UINT codec, const D3D12_VIDEO_ENCODER_CODEC_CONFIGURATION& codecConfiguration,
                          VideoEncoderConfiguration& configuration);
bool encoderRateControl(const D3D12_VIDEO_ENCODER_RATE_CONTROL& rateControl,
                        VideoCodecDescription& description, VideoEncoderConfiguration& configuration);
// Whether the host encodes that pair; accepted pairs are cached per device.
bool supportsEncoder(Device& device, const VideoCodecDescription& description,
                     const VideoEncoderConfiguration& configuration);
// The encode-profile mask (bit 0 Main, bit 1 High), probed once per device.
std::uint32_t encodeProfileMask(Device& device);
bool supportsProfile(Device& device, UINT codec, const D3D12_VIDEO_ENCODER_PROFILE_DESC& profile);
// True only for NV12 when the device encodes a profile.
bool nativeEncodeFormat(Device& device, std::uint32_t format);
// The first H.264 level (0-16) that holds the stream, false when none does.
bool suggestEncoderLevel(const VideoCodecDescription& description,
                         const VideoEncoderConfiguration& configuration, std::uint32_t maxDpbFrames,
                         std::uint32_t& level);
// Caps types 31 to 45; E_NOTIMPL for every other type.
HRESULT encoderCaps(Device& device, const VideoGetCapsArgs& args);

// Whether a video encoder or encoder heap (48, 49) belongs to the device.
bool ownsEncoderPageable(const Device& device, const HandleAndType& object);

// ---- Objects -------------------------------------------------------------------

struct VideoEncoder {
  Device* device = nullptr;
  VideoEncoderConfiguration configuration;
  std::uint8_t adaptive8x8 = 0;
};

struct EncoderHeapState : VideoHeapState {
  using VideoHeapState::VideoHeapState;
  std::uint32_t profileIdc = 0;
  VideoCodecDescription sessionDescription = {};
  VideoEncoderConfiguration sessionConfiguration;
};
using EncoderHeapObject = std::shared_ptr<EncoderHeapState>;

}  // namespace orq::ddi
