// The per-thread decline reason of the passes.
#include "driver/dxil/pass-decline.h"

#include <cstddef>
#include <cstring>
#include <utility>

namespace orq::ddi {

namespace {

// A reason is one sentence; one longer than this is kept cut to it.
constexpr std::size_t kReasonCapacity = 512;

// Kept in storage of a fixed size rather than a string: a thread_local
// with a destructor registers it at each thread's first decline, which
// costs a pass that declines at once more than its own check.
struct DeclineReason {
  std::size_t size;
  char text[kReasonCapacity];
};
thread_local DeclineReason declineReason{};

}  // namespace

bool decline(std::string_view reason) noexcept {
  if (declineReason.size != 0 || reason.empty()) return false;
  const std::size_t size = reason.size() < kReasonCapacity ? reason.size() : kReasonCapacity;
  std::memcpy(declineReason.text, reason.data(), size);
  declineReason.size = size;
  return false;
}

std::string takeDeclineReason() noexcept {
  const std::size_t size = std::exchange(declineReason.size, 0);
  if (size == 0) return {};
  // Out of memory leaves the reason unsaid rather than throwing from a pass.
  try {
    return std::string(declineReason.text, size);
  } catch (...) {
    return {};
  }
}

bool takeDeclineReason(std::string& reason) noexcept {
  const std::size_t size = std::exchange(declineReason.size, 0);
  if (size == 0) return false;
  try {
    reason.assign(declineReason.text, size);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace orq::ddi
