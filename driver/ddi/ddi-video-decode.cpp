// The decode entry of a video decode list: the D3D12 decode arguments checked
// against the decoder, its heap and the resources, the DXVA picture
// parameters of H.264, HEVC, VP9 and AV1 turned into the host's compact
// records, and the surface copies that bring a separate decode target to the
// output. Every count the application gives is bounded before it sizes a
// record.
#include <cstring>
#include <vector>

#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-present.h"
#include "driver/ddi/ddi-video.h"
#include "platform/ddi/dxva-records.h"
#include "protocol/video-records.h"

namespace orq::ddi {
namespace {

// The call name passed along with every error and record of decodeFrame and its helpers.
constexpr const char* kName = "decodeFrame";
// Matches the index range of the picture parameters: the seven bits of kIndexMask reach 0 to 127.
constexpr UINT kMaxReferenceTextures = 128;
// The whole byte marks an empty entry. Masked with kIndexMask it becomes 0x7F, so a test made
// after masking has to compare with the mask instead.
constexpr std::uint8_t kNoPicture = 0xFF;
// The low seven bits are the texture index. In the H.264 and HEVC reference lists the top bit
// marks a long-term reference.
constexpr std::uint8_t kIndexMask = 0x7F;
constexpr UINT kSliceControlBytes = sizeof(DxvaSliceShort);

// What decodeFrame gathered and resolved before the codec's own checks.
struct DecodeFrame {
  // The reference members point into the arguments of one decodeFrame call, so a DecodeFrame must
  // not outlive that call.
  CommandList& list;
  const std::shared_ptr<VideoDecoderState>& decoder;
  const std::shared_ptr<VideoDecodeHeapState>& heap;
  const VideoDecodeInputArgs& input;
  const VideoDecodeOutputArgs& output;
  Resource* bitstream;
  // Starts as the output texture. decodeFrame, or decodeAv1 for film grain, may replace it
  // together with targetSubresource. That must happen before the references are resolved, because
  // referenceSurface compares each of them with this pair.
  Resource* target;  // the decode target
  std::uint32_t targetSubresource;
  const VideoDecodeFrameArgument* arguments[3];  // by type, null when absent

  const VideoDecodeFrameArgument* argument(UINT type) const { return arguments[type]; }
  std::uint64_t bitstreamSize() const { return input.compressedBitstream.size; }
  const VideoCodecDescription& heapDescription() const { return heap->description; }
};

// Reports a refusal on the list; returns false for the caller to stop.
bool refuse(CommandList& list, HRESULT result) {
  list.error(result, kName, 0);
  return false;
}

// Writes the entries at `at` and gives the end past them. An empty vector
// may hold no storage at all, which memcpy must not be handed.
template <class T>
std::uint8_t* putEntries(std::uint8_t* at, const std::vector<T>& entries) {
  if (!entries.empty()) std::memcpy(at, entries.data(), entries.size() * sizeof(T));
  return at + entries.size() * sizeof(T);
}

// Copies the value out instead of casting the pointer, as application data need not be aligned for
// T. The index counts whole elements of T, and the caller must have checked the argument's size.
template <class T>
T readAt(const void* data, std::size_t index = 0) {
  T value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(data) + index * sizeof(T), sizeof value);
  return value;
}

// Both parts have to match: two subresources of one texture count as different surfaces.
bool sameSurface(const Resource* a, std::uint32_t aSub, const Resource* b, std::uint32_t bSub) {
  return a == b && aSub == bSub;
}

// A reference texture by its index in the input's reference frames: a valid
// surface other than the decode target, decoded with this heap when the heap
// array names one.
Resource* referenceSurface(const DecodeFrame& frame, UINT index, std::uint32_t subresource) {
  // The caller must already have checked that index is below numTexture2Ds and that the textures
  // array exists; neither is tested here. A null result leaves the error report to the caller.
  const VideoReferenceFrames& refs = frame.input.referenceFrames;
  auto* texture = static_cast<Resource*>(refs.textures[index]);
  if (!videoSurface(texture, *frame.list.device, frame.heapDescription(), subresource)) return nullptr;
  if (sameSurface(texture, subresource, frame.target, frame.targetSubresource)) return nullptr;
  // The heap array is optional, and so is each entry in it. Only an entry that names a different
  // heap than the input's refuses the texture.
  if (refs.heaps && refs.heaps[index] && refs.heaps[index] != frame.input.decoderHeap) return nullptr;
  return texture;
}

// Slices in bitstream order: each after the end of the one before, at least
// minimum bytes, inside the bitstream.
bool readSlices(const DecodeFrame& frame, std::uint32_t minimum, std::vector<DxvaSliceRange>& slices) {
  // The callers have checked that the control argument exists, that its size is a whole number of
  // entries and that the count fits the picture. The resize below depends on that limit. H.264
  // asks for at least 5 bytes a slice and HEVC for 6.
  const VideoDecodeFrameArgument& control = *frame.argument(kDecodeSliceControl);
  const std::uint32_t count = control.size / kSliceControlBytes;
  slices.resize(count);
  std::uint64_t end = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const DxvaSliceShort slice = readAt<DxvaSliceShort>(control.data, i);
    // Summed in 64 bits because a 32-bit sum could wrap: location 0xFFFFFFF0 plus 0x20 bytes would
    // come out as 0x10 and pass the size check.
    const std::uint64_t last = std::uint64_t(slice.BSNALunitDataLocation) + slice.SliceBytesInBuffer;
    // A slice may start exactly where the previous one ended. In a bitstream of 150 bytes, slices
    // at 0 with 100 bytes and at 100 with 50 bytes pass; moving the second one to 90 overlaps the
    // first and fails.
    if (slice.wBadSliceChopping || slice.BSNALunitDataLocation < end || slice.SliceBytesInBuffer < minimum ||
        last > frame.bitstreamSize())
      return false;
    slices[i] = {slice.BSNALunitDataLocation, slice.SliceBytesInBuffer};
    end = last;
  }
  return true;
}

// The zero test is needed because zero is also a multiple of the entry size, and a frame without
// slices is not accepted.
bool sliceControlSized(const VideoDecodeFrameArgument& control) {
  return control.size != 0 && control.size % kSliceControlBytes == 0;
}

// Fills the part that the H.264 and HEVC records share. The slice ranges written behind those
// records stay relative to the compressed bitstream, so the host needs bitstreamOffset to place
// them in the buffer.
void fillHead(DecodeRecordHead& head, const DecodeFrame& frame, std::uint64_t session, std::uint32_t slices) {
  head.session = session;
  head.bitstream = frame.bitstream->hostId;
  head.target = frame.target->hostId;
  head.bitstreamOffset = frame.input.compressedBitstream.offset;
  head.bitstreamSize = frame.bitstreamSize();
  head.targetSubresource = frame.targetSubresource;
  head.sliceCount = slices;
}

