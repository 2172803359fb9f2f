// The worker in this process: what cannot be seen from outside the program
// (zero copy, the judged header copy, slot sizing, the 10-byte header).
#include "bench/netbridge-port-harness.h"
#include "netbridge/net-checksum.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace orq::test {
namespace {

using namespace orq::sim;

// Whether p lies in the worker's own mapping of guest memory.
bool inGuest(PortHarness& h, const void* p) {
  const VuDevRegion& r = h.port().backend.dev.regions[0];
  auto a = reinterpret_cast<std::uint64_t>(p);
  return a >= r.mmap_addr && a < r.mmap_addr + r.mmap_offset + r.size;
}

TEST(VmnetPortInProcess, SingleSegmentFrameIsSentFromGuestMemoryWithAJudgedHeaderCopy) {
  PortHarness h;
  ASSERT_TRUE(h.ready());
  auto packet = vmnetPacket(testFrame(200));
  std::uint16_t head = h.front().post(1, {packet});
  std::uint8_t* guestHeader = h.front().buffer(1, head);
  std::vector<std::uint8_t> sent;
  bool zeroCopy = false;
  h.peer().writeHook = [&](const vmpktdesc* packets, int count) {
    EXPECT_EQ(count, 1);
    // The guest rewrites its header while the packet is on its way: what was judged is what goes.
    guestHeader[1] = 4;
    zeroCopy = packets[0].vm_pkt_iovcnt == 2 && !inGuest(h, packets[0].vm_pkt_iov[0].iov_base) &&
               inGuest(h, packets[0].vm_pkt_iov[1].iov_base);
    for (std::uint32_t k = 0; k < packets[0].vm_pkt_iovcnt; ++k) {
      auto* b = static_cast<std::uint8_t*>(packets[0].vm_pkt_iov[k].iov_base);
      sent.insert(sent.end(), b, b + packets[0].vm_pkt_iov[k].iov_len);
    }
    return VMNET_SUCCESS;
  };
  h.port().transmit();
  EXPECT_TRUE(zeroCopy);
  EXPECT_EQ(sent, packet);
  EXPECT_FALSE(h.port()._failed);
}

TEST(VmnetPortInProcess, SplitFrameIsCopied) {
  PortHarness h;
  ASSERT_TRUE(h.ready());
  auto packet = vmnetPacket(testFrame(200));
  h.front().post(1, {{packet.begin(), packet.begin() + 12}, {packet.begin() + 12, packet.end()}});
  bool copied = false;
  h.peer().writeHook = [&](const vmpktdesc* packets, int) {
    copied = packets[0].vm_pkt_iovcnt == 1 && !inGuest(h, packets[0].vm_pkt_iov[0].iov_base) &&
             std::memcmp(packets[0].vm_pkt_iov[0].iov_base, packet.data(), packet.size()) == 0;
    return VMNET_SUCCESS;
  };
  h.port().transmit();
  EXPECT_TRUE(copied);
}

TEST(VmnetPortInProcess, TenByteGuestHeaderIsWidenedBothWays) {
  PortHarness h({.features = kFeatureVersion1 | kFeatureCsum | kFeatureGuestCsum});
  ASSERT_TRUE(h.ready());
  // A device whose guest uses the 10-byte header (no VERSION_1, no MRG_RXBUF).
  VmnetPort::setFeatures(&h.port().backend.dev, kFeatureCsum | kFeatureGuestCsum);
  ASSERT_EQ(h.port().headerLength, 10u);
  auto frame = testFrame(60);
  std::vector<std::uint8_t> guest(10, 0);
  guest[0] = 1;
  guest[6] = 14;
  guest[8] = 10;
  guest.insert(guest.end(), frame.begin(), frame.end());
  h.front().post(1, {guest});
  h.port().transmit();
  auto written = h.peer().takeWritten();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], vmnetPacket(frame, 1, 0, 14, 10));

  std::uint16_t head = h.front().post(0, {}, {2048});
  auto packet = vmnetPacket(frame);
  packet[10] = 0x55;  // num_buffers of vmnet's header never reaches a 10-byte guest header
  h.peer().inject(packet.data(), packet.size());
  h.port().receive();
  auto used = h.front().waitUsed(0, 1, 0);
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].len, 10u + 60);
  auto got = h.front().readChain(0, head, used[0].len);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got.begin() + 10));
}

