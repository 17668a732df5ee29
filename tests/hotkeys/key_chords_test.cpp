// The chord vocabulary, the hook's per-key decisions and the side-aware combination monitor, as tables.
#include <gtest/gtest.h>

#include <cstdlib>

#include "hotkeys/keyboard_hook.hpp"
#include "hotkeys/key_chords.hpp"
#include "hotkeys/side_aware_combo.hpp"

namespace qm::hotkeys {
namespace {

namespace vk = platform::vk;
using prefs::HotkeyTrigger;
using Kind = ComboHotkeyError::Kind;

ShortcutBinding chord(std::string primary, std::vector<std::string> modifiers = {}) {
    return {std::move(primary), std::move(modifiers)};
}

TEST(KeyChords, TriggerResolution) {
    struct Case {
        ShortcutBinding chord;
        std::optional<HotkeyTrigger> trigger;
    } cases[] = {
        {chord("RightAlt"), HotkeyTrigger::RightOption},   {chord("right option"), HotkeyTrigger::RightOption},
        {chord("Function"), HotkeyTrigger::Fn},            {chord("Ctrl-Right"), std::nullopt},
        {chord("RightControl", {"shift"}), std::nullopt},  {chord("Right Ctrl"), HotkeyTrigger::RightControl},
        {chord("right_ctrl"), HotkeyTrigger::RightControl}, {chord("PlayPause"), HotkeyTrigger::MediaPlayPause},
    };
    for (const auto& c : cases) EXPECT_EQ(binding_trigger_key(c.chord), c.trigger) << c.chord.primary;
    EXPECT_EQ(trigger_virtual_key(HotkeyTrigger::Fn), vk::RControl);
    EXPECT_EQ(trigger_virtual_key(HotkeyTrigger::RightAlt), vk::RMenu);
    EXPECT_EQ(trigger_virtual_key(HotkeyTrigger::Custom), std::nullopt);
}

TEST(KeyChords, ParseKey) {
    struct Case {
        std::string primary;
        std::string code;   // empty: refused
        std::string error;  // the refusal's display text
    } cases[] = {
        {"a", "KeyA", ""},        {"?", "Slash", ""},     {"Esc", "Escape", ""},     {"escape", "Escape", ""},
        {"f12", "F12", ""},       {"@", "Digit2", ""},    {"~", "Backquote", ""},    {" Tab ", "Tab", ""},
        {"   ", "", "快捷键还没有主键，请重新录制快捷键。"},
        {"Insert", "", "不能用插入键（Insert）作快捷键，请换一个键。"},
        {"ScrollLock", "", "不能用滚动锁定键（Scroll Lock）作快捷键，请换一个键。"},
        {"ContextMenu", "", "不能用菜单键作快捷键，请换一个键。"},
        {"Numpad7", "", "不能用小键盘数字 7 键作快捷键，请换一个键。"},
        {"；", "", "不能用“；”键作快捷键，请换一个键。"},
        {"F13", "", "不能用 F13 键作快捷键，请换一个键。"},
    };
    for (const auto& c : cases) {
        auto key = parse_hotkey_key(c.primary);
        if (c.code.empty()) {
            ASSERT_FALSE(key) << c.primary;
            EXPECT_EQ(key.error().display(), c.error);
        } else {
            ASSERT_TRUE(key) << c.primary;
            EXPECT_EQ(key->code, c.code);
        }
    }
}

TEST(KeyChords, CombinationAndSupport) {
    auto ctrl_s = binding_to_combination(chord("S", {"Ctrl", "ctrl"}));
    ASSERT_TRUE(ctrl_s);
    EXPECT_EQ(ctrl_s->modifiers, platform::mods::Control);
    EXPECT_EQ(ctrl_s->vk, vk::KeyA + ('S' - 'A'));
    EXPECT_EQ(*binding_to_combination(chord("S", {"CMD"})), *ctrl_s);

    struct Refusal {
        ShortcutBinding chord;
        bool supported_check;  // check_binding_supported (else binding_to_combination)
        std::string text;      // empty: accepted
    } cases[] = {
        {chord("S", {"ctrl-left"}), false, "快捷键里的左 Ctrl 键用不了，请重新录制快捷键。"},
        {chord("RightControl"), false, "右 Ctrl 键不能单独作快捷键，请和字母、数字或 F 键一起按。"},
        {chord("", {"caps"}), false, "快捷键里的大写锁定键（Caps Lock）用不了，请重新录制快捷键。"},
        {chord("Shift"), true, ""},
        {chord(" Shift"), true, "Shift 键不能单独作快捷键，请和字母、数字或 F 键一起按。"},
        {chord("S", {"ctrl-left", "shift-right"}), true, ""},
        {chord("S", {"ctrl-left", "Shift"}), true, "快捷键里的 Shift 键用不了，请重新录制快捷键。"},
        {chord("Insert", {"ctrl-left"}), true, "不能用插入键（Insert）作快捷键，请换一个键。"},
        {chord("LeftControl"), true, ""},
        {chord("S", {"ctrl-left", "alt"}), true, "快捷键里的 Alt 键用不了，请重新录制快捷键。"},
    };
    for (const auto& c : cases) {
        std::string got;
        if (c.supported_check) {
            if (auto r = check_binding_supported(c.chord); !r) got = r.error().display();
        } else {
            if (auto r = binding_to_combination(c.chord); !r) got = r.error().display();
        }
        EXPECT_EQ(got, c.text) << c.chord.primary;
    }
}

TEST(KeyChords, EquivalenceLabelsAndWriteBack) {
    EXPECT_TRUE(bindings_equivalent(chord("S", {"cmd"}), chord("s", {"Control"})));
    EXPECT_TRUE(bindings_equivalent(chord("S", {"cmd-left"}), chord("S", {"win"})));
    EXPECT_FALSE(bindings_equivalent(chord("S", {"cmd-left"}), chord("S", {"cmd"})));
    EXPECT_TRUE(bindings_equivalent(chord("S", {"super-left"}), chord("S", {"cmd-left"})));
    EXPECT_FALSE(bindings_equivalent(chord("S", {"ctrl-left"}), chord("S", {"ctrl-right"})));
    EXPECT_TRUE(bindings_equivalent(chord("Page_Up", {"ctrl"}), chord("page-up", {"ctrl"})));
    EXPECT_FALSE(bindings_equivalent(chord("LeftControl"), chord("S", {"ctrl"})));
    EXPECT_TRUE(prefs::binding_matches_paste_shortcut(chord("insert", {"Shift"}), prefs::PasteShortcut::ShiftInsert));

    EXPECT_EQ(format_binding_label(chord("s", {"shift", "ctrl"})), "Ctrl+Shift+S");
    EXPECT_EQ(format_binding_label(chord("F5", {"ALT"})), "Alt+F5");
    EXPECT_EQ(format_binding_label(chord("")), "?");
    EXPECT_EQ(format_binding_label(chord("S", {"ctrl-left"})), "S");
    EXPECT_EQ(format_binding_label(prefs::default_qa_binding()), "Ctrl+Shift+;");

    auto p = prefs::default_preferences();
    p.dictationHotkey = chord("LeftShift");
    apply_dictation_binding_to_prefs(p);
    EXPECT_EQ(p.hotkey.trigger, HotkeyTrigger::LeftShift);
    EXPECT_FALSE(p.customComboHotkey);
    p.dictationHotkey = chord("S", {"ctrl"});
    apply_dictation_binding_to_prefs(p);
    EXPECT_EQ(p.hotkey.trigger, HotkeyTrigger::Custom);
    EXPECT_EQ(p.customComboHotkey, (ComboBinding{"S", {"ctrl"}}));
    p.dictationHotkey = chord(" ", {"ctrl"});
    apply_dictation_binding_to_prefs(p);
    EXPECT_FALSE(p.customComboHotkey);
}

// ---------------------------------------------------------------------------------------------------------------
// The hook procedure

struct Step {
    std::uint32_t vk;
    bool down;
    bool injected = false;
};

class HookProcedure : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv(std::string(kSyntheticEventsVariable).c_str());
        ctx.state = std::make_shared<HookTriggerState>();
        ctx.state->dictation_binding = {HotkeyTrigger::RightControl, prefs::HotkeyMode::Toggle, std::nullopt};
        auto [tx, r] = make_channel<HookEvent>();
        ctx.events = std::move(tx);
        rx = std::move(r);
        handle = std::make_shared<KeyboardHookHandle>(ctx.state, std::make_shared<HookThreadControl>());
    }
    void TearDown() override { unsetenv(std::string(kSyntheticEventsVariable).c_str()); }
    // Runs the steps; gives "S"/"P" per step and the events sent.
    std::pair<std::string, std::vector<HookEvent>> run(std::initializer_list<Step> steps) {
        std::string verdicts;
        for (const auto& s : steps)
            verdicts += hook_procedure(ctx, {s.vk, s.down, false, s.injected}) == platform::KeyVerdict::Swallow ? 'S'
                                                                                                                : 'P';
        std::vector<HookEvent> events;
        while (auto e = rx.try_recv()) events.push_back(*e);
        return {verdicts, events};
    }