// Opens the session and appends the record that write fills, of size bytes.
template <class Write>
void recordDecode(const DecodeFrame& frame, VideoPacketMode mode, std::uint8_t opcode, std::uint64_t size,
                  Write&& write) {
  // The session is made ready first, on the same stream, and the record follows it. Size must
  // cover everything that write puts down, because the space is reserved before write runs.
  frame.list.record(
      [&](CommandStream& stream) {
        const std::uint64_t session = ensureVideoSession(frame.list, frame.decoder, frame.heap, mode);
        // Without a session the function leaves before reserveRecord, so the stream gets no
        // reserved space that nobody fills.
        if (!session) return;
        write(reserveRecord(stream, opcode, size), session);
      },
      kName, 0);
}

// ---- H.264 ---------------------------------------------------------------------------

bool projectPicture(const DecodeFrame& frame, const DxvaPicParamsH264& pp, const DxvaQmatrixH264& qm,
                    DxvaAvcPicture& picture) {
  // Checks the H.264 parameters and translates them. On false the error is already on the list, so
  // the caller must not report a second one.
  CommandList& list = frame.list;
  const std::uint16_t bits = pp.wBitFields;
  // Only progressive 4:2:0 frames pass: no field or macroblock-adaptive coding, chroma format 1,
  // and the frame-macroblocks-only bit set.
  const bool progressive420 =
      !(bits & (kH264FieldPic | kH264Mbaff | kH264ResidualColourTransform | kH264SpForSwitch)) &&
      ((bits >> kH264ChromaFormatShift) & 3) == 1 && (bits & kH264FrameMbsOnly);
  // This group refuses streams whose features are not served and gives DXGI_ERROR_UNSUPPORTED. The
  // next group finds values out of range or at odds with the heap and gives E_INVALIDARG. Picture
  // order count type 1 is caught here, so after both groups only types 0 and 2 remain.
  if (!progressive420 || pp.bit_depth_luma_minus8 || pp.bit_depth_chroma_minus8 ||
      pp.num_slice_groups_minus1 || pp.pic_order_cnt_type == 1 || pp.NonExistingFrameFlags ||
      (pp.Reserved16Bits & 0xC))
    return refuse(list, DXGI_ERROR_UNSUPPORTED);
  const VideoCodecDescription& heap = frame.heapDescription();
  const std::uint32_t weightedBipred = (bits >> kH264WeightedBipredShift) & 3;
  // The division turns pixels into macroblocks minus one, rounding a partial block up. A height of
  // 1080 gives 1079 / 16 = 67, meaning 68 rows or 1088 lines, and a width of 1920 gives 119.
  if ((heap.width - 1) / 16 != pp.wFrameWidthInMbsMinus1 ||
      (heap.height - 1) / 16 != pp.wFrameHeightInMbsMinus1 || pp.pic_order_cnt_type > 2 ||
      pp.log2_max_frame_num_minus4 > 12 ||
      (pp.pic_order_cnt_type == 0 && pp.log2_max_pic_order_cnt_lsb_minus4 > 12) || pp.num_ref_frames > 16 ||
      pp.num_ref_idx_l0_active_minus1 > 31 || pp.num_ref_idx_l1_active_minus1 > 31 || weightedBipred == 3)
    return refuse(list, E_INVALIDARG);
  picture = {};
  picture.widthInMbs = std::uint16_t(pp.wFrameWidthInMbsMinus1 + 1);
  picture.heightInMbs = std::uint16_t(pp.wFrameHeightInMbsMinus1 + 1);
  // Capped at one less than the heap's reference slots, the same limit that avcReferences puts on
  // its list. With 9 slots, a stream that declares 16 reference frames is passed on with 8.
  picture.numRefFrames =
      std::uint8_t(std::min<std::uint32_t>(pp.num_ref_frames, frame.heap->referenceSlots - 1));
  picture.log2MaxFrameNum = std::uint8_t(pp.log2_max_frame_num_minus4 + 4);
  picture.picOrderCntType = pp.pic_order_cnt_type;
  // The field has a meaning only for type 0. For type 2 it was not range-checked above, so 0 is
  // sent instead of the application's value.
  picture.log2MaxPicOrderCntLsb =
      pp.pic_order_cnt_type == 0 ? std::uint8_t(pp.log2_max_pic_order_cnt_lsb_minus4 + 4) : 0;
  picture.numRefIdxL0Active = std::uint8_t(pp.num_ref_idx_l0_active_minus1 + 1);
  picture.numRefIdxL1Active = std::uint8_t(pp.num_ref_idx_l1_active_minus1 + 1);
  picture.weightedBipredIdc = std::uint8_t(weightedBipred);
  picture.picInitQpMinus26 = pp.pic_init_qp_minus26;
  picture.picInitQsMinus26 = pp.pic_init_qs_minus26;
  picture.chromaQpIndexOffset = pp.chroma_qp_index_offset;
  picture.secondChromaQpIndexOffset = pp.second_chroma_qp_index_offset;
  // Gathers switches that DXVA spreads over separate bytes and the wBitFields word into the
  // record's single flag word.
  std::uint16_t flags = 0;
  if (pp.entropy_coding_mode_flag) flags |= kAvcEntropyCoding;
  if (pp.pic_order_present_flag) flags |= kAvcPicOrderPresent;
  if (pp.direct_8x8_inference_flag) flags |= kAvcDirect8x8Inference;
  if (bits & kH264Transform8x8) flags |= kAvcTransform8x8;
  if (bits & kH264WeightedPred) flags |= kAvcWeightedPred;
  if (pp.deblocking_filter_control_present_flag) flags |= kAvcDeblockingControl;
  if (bits & kH264ConstrainedIntraPred) flags |= kAvcConstrainedIntraPred;
  if (pp.redundant_pic_cnt_present_flag) flags |= kAvcRedundantPicCnt;
  picture.flags = flags;
  std::memcpy(picture.scalingLists4x4, qm.bScalingLists4x4, sizeof picture.scalingLists4x4);
  std::memcpy(picture.scalingLists8x8, qm.bScalingLists8x8, sizeof picture.scalingLists8x8);
  return true;
}

