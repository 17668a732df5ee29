#include "coordinator/clipboard_reply.hpp"

#include <exception>
#include <functional>
#include <stop_token>

#include <fmt/format.h>

#include "core/deadline.hpp"
#include "core/error.hpp"
#include "core/process_end.hpp"
#include "core/utf.hpp"
#include "core/uuid.hpp"
#include "coordinator/capsule_state.hpp"
#include "coordinator/coordinator.hpp"
#include "framework/runtime.hpp"
#include "logging/logger.hpp"

namespace qm::coord {

namespace {

using DraftOrError = TextResult<ReplyDraft>;

// A dictation under way (or a spoken question) holds the capsule.
bool capsule_taken(Coordinator& c) {
    return c.dictation_phase() != DictationPhase::Idle ||
           c.qa_state.with([](const QaState& q) { return q.session_active; });
}

// Shows a state of the reply of `generation`, or keeps it for later while the capsule is taken. A step of the
// reply is remembered either way, so that it comes back after a dictation that began meanwhile.
void show_reply_state(Coordinator& c, ReplyCapsuleState shown) {
    if (capsule_taken(c)) {
        log::info("[clipboard-reply] a dictation holds the capsule; the reply's state is shown once it has ended");
        c.reply_capsule.set(std::move(shown));
        return;
    }
    if (shown.final)
        c.reply_capsule.set(std::nullopt);
    else
        c.reply_capsule.set(shown);
    emit_capsule_state(c, shown.state, 0.0f, 0, shown.message, shown.inserted_chars);
    if (shown.final && shown.idle_after_ms) schedule_capsule_idle(c, shown.idle_after_ms);
}

void show_working(Coordinator& c, std::uint64_t generation, std::string_view message) {
    show_reply_state(c, {generation, CapsuleState::Polishing, std::string(message), std::nullopt, false, 0});
}

// The reply's outcome: the capsule goes idle after `idle_ms`, unless a draft is kept for "fill again".
void show_outcome(Coordinator& c, std::uint64_t generation, CapsuleState state, std::string message,
                  std::optional<std::uint32_t> count, std::uint64_t idle_ms) {
    show_reply_state(c, {generation, state, std::move(message), count, true, c.unfilled_reply.copy() ? 0 : idle_ms});
}

// Runs one body of an AI task; a body that throws ends the task with `prefix` and the description.
template <class F>
void guarded_step(Coordinator& c, std::uint64_t generation, std::string_view prefix, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        fail_clipboard_reply(c, generation, fmt::format("{}{}", prefix, e.what()));
    } catch (...) {
        fail_clipboard_reply(c, generation, fmt::format("{}unknown failure", prefix));
    }
}

}  // namespace

std::optional<std::uint64_t> clipboard_reply_in_flight(Coordinator& c) {
    auto generation = c.ai_task.begin();
    if (!generation) {
        log::info("[clipboard-reply] ignored duplicate trigger while request is running");
        return std::nullopt;
    }
    c.unfilled_reply.set(std::nullopt);
    return generation;
}

void fail_clipboard_reply(Coordinator& c, std::uint64_t generation, const std::string& message) {
    if (!c.ai_task.finish(generation)) return;
    log::warn("[clipboard-reply] {}", message);
    // A kept draft keeps the error on screen, so that the user can still ask for it to be filled again.
    show_outcome(c, generation, CapsuleState::Error, message, std::nullopt, kReplyFailureIdleMs);
}

bool show_kept_reply_state(Coordinator& c) {
    std::optional<ReplyCapsuleState> kept = c.reply_capsule.copy();
    if (!kept) return false;
    // A step of a reply that has ended since (cancelled, replaced, finished) is not shown again.
    if (!kept->final && !c.ai_task.current(kept->generation)) {
        c.reply_capsule.set(std::nullopt);
        return false;
    }
    show_reply_state(c, std::move(*kept));
    return true;
}

void start_clipboard_reply(Coordinator& c, ClipboardReplyMode mode) {
    auto generation = clipboard_reply_in_flight(c);
    if (!generation) return;
    show_working(c, *generation, kReadingClipboard);
    c.runtime().spawn_blocking([self = c.shared_from_this(), generation = *generation, mode] {
        clipboard_reply_task(*self, generation, mode);
    });
}

