#pragma once
// Runs a program as a child process with standard input closed and its two output streams captured.
#include <filesystem>
#include <string>
#include <vector>

namespace qm::testsupport {

struct ProcessResult {
    int exit_code = -1;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// argv[0] is the program (a path, or a name looked up in PATH). Output is captured through files in scratch_dir.
ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& scratch_dir);

}  // namespace qm::testsupport
