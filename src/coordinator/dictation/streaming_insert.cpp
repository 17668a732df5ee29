// Streaming insertion: the polished text typed into the dictation's target window while the language model is
// still writing it, with the one-shot polish as the fallback whenever streaming cannot run.
#include <utility>

#include "coordinator/capsule_focus/capsule_focus.hpp"
#include "coordinator/dictation/live_insert.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"

namespace qm::coord {

namespace {

constexpr std::string_view kStreamingInsertLog = "[coord] streaming_insert";

StreamingInsertOutcome one_shot(Coordinator& c, const polish::PolishRequest& request) {
    polish::PolishOutcome polished = c.services().polish->polish_with_timeout(request);
    return {std::move(polished.text), std::move(polished.error), false};
}

}  // namespace

StreamingInsertOutcome streaming_insert(Coordinator& c, const polish::PolishRequest& request, std::string transcript) {
    using Kind = polish::StreamingPolishOutcome::Kind;
    log::info("[coord] streaming_insert path ENTER (raw_chars={})", utf::count_scalars(transcript));
    if (!c.app_handle()) {
        log::warn("[coord] streaming_insert: no AppHandle in Inner; fall back to one-shot");
        return one_shot(c, request);
    }
    // Keystrokes go to whatever window has the focus: type only into the dictation's own target.
    const auto [session, target] = c.state.with([](const DictationSessionState& s) {
        return std::pair<SessionId, InsertionTarget>(s.session_id, s.insertion_target);
    });
    if (!restore_insertion_target(c, target)) {
        log::warn("[coord] streaming_insert: insertion target is not in the foreground; fall back to one-shot");
        return one_shot(c, request);
    }

    auto channel = std::make_shared<polish::DeltaChannel>();
    const prefs::SendInputNewlineMode mode = c.preferences_snapshot().windowsSendInputNewlineMode;
    std::future<TyperOutcome> typer = spawn_streaming_typer(c, channel, mode);
    auto cancelled = [&c, session] {
        return c.state.with(
            [&](const DictationSessionState& s) { return s.session_id == session && s.cancel_requested; });
    };
    polish::StreamingPolishOutcome polished = c.services().polish->streaming_polish(channel, request, cancelled);
    channel->close();  // whatever the polish did, no more text follows

    const TyperOutcome typed = join_typer(std::move(typer), kStreamingInsertLog);
    const std::size_t n = utf::count_scalars(typed.typed);
    log::info("[coord] streaming_insert: typer drained, typed {} chars", n);

    switch (polished.kind) {
        case Kind::Unsupported:
            log::info("[coord] streaming_insert: dispatch reported unsupported, fall back to one-shot");
            return one_shot(c, request);
        case Kind::Failed: {
            const std::string& message = polished.text;
            log::warn("[coord] streaming_insert FAILED: {}; typed {} chars before failure", message, n);
            if (n > 0)
                return {typed.typed, fmt::format("streaming polish failed mid-stream after {} chars: {}", n, message),
                        true};
            return {std::move(transcript), message, false};
        }
        case Kind::Polished: break;
    }

    std::string text = std::move(polished.text);
    log::info("[coord] streaming_insert SUCCESS: polished_chars={} typed_chars={} typer_err={}",
              utf::count_scalars(text), n, typed.failure ? fmt::format("\"{}\"", *typed.failure) : "none");
    if (n == 0 && typed.failure) {
        log::warn("[coord] streaming_insert: zero chars typed despite polish success ({}); falling back to one-shot "
                  "inserter",
                  *typed.failure);
        return {std::move(text), typed.failure, false};
    }
    if (n == 0) {
        // Nothing reached the window: the normal insertion puts the text in.
        log::warn("[coord] streaming_insert: polish succeeded but nothing was typed; falling back to one-shot inserter");
        return {std::move(text), std::nullopt, false};
    }
    std::optional<std::string> note;
    if (typed.failure) note = fmt::format("typing partially failed: {}", *typed.failure);
    else if (typed.typed != text) note = std::string("typed text differs from the polished text");
    if (c.preferences_snapshot().streamingInsertSaveClipboard) {
        if (auto copied = c.services().clipboard->write_text(text))
            log::info("[coord] streaming_insert: final text written to clipboard ({} chars)", utf::count_scalars(text));
        else
            log::warn("[coord] streaming_insert: clipboard set_text failed: {}", copied.error().full_text());
    } else {
        log::info("[coord] streaming_insert: clipboard save skipped (pref off)");
    }
    // The dictation records what the window really got; the whole polished text stays on the clipboard when asked.
    return {typed.failure || typed.typed == text ? std::move(text) : typed.typed, std::move(note), true};
}

}  // namespace qm::coord
