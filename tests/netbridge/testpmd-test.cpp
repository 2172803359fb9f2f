// A front end nobody here wrote: the virtio-user port of dpdk-testpmd, in io
// forwarding mode, connects to a vhost-user socket; the test relays that
// connection to vnetbridge's control socket (after the start-up exchange,
// which testpmd does not speak) and sends packets through the socket-backed
// vmnet, which testpmd's guest receives and transmits back.
#include "sim/netbridge/testpmd.h"
#include "sim/netbridge/vhost-front-end.h"
#include "tests/netbridge/worker-launcher.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace orq::test {
namespace {

using namespace orq::sim;

bool recvAll(int fd, void* into, size_t size) {
  auto* p = static_cast<std::uint8_t*>(into);
  while (size) {
    ssize_t rc = recv(fd, p, size, 0);
    if (rc <= 0) return false;
    p += rc;
    size -= size_t(rc);
  }
  return true;
}

// Forwards whole vhost-user messages with their descriptors from one socket to the other.
void relay(int from, int to) {
  for (;;) {
    std::uint8_t message[12 + 512];
    iovec iov{message, 12};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    msghdr hdr{};
    hdr.msg_iov = &iov;
    hdr.msg_iovlen = 1;
    hdr.msg_control = control;
    hdr.msg_controllen = sizeof control;
    ssize_t rc = recvmsg(from, &hdr, MSG_CMSG_CLOEXEC);
    if (rc <= 0) break;
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&hdr); c; c = CMSG_NXTHDR(&hdr, c)) {
      size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
    }
    std::uint32_t size;
    bool ok = (rc == 12 || recvAll(from, message + rc, 12 - size_t(rc)));
    std::memcpy(&size, message + 8, 4);
    ok = ok && size <= 512 && recvAll(from, message + 12, size);
    if (ok) {
      iovec out{message, 12 + size_t(size)};
      msghdr send{};
      send.msg_iov = &out;
      send.msg_iovlen = 1;
      alignas(cmsghdr) char sendControl[CMSG_SPACE(sizeof(int) * 8)];
      if (!fds.empty()) {
        send.msg_control = sendControl;
        send.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&send);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
      }
      ok = sendmsg(to, &send, MSG_NOSIGNAL) == ssize_t(out.iov_len);
    }
    for (int fd : fds) close(fd);
    if (!ok) break;
  }
  shutdown(to, SHUT_WR);
}

TEST(WorkerWithTestpmd, PacketsCrossAVirtioUserFrontEnd) {
  if (auto why = Worker::whyNot(); !why.empty()) GTEST_SKIP() << why;
  std::string program = Testpmd::program();
  if (program.empty()) GTEST_SKIP() << "dpdk-testpmd is not installed (Debian package dpdk-dev)";
  char dir[] = "/tmp/orq-testpmd-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string socketPath = std::string(dir) + "/vhost-user.sock";
  int listener = listenAt(socketPath);
  ASSERT_GE(listener, 0);
  Testpmd testpmd(program, {"-l", "0-1", "--vdev=net_virtio_user0,path=" + socketPath + ",queues=1"},
                  {"--total-num-mbufs=2048", "--forward-mode=io", "--port-topology=loop"},
                  std::string(dir) + "/testpmd.log");
  int frontEnd = acceptFrom(listener, testpmd, 30000);
  close(listener);
  unlink(socketPath.c_str());
  if (frontEnd < 0) {
    std::string log = testpmd.log();
    rmdir(dir);
    GTEST_SKIP() << "dpdk-testpmd cannot start its virtio-user port on this machine:\n"
                 << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  }

  Worker worker;
  ASSERT_TRUE(worker.startReady(socketNetwork({{"max-packet-size", "1514"}})));
  // Joins the relays whichever way the test ends.
  struct Relays {
    int frontEnd, control;
    std::thread toWorker, toFrontEnd;
    ~Relays() {
      shutdown(frontEnd, SHUT_RDWR);
      shutdown(control, SHUT_RDWR);
      toWorker.join();
      toFrontEnd.join();
      close(frontEnd);
    }
  } relays{frontEnd, worker.control(), std::thread(relay, frontEnd, worker.control()),
           std::thread(relay, worker.control(), frontEnd)};

  // testpmd's guest echoes every frame it receives (io forwarding on one port).
  // Frames are kept as byte strings: ordered sets of byte vectors trip a false
  // overread warning in this compiler's optimised builds.
  std::set<std::string> sent, echoed;
  auto bytes = [](const std::vector<std::uint8_t>& frame) { return std::string(frame.begin(), frame.end()); };
  auto collect = [&](int timeoutMs) {
    auto packet = worker.written(timeoutMs);
    // No segmentation offload comes back, whatever else the guest sets in the header.
    if (packet && packet->size() >= 12 && (*packet)[1] == 0)
      echoed.insert(std::string(packet->begin() + 12, packet->end()));
  };
  // The port needs a moment after it connected before it forwards: repeat the first frame.
  auto first = testFrame(64, 200);
  sent.insert(bytes(first));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!echoed.count(bytes(first)) && std::chrono::steady_clock::now() < deadline && testpmd.running()) {
    worker.inject(vmnetPacket(first));
    collect(300);
  }
  ASSERT_TRUE(echoed.count(bytes(first))) << "no frame came back through testpmd\n"
                                          << testpmd.log() << worker.log();
  auto exchange = [&](size_t count, size_t size, std::uint8_t seed) {
    for (size_t i = 0; i < count; ++i) {
      auto frame = testFrame(size, std::uint8_t(seed + i));
      sent.insert(bytes(frame));
      worker.inject(vmnetPacket(frame));
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (echoed.size() < sent.size() && std::chrono::steady_clock::now() < until) collect(200);
  };
  exchange(16, 64, 0);
  exchange(16, 1514, 50);
  exchange(100, 200, 100);
  EXPECT_EQ(echoed, sent) << worker.log();

  // testpmd leaving closes the conversation: the worker ends as for any peer that goes away.
  testpmd.stop();
  EXPECT_EQ(worker.waitExit(), 0) << worker.log();
  unlink((std::string(dir) + "/testpmd.log").c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace orq::test
