// The settings apply procedure over services that record every call and fail on demand.
#include <gtest/gtest.h>

#include <thread>

#include "persistence/preferences/bindings.hpp"
#include "persistence/preferences/preferences_store.hpp"
#include "settings/settings_apply.hpp"
#include "support/temp_dir.hpp"

namespace qm::settings {
namespace {

using prefs::Preferences;
using prefs::ShortcutBinding;

// Services over an in-memory record: each call is logged ("kb:show/mode", "asr:id", "save", "restart:n"), and a
// step fails with the queued text while one is queued for it.
struct FakeServices {
    Preferences current;
    std::vector<std::string> calls;
    std::vector<std::string> kb_failures, asr_failures, save_failures;
    // Another store that lands between the snapshot and the write (once each).
    std::vector<std::function<void(Preferences&)>> stores_in_between;

    static std::optional<std::string> pop(std::vector<std::string>& q) {
        if (q.empty()) return std::nullopt;
        std::string text = q.front();
        q.erase(q.begin());
        if (text.empty()) return std::nullopt;  // "" queues a success
        return text;
    }

    SettingsApplyServices services() {
        SettingsApplyServices p;
        p.snapshot = [this] { return current; };
        p.save = [this](Preferences next) -> TextStatus {
            calls.push_back("save");
            if (auto f = pop(save_failures)) return std::unexpected(*f);
            current = std::move(next);
            return {};
        };
        p.update = [this](const std::function<void(Preferences&)>& change) -> std::expected<Preferences, std::string> {
            calls.push_back("update");
            if (auto f = pop(save_failures)) return std::unexpected(*f);
            if (!stores_in_between.empty()) {
                stores_in_between.front()(current);
                stores_in_between.erase(stores_in_between.begin());
            }
            change(current);
            return current;
        };
        p.apply_keyboard_list = [this](bool show, prefs::WindowsInsertionMode mode) -> TextStatus {
            calls.push_back("kb:" + std::string(show ? "show" : "hide") + "/" + std::string(prefs::to_name(mode)));
            if (auto f = pop(kb_failures)) return std::unexpected(*f);
            return {};
        };
        p.sync_active_asr_provider = [this](const std::string& id) -> TextStatus {
            calls.push_back("asr:" + id);
            if (auto f = pop(asr_failures)) return std::unexpected(*f);
            return {};
        };
        p.restart_listener = [this](ListenerRestart r) {
            calls.push_back("restart:" + std::to_string(static_cast<int>(r)));
        };
        return p;
    }
};

ShortcutBinding chord(std::string primary, std::vector<std::string> modifiers = {}) {
    return {std::move(primary), std::move(modifiers)};
}

TEST(SettingsValidation, TheEighteenRowsInTheirOrder) {
    const std::vector<std::string> cs = {"ctrl", "shift"};
    struct Row {
        const char* expected;
        std::function<void(Preferences&)> change;
    };
    const std::vector<Row> rows = {
        {"Side-specific modifier shortcuts are only supported for dictation start/stop.",
         [](Preferences& p) { p.translationHotkey = chord("T", {"ctrl", " Alt-Right "}); }},
        {"QA 快捷键不能和听写快捷键相同", [](Preferences& p) { p.qaHotkey = chord("s", {"Control"}); }},
        {"翻译快捷键不能和 QA 快捷键相同", [](Preferences& p) { p.qaHotkey = chord("Shift"); }},
        {"切换风格快捷键不能和 QA 快捷键相同", [&](Preferences& p) { p.qaHotkey = chord("S", cs); }},
        {"打开应用快捷键不能和 QA 快捷键相同", [&](Preferences& p) { p.qaHotkey = chord("O", cs); }},
        {"翻译快捷键不能和听写快捷键相同", [](Preferences& p) { p.translationHotkey = chord("S", {"ctrl"}); }},
        {"切换风格快捷键不能和听写快捷键相同", [](Preferences& p) { p.switchStyleHotkey = chord("S", {"ctrl"}); }},
        {"切换风格快捷键不能和翻译快捷键相同", [](Preferences& p) { p.switchStyleHotkey = chord("Shift"); }},
        {"打开应用快捷键不能和听写快捷键相同", [](Preferences& p) { p.openAppHotkey = chord("S", {"ctrl"}); }},
        {"打开应用快捷键不能和翻译快捷键相同", [](Preferences& p) { p.openAppHotkey = chord("Shift"); }},
        {"打开应用快捷键不能和切换风格快捷键相同", [&](Preferences& p) { p.openAppHotkey = chord("S", cs); }},
        {"该快捷键需要使用组合键或非修饰主键", [](Preferences& p) { p.clipboardReplyHotkey = chord("SHIFT"); }},
        {"剪贴板聊天回复快捷键不能使用系统粘贴键，请改用 Cmd+Shift+Y",
         [](Preferences& p) { p.clipboardReplyHotkey = chord("V", {"ctrl"}); }},
        {"剪贴板聊天回复快捷键不能和听写快捷键相同", [](Preferences& p) { p.clipboardReplyHotkey = chord("S", {"ctrl"}); }},
        {"剪贴板聊天回复快捷键不能和翻译快捷键相同",
         [](Preferences& p) {
             p.translationHotkey = chord("T", {"ctrl", "alt"});
             p.clipboardReplyHotkey = chord("T", {"alt", "ctrl"});
         }},
        {"剪贴板聊天回复快捷键不能和 QA 快捷键相同", [&](Preferences& p) { p.clipboardReplyHotkey = chord(";", cs); }},
        {"剪贴板聊天回复快捷键不能和切换风格快捷键相同", [&](Preferences& p) { p.clipboardReplyHotkey = chord("S", cs); }},
        {"剪贴板聊天回复快捷键不能和打开应用快捷键相同", [&](Preferences& p) { p.clipboardReplyHotkey = chord("O", cs); }},
    };
    ASSERT_EQ(rows.size(), 18u);
    for (const auto& row : rows) {
        FakeServices fake;
        Preferences next;
        next.activeAsrProvider = "bailian";  // would reach the vault if validation let it through
        next.windowsShowWordlarkInKeyboardList = true;
        row.change(next);
        auto outcome = apply_settings_change(fake.services(), next);
        ASSERT_FALSE(outcome.has_value()) << row.expected;
        EXPECT_EQ(outcome.error(), row.expected);
        EXPECT_TRUE(fake.calls.empty()) << row.expected;  // nothing outside the records was touched
    }
}

TEST(SettingsValidation, AbsentHotkeysSkipTheirRowsAndEarlierRowsWin) {
    FakeServices fake;
    Preferences next;
    next.qaHotkey.reset();
    next.clipboardReplyHotkey.reset();
    next.switchStyleHotkey.reset();
    next.openAppHotkey.reset();
    EXPECT_TRUE(apply_settings_change(fake.services(), next).has_value());

    Preferences both;
    both.translationHotkey = chord("S", {"ctrl"});
    both.clipboardReplyHotkey = chord("Shift");
    EXPECT_EQ(apply_settings_change(fake.services(), both).error(), "翻译快捷键不能和听写快捷键相同");

    // A side-specific dictation chord is fine; the default reply chord passes every paste chord.
    for (auto paste :
         {prefs::PasteShortcut::CtrlV, prefs::PasteShortcut::CtrlShiftV, prefs::PasteShortcut::ShiftInsert}) {
        Preferences p;
        p.dictationHotkey = chord("D", {"ctrl-left"});
        p.pasteShortcut = paste;
        EXPECT_TRUE(apply_settings_change(fake.services(), p).has_value());
    }
    Preferences insert;
    insert.pasteShortcut = prefs::PasteShortcut::ShiftInsert;
    insert.clipboardReplyHotkey = chord("insert", {"Shift"});
    EXPECT_EQ(apply_settings_change(fake.services(), insert).error(),
              "剪贴板聊天回复快捷键不能使用系统粘贴键，请改用 Cmd+Shift+Y");
}

TEST(SettingsApply, AnUnchangedRecordIsWrittenOnceAndNothingElseHappens) {
    FakeServices fake;
    ASSERT_TRUE(apply_settings_change(fake.services(), fake.current).has_value());
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"save"}));
}

