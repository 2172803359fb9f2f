/*
 * Sets up a VmnetPort over the in-memory vmnet interface and tears it down again. Without serve,
 * the harness joins worker and front end by a socket pair and handles vhost-user messages on the
 * caller's thread, in converse and dispatchPending. With serve, the worker gets a socket from
 * outside and runs on its own queue, so teardown has to pass through that queue first.
 */
#include "bench/netbridge-port-harness.h"

#include <atomic>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace orq::sim {
namespace {

// The device asks for no event loop here: dispatchPending and converse poll its socket themselves.
void noWatch(VuDev*, int, int, vu_watch_cb, void*) {}
void noUnwatch(VuDev*, int) {}

// Runs fn on the worker's queue and waits for its result.
bool onQueue(VmnetPort& port, const std::function<bool()>& fn) {
  // The block refers to done and fn on this stack, which holds because the caller waits for the
  // result.
  std::promise<bool> done;
  dispatch_async(port._queue, [&] { done.set_value(fn()); });
  return done.get_future().get();
}

}  // namespace

PortHarness::PortHarness(const PortConfig& config) {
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
  if (config.serve) {
    ready_ = true;
    return;
  }
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_) != 0) return;
  if (!vu_init(&port_->backend.dev, 2, sockets_[0], VmnetPort::panicBackend, nullptr, noWatch, noUnwatch,
               &VmnetPort::backendInterface))
    return;
  sockets_[0] = -1;  // the device owns it now
  port_->_control = port_->backend.dev.sock;
  port_->_started = true;
  front_ = std::make_unique<VhostFrontEnd>(sockets_[1], config.frontEnd);
  // The start sequence may wait for replies that only this thread can give, hence converse.
  ready_ = !config.negotiate || converse([&] { return front_->start(config.features); });
}

PortHarness::~PortHarness() {
  if (served_) {
    // On the queue, this cannot run beside a handler there. Clearing _started keeps the vu_deinit
    // below from running a second time.
    onQueue(*port_, [this] {
      // What the stop sequence does, short of ending the process.
      port_->_closed = true;
      if (port_->_controlSource) dispatch_source_cancel(port_->_controlSource);
      port_->_controlSource = nullptr;
      vmnet_interface_set_event_callback(port_->_interface, VMNET_INTERFACE_PACKETS_AVAILABLE, nullptr,
                                         nullptr);
      if (port_->_started) vu_deinit(&port_->backend.dev);
      port_->_started = false;
      return true;
    });
  }
  if (port_ && port_->_started) vu_deinit(&port_->backend.dev);
  if (port_ && port_->_interface) {
    // The completion runs on the serial queue_, so a harness destroyed on that queue would wait
    // forever.
    std::promise<void> stopped;
    vmnet_stop_interface(port_->_interface, queue_, [&](vmnet_return_t) { stopped.set_value(); });
    stopped.get_future().wait();
  }
  if (port_ && port_->_network) CFRelease(port_->_network);
  front_.reset();
  for (int fd : sockets_)
    if (fd >= 0) close(fd);
}

bool PortHarness::serve(int control) {
  // Set before installBackend, so that the destructor cleans up on the queue even when that fails.
  served_ = true;
  port_->_control = control;
  return onQueue(*port_, [this] { return port_->installBackend(); });
}

void PortHarness::dispatchPending() {
  int sock = port_->backend.dev.sock;
  for (;;) {
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN) || !vu_dispatch(&port_->backend.dev)) return;
  }
}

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
    // The 5 ms limit lets the loop notice done when no message arrives.
    if (poll(&p, 1, 5) > 0 && (p.revents & POLLIN) && !vu_dispatch(&port_->backend.dev)) break;
  }
  talker.join();
  // Messages that fn sent without awaiting a reply may still be in the socket.
  dispatchPending();
  return ok;
}

}  // namespace orq::sim
