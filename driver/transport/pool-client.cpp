// The shared-memory pool: kernel allocations admitted by the host, cut into
// 64 KiB slices with first-fit placement, and the backend operations that
// hand host-registered memory to callers.
#include <algorithm>
#include <bit>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "driver/transport/backend.h"
#include "driver/transport/kernel-calls.h"
#include "protocol/checked-arithmetic.h"

namespace {

// Hands out host-visible shared memory, either as slices of larger arenas or as allocations of
// their own. A new allocation is admitted by the host through an escape, created and locked in the
// kernel, and, where the host must address it, registered through the backend. Requests try the
// bit maps under the shared lock first, then the exclusive lock, and then grow the list by one
// arena while other threads wait. Released slices clear their bits, and an arena that falls idle
// beside another idle one is retired at the host before its memory is freed. Buffers of finished
// calls skip that path where possible, through a cache of whole allocations and per-thread parking
// places.
constexpr std::uint64_t kGuardBytes = 0x10000;

// Capped at what the busy map can describe, so bytes of an arena beyond that are never handed out.
std::uint32_t arenaSlices(const OrqD3DPoolArena* arena) {
  return std::uint32_t(std::min<std::uint64_t>(arena->buffer.usableSize / kOrqSliceBytes, kOrqArenaSlices));
}
bool sliceBusy(const OrqD3DPoolArena* arena, std::uint32_t i) {
  return (arena->busy[i / 64].load(std::memory_order_relaxed) >> (i % 64)) & 1;
}
// Under the exclusive lock only: no other thread touches the bits then.
void setSlices(OrqD3DPoolArena* arena, std::uint32_t first, std::uint32_t count, bool busy) {
  for (std::uint32_t i = first; i < first + count; ++i) {
    const std::uint64_t bit = 1ull << (i % 64);
    if (busy)
      arena->busy[i / 64].fetch_or(bit, std::memory_order_relaxed);
    else
      arena->busy[i / 64].fetch_and(~bit, std::memory_order_relaxed);
  }
}
bool arenaIdle(const OrqD3DPoolArena* arena) {
  for (const auto& word : arena->busy)
    if (word.load(std::memory_order_acquire)) return false;
  return true;
}
// The slices [first, first + count) as bits of their word, when they lie in one.
bool sliceMask(std::uint32_t first, std::uint32_t count, std::uint64_t& mask) {
  // One atomic word can be changed in one step only when the run stays inside it. first 66 and
  // count 3 give 0b111 << 2 = 0x1C in word 1; first 62 and count 3 would need bit 64 and fail. A
  // count of 64 is handled apart because shifting a 64-bit value by 64 is undefined.
  if (count == 0 || count > 64 || first % 64 + count > 64) return false;
  mask = (count == 64 ? ~0ull : (1ull << count) - 1) << (first % 64);
  return true;
}
using SliceBits = std::uint64_t[kOrqArenaSlices / 64];
void readBits(const OrqD3DPoolArena* arena, SliceBits& bits) {
  for (std::size_t w = 0; w < std::size(bits); ++w) bits[w] = arena->busy[w].load(std::memory_order_acquire);
}
// The lowest run of `needed` free slices among the first `slices`, or -1.
std::int64_t firstFreeRun(const SliceBits& bits, std::uint32_t slices, std::uint32_t needed) {
  // With slices 0 and 2 busy and two needed, the run restarts at 3 and reaches 2 at i = 4, which
  // returns 4 + 1 - 2 = 3. needed must not be zero; the callers turn empty requests away first.
  std::uint32_t run = 0;
  for (std::uint32_t i = 0; i < slices; ++i) {
    // Skip whole busy words quickly when the run has not started.
    if (run == 0 && i % 64 == 0 && bits[i / 64] == ~0ull) {
      // The loop's own increment adds the 64th step.
      i += 63;
      continue;
    }
    run = (bits[i / 64] >> (i % 64)) & 1 ? 0 : run + 1;
    if (run == needed) return i + 1 - needed;
  }
  return -1;
}
// The copy keeps the arena's handles, registration and start shift, and its usableSize is still
// that of the whole arena; the slice's own length is sliceSize. cpu already includes the start
// shift of a registered arena, so only the offset is added.
void describeSlices(OrqD3DPoolArena* arena, std::uint32_t first, std::uint32_t count,
                    OrqD3DSharedBuffer* buffer) {
  *buffer = arena->buffer;
  buffer->arena = arena;
  buffer->offset = first * kOrqSliceBytes;
  buffer->sliceSize = count * kOrqSliceBytes;
  buffer->cpu += buffer->offset;
}
// Keeps requests with different needs in separate lists, so an arena is registered or isolated as
// a whole. Call slices share list 1 whatever the other arguments say, and other code tests for
// that number.
std::uint32_t listFor(std::uint64_t size, bool callSlice, bool registered, bool isolated) {
  const bool small = size <= kOrqSmallRequestLimit;
  if (callSlice) return 1;
  if (!registered) return small ? 0 : 2;
  if (!isolated) return small ? 3 : 4;
  return small ? 5 : 6;
}

// The fields every reply to a surface escape echoes or leaves zero.
bool surfaceReplyValid(const OrqD3DSurfaceControlRecord& record, std::uint64_t channel, std::uint64_t nonce) {
  // Channel and nonce tie the reply to this connection's request; the operation check also catches
  // a record that came back unanswered.
  return orqMagicIs(record.magic, kOrqControlMagic) && record.version == kOrqControlVersion &&
         record.operation == kOrqControlReply && record.channel == channel && record.nonce == nonce &&
         record.reserved32 == 0 && record.reserved44 == 0 && record.reserved56 == 0;
}

}  // namespace

// Moves an entry from the given state to busy, which makes the caller its only owner. The plain
// load first spares a contended entry a needless atomic write, and the acquire makes the buffer
// written before the last release visible.
bool OrqD3DCallFrameCache::claim(Entry& entry, std::uint8_t from) {
  std::uint8_t expected = from;
  return entry.state.load(std::memory_order_relaxed) == from &&
         entry.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire);
}

