// The GDeflate reference codec: deflate's tokens and Huffman codes, laid out
// over 32 sub-streams step by step as the header describes.
#include "oracle/gdeflate-codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <queue>
#include <random>
#include <stdexcept>
#include <string_view>

namespace orq::oracle::gdeflate {
namespace {

constexpr unsigned kLanes = 32;
constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kMaxCodeLengthBits = 7;
// The largest length that fits the 16-bit length field of a stored block.
constexpr std::size_t kMaxStored = 65535;
constexpr std::size_t kWindow = 32768;
constexpr unsigned kMinMatch = 3, kMaxMatch = 258;

// Indexed by symbol - 257: the shortest length each symbol stands for, to which the extra bits are
// added.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by distance symbol. The last one reaches 24577 + 8191 = 32768, the size of the window.
constexpr std::uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                             33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which the code-length code lengths travel.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// Huffman codes are defined from their top bit down, while the lanes are filled and read from the
// lowest bit up. Reversed, the 3-bit code 011 becomes 110.
std::uint32_t reverseBits(std::uint32_t code, unsigned bits) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < bits; ++i) r |= ((code >> i) & 1) << (bits - 1 - i);
  return r;
}

// Canonical codes of a list of lengths, bit-reversed for LSB-first output.
std::vector<std::uint32_t> canonicalCodes(const std::vector<std::uint8_t>& lengths) {
  // next[b] becomes the first code of length b. For lengths {2, 1, 3, 3} the first codes are 0, 10
  // and 110, so the symbols get 10, 0, 110 and 111 before reversal. next has one slot more than
  // count because the loop writes next[bits + 1].
  std::uint32_t count[kMaxCodeBits + 1] = {}, next[kMaxCodeBits + 2] = {};
  for (std::uint8_t l : lengths) ++count[l];
  count[0] = 0;
  for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) next[bits + 1] = (next[bits] + count[bits]) << 1;
  std::vector<std::uint32_t> codes(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s]) codes[s] = reverseBits(next[lengths[s]]++, lengths[s]);
  return codes;
}

// The 288 literal lengths form a complete code, although symbols 286 and 287 have no meaning and
// decodeSymbols rejects them. The 30 distance codes leave two of the 32 five-bit patterns unused,
// which decode as errors.
void fixedLengths(std::vector<std::uint8_t>& literal, std::vector<std::uint8_t>& distance) {
  literal.assign(288, 8);
  std::fill(literal.begin() + 144, literal.begin() + 256, 9);
  std::fill(literal.begin() + 256, literal.begin() + 280, 7);
  distance.assign(30, 5);
}

// Finds the last base that is not above length. Length 20 gives index 12 (base 19) with an extra
// value of 1. The length must be at least 3, or the index would run below 0.
unsigned lengthSymbol(unsigned length) {
  unsigned s = 28;
  while (kLengthBase[s] > length) --s;
  return s;
}
// The same search for distances, which must be at least 1. Distance 100 gives symbol 13 (base 97)
// with an extra value of 3.
unsigned distanceSymbol(unsigned distance) {
  unsigned s = 29;
  while (kDistanceBase[s] > distance) --s;
  return s;
}

// ---- Decoding ------------------------------------------------------------------

// A decoding table indexed by the next 15 bits: symbol << 4 | code length,
// 0 where no code matches.
struct DecodeTable {
  // Holds 2 to the power of bits entries. A length of at most 15 fits the low 4 bits, and the
  // largest symbol, 287, still fits above it. Empty until built, which decodeTile uses to build
  // the fixed tables once.
  std::vector<std::uint16_t> entries;
  // How many bits a lookup peeks at: 7 for the code-length code, 15 for literals and distances.
  unsigned bits = 0;
};

// False for an over-subscribed code; an incomplete one is kept, its missing
// patterns decode as errors.
bool buildTable(const std::uint8_t* lengths, std::size_t count, unsigned bits, DecodeTable& table) {
  std::uint32_t histogram[kMaxCodeBits + 1] = {};
  for (std::size_t s = 0; s < count; ++s) ++histogram[lengths[s]];
  // left counts the patterns still free at each length: it doubles with each added bit and loses
  // one for each code. Three codes of length 1 give 2 - 3 = -1, which is over-subscribed; a single
  // one leaves 1 free, which is allowed.
  std::int64_t left = 1;
  for (unsigned b = 1; b <= bits; ++b) {
    left = 2 * left - histogram[b];
    if (left < 0) return false;
  }
  table.bits = bits;
  // Clears the entries of an earlier block, since the tables for dynamic blocks are reused within
  // a tile.
  table.entries.assign(std::size_t(1) << bits, 0);
  std::uint32_t next[kMaxCodeBits + 2] = {};
  for (unsigned b = 1; b <= bits; ++b) next[b + 1] = (next[b] + histogram[b]) << 1;
  for (std::size_t s = 0; s < count; ++s) {
    const unsigned l = lengths[s];
    if (!l) continue;
    const std::uint32_t code = reverseBits(next[l]++, l);
    // A code of l bits owns each index whose low l bits equal it, whatever the later bits are. In
    // a 15-bit table a 2-bit code therefore fills 8192 entries, 4 apart.
    for (std::uint32_t i = code; i < table.entries.size(); i += 1u << l)
      table.entries[i] = std::uint16_t(s << 4 | l);
  }
  return true;
}

