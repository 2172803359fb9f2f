// The video command records: decode (H.264, HEVC, VP9, AV1), video process
// and H.264 encode, as the driver writes them and the host reads them. Every
// byte not named is zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/command-records.h"

namespace orq {

// Fixes the byte layout of the video commands passed from driver to host. Each record starts with
// a 64-bit header and names its resources by 64-bit handles. H.264, HEVC and AV1 decode records
// are followed by variable lists whose lengths stand in the fixed part, while the VP9, video
// process and encode records are complete in themselves. Padding is spelled out as zero fields and
// sizes are asserted, so a field that shifts the layout stops the build instead of silently
// separating the two sides.
inline constexpr std::uint8_t kOpDecodeH264 = 0xCF;
inline constexpr std::uint8_t kOpDecodeVp9 = 0xD0;
inline constexpr std::uint8_t kOpVideoProcess = 0xD1;
inline constexpr std::uint8_t kOpDecodeHevc = 0xD2;
inline constexpr std::uint8_t kOpDecodeAv1 = 0xD4;
inline constexpr std::uint8_t kOpEncodeH264 = 0xD5;

// One slice (H.264, HEVC) or tile (AV1) of the compressed bitstream, its
// offset relative to the start of the bitstream region.
struct DxvaSliceRange {
  // Counted from bitstreamOffset, not from the start of the buffer: with a region at 4096, offset
  // 100 means byte 4196. 32 bits are ample for the largest bitstream, 0x4000000 bytes.
  std::uint32_t offset;
  std::uint32_t bytes;
};
static_assert(sizeof(DxvaSliceRange) == 8);

// What every slice-based decode record opens with.
struct DecodeRecordHead {
  std::uint64_t header;
  std::uint64_t session;
  std::uint64_t bitstream;  // buffer handle
  std::uint64_t target;     // decode target texture handle
  std::uint64_t bitstreamOffset;
  std::uint64_t bitstreamSize;
  std::uint32_t targetSubresource;
  // Number of DxvaSliceRange entries after the fixed record; the reader needs it to find where the
  // references begin.
  std::uint32_t sliceCount;
};
static_assert(sizeof(DecodeRecordHead) == 56);

// ---- H.264 (0xCF): the head, the picture, then slices and references ------------

struct DxvaAvcPicture {
  std::uint16_t widthInMbs;
  std::uint16_t heightInMbs;
  std::uint8_t numRefFrames;
  std::uint8_t log2MaxFrameNum;
  std::uint8_t picOrderCntType;
  // Holds the full log2, whereas the HEVC field of similar purpose is stored minus 4.
  std::uint8_t log2MaxPicOrderCntLsb;  // 0 unless picOrderCntType is 0
  std::uint8_t numRefIdxL0Active;
  std::uint8_t numRefIdxL1Active;
  std::uint8_t weightedBipredIdc;
  std::uint8_t zero11;
  // Signed, because the bias is already removed: -26 stands for a QP of 0 and 0 for 26.
  std::int8_t picInitQpMinus26;
  std::int8_t picInitQsMinus26;
  std::int8_t chromaQpIndexOffset;
  std::int8_t secondChromaQpIndexOffset;
  std::uint16_t flags;
  std::uint16_t zero18;
  std::uint8_t scalingLists4x4[6][16];
  std::uint8_t scalingLists8x8[2][64];
};
static_assert(sizeof(DxvaAvcPicture) == 244);
static_assert(offsetof(DxvaAvcPicture, scalingLists4x4) == 20);

// Bits of DxvaAvcPicture::flags.
inline constexpr std::uint16_t kAvcEntropyCoding = 0x1;
inline constexpr std::uint16_t kAvcPicOrderPresent = 0x2;
inline constexpr std::uint16_t kAvcDirect8x8Inference = 0x4;
inline constexpr std::uint16_t kAvcTransform8x8 = 0x8;
inline constexpr std::uint16_t kAvcWeightedPred = 0x10;
inline constexpr std::uint16_t kAvcDeblockingControl = 0x20;
inline constexpr std::uint16_t kAvcConstrainedIntraPred = 0x40;
// The flags fill the low byte only; bits 8 to 15 have no meaning assigned here.
inline constexpr std::uint16_t kAvcRedundantPicCnt = 0x80;

// With 3 slices and 2 references the whole command takes 320 + 3 * 8 + 2 * 24 = 392 bytes. Every
// part is a multiple of 8, so the 64-bit texture handles in the references stay aligned.
struct H264DecodeRecord {
  DecodeRecordHead head;
  DxvaAvcPicture picture;
  std::int32_t currFieldOrderCnt[2];
  std::uint16_t frameNum;
  std::uint16_t referenceCount;
  std::uint8_t refPicFlag;
  // The number in the name is the byte offset. Seven bytes bring the record from 313 to 320, a
  // multiple of 8.
  std::uint8_t zero313[7];
};
static_assert(sizeof(H264DecodeRecord) == 320);
static_assert(offsetof(H264DecodeRecord, currFieldOrderCnt) == 300);
static_assert(offsetof(H264DecodeRecord, refPicFlag) == 312);

struct AvcReferenceWire {
  std::uint64_t texture;
  std::int32_t fieldOrderCnt[2];
  std::uint32_t subresource;
  std::uint16_t frameNum;
  // Marked on each reference here, while HEVC keeps this information in useBits of the decode
  // record.
  std::uint8_t longTerm;
  std::uint8_t zero;
};
static_assert(sizeof(AvcReferenceWire) == 24);

// ---- HEVC (0xD2): the head, the picture, slices, references, range extension -----

struct DxvaHevcPicture {
  std::uint32_t codingParamToolFlags;
  std::uint32_t codingSettingPicturePropertyFlags;
  std::uint16_t picWidthInMinCbsY;
  std::uint16_t picHeightInMinCbsY;
  std::uint8_t bitDepthLumaMinus8;
  std::uint8_t log2MaxPicOrderCntLsbMinus4;
  std::uint8_t spsMaxDecPicBufferingMinus1;
  std::uint8_t log2MinLumaCodingBlockSizeMinus3;
  std::uint8_t log2DiffMaxMinLumaCodingBlockSize;
  std::uint8_t log2MinTransformBlockSizeMinus2;
  std::uint8_t log2DiffMaxMinTransformBlockSize;
  std::uint8_t maxTransformHierarchyDepthInter;
  std::uint8_t maxTransformHierarchyDepthIntra;
  std::uint8_t numShortTermRefPicSets;
  std::uint8_t numLongTermRefPicsSps;  // always 0
  std::uint8_t numRefIdxL0DefaultActiveMinus1;
  std::uint8_t numRefIdxL1DefaultActiveMinus1;
  std::uint8_t numTileColumnsMinus1;
  std::uint8_t numTileRowsMinus1;
  std::uint8_t diffCuQpDeltaDepth;
  std::uint8_t log2ParallelMergeLevelMinus2;
  std::uint8_t noPicReordering;
  std::int8_t initQpMinus26;
  std::int8_t ppsCbQpOffset;
  std::int8_t ppsCrQpOffset;
  std::int8_t ppsBetaOffsetDiv2;
  std::int8_t ppsTcOffsetDiv2;
  std::uint8_t numDeltaPocsOfRefRpsIdx;
  // HEVC allows at most 20 tile columns and 22 rows. The last of each is whatever remains of the
  // picture, so 19 and 21 entries suffice.
  std::uint16_t columnWidthMinus1[19];
  std::uint16_t rowHeightMinus1[21];
  // The four list arrays follow the transform sizes from 4x4 to 32x32. Sizes above 8x8 still carry
  // 64 coefficients each, with their DC values kept apart in the two arrays at the end.
  std::uint8_t scalingLists0[6][16];
  std::uint8_t scalingLists1[6][64];
  std::uint8_t scalingLists2[6][64];
  std::uint8_t scalingLists3[2][64];
  std::uint8_t scalingListDcCoefSizeId2[6];
  std::uint8_t scalingListDcCoefSizeId3[2];
};
static_assert(sizeof(DxvaHevcPicture) == 1116);
static_assert(offsetof(DxvaHevcPicture, columnWidthMinus1) == 36);
static_assert(offsetof(DxvaHevcPicture, scalingLists0) == 116);
static_assert(offsetof(DxvaHevcPicture, scalingListDcCoefSizeId2) == 1108);

struct HevcDecodeRecord {
  DecodeRecordHead head;
  DxvaHevcPicture picture;
  std::int32_t currPicOrderCnt;
  std::uint32_t referenceCount;
  // Two 15-bit fields in one word: 0x00040008 sets bit 3 of the first and, at bit 18, the matching
  // bit of the second.
  std::uint32_t useBits;  // bits 0-14 the current references, 15-29 the long-term ones
};
static_assert(sizeof(HevcDecodeRecord) == 1184);

struct HevcReferenceWire {
  std::uint64_t texture;
  std::int32_t picOrderCnt;
  std::uint32_t subresource;
};
static_assert(sizeof(HevcReferenceWire) == 16);

// The range extension of 4:2:2 and 4:4:4 streams: its 19 bytes, then zeros.
inline constexpr std::uint64_t kHevcRangeExtensionBytes = 19;
// The 19 bytes are padded with 5 zeros to the next multiple of 8.
inline constexpr std::uint64_t kHevcRangeExtensionWire = 24;

// ---- VP9 (0xD0) -------------------------------------------------------------------

struct VideoReferenceSlot {
  std::uint64_t texture;
  std::uint32_t subresource;
  std::uint32_t zero;
};
static_assert(sizeof(VideoReferenceSlot) == 16);

// Stated in the negative, so a flags byte of 0 is a key frame that is not shown, and 0x3 is a
// shown frame that is not a key frame.
inline constexpr std::uint8_t kVp9NonKeyFrame = 0x1;
inline constexpr std::uint8_t kVp9ShowsFrame = 0x2;
inline constexpr std::uint8_t kVp9IntraOnlyFrame = 0x4;

// Carries no parsed picture parameters beyond the three flags and no count of references: the
// eight slots are always present, matching the eight reference frames VP9 keeps.
struct Vp9DecodeRecord {
  std::uint64_t header;
  std::uint64_t session;
  std::uint64_t bitstream;
  std::uint64_t target;
  std::uint64_t frameOffset;  // in the buffer
  std::uint64_t frameSize;
  std::uint32_t targetSubresource;
  std::uint8_t frameFlags;
  std::uint8_t zero53[3];
  VideoReferenceSlot references[8];
};
static_assert(sizeof(Vp9DecodeRecord) == 184);

// ---- AV1 (0xD4): the fixed part, then the tiles in raster order --------------------

struct Av1FrameRefWire {
  std::uint32_t width;
  std::uint32_t height;
  std::int32_t wmmat[6];
  std::uint8_t globalMotionFlags;
  std::uint8_t textureIndex;
  std::uint16_t zero;
};
static_assert(sizeof(Av1FrameRefWire) == 36);

struct DxvaAv1Picture {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t maxWidth;
  std::uint32_t maxHeight;
  std::uint32_t codingToolFlags;
  std::uint8_t superresDenom;
  std::uint8_t bitDepth;
  std::uint8_t seqProfile;  // always 0
  std::uint8_t formatFlags;
  std::uint8_t primaryRefFrame;
  std::uint8_t orderHint;
  std::uint8_t orderHintBits;
  std::uint8_t interpFilter;
  std::uint8_t tileColumns;
  std::uint8_t tileRows;
  std::uint16_t contextUpdateId;
  // AV1 permits up to 64 tile columns and 64 rows, so the arrays have fixed room for the limit
  // whatever the frame uses.
  std::uint16_t tileWidths[64];
  std::uint16_t tileHeights[64];
  // An AV1 frame predicts from seven references chosen among eight stored frames, hence seven
  // entries here but eight texture slots in Av1DecodeRecord.
  Av1FrameRefWire frameRefs[7];
  std::uint8_t loopFilter[28];
  std::uint8_t quantization[12];
  std::uint8_t cdef[17];
  // Brings the segmentation bytes from offset 597 to 600; the asserts above the record's use
  // depend on this padding.
  std::uint8_t zero597[3];
  std::uint8_t segmentation[140];
  std::uint8_t filmGrain[158];
  std::uint8_t zero898[2];
};
static_assert(sizeof(DxvaAv1Picture) == 900);
static_assert(offsetof(DxvaAv1Picture, frameRefs) == 288);
static_assert(offsetof(DxvaAv1Picture, loopFilter) == 540);
static_assert(offsetof(DxvaAv1Picture, segmentation) == 600);
static_assert(offsetof(DxvaAv1Picture, filmGrain) == 740);

// Tile ranges start right after the fixed 1104 bytes, so four tiles make 1104 + 4 * 8 = 1136
// bytes.
struct Av1DecodeRecord {
  std::uint64_t header;
  std::uint64_t session;
  std::uint64_t bitstream;
  std::uint64_t target;
  std::uint64_t filmGrainOutput;  // 0 when none
  std::uint64_t bitstreamOffset;
  std::uint64_t bitstreamSize;
  std::uint32_t targetSubresource;
  std::uint32_t filmGrainSubresource;
  std::uint32_t tileCount;
  std::uint32_t zero68;
  DxvaAv1Picture picture;
  // The picture ends at 972, and these four bytes put the 64-bit handles of the references on a
  // multiple of 8.
  std::uint32_t zero972;
  VideoReferenceSlot references[8];
};
static_assert(sizeof(Av1DecodeRecord) == 1104);
static_assert(offsetof(Av1DecodeRecord, picture) == 72);
static_assert(offsetof(Av1DecodeRecord, references) == 976);

// ---- Video process (0xD1) ----------------------------------------------------------

struct VideoProcessRecord {
  std::uint64_t header;
  std::uint64_t input;
  std::uint64_t output;
  std::uint32_t inputSubresource;
  std::uint32_t outputSubresource;
  std::uint32_t conversion;  // 0 copy, 1-6 the RGB kinds, 7 a YUV format conversion
  std::uint32_t alphaFromDestination;
  RectWire source;
  RectWire destination;
  RectWire target;
  float background[4];
};
static_assert(sizeof(VideoProcessRecord) == 104);

// ---- H.264 encode (0xD5) -----------------------------------------------------------

inline constexpr std::uint32_t kEncodeReleasesReference = 0x1;
// Flags combine by OR: 0x6 asks for High profile together with CABAC.
inline constexpr std::uint32_t kEncodeHighProfile = 0x2;
inline constexpr std::uint32_t kEncodeCabac = 0x4;
inline constexpr std::uint32_t kEncodeRefIdxOverride = 0x8;

struct EncodeH264Record {
  std::uint64_t header;
  std::uint64_t session;
  std::uint64_t input;
  std::uint64_t bitstream;
  std::uint64_t metadata;
  std::uint64_t bitstreamOffset;
  std::uint64_t bitstreamCapacity;
  std::uint64_t metadataOffset;
  // There is room for one reference only, so a frame predicts from at most one earlier picture.
  std::uint64_t reference;      // 0 for IDR
  // A later frame can refer to this one only if its reconstruction was written, so 0 rules that
  // out.
  std::uint64_t reconstructed;  // 0 unless the frame is used as reference
  std::uint32_t referenceSubresource;
  std::uint32_t reconstructedSubresource;
  std::uint32_t inputSubresource;
  std::uint32_t idr;
  std::uint32_t pictureOrderCount;
  std::uint32_t frameDecodingOrder;
  std::uint32_t picParameterSetId;
  std::uint32_t idrPicId;
  std::uint32_t flags;
  std::uint32_t picOrderCntType;
  std::uint32_t log2MaxPicOrderCntLsb;
  std::uint32_t log2MaxFrameNum;
};
static_assert(sizeof(EncodeH264Record) == 128);

// The bytes of the encode metadata block the host writes.
inline constexpr std::uint64_t kEncodeMetadataBytes = 96;
// The largest bitstream a decode or an encode names.
inline constexpr std::uint64_t kMaxVideoBitstreamBytes = 0x4000000;

}  // namespace orq
