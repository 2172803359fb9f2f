// The simulated orq_drm kernel driver. Linked ahead of libdrm, it defines
// drmOpenWithType and ioctl: the render node it hands out is a real
// descriptor, the multiplexed and escape ioctls on it are served here, and
// every other ioctl goes to the C library. Escapes are passed to a pluggable
// host model, which also sees every shared allocation the kernel creates.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/d3dkmt/d3dkmt.h"
#include "platform/d3dkmt/orq-drm.h"

namespace orq::sim {

/// A registry value the adapter answers query type 48 with.
struct RegistryValue {
  std::uint32_t queryType = D3DDDI_QUERYREGISTRY_ADAPTERKEY;
  std::u16string valueName;  // matched for service and adapter keys only
  std::uint32_t valueType = REG_SZ;
  std::vector<std::uint8_t> data;  // wire bytes: UTF-16 text with its zeros, or binary
  std::uint32_t status = D3DDDI_QUERYREGISTRY_STATUS_SUCCESS;
};

/// One adapter of the simulated kernel: the answers it gives, in wire form.
struct Adapter {
  LUID luid{};
  /// Wire bytes answered per query type. An answer is copied over the front
  /// of the caller's wire buffer (shorter answers leave the rest as sent).
  std::map<std::uint32_t, std::vector<std::uint8_t>> answers;
  /// Query types that fail, with the errno the ioctl reports.
  std::map<std::uint32_t, int> failQuery;
  /// Answers to query type 48 when answers[48] is not set.
  std::vector<RegistryValue> registry;
  /// Budgets by segment group (0 local, 1 non-local); only the four counters are read.
  D3DKMT_QUERYVIDEOMEMORYINFO memory[2]{};
  /// A removed adapter fails every query with ENODEV.
  bool removed = false;

  /// Stores the bytes of `value` as the answer to `type`.
  template <typename T>
  void answer(std::uint32_t type, const T& value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    answers[type].assign(p, p + sizeof(T));
  }
  /// Writes `text` as 2-byte units at `byteOffset` into the answer of
  /// `type`, which is first grown to `wireBytes`; a terminating zero follows
  /// when it fits.
  void answerText(std::uint32_t type, size_t wireBytes, size_t byteOffset, std::u16string_view text);
  /// The adapter type word (query type 15).
  void setTypeWord(std::uint32_t bits);
  std::uint32_t typeWord() const;
};

/// The adapter every reset installs: hardware, render-capable, its user-mode
/// driver "orq_umd12.so" in a driver-store folder of the host.
Adapter defaultAdapter(std::uint32_t index = 0);

/// UTF-16 text as wire bytes with a terminating zero.
std::vector<std::uint8_t> wireText(std::u16string_view text);

/// A device created on an adapter handle (D3DKMTCreateDevice).
struct KernelDevice {
  D3DKMT_HANDLE handle = 0;
  D3DKMT_HANDLE adapterHandle = 0;
  std::uint32_t adapterIndex = 0;
};

/// A shared allocation: real memory the guest maps with Lock2 and the host
/// reads and writes directly.
struct SharedAllocation {
  D3DKMT_HANDLE device = 0;
  D3DKMT_HANDLE resource = 0;  // 0 when created without a resource
  D3DKMT_HANDLE handle = 0;
  std::uint8_t* memory = nullptr;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> resourcePrivateData;  // the resource's private driver data
  std::vector<std::uint8_t> privateData;          // the allocation's private driver data
  std::uint32_t lockCount = 0;
};

/// The host side behind the escape. Install one with Kernel::setHostModel.
class HostModel {
 public:
  virtual ~HostModel() = default;
  /// Serves one escape on `device`. `data` holds the caller's `size` request
  /// bytes, zero-filled to 128; the model writes its reply into it and sets
  /// `size` to the reply's length (at most 128). A negative status fails the
  /// ioctl with the matching errno; otherwise it is the ioctl's result.
  virtual NTSTATUS escape(const KernelDevice& device, std::uint8_t (&data)[orq::drm::kEscapeDataBytes],
                          std::uint32_t& size) = 0;
  /// Called when an allocation has been created, before the caller sees it.
  /// The model may rewrite its private data (copied back to the caller) or
  /// refuse it with a negative status.
  virtual NTSTATUS allocationCreated(SharedAllocation& allocation) {
    (void)allocation;
    return STATUS_SUCCESS;
  }
  /// Called after an allocation has been destroyed; its memory is gone.
  virtual void allocationDestroyed(const SharedAllocation& allocation) { (void)allocation; }
};

/// One request the kernel received, as it received it.
struct Request {
  enum Kind {
    kThunk,
    kEscape
  } kind = kThunk;
  std::uint32_t command = 0;  // multiplexed command; 0 for an escape
  std::uint32_t size = 0;     // argument size, or the escape's data size
  std::uint64_t address = 0;  // argument address; 0 for an escape
  std::uint32_t device = 0;   // the escape's device handle
  /// The argument bytes (escape: the data bytes sent).
  std::vector<std::uint8_t> argument;
  /// Command 9: the query's private data as sent.
  std::vector<std::uint8_t> payload;
  /// What the ioctl returned: a value >= 0, or -errno.
  int result = 0;
};

/// Replaces the kernel's own handling of one command; returns the ioctl's
/// result (>= 0) or -errno. `argument` is the caller's structure.
using CommandHandler = std::function<int(void* argument, std::uint32_t size)>;

/// Marks the thread as running the simulated world (the kernel, the host
/// behind it, the runtime's callbacks) while one lives, so that a test that
/// fails the driver's allocations can tell them from the world's, which a
/// real kernel or runtime would not make in the driver's process.
class InsideSimulation {
 public:
  InsideSimulation();
  ~InsideSimulation();
  InsideSimulation(const InsideSimulation&) = delete;
  InsideSimulation& operator=(const InsideSimulation&) = delete;
  /// Whether the calling thread runs inside the simulated world now.
  static bool active();
};

/// The simulated kernel. One per process, reached through kernel().
class Kernel {
 public:
  /// Back to the start: the default adapter, no host model, no handlers or
  /// failures, an empty log, every handle, device and allocation forgotten
  /// (the memory of forgotten allocations is unmapped). The render-node
  /// descriptors already handed out stay valid.
  void reset();