// Hands the words of one serialized stream to 32 bit buffers on demand. No word says which lane it
// belongs to: that follows only from the order of loads, so the calls to refill must fall exactly
// where the writer ended its steps. A shortage sets a flag that stays set, which lets callers read
// a whole step and check failed() once after it.
class TileReader {
 public:
  // Each lane starts with one word, so a tile needs at least 32 words even when it is empty.
  explicit TileReader(std::span<const std::uint32_t> words) : words_(words) {
    for (unsigned l = 0; l < kLanes; ++l) {
      if (!load(l)) return;
    }
  }
  bool failed() const { return failed_; }

  // The step's end: lanes with 32 bits or fewer load the next word.
  void refill() {
    // Loading at 32 bits or fewer keeps the sum within the 64-bit buffer and leaves each lane with
    // at least 32 bits. The largest take in a symbol round is a distance, 15 + 13 = 28 bits, so a
    // round cannot run short after a successful refill.
    for (unsigned l = 0; l < kLanes && !failed_; ++l)
      if (count_[l] <= 32) load(l);
  }
  // Takes n bits, lowest first. When the lane is short it returns 0 and takes nothing; the caller
  // must check failed() before it relies on the value. n = 0 is valid and gives 0.
  std::uint32_t bits(unsigned lane, unsigned n) {
    if (n > count_[lane]) {
      failed_ = true;
      return 0;
    }
    const std::uint32_t v = std::uint32_t(buffer_[lane] & ((std::uint64_t(1) << n) - 1));
    buffer_[lane] >>= n;
    count_[lane] -= n;
    consumed_[lane] += n;
    return v;
  }
  // A Huffman symbol, or -1 for a pattern no code has.
  int symbol(unsigned lane, const DecodeTable& table) {
    // Peeks without consuming. Bits past the end of the lane read as 0, so a match may rest on
    // bits that are not there; the comparison of l with the lane's count rejects that.
    const std::uint16_t e = table.entries[buffer_[lane] & ((std::uint64_t(1) << table.bits) - 1)];
    const unsigned l = e & 15;
    if (!l || l > count_[lane]) return -1;
    bits(lane, l);
    return e >> 4;
  }
  // The total taken from a lane, from which decodeTile finds the padding to the next byte boundary
  // before a stored length.
  std::uint64_t consumed(unsigned lane) const { return consumed_[lane]; }

 private:
  bool load(unsigned lane) {
    if (next_ >= words_.size()) {
      failed_ = true;
      return false;
    }
    // The new word goes above the bits still held, which needs a count of at most 32. The
    // constructor and refill both ensure this.
    buffer_[lane] |= std::uint64_t(words_[next_++]) << count_[lane];
    count_[lane] += 32;
    return true;
  }
  std::span<const std::uint32_t> words_;
  std::size_t next_ = 0;
  std::uint64_t buffer_[kLanes] = {};
  std::uint32_t count_[kLanes] = {};
  std::uint64_t consumed_[kLanes] = {};
  bool failed_ = false;
};

struct Token {
  std::uint32_t length;  // 0: a literal
  std::uint32_t value;   // the literal, or the distance
};

// The symbol rounds of one Huffman block, its tokens appended in stream order.
Status decodeSymbols(TileReader& in, const DecodeTable& literals, const DecodeTable& distances,
                     std::vector<Token>& tokens) {
  // Indices and not pointers, because tokens may reallocate while a lane waits for its distance.
  std::size_t pending[kLanes];
  bool waiting[kLanes] = {};
  unsigned waitingCount = 0;
  bool ended = false;
  // The end symbol stops new tokens, but lanes that read a length in the last round still owe a
  // distance, so one more round may follow.
  while (!ended || waitingCount) {
    for (unsigned l = 0; l < kLanes; ++l) {
      // A lane that read a length last round spends this round on the distance. Other lanes may
      // have appended tokens since, yet the match keeps the place its length gave it.
      if (waiting[l]) {
        const int s = in.symbol(l, distances);
        if (s < 0 || s >= 30) return Status::kBadCode;
        tokens[pending[l]].value = kDistanceBase[s] + in.bits(l, kDistanceExtra[s]);
        waiting[l] = false;
        --waitingCount;
      } else if (!ended) {
        const int s = in.symbol(l, literals);
        // Symbols 286 and 287 have codes in the fixed table but no entry in the length tables, so
        // they must stop here.
        if (s < 0 || s > 285) return Status::kBadCode;
        if (s < 256) {
          tokens.push_back({0, std::uint32_t(s)});
        } else if (s == 256) {
          // Lanes after this one in the round read nothing unless they wait for a distance.
          ended = true;
        } else {
          const unsigned i = unsigned(s) - 257;
          // Symbol 269 gives index 12: base 19 plus 2 extra bits, so lengths 19 to 22. The
          // distance stays 0 until the lane's next turn.
          tokens.push_back({kLengthBase[i] + in.bits(l, kLengthExtra[i]), 0});
          pending[l] = tokens.size() - 1;
          waiting[l] = true;
          ++waitingCount;
        }
      }
    }
    in.refill();
    // Checked once a round, before the tokens are used, so the zeros that bits() returns on a
    // shortage do not reach the output.
    if (in.failed()) return Status::kTruncated;
  }
  return Status::kOk;
}

