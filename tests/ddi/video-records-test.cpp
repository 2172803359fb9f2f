// The decode and process records, byte for byte, at the boundaries of their
// counts: slices, references and tiles, each one past its limit refused with
// nothing recorded; and the surface copies a separate decode target adds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "driver/ddi/ddi-handlers.h"
#include "platform/ddi/dxva-records.h"
#include "tests/ddi/video-fixture.h"

namespace orq::ddi::test {
namespace {

// The tests pack DXVA structures into bytes, record them on a command list of a simulated device,
// and then compare the raw stream with one built by hand or copy single fields out of a record. A
// refusal shows in the list's latched result, so an attempt that is judged on its own gets a new
// list. A decode joins a decoder, a heap and textures, and the heap's host session is opened by
// the first decode that is accepted, not when the heap is created. The later tests follow that
// session through two recording threads and the heap's destruction, and hand the host streams with
// one byte altered.
constexpr std::uint32_t kSide = 64;  // 4 x 4 macroblocks

// A decode of one frame: its DXVA arguments, references and bitstream.
struct DecodeCall {
  // An empty vector means the argument is not passed at all, which is how the HEVC, VP9 and AV1
  // tests leave out the matrix.
  std::vector<std::uint8_t> params, matrix, control;
  // Parallel to subresources: entry i of both describes one reference, and picture parameters name
  // it by this index.
  std::vector<void*> textures;
  std::vector<UINT> subresources;
  Resource* bitstream = nullptr;
  // The offset is not zero, so a record shows whether slice offsets stay relative to it (H.264
  // sends 0x10 and the slices apart) or are added to it (VP9 sends 0x10 + 0x20 = 0x30).
  UINT64 offset = 0x10, size = 0x800;
  VideoDecodeOutputArgs output = {};

