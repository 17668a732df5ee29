// The system commands through the dispatcher: the network check against a loopback server, the fixed platform
// answers, the log export, the level monitor on the WAV-fed microphone, the permission commands with the consent
// file and a real program start for the settings panes, and the case picker's clipboard and window steps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "commands/commands_fixture.hpp"
#include "commands/save_dialog_target.hpp"
#include "commands/settings_system_commands.hpp"
#include "recording/recorder_handle.hpp"
#include "support/fake_http_server.hpp"
#include "support/child_process.hpp"
#include "support/xvfb_display.hpp"
#include "image/image.hpp"
#include "medical/cases.hpp"
#include "medical/workspace.hpp"

namespace qm::commands::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::eventually;

// One second of a 440 Hz tone at 8000 / 32768 of full scale, 16 kHz mono 16-bit.
platform::WavClip tone_clip() {
    platform::WavClip clip;
    clip.config = {16000, 1, platform::SampleFormat::I16};
    for (int i = 0; i < 16000; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440 * i / 16000.0)));
        clip.data.push_back(static_cast<std::uint8_t>(v & 0xff));
        clip.data.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
    }
    return clip;
}

// The WAV-fed device of the tone, counting the buffers it delivers and the streams still open: what the level
// monitor sends is compared with what the device gave it.
class CountingHost final : public platform::AudioHost {
public:
    CountingHost() : inner_(platform::wav_file_host(tone_clip(), "测试麦克风")) {}
    Result<std::vector<std::shared_ptr<platform::InputDevice>>> input_devices() override {
        auto devices = inner_->input_devices();
        if (!devices) return devices;
        std::vector<std::shared_ptr<platform::InputDevice>> out;
        for (auto& d : *devices) out.push_back(std::make_shared<Device>(d, counts_));
        return out;
    }
    std::shared_ptr<platform::InputDevice> default_input_device() override {
        auto d = inner_->default_input_device();
        return d ? std::make_shared<Device>(d, counts_) : nullptr;
    }
    std::size_t buffers() const { return counts_->buffers.load(); }
    int open_streams() const { return counts_->open.load(); }

private:
    struct Counts {
        std::atomic<std::size_t> buffers{0};
        std::atomic<int> open{0};
    };
    class Stream final : public platform::InputStream {
    public:
        Stream(std::unique_ptr<platform::InputStream> inner, std::shared_ptr<Counts> counts)
            : inner_(std::move(inner)), counts_(std::move(counts)) {
            ++counts_->open;
        }
        // The device's stream is gone (no callback after its destructor) before the count drops.
        ~Stream() override {
            inner_.reset();
            --counts_->open;
        }
        Status play() override { return inner_->play(); }
        Status pause() override { return inner_->pause(); }

    private:
        std::unique_ptr<platform::InputStream> inner_;
        std::shared_ptr<Counts> counts_;
    };
    class Device final : public platform::InputDevice {
    public:
        Device(std::shared_ptr<platform::InputDevice> inner, std::shared_ptr<Counts> counts)
            : inner_(std::move(inner)), counts_(std::move(counts)) {}
        Result<std::string> name() const override { return inner_->name(); }
        Result<platform::InputConfig> default_input_config() const override { return inner_->default_input_config(); }
        Result<std::unique_ptr<platform::InputStream>> build_input_stream(
            const platform::InputConfig& config, platform::InputDataCallback on_data,
            platform::StreamErrorCallback on_error, platform::InputOverflowCallback on_overflow) override {
            auto counted = [counts = counts_, on_data = std::move(on_data)](const void* samples, std::size_t count) {
                on_data(samples, count);
                ++counts->buffers;
            };
            auto stream = inner_->build_input_stream(config, std::move(counted), std::move(on_error),
                                                     std::move(on_overflow));
            if (!stream) return stream;
            return std::unique_ptr<platform::InputStream>(new Stream(std::move(*stream), counts_));
        }

