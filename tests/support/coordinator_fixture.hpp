#pragma once
// A Coordinator over private folders, a manual clock, its own runtime, the in-process desktop, speakers and
// clipboard, an in-memory credential vault and scripted recognizers; optionally a running application with the
// capsule and main windows whose "capsule:state" events are recorded. The bodies are in coordinator_fixture.cpp,
// compiled once into qm_test_coordinator.
#include <gtest/gtest.h>

#include "support/eventually.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/coordinator.hpp"
#include "framework/runtime.hpp"
#include "logging/logger.hpp"
#include "persistence/credentials/credential_keys.hpp"
#include "persistence/credentials/credential_vault.hpp"
#include "platform/credential_store_memory.hpp"
#include "support/running_app.hpp"
#include "support/temp_dir.hpp"

namespace qm::framework {
class ScriptedDialogs;
}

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
    void stop() override;
    std::atomic<int> stops{0};
};

class FakeAsrSession final : public AsrSessionHandle {
public:
    void close() override;
    std::atomic<int> closes{0};
};

// A sink that keeps every chunk it gets.
class RecordingSink final : public AudioSink {
public:
    void push(std::span<const std::uint8_t> pcm) override;
    std::vector<std::vector<std::uint8_t>> all() const;
    mutable std::recursive_mutex mutex;
    std::vector<std::vector<std::uint8_t>> chunks;
    std::function<void()> on_push;  // runs once, inside the first push
};

// A streaming client driven by the test: connect and await_final can be held until released or closed.
class ScriptedStreamingClient final : public StreamingAsrClient {
public:
    ScriptedStreamingClient();
    ~ScriptedStreamingClient() override;

    bool hold_connect = false;
    bool hold_final = false;
    bool close_releases_connect = true;  // false: a held connect waits for release_connect even once closed
    std::expected<void, asr::AsrError> connect_result;
    std::expected<asr::FinalTranscript, asr::AsrError> final_result;  // "final text" until a test sets it
    StreamingAsrClient::TranscriptListener listener;
    std::shared_ptr<RecordingSink> recorded;
    std::atomic<int> closes{0};
    std::atomic<bool> connecting{false};

    std::expected<void, asr::AsrError> connect(std::stop_token stop) override;
    std::shared_ptr<AudioSink> sink() override;
    std::expected<void, asr::AsrError> finish() override;
    std::expected<asr::FinalTranscript, asr::AsrError> await_final() override;
    void set_transcript_listener(TranscriptListener l) override;
    void release_final();
    void close() override;
    void release_connect();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
};

class ScriptedLocalSession final : public LocalStreamingSession {
public:
    ScriptedLocalSession();
    ~ScriptedLocalSession() override;
    std::shared_ptr<RecordingSink> recorded;
    std::shared_ptr<AudioSink> sink() override;
    TextOrError transcribe(Clock::Duration) override;  // "local text"
    void stop() override;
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

    RecorderStarter starter();
    std::size_t count() const;
    Start last() const;
    Start at(std::size_t i) const;

private:
    mutable std::mutex mutex_;
    std::vector<Start> starts_;
};

// Recognizers whose behaviour the test chooses; records what was opened.
class ScriptedBackends final : public SpeechBackends, public asr::LocalEngines {
public:
    ScriptedBackends();
    ~ScriptedBackends() override;

    std::shared_ptr<ScriptedStreamingClient> volcengine;
    std::shared_ptr<ScriptedStreamingClient> bailian;
    std::vector<vocab::HotwordEntry> volcengine_hotwords;
    // " whisper text " until a test sets it.
    std::function<asr::TranscriptOrError(const WhisperCompatibleSettings&, std::stop_token)> whisper;
    std::optional<std::string> sherpa_failure;
    std::string sherpa_alias;
    std::optional<std::string> sherpa_language;
    bool sherpa_token_callback = false;
    std::atomic<int> sherpa_releases{0};
    std::atomic<int> foundry_releases{0};

    std::shared_ptr<StreamingAsrClient> volcengine_client_new(const creds::VolcengineAsrConfig&,
                                                              std::vector<vocab::HotwordEntry> hotwords) override;
    std::shared_ptr<StreamingAsrClient> bailian_client_new(const creds::BailianAsrConfig&) override;
    asr::TranscriptOrError whisper_transcribe(const WhisperCompatibleSettings& s, std::stop_token stop) override;
    // "mimo text".
    asr::TranscriptOrError mimo_transcribe(const creds::MimoAsrConfig&, const AudioBuffer&, std::stop_token) override;
    std::expected<std::shared_ptr<LocalStreamingSession>, std::string> start_sherpa_streaming(
        const std::string& alias, const std::optional<std::string>& language, std::shared_ptr<asr::SherpaOnnxRuntime>,
        TokenCallback on_token) override;
    void release_sherpa_model(std::shared_ptr<asr::SherpaOnnxRuntime>) override;
    // "foundry text".
    TextOrError foundry_transcribe(const FoundryProvider&, Clock::Duration) override;
    bool foundry_available() const override;
    bool foundry_ready = true;  // false: a build without the Foundry Local engine
    TextStatus release_foundry_model(std::shared_ptr<asr::FoundryLocalRuntime>) override;
};

