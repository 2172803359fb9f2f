// Video through the DDI tables the runtime receives: probe, decoder and heap,
// a few decoded frames executed by the host, a processor, an encoder, and
// release with nothing left on the host; the encode record; and a host
// failure at each codec call in turn, with the host's ledger checked.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-tables.h"
#include "platform/ddi/dxva-records.h"
#include "tests/ddi/video-fixture.h"

namespace orq::ddi::test {
namespace {

// At 8 bytes a pointer this is 26 slots, so index 25, the encoder heap's destroy in scenario(), is
// the last one in the table.
constexpr UINT kVideoDeviceTableBytes = 208;

// Neither the index nor the signature is checked here: the caller must pass a filled table and the
// exact function type of that slot.
template <class Fn>
Fn slot(const std::vector<void*>& table, std::size_t index) {
  return reinterpret_cast<Fn>(table[index]);
}

// The scenario is written once and shared, so the tests can compare a clean run with runs where
// the host refuses a call.
class VideoScenarioTest : public VideoTest {
 public:
  // The objects of one run; what could not be made stays null.
  struct Run {
    std::vector<void*> table;
    VideoDecoderObject* decoder = nullptr;
    VideoDecodeHeapObject* heap = nullptr;
    VideoProcessor* processor = nullptr;
    VideoEncoder* encoder = nullptr;
    EncoderHeapObject* encoderHeap = nullptr;
  };

  // Creates an object the way the runtime does: ask the size slot, allocate that much, then call
  // create on the memory. A negative HRESULT gives null and registers no destroy, so a failed
  // creation is not destroyed later. Object must be the type the create slot builds in that
  // memory, since nothing checks it.
  template <class Object>
  Object* make(const Run& run, std::size_t sizeSlot, std::size_t createSlot, std::size_t destroySlot,
               const void* args) {
    using Size = SIZE_T (*)(void*, const void*);
    using Create = HRESULT (*)(void*, const void*, void*);
    using Destroy = void (*)(void*, void*);
    void* memory = harness->allocateObject(slot<Size>(run.table, sizeSlot)(&device(), args));
    if (slot<Create>(run.table, createSlot)(&device(), args, memory) < 0) return nullptr;
    // Fetched now and captured by value, because the destroy runs later, when the Run holding the
    // table may be gone.
    auto destroy = slot<Destroy>(run.table, destroySlot);
    return track<Object>(memory, [this, destroy](Object* o) { destroy(&device(), o); });
  }

  // Probe, decoder and heap, three decoded frames executed, a processor, an
  // encoder with two frames executed; tolerant of a failing host.
  Run scenario() {
    Run run;
    // Without the table there is nothing to index, so the run comes back with its objects null.
    if (harness->fillTable(kTableVideoDevice, kVideoDeviceTableBytes, run.table) < 0) return run;
    using Caps = HRESULT (*)(void*, const void*);
    D3D12_FEATURE_DATA_VIDEO_DECODE_PROFILE_COUNT count = {};
    const VideoGetCapsArgs capsArgs = {10, nullptr, &count, sizeof count};
    // The result is ignored on purpose of tolerance: when the host refuses a query here, the later
    // creations must still be tried.
    slot<Caps>(run.table, 0)(&device(), &capsArgs);

    const CreateVideoDecoderArgs decoderArgs = {0, configuration(0), nullptr};
    // Slot numbers come in size, create, destroy order, here and in the other make() calls.
    run.decoder = make<VideoDecoderObject>(run, 1, 2, 3, &decoderArgs);
    const CreateVideoDecoderHeapArgs heapArgs = {
        {0, configuration(0), kSide, kSide, DXGI_FORMAT_NV12, {30, 1}, 0, 0}, nullptr};
    run.heap = make<VideoDecodeHeapObject>(run, 4, 5, 6, &heapArgs);
    // Recording needs both objects; after a refused creation the frames are skipped and the run
    // goes on to the processor.
    if (run.decoder && run.heap) decodeFrames(run);

    const ProcessorDescription processor(DXGI_FORMAT_NV12, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);
    run.processor = make<VideoProcessor>(run, 7, 8, 9, &processor.args);

    const EncoderDescriptions encoding;
    run.encoder = make<VideoEncoder>(run, 20, 21, 22, &encoding.encoder);
    run.encoderHeap = make<EncoderHeapObject>(run, 23, 24, 25, &encoding.heap);
    if (run.encoder && run.encoderHeap) encodeFrames(run);
    return run;
  }

