#include "insertion/clipboard_insertion.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "core/owned_thread.hpp"
#include "image/image.hpp"
#include "logging/logger.hpp"

namespace qm::insertion {

namespace {

// A case image file larger than this is refused before it is read whole.
constexpr std::uint64_t kMaxCaseImageFileBytes = 64ull * 1024 * 1024;

// The format a case image's extension names (case-insensitive): the file is decoded in that format only.
std::optional<image::Format> format_from_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".png") return image::Format::Png;
    if (ext == ".jpg" || ext == ".jpeg") return image::Format::Jpeg;
    if (ext == ".webp") return image::Format::WebP;
    if (ext == ".bmp") return image::Format::Bmp;
    return std::nullopt;
}

}  // namespace

using history::InsertStatus;

Result<std::string> clipboard_get_text(platform::Clipboard& clipboard) {
    auto content = clipboard.text_content();
    if (!content) return fail(content.error());
    if (!*content) return fail(std::string(kClipboardContentNotAvailable));
    return std::move(**content);
}

TextStatus send_paste_shortcut(platform::KeyInjector& keys, prefs::PasteShortcut shortcut) {
    std::vector<std::uint16_t> modifiers;
    std::uint16_t main_key = platform::kVkV;
    switch (shortcut) {
        case prefs::PasteShortcut::CtrlV: modifiers = {platform::kVkControl}; break;
        case prefs::PasteShortcut::CtrlShiftV: modifiers = {platform::kVkControl, platform::kVkShift}; break;
        case prefs::PasteShortcut::ShiftInsert:
            modifiers = {platform::kVkShift};
            main_key = platform::kVkInsert;
            break;
    }
    std::optional<std::string> failure;
    std::vector<std::uint16_t> pressed;
    for (auto vk : modifiers) {
        if (auto down = send_virtual_key_event(keys, vk, false); !down) {
            failure = down.error();
            break;
        }
        pressed.push_back(vk);
    }
    if (!failure) {
        auto click = send_virtual_key_event(keys, main_key, false);
        if (click) click = send_virtual_key_event(keys, main_key, true);
        if (!click) failure = click.error();
    }
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it)
        if (auto up = send_virtual_key_event(keys, *it, true); !up && !failure) failure = up.error();
    if (failure) return std::unexpected(*failure);
    return {};
}

ClipboardInsertion::ClipboardInsertion(std::shared_ptr<platform::Clipboard> clipboard,
                                       std::shared_ptr<platform::KeyInjector> keys, Sleep sleep, Owners& owners)
    : clipboard_(std::move(clipboard)), keys_(std::move(keys)), sleep_(std::move(sleep)), owners_(&owners) {}

ClipboardInsertion::~ClipboardInsertion() {
    stop_.request_stop();
    wait_for_restores();
}

void ClipboardInsertion::wait_for_restores() {
    std::unique_lock lock(threads_mutex_);
    threads_done_.wait(lock, [&] { return running_restores_ == 0; });
}

bool ClipboardInsertion::restore_pending() const {
    std::lock_guard lock(pending_mutex_);
    return pending_.pending;
}

TextStatus ClipboardInsertion::send_paste_shortcut(prefs::PasteShortcut shortcut) {
    return insertion::send_paste_shortcut(*keys_, shortcut);
}