void clipboard_reply_task(Coordinator& c, std::uint64_t generation, ClipboardReplyMode mode) {
    std::optional<ClipboardProbe> probe;
    guarded_step(c, generation, "读取剪贴板任务异常：", [&] { probe = clipboard_reply_probe(c, mode); });
    if (!probe) return;
    if (auto* error = std::get_if<ProbeError>(&*probe)) {
        fail_clipboard_reply(c, generation, error->text);
    } else if (auto* image = std::get_if<ProbeImage>(&*probe)) {
        reply_from_copied_chat(c, generation, {CopiedChat::Kind::Image, std::move(image->data_url)});
    } else {
        reply_from_copied_chat(c, generation, {CopiedChat::Kind::Text, std::move(std::get<ProbeText>(*probe).text)});
    }
}

void reply_from_copied_chat(Coordinator& c, std::uint64_t generation, CopiedChat content) {
    if (!c.ai_task.current(generation)) return;
    const std::string event_id = "clipboard-reply-" + uuid_v4();
    const bool image = content.kind == CopiedChat::Kind::Image;
    show_working(c, generation, image ? kReplyingToScreenshot : kReplyingToText);
    std::shared_ptr<account::LuchuanContextSource> companion = c.services().companion;
    // A cancel (or a newer task) ends the wait at once and the request with it: its connection to the service is
    // closed. The time limit does the same; a late answer is dropped.
    const std::stop_token cancelled = c.ai_task.stop_token(generation);
    std::optional<DraftOrError> answered = run_with_deadline<DraftOrError>(
        c.clock(), kReplyTimeLimit,
        [content = std::move(content), event_id, companion](std::stop_token stop) {
            account::AccountContext context;
            context.stop = std::move(stop);
            try {
                if (content.kind == CopiedChat::Kind::Image)
                    return account::request_reply_draft(event_id, content.content, *companion, context);
                return account::request_text_reply_draft(event_id, content.content, context);
            } catch (const std::exception& e) {
                return DraftOrError(std::unexpected(std::string(e.what())));
            }
        },
        cancelled);
    DraftOrError result = std::move(answered).value_or(std::unexpected(std::string(kReplyTimedOut)));
    if (!c.ai_task.current(generation)) {
        log::info("[clipboard-reply] the reply ended before its answer; answer dropped");
        return;
    }
    if (!result) {
        fail_clipboard_reply(c, generation, result.error());
        return;
    }
    fill_reply_into_input(c, generation, *result);
}

std::string fill_message(const ReplyDraft& draft) {
    std::vector<std::string> labels;
    if (draft.customer_profile_matched) labels.emplace_back("客户档案");
    for (std::size_t i = 0; i < draft.references.size() && i < 3; ++i) labels.push_back(draft.references[i]);
    if (labels.empty()) return "回复已填入当前输入框（未发送）";
    return fmt::format("已参考：{}；回复已填入（未发送）", fmt::join(labels, "、"));
}

namespace {

enum class PasteOutcome : std::uint8_t { Pasted, Copied, Failed };

PasteOutcome paste(Coordinator& c, const std::string& text) {
    const prefs::Preferences p = c.preferences_snapshot();
    switch (c.services().insertion->insert_via_paste(text, p.restoreClipboardAfterPaste, p.pasteShortcut)) {
        case history::InsertStatus::CopiedFallback: return PasteOutcome::Copied;
        case history::InsertStatus::Failed: return PasteOutcome::Failed;
        default: return PasteOutcome::Pasted;
    }
}

}  // namespace