  // --- configuration (call while no request is in flight) ---
  void setAdapters(std::vector<Adapter> adapters);
  Adapter& adapter(size_t index);
  size_t adapterCount() const;
  void setHostModel(std::shared_ptr<HostModel> host);
  std::shared_ptr<HostModel> hostModel() const;
  /// Every later request of `command` fails with `error` (times < 0: always).
  void failCommand(std::uint32_t command, int error, int times = -1);
  /// Every later escape fails with `error` (times < 0: always).
  void failEscape(int error, int times = -1);
  /// Every later request of `command` returns `value` without being served.
  void answerCommand(std::uint32_t command, int value);
  void setHandler(std::uint32_t command, CommandHandler handler);
  /// With an adapter array too short, fill what fits, report the full count
  /// and succeed, as a misbehaving kernel would. Otherwise EOVERFLOW.
  void setEnumFillsShortArray(bool on);
  /// Whether drmOpenWithType finds the device (default true).
  void setPresent(bool present);
  /// Whether requests are logged (default true; benchmarks turn it off).
  void setRecording(bool on);

  // --- inspection ---
  std::vector<Request> log() const;
  void clearLog();
  /// Requests of one command in the log.
  std::vector<Request> requests(std::uint32_t command) const;
  size_t adapterHandlesOpened() const;
  size_t adapterHandlesClosed() const;
  size_t openAdapterHandles() const;
  /// Closes of handles that were not open (closed twice, never opened).
  size_t invalidCloses() const;
  std::vector<KernelDevice> devices() const;
  std::vector<SharedAllocation> allocations() const;
  std::optional<SharedAllocation> allocation(D3DKMT_HANDLE handle) const;
  /// The first allocation `match` accepts.
  std::optional<SharedAllocation> findAllocation(
      const std::function<bool(const SharedAllocation&)>& match) const;
  /// Whether `fd` is a render-node descriptor of this kernel.
  bool ownsDescriptor(int fd) const;

  // --- the entry points behind drmOpenWithType and ioctl ---
  int open(const char* name, const char* busid, int type);
  /// Serves `request` on one of the kernel's descriptors.
  int serve(unsigned long request, void* argument);

  Kernel();
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

 private:
  struct State;
  int serveThunk(orq::drm::ThunkRequest& request);
  int serveEscape(orq::drm::EscapeRequest& request);
  int dispatch(std::uint32_t command, void* argument, std::uint32_t size, Request& entry);
  void record(Request entry);
  bool recording() const;

  // Escapes take it shared, as a real kernel serves them side by side;
  // everything that changes the state takes it exclusively.
  mutable std::shared_mutex mutex_;
  std::unique_ptr<State> state_;
  std::atomic<bool> recording_{true};
  int keeper_ = -1;  // memfd that identifies the render node
  std::uint64_t inode_ = 0;
  std::uint64_t devno_ = 0;
};

/// The process's simulated kernel.
Kernel& kernel();

/// Echoes every escape back (or answers with a scripted reply) and keeps
/// what it saw, for tests of the escape path.
class EchoHost : public HostModel {
 public:
  struct Call {
    D3DKMT_HANDLE device;
    std::vector<std::uint8_t> data;
  };
  NTSTATUS escape(const KernelDevice& device, std::uint8_t (&data)[orq::drm::kEscapeDataBytes],
                  std::uint32_t& size) override;
  NTSTATUS allocationCreated(SharedAllocation& allocation) override;
  void allocationDestroyed(const SharedAllocation& allocation) override;

  /// When set, every escape answers these bytes and this size field
  /// (which may exceed the bytes, to test the caller's bounds).
  void script(std::vector<std::uint8_t> reply, std::uint32_t replySize, NTSTATUS status = STATUS_SUCCESS);
  std::vector<Call> calls() const;
  /// Allocations created and not yet destroyed while this host was installed.
  size_t liveAllocations() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<std::vector<std::uint8_t>> reply_;
  std::uint32_t replySize_ = 0;
  NTSTATUS status_ = STATUS_SUCCESS;
  size_t allocations_ = 0;
};

}  // namespace orq::sim
