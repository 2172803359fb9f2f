// Every wire call once against the simulated host with its arguments and
// request bytes checked, then the refusals each one makes before sending.
#include <cstddef>
#include <cstring>
#include <functional>

#include "wsl/winadapter.h"
#include "d3d12.h"
#include "tests/transport/transport-fixture.h"

namespace {

using orq::test::bitOf;
using orq::test::bytesOf;
using orq::test::TransportTest;

// Describes a small texture with one mip and one sample; the layout test overwrites depth, mip
// count and dimension for its own cases.
orq::TextureDescription texture(std::uint32_t format, std::uint64_t width = 4, std::uint32_t height = 4) {
  orq::TextureDescription d{};
  d.width = width;
  d.height = height;
  d.dimension = 3;
  d.format = format;
  d.depthOrArraySize = 1;
  d.mipLevels = 1;
  d.sampleCount = 1;
  d.layout = 2;
  // Flags, castable formats and mip region vary, so that a request cut short shows.
  auto* bytes = reinterpret_cast<std::uint8_t*>(&d);
  // The filler starts at the flags field, so the fields set above keep their values. The cast
  // keeps the low 8 bits of each product.
  for (std::size_t i = offsetof(orq::TextureDescription, flags); i < sizeof d; ++i)
    bytes[i] = std::uint8_t(i * 7);
  return d;
}

// Fills n bytes that differ from their neighbours, so a shifted or shortened request fails the
// comparison. With seed 4 the bytes run 4, 17, 30, and byte 20 is 264, which wraps to 8.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(seed + i * 13);
  return out;
}

// Marks an argument whose value isn't known when the row table is built; the check loop skips it.
constexpr std::uint64_t kAny = 0xA5A5A5A5A5A5A5A5ull;

// Opens with the rich capability words, so that optional calls are allowed unless a test uses a
// transport with fewer.
class WireCallTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    ASSERT_EQ(open(), S_OK);
  }
};

