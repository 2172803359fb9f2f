#include "netbridge/net-checksum.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace orq {
namespace {

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void putBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

#if defined(__x86_64__)
// The same sums 32 bytes at a time; *done is how many bytes were taken.
__attribute__((target("avx2"))) void sumLanesWide(const std::uint8_t* p, size_t n, std::uint64_t* even,
                                                  std::uint64_t* odd, size_t* done) {
  const __m256i mask = _mm256_set1_epi16(0x00FF);
  const __m256i zero = _mm256_setzero_si256();
  // Four independent accumulators keep the adds from waiting on each other.
  __m256i ve = zero, vo = zero, we = zero, wo = zero;
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    ve = _mm256_add_epi64(ve, _mm256_sad_epu8(_mm256_and_si256(a, mask), zero));
    vo = _mm256_add_epi64(vo, _mm256_sad_epu8(_mm256_srli_epi16(a, 8), zero));
    we = _mm256_add_epi64(we, _mm256_sad_epu8(_mm256_and_si256(b, mask), zero));
    wo = _mm256_add_epi64(wo, _mm256_sad_epu8(_mm256_srli_epi16(b, 8), zero));
  }
  ve = _mm256_add_epi64(ve, we);
  vo = _mm256_add_epi64(vo, wo);
  std::uint64_t lanes[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), ve);
  *even += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), vo);
  *odd += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  *done = i;
}

#endif

// The widest path this processor runs.
ChecksumPath widestPath() {
#if defined(__x86_64__)
  __builtin_cpu_init();  // may run before the library's own start-up code
  if (__builtin_cpu_supports("avx512bw")) return ChecksumPath::avx512;
  if (__builtin_cpu_supports("avx2")) return ChecksumPath::avx2;
#endif
  return ChecksumPath::baseline;
}

const ChecksumPath kWidestPath = widestPath();
// Read on every sum: an atomic so that a test may switch it while another
// thread sums, relaxed because each sum only needs some path that runs.
std::atomic<ChecksumPath> gPath{kWidestPath};

ChecksumPath currentPath() {
  return gPath.load(std::memory_order_relaxed);
}

// Sums the bytes at even and at odd offsets of [p, p + n), exactly.
void sumLanes(const std::uint8_t* p, size_t n, std::uint64_t* even, std::uint64_t* odd) {
  std::uint64_t e = 0, o = 0;
  size_t i = 0;
  [[maybe_unused]] ChecksumPath path = currentPath();
#if defined(__x86_64__)
  if (path >= ChecksumPath::avx2 && n >= 64) sumLanesWide(p, n, &e, &o, &i);
  if (path >= ChecksumPath::baseline) {
    const __m128i mask = _mm_set1_epi16(0x00FF);
    const __m128i zero = _mm_setzero_si128();
    __m128i ve = zero, vo = zero;
    for (; i + 64 <= n; i += 64) {  // what the wide loop left, or all of it
      for (int k = 0; k < 4; ++k) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16 * k));
        // Byte 0 of each 16-bit lane is at an even offset (little-endian lanes).
        ve = _mm_add_epi64(ve, _mm_sad_epu8(_mm_and_si128(x, mask), zero));
        vo = _mm_add_epi64(vo, _mm_sad_epu8(_mm_srli_epi16(x, 8), zero));
      }
    }
    std::uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), ve);
    e += lanes[0] + lanes[1];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), vo);
    o += lanes[0] + lanes[1];
  }