  // The result points into this object's vectors and copies none of their bytes, so the DecodeCall
  // must outlive it and its vectors must not change until the decode has returned.
  VideoDecodeInputArgs input(void* heap) const {
    VideoDecodeInputArgs in = {};
    // Arguments are packed from index 0 without gaps: numFrameArguments is both the next free
    // index and the final count, so leaving one out moves the later ones down.
    auto add = [&](UINT type, const std::vector<std::uint8_t>& bytes) {
      if (bytes.empty()) return;
      in.frameArguments[in.numFrameArguments++] = {type, UINT(bytes.size()), bytes.data()};
    };
    add(kDecodePictureParameters, params);
    add(kDecodeInverseQuantizationMatrix, matrix);
    add(kDecodeSliceControl, control);
    // The texture count alone sets the number of references, so subresources needs at least as
    // many entries whenever it is not empty.
    in.referenceFrames = {UINT(textures.size()), textures.empty() ? nullptr : textures.data(),
                          subresources.empty() ? nullptr : subresources.data(), nullptr};
    in.compressedBitstream = {bitstream, offset, size};
    in.decoderHeap = heap;
    return in;
  }
};

// Copies the object representation, padding included, so T must be trivially copyable and laid out
// exactly as the driver reads it.
template <class T>
std::vector<std::uint8_t> bytesOf(const T& value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  return {p, p + sizeof value};
}

// Builds contiguous slices that neither overlap nor leave gaps: slices(2, 8) gives the ranges 0 to
// 8 and 8 to 16. An entry takes 10 bytes of control data, two 32-bit values and one 16-bit value.
std::vector<std::uint8_t> slices(std::uint32_t count, std::uint32_t bytes) {
  std::vector<std::uint8_t> control;
  for (std::uint32_t i = 0; i < count; ++i) {
    const DxvaSliceShort slice = {i * bytes, bytes, 0};
    const auto b = bytesOf(slice);
    control.insert(control.end(), b.begin(), b.end());
  }
  return control;
}

// Inherits the set-up that starts a device on the full host, so the decode profiles used below are
// available without further scripting.
class VideoRecordTest : public VideoTest {
 public:
  // Nothing is returned: the outcome is in the list, either as new records or as its latched
  // result. The input arguments live only for this call.
  void decode(CommandList* list, VideoDecoderObject* decoder, VideoDecodeHeapObject* heap,
              const DecodeCall& call) {
    const VideoDecodeInputArgs in = call.input(heap);
    decodeFrame(list, decoder, &call.output, &in);
  }
  // The list's records after the call, or nothing and the error it latched.
  std::vector<sim::DecodedRecord> records(CommandList* list) {
    return sim::decodeCommandStream(streamBytes(list->stream));
  }
};

// An accepted picture that uses no references. Its fields mostly hold different small values, so a
// field written to the wrong place in the record shows up in the byte comparison.
DxvaPicParamsH264 h264Picture() {
  DxvaPicParamsH264 pp = {};
  // The size is in macroblocks of 16 pixels, less one: 64 / 16 - 1 = 3, which the record carries
  // as 4.
  pp.wFrameWidthInMbsMinus1 = kSide / 16 - 1;
  pp.wFrameHeightInMbsMinus1 = kSide / 16 - 1;
  // More than a heap of 4 slots can hold, so the record must show the count lowered to 3 and not
  // this 8.
  pp.num_ref_frames = 8;
  pp.wBitFields = std::uint16_t((1 << kH264ChromaFormatShift) | kH264FrameMbsOnly | kH264RefPic |
                                kH264Transform8x8 | (2 << kH264WeightedBipredShift));
  pp.CurrFieldOrderCnt[0] = 10;
  pp.CurrFieldOrderCnt[1] = 11;
  pp.pic_init_qp_minus26 = -3;
  pp.pic_init_qs_minus26 = 2;
  pp.chroma_qp_index_offset = -1;
  pp.second_chroma_qp_index_offset = 1;
  pp.num_ref_idx_l0_active_minus1 = 2;
  pp.frame_num = 7;
  pp.log2_max_frame_num_minus4 = 1;
  pp.log2_max_pic_order_cnt_lsb_minus4 = 2;
  pp.entropy_coding_mode_flag = 1;
  pp.deblocking_filter_control_present_flag = 1;
  return pp;
}

TEST_F(VideoRecordTest, H264RecordsAtTheBoundariesOfTheirCounts) {
  // The local variable hides the fixture's method of the same name from its own declarator on, so
  // the call needs this->. The same holds for list below.
  VideoDecoderObject* decoder = this->decoder(0);
  VideoDecodeHeapObject* heap = decoderHeap(0, kSide, kSide, 0, 4);  // 4 slots: 3 references
  Resource* output = surface(DXGI_FORMAT_NV12, kSide, kSide);
  // 103 is DXGI_FORMAT_NV12. The fourth texture exists for the last shape, which must fail on the
  // count and not for want of a texture.
  std::vector<Resource*> refs = {surface(103, kSide, kSide), surface(103, kSide, kSide),
                                 surface(103, kSide, kSide), surface(103, kSide, kSide)};
  // Only list 1 of both sizes is filled, and the 8x8 list only in its last entry, so swapped lists
  // or a copy that ends early would change the expected bytes.
  DxvaQmatrixH264 qm = {};
  for (int i = 0; i < 16; ++i) qm.bScalingLists4x4[1][i] = std::uint8_t(i + 1);
  qm.bScalingLists8x8[1][63] = 9;

  struct Shape {
    const char* name;
    std::uint32_t slices;
    std::uint32_t references;
    HRESULT latched;
  };
  // The shapes come in pairs around a limit: 16 slices match the 4 x 4 macroblocks and 17 do not,
  // 3 references fit beside the current picture in 4 slots and 4 do not.
  const Shape shapes[] = {
      {"one slice, no reference", 1, 0, S_OK},
      {"a slice per macroblock, three references", 16, 3, S_OK},
      {"one slice past the macroblocks", 17, 0, E_INVALIDARG},
      {"a fourth reference on four slots", 1, 4, E_INVALIDARG},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    DxvaPicParamsH264 pp = h264Picture();
    DecodeCall call;
    call.bitstream = buffer(0x1000);
    for (std::uint32_t r = 0; r < shape.references; ++r) {
      // The low seven bits index the texture array and the top bit marks a long-term reference, so
      // reference 1 is written as 0x81.
      pp.RefFrameList[r] = std::uint8_t(r | (r == 1 ? 0x80 : 0));
      // Two bits an entry, one for either field. Setting both makes the whole frame a reference:
      // three references give 0x3F.
      pp.UsedForReferenceFlags |= 3u << (2 * r);
      pp.FieldOrderCntList[r][0] = std::int32_t(20 + r);
      pp.FieldOrderCntList[r][1] = std::int32_t(30 + r);
      pp.FrameNumList[r] = std::uint16_t(40 + r);
      call.textures.push_back(refs[r]);
      call.subresources.push_back(0);
    }
    call.params = bytesOf(pp);
    call.matrix = bytesOf(qm);
    // Even 17 slices of 8 bytes end at 136, well inside the 0x800 bytes of bitstream, so only
    // their number can be the reason for the refusal.
    call.control = slices(shape.slices, 8);
    call.output = {output, 0, {}, {}};
    CommandList* list = this->list();
    decode(list, decoder, heap, call);
    if (shape.latched != S_OK) {
      EXPECT_EQ(list->latchedResult, shape.latched);
      EXPECT_TRUE(records(list).empty());
      continue;
    }
    ASSERT_EQ(list->latchedResult, S_OK);
    // A fixed part of 320 bytes, then 8 bytes a slice and 24 a reference. The largest accepted
    // shape takes 320 + 128 + 72 = 520 bytes.
    const std::uint64_t size = 320 + 8 * shape.slices + 24 * shape.references;
    Wire expected;
    // The session is read after the decode because that decode may be the one that opens it;
    // before the first shape is recorded the heap has none.
    expected.record(kOpDecodeH264, size)
        .u64((*heap)->session, call.bitstream->hostId, output->hostId, 0x10, 0x800);
    expected.u32(0, shape.slices);
    // The picture: macroblocks, counts limited by the heap, flags.
    expected.u16(4, 4).u8(3, 5, 0, 6, 3, 1, 2, 0).u8(std::uint8_t(-3), 2, std::uint8_t(-1), 1);
    expected.u16(kAvcEntropyCoding | kAvcTransform8x8 | kAvcDeblockingControl, 0);
    const auto* lists4 = reinterpret_cast<const std::uint8_t*>(qm.bScalingLists4x4);
    // Six lists of 16 entries, then two of 64, sent in the order in which the application gave
    // them.
    for (int i = 0; i < 96; ++i) expected.u8(lists4[i]);
    const auto* lists8 = reinterpret_cast<const std::uint8_t*>(qm.bScalingLists8x8);
    for (int i = 0; i < 128; ++i) expected.u8(lists8[i]);
    expected.i32(10, 11).u16(7, shape.references).u8(1).zeros(7);
    // A slice shrinks from 10 bytes to 8: offset and size are kept, the 16-bit value is dropped.
    // The offset stays relative to the start of the bitstream range.
    for (std::uint32_t s = 0; s < shape.slices; ++s) expected.u32(s * 8, 8);
    // References follow the slices, so their position depends on the slice count. The long-term
    // mark of reference 1 has moved from its index byte to a byte of its own.
    for (std::uint32_t r = 0; r < shape.references; ++r)
      expected.u64(refs[r]->hostId).i32(20 + r, 30 + r).u32(0).u16(40 + r).u8(r == 1 ? 1 : 0, 0);
    EXPECT_EQ(streamBytes(list->stream), expected.bytes());
  }
}

TEST_F(VideoRecordTest, H264RefusalsRecordNothing) {
  VideoDecoderObject* decoder = this->decoder(0);
  VideoDecodeHeapObject* heap = decoderHeap(0, kSide, kSide);
  Resource* output = surface(DXGI_FORMAT_NV12, kSide, kSide);
  Resource* ref = surface(DXGI_FORMAT_NV12, kSide, kSide);
  // A call that would be accepted as it stands. A case changes one aspect of it, so the expected
  // error can be traced to that change.
  const auto base = [&] {
    DecodeCall call;
    call.bitstream = buffer(0x1000);
    call.params = bytesOf(h264Picture());
    call.matrix = bytesOf(DxvaQmatrixH264{});
    call.control = slices(2, 8);
    call.output = {output, 0, {}, {}};
    return call;
  };
  const struct {
    const char* name;
    std::function<void(DecodeCall&)> change;
    HRESULT latched;
  } cases[] = {
      {"field picture",
       [](DecodeCall& c) {
         auto pp = h264Picture();
         pp.wBitFields |= kH264FieldPic;
         c.params = bytesOf(pp);
       },
       DXGI_ERROR_UNSUPPORTED},
      {"second slice inside the first",
       [](DecodeCall& c) {
         // The first slice covers 0 to 16 and the second begins at 8. Both lie inside the
         // bitstream, which leaves the overlap as the reason.
         const DxvaSliceShort two[2] = {{0, 16, 0}, {8, 16, 0}};
         // 20 is two entries of 10 bytes.
         c.control.assign(reinterpret_cast<const std::uint8_t*>(two),
                          reinterpret_cast<const std::uint8_t*>(two) + 20);
       },
       E_INVALIDARG},
      {"slice past the bitstream", [](DecodeCall& c) { c.size = 12; }, E_INVALIDARG},
      {"slice control not a multiple of 10", [](DecodeCall& c) { c.control.resize(15); }, E_INVALIDARG},
      {"bitstream of 0x4000001 bytes",
       [&](DecodeCall& c) {
         // The buffer is larger than the range, so the range is refused for its own size, one byte
         // over 64 MiB, and not for leaving the buffer.
         c.bitstream = buffer(0x5000000);
         c.size = 0x4000001;
       },
       E_INVALIDARG},
      {"bitstream offset wrapping",
       [](DecodeCall& c) {
         // In 64 bits 2^64 - 5 + 0x800 wraps to 0x7FB, which lies inside the 0x1000 bytes of the
         // buffer. A bounds check that simply adds the two would let it through.
         c.offset = ~UINT64(0) - 4;
         c.size = 0x800;
       },
       E_INVALIDARG},
      {"129 reference textures",
       [&](DecodeCall& c) {
         // The picture parameters still name no reference, so it is the length of the array that
         // is refused.
         c.textures.assign(129, ref);
         c.subresources.assign(129, 0);
       },
       E_INVALIDARG},
      {"references without textures",
       [](DecodeCall& c) {
         auto pp = h264Picture();
         // Entry 0 is now in use with texture index 0, while the texture array is empty.
         pp.UsedForReferenceFlags = 3;
         c.params = bytesOf(pp);
       },
       E_INVALIDARG},
      {"reference is the decode target",
       [&](DecodeCall& c) {
         auto pp = h264Picture();
         pp.UsedForReferenceFlags = 3;
         c.params = bytesOf(pp);
         // The index is valid here, but it leads to the texture being written.
         c.textures = {output};
         c.subresources = {0};
       },
       E_INVALIDARG},
      {"histogram requested",
       [&](DecodeCall& c) {
         c.output.histograms[2] = {0, c.bitstream};
       },
       DXGI_ERROR_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeCall call = base();
    c.change(call);
    CommandList* list = this->list();
    decode(list, decoder, heap, call);
    EXPECT_EQ(list->latchedResult, c.latched);
    EXPECT_TRUE(records(list).empty());
  }
  // Refused calls are turned away before the heap's session is opened, so they cost the host
  // nothing.
  EXPECT_TRUE(sessionOpens().empty());
}

TEST_F(VideoRecordTest, DecodeIntoAReferenceTextureAddsBothPlaneCopies) {
  VideoDecoderObject* decoder = this->decoder(0);
  VideoDecodeHeapObject* heap = decoderHeap(0, kSide, kSide);
  // Two mips against the target's one, so that the chroma subresource differs between source and
  // destination and a mix-up of the two shows.
  Resource* output = surface(DXGI_FORMAT_NV12, kSide, kSide, 2);
  Resource* target = surface(DXGI_FORMAT_NV12, kSide, kSide, 1);
  DecodeCall call;
  call.bitstream = buffer(0x1000);
  call.params = bytesOf(h264Picture());
  call.matrix = bytesOf(DxvaQmatrixH264{});
  call.control = slices(1, 8);
  // Output subresource 1 is the destination of the copies, while the decode itself writes to
  // subresource 0 of target.
  call.output = {output,
                 1,
                 {TRUE, target, 0, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709,
                  DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709, 0, 0},
                 {}};
  CommandList* list = this->list();
  decode(list, decoder, heap, call);
  const auto recorded = records(list);
  // Order matters: the decode must come first, because the two copies read what it writes.
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].opcode, kOpDecodeH264);
  H264DecodeRecord record;
  std::memcpy(&record, recorded[0].bytes.data(), sizeof record);
  EXPECT_EQ(record.head.target, target->hostId);
  // Reads 32 bits at a byte offset of a copy record: 16 is the destination subresource, 72 the
  // source subresource, 148 and 152 the right and bottom edges of the box.
  const auto copy = [](const sim::DecodedRecord& r, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, r.bytes.data() + at, 4);
    return v;
  };
  // Luma: subresource 0 to 1, the heap's box; chroma: both past their mips,
  // the box halved.
  EXPECT_EQ(copy(recorded[1], 16), 1u);
  EXPECT_EQ(copy(recorded[1], 72), 0u);
  EXPECT_EQ(copy(recorded[1], 148), kSide);
  // The chroma plane of a single-slice texture follows its mips: 1 + 2 = 3 in the output and 0 + 1
  // = 1 in the target.
  EXPECT_EQ(copy(recorded[2], 16), 3u);
  EXPECT_EQ(copy(recorded[2], 72), 1u);
  EXPECT_EQ(copy(recorded[2], 148), kSide / 2);
  EXPECT_EQ(copy(recorded[2], 152), kSide / 2);
}