    private:
        std::shared_ptr<platform::InputDevice> inner_;
        std::shared_ptr<Counts> counts_;
    };
    std::shared_ptr<platform::AudioHost> inner_;
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

class SystemCommandsTest : public CommandsTest {
protected:
    std::shared_ptr<CountingHost> mic = std::make_shared<CountingHost>();
    fs::path consent = dir.path() / "registry-values.json";
    std::shared_ptr<recording::RecorderSlot> slot = std::make_shared<recording::RecorderSlot>();
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> sent;  // (event, payload), with the target for window events
    SystemCommandServices system;

    void SetUp() override {
        CommandsTest::SetUp();
        start(services());
        app->app.manage(slot);
        for (std::string name : {"microphone:level", "medical:open-case-picker", "medical:open-face-picker",
                                 "medical:open-experience"}) {
            app->app.listen(name, [this, name](const std::string& target, const std::string& payload) {
                std::lock_guard lock(mutex);
                sent.emplace_back(name + (target.empty() ? "" : "@" + target), payload);
            });
        }
        system.audio_host = mic;
        system.registry = std::make_shared<platform::FileRegistryValues>(consent);
        system.clipboard = clipboard;
    }
    void add() { add_settings_system_commands(table, system); }
    std::vector<std::pair<std::string, std::string>> events(const std::string& name) {
        std::lock_guard lock(mutex);
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : sent)
            if (e.first.starts_with(name)) out.push_back(e);
        return out;
    }
};

TEST_F(SystemCommandsTest, TheNetworkCheckCountsAnyAnswerAsOnline) {
    testsupport::FakeHttpServer server(404, "not here");
    system.network_check_url = server.base() + "/";
    add();
    auto online = call("check_network", nlohmann::json::object());
    ASSERT_TRUE(online.ok);
    auto status = nlohmann::ordered_json::parse(online.text);
    EXPECT_EQ(status.begin().key(), "online");
    EXPECT_EQ(status["online"], true);
    EXPECT_TRUE(status["latencyMs"].is_number_unsigned()) << online.text;

    table = CommandTable();
    uint16_t port = 0;
    ::close(testsupport::listen_on_loopback(port));  // a port nobody listens on any more
    system.network_check_url = "http://127.0.0.1:" + std::to_string(port) + "/";
    add();
    EXPECT_EQ(call("check_network", nlohmann::json::object()), ok(R"({"online":false,"latencyMs":null})"));
}

TEST_F(SystemCommandsTest, FixedAnswersOfThisPlatform) {
    add();
    EXPECT_EQ(
        call("get_platform_capabilities", nlohmann::json::object()),
        ok(R"({"platform":"desktop","supportsImeInput":true,"supportsOverlay":true,"supportsDesktopHotkey":true,"supportsTray":true,"supportsLocalAsr":false,"supportsInAppDictation":false,"supportsAutoUpdate":true})"));
    EXPECT_EQ(
        call("get_android_overlay_status", nlohmann::json::object()),
        ok(R"({"permission":"notAndroid","overlayVisible":false,"message":"Android overlay is only available on Android"})"));
    EXPECT_EQ(call("hide_android_overlay", nlohmann::json::object()),
              rejected("Android overlay is only available on Android"));
    EXPECT_EQ(call("check_accessibility_permission", nlohmann::json::object()), ok("\"notApplicable\""));
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"file:///tmp/a.txt", "unsupported URL scheme: file"},
        {"HTTPS://example.test/x", "native external URL fallback is only wired on Android"},
        {"mailto:a@example.test", "unsupported URL scheme: mailto"},
        {"relative/path", "invalid URL: relative URL without a base"},
        {"https://", "invalid URL: the address names no host"},
    };
    for (const auto& [url, text] : urls) EXPECT_EQ(call("open_external_url", {{"url", url}}), rejected(text)) << url;
    auto ime = call("get_windows_ime_status", nlohmann::json::object());
    ASSERT_TRUE(ime.ok);
    EXPECT_TRUE(ime.text.starts_with(R"({"state":")")) << ime.text;
}

