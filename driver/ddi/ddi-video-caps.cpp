// The video capability query: the decode and video-process types answered
// from the device's decode probe and the support rules; every other type goes
// to the encoder's answers.
#include <cstring>

#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-video-encode.h"

namespace orq::ddi {
namespace {

// The caps types of the decode and process areas.
enum VideoCapsType : UINT {
  // The numbers are the query types a caller passes. A number absent from this enum has no row in
  // capsSize and so goes to encoderCaps.
  kCapsDecodeSupport = 0,
  kCapsDecodeProfiles = 1,
  kCapsDecodeFormats = 2,
  kCapsDecodeConversion = 3,
  kCapsEncryptionSchemes = 4,
  kCapsProcessSupport = 5,
  kCapsProcessMaxInputStreams = 6,
  kCapsProcessReferenceInfo = 7,
  kCapsDecoderHeapSize = 8,
  kCapsProcessorSize = 9,
  kCapsDecodeProfileCount = 10,
  kCapsDecodeFormatCount = 11,
  kCapsEncryptionSchemeCount = 12,
  kCapsDecodeHistogram = 18,
  kCapsFeatureAreaSupport = 19,
  kCapsExtensionCommandCount = 22,
  kCapsExtensionCommands = 23,
  kCapsDecodeProtectedResources = 28,
  kCapsProcessProtectedResources = 29,
  kCapsMotionEstimatorProtectedResources = 30,
  kCapsVersionWord = 46,
};

// The data size each type needs; 0 for the types the encoder answers.
std::uint32_t capsSize(UINT type) {
  // The size doubles as the routing decision: getVideoCaps sends a type with size 0 to
  // encoderCaps. A type served here therefore needs a case both in this switch and in answer; with
  // a case in answer alone it would never be reached.
  switch (type) {
    case kCapsDecodeSupport:
      return sizeof(VideoDecodeSupportData);
    case kCapsDecodeProfiles:
      return sizeof(VideoDecodeProfilesData);
    case kCapsDecodeFormats:
      return sizeof(VideoDecodeFormatsData);
    case kCapsDecodeConversion:
      return sizeof(VideoDecodeConversionData);
    case kCapsEncryptionSchemes:
      return sizeof(VideoEncryptionSchemesData);
    case kCapsProcessSupport:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_PROCESS_SUPPORT);
    case kCapsProcessMaxInputStreams:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_PROCESS_MAX_INPUT_STREAMS);
    case kCapsProcessReferenceInfo:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_PROCESS_REFERENCE_INFO);
    case kCapsDecoderHeapSize:
      return sizeof(VideoDecoderHeapSizeData);
    case kCapsProcessorSize:
      return sizeof(VideoProcessorSizeData);
    case kCapsDecodeProfileCount:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_DECODE_PROFILE_COUNT);
    case kCapsDecodeFormatCount:
      return sizeof(VideoDecodeFormatCountData);
    case kCapsEncryptionSchemeCount:
      return sizeof(VideoEncryptionSchemeCountData);
    case kCapsDecodeHistogram:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_DECODE_HISTOGRAM);
    case kCapsFeatureAreaSupport:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_FEATURE_AREA_SUPPORT);
    case kCapsExtensionCommandCount:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_EXTENSION_COMMAND_COUNT);
    case kCapsExtensionCommands:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_EXTENSION_COMMANDS);
    case kCapsDecodeProtectedResources:
      return sizeof(VideoDecodeProtectedResourcesData);
    // Both types share one data struct, and answer writes them through that same struct.
    case kCapsProcessProtectedResources:
    case kCapsMotionEstimatorProtectedResources:
      return sizeof(D3D12_FEATURE_DATA_VIDEO_PROCESS_PROTECTED_RESOURCES);
    case kCapsVersionWord:
      return 4;
    default:
      return 0;
  }
}

// Types whose data opens with a node index that must be 0 (type 8 opens with
// a node mask, type 9 is checked by the processor rule).
bool opensWithNodeIndex(UINT type) {
  // For the types that pass this test, getVideoCaps reads the first UINT of the data and refuses a
  // nonzero value. The version word is left out because its four bytes are purely output, so
  // whatever the caller left in them must not fail the query.
  return type != kCapsDecoderHeapSize && type != kCapsProcessorSize && type != kCapsVersionWord;
}