// Walks the 16 list entries and keeps those in use, so the output is compact and its positions
// need not match the list's. A false result reports nothing; decodeH264 does that.
bool avcReferences(const DecodeFrame& frame, const DxvaPicParamsH264& pp,
                   std::vector<AvcReferenceWire>& out) {
  const VideoReferenceFrames& refs = frame.input.referenceFrames;
  for (std::uint32_t i = 0; i < 16; ++i) {
    // Each entry has two bits, one per field. Flags of 0x30 give entry 2 the value 3, a whole
    // frame in use.
    const std::uint32_t use = (pp.UsedForReferenceFlags >> (2 * i)) & 3;
    if (use == 0) continue;
    const UINT index = pp.RefFrameList[i] & kIndexMask;
    // Field pictures were refused earlier, so an entry with only one field in use is an error. The
    // index test also has to come before subresources[index] is read. With 5 reference slots the
    // fourth reference is still accepted and the fifth fails, because 4 + 1 reaches 5.
    if (use != 3 || index >= refs.numTexture2Ds || out.size() + 1 >= frame.heap->referenceSlots) return false;
    Resource* texture = referenceSurface(frame, index, refs.subresources[index]);
    if (!texture) return false;
    out.push_back({texture->hostId,
                   {pp.FieldOrderCntList[i][0], pp.FieldOrderCntList[i][1]},
                   refs.subresources[index],
                   pp.FrameNumList[i],
                   std::uint8_t(pp.RefFrameList[i] >> 7),
                   0});
  }
  return true;
}

bool decodeH264(const DecodeFrame& frame) {
  CommandList& list = frame.list;
  const VideoDecodeFrameArgument* params = frame.argument(kDecodePictureParameters);
  const VideoDecodeFrameArgument* matrix = frame.argument(kDecodeInverseQuantizationMatrix);
  const VideoDecodeFrameArgument* control = frame.argument(kDecodeSliceControl);
  // The exact sizes are established before readAt copies the structs, so no copy runs past the
  // application's data. All three arguments are mandatory for H.264.
  if (!params || !matrix || !control || params->size != sizeof(DxvaPicParamsH264) ||
      matrix->size != sizeof(DxvaQmatrixH264) || !sliceControlSized(*control))
    return refuse(list, E_INVALIDARG);
  const auto pp = readAt<DxvaPicParamsH264>(params->data);
  DxvaAvcPicture picture;
  if (!projectPicture(frame, pp, readAt<DxvaQmatrixH264>(matrix->data), picture)) return false;
  const std::uint64_t slices = control->size / kSliceControlBytes;
  const VideoReferenceFrames& refs = frame.input.referenceFrames;
  // A picture cannot have more slices than macroblocks, so 120 by 68 macroblocks allow at most
  // 8160. The limit must come before readSlices, which sizes its vector by that count. The
  // reference arrays are required only when some entry is in use, so an intra picture can go
  // without them.
  if (slices > std::uint64_t(picture.widthInMbs) * picture.heightInMbs ||
      refs.numTexture2Ds > kMaxReferenceTextures ||
      (pp.UsedForReferenceFlags && (!refs.textures || !refs.subresources)))
    return refuse(list, E_INVALIDARG);
  std::vector<AvcReferenceWire> references;
  std::vector<DxvaSliceRange> ranges;
  if (!avcReferences(frame, pp, references) || !readSlices(frame, 5, ranges))
    return refuse(list, E_INVALIDARG);
  // The 8 bytes per range must stay equal to sizeof(DxvaSliceRange), because putEntries advances
  // by that size when it places the references behind the ranges.
  const std::uint64_t size =
      recordBytes(sizeof(H264DecodeRecord) + 8 * ranges.size(), references.size(), sizeof(AvcReferenceWire));
  recordDecode(frame, VideoPacketMode::kH264Decode, kOpDecodeH264, size,
               [&](std::uint8_t* p, std::uint64_t session) {
                 H264DecodeRecord record = {};
                 fillHead(record.head, frame, session, std::uint32_t(ranges.size()));
                 record.picture = picture;
                 record.currFieldOrderCnt[0] = pp.CurrFieldOrderCnt[0];
                 record.currFieldOrderCnt[1] = pp.CurrFieldOrderCnt[1];
                 record.frameNum = pp.frame_num;
                 record.referenceCount = std::uint16_t(references.size());
                 record.refPicFlag = (pp.wBitFields & kH264RefPic) ? 1 : 0;
                 putRecord(p, record);
                 // The inner call runs first, so the slice ranges follow the record directly and
                 // the references come after them.
                 putEntries(putEntries(p + sizeof record, ranges), references);
               });
  return true;
}

// ---- HEVC ----------------------------------------------------------------------------

bool rangeExtensionFormat(std::uint32_t format) {
  // The 4:4:4 and 4:2:2 formats. For these decodeHevc expects the longer range extension
  // parameters and appends the extension to the record.
  return format == DXGI_FORMAT_AYUV || format == DXGI_FORMAT_Y410 || format == DXGI_FORMAT_YUY2 ||
         format == DXGI_FORMAT_Y210;
}
std::uint32_t hevcChromaFormat(std::uint32_t format) {
  // The results are the HEVC chroma format numbers: 3 for 4:4:4, 2 for 4:2:2 and 1 for 4:2:0,
  // which every other format falls to.
  if (format == DXGI_FORMAT_AYUV || format == DXGI_FORMAT_Y410) return 3;
  if (format == DXGI_FORMAT_YUY2 || format == DXGI_FORMAT_Y210) return 2;
  return 1;
}
std::uint32_t hevcLumaDepth(std::uint32_t format) {
  // The depth is counted from 8 as in the stream, so 2 means 10 bits and 0 means 8.
  return format == DXGI_FORMAT_Y410 || format == DXGI_FORMAT_P010 || format == DXGI_FORMAT_Y210 ? 2 : 0;
}

