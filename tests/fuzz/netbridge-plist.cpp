// The network description a supervisor sends on the control socket.
#include "netbridge/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (xpc_object_t network = orq::parseNetwork(data, size)) xpc_release(network);
  return 0;
}
