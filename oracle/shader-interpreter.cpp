// The shader interpreter: metadata read through LLVM, the runtime's host
// functions, and the threads that play the lanes.
#include "oracle/shader-interpreter.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>

#include "oracle/llvm-oracle.h"

namespace orq::oracle {

namespace detail {
// load() hands a copy of this text to JitHarness::compile together with the shader module. It
// declares the @orq.interp.* functions that kHostFunctions must supply by name, so a host function
// changes together with its declaration there.
extern const std::string_view kShaderRuntime;  // shader-runtime.ll, generated into the build
}

namespace {

using Kind = MetadataValue::Kind;

// Resource kinds of DXIL that change how a buffer is addressed.
constexpr std::uint32_t kRawBuffer = 11;
constexpr std::uint32_t kStructuredBuffer = 12;
// Four 32-bit channels. It is the element size of a typed buffer with neither a format nor a
// stride, and the size of a texel in the textures bound as plain bytes.
constexpr std::uint32_t kTypedElementBytes = 16;
// Residency is tracked in tiles of this size: byte 65535 belongs to tile 0 and byte 65536 to tile
// 1, so four bytes starting at 65534 need both tiles mapped.
constexpr std::uint64_t kBufferTileBytes = 65536;

// dx.op opcodes that the host functions are told, as DXIL numbers them.
constexpr std::int32_t kCBufferLoadLegacy = 59;
constexpr std::int32_t kBufferLoad = 68;  // also the number stores are told
constexpr std::int32_t kRawBufferLoad = 139;
// hostWave switches on these numbers. An opcode that reaches it without a case there ends in
// State::fail, so a new wave operation needs both an entry here and a case.
enum WaveOp : std::int32_t {
  kDerivCoarseX = 83,
  kDerivCoarseY = 84,
  kDerivFineX = 85,
  kDerivFineY = 86,
  kWaveIsFirstLane = 110,
  kWaveAnyTrue = 113,
  kWaveAllTrue = 114,
  kWaveActiveAllEqual = 115,
  kWaveReadLaneAt = 117,
  kWaveReadLaneFirst = 118,
  kWaveActiveOp = 119,
  kWaveActiveBit = 120,
  kWavePrefixOp = 121,
  kWaveAllBitCount = 135,
  kWavePrefixBitCount = 136,
};
// The values count up from 0 and reach atomicUpdate from the runtime as plain numbers (add is 0,
// exchange 8, compare-exchange 9). Inserting or reordering an entry renumbers the ones after it
// and breaks the match with the runtime.
enum AtomicOp : std::int32_t {
  kAtomicAdd,
  kAtomicAnd,
  kAtomicOr,
  kAtomicXor,
  kAtomicIMin,
  kAtomicIMax,
  kAtomicUMin,
  kAtomicUMax,
  kAtomicExchange,
  kAtomicCompareExchange,  // the runtime's own number for atomicCompareExchange
};

// A wait longer than this at a barrier means lanes diverged: the run would
// hang, so the process ends with a message instead.
constexpr auto kDeadlock = std::chrono::seconds(60);

// A barrier whose participants may leave for good (a lane that returned).
class Barrier {
 public:
  // The count must equal the number of lanes that will either arrive or drop. One too many and a
  // round cannot complete, which ends in the kDeadlock abort.
  explicit Barrier(size_t participants) : expected_(participants) {}

  // The last participant to arrive completes the round and goes on without sleeping; the others
  // sleep until the generation moves. With four participants, three wait and the fourth releases
  // them.
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The barrier is reused at once, so a slow waiter may wake when arrived_ already counts the
    // next round. Comparing generations tells it that its own round is over whatever arrived_ says
    // by then.
    std::uint64_t generation = generation_;
    if (++arrived_ == expected_) {
      release();
      return;
    }
    // The predicate absorbs spurious wakeups, and a false result means the time ran out with the
    // round still open. Aborting is the way out here because the missing lanes may be blocked in
    // another barrier and could not be joined.
    if (!changed_.wait_for(lock, kDeadlock, [&] { return generation_ != generation; })) {
      std::fprintf(stderr, "shader interpreter: lanes never met at a barrier or wave operation\n");
      std::abort();
    }
  }

  // Leaves for good, which can itself complete a round. With four expected and three waiting, the
  // drop lowers the count to three and must release them, since no further arrival would.
  void arriveAndDrop() {
    std::lock_guard<std::mutex> lock(mutex_);
    --expected_;
    // The test for zero keeps the last lane's departure, which takes expected_ to 0 while nobody
    // waits, from counting as a completed round.
    if (arrived_ != 0 && arrived_ == expected_) release();
  }

 private:
  // Call with mutex_ held. The count is reset for the next round and the generation moved in the
  // same critical section, so a waiter cannot see one without the other.
  void release() {
    arrived_ = 0;
    ++generation_;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  size_t expected_;
  size_t arrived_ = 0;
  // Counts completed rounds. Waiters test it for inequality with the value they saw on arrival, so
  // its absolute value has no meaning.
  std::uint64_t generation_ = 0;
};

// What a handle points at: the memory bound to one register.
struct Buffer {
  // Borrowed from the binding, so the vector has to outlive the runs that use it. Null for an
  // empty register and for a binding that gives no bytes; the word and element accesses test for
  // it.
  std::vector<std::uint8_t>* bytes = nullptr;
  // A stride given by the binding outranks the ones in the metadata and in the handle annotation;
  // load() and hostAnnotate leave it alone when this is set.
  bool strideGiven = false;
  // Atomic, like kind, because every lane that annotates a handle stores here while lanes on other
  // threads may be computing addresses from it.
  std::atomic<std::uint32_t> stride{0};
  std::atomic<std::uint32_t> kind{0};
  // Width, height and depth of a texture bound as plain bytes without a view. The legacy load,
  // sample, gather and LOD paths work from it.
  std::array<std::uint32_t, 3> extent{};
  ShaderResourceClass resourceClass = ShaderResourceClass::srv;
  std::optional<TypedFormat> format;
  // One flag per tile of kBufferTileBytes, true when mapped. A null pointer means the buffer is
  // not tiled and counts as mapped throughout.
  const std::vector<bool>* tiles = nullptr;
  // A view with a texture switches the texture host functions from the legacy byte model to the
  // reference sampler and the Texture object.
  TextureView view;
  const D3D12_SAMPLER_DESC2* sampler = nullptr;
  FeedbackKind feedback = FeedbackKind::minMip;
  // Width and height, in texels of mip 0 of the sampled texture, that one texel of a feedback map
  // covers. hostFeedback divides by both and refuses a binding where either is 0.
  std::array<std::uint32_t, 2> feedbackRegion{};
};

// One record of "!dx.resources".
struct Resource {
  // resourceClass is the position of the list the record came from. A rangeSize of 0xFFFFFFFF
  // marks an unbounded range, and kind is filled in for classes 0 and 1 and stays 0 for the other
  // two.
  std::uint32_t resourceClass = 0, id = 0, space = 0, lowerBound = 0, rangeSize = 0, kind = 0, stride = 0;
};

// The lanes of one wave exchange their values through slots.
struct Wave {
  // Lanes enter as alive and are not revived, so a Wave serves a single run of its lanes. Its
  // barrier can be neither copied nor moved, hence whoever holds Waves must construct them in
  // place.
  explicit Wave(std::uint32_t lanes)
      : sync(lanes),
        slots(lanes),
        wideSlots(lanes),
        alive(std::make_unique<std::atomic<bool>[]>(lanes)),
        lanes(lanes) {
    for (std::uint32_t k = 0; k < lanes; ++k) alive[k] = true;
  }
  Barrier sync;
  // Each lane writes its own entry before the first barrier of an operation and reads the others'
  // between the two barriers. That order is what lets plain words be shared without a lock.
  std::vector<std::uint32_t> slots;
  std::vector<std::uint64_t> wideSlots;  // the values of 64-bit wave operations
  // Cleared by runLane when a lane returns, and read by the others to skip its stale slot. An
  // array behind a pointer, because a vector cannot grow with elements that neither copy nor move.
  std::unique_ptr<std::atomic<bool>[]> alive;
  std::uint32_t lanes;
};

// Everything one shader thread knows about itself. dispatch() and runInvocations() fill it in,
// runLane publishes it through `current`, and the host functions find their state, wave, group and
// invocation from there.
struct Lane {
  ShaderInterpreter::State* state = nullptr;
  std::array<std::uint32_t, 3> threadId{}, groupId{}, inGroup{};
  std::uint32_t flat = 0;
  std::uint32_t index = 0;  // within the wave
  Wave* wave = nullptr;
  Barrier* group = nullptr;
  // Set by runInvocations() and null under dispatch(), so the host functions for inputs and
  // outputs test it; without it, reads give 0 and writes are dropped.
  ShaderInvocation* invocation = nullptr;
  std::map<std::uint32_t, std::uint32_t> temps;
  void (*function)() = nullptr;  // the entry, or a hull shader's patch-constant function
};

// The compiled shader calls host functions without any context argument, so each lane's thread
// carries its own pointer. It is valid between the start and end of runLane; a host function
// called on another thread would dereference null.
thread_local Lane* current = nullptr;

}  // namespace

// Shared by all lanes of a run. The error and mesh outputs have their own locks, the
// shader-visible kind and stride are atomic, and the remaining members are set by load(), bind()
// and the setters, which must therefore not overlap a run.
struct ShaderInterpreter::State {
  std::uint32_t waveSize = 4;
  std::unique_ptr<JitHarness> jit;
  void (*entry)() = nullptr;
  void (*patchConstants)() = nullptr;
  std::array<std::uint32_t, 3> groupSize{1, 1, 1};
  std::vector<Resource> resources;
  // Handles given to the shader are plain pointers to these Buffers. Holding each by unique_ptr
  // keeps its address fixed while the map grows; binding a register again replaces its Buffer and
  // ends the old handles.
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::unique_ptr<Buffer>>
      buffers;  // class, space, register
  // The handle of a register with nothing bound. With no bytes, texture or sampler, buffer loads
  // from it read 0 and stores have no effect, so host functions need no null handle check. One
  // object serves every such register, so lanes must not change it.
  Buffer unbound;
  std::mutex errorLock;
  std::string error;
  std::mutex meshLock;
  MeshOutputs mesh;
  HostSamplerProfile profile;
  // Storage of the scalar groupshared words the module declares external.
  std::vector<std::unique_ptr<std::uint64_t[]>> externalGroupShared;
  // Borrowed: load() calls it, so it must still exist whenever load() runs.
  InterpreterExtension* extension = nullptr;

  // The first failure wins, since later ones are often its consequences. Nothing is unwound: the
  // lane continues with whatever its host function returns, so that lanes waiting for it still
  // meet it, and the text comes back at the end of the run.
  void fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(errorLock);
    if (error.empty()) error = why;
  }
};