// Works in three stages: it creates the objects that calls refer to, runs the table row by row
// against the host's log, and releases everything it made. The fixture's TearDown then fails if a
// handle was forgotten.
TEST_F(WireCallTest, EveryMethodSendsItsArgumentsAndRequest) {
  orq::GpuPvTransport& t = *transport;
  std::vector<std::uint64_t> made;  // host objects to release at the end
  // Records a handle for release at the end and returns it, so it can wrap an expression. A zero
  // handle is reported here, close to the call that produced it.
  auto keep = [&](std::uint64_t handle) {
    EXPECT_NE(handle, 0u);
    made.push_back(handle);
    return handle;
  };

  // Objects the later rows name.
  std::uint64_t heap = 0;
  OrqStandardSurface heapSurface;
  ASSERT_EQ(t.createHeap(1 << 20, true, heap, 0, &heapSurface), S_OK);
  keep(heap);
  EXPECT_EQ(last(0x1000D).args[7], 1u << 20) << "a surface is asked for with the size again";
  EXPECT_EQ(heapSurface.kind, kOrqSurfaceKindHeap);
  EXPECT_EQ(heapSurface.objectId, heap);
  EXPECT_EQ(heapSurface.usage, 64u);
  EXPECT_EQ(heapSurface.owner, t.backend().channel());
  std::uint64_t nativeHeap = 0;
  // The import yields a second handle to the exported heap, which needs its own release.
  EXPECT_EQ(t.backend().importNativeHeap(heapSurface, nativeHeap), S_OK);
  keep(nativeHeap);

  orq::MappedBuffer heapMemory{};
  // Mapped buffers are not put in the list of handles; they are given back through
  // releaseMappedBuffer at the end of the test.
  ASSERT_EQ(t.createMappedBuffer(4096, heapMemory, true), S_OK);
  // A root signature of one descriptor range, and a shader object: what the
  // pipeline calls below name.
  auto rootBlob = pattern(40, 1);
  const std::uint32_t rootCounts[4] = {0, 1, 0, 0};
  // The four counts replace the first 16 of the 40 pattern bytes, and the other 24 stay as filler
  // that must arrive unchanged.
  std::memcpy(rootBlob.data(), rootCounts, sizeof rootCounts);
  std::uint64_t rootSignature = 0;
  std::uint32_t granted = 0;
  ASSERT_EQ(t.createRootSignature(rootBlob.data(), 40, rootSignature, &granted), S_OK);
  keep(rootSignature);
  // Bit 13 needs a bit of 0x240000 and one of 0x210000 in A: bit 21 is both.
  const std::uint32_t expectedFeatures =
      0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x200 | 0x800 | 0x2000;
  EXPECT_EQ(last(0x10012).args[1], expectedFeatures);
  EXPECT_EQ(granted, expectedFeatures);
  EXPECT_EQ(last(0x10012).request, rootBlob);
  // A minimal DXBC container of 11 words: word 6 holds the total of 44 bytes, word 7 the single
  // part, and word 8 its offset 36, which is word 9, where a DXIL part of size 0 begins.
  const std::uint32_t container[11] = {0x43425844, 0, 0, 0, 0, 0, 44, 1, 36, 0x4C495844, 0};
  const std::uint64_t shaderArgs[8] = {dev(), 0};
  orq::DeviceReply shaderReply;
  // The shader is published through the raw call, so its handle has to be taken from word 0 of the
  // reply by hand.
  ASSERT_EQ(t.call(orq::DeviceOperation::kPublishShaderObject, shaderArgs, container, sizeof container,
                   shaderReply),
            S_OK);
  const std::uint64_t shader = keep(shaderReply.words[0]);
  // Of the 100 bytes, 24 are headers and counts, which leaves a library container of 76 bytes.
  const auto stateBlob = orq::test::stateDescription(100);
  std::uint64_t stateObject = 0;
  ASSERT_EQ(t.createStateObject(stateBlob.data(), 100, stateObject, 0), S_OK);
  keep(stateObject);
  std::uint64_t codec = 0;
  orq::VideoCodecDescription codecDescription{0, 0x61766331, 103, 1920, 1080, 30, 1, 0};
  const auto codecData = pattern(20, 3);
  ASSERT_EQ(t.openVideoCodec(codecDescription, codecData.data(), 20, codec, nullptr,
                             orq::VideoPacketMode::kH264Decode, 9),
            S_OK);
  keep(codec);
  // The codec request is the description with the 20 data bytes directly after it, with no padding
  // or length between them; this builds the same sequence for comparison.
  auto codecRequest = bytesOf(codecDescription);
  codecRequest.insert(codecRequest.end(), codecData.begin(), codecData.end());
  EXPECT_EQ(last(0x1002D).request, codecRequest);

  // The two formats differ in how much of the description is sent: 816 bytes for format 28 and 832
  // for format 190, as the createTexture rows check.
  const orq::TextureDescription plain = texture(28), feedback = texture(190);
  D3D12_SAMPLER_DESC sampler{};
  sampler.Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
  sampler.MaxLOD = 8;
  orq::ViewDescription view{};
  auto* viewBytes = reinterpret_cast<std::uint8_t*>(&view);
  // Numbers each byte of the view by its position, so that a misplaced field shows in the request.
  // The resource handles are then replaced, because filler there would name objects that don't
  // exist.
  for (std::size_t i = 0; i < sizeof view; ++i) viewBytes[i] = std::uint8_t(i);
  // The host makes views of live resources only.
  ASSERT_EQ(t.createTexture(plain, view.resourceId), S_OK);
  keep(view.resourceId);
  // Clears the filler from the counter handle; 0 names no counter.
  view.counterResourceId = 0;
  orq::GraphicsPipelineDescription pipeline{};
  orq::ViewInstancedPipelineWire instanced{};
  // The count lies between the refused values 0 and 5, and just the first two locations are
  // filled, because an entry beyond the count is refused.
  instanced.viewInstancing.viewCount = 2;
  instanced.viewInstancing.locations[0] = {0x10, 0};
  instanced.viewInstancing.locations[1] = {0x20, 0};
  orq::TileMappingCopy tileCopy{};
  tileCopy.tileCount = 4;
  // Tiles move through a queue, between reserved resources of its device.
  std::uint64_t queue = 0;
  orq::MappedBuffer queueCompletion{};
  // The queue handle joins the release list, but its completion buffer is a mapped buffer and is
  // released separately.
  ASSERT_EQ(t.createQueue(queue, queueCompletion), S_OK);
  keep(queue);
  orq::SparseResource reserved[2];
  for (orq::SparseResource& r : reserved) {
    ASSERT_EQ(t.createSparseResource(plain, r), S_OK);
    keep(r.handle);
  }
  // Sent as the setResidency request: three handles of 8 bytes make 24 bytes, and the expected
  // arguments carry no count, so the length alone tells the host how many there are.
  const std::uint64_t handles[3] = {heap, rootSignature, stateObject};
  const std::uint64_t patchShaders[2] = {shader, shader};
  pipeline.rootSignature = rootSignature;
  pipeline.vertexShader = shader;
  std::uint64_t graphics = 0;
  // This pipeline must exist before the table is built: the patch variant row names it, and the
  // view-instanced pipeline refers to it for both of its views.
  ASSERT_EQ(t.createGraphicsPipeline(pipeline, graphics, 0, 0, nullptr, 0, 0, nullptr, 0, 0, 0), S_OK);
  keep(graphics);
  instanced.pipelines[0] = instanced.pipelines[1] = graphics;
  const auto table = pattern(24, 4);
  // One region and one range after their counts.
  auto tileTable = pattern(68, 6);
  const std::uint32_t tileCounts[2] = {1, 1};
  // The 68 bytes are a 16-byte header, a 36-byte region and a 16-byte range. The counts must
  // overwrite the pattern, or the host would read filler as the number of regions and ranges.
  std::memcpy(tileTable.data(), tileCounts, sizeof tileCounts);
  const auto prebuild = pattern(24, 5);
  orq::VideoCodecPacket packet{};
  packet.bytes[0] = 0x42;

  // Expected arguments and requests are evaluated while the table is being built, before a single
  // row has run. They can therefore name only objects created above; a result of an earlier row
  // needs kAny instead.
  struct Row {
    const char* name;
    std::uint32_t operation;
    std::function<HRESULT()> call;
    std::vector<std::uint64_t> args;    // leading words (kAny: not checked); the rest must be 0
    std::vector<std::uint8_t> request;  // exact bytes
  };
  // Scratch outputs shared by the rows through reference capture. A later row overwrites them, so
  // a row that creates an object has to pass its handle to keep before it returns.
  std::uint64_t u = 0, v = 0;
  std::uint32_t w32 = 0, x32 = 0;
  bool flag = false;
  const std::vector<Row> rows = {
      {"createBuffer",
       0x10002,
       [&] {
         HRESULT hr = t.createBuffer(4096, orq::BufferStorage(2), u, v);
         keep(u);
         return hr;
       },
       {dev(), 4096, 2},
       {}},
      {"createTexture",
       0x1000A,
       [&] {
         HRESULT hr = t.createTexture(plain, u);
         keep(u);
         return hr;
       },
       {dev()},
       bytesOf(plain, 816)},
      {"createTexture feedback",
       0x1000A,
       [&] {
         HRESULT hr = t.createTexture(feedback, u);
         keep(u);
         return hr;
       },
       {dev()},
       bytesOf(feedback, 832)},
      {"createSampler",
       0x1000B,
       [&] {
         std::uint64_t primary[3], alternate[3], combined[3];
         std::uint32_t flags = 0;
         // A host whose flags ask for the alternate words.
         const std::uint64_t answer[8] = {0x5A0, 0x5A1, 0x5A2, 0x5B0, 0x5B1, 0x5B2, 0x30, 0x5C0};
         // The scripted reply fixes the order of the words: 0 to 2 are the primary words, 3 to 5
         // the alternate ones, 6 the flags and 7 the replacement for the first combined word.
         host->answerWords(0x1000B, answer);
         HRESULT hr = t.createSampler(sampler, 1, primary, alternate, &flags, combined);
         EXPECT_EQ(primary[0], 0x5A0u);
         EXPECT_EQ(alternate[2], 0x5B2u);
         EXPECT_EQ(flags, 0x30u);
         // Flags 0x30: the alternate words, the first replaced by word 7.
         EXPECT_EQ(combined[0], 0x5C0u);
         EXPECT_EQ(combined[1], 0x5B1u);
         return hr;
       },
       {dev(), 1, 3},
       bytesOf(sampler)},
      {"importSurface",
       kOrqFrameImportSurface,
       [&] {
         // Imports the surface exported with the heap at the start of the test; the result is a
         // new handle with its own release.
         HRESULT hr = t.importSurface(heapSurface, u);
         keep(u);
         return hr;
       },
       {dev()},
       bytesOf(heapSurface)},
      {"queryAllocation",
       0x1000C,
       [&] {
         // A query creates no object, so u receives a plain number here and must not be passed to
         // keep.
         HRESULT hr = t.queryAllocation(plain, 7, u, v);
         EXPECT_EQ(v, 0x10000u);
         return hr;
       },
       {dev(), 7, 1},
       bytesOf(plain, 816)},
      {"createView",
       0x10016,
       [&] {
         orq::NativeViewRecord record;
         HRESULT hr = t.createView(view, record);
         EXPECT_EQ(record.words[7], 0x7008u) << "64-byte records with bit 48";
         return hr;
       },
       {dev(), 1},
       bytesOf(view)},
      {"queryRaytracingPrebuild",
       0x10028,
       [&] {
         orq::RaytracingPrebuildWire answer;
         // This first query reaches the host. The transport remembers the answer, and the same 24
         // bytes asked again after the loop must cause no call.
         HRESULT hr = t.queryRaytracingPrebuild(prebuild.data(), 24, answer);
         EXPECT_EQ(answer.resultDataMaxSize, 24u * 16);
         return hr;
       },
       {dev()},
       prebuild},
      {"createPlacedBuffer",
       0x1000E,
       [&] {
         // Two results come back: u is the handle to release, while v is just checked to be
         // nonzero and is not released.
         HRESULT hr = t.createPlacedBuffer(heap, 0x10000, 256, u, v, 3);
         keep(u);
         EXPECT_NE(v, 0u);
         return hr;
       },
       {heap, 0x10000, 256, 3},
       {}},
      {"createPlacedTexture",
       0x1000F,
       [&] {
         HRESULT hr = t.createPlacedTexture(heap, 0x20000, plain, u, &w32, &x32);
         keep(u);
         EXPECT_EQ(w32, 3u);
         return hr;
       },
       {heap, 0x20000},
       bytesOf(plain, 816)},
      {"queryDeviceInfo",
       0x10010,
       [&] {
         orq::DeviceInformation info;
         HRESULT hr = t.queryDeviceInfo(info);
         EXPECT_TRUE(info.replyWord0 && info.replyWord2);
         EXPECT_EQ(info.size, 0x1234u);
         EXPECT_EQ(info.identity[0], 1) << "the identity block comes with flag bit 27";
         return hr;
       },
       {dev()},
       {}},
      {"queryFormatInfo",
       0x10011,
       [&] {
         orq::FormatInfo info;
         HRESULT hr = t.queryFormatInfo(28, info);
         EXPECT_EQ(info.hostFormat, 28u);
         EXPECT_EQ(info.unorderedAccessWrites, 6u);
         return hr;
       },
       {dev(), 28},
       {}},
      {"queryStateObject",
       0x1002A,
       [&] {
         orq::DeviceReply reply;
         // The name travels by its length of 4, so the request holds the four letters and no
         // terminating zero.
         HRESULT hr =
             t.queryStateObject(stateObject, "main", 4, orq::StateObjectQuery::kShaderStackSize, reply);
         EXPECT_NE(reply.words[0], 0u);
         return hr;
       },
       {dev(), stateObject, 1},
       {'m', 'a', 'i', 'n'}},
      {"createComputePipeline",
       0x10014,
       [&] {
         HRESULT hr = t.createComputePipeline(rootSignature, shader, u);
         keep(u);
         return hr;
       },
       {dev(), rootSignature, shader},
       {}},
      {"registerDescriptorHeap",
       0x10015,
       [&] {
         // The handle, four numbers and first three flags fill all eight argument words. What is
         // left goes into a 16-byte request, whose first 8 bytes hold 0xE1 in little-endian order
         // and whose second 8 hold 6.
         orq::DescriptorHeapRegistration registration{
             heapMemory.handle, 1, 64, 32, 16, true, false, true, true, true, 0xE1};
         return t.registerDescriptorHeap(registration);
       },
       {heapMemory.handle, 1, 64, 32, 16, 1, 0, 1},
       {0xE1, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0}},
      {"publishTypedViewRanges",
       0x10026,
       [&] { return t.publishTypedViewRanges(table.data(), 24); },
       {dev(), 0, 0, 0, 1},
       table},
      {"setGraphicsPatchVariant",
       0x1002B,
       [&] { return t.setGraphicsPatchVariant(graphics, 0, 3, patchShaders, 2); },
       {dev(), graphics, 0, 3},
       bytesOf(patchShaders)},
      {"createGraphicsPipeline",
       0x10017,
       [&] {
         // With no extra stages the request stops after the first 3920 bytes of the description.
         HRESULT hr = t.createGraphicsPipeline(pipeline, u, 0, 0, nullptr, 0, 0, nullptr, 0, 0, 0);
         keep(u);
         return hr;
       },
       {dev()},
       bytesOf(pipeline, 3920)},
      {"createGraphicsPipeline with extension",
       0x10017,
       [&] {
         HRESULT hr = t.createGraphicsPipeline(pipeline, u, shader, 0, nullptr, 0, 0, nullptr, 0, 0, 0);
         keep(u);
         return hr;
       },
       {dev()},
       [&] {
         // With an extension shader the entire description is sent, followed by the shader's
         // 8-byte handle, so the host can tell the two forms apart by length.
         auto bytes = bytesOf(pipeline);
         const auto tail = bytesOf(shader);
         bytes.insert(bytes.end(), tail.begin(), tail.end());
         return bytes;
       }()},
      {"createViewInstancedPipeline",
       0x10017,
       [&] {
         HRESULT hr = t.createViewInstancedPipeline(instanced, u);
         keep(u);
         return hr;
       },
       {dev()},
       bytesOf(instanced)},
      {"setResidency",
       0x10018,
       [&] { return t.setResidency(true, 3, handles); },
       {dev(), 1},
       bytesOf(handles)},
      {"createQueryHeap",
       0x10019,
       [&] {
         HRESULT hr = t.createQueryHeap(2, 64, u);
         keep(u);
         return hr;
       },
       {dev(), 2, 64},
       {}},
      {"offerObject", 0x1001A, [&] { return t.offerObject(heap, 5); }, {dev(), heap, 5}, {}},
      {"reclaimObject", 0x1001B, [&] { return t.reclaimObject(heap, flag); }, {dev(), heap}, {}},
      {"queryObjectResidency", 0x1001C, [&] { return t.queryObjectResidency(heap, w32); }, {dev(), heap}, {}},
      {"setObjectPriority", 0x1001D, [&] { return t.setObjectPriority(heap, 6); }, {dev(), heap, 6}, {}},
      {"trimOffered", 0x1001E, [&] { return t.trimOffered(9); }, {dev(), 9}, {}},
      {"createSparseResource",
       0x1001F,
       [&] {
         // The handle sits inside the returned structure, so that member is what has to be kept
         // for release.
         orq::SparseResource sparse;
         HRESULT hr = t.createSparseResource(plain, sparse);
         keep(sparse.handle);
         EXPECT_EQ(sparse.tileCount, 1u);
         EXPECT_EQ(sparse.packedTiles, 3u);
         return hr;
       },
       {dev()},
       bytesOf(plain, 816)},
      {"updateSparseMappings",
       0x10020,
       [&] { return t.updateSparseMappings(queue, reserved[0].handle, heap, tileTable.data(), 68); },
       {queue, reserved[0].handle, heap},
       tileTable},
      {"copySparseMappings",
       0x10021,
       [&] { return t.copySparseMappings(queue, reserved[1].handle, reserved[0].handle, tileCopy); },
       {queue, reserved[1].handle, reserved[0].handle},
       bytesOf(tileCopy)},
      {"queryLinearTextureLayout",
       0x10024,
       [&] {
         orq::LinearTextureLayout layout;
         HRESULT hr = t.queryLinearTextureLayout(plain, layout, 11, 12);
         EXPECT_EQ(layout.totalSize, 1024u);
         return hr;
       },
       {dev(), 11, 12},
       bytesOf(plain, 816)},
      {"createLinearTexture",
       0x10025,
       [&] {
         orq::LinearTextureLayout layout{};
         // The row pitch is an input here, and the same structure brings back the result. Four
         // rows of 512 bytes give the 2048 expected below; the default pitch of 256 would give
         // 1024.
         layout.rowPitch = 512;
         HRESULT hr = t.createLinearTexture(dev(), 13, plain, u, layout);
         keep(u);
         EXPECT_EQ(layout.totalSize, 2048u) << "the host honours the row-pitch override";
         return hr;
       },
       {dev(), 13, 512, 0},
       bytesOf(plain, 816)},
      {"queryVideoCodec",
       0x1002C,
       [&] {
         std::uint64_t supportedBits = 0, third = 0;
         HRESULT hr = t.queryVideoCodec(codecDescription, flag, 0x4001, &supportedBits, nullptr, 0, &third);
         EXPECT_TRUE(flag);
         EXPECT_EQ(third, 7u);
         return hr;
       },
       {dev(), 6, 1},
       bytesOf(codecDescription)},
      {"submitVideoCodec",
       0x1002E,
       [&] { return t.submitVideoCodec(codec, packet, u, 8); },
       {codec, 8},
       bytesOf(packet)},
      {"pollVideoCodec",
       0x1002F,
       [&] {
         orq::VideoCodecReceipt receipt;
         // Here u holds the number written by the submitVideoCodec row just before, so the two
         // rows must stay together in this order. A submission number of 0 would be refused before
         // sending.
         return t.pollVideoCodec(codec, u, receipt);
       },
       {codec, kAny},
       {}},
      {"drainVideoCodec", 0x10030, [&] { return t.drainVideoCodec(codec, v); }, {codec}, {}},
      {"importVideoBuffer",
       0x10031,
       [&] {
         // The braces build the two-word source handle; both words appear as separate arguments
         // after the device.
         HRESULT hr = t.importVideoBuffer({21, 22}, u);
         keep(u);
         return hr;
       },
       {dev(), 21, 22},
       {}},
  };
  for (const Row& row : rows) {
    // Clearing the log for each row lets the count below mean one call made by this row, without
    // the calls from the setup or from earlier rows.
    host->clearLog();
    // A failed row ends the test, because later rows may depend on what it wrote.
    ASSERT_EQ(row.call(), S_OK) << row.name;
    const auto calls = host->calls(row.operation);
    ASSERT_EQ(calls.size(), 1u) << row.name;
    for (std::size_t i = 0; i < 8; ++i) {
      // All eight argument words are compared. Those past the end of the row's list must be 0, so
      // stray values in unused words are caught as well.
      const std::uint64_t expected = i < row.args.size() ? row.args[i] : 0;
      if (expected != kAny) {
        EXPECT_EQ(calls[0].args[i], expected) << row.name << " argument " << i;
      }
    }
    EXPECT_EQ(calls[0].request, row.request) << row.name;
  }

  // A cached prebuild answer makes no call.
  host->clearLog();
  orq::RaytracingPrebuildWire answer;
  EXPECT_EQ(t.queryRaytracingPrebuild(prebuild.data(), 24, answer), S_OK);
  EXPECT_TRUE(host->calls(0x10028).empty());

  EXPECT_EQ(t.releaseMappedBuffer(heapMemory), S_OK);
  EXPECT_EQ(t.releaseMappedBuffer(queueCompletion), S_OK);
  // Reverse order releases dependent objects first: pipelines go before the shader and root
  // signature they name, and placed resources before the heap made at the very start.
  for (auto it = made.rbegin(); it != made.rend(); ++it) EXPECT_EQ(t.release(*it), S_OK);
}