TEST(VmnetPortInProcess, LongChainsGrowTheirPooledElementAndLaterPopsReuseIt) {
  PortHarness h;
  ASSERT_TRUE(h.ready());
  auto frame = testFrame(1500);
  auto packet = vmnetPacket(frame);
  auto expected = packet;
  expected[10] = 1;  // num_buffers
  // The header spans three segments, one of them empty; 23 segments in all.
  std::vector<std::uint32_t> sizes = {5, 0, 7};
  sizes.insert(sizes.end(), 20, 100);
  VuElementBlock* grown = nullptr;
  for (const auto& in : {sizes, std::vector<std::uint32_t>{2048}}) {
    std::uint16_t head = h.front().post(0, {}, in);
    h.peer().inject(packet.data(), packet.size());
    h.port().receive();
    auto used = h.front().waitUsed(0, 1, 0);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].len, packet.size());
    EXPECT_EQ(h.front().readChain(0, head, used[0].len), expected);
    // The block the long chain grew is the one the next pop takes, and it comes back.
    VuElementBlock* free = h.port().backend.dev.vq[0].free_elements;
    ASSERT_NE(free, nullptr);
    EXPECT_EQ(grown ? grown : free, free);
    grown = free;
  }
  std::vector<std::vector<std::uint8_t>> pieces;
  for (size_t at = 0; at < packet.size(); at += 200)
    pieces.emplace_back(packet.begin() + at, packet.begin() + std::min(at + 200, packet.size()));
  for (int round = 0; round < 2; ++round) {
    h.front().post(1, pieces);
    h.port().transmit();
    auto written = h.peer().takeWritten();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], packet);
  }
  EXPECT_FALSE(h.port()._failed);
}

TEST(VmnetPortInProcess, FeatureBitsSetTheNegotiationFields) {
  struct Row {
    std::uint64_t features;
    bool mergeable, guestChecksum, hostChecksum;
    std::uint64_t headerLength;
  };
  const Row rows[] = {
      {kFeatureCsum | kFeatureGuestCsum | kFeatureMrgRxbuf | kFeatureVersion1, true, true, true, 12},
      {kFeatureVersion1, false, false, false, 12},
      {kFeatureMrgRxbuf, true, false, false, 12},
      {0, false, false, false, 10},
      {kFeatureCsum, false, false, true, 10},
  };
  VmnetPort port;
  for (const auto& r : rows) {
    VmnetPort::setFeatures(&port.backend.dev, r.features);
    EXPECT_EQ(port.mergeable, r.mergeable);
    EXPECT_EQ(port.guestChecksum, r.guestChecksum);
    EXPECT_EQ(port.hostChecksum, r.hostChecksum);
    EXPECT_EQ(port.headerLength, r.headerLength);
  }
  EXPECT_EQ(VmnetPort::getFeatures(&port.backend.dev), 0x8003u);
}

TEST(VmnetPortInProcess, SlotsAreSizedFromVmnetLimits) {
  VmnetPort port;
  ASSERT_TRUE(port.configure(1500, 0, 100));
  EXPECT_EQ(port._readBatch, 1);
  EXPECT_EQ(port._writeBatch, 32);
  EXPECT_EQ(port._maxPacket, 1512u);
  // Slots of 1512 bytes lie 25 cache lines apart: line-aligned, an odd number of lines.
  EXPECT_EQ(port._slotStride, 1600u);
  EXPECT_EQ(port._rxStorage.size(), 1600u);
  EXPECT_EQ(port._txStorage.size(), 32 * 1600u);
  ASSERT_TRUE(port.configure(14, 1, 32));
  EXPECT_EQ(port._maxPacket, 26u);
  EXPECT_EQ(port._slotStride, 64u);
  ASSERT_TRUE(port.configure(65535, 1, 1));
  EXPECT_EQ(port._slotStride, 65600u);
  EXPECT_FALSE(port.configure(13, 1, 1));
  EXPECT_FALSE(port.configure(65537, 1, 1));
  EXPECT_TRUE(port.configure(65536, 1, 1));
}

void countingWatch(VuDev*, int, void* count) {
  ++*static_cast<int*>(count);
}

