// What the adapter and device layer asks of the video code: the native video
// feature version and which formats decode and encode natively.
#pragma once

#include <cstdint>

#include "driver/ddi/ddi-adapter.h"
#include "platform/ddi/ddi-resource-records.h"

namespace orq::ddi {

// The device's native video feature version, probed once per device: 0 when
// the host offers no video, otherwise 25 or 30.
std::uint32_t nativeVideoFeatureVersion(Device& device);

// True when an accepted decode profile of the device produces the format.
bool nativeDecodeFormat(Device& device, std::uint32_t format);

// True only for format 103 when the device's encoder probe accepted a profile.
bool nativeEncodeFormat(Device& device, std::uint32_t format);

// Whether a video decoder, decoder heap or processor (handle types 30, 39,
// 32) of a residency call belongs to the device.
bool ownsVideoPageable(const Device& device, const HandleAndType& object);
// Whether a video encoder or encoder heap (48, 49) belongs to the device.
bool ownsEncoderPageable(const Device& device, const HandleAndType& object);

}  // namespace orq::ddi
