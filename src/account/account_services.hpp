#pragma once
// The cloud account as the Coordinator and the commands call it (session verification before a paid feature,
// usage metering, the account service's AI requests), and the default of a build without it.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "account/face_advice.hpp"
#include "core/error.hpp"

namespace qm::account {

// How the check before a dictation is run: a stop request on `stop` ends it (its answer then no longer matters);
// `asking` is called when the check goes to the account service, which a session verified a short while ago
// does not.
struct DictationCheck {
    std::stop_token stop;
    std::function<void()> asking;
};

class AccountServices {
public:
    virtual ~AccountServices() = default;
    virtual TextStatus verify_commercial_session(std::string_view feature) = 0;
    // The check before a dictation, within its own time limit. The default checks as for any feature.
    virtual TextStatus verify_before_dictation(const DictationCheck& check);
    // The check before a dictation as far as it is known without asking the account service: its answer when the
    // stored session cannot be used or was verified a short while ago, none when only the service can tell. Quick
    // (it reads the stored session and the remembered verification), so the caller runs it on its own thread; the
    // default knows nothing.
    virtual std::optional<TextStatus> dictation_check_without_asking() { return std::nullopt; }
    virtual TextStatus meter_text_usage(std::string_view event_id, std::string_view task, std::uint64_t input_chars,
                                        std::uint64_t output_chars) = 0;
    // The recognised audio of one dictation (seconds above 0 are reported).
    virtual TextStatus meter_asr_usage(std::string_view event_id, double audio_seconds);
    // The prompt block of the one stored customer the text mentions; none when no single customer matches.
    virtual TextResult<std::optional<std::string>> customer_profile_block(std::string_view text);
    // A content request written by the account service; the generated text.
    virtual TextOrError generate_voice_task(std::string_view event_id, std::string_view user_text);
    // Face advice on a copied face photo (account/face_advice.hpp); the advice as a reply draft.
    virtual TextResult<AiDraftReply> request_face_advice(std::string_view event_id, const FaceAdviceRequest& request);
};

inline constexpr std::string_view kAccountUnavailable = "cloud account is not available in this build";

inline TextStatus AccountServices::verify_before_dictation(const DictationCheck&) {
    return verify_commercial_session("dictation");
}
inline TextStatus AccountServices::meter_asr_usage(std::string_view, double) {
    return std::unexpected(std::string(kAccountUnavailable));
}
inline TextResult<std::optional<std::string>> AccountServices::customer_profile_block(std::string_view) {
    return std::unexpected(std::string(kAccountUnavailable));
}
inline TextOrError AccountServices::generate_voice_task(std::string_view, std::string_view) {
    return std::unexpected(std::string(kAccountUnavailable));
}

inline TextResult<AiDraftReply> AccountServices::request_face_advice(std::string_view, const FaceAdviceRequest&) {
    return std::unexpected(std::string(kAccountUnavailable));
}

class UnavailableAccountServices final : public AccountServices {
public:
    TextStatus verify_commercial_session(std::string_view) override {
        return std::unexpected(std::string(kAccountUnavailable));
    }
    TextStatus meter_text_usage(std::string_view, std::string_view, std::uint64_t, std::uint64_t) override {
        return std::unexpected(std::string(kAccountUnavailable));
    }
};

}  // namespace qm::account