Status readDynamicTables(TileReader& in, DecodeTable& literals, DecodeTable& distances) {
  // Each declarator is evaluated before the next one, so the three fields leave lane 0 in the
  // order they were written: 5, 5 and 4 bits.
  const unsigned hlit = in.bits(0, 5) + 257, hdist = in.bits(0, 5) + 1, hclen = in.bits(0, 4) + 4;
  in.refill();
  std::uint8_t codeLengthLengths[19] = {};
  // One 3-bit length from each of the lanes 0 to hclen - 1. Lengths that were not sent stay 0,
  // which means an unused symbol.
  for (unsigned i = 0; i < hclen; ++i) codeLengthLengths[kCodeLengthOrder[i]] = std::uint8_t(in.bits(i, 3));
  in.refill();
  if (in.failed()) return Status::kTruncated;
  // The 5-bit fields can state up to 288 and 32, more than the lengths array below holds, so this
  // check must come before it is filled.
  if (hlit > 286 || hdist > 30) return Status::kBadCodeLengths;
  DecodeTable codeLengths;
  if (!buildTable(codeLengthLengths, 19, kMaxCodeLengthBits, codeLengths)) return Status::kBadCodeLengths;
  // Literal and distance lengths share one array, because a run may start in the first and end in
  // the second.
  std::uint8_t lengths[286 + 30] = {};
  const unsigned total = hlit + hdist;
  unsigned k = 0;
  while (k < total) {
    for (unsigned l = 0; l < kLanes && k < total; ++l) {
      const int s = in.symbol(l, codeLengths);
      if (s < 0) return Status::kBadCode;
      unsigned repeat = 1;
      std::uint8_t value = std::uint8_t(s);
      if (s == 16) {
        // Symbol 16 repeats the length before it, and at the start there is none.
        if (k == 0) return Status::kBadCodeLengths;
        value = lengths[k - 1];
        repeat = 3 + in.bits(l, 2);
      } else if (s == 17) {
        value = 0;
        repeat = 3 + in.bits(l, 3);
      } else if (s == 18) {
        value = 0;
        repeat = 11 + in.bits(l, 7);
      }
      // Checked before the memset, so a run cannot write past the lengths that the header
      // announced.
      if (repeat > total - k) return Status::kBadCodeLengths;
      std::memset(lengths + k, value, repeat);
      k += repeat;
    }
    in.refill();
    if (in.failed()) return Status::kTruncated;
  }
  // Without a code for symbol 256 the block could not end. The other two checks reject
  // over-subscribed codes.
  if (lengths[256] == 0 || !buildTable(lengths, hlit, kMaxCodeBits, literals) ||
      !buildTable(lengths + hlit, hdist, kMaxCodeBits, distances))
    return Status::kBadCodeLengths;
  return Status::kOk;
}

// ---- Encoding ------------------------------------------------------------------

// The 32 sub-streams being written, and how many bits each step takes from
// every lane, from which the serialization follows.
class TileWriter {
 public:
  // Appends the low bits of value to a lane. value must have no bits set above bits, or they would
  // corrupt what is put next. At most 31 bits are pending on entry, so up to 32 more fit the
  // 64-bit accumulator.
  void put(unsigned lane, std::uint32_t value, unsigned bits) {
    Lane& s = lanes_[lane];
    s.acc |= std::uint64_t(value) << s.accBits;
    s.accBits += bits;
    s.total += bits;
    while (s.accBits >= 32) {
      s.words.push_back(std::uint32_t(s.acc));
      s.acc >>= 32;
      s.accBits -= 32;
    }
  }
  std::uint64_t written(unsigned lane) const { return lanes_[lane].total; }
  // Must be called wherever the reader refills. One call too many or too few would make finish()
  // assign the following words to the wrong lanes.
  void endStep() {
    std::array<std::uint8_t, kLanes> step;
    for (unsigned l = 0; l < kLanes; ++l) {
      step[l] = std::uint8_t(lanes_[l].total - stepStart_[l]);
      stepStart_[l] = lanes_[l].total;
    }
    steps_.push_back(step);
  }

  // The serialized words, in the order the reader loads them.
  std::vector<std::uint32_t> finish() {
    // Flushes the last partial word of each lane, padded with zeros. The lane is not reset, so
    // finish() may run only once.
    for (Lane& s : lanes_)
      if (s.accBits) s.words.push_back(std::uint32_t(s.acc));
    std::vector<std::uint32_t> out;
    std::size_t next[kLanes] = {};
    std::uint32_t count[kLanes];
    // Replays the reader's loads to fix the word order. A lane with nothing left still sends a
    // zero word, because the reader loads by its bit count and cannot know that the lane is done.
    auto load = [&](unsigned l) {
      const auto& words = lanes_[l].words;
      out.push_back(next[l] < words.size() ? words[next[l]] : 0);
      ++next[l];
    };
    for (unsigned l = 0; l < kLanes; ++l) {
      load(l);
      count[l] = 32;
    }
    for (const auto& step : steps_)
      for (unsigned l = 0; l < kLanes; ++l) {
        // count follows what the reader would hold. From 32 bits, a step that takes 8 leaves 24,
        // so a word is loaded and 56 are held. The threshold must equal the one in
        // TileReader::refill.
        count[l] -= step[l];
        if (count[l] <= 32) {
          load(l);
          count[l] += 32;
        }
      }
    return out;
  }

 private:
  struct Lane {
    std::vector<std::uint32_t> words;
    // Bits not yet forming a whole word, lowest first; accBits says how many, and put() leaves
    // fewer than 32.
    std::uint64_t acc = 0;
    unsigned accBits = 0;
    std::uint64_t total = 0;
  };
  Lane lanes_[kLanes];
  // Each lane's total at the last endStep, so that the next one can record the difference.
  std::uint64_t stepStart_[kLanes] = {};
  std::vector<std::array<std::uint8_t, kLanes>> steps_;
};

// One Huffman code: codes runs parallel to lengths and holds bit-reversed values ready for
// TileWriter::put. A symbol of length 0 has no code.
struct Code {
  std::vector<std::uint8_t> lengths;
  std::vector<std::uint32_t> codes;
};

