#include "lib/app/program_end.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "coordinator/coordinator.hpp"
#include "core/deadline.hpp"
#include "core/process_end.hpp"
#include "logging/logger.hpp"
#include "remote_server/remote_input.hpp"
#include "updater/updater.hpp"

namespace qm::shell {

namespace {

// When the end began, as steady-clock ticks (0: not yet).
std::atomic<std::chrono::steady_clock::rep> g_end_began{0};

std::chrono::milliseconds left_until(Owners::Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

void begin_program_end() {
    std::chrono::steady_clock::rep expected = 0;
    (void)g_end_began.compare_exchange_strong(expected, std::chrono::steady_clock::now().time_since_epoch().count());
    begin_process_end();
}

ProgramEnd process_end_of(int) {
    begin_program_end();  // an end that did not come through the exit event begins here
    const std::chrono::steady_clock::time_point began{std::chrono::steady_clock::duration(g_end_began.load())};
    ProgramEnd end;
    end.deadline = began + kEndOfWorkWait;
    end.exit = [](int code) { std::exit(code); };
    end.quick_exit = [](int code) { std::_Exit(code); };
    return end;
}

void end_program(int code, const ProgramEnd& end) {
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::string> still_running = end.owners->end(end.deadline);
    std::fflush(stdout);
    if (still_running.empty()) {
        end.exit(code);
        return;
    }
    std::string names;
    for (const auto& name : still_running) names += (names.empty() ? "" : ", ") + name;
    log::warn("[shutdown] not ended after {} ms of waiting: {}; ending without the exit handlers",
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(),
              names);
    std::fflush(nullptr);
    end.quick_exit(code);
}

std::shared_ptr<ShellOwners> register_shell_owners(Owners& owners, std::shared_ptr<coord::Coordinator> coordinator,
                                                   std::shared_ptr<updater::UpdateRegistry> updates) {
    auto shell = std::make_shared<ShellOwners>();
    if (coordinator) {
        // A dictation whose microphone still listens ends as its cancel ends it (its recognizer connection closed),
        // rather than running on while the process ends.
        std::weak_ptr<coord::Coordinator> weak = coordinator;
        shell->handles.push_back(owners.add_blocking(
            "dictation",
            [weak] {
                auto c = weak.lock();
                if (!c || c->dictation_phase() != coord::DictationPhase::Listening) return;
                log::info("[shutdown] the program ends while the microphone listens: the dictation is cancelled");
                c->cancel_dictation();
            },
            EndStage::Sessions));
        shell->handles.push_back(owners.add_blocking(
            "phone server",
            [weak] {
                if (auto c = weak.lock())
                    if (auto input = c->remote_input()) input->stop();
            },
            EndStage::Servers));
    }
    if (updates) {
        shell->handles.push_back(owners.add(
            "update download", [updates] { updates->close_downloads(); },
            [updates](Owners::Deadline deadline) { return updates->wait_for_download_end(deadline); },
            EndStage::Work));
    }
    shell->handles.push_back(owners.add(
        "qm-worker lane", [] { (void)close_workers(std::chrono::milliseconds(0)); },
        [](Owners::Deadline deadline) { return close_workers(left_until(deadline)); }, EndStage::Lanes));
    return shell;
}

}  // namespace qm::shell
