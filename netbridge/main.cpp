// vnetbridge: started as root with the owner's user and group ids and a
// connected control socket as descriptor 0; serves one vhost-user virtio-net
// device on that socket over a vmnet interface.
#include "netbridge/startup.h"
#include "netbridge/vmnet-port.h"

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The one worker of the process; never destroyed, the process ends through exit.
std::shared_ptr<orq::VmnetPort>& port = *new std::shared_ptr<orq::VmnetPort>;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || geteuid() != 0) return 2;
  std::uint32_t ownerUID, ownerGID;
  if (!orq::parseOwnerId(argv[1], 1, &ownerUID) || !orq::parseOwnerId(argv[2], 0, &ownerGID)) return 2;
  signal(SIGPIPE, SIG_IGN);
  int flags = fcntl(0, F_GETFL);
  if (flags < 0 || fcntl(0, F_SETFL, flags & ~O_NONBLOCK) < 0) return 2;
  int one = 1;
#ifdef SO_NOSIGPIPE
  if (setsockopt(0, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) return 2;
#else
  // Linux has no SO_NOSIGPIPE (every send passes MSG_NOSIGNAL); the control
  // descriptor must still be a socket.
  int type = 0;
  socklen_t length = sizeof type;
  (void)one;
  if (getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return 2;
#endif
  xpc_object_t network = orq::readNetwork(0);
  if (!network) return 2;
  port = std::make_shared<orq::VmnetPort>();
  port->start(network, ownerUID, ownerGID);
  dispatch_main();
}