// Huffman code lengths of frequencies, no longer than limit: the counts are
// halved until the tree fits. A code with fewer than two symbols still gets
// two lengths of 1 where it can, so that every used symbol has a code.
std::vector<std::uint8_t> huffmanLengths(std::vector<std::uint32_t> frequencies, unsigned limit) {
  const std::size_t n = frequencies.size();
  std::vector<std::uint8_t> lengths(n, 0);
  for (;;) {
    std::vector<std::size_t> used;
    for (std::size_t s = 0; s < n; ++s)
      if (frequencies[s]) used.push_back(s);
    if (used.empty()) return lengths;
    if (used.size() == 1) {
      // A lone symbol would be the root of the tree with depth 0, which means unused, so it gets 1
      // bit. The resulting code is incomplete, which buildTable accepts.
      lengths[used[0]] = 1;
      return lengths;
    }
    // A leaf has left = -1 and keeps its symbol in right; an inner node holds the indices of its
    // children.
    struct Node {
      std::uint64_t weight;
      int left, right;
    };
    std::vector<Node> nodes;
    using Item = std::pair<std::uint64_t, int>;
    // A min-heap on weight, then node index. The index breaks ties, so equal frequencies give the
    // same tree each time.
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
    for (std::size_t s : used) {
      nodes.push_back({frequencies[s], -1, int(s)});
      heap.push({frequencies[s], int(nodes.size() - 1)});
    }
    // Joins the two lightest nodes until one is left. Frequencies 1, 1, 2 join the two ones first,
    // which gives lengths 2, 2 and 1.
    while (heap.size() > 1) {
      const auto a = heap.top();
      heap.pop();
      const auto b = heap.top();
      heap.pop();
      nodes.push_back({a.first + b.first, a.second, b.second});
      heap.push({a.first + b.first, int(nodes.size() - 1)});
    }
    // Depths by walking from the root.
    std::vector<std::pair<int, unsigned>> stack = {{heap.top().second, 0}};
    unsigned deepest = 0;
    while (!stack.empty()) {
      const auto [index, depth] = stack.back();
      stack.pop_back();
      const Node& node = nodes[std::size_t(index)];
      if (node.left < 0) {
        lengths[std::size_t(node.right)] = std::uint8_t(depth);
        deepest = std::max(deepest, depth);
      } else {
        stack.push_back({node.left, depth + 1});
        stack.push_back({node.right, depth + 1});
      }
    }
    if (deepest <= limit) return lengths;
    // Rounding up keeps each used symbol above 0, so none loses its code. Repeated halving brings
    // the frequencies closer together and the tree becomes flatter: 5 and 1 become 3 and 1, then 2
    // and 1, then 1 and 1.
    for (std::uint32_t& f : frequencies)
      if (f) f = (f + 1) / 2;
  }
}

Code makeCode(const std::vector<std::uint32_t>& frequencies, unsigned limit) {
  Code code;
  code.lengths = huffmanLengths(frequencies, limit);
  code.codes = canonicalCodes(code.lengths);
  return code;
}

// LZ77 tokens of a tile: hash chains over 3-byte prefixes, matches within
// the tile and the deflate window.
std::vector<Token> tokenize(std::span<const std::uint8_t> data, bool matches) {
  std::vector<Token> tokens;
  tokens.reserve(data.size());
  constexpr unsigned kHashBits = 15;
  constexpr int kChain = 48;
  // head holds the latest position for each hash and previous links a position to the one before
  // it with the same hash; -1 ends a chain.
  std::vector<std::int32_t> head(std::size_t(1) << kHashBits, -1), previous(data.size(), -1);
  // Reads 3 bytes, so i + 3 must not pass the end; both callers check this. The multiplication
  // spreads the bytes and the shift keeps the top 15 bits as the index.
  auto hash = [&](std::size_t i) {
    const std::uint32_t v = data[i] | data[i + 1] << 8 | data[i + 2] << 16;
    return (v * 2654435761u) >> (32 - kHashBits);
  };
  auto insert = [&](std::size_t i) {
    if (i + kMinMatch > data.size()) return;
    const std::uint32_t h = hash(i);
    previous[i] = head[h];
    head[h] = std::int32_t(i);
  };
  std::size_t i = 0;
  while (i < data.size()) {
    unsigned best = 0;
    std::size_t bestDistance = 0;
    if (matches && i + kMinMatch <= data.size()) {
      // A match may not pass the end of the data or the longest length that deflate can state.
      const std::size_t limit = std::min<std::size_t>(kMaxMatch, data.size() - i);
      std::int32_t candidate = head[hash(i)];
      // Follows at most 48 earlier positions, trading some compression for a bounded search time.
      for (int chain = 0; candidate >= 0 && chain < kChain; ++chain) {
        const std::size_t c = std::size_t(candidate);
        // Chains run from newer to older positions, so once one lies outside the window all later
        // ones do too.
        if (i - c > kWindow) break;
        unsigned length = 0;
        while (length < limit && data[c + length] == data[i + length]) ++length;
        // Strictly longer, so among equal lengths the nearest one stays, and a smaller distance
        // needs no more extra bits.
        if (length > best) {
          best = length;
          bestDistance = i - c;
          if (length == limit) break;
        }
        candidate = previous[c];
      }
    }
    // Different prefixes can share a hash, so a candidate may match fewer than 3 bytes; the byte
    // is then sent as a literal. For "aaaa" the result is one literal and a match of length 3 at
    // distance 1, which overlaps its own output.
    if (best >= kMinMatch) {
      tokens.push_back({best, std::uint32_t(bestDistance)});
      // Positions inside the match are entered too, so later matches can start there.
      for (unsigned k = 0; k < best; ++k) insert(i + k);
      i += best;
    } else {
      tokens.push_back({0, data[i]});
      insert(i);
      ++i;
    }
  }
  return tokens;
}