// A plain translation that refuses nothing: decodeHevc has checked the parameters before calling
// it. The matrix may be null.
DxvaHevcPicture hevcPicture(const DxvaPicParamsHevc& pp, const void* matrix) {
  DxvaHevcPicture picture = {};
  const std::uint16_t format = pp.wFormatAndSequenceInfoFlags;
  picture.codingParamToolFlags = pp.dwCodingParamToolFlags;
  picture.codingSettingPicturePropertyFlags = pp.dwCodingSettingPicturePropertyFlags;
  picture.picWidthInMinCbsY = pp.PicWidthInMinCbsY;
  picture.picHeightInMinCbsY = pp.PicHeightInMinCbsY;
  picture.bitDepthLumaMinus8 = std::uint8_t((format >> kHevcLumaDepthShift) & 7);
  picture.log2MaxPicOrderCntLsbMinus4 = std::uint8_t((format >> kHevcPocLsbShift) & 0xF);
  picture.spsMaxDecPicBufferingMinus1 = pp.sps_max_dec_pic_buffering_minus1;
  picture.log2MinLumaCodingBlockSizeMinus3 = pp.log2_min_luma_coding_block_size_minus3;
  picture.log2DiffMaxMinLumaCodingBlockSize = pp.log2_diff_max_min_luma_coding_block_size;
  picture.log2MinTransformBlockSizeMinus2 = pp.log2_min_transform_block_size_minus2;
  picture.log2DiffMaxMinTransformBlockSize = pp.log2_diff_max_min_transform_block_size;
  picture.maxTransformHierarchyDepthInter = pp.max_transform_hierarchy_depth_inter;
  picture.maxTransformHierarchyDepthIntra = pp.max_transform_hierarchy_depth_intra;
  picture.numShortTermRefPicSets = pp.num_short_term_ref_pic_sets;
  picture.numRefIdxL0DefaultActiveMinus1 = pp.num_ref_idx_l0_default_active_minus1;
  picture.numRefIdxL1DefaultActiveMinus1 = pp.num_ref_idx_l1_default_active_minus1;
  picture.numTileColumnsMinus1 = pp.num_tile_columns_minus1;
  picture.numTileRowsMinus1 = pp.num_tile_rows_minus1;
  picture.diffCuQpDeltaDepth = pp.diff_cu_qp_delta_depth;
  picture.log2ParallelMergeLevelMinus2 = pp.log2_parallel_merge_level_minus2;
  picture.noPicReordering = (format & kHevcNoPicReordering) ? 1 : 0;
  picture.initQpMinus26 = pp.init_qp_minus26;
  picture.ppsCbQpOffset = pp.pps_cb_qp_offset;
  picture.ppsCrQpOffset = pp.pps_cr_qp_offset;
  picture.ppsBetaOffsetDiv2 = pp.pps_beta_offset_div2;
  picture.ppsTcOffsetDiv2 = pp.pps_tc_offset_div2;
  // The count goes along only when the sequence header has short-term sets; otherwise it is sent
  // as 0, whatever the application wrote.
  picture.numDeltaPocsOfRefRpsIdx = pp.num_short_term_ref_pic_sets ? pp.ucNumDeltaPocsOfRefRpsIdx : 0;
  std::memcpy(picture.columnWidthMinus1, pp.column_width_minus1, sizeof picture.columnWidthMinus1);
  std::memcpy(picture.rowHeightMinus1, pp.row_height_minus1, sizeof picture.rowHeightMinus1);
  // A matrix that the stream does not enable is ignored and the lists stay zero. The copy spans
  // the whole DxvaQmatrixHevc starting at scalingLists0, so the picture must keep that many bytes
  // there in the same layout.
  if ((pp.dwCodingParamToolFlags & kHevcScalingListEnabled) && matrix)
    std::memcpy(picture.scalingLists0, matrix, sizeof(DxvaQmatrixHevc));
  return picture;
}

// The reference picture sets name references that exist; with sets in the
// sequence header they are also ordered as the standard orders them.
bool hevcReferenceSets(const DxvaPicParamsHevc& pp, const int (&slotReference)[15],
                       const std::vector<HevcReferenceWire>& references, const std::vector<bool>& longTerm,
                       std::uint32_t& useBits) {
  // Each list holds slots of RefPicList, and slotReference turns a slot into a position in
  // references, or -1 for an empty one. A false result reports nothing; decodeHevc does that.
  const std::uint8_t* lists[3] = {pp.RefPicSetStCurrBefore, pp.RefPicSetStCurrAfter, pp.RefPicSetLtCurr};
  // Without sets in the sequence header only the existence of each named slot is checked and
  // useBits stays 0. The order, gap and duplicate rules below are then skipped.
  const bool ordered = pp.num_short_term_ref_pic_sets != 0;
  // One bit per reference, kept across all three lists, so a picture named in two different lists
  // is caught as a duplicate too.
  std::uint32_t named = 0;
  for (int l = 0; l < 3; ++l) {
    bool ended = false;
    // Each list starts from the current picture's order count. With a current count of 8, the
    // "before" list 4, 2 passes because each value lies below the last, while 2, 4 fails at the 4.
    // The "after" list has to rise in the same manner.
    std::int32_t previous = pp.CurrPicOrderCntVal;
    for (int i = 0; i < 8; ++i) {
      const std::uint8_t slot = lists[l][i];
      if (slot == kNoPicture) {
        ended = true;
        continue;
      }
      // The range test comes first because the slot indexes an array of 15 entries.
      if (slot > 14 || slotReference[slot] < 0) return false;
      if (!ordered) continue;
      const int k = slotReference[slot];
      const std::int32_t poc = references[k].picOrderCnt;
      // An entry behind an empty one is refused, so each list must be filled from its front
      // without gaps.
      if (ended || (named >> k & 1)) return false;
      named |= 1u << k;
      if (l == 0 && (longTerm[k] || poc >= previous)) return false;
      if (l == 1 && (longTerm[k] || poc <= previous)) return false;
      // The long-term list may hold only long-term pictures, but their order counts are not
      // compared.
      if (l == 2 && !longTerm[k]) return false;
      previous = poc;
    }
  }
  useBits = 0;
  if (!ordered) return true;
  // The low 15 bits say which references the sets name, and the bits from 15 up say which are
  // long-term. With references 0 and 2 named and 2 being long-term, the result is 0x5 plus 1 <<
  // 17, or 0x20005. At most 15 references exist, so the two halves cannot overlap.
  useBits = named;
  for (std::size_t k = 0; k < longTerm.size(); ++k)
    if (longTerm[k]) useBits |= 1u << (15 + k);
  return true;
}

