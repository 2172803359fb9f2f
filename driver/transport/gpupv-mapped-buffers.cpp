// Mapped buffers: shared memory registered with the host, and the release
// handshake that keeps a buffer busy until the host has let it go.
#include <cstring>
#include <mutex>

#include "common/entry-guard.h"
#include "driver/transport/gpupv-transport.h"

namespace orq {
namespace {

// Creates host-registered shared buffers and gives them back in two stages. Creation allocates
// through the backend, checks the host's answer and undoes the work when the answer does not hold.
// Release asks the host whether it is done with the buffer; an arena buffer still in use is parked
// on retirements_, and later batches ask about it again. Collection runs such batches, also when a
// new allocation runs out of memory. retirementLock_ guards only the list and is not held across
// host calls, so a batch is first moved out of the list.
bool hasAllocation(const MappedBuffer& buffer) {
  return buffer.shared.cpu || buffer.shared.allocation;
}

}  // namespace

HRESULT GpuPvTransport::createMappedBuffer(std::uint64_t size, MappedBuffer& buffer, bool gpuVisible,
                                           bool dedicated, bool isolated) {
  return guardedEntry([&]() -> HRESULT {
    if (hostDevice() == 0 || buffer.handle || hasAllocation(buffer) || size == 0) return E_INVALIDARG;
    if (!dedicated ? (isolated && !gpuVisible)
                   : (!gpuVisible || !holds(capabilitiesA(), kCapADedicatedMappedBuffers)))
      return E_INVALIDARG;
    DeviceReply reply;
    HRESULT hr = backend_.createSharedAllocation(hostDevice(), size, 4, &buffer.shared, &reply, gpuVisible,
                                                 gpuVisible, dedicated, isolated);
    // Parked buffers may hold memory the host has finished with, so they are collected and the
    // allocation is tried once more. If nothing was freed, a retry is pointless and the
    // collection's own failure, if there is one, is reported instead.
    if (hr == E_OUTOFMEMORY) {
      bool anyFreed = false;
      HRESULT collected = collectMappedRetirements(anyFreed, nullptr);
      if (!anyFreed) return FAILED(collected) ? collected : E_OUTOFMEMORY;
      hr = backend_.createSharedAllocation(hostDevice(), size, 4, &buffer.shared, &reply, gpuVisible,
                                           gpuVisible, dedicated, isolated);
    }
    if (FAILED(hr)) {
      std::memset(&buffer, 0, sizeof buffer);
      return hr;
    }
    const OrqD3DSharedBuffer& shared = buffer.shared;
    const bool deviceBound = (shared.surface.usage & kOrqSurfaceDeviceBound) != 0;
    buffer.handle = reply.words[0];
    buffer.gpuAddress = reply.words[1];
    // A resource word equal to the handle word names no separate object and is dropped, or release
    // would give the same handle back twice. On a device-bound surface, handle 7 with resource
    // word 7 leaves 0 here, while resource word 9 is kept.
    buffer.resource = deviceBound && reply.words[2] != reply.words[0] ? reply.words[2] : 0;
    bool valid = buffer.handle && buffer.gpuAddress && shared.cpu && shared.usableSize >= size &&
                 (!gpuVisible || buffer.gpuAddress % 0x10000 == 0);
    if (valid && deviceBound)
      valid = dedicated && buffer.resource && !shared.arena && shared.startShift == 0 &&
              shared.surface.usage == (kOrqSurfaceDeviceBound | (isolated ? kOrqSurfaceIsolated : 0)) &&
              shared.usableSize == shared.surface.size;
    if (!valid) {
      releaseMappedBuffer(buffer);
      return E_UNEXPECTED;
    }
    return S_OK;
  });
}

HRESULT GpuPvTransport::releaseMappedBuffer(MappedBuffer& buffer) {
  return guardedEntry([&] { return releaseMappedBufferImpl(buffer); });
}

HRESULT GpuPvTransport::releaseMappedBufferImpl(MappedBuffer& buffer) {
  HRESULT first = S_OK;
  auto note = [&](HRESULT hr) {
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  };
  if (buffer.resource) {
    note(release(buffer.resource));
    buffer.resource = 0;
  }
  if (buffer.handle && buffer.shared.arena) {
    std::uint64_t retired = 0;
    bool anyFreed = false;
    HRESULT hr = retireMappedBatchImpl(&buffer, retired, anyFreed, nullptr);
    // E_OUTOFMEMORY with the handle still set means the batch stopped before touching the buffer,
    // since a finished batch zeroes it. Only then does the plain release below take over.
    if (!(hr == E_OUTOFMEMORY && buffer.handle)) {
      note(hr);
      return first;
    }
  }
  bool clean = false;
  if (buffer.handle) {
    const std::uint64_t args[8] = {buffer.handle};
    DeviceReply reply;
    HRESULT hr = callNoThrow(DeviceOperation::kReleaseMappedBuffer, args, nullptr, 0, reply);
    note(hr);
    clean = SUCCEEDED(hr) && reply.words[0] == 1;
  }
  if (hasAllocation(buffer)) note(backend_.freeSharedBuffer(&buffer.shared, clean, nullptr));
  std::memset(&buffer, 0, sizeof buffer);
  return first;
}

HRESULT GpuPvTransport::retireMappedBatch(MappedBuffer* releasing, std::uint64_t& retiredCount,
                                          bool& anyFreed, std::uint64_t* freedBytes) {
  retiredCount = 0;
  anyFreed = false;
  return guardedEntry([&] { return retireMappedBatchImpl(releasing, retiredCount, anyFreed, freedBytes); });
}

HRESULT GpuPvTransport::retireMappedBatchImpl(MappedBuffer* releasing, std::uint64_t& retiredCount,
                                              bool& anyFreed, std::uint64_t* freedBytes) {
  retiredCount = 0;
  anyFreed = false;
  // The list node is allocated before the host is asked, so that parking the buffer afterwards is
  // a splice that cannot fail. If the allocation fails, the buffer is left untouched for the
  // caller's fallback.
  std::list<MappedBuffer> own;
  if (releasing) {
    try {
      own.push_back(*releasing);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  std::list<MappedBuffer> batch;
  {
    std::unique_lock lock(retirementLock_);
    auto end = retirements_.begin();
    while (end != retirements_.end() && retiredCount < kMaxRetiredHandles) {
      ++end;
      ++retiredCount;
    }
    batch.splice(batch.end(), retirements_, retirements_.begin(), end);
  }
  if (!releasing && batch.empty()) return S_OK;

  std::uint64_t handles[kMaxRetiredHandles];
  std::uint32_t count = 0;
  for (const MappedBuffer& entry : batch) handles[count++] = entry.handle;
  const std::uint64_t args[8] = {releasing ? releasing->handle : 0, 1};
  DeviceReply reply;
  HRESULT result =
      callNoThrow(DeviceOperation::kReleaseMappedBuffer, args, count ? handles : nullptr, count * 8, reply);
  const bool answered = SUCCEEDED(result);

  if (answered) {
    std::uint32_t index = 0;
    for (auto it = batch.begin(); it != batch.end(); ++index) {
      // The answer holds one bit per handle from word 1 on, in the order sent: index 70 is bit 6
      // of word 2. The index also advances past erased entries, which keeps it in step with the
      // handles array.
      if ((reply.words[1 + index / 64] >> (index % 64)) & 1) {
        HRESULT freed = backend_.freeSharedBuffer(&it->shared, true, freedBytes);
        if (SUCCEEDED(freed))
          anyFreed = true;
        else if (SUCCEEDED(result))
          result = freed;
        it = batch.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (releasing) {
    // Zero in word 0 of an answered call is the one case that parks the buffer. Otherwise it is
    // freed now, and marked as cleanly released only when the word is 1.
    if (!answered || reply.words[0] != 0) {
      HRESULT freed =
          backend_.freeSharedBuffer(&releasing->shared, answered && reply.words[0] == 1, freedBytes);
      if (FAILED(freed) && SUCCEEDED(result)) result = freed;
    } else {
      batch.splice(batch.end(), own);
    }
    std::memset(releasing, 0, sizeof *releasing);
  }
  // Entries the host still holds, or the whole batch after a failed call, go to the back of the
  // list, so the next batch starts with others.
  if (!batch.empty()) {
    std::unique_lock lock(retirementLock_);
    retirements_.splice(retirements_.end(), batch);
  }
  return result;
}

HRESULT GpuPvTransport::collectMappedRetirements(bool& anyFreed, std::uint64_t* freedBytes) {
  anyFreed = false;
  return guardedEntry([&]() -> HRESULT {
    std::uint64_t remaining;
    {
      std::shared_lock lock(retirementLock_);
      remaining = retirements_.size();
    }
    while (remaining != 0) {
      std::uint64_t taken = 0;
      bool freed = false;
      HRESULT hr = retireMappedBatchImpl(nullptr, taken, freed, freedBytes);
      anyFreed |= freed;
      if (FAILED(hr)) return hr;
      // The count taken at the start bounds the loop, because survivors rejoin the list. With 300
      // pending and a batch limit of 128, two passes leave 44; the third may take more than 44 by
      // picking up survivors, so the test is >= and not equality.
      if (taken == 0 || taken >= remaining) break;
      remaining -= taken;
    }
    return S_OK;
  });
}

HRESULT GpuPvTransport::importRuntimeMappedBuffer(const OrqStandardSurface&, std::uint64_t, void*,
                                                  MappedBuffer&) {
  // Importing runtime memory needs capability B bit 8, which open never keeps.
  return E_INVALIDARG;
}

}  // namespace orq
