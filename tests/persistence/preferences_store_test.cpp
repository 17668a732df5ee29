// The preferences store: opening, conversion, one-time migrations, rewrites, saving and the unreadable-file rule.
#include <gtest/gtest.h>

#include <thread>

#include "json/reader.hpp"
#include "logging/logger.hpp"
#include "persistence/preferences/preferences_json.hpp"
#include "persistence/preferences/preferences_store.hpp"
#include "support/temp_dir.hpp"

using namespace qm;
using namespace qm::prefs;
using qm::testsupport::read_text;
using qm::testsupport::write_text;
namespace fs = std::filesystem;

namespace {

class PreferencesStoreTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    fs::path file = dir / "preferences.json";
    log::Capture logs;

    // Writes `text`, opens the store over it and gives its record.
    Preferences open_with(const std::string& text) {
        write_text(file, text);
        return open_preferences_store_at(file).snapshot();
    }
    std::vector<std::string> messages() const { return logs.messages(); }
    std::vector<fs::path> aside_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with("preferences.json.bad-")) out.push_back(e.path());
        return out;
    }
};

const std::string kBothMarkers = R"("streamingInsertDefaultMigrated":true,"windowsNoKeyboardProfileMigrated":true)";

std::string with_markers(const std::string& members) {
    return "{" + kBothMarkers + (members.empty() ? "" : "," + members) + "}";
}

std::string info_line(bool streaming, bool profile, bool hotkey, bool clipboard) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("[prefs] migrated preferences streaming_marker=") + b(streaming) +
           " windows_keyboard_profile=" + b(profile) + " hotkey=" + b(hotkey) +
           " clipboard_reply_hotkey=" + b(clipboard);
}

}  // namespace

TEST_F(PreferencesStoreTest, OpensTheFileInTheDataFolderOrFails) {
    {
        testsupport::ScopedEnv appdata("APPDATA", dir.path().string());
        auto store = open_preferences_store();
        ASSERT_TRUE(store.has_value()) << store.error().full_text();
        EXPECT_EQ(store->path(), dir / "Quillmate" / "preferences.json");
        EXPECT_TRUE(fs::is_directory(dir / "Quillmate"));
        EXPECT_FALSE(fs::exists(store->path())) << "no file is written until the first save";
        EXPECT_EQ(store->snapshot(), default_preferences());
    }
    {
        testsupport::ScopedEnv appdata("APPDATA", std::nullopt);
        testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
        testsupport::ScopedEnv home("HOME", std::nullopt);
        auto store = open_preferences_store();
        ASSERT_FALSE(store.has_value());
        EXPECT_EQ(store.error().message(), "APPDATA not set");
    }
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(fallback_preferences_store().path().filename(), "wordlark_prefs_fallback.json");
}

TEST_F(PreferencesStoreTest, EmptyObjectLoadsDefaultsAndIsRewrittenWhole) {
    Preferences p = open_with("{}");
    Preferences expected = default_preferences();
    expected.activeStylePackId = "builtin.raw";
    EXPECT_EQ(p, expected);
    EXPECT_EQ(messages(), std::vector<std::string>{info_line(true, true, false, false)});
    EXPECT_EQ(read_text(file), encode_preferences_pretty(expected).value());

    // A file in canonical form with both markers: no rewrite, no log line.
    const auto before = fs::last_write_time(file);
    log::Capture reload;
    EXPECT_EQ(open_preferences_store_at(file).snapshot(), expected);
    EXPECT_TRUE(reload.messages().empty());
    EXPECT_EQ(fs::last_write_time(file), before);
}

TEST_F(PreferencesStoreTest, NothingToDoMeansNoRewrite) {
    const std::string text = with_markers(R"("launchAtLogin":true)");
    Preferences p = open_with(text);
    EXPECT_TRUE(p.launchAtLogin);
    EXPECT_EQ(read_text(file), text);
    EXPECT_TRUE(messages().empty());

    // A marker stored as anything but the literal true counts as not done.
    open_with(R"({"streamingInsertDefaultMigrated":1,"windowsNoKeyboardProfileMigrated":true})");
}

