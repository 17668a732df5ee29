// Reading the settings record: object and array form, from JSON text (the file) and from an in-memory value (the
// settings command), with the nested records and the enumerations.
#include <gtest/gtest.h>

#include <functional>

#include "json/reader.hpp"
#include "persistence/preferences/preferences_json.hpp"

using namespace qm;
using namespace qm::prefs;

namespace {

using Check = std::function<void(const UserPreferencesWire&)>;

// One document, read from text and from its parsed value. `error` empty means success; `value_error` is the
// message over a parsed value when it differs ("-" skips the value reading: a repeated key cannot occur there).
struct Case {
    std::string doc;
    std::string error;
    Check check = nullptr;
    std::string value_error = "=";
};

void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        auto from_text = read_preferences_text(c.doc);
        if (c.error.empty()) {
            ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
            if (c.check) c.check(*from_text);
        } else {
            ASSERT_FALSE(from_text.has_value());
            EXPECT_EQ(from_text.error().message(), c.error);
            EXPECT_TRUE(from_text.error().has_position());
        }
        if (c.value_error == "-") continue;
        auto parsed = json::parse(c.doc);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
        auto from_value = read_preferences_value(*parsed);
        const std::string& expected = c.value_error == "=" ? c.error : c.value_error;
        if (expected.empty()) {
            ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
            if (c.check) c.check(*from_value);
            if (from_text) {
                EXPECT_EQ(*from_value, *from_text);
            }
        } else {
            ASSERT_FALSE(from_value.has_value());
            EXPECT_EQ(from_value.error().text(), expected);
        }
    }
}

const HotkeyBinding kMemberDefaults{HotkeyTrigger::RightControl, HotkeyMode::Toggle, std::nullopt};
const std::string kTriggerNames =
    "`rightOption`, `leftOption`, `rightControl`, `leftControl`, `rightCommand`, `leftCommand`, `leftShift`, "
    "`rightShift`, `fn`, `rightAlt`, `mediaPlayPause`, `custom`";

// The missing-key record: what an empty object reads as.
UserPreferencesWire empty_object_record() {
    UserPreferencesWire w = default_preferences_wire();
    w.activeStylePackId.reset();
    w.windowsSendInputInsertionOnly = false;
    w.windowsNoKeyboardProfileMigrated = false;
    w.streamingInsertDefaultMigrated = false;
    return w;
}

// The 83 values of the default record as a JSON array, in key order.
nlohmann::ordered_json default_array() {
    auto object = json::parse_ordered(preferences_json(default_preferences()));
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (auto& [key, value] : object->items()) array.push_back(value);
    return array;
}

}  // namespace

TEST(PreferencesReader, MissingKeysTakeTheKeyTableValues) {
    run_cases({
        {"{}", "", [](const UserPreferencesWire& w) {
             EXPECT_EQ(w, empty_object_record());
             EXPECT_EQ(w.hotkey, (HotkeyBinding{HotkeyTrigger::Custom, HotkeyMode::Toggle, std::nullopt}));
             EXPECT_FALSE(w.dictationHotkey || w.translationHotkey || w.activeStylePackId);
             EXPECT_FALSE(w.codingAgentQuickHotkey || w.historyMaxEntries || w.audioRecordingMaxEntries);
             EXPECT_EQ(w.remoteInputPort, 8443);
             EXPECT_EQ(w.androidOverlaySizeDp, 72u);
             EXPECT_EQ(w.styleSystemPrompts, default_style_system_prompts());
             EXPECT_EQ(w.codingAgentPanelHotkey, default_coding_agent_panel_hotkey());
         }},
        {" \n\t{ }\r\n", "", [](const UserPreferencesWire& w) { EXPECT_EQ(w, empty_object_record()); }},
        // Only the marker missing: false although its default is true; the same for the other two.
        {R"({"windowsSendInputInsertionOnly":true,"streamingInsertDefaultMigrated":true})", "",
         [](const UserPreferencesWire& w) {
             EXPECT_FALSE(w.windowsNoKeyboardProfileMigrated);
             EXPECT_TRUE(w.windowsSendInputInsertionOnly && w.streamingInsertDefaultMigrated);
         }},
        {R"({"dictationHotkey":null,"qaHotkey":null})", "",
         [](const UserPreferencesWire& w) {
             EXPECT_FALSE(w.dictationHotkey);
             EXPECT_FALSE(w.qaHotkey);
         }},
        {R"({"translationHotkey":{"primary":"Shift","modifiers":[]}})", "",
         [](const UserPreferencesWire& w) {
             EXPECT_EQ(w.qaHotkey, default_qa_binding());
             EXPECT_EQ(w.translationHotkey, (ShortcutBinding{"Shift", {}}));
         }},
        {R"({"activeStylePackId":""})", "", [](const UserPreferencesWire& w) { EXPECT_EQ(w.activeStylePackId, ""); }},
        {R"({"historyMaxEntries":0,"audioRecordingMaxEntries":null,"codingAgentModel":null})", "",
         [](const UserPreferencesWire& w) {
             EXPECT_EQ(w.historyMaxEntries, 0u);
             EXPECT_FALSE(w.audioRecordingMaxEntries);
             EXPECT_FALSE(w.codingAgentModel);
         }},
    });
}

