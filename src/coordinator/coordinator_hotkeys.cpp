#include "coordinator/coordinator_hotkeys.hpp"

#include <type_traits>
#include <utility>

#include "coordinator/capsule_focus/capsule_focus.hpp"
#include "coordinator/capsule_state.hpp"
#include "coordinator/clipboard_reply.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "coordinator/dictation/qa_begin.hpp"
#include "coordinator/dictation/session_dictation.hpp"
#include "framework/event_names.hpp"
#include "hotkeys/style_switch.hpp"
#include "logging/logger.hpp"
#include "medical/case_picker.hpp"

namespace qm::coord {

namespace {

// The hotkey layer keeps its own mirrors of the dictation phase and the capsule state (it cannot include the
// Coordinator); the host carries a value across through int, so the two orders are pinned together here.
template <class A, class B, std::size_t N>
constexpr bool same_numbering(const std::pair<A, B> (&pairs)[N]) {
    for (const auto& [a, b] : pairs)
        if (static_cast<int>(a) != static_cast<int>(b)) return false;
    return true;
}
constexpr std::pair<DictationPhase, hotkeys::SessionPhase> kPhaseTwins[] = {
    {DictationPhase::Idle, hotkeys::SessionPhase::Idle},
    {DictationPhase::Starting, hotkeys::SessionPhase::Starting},
    {DictationPhase::Listening, hotkeys::SessionPhase::Listening},
    {DictationPhase::Processing, hotkeys::SessionPhase::Processing},
    {DictationPhase::Inserting, hotkeys::SessionPhase::Inserting},
};
static_assert(same_numbering(kPhaseTwins), "hotkeys::SessionPhase must number its phases as DictationPhase does");
constexpr std::pair<CapsuleState, hotkeys::CapsuleStateKind> kCapsuleTwins[] = {
    {CapsuleState::Idle, hotkeys::CapsuleStateKind::Idle},
    {CapsuleState::Recording, hotkeys::CapsuleStateKind::Recording},
    {CapsuleState::Transcribing, hotkeys::CapsuleStateKind::Transcribing},
    {CapsuleState::Polishing, hotkeys::CapsuleStateKind::Polishing},
    {CapsuleState::Done, hotkeys::CapsuleStateKind::Done},
    {CapsuleState::Cancelled, hotkeys::CapsuleStateKind::Cancelled},
    {CapsuleState::Error, hotkeys::CapsuleStateKind::Error},
};
static_assert(same_numbering(kCapsuleTwins), "hotkeys::CapsuleStateKind must number its states as CapsuleState does");
static_assert(std::is_same_v<std::underlying_type_t<DictationPhase>, std::underlying_type_t<hotkeys::SessionPhase>> &&
              std::is_same_v<std::underlying_type_t<CapsuleState>, std::underlying_type_t<hotkeys::CapsuleStateKind>>);

class CoordinatorHotkeyHost final : public hotkeys::HotkeyHost, public hotkeys::HotkeyConsumers {
public:
    explicit CoordinatorHotkeyHost(Coordinator& c) : c_(c) {}

    // -- host
    prefs::Preferences preferences_snapshot() const override { return c_.preferences_snapshot(); }
    Result<prefs::Preferences> update_preferences(const std::function<void(prefs::Preferences&)>& change) override {
        return c_.preferences->update(change);
    }
    std::vector<stylepacks::StylePack> style_packs_snapshot() const override {
        std::lock_guard lock(c_.style_packs->mutex());
        return c_.style_packs->packs_locked();
    }
    framework::AppHandle app_handle() const override { return c_.app_handle(); }
    void write_listener_status(const hotkeys::ListenerStatusUpdate& u) override {
        HotkeyStatus status;
        status.adapter = HotkeyAdapter::WindowsLowLevel;
        status.state = u.state == hotkeys::ListenerState::Starting    ? HotkeyListenerState::Starting
                       : u.state == hotkeys::ListenerState::Installed ? HotkeyListenerState::Installed
                                                                      : HotkeyListenerState::Failed;
        status.message = u.message;
        if (u.error_code) status.last_error = HotkeyLastError{*u.error_code, u.error_message.value_or("")};
        c_.listener_status.set(std::move(status));
    }
    std::string listener_status_json() const override { return serialize_hotkey_status(c_.listener_status.copy()); }
    hotkeys::HotkeyFlags flags() override {
        return {c_.shortcut_recording, c_.trigger_held, c_.ai_task, c_.translation, c_.capsule_generation};
    }
    Clock& clock() override { return c_.clock(); }
    hotkeys::HotkeyConsumers& consumers() override { return *this; }

    // -- consumers
    void handle_hotkey_pressed() override { coord::handle_hotkey_pressed(c_); }
    void handle_hotkey_released() override { coord::handle_hotkey_released(c_); }
    // The hotkey service has already stopped a running AI task.
    void cancel_session() override { coord::cancel_session(c_); }
    hotkeys::SessionPhase dictation_phase() const override {
        return static_cast<hotkeys::SessionPhase>(static_cast<int>(c_.dictation_phase()));  // kPhaseTwins
    }
    void show_ai_cancelled() override { show_ai_task_cancelled(c_); }
    void switch_style() override { hotkeys::switch_to_previous_style_pack(*this); }
    void start_clipboard_reply() override { coord::start_clipboard_reply(c_, ClipboardReplyMode::Auto); }
    std::optional<hotkeys::CapsuleStateKind> last_capsule_state() const override {
        auto s = c_.last_capsule_state.copy();
        if (!s) return std::nullopt;
        return static_cast<hotkeys::CapsuleStateKind>(static_cast<int>(*s));  // kCapsuleTwins
    }
    Status post_capsule_reveal(const framework::AppHandle& app, std::uint64_t generation,
                               hotkeys::CapsuleStateKind state) override {
        // kCapsuleTwins pins the two numberings.
        CapsuleRevealJob job{app, c_.shared_from_this(), generation,
                             static_cast<CapsuleState>(static_cast<int>(state))};
        return app.run_on_main_thread([job] { capsule_manual_reveal(job); });
    }
    void toggle_qa_panel() override { c_.toggle_qa_panel(); }
    bool qa_panel_or_session_active() const override {
        return c_.qa_state.with([](const QaState& s) { return s.panel_visible || s.session_active; });
    }
    void dismiss_qa_panel() override {
        if (auto app = c_.app_handle())
            if (auto panel = app.get_window(window::kQa)) (void)panel->hide();
        dismiss_qa_session(c_);
        log::info("[coord] QA panel closed, history cleared");
    }
    Status open_case_picker(const framework::AppHandle& app) override { return medical::open_case_picker(app); }
    Status refresh_tray_menu(const framework::AppHandle& app) override {
        return c_.services().shell->style_change_host(app)->tray_refresh_job()();
    }

private:
    Coordinator& c_;
};

}  // namespace

std::shared_ptr<hotkeys::HotkeyService> install_global_hotkeys(Coordinator& coordinator,
                                                               std::shared_ptr<platform::KeyboardInput> input) {
    auto runtime = std::make_shared<hotkeys::ServiceHotkeyRuntime>(
        std::make_unique<CoordinatorHotkeyHost>(coordinator), std::move(input));
    auto service = runtime->service();
    coordinator.set_hotkey_runtime(std::move(runtime));
    return service;
}

}  // namespace qm::coord
