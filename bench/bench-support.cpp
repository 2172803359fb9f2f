#include "bench/bench-support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <unistd.h>

namespace orq::bench {
namespace {

struct Figure {
  double seconds = 0;  // real time per iteration
  double bytesPerSecond = 0;
};

// The console table as usual, keeping each run's figures for the ratios:
// with repetitions, the median of them. On a loaded machine one repetition
// may stall for a while, and the median is what the run costs when it does
// not.
class FloorReporter : public benchmark::ConsoleReporter {
 public:
  FloorReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  std::map<std::string, Figure> figures;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      Figure figure;
      figure.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto bytes = run.counters.find("bytes_per_second");
      if (bytes != run.counters.end()) figure.bytesPerSecond = bytes->second.value;
      // The median comes after the repetitions it sums up, and replaces the last of them.
      figures[run.run_name.str()] = figure;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// The floor run for `run` (named `prefix` + arguments): the same arguments,
// else the longest leading part of them.
const std::pair<const std::string, Figure>* floorFor(const std::map<std::string, Figure>& figures,
                                                     const std::string& run, const std::string& prefix,
                                                     const std::string& floor) {
  std::string arguments = run.substr(prefix.size());
  for (;;) {
    auto found = figures.find(floor + arguments);
    if (found != figures.end()) return &*found;
    if (arguments.empty()) return nullptr;
    arguments.erase(arguments.rfind('/'));
  }
}

void printRatios(const std::map<std::string, Figure>& figures, const std::vector<Floor>& floors) {
  int width = 10;
  for (const auto& entry : figures) width = std::max(width, int(entry.first.size()) + 1);
  bool heading = false;
  for (const Floor& pair : floors) {
    for (const auto& [name, figure] : figures) {
      if (name != pair.name && name.compare(0, pair.name.size() + 1, pair.name + "/") != 0) continue;
      const auto* matched = pair.floorArguments.empty()
                                ? floorFor(figures, name, pair.name, pair.floor)
                                : floorFor(figures, pair.floorArguments, "", pair.floor);
      if (!matched || matched->first == name) continue;
      const Figure* floor = &matched->second;
      double ratio = 0;
      if (pair.measure == Measure::bytes) {
        if (figure.bytesPerSecond <= 0 || floor->bytesPerSecond <= 0) continue;
        ratio = floor->bytesPerSecond / figure.bytesPerSecond;
      } else {
        if (floor->seconds <= 0) continue;
        ratio = figure.seconds / floor->seconds;
      }
      if (!heading) {
        std::printf("\n%-*s %-*s %s\n", width, "benchmark", width, "floor", "cost against the floor");
        heading = true;
      }
      if (pair.measure == Measure::bytes)
        std::printf("%-*s %-*s %8.2fx (bytes per second)\n", width, name.c_str(), width,
                    matched->first.c_str(), ratio);
      else
        std::printf("%-*s %-*s %8.2fx (time, %+.1f ns beyond it)\n", width, name.c_str(), width,
                    matched->first.c_str(), ratio, (figure.seconds - floor->seconds) * 1e9);
    }
  }
  std::fflush(stdout);
}

}  // namespace

int runWithFloors(int argc, char** argv, const std::vector<Floor>& floors) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FloorReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter.figures, floors);
  benchmark::Shutdown();
  return 0;
}

}  // namespace orq::bench