TEST(PreferencesReader, KeysAliasesAndDuplicates) {
    run_cases({
        {R"({"windowsSendinputNewlineMode":"crLf","windowsSendinputInsertionOnly":true})", "",
         [](const UserPreferencesWire& w) {
             EXPECT_EQ(w.windowsSendInputNewlineMode, SendInputNewlineMode::CrLf);
             EXPECT_TRUE(w.windowsSendInputInsertionOnly);
         }},
        {R"({"windowsSendinputNewlineMode":"crLf","windowsSendInputNewlineMode":"enter"})",
         "duplicate field `windowsSendInputNewlineMode`"},
        {R"({"windowsSendInputInsertionOnly":true,"windowsSendinputInsertionOnly":true})",
         "duplicate field `windowsSendInputInsertionOnly`"},
        {R"({"launchAtLogin":true,"launchAtLogin":true})", "duplicate field `launchAtLogin`", nullptr, "-"},
        // The repeat fails before its value is looked at.
        {R"({"launchAtLogin":true,"launchAtLogin":"not even a bool"})", "duplicate field `launchAtLogin`", nullptr,
         "-"},
        {R"({"someOtherKey":1,"someOtherKey":[1,{"a":[null]}]})", "", nullptr, "-"},
        {R"({"HotKey":null,"hotkey ":null})", "", [](const UserPreferencesWire& w) {
             EXPECT_EQ(w.hotkey.trigger, HotkeyTrigger::Custom);
         }},
        {R"({"\u0068otkey":{"trigger":"fn"}})", "", [](const UserPreferencesWire& w) {
             EXPECT_EQ(w.hotkey.trigger, HotkeyTrigger::Fn);
         }},
        {R"({"unknown":{"deep":[[[{"x":[1,2,{"y":null}]}]]]}})", "", nullptr},
        {R"({"unknown":[1,2,}, "launchAtLogin":true})", "expected value", nullptr, "-"},
        {R"({"launchAtLogin":true,})", "trailing comma", nullptr, "-"},
        {R"({"launchAtLogin":true "showCapsule":true})", "expected `,` or `}`", nullptr, "-"},
        {R"({"launchAtLogin" true})", "expected `:`", nullptr, "-"},
        {R"({"launchAtLogin":true)", "EOF while parsing an object", nullptr, "-"},
        {R"({1:true})", "key must be a string", nullptr, "-"},
    });
}

