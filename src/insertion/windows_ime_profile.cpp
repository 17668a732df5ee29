#include "insertion/windows_ime_profile.hpp"

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "logging/logger.hpp"

namespace qm::insertion {

namespace {

constexpr std::string_view kProfilesOp = "ITfInputProcessorProfiles operation";
constexpr std::string_view kMgrOp = "ITfInputProcessorProfileMgr operation";

// One group of calls on one interface object under its own COM guard.
TextStatus with_object(platform::InputProfiles& tsf, bool manager, const std::function<TextStatus()>& calls) {
    auto guard = com_apartment_guard(tsf);
    if (!guard) return std::unexpected(guard.error());
    TextStatus result;
    auto created = manager ? tsf.create_profile_mgr() : tsf.create_profiles();
    if (!created) {
        result = std::unexpected(fmt::format("CoCreateInstance {}: {}",
                                             manager ? "ITfInputProcessorProfileMgr" : "ITfInputProcessorProfiles",
                                             created.error()));
    } else {
        result = calls();
    }
    if (*guard) tsf.co_uninitialize();
    return result;
}

TextStatus op(std::string_view name, TextStatus r) {
    if (!r) return std::unexpected(fmt::format("{}: {}", name, r.error()));
    return {};
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

TextResult<bool> com_apartment_guard(platform::InputProfiles& tsf) {
    auto r = tsf.co_initialize();
    if (!r) return std::unexpected("CoInitializeEx: " + r.error());
    return *r;
}

TextResult<InputProfileSnapshot> active_keyboard_profile(platform::InputProfiles& tsf) {
    TextResult<InputProfileSnapshot> out = std::unexpected(std::string());
    auto done = with_object(tsf, true, [&]() -> TextStatus {
        auto active = tsf.get_active_profile();
        if (!active) return std::unexpected(fmt::format("{}: {}", kMgrOp, active.error()));
        if (active->type == platform::kProfileTypeInputProcessor) {
            out = InputProfileSnapshot{std::nullopt, normalize_profile_guid_text(active->clsid),
                                       normalize_profile_guid_text(active->profile), active->langid, true};
        } else if (active->hkl == 0) {
            return std::unexpected(std::string("active keyboard layout profile has no HKL"));
        } else {
            out = InputProfileSnapshot{active->hkl, std::nullopt, std::nullopt, active->langid, false};
        }
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return out;
}

PreparedImeSession activate_ime_profile(platform::InputProfiles& tsf) {
    auto snapshot = active_keyboard_profile(tsf);
    if (!snapshot) {
        log::warn("[windows-ime] capture active profile failed: {}", snapshot.error());
        return {};
    }
    const std::string clsid(kImeClsidText), profile(kImeProfileText);
    auto legacy = with_object(tsf, false, [&]() -> TextStatus {
        if (auto r = op(kProfilesOp, tsf.enable_language_profile(clsid, kImeLangId, profile, true)); !r) return r;
        if (auto r = op(kProfilesOp, tsf.change_current_language(kImeLangId)); !r) return r;
        return op(kProfilesOp, tsf.activate_language_profile(clsid, kImeLangId, profile));
    });
    TextStatus modern = legacy;
    if (legacy)
        modern = with_object(tsf, true, [&] {
            return op(kMgrOp,
                      tsf.activate_profile({platform::kProfileTypeInputProcessor, kImeLangId, clsid, profile, 0},
                                           kActivateForSessionEnabled));
        });
    if (!modern) {
        log::warn("[windows-ime] activate Wordlark profile failed: {}", modern.error());
        return {*snapshot, false};
    }
    return {*snapshot, true};
}

std::string normalize_profile_guid_text(std::string_view text) {
    std::string t(text::trim(text));
    for (auto& c : t)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (t.starts_with('{') && t.ends_with('}') && t.size() >= 2) return t;
    return "{" + t + "}";
}

TextOrError parse_saved_profile_guid(std::string_view label, const std::optional<std::string>& text) {
    if (!text) return std::unexpected(fmt::format("missing {} in saved IME profile", label));
    std::string_view s = *text;
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    static constexpr int kGroups[] = {8, 4, 4, 4, 12};
    bool ok = s.size() == 36;
    std::size_t pos = 0;
    for (int g = 0; ok && g < 5; ++g) {
        for (int i = 0; i < kGroups[g]; ++i, ++pos) ok = ok && is_hex(s[pos]);
        if (g < 4) ok = ok && s[pos++] == '-';
    }
    if (!ok)
        return std::unexpected(fmt::format("invalid GUID {}: not a hyphenated GUID of 32 hexadecimal digits", *text));
    return normalize_profile_guid_text(s);
}

void restore_saved_ime_profile(platform::InputProfiles& tsf, const PreparedImeSession& prepared) {
    bool ime_current = false;
    if (auto active = active_keyboard_profile(tsf)) {
        ime_current = active->textService && active->langid == kImeLangId && active->clsid == kImeClsidText &&
                      active->profile == kImeProfileText;
    } else {
        log::warn("[windows-ime] check active profile before restore failed: {}", active.error());
        ime_current = true;  // restore anyway when a snapshot exists
    }
    if (!prepared.snapshot) return;
    if (!ime_current && prepared.activated) return;  // the user switched on purpose; leave it
    const auto& s = *prepared.snapshot;
    if (s.textService) {
        auto clsid = parse_saved_profile_guid("text service CLSID", s.clsid);
        auto profile = clsid ? parse_saved_profile_guid("text service profile GUID", s.profile)
                             : TextOrError(std::unexpected(clsid.error()));
        TextStatus legacy = std::unexpected(std::string());
        if (!clsid || !profile) {
            legacy = std::unexpected(clsid ? profile.error() : clsid.error());
        } else {
            legacy = with_object(tsf, false, [&]() -> TextStatus {
                if (auto r = op(kProfilesOp, tsf.change_current_language(s.langid)); !r) return r;
                return op(kProfilesOp, tsf.activate_language_profile(*clsid, s.langid, *profile));
            });
        }
        if (!legacy) {
            log::warn("[windows-ime] restore saved profile failed: {}", legacy.error());
            return;
        }
        auto modern = with_object(tsf, true, [&] {
            return op(kMgrOp,
                      tsf.activate_profile({platform::kProfileTypeInputProcessor, s.langid, *clsid, *profile, 0},
                                           kActivateForSession));
        });
        if (!modern) log::warn("[windows-ime] legacy restore OK but modern ActivateProfile failed: {}", modern.error());
        return;
    }
    auto legacy = with_object(tsf, false, [&] { return op(kProfilesOp, tsf.change_current_language(s.langid)); });
    if (!legacy) {
        log::warn("[windows-ime] restore saved profile failed: {}", legacy.error());
        return;
    }
    auto modern = with_object(tsf, true, [&] {
        return op(kMgrOp,
                  tsf.activate_profile({platform::kProfileTypeKeyboardLayout, s.langid, std::string(kNullGuidText),
                                        std::string(kNullGuidText), s.hkl.value_or(0)},
                                       kActivateForSession));
    });
    if (!modern)
        log::warn("[windows-ime] legacy restore OK but modern ActivateProfile (keyboard) failed: {}", modern.error());
}

std::string_view windows_ime_state_name(WindowsImeState state) {
    switch (state) {
        case WindowsImeState::Installed: return "installed";
        case WindowsImeState::NotInstalled: return "notInstalled";
        case WindowsImeState::RegistrationBroken: return "registrationBroken";
        case WindowsImeState::NotWindows: return "notWindows";
    }
    return "notWindows";
}

WindowsImeStatus windows_ime_status(platform::Registry& registry) {
    using platform::RegistryView;
    const std::string clsid(kImeClsidText);
    const std::string class_key = "Software\\Classes\\CLSID\\" + clsid + "\\InprocServer32";
    const std::string tip = "Software\\Microsoft\\CTF\\TIP\\" + clsid;
    const std::string language_key = tip + "\\LanguageProfile\\0x00000804\\" + std::string(kImeProfileText);
    auto category_key = [&](std::string_view category) {
        return tip + "\\Category\\Category\\" + std::string(category) + "\\" + clsid;
    };
    const bool has_class = registry.key_exists(class_key, RegistryView::Bits64);
    const bool has_language = registry.key_exists(language_key, RegistryView::Bits64);
    const bool has_keyboard =
        registry.key_exists(category_key("{34745C63-B2F0-4784-8B67-5E12C8701A31}"), RegistryView::Bits64);
    const bool has_immersive =
        registry.key_exists(category_key("{13A016DF-560B-46CD-947A-4C3AF1E0E35D}"), RegistryView::Bits64);
    const bool has_systray =
        registry.key_exists(category_key("{25504FB4-7BAB-4BC1-9C69-CF81890F0EF5}"), RegistryView::Bits64);
    auto broken = [](std::string message, std::optional<std::string> path) {
        return WindowsImeStatus{WindowsImeState::RegistrationBroken, false, std::move(message), std::move(path)};
    };
    if (!has_class && !has_language && !has_keyboard)
        return {WindowsImeState::NotInstalled, false, "未找到青禾智语输入法 TSF 输入法注册信息", std::nullopt};
    if (!has_class) return broken("Wordlark COM registration is missing", std::nullopt);
    auto dll_path = [&](RegistryView view) -> std::optional<std::string> {
        auto value = registry.default_value(class_key, view);
        if (!value || text::trim(*value).empty()) return std::nullopt;
        return value;
    };
    auto path64 = dll_path(RegistryView::Bits64);
    if (!path64) return broken("Wordlark COM DLL path is missing", std::nullopt);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*path64, ec)) return broken("Wordlark COM DLL path does not exist", path64);
    if (!registry.key_exists(class_key, RegistryView::Bits32))
        return broken(fmt::format("Wordlark {} COM registration is missing", "32-bit"), path64);
    auto path32 = dll_path(RegistryView::Bits32);
    if (!path32) return broken(fmt::format("Wordlark {} COM DLL path is missing", "32-bit"), path64);
    if (!std::filesystem::exists(*path32, ec)) return broken("青禾智语输入法 32-bit COM DLL 路径不存在", path32);
    if (!has_language) return broken("青禾智语输入法 TSF 语言配置注册缺失", path64);
    if (!has_keyboard) return broken("青禾智语输入法 TSF 键盘类别注册缺失", path64);
    if (!has_immersive || !has_systray) return broken("青禾智语输入法 TSF 沉浸式支持注册缺失，请重新安装输入法", path64);
    return {WindowsImeState::Installed, true, "青禾智语输入法 TSF 输入法注册正常", path64};
}

TextStatus apply_ime_keyboard_list_visibility(platform::Registry& registry, platform::InputProfiles& tsf, bool show,
                                              prefs::WindowsInsertionMode mode) {
    const bool installed = windows_ime_status(registry).state == WindowsImeState::Installed;
    bool enable = true;
    if (mode == prefs::WindowsInsertionMode::Tsf) {
        if (!installed) return {};
    } else if (!installed) {
        if (show) return {};
        return std::unexpected(std::string("青禾智语输入法 TSF 输入法未安装，暂时不能从系统键盘列表隐藏"));
    } else {
        enable = show;
    }
    auto applied = with_object(tsf, false, [&] {
        return op(kProfilesOp, tsf.enable_language_profile(std::string(kImeClsidText), kImeLangId,
                                                           std::string(kImeProfileText), enable));
    });
    if (!applied) {
        log::warn("[windows-ime] apply keyboard list visibility pref failed: {}", applied.error());
        return std::unexpected(applied.error());
    }
    return {};
}

}  // namespace qm::insertion