  // Records three frames on one list and submits it once. pp is rewritten in place for each frame,
  // so this relies on decodeFrame having read its arguments before it returns. No result is
  // checked here, which lets a failing host run through to the end.
  void decodeFrames(Run& run) {
    Resource* bitstream = buffer(0x1000);
    Resource* frames[3] = {surface(103, kSide, kSide), surface(103, kSide, kSide),
                           surface(103, kSide, kSide)};
    // The local variable hides the fixture's list() method, hence the this-> on the call.
    CommandList* list = this->list();
    DxvaPicParamsH264 pp = {};
    // The fields hold the size in 16-pixel macroblocks less one: a side of 128 would give 128 / 16
    // - 1 = 7. kSide must be a multiple of 16 for this to match the surfaces.
    pp.wFrameWidthInMbsMinus1 = pp.wFrameHeightInMbsMinus1 = kSide / 16 - 1;
    // Chroma format 1 is 4:2:0, which agrees with the NV12 format the heap is made for.
    pp.wBitFields = std::uint16_t((1 << kH264ChromaFormatShift) | kH264FrameMbsOnly | kH264RefPic);
    const DxvaQmatrixH264 qm = {};
    // The slice takes 64 bytes from offset 0, inside the 0x100 bytes handed over as compressed
    // bitstream.
    const DxvaSliceShort slice = {0, 64, 0};
    UINT subresources[3] = {};
    void* textures[3] = {frames[0], frames[1], frames[2]};
    for (int f = 0; f < 3; ++f) {
      // Each frame predicts from the one before it.
      pp.UsedForReferenceFlags = f ? 3 : 0;
      // An index into textures: frame 1 names 0 and frame 2 names 1. Frame 0 also stores 0, but
      // its reference flags are 0, so the entry does not count.
      pp.RefFrameList[0] = std::uint8_t(f ? f - 1 : 0);
      pp.frame_num = std::uint16_t(f);
      VideoDecodeInputArgs in = {};
      in.numFrameArguments = 3;
      in.frameArguments[0] = {kDecodePictureParameters, sizeof pp, &pp};
      in.frameArguments[1] = {kDecodeInverseQuantizationMatrix, sizeof qm, &qm};
      in.frameArguments[2] = {kDecodeSliceControl, sizeof slice, &slice};
      // The three textures are passed with each frame, including those not decoded yet; the
      // picture parameters pick the one used.
      in.referenceFrames = {3, textures, subresources, nullptr};
      in.compressedBitstream = {bitstream, 0, 0x100};
      in.decoderHeap = run.heap;
      const VideoDecodeOutputArgs out = {frames[f], 0, {}, {}};
      decodeFrame(list, run.decoder, &out, &in);
    }
    closeCommandList(list);
    CommandQueue* q = queue();
    executeLists(q, 1, &list);
  }

  // Records two frames on one list. Both write to the same bitstream and metadata offsets, which
  // does no harm because the tests look at the records and not at encoded data.
  void encodeFrames(Run& run) {
    Resource* pictures[2] = {surface(103, kSide, kSide), surface(103, kSide, kSide)};
    Resource* reconstructed[2] = {surface(103, kSide, kSide), surface(103, kSide, kSide)};
    Resource* bitstream = buffer(0x10000);
    Resource* metadata = buffer(0x1000);
    CommandList* list = this->list();
    for (int f = 0; f < 2; ++f) {
      EncodeInputs e;
      // Frame 0 has no reference; frame 1 predicts from the picture frame 0 reconstructed.
      e.frame(pictures[f], f ? reconstructed[0] : nullptr);
      e.output = {{bitstream, 0}, {reconstructed[f], 0}, {metadata, 0x100}};
      encodeFrame(list, run.encoder, run.encoderHeap, &e.input, &e.output);
    }
    closeCommandList(list);
    CommandQueue* q = queue();
    executeLists(q, 1, &list);
  }
};

TEST_F(VideoScenarioTest, FramesThroughTheTablesReachTheHostAndReleaseEverything) {
  // The counts below are exact, so the log must hold this scenario alone.
  host->clearLog();
  Run run = scenario();
  ASSERT_TRUE(run.decoder && run.heap && run.processor && run.encoder && run.encoderHeap);
  EXPECT_EQ(listErrors(), std::vector<HRESULT>{});
  EXPECT_EQ(deviceErrors(), std::vector<HRESULT>{});
  // One session per heap, however many frames were recorded against it.
  const auto opens = sessionOpens();
  // The decode heap's session comes first because scenario() decodes before it encodes.
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].args[1], std::uint64_t(VideoPacketMode::kH264Decode));
  EXPECT_EQ(opens[1].args[1], std::uint64_t(VideoPacketMode::kH264Encode));
  EXPECT_EQ(opens[1].request.size(), 32u + 44u);  // the encode configuration by its length rule
  const auto submissions = host->submissions();
  // One submission from decodeFrames and one from encodeFrames; their records, joined in order,
  // make the 3 + 2 opcodes expected below.
  ASSERT_EQ(submissions.size(), 2u);
  std::vector<std::uint8_t> opcodes;
  for (const auto& s : submissions)
    for (const auto& record : sim::decodeCommandStream(s.streams.at(0))) opcodes.push_back(record.opcode);
  EXPECT_EQ(opcodes, (std::vector<std::uint8_t>{kOpDecodeH264, kOpDecodeH264, kOpDecodeH264, kOpEncodeH264,
                                                kOpEncodeH264}));
  EXPECT_EQ(host->violations(), std::vector<std::string>{});
  // The sessions live while the heaps do; the fixture's teardown checks
  // that nothing is left once everything is destroyed.
  EXPECT_NE((*run.heap)->session, 0u);
}

