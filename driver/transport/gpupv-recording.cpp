// Recordings reach the host published (a handle the host keeps) or inline
// with their execution; completion is read from shared memory when it can.
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "common/entry-guard.h"
#include "driver/transport/created-handle.h"
#include "driver/transport/gpupv-transport.h"

namespace orq {
namespace {

using Op = DeviceOperation;
// Sends recorded command chunks to the host and follows their completion. A recording is either
// published, which gives a handle that execute can name, or gathered into the execute call itself
// by executeInline. Publishing prefers one mapped staging buffer for data that is too big for a
// call but within this limit of 256 MiB, and otherwise splits the chunks over begin, chunk and end
// calls. Both ways of executing return a completion value, which queryCompletion compares with a
// shared record before it asks the host.
constexpr std::uint64_t kMaxMappedRecording = 0x10000000;

}  // namespace

HRESULT GpuPvTransport::publishRecording(const CommandStream& stream, std::uint64_t& recording) {
  recording = 0;
  return guardedEntry([&] { return publishRecordingImpl(stream, recording); });
}

HRESULT GpuPvTransport::publishRecordingImpl(const CommandStream& stream, std::uint64_t& recording) {
  const auto& chunks = stream.chunks();
  const std::uint64_t device = hostDevice();
  DeviceReply reply;
  std::uint64_t total = 0;
  std::size_t first = chunks.size(), last = chunks.size();
  // Empty chunks are skipped, and first and last mark the outermost chunks with data. Sizes 0, 40,
  // 0, 8 give first 1, last 3 and total 48; a stream without data leaves both at chunks.size().
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].used == 0) continue;
    if (__builtin_add_overflow(total, chunks[i].used, &total)) return E_OUTOFMEMORY;
    if (first == chunks.size()) first = i;
    last = i;
  }

  if (total > kOrqMaxCallBytes && total <= kMaxMappedRecording) {
    MappedBuffer staging{};
    HRESULT hr = createMappedBuffer(total, staging);
    if (SUCCEEDED(hr)) {
      std::uint8_t* to = staging.shared.cpu;
      for (const CommandStream::Chunk& chunk : chunks) {
        if (chunk.used == 0) continue;
        std::memcpy(to, chunk.data, chunk.used);
        to += chunk.used;
      }
      const std::uint64_t args[8] = {device, 1, staging.handle, 0, total};
      std::uint64_t handle = 0;
      hr = created(callNoThrow(Op::kBeginRecording, args, nullptr, 0, reply), reply, handle);
      // The staging buffer is given back whether or not the host accepted the recording. If giving
      // it back fails, the new recording is released too, so a failed publication leaves the
      // caller no handle to care for.
      HRESULT released = releaseMappedBuffer(staging);
      if (FAILED(hr)) return hr;
      if (FAILED(released)) {
        release(handle);
        return released;
      }
      recording = handle;
      return hr;
    }
    // Lack of memory or of support for mapped buffers is no reason to fail, since the chunk calls
    // below need no staging. Other errors end the publication.
    if (hr != E_OUTOFMEMORY && hr != DXGI_ERROR_UNSUPPORTED) return hr;
  }

  const bool any = first != chunks.size();
  const bool beginCarries = any && chunks[first].used <= kOrqMaxCallBytes;
  // One begin call is enough when there is no data or when a single chunk fits in it. With three
  // small chunks, the begin call carries the first, a chunk call the second and the end call the
  // third.
  const bool single = !any || (first == last && beginCarries);
  std::uint64_t handle = 0;
  {
    const std::uint64_t args[8] = {device, single ? 1u : 0u};
    HRESULT hr = created(callNoThrow(Op::kBeginRecording, args, beginCarries ? chunks[first].data : nullptr,
                                     beginCarries ? std::uint32_t(chunks[first].used) : 0, reply),
                         reply, handle);
    if (FAILED(hr)) return hr;
    if (single) {
      recording = handle;
      return hr;
    }
  }
  const bool endCarries = last != first && chunks[last].used <= kOrqMaxCallBytes;
  // From here on the host holds an open recording, so each failure must release its handle before
  // returning.
  auto fail = [&](HRESULT hr) {
    release(handle);
    return hr;
  };
  for (std::size_t i = first; i < chunks.size(); ++i) {
    const CommandStream::Chunk& chunk = chunks[i];
    if (chunk.used == 0 || (i == first && beginCarries) || (i == last && endCarries)) continue;
    if (chunk.used <= kOrqMaxCallBytes) {
      const std::uint64_t args[8] = {handle};
      if (HRESULT hr = callNoThrow(Op::kRecordingChunk, args, chunk.data, std::uint32_t(chunk.used), reply);
          FAILED(hr))
        return fail(hr);
      continue;
    }
    // A chunk above the call limit goes out in pieces, each sent with the chunk's full size and
    // its own offset. With a limit L, a chunk of 2.5 L is sent at offsets 0, L and 2 L, the last
    // piece being half a limit long.
    for (std::uint64_t offset = 0; offset < chunk.used; offset += kOrqMaxCallBytes) {
      const std::uint64_t piece = std::min<std::uint64_t>(kOrqMaxCallBytes, chunk.used - offset);
      const std::uint64_t args[8] = {handle, 0, 0, 0, 0, chunk.used, offset, 0};
      if (HRESULT hr =
              callNoThrow(Op::kRecordingChunk, args, chunk.data + offset, std::uint32_t(piece), reply);
          FAILED(hr))
        return fail(hr);
    }
  }
  const std::uint64_t args[8] = {handle};
  HRESULT hr = callNoThrow(Op::kEndRecording, args, endCarries ? chunks[last].data : nullptr,
                           endCarries ? std::uint32_t(chunks[last].used) : 0, reply);
  if (FAILED(hr)) return fail(hr);
  recording = handle;
  return hr;
}