TEST(VmnetPortInProcess, WatchesKeepOneSourcePerDescriptor) {
  auto port = std::make_shared<VmnetPort>();
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int calls = 0;
  VmnetPort::setWatch(&port->backend.dev, fd, VU_WATCH_IN, countingWatch, &calls);
  ASSERT_EQ(port->_watches.size(), 1u);
  dispatch_source_t first = port->_watches.at(fd);
  VmnetPort::setWatch(&port->backend.dev, fd, VU_WATCH_IN, countingWatch, &calls);
  ASSERT_EQ(port->_watches.size(), 1u);
  EXPECT_NE(port->_watches.at(fd), first);
  EXPECT_TRUE(dispatch_source_testcancel(first));
  VmnetPort::removeWatch(&port->backend.dev, fd + 1000);
  EXPECT_EQ(port->_watches.size(), 1u);
  VmnetPort::removeWatch(&port->backend.dev, fd);
  EXPECT_TRUE(port->_watches.empty());
  EXPECT_FALSE(port->_failed);
  // Only read-readiness can be watched.
  VmnetPort::setWatch(&port->backend.dev, fd, VU_WATCH_OUT, countingWatch, &calls);
  EXPECT_TRUE(port->_failed);
  EXPECT_TRUE(port->_watches.empty());
  EXPECT_EQ(calls, 0);
  close(fd);
}

TEST(VmnetPortInProcess, ReadCountOutsideTheBatchIsFatal) {
  for (int count : {-1, 33}) {
    PortHarness h({.readMax = 32});
    ASSERT_TRUE(h.ready());
    h.front().post(0, {}, {2048});
    h.peer().readHook = [count](vmpktdesc*, int* n) {
      *n = count;
      return VMNET_SUCCESS;
    };
    EXPECT_FALSE(h.port().receive());
    EXPECT_TRUE(h.port()._failed);
  }
}

bool guestAsksNoKicks(PortHarness& h, unsigned q) {
  return h.front().ring(q).used->flags & VRING_USED_F_NO_NOTIFY;
}

TEST(VmnetPortInProcess, GuestKicksAreOffWhileWorkRemainsAndBackBeforeTheWorkerIdles) {
  PortHarness h({.writeMax = 4});
  ASSERT_TRUE(h.ready());
  auto packet = vmnetPacket(testFrame(60));
  // A short burst, and one long enough that the worker looks a while longer before it idles.
  for (size_t burst : {6u, 40u}) {
    SCOPED_TRACE(burst);
    for (size_t i = 0; i < burst; ++i) h.front().post(1, {packet});
    EXPECT_TRUE(h.port().transmit());
    EXPECT_TRUE(guestAsksNoKicks(h, 1));
    while (h.port().transmit()) EXPECT_TRUE(guestAsksNoKicks(h, 1));
    EXPECT_FALSE(guestAsksNoKicks(h, 1));
    EXPECT_EQ(h.peer().takeWritten().size(), burst);
  }

  // A receive that waits for buffers asks for the guest's kick before it stops.
  h.front().post(0, {}, {2048});
  h.peer().inject(packet.data(), packet.size());
  h.peer().inject(packet.data(), packet.size());
  EXPECT_FALSE(h.port().receive());
  EXPECT_FALSE(guestAsksNoKicks(h, 0));
  EXPECT_EQ(h.front().waitUsed(0, 1, 0).size(), 1u);
  // The kick for the next buffer brings the pending packet in.
  h.front().post(0, {}, {2048});
  EXPECT_FALSE(h.port().receive());
  EXPECT_EQ(h.front().waitUsed(0, 1, 0).size(), 1u);
  EXPECT_FALSE(guestAsksNoKicks(h, 0));
  EXPECT_FALSE(h.port()._failed);
}

TEST(VmnetPortInProcess, BuffersTakenAheadForSkippedPacketsGoBackInOrder) {
  PortHarness h;
  ASSERT_TRUE(h.ready());
  std::uint16_t heads[3];
  for (auto& head : heads) head = h.front().post(0, {}, {2048});
  auto good = vmnetPacket(testFrame(60)), runt = vmnetPacket(testFrame(10));
  for (const auto* p : {&good, &runt, &good}) h.peer().inject(p->data(), p->size());
  h.port().receive();
  auto used = h.front().waitUsed(0, 2, 0);
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0].id, heads[0]);
  EXPECT_EQ(used[1].id, heads[1]);
  h.peer().inject(good.data(), good.size());
  h.port().receive();
  used = h.front().waitUsed(0, 1, 0);
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].id, heads[2]);
  EXPECT_EQ(h.port().backend.dev.vq[0].inuse, 0u);
}

