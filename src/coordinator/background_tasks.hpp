#pragma once
// Bodies that run on threads of their own or on the blocking pool and act on the Coordinator when they finish:
// the two recorder error monitors, the release of the chat-reply re-entry guard, the clipboard probe of the chat
// reply, the clipboard image read and the launch of the screen-snip tool.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "core/error.hpp"
#include "recording/recorder_handle.hpp"
#include "coordinator/session_state.hpp"
#include "platform/clipboard.hpp"
#include "platform/screen_snip.hpp"

namespace qm::coord {

class Coordinator;

inline constexpr std::string_view kQaRecorderErrorPrefix = "录音设备异常: ";
inline constexpr std::string_view kRecorderInterruptedPrefix = "录音中断: ";

// Watch a recorder's error channel for the QA session / the dictation: the first runtime error is handled on the
// runtime's blocking pool (dropped when its session is no longer current; otherwise the recording ends with the
// error shown). Nothing waits while no error comes, and nothing is started at the key press.
void watch_qa_recorder_errors(Coordinator& c, const std::shared_ptr<recording::RecorderErrorChannel>& errors,
                              SessionId session);
void watch_recorder_errors(Coordinator& c, const std::shared_ptr<recording::RecorderErrorChannel>& errors,
                           SessionId session);
// The handling itself, on the calling thread: takes the queued error, if any.
void handle_qa_recorder_error(std::shared_ptr<Coordinator> c, std::shared_ptr<recording::RecorderErrorChannel> errors,
                              SessionId session);
void handle_recorder_error(std::shared_ptr<Coordinator> c, std::shared_ptr<recording::RecorderErrorChannel> errors,
                           SessionId session);

// The default QA error report: stops the QA recorder and releases its mute holder (the QA panel belongs to the
// question-answering subsystem).
void report_qa_error_without_panel(Coordinator& c, std::string text);

inline constexpr std::uint64_t kClipboardReplyGuardDelayMs = 800;
// Starts "medical-clipboard-reply-guard": after the delay, clears the AI-task-running flag unless a newer AI task
// started (the generation counter moved on). False when the thread could not be started.
bool spawn_clipboard_reply_guard_release(Coordinator& c, std::uint64_t delay_ms, std::uint64_t generation,
                                         std::thread* started = nullptr);

enum class ClipboardProbeMode : std::uint8_t { Auto = 0, Text = 1, Image = 2 };
struct ProbeText {
    std::string text;
};
struct ProbeImage {
    std::string data_url;
};
struct ProbeError {
    std::string text;
};
using ClipboardProbe = std::variant<ProbeText, ProbeImage, ProbeError>;

inline constexpr std::string_view kNoImageOnClipboard = "剪贴板里没有图片，请先复制聊天截图。";
inline constexpr std::string_view kNothingOnClipboard = "剪贴板里没有文字或图片，请先复制聊天记录。";
inline constexpr std::string_view kClipboardReadFailedPrefix = "读取剪贴板失败：";

// The copied image as an image data URL ("data:<type>;base64,<data>"). A bitmap is re-encoded as JPEG (at most
// 2048 pixels a side); a copied image file keeps its own bytes.
inline constexpr std::uint64_t kClipboardMaxPixels = platform::kMaxClipboardImagePixels;
inline constexpr std::uint32_t kClipboardMaxSide = 2048;
inline constexpr int kClipboardJpegQuality = 88;
inline constexpr std::uint64_t kClipboardMaxImageBytes = 18 * 1024 * 1024;
inline constexpr std::size_t kClipboardMaxFiles = 64;

std::string jpeg_data_url(std::span<const std::uint8_t> jpeg);
// Whether a failure of the bitmap read only means that the clipboard holds no bitmap (no text counts as such).
bool is_clipboard_no_image_error(const std::optional<std::string>& error);
// The data URL of a clipboard bitmap: scaled down to fit, alpha dropped, JPEG; or the user's failure text.
TextOrError encode_clipboard_bitmap(const platform::ClipboardImage& bitmap);
// "image/png", "image/jpeg", "image/gif", "image/bmp", "image/webp" by the file name's extension; none otherwise.
std::optional<std::string_view> image_mime_of_file_name(std::string_view file_name);

// Blocking bodies (run on the blocking pool by their callers).
ClipboardProbe clipboard_reply_probe(Coordinator& c, ClipboardProbeMode mode);
// The clipboard's bitmap, else the first usable copied image file: the failure text, no image, or the data URL.
TextResult<std::optional<std::string>> read_clipboard_image(Coordinator& c);
// Opens the desktop's area-screenshot tool (not started when none is installed); the error text carries the
// system's error number of a tool that could not be started.
TextResult<platform::SnipLaunch> launch_screen_snip(Coordinator& c);

}  // namespace qm::coord
