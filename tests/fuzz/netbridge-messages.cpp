// vhost-user messages from a hostile front end, with guest memory and
// eventfds attached where a record asks for them, then one packet-path pass
// over whatever rings the messages set up.
#include "bench/netbridge-port-harness.h"

#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

using namespace orq;
using namespace orq::sim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  PortHarness h({.frontEnd = {.ringSize = 16, .bufferSize = 256}, .negotiate = false});
  if (!h.ready()) return 0;
  VhostFrontEnd& f = h.front();
  int events[2] = {eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  // Records: u8 descriptors (bit 0 guest memory, bit 1 an eventfd, bit 2 two), u32 request, u32 flags,
  // u16 payload size, payload.
  size_t at = 0;
  while (at + 11 <= size) {
    std::uint8_t attach = data[at];
    std::uint32_t request, flags;
    std::uint16_t length;
    std::memcpy(&request, data + at + 1, 4);
    std::memcpy(&flags, data + at + 5, 4);
    std::memcpy(&length, data + at + 9, 2);
    at += 11;
    length = static_cast<std::uint16_t>(std::min<size_t>({length, size - at, sizeof(VhostUserMsg::payload)}));
    int fds[3];
    int count = 0;
    if (attach & 1) fds[count++] = f.memoryFd();
    if (attach & 2) fds[count++] = events[0];
    if (attach & 4) fds[count++] = events[1];
    if (!f.send(request, data + at, length, {fds, size_t(count)}, flags)) break;
    at += length;
    h.dispatchPending();
    if (h.port().backend.dev.broken) break;
  }
  if (!h.port().backend.dev.broken) {
    auto packet = vmnetPacket(testFrame(100));
    h.peer().inject(packet.data(), packet.size());
    h.port().transmit();
    h.port().receive();
  }
  close(events[0]);
  close(events[1]);
  return 0;
}
