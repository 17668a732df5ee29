// Input-profile activation and restore, registration status and keyboard-list visibility, over the stand-ins.
#include <gtest/gtest.h>

#include <fstream>

#include "insertion/ime_keyboard_list.hpp"
#include "insertion/windows_ime_profile.hpp"
#include "logging/logger.hpp"
#include "support/temp_dir.hpp"

using namespace qm;
using namespace qm::insertion;
using platform::RegistryView;
using platform::TsfProfile;

namespace {

const std::string kClsid(kImeClsidText);
const std::string kProfile(kImeProfileText);
const std::string kOtherClsid = "{11111111-2222-3333-4444-555555555555}";
const std::string kOtherProfile = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
const TsfProfile kUsLayout{platform::kProfileTypeKeyboardLayout, 0x0409, "", "", 0x04090409};

}  // namespace

TEST(ImeProfileTest, ActivationSavesTheKeyboardLayoutAndRestorePutsItBack) {
    platform::StandInInputProfiles tsf;
    tsf.set_active(kUsLayout);
    auto prepared = activate_ime_profile(tsf);
    EXPECT_EQ(prepared,
              (PreparedImeSession{InputProfileSnapshot{0x04090409, std::nullopt, std::nullopt, 0x0409, false}, true}));
    EXPECT_EQ(tsf.active(), (TsfProfile{1, 0x0804, kClsid, kProfile, 0}));
    EXPECT_EQ(tsf.enabled(kProfile), true);
    restore_saved_ime_profile(tsf, prepared);
    EXPECT_EQ(tsf.active(),
              (TsfProfile{2, 0x0409, std::string(kNullGuidText), std::string(kNullGuidText), 0x04090409}));
    auto calls = tsf.calls();
    EXPECT_EQ(calls[calls.size() - 4], "ChangeCurrentLanguage 0x0409");
    EXPECT_EQ(calls.back(), "ActivateProfile 2 0x0409 " + std::string(kNullGuidText) + " " +
                                std::string(kNullGuidText) + " 0x4090409 0x20000004");
    EXPECT_EQ(tsf.open_apartments(), 0);  // every guard uninitialised what it initialised
}

TEST(ImeProfileTest, AnotherTextServiceIsRestoredUnlessTheUserSwitchedAway) {
    platform::StandInInputProfiles tsf;
    tsf.set_active({1, 0x0804, kOtherClsid, kOtherProfile, 0});
    auto prepared = activate_ime_profile(tsf);
    ASSERT_TRUE(prepared.active());
    EXPECT_EQ(prepared.snapshot->clsid, kOtherClsid);
    restore_saved_ime_profile(tsf, prepared);
    EXPECT_EQ(tsf.active(), (TsfProfile{1, 0x0804, kOtherClsid, kOtherProfile, 0}));

    // The user switched to another profile during the dictation: it is left alone.
    prepared = activate_ime_profile(tsf);
    tsf.set_active(kUsLayout);
    auto before = tsf.calls().size();
    restore_saved_ime_profile(tsf, prepared);
    EXPECT_EQ(tsf.active(), kUsLayout);
    EXPECT_EQ(tsf.calls().size(), before + 3);  // only the check: guard, manager, GetActiveProfile
}

TEST(ImeProfileTest, FailuresAreLoggedAndHalfActivationIsStillRestored) {
    log::Capture capture;
    platform::StandInInputProfiles tsf;
    tsf.set_active(kUsLayout);
    tsf.inject_failure("ActivateProfile", "Access is denied. (0x80070005)");
    auto prepared = activate_ime_profile(tsf);
    EXPECT_FALSE(prepared.active());
    EXPECT_TRUE(
        capture.contains("[windows-ime] activate Wordlark profile failed: ITfInputProcessorProfileMgr operation: "
                         "Access is denied. (0x80070005)"));
    restore_saved_ime_profile(tsf, prepared);  // the IME is current after the legacy steps: put the layout back
    EXPECT_EQ(tsf.active().langid, 0x0409);

    tsf.inject_failure("GetActiveProfile", "E");
    EXPECT_EQ(activate_ime_profile(tsf), PreparedImeSession{});
    EXPECT_TRUE(
        capture.contains("[windows-ime] capture active profile failed: ITfInputProcessorProfileMgr operation: E"));

    tsf.inject_failure("CoInitializeEx", "COM is gone");
    EXPECT_EQ(active_keyboard_profile(tsf).error(), "CoInitializeEx: COM is gone");

    PreparedImeSession broken{InputProfileSnapshot{std::nullopt, std::string("nonsense"), kOtherProfile, 0x0804, true},
                              false};
    restore_saved_ime_profile(tsf, broken);
    EXPECT_TRUE(capture.contains("[windows-ime] restore saved profile failed: invalid GUID nonsense: "));
    broken.snapshot->clsid.reset();
    restore_saved_ime_profile(tsf, broken);
    EXPECT_TRUE(capture.contains(
        "[windows-ime] restore saved profile failed: missing text service CLSID in saved IME profile"));
}

