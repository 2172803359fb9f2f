// How the simulated host writes numbers into its violation and object lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace orq::sim {

inline std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace orq::sim