TEST_F(VideoScenarioTest, EncodeRecordsTheFrameAndRefusesASecondRate) {
  // Encoding here has already opened the encoder heap's session with its bit rate, which is what
  // the first refusal below depends on.
  Run run = scenario();
  ASSERT_TRUE(run.encoder && run.encoderHeap);
  Resource* picture = surface(103, kSide, kSide);
  Resource* previous = surface(103, kSide, kSide);
  // Past the offset 0x100000 there remain 0x4F00000 bytes, yet the record is expected to carry
  // 0x4000000, so that value is not simply the rest of the buffer.
  Resource* bitstream = buffer(0x5000000);
  Resource* metadata = buffer(0x1000);
  EncodeInputs e;
  e.frame(picture, previous);
  e.input.pictureControl.flags = 0;
  e.output = {{bitstream, 0x100000}, {nullptr, 0}, {metadata, 0x100}};
  CommandList* list = this->list();
  encodeFrame(list, run.encoder, run.encoderHeap, &e.input, &e.output);
  ASSERT_EQ(list->latchedResult, S_OK);
  Wire expected;
  // The length adds up as 9 * 8 = 72 bytes of 64-bit fields and 12 * 4 = 48 of 32-bit ones,
  // leaving 8 of the 128 for the start of the record.
  expected.record(kOpEncodeH264, 128)
      .u64((*run.encoderHeap)->session, picture->hostId, bitstream->hostId, metadata->hostId, 0x100000,
           0x4000000, 0x100, previous->hostId, 0)
      .u32(0, 0, 0, 0, 2, 1, 0, 0, kEncodeCabac, 2, 4, 4);
  EXPECT_EQ(streamBytes(list->stream), expected.bytes());

  // Each entry spoils one thing in a frame that is otherwise accepted, so the latched result can
  // be tied to that change.
  const struct {
    const char* name;
    std::function<void(EncodeInputs&)> change;
    HRESULT latched;
  } refusals[] = {
      {"another bit rate on an open session", [](EncodeInputs& c) { c.cbr.TargetBitRate = 5000000; },
       DXGI_ERROR_UNSUPPORTED},
      {"metadata offset 4", [](EncodeInputs& c) { c.output.metadata.offset = 4; }, E_INVALIDARG},
      {"an I frame", [](EncodeInputs& c) { c.pic.FrameType = D3D12_VIDEO_ENCODER_FRAME_TYPE_H264_I_FRAME; },
       DXGI_ERROR_UNSUPPORTED},
      {"two list-0 references", [](EncodeInputs& c) { c.pic.List0ReferenceFramesCount = 2; },
       DXGI_ERROR_UNSUPPORTED},
      {"a long-term reference", [](EncodeInputs& c) { c.descriptor.IsLongTermReference = TRUE; },
       DXGI_ERROR_UNSUPPORTED},
      {"reference index past the descriptors", [](EncodeInputs& c) { c.list0 = 1; }, E_INVALIDARG},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    // Built anew for each case, so one case's change does not carry into the next.
    EncodeInputs c;
    c.frame(picture, previous);
    c.input.pictureControl.flags = 0;  // not kept as a reference: no reconstructed picture
    c.output = {{bitstream, 0}, {nullptr, 0}, {metadata, 0x100}};
    // Runs after the defaults are set, so a case can override them: the metadata case replaces
    // offset 0x100 with 4.
    r.change(c);
    // A new list per case, since the previous one still holds its latched error.
    list = this->list();
    encodeFrame(list, run.encoder, run.encoderHeap, &c.input, &c.output);
    EXPECT_EQ(list->latchedResult, r.latched);
    EXPECT_TRUE(streamBytes(list->stream).empty());
  }

  // Resolving metadata is one 48-byte copy of 96 bytes.
  Resource* resolved = buffer(0x1000);
  const VideoResolveMetadataInputArgs in = {
      D3D12_VIDEO_ENCODER_CODEC_H264, {}, DXGI_FORMAT_NV12, {}, {metadata, 0x100}};
  const VideoResolveMetadataOutputArgs out = {{resolved, 0x40}};
  list = this->list();
  resolveMetadata(list, &in, &out);
  Wire copy;
  // Destination comes before source. Five 64-bit fields take 40 bytes, which again leaves 8 of the
  // 48 for the start of the record.
  copy.record(0x46, 48).u64(resolved->hostId, 0x40, metadata->hostId, 0x100, 96);
  EXPECT_EQ(streamBytes(list->stream), copy.bytes());
}