// depth counts bits above 8 and chroma is the HEVC chroma format, so the defaults describe 8-bit
// 4:2:0 and (2, 2) describes 10-bit 4:2:2.
DxvaPicParamsHevc hevcPicture(std::uint16_t depth = 0, std::uint16_t chroma = 1) {
  DxvaPicParamsHevc pp = {};
  // The unit is the smallest coding block, here 8 pixels, so the picture has 8 x 8 = 64 of them.
  // That is also the limit on slices.
  pp.PicWidthInMinCbsY = kSide / 8;
  pp.PicHeightInMinCbsY = kSide / 8;
  pp.wFormatAndSequenceInfoFlags = std::uint16_t(chroma | depth << kHevcLumaDepthShift |
                                                 depth << kHevcChromaDepthShift | 3 << kHevcPocLsbShift);
  pp.CurrPic = 0;
  pp.sps_max_dec_pic_buffering_minus1 = 4;
  pp.init_qp_minus26 = -2;
  pp.CurrPicOrderCntVal = 16;
  // 0xFF marks an unused entry. Left at zero, the entries would all name texture 0, and the sets
  // below would all name entry 0.
  for (auto& entry : pp.RefPicList) entry = 0xFF;
  for (auto* list : {pp.RefPicSetStCurrBefore, pp.RefPicSetStCurrAfter, pp.RefPicSetLtCurr})
    std::memset(list, 0xFF, 8);
  return pp;
}

