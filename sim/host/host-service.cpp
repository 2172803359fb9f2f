// The simulated host GPU service. Everything the driver sends is checked
// against the wire rules before it is served; a breach is answered as a
// failure and noted for the tests.
#include "sim/host/host-service.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <utility>

#include "protocol/command-stream-format.h"
#include "protocol/video-records.h"
#include "sim/host/host-recording.h"
#include "sim/host/host-state-objects.h"
#include "sim/host/host-text.h"

namespace orq::sim {
namespace {

using Op = DeviceOperation;

// Stored by markQueuesLost in the second 64-bit word of a queue's completion record; the first
// word keeps the last completion count, so a reader can still tell how far the queue got.
constexpr std::uint32_t kDeviceLossLatch = 1;

// These numbers go into Object::kind beside DeviceOperation numbers and are compared as plain
// integers. A new value must differ from the number of every operation that make is called with,
// and from 0, which owns takes to mean any kind.
enum class Kind : std::uint32_t {
  kRegion = 1,     // op 34 registration or mapped buffer
  kResource = 2,   // the host resource of a dedicated mapped buffer
  kImported = 30,  // frame op 30
};

// One entry of the handle table, which decides whether a handle exists and who owns it. Regions,
// recordings, queues and device details sit in side tables under the same handle, so an entry
// should leave through State::forget, which clears them together.
struct Object {
  std::uint32_t kind = 0;    // the creating DeviceOperation, or a Kind
  std::uint64_t owner = 0;   // nonce of the client
  std::uint64_t device = 0;  // host device it belongs to (0 for the device itself)
};

// A surface passes through two stages. Admission fills in the descriptor and the owner;
// allocationCreated then adds the memory. A null memory pointer is what marks a surface as
// admitted but not yet allocated, and calls cannot use it in that stage.
struct Surface {
  OrqStandardSurface surface{};
  std::uint64_t owner = 0;
  // Borrowed from the shared allocation, so the host does not free it. allocationDestroyed drops
  // the surface and the regions that point into this memory.
  std::uint8_t* memory = nullptr;
  // Size of the allocation itself, which may be larger than the size in the descriptor. Call
  // slices are checked against this value, and registered regions against the descriptor's.
  std::uint64_t size = 0;
  std::uint32_t allocation = 0;
};

// A window into a surface's memory. It keeps the surface's object id so that allocationDestroyed
// can find the windows it has to drop.
struct Region {
  std::uint64_t objectId = 0;
  std::uint8_t* memory = nullptr;
  std::uint64_t size = 0;
  std::uint64_t gpu = 0;
  // How far memory was moved from the start of the surface. memory already includes it; it is kept
  // so that a later offset into an arena can be turned into a GPU address.
  std::uint32_t shift = 0;
  bool arena = false;  // registered pool memory, retired by frame op 2
};

// Bytes are gathered here until finishRecording has checked the whole stream. Execution accepts a
// recording once finished is set, and after that no more chunks are taken.
struct Recording {
  std::vector<std::uint8_t> bytes;
  bool finished = false;
  // Zero when no chunk is in progress; otherwise the total size announced by the first piece,
  // which the later pieces must repeat.
  std::uint64_t pieceLength = 0;  // chunk being received in pieces
  std::uint64_t pieceReceived = 0;
};

struct Queue {
  std::uint64_t completed = 0;
  // Zero when the queue was created without a record. The region may also go before the queue
  // does, so it is looked up again at each use instead of being kept as a pointer.
  std::uint64_t record = 0;  // region handle of the completion record
};

struct Client {
  std::uint64_t channel = 0;
};

struct DeviceInfo {
  std::uint64_t pid = 0;
  std::string executable;
};

// Operations whose argument 0 must be one of the client's host devices. The
// others name the object they act on there, or check it themselves.
bool namesHostDevice(Op op) {
  switch (op) {
    case Op::kCreateDevice:
    case Op::kRelease:
    case Op::kReleaseMappedBuffer:
    case Op::kRecordingChunk:
    case Op::kEndRecording:
    case Op::kExecute:
    case Op::kQueryCompletion:
    case Op::kCreatePlacedBuffer:
    case Op::kCreatePlacedTexture:
    case Op::kRegisterDescriptorHeap:
    case Op::kUpdateSparseMappings:
    case Op::kCopySparseMappings:
    case Op::kCreateLinearTexture:
    case Op::kSubmitVideoCodec:
    case Op::kPollVideoCodec:
    case Op::kDrainVideoCodec:
      return false;
    // An operation that is not listed gets the device check. If a new operation carries some other
    // handle in argument 0, add it above, or serveCall refuses it with E_INVALIDARG before it
    // reaches its handler.
    default:
      return true;
  }
}

}  // namespace

// What the host found of a call's frame: the slice and its header.
struct CallFrame {
  // Points into the memory shared with the driver, while header below is a private copy. What is
  // set in the copy reaches the driver only when it is copied back over the slice.
  std::uint8_t* slice = nullptr;
  OrqD3DFrameHeader header = {};
};
// The two failures are answered differently: kRemoved gives DXGI_ERROR_DEVICE_REMOVED and notes
// nothing, while kRefused gives E_INVALIDARG and is noted as a violation.
enum class CallCheck {
  kFound,
  kRemoved,  // the client is unknown: the device is gone for it
  kRefused,
};

// State takes no lock itself; the HostService methods hold mutex_ around every use. Methods that
// may run under a shared hold have to stay const, as locateCall is.
struct HostService::State final : ObjectTable {
  std::uint64_t capabilitiesA = kDefaultCapabilitiesA;
  std::uint64_t capabilitiesB = kDefaultCapabilitiesB;
  std::uint64_t limit = 0, floor = 0, option = 0;
  std::uint64_t features = kOrqRequiredFeatures;
  std::uint64_t channel = 0x51;
  std::map<std::uint32_t, ScriptedFailure> failures;
  std::map<std::uint32_t, std::pair<HRESULT, int>> controlFailures;
  // Scripted replies wait here per operation, in the order they were added. A successful call
  // takes the first and has all eight of its reply words replaced by it.
  std::map<std::uint32_t, std::vector<std::array<std::uint64_t, 8>>> answers;
  // An absolute value of deviceCalls, not a countdown; zero means that no loss is planned.
  std::uint64_t loseAt = 0;
  bool lost = false;
  // Atomic because serveQuietCall counts calls under a shared hold, where several threads may do
  // so at once.
  std::atomic<std::uint64_t> deviceCalls{0};
  Tamper tamper = Tamper::kNone;
  bool hold = false;
  std::uint32_t shift = 0;
  bool logging = true;
  // Unset gives codec queries one fixed answer. A list that is set but empty still counts as
  // scripted and goes through answerVideoQuery.
  std::optional<std::vector<VideoCodecAnswer>> videoCodecs;

  // Only ever counts up, so a handle that was let go does not come back and a stale one cannot
  // match a newer object. Starting above zero leaves 0 free to mean no handle.
  std::uint64_t nextHandle = 0x100;
  // Object ids are not reused, unlike slots. That lets locateCall notice a call which still names
  // a slot's former surface.
  std::uint64_t nextObjectId = 1;
  std::uint32_t nextSlot = 0;
  std::unordered_map<std::uint64_t, Client> clients;
  std::unordered_map<std::uint64_t, Object> objects;
  std::unordered_map<std::uint64_t, Region> regions;
  std::unordered_map<std::uint64_t, Recording> recordings;
  std::unordered_map<std::uint64_t, Queue> queues;
  std::unordered_map<std::uint64_t, DeviceInfo> devices;
  std::unordered_map<std::uint64_t, Surface> surfaces;  // by object id
  std::unordered_map<std::uint32_t, std::uint64_t> slots;
  // Slots given back by a cancelled or destroyed surface; the last one freed is handed out first.
  std::vector<std::uint32_t> freeSlots;

  PipelineModel pipelines;
  StateObjectModel stateObjects;

  std::vector<LoggedCall> log;
  std::vector<std::string> violations;
  std::vector<Submission> submissions;
  ResourceModel resources;