// Uses two transports: t has the optional capabilities and is given bad arguments, while p lacks
// them and is given calls that need them. The log shows whether a call got as far as the host.
TEST_F(WireCallTest, RefusalsBeforeSending) {
  orq::GpuPvTransport& t = *transport;
  // A second transport lacking every optional capability.
  host->setCapabilities(orq::kRequiredCapabilitiesA, orq::kRequiredCapabilitiesB);
  // Opened after the host's words were lowered. The first transport took its words at its own open
  // in SetUp, so it keeps the optional features.
  orq::GpuPvTransport plainHost;
  ASSERT_EQ(plainHost.open(), S_OK);
  orq::GpuPvTransport& p = plainHost;

  const orq::TextureDescription feedback = texture(190);
  D3D12_SAMPLER_DESC sampler{};
  orq::GraphicsPipelineDescription pipeline{};
  orq::ShaderOutputWire output{};
  orq::RasterReplayWire replay{};
  orq::ViewInstancedPipelineWire instanced{};
  const std::uint64_t handles[5] = {1, 2, 3, 4, 5};
  // One byte more than 4 MiB, enough to back the typed-view row just above its limit. The
  // state-object row claims 0x10000001 bytes, far more than this holds, so its size must be
  // refused before the data is read.
  std::vector<std::uint8_t> big(0x400001);
  std::uint64_t u = 0, v = 0, primary[3];
  std::uint32_t w = 0, x = 0;
  orq::SparseResource sparse;
  orq::LinearTextureLayout layout{};
  orq::RaytracingPrebuildWire prebuild;
  orq::MappedBuffer mapped{};
  bool flag = false;
  orq::VideoCodecDescription codec{};
  orq::VideoCodecReceipt receipt;
  // Builds an otherwise empty pipeline description, so that its flags are the one reason for a
  // refusal.
  auto withFlags = [&](std::uint32_t flags) {
    orq::GraphicsPipelineDescription d{};
    d.flags = flags;
    return d;
  };
  const orq::GraphicsPipelineDescription flags10 = withFlags(0x10), flags40000 = withFlags(0x40000);
  orq::GpuPvTransport::InlineRecording noStream{0, nullptr};

  // The expected code is part of the contract. A missing capability usually gives
  // DXGI_ERROR_UNSUPPORTED, but patch handles, tessellation stages and dedicated buffers give
  // E_INVALIDARG. An empty residency list is a success, and too many inline entries give S_FALSE,
  // which is not a failure code.
  struct Row {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT expected;
  };
  const std::vector<Row> rows = {
      {"sampler kind without bit 10",
       [&] { return p.createSampler(sampler, 1, primary, nullptr, nullptr, nullptr); },
       DXGI_ERROR_UNSUPPORTED},
      {"sampler kind 4", [&] { return t.createSampler(sampler, 4, primary, nullptr, nullptr, nullptr); },
       E_INVALIDARG},
      {"feedback texture without bit 21", [&] { return p.createTexture(feedback, u); },
       DXGI_ERROR_UNSUPPORTED},
      {"feedback allocation query without bit 21", [&] { return p.queryAllocation(feedback, 0, u, v); },
       DXGI_ERROR_UNSUPPORTED},
      {"feedback placed texture without bit 21",
       [&] { return p.createPlacedTexture(1, 0, feedback, u, &w, &x); }, DXGI_ERROR_UNSUPPORTED},
      {"feedback sparse resource without bit 21", [&] { return p.createSparseResource(feedback, sparse); },
       DXGI_ERROR_UNSUPPORTED},
      {"feedback linear layout without bit 21",
       [&] { return p.queryLinearTextureLayout(feedback, layout, 0, 0); }, DXGI_ERROR_UNSUPPORTED},
      {"heap page option without the flag", [&] { return t.createHeap(4096, false, u, 4096, nullptr); },
       E_INVALIDARG},
      {"heap page option not 4096", [&] { return t.createHeap(4096, true, u, 8192, nullptr); }, E_INVALIDARG},
      {"heap page option without its capabilities",
       [&] { return t.createHeap(4096, true, u, 4096, nullptr); }, E_INVALIDARG},
      {"state object without a blob", [&] { return t.createStateObject(nullptr, 16, u, 0); }, E_INVALIDARG},
      {"state object above 256 MiB", [&] { return t.createStateObject(big.data(), 0x10000001, u, 0); },
       E_INVALIDARG},
      {"residency of nothing", [&] { return t.setResidency(true, 0, nullptr); }, S_OK},
      {"residency above the count limit", [&] { return t.setResidency(true, 0x80001, handles); },
       E_INVALIDARG},
      {"residency without a list", [&] { return t.setResidency(true, 2, nullptr); }, E_INVALIDARG},
      {"patch variant without a pipeline", [&] { return t.setGraphicsPatchVariant(0, 1, 3, nullptr, 0); },
       E_INVALIDARG},
      {"patch variant with 0 control points", [&] { return t.setGraphicsPatchVariant(1, 1, 0, nullptr, 0); },
       E_INVALIDARG},
      {"patch variant with 33 control points",
       [&] { return t.setGraphicsPatchVariant(1, 1, 33, nullptr, 0); }, E_INVALIDARG},
      {"patch variant naming neither", [&] { return t.setGraphicsPatchVariant(1, 0, 3, nullptr, 0); },
       E_INVALIDARG},
      {"patch variant naming both", [&] { return t.setGraphicsPatchVariant(1, 1, 3, handles, 2); },
       E_INVALIDARG},
      {"patch variant with five handles", [&] { return t.setGraphicsPatchVariant(1, 0, 3, handles, 5); },
       E_INVALIDARG},
      {"patch variant handles without bit 11", [&] { return p.setGraphicsPatchVariant(1, 0, 3, handles, 2); },
       E_INVALIDARG},
      {"pipeline replay without extra stage",
       [&] { return t.createGraphicsPipeline(pipeline, u, 0, 0, nullptr, 0, 0, nullptr, 1, 0, 0); },
       E_INVALIDARG},
      {"pipeline extra stage without output",
       [&] { return t.createGraphicsPipeline(pipeline, u, 0, 5, nullptr, 0, 0, nullptr, 0, 0, 0); },
       E_INVALIDARG},
      {"pipeline second stage without first",
       [&] { return t.createGraphicsPipeline(pipeline, u, 0, 0, &output, 5, 0, nullptr, 0, 0, 0); },
       E_INVALIDARG},
      {"pipeline tessellation without bit 9",
       [&] { return p.createGraphicsPipeline(pipeline, u, 0, 0, nullptr, 0, 0, nullptr, 0, 5, 0); },
       E_INVALIDARG},
      {"pipeline second tessellation stage alone",
       [&] { return t.createGraphicsPipeline(pipeline, u, 0, 0, nullptr, 0, 0, nullptr, 0, 0, 5); },
       E_INVALIDARG},
      {"pipeline flag 0x10 without bit 27",
       [&] { return t.createGraphicsPipeline(flags10, u, 0, 0, nullptr, 0, 0, nullptr, 0, 0, 0); },
       DXGI_ERROR_UNSUPPORTED},
      {"pipeline replay record without its flag",
       [&] { return t.createGraphicsPipeline(pipeline, u, 0, 0, nullptr, 0, 0, &replay, 0, 0, 0); },
       DXGI_ERROR_UNSUPPORTED},
      {"pipeline replay flag without its record",
       [&] { return t.createGraphicsPipeline(flags40000, u, 0, 0, nullptr, 0, 0, nullptr, 0, 0, 0); },
       DXGI_ERROR_UNSUPPORTED},
      {"view instancing without bit 11",
       [&] {
         // These rows share one description by reference, and what a row changes stays in place
         // for the next. Their order therefore matters, and moving one means setting its fields
         // again.
         instanced.viewInstancing.viewCount = 1;
         return p.createViewInstancedPipeline(instanced, u);
       },
       DXGI_ERROR_UNSUPPORTED},
      {"view instancing with no entries",
       [&] {
         // Runs on the transport that has bit 11, so the count of 0 is what gets refused, not the
         // capability.
         instanced.viewInstancing.viewCount = 0;
         return t.createViewInstancedPipeline(instanced, u);
       },
       E_INVALIDARG},
      {"view instancing with five entries",
       [&] {
         instanced.viewInstancing.viewCount = 5;
         return t.createViewInstancedPipeline(instanced, u);
       },
       E_INVALIDARG},
      {"view instancing flag 2",
       [&] {
         instanced.viewInstancing.viewCount = 1;
         // The count is valid here, which leaves the flag as the sole cause of the refusal.
         instanced.viewInstancing.flags = 2;
         return t.createViewInstancedPipeline(instanced, u);
       },
       E_INVALIDARG},
      {"view instancing entry beyond the count",
       [&] {
         // Clears the flag left by the row before, which would otherwise cause the refusal by
         // itself. The count is still 1, so entry 3 lies outside it.
         instanced.viewInstancing.flags = 0;
         instanced.viewInstancing.locations[3].viewport = 1;
         return t.createViewInstancedPipeline(instanced, u);
       },
       E_INVALIDARG},
      {"typed views of no bytes", [&] { return t.publishTypedViewRanges(big.data(), 0); }, E_INVALIDARG},
      {"typed views above 4 MiB", [&] { return t.publishTypedViewRanges(big.data(), 0x400001); },
       E_INVALIDARG},
      {"typed views without a table", [&] { return t.publishTypedViewRanges(nullptr, 16); }, E_INVALIDARG},
      {"codec data above 64 KiB",
       [&] { return t.queryVideoCodec(codec, flag, 0, nullptr, big.data(), 0x10001, nullptr); },
       E_INVALIDARG},
      {"codec data missing",
       [&] { return t.openVideoCodec(codec, nullptr, 4, u, nullptr, orq::VideoPacketMode(1), 0); },
       E_INVALIDARG},
      {"poll of submission 0", [&] { return t.pollVideoCodec(1, 0, receipt); }, E_INVALIDARG},
      {"video import of handle 0",
       [&] {
         return t.importVideoBuffer({0, 1}, u);
       },
       E_INVALIDARG},
      {"execute above the count limit", [&] { return t.execute(1, handles, 0x80001, u); }, E_INVALIDARG},
      {"execute without a list", [&] { return t.execute(1, nullptr, 2, u); }, E_INVALIDARG},
      {"inline above the count limit", [&] { return t.executeInline(1, &noStream, 0x40001, u); }, S_FALSE},
      {"inline entry without a stream", [&] { return t.executeInline(1, &noStream, 1, u); }, E_INVALIDARG},
      {"mapped buffer of 0 bytes", [&] { return t.createMappedBuffer(0, mapped); }, E_INVALIDARG},
      {"mapped buffer dedicated but not visible",
       [&] { return t.createMappedBuffer(16, mapped, false, true); }, E_INVALIDARG},
      {"mapped buffer isolated but not visible",
       [&] { return t.createMappedBuffer(16, mapped, false, false, true); }, E_INVALIDARG},
      {"mapped buffer dedicated without bit 40", [&] { return p.createMappedBuffer(16, mapped, true, true); },
       E_INVALIDARG},
      {"runtime-mapped import",
       [&] { return t.importRuntimeMappedBuffer(OrqStandardSurface{}, 16, big.data(), mapped); },
       E_INVALIDARG},
      {"prebuild of 15 bytes", [&] { return t.queryRaytracingPrebuild(big.data(), 15, prebuild); },
       E_INVALIDARG},
  };
  // Taken after both transports have opened, so that their own calls to the host are not counted
  // against the refusals.
  const std::size_t before = host->log().size();
  for (const Row& row : rows) EXPECT_EQ(row.call(), row.expected) << row.name;
  EXPECT_EQ(host->log().size(), before) << "no refusal reaches the host";
}

