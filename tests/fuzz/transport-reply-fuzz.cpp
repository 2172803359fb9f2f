// Arbitrary host answers to one call: the simulated host serves the call,
// then the input is laid over its answer (XOR, so an all-zero input is a
// correct answer) in the control record, the frame header and the payload.
// The connection must refuse what it cannot trust without reading or
// writing out of bounds.
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/transport/backend.h"
#include "sim/host/host-service.h"

namespace {

constexpr std::uint32_t kFuzzedOperation = 0x10010;

class FuzzedHost : public orq::sim::HostService {
 public:
  const std::uint8_t* input = nullptr;
  std::size_t size = 0;
  bool fuzzBind = false;

  NTSTATUS escape(const orq::sim::KernelDevice& device, std::uint8_t (&data)[orq::drm::kEscapeDataBytes],
                  std::uint32_t& length) override {
    OrqD3DControlRecord sent;
    std::memcpy(&sent, data, sizeof sent);
    std::uint32_t operation = 0;
    std::uint8_t* slice = nullptr;
    if (sent.operation == kOrqControlCall) slice = sliceOf(sent);
    if (slice) std::memcpy(&operation, slice + offsetof(OrqD3DFrameHeader, operation), 4);
    const NTSTATUS status = HostService::escape(device, data, length);
    const bool target = (sent.operation == kOrqControlBind && fuzzBind) || operation == kFuzzedOperation;
    if (!target || status != 0) return status;
    std::size_t at = 0;
    auto overlay = [&](std::uint8_t* bytes, std::size_t n) {
      for (std::size_t i = 0; i < n && at < size; ++i) bytes[i] ^= input[at++];
    };
    overlay(data, sizeof(OrqD3DControlRecord));
    if (slice && sent.operation == kOrqControlCall) {
      overlay(slice, sizeof(OrqD3DFrameHeader));
      overlay(slice + kOrqFramePayloadOffset, 256);
    }
    return status;
  }

 private:
  // The call's slice, found the way the host finds it: by the slot named
  // in the control record.
  static std::uint8_t* sliceOf(const OrqD3DControlRecord& record) {
    const std::uint32_t slot = std::uint32_t(record.word48), offset = std::uint32_t(record.word56 >> 32);
    auto allocation = orq::sim::kernel().findAllocation([&](const orq::sim::SharedAllocation& a) {
      OrqStandardSurface surface;
      if (a.privateData.size() < sizeof surface) return false;
      std::memcpy(&surface, a.privateData.data(), sizeof surface);
      return surface.slot == slot && std::uint32_t(surface.objectId) == std::uint32_t(record.word48 >> 32);
    });
    if (!allocation || std::uint64_t(offset) + 4096 + 256 > allocation->size) return nullptr;
    return allocation->memory + offset;
  }
};

}  // namespace

// The thunk code names the driver beside the file it was loaded from; in this
// program that is the program itself, which must then be known by an
// absolute path for the pool to find its adapter.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  char* self = (*argv)[0];
  if (self[0] != '/') {
    char absolute[PATH_MAX];
    if (realpath("/proc/self/exe", absolute)) {
      (*argv)[0] = absolute;
      execv(absolute, *argv);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  orq::sim::kernel().reset();
  auto host = std::make_shared<FuzzedHost>();
  host->setLogging(false);
  host->fuzzBind = data[0] & 1;
  const std::uint32_t capacity = std::uint32_t(data[1]) * 2;
  host->input = data + 2;
  host->size = size - 2;
  orq::sim::kernel().setHostModel(host);
  {
    OrqD3DBackend backend;
    if (SUCCEEDED(backend.open())) {
      const std::uint64_t args[8] = {};
      OrqD3DReply reply;
      // The payload buffer is exactly the capacity, so any overrun is caught.
      auto payload = std::make_unique<std::uint8_t[]>(capacity ? capacity : 1);
      const std::uint8_t request[24] = {1, 2, 3};
      backend.call(kFuzzedOperation, args, request, sizeof request, &reply, payload.get(), capacity);
      backend.call(kFuzzedOperation, args, nullptr, 0, &reply, nullptr, 0);
    }
  }
  orq::sim::kernel().reset();
  return 0;
}