TEST(PreferencesReader, ValueTypesAndRanges) {
    run_cases({
        {R"({"launchAtLogin":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"launchAtLogin":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"launchAtLogin":null})", "invalid type: null, expected a boolean"},
        {R"({"microphoneDeviceName":null})", "invalid type: null, expected a string"},
        {R"({"hotkey":null})", "invalid type: null, expected struct HotkeyBinding"},
        {R"({"remoteInputPort":8443.0})", "invalid type: floating point `8443.0`, expected u16"},
        {R"({"remoteInputPort":3e2})", "invalid type: floating point `300.0`, expected u16"},
        {R"({"remoteInputPort":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"remoteInputPort":70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"remoteInputPort":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"remoteInputPort":65535,"emojiProbabilityPercent":255,"replyMaxChars":4294967295,"historyRetentionDays":0})",
         "",
         [](const UserPreferencesWire& w) {
             EXPECT_EQ(w.remoteInputPort, 65535);
             EXPECT_EQ(w.emojiProbabilityPercent, 255);
             EXPECT_EQ(w.replyMaxChars, 4294967295u);
             EXPECT_EQ(w.historyRetentionDays, 0u);
         }},
        {R"({"emojiProbabilityPercent":256})", "invalid value: integer `256`, expected u8"},
        {R"({"emojiProbabilityPercent":"10"})", "invalid type: string \"10\", expected u8"},
        {R"({"replyMaxChars":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"workingLanguages":["a","a",""]})", "",
         [](const UserPreferencesWire& w) {
             EXPECT_EQ(w.workingLanguages, (std::vector<std::string>{"a", "a", ""}));
         }},
        {R"({"workingLanguages":"简体中文"})", "invalid type: string \"简体中文\", expected a sequence"},
        {R"({"workingLanguages":["a",1]})", "invalid type: integer `1`, expected a string"},
        // Nothing is clamped or normalised by the reader.
        {R"({"replyMaxChars":10,"androidOverlaySizeDp":500,"emojiProbabilityPercent":90,"activeStylePackId":"  "})", "",
         [](const UserPreferencesWire& w) {
             EXPECT_EQ(w.replyMaxChars, 10u);
             EXPECT_EQ(w.androidOverlaySizeDp, 500u);
             EXPECT_EQ(w.emojiProbabilityPercent, 90);
             EXPECT_EQ(w.activeStylePackId, "  ");
         }},
        // Over a parsed value the members come sorted: the bad key that sorts first is reported.
        {R"({"hotkey":null,"activeAsrProvider":5})", "invalid type: null, expected struct HotkeyBinding", nullptr,
         "invalid type: integer `5`, expected a string"},
    });
}

