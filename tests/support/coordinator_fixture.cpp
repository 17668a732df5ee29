#include "support/coordinator_fixture.hpp"

#include "framework/plugins.hpp"

namespace qm::coord::testing {

namespace {
// The longest a scripted hold waits for the test to let it go.
constexpr std::chrono::seconds kHoldLimit{120};
}  // namespace

void FakeRecorder::stop() { ++stops; }

void FakeAsrSession::close() { ++closes; }

void RecordingSink::push(std::span<const std::uint8_t> pcm) {
    std::lock_guard lock(mutex);
    chunks.emplace_back(pcm.begin(), pcm.end());
    if (on_push) {
        auto hook = std::move(on_push);
        on_push = nullptr;
        hook();
    }
}

std::vector<std::vector<std::uint8_t>> RecordingSink::all() const {
    std::lock_guard lock(mutex);
    return chunks;
}

ScriptedStreamingClient::ScriptedStreamingClient()
    : final_result(asr::FinalTranscript{"final text", 0}), recorded(std::make_shared<RecordingSink>()) {}

ScriptedStreamingClient::~ScriptedStreamingClient() = default;

std::expected<void, asr::AsrError> ScriptedStreamingClient::connect(std::stop_token) {
    std::unique_lock lock(mutex_);
    connecting = true;
    // A hold a test never lets go of ends the test's wait with a failure instead of hanging it.
    if (!changed_.wait_for(lock, kHoldLimit, [&] { return !hold_connect || (closed_ && close_releases_connect); }))
        ADD_FAILURE() << "the held connect was never released";
    connecting = false;
    if (closed_) return std::unexpected(asr::AsrError::connect("session closed"));
    return connect_result;
}

std::shared_ptr<AudioSink> ScriptedStreamingClient::sink() { return recorded; }

std::expected<void, asr::AsrError> ScriptedStreamingClient::finish() { return {}; }

std::expected<asr::FinalTranscript, asr::AsrError> ScriptedStreamingClient::await_final() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kHoldLimit, [&] { return !hold_final || closed_; }))
        ADD_FAILURE() << "the held final result was never released";
    if (closed_) return std::unexpected(asr::AsrError::no_final_result());
    return final_result;
}

void ScriptedStreamingClient::set_transcript_listener(TranscriptListener l) { listener = std::move(l); }

void ScriptedStreamingClient::release_final() {
    {
        std::lock_guard lock(mutex_);
        hold_final = false;
    }
    changed_.notify_all();
}

