// Helpers of the transport's entries. Keeps exceptions inside the transport: every public entry runs its body
// through guardedEntry, which turns an allocation failure into E_OUTOFMEMORY.
#pragma once

#include <new>
#include <stdexcept>

#include "wsl/winadapter.h"
#include "protocol/device-records.h"

namespace orq {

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

// Result word 0 of a creating operation is the new handle; 0 there is a
// broken answer even when the call succeeded.
inline HRESULT created(HRESULT hr, const DeviceReply& reply, std::uint64_t& handle) {
  if (FAILED(hr)) return hr;
  if (reply.words[0] == 0) return E_UNEXPECTED;
  handle = reply.words[0];
  return hr;
}

}  // namespace orq