// A bad packet behind a good one in the same read batch meets buffers the
// round already holds: the good one still reaches the guest, and the bad
// one's buffer goes back to the ring with the rest.
TEST(VmnetPortInProcess, ChecksumOutsideTheFrameBehindADeliveredPacketGivesItsBufferBack) {
  PortHarness h({.features = kFeatureVersion1 | kFeatureMrgRxbuf});
  ASSERT_TRUE(h.ready());
  std::uint16_t heads[3];
  for (auto& head : heads) head = h.front().post(0, {}, {2048});
  auto good = vmnetPacket(testFrame(64)), bad = vmnetPacket(testFrame(64), 1, 0, 14, 49);
  for (const auto* p : {&good, &bad, &good}) h.peer().inject(p->data(), p->size());
  h.port().receive();
  EXPECT_TRUE(h.port()._failed);
  auto used = h.front().waitUsed(0, 1, 0);
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].id, heads[0]);
  auto expected = good;
  expected[10] = 1;  // num_buffers
  EXPECT_EQ(h.front().readChain(0, heads[0], used[0].len), expected);
  const VuVirtq& vq = h.port().backend.dev.vq[0];
  EXPECT_EQ(vq.inuse, 0u);
  EXPECT_EQ(vq.last_avail_idx, 1u);
}

TEST(VmnetPortInProcess, CompletedChecksumLandsWhereverTheGuestsSegmentsPutItsField) {
  struct Layout {
    const char* name;
    std::uint16_t start;                             // csum_start
    std::vector<std::vector<std::uint32_t>> chains;  // writable segments of each element
    std::uint16_t offset = 16;                       // csum_offset
    bool tenByteHeader = false;                      // no VERSION_1, no MRG_RXBUF
  };
  // Guest header (12) + start + offset is the field's offset in the guest's bytes.
  const Layout layouts[] = {
      {"one segment", 34, {{2048}}},
      {"one segment, odd start", 35, {{2048}}},
      {"one segment, field in the frame's last bytes", 34, {{2048}}, 400 - 34 - 2},
      {"one segment, 10-byte guest header", 34, {{2048}}, 16, true},
      {"field split across segments", 34, {{63, 2048}}},
      {"field split across elements", 34, {{63}, {2048}}},
      {"odd start, pieces of odd length", 35, {{50, 7, 1, 5, 2048}}},
      {"many small segments", 34,
       std::vector<std::vector<std::uint32_t>>{std::vector<std::uint32_t>(30, 20)}},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    PortHarness h({.features = kFeatureVersion1 | kFeatureMrgRxbuf});
    ASSERT_TRUE(h.ready());
    // The front end drives modern rings only: the older guest's header comes from its features alone.
    if (layout.tenByteHeader) VmnetPort::setFeatures(&h.port().backend.dev, 0);
    std::vector<std::uint16_t> heads;
    for (const auto& chain : layout.chains) heads.push_back(h.front().post(0, {}, chain));
    auto frame = testFrame(400, 9);
    const size_t field = layout.start + layout.offset;
    frame[field] = 0x12;  // the partial sum a NEEDS_CSUM packet carries
    frame[field + 1] = 0x34;
    auto packet = vmnetPacket(frame, 1, 0, layout.start, layout.offset);
    h.peer().inject(packet.data(), packet.size());
    h.port().receive();
    auto used = h.front().waitUsed(0, heads.size(), 0);
    ASSERT_EQ(used.size(), heads.size());
    std::vector<std::uint8_t> got;
    for (size_t k = 0; k < used.size(); ++k) {
      auto part = h.front().readChain(0, heads[k], used[k].len);
      got.insert(got.end(), part.begin(), part.end());
    }
    auto expected = vmnetPacket(frame);
    expected[10] = std::uint8_t(heads.size());
    std::uint16_t sum = net_checksum_finish(
        net_checksum_add_cont(int(frame.size() - layout.start), frame.data() + layout.start, 0));
    expected[12 + field] = std::uint8_t(sum >> 8);
    expected[12 + field + 1] = std::uint8_t(sum);
    if (layout.tenByteHeader) expected.erase(expected.begin() + 10, expected.begin() + 12);
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(h.port()._failed);
  }
}