TEST(SettingsApply, TheCodingAgentIsStoredSwitchedOffAndTheTriggerFollowsTheChord) {
    FakeServices fake;
    Preferences next;
    next.codingAgentEnabled = true;
    next.codingAgentQuickHotkey = chord("Q", {"ctrl", "alt"});
    next.dictationHotkey = chord("RightAlt");
    ASSERT_TRUE(apply_settings_change(fake.services(), next).has_value());
    EXPECT_FALSE(fake.current.codingAgentEnabled);
    EXPECT_FALSE(fake.current.codingAgentVoiceHotkey || fake.current.codingAgentPanelHotkey ||
                 fake.current.codingAgentQuickHotkey);
    EXPECT_EQ(fake.current.hotkey.trigger, prefs::HotkeyTrigger::RightOption);
    EXPECT_FALSE(fake.current.customComboHotkey.has_value());
    // The dictation chord changed: its bridge and its registration, in that order, after the write.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"save", "restart:0", "restart:1"}));
}

TEST(SettingsApply, ListenersRestartForWhatChanged) {
    struct Case {
        const char* name;
        std::function<void(Preferences&)> change;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"mode only", [](Preferences& p) { p.hotkey.mode = prefs::HotkeyMode::Hold; }, {"save", "restart:0"}},
        {"modifier order", [](Preferences& p) { p.dictationHotkey.modifiers = {"Ctrl"}; },
         {"save", "restart:0", "restart:1"}},
        {"qa and reply", [](Preferences& p) {
             p.qaHotkey.reset();
             p.clipboardReplyHotkey = chord("R", {"ctrl", "shift"});
         },
         {"save", "restart:2", "restart:6"}},
        {"translation, style, open", [](Preferences& p) {
             p.translationHotkey = chord("T", {"alt"});
             p.switchStyleHotkey = chord("K", {"alt"});
             p.openAppHotkey = chord("J", {"alt"});
         },
         {"save", "restart:3", "restart:4", "restart:5"}},
        {"send-input flag only", [](Preferences& p) { p.windowsSendInputInsertionOnly = false; },
         {"kb:hide/sendInput", "save"}},
        {"provider", [](Preferences& p) { p.activeAsrProvider = "bailian"; }, {"asr:bailian", "save"}},
        {"coding-agent chords only", [](Preferences& p) { p.codingAgentPanelHotkey = chord("P", {"alt"}); }, {"save"}},
    };
    for (const auto& c : cases) {
        FakeServices fake;
        Preferences next = fake.current;
        c.change(next);
        ASSERT_TRUE(apply_settings_change(fake.services(), next).has_value()) << c.name;
        EXPECT_EQ(fake.calls, c.calls) << c.name;
    }
}

