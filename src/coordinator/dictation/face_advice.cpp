// Face advice from a copied image: the per-session snapshot of the clipboard image taken at begin, and the
// image a face-advice dictation shows the vision model (polish/vision_request.hpp) for its observation.
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "coordinator/background_tasks.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "core/error.hpp"
#include "logging/logger.hpp"
#include "polish/vision_request.hpp"

namespace qm::coord {

namespace {

constexpr std::chrono::milliseconds kVisionImageRetryWait{120};
constexpr int kVisionImageAttempts = 3;

bool session_cancelled(Coordinator& c, const SessionId& session) {
    return c.state.with([&](const DictationSessionState& s) {
        return s.cancel_requested || s.session_id != session;
    });
}

// The session's snapshot, else the clipboard as it is now, in up to three attempts.
TextResult<std::optional<std::string>> vision_image(Coordinator& c, const SessionId& session) {
    std::optional<std::string> last_failure;
    for (int attempt = 1; attempt <= kVisionImageAttempts; ++attempt) {
        std::optional<std::string> snapshot = c.clipboard_image.copy_if(session);
        if (snapshot) {
            log::info("[coord] face advice using session clipboard image snapshot (session={}, attempt={})", session,
                      attempt);
            return snapshot;
        }
        TextResult<std::optional<std::string>> read = std::optional<std::string>();
        try {
            read = read_clipboard_image(c);
        } catch (const std::exception& e) {
            read = std::unexpected(fmt::format("剪贴板读取任务异常：{}", e.what()));
        }
        if (!read) {
            last_failure = read.error();
        } else if (*read) {
            log::info("[coord] face advice read current clipboard image (session={}, attempt={})", session, attempt);
            return read;
        }
        if (attempt < kVisionImageAttempts) c.clock().sleep_for(kVisionImageRetryWait);
    }
    if (last_failure) return std::unexpected(*last_failure);
    return std::optional<std::string>();
}

}  // namespace

void snapshot_clipboard_image(Coordinator& c, const SessionId& session) {
    TextResult<std::optional<std::string>> read = std::optional<std::string>();
    try {
        read = read_clipboard_image(c);
    } catch (const std::exception& e) {
        log::warn("[coord] clipboard image snapshot task failed for session {}: {}", session, e.what());
        return;
    }
    if (!read) {
        log::debug("[coord] clipboard image snapshot unavailable for session {}: {}", session, read.error());
        return;
    }
    if (!*read) {
        log::debug("[coord] session {} started without a clipboard image snapshot", session);
        return;
    }
    const std::size_t approx_bytes = 3 * (*read)->size() / 4;
    // Kept only while the session is the current one and still runs, checked under the state lock.
    const bool stored = c.clipboard_image
                            .store_if_current(c.state, session, std::move(**read),
                                              [](const DictationSessionState& s) { return s.phase != DictationPhase::Idle; })
                            .stored;
    if (!stored) {
        log::debug("[coord] discarding stale clipboard image snapshot for session {}", session);
        return;
    }
    log::info("[coord] clipboard image snapshot saved for session {} (~{} bytes base64)", session, approx_bytes);
}

TextResult<std::optional<std::string>> request_vision_analysis(Coordinator& c, std::string_view text,
                                                               const SessionId& session, bool new_media) {
    auto image = vision_image(c, session);
    if (!image) return std::unexpected(image.error());
    if (!*image) return std::optional<std::string>();

    return polish::request_vision_observation(c.services().clock, text, **image, new_media,
                                              [&] { return session_cancelled(c, session); });
}

}  // namespace qm::coord
