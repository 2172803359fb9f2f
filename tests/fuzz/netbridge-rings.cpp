// Ring and descriptor contents written by a hostile guest, and packets from
// vmnet, pumped through both directions of the packet path.
#include "bench/netbridge-port-harness.h"

#include <cstring>

using namespace orq;
using namespace orq::sim;

namespace {

// Turns one input into guest-written ring state and packets, then drives the port over them. The
// bytes are consumed in a fixed order: a choice byte for features and read and write limits, then
// descriptors and the available ring for each of two queues, then packets with a length before
// each. All of it is in place before the first transmit, and up to four rounds work through it.
struct Reader {
  const std::uint8_t* data;
  size_t size, at = 0;
  template <typename T>
  T take() {
    T v{};
    if (at + sizeof v <= size) std::memcpy(&v, data + at, sizeof v);
    // The position advances even when the value did not fit and came back zero, so it may pass
    // size; callers compare the two before subtracting.
    at += sizeof v;
    return v;
  }
  bool empty() const { return at >= size; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Reader in{data, size};
  std::uint8_t choice = in.take<std::uint8_t>();
  std::uint64_t features = kFeatureVersion1 | kFeatureIndirect;
  if (choice & 1) features |= kFeatureCsum;
  if (choice & 2) features |= kFeatureGuestCsum;
  if (choice & 4) features |= kFeatureMrgRxbuf;
  PortHarness h({.features = features,
                 .frontEnd = {.ringSize = 16, .bufferSize = 256},
                 .maxPacketSize = 1514,
                 .readMax = std::uint64_t(1 + (choice >> 3) % 32),
                 .writeMax = std::uint64_t(1 + (choice >> 3) % 32)});
  if (!h.ready()) return 0;
  VhostFrontEnd& f = h.front();
  const std::uint64_t base = f.config().guestBase, span = f.memorySize();
  for (unsigned q = 0; q < 2; ++q) {
    auto& r = f.ring(q);
    for (unsigned d = 0; d < r.num; ++d) {
      std::uint32_t addr = in.take<std::uint32_t>();
      // Mostly addresses inside guest memory, sometimes anything at all.
      std::uint64_t a =
          addr & 0x80000000u ? std::uint64_t(addr) << 32 | in.take<std::uint32_t>() : base + addr % span;
      // The last field can be as high as 255 although the ring has 16 entries, so chains may point
      // outside it.
      r.desc[d] = {a, in.take<std::uint16_t>(), in.take<std::uint8_t>(),
                   std::uint16_t(in.take<std::uint8_t>())};
    }
    for (unsigned k = 0; k < r.num; ++k) r.avail->ring[k] = in.take<std::uint8_t>();
    r.avail->idx = in.take<std::uint16_t>();
    r.avail->flags = in.take<std::uint8_t>() & 1;
  }
  // Indirect tables and frames live in the descriptor buffers: fill some with input bytes.
  size_t fill = std::min<size_t>(in.size > in.at ? in.size - in.at : 0, 2048);
  // The position is not advanced here, so the same bytes are read again below as packet lengths
  // and contents.
  if (fill) std::memcpy(f.buffer(1, 0), data + in.at, fill);
  while (!in.empty()) {
    // Lengths reach 1599, beyond the maxPacketSize of 1514, before being cut to what the input
    // still holds.
    std::uint16_t length = in.take<std::uint16_t>() % 1600;
    size_t available = in.size > in.at ? in.size - in.at : 0;
    length = static_cast<std::uint16_t>(std::min<size_t>(length, available));
    if (length) h.peer().inject(data + in.at, length);
    in.at += length;
  }
  for (int round = 0; round < 4 && !h.port()._failed; ++round) {
    h.port().transmit();
    h.port().receive();
  }
  return 0;
}
