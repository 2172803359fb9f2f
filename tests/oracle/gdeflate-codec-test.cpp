// The GDeflate reference codec: round trips of every block kind over inputs
// that reach each tile case, random inputs with their seed, and damaged
// streams that end in a status without writing past the output.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "oracle/gdeflate-codec.h"

namespace orq::oracle::gdeflate {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Decodes into an output with guard bytes behind it, which must stay as
// they were.
Status decodeGuarded(const Bytes& stream, std::size_t outputBytes, Bytes& out) {
  // The guard lies past the span handed to the decoder, so an overrun of up to 64 bytes lands in
  // memory this function owns and shows up as a changed byte.
  constexpr std::size_t kGuard = 64;
  Bytes buffer(outputBytes + kGuard, 0xA5);
  std::size_t written = 0;
  const Status status = decompress(stream, std::span(buffer.data(), outputBytes), written);
  EXPECT_LE(written, outputBytes);
  for (std::size_t i = outputBytes; i < buffer.size(); ++i)
    if (buffer[i] != 0xA5) {
      ADD_FAILURE() << "the decoder wrote past its output at " << i;
      break;
    }
  // Callers compare the result with their input, so the guard is cut off first. The bytes are
  // handed over on a failing status too.
  buffer.resize(outputBytes);
  out = std::move(buffer);
  return status;
}

// A wrong stored size would make the decode below meaningless, so it ends the helper. An ASSERT
// returns from this function only; the calling test goes on with its next case.
void expectRoundTrip(const Bytes& data, const EncodeOptions& options) {
  const Bytes stream = compress(data, options);
  std::size_t size = 0;
  ASSERT_TRUE(decompressedSize(stream, size));
  ASSERT_EQ(size, data.size());
  Bytes out;
  ASSERT_EQ(decodeGuarded(stream, data.size(), out), Status::kOk);
  EXPECT_TRUE(out == data) << "the decoded bytes differ";
}

struct Input {
  const char* name;
  Bytes bytes;
};

std::vector<Input> inputs() {
  // 200000 bytes span four tiles of 65536, the last of 3392 bytes. The ten odd bytes sit in the
  // second tile, so a long run has to end and start again inside it.
  Bytes runs(200000, 'x');
  for (std::size_t i = 70000; i < 70010; ++i) runs[i] = 'y';
  Bytes period(3 * kTileBytes / 2);
  // 251 stays below 256, so the bytes repeat exactly every 251 positions. The second tile starts
  // at 65536 % 251 = 25, in the middle of a period.
  for (std::size_t i = 0; i < period.size(); ++i) period[i] = std::uint8_t(i % 251);
  return {
      {"empty", {}},
      {"one byte", {0x42}},
      {"31 bytes, fewer than the lanes", sampleText(31, 1)},
      {"one tile exactly", sampleText(kTileBytes, 2)},
      {"a tile and one byte", sampleText(kTileBytes + 1, 3)},
      {"many tiles with a short last one", sampleText(3 * kTileBytes + 12345, 4)},
      {"incompressible", sampleNoise(2 * kTileBytes + 77, 5)},
      {"long runs", runs},
      {"distances to the window's end", period},
  };
}

TEST(GDeflateCodec, RoundTripsEveryBlockKind) {
  struct Kind {
    const char* name;
    EncodeOptions options;
  };
  const Kind kinds[] = {
      {"stored", {BlockKind::kStored, 0, true}},
      {"fixed", {BlockKind::kFixed, 0, true}},
      {"dynamic", {BlockKind::kDynamic, 0, true}},
      {"dynamic literals only", {BlockKind::kDynamic, 0, false}},
      {"smallest", {BlockKind::kSmallest, 0, true}},
      {"smallest in blocks of 5000 bytes", {BlockKind::kSmallest, 5000, true}},
      {"stored in blocks of 100 bytes", {BlockKind::kStored, 100, true}},
  };
  for (const Input& input : inputs())
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(input.name) + ", " + kind.name);
      expectRoundTrip(input.bytes, kind.options);
    }
}

