#pragma once
// The streamed answer of a spoken question: the active language-model provider (Gemini, the codex backend or an
// OpenAI-compatible service) answers the conversation under the selection-question prompt, and every text piece
// reaches the caller as soon as it is read. A stop requested on the caller's token ends the reading early; what
// arrived before the stop is the answer.
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "polish/llm_gemini.hpp"
#include "polish/llm_types.hpp"
#include "polish/polish_flow.hpp"
#include "polish/prompts.hpp"

namespace qm::polish {

using AnswerDelta = std::function<void(std::string_view piece)>;

// The conversation to answer (its last entry carries the question) and the preferences the prompt is built from.
struct QaAnswerRequest {
    std::vector<ChatMessage> history;
    PremiseInputs premise;  // working languages, script, output language, front application
    bool thinking = false;
};

// How long one answer may take, connecting and reading the whole stream included.
inline constexpr std::uint64_t kQaAnswerTimeoutSecs = 30;
// An answer stream that stalled or trickled to its limit after it had begun.
inline constexpr std::string_view kAnswerStreamBrokeOff = "回答传到一半中断了（AI 服务太慢或没有再回应），请再问一次。";

std::expected<std::string, LlmError> stream_chat_answer(const LlmSettings& settings, const QaAnswerRequest& request,
                                                        const AnswerDelta& on_delta, std::stop_token cancel,
                                                        const CallContext& call = {});
std::expected<std::string, LlmError> stream_gemini_answer(const GeminiSettings& settings,
                                                          const QaAnswerRequest& request, const AnswerDelta& on_delta,
                                                          std::stop_token cancel, const CallContext& call = {});
// The provider choice and the exchange; error: the text the user sees (an LlmError's text, or a settings
// builder's own text unchanged). The token also stops the exchange itself, so that a stream that stays silent is
// abandoned as well.
TextOrError stream_qa_answer(const QaAnswerRequest& request, const AnswerDelta& on_delta, std::stop_token cancel,
                             const FlowContext& ctx = {});

}  // namespace qm::polish