// The caller must hold the entry busy. The buffer is written before the releasing store, so
// whoever claims the idle entry sees it whole; usable is a separate atomic so that scans can read
// it without claiming.
void OrqD3DCallFrameCache::fill(Entry& entry, const OrqD3DSharedBuffer& buffer) {
  entry.buffer = buffer;
  entry.usable.store(buffer.usableSize, std::memory_order_relaxed);
  entry.state.store(kIdle, std::memory_order_release);
}

// Adds first and checks the old total afterwards, so two threads cannot both take the last room.
// With a limit of 100 and 70 held, asking for 40 finds 70 > 60 and is undone. The first test also
// keeps the subtraction from wrapping.
bool OrqD3DCallFrameCache::reserve(std::uint64_t bytes) {
  if (bytes > kOrqCallFrameCacheBytes) return false;
  if (bytes_.fetch_add(bytes, std::memory_order_relaxed) <= kOrqCallFrameCacheBytes - bytes) return true;
  bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

// Finds the tightest fit with atLeast <= usable < below. The result is only a hint, since nothing
// is claimed: the caller must claim the entry and check its size again.
OrqD3DCallFrameCache::Entry* OrqD3DCallFrameCache::smallestIdle(std::uint64_t atLeast, std::uint64_t below) {
  Entry* best = nullptr;
  std::uint64_t bestUsable = UINT64_MAX;
  for (Entry& entry : entries_) {
    if (entry.state.load(std::memory_order_acquire) != kIdle) continue;
    const std::uint64_t usable = entry.usable.load(std::memory_order_relaxed);
    if (usable >= atLeast && usable < below && usable < bestUsable) {
      best = &entry;
      bestUsable = usable;
    }
  }
  return best;
}

// On success the caller owns the allocation and the entry is empty again. A size of zero accepts
// any idle entry, which is how the cache is drained.
bool OrqD3DCallFrameCache::take(std::uint64_t size, OrqD3DSharedBuffer& buffer) {
  for (;;) {
    Entry* best = smallestIdle(size, UINT64_MAX);
    if (!best) return false;
    // Losing the race means another thread took or replaced the entry: look again.
    if (!claim(*best, kIdle)) continue;
    // Between the scan and the claim the entry may have been emptied and refilled with a smaller
    // allocation.
    if (best->buffer.usableSize < size) {
      best->state.store(kIdle, std::memory_order_release);
      continue;
    }
    buffer = best->buffer;
    best->buffer = OrqD3DSharedBuffer{};
    best->usable.store(0, std::memory_order_relaxed);
    best->state.store(kEmpty, std::memory_order_release);
    bytes_.fetch_sub(buffer.surface.size, std::memory_order_relaxed);
    return true;
  }
}

// True means the cache now owns the buffer, and the caller must release evicted if it has a cpu
// address. False leaves the buffer with the caller. Arena slices are refused because their memory
// belongs to the arena.
bool OrqD3DCallFrameCache::keep(const OrqD3DSharedBuffer& buffer, OrqD3DSharedBuffer& evicted) {
  evicted = OrqD3DSharedBuffer{};
  if (buffer.arena || !buffer.cpu) return false;
  const std::uint64_t bytes = buffer.surface.size;
  if (reserve(bytes)) {
    for (Entry& entry : entries_) {
      if (!claim(entry, kEmpty)) continue;
      fill(entry, buffer);
      return true;
    }
    // There was room in bytes but no empty entry, so the reservation is given back before a
    // replacement is tried.
    bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  }
  // Full: a larger allocation serves every call a smaller one would, so it
  // takes the place of the smallest idle one below it. Calls that outgrow
  // what is kept thus stop allocating after their first round.
  Entry* victim = smallestIdle(0, buffer.usableSize);
  // Losing this race is not retried; the caller simply releases its buffer the ordinary way.
  if (!victim || !claim(*victim, kIdle)) return false;
  const OrqD3DSharedBuffer old = victim->buffer;
  const std::uint64_t oldBytes = old.surface.size;
  // The size is compared again now that the entry is owned. Only the growth is reserved: replacing
  // 1 MiB with 3 MiB asks for 2 MiB more, as the old bytes are already counted.
  if (old.usableSize >= buffer.usableSize || (bytes > oldBytes && !reserve(bytes - oldBytes))) {
    victim->state.store(kIdle, std::memory_order_release);
    return false;
  }
  if (oldBytes > bytes) bytes_.fetch_sub(oldBytes - bytes, std::memory_order_relaxed);
  evicted = old;
  fill(*victim, buffer);
  return true;
}

namespace {

// The parking place of the calling thread, handed out in turn on its first
// call: threads that call at once get places of their own.
std::atomic<std::uint32_t> nextParkingPlace{0};
// UINT32_MAX marks a thread that has no place yet; the modulo below keeps real places under
// kOrqParkedCallSlicePlaces.
constinit thread_local std::uint32_t parkingPlace = UINT32_MAX;
// Numbers wrap round, so with more threads than places two of them can share one. The place's
// state then decides, and the loser takes the ordinary path.
std::uint32_t threadParkingPlace() {
  if (parkingPlace == UINT32_MAX)
    parkingPlace = nextParkingPlace.fetch_add(1, std::memory_order_relaxed) % kOrqParkedCallSlicePlaces;
  return parkingPlace;
}

}  // namespace

// The state is a small lock over the place's buffer: winning it with
// acquire sees the buffer the last owner left, releasing it publishes the
// buffer written meanwhile. The slice's own bytes need nothing more: the
// call that parked it has finished with it.
bool OrqD3DParkedCallSlices::take(OrqD3DSharedBuffer& buffer) {
  Place& place = places_[threadParkingPlace()];
  std::uint8_t expected = kFull;
  // The relaxed look avoids an atomic write on an empty place, the common miss. A place that
  // another thread holds counts as a miss too, so this never waits.
  if (place.state.load(std::memory_order_relaxed) != kFull ||
      !place.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire,
                                           std::memory_order_relaxed))
    return false;
  buffer = place.buffer;
  place.buffer = OrqD3DSharedBuffer{};
  place.state.store(kEmpty, std::memory_order_release);
  return true;
}

