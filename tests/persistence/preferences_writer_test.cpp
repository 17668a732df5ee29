// The file text of preferences.json and the compact page form.
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "persistence/preferences/preferences_json.hpp"

using namespace qm;
using namespace qm::prefs;

namespace {

std::string q(std::string_view s) { return json::escape(s); }

// The file expected for the default record, written out member by member.
std::string expected_default_file() {
    const StyleSystemPrompts p = default_style_system_prompts();
    std::string t;
    t += "{\n";
    t += "  \"hotkey\": {\n    \"trigger\": \"custom\",\n    \"mode\": \"toggle\",\n    \"keys\": null\n  },\n";
    t += "  \"dictationHotkey\": {\n    \"primary\": \"S\",\n    \"modifiers\": [\n      \"ctrl\"\n    ]\n  },\n";
    t += "  \"defaultMode\": \"raw\",\n";
    t += "  \"enabledModes\": [\n    \"raw\",\n    \"light\",\n    \"structured\",\n    \"formal\"\n  ],\n";
    t += "  \"activeStylePackId\": \"builtin.light\",\n";
    t += "  \"styleSystemPrompts\": {\n    \"raw\": " + q(p.raw) + ",\n    \"light\": " + q(p.light) +
         ",\n    \"structured\": " + q(p.structured) + ",\n    \"formal\": " + q(p.formal) + "\n  },\n";
    t += "  \"customStylePrompts\": {\n    \"raw\": \"\",\n    \"light\": \"\",\n    \"structured\": \"\",\n"
         "    \"formal\": \"\"\n  },\n";
    t += R"(  "launchAtLogin": false,
  "showCapsule": true,
  "muteDuringRecording": false,
  "audioCueOnRecord": true,
  "microphoneDeviceName": "",
  "activeAsrProvider": "volcengine",
  "activeLlmProvider": "ark",
  "replyAddressPreference": "auto",
  "emojiProbabilityPercent": 10,
  "emojiPool": "😊,😄,✨,💗,👍,🙌,🌸,😉,🤝,💪,❤️,🥰",
  "replyMaxChars": 120,
  "llmThinkingEnabled": false,
  "restoreClipboardAfterPaste": true,
  "pasteShortcut": "ctrlV",
  "allowNonTsfInsertionFallback": true,
  "windowsInsertionMode": "sendInput",
  "windowsSendInputNewlineMode": "enter",
  "windowsSendInputInsertionOnly": true,
  "windowsShowWordlarkInKeyboardList": false,
  "windowsNoKeyboardProfileMigrated": true,
  "workingLanguages": [
    "简体中文"
  ],
  "translationTargetLanguage": "",
  "chineseScriptPreference": "auto",
  "outputLanguagePreference": "auto",
  "qaHotkey": {
    "primary": ";",
    "modifiers": [
      "ctrl",
      "shift"
    ]
  },
  "qaSaveHistory": false,
  "customComboHotkey": {
    "primary": "S",
    "modifiers": [
      "ctrl"
    ]
  },
  "translationHotkey": {
    "primary": "Shift",
    "modifiers": []
  },
  "switchStyleHotkey": {
    "primary": "S",
    "modifiers": [
      "ctrl",
      "shift"
    ]
  },
  "openAppHotkey": {
    "primary": "O",
    "modifiers": [
      "ctrl",
      "shift"
    ]
  },
  "clipboardReplyHotkey": {
    "primary": "Y",
    "modifiers": [
      "ctrl",
      "shift"
    ]
  },
  "codingAgentEnabled": false,
  "codingAgentProvider": "claude-code-cli",
  "codingAgentModel": null,
  "codingAgentPermissionMode": "acceptEdits",
  "codingAgentWorkdir": null,
  "codingAgentExe": null,
  "codingAgentVoiceHotkey": {
    "primary": "LeftControl",
    "modifiers": []
  },
  "codingAgentPanelHotkey": {
    "primary": "Enter",
    "modifiers": [
      "cmd",
      "shift"
    ]
  },
  "codingAgentQuickHotkey": null,
  "remoteInputEnabled": false,
  "remoteInputPort": 8443,
  "remoteInputPin": "",
  "remoteInputDefaultMode": "toggle",
  "localAsrActiveModel": "qwen3-asr-0.6b",
  "localAsrMirror": "huggingface",
  "localAsrKeepLoadedSecs": 300,
  "localAsrModelsBaseDir": "",
  "foundryLocalAsrModel": "whisper-small",
  "foundryLocalRuntimeSource": "auto",
  "foundryLocalAsrLanguageHint": "",
  "foundryLocalAsrKeepLoadedSecs": 300,
  "sherpaOnnxModel": "sense-voice-small-zh",
  "sherpaOnnxLanguageHint": "",
  "sherpaOnnxKeepLoadedSecs": 300,
  "updateChannel": "stable",
  "historyRetentionDays": 7,
  "polishContextWindowMinutes": 5,
  "startMinimized": false,
  "themeMode": "system",
  "streamingInsert": true,
  "streamingInsertDefaultMigrated": true,
  "streamingInsertSaveClipboard": true,
  "autoUpdateCheck": true,
  "historyMaxEntries": null,
  "recordAudioForDebug": false,
  "audioRecordingMaxEntries": null,
  "androidInsertStrategy": "accessibility",
  "androidOverlayTrigger": "background",
  "androidOverlayActivationMode": "tap",
  "androidOverlayLeftSwipeAction": "translation",
  "androidOverlayCancelSwipeDirection": "up",
  "androidOverlaySizeDp": 72,
  "remoteInputLocale": "zh-CN",
  "openAppHotkeyKept": null,
  "clipboardReplyHotkeyKept": null
})";
    return t;
}