// A record that changes the keyboard list (shown, mode paste) and, when asked, the provider.
Preferences changing(bool provider) {
    Preferences p;
    p.windowsShowWordlarkInKeyboardList = true;
    p.windowsInsertionMode = prefs::WindowsInsertionMode::Paste;
    p.windowsSendInputInsertionOnly = false;
    p.translationHotkey = chord("T", {"alt"});
    if (provider) p.activeAsrProvider = "bailian";
    return p;
}

TEST(SettingsRollback, EachFailedStepUndoesTheEarlierOnes) {
    struct Case {
        const char* name;
        bool provider;
        std::vector<std::string> kb, asr, save;
        std::string error;
        std::vector<std::string> calls;
        bool stored;
    };
    const std::string old_kb = "kb:hide/sendInput", new_kb = "kb:show/paste";
    const std::vector<Case> cases = {
        {"keyboard list", true, {"E-kb"}, {}, {}, "E-kb", {new_kb}, false},
        {"provider, list restored", true, {}, {"E-asr"}, {}, "E-asr", {new_kb, "asr:bailian", old_kb}, false},
        {"provider, list stuck",
         true,
         {"", "R-kb"},
         {"E-asr"},
         {},
         "E-asr; additionally failed to rollback keyboard list visibility: R-kb",
         {new_kb, "asr:bailian", old_kb},
         false},
        {"write, provider unchanged", false, {}, {}, {"W"}, "W", {new_kb, "save", old_kb}, false},
        {"write, provider unchanged, list stuck",
         false,
         {"", "R-kb"},
         {},
         {"W"},
         "W; additionally failed to rollback keyboard list visibility: R-kb",
         {new_kb, "save", old_kb},
         false},
        {"write, provider restored",
         true,
         {},
         {},
         {"W"},
         "W",
         {new_kb, "asr:bailian", "save", "asr:volcengine", old_kb},
         false},
        {"write, provider restored, list stuck",
         true,
         {"", "R-kb"},
         {},
         {"W"},
         "W; additionally failed to rollback keyboard list visibility: R-kb",
         {new_kb, "asr:bailian", "save", "asr:volcengine", old_kb},
         false},
        {"write, provider not restored, second write",
         true,
         {},
         {"", "S"},
         {"W"},
         "",
         {new_kb, "asr:bailian", "save", "asr:volcengine", "save", "restart:3"},
         true},
        {"write, provider not restored, both writes",
         true,
         {},
         {"", "S"},
         {"W", "T"},
         "W; additionally failed to restore active ASR provider: S; additionally failed to preserve active ASR "
         "provider consistency: T",
         {new_kb, "asr:bailian", "save", "asr:volcengine", "save"},
         false},
    };
    for (const auto& c : cases) {
        FakeServices fake;
        fake.kb_failures = c.kb;
        fake.asr_failures = c.asr;
        fake.save_failures = c.save;
        const Preferences before = fake.current;
        auto outcome = apply_settings_change(fake.services(), changing(c.provider));
        if (c.error.empty()) {
            EXPECT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error();
        } else {
            ASSERT_FALSE(outcome.has_value()) << c.name;
            EXPECT_EQ(outcome.error(), c.error) << c.name;
        }
        EXPECT_EQ(fake.calls, c.calls) << c.name;
        EXPECT_EQ(fake.current == before, !c.stored) << c.name;
    }
}