TEST(ImeProfileTest, GuidTextNormalising) {
    EXPECT_EQ(normalize_profile_guid_text("  6b9f3f4f-5ee7-42d6-9c61-9f80b03a5d7d \t"), kClsid);
    EXPECT_EQ(normalize_profile_guid_text(""), "{}");
    EXPECT_EQ(parse_saved_profile_guid("x", std::string("{6b9f3f4f-5ee7-42d6-9c61-9f80b03a5d7d}")).value(), kClsid);
}

namespace {

struct Registration {
    testsupport::TempDir dir;
    platform::StandInRegistry registry;
    std::string class_key = "Software\\Classes\\CLSID\\" + kClsid + "\\InprocServer32";
    std::string tip = "Software\\Microsoft\\CTF\\TIP\\" + kClsid;
    std::string dll64 = (dir / "WordlarkIme64.dll").string();
    std::string dll32 = (dir / "WordlarkIme32.dll").string();

    std::string category(std::string_view c) { return tip + "\\Category\\Category\\" + std::string(c) + "\\" + kClsid; }
    void uninstall() {
        registry.remove_key(class_key, RegistryView::Bits64);
        registry.remove_key(class_key, RegistryView::Bits32);
        registry.remove_key(tip + "\\LanguageProfile\\0x00000804\\" + kProfile, RegistryView::Bits64);
        for (auto c : {"{34745C63-B2F0-4784-8B67-5E12C8701A31}", "{13A016DF-560B-46CD-947A-4C3AF1E0E35D}",
                       "{25504FB4-7BAB-4BC1-9C69-CF81890F0EF5}"})
            registry.remove_key(category(c), RegistryView::Bits64);
    }
    void install() {
        std::ofstream(dll64) << "x";
        std::ofstream(dll32) << "x";
        registry.add_key(class_key, RegistryView::Bits64, dll64);
        registry.add_key(class_key, RegistryView::Bits32, dll32);
        registry.add_key(tip + "\\LanguageProfile\\0x00000804\\" + kProfile, RegistryView::Bits64);
        for (auto c : {"{34745C63-B2F0-4784-8B67-5E12C8701A31}", "{13A016DF-560B-46CD-947A-4C3AF1E0E35D}",
                       "{25504FB4-7BAB-4BC1-9C69-CF81890F0EF5}"})
            registry.add_key(category(c), RegistryView::Bits64);
    }
};

}  // namespace

