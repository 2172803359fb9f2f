// The RPC connection: binding, one synchronous call through a shared slice,
// device loss and the retirement of a lost client.
#include "driver/transport/backend.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <new>

#include "driver/transport/kernel-calls.h"

// Carries one synchronous request at a time per calling thread to the host through a shared memory
// slice and a small control record passed by a kernel escape. open draws a nonce, binds it to a
// channel and must succeed before checkedCall will send. Each call then takes a slice from the
// lazily created pool, a number from this process-wide counter, and checks that the answer echoes
// channel, nonce and sequence. An answer that fails those checks sets the loss flag, which later
// calls test first. deviceLoss turns that flag into a single retirement of the client over a
// temporary connection.
std::atomic<std::uint64_t> orqNextRpcSequence{1};

namespace {

// The cast from unsigned keeps the top bit, so these are negative as int32 and compare equal to
// the signed status the kernel call returns.
constexpr std::int32_t kStatusNoMemory = std::int32_t(0xC0000017u);
constexpr std::int32_t kStatusInsufficientResources = std::int32_t(0xC000009Au);
constexpr std::int32_t kStatusNoVideoMemory = std::int32_t(0xC01E0100u);
constexpr std::int32_t kStatusDeviceRemoved = std::int32_t(0xC00002B6u);

bool isLossResult(HRESULT hr) {
  return hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET ||
         hr == kOrqStatusDeviceRemovedResult;
}

// Owns the slice of one call and hands it back to the pool on every exit.
// Only a slice the pool refuses to take back marks the connection lost; an
// idle arena that could not be retired on the way is not a lost connection.
// A clean slice of a call that ran beside other calls is parked for a
// later call rather than returned: threads calling at once then stop
// meeting in the pool. A call on its own returns its slice, so the pool of
// a caller on one thread stays as the calls found it.
struct FrameOwner {
  OrqD3DBackend* backend;
  OrqD3DPoolClient* pool;
  // Meaningful only once held is set; the destructor leaves it alone before that.
  OrqD3DSharedBuffer slice{};
  // Stays false on every exit where the host may still be using the slice or its answer was not
  // understood.
  bool clean = false;
  bool held = false;
  bool mayPark = false;
  ~FrameOwner() {
    if (!held) return;
    HRESULT retirement = S_OK;
    if (FAILED(pool->releaseCallSlice(&slice, clean, backend, retirement, mayPark))) backend->markLost();
  }
};

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from the bytes it has. A nonce of 0 is refused because the destructor and retireOnce
// read 0 as having no client to drop.
HRESULT drawNonce(std::uint64_t& nonce) {
  auto* bytes = reinterpret_cast<unsigned char*>(&nonce);
  std::size_t have = 0;
  while (have < sizeof nonce) {
    ssize_t got = getrandom(bytes + have, sizeof nonce - have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return E_FAIL;
    have += std::size_t(got);
  }
  return nonce == 0 ? E_FAIL : S_OK;
}

}  // namespace

// The named codes are matched first, since the general rule would hide them. Any other negative
// status gets bit 28 set, the usual HRESULT form of an NTSTATUS: 0xC0000022 becomes 0xD0000022.
HRESULT orqKernelStatusToHresult(std::int32_t status) {
  if (status == kStatusNoMemory || status == kStatusInsufficientResources || status == kStatusNoVideoMemory)
    return E_OUTOFMEMORY;
  if (status == kStatusDeviceRemoved) return DXGI_ERROR_DEVICE_REMOVED;
  if (status < 0) return HRESULT(std::uint32_t(status) | 0x10000000u);
  // A positive status (STATUS_TIMEOUT from EAGAIN, for one) means the host
  // never answered: the control record holds no reply.
  if (status > 0) return DXGI_ERROR_DEVICE_REMOVED;
  return S_OK;
}

OrqD3DBackend::~OrqD3DBackend() {
  if (isOpen() && nonce() != 0 && !isRetired()) {
    if (!isLost()) {
      const std::uint64_t args[8] = {};
      OrqD3DReply reply;
      HRESULT hr = call(kOrqFrameDropClient, args, nullptr, 0, &reply, nullptr, 0);
      // call may already have retired the client through deviceLoss, which is why isRetired is
      // asked again before a retirement over a temporary connection.
      if (FAILED(hr) && !isRetired()) retireLostClient();
    } else {
      retireLostClient();
    }
  }
  close();
}

// lost_ and retired_ keep their values here; only a successful open clears them.
void OrqD3DBackend::resetState() {
  state_.store(0, std::memory_order_release);
  channel_.store(0, std::memory_order_release);
  nonce_.store(0, std::memory_order_release);
  boundNonce_.store(0, std::memory_order_release);
}

// The pointer is emptied before the delete, so a second close deletes null, which does nothing.
// Calls hold the raw pool pointer without a reference, so none may be running at this point.
void OrqD3DBackend::deletePool() {
  delete pool_.exchange(nullptr, std::memory_order_acq_rel);
}

void OrqD3DBackend::close() {
  resetState();
  deletePool();
}

HRESULT OrqD3DBackend::open() {
  if (isOpen()) return isLost() ? DXGI_ERROR_DEVICE_REMOVED : S_OK;
  close();
  std::uint64_t nonce = 0;
  if (HRESULT hr = drawNonce(nonce); FAILED(hr)) return hr;
  // Must precede the bind, which reads the nonce from this member rather than from an argument.
  nonce_.store(nonce, std::memory_order_release);
  std::uint64_t channel = 0;
  std::uint32_t features = 0;
  if (HRESULT hr = bindRpcChannel(channel, features); FAILED(hr)) {
    close();
    return hr;
  }
  state_.store(1, std::memory_order_release);
  // All required bits have to be present; one missing bit closes the connection again, which also
  // undoes the open state set just above.
  if ((features & kOrqRequiredFeatures) != kOrqRequiredFeatures) {
    close();
    return DXGI_ERROR_UNSUPPORTED;
  }
  features_ = features;
  channel_.store(channel, std::memory_order_release);
  lost_.store(0, std::memory_order_release);
  retired_.store(0, std::memory_order_release);
  return S_OK;
}

// The pool is created on first use. The first load spares later calls the lock; the second, under
// the lock, finds a pool that another thread finished while this one waited. A pool is published
// only after its own open succeeded, and a failure is not remembered, so the next call tries
// again.
HRESULT OrqD3DBackend::poolClient(OrqD3DPoolClient*& client) {
  client = pool_.load(std::memory_order_acquire);
  if (client) return S_OK;
  std::unique_lock lock(poolLock_);
  client = pool_.load(std::memory_order_acquire);
  if (client) return S_OK;
  auto* created = new (std::nothrow) OrqD3DPoolClient();
  if (!created) return E_OUTOFMEMORY;
  if (HRESULT hr = created->open(); FAILED(hr)) {
    delete created;
    return hr;
  }
  pool_.store(created, std::memory_order_seq_cst);
  client = created;
  return S_OK;
}

// Sends the current nonce with sequence 0 and reads the reply from the same record, which the
// kernel call overwrites. It does not store the channel: open adopts it, while rpcPieces only
// compares it with the one it has. Success records the nonce in boundNonce_, so later calls under
// that nonce skip the bind.
HRESULT OrqD3DBackend::bindRpcChannel(std::uint64_t& channel, std::uint32_t& features) {
  channel = 0;
  features = 0;
  std::unique_lock lock(bindLock_);
  OrqD3DPoolClient* pool = nullptr;
  if (HRESULT hr = poolClient(pool); FAILED(hr)) return hr;
  const std::uint64_t nonce = nonce_.load(std::memory_order_acquire);
  auto record = orqControlRecord<OrqD3DControlRecord>(kOrqControlBind, 0, nonce);
  const std::int32_t status = orq::kernel::escape(pool->adapter(), pool->device(), &record, sizeof record);
  // A positive status (STATUS_TIMEOUT from EAGAIN) means the host never
  // answered: the record is no reply, and a bind marks nothing lost.
  if (status > 0) return E_UNEXPECTED;
  if (status != 0) return orqKernelStatusToHresult(status);
  if (!orqMagicIs(record.magic, kOrqControlMagic) || record.version != kOrqControlVersion ||
      record.operation != kOrqControlReply || record.nonce != nonce || record.sequence != 0 ||
      record.reserved44 != 0)
    return E_UNEXPECTED;
  // A refusal by the host is passed on unchanged, before the channel and feature words are
  // examined.
  if (record.status < 0) return record.status;
  // The low half of word56 carries the feature bits, among them the required marker, and the high
  // half must be zero, so the narrowing below loses nothing.
  if (record.channel == 0 || record.word48 != orqMagicWord(kOrqFrameMagic) ||
      (record.word56 & kOrqFeatureMarker) == 0 || (record.word56 >> 32) != 0)
    return DXGI_ERROR_UNSUPPORTED;
  channel = record.channel;
  features = std::uint32_t(record.word56);
  boundNonce_.store(nonce, std::memory_order_release);
  return S_OK;
}

namespace {

// The total length of a gathered request; false when a piece is missing or
// the request is longer than one call may carry.
bool gatheredLength(const OrqD3DRequestPiece* pieces, std::size_t count, std::uint32_t& length) {
  // Summed in 64 bits and checked after each piece: two pieces of 0x80000000 bytes make
  // 0x100000000, which a 32-bit sum would turn into 0 and let through.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // A null piece of length 0 is allowed; that is how a call without a request arrives.
    if (!pieces[i].data && pieces[i].length) return false;
    total += pieces[i].length;
    if (total > kOrqMaxCallBytes) return false;
  }
  length = std::uint32_t(total);
  return true;
}

}  // namespace