bool decodeHevc(const DecodeFrame& frame) {
  CommandList& list = frame.list;
  const std::uint32_t format = frame.heapDescription().format;
  const bool rangeExtension = rangeExtensionFormat(format);
  const VideoDecodeFrameArgument* params = frame.argument(kDecodePictureParameters);
  const VideoDecodeFrameArgument* matrix = frame.argument(kDecodeInverseQuantizationMatrix);
  const VideoDecodeFrameArgument* control = frame.argument(kDecodeSliceControl);
  const std::uint32_t paramsBytes =
      rangeExtension ? sizeof(DxvaPicParamsHevcRangeExt) : sizeof(DxvaPicParamsHevc);
  // The matrix is optional here, but if it is given its size must be exact. A missing matrix is
  // refused further down when the stream enables scaling lists.
  if (!params || !control || params->size != paramsBytes || !sliceControlSized(*control) ||
      (matrix && matrix->size != sizeof(DxvaQmatrixHevc)))
    return refuse(list, E_INVALIDARG);
  // The range extension struct begins with the base parameters, so this read serves both sizes and
  // the rest of the code works with the base struct alone.
  const auto pp = readAt<DxvaPicParamsHevc>(params->data);
  std::uint8_t extension[kHevcRangeExtensionBytes] = {};
  if (rangeExtension) {
    const auto ext = readAt<DxvaPicParamsHevcRangeExt>(params->data);
    // Only the low 11 flag bits may be set, since 0x800 is the twelfth.
    if (ext.dwRangeExtensionFlags >= 0x800 || ext.ReservedBits9[0] || ext.ReservedBits9[1])
      return refuse(list, E_INVALIDARG);
    std::memcpy(extension, static_cast<const std::uint8_t*>(params->data) + sizeof(DxvaPicParamsHevc),
                sizeof extension);
  }
  const std::uint16_t info = pp.wFormatAndSequenceInfoFlags;
  const std::uint32_t lumaDepth = (info >> kHevcLumaDepthShift) & 7,
                      chromaDepth = (info >> kHevcChromaDepthShift) & 7;
  // Chroma format and bit depth must be those of the heap's surface format, with luma and chroma
  // equally deep: a P010 heap takes a stream with chroma format 1 and both depths at 2. Streams
  // that carry short-term sets also need the device's hevc flag.
  if ((info & kHevcChromaFormatMask) != hevcChromaFormat(format) || (info & kHevcSeparateColourPlane) ||
      pp.CurrPic == kNoPicture || lumaDepth != hevcLumaDepth(format) || chromaDepth != lumaDepth ||
      pp.num_short_term_ref_pic_sets > 64 || pp.num_long_term_ref_pics_sps ||
      pp.ucNumDeltaPocsOfRefRpsIdx > 16 || (pp.num_short_term_ref_pic_sets && !list.device->video.hevc))
    return refuse(list, DXGI_ERROR_UNSUPPORTED);
  // These are contradictions in the parameters and not missing features, hence the other error
  // code. The buffering value is a count minus one, so a value of 5 needs a heap with at least 6
  // reference slots.
  if ((info & kHevcFormatReserved) || pp.ReservedBits2 || (pp.dwCodingParamToolFlags & kHevcToolReserved) ||
      (pp.dwCodingSettingPicturePropertyFlags & kHevcPictureReserved) || !pp.PicWidthInMinCbsY ||
      !pp.PicHeightInMinCbsY || ((pp.dwCodingParamToolFlags & kHevcScalingListEnabled) && !matrix) ||
      pp.sps_max_dec_pic_buffering_minus1 >= frame.heap->referenceSlots)
    return refuse(list, E_INVALIDARG);
  const std::uint64_t slices = control->size / kSliceControlBytes;
  const VideoReferenceFrames& refs = frame.input.referenceFrames;
  // A slice covers at least one minimum coding block, so the picture's block count bounds the
  // slices before readSlices allocates for them.
  if (slices > std::uint64_t(pp.PicWidthInMinCbsY) * pp.PicHeightInMinCbsY ||
      refs.numTexture2Ds > kMaxReferenceTextures)
    return refuse(list, E_INVALIDARG);

  std::vector<HevcReferenceWire> references;
  std::vector<bool> longTerm;
  // Maps the 15 slots of the picture parameters to positions in the compact references vector.
  // With only slots 0 and 3 filled, they map to 0 and 1.
  int slotReference[15];
  for (int i = 0; i < 15; ++i) {
    slotReference[i] = -1;
    const UINT index = pp.RefPicList[i] & kIndexMask;
    // The comparison is made after masking, so both 0xFF and 0x7F count as an empty slot.
    if (index == kIndexMask) continue;
    if (index >= refs.numTexture2Ds || !refs.textures || !refs.subresources)
      return refuse(list, E_INVALIDARG);
    Resource* texture = referenceSurface(frame, index, refs.subresources[index]);
    if (!texture) return refuse(list, E_INVALIDARG);
    // Has to be taken before the push, while the vector's size is still the position of the new
    // entry. longTerm grows in step with references and shares its positions.
    slotReference[i] = int(references.size());
    references.push_back({texture->hostId, pp.PicOrderCntValList[i], refs.subresources[index]});
    longTerm.push_back(pp.RefPicList[i] >> 7);
  }
  std::uint32_t useBits = 0;
  std::vector<DxvaSliceRange> ranges;
  if (!hevcReferenceSets(pp, slotReference, references, longTerm, useBits) || !readSlices(frame, 6, ranges))
    return refuse(list, E_INVALIDARG);
  const DxvaHevcPicture picture = hevcPicture(pp, matrix ? matrix->data : nullptr);
  // The extension's bytes are counted in the fixed part, although the extension is written last,
  // behind the references.
  const std::uint64_t fixed =
      sizeof(HevcDecodeRecord) + 8 * ranges.size() + (rangeExtension ? kHevcRangeExtensionWire : 0);
  const std::uint64_t size = recordBytes(fixed, references.size(), sizeof(HevcReferenceWire));
  recordDecode(frame, VideoPacketMode::kHevcDecode, kOpDecodeHevc, size,
               [&](std::uint8_t* p, std::uint64_t session) {
                 HevcDecodeRecord record = {};
                 fillHead(record.head, frame, session, std::uint32_t(ranges.size()));
                 record.picture = picture;
                 record.currPicOrderCnt = pp.CurrPicOrderCntVal;
                 record.referenceCount = std::uint32_t(references.size());
                 record.useBits = useBits;
                 putRecord(p, record);
                 std::uint8_t* at = p + sizeof record;
                 // The ranges come first and the references second; the returned end is where the
                 // extension goes.
                 at = putEntries(putEntries(at, ranges), references);
                 if (rangeExtension) std::memcpy(at, extension, sizeof extension);
               });
  return true;
}

// ---- VP9 -----------------------------------------------------------------------------

