// Small helpers of the thunk suites.
#pragma once

#include <cstdint>
#include <cstring>

namespace orq::test {

/// The private data of a standard surface as the simulated kernel reads it:
/// its magic, then its size in bytes at byte 32.
struct alignas(8) SurfaceData {
  std::uint8_t bytes[64];
};

inline SurfaceData surfaceData(std::uint64_t size) {
  SurfaceData s{{'O', 'R', 'Q', 'S', 'U', 'R', '1', 0}};
  std::memcpy(s.bytes + 32, &size, 8);
  return s;
}

}  // namespace orq::test