// The code lengths of a dynamic block run-length coded: symbol, extra bits,
// extra value.
struct LengthSymbol {
  std::uint8_t symbol, extraBits, extra;
};
// Literal and distance lengths come in as one list, so a run may cross from one to the other, as
// readDynamicTables expects.
std::vector<LengthSymbol> runLengths(const std::vector<std::uint8_t>& lengths) {
  std::vector<LengthSymbol> out;
  for (std::size_t i = 0; i < lengths.size();) {
    const std::uint8_t v = lengths[i];
    std::size_t run = 1;
    while (i + run < lengths.size() && lengths[i + run] == v) ++run;
    std::size_t left = run;
    if (v == 0) {
      // 140 zeros become symbol 18 for 138 of them, with extra value 127, and two plain zeros from
      // the loop at the end.
      while (left >= 11) {
        const std::size_t n = std::min<std::size_t>(left, 138);
        out.push_back({18, 7, std::uint8_t(n - 11)});
        left -= n;
      }
      if (left >= 3) {
        out.push_back({17, 3, std::uint8_t(left - 3)});
        left = 0;
      }
    } else {
      // Symbol 16 repeats what came before, so the value itself goes first. Nine lengths of 8
      // become one 8, a repeat of 6 and two more 8s.
      out.push_back({v, 0, 0});
      --left;
      while (left >= 3) {
        const std::size_t n = std::min<std::size_t>(left, 6);
        out.push_back({16, 2, std::uint8_t(n - 3)});
        left -= n;
      }
    }
    for (; left; --left) out.push_back({v, 0, 0});
    i += run;
  }
  return out;
}

// What writeHuffman needs to send a dynamic block: the two symbol codes, the code for their
// lengths, the three counts and the run-length coded lengths. encodeTile also uses it to find the
// block's cost before it writes anything.
struct DynamicHeader {
  Code literals, distances, codeLengths;
  unsigned hlit = 0, hdist = 0, hclen = 0;
  std::vector<LengthSymbol> symbols;
};

DynamicHeader dynamicHeader(const std::vector<Token>& tokens) {
  std::vector<std::uint32_t> literalCounts(286, 0), distanceCounts(30, 0);
  for (const Token& t : tokens) {
    if (t.length == 0) {
      ++literalCounts[t.value];
    } else {
      ++literalCounts[257 + lengthSymbol(t.length)];
      ++distanceCounts[distanceSymbol(t.value)];
    }
  }
  // The end symbol occurs once in a block. Counting it gives it a code, without which the reader
  // rejects the tables.
  literalCounts[256] = 1;
  // A block without matches still sends one distance code.
  if (std::all_of(distanceCounts.begin(), distanceCounts.end(), [](std::uint32_t c) { return c == 0; }))
    distanceCounts[0] = 1;
  DynamicHeader h;
  h.literals = makeCode(literalCounts, kMaxCodeBits);
  h.distances = makeCode(distanceCounts, kMaxCodeBits);
  // Unused symbols at the end are not sent. The floor of 257 keeps symbol 256 and matches the
  // header field, which stores hlit - 257.
  h.hlit = 286;
  while (h.hlit > 257 && h.literals.lengths[h.hlit - 1] == 0) --h.hlit;
  h.hdist = 30;
  while (h.hdist > 1 && h.distances.lengths[h.hdist - 1] == 0) --h.hdist;
  std::vector<std::uint8_t> all(h.literals.lengths.begin(), h.literals.lengths.begin() + h.hlit);
  all.insert(all.end(), h.distances.lengths.begin(), h.distances.lengths.begin() + h.hdist);
  h.symbols = runLengths(all);
  std::vector<std::uint32_t> symbolCounts(19, 0);
  for (const LengthSymbol& s : h.symbols) ++symbolCounts[s.symbol];
  // The limit is 7 because these lengths travel in 3 bits each.
  h.codeLengths = makeCode(symbolCounts, kMaxCodeLengthBits);
  // Trims in travel order, not symbol order: if lengths 15 and 1 do not occur, the last two
  // entries go and 17 remain. At least 4 are sent, since the field stores hclen - 4.
  h.hclen = 19;
  while (h.hclen > 4 && h.codeLengths.lengths[kCodeLengthOrder[h.hclen - 1]] == 0) --h.hclen;
  return h;
}

// The cost of a block's tokens and end symbol, without the block header. It uses only the lengths,
// so the codes may be empty, as they are for the fixed code in encodeTile.
std::uint64_t symbolBits(const std::vector<Token>& tokens, const Code& literals, const Code& distances) {
  std::uint64_t bits = literals.lengths[256];
  for (const Token& t : tokens) {
    if (t.length == 0) {
      bits += literals.lengths[t.value];
    } else {
      const unsigned l = lengthSymbol(t.length), d = distanceSymbol(t.value);
      bits += literals.lengths[257 + l] + kLengthExtra[l] + distances.lengths[d] + kDistanceExtra[d];
    }
  }
  return bits;
}