TEST_F(VideoRecordTest, HevcRecordsCarryReferencesAndTheRangeExtension) {
  VideoDecoderObject* decoder = this->decoder(3);
  VideoDecodeHeapObject* heap = decoderHeap(3, kSide, kSide);
  Resource* output = surface(DXGI_FORMAT_NV12, kSide, kSide);
  Resource* ref0 = surface(DXGI_FORMAT_NV12, kSide, kSide);
  Resource* ref1 = surface(DXGI_FORMAT_NV12, kSide, kSide);
  DxvaPicParamsHevc pp = hevcPicture();
  pp.RefPicList[0] = 0;
  // Entry 1 stays unused on purpose: the record packs its references, so entry 2 becomes the
  // second one on the wire.
  pp.RefPicList[2] = 1 | 0x80;  // long-term
  pp.PicOrderCntValList[0] = 12;
  pp.PicOrderCntValList[2] = 4;
  pp.num_short_term_ref_pic_sets = 1;
  pp.ucNumDeltaPocsOfRefRpsIdx = 3;
  pp.RefPicSetStCurrBefore[0] = 0;
  // The sets hold positions in RefPicList, not texture indices: 2 is the entry that leads to
  // texture 1.
  pp.RefPicSetLtCurr[0] = 2;
  DecodeCall call;
  call.bitstream = buffer(0x1000);
  call.params = bytesOf(pp);
  call.control = slices(64, 8);  // one per minimum coding block
  call.textures = {ref0, ref1};
  call.subresources = {0, 0};
  call.output = {output, 0, {}, {}};
  CommandList* list = this->list();
  decode(list, decoder, heap, call);
  ASSERT_EQ(list->latchedResult, S_OK);
  auto recorded = records(list);
  ASSERT_EQ(recorded.size(), 1u);
  // 1184 fixed bytes, 64 slices of 8 and 2 references of 16 make 1728.
  ASSERT_EQ(recorded[0].bytes.size(), 1184u + 8 * 64 + 16 * 2);
  HevcDecodeRecord record;
  std::memcpy(&record, recorded[0].bytes.data(), sizeof record);
  EXPECT_EQ(record.head.sliceCount, 64u);
  EXPECT_EQ(record.referenceCount, 2u);
  EXPECT_EQ(record.currPicOrderCnt, 16);
  EXPECT_EQ(record.useBits, 0x3u | (1u << 16));  // both named; reference 1 is long-term
  EXPECT_EQ(record.picture.log2MaxPicOrderCntLsbMinus4, 3u);
  EXPECT_EQ(record.picture.numDeltaPocsOfRefRpsIdx, 3u);
  HevcReferenceWire second;
  // The second reference starts after the fixed part, the 512 bytes of slices and the first
  // reference, at 1712.
  std::memcpy(&second, recorded[0].bytes.data() + 1184 + 8 * 64 + 16, sizeof second);
  EXPECT_EQ(second.texture, ref1->hostId);
  EXPECT_EQ(second.picOrderCnt, 4);

  // Short-term references out of order are refused with sets in the
  // sequence header and accepted without them.
  pp.RefPicSetStCurrBefore[0] = 0;
  // Pictures before the current one are expected nearest first. With the current count at 16,
  // entry 0 at 12 followed by entry 2 at 14 is the wrong way round.
  pp.RefPicSetStCurrBefore[1] = 2;
  pp.RefPicList[2] = 1;
  pp.PicOrderCntValList[2] = 14;
  pp.RefPicSetLtCurr[0] = 0xFF;
  call.params = bytesOf(pp);
  call.control = slices(65, 8);
  list = this->list();
  decode(list, decoder, heap, call);
  EXPECT_EQ(list->latchedResult, E_INVALIDARG);  // one slice more than coding blocks
  // With the slice count back in range, the order of the references is what remains to be refused.
  call.control = slices(1, 8);
  list = this->list();
  decode(list, decoder, heap, call);
  EXPECT_EQ(list->latchedResult, E_INVALIDARG);
  pp.num_short_term_ref_pic_sets = 0;
  call.params = bytesOf(pp);
  list = this->list();
  decode(list, decoder, heap, call);
  EXPECT_EQ(list->latchedResult, S_OK);

  // A Y210 heap takes the 253-byte form and sends its 24-byte extension.
  VideoDecoderObject* decoder422 = this->decoder(5);
  VideoDecodeHeapObject* heap422 = decoderHeap(5, kSide, kSide, DXGI_FORMAT_Y210);
  Resource* output422 = surface(DXGI_FORMAT_Y210, kSide, kSide);
  DxvaPicParamsHevcRangeExt ext = {};
  // 10-bit 4:2:2, to agree with the Y210 heap.
  ext.base = hevcPicture(2, 2);
  ext.log2_sao_offset_scale_luma = 5;
  ext.cr_qp_offset_list[5] = -4;
  DecodeCall wide;
  wide.bitstream = buffer(0x1000);
  // The same picture without its extension, to show that the length of the argument decides and
  // not its content.
  wide.params = bytesOf(ext.base);
  wide.control = slices(1, 8);
  wide.output = {output422, 0, {}, {}};
  list = this->list();
  decode(list, decoder422, heap422, wide);
  EXPECT_EQ(list->latchedResult, E_INVALIDARG);  // 232 bytes on a 4:2:2 heap
  wide.params = bytesOf(ext);
  list = this->list();
  decode(list, decoder422, heap422, wide);
  ASSERT_EQ(list->latchedResult, S_OK);
  recorded = records(list);
  ASSERT_EQ(recorded[0].bytes.size(), 1184u + 8 + 24);
  // With no references, the extension directly follows the single slice. One value near its start
  // and a negative one further in check the placement of its fields and their sign.
  const std::uint8_t* tail = recorded[0].bytes.data() + 1184 + 8;
  EXPECT_EQ(tail[4], 5);
  EXPECT_EQ(std::int8_t(tail[18]), -4);
}

