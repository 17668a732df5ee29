#pragma once
// The chat-reply assistant's AI tasks as the Coordinator runs them: a reply to copied chat (text or a screenshot
// image), a reply to a fresh screenshot taken with the desktop's area-screenshot tool, the fill of a finished draft
// into the chat input that has the keyboard focus (pasted, never sent), "fill again", and the one way every such
// task ends with a failure. Face advice (commands) shares the guard, the failure ending and the fill.
//
// At most one AI task runs (Coordinator::ai_task). Every step carries the generation its task began with and
// stops silently once a cancel or a newer task replaced it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "account/ai_requests.hpp"
#include "coordinator/background_tasks.hpp"
#include "core/error.hpp"

namespace qm::coord {

class Coordinator;

using ClipboardReplyMode = ClipboardProbeMode;
using ReplyDraft = account::AiDraftReply;

// What the clipboard read hands on: the copied text as read, or the image as a data URL.
struct CopiedChat {
    enum class Kind : std::uint8_t { Text, Image } kind = Kind::Text;
    std::string content;
};

inline constexpr std::chrono::seconds kReplyTimeLimit{75};
inline constexpr std::chrono::seconds kScreenshotWaitLimit{45};
inline constexpr std::chrono::milliseconds kScreenshotPollInterval{200};
inline constexpr std::uint64_t kReplyFailureIdleMs = 2200;
inline constexpr std::uint64_t kReplyFilledIdleMs = 1800;

inline constexpr std::string_view kReadingClipboard = "正在读取剪贴板…";
inline constexpr std::string_view kReplyingToScreenshot = "正在识别聊天截图并生成回复…";
inline constexpr std::string_view kReplyingToText = "正在根据复制文字生成回复…";
inline constexpr std::string_view kReplyTimedOut = "AI 处理超过 75 秒，已自动停止。请检查网络后重试。";
inline constexpr std::string_view kPasteNotSent = "自动填入失败，回复已复制；可点击“再次填入”。";
inline constexpr std::string_view kFillFailed = "回复已生成，但填入失败；请点击输入框后再次填入。";
inline constexpr std::string_view kNothingToRefill = "没有可再次填入的回复。";
inline constexpr std::string_view kRefilled = "回复已再次填入（未发送）";
inline constexpr std::string_view kRefillCopied = "仍无法自动填入，回复已复制，请手动粘贴。";
inline constexpr std::string_view kRefillFailed = "再次填入失败，请点击输入框后重试。";
inline constexpr std::string_view kSnipHint = "请用十字光标框选聊天区域；按 Esc 可取消";
inline constexpr std::string_view kNoSnipTool =
    "没有找到区域截图工具：请用系统截图把聊天区域复制到剪贴板（45 秒内），程序会自动识别；按 Esc 可取消";
inline constexpr std::string_view kSnipTimedOut = "等待截图超过 45 秒，已自动取消。请重新点击“聊天截图”。";

// The AI-task guard: none (after the duplicate-trigger log line) when an AI task runs, else the new task's
// generation; a new task forgets the draft an earlier one could not paste.
std::optional<std::uint64_t> clipboard_reply_in_flight(Coordinator& c);
// Ends the task of `generation` with a failure in the capsule (nothing when it is no longer the newest task). While
// a dictation holds the capsule, the failure is kept and shown as the reply's once the dictation has ended.
void fail_clipboard_reply(Coordinator& c, std::uint64_t generation, const std::string& message);
// At a dictation's return to idle: shows the state an AI reply had meanwhile (its step while it still runs, or its
// outcome); false when there is none to show.
bool show_kept_reply_state(Coordinator& c);

// Starts a reply from the clipboard in the background (nothing when an AI task runs).
void start_clipboard_reply(Coordinator& c, ClipboardReplyMode mode);
// The background body of start_clipboard_reply: the clipboard read, then the reply.
void clipboard_reply_task(Coordinator& c, std::uint64_t generation, ClipboardReplyMode mode);
// Asks the account service for a draft (75 seconds at most) and fills it in, or ends with the failure.
void reply_from_copied_chat(Coordinator& c, std::uint64_t generation, CopiedChat content);

// "已参考：<labels>；回复已填入（未发送）" (customer profile, then the reference titles), or the plain fill text.
std::string fill_message(const ReplyDraft& draft);
// Pastes the draft into the focused input (no Enter) and reports the outcome; keeps the draft when it could not
// be pasted. The AI task stays closed for another 800 ms after a paste or a copy.
void fill_reply_into_input(Coordinator& c, std::uint64_t generation, const ReplyDraft& draft);
// Pastes the kept draft again; error: the user text (the capsule shows it too).
TextStatus retry_clipboard_reply_insertion(Coordinator& c);

// Opens the area-screenshot tool and, in the background, waits for the snip on the clipboard (45 seconds).
void start_chat_screenshot_reply(Coordinator& c);
void wait_for_screenshot_image(Coordinator& c, std::uint64_t generation, std::uint64_t start_sequence);

}  // namespace qm::coord