namespace {

// ---------------------------------------------------------------------------
// Buffers.

std::uint32_t readWord(const Buffer& buffer, std::uint64_t address) {
  std::uint32_t word = 0;
  if (buffer.bytes && address + 4 <= buffer.bytes->size())
    std::memcpy(&word, buffer.bytes->data() + address, 4);
  return word;
}

// Mirrors readWord: a word that would cross the end is dropped whole, so no part of it reaches the
// buffer.
void writeWord(Buffer& buffer, std::uint64_t address, std::uint32_t word) {
  if (buffer.bytes && address + 4 <= buffer.bytes->size())
    std::memcpy(buffer.bytes->data() + address, &word, 4);
}

// The byte address of element `index` at `offset` as the operation `op`
// addresses the buffer: constant-buffer rows of 16 bytes; raw buffers by
// byte; structured buffers by element and offset; typed buffers by element.
std::uint64_t byteAddress(const Buffer& buffer, std::int32_t op, std::uint32_t index, std::uint32_t offset) {
  const std::uint32_t kind = buffer.kind, stride = buffer.stride;
  if (op == kCBufferLoadLegacy) return std::uint64_t(index) * 16;
  if (kind == kStructuredBuffer) return std::uint64_t(index) * stride + offset;
  // A raw-buffer load on a buffer whose kind is not structured counts bytes too. The structured
  // test stands first because the same opcode addresses structured buffers by element.
  if (kind == kRawBuffer || op == kRawBufferLoad) return index;
  return std::uint64_t(index) * (stride ? stride : kTypedElementBytes);
}

Buffer* bufferOf(void* handle) {
  return static_cast<Buffer*>(handle);
}

// ---------------------------------------------------------------------------
// Host functions: the runtime declares them as @orq.interp.*.

std::int32_t hostSystemValue(std::int32_t kind, std::int32_t component) {
  const Lane& lane = *current;
  // Taken as unsigned modulo 3, the component stays a valid index into the three-part ids even
  // when it is negative: -1 becomes 4294967295, which leaves 0.
  std::uint32_t c = static_cast<std::uint32_t>(component) % 3;
  switch (kind) {
    case 0:
      return static_cast<std::int32_t>(lane.threadId[c]);
    case 1:
      return static_cast<std::int32_t>(lane.groupId[c]);
    case 2:
      return static_cast<std::int32_t>(lane.inGroup[c]);
    case 3:
      return static_cast<std::int32_t>(lane.flat);
    case 4:
      return static_cast<std::int32_t>(lane.index);
    case 5:
      return static_cast<std::int32_t>(lane.state->waveSize);
  }
  return 0;
}

// Forms other than 0 carry the register space directly in rangeOrSpace. The index is used as the
// register number itself; no lower bound of the range is added to it. A declared register with
// nothing bound yields the unbound buffer without an error, unlike an undeclared range.
void* hostHandle(std::int32_t form, std::int32_t resourceClass, std::int32_t rangeOrSpace,
                 std::int32_t index) {
  ShaderInterpreter::State& state = *current->state;
  std::uint32_t cls = static_cast<std::uint32_t>(resourceClass), reg = static_cast<std::uint32_t>(index);
  std::uint32_t space = static_cast<std::uint32_t>(rangeOrSpace);
  if (form == 0) {  // createHandle names the range by its record's id
    auto record = std::find_if(state.resources.begin(), state.resources.end(), [&](const Resource& r) {
      return r.resourceClass == cls && r.id == static_cast<std::uint32_t>(rangeOrSpace);
    });
    if (record == state.resources.end()) {
      state.fail("createHandle names range " + std::to_string(rangeOrSpace) +
                 " that the module does not declare");
      return &state.unbound;
    }
    space = record->space;
  }
  auto found = state.buffers.find({cls, space, reg});
  return found == state.buffers.end() ? &state.unbound : found->second.get();
}

void hostAnnotate(void* handle, std::int32_t kindWord, std::int32_t stride) {
  Buffer& buffer = *bufferOf(handle);
  // Keeps the shared unbound buffer as it is, and leaves a texture bound through a view alone with
  // the kind its declaration gave it.
  if (buffer.bytes == nullptr) return;
  // The low byte of the word is the resource kind; the bits above it are other properties and
  // would spoil the comparisons with the kind constants.
  std::uint32_t kind = static_cast<std::uint32_t>(kindWord) & 0xFF;
  buffer.kind = kind;
  if (!buffer.strideGiven && kind == kStructuredBuffer) buffer.stride = static_cast<std::uint32_t>(stride);
}

// The element of a typed buffer with a format, or null outside the buffer
// or when the host profile lacks the format.
std::uint8_t* typedElement(const Buffer& buffer, std::uint32_t index) {
  const TypedFormat& format = *buffer.format;
  ShaderInterpreter::State& state = *current->state;
  // Checked ahead of the bounds, so a profile without such views reports an error even for an
  // index outside the buffer.
  if (format.channels == 3 && !state.profile.threeComponentTypedBuffers) {
    state.fail("the host profile has no typed-buffer views of three-component formats");
    return nullptr;
  }
  // The whole element has to fit: with 12-byte elements in a 30-byte buffer, index 1 ends at 24
  // and is found, while index 2 would end at 36 and gives null.
  const std::uint64_t address = std::uint64_t(index) * format.bytes;
  if (!buffer.bytes || address + format.bytes > buffer.bytes->size()) return nullptr;
  return buffer.bytes->data() + address;
}

// Loads and stores both arrive with the number kBufferLoad here, so one test covers the two
// directions. Raw and structured kinds are excluded because they address plain words even if the
// binding carries a format.
bool formatted(const Buffer& buffer, std::int32_t op) {
  return buffer.format && op == kBufferLoad && buffer.kind != kRawBuffer && buffer.kind != kStructuredBuffer;
}

// Whether bytes [first, first + count) of a tiled buffer lie in mapped tiles;
// an untiled buffer is mapped throughout.
bool bytesMapped(const Buffer& buffer, std::uint64_t first, std::uint64_t count) {
  // A count of 0 touches no byte, and returning early also keeps first + count - 1 from wrapping
  // below zero when first is 0.
  if (!buffer.tiles || count == 0) return true;
  const std::vector<bool>& tiles = *buffer.tiles;
  // Both end tiles are included, so an access that straddles a boundary needs the two tiles
  // mapped. A tile past the end of the list counts as unmapped.
  for (std::uint64_t tile = first / kBufferTileBytes; tile <= (first + count - 1) / kBufferTileBytes; ++tile)
    if (tile >= tiles.size() || !tiles[tile]) return false;
  return true;
}

// The components `mask` names of the element at `index` (a formatted typed
// element whole); bytes in unmapped tiles read 0 and make the status 1.
void hostLoad(void* handle, std::int32_t op, std::int32_t index, std::int32_t offset, std::int32_t mask,
              std::uint32_t* words) {
  const Buffer& buffer = *bufferOf(handle);
  // Five words go back to the runtime: four components and the residency status. Clearing them
  // first means that an element outside the buffer reads as zeros.
  std::fill(words, words + 5, 0u);
  bool mapped = true;
  if (formatted(buffer, op)) {
    if (const std::uint8_t* element = typedElement(buffer, std::uint32_t(index))) {
      const std::uint64_t at = std::uint64_t(element - buffer.bytes->data());
      // A formatted element is read as a unit, so one unmapped tile under any of its bytes zeroes
      // all its components, whereas the other branch decides for each 32-bit word.
      mapped = bytesMapped(buffer, at, buffer.format->bytes);
      const auto values = decodeElement(*buffer.format, element);
      if (mapped) std::copy(values.begin(), values.end(), words);
    }
  } else {
    std::uint64_t address =
        byteAddress(buffer, op, static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(offset));
    for (std::uint32_t c = 0; c < 4; ++c) {
      // A component outside the mask passes a count of 0, which counts as mapped. An unmapped tile
      // under a component the shader did not ask for thus leaves the status alone.
      const bool here = bytesMapped(buffer, address + 4 * c, (mask >> c & 1) ? 4 : 0);
      mapped = mapped && here;
      words[c] = here ? readWord(buffer, address + 4 * c) : 0;
    }
  }
  // A status of 0 stands for fully mapped and 1 for not. A profile without residency status
  // reports 0 even when the tiles were unmapped, though the values still read as zeros.
  words[4] = mapped || !current->state->profile.residencyStatus ? 0 : 1;
}

// Whether a 64-bit access's second 16 bytes follow in the offset (1) rather
// than in the index.
std::int32_t hostStructured(void* handle) {
  return bufferOf(handle)->kind == kStructuredBuffer ? 1 : 0;
}

// The texture kinds of DXIL (1 to 10) and the coordinates that take part in
// their level of detail (none for the multisample and cube kinds).
constexpr std::uint32_t kTextureKinds = 11;
constexpr std::uint32_t kLodCoordinates[kTextureKinds] = {0, 1, 2, 0, 3, 0, 1, 2, 0, 0, 0};

bool isTexture(const Buffer& buffer) {
  return buffer.kind >= 1 && buffer.kind < kTextureKinds;
}

// A texture view's extent at a mip of the view, its elements (cubes of a cube
// array) and its mip count, or for a multisample texture its sample count.
void textureDimensions(const Buffer& buffer, std::uint32_t mip, std::uint32_t* words) {
  const TextureView& view = buffer.view;
  const Texture& texture = *view.texture;
  const bool uav = buffer.resourceClass == ShaderResourceClass::uav;
  // A UAV exposes a single mip, so its count is 1 and the mip argument is ignored in favour of the
  // view's first one.
  const std::uint32_t mips = uav ? 1 : view.mips();
  if (uav) mip = 0;
  const TextureKind kind = texture.description().kind;
  const bool multisample = kind == TextureKind::texture2DMS || kind == TextureKind::texture2DMSArray;
  // Written ahead of the range check, so a query for a mip the view lacks still returns the mip or
  // sample count along with extents of 0, which hostDimensions has put there.
  words[3] = multisample ? texture.description().sampleCount : mips;
  if (mip >= mips) return;
  const std::uint32_t m = view.mostDetailedMip + mip;
  words[0] = texture.width(m);
  // Six slices make one cube, so a cube-array view of 12 slices reports 2 elements.
  const std::uint32_t slices = texture.isCube() ? view.slices() / 6 : view.slices();
  switch (kind) {
    case TextureKind::texture1D:
      return;
    case TextureKind::texture1DArray:
      words[1] = slices;
      return;
    case TextureKind::texture3D:
      words[1] = texture.height(m);
      words[2] = texture.depth(m);
      return;
    default:
      words[1] = texture.height(m);
      if (texture.isArray()) words[2] = slices;
  }
}

// A buffer's element count (bytes of a raw buffer); a texture's extent at
// the mip level and its one mip.
void hostDimensions(void* handle, std::int32_t mip, std::uint32_t* words) {
  const Buffer& buffer = *bufferOf(handle);
  std::fill(words, words + 4, 0u);
  // A view is tested before the bytes because a texture bound through a view need not have any.
  if (buffer.view.texture) return textureDimensions(buffer, std::uint32_t(mip), words);
  if (!buffer.bytes) return;
  const std::uint32_t kind = buffer.kind, stride = buffer.stride;
  if (isTexture(buffer)) {
    if (mip != 0) return;
    std::copy(buffer.extent.begin(), buffer.extent.end(), words);
    words[3] = 1;
    return;
  }
  const std::uint64_t bytes = buffer.bytes->size();
  if (buffer.format && kind != kRawBuffer && kind != kStructuredBuffer) {
    words[0] = static_cast<std::uint32_t>(bytes / buffer.format->bytes);
    return;
  }
  // Division drops an incomplete last element: 100 bytes at a stride of 12 count as 8. A raw
  // buffer answers in bytes, and a missing stride falls back to 16, which also keeps the division
  // defined.
  words[0] =
      static_cast<std::uint32_t>(kind == kRawBuffer ? bytes : bytes / (stride ? stride : kTypedElementBytes));
}

void hostStore(void* handle, std::int32_t op, std::int32_t index, std::int32_t offset, std::uint32_t v0,
               std::uint32_t v1, std::uint32_t v2, std::uint32_t v3, std::int32_t mask) {
  Buffer& buffer = *bufferOf(handle);
  if (formatted(buffer, op)) {
    std::uint8_t* element = typedElement(buffer, std::uint32_t(index));
    // A formatted store is dropped as a whole if the element lies outside the buffer or touches an
    // unmapped tile. The word-by-word branch below instead keeps the components that land in
    // mapped tiles.
    if (element && bytesMapped(buffer, std::uint64_t(element - buffer.bytes->data()), buffer.format->bytes))
      encodeElement(*buffer.format, {v0, v1, v2, v3}, std::uint32_t(mask), element);
    return;
  }
  std::uint64_t address =
      byteAddress(buffer, op, static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(offset));
  const std::uint32_t values[4] = {v0, v1, v2, v3};
  for (std::uint32_t c = 0; c < 4; ++c)
    if ((mask & (1 << c)) && bytesMapped(buffer, address + 4 * c, 4))
      writeWord(buffer, address + 4 * c, values[c]);
}

// One read-modify-write of a 32- or 64-bit word in place.
template <typename Word>
Word atomicUpdate(Word& place, std::int32_t op, Word value, Word compare) {
  using Signed = std::make_signed_t<Word>;
  std::atomic_ref<Word> word(place);
  auto update = [&](auto next) {
    Word old = word.load();
    // A failed exchange refreshes `old` with the current value, and the next turn computes
    // next(old) anew, so an update by another lane in between is not lost.
    while (!word.compare_exchange_weak(old, next(old))) {}
    return old;
  };
  switch (op) {
    case kAtomicAdd:
      return word.fetch_add(value);
    case kAtomicAnd:
      return word.fetch_and(value);
    case kAtomicOr:
      return word.fetch_or(value);
    case kAtomicXor:
      return word.fetch_xor(value);
    case kAtomicIMin:
      // The operands are compared as signed but returned as bits, so 0xFFFFFFFF counts as -1 and
      // is the minimum against 0. The unsigned case below would choose 0.
      return update([&](Word old) { return Signed(old) < Signed(value) ? old : value; });
    case kAtomicIMax:
      return update([&](Word old) { return Signed(old) > Signed(value) ? old : value; });
    case kAtomicUMin:
      return update([&](Word old) { return std::min(old, value); });
    case kAtomicUMax:
      return update([&](Word old) { return std::max(old, value); });
    case kAtomicExchange:
      return word.exchange(value);
    case kAtomicCompareExchange: {
      Word expected = compare;
      // On failure `expected` receives the value found, and on success it still equals it, so
      // returning it gives the old value either way. The strong form is needed because there is no
      // loop to absorb a spurious failure.
      word.compare_exchange_strong(expected, value);
      return expected;
    }
  }
  current->state->fail("atomic operation " + std::to_string(op) + " is not modelled");
  return 0;
}

// Channel 0 of texel (x, y) of a texture UAV's mip, in slice z of an array
// view; null outside the view.
std::uint32_t* textureWord(const Buffer& buffer, std::int32_t x, std::int32_t y, std::int32_t z) {
  const TextureView& view = buffer.view;
  Texture& texture = *view.texture;
  TexelAddress at;
  at.mip = view.mostDetailedMip;
  at.slice = view.firstArraySlice;
  at.x = std::uint32_t(x);
  at.y = std::uint32_t(y);
  if (texture.isArray()) {
    // Tested before the slice is added to the view's first one, so the shader cannot reach slices
    // of the texture outside its view. A negative z becomes a large unsigned number and fails the
    // test too.
    if (std::uint32_t(z) >= view.slices()) return nullptr;
    at.slice += std::uint32_t(z);
  }
  return texture.channel(at, 0);
}

std::uint32_t hostAtomic(void* handle, std::int32_t op, std::int32_t a0, std::int32_t a1, std::int32_t a2,
                         std::uint32_t value, std::uint32_t compare) {
  Buffer& buffer = *bufferOf(handle);
  if (buffer.view.texture) {
    std::uint32_t* word = textureWord(buffer, a0, a1, a2);
    if (word) return atomicUpdate(*word, op, value, compare);
    // Outside the texture the atomic returns 0. Whether that is a silent drop or also an error is
    // a property of the simulated host.
    if (!current->state->profile.robustTextureAtomics)
      current->state->fail(
          "an atomic on a texture UAV lies outside it, which the host profile does not drop");
    return 0;
  }
  const std::uint32_t kind = buffer.kind, stride = buffer.stride;
  std::uint64_t address = kind == kRawBuffer ? std::uint64_t(std::uint32_t(a0))
                          : kind == kStructuredBuffer
                              ? std::uint64_t(std::uint32_t(a0)) * stride + std::uint32_t(a1)
                              : std::uint64_t(std::uint32_t(a0)) * (stride ? stride : 4);
  // A misaligned word or one that crosses the end is left untouched and returns 0; atomic_ref
  // could not be used on the former.
  if (!buffer.bytes || address % 4 != 0 || address + 4 > buffer.bytes->size()) return 0;
  return atomicUpdate(*reinterpret_cast<std::uint32_t*>(buffer.bytes->data() + address), op, value, compare);
}

// A 64-bit atomic on a raw or structured buffer's element, or on the first
// two channels of a typed buffer's element as its loads and stores address
// them (low word in channel 0). The word must be 8-byte aligned.
std::uint64_t hostAtomic64(void* handle, std::int32_t op, std::int32_t a0, std::int32_t a1, std::int32_t,
                           std::uint64_t value, std::uint64_t compare) {
  Buffer& buffer = *bufferOf(handle);
  // Opcode 0 is neither the constant-buffer nor the raw-buffer load, so the buffer's kind alone
  // picks the addressing. In a structured buffer of stride 12, element 1 at offset 4 is byte 16
  // and usable; at offset 0 it is byte 12 and fails the alignment test below.
  std::uint64_t address =
      byteAddress(buffer, 0, static_cast<std::uint32_t>(a0), static_cast<std::uint32_t>(a1));
  if (!buffer.bytes || address % 8 != 0 || address + 8 > buffer.bytes->size()) return 0;
  return atomicUpdate(*reinterpret_cast<std::uint64_t*>(buffer.bytes->data() + address), op, value, compare);
}

// A slot nobody has written reads as 0, so an incomplete set of inputs does not stop the shader.
std::uint32_t slotValue(const std::map<SignatureSlot, std::uint32_t>& values, std::int32_t element,
                        std::int32_t row, std::int32_t column) {
  auto found = values.find({std::uint32_t(element), std::uint32_t(row), std::uint32_t(column)});
  return found == values.end() ? 0 : found->second;
}

// A vertex of a primitive or control point of a patch, or nullptr past its end.
const std::map<SignatureSlot, std::uint32_t>* patchPoint(
    const std::vector<std::map<SignatureSlot, std::uint32_t>>& patch, std::int32_t point) {
  // The cast turns a negative index into a very large one, so a single comparison rejects both
  // ends.
  return std::uint32_t(point) < patch.size() ? &patch[std::uint32_t(point)] : nullptr;
}

std::uint32_t hostLoadInput(std::int32_t element, std::int32_t row, std::int32_t column,
                            std::int32_t vertex) {
  const ShaderInvocation* invocation = current->invocation;
  if (!invocation) return 0;
  // Driver slots (negative elements) stay per invocation.
  if (invocation->vertices.empty() || element < 0) return slotValue(invocation->inputs, element, row, column);
  const auto* point = patchPoint(invocation->vertices, vertex);
  return point ? slotValue(*point, element, row, column) : 0;
}

std::uint32_t hostOutputControlPoint() {
  const ShaderInvocation* invocation = current->invocation;
  return invocation ? invocation->outputControlPoint : 0;
}

std::uint32_t hostLoadOutputControlPoint(std::int32_t element, std::int32_t row, std::int32_t column,
                                         std::int32_t point) {
  const ShaderInvocation* invocation = current->invocation;
  const auto* values = invocation ? patchPoint(invocation->outputControlPoints, point) : nullptr;
  return values ? slotValue(*values, element, row, column) : 0;
}

void hostStorePatchConstant(std::int32_t element, std::int32_t row, std::int32_t column, std::uint32_t bits) {
  if (ShaderInvocation* invocation = current->invocation)
    invocation->patchConstants[{std::uint32_t(element), std::uint32_t(row), std::uint32_t(column)}] = bits;
}

void hostStoreOutput(std::int32_t element, std::int32_t row, std::int32_t column, std::uint32_t bits) {
  if (ShaderInvocation* invocation = current->invocation)
    invocation->outputs[{std::uint32_t(element), std::uint32_t(row), std::uint32_t(column)}] = bits;
}

// One entry point serves both directions. A write returns the value stored, a register not written
// yet reads 0, and the map belongs to the lane, so no lock is needed.
std::uint32_t hostTempReg(std::int32_t write, std::int32_t index, std::uint32_t value) {
  std::map<std::uint32_t, std::uint32_t>& temps = current->temps;
  if (write) return temps[std::uint32_t(index)] = value;
  auto found = temps.find(std::uint32_t(index));
  return found == temps.end() ? 0 : found->second;
}

// Marks the invocation and lets the lane run on, so it still takes part in later wave operations
// and derivatives. The caller decides from the flag what to do with the outputs.
void hostDiscard() {
  if (ShaderInvocation* invocation = current->invocation) invocation->discarded = true;
}

// Flags 1 synchronise the group; the others only fence memory.
void hostBarrier(std::int32_t flags) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The barrier spans the whole thread group under dispatch() and one wave-sized batch under
  // runInvocations(). A lane that has already returned has dropped out of it and is not waited
  // for.
  if (flags & 1) current->group->arriveAndWait();
}

