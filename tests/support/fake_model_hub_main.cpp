// The fake model hub as a program, for the browser flow and the benchmarks:
//   fake_model_hub --port-file <file> [--repo <owner/name>=<folder>]... [--rate <bytes per second>]
//                  [--tree-stall <owner/name>]... [--tree-status <owner/name>=<status>]... [--stall <file name>]...
// serves every file below each folder as that repository's files and runs until it is ended by a signal. The
// listing of a --tree-stall repository sends its headers and then nothing; a --stall file's answers stop after their
// first half. Both wait until the program ends. The listing of a --tree-status repository answers that HTTP status.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/fake_model_hub.hpp"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    qm::testsupport::FakeModelHub hub;
    std::string port_file;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--port-file") {
            port_file = value;
        } else if (key == "--rate") {
            hub.set_rate(std::stoull(value));
        } else if (key == "--tree-stall") {
            hub.set_tree_stall(value, true);
        } else if (key == "--tree-status") {
            const auto eq = value.find('=');
            hub.set_tree_status(value.substr(0, eq), std::stoi(value.substr(eq + 1)));
        } else if (key == "--stall") {
            hub.add_fault(value, qm::testsupport::FakeModelHub::Fault::Stall, 1 << 20);
        } else if (key == "--repo") {
            const auto eq = value.find('=');
            const std::string repo = value.substr(0, eq);
            const fs::path dir = value.substr(eq + 1);
            for (const auto& entry : fs::recursive_directory_iterator(dir))
                if (entry.is_regular_file())
                    hub.put_disk_file(repo, fs::relative(entry.path(), dir).generic_string(), entry.path());
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    if (!port_file.empty()) {
        const std::string tmp = port_file + ".tmp";
        std::ofstream(tmp) << hub.port() << "\n";
        fs::rename(tmp, port_file);
    }
    std::printf("%s\n", hub.base().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