TEST_F(VideoRecordTest, Vp9KeyFramesSendNoReferences) {
  VideoDecoderObject* decoder = this->decoder(1);
  VideoDecodeHeapObject* heap = decoderHeap(1, kSide, kSide);
  Resource* output = surface(DXGI_FORMAT_NV12, kSide, kSide);
  Resource* ref = surface(DXGI_FORMAT_NV12, kSide, kSide);
  DxvaPicParamsVp9 pp = {};
  pp.wFormatAndPictureInfoFlags = kVp9SubsamplingX | kVp9SubsamplingY | kVp9ShowFrame;
  pp.width = pp.height = kSide;
  pp.uncompressed_header_size_byte_aligned = 10;
  pp.first_partition_size = 20;
  std::memset(pp.ref_frame_map, 0x55, 8);  // invalid, ignored on a key frame
  DecodeCall call;
  call.bitstream = buffer(0x1000);
  call.params = bytesOf(pp);
  // 30 bytes is exactly the header of 10 plus the first partition of 20, the shortest frame that
  // is accepted.
  call.control = bytesOf(DxvaSliceShort{0x20, 30, 0});
  call.output = {output, 0, {}, {}};
  CommandList* list = this->list();
  decode(list, decoder, heap, call);
  ASSERT_EQ(list->latchedResult, S_OK);
  Wire expected;
  expected.record(kOpDecodeVp9, 184).u64((*heap)->session, call.bitstream->hostId, output->hostId, 0x30, 30);
  // The 128 zero bytes are the eight reference slots of 16 bytes, which are present even when a
  // key frame leaves them empty.
  expected.u32(0).u8(kVp9ShowsFrame).zeros(3).zeros(128);
  EXPECT_EQ(streamBytes(list->stream), expected.bytes());

  // An inter frame names its slots; a frame too short for its partition is
  // refused.
  pp.wFormatAndPictureInfoFlags |= kVp9FrameType;
  std::memset(pp.ref_frame_map, 0xFF, 8);
  // Unlike HEVC references, these keep their slot: the texture is expected at index 3, with zero
  // in the unused slot before it.
  pp.ref_frame_map[3] = 0;
  call.params = bytesOf(pp);
  call.textures = {ref};
  call.subresources = {0};
  list = this->list();
  decode(list, decoder, heap, call);
  ASSERT_EQ(list->latchedResult, S_OK);
  Vp9DecodeRecord record;
  std::memcpy(&record, records(list)[0].bytes.data(), sizeof record);
  EXPECT_EQ(record.references[3].texture, ref->hostId);
  EXPECT_EQ(record.references[2].texture, 0u);
  call.control = bytesOf(DxvaSliceShort{0x20, 29, 0});
  list = this->list();
  decode(list, decoder, heap, call);
  EXPECT_EQ(list->latchedResult, E_INVALIDARG);
}

