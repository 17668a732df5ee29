#pragma once
// Opening a document, address or protocol target with its registered handler (Windows: ShellExecuteW with the
// verb "open"). The result keeps the ShellExecute convention: a value above 32 is success, anything else is the
// system's error number.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm::platform {

inline constexpr std::intptr_t kShellOpenOk = 42;             // any value above 32 means success
inline constexpr std::intptr_t kShellErrorFileNotFound = 2;   // the handler program could not be started
inline constexpr std::intptr_t kShellErrorNoAssociation = 31; // no handler for the target

class ShellOpener {
public:
    virtual ~ShellOpener() = default;
    // Opens `target` with the verb (here always "open"), no parameters and no working folder, shown normally.
    virtual std::intptr_t shell_execute(const std::string& verb, const std::string& target) = 0;
};

// This system's opener: runs `xdg-open <target>` and waits for it. A handler that cannot be started gives 2, a
// handler that reports failure gives 31.
class XdgShellOpener final : public ShellOpener {
public:
    std::intptr_t shell_execute(const std::string& verb, const std::string& target) override;
};

// A test double that records the calls and answers a fixed value.
class RecordingShellOpener final : public ShellOpener {
public:
    explicit RecordingShellOpener(std::intptr_t answer = kShellOpenOk) : answer_(answer) {}
    std::intptr_t shell_execute(const std::string& verb, const std::string& target) override;
    std::vector<std::pair<std::string, std::string>> calls() const;

private:
    mutable std::mutex mutex_;
    std::intptr_t answer_;
    std::vector<std::pair<std::string, std::string>> calls_;
};

std::shared_ptr<ShellOpener> default_shell_opener();

// spawn_detached() (platform/child_process.hpp) with its result in the ShellExecute convention: kShellOpenOk, or
// kShellErrorFileNotFound when the program cannot be started.
std::intptr_t launch_detached(const std::vector<std::string>& argv);

}  // namespace qm::platform
