// The video probes as far as the adapter and device layer needs them. The
// host's codec service is not probed for profiles here, so no decode or
// encode profile is accepted and the device reports no native video.
#include "driver/ddi/ddi-video.h"

namespace orq::ddi {

std::uint32_t nativeVideoFeatureVersion(Device& device) {
  std::call_once(device.video.decodeProbe, [&] {
    device.video.decodeProfiles = 0;
    device.video.nativeVersion = 0;
  });
  return device.video.nativeVersion;
}

bool nativeDecodeFormat(Device& device, std::uint32_t) {
  // Only an accepted decode profile produces a format, and there is none.
  nativeVideoFeatureVersion(device);
  return false;
}

bool nativeEncodeFormat(Device& device, std::uint32_t format) {
  if (format != DXGI_FORMAT_NV12) return false;
  std::call_once(device.video.encodeProbe, [&] {
    device.video.encodeProfiles[0] = 0;
    device.video.encodeProfiles[1] = 0;
  });
  return device.video.encodeProfiles[0] != 0 || device.video.encodeProfiles[1] != 0;
}

namespace {
// The device an object names through its first member, directly or through
// the object that first member points to.
const Device* firstMemberDevice(const void* object) {
  return *static_cast<const Device* const*>(object);
}
const Device* parentDevice(const void* object) {
  const void* parent = *static_cast<const void* const*>(object);
  return parent ? firstMemberDevice(parent) : nullptr;
}
}  // namespace

bool ownsVideoPageable(const Device& device, const HandleAndType& object) {
  if (!object.handle) return false;
  switch (object.type) {
    case kHandleVideoDecoderHeap:
    case kHandleVideoDecoder:
      return parentDevice(object.handle) == &device;
    case kHandleVideoProcessor:
      return firstMemberDevice(object.handle) == &device;
    default:
      return false;
  }
}

bool ownsEncoderPageable(const Device& device, const HandleAndType& object) {
  if (!object.handle) return false;
  return object.type == kHandleVideoEncoder ? firstMemberDevice(object.handle) == &device
                                            : parentDevice(object.handle) == &device;
}

}  // namespace orq::ddi