TEST(SettingsKeyChange, WhatIsStoredIsTheRecordTheChecksAndEffectsSawUnderAConcurrentStore) {
    const ShortcutBinding ctrl_q = chord("Q", {"ctrl"});
    struct Case {
        const char* name;
        std::function<void(Preferences&)> store_in_between;
        std::function<void(Preferences&)> change;
        std::optional<std::string> error;
        std::vector<std::string> calls;
        std::function<bool(const Preferences&)> stored_right;
    };
    const std::vector<Case> cases = {
        {"a key the change leaves alone makes the new one clash: refused on the record as it is now",
         [&](Preferences& p) { p.qaHotkey = ctrl_q; }, [&](Preferences& p) { p.translationHotkey = ctrl_q; },
         "翻译快捷键不能和 QA 快捷键相同", {"update"},
         [&](const Preferences& p) { return p.qaHotkey == ctrl_q && !(p.translationHotkey == ctrl_q); }},
        {"the keyboard list follows the record that is stored",
         [](Preferences& p) { p.windowsInsertionMode = prefs::WindowsInsertionMode::Paste; },
         [](Preferences& p) { p.windowsShowWordlarkInKeyboardList = false; }, std::nullopt,
         {"kb:hide/sendInput", "update", "kb:hide/paste", "update"},
         [](const Preferences& p) {
             return p.windowsInsertionMode == prefs::WindowsInsertionMode::Paste && !p.windowsShowWordlarkInKeyboardList;
         }},
        {"a store of a key the procedure does not read stays beside the change",
         [](Preferences& p) { p.historyRetentionDays = 3; }, [](Preferences& p) { p.activeAsrProvider = "bailian"; },
         std::nullopt, {"asr:bailian", "update"},
         [](const Preferences& p) { return p.historyRetentionDays == 3 && p.activeAsrProvider == "bailian"; }},
    };
    for (const auto& c : cases) {
        FakeServices fake;
        fake.current.windowsInsertionMode = prefs::WindowsInsertionMode::SendInput;
        fake.current.windowsShowWordlarkInKeyboardList = true;
        fake.current.activeAsrProvider = "volcengine";
        fake.stores_in_between.push_back(c.store_in_between);
        auto outcome = apply_settings_key_change(fake.services(), c.change);
        if (c.error) {
            ASSERT_FALSE(outcome.has_value()) << c.name;
            EXPECT_EQ(outcome.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error();
        }
        std::vector<std::string> effects;
        for (const auto& call : fake.calls)
            if (!call.starts_with("restart:")) effects.push_back(call);
        EXPECT_EQ(effects, c.calls) << c.name;
        EXPECT_TRUE(c.stored_right(fake.current)) << c.name;
        EXPECT_FALSE(fake.current.qaHotkey &&
                     prefs::bindings_equivalent(fake.current.translationHotkey, *fake.current.qaHotkey))
            << c.name << ": a record with two equal hotkeys was stored";
    }
}

TEST(SettingsKeyChange, AChangeOvertakenAgainAndAgainIsRefusedAndTheKeyboardListFollowsTheStore) {
    FakeServices fake;
    fake.current.windowsInsertionMode = prefs::WindowsInsertionMode::SendInput;
    fake.current.windowsShowWordlarkInKeyboardList = true;
    // Every write finds another store of the insertion mode before it.
    for (int i = 0; i < 20; ++i)
        fake.stores_in_between.push_back([i](Preferences& p) {
            p.windowsInsertionMode = i % 2 ? prefs::WindowsInsertionMode::SendInput : prefs::WindowsInsertionMode::Paste;
        });
    auto outcome = apply_settings_key_change(fake.services(),
                                             [](Preferences& p) { p.windowsShowWordlarkInKeyboardList = false; });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), kChangedMeanwhile);
    EXPECT_TRUE(fake.current.windowsShowWordlarkInKeyboardList) << "the refused change was stored";
    ASSERT_FALSE(fake.calls.empty());
    EXPECT_EQ(fake.calls.back(), "kb:show/" + std::string(prefs::to_name(fake.current.windowsInsertionMode)))
        << "the keyboard list does not follow the stored record";
}

