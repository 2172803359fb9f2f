// The network description as it arrives on the control socket: a
// big-endian length, then that many bytes, sent in pieces whose size the
// first input byte picks and cut off wherever the input ends. The reader
// takes a description or refuses; it never waits for bytes that cannot come
// (the writer's end is shut) and never reads past what the length allows.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "netbridge/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = size_t(data[0] % 64) + 1;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return 0;
  std::thread writer([&] {
    for (size_t at = 1; at < size;) {
      const size_t n = size - at < piece ? size - at : piece;
      const ssize_t sent = send(ends[1], data + at, n, MSG_NOSIGNAL);
      if (sent <= 0) break;
      at += size_t(sent);
    }
    shutdown(ends[1], SHUT_WR);
  });
  if (xpc_object_t network = orq::readNetwork(ends[0])) xpc_release(network);
  // The reader may stop early: what it left unread must not hold the writer.
  shutdown(ends[0], SHUT_RD);
  close(ends[0]);
  writer.join();
  close(ends[1]);
  return 0;
}
