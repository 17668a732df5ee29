#pragma once
// Text polishing through the active language-model provider, as the Coordinator calls it.
#include "core/error.hpp"
#include "polish/polish_flow.hpp"
#include "polish/polish_services.hpp"

namespace qm::polish {

class LlmPolishServices final : public PolishServices {
public:
    explicit LlmPolishServices(FlowContext context = {}) : context_(std::move(context)) {}
    std::string build_reply_settings_block(const prefs::Preferences& prefs, std::string_view pack_prompt) override;
    // No time limit of its own: the clients' time-outs bound it.
    TextOrError polish_with_style_pack(const PolishRequest& request) override;
    PolishOutcome polish_with_timeout(const PolishRequest& request) override;
    TranslationOutcome polish_and_translate(const PolishRequest& request, std::string_view target) override;
    StreamingPolishOutcome streaming_polish(const std::shared_ptr<DeltaChannel>& deltas, const PolishRequest& request,
                                            const std::function<bool()>& cancel_requested) override;
    TextOrError stream_qa_answer(const QaAnswerInputs& inputs, const std::function<void(std::string_view)>& on_delta,
                                 std::stop_token cancel) override;

private:
    FlowContext context_;
};

}  // namespace qm::polish
