// What every DDI entry shares: exceptions never reach the runtime, and a
// handler that is not there answers E_NOTIMPL the way its slot allows.
#pragma once

#include <cstdint>

#include "common/entry-guard.h"
#include "driver/ddi/ddi-recording.h"

namespace orq::ddi {

// Runs the body of an entry without a result; what it throws goes to the
// device's set-error callback.
template <class Body>
void guardDevice(Device* device, Body&& body) noexcept {
  guardedEntry(
      [device](HRESULT result) {
        if (device) device->setError(result);
      },
      body);
}

// Runs the body of a command-list entry; what it throws is latched on the
// list under the reporting site's name and line.
template <class Body>
void guardList(CommandList* list, const char* name, std::uint32_t line, Body&& body) noexcept {
  guardedEntry(
      [=](HRESULT result) {
        if (list) list->error(result, name, line);
      },
      body);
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
