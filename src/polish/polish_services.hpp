#pragma once
// Text polishing as the Coordinator calls it, and the default of a build without it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/preferences/preferences.hpp"
#include "polish/polish_request.hpp"

namespace qm::polish {


class PolishServices {
public:
    virtual ~PolishServices() = default;
    // The pack's prompt, a blank line, and the reply-settings block built from the preferences.
    virtual std::string build_reply_settings_block(const prefs::Preferences& prefs, std::string_view pack_prompt) = 0;
    // Blocking; the polished text or the failure text.
    virtual std::expected<std::string, std::string> polish_with_style_pack(const PolishRequest& request) = 0;
};

inline constexpr std::string_view kPolishUnavailable = "text polishing is not available in this build";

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

}  // namespace qm::polish
