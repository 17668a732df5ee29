#pragma once
// Whether a process has ended: gone, or a zombie waiting for its reaper (an orphan's reaper may be slow or absent
// in a container, so kill(pid, 0) alone would still find it).
#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace qm::testsupport {

inline bool process_ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace qm::testsupport
