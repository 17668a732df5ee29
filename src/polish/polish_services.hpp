#pragma once
// Text polishing as the Coordinator calls it, and the default of a build without it.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "persistence/preferences/preferences.hpp"
#include "polish/delta_channel.hpp"
#include "polish/polish_request.hpp"

namespace qm::polish {

struct PolishOutcome {
    std::string text;
    std::optional<std::string> error;
};

struct TranslationOutcome {
    std::string text;
    std::optional<std::string> polished_source;
    std::optional<std::string> error;
};

// One spoken question's answer as the QA panel asks for it.
struct QaAnswerInputs {
    std::vector<std::pair<std::string, std::string>>
        history;  // (role, content), oldest first; the last is the question
    std::vector<std::string> working_languages;
    prefs::ChineseScriptPreference chinese_script = prefs::ChineseScriptPreference::Auto;
    prefs::OutputLanguagePreference output_language = prefs::OutputLanguagePreference::Auto;
    std::optional<std::string> front_app;
    bool thinking = false;
};

// What a polish ended by its request's cancel reports.
inline constexpr std::string_view kPolishCancelled = "已取消";

inline constexpr std::string_view kQaAnswerUnavailableInBuild = "question answering is not available in this build";

struct StreamingPolishOutcome {
    enum class Kind { Polished, Unsupported, Failed };
    Kind kind = Kind::Unsupported;
    std::string text;  // the polished text, or the message of a failure
};

class PolishServices {
public:
    virtual ~PolishServices() = default;
    // The pack's prompt, a blank line, and the reply-settings block built from the preferences.
    virtual std::string build_reply_settings_block(const prefs::Preferences& prefs, std::string_view pack_prompt) = 0;
    // Blocking; the polished text or the failure text.
    virtual TextOrError polish_with_style_pack(const PolishRequest& request) = 0;
    // The polish under its 75-second limit; on any failure the raw transcript with the failure text.
    virtual PolishOutcome polish_with_timeout(const PolishRequest& request) = 0;
    // Polish and translation in one request, with the plain-translation fallback.
    virtual TranslationOutcome polish_and_translate(const PolishRequest& request, std::string_view target) = 0;
    // Streams the polish into `deltas` (closed on every path); `cancel_requested` is read before each chunk.
    virtual StreamingPolishOutcome streaming_polish(const std::shared_ptr<DeltaChannel>& deltas,
                                                    const PolishRequest& request,
                                                    const std::function<bool()>& cancel_requested) = 0;
    // Streams the answer of the conversation from the active provider, each piece to `on_delta` as it is read;
    // the whole answer, or the text the user sees. A stop requested on `cancel` ends the reading (the text so far is
    // the answer).
    virtual TextOrError stream_qa_answer(const QaAnswerInputs& inputs,
                                         const std::function<void(std::string_view piece)>& on_delta,
                                         std::stop_token cancel) {
        (void)inputs, (void)on_delta, (void)cancel;
        return std::unexpected(std::string(kQaAnswerUnavailableInBuild));
    }
};

inline constexpr std::string_view kPolishUnavailable = "text polishing is not available in this build";

class UnavailablePolishServices final : public PolishServices {
public:
    // Without the reply-settings writer of the polishing subsystem the block is empty: the pack's prompt and the
    // blank line only.
    std::string build_reply_settings_block(const prefs::Preferences&, std::string_view pack_prompt) override {
        return std::string(pack_prompt) + "\n\n";
    }
    TextOrError polish_with_style_pack(const PolishRequest&) override {
        return std::unexpected(std::string(kPolishUnavailable));
    }
    PolishOutcome polish_with_timeout(const PolishRequest& request) override {
        return {request.raw_transcript, std::string(kPolishUnavailable)};
    }
    TranslationOutcome polish_and_translate(const PolishRequest& request, std::string_view) override {
        return {request.raw_transcript, std::nullopt, std::string(kPolishUnavailable)};
    }
    StreamingPolishOutcome streaming_polish(const std::shared_ptr<DeltaChannel>& deltas, const PolishRequest&,
                                            const std::function<bool()>&) override {
        if (deltas) deltas->close();
        return {StreamingPolishOutcome::Kind::Unsupported, {}};
    }
};

}  // namespace qm::polish