void hostEmit(std::int32_t stream, std::int32_t what) {
  ShaderInvocation* invocation = current->invocation;
  // Bit 1 emits a vertex and bit 2 cuts the strip; 3 does both, with the emit first so that the
  // cut falls after that vertex. The outputs are not cleared, so a value the shader does not write
  // again carries over to its next vertex.
  if (invocation && (what & 1)) invocation->emitted.emplace_back(std::uint32_t(stream), invocation->outputs);
  // A cut is stored as the number of vertices emitted so far over all streams: after three emits
  // it is 3, meaning that the strip ends before entry 3 of `emitted`.
  if (invocation && (what & 2))
    invocation->cuts.emplace_back(std::uint32_t(stream), invocation->emitted.size());
}

// kind: 0 vertex output, 1 primitive output, 2 a primitive's vertex index
// (column: the corner), 3 the output counts (column 0 vertices, 1
// primitives).
void hostMeshOutput(std::int32_t kind, std::int32_t element, std::int32_t row, std::int32_t column,
                    std::uint32_t value, std::int32_t index) {
  ShaderInterpreter::State& state = *current->state;
  // The lanes of a mesh shader group fill the same maps from their own threads, and inserting into
  // a map moves its inner links, so writes to different vertices must exclude each other as well.
  std::lock_guard<std::mutex> lock(state.meshLock);
  MeshOutputs& mesh = state.mesh;
  const SignatureSlot slot{std::uint32_t(element), std::uint32_t(row), std::uint32_t(column)};
  switch (kind) {
    case 0:
      mesh.vertices[{slot, std::uint32_t(index)}] = value;
      return;
    case 1:
      mesh.primitives[{slot, std::uint32_t(index)}] = value;
      return;
    case 2:
      // The remainder keeps the corner within the three indices of a triangle.
      mesh.indices[std::uint32_t(index)][std::uint32_t(column) % 3] = value;
      return;
    case 3:
      (column == 0 ? mesh.vertexCount : mesh.primitiveCount) = value;
      return;
  }
}

