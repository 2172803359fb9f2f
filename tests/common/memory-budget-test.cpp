// The memory budget read from a /proc/meminfo text and sysinfo's figures.
#include "common/memory-budget.h"

#include <sys/sysinfo.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace orq {
namespace {

// The head of a real /proc/meminfo.
constexpr std::string_view kMeminfo =
    "MemTotal:       16314532 kB\n"
    "MemFree:          812436 kB\n"
    "MemAvailable:    9671288 kB\n"
    "Buffers:          402884 kB\n"
    "Cached:          8624084 kB\n";

constexpr std::uint64_t kGiB = 1ull << 30;

struct BudgetCase {
  const char* name;
  std::string meminfo;
  SystemMemory system;
  std::uint64_t budget;
};

// The expected budget is the smaller of an eighth of the available memory and a thirty-second of
// the total. The second figure of SystemMemory stands in for the available memory when no line
// gives a usable number.
TEST(MemoryBudget, AvailableMemoryComesFromTheFirstMemAvailableLine) {
  const SystemMemory machine = {64 * kGiB, 1 * kGiB};
  // 9671288 kB gives 1237924864 bytes, below the 2 GiB that 64 GiB of total allows, so the line
  // decides. With a total of 16 GiB the bound is 512 MiB and decides instead.
  const std::uint64_t fromLine = 9671288ull * 1024 / 8;
  // In the case too large in bytes, 18014398509481984 is 2^54, and times 1024 it is 2^64, one more
  // than 64 bits hold. The total then sets the budget, with no wrap to zero.
  const BudgetCase cases[] = {
      {"real text", std::string(kMeminfo), machine, fromLine},
      {"total bounds it", std::string(kMeminfo), {16 * kGiB, kGiB}, 16 * kGiB / 32},
      {"no line: free memory", "MemTotal: 16314532 kB\nMemFree: 812436 kB\n", machine, kGiB / 8},
      {"empty text", "", machine, kGiB / 8},
      {"first line wins", "MemAvailable: 8 kB\nMemAvailable: 16 kB\n", machine, 1024},
      {"last line without newline", "MemFree: 1 kB\nMemAvailable: 80 kB", machine, 10 * 1024},
      {"no space after the label", "MemAvailable:80 kB\n", machine, 10 * 1024},
      {"label inside a line", " MemAvailable: 8 kB\nXMemAvailable: 8 kB\n", machine, kGiB / 8},
      {"no number: the next line", "MemAvailable: kB\nMemAvailable: -8 kB\nMemAvailable: 24 kB\n", machine,
       3 * 1024},
      {"too large for 64 bits", "MemAvailable: 99999999999999999999999 kB\n", machine, 64 * kGiB / 32},
      {"too large in bytes", "MemAvailable: 18014398509481984 kB\n", machine, 64 * kGiB / 32},
      {"no memory at all", std::string(kMeminfo), {0, 0}, 0},
  };
  for (const BudgetCase& c : cases) EXPECT_EQ(memoryBudget(c.system, c.meminfo), c.budget) << c.name;
}

TEST(MemoryBudget, TheMachineBudgetIsBoundByItsTotal) {
  struct sysinfo info {};
  ASSERT_EQ(sysinfo(&info), 0);
  // sysinfo counts totalram in units of mem_unit bytes; a unit of zero is taken as one byte.
  const std::uint64_t total = std::uint64_t(info.totalram) * (info.mem_unit ? info.mem_unit : 1);
  const std::uint64_t budget = machineMemoryBudget();
  EXPECT_GT(budget, 0u);
  // Only the bound is checked, because available memory varies from run to run.
  EXPECT_LE(budget, total / 32);
}

}  // namespace
}  // namespace orq
