// The settings commands through the dispatcher: the whole record, a page's edit of the copy it read, its
// conversions, the apply procedure's refusals and roll-backs with the real stores, the update channel, the update
// check against a loopback TLS feed and the page's download-and-install by the update's rid.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include <fstream>
#include <thread>

#include "commands/commands_fixture.hpp"
#include "commands/dictation_commands.hpp"
#include "commands/settings_commands.hpp"
#include "framework/plugins.hpp"
#include "insertion/windows_ime_profile.hpp"
#include "platform/text_services.hpp"
#include "support/fake_https_server.hpp"
#include "support/minisign_fixture.hpp"
#include "support/scripted_http_server.hpp"
#include "support/trickling_feed.hpp"

namespace qm::commands::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::eventually;

class SettingsCommandsTest : public CommandsTest {
protected:
    std::atomic<int> remote_restarts{0};
    std::vector<std::string> tray_refreshes;
    std::vector<std::string> prefs_events;
    std::mutex mutex;
    std::shared_ptr<updater::UpdateRegistry> updates = std::make_shared<updater::UpdateRegistry>();
    updater::UpdaterSettings updater;
    std::function<void(settings::SettingsApplyServices&)> adjust;

    void SetUp() override {
        CommandsTest::SetUp();
        start(services());
        app->app.listen("prefs:changed", [this](const std::string&, const std::string& payload) {
            std::lock_guard lock(mutex);
            prefs_events.push_back(payload);
        });
        SettingsCommandServices given;
        given.refresh_tray_after_settings = [this](const framework::AppHandle&, const std::string& mic) {
            std::lock_guard lock(mutex);
            tray_refreshes.push_back(mic);
        };
        given.restart_remote_input_server = [this](coord::Coordinator&) { ++remote_restarts; };
        given.adjust_services = [this](settings::SettingsApplyServices& p) {
            if (adjust) adjust(p);
        };
        given.updates = updates;
        given.updater_settings = [this](const framework::AppHandle&) { return updater; };
        add_settings_commands(table, std::move(given));
    }
    std::size_t prefs_event_count() {
        std::lock_guard lock(mutex);
        return prefs_events.size();
    }
    nlohmann::json settings() {
        auto got = call("get_settings", nlohmann::json::object());
        EXPECT_TRUE(got.ok) << got.text;
        return nlohmann::json::parse(got.text);
    }
    fs::path prefs_file() const { return coord->preferences->path(); }
    // The public key of a key pair made for the test (the updater refuses to download without a usable one).
    std::string signing_key() {
        const fs::path keys = dir.path() / "update-keys";
        fs::create_directories(keys);
        return testsupport::MinisignSigner(keys).public_key_b64;
    }
    std::string file_text() const {
        std::ifstream in(prefs_file());
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(SettingsCommandsTest, TheRecordGoesBackAsItCameAndIsAnnounced) {
    nlohmann::json record = settings();
    EXPECT_EQ(record["codingAgentEnabled"], false);
    EXPECT_TRUE(record["codingAgentVoiceHotkey"].is_null());
    EXPECT_EQ(record.size(), prefs::kFieldCount);

    EXPECT_EQ(call("set_settings", {{"prefs", record}}), ok("null"));
    EXPECT_TRUE(eventually([&] { return prefs_event_count() == 1; }));
    EXPECT_EQ(remote_restarts.load(), 0);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return tray_refreshes.size() == 1;
    }));

    record["codingAgentEnabled"] = true;
    record["microphoneDeviceName"] = "USB 麦克风";
    record["hotkey"]["mode"] = "hold";
    record["windowsInsertionMode"] = "tsf";
    record["windowsSendInputInsertionOnly"] = false;
    EXPECT_EQ(call("set_settings", {{"prefs", record}}), ok("null"));
    ASSERT_TRUE(eventually([&] { return prefs_event_count() == 2; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(nlohmann::json::parse(prefs_events.back())["codingAgentEnabled"], true);
    }
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return tray_refreshes.size() == 2 && tray_refreshes.back() == "USB 麦克风";
    }));
    auto stored = settings();
    EXPECT_EQ(stored["codingAgentEnabled"], false);
    EXPECT_EQ(stored["microphoneDeviceName"], "USB 麦克风");
    EXPECT_EQ(stored["hotkey"]["mode"], "hold");
    EXPECT_EQ(stored["windowsInsertionMode"], "tsf");
    const auto on_disk = nlohmann::json::parse(file_text());
    EXPECT_EQ(on_disk["microphoneDeviceName"], "USB 麦克风");
    EXPECT_EQ(on_disk["codingAgentEnabled"], false);
}

