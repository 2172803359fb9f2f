// Layouts of descriptor-backed resources that several areas read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ddi/ddi-records.h"
#include "protocol/device-records.h"

namespace orq {

// The shape of a sampler-feedback map.
struct FeedbackMapLayout {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t regionWidth;
  std::uint32_t regionHeight;
  std::uint32_t mipCount;
  std::uint32_t arraySize;
  std::uint32_t format;
};

// True when the description is a valid sampler-feedback map; the layout is
// filled, or zeroed on failure.
bool feedbackMapLayout(const TextureDescription& description, FeedbackMapLayout& layout);

// The 18-byte slot of a render-target or depth-stencil heap: the view word
// the host binds, the host id of the resource the view was made on, and a
// trailing word. Slots are 18 bytes apart, so they are copied, never
// read in place.
struct AttachmentDescriptor {
  std::uint64_t view;
  std::uint64_t resource;
  std::uint16_t extra;
};
inline constexpr std::size_t kAttachmentSlotBytes = 18;

}  // namespace orq

namespace orq::ddi {

struct Device;

inline constexpr UINT kRenderTargetHeap = 2;
inline constexpr UINT kDepthStencilHeap = 3;

// Resolves a CPU handle of a render-target (2) or depth-stencil (3) heap of
// the device and copies its slot; false when the handle names no slot of
// that heap type.
bool readAttachment(Device& device, SIZE_T handle, UINT heapType, AttachmentDescriptor& out);

// Resolves a CPU handle of a CBV/SRV/UAV heap of the device and copies the
// slot's 24-byte native view record; false when it names no such slot.
bool readResourceDescriptor(Device& device, SIZE_T handle, std::uint64_t (&out)[3]);

// Sends the typed buffer views still owed to the host for the named
// descriptor heaps (host ids, sorted and unique).
HRESULT publishPendingTypedViews(Device& device, const std::vector<std::uint64_t>& heapIds);

}  // namespace orq::ddi
