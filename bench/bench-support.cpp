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

// The console table as usual, keeping each run's figures for the ratios.
class FloorReporter : public benchmark::ConsoleReporter {
 public:
  FloorReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  // Every repetition of a run, in the order they ran.
  std::map<std::string, std::vector<Figure>> figures;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      Figure figure;
      figure.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto bytes = run.counters.find("bytes_per_second");
      if (bytes != run.counters.end()) figure.bytesPerSecond = bytes->second.value;
      figures[run.benchmark_name()].push_back(figure);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// The median of each run's repetitions: on a loaded machine one repetition
// may stall for a while, and the median is what the run costs when it does
// not (--benchmark_repetitions=5 makes the ratios steady).
std::map<std::string, Figure> medians(const std::map<std::string, std::vector<Figure>>& runs) {
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  };
  std::map<std::string, Figure> figures;
  for (const auto& [name, repetitions] : runs) {
    std::vector<double> seconds, bytes;
    for (const Figure& figure : repetitions) {
      seconds.push_back(figure.seconds);
      bytes.push_back(figure.bytesPerSecond);
    }
    figures[name] = {median(seconds), median(bytes)};
  }
  return figures;
}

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
  printRatios(medians(reporter.figures), floors);
  benchmark::Shutdown();
  return 0;
}

}  // namespace orq::bench
