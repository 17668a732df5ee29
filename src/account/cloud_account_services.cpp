#include "account/cloud_account_services.hpp"

#include "account/ai_requests.hpp"
#include "account/customer_profiles.hpp"
#include "account/usage_meter.hpp"
#include "account/verification.hpp"
#include "core/error.hpp"
#include "logging/logger.hpp"

namespace qm::account {

namespace {

TextStatus verification_answer(std::string_view feature, std::optional<std::string> refusal) {
    if (!refusal) return {};
    log::info("[commercial] {} refused: {}", feature, *refusal);
    return std::unexpected(std::move(*refusal));
}

}  // namespace

TextStatus CloudAccountServices::verify_commercial_session(std::string_view feature) {
    return verification_answer(feature, account::verify_commercial_session(context_));
}

TextStatus CloudAccountServices::verify_before_dictation(const DictationCheck& check) {
    return verification_answer("dictation", account::verify_before_dictation(context_, check.stop, check.asking));
}

std::optional<TextStatus> CloudAccountServices::dictation_check_without_asking() {
    auto known = account::known_verification(context_);
    if (!known) return std::nullopt;
    return verification_answer("dictation", std::move(*known));
}

TextStatus CloudAccountServices::meter_text_usage(std::string_view event_id, std::string_view task,
                                                  std::uint64_t input_chars, std::uint64_t output_chars) {
    if (auto failure = account::meter_text_usage(event_id, task, input_chars, output_chars, context_))
        return std::unexpected(std::move(*failure));
    return {};
}

TextStatus CloudAccountServices::meter_asr_usage(std::string_view event_id, double audio_seconds) {
    if (auto failure = account::meter_asr_usage(event_id, audio_seconds, context_))
        return std::unexpected(std::move(*failure));
    return {};
}

TextResult<std::optional<std::string>> CloudAccountServices::customer_profile_block(std::string_view text) {
    return look_up_customer_memory(text, context_);
}

TextOrError CloudAccountServices::generate_voice_task(std::string_view event_id, std::string_view user_text) {
    return request_voice_generation(event_id, user_text, context_);
}

TextResult<AiDraftReply> CloudAccountServices::request_face_advice(std::string_view event_id,
                                                                   const FaceAdviceRequest& request) {
    return account::request_face_advice(event_id, request, context_);
}

}  // namespace qm::account
