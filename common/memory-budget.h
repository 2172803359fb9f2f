// The share of the machine's memory that the driver's caches may hold: the
// host shader objects of each transport and the process-wide variant cache
// are each bounded by it.
#pragma once

#include <cstdint>
#include <string_view>

namespace orq {

/// The figures of `sysinfo` the budget reads, in bytes.
struct SystemMemory {
  std::uint64_t totalBytes = 0;
  std::uint64_t freeBytes = 0;
};

/// min(available / 8, total / 32). Available memory is the first
/// "MemAvailable: N kB" line of `meminfo` (the text of /proc/meminfo), and
/// the free memory when no line gives it.
std::uint64_t memoryBudget(SystemMemory system, std::string_view meminfo);

/// The budget of this machine from `sysinfo` and /proc/meminfo; 0 when
/// `sysinfo` fails.
std::uint64_t machineMemoryBudget();

}  // namespace orq
