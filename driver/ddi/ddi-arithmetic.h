// Checked 64-bit arithmetic for the counts, sizes and offsets applications
// hand to the DDI: each helper answers false instead of wrapping, so a value
// that overflows is refused before it sizes a buffer or a request.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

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

inline bool addChecked(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}
inline bool mulChecked(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}
// `value` rounded up to a multiple of `granule` (non-zero).
inline bool roundUpChecked(std::uint64_t value, std::uint64_t granule, std::uint64_t& out) {
  std::uint64_t remainder = value % granule;
  return remainder == 0 ? (out = value, true) : addChecked(value, granule - remainder, out);
}
// a * b + c.
inline bool mulAddChecked(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t& out) {
  return mulChecked(a, b, out) && addChecked(out, c, out);
}

}  // namespace orq::ddi
