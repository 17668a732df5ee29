// Model downloads against the loopback fake hub (a separate process): the chunked transfer of a 200 MB file against
// curl fetching the same file (goal: within 10 %), the CPU time of the SHA-256 check against sha256sum, and the
// memory above idle during a 24-stream download (three 100 MB files, eight chunks each; goal: under 64 MB).
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "asr/model_downloads/download.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void write_random(const fs::path& p, std::size_t bytes) {
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::ofstream out(p, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t done = 0; done < bytes; done += block.size()) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
    }
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

double children_cpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** args) {
    // `download_bench --sha256 <file>`: prints the file's digest as the model downloads' check computes it, one
    // process per file, to be timed as a whole beside `sha256sum <file>`.
    if (argc == 3 && std::string_view(args[1]) == "--sha256") {
        auto digest = qm::asr::sha256_file(args[2]);
        if (!digest) return 1;
        std::printf("%s  %s\n", digest->c_str(), args[2]);
        return 0;
    }
    const fs::path work = fs::temp_directory_path() / ("qm-download-bench-" + std::to_string(getpid()));
    const fs::path repo = work / "repo";
    const fs::path out = work / "out";
    fs::create_directories(repo);
    fs::create_directories(out);
    constexpr std::size_t kBig = 200u * 1000 * 1000;
    constexpr std::size_t kMid = 100u * 1000 * 1000;
    write_random(repo / "big.bin", kBig);
    for (auto name : {"a.bin", "b.bin", "c.bin"}) write_random(repo / name, kMid);

    const fs::path port_file = work / "port";
    std::string repo_arg = "bench/model=" + repo.string();
    const char* argv[] = {QM_FAKE_MODEL_HUB, "--port-file", port_file.c_str(), "--repo", repo_arg.c_str(), nullptr};
    pid_t hub = 0;
    if (posix_spawn(&hub, QM_FAKE_MODEL_HUB, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", QM_FAKE_MODEL_HUB);
        return 1;
    }
    for (int i = 0; i < 200 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string port;
    std::ifstream(port_file) >> port;
    const std::string base = "http://127.0.0.1:" + port + "/bench/model/resolve/main/";

    auto client = *qm::asr::build_model_http_client();
    qm::asr::CancelFlag cancel;
    std::vector<double> ours, theirs;
    for (int round = 0; round < 3; ++round) {
        fs::remove(out / "curl.bin");
        auto t = Clock::now();
        const int rc = std::system(("curl -s -o '" + (out / "curl.bin").string() + "' '" + base + "big.bin'").c_str());
        theirs.push_back(seconds_since(t));
        if (rc != 0) std::fprintf(stderr, "curl failed\n");
        fs::remove(out / "big.bin");
        t = Clock::now();
        auto done =
            qm::asr::download_model_file(*client, {base + "big.bin", out / "big.bin", kBig, std::nullopt}, cancel, {});
        ours.push_back(seconds_since(t));
        if (!done) std::fprintf(stderr, "download failed: %s\n", done.error().full_text().c_str());
    }
    const double mb = static_cast<double>(kBig) / 1e6;
    std::printf("download 200 MB: ours %.3f s (%.0f MB/s), curl %.3f s (%.0f MB/s), ratio %.2f\n", median(ours),
                mb / median(ours), median(theirs), mb / median(theirs), median(ours) / median(theirs));

    // Hashing: CPU time of the digest check against sha256sum over the same file.
    std::vector<double> hash_ours, hash_theirs;
    for (int round = 0; round < 3; ++round) {
        double c = self_cpu();
        auto digest = qm::asr::sha256_file(out / "big.bin");
        hash_ours.push_back(self_cpu() - c);
        c = children_cpu();
        std::system(("sha256sum '" + (out / "big.bin").string() + "' > /dev/null").c_str());
        hash_theirs.push_back(children_cpu() - c);
        if (!digest) std::fprintf(stderr, "hash failed\n");
    }
    std::printf("sha256 200 MB CPU: ours %.3f s, sha256sum %.3f s, ratio %.2f\n", median(hash_ours),
                median(hash_theirs), median(hash_ours) / median(hash_theirs));

    // Memory: three files of eight chunks at once.
    const long idle = rss_kib();
    std::atomic<bool> running{true};
    std::atomic<long> peak{idle};
    std::thread sampler([&] {
        while (running) {
            peak = std::max(peak.load(), rss_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto t = Clock::now();
    {
        std::vector<std::jthread> files;
        for (auto name : {"a.bin", "b.bin", "c.bin"})
            files.emplace_back([&, name] {
                auto done =
                    qm::asr::download_model_file(*client, {base + name, out / name, kMid, std::nullopt}, cancel, {});
                if (!done) std::fprintf(stderr, "download %s failed: %s\n", name, done.error().full_text().c_str());
            });
    }
    const double elapsed = seconds_since(t);
    running = false;
    sampler.join();
    std::printf("24 streams (3 x 100 MB): %.3f s, memory above idle %.1f MB (idle %.1f MB, peak %.1f MB)\n", elapsed,
                static_cast<double>(peak - idle) / 1024.0, static_cast<double>(idle) / 1024.0,
                static_cast<double>(peak.load()) / 1024.0);

    kill(hub, SIGTERM);
    waitpid(hub, nullptr, 0);
    fs::remove_all(work);
    return 0;
}