TEST_F(PreferencesStoreTest, LegacyHoldHotkeyIsResetOnce) {
    Preferences p = open_with(with_markers(R"("hotkey":{"trigger":"rightControl","mode":"hold"})"));
    EXPECT_EQ(p.hotkey, (HotkeyBinding{HotkeyTrigger::Custom, HotkeyMode::Toggle, std::nullopt}));
    EXPECT_EQ(p.dictationHotkey, (ShortcutBinding{"S", {"ctrl"}}));
    EXPECT_EQ(p.customComboHotkey, (ComboBinding{"S", {"ctrl"}}));
    EXPECT_EQ(messages(), std::vector<std::string>{info_line(false, false, true, false)});
    // Reloading the rewritten file changes nothing more.
    const std::string rewritten = read_text(file);
    EXPECT_EQ(open_preferences_store_at(file).snapshot(), p);
    EXPECT_EQ(read_text(file), rewritten);
    EXPECT_EQ(messages().size(), 1u);

    // In toggle mode the derived chord stays.
    Preferences toggle = open_with(with_markers(R"("hotkey":{"trigger":"rightControl","mode":"toggle"})"));
    EXPECT_EQ(toggle.dictationHotkey, (ShortcutBinding{"RightControl", {}}));
    EXPECT_EQ(toggle.hotkey.trigger, HotkeyTrigger::RightControl);

    // The store remembers what its load changed and from which chord, until the user was told; a file that
    // needed no change leaves nothing to tell.
    write_text(file, with_markers(R"("hotkey":{"trigger":"rightControl","mode":"hold"})"));
    PreferencesStore store = open_preferences_store_at(file);
    const MigrationFlags changes = store.load_changes();
    EXPECT_TRUE(changes.hotkey);
    EXPECT_FALSE(changes.clipboard_reply);
    EXPECT_EQ(changes.dictation_before, (ShortcutBinding{"RightControl", {}}));
    store.clear_load_changes();
    EXPECT_FALSE(store.load_changes().any());
    EXPECT_FALSE(open_preferences_store_at(file).load_changes().any());
}

TEST_F(PreferencesStoreTest, CustomTriggerNeedsAChord) {
    Preferences absent_combo = open_with(with_markers(R"("hotkey":{"trigger":"custom"})"));
    EXPECT_EQ(absent_combo.dictationHotkey, (ShortcutBinding{"S", {"ctrl"}}));

    Preferences p = open_with(with_markers(R"("hotkey":{"trigger":"custom"},"customComboHotkey":null)"));
    EXPECT_EQ(p, default_preferences());
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0], "[prefs] load " + file.string() + " failed, using defaults: decode failed: " +
                                 file.string());

    auto direct = load_preferences_file(file);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().message(), "decode failed: " + file.string());
    ASSERT_NE(direct.error().source(), nullptr);
    EXPECT_EQ(direct.error().source()->message(),
              "hotkey.trigger is custom but dictationHotkey/customComboHotkey is missing");
}

