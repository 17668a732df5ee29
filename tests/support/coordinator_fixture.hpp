#pragma once
// A Coordinator over private folders, a manual clock, its own runtime, the in-process desktop, speakers and
// clipboard, an in-memory credential vault and scripted recognizers; optionally a running application with the
// capsule and main windows whose "capsule:state" events are recorded.
#include <gtest/gtest.h>

#include "support/eventually.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/coordinator.hpp"
#include "framework/runtime.hpp"
#include "logging/logger.hpp"
#include "persistence/credentials/credential_keys.hpp"
#include "persistence/credentials/credential_vault.hpp"
#include "platform/credential_store_memory.hpp"
#include "support/temp_dir.hpp"

namespace qm::coord::testing {

using namespace std::chrono_literals;

using asr::AsrSessionHandle;
using account::AccountServices;
using asr::AudioBuffer;
using asr::AudioSink;
using asr::FoundryProvider;
using asr::LocalStreamingSession;
using asr::SpeechBackends;
using asr::StreamingAsrClient;
using asr::TextOrError;
using asr::TokenCallback;
using asr::VoidOrError;
using asr::WhisperCompatibleSettings;
using insertion::ImeProfileSnapshot;
using polish::PolishRequest;
using polish::PolishServices;
using insertion::InsertionServices;
using medical::MedicalCaseItem;
using medical::MedicalCases;
using recording::RecorderErrorChannel;
using recording::RecorderHandle;

using testsupport::eventually;

// A recorder that counts its stops.
class FakeRecorder final : public RecorderHandle {
public:
    void stop() override { ++stops; }
    std::atomic<int> stops{0};
};

class FakeAsrSession final : public AsrSessionHandle {
public:
    void close() override { ++closes; }
    std::atomic<int> closes{0};
};

// A sink that keeps every chunk it gets.
class RecordingSink final : public AudioSink {
public:
    void push(std::span<const std::uint8_t> pcm) override {
        std::lock_guard lock(mutex);
        chunks.emplace_back(pcm.begin(), pcm.end());
        if (on_push) {
            auto hook = std::move(on_push);
            on_push = nullptr;
            hook();
        }
    }
    std::vector<std::vector<std::uint8_t>> all() const {
        std::lock_guard lock(mutex);
        return chunks;
    }
    mutable std::recursive_mutex mutex;
    std::vector<std::vector<std::uint8_t>> chunks;
    std::function<void()> on_push;  // runs once, inside the first push
};

// A streaming client driven by the test: connect and await_final can be held until released or closed.
class ScriptedStreamingClient final : public StreamingAsrClient {
public:
    bool hold_connect = false;
    bool hold_final = false;
    bool close_releases_connect = true;  // false: a held connect waits for release_connect even once closed
    std::expected<void, asr::AsrError> connect_result;
    std::expected<asr::FinalTranscript, asr::AsrError> final_result = asr::FinalTranscript{"final text", 0};
    StreamingAsrClient::TranscriptListener listener;
    std::shared_ptr<RecordingSink> recorded = std::make_shared<RecordingSink>();
    std::atomic<int> closes{0};
    std::atomic<bool> connecting{false};