TEST(SettingsKeyChange, TwoSettersAtOnceBothSurviveInTheStore) {
    testsupport::TempDir dir;
    prefs::PreferencesStore store(dir.path() / "preferences.json", prefs::default_preferences());
    SettingsApplyServices services;
    services.snapshot = [&] { return store.snapshot(); };
    services.save = [&](Preferences p) -> TextStatus {
        if (auto s = store.save(std::move(p)); !s) return std::unexpected(s.error().full_text());
        return {};
    };
    services.update = [&](const std::function<void(Preferences&)>& change) -> std::expected<Preferences, std::string> {
        auto s = store.update(change);
        if (!s) return std::unexpected(s.error().full_text());
        return *s;
    };
    services.apply_keyboard_list = [](bool, prefs::WindowsInsertionMode) -> TextStatus { return {}; };
    services.sync_active_asr_provider = [](const std::string&) -> TextStatus { return {}; };
    constexpr std::uint32_t kRounds = 60;
    std::thread a([&] {
        for (std::uint32_t i = 1; i <= kRounds; ++i)
            ASSERT_TRUE(apply_settings_key_change(services, [i](Preferences& p) { p.historyRetentionDays = i; }));
    });
    std::thread b([&] {
        for (std::uint32_t i = 1; i <= kRounds; ++i)
            ASSERT_TRUE(apply_settings_key_change(services, [i](Preferences& p) { p.polishContextWindowMinutes = i; }));
    });
    a.join();
    b.join();
    auto reread = prefs::load_preferences_file(dir.path() / "preferences.json");
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->historyRetentionDays, kRounds);
    EXPECT_EQ(reread->polishContextWindowMinutes, kRounds);
}

}  // namespace
}  // namespace qm::settings