TEST_F(SettingsCommandsTest, ThePageRecordIsConvertedBeforeItIsApplied) {
    struct Case {
        const char* key;
        nlohmann::json sent;
        nlohmann::json stored;
    };
    const std::vector<Case> cases = {
        {"replyMaxChars", 0, 120},
        {"replyMaxChars", 10, 40},
        {"replyMaxChars", 1000, 500},
        {"emojiProbabilityPercent", 80, 50},
        {"androidOverlaySizeDp", 20, 48},
        {"androidOverlaySizeDp", 300, 120},
        {"foundryLocalRuntimeSource", " nuget ", "nuget"},
        {"foundryLocalRuntimeSource", "NuGet", "auto"},
        {"replyAddressPreference", " 您 ", "nin"},
        {"androidOverlayTrigger", "keyboard", "background"},
        {"androidInsertStrategy", "ime", "accessibility"},
    };
    for (const auto& c : cases) {
        nlohmann::json record = settings();
        record[c.key] = c.sent;
        ASSERT_EQ(call("set_settings", {{"prefs", record}}), ok("null")) << c.key;
        EXPECT_EQ(settings()[c.key], c.stored) << c.key << " " << c.sent;
    }

    // A page that leaves the migration flag out gets the typed insertion and a hidden input method.
    nlohmann::json record = settings();
    record.erase("windowsNoKeyboardProfileMigrated");
    record["windowsInsertionMode"] = "tsf";
    record["windowsShowWordlarkInKeyboardList"] = true;
    ASSERT_EQ(call("set_settings", {{"prefs", record}}), ok("null"));
    EXPECT_EQ(settings()["windowsInsertionMode"], "sendInput");
    EXPECT_EQ(settings()["windowsShowWordlarkInKeyboardList"], false);

    // The dictation chord derived from the old trigger form, or refused when it cannot be.
    record = settings();
    record.erase("dictationHotkey");
    record["hotkey"]["trigger"] = "leftControl";
    ASSERT_EQ(call("set_settings", {{"prefs", record}}), ok("null"));
    EXPECT_EQ(settings()["dictationHotkey"],
              nlohmann::json({{"primary", "LeftControl"}, {"modifiers", nlohmann::json::array()}}));
    record["hotkey"]["trigger"] = "custom";
    record["customComboHotkey"] = nullptr;
    EXPECT_EQ(call("set_settings", {{"prefs", record}}),
              rejected("invalid args `prefs` for command `set_settings`: hotkey.trigger is custom but "
                       "dictationHotkey/customComboHotkey is missing"));

    EXPECT_FALSE(call("set_settings", {{"prefs", "text"}}).ok);
    EXPECT_EQ(
        call("set_settings", nlohmann::json::object()),
        rejected("invalid args `prefs` for command `set_settings`: command set_settings missing required key prefs"));
}

// This system has no keyboard list: with the input method not registered, every insertion mode is kept with the
// input method shown or hidden, and the status check still reports what it finds.
TEST_F(SettingsCommandsTest, EveryInsertionModeIsKeptWhateverTheKeyboardListChoice) {
    struct Case {
        const char* mode;
        bool keystrokes_only;
        bool show;
    };
    const Case cases[] = {
        {"paste", false, false}, {"tsf", false, false}, {"sendInput", true, false},
        {"paste", false, true},  {"tsf", false, true},  {"sendInput", true, true},
    };
    for (const auto& c : cases) {
        nlohmann::json record = settings();
        record["windowsInsertionMode"] = c.mode;
        record["windowsSendInputInsertionOnly"] = c.keystrokes_only;
        record["windowsShowWordlarkInKeyboardList"] = c.show;
        ASSERT_EQ(call("set_settings", {{"prefs", record}}), ok("null")) << c.mode << " show=" << c.show;
        const auto on_disk = nlohmann::json::parse(file_text());
        EXPECT_EQ(on_disk["windowsInsertionMode"], c.mode) << c.mode << " show=" << c.show;
        EXPECT_EQ(on_disk["windowsShowWordlarkInKeyboardList"], c.show) << c.mode;
        EXPECT_EQ(settings()["windowsInsertionMode"], c.mode);
    }
    EXPECT_EQ(insertion::windows_ime_status(*platform::default_registry()).state,
              insertion::WindowsImeState::NotInstalled);
}

