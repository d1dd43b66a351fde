#pragma once
// Google Benchmark console output as usual, plus the CPU time per iteration of
// every run, for the ratios a benchmark program prints at its end (ours /
// theirs, from the same run). scripts/bench.sh gathers the ratio lines of
// every program into one table.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vk::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  /// Colours only on a terminal, so piped output (scripts/bench.sh) stays plain.
  RatioReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the run; otherwise the run itself.
    for (const Run& r : runs) {
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        cpu_ns[name] = r.GetAdjustedCPUTime(), from_median.insert(name);
      else if (r.run_type == Run::RT_Iteration && !from_median.count(name))
        cpu_ns[name] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  /// When both runs were measured, prints one tab-separated line
  /// "ratio, unit, against, ours/theirs, our time, their time" (times in the
  /// runs' own units), the form scripts/bench.sh tabulates.
  void print_ratio(const std::string& unit, const std::string& against, const std::string& ours,
                   const std::string& theirs) const {
    const auto a = cpu_ns.find(ours), b = cpu_ns.find(theirs);
    if (a != cpu_ns.end() && b != cpu_ns.end())
      std::printf("ratio\t%s\t%s\t%.3f\t%.4g\t%.4g\n", unit.c_str(), against.c_str(), a->second / b->second,
                  a->second, b->second);
  }

  std::set<std::string> from_median;
  std::map<std::string, double> cpu_ns;
};

}  // namespace vk::bench
