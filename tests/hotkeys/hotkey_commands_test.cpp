// The hotkey commands as the pages call them: the refusals and the conflict table (texts and order), the stored
// results, the translation roll-back and the read commands.
#include <future>

#include "commands/hotkey_commands.hpp"
#include "hotkeys/hotkeys_fixture.hpp"
#include "persistence/preferences/preferences_json.hpp"

namespace qm::hotkeys::testing {
namespace {

using nlohmann::json;

class HotkeyCommands : public HotkeyServiceTest {
protected:
    void SetUp() override {
        HotkeyServiceTest::SetUp();
        start_app();
        make_service();
        app->handle().manage(service);
        commands::add_hotkey_commands(table);
        app->handle().listen("prefs:changed", [this](const std::string& target, const std::string& payload) {
            std::lock_guard lock(events_mutex);
            prefs_events.emplace_back(target, payload);
        });
    }
    // The "prefs:changed" events sent so far: the window they went to ("" every window) and the payload.
    std::vector<std::pair<std::string, std::string>> announced() {
        std::lock_guard lock(events_mutex);
        return prefs_events;
    }
    // The answer: "ok <json>" or the rejection text.
    std::string call(const std::string& name, json args) {
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        framework::Invoke invoke{name, std::move(args), "main", app->handle().state(),
                                 framework::Responder([promise](bool ok, std::string text) {
                                     promise->set_value(ok ? "ok " + text : text);
                                 })};
        EXPECT_TRUE(table.dispatch(std::move(invoke))) << name;
        if (future.wait_for(10s) != std::future_status::ready) return "<no answer>";
        return future.get();
    }
    static json chord(std::string primary, std::vector<std::string> modifiers = {}) {
        return json{{"binding", {{"primary", primary}, {"modifiers", modifiers}}}};
    }
    commands::CommandTable table;
    std::mutex events_mutex;
    std::vector<std::pair<std::string, std::string>> prefs_events;
};

TEST_F(HotkeyCommands, RefusalsAndConflicts) {
    host.set([](prefs::Preferences& p) {
        p.dictationHotkey = {"RightControl", {}};
        p.qaHotkey = prefs::default_qa_binding();
        p.translationHotkey = {"Shift", {}};
        p.switchStyleHotkey = prefs::ShortcutBinding{"S", {"ctrl", "shift"}};
        p.openAppHotkey = prefs::ShortcutBinding{"O", {"ctrl", "shift"}};
        p.codingAgentVoiceHotkey = prefs::ShortcutBinding{"LeftControl", {}};
    });
    struct Case {
        std::string command;
        json args;
        std::string answer;
    } cases[] = {
        {"set_qa_hotkey", chord("Shift"), "Shift 单键目前只能用于翻译快捷键"},
        {"set_qa_hotkey", chord("Right Ctrl"), "QA 快捷键不能和听写快捷键相同"},
        {"set_qa_hotkey", chord("LeftControl"), "隐藏 Agent 快捷键不能和 QA 快捷键相同"},
        {"set_qa_hotkey", chord("S", {"ctrl-left"}),
         "Side-specific modifier shortcuts are only supported for dictation start/stop."},
        {"set_open_app_hotkey", chord("Shift"), "该快捷键需要使用组合键或非修饰主键"},
        {"set_switch_style_hotkey", chord("RightControl"), "该快捷键需要使用组合键或非修饰主键"},
        {"set_translation_hotkey", chord("S", {"ctrl-left"}),
         "Side-specific modifier shortcuts are only supported for dictation start/stop."},
        {"set_translation_hotkey", chord(";", {"shift", "ctrl"}), "翻译快捷键不能和 QA 快捷键相同"},
        {"set_dictation_hotkey", chord("Shift"), "Shift 单键目前只能用于翻译快捷键"},
        {"set_dictation_hotkey", chord("O", {"Control", "SHIFT"}), "打开应用快捷键不能和听写快捷键相同"},
        {"set_combo_hotkey", chord("RightControl"), "右 Ctrl 键不能单独作快捷键，请和字母、数字或 F 键一起按。"},
        {"set_combo_hotkey", chord("Shift"), "Shift 单键目前只能用于翻译快捷键"},
        {"validate_combo_hotkey", chord("S", {"ctrl-left"}), "快捷键里的左 Ctrl 键用不了，请重新录制快捷键。"},
        {"validate_shortcut_binding", chord("S", {"ctrl-left", "alt"}), "快捷键里的 Alt 键用不了，请重新录制快捷键。"},
        {"validate_shortcut_binding", chord("Page Up", {"ctrl"}), "不能用上翻页键（Page Up）作快捷键，请换一个键。"},
        // When QA and open-app both collide with the new switch-style chord, QA comes first.
        {"set_switch_style_hotkey", chord("O", {"ctrl", "shift"}), "打开应用快捷键不能和切换风格快捷键相同"},
        {"set_switch_style_hotkey", chord(";", {"ctrl", "shift"}), "切换风格快捷键不能和 QA 快捷键相同"},
        {"set_open_app_hotkey", chord("S", {"cmd", "shift"}), "打开应用快捷键不能和切换风格快捷键相同"},
        {"set_qa_hotkey", json::object({{"binding", {{"primary", 5}}}}),
         "invalid args `binding` for command `set_qa_hotkey`: invalid type: integer `5`, expected a string"},
        {"set_shortcut_recording_active", json::object(),
         "invalid args `active` for command `set_shortcut_recording_active`: command set_shortcut_recording_active "
         "missing required key active"},
    };
    const auto before = host.preferences_snapshot();
    for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
    EXPECT_EQ(host.preferences_snapshot(), before);
    EXPECT_EQ(host.updates, 0);
    EXPECT_TRUE(announced().empty());  // nothing stored, nothing told
}

// A chord stored by its own command is told to every window with the stored record, so that a second window (or a
// view that keeps a copy of the settings) shows it without reading the settings again.
TEST_F(HotkeyCommands, AStoredChordIsAnnouncedToEveryWindow) {
    struct Case {
        std::string command;
        json args;
        std::string field;
        std::string shown;  // the field in the announced record
    } cases[] = {
        {"set_dictation_hotkey", chord("F9"), "dictationHotkey", R"({"primary":"F9","modifiers":[]})"},
        {"set_combo_hotkey", chord("D", {"ctrl", "alt"}), "customComboHotkey",
         R"({"primary":"D","modifiers":["ctrl","alt"]})"},
        {"set_qa_hotkey", chord("Q", {"ctrl", "alt"}), "qaHotkey", R"({"primary":"Q","modifiers":["ctrl","alt"]})"},
        {"set_qa_hotkey", json{{"binding", nullptr}}, "qaHotkey", "null"},
        {"set_translation_hotkey", chord("T", {"ctrl", "alt"}), "translationHotkey",
         R"({"primary":"T","modifiers":["ctrl","alt"]})"},
        {"set_open_app_hotkey", chord("P", {"ctrl", "alt"}), "openAppHotkey",
         R"({"primary":"P","modifiers":["ctrl","alt"]})"},
        {"set_switch_style_hotkey", chord("K", {"ctrl", "alt"}), "switchStyleHotkey",
         R"({"primary":"K","modifiers":["ctrl","alt"]})"},
        {"set_switch_style_hotkey", json{{"binding", nullptr}}, "switchStyleHotkey", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        const std::size_t before = announced().size();
        ASSERT_EQ(call(c.command, c.args), "ok null");
        const auto events = announced();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().first, "");
        const json record = json::parse(events.back().second);
        EXPECT_EQ(record[c.field], json::parse(c.shown));
        // The whole stored record, as the settings are read.
        EXPECT_EQ(record, json::parse(prefs::preferences_json(host.preferences_snapshot())));
    }
}

TEST_F(HotkeyCommands, AcceptedChordsAreStoredAndApplied) {
    // The side-specific chord is the same shortcut as the switch-style chord on the same keys.
    EXPECT_EQ(call("set_dictation_hotkey", chord("S", {"ctrl-left", "shift-right"})), "切换风格快捷键不能和听写快捷键相同");
    EXPECT_EQ(call("set_dictation_hotkey", chord("A", {"ctrl-left", "shift-right"})), "ok null");
    EXPECT_EQ(host.preferences_snapshot().hotkey.trigger, prefs::HotkeyTrigger::Custom);
    EXPECT_TRUE(eventually([&] { return service->side_aware_combo_installed(); }));
    EXPECT_EQ(call("set_dictation_hotkey", chord("RightControl")), "ok null");
    auto p = host.preferences_snapshot();
    EXPECT_EQ(p.hotkey.trigger, prefs::HotkeyTrigger::RightControl);
    EXPECT_FALSE(p.customComboHotkey);
    EXPECT_FALSE(service->side_aware_combo_installed());
    EXPECT_EQ(call("set_translation_hotkey", chord("Shift")), "ok null");

    EXPECT_EQ(call("set_qa_hotkey", json{{"binding", nullptr}}), "ok null");
    EXPECT_FALSE(host.preferences_snapshot().qaHotkey);
    EXPECT_EQ(call("get_qa_hotkey_label", json::object()), "ok \"\"");
    EXPECT_EQ(call("set_qa_hotkey", chord(";", {"ctrl", "shift"})), "ok null");
    EXPECT_EQ(call("get_qa_hotkey_label", json::object()), "ok \"Ctrl+Shift+;\"");
    EXPECT_TRUE(eventually([&] { return service->registered_combination(BridgeKind::Qa).has_value(); }));

    EXPECT_EQ(call("set_shortcut_recording_active", json{{"active", true}}), "ok null");
    EXPECT_TRUE(host.shortcut_recording.load());
    EXPECT_EQ(call("set_shortcut_recording_active", json{{"active", false}}), "ok null");
    EXPECT_TRUE(call("get_hotkey_capability", json::object())
                    .starts_with(R"(ok {"adapter":"windowsLowLevel","availableTriggers":["rightControl","rightAlt",)"));
}

TEST_F(HotkeyCommands, AFailedTranslationApplyRollsBackOnlyTheTranslationChord) {
    auto taken = binding_to_combination({"T", {"ctrl"}});
    keyboard->occupy(*taken);
    auto answer = call("set_translation_hotkey", chord("T", {"ctrl"}));
    EXPECT_EQ(answer, "注册全局快捷键失败: 热键已被其他程序注册");
    auto p = host.preferences_snapshot();
    EXPECT_EQ(p.translationHotkey, (prefs::ShortcutBinding{"Shift", {}}));
    EXPECT_EQ(host.updates, 2);  // the change and its roll-back, each a read-modify-write of the store
    // The pages are told the chord that is kept.
    const auto events = announced();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(json::parse(events[0].second)["translationHotkey"], json::parse(R"({"primary":"Shift","modifiers":[]})"));

    // Without a bound application the apply step fails with its own text.
    host.bind({});
    EXPECT_EQ(call("set_translation_hotkey", chord("U", {"ctrl"})), "AppHandle 未 bind，无法注册翻译快捷键");
    EXPECT_EQ(host.preferences_snapshot().translationHotkey, (prefs::ShortcutBinding{"Shift", {}}));
}

}  // namespace
}  // namespace qm::hotkeys::testing