TEST_F(VideoRecordTest, Av1TilesFillTheirRasterSlots) {
  VideoDecoderObject* decoder = this->decoder(8);
  VideoDecodeHeapObject* heap = decoderHeap(8, kSide, kSide);
  Resource* output = surface(DXGI_FORMAT_NV12, kSide, kSide);
  Resource* grainTarget = surface(DXGI_FORMAT_NV12, kSide, kSide);
  DxvaPicParamsAv1 pp = {};
  pp.width = pp.height = pp.max_width = pp.max_height = kSide;
  pp.bitdepth = 8;
  // Bit 0x80 and the set bits in the next line test masking: undefined bits must not reach the
  // host, yet they do not cause a refusal.
  pp.FormatAndPictureInfoFlags = kAv1SubsamplingX | kAv1SubsamplingY | 0x80;  // the reserved bit is cleared
  pp.CodingParamToolFlags = 0xFFFFFFFFu;
  pp.tile_cols = 2;
  pp.tile_rows = 1;
  std::memset(pp.RefFrameMapTextureIndex, 0xFF, 8);
  pp.film_grain[0] = kAv1ApplyGrain;
  pp.film_grain[1] = 0xFF;
  // The first entry lies in column 1 and the second in the column given. tiles(0) thus lists the
  // tiles in reverse, and tiles(1) puts both in column 1 and leaves column 0 without one.
  const auto tiles = [](std::uint16_t secondColumn) {
    const DxvaTileAv1 t[2] = {{0x40, 0x10, 0, 1, 0, 0xFF, 0}, {0, 0x20, 0, secondColumn, 0, 0xFF, 0}};
    return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(t),
                                     reinterpret_cast<const std::uint8_t*>(t) + sizeof t);
  };
  DecodeCall call;
  call.bitstream = buffer(0x1000);
  call.params = bytesOf(pp);
  call.control = tiles(0);
  call.output = {output,
                 0,
                 {TRUE, grainTarget, 0, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709,
                  DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709, kSide, kSide},
                 {}};
  CommandList* list = this->list();
  decode(list, decoder, heap, call);
  ASSERT_EQ(list->latchedResult, S_OK);
  const auto recorded = records(list);
  ASSERT_EQ(recorded.size(), 1u);  // film grain: no surface copy
  ASSERT_EQ(recorded[0].bytes.size(), 1104u + 16);
  Av1DecodeRecord record;
  std::memcpy(&record, recorded[0].bytes.data(), sizeof record);
  // With film grain the host gets both textures in one record: the decoded picture goes to the
  // reference target and the grained one to the output.
  EXPECT_EQ(record.target, grainTarget->hostId);
  EXPECT_EQ(record.filmGrainOutput, output->hostId);
  EXPECT_EQ(record.picture.formatFlags, kAv1SubsamplingX | kAv1SubsamplingY);
  EXPECT_EQ(record.picture.codingToolFlags, 0x07FFFFFFu);
  EXPECT_EQ(record.picture.filmGrain[1], 0x1F);
  DxvaSliceRange ranges[2];
  std::memcpy(ranges, recorded[0].bytes.data() + 1104, sizeof ranges);
  // Slot 0 holds the entry that was passed second, so the order follows row and column and not the
  // argument. The offsets remain relative to the bitstream range.
  EXPECT_EQ(ranges[0].offset, 0u);
  EXPECT_EQ(ranges[0].bytes, 0x20u);
  EXPECT_EQ(ranges[1].offset, 0x40u);

  // Two tiles of one slot.
  call.control = tiles(1);
  list = this->list();
  decode(list, decoder, heap, call);
  EXPECT_EQ(list->latchedResult, E_INVALIDARG);
  EXPECT_TRUE(records(list).empty());
}