// The symbol rounds of a Huffman block, the mirror of decodeSymbols.
void writeSymbols(TileWriter& out, const std::vector<Token>& tokens, const Code& literals,
                  const Code& distances) {
  std::size_t next = 0;
  // Points into tokens, which must not change while the block is written. A set entry means that
  // the lane owes the distance of that match.
  const Token* waiting[kLanes] = {};
  unsigned waitingCount = 0;
  bool ended = false;
  while (!ended || waitingCount) {
    for (unsigned l = 0; l < kLanes; ++l) {
      if (const Token* t = waiting[l]) {
        const unsigned d = distanceSymbol(t->value);
        out.put(l, distances.codes[d], distances.lengths[d]);
        out.put(l, t->value - kDistanceBase[d], kDistanceExtra[d]);
        waiting[l] = nullptr;
        --waitingCount;
      } else if (!ended) {
        // The end symbol goes to the first free lane after the last token. Later lanes in this
        // round write only a distance they owe, and a match begun in this round gets its distance
        // in the next.
        if (next == tokens.size()) {
          out.put(l, literals.codes[256], literals.lengths[256]);
          ended = true;
          continue;
        }
        const Token& t = tokens[next++];
        if (t.length == 0) {
          out.put(l, literals.codes[t.value], literals.lengths[t.value]);
        } else {
          const unsigned s = lengthSymbol(t.length);
          out.put(l, literals.codes[257 + s], literals.lengths[257 + s]);
          out.put(l, t.length - kLengthBase[s], kLengthExtra[s]);
          waiting[l] = &t;
          ++waitingCount;
        }
      }
    }
    // One step for each round, where decodeSymbols refills.
    out.endStep();
  }
}

void writeStoredBlock(TileWriter& out, std::span<const std::uint8_t> bytes, bool final) {
  // A stored block has type 0, so of the 3 header bits only the final flag can be set.
  out.put(0, final ? 1 : 0, 3);
  out.endStep();
  // Pads lane 0 to a byte boundary: after 3 bits it adds 5. The outer remainder turns 8 into 0
  // when the lane is already aligned. decodeTile skips the same number, counted by its own total.
  out.put(0, 0, unsigned((8 - out.written(0) % 8) % 8));
  const std::uint32_t length = std::uint32_t(bytes.size());
  out.put(0, length, 16);
  out.endStep();
  // The inverted length lets the reader detect a damaged one. It gets its own step, as in
  // decodeTile.
  out.put(0, ~length & 0xFFFF, 16);
  out.endStep();
  // Byte k goes to lane k % 32, so each step carries up to 32 bytes, 8 bits in each lane.
  for (std::size_t i = 0; i < bytes.size(); i += kLanes) {
    for (std::size_t k = i; k < std::min(bytes.size(), i + kLanes); ++k)
      out.put(unsigned(k % kLanes), bytes[k], 8);
    out.endStep();
  }
}

// Stored blocks of at most 65535 bytes each, the last one final when the
// tile ends with them.
void writeStored(TileWriter& out, std::span<const std::uint8_t> bytes, bool final) {
  std::size_t at = 0;
  // Runs at least once, so empty input still gives a block. A full tile of 65536 bytes takes two,
  // of 65535 bytes and 1 byte, and only the second may be final.
  do {
    const std::size_t n = std::min(kMaxStored, bytes.size() - at);
    writeStoredBlock(out, bytes.subspan(at, n), final && at + n == bytes.size());
    at += n;
  } while (at < bytes.size());
}

void writeHuffman(TileWriter& out, const std::vector<Token>& tokens, bool dynamic, bool final) {
  // Bit 0 is the final flag and the two bits above it are the type: a final fixed block is 1 | 1
  // << 1 = 3, a final dynamic one 1 | 2 << 1 = 5.
  out.put(0, (final ? 1 : 0) | (dynamic ? 2 : 1) << 1, 3);
  out.endStep();
  if (!dynamic) {
    Code literals, distances;
    fixedLengths(literals.lengths, distances.lengths);
    literals.codes = canonicalCodes(literals.lengths);
    distances.codes = canonicalCodes(distances.lengths);
    writeSymbols(out, tokens, literals, distances);
    return;
  }
  const DynamicHeader h = dynamicHeader(tokens);
  out.put(0, h.hlit - 257, 5);
  out.put(0, h.hdist - 1, 5);
  out.put(0, h.hclen - 4, 4);
  out.endStep();
  // Sent in travel order, one to a lane, all in a single step.
  for (unsigned i = 0; i < h.hclen; ++i) out.put(i, h.codeLengths.lengths[kCodeLengthOrder[i]], 3);
  out.endStep();
  // Symbol k goes to lane k % 32, with its extra bits in the same step. This is the order in which
  // readDynamicTables visits the lanes.
  for (std::size_t i = 0; i < h.symbols.size(); i += kLanes) {
    for (std::size_t k = i; k < std::min(h.symbols.size(), i + kLanes); ++k) {
      const LengthSymbol& s = h.symbols[k];
      const unsigned lane = unsigned(k % kLanes);
      out.put(lane, h.codeLengths.codes[s.symbol], h.codeLengths.lengths[s.symbol]);
      out.put(lane, s.extra, s.extraBits);
    }
    out.endStep();
  }
  writeSymbols(out, tokens, h.literals, h.distances);
}

std::uint32_t readU32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Overwrites 4 bytes in place; the vector must already reach at + 4.
void writeU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  std::memcpy(out.data() + at, &v, 4);
}

}  // namespace

const char* statusName(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kBadHeader:
      return "bad header";
    case Status::kOutputTooSmall:
      return "output too small";
    case Status::kTruncated:
      return "truncated";
    case Status::kBadBlockType:
      return "bad block type";
    case Status::kBadStoredLength:
      return "bad stored length";
    case Status::kBadCodeLengths:
      return "bad code lengths";
    case Status::kBadCode:
      return "bad code";
    case Status::kBadDistance:
      return "bad distance";
    case Status::kTileSizeMismatch:
      return "tile size mismatch";
  }
  return "unknown";
}