// Checks the request itself because rpcPieces takes the length and the pieces on trust. Unlike
// checkedCall it neither asks whether the connection is open nor clears the reply.
HRESULT OrqD3DBackend::rpcChannel(std::uint32_t operation, const std::uint64_t (&args)[8],
                                  const void* request, std::uint32_t requestLength, OrqD3DReply* reply,
                                  void* payload, std::uint32_t payloadCapacity) {
  if (isLost()) return DXGI_ERROR_DEVICE_REMOVED;
  if (requestLength > kOrqMaxCallBytes || (!request && requestLength)) return E_INVALIDARG;
  const OrqD3DRequestPiece piece{request, requestLength};
  return rpcPieces(operation, args, &piece, 1, requestLength, reply, payload, payloadCapacity);
}

// requestLength must be the sum of the piece lengths, since it sizes the slice the pieces are
// copied into. The reply is written only when the whole exchange checks out; on every earlier
// return it is left as it was.
HRESULT OrqD3DBackend::rpcPieces(std::uint32_t operation, const std::uint64_t (&args)[8],
                                 const OrqD3DRequestPiece* pieces, std::size_t count,
                                 std::uint32_t requestLength, OrqD3DReply* reply, void* payload,
                                 std::uint32_t payloadCapacity) {
  if (isLost()) return DXGI_ERROR_DEVICE_REMOVED;
  if (payloadCapacity > kOrqMaxCallBytes || !reply || (!payload && payloadCapacity)) return E_INVALIDARG;

  const std::uint64_t nonce = nonce_.load(std::memory_order_acquire);
  const std::uint64_t channel = channel_.load(std::memory_order_acquire);
  // Normally equal after open. They differ when retireLostClient has put another nonce into a
  // temporary connection; the bind then has to yield the same channel, or the call would go to a
  // different one.
  if (boundNonce_.load(std::memory_order_acquire) != nonce) {
    std::uint64_t bound = 0;
    std::uint32_t features = 0;
    if (HRESULT hr = bindRpcChannel(bound, features); FAILED(hr)) return hr;
    if (bound != channel) return DXGI_ERROR_DEVICE_REMOVED;
  }

  OrqD3DPoolClient* pool = nullptr;
  if (HRESULT hr = poolClient(pool); FAILED(hr)) return hr;
  // Request and reply payload use the same place in the slice, one after the other, so the larger
  // of the two decides. A request of 10000 bytes with room for a 300-byte reply asks for 14096
  // bytes.
  const std::uint32_t sliceBytes = (requestLength > payloadCapacity ? requestLength : payloadCapacity) + 4096;
  FrameOwner frame{this, pool};
  if (!pool->takeParkedCallSlice(sliceBytes, frame.slice))
    if (HRESULT hr =
            pool->allocateSliced(sliceBytes, &frame.slice, channel, nonce, true, nullptr, 0, false, false);
        FAILED(hr))
      return hr;
  // Set only now, so that a failed allocation does not hand an empty slice back to the pool.
  frame.held = true;

  std::uint64_t sequence = orqNextRpcSequence.load(std::memory_order_relaxed);
  // A compare-exchange loop rather than a plain increment, because 0 must stay put once reached.
  // The call that takes 0xFFFFFFFFFFFFFFFF leaves 0 behind, and every later call in the process
  // sees 0 and is refused instead of reusing numbers.
  for (;;) {
    if (sequence == 0) {
      // Nothing was sent yet, so the host has no claim on the slice.
      frame.clean = true;
      markLost();
      return DXGI_ERROR_DEVICE_REMOVED;
    }
    if (orqNextRpcSequence.compare_exchange_weak(sequence, sequence + 1, std::memory_order_relaxed)) break;
  }

  OrqD3DFrameHeader header{};
  std::memcpy(header.magic, kOrqFrameMagic, 8);
  header.channel = header.channelCopy = channel;
  header.nonce = header.nonceCopy = nonce;
  header.sequence = header.sequenceCopy = sequence;
  header.version = kOrqFrameVersion;
  header.sliceSize = sliceBytes;
  header.requestLength = header.requestLengthCopy = requestLength;
  header.replyCapacity = payloadCapacity;
  header.operation = operation;
  std::memcpy(header.args, args, sizeof header.args);
  std::uint8_t* base = frame.slice.cpu;
  std::memcpy(base, &header, sizeof header);
  std::uint8_t* to = base + kOrqFramePayloadOffset;
  for (std::size_t i = 0; i < count; ++i) {
    // Empty pieces are skipped because their data may be null, which memcpy does not permit even
    // for zero bytes.
    if (pieces[i].length) std::memcpy(to, pieces[i].data, pieces[i].length);
    to += pieces[i].length;
  }
  // Keeps the writes of the frame ahead of the kernel call that tells the host to read it.
  std::atomic_thread_fence(std::memory_order_seq_cst);

  auto record = orqControlRecord<OrqD3DControlRecord>(kOrqControlCall, channel, nonce);
  record.sequence = sequence;
  // Slot in the low half, object id in the high half: slot 3 and object 5 give 0x0000000500000003.
  // word56 packs the size and the offset within the arena in the same way.
  record.word48 = std::uint64_t(frame.slice.surface.slot) |
                  (std::uint64_t(std::uint32_t(frame.slice.surface.objectId)) << 32);
  record.word56 = std::uint64_t(sliceBytes) | (std::uint64_t(frame.slice.offset) << 32);
  const std::int32_t status = orq::kernel::escape(pool->adapter(), pool->device(), &record, sizeof record);
  // Positive statuses count as well. The slice stays unclean, since nothing shows whether the host
  // is done with it.
  if (status != 0) {
    markLost();
    return orqKernelStatusToHresult(status);
  }
  if (!orqMagicIs(record.magic, kOrqControlMagic) || record.version != kOrqControlVersion ||
      record.operation != kOrqControlReply || record.nonce != nonce || record.sequence != sequence ||
      record.channel != channel || record.reserved44 != 0) {
    markLost();
    return DXGI_ERROR_DEVICE_REMOVED;
  }
  if (record.status < 0) {
    // This pair of words marks a refusal that leaves the connection usable and the slice free for
    // reuse. Any other pair with a negative status costs the connection.
    if (record.word48 == 0 && record.word56 == 1) {
      frame.clean = true;
    } else {
      markLost();
    }
    return record.status;
  }
  if (record.word48 != 0 || record.word56 != 0) {
    markLost();
    return DXGI_ERROR_DEVICE_REMOVED;
  }

  std::atomic_thread_fence(std::memory_order_seq_cst);
  OrqD3DFrameHeader answer;
  // The header is copied out of shared memory before it is checked, so the values tested are the
  // very ones used afterwards, even if the slice changes meanwhile.
  std::memcpy(&answer, base, sizeof answer);
  if (!orqMagicIs(answer.magic, kOrqFrameMagic) || answer.version != kOrqFrameVersion ||
      answer.channel != channel || answer.nonce != nonce || answer.sequence != sequence ||
      answer.acknowledged != sequence || answer.sliceSize != sliceBytes ||
      answer.requestLength != requestLength || answer.replyCapacity != payloadCapacity) {
    markLost();
    return DXGI_ERROR_DEVICE_REMOVED;
  }
  // Checked before the copy below, which would otherwise run past the end of the caller's buffer.
  if (answer.reply.payloadLength > payloadCapacity) {
    markLost();
    return E_UNEXPECTED;
  }
  *reply = answer.reply;
  if (answer.reply.payloadLength)
    std::memcpy(payload, base + kOrqFramePayloadOffset, answer.reply.payloadLength);
  frame.clean = true;
  // Another call took a sequence number while this one ran. Relaxed: the
  // answer only chooses where the slice goes, and either place is safe.
  frame.mayPark = orqNextRpcSequence.load(std::memory_order_relaxed) != sequence + 1;
  // A failed operation still returns a clean slice, because the exchange itself was complete. The
  // frame is released after this value is chosen, and a refused release marks the connection lost
  // behind a success result; checkedCall and rpc therefore ask isLost again.
  return answer.reply.hr;
}

