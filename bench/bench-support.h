// Benchmarks print their figures beside the floor they are measured against:
// after the usual table, one line per (benchmark, floor) pair with the ratio.
#pragma once

#include <string>
#include <vector>

namespace orq::bench {

/// How a pair is compared: time per iteration, or bytes per second (for
/// pairs whose iterations move different amounts of data).
enum class Measure {
  time,
  bytes
};

/// A benchmark and its floor, by name without arguments: every run of
/// `name` is set beside the run of `floor` with the same arguments, or with
/// the longest leading part of them that the floor has.
struct Floor {
  std::string name;
  std::string floor;
  Measure measure = Measure::time;
  /// When set, the floor run's own arguments ("/1") instead of the run's:
  /// a benchmark set beside itself at another size shows how its cost grows.
  std::string floorArguments = {};
};

/// Runs the registered benchmarks, then prints the ratio of each run to its
/// floor ("2.10x the floor" means 2.1 times slower); with repetitions, the
/// ratio of the medians of both.
int runWithFloors(int argc, char** argv, const std::vector<Floor>& floors);

}  // namespace orq::bench

#define ORQ_BENCH_MAIN(...)                                      \
  int main(int argc, char** argv) {                              \
    return orq::bench::runWithFloors(argc, argv, {__VA_ARGS__}); \
  }
