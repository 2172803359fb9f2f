// The decode probe and the support rules of decode and video processing:
// which profiles the host serves (asked once per device), which formats they
// produce, and which processors the host runs.
#include "driver/ddi/ddi-video.h"

#include <cstring>
#include <new>

namespace orq::ddi {

// Support answers rest on two results of a probe run on first use: a mask whose bit n stands for
// row n of this table, and the union of the capability words of the served rows.
// nativeVideoFeatureVersion triggers the probe, and the profile lookups call it before they read
// the mask. processRgb and processFormats take a const device and cannot probe, so the probe must
// have run before them; supportedProcessor sees to that by asking for the version first. The
// residency check at the end uses none of this and reads only the objects' memory layout.
const DecodeProfile kDecodeProfiles[kDecodeProfileCount] = {
    {{0x1b81be68, 0xa0c7, 0x11d3, {0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5}},
     kCodecAvc,
     DXGI_FORMAT_NV12,
     VideoPacketMode::kH264Decode,
     0,
     17,
     0},
    {{0x463707f8, 0xa1d0, 0x4585, {0x87, 0x6d, 0x83, 0xaa, 0x6d, 0x60, 0xb8, 0x9e}},
     kCodecVp9,
     DXGI_FORMAT_NV12,
     VideoPacketMode::kVp9Decode,
     0,
     9,
     0},
    {{0xa4c749ef, 0x6ecf, 0x48aa, {0x84, 0x48, 0x50, 0xa7, 0xa1, 0x16, 0x5f, 0xf7}},
     kCodecVp9,
     DXGI_FORMAT_P010,
     VideoPacketMode::kVp9Decode,
     0,
     9,
     0},
    {{0x5b11d51b, 0x2f4c, 0x4452, {0xbc, 0xc3, 0x09, 0xf2, 0xa1, 0x16, 0x0c, 0xc0}},
     kCodecHevc,
     DXGI_FORMAT_NV12,
     VideoPacketMode::kHevcDecode,
     0,
     17,
     0},
    {{0x107af0e0, 0xef1a, 0x4d19, {0xab, 0xa8, 0x67, 0xa1, 0x63, 0x07, 0x3a, 0x13}},
     kCodecHevc,
     DXGI_FORMAT_P010,
     VideoPacketMode::kHevcDecode,
     0,
     17,
     0},
    {{0x0bac4fe5, 0x1532, 0x4429, {0xa8, 0x54, 0xf8, 0x4d, 0xe0, 0x49, 0x53, 0xdb}},
     kCodecHevc,
     DXGI_FORMAT_Y210,
     VideoPacketMode::kHevcDecode,
     0,
     17,
     DXGI_FORMAT_YUY2},
    {{0x4008018f, 0xf537, 0x4b36, {0x98, 0xcf, 0x61, 0xaf, 0x8a, 0x2c, 0x1a, 0x33}},
     kCodecHevc,
     DXGI_FORMAT_AYUV,
     VideoPacketMode::kHevcDecode,
     0,
     17,
     0},
    {{0x0dabeffa, 0x4458, 0x4602, {0xbc, 0x03, 0x07, 0x95, 0x65, 0x9d, 0x61, 0x7c}},
     kCodecHevc,
     DXGI_FORMAT_Y410,
     VideoPacketMode::kHevcDecode,
     0,
     17,
     0},
    {{0xb8be4ccb, 0xcf53, 0x46ba, {0x8d, 0x59, 0xd6, 0xb8, 0xa6, 0xda, 0x5d, 0x2a}},
     kCodecAv1,
     DXGI_FORMAT_NV12,
     VideoPacketMode::kAv1Decode,
     0,
     9,
     DXGI_FORMAT_P010},
};

const GUID kNoEncryption = {0x1b81bed0, 0xa0c7, 0x11d3, {0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5}};

namespace {

// The size and rate every probe query names.
constexpr std::uint32_t kProbeWidth = 1920;
constexpr std::uint32_t kProbeHeight = 1080;
constexpr DXGI_RATIONAL kProbeRate = {30, 1};

bool sameGuid(const GUID& a, const GUID& b) {
  // Comparing bytes is exact because a GUID is 16 bytes without padding.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The 4:2:2 and 4:4:4 formats, which HEVC asks for with its chroma bit.
bool hevcChromaFormat(std::uint32_t format) {
  return format == DXGI_FORMAT_AYUV || format == DXGI_FORMAT_Y410 || format == DXGI_FORMAT_YUY2 ||
         format == DXGI_FORMAT_Y210;
}

// If supports throws partway, nativeVersion is still 0 and the bits set so far stay. The repeated
// run only ORs into them, so rows already found do no harm.
void runDecodeProbe(Device& device) {
  VideoState& video = device.video;
  // On older builds the host is never asked and nativeVersion keeps its 0, which the lookups treat
  // as no video.
  if (device.version < kVideoBuildVersion) return;
  for (std::size_t row = 0; row < kDecodeProfileCount; ++row) {
    const DecodeProfile& profile = kDecodeProfiles[row];
    std::uint64_t word = 0;
    if (!supports(device.transport, profile, kProbeWidth, kProbeHeight, kProbeRate, 0, profile.format, &word))
      continue;
    // A row with an alternative format is served only if the host takes both, so profileFormat can
    // later accept either one. The AV1 row, for example, needs NV12 and P010.
    if (profile.alternativeFormat && !supports(device.transport, profile, kProbeWidth, kProbeHeight,
                                               kProbeRate, 0, profile.alternativeFormat))
      continue;
    // Rows 0 and 3 alone give the mask 0b1001. Reordering the table changes what each bit means.
    video.decodeProfiles |= 1u << row;
    // Words are merged only from rows that passed, and the processing rules later read their RGB
    // and YUV bits from this union.
    video.nativeCodecCaps |= word;
    if (profile.kind == VideoPacketMode::kHevcDecode && (word & kVideoCapabilityHevcExtension))
      video.hevc = 1;
  }
  // With no served row the version stays 0, which also turns off video processing, because
  // supportedProcessor requires a nonzero version.
  if (video.decodeProfiles) video.nativeVersion = device.version >= kVideoBuild30Version ? 30 : 25;
}

}  // namespace

std::uint32_t nativeVideoFeatureVersion(Device& device) {
  // Concurrent first callers wait here until the probe ends. An exception leaves the flag unset,
  // so the next caller probes again.
  std::call_once(device.video.decodeProbe, [&] { runDecodeProbe(device); });
  return device.video.nativeVersion;
}

bool nativeDecodeFormat(Device& device, std::uint32_t format) {
  // Format 0 must be refused here, because profileFormat would match it against the first served
  // row.
  if (!format || !nativeVideoFeatureVersion(device)) return false;
  for (std::size_t row = 0; row < kDecodeProfileCount; ++row)
    if ((device.video.decodeProfiles >> row & 1) && profileFormat(kDecodeProfiles[row], format)) return true;
  return false;
}

// The result points into the static table, so it stays valid for the whole run and callers need
// not copy it. A known GUID whose row is not served gives null, just like an unknown one.
const DecodeProfile* enabledProfile(Device& device, const GUID& guid) {
  if (!nativeVideoFeatureVersion(device)) return nullptr;
  for (std::size_t row = 0; row < kDecodeProfileCount; ++row)
    if ((device.video.decodeProfiles >> row & 1) && sameGuid(kDecodeProfiles[row].guid, guid))
      return &kDecodeProfiles[row];
  return nullptr;
}

const DecodeProfile* decodeConfiguration(Device& device, const VideoDecodeConfiguration& configuration) {
  // Encryption and interlacing are refused before the lookup, so such a configuration does not set
  // off the probe.
  if (!sameGuid(configuration.bitstreamEncryption, kNoEncryption) || configuration.interlaceType != 0)
    return nullptr;
  return enabledProfile(device, configuration.decodeProfile);
}

bool profileFormat(const DecodeProfile& profile, std::uint32_t format) {
  // UNKNOWN matches every profile. Callers that need a real format must test for it first, as
  // nativeDecodeFormat and createDecoderHeap do.
  return format == DXGI_FORMAT_UNKNOWN || format == profile.format ||
         (profile.alternativeFormat && format == profile.alternativeFormat);
}

std::uint64_t decodeRequestMask(const DecodeProfile& profile, std::uint32_t format) {
  switch (profile.kind) {
    case VideoPacketMode::kVp9Decode:
      return kVideoCapabilityDecode | kVideoCapabilityVp9;
    case VideoPacketMode::kHevcDecode:
      // The chroma bit depends on the format asked for, not on the profile alone: Y410 adds it,
      // P010 does not.
      return kVideoCapabilityDecode | kVideoCapabilityHevc |
             (hevcChromaFormat(format) ? kVideoCapabilityHevcChroma : 0);
    case VideoPacketMode::kAv1Decode:
      return kVideoCapabilityDecode | kVideoCapabilityAv1;
    // H.264 lands here and asks for the plain decode bit with no codec bit of its own.
    default:
      return kVideoCapabilityDecode;
  }
}

bool supports(GpuPvTransport& transport, const DecodeProfile& profile, std::uint32_t width,
              std::uint32_t height, DXGI_RATIONAL frameRate, std::uint32_t bitRate, std::uint32_t format,
              std::uint64_t* capabilityWord) {
  // Resolved before anything else, so that both the description and the request mask are built
  // from a real format.
  if (format == DXGI_FORMAT_UNKNOWN) format = profile.format;
  if (!profileFormat(profile, format)) return false;
  // A zero numerator replaces the whole rate, denominator included: 0/7 is sent as 30/1.
  const bool defaultRate = frameRate.Numerator == 0;
  const VideoCodecDescription description = {0,
                                             profile.fourCC,
                                             format,
                                             width,
                                             height,
                                             defaultRate ? 30 : frameRate.Numerator,
                                             defaultRate ? 1 : frameRate.Denominator,
                                             bitRate};
  bool supported = false;
  const HRESULT result = transport.queryVideoCodec(description, supported, decodeRequestMask(profile, format),
                                                   capabilityWord, nullptr, 0, nullptr);
  // Running out of memory says nothing of the host: the caller fails with it
  // and asks again later (the probe included, which then runs again).
  if (result == E_OUTOFMEMORY) throw std::bad_alloc();
  // The call's success and the host's answer are separate: a call that succeeds may still report
  // the format as unsupported.
  return SUCCEEDED(result) && supported;
}

// ---- Video processing ------------------------------------------------------------

namespace {

bool rgbOutput(std::uint32_t format) {
  // These targets serve the two standard-range kinds only; the PQ kinds in processRgb test their
  // output formats themselves.
  return format == DXGI_FORMAT_R10G10B10A2_UNORM || format == DXGI_FORMAT_R8G8B8A8_UNORM ||
         format == DXGI_FORMAT_B8G8R8A8_UNORM;
}

// The YUV conversions the host performs with its conversion bit.
bool yuvConversion(std::uint32_t input, std::uint32_t output) {
  // Equal formats return false here as well, since processFormats treats them as a copy that needs
  // no conversion bit.
  if (output == DXGI_FORMAT_P010) return input == DXGI_FORMAT_Y410 || input == DXGI_FORMAT_Y210;
  if (output == DXGI_FORMAT_NV12)
    return input == DXGI_FORMAT_AYUV || input == DXGI_FORMAT_P010 || input == DXGI_FORMAT_YUY2;
  return false;
}

bool sdrYuvSpace(std::uint32_t space) {
  // Relies on DXGI numbering these spaces consecutively, 6 to 11: studio and full range for each
  // of P601, P709 and P2020.
  return space >= DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P601 &&
         space <= DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P2020;
}
bool hdrYuvSpace(std::uint32_t space) {
  return space == DXGI_COLOR_SPACE_YCBCR_STUDIO_G2084_LEFT_P2020 ||
         space == DXGI_COLOR_SPACE_YCBCR_STUDIO_G2084_TOPLEFT_P2020 ||
         space == DXGI_COLOR_SPACE_YCBCR_STUDIO_GHLG_TOPLEFT_P2020 ||
         space == DXGI_COLOR_SPACE_YCBCR_FULL_GHLG_TOPLEFT_P2020;
}

bool rangeWithin(const D3D12_VIDEO_SIZE_RANGE& range, std::uint32_t limit) {
  // Only the maxima are held against the limit, because the minima were just shown not to exceed
  // them.
  return range.MinWidth <= range.MaxWidth && range.MinHeight <= range.MaxHeight && range.MaxWidth <= limit &&
         range.MaxHeight <= limit;
}
bool evenWithin(std::uint32_t value, std::uint32_t limit) {
  // Zero is even but refused, so the smallest size accepted is 2.
  return value >= 1 && value <= limit && value % 2 == 0;
}
bool evenRange(const D3D12_VIDEO_SIZE_RANGE& range, std::uint32_t limit) {
  return evenWithin(range.MaxWidth, limit) && evenWithin(range.MaxHeight, limit) &&
         evenWithin(range.MinWidth, limit) && evenWithin(range.MinHeight, limit) && rangeWithin(range, limit);
}

constexpr std::uint32_t kMaxProcessSize = 8192;

bool rgbProcessorSizes(const D3D12_VIDEO_PROCESS_INPUT_STREAM_DESC& input) {
  const auto& source = input.SourceSizeRange;
  const auto& destination = input.DestinationSizeRange;
  // Odd sizes pass and the two ranges need not overlap, because RGB kinds may scale. Only zero
  // minimums, inverted ranges and sizes above the limit are refused.
  return source.MinWidth && source.MinHeight && destination.MinWidth && destination.MinHeight &&
         rangeWithin(source, kMaxProcessSize) && rangeWithin(destination, kMaxProcessSize);
}

bool yuvProcessorSizes(const D3D12_VIDEO_PROCESS_INPUT_STREAM_DESC& input) {
  const auto& source = input.SourceSizeRange;
  const auto& destination = input.DestinationSizeRange;
  // YUV frames are processed unscaled, so source and destination ranges must share some size.
  // Source widths 64-1280 against destination widths 1920-3840 have none in common and fail;
  // 64-1920 against 1920-3840 meet at 1920 and pass.
  return evenRange(source, kMaxProcessSize) && evenRange(destination, kMaxProcessSize) &&
         source.MinWidth <= destination.MaxWidth && destination.MinWidth <= source.MaxWidth &&
         source.MinHeight <= destination.MaxHeight && destination.MinHeight <= source.MaxHeight;
}

// What neither path processes: stereo, fields, rotation, filters,
// deinterlacing, blending, keying and reference frames.
bool plainStream(const D3D12_VIDEO_PROCESS_OUTPUT_STREAM_DESC& output,
                 const D3D12_VIDEO_PROCESS_INPUT_STREAM_DESC& input) {
  // Input and output rates must be equal in value, since no frame-rate conversion takes place.
  return sameRate(input.FrameRate, output.FrameRate) && input.StereoFormat == 0 && !output.EnableStereo &&
         input.FieldType == 0 && !input.EnableOrientation && input.FilterFlags == 0 &&
         input.DeinterlaceMode == 0 && !input.EnableAlphaBlending && !input.LumaKey.Enable &&
         input.NumPastFrames == 0 && input.NumFutureFrames == 0;
}

VideoFormatAndColorSpace formatOf(const D3D12_VIDEO_PROCESS_INPUT_STREAM_DESC& input) {
  return {input.Format, input.ColorSpace};
}
VideoFormatAndColorSpace formatOf(const D3D12_VIDEO_PROCESS_OUTPUT_STREAM_DESC& output) {
  return {output.Format, output.ColorSpace};
}

}  // namespace

std::uint32_t processRgb(const Device& device, const VideoFormatAndColorSpace& input,
                         const VideoFormatAndColorSpace& output) {
  // Reads the probed word without running the probe, so a call made before it would find no RGB
  // support.
  if (!(device.video.nativeCodecCaps & kVideoCapabilityRgbProcessing)) return 0;
  const bool planar = input.format == DXGI_FORMAT_NV12 || input.format == DXGI_FORMAT_P010;
  // Kinds 1 and 2 turn P709 video into P709 RGB and differ only in studio or full input range. An
  // input that matches neither falls through to the PQ rules.
  if (planar && output.colorSpace == DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709 && rgbOutput(output.format)) {
    if (input.colorSpace == DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709) return 1;
    if (input.colorSpace == DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P709) return 2;
  }
  if (input.format != DXGI_FORMAT_P010) return 0;
  // The two PQ inputs differ only in chroma siting, left or top-left, which picks the odd or the
  // even kind of each pair below.
  const bool pq13 = input.colorSpace == DXGI_COLOR_SPACE_YCBCR_STUDIO_G2084_LEFT_P2020;
  const bool pq16 = input.colorSpace == DXGI_COLOR_SPACE_YCBCR_STUDIO_G2084_TOPLEFT_P2020;
  if (!pq13 && !pq16) return 0;
  if (output.format == DXGI_FORMAT_R10G10B10A2_UNORM &&
      output.colorSpace == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020)
    return pq13 ? 3 : 4;
  // Linear floating-point output: a top-left PQ input gives kind 6, where the same input into
  // 10-bit PQ RGB gives 4.
  if (output.format == DXGI_FORMAT_R16G16B16A16_FLOAT &&
      output.colorSpace == DXGI_COLOR_SPACE_RGB_FULL_G10_NONE_P709)
    return pq13 ? 5 : 6;
  return 0;
}

bool sameRate(DXGI_RATIONAL a, DXGI_RATIONAL b) {
  // Zero numerators match only each other, whatever the denominators: 0/1 equals 0/0 but not 30/1.
  if (a.Numerator == 0 || b.Numerator == 0) return a.Numerator == 0 && b.Numerator == 0;
  if (a.Denominator == 0 || b.Denominator == 0) return false;
  // Cross-multiplying compares without rounding: 30/1 and 60/2 both give 60, while 30000/1001
  // against 30/1 gives 30000 and 30030. The 64-bit products cannot overflow.
  return std::uint64_t(a.Numerator) * b.Denominator == std::uint64_t(b.Numerator) * a.Denominator;
}

bool processFormats(const Device& device, const VideoFormatAndColorSpace& input,
                    const VideoFormatAndColorSpace& output) {
  // The YUV path changes the format but never the colour space.
  if (input.colorSpace != output.colorSpace) return false;
  if (output.format != DXGI_FORMAT_NV12 && output.format != DXGI_FORMAT_P010) return false;
  const bool converts = (device.video.nativeCodecCaps & kVideoCapabilityYuvProcessing) &&
                        yuvConversion(input.format, output.format);
  // Equal formats pass without the host's YUV processing bit, since processFrame handles them as
  // plane copies.
  if (input.format != output.format && !converts) return false;
  // HDR spaces are accepted with P010 output only, so an NV12 target in a PQ or HLG space fails.
  return sdrYuvSpace(output.colorSpace) ||
         (output.format == DXGI_FORMAT_P010 && hdrYuvSpace(output.colorSpace));
}

bool supportedProcessor(Device& device, UINT nodeMask, const D3D12_VIDEO_PROCESS_OUTPUT_STREAM_DESC& output,
                        const D3D12_VIDEO_PROCESS_INPUT_STREAM_DESC* inputs, UINT count, bool isProtected) {
  // The version query both refuses devices without video and makes sure that the capability word
  // read by processRgb below has been filled in.
  if (isProtected || nodeMask > 1 || !inputs || count != 1 || !nativeVideoFeatureVersion(device))
    return false;
  const D3D12_VIDEO_PROCESS_INPUT_STREAM_DESC& input = inputs[0];
  const bool rgb = processRgb(device, formatOf(input), formatOf(output)) != 0;
  // A pair with an RGB kind is held to the looser size rule alone; any other pair must pass both
  // the even, overlapping sizes and the YUV format rule.
  if (rgb ? !rgbProcessorSizes(input)
          : !(yuvProcessorSizes(input) && processFormats(device, formatOf(input), formatOf(output))))
    return false;
  if (!plainStream(output, input)) return false;
  const UINT alpha = output.AlphaFillMode;
  // YUV output carries no alpha to fill, so only the opaque mode is accepted.
  if (!rgb) return alpha == D3D12_VIDEO_PROCESS_ALPHA_FILL_MODE_OPAQUE;
  if (alpha == D3D12_VIDEO_PROCESS_ALPHA_FILL_MODE_SOURCE_STREAM)
    return output.AlphaFillModeSourceStreamIndex == 0;
  // Relies on the D3D12 order of the modes: opaque 0, background 1 and destination 2 pass, and
  // anything higher is refused.
  return alpha <= D3D12_VIDEO_PROCESS_ALPHA_FILL_MODE_DESTINATION;
}

// ---- Residency ---------------------------------------------------------------------

namespace {
// The device an object names through its first member, directly or through
// the object that first member points to.
const Device* firstMemberDevice(const void* object) {
  // Works only while the device pointer stays the first member of the processor and of the decoder
  // and heap states. A member placed before it, or a virtual function, would make this read
  // something else.
  return *static_cast<const Device* const*>(object);
}
const Device* parentDevice(const void* object) {
  // Reads the first word of the shared pointer as the address of its object, which depends on the
  // standard library's layout. An empty shared pointer yields null and so matches no device.
  const void* parent = *static_cast<const void* const*>(object);
  return parent ? firstMemberDevice(parent) : nullptr;
}
}  // namespace

bool ownsVideoPageable(const Device& device, const HandleAndType& object) {
  if (!object.handle) return false;
  switch (object.type) {
    case kHandleVideoDecoderHeap:
    case kHandleVideoDecoder:
      // Decoders and decoder heaps need the extra step because their handles point to a shared
      // pointer; a processor's handle points to the object that holds the device.
      return parentDevice(object.handle) == &device;
    case kHandleVideoProcessor:
      return firstMemberDevice(object.handle) == &device;
    default:
      return false;
  }
}

}  // namespace orq::ddi