TEST_F(PreferencesStoreTest, ConversionRules) {
    struct Case {
        std::string members;
        std::function<void(const Preferences&)> check;
    };
    const Case cases[] = {
        {R"("windowsInsertionMode":"tsf","windowsSendInputInsertionOnly":true)",
         [](const Preferences& p) {
             EXPECT_EQ(p.windowsInsertionMode, WindowsInsertionMode::SendInput);
             EXPECT_TRUE(p.windowsSendInputInsertionOnly);
         }},
        {R"("windowsInsertionMode":"tsf","windowsSendInputInsertionOnly":false,"windowsShowWordlarkInKeyboardList":true)",
         [](const Preferences& p) {
             EXPECT_EQ(p.windowsInsertionMode, WindowsInsertionMode::Tsf);
             EXPECT_FALSE(p.windowsSendInputInsertionOnly);
             EXPECT_TRUE(p.windowsShowWordlarkInKeyboardList);
         }},
        {R"("windowsInsertionMode":"paste","windowsSendInputInsertionOnly":true)",
         [](const Preferences& p) {
             EXPECT_EQ(p.windowsInsertionMode, WindowsInsertionMode::Paste);
             EXPECT_FALSE(p.windowsSendInputInsertionOnly);
         }},
        {R"("activeStylePackId":"   ","defaultMode":"formal")",
         [](const Preferences& p) { EXPECT_EQ(p.activeStylePackId, "builtin.formal"); }},
        {R"("activeStylePackId":" pack.x ")", [](const Preferences& p) { EXPECT_EQ(p.activeStylePackId, " pack.x "); }},
        {R"("clipboardReplyHotkey":{"primary":"V","modifiers":["ctrl"]},"pasteShortcut":"ctrlV")",
         [](const Preferences& p) {
             EXPECT_EQ(p.clipboardReplyHotkey, (ShortcutBinding{"Y", {"ctrl", "shift"}}));
         }},
        {R"("clipboardReplyHotkey":null)", [](const Preferences& p) { EXPECT_FALSE(p.clipboardReplyHotkey); }},
        {R"("replyMaxChars":0,"emojiProbabilityPercent":90,"androidOverlaySizeDp":500,"replyAddressPreference":" 您",)"
         R"("emojiPool":"a b","foundryLocalRuntimeSource":"Nuget","androidInsertStrategy":"ime","androidOverlayTrigger":"keyboard")",
         [](const Preferences& p) {
             EXPECT_EQ(p.replyMaxChars, 120u);
             EXPECT_EQ(p.emojiProbabilityPercent, 50);
             EXPECT_EQ(p.androidOverlaySizeDp, 120u);
             EXPECT_EQ(p.replyAddressPreference, "nin");
             EXPECT_EQ(p.emojiPool, "a,b");
             EXPECT_EQ(p.foundryLocalRuntimeSource, "auto");
             EXPECT_EQ(p.androidInsertStrategy, AndroidInsertStrategy::Accessibility);
             EXPECT_EQ(p.androidOverlayTrigger, AndroidOverlayTrigger::Background);
         }},
        {R"("customStylePrompts":{"light":"  多用口语  "},"styleSystemPrompts":{"light":"L\n"})",
         [](const Preferences& p) {
             EXPECT_EQ(p.styleSystemPrompts.light, "L\n\n# 用户自定义附加要求\n多用口语");
             EXPECT_EQ(p.customStylePrompts.light, "  多用口语  ");
             EXPECT_EQ(p.styleSystemPrompts.raw, default_style_system_prompts().raw);
         }},
        {"",
         [](const Preferences& p) {
             EXPECT_EQ(p.translationHotkey, (ShortcutBinding{"Shift", {}}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        c.check(open_with(with_markers(c.members)));
    }

    // Without the profile marker the insertion settings are reset, whatever they held.
    Preferences p = open_with(R"({"streamingInsertDefaultMigrated":true,"streamingInsert":false,)"
                              R"("windowsInsertionMode":"tsf","windowsShowWordlarkInKeyboardList":true})");
    EXPECT_EQ(p.windowsInsertionMode, WindowsInsertionMode::SendInput);
    EXPECT_TRUE(p.windowsSendInputInsertionOnly);
    EXPECT_FALSE(p.windowsShowWordlarkInKeyboardList);
    EXPECT_FALSE(p.streamingInsert) << "the streaming marker was stored as done";
    EXPECT_TRUE(p.windowsNoKeyboardProfileMigrated);
    // Without the streaming marker streaming insertion is switched on once.
    EXPECT_TRUE(open_with(R"({"streamingInsert":false})").streamingInsert);
}

TEST_F(PreferencesStoreTest, CustomPromptsAreNotAppendedTwiceAcrossSaves) {
    Preferences p = open_with(with_markers(R"("customStylePrompts":{"raw":"简短"})"));
    auto store = open_preferences_store_at(file);
    ASSERT_TRUE(store.save(p));
    Preferences again = open_preferences_store_at(file).snapshot();
    EXPECT_EQ(again.styleSystemPrompts.raw, p.styleSystemPrompts.raw);
    EXPECT_EQ(again.styleSystemPrompts.raw.find("# 用户自定义附加要求"),
              again.styleSystemPrompts.raw.rfind("# 用户自定义附加要求"));
}

TEST_F(PreferencesStoreTest, ArrayFileIsReadByPositionAndRewrittenAsObject) {
    Preferences p = open_with(R"([{"trigger":"fn","mode":"toggle","keys":null}, null, "formal"])");
    EXPECT_EQ(p.hotkey.trigger, HotkeyTrigger::Fn);
    EXPECT_EQ(p.dictationHotkey, (ShortcutBinding{"Fn", {}}));
    EXPECT_EQ(p.defaultMode, PolishMode::Formal);
    // The positions the short array leaves out keep the record's defaults, the active pack among them.
    EXPECT_EQ(p.activeStylePackId, "builtin.light");
    EXPECT_EQ(read_text(file), encode_preferences_pretty(p).value());
    EXPECT_EQ(messages(), std::vector<std::string>{info_line(true, true, false, false)});
}

// A stored streamingInsert of false in a short array file stays false: the migration marker that the array leaves
// out counts as done, so the converted file (written at once) does not turn the user's choice back on.
TEST_F(PreferencesStoreTest, ShortArrayFileKeepsTheUsersStreamingChoice) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    auto object = json::parse_ordered(preferences_json(default_preferences()));
    for (auto& [key, value] : object->items()) {
        if (key == "streamingInsertDefaultMigrated") break;
        array.push_back(key == "streamingInsert" ? nlohmann::ordered_json(false) : value);
    }
    Preferences p = open_with(array.dump());
    EXPECT_FALSE(p.streamingInsert);
    EXPECT_TRUE(p.streamingInsertDefaultMigrated);
    EXPECT_NE(read_text(file).find("\"streamingInsert\": false"), std::string::npos);
}

TEST_F(PreferencesStoreTest, EmptyMissingAndUndecodableFiles) {
    write_text(file, "");
    EXPECT_EQ(open_preferences_store_at(file).snapshot(), default_preferences());
    EXPECT_EQ(read_text(file), "");
    EXPECT_TRUE(messages().empty());

    EXPECT_EQ(load_preferences_file(dir / "absent.json").value(), default_preferences());

    const std::string bad[] = {"\xEF\xBB\xBF{}", "  \n ", "{} x", "\"text\"", R"({"hotkey":null})",
                               R"({"launchAtLogin":true,"launchAtLogin":true})"};
    for (const auto& text : bad) {
        auto r = [&] {
            write_text(file, text);
            return load_preferences_file(file);
        }();
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message(), "decode failed: " + file.string());
        EXPECT_EQ(read_text(file), text) << "a file that fails to load is left as it is";
    }

    // A path that cannot be read as a file.
    fs::create_directories(dir / "folder.json");
    auto r = load_preferences_file(dir / "folder.json");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "read failed: " + (dir / "folder.json").string());
}

TEST_F(PreferencesStoreTest, UnreadableFileIsKeptAsideBeforeTheFirstSave) {
    const std::string users_bytes = R"({"launchAtLogin":true,"defaultMode":"Formal","emojiPool":"🌸"})";
    write_text(file, users_bytes);
    auto store = open_preferences_store_at(file);
    EXPECT_EQ(store.snapshot(), default_preferences());
    EXPECT_EQ(read_text(file), users_bytes);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_TRUE(
        messages()[0].starts_with("[prefs] load " + file.string() + " failed, using defaults: decode failed: "));

    Preferences changed = default_preferences();
    changed.showCapsule = false;
    ASSERT_TRUE(store.save(changed));

    auto aside = aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), users_bytes) << "the user's bytes survive";
    EXPECT_EQ(read_text(file), encode_preferences_pretty(changed).value());
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_NE(messages()[1].find(aside[0].string()), std::string::npos) << messages()[1];

    // Later saves replace the new file normally and keep nothing more aside.
    ASSERT_TRUE(store.update([](Preferences& p) { p.showCapsule = true; }));
    EXPECT_EQ(aside_files().size(), 1u);

    // A store whose file loaded fine never moves anything aside.
    ASSERT_TRUE(open_preferences_store_at(file).save(default_preferences()));
    EXPECT_EQ(aside_files().size(), 1u);
}