std::vector<std::uint32_t> encodeTile(std::span<const std::uint8_t> data, const EncodeOptions& options) {
  if (data.size() > kTileBytes) throw std::length_error("a tile holds at most 64 KiB");
  TileWriter out;
  // A block size of 0 means one block for the whole tile.
  const std::size_t blockBytes = options.blockBytes ? options.blockBytes : kTileBytes;
  // An empty tile is one empty final block.
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(blockBytes, data.size() - at);
    const auto bytes = data.subspan(at, n);
    at += n;
    const bool final = at == data.size();
    BlockKind kind = options.kind;
    std::vector<Token> tokens;
    // The tokens cover only this block's bytes, so no match reaches back into an earlier block.
    // Stored blocks need none.
    if (kind != BlockKind::kStored) tokens = tokenize(bytes, options.matches);
    if (kind == BlockKind::kSmallest) {
      Code fixedLiterals, fixedDistances;
      fixedLengths(fixedLiterals.lengths, fixedDistances.lengths);
      const DynamicHeader h = dynamicHeader(tokens);
      // The fields hlit, hdist and hclen take 5 + 5 + 4 = 14 bits, and each code-length length
      // takes 3. The run-length symbols with their extra bits are added next.
      std::uint64_t header = 14 + 3 * h.hclen;
      for (const LengthSymbol& s : h.symbols) header += h.codeLengths.lengths[s.symbol] + s.extraBits;
      const std::uint64_t dynamicBits = header + symbolBits(tokens, h.literals, h.distances);
      const std::uint64_t fixedBits = symbolBits(tokens, fixedLiterals, fixedDistances);
      // For each stored block, 3 header bits, 5 bits of padding from a byte boundary and two
      // 16-bit fields make 40. A block of 100 bytes costs 40 + 800 = 840 bits.
      const std::uint64_t storedBits = 40 * ((n + kMaxStored - 1) / kMaxStored) + 8 * std::uint64_t(n);
      // On a tie the simpler kind wins: stored before fixed, fixed before dynamic.
      kind = storedBits <= std::min(dynamicBits, fixedBits) ? BlockKind::kStored
             : fixedBits <= dynamicBits                     ? BlockKind::kFixed
                                                            : BlockKind::kDynamic;
    }
    if (kind == BlockKind::kStored)
      writeStored(out, bytes, final);
    else
      writeHuffman(out, tokens, kind == BlockKind::kDynamic, final);
  } while (at < data.size());
  return out.finish();
}

// Fills out exactly: its size is the expected size of the tile, and both more and fewer bytes give
// kTileSizeMismatch. On an error out may already hold part of the data.
Status decodeTile(std::span<const std::uint32_t> words, std::span<std::uint8_t> out) {
  TileReader in(words);
  if (in.failed()) return Status::kTruncated;
  std::size_t produced = 0;
  std::vector<Token> tokens;
  DecodeTable literals, distances;
  DecodeTable fixedLiterals, fixedDistances;
  bool final = false;
  while (!final) {
    const std::uint32_t header = in.bits(0, 3);
    in.refill();
    if (in.failed()) return Status::kTruncated;
    final = header & 1;
    const std::uint32_t type = header >> 1;
    if (type == 3) return Status::kBadBlockType;
    if (type == 0) {
      // Skips the padding that writeStoredBlock added. consumed(0) equals the writer's total for
      // lane 0 at this point, so both sides find the same count.
      in.bits(0, unsigned((8 - in.consumed(0) % 8) % 8));
      const std::uint32_t length = in.bits(0, 16);
      in.refill();
      const std::uint32_t complement = in.bits(0, 16);
      in.refill();
      if (in.failed()) return Status::kTruncated;
      if ((length ^ complement) != 0xFFFF) return Status::kBadStoredLength;
      // Checked before the copy, so the loop below cannot write past out.
      if (length > out.size() - produced) return Status::kTileSizeMismatch;
      for (std::uint32_t i = 0; i < length; i += kLanes) {
        for (std::uint32_t k = i; k < std::min(length, i + kLanes); ++k)
          out[produced++] = std::uint8_t(in.bits(k % kLanes, 8));
        in.refill();
        if (in.failed()) return Status::kTruncated;
      }
      continue;
    }
    const DecodeTable* lit = &literals;
    const DecodeTable* dist = &distances;
    if (type == 1) {
      // Built when the first fixed block appears and kept for the rest of the tile.
      if (fixedLiterals.entries.empty()) {
        std::vector<std::uint8_t> l, d;
        fixedLengths(l, d);
        buildTable(l.data(), l.size(), kMaxCodeBits, fixedLiterals);
        buildTable(d.data(), d.size(), kMaxCodeBits, fixedDistances);
      }
      lit = &fixedLiterals;
      dist = &fixedDistances;
    } else if (Status s = readDynamicTables(in, literals, distances); s != Status::kOk) {
      return s;
    }
    tokens.clear();
    // All tokens of a block are decoded before any is applied, because a match learns its distance
    // a round after its length, when later tokens may already be in the list.
    if (Status s = decodeSymbols(in, *lit, *dist, tokens); s != Status::kOk) return s;
    for (const Token& t : tokens) {
      if (t.length == 0) {
        if (produced == out.size()) return Status::kTileSizeMismatch;
        out[produced++] = std::uint8_t(t.value);
        continue;
      }
      // A match may reach into earlier blocks of this tile but not before its start, since each
      // tile is decoded on its own.
      if (t.value > produced) return Status::kBadDistance;
      if (t.length > out.size() - produced) return Status::kTileSizeMismatch;
      // Byte by byte: a match may overlap the bytes it produces.
      for (std::uint32_t k = 0; k < t.length; ++k, ++produced) out[produced] = out[produced - t.value];
    }
  }
  return produced == out.size() ? Status::kOk : Status::kTileSizeMismatch;
}