    std::expected<void, asr::AsrError> connect() override {
        std::unique_lock lock(mutex_);
        connecting = true;
        changed_.wait(lock, [&] { return !hold_connect || (closed_ && close_releases_connect); });
        connecting = false;
        if (closed_) return std::unexpected(asr::AsrError::connect("session closed"));
        return connect_result;
    }
    std::shared_ptr<AudioSink> sink() override { return recorded; }
    std::expected<void, asr::AsrError> finish() override { return {}; }
    std::expected<asr::FinalTranscript, asr::AsrError> await_final() override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !hold_final || closed_; });
        if (closed_) return std::unexpected(asr::AsrError::no_final_result());
        return final_result;
    }
    void set_transcript_listener(TranscriptListener l) override { listener = std::move(l); }
    void release_final() {
        {
            std::lock_guard lock(mutex_);
            hold_final = false;
        }
        changed_.notify_all();
    }
    void close() override {
        ++closes;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }
    void release_connect() {
        {
            std::lock_guard lock(mutex_);
            hold_connect = false;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
};

class ScriptedLocalSession final : public LocalStreamingSession {
public:
    std::shared_ptr<RecordingSink> recorded = std::make_shared<RecordingSink>();
    std::shared_ptr<AudioSink> sink() override { return recorded; }
    TextOrError transcribe(Clock::Duration) override { return std::string("local text"); }
    void stop() override { ++stops; }
    std::atomic<int> stops{0};
};

// The dictation's recorder start as the test scripts it: each start hands back a FakeRecorder (or the scripted
// failure) and keeps what it was given, so that the test can feed audio and levels and raise runtime errors.
class ScriptedRecorderStarter {
public:
    struct Start {
        std::optional<std::string> device;
        std::shared_ptr<AudioSink> sink;
        recording::LevelCallback level;
        std::optional<std::filesystem::path> archive;
        std::shared_ptr<FakeRecorder> recorder;
        std::shared_ptr<RecorderErrorChannel> errors;
    };
    std::optional<recording::RecorderError> failure;  // the next starts fail with it while set

    RecorderStarter starter() {
        return [this](const std::optional<std::string>& device, std::shared_ptr<AudioSink> sink,
                      recording::LevelCallback level, const std::optional<std::filesystem::path>& archive)
                   -> std::expected<StartedRecorder, recording::RecorderError> {
            std::lock_guard lock(mutex_);
            if (failure) return std::unexpected(*failure);
            Start s{device, std::move(sink), std::move(level), archive, std::make_shared<FakeRecorder>(),
                    std::make_shared<RecorderErrorChannel>()};
            starts_.push_back(s);
            return StartedRecorder{s.recorder, s.errors, archive.has_value()};
        };
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return starts_.size();
    }
    Start last() const {
        std::lock_guard lock(mutex_);
        return starts_.back();
    }
    Start at(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return starts_.at(i);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Start> starts_;
};

// Recognizers whose behaviour the test chooses; records what was opened.
class ScriptedBackends final : public SpeechBackends, public asr::LocalEngines {
public:
    std::shared_ptr<ScriptedStreamingClient> volcengine = std::make_shared<ScriptedStreamingClient>();
    std::shared_ptr<ScriptedStreamingClient> bailian = std::make_shared<ScriptedStreamingClient>();
    std::vector<vocab::HotwordEntry> volcengine_hotwords;
    std::function<asr::TranscriptOrError(const WhisperCompatibleSettings&, std::stop_token)> whisper =
        [](const WhisperCompatibleSettings&, std::stop_token) -> asr::TranscriptOrError {
        return asr::FinalTranscript{" whisper text ", 0};
    };
    std::optional<std::string> sherpa_failure;
    std::string sherpa_alias;
    std::optional<std::string> sherpa_language;
    bool sherpa_token_callback = false;
    std::atomic<int> sherpa_releases{0};
    std::atomic<int> foundry_releases{0};

    std::shared_ptr<StreamingAsrClient> volcengine_client_new(const creds::VolcengineAsrConfig&,
                                                              std::vector<vocab::HotwordEntry> hotwords) override {
        volcengine_hotwords = std::move(hotwords);
        return volcengine;
    }
    std::shared_ptr<StreamingAsrClient> bailian_client_new(const creds::BailianAsrConfig&) override { return bailian; }
    asr::TranscriptOrError whisper_transcribe(const WhisperCompatibleSettings& s, std::stop_token stop) override {
        return whisper(s, stop);
    }
    asr::TranscriptOrError mimo_transcribe(const creds::MimoAsrConfig&, const AudioBuffer&, std::stop_token) override {
        return asr::FinalTranscript{"mimo text", 0};
    }
    std::expected<std::shared_ptr<LocalStreamingSession>, std::string> start_sherpa_streaming(
        const std::string& alias, const std::optional<std::string>& language, std::shared_ptr<asr::SherpaOnnxRuntime>,
        TokenCallback on_token) override {
        sherpa_alias = alias;
        sherpa_language = language;
        sherpa_token_callback = static_cast<bool>(on_token);
        if (sherpa_failure) return std::unexpected(*sherpa_failure);
        return std::make_shared<ScriptedLocalSession>();
    }
    void release_sherpa_model(std::shared_ptr<asr::SherpaOnnxRuntime>) override { ++sherpa_releases; }
    TextOrError foundry_transcribe(const FoundryProvider&, Clock::Duration, std::stop_token) override {
        return std::string("foundry text");
    }
    bool foundry_available() const override { return foundry_ready; }
    bool foundry_ready = true;  // false: a build without the Foundry Local engine
    VoidOrError release_foundry_model(std::shared_ptr<asr::FoundryLocalRuntime>) override {
        ++foundry_releases;
        return {};
    }
};

// A shell with a recordings folder of the test's own, or none when `folder` is empty.
class RecordingsShell final : public ShellServices {
public:
    std::filesystem::path folder;
    std::atomic<int> prunes{0};
    std::optional<MonitorInfo> current_monitor_info(const framework::AppHandle& app) override {
        return windows_.current_monitor_info(app);
    }
    Result<std::optional<MonitorInfo>> capsule_monitor_info(framework::Window& capsule) override {
        return windows_.capsule_monitor_info(capsule);
    }
    Status restore_capsule_position(const framework::AppHandle& app, framework::Window& capsule) override {
        return windows_.restore_capsule_position(app, capsule);
    }
    std::shared_ptr<recording::RecorderHandle> take_mic_preview_recorder(const framework::AppHandle&) override {
        return nullptr;
    }
    std::shared_ptr<stylepacks::StyleChangeHost> style_change_host(const framework::AppHandle& app) override {
        return windows_.style_change_host(app);
    }
    Result<std::filesystem::path> recording_path(std::string_view session_id) override {
        if (folder.empty()) return fail("recordings folder is read-only");
        return folder / (std::string(session_id) + ".wav");
    }
    Status prune_recordings(std::uint32_t, std::optional<std::uint32_t>, std::string_view) override {
        ++prunes;
        return fail("read recordings dir");
    }

private:
    FrameworkShellServices windows_;
};

class CoordinatorTest : public ::testing::Test {
protected:
    qm::testsupport::TempDir dir;
    qm::testsupport::ScopedEnv appdata{"APPDATA", (dir.path() / "roaming").string()};
    qm::testsupport::ScopedEnv localappdata{"LOCALAPPDATA", (dir.path() / "local").string()};
    qm::testsupport::ScopedEnv home{"HOME", (dir.path() / "home").string()};
    qm::testsupport::ScopedEnv xdg_config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
    qm::testsupport::ScopedEnv tmpdir{"TMPDIR", (dir.path() / "tmp").string()};
    qm::testsupport::ScopedEnv display{"DISPLAY", std::nullopt};
    qm::testsupport::ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<framework::AsyncRuntime> runtime = std::make_unique<framework::AsyncRuntime>();
    std::shared_ptr<platform::StandInDesktop> desktop = std::make_shared<platform::StandInDesktop>();
    std::shared_ptr<platform::StandInOutputEndpoint> speakers = std::make_shared<platform::StandInOutputEndpoint>();
    std::shared_ptr<platform::StandInClipboard> clipboard = std::make_shared<platform::StandInClipboard>();
    std::shared_ptr<platform::RecordingShellOpener> opener = std::make_shared<platform::RecordingShellOpener>();
    std::shared_ptr<ScriptedBackends> speech = std::make_shared<ScriptedBackends>();
    std::shared_ptr<ScriptedRecorderStarter> recorders = std::make_shared<ScriptedRecorderStarter>();
    std::shared_ptr<platform::MemoryCredentialStore> secrets = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<creds::CredentialVault> vault;
    std::shared_ptr<Coordinator> coord;

    CoordinatorServices services() {
        CoordinatorServices s;
        s.clock = clock;
        s.runtime = runtime.get();
        s.windows = desktop;
        s.output = speakers;
        s.clipboard = clipboard;
        s.shell_opener = opener;
        s.speech = speech;
        s.local_engines = speech;
        s.start_recorder = recorders->starter();
        return s;
    }

    void SetUp() override {
        for (const char* d : {"roaming", "local", "home", "config", "tmp"})
            std::filesystem::create_directories(dir.path() / d);
        vault = creds::testing::install_credential_vault(secrets);
    }
    void TearDown() override {
        // An application that keeps the Coordinator as shared state is kept alive by the Coordinator's handle to
        // it: let go of the handle so that both are freed with the test.
        if (coord) coord->set_app_handle(framework::AppHandle());
        coord.reset();
        runtime.reset();
    }

    // Advances the manual clock once the Coordinator's timer thread has taken every scheduled job into account
    // and is asleep on the clock (advancing earlier would make it sleep the whole delay again).
    void advance(Clock::Duration d) {
        if (coord) {
            EXPECT_TRUE(eventually([&] {
                return coord->timers().settled() && (coord->timers().pending() == 0 || clock->sleepers() >= 1);
            }));
        }
        clock->advance(d);
    }

    void make_coordinator(CoordinatorServices s) { coord = init_coordinator(nullptr, nullptr, std::move(s)); }
    void make_coordinator() { make_coordinator(services()); }

    void change_prefs(const std::function<void(prefs::Preferences&)>& change) {
        ASSERT_TRUE(coord->preferences->update(change).has_value());
    }

    // Makes `active` the stored active ASR provider (when given) and writes the keys into the active entry.
    void set_credentials(std::optional<std::string> active,
                         std::vector<std::pair<creds::CredentialKey, std::optional<std::string>>> values) {
        auto record = vault->load_credentials_for_update();
        ASSERT_TRUE(record.has_value()) << record.error().full_text();
        if (active) record->active.asr = *active;
        for (auto& [key, value] : values) creds::set_credential_field(*record, key, value);
        ASSERT_TRUE(vault->write_credentials_vault(*record).has_value());
        vault->cache_credentials(*record);
    }
};

// A running application with the "capsule" and "main" windows, the loop on a thread of its own, and a log of
// every "capsule:state" delivery as (target window, payload).
class RunningApp {
public:
    RunningApp() {
        framework::AppConfig config;
        config.product_name = "quillmate";
        config.version = "0.0.0";
        config.identifier = "com.example.coordinator-test";
        framework::WindowConfig capsule;
        capsule.label = "capsule";
        capsule.title = "青禾智语输入法胶囊";
        capsule.focus = false;
        framework::WindowConfig main;
        main.label = "main";
        config.windows = {capsule, main};
        framework::Builder builder(config);
        auto built = builder.build();
        if (!built) throw std::runtime_error(built.error().full_text());
        app = built->handle();
        // The record outlives this object: a worker of a Coordinator that is still ending may send one more event
        // after the test let go of the application.
        listener_ = app.listen("capsule:state", [record = record_](const std::string& target, const std::string& payload) {
            std::lock_guard lock(record->mutex);
            record->events.emplace_back(target, payload);
        });
        loop_ = std::thread([this, application = std::make_shared<framework::App>(std::move(*built))]() mutable {
            (void)application->run([this](framework::AppHandle&, framework::RunEvent& e) {
                if (e.kind == framework::RunEvent::Kind::Ready) ready_.set_value();
            });
        });
        ready_.get_future().wait_for(20s);
    }
    ~RunningApp() {
        app.unlisten(listener_);
        app.exit(0);
        if (loop_.joinable()) loop_.join();
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(record_->mutex);
        return record_->events;
    }
    std::size_t event_count() const { return events().size(); }
    // The payloads delivered to one window, in order; with `distinct`, each payload once where first seen (the
    // capsule's repeats for pages still loading come later).
    std::vector<std::string> payloads_to(std::string_view target, bool distinct = false) const {
        std::vector<std::string> out;
        for (const auto& [to, payload] : events())
            if (to == target && !(distinct && std::find(out.begin(), out.end(), payload) != out.end()))
                out.push_back(payload);
        return out;
    }
    // Runs nothing itself: waits until every job posted before the call has run on the main thread.
    void drain_main_thread() { (void)app.run_on_main_thread_and_wait([] {}); }

    framework::AppHandle app;

private:
    struct Record {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> events;
    };
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
    std::uint64_t listener_ = 0;
    std::promise<void> ready_;
    std::thread loop_;
};

// A Coordinator test (of `Base`) whose Coordinator is bound to a running application; SetUp makes the
// Coordinator when the base did not.
template <class Base = CoordinatorTest>
class WithRunningApp : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        if (!this->coord) this->make_coordinator();
        app = std::make_unique<RunningApp>();
        this->coord->set_app_handle(app->app);
    }
    void TearDown() override {
        app.reset();
        Base::TearDown();
    }
    std::unique_ptr<RunningApp> app;
};

}  // namespace qm::coord::testing