// Each set bit of the mask stands for one row of kDecodeProfiles, so a mask of binary 1011 gives
// 3. Type 10 reports this number and decodeProfiles demands exactly the same one back.
std::uint32_t servedRows(const Device& device) {
  return __builtin_popcount(device.video.decodeProfiles);
}

// A configuration that cannot be decoded is a successful query with a negative answer. The outputs
// are cleared first, so each early S_OK below reads as "not supported".
HRESULT decodeSupport(Device& device, VideoDecodeSupportData& data) {
  data.supportFlags = data.configurationFlags = data.decodeTier = 0;
  const DecodeProfile* profile = decodeConfiguration(device, data.configuration);
  if (!profile || data.decodeFormat == DXGI_FORMAT_UNKNOWN || !profileFormat(*profile, data.decodeFormat))
    return S_OK;
  if (!supports(device.transport, *profile, data.width, data.height, data.frameRate, data.bitRate,
                data.decodeFormat))
    return S_OK;
  data.supportFlags = D3D12_VIDEO_DECODE_SUPPORT_FLAG_SUPPORTED;
  data.decodeTier = D3D12_VIDEO_DECODE_TIER_1;
  // HEVC rises above tier 1 only when the device's hevc flag is set. decodeHevc asks for the same
  // flag before it takes a stream whose sequence header has short-term reference picture sets.
  if (profile->kind == VideoPacketMode::kHevcDecode && device.video.hevc)
    data.decodeTier = D3D12_VIDEO_DECODE_TIER_2;
  if (profile->kind == VideoPacketMode::kAv1Decode) {
    // Film grain is applied as post-processing into a second output.
    data.configurationFlags = D3D12_VIDEO_DECODE_CONFIGURATION_FLAG_POST_PROCESSING_SUPPORTED;
    data.decodeTier = D3D12_VIDEO_DECODE_TIER_2;
  }
  return S_OK;
}

// Fills an array that the caller sized from type 10. The count has to match the served rows
// exactly, in both directions.
HRESULT decodeProfiles(Device& device, VideoDecodeProfilesData& data) {
  if (!data.profiles || data.profileCount == 0) return E_INVALIDARG;
  if (!nativeVideoFeatureVersion(device)) return DXGI_ERROR_UNSUPPORTED;
  std::uint32_t written = 0;
  for (std::size_t row = 0; row < kDecodeProfileCount; ++row) {
    // The shift binds tighter than the mask, so this tests bit number row of decodeProfiles.
    if (!(device.video.decodeProfiles >> row & 1)) continue;
    // The caller's array is full while a served row is still left, so the loop stops before
    // writing past its end. With three served rows and a count of 2, two GUIDs are written and the
    // third row ends in E_INVALIDARG.
    if (written == data.profileCount) return E_INVALIDARG;
    data.profiles[written++] = kDecodeProfiles[row].guid;
  }
  // A count that is too large fails as well: three served rows with a count of 4 leave written at
  // 3.
  return written == data.profileCount ? S_OK : E_INVALIDARG;
}

HRESULT decodeFormats(Device& device, VideoDecodeFormatsData& data) {
  if (!data.outputFormats) return E_INVALIDARG;
  const DecodeProfile* profile = decodeConfiguration(device, data.configuration);
  if (!profile) return DXGI_ERROR_UNSUPPORTED;
  // The count must be the one type 11 reports for this configuration: 2 for a profile with an
  // alternative format, otherwise 1. The check comes before the writes, so outputFormats[1] is
  // touched only when the caller has declared room for it.
  if (data.formatCount != (profile->alternativeFormat ? 2u : 1u)) return E_INVALIDARG;
  data.outputFormats[0] = DXGI_FORMAT(profile->format);
  if (profile->alternativeFormat) data.outputFormats[1] = DXGI_FORMAT(profile->alternativeFormat);
  return S_OK;
}

