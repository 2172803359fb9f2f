// Why a pass declined, reported by the pass itself. Entries keep their
// signatures (module in, text out, whether they applied), so the reason
// travels beside the result, per thread, the way errno does: a pass
// declines with `return decline("why");` and whoever ran it reads the reason
// with takeDeclineReason().
#pragma once

#include <string>
#include <string_view>

namespace orq::ddi {

/// Records why the running pass declines, on this thread; returns false so
/// that a pass entry can return it. The first reason given since the last
/// take wins: it names the check that decided, not a caller's summary. A
/// reason is one sentence: past 512 bytes it is cut.
bool decline(std::string_view reason) noexcept;
/// The reason the last declining pass gave on this thread, "" when none did;
/// clears it.
std::string takeDeclineReason() noexcept;
/// As takeDeclineReason, into `reason` (its storage reused) when one was
/// given; false, with `reason` as it was, when none was.
bool takeDeclineReason(std::string& reason) noexcept;

}  // namespace orq::ddi