// The log goes only where this window's save dialog just pointed, once, as a file of the user's (the mode their
// umask gives); any other path a page names is refused and the file there stays as it was.
TEST_F(SystemCommandsTest, TheLogIsExportedOnlyWhereTheSaveDialogPointed) {
    add();
    const fs::path log = dir.path() / "local" / "Quillmate" / "Logs" / "quillmate.log";
    const fs::path target = dir.path() / "exported.log";
    const auto export_to = [&](const fs::path& path, const std::string& label = "main") {
        return call("export_error_log", {{"targetPath", path.string()}}, label);
    };
    const Answer refused = rejected(std::string(kNotTheChosenSavePath));
    app->choose_save_path(target);
    EXPECT_EQ(export_to(target), rejected("日志文件不存在：" + log.string()));
    fs::create_directories(log.parent_path());
    std::ofstream(log) << "line one\n";
    ::chmod(log.c_str(), 0600);

    const fs::path bashrc = dir.path() / ".bashrc";
    std::ofstream(bashrc) << "alias ll='ls -l'\n";
    EXPECT_EQ(export_to(bashrc), refused);  // no dialog chose it
    app->choose_save_path(target);
    EXPECT_EQ(export_to(bashrc), refused);  // the dialog chose another file
    app->choose_save_path(bashrc, "capsule");
    EXPECT_EQ(export_to(bashrc), refused);  // another window's dialog
    EXPECT_EQ(testsupport::read_text(bashrc), "alias ll='ls -l'\n");

    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(export_to(target), ok("null"));
    EXPECT_EQ(testsupport::read_text(target), "line one\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    EXPECT_EQ(export_to(target), refused);  // once only

    // A place that cannot be written: a Chinese sentence, the English in the log.
    std::ofstream(dir.path() / "blocker") << "x";
    app->choose_save_path(dir.path() / "blocker" / "x.log");
    const Answer failed = export_to(dir.path() / "blocker" / "x.log");
    EXPECT_EQ(failed, rejected("复制日志失败：没能写到所选的位置，请换一个位置再导出。"));
}

TEST_F(SystemCommandsTest, TheLevelMonitorSendsEveryLevelOfTheDevice) {
    add();
    EXPECT_EQ(call("stop_microphone_level_monitor", nlohmann::json::object()), ok("null"));
    EXPECT_FALSE(call("start_microphone_level_monitor", {{"deviceName", nullptr}}).ok);
    ASSERT_EQ(call("start_microphone_level_monitor", {{"deviceName", "   "}}), ok("null"));
    ASSERT_TRUE(eventually([&] { return events("microphone:level").size() >= 20; }, 30s));
    // The tone's level: min(1, 4 x RMS) of a sine of 8000 / 32768.
    const double expected = 4 * (8000.0 / 32768.0) / std::sqrt(2.0);
    const auto first = nlohmann::json::parse(events("microphone:level")[5].second);
    EXPECT_NEAR(first["level"].get<double>(), expected, 0.02);
    // Half a second of the device's 10 ms buffers (more when the machine is busy: the device catches up).
    const std::size_t delivered = mic->buffers();
    ASSERT_TRUE(eventually([&] { return mic->buffers() >= delivered + 50; }, 30s));

    // A second start replaces the first recorder; a stop leaves none and the levels end.
    ASSERT_EQ(call("start_microphone_level_monitor", {{"deviceName", "测试麦克风"}}), ok("null"));
    {
        std::lock_guard lock(slot->mutex);
        EXPECT_TRUE(slot->recorder != nullptr);
    }
    EXPECT_EQ(mic->open_streams(), 1) << "the first recorder's stream was closed";
    EXPECT_EQ(call("stop_microphone_level_monitor", nlohmann::json::object()), ok("null"));
    {
        std::lock_guard lock(slot->mutex);
        EXPECT_TRUE(slot->recorder == nullptr);
    }
    // Every stream is closed once the stop is answered, so no buffer (and no level) can follow; each buffer the
    // device delivered was sent as a level: no throttling.
    EXPECT_EQ(mic->open_streams(), 0);
    EXPECT_GE(mic->buffers(), delivered + 50);
    EXPECT_EQ(events("microphone:level").size(), mic->buffers());
}

TEST_F(SystemCommandsTest, MicrophonePermissionFollowsTheConsentFileAndTheDevice) {
    add();
    EXPECT_EQ(call("check_microphone_permission", nlohmann::json::object()), ok("\"granted\""));
    EXPECT_EQ(call("trigger_microphone_prompt", nlohmann::json::object()), ok("null"));
    std::ofstream(consent)
        << R"({"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone": {"Value": "Deny"}})";
    EXPECT_EQ(call("check_microphone_permission", nlohmann::json::object()), ok("\"denied\""));
    EXPECT_EQ(call("request_microphone_permission", nlohmann::json::object()), ok("\"denied\""));
    EXPECT_EQ(call("trigger_microphone_prompt", nlohmann::json::object()), rejected("microphone permission is Denied"));
    EXPECT_EQ(call("start_microphone_level_monitor", {{"deviceName", ""}}), rejected("microphone permission denied"));
}

TEST_F(SystemCommandsTest, SettingsPanesStartTheDesktopsSettingsProgram) {
    const fs::path bin = dir.path() / "bin";
    const fs::path calls = dir.path() / "calls.txt";
    fs::create_directories(bin);
    {
        std::ofstream script(bin / "gnome-control-center");
        script << "#!/bin/sh\necho \"[$*]\" >> '" << calls.string() << "'\n";
    }
    fs::permissions(bin / "gnome-control-center", fs::perms::owner_all);
    testsupport::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    add();
    for (const char* pane : {"sound", "microphone", "accessibility", "Microphone", " sound", ""})
        EXPECT_EQ(call("open_system_settings", {{"pane", pane}}), ok("null")) << pane;
    auto lines = [&] {
        std::ifstream in(calls);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    ASSERT_TRUE(eventually([&] { return lines().size() == 6; }));
    auto got = lines();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"[]", "[]", "[]", "[microphone]", "[sound]", "[universal-access]"}));
    EXPECT_FALSE(call("open_system_settings", {{"pane", nullptr}}).ok);

    testsupport::ScopedEnv empty_path("PATH", (dir.path() / "nothing").string());
    EXPECT_EQ(call("open_system_settings", {{"pane", "sound"}}), rejected("ShellExecuteW failed: 2"));
}