std::string pretty(const Preferences& p) {
    auto text = encode_preferences_pretty(p);
    EXPECT_TRUE(text.has_value());
    return text ? *text : std::string();
}

}  // namespace

TEST(PreferencesFileWriter, DefaultRecordHasTheCanonicalLayout) {
    const std::string text = pretty(default_preferences());
    EXPECT_EQ(text, expected_default_file());
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\t'), std::string::npos);
    EXPECT_EQ(text.find(" \n"), std::string::npos);
    EXPECT_EQ(pretty(default_preferences()), text) << "writing twice gives the same bytes";
}

TEST(PreferencesFileWriter, KeyListsEscapesAndNumberWidths) {
    Preferences p;
    p.hotkey.keys = std::vector<HotkeyKey>{{"KeyA"}};
    p.enabledModes = {};
    p.workingLanguages = {};
    p.microphoneDeviceName = std::string("a\"b\\c\nd\te\x01/\x7f");
    p.emojiProbabilityPercent = 255;
    p.remoteInputPort = 65535;
    p.replyMaxChars = 4294967295u;
    p.historyRetentionDays = 0;
    p.historyMaxEntries = 0;
    const std::string text = pretty(p);

    EXPECT_NE(text.find("  \"hotkey\": {\n    \"trigger\": \"custom\",\n    \"mode\": \"toggle\",\n    \"keys\": [\n"
                        "      {\n        \"code\": \"KeyA\"\n      }\n    ]\n  },\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n  \"enabledModes\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"workingLanguages\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"microphoneDeviceName\": \"a\\\"b\\\\c\\nd\\te\\u0001/\x7f\",\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"emojiProbabilityPercent\": 255,\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"remoteInputPort\": 65535,\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"replyMaxChars\": 4294967295,\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"historyRetentionDays\": 0,\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"historyMaxEntries\": 0,\n"), std::string::npos);

    Preferences none;
    none.hotkey.keys = std::vector<HotkeyKey>{};
    none.qaHotkey.reset();
    none.customComboHotkey.reset();
    none.switchStyleHotkey.reset();
    none.openAppHotkey.reset();
    none.clipboardReplyHotkey.reset();
    none.codingAgentVoiceHotkey.reset();
    none.codingAgentPanelHotkey.reset();
    const std::string bare = pretty(none);
    EXPECT_NE(bare.find("\n    \"keys\": []\n"), std::string::npos);
    for (const char* key : {"qaHotkey", "customComboHotkey", "switchStyleHotkey", "openAppHotkey",
                            "clipboardReplyHotkey", "codingAgentModel", "codingAgentWorkdir", "codingAgentExe",
                            "codingAgentVoiceHotkey", "codingAgentPanelHotkey", "codingAgentQuickHotkey",
                            "historyMaxEntries", "audioRecordingMaxEntries"})
        EXPECT_NE(bare.find("\n  \"" + std::string(key) + "\": null"), std::string::npos) << key;
}