TEST(VmnetPortInProcess, EveryChainOfABatchIsJudged) {
  struct Fault {
    const char* name;
    std::function<void(VhostFrontEnd&, unsigned q, std::uint16_t d)>
        write;  // into descriptor d, to be published
  };
  const Fault faults[] = {
      {"link outside the table",
       [](VhostFrontEnd& f, unsigned q, std::uint16_t d) {
         f.ring(q).desc[d] = {f.gpa(f.buffer(q, d)), 60, VRING_DESC_F_NEXT, 300};
       }},
      {"buffer outside guest memory",
       [](VhostFrontEnd& f, unsigned q, std::uint16_t d) {
         f.ring(q).desc[d] = {f.gpa(f.memory()) + f.memorySize() - 10, 60, 0, 0};
       }},
      {"indirect table of odd size",
       [](VhostFrontEnd& f, unsigned q, std::uint16_t d) {
         f.ring(q).desc[d] = {f.gpa(f.buffer(q, d)), 17, VRING_DESC_F_INDIRECT, 0};
       }},
  };
  auto packet = vmnetPacket(testFrame(60));
  for (const auto& fault : faults) {
    for (unsigned q : {0u, 1u}) {
      SCOPED_TRACE(std::string(fault.name) + (q ? " on transmit" : " on receive"));
      PortHarness h({.features = kFeatureVersion1 | kFeatureMrgRxbuf | kFeatureIndirect});
      ASSERT_TRUE(h.ready());
      // Two sound chains, then the faulty one, all in the same batch.
      for (int i = 0; i < 2; ++i) {
        if (q)
          h.front().post(1, {packet});
        else
          h.front().post(0, {}, {2048});
      }
      std::uint16_t d = h.front().post(q, {}, {8}, false);
      fault.write(h.front(), q, d);
      h.front().publish(q, d);
      for (int i = 0; i < 3; ++i) h.peer().inject(packet.data(), packet.size());
      h.port().transmit();
      h.port().receive();
      EXPECT_TRUE(h.port()._failed);
      EXPECT_TRUE(h.port().backend.dev.broken);
      EXPECT_TRUE(h.peer().takeWritten().empty());
    }
  }
}

// A guest may offer again heads the worker still holds: the ring then offers
// more chains than it has room for in use. A batch, of elements or of
// writable buffers, takes what fits and stops the device at the first chain
// beyond.
TEST(VmnetPortInProcess, BatchPopTakesNoMoreChainsThanTheRingHoldsInUse) {
  constexpr std::uint16_t kRing = 8;
  constexpr unsigned kHeld = 6, kOfferedAgain = 4;
  struct Case {
    bool writable;
    unsigned ask, popped;
    bool broken;
  };
  const Case cases[] = {{false, 2, 2, false}, {false, 6, 2, true}, {true, 2, 2, false}, {true, 6, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.writable ? "writable buffers" : "elements") + ", asking for " +
                 std::to_string(c.ask));
    PortHarness h({.frontEnd = {.ringSize = kRing, .bufferSize = 256}});
    ASSERT_TRUE(h.ready());
    VuDev* dev = &h.port().backend.dev;
    VuVirtq* vq = &dev->vq[0];
    for (unsigned i = 0; i < kRing; ++i) h.front().post(0, {}, {128});
    void* elements[2 * kRing];
    unsigned heads[2 * kRing];
    iovec buffers[2 * kRing];
    auto pop = [&](unsigned at, unsigned count) {
      return c.writable ? vu_queue_pop_writable(dev, vq, heads + at, buffers + at, count)
                        : vu_queue_pop_batch(dev, vq, sizeof(VuVirtqElement), elements + at, count);
    };
    ASSERT_EQ(pop(0, kHeld), kHeld);
    for (std::uint16_t head = 0; head < kOfferedAgain; ++head) h.front().publish(0, head);
    unsigned got = pop(kHeld, c.ask);
    EXPECT_EQ(got, c.popped);
    EXPECT_EQ(dev->broken, c.broken);
    EXPECT_EQ(vq->inuse, kHeld + got);
    if (!c.writable)
      for (unsigned k = 0; k < kHeld + got; ++k) vu_queue_element_free(dev, vq, elements[k]);
  }
}