float asFloat(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

std::uint32_t asBits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// Sum, product, min or max (operations 0 to 3 of waveActiveOp) of two lane
// values of one type: 1 float, else integer, signed when sign is 0.
std::uint32_t combine(std::int32_t op, std::int32_t sign, std::int32_t type, std::uint32_t a,
                      std::uint32_t b) {
  if (type == 1) {
    float x = asFloat(a), y = asFloat(b);
    switch (op) {
      case 0:
        return asBits(x + y);
      case 1:
        return asBits(x * y);
      case 2:
        return asBits(std::min(x, y));
      default:
        return asBits(std::max(x, y));
    }
  }
  switch (op) {
    case 0:
      return a + b;
    case 1:
      return a * b;
    case 2:
      return sign == 0 ? std::uint32_t(std::min(std::int32_t(a), std::int32_t(b))) : std::min(a, b);
    default:
      return sign == 0 ? std::uint32_t(std::max(std::int32_t(a), std::int32_t(b))) : std::max(a, b);
  }
}

// Every wave operation is a rendezvous in two steps: publish the own value and wait, then compute
// from everyone's values and wait again. All running lanes of the wave must therefore make the
// same sequence of calls, and each computes its own result from the shared slots.
std::uint32_t hostWave(std::int32_t op, std::int32_t kind, std::int32_t sign, std::int32_t type,
                       std::uint32_t bits, std::int32_t laneArgument) {
  Lane& lane = *current;
  Wave& wave = *lane.wave;
  wave.slots[lane.index] = bits;
  wave.sync.arriveAndWait();
  // Every lane still running has written its slot.
  std::vector<std::uint32_t> live;
  // Reading the flags after the barrier gives all lanes the same list: a returning lane clears its
  // flag before it drops out of the barrier, and no lane can return while it is inside this
  // operation.
  for (std::uint32_t k = 0; k < wave.lanes; ++k)
    if (wave.alive[k]) live.push_back(k);
  auto value = [&](std::uint32_t k) { return wave.slots[k]; };
  std::uint32_t result = 0;
  switch (op) {
    case kWaveIsFirstLane:
      result = !live.empty() && live.front() == lane.index;
      break;
    case kWaveAnyTrue:
      result = std::any_of(live.begin(), live.end(), [&](std::uint32_t k) { return value(k) & 1; });
      break;
    case kWaveAllTrue:
      result = std::all_of(live.begin(), live.end(), [&](std::uint32_t k) { return value(k) & 1; });
      break;
    case kWaveActiveAllEqual:
      result = std::all_of(live.begin(), live.end(), [&](std::uint32_t k) { return value(k) == bits; });
      break;
    case kWaveReadLaneAt:
      result = std::uint32_t(laneArgument) < wave.lanes ? value(std::uint32_t(laneArgument)) : 0;
      break;
    case kWaveReadLaneFirst:
      result = live.empty() ? 0 : value(live.front());
      break;
    case kWaveActiveOp:
    case kWavePrefixOp: {
      bool prefix = op == kWavePrefixOp;
      // The identity of the operation, for the first lane of a prefix.
      std::uint32_t identity = kind == 1 ? (type == 1 ? asBits(1.0f) : 1) : 0;
      bool first = true;
      result = identity;
      // With slots 3, 5, 2, 7 and a sum, lane 2's prefix combines lanes 0 and 1 into 8, lane 0
      // keeps the identity 0, and the full operation gives 17 everywhere. The first value replaces
      // the identity, so minimum and maximum need none.
      for (std::uint32_t k : live) {
        if (prefix && k >= lane.index) break;
        result = first ? value(k) : combine(kind, sign, type, result, value(k));
        first = false;
      }
      if (!prefix && live.empty()) result = 0;
      break;
    }
    case kWaveActiveBit: {
      // AND has to start from all ones, since starting from 0 would clear every bit; OR and XOR
      // start from 0.
      result = kind == 0 ? ~0u : 0;
      for (std::uint32_t k : live)
        result = kind == 0 ? result & value(k) : kind == 1 ? result | value(k) : result ^ value(k);
      break;
    }
    case kDerivCoarseX:
    case kDerivCoarseY:
    case kDerivFineX:
    case kDerivFineY: {
      // Lanes 4q to 4q + 3 are a quad: top left, top right, bottom left,
      // bottom right. A partner lane that is missing or has returned reads
      // as the calling lane, so a lone lane sees a derivative of 0.
      auto read = [&](std::uint32_t k) {
        return std::bit_cast<float>(k < wave.lanes && wave.alive[k] ? value(k) : bits);
      };
      std::uint32_t step = (op == kDerivCoarseX || op == kDerivFineX) ? 1 : 2;
      // Coarse derivatives use the quad's top-left lane as base for all four lanes, fine ones the
      // lane's own row or column. For lane 7, coarse X is lane 5 minus lane 4 and fine X lane 7
      // minus lane 6; coarse Y is lane 6 minus lane 4 and fine Y lane 7 minus lane 5.
      std::uint32_t base =
          (op == kDerivCoarseX || op == kDerivCoarseY) ? lane.index & ~3u : lane.index & ~step;
      result = std::bit_cast<std::uint32_t>(read(base + step) - read(base));
      break;
    }
    case kWaveAllBitCount:
    case kWavePrefixBitCount:
      for (std::uint32_t k : live)
        if ((op == kWaveAllBitCount || k < lane.index) && (value(k) & 1)) ++result;
      break;
    default:
      // Falls through to the second barrier instead of returning, because the other lanes of the
      // wave would wait there for this one.
      lane.state->fail("wave operation " + std::to_string(op) + " is not modelled");
  }
  // Nobody writes a slot again before every lane has read them all.
  wave.sync.arriveAndWait();
  return result;
}

// The four words of a lane mask over the lanes still running: the lanes
// whose value is set (a ballot), or equals this lane's (a match).
void hostLaneMask(std::int32_t value, std::int32_t match, std::uint32_t* words) {
  Lane& lane = *current;
  Wave& wave = *lane.wave;
  const std::uint32_t own = std::uint32_t(value);
  wave.slots[lane.index] = own;
  wave.sync.arriveAndWait();
  std::fill(words, words + 4, 0u);
  for (std::uint32_t k = 0; k < wave.lanes && k < 128; ++k)
    if (wave.alive[k] && (match ? wave.slots[k] == own : wave.slots[k] != 0)) words[k / 32] |= 1u << (k % 32);
  wave.sync.arriveAndWait();
}

// Texels of the first layer: four 32-bit channels each, in rows of the
// extent's width.
std::uint32_t texelWord(const Buffer& texture, std::int64_t x, std::int64_t y, std::uint32_t channel) {
  const auto [width, height, depth] = texture.extent;
  if (x < 0 || y < 0 || x >= width || y >= height || depth == 0 || channel > 3) return 0;
  return readWord(texture, (std::uint64_t(y) * width + std::uint64_t(x)) * kTypedElementBytes + 4 * channel);
}

// Wrap addressing: the texel coordinate taken modulo the size.
std::int64_t wrapped(std::int64_t coordinate, std::uint32_t size) {
  if (size == 0) return 0;
  // The remainder takes the sign of the dividend in C++, so -1 over a size of 8 gives -1, and
  // adding the size turns it into 7. The check for 0 above avoids a division by zero.
  const std::int64_t r = coordinate % std::int64_t(size);
  return r < 0 ? r + size : r;
}

// The legacy texel model: the texel of mip 0 at (x, y) plus the offsets in
// full; outside the texture it reads 0.
void legacyTextureLoad(const Buffer& texture, std::int32_t mip, std::int32_t x, std::int32_t y,
                       std::int32_t o0, std::int32_t o1, std::uint32_t* words) {
  // Added in 64 bits, so that a coordinate near the 32-bit limit plus an offset ends outside the
  // texture instead of overflowing.
  const std::int64_t tx = std::int64_t(x) + o0, ty = std::int64_t(y) + o1;
  const bool inside = isTexture(texture) && mip == 0 && tx >= 0 && ty >= 0 && tx < texture.extent[0] &&
                      ty < texture.extent[1];
  for (std::uint32_t c = 0; c < 4; ++c) words[c] = inside ? texelWord(texture, tx, ty, c) : 0;
  words[4] = 0;
}

// A point sample of mip 0 at normalized (u, v) plus the offsets, wrapped.
void legacySample(const Buffer& texture, float u, float v, std::int32_t o0, std::int32_t o1,
                  std::uint32_t* words) {
  const auto [width, height, depth] = texture.extent;
  // The offset is added to the texel index before wrapping: at a width of 8, u = 1.25 falls in
  // texel 10, which wraps to 2, and an offset of -3 makes it 7.
  const std::int64_t x = wrapped(texelIndex(double(u) * width) + o0, width);
  const std::int64_t y = wrapped(texelIndex(double(v) * height) + o1, height);
  for (std::uint32_t c = 0; c < 4; ++c) words[c] = texelWord(texture, x, y, c);
  words[4] = 0;
}

// One channel of the 2x2 footprint at normalized (u, v) plus the offsets,
// wrapped, in the order of a gather: (x, y + 1), (x + 1, y + 1), (x + 1, y),
// (x, y) from the footprint's top-left texel (x, y).
void legacyGather(const Buffer& texture, float u, float v, std::int32_t o0, std::int32_t o1,
                  std::int32_t channel, std::uint32_t* words) {
  const auto [width, height, depth] = texture.extent;
  // Half a texel is subtracted because texel centres lie at half-integers: at a width of 8, u =
  // 0.5 gives 3.5 and a footprint of texels 3 and 4. At u = 0 the result is texel -1, which wraps
  // to 7 and pairs with texel 0.
  const std::int64_t x = texelIndex(double(u) * width - 0.5) + o0;
  const std::int64_t y = texelIndex(double(v) * height - 0.5) + o1;
  // Each corner is wrapped on its own in the loop below, so a footprint across the right or bottom
  // edge takes its far texels from the opposite side.
  const std::int64_t corners[4][2] = {{x, y + 1}, {x + 1, y + 1}, {x + 1, y}, {x, y}};
  for (std::uint32_t k = 0; k < 4; ++k)
    words[k] = texelWord(texture, wrapped(corners[k][0], width), wrapped(corners[k][1], height),
                         std::uint32_t(channel));
  words[4] = 0;
}

// dx.op opcodes of the sampling operations, as the runtime passes them.
enum SampleOp : std::int32_t {
  kSample = 60,
  kSampleBias = 61,
  kSampleLevel = 62,
  kSampleGrad = 63,
  kSampleCmp = 64,
  kSampleCmpLevelZero = 65,
  kTextureGatherCmp = 74,
  kWriteSamplerFeedbackBias = 175,
  kWriteSamplerFeedbackLevel = 176,
  kWriteSamplerFeedbackGrad = 177,
  kSampleCmpLevel = 224,
  kTextureStoreSample = 225,
  kSampleCmpGrad = 254,
  kSampleCmpBias = 255,
};

// Where the runtime puts each operand of a sampling operation.
enum OperandSlot : std::uint32_t {
  kCoordinates = 0,
  kDdx = 4,
  kDdy = 7,
  kLodSlot = 10,
  kBiasSlot = 11,
  kClampSlot = 12,
  kCompareSlot = 13,
};

// The value an operand the call left undef arrives as (load() puts it there).
constexpr std::uint32_t kAbsentFloat = 0x7FC0DEADu;
constexpr std::string_view kAbsentFloatText = "float 0x7FF81BD5A0000000";

// Compared by bits because a NaN is unequal even to itself. A NaN with another payload that the
// shader computed is a real operand and goes through unchanged.
bool absent(float value) {
  return std::bit_cast<std::uint32_t>(value) == kAbsentFloat;
}

float present(float value, float otherwise) {
  return absent(value) ? otherwise : value;
}

// A sampling operation's operands as the reference sampler takes them.
SampleRequest requestOf(std::int32_t op, const float* operands) {
  SampleRequest r;
  for (std::uint32_t i = 0; i < 4; ++i) r.coordinates[i] = present(operands[kCoordinates + i], 0);
  for (std::uint32_t i = 0; i < 3; ++i) {
    r.ddx[i] = present(operands[kDdx + i], 0);
    r.ddy[i] = present(operands[kDdy + i], 0);
  }
  // An operation without a case here leaves `lod` empty, which tells the sampler to derive the
  // level from ddx and ddy. Setting it to 0 would force the most detailed level instead.
  switch (op) {
    case kSampleLevel:
    case kSampleCmpLevel:
    case kWriteSamplerFeedbackLevel:
      r.lod = present(operands[kLodSlot], 0);
      break;
    case kSampleCmpLevelZero:
      r.lod = 0.0f;
      break;
    default:
      break;
  }
  if (op == kSampleBias || op == kSampleCmpBias || op == kWriteSamplerFeedbackBias)
    r.bias = present(operands[kBiasSlot], 0);
  r.lodClamp = present(operands[kClampSlot], -std::numeric_limits<float>::infinity());
  // A comparison value that is present is what turns a sample or gather into a comparison, so it
  // is set for these opcodes alone, even when the operand itself was left out and becomes 0.
  const bool comparison = op == kSampleCmp || op == kSampleCmpLevelZero || op == kSampleCmpLevel ||
                          op == kSampleCmpGrad || op == kSampleCmpBias || op == kTextureGatherCmp;
  if (comparison) r.compareValue = present(operands[kCompareSlot], 0);
  return r;
}

void writeResult(const SampleResult& result, const HostSamplerProfile& profile, std::uint32_t* words) {
  std::copy(result.value.begin(), result.value.end(), words);
  words[4] = result.fullyMapped || !profile.residencyStatus ? 0 : 1;
}

// The texture and sampler of a sampling operation, or why not.
bool samplingPair(const Buffer& texture, const Buffer& sampler, std::int32_t op) {
  ShaderInterpreter::State& state = *current->state;
  if (!sampler.sampler) {
    state.fail("dx.op opcode " + std::to_string(op) + " samples without a sampler description bound");
    return false;
  }
  if ((op == kSampleCmpGrad || op == kSampleCmpBias) && !state.profile.comparisonGradientAndBias) {
    state.fail("the host profile has no comparison sampling with gradients or bias (opcode " +
               std::to_string(op) + ")");
    return false;
  }
  return texture.view.texture != nullptr;
}

void hostSample(void* textureHandle, void* samplerHandle, std::int32_t op, const float* operands,
                std::int32_t o0, std::int32_t o1, std::int32_t o2, std::uint32_t* words) {
  const Buffer& texture = *bufferOf(textureHandle);
  // Cleared ahead of the checks, so that each early return gives the shader zeros and a status of
  // 0 rather than whatever the runtime's array held.
  std::fill(words, words + 5, 0u);
  if (!texture.view.texture) {
    // A texture bound as plain bytes supports this one sampling opcode. The legacy path has a
    // single mip and a fixed point filter with wrapping, so the LOD operand and the sampler are
    // not consulted.
    if (op == kSampleLevel) return legacySample(texture, operands[0], operands[1], o0, o1, words);
    current->state->fail("dx.op opcode " + std::to_string(op) + " needs a texture view bound");
    return;
  }
  if (!samplingPair(texture, *bufferOf(samplerHandle), op)) return;
  SampleRequest request = requestOf(op, operands);
  request.offsets = {o0, o1, o2};
  const HostSamplerProfile& profile = current->state->profile;
  writeResult(sampleTexture(texture.view, *bufferOf(samplerHandle)->sampler, request, profile), profile,
              words);
}

void hostGather(void* textureHandle, void* samplerHandle, std::int32_t op, const float* operands,
                std::int32_t o0, std::int32_t o1, std::int32_t channel, std::uint32_t* words) {
  const Buffer& texture = *bufferOf(textureHandle);
  std::fill(words, words + 5, 0u);
  if (!texture.view.texture) {
    // Without a view there is no comparison path, so a plain gather goes to the legacy model and a
    // comparison gather is an error.
    if (op != kTextureGatherCmp)
      return legacyGather(texture, operands[0], operands[1], o0, o1, channel, words);
    current->state->fail("dx.op opcode " + std::to_string(op) + " needs a texture view bound");
    return;
  }
  if (!samplingPair(texture, *bufferOf(samplerHandle), op)) return;
  SampleRequest request = requestOf(op, operands);
  request.offsets = {o0, o1, 0};
  const HostSamplerProfile& profile = current->state->profile;
  writeResult(gatherTexture(texture.view, *bufferOf(samplerHandle)->sampler, request, std::uint32_t(channel),
                            profile),
              profile, words);
}

// A multisample UAV is what the host profile may lack.
bool writableMultisample(const Buffer& texture) {
  const TextureKind kind = texture.view.texture->description().kind;
  const bool multisample = kind == TextureKind::texture2DMS || kind == TextureKind::texture2DMSArray;
  if (!multisample || texture.resourceClass != ShaderResourceClass::uav ||
      current->state->profile.writableMultisample)
    return true;
  current->state->fail("the host profile has no writable multisample textures");
  return false;
}

// The texel at (x, y, z) of a view's mip plus the offsets (their low four
// bits); a multisample texture takes the sample index in the mip's place.
void hostTextureLoad(void* handle, std::int32_t mip, std::int32_t x, std::int32_t y, std::int32_t z,
                     std::int32_t o0, std::int32_t o1, std::int32_t o2, std::uint32_t* words) {
  const Buffer& texture = *bufferOf(handle);
  if (!texture.view.texture) return legacyTextureLoad(texture, mip, x, y, o0, o1, words);
  std::fill(words, words + 5, 0u);
  if (!writableMultisample(texture)) return;
  const TextureKind kind = texture.view.texture->description().kind;
  const bool multisample = kind == TextureKind::texture2DMS || kind == TextureKind::texture2DMSArray;
  const bool uav = texture.resourceClass == ShaderResourceClass::uav;
  // Multisample textures have no mip operand, the argument being their sample index, and a UAV
  // shows one mip, so both load from level 0 of the view.
  const std::uint32_t level = multisample || uav ? 0 : std::uint32_t(mip);
  const std::uint32_t sample = multisample ? std::uint32_t(mip) : 0;
  // The third offset applies to the depth of a 3D texture alone; for an array z is the slice,
  // which offsets do not move. The offsets are four-bit signed numbers, so 15 means -1.
  const std::int64_t tz = kind == TextureKind::texture3D ? std::int64_t(z) + texelOffset(o2, 4) : z;
  const SampleResult r = loadTexture(texture.view, level, std::int64_t(x) + texelOffset(o0, 4),
                                     std::int64_t(y) + texelOffset(o1, 4), tz, sample);
  writeResult(r, current->state->profile, words);
}

// The components the mask names of the texel (sample) at (x, y, z) of a
// UAV's mip.
void hostTextureStore(void* handle, std::int32_t op, std::int32_t x, std::int32_t y, std::int32_t z,
                      std::uint32_t v0, std::uint32_t v1, std::uint32_t v2, std::uint32_t v3,
                      std::int32_t mask, std::int32_t sample) {
  const Buffer& buffer = *bufferOf(handle);
  ShaderInterpreter::State& state = *current->state;
  if (!buffer.view.texture) {
    state.fail("a texture store needs a texture view bound");
    return;
  }
  if (op == kTextureStoreSample && !state.profile.writableMultisample) {
    state.fail("the host profile has no writable multisample textures");
    return;
  }
  const TextureView& view = buffer.view;
  Texture& texture = *view.texture;
  const TextureKind kind = texture.description().kind;
  TexelAddress at;
  at.mip = view.mostDetailedMip;
  at.x = std::uint32_t(x);
  at.sample = op == kTextureStoreSample ? std::uint32_t(sample) : 0;
  at.slice = view.firstArraySlice;
  // The second coordinate of a 1D array is its slice; the other arrays and cubes carry theirs in
  // the third. It is checked against the view before the view's first slice is added, so a store
  // cannot leave the view.
  const std::uint32_t slice = std::uint32_t(kind == TextureKind::texture1DArray ? y : z);
  if (texture.isArray() || texture.isCube()) {
    if (slice >= view.slices()) return;
    at.slice += slice;
  }
  if (kind != TextureKind::texture1D && kind != TextureKind::texture1DArray) at.y = std::uint32_t(y);
  if (kind == TextureKind::texture3D) at.z = std::uint32_t(z);
  // A store outside the mip is dropped without an error, and it must be caught before the texel is
  // read back below.
  if (!texture.contains(at)) return;
  // The present texel is read first so that channels outside the mask keep their values: a mask of
  // 5 replaces channels 0 and 2 and writes 1 and 3 back as they were.
  Texel texel = texture.read(at);
  const std::uint32_t values[4] = {v0, v1, v2, v3};
  for (std::uint32_t c = 0; c < 4; ++c)
    if (mask & (1 << c)) texel[c] = values[c];
  texture.write(at, texel);
}

// Records in a feedback map the mips a sample of the texture would read, in
// the region of mip 0 that holds the sampled point.
void hostFeedback(void* feedbackHandle, void* textureHandle, void* samplerHandle, std::int32_t op,
                  const float* operands) {
  const Buffer& map = *bufferOf(feedbackHandle);
  const Buffer& texture = *bufferOf(textureHandle);
  ShaderInterpreter::State& state = *current->state;
  if (!state.profile.samplerFeedback) {
    state.fail("the host profile has no sampler feedback");
    return;
  }
  if (!map.view.texture || !texture.view.texture || !bufferOf(samplerHandle)->sampler ||
      map.feedbackRegion[0] == 0 || map.feedbackRegion[1] == 0) {
    state.fail("sampler feedback needs a feedback map, a texture view and a sampler bound");
    return;
  }
  const SampleRequest request = requestOf(op, operands);
  const SampledLevels levels =
      sampledLevels(texture.view, *bufferOf(samplerHandle)->sampler, request, state.profile);
  const Texture& source = *texture.view.texture;
  const double u = std::clamp(double(request.coordinates[0]), 0.0, 1.0);
  const double v = std::clamp(double(request.coordinates[1]), 0.0, 1.0);
  TexelAddress at;
  // A coordinate of 1.0 would give the texel one past the edge, hence the minimum. With a width of
  // 256 and regions 64 wide, u = 1.0 becomes texel 255 and column 3 of the map, and u = 0.5 texel
  // 128 and column 2.
  at.x =
      std::min<std::int64_t>(std::int64_t(u * source.width(0)), source.width(0) - 1) / map.feedbackRegion[0];
  at.y = std::min<std::int64_t>(std::int64_t(v * source.height(0)), source.height(0) - 1) /
         map.feedbackRegion[1];
  if (source.isArray() && !std::isnan(request.coordinates[2]))
    at.slice = std::uint32_t(std::clamp(std::nearbyint(double(request.coordinates[2])), 0.0,
                                        double(map.view.texture->description().arraySize - 1)));
  std::uint32_t* place = map.view.texture->channel(at, 0);
  if (!place) return;
  std::atomic_ref<std::uint32_t> word(*place);
  for (std::uint32_t k = 0; k < levels.count; ++k) {
    // The sampler counts levels from the view's most detailed mip, while the map records mips of
    // the texture, so the view's start is added: level 1 of a view that begins at mip 2 is
    // recorded as mip 3.
    const std::uint32_t mip = texture.view.mostDetailedMip + levels.levels[k];
    if (map.feedback == FeedbackKind::mipRegionUsed) {
      // This kind of map keeps one bit per mip, so records accumulate: mips 0 and 2 leave the
      // value 5. The update is atomic because lanes on other threads may hit the same region.
      word.fetch_or(1u << mip);
      continue;
    }
    std::uint32_t old = word.load();
    // The other kind of map keeps the smallest mip seen. A failed exchange reloads `old`, and the
    // loop ends as soon as another lane has stored a mip at least as detailed.
    while (mip < old && !word.compare_exchange_weak(old, mip)) {}
  }
}

// Slot `index` of the sampler heap, or of the resource heap (any view class).
void* hostHeapHandle(std::int32_t samplerHeap, std::int32_t index) {
  ShaderInterpreter::State& state = *current->state;
  auto slot = [&](ShaderResourceClass cls) -> Buffer* {
    auto found = state.buffers.find({std::uint32_t(cls), kDescriptorHeapSpace, std::uint32_t(index)});
    return found == state.buffers.end() ? nullptr : found->second.get();
  };
  if (samplerHeap) {
    Buffer* sampler = slot(ShaderResourceClass::sampler);
    return sampler ? sampler : &state.unbound;
  }
  for (ShaderResourceClass cls :
       {ShaderResourceClass::srv, ShaderResourceClass::uav, ShaderResourceClass::cbuffer})
    if (Buffer* view = slot(cls)) return view;
  return &state.unbound;
}

// WaveActiveOp on i64 values (sum, product, minimum, maximum).
std::uint64_t hostWave64(std::int32_t kind, std::int32_t sign, std::uint64_t bits) {
  Lane& lane = *current;
  Wave& wave = *lane.wave;
  wave.wideSlots[lane.index] = bits;
  wave.sync.arriveAndWait();
  auto below = [sign](std::uint64_t a, std::uint64_t b) {
    return sign == 0 ? std::int64_t(a) < std::int64_t(b) : a < b;
  };
  bool first = true;
  std::uint64_t result = 0;
  for (std::uint32_t k = 0; k < wave.lanes; ++k) {
    if (!wave.alive[k]) continue;
    const std::uint64_t v = wave.wideSlots[k];
    if (first)
      result = v;
    else if (kind == 0)
      result += v;
    else if (kind == 1)
      result *= v;
    else if (kind == 2)
      result = below(v, result) ? v : result;
    else
      result = below(result, v) ? v : result;
    first = false;
  }
  // Reported before the second barrier, which is still reached, so the other lanes of the wave are
  // not left waiting.
  if (kind > 3) lane.state->fail("wave operation kind " + std::to_string(kind) + " is not modelled on i64");
  wave.sync.arriveAndWait();
  return result;
}

// The derivatives arrive in pairs, x then y for each coordinate, and are sorted into one array per
// screen axis before use. With a view the reference sampler answers; without one levelOfDetail
// does, and then the unclamped query alone.
float hostLod(void* textureHandle, void* samplerHandle, std::int32_t clamped, float c0, float c1, float c2,
              float x0, float y0, float x1, float y1, float x2, float y2) {
  const Buffer& texture = *bufferOf(textureHandle);
  ShaderInterpreter::State& state = *current->state;
  const float dx[3] = {x0, x1, x2}, dy[3] = {y0, y1, y2};
  if (texture.view.texture) {
    const Buffer& sampler = *bufferOf(samplerHandle);
    if (!sampler.sampler) {
      state.fail("a LOD query needs a sampler description bound");
      return 0.0f;
    }
    SampleRequest request;
    request.coordinates = {c0, c1, c2, 0};
    for (std::uint32_t i = 0; i < 3; ++i) request.ddx[i] = dx[i], request.ddy[i] = dy[i];
    return calculateTextureLod(texture.view, *sampler.sampler, request, clamped != 0);
  }
  // The kind is checked before it indexes the table. A count of 0 means that the kind has no LOD
  // in the legacy model and is reported below.
  const std::uint32_t coordinates = isTexture(texture) ? kLodCoordinates[texture.kind] : 0;
  if (clamped) {
    state.fail("dx.op opcode 81 clamped is not modelled on a texture without a view");
    return 0.0f;
  }
  if (coordinates == 0) {
    state.fail("a LOD query of a resource of kind " + std::to_string(texture.kind) + " is not modelled");
    return 0.0f;
  }
  return levelOfDetail(texture.extent, coordinates, dx, dy);
}

void hostUnsupported(std::int32_t op) {
  current->state->fail("dx.op opcode " + std::to_string(op) + " is not modelled");
}

struct HostFunction {
  const char* name;
  void* address;
};

// load() defines each entry in the JIT before it compiles. The casts drop the signatures, so
// nothing checks that parameters and return types agree with the runtime's declarations; a change
// to one must be repeated in the other by hand.
const HostFunction kHostFunctions[] = {
    {"orq.interp.systemValue", reinterpret_cast<void*>(&hostSystemValue)},
    {"orq.interp.handle", reinterpret_cast<void*>(&hostHandle)},
    {"orq.interp.annotate", reinterpret_cast<void*>(&hostAnnotate)},
    {"orq.interp.load", reinterpret_cast<void*>(&hostLoad)},
    {"orq.interp.dimensions", reinterpret_cast<void*>(&hostDimensions)},
    {"orq.interp.store", reinterpret_cast<void*>(&hostStore)},
    {"orq.interp.atomic", reinterpret_cast<void*>(&hostAtomic)},
    {"orq.interp.atomic64", reinterpret_cast<void*>(&hostAtomic64)},
    {"orq.interp.loadInput", reinterpret_cast<void*>(&hostLoadInput)},
    {"orq.interp.storeOutput", reinterpret_cast<void*>(&hostStoreOutput)},
    {"orq.interp.tempReg", reinterpret_cast<void*>(&hostTempReg)},
    {"orq.interp.discard", reinterpret_cast<void*>(&hostDiscard)},
    {"orq.interp.barrier", reinterpret_cast<void*>(&hostBarrier)},
    {"orq.interp.emit", reinterpret_cast<void*>(&hostEmit)},
    {"orq.interp.meshOutput", reinterpret_cast<void*>(&hostMeshOutput)},
    {"orq.interp.wave", reinterpret_cast<void*>(&hostWave)},
    {"orq.interp.laneMask", reinterpret_cast<void*>(&hostLaneMask)},
    {"orq.interp.wave64", reinterpret_cast<void*>(&hostWave64)},
    {"orq.interp.lod", reinterpret_cast<void*>(&hostLod)},
    {"orq.interp.textureLoad", reinterpret_cast<void*>(&hostTextureLoad)},
    {"orq.interp.textureStore", reinterpret_cast<void*>(&hostTextureStore)},
    {"orq.interp.feedback", reinterpret_cast<void*>(&hostFeedback)},
    {"orq.interp.heapHandle", reinterpret_cast<void*>(&hostHeapHandle)},
    {"orq.interp.sample", reinterpret_cast<void*>(&hostSample)},
    {"orq.interp.gather", reinterpret_cast<void*>(&hostGather)},
    {"orq.interp.unsupported", reinterpret_cast<void*>(&hostUnsupported)},
    // Doubles.
    {"orq.interp.structured", reinterpret_cast<void*>(&hostStructured)},
    // Hull shaders.
    {"orq.interp.outputControlPoint", reinterpret_cast<void*>(&hostOutputControlPoint)},
    {"orq.interp.loadOutputControlPoint", reinterpret_cast<void*>(&hostLoadOutputControlPoint)},
    {"orq.interp.storePatchConstant", reinterpret_cast<void*>(&hostStorePatchConstant)},
};

// ---------------------------------------------------------------------------
// Metadata, as LLVM reads it.

std::optional<std::uint32_t> integerOf(const MetadataValue& value) {
  // Wider integers are refused rather than cut to 32 bits. Comparing an empty result with a tag
  // gives false, so callers can test for a tag without checking first.
  if (value.kind != Kind::Integer || value.bits > 32) return std::nullopt;
  return static_cast<std::uint32_t>(value.value);
}

const MetadataValue* nodeOf(const MetadataValue& value) {
  return value.kind == Kind::Node ? &value : nullptr;
}

// The entry function's name, a hull shader's patch-constant function and,
// for compute and mesh shaders, the thread-group size (property tag 4, or
// the first field of tag 9).
std::string readEntry(std::string_view text, std::string& function, std::string& patchConstants,
                      std::array<std::uint32_t, 3>& groupSize) {
  NamedMetadata entries = readNamedMetadata(text, "dx.entryPoints", 5);
  if (!entries.diagnostic.empty()) return entries.diagnostic;
  for (const MetadataValue& operand : entries.node.operands) {
    const MetadataValue* entry = nodeOf(operand);
    if (!entry || entry->operands.size() != 5 || entry->operands[0].kind != Kind::Global) continue;
    function = entry->operands[0].string;
    groupSize = {1, 1, 1};
    patchConstants.clear();
    const MetadataValue* properties = nodeOf(entry->operands[4]);
    // The properties are a flat list of tag and value pairs, so the loop advances by two and stops
    // before a tag without a value.
    for (size_t i = 0; properties && i + 1 < properties->operands.size(); i += 2) {
      // A hull shader's state (tag 3) names its patch-constant function first.
      const MetadataValue* hullState = nodeOf(properties->operands[i + 1]);
      if (integerOf(properties->operands[i]) == 3u && hullState && !hullState->operands.empty() &&
          hullState->operands[0].kind == Kind::Global)
        patchConstants = hullState->operands[0].string;
      const MetadataValue* size = nodeOf(properties->operands[i + 1]);
      // A mesh shader's state (tag 9) opens with its thread-group size.
      if (size && integerOf(properties->operands[i]) == 9u && !size->operands.empty())
        size = nodeOf(size->operands[0]);
      else if (integerOf(properties->operands[i]) != 4u)
        continue;
      if (!size || size->operands.size() != 3) continue;
      for (size_t c = 0; c < 3; ++c) groupSize[c] = integerOf(size->operands[c]).value_or(1);
    }
    return {};
  }
  return "the module names no entry function in !dx.entryPoints";
}

// The records of "!dx.resources", with the stride of structured buffers
// (extended property tag 1).
std::vector<Resource> readResources(std::string_view text) {
  std::vector<Resource> resources;
  NamedMetadata named = readNamedMetadata(text, "dx.resources", 5);
  const MetadataValue* lists = named.node.operands.size() == 1 ? nodeOf(named.node.operands[0]) : nullptr;
  // The four lists stand in the order of the resource classes, so the position k becomes the class
  // under which createHandle and the buffer map look a range up. A module without the node gives
  // an empty list and no error.
  for (size_t k = 0; lists && k < lists->operands.size() && k < 4; ++k) {
    const MetadataValue* list = nodeOf(lists->operands[k]);
    for (size_t n = 0; list && n < list->operands.size(); ++n) {
      const MetadataValue* record = nodeOf(list->operands[n]);
      if (!record || record->operands.size() < 7) continue;
      Resource resource;
      resource.resourceClass = std::uint32_t(k);
      resource.id = integerOf(record->operands[0]).value_or(0);
      resource.space = integerOf(record->operands[3]).value_or(0);
      resource.lowerBound = integerOf(record->operands[4]).value_or(0);
      resource.rangeSize = integerOf(record->operands[5]).value_or(1);
      // For the first two classes operand 6 is the resource kind; for the others it is not read as
      // one and the kind stays 0.
      if (k < 2) resource.kind = integerOf(record->operands[6]).value_or(0);
      const MetadataValue* extended = nodeOf(record->operands.back());
      for (size_t i = 0; extended && i + 1 < extended->operands.size(); i += 2)
        if (integerOf(extended->operands[i]) == 1u)
          resource.stride = integerOf(extended->operands[i + 1]).value_or(0);
      resources.push_back(resource);
    }
  }
  return resources;
}

// The declared record of the range that holds register `reg`, or nullptr.
const Resource* declaredRange(const std::vector<Resource>& resources, std::uint32_t cls, std::uint32_t space,
                              std::uint32_t reg) {
  for (const Resource& r : resources)
    if (r.resourceClass == cls && r.space == space && reg >= r.lowerBound &&
        (r.rangeSize == std::numeric_limits<std::uint32_t>::max() || reg - r.lowerBound < r.rangeSize))
      return &r;
  return nullptr;
}

// Where each thread of a group stands in the order lanes are dealt to waves:
// a group whose width and height are both even is laid out in 2x2 quads of
// thread ids (top left, top right, bottom left, bottom right), quads in rows
// within each layer, as compute derivatives see it; any other group in
// flattened order, four consecutive threads to a quad.
std::vector<std::uint32_t> lanePositions(const std::array<std::uint32_t, 3>& size) {
  const auto [sx, sy, sz] = size;
  std::vector<std::uint32_t> position(sx * sy * sz);
  const bool quads = sx % 2 == 0 && sy % 2 == 0;
  std::uint32_t next = 0;
  for (std::uint32_t z = 0; z < sz; ++z) {
    if (!quads) {
      for (std::uint32_t t = 0; t < sx * sy; ++t, ++next) position[z * sx * sy + t] = next;
      continue;
    }
    for (std::uint32_t qy = 0; qy < sy; qy += 2)
      for (std::uint32_t qx = 0; qx < sx; qx += 2)
        for (std::uint32_t k = 0; k < 4; ++k) position[(z * sy + qy + k / 2) * sx + qx + k % 2] = next++;
  }
  return position;
}

void runLane(Lane* lane) {
  current = lane;
  lane->function();
  // A lane that returned takes no part in later wave operations and barriers.
  lane->wave->alive[lane->index] = false;
  lane->wave->sync.arriveAndDrop();
  lane->group->arriveAndDrop();
  current = nullptr;
}

// Runs the lanes (each with its wave and group set) as threads.
void runLanes(std::vector<Lane>& lanes) {
  std::vector<std::thread> threads;
  threads.reserve(lanes.size());
  // One thread per lane is required because lanes block in each other's barriers; a smaller pool
  // could fill up with waiting lanes. The threads hold pointers into the vector, so it must not
  // change size until they are joined.
  for (Lane& lane : lanes) threads.emplace_back(runLane, &lane);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

ShaderInterpreter::ShaderInterpreter(std::uint32_t waveSize) : state_(std::make_unique<State>()) {
  // At least 1, because dispatch() and runInvocations() advance by the wave size and would not
  // move on with 0; at most 128, the lanes that fit in the four words of a lane mask.
  state_->waveSize = std::clamp(waveSize, 1u, 128u);
}

// Defined here, where State is complete, since the unique_ptr that holds it has to call its
// destructor.
ShaderInterpreter::~ShaderInterpreter() = default;

std::uint32_t ShaderInterpreter::waveSize() const {
  return state_->waveSize;
}

std::array<std::uint32_t, 3> ShaderInterpreter::groupSize() const {
  return state_->groupSize;
}

// Holds the outputs of the last dispatch, gathered over all its groups. The next dispatch clears
// them, so copy what has to last longer.
const MeshOutputs& ShaderInterpreter::meshOutputs() const {
  return state_->mesh;
}

namespace {

// A scalar groupshared word declared external ("@name = external
// addrspace(3) global i32") gets zeroed storage of its own, as the group's
// memory would hold it.
std::string defineExternalGroupShared(JitHarness& jit, std::vector<std::unique_ptr<std::uint64_t[]>>& storage,
                                      std::string_view text) {
  constexpr std::string_view kDeclaration = " = external addrspace(3) global ";
  storage.clear();
  size_t at = 0;
  while ((at = text.find(kDeclaration, at)) != std::string_view::npos) {
    size_t start = text.rfind('\n', at);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view name = text.substr(start, at - start);
    std::string_view type = text.substr(at + kDeclaration.size());
    type = type.substr(0, type.find_first_of(", \n"));
    at += kDeclaration.size();
    if (name.size() < 2 || name[0] != '@' || name[1] == '"')
      return "groupshared " + std::string(name) + " is not modelled";
    if (type != "i8" && type != "i16" && type != "i32" && type != "i64")
      return "external groupshared of type " + std::string(type) + " is not modelled";
    // Eight zeroed and aligned bytes suffice for each type admitted above. The JIT code keeps the
    // bare address, so the storage has to live in State as long as the code does.
    storage.push_back(std::make_unique<std::uint64_t[]>(1));
    std::string why = jit.define(name.substr(1), storage.back().get());
    if (!why.empty()) return why;
  }
  return {};
}

}  // namespace

namespace {

// The text with each undef float operand of a dx.op call replaced by the
// absent value and each undef i32 operand by 0 (both refine undef), so that
// the host can tell an operand the call leaves out.
std::string withDefinedOperands(std::string_view text) {
  constexpr std::string_view kFloatUndef = "float undef", kIntUndef = "i32 undef";
  std::string out;
  out.reserve(text.size() + 64);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, end - start);
    start = end;
    // Lines that are not dx.op calls pass through unchanged, so an undef elsewhere in the module
    // keeps its meaning.
    if (line.find("undef") == std::string_view::npos || line.find("call ") == std::string_view::npos ||
        line.find("@dx.op.") == std::string_view::npos) {
      out += line;
      continue;
    }
    for (size_t at = 0; at < line.size();) {
      // A replacement here may differ in length from what it replaces, so the line is rebuilt
      // piece by piece instead of being edited in place.
      if (line.compare(at, kFloatUndef.size(), kFloatUndef) == 0) {
        out += kAbsentFloatText;
        at += kFloatUndef.size();
      } else if (line.compare(at, kIntUndef.size(), kIntUndef) == 0) {
        out += "i32 0";
        at += kIntUndef.size();
      } else {
        out += line[at++];
      }
    }
  }
  return out;
}

}  // namespace