bool decodeVp9(const DecodeFrame& frame) {
  CommandList& list = frame.list;
  const VideoDecodeFrameArgument* params = frame.argument(kDecodePictureParameters);
  const VideoDecodeFrameArgument* control = frame.argument(kDecodeSliceControl);
  // A VP9 frame comes as one piece, so exactly one control entry is accepted instead of a
  // multiple.
  if (!params || !control || params->size != sizeof(DxvaPicParamsVp9) || control->size != kSliceControlBytes)
    return refuse(list, E_INVALIDARG);
  const auto pp = readAt<DxvaPicParamsVp9>(params->data);
  const VideoCodecDescription& heap = frame.heapDescription();
  // One number serves as both profile and bit depth minus 8: profile 2 with 10 bits for P010,
  // profile 0 with 8 bits for the other formats.
  const std::uint8_t profile = heap.format == DXGI_FORMAT_P010 ? 2 : 0;
  const std::uint16_t flags = pp.wFormatAndPictureInfoFlags;
  // The frame must have exactly the heap's size, so a stream that changes its size needs another
  // heap. AV1 below allows smaller frames.
  if (pp.profile != profile || pp.BitDepthMinus8Luma != profile || pp.BitDepthMinus8Chroma != profile ||
      !(flags & kVp9SubsamplingX) || !(flags & kVp9SubsamplingY) || (flags & kVp9ExtraPlane) ||
      pp.width != heap.width || pp.height != heap.height || pp.CurrPic == kNoPicture)
    return refuse(list, DXGI_ERROR_UNSUPPORTED);
  const DxvaSliceShort slice = readAt<DxvaSliceShort>(control->data);
  const std::uint64_t bytes = slice.SliceBytesInBuffer;
  // The header comparison has to come before the subtraction, which would otherwise wrap below
  // zero. With 100 bytes and a header of 20, a first partition of 80 passes and one of 81 fails.
  if (slice.wBadSliceChopping || std::uint64_t(slice.BSNALunitDataLocation) + bytes > frame.bitstreamSize() ||
      bytes <= pp.uncompressed_header_size_byte_aligned ||
      bytes - pp.uncompressed_header_size_byte_aligned < pp.first_partition_size)
    return refuse(list, E_INVALIDARG);
  const VideoReferenceFrames& refs = frame.input.referenceFrames;
  if (refs.numTexture2Ds > kMaxReferenceTextures) return refuse(list, E_INVALIDARG);
  Vp9DecodeRecord record = {};
  // The bit is set for frames that are not key frames. A key frame predicts from nothing, so its
  // map is not looked at and the record's references stay zero.
  if (flags & kVp9FrameType) {
    for (int j = 0; j < 8; ++j) {
      // Here the whole byte is tested before masking, so an entry of 0x7F is index 127 and not an
      // empty one.
      if (pp.ref_frame_map[j] == kNoPicture) continue;
      const UINT index = pp.ref_frame_map[j] & kIndexMask;
      if (index >= refs.numTexture2Ds || !refs.textures || !refs.subresources)
        return refuse(list, E_INVALIDARG);
      Resource* texture = referenceSurface(frame, index, refs.subresources[index]);
      if (!texture) return refuse(list, E_INVALIDARG);
      record.references[j] = {texture->hostId, refs.subresources[index], 0};
    }
  }
  record.bitstream = frame.bitstream->hostId;
  record.target = frame.target->hostId;
  // The record points straight at the frame inside the buffer: an offset of 4096 and a location of
  // 64 give 4160. The H.264 and HEVC records instead keep the bitstream's start and separate
  // ranges.
  record.frameOffset = frame.input.compressedBitstream.offset + slice.BSNALunitDataLocation;
  record.frameSize = bytes;
  record.targetSubresource = frame.targetSubresource;
  record.frameFlags = std::uint8_t(((flags & kVp9FrameType) ? kVp9NonKeyFrame : 0) |
                                   ((flags & kVp9ShowFrame) ? kVp9ShowsFrame : 0) |
                                   ((flags & kVp9IntraOnly) ? kVp9IntraOnlyFrame : 0));
  recordDecode(frame, VideoPacketMode::kVp9Decode, kOpDecodeVp9, sizeof record,
               [&](std::uint8_t* p, std::uint64_t session) {
                 record.session = session;
                 putRecord(p, record);
               });
  return true;
}

// ---- AV1 -----------------------------------------------------------------------------

DxvaAv1Picture av1Picture(const DxvaPicParamsAv1& pp) {
  // Copies the parameters without judging them; decodeAv1 has already checked the profile, depth,
  // sizes and tile counts.
  DxvaAv1Picture picture = {};
  picture.width = pp.width;
  picture.height = pp.height;
  picture.maxWidth = pp.max_width;
  picture.maxHeight = pp.max_height;
  // Keeps the low 27 bits and drops the rest, so undefined bits from the application do not reach
  // the host. The format flags below are cut to 7 bits in the same way.
  picture.codingToolFlags = pp.CodingParamToolFlags & 0x07FFFFFFu;
  picture.superresDenom = pp.superres_denom;
  picture.bitDepth = pp.bitdepth;
  picture.formatFlags = pp.FormatAndPictureInfoFlags & 0x7F;
  picture.primaryRefFrame = pp.primary_ref_frame;
  picture.orderHint = pp.order_hint;
  picture.orderHintBits = pp.order_hint_bits;
  picture.interpFilter = pp.interp_filter;
  picture.tileColumns = pp.tile_cols;
  picture.tileRows = pp.tile_rows;
  picture.contextUpdateId = pp.context_update_id;
  std::memcpy(picture.tileWidths, pp.tile_widths, sizeof picture.tileWidths);
  std::memcpy(picture.tileHeights, pp.tile_heights, sizeof picture.tileHeights);
  // An AV1 frame can refer to seven pictures, each with its own size and warp parameters.
  for (int i = 0; i < 7; ++i) {
    const DxvaAv1FrameRef& ref = pp.frame_refs[i];
    Av1FrameRefWire& wire = picture.frameRefs[i];
    wire.width = ref.width;
    wire.height = ref.height;
    std::memcpy(wire.wmmat, ref.wmmat, sizeof wire.wmmat);
    wire.globalMotionFlags = ref.GlobalMotionFlags & 7;
    wire.textureIndex = ref.Index;
  }
  // Each parameter block with its reserved control bits and bytes cleared.
  std::memcpy(picture.loopFilter, pp.loop_filter, sizeof picture.loopFilter);
  picture.loopFilter[5] &= 0xF;
  picture.loopFilter[26] = picture.loopFilter[27] = 0;
  std::memcpy(picture.quantization, pp.quantization, sizeof picture.quantization);
  picture.quantization[0] &= 0x7;
  picture.quantization[10] = picture.quantization[11] = 0;
  std::memcpy(picture.cdef, pp.cdef, sizeof picture.cdef);
  picture.cdef[0] &= 0xF;
  std::memcpy(picture.segmentation, pp.segmentation, sizeof picture.segmentation);
  picture.segmentation[0] &= 0xF;
  picture.segmentation[1] = picture.segmentation[2] = picture.segmentation[3] = 0;
  std::memcpy(picture.filmGrain, pp.film_grain, sizeof picture.filmGrain);
  picture.filmGrain[1] &= 0x1F;
  picture.filmGrain[153] = 0;
  return picture;
}

// The limit holds for columns and rows separately, so a frame has at most 64 * 64 = 4096 tiles.
constexpr std::uint32_t kMaxAv1Tiles = 64;

