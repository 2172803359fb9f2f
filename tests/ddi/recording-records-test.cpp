// The bytes every recording entry writes, as one table of golden records
// checked by the walker and by the host model that executes them; then the
// refusals of each entry as tables of their own.
#include <functional>

#include "driver/ddi/ddi-shaders-root.h"
#include "tests/ddi/recording-fixture.h"

namespace orq::ddi::test {
namespace {

// Stand-in resources, in the order the fixture makes them.
constexpr std::uint64_t kBuffer = 0xA001;    // 64 KiB buffer
constexpr std::uint64_t kTexture = 0xA002;   // the render target
constexpr std::uint64_t kSamples = 0xA003;   // a multisampled target, also the depth-stencil's
constexpr std::uint64_t kFeedback = 0xA004;  // a sampler-feedback map of 3 mips x 2 slices
constexpr std::uint64_t kSmall = 0xA005;     // 256-byte buffer

// Descriptor handles and the slots behind them.
constexpr SIZE_T kRtv = 0x50000;  // three render-target slots, 18 bytes apart
constexpr SIZE_T kDsv = 0x60000;
constexpr SIZE_T kUav = 0x70000;
// The first of three consecutive ids: slot 0 holds 0x5100, slot 1 holds 0x5101 and slot 2 holds
// 0x5102, so a golden record shows which slot a handle was resolved to.
constexpr std::uint64_t kRtvView = 0x5100;
constexpr std::uint64_t kDsvView = 0x6100;
// One unordered-access descriptor carries three ids, and a clear copies all of them into its
// record in this order.
constexpr std::uint64_t kUavView[3] = {0x71, 0x72, 0x73};

// Gives each row a device with the same ids and descriptors, so that expected bytes can be written
// as constants, and runs a finished list through the host to get back what was executed.
class RecordsTest : public RecordingTest {
 public:
  void SetUp() override {
    RecordingTest::SetUp();
    begin(kA | kViewInstancingA, kB | kSplitBarriersB);
  }

  // A fresh device with the named resources and descriptors.
  void begin(std::uint64_t a, std::uint64_t b) {
    start(a, b);
    resetDescriptors();
    // The host ids follow the order of creation: buf, tex, samples, feedback, small become 0xA001
    // to 0xA005. Swapping two of these calls, or making another resource between them, shifts the
    // ids that the golden records name.
    buf = buffer(0x10000);
    tex = texture(28);
    samples = texture(28);
    feedback = texture(189);
    feedback->description.width = 256;
    feedback->description.height = 256;
    // Two slices of three mips make 6 subresources. The discard rows depend on this number: a
    // whole discard covers 0 to 5, and a range of 5 starting at 2 is one too long.
    feedback->description.depthOrArraySize = 2;
    feedback->description.mipLevels = 3;
    feedback->description.sampleCount = 1;
    const std::uint32_t region[2] = {16, 16};  // the feedback region, at byte 816
    // The region is written by byte offset and not through a member, so the 816 has to follow if
    // the layout of the description changes.
    std::memcpy(reinterpret_cast<std::uint8_t*>(&feedback->description) + 816, region, sizeof region);
    small = buffer(0x100);
    // Slot i lies at kRtv + 18 * i and names view kRtvView + i; all three views are of the same
    // texture. Slot 2, for example, is handle 0x50024 with view 0x5102.
    for (std::uint64_t i = 0; i < 3; ++i)
      addAttachment(kRtv + kAttachmentSlotBytes * i, kRenderTargetHeap, {kRtvView + i, kTexture, 0});
    // The depth-stencil view is of the multisampled target, not of kTexture.
    addAttachment(kDsv, kDepthStencilHeap, {kDsvView, kSamples, 0});
    addResourceDescriptor(kUav, kUavView);
  }

  // Closes the list, runs it on a queue and answers what the host executed.
  std::vector<std::uint8_t> executed(CommandList* list) {
    // A list has to be closed before a queue takes it. Callers that compare the recorded stream
    // copy its bytes before they come here.
    closeCommandList(list);
    CommandQueue* q = queue();
    executeLists(q, 1, &list);
    EXPECT_EQ(deviceErrors(), std::vector<HRESULT>{});
    auto submissions = host->submissions();
    // One executed list must give a submission of exactly one stream. The failure is raised
    // explicitly because the empty answer alone would match a row that expects no bytes, such as
    // the one for SetMarker.
    if (submissions.empty() || submissions.back().streams.size() != 1) {
      ADD_FAILURE() << "no execution";
      return {};
    }
    return submissions.back().streams[0];
  }