TEST(PreferencesReader, Enumerations) {
    const std::string modes = "expected one of `raw`, `light`, `structured`, `formal`";
    run_cases({
        {R"({"defaultMode":"light"})", "",
         [](const UserPreferencesWire& w) { EXPECT_EQ(w.defaultMode, PolishMode::Light); }},
        {R"({"defaultMode":"\u0072aw"})", "",
         [](const UserPreferencesWire& w) { EXPECT_EQ(w.defaultMode, PolishMode::Raw); }},
        {R"({"defaultMode":"Raw"})", "unknown variant `Raw`, " + modes},
        {R"({"defaultMode":"LIGHT"})", "unknown variant `LIGHT`, " + modes},
        {R"({"defaultMode":" light"})", "unknown variant ` light`, " + modes},
        {R"({"defaultMode":""})", "unknown variant ``, " + modes},
        {R"({"defaultMode":{"raw":null}})", "",
         [](const UserPreferencesWire& w) { EXPECT_EQ(w.defaultMode, PolishMode::Raw); }},
        {R"({"defaultMode":{"raw":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"defaultMode":{"raw":""}})", "invalid type: string \"\", expected unit"},
        {R"({"defaultMode":{}})", "expected value", nullptr, "invalid value: map, expected map with a single key"},
        {R"({"defaultMode":{"raw":null,"light":null}})", "expected value", nullptr,
         "invalid value: map, expected map with a single key"},
        {R"({"defaultMode":null})", "expected value", nullptr, "invalid type: null, expected string or map"},
        {R"({"themeMode":false})", "expected value", nullptr, "invalid type: boolean `false`, expected string or map"},
        {R"({"updateChannel":1})", "expected value", nullptr, "invalid type: integer `1`, expected string or map"},
        {R"({"pasteShortcut":[]})", "expected value", nullptr, "invalid type: sequence, expected string or map"},
        {R"({"themeMode":"Dark"})", "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
        {R"({"themeMode":{"dark":null},"updateChannel":{"beta":null}})", "",
         [](const UserPreferencesWire& w) {
             EXPECT_EQ(w.themeMode, ThemeMode::Dark);
             EXPECT_EQ(w.updateChannel, UpdateChannel::Beta);
         }},
        {R"({"updateChannel":"Beta"})", "unknown variant `Beta`, expected `stable` or `beta`"},
        {R"({"updateChannel":{"beta":true}})", "invalid type: boolean `true`, expected unit"},
        {R"({"androidOverlayActivationMode":"long_press","androidOverlayLeftSwipeAction":"style_pack"})", "",
         [](const UserPreferencesWire& w) {
             EXPECT_EQ(w.androidOverlayActivationMode, AndroidOverlayActivationMode::LongPress);
             EXPECT_EQ(w.androidOverlayLeftSwipeAction, AndroidOverlayLeftSwipeAction::StylePack);
         }},
        {R"({"androidOverlayActivationMode":"longPress"})",
         "unknown variant `longPress`, expected `tap` or `long_press`"},
        {R"({"androidOverlayLeftSwipeAction":"stylePack"})",
         "unknown variant `stylePack`, expected `translation` or `style_pack`"},
        {R"({"enabledModes":[]})", "", [](const UserPreferencesWire& w) { EXPECT_TRUE(w.enabledModes.empty()); }},
        {R"({"enabledModes":["formal","raw","raw"]})", "",
         [](const UserPreferencesWire& w) {
             EXPECT_EQ(w.enabledModes, (std::vector{PolishMode::Formal, PolishMode::Raw, PolishMode::Raw}));
         }},
        {R"({"enabledModes":["raw","bogus"]})", "unknown variant `bogus`, " + modes},
        {R"({"enabledModes":["raw",]})", "trailing comma", nullptr, "-"},
        {R"({"enabledModes":"raw"})", "invalid type: string \"raw\", expected a sequence"},
    });
}

TEST(PreferencesReader, HotkeyBindingRecord) {
    auto hotkey_is = [](HotkeyBinding expected) {
        return [expected](const UserPreferencesWire& w) { EXPECT_EQ(w.hotkey, expected); };
    };
    run_cases({
        {R"({"hotkey":{}})", "", hotkey_is(kMemberDefaults)},
        {R"({"hotkey":[]})", "", hotkey_is(kMemberDefaults)},
        {R"({"hotkey":{"trigger":"custom"}})", "",
         hotkey_is({HotkeyTrigger::Custom, HotkeyMode::Toggle, std::nullopt})},
        {R"({"hotkey":{"trigger":"RightControl"}})",
         "unknown variant `RightControl`, expected one of " + kTriggerNames},
        {R"({"hotkey":{"trigger":"RightOption"}})", "unknown variant `RightOption`, expected one of " + kTriggerNames},
        {R"({"hotkey":{"trigger":{"rightAlt":null}}})", "",
         hotkey_is({HotkeyTrigger::RightAlt, HotkeyMode::Toggle, std::nullopt})},
        {R"({"hotkey":["rightAlt","hold",null]})", "",
         hotkey_is({HotkeyTrigger::RightAlt, HotkeyMode::Hold, std::nullopt})},
        {R"({"hotkey":["rightAlt","hold",null,null]})", "trailing characters", nullptr,
         "invalid length 4, expected fewer elements in array"},
        {R"({"hotkey":{"mode":"toggle","mode":"hold"}})", "duplicate field `mode`", nullptr, "-"},
        {R"({"hotkey":{"keys":[]}})", "",
         hotkey_is({HotkeyTrigger::RightControl, HotkeyMode::Toggle, std::vector<HotkeyKey>{}})},
        {R"({"hotkey":{"trigger":"fn","keys":[{"code":"KeyA","extra":[1,{}]},["KeyB"]]}})", "",
         hotkey_is({HotkeyTrigger::Fn, HotkeyMode::Toggle, std::vector<HotkeyKey>{{"KeyA"}, {"KeyB"}}})},
        {R"({"hotkey":{"keys":[{}]}})", "missing field `code`"},
        {R"({"hotkey":{"keys":[["KeyA","KeyB"]]}})", "trailing characters", nullptr,
         "invalid length 2, expected fewer elements in array"},
        {R"({"hotkey":{"keys":[null]}})", "invalid type: null, expected struct HotkeyKey"},
        {R"({"hotkey":{"keys":"KeyA"}})", "invalid type: string \"KeyA\", expected a sequence"},
        {R"({"hotkey":{"mode":"doubleClick","keys":null}})", "",
         hotkey_is({HotkeyTrigger::RightControl, HotkeyMode::DoubleClick, std::nullopt})},
        {R"({"hotkey":{"mode":"double_click"}})",
         "unknown variant `double_click`, expected one of `toggle`, `hold`, `doubleClick`"},
    });
}

TEST(PreferencesReader, ChordRecords) {
    auto qa_is = [](std::optional<ShortcutBinding> expected) {
        return [expected](const UserPreferencesWire& w) { EXPECT_EQ(w.qaHotkey, expected); };
    };
    run_cases({
        {R"({"qaHotkey":null})", "", qa_is(std::nullopt)},
        {R"({"qaHotkey":{"primary":"x"}})", "missing field `modifiers`"},
        {R"({"qaHotkey":{"modifiers":[]}})", "missing field `primary`"},
        {R"({"qaHotkey":{"primary":"","modifiers":[]}})", "", qa_is(ShortcutBinding{"", {}})},
        {R"({"qaHotkey":[";",["ctrl","shift"]]})", "", qa_is(default_qa_binding())},
        {R"({"qaHotkey":["S"]})", "invalid length 1, expected struct ShortcutBinding with 2 elements"},
        {R"({"qaHotkey":["S",[],1]})", "trailing characters", nullptr,
         "invalid length 3, expected fewer elements in array"},
        {R"({"qaHotkey":{"primary":"S","modifiers":["Ctrl","ctrl","ctrl"]}})", "",
         qa_is(ShortcutBinding{"S", {"Ctrl", "ctrl", "ctrl"}})},
        {R"({"qaHotkey":{"primary":"S","modifiers":"ctrl"}})", "invalid type: string \"ctrl\", expected a sequence"},
        {R"({"qaHotkey":{"primary":"S","modifiers":["ctrl",null]}})", "invalid type: null, expected a string"},
        {R"({"qaHotkey":{"primary":"S","extra":{"a":[[]]},"modifiers":[]}})", "", qa_is(ShortcutBinding{"S", {}})},
        {R"({"qaHotkey":"S"})", "invalid type: string \"S\", expected struct ShortcutBinding"},
        {R"({"customComboHotkey":5})", "invalid type: integer `5`, expected struct ComboBinding"},
        {R"({"customComboHotkey":null})", "", [](const UserPreferencesWire& w) { EXPECT_FALSE(w.customComboHotkey); }},
        {R"({"customComboHotkey":["A"]})", "invalid length 1, expected struct ComboBinding with 2 elements"},
    });
}

TEST(PreferencesReader, PromptRecords) {
    const StyleSystemPrompts builtin = default_style_system_prompts();
    run_cases({
        {R"({"customStylePrompts":{}})", "", [](const UserPreferencesWire& w) {
             EXPECT_EQ(w.customStylePrompts, CustomStylePrompts{});
         }},
        {R"({"customStylePrompts":{"light":"L"}})", "", [](const UserPreferencesWire& w) {
             EXPECT_EQ(w.customStylePrompts, (CustomStylePrompts{{"", "L", "", ""}}));
         }},
        {R"({"customStylePrompts":["R"]})", "", [](const UserPreferencesWire& w) {
             EXPECT_EQ(w.customStylePrompts, (CustomStylePrompts{{"R", "", "", ""}}));
         }},
        {R"({"customStylePrompts":["a","b","c","d","e"]})", "trailing characters", nullptr,
         "invalid length 5, expected fewer elements in array"},
        {R"({"customStylePrompts":{"raw":null}})", "invalid type: null, expected a string"},
        {R"({"customStylePrompts":null})", "invalid type: null, expected struct CustomStylePrompts"},
        {R"({"styleSystemPrompts":{}})", "", [&](const UserPreferencesWire& w) {
             EXPECT_EQ(w.styleSystemPrompts, builtin);
         }},
        {R"({"styleSystemPrompts":[]})", "", [&](const UserPreferencesWire& w) {
             EXPECT_EQ(w.styleSystemPrompts, builtin);
         }},
        {R"({"styleSystemPrompts":{"formal":"F"}})", "", [&](const UserPreferencesWire& w) {
             StyleSystemPrompts expected = builtin;
             expected.formal = "F";
             EXPECT_EQ(w.styleSystemPrompts, expected);
         }},
        {R"({"styleSystemPrompts":{"raw":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"styleSystemPrompts":null})", "invalid type: null, expected struct StyleSystemPrompts"},
    });
}

TEST(PreferencesReader, WholeDocumentShapes) {
    run_cases({
        {R"("prefs")", "invalid type: string \"prefs\", expected struct UserPreferencesWire"},
        {"5", "invalid type: integer `5`, expected struct UserPreferencesWire"},
        {"true", "invalid type: boolean `true`, expected struct UserPreferencesWire"},
        {"null", "invalid type: null, expected struct UserPreferencesWire"},
        {"{} {}", "trailing characters", nullptr, "-"},
    });
    for (const char* bad : {"", "  \n", "\xEF\xBB\xBF{}"}) {
        auto r = read_preferences_text(bad);
        EXPECT_FALSE(r.has_value()) << bad;
    }
}

TEST(PreferencesReader, ErrorsCarryTheTextPosition) {
    auto r = read_preferences_text("{\n  \"launchAtLogin\": true,\n  \"launchAtLogin\": true\n}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "duplicate field `launchAtLogin` at line 3 column 17");

    r = read_preferences_text("{\n  \"remoteInputPort\": 70000\n}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().line(), 2u);
}

TEST(PreferencesArrayForm, ElementsByPositionWithDefaultsForAShortArray) {
    const nlohmann::ordered_json full = default_array();
    ASSERT_EQ(full.size(), 83u);

    auto with = [&](std::size_t count, auto&& edit) {
        nlohmann::ordered_json a = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < count; ++i) a.push_back(full[i]);
        edit(a);
        return a.dump();
    };
    auto none = [](nlohmann::ordered_json&) {};
    auto written_defaults = [](const UserPreferencesWire& w) {
        UserPreferencesWire expected = default_preferences_wire();
        expected.dictationHotkey = default_dictation_binding();
        expected.translationHotkey = default_translation_binding();
        EXPECT_EQ(w, expected);
    };

    const std::string only_hotkey = R"([{"trigger":"fn","mode":"hold","keys":null}])";
    const std::string qa31 = with(31, none);
    const std::string qa32_null = with(32, [](auto& a) { a[31] = nullptr; });
    const std::string null_at_25 = with(25, [](auto& a) { a[24] = nullptr; });
    const std::string eighty = with(80, none);
    const std::string all = with(83, none);
    const std::string one_more = with(83, [](auto& a) { a.push_back(true); });
    std::string eighty_trailing_comma = eighty;
    eighty_trailing_comma.insert(eighty_trailing_comma.size() - 1, ",");

    run_cases({
        // A position missing from the array form takes the wire default, not the missing-key value of the object
        // form: the active pack is "builtin.light" and the migration markers are true.
        {"[]", "", [](const UserPreferencesWire& w) {
             EXPECT_EQ(w, default_preferences_wire());
             EXPECT_EQ(w.activeStylePackId, std::optional<std::string>("builtin.light"));
             EXPECT_TRUE(w.streamingInsertDefaultMigrated);
         }},
        {" [ ] ", "", [](const UserPreferencesWire& w) { EXPECT_EQ(w, default_preferences_wire()); }},
        {only_hotkey, "", [](const UserPreferencesWire& w) {
             UserPreferencesWire expected = default_preferences_wire();
             expected.hotkey = {HotkeyTrigger::Fn, HotkeyMode::Hold, std::nullopt};
             EXPECT_EQ(w, expected);
         }},
        {qa31, "", [](const UserPreferencesWire& w) {
             EXPECT_EQ(w.qaHotkey, default_qa_binding());
             EXPECT_TRUE(w.dictationHotkey.has_value());
             EXPECT_FALSE(w.translationHotkey.has_value());
             EXPECT_TRUE(w.windowsSendInputInsertionOnly);
             EXPECT_TRUE(w.streamingInsertDefaultMigrated);
         }},
        {qa32_null, "", [](const UserPreferencesWire& w) { EXPECT_FALSE(w.qaHotkey.has_value()); }},
        {with(24, none), "", [](const UserPreferencesWire& w) { EXPECT_TRUE(w.windowsSendInputInsertionOnly); }},
        {null_at_25, "invalid type: null, expected a boolean"},
        // The 80 keys of earlier files, and all of them: the defaults with both chords written out.
        {eighty, "", written_defaults},
        {all, "", written_defaults},
        {one_more, "trailing characters", nullptr, "invalid length 84, expected fewer elements in array"},
        {eighty_trailing_comma, "trailing comma", nullptr, "-"},
        {"[{},", "EOF while parsing a value", nullptr, "-"},
        {"[{}", "EOF while parsing a list", nullptr, "-"},
        {"[{} {}]", "expected `,` or `]`", nullptr, "-"},
        {R"([{"trigger":"RightOption"}])", "unknown variant `RightOption`, expected one of " + kTriggerNames},
    });

    // Position 63 is the update channel, 67 the theme.
    auto channel = with(63, [](auto& a) { a[62] = nlohmann::ordered_json::object({{"beta", nullptr}}); });
    auto r = read_preferences_text(channel);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->updateChannel, UpdateChannel::Beta);
    auto two = with(63, [](auto& a) {
        a[62] = nlohmann::ordered_json::object({{"beta", nullptr}, {"stable", nullptr}});
    });
    auto v = read_preferences_value(nlohmann::json::parse(two));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text(), "invalid value: map, expected map with a single key");
}