  // Enters the handle in the object table only. A caller that also needs a region, recording,
  // queue or device entry adds it under the returned handle.
  std::uint64_t make(std::uint32_t kind, std::uint64_t owner, std::uint64_t device) override {
    const std::uint64_t handle = nextHandle++;
    objects[handle] = Object{kind, owner, device};
    return handle;
  }
  std::uint64_t make(Op maker, std::uint64_t owner, std::uint64_t device) {
    return make(std::uint32_t(maker), owner, device);
  }
  // A handle of another client gives the same answer as an unknown one, so callers refuse both
  // alike.
  bool owns(std::uint64_t handle, std::uint64_t owner, std::uint32_t kind = 0) const override {
    auto it = objects.find(handle);
    return it != objects.end() && it->second.owner == owner && (kind == 0 || it->second.kind == kind);
  }
  bool owns(std::uint64_t handle, std::uint64_t owner, Op maker) const {
    return owns(handle, owner, std::uint32_t(maker));
  }
  // Ignores the owner, for places that have no client to compare with: allocationCreated, for
  // example, gets an allocation that carries no nonce.
  bool exists(std::uint64_t handle, std::uint32_t kind) const override {
    auto it = objects.find(handle);
    return it != objects.end() && it->second.kind == kind;
  }
  // Zero has two meanings here: the handle is unknown, or it is itself a device, since devices are
  // made with no parent.
  std::uint64_t deviceOf(std::uint64_t handle) const override {
    auto it = objects.find(handle);
    return it == objects.end() ? 0 : it->second.device;
  }
  bool region(std::uint64_t handle, std::uint64_t owner, ObjectTable::RegionInfo& out) const override {
    auto it = regions.find(handle);
    if (it == regions.end() || !owns(handle, owner)) return false;
    out = {it->second.size, it->second.gpu};
    return true;
  }
  // The whole descriptor is compared in its completed form. The form returned by admission, with
  // the admitted bit still set, no longer matches once memory has been attached.
  bool allocatedSurface(const OrqStandardSurface& surface) const override {
    auto it = surfaces.find(surface.objectId);
    return it != surfaces.end() && it->second.memory &&
           std::memcmp(&it->second.surface, &surface, sizeof surface) == 0;
  }
  // `direct`: the handle was released by name, not with its device or client.
  void forget(std::uint64_t handle, bool direct = false) {
    // The model is told first, while the table it is handed still knows the handle. The erasures
    // below do nothing where a table has no such entry, so one path serves handles of all kinds.
    resources.forget(*this, handle, direct);
    objects.erase(handle);
    regions.erase(handle);
    recordings.erase(handle);
    queues.erase(handle);
    devices.erase(handle);
    stateObjects.forget(handle);
  }
  void violation(std::string what) override { violations.push_back(std::move(what)); }
  /// Copies an escape's record into `record` when the escape is exactly its
  /// size; any other size is a violation of the `what` escape.
  template <typename Record>
  bool takeRecord(const char* what, const std::uint8_t* data, std::uint32_t size, Record& record) {
    if (size != sizeof record) {
      violation(std::string(what) + " escape of " + std::to_string(size) + " bytes");
      return false;
    }
    std::memcpy(&record, data, sizeof record);
    return true;
  }
  /// Where a call's frame lies and what its header says, from the call's
  /// control record; reads the state only, so that a call that changes
  /// nothing can be served under a shared hold. `why` names a refusal.
  CallCheck locateCall(const OrqD3DControlRecord& control, CallFrame& frame, const char*& why) const {
    if (!orqMagicIs(control.magic, kOrqControlMagic) || control.version != kOrqControlVersion ||
        control.status != 0 || control.reserved44 != 0 || control.sequence == 0)
      return why = "malformed call record", CallCheck::kRefused;
    // Checked after the record's form, so a malformed record is a refusal even when its client is
    // unknown. A client that was dropped ends up here, and its later calls see a removed device.
    auto client = clients.find(control.nonce);
    if (client == clients.end() || client->second.channel != control.channel) return CallCheck::kRemoved;

    // Find the slice: slot and object id in word 48, size and offset in word 56.
    const std::uint32_t slot = std::uint32_t(control.word48), objectLow = std::uint32_t(control.word48 >> 32);
    // The size is the low half and the offset the high half: a word of 0x0000200000001000 means
    // 0x1000 bytes starting at 0x2000.
    const std::uint32_t sliceBytes = std::uint32_t(control.word56),
                        offset = std::uint32_t(control.word56 >> 32);
    auto slotIt = slots.find(slot);
    if (slotIt == slots.end()) return why = "call names an unknown slot", CallCheck::kRefused;
    // The slot alone is not enough, because slots are reused. The call also carries the low 32
    // bits of the object id, and these must match the surface that holds the slot now.
    auto surface = surfaces.find(slotIt->second);
    if (surface == surfaces.end() || std::uint32_t(surface->second.surface.objectId) != objectLow ||
        !surface->second.memory)
      return why = "call names a slot that does not match its object", CallCheck::kRefused;
    // The sum is made in 64 bits. In 32 bits an offset of 0xFFFFF000 plus 0x1000 would wrap to 0
    // and pass. The minimum of 4096 leaves room for the frame header, which is read next.
    if (sliceBytes < 4096 || std::uint64_t(offset) + sliceBytes > surface->second.size)
      return why = "call slice lies outside its allocation", CallCheck::kRefused;
    frame.slice = surface->second.memory + offset;

    OrqD3DFrameHeader& header = frame.header;
    std::memcpy(&header, frame.slice, sizeof header);
    // The comparisons below read as many bytes of this as header.reply and header.reserved232
    // have, so it must be at least as long as the longer of the two.
    static constexpr std::uint8_t zeros[72] = {};
    // Request and reply use the same space after the first 4096 bytes, so the larger of the two
    // has to fit, not their sum: a request of 100 bytes with a reply capacity of 8192 needs a
    // slice of at least 12288. The acknowledgement and the reply must still be zero, as the host
    // fills them in.
    if (!orqMagicIs(header.magic, kOrqFrameMagic) || header.version != kOrqFrameVersion ||
        header.channel != control.channel || header.nonce != control.nonce ||
        header.sequence != control.sequence || header.acknowledged != 0 || header.sliceSize != sliceBytes ||
        header.sequenceCopy != header.sequence || header.channelCopy != header.channel ||
        header.nonceCopy != header.nonce || header.requestLengthCopy != header.requestLength ||
        header.reserved56 != 0 || header.requestLength > kOrqMaxCallBytes ||
        header.replyCapacity > kOrqMaxCallBytes ||
        std::uint64_t(std::max(header.requestLength, header.replyCapacity)) + 4096 > sliceBytes ||
        std::memcmp(&header.reply, zeros, sizeof header.reply) != 0 ||
        std::memcmp(header.reserved232, zeros, sizeof header.reserved232) != 0)
      return why = "malformed frame header", CallCheck::kRefused;
    return CallCheck::kFound;
  }
  // Covers the queues of all clients, since the loss concerns the whole host. A queue without a
  // record, or with one under 16 bytes, is skipped because it has no second word to store into.
  void markQueuesLost() {
    for (auto& [handle, queue] : queues) {
      auto region = regions.find(queue.record);
      if (region == regions.end() || region->second.size < 16) continue;
      // The driver may be reading this memory from another thread while the host writes, so the
      // store is atomic and has release order.
      std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(region->second.memory + 8))
          .store(kDeviceLossLatch, std::memory_order_release);
    }
  }
};

namespace {

// The object table as one client's calls see it.
class ClientObjects final : public HostObjects {
 public:
  // Fixes the client's nonce for one call, so that the pipeline model makes and checks handles for
  // that client without being told who it is. It keeps a reference to the state and is used while
  // the lock is held.
  ClientObjects(HostService::State& state, std::uint64_t nonce) : state_(state), nonce_(nonce) {}
  std::uint64_t make(Op maker, std::uint64_t device) override { return state_.make(maker, nonce_, device); }
  bool owns(std::uint64_t handle, Op maker) const override { return state_.owns(handle, nonce_, maker); }
  void violation(std::string what) override { state_.violation(std::move(what)); }