// Receive buffers of one writable descriptor are popped without an element;
// the first chain of any other form ends the run and is left, untouched, to
// the general pop, which judges it as before.
TEST(VmnetPortInProcess, WritableBufferPopStopsBeforeAnyOtherChain) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint32_t> in;
  };
  const Case cases[] = {
      {"two writable segments", {}, {64, 64}},
      {"a readable buffer", {std::vector<std::uint8_t>(32, 7)}, {}},
      {"an empty writable buffer", {}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortHarness h({.frontEnd = {.ringSize = 8, .bufferSize = 256}});
    ASSERT_TRUE(h.ready());
    VuDev* dev = &h.port().backend.dev;
    VuVirtq* vq = &dev->vq[0];
    std::uint16_t first = h.front().post(0, {}, {128});
    std::uint16_t second = h.front().post(0, {}, {100});
    std::uint16_t other = h.front().post(0, c.out, c.in);
    unsigned heads[4];
    iovec buffers[4];
    ASSERT_EQ(vu_queue_pop_writable(dev, vq, heads, buffers, 4), 2u);
    EXPECT_EQ(heads[0], first);
    EXPECT_EQ(heads[1], second);
    // The buffers are the worker's mapping of the guest's.
    ASSERT_TRUE(inGuest(h, buffers[0].iov_base) && inGuest(h, buffers[1].iov_base));
    h.front().buffer(0, first)[0] = 0xA5;
    h.front().buffer(0, second)[0] = 0x5A;
    EXPECT_EQ(*static_cast<std::uint8_t*>(buffers[0].iov_base), 0xA5);
    EXPECT_EQ(*static_cast<std::uint8_t*>(buffers[1].iov_base), 0x5A);
    EXPECT_EQ(buffers[0].iov_len, 128u);
    EXPECT_EQ(buffers[1].iov_len, 100u);
    EXPECT_EQ(vq->inuse, 2u);
    EXPECT_EQ(vu_queue_pop_writable(dev, vq, heads, buffers, 4), 0u);
    auto* element = static_cast<VuVirtqElement*>(vu_queue_pop(dev, vq, sizeof(VuVirtqElement)));
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->index, other);
    EXPECT_EQ(element->out_num, c.out.size());
    EXPECT_EQ(element->in_num, c.in.size());
    EXPECT_EQ(vq->inuse, 3u);
    EXPECT_FALSE(dev->broken);
    vu_queue_element_free(dev, vq, element);
    ASSERT_TRUE(vu_queue_rewind(dev, vq, 3));
    EXPECT_EQ(vq->last_avail_idx, 0u);
  }
}

// One read batch over a ring whose buffers alternate between single buffers
// and two-segment chains: each packet lands whole in its own buffer, in ring
// order, whichever way its buffer was popped, and every chain's element goes
// back.
TEST(VmnetPortInProcess, ReceiveOverSingleAndChainedBuffersKeepsRingOrder) {
  PortHarness h({.features = kFeatureVersion1});
  ASSERT_TRUE(h.ready());
  constexpr int kPackets = 6;
  std::uint16_t heads[kPackets];
  std::vector<std::uint8_t> packets[kPackets];
  for (int i = 0; i < kPackets; ++i) {
    heads[i] = i % 3 == 1 ? h.front().post(0, {}, {40, 200}) : h.front().post(0, {}, {240});
    packets[i] = vmnetPacket(testFrame(size_t(100 + 20 * i), std::uint8_t(i)));
    h.peer().inject(packets[i].data(), packets[i].size());
  }
  h.port().receive();
  ASSERT_FALSE(h.port()._failed);
  auto used = h.front().waitUsed(0, kPackets, 0);
  ASSERT_EQ(used.size(), size_t(kPackets));
  for (int i = 0; i < kPackets; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(used[i].id, heads[i]);
    auto expected = packets[i];
    expected[10] = 1;  // num_buffers
    ASSERT_EQ(used[i].len, expected.size());
    EXPECT_EQ(h.front().readChain(0, heads[i], used[i].len), expected);
  }
  EXPECT_EQ(h.port().backend.dev.vq[0].inuse, 0u);
}