std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data, const EncodeOptions& options) {
  // Rounds up: 65537 bytes make two tiles, the last of 1 byte. Empty input makes none, and the
  // stream is then just the header.
  const std::size_t tiles = (data.size() + kTileBytes - 1) / kTileBytes;
  if (tiles > kMaxTiles) throw std::length_error("too many tiles for one stream");
  const std::size_t last = tiles ? data.size() - (tiles - 1) * kTileBytes : 0;
  std::vector<std::uint8_t> out(kHeaderBytes + 4 * tiles, 0);
  out[0] = kCodecId;
  out[1] = std::uint8_t(~kCodecId);
  out[2] = std::uint8_t(tiles);
  out[3] = std::uint8_t(tiles >> 8);
  // The low two bits hold the value 1 that decompressedSize requires, and the size of the last
  // tile starts at bit 2.
  writeU32(out, 4, 1u | std::uint32_t(last) << 2);
  const std::size_t dataStart = out.size();
  for (std::size_t t = 0; t < tiles; ++t) {
    // Offsets count from the end of the table, so the first is 0. Each is written just before its
    // tile is appended, and by index because the resize below may move the bytes.
    writeU32(out, kHeaderBytes + 4 * t, std::uint32_t(out.size() - dataStart));
    const auto words =
        encodeTile(data.subspan(t * kTileBytes, std::min(kTileBytes, data.size() - t * kTileBytes)), options);
    const std::size_t at = out.size();
    out.resize(at + 4 * words.size());
    std::memcpy(out.data() + at, words.data(), 4 * words.size());
  }
  return out;
}

bool decompressedSize(std::span<const std::uint8_t> stream, std::size_t& size) {
  if (stream.size() < kHeaderBytes || stream[0] != kCodecId || stream[1] != std::uint8_t(~kCodecId))
    return false;
  const std::size_t tiles = stream[2] | std::size_t(stream[3]) << 8;
  const std::uint32_t word = readU32(stream.data() + 4);
  const std::size_t last = (word >> 2) & 0x3FFFF;
  // The tile count and the last tile's size must both be zero or both be nonzero. This also keeps
  // the size computed below above 0 whenever there are tiles.
  if ((word & 3) != 1 || (word >> 20) != 0 || last > kTileBytes || (tiles == 0) != (last == 0)) return false;
  // Once this holds, decompress can read the whole offset table without further checks.
  if (stream.size() < kHeaderBytes + 4 * tiles) return false;
  size = tiles ? (tiles - 1) * kTileBytes + last : 0;
  return true;
}

Status decompress(std::span<const std::uint8_t> stream, std::span<std::uint8_t> out, std::size_t& written) {
  written = 0;
  std::size_t size = 0;
  if (!decompressedSize(stream, size)) return Status::kBadHeader;
  // A larger out is accepted; the bytes past size are left as they are.
  if (out.size() < size) return Status::kOutputTooSmall;
  const std::size_t tiles = stream[2] | std::size_t(stream[3]) << 8;
  const std::size_t dataStart = kHeaderBytes + 4 * tiles, dataBytes = stream.size() - dataStart;
  std::vector<std::uint32_t> words;
  for (std::size_t t = 0; t < tiles; ++t) {
    const std::size_t begin = readU32(stream.data() + kHeaderBytes + 4 * t);
    // A tile ends where the next one begins, and the last ends with the stream.
    const std::size_t end = t + 1 < tiles ? readU32(stream.data() + kHeaderBytes + 4 * (t + 1)) : dataBytes;
    // Offsets must not decrease, must stay inside the data and must be multiples of 4, since a
    // tile is made of whole words. The first must be 0, so no bytes lie unused before it.
    if (begin > end || end > dataBytes || begin % 4 || end % 4 || (t == 0 && begin != 0))
      return Status::kBadHeader;
    words.resize((end - begin) / 4);
    // Copied because the stream need not be aligned for 32-bit words. Skipped for an empty tile,
    // whose pointers may be null; decodeTile then reports it as truncated.
    if (!words.empty()) std::memcpy(words.data(), stream.data() + dataStart + begin, end - begin);
    const std::size_t bytes = t + 1 < tiles ? kTileBytes : size - t * kTileBytes;
    if (Status s = decodeTile(words, out.subspan(t * kTileBytes, bytes)); s != Status::kOk) return s;
    // Counts only tiles that decoded in full, so after an error it tells how much of out is valid.
    written += bytes;
  }
  return Status::kOk;
}

std::vector<std::uint8_t> sampleText(std::size_t n, std::uint32_t seed) {
  static const char* const kWords[] = {"tile ", "lane ", "stream ", "block ", "the ", "of ", "32 ", "code\n"};
  // The standard fixes the sequence of mt19937, so a seed gives the same text on each platform.
  // The remainder is used for the choice because the results of the standard distributions may
  // differ between libraries.
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes;
  while (bytes.size() < n) {
    const std::string_view word = kWords[random() % std::size(kWords)];
    bytes.insert(bytes.end(), word.begin(), word.end());
  }
  // Cuts the last word to reach exactly n bytes.
  bytes.resize(n);
  return bytes;
}

std::vector<std::uint8_t> sampleNoise(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(n);
  // Keeps the low 8 bits of each number. Such bytes have few repeats, so they compress poorly, in
  // contrast to sampleText.
  for (auto& b : bytes) b = std::uint8_t(random());
  return bytes;
}

}  // namespace orq::oracle::gdeflate