 private:
  HostService::State& state_;
  std::uint64_t nonce_;
};

}  // namespace

HostService::HostService() : state_(std::make_unique<State>()) {}
HostService::~HostService() = default;

std::shared_ptr<HostService> installHostService() {
  kernel().reset();
  auto host = std::make_shared<HostService>();
  kernel().setHostModel(host);
  return host;
}

// --- switches ---

void HostService::setCapabilities(std::uint64_t a, std::uint64_t b) {
  std::lock_guard lock(mutex_);
  // Read when a device is created, so devices that already exist keep the words they were told.
  state_->capabilitiesA = a;
  state_->capabilitiesB = b;
}
void HostService::setSamplerProfile(const oracle::HostSamplerProfile& profile) {
  std::lock_guard lock(mutex_);
  state_->resources.setSamplerProfile(profile);
}
// Passed on unchanged as words 2 to 4 of the reply to device creation; the service itself does not
// enforce them.
void HostService::setHostLimits(std::uint64_t limit, std::uint64_t floor, std::uint64_t option) {
  std::lock_guard lock(mutex_);
  state_->limit = limit;
  state_->floor = floor;
  state_->option = option;
}
// Sent in word 56 of the answer to a bind, so a client that is already bound sees a change only if
// it binds again.
void HostService::setFeatureWord(std::uint64_t features) {
  std::lock_guard lock(mutex_);
  state_->features = features;
}
// Applies to clients bound for the first time from now on. A known nonce keeps the channel it was
// first given, even when it binds again.
void HostService::setChannel(std::uint64_t channel) {
  std::lock_guard lock(mutex_);
  state_->channel = channel;
}
// Replaces any script the operation already had. The first `after` calls pass, then `times` calls
// fail: with after 2 and times 1, two calls are served, the third fails and the entry is gone. A
// `times` of zero keeps the failure until it is replaced or cleared.
void HostService::failOperation(std::uint32_t operation, ScriptedFailure failure) {
  std::lock_guard lock(mutex_);
  state_->failures[operation] = failure;
}
// Clears the failures of call operations; those set by failControl and the replies queued by
// answerWords stay.
void HostService::clearFailures() {
  std::lock_guard lock(mutex_);
  state_->failures.clear();
}
// Fails a control operation itself, such as a bind or an admission. A count of zero or less keeps
// failing; a positive one is used up by takeControlFailure.
void HostService::failControl(std::uint32_t control, HRESULT hr, int times) {
  std::lock_guard lock(mutex_);
  state_->controlFailures[control] = {hr, times};
}
// Lets n more device operations through and loses the device on the one after. With 5 calls made
// and n of 2, loseAt is 7: calls 6 and 7 are served and call 8 finds the device lost.
void HostService::loseDeviceAtCall(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  state_->loseAt = state_->deviceCalls + n;
}
// Lasts for one call: serveCall takes the setting at its start, so it is used up even if that call
// is then refused.
void HostService::tamperNextCall(Tamper tamper) {
  std::lock_guard lock(mutex_);
  state_->tamper = tamper;
}
// While on, batched releases of mapped buffers report them as still in use and keep them.
void HostService::holdMappedBuffers(bool on) {
  std::lock_guard lock(mutex_);
  state_->hold = on;
}
// A request, not a promise: registration cuts the shift down to the spare bytes behind the usable
// size, and dedicated buffers are not shifted at all.
void HostService::setStartShift(std::uint32_t shift) {
  std::lock_guard lock(mutex_);
  state_->shift = shift;
}
// Also decides whether executed streams are kept for submissions, and whether calls may take the
// quiet path, which is closed while logging is on. What was already logged stays.
void HostService::setLogging(bool on) {
  std::lock_guard lock(mutex_);
  state_->logging = on;
}
void HostService::grantRootFeatures(std::uint32_t mask) {
  std::lock_guard lock(mutex_);
  state_->pipelines.grantedRootFeatures = mask;
}
std::optional<HostRootSignature> HostService::rootSignature(std::uint64_t handle) const {
  std::lock_guard lock(mutex_);
  auto found = state_->pipelines.rootSignatures.find(handle);
  if (found == state_->pipelines.rootSignatures.end()) return std::nullopt;
  return found->second;
}
std::optional<HostStateDescription> HostService::stateObject(std::uint64_t handle) const {
  std::lock_guard lock(mutex_);
  // The pointer leads into the model, so the description is copied out before the lock is let go.
  const HostStateDescription* found = state_->stateObjects.description(handle);
  if (!found) return std::nullopt;
  return *found;
}

std::vector<GraphicsPipelineDescription> HostService::graphicsPipelines() const {
  std::lock_guard lock(mutex_);
  return state_->pipelines.graphicsPipelines;
}
void HostService::scriptVideoCodecs(std::vector<VideoCodecAnswer> codecs) {
  std::lock_guard lock(mutex_);
  state_->videoCodecs = std::move(codecs);
}

void HostService::answerWords(std::uint32_t operation, const std::uint64_t (&words)[8]) {
  std::lock_guard lock(mutex_);
  std::array<std::uint64_t, 8> w;
  std::copy(words, words + 8, w.begin());
  state_->answers[operation].push_back(w);
}

// --- inspection ---

std::vector<HostService::LoggedCall> HostService::log() const {
  std::lock_guard lock(mutex_);
  return state_->log;
}
std::vector<HostService::LoggedCall> HostService::calls(std::uint32_t operation) const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedCall> out;
  // Bind and surface escapes share this log without setting an operation, so the control is
  // compared as well.
  for (const LoggedCall& call : state_->log)
    if (call.control == kOrqControlCall && call.operation == operation) out.push_back(call);
  return out;
}
void HostService::clearLog() {
  std::lock_guard lock(mutex_);
  state_->log.clear();
}
std::vector<std::string> HostService::liveObjects() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [handle, object] : state_->objects)
    out.push_back("object " + hex(handle) + " of operation " + hex(object.kind));
  for (const auto& [id, surface] : state_->surfaces)
    out.push_back("surface " + hex(id) + (surface.memory ? " with memory" : " admitted only"));
  for (std::string& line : state_->resources.liveObjects()) out.push_back(std::move(line));
  // The tables are unordered maps, so sorting is what gives tests a stable list to compare.
  std::sort(out.begin(), out.end());
  return out;
}

