#include "lib/app/setup.hpp"
#include "lib/app/bridge_port.hpp"

#include "lib/reminder/todo_reminder.hpp"

#include <cstdlib>

#include "coordinator/dictation/coding_agent_voice.hpp"
#include "framework/event_names.hpp"
#include "framework/plugins.hpp"
#include "lib/app/app_config.hpp"
#include "lib/capsule/capsule_window.hpp"
#include "lib/cli/cli_delivery.hpp"
#include "logging/logger.hpp"
#include "insertion/ime_keyboard_list.hpp"
#include "chat_bridge/wechat_bridge.hpp"
#include "account/account_api.hpp"
#include "commands/events.hpp"
#include "lib/tray/tray.hpp"
#include "remote_server/remote_input.hpp"
#include "asr/model_downloads/model_downloads.hpp"
#include "updater/updater.hpp"

namespace qm::shell {

bool show_main_on_start_forced() {
    const char* value = std::getenv("WORDLARK_SHOW_MAIN_ON_START");
    return value != nullptr && std::string_view(value) == "1";
}

namespace {

// The start rule of the main window: shown unless the user starts minimized (the variable overrides that).
bool main_should_show(const coord::Coordinator& coordinator) {
    if (show_main_on_start_forced()) return true;
    return !coordinator.preferences_snapshot().startMinimized;
}

// Keeps the bridge's port for the next start, so that the pages' origin (and with it their sign-in) stays the same.
void remember_bridge_port(const framework::AppHandle& app) {
    auto port = origin_port(app.bridge_origin());
    auto file = bridge_port_file();
    if (!port || !file) return;
    if (load_bridge_port(*file) == port) return;
    if (store_bridge_port(*file, *port))
        log::info("[bridge] pages served on port {}; kept for the next start", *port);
    else
        log::warn("[bridge] could not keep port {} in {}", *port, file->string());
}

}  // namespace

Status setup(framework::AppHandle& app, std::shared_ptr<coord::Coordinator> coordinator, const SetupOptions& options) {
    log::init_logger();
    log::info("{}", kStartBanner);
    log::write_early_records();

    if (auto bridge = app.try_state<chat_bridge::WechatBridgeState>()) chat_bridge::load_wechat_bridge_config(bridge, app);
    remember_bridge_port(app);
    // When the account service refuses the program's session, the pages end their copy of the sign-in as well.
    account::set_session_refused_listener([weak = std::weak_ptr<framework::AppState>(app.state())] {
        if (auto state = weak.lock())
            (void)framework::AppHandle(state).emit_text(event::kAccountSessionEnded, "null");
    });

    {
        prefs::Preferences snapshot = coordinator->preferences_snapshot();
        if (auto applied = insertion::apply_ime_keyboard_list_visibility(snapshot.windowsShowWordlarkInKeyboardList,
                                                              snapshot.windowsInsertionMode);
            !applied)
            log::warn("[windows-ime] apply keyboard list visibility pref on startup failed: {}", applied.error());
    }

    if (auto capsule = app.get_window(window::kCapsule)) {
        if (auto placed = restore_capsule_position(app, *capsule); !placed)
            log::warn("[capsule] position failed: {}", placed.error().message());
        if (coordinator->preferences_snapshot().showCapsule) {
            if (!show_capsule_without_focus(*capsule)) log::warn("[capsule] persistent Windows no-activate show failed");
        } else {
            (void)capsule->hide();
        }
    }

    if (auto main = app.get_window(window::kMain)) {
        log::info("[main] setup found main webview window");
        if (auto mica = apply_mica_backdrop(*main); !mica) log::warn("[main] mica failed: {}", mica.error().message());
        apply_caption_theme(*main, false);
        if (main_should_show(*coordinator)) {
            bring_window_to_front(*main);
        } else {
            log::info("[main] start_minimized=true → 跳过初始 show，等用户点托盘");
        }
    } else {
        log::warn("[main] setup could not find main webview window");
    }

    if (auto tray = create_tray(app); !tray) return tray;

    // Without a display the QA panel's page is given its address (and token) at start, like the other windows.
    if (app.is_headless() && !app.get_window(window::kQa)) {
        if (auto qa = app.create_window(coord::qa_window_config()); !qa)
            log::warn("[qa] create qa window failed: {}", qa.error().message());
    }
    // The coding agent's approval window likewise.
    if (app.is_headless() && !app.get_window(window::kLarkComputer)) {
        if (auto lark = app.create_window(coord::coding_agent_window_config()); !lark)
            log::warn("[lark-computer] create window failed: {}", lark.error().message());
    }

    coordinator->set_app_handle(app);
    coordinator->spawn_hotkey_supervisor(hotkeys::HotkeySupervisor::Dictation);
    // A phone server the settings switched on runs again after a restart of the program.
    if (coordinator->preferences_snapshot().remoteInputEnabled) coordinator->remote_input()->restart();
    spawn_todo_due_reminder_loop(app, medical::Workspace::for_app(app), coordinator->services().clock);

    if (show_main_on_start_forced()) {
        if (auto main = app.get_window(window::kMain)) bring_window_to_front(*main);
    }

    std::vector<std::string> args = options.args ? *options.args : framework::current_launch().args;
    if (auto intent = parse_cli_intent(args)) {
        log::info("[startup] first-run CLI intent={}, dispatching", cli_intent_name(*intent));
        deliver_cli_intent(app, *intent);
    }
    return {};
}

void on_run_event(framework::AppHandle& app, framework::RunEvent& event) {
    using Kind = framework::RunEvent::Kind;
    switch (event.kind) {
        case Kind::Ready: {
            if (auto coordinator = app.try_state<coord::Coordinator>()) {
                for (auto supervisor : {hotkeys::HotkeySupervisor::Qa, hotkeys::HotkeySupervisor::Combo, hotkeys::HotkeySupervisor::Translation,
                                        hotkeys::HotkeySupervisor::SwitchStyle, hotkeys::HotkeySupervisor::OpenApp,
                                        hotkeys::HotkeySupervisor::ClipboardReply, hotkeys::HotkeySupervisor::Case})
                    coordinator->spawn_hotkey_supervisor(supervisor);
                if (main_should_show(*coordinator)) {
                    log::info("[main] Ready: showing main window");
                    if (auto main = app.get_window(window::kMain)) bring_window_to_front(*main);
                } else {
                    log::info("[main] Ready: start_minimized=true → keeping main hidden");
                }
            }
            break;
        }
        case Kind::WindowEvent:
            if (event.label == window::kMain && event.window_event == framework::WindowEventKind::CloseRequested) {
                event.prevent_close();
                if (auto main = app.get_window(window::kMain)) (void)main->hide();
            }
            break;
        case Kind::Exit:
            // Downloads and listings that wait on the network end now instead of holding the end of the program
            // (the end waits for them with the program's other owners, lib/app/program_end.hpp; the model downloads
            // on the worker lane).
            if (auto updates = app.try_state<updater::UpdateRegistry>()) updates->close_downloads();
            if (auto qwen = app.try_state<asr::DownloadManager>()) (void)qwen->stop(std::chrono::milliseconds(0));
            if (auto sherpa = app.try_state<asr::SherpaDownloadManager>()) (void)sherpa->stop(std::chrono::milliseconds(0));
            if (auto coordinator = app.try_state<coord::Coordinator>()) {
                coordinator->shutdown_hotkey_listener();
                coordinator->release_hotkey_manager_on_main_thread();
                coordinator->refresh_combo_hotkey_registration();
                coordinator->refresh_translation_hotkey_registration();
                for (int kind = 0; kind < 4; ++kind) coordinator->refresh_action_hotkey_registration(kind);
            }
            break;
        case Kind::ExitRequested:
            break;
    }
}

}  // namespace qm::shell
