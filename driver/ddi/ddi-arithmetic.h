// The arithmetic the DDI applies to what applications hand it: the checked
// 64-bit helpers both ends of the wire share, and the raw bits of an
// enumeration field.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "protocol/checked-arithmetic.h"

namespace orq::ddi {

// The bits of an enumeration field an application filled, read without
// assuming the value is one the enumeration names.
template <class Enum>
std::uint32_t enumBits(const Enum& value) {
  static_assert(std::is_enum_v<Enum> && sizeof(Enum) == sizeof(std::uint32_t));
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace orq::ddi