TEST_F(VideoRecordTest, ProcessRecordsCopiesOrConverts) {
  const D3D12_VIDEO_PROCESS_INPUT_STREAM_DESC yuvInput = {DXGI_FORMAT_NV12,
                                                          DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709,
                                                          {1, 1},
                                                          {1, 1},
                                                          {30, 1},
                                                          {1920, 1080, 2, 2},
                                                          {1920, 1080, 2, 2},
                                                          FALSE,
                                                          D3D12_VIDEO_PROCESS_FILTER_FLAG_NONE,
                                                          D3D12_VIDEO_FRAME_STEREO_FORMAT_NONE,
                                                          D3D12_VIDEO_FIELD_TYPE_NONE,
                                                          D3D12_VIDEO_PROCESS_DEINTERLACE_FLAG_NONE,
                                                          FALSE,
                                                          {},
                                                          0,
                                                          0,
                                                          FALSE};
  // Size query and creation get the same arguments, so the memory matches the object built in it.
  // The tracked pointer is destroyed through the device.
  const auto create = [&](const D3D12_VIDEO_PROCESS_INPUT_STREAM_DESC& input, DXGI_FORMAT format,
                          DXGI_COLOR_SPACE_TYPE space) {
    const CreateVideoProcessorArgs args = {0,
                                           {format,
                                            space,
                                            D3D12_VIDEO_PROCESS_ALPHA_FILL_MODE_OPAQUE,
                                            0,
                                            {0.25f, 0.5f, 0.75f, 0.1f},
                                            {30, 1},
                                            FALSE},
                                           1,
                                           &input,
                                           nullptr};
    void* memory = harness->allocateObject(processorSize(&device(), &args));
    EXPECT_EQ(createProcessor(&device(), &args, memory), S_OK);
    return track<VideoProcessor>(memory, [this](VideoProcessor* p) { destroyProcessor(&device(), p); });
  };
  // Same format and colour space on both sides, so no conversion is needed and plain copies will
  // do.
  VideoProcessor* copy = create(yuvInput, DXGI_FORMAT_NV12, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);
  D3D12_VIDEO_PROCESS_INPUT_STREAM_DESC rgbInput = yuvInput;
  rgbInput.DestinationSizeRange = {1920, 1080, 1, 1};
  VideoProcessor* rgb = create(rgbInput, DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
  EXPECT_EQ(copy->conversion, 0u);
  EXPECT_EQ(rgb->conversion, 1u);
  Resource* in = surface(DXGI_FORMAT_NV12, 1920, 1080);
  Resource* out = surface(DXGI_FORMAT_NV12, 1920, 1080);
  Resource* bgra = surface(DXGI_FORMAT_B8G8R8A8_UNORM, 1280, 720);
  // Uses the destination as the target rectangle too and records on a new list, so the latched
  // result belongs to this call alone.
  const auto run = [&](VideoProcessor* processor, Resource* target, D3D12_RECT source, D3D12_RECT destination,
                       UINT count = 1) {
    VideoProcessInputArgs input = {};
    input.streams[0] = {in, 0, {}};
    input.transform = {source, destination, 0};
    VideoProcessOutputArgs output = {};
    output.streams[0] = {target, 0};
    output.targetRectangle = destination;
    CommandList* list = this->list();
    processFrame(list, processor, &output, &input, count);
    return list;
  };
  CommandList* list = run(copy, out, {0, 0, 1920, 1080}, {0, 0, 1920, 1080});
  auto recorded = records(list);
  // One copy for luma and one for chroma; the chroma box is 960 x 540, half of 1920 x 1080 in both
  // directions.
  ASSERT_EQ(recorded.size(), 2u);
  std::uint32_t box[6];
  std::memcpy(box, recorded[1].bytes.data() + 136, sizeof box);
  EXPECT_EQ(box[3], 960u);
  EXPECT_EQ(box[4], 540u);
  // The source keeps its size but starts at column 1 and ends one column past the texture; the
  // next call has a destination of zero width.
  EXPECT_EQ(run(copy, out, {1, 0, 1921, 1080}, {0, 0, 1920, 1080})->latchedResult, DXGI_ERROR_UNSUPPORTED);
  EXPECT_EQ(run(copy, out, {0, 0, 1920, 1080}, {0, 0, 0, 1080})->latchedResult, DXGI_ERROR_UNSUPPORTED);
  // The processor was described with one input stream, so a count of two contradicts it.
  EXPECT_EQ(run(copy, out, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 2)->latchedResult, E_INVALIDARG);

  list = run(rgb, bgra, {0, 0, 1920, 1080}, {0, 0, 1280, 720});
  Wire expected;
  expected.record(kOpVideoProcess, 104).u64(in->hostId, bgra->hostId).u32(0, 0, 1, 0);
  // The alpha of 0.1 given at creation is recorded as 1.0, because the processor was created with
  // opaque alpha fill.
  expected.rect(0, 0, 1920, 1080).rect(0, 0, 1280, 720).rect(0, 0, 1280, 720).f32(0.25f, 0.5f, 0.75f, 1.0f);
  EXPECT_EQ(streamBytes(list->stream), expected.bytes());
}

}  // namespace
}  // namespace orq::ddi::test

