// The host capability words as the adapter and device layer reads them, and
// the caps answers computed from them. The bits and the gate groups that
// open DDI builds are the protocol's (protocol/capability-words.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/transport/gpupv-transport.h"
#include "platform/ddi/ddi-records.h"

namespace orq::ddi {

struct Adapter;
struct Device;

// What an open transport learnt from the host.
struct HostCapabilities {
  std::uint64_t a = 0;         // capability word A (C)
  std::uint64_t b = 0;         // capability word B
  std::uint32_t option = 1;    // the host option (E)
  std::uint32_t limit = 2048;  // the host limit pair
  std::uint32_t limitFloor = 2048;

  static HostCapabilities of(const GpuPvTransport& transport) {
    return {transport.capabilitiesA(), transport.capabilitiesB(), transport.hostOption(),
            transport.hostLimit(), transport.hostLimitFloor()};
  }
};

// The versions offered to the runtime for a host, newest first.
inline constexpr std::size_t kMaxVersions = 27;
std::size_t versionList(const HostCapabilities& host, std::uint64_t (&versions)[kMaxVersions]);

// The mask ANDed into every format-support answer (with the build-107
// override of format 67).
std::uint32_t formatMask(std::uint32_t format, std::uint64_t version);

// The format-support bits of a host answer, before the mask and the video
// bits.
std::uint32_t formatSupportBits(std::uint32_t format, const FormatInfo& info);

// The typed-UAV probe: 1 when every probed format qualifies, 0 otherwise;
// a transport failure leaves the probe to run again. The adapter mutex must
// be held.
std::uint32_t typedUavProbe(Adapter& adapter);

}  // namespace orq::ddi
