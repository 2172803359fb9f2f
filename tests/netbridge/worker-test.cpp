// Drives the real vnetbridge: start-up exchange, privilege drop, vhost-user
// negotiation, the packet path in both directions, hostile guests and the
// exit statuses.
#include "netbridge/net-checksum.h"
#include "sim/netbridge/vhost-front-end.h"
#include "tests/netbridge/worker-launcher.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <plist/plist.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace orq::test {
namespace {

using namespace orq::sim;

// Indirect descriptors are left out, so tests that need them add kFeatureIndirect, and a test with
// kAll alone can check that they are refused.
constexpr std::uint64_t kAll = kFeatureVersion1 | kFeatureCsum | kFeatureGuestCsum | kFeatureMrgRxbuf;

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would go on.
#define SKIP_UNLESS_RUNNABLE()                                          \
  do {                                                                  \
    if (auto why = Worker::whyNot(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// The defaults describe a packet that asks for no offload. With flags 1, start is where
// checksumming begins and offset is the place of the two-byte field counted from start: start 14
// and offset 44 put it in bytes 58 and 59 of the frame.
std::vector<std::uint8_t> withHeader(const std::vector<std::uint8_t>& frame, std::uint8_t flags = 0,
                                     std::uint8_t gso = 0, std::uint16_t start = 0,
                                     std::uint16_t offset = 0) {
  return vmnetPacket(frame, flags, gso, start, offset);
}

// ---- start-up ---------------------------------------------------------------

struct ArgumentCase {
  std::vector<std::string> args;
  bool accepted;
  std::uint32_t status;  // when accepted
};

// User 0 is refused while group 0 is accepted, and both arguments must be present with nothing
// after them. 4294967295 passes as a number, but start-up then fails with status 1, so this case
// gets an answer where malformed arguments get none.
TEST(WorkerStartup, ArgumentsMustBeWholeNumbersInRange) {
  SKIP_UNLESS_RUNNABLE();
  const ArgumentCase cases[] = {
      {{"0", "0"}, false, 0},          {{"65534", "0"}, true, 0},           {{"4294967295", "0"}, true, 1},
      {{"4294967296", "0"}, false, 0}, {{"65534", "4294967296"}, false, 0}, {{"65534", ""}, false, 0},
      {{"", "0"}, false, 0},           {{"65534", "-1"}, false, 0},         {{"-65534", "0"}, false, 0},
      {{"+65534", "0"}, false, 0},     {{" 65534", "0"}, false, 0},         {{"12x", "0"}, false, 0},
      {{"65534"}, false, 0},           {{"65534", "0", "0"}, false, 0},
  };
  for (const auto& c : cases) {
    std::string name = "args:";
    for (const auto& a : c.args) name += " '" + a + "'";
    SCOPED_TRACE(name);
    Worker worker({.args = c.args});
    ASSERT_TRUE(worker.started());
    // The result is ignored because a worker that refuses its arguments may already have gone,
    // which makes the send fail.
    worker.sendNetwork(socketNetwork());
    auto status = worker.readStatus(c.accepted ? 5000 : 2000);
    if (!c.accepted) {
      EXPECT_FALSE(status);
      EXPECT_EQ(worker.waitExit(), 2);
      // Refused arguments end the worker silently: no status, exit 2 and nothing in the log.
      EXPECT_EQ(worker.log(), "");
      continue;
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status);
    worker.closeControl();
    // A ready worker ends with 0 when its peer closes; one that reported a start-up failure ends
    // with 1 by itself.
    EXPECT_EQ(worker.waitExit(), c.status == 0 ? 0 : 1);
  }
}

TEST(WorkerStartup, RefusesWithoutRoot) {
  SKIP_UNLESS_RUNNABLE();
  Worker worker({.dropBeforeExec = true});
  worker.sendNetwork(socketNetwork());
  EXPECT_FALSE(worker.readStatus(1000));
  // The launcher exits with 121 when it cannot change the ids itself, so 2 shows that the program
  // was reached and refused to run.
  EXPECT_EQ(worker.waitExit(), 2);
}

TEST(WorkerStartup, DropsToTheOwnerBeforeServing) {
  SKIP_UNLESS_RUNNABLE();
  // The second pair has a user and a group that differ, with group 0, so mixing up the two
  // arguments or treating group 0 as unset would show.
  for (auto [uid, gid] : {std::pair{65534L, 65534L}, std::pair{4242L, 0L}}) {
    Worker worker({.args = {std::to_string(uid), std::to_string(gid)}});
    ASSERT_TRUE(worker.startReady(socketNetwork()));
    ProcessIds ids = idsOf(worker.pid());
    // The four values are the real, effective, saved and filesystem ids. A saved id left at 0
    // would let the process become root again, so checking the effective id alone is not enough.
    // They are read after status 0, which means the drop must come before the worker reports
    // ready.
    EXPECT_EQ(ids.uid, (std::vector<long>{uid, uid, uid, uid}));
    EXPECT_EQ(ids.gid, (std::vector<long>{gid, gid, gid, gid}));
    // The supplementary list inherited from root must be replaced too; only the owner's group may
    // remain.
    EXPECT_EQ(ids.groups, std::vector<long>{gid});
    worker.closeControl();
    EXPECT_EQ(worker.waitExit(), 0);
  }
}

TEST(WorkerStartup, NetworkDescriptionIsCheckedBeforeUse) {
  SKIP_UNLESS_RUNNABLE();
  auto padded = [](size_t total) {
    // A description of exactly total bytes: grow a padding blob until it fits.
    for (size_t pad = total - 200;; ++pad) {
      auto bytes = propertyList(socketNetwork({{"padding", std::string(pad, 'x')}}));
      if (bytes.size() >= total) return bytes;
    }
  };
  auto array = [] {
    plist_t a = plist_new_array();
    plist_array_append_item(a, plist_new_data("x", 1));
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(a, &bytes, &length);
    std::vector<std::uint8_t> out(bytes, bytes + length);
    free(bytes);
    plist_free(a);
    return out;
  }();
  // This is well-formed and has a dictionary at its root, but one value is a string where
  // propertyList writes only data.
  auto withString = [] {
    plist_t d = plist_new_dict();
    plist_dict_set_item(d, "backing", plist_new_data("socket", 6));
    plist_dict_set_item(d, "name", plist_new_string("text"));
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(d, &bytes, &length);
    std::vector<std::uint8_t> out(bytes, bytes + length);
    free(bytes);
    plist_free(d);
    return out;
  }();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::int64_t length;  // -1: the size of bytes
    bool truncate;
    bool accepted;
  };
  // 65536 is the largest accepted length and 65537 the first refused one, so this description has
  // to hit the limit exactly for the pair to mean anything.
  std::vector<std::uint8_t> big = padded(65536);
  const Case cases[] = {
      {"length 0", {}, 0, false, false},
      {"length 65537", std::vector<std::uint8_t>(65537, 0), 65537, false, false},
      {"length 65536", big, -1, false, big.size() == 65536},
      {"root is an array", array, -1, false, false},
      {"empty dictionary", propertyList({}), -1, false, false},
      {"a string value", withString, -1, false, false},
      {"not a property list", std::vector<std::uint8_t>(40, 'z'), -1, false, false},
      {"peer closes early", propertyList(socketNetwork()), -1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Worker worker;
    std::uint32_t length = c.length < 0 ? std::uint32_t(c.bytes.size()) : std::uint32_t(c.length);
    worker.sendLength(length);
    // The truncated case announces the full length but sends one byte less. The control socket is
    // closed afterwards so that the worker meets end of file instead of waiting for the last byte.
    worker.sendBytes(c.bytes.data(), c.truncate ? c.bytes.size() - 1 : c.bytes.size());
    if (c.truncate) worker.closeControl();
    if (!c.accepted) {
      // A refused description ends with 2, like refused arguments, whereas a network that fails to
      // start ends with 1.
      EXPECT_EQ(worker.waitExit(), 2);
      continue;
    }
    auto status = worker.readStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0u);
    worker.closeControl();
    EXPECT_EQ(worker.waitExit(), 0);
  }
  // Without this, an overshooting padded() would turn the limit case into one more refusal and the
  // test would still pass.
  ASSERT_EQ(big.size(), 65536u);
}

// The extra keys steer the socket-backed network into one outcome; status is what the peer reads
// and exit is how the process ends.
struct StatusCase {
  const char* name;
  Network extra;
  std::uint32_t status;
  int exit;
};

// A status from the network is passed on as it is, such as 1003, while failures without one of
// their own become 1001. The packet size must be present and lie in range: 13 and 65537 fail, 14
// starts.
TEST(WorkerStartup, StatusAndExitOfEveryStartOutcome) {
  SKIP_UNLESS_RUNNABLE();
  const StatusCase cases[] = {
      {"network refused", {{"create-status", "1003"}}, 1003, 1},
      {"network refused without a status", {{"create-status", "none"}}, 1001, 1},
      {"interface start returns nothing", {{"start", "null"}}, 1001, 1},
      {"interface start completes with a failure", {{"start-status", "1001"}}, 1001, 1},
      {"interface start completes with 0", {{"start-status", "0"}}, 0, 0},
      {"packet size 13", {{"max-packet-size", "13"}}, 1001, 1},
      {"packet size 14", {{"max-packet-size", "14"}}, 0, 0},
      {"packet size 65537", {{"max-packet-size", "65537"}}, 1001, 1},
      {"packet size missing", {{"max-packet-size", "absent"}}, 1001, 1},
      {"packets-available callback refused", {{"events-status", "1001"}}, 1001, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Worker worker;
    ASSERT_TRUE(worker.sendNetwork(socketNetwork(c.extra)));
    auto status = worker.readStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status);
    // Only a ready worker waits for its peer. After a failure it must end without the socket being
    // closed, so closing here would hide a worker that hangs.
    if (c.status == 0) worker.closeControl();
    EXPECT_EQ(worker.waitExit(), c.exit);
    if (c.status != 0) {
      EXPECT_NE(worker.log().find("Network worker: startup failed: " + std::to_string(c.status)),
                std::string::npos)
          << worker.log();
    }
  }
}

// ---- a ready worker with a front end ----------------------------------------

struct Session {
  // front is created only after status 0, because the front end takes over the same control socket
  // once the start-up exchange is finished. It is declared after worker and so destroyed before
  // it, while the descriptor it was given is still open.
  explicit Session(Network extra = {}, FrontEndConfig config = {}) : worker() {
    ready = worker.startReady(socketNetwork(extra));
    if (ready) front = std::make_unique<VhostFrontEnd>(worker.control(), config);
  }
  // The short circuit keeps a failed start-up from using the null front pointer.
  bool start(std::uint64_t features = kAll) { return ready && front->start(features); }
  // Posts a transmit chain, kicks, and waits until the worker returned it.
  std::optional<UsedEntry> transmit(const std::vector<std::vector<std::uint8_t>>& segments) {
    std::uint16_t head = front->post(1, segments);
    front->kick(1);
    auto used = front->waitUsed(1, 1);
    // Expects exactly one returned entry, so no other transmit may be outstanding. An entry only
    // shows that the worker gave the buffers back, which it also does for frames it drops; callers
    // use written() or noPacket() to learn whether the frame was sent.
    if (used.size() != 1 || used[0].id != head) return std::nullopt;
    return used[0];
  }
  Worker worker;
  bool ready = false;
  std::unique_ptr<VhostFrontEnd> front;
};

int endOf(Session& s) {
  // Closing the control socket is the ordinary way to end an idle worker, so tests of a clean end
  // expect 0 from this.
  s.worker.closeControl();
  return s.worker.waitExit();
}

bool noPacket(Worker& w) {
  // Absence can only be judged by waiting, so each call that succeeds costs 200 ms. Calling it
  // after transmit() helps, as the worker has already finished with the buffer by then.
  return !w.written(200);
}

// Expected bytes of a checksum completion: sum over the bytes from start with the field as sent.
std::uint16_t completed(std::vector<std::uint8_t> frame, size_t start) {
  std::uint16_t sum =
      net_checksum_finish(net_checksum_add_cont(int(frame.size() - start), frame.data() + start, 0));
  // A sum of 0 is sent as 0xFFFF. The two are equal in ones' complement arithmetic, but UDP
  // reserves 0 for "no checksum".
  return sum ? sum : 0xFFFF;
}

// One negotiated session and what it must lead to. An exit of 0 also means that the test closes
// the connection itself, while any other value means that the worker has to end on its own.
struct PathCase {
  const char* name;
  std::uint64_t features;
  Network extra;
  FrontEndConfig config;
  std::function<void(Session&)> run;
  int exit;
  const char* log;  // expected in the log, or null
};

// Without this, googletest would print the parameter as raw bytes in failure messages.
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

class PacketPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(PacketPath, Case) {
  SKIP_UNLESS_RUNNABLE();
  const PathCase& c = GetParam();
  Session s(c.extra, c.config);
  ASSERT_TRUE(s.start(c.features));
  c.run(s);
  // An ASSERT inside run leaves only that lambda, so the failure has to be looked up here before
  // the test goes on.
  if (HasFatalFailure()) return;
  // The exit is awaited before the log is searched, so that the worker's last message has been
  // written by then.
  EXPECT_EQ(c.exit == 0 ? endOf(s) : s.worker.waitExit(), c.exit) << s.worker.log();
  if (c.log) {
    EXPECT_NE(s.worker.log().find(std::string("Network worker: ") + c.log), std::string::npos)
        << s.worker.log();
  }
}

const PathCase kPathCases[] = {
    {"TransmitShortestFrame",
     kAll,
     {},
     {},
     [](Session& s) {
       // 14 bytes is the length of an Ethernet header. A shorter frame is dropped without ending
       // the device: its buffer comes back with length 0, since nothing was written to it, and the
       // next frame still passes.
       auto used = s.transmit({withHeader(testFrame(13))});
       ASSERT_TRUE(used);
       EXPECT_EQ(used->len, 0u);
       EXPECT_TRUE(noPacket(s.worker));
       auto frame = testFrame(14);
       ASSERT_TRUE(s.transmit({withHeader(frame)}));
       EXPECT_EQ(s.worker.written(), withHeader(frame));
     },
     0,
     nullptr},
    {"TransmitLargestFrame",
     kAll,
     {{"max-packet-size", "1514"}},
     {},
     [](Session& s) {
       // The limit counts the frame without its 12-byte header, so 1514 passes and is written as
       // 1526 bytes. The frame of 1515 is dropped and the queue continues.
       ASSERT_TRUE(s.transmit({withHeader(testFrame(1515))}));
       EXPECT_TRUE(noPacket(s.worker));
       ASSERT_TRUE(s.transmit({withHeader(testFrame(1514))}));
       auto packet = s.worker.written();
       ASSERT_TRUE(packet);
       EXPECT_EQ(packet->size(), 1526u);
     },
     0,
     nullptr},
    {"TransmitSegmentsAreJoined",
     kAll,
     {},
     {},
     [](Session& s) {
       // The cuts at 5 and 100 give parts of 5, 95 and 212 bytes. The first cut falls inside the
       // 12-byte header, so the worker may not assume that the header fits in one descriptor.
       auto packet = withHeader(testFrame(300, 3));
       std::vector<std::vector<std::uint8_t>> parts{{packet.begin(), packet.begin() + 5},
                                                    {packet.begin() + 5, packet.begin() + 100},
                                                    {packet.begin() + 100, packet.end()}};
       ASSERT_TRUE(s.transmit(parts));
       EXPECT_EQ(s.worker.written(), packet);
     },
     0,
     nullptr},
    {"TransmitRefusedHeaders",
     kAll,
     {},
     {},
     [](Session& s) {
       // Refused in turn are a segmentation type, an unaccepted flag, and a checksum field that
       // starts at 14 + 45 = 59 and would end at 61 in a frame of 60. Each buffer is still
       // returned and the device keeps running.
       for (auto packet : {withHeader(testFrame(60), 0, 4), withHeader(testFrame(60), 2),
                           withHeader(testFrame(60), 1, 0, 14, 45)}) {
         ASSERT_TRUE(s.transmit({packet}));
         EXPECT_TRUE(noPacket(s.worker));
       }
       // The checksum field ends exactly at the end of the frame.
       auto fits = withHeader(testFrame(60), 1, 0, 14, 44);
       ASSERT_TRUE(s.transmit({fits}));
       EXPECT_EQ(s.worker.written(), fits);
     },
     0,
     nullptr},
    {"TransmitChecksumNotOffered",
     kFeatureVersion1 | kFeatureMrgRxbuf,
     {},
     {},
     [](Session& s) {
       // The field at 14 + 10 = 24 lies well inside the frame, so the only reason for the drop is
       // that the checksum feature was not acknowledged.
       ASSERT_TRUE(s.transmit({withHeader(testFrame(60), 1, 0, 14, 10)}));
       EXPECT_TRUE(noPacket(s.worker));
     },
     0,
     nullptr},
    {"TransmitBuffersExhaustedIsNoError",
     kAll,
     {{"write-status", "1007"}},
     {},
     [](Session& s) {
       // Three in a row show that the queue goes on after this write status: each buffer comes
       // back and the worker still ends with 0. The next case shows that status 1001 is fatal
       // instead.
       for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.transmit({withHeader(testFrame(60))}));
     },
     0,
     nullptr},
    {"TransmitWriteFailure",
     kAll,
     {{"write-status", "1001"}},
     {},
     [](Session& s) { s.transmit({withHeader(testFrame(60))}); },
     1,
     "Write vmnet interface"},
    {"ReceiveShortestPacket",
     kAll,
     {},
     {},
     [](Session& s) {
       // The 13-byte frame goes in first and must use no buffer. Had it been delivered, the single
       // buffer would have come back with 25 bytes instead of 12 + 14 = 26.
       auto frame = testFrame(14, 9);
       s.worker.inject(withHeader(testFrame(13)));
       s.worker.inject(withHeader(frame));
       std::uint16_t head = s.front->post(0, {}, {2048});
       s.front->kick(0);
       auto used = s.front->waitUsed(0, 1);
       ASSERT_EQ(used.size(), 1u);
       EXPECT_EQ(used[0].len, 26u);
       auto expected = withHeader(frame);
       // Byte 10 is the low byte of the header's buffer count, which the worker fills in on
       // receive; the packet was injected with 0 there.
       expected[10] = 1;
       EXPECT_EQ(s.front->readChain(0, head, 26), expected);
     },
     0,
     nullptr},
    {"ReceiveSegmentationHeader",
     kAll,
     {},
     {},
     [](Session& s) {
       // The same segmentation type that is merely dropped on transmit ends the device when it
       // comes from the network side.
       s.front->post(0, {}, {2048});
       s.front->kick(0);
       s.worker.inject(withHeader(testFrame(60), 0, 4));
     },
     1,
     "Unexpected segmentation offload header"},
    {"ReceiveMergeable",
     kAll,
     {{"max-packet-size", "9000"}},
     {},
     [](Session& s) {
       // With its header the packet has 4012 bytes, so buffers of 1526 take 1526, 1526 and the
       // remaining 960.
       auto frame = testFrame(4000, 1);
       std::uint16_t heads[3];
       for (auto& h : heads) h = s.front->post(0, {}, {1526});
       s.front->kick(0);
       s.worker.inject(withHeader(frame));
       auto used = s.front->waitUsed(0, 3);
       ASSERT_EQ(used.size(), 3u);
       std::vector<std::uint8_t> got;
       for (int k = 0; k < 3; ++k) {
         EXPECT_EQ(used[k].id, heads[k]);
         auto part = s.front->readChain(0, heads[k], used[k].len);
         got.insert(got.end(), part.begin(), part.end());
       }
       EXPECT_EQ(used[0].len, 1526u);
       EXPECT_EQ(used[1].len, 1526u);
       EXPECT_EQ(used[2].len, 960u);
       auto expected = withHeader(frame);
       // The count stands only in the header at the start of the first buffer and covers the whole
       // packet, so the joined parts must equal the packet with this one byte changed.
       expected[10] = 3;
       EXPECT_EQ(got, expected);
     },
     0,
     nullptr},
    {"ReceiveSingleBufferCountsOne",
     kFeatureVersion1 | kFeatureGuestCsum,
     {},
     {},
     [](Session& s) {
       // Without mergeable buffers the count field is still part of the 12-byte header and has to
       // say 1.
       std::uint16_t head = s.front->post(0, {}, {2048});
       s.front->kick(0);
       s.worker.inject(withHeader(testFrame(100)));
       auto used = s.front->waitUsed(0, 1);
       ASSERT_EQ(used.size(), 1u);
       EXPECT_EQ(s.front->readChain(0, head, 12)[10], 1);
     },
     0,
     nullptr},
    {"ReceiveWaitsForBuffers",
     kAll,
     {},
     {},
     [](Session& s) {
       auto first = testFrame(500, 1), second = testFrame(600, 2);
       s.worker.inject(withHeader(first));
       s.worker.inject(withHeader(second));
       // Gives the worker time to find packets with no buffer posted. It must keep both and pick
       // them up, in order, when the later kick arrives.
       usleep(100000);
       std::uint16_t a = s.front->post(0, {}, {2048});
       std::uint16_t b = s.front->post(0, {}, {2048});
       s.front->kick(0);
       auto used = s.front->waitUsed(0, 2);
       ASSERT_EQ(used.size(), 2u);
       EXPECT_EQ(used[0].id, a);
       EXPECT_EQ(used[0].len, 512u);
       EXPECT_EQ(used[1].id, b);
       EXPECT_EQ(used[1].len, 612u);
     },
     0,
     nullptr},
    {"ReceiveBufferTooSmall",
     kFeatureVersion1,
     {},
     {},
     [](Session& s) {
       // One byte short: the packet needs 112 and the buffer holds 111. Without mergeable buffers
       // it cannot continue in another one, and this ends the device rather than dropping the
       // packet.
       s.front->post(0, {}, {12 + 100 - 1});
       s.front->kick(0);
       s.worker.inject(withHeader(testFrame(100)));
     },
     1,
     "Receive buffer too small"},
    {"ReceiveElementWithoutRoom",
     kAll,
     {},
     {},
     [](Session& s) {
       // The second argument of post makes a descriptor the device may only read, so this receive
       // chain offers nowhere to write.
       s.front->post(0, {testFrame(20)});
       s.front->kick(0);
       s.worker.inject(withHeader(testFrame(100)));
     },
     1,
     "Invalid receive element size"},
    {"ReceiveChecksumCompleted",
     kFeatureVersion1 | kFeatureMrgRxbuf,
     {},
     {},
     [](Session& s) {
       // The guest did not accept partial checksums here, so the worker has to finish the sum
       // itself and clear the request from the header.
       auto frame = testFrame(64, 5);
       // The field (at 14 + 6) carries a partial sum, as a NEEDS_CSUM packet does.
       frame[20] = 0x12;
       frame[21] = 0x34;
       auto zeroSum = testFrame(18);
       // The sum starts at byte 14 and covers FF FF 00 00, with the field in the last two bytes.
       // It adds up to FFFF, whose complement is 0, so the field must be written as FFFF.
       const std::uint8_t tail[4] = {0xFF, 0xFF, 0, 0};
       std::memcpy(zeroSum.data() + 14, tail, 4);
       std::uint16_t a = s.front->post(0, {}, {2048});
       std::uint16_t b = s.front->post(0, {}, {2048});
       s.front->kick(0);
       s.worker.inject(withHeader(frame, 1, 0, 14, 6));
       s.worker.inject(withHeader(zeroSum, 1, 0, 14, 2));
       auto used = s.front->waitUsed(0, 2);
       ASSERT_EQ(used.size(), 2u);
       auto got = s.front->readChain(0, a, used[0].len);
       // Built with flags, start and offset at 0: once the sum is complete, the guest must no
       // longer see a request to compute it.
       auto expected = withHeader(frame);
       expected[10] = 1;
       std::uint16_t sum = completed(frame, 14);
       expected[12 + 20] = std::uint8_t(sum >> 8);
       expected[12 + 21] = std::uint8_t(sum);
       EXPECT_EQ(got, expected);
       auto second = s.front->readChain(0, b, used[1].len);
       ASSERT_EQ(second.size(), 30u);
       EXPECT_EQ(second[12 + 16], 0xFF);
       EXPECT_EQ(second[12 + 17], 0xFF);
     },
     0,
     nullptr},
    {"ReceiveChecksumOutsideFrame",
     kFeatureVersion1 | kFeatureMrgRxbuf,
     {},
     {},
     [](Session& s) {
       // The field would start at 14 + 49 = 63 and end at 65, one byte past the frame. Since the
       // worker has to complete this sum itself, it cannot go on.
       s.front->post(0, {}, {2048});
       s.front->kick(0);
       s.worker.inject(withHeader(testFrame(64), 1, 0, 14, 49));
     },
     1,
     "Invalid receive checksum header"},
    {"ReceiveChecksumLeftToTheGuest",
     kAll,
     {},
     {},
     [](Session& s) {
       // The same offsets that are fatal in the previous case pass here, because the guest agreed
       // to handle checksums and the worker changes only the buffer count.
       auto packet = withHeader(testFrame(64), 1, 0, 14, 49);
       std::uint16_t head = s.front->post(0, {}, {2048});
       s.front->kick(0);
       s.worker.inject(packet);
       auto used = s.front->waitUsed(0, 1);
       ASSERT_EQ(used.size(), 1u);
       packet[10] = 1;
       EXPECT_EQ(s.front->readChain(0, head, used[0].len), packet);
     },
     0,
     nullptr},
    {"ReceiveBatchStopsAtRingSize",
     kAll,
     {{"read-max-packets", "16"}},
     {.ringSize = 8},
     [](Session& s) {
       // The network would hand over up to 16 packets at once, but the ring has 8 entries. The
       // worker must take no more than it can place, or the other 4 would be lost.
       for (int i = 0; i < 12; ++i) s.worker.inject(withHeader(testFrame(60 + i)));
       for (int i = 0; i < 8; ++i) s.front->post(0, {}, {2048});
       s.front->kick(0);
       auto used = s.front->waitUsed(0, 8);
       ASSERT_EQ(used.size(), 8u);
       for (int i = 0; i < 4; ++i) s.front->post(0, {}, {2048});
       s.front->kick(0);
       used = s.front->waitUsed(0, 4);
       ASSERT_EQ(used.size(), 4u);
       // The last frame injected has 60 + 11 = 71 bytes. Seeing its length in the last entry shows
       // that the 4 waiting packets survived and kept their order.
       EXPECT_EQ(used[3].len, 12u + 60 + 11);
     },
     0,
     nullptr},
    {"ReceivePacketThatCanNeverFitIsDropped",
     kAll,
     {{"max-packet-size", "65535"}},
     {.ringSize = 2048, .bufferSize = 32},
     [](Session& s) {
       // 1251 elements of 32 bytes would be needed: more than one packet may span.
       for (int i = 0; i < 2048; ++i) s.front->post(0, {}, {32});
       s.front->kick(0);
       s.worker.inject(withHeader(testFrame(40000)));
       // 12 + 20 bytes fill one buffer exactly. It must arrive in buffer 0, which shows that the
       // dropped packet used up none of the posted descriptors.
       s.worker.inject(withHeader(testFrame(20)));
       auto used = s.front->waitUsed(0, 1);
       ASSERT_EQ(used.size(), 1u);
       EXPECT_EQ(used[0].id, 0u);
       EXPECT_EQ(used[0].len, 32u);
     },
     0,
     nullptr},
};

// The name becomes part of the test's name, so each entry needs a distinct one made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Worker, PacketPath, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WorkerPacketPath, TransmitBeforeFeaturesWidensTheHeader) {
  SKIP_UNLESS_RUNNABLE();
  Session s;
  ASSERT_TRUE(s.ready);
  std::uint64_t offered;
  // The features are read but none are acknowledged, which is why the queues are set up by hand
  // here instead of through start().
  ASSERT_TRUE(s.front->getU64(VHOST_USER_GET_FEATURES, &offered));
  ASSERT_TRUE(s.front->sendMemTable() && s.front->setupQueue(0) && s.front->setupQueue(1));
  auto frame = testFrame(60);
  ASSERT_TRUE(s.transmit({frame}));
  // The guest's buffer holds a bare frame without a header. The worker puts 12 zero bytes in
  // front, because the network side expects that header in any case.
  std::vector<std::uint8_t> expected(12, 0);
  expected.insert(expected.end(), frame.begin(), frame.end());
  EXPECT_EQ(s.worker.written(), expected);
  EXPECT_EQ(endOf(s), 0);
}

// ---- negotiation --------------------------------------------------------------

struct FeatureCase {
  const char* name;
  std::uint64_t features;
  // The last three fields matter only for an accepted set.
  bool accepted, mergeable, guestChecksum, hostChecksum;
};

// Each accepted set is tried with one packet per offload. The mergeable check has to come last,
// because without that feature it ends the worker.
TEST(WorkerFeatures, AcknowledgedFeaturesDecideTheHeaderAndOffloads) {
  SKIP_UNLESS_RUNNABLE();
  const FeatureCase cases[] = {
      {"all", kAll, true, true, true, true},
      {"version 1 alone", kFeatureVersion1, true, false, false, false},
      {"version 1 and mergeable", kFeatureVersion1 | kFeatureMrgRxbuf, true, true, false, false},
      {"none", 0, false, false, false, false},
      {"mergeable without version 1", kFeatureMrgRxbuf, false, false, false, false},
      {"a feature never offered", kAll | 1ull << 5, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    bool sent = s.start(c.features);  // a refused device may end before the last message
    if (!c.accepted) {
      EXPECT_EQ(s.worker.waitExit(), 1);
      EXPECT_NE(s.worker.log().find("Network worker: "), std::string::npos);
      continue;
    }
    ASSERT_TRUE(sent);
    // Host checksum: a NEEDS_CSUM transmit is sent only when CSUM was acknowledged.
    auto needsChecksum = withHeader(testFrame(60), 1, 0, 14, 10);
    ASSERT_TRUE(s.transmit({needsChecksum}));
    // A refusal is seen only as silence, so that case waits 200 ms instead of the full 3 seconds.
    EXPECT_EQ(s.worker.written(c.hostChecksum ? 3000 : 200).has_value(), c.hostChecksum);
    // Guest checksum: the header reaches the guest as sent, or completed and cleared.
    std::uint16_t head = s.front->post(0, {}, {4096});
    s.front->kick(0);
    s.worker.inject(needsChecksum);
    auto used = s.front->waitUsed(0, 1);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].len, 12u + 60);  // the 12-byte header either way
    auto header = s.front->readChain(0, head, 12);
    EXPECT_EQ(header[0], c.guestChecksum ? 1 : 0);
    // Byte 6 is the low byte of the checksum start, 14 as injected. It must be cleared together
    // with the flag when the worker completed the sum.
    EXPECT_EQ(header[6], c.guestChecksum ? 14 : 0);
    // Mergeable: a packet larger than one buffer spans two, or is refused.
    s.front->post(0, {}, {1024});
    s.front->post(0, {}, {1024});
    s.front->kick(0);
    // 1512 bytes with the header need 1024 + 488, so two of the buffers posted above.
    s.worker.inject(withHeader(testFrame(1500)));
    if (c.mergeable) {
      EXPECT_EQ(s.front->waitUsed(0, 2).size(), 2u);
      EXPECT_EQ(endOf(s), 0);
    } else {
      EXPECT_EQ(s.worker.waitExit(), 1);
      EXPECT_NE(s.worker.log().find("Receive buffer too small"), std::string::npos);
    }
  }
}

