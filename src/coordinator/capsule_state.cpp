#include "coordinator/capsule_state.hpp"

#include "coordinator/capsule_focus/capsule_focus.hpp"
#include "coordinator/clipboard_reply.hpp"
#include "coordinator/coordinator.hpp"
#include "framework/event_names.hpp"
#include "logging/logger.hpp"

namespace qm::coord {

namespace {

void send_payload(const framework::AppHandle& app, const std::string& payload) {
    (void)app.emit_text_to(window::kCapsule, event::kCapsuleState, payload);
    (void)app.emit_text_to(window::kMain, event::kCapsuleState, payload);
}

}  // namespace

void emit_capsule_state(Coordinator& c, CapsuleState s, float level, std::uint64_t elapsed_ms,
                        std::optional<std::string> message, std::optional<std::uint32_t> inserted_chars) {
    const std::optional<CapsuleState> previous = c.last_capsule_state.exchange(s);
    const bool changed = !previous || *previous != s;
    const std::uint64_t generation = changed ? c.capsule_generation.fetch_add(1) + 1 : c.capsule_generation.load();

    framework::AppHandle app = c.app_handle();
    if (!app) return;

    CapsulePayload payload;
    payload.state = s;
    payload.level = level;
    payload.elapsed_ms = elapsed_ms;
    payload.message = std::move(message);
    payload.inserted_chars = inserted_chars;
    payload.translation = c.translation.load();
    payload.operating = c.state.with([](const DictationSessionState& st) { return st.operating; });

    if (changed) {
        const SessionId session = c.state.with([](const DictationSessionState& st) { return st.session_id; });
        CapsuleWindowJob job{app, session, c.shared_from_this(), generation, payload.translation, true, s};
        if (auto posted = app.run_on_main_thread([job = std::move(job)]() mutable { capsule_native_show_hide(job); });
            !posted) {
            log::warn("[capsule] main-thread dispatch failed: session={} state={} seq={}: {}", session,
                      capsule_state_name(s), generation, posted.error().message());
        }
    }

    const std::string text = serialize_capsule_payload(payload);
    const auto send = [app](const std::string& payload) { send_payload(app, payload); };
    const std::uint64_t sequence = c.capsule_outbox.publish(text, send);

    // Pages that were still loading get the payload again. A repeat is dropped once a newer payload has been
    // sent (a new state, or the same state with a new message), so that it never overwrites what the capsule
    // shows now.
    std::weak_ptr<Coordinator> weak = c.weak_from_this();
    auto reemit = [weak, send, sequence] {
        if (auto strong = weak.lock()) strong->capsule_outbox.repeat(sequence, send);
    };
    c.timers().schedule_after(std::chrono::milliseconds(kCapsuleReemitFirstMs), reemit);
    c.timers().schedule_after(std::chrono::milliseconds(kCapsuleReemitSecondMs), reemit);
}

void schedule_capsule_idle(Coordinator& c, std::uint64_t delay_ms) {
    std::weak_ptr<Coordinator> weak = c.weak_from_this();
    c.timers().schedule_after(std::chrono::milliseconds(delay_ms), [weak] {
        auto strong = weak.lock();
        if (!strong) return;
        const bool idle = strong->dictation_phase() == DictationPhase::Idle;
        const bool qa_active = strong->qa_state.with([](const QaState& q) { return q.session_active; });
        // An AI reply that ran while the capsule was taken gets it back before it goes idle.
        if (idle && !qa_active && !show_kept_reply_state(*strong))
            emit_capsule_state(*strong, CapsuleState::Idle, 0.0f, 0, std::nullopt, std::nullopt);
    });
}

}  // namespace qm::coord
