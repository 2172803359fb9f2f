/*
 * Checks the checksum routines against a plain bytewise sum and against packets built here. The
 * summing tests run their body once per code path the processor supports: onEveryPath switches the
 * process-wide path through PathTaken and puts the earlier one back afterwards. The calculation
 * tests build IPv4 frames with ipv4Frame, let net_checksum_calculate fill them in place, then sum
 * them again to see whether the stored checksum verifies. Frames it must leave alone are compared
 * with their state before the call.
 */
#include "netbridge/net-checksum.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace orq {
namespace {

// Adds the bytes at even and odd positions apart and joins them as big-endian 16-bit words,
// without folding. An odd seq means the range starts in the middle of a word, so the two halves
// swap: {1, 2} gives 0x0102 for seq 0 and 0x0201 for seq 1. The 32-bit total holds for the longest
// range used, since 65536 bytes of 0xFF sum to 0x7FFF8000.
std::uint32_t referenceSum(const std::uint8_t* p, int len, int seq) {
  std::uint32_t even = 0, odd = 0;
  for (int i = 0; i < len; ++i) (i % 2 ? odd : even) += p[i];
  return seq & 1 ? even + odd * 256 : odd + even * 256;
}

// Makes the sums take one path for as long as it lives.
class PathTaken {
 public:
  // useChecksumPath returns the path that was in force, which is what the destructor needs to
  // restore it.
  explicit PathTaken(ChecksumPath path) : before_(useChecksumPath(path)) {}
  ~PathTaken() { useChecksumPath(before_); }
  // A copy would restore the path a second time, perhaps while another guard still relies on its
  // own choice.
  PathTaken(const PathTaken&) = delete;
  PathTaken& operator=(const PathTaken&) = delete;

