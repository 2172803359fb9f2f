/*
 * Runs a VmnetPort's vhost-user back end in-process against a VhostFrontEnd, the two joined by a
 * socketpair, with an in-memory vmnet interface on the network side. The constructor stops at the
 * first step that fails, so ready_ is set only once everything is in place. Nothing dispatches the
 * device in the background: converse serves it while the front end talks on a second thread, and
 * dispatchPending handles what is already queued.
 */
#include "sim/netbridge/port-harness.h"

#include <atomic>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace orq::sim {
namespace {

// The device asks for descriptor watches through these two. They can be empty because converse and
// dispatchPending poll the socket themselves.
void noWatch(VuDev*, int, int, vu_watch_cb, void*) {}
void noUnwatch(VuDev*, int) {}

}  // namespace

PortHarness::PortHarness(const PortConfig& config) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_) != 0) return;
  port_ = std::make_shared<VmnetPort>();
  // One queue for every harness: it only runs the stand-in's completions.
  static dispatch_queue_t shared = dispatch_queue_create("port-harness", nullptr);
  queue_ = shared;
  xpc_object_t description = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_data(description, vmnet::kBackingKey, "memory", 6);
  vmnet_return_t status;
  port_->_network = vmnet_network_create_with_serialization(description, &status);
  xpc_release(description);
  xpc_object_t options = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_bool(options, vmnet_enable_virtio_header_key, true);
  port_->_interface = vmnet_interface_start_with_network(port_->_network, options, queue_, [](auto, auto) {});
  xpc_release(options);
  peer_ = vmnet::memoryPeer(port_->_interface);
  if (!peer_ || !port_->configure(config.maxPacketSize, config.readMax, config.writeMax)) return;
  if (!vu_init(&port_->backend.dev, 2, sockets_[0], VmnetPort::panicBackend, nullptr, noWatch, noUnwatch,
               &VmnetPort::backendInterface))
    return;
  sockets_[0] = -1;  // the device owns it now
  port_->_control = port_->backend.dev.sock;
  port_->_started = true;
  front_ = std::make_unique<VhostFrontEnd>(sockets_[1], config.frontEnd);
  ready_ = !config.negotiate || converse([&] { return front_->start(config.features); });
}

PortHarness::~PortHarness() {
  if (port_ && port_->_started) vu_deinit(&port_->backend.dev);
  if (port_ && port_->_interface) {
    // The stop completes on queue_ and its block refers to this local promise, so the wait must
    // finish before the scope ends.
    std::promise<void> stopped;
    vmnet_stop_interface(port_->_interface, queue_, [&](vmnet_return_t) { stopped.set_value(); });
    stopped.get_future().wait();
  }
  if (port_ && port_->_network) CFRelease(port_->_network);
  front_.reset();
  for (int fd : sockets_)
    if (fd >= 0) close(fd);
}

void PortHarness::dispatchPending() {
  int sock = port_->backend.dev.sock;
  for (;;) {
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN) || !vu_dispatch(&port_->backend.dev)) return;
  }
}

// fn may block on a reply that only this thread can produce, hence the second thread. The 5 ms
// poll bounds how late the end of fn is noticed.
bool PortHarness::converse(const std::function<bool()>& fn) {
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread talker([&] {
    ok = fn();
    done = true;
  });
  int sock = port_->backend.dev.sock;
  while (!done) {
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 5) > 0 && (p.revents & POLLIN) && !vu_dispatch(&port_->backend.dev)) break;
  }
  talker.join();
  // Messages without a reply can still be queued when fn returns; they are applied before the
  // caller goes on.
  dispatchPending();
  return ok;
}

}  // namespace orq::sim