// Takes the frame by mutable reference because film grain swaps its target. Its result is not used
// by decodeFrame, which returns right after the call.
bool decodeAv1(DecodeFrame& frame) {
  CommandList& list = frame.list;
  const VideoDecodeFrameArgument* params = frame.argument(kDecodePictureParameters);
  const VideoDecodeFrameArgument* control = frame.argument(kDecodeSliceControl);
  // The control argument holds tile entries here and not short slices, so sliceControlSized does
  // not apply.
  if (!params || !control || params->size != sizeof(DxvaPicParamsAv1) || control->size == 0 ||
      control->size % sizeof(DxvaTileAv1) != 0)
    return refuse(list, E_INVALIDARG);
  const auto pp = readAt<DxvaPicParamsAv1>(params->data);
  const VideoCodecDescription& heap = frame.heapDescription();
  const std::uint32_t tiles = control->size / sizeof(DxvaTileAv1);
  const std::uint8_t depth = heap.format == DXGI_FORMAT_P010 ? 10 : 8;
  // The tile grid must account for every control entry, which also bounds the two vectors sized by
  // tiles further down. Unlike VP9, a frame may be smaller than the heap: its size must be within
  // the sequence maximum, and that within the heap.
  if (pp.seq_profile != 0 || pp.bitdepth != depth || !(pp.FormatAndPictureInfoFlags & kAv1SubsamplingX) ||
      !(pp.FormatAndPictureInfoFlags & kAv1SubsamplingY) || pp.tile_cols < 1 || pp.tile_cols > kMaxAv1Tiles ||
      pp.tile_rows < 1 || pp.tile_rows > kMaxAv1Tiles ||
      std::uint32_t(pp.tile_cols) * pp.tile_rows != tiles || !pp.width || !pp.height ||
      pp.width > pp.max_width || pp.height > pp.max_height || pp.max_width > heap.width ||
      pp.max_height > heap.height)
    return refuse(list, E_INVALIDARG);
  const VideoDecodeConversionArguments& conversion = frame.output.conversion;
  Resource* filmGrain = nullptr;
  std::uint32_t filmGrainSubresource = 0;
  // With conversion enabled, the reference texture receives the decoded picture and the output
  // texture the picture with film grain. The request is accepted only if the frame really applies
  // grain and neither size nor colour space changes.
  if (conversion.enable) {
    auto* reference = static_cast<Resource*>(conversion.referenceTexture);
    const std::uint16_t grain = readAt<std::uint16_t>(pp.film_grain);
    if (!videoSurface(reference, *list.device, heap, conversion.referenceSubresource) ||
        !(grain & kAv1ApplyGrain) ||
        sameSurface(reference, conversion.referenceSubresource, frame.target, frame.targetSubresource) ||
        conversion.outputWidth != pp.width || conversion.outputHeight != pp.height ||
        conversion.outputColorSpace != conversion.decodeColorSpace)
      return refuse(list, DXGI_ERROR_UNSUPPORTED);
    // The output texture is remembered before the target is replaced. All this comes ahead of the
    // reference loop, so that referenceSurface compares with the texture that is decoded into.
    filmGrain = frame.target;
    filmGrainSubresource = frame.targetSubresource;
    frame.target = reference;
    frame.targetSubresource = conversion.referenceSubresource;
  }
  const VideoReferenceFrames& refs = frame.input.referenceFrames;
  if (refs.numTexture2Ds > kMaxReferenceTextures) return refuse(list, E_INVALIDARG);
  Av1DecodeRecord record = {};
  for (int j = 0; j < 8; ++j) {
    // The whole byte is the index, with no flag in its top bit, so it is not masked.
    const UINT index = pp.RefFrameMapTextureIndex[j];
    if (index == kNoPicture) continue;
    if (index >= refs.numTexture2Ds || !refs.textures) return refuse(list, E_INVALIDARG);
    // The subresource array is optional for AV1, and a missing one means subresource 0 for each
    // reference.
    const std::uint32_t subresource = refs.subresources ? refs.subresources[index] : 0;
    Resource* texture = referenceSurface(frame, index, subresource);
    if (!texture) return refuse(list, E_INVALIDARG);
    record.references[j] = {texture->hostId, subresource, 0};
  }
  // Tiles may be listed in any order; the record carries them row by row. The grid has exactly as
  // many places as there are entries, so once duplicates are refused, every place is filled when
  // the loop ends.
  std::vector<DxvaSliceRange> ranges(tiles);
  std::vector<bool> filled(tiles);
  for (std::uint32_t i = 0; i < tiles; ++i) {
    const DxvaTileAv1 tile = readAt<DxvaTileAv1>(control->data, i);
    // With 4 columns, the tile in row 1 and column 2 gets slot 6. The value may be out of range at
    // this point and is used as an index only after the row and column tests have passed.
    const std::uint32_t slot = std::uint32_t(tile.row) * pp.tile_cols + tile.column;
    if (tile.row >= pp.tile_rows || tile.column >= pp.tile_cols || tile.anchor_frame != kNoPicture ||
        !tile.DataSize || std::uint64_t(tile.DataOffset) + tile.DataSize > frame.bitstreamSize() ||
        filled[slot])
      return refuse(list, E_INVALIDARG);
    filled[slot] = true;
    ranges[slot] = {tile.DataOffset, tile.DataSize};
  }
  record.bitstream = frame.bitstream->hostId;
  record.target = frame.target->hostId;
  // A zero id tells the host that there is no separate film grain output.
  record.filmGrainOutput = filmGrain ? filmGrain->hostId : 0;
  record.bitstreamOffset = frame.input.compressedBitstream.offset;
  record.bitstreamSize = frame.bitstreamSize();
  record.targetSubresource = frame.targetSubresource;
  record.filmGrainSubresource = filmGrainSubresource;
  record.tileCount = tiles;
  record.picture = av1Picture(pp);
  const std::uint64_t size = recordBytes(sizeof record, tiles, sizeof(DxvaSliceRange));
  recordDecode(frame, VideoPacketMode::kAv1Decode, kOpDecodeAv1, size,
               [&](std::uint8_t* p, std::uint64_t session) {
                 record.session = session;
                 putRecord(p, record);
                 putEntries(p + sizeof record, ranges);
               });
  return true;
}

// ---- The entry -----------------------------------------------------------------------

bool emptyDecryption(const VideoDecryptionArguments& d) {
  // Encrypted input is not served, so one field that is set is enough for decodeFrame to refuse
  // the call.
  return !d.keyInfoSize && !d.keyInfo && !d.ivSize && !d.iv && !d.subSampleMappingCount &&
         !d.subSampleMappings && !d.encryptedBlocks && !d.clearBlocks;
}

// HEVC may omit its matrix, so 2 is accepted as given. Any other HEVC count is compared with 3,
// which makes 1 or 4 fail in the caller.
UINT expectedArguments(VideoPacketMode kind, UINT given) {
  switch (kind) {
    case VideoPacketMode::kH264Decode:
      return 3;
    case VideoPacketMode::kHevcDecode:
      return given == 2 ? 2 : 3;
    default:
      return 2;
  }
}