// A shell with a recordings folder of the test's own, or none when `folder` is empty.
class RecordingsShell final : public ShellServices {
public:
    RecordingsShell();
    ~RecordingsShell() override;

    std::filesystem::path folder;
    std::atomic<int> prunes{0};
    std::optional<MonitorInfo> current_monitor_info(const framework::AppHandle& app) override;
    Result<std::optional<MonitorInfo>> capsule_monitor_info(framework::Window& capsule) override;
    Status restore_capsule_position(const framework::AppHandle& app, framework::Window& capsule) override;
    std::shared_ptr<recording::RecorderHandle> take_mic_preview_recorder(const framework::AppHandle&) override;
    std::shared_ptr<stylepacks::StyleChangeHost> style_change_host(const framework::AppHandle& app) override;
    Result<std::filesystem::path> recording_path(std::string_view session_id) override;
    // Counts the call and fails as an unreadable recordings folder does.
    Status prune_recordings(std::uint32_t, std::optional<std::uint32_t>, std::string_view) override;

private:
    FrameworkShellServices windows_;
};

class CoordinatorTest : public ::testing::Test {
protected:
    CoordinatorTest();
    ~CoordinatorTest() override;

    qm::testsupport::TempDir dir;
    qm::testsupport::ScopedEnv appdata;
    qm::testsupport::ScopedEnv localappdata;
    qm::testsupport::ScopedEnv home;
    qm::testsupport::ScopedEnv xdg_config;
    qm::testsupport::ScopedEnv tmpdir;
    qm::testsupport::ScopedEnv display;
    qm::testsupport::ScopedEnv wayland;

    std::shared_ptr<ManualClock> clock;
    std::unique_ptr<framework::AsyncRuntime> runtime;
    std::shared_ptr<platform::StandInDesktop> desktop;
    std::shared_ptr<platform::StandInOutputEndpoint> speakers;
    std::shared_ptr<platform::StandInClipboard> clipboard;
    std::shared_ptr<platform::RecordingShellOpener> opener;
    std::shared_ptr<ScriptedBackends> speech;
    std::shared_ptr<ScriptedRecorderStarter> recorders;
    std::shared_ptr<platform::MemoryCredentialStore> secrets;
    std::shared_ptr<creds::CredentialVault> vault;
    std::shared_ptr<Coordinator> coord;

    CoordinatorServices services();

    void SetUp() override;
    void TearDown() override;

    // Advances the manual clock once the Coordinator's timer thread has taken every scheduled job into account
    // and is asleep on the clock (advancing earlier would make it sleep the whole delay again).
    void advance(Clock::Duration d);

    void make_coordinator(CoordinatorServices s);
    void make_coordinator();

    void change_prefs(const std::function<void(prefs::Preferences&)>& change);

    // Makes `active` the stored active ASR provider (when given) and writes the keys into the active entry.
    void set_credentials(std::optional<std::string> active,
                         std::vector<std::pair<creds::CredentialKey, std::optional<std::string>>> values);
};

// The shared running application (support/running_app.hpp) with the "capsule" and "main" windows of a
// Coordinator test, its dialogs scripted, and a log of every "capsule:state" delivery as (target window, payload).
class CoordinatorApp {
public:
    CoordinatorApp();
    ~CoordinatorApp();
    // The program's save dialog opened by window `label` and answered with `path` (nothing when none), as a
    // page's "plugin:dialog|save" call opens it; returns once the dialog has answered.
    void choose_save_path(std::optional<std::filesystem::path> path, const std::string& label = "main");
    std::vector<std::pair<std::string, std::string>> events() const;
    std::size_t event_count() const;
    // The payloads delivered to one window, in order; with `distinct`, each payload once where first seen (the
    // capsule's repeats for pages still loading come later).
    std::vector<std::string> payloads_to(std::string_view target, bool distinct = false) const;
    // Runs nothing itself: waits until every job posted before the call has run on the main thread.
    void drain_main_thread();

    framework::AppHandle app;
    std::shared_ptr<framework::ScriptedDialogs> dialogs;

private:
    struct Record;
    std::shared_ptr<Record> record_;
    std::unique_ptr<testsupport::RunningApp> running_;
    std::uint64_t listener_ = 0;
};

// A Coordinator test (of `Base`) whose Coordinator is bound to a running application; SetUp makes the
// Coordinator when the base did not.
template <class Base = CoordinatorTest>
class WithRunningApp : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        if (!this->coord) this->make_coordinator();
        app = std::make_unique<CoordinatorApp>();
        this->coord->set_app_handle(app->app);
    }
    void TearDown() override {
        app.reset();
        Base::TearDown();
    }
    std::unique_ptr<CoordinatorApp> app;
};

}  // namespace qm::coord::testing