TEST_F(SettingsCommandsTest, RefusalsAndFailedStepsLeaveTheRecordAndSendNothing) {
    nlohmann::json record = settings();
    const std::size_t events_before = prefs_event_count();

    auto conflict = record;
    conflict["openAppHotkey"] = {{"primary", "S"}, {"modifiers", {"ctrl"}}};
    EXPECT_EQ(call("set_settings", {{"prefs", conflict}}), rejected("打开应用快捷键不能和听写快捷键相同"));

    // The real write fails (a folder stands where the file is renamed to); the provider is put back.
    fs::remove(prefs_file());
    fs::create_directories(prefs_file() / "blocked");
    auto provider = record;
    provider["activeAsrProvider"] = "bailian";
    auto failed = call("set_settings", {{"prefs", provider}});
    ASSERT_FALSE(failed.ok);
    EXPECT_TRUE(failed.text.starts_with("rename failed: ")) << failed.text;
    EXPECT_EQ(vault->load_credentials_for_update()->active.asr, "volcengine");
    fs::remove_all(prefs_file());

    // A failing provider step after the keyboard list changed: the list is put back.
    std::vector<std::string> kb;
    adjust = [&](settings::SettingsApplyServices& p) {
        p.apply_keyboard_list = [&](bool show, prefs::WindowsInsertionMode mode) -> TextStatus {
            kb.push_back(std::string(show ? "show/" : "hide/") + std::string(prefs::to_name(mode)));
            return {};
        };
        p.sync_active_asr_provider = [](const std::string&) -> TextStatus {
            return std::unexpected(std::string("vault locked"));
        };
    };
    auto both = record;
    both["activeAsrProvider"] = "bailian";
    both["windowsShowWordlarkInKeyboardList"] = true;
    EXPECT_EQ(call("set_settings", {{"prefs", both}}), rejected("vault locked"));
    EXPECT_EQ(kb, (std::vector<std::string>{"show/sendInput", "hide/sendInput"}));

    EXPECT_EQ(prefs_event_count(), events_before);
    EXPECT_EQ(settings(), record);

}