// Returns an empty string on success, otherwise the reason. The host symbols, the groupshared
// storage and the extension's part must all be in place before compile(), which resolves the
// module against them.
std::string ShaderInterpreter::load(std::string_view moduleText) {
  State& state = *state_;
  // Cleared first, so that after a failed load dispatch() and run() report that no shader is
  // loaded instead of calling code of the previous one, whose JIT is replaced below.
  state.entry = state.patchConstants = nullptr;
  std::string function, patchConstants;
  std::string why = readEntry(moduleText, function, patchConstants, state.groupSize);
  if (!why.empty()) return why;
  state.resources = readResources(moduleText);
  // Buffers bound before this load still carry the kinds and strides of the previous module, so
  // they are looked up again. Together with the same lookup in bind(), this lets binding and
  // loading come in either order.
  for (auto& [key, buffer] : state.buffers) {
    const auto& [cls, space, reg] = key;
    const Resource* range = declaredRange(state.resources, cls, space, reg);
    buffer->kind = range ? range->kind : 0;
    if (!buffer->strideGiven) buffer->stride = range ? range->stride : 0;
  }

  state.jit = std::make_unique<JitHarness>();
  if (!state.jit->status().empty()) return state.jit->status();
  for (const HostFunction& host : kHostFunctions) {
    why = state.jit->define(host.name, host.address);
    if (!why.empty()) return why;
  }
  why = defineExternalGroupShared(*state.jit, state.externalGroupShared, moduleText);
  if (!why.empty()) return why;
  std::string module = withDefinedOperands(moduleText), runtime(detail::kShaderRuntime);
  // Runs when the host functions are defined and before anything is compiled, with both texts at
  // hand. The texts are local to this call, so State keeps nothing of them.
  if (state.extension) {
    why = state.extension->prepare(*state.jit, module, runtime);
    if (!why.empty()) return why;
  }
  why = state.jit->compile(module, runtime);
  if (!why.empty()) return why;
  state.entry = state.jit->function<void()>(function);
  if (!state.entry) return state.jit->lastError();
  // A module without a patch-constant function is complete at this point; runPatchConstants() then
  // reports that no hull shader is loaded.
  if (patchConstants.empty()) return {};
  state.patchConstants = state.jit->function<void()>(patchConstants);
  return state.patchConstants ? std::string() : state.jit->lastError();
}