#endif
  // Eight bytes at a time what the vector loops left, or all of it.
  constexpr std::uint64_t kLow = 0x00FF00FF00FF00FFull;
  while (i + 8 <= n) {
    // 16-bit lanes of at most 255 per add: flush before they can overflow.
    std::uint64_t le = 0, lo = 0;
    size_t end = std::min(n - 7, i + 8 * 256);
    for (; i < end; i += 8) {
      std::uint64_t x;
      std::memcpy(&x, p + i, 8);
      le += x & kLow;
      lo += (x >> 8) & kLow;
    }
    auto fold = [](std::uint64_t v) {
      v = (v & 0x0000FFFF0000FFFFull) + ((v >> 16) & 0x0000FFFF0000FFFFull);
      return (v & 0xFFFFFFFFull) + (v >> 32);
    };
    e += fold(le);
    o += fold(lo);
  }
  for (; i + 1 < n; i += 2) {
    e += p[i];
    o += p[i + 1];
  }
  if (i < n) e += p[i];
  *even = e;
  *odd = o;
}

// The sums of the copy below add the buffer as little-endian 16-bit words:
// their one's-complement sum is the big-endian one with its bytes swapped.
std::uint64_t foldTo16(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

std::uint64_t swap16(std::uint64_t folded) {
  return ((folded & 0xFF) << 8) | (folded >> 8);
}

// Copies n bytes and returns their sum, folded, eight bytes at a time: each
// 32-bit half is two words, and 2^16 counts as 1.
std::uint64_t copySumNarrow(std::uint8_t* dst, const std::uint8_t* src, size_t n) {
  std::uint64_t sum = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, src + i, 8);
    std::memcpy(dst + i, &x, 8);
    sum += (x & 0xFFFFFFFF) + (x >> 32);
  }
  // The last 0 to 7 bytes in pieces of four, two and one: each starts at an
  // even offset, so it is whole words, and a last byte is the low one of its word.
  if (n - i >= 4) {
    std::uint32_t x;
    std::memcpy(&x, src + i, 4);
    std::memcpy(dst + i, &x, 4);
    sum += x;
    i += 4;
  }
  if (n - i >= 2) {
    std::uint16_t x;
    std::memcpy(&x, src + i, 2);
    std::memcpy(dst + i, &x, 2);
    sum += x;
    i += 2;
  }
  if (i < n) {
    dst[i] = src[i];
    sum += src[i];
  }
  return foldTo16(sum);
}

#if defined(__x86_64__)
// The folded sum of a range that starts at offset from where the sum does:
// an odd offset pairs its bytes the other way round.
std::uint64_t swapAt(size_t offset, std::uint64_t folded) {
  return offset & 1 ? swap16(folded) : folded;
}

// Folds an exact sum of little-endian words to 16 bits with the end-around
// carries, without a loop: each step adds the value to itself rotated by
// half its width, whose upper half is then the sum of both halves with the
// carry out of the lower one added back. A sum that is not 0 never folds to
// 0, so that a range of 0xFFFF words is still told from one of zeros.
std::uint64_t foldExact(std::uint64_t sum) {
  sum += sum >> 32 | sum << 32;
  std::uint32_t half = static_cast<std::uint32_t>(sum >> 32);
  half += half >> 16 | half << 16;
  return half >> 16;
}

// The constants of the loop below, made once per call.
struct WordConstants {
  __m256i flip, ones;
};

// Copies one 32-byte block and returns its words added in pairs. Each word
// is made signed (its top bit flipped, so it counts 32768 less) to be added
// by one multiply-add; the 16 flips of a block are paid back at the end.
__attribute__((target("avx2"), always_inline)) inline __m256i copyPairs(std::uint8_t* dst,
                                                                        const std::uint8_t* src,
                                                                        const WordConstants& k) {
  __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), w);
  return _mm256_madd_epi16(_mm256_xor_si256(w, k.flip), k.ones);
}

// The same for a block of which only the bytes that keep selects are
// summed; all 32 are stored as they were read.
__attribute__((target("avx2"), always_inline)) inline __m256i copyPairs(std::uint8_t* dst,
                                                                        const std::uint8_t* src,
                                                                        const WordConstants& k,
                                                                        const std::uint8_t* keep) {
  __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), w);
  w = _mm256_and_si256(w, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keep)));
  return _mm256_madd_epi16(_mm256_xor_si256(w, k.flip), k.ones);
}