TEST(GDeflateCodec, TheHeaderAndTileOffsets) {
  const Bytes data = sampleText(2 * kTileBytes + 10, 6);
  const Bytes stream = compress(data, {});
  // Two full tiles and one of 10 bytes need three 4-byte offsets. The check is fatal because the
  // reads below go up to byte 19.
  ASSERT_GE(stream.size(), kHeaderBytes + 12);
  EXPECT_EQ(stream[0], 4);
  EXPECT_EQ(stream[1], 0xFB);
  EXPECT_EQ(stream[2] | stream[3] << 8, 3);
  std::uint32_t word, offsets[3];
  std::memcpy(&word, &stream[4], 4);
  std::memcpy(offsets, &stream[8], 12);
  // The low two bits hold 1 and the size of the last tile starts at bit 2: 10 << 2 | 1 = 41.
  EXPECT_EQ(word, 1u | 10u << 2);
  EXPECT_EQ(offsets[0], 0u);
  EXPECT_LT(offsets[0], offsets[1]);
  EXPECT_LT(offsets[1], offsets[2]);
  // Each tile decodes by itself.
  Bytes tile(10);
  // Offsets count from the end of the offset table, here byte 20: 8 header bytes and three offsets
  // of 4.
  const auto* words = reinterpret_cast<const std::uint32_t*>(stream.data() + 20 + offsets[2]);
  std::vector<std::uint32_t> last(words, words + (stream.size() - 20 - offsets[2]) / 4);
  ASSERT_EQ(decodeTile(last, tile), Status::kOk);
  EXPECT_TRUE(std::equal(tile.begin(), tile.end(), data.end() - 10));

  // A full last tile says 65536.
  const Bytes full = compress(sampleText(kTileBytes, 7), {});
  std::memcpy(&word, &full[4], 4);
  EXPECT_EQ(word, 1u | std::uint32_t(kTileBytes) << 2);
}

TEST(GDeflateCodec, RandomInputs) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 12; ++round) {
    const std::size_t n = random() % (3 * kTileBytes);
    // Mixed data: stretches of noise, text and runs.
    Bytes data;
    // The last piece may run past n by up to 3999 bytes, which the resize cuts off. With n = 0 the
    // loop does not run and the empty input is tested.
    while (data.size() < n) {
      const std::size_t piece = 1 + random() % 4000;
      // Noise, text and runs get about a third each: one in three first, then half of the
      // remaining two thirds.
      const Bytes part = random() % 3 == 0   ? sampleNoise(piece, std::uint32_t(random()))
                         : random() % 2 == 0 ? sampleText(piece, std::uint32_t(random()))
                                             : Bytes(piece, std::uint8_t(random()));
      data.insert(data.end(), part.begin(), part.end());
    }
    data.resize(n);
    // Braces evaluate their members from left to right, so the draws come in a fixed order and a
    // seed gives the same options again.
    const EncodeOptions options = {BlockKind(random() % 4), random() % 2 ? 0 : 1 + random() % 20000,
                                   random() % 4 != 0};
    SCOPED_TRACE(round);
    expectRoundTrip(data, options);
  }
}

