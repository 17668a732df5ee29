// The typer shared by live insertion and streaming insertion: pieces of text from a delta channel, typed with
// Unicode keystrokes in batches of a short window.
#include <exception>
#include <utility>

#include "coordinator/dictation/live_insert.hpp"
#include "core/utf.hpp"
#include "framework/runtime.hpp"
#include "logging/logger.hpp"
#include "platform/key_injection.hpp"

namespace qm::coord {

namespace {

// The first `n` typed characters of the text (carriage returns, which are not typed, ride along).
std::string_view typed_prefix(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    std::size_t counted = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        const char32_t cp = utf::decode_at(text, next);
        if (cp != U'\r') {
            if (counted == n) break;
            ++counted;
        }
        pos = next;
    }
    return text.substr(0, pos);
}

// Types the batch only while the target window is in front, checked before each key-down: keystrokes go to
// whatever has the focus, and the user may click elsewhere at any moment.
std::optional<std::string> type_while_in_front(insertion::InsertionServices& typing, prefs::SendInputNewlineMode mode,
                                               std::string& pending, TyperOutcome& out, const TargetCheck& in_front) {
    std::optional<std::string> failure;
    if (in_front()) {
        platform::InjectionGuard guard(in_front);
        failure = type_stream_chunk(typing, mode, pending, out.typed);
        if (!failure || failure->find(platform::kInjectionGuardRefused) == std::string::npos) return failure;
    }
    pending.clear();
    log::warn("[coord] typer: the target window is no longer in front; stopped typing after {} chars",
              utf::count_scalars(out.typed));
    out.focus_left = true;
    return std::string(kTypingFocusLeft);
}

}  // namespace

std::optional<std::string> type_stream_chunk(insertion::InsertionServices& typing, prefs::SendInputNewlineMode mode,
                                             std::string& pending, std::string& typed) {
    if (pending.empty()) return std::nullopt;
    const std::string batch = std::exchange(pending, std::string());
    const std::size_t count = insertion::typed_char_count(batch);
    auto sent = typing.type_unicode_text(batch, mode);
    if (!sent) {
        typed += typed_prefix(batch, sent.error().sent());
        std::string failure = sent.error().text();
        log::error("[coord] streaming_insert: type_unicode_chunk failed at typed={} chars: {}; dropping remaining deltas",
                   utf::count_scalars(typed), failure);
        return failure;
    }
    typed += typed_prefix(batch, *sent);
    if (*sent >= count) return std::nullopt;
    std::string failure = fmt::format("type_unicode_chunk typed only {}/{} chars without error", *sent, count);
    log::error("[coord] streaming_insert: {} at typed={} chars; dropping remaining deltas", failure,
               utf::count_scalars(typed));
    return failure;
}

TyperOutcome run_streaming_typer(polish::DeltaChannel& receiver, Clock& clock, insertion::InsertionServices& typing,
                                 std::chrono::milliseconds window, prefs::SendInputNewlineMode mode,
                                 TargetCheck in_front) {
    TyperOutcome out;
    std::string pending;
    for (;;) {
        std::optional<std::string> first = receiver.receive();
        if (!first) return out;  // closed, and everything received was typed
        pending += *first;
        const Clock::SteadyTime deadline = clock.steady_now() + window;
        bool closed = false;
        for (;;) {
            closed = receiver.drain_into(pending);
            if (closed) break;
            const Clock::SteadyTime now = clock.steady_now();
            if (now >= deadline) break;
            clock.sleep_for(deadline - now, receiver.closing());
        }
        std::optional<std::string> failure =
            in_front ? type_while_in_front(typing, mode, pending, out, in_front) : type_stream_chunk(typing, mode, pending, out.typed);
        if (failure) {
            out.failure = std::move(failure);
            while (receiver.receive()) {
            }  // the producers are never blocked; what they still send is dropped
            return out;
        }
        if (closed) return out;
    }
}

std::future<TyperOutcome> spawn_streaming_typer(Coordinator& c, std::shared_ptr<polish::DeltaChannel> channel,
                                                prefs::SendInputNewlineMode mode, TargetCheck in_front) {
    return c.runtime().submit_blocking([channel = std::move(channel), clock = c.services().clock,
                                        typing = c.services().insertion, mode, in_front = std::move(in_front)] {
        return run_streaming_typer(*channel, *clock, *typing, kTyperBatchWindow, mode, in_front);
    });
}

TargetCheck target_window_check(Coordinator& c, const InsertionTarget& target) {
    return [windows = c.services().windows, window = target.window] {
        return window.has_value() && *window != 0 && windows->foreground_window() == *window;
    };
}

TyperOutcome join_typer(std::future<TyperOutcome> typer, std::string_view log_prefix) {
    std::string error;
    try {
        if (typer.valid()) return typer.get();
        error = "no typer task";
    } catch (const std::exception& e) {
        error = e.what();
    }
    log::error("{}: typer task join failed: {}", log_prefix, error);
    return {std::string(), fmt::format("typer join: {}", error)};
}

}  // namespace qm::coord
