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

void show_working(Coordinator& c, std::string_view message) {
    emit_capsule_state(c, CapsuleState::Polishing, 0.0f, 0, std::string(message), std::nullopt);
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
    emit_capsule_state(c, CapsuleState::Error, 0.0f, 0, message, std::nullopt);
    // A kept draft keeps the error on screen, so that the user can still ask for it to be filled again.
    if (!c.unfilled_reply.copy()) schedule_capsule_idle(c, kReplyFailureIdleMs);
}

void start_clipboard_reply(Coordinator& c, ClipboardReplyMode mode) {
    auto generation = clipboard_reply_in_flight(c);
    if (!generation) return;
    show_working(c, kReadingClipboard);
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
    show_working(c, image ? kReplyingToScreenshot : kReplyingToText);
    std::shared_ptr<account::LuchuanContextSource> companion = c.services().companion;
    // The time limit abandons the request where it stands; its late answer is dropped.
    DraftOrError result =
        run_with_deadline<DraftOrError>(c.clock(), kReplyTimeLimit,
                                        [content = std::move(content), event_id, companion](std::stop_token) {
                                            try {
                                                if (content.kind == CopiedChat::Kind::Image)
                                                    return account::request_reply_draft(event_id, content.content,
                                                                                        *companion);
                                                return account::request_text_reply_draft(event_id, content.content);
                                            } catch (const std::exception& e) {
                                                return DraftOrError(std::unexpected(std::string(e.what())));
                                            }
                                        })
            .value_or(std::unexpected(std::string(kReplyTimedOut)));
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
            emit_capsule_state(c, CapsuleState::Done, 0.0f, 0, fill_message(draft), count);
            break;
        case PasteOutcome::Copied:
            c.unfilled_reply.set(draft.draft_text);
            emit_capsule_state(c, CapsuleState::Error, 0.0f, 0, std::string(kPasteNotSent), count);
            break;
        case PasteOutcome::Failed:
            c.unfilled_reply.set(draft.draft_text);
            fail_clipboard_reply(c, generation, std::string(kFillFailed));
            return;
    }
    spawn_clipboard_reply_guard_release(c, kClipboardReplyGuardDelayMs, generation);
    if (!c.unfilled_reply.copy()) schedule_capsule_idle(c, kReplyFilledIdleMs);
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
    show_working(c, kSnipHint);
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
        if (c.ai_task.current(generation)) show_working(c, kNoSnipTool);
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
