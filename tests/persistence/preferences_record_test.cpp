// The settings record: key table, defaults, value rules, chord rules and the default prompts.
#include <gtest/gtest.h>

#include <set>

#include "core/utf.hpp"
#include "persistence/preferences/preferences.hpp"
#include "persistence/preferences/preferences_store.hpp"

using namespace qm;
using namespace qm::prefs;

static_assert(static_cast<int>(Field::hotkey) == 0);
static_assert(static_cast<int>(Field::windowsSendInputNewlineMode) == 23);
static_assert(static_cast<int>(Field::windowsSendInputInsertionOnly) == 24);
static_assert(static_cast<int>(Field::updateChannel) == 62);
static_assert(static_cast<int>(Field::androidOverlaySizeDp) == 79);
// Keys added later come after it, so that arrays written before keep their positions.
static_assert(static_cast<int>(Field::clipboardReplyHotkeyKept) == 82);

TEST(PreferencesKeys, FieldIndexIsExactAndKnowsTheTwoAliases) {
    const auto& fields = preference_fields();
    std::set<std::string_view> keys;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        EXPECT_EQ(fields[i].index, i);
        EXPECT_EQ(preferences_field_index(fields[i].key), i) << fields[i].key;
        keys.insert(fields[i].key);
    }
    EXPECT_EQ(keys.size(), 83u);
    EXPECT_EQ(fields[0].key, "hotkey");
    EXPECT_EQ(fields[79].key, "androidOverlaySizeDp");
    EXPECT_EQ(fields[80].key, "remoteInputLocale");

    struct Case { std::string_view key; std::optional<std::size_t> index; };
    const Case cases[] = {
        {"windowsSendInputNewlineMode", 23},   {"windowsSendinputNewlineMode", 23},
        {"windowsSendInputInsertionOnly", 24}, {"windowsSendinputInsertionOnly", 24},
        {"WindowsSendInputNewlineMode", {}},   {"HotKey", {}},
        {"hotkey ", {}},                       {"", {}},
        {"theme", {}},                         {"themeMode", 66},
        {"androidOverlayCancelSwipeDirection", 78},  // 34 bytes, the longest key
        {"androidOverlayCancelSwipeDirectionX", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(preferences_field_index(c.key), c.index) << c.key;
}

TEST(PreferencesDefaults, RecordAndWireDefaults) {
    const Preferences p = default_preferences();
    EXPECT_EQ(p.emojiPool.size(), 60u);
    EXPECT_EQ(utf::count_scalars(p.emojiPool), 24u);  // 12 emoji (one with a variation selector) and 11 commas
    EXPECT_EQ(p.emojiPool, default_emoji_pool());
    EXPECT_EQ(p.workingLanguages, std::vector<std::string>{"简体中文"});
    EXPECT_EQ(p.dictationHotkey, (ShortcutBinding{"S", {"ctrl"}}));
    EXPECT_EQ(p.customComboHotkey, (ComboBinding{"S", {"ctrl"}}));
    EXPECT_EQ(p.translationHotkey, (ShortcutBinding{"Shift", {}}));
    EXPECT_EQ(p.codingAgentVoiceHotkey, (ShortcutBinding{"LeftControl", {}}));
    EXPECT_EQ(p.codingAgentPanelHotkey, (ShortcutBinding{"Enter", {"cmd", "shift"}}));
    EXPECT_EQ(p.activeStylePackId, "builtin.light");
    EXPECT_EQ(p.styleSystemPrompts, default_style_system_prompts());

    const UserPreferencesWire w = default_preferences_wire();
    EXPECT_FALSE(w.dictationHotkey.has_value());
    EXPECT_FALSE(w.translationHotkey.has_value());
    EXPECT_EQ(w.activeStylePackId, "builtin.light");
    EXPECT_TRUE(w.windowsSendInputInsertionOnly);
    EXPECT_EQ(w.qaHotkey, default_qa_binding());
}

TEST(PreferencesValueRules, ClampsAndNormalisations) {
    struct Case {
        std::uint32_t reply, size;
        std::uint8_t emoji;
        std::uint32_t reply_out, size_out;
        std::uint8_t emoji_out;
    };
    const Case cases[] = {
        {0, 0, 51, 120, 48, 50},   {40, 72, 50, 40, 72, 50},  {39, 47, 0, 40, 48, 0},
        {1000, 200, 255, 500, 120, 50}, {501, 121, 10, 500, 120, 10}, {500, 120, 49, 500, 120, 49},
    };
    for (const auto& c : cases) {
        Preferences p;
        p.replyMaxChars = c.reply;
        p.androidOverlaySizeDp = c.size;
        p.emojiProbabilityPercent = c.emoji;
        apply_value_rules(p);
        EXPECT_EQ(p.replyMaxChars, c.reply_out) << c.reply;
        EXPECT_EQ(p.androidOverlaySizeDp, c.size_out) << c.size;
        EXPECT_EQ(p.emojiProbabilityPercent, c.emoji_out) << int(c.emoji);
    }

    const std::pair<AndroidInsertStrategy, AndroidInsertStrategy> strategies[] = {
        {AndroidInsertStrategy::Auto, AndroidInsertStrategy::Accessibility},
        {AndroidInsertStrategy::Ime, AndroidInsertStrategy::Accessibility},
        {AndroidInsertStrategy::Accessibility, AndroidInsertStrategy::Accessibility},
        {AndroidInsertStrategy::Clipboard, AndroidInsertStrategy::Clipboard},
    };
    for (auto [in, out] : strategies) {
        Preferences p;
        p.androidInsertStrategy = in;
        apply_value_rules(p);
        EXPECT_EQ(p.androidInsertStrategy, out);
    }
    const std::pair<AndroidOverlayTrigger, AndroidOverlayTrigger> triggers[] = {
        {AndroidOverlayTrigger::Keyboard, AndroidOverlayTrigger::Background},
        {AndroidOverlayTrigger::Background, AndroidOverlayTrigger::Background},
        {AndroidOverlayTrigger::Always, AndroidOverlayTrigger::Always},
    };
    for (auto [in, out] : triggers) {
        Preferences p;
        p.androidOverlayTrigger = in;
        apply_value_rules(p);
        EXPECT_EQ(p.androidOverlayTrigger, out);
    }
    // The phone page's language: the five it is served in, anything else the first.
    const std::pair<std::string, std::string> locales[] = {
        {"en", "en"}, {" ja ", "ja"}, {"zh-TW", "zh-TW"}, {"ko", "ko"}, {"fr", "zh-CN"}, {"", "zh-CN"}, {"EN", "zh-CN"},
    };
    for (const auto& [in, out] : locales) {
        Preferences p;
        p.remoteInputLocale = in;
        apply_value_rules(p);
        EXPECT_EQ(p.remoteInputLocale, out) << in;
    }
}

TEST(PreferencesValueRules, TextNormalisations) {
    const std::pair<std::string, std::string> address[] = {
        {" 您 ", "nin"}, {"nin", "nin"}, {"Nin", "auto"}, {"你", "ni"}, {"\u3000ni\n", "ni"},
        {"NI", "auto"},  {"", "auto"},   {"auto", "auto"}, {"x", "auto"},
    };
    for (const auto& [in, out] : address) EXPECT_EQ(normalize_reply_address_preference(in), out) << in;

    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += "e" + std::to_string(i) + (i % 2 ? "，" : " ");
    std::string first24;
    for (int i = 0; i < 24; ++i) first24 += (i ? "," : "") + ("e" + std::to_string(i));
    const std::pair<std::string, std::string> pools[] = {
        {" ,，\t ，", default_emoji_pool()},
        {"", default_emoji_pool()},
        {"😊 😄,✨，💗", "😊,😄,✨,💗"},
        {"  a ,, b\u3000c  ", "a,b,c"},
        {thirty, first24},
    };
    for (const auto& [in, out] : pools) EXPECT_EQ(normalize_emoji_pool(in), out) << in;

    const std::pair<std::string, std::string> sources[] = {
        {"nuget", "nuget"}, {" ort-nightly ", "ort-nightly"}, {"NuGet", "auto"}, {"", "auto"}, {"x", "auto"},
    };
    for (const auto& [in, out] : sources) EXPECT_EQ(parse_foundry_runtime_source(in), out) << in;
}

TEST(ChordRules, TriggerKeysAndPasteChords) {
    const std::pair<ShortcutBinding, std::optional<HotkeyTrigger>> triggers[] = {
        {{"RightAlt", {}}, HotkeyTrigger::RightOption},
        {{"right option", {}}, HotkeyTrigger::RightOption},
        {{"Function", {}}, HotkeyTrigger::Fn},
        {{" Right_Ctrl ", {}}, HotkeyTrigger::RightControl},
        {{"LEFT-META", {}}, HotkeyTrigger::LeftCommand},
        {{"MediaPlayPause", {}}, HotkeyTrigger::MediaPlayPause},
        {{"Ctrl-Right", {}}, std::nullopt},
        {{"RightControl", {"shift"}}, std::nullopt},
        {{"S", {}}, std::nullopt},
    };
    for (const auto& [binding, trigger] : triggers) EXPECT_EQ(binding_trigger_key(binding), trigger) << binding.primary;

    // Every chord the loader derives from a stored trigger names that trigger again (rightAlt as rightOption).
    for (std::size_t i = 0; i < 11; ++i) {
        auto t = static_cast<HotkeyTrigger>(i);
        auto chord = dictation_binding_from_legacy_hotkey({t, HotkeyMode::Toggle, std::nullopt}, std::nullopt);
        ASSERT_TRUE(chord.has_value());
        EXPECT_EQ(binding_trigger_key(*chord), t == HotkeyTrigger::RightAlt ? HotkeyTrigger::RightOption : t);
    }

    struct Paste { ShortcutBinding binding; PasteShortcut paste; bool matches; };
    const Paste pastes[] = {
        {{"V", {"ctrl"}}, PasteShortcut::CtrlV, true},
        {{"v", {"Control"}}, PasteShortcut::CtrlV, true},
        {{"V", {"cmd"}}, PasteShortcut::CtrlV, true},
        {{"V", {"ctrl-left"}}, PasteShortcut::CtrlV, true},
        {{"V", {"ctrl", "shift"}}, PasteShortcut::CtrlV, false},
        {{"V", {"shift", "ctrl", "ctrl"}}, PasteShortcut::CtrlShiftV, true},
        {{"insert", {"Shift"}}, PasteShortcut::ShiftInsert, true},
        {{"Y", {"ctrl", "shift"}}, PasteShortcut::CtrlShiftV, false},
        {{"V", {"win"}}, PasteShortcut::CtrlV, false},
    };
    for (const auto& p : pastes)
        EXPECT_EQ(binding_matches_paste_shortcut(p.binding, p.paste), p.matches) << p.binding.primary;
}

TEST(DefaultStylePrompts, CompositionAndCustomAdditions) {
    namespace b = prompt_blocks;
    const StyleSystemPrompts p = default_style_system_prompts();
    EXPECT_EQ(p.raw, std::string(b::kRole) + "\n\n{{HOTWORDS}}\n\n" + std::string(b::kRawTask) + "\n\n" +
                         std::string(b::kGeneralRules) + "\n\n" + std::string(b::kOutputRules));
    EXPECT_TRUE(p.raw.starts_with("# 角色\n语音输入整理器。先理解用户意图，再贴合用户原本句子做语法整理与必要的结构化，"
                                  "让最终结果就是用户真正想表达的内容。"));
    EXPECT_NE(p.raw.find("\n\n# 任务（原文）\n仅做最小化整理：补全标点、必要分句。\n"), std::string::npos);
    EXPECT_NE(p.raw.find("\n\n# 通用规则\n"), std::string::npos);
    EXPECT_NE(p.raw.find("禁止以“根据你/您给的内容”“我整理如下”“以下是整理后的内容”“优化如下”“结构化整理如下”等句式开头。"),
              std::string::npos);
    EXPECT_NE(p.raw.find("\n\n# 反 AI 自述式表达（强约束）\n"), std::string::npos);
    EXPECT_EQ(p.raw.find("\n\n\n"), std::string::npos);
    EXPECT_FALSE(p.raw.starts_with("\n") || p.raw.ends_with("\n"));

    EXPECT_TRUE(p.light.starts_with("# 角色\n\n你是行业语音输入整理助手。用户输入来自语音识别（ASR），"));
    EXPECT_NE(p.light.find("\n{{HOTWORDS}}\n"), std::string::npos);
    std::size_t last = 0;
    for (const char* heading : {"# 一、保意润色口吻", "# 二、输出长度", "# 三、行业术语纠错", "# 四、价格和事实",
                                "# 五、重复和吞字处理", "# 六、ASR 纠错（分级 + 词表）", "# 七、图片/专业建议边界",
                                "# 八、输出", "# 示例", "## 示例 1：直接润色", "## 示例 2：问题只整理，不回答",
                                "## 示例 3：描述意图也只整理"}) {
        std::size_t at = p.light.find(heading, last);
        ASSERT_NE(at, std::string::npos) << heading;
        last = at;
    }
    EXPECT_EQ(p.structured, p.light + std::string(b::kGeneration));
    EXPECT_TRUE(b::kGeneration.starts_with("\n\n# 当前模式：帮我生成\n"));
    EXPECT_NE(b::kGeneration.find("\n\n# 当前回复风格：强转化行业助手\n"), std::string::npos);
    EXPECT_EQ(p.formal, p.light + std::string(b::kDoctorAssistant));
    EXPECT_TRUE(b::kDoctorAssistant.starts_with("\n\n# 当前回复风格：专业医生助理\n"));

    CustomStylePrompts add;
    add.raw = "  只用短句 \n";
    add.light = " \t\u3000";
    add.structured = "加一条";
    StyleSystemPrompts base = p;
    base.formal = "已有\n\n# 用户自定义附加要求\n旧的";
    add.formal = "新的";
    base.structured = "生成提示\n\n\n";
    const StyleSystemPrompts once = append_custom_style_prompts(base, add);
    EXPECT_EQ(once.raw, p.raw + "\n\n# 用户自定义附加要求\n只用短句");
    EXPECT_EQ(once.light, p.light);
    EXPECT_EQ(once.structured, "生成提示\n\n# 用户自定义附加要求\n加一条");
    EXPECT_EQ(once.formal, base.formal);
    EXPECT_EQ(append_custom_style_prompts(once, add), once);
}

TEST(PreferencesConversion, LegacyDictationBinding) {
    auto custom = HotkeyBinding{HotkeyTrigger::Custom, HotkeyMode::Toggle, std::nullopt};
    auto missing = dictation_binding_from_legacy_hotkey(custom, std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "hotkey.trigger is custom but dictationHotkey/customComboHotkey is missing");
    EXPECT_EQ(dictation_binding_from_legacy_hotkey(custom, ComboBinding{"K", {"alt", "Alt"}}).value(),
              (ShortcutBinding{"K", {"alt", "Alt"}}));
    EXPECT_EQ(dictation_binding_from_legacy_hotkey({HotkeyTrigger::RightAlt, HotkeyMode::Hold, std::nullopt},
                                                   std::nullopt)
                  .value(),
              (ShortcutBinding{"RightOption", {}}));
}