// Byte masks of a 32-byte block: loaded from kKeep + r, the mask keeps the
// block's last r bytes; from kKeep + 64 - r, its first r bytes.
alignas(32) constexpr std::uint8_t kKeep[96] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0};

// The copy of 32 <= n <= 65536 bytes, 32 at a time, and their running sum,
// folded, as net_checksum_copy_cont gives it for seq. The last
// bytes that do not fill a block are taken by one more block that ends with
// the range and overlaps what was copied already: its first bytes are stored
// again as they were and masked out of the sum. A block pairs the bytes into
// words from where it starts, so the blocks are summed in two classes, those
// that start at an even offset of the range and those that start at an odd
// one; the second pairs the bytes the other way round, and its sum is turned
// round (times 256, which is the byte swap once folded) before the one fold.
// The words of the loads are little-endian, so a range at an even position
// of the stream is turned round as a whole, in the same way.
// A 32-bit lane takes one pair of words from each block: the 2050 blocks of
// 64 KiB keep it, and the sum of eight lanes, below 2^31 in magnitude.
__attribute__((target("avx2"))) std::uint32_t copySumWide(std::uint8_t* dst, const std::uint8_t* src,
                                                          size_t n, int seq) {
  WordConstants k{_mm256_set1_epi16(static_cast<std::int16_t>(0x8000)), _mm256_set1_epi16(1)};
  // Made once and kept in registers: GCC would otherwise build them again
  // from immediates, four instructions each, before every part of the loop.
  asm("" : "+x"(k.flip), "+x"(k.ones));
  const __m256i zero = _mm256_setzero_si256();
  __m256i even = zero, odd = zero, run = zero;
  std::int64_t evenBlocks = 0, oddBlocks = 0;
  size_t i = 0;
  // A store that straddles two cache lines costs about two: a long range
  // first takes the bytes up to the destination's next 32-byte boundary, so
  // that every store of the loop below lands on one line. Those bytes go as
  // one whole block, its other bytes stored again by the loop and masked out
  // of the sum: a byte-wise loop would run a different number of rounds for
  // each buffer.
  constexpr size_t kAlignFrom = 256;
  if (size_t head = (32 - reinterpret_cast<std::uintptr_t>(dst) % 32) % 32; head && n >= kAlignFrom) {
    even = copyPairs(dst, src, k, kKeep + 64 - head);
    evenBlocks = 1;
    i = head;
  }
  const size_t start = i;
  // Eight blocks a round, their pairs added as a tree into one sum: one
  // loop-carried add a round, and no register copies of several sums.
  for (; i + 256 <= n; i += 256) {
    __m256i low = _mm256_add_epi32(
        _mm256_add_epi32(copyPairs(dst + i, src + i, k), copyPairs(dst + i + 32, src + i + 32, k)),
        _mm256_add_epi32(copyPairs(dst + i + 64, src + i + 64, k), copyPairs(dst + i + 96, src + i + 96, k)));
    __m256i high = _mm256_add_epi32(_mm256_add_epi32(copyPairs(dst + i + 128, src + i + 128, k),
                                                     copyPairs(dst + i + 160, src + i + 160, k)),
                                    _mm256_add_epi32(copyPairs(dst + i + 192, src + i + 192, k),
                                                     copyPairs(dst + i + 224, src + i + 224, k)));
    run = _mm256_add_epi32(run, _mm256_add_epi32(low, high));
  }
  // The whole blocks left, at most seven, in one jump into a row of them
  // that ends where they do.
  const size_t left = (n - i) / 32;
  i += left * 32;
  switch (left) {
    case 7:
      run = _mm256_add_epi32(run, copyPairs(dst + i - 224, src + i - 224, k));
      [[fallthrough]];
    case 6:
      run = _mm256_add_epi32(run, copyPairs(dst + i - 192, src + i - 192, k));
      [[fallthrough]];
    case 5:
      run = _mm256_add_epi32(run, copyPairs(dst + i - 160, src + i - 160, k));
      [[fallthrough]];
    case 4:
      run = _mm256_add_epi32(run, copyPairs(dst + i - 128, src + i - 128, k));
      [[fallthrough]];
    case 3:
      run = _mm256_add_epi32(run, copyPairs(dst + i - 96, src + i - 96, k));
      [[fallthrough]];
    case 2:
      run = _mm256_add_epi32(run, copyPairs(dst + i - 64, src + i - 64, k));
      [[fallthrough]];
    case 1:
      run = _mm256_add_epi32(run, copyPairs(dst + i - 32, src + i - 32, k));
      [[fallthrough]];
    default:
      break;
  }
  const auto runBlocks = static_cast<std::int64_t>((i - start) / 32);
  if (start & 1) {
    odd = run;
    oddBlocks = runBlocks;
  } else {
    even = _mm256_add_epi32(even, run);
    evenBlocks += runBlocks;
  }
  if (size_t rest = n - i) {
    __m256i tail = copyPairs(dst + n - 32, src + n - 32, k, kKeep + rest);
    if (n & 1) {  // the block starts at n - 32
      odd = _mm256_add_epi32(odd, tail);
      ++oddBlocks;
    } else {
      even = _mm256_add_epi32(even, tail);
      ++evenBlocks;
    }
  }
  // Both classes' lanes added up at once: [even, odd] in the low two lanes.
  __m256i h = _mm256_hadd_epi32(even, odd);
  h = _mm256_hadd_epi32(h, h);
  __m128i both = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  constexpr std::int64_t kBlockFlips = 16 * 32768;
  auto evenSum = static_cast<std::uint64_t>(_mm_cvtsi128_si32(both) + evenBlocks * kBlockFlips);
  auto oddSum = static_cast<std::uint64_t>(_mm_extract_epi32(both, 1) + oddBlocks * kBlockFlips);
  if (seq & 1) return static_cast<std::uint32_t>(foldExact(evenSum + (oddSum << 8)));
  return static_cast<std::uint32_t>(foldExact((evenSum << 8) + oddSum));
}

