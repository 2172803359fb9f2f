// The internet checksum (RFC 1071): running sums over byte ranges, the fold,
// the TCP/UDP checksum with the IPv4 pseudo-header, and the filling of the
// checksums of a whole Ethernet frame. Pure functions over caller memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

namespace orq {

constexpr int CSUM_IP = 1 << 0;
constexpr int CSUM_TCP = 1 << 1;
constexpr int CSUM_UDP = 1 << 2;

/// The instruction sets the summing loops come in, narrowest first: plain
/// C++, the vector instructions every processor of the architecture has
/// (SSE2, NEON), then wider ones that only some x86-64 processors have. The
/// widest this processor runs is chosen when the program starts.
enum class ChecksumPath {
  portable,
  baseline,
  avx2,
  avx512
};
/// Whether this processor can run path.
bool checksumPathRuns(ChecksumPath path);
/// Makes the sums below take path, which must run here (tests give every
/// path its turn); returns the path taken so far.
ChecksumPath useChecksumPath(ChecksumPath path);

/// The unfolded sum of len bytes at buf, the first at an even stream position when seq is even.
std::uint32_t net_checksum_add_cont(int len, const std::uint8_t* buf, int seq);
/// Copies len bytes from src to dst (which do not overlap) and returns their running sum,
/// reading each byte once. The sum is folded, so it is congruent to, not equal to, what
/// net_checksum_add_cont gives over the same bytes: net_checksum_finish makes them equal.
std::uint32_t net_checksum_copy_cont(int len, std::uint8_t* dst, const std::uint8_t* src, int seq);
/// Folds sum to 16 bits and complements it.
inline std::uint16_t net_checksum_finish(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}
/// Checksum of a TCP or UDP segment (checksum field already 0) with its IPv4 pseudo-header.
std::uint16_t net_checksum_tcpudp(std::uint16_t length, std::uint16_t proto, const std::uint8_t* addrs,
                                  const std::uint8_t* buf);
/// Fills the requested checksums (CSUM_IP, CSUM_TCP, CSUM_UDP) of an Ethernet frame in place.
void net_checksum_calculate(std::uint8_t* data, size_t length, int flags);
/// The unfolded sum of size bytes starting offset bytes into the concatenated segments.
std::uint32_t net_checksum_add_iov(const struct iovec* iov, unsigned int iov_cnt, unsigned int iov_off,
                                   unsigned int size, unsigned int csum_offset);

}  // namespace orq