TEST_F(WireCallTest, CreatingCallsRefuseAHandleOfZero) {
  orq::GpuPvTransport& t = *transport;
  // Both outputs start at 1, so finding 0 afterwards proves that the call cleared them.
  std::uint64_t handle = 1, second = 1;
  // The reply has handle 0 but a plausible 5 in the second word. That 5 must not reach the caller,
  // since the reply as a whole is refused.
  host->answerWords(0x10002, {0, 5});
  EXPECT_EQ(t.createBuffer(16, orq::BufferStorage(0), handle, second), E_UNEXPECTED);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(second, 0u) << "outputs stay cleared on failure";
  std::uint64_t queue = 0;
  orq::MappedBuffer completion{};
  orq::SparseResource reserved{};
  ASSERT_EQ(t.createQueue(queue, completion), S_OK);
  ASSERT_EQ(t.createSparseResource(texture(28), reserved), S_OK);
  // A zeroed header of 16 bytes is a table with no regions and no ranges, and its queue and
  // resource are real, so the zero in the scripted reply is the sole cause of the failure.
  const std::uint8_t noRegions[16] = {};
  host->answerWords(0x10020, {0});
  EXPECT_EQ(t.updateSparseMappings(queue, reserved.handle, 0, noRegions, sizeof noRegions), E_UNEXPECTED);
  // The completion buffer is released by hand, while the queue and the reserved resource are left
  // to go with the device at the end.
  EXPECT_EQ(t.releaseMappedBuffer(completion), S_OK);
  // A failing host passes its HRESULT and, for codecs, its error detail.
  orq::sim::HostService::ScriptedFailure failure{E_NOTIMPL};
  // The cast through 32 bits keeps the upper half of the word zero: -42 becomes 0xFFFFFFD6. The
  // transport must read it back as a signed 32-bit number to give -42.
  failure.words[0] = std::uint64_t(std::uint32_t(-42));
  host->failOperation(0x1002D, failure);
  std::int32_t detail = 0;
  // A null data pointer is accepted together with length 0, so the call reaches the host; with
  // length 4 it is refused before sending.
  EXPECT_EQ(
      t.openVideoCodec(orq::VideoCodecDescription{}, nullptr, 0, handle, &detail, orq::VideoPacketMode(1), 0),
      E_NOTIMPL);
  EXPECT_EQ(detail, -42);
  // The buffer the host made under the broken answer goes with the device.
  EXPECT_EQ(t.release(dev()), S_OK);
}