HRESULT GpuPvTransport::execute(std::uint64_t queue, const std::uint64_t* recordings, std::uint32_t count,
                                std::uint64_t& completion) {
  completion = 0;
  return guardedEntry([&]() -> HRESULT {
    if (count > kMaxExecutedRecordings || (!recordings && count)) return E_INVALIDARG;
    const std::uint64_t args[8] = {queue};
    DeviceReply reply;
    return created(callNoThrow(Op::kExecute, args, recordings, count * 8, reply), reply, completion);
  });
}

HRESULT GpuPvTransport::executeInline(std::uint64_t queue, const InlineRecording* lists, std::uint32_t count,
                                      std::uint64_t& completion) {
  completion = 0;
  return guardedEntry([&] { return executeInlineImpl(queue, lists, count, completion); });
}

HRESULT GpuPvTransport::executeInlineImpl(std::uint64_t queue, const InlineRecording* lists,
                                          std::uint32_t count, std::uint64_t& completion) {
  // S_FALSE means the lists do not fit in one call and nothing was sent. It passes SUCCEEDED, so a
  // caller must test for it and not take the zero completion for a submitted execution.
  if (count > kMaxInlineLists) return S_FALSE;
  if (!lists && count) return E_INVALIDARG;
  // Each list costs a 16-byte header, and only unpublished ones add their bytes. One published
  // list and one inline list of 100 bytes make 2 * 16 + 100 = 132.
  std::uint64_t size = 16ull * count;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (lists[i].recording != 0) continue;
    if (!lists[i].stream) return E_INVALIDARG;
    size += lists[i].stream->usedBytes();  // each stream's bytes are bounded by memory
    if (size > kOrqMaxCallBytes) return S_FALSE;
  }
  // The request is gathered straight from the streams' chunks into the
  // call's slice: one copy of the recorded bytes.
  std::vector<std::uint64_t> headers(2ull * count);
  std::vector<OrqD3DRequestPiece> pieces;
  pieces.reserve(count * 2ull);
  for (std::uint32_t i = 0; i < count; ++i) {
    const InlineRecording& list = lists[i];
    headers[2 * i] = list.recording;
    headers[2 * i + 1] = list.recording ? 0 : list.stream->usedBytes();
    pieces.push_back({&headers[2 * i], 16});
    if (list.recording) continue;
    for (const CommandStream::Chunk& chunk : list.stream->chunks())
      if (chunk.used) pieces.push_back({chunk.data, std::uint32_t(chunk.used)});
  }
  const std::uint64_t args[8] = {queue, count, 1};
  DeviceReply reply;
  return created(backend_.callPieces(std::uint32_t(Op::kExecute), args, pieces.data(), pieces.size(), &reply,
                                     nullptr, 0),
                 reply, completion);
}

HRESULT GpuPvTransport::queryCompletion(std::uint64_t queue, std::uint64_t& completed,
                                        const MappedBuffer& record, std::uint64_t target) {
  completed = 0;
  return guardedEntry([&]() -> HRESULT {
    if (record.handle && record.shared.cpu) {
      auto* words = reinterpret_cast<std::uint64_t*>(record.shared.cpu);
      std::atomic_ref<std::uint64_t> value(words[0]), lost(words[1]);
      // The loss flag is read before and after the value, so a loss flagged between the two reads
      // is not reported as a completion. A value below the target settles nothing, and the host is
      // asked below.
      if (lost.load(std::memory_order_acquire) != 0) return DXGI_ERROR_DEVICE_REMOVED;
      completed = value.load(std::memory_order_acquire);
      if (completed >= target)
        return lost.load(std::memory_order_acquire) != 0 ? DXGI_ERROR_DEVICE_REMOVED : S_OK;
    }
    const std::uint64_t args[8] = {queue};
    DeviceReply reply;
    HRESULT hr = callNoThrow(Op::kQueryCompletion, args, nullptr, 0, reply);
    // The host's answer replaces the value read from the record, and a failed call leaves 0
    // instead of that older value.
    completed = SUCCEEDED(hr) ? reply.words[0] : 0;
    return hr;
  });
}

}  // namespace orq