// Every packet of a read batch arrives as the guest's settings say, whichever
// of them the worker delivers alone and whichever in one run with the rest:
// the header in the guest's length, with num_buffers in the 12-byte one, and
// a partial checksum either completed (flags and checksum fields cleared) or
// passed on as vmnet gave it. Each packet asks for its checksum at another
// place, and one of the frames sums to 0, which is stored as 0xFFFF.
TEST(VmnetPortInProcess, EveryPacketOfABatchTakesTheGuestsHeaderAndChecksumSettings) {
  struct Setting {
    const char* name;
    std::uint64_t features;
    size_t header;
    bool complete;
  };
  const Setting settings[] = {
      {"12-byte header, checksum completed", kFeatureVersion1 | kFeatureCsum, 12, true},
      {"12-byte header, partial checksum", kFeatureVersion1 | kFeatureCsum | kFeatureGuestCsum, 12, false},
      {"10-byte header, checksum completed", kFeatureCsum, 10, true},
      {"10-byte header, partial checksum", kFeatureCsum | kFeatureGuestCsum, 10, false},
  };
  struct Packet {
    size_t frame;
    std::uint16_t start, offset;
  };
  const Packet packets[] = {{1514, 34, 16}, {60, 14, 10}, {300, 35, 6}, {900, 34, 16}};
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.name);
    PortHarness h({.features = setting.features | kFeatureVersion1});
    ASSERT_TRUE(h.ready());
    // A guest without VERSION_1 and MRG_RXBUF uses the 10-byte header.
    VmnetPort::setFeatures(&h.port().backend.dev, setting.features);
    ASSERT_EQ(h.port().headerLength, setting.header);
    std::vector<std::uint16_t> heads;
    std::vector<std::vector<std::uint8_t>> sent;
    for (size_t i = 0; i < std::size(packets); ++i) {
      heads.push_back(h.front().post(0, {}, {2048}));
      auto frame = testFrame(packets[i].frame, std::uint8_t(i));
      if (i == 1) {
        // A frame whose covered bytes sum to 0xFFFF: its checksum finishes as 0.
        std::fill(frame.begin() + packets[i].start, frame.end(), 0);
        frame[packets[i].start] = 0xFF;
        frame[packets[i].start + 1] = 0xFF;
      }
      sent.push_back(vmnetPacket(frame, 1, 0, packets[i].start, packets[i].offset));
      h.peer().inject(sent.back().data(), sent.back().size());
    }
    h.port().receive();
    ASSERT_FALSE(h.port()._failed);
    auto used = h.front().waitUsed(0, std::size(packets), 0);
    ASSERT_EQ(used.size(), std::size(packets));
    for (size_t i = 0; i < std::size(packets); ++i) {
      SCOPED_TRACE(i);
      const Packet& p = packets[i];
      std::vector<std::uint8_t> header(sent[i].begin(), sent[i].begin() + 12);
      std::vector<std::uint8_t> frame(sent[i].begin() + 12, sent[i].end());
      header[10] = 1;  // num_buffers
      header[11] = 0;
      if (setting.complete) {
        std::uint16_t sum = net_checksum_finish(
            net_checksum_add_cont(int(frame.size() - p.start), frame.data() + p.start, 0));
        if (sum == 0) sum = 0xFFFF;
        frame[p.start + p.offset] = std::uint8_t(sum >> 8);
        frame[p.start + p.offset + 1] = std::uint8_t(sum);
        header[0] = 0;
        std::fill(header.begin() + 6, header.begin() + 10, 0);
      }
      if (i == 1 && setting.complete) {
        EXPECT_EQ(frame[p.start + p.offset], 0xFF);
        EXPECT_EQ(frame[p.start + p.offset + 1], 0xFF);
      }
      std::vector<std::uint8_t> expected(header.begin(), header.begin() + std::ptrdiff_t(setting.header));
      expected.insert(expected.end(), frame.begin(), frame.end());
      EXPECT_EQ(used[i].id, heads[i]);
      ASSERT_EQ(used[i].len, expected.size());
      EXPECT_EQ(h.front().readChain(0, heads[i], used[i].len), expected);
    }
    EXPECT_EQ(h.port().backend.dev.vq[0].inuse, 0u);
  }
}

}  // namespace
}  // namespace orq::test