// The same copy and sum 64 bytes a block, each block taken whole through a
// byte mask: half the instructions of the loop above, which matters when
// another thread shares the core.
__attribute__((target("avx512bw"), always_inline)) inline __m512i copyBlock(std::uintptr_t dst,
                                                                            std::uintptr_t src,
                                                                            __mmask64 keep, __m512i sum) {
  __m512i w = _mm512_maskz_loadu_epi8(keep, reinterpret_cast<const void*>(src));
  _mm512_mask_storeu_epi8(reinterpret_cast<void*>(dst), keep, w);
  return _mm512_add_epi32(
      sum, _mm512_madd_epi16(_mm512_xor_si512(w, _mm512_set1_epi16(static_cast<std::int16_t>(0x8000))),
                             _mm512_set1_epi16(1)));
}

// The sum of the sixteen lanes (GCC 12's own reduction trips its uninitialised-use warning).
__attribute__((target("avx512bw"))) std::int64_t laneTotal512(__m512i v) {
  alignas(64) std::int32_t lanes[16];
  _mm512_store_si512(lanes, v);
  std::int64_t total = 0;
  for (std::int32_t lane : lanes) total += lane;
  return total;
}

// The mask of the first count bytes of a block (all of them from 64 on).
std::uint64_t lowBytes(size_t count) {
  return count >= 64 ? ~0ull : (1ull << count) - 1;
}

