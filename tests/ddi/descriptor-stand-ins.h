// Stand-ins for what command recording asks of the descriptor area, which is
// not built yet: handles a test registers resolve to the slots it gives, and
// the publication of pending typed views is recorded (and can fail). Linked
// into the recording tests in place of the driver's placeholders.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/ddi/ddi-descriptors.h"

namespace orq::ddi::test {

// A render-target (2) or depth-stencil (3) slot at a CPU handle.
void addAttachment(SIZE_T handle, UINT heapType, const AttachmentDescriptor& slot);
// A CBV/SRV/UAV slot with its native view record.
void addResourceDescriptor(SIZE_T handle, const std::uint64_t (&view)[3]);
// Every heap-id list submission asked to publish, in order.
std::vector<std::vector<std::uint64_t>> publishedHeapLists();
// The next publications answer this HRESULT (S_OK again once reset).
void failPublication(HRESULT result);
// Forgets every slot and publication.
void resetDescriptors();

}  // namespace orq::ddi::test
