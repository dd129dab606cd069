// A console reporter that also keeps each repetition's CPU time per iteration (the
// benchmark thread's own, which a loaded machine disturbs far less than wall time) and,
// after the run, prints the ratio of the medians of pairs of benchmarks measured in it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class CpuRatioReporter : public benchmark::ConsoleReporter {
 public:
  // `pairs`: {label, reference benchmark, measured benchmark}; the ratio printed is the
  // reference's median CPU time over the measured one's (above 1: the measured is faster).
  struct Pair {
    std::string label;
    std::string reference;
    std::string measured;
  };
  explicit CpuRatioReporter(std::vector<Pair> pairs) : ConsoleReporter(OO_Tabular), pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        cpu_[r.benchmark_name()].push_back(r.GetAdjustedCPUTime());
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        // With --benchmark_report_aggregates_only the single runs never come here.
        medians_[r.run_name.str()] = {r.GetAdjustedCPUTime(), static_cast<std::size_t>(r.repetitions)};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints one line per pair whose two sides both ran.
  void print_ratios() const {
    for (const Pair& p : pairs_) {
      const Median ref = find(p.reference);
      const Median got = find(p.measured);
      if (ref.count == 0 || got.count == 0) continue;
      std::printf("CPU ratio %s (%s / %s), medians of %zu and %zu: %.3g / %.3g = %.2f\n", p.label.c_str(),
                  p.reference.c_str(), p.measured.c_str(), ref.count, got.count, ref.value, got.value,
                  got.value > 0 ? ref.value / got.value : 0.0);
    }
  }

 private:
  struct Median {
    double value = 0;
    std::size_t count = 0;
  };

  Median find(const std::string& name) const {
    if (const auto m = medians_.find(name); m != medians_.end()) return m->second;
    const auto runs = cpu_.find(name);
    if (runs == cpu_.end() || runs->second.empty()) return {};
    std::vector<double> v = runs->second;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return {n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, n};
  }

  std::vector<Pair> pairs_;
  std::map<std::string, std::vector<double>> cpu_;
  std::map<std::string, Median> medians_;
};

}  // namespace bench