    HookContext ctx;
    Receiver<HookEvent> rx;
    std::shared_ptr<KeyboardHookHandle> handle;
};

using E = HookEvent;

TEST_F(HookProcedure, PerKeyDecisions) {
    // Trigger with auto-repeat: one press, repeats swallowed, the release reported and swallowed.
    EXPECT_EQ(run({{vk::RControl, true}, {vk::RControl, true}, {vk::RControl, true}, {vk::RControl, false}}),
              std::make_pair(std::string("SSSS"), std::vector<E>{E::TriggerPressed, E::TriggerReleased}));
    // Escape: every key-down (repeats too) reported and passed; its key-up sends nothing.
    EXPECT_EQ(run({{vk::Escape, true}, {vk::Escape, true}, {vk::Escape, false}}),
              std::make_pair(std::string("PPP"), std::vector<E>{E::Escape, E::Escape}));
    // One Shift latch for both Shift keys.
    EXPECT_EQ(run({{vk::LShift, true}, {vk::RShift, true}, {vk::RShift, false}, {vk::RShift, true}}),
              std::make_pair(std::string("PPPP"), std::vector<E>{E::TranslationKeyPressed, E::TranslationKeyPressed}));
    // Other keys pass untouched.
    EXPECT_EQ(run({{vk::KeyA, true}, {vk::KeyA, false}}), std::make_pair(std::string("PP"), std::vector<E>{}));
}