// Takes effect at the next load(), since a module already compiled is not prepared again.
void ShaderInterpreter::extend(InterpreterExtension* extension) {
  state_->extension = extension;
}

void ShaderInterpreter::bind(const ShaderBinding& binding) {
  auto& slot = state_->buffers[{std::uint32_t(binding.resourceClass), binding.space, binding.registerIndex}];
  // Starts from a fresh Buffer, so nothing of an earlier binding of the same register survives.
  // The pointers in the binding are stored as they are and what they point at must outlive the
  // runs.
  slot = std::make_unique<Buffer>();
  slot->bytes = binding.bytes;
  slot->strideGiven = binding.stride != 0;
  const Resource* range = declaredRange(state_->resources, std::uint32_t(binding.resourceClass),
                                        binding.space, binding.registerIndex);
  // The binding's own stride comes first, then the declared one, then 0, which the addressing of
  // typed buffers replaces with its default size. hostAnnotate may still supply a structured
  // buffer's stride during the run.
  slot->stride = binding.stride ? binding.stride : range ? range->stride : 0;
  slot->kind = range ? range->kind : 0;
  slot->extent = binding.extent;
  slot->resourceClass = binding.resourceClass;
  if (binding.format) slot->format = typedFormat(DXGI_FORMAT(binding.format));
  slot->tiles = binding.tiles;
  slot->view = binding.view;
  slot->sampler = binding.sampler;
  slot->feedback = binding.feedback;
  slot->feedbackRegion = binding.feedbackRegion;
}

