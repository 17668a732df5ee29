#include "platform/shell_open.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace qm::platform {

namespace {

// Starts argv[0] (looked up in PATH) with its standard streams on /dev/null; gives posix_spawnp's result.
int spawn_quietly(pid_t& pid, char* const* argv, const posix_spawnattr_t* attr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid, argv[0], &actions, attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

}  // namespace

std::intptr_t XdgShellOpener::shell_execute(const std::string& verb, const std::string& target) {
    if (verb != "open") return kShellErrorNoAssociation;
    // The target goes to the handler as one argument; no shell is involved.
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = 0;
    if (spawn_quietly(pid, argv, nullptr) != 0) return kShellErrorFileNotFound;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return kShellErrorNoAssociation;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return kShellOpenOk;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return kShellErrorFileNotFound;
    return kShellErrorNoAssociation;
}

std::intptr_t RecordingShellOpener::shell_execute(const std::string& verb, const std::string& target) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(verb, target);
    return answer_;
}

std::vector<std::pair<std::string, std::string>> RecordingShellOpener::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::intptr_t launch_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return kShellErrorFileNotFound;
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: a signal to ours does not reach it
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = spawn_quietly(pid, raw.data(), &attr);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return kShellErrorFileNotFound;
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return kShellOpenOk;
}

std::shared_ptr<ShellOpener> default_shell_opener() {
    static auto opener = std::make_shared<XdgShellOpener>();
    return opener;
}

}  // namespace qm::platform
