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
#include "coordinator/coordinator.hpp"
#include "hotkeys/hotkey_runtime.hpp"
#include "support/temp_dir.hpp"

namespace qm::testsupport {

// What the shell asks of the Coordinator's neighbours (the hotkey runtime and the dictation), in order.
class CallLog {
public:
    void record(std::string call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_all();
    }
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

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
};

class RecordingHotkeys final : public hotkeys::HotkeyRuntime {
public:
    explicit RecordingHotkeys(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    // Set once the Coordinator exists: the first spawn records whether the application handle was bound before.
    std::weak_ptr<coord::Coordinator> coordinator;
    void spawn_supervisor(hotkeys::HotkeySupervisor s) override {
        if (!spawned_++) {
            if (auto c = coordinator.lock(); c && c->app_handle()) log_->record("app_handle_bound");
        }
        log_->record("spawn:" + std::string(hotkeys::supervisor_thread_name(s)));
    }
    void shutdown_listener() override { log_->record("shutdown_hotkey_listener"); }
    void release_manager_on_main_thread() override { log_->record("release_hotkey_manager"); }
    void refresh_combo_registration() override { log_->record("refresh_combo"); }
    void refresh_translation_registration() override { log_->record("refresh_translation"); }
    void refresh_action_registration(int kind) override { log_->record("refresh_action:" + std::to_string(kind)); }

private:
    std::shared_ptr<CallLog> log_;
    std::atomic<int> spawned_{0};
};

class RecordingDictation final : public coord::DictationControl {
public:
    explicit RecordingDictation(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    std::expected<void, std::string> start_result;
    std::expected<void, std::string> stop_result;
    std::expected<void, std::string> start() override {
        log_->record("start_dictation");
        return start_result;
    }
    std::expected<void, std::string> stop() override {
        log_->record("stop_dictation");
        return stop_result;
    }
    void cancel() override { log_->record("cancel_dictation"); }

private:
    std::shared_ptr<CallLog> log_;
};

// The real Coordinator on the test's private folders, with recording hotkeys and dictation and the shell's own
// services. Build it after the harness has set the folder variables.
struct RecordingCoordinator {
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<RecordingHotkeys> hotkeys = std::make_shared<RecordingHotkeys>(log);
    std::shared_ptr<RecordingDictation> dictation = std::make_shared<RecordingDictation>(log);
    std::shared_ptr<coord::Coordinator> coord;

    RecordingCoordinator() {
        coord::CoordinatorServices services;
        services.hotkeys = hotkeys;
        services.dictation = dictation;
        coord = shell::init_coordinator(std::move(services));
        hotkeys->coordinator = coord;
    }
    std::vector<std::string> calls() const { return log->calls(); }
    bool wait_for_call(const std::string& call) const { return log->wait_for_call(call); }
    void set_prefs(const std::function<void(prefs::Preferences&)>& change) {
        auto saved = coord->preferences->update(change);
        EXPECT_TRUE(saved.has_value());
    }
    void set_phase(coord::DictationPhase phase) {
        coord->state.with([&](coord::DictationSessionState& s) { s.phase = phase; });
    }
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
    std::shared_ptr<coord::Coordinator> coordinator;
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