// Host functions read the profile at the time of each call, so a change applies to the next run
// without loading the shader again. It must not happen during one.
void ShaderInterpreter::setHostProfile(const HostSamplerProfile& profile) {
  state_->profile = profile;
}

// Groups run one after another, and within a group all threads run at once. An error does not stop
// the remaining groups; the first one recorded is returned at the end. A count of 0 in any
// dimension runs nothing and succeeds.
std::string ShaderInterpreter::dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  State& state = *state_;
  if (!state.entry) return "no shader is loaded";
  state.error.clear();
  state.mesh = {};
  const auto [sx, sy, sz] = state.groupSize;
  const std::uint32_t threads = sx * sy * sz;
  for (std::uint32_t gz = 0; gz < z; ++gz) {
    for (std::uint32_t gy = 0; gy < y; ++gy) {
      for (std::uint32_t gx = 0; gx < x; ++gx) {
        // Made anew for each group, because lanes that return shrink the barrier for good. The
        // same holds for the waves.
        Barrier group(threads);
        // A deque builds each Wave in place and does not move it when more are added. Lanes keep
        // pointers to the Waves, and a Wave cannot be moved at all.
        std::deque<Wave> waves;
        // The last wave takes what is left: 10 threads at a wave size of 4 make waves of 4, 4 and
        // 2. Its barrier has to expect the smaller number or its lanes would wait for ones that do
        // not exist.
        for (std::uint32_t first = 0; first < threads; first += state.waveSize)
          waves.emplace_back(std::min(state.waveSize, threads - first));
        std::vector<Lane> lanes(threads);
        const std::vector<std::uint32_t> position = lanePositions(state.groupSize);
        for (std::uint32_t t = 0; t < threads; ++t) {
          Lane& lane = lanes[t];
          lane.state = &state;
          // In a group of 4x2x2, thread 13 is at x = 13 % 4 = 1, y = 13 / 4 % 2 = 1 and z = 13 / 8
          // = 1. In group 2 along x, its thread id there becomes 2 * 4 + 1 = 9.
          lane.inGroup = {t % sx, t / sx % sy, t / (sx * sy)};
          lane.groupId = {gx, gy, gz};
          for (std::uint32_t c = 0; c < 3; ++c)
            lane.threadId[c] = lane.groupId[c] * state.groupSize[c] + lane.inGroup[c];
          lane.flat = t;
          // The wave and the lane within it come from the quad order, not from t, so lanes 4q to
          // 4q + 3 are neighbours on screen as the derivatives in hostWave expect, provided the
          // wave size is a multiple of 4.
          lane.index = position[t] % state.waveSize;
          lane.wave = &waves[position[t] / state.waveSize];
          lane.group = &group;
          lane.function = state.entry;
        }
        runLanes(lanes);
      }
    }
  }
  return state.error;
}

