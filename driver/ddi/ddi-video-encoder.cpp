// The H.264 encoder and encoder heap, the heap's host session, the encode
// record and the resolution of encode metadata (a plain copy: the host
// writes the resolved layout itself).
#include <algorithm>
#include <cstring>
#include <new>

#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-video-encode.h"
#include "protocol/video-records.h"

namespace orq::ddi {
namespace {

constexpr const char* kName = "encodeFrame";
// The one picture flag encodableFrame may accept; encodeFrame forwards it as kEncodeRefIdxOverride
// on P frames.
constexpr UINT kNumRefIdxOverride = 0x2;
// The only sequence flag encodableFrame tolerates. It is masked out of the test there and nothing
// of it enters the encode record.
constexpr UINT kSequenceChange = D3D12_VIDEO_ENCODER_SEQUENCE_CONTROL_FLAG_GOP_SEQUENCE_CHANGE;

// The same rules as a decode surface, against the heap's format and size.
Resource* encodeSurface(const EncoderHeapState& heap, void* handle, std::uint32_t subresource) {
  auto* resource = static_cast<Resource*>(handle);
  // A rejected surface becomes null, so encodeFrame can test input, reconstructed and reference
  // pictures in the same way.
  return videoSurface(resource, *heap.device, heap.description, subresource) ? resource : nullptr;
}

const D3D12_VIDEO_ENCODER_PICTURE_CONTROL_CODEC_DATA_H264* pictureData(
    const VideoEncodeFrameInputArgs& input) {
  // DataSize tells which codec's structure the union points to. A size other than the H.264 one
  // yields null, which encodeFrame reports as E_INVALIDARG, just like a null pointer of the right
  // size.
  const auto& data = input.pictureControl.codecData;
  return data.DataSize == sizeof(D3D12_VIDEO_ENCODER_PICTURE_CONTROL_CODEC_DATA_H264) ? data.pH264PicData
                                                                                      : nullptr;
}
const D3D12_VIDEO_ENCODER_SEQUENCE_GOP_STRUCTURE_H264* gopData(const VideoEncodeFrameInputArgs& input) {
  const auto& gop = input.sequenceControl.CodecGopSequence;
  return gop.DataSize == sizeof(D3D12_VIDEO_ENCODER_SEQUENCE_GOP_STRUCTURE_H264) ? gop.pH264GroupOfPictures
                                                                                 : nullptr;
}

// Adaptive marking the host performs: on a P frame, release the previous
// reference and end (operation 1 with difference 0, then operation 0).
bool hostMarking(const D3D12_VIDEO_ENCODER_PICTURE_CONTROL_CODEC_DATA_H264& pic) {
  // Without adaptive marking there is nothing to match here; encodableFrame separately requires
  // the operation count to be zero.
  if (!pic.adaptive_ref_pic_marking_mode_flag) return true;
  // The count and pointer tests come first because both ops[0] and ops[1] are read below. An IDR
  // frame with adaptive marking is refused.
  if (pic.FrameType == D3D12_VIDEO_ENCODER_FRAME_TYPE_H264_IDR_FRAME ||
      pic.RefPicMarkingOperationsCommandsCount != 2 || !pic.pRefPicMarkingOperationsCommands)
    return false;
  const auto* ops = pic.pRefPicMarkingOperationsCommands;
  // The picture released is the current number minus (difference_of_pic_nums_minus1 + 1): with
  // current number 7 and difference 0, that is picture 6.
  return ops[0].memory_management_control_operation == 1 && ops[0].difference_of_pic_nums_minus1 == 0 &&
         ops[1].memory_management_control_operation == 0;
}

// Accepts only IDR frames and P frames with a single reference, full-frame layout, no intra
// refresh, no QP map, no temporal layers and no list reordering. Whatever fails a test makes
// encodeFrame report DXGI_ERROR_UNSUPPORTED.
bool encodableFrame(const Device& device, const VideoEncodeFrameInputArgs& input,
                    const D3D12_VIDEO_ENCODER_PICTURE_CONTROL_CODEC_DATA_H264& pic,
                    const D3D12_VIDEO_ENCODER_SEQUENCE_GOP_STRUCTURE_H264& gop) {
  const bool idr = pic.FrameType == D3D12_VIDEO_ENCODER_FRAME_TYPE_H264_IDR_FRAME;
  const bool p = pic.FrameType == D3D12_VIDEO_ENCODER_FRAME_TYPE_H264_P_FRAME;
  const auto& sequence = input.sequenceControl;
  // Below enabled version 30 the allowed set is empty, so a picture with any flag set is refused.
  const UINT allowedFlags =
      device.video.enabledVersion.load(std::memory_order_acquire) >= 30 ? kNumRefIdxOverride : 0;
  // A P period of 0 or 1 leaves no room for B frames. The two log2 fields stop at 12 because the
  // record stores them plus 4, and H.264 ends at 16. List 0 must hold exactly one entry for P and
  // none for IDR; picture order count type 1 is refused.
  return (idr || p) && sequence.SelectedLayoutMode == 0 && sequence.IntraRefreshConfig.Mode == 0 &&
         sequence.IntraRefreshConfig.IntraRefreshDuration == 0 && (sequence.Flags & ~kSequenceChange) == 0 &&
         gop.PPicturePeriod <= 1 && (gop.pic_order_cnt_type == 0 || gop.pic_order_cnt_type == 2) &&
         gop.log2_max_frame_num_minus4 <= 12 && gop.log2_max_pic_order_cnt_lsb_minus4 <= 12 &&
         pic.TemporalLayerIndex == 0 && (pic.Flags & ~allowedFlags) == 0 && pic.QPMapValuesCount == 0 &&
         pic.List1ReferenceFramesCount == 0 && pic.List0ReferenceFramesCount == (p ? 1u : 0u) &&
         (pic.adaptive_ref_pic_marking_mode_flag || pic.RefPicMarkingOperationsCommandsCount == 0) &&
         pic.List0RefPicModificationsCount == 0 && pic.List1RefPicModificationsCount == 0 &&
         pic.pic_parameter_set_id <= 255 && pic.idr_pic_id <= 65535;
}

bool sameBytes(const void* a, const void* b, std::size_t n) {
  return std::memcmp(a, b, n) == 0;
}

}  // namespace

SIZE_T encoderSize(Device*, const void*) {
  return sizeof(VideoEncoder);
}
SIZE_T encoderHeapSize(Device*, const void*) {
  // The caller's storage holds just the shared pointer; createEncoderHeap allocates the state
  // itself separately.
  return sizeof(EncoderHeapObject);
}

HRESULT createEncoder(Device* device, const void* args, void* encoder) {
  const auto* desc = static_cast<const D3D12_VIDEO_ENCODER_DESC*>(args);
  // Node masks 0 and 1 both mean the single node.
  if (!device || !desc || !encoder || desc->NodeMask > 1) return E_INVALIDARG;
  VideoCodecDescription description;
  VideoEncoderConfiguration configuration;
  // Order matters: encoderDescription fills the configuration from the profile before
  // encoderConfiguration adds the codec settings to it. The format test comes last, as it may need
  // the device's encode probe.
  if (desc->Flags || desc->MaxMotionEstimationPrecision != 0 ||
      !encoderDescription(desc->EncodeCodec, desc->EncodeProfile, desc->InputFormat, description,
                          configuration) ||
      !encoderConfiguration(desc->EncodeCodec, desc->CodecConfiguration, configuration) ||
      !nativeEncodeFormat(*device, desc->InputFormat))
    return DXGI_ERROR_UNSUPPORTED;
  // Construction waits until every check has passed, so a failed call leaves the caller's storage
  // untouched.
  auto* made = new (encoder) VideoEncoder();
  made->device = device;
  made->configuration = configuration;
  // Kept beside the configuration because encodeFrame uses it to decide whether a High encoder
  // really runs as High or is lowered to Main.
  made->adaptive8x8 = (desc->CodecConfiguration.pH264Config->ConfigurationFlags &
                       D3D12_VIDEO_ENCODER_CODEC_CONFIGURATION_H264_FLAG_USE_ADAPTIVE_8x8_TRANSFORM)
                          ? 1
                          : 0;
  return S_OK;
}

// The encoder only borrows its device pointer, and the host session belongs to the heap state, so
// there is nothing to close here.
void destroyEncoder(Device*, void*) {}

HRESULT createEncoderHeap(Device* device, const void* args, void* heap) {
  const auto* desc = static_cast<const D3D12_VIDEO_ENCODER_HEAP_DESC*>(args);
  if (!device || !desc || !heap || desc->NodeMask > 1 || !desc->pResolutionList) return E_INVALIDARG;
  VideoCodecDescription description;
  VideoEncoderConfiguration configuration;
  // Exactly one resolution is accepted, since a heap has one description and one session. The heap
  // descriptor carries no input format, hence the 0.
  if (desc->Flags || desc->ResolutionsListCount != 1 ||
      !encoderDescription(desc->EncodeCodec, desc->EncodeProfile, 0, description, configuration))
    return DXGI_ERROR_UNSUPPORTED;
  // Set before the query so that the host judges the size the heap will really use.
  description.width = desc->pResolutionList[0].Width;
  description.height = desc->pResolutionList[0].Height;
  bool supported = false;
  const HRESULT result =
      device->transport.queryVideoCodec(description, supported, kVideoCapabilityEncode, nullptr,
                                        &configuration, encoderConfigurationBytes(configuration), nullptr);
  // A failed query passes its own error on; a query that succeeds but answers no becomes
  // DXGI_ERROR_UNSUPPORTED.
  if (FAILED(result)) return result;
  if (!supported) return DXGI_ERROR_UNSUPPORTED;
  // No session is opened yet: the first recorded encodeFrame does that, once rate control is
  // known. The profile is stored so that each frame can match its encoder to this heap.
  auto state = std::make_shared<EncoderHeapState>(device);
  state->description = description;
  state->profileIdc = configuration.profileIdc;
  new (heap) EncoderHeapObject(std::move(state));
  return S_OK;
}

void destroyEncoderHeap(Device*, void* heap) {
  // Runs only the destructor, as the storage belongs to the caller. The state lives on while
  // another copy of the shared pointer exists.
  if (heap) static_cast<EncoderHeapObject*>(heap)->~EncoderHeapObject();
}

// Validates the arguments, settles the configuration, finds the reference picture, opens or
// matches the heap's session and then records one command. Failures are reported on the list,
// since there is no return value.
void encodeFrame(CommandList* list, void* encoderObject, void* heapObject, const void* inputArgs,
                 const void* outputArgs) {
  if (!list) return;
  const auto* encoder = static_cast<const VideoEncoder*>(encoderObject);
  const auto* input = static_cast<const VideoEncodeFrameInputArgs*>(inputArgs);
  const auto* output = static_cast<const VideoEncodeFrameOutputArgs*>(outputArgs);
  if (!encoder || !input || !output || !heapObject || encoder->device != list->device)
    return list->error(E_INVALIDARG, kName, 0);
  const EncoderHeapObject& heap = *static_cast<const EncoderHeapObject*>(heapObject);
  const auto* pic = pictureData(*input);
  const auto* gop = gopData(*input);
  const auto& resolution = input->sequenceControl.PictureTargetResolution;
  // Compares the profile the encoder was created with, before the lowering to Main further down. A
  // High encoder without the 8x8 transform therefore still needs a High heap.
  if (!heap || heap->device != list->device || heap->profileIdc != encoder->configuration.profileIdc ||
      !pic || !gop || resolution.Width != heap->description.width ||
      resolution.Height != heap->description.height)
    return list->error(E_INVALIDARG, kName, 0);
  if (!hostMarking(*pic)) return list->error(DXGI_ERROR_UNSUPPORTED, kName, 0);
  // Copies, because encoderRateControl writes into both and the encoder and heap must keep their
  // own values for other frames.
  VideoCodecDescription description = heap->description;
  VideoEncoderConfiguration configuration = encoder->configuration;
  if (!encodableFrame(*list->device, *input, *pic, *gop) ||
      !encoderRateControl(input->sequenceControl.RateControl, description, configuration))
    return list->error(DXGI_ERROR_UNSUPPORTED, kName, 0);

  const bool reference =
      input->pictureControl.flags & D3D12_VIDEO_ENCODER_PICTURE_CONTROL_FLAG_USED_AS_REFERENCE_PICTURE;
  Device* device = list->device;
  Resource* frame = encodeSurface(*heap, input->inputFrame, input->inputFrameSubresource);
  // Asks for a single byte past the offset; the usable capacity is worked out when the record is
  // filled.
  Resource* bitstream = videoBuffer(device, output->bitstream.buffer, output->bitstream.offset, 1);
  Resource* metadata =
      videoBuffer(device, output->metadata.buffer, output->metadata.offset, kEncodeMetadataBytes);
  // The reconstructed picture is looked at only when the frame will serve as a reference;
  // otherwise it is ignored and recorded as 0.
  Resource* reconstructed = reference ? encodeSurface(*heap, output->reconstructedPicture.texture,
                                                      output->reconstructedPicture.subresource)
                                      : nullptr;
  // Metadata must start on a multiple of 8 and lie in a different buffer from the bitstream, even
  // if the ranges would not overlap.
  if (!frame || !bitstream || !metadata || output->metadata.offset % 8 || bitstream == metadata ||
      (reference && !reconstructed))
    return list->error(E_INVALIDARG, kName, 0);
  // Main has no 8x8 transform, so a High encoder that does not use it is sent as Main. This must
  // precede both the session comparison and the kEncodeHighProfile test, which read the lowered
  // value.
  if (!encoder->adaptive8x8) configuration.profileIdc = kAvcMain;

  const bool idr = pic->FrameType == D3D12_VIDEO_ENCODER_FRAME_TYPE_H264_IDR_FRAME;
  // Guards the session and the two copies that describe it, and is held until the command is
  // recorded, so two lists sharing a heap cannot both open a session.
  std::lock_guard lock(heap->mutex);
  Resource* previous = nullptr;
  std::uint32_t previousSubresource = 0;
  if (!idr) {
    const VideoEncodeReferenceFrames& refs = input->pictureControl.referenceFrames;
    // The reference is found through two indices, each checked before use. If list entry 0 is 1
    // and descriptor 1 names resource 3, the picture is textures[3] with subresources[3].
    if (!pic->pList0ReferenceFrames || !pic->pReferenceFramesReconPictureDescriptors || !refs.textures ||
        pic->pList0ReferenceFrames[0] >= pic->ReferenceFramesReconPictureDescriptorsCount)
      return list->error(E_INVALIDARG, kName, 0);
    const auto& descriptor = pic->pReferenceFramesReconPictureDescriptors[pic->pList0ReferenceFrames[0]];
    if (descriptor.ReconstructedPictureResourceIndex >= refs.numTexture2Ds || descriptor.IsLongTermReference)
      return list->error(DXGI_ERROR_UNSUPPORTED, kName, 0);
    const UINT index = descriptor.ReconstructedPictureResourceIndex;
    // Without a subresource array, the reference is subresource 0 of its texture.
    previousSubresource = refs.subresources ? refs.subresources[index] : 0;
    previous = encodeSurface(*heap, refs.textures[index], previousSubresource);
    if (!previous) return list->error(E_INVALIDARG, kName, 0);
  }
  // Returns before a host session could be opened for a list that is not recording; the empty
  // callback adds no encode command.
  if (!list->recording()) return list->record([](CommandStream&) {}, kName, 0);
  // Session 0 means none is open. The first frame fixes the description and configuration, rate
  // control included, for the heap's lifetime.
  if (!heap->session) {
    std::uint64_t session = 0;
    const HRESULT opened = device->transport.openVideoCodec(description, &configuration,
                                                            encoderConfigurationBytes(configuration), session,
                                                            nullptr, VideoPacketMode::kH264Encode, 0);
    // The heap's session stays 0 on failure, so a later frame tries to open it again.
    if (FAILED(opened)) return list->error(opened, kName, 0);
    heap->session = session;
    heap->sessionDescription = description;
    heap->sessionConfiguration = configuration;
  } else if (!sameBytes(&description, &heap->sessionDescription, sizeof description) ||
             !sameBytes(&configuration, &heap->sessionConfiguration, sizeof configuration)) {
    // An open session is not reconfigured: a frame whose rate control or profile gives different
    // bytes is refused.
    return list->error(DXGI_ERROR_UNSUPPORTED, kName, 0);
  }
  keepVideoHeap(*list, heap);
  list->record(
      [&](CommandStream& stream) {
        EncodeH264Record record = {};
        record.session = heap->session;
        record.input = frame->hostId;
        record.bitstream = bitstream->hostId;
        record.metadata = metadata->hostId;
        record.bitstreamOffset = output->bitstream.offset;
        // The room left after the offset, capped at the limit: a 1,048,576-byte buffer with offset
        // 4,096 gives 1,044,480 unless kMaxVideoBitstreamBytes is smaller.
        record.bitstreamCapacity =
            std::min(bitstream->size - output->bitstream.offset, kMaxVideoBitstreamBytes);
        record.metadataOffset = output->metadata.offset;
        // Host id 0 stands for no picture, as on an IDR frame.
        record.reference = previous ? previous->hostId : 0;
        record.reconstructed = reconstructed ? reconstructed->hostId : 0;
        record.referenceSubresource = previousSubresource;
        record.reconstructedSubresource = reconstructed ? output->reconstructedPicture.subresource : 0;
        record.inputSubresource = input->inputFrameSubresource;
        record.idr = idr ? 1 : 0;
        record.pictureOrderCount = pic->PictureOrderCountNumber;
        record.frameDecodingOrder = pic->FrameDecodingOrderNumber;
        record.picParameterSetId = pic->pic_parameter_set_id;
        record.idrPicId = pic->idr_pic_id;
        std::uint32_t flags = 0;
        // The release request is sent only if this frame becomes a reference itself; hostMarking
        // has already limited it to the previous picture.
        if (pic->adaptive_ref_pic_marking_mode_flag && reference) flags |= kEncodeReleasesReference;
        if (configuration.profileIdc == kAvcHigh) flags |= kEncodeHighProfile;
        if (configuration.entropyCoding) flags |= kEncodeCabac;
        // On an IDR frame the override is accepted but dropped, as there is no reference list to
        // resize.
        if (!idr && (pic->Flags & kNumRefIdxOverride)) flags |= kEncodeRefIdxOverride;
        record.flags = flags;
        record.picOrderCntType = gop->pic_order_cnt_type;
        // The source fields are stored minus 4, so 0 becomes 4 and the maximum of 12 becomes 16.
        record.log2MaxPicOrderCntLsb = gop->log2_max_pic_order_cnt_lsb_minus4 + 4u;
        record.log2MaxFrameNum = gop->log2_max_frame_num_minus4 + 4u;
        putRecord(reserveRecord(stream, kOpEncodeH264, sizeof record), record);
      },
      kName, 0);
}

void resolveMetadata(CommandList* list, const void* inputArgs, const void* outputArgs) {
  if (!list) return;
  const auto* input = static_cast<const VideoResolveMetadataInputArgs*>(inputArgs);
  const auto* output = static_cast<const VideoResolveMetadataOutputArgs*>(outputArgs);
  // Only the codec and input format are checked, because the copy has the same fixed size for
  // every stream.
  if (!input || !output || input->codec != D3D12_VIDEO_ENCODER_CODEC_H264 ||
      input->inputFormat != DXGI_FORMAT_NV12)
    return list->error(E_INVALIDARG, "resolveMetadata", 0);
  Resource* source =
      videoBuffer(list->device, input->metadata.buffer, input->metadata.offset, kEncodeMetadataBytes);
  Resource* destination =
      videoBuffer(list->device, output->resolved.buffer, output->resolved.offset, kEncodeMetadataBytes);
  // Source and destination must be different buffers, even for separate ranges, and both offsets
  // must be multiples of 8: 24 passes, 28 does not.
  if (!source || !destination || source == destination || input->metadata.offset % 8 ||
      output->resolved.offset % 8)
    return list->error(E_INVALIDARG, "resolveMetadata", 0);
  list->record(
      [&](CommandStream& stream) {
        stream.CopyBufferRegion(destination->hostId, output->resolved.offset, source->hostId,
                                input->metadata.offset, kEncodeMetadataBytes);
      },
      "resolveMetadata", 0);
}

}  // namespace orq::ddi
