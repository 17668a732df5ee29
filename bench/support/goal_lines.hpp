#pragma once
// The benchmarks that state a goal: they run, then print one line per goal (met or MISSED), which `make bench`
// gathers into its summary file (QM_BENCH_SUMMARY) when it names one.
#include <functional>
#include <string>

namespace qm::bench {

// Prints the lines and adds them to the summary file, when there is one.
void report_goal_lines(const std::string& lines);

// The body of a benchmark program's main: runs the benchmarks the command line selects, then `report` (which
// gives the goal lines). The program's exit status.
int run_benchmarks_with_goals(int argc, char** argv, const std::function<std::string()>& report);

}  // namespace qm::bench