TEST(PreferencesPageForm, IsTheFileFormWithoutWhiteSpace) {
    Preferences p;
    p.microphoneDeviceName = "Mic \"USB\"\nB";
    p.enabledModes = {PolishMode::Formal, PolishMode::Raw};
    p.workingLanguages = {"简体中文", "English"};
    p.qaHotkey.reset();
    p.codingAgentModel = "m";

    const std::string page = preferences_json(p);
    EXPECT_TRUE(page.starts_with(
        R"({"hotkey":{"trigger":"custom","mode":"toggle","keys":null},"dictationHotkey":{"primary":"S",)"));
    EXPECT_EQ(page.back(), '}');
    EXPECT_NE(page.find(R"("microphoneDeviceName":"Mic \"USB\"\nB")"), std::string::npos);
    EXPECT_NE(page.find(R"("enabledModes":["formal","raw"])"), std::string::npos);
    EXPECT_NE(page.find(R"("workingLanguages":["简体中文","English"])"), std::string::npos);
    EXPECT_NE(page.find(R"("qaHotkey":null,)"), std::string::npos);
    EXPECT_NE(page.find(R"("translationHotkey":{"primary":"Shift","modifiers":[]})"), std::string::npos);

    // Both layouts parse to the same value with the same key order, and only white space differs.
    auto from_page = json::parse_ordered(page);
    auto from_file = json::parse_ordered(pretty(p));
    ASSERT_TRUE(from_page && from_file);
    EXPECT_EQ(*from_page, *from_file);
    EXPECT_EQ(from_page->size(), 83u);
    std::size_t i = 0;
    for (const auto& [key, value] : from_page->items()) EXPECT_EQ(key, preference_fields()[i++].key);

    std::string appended = "x";
    write_preferences_json(p, appended);
    EXPECT_EQ(appended, "x" + page);
}

TEST(PreferencesFileWriter, AliasKeysAreNeverWritten) {
    auto wire = read_preferences_text(R"({"windowsSendinputNewlineMode":"crLf","windowsSendinputInsertionOnly":true})");
    ASSERT_TRUE(wire.has_value()) << wire.error().text();
    Preferences p;
    p.windowsSendInputNewlineMode = wire->windowsSendInputNewlineMode;
    const std::string text = pretty(p);
    EXPECT_EQ(text.find("windowsSendinput"), std::string::npos);
    EXPECT_NE(text.find("\"windowsSendInputNewlineMode\": \"crLf\""), std::string::npos);
}

namespace {
// The record as a reader gives it back from a complete file: every key present.
UserPreferencesWire as_wire(const Preferences& p) {
    UserPreferencesWire w;
#define QM_TEST_COPY(name, ...) w.name = p.name;
    QM_PREFERENCES_FIELDS(QM_TEST_COPY)
#undef QM_TEST_COPY
    return w;
}

template <class E>
void expect_every_value_round_trips(E Preferences::*member) {
    for (std::size_t i = 0; i < EnumNames<E>::names.size(); ++i) {
        Preferences p;
        p.*member = static_cast<E>(i);
        for (const std::string& text : {pretty(p), preferences_json(p)}) {
            auto back = read_preferences_text(text);
            ASSERT_TRUE(back.has_value()) << back.error().text();
            EXPECT_EQ(*back, as_wire(p)) << EnumNames<E>::names[i];
        }
    }
}
}  // namespace

TEST(PreferencesFileWriter, EveryEnumerationValueRoundTrips) {
    expect_every_value_round_trips(&Preferences::defaultMode);
    expect_every_value_round_trips(&Preferences::pasteShortcut);
    expect_every_value_round_trips(&Preferences::windowsInsertionMode);
    expect_every_value_round_trips(&Preferences::windowsSendInputNewlineMode);
    expect_every_value_round_trips(&Preferences::chineseScriptPreference);
    expect_every_value_round_trips(&Preferences::outputLanguagePreference);
    expect_every_value_round_trips(&Preferences::updateChannel);
    expect_every_value_round_trips(&Preferences::themeMode);
    expect_every_value_round_trips(&Preferences::androidInsertStrategy);
    expect_every_value_round_trips(&Preferences::androidOverlayTrigger);
    expect_every_value_round_trips(&Preferences::androidOverlayActivationMode);
    expect_every_value_round_trips(&Preferences::androidOverlayLeftSwipeAction);
    expect_every_value_round_trips(&Preferences::androidOverlayCancelSwipeDirection);
    for (std::size_t t = 0; t < EnumNames<HotkeyTrigger>::names.size(); ++t)
        for (std::size_t m = 0; m < EnumNames<HotkeyMode>::names.size(); ++m) {
            Preferences p;
            p.hotkey = {static_cast<HotkeyTrigger>(t), static_cast<HotkeyMode>(m), std::vector<HotkeyKey>{{"F1"}}};
            auto back = read_preferences_text(preferences_json(p));
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(back->hotkey, p.hotkey);
        }
}