// Only the identity conversion is offered: same format, same colour space, same size. As in
// decodeSupport, anything else is S_OK with cleared outputs.
HRESULT decodeConversion(Device& device, VideoDecodeConversionData& data) {
  data.supportFlags = 0;
  data.outputSizeRange = {};
  data.scaleFlags = 0;
  const DecodeProfile* profile = decodeConfiguration(device, data.configuration);
  if (!profile) return S_OK;
  const bool same = data.decodeFormat.format == data.outputFormat.format &&
                    data.decodeFormat.colorSpace == data.outputFormat.colorSpace;
  if (!same || !supports(device.transport, *profile, data.width, data.height, data.frameRate, data.bitRate,
                         data.decodeFormat.format))
    return S_OK;
  data.supportFlags = D3D12_VIDEO_DECODE_CONVERSION_SUPPORT_FLAG_SUPPORTED;
  // Upper and lower bound are both the decode size, which tells the application that no scaling is
  // available.
  data.outputSizeRange = {data.width, data.height, data.width, data.height};
  return S_OK;
}

HRESULT encryptionSchemes(Device& device, VideoEncryptionSchemesData& data) {
  // Type 12 reports one scheme for an enabled profile, so a list of any other length is refused.
  // This comes before the profile check, so a wrong count gives E_INVALIDARG even for a profile
  // that is not enabled.
  if (data.count != 1 || !data.schemes) return E_INVALIDARG;
  if (!enabledProfile(device, data.decodeProfile)) return DXGI_ERROR_UNSUPPORTED;
  data.schemes[0] = kNoEncryption;
  return S_OK;
}

// The answer of a process query that cannot be served: everything zero but
// what the application asked with.
void clearProcessAnswer(D3D12_FEATURE_DATA_VIDEO_PROCESS_SUPPORT& data) {
  data.SupportFlags = D3D12_VIDEO_PROCESS_SUPPORT_FLAG_NONE;
  data.ScaleSupport = {};
  data.FeatureSupport = D3D12_VIDEO_PROCESS_FEATURE_FLAG_NONE;
  data.DeinterlaceSupport = D3D12_VIDEO_PROCESS_DEINTERLACE_FLAG_NONE;
  data.AutoProcessingSupport = D3D12_VIDEO_PROCESS_AUTO_PROCESSING_FLAG_NONE;
  data.FilterSupport = D3D12_VIDEO_PROCESS_FILTER_FLAG_NONE;
  std::memset(data.FilterRangeSupport, 0, sizeof data.FilterRangeSupport);
}

// Bounds the width and height of the input sample and, for RGB processing, the largest output.
constexpr std::uint32_t kMaxProcessSize = 8192;

HRESULT processSupport(Device& device, D3D12_FEATURE_DATA_VIDEO_PROCESS_SUPPORT& data) {
  // Clears the outputs before any test, so every early S_OK below means "not supported". The input
  // fields stay intact because the tests read them from the same struct.
  clearProcessAnswer(data);
  const auto& sample = data.InputSample;
  // Zero is even, so it needs the lower bound to be refused. The smallest size that passes is 2
  // and the largest 8192; 8191 fails for being odd.
  const auto fits = [](UINT v) { return v >= 1 && v <= kMaxProcessSize && v % 2 == 0; };
  if (!nativeVideoFeatureVersion(device) || !fits(sample.Width) || !fits(sample.Height) ||
      data.InputFieldType || data.InputStereoFormat || data.OutputStereoFormat)
    return S_OK;
  if (!sameRate(data.InputFrameRate, data.OutputFrameRate)) return S_OK;
  const VideoFormatAndColorSpace input = {sample.Format.Format, sample.Format.ColorSpace};
  const VideoFormatAndColorSpace output = {data.OutputFormat.Format, data.OutputFormat.ColorSpace};
  // RGB pairs are tried first because they get the wider answer, with scaling and alpha fill. The
  // pairs accepted by processFormats further down are tied to the input size.
  if (processRgb(device, input, output)) {
    data.SupportFlags = D3D12_VIDEO_PROCESS_SUPPORT_FLAG_SUPPORTED;
    // The range lists the maximum width and height before the minimum, so outputs from 1x1 to
    // 8192x8192 are allowed.
    data.ScaleSupport.OutputSizeRange = {kMaxProcessSize, kMaxProcessSize, 1, 1};
    data.FeatureSupport = D3D12_VIDEO_PROCESS_FEATURE_FLAG_ALPHA_FILL;
    return S_OK;
  }
  if (!processFormats(device, input, output)) return S_OK;
  data.SupportFlags = D3D12_VIDEO_PROCESS_SUPPORT_FLAG_SUPPORTED;
  // Maximum and minimum are both the input size: a 1920x1080 input can only produce a 1920x1080
  // output.
  data.ScaleSupport.OutputSizeRange = {sample.Width, sample.Height, sample.Width, sample.Height};
  data.ScaleSupport.Flags = D3D12_VIDEO_SCALE_SUPPORT_FLAG_EVEN_DIMENSIONS_ONLY;
  return S_OK;
}

