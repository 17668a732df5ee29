#include "coordinator/background_tasks.hpp"

#include <pthread.h>

#include "core/text.hpp"
#include "coordinator/capsule_state.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "coordinator/resources/recording_resources.hpp"
#include "logging/logger.hpp"

namespace qm::coord {

namespace {

void name_thread(std::thread& t, std::string_view name) {
    // Thread names are limited to 15 bytes.
    std::string shortened(name.substr(0, 15));
    pthread_setname_np(t.native_handle(), shortened.c_str());
}

void qa_monitor(std::shared_ptr<Coordinator> c, std::shared_ptr<recording::RecorderErrorChannel> errors, SessionId session) {
    std::optional<std::string> error = errors->receive();
    if (!error) return;
    const SessionId current = c->qa_state.with([](const QaState& q) { return q.session_id; });
    if (current != session) {
        log::warn("[coord] QA recorder error from stale session {} dropped (current={}, err={})", session, current,
                  *error);
        return;
    }
    log::error("[coord] QA recorder runtime error: {}", *error);
    c->services().emit_qa_error(*c, std::string(kQaRecorderErrorPrefix) + *error);
}

void dictation_monitor(std::shared_ptr<Coordinator> c, std::shared_ptr<recording::RecorderErrorChannel> errors,
                       SessionId session) {
    std::optional<std::string> error = errors->receive();
    if (!error) return;
    const SessionId current = c->state.with([](const DictationSessionState& s) { return s.session_id; });
    if (current != session) {
        log::warn("[coord] recorder error from stale session {} dropped (current={}, err={})", session, current,
                  *error);
        return;
    }
    log::error("[coord] recorder runtime error: {}", *error);
    const std::string user_text = std::string(kRecorderInterruptedPrefix) + *error;

    const auto now = c->clock().steady_now();
    struct Taken {
        bool end = false;
        std::uint64_t elapsed = 0;
        SessionId session;
    };
    const Taken taken = c->state.with([&](DictationSessionState& s) {
        Taken t;
        if (s.cancel_requested || (s.phase != DictationPhase::Starting && s.phase != DictationPhase::Listening))
            return t;
        s.cancel_requested = true;
        t.end = true;
        t.elapsed = elapsed_ms_since(s.started_at, now);
        t.session = s.session_id;
        return t;
    });
    if (!taken.end) return;

    stop_session_recorder(*c, taken.session);
    c->restore_ime_profile_for_session(taken.session);
    c->state.with([&](DictationSessionState& s) {
        if (s.session_id == taken.session) s.phase = DictationPhase::Idle;
    });
    emit_capsule_state(*c, CapsuleState::Error, 0.0f, taken.elapsed, user_text, std::nullopt);
    schedule_capsule_idle(*c, 2000);
}

}  // namespace

std::thread spawn_qa_recorder_error_monitor(Coordinator& c, std::shared_ptr<recording::RecorderErrorChannel> errors,
                                            SessionId session) {
    std::thread t(qa_monitor, c.shared_from_this(), std::move(errors), std::move(session));
    name_thread(t, "wordlark-qa-recorder-error-monitor");
    return t;
}

std::thread spawn_recorder_error_monitor(Coordinator& c, std::shared_ptr<recording::RecorderErrorChannel> errors,
                                         SessionId session) {
    std::thread t(dictation_monitor, c.shared_from_this(), std::move(errors), std::move(session));
    name_thread(t, "wordlark-recorder-error-monitor");
    return t;
}

void report_qa_error_without_panel(Coordinator& c, std::string text) {
    stop_qa_recorder(c);
    log::warn("[coord] QA error without a QA panel: {}", text);
    c.qa_state.with([](QaState& q) {
        q.phase = QaPhase::Idle;
        q.session_active = false;
        q.cancel_requested = false;
    });
    emit_capsule_state(c, CapsuleState::Error, 0.0f, 0, std::move(text), std::nullopt);
    schedule_capsule_idle(c, 1500);
}

bool spawn_clipboard_reply_guard_release(Coordinator& c, std::uint64_t delay_ms, std::uint64_t generation,
                                         std::thread* started) {
    try {
        std::thread t([self = c.shared_from_this(), delay_ms, generation] {
            self->clock().sleep_for(std::chrono::milliseconds(delay_ms));
            if (self->ai_task_generation.load() == generation) self->ai_task_running.exchange(false);
        });
        name_thread(t, "medical-clipboard-reply-guard");
        if (started)
            *started = std::move(t);
        else
            t.detach();
        return true;
    } catch (const std::system_error& e) {
        log::warn("[clipboard-reply] failed to schedule re-entry guard release: {}", e.what());
        c.ai_task_running.store(false);
        return false;
    }
}

std::expected<std::optional<platform::ClipboardImage>, std::string> read_clipboard_image(Coordinator& c) {
    auto image = c.services().clipboard->read_image();
    if (!image) return std::unexpected(image.error().message());
    return std::move(*image);
}

ClipboardProbe clipboard_reply_probe(Coordinator& c, ClipboardProbeMode mode) {
    if (mode != ClipboardProbeMode::Text) {
        auto image = read_clipboard_image(c);
        if (!image) {
            if (mode == ClipboardProbeMode::Image) return ProbeError{image.error()};
            log::warn("[clipboard-reply] image probe skipped: {}", image.error());
        } else if (*image) {
            return ProbeImage{std::move(**image)};
        } else if (mode == ClipboardProbeMode::Image) {
            return ProbeError{std::string(kNoImageOnClipboard)};
        }
    }
    auto text = c.services().clipboard->read_text();
    if (!text) return ProbeError{std::string(kClipboardReadFailedPrefix) + text.error().message()};
    if (text::trim(*text).empty()) return ProbeError{std::string(kNothingOnClipboard)};
    return ProbeText{std::move(*text)};
}

std::expected<void, std::string> launch_screen_snip(Coordinator& c) {
    const std::intptr_t code = c.services().shell_opener->shell_execute("open", "ms-screenclip:");
    if (code > 32) return {};
    return std::unexpected(fmt::format("无法启动 Windows 截图工具（系统错误码 {}）。请确认“截图工具”可用。", code));
}

}  // namespace qm::coord
