// Internals of the D3DKMT thunks shared by the DXCore objects and the tests'
// fuzz target; the exports themselves are declared in platform/d3dkmt/d3dkmt.h.
#pragma once

#include <cstddef>

#include "platform/d3dkmt/d3dkmt.h"

namespace orq {

/// The NTSTATUS for an errno of a failed ioctl.
NTSTATUS LinuxErrToNTSTATUS(int error);

/// Widens `units` 2-byte units of host text (one or more consecutive
/// zero-terminated strings) into `dst`, which has room for `room` wide
/// characters, rewriting host driver-store paths into the guest's driver
/// directory. Nothing is written past `room`; a string that does not fit is
/// cut and keeps its terminating zero only when there is room. Returns false
/// when no scratch memory could be had (nothing is written then).
bool widenHostText(const char16_t* src, size_t units, wchar_t* dst, size_t room);

}  // namespace orq