// Unlike decodeSupport, this reports a refusal as an error code. Zero pool sizes are the
// successful answer here, so they could not also stand for "unsupported".
HRESULT decoderHeapSize(Device& device, VideoDecoderHeapSizeData& data) {
  const VideoDecoderHeapDesc& desc = data.desc;
  const DecodeProfile* profile = decodeConfiguration(device, desc.configuration);
  if (!profile || data.isProtected || desc.format == DXGI_FORMAT_UNKNOWN ||
      !profileFormat(*profile, desc.format) ||
      !supports(device.transport, *profile, desc.decodeWidth, desc.decodeHeight, desc.frameRate, desc.bitRate,
                desc.format))
    return DXGI_ERROR_UNSUPPORTED;
  data.memoryPoolL0Size = data.memoryPoolL1Size = 0;
  return S_OK;
}

HRESULT processorSize(Device& device, VideoProcessorSizeData& data) {
  if (!supportedProcessor(device, data.nodeMask, data.outputStream, data.inputStreams, data.inputStreamCount,
                          data.isProtected))
    return DXGI_ERROR_UNSUPPORTED;
  data.memoryPoolL0Size = data.memoryPoolL1Size = 0;
  return S_OK;
}

// An unchecked cast. getVideoCaps has compared dataSize with capsSize beforehand, so each case in
// answer must name the type whose size capsSize gives for that query.
template <class Data>
Data& as(const VideoGetCapsArgs& args) {
  return *static_cast<Data*>(args.data);
}

