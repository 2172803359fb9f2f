// Checked 64-bit arithmetic for the counts, sizes and offsets that cross the
// host wire or come from an application: each helper answers false instead
// of wrapping, so a value that overflows is refused before it sizes a
// buffer, a request or an allocation.
#pragma once

#include <cstdint>

namespace orq {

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
// `value` / `divisor` (non-zero), rounded up, without the wrap of adding
// divisor - 1 first.
inline constexpr std::uint64_t divideRoundingUp(std::uint64_t value, std::uint64_t divisor) {
  return value / divisor + (value % divisor != 0);
}
// a * b + c.
inline bool mulAddChecked(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t& out) {
  return mulChecked(a, b, out) && addChecked(out, c, out);
}

}  // namespace orq