// Refuses when the place is full or held, and then the buffer stays with the caller. Each place
// holds one buffer.
bool OrqD3DParkedCallSlices::park(const OrqD3DSharedBuffer& buffer) {
  Place& place = places_[threadParkingPlace()];
  std::uint8_t expected = kEmpty;
  if (place.state.load(std::memory_order_relaxed) != kEmpty ||
      !place.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire,
                                           std::memory_order_relaxed))
    return false;
  place.buffer = buffer;
  place.state.store(kFull, std::memory_order_release);
  return true;
}

// A snapshot: places being filled or emptied at that moment are not counted.
std::uint32_t OrqD3DParkedCallSlices::parked() const {
  std::uint32_t n = 0;
  for (const Place& place : places_) n += place.state.load(std::memory_order_acquire) == kFull;
  return n;
}

// No other thread may use the pool or its buffers by now, as the lists are walked without the
// lock. Parked slices need no step of their own, since they lie in arenas freed here.
OrqD3DPoolClient::~OrqD3DPoolClient() {
  dropCallFrames(nullptr);
  for (OrqD3DPoolArena*& head : heads_) {
    while (head) {
      OrqD3DPoolArena* next = head->next;
      releaseKernel(&head->buffer);
      delete head;
      head = next;
    }
  }
  // Last, because unlocking and destroying the allocations above still needs the device.
  orq::kernel::closeDevice(adapter_, device_);
}

HRESULT OrqD3DPoolClient::open() {
  if (device_ != 0) return S_OK;
  return orq::kernel::openDriverAdapter(adapter_, device_);
}

// The record is sent and answered in place. The result covers only the delivery; the host's own
// verdict is in the record and must be checked by the caller.
template <class Record>
HRESULT OrqD3DPoolClient::escape(Record& record) {
  const std::int32_t status = orq::kernel::escape(adapter_, device_, &record, sizeof record);
  return status == 0 ? S_OK : orqKernelStatusToHresult(status);
}

// Asks the host to admit a surface, or to cancel one. On success an admitted surface replaces the
// caller's copy, now with the identity the host gave it; on failure or cancel the caller's copy is
// untouched.
HRESULT OrqD3DPoolClient::admit(OrqStandardSurface* surface, std::uint64_t channel, std::uint64_t nonce,
                                bool cancel, std::uint64_t deviceValue, bool* hostRefused) {
  if (!surface) return E_INVALIDARG;
  auto record = orqControlRecord<OrqD3DSurfaceControlRecord>(cancel ? kOrqControlCancel : kOrqControlAdmit,
                                                             channel, nonce);
  record.word48 = cancel ? 0 : deviceValue;
  record.surface = *surface;
  if (HRESULT hr = escape(record); FAILED(hr)) return hr;
  if (!surfaceReplyValid(record, channel, nonce) || record.word48 != 0) return E_UNEXPECTED;
  if (record.status < 0) {
    // Only these two answers to a device-bound request tell the caller that it may fall back to an
    // unbound allocation; other failures are final.
    if (deviceValue && hostRefused && (record.status == E_OUTOFMEMORY || record.status == E_NOTIMPL))
      *hostRefused = true;
    return record.status;
  }
  if (cancel) return S_OK;
  const OrqStandardSurface& sent = *surface;
  const OrqStandardSurface& got = record.surface;
  // The host may fill in objectId, slot and owner and set the admitted flag, nothing more. The
  // bytes ahead of objectId must come back unchanged, and the caller must have sent the three
  // identity fields as zero.
  if (std::memcmp(&sent, &got, offsetof(OrqStandardSurface, objectId)) != 0 || sent.objectId != 0 ||
      sent.slot != 0 || sent.owner != 0 || sent.usage != (got.usage & ~kOrqSurfaceAdmitted) ||
      !(got.usage & kOrqSurfaceAdmitted) || got.objectId == 0 || got.owner == 0 || got.slot == 0xFFFFFFFFu)
    return E_UNEXPECTED;
  std::uint64_t table = 0;
  // Bounds the slot by the table size it implies. Slot 31 gives 64 + 128 * 32 = 4160, rounded up
  // to 8192. The slot is widened before one is added, so the sum cannot wrap.
  if (!orq::roundUpChecked(64 + 128 * (std::uint64_t(got.slot) + 1), 4096, table) || table > 0xFFFE0000u)
    return E_UNEXPECTED;
  *surface = got;
  return S_OK;
}

// heap stays zero unless the whole reply holds up.
HRESULT OrqD3DPoolClient::importNativeHeap(const OrqStandardSurface& surface, std::uint64_t channel,
                                           std::uint64_t nonce, std::uint64_t& heap) {
  heap = 0;
  auto record = orqControlRecord<OrqD3DSurfaceControlRecord>(kOrqControlImportNativeHeap, channel, nonce);
  record.surface = surface;
  if (HRESULT hr = escape(record); FAILED(hr)) return hr;
  if (!surfaceReplyValid(record, channel, nonce)) return E_UNEXPECTED;
  // A refusal must not carry a heap value, just as a success below must carry one and return the
  // surface unchanged.
  if (record.status != 0) return record.word48 != 0 ? E_UNEXPECTED : record.status;
  if (std::memcmp(&record.surface, &surface, sizeof surface) != 0 || record.word48 == 0) return E_UNEXPECTED;
  heap = record.word48;
  return S_OK;
}