// A page edits the copy it read; with that copy as `base`, only what the page changed is applied, so what was
// stored after the page read (a chord saved by its own command, another window's save) stays.
TEST_F(SettingsCommandsTest, AnEditOfAnEarlierCopyKeepsWhatWasStoredSince) {
    using nlohmann::json;
    const json f8 = {{"primary", "F8"}, {"modifiers", json::array()}};
    const json alt_p = {{"primary", "P"}, {"modifiers", {"ctrl", "alt"}}};
    struct Case {
        const char* name;
        std::function<void(prefs::Preferences&)> meanwhile;  // stored after the page read its copy
        std::function<void(json&)> edit;                     // what the page changes in its copy
        std::function<void(const json&)> expect;             // the record stored afterwards
    };
    const std::vector<Case> cases = {
        {"a chord saved since stays beside the page's change",
         [](prefs::Preferences& p) {
             p.hotkey.mode = prefs::HotkeyMode::Hold;
             p.dictationHotkey = {"F8", {}};
         },
         [](json& r) { r["remoteInputLocale"] = "en"; },
         [&](const json& r) {
             EXPECT_EQ(r["dictationHotkey"], f8);
             EXPECT_EQ(r["hotkey"]["mode"], "hold");
             EXPECT_EQ(r["remoteInputLocale"], "en");
         }},
        {"a key the page changed is the page's",
         [](prefs::Preferences& p) { p.emojiPool = "😊"; },
         [](json& r) { r["emojiPool"] = "👍"; },
         [](const json& r) { EXPECT_EQ(r["emojiPool"], "👍"); }},
        {"an unchanged copy changes nothing",
         [](prefs::Preferences& p) { p.openAppHotkey = prefs::ShortcutBinding{"P", {"ctrl", "alt"}}; },
         [](json&) {},
         [&](const json& r) { EXPECT_EQ(r["openAppHotkey"], alt_p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json read = settings();
        ASSERT_TRUE(coord->preferences->update(c.meanwhile));
        json edited = read;
        c.edit(edited);
        const std::size_t events_before = prefs_event_count();
        ASSERT_EQ(call("set_settings", {{"prefs", edited}, {"base", read}}), ok("null"));
        c.expect(settings());
        c.expect(json::parse(file_text()));
        // The pages are told the record as it is stored, not the page's copy.
        ASSERT_TRUE(eventually([&] { return prefs_event_count() == events_before + 1; }));
        std::lock_guard lock(mutex);
        c.expect(json::parse(prefs_events.back()));
    }

    // The edit is checked against the record as it is now: a chord stored since that the page's change would
    // take twice is refused, and nothing is stored.
    const json read = settings();
    ASSERT_TRUE(coord->preferences->update([](prefs::Preferences& p) { p.dictationHotkey = {"F8", {}}; }));
    const json before = settings();
    json edited = read;
    edited["openAppHotkey"] = f8;
    EXPECT_EQ(call("set_settings", {{"prefs", edited}, {"base", read}}),
              rejected("打开应用快捷键不能和听写快捷键相同"));
    EXPECT_EQ(settings(), before);
}

TEST_F(SettingsCommandsTest, OnlyTheSwitchOrPortRestartsThePhoneServer) {
    nlohmann::json record = settings();
    record["remoteInputPin"] = "1234";
    ASSERT_EQ(call("set_settings", {{"prefs", record}}), ok("null"));
    EXPECT_EQ(remote_restarts.load(), 0);
    record["remoteInputPort"] = 9443;
    ASSERT_EQ(call("set_settings", {{"prefs", record}}), ok("null"));
    EXPECT_EQ(remote_restarts.load(), 1);
    record["remoteInputEnabled"] = true;
    ASSERT_EQ(call("set_settings", {{"prefs", record}}), ok("null"));
    EXPECT_EQ(remote_restarts.load(), 2);
}

TEST_F(SettingsCommandsTest, WhatTheLoadChangedIsToldUntilDismissed) {
    EXPECT_EQ(call("get_settings_notices", nlohmann::json::object()), ok("[]"));
    prefs::MigrationFlags changes;
    changes.hotkey = true;
    changes.dictation_before = prefs::ShortcutBinding{"RightControl", {}};
    changes.clipboard_reply = true;
    changes.clipboard_reply_before = prefs::ShortcutBinding{"V", {"ctrl"}};
    coord->preferences->set_load_changes(changes);
    const auto told = nlohmann::json::parse(call("get_settings_notices", nlohmann::json::object()).text);
    EXPECT_EQ(told, nlohmann::json::parse(R"([
        {"kind":"holdHotkeyReset","before":{"primary":"RightControl","modifiers":[]}},
        {"kind":"clipboardReplyHotkeyReset","before":{"primary":"V","modifiers":["ctrl"]}}])"));
    EXPECT_EQ(call("dismiss_settings_notices", nlohmann::json::object()), ok("null"));
    EXPECT_EQ(call("get_settings_notices", nlohmann::json::object()), ok("[]"));
}

// A notice outlives a start that showed no page: it is kept beside the settings until it is dismissed.
TEST_F(SettingsCommandsTest, WhatTheLoadChangedIsKeptAcrossStartsUntilDismissed) {
    const fs::path file = settings_notices_file(*coord->preferences);
    EXPECT_EQ(file.parent_path(), prefs_file().parent_path());
    keep_settings_notices(*coord->preferences);
    EXPECT_FALSE(fs::exists(file)) << "nothing to tell, nothing kept";

    prefs::MigrationFlags changes;
    changes.hotkey = true;
    changes.dictation_before = prefs::ShortcutBinding{"RightControl", {}};
    coord->preferences->set_load_changes(changes);
    keep_settings_notices(*coord->preferences);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(file_text().find("holdHotkeyReset"), std::string::npos) << "the settings record holds no notice";

    // The next start's load changed nothing, or another chord: the kept notice joins what it changed.
    coord->preferences->clear_load_changes();
    keep_settings_notices(*coord->preferences);
    const auto told = nlohmann::json::parse(call("get_settings_notices", nlohmann::json::object()).text);
    EXPECT_EQ(told, nlohmann::json::parse(R"([{"kind":"holdHotkeyReset","before":{"primary":"RightControl","modifiers":[]}}])"));
    prefs::MigrationFlags clash;
    clash.clipboard_reply = true;
    clash.clipboard_reply_before = prefs::ShortcutBinding{"V", {"ctrl"}};
    coord->preferences->set_load_changes(clash);
    keep_settings_notices(*coord->preferences);
    EXPECT_EQ(nlohmann::json::parse(call("get_settings_notices", nlohmann::json::object()).text).size(), 2u);

    EXPECT_EQ(call("dismiss_settings_notices", nlohmann::json::object()), ok("null"));
    EXPECT_FALSE(fs::exists(file));
    coord->preferences->clear_load_changes();
    keep_settings_notices(*coord->preferences);
    EXPECT_EQ(call("get_settings_notices", nlohmann::json::object()), ok("[]"));

    // A file that cannot be read is kept aside, never taken for notices nor overwritten.
    { std::ofstream(file) << "{not json"; }
    keep_settings_notices(*coord->preferences);
    EXPECT_EQ(call("get_settings_notices", nlohmann::json::object()), ok("[]"));
    EXPECT_FALSE(fs::exists(file));
    bool aside = false;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        aside = aside || entry.path().filename().string().starts_with("settings-notices.json.bad-");
    EXPECT_TRUE(aside);
}

TEST_F(SettingsCommandsTest, TheUpdateChannel) {
    EXPECT_EQ(call("get_update_channel", nlohmann::json::object()), ok("\"stable\""));
    EXPECT_EQ(call("set_update_channel", {{"channel", "stable"}}), ok("null"));
    EXPECT_EQ(prefs_event_count(), 0u);
    EXPECT_FALSE(call("set_update_channel", {{"channel", "nightly"}}).ok);
    EXPECT_EQ(call("set_update_channel", {{"channel", "beta"}}), ok("null"));
    EXPECT_EQ(call("get_update_channel", nlohmann::json::object()), ok("\"beta\""));
    EXPECT_EQ(nlohmann::json::parse(file_text())["updateChannel"], "beta");
    EXPECT_TRUE(eventually([&] { return prefs_event_count() == 1; }));
    EXPECT_EQ(call("fetch_latest_beta_release", nlohmann::json::object()), ok("null"));
}

TEST_F(SettingsCommandsTest, RacingOneKeySettersKeepBothChanges) {
    constexpr int kRounds = 40;
    std::thread channel([&] {
        for (int i = 0; i < kRounds; ++i)
            call("set_update_channel", {{"channel", i % 2 ? "beta" : "stable"}});
    });
    std::thread source([&] {
        for (int i = 0; i < kRounds; ++i)
            call("foundry_local_asr_set_runtime_source", {{"source", i % 2 ? "nuget" : "ort-nightly"}});
    });
    channel.join();
    source.join();
    const auto on_disk = nlohmann::json::parse(file_text());
    EXPECT_EQ(on_disk["updateChannel"], "beta");
    EXPECT_EQ(on_disk["foundryLocalRuntimeSource"], "nuget");
}

TEST_F(SettingsCommandsTest, CheckThenInstallByRid) {
    const fs::path keys = dir.path() / "keys";
    fs::create_directories(keys);
    const std::string artifact = "#!/bin/sh\necho new quillmate\n";
    testsupport::MinisignSigner signer(keys);
    const std::string signature = signer.sign(artifact);
    std::string manifest;
    testsupport::FakeHttpsServer feed([&](const std::string& target) {
        testsupport::HttpsReply r;
        if (target == "/artifact") {
            r.body = artifact;
        } else {
            r.body = manifest;
        }
        return r;
    });
    manifest = nlohmann::json{{"version", "0.0.0"},
                              {"platforms",
                               {{"linux-x86_64",
                                 {{"url", "https://" + feed.host_port() + "/artifact"},
                                  {"signature", signature}}}}}}
                   .dump();
    updater.host = feed.host_port();
    updater.public_key = signer.public_key_b64;
    updater.ca_file = std::getenv("SSL_CERT_FILE");
    updater.target = dir.path() / "program";
    std::ofstream(updater.target) << "old";
    // What a killed download left beside the program; the next check removes it.
    const fs::path left_behind = dir.path() / "program.update-0b8c2f1e-3d4a-4b5c-8d6e-7f8091a2b3c4.part";
    std::ofstream(left_behind) << "half an artifact";
    std::vector<std::string> progress;
    app->app.listen("updater:progress", [&](const std::string&, const std::string& payload) {
        std::lock_guard lock(mutex);
        progress.push_back(payload);
    });

    EXPECT_EQ(call("app_check_update_with_channel", {{"timeoutMs", 5000}, {"channel", nullptr}}), ok("null"));
    EXPECT_EQ(feed.targets().back(), "/updates/ferncast/latest-linux-x86_64.json");
    EXPECT_FALSE(fs::exists(left_behind));
    EXPECT_FALSE(call("app_check_update_with_channel", {{"timeoutMs", -1}}).ok);
    EXPECT_FALSE(call("app_check_update_with_channel", {{"channel", "nightly"}}).ok);

    auto j = nlohmann::json::parse(manifest);
    j["version"] = "0.1.0";
    manifest = j.dump();
    auto found = call("app_check_update_with_channel", {{"channel", "beta"}});
    ASSERT_TRUE(found.ok) << found.text;
    EXPECT_EQ(feed.targets().back(), "/updates/ferncast/latest-linux-x86_64-beta.json");
    EXPECT_TRUE(found.text.starts_with(R"({"rid":)")) << found.text;
    auto result = nlohmann::ordered_json::parse(found.text);
    std::vector<std::string> keys_in_order;
    for (auto& [k, v] : result.items()) keys_in_order.push_back(k);
    EXPECT_EQ(keys_in_order, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body", "rawJson"}));
    EXPECT_EQ(result["currentVersion"], "0.0.0");
    EXPECT_EQ(result["version"], "0.1.0");
    EXPECT_TRUE(result["date"].is_null());
    EXPECT_EQ(result["rawJson"], nlohmann::ordered_json::parse(manifest));

    framework::UpdaterPlugin plugin(framework::UpdaterConfig{});
    attach_updater_operations(plugin, updates, [this](const framework::AppHandle&) { return updater; });
    auto install = [&](nlohmann::json args, std::string window) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        EXPECT_TRUE(plugin.run_operation(app->app, window, "download_and_install", std::move(args),
                                         [promise](bool ok, std::string text) { promise->set_value({ok, text}); }));
        return future.wait_for(20s) == std::future_status::ready ? future.get() : rejected("<no answer>");
    };
    const std::uint32_t rid = result["rid"];
    EXPECT_EQ(install({{"rid", rid}}, "capsule"), rejected("update not found: rid " + std::to_string(rid)));
    EXPECT_FALSE(install(nlohmann::json::object(), "main").ok);
    EXPECT_EQ(install({{"rid", rid}}, "main"), ok("null"));
    EXPECT_EQ(testsupport::read_bytes(updater.target), artifact);
    // The page is told how far the download is: the bytes so far and the size the server named.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(nlohmann::json::parse(progress.back()),
              (nlohmann::json{{"rid", rid}, {"downloaded", artifact.size()}, {"total", artifact.size()}}));
}

// The page's download-and-install against a feed that sends half the artifact and then nothing: the call is
// answered with the Chinese failure after the stall limit, and a cancel of the updates' downloads (the program's
// end) answers a running one at once; nothing is left beside the program.
TEST_F(SettingsCommandsTest, AStalledUpdateDownloadIsAnsweredAndLeavesNothing) {
    const std::string artifact(2 << 20, 'n');
    std::atomic<bool> done_serving{false};
    std::atomic<int> halves{0};
    testsupport::ScriptedHttpServer feed([&](const testsupport::RecordedRequest&, testsupport::ScriptedConnection& c) {
        if (!c.head(200, "application/octet-stream", "Content-Length: " + std::to_string(artifact.size()) + "\r\n"))
            return;
        if (!c.write(std::string_view(artifact).substr(0, artifact.size() / 2))) return;
        ++halves;
        for (int i = 0; i < 1200 && !done_serving && c.pause(std::chrono::milliseconds(50)); ++i) {  // a minute
        }
    });
    const fs::path folder = dir.path() / "bin";
    fs::create_directories(folder);
    updater.target = folder / "program";
    updater.public_key = signing_key();
    std::ofstream(updater.target) << "old";
    framework::UpdaterPlugin plugin(framework::UpdaterConfig{});
    attach_updater_operations(plugin, updates, [this](const framework::AppHandle&) { return updater; });
    auto start_install = [&] {
        updater::FoundUpdate update;
        update.version = "0.1.0";
        update.url = feed.base() + "/artifact";
        const std::uint32_t rid = updates->add("main", update);
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        EXPECT_TRUE(plugin.run_operation(app->app, "main", "download_and_install", {{"rid", rid}},
                                         [promise](bool ok, std::string text) { promise->set_value({ok, text}); }));
        return future;
    };
    auto answer_within = [](std::future<Answer>& f, std::chrono::seconds limit) {
        return f.wait_for(limit) == std::future_status::ready ? f.get() : rejected("<no answer>");
    };
    auto left_in_folder = [&] { return std::distance(fs::directory_iterator(folder), fs::directory_iterator()); };

    updater.download_stall_limit = std::chrono::seconds(2);
    auto stalled = start_install();
    EXPECT_EQ(answer_within(stalled, std::chrono::seconds(60)),
              rejected("下载更新失败：更新服务器很久没有发来数据，下载已停止，请检查网络后再试。"));
    EXPECT_EQ(left_in_folder(), 1);

    updater.download_stall_limit = std::chrono::seconds(60);
    auto cancelled = start_install();
    ASSERT_TRUE(eventually([&] { return halves == 2; }, std::chrono::seconds(10)));
    updates->close_downloads();
    EXPECT_EQ(answer_within(cancelled, std::chrono::seconds(30)), rejected("下载更新已取消。"));
    EXPECT_EQ(left_in_folder(), 1);
    EXPECT_EQ(testsupport::read_bytes(updater.target), "old");
    done_serving = true;
}

// The update downloads against a feed that sends 20 bytes a second of a 2 MB artifact: above the stall floor, far
// too slow to finish.
class UpdateDownloadTest : public SettingsCommandsTest {
protected:
    testsupport::TricklingFeed feed{2 << 20, 20};
    framework::UpdaterPlugin plugin{framework::UpdaterConfig{}};
    fs::path folder;
    std::mutex progress_mutex;
    std::vector<nlohmann::json> progress;
    std::atomic<bool> settings_throw{false};

    void SetUp() override {
        SettingsCommandsTest::SetUp();
        folder = dir.path() / "bin";
        fs::create_directories(folder);
        updater.target = folder / "program";
        updater.public_key = signing_key();
        std::ofstream(updater.target) << "old";
        attach_updater_operations(plugin, updates, [this](const framework::AppHandle&) {
            if (settings_throw) throw std::runtime_error("the settings cannot be read");
            return updater;
        });
        app->app.listen("updater:progress", [this](const std::string&, const std::string& payload) {
            std::lock_guard lock(progress_mutex);
            progress.push_back(nlohmann::json::parse(payload));
        });
    }
    std::uint32_t found(const std::string& url, const std::string& window = "main") {
        updater::FoundUpdate update;
        update.version = "0.1.0";
        update.url = url;
        return updates->add(window, update);
    }
    std::future<Answer> install(std::uint32_t rid, const std::string& window = "main") {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        EXPECT_TRUE(plugin.run_operation(app->app, window, "download_and_install", {{"rid", rid}},
                                         [promise](bool ok, std::string text) { promise->set_value({ok, text}); }));
        return future;
    }
    static Answer within(std::future<Answer>& f, std::chrono::seconds limit) {
        return f.wait_for(limit) == std::future_status::ready ? f.get() : rejected("<no answer>");
    }
    std::uint64_t last_downloaded() {
        std::lock_guard lock(progress_mutex);
        return progress.empty() ? 0 : progress.back()["downloaded"].get<std::uint64_t>();
    }
    long files_in_folder() const { return std::distance(fs::directory_iterator(folder), fs::directory_iterator()); }
};

// The user's cancel ends a download that trickles at once: the call is answered with the cancel's sentence and
// the download's file is gone when the cancel is answered.
TEST_F(UpdateDownloadTest, TheCancelCommandEndsTheDownloadAndRemovesItsFile) {
    auto running = install(found(feed.url()));
    ASSERT_TRUE(eventually([&] { return last_downloaded() >= 20; }, 10s));
    EXPECT_EQ(files_in_folder(), 2) << "the program and the download's file";
    // Answered long before the trickle could end (in hours) or the stall limit (a minute) could stop it.
    EXPECT_EQ(call("cancel_update_download", nlohmann::json::object()), ok("null"));
    EXPECT_EQ(files_in_folder(), 1) << "the download's file is removed";
    EXPECT_EQ(within(running, 30s), rejected("下载更新已取消。"));
    EXPECT_EQ(testsupport::read_bytes(updater.target), "old");
    EXPECT_EQ(call("cancel_update_download", nlohmann::json::object()), ok("null")) << "nothing to cancel";
}

// The slow-download rule (its window shortened for the test) ends the 20 B/s download with its sentence.
TEST_F(UpdateDownloadTest, ADownloadTooSlowToFinishIsAnsweredWithItsSentence) {
    updater.download_slow_window = 2s;
    auto running = install(found(feed.url()));
    EXPECT_EQ(within(running, 60s),
              rejected("下载更新失败：网速太慢，照这个速度很久也下载不完，下载已停止，请换个网络或稍后再试。"));
    EXPECT_EQ(files_in_folder(), 1);
}

// Twenty calls at once: one download runs (the same update's calls join it and get its answer, another update's is
// refused), and the dictation's commands still answer at once meanwhile.
TEST_F(UpdateDownloadTest, OneDownloadAtATimeAndTheDictationStillAnswers) {
    add_dictation_commands(table);
    const std::uint32_t rid = found(feed.url());
    std::vector<std::future<Answer>> calls;
    for (int i = 0; i < 20; ++i) calls.push_back(install(rid));
    ASSERT_TRUE(eventually([&] { return feed.requests() >= 1; }, 10s));
    const std::uint32_t other = found(feed.url());
    auto refused = install(other);
    EXPECT_EQ(within(refused, 30s), rejected("另一个更新正在下载，请等它结束后再试。"));
    for (const char* command : {"start_dictation", "stop_dictation"}) {
        auto answer = call_later(command, nlohmann::json::object());
        EXPECT_EQ(answer.wait_for(30s), std::future_status::ready) << command << " waits behind the downloads";
    }
    EXPECT_EQ(feed.requests(), 1u) << "one download at a time";
    EXPECT_EQ(call("cancel_update_download", nlohmann::json::object()), ok("null"));
    for (auto& answer : calls) EXPECT_EQ(within(answer, 30s), rejected("下载更新已取消。"));
    EXPECT_EQ(feed.requests(), 1u);
    EXPECT_EQ(files_in_folder(), 1);
}

// A report that follows the last one sent within a tenth of a second is not lost: it is sent when its tenth of a
// second is up, although nothing more arrives.
TEST_F(UpdateDownloadTest, AProgressReportHeldBackIsSentWhenItsTimeIsUp) {
    std::atomic<bool> released{false};
    testsupport::ScriptedHttpServer two_pieces([&](const testsupport::RecordedRequest&,
                                                   testsupport::ScriptedConnection& c) {
        if (!c.head(200, "application/octet-stream", "Content-Length: 1000000\r\n")) return;
        if (!c.write(std::string(1000, 'a'))) return;
        // The second piece right after the page was told of the first, then nothing.
        for (int i = 0; i < 10000 && !released && last_downloaded() < 1000; ++i) c.pause(1ms);
        if (!c.write(std::string(500, 'b'))) return;
        // Then the transfer is held open until the test has its answer and cancels: the download's end (which
        // sends what is held) never comes before the report it waits for.
        while (!released && !c.peer_closed() && c.pause(10ms)) {
        }
    });
    auto running = install(found(two_pieces.base() + "/artifact"));
    EXPECT_TRUE(eventually([&] { return last_downloaded() == 1500; }, 30s)) << last_downloaded();
    EXPECT_EQ(call("cancel_update_download", nlohmann::json::object()), ok("null"));
    EXPECT_EQ(within(running, 30s), rejected("下载更新已取消。"));
    released = true;
}

// A download task that throws gives its turn back with a sentence: the next update is not refused as busy, and a
// download after it runs.
TEST_F(UpdateDownloadTest, ADownloadThatThrowsGivesItsTurnBack) {
    settings_throw = true;
    for (int round = 0; round < 2; ++round) {
        auto failed = install(found(feed.url()));
        EXPECT_EQ(within(failed, 30s), rejected("下载更新意外中断了，请再试一次。")) << "round " << round;
    }
    settings_throw = false;
    auto running = install(found(feed.url()));
    ASSERT_TRUE(eventually([&] { return last_downloaded() >= 20; }, 10s));
    EXPECT_EQ(call("cancel_update_download", nlohmann::json::object()), ok("null"));
    EXPECT_EQ(within(running, 30s), rejected("下载更新已取消。"));
}

// A build without an update key says so before anything is downloaded.
TEST_F(UpdateDownloadTest, WithoutAKeyTheBuildSaysItCannotInstallUpdates) {
    updater.public_key.clear();
    auto running = install(found(feed.url()));
    EXPECT_EQ(within(running, 30s),
              rejected("这个版本的程序不能自动安装更新（没有用来核对更新的密钥），请到官网下载新版本安装。"));
    EXPECT_EQ(feed.requests(), 0u);
}

}  // namespace
}  // namespace qm::commands::testing