void OrqD3DBackend::retireOnce() {
  if (!isLost() || !isOpen() || nonce() == 0 || isRetired()) return;
  std::uint8_t expected = 0;
  // A thread that finds the guard taken leaves at once instead of waiting for the retirement to
  // end.
  if (!retireGuard_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
  // Asked again under the guard, as another thread may have finished between the first test and
  // the exchange. S_FALSE counts as retired too; a failure leaves the flag at 0, so a later
  // deviceLoss tries again.
  if (!isRetired()) retired_.store(retireLostClient() >= 0 ? 1 : 0, std::memory_order_release);
  retireGuard_.store(0, std::memory_order_release);
}

// The result passes through unchanged. Even a success or an unrelated error starts the retirement
// when the connection is already lost.
HRESULT OrqD3DBackend::deviceLoss(HRESULT result) {
  if (isLossResult(result) || isLost()) markLost();
  if (isLost()) retireOnce();
  return result;
}

HRESULT OrqD3DBackend::checkedCall(std::uint32_t operation, const std::uint64_t (&args)[8],
                                   const OrqD3DRequestPiece* pieces, std::size_t count, OrqD3DReply* reply,
                                   void* payload, std::uint32_t payloadCapacity, bool retire) {
  std::uint32_t length = 0;
  if (!gatheredLength(pieces, count, length) || payloadCapacity > kOrqMaxCallBytes || !reply ||
      (!payload && payloadCapacity)) {
    // Bad arguments never reach the host, but on a lost connection they still give the pending
    // retirement its chance.
    if (retire && isLost()) deviceLoss(E_INVALIDARG);
    return E_INVALIDARG;
  }
  // Cleared before anything can fail, so a caller that gets an error past this point reads zeros
  // unless the host supplied a reply.
  std::memset(reply, 0, sizeof *reply);
  HRESULT hr;
  if (!isOpen() || isLost()) {
    hr = DXGI_ERROR_DEVICE_REMOVED;
  } else {
    hr = rpcPieces(operation, args, pieces, count, length, reply, payload, payloadCapacity);
    if (hr >= 0 && isLost()) hr = DXGI_ERROR_DEVICE_REMOVED;
  }
  return retire ? deviceLoss(hr) : hr;
}

HRESULT OrqD3DBackend::call(std::uint32_t operation, const std::uint64_t (&args)[8], const void* request,
                            std::uint32_t requestLength, OrqD3DReply* reply, void* payload,
                            std::uint32_t payloadCapacity) {
  const OrqD3DRequestPiece piece{request, requestLength};
  return checkedCall(operation, args, &piece, 1, reply, payload, payloadCapacity, true);
}

HRESULT OrqD3DBackend::callPieces(std::uint32_t operation, const std::uint64_t (&args)[8],
                                  const OrqD3DRequestPiece* pieces, std::size_t count, OrqD3DReply* reply,
                                  void* payload, std::uint32_t payloadCapacity) {
  return checkedCall(operation, args, pieces, count, reply, payload, payloadCapacity, true);
}

// retireLostClient sends its drop through here. With retirement enabled, a loss on the temporary
// connection would open yet another temporary connection to retire that one.
HRESULT OrqD3DBackend::callImpl(std::uint32_t operation, const std::uint64_t (&args)[8], const void* request,
                                std::uint32_t requestLength, OrqD3DReply* reply, void* payload,
                                std::uint32_t payloadCapacity) {
  const OrqD3DRequestPiece piece{request, requestLength};
  return checkedCall(operation, args, &piece, 1, reply, payload, payloadCapacity, false);
}

HRESULT OrqD3DBackend::rpc(std::uint32_t operation, const std::uint64_t (&args)[8], const void* request,
                           std::uint32_t requestLength, OrqD3DReply* reply, void* payload,
                           std::uint32_t payloadCapacity) {
  HRESULT hr = rpcChannel(operation, args, request, requestLength, reply, payload, payloadCapacity);
  return hr >= 0 && isLost() ? DXGI_ERROR_DEVICE_REMOVED : hr;
}

// Works over a separate connection with its own pool, because calls on this one are refused once
// it is lost.
HRESULT OrqD3DBackend::retireLostClient() {
  auto* temporary = new (std::nothrow) OrqD3DBackend();
  if (!temporary) return E_OUTOFMEMORY;
  HRESULT hr = temporary->open();
  if (SUCCEEDED(hr)) {
    if (temporary->channel() != channel()) {
      hr = S_FALSE;
    } else {
      // The call re-binds with the lost nonce first, which lets the host
      // find the lost client; the drop then travels under that nonce.
      temporary->nonce_.store(nonce(), std::memory_order_release);
      const std::uint64_t args[8] = {};
      OrqD3DReply reply;
      hr = temporary->callImpl(kOrqFrameDropClient, args, nullptr, 0, &reply, nullptr, 0);
    }
  }
  // Closing first makes the destructor see a connection that is not open; otherwise it would send
  // a second drop and could start another retirement.
  temporary->close();
  delete temporary;
  return hr;
}

// A connection that was never opened, or was closed, reports device removal just as a lost one
// does.
HRESULT OrqD3DBackend::connectionStatus() const {
  return isOpen() && !isLost() ? S_OK : DXGI_ERROR_DEVICE_REMOVED;
}

HRESULT OrqD3DBackend::publishClockAnchor() {
  return DXGI_ERROR_UNSUPPORTED;
}
