// The DXVA picture parameters, quantisation matrices and slice controls that
// a video decode passes as frame arguments, byte-packed as the runtime hands
// them over. Bit-field words are kept whole; their bits are named beside them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orq::ddi {

#pragma pack(push, 1)

// ---- H.264 -------------------------------------------------------------------

struct DxvaPicParamsH264 {
  // Macroblocks are 16 pixels a side and the count is stored less one, so 1920 pixels give 119. A
  // coded height of 1088 gives 67.
  std::uint16_t wFrameWidthInMbsMinus1;
  std::uint16_t wFrameHeightInMbsMinus1;
  // Picture entries in DXVA hold a 7-bit surface index and a flag in the top bit; 0xFF marks an
  // unused entry. Mask the flag off before using the index.
  std::uint8_t CurrPic;
  std::uint8_t num_ref_frames;
  std::uint16_t wBitFields;
  std::uint8_t bit_depth_luma_minus8;
  std::uint8_t bit_depth_chroma_minus8;
  std::uint16_t Reserved16Bits;
  std::uint32_t StatusReportFeedbackNumber;
  // The list shares its index with FieldOrderCntList, FrameNumList and the two reference flag
  // words, so entry i must stay in the same place in all of them.
  std::uint8_t RefFrameList[16];
  std::int32_t CurrFieldOrderCnt[2];
  std::int32_t FieldOrderCntList[16][2];
  std::int8_t pic_init_qs_minus26;
  std::int8_t chroma_qp_index_offset;
  std::int8_t second_chroma_qp_index_offset;
  std::uint8_t ContinuationFlag;
  std::int8_t pic_init_qp_minus26;
  std::uint8_t num_ref_idx_l0_active_minus1;
  std::uint8_t num_ref_idx_l1_active_minus1;
  std::uint8_t Reserved8BitsA;
  std::uint16_t FrameNumList[16];
  // Two bits per RefFrameList entry, one for each field: entry i owns bits 2i and 2i+1, which
  // fills all 32 bits for 16 entries. NonExistingFrameFlags has one bit per entry instead.
  std::uint32_t UsedForReferenceFlags;
  std::uint16_t NonExistingFrameFlags;
  std::uint16_t frame_num;
  std::uint8_t log2_max_frame_num_minus4;
  std::uint8_t pic_order_cnt_type;
  std::uint8_t log2_max_pic_order_cnt_lsb_minus4;
  std::uint8_t delta_pic_order_always_zero_flag;
  std::uint8_t direct_8x8_inference_flag;
  std::uint8_t entropy_coding_mode_flag;
  std::uint8_t pic_order_present_flag;
  std::uint8_t num_slice_groups_minus1;
  std::uint8_t slice_group_map_type;
  std::uint8_t deblocking_filter_control_present_flag;
  std::uint8_t redundant_pic_cnt_present_flag;
  std::uint8_t Reserved8BitsB;
  std::uint16_t slice_group_change_rate_minus1;
  // An odd-looking length that closes the record: the map starts at byte 230 and 230 + 810 = 1040.
  std::uint8_t SliceGroupMap[810];
};
static_assert(sizeof(DxvaPicParamsH264) == 1040);
// The offset checks catch a changed member in the middle of the record that a compensating change
// elsewhere would hide from the size check.
static_assert(offsetof(DxvaPicParamsH264, FrameNumList) == 176);
static_assert(offsetof(DxvaPicParamsH264, UsedForReferenceFlags) == 208);

// Bits of DxvaPicParamsH264::wBitFields.
inline constexpr std::uint16_t kH264FieldPic = 0x1;
inline constexpr std::uint16_t kH264Mbaff = 0x2;
inline constexpr std::uint16_t kH264ResidualColourTransform = 0x4;
inline constexpr std::uint16_t kH264SpForSwitch = 0x8;
// A shift, not a mask like its neighbours: read the field as (wBitFields >> 4) & 3. For 0x1050
// that gives 1, which is 4:2:0, with kH264RefPic and kH264FrameMbsOnly also set.
inline constexpr std::uint16_t kH264ChromaFormatShift = 4;  // two bits
inline constexpr std::uint16_t kH264RefPic = 0x40;
inline constexpr std::uint16_t kH264ConstrainedIntraPred = 0x80;
inline constexpr std::uint16_t kH264WeightedPred = 0x100;
// Covers bits 9 and 10. Bit 11 has no constant here, so kH264FrameMbsOnly starts at bit 12.
inline constexpr std::uint16_t kH264WeightedBipredShift = 9;  // two bits
inline constexpr std::uint16_t kH264FrameMbsOnly = 0x1000;
inline constexpr std::uint16_t kH264Transform8x8 = 0x2000;

