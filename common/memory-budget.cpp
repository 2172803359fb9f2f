// The memory budget from sysinfo and the kernel's estimate of available
// memory, which counts reclaimable caches that sysinfo's free RAM leaves out.
#include "common/memory-budget.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>

namespace orq {
namespace {

constexpr std::string_view kAvailableLabel = "MemAvailable:";

// The value of a "MemAvailable: N kB" line in bytes; a value too large for
// 64 bits reads as the largest one, so the total then bounds the budget.
std::optional<std::uint64_t> availableBytes(std::string_view line) {
  if (!line.starts_with(kAvailableLabel)) return std::nullopt;
  line.remove_prefix(kAvailableLabel.size());
  line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
  std::uint64_t kib = 0;
  auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), kib);
  if (end == line.data()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (error == std::errc::result_out_of_range || kib > kMax / 1024) return kMax;
  return kib * 1024;
}

}  // namespace

std::uint64_t memoryBudget(SystemMemory system, std::string_view meminfo) {
  std::uint64_t available = system.freeBytes;
  while (!meminfo.empty()) {
    const std::size_t end = std::min(meminfo.find('\n'), meminfo.size());
    if (auto bytes = availableBytes(meminfo.substr(0, end))) {
      available = *bytes;
      break;
    }
    meminfo.remove_prefix(std::min(end + 1, meminfo.size()));
  }
  return std::min(available / 8, system.totalBytes / 32);
}

std::uint64_t machineMemoryBudget() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  const std::uint64_t unit = info.mem_unit ? info.mem_unit : 1;
  const SystemMemory system = {std::uint64_t(info.totalram) * unit, std::uint64_t(info.freeram) * unit};

  // The kernel writes MemAvailable on the third line; a text that fills the
  // buffer loses its cut last line rather than have it read as a value.
  char text[8192];
  std::size_t length = 0;
  if (std::FILE* file = std::fopen("/proc/meminfo", "re")) {
    length = std::fread(text, 1, sizeof text, file);
    std::fclose(file);
  }
  std::string_view meminfo(text, length);
  if (length == sizeof text) meminfo = meminfo.substr(0, meminfo.rfind('\n') + 1);
  return memoryBudget(system, meminfo);
}

}  // namespace orq