InsertStatus ClipboardInsertion::insert_via_paste(std::string_view text, bool restore_previous,
                                                  prefs::PasteShortcut shortcut) {
    if (text.empty()) return InsertStatus::CopiedFallback;
    std::optional<std::string> previous;
    if (auto current = clipboard_get_text(*clipboard_)) {
        previous = std::move(*current);
    } else {
        log::warn("[insertion] clipboard get_text failed before overwrite: {}", current.error().message());
        if (restore_previous)
            log::warn("[insertion] the previous clipboard could not be saved and will not be restored");
    }
    if (auto written = clipboard_->write_text(text); !written) {
        log::error("[insertion] clipboard write failed: {}", written.error().message());
        return InsertStatus::Failed;
    }
    if (auto sent = send_paste_shortcut(shortcut); !sent) {
        log::warn("[insertion] simulated paste failed: {}", sent.error());
        return InsertStatus::CopiedFallback;
    }
    if (!restore_previous) return InsertStatus::PasteSent;

    const std::uint64_t ticket = next_paste_ticket_.fetch_add(1);
    RestoreJob job{std::string(text), std::nullopt, ticket};
    {
        std::lock_guard lock(pending_mutex_);
        // A run of pastes puts back what the user had before the first of them.
        job.put_back = pending_.pending ? pending_.saved_text : previous;
        pending_ = Pending{true, job.put_back, ticket};
    }
    {
        std::lock_guard lock(threads_mutex_);
        ++running_restores_;
    }
    auto restore_ended = [this] {
        std::lock_guard lock(threads_mutex_);
        if (--running_restores_ == 0) threads_done_.notify_all();
    };
    const bool started = start_owned_thread(
        "clipboard restore", "clip-restore", stop_,
        [this, job = std::move(job), restore_ended](std::stop_token stop) {
            restore_clipboard_after_paste(job, stop);
            restore_ended();
        },
        EndStage::Work, *owners_);
    if (!started) {
        log::warn("[insertion] no thread for the clipboard restore: the pasted text stays on the clipboard");
        restore_ended();
    }
    return InsertStatus::PasteSent;
}

void ClipboardInsertion::restore_clipboard_after_paste(const RestoreJob& job, std::stop_token stop) {
    if (sleep_) {
        sleep_(kClipboardRestoreDelay);
    } else {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        (void)never.wait_for(lock, stop, kClipboardRestoreDelay, [] { return false; });
    }
    {
        std::lock_guard lock(pending_mutex_);
        if (!pending_.pending || pending_.ticket != job.ticket) return;  // a later paste took over
        if (stop.stop_requested()) {
            pending_ = Pending{};  // stopped: the pasted text stays, and no restore is pending any more
            return;
        }
    }
    bool matches = false;
    if (auto current = clipboard_get_text(*clipboard_))
        matches = *current == job.pasted;
    else
        log::warn("[insertion] clipboard get_text failed during restore: {}", current.error().message());
    if (matches) {
        if (job.put_back) {
            if (auto written = clipboard_->write_text(*job.put_back); !written)
                log::warn("[insertion] clipboard restore failed: {}", written.error().message());
            else
                log::info("[insertion] clipboard restored ({} bytes)", job.put_back->size());
        }
    } else {
        log::info("[insertion] skip clipboard restore: latest clipboard no longer matches inserted text");
    }
    std::lock_guard lock(pending_mutex_);
    if (pending_.pending && pending_.ticket == job.ticket) pending_ = Pending{};
}

InsertStatus ClipboardInsertion::copy_text_to_clipboard(std::string_view text) {
    if (text.empty()) return InsertStatus::CopiedFallback;
    if (auto written = clipboard_->write_text(text); !written) {
        log::error("[insertion] clipboard set_text failed: {}", written.error().message());
        return InsertStatus::Failed;
    }
    return InsertStatus::CopiedFallback;
}

InsertStatus ClipboardInsertion::write_case_image_to_clipboard(const std::filesystem::path& path) {
    const auto named = format_from_extension(path);
    if (!named) {
        log::warn("[insertion] case image decode failed: the image format of {} is not supported", path.string());
        return InsertStatus::Failed;
    }
    // The content must be of the format the name gives.
    std::uint8_t head[16] = {};
    std::ifstream file(path, std::ios::binary);
    file.read(reinterpret_cast<char*>(head), sizeof head);
    if (image::probe_format(std::span<const std::uint8_t>(head, static_cast<std::size_t>(file.gcount()))) != named) {
        log::warn("[insertion] case image decode failed: {} does not hold a {} image", path.string(),
                  image::format_name(*named));
        return InsertStatus::Failed;
    }
    auto decoded = image::decode_file_rgba(path, kMaxCaseImageFileBytes);
    if (!decoded) {
        log::warn("[insertion] case image decode failed: {}", decoded.error().text);
        return InsertStatus::Failed;
    }
    platform::ClipboardImage picture{decoded->width, decoded->height, std::move(decoded->pixels)};
    if (auto written = clipboard_->write_image(picture); !written) {
        log::warn("[insertion] case image clipboard write failed: {}", written.error().message());
        return InsertStatus::Failed;
    }
    return InsertStatus::CopiedFallback;
}

}  // namespace qm::insertion