TEST_F(HookProcedure, KeyUpIsSwallowedOnlyWhenItsKeyDownWas) {
    // The trigger was already down when the hook came: its key-up reaches the focused program.
    EXPECT_EQ(run({{vk::RControl, false}}), std::make_pair(std::string("P"), std::vector<E>{}));
    // The binding changes while the old trigger is held: the old key's key-up goes where its key-down went
    // (swallowed), sends nothing, and the new key is watched.
    EXPECT_EQ(run({{vk::RControl, true}}).first, "S");
    handle->update_dictation_binding({HotkeyTrigger::LeftControl, prefs::HotkeyMode::Toggle, std::nullopt});
    EXPECT_EQ(run({{vk::RControl, false}, {vk::LControl, true}, {vk::LControl, false}}),
              std::make_pair(std::string("SSS"), std::vector<E>{E::TriggerPressed, E::TriggerReleased}));
}

TEST_F(HookProcedure, InjectedEventsFollowTheSwitch) {
    struct Case {
        const char* value;  // null: unset
        std::string verdict;
        std::vector<E> events;
    } cases[] = {
        {nullptr, "P", {}}, {"true", "P", {}}, {"1 ", "P", {}}, {"1", "S", {E::TriggerPressed}},
    };
    for (const auto& c : cases) {
        if (c.value) setenv(std::string(kSyntheticEventsVariable).c_str(), c.value, 1);
        else unsetenv(std::string(kSyntheticEventsVariable).c_str());
        handle->reset_trigger_latches();
        EXPECT_EQ(run({{vk::RControl, true, true}}), std::make_pair(c.verdict, c.events))
            << (c.value ? c.value : "unset");
        run({{vk::RControl, false, true}});
    }
}

