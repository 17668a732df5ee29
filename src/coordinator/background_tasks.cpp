#include "coordinator/background_tasks.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/error.hpp"
#include "core/owned_thread.hpp"
#include "core/text.hpp"
#include "coordinator/capsule_state.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "coordinator/resources/recording_resources.hpp"
#include "framework/runtime.hpp"
#include "image/image.hpp"
#include "logging/logger.hpp"

namespace qm::coord {

namespace {

void name_thread(std::thread& t, std::string_view name) {
    // Thread names are limited to 15 bytes.
    std::string shortened(name.substr(0, 15));
    pthread_setname_np(t.native_handle(), shortened.c_str());
}

}  // namespace

void handle_qa_recorder_error(std::shared_ptr<Coordinator> c, std::shared_ptr<recording::RecorderErrorChannel> errors,
                              SessionId session) {
    std::optional<std::string> error = errors->try_receive();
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

void handle_recorder_error(std::shared_ptr<Coordinator> c, std::shared_ptr<recording::RecorderErrorChannel> errors,
                       SessionId session) {
    std::optional<std::string> error = errors->try_receive();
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
        if (s.session_id != session || s.cancel_requested ||
            (s.phase != DictationPhase::Starting && s.phase != DictationPhase::Listening))
            return t;
        s.cancel_requested = true;
        t.end = true;
        t.elapsed = elapsed_ms_since(s.started_at, now);
        t.session = s.session_id;
        return t;
    });
    if (!taken.end) return;

    stop_session_recorder(*c, taken.session);
    // The typer of this session's live insertion waits for text that will not come: finish it as a cancel does.
    finish_live_insert_detached(*c, taken.session);
    c->restore_ime_profile_for_session(taken.session);
    c->state.with([&](DictationSessionState& s) {
        if (s.session_id == taken.session) s.phase = DictationPhase::Idle;
    });
    emit_capsule_state(*c, CapsuleState::Error, 0.0f, taken.elapsed, user_text, std::nullopt);
    schedule_capsule_idle(*c, 2000);
}

namespace {

// The first error of the channel is handled on the runtime's blocking pool; the channel and the Coordinator are
// only weakly held until then, so a recorder that ends without error leaves nothing behind.
using Monitor = void (*)(std::shared_ptr<Coordinator>, std::shared_ptr<recording::RecorderErrorChannel>, SessionId);
void watch_errors(Coordinator& c, const std::shared_ptr<recording::RecorderErrorChannel>& errors, SessionId session,
                  Monitor monitor) {
    if (!errors) return;
    errors->on_first_error([weak = c.weak_from_this(), channel = std::weak_ptr(errors), session = std::move(session),
                            monitor]() mutable {
        auto strong = weak.lock();
        auto errors = channel.lock();
        if (!strong || !errors) return;
        framework::AsyncRuntime& runtime = strong->runtime();
        runtime.spawn_blocking(
            [strong = std::move(strong), errors = std::move(errors), session = std::move(session), monitor]() mutable {
                monitor(std::move(strong), std::move(errors), std::move(session));
            });
    });
}

}  // namespace

void watch_qa_recorder_errors(Coordinator& c, const std::shared_ptr<recording::RecorderErrorChannel>& errors,
                              SessionId session) {
    watch_errors(c, errors, std::move(session), handle_qa_recorder_error);
}

void watch_recorder_errors(Coordinator& c, const std::shared_ptr<recording::RecorderErrorChannel>& errors,
                           SessionId session) {
    watch_errors(c, errors, std::move(session), handle_recorder_error);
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
    auto release = [self = c.shared_from_this(), delay_ms, generation](std::stop_token stop) {
        // The end of the program cuts the delay short; the guard is given back either way.
        self->clock().sleep_for(std::chrono::milliseconds(delay_ms), stop);
        self->ai_task.finish(generation);
    };
    try {
        if (started) {
            std::thread t([release] { release(std::stop_token()); });
            name_thread(t, "medical-clipboard-reply-guard");
            *started = std::move(t);
            return true;
        }
        if (start_owned_thread("clipboard reply guard", "medical-clipboard-reply-guard", std::stop_source(), release,
                               EndStage::Sessions))
            return true;
        log::warn("[clipboard-reply] failed to schedule re-entry guard release: no thread to be had");
    } catch (const std::system_error& e) {
        log::warn("[clipboard-reply] failed to schedule re-entry guard release: {}", e.what());
    }
    c.ai_task.finish(generation);
    return false;
}

std::string jpeg_data_url(std::span<const std::uint8_t> jpeg) {
    return "data:image/jpeg;base64," + image::base64(jpeg);
}

bool is_clipboard_no_image_error(const std::optional<std::string>& error) {
    if (!error) return true;
    const std::string lowered = text::ascii_lower(*error);
    for (std::string_view word : {"content", "available", "image", "format", "not found"})
        if (lowered.find(word) != std::string::npos) return true;
    return false;
}

