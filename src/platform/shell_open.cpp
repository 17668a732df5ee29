#include "platform/shell_open.hpp"

#include "platform/child_process.hpp"

namespace qm::platform {

std::intptr_t XdgShellOpener::shell_execute(const std::string& verb, const std::string& target) {
    if (verb != "open") return kShellErrorNoAssociation;
    // The target goes to the handler as one argument; no shell is involved.
    ChildCommand command;
    command.program = "xdg-open";
    command.args = {target};
    command.stdin_mode = command.stdout_mode = command.stderr_mode = ChildStdio::Null;
    auto child = ChildProcess::spawn(command);
    if (!child) return kShellErrorFileNotFound;
    const ChildExit end = (*child)->wait();
    if (end.success()) return kShellOpenOk;
    if (end.code == 127) return kShellErrorFileNotFound;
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
    return spawn_detached(argv) ? kShellOpenOk : kShellErrorFileNotFound;
}

std::shared_ptr<ShellOpener> default_shell_opener() {
    static auto opener = std::make_shared<XdgShellOpener>();
    return opener;
}

}  // namespace qm::platform
