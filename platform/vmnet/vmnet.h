// The vmnet subset the network worker calls, for Linux. An interface is backed
// by an in-memory peer that the caller scripts, by a packet socket inherited
// from the starting process, or by a tap device; packets cross it with a
// 12-byte virtio-net header. How a network is backed is read from its
// serialization (vmnet-peer.h names the keys).
#pragma once

#include "dispatch/dispatch.h"
#include "xpc/xpc.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/uio.h>

enum vmnet_return_t : std::uint32_t {
  VMNET_SUCCESS = 1000,
  VMNET_FAILURE = 1001,
  VMNET_MEM_FAILURE = 1002,
  VMNET_INVALID_ARGUMENT = 1003,
  VMNET_SETUP_INCOMPLETE = 1004,
  VMNET_INVALID_ACCESS = 1005,
  VMNET_PACKET_TOO_BIG = 1006,
  VMNET_BUFFER_EXHAUSTED = 1007,
  VMNET_TOO_MANY_PACKETS = 1008,
};

enum interface_event_t : std::uint32_t {
  VMNET_INTERFACE_PACKETS_AVAILABLE = 1u << 0
};

struct vmpktdesc {
  size_t vm_pkt_size;
  struct iovec* vm_pkt_iov;
  std::uint32_t vm_pkt_iovcnt;
  std::uint32_t vm_flags;
};

struct vmnet_interface;
struct vmnet_network;
using interface_ref = vmnet_interface*;
using vmnet_network_ref = vmnet_network*;

extern const char* const vmnet_allocate_mac_address_key;
extern const char* const vmnet_enable_isolation_key;
extern const char* const vmnet_enable_virtio_header_key;
extern const char* const vmnet_max_packet_size_key;
extern const char* const vmnet_read_max_packets_key;
extern const char* const vmnet_write_max_packets_key;

using vmnet_start_handler_t = std::function<void(vmnet_return_t status, xpc_object_t interface_param)>;
using vmnet_event_handler_t = std::function<void(interface_event_t event, xpc_object_t event_param)>;
using vmnet_stop_handler_t = std::function<void(vmnet_return_t status)>;

/// A network from its serialization; null with *status set when it cannot be made.
vmnet_network_ref vmnet_network_create_with_serialization(xpc_object_t serialization, vmnet_return_t* status);
void CFRelease(vmnet_network_ref network);

/// Starts an interface; handler runs later on queue with the status and the interface parameters.
interface_ref vmnet_interface_start_with_network(vmnet_network_ref network, xpc_object_t options,
                                                 dispatch_queue_t queue, vmnet_start_handler_t handler);
/// Registers (or, with a null queue or handler, removes) the packets-available handler.
vmnet_return_t vmnet_interface_set_event_callback(interface_ref interface, interface_event_t mask,
                                                  dispatch_queue_t queue, vmnet_event_handler_t handler);
/// Reads up to *count packets into the descriptors; sizes and *count are set to what was read.
vmnet_return_t vmnet_read(interface_ref interface, vmpktdesc* packets, int* count);
/// Writes *count packets; *count becomes the number written.
vmnet_return_t vmnet_write(interface_ref interface, vmpktdesc* packets, int* count);
/// Stops the interface; handler runs later on queue. The interface is freed with it.
vmnet_return_t vmnet_stop_interface(interface_ref interface, dispatch_queue_t queue,
                                    vmnet_stop_handler_t handler);
