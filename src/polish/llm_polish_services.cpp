#include "polish/llm_polish_services.hpp"

#include "core/error.hpp"
#include "polish/prompts.hpp"
#include "polish/qa_answer.hpp"

namespace qm::polish {

std::string LlmPolishServices::build_reply_settings_block(const prefs::Preferences& prefs,
                                                          std::string_view pack_prompt) {
    return polish::build_reply_settings_block(prefs, pack_prompt);
}

TextOrError LlmPolishServices::polish_with_style_pack(const PolishRequest& request) {
    return polish::polish_with_style_pack(request, context_);
}

PolishOutcome LlmPolishServices::polish_with_timeout(const PolishRequest& request) {
    return polish::polish_with_timeout(request, context_);
}

TranslationOutcome LlmPolishServices::polish_and_translate(const PolishRequest& request, std::string_view target) {
    return polish::polish_and_translate(request, target, context_);
}

StreamingPolishOutcome LlmPolishServices::streaming_polish(const std::shared_ptr<DeltaChannel>& deltas,
                                                           const PolishRequest& request,
                                                           const std::function<bool()>& cancel_requested) {
    return polish::streaming_polish(deltas, request, cancel_requested, context_);
}

TextOrError LlmPolishServices::stream_qa_answer(const QaAnswerInputs& inputs,
                                                const std::function<void(std::string_view)>& on_delta,
                                                std::stop_token cancel) {
    QaAnswerRequest request;
    for (const auto& [role, content] : inputs.history) request.history.push_back({role, content});
    request.premise = PremiseInputs{inputs.working_languages, inputs.chinese_script, inputs.output_language,
                                    inputs.front_app};
    request.thinking = inputs.thinking;
    return polish::stream_qa_answer(request, on_delta, std::move(cancel), context_);
}

}  // namespace qm::polish