TEST_F(HookProcedure, ExtraTriggersAndLatches) {
    // A QA trigger equal to the dictation trigger: QA first, then the press; the key is swallowed.
    handle->set_hook_triggers(HotkeyTrigger::RightControl, std::nullopt);
    EXPECT_EQ(run({{vk::RControl, true}}),
              std::make_pair(std::string("S"), std::vector<E>{E::QaTriggerPressed, E::TriggerPressed}));
    run({{vk::RControl, false}});
    // A QA key held across a re-application of the same triggers is not reported again on its auto-repeat.
    handle->set_hook_triggers(HotkeyTrigger::LeftOption, HotkeyTrigger::RightOption);
    EXPECT_EQ(run({{vk::LMenu, true}}), std::make_pair(std::string("P"), std::vector<E>{E::QaTriggerPressed}));
    handle->set_hook_triggers(HotkeyTrigger::LeftOption, HotkeyTrigger::RightOption);
    EXPECT_EQ(run({{vk::LMenu, true}, {vk::LMenu, false}, {vk::RMenu, true}}),
              std::make_pair(std::string("PPP"), std::vector<E>{E::TranslationKeyPressed}));
    // A changed QA key starts from a cleared latch.
    handle->set_hook_triggers(HotkeyTrigger::LeftControl, std::nullopt);
    EXPECT_EQ(run({{vk::LControl, true}}).second, std::vector<E>{E::QaTriggerPressed});
    // With the dictation trigger custom every key passes.
    handle->update_dictation_binding({HotkeyTrigger::Custom, prefs::HotkeyMode::Toggle, std::nullopt});
    EXPECT_EQ(run({{vk::RControl, true}, {vk::RControl, false}}).first, "PP");
}

// ---------------------------------------------------------------------------------------------------------------
// The side-aware combination monitor

class SideCombo : public ::testing::Test {
protected:
    void install(ComboBinding c) {
        auto [tx, r] = make_channel<ComboKeyState>();
        ASSERT_TRUE(set_side_combo_binding(c, std::move(tx)));
        rx = std::move(r);
    }
    void TearDown() override { clear_side_combo_binding(); }
    std::string feed(std::initializer_list<std::pair<std::uint32_t, bool>> keys) {
        for (auto [k, down] : keys) side_combo_on_key(k, down);
        std::string out;
        while (auto e = rx.try_recv()) out += *e == ComboKeyState::Pressed ? 'P' : 'R';
        return out;
    }
    Receiver<ComboKeyState> rx;
};

TEST_F(SideCombo, MatchesExactlyTheChordsSides) {
    install({"A", {"ctrl-left", "shift-right"}});
    const auto A = vk::KeyA;
    EXPECT_EQ(feed({{vk::LControl, true}, {vk::RShift, true}, {A, true}, {A, true}, {A, false}}), "PR");
    // Released by a modifier; pressing it again gives nothing until the next key-down of A.
    EXPECT_EQ(feed({{A, true}, {vk::RShift, false}, {vk::RShift, true}, {A, true}}), "PRP");
    EXPECT_EQ(feed({{A, false}, {vk::RShift, false}, {vk::LControl, false}}), "R");
    // A pressed first, then the modifiers: nothing.
    EXPECT_EQ(feed({{A, true}, {vk::LControl, true}, {vk::RShift, true}, {A, false}}), "");
    // One modifier too many.
    EXPECT_EQ(feed({{vk::RControl, true}, {A, true}, {A, false}, {vk::RControl, false}}), "");
    EXPECT_EQ(feed({{vk::LControl, false}, {vk::RShift, false}}), "");
}

TEST_F(SideCombo, TokensAndRefusals) {
    install({"a", {"super-left", "CTRL-LEFT"}});
    EXPECT_EQ(feed({{vk::LWin, true}, {vk::LControl, true}, {vk::KeyA, true}, {vk::KeyA, false}}), "PR");
    feed({{vk::LWin, false}, {vk::LControl, false}});
    install({"Esc", {"ctrl-left"}});  // installed, but the monitor's name for the key is "Escape"
    EXPECT_EQ(feed({{vk::LControl, true}, {vk::Escape, true}, {vk::Escape, false}, {vk::LControl, false}}), "");

    auto [tx, r] = make_channel<ComboKeyState>();
    auto refused = set_side_combo_binding({"S", {"ctrl"}}, tx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "快捷键里的 Ctrl 键用不了，请重新录制快捷键。");
    auto bare = set_side_combo_binding({"S", {}}, tx);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().display(), "这个快捷键需要左右区分的修饰键，请重新录制快捷键。");
    auto blank = set_side_combo_binding({" ", {"ctrl-left"}}, tx);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().display(), "快捷键还没有主键，请重新录制快捷键。");
    // Clearing closes the installed chord's channel.
    clear_side_combo_binding();
    EXPECT_FALSE(rx.recv().has_value());
}

}  // namespace
}  // namespace qm::hotkeys
