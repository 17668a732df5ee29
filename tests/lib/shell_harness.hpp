#pragma once
// Runs the assembled application in-process for the shell tests: private data folders, a private single-instance
// socket, headless windows, and the event loop on a thread of its own.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "commands/dispatcher.hpp"
#include "framework/app.hpp"
#include "lib/app/app_config.hpp"
#include "lib/app/run.hpp"
#include "lib/app/setup.hpp"
#include "logging/logger.hpp"
#include "lib/neighbours/coordinator_handle.hpp"
#include "support/temp_dir.hpp"

namespace qm::testsupport {

// A Coordinator that records what the shell asks of it.
class RecordingCoordinator final : public shell::CoordinatorHandle {
public:
    prefs::Preferences prefs = prefs::default_preferences();
    shell::DictationPhase phase = shell::DictationPhase::Idle;
    shell::TextResult start_result;
    shell::TextResult stop_result;
    std::optional<std::string> no_enabled_pack;  // resolve_style_pack fails with this text when set
    std::optional<prefs::PolishMode> imported_base;  // an imported pack "imported.x" with this base mode

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool wait_for_call(const std::string& call, std::chrono::seconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
        });
    }

    prefs::Preferences preferences_snapshot() const override {
        std::lock_guard lock(mutex_);
        return prefs;
    }
    void set_app_handle(framework::AppHandle) override { record("set_app_handle"); }
    shell::DictationPhase dictation_phase() const override {
        std::lock_guard lock(mutex_);
        return phase;
    }
    shell::TextResult start_dictation() override {
        record("start_dictation");
        return start_result;
    }
    shell::TextResult stop_dictation() override {
        record("stop_dictation");
        return stop_result;
    }
    void cancel_dictation() override { record("cancel_dictation"); }
    void toggle_qa_panel() override { record("toggle_qa_panel"); }
    void spawn_hotkey_supervisor(shell::HotkeySupervisor s) override {
        record("spawn:" + std::string(shell::supervisor_thread_name(s)));
    }
    void shutdown_hotkey_listener() override { record("shutdown_hotkey_listener"); }
    void release_hotkey_manager_on_main_thread() override { record("release_hotkey_manager"); }
    void refresh_combo_hotkey_registration() override { record("refresh_combo"); }
    void refresh_translation_hotkey_registration() override { record("refresh_translation"); }
    void refresh_action_hotkey_registration(int kind) override { record("refresh_action:" + std::to_string(kind)); }
    std::expected<shell::ResolvedStylePack, std::string> resolve_style_pack(std::string_view id) const override {
        std::lock_guard lock(mutex_);
        if (no_enabled_pack) return std::unexpected(*no_enabled_pack);
        if (imported_base && id == "imported.x") return shell::ResolvedStylePack{"imported.x", *imported_base};
        for (auto mode : {prefs::PolishMode::Raw, prefs::PolishMode::Light, prefs::PolishMode::Structured,
                          prefs::PolishMode::Formal}) {
            if (id == "builtin." + std::string(prefs::to_name(mode))) return shell::ResolvedStylePack{std::string(id), mode};
        }
        return shell::ResolvedStylePack{"builtin.light", prefs::PolishMode::Light};
    }
    shell::TextResult set_default_polish_mode(const framework::AppHandle&, prefs::PolishMode mode) override {
        record("set_default_polish_mode:" + std::string(prefs::to_name(mode)));
        std::lock_guard lock(mutex_);
        prefs.activeStylePackId = "builtin." + std::string(prefs::to_name(mode));
        return {};
    }
    shell::TextResult sync_active_asr_provider_from_prefs() override { return {}; }

private:
    void record(std::string call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
};

class ShellHarness {
public:
    TempDir dir;
    ScopedEnv appdata{"APPDATA", (dir.path() / "roaming").string()};
    ScopedEnv localappdata{"LOCALAPPDATA", (dir.path() / "local").string()};
    ScopedEnv xdg_config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
    ScopedEnv xdg_runtime{"XDG_RUNTIME_DIR", (dir.path() / "run").string()};
    ScopedEnv display{"DISPLAY", std::nullopt};
    ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};

    framework::AppConfig config = test_config();
    std::vector<std::string> args{"quillmate"};
    std::shared_ptr<shell::CoordinatorHandle> coordinator;
    // Called on the builder's handle before build (failure injection).
    std::function<void(const framework::AppHandle&)> before_build;

    std::shared_ptr<commands::CommandTable> table;
    framework::AppHandle app;

    static framework::AppConfig test_config() {
        auto c = shell::make_app_config();
        c.allow_display = false;
        return c;
    }

    ShellHarness() {
        log::testing::reset_logger();
        std::filesystem::create_directories(dir.path() / "run");
    }
    ~ShellHarness() {
        if (loop_.joinable()) {
            app.exit(0);
            loop_.join();
        }
        log::testing::reset_logger();
    }

    // Builds and runs the application; returns when Ready was delivered (true) or start-up stopped (false).
    bool start() {
        framework::Builder builder(config);
        shell::AssemblyOptions options;
        options.single_instance.socket_path = dir.path() / "run" / "single.sock";
        options.single_instance.exit_process = [](int) {};
        options.args = args;
        table = shell::assemble(builder, coordinator, std::move(options));
        if (before_build) before_build(builder.handle());
        auto built = builder.build();
        if (!built) {
            build_error = built.error().full_text();
            return false;
        }
        app = built->handle();
        loop_ = std::thread([this, application = std::make_shared<framework::App>(std::move(*built))]() mutable {
            auto code = application->run([this](framework::AppHandle& h, framework::RunEvent& e) {
                shell::on_run_event(h, e);
                std::lock_guard lock(mutex_);
                events_.push_back(e.kind);
                changed_.notify_all();
            });
            std::lock_guard lock(mutex_);
            result_ = code;
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            return result_.has_value() ||
                   std::find(events_.begin(), events_.end(), framework::RunEvent::Kind::Ready) != events_.end();
        });
        return !result_.has_value();
    }

    // Waits for the loop to end; its result.
    Result<int> wait_end() {
        if (loop_.joinable()) loop_.join();
        std::lock_guard lock(mutex_);
        return result_.value_or(Result<int>(fail("loop did not end")));
    }

    std::vector<framework::RunEvent::Kind> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Runs a command through the dispatcher as the page of `label` would; the answer (ok, text).
    std::pair<bool, std::string> invoke(std::string command, nlohmann::json args_ = nlohmann::json::object(),
                                        std::string label = "main") {
        const std::string name = command;
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = promise->get_future();
        framework::Invoke call;
        call.command = std::move(command);
        call.args = std::move(args_);
        call.window_label = std::move(label);
        call.app = app.state();
        call.responder = framework::Responder([promise](bool ok, std::string text) {
            promise->set_value({ok, std::move(text)});
        });
        bool matched = false;
        (void)app.run_on_main_thread_and_wait([&] { matched = table->dispatch(std::move(call)); });
        if (!matched) return {false, framework::command_not_found_text(name)};
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "no answer"};
        return future.get();
    }

    // Lets the main thread finish what is queued.
    void flush() { (void)app.run_on_main_thread_and_wait([] {}); }

    std::string build_error;

private:
    std::thread loop_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<framework::RunEvent::Kind> events_;
    std::optional<Result<int>> result_;
};

}  // namespace qm::testsupport
