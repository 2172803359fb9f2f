// The per-thread decline reason of the passes.
#include "driver/dxil/pass-decline.h"

namespace orq::ddi {

namespace {
thread_local std::string declineReason;
}  // namespace

bool decline(std::string_view reason) noexcept {
  // Out of memory leaves the reason unsaid rather than throwing from a pass.
  try {
    if (declineReason.empty()) declineReason = reason;
  } catch (...) {}
  return false;
}

std::string takeDeclineReason() noexcept {
  std::string reason = std::move(declineReason);
  declineReason.clear();
  return reason;
}

}  // namespace orq::ddi