HostResourceState HostService::resourceState() const {
  std::lock_guard lock(mutex_);
  return state_->resources.state();
}
// Narrower than liveObjects: devices and arena regions are left out, as are surfaces, views and
// samplers. Mapped buffers that are not arenas do count.
std::vector<std::string> HostService::leakedObjects() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [handle, object] : state_->objects) {
    if (object.kind == std::uint32_t(Op::kCreateDevice)) continue;
    auto region = state_->regions.find(handle);
    if (region != state_->regions.end() && region->second.arena) continue;
    out.push_back("object " + hex(handle) + " of operation " + hex(object.kind));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> HostService::violations() const {
  std::lock_guard lock(mutex_);
  return state_->violations;
}
std::vector<std::string> HostService::takeViolations() {
  std::lock_guard lock(mutex_);
  // Reading and clearing happen under one hold of the lock, so a violation noted by another thread
  // is not lost between the two.
  return std::exchange(state_->violations, {});
}
std::uint64_t HostService::deviceCalls() const {
  std::lock_guard lock(mutex_);
  return state_->deviceCalls;
}
std::vector<std::uint8_t> HostService::recordingBytes(std::uint64_t recording) const {
  std::lock_guard lock(mutex_);
  auto it = state_->recordings.find(recording);
  // An unknown recording and one without bytes both give an empty result.
  return it == state_->recordings.end() ? std::vector<std::uint8_t>{} : it->second.bytes;
}
std::vector<std::vector<std::uint8_t>> HostService::executedStreams() const {
  std::lock_guard lock(mutex_);
  // Flattens the submissions in the order they were executed, losing which queue each stream ran
  // on. It stays empty for work done while logging was off.
  std::vector<std::vector<std::uint8_t>> streams;
  for (const Submission& submission : state_->submissions)
    streams.insert(streams.end(), submission.streams.begin(), submission.streams.end());
  return streams;
}
std::vector<HostService::Submission> HostService::submissions() const {
  std::lock_guard lock(mutex_);
  return state_->submissions;
}
std::uint64_t HostService::clientCount() const {
  std::lock_guard lock(mutex_);
  return state_->clients.size();
}
std::string HostService::deviceExecutable(std::uint64_t device) const {
  std::lock_guard lock(mutex_);
  auto it = state_->devices.find(device);
  return it == state_->devices.end() ? std::string() : it->second.executable;
}

// --- shared allocations ---

NTSTATUS HostService::allocationCreated(SharedAllocation& allocation) {
  std::lock_guard lock(mutex_);
  State& s = *state_;
  OrqStandardSurface sent;
  if (allocation.privateData.size() < sizeof sent) return STATUS_INVALID_PARAMETER;
  std::memcpy(&sent, allocation.privateData.data(), sizeof sent);
  // A heap the host offered for sharing: the runtime's allocation names the
  // heap, whose memory the host keeps; nothing in the descriptor changes.
  if (orqMagicIs(sent.magic, kOrqSurfaceMagic) && sent.kind == kOrqSurfaceKindHeap) {
    // The handle is checked without an owner because the allocation does not say which client it
    // came from. Nothing is stored for a heap, so it has no entry in surfaces either.
    if (!s.exists(sent.objectId, std::uint32_t(Op::kCreateHeap)) || sent.usage != kHeapSurfaceUsage) {
      s.violation("allocation created for a heap surface the host did not offer");
      return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
  }
  // The tests below rely on their order: the iterator is looked into only after it is known to be
  // valid. A surface that already has memory is refused, so one admission serves one allocation.
  auto it = s.surfaces.find(sent.objectId);
  if (!orqMagicIs(sent.magic, kOrqSurfaceMagic) || it == s.surfaces.end() || it->second.memory ||
      std::memcmp(&it->second.surface, &sent, sizeof sent) != 0) {
    s.violation("allocation created for a surface the host did not admit");
    return STATUS_INVALID_PARAMETER;
  }
  if (allocation.size < sent.size || !allocation.memory) return STATUS_INVALID_PARAMETER;
  Surface& surface = it->second;
  surface.memory = allocation.memory;
  surface.size = allocation.size;
  surface.allocation = allocation.handle;
  // Has to come before the copies below. The driver sends the descriptor back in later calls,
  // where it is compared byte for byte with the stored one, so both must be without the admitted
  // bit.
  surface.surface.usage &= ~kOrqSurfaceAdmitted;
  std::memcpy(allocation.privateData.data(), &surface.surface, sizeof surface.surface);
  // The resource's private data is filled in only if it is large enough; being shorter is not an
  // error, unlike for the allocation's own data.
  if (allocation.resourcePrivateData.size() >= sizeof surface.surface)
    std::memcpy(allocation.resourcePrivateData.data(), &surface.surface, sizeof surface.surface);
  return STATUS_SUCCESS;
}

void HostService::allocationDestroyed(const SharedAllocation& allocation) {
  std::lock_guard lock(mutex_);
  State& s = *state_;
  for (auto it = s.surfaces.begin(); it != s.surfaces.end(); ++it) {
    // Surfaces that are only admitted have no allocation yet, so they are passed over whatever
    // handle they hold.
    if (it->second.allocation != allocation.handle || !it->second.memory) continue;
    const std::uint64_t id = it->first;
    // The memory is gone: nothing the host keeps may point into it.
    for (auto region = s.regions.begin(); region != s.regions.end();) {
      if (region->second.objectId == id) {
        s.objects.erase(region->first);
        // erase returns the next entry, so the loop steps forward itself only when nothing was
        // removed.
        region = s.regions.erase(region);
      } else {
        ++region;
      }
    }
    // The slot is read from the entry, so it must be given back before the entry is erased. A
    // later admission may then reuse it under a new object id.
    s.slots.erase(it->second.surface.slot);
    s.freeSlots.push_back(it->second.surface.slot);
    s.surfaces.erase(it);
    return;
  }
}

// --- escapes ---

NTSTATUS HostService::escape(const KernelDevice&, std::uint8_t (&data)[orq::drm::kEscapeDataBytes],
                             std::uint32_t& size) {
  std::uint32_t operation = 0;
  // Read before the size is checked, which is within bounds because data is an array of fixed
  // size. The handlers check the size themselves before they use a record.
  std::memcpy(&operation, data + offsetof(OrqD3DControlRecord, operation), sizeof operation);
  if (operation == kOrqControlCall) {
    // The shared hold ends with this block, before the exclusive one is taken, because a thread
    // that kept it would wait for itself forever. The state may change in between, so serveCall
    // repeats all the checks.
    std::shared_lock lock(mutex_);
    if (serveQuietCall(data, size)) return STATUS_SUCCESS;
  }
  std::lock_guard lock(mutex_);
  switch (operation) {
    case kOrqControlBind:
      return serveBind(data, size);
    case kOrqControlCall:
      return serveCall(data, size);
    case kOrqControlAdmit:
    case kOrqControlCancel:
    case kOrqControlImportNativeHeap:
      return serveSurface(data, size);
    default:
      state_->violation("unknown control operation " + hex(operation));
      return STATUS_INVALID_PARAMETER;
  }
}

namespace {
bool takeControlFailure(std::map<std::uint32_t, std::pair<HRESULT, int>>& failures, std::uint32_t control,
                        HRESULT& hr) {
  auto it = failures.find(control);
  if (it == failures.end()) return false;
  hr = it->second.first;
  // A count of 1 is used up here and the entry removed; a count of 0 skips the decrement and the
  // entry stays. hr was copied first because erase destroys the entry.
  if (it->second.second > 0 && --it->second.second == 0) failures.erase(it);
  return true;
}
}  // namespace

NTSTATUS HostService::serveBind(std::uint8_t* data, std::uint32_t& size) {
  State& s = *state_;
  OrqD3DControlRecord record;
  if (!s.takeRecord("bind", data, size, record)) return STATUS_INVALID_PARAMETER;
  // A malformed bind is noted but still answered, so the test sees the violation while the client
  // carries on.
  if (!orqMagicIs(record.magic, kOrqControlMagic) || record.version != kOrqControlVersion ||
      record.channel != 0 || record.sequence != 0 || record.status != 0 || record.reserved44 != 0 ||
      record.word48 != 0 || record.word56 != 0 || record.nonce == 0)
    s.violation("malformed bind record");
  if (s.logging) {
    LoggedCall call;
    call.control = kOrqControlBind;
    call.nonce = record.nonce;
    s.log.push_back(std::move(call));
  }
  record.operation = kOrqControlReply;
  HRESULT failure;
  // A scripted failure travels in the record's status while the escape itself succeeds. No client
  // is made in that case.
  if (takeControlFailure(s.controlFailures, kOrqControlBind, failure)) {
    record.status = failure;
  } else {
    // Does not replace an existing client, so binding the same nonce twice returns the same
    // channel and leaves its objects alone.
    Client& client = s.clients.try_emplace(record.nonce, Client{s.channel}).first->second;
    record.channel = client.channel;
    record.word48 = orqMagicWord(kOrqFrameMagic);
    record.word56 = s.features;
  }
  std::memcpy(data, &record, sizeof record);
  return STATUS_SUCCESS;
}

NTSTATUS HostService::serveSurface(std::uint8_t* data, std::uint32_t& size) {
  State& s = *state_;
  OrqD3DSurfaceControlRecord record;
  if (!s.takeRecord("surface", data, size, record)) return STATUS_INVALID_PARAMETER;
  const std::uint32_t control = record.operation;
  // Word 48 carries a device handle for admission and must be zero for the other controls. As with
  // a bind, a malformed record is noted and processing goes on to the checks below.
  if (!orqMagicIs(record.magic, kOrqControlMagic) || record.version != kOrqControlVersion ||
      record.reserved32 != 0 || record.status != 0 || record.reserved44 != 0 || record.reserved56 != 0 ||
      (control != kOrqControlAdmit && record.word48 != 0))
    s.violation("malformed surface record");
  if (s.logging) {
    LoggedCall call;
    call.control = control;
    call.channel = record.channel;
    call.nonce = record.nonce;
    call.args[0] = record.word48;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record.surface);
    call.request.assign(bytes, bytes + sizeof record.surface);
    s.log.push_back(std::move(call));
  }
  // Copies back the whole record, surface included, so changes made to record.surface before this
  // call are part of the answer.
  auto answer = [&](HRESULT hr) {
    record.operation = kOrqControlReply;
    record.status = hr;
    std::memcpy(data, &record, sizeof record);
    return STATUS_SUCCESS;
  };
  HRESULT failure;
  // Word 48 is cleared on failure, since in a reply it is the place of an imported heap's handle
  // and would otherwise echo the value that was sent.
  if (takeControlFailure(s.controlFailures, control, failure)) {
    record.word48 = 0;
    return answer(failure);
  }
  auto client = s.clients.find(record.nonce);
  if (client == s.clients.end() || client->second.channel != record.channel) {
    record.word48 = 0;
    return answer(E_INVALIDARG);
  }
  OrqStandardSurface& surface = record.surface;

  if (control == kOrqControlAdmit) {
    // Saved and cleared at once, so that none of the returns below sends the device value back as
    // if it were a result.
    const std::uint64_t deviceValue = record.word48;
    record.word48 = 0;
    // The object id, slot, owner and admitted bit are assigned by the host, so a descriptor that
    // arrives with one of them set is refused.
    if (!orqMagicIs(surface.magic, kOrqSurfaceMagic) || surface.version != kOrqSurfaceVersion ||
        surface.size == 0 || surface.objectId != 0 || surface.slot != 0 || surface.owner != 0 ||
        (surface.usage & kOrqSurfaceAdmitted)) {
      s.violation("surface sent for admission is malformed");
      return answer(E_INVALIDARG);
    }
    // Zero is accepted as no device; any other value must be a device of this client.
    if (deviceValue && !s.owns(deviceValue, record.nonce, Op::kCreateDevice)) return answer(E_INVALIDARG);
    std::uint32_t slot;
    if (!s.freeSlots.empty()) {
      slot = s.freeSlots.back();
      s.freeSlots.pop_back();
    } else {
      slot = s.nextSlot++;
    }
    surface.objectId = s.nextObjectId++;
    surface.slot = slot;
    // The descriptor's owner is the client's channel, while the host's own entry below is keyed to
    // the nonce.
    surface.owner = client->second.channel;
    surface.usage |= kOrqSurfaceAdmitted;
    // The remaining members start at zero, so the surface has no memory until allocationCreated
    // matches it.
    s.surfaces[surface.objectId] = Surface{surface, record.nonce};
    s.slots[slot] = surface.objectId;
    return answer(S_OK);
  }
  // A heap offered for sharing has no surface entry to remove, so cancelling it only confirms that
  // the client owns the heap.
  if (control == kOrqControlCancel && surface.kind == kOrqSurfaceKindHeap)
    return answer(s.owns(surface.objectId, record.nonce, Op::kCreateHeap) ? S_OK : E_INVALIDARG);
  if (control == kOrqControlCancel) {
    auto it = s.surfaces.find(surface.objectId);
    // Cancelling works only before memory is attached; after that the surface goes when its
    // allocation is destroyed.
    if (it == s.surfaces.end() || it->second.memory) return answer(E_INVALIDARG);
    s.slots.erase(it->second.surface.slot);
    s.freeSlots.push_back(it->second.surface.slot);
    s.surfaces.erase(it);
    return answer(S_OK);
  }
  // Import of a native heap: the surface names a heap the host shares.
  std::uint64_t heap = 0;
  const HRESULT imported = s.resources.importNativeHeap(s, record.nonce, surface, heap);
  record.word48 = heap;
  return answer(imported);
}

namespace {

// The answer being built for one call.
struct Answer {
  OrqD3DReply reply{};
  std::uint8_t* payload = nullptr;
  std::uint32_t capacity = 0;
  // Fills from the first word and leaves the rest as they are, which is zero in a fresh reply. It
  // does not check the count, so pass no more values than the reply has words.
  void words(std::initializer_list<std::uint64_t> values) {
    std::size_t i = 0;
    for (std::uint64_t v : values) reply.words[i++] = v;
  }
};

}  // namespace

// Calls that change nothing on the host, while nothing is scripted or
// logged, are answered under a shared hold, so that calls of many threads
// do not wait for one another. Anything else, a refusal included, goes the
// exclusive way, which records what it must.
bool HostService::serveQuietCall(std::uint8_t* data, std::uint32_t size) {
  const State& s = *state_;
  // Each of these settings would make the call write shared state: a log entry, a tamper or
  // failure used up, a scripted answer taken, or a loss triggered. With any of them active the
  // call has to go the exclusive way.
  if (size != sizeof(OrqD3DControlRecord) || s.logging || s.tamper != Tamper::kNone || !s.failures.empty() ||
      !s.answers.empty() || s.loseAt || s.lost)
    return false;
  OrqD3DControlRecord control;
  std::memcpy(&control, data, sizeof control);
  CallFrame frame;
  const char* why = nullptr;
  if (s.locateCall(control, frame, why) != CallCheck::kFound) return false;
  OrqD3DFrameHeader& header = frame.header;
  const Op op = Op(header.operation);
  // To serve another operation here it must change nothing on the host, and its reply must equal
  // the one serveCall would give, since the choice of path depends only on the test's settings.
  if (op != Op::kTrimOffered ||
      (namesHostDevice(op) && !s.owns(header.args[0], control.nonce, Op::kCreateDevice)))
    return false;
  // The one change to the host's state on this path, possible under a shared hold because the
  // counter is atomic.
  ++state_->deviceCalls;
  header.acknowledged = header.sequence;
  header.reply = {};
  header.reply.hr = S_OK;
  std::memcpy(frame.slice, &header, sizeof header);
  control.operation = kOrqControlReply;
  control.status = S_OK;
  control.word48 = 0;
  control.word56 = 0;
  std::memcpy(data, &control, sizeof control);
  return true;
}

NTSTATUS HostService::serveCall(std::uint8_t* data, std::uint32_t& size) {
  State& s = *state_;
  OrqD3DControlRecord control;
  if (!s.takeRecord("call", data, size, control)) return STATUS_INVALID_PARAMETER;
  // Taken before the call is looked at, so that each way out below sees the same setting and the
  // next call starts without one.
  const Tamper tamper = s.tamper;
  s.tamper = Tamper::kNone;
  // All ways out after this point go through here, so tampering with the control record also works
  // on refusals and scripted failures.
  auto finishControl = [&](HRESULT status, std::uint64_t w48, std::uint64_t w56) {
    control.operation = kOrqControlReply;
    control.status = status;
    control.word48 = w48;
    control.word56 = w56;
    switch (tamper) {
      case Tamper::kControlMagic:
        control.magic[0] ^= 1;
        break;
      case Tamper::kControlSequence:
        control.sequence += 1;
        break;
      case Tamper::kControlChannel:
        control.channel += 1;
        break;
      case Tamper::kControlNonce:
        control.nonce ^= 1;
        break;
      case Tamper::kControlSliceWords:
        control.word56 = 7;
        break;
      default:
        break;
    }
    std::memcpy(data, &control, sizeof control);
    return STATUS_SUCCESS;
  };
  auto refuse = [&](const std::string& why) {
    s.violation(why);
    return finishControl(E_INVALIDARG, 0, 0);
  };

  CallFrame frame;
  const char* why = nullptr;
  switch (s.locateCall(control, frame, why)) {
    case CallCheck::kRemoved:
      return finishControl(DXGI_ERROR_DEVICE_REMOVED, 0, 0);
    case CallCheck::kRefused:
      return refuse(why);
    case CallCheck::kFound:
      break;
  }
  std::uint8_t* slice = frame.slice;
  OrqD3DFrameHeader& header = frame.header;

  const std::uint32_t operation = header.operation;
  const Op op = Op(operation);
  const std::uint8_t* request = slice + kOrqFramePayloadOffset;
  const std::uint32_t length = header.requestLength;
  // Points into the copied header, so the arguments stay as they were checked. The request bytes
  // are still read from the shared slice.
  const std::uint64_t* args = header.args;
  const std::uint64_t nonce = control.nonce;
  if (s.logging) {
    LoggedCall call;
    call.control = kOrqControlCall;
    call.operation = operation;
    call.channel = control.channel;
    call.nonce = nonce;
    std::copy(args, args + 8, call.args);
    call.request.assign(request, request + length);
    s.log.push_back(std::move(call));
  }

  Answer out;
  out.payload = slice + kOrqFramePayloadOffset;
  out.capacity = header.replyCapacity;
  HRESULT hr = S_OK;
  const bool deviceOperation = operation >= kFirstDeviceOperation;
  if (deviceOperation) {
    ++s.deviceCalls;
    // The call that crosses the limit is itself the first to fail. Existing queues are marked
    // once, at that moment.
    if (s.loseAt && s.deviceCalls > s.loseAt && !s.lost) {
      s.lost = true;
      s.markQueuesLost();
    }
  }

  auto failure = s.failures.find(operation);
  // A call that passes because of `after` is served as if nothing were scripted; only the
  // countdown moves.
  if (failure != s.failures.end() && failure->second.after > 0) {
    --failure->second.after;
    failure = s.failures.end();
  }
  if (failure != s.failures.end()) {
    // Copied because the entry may be erased on the next line while its values are still needed.
    ScriptedFailure f = failure->second;
    if (f.times > 0 && --failure->second.times == 0) s.failures.erase(failure);
    // Failures other than kReply end in the control record. The frame header is not written back,
    // so its acknowledgement stays zero, and word 56 tells the clean form (1) from the other (0).
    if (f.channel != FailureChannel::kReply) {
      if (s.logging) s.log.back().result = f.hr;
      return finishControl(f.hr, 0, f.channel == FailureChannel::kControlClean ? 1 : 0);
    }
    hr = f.hr;
    std::copy(f.words, f.words + 8, out.reply.words);
  } else if (deviceOperation && s.lost) {
    // Frame operations are still served after a loss, so a client can retire its arenas and leave.
    // A scripted failure for the same operation comes before this.
    hr = DXGI_ERROR_DEVICE_REMOVED;
  } else {
    // The pointer leads into the region table and is invalid once the handle is forgotten.
    auto region = [&](std::uint64_t handle) -> Region* {
      auto it = s.regions.find(handle);
      return it != s.regions.end() && s.owns(handle, nonce) ? &it->second : nullptr;
    };
    auto surfaceOf = [&]() -> Surface* {
      if (length != sizeof(OrqStandardSurface)) return nullptr;
      OrqStandardSurface sent;
      std::memcpy(&sent, request, sizeof sent);
      auto it = s.surfaces.find(sent.objectId);
      if (it == s.surfaces.end() || !it->second.memory ||
          std::memcmp(&it->second.surface, &sent, sizeof sent) != 0)
        return nullptr;
      return &it->second;
    };
    auto deviceArg = [&](std::uint64_t handle) { return s.owns(handle, nonce, Op::kCreateDevice); };
    auto makeChild = [&](Op maker, std::uint64_t device) { return s.make(maker, nonce, device); };
    auto finishRecording = [&](std::uint64_t handle) -> HRESULT {
      Recording& recording = s.recordings[handle];
      // An unfinished piece fails the recording just as a bad stream does. The handle is then
      // forgotten, so the driver cannot retry with it, and references to the recording must not be
      // used after this returns.
      if (checkCommandStream(recording.bytes.data(), recording.bytes.size()) < 0 ||
          recording.pieceLength != 0) {
        s.forget(handle);
        return E_INVALIDARG;
      }
      recording.finished = true;
      return S_OK;
    };
    auto complete = [&](std::uint64_t queueHandle) -> std::uint64_t {
      Queue& queue = s.queues[queueHandle];
      // Raised first and then published, so the value in the record and the one in the reply are
      // the same. Without a usable record the count is still kept for kQueryCompletion.
      ++queue.completed;
      if (Region* record = region(queue.record); record && record->size >= 16)
        std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(record->memory))
            .store(queue.completed, std::memory_order_release);
      return queue.completed;
    };

    switch (operation) {
      case kOrqFrameRetireArena: {
        Region* r = region(args[0]);
        // Limited to arenas; other regions are let go through kReleaseMappedBuffer, which in turn
        // refuses arenas.
        if (!r || !r->arena) {
          hr = E_INVALIDARG;
          break;
        }
        s.forget(args[0]);
        break;
      }
      case kOrqFrameDropClient: {
        for (auto it = s.objects.begin(); it != s.objects.end();) {
          const std::uint64_t handle = it->first;
          // Stepping on before the erase keeps the loop valid, because erasing from an unordered
          // map invalidates only iterators to the erased entry.
          ++it;
          if (s.objects[handle].owner == nonce) s.forget(handle);
        }
        s.clients.erase(nonce);
        break;
      }
      case kOrqFrameImportSurface:
        s.resources.serve(s, nonce, operation, args, request, length, out.reply, hr);
        break;
      case kOrqFrameRegisterAllocation: {
        Surface* target = surfaceOf();
        if (!target) {
          s.violation("frame operation 34 names a surface the host does not know");
          hr = E_INVALIDARG;
          break;
        }
        // Gives surfaces address ranges 256 MiB apart: object 1 starts at 0x110000000 and object 2
        // at 0x120000000.
        const std::uint64_t base = 0x100000000ull + (target->surface.objectId << 28);
        if (args[1] == kOrqRegisterKind && args[2] == 0 && args[5] >= kOrqRegisterArena &&
            args[5] <= kOrqRegisterDedicated) {
          const std::uint64_t usable = args[3];
          if (usable == 0 || usable > target->surface.size || !deviceArg(args[0])) {
            hr = E_INVALIDARG;
            break;
          }
          // The spare bytes bound the shift, so the moved window still ends inside the surface.
          // With a surface of 0x11000 bytes, 0x10000 usable and a requested shift of 0x2000, the
          // shift becomes 0x1000.
          const std::uint64_t guard = target->surface.size - usable;
          const std::uint32_t shift =
              args[5] == kOrqRegisterDedicated ? 0 : std::uint32_t(std::min<std::uint64_t>(s.shift, guard));
          const std::uint64_t handle = s.make(std::uint32_t(Kind::kRegion), nonce, args[0]);
          s.regions[handle] =
              Region{target->surface.objectId,        target->memory + shift, usable, base, shift,
                     args[5] != kOrqRegisterDedicated};
          // The third word depends on the kind: a dedicated buffer gets the handle of its host
          // resource, an arena the shift that was applied.
          if (args[5] == kOrqRegisterDedicated)
            out.words({handle, base, s.make(std::uint32_t(Kind::kResource), nonce, args[0])});
          else
            out.words({handle, base, shift});
          break;
        }
        if (args[1] >= 2 && args[1] <= 4) {
          const std::uint64_t at = args[2];
          std::uint64_t bytes = args[3];
          // Without an arena the address is rounded down to 64 KiB: an offset of 0x12345 gives
          // base + 0x10000. The CPU pointer below keeps the exact offset.
          std::uint64_t gpu = base + (at & ~0xFFFFull);
          if (args[4]) {
            Region* arena = region(args[4]);
            if (!arena || !arena->arena || arena->objectId != target->surface.objectId) {
              hr = E_INVALIDARG;
              break;
            }
            // The arena's GPU address stands for its shifted start, so the shift is taken off the
            // surface offset. With the arena at 0x110000000 and a shift of 0x1000, offset 0x3000
            // maps to 0x110002000.
            gpu = arena->gpu + (at - arena->shift);
          }
          // Zero asks for the rest of the surface. If the offset is past the end this subtraction
          // wraps, and the first test on the next line refuses the call.
          if (bytes == 0) bytes = target->surface.size - at;
          if (at > target->surface.size || bytes > target->surface.size - at || !deviceArg(args[0])) {
            hr = E_INVALIDARG;
            break;
          }
          const std::uint64_t handle = s.make(std::uint32_t(Kind::kRegion), nonce, args[0]);
          s.regions[handle] = Region{target->surface.objectId, target->memory + at, bytes, gpu, 0, false};
          out.words({handle, gpu});
          break;
        }
        s.violation("frame operation 34 with an unknown form");
        hr = E_INVALIDARG;
        break;
      }
      default:
        if (!isDeviceOperation(operation)) {
          hr = E_NOTIMPL;
          break;
        }
        if (namesHostDevice(op) && !deviceArg(args[0])) {
          hr = E_INVALIDARG;
          break;
        }
        // The resource model is asked first and returns false for operations that are not its own;
        // those go on to the pipeline model and then to the switch below. Once it has served one,
        // hr and the reply are already set.
        if (s.resources.serve(s, nonce, operation, args, request, length, out.reply, hr)) break;
        const std::uint64_t device = args[0];
        if (PipelineModel::serves(op)) {
          ClientObjects objects(s, nonce);
          hr = s.pipelines.serve(objects, op, args, request, length, out.reply.words);
          break;
        }
        switch (op) {
          case Op::kCreateDevice: {
            std::uint64_t device = s.make(Op::kCreateDevice, nonce, 0);
            // Arguments 1 to 7 carry the executable's name as 56 raw bytes; the 57th stays zero,
            // so a name that fills them all still ends.
            char name[57] = {};
            std::memcpy(name, &args[1], 56);
            s.devices[device] = DeviceInfo{args[0], name};
            out.words({device, s.capabilitiesA, s.limit, s.floor, s.option, s.capabilitiesB, 1});
            break;
          }
          case Op::kRelease: {
            auto it = s.objects.find(args[0]);
            if (it == s.objects.end() || it->second.owner != nonce ||
                it->second.kind == std::uint32_t(Kind::kRegion)) {
              hr = E_INVALIDARG;
              break;
            }
            if (it->second.kind == std::uint32_t(Op::kCreateDevice)) {
              for (auto child = s.objects.begin(); child != s.objects.end();) {
                const std::uint64_t handle = child->first;
                // Regions outlive their device, as they have their own release operations.
                const bool mine =
                    child->second.device == args[0] && child->second.kind != std::uint32_t(Kind::kRegion);
                ++child;
                if (mine) s.forget(handle);
              }
            }
            s.forget(args[0], true);
            break;
          }
          case Op::kReleaseMappedBuffer: {
            // Returns 2 for a handle that cannot be released this way, 0 for a buffer still held,
            // and 1 once it is gone.
            auto release = [&](std::uint64_t handle) -> std::uint64_t {
              if (!region(handle) || s.regions[handle].arena) return 2;
              if (s.hold) return 0;
              s.forget(handle, true);
              return 1;
            };
            if (args[1] == 0) {
              if (!region(args[0]) || length) {
                hr = E_INVALIDARG;
                break;
              }
              // The single form always lets go; a held buffer is not reusable.
              const bool held = s.hold;
              // Lifted for this one release and restored after it. The reply then turns a 1 into a
              // 2 if the hold was on, which tells the driver that the buffer is gone but not to be
              // reused.
              s.hold = false;
              const std::uint64_t state = release(args[0]);
              s.hold = held;
              out.words({held && state == 1 ? 2u : state});
              break;
            }
            if (length % 8 || length > kMaxRetiredHandles * 8) {
              hr = E_INVALIDARG;
              break;
            }
            // Word 0 is the state of the handle in argument 0. The handles in the request are
            // reported as bits from word 1 on: handle 70 of the list is bit 6 of word 2. A clear
            // bit means not released, whether held or unknown.
            out.reply.words[0] = args[0] ? release(args[0]) : 0;
            for (std::uint32_t i = 0; i < length / 8; ++i) {
              std::uint64_t handle;
              std::memcpy(&handle, request + 8 * i, 8);
              if (release(handle) == 1) out.reply.words[1 + i / 64] |= 1ull << (i % 64);
            }
            break;
          }
          case Op::kBeginRecording: {
            const std::uint64_t handle = makeChild(Op::kBeginRecording, args[0]);
            Recording& recording = s.recordings[handle];
            // The stream comes either from a mapped buffer, with its length in argument 4, or
            // inline in the request. Sending both is refused, and the handle made above is taken
            // back.
            if (args[2]) {
              Region* source = region(args[2]);
              if (!source || args[4] > source->size || length) {
                s.forget(handle);
                hr = E_INVALIDARG;
                break;
              }
              recording.bytes.assign(source->memory, source->memory + args[4]);
            } else {
              recording.bytes.assign(request, request + length);
            }
            // The stream is complete in one call when argument 1 is 1. Otherwise the recording
            // stays open for chunks until kEndRecording.
            if (args[1] == 1 && FAILED(hr = finishRecording(handle))) break;
            out.words({handle});
            break;
          }
          case Op::kRecordingChunk:
          case Op::kEndRecording: {
            auto it = s.recordings.find(args[0]);
            if (it == s.recordings.end() || it->second.finished || !s.owns(args[0], nonce)) {
              hr = E_INVALIDARG;
              break;
            }
            Recording& recording = it->second;
            if (op == Op::kRecordingChunk && args[5] != 0) {
              // One piece of a chunk larger than a call.
              if ((recording.pieceLength == 0 && args[6] != 0) ||
                  (recording.pieceLength != 0 &&
                   (args[5] != recording.pieceLength || args[6] != recording.pieceReceived)) ||
                  args[6] + length > args[5]) {
                s.violation("recording piece out of order");
                hr = E_INVALIDARG;
                break;
              }
              // A chunk of 10000 bytes may come as 6000 bytes at position 0 and then 4000 at
              // position 6000, both announcing 10000. When the received count reaches the total,
              // both fields return to zero and a new chunk may start.
              recording.pieceLength = args[5];
              recording.pieceReceived = args[6] + length;
              if (recording.pieceReceived == recording.pieceLength)
                recording.pieceLength = recording.pieceReceived = 0;
            } else if (recording.pieceLength != 0) {
              s.violation("recording chunk before the pieces of the last one ended");
              hr = E_INVALIDARG;
              break;
            }
            recording.bytes.insert(recording.bytes.end(), request, request + length);
            // May forget the recording, so `recording` and `it` must not be used after this.
            if (op == Op::kEndRecording) hr = finishRecording(args[0]);
            break;
          }
          case Op::kExecute: {
            if (!s.owns(args[0], nonce, Op::kCreateQueue)) {
              hr = E_INVALIDARG;
              break;
            }
            // Spans of the executed streams; they are copied only for the log.
            std::vector<std::pair<const std::uint8_t*, std::uint64_t>> streams;
            // Mixed form: entries of two 64-bit words. A handle with size 0 names a finished
            // recording; a zero handle is followed by that many bytes of inline stream. One
            // recording and one inline stream of 40 bytes make a request of 16 + 16 + 40 = 72
            // bytes.
            if (args[2] == 1) {
              std::uint64_t at = 0;
              for (std::uint64_t i = 0; i < args[1] && SUCCEEDED(hr); ++i) {
                std::uint64_t entry[2];
                // The position does not pass length, because it moves only after the room was
                // checked, so this subtraction cannot wrap.
                if (length - at < 16) {
                  hr = E_INVALIDARG;
                  break;
                }
                std::memcpy(entry, request + at, 16);
                at += 16;
                if (entry[0] != 0) {
                  auto rec = s.recordings.find(entry[0]);
                  if (entry[1] != 0 || rec == s.recordings.end() || !rec->second.finished)
                    hr = E_INVALIDARG;
                  else
                    streams.push_back({rec->second.bytes.data(), rec->second.bytes.size()});
                } else if (entry[1] > length - at || checkCommandStream(request + at, entry[1]) < 0) {
                  hr = E_INVALIDARG;
                } else {
                  streams.push_back({request + at, entry[1]});
                  at += entry[1];
                }
              }
              // The entries must use up the request exactly; left-over bytes fail the call.
              if (SUCCEEDED(hr) && at != length) hr = E_INVALIDARG;
            } else {
              for (std::uint32_t i = 0; i < length / 8 && SUCCEEDED(hr); ++i) {
                std::uint64_t handle;
                std::memcpy(&handle, request + 8 * i, 8);
                auto rec = s.recordings.find(handle);
                if (rec == s.recordings.end() || !rec->second.finished)
                  hr = E_INVALIDARG;
                else
                  streams.push_back({rec->second.bytes.data(), rec->second.bytes.size()});
              }
              // Comes after the loop but before anything is executed, so a request with a partial
              // handle has no effect.
              if (length % 8) hr = E_INVALIDARG;
            }
            if (FAILED(hr)) break;
            // A video record names a codec session the client holds.
            for (const auto& [bytes, size] : streams)
              walkCommands(bytes, size, [&](const CommandRecordView& record) {
                const std::uint64_t session = videoRecordSession(record);
                if (isVideoRecord(record.opcode) && record.opcode != kOpVideoProcess &&
                    !s.owns(session, nonce, Op::kOpenVideoCodec)) {
                  s.violation("video record names no open codec session");
                  hr = E_INVALIDARG;
                }
                return SUCCEEDED(hr);
              });
            if (FAILED(hr)) break;
            // No work is run: the queue counts as finished at once, and its record is updated
            // before the reply is written.
            const std::uint64_t completion = complete(args[0]);
            if (s.logging) {
              Submission& submission = s.submissions.emplace_back();
              submission.queue = args[0];
              submission.completion = completion;
              // Copied because the spans point into recordings that may be released and into the
              // call's slice.
              for (const auto& [bytes, size] : streams) submission.streams.emplace_back(bytes, bytes + size);
            }
            out.words({completion});
            break;
          }
          case Op::kQueryCompletion:
            if (!s.owns(args[0], nonce, Op::kCreateQueue)) {
              hr = E_INVALIDARG;
              break;
            }
            out.words({s.queues[args[0]].completed});
            break;
          case Op::kCreateQueue: {
            if (args[1] && !region(args[1])) {
              hr = E_INVALIDARG;
              break;
            }
            const std::uint64_t queue = makeChild(Op::kCreateQueue, device);
            s.queues[queue] = Queue{0, args[1]};
            out.words({queue});
            break;
          }
          case Op::kCreateBuffer:
            // Values in a braced list are evaluated from left to right, so the handle is made
            // first and the address uses the count after it. Handle 0x100 gets 0xB0000000 + 0x101
            // * 0x10000 = 0xB1010000, and different handles get different addresses.
            out.words({makeChild(op, device), 0xB0000000ull + s.nextHandle * 0x10000});
            break;
          case Op::kQueryDeviceInfo:
            out.words({1, 0x1234, 1, 1ull << 27, 1, 2, 3, 4});
            break;
          case Op::kQueryFormatInfo:
            out.words({args[1], 1, 2, 3, 4, 5, 6});
            break;
          case Op::kCreateQueryHeap:
            out.words({makeChild(op, device)});
            break;
          case Op::kQueryRaytracingPrebuild:
            if (length < 16)
              hr = E_INVALIDARG;
            else
              out.words({length * 16ull, length * 8ull, length * 4ull});
            break;
          case Op::kCreateStateObject: {
            const std::uint8_t* description = request;
            std::uint64_t bytes = length;
            if (args[2]) {
              Region* source = region(args[2]);
              if (!source || args[4] > source->size || length) {
                hr = E_INVALIDARG;
                break;
              }
              description = source->memory;
              bytes = args[4];
            }
            const auto decoded = decodeStateDescription(description, bytes);
            // Argument 1 may name an existing state object of the same client, or be zero.
            // Decoding comes before the handle is made, so a bad description leaves nothing to
            // undo.
            if (!decoded || (args[1] && !s.owns(args[1], nonce, Op::kCreateStateObject))) {
              hr = E_INVALIDARG;
              break;
            }
            const std::uint64_t handle = makeChild(op, device);
            // The model can still refuse a description that decoded, and the handle made for it is
            // then taken back.
            if (!s.stateObjects.add(handle, device, *decoded, args[1])) {
              s.forget(handle);
              hr = E_INVALIDARG;
              break;
            }
            out.words({handle});
            break;
          }
          case Op::kQueryStateObject:
            if (!s.owns(args[1], nonce, Op::kCreateStateObject)) {
              hr = E_INVALIDARG;
              break;
            }
            hr = s.stateObjects.answer(args[1], StateObjectQuery(args[2]),
                                       std::string(reinterpret_cast<const char*>(request), length),
                                       out.reply.words);
            break;
          case Op::kQueryVideoCodec: {
            if (!s.videoCodecs) {
              out.words({1, 0xFFFF, 7});
              break;
            }
            std::uint64_t words[3];
            answerVideoQuery(*s.videoCodecs, request, length, words);
            out.words({words[0], words[1], words[2]});
            break;
          }
          case Op::kOpenVideoCodec:
            out.words({makeChild(op, device)});
            break;
          case Op::kSubmitVideoCodec:
            if (!s.owns(args[0], nonce, Op::kOpenVideoCodec))
              hr = E_INVALIDARG;
            else
              out.words({s.nextHandle++});
            break;
          case Op::kPollVideoCodec:
            if (!s.owns(args[0], nonce, Op::kOpenVideoCodec))
              hr = E_INVALIDARG;
            else
              out.words({1, 0, 0, 0, 0, 0, 0, args[1]});
            break;
          case Op::kDrainVideoCodec:
            if (!s.owns(args[0], nonce, Op::kOpenVideoCodec))
              hr = E_INVALIDARG;
            else
              out.words({1});
            break;
          case Op::kImportVideoBuffer:
            out.words({makeChild(op, device)});
            break;
          default:
            break;  // offers, priorities, trims, shader variants and patch variants: accepted
        }
        break;
    }
    if (SUCCEEDED(hr)) {
      // Applied after the operation was served, so its effects stay: an object it made is still in
      // the tables although the reply now shows other words. Failed calls do not use up a scripted
      // answer.
      auto scripted = s.answers.find(operation);
      if (scripted != s.answers.end() && !scripted->second.empty()) {
        std::copy(scripted->second.front().begin(), scripted->second.front().end(), out.reply.words);
        scripted->second.erase(scripted->second.begin());
      }
    }
  }

  out.reply.hr = hr;
  // The last entry is still this call's own, because the exclusive lock has been held since it was
  // added.
  if (s.logging) s.log.back().result = hr;
  if (tamper == Tamper::kPayloadOverCapacity) out.reply.payloadLength = out.capacity + 1;
  header.acknowledged = header.sequence;
  header.reply = out.reply;
  // Runs after the correct values are set, so each case spoils one field of an otherwise valid
  // answer.
  switch (tamper) {
    case Tamper::kFrameMagic:
      header.magic[1] ^= 1;
      break;
    case Tamper::kFrameAcknowledge:
      header.acknowledged += 1;
      break;
    case Tamper::kFrameChannel:
      header.channel += 1;
      break;
    case Tamper::kFrameNonce:
      header.nonce ^= 1;
      break;
    case Tamper::kFrameSequence:
      header.sequence += 1;
      break;
    default:
      break;
  }
  // The frame must be in the slice before the control record reports the call as answered. The
  // operation's own result is in the frame's reply; the control status of S_OK says only that the
  // call was served.
  std::memcpy(slice, &header, sizeof header);
  return finishControl(S_OK, 0, 0);
}

}  // namespace orq::sim