// The copies from a separate decode target to the output: the luma plane,
// and for the two-plane formats the chroma plane at half size.
void copyToOutput(const DecodeFrame& frame, Resource& output, std::uint32_t outputSubresource) {
  const VideoCodecDescription& heap = frame.heapDescription();
  // The box runs from the left, top and front corner to the right, bottom and back one, so it
  // covers the heap's full picture in one layer.
  const D3D12_BOX box = {0, 0, 0, heap.width, heap.height, 1};
  recordSurfaceCopy(frame.list, *frame.target, frame.targetSubresource, output, outputSubresource, 0, 0,
                    &box);
  const std::uint32_t format = heap.format;
  if (format != DXGI_FORMAT_NV12 && format != DXGI_FORMAT_P010 && format != DXGI_FORMAT_P016) return;
  // In these 4:2:0 formats the chroma plane has half the width and height: a 1920x1080 picture
  // copies 960x540 chroma samples.
  const D3D12_BOX chroma = {0, 0, 0, heap.width / 2, heap.height / 2, 1};
  recordSurfaceCopy(frame.list, *frame.target, frame.targetSubresource + mipCount(frame.target->description),
                    output, outputSubresource + mipCount(output.description), 0, 0, &chroma);
}

}  // namespace

// Checks what all codecs share, picks the decode target, hands over to the codec's function and
// copies the result to the output if it was decoded elsewhere. A refusal is reported on the list,
// since the function returns nothing.
void decodeFrame(CommandList* list, void* decoderObject, const void* outputArgs, const void* inputArgs) {
  if (!list) return;
  const auto* output = static_cast<const VideoDecodeOutputArgs*>(outputArgs);
  const auto* input = static_cast<const VideoDecodeInputArgs*>(inputArgs);
  if (!decoderObject || !output || !input || !input->decoderHeap) return list->error(E_INVALIDARG, kName, 0);
  const auto& decoder = *static_cast<const VideoDecoderObject*>(decoderObject);
  const auto& heap = *static_cast<const VideoDecodeHeapObject*>(input->decoderHeap);
  Device& device = *list->device;
  // The objects hold shared pointers to their state, so the contents need a null test besides the
  // handles. Both must also belong to the list's own device.
  if (!decoder || !heap || decoder->device != &device || heap->device != &device)
    return list->error(E_INVALIDARG, kName, 0);
  const DecodeProfile* profile = enabledProfile(device, decoder->profile);
  if (!profile || heap->description.fourCC != profile->fourCC ||
      heap->description.format == DXGI_FORMAT_UNKNOWN || !profileFormat(*profile, heap->description.format))
    return list->error(E_INVALIDARG, kName, 0);
  // This also limits the loop over frameArguments below to at most three entries.
  if (input->numFrameArguments != expectedArguments(profile->kind, input->numFrameArguments))
    return list->error(E_INVALIDARG, kName, 0);
  bool histograms = false;
  for (const VideoDecodeHistogram& histogram : output->histograms) histograms |= histogram.buffer != nullptr;
  if (!emptyDecryption(input->decryption) || histograms) return list->error(DXGI_ERROR_UNSUPPORTED, kName, 0);

  const VideoDecodeCompressedBitstream& compressed = input->compressedBitstream;
  Resource* bitstream = videoBuffer(&device, compressed.buffer, compressed.offset, compressed.size);
  auto* outputTexture = static_cast<Resource*>(output->outputTexture);
  if (!bitstream || compressed.size < 1 || compressed.size > kMaxVideoBitstreamBytes ||
      !videoSurface(outputTexture, device, heap->description, output->outputSubresource))
    return list->error(E_INVALIDARG, kName, 0);

  // Decoding goes straight into the output texture unless a conversion names another target
  // further down.
  DecodeFrame frame{
      *list, decoder, heap, *input, *output, bitstream, outputTexture, output->outputSubresource, {}};
  for (UINT i = 0; i < input->numFrameArguments; ++i) {
    const VideoDecodeFrameArgument& argument = input->frameArguments[i];
    // The type is range-checked before it is used as an index, and a second argument of the same
    // type is refused. The right number of arguments can still be the wrong mix, such as
    // parameters and a matrix without slice control, so each codec function tests the pointers it
    // needs.
    if (argument.type > kDecodeSliceControl || frame.arguments[argument.type] || !argument.data)
      return list->error(E_INVALIDARG, kName, 0);
    frame.arguments[argument.type] = &argument;
  }
  // AV1 leaves before the common conversion handling because it gives the reference texture a
  // different role. It needs no copy afterwards either, as its record names the film grain output
  // directly.
  if (profile->kind == VideoPacketMode::kAv1Decode) {
    decodeAv1(frame);
    return;
  }
  const VideoDecodeConversionArguments& conversion = output->conversion;
  if (conversion.enable) {
    const VideoCodecDescription& d = heap->description;
    // Neither colour conversion nor scaling is done. An output width or height of 0 means that
    // none was given and is accepted.
    if (conversion.outputColorSpace != conversion.decodeColorSpace ||
        (conversion.outputWidth && conversion.outputWidth != d.width) ||
        (conversion.outputHeight && conversion.outputHeight != d.height))
      return list->error(DXGI_ERROR_UNSUPPORTED, kName, 0);
    if (conversion.referenceTexture) {
      auto* reference = static_cast<Resource*>(conversion.referenceTexture);
      if (!videoSurface(reference, device, d, conversion.referenceSubresource) ||
          sameSurface(reference, conversion.referenceSubresource, outputTexture, output->outputSubresource))
        return list->error(E_INVALIDARG, kName, 0);
      // Set before the codec function runs, so that its reference checks and its record use the
      // separate target.
      frame.target = reference;
      frame.targetSubresource = conversion.referenceSubresource;
    }
  }
  bool recorded = false;
  switch (profile->kind) {
    case VideoPacketMode::kHevcDecode:
      recorded = decodeHevc(frame);
      break;
    case VideoPacketMode::kVp9Decode:
      recorded = decodeVp9(frame);
      break;
    default:
      recorded = decodeH264(frame);
      break;
  }
  // The codec functions return true once they have called recordDecode, whatever came of it, so
  // the list is asked as well whether it is still recording before any copy is added.
  if (!recorded || !list->recording()) return;
  // Equal surfaces mean that the picture was decoded in place, so there is nothing to copy.
  if (!sameSurface(frame.target, frame.targetSubresource, outputTexture, output->outputSubresource))
    copyToOutput(frame, *outputTexture, output->outputSubresource);
}

void setProtectedSession(CommandList* list, void* session) {
  // A null session, which asks for no protection, is accepted and changes nothing; a real one is
  // refused.
  if (list && session) list->error(DXGI_ERROR_UNSUPPORTED, "setProtectedSession", 0);
}

}  // namespace orq::ddi
