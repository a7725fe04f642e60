/*
 * Puts default flags ahead of the caller's arguments, then picks the medians out of the finished
 * runs while the usual console output still appears.
 */
#include "MedianReporter.h"

namespace QvBench {

void InitializeRepeated(int argc, char** argv) {
    static char repetitions[] = "--benchmark_repetitions=12";
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    std::vector<char*> args{argv[0], repetitions, interleaving, aggregates};
    args.insert(args.end(), argv + 1, argv + argc);
    // The program name and three defaults come first: with one argument given, argc is 2 and count
    // is 5. Initialize works on this copy, so the caller's argv stays as it was.
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
}

void MedianReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        // Other aggregates, such as the mean, are passed over. The key is the function name
        // without arguments.
        if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
            cpu[run.run_name.function_name] = run.GetAdjustedCPUTime();
            real[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }
}

bool MedianReporter::Median(const std::string& name, bool wall, double* ns) const {
    const std::map<std::string, double>& medians = wall ? real : cpu;
    const auto it = medians.find(name);
    if (it == medians.end())
        return false;
    *ns = it->second;
    return true;
}

}  // namespace QvBench
