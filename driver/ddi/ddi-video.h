// Video decode and processing: the once-per-device probe of the decode
// profiles the host serves, the support rules the capability queries answer
// from, and the decoder, decoder-heap and processor objects with the host
// codec session a decoder heap opens on its first decode.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-recording.h"
#include "driver/ddi/ddi-resources.h"
#include "platform/ddi/ddi-resource-records.h"
#include "platform/ddi/ddi-video-records.h"

namespace orq::ddi {

// One row of the decode-profile table; its index is its bit in the device's
// decode-profile mask.
struct DecodeProfile {
  GUID guid;
  std::uint32_t fourCC;
  std::uint32_t format;  // DXGI decode format
  VideoPacketMode kind;
  std::uint32_t zero;
  std::uint32_t referenceSlots;
  std::uint32_t alternativeFormat;  // 0 for none
};
inline constexpr std::size_t kDecodeProfileCount = 9;
extern const DecodeProfile kDecodeProfiles[kDecodeProfileCount];

// The one bitstream-encryption configuration accepted: none.
extern const GUID kNoEncryption;

// The DDI builds from which video exists (94) and speaks version 30 (95).
inline constexpr std::uint64_t kVideoBuildVersion = 0xC0050005E0000ull;
inline constexpr std::uint64_t kVideoBuild30Version = 0xC0050005F0000ull;

// The device's native video feature version, probed once per device: 0 when
// the host offers no video, otherwise 25 or 30.
std::uint32_t nativeVideoFeatureVersion(Device& device);

// True when a served decode profile of the device produces the format.
bool nativeDecodeFormat(Device& device, std::uint32_t format);

// The served profile of that GUID, or null.
const DecodeProfile* enabledProfile(Device& device, const GUID& guid);
// The served profile of a progressive, unencrypted configuration, or null.
const DecodeProfile* decodeConfiguration(Device& device, const VideoDecodeConfiguration& configuration);
// True when the format is the profile's format or its alternative (0 meaning
// the profile's own).
bool profileFormat(const DecodeProfile& profile, std::uint32_t format);
// The capability bits a decode query of the profile and format asks for.
std::uint64_t decodeRequestMask(const DecodeProfile& profile, std::uint32_t format);

// Asks the host whether it decodes the profile at that size, rate and format
// (0: the profile's format); a failing host call reads as unsupported, and
// running out of memory throws std::bad_alloc.
bool supports(GpuPvTransport& transport, const DecodeProfile& profile, std::uint32_t width,
              std::uint32_t height, DXGI_RATIONAL frameRate, std::uint32_t bitRate, std::uint32_t format,
              std::uint64_t* capabilityWord = nullptr);

// The RGB conversion kind (1-6) the host performs for that pair, 0 for none.
std::uint32_t processRgb(const Device& device, const VideoFormatAndColorSpace& input,
                         const VideoFormatAndColorSpace& output);
bool sameRate(DXGI_RATIONAL a, DXGI_RATIONAL b);
// The YUV rule of formats and colour spaces, without sizes and rates.
bool processFormats(const Device& device, const VideoFormatAndColorSpace& input,
                    const VideoFormatAndColorSpace& output);
// Whether the host processes one input stream into that output.
bool supportedProcessor(Device& device, UINT nodeMask, const D3D12_VIDEO_PROCESS_OUTPUT_STREAM_DESC& output,
                        const D3D12_VIDEO_PROCESS_INPUT_STREAM_DESC* inputs, UINT count, bool isProtected);

// Whether a video decoder, decoder heap or processor (handle types 30, 39,
// 32) of a residency call belongs to the device.
bool ownsVideoPageable(const Device& device, const HandleAndType& object);

// ---- Objects -------------------------------------------------------------------

// A decoder: the device and the profile it was made for.
struct VideoDecoderState {
  Device* device = nullptr;
  GUID profile = {};
};

// The common head of decoder and encoder heaps, through which command lists
// keep heaps alive; the session is released with the last reference (the
// shared pointers destroy the heap as the type it was made as). Residency
// reads the device as the first member.
struct VideoHeapState {
  explicit VideoHeapState(Device* owner) : device(owner) {}
  VideoHeapState(const VideoHeapState&) = delete;
  VideoHeapState& operator=(const VideoHeapState&) = delete;
  ~VideoHeapState();

  Device* device;
  VideoCodecDescription description = {};
  std::uint64_t session = 0;  // 0 until the first frame opens it
  std::mutex mutex;           // held across the opening of the session
};

struct VideoDecodeHeapState : VideoHeapState {
  using VideoHeapState::VideoHeapState;

  std::uint32_t referenceSlots = 0;
  std::shared_ptr<VideoDecoderState> decoder;  // bound by the session's first decode
};

// The driver objects of decoders and decoder heaps are a shared pointer alone.
using VideoDecoderObject = std::shared_ptr<VideoDecoderState>;
using VideoDecodeHeapObject = std::shared_ptr<VideoDecodeHeapState>;

// The processor, fixed at creation.
struct VideoProcessor {
  Device* device = nullptr;
  std::uint32_t inputFormat = 0;
  std::uint32_t outputFormat = 0;
  VideoSizeRange sourceSizes = {};
  VideoSizeRange destinationSizes = {};
  std::uint32_t conversion = 0;  // 0 copy, 1-6 the RGB kinds, 7 a YUV conversion
  std::uint8_t alphaFromDestination = 0;
  float background[4] = {};
};
inline constexpr std::uint32_t kYuvConversion = 7;

// The heap's session, opened on the list's first decode with the heap and
// bound to its decoder; 0 after reporting why on the list.
std::uint64_t ensureVideoSession(CommandList& list, const std::shared_ptr<VideoDecoderState>& decoder,
                                 const std::shared_ptr<VideoDecodeHeapState>& heap, VideoPacketMode mode);
// Keeps the heap alive in the list unless it is the last one kept.
void keepVideoHeap(CommandList& list, const std::shared_ptr<VideoHeapState>& heap);

// A texture that a video frame may decode into or read from: of the device,
// host-backed, not reserved, 2D of the format at least that size, one array
// slice and one sample, with the subresource among its mips.
bool videoSurface(const Resource* resource, const Device& device, const VideoCodecDescription& description,
                  std::uint32_t subresource);
// A buffer of the device with a host object, not reserved, that holds
// offset + bytes.
Resource* videoBuffer(Device* device, void* handle, std::uint64_t offset, std::uint64_t bytes);

}  // namespace orq::ddi