// Six 4x4 lists take 96 bytes and two 8x8 lists 128, which makes 224.
struct DxvaQmatrixH264 {
  std::uint8_t bScalingLists4x4[6][16];
  std::uint8_t bScalingLists8x8[2][64];
};
static_assert(sizeof(DxvaQmatrixH264) == 224);

// The short slice control of H.264, HEVC and VP9.
struct DxvaSliceShort {
  // Byte offset of the slice within the compressed bitstream buffer; SliceBytesInBuffer counts
  // from there.
  std::uint32_t BSNALunitDataLocation;
  std::uint32_t SliceBytesInBuffer;
  std::uint16_t wBadSliceChopping;
};
// Natural alignment would round this to 12 bytes. Slice controls arrive as an array, so every
// element after the first would then be read from the wrong place; 30 bytes must mean three
// slices.
static_assert(sizeof(DxvaSliceShort) == 10);

// ---- HEVC --------------------------------------------------------------------

struct DxvaPicParamsHevc {
  // Sizes are in minimum coding blocks of 1 << (log2_min_luma_coding_block_size_minus3 + 3)
  // pixels. With that member at 0 the block is 8 pixels, so 1920x1080 is stored as 240 and 135.
  std::uint16_t PicWidthInMinCbsY;
  std::uint16_t PicHeightInMinCbsY;
  std::uint16_t wFormatAndSequenceInfoFlags;
  std::uint8_t CurrPic;
  std::uint8_t sps_max_dec_pic_buffering_minus1;
  std::uint8_t log2_min_luma_coding_block_size_minus3;
  std::uint8_t log2_diff_max_min_luma_coding_block_size;
  std::uint8_t log2_min_transform_block_size_minus2;
  std::uint8_t log2_diff_max_min_transform_block_size;
  std::uint8_t max_transform_hierarchy_depth_inter;
  std::uint8_t max_transform_hierarchy_depth_intra;
  std::uint8_t num_short_term_ref_pic_sets;
  std::uint8_t num_long_term_ref_pics_sps;
  std::uint8_t num_ref_idx_l0_default_active_minus1;
  std::uint8_t num_ref_idx_l1_default_active_minus1;
  std::int8_t init_qp_minus26;
  std::uint8_t ucNumDeltaPocsOfRefRpsIdx;
  std::uint16_t wNumBitsForShortTermRPSInSlice;
  std::uint16_t ReservedBits2;
  std::uint32_t dwCodingParamToolFlags;
  std::uint32_t dwCodingSettingPicturePropertyFlags;
  std::int8_t pps_cb_qp_offset;
  std::int8_t pps_cr_qp_offset;
  std::uint8_t num_tile_columns_minus1;
  std::uint8_t num_tile_rows_minus1;
  // Only the columns before the last need a width, since the last takes what remains of the
  // picture; 19 entries therefore serve 20 columns, and the 21 row heights serve 22 rows.
  std::uint16_t column_width_minus1[19];
  std::uint16_t row_height_minus1[21];
  std::uint8_t diff_cu_qp_delta_depth;
  std::int8_t pps_beta_offset_div2;
  std::int8_t pps_tc_offset_div2;
  std::uint8_t log2_parallel_merge_level_minus2;
  std::int32_t CurrPicOrderCntVal;
  // PicOrderCntValList runs parallel to this list, entry for entry.
  std::uint8_t RefPicList[15];
  std::uint8_t ReservedBits5;
  std::int32_t PicOrderCntValList[15];
  // The three RefPicSet arrays hold positions in RefPicList, not surface indices, and 0xFF marks
  // an unused place. Finding a surface takes two lookups, with the 0xFF check before each.
  std::uint8_t RefPicSetStCurrBefore[8];
  std::uint8_t RefPicSetStCurrAfter[8];
  std::uint8_t RefPicSetLtCurr[8];
  std::uint16_t ReservedBits6;
  std::uint16_t ReservedBits7;
  std::uint32_t StatusReportFeedbackNumber;
};
static_assert(sizeof(DxvaPicParamsHevc) == 232);
static_assert(offsetof(DxvaPicParamsHevc, CurrPicOrderCntVal) == 120);
static_assert(offsetof(DxvaPicParamsHevc, RefPicSetStCurrBefore) == 200);