// Makes one allocation: admit at the host, create in the kernel, check what came back, then lock
// it into memory. Each failure undoes the steps before it. The result has no arena, and its
// offset, sliceSize, registration and startShift stay zero.
HRESULT OrqD3DPoolClient::allocate(std::uint64_t size, OrqD3DSharedBuffer* buffer, std::uint64_t channel,
                                   std::uint64_t nonce, bool guard, std::uint64_t deviceValue,
                                   bool* hostRefused, bool isolated) {
  if (!buffer) return E_INVALIDARG;
  std::uint64_t usable = 0;
  // Rounds up to whole slices: with 64 KiB slices, 100,000 bytes become 131,072, and a guard makes
  // the surface 196,608. Both steps are checked for overflow before anything is requested.
  if (size == 0 || !orq::roundUpChecked(size, kOrqSliceBytes, usable) ||
      (guard && usable > UINT64_MAX - kGuardBytes))
    return E_INVALIDARG;
  if (HRESULT hr = open(); FAILED(hr)) return hr;
  std::memset(buffer, 0, sizeof *buffer);
  OrqStandardSurface surface{};
  std::memcpy(surface.magic, kOrqSurfaceMagic, 8);
  surface.version = kOrqSurfaceVersion;
  surface.kind = kOrqSurfaceKindShared;
  surface.size = usable + (guard ? kGuardBytes : 0);
  surface.usage = (deviceValue ? kOrqSurfaceDeviceBound : 0) | (isolated ? kOrqSurfaceIsolated : 0);
  if (HRESULT hr = admit(&surface, channel, nonce, false, deviceValue, hostRefused); FAILED(hr)) return hr;
  // The create call writes back into surface, so the admitted form is kept aside for a cancel and
  // for the comparison.
  const OrqStandardSurface admitted = surface;

  std::uint32_t resource = 0, allocation = 0;
  if (std::int32_t status =
          orq::kernel::createAllocation(device_, &surface, sizeof surface, resource, allocation);
      status != 0) {
    // The admission would otherwise outlive the failed allocation. The cancel's own result is
    // dropped so that the kernel's error reaches the caller.
    OrqStandardSurface cancel = admitted;
    admit(&cancel, channel, nonce, true, 0, nullptr);
    return orqKernelStatusToHresult(status);
  }
  OrqStandardSurface expected = admitted;
  // The admitted flag is expected to be gone after creation. For a device-bound surface everything
  // else must match byte for byte.
  expected.usage &= ~kOrqSurfaceAdmitted;
  if (resource == 0 || allocation == 0 || surface.objectId == 0 || surface.owner == 0 ||
      (deviceValue && std::memcmp(&surface, &expected, sizeof surface) != 0)) {
    if (resource || allocation) orq::kernel::destroyAllocation(device_, resource, allocation);
    if (deviceValue) {
      OrqStandardSurface cancel = admitted;
      admit(&cancel, channel, nonce, true, 0, nullptr);
    }
    return E_UNEXPECTED;
  }
  // Recorded before the lock so that releaseKernel can undo a failure; cpu is still null then,
  // which makes it skip the unlock.
  buffer->resource = resource;
  buffer->allocation = allocation;
  buffer->surface = surface;
  buffer->usableSize = usable;

  void* address = nullptr;
  if (std::int32_t status = orq::kernel::lock(device_, allocation, address); status != 0) {
    releaseKernel(buffer);
    return orqKernelStatusToHresult(status);
  }
  buffer->cpu = static_cast<std::uint8_t*>(address);
  // The address is stored first, so releaseKernel unlocks it if it was mapped. The range is tested
  // with the guard included, because registration may move the start into it.
  if (!address || std::uintptr_t(address) > UINTPTR_MAX - surface.size) {
    releaseKernel(buffer);
    return DXGI_ERROR_UNSUPPORTED;
  }
  return S_OK;
}

// Needs the exclusive lock, since it reads the bits and sets them in separate steps. Unlike
// claimShared it can take a run that crosses words.
bool OrqD3DPoolClient::claim(OrqD3DPoolArena* arena, std::uint32_t size, OrqD3DSharedBuffer* buffer) {
  if (arena->retiring || size == 0) return false;
  // Widened before rounding up, so a size near the 32-bit limit cannot wrap. With 64 KiB slices,
  // 65,537 bytes need two.
  const std::uint32_t needed = std::uint32_t((std::uint64_t(size) + kOrqSliceBytes - 1) / kOrqSliceBytes);
  SliceBits bits;
  readBits(arena, bits);
  const std::int64_t first = firstFreeRun(bits, arenaSlices(arena), needed);
  if (first < 0) return false;
  setSlices(arena, std::uint32_t(first), needed, true);
  describeSlices(arena, std::uint32_t(first), needed, buffer);
  return true;
}

