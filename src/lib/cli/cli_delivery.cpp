#include "lib/cli/cli_delivery.hpp"

#include <pthread.h>

#include <thread>

#include "lib/capsule/capsule_window.hpp"
#include "core/owned_thread.hpp"
#include "logging/logger.hpp"

namespace qm::shell {

void set_current_thread_name(std::string_view name) {
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

void cli_toggle_qa(coord::Coordinator& coordinator) {
    log::info("[cli] toggle-qa: dispatching to qa hotkey handler");
    coordinator.toggle_qa_panel();
}

void cli_toggle_dictation(coord::Coordinator& coordinator) {
    const coord::DictationPhase phase = coordinator.dictation_phase();
    log::info("[cli] toggle-dictation phase={}", coord::dictation_phase_name(phase));
    switch (phase) {
        case coord::DictationPhase::Idle:
            log::info("[cli] toggle-dictation: Idle → start_dictation");
            if (auto started = coordinator.start_dictation(); !started)
                log::warn("[cli] start_dictation failed: {}", started.error());
            break;
        case coord::DictationPhase::Starting:
            log::info("[cli] toggle-dictation: Starting → stop_dictation (pending)");
            if (auto stopped = coordinator.stop_dictation(); !stopped)
                log::warn("[cli] stop_dictation failed: {}", stopped.error());
            break;
        case coord::DictationPhase::Listening:
            log::info("[cli] toggle-dictation: Listening → stop_dictation");
            if (auto stopped = coordinator.stop_dictation(); !stopped)
                log::warn("[cli] stop_dictation failed: {}", stopped.error());
            break;
        case coord::DictationPhase::Processing:
        case coord::DictationPhase::Inserting:
            log::info("[cli] toggle-dictation ignored (phase={})", coord::dictation_phase_name(phase));
            break;
    }
}

namespace {

void spawn_named(std::string name, std::shared_ptr<coord::Coordinator> coordinator,
                 void (*body)(coord::Coordinator&)) {
    // An owned thread: the end of the program waits for an intent under way (within its bound). No thread: the
    // intent is dropped.
    (void)start_owned_thread("command-line intent", name, std::stop_source(),
                             [coordinator = std::move(coordinator), body](std::stop_token) { body(*coordinator); });
}

}  // namespace

void deliver_cli_intent(const framework::AppHandle& app, CliIntent intent) {
    auto coordinator = app.try_state<coord::Coordinator>();
    if (!coordinator) {
        log::warn("[cli] coordinator not yet managed; dropping intent={}", cli_intent_name(intent));
        return;
    }
    log::info("[cli] dispatch intent={}", cli_intent_name(intent));
    switch (intent) {
        case CliIntent::ToggleQa:
            spawn_named("medical-cli-toggle-qa", coordinator, &cli_toggle_qa);
            break;
        case CliIntent::ToggleDictation:
            spawn_named("medical-cli-toggle-dictation", coordinator, &cli_toggle_dictation);
            break;
        case CliIntent::CancelDictation:
            log::info("[cli] cancel-dictation: invoking cancel");
            coordinator->cancel_dictation();
            break;
    }
}

void on_second_instance(framework::AppHandle& app, const std::vector<std::string>& args, const std::string&) {
    if (auto intent = parse_cli_intent(args)) {
        log::info("[single-instance] another instance launched with intent={}, dispatching", cli_intent_name(*intent));
        deliver_cli_intent(app, *intent);
        return;
    }
    if (auto coordinator = app.try_state<coord::Coordinator>()) {
        if (coordinator->preferences_snapshot().startMinimized) {
            log::info("[single-instance] start_minimized=true → skipping show on relaunch");
            return;
        }
    }
    log::info("[single-instance] another instance launched, focusing existing main window");
    show_main_window(app);
}

}  // namespace qm::shell
