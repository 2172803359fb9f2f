// The video probes as far as the adapter and device layer needs them. No
// decode or encode profile is accepted until the host's codec service is
// probed, so the device reports no native video.
#include "driver/ddi/ddi-video.h"

namespace orq::ddi {

std::uint32_t nativeVideoFeatureVersion(Device& device) {
  std::call_once(device.video.decodeProbe, [&] {
    device.video.nativeVersion = 0;
    device.video.decodeProfiles = 0;
  });
  return device.video.nativeVersion;
}

bool nativeDecodeFormat(Device& device, std::uint32_t) {
  if (nativeVideoFeatureVersion(device) == 0) return false;
  return false;
}

bool nativeEncodeFormat(Device& device, std::uint32_t format) {
  if (format != 103) return false;
  std::call_once(device.video.encodeProbe, [&] {
    device.video.encodeProfiles[0] = 0;
    device.video.encodeProfiles[1] = 0;
  });
  return device.video.encodeProfiles[0] != 0 || device.video.encodeProfiles[1] != 0;
}

}  // namespace orq::ddi
