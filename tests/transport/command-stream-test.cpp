// Recording: the bytes of every typed encoder, the chunk rules, and the
// walker that the host model reads recordings with.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include "driver/transport/command-stream.h"

namespace {

using orq::CommandStream;

// Flattens the recording into 64-bit words, taking just the used bytes of each chunk, so the empty
// tail a chunk may keep doesn't show up in a comparison. The word count is used / 8 while the copy
// moves used bytes, so this relies on used being a multiple of 8.
std::vector<std::uint64_t> words(const CommandStream& stream) {
  std::vector<std::uint64_t> out;
  for (const CommandStream::Chunk& chunk : stream.chunks()) {
    const std::size_t n = chunk.used / 8;
    const std::size_t at = out.size();
    // The vector must grow before the copy, since memcpy writes straight into its storage. A chunk
    // with 40 used bytes adds 5 words starting at index at.
    out.resize(at + n);
    std::memcpy(out.data() + at, chunk.data, chunk.used);
  }
  return out;
}

// Expected headers come from the same commandHeader the driver header declares, so the golden rows
// pin each record's opcode and size but not how the two are packed into a word.
constexpr std::uint64_t h(std::uint8_t opcode, std::uint64_t size) {
  return orq::commandHeader(opcode, size);
}
// Gives the word that two neighbouring 32-bit fields form in little-endian memory, the first field
// being the low half: pair(36, 2) is 0x0000000200000024. The cast has to come before the shift,
// because shifting a 32-bit value by 32 is undefined.
constexpr std::uint64_t pair(std::uint32_t low, std::uint32_t high) {
  return low | (std::uint64_t(high) << 32);
}
// Copies the float's bit pattern instead of converting its value, so 0.25f gives 0x3E800000 and
// not 0.
std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// One row of the encoder table. The encode member is a std::function because some rows capture the
// local structs and the heap array by reference; those locals have to outlive the loop that runs
// the rows.
struct Golden {
  const char* name;
  std::function<void(CommandStream&)> encode;
  std::vector<std::uint64_t> expected;
};

TEST(CommandStream, EncodersWriteTheirRecordsExactly) {
  // The leading ~0ull is a deliberately wrong header. The expected record starts with h(0x59, 48),
  // so the encoder has to put its own header there and not pass on the caller's. The same trick is
  // used for the GDeflate and ray dispatch structs.
  orq::BarrierCommand barrier{~0ull, 0x11, 3, 4, 5, 6, 7, 8, 0xFFFFFFFF, 9};
  orq::GDeflateCommand gdeflate{~0ull, 1, 2, 3, 4, 5, 6, 7, 8};
  orq::RaytracingDispatchCommand rays{};
  rays.header = ~0ull;
  rays.rayGeneration = {0x100, 0x20};
  rays.miss = {0x200, 0x40, 0x20};
  rays.hitGroup = {0x300, 0x60, 0x20};
  rays.callable = {0x400, 0x80, 0x20};
  rays.width = 640;
  rays.height = 480;
  rays.depth = 1;
  const std::uint64_t heaps[2] = {0xAA, 0xBB};
  // Sizes include the 8-byte header and are padded to whole words: Dispatch has 12 bytes of
  // arguments, so its record is 24 bytes and the last half word must be zero. A signed argument
  // keeps its two's complement bits, so -3 appears as 0xFFFFFFFD. Some encoders choose the opcode
  // from their arguments: equal stencil references use the single-value record 0x56 and differing
  // ones use 0xC9, and the flag on CopyBufferRegion changes 0x46 to 0xD3. Descriptor heaps take 16
  // bytes plus 8 for each heap, and a count of 0 accepts a null array.
  const std::vector<Golden> table = {
      {"ClearState", [](CommandStream& s) { s.ClearState(0x1234); }, {h(0x43, 16), 0x1234}},
      {"Dispatch", [](CommandStream& s) { s.Dispatch(1, 2, 3); }, {h(0x4B, 24), pair(1, 2), pair(3, 0)}},
      {"DispatchMesh",
       [](CommandStream& s) { s.DispatchMesh(4, 5, 6); },
       {h(0x82, 24), pair(4, 5), pair(6, 0)}},
      {"DrawIndexedInstanced",
       [](CommandStream& s) { s.DrawIndexedInstanced(36, 2, 6, -3, 1); },
       {h(0x4C, 32), pair(36, 2), pair(6, 0xFFFFFFFD), pair(1, 0)}},
      {"DrawInstanced",
       [](CommandStream& s) { s.DrawInstanced(3, 1, 7, 9); },
       {h(0x4D, 24), pair(3, 1), pair(7, 9)}},
      {"CopyBufferRegion",
       [](CommandStream& s) { s.CopyBufferRegion(1, 2, 3, 4, 5); },
       {h(0x46, 48), 1, 2, 3, 4, 5}},
      {"CopyBufferRegion flagged",
       [](CommandStream& s) { s.CopyBufferRegion(1, 2, 3, 4, 5, true); },
       {h(0xD3, 48), 1, 2, 3, 4, 5}},
      {"CopyResource",
       [](CommandStream& s) { s.CopyResource(7, 8, 9, 10); },
       {h(0x47, 32), 7, 8, pair(9, 10)}},
      {"IASetPrimitiveTopology",
       [](CommandStream& s) { s.IASetPrimitiveTopology(4); },
       {h(0x52, 16), pair(4, 0)}},
      {"OMSetStencilRef", [](CommandStream& s) { s.OMSetStencilRef(0x80); }, {h(0x56, 16), pair(0x80, 0)}},
      {"OMSetStencilRefs equal",
       [](CommandStream& s) { s.OMSetStencilRefs(5, 5); },
       {h(0x56, 16), pair(5, 0)}},
      {"OMSetStencilRefs apart",
       [](CommandStream& s) { s.OMSetStencilRefs(5, 6); },
       {h(0xC9, 16), pair(5, 6)}},
      {"ResourceBarrier",
       [&](CommandStream& s) { s.ResourceBarrier(barrier); },
       {h(0x59, 48), 0x11, pair(3, 4), pair(5, 6), pair(7, 8), pair(0xFFFFFFFF, 9)}},
      {"SetComputeRoot32BitConstant",
       [](CommandStream& s) { s.SetComputeRoot32BitConstant(2, 0xDEAD, 5); },
       {h(0x5C, 24), pair(2, 0xDEAD), pair(5, 0)}},
      {"SetComputeRootConstantBufferView",
       [](CommandStream& s) { s.SetComputeRootConstantBufferView(1, 0xF000); },
       {h(0x5E, 24), pair(1, 0), 0xF000}},
      {"SetComputeRootDescriptorTable",
       [](CommandStream& s) { s.SetComputeRootDescriptorTable(3, 0xE000); },
       {h(0x5F, 24), pair(3, 0), 0xE000}},
      {"SetComputeRootShaderResourceView",
       [](CommandStream& s) { s.SetComputeRootShaderResourceView(4, 0xD000); },
       {h(0x60, 24), pair(4, 0), 0xD000}},
      {"SetComputeRootSignature",
       [](CommandStream& s) { s.SetComputeRootSignature(0x77); },
       {h(0x61, 16), 0x77}},
      {"SetComputeRootUnorderedAccessView",
       [](CommandStream& s) { s.SetComputeRootUnorderedAccessView(5, 0xC000); },
       {h(0x62, 24), pair(5, 0), 0xC000}},
      {"SetDescriptorHeaps",
       [&](CommandStream& s) { s.SetDescriptorHeaps(2, heaps); },
       {h(0x63, 32), pair(2, 0), 0xAA, 0xBB}},
      {"SetDescriptorHeaps empty",
       [](CommandStream& s) { s.SetDescriptorHeaps(0, nullptr); },
       {h(0x63, 16), 0}},
      {"SetGraphicsRoot32BitConstant",
       [](CommandStream& s) { s.SetGraphicsRoot32BitConstant(1, 2, 3); },
       {h(0x64, 24), pair(1, 2), pair(3, 0)}},
      {"SetGraphicsRootConstantBufferView",
       [](CommandStream& s) { s.SetGraphicsRootConstantBufferView(6, 0xB000); },
       {h(0x66, 24), pair(6, 0), 0xB000}},
      {"SetGraphicsRootDescriptorTable",
       [](CommandStream& s) { s.SetGraphicsRootDescriptorTable(7, 0xA000); },
       {h(0x67, 24), pair(7, 0), 0xA000}},
      {"SetGraphicsRootShaderResourceView",
       [](CommandStream& s) { s.SetGraphicsRootShaderResourceView(8, 0x9000); },
       {h(0x68, 24), pair(8, 0), 0x9000}},
      {"SetGraphicsRootSignature",
       [](CommandStream& s) { s.SetGraphicsRootSignature(0x66); },
       {h(0x69, 16), 0x66}},
      {"SetGraphicsRootUnorderedAccessView",
       [](CommandStream& s) { s.SetGraphicsRootUnorderedAccessView(9, 0x8000); },
       {h(0x6A, 24), pair(9, 0), 0x8000}},
      {"SetPipelineState", [](CommandStream& s) { s.SetPipelineState(0x55); }, {h(0x6C, 16), 0x55}},
      {"OMSetDepthBounds",
       [](CommandStream& s) { s.OMSetDepthBounds(0.25f, 0.75f); },
       {h(0x71, 16), pair(bits(0.25f), bits(0.75f))}},
      {"SetViewInstanceMask",
       [](CommandStream& s) { s.SetViewInstanceMask(0xF); },
       {h(0x74, 16), pair(0xF, 0)}},
      {"DispatchRays",
       [&](CommandStream& s) { s.DispatchRays(rays); },
       {h(0x7A, 112), 0x100, 0x20, 0x200, 0x40, 0x20, 0x300, 0x60, 0x20, 0x400, 0x80, 0x20, pair(640, 480),
        pair(1, 0)}},
      {"SetPipelineState1", [](CommandStream& s) { s.SetPipelineState1(0x44); }, {h(0x7F, 16), 0x44}},
      {"ClearRootArguments", [](CommandStream& s) { s.ClearRootArguments(); }, {h(0xC8, 16), 0}},
      {"RSSetDepthBias",
       [](CommandStream& s) { s.RSSetDepthBias(1.5f, -2.0f, 0.5f); },
       {h(0xCA, 24), pair(bits(1.5f), bits(-2.0f)), pair(bits(0.5f), 0)}},
      {"IASetIndexStripCut",
       [](CommandStream& s) { s.IASetIndexStripCut(0xFFFF); },
       {h(0xCB, 16), pair(0xFFFF, 0)}},
      {"GDeflate", [&](CommandStream& s) { s.GDeflate(gdeflate); }, {h(0xCC, 72), 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Golden& row : table) {
    CommandStream stream;
    // Dirty the chunk first: encoders must write every byte themselves.
    std::memset(stream.reserveBytes(4096), 0xCD, 4096);
    // Reset keeps the first 4 MiB chunk with its old contents, so the record lands on the 0xCD
    // bytes. Padding that an encoder forgot to write would read 0xCDCDCDCD instead of 0.
    stream.reset();
    row.encode(stream);
    EXPECT_EQ(words(stream), row.expected) << row.name;
    // Every typed record is one the host's walker accepts with its own size.
    const auto walked = orq::walkCommands(stream, [&](const orq::CommandRecordView& r) {
      // A result of 0 is accepted for opcodes without one fixed size, as a descriptor heap record
      // needs: it is 32 bytes in one row and 16 in another.
      const std::uint64_t fixed = orq::fixedCommandSize(r.opcode);
      EXPECT_TRUE(fixed == 0 || fixed == r.size) << row.name;
      return true;
    });
    EXPECT_EQ(walked.status, orq::CommandWalkStatus::kComplete) << row.name;
    // A count of one also catches an encoder whose words are split into several records that each
    // look valid.
    EXPECT_EQ(walked.records, 1u) << row.name;
  }
}

TEST(CommandStream, RecordsNeverStraddleChunks) {
  CommandStream stream;
  // Only the fill level matters here. The reserved bytes are not given a header, so this stream
  // must not be walked.
  stream.reserveBytes(CommandStream::kChunkGranule - 16);
  stream.Dispatch(1, 1, 1);  // 24 bytes with 16 left: a new chunk, the 16 bytes stay empty
  ASSERT_EQ(stream.chunks().size(), 2u);
  // The used count stays at what was really reserved. Readers go by it, which is how they skip the
  // 16-byte gap without any filler record.
  EXPECT_EQ(stream.chunks()[0].used, CommandStream::kChunkGranule - 16);
  EXPECT_EQ(stream.chunks()[1].used, 24u);
  EXPECT_EQ(stream.chunks()[1].capacity, CommandStream::kChunkGranule);

  stream.reserveBytes(5 << 20);  // a 5 MiB record gets an 8 MiB chunk of its own
  ASSERT_EQ(stream.chunks().size(), 3u);
  // Capacity grows in whole granules: 5 MiB doesn't fit in one 4 MiB granule, so it is rounded up
  // to two.
  EXPECT_EQ(stream.chunks()[2].capacity, 8u << 20);

  stream.reset();  // the first 4 MiB chunk is kept, empty
  ASSERT_EQ(stream.chunks().size(), 1u);
  EXPECT_EQ(stream.chunks()[0].used, 0u);
  EXPECT_EQ(stream.chunks()[0].capacity, CommandStream::kChunkGranule);

  CommandStream big;
  big.reserveBytes(5 << 20);
  big.reset();  // a first chunk larger than 4 MiB is not kept
  EXPECT_TRUE(big.chunks().empty());

  // This is the smallest size whose rounding overflows: adding 0x3FFFFF, one less than the
  // granule, to 0xFFFFFFFFFFC00001 gives 2^64, which wraps to 0. The request has to be refused
  // before such a capacity is used.
  EXPECT_THROW(stream.reserveBytes(0xFFFFFFFFFFC00001ull), std::length_error);
}

TEST(CommandStream, AppendCopiesWholeChunksAndRefusesItself) {
  CommandStream bundle, list;
  bundle.SetPipelineState(1);
  bundle.DrawInstanced(3, 1, 0, 0);
  list.ClearState(9);
  list.append(bundle);
  // The appended records follow the list's own 16 bytes in their original order, with headers
  // unchanged.
  EXPECT_EQ(words(list),
            (std::vector<std::uint64_t>{h(0x43, 16), 9, h(0x6C, 16), 1, h(0x4D, 24), pair(3, 1), 0}));
  // Taken as a copy, so the last check can show that the refused append left the list untouched.
  const auto before = words(list);
  try {
    list.append(list);
    FAIL() << "appending a stream to itself must throw";
  } catch (const std::length_error& e) {
    // The size overflow in reserveBytes throws the same exception type, so the message is what
    // shows that the self-append check itself fired.
    EXPECT_STREQ(e.what(), "recursive bundle");
  }
  EXPECT_EQ(words(list), before);
}

// Feeds hand-made words to the walker. The offset it reports is where the record it could not
// accept begins, not where the missing bytes would be.
TEST(CommandStream, WalkerRefusesBrokenFraming) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> bytes;
    std::size_t cut;  // bytes removed from the end
    orq::CommandWalkStatus status;
    std::uint64_t offset;
  };
  // A size of zero has to be refused because the walk would not advance. In the row "size past the
  // end" the first record is good, and the second, at 16, claims 24 bytes when only 16 remain. In
  // "trailing bytes" the input is 24 - 4 = 20 bytes, so 4 are left after the first record, too few
  // for a header; that is reported as truncated and not as a bad size.
  const std::vector<Case> cases = {
      {"empty", {}, 0, orq::CommandWalkStatus::kComplete, 0},
      {"size zero", {h(0x43, 0), 0}, 0, orq::CommandWalkStatus::kBadSize, 0},
      {"size below a header", {h(0x43, 4), 0}, 0, orq::CommandWalkStatus::kBadSize, 0},
      {"size not a multiple of 8", {h(0x43, 12), 0}, 0, orq::CommandWalkStatus::kBadSize, 0},
      {"size past the end", {h(0x43, 16), 1, h(0x43, 24), 0}, 0, orq::CommandWalkStatus::kBadSize, 16},
      {"huge size", {h(0x43, 0x00FFFFFFFFFFFFF8ull), 0}, 0, orq::CommandWalkStatus::kBadSize, 0},
      {"trailing bytes", {h(0x43, 16), 1, 0}, 4, orq::CommandWalkStatus::kTruncated, 16},
  };
  for (const Case& c : cases) {
    const std::uint64_t size = c.bytes.size() * 8 - c.cut;
    const auto walked =
        orq::walkCommands(c.bytes.data(), size, [](const orq::CommandRecordView&) { return true; });
    EXPECT_EQ(walked.status, c.status) << c.name;
    EXPECT_EQ(walked.offset, c.offset) << c.name;
  }
}

TEST(CommandStream, RandomRecordingsWalkBackAsEncoded) {
  // The fixed seed makes each run produce the same recording, so a failing index can be
  // reproduced.
  std::mt19937_64 random(7);
  CommandStream stream;
  // Holds the opcode and one identifying value for each record, in encoding order; the walk below
  // is compared with it entry by entry.
  std::vector<std::pair<std::uint8_t, std::uint64_t>> expected;
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t value = random();
    switch (random() % 5) {
      case 0:
        stream.SetPipelineState(value);
        expected.push_back({0x6C, value});
        break;
      case 1:
        stream.SetGraphicsRootDescriptorTable(1, value);
        expected.push_back({0x67, value});
        break;
      case 2:
        stream.DrawIndexedInstanced(std::uint32_t(value), 1, 0, 0, 0);
        // The field is 32 bits wide, so the expected value is cut to its low half just as the
        // argument was.
        expected.push_back({0x4C, std::uint32_t(value)});
        break;
      case 3:
        stream.CopyBufferRegion(value, 0, 0, 0, 0);
        expected.push_back({0x46, value});
        break;
      default: {
        // A large self-written record now and then forces new chunks.
        const std::uint64_t size = 8 * (1 + random() % (1 << 13));
        // Sizes run from 8 to 65536 bytes in steps of 8, which keeps the records that follow
        // aligned to whole words.
        std::uint8_t* p = stream.reserveBytes(size);
        // Reserved memory may hold old bytes, so the record is cleared before its header and value
        // are put in.
        std::memset(p, 0, size);
        const std::uint64_t header = orq::commandHeader(0x75, size);
        std::memcpy(p, &header, 8);
        // An 8-byte record is all header and has no room for the value. Writing it anyway would
        // run past the reservation, so such a record is expected to read back as 0.
        if (size >= 16) std::memcpy(p + 8, &value, 8);
        expected.push_back({0x75, size >= 16 ? value : 0});
      }
    }
  }
  // Makes sure the recording really crossed a chunk boundary; otherwise the walk would prove
  // nothing about several chunks.
  EXPECT_GT(stream.chunks().size(), 1u);
  std::size_t index = 0;
  const auto walked = orq::walkCommands(stream, [&](const orq::CommandRecordView& r) {
    std::uint64_t first = 0;
    // Record 0x67 holds its root index in the word after the header, so its value sits at byte 16;
    // the other kinds keep theirs at byte 8. The size test leaves first at 0 for a record that is
    // only a header.
    if (r.size >= 16) std::memcpy(&first, r.bytes + (r.opcode == 0x67 ? 16 : 8), 8);
    // This word also carries the instance count 1 in its upper half, which must be dropped before
    // comparing.
    if (r.opcode == 0x4C) first = std::uint32_t(first);
    EXPECT_EQ(r.opcode, expected[index].first) << index;
    EXPECT_EQ(first, expected[index].second) << index;
    ++index;
    return true;
  });
  EXPECT_EQ(walked.status, orq::CommandWalkStatus::kComplete);
  EXPECT_EQ(index, expected.size());
  // Offsets count used bytes across chunks, so the gaps at chunk ends are not part of the final
  // offset.
  EXPECT_EQ(walked.offset, stream.usedBytes());
}

}  // namespace
