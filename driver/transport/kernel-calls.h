// The few kernel thunks the transport uses, behind one small seam so that the
// connection and the pool speak in HRESULTs and plain handles.
#pragma once

#include <cstdint>

#include "wsl/winadapter.h"

HRESULT orqKernelStatusToHresult(std::int32_t status);

namespace orq::kernel {

// D3DKMTEscape with driver-private data; returns the NTSTATUS.
std::int32_t escape(std::uint32_t adapter, std::uint32_t device, void* data, std::uint32_t size);

// The adapter whose user-mode driver file is this driver, with a kernel
// device created on it.
HRESULT openDriverAdapter(std::uint32_t& adapter, std::uint32_t& device);
void closeDevice(std::uint32_t adapter, std::uint32_t device);

// One allocation carrying the surface as its resource's and its own private
// driver data; the surface is read back as the kernel leaves it.
std::int32_t createAllocation(std::uint32_t device, void* surface, std::uint32_t surfaceSize,
                              std::uint32_t& resource, std::uint32_t& allocation);
std::int32_t destroyAllocation(std::uint32_t device, std::uint32_t resource, std::uint32_t allocation);
std::int32_t lock(std::uint32_t device, std::uint32_t allocation, void*& address);
std::int32_t unlock(std::uint32_t device, std::uint32_t allocation);

}  // namespace orq::kernel
