// What the in-process benchmarks share around Google Benchmark: the command line they run with
// (12 repetitions in random order, aggregates only; arguments given win) and a console reporter
// that keeps the median of each benchmark's repetitions, in CPU and in wall time, for the ratios
// a benchmark prints at its end. Used by the main thread only.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace QvBench {

// benchmark::Initialize with 12 repetitions in random order, so that a disturbance of the
// machine spreads over all benchmarks instead of shifting one of them, reporting aggregates
// only; arguments on the command line come after these and win.
void InitializeRepeated(int argc, char** argv);

class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;
    // The median of `name`'s repetitions in ns, CPU time or wall time; false when it did not
    // run (or reported no median).
    bool Median(const std::string& name, bool wall, double* ns) const;

private:
    std::map<std::string, double> cpu;
    std::map<std::string, double> real;
};

}  // namespace QvBench