TEST(ImeStatusTest, RegistrationTable) {
    struct Case {
        const char* name;
        std::function<void(Registration&)> change;
        WindowsImeState state;
        std::string message;
        std::function<std::optional<std::string>(Registration&)> path;
    };
    auto none = [](Registration&) { return std::optional<std::string>(); };
    auto p64 = [](Registration& r) { return std::optional<std::string>(r.dll64); };
    const Case cases[] = {
        {"installed", [](Registration&) {}, WindowsImeState::Installed, "青禾智语输入法 TSF 输入法注册正常", p64},
        {"nothing", [](Registration& r) { r.uninstall(); }, WindowsImeState::NotInstalled,
         "未找到青禾智语输入法 TSF 输入法注册信息", none},
        {"only the 32-bit class key", [](Registration& r) { r.registry.remove_key(r.class_key, RegistryView::Bits64); },
         WindowsImeState::RegistrationBroken, "Wordlark COM registration is missing", none},
        {"blank path", [](Registration& r) { r.registry.add_key(r.class_key, RegistryView::Bits64, "   "); },
         WindowsImeState::RegistrationBroken, "Wordlark COM DLL path is missing", none},
        {"path is a folder",
         [](Registration& r) { r.registry.add_key(r.class_key, RegistryView::Bits64, r.dir.path().string()); },
         WindowsImeState::RegistrationBroken, "Wordlark COM DLL path does not exist",
         [](Registration& r) { return std::optional<std::string>(r.dir.path().string()); }},
        {"no 32-bit key", [](Registration& r) { r.registry.remove_key(r.class_key, RegistryView::Bits32); },
         WindowsImeState::RegistrationBroken, "Wordlark 32-bit COM registration is missing", p64},
        {"missing 32-bit file", [](Registration& r) { std::filesystem::remove(r.dll32); },
         WindowsImeState::RegistrationBroken, "青禾智语输入法 32-bit COM DLL 路径不存在",
         [](Registration& r) { return std::optional<std::string>(r.dll32); }},
        {"only systray category missing",
         [](Registration& r) {
             r.registry.remove_key(r.category("{25504FB4-7BAB-4BC1-9C69-CF81890F0EF5}"), RegistryView::Bits64);
         },
         WindowsImeState::RegistrationBroken, "青禾智语输入法 TSF 沉浸式支持注册缺失，请重新安装输入法", p64},
    };
    for (const auto& c : cases) {
        Registration r;
        r.install();
        c.change(r);
        auto status = windows_ime_status(r.registry);
        EXPECT_EQ(status.state, c.state) << c.name;
        EXPECT_EQ(status.usingTsfBackend, c.state == WindowsImeState::Installed) << c.name;
        EXPECT_EQ(status.message, c.message) << c.name;
        EXPECT_EQ(status.dllPath, c.path(r)) << c.name;
    }
}

TEST(ImeStatusTest, KeyboardListVisibility) {
    Registration r;
    platform::StandInInputProfiles tsf;
    using Mode = prefs::WindowsInsertionMode;
    // Not installed: showing changes nothing; hiding is refused, except in the tsf mode.
    EXPECT_TRUE(apply_ime_keyboard_list_visibility(r.registry, tsf, true, Mode::SendInput).has_value());
    EXPECT_EQ(apply_ime_keyboard_list_visibility(r.registry, tsf, false, Mode::Paste).error(),
              "青禾智语输入法 TSF 输入法未安装，暂时不能从系统键盘列表隐藏");
    EXPECT_TRUE(apply_ime_keyboard_list_visibility(r.registry, tsf, false, Mode::Tsf).has_value());
    EXPECT_TRUE(tsf.calls().empty());

    r.install();
    ASSERT_TRUE(apply_ime_keyboard_list_visibility(r.registry, tsf, false, Mode::Tsf).has_value());
    EXPECT_EQ(tsf.enabled(kProfile), true);  // the tsf mode always shows it
    ASSERT_TRUE(apply_ime_keyboard_list_visibility(r.registry, tsf, false, Mode::SendInput).has_value());
    EXPECT_EQ(tsf.enabled(kProfile), false);

    log::Capture capture;
    tsf.inject_failure("EnableLanguageProfile", "denied");
    EXPECT_EQ(apply_ime_keyboard_list_visibility(r.registry, tsf, true, Mode::SendInput).error(),
              "ITfInputProcessorProfiles operation: denied");
    EXPECT_TRUE(capture.contains(
        "[windows-ime] apply keyboard list visibility pref failed: ITfInputProcessorProfiles operation: denied"));
}

// This system has no keyboard list: every choice succeeds and touches no input profile, while the registration
// check keeps reporting that the input method is not installed.
TEST(ImeStatusTest, ThisSystemsKeyboardListAcceptsEveryChoiceWithoutEffect) {
    using Mode = prefs::WindowsInsertionMode;
    auto* profiles = dynamic_cast<platform::StandInInputProfiles*>(platform::default_input_profiles().get());
    ASSERT_NE(profiles, nullptr);
    const auto calls_before = profiles->calls().size();
    log::Capture capture;
    for (Mode mode : {Mode::Tsf, Mode::SendInput, Mode::Paste})
        for (bool show : {false, true})
            EXPECT_TRUE(apply_ime_keyboard_list_visibility(show, mode).has_value()) << prefs::to_name(mode) << show;
    EXPECT_EQ(profiles->calls().size(), calls_before);
    EXPECT_FALSE(capture.contains("[windows-ime]"));
    EXPECT_EQ(windows_ime_status(*platform::default_registry()).state, WindowsImeState::NotInstalled);
}
