// Exceptions stay inside the driver: guardedEntry turns what a body throws
// into the HRESULT it stands for. The DDI's installed entries
// (driver/ddi/ddi-entry.h) run every handler through it; code that must undo
// partial work whatever the failure runs that work through it too.
#pragma once

#include <new>
#include <stdexcept>

#include "wsl/winadapter.h"

namespace orq {

/// Runs an entry body that returns an HRESULT. An allocation failure becomes
/// E_OUTOFMEMORY; std::length_error, which the driver throws for a size no
/// record or container can have, E_INVALIDARG; anything else (a lock that
/// failed) E_FAIL.
template <class Body>
HRESULT guardedEntry(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::length_error&) {
    return E_INVALIDARG;
  } catch (...) {
    return E_FAIL;
  }
}

/// Runs an entry body without a result; the HRESULT of what it throws goes to
/// `report` (the runtime's set-error callback, a command list's latch).
template <class Report, class Body>
void guardedEntry(Report&& report, Body&& body) noexcept {
  const HRESULT result = guardedEntry([&] {
    body();
    return S_OK;
  });
  if (FAILED(result)) report(result);
}

}  // namespace orq