std::string ShaderInterpreter::run(std::vector<ShaderInvocation>& invocations) {
  if (!state_->entry) return "no shader is loaded";
  return runInvocations(invocations, state_->entry);
}

std::string ShaderInterpreter::runPatchConstants(std::vector<ShaderInvocation>& invocations) {
  if (!state_->patchConstants) return "no hull shader is loaded";
  return runInvocations(invocations, state_->patchConstants);
}

// Runs the invocations in batches of the wave size, one batch after another, each being a wave and
// a group of its own: 10 invocations at size 4 run as 4, 4 and 2. For derivatives the caller must
// list them in quads.
std::string ShaderInterpreter::runInvocations(std::vector<ShaderInvocation>& invocations,
                                              void (*function)()) {
  State& state = *state_;
  state.error.clear();
  for (size_t first = 0; first < invocations.size(); first += state.waveSize) {
    const std::uint32_t count = std::uint32_t(std::min<size_t>(state.waveSize, invocations.size() - first));
    Barrier group(count);
    Wave wave(count);
    std::vector<Lane> lanes(count);
    for (std::uint32_t k = 0; k < count; ++k) {
      Lane& lane = lanes[k];
      lane.state = &state;
      // The position in the whole vector, not in the batch, so the number stays unique across
      // waves; the index below restarts at 0 in each.
      lane.flat = lane.threadId[0] = std::uint32_t(first) + k;
      lane.index = k;
      lane.wave = &wave;
      lane.group = &group;
      lane.invocation = &invocations[first + k];
      lane.function = function;
      // Results of an earlier run are cleared while the inputs, vertices and control points are
      // left as the caller set them, so the same invocations can be run again.
      lane.invocation->outputs.clear();
      lane.invocation->patchConstants.clear();
      lane.invocation->discarded = false;
      lane.invocation->emitted.clear();
      lane.invocation->cuts.clear();
    }
    runLanes(lanes);
  }
  return state.error;
}

// The LOD of the legacy path: log2 of the longer axis, in texels, of the ellipse that the two
// screen derivatives span. It is not clamped, so magnification gives negative values. `dx` and
// `dy` need at least `coordinates` entries.
float levelOfDetail(const std::array<std::uint32_t, 3>& extent, std::uint32_t coordinates, const float* dx,
                    const float* dy) {
  for (std::uint32_t i = 0; i < coordinates; ++i)
    if (extent[i] == 0) return 0.0f;
  double largest = 0;
  for (std::uint32_t i = 0; i < coordinates; ++i) {
    // std::max would let a NaN vanish, depending on the order of its operands, so it is passed on
    // explicitly. The infinities below are settled early too, as dividing by an infinite or zero
    // scale would produce NaN.
    if (std::isnan(dx[i]) || std::isnan(dy[i])) return std::numeric_limits<float>::quiet_NaN();
    largest = std::max({largest, std::fabs(double(dx[i])), std::fabs(double(dy[i]))});
  }
  if (largest == 0) return -std::numeric_limits<float>::infinity();
  if (std::isinf(largest)) return std::numeric_limits<float>::infinity();
  // Texel-space derivatives scaled by the largest one, so that squares can
  // neither overflow nor vanish; the scale comes back as log2(largest).
  double x = 0, y = 0, z = 0;
  for (std::uint32_t i = 0; i < coordinates; ++i) {
    // With a width of 256, dx = 1/64 and dy = 0, the largest is 1/64, a is 256 and x is 65536. The
    // result is log2(1/64) + 0.5 * log2(65536) = -6 + 8 = 2, the level at which the step of four
    // texels shrinks to one.
    const double a = dx[i] / largest * extent[i], b = dy[i] / largest * extent[i];
    x += a * a;
    y += a * b;
    z += b * b;
  }
  // Derivatives (nearly) parallel span no ellipse: the longer one decides.
  const double determinant = x * z - y * y;
  // The larger eigenvalue of the matrix (x, y; y, z) is the squared length of the major axis. With
  // extents of 256x256, dx = (1/64, 0) and dy = (0, 1/32), x is 16384, z 65536 and y 0, so major
  // is 65536 and the LOD -5 + 8 = 3.
  const double major = determinant > x * z * 0x1p-16
                           ? 0.5 * (x + z + std::sqrt((x - z) * (x - z) + 4 * y * y))
                           : std::max(x, z);
  if (!(major > 0)) return -std::numeric_limits<float>::infinity();
  // Half the logarithm stands for the square root of the squared length, and adding log2(largest)
  // undoes the scaling without ever forming the unscaled product.
  return static_cast<float>(std::log2(largest) + 0.5 * std::log2(major));
}

}  // namespace orq::oracle