namespace orq::ddi::test {
namespace {

TEST_F(VideoRecordTest, HeapSessionIsOpenedOnceAndBoundToItsFirstDecoder) {
  VideoDecoderObject* first = decoder(0);
  VideoDecoderObject* second = decoder(0);
  VideoDecodeHeapObject* heap = decoderHeap(0, kSide, kSide);
  Resource* output = surface(DXGI_FORMAT_NV12, kSide, kSide);
  DecodeCall call;
  call.bitstream = buffer(0x1000);
  call.params = bytesOf(h264Picture());
  call.matrix = bytesOf(DxvaQmatrixH264{});
  call.control = slices(1, 8);
  call.output = {output, 0, {}, {}};
  CommandList* lists[2] = {list(), list()};
  // Drops what the set-up logged, so the count below covers the two threads alone.
  host->clearLog();
  // Two lists record against the fresh heap at once: one session.
  std::thread threads[2];
  for (int t = 0; t < 2; ++t)
    threads[t] = std::thread([&, t] {
      // The list belongs to one thread, while heap and decoder are shared. The race under test is
      // the first decode, where both threads may find the heap without a session.
      for (int frame = 0; frame < 10; ++frame) decode(lists[t], first, heap, call);
    });
  // The lists and the host's log may be read only after both threads have ended.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sessionOpens().size(), 1u);
  for (CommandList* l : lists) {
    EXPECT_EQ(l->latchedResult, S_OK);
    EXPECT_EQ(l->keptVideoStates.size(), 1u);  // ten decodes, one reference kept
    EXPECT_EQ(records(l).size(), 10u);
  }
  // Another decoder into the bound heap is refused and records nothing.
  CommandList* other = list();
  decode(other, second, heap, call);
  EXPECT_EQ(other->latchedResult, DXGI_ERROR_UNSUPPORTED);
  EXPECT_TRUE(records(other).empty());
  // The application's heap goes; the lists keep the session until reset.
  const std::uint64_t session = (*heap)->session;
  host->clearLog();
  destroyNow(heap);
  EXPECT_TRUE(host->calls(0x10008).empty());
  // The refused list is not reset here. That the session is still released shows that a refused
  // decode keeps no reference to it.
  for (CommandList* l : lists) {
    // A command list must be closed before it can be reset.
    closeCommandList(l);
    reset(l, defaultRecorder);
  }
  const auto releases = host->calls(0x10008);
  ASSERT_EQ(releases.size(), 1u);
  // Looks for the session in any argument, so the test does not depend on its position in the
  // call.
  EXPECT_NE(std::find(std::begin(releases[0].args), std::end(releases[0].args), session),
            std::end(releases[0].args));
  EXPECT_EQ(host->calls(0x10008).size(), 1u);  // the session, released with the last reference
}

}  // namespace
}  // namespace orq::ddi::test

namespace orq::ddi::test {
namespace {

// The host reads what the driver recorded, and refuses a record whose size
// disagrees with its counts or whose unnamed bytes are not zero.
TEST_F(VideoRecordTest, HostRefusesMisshapenVideoRecords) {
  VideoDecoderObject* decoder = this->decoder(0);
  VideoDecodeHeapObject* heap = decoderHeap(0, kSide, kSide);
  DecodeCall call;
  call.bitstream = buffer(0x1000);
  call.params = bytesOf(h264Picture());
  call.matrix = bytesOf(DxvaQmatrixH264{});
  call.control = slices(2, 8);
  call.output = {surface(DXGI_FORMAT_NV12, kSide, kSide), 0, {}, {}};
  CommandList* list = this->list();
  decode(list, decoder, heap, call);
  const std::vector<std::uint8_t> good = streamBytes(list->stream);
  // The unaltered stream has to pass first; otherwise the refusals below would prove nothing about
  // the altered byte.
  ASSERT_EQ(sim::checkCommandStream(good.data(), good.size()), S_OK);
  // Offsets count from the start of the stream, which works because the list holds a single
  // record. With a slice count of 3 the record would need 344 bytes, but its size says 336.
  const struct {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  } tampers[] = {
      {"slice count one more", offsetof(DecodeRecordHead, sliceCount), 3},
      {"a closing byte set", offsetof(H264DecodeRecord, zero313) + 2, 1},
      {"a picture padding byte set", offsetof(H264DecodeRecord, picture) + offsetof(DxvaAvcPicture, zero11),
       1},
  };
  for (const auto& t : tampers) {
    // A new copy each time, so that one altered byte at a time is tested.
    std::vector<std::uint8_t> bad = good;
    bad[t.offset] = t.value;
    EXPECT_EQ(sim::checkCommandStream(bad.data(), bad.size()), E_INVALIDARG) << t.name;
  }
}

}  // namespace
}  // namespace orq::ddi::test
