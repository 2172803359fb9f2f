// What every DDI entry shares: exceptions never reach the runtime, and a
// handler that is not there answers E_NOTIMPL the way its slot allows.
#pragma once

#include <new>
#include <system_error>

#include "driver/ddi/ddi-recording.h"

namespace orq::ddi {

// Runs an entry body that returns an HRESULT; whatever it throws becomes the
// entry's failure (E_OUTOFMEMORY for allocation, E_FAIL for a failed lock or
// anything else).
template <class Body>
HRESULT guardResult(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// The same for an entry without a result: the failure goes to the device's
// set-error callback.
template <class Body>
void guardDevice(Device* device, Body&& body) noexcept {
  HRESULT result = guardResult([&] {
    body();
    return S_OK;
  });
  if (result < 0 && device) device->setError(result);
}

// The reports of a missing handler, by what the slot can carry.
inline SIZE_T unavailableSize(Device* device) {
  if (device) device->setError(E_NOTIMPL);
  return 0;
}
inline void unavailableDevice(Device* device) {
  if (device) device->setError(E_NOTIMPL);
}
inline void unavailableList(CommandList* list) {
  if (list) list->error(E_NOTIMPL, "reportUnavailable", 44);
}

}  // namespace orq::ddi