// ---- hostile guests -----------------------------------------------------------

struct HostileCase {
  // log is the start of the expected message, and corrupt puts the ring into the broken state
  // after an ordinary negotiation.
  const char* name;
  std::uint64_t features;
  const char* log;
  std::function<void(VhostFrontEnd&)> corrupt;
};

// Writes the descriptors as given, from index 0 on, and publishes a chain with head 0. Going
// around post() is what lets invalid addresses, lengths and links reach the worker. It overwrites
// whatever the ring holds, so it needs a queue not yet used.
void postRaw(VhostFrontEnd& f, unsigned q, std::initializer_list<VRingDesc> descs) {
  std::uint16_t d = 0;
  for (const auto& desc : descs) f.ring(q).desc[d++] = desc;
  f.publish(q, 0);
  f.kick(q);
}

TEST(WorkerHostileGuest, BrokenRingsFailTheDeviceCleanly) {
  SKIP_UNLESS_RUNNABLE();
  // The defaults describe a valid readable buffer of 60 bytes, so that a case breaks only the
  // field it is about.
  auto out = [](VhostFrontEnd& f, std::uint32_t len = 60, std::uint16_t flags = 0, std::uint16_t next = 0) {
    return VRingDesc{f.gpa(f.buffer(1, 0)), len, flags, next};
  };
  const HostileCase cases[] = {
      {"avail index jumps past the ring", kAll, "Available index moved from",
       [](VhostFrontEnd& f) {
         // The ring has 256 entries, so the index can be at most 256 ahead of what the worker has
         // seen; 257 cannot be genuine.
         f.ring(1).avail->idx = 257;
         f.kick(1);
       }},
      {"head outside the ring", kAll, "Available head 256 outside the ring",
       [](VhostFrontEnd& f) {
         // Valid heads are 0 to 255, so 256 is the first one outside.
         f.ring(1).avail->ring[0] = 256;
         f.ring(1).avail->idx = 1;
         f.kick(1);
       }},
      {"next outside the ring", kAll, "Descriptor link 300 outside its table",
       [&](VhostFrontEnd& f) { postRaw(f, 1, {out(f, 60, VRING_DESC_F_NEXT, 300)}); }},
      {"looping chain", kAll, "Descriptor chain at head 0 longer than its table",
       [&](VhostFrontEnd& f) {
         // Descriptor 0 links to 1 and 1 back to 0. Every link is valid by itself, so only a limit
         // on the number of steps ends the walk.
         postRaw(f, 1, {out(f, 30, VRING_DESC_F_NEXT, 1), out(f, 30, VRING_DESC_F_NEXT, 0)});
       }},
      {"buffer outside guest memory", kAll, "Buffer at 0x1000 of 60 bytes outside guest memory",
       [](VhostFrontEnd& f) {
         postRaw(f, 1, {{0x1000, 60, 0, 0}});
       }},
      {"buffer past the end of guest memory", kAll, "Buffer at 0x",
       [](VhostFrontEnd& f) {
         // The start is valid, with 10 bytes left in memory for a length of 60, so checking the
         // start address alone would let it through.
         postRaw(f, 1, {{f.gpa(f.memory()) + f.memorySize() - 10, 60, 0, 0}});
       }},
      {"buffer address wraps", kAll, "Buffer at 0x",
       [](VhostFrontEnd& f) {
         // The end overflows: UINT64_MAX - 10 plus 60 wraps to 49, which a plain comparison of the
         // end with the limit would accept.
         postRaw(f, 1, {{UINT64_MAX - 10, 60, 0, 0}});
       }},
      {"writable before readable", kAll, "Readable descriptor after a writable one",
       [&](VhostFrontEnd& f) {
         // Within a chain, virtio requires the descriptors that the device reads to come before
         // those it writes.
         postRaw(f, 1, {out(f, 30, VRING_DESC_F_WRITE | VRING_DESC_F_NEXT, 1), out(f, 30)});
       }},
      {"indirect table of odd size", kAll | kFeatureIndirect, "Indirect table of 17 bytes",
       [&](VhostFrontEnd& f) { postRaw(f, 1, {out(f, 17, VRING_DESC_F_INDIRECT)}); }},
      {"indirect table outside memory", kAll | kFeatureIndirect,
       "Indirect table at 0x1000 outside guest memory",
       [](VhostFrontEnd& f) {
         postRaw(f, 1, {{0x1000, 32, VRING_DESC_F_INDIRECT, 0}});
       }},
      {"nested indirect table", kAll | kFeatureIndirect, "Indirect descriptor inside an indirect table",
       [&](VhostFrontEnd& f) {
         // The table lies in an ordinary packet buffer, since an indirect table can be anywhere in
         // guest memory. Its single entry claims to be a table again, which virtio forbids.
         auto* table = reinterpret_cast<VRingDesc*>(f.buffer(1, 5));
         table[0] = {f.gpa(f.buffer(1, 6)), 32, VRING_DESC_F_INDIRECT, 0};
         postRaw(f, 1, {{f.gpa(table), 16, VRING_DESC_F_INDIRECT, 0}});
       }},
      {"looping indirect table", kAll | kFeatureIndirect, "Descriptor chain at head 0 longer than its table",
       [&](VhostFrontEnd& f) {
         auto* table = reinterpret_cast<VRingDesc*>(f.buffer(1, 5));
         table[0] = {f.gpa(f.buffer(1, 6)), 30, VRING_DESC_F_NEXT, 1};
         table[1] = {f.gpa(f.buffer(1, 6)), 30, VRING_DESC_F_NEXT, 0};
         postRaw(f, 1, {{f.gpa(table), 32, VRING_DESC_F_INDIRECT, 0}});
       }},
      {"indirect table not negotiated", kAll, "Indirect descriptor without negotiated support",
       [&](VhostFrontEnd& f) {
         // The table is valid in itself; what makes it an error is that kAll does not include the
         // indirect feature.
         auto* table = reinterpret_cast<VRingDesc*>(f.buffer(1, 5));
         table[0] = {f.gpa(f.buffer(1, 6)), 60, 0, 0};
         postRaw(f, 1, {{f.gpa(table), 16, VRING_DESC_F_INDIRECT, 0}});
       }},
      {"receive chain looping through the whole ring", kAll,
       "Descriptor chain at head 0 longer than its table",
       [](VhostFrontEnd& f) {
         // All 256 descriptors are valid and writable, and the last links back to the first. The
         // walk has to stop after as many steps as the table has entries.
         for (std::uint16_t d = 0; d < 256; ++d)
           f.ring(0).desc[d] = {f.gpa(f.buffer(0, d)), 8, VRING_DESC_F_WRITE | VRING_DESC_F_NEXT,
                                std::uint16_t((d + 1) % 256)};
         f.publish(0, 0);
         f.kick(0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    ASSERT_TRUE(s.start(c.features));
    c.corrupt(*s.front);
    // Receive-side cases need a packet to look at the ring.
    s.worker.inject(withHeader(testFrame(60)));
    // The worker must end by its own decision: a crash on signal 11 would come back as 139 instead
    // of 1.
    EXPECT_EQ(s.worker.waitExit(), 1) << s.worker.log();
    EXPECT_NE(s.worker.log().find(std::string("Network worker: ") + c.log), std::string::npos)
        << s.worker.log();
  }
}

// The valid counterpart to the cases above, showing that the refusals do not come from rejecting
// every table.
TEST(WorkerHostileGuest, IndirectTablesAreFollowed) {
  SKIP_UNLESS_RUNNABLE();
  Session s;
  ASSERT_TRUE(s.start(kAll | kFeatureIndirect));
  auto packet = withHeader(testFrame(200, 4));
  auto& f = *s.front;
  auto* table = reinterpret_cast<VRingDesc*>(f.buffer(1, 5));
  std::memcpy(f.buffer(1, 6), packet.data(), 50);
  std::memcpy(f.buffer(1, 7), packet.data() + 50, packet.size() - 50);
  table[0] = {f.gpa(f.buffer(1, 6)), 50, VRING_DESC_F_NEXT, 1};
  // The packet of 212 bytes is split into 50 and 162, and the two entries of 16 bytes make the
  // 32-byte table that the ring descriptor announces.
  table[1] = {f.gpa(f.buffer(1, 7)), std::uint32_t(packet.size() - 50), 0, 0};
  postRaw(f, 1, {{f.gpa(table), 32, VRING_DESC_F_INDIRECT, 0}});
  EXPECT_EQ(f.waitUsed(1, 1).size(), 1u);
  EXPECT_EQ(s.worker.written(), packet);
  EXPECT_EQ(endOf(s), 0);
}

// These messages go to a worker that is ready but has no features, memory or queues yet, so a case
// that needs such state sends it first.
struct MessageCase {
  const char* name;
  const char* log;
  std::function<void(VhostFrontEnd&)> send;
};

TEST(WorkerHostileGuest, BrokenMessagesFailTheDeviceCleanly) {
  SKIP_UNLESS_RUNNABLE();
  auto table = [](VhostFrontEnd& f, std::vector<VhostUserMemoryRegion> regions, std::vector<int> fds) {
    VhostUserMemory m{};
    m.nregions = std::uint32_t(regions.size());
    // Copies at most the 8 regions the message has room for, while nregions keeps the real number.
    // The payload is 8 bytes plus 32 for each region copied, so 40 for one.
    for (size_t i = 0; i < regions.size() && i < 8; ++i) m.regions[i] = regions[i];
    f.send(VHOST_USER_SET_MEM_TABLE, &m, std::uint32_t(8 + 32 * std::min<size_t>(regions.size(), 8)), fds);
  };
  auto region = [](VhostFrontEnd& f, std::uint64_t gpaOffset = 0, std::uint64_t size = 0,
                   std::uint64_t mmapOffset = 0) {
    // A size of 0 stands for the whole guest memory here, so a region that is really empty has to
    // be changed after this call.
    return VhostUserMemoryRegion{f.config().guestBase + gpaOffset, size ? size : f.memorySize(),
                                 reinterpret_cast<std::uint64_t>(f.memory()) + gpaOffset, mmapOffset};
  };
  const MessageCase cases[] = {
      {"queue index out of range", "Queue index 5 out of range",
       [](VhostFrontEnd& f) {
         VhostVringState s{5, 256};
         f.send(VHOST_USER_SET_VRING_NUM, &s, sizeof s);
       }},
      {"ring size not a power of two", "Ring size 100 is not a power of two up to 32768",
       [](VhostFrontEnd& f) {
         VhostVringState s{0, 100};
         f.send(VHOST_USER_SET_VRING_NUM, &s, sizeof s);
       }},
      {"ring size too large", "Ring size 65536 is not a power of two up to 32768",
       [](VhostFrontEnd& f) {
         VhostVringState s{0, 65536};
         f.send(VHOST_USER_SET_VRING_NUM, &s, sizeof s);
       }},
      {"ring outside guest memory", "Ring addresses outside guest memory or misaligned",
       [](VhostFrontEnd& f) {
         // The memory table goes first so that the ring addresses are compared with real guest
         // memory and not refused for lack of any.
         f.sendMemTable();
         VhostVringState s{0, 256};
         f.send(VHOST_USER_SET_VRING_NUM, &s, sizeof s);
         VhostVringAddr a{0, 0, 0x1000, 0x2000, 0x3000, 0};
         f.send(VHOST_USER_SET_VRING_ADDR, &a, sizeof a);
       }},
      {"ring grows past guest memory", "Ring 0 of size 32768 does not lie in guest memory",
       [](VhostFrontEnd& f) {
         f.sendMemTable();
         VhostVringState s{0, 16};
         f.send(VHOST_USER_SET_VRING_NUM, &s, sizeof s);
         std::uint64_t end = reinterpret_cast<std::uint64_t>(f.memory()) + f.memorySize();
         // With 16 entries the descriptor table takes 256 bytes and ends exactly at the end of
         // memory. At 32768 entries it would need 524288, so a new size has to be checked against
         // addresses that were accepted earlier.
         VhostVringAddr a{0, 0, end - 256, end - 4096, end - 8192, 0};
         f.send(VHOST_USER_SET_VRING_ADDR, &a, sizeof a);
         s.num = 32768;
         f.send(VHOST_USER_SET_VRING_NUM, &s, sizeof s);
       }},
      {"too many regions", "Memory table of 9 regions, more than the slots",
       [&](VhostFrontEnd& f) {
         VhostUserMemory m{};
         // The payload has room for 8 regions only, so the count must be refused before a ninth
         // region is read.
         m.nregions = 9;
         f.send(VHOST_USER_SET_MEM_TABLE, &m, 8 + 32 * 8);
       }},
      {"region without its descriptor", "Memory table of 1 regions came with 0 descriptors",
       [&](VhostFrontEnd& f) { table(f, {region(f)}, {}); }},
      {"overlapping regions", "Overlapping memory regions",
       [&](VhostFrontEnd& f) {
         int fd = f.memoryFd();
         // The regions cover 0 to 1 MiB and 512 KiB to 1.5 MiB. The second one's file offset
         // matches its place in memory, which leaves the overlap as the only error.
         table(f, {region(f, 0, 1 << 20), region(f, 1 << 19, 1 << 20, 1 << 19)}, {fd, fd});
       }},
      {"region offset wraps", "Memory region size or offset out of range",
       [&](VhostFrontEnd& f) {
         int fd = f.memoryFd();
         // Offset plus size wraps to 3995, so the sum alone would look as if it lay inside the
         // file.
         table(f, {region(f, 0, 4096, UINT64_MAX - 100)}, {fd});
       }},
      {"region larger than its file", "Memory region exceeds its file",
       [&](VhostFrontEnd& f) {
         int fd = f.memoryFd();
         // Mapping past the end of a file can succeed, and touching those pages then raises
         // SIGBUS, so the size has to be compared with the file before the region is used.
         table(f, {region(f, 0, f.memorySize() * 2)}, {fd});
       }},
      {"region of size 0", "Memory region size or offset out of range",
       [&](VhostFrontEnd& f) {
         int fd = f.memoryFd();
         VhostUserMemoryRegion r = region(f);
         // Set here because region() takes a size of 0 as the whole memory.
         r.memory_size = 0;
         table(f, {r}, {fd});
       }},
      {"unknown request", "Unknown request 99", [](VhostFrontEnd& f) { f.send(99, nullptr, 0); }},
      {"short payload", "Payload of 1 bytes too short for request 2",
       [](VhostFrontEnd& f) { f.send(VHOST_USER_SET_FEATURES, "\x01", 1); }},
      {"kick with two descriptors", "Request 12 came with 2 descriptors",
       [](VhostFrontEnd& f) {
         int fds[2] = {eventfd(0, 0), eventfd(0, 0)};
         std::uint64_t index = 0;
         f.send(VHOST_USER_SET_VRING_KICK, &index, 8, fds);
         // Sending passes duplicates to the worker, so the test still has to close its own two.
         close(fds[0]);
         close(fds[1]);
       }},
      {"descriptor with a message that takes none", "Unexpected descriptors with request 3",
       [](VhostFrontEnd& f) {
         int fd = eventfd(0, 0);
         f.send(VHOST_USER_SET_OWNER, nullptr, 0, {&fd, 1});
         close(fd);
       }},
      {"wrong protocol version", "Unsupported vhost-user version",
       [](VhostFrontEnd& f) { f.send(VHOST_USER_SET_OWNER, nullptr, 0, {}, 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each message ends its worker, so every case needs a new one.
    Session s;
    ASSERT_TRUE(s.ready);
    c.send(*s.front);
    EXPECT_EQ(s.worker.waitExit(), 1) << s.worker.log();
    EXPECT_NE(s.worker.log().find(std::string("Network worker: ") + c.log), std::string::npos)
        << s.worker.log();
  }
  Session s;
  ASSERT_TRUE(s.ready);
  // Only the 12-byte message header is sent: request, version 1 and a payload size of 4096. The
  // worker must refuse the announced size at once; waiting for the payload would run into
  // waitExit's time limit and return -1.
  std::uint32_t head[3] = {VHOST_USER_SET_FEATURES, 1, 4096};
  s.worker.sendBytes(head, sizeof head);
  EXPECT_EQ(s.worker.waitExit(), 1);
  EXPECT_NE(s.worker.log().find("Payload of 4096 bytes too large"), std::string::npos) << s.worker.log();
}

// ---- the end --------------------------------------------------------------------

TEST(WorkerExit, StatusesOfEveryEnd) {
  SKIP_UNLESS_RUNNABLE();
  {
    SCOPED_TRACE("peer closes while idle");
    Session s;
    ASSERT_TRUE(s.start());
    EXPECT_EQ(endOf(s), 0);
  }
  {
    SCOPED_TRACE("request 0 runs the stop sequence");
    // A failing stop is logged but does not change the exit status, since the peer asked for an
    // orderly end.
    Session s(Network{{"stop-status", "1001"}});
    ASSERT_TRUE(s.start());
    s.front->send(VHOST_USER_NONE, nullptr, 0);
    EXPECT_EQ(s.worker.waitExit(), 0);
    EXPECT_NE(s.worker.log().find("Network worker: vmnet cleanup failed: 1001"), std::string::npos)
        << s.worker.log();
  }
  {
    SCOPED_TRACE("stop never completes");
    Session s(Network{{"stop-status", "never"}});
    ASSERT_TRUE(s.start());
    // waitExit gives up after 8 seconds and returns -1, so a 0 shows that the worker itself limits
    // how long it waits for the stop.
    EXPECT_EQ(endOf(s), 0);
  }
  {
    SCOPED_TRACE("fatal error, and stop never completes");
    // The read only happens once a buffer is posted and a packet is there. The error must still
    // decide the exit status, 1, although the stop that follows never completes.
    Session s(Network{{"stop-status", "never"}, {"read-count", "33"}});
    ASSERT_TRUE(s.start());
    s.front->post(0, {}, {2048});
    s.front->kick(0);
    s.worker.inject(withHeader(testFrame(60)));
    EXPECT_EQ(s.worker.waitExit(), 1);
    EXPECT_NE(s.worker.log().find("Network worker: Read vmnet interface"), std::string::npos)
        << s.worker.log();
  }
  {
    SCOPED_TRACE("a queue stop removes its kick watch and a restart watches the new one");
    Session s;
    ASSERT_TRUE(s.start());
    VhostVringState base{1, 0};
    ASSERT_TRUE(s.front->send(VHOST_USER_GET_VRING_BASE, &base, sizeof base));
    ASSERT_TRUE(s.front->receiveReply(VHOST_USER_GET_VRING_BASE, &base, sizeof base));
    // The reply gives the position in the available ring at which the queue stopped, still 0
    // because nothing was transmitted.
    EXPECT_EQ(base.num, 0u);
    int kick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    close(s.front->ring(1).kick);
    // From here on the front end kicks through the new eventfd and the old one is closed on this
    // side. The transmit below can complete only if the worker watches the descriptor sent with
    // the restart.
    s.front->ring(1).kick = kick;
    std::uint64_t index = 1;
    ASSERT_TRUE(s.front->send(VHOST_USER_SET_VRING_CALL, &index, 8, {&s.front->ring(1).call, 1}));
    ASSERT_TRUE(s.front->send(VHOST_USER_SET_VRING_KICK, &index, 8, {&kick, 1}));
    auto frame = withHeader(testFrame(80));
    ASSERT_TRUE(s.transmit({frame}));
    EXPECT_EQ(s.worker.written(), frame);
    EXPECT_EQ(endOf(s), 0);
  }
}

// ---- a tap device ---------------------------------------------------------------

// A packet socket on the worker's tap device, opened inside the worker's own network namespace.
int packetSocketIn(pid_t pid, const char* device, int* index, std::string* why) {
  int fd = -1;
  // setns moves only the calling thread, so a short-lived thread enters the other namespace and
  // the test itself stays where it was. The socket belongs to the namespace it was created in and
  // remains usable after the thread ends. The join also makes it valid to write fd, index and why
  // through references.
  std::thread([&] {
    int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      *why = "cannot enter the worker's network namespace";
      if (ns >= 0) close(ns);
      return;
    }
    close(ns);
    // The protocol, given in network byte order, limits reception to frames of this EtherType.
    fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x88B5));
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(0x88B5);
    // if_nametoindex returns 0 for an unknown device. The index is also handed back, because the
    // caller needs it to address frames it sends.
    address.sll_ifindex = *index = static_cast<int>(if_nametoindex(device));
    if (fd < 0 || address.sll_ifindex == 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      *why = "no packet socket on the tap device";
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

TEST(WorkerTap, FramesCrossATapDeviceInTheWorkersNamespace) {
  SKIP_UNLESS_RUNNABLE();
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun on this machine";
  Worker worker({.ownNetworkNamespace = true});
  worker.sendNetwork({{"backing", "tap"}, {"tap", "orqtap0"}});
  auto status = worker.readStatus();
  if (!status) {
    int exit = worker.waitExit();
    // 120 is the launcher's own code for a failed unshare, which says something about the machine
    // and not about the worker. Any other end without a status is a real failure.
    if (exit == 120) GTEST_SKIP() << "network namespaces cannot be created here";
    FAIL() << "no start-up status, exit " << exit << "\n" << worker.log();
  }
  if (*status == 1001) GTEST_SKIP() << "a tap device cannot be created here: " << worker.log();
  ASSERT_EQ(*status, 0u);
  std::string why;
  int index = 0;
  int wire = packetSocketIn(worker.pid(), "orqtap0", &index, &why);
  if (wire < 0) GTEST_SKIP() << why;
  VhostFrontEnd front(worker.control());
  ASSERT_TRUE(front.start(kAll));

  // Guest to wire. The kernel's own traffic on the device has other EtherTypes.
  auto frame = testFrame(100, 1);
  front.post(1, {withHeader(frame)});
  front.kick(1);
  std::vector<std::uint8_t> got(2048);
  pollfd p{wire, POLLIN, 0};
  ASSERT_GT(poll(&p, 1, 3000), 0);
  ssize_t n = recv(wire, got.data(), got.size(), 0);
  got.resize(n > 0 ? size_t(n) : 0);
  // The wire carries the bare frame: the 12-byte header is meant for the network interface and
  // must not reach the device.
  EXPECT_EQ(got, frame);

  // Wire to guest.
  for (int i = 0; i < 8; ++i) front.post(0, {}, {2048});
  // Several buffers are posted because the kernel may send frames of its own on the device, and
  // each of those uses one up.
  front.kick(0);
  auto reply = testFrame(300, 2);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = index;
  to.sll_halen = 6;
  // The first six bytes of an Ethernet frame are the destination address.
  std::memcpy(to.sll_addr, reply.data(), 6);
  ASSERT_EQ(sendto(wire, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            ssize_t(reply.size()));
  bool delivered = false;
  // Looks through up to 8 rounds for the expected frame and passes over others, so unrelated
  // traffic ahead of it does not fail the test.
  for (int tries = 0; tries < 8 && !delivered; ++tries) {
    auto used = front.waitUsed(0, 1, 1000);
    for (const auto& u : used) {
      auto bytes = front.readChain(0, std::uint16_t(u.id), u.len);
      // Compares only what follows the 12-byte header, whose content is not the subject here. The
      // size is checked first, so that std::equal never runs past the end of bytes.
      delivered = delivered || (bytes.size() == 12 + reply.size() &&
                                std::equal(reply.begin(), reply.end(), bytes.begin() + 12));
    }
  }
  EXPECT_TRUE(delivered);
  close(wire);
  worker.closeControl();
  EXPECT_EQ(worker.waitExit(), 0) << worker.log();
}

}  // namespace
}  // namespace orq::test