// Fields of DxvaPicParamsHevc::wFormatAndSequenceInfoFlags.
inline constexpr std::uint16_t kHevcChromaFormatMask = 0x3;
inline constexpr std::uint16_t kHevcSeparateColourPlane = 0x4;
// Depths are stored less 8 and the order-count length less 4. A 10-bit 4:2:0 stream with 8
// order-count bits gives 1 | 2 << 3 | 2 << 6 | 4 << 9 = 0x891.
inline constexpr std::uint16_t kHevcLumaDepthShift = 3;    // three bits
inline constexpr std::uint16_t kHevcChromaDepthShift = 6;  // three bits
inline constexpr std::uint16_t kHevcPocLsbShift = 9;       // four bits
inline constexpr std::uint16_t kHevcNoPicReordering = 0x2000;
inline constexpr std::uint16_t kHevcFormatReserved = 0x8000;
// Reserved bits of the two flag words, and the scaling-list switch.
inline constexpr std::uint32_t kHevcToolReserved = 0xF8000000u;
// Covers bits 19 to 31 of dwCodingSettingPicturePropertyFlags, while kHevcToolReserved covers bits
// 27 to 31 of dwCodingParamToolFlags. The masks are not interchangeable.
inline constexpr std::uint32_t kHevcPictureReserved = 0xFFF80000u;
// Tested in dwCodingParamToolFlags.
inline constexpr std::uint32_t kHevcScalingListEnabled = 0x1;

// The range extension of 4:2:2 and 4:4:4 streams follows the base picture.
struct DxvaPicParamsHevcRangeExt {
  // Being first, the base keeps every offset of the plain record, so code that needs only the
  // common members can read either form. The sizes, 232 and 253 bytes, tell them apart.
  DxvaPicParamsHevc base;
  std::uint16_t dwRangeExtensionFlags;
  std::uint8_t diff_cu_chroma_qp_offset_depth;
  std::uint8_t chroma_qp_offset_list_len_minus1;
  std::uint8_t log2_sao_offset_scale_luma;
  std::uint8_t log2_sao_offset_scale_chroma;
  std::uint8_t log2_max_transform_skip_block_size_minus2;
  // Both lists have room for six offsets, of which chroma_qp_offset_list_len_minus1 + 1 are in
  // use.
  std::int8_t cb_qp_offset_list[6];
  std::int8_t cr_qp_offset_list[6];
  std::uint8_t ReservedBits9[2];
};
static_assert(sizeof(DxvaPicParamsHevcRangeExt) == 253);
static_assert(offsetof(DxvaPicParamsHevcRangeExt, ReservedBits9) == 251);

struct DxvaQmatrixHevc {
  std::uint8_t ucScalingLists0[6][16];
  std::uint8_t ucScalingLists1[6][64];
  std::uint8_t ucScalingLists2[6][64];
  // The 32x32 size has two matrices where the smaller sizes have six. Sizes 16x16 and 32x32 are
  // stored as 8x8 lists, with their DC values in the two arrays at the end.
  std::uint8_t ucScalingLists3[2][64];
  std::uint8_t ucScalingListDCCoefSizeID2[6];
  std::uint8_t ucScalingListDCCoefSizeID3[2];
};
static_assert(sizeof(DxvaQmatrixHevc) == 1000);

// ---- VP9 ---------------------------------------------------------------------

struct DxvaPicParamsVp9 {
  std::uint8_t CurrPic;
  std::uint8_t profile;
  std::uint16_t wFormatAndPictureInfoFlags;
  std::uint32_t width;
  std::uint32_t height;
  std::uint8_t BitDepthMinus8Luma;
  std::uint8_t BitDepthMinus8Chroma;
  std::uint8_t interp_filter;
  std::uint8_t Reserved8Bits;
  // Eight reference slots; the coded widths and heights below use the same slot index.
  std::uint8_t ref_frame_map[8];
  std::uint32_t ref_frame_coded_width[8];
  std::uint32_t ref_frame_coded_height[8];
  std::uint8_t frame_refs[3];
  // Entry 0 stands for intra, so the bias of frame_refs[i] is at i + 1.
  std::int8_t ref_frame_sign_bias[4];
  std::int8_t filter_level;
  std::int8_t sharpness_level;
  std::uint8_t wControlInfoFlags;
  std::int8_t ref_deltas[4];
  std::int8_t mode_deltas[2];
  std::int16_t base_qindex;
  std::int8_t y_dc_delta_q;
  std::int8_t uv_dc_delta_q;
  std::int8_t uv_ac_delta_q;
  // Segmentation parameters kept as raw bytes; they occupy bytes 109 to 191 of the record.
  std::uint8_t stseg[83];
  std::uint8_t log2_tile_cols;
  std::uint8_t log2_tile_rows;
  std::uint16_t uncompressed_header_size_byte_aligned;
  std::uint16_t first_partition_size;
  std::uint16_t Reserved16Bits;
  std::uint32_t Reserved32Bits;
  std::uint32_t StatusReportFeedbackNumber;
};
static_assert(sizeof(DxvaPicParamsVp9) == 208);
static_assert(offsetof(DxvaPicParamsVp9, uncompressed_header_size_byte_aligned) == 194);