TEST(GDeflateCodec, MalformedHeadersAreRefused) {
  const Bytes data = sampleText(kTileBytes + 100, 8);
  const Bytes good = compress(data, {});
  struct Case {
    const char* name;
    void (*damage)(Bytes&);
  };
  // Bytes 0 and 1 hold the id and its complement, 2 and 3 the tile count, 4 to 7 the size word and
  // 8 on the offsets. Two tiles put the second offset in bytes 12 to 15; 0xFF in bytes 13 and 14
  // makes it at least 0xFFFF00, far beyond this stream.
  const Case cases[] = {
      {"another codec id", [](Bytes& s) { s[0] = 5; }},
      {"a wrong complement", [](Bytes& s) { s[1] = 0; }},
      {"size class 2", [](Bytes& s) { s[4] = std::uint8_t((s[4] & ~3) | 2); }},
      {"reserved bits", [](Bytes& s) { s[7] |= 0x80; }},
      {"a last tile of 65537 bytes",
       [](Bytes& s) {
         const std::uint32_t word = 1u | 65537u << 2;
         std::memcpy(&s[4], &word, 4);
       }},
      {"more tiles than offsets fit", [](Bytes& s) { s[2] = 0xFF, s[3] = 0xFF; }},
      {"a first offset that is not 0", [](Bytes& s) { s[8] = 4; }},
      {"an offset past the end", [](Bytes& s) { s[13] = 0xFF, s[14] = 0xFF; }},
      {"an offset not on a word", [](Bytes& s) { s[12] |= 1; }},
      {"a header cut short", [](Bytes& s) { s.resize(6); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy keeps the damage of one case out of the next.
    Bytes stream = good;
    c.damage(stream);
    Bytes out;
    EXPECT_EQ(decodeGuarded(stream, data.size(), out), Status::kBadHeader);
  }
  // Starting from 1 shows that a refused call sets the count to 0 and does not just leave it
  // alone.
  std::size_t written = 1;
  Bytes small(data.size() - 1);
  EXPECT_EQ(decompress(good, small, written), Status::kOutputTooSmall);
  EXPECT_EQ(written, 0u);
}

TEST(GDeflateCodec, DamagedTilesEndInAStatus) {
  // A tile cut by one word reads past its end.
  const Bytes data = sampleText(5000, 9);
  Bytes stream = compress(data, {BlockKind::kDynamic, 0, true});
  stream.resize(stream.size() - 4);
  Bytes out;
  EXPECT_EQ(decodeGuarded(stream, data.size(), out), Status::kTruncated);

  // A stored block whose NLEN is not LEN's complement: lane 0's first word
  // holds the header and, from its second byte, LEN and NLEN's low byte.
  stream = compress(Bytes(100, 7), {BlockKind::kStored, 0, true});
  // LEN is 100, or 0x0064, so the low byte of NLEN is 0x9B and the flip makes it 0x9A. One tile
  // has one offset, so its data starts 4 bytes behind the header.
  stream[kHeaderBytes + 4 + 3] ^= 1;
  EXPECT_EQ(decodeGuarded(stream, 100, out), Status::kBadStoredLength);

  // Block type 3.
  stream = compress(Bytes(100, 7), {BlockKind::kStored, 0, true});
  // Deflate keeps the final-block flag in bit 0 and the type in bits 1 and 2; 6 sets both type
  // bits.
  stream[kHeaderBytes + 4] |= 6;
  EXPECT_EQ(decodeGuarded(stream, 100, out), Status::kBadBlockType);

  // Every single-bit flip of a small stream of each kind ends in a status,
  // and the decoder never writes past its output.
  std::set<Status> seen;
  for (const BlockKind kind : {BlockKind::kStored, BlockKind::kFixed, BlockKind::kDynamic}) {
    const Bytes small = sampleText(700, 10);
    const Bytes good = compress(small, {kind, 0, true});
    for (std::size_t bit = 8 * (kHeaderBytes + 4); bit < 8 * good.size(); ++bit) {
      Bytes damaged = good;
      damaged[bit / 8] ^= std::uint8_t(1 << bit % 8);
      // A flip may still give kOk, for instance when one literal turns into another, so no
      // particular status is asked for here.
      seen.insert(decodeGuarded(damaged, small.size(), out));
    }
  }
  // The set is gathered over all three kinds, since a single kind need not reach each of these
  // statuses.
  for (const Status status : {Status::kOk, Status::kBadCode, Status::kBadDistance, Status::kTileSizeMismatch,
                              Status::kBadCodeLengths, Status::kBadStoredLength})
    EXPECT_TRUE(seen.count(status)) << statusName(status) << " was never reached";
}

}  // namespace
}  // namespace orq::oracle::gdeflate
