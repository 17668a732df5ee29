// Verifies one large signed update artifact with tallyseal and with `minisign -V`, several rounds each, and prints
// the wall time and peak resident memory of every run.
//
//   tallyseal_bench [size-MiB (256)] [rounds (5)]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {
namespace fs = std::filesystem;

struct RunFigures {
    int exit_code = -1;
    double wall_ms = 0;
    long peak_kib = 0;
};

// The high-water mark of resident memory of a running process, from /proc (0 once it has gone).
long read_vm_hwm_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// Starts the program with standard input and output on /dev/null and waits for it. Wall time comes from the clock;
// peak memory is the child's own VmHWM, sampled until it exits. (wait4's ru_maxrss is not used: on Linux it also
// counts the memory of the spawning process at exec time, which would hide the child's own figure.)
RunFigures run(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    RunFigures figures;
    int status = 0;
    for (;;) {
        // Wait without reaping first, so the last sample is taken as late as possible.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            break;
        }
        figures.peak_kib = std::max(figures.peak_kib, read_vm_hwm_kib(pid));
        ::usleep(1000);
    }
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    const auto end = std::chrono::steady_clock::now();
    figures.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    figures.wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
    return figures;
}

void write_artifact(const fs::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t written = 0; written < bytes;) {
        for (auto& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        const std::size_t n = std::min(bytes - written, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string second_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    return line;
}

void require_success(const RunFigures& figures, const char* what) {
    if (figures.exit_code != 0) {
        throw std::runtime_error(std::string(what) + " exited with " + std::to_string(figures.exit_code));
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (mib == 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: tallyseal_bench [size-MiB] [rounds]\n");
        return 2;
    }

    std::string pattern = (fs::temp_directory_path() / "tallyseal-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    int rc = 0;
    try {
        const auto artifact = dir / "update.bin";
        const auto pub = dir / "bench.pub";
        const auto sec = dir / "bench.key";
        const auto sig = dir / "update.bin.minisig";
        write_artifact(artifact, mib << 20);
        require_success(run({QM_MINISIGN_PROGRAM, "-G", "-W", "-p", pub.string(), "-s", sec.string()}), "minisign -G");
        require_success(run({QM_MINISIGN_PROGRAM, "-S", "-s", sec.string(), "-m", artifact.string(), "-x",
                             sig.string(), "-t", "benchmark artifact"}),
                        "minisign -S");
        const std::string key = second_line(pub);
        const std::vector<std::string> tallyseal{QM_TALLYSEAL_PROGRAM, artifact.string(), sig.string(), key};
        const std::vector<std::string> minisign{QM_MINISIGN_PROGRAM, "-V", "-q", "-P", key, "-m", artifact.string(),
                                                "-x", sig.string()};

        std::printf("artifact: %zu MiB, prehashed minisign signature, %d rounds (file in page cache)\n", mib, rounds);
        {
            std::ifstream loadavg("/proc/loadavg");
            std::string load;
            std::getline(loadavg, load);
            std::printf("load average at start: %s\n", load.c_str());
        }
        std::printf("%-6s %-14s %12s %14s\n", "round", "verifier", "wall ms", "VmHWM KiB");
        std::vector<double> tallyseal_ms, minisign_ms;
        long tallyseal_peak = 0, minisign_peak = 0;
        for (int round = 1; round <= rounds; ++round) {
            // Alternate which one goes first so neither always meets a warmer cache.
            for (int turn = 0; turn < 2; ++turn) {
                const bool ours = (turn == 0) == (round % 2 == 1);
                const auto figures = run(ours ? tallyseal : minisign);
                require_success(figures, ours ? "tallyseal" : "minisign -V");
                (ours ? tallyseal_ms : minisign_ms).push_back(figures.wall_ms);
                long& peak = ours ? tallyseal_peak : minisign_peak;
                peak = std::max(peak, figures.peak_kib);
                std::printf("%-6d %-14s %12.1f %14ld\n", round, ours ? "tallyseal" : "minisign -V", figures.wall_ms,
                            figures.peak_kib);
            }
        }
        const double ours_best = *std::min_element(tallyseal_ms.begin(), tallyseal_ms.end());
        const double theirs_best = *std::min_element(minisign_ms.begin(), minisign_ms.end());
        std::printf("\nsummary      best ms  median ms     VmHWM KiB\n");
        std::printf("tallyseal  %9.1f  %9.1f  %12ld\n", ours_best, median(tallyseal_ms), tallyseal_peak);
        std::printf("minisign   %9.1f  %9.1f  %12ld\n", theirs_best, median(minisign_ms), minisign_peak);
        std::printf("tallyseal / minisign (best): %.2f\n", ours_best / theirs_best);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tallyseal_bench: %s\n", e.what());
        rc = 1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