TEST_F(SystemCommandsTest, CasePickerClipboardAndWindows) {
    add();
    ASSERT_TRUE(clipboard->write_text(std::string(2500, 'a')).has_value());
    EXPECT_EQ(call("read_case_search_clipboard_text", nlohmann::json::object()),
              ok("\"" + std::string(2000, 'a') + "\""));
    ASSERT_TRUE(clipboard->write_text(" \n\t　").has_value());
    EXPECT_EQ(call("read_case_search_clipboard_text", nlohmann::json::object()), ok("null"));
    ASSERT_TRUE(clipboard->write_text("  玻尿酸 案例 ").has_value());
    EXPECT_EQ(call("read_case_search_clipboard_text", nlohmann::json::object()), ok("\"  玻尿酸 案例 \""));

    EXPECT_EQ(call("list_case_picker_cases", nlohmann::json::object()), ok("[]"));
    EXPECT_EQ(call("show_case_picker", nlohmann::json::object()), ok("null"));
    EXPECT_EQ(call("show_face_template_picker", nlohmann::json::object()), ok("null"));
    EXPECT_EQ(call("show_main_experience", {{"target", "Cases"}}), rejected("不支持的页面目标"));
    EXPECT_EQ(call("show_main_experience", {{"target", "cases "}}), rejected("不支持的页面目标"));
    EXPECT_EQ(call("show_main_experience", {{"target", "cases"}}), ok("null"));
    ASSERT_TRUE(eventually([&] { return events("medical:open-experience").size() == 1; }));
    EXPECT_EQ(events("medical:open-case-picker").at(0),
              (std::pair<std::string, std::string>{"medical:open-case-picker@capsule", "null"}));
    EXPECT_EQ(events("medical:open-face-picker").size(), 1u);
    EXPECT_EQ(events("medical:open-experience").at(0),
              (std::pair<std::string, std::string>{"medical:open-experience@main",
                                                   R"({"target":"cases","clipboardText":"  玻尿酸 案例 "})"}));
    auto capsule = app->app.get_window("capsule");
    ASSERT_TRUE(capsule.has_value());
    EXPECT_TRUE(capsule->is_visible().value_or(false));
}

}  // namespace
}  // namespace qm::commands::testing