TEST(PreferencesRecordReaders, ChordAndPromptReadersOverValues) {
    EXPECT_EQ(read_shortcut_binding_from_value(nlohmann::json::parse(R"(["S",["ctrl"]])")).value(),
              default_dictation_binding());
    auto null_chord = read_shortcut_binding_from_value(nullptr);
    ASSERT_FALSE(null_chord.has_value());
    EXPECT_EQ(null_chord.error().text(), "invalid type: null, expected struct ShortcutBinding");
    EXPECT_EQ(read_combo_binding_from_value(nullptr).error().text(),
              "invalid type: null, expected struct ComboBinding");
    EXPECT_EQ(read_hotkey_binding_from_value(nlohmann::json::array()).value(), kMemberDefaults);
    EXPECT_EQ(read_hotkey_binding_from_value(nlohmann::json::parse(R"(["fn","hold",null,null])")).error().text(),
              "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(read_custom_style_prompts_from_value(nlohmann::json::parse(R"({"formal":"x"})")).value().formal, "x");
    EXPECT_EQ(hotkey_trigger_from_name("fn").value(), HotkeyTrigger::Fn);
    EXPECT_EQ(hotkey_trigger_from_name("RightOption").error().text(),
              "unknown variant `RightOption`, expected one of " + kTriggerNames);
    EXPECT_EQ(polish_mode_from_name("formal").value(), PolishMode::Formal);
    EXPECT_EQ(read_update_channel_from_value("nightly").error().text(),
              "unknown variant `nightly`, expected `stable` or `beta`");

    json::TextReader text(R"( ["formal", "raw"] )");
    EXPECT_EQ(read_polish_mode_list(text).value(), (std::vector{PolishMode::Formal, PolishMode::Raw}));
    json::TextReader chord("null");
    EXPECT_EQ(read_shortcut_binding(chord).value(), std::nullopt);
}