// The blocks follow the destination's cache lines: the first starts lead
// bytes before dst, with those bytes masked off (never read nor written), so
// that no store straddles two lines, and every block pairs its bytes into
// words alike, so that one sum over all of them is folded once at the end.
__attribute__((target("avx512bw"))) std::uint64_t copySumWidest(std::uint8_t* dst, const std::uint8_t* src,
                                                                size_t n) {
  // Every block flips 32 words, masked-off ones included: 32 * 32768 to pay back.
  constexpr std::int64_t kBlockFlips = 32 * 32768;
  const size_t lead = reinterpret_cast<std::uintptr_t>(dst) % 64, end = lead + n;
  const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(dst) - lead;
  const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(src) - lead;
  __m512i a = copyBlock(to, from, lowBytes(end) & ~lowBytes(lead), _mm512_setzero_si512());
  __m512i b = _mm512_setzero_si512();
  size_t i = 64, blocks = 1;
  for (; i + 128 <= end; i += 128, blocks += 2) {
    a = copyBlock(to + i, from + i, ~0ull, a);
    b = copyBlock(to + i + 64, from + i + 64, ~0ull, b);
  }
  for (; i < end; i += 64, ++blocks) a = copyBlock(to + i, from + i, lowBytes(end - i), a);
  std::int64_t total = laneTotal512(_mm512_add_epi32(a, b)) + static_cast<std::int64_t>(blocks) * kBlockFlips;
  // A block starts lead bytes before the range: an odd lead pairs the range's bytes the other way round.
  return swapAt(lead, foldTo16(static_cast<std::uint64_t>(total)));
}

#elif defined(__aarch64__)
// Copies and sums 16 bytes at a time, 64 a round: each pairwise add
// accumulates two words into a 32-bit lane, which 64 KiB cannot overflow.
std::uint64_t copySumWide(std::uint8_t* dst, const std::uint8_t* src, size_t n) {
  uint32x4_t a = vdupq_n_u32(0), b = a, c = a, d = a;
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    uint8x16_t w = vld1q_u8(src + i), x = vld1q_u8(src + i + 16);
    uint8x16_t y = vld1q_u8(src + i + 32), z = vld1q_u8(src + i + 48);
    vst1q_u8(dst + i, w);
    vst1q_u8(dst + i + 16, x);
    vst1q_u8(dst + i + 32, y);
    vst1q_u8(dst + i + 48, z);
    a = vpadalq_u16(a, vreinterpretq_u16_u8(w));
    b = vpadalq_u16(b, vreinterpretq_u16_u8(x));
    c = vpadalq_u16(c, vreinterpretq_u16_u8(y));
    d = vpadalq_u16(d, vreinterpretq_u16_u8(z));
  }
  for (; i + 16 <= n; i += 16) {
    uint8x16_t w = vld1q_u8(src + i);
    vst1q_u8(dst + i, w);
    a = vpadalq_u16(a, vreinterpretq_u16_u8(w));
  }
  std::uint64_t sum = vaddlvq_u32(a) + vaddlvq_u32(b) + vaddlvq_u32(c) + vaddlvq_u32(d);
  // The rest starts at an even offset (a multiple of 16): its words pair alike.
  return foldTo16(sum + copySumNarrow(dst + i, src + i, n - i));
}
#endif

}  // namespace

bool checksumPathRuns(ChecksumPath path) {
  return path <= kWidestPath;
}

ChecksumPath useChecksumPath(ChecksumPath path) {
  return gPath.exchange(path, std::memory_order_relaxed);
}

std::uint32_t net_checksum_copy_cont(int len, std::uint8_t* dst, const std::uint8_t* src, int seq) {
  if (len <= 0) return 0;
  size_t n = static_cast<size_t>(len);
  std::uint64_t folded;
  [[maybe_unused]] ChecksumPath path = currentPath();
#if defined(__x86_64__)
  if (path >= ChecksumPath::avx512)  // masked blocks take any length, short ones in one or two
    folded = copySumWidest(dst, src, n);
  else if (path >= ChecksumPath::avx2 && n >= 32)
    return copySumWide(dst, src, n, seq);
  else
    folded = copySumNarrow(dst, src, n);
#elif defined(__aarch64__)
  folded = path >= ChecksumPath::baseline ? copySumWide(dst, src, n) : copySumNarrow(dst, src, n);
#else
  folded = copySumNarrow(dst, src, n);
#endif
  // A buffer that starts at an odd position is the little-endian sum already.
  return static_cast<std::uint32_t>(seq & 1 ? folded : swap16(folded));
}

