#pragma once
// The cloud account behind the Coordinator's account interface: verification of the stored session before a paid
// feature, usage metering, the customer memory of a dictated text, content requests and face advice, all against
// the account service.
#include "account/account_api.hpp"
#include "account/account_services.hpp"
#include "core/error.hpp"

namespace qm::account {

class CloudAccountServices final : public AccountServices {
public:
    explicit CloudAccountServices(AccountContext context = {}) : context_(std::move(context)) {}

    // The feature name only labels the log line of a refusal.
    TextStatus verify_commercial_session(std::string_view feature) override;
    TextStatus verify_before_dictation(const DictationCheck& check) override;
    std::optional<TextStatus> dictation_check_without_asking() override;
    TextStatus meter_text_usage(std::string_view event_id, std::string_view task, std::uint64_t input_chars,
                                std::uint64_t output_chars) override;
    TextStatus meter_asr_usage(std::string_view event_id, double audio_seconds) override;
    TextResult<std::optional<std::string>> customer_profile_block(std::string_view text) override;
    TextOrError generate_voice_task(std::string_view event_id, std::string_view user_text) override;
    TextResult<AiDraftReply> request_face_advice(std::string_view event_id, const FaceAdviceRequest& request) override;

private:
    AccountContext context_;
};

}  // namespace qm::account