// The fast path: the shared lock keeps the list and its arenas in place while one compare-exchange
// takes the run. False does not mean the list is full, only that the caller should go on to the
// exclusive path.
bool OrqD3DPoolClient::claimShared(std::uint32_t list, std::uint32_t size, OrqD3DSharedBuffer* buffer) {
  if (size == 0) return false;
  const std::uint32_t needed = std::uint32_t((std::uint64_t(size) + kOrqSliceBytes - 1) / kOrqSliceBytes);
  std::shared_lock lock(lock_);
  // A lost race reads the bits again; a few in a row go to the exclusive path.
  for (int attempt = 0; attempt < 4; ++attempt) {
    bool raced = false;
    for (OrqD3DPoolArena* arena = heads_[list]; arena && !raced; arena = arena->next) {
      if (arena->retiring) continue;
      SliceBits bits;
      readBits(arena, bits);
      const std::int64_t first = firstFreeRun(bits, arenaSlices(arena), needed);
      if (first < 0) continue;
      std::uint64_t mask = 0;
      if (!sliceMask(std::uint32_t(first), needed, mask)) return false;  // the run crosses words
      // The whole word is compared, so any change in it since readBits fails the exchange, even
      // one to slices outside this run.
      std::uint64_t expected = bits[first / 64];
      if (arena->busy[first / 64].compare_exchange_strong(
              expected, expected | mask, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        describeSlices(arena, std::uint32_t(first), needed, buffer);
        return true;
      }
      raced = true;
    }
    // A full pass without a race found no room, so another attempt would gain nothing.
    if (!raced) return false;
  }
  return false;
}

// Every failure is reported as device removal, because without the host's agreement it may still
// be using the arena's memory.
HRESULT OrqD3DPoolClient::sendRetire(OrqD3DBackend& backend, std::uint64_t registration) {
  const std::uint64_t args[8] = {registration};
  OrqD3DReply reply;
  return FAILED(backend.call(kOrqFrameRetireArena, args, nullptr, 0, &reply, nullptr, 0))
             ? DXGI_ERROR_DEVICE_REMOVED
             : S_OK;
}

// Registers the whole allocation at the host and takes over the registration and start shift it
// answers with. On failure the buffer is left as it was.
HRESULT OrqD3DPoolClient::registerArena(OrqD3DBackend& backend, std::uint64_t deviceValue,
                                        OrqD3DSharedBuffer* buffer, std::uint64_t mode, OrqD3DReply* reply) {
  const std::uint64_t args[8] = {deviceValue, kOrqRegisterKind, 0, buffer->usableSize, 0, mode, 0, 0};
  OrqD3DReply local;
  OrqD3DReply& answer = reply ? *reply : local;
  if (HRESULT hr = backend.call(kOrqFrameRegisterAllocation, args, &buffer->surface, sizeof buffer->surface,
                                &answer, nullptr, 0);
      FAILED(hr))
    return hr;
  // The start may move only as far as the guard reaches. With a guard of 0x10000 and a shift of
  // 0x3000, the usable bytes end 0x3000 into the guard; without a guard only a shift of zero
  // passes.
  const std::uint64_t guard = buffer->surface.size - buffer->usableSize;
  if (answer.words[0] == 0 || answer.words[1] == 0 || answer.words[1] % kOrqSliceBytes != 0 ||
      answer.words[2] > kOrqMaxStartShift || answer.words[2] > guard)
    return DXGI_ERROR_DEVICE_REMOVED;
  buffer->registration = answer.words[0];
  buffer->startShift = std::uint32_t(answer.words[2]);
  // Unlocking goes by allocation handle, not by address, so moving cpu does not disturb the
  // release.
  buffer->cpu += buffer->startShift;
  return S_OK;
}

HRESULT OrqD3DPoolClient::prepareAligned(OrqD3DBackend& backend, std::uint64_t deviceValue,
                                         OrqD3DSharedBuffer* buffer, OrqD3DReply* reply,
                                         bool gpuVisibleArenas) {
  return registerArena(backend, deviceValue, buffer,
                       gpuVisibleArenas ? kOrqRegisterGpuVisibleArena : kOrqRegisterArena, reply);
}

// Registers a slice by its place in the surface: offset 0x20000 in an arena shifted by 0x3000 is
// sent as 0x23000. For an allocation without an arena the position, length and registration are
// all zero.
HRESULT OrqD3DPoolClient::importBuffer(OrqD3DBackend& backend, std::uint64_t deviceValue, std::uint64_t kind,
                                       OrqD3DSharedBuffer* buffer, OrqD3DReply* reply) {
  const std::uint64_t args[8] = {deviceValue,
                                 kind,
                                 std::uint64_t(buffer->offset) + buffer->startShift,
                                 buffer->sliceSize,
                                 buffer->registration,
                                 0,
                                 0,
                                 0};
  return backend.call(kOrqFrameRegisterAllocation, args, &buffer->surface, sizeof buffer->surface, reply,
                      nullptr, 0);
}

// Serves small requests from arenas and larger ones from allocations of their own. Memory for
// calls is not cleared, so callers must not expect zeros in it. Passing a registrar makes new
// arenas registered ones and gives allocations a guard.
HRESULT OrqD3DPoolClient::allocateSliced(std::uint64_t size, OrqD3DSharedBuffer* buffer,
                                         std::uint64_t channel, std::uint64_t nonce, bool callSlice,
                                         OrqD3DBackend* registrar, std::uint64_t deviceValue,
                                         bool gpuVisibleArenas, bool isolated) {
  if (!buffer) return E_INVALIDARG;
  const std::uint64_t limit = callSlice ? kOrqCallSliceLimit : kOrqSlicedLimit;
  if (size == 0 || size > limit) {
    if (callSlice && size != 0 && callFrames_.take(size, *buffer)) return S_OK;
    return allocate(size, buffer, channel, nonce, registrar != nullptr, 0, nullptr, isolated);
  }
  const std::uint32_t list = listFor(size, callSlice, registrar != nullptr, isolated);
  if (claimShared(list, std::uint32_t(size), buffer)) {
    // Other users may have left data in the slice. Clearing can wait until the lock is gone,
    // because the busy bits already make the slice ours.
    if (!callSlice) std::memset(buffer->cpu, 0, buffer->sliceSize);
    return S_OK;
  }

  std::unique_lock lock(lock_);
  for (;;) {
    for (OrqD3DPoolArena* arena = heads_[list]; arena; arena = arena->next) {
      if (claim(arena, std::uint32_t(size), buffer)) {
        lock.unlock();
        if (!callSlice) std::memset(buffer->cpu, 0, buffer->sliceSize);
        return S_OK;
      }
    }
    if (!growing_[list]) break;
    // One thread grows a list at a time. Every waiter wakes when any list has finished, so the
    // loop searches again and checks its own list's flag before deciding to grow.
    grown_.wait(lock);
  }

  // Small requests and call slices keep the minimum. Otherwise the size doubles until the request
  // fits, then rises to twice the largest arena in use. If the minimum were 2 MiB, a 5 MiB request
  // would get 8 MiB, or 16 MiB beside a busy arena of 8 MiB.
  std::uint64_t arenaBytes = kOrqMinArenaBytes;
  if (size > kOrqSmallRequestLimit && list != 1) {
    while (arenaBytes < size) arenaBytes <<= 1;
    for (OrqD3DPoolArena* arena = heads_[list]; arena; arena = arena->next)
      if (!arena->retiring && !arenaIdle(arena))
        arenaBytes = std::max(arenaBytes, arena->buffer.usableSize * 2);
    // The cap cannot cut below the request, as sizes above the same limit were sent to allocate
    // earlier.
    arenaBytes = std::min(arenaBytes, kOrqSlicedLimit);
  }
  // The flag is set before the lock is dropped, which holds back other growers while the kernel
  // and host calls run. Claims and releases go on meanwhile.
  growing_[list] = 1;
  lock.unlock();

  HRESULT hr = S_OK;
  auto* arena = new (std::nothrow) OrqD3DPoolArena{};
  if (!arena) hr = E_OUTOFMEMORY;
  bool allocated = false;
  if (SUCCEEDED(hr)) {
    hr = allocate(arenaBytes, &arena->buffer, channel, nonce, registrar != nullptr, 0, nullptr, isolated);
    allocated = SUCCEEDED(hr);
  }
  if (SUCCEEDED(hr) && registrar)
    hr = registerArena(*registrar, deviceValue, &arena->buffer,
                       gpuVisibleArenas ? kOrqRegisterGpuVisibleArena : kOrqRegisterArena, nullptr);

  lock.lock();
  // Cleared on failure too, or the waiters would sleep for good. They resume only once this thread
  // unlocks, and by then a successful arena is in the list.
  growing_[list] = 0;
  grown_.notify_all();
  if (SUCCEEDED(hr)) {
    arena->list = list;
    // Claimed before the arena is listed, so no other thread can take the slices it was made for.
    if (claim(arena, std::uint32_t(size), buffer)) {
      arena->next = heads_[list];
      heads_[list] = arena;
      lock.unlock();
      if (!callSlice) std::memset(buffer->cpu, 0, buffer->sliceSize);
      return S_OK;
    }
  }
  lock.unlock();
  if (arena) {
    if (allocated && arena->buffer.registration && registrar &&
        FAILED(sendRetire(*registrar, arena->buffer.registration)))
      hr = DXGI_ERROR_DEVICE_REMOVED;
    if (allocated) releaseKernel(&arena->buffer);
    delete arena;
  }
  // Running out of memory for an arena, or finding no fit in it, still leaves room for an attempt
  // at just the requested size.
  if (FAILED(hr) && hr != E_OUTOFMEMORY) return hr;
  return allocate(size, buffer, channel, nonce, registrar != nullptr, 0, nullptr, isolated);
}

// The slice's own error comes first; the outcome of retiring its arena shows only when the slice
// went back properly.
HRESULT OrqD3DPoolClient::release(OrqD3DSharedBuffer* buffer, bool clean, OrqD3DBackend* backend,
                                  std::uint64_t* freedBytes) {
  HRESULT retirement = S_OK;
  HRESULT hr = releaseSlice(buffer, clean, backend, freedBytes, retirement);
  return FAILED(hr) ? hr : retirement;
}

// retirement is reported apart from the result, so a caller can tell a slice that was not returned
// from an arena that could not be retired. On success the descriptor is zeroed, even if the
// retirement fails.
HRESULT OrqD3DPoolClient::releaseSlice(OrqD3DSharedBuffer* buffer, bool clean, OrqD3DBackend* backend,
                                       std::uint64_t* freedBytes, HRESULT& retirement) {
  retirement = S_OK;
  if (!buffer) return E_INVALIDARG;
  OrqD3DPoolArena* arena = buffer->arena;
  if (!arena) return releaseKernel(buffer);
  if (!clean) {
    // The host may still touch the slice: it stays busy until the arena goes.
    std::memset(buffer, 0, sizeof *buffer);
    return S_OK;
  }
  const std::uint64_t offset = buffer->offset, length = buffer->sliceSize;
  const std::uint64_t slices = arenaSlices(arena);
  // The descriptor comes from the caller, so its range is checked against the arena before any bit
  // is touched.
  if (length < kOrqSliceBytes || offset % kOrqSliceBytes || length % kOrqSliceBytes ||
      offset / kOrqSliceBytes >= slices || offset + length > slices * kOrqSliceBytes)
    return E_UNEXPECTED;
  const std::uint32_t first = std::uint32_t(offset / kOrqSliceBytes),
                      count = std::uint32_t(length / kOrqSliceBytes);
  bool fellIdle = false;
  if (!returnSlices(arena, first, count, fellIdle)) return E_UNEXPECTED;
  std::memset(buffer, 0, sizeof *buffer);
  // fellIdle is only a hint taken under a lock that is gone by now; markRetiring decides again
  // under the exclusive lock.
  if (fellIdle && markRetiring(arena))
    retirement = backend ? retireEmptyArena(*backend, arena, freedBytes) : DXGI_ERROR_DEVICE_REMOVED;
  return S_OK;
}

// Returns either all the slices or none: if one of them is already free, nothing changes and the
// result is false.
bool OrqD3DPoolClient::returnSlices(OrqD3DPoolArena* arena, std::uint32_t first, std::uint32_t count,
                                    bool& fellIdle) {
  // Only an arena whose list holds another can be retired; the list's shape
  // changes under the exclusive lock alone, so either lock may read it.
  auto hasCompany = [&] { return heads_[arena->list] != arena || arena->next; };
  std::uint64_t mask = 0;
  if (sliceMask(first, count, mask)) {
    std::shared_lock lock(lock_);
    std::atomic<std::uint64_t>& word = arena->busy[first / 64];
    std::uint64_t bits = word.load(std::memory_order_relaxed);
    do {
      // A failed exchange reloads bits, so the test is repeated on each round and a slice returned
      // twice is caught.
      if ((bits & mask) != mask) return false;
    } while (!word.compare_exchange_weak(bits, bits & ~mask, std::memory_order_acq_rel,
                                         std::memory_order_relaxed));
    // After the exchange bits still holds the old word. If other slices in it are busy, the arena
    // cannot be idle and the full scan is skipped. The shared lock, still held, keeps the arena
    // from being unlinked and deleted meanwhile.
    fellIdle = (bits & ~mask) == 0 && hasCompany() && arenaIdle(arena);
    return true;
  }
  // A run across words cannot be cleared in one atomic step, so the exclusive lock covers both the
  // check and the clearing.
  std::unique_lock lock(lock_);
  for (std::uint32_t i = first; i < first + count; ++i)
    if (!sliceBusy(arena, i)) return false;
  setSlices(arena, first, count, false);
  fellIdle = hasCompany() && arenaIdle(arena);
  return true;
}

// Picks the one thread that retires the arena. One idle arena stays as a spare: with A and B both
// idle A goes, but with B busy A stays, which avoids freeing and creating arenas in turn.
bool OrqD3DPoolClient::markRetiring(OrqD3DPoolArena* arena) {
  std::unique_lock lock(lock_);
  // Between the return of its last slice and this lock another thread may
  // have claimed in the arena, or retired it: only a listed, idle arena
  // beside another idle one goes.
  OrqD3DPoolArena* listed = nullptr;
  bool otherIdle = false;
  for (std::uint32_t list = 0; list < kOrqArenaLists && !listed; ++list)
    for (OrqD3DPoolArena* a = heads_[list]; a; a = a->next)
      if (a == arena) listed = a;
  // Another thread may have deleted the arena already. The pointer is therefore only compared
  // until it is found in a list, and read after that.
  if (!listed || listed->retiring || !arenaIdle(listed)) return false;
  for (OrqD3DPoolArena* other = heads_[listed->list]; other; other = other->next)
    if (other != listed && !other->retiring && arenaIdle(other)) otherIdle = true;
  if (otherIdle) listed->retiring = 1;
  return otherIdle;
}

// Parked buffers are exactly one slice long, so a larger request must not take one. The old bytes
// are still in it.
bool OrqD3DPoolClient::takeParkedCallSlice(std::uint64_t size, OrqD3DSharedBuffer& buffer) {
  return size != 0 && size <= kOrqSliceBytes && parkedCalls_.take(buffer);
}

// Tries the cheap ways first: whole allocations go to the cache, single slices to the thread's
// parking place, and the rest through releaseSlice.
HRESULT OrqD3DPoolClient::releaseCallSlice(OrqD3DSharedBuffer* buffer, bool clean, OrqD3DBackend* backend,
                                           HRESULT& retirement, bool mayPark) {
  retirement = S_OK;
  if (!buffer) return E_INVALIDARG;
  // A slice the host may still write, or one of a lost connection, is never
  // handed to another call.
  const bool reusable = clean && backend && !backend->isLost();
  OrqD3DSharedBuffer evicted{};
  if (!buffer->arena && reusable && callFrames_.keep(*buffer, evicted)) {
    std::memset(buffer, 0, sizeof *buffer);
    // The kept buffer may have pushed out a smaller one, which now has to be released here.
    return evicted.cpu ? releaseKernel(&evicted) : S_OK;
  }
  // The busy test refuses a slice that was already returned, which could otherwise end up with two
  // calls. A parked slice keeps its bit set, so no claim finds it and its arena cannot fall idle.
  if (OrqD3DPoolArena* arena = buffer->arena;
      mayPark && arena && reusable && buffer->sliceSize == kOrqSliceBytes &&
      buffer->offset % kOrqSliceBytes == 0 && buffer->offset / kOrqSliceBytes < arenaSlices(arena) &&
      sliceBusy(arena, buffer->offset / kOrqSliceBytes) && parkedCalls_.park(*buffer)) {
    std::memset(buffer, 0, sizeof *buffer);
    return S_OK;
  }
  return releaseSlice(buffer, clean, backend, nullptr, retirement);
}

// Empties the cache one idle entry at a time. Entries another thread holds at that moment are
// passed over.
void OrqD3DPoolClient::dropCallFrames(std::uint64_t* freedBytes) {
  OrqD3DSharedBuffer buffer;
  while (callFrames_.take(0, buffer)) {
    // Read first, as releaseKernel zeroes the buffer.
    const std::uint64_t bytes = buffer.surface.size;
    if (SUCCEEDED(releaseKernel(&buffer)) && freedBytes) *freedBytes += bytes;
  }
}

// The arena must already be marked retiring, so that no slices are claimed in it. The host is told
// first; if that fails, the arena stays listed and marked, takes no more claims, and its memory
// waits for the destructor.
HRESULT OrqD3DPoolClient::retireEmptyArena(OrqD3DBackend& backend, OrqD3DPoolArena* arena,
                                           std::uint64_t* freedBytes) {
  if (arena->buffer.registration)
    if (HRESULT hr = sendRetire(backend, arena->buffer.registration); FAILED(hr)) return hr;
  {
    // The exclusive lock waits for threads still walking the list under the shared one, so the
    // arena can be deleted afterwards.
    std::unique_lock lock(lock_);
    for (OrqD3DPoolArena** link = &heads_[arena->list]; *link; link = &(*link)->next) {
      if (*link == arena) {
        *link = arena->next;
        break;
      }
    }
  }
  destroyArena(arena, freedBytes);
  return S_OK;
}

// Call only once the arena is out of its list. Bytes count towards the total, guard included, only
// if the kernel release succeeded.
void OrqD3DPoolClient::destroyArena(OrqD3DPoolArena* arena, std::uint64_t* freedBytes) {
  const std::uint64_t bytes = arena->buffer.surface.size;
  if (SUCCEEDED(releaseKernel(&arena->buffer)) && freedBytes) *freedBytes += bytes;
  delete arena;
}

// Retires at most one idle arena in each list and stops at the first failure, with freedBytes
// holding what was freed until then. Unlike markRetiring it keeps no spare, so a list may end up
// empty.
HRESULT OrqD3DPoolClient::reclaimIdleArenas(OrqD3DBackend& backend, std::uint64_t& freedBytes) {
  // Kept call allocations are idle memory too; they go first, as they need no host call.
  dropCallFrames(&freedBytes);
  for (std::uint32_t list = 0; list < kOrqArenaLists; ++list) {
    if (list == 1) continue;  // call slices keep their arenas
    OrqD3DPoolArena* victim = nullptr;
    {
      std::unique_lock lock(lock_);
      for (OrqD3DPoolArena* arena = heads_[list]; arena && !victim; arena = arena->next)
        if (!arena->retiring && arenaIdle(arena)) victim = arena;
      // Marked under the lock, which must then be dropped: retireEmptyArena calls the host and
      // takes the same lock itself.
      if (victim) victim->retiring = 1;
    }
    if (victim)
      if (HRESULT hr = retireEmptyArena(backend, victim, &freedBytes); FAILED(hr)) return hr;
  }
  return S_OK;
}

// Also accepts a half-built buffer, skipping the steps whose fields are zero. Destruction is tried
// even if the unlock fails, and the first error is returned. The buffer is zeroed in either case,
// so a second call does nothing.
HRESULT OrqD3DPoolClient::releaseKernel(OrqD3DSharedBuffer* buffer) {
  HRESULT result = S_OK;
  if (buffer->cpu) {
    if (std::int32_t status = orq::kernel::unlock(device_, buffer->allocation); status != 0)
      result = orqKernelStatusToHresult(status);
  }
  if (buffer->resource || buffer->allocation) {
    if (std::int32_t status = orq::kernel::destroyAllocation(device_, buffer->resource, buffer->allocation);
        status != 0 && SUCCEEDED(result))
      result = orqKernelStatusToHresult(status);
  }
  std::memset(buffer, 0, sizeof *buffer);
  return result;
}

// Backend operations on shared memory.

HRESULT OrqD3DBackend::createSharedAllocation(std::uint64_t deviceValue, std::uint64_t size,
                                              std::uint64_t kind, OrqD3DSharedBuffer* buffer,
                                              OrqD3DReply* reply, bool gpuVisible, bool gpuVisibleArenas,
                                              bool dedicated, bool isolated) {
  // A dedicated allocation needs a device value, an isolated one must be visible to the GPU, and
  // both exist for kind 4 only.
  if ((kind != 2 && kind != 3 && kind != 4) || !buffer || !reply ||
      (dedicated && (!deviceValue || kind != 4)) || (isolated && (!gpuVisible || kind != 4)))
    return E_INVALIDARG;
  std::memset(reply, 0, sizeof *reply);
  if (connectionStatus() != S_OK) return deviceLoss(DXGI_ERROR_DEVICE_REMOVED);
  OrqD3DPoolClient* pool = nullptr;
  if (HRESULT hr = poolClient(pool); FAILED(hr)) return deviceLoss(hr);
  const std::uint64_t ch = channel(), n = nonce();

  if (dedicated) {
    bool refused = false;
    HRESULT hr = pool->allocate(size, buffer, ch, n, false, deviceValue, &refused, isolated);
    if (SUCCEEDED(hr)) {
      const std::uint64_t args[8] = {deviceValue, kOrqRegisterKind,      0, buffer->usableSize,
                                     0,           kOrqRegisterDedicated, 0, 0};
      hr = call(kOrqFrameRegisterAllocation, args, &buffer->surface, sizeof buffer->surface, reply, nullptr,
                0);
      if (FAILED(hr)) pool->release(buffer, connectionStatus() == S_OK, this, nullptr);
      return deviceLoss(hr);
    }
    // Only a refusal the host marked as one falls through to the sliced path; other errors end
    // here.
    if (!refused) return deviceLoss(hr);
  }

  // Without a registrar the pool uses unregistered arenas, and the host learns of the slice
  // through importBuffer alone.
  OrqD3DBackend* registrar = kind == 4 && gpuVisible ? this : nullptr;
  HRESULT hr =
      pool->allocateSliced(size, buffer, ch, n, false, registrar, deviceValue, gpuVisibleArenas, isolated);
  if (hr == E_OUTOFMEMORY) {
    std::uint64_t freed = 0;
    trimSharedBufferArenas(freed);
    // Trying again makes sense only if trimming gave something back, and it happens once.
    if (freed == 0) return deviceLoss(E_OUTOFMEMORY);
    hr = pool->allocateSliced(size, buffer, ch, n, false, registrar, deviceValue, gpuVisibleArenas, isolated);
  }
  if (FAILED(hr)) return deviceLoss(hr);

  // An allocation outside the arenas has no registration yet, so it gets its own here. A slice is
  // imported under the registration of its arena.
  if (!buffer->arena && registrar)
    hr = pool->prepareAligned(*this, deviceValue, buffer, reply, false);
  else
    hr = pool->importBuffer(*this, deviceValue, kind, buffer, reply);
  // If the connection failed during the call, the host may have seen the slice, so it is released
  // as not clean and stays busy.
  if (FAILED(hr)) pool->release(buffer, connectionStatus() == S_OK, this, nullptr);
  return deviceLoss(hr);
}

// The caller's word that the buffer is clean counts only while the connection stands.
HRESULT OrqD3DBackend::freeSharedBuffer(OrqD3DSharedBuffer* buffer, bool clean, std::uint64_t* freedBytes) {
  if (!buffer) return E_INVALIDARG;
  OrqD3DPoolClient* pool = pool_.load(std::memory_order_acquire);
  if (!pool) return E_UNEXPECTED;
  return deviceLoss(pool->release(buffer, clean && connectionStatus() == S_OK, this, freedBytes));
}

HRESULT OrqD3DBackend::importSharedAligned(std::uint64_t deviceValue, OrqD3DSharedBuffer* buffer,
                                           OrqD3DReply* reply) {
  // Registration may move the start of the buffer, so at least 0x10000 bytes must lie beyond the
  // usable size.
  if (!deviceValue || !buffer || !reply || !buffer->cpu || buffer->usableSize == 0 ||
      buffer->surface.size < buffer->usableSize || buffer->surface.size - buffer->usableSize < 0x10000)
    return E_INVALIDARG;
  OrqD3DPoolClient* pool = nullptr;
  if (HRESULT hr = poolClient(pool); FAILED(hr)) return deviceLoss(hr);
  return deviceLoss(pool->prepareAligned(*this, deviceValue, buffer, reply, false));
}

HRESULT OrqD3DBackend::reserveSurface(OrqStandardSurface* surface) {
  OrqD3DPoolClient* pool = nullptr;
  if (HRESULT hr = poolClient(pool); FAILED(hr)) return deviceLoss(hr);
  return deviceLoss(pool->admit(surface, channel(), nonce(), false, 0, nullptr));
}

HRESULT OrqD3DBackend::cancelSurface(const OrqStandardSurface& surface) {
  OrqD3DPoolClient* pool = nullptr;
  if (HRESULT hr = poolClient(pool); FAILED(hr)) return hr;
  // admit takes a surface it may change, so it works on a copy of the caller's.
  OrqStandardSurface copy = surface;
  return pool->admit(&copy, channel(), nonce(), true, 0, nullptr);
}

HRESULT OrqD3DBackend::importNativeHeap(const OrqStandardSurface& surface, std::uint64_t& heap) {
  // Cleared here as well, so heap is zero even when no pool client can be had.
  heap = 0;
  OrqD3DPoolClient* pool = nullptr;
  if (HRESULT hr = poolClient(pool); FAILED(hr)) return deviceLoss(hr);
  return deviceLoss(pool->importNativeHeap(surface, channel(), nonce(), heap));
}

HRESULT OrqD3DBackend::trimSharedBufferArenas(std::uint64_t& freedBytes) {
  freedBytes = 0;
  OrqD3DPoolClient* pool = pool_.load(std::memory_order_acquire);
  // Without a pool nothing was allocated here, so there is nothing to trim and that counts as
  // success.
  if (!pool) return S_OK;
  return deviceLoss(pool->reclaimIdleArenas(*this, freedBytes));
}
