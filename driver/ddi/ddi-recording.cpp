// The first-error latch of command lists.
#include "driver/ddi/ddi-recording.h"

namespace orq::ddi {

void CommandList::error(HRESULT result, const char*, std::uint32_t) {
  if (result >= 0 || latchedResult < 0) return;
  latchedResult = result;
  if (device && device->coreCallbacks.setCommandListError)
    device->coreCallbacks.setCommandListError(reinterpret_cast<void*>(runtimeList), result);
}

}  // namespace orq::ddi
