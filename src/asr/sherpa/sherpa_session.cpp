#include "asr/sherpa/sherpa_session.hpp"

#include "asr/sherpa/sherpa_buffered_session.hpp"
#include "asr/sherpa/sherpa_streaming_session.hpp"
#include "core/error.hpp"

namespace qm::asr {

SherpaSession::SherpaSession(std::shared_ptr<SherpaOnnxRuntime> runtime, std::string alias,
                             std::optional<std::string> hint)
    : runtime_(std::move(runtime)), alias_(std::move(alias)), hint_(std::move(hint)) {}

TextResult<std::shared_ptr<SherpaSession>> SherpaSession::start(std::shared_ptr<SherpaOnnxRuntime> runtime,
                                                                std::string alias, std::optional<std::string> hint,
                                                                PartialTextCallback on_partial) {
    auto normalized = normalize_language_hint(hint);
    auto spec = sherpa_model_spec(alias);
    if (!spec || !spec->online)
        return std::make_shared<SherpaBufferedSession>(std::move(runtime), std::move(alias), std::move(normalized));
    auto streaming = SherpaStreamingSession::start(std::move(runtime), std::move(alias), std::move(normalized),
                                                   std::move(on_partial));
    if (!streaming) return std::unexpected(streaming.error());
    return std::move(*streaming);
}

}  // namespace qm::asr
