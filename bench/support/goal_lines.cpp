#include "support/goal_lines.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace qm::bench {

void report_goal_lines(const std::string& lines) {
    std::fputs(lines.c_str(), stdout);
    if (const char* summary = std::getenv("QM_BENCH_SUMMARY"); summary && *summary)
        std::ofstream(summary, std::ios::app) << lines;
}

int run_benchmarks_with_goals(int argc, char** argv, const std::function<std::string()>& report) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report_goal_lines(report());
    return 0;
}

}  // namespace qm::bench
