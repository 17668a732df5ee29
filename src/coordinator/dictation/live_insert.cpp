// Live insertion: the partial transcript of a Volcengine session typed into the focused window while the user is
// still speaking. The first words are held back while they may still be the start of a spoken request (which must
// not be typed verbatim); the finish reconciles what was typed with the final transcript.
#include <array>
#include <utility>

#include "coordinator/capsule_focus/capsule_focus.hpp"
#include "coordinator/dictation/live_insert.hpp"
#include "coordinator/dictation/phone_source.hpp"
#include "coordinator/resources/recording_resources.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "core/utf.hpp"
#include "framework/runtime.hpp"
#include "logging/logger.hpp"

namespace qm::coord {

namespace {

constexpr std::string_view kLiveInsertLog = "[coord] live ASR insert";

// Openings of a request for generated text: a key that starts with one of them, or that could still grow into
// one, is held longer.
constexpr std::array<std::string_view, 24> kRequestLeadIns = {
    "帮",     "帮我",   "帮忙",   "请",     "请帮",   "麻烦",   "麻烦帮", "你帮",
    "客户",   "顾客",   "客人",   "用户",   "她问",   "他问",   "客户问", "顾客问",
    "客人问", "用户问", "她说",   "他说",   "客户说", "顾客说", "有个客户", "有个顾客",
};
constexpr std::size_t kLeadInHoldChars = 48;
constexpr std::size_t kPlainHoldChars = 8;

std::string failure_marker(const std::optional<std::string>& failure) {
    return failure ? fmt::format("\"{}\"", *failure) : std::string("none");
}

// Takes the session's live insertion out of the slot; none when the slot holds another session's or nothing.
std::optional<LiveInsertHandle> take_live_insert(Coordinator& c, const SessionId& session) {
    return c.live_insert.take_if(session);
}

// Closes the channel for good (both sending ends) and waits for the typer to type what is queued.
TyperOutcome close_and_join(LiveInsertHandle handle) {
    handle.sender.release();
    if (handle.state) detach_live_insert_state(*handle.state);
    return join_typer(std::move(handle.typer), kLiveInsertLog);
}

void log_finished(const TyperOutcome& outcome) {
    log::info("[coord] live ASR insert finished: typed_chars={} failure={}", utf::count_scalars(outcome.typed),
              failure_marker(outcome.failure));
}

bool follow_up_armed(Coordinator& c, const SessionId& session) {
    const Clock::SteadyTime now = c.clock().steady_now();
    return c.state.with([&](const DictationSessionState& s) {
        return s.session_id == session && s.follow_up_deadline && *s.follow_up_deadline > now;
    });
}

// Typing stopped because the focus left the target window. Nothing typed: the normal insertion puts the whole
// text in. Part typed into the target: the rest goes in as the normal insertion does it, into the target brought
// back to the front, or onto the clipboard when it cannot be.
TyperOutcome finish_after_focus_left(Coordinator& c, TyperOutcome outcome, const std::string& final_text) {
    const std::string& typed = outcome.typed;
    if (text::trim(typed).empty()) return TyperOutcome{};
    if (!final_text.starts_with(typed)) {
        outcome.failure = std::string(kLiveInsertMismatch);
        if (auto copied = c.services().clipboard->write_text(final_text); !copied)
            log::warn("[coord] live ASR insert: clipboard fallback failed: {}", copied.error().full_text());
        return outcome;
    }
    std::string rest = final_text.substr(typed.size());
    outcome.failure.reset();
    if (text::trim(rest).empty()) return outcome;
    const InsertionTarget target = c.state.with([](const DictationSessionState& s) { return s.insertion_target; });
    if (restore_insertion_target(c, target)) {
        outcome.failure = type_stream_chunk(*c.services().insertion, prefs::SendInputNewlineMode::Enter, rest,
                                            outcome.typed);
        return outcome;
    }
    log::warn("[coord] original insertion target is not foreground; copied output without paste");
    outcome.failure = std::string(kLiveFocusLeftCopied);
    if (auto copied = c.services().clipboard->write_text(final_text); !copied)
        log::warn("[coord] live ASR insert: clipboard fallback failed: {}", copied.error().full_text());
    return outcome;
}

}  // namespace

LiveIntentProbe builtin_live_intent_probe(std::shared_ptr<Clock> clock) {
    auto records = std::make_shared<const ActionKeywords>(medical::default_action_keywords());
    return LiveIntentProbe{
        [](std::string_view text) { return medical::detect_help_reply_intent(text); },
        [](std::string_view text) { return medical::normalize_intent_text(text); },
        [records, clock = std::move(clock)](std::string_view key) {
            return medical::parse_reminder_date(key, *records, medical::local_today(*clock)).has_value() ||
                   medical::detect_memo_intent(key, *records).has_value() ||
                   medical::action_keyword_matches(*records, "face_advice", key);
        },
    };
}

bool keep_holding_live_text(const LiveIntentProbe& probe, std::string_view pending) {
    const std::string key = probe.normalize(pending);
    if (key.empty() || probe.help_reply(key) != AiTaskKind::None) return true;
    if (probe.names_action(key)) return true;
    const std::string_view k(key);
    const bool lead_in = std::any_of(kRequestLeadIns.begin(), kRequestLeadIns.end(), [&](std::string_view phrase) {
        return k.starts_with(phrase) || phrase.starts_with(k);
    });
    return utf::count_scalars(key) < (lead_in ? kLeadInHoldChars : kPlainHoldChars);
}

void update_live_insert(LiveInsertState& state, std::string_view delta) {
    if (delta.empty() || state.suppressed) return;
    if (state.released) {
        (void)state.sender.send(std::string(delta));  // a typer that has ended drops it
        return;
    }
    state.pending += delta;
    if (state.probe.help_reply(state.pending) != AiTaskKind::None) {
        state.suppressed = true;
        state.pending.clear();
        log::info("[coord] live ASR insert suppressed: detected help-generation intent");
        return;
    }
    if (keep_holding_live_text(state.probe, state.pending)) return;
    state.released = true;
    (void)state.sender.send(std::exchange(state.pending, std::string()));
}

void on_partial_transcript(LiveInsertState& state, std::string_view delta) {
    std::lock_guard lock(state.mutex);
    update_live_insert(state, delta);
}

void detach_live_insert_state(LiveInsertState& state) {
    std::lock_guard lock(state.mutex);
    state.sender.release();
}

bool live_insert_eligible(Coordinator& c) {
    if (phone_keeps_text(c)) return false;
    const prefs::Preferences p = c.preferences_snapshot();
    if (!p.streamingInsert || p.chineseScriptPreference != prefs::ChineseScriptPreference::Auto ||
        p.windowsInsertionMode != prefs::WindowsInsertionMode::SendInput)
        return false;
    auto pack = c.resolve_style_pack(p.activeStylePackId);
    if (!pack) {
        log::warn("[coord] live ASR insert skipped: active style unavailable: {}", pack.error().full_text());
        return false;
    }
    return pack->base_mode == prefs::PolishMode::Raw;
}

void start_live_insert(Coordinator& c, const SessionId& session, asr::StreamingAsrClient& client) {
    if (follow_up_armed(c, session)) {
        log::info("[coord] live ASR insert skipped: awaiting a pending generation-task follow-up");
        return;
    }
    if (!live_insert_eligible(c)) return;
    if (!c.app_handle()) {
        log::info("[coord] live ASR insert skipped: no AppHandle");
        return;
    }
    auto channel = std::make_shared<polish::DeltaChannel>();
    polish::DeltaSender sender(channel);
    const prefs::SendInputNewlineMode mode = c.preferences_snapshot().windowsSendInputNewlineMode;
    // Typed only while the window the dictation began in is in front.
    const InsertionTarget target = c.state.with([&](const DictationSessionState& s) {
        return s.session_id == session ? s.insertion_target : InsertionTarget{};
    });
    std::future<TyperOutcome> typer = spawn_streaming_typer(c, channel, mode, target_window_check(c, target));

    auto state = std::make_shared<LiveInsertState>();
    state->sender = sender;
    state->probe = builtin_live_intent_probe(c.services().clock);
    // The check and the store happen under the state lock: a start-up that is no longer current never displaces
    // a newer session's live insertion. Its own typer sees the end of its text and finishes.
    if (!store_live_insert_if_current(c, session, LiveInsertHandle{std::move(sender), std::move(typer), state})) {
        log::info("[coord] live ASR insert of session {} not started: the session was replaced", session);
        return;
    }
    log::info("[coord] live ASR insert started for session {}", session);
    client.set_transcript_listener([state](const std::string& piece) { on_partial_transcript(*state, piece); });
}

TyperOutcome reconcile_live_insert(Coordinator& c, TyperOutcome outcome, const std::string& final_text) {
    if (outcome.focus_left) return finish_after_focus_left(c, std::move(outcome), final_text);
    const std::string& typed = outcome.typed;
    if (outcome.failure || typed.empty() || typed == final_text) return outcome;
    if (final_text.starts_with(typed)) {
        std::string rest = final_text.substr(typed.size());
        if (text::trim(rest).empty()) return outcome;  // only trailing white space is missing
        // The tail is typed with plain Enter for line breaks, whatever the preference says.
        outcome.failure = type_stream_chunk(*c.services().insertion, prefs::SendInputNewlineMode::Enter, rest,
                                            outcome.typed);
        return outcome;
    }
    if (text::trim(typed).empty() || text::trim(typed) == text::trim(final_text)) return outcome;
    outcome.failure = std::string(kLiveInsertMismatch);
    if (auto copied = c.services().clipboard->write_text(final_text); !copied)
        log::warn("[coord] live ASR insert: clipboard fallback failed: {}", copied.error().full_text());
    return outcome;
}

std::optional<TyperOutcome> finish_live_insert(Coordinator& c, const SessionId& session,
                                               std::optional<std::string> final_text) {
    std::optional<LiveInsertHandle> handle = take_live_insert(c, session);
    if (!handle) return std::nullopt;
    TyperOutcome outcome = close_and_join(std::move(*handle));
    if (final_text) outcome = reconcile_live_insert(c, std::move(outcome), *final_text);
    log_finished(outcome);
    return outcome;
}

bool store_live_insert_if_current(Coordinator& c, const SessionId& session, LiveInsertHandle handle) {
    SlotStore<LiveInsertHandle> store = c.live_insert.store_if_current(c.state, session, std::move(handle));
    if (store.refused) {
        store.refused->sender.release();
        if (store.refused->state) detach_live_insert_state(*store.refused->state);
    }
    // The previous typer's future is dropped without waiting: the typer finishes on its own.
    if (store.displaced) store.displaced->value.sender.release();
    return store.stored;
}

void finish_live_insert_detached(Coordinator& c, const SessionId& session) {
    std::optional<LiveInsertHandle> handle = take_live_insert(c, session);
    if (!handle) return;
    c.runtime().spawn_blocking([handle = std::make_shared<LiveInsertHandle>(std::move(*handle))]() mutable {
        log_finished(close_and_join(std::move(*handle)));
    });
}

}  // namespace qm::coord