std::uint32_t net_checksum_add_cont(int len, const std::uint8_t* buf, int seq) {
  if (len <= 0) return 0;
  std::uint64_t even, odd;
  sumLanes(buf, static_cast<size_t>(len), &even, &odd);
  std::uint64_t sum = seq & 1 ? even + (odd << 8) : odd + (even << 8);
  return static_cast<std::uint32_t>(sum);
}

std::uint16_t net_checksum_tcpudp(std::uint16_t length, std::uint16_t proto, const std::uint8_t* addrs,
                                  const std::uint8_t* buf) {
  std::uint32_t sum =
      net_checksum_add_cont(length, buf, 0) + length + proto + net_checksum_add_cont(8, addrs, 0);
  return net_checksum_finish(sum);
}

void net_checksum_calculate(std::uint8_t* data, size_t length, int flags) {
  if (length < 14) return;
  size_t mac = 14;
  std::uint16_t type = be16(data + 12);
  if (type == 0x8100) {
    mac = 18;
  } else if (type == 0x88A8) {
    // The inner tag is read only when the frame holds it.
    mac = length >= 18 && be16(data + 16) == 0x8100 ? 22 : 18;
  }
  if (length < mac || length - mac < 20) return;
  std::uint8_t* ip = data + mac;
  size_t room = length - mac;
  if (ip[0] >> 4 != 4) return;
  size_t h = size_t(ip[0] & 0xF) * 4;
  // The header length comes from the packet: a header that claims more than
  // the frame holds is left alone, so nothing past the frame is read.
  if (h > room) return;
  if (flags & CSUM_IP) {
    putBe16(ip + 10, 0);
    putBe16(ip + 10, net_checksum_finish(net_checksum_add_cont(static_cast<int>(h), ip, 0)));
  }
  if (be16(ip + 6) & 0x3FFF) return;
  size_t total = be16(ip + 2);
  if (room < total || total < h) return;
  size_t segmentLength = total - h;
  std::uint8_t* segment = ip + h;
  size_t field;
  std::uint8_t proto = ip[9];
  if (proto == 6) {
    if (!(flags & CSUM_TCP) || segmentLength < 20) return;
    field = 16;
  } else if (proto == 17) {
    if (!(flags & CSUM_UDP) || segmentLength < 8) return;
    field = 6;
  } else {
    return;
  }
  putBe16(segment + field, 0);
  putBe16(segment + field,
          net_checksum_tcpudp(static_cast<std::uint16_t>(segmentLength), proto, ip + 12, segment));
}

std::uint32_t net_checksum_add_iov(const struct iovec* iov, unsigned int iov_cnt, unsigned int iov_off,
                                   unsigned int size, unsigned int csum_offset) {
  std::uint32_t res = 0;
  size_t off = iov_off, pos = 0;
  unsigned int seq = csum_offset;
  for (unsigned int i = 0; i < iov_cnt && size; ++i) {
    size_t end = pos + iov[i].iov_len;
    if (off < end) {
      size_t chunk = std::min(end - off, size_t(size));
      res += net_checksum_add_cont(static_cast<int>(chunk),
                                   static_cast<const std::uint8_t*>(iov[i].iov_base) + (off - pos),
                                   static_cast<int>(seq));
      seq += static_cast<unsigned int>(chunk);
      off += chunk;
      size -= static_cast<unsigned int>(chunk);
    }
    pos = end;
  }
  return res;
}

}  // namespace orq
