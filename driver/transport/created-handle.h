// The handle that a creating host operation returns.
#pragma once

#include "wsl/winadapter.h"
#include "protocol/device-records.h"

namespace orq {

// Result word 0 of a creating operation is the new handle; 0 there is a
// broken answer even when the call succeeded.
inline HRESULT created(HRESULT hr, const DeviceReply& reply, std::uint64_t& handle) {
  if (FAILED(hr)) return hr;
  if (reply.words[0] == 0) return E_UNEXPECTED;
  handle = reply.words[0];
  return hr;
}

}  // namespace orq