// Bits of DxvaPicParamsVp9::wFormatAndPictureInfoFlags.
inline constexpr std::uint16_t kVp9SubsamplingX = 0x1;
inline constexpr std::uint16_t kVp9SubsamplingY = 0x2;
inline constexpr std::uint16_t kVp9FrameType = 0x4;  // set: a non-key frame
inline constexpr std::uint16_t kVp9ShowFrame = 0x8;
inline constexpr std::uint16_t kVp9IntraOnly = 0x20;
inline constexpr std::uint16_t kVp9ExtraPlane = 0x400;

// ---- AV1 ---------------------------------------------------------------------

struct DxvaAv1FrameRef {
  std::uint32_t width;
  std::uint32_t height;
  // Warp parameters with 16 fractional bits: 65536 is 1.0, and the identity is 0, 0, 65536, 0, 0,
  // 65536.
  std::int32_t wmmat[6];
  std::uint8_t GlobalMotionFlags;
  // Selects a slot of RefFrameMapTextureIndex, which in turn gives the texture index.
  std::uint8_t Index;
  std::uint16_t Reserved16Bits;
};
static_assert(sizeof(DxvaAv1FrameRef) == 36);

struct DxvaPicParamsAv1 {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t max_width;
  std::uint32_t max_height;
  std::uint8_t CurrPicTextureIndex;
  std::uint8_t superres_denom;
  std::uint8_t bitdepth;
  std::uint8_t seq_profile;
  std::uint8_t tile_cols;
  std::uint8_t tile_rows;
  std::uint16_t context_update_id;
  // Measured in superblocks, not pixels. Only the first tile_cols widths and tile_rows heights are
  // meaningful.
  std::uint16_t tile_widths[64];
  std::uint16_t tile_heights[64];
  std::uint32_t CodingParamToolFlags;
  std::uint8_t FormatAndPictureInfoFlags;
  std::uint8_t primary_ref_frame;
  std::uint8_t order_hint;
  std::uint8_t order_hint_bits;
  DxvaAv1FrameRef frame_refs[7];
  std::uint8_t RefFrameMapTextureIndex[8];
  // From here the nested DXVA structures are byte arrays, so their members are reached by the byte
  // positions given beside them. Add the array's own offset for a position in the record: the
  // reserved u16 lies at 548 + 26 = 574.
  std::uint8_t loop_filter[28];   // control flags at byte 5, reserved u16 at 26
  std::uint8_t quantization[12];  // control flags at byte 0, reserved u16 at 10
  std::uint8_t cdef[17];          // control flags at byte 0
  std::uint8_t interp_filter;
  std::uint8_t segmentation[140];  // control flags at byte 0, reserved bytes 1-3
  std::uint8_t film_grain[158];    // control flags: u16 at byte 0, reserved byte at 153
  std::uint32_t Reserved32Bits;
  std::uint32_t StatusReportFeedbackNumber;
};
static_assert(sizeof(DxvaPicParamsAv1) == 912);
static_assert(offsetof(DxvaPicParamsAv1, frame_refs) == 288);
static_assert(offsetof(DxvaPicParamsAv1, loop_filter) == 548);
// Depends on every array before it: 548 + 28 + 12 + 17 + 1 + 140 = 746. Resizing one of them moves
// the film-grain flags.
static_assert(offsetof(DxvaPicParamsAv1, film_grain) == 746);

// Bits of DxvaPicParamsAv1::FormatAndPictureInfoFlags, and the film-grain
// switch of its control flags.
inline constexpr std::uint8_t kAv1SubsamplingX = 0x10;
// Both subsampling bits set mean 4:2:0, X alone 4:2:2, and neither 4:4:4.
inline constexpr std::uint8_t kAv1SubsamplingY = 0x20;
// Applies to the u16 at the start of film_grain, not to FormatAndPictureInfoFlags, hence the wider
// type.
inline constexpr std::uint16_t kAv1ApplyGrain = 0x1;

// One record describes one tile, so a frame has tile_cols * tile_rows of them. DataOffset counts
// bytes from the start of the compressed bitstream buffer.
struct DxvaTileAv1 {
  std::uint32_t DataOffset;
  std::uint32_t DataSize;
  std::uint16_t row;
  std::uint16_t column;
  std::uint16_t Reserved16Bits;
  std::uint8_t anchor_frame;
  std::uint8_t Reserved8Bits;
};
static_assert(sizeof(DxvaTileAv1) == 16);

#pragma pack(pop)

}  // namespace orq::ddi
