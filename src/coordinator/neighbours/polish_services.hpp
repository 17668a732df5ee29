#pragma once
// What the core uses of text polishing and of the cloud account. Their own subsystems provide the real
// implementations; the ones here report that the feature is not part of this build.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/preferences/preferences.hpp"

namespace qm::coord {

struct PolishRequest {
    std::string raw_text;
    std::vector<std::string> hotwords;
    std::string style_prompt;
    std::vector<std::string> working_languages;
    std::vector<std::string> earlier_turns;
    std::optional<std::string> app_context;
    prefs::OutputLanguagePreference output_language = prefs::OutputLanguagePreference::Auto;
    prefs::PolishMode mode = prefs::PolishMode::Light;
    prefs::ChineseScriptPreference chinese_script = prefs::ChineseScriptPreference::Auto;
    bool thinking = false;
};

class PolishServices {
public:
    virtual ~PolishServices() = default;
    // The pack's prompt, a blank line, and the reply-settings block built from the preferences.
    virtual std::string build_reply_settings_block(const prefs::Preferences& prefs, std::string_view pack_prompt) = 0;
    // Blocking; the polished text or the failure text.
    virtual std::expected<std::string, std::string> polish_with_style_pack(const PolishRequest& request) = 0;
};

class AccountServices {
public:
    virtual ~AccountServices() = default;
    virtual std::expected<void, std::string> verify_commercial_session(std::string_view feature) = 0;
    virtual std::expected<void, std::string> meter_text_usage(std::string_view event_id, std::string_view task,
                                                              std::uint64_t input_chars,
                                                              std::uint64_t output_chars) = 0;
};

inline constexpr std::string_view kPolishUnavailable = "text polishing is not available in this build";
inline constexpr std::string_view kAccountUnavailable = "cloud account is not available in this build";

class UnavailablePolishServices final : public PolishServices {
public:
    // Without the reply-settings writer of the polishing subsystem the block is empty: the pack's prompt and the
    // blank line only.
    std::string build_reply_settings_block(const prefs::Preferences&, std::string_view pack_prompt) override {
        return std::string(pack_prompt) + "\n\n";
    }
    std::expected<std::string, std::string> polish_with_style_pack(const PolishRequest&) override {
        return std::unexpected(std::string(kPolishUnavailable));
    }
};

class UnavailableAccountServices final : public AccountServices {
public:
    std::expected<void, std::string> verify_commercial_session(std::string_view) override {
        return std::unexpected(std::string(kAccountUnavailable));
    }
    std::expected<void, std::string> meter_text_usage(std::string_view, std::string_view, std::uint64_t,
                                                      std::uint64_t) override {
        return std::unexpected(std::string(kAccountUnavailable));
    }
};

}  // namespace qm::coord