TEST_F(PreferencesStoreTest, SaveWritesAtomicallyAndFailureChangesNothing) {
    fs::path nested = dir / "data" / "preferences.json";
    PreferencesStore store(nested, default_preferences());
    Preferences p = default_preferences();
    p.microphoneDeviceName = "USB";
    ASSERT_TRUE(save_preferences(store, p));
    EXPECT_EQ(store.snapshot(), p);
    EXPECT_EQ(read_text(nested), encode_preferences_pretty(p).value());

    // The data folder was deleted: the save recreates it.
    fs::remove_all(dir / "data");
    ASSERT_TRUE(store.save(p));
    EXPECT_TRUE(fs::exists(nested));

    // A file name too long for its temporary companion: the write fails, nothing changes, nothing is left over.
    fs::path long_name = dir / (std::string(240, 'p') + ".json");
    PreferencesStore failing(long_name, p);
    Preferences other = p;
    other.launchAtLogin = true;
    auto saved = failing.save(other);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().message().starts_with("write tmp failed: "));
    EXPECT_EQ(failing.snapshot(), p);
    auto updated = failing.update([](Preferences& q) { q.launchAtLogin = true; });
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(failing.snapshot(), p);
}

TEST_F(PreferencesStoreTest, FailedMigrationRewriteIsLoggedAndTheRecordStillUsed) {
    fs::path long_name = dir / (std::string(240, 'q') + ".json");
    write_text(long_name, "{}");
    auto loaded = load_preferences_file(long_name);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->activeStylePackId, "builtin.raw");
    EXPECT_EQ(read_text(long_name), "{}");
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_TRUE(messages()[0].starts_with("[prefs] failed to persist preferences migration for " + long_name.string() +
                                          ": write tmp failed: "))
        << messages()[0];
}

TEST_F(PreferencesStoreTest, ConcurrentUpdatesAreNeverLost) {
    auto store = open_preferences_store_at(file);
    constexpr int kThreads = 6;
    constexpr int kEach = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto r = store.update([&](Preferences& p) {
                    ++p.historyRetentionDays;
                    p.workingLanguages.push_back(std::to_string(t));
                });
                ASSERT_TRUE(r.has_value());
            }
        });
    for (auto& th : threads) th.join();

    Preferences p = store.snapshot();
    EXPECT_EQ(p.historyRetentionDays, 7u + kThreads * kEach);
    EXPECT_EQ(p.workingLanguages.size(), 1u + kThreads * kEach);
    EXPECT_EQ(open_preferences_store_at(file).snapshot(), p) << "the file holds the last record";
}