TEST_F(VideoScenarioTest, SlotsOfTheVideoTablesAreReal) {
  std::vector<void*> deviceTable, encodeList;
  ASSERT_EQ(harness->fillTable(kTableVideoDevice, kVideoDeviceTableBytes, deviceTable), S_OK);
  // 144 bytes are 18 slots of 8, so the indexes up to 16 checked below lie inside the table.
  ASSERT_EQ(harness->fillTable(kTableVideoEncodeList, 144, encodeList), S_OK);
  for (std::size_t s : {0, 1, 2, 5, 8, 20, 21, 24})
    EXPECT_FALSE(entryReportsNotImplemented(deviceTable[s])) << s;
  // These slots are expected to stay unimplemented; implementing one means moving its index to the
  // list above.
  for (std::size_t s : {10, 13, 16, 19}) EXPECT_TRUE(entryReportsNotImplemented(deviceTable[s])) << s;
  EXPECT_TRUE(entryReportsNotImplemented(encodeList[9]));
  EXPECT_FALSE(entryReportsNotImplemented(encodeList[15]));
  EXPECT_FALSE(entryReportsNotImplemented(encodeList[16]));
}

// Each codec call of the scenario failed in turn: the call's refusal reaches
// the runtime, nothing the host made is left once the objects are destroyed,
// and the host saw no record naming a session it does not hold.
TEST_F(VideoScenarioTest, AHostFailureAtEachCodecCallLeavesNothingBehind) {
  host->clearLog();
  scenario();
  // The clean run sets how many rounds follow, so both counts are taken before the host is
  // replaced.
  const std::size_t queries = codecQueries().size(), opens = sessionOpens().size();
  ASSERT_GT(queries, 0u);
  ASSERT_EQ(opens, 2u);
  const struct {
    std::uint32_t operation;
    std::size_t calls;
  } operations[] = {{0x1002C, queries}, {0x1002D, opens}};
  for (const auto& op : operations) {
    for (std::size_t n = 0; n < op.calls; ++n) {
      SCOPED_TRACE(testing::Message() << std::hex << op.operation << std::dec << " call " << n);
      startVideo(fullHost());
      HostService::ScriptedFailure failure;
      // The first n calls succeed and the next one fails: with two session opens, n = 0 hits the
      // decode heap's and n = 1 the encoder heap's.
      failure.after = int(n);
      host->failOperation(op.operation, failure);
      scenario();
      // Must come before the ledger is read, because objects still alive would be listed as left
      // behind.
      stop();
      EXPECT_EQ(host->leakedObjects(), std::vector<std::string>{});
      EXPECT_EQ(host->takeViolations(), std::vector<std::string>{});
    }
  }
  // The last round ended in stop(), so the fixture is started again and the test ends with a
  // running device, as it began.
  startVideo(fullHost());
}

}  // namespace
}  // namespace orq::ddi::test