  // Set anew by begin() for each row, so a row reads them through the fixture it is passed and
  // keeps none of them for a later row.
  Resource *buf = nullptr, *tex = nullptr, *samples = nullptr, *feedback = nullptr, *small = nullptr;
};

struct GoldenCase {
  const char* name;
  // Receives an open list on a fresh device and only makes calls; the loop does the closing,
  // comparing and executing.
  std::function<void(RecordsTest&, CommandList*)> record;
  // The complete stream the calls must leave, headers and padding included, so an extra or missing
  // record fails the row as surely as a wrong field.
  Wire expected;
};

// Builds the one record shape shared by legacy, enhanced and split barriers. The state or access
// pair comes before the sync pair here, while the enhanced descriptors hold sync first, so their
// rows pass the numbers crosswise.
Wire barrier(std::uint64_t resource, std::uint32_t kind, std::uint32_t flags, std::uint32_t before,
             std::uint32_t after, std::uint32_t syncBefore, std::uint32_t syncAfter,
             std::uint32_t subresource, std::uint32_t split) {
  Wire w;
  // The size is fixed: 8 bytes of header, 8 of resource id and eight 32-bit words make 48.
  w.record(0x59, 48).u64(resource).u32(kind, flags, before, after, syncBefore, syncAfter, subresource, split);
  return w;
}

TEST_F(RecordsTest, GoldenRecords) {
  // The coordinates differ from one another so that swapped fields or a wrong array element show
  // up in the compared bytes.
  const D3D12_VIEWPORT viewports[2] = {{1, 2, 3, 4, 0, 1}, {5, 6, 7, 8, 0.5f, 0.75f}};
  const D3D12_RECT rects[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  const D3D12_SAMPLE_POSITION positions[16] = {{1, -1}, {2, -2}, {3, -3}, {4, -4}, {5, -5}, {6, -6},
                                               {7, -7}, {8, -8}, {1, 1},  {2, 2},  {3, 3},  {4, 4},
                                               {5, 5},  {6, 6},  {7, 7},  {8, 8}};

  const GoldenCase cases[] = {
      {"DrawInstanced", [](RecordsTest&, CommandList* l) { draw(l, 3, 2, 1, 4); },
       Wire().record(0x4D, 24).u32(3, 2, 1, 4)},
      {"DrawIndexedInstanced", [](RecordsTest&, CommandList* l) { drawIndexed(l, 36, 1, 6, -2, 1); },
       Wire().record(0x4C, 32).u32(36, 1, 6).i32(-2).u32(1, 0)},
      {"Dispatch", [](RecordsTest&, CommandList* l) { dispatch(l, 4, 5, 6); },
       Wire().record(0x4B, 24).u32(4, 5, 6, 0)},
      {"DispatchMesh", [](RecordsTest&, CommandList* l) { dispatchMesh(l, 1, 2, 3); },
       Wire().record(0x82, 24).u32(1, 2, 3, 0)},
      {"IASetPrimitiveTopology", [](RecordsTest&, CommandList* l) { setTopology(l, 4); },
       Wire().record(0x52, 16).u32(4, 0)},
      {"OMSetStencilRef and both forms of OMSetFrontAndBackStencilRef",
       [](RecordsTest&, CommandList* l) {
         setStencilRef(l, 7);
         // Equal front and back values shrink to the single-value record 0x56, the same that
         // setStencilRef writes. Only differing values, as in the next call, need record 0xC9 with
         // both.
         setStencilRefs(l, 5, 5);
         setStencilRefs(l, 5, 6);
       },
       Wire().record(0x56, 16).u32(7, 0).record(0x56, 16).u32(5, 0).record(0xC9, 16).u32(5, 6)},
      {"OMSetDepthBounds", [](RecordsTest&, CommandList* l) { setDepthBounds(l, 0.25f, 0.75f); },
       Wire().record(0x71, 16).f32(0.25f, 0.75f)},
      {"RSSetDepthBias", [](RecordsTest&, CommandList* l) { setDepthBias(l, 1.0f, 2.0f, 3.0f); },
       Wire().record(0xCA, 24).f32(1, 2, 3).u32(0)},
      {"IASetIndexBufferStripCutValue", [](RecordsTest&, CommandList* l) { setIndexStripCut(l, 0xFFFF); },
       Wire().record(0xCB, 16).u32(0xFFFF, 0)},
      {"SetViewInstanceMask", [](RecordsTest&, CommandList* l) { setViewInstanceMask(l, 3); },
       Wire().record(0x74, 16).u32(3, 0)},
      {"IASetIndexBuffer, bound and unbound",
       [](RecordsTest&, CommandList* l) {
         const D3D12_INDEX_BUFFER_VIEW view = {0xB000, 600, DXGI_FORMAT_R16_UINT};
         setIndexBuffer(l, &view);
         // Unbinding keeps the 32-byte size and zeroes the whole body. The word after the format
         // is 1 in the bound record and 0 here, which tells the two apart.
         setIndexBuffer(l, nullptr);
       },
       Wire().record(0x51, 32).u64(0xB000).u32(600, 57, 1, 0).record(0x51, 32).zeros(24)},
      {"IASetVertexBuffers",
       [](RecordsTest&, CommandList* l) {
         const D3D12_VERTEX_BUFFER_VIEW views[2] = {{0xC000, 96, 12}, {0xD000, 64, 16}};
         // The first slot comes before the count in the record, and the third word is 1 when views
         // were given. Two views of 16 bytes each after 8 bytes of header and 16 of fixed words
         // make 56.
         setVertexBuffers(l, 2, 2, views);
       },
       Wire().record(0x53, 56).u32(2, 2, 1, 0).u64(0xC000).u32(96, 12).u64(0xD000).u32(64, 16)},
      {"RSSetViewports, two and none",
       [&](RecordsTest&, CommandList* l) {
         // Records are padded to a multiple of 8. Two viewports take 8 + 4 + 2 * 24 = 60 bytes and
         // get one zero word, giving 64; none takes 12 and becomes 16.
         setViewports(l, 2, viewports);
         setViewports(l, 0, nullptr);
       },
       Wire()
           .record(0x5B, 64).u32(2).f32(1, 2, 3, 4, 0, 1, 5, 6, 7, 8, 0.5f, 0.75f).u32(0)
           .record(0x5B, 16).u32(0, 0)},
      {"RSSetScissorRects", [&](RecordsTest&, CommandList* l) { setScissors(l, 1, rects); },
       Wire().record(0x5A, 32).u32(1).rect(1, 2, 3, 4).u32(0)},
      {"OMSetBlendFactor, given and defaulted",
       [](RecordsTest&, CommandList* l) {
         const FLOAT factor[4] = {0.1f, 0.2f, 0.3f, 0.4f};
         setBlendFactor(l, factor);
         // Without a factor the record carries four ones, so the host needs no notion of a
         // default.
         setBlendFactor(l, nullptr);
       },
       Wire().record(0x54, 24).f32(0.1f, 0.2f, 0.3f, 0.4f).record(0x54, 24).f32(1, 1, 1, 1)},
      {"SetSamplePositions, 4 x 4, 2 x 1 and none",
       [&](RecordsTest&, CommandList* l) {
         // The arguments multiply to the number of positions read: 4 samples for 4 pixels use all
         // 16 pairs, and 2 for 1 use two. A count of 0 by 0 needs no array and leaves only the two
         // words.
         setSamplePositions(l, 4, 4, positions);
         setSamplePositions(l, 2, 1, positions);
         setSamplePositions(l, 0, 0, nullptr);
       },
       [&] {
         Wire w;
         w.record(0x73, 48).u32(4, 4);
         // Each position is two signed bytes, stored as their two's complement: -1 becomes 0xFF
         // and -2 becomes 0xFE.
         for (const auto& p : positions) w.u8(std::uint8_t(p.X), std::uint8_t(p.Y));
         // Two positions are only 4 bytes, so four zero bytes bring the record from 20 to 24.
         w.record(0x73, 24).u32(2, 1).u8(1, 0xFF, 2, 0xFE).zeros(4);
         w.record(0x73, 16).u32(0, 0);
         return w;
       }()},
      {"OMSetRenderTargets by handles and by one range",
       [](RecordsTest&, CommandList* l) {
         // The handles are given out of slot order on purpose. 36 bytes are two slots of 18, so
         // the record must name view 2 and then view 0, in the order of the call.
         const SIZE_T handles[2] = {kRtv + 36, kRtv};
         setRenderTargets(l, 2, handles, FALSE, &kDsv);
         const SIZE_T first = kRtv;
         // With TRUE a single handle stands for a range: the three targets are the slots at kRtv,
         // kRtv + 18 and kRtv + 36. Reading handles[1] here would run past the one value given.
         setRenderTargets(l, 3, &first, TRUE, nullptr);
         // Binding nothing is still recorded, as a 32-byte record of zeros. The last word, 1 in
         // the two records with targets, is 0 as well.
         setRenderTargets(l, 0, nullptr, FALSE, nullptr);
       },
       Wire()
           .record(0x55, 48).u64(kDsvView).u32(1, 2, 0, 1).u64(kRtvView + 2, kRtvView)
           .record(0x55, 56).u64(0).u32(0, 3, 0, 1).u64(kRtvView, kRtvView + 1, kRtvView + 2)
           .record(0x55, 32).u64(0).u32(0, 0, 0, 0)},
      {"ClearUnorderedAccessViewUint and ...Float",
       [&](RecordsTest& t, CommandList* l) {
         const UINT values[4] = {1, 2, 3, 4};
         const FLOAT floats[4] = {0.5f, 1, 2, 4};
         clearUAVUint(l, 0x9000, kUav, t.tex, values, 1, rects);
         // The float form has the same layout under another opcode. Without rectangles it takes 72
         // bytes, 16 less than the call above with one.
         clearUAVFloat(l, 0x9000, kUav, t.tex, floats, 0, nullptr);
       },
       Wire()
           .record(0x45, 88).u64(0x9000, kTexture, 0x71, 0x72, 0x73)
           .u32(1, 2, 3, 4, 1, 0).rect(1, 2, 3, 4)
           .record(0x44, 72).u64(0x9000, kTexture, 0x71, 0x72, 0x73)
           .f32(0.5f, 1, 2, 4).u32(0, 0)},
      {"a sampler-feedback map clears whole, to zero",
       [&](RecordsTest& t, CommandList* l) {
         const UINT values[4] = {1, 2, 3, 4};
         // Both the values and the two rectangles are dropped for this resource: the record holds
         // four zero words and a rectangle count of 0, though the call passes 1 to 4 and two
         // rectangles.
         clearUAVUint(l, 0x9000, kUav, t.feedback, values, 2, rects);
       },
       Wire().record(0x45, 72).u64(0x9000, kFeedback, 0x71, 0x72, 0x73).zeros(16).u32(0, 0)},
      {"ClearRenderTargetView without and with rectangles",
       [&](RecordsTest&, CommandList* l) {
         const FLOAT color[4] = {0.25f, 0.5f, 0.75f, 1};
         // 18 bytes past kRtv is slot 1, hence view kRtvView + 1 in the record. The second call
         // clears slot 0.
         clearRTV(l, kRtv + 18, color, 0, nullptr);
         // An even number of rectangles leaves 8 + 8 + 16 + 4 + 32 = 68 bytes, so a padding word
         // follows them to reach 72.
         clearRTV(l, kRtv, color, 2, rects);
       },
       Wire()
           .record(0x42, 40).u64(kRtvView + 1).f32(0.25f, 0.5f, 0.75f, 1).u32(0, 0)
           .record(0x42, 72).u64(kRtvView).f32(0.25f, 0.5f, 0.75f, 1).u32(2)
           .rect(1, 2, 3, 4).rect(5, 6, 7, 8).u32(0)},
      {"ClearDepthStencilView",
       [&](RecordsTest&, CommandList* l) {
         clearDSV(l, kDsv, 3, 0.5f, 7, 0, nullptr);
         // The clear flags, the depth and the stencil value are recorded as given, and one
         // rectangle adds 16 bytes to the 32 of the call above.
         clearDSV(l, kDsv, 1, 1.0f, 0, 1, rects);
       },
       Wire()
           .record(0x41, 32).u64(kDsvView).u32(3).f32(0.5f).u32(7, 0)
           .record(0x41, 48).u64(kDsvView).u32(1).f32(1).u32(0, 1).rect(1, 2, 3, 4)},
      {"DiscardResource of a feedback map, whole and in part; of a texture nothing",
       [](RecordsTest& t, CommandList* l) {
         // A discard of a feedback map goes out as a clear record, 0x45, whose last word is 1. The
         // GPU handle is 0 and the three view fields hold the first subresource, their number and
         // 0; without a region that is 0 and all 6.
         discardResource(l, t.feedback, nullptr);
         const D3D12_DISCARD_REGION region = {0, nullptr, 1, 4};
         discardResource(l, t.feedback, &region);
         // The last discard is accepted without adding a record, so the expected stream ends after
         // two.
         discardResource(l, t.tex, nullptr);
       },
       Wire()
           .record(0x45, 72).u64(0, kFeedback, 0, 6, 0).zeros(16).u32(0, 1)
           .record(0x45, 72).u64(0, kFeedback, 1, 4, 0).zeros(16).u32(0, 1)},
      {"SOSetTargets with and without views",
       [](RecordsTest&, CommandList* l) {
         const D3D12_STREAM_OUTPUT_BUFFER_VIEW views[2] = {{0xE000, 256, 0xE800}, {0xF000, 128, 0xF800}};
         setStreamOutputTargets(l, 1, 2, views);
         // Four slots without views are valid. The third word is then 0 and no entries follow the
         // count of 4, so a reader must look at that word before it reads any view.
         setStreamOutputTargets(l, 0, 4, nullptr);
       },
       Wire()
           .record(0x6E, 72).u32(1, 2, 1, 0).u64(0xE000, 256, 0xE800, 0xF000, 128, 0xF800)
           .record(0x6E, 24).u32(0, 4, 0, 0)},
      {"WriteBufferImmediate with and without modes",
       [](RecordsTest&, CommandList* l) {
         const D3D12_WRITEBUFFERIMMEDIATE_PARAMETER parameters[2] = {{0x1000, 7}, {0x2004, 9}};
         const D3D12_WRITEBUFFERIMMEDIATE_MODE modes[2] = {D3D12_WRITEBUFFERIMMEDIATE_MODE_MARKER_OUT,
                                                           D3D12_WRITEBUFFERIMMEDIATE_MODE_MARKER_IN};
         // Each entry is 16 bytes: address, value and mode. The modes differ, marker-out as 2 and
         // marker-in as 1, so a mode paired with the wrong write would show.
         writeBufferImmediate(l, 2, parameters, modes);
         writeBufferImmediate(l, 1, parameters, nullptr);
         // A count of 0 is accepted and records nothing, unlike an empty viewport call, which
         // leaves a record.
         writeBufferImmediate(l, 0, nullptr, nullptr);
       },
       Wire()
           .record(0x75, 48).u32(2, 2).u64(0x1000).u32(7, 2).u64(0x2004).u32(9, 1)
           .record(0x75, 32).u32(1, 0).u64(0x1000).u32(7, 0)},
      {"SetMarker records nothing", [](RecordsTest&, CommandList* l) { setMarker(l, 0, "x", 1); }, Wire()},
      {"ResolveSubresource", [](RecordsTest& t, CommandList* l) { resolveTexture(l, t.tex, 1, t.samples, 2, DXGI_FORMAT(28)); },
       Wire().record(0x58, 40).u64(kTexture).u32(1, 0).u64(kSamples).u32(2, 28)},
      {"ResolveSubresourceRegion with and without a rectangle",
       [&](RecordsTest& t, CommandList* l) {
         resolveRegion(l, t.tex, 0, 4, 5, t.samples, 1, &rects[1], DXGI_FORMAT(28), 2);
         // Without a rectangle its four fields are zero and so is the word behind them, which is 1
         // in the first record. That word separates no rectangle from one that is all zeros.
         resolveRegion(l, t.tex, 3, 0, 0, t.samples, 0, nullptr, DXGI_FORMAT(29), 0);
       },
       Wire()
           .record(0x72, 72).u64(kTexture).u32(0, 4, 5, 0).u64(kSamples).u32(1).rect(5, 6, 7, 8).u32(1, 28, 2)
           .record(0x72, 72).u64(kTexture).u32(3, 0, 0, 0).u64(kSamples).u32(0).rect(0, 0, 0, 0).u32(0, 29, 0)},
      {"ResourceBarrier: transition, UAV on everything, split halves",
       [](RecordsTest& t, CommandList* l) {
         // The kinds are renumbered on the way: type 2 is recorded as kind 1 and type 3 as kind 2.
         // The second barrier names no resource, which is valid for this type and gives id 0 and
         // all subresources.
         const ResourceBarrierDesc barriers[4] = {
             {0, 0, t.tex, 3, 0x4, 0x80, {}},
             {2, 0, nullptr, 0, 0, 0, {}},
             {3, 0x0, t.buf, 5, 0, 0, {}},
             {3, 0x2 | 0x4, nullptr, 0, 0, 0, {}},
         };
         resourceBarriers(l, 4, barriers);
       },
       Wire()
           .append(barrier(kTexture, 0, 0, 0x4, 0x80, 0, 0, 3, 0))
           .append(barrier(0, 1, 0, 8, 8, 0, 0, 0xFFFFFFFF, 0))
           .append(barrier(kBuffer, 2, 0, 0, 0, 0, 0, 5, 3))
           .append(barrier(0, 2, 6, 0, 0, 0, 0, 0, 6))},
      {"Barrier of build 88",
       [](RecordsTest& t, CommandList* l) {
         // The call takes an array of fixed-size slots, one for each barrier whatever its type.
         // Each smaller descriptor is copied to the start of a zeroed slot, and the mix of types
         // shows that each slot is read by its own first field.
         std::uint8_t barriers[4][kEnhancedBarrierBytes88] = {};
         // The head holds the sync pair 0x10, 0x20 and then the access pair 0x30, 0x40; the record
         // has them the other way round. The 1 and 2 before the texture leave no trace in it.
         TextureBarrierDesc texture = {{1, 0, 0x10, 0x20, 0x30, 0x40}, 1, 2, t.tex, {}, 0x5, 0};
         BufferBarrierDesc buffer = {{2, 0, 0x11, 0x21, 0x31, 0x41}, t.buf, 0, 64};
         SplitBarrierDesc88 split = {{3, 0, 0x12, 0x22, 0x32, 0x42}, 0x1, 0, nullptr};
         // A barrier of type 0 has only the head, so its record names resource 0 and all
         // subresources.
         EnhancedBarrierHead global = {0, 0, 0x13, 0x23, 0x33, 0x43};
         std::memcpy(barriers[0], &texture, sizeof texture);
         std::memcpy(barriers[1], &buffer, sizeof buffer);
         std::memcpy(barriers[2], &split, sizeof split);
         std::memcpy(barriers[3], &global, sizeof global);
         enhancedBarriers(l, 4, barriers);
       },
       Wire()
           .append(barrier(kTexture, 3, 0x5, 0x30, 0x40, 0x10, 0x20, 0xFFFFFFFF, 0))
           .append(barrier(kBuffer, 3, 0, 0x31, 0x41, 0x11, 0x21, 0xFFFFFFFF, 0))
           .append(barrier(0, 2, 0x1, 0x32, 0x42, 0x12, 0x22, 0xFFFFFFFF, 7))
           .append(barrier(0, 3, 0, 0x33, 0x43, 0x13, 0x23, 0xFFFFFFFF, 0))},
      {"Barrier of build 94: the split form carries flags and a subresource only",
       [](RecordsTest& t, CommandList* l) {
         std::uint8_t barriers[2][kEnhancedBarrierBytes94] = {};
         // This form has no sync or access fields, so those four words are recorded as 0, while
         // resource, flags 0x5 and subresource 9 are carried over. The ordinary buffer barrier
         // next to it is recorded as in build 88.
         SplitBarrierDesc94 split = {3, 0, 0x1 | 0x4, 0, t.tex, 9};
         BufferBarrierDesc buffer = {{2, 0, 0x11, 0x21, 0x31, 0x41}, t.buf, 0, 64};
         std::memcpy(barriers[0], &split, sizeof split);
         std::memcpy(barriers[1], &buffer, sizeof buffer);
         enhancedBarriers94(l, 2, barriers);
       },
       Wire()
           .append(barrier(kTexture, 2, 0x5, 0, 0, 0, 0, 9, 0x4 | 0x2))
           .append(barrier(kBuffer, 3, 0, 0x31, 0x41, 0x11, 0x21, 0xFFFFFFFF, 0))},
      {"CopyBufferRegion and AtomicCopyBufferUINT",
       [](RecordsTest& t, CommandList* l) {
         copyBuffer(l, t.buf, 16, t.small, 8, 100);
         // Both copies share one layout and differ in opcode and size. The atomic one takes 4
         // bytes here; a size of 8 is among the refusals.
         atomicCopyBuffer(l, t.buf, 4, t.small, 8, 4);
       },
       Wire()
           .record(0x46, 48).u64(kBuffer, 16, kSmall, 8, 100)
           .record(0xD3, 48).u64(kBuffer, 4, kSmall, 8, 4)},
      {"CopyResource carries both formats", [](RecordsTest& t, CommandList* l) { copyResource(l, t.tex, t.feedback); },
       Wire().record(0x47, 32).u64(kTexture, kFeedback).u32(28, 189)},
      {"CopyTiles",
       [](RecordsTest& t, CommandList* l) {
         const D3D12_TILED_RESOURCE_COORDINATE start = {1, 2, 0, 3};
         const D3D12_TILE_REGION_SIZE region = {6, TRUE, 3, 2, 1};
         // The coordinate is followed by the region, the flags 3 and then the texture's format,
         // 28, which the call itself does not pass.
         copyTiles(l, t.tex, &start, &region, t.buf, 0x10000, 0x1 | 0x2);
         const D3D12_TILE_REGION_SIZE none = {0, FALSE, 0, 0, 0};
         // A region of 0 tiles succeeds without a record, so the row expects one record for two
         // calls.
         copyTiles(l, t.tex, &start, &none, t.buf, 0, 0);
       },
       Wire().record(0x49, 80).u64(kTexture, kBuffer, 0x10000).u32(1, 2, 0, 3, 6, 1, 3, 2, 1, 3, 28, 0)},
      {"CopyTextureRegion from a texture into a footprint, and from a footprint with a box",
       [](RecordsTest& t, CommandList* l) {
         const std::uint32_t footprint[6] = {28, 64, 32, 1, 256, 0};
         // In this 36-byte form the 64-bit value starts at byte 4, right after the format, which
         // does not fit the usual alignment of such a value. The parts are therefore copied to
         // their offsets one by one.
         std::uint8_t footprint2[36] = {};
         const std::uint32_t format = 29, words[5] = {16, 8, 1, 128, 7};
         const std::uint64_t wide = 0x1122334455667788ull;
         const std::uint32_t narrow = 0x99;
         std::memcpy(footprint2, &format, 4);
         std::memcpy(footprint2 + 4, &wide, 8);
         std::memcpy(footprint2 + 12, &narrow, 4);
         std::memcpy(footprint2 + 16, words, sizeof words);
         const BufferPlacement texture = {t.tex, 0}, buffer = {t.buf, 0x200};
         const TextureCopyLocation whole = {kTextureCopySubresource, nullptr};
         const TextureCopyLocation placed = {kTextureCopyFootprint, footprint};
         const TextureCopyLocation placed2 = {kTextureCopyFootprint2, footprint2};
         // Both locations take 56 bytes whatever their kind, so the record is always 160. A whole
         // texture fills the placement fields with zeros, and a missing box leaves its flag and
         // six coordinates zero.
         copyTexture(l, &buffer, &placed, 0, 0, 0, &texture, &whole, nullptr);
         const D3D12_BOX box = {1, 2, 0, 9, 10, 1};
         // The second footprint form is recorded as kind 2. Its words are rearranged, so that 128
         // and 7 come before the extents 16, 8, 1. The destination 3, 4, 0 follows, then a 1 for
         // the box and its six edges.
         copyTexture(l, &texture, &whole, 3, 4, 0, &buffer, &placed2, &box);
       },
       Wire()
           .record(0x48, 160)
           .u64(kBuffer, 0x200).u32(1, 28).u64(0).u32(0, 256, 0, 64, 32, 1)
           .u64(kTexture, 0).u32(0x40, 28).u64(0).u32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0).zeros(24)
           .record(0x48, 160)
           .u64(kTexture, 0).u32(0x40, 28).u64(0).u32(0, 0, 0, 0, 0, 0)
           .u64(kBuffer, 0x200).u32(2, 29).u64(0x1122334455667788ull).u32(0x99, 128, 7, 16, 8, 1, 3, 4, 0, 1).i32(1, 2, 0, 9, 10, 1)},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each row restarts the ids at 0xA001 and removes any earlier latch.
    begin(kA | kViewInstancingA, kB | kSplitBarriersB);
    CommandList* l = list();
    c.record(*this, l);
    EXPECT_EQ(l->latchedResult, S_OK);
    // Taken while the list is still open, because executed() closes it. The last check then shows
    // that closing added nothing.
    const std::vector<std::uint8_t> recorded = streamBytes(l->stream);
    EXPECT_EQ(recorded, c.expected.bytes());
    // The callback answers true so that the walk goes on to the end. Completing with the expected
    // number of records proves that each header's size leads exactly to the next header.
    const CommandWalkResult walked =
        walkCommands(recorded.data(), recorded.size(), [](const CommandRecordView&) { return true; });
    EXPECT_EQ(walked.status, CommandWalkStatus::kComplete);
    EXPECT_EQ(walked.records, c.expected.records());
    // The host reads the same bytes by its own rules before they are executed, so a size both the
    // entry and the golden row have wrong can still be noticed.
    EXPECT_EQ(sim::checkCommandStream(recorded.data(), recorded.size()), S_OK);
    EXPECT_EQ(executed(l), c.expected.bytes());
  }
}

// Rows whose records name host objects made in the row (query heaps, and
// lists for bundles): the row records and answers what it expects.
struct NamedCase {
  const char* name;
  // Makes the calls first and then builds the expected bytes, since an id such as hostHeap is
  // known only once the row has made its object.
  std::function<Wire(RecordsTest&, CommandList*)> recordAndExpect;
};

TEST_F(RecordsTest, GoldenRecordsNamingObjectsOfTheRow) {
  const NamedCase cases[] = {
      {"BeginQuery and EndQuery",
       [](RecordsTest& t, CommandList* l) {
         QueryHeap* heap = t.queryHeap(0, 4);
         beginQuery(l, heap, 1, 3);
         // Index 3 is the last query of a heap of 4; an index equal to the count is refused
         // elsewhere.
         endQuery(l, heap, 1, 3);
         Wire w;
         w.record(0x40, 24).u64(heap->hostHeap).u32(1, 3);
         w.record(0x4F, 24).u64(heap->hostHeap).u32(1, 3);
         return w;
       }},
      {"a timestamp ends in a copy-queue timestamp heap",
       [](RecordsTest& t, CommandList* l) {
         QueryHeap* heap = t.queryHeap(5, 1);
         endQuery(l, heap, 2, 0);
         Wire w;
         w.record(0x4F, 24).u64(heap->hostHeap).u32(2, 0);
         return w;
       }},
      {"ResolveQueryData, and an empty resolve at the end of the heap",
       [](RecordsTest& t, CommandList* l) {
         QueryHeap* heap = t.queryHeap(2, 4);
         // Pipeline statistics take 88 bytes each, so two results need 176, and this offset makes
         // them end exactly at the end of the 64 KiB buffer.
         resolveQuery(l, heap, 3, 1, 2, t.buf, 0x10000 - 176);
         // Starting at 4 in a heap of 4 is allowed because no query is resolved; start plus count
         // may equal the heap's size but not pass it.
         resolveQuery(l, heap, 3, 4, 0, t.buf, 0);
         Wire w;
         w.record(0x57, 48).u64(heap->hostHeap).u32(3, 1, 2, 0).u64(kBuffer, 0x10000 - 176);
         w.record(0x57, 48).u64(heap->hostHeap).u32(3, 4, 0, 0).u64(kBuffer, 0);
         return w;
       }},
      {"SetPredication on and off",
       [](RecordsTest& t, CommandList* l) {
         // 0xF8 is the last offset that fits: 8 bytes from there end at 0x100, the size of the
         // small buffer.
         setPredication(l, t.small, 0xF8, 1);
         // Without a buffer the offset 0x40 and the operation 1 are dropped, so turning
         // predication off has just one form in the stream, all zeros.
         setPredication(l, nullptr, 0x40, 1);
         Wire w;
         w.record(0x6D, 32).u64(kSmall, 0xF8).u32(1, 0);
         w.record(0x6D, 32).zeros(24);
         return w;
       }},
      {"ExecuteIndirect of a draw with a count buffer",
       [](RecordsTest& t, CommandList* l) {
         CommandSignature* signature = t.signature({{0, 0, 0, 0}}, 16);
         // After the five 64-bit fields come the count 3, the stride 16 and the number of
         // arguments, then four words for each argument. With no root signature the first field is
         // 0.
         executeIndirect(l, signature, 3, t.buf, 0x40, t.small, 4);
         Wire w;
         w.record(0x50, 80).u64(0, kBuffer, 0x40, kSmall, 4).u32(3, 16, 1, 0, 0, 0, 0, 0);
         return w;
       }},
      {"ExecuteIndirect of constants and an indexed draw under a root signature",
       [](RecordsTest& t, CommandList* l) {
         RootSignature root{&t.device(), 0x5151, {}, 0};
         CommandSignature* signature = t.signature({{5, 2, 1, 3}, {1, 0, 0, 0}}, 36, &root);
         // Only 32 bytes lie behind offset 0xE0 in the 256-byte buffer, less than the stride of
         // 36. That is enough, as the last command needs just its arguments: three constants of 4
         // bytes and an indexed draw of 20.
         executeIndirect(l, signature, 1, t.small, 0xE0, nullptr, 0);
         Wire w;
         w.record(0x50, 96).u64(0x5151, kSmall, 0xE0, 0, 0).u32(1, 36, 2, 0, 5, 2, 1, 3, 1, 0, 0, 0);
         return w;
       }},
      {"SetDescriptorHeaps records the ids in call order; the list keeps each id once",
       [](RecordsTest& t, CommandList* l) {
         // These heaps live only until the row returns, which is before the loop executes the
         // list. That works because the record and boundHeapIds hold the ids and no pointers.
         DescriptorHeap views(&t.device()), samplers(&t.device());
         views.sharedMemory.handle = 0x71;
         samplers.sharedMemory.handle = 0x72;
         void* const both[2] = {&views, &samplers};
         void* const one[1] = {&samplers};
         setDescriptorHeaps(l, 2, both);
         setDescriptorHeaps(l, 1, one);
         // An empty call is recorded but does not empty boundHeapIds, which gathers the ids of all
         // calls on the list: 0x71 and 0x72 stay, with 0x72 listed once though it was bound twice.
         setDescriptorHeaps(l, 0, nullptr);
         EXPECT_EQ(l->boundHeapIds, (std::vector<std::uint64_t>{0x71, 0x72}));
         Wire w;
         w.record(0x63, 32).u32(2, 0).u64(0x71, 0x72);
         w.record(0x63, 24).u32(1, 0).u64(0x72);
         w.record(0x63, 16).u32(0, 0);
         return w;
       }},
      {"a bundle records no SetDescriptorHeaps; the list that executes it binds the bundle's heaps",
       [](RecordsTest& t, CommandList* l) {
         DescriptorHeap views(&t.device());
         views.sharedMemory.handle = 0x71;
         void* const heaps[1] = {&views};
         CommandList* bundle = t.list(kBundleList);
         setDescriptorHeaps(bundle, 1, heaps);
         EXPECT_TRUE(bundle->stream.empty());
         // The bundle has to be closed before executeBundle takes it; an open one is refused.
         closeCommandList(bundle);
         executeBundle(l, bundle);
         // The id set on the bundle has moved to the executing list. The stream shows only the
         // mask reset, since the bundle itself recorded nothing.
         EXPECT_EQ(l->boundHeapIds, std::vector<std::uint64_t>{0x71});
         Wire w;
         w.record(0x74, 16).u32(0, 0);
         return w;
       }},
      {"ExecuteBundle resets the view-instance mask, then appends the bundle",
       [](RecordsTest& t, CommandList* l) {
         CommandList* bundle = t.list(kBundleList);
         draw(bundle, 6, 1, 0, 0);
         setTopology(bundle, 5);
         closeCommandList(bundle);
         executeBundle(l, bundle);
         // The executing list takes over the topology the bundle set, so its own state agrees with
         // the records just appended.
         EXPECT_EQ(l->topology, 5u);
         Wire w;
         w.record(0x74, 16).u32(0, 0);
         w.record(0x4D, 24).u32(6, 1, 0, 0);
         w.record(0x52, 16).u32(5, 0);
         return w;
       }},
      {"a render pass: clears of its beginnings, one binding; at its end the unbinding and the resolves",
       [](RecordsTest& t, CommandList* l) {
         // The values 1, 2, 3 are the destination's subresource, x and y, and 0 is the source's
         // subresource. The all-zero rectangle is recorded as no rectangle, with flag 0.
         const RenderPassSubresourceParameters resolve = {0, 1, 2, 3, {0, 0, 0, 0}};
         RenderPassRenderTargetDesc targets[2] = {};
         targets[0].descriptor = kRtv;
         targets[0].beginning = {2, 28, {{1, 0, 0, 1}}};
         targets[0].ending.type = 1;
         targets[1].descriptor = kRtv + 18;
         targets[1].beginning.type = 3;  // not bound, only resolved
         // The ending names its source first and its destination second: kTexture is resolved into
         // kSamples. The record puts the destination first, as an ordinary region resolve does.
         targets[1].ending = {2, t.tex, t.samples, 1, &resolve, 28, 1, FALSE};
         RenderPassDepthStencilDesc depth = {};
         depth.descriptor = kDsv;
         // Depth is cleared and stencil is not, so the clear record carries flag 1 alone and a
         // stencil value of 0.
         depth.depthBeginning.type = 2;
         depth.depthBeginning.clear.depthStencil.depth = 0.5f;
         depth.stencilBeginning.type = 5;  // bound read-only under flag 0x10
         depth.depthEnding.type = 1;
         depth.stencilEnding.type = 1;
         // The clears must come out before the binding, colour before depth. The binding counts
         // one target although two were passed, because the second is left out.
         beginRenderPass(l, 2, targets, &depth, 0x10);
         EXPECT_TRUE(l->renderPassOpen);
         // The end records the unbinding first and the resolves after it, so that the targets are
         // no longer bound when they are read.
         endRenderPass(l);
         EXPECT_FALSE(l->renderPassOpen);
         Wire w;
         w.record(0x42, 40).u64(kRtvView).f32(1, 0, 0, 1).u32(0, 0);
         w.record(0x41, 32).u64(kDsvView).u32(1).f32(0.5f).u32(0, 0);
         w.record(0x55, 40).u64(kDsvView).u32(1, 1, 0xB, 1).u64(kRtvView);
         w.record(0x55, 32).zeros(24);
         w.record(0x72, 72).u64(kSamples).u32(1, 2, 3, 0).u64(kTexture).u32(0).rect(0, 0, 0, 0).u32(0, 28, 1);
         return w;
       }},
      {"a suspending pass resolves nothing; a resuming one clears nothing",
       [](RecordsTest& t, CommandList* l) {
         const RenderPassSubresourceParameters resolve = {0, 0, 0, 0, {0, 0, 4, 4}};
         RenderPassRenderTargetDesc target = {};
         target.descriptor = kRtv;
         target.beginning = {2, 28, {{0, 0, 0, 0}}};
         target.ending = {2, t.tex, t.samples, 1, &resolve, 28, 0, FALSE};
         // Flag 0x2 suspends the pass: its clear is recorded at the start, and its end only
         // unbinds.
         beginRenderPass(l, 1, &target, nullptr, 0x2);
         endRenderPass(l);
         // Flag 0x4 resumes: the same descriptor now gives no clear but still binds its target,
         // and this end records the resolve held back above. The 4 by 4 rectangle is not empty, so
         // its flag is 1.
         beginRenderPass(l, 1, &target, nullptr, 0x4);
         endRenderPass(l);
         Wire w;
         w.record(0x42, 40).u64(kRtvView).zeros(16).u32(0, 0);
         w.record(0x55, 40).u64(0).u32(0, 1, 0, 1).u64(kRtvView);
         w.record(0x55, 32).zeros(24);
         w.record(0x55, 40).u64(0).u32(0, 1, 0, 1).u64(kRtvView);
         w.record(0x55, 32).zeros(24);
         w.record(0x72, 72).u64(kSamples).u32(0, 0, 0, 0).u64(kTexture).u32(0).rect(0, 0, 4, 4).u32(1, 28, 0);
         return w;
       }},
  };
  for (const NamedCase& c : cases) {
    SCOPED_TRACE(c.name);
    begin(kA | kViewInstancingA, kB | kSplitBarriersB);
    CommandList* l = list();
    // The row's local objects are gone once this returns, so everything checked below has to stand
    // on the ids in the stream.
    const Wire expected = c.recordAndExpect(*this, l);
    EXPECT_EQ(l->latchedResult, S_OK);
    const std::vector<std::uint8_t> recorded = streamBytes(l->stream);
    EXPECT_EQ(recorded, expected.bytes());
    EXPECT_EQ(sim::checkCommandStream(recorded.data(), recorded.size()), S_OK);
    EXPECT_EQ(executed(l), expected.bytes());
  }
}

// One refusal: a call on an open list and what it latches; refused calls
// record nothing unless the row says how many bytes stay.
struct RefusalCase {
  const char* name;
  std::function<void(RecordsTest&, CommandList*)> call;
  // The defaults describe the usual refusal, so a row states a result or a byte count only where
  // it differs, such as an accepted call or a record written before the failure.
  HRESULT latched = E_INVALIDARG;
  std::uint64_t bytes = 0;
};

TEST_F(RecordsTest, RefusedArguments) {
  // These arrays are static so that the lambdas can use them without capturing. The accepted row
  // with 16 viewports takes 8 + 4 + 16 * 24 = 396 bytes, padded to 400.
  static const D3D12_VIEWPORT viewports[17] = {};
  static const D3D12_RECT rects[1] = {{0, 0, 1, 1}};
  static const D3D12_SAMPLE_POSITION positions[64] = {};
  static const UINT values[4] = {};
  static const FLOAT floats[4] = {};
  const RefusalCase cases[] = {
      {"vertex buffers past slot 32",
       [](RecordsTest&, CommandList* l) {
         const D3D12_VERTEX_BUFFER_VIEW views[2] = {};
         // 31 + 2 would reach slot 32, one past the last. Both views exist, so the range is the
         // only thing wrong.
         setVertexBuffers(l, 31, 2, views);
       }},
      {"17 viewports", [](RecordsTest&, CommandList* l) { setViewports(l, 17, viewports); }},
      {"viewports counted without an array", [](RecordsTest&, CommandList* l) { setViewports(l, 1, nullptr); }},
      {"17 scissors", [](RecordsTest&, CommandList* l) { setScissors(l, 17, rects); }},
      {"16 viewports are fine", [](RecordsTest&, CommandList* l) { setViewports(l, 16, viewports); }, S_OK, 400},
      {"3 samples per pixel", [](RecordsTest&, CommandList* l) { setSamplePositions(l, 3, 1, positions); }},
      {"16 samples on 4 pixels", [](RecordsTest&, CommandList* l) { setSamplePositions(l, 16, 4, positions); }},
      {"sample positions without an array", [](RecordsTest&, CommandList* l) { setSamplePositions(l, 4, 1, nullptr); }},
      {"9 render targets",
       [](RecordsTest&, CommandList* l) {
         const SIZE_T handles[9] = {};
         setRenderTargets(l, 9, handles, FALSE, nullptr);
       }},
      {"a render-target handle inside a slot",
       [](RecordsTest&, CommandList* l) {
         const SIZE_T handle = kRtv + 1;
         // Slots start every 18 bytes, so kRtv + 1 lies inside slot 0 and is refused, not rounded
         // down to the slot.
         setRenderTargets(l, 1, &handle, FALSE, nullptr);
       }},
      {"a depth-stencil handle bound as a render target",
       [](RecordsTest&, CommandList* l) { setRenderTargets(l, 1, &kDsv, FALSE, nullptr); }},
      {"a render-target handle as the depth-stencil",
       [](RecordsTest&, CommandList* l) { setRenderTargets(l, 0, nullptr, FALSE, &kRtv); }},
      {"a UAV clear without values", [](RecordsTest& t, CommandList* l) { clearUAVUint(l, 1, kUav, t.tex, nullptr, 0, nullptr); }},
      {"a UAV clear of a resource of another device",
       [](RecordsTest& t, CommandList* l) {
         Resource& foreign = *t.texture(28);  // resources own their host objects: never copied
         foreign.device = nullptr;
         clearUAVUint(l, 1, kUav, &foreign, values, 0, nullptr);
       }},
      {"a UAV clear without GPU handle", [](RecordsTest& t, CommandList* l) { clearUAVUint(l, 0, kUav, t.tex, values, 0, nullptr); }},
      {"a UAV clear counting rectangles it lacks",
       [](RecordsTest& t, CommandList* l) { clearUAVUint(l, 1, kUav, t.tex, values, 1, nullptr); }},
      {"a UAV clear of a handle that names no view",
       [](RecordsTest& t, CommandList* l) { clearUAVUint(l, 1, kUav + 24, t.tex, values, 0, nullptr); }},
      {"a float clear of a sampler-feedback map",
       [](RecordsTest& t, CommandList* l) { clearUAVFloat(l, 1, kUav, t.feedback, floats, 0, nullptr); }},
      {"a render-target clear without colour", [](RecordsTest&, CommandList* l) { clearRTV(l, kRtv, nullptr, 0, nullptr); }},
      {"a render-target clear of a depth-stencil handle",
       [](RecordsTest&, CommandList* l) { clearRTV(l, kDsv, floats, 0, nullptr); }},
      {"a render-target clear of a slot without view",
       [](RecordsTest&, CommandList* l) {
         // The slot exists in a render-target heap and names a resource, but its view id is 0,
         // which counts as no view.
         addAttachment(0x58000, kRenderTargetHeap, {0, kTexture, 0});
         clearRTV(l, 0x58000, floats, 0, nullptr);
       }},
      {"a depth-stencil clear counting rectangles it lacks",
       [](RecordsTest&, CommandList* l) { clearDSV(l, kDsv, 1, 0, 0, 2, nullptr); }},
      {"a discard without resource", [](RecordsTest&, CommandList* l) { discardResource(l, nullptr, nullptr); }},
      {"a discard counting rectangles it lacks",
       [](RecordsTest& t, CommandList* l) {
         const D3D12_DISCARD_REGION region = {1, nullptr, 0, 1};
         discardResource(l, t.feedback, &region);
       }},
      {"a discard past the last subresource",
       [](RecordsTest& t, CommandList* l) {
         const D3D12_DISCARD_REGION region = {0, nullptr, 2, 5};
         // 2 + 5 = 7 passes the map's 6 subresources, though the start alone would be valid.
         discardResource(l, t.feedback, &region);
       }},
      {"a discard of no subresources",
       [](RecordsTest& t, CommandList* l) {
         const D3D12_DISCARD_REGION region = {0, nullptr, 0, 0};
         discardResource(l, t.feedback, &region);
       }},
      {"stream-output targets past slot 4", [](RecordsTest&, CommandList* l) { setStreamOutputTargets(l, 2, 3, nullptr); }},
      {"immediate writes without parameters", [](RecordsTest&, CommandList* l) { writeBufferImmediate(l, 1, nullptr, nullptr); }},
      {"an immediate write of mode 3",
       [](RecordsTest&, CommandList* l) {
         const D3D12_WRITEBUFFERIMMEDIATE_PARAMETER parameter = {0x1000, 1};
         const auto mode = D3D12_WRITEBUFFERIMMEDIATE_MODE(3);
         writeBufferImmediate(l, 1, &parameter, &mode);
       }},
      {"an immediate write to an address not divisible by 4",
       [](RecordsTest&, CommandList* l) {
         const D3D12_WRITEBUFFERIMMEDIATE_PARAMETER parameters[2] = {{0x1000, 1}, {0x1002, 2}};
         // The first write is valid, yet nothing of the call is kept: the row expects 0 bytes, so
         // all addresses must be checked before the record is written.
         writeBufferImmediate(l, 2, parameters, nullptr);
       }},
      {"three descriptor heaps",
       [](RecordsTest& t, CommandList* l) {
         DescriptorHeap a(&t.device()), b(&t.device()), c(&t.device());
         a.sharedMemory.handle = 1;
         b.sharedMemory.handle = 2;
         c.sharedMemory.handle = 3;
         void* const heaps[3] = {&a, &b, &c};
         // Each heap would be accepted on its own; the limit of two for one call is what fails,
         // and none of the three ids may be kept.
         setDescriptorHeaps(l, 3, heaps);
         EXPECT_TRUE(l->boundHeapIds.empty());
       }},
      {"descriptor heaps without their array", [](RecordsTest&, CommandList* l) { setDescriptorHeaps(l, 1, nullptr); }},
      {"a null descriptor heap",
       [](RecordsTest&, CommandList* l) {
         void* const heaps[1] = {nullptr};
         setDescriptorHeaps(l, 1, heaps);
       }},
      {"a CPU-only descriptor heap after a shader-visible one",
       [](RecordsTest& t, CommandList* l) {
         // The second heap keeps no shared handle, which is what makes it CPU-only. The first one
         // is fine but is not kept either, so a refused call leaves boundHeapIds as it was.
         DescriptorHeap visible(&t.device()), cpuOnly(&t.device());
         visible.sharedMemory.handle = 0x71;
         void* const heaps[2] = {&visible, &cpuOnly};
         setDescriptorHeaps(l, 2, heaps);
         EXPECT_TRUE(l->boundHeapIds.empty());
       }},
      {"a descriptor heap of another device",
       [](RecordsTest&, CommandList* l) {
         Device other;
         DescriptorHeap foreign(&other);
         // The handle is a usable id, so the heap's device is the only reason left for the
         // refusal.
         foreign.sharedMemory.handle = 0x71;
         void* const heaps[1] = {&foreign};
         setDescriptorHeaps(l, 1, heaps);
       }},
      {"a bundle that is the list itself", [](RecordsTest&, CommandList* l) { executeBundle(l, l); }},
      {"a direct list executed as a bundle",
       [](RecordsTest& t, CommandList* l) {
         CommandList* direct = t.list();
         // Closed, so that its kind is what executeBundle refuses and not an open recording.
         closeCommandList(direct);
         executeBundle(l, direct);
       }},
      {"an open bundle", [](RecordsTest& t, CommandList* l) { executeBundle(l, t.list(kBundleList)); }},
      {"a bundle whose pool was reset since it was recorded",
       [](RecordsTest& t, CommandList* l) {
         // The bundle gets a pool of its own. Resetting the pool that serves the executing list as
         // well would spoil that list too and hide what the row looks for.
         CommandPool* pool = t.pool();
         CommandList* bundle = t.createdList(kBundleList);
         reset(bundle, t.recorder(pool));
         closeCommandList(bundle);
         resetPool(&t.device(), pool);
         executeBundle(l, bundle);
       }},
      {"a render pass of 9 targets",
       [](RecordsTest&, CommandList* l) {
         const RenderPassRenderTargetDesc targets[9] = {};
         beginRenderPass(l, 9, targets, nullptr, 0);
       }},
      {"render-pass flags 32", [](RecordsTest&, CommandList* l) { beginRenderPass(l, 0, nullptr, nullptr, 32); }},
      {"a second render pass before the end",
       [](RecordsTest&, CommandList* l) {
         beginRenderPass(l, 0, nullptr, nullptr, 0);
         // The first pass stays open and its 32-byte binding remains in the stream; the second
         // call adds nothing to it.
         beginRenderPass(l, 0, nullptr, nullptr, 0);
       },
       E_INVALIDARG, 32},
      {"a render-pass access type of 7",
       [](RecordsTest&, CommandList* l) {
         RenderPassRenderTargetDesc target = {};
         target.descriptor = kRtv;
         // The ending is already checked when the pass begins, so a bad type is refused before any
         // clear or binding is recorded and the pass does not open.
         target.ending.type = 7;
         beginRenderPass(l, 1, &target, nullptr, 0);
         EXPECT_FALSE(l->renderPassOpen);
       }},
      {"a resolve from another resource than the view's",
       [](RecordsTest& t, CommandList* l) {
         const RenderPassSubresourceParameters resolve = {};
         RenderPassRenderTargetDesc target = {};
         target.descriptor = kRtv;
         // The view behind kRtv is of kTexture, but the ending names samples as its source, so the
         // two disagree.
         target.ending = {2, t.samples, t.tex, 1, &resolve, 28, 0, FALSE};
         beginRenderPass(l, 1, &target, nullptr, 0);
       }},
      {"an end without a render pass", [](RecordsTest&, CommandList* l) { endRenderPass(l); }},
      {"a resolve of a resource without host object",
       [](RecordsTest& t, CommandList* l) {
         Resource& hollow = *t.texture(28);
         hollow.hostId = 0;
         resolveTexture(l, &hollow, 0, t.samples, 0, DXGI_FORMAT(28));
       }},
      {"a resolve rectangle with right below left",
       [](RecordsTest& t, CommandList* l) {
         const D3D12_RECT rect = {4, 0, 3, 1};
         resolveRegion(l, t.tex, 0, 0, 0, t.samples, 0, &rect, DXGI_FORMAT(28), 0);
       }},
      {"an aliasing barrier after a recorded one",
       [](RecordsTest& t, CommandList* l) {
         const ResourceBarrierDesc barriers[3] = {{2, 0, nullptr, 0, 0, 0, {}}, {1, 0, t.tex, 0, 0, 0, {}},
                                                  {2, 0, nullptr, 0, 0, 0, {}}};
         // Barriers are recorded one at a time: the first leaves its 48 bytes, the second fails,
         // and the third is dropped by the latch. This differs from immediate writes, where one
         // bad entry keeps out the whole call.
         resourceBarriers(l, 3, barriers);
       },
       E_INVALIDARG, 48},
      {"a transition without resource",
       [](RecordsTest&, CommandList* l) {
         const ResourceBarrierDesc barrier = {0, 0, nullptr, 0, 0, 1, {}};
         resourceBarriers(l, 1, &barrier);
       }},
      {"barriers counted without an array", [](RecordsTest&, CommandList* l) { resourceBarriers(l, 1, nullptr); }},
      {"an enhanced barrier of type 4",
       [](RecordsTest&, CommandList* l) {
         // Sets the first byte, where the barrier's type lies, and leaves the rest zero.
         std::uint8_t barrier[kEnhancedBarrierBytes94] = {4};
         enhancedBarriers94(l, 1, barrier);
       }},
      {"an enhanced texture barrier without texture",
       [](RecordsTest&, CommandList* l) {
         // Type 1 promises a texture, but the zeroed remainder of the slot holds a null one.
         std::uint8_t barrier[kEnhancedBarrierBytes88] = {1};
         enhancedBarriers(l, 1, barrier);
       }},
      {"a buffer copy from another device",
       [](RecordsTest& t, CommandList* l) {
         Resource& foreign = *t.buffer();
         foreign.device = nullptr;
         copyBuffer(l, t.buf, 0, &foreign, 0, 4);
       }},
      {"an atomic copy of 8 bytes", [](RecordsTest& t, CommandList* l) { atomicCopyBuffer(l, t.buf, 0, t.small, 0, 8); },
       E_NOTIMPL},
      {"an atomic copy at offset 2", [](RecordsTest& t, CommandList* l) { atomicCopyBuffer(l, t.buf, 2, t.small, 0, 4); }},
      {"a resource copy without host object",
       [](RecordsTest& t, CommandList* l) {
         Resource& hollow = *t.buffer();
         // The resource belongs to the right device and is not null; only its host id is 0, so a
         // record would have nothing to name.
         hollow.hostId = 0;
         copyResource(l, &hollow, t.buf);
       }},
      {"a tile copy both to and from swizzled",
       [](RecordsTest& t, CommandList* l) {
         const D3D12_TILED_RESOURCE_COORDINATE start = {};
         const D3D12_TILE_REGION_SIZE region = {1, FALSE, 0, 0, 0};
         copyTiles(l, t.tex, &start, &region, t.buf, 0, 0x2 | 0x4);
       }},
      {"a tile copy into a texture",
       [](RecordsTest& t, CommandList* l) {
         const D3D12_TILED_RESOURCE_COORDINATE start = {};
         const D3D12_TILE_REGION_SIZE region = {1, FALSE, 0, 0, 0};
         copyTiles(l, t.tex, &start, &region, t.samples, 0, 0);
       }},
      {"a tile copy of a 3D texture",
       [](RecordsTest& t, CommandList* l) {
         const D3D12_TILED_RESOURCE_COORDINATE start = {};
         const D3D12_TILE_REGION_SIZE region = {1, FALSE, 0, 0, 0};
         // A texture made for this row is changed, so the shared ones keep their dimension.
         Resource& volume = *t.texture(28);
         volume.description.dimension = 4;
         copyTiles(l, &volume, &start, &region, t.buf, 0, 0);
       }},
      {"a texture copy naming a buffer as a texture",
       [](RecordsTest& t, CommandList* l) {
         const BufferPlacement placement = {t.buf, 0};
         const TextureCopyLocation whole = {kTextureCopySubresource, nullptr};
         copyTexture(l, &placement, &whole, 0, 0, 0, &placement, &whole, nullptr);
       }},
      {"a texture copy of an unknown location kind",
       [](RecordsTest& t, CommandList* l) {
         const std::uint32_t footprint[6] = {};
         const BufferPlacement buffer = {t.buf, 0}, texture = {t.tex, 0};
         // The footprint is there and readable, so the kind 3 alone causes the refusal.
         const TextureCopyLocation odd = {3, footprint}, whole = {kTextureCopySubresource, nullptr};
         copyTexture(l, &buffer, &odd, 0, 0, 0, &texture, &whole, nullptr);
       }},
      {"a texture copy with a box whose right is below its left",
       [](RecordsTest& t, CommandList* l) {
         const BufferPlacement texture = {t.tex, 0}, other = {t.samples, 0};
         const TextureCopyLocation whole = {kTextureCopySubresource, nullptr};
         const D3D12_BOX box = {4, 0, 0, 3, 1, 1};
         copyTexture(l, &texture, &whole, 0, 0, 0, &other, &whole, &box);
       }},
      {"a timestamp begun", [](RecordsTest& t, CommandList* l) { beginQuery(l, t.queryHeap(1, 2), 2, 0); }},
      {"a query at the heap's count", [](RecordsTest& t, CommandList* l) { endQuery(l, t.queryHeap(0, 2), 0, 2); }},
      {"a query of type 9", [](RecordsTest& t, CommandList* l) { endQuery(l, t.queryHeap(0, 2), 9, 0); }},
      {"an occlusion query in a timestamp heap", [](RecordsTest& t, CommandList* l) { endQuery(l, t.queryHeap(1, 2), 0, 0); }},
      {"resolved statistics one byte short",
       [](RecordsTest& t, CommandList* l) { resolveQuery(l, t.queryHeap(2, 2), 3, 0, 2, t.small, 0x100 - 175); }},
      {"a resolve past the heap's end",
       [](RecordsTest& t, CommandList* l) { resolveQuery(l, t.queryHeap(0, 4), 0, 3, 2, t.buf, 0); }},
      {"a resolve at an offset not divisible by 8",
       [](RecordsTest& t, CommandList* l) { resolveQuery(l, t.queryHeap(0, 4), 0, 0, 1, t.buf, 4); }},
      {"a resolve whose offset and size wrap around",
       [](RecordsTest& t, CommandList* l) { resolveQuery(l, t.queryHeap(0, 4), 0, 0, 4, t.buf, ~std::uint64_t(7)); }},
      {"a resolve into a texture", [](RecordsTest& t, CommandList* l) { resolveQuery(l, t.queryHeap(0, 4), 0, 0, 1, t.tex, 0); }},
      {"a predicate at an offset not divisible by 8", [](RecordsTest& t, CommandList* l) { setPredication(l, t.buf, 4, 0); }},
      {"a predicate with fewer than 8 bytes behind it",
       [](RecordsTest& t, CommandList* l) { setPredication(l, t.small, 0x100, 0); }},
      {"a predicate operation of 2", [](RecordsTest& t, CommandList* l) { setPredication(l, t.buf, 0, 2); }},
      {"an argument buffer one byte short",
       [](RecordsTest& t, CommandList* l) {
         // Three commands of stride 32 and 20 argument bytes need 84 bytes.
         CommandSignature* signature = t.signature({{4, 0, 0, 0}, {1, 0, 0, 0}}, 32);
         executeIndirect(l, signature, 3, t.small, 0x100 - 83, nullptr, 0);
       }},
      {"an argument offset not divisible by 4",
       [](RecordsTest& t, CommandList* l) {
         executeIndirect(l, t.signature({{0, 0, 0, 0}}, 16), 1, t.buf, 2, nullptr, 0);
       }},
      {"commands whose size wraps 32 bits",
       [](RecordsTest& t, CommandList* l) {
         // 16 x 0x10000000 + 16 bytes: a 32-bit product would wrap to 16.
         executeIndirect(l, t.signature({{0, 0, 0, 0}}, 16), 0x10000001, t.buf, 0, nullptr, 0);
       }},
      {"a count buffer with 3 bytes behind its offset",
       [](RecordsTest& t, CommandList* l) {
         // The count is a 32-bit value and needs 4 bytes; 0x103 - 0x100 leaves 3. The argument
         // buffer is large enough, so only the count buffer is at fault.
         executeIndirect(l, t.signature({{0, 0, 0, 0}}, 16), 1, t.buf, 0, t.buffer(0x103), 0x100);
       }},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    begin(kA | kViewInstancingA, kB | kSplitBarriersB);
    CommandList* l = list();
    c.call(*this, l);
    EXPECT_EQ(l->latchedResult, c.latched);
    EXPECT_EQ(l->stream.usedBytes(), c.bytes);
    // A failing HRESULT is negative, so a refused row demands exactly one report with the latched
    // code, and the accepted row demands none.
    EXPECT_EQ(listErrors(), c.latched < 0 ? std::vector<HRESULT>{c.latched} : std::vector<HRESULT>{});
  }
}

// The host refuses a stream it cannot walk or read as its records say, the
// way it answers any malformed request.
TEST_F(RecordsTest, TheHostRefusesMalformedStreams) {
  struct Case {
    const char* name;
    // Rows for bad sizes write commandHeader by hand, so that a header can claim a length its
    // bytes do not match: a size of 32 followed by 16 bytes gives a stream of only 24.
    Wire stream;
    HRESULT result;
  } cases[] = {
      {"an empty stream", Wire(), S_OK},
      {"records of their own sizes", Wire().record(0x4D, 24).u32(3, 1, 0, 0).record(0x5A, 16).u32(0, 0),
       S_OK},
      {"a record another area sizes", Wire().record(0x7B, 40).zeros(32), S_OK},
      {"a header without a record", Wire().u64(commandHeader(0x4D, 0)), E_INVALIDARG},
      {"a size not divisible by 8", Wire().u64(commandHeader(0x4D, 20)).zeros(12), E_INVALIDARG},
      {"a record past the end", Wire().u64(commandHeader(0x4D, 32)).zeros(16), E_INVALIDARG},
      {"a bare tail after a record", Wire().record(0x52, 16).u32(4, 0).append(Wire().u32(1)), E_INVALIDARG},
      {"an unknown opcode", Wire().record(0x01, 16).u64(0), E_INVALIDARG},
      {"a fixed record of another size", Wire().record(0x4D, 32).u32(3, 1, 0, 0).zeros(8), E_INVALIDARG},
      {"a count that claims more entries than the record holds", Wire().record(0x5B, 16).u32(1, 0),
       E_INVALIDARG},
      {"stream-output views the record says were not given",
       Wire().record(0x6E, 48).u32(0, 1, 0, 0).u64(1, 2, 3), E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& bytes = c.stream.bytes();
    EXPECT_EQ(sim::checkCommandStream(bytes.data(), bytes.size()), c.result);
  }

  // A list whose stream was damaged after recording is refused by the host:
  // reported, and nothing executed.
  CommandList* l = list();
  // A good record goes first, so the check below also shows that a valid start of the stream is
  // not executed on its own.
  draw(l, 3, 1, 0, 0);
  const std::uint64_t bad = commandHeader(0x01, 16);
  // Takes room in the stream directly, past the recording entries and their checks. The header's
  // size, 16, matches the room taken, so only the opcode is wrong.
  std::uint8_t* p = l->stream.reserveBytes(16);
  std::memcpy(p, &bad, sizeof bad);
  closeCommandList(l);
  CommandQueue* q = queue();
  executeLists(q, 1, &l);
  EXPECT_EQ(deviceErrors(), std::vector<HRESULT>{E_INVALIDARG});
  // The draw before the damaged record did not run either: the host refuses the stream as a whole.
  EXPECT_TRUE(host->submissions().empty());
}

}  // namespace
}  // namespace orq::ddi::test