 private:
  ChecksumPath before_;
};

struct NamedPath {
  const char* name;
  ChecksumPath path;
};
constexpr NamedPath kPaths[] = {{"portable", ChecksumPath::portable},
                                {"baseline", ChecksumPath::baseline},
                                {"avx2", ChecksumPath::avx2},
                                {"avx512", ChecksumPath::avx512}};

// Runs body once on every path this processor runs, so that a processor
// without the wide instructions, or with wider ones, runs tested code.
template <typename Body>
void onEveryPath(Body body) {
  for (const NamedPath& p : kPaths) {
    // Paths the processor lacks are skipped without a failure, so a pass says nothing about them.
    if (!checksumPathRuns(p.path)) continue;
    SCOPED_TRACE(p.name);
    // The guard lives for one round. A failed ASSERT in body returns from body alone, so the path
    // is still restored and the remaining paths still run.
    PathTaken taken(p.path);
    body();
  }
}

TEST(NetChecksum, SumsTakeTheWidestPathTheProcessorRuns) {
  // The current path can only be learned by setting another, so portable is put in for a moment
  // and the answer is set again at once.
  ChecksumPath chosen = useChecksumPath(ChecksumPath::portable);
  useChecksumPath(chosen);
  EXPECT_TRUE(checksumPathRuns(ChecksumPath::portable));
  EXPECT_TRUE(checksumPathRuns(ChecksumPath::baseline));
  EXPECT_TRUE(checksumPathRuns(chosen));
  for (const NamedPath& p : kPaths) {
    // Relies on the enumerators rising from narrowest to widest: whatever ranks above the chosen
    // path must be one the processor cannot run.
    if (p.path > chosen) {
      EXPECT_FALSE(checksumPathRuns(p.path)) << p.name;
    }
  }
}

TEST(NetChecksum, RunningSumsAndFold) {
  const std::uint8_t rfc[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  // The words 0x0001, 0xF203, 0xF4F5 and 0xF6F7 add up to 0x2DDF0. Folding the carry gives 0xDDF0
  // + 2 = 0xDDF2, whose complement is 0x220D.
  EXPECT_EQ(net_checksum_add_cont(8, rfc, 0), 0x2DDF0u);
  EXPECT_EQ(net_checksum_finish(0x2DDF0), 0x220D);
  const std::uint8_t pair[] = {0x01, 0x02}, single[] = {0xAB};
  EXPECT_EQ(net_checksum_add_cont(2, pair, 0), 0x0102u);
  EXPECT_EQ(net_checksum_add_cont(2, pair, 1), 0x0201u);
  // A lone last byte counts as the high half of a word padded with zero.
  EXPECT_EQ(net_checksum_add_cont(1, single, 0), 0xAB00u);
  EXPECT_EQ(net_checksum_add_cont(0, pair, 0), 0u);
  EXPECT_EQ(net_checksum_add_cont(-3, pair, 0), 0u);
  EXPECT_EQ(net_checksum_finish(0), 0xFFFF);
  EXPECT_EQ(net_checksum_finish(0xFFFF), 0);
  // 0x1FFFE folds to 0xFFFE + 1 = 0xFFFF, so the complement is 0, as for 0xFFFF itself.
  EXPECT_EQ(net_checksum_finish(0x1FFFE), 0);
}

TEST(NetChecksum, WideSumMatchesBytewiseSumAtEveryLengthAndAlignment) {
  // The fixed seed makes a failure repeatable. The buffers are longer than 65536 bytes so that the
  // longest range still fits at offset 2.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> bytes(70000), ones(70000, 0xFF);
  for (auto& b : bytes) b = std::uint8_t(rng());
  onEveryPath([&] {
    for (int len : {1, 2, 7, 8, 9, 15, 16, 17, 63, 64, 65, 127, 1514, 4097, 65536}) {
      for (int offset = 0; offset < 3; ++offset) {
        for (int seq = 0; seq < 2; ++seq)
          ASSERT_EQ(net_checksum_add_cont(len, bytes.data() + offset, seq),
                    referenceSum(bytes.data() + offset, len, seq))
              << len << " " << offset << " " << seq;
      }
    }
    // The largest byte everywhere: the narrow lanes of the loops come closest to overflowing.
    EXPECT_EQ(net_checksum_add_cont(65536, ones.data(), 0), referenceSum(ones.data(), 65536, 0));
  });
}

TEST(NetChecksum, CopyingSumCopiesAndFinishesAsTheRunningSumDoes) {
  std::mt19937 rng(11);
  std::vector<std::uint8_t> random(70000), ones(70000, 0xFF), zeros(70000, 0);
  for (auto& b : random) b = std::uint8_t(rng());
  // All ones sum to a multiple of 0xFFFF: the fold must still tell it from nothing at all.
  onEveryPath([&] {
    for (const auto* source : {&random, &ones, &zeros}) {
      // Lengths from 32 on take every count of whole blocks, 0 to 7, after
      // the wide loop's rounds, with and without a partial block at the end.
      for (int len : {1,   2,   7,   8,   9,   31,  32,  33,  63,   64,   65,   96,    128,
                      161, 192, 223, 255, 256, 257, 511, 700, 1480, 1514, 4097, 65535, 65536}) {
        for (int offset = 0; offset < 2; ++offset) {
          for (int seq = 0; seq < 2; ++seq) {
            // Destinations at every offset from a cache line (long ranges
            // start with the bytes up to an alignment boundary), with a
            // guard byte on either side.
            for (size_t at = 1; at <= 64; at += len >= 256 ? 1 : 13) {
              // Up to 63 bytes go to reaching a cache line, then come at bytes in front, the copy
              // and the guard behind it.
              std::vector<std::uint8_t> storage(64 + at + size_t(len) + 1, 0x5A);
              auto line = reinterpret_cast<std::uintptr_t>(storage.data()) % 64;
              // Moves up to the next multiple of 64: an address 16 past a line advances 48, and
              // one already on a line stays, thanks to the second modulo.
              std::uint8_t* copy = storage.data() + (64 - line) % 64;
              std::uint32_t sum = net_checksum_copy_cont(len, copy + at, source->data() + offset, seq);
              // Compared after folding, because the copying sum may carry a different 32-bit value
              // that stands for the same checksum.
              ASSERT_EQ(net_checksum_finish(sum),
                        net_checksum_finish(referenceSum(source->data() + offset, len, seq)))
                  << len << " " << offset << " " << seq << " " << at;
              ASSERT_TRUE(std::equal(copy + at, copy + at + len, source->begin() + offset))
                  << len << " " << at;
              ASSERT_EQ(copy[at - 1], 0x5A);
              ASSERT_EQ(copy[at + size_t(len)], 0x5A);
            }
          }
        }
      }
    }
  });
  // Sums of ranges add up as running sums do.
  std::uint8_t copy[100];
  // The first piece has an odd length, so the second passes 33 as seq and its first byte lands in
  // the low half of a word.
  std::uint32_t split = net_checksum_copy_cont(33, copy, random.data(), 0) +
                        net_checksum_copy_cont(67, copy + 33, random.data() + 33, 33);
  EXPECT_EQ(net_checksum_finish(split), net_checksum_finish(referenceSum(random.data(), 100, 0)));
  EXPECT_EQ(net_checksum_copy_cont(0, copy, random.data(), 0), 0u);
}

TEST(NetChecksum, ScatterGatherWindow) {
  std::uint8_t a[] = {1, 2, 3}, b[] = {4, 5, 6, 7, 8};
  iovec iov[] = {{a, 3}, {b, 5}};
  const std::uint8_t window[] = {2, 3, 4, 5, 6, 7};
  // Skipping 1 byte and taking 6 leaves {2, 3} of a and {4, 5, 6, 7} of b: 0x0203 + 0x0405 +
  // 0x0607 = 0x0C0F.
  EXPECT_EQ(net_checksum_add_iov(iov, 2, 1, 6, 0), net_checksum_add_cont(6, window, 0));
  EXPECT_EQ(net_checksum_add_iov(iov, 2, 1, 6, 0), 0xC0Fu);
  // The size asked for exceeds the 8 bytes present, so the sum ends with the vector. b follows 3
  // bytes and is therefore summed with an odd seq.
  EXPECT_EQ(net_checksum_add_iov(iov, 2, 0, 100, 0), referenceSum(a, 3, 0) + referenceSum(b, 5, 1));
}

// An IPv4 frame with the given MAC header and transport payload.
std::vector<std::uint8_t> ipv4Frame(std::vector<std::uint8_t> mac, std::uint8_t proto, size_t payload,
                                    int ihl = 5, int totalAdjust = 0, std::uint16_t fragment = 0) {
  std::vector<std::uint8_t> f = mac;
  // ihl counts 32-bit words, so 5 gives 20 bytes and 6 adds four zero bytes of options.
  size_t h = size_t(ihl) * 4;
  size_t total = h + payload;
  std::vector<std::uint8_t> ip(h, 0);
  ip[0] = std::uint8_t(0x40 | ihl);
  // totalAdjust changes only the length the header states, not the bytes in the frame, which lets
  // a test make the two disagree.
  std::uint16_t t = std::uint16_t(int(total) + totalAdjust);
  ip[2] = std::uint8_t(t >> 8);
  ip[3] = std::uint8_t(t);
  ip[6] = std::uint8_t(fragment >> 8);
  ip[7] = std::uint8_t(fragment);
  ip[8] = 64;
  ip[9] = proto;
  const std::uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::memcpy(ip.data() + 12, addrs, 8);
  f.insert(f.end(), ip.begin(), ip.end());
  // The pattern leaves non-zero bytes where the transport checksum goes, so a stale value that was
  // summed in, or a field wrongly cleared, shows up.
  for (size_t i = 0; i < payload; ++i) f.push_back(std::uint8_t(i * 13 + 1));
  return f;
}

std::vector<std::uint8_t> ether(std::uint16_t type) {
  return {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, std::uint8_t(type >> 8), std::uint8_t(type)};
}

std::uint16_t field(const std::vector<std::uint8_t>& f, size_t at) {
  return std::uint16_t(f[at] << 8 | f[at + 1]);
}

// A filled checksum verifies: the folded sum over the covered bytes is 0xFFFF.
bool verifiesIp(const std::vector<std::uint8_t>& f, size_t ip, size_t h) {
  return net_checksum_finish(net_checksum_add_cont(int(h), f.data() + ip, 0)) == 0;
}

// Adds the pseudo-header to the segment: both addresses (8 bytes from offset 12 of the IP header),
// the protocol and the segment length. len must be the length the checksum was computed over.
bool verifiesTransport(const std::vector<std::uint8_t>& f, size_t ip, size_t h, size_t len,
                       std::uint8_t proto) {
  std::uint32_t sum = net_checksum_add_cont(int(len), f.data() + ip + h, 0) + std::uint32_t(len) + proto +
                      net_checksum_add_cont(8, f.data() + ip + 12, 0);
  return net_checksum_finish(sum) == 0;
}

TEST(NetChecksum, CalculateFindsHeadersBehindTags) {
  auto tagged = ether(0x8100);
  // Each tag puts 4 bytes before the IP header, two of tag control and two of the next type, hence
  // 18 for one tag and 22 for two.
  tagged.insert(tagged.end(), {0, 1, 0x08, 0x00});
  auto qinq = ether(0x88A8);
  qinq.insert(qinq.end(), {0, 1, 0x81, 0x00, 0, 2, 0x08, 0x00});
  struct Case {
    std::vector<std::uint8_t> mac;
    size_t ip;
  } cases[] = {{ether(0x0800), 14}, {tagged, 18}, {qinq, 22}};
  for (auto& c : cases) {
    auto f = ipv4Frame(c.mac, 6, 40);
    net_checksum_calculate(f.data(), f.size(), CSUM_IP | CSUM_TCP);
    EXPECT_TRUE(verifiesIp(f, c.ip, 20));
    EXPECT_NE(field(f, c.ip + 20 + 16), 0);
    EXPECT_TRUE(verifiesTransport(f, c.ip, 20, 40, 6));
  }
}

TEST(NetChecksum, CalculateLeavesWhatItCannotHandle) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    bool ipFilled, transportFilled;
    size_t h, segment;
    std::uint8_t proto;
  };
  // h is the IP header's size and segment the transport bytes behind it. The IP checksum is
  // expected in every case, even where the transport part must stay as it was.
  const Case cases[] = {
      {"fragment", ipv4Frame(ether(0x0800), 17, 20, 5, 0, 0x2000), true, false, 20, 20, 17},
      {"fragment offset", ipv4Frame(ether(0x0800), 17, 20, 5, 0, 0x0001), true, false, 20, 20, 17},
      {"don't fragment is no fragment", ipv4Frame(ether(0x0800), 17, 20, 5, 0, 0x4000), true, true, 20, 20,
       17},
      {"shorter than its total length", ipv4Frame(ether(0x0800), 17, 20, 5, 1), true, false, 20, 20, 17},
      {"UDP with 7 bytes", ipv4Frame(ether(0x0800), 17, 7), true, false, 20, 7, 17},
      {"TCP with 19 bytes", ipv4Frame(ether(0x0800), 6, 19), true, false, 20, 19, 6},
      {"another protocol", ipv4Frame(ether(0x0800), 1, 40), true, false, 20, 40, 1},
      {"options", ipv4Frame(ether(0x0800), 6, 40, 6), true, true, 24, 40, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = c.frame;
    net_checksum_calculate(f.data(), f.size(), CSUM_IP | CSUM_TCP | CSUM_UDP);
    EXPECT_EQ(verifiesIp(f, 14, c.h), c.ipFilled);
    // The checksum sits 16 bytes into a TCP header and 6 into a UDP one. For the other protocol,
    // offset 6 is just a sample that must not change.
    size_t at = 14 + c.h + (c.proto == 6 ? 16 : 6);
    if (c.transportFilled) {
      EXPECT_TRUE(verifiesTransport(f, 14, c.h, c.segment, c.proto));
    } else if (at + 2 <= f.size()) {
      EXPECT_EQ(field(f, at), field(c.frame, at));
    }
  }
  // One byte less than an Ethernet header.
  auto shortFrame = std::vector<std::uint8_t>(13, 0x45);
  auto copy = shortFrame;
  net_checksum_calculate(copy.data(), copy.size(), CSUM_IP);
  EXPECT_EQ(copy, shortFrame);
  auto notIp = ipv4Frame(ether(0x0800), 6, 40);
  // The type still says IPv4 but the version nibble is now 6, so not even the IP checksum may be
  // written.
  notIp[14] = 0x65;
  copy = notIp;
  net_checksum_calculate(copy.data(), copy.size(), CSUM_IP | CSUM_TCP);
  EXPECT_EQ(copy, notIp);
}

TEST(NetChecksum, CalculateNeverReadsPastTheFrame) {
  // The frame ends at a page that cannot be read: a header length or tag
  // that points past the end must not touch it.
  long page = sysconf(_SC_PAGESIZE);
  auto* map = static_cast<std::uint8_t*>(
      mmap(nullptr, size_t(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(map + page, size_t(page), PROT_NONE), 0);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
  };
  auto longHeader = ipv4Frame(ether(0x0800), 6, 0);
  longHeader[14] = 0x4F;  // 60 bytes of header in a frame that holds 20
  auto tagOnly = ether(0x88A8);
  // The frame stops after the tag control bytes, so reading the next type would touch the
  // protected page.
  tagOnly.insert(tagOnly.end(), {0, 1});
  const Case cases[] = {{"header longer than the frame", longHeader}, {"802.1ad tag at the end", tagOnly}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Placed so that the frame's last byte is the last readable one, and reading a single byte
    // further faults.
    std::uint8_t* at = map + page - c.frame.size();
    std::memcpy(at, c.frame.data(), c.frame.size());
    net_checksum_calculate(at, c.frame.size(), CSUM_IP | CSUM_TCP | CSUM_UDP);
    EXPECT_TRUE(std::equal(c.frame.begin(), c.frame.end(), at));
  }
  munmap(map, size_t(page) * 2);
}

}  // namespace
}  // namespace orq