// Runs after getVideoCaps has checked the pointers, the data size and the node fields, and does
// not repeat those checks.
HRESULT answer(Device& device, const VideoGetCapsArgs& args) {
  switch (args.type) {
    case kCapsDecodeSupport:
      return decodeSupport(device, as<VideoDecodeSupportData>(args));
    case kCapsDecodeProfiles:
      return decodeProfiles(device, as<VideoDecodeProfilesData>(args));
    case kCapsDecodeFormats:
      return decodeFormats(device, as<VideoDecodeFormatsData>(args));
    case kCapsDecodeConversion:
      return decodeConversion(device, as<VideoDecodeConversionData>(args));
    case kCapsEncryptionSchemes:
      return encryptionSchemes(device, as<VideoEncryptionSchemesData>(args));
    case kCapsProcessSupport:
      return processSupport(device, as<D3D12_FEATURE_DATA_VIDEO_PROCESS_SUPPORT>(args));
    case kCapsProcessMaxInputStreams:
      as<D3D12_FEATURE_DATA_VIDEO_PROCESS_MAX_INPUT_STREAMS>(args).MaxInputStreams =
          nativeVideoFeatureVersion(device) ? 1 : 0;
      return S_OK;
    case kCapsProcessReferenceInfo: {
      auto& data = as<D3D12_FEATURE_DATA_VIDEO_PROCESS_REFERENCE_INFO>(args);
      data.PastFrames = data.FutureFrames = 0;
      return S_OK;
    }
    case kCapsDecoderHeapSize:
      return decoderHeapSize(device, as<VideoDecoderHeapSizeData>(args));
    case kCapsProcessorSize:
      return processorSize(device, as<VideoProcessorSizeData>(args));
    case kCapsDecodeProfileCount:
      // Reports 0 without a native video feature version, in step with decodeProfiles, which
      // refuses the list query in that state.
      as<D3D12_FEATURE_DATA_VIDEO_DECODE_PROFILE_COUNT>(args).ProfileCount =
          nativeVideoFeatureVersion(device) ? servedRows(device) : 0;
      return S_OK;
    case kCapsDecodeFormatCount: {
      auto& data = as<VideoDecodeFormatCountData>(args);
      const DecodeProfile* profile = decodeConfiguration(device, data.configuration);
      data.formatCount = !profile ? 0 : profile->alternativeFormat ? 2 : 1;
      return S_OK;
    }
    case kCapsEncryptionSchemeCount: {
      auto& data = as<VideoEncryptionSchemeCountData>(args);
      data.count = enabledProfile(device, data.decodeProfile) ? 1 : 0;
      return S_OK;
    }
    case kCapsDecodeHistogram: {
      auto& data = as<D3D12_FEATURE_DATA_VIDEO_DECODE_HISTOGRAM>(args);
      data.Components = D3D12_VIDEO_DECODE_HISTOGRAM_COMPONENT_FLAG_NONE;
      data.BinCount = data.CounterBitDepth = 0;
      return S_OK;
    }
    case kCapsFeatureAreaSupport: {
      auto& data = as<D3D12_FEATURE_DATA_VIDEO_FEATURE_AREA_SUPPORT>(args);
      // Decode and process support hang on the same condition, while encode support follows the
      // encoder's own profile mask and can differ from them.
      data.VideoDecodeSupport = data.VideoProcessSupport = nativeVideoFeatureVersion(device) != 0;
      data.VideoEncodeSupport = encodeProfileMask(device) != 0;
      return S_OK;
    }
    case kCapsExtensionCommandCount:
      as<D3D12_FEATURE_DATA_VIDEO_EXTENSION_COMMAND_COUNT>(args).CommandCount = 0;
      return S_OK;
    case kCapsExtensionCommands:
      // Type 22 reports zero commands, so the only list that can be filled is an empty one.
      return as<D3D12_FEATURE_DATA_VIDEO_EXTENSION_COMMANDS>(args).CommandCount == 0 ? S_OK : E_INVALIDARG;
    case kCapsDecodeProtectedResources:
      as<VideoDecodeProtectedResourcesData>(args).supportFlags = 0;
      return S_OK;
    case kCapsProcessProtectedResources:
    case kCapsMotionEstimatorProtectedResources:
      as<D3D12_FEATURE_DATA_VIDEO_PROCESS_PROTECTED_RESOURCES>(args).SupportFlags =
          D3D12_VIDEO_PROTECTED_RESOURCE_SUPPORT_FLAG_NONE;
      return S_OK;
    case kCapsVersionWord:
      as<UINT>(args) = 1;
      return S_OK;
    default:
      // Reached only by a type that has a size in capsSize but no case here, since types without a
      // size were passed to the encoder earlier.
      return E_NOTIMPL;
  }
}

}  // namespace

HRESULT getVideoCaps(Device* device, const void* argument) {
  const auto* args = static_cast<const VideoGetCapsArgs*>(argument);
  if (!device || !args || !args->data) return E_INVALIDARG;
  const std::uint32_t size = capsSize(args->type);
  // The encoder's types leave before the size and node checks below, so encoderCaps receives
  // arguments of which only the pointers have been tested.
  if (size == 0) return encoderCaps(*device, *args);
  if (args->dataSize != size) return E_INVALIDARG;
  // Reading the first UINT relies on the size check above, which has established that the data is
  // as large as its struct.
  if (opensWithNodeIndex(args->type) && as<UINT>(*args) != 0) return E_INVALIDARG;
  // A node mask of 0 or 1 means the single node; 2 and above would name nodes that are not served.
  if (args->type == kCapsDecoderHeapSize && as<VideoDecoderHeapSizeData>(*args).desc.nodeMask > 1)
    return E_INVALIDARG;
  return answer(*device, *args);
}

}  // namespace orq::ddi
