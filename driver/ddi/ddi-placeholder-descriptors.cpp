// What command recording asks of the descriptor area while that area is not
// built: no descriptor heap exists, so no handle names a slot and no typed
// view is owed to the host. The area replaces these when it lands.
#include "driver/ddi/ddi-descriptors.h"

namespace orq::ddi {

bool readAttachment(Device&, SIZE_T, UINT, AttachmentDescriptor&) {
  return false;
}

bool readResourceDescriptor(Device&, SIZE_T, std::uint64_t (&)[3]) {
  return false;
}

HRESULT publishPendingTypedViews(Device&, const std::vector<std::uint64_t>&) {
  return S_OK;
}

}  // namespace orq::ddi
