// The variable type of a resource record that stands for a range.
#pragma once

#include <cstdint>
#include <string>

namespace orq::ddi {

/// Turns the variable-type text of a resource record into the type of a
/// range of `count` resources ("T* undef" becomes "[count x T]* undef"; the
/// unbounded count 0xFFFFFFFF gives 0). Unchanged for counts 0 and 1 and for
/// array types; false (unchanged) for a text it cannot read.
bool resourceRangeType(std::string& type, std::uint32_t count);

}  // namespace orq::ddi