void fill_reply_into_input(Coordinator& c, std::uint64_t generation, const ReplyDraft& draft) {
    if (!c.ai_task.current(generation)) return;
    const PasteOutcome outcome = paste(c, draft.draft_text);
    const auto count = static_cast<std::uint32_t>(utf::count_scalars(draft.draft_text));
    switch (outcome) {
        case PasteOutcome::Pasted:
            c.unfilled_reply.set(std::nullopt);
            show_outcome(c, generation, CapsuleState::Done, fill_message(draft), count, kReplyFilledIdleMs);
            break;
        case PasteOutcome::Copied:
            c.unfilled_reply.set(draft.draft_text);
            show_outcome(c, generation, CapsuleState::Error, std::string(kPasteNotSent), count, kReplyFilledIdleMs);
            break;
        case PasteOutcome::Failed:
            c.unfilled_reply.set(draft.draft_text);
            fail_clipboard_reply(c, generation, std::string(kFillFailed));
            return;
    }
    spawn_clipboard_reply_guard_release(c, kClipboardReplyGuardDelayMs, generation);
}

TextStatus retry_clipboard_reply_insertion(Coordinator& c) {
    const std::optional<std::string> kept = c.unfilled_reply.copy();
    if (!kept) return std::unexpected(std::string(kNothingToRefill));
    const PasteOutcome outcome = paste(c, *kept);
    const auto count = static_cast<std::uint32_t>(utf::count_scalars(*kept));
    switch (outcome) {
        case PasteOutcome::Pasted:
            c.unfilled_reply.set(std::nullopt);
            emit_capsule_state(c, CapsuleState::Done, 0.0f, 0, std::string(kRefilled), count);
            schedule_capsule_idle(c, kReplyFilledIdleMs);
            return {};
        case PasteOutcome::Copied:
            emit_capsule_state(c, CapsuleState::Error, 0.0f, 0, std::string(kRefillCopied), count);
            return std::unexpected(std::string(kRefillCopied));
        case PasteOutcome::Failed: break;
    }
    emit_capsule_state(c, CapsuleState::Error, 0.0f, 0, std::string(kRefillFailed), count);
    return std::unexpected(std::string(kRefillFailed));
}

void start_chat_screenshot_reply(Coordinator& c) {
    auto generation = clipboard_reply_in_flight(c);
    if (!generation) return;
    const std::uint64_t sequence = c.services().clipboard_changes->sequence_number();
    show_working(c, *generation, kSnipHint);
    c.runtime().spawn_blocking([self = c.shared_from_this(), generation = *generation, sequence] {
        wait_for_screenshot_image(*self, generation, sequence);
    });
}

void wait_for_screenshot_image(Coordinator& c, std::uint64_t generation, std::uint64_t start_sequence) {
    std::optional<TextResult<platform::SnipLaunch>> launched;
    guarded_step(c, generation, "启动截图任务异常：", [&] { launched = launch_screen_snip(c); });
    if (!launched) return;
    if (!*launched) {
        fail_clipboard_reply(c, generation, launched->error());
        return;
    }
    if (!(*launched)->started) {
        log::info("[clipboard-reply] no area-screenshot tool found; waiting for a screenshot on the clipboard");
        if (c.ai_task.current(generation)) show_working(c, generation, kNoSnipTool);
    } else {
        log::info("[clipboard-reply] screenshot tool started: {}", (*launched)->tool);
    }

    const auto started = c.clock().steady_now();
    platform::ClipboardChanges& changes = *c.services().clipboard_changes;
    const std::stop_token program_end = process_end_token();
    while (true) {
        if (!c.ai_task.current(generation)) return;
        if (program_end.stop_requested()) {
            log::info("[clipboard-reply] the program ends: the wait for a screenshot ends with it");
            return;
        }
        if (c.clock().steady_now() - started >= kScreenshotWaitLimit) {
            fail_clipboard_reply(c, generation, std::string(kSnipTimedOut));
            return;
        }
        if (changes.sequence_number() != start_sequence) {
            std::optional<TextResult<std::optional<std::string>>> image;
            guarded_step(c, generation, "读取截图任务异常：", [&] { image = read_clipboard_image(c); });
            if (!image) return;
            if (!*image) {
                log::debug("[clipboard-reply] waiting for screenshot image: {}", image->error());
            } else if (**image) {
                reply_from_copied_chat(c, generation, {CopiedChat::Kind::Image, std::move(***image)});
                return;
            }
        }
        c.clock().sleep_for(kScreenshotPollInterval, program_end);
    }
}

}  // namespace qm::coord