// Checks the layout arithmetic by itself, with no host or transport. Each row gives a texture and
// its planes, and expects either a refusal or the total size together with the place of one
// subresource.
TEST(LinearTexture, Layouts) {
  struct Case {
    const char* name;
    std::uint64_t width;
    std::uint32_t height;
    std::uint16_t depthOrArray, mips;
    std::uint32_t dimension;
    orq::LinearTextureLayout layout;
    // Counts from 0 through mips, array slices or planes, as the rows show. The value 0xFFFFFFFF
    // asks for the total alone and leaves the subresource fields at 0.
    std::uint32_t subresource;
    bool ok;
    std::uint64_t total, offset, rowPitch, slicePitch;
  };
  // A plane lists its row alignment, block width and height, bytes per block and subsampling. Four
  // rgba pixels take 16 bytes, rounded up to 256, and four rows make 1024. For 16x16, luma takes
  // 256 * 16 = 4096; 0x11 halves both sides of chroma, so 8 rows of 256 make 2048.
  const orq::LinearTexturePlane rgba{256, 1, 1, 4, 0}, luma{256, 1, 1, 1, 0}, chroma{256, 1, 1, 2, 0x11};
  // Blocks of 4x4 pixels and 16 bytes serve the wrap case: adding 3 to a width of ~0ull wraps to
  // 2, and 2 / 4 is 0 blocks.
  const orq::LinearTexturePlane block{256, 4, 4, 16, 0};
  // A mip count of 0 asks for the full chain: 8x8 has mips of 8, 4, 2 and 1 rows, each row padded
  // to 256 bytes, so the second mip starts at 2048. A row pitch override is accepted for a single
  // mip, and 128 is refused as less than the 256 needed.
  const Case cases[] = {
      {"4x4 one mip", 4, 4, 1, 1, 3, {0, {rgba, {}}, 0, 0}, 0, true, 1024, 0, 256, 1024},
      {"row pitch override", 4, 4, 1, 1, 3, {0, {rgba, {}}, 512, 0}, 0, true, 2048, 0, 512, 2048},
      {"override below the minimum", 4, 4, 1, 1, 3, {0, {rgba, {}}, 128, 0}, 0, false, 0, 0, 0, 0},
      {"override with mips", 4, 4, 1, 2, 3, {0, {rgba, {}}, 512, 0}, 0, false, 0, 0, 0, 0},
      {"full chain, second mip",
       8,
       8,
       1,
       0,
       3,
       {0, {rgba, {}}, 0, 0},
       1,
       true,
       2048 + 1024 + 512 + 256,
       2048,
       256,
       1024},
      {"array slice 1", 4, 4, 2, 1, 3, {0, {rgba, {}}, 0, 0}, 1, true, 2048, 1024, 256, 1024},
      {"three-dimensional", 4, 4, 4, 1, 4, {0, {rgba, {}}, 0, 0}, 0, true, 4096, 0, 256, 1024},
      {"second plane", 16, 16, 1, 1, 3, {0, {luma, chroma}, 0, 0}, 1, true, 4096 + 2048, 4096, 256, 2048},
      {"total only", 4, 4, 1, 1, 3, {0, {rgba, {}}, 0, 0}, 0xFFFFFFFF, true, 1024, 0, 0, 0},
      {"subresource past the end", 4, 4, 1, 1, 3, {0, {rgba, {}}, 0, 0}, 1, false, 1024, 0, 0, 0},
      {"no plane", 4, 4, 1, 1, 3, {0, {{}, {}}, 0, 0}, 0, false, 0, 0, 0, 0},
      {"alignment not a power of two",
       4,
       4,
       1,
       1,
       3,
       {0, {{96, 1, 1, 4, 0}, {}}, 0, 0},
       0,
       false,
       0,
       0,
       0,
       0},
      {"size overflows", ~0ull >> 1, 0xFFFFFFFF, 1, 1, 3, {0, {rgba, {}}, 0, 0}, 0, false, 0, 0, 0, 0},
      {"zero width", 0, 4, 1, 1, 3, {0, {rgba, {}}, 0, 0}, 0, false, 0, 0, 0, 0},
      // Rounding the widest width up to whole blocks must not wrap to a row of
      // no blocks, which the row pitch would then pass as wide enough.
      {"block count of the widest width", ~0ull, 4, 1, 1, 3, {0, {block, {}}, 4096, 0}, 0, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The helper's defaults for depth, mips and dimension are replaced below; width and height go
    // in directly, including the huge values of the overflow rows.
    orq::TextureDescription d = texture(28, c.width, c.height);
    d.depthOrArraySize = c.depthOrArray;
    d.mipLevels = c.mips;
    d.dimension = c.dimension;
    orq::LinearSubresourceLayout sub;
    std::uint64_t total = 0;
    EXPECT_EQ(orq::describeLinearTexture(d, c.layout, c.subresource, sub, total), c.ok) << c.name;
    // Refused rows end here, so their size columns are not compared, such as the 1024 given for
    // the subresource past the end.
    if (!c.ok) continue;
    EXPECT_EQ(total, c.total) << c.name;
    EXPECT_EQ(sub.offset, c.offset) << c.name;
    EXPECT_EQ(sub.rowPitch, c.rowPitch) << c.name;
    EXPECT_EQ(sub.slicePitch, c.slicePitch) << c.name;
  }
}

}  // namespace