namespace qm::commands::testing {
namespace {

// The case picker on an X display: the workspace's enabled cases with their thumbnails, and the search text that
// another X client put on the CLIPBOARD selection.
TEST_F(SystemCommandsTest, CasePickerOnAnXDisplay) {
    testsupport::XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
    auto x_clipboard = platform::open_x11_clipboard();
    ASSERT_TRUE(x_clipboard);
    system.clipboard = x_clipboard;
    add();
    // The X connection must close before the display does, however the test ends.
    struct Release {
        CommandTable& table;
        std::shared_ptr<platform::Clipboard>& options_clipboard;
        std::shared_ptr<platform::Clipboard>& c;
        ~Release() {
            table = CommandTable();
            options_clipboard.reset();
            c.reset();
        }
    } release{table, system.clipboard, x_clipboard};

    auto ws = medical::Workspace::for_app(app->app);
    auto library = medical::case_library_dir(*ws);
    ASSERT_TRUE(library.has_value()) << library.error();
    const fs::path images = *library / std::string(medical::kCaseImagesFolder);
    fs::create_directories(images);
    image::RgbaImage picture{40, 30, std::vector<std::uint8_t>(40 * 30 * 4, 200)};
    auto png = image::encode_png(picture);
    ASSERT_TRUE(png.has_value());
    std::ofstream(images / "a.png", std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
    medical::MedicalCaseItem shown{
        "c1", "双眼皮案例", "术后三个月", (images / "a.png").string(), true, 1, "2026-01-01T00:00:00+00:00"};
    medical::MedicalCaseItem hidden{
        "c2", "停用案例", "不显示", (images / "a.png").string(), false, 0, "2026-01-01T00:00:00+00:00"};
    ASSERT_TRUE(medical::save_medical_cases(*ws, {hidden, shown}).has_value());

    EXPECT_EQ(call("list_case_picker_cases", nlohmann::json::object()),
              ok(R"([{"id":"c1","title":"双眼皮案例","description":"术后三个月"}])"));
    auto thumbnail = call("load_case_thumbnail", {{"caseId", "c1"}});
    ASSERT_TRUE(thumbnail.ok) << thumbnail.text;
    EXPECT_TRUE(thumbnail.text.starts_with("\"data:image/png;base64,")) << thumbnail.text.substr(0, 40);
    EXPECT_EQ(call("load_case_thumbnail", {{"caseId", "c2"}}), rejected("案例不存在或已停用，请刷新后重试。"));

    const fs::path text = dir.path() / "search.txt";
    std::ofstream(text) << "客户想看双眼皮";
    testsupport::ChildProcess owner({"xclip", "-quiet", "-selection", "clipboard", "-i", text.string()});
    ASSERT_TRUE(eventually([&] {
        return call("read_case_search_clipboard_text", nlohmann::json::object()) == ok("\"客户想看双眼皮\"");
    }));
    EXPECT_EQ(call("show_main_experience", {{"target", "cases"}}), ok("null"));
    ASSERT_TRUE(eventually([&] { return events("medical:open-experience").size() == 1; }));
    EXPECT_EQ(events("medical:open-experience")[0].second, R"({"target":"cases","clipboardText":"客户想看双眼皮"})");
}

}  // namespace
}  // namespace qm::commands::testing
