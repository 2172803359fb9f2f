// A reference codec of GDeflate streams, written from the published
// description of the format: deflate's blocks (stored, fixed and dynamic
// Huffman) whose bits are dealt to 32 sub-streams and serialized so that 32
// lanes decode one tile together, over tiles of 64 KiB behind a header of
// tile offsets. The meta command's tests, its fuzz target and its benchmark
// share it; it is no part of any deliverable.
//
// The stream as this codec reads and writes it:
//
//   header, 8 bytes: u8 codec id 4, u8 its complement 0xFB, u16 tile count,
//     u32 of bits 0-1 the tile size class (1: 64 KiB tiles), bits 2-19 the
//     bytes of the last tile (1 to 65536; 0 only for an empty stream), bits
//     20-31 zero;
//   tile offsets: one u32 per tile, the byte offset of its data from the end
//     of this table (the first is 0); a tile's data ends where the next one
//     begins, the last one's at the end of the stream;
//   tile data: little-endian u32 words, each tile a complete deflate stream
//     of its own (its last block final, no match reaching before the tile).
//
// Inside a tile the 32 lanes take turns in steps. Each lane keeps a 64-bit
// bit buffer; at the start every lane loads one word (lane 0 first). A step
// consumes bits from some lanes' buffers, then every lane, in lane order,
// whose buffer holds 32 bits or fewer loads the next word of the tile. A
// tile's steps, per block:
//   - the block header (3 bits) in lane 0;
//   - stored: lane 0 skips to a byte boundary of its own sub-stream and reads
//     LEN (16 bits), then in the next step NLEN; then the data bytes, byte i
//     in lane i mod 32, one step per 32 bytes;
//   - dynamic: HLIT, HDIST and HCLEN (14 bits) in lane 0; then the HCLEN + 4
//     code-length code lengths, length i in lane i, in one step; then the
//     code lengths, one Huffman symbol with its extra bits per lane and step
//     in lane order, as many as the lengths still need;
//   - fixed and dynamic: symbol rounds. In a round each lane that decoded a
//     length in the round before decodes that match's distance code and extra
//     bits; every other lane, in lane order, decodes the next literal/length
//     code (with a length's extra bits) until the end-of-block code, after
//     which the round gives no lane another literal/length code. Rounds go on
//     until the end of block was read and no distance is pending.
//
// Where the description leaves a detail open this codec takes the plainest
// reading and says so: the refill after every step (also the header steps),
// the stored header read as two 16-bit steps so that no step needs more than
// the 33 bits a refilled buffer is sure to hold, the 14-bit dynamic header in
// a step of its own, the tile container above, and a decoder that refuses to
// read a word past its tile (an encoder writes every word the decoder loads,
// which is the compact form of the zero padding the description asks for).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orq::oracle::gdeflate {

inline constexpr std::size_t kTileBytes = 65536;
inline constexpr std::size_t kHeaderBytes = 8;
inline constexpr std::uint8_t kCodecId = 4;
inline constexpr std::size_t kMaxTiles = 0xFFFF;

enum class BlockKind {
  kStored,
  kFixed,
  kDynamic,
  kSmallest,  // per block, whichever of the three is shortest
};

struct EncodeOptions {
  BlockKind kind = BlockKind::kSmallest;
  // Uncompressed bytes per block (0: a whole tile; stored blocks never hold
  // more than 65535).
  std::size_t blockBytes = 0;
  // Look for back references (off: literals only).
  bool matches = true;
};

// Why a stream did not decode.
enum class Status : std::uint32_t {
  kOk = 0,
  kBadHeader,         // id, size class, reserved bits, tile count or offsets
  kOutputTooSmall,    // the output cannot hold what the header announces
  kTruncated,         // a lane loaded a word past its tile
  kBadBlockType,      // block type 3
  kBadStoredLength,   // NLEN is not the complement of LEN
  kBadCodeLengths,    // an over-subscribed code, a repeat with nothing before
                      // it, too many lengths, no end-of-block code
  kBadCode,           // a bit pattern no code has, or symbols 286 to 287, 30 to 31
  kBadDistance,       // a match reaching before the tile
  kTileSizeMismatch,  // a tile decoded to more or fewer bytes than it holds
};

const char* statusName(Status status);

// One tile (at most 64 KiB) as the words of its bitstream.
std::vector<std::uint32_t> encodeTile(std::span<const std::uint8_t> data, const EncodeOptions& options = {});

// Decodes one tile's words into exactly out.size() bytes.
Status decodeTile(std::span<const std::uint32_t> words, std::span<std::uint8_t> out);

// A whole stream: header, tile offsets and tiles. Throws std::length_error
// for more than kMaxTiles tiles.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data, const EncodeOptions& options = {});

// The bytes a stream's header announces; false for a malformed header.
bool decompressedSize(std::span<const std::uint8_t> stream, std::size_t& size);

// Decodes a stream into out, which must hold decompressedSize bytes; never
// writes past out, whatever the stream says. written is the bytes produced.
Status decompress(std::span<const std::uint8_t> stream, std::span<std::uint8_t> out, std::size_t& written);

// Sample inputs for tests: text-like bytes (words from a small vocabulary,
// so that matches and skewed literal counts both occur) and uniform noise.
std::vector<std::uint8_t> sampleText(std::size_t n, std::uint32_t seed);
std::vector<std::uint8_t> sampleNoise(std::size_t n, std::uint32_t seed);

}  // namespace orq::oracle::gdeflate