void ScriptedStreamingClient::close() {
    ++closes;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

void ScriptedStreamingClient::release_connect() {
    {
        std::lock_guard lock(mutex_);
        hold_connect = false;
    }
    changed_.notify_all();
}

ScriptedLocalSession::ScriptedLocalSession() : recorded(std::make_shared<RecordingSink>()) {}

ScriptedLocalSession::~ScriptedLocalSession() = default;

std::shared_ptr<AudioSink> ScriptedLocalSession::sink() { return recorded; }

TextOrError ScriptedLocalSession::transcribe(Clock::Duration) { return std::string("local text"); }

void ScriptedLocalSession::stop() { ++stops; }

RecorderStarter ScriptedRecorderStarter::starter() {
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

std::size_t ScriptedRecorderStarter::count() const {
    std::lock_guard lock(mutex_);
    return starts_.size();
}

ScriptedRecorderStarter::Start ScriptedRecorderStarter::last() const {
    std::lock_guard lock(mutex_);
    return starts_.back();
}

ScriptedRecorderStarter::Start ScriptedRecorderStarter::at(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return starts_.at(i);
}

ScriptedBackends::ScriptedBackends()
    : volcengine(std::make_shared<ScriptedStreamingClient>()),
      bailian(std::make_shared<ScriptedStreamingClient>()),
      whisper([](const WhisperCompatibleSettings&, std::stop_token) -> asr::TranscriptOrError {
          return asr::FinalTranscript{" whisper text ", 0};
      }) {}

ScriptedBackends::~ScriptedBackends() = default;

std::shared_ptr<StreamingAsrClient> ScriptedBackends::volcengine_client_new(const creds::VolcengineAsrConfig&,
                                                                            std::vector<vocab::HotwordEntry> hotwords) {
    volcengine_hotwords = std::move(hotwords);
    return volcengine;
}

std::shared_ptr<StreamingAsrClient> ScriptedBackends::bailian_client_new(const creds::BailianAsrConfig&) {
    return bailian;
}

asr::TranscriptOrError ScriptedBackends::whisper_transcribe(const WhisperCompatibleSettings& s, std::stop_token stop) {
    return whisper(s, stop);
}

asr::TranscriptOrError ScriptedBackends::mimo_transcribe(const creds::MimoAsrConfig&, const AudioBuffer&,
                                                         std::stop_token) {
    return asr::FinalTranscript{"mimo text", 0};
}

std::expected<std::shared_ptr<LocalStreamingSession>, std::string> ScriptedBackends::start_sherpa_streaming(
    const std::string& alias, const std::optional<std::string>& language, std::shared_ptr<asr::SherpaOnnxRuntime>,
    TokenCallback on_token) {
    sherpa_alias = alias;
    sherpa_language = language;
    sherpa_token_callback = static_cast<bool>(on_token);
    if (sherpa_failure) return std::unexpected(*sherpa_failure);
    return std::make_shared<ScriptedLocalSession>();
}

void ScriptedBackends::release_sherpa_model(std::shared_ptr<asr::SherpaOnnxRuntime>) { ++sherpa_releases; }

TextOrError ScriptedBackends::foundry_transcribe(const FoundryProvider&, Clock::Duration) {
    return std::string("foundry text");
}

bool ScriptedBackends::foundry_available() const { return foundry_ready; }

TextStatus ScriptedBackends::release_foundry_model(std::shared_ptr<asr::FoundryLocalRuntime>) {
    ++foundry_releases;
    return {};
}

RecordingsShell::RecordingsShell() = default;

RecordingsShell::~RecordingsShell() = default;

std::optional<MonitorInfo> RecordingsShell::current_monitor_info(const framework::AppHandle& app) {
    return windows_.current_monitor_info(app);
}

Result<std::optional<MonitorInfo>> RecordingsShell::capsule_monitor_info(framework::Window& capsule) {
    return windows_.capsule_monitor_info(capsule);
}

Status RecordingsShell::restore_capsule_position(const framework::AppHandle& app, framework::Window& capsule) {
    return windows_.restore_capsule_position(app, capsule);
}

std::shared_ptr<recording::RecorderHandle> RecordingsShell::take_mic_preview_recorder(const framework::AppHandle&) {
    return nullptr;
}

std::shared_ptr<stylepacks::StyleChangeHost> RecordingsShell::style_change_host(const framework::AppHandle& app) {
    return windows_.style_change_host(app);
}

Result<std::filesystem::path> RecordingsShell::recording_path(std::string_view session_id) {
    if (folder.empty()) return fail("recordings folder is read-only");
    return folder / (std::string(session_id) + ".wav");
}

Status RecordingsShell::prune_recordings(std::uint32_t, std::optional<std::uint32_t>, std::string_view) {
    ++prunes;
    return fail("read recordings dir");
}

CoordinatorTest::CoordinatorTest()
    : appdata("APPDATA", (dir.path() / "roaming").string()),
      localappdata("LOCALAPPDATA", (dir.path() / "local").string()),
      home("HOME", (dir.path() / "home").string()),
      xdg_config("XDG_CONFIG_HOME", (dir.path() / "config").string()),
      tmpdir("TMPDIR", (dir.path() / "tmp").string()),
      display("DISPLAY", std::nullopt),
      wayland("WAYLAND_DISPLAY", std::nullopt),
      clock(std::make_shared<ManualClock>()),
      runtime(std::make_unique<framework::AsyncRuntime>()),
      desktop(std::make_shared<platform::StandInDesktop>()),
      speakers(std::make_shared<platform::StandInOutputEndpoint>()),
      clipboard(std::make_shared<platform::StandInClipboard>()),
      opener(std::make_shared<platform::RecordingShellOpener>()),
      speech(std::make_shared<ScriptedBackends>()),
      recorders(std::make_shared<ScriptedRecorderStarter>()),
      secrets(std::make_shared<platform::MemoryCredentialStore>()) {}

CoordinatorTest::~CoordinatorTest() = default;

CoordinatorServices CoordinatorTest::services() {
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

void CoordinatorTest::SetUp() {
    for (const char* d : {"roaming", "local", "home", "config", "tmp"})
        std::filesystem::create_directories(dir.path() / d);
    vault = creds::testing::install_credential_vault(secrets);
}

void CoordinatorTest::TearDown() {
    // An application that keeps the Coordinator as shared state is kept alive by the Coordinator's handle to
    // it: let go of the handle so that both are freed with the test.
    if (coord) coord->set_app_handle(framework::AppHandle());
    coord.reset();
    runtime.reset();
}

void CoordinatorTest::advance(Clock::Duration d) {
    if (coord) {
        EXPECT_TRUE(eventually([&] {
            return coord->timers().settled() && (coord->timers().pending() == 0 || clock->sleepers() >= 1);
        }));
    }
    clock->advance(d);
}

void CoordinatorTest::make_coordinator(CoordinatorServices s) {
    coord = init_coordinator(nullptr, nullptr, std::move(s));
}

void CoordinatorTest::make_coordinator() { make_coordinator(services()); }

void CoordinatorTest::change_prefs(const std::function<void(prefs::Preferences&)>& change) {
    ASSERT_TRUE(coord->preferences->update(change).has_value());
}

void CoordinatorTest::set_credentials(std::optional<std::string> active,
                                      std::vector<std::pair<creds::CredentialKey, std::optional<std::string>>> values) {
    auto record = vault->load_credentials_for_update();
    ASSERT_TRUE(record.has_value()) << record.error().full_text();
    if (active) record->active.asr = *active;
    for (auto& [key, value] : values) creds::set_credential_field(*record, key, value);
    ASSERT_TRUE(vault->write_credentials_vault(*record).has_value());
    vault->cache_credentials(*record);
}

struct CoordinatorApp::Record {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

namespace {

framework::AppConfig coordinator_app_config() {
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
    return config;
}

}  // namespace

CoordinatorApp::CoordinatorApp()
    : dialogs(std::make_shared<framework::ScriptedDialogs>()),
      record_(std::make_shared<Record>()),
      running_(std::make_unique<testsupport::RunningApp>(coordinator_app_config(), [this](framework::Builder& b) {
          b.plugin(std::make_unique<framework::DialogPlugin>(dialogs));
      })) {
    app = running_->handle();
    // The record outlives this object: a worker of a Coordinator that is still ending may send one more event
    // after the test let go of the application.
    listener_ = app.listen("capsule:state", [record = record_](const std::string& target, const std::string& payload) {
        std::lock_guard lock(record->mutex);
        record->events.emplace_back(target, payload);
    });
}

void CoordinatorApp::choose_save_path(std::optional<std::filesystem::path> path, const std::string& label) {
    dialogs->save_answer = std::move(path);
    framework::FileDialogOptions options;
    options.parent = label;
    std::promise<void> answered;
    app.plugin<framework::DialogPlugin>()->save_file(options, [&](std::optional<std::filesystem::path>) {
        answered.set_value();
    });
    answered.get_future().wait();
}

CoordinatorApp::~CoordinatorApp() {
    app.unlisten(listener_);
    running_.reset();
}

std::vector<std::pair<std::string, std::string>> CoordinatorApp::events() const {
    std::lock_guard lock(record_->mutex);
    return record_->events;
}

std::size_t CoordinatorApp::event_count() const { return events().size(); }

std::vector<std::string> CoordinatorApp::payloads_to(std::string_view target, bool distinct) const {
    std::vector<std::string> out;
    for (const auto& [to, payload] : events())
        if (to == target && !(distinct && std::find(out.begin(), out.end(), payload) != out.end()))
            out.push_back(payload);
    return out;
}

void CoordinatorApp::drain_main_thread() { (void)app.run_on_main_thread_and_wait([] {}); }

}  // namespace qm::coord::testing