TextOrError encode_clipboard_bitmap(const platform::ClipboardImage& bitmap) {
    const std::uint64_t pixels = std::uint64_t(bitmap.width) * bitmap.height;
    if (pixels > kClipboardMaxPixels)
        return std::unexpected(std::string("剪贴板图片像素超过 4000 万，请先裁剪或缩小后再试。"));
    if (bitmap.rgba.size() / 4 < pixels) return std::unexpected(std::string("剪贴板图片像素数据无效"));

    image::RgbaImage picture{bitmap.width, bitmap.height,
                             std::vector<std::uint8_t>(bitmap.rgba.begin(), bitmap.rgba.begin() + pixels * 4)};
    if (bitmap.width > kClipboardMaxSide || bitmap.height > kClipboardMaxSide) {
        const std::uint64_t longer = std::max(bitmap.width, bitmap.height);
        auto scaled = [&](std::uint32_t side) {
            return static_cast<std::uint32_t>(
                std::max<std::uint64_t>(1, std::uint64_t(side) * kClipboardMaxSide / longer));
        };
        picture = image::resize_triangle(picture, scaled(bitmap.width), scaled(bitmap.height));
    }
    auto jpeg = image::encode_jpeg(picture, kClipboardJpegQuality);
    if (!jpeg) return std::unexpected(fmt::format("剪贴板图片压缩失败：{}", jpeg.error().text));
    if (jpeg->size() > kClipboardMaxImageBytes)
        return std::unexpected(std::string("剪贴板图片超过 18 MB，请先裁剪或压缩后再试。"));
    return jpeg_data_url(*jpeg);
}

std::optional<std::string_view> image_mime_of_file_name(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    // No dot, or only a leading one (".png", ".."), means no extension.
    if (dot == std::string_view::npos || dot == 0 || file_name == "..") return std::nullopt;
    const std::string extension = text::ascii_lower(file_name.substr(dot + 1));
    if (extension == "png") return "image/png";
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    if (extension == "gif") return "image/gif";
    if (extension == "bmp") return "image/bmp";
    if (extension == "webp") return "image/webp";
    return std::nullopt;
}

namespace {

struct FileFallback {
    std::optional<std::string> image;
    std::optional<std::string> failure;
};

// The first usable image among the copied files.
FileFallback copied_file_image(platform::Clipboard& clipboard) {
    auto files = clipboard.copied_files();
    if (!files) {
        std::string failure = fmt::format("无法读取复制的文件：{}", files.error().message());
        log::warn("[coord] clipboard file image fallback failed: {}", failure);
        return {std::nullopt, std::move(failure)};
    }
    if (!*files) return {};
    const std::size_t count = std::min((*files)->size(), kClipboardMaxFiles);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& path_text = (**files)[i];
        const std::filesystem::path path(path_text);
        auto mime = image_mime_of_file_name(path.filename().string());
        if (!mime) continue;
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(path, ec);
        std::string failure;
        if (ec || !std::filesystem::exists(status)) {
            failure = fmt::format("无法读取图片文件信息：{}", ec ? ec.message() : std::string(std::strerror(ENOENT)));
        } else if (std::filesystem::is_directory(status) || std::filesystem::is_symlink(status)) {
            continue;
        } else {
            const auto size = std::filesystem::file_size(path, ec);
            if (ec) {
                failure = fmt::format("无法读取图片文件信息：{}", ec.message());
            } else if (size > kClipboardMaxImageBytes) {
                failure = "图片文件太大，请先压缩或截图后再试。";
            } else {
                std::ifstream in(path, std::ios::binary);
                std::vector<std::uint8_t> bytes;
                if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                if (!in && !in.eof()) {
                    failure = fmt::format("无法读取图片文件：{}", std::strerror(errno));
                } else if (bytes.empty()) {
                    continue;
                } else {
                    log::info("[coord] clipboard image read via Windows CF_HDROP file {}", path_text);
                    return {fmt::format("data:{};base64,{}", *mime, image::base64(bytes)), std::nullopt};
                }
            }
        }
        log::warn("[coord] clipboard file image conversion failed for {}: {}", path_text, failure);
    }
    return {};
}

}  // namespace

TextResult<std::optional<std::string>> read_clipboard_image(Coordinator& c) {
    platform::Clipboard& clipboard = *c.services().clipboard;
    std::optional<std::string> primary;
    auto bitmap = clipboard.read_image();
    if (!bitmap) {
        primary = bitmap.error().message();
    } else if (*bitmap && (*bitmap)->width > 0 && (*bitmap)->height > 0 &&
               (!(*bitmap)->rgba.empty() ||
                std::uint64_t((*bitmap)->width) * (*bitmap)->height > kClipboardMaxPixels)) {
        // A picture above the pixel limit comes by its size alone; the encoder refuses it with the limit's text.
        auto encoded = encode_clipboard_bitmap(**bitmap);
        if (!encoded) return std::unexpected(encoded.error());
        return std::optional<std::string>(std::move(*encoded));
    }

    FileFallback fallback = copied_file_image(clipboard);
    if (fallback.image) return std::move(fallback.image);
    if (is_clipboard_no_image_error(primary)) return std::optional<std::string>();
    if (fallback.failure)
        return std::unexpected(fmt::format("无法读取剪贴板图片：{}；文件兜底也失败：{}", *primary, *fallback.failure));
    return std::unexpected(fmt::format("无法读取剪贴板图片：{}", *primary));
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

TextResult<platform::SnipLaunch> launch_screen_snip(Coordinator& c) { return c.services().snip_tool->launch(); }

}  // namespace qm::coord
