// The simulated orq_drm kernel driver: adapters, devices, shared allocations
// and the request log behind the two ioctls.
#include "sim/kernel/fake-kernel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "protocol/rpc-records.h"

namespace orq::sim {
namespace {

using orq::drm::EscapeRequest;
using orq::drm::ThunkRequest;
namespace cmd = orq::drm;

// The argument size the kernel accepts per command (0: not a command).
constexpr std::uint32_t kArgumentSize[cmd::kLastCommand + 1] = {
    0,  12, 64,  96, 40, 4,   72,  32,  72,  24,  // 0-9
    56, 48, 104, 0,  56, 384, 96,  464, 200, 24,  // 10-19
    16, 4,  32,  40, 48, 4,   4,   4,   4,   4,   // 20-29
    32, 4,  24,  8,  8,  24,  24,  24,  8,   40,  // 30-39
    72, 72, 32,  32, 40, 368, 32,  8,   8,   32,  // 40-49
    80, 96, 56,  40, 24, 8,   40,  56,  40,  80,  // 50-59
    32, 40, 24,  40, 88, 40,  104, 808, 24,  24,  // 60-69
    16, 40, 24,  12,                              // 70-73
};

// Wire sizes of the adapter-info answers the kernel knows.
std::uint32_t wireQuerySize(std::uint32_t type) {
  // 0 means no fixed size is known, and the query handler then skips its exact-size check.
  // Registry queries fall in that group, as their length varies, and have a minimum size instead.
  switch (type) {
    case KMTQAITYPE_UMDRIVERNAME:
      return sizeof(D3DKMT_UMDFILENAMEINFO_WCHAR16);
    case KMTQAITYPE_UMOPENGLINFO:
      return sizeof(D3DKMT_OPENGLINFO_WCHAR16);
    case KMTQAITYPE_GETSEGMENTSIZE:
      return sizeof(D3DKMT_SEGMENTSIZEINFO);
    case KMTQAITYPE_ADAPTERREGISTRYINFO:
    case KMTQAITYPE_ADAPTERREGISTRYINFO_RENDER:
      return sizeof(D3DKMT_ADAPTERREGISTRYINFO_WCHAR16);
    case KMTQAITYPE_ADAPTERTYPE:
      return 4;
    case KMTQAITYPE_WDDM_1_2_CAPS:
      return sizeof(D3DKMT_WDDM_1_2_CAPS);
    case KMTQAITYPE_UMD_DRIVER_VERSION:
      return 8;
    case KMTQAITYPE_NODEMETADATA:
      return sizeof(D3DKMT_NODEMETADATA_WCHAR16);
    case KMTQAITYPE_PHYSICALADAPTERCOUNT:
      return 4;
    case KMTQAITYPE_PHYSICALADAPTERDEVICEIDS:
      return sizeof(D3DKMT_QUERY_DEVICE_IDS);
    case KMTQAITYPE_QUERY_DRIVER_UPDATE_STATUS_RENDER:
      return 4;
    case KMTQAITYPE_DRIVERVERSION_RENDER:
      return 4;
    case KMTQAITYPE_ADAPTERGUID_RENDER:
      return sizeof(D3DKMT_QUERY_ADAPTER_UNIQUE_GUID_WCHAR16);
    case KMTQAITYPE_DRIVER_DESCRIPTION:
    case KMTQAITYPE_DRIVER_DESCRIPTION_RENDER:
      return sizeof(D3DKMT_DRIVER_DESCRIPTION_WCHAR16);
    default:
      return 0;
  }
}

// Negative statuses of a host model, as the ioctl's errno.
int errnoFromStatus(NTSTATUS status) {
  // The result is positive and callers negate it for the ioctl. A status without a case of its own
  // becomes EIO, so a failure cannot turn into 0.
  switch (status) {
    case STATUS_NOT_SUPPORTED:
      return ENOSYS;
    case STATUS_OBJECT_NAME_INVALID:
      return ENOENT;
    case STATUS_INVALID_HANDLE:
      return EBADF;
    case STATUS_NO_MEMORY:
      return ENOMEM;
    case STATUS_ACCESS_DENIED:
      return EACCES;
    case STATUS_OBJECT_NAME_COLLISION:
      return EEXIST;
    case STATUS_DEVICE_REMOVED:
      return ENODEV;
    case STATUS_INVALID_PARAMETER:
      return EINVAL;
    case STATUS_BUFFER_TOO_SMALL:
      return EOVERFLOW;
    case STATUS_OBJECT_TYPE_MISMATCH:
      return EPROTOTYPE;
    case STATUS_ILLEGAL_INSTRUCTION:
      return EOPNOTSUPP;
    case STATUS_GRAPHICS_ALLOCATION_BUSY:
      return EINPROGRESS;
    default:
      return EIO;
  }
}

// The kernel refuses allocations above this size, as it would run out of
// guest memory.
constexpr std::uint64_t kMaxAllocationBytes = 1ull << 30;

// An allocation's size comes from its standard-surface descriptor.
std::uint64_t surfaceSize(const std::vector<std::uint8_t>& privateData) {
  OrqStandardSurface surface;
  // 0 stands for a short descriptor, a wrong magic and a stated size of 0 alike; allocation
  // creation turns it into EINVAL.
  if (privateData.size() < sizeof surface) return 0;
  std::memcpy(&surface, privateData.data(), sizeof surface);
  return orqMagicIs(surface.magic, kOrqSurfaceMagic) ? surface.size : 0;
}

// The caller must have checked the pointer: it may be null only when n is 0, which gives an empty
// vector.
std::vector<std::uint8_t> copyBytes(const void* p, size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return std::vector<std::uint8_t>(b, b + n);
}

void unmap(SharedAllocation& a) {
  // The length is rounded to whole pages exactly as in the mmap call: 5000 bytes give 9095 & ~4095
  // = 8192. Clearing the pointer afterwards makes a second call harmless, which the failure paths
  // of allocation creation rely on.
  if (a.memory) munmap(a.memory, (a.size + 4095) & ~std::uint64_t(4095));
  a.memory = nullptr;
}

/// Unmaps the allocations a command destroyed and tells the host model of
/// them, with the kernel's lock released first: a real kernel does not hold
/// its driver lock over page-table work, and the host may call back into the
/// kernel. `host` is the model as it stood while the lock was held.
int destroyedToHost(std::shared_ptr<HostModel> host, std::unique_lock<std::shared_mutex>& lock,
                    std::vector<SharedAllocation>& gone) {
  // The caller has already moved these allocations out of the map, so no other request can find
  // them once the lock is gone. The host is told after the unmapping and therefore sees a null
  // memory pointer.
  lock.unlock();
  for (auto& a : gone) unmap(a);
  if (host)
    for (const auto& a : gone) host->allocationDestroyed(a);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Adapters

void Adapter::answerText(std::uint32_t type, size_t wireBytes, size_t byteOffset, std::u16string_view text) {
  // The buffer grows and does not shrink, and new bytes are zero. Passing wireBytes 0 thus adds
  // another text to an answer that already has its full size.
  auto& bytes = answers[type];
  if (bytes.size() < wireBytes) bytes.resize(wireBytes);
  // The loop runs one step past the text to write the terminator. With offset 8, "3D" fills bytes
  // 8 to 11 and the terminator bytes 12 and 13.
  for (size_t i = 0; i <= text.size(); ++i) {
    const size_t at = byteOffset + 2 * i;
    // Text that does not fit is cut at the last whole unit; if it fills the buffer exactly, no
    // terminator is written.
    if (at + 2 > bytes.size()) break;
    const char16_t unit = i < text.size() ? text[i] : u'\0';
    std::memcpy(bytes.data() + at, &unit, 2);
  }
}

void Adapter::setTypeWord(std::uint32_t bits) {
  answer(KMTQAITYPE_ADAPTERTYPE, bits);
}

// A missing answer or one shorter than 4 bytes reads as 0, meaning no type bits are set.
std::uint32_t Adapter::typeWord() const {
  std::uint32_t bits = 0;
  auto it = answers.find(KMTQAITYPE_ADAPTERTYPE);
  if (it != answers.end() && it->second.size() >= 4) std::memcpy(&bits, it->second.data(), 4);
  return bits;
}

// The terminator comes from the zero fill: the copy covers the text alone, so 2 units give 6 bytes
// with the last two zero.
std::vector<std::uint8_t> wireText(std::u16string_view text) {
  std::vector<std::uint8_t> bytes((text.size() + 1) * 2, 0);
  std::memcpy(bytes.data(), text.data(), text.size() * 2);
  return bytes;
}

// The index is added to the low LUID part, 0xA001 for 0 and 0xA002 for 1. Adapters need distinct
// LUIDs because opening by LUID takes the first match.
Adapter defaultAdapter(std::uint32_t index) {
  Adapter a;
  a.luid.LowPart = 0xA001 + index;
  a.luid.HighPart = 0;
  a.setTypeWord(D3DKMT_ADAPTERTYPE_RENDER_SUPPORTED);

  const std::u16string store =
      u"C:\\Windows\\System32\\DriverStore\\FileRepository\\orq_gpu.inf_arm64_4f1c2d3e5a6b7c8d";
  // The text starts at byte 4; the four bytes before it stay zero from the resize.
  a.answerText(KMTQAITYPE_UMDRIVERNAME, sizeof(D3DKMT_UMDFILENAMEINFO_WCHAR16), 4, store + u"\\orq_umd12.so");
  // Even an empty text creates the answer at full size, all zeros. Without an entry the query
  // would fail with EINVAL.
  a.answerText(KMTQAITYPE_UMOPENGLINFO, sizeof(D3DKMT_OPENGLINFO_WCHAR16), 0, u"");

  for (std::uint32_t type : {KMTQAITYPE_ADAPTERREGISTRYINFO, KMTQAITYPE_ADAPTERREGISTRYINFO_RENDER}) {
    // Each text field is MAX_PATH two-byte units long. The first call below sizes the buffer for
    // all four, so the later ones can pass 0.
    const size_t field = MAX_PATH * 2;
    a.answerText(type, sizeof(D3DKMT_ADAPTERREGISTRYINFO_WCHAR16), 0, u"Orq Paravirtual GPU");
    a.answerText(type, 0, field, u"Orq Virtual BIOS");
    a.answerText(type, 0, 2 * field, u"Integrated RAMDAC");
    a.answerText(type, 0, 3 * field, u"Orq GPU-PV");
  }
  for (std::uint32_t type : {KMTQAITYPE_DRIVER_DESCRIPTION, KMTQAITYPE_DRIVER_DESCRIPTION_RENDER})
    a.answerText(type, sizeof(D3DKMT_DRIVER_DESCRIPTION_WCHAR16), 0, u"Orq Paravirtual GPU");
  a.answerText(KMTQAITYPE_ADAPTERGUID_RENDER, sizeof(D3DKMT_QUERY_ADAPTER_UNIQUE_GUID_WCHAR16), 0,
               u"{6f72712d-7067-7075-0000-00000000a001}");

  D3DKMT_NODEMETADATA_WCHAR16 node{};
  node.EngineType = 1;  // 3D
  node.GpuMmuSupported = 1;
  // The struct has to be stored before the text, since the text call passes width 0 and would have
  // no buffer to write into.
  a.answer(KMTQAITYPE_NODEMETADATA, node);
  a.answerText(KMTQAITYPE_NODEMETADATA, 0, 8, u"3D");

  a.answer(KMTQAITYPE_GETSEGMENTSIZE, D3DKMT_SEGMENTSIZEINFO{2ull << 30, 0, 8ull << 30});
  a.answer(KMTQAITYPE_WDDM_1_2_CAPS, D3DKMT_WDDM_1_2_CAPS{{1, 1}, 0});
  // Four 16-bit parts with the highest first, which reads as version 27.20.100.1.
  a.answer(KMTQAITYPE_UMD_DRIVER_VERSION, std::uint64_t{(27ull << 48) | (20ull << 32) | (100ull << 16) | 1});
  a.answer(KMTQAITYPE_PHYSICALADAPTERCOUNT, std::uint32_t{1});
  D3DKMT_QUERY_DEVICE_IDS ids{};
  ids.DeviceIds = {0x4F51, 0x0012, 0x4F51, 0x0001, 1, 0};
  a.answer(KMTQAITYPE_PHYSICALADAPTERDEVICEIDS, ids);
  a.answer(KMTQAITYPE_QUERY_DRIVER_UPDATE_STATUS_RENDER, std::uint32_t{0});
  a.answer(KMTQAITYPE_DRIVERVERSION_RENDER, std::uint32_t{3000});

  // This is the directory of the driver file named above, so both answers must come from the same
  // string. The value name can stay empty because this query type is matched by type alone.
  a.registry.push_back({D3DDDI_QUERYREGISTRY_DRIVERSTOREPATH, u"", REG_SZ, wireText(store), 0});

  // The index is the memory segment group of the video memory query. The budgets repeat the 2 GiB
  // and 8 GiB given in the segment sizes.
  a.memory[0].Budget = 2ull << 30;
  a.memory[0].AvailableForReservation = 1ull << 30;
  a.memory[1].Budget = 8ull << 30;
  a.memory[1].AvailableForReservation = 4ull << 30;
  return a;
}

// ---------------------------------------------------------------------------
// Kernel state

struct Kernel::State {
  // A positive times counts the failures still to come; 0 or less makes the failure last until it
  // is replaced or the kernel is reset.
  struct Scripted {
    int error;
    int times;
  };
  std::vector<Adapter> adapters;
  std::shared_ptr<HostModel> host;
  std::map<std::uint32_t, Scripted> failures;
  std::optional<Scripted> escapeFailure;
  // Values are returned to the caller as they are, so an errno must be stored negated, unlike the
  // positive ones in failures.
  std::map<std::uint32_t, int> answers;
  std::map<std::uint32_t, CommandHandler> handlers;
  bool enumFillsShortArray = false;
  bool present = true;

  std::vector<Request> log;
  D3DKMT_HANDLE nextHandle = 0x40000000;
  // Several handles may refer to one adapter. The index is not checked against the adapter list
  // here, as that list can be replaced while handles are open.
  std::map<D3DKMT_HANDLE, std::uint32_t> adapterHandles;  // open handle -> adapter index
  size_t opened = 0, closed = 0, invalidCloses = 0;
  std::map<D3DKMT_HANDLE, KernelDevice> devices;
  std::map<D3DKMT_HANDLE, SharedAllocation> allocations;
  // Resources hold no allocations themselves; each allocation carries its resource handle, and
  // destroying a resource searches for it.
  std::set<D3DKMT_HANDLE> resources;
  std::set<D3DKMT_HANDLE> syncObjects;

  D3DKMT_HANDLE newHandle() { return nextHandle++; }

  // Consumes one scripted failure; returns the errno or 0.
  static int take(std::optional<Scripted>& s) {
    // With times 2, the first call leaves 1 and the second reaches 0 and clears the script. Both
    // return the error, since it is read before the reset.
    if (!s) return 0;
    const int error = s->error;
    if (s->times > 0 && --s->times == 0) s.reset();
    return error;
  }
  int takeFailure(std::uint32_t command) {
    auto it = failures.find(command);
    if (it == failures.end()) return 0;
    // The entry is copied into an optional so that take can serve both kinds of script. What
    // remains is written back, and a used-up entry is erased so the command works normally again.
    std::optional<Scripted> s = it->second;
    const int error = take(s);
    if (s)
      it->second = *s;
    else
      failures.erase(it);
    return error;
  }

  const Adapter* adapterOf(D3DKMT_HANDLE handle) const {
    // Null covers an unknown handle as well as one whose index lies past the end of a shortened
    // adapter list.
    auto it = adapterHandles.find(handle);
    return it == adapterHandles.end() || it->second >= adapters.size() ? nullptr : &adapters[it->second];
  }
  // Every open yields a new handle, also for an adapter that is already open, and each has to be
  // closed separately.
  D3DKMT_HANDLE openAdapter(std::uint32_t index) {
    const D3DKMT_HANDLE h = newHandle();
    adapterHandles[h] = index;
    ++opened;
    return h;
  }
  void dropAllocations() {
    // Just the mappings are released; the host model is not told of these allocations.
    for (auto& [h, a] : allocations) unmap(a);
    allocations.clear();
  }
};

Kernel::Kernel() : state_(std::make_unique<State>()) {
  // This memory file stands in for the device node. Descriptors handed out are duplicates of it,
  // so they share its inode and device number, and those two values identify them later.
  keeper_ = memfd_create("orq_drm-renderD128", MFD_CLOEXEC);
  struct stat st {};
  if (keeper_ >= 0 && fstat(keeper_, &st) == 0) {
    inode_ = st.st_ino;
    devno_ = st.st_dev;
  }
  state_->adapters.push_back(defaultAdapter(0));
}

Kernel::~Kernel() {
  state_->dropAllocations();
  if (keeper_ >= 0) ::close(keeper_);
}

Kernel& kernel() {
  // Never destroyed: libraries may still call in while the process exits.
  static Kernel* instance = new Kernel;
  return *instance;
}

void Kernel::reset() {
  // The old state, with its host model, scripts and log, is released under this lock. If that
  // drops the last reference to the host model, its destructor must not call back into the kernel.
  // The keeper descriptor is not part of the state, so descriptors opened earlier are still
  // recognised.
  std::lock_guard lock(mutex_);
  state_->dropAllocations();
  auto fresh = std::make_unique<State>();
  fresh->adapters.push_back(defaultAdapter(0));
  fresh->nextHandle = state_->nextHandle;  // handles are never reused
  state_ = std::move(fresh);
  // The flag lives outside State, so replacing the state does not restore it and it needs its own
  // reset.
  recording_.store(true, std::memory_order_relaxed);
}

// Open handles keep their index and from now on refer to whatever adapter stands at that place in
// the new list.
void Kernel::setAdapters(std::vector<Adapter> adapters) {
  std::lock_guard lock(mutex_);
  state_->adapters = std::move(adapters);
}
// The lock covers the lookup, not later use of the reference. It stays valid until setAdapters or
// reset replaces the list; an index out of range throws.
Adapter& Kernel::adapter(size_t index) {
  std::lock_guard lock(mutex_);
  return state_->adapters.at(index);
}
size_t Kernel::adapterCount() const {
  std::lock_guard lock(mutex_);
  return state_->adapters.size();
}
void Kernel::setHostModel(std::shared_ptr<HostModel> host) {
  std::lock_guard lock(mutex_);
  state_->host = std::move(host);
}
std::shared_ptr<HostModel> Kernel::hostModel() const {
  std::lock_guard lock(mutex_);
  return state_->host;
}
// The error is a positive errno, negated on return. A second call for the same command replaces
// the first script rather than queueing behind it.
void Kernel::failCommand(std::uint32_t command, int error, int times) {
  std::lock_guard lock(mutex_);
  state_->failures[command] = {error, times};
}
void Kernel::failEscape(int error, int times) {
  std::lock_guard lock(mutex_);
  state_->escapeFailure = State::Scripted{error, times};
}
// The answer stays in force until reset and bypasses the simulation, so the argument is left
// unwritten.
void Kernel::answerCommand(std::uint32_t command, int value) {
  std::lock_guard lock(mutex_);
  state_->answers[command] = value;
}
// An empty handler removes the entry and brings the simulated behaviour back.
void Kernel::setHandler(std::uint32_t command, CommandHandler handler) {
  std::lock_guard lock(mutex_);
  if (handler)
    state_->handlers[command] = std::move(handler);
  else
    state_->handlers.erase(command);
}
void Kernel::setEnumFillsShortArray(bool on) {
  std::lock_guard lock(mutex_);
  state_->enumFillsShortArray = on;
}
// This affects opening alone; requests on descriptors that are already open are still served.
void Kernel::setPresent(bool present) {
  std::lock_guard lock(mutex_);
  state_->present = present;
}
void Kernel::setRecording(bool on) {
  recording_.store(on, std::memory_order_relaxed);
}

std::vector<Request> Kernel::log() const {
  std::lock_guard lock(mutex_);
  return state_->log;
}
void Kernel::clearLog() {
  std::lock_guard lock(mutex_);
  state_->log.clear();
}
std::vector<Request> Kernel::requests(std::uint32_t command) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> out;
  // Escapes are filtered out by kind, as their entries carry no command number set from a request.
  for (const auto& r : state_->log)
    if (r.kind == Request::kThunk && r.command == command) out.push_back(r);
  return out;
}
size_t Kernel::adapterHandlesOpened() const {
  std::lock_guard lock(mutex_);
  return state_->opened;
}
size_t Kernel::adapterHandlesClosed() const {
  std::lock_guard lock(mutex_);
  return state_->closed;
}
size_t Kernel::openAdapterHandles() const {
  std::lock_guard lock(mutex_);
  return state_->adapterHandles.size();
}
size_t Kernel::invalidCloses() const {
  std::lock_guard lock(mutex_);
  return state_->invalidCloses;
}
std::vector<KernelDevice> Kernel::devices() const {
  std::lock_guard lock(mutex_);
  std::vector<KernelDevice> out;
  // The map is ordered by handle and handles count upwards, so the devices come out in order of
  // creation.
  for (const auto& [h, d] : state_->devices) out.push_back(d);
  return out;
}
std::vector<SharedAllocation> Kernel::allocations() const {
  std::lock_guard lock(mutex_);
  std::vector<SharedAllocation> out;
  // The copies include the memory pointer but do not own the mapping; it goes stale once the
  // allocation is destroyed or the kernel is reset.
  for (const auto& [h, a] : state_->allocations) out.push_back(a);
  return out;
}
std::optional<SharedAllocation> Kernel::allocation(D3DKMT_HANDLE handle) const {
  std::lock_guard lock(mutex_);
  auto it = state_->allocations.find(handle);
  if (it == state_->allocations.end()) return std::nullopt;
  return it->second;
}
std::optional<SharedAllocation> Kernel::findAllocation(
    const std::function<bool(const SharedAllocation&)>& match) const {
  std::lock_guard lock(mutex_);
  // The predicate runs with the lock held exclusively, so it must not call kernel methods that
  // take the lock.
  for (const auto& [h, a] : state_->allocations)
    if (match(a)) return a;
  return std::nullopt;
}

// Compares file identity instead of descriptor numbers, so duplicates made by the process itself
// count too. No lock is needed because the constructor sets the compared values once.
bool Kernel::ownsDescriptor(int fd) const {
  if (fd < 0 || keeper_ < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return st.st_ino == inode_ && st.st_dev == devno_;
}

bool Kernel::recording() const {
  // Relaxed order is enough: the flag publishes no other data, and the log has the mutex for that.
  return recording_.load(std::memory_order_relaxed);
}

void Kernel::record(Request entry) {
  // Must be called without the kernel lock, which is taken below. The flag is tested again here
  // because it may have been switched off while the request ran.
  if (!recording()) return;
  std::lock_guard lock(mutex_);
  state_->log.push_back(std::move(entry));
}

// ---------------------------------------------------------------------------
// Entry points

int Kernel::open(const char* name, const char* busid, int type) {
  (void)busid;
  {
    // The lock ends with this block; the descriptor work below uses no state that can change.
    std::lock_guard lock(mutex_);
    if (!state_->present || keeper_ < 0) return -ENODEV;
  }
  if (!name || std::strcmp(name, orq::drm::kDriverName) != 0 || type != orq::drm::kRenderNode) return -ENODEV;
  // The caller owns the new descriptor and closes it without affecting the keeper. The
  // close-on-exec flag is set in the same step, so no exec can slip in between.
  const int fd = fcntl(keeper_, F_DUPFD_CLOEXEC, 0);
  return fd < 0 ? -errno : fd;
}

namespace {
// One counter per thread, so work inside the simulation on one thread does not mark the others. It
// is a depth and not a flag because the host may call into the kernel again.
thread_local int simulationDepth = 0;
}  // namespace

InsideSimulation::InsideSimulation() {
  ++simulationDepth;
}
InsideSimulation::~InsideSimulation() {
  --simulationDepth;
}
bool InsideSimulation::active() {
  return simulationDepth > 0;
}

int Kernel::serve(unsigned long request, void* argument) {
  // Lives until the request has been answered, so calls that a host model or handler makes on this
  // thread also count as inside.
  const InsideSimulation inside;
  if (!argument) return -EFAULT;
  if (request == orq::drm::kThunkIoctl) return serveThunk(*static_cast<ThunkRequest*>(argument));
  if (request == orq::drm::kEscapeIoctl) return serveEscape(*static_cast<EscapeRequest*>(argument));
  return -ENOTTY;
}

int Kernel::serveThunk(ThunkRequest& request) {
  Request entry;
  entry.kind = Request::kThunk;
  entry.command = request.command;
  entry.size = request.size;
  entry.address = request.argument;
  void* argument = reinterpret_cast<void*>(static_cast<uintptr_t>(request.argument));

  int result = 0;
  // The range test comes first, as it guards the table index. A gap such as command 13 has size 0
  // in the table and is refused even when the request also states size 0.
  const bool known = request.command >= cmd::kFirstCommand && request.command <= cmd::kLastCommand &&
                     kArgumentSize[request.command] != 0;
  if (!known || request.size != kArgumentSize[request.command]) {
    result = -EINVAL;
  } else if (!argument) {
    result = -EFAULT;
  } else {
    // Copied before dispatch, which writes its answers into the same memory; the log therefore
    // shows what was sent.
    if (recording()) entry.argument = copyBytes(argument, request.size);
    // A non-empty copy shows that recording was on a moment ago, so the payload is taken under the
    // same decision. Both copies have to precede dispatch.
    if (!entry.argument.empty() && request.command == cmd::kQueryAdapterInfo) {
      const auto* q = static_cast<const D3DKMT_QUERYADAPTERINFO*>(argument);
      if (q->pPrivateDriverData) entry.payload = copyBytes(q->pPrivateDriverData, q->PrivateDriverDataSize);
    }
    result = dispatch(request.command, argument, request.size, entry);
  }
  entry.result = result;
  // Refused requests are logged too, with their negative result; dispatch has released the lock by
  // now.
  record(std::move(entry));
  return result;
}

int Kernel::serveEscape(EscapeRequest& request) {
  Request entry;
  entry.kind = Request::kEscape;
  entry.size = request.size;
  entry.device = request.device;
  // The entry keeps the stated size, but no more bytes are copied than the data array holds.
  if (recording())
    entry.argument =
        copyBytes(request.data, std::min<std::uint32_t>(request.size, orq::drm::kEscapeDataBytes));

  // Both are copied out under the lock so that the host can be called without it. A host left null
  // after routing means the result is already decided.
  std::shared_ptr<HostModel> host;
  KernelDevice device;
  int result = 0;
  auto route = [&](const State& s) {
    auto it = s.devices.find(request.device);
    if (request.size > orq::drm::kEscapeDataBytes)
      result = -EINVAL;
    else if (it == s.devices.end())
      result = -EINVAL;
    else if (!s.host)
      result = -ENODEV;  // no host behind the device
    else {
      host = s.host;
      device = it->second;
    }
  };
  bool scripted = false;
  {
    // The shared lock lets escapes from several threads route side by side, since routing only
    // reads the state.
    std::shared_lock lock(mutex_);
    scripted = state_->escapeFailure.has_value();
    if (!scripted) route(*state_);
  }
  if (scripted) {
    // Consuming a scripted failure changes the state: only then exclusively.
    std::lock_guard lock(mutex_);
    // Another thread may have used up the script between the two locks. Then take returns 0 and
    // the escape is routed as usual.
    if (const int error = State::take(state_->escapeFailure))
      result = -error;
    else
      route(*state_);
  }
  if (host) {
    std::uint32_t size = request.size;
    // The host works directly on the request's data and may change the size; with the lock
    // released it can call into the kernel.
    const NTSTATUS status = host->escape(device, request.data, size);
    if (status < 0) {
      result = -errnoFromStatus(status);
    } else {
      // The host may claim more than the array holds, so the guest is given the capped size. After
      // an error the request keeps its own size.
      request.size = std::min<std::uint32_t>(size, orq::drm::kEscapeDataBytes);
      // Success codes above 0 reach the caller unchanged.
      result = status;
    }
  }
  entry.result = result;
  record(std::move(entry));
  return result;
}

int Kernel::dispatch(std::uint32_t command, void* argument, std::uint32_t size, Request& entry) {
  (void)entry;
  std::unique_lock lock(mutex_);
  State& s = *state_;
  // Scripts take precedence in a fixed order: a failure first, then a fixed answer, then a
  // handler, and last the simulation. A failure scripted once therefore hits even a command that
  // has a handler.
  if (const int error = s.takeFailure(command)) return -error;
  if (auto it = s.answers.find(command); it != s.answers.end()) return it->second;
  if (auto it = s.handlers.find(command); it != s.handlers.end()) {
    // The copy keeps the handler alive if it is replaced or removed while running. It is called
    // unlocked so that it may use the kernel's own methods.
    CommandHandler handler = it->second;
    lock.unlock();
    return handler(argument, size);
  }

  switch (command) {
    case cmd::kEnumAdapters: {
      auto& e = *static_cast<D3DKMT_ENUMADAPTERS2*>(argument);
      const std::uint32_t count = static_cast<std::uint32_t>(s.adapters.size());
      // Without an array this is a question for the count, and no handles are opened.
      if (!e.pAdapters) {
        e.NumAdapters = count;
        return 0;
      }
      const std::uint32_t room = e.NumAdapters;
      // With 3 adapters and room for 2, the caller gets EOVERFLOW and the count 3, with no handle
      // opened. If short arrays are to be filled, it gets two handles, the count 3 and success.
      if (room < count && !s.enumFillsShortArray) {
        e.NumAdapters = count;
        return -EOVERFLOW;
      }
      // Each entry written holds a fresh handle that the caller must close.
      for (std::uint32_t i = 0; i < std::min(room, count); ++i) {
        D3DKMT_ADAPTERINFO info{};
        info.hAdapter = s.openAdapter(i);
        info.AdapterLuid = s.adapters[i].luid;
        info.NumOfSources = 0;
        e.pAdapters[i] = info;
      }
      e.NumAdapters = count;
      return 0;
    }
    case cmd::kOpenAdapterFromLuid: {
      auto& o = *static_cast<D3DKMT_OPENADAPTERFROMLUID*>(argument);
      for (std::uint32_t i = 0; i < s.adapters.size(); ++i) {
        if (s.adapters[i].luid.LowPart == o.AdapterLuid.LowPart &&
            s.adapters[i].luid.HighPart == o.AdapterLuid.HighPart) {
          o.hAdapter = s.openAdapter(i);
          return 0;
        }
      }
      return -ENOENT;
    }
    case cmd::kCloseAdapter: {
      auto& c = *static_cast<D3DKMT_CLOSEADAPTER*>(argument);
      // Devices created through the handle are left alone, since they keep the adapter index
      // themselves.
      if (s.adapterHandles.erase(c.hAdapter) == 0) {
        ++s.invalidCloses;
        return -EINVAL;
      }
      ++s.closed;
      return 0;
    }
    case cmd::kQueryAdapterInfo: {
      auto& q = *static_cast<D3DKMT_QUERYADAPTERINFO*>(argument);
      const Adapter* a = s.adapterOf(q.hAdapter);
      if (!a) return -EINVAL;
      // A removed adapter comes before scripted query failures, so ENODEV wins over them.
      if (a->removed) return -ENODEV;
      if (auto f = a->failQuery.find(q.Type); f != a->failQuery.end()) return -f->second;
      if (!q.pPrivateDriverData) return -EFAULT;
      auto* data = static_cast<std::uint8_t*>(q.pPrivateDriverData);
      // Known types need exactly this size, unknown types pass unchecked, and a registry query
      // must at least hold its fixed struct.
      const std::uint32_t expected = wireQuerySize(q.Type);
      if (q.Type == KMTQAITYPE_QUERYREGISTRY) {
        if (q.PrivateDriverDataSize < sizeof(D3DDDI_QUERYREGISTRY_INFO_WCHAR16)) return -EINVAL;
      } else if (expected != 0 && q.PrivateDriverDataSize != expected) {
        return -EINVAL;
      }
      // Stored answers come before the registry lookup, so one stored for the registry type
      // replaces that lookup entirely.
      if (auto ans = a->answers.find(q.Type); ans != a->answers.end()) {
        // An empty answer has no buffer to copy from: memcpy's source must
        // be valid even for zero bytes.
        const size_t bytes = std::min<size_t>(ans->second.size(), q.PrivateDriverDataSize);
        // An answer shorter than the buffer leaves the remaining bytes as the caller sent them.
        if (bytes != 0) std::memcpy(data, ans->second.data(), bytes);
        return 0;
      }
      if (q.Type != KMTQAITYPE_QUERYREGISTRY) return -EINVAL;

      auto& r = *reinterpret_cast<D3DDDI_QUERYREGISTRY_INFO_WCHAR16*>(data);
      // The value starts at OutputDword and may run past the end of the struct, so the room is
      // everything from there to the end of the buffer.
      const size_t room = q.PrivateDriverDataSize - offsetof(D3DDDI_QUERYREGISTRY_INFO_WCHAR16, OutputDword);
      // The search stops at MAX_PATH, so a name without a terminator is taken at full length and
      // not read beyond its array.
      const std::u16string name(r.ValueName, std::find(r.ValueName, r.ValueName + MAX_PATH, u'\0'));
      // Value names matter for these two query types; for others the first entry of the type
      // answers.
      const bool named =
          r.QueryType == D3DDDI_QUERYREGISTRY_SERVICEKEY || r.QueryType == D3DDDI_QUERYREGISTRY_ADAPTERKEY;
      for (const auto& v : a->registry) {
        if (v.queryType != r.QueryType || (named && v.valueName != name)) continue;
        r.ValueType = v.valueType;
        // The full size is reported even when the value does not fit, so the caller can retry with
        // a larger buffer.
        r.OutputValueSize = static_cast<std::uint32_t>(v.data.size());
        if (v.data.size() > room) {
          r.Status = D3DDDI_QUERYREGISTRY_STATUS_BUFFER_OVERFLOW;
        } else {
          std::memcpy(data + offsetof(D3DDDI_QUERYREGISTRY_INFO_WCHAR16, OutputDword), v.data.data(),
                      v.data.size());
          r.Status = v.status;
        }
        return 0;
      }
      r.OutputValueSize = 0;
      // An absent value is reported in the status field while the request itself succeeds; the
      // caller must look at both.
      r.Status = D3DDDI_QUERYREGISTRY_STATUS_FAIL;
      return 0;
    }
    case cmd::kQueryVideoMemoryInfo: {
      auto& m = *static_cast<D3DKMT_QUERYVIDEOMEMORYINFO*>(argument);
      const Adapter* a = s.adapterOf(m.hAdapter);
      if (!a) return -EINVAL;
      if (a->removed) return -ENODEV;
      // There are two groups, 0 and 1, and this check also guards the array index below.
      if (m.MemorySegmentGroup > 1) return -EINVAL;
      const auto& src = a->memory[m.MemorySegmentGroup];
      m.Budget = src.Budget;
      m.CurrentUsage = src.CurrentUsage;
      m.CurrentReservation = src.CurrentReservation;
      m.AvailableForReservation = src.AvailableForReservation;
      return 0;
    }
    case cmd::kCreateDevice: {
      auto& c = *static_cast<D3DKMT_CREATEDEVICE*>(argument);
      auto it = s.adapterHandles.find(c.hAdapter);
      if (it == s.adapterHandles.end()) return -EINVAL;
      if (it->second < s.adapters.size() && s.adapters[it->second].removed) return -ENODEV;
      // The index is stored along with the handle, so the device outlives the closing of that
      // adapter handle.
      KernelDevice d{s.newHandle(), c.hAdapter, it->second};
      s.devices[d.handle] = d;
      c.hDevice = d.handle;
      return 0;
    }
    case cmd::kDestroyDevice: {
      const auto& d = *static_cast<const D3DKMT_DESTROYDEVICE*>(argument);
      if (s.devices.erase(d.hDevice) == 0) return -EINVAL;
      std::vector<SharedAllocation> gone;
      // Moving the value out leaves the map key intact, and erase returns the next position, so
      // the walk can go on.
      for (auto it = s.allocations.begin(); it != s.allocations.end();) {
        if (it->second.device == d.hDevice) {
          gone.push_back(std::move(it->second));
          it = s.allocations.erase(it);
        } else {
          ++it;
        }
      }
      return destroyedToHost(s.host, lock, gone);
    }
    case cmd::kCreateAllocation: {
      auto& c = *static_cast<D3DKMT_CREATEALLOCATION*>(argument);
      if (!s.devices.count(c.hDevice)) return -EINVAL;
      // The limit also bounds the vector allocated below from this count.
      if (c.NumAllocations == 0 || c.NumAllocations > 64) return -EINVAL;
      if (!c.pAllocationInfo2) return -EFAULT;
      const bool withResource = (c.Flags & D3DKMT_CREATEALLOCATION_CREATE_RESOURCE) != 0;
      if (c.PrivateDriverDataSize && !c.pPrivateDriverData) return -EFAULT;
      // New allocations stay in this local vector until everything has succeeded, so a failure
      // leaves nothing in the map to undo.
      std::vector<SharedAllocation> created(c.NumAllocations);
      // A creation that fails later still uses up its handle numbers, which leaves gaps but no
      // duplicates.
      const D3DKMT_HANDLE resource = withResource ? s.newHandle() : 0;
      int error = 0;
      for (std::uint32_t i = 0; i < c.NumAllocations && !error; ++i) {
        const D3DDDI_ALLOCATIONINFO2& info = c.pAllocationInfo2[i];
        if (info.PrivateDriverDataSize && !info.pPrivateDriverData) {
          error = EFAULT;
          break;
        }
        SharedAllocation& a = created[i];
        a.device = c.hDevice;
        a.resource = resource;
        a.privateData = copyBytes(info.pPrivateDriverData, info.PrivateDriverDataSize);
        // Every allocation gets its own copy of the resource data for the host to see; the copy of
        // the first one is what goes back to the caller.
        if (withResource) a.resourcePrivateData = copyBytes(c.pPrivateDriverData, c.PrivateDriverDataSize);
        a.size = surfaceSize(a.privateData);
        if (a.size == 0)
          error = EINVAL;
        else if (a.size > kMaxAllocationBytes)
          error = ENOMEM;
        a.handle = s.newHandle();
      }
      if (error) return -error;
      // The host is copied while the lock is held, as it may be replaced once the lock is gone.
      auto host = s.host;
      lock.unlock();
      // Mapping is the process's page-table work, not the driver's: other
      // requests go on meanwhile.
      for (auto& a : created) {
        void* p = mmap(nullptr, (a.size + 4095) & ~std::uint64_t(4095), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
          // Covers the whole vector: entries that were not mapped yet have no memory and are
          // passed over.
          for (auto& mapped : created) unmap(mapped);
          return -ENOMEM;
        }
        a.memory = static_cast<std::uint8_t*>(p);
      }
      // The host sees the allocations before the guest does.
      NTSTATUS status = STATUS_SUCCESS;
      size_t told = 0;
      if (host) {
        // told counts the host calls made, including the one that failed.
        for (; told < created.size() && status >= 0; ++told) status = host->allocationCreated(created[told]);
        if (status < 0) {
          // The refused allocation is left out of the undo. If the second of 3 is refused, told is
          // 2 and just index 0 is reported as destroyed.
          for (size_t i = 0; i + 1 < told; ++i) host->allocationDestroyed(created[i]);
          for (auto& a : created) unmap(a);
          return -errnoFromStatus(status);
        }
      }
      // The host was called unlocked, and publishing the handles in the map needs the lock again.
      lock.lock();
      // The host may complete the descriptors; the driver reads them back.
      // Only what the host changed is written, resource data first, as both
      // may be the same memory.
      auto writeBack = [](const void* target, const std::vector<std::uint8_t>& bytes) {
        // The comparison runs over the vector's length, so a host may change the bytes but must
        // not lengthen the data beyond the caller's buffer.
        if (!bytes.empty() && std::memcmp(target, bytes.data(), bytes.size()) != 0)
          std::memcpy(const_cast<void*>(target), bytes.data(), bytes.size());
      };
      if (withResource && c.PrivateDriverDataSize)
        writeBack(c.pPrivateDriverData, created[0].resourcePrivateData);
      for (std::uint32_t i = 0; i < c.NumAllocations; ++i) {
        D3DDDI_ALLOCATIONINFO2& info = c.pAllocationInfo2[i];
        info.hAllocation = created[i].handle;
        if (info.PrivateDriverDataSize) writeBack(info.pPrivateDriverData, created[i].privateData);
        // The move comes last in the step, after the handle and private data have been used.
        s.allocations[created[i].handle] = std::move(created[i]);
      }
      if (withResource) {
        s.resources.insert(resource);
        c.hResource = resource;
      }
      return 0;
    }
    case cmd::kDestroyAllocation: {
      const auto& d = *static_cast<const D3DKMT_DESTROYALLOCATION2*>(argument);
      if (!s.devices.count(d.hDevice)) return -EINVAL;
      std::vector<D3DKMT_HANDLE> victims;
      // A resource handle takes precedence, and the allocation list is then ignored.
      if (d.hResource) {
        if (!s.resources.count(d.hResource)) return -EINVAL;
        for (const auto& [h, a] : s.allocations)
          if (a.resource == d.hResource && a.device == d.hDevice) victims.push_back(h);
        s.resources.erase(d.hResource);
      } else {
        if (d.AllocationCount == 0) return -EINVAL;
        if (!d.phAllocationList) return -EFAULT;
        for (std::uint32_t i = 0; i < d.AllocationCount; ++i) {
          auto it = s.allocations.find(d.phAllocationList[i]);
          // An allocation that belongs to a resource cannot be destroyed singly. The whole list is
          // checked before anything is removed, so one bad handle leaves all the others in place.
          if (it == s.allocations.end() || it->second.device != d.hDevice || it->second.resource != 0)
            return -EINVAL;
          victims.push_back(it->first);
        }
      }
      std::vector<SharedAllocation> gone;
      for (D3DKMT_HANDLE h : victims) {
        auto it = s.allocations.find(h);
        // A handle listed twice passes the check above twice; the second time it is already gone
        // and is skipped.
        if (it == s.allocations.end()) continue;
        gone.push_back(std::move(it->second));
        s.allocations.erase(it);
      }
      return destroyedToHost(s.host, lock, gone);
    }
    case cmd::kLock: {
      auto& l = *static_cast<D3DKMT_LOCK2*>(argument);
      auto it = s.allocations.find(l.hAllocation);
      if (it == s.allocations.end() || it->second.device != l.hDevice) return -EINVAL;
      // Locks nest by count, and each returns the same pointer because the memory stays mapped for
      // the allocation's whole life.
      ++it->second.lockCount;
      l.pData = it->second.memory;
      return 0;
    }
    case cmd::kUnlock: {
      const auto& u = *static_cast<const D3DKMT_UNLOCK2*>(argument);
      auto it = s.allocations.find(u.hAllocation);
      // An unlock without a matching lock is refused, which keeps the count from going below zero.
      if (it == s.allocations.end() || it->second.device != u.hDevice || it->second.lockCount == 0)
        return -EINVAL;
      --it->second.lockCount;
      return 0;
    }
    case cmd::kCreateSynchronizationObject: {
      auto& c = *static_cast<D3DKMT_CREATESYNCHRONIZATIONOBJECT2*>(argument);
      if (!s.devices.count(c.hDevice)) return -EINVAL;
      c.hSyncObject = s.newHandle();
      s.syncObjects.insert(c.hSyncObject);
      return 0;
    }
    case cmd::kDestroySynchronizationObject: {
      D3DKMT_HANDLE h;
      // The argument starts with the bare handle, which is copied out bytewise.
      std::memcpy(&h, argument, 4);
      return s.syncObjects.erase(h) ? 0 : -EINVAL;
    }
    case cmd::kWaitForSynchronizationObject: {
      const auto& w = *static_cast<const D3DKMT_WAITFORSYNCHRONIZATIONOBJECT2*>(argument);
      // Just the count is checked; handles are not looked up and a wait returns at once, so a test
      // cannot hang here.
      if (w.ObjectCount == 0 || w.ObjectCount > D3DDDI_MAX_OBJECT_WAITED_ON) return -EINVAL;
      return 0;
    }
    case cmd::kSignalSynchronizationObject: {
      const auto& g = *static_cast<const D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2*>(argument);
      if (g.ObjectCount == 0 || g.ObjectCount > D3DDDI_MAX_OBJECT_WAITED_ON) return -EINVAL;
      if (g.BroadcastContextCount > D3DDDI_MAX_BROADCAST_CONTEXT) return -EINVAL;
      return 0;
    }
    default:
      // Commands the simulation does not model are accepted and left as sent.
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Echo host

NTSTATUS EchoHost::escape(const KernelDevice& device, std::uint8_t (&data)[orq::drm::kEscapeDataBytes],
                          std::uint32_t& size) {
  std::lock_guard lock(mutex_);
  // The request is saved before the reply overwrites the buffer, cut to the buffer's length if the
  // stated size is larger.
  calls_.push_back({device.handle, copyBytes(data, std::min<std::uint32_t>(size, sizeof(data)))});
  // Without a script, data and size go back as they came, which is the echo.
  if (!reply_) return STATUS_SUCCESS;
  // Clearing first means that a reply shorter than the buffer leaves no request bytes behind it.
  std::memset(data, 0, sizeof(data));
  if (!reply_->empty()) std::memcpy(data, reply_->data(), std::min(reply_->size(), sizeof(data)));
  // The size is scripted apart from the reply bytes, so a test can state one that does not match
  // them.
  size = replySize_;
  return status_;
}

NTSTATUS EchoHost::allocationCreated(SharedAllocation& allocation) {
  (void)allocation;
  std::lock_guard lock(mutex_);
  // Counted up here and down on destruction, so the total is what the kernel has announced and not
  // yet taken back.
  ++allocations_;
  return STATUS_SUCCESS;
}

void EchoHost::allocationDestroyed(const SharedAllocation& allocation) {
  (void)allocation;
  std::lock_guard lock(mutex_);
  --allocations_;
}

void EchoHost::script(std::vector<std::uint8_t> reply, std::uint32_t replySize, NTSTATUS status) {
  std::lock_guard lock(mutex_);
  // An empty reply still counts as a script and answers with zeros. The script serves every later
  // escape until another replaces it.
  reply_ = std::move(reply);
  replySize_ = replySize;
  status_ = status;
}

std::vector<EchoHost::Call> EchoHost::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

size_t EchoHost::liveAllocations() const {
  std::lock_guard lock(mutex_);
  return allocations_;
}

}  // namespace orq::sim

// Hooks for the C interposer.
extern "C" int orq_sim_kernel_owns(int fd) {
  // Turns the answer into 1 or 0 for C callers.
  return orq::sim::kernel().ownsDescriptor(fd) ? 1 : 0;
}
// The result is 0 or a positive success code, or a negated errno; errno itself is not set here.
extern "C" int orq_sim_kernel_serve(unsigned long request, void* argument) {
  return orq::sim::kernel().serve(request, argument);
}
// Returns a new descriptor or a negated errno, which the C side has to tell apart by sign.
extern "C" int orq_sim_kernel_open(const char* name, const char* busid, int type) {
  return orq::sim::kernel().open(name, busid, type);
}
