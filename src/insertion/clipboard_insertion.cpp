#include "insertion/clipboard_insertion.hpp"

#include "image/image_decode.hpp"
#include "logging/logger.hpp"

namespace qm::insertion {

using history::InsertStatus;

Result<std::string> clipboard_get_text(platform::Clipboard& clipboard) {
    auto content = clipboard.text_content();
    if (!content) return fail(content.error());
    if (!*content) return fail(std::string(kClipboardContentNotAvailable));
    return std::move(**content);
}

std::expected<void, std::string> send_paste_shortcut(platform::KeyInjector& keys, prefs::PasteShortcut shortcut) {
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
                                       std::shared_ptr<platform::KeyInjector> keys, Sleep sleep)
    : clipboard_(std::move(clipboard)), keys_(std::move(keys)), sleep_(std::move(sleep)) {}

ClipboardInsertion::~ClipboardInsertion() { wait_for_restores(); }

void ClipboardInsertion::wait_for_restores() {
    std::unique_lock lock(threads_mutex_);
    threads_done_.wait(lock, [&] { return running_restores_ == 0; });
}

bool ClipboardInsertion::restore_pending() const {
    std::lock_guard lock(pending_mutex_);
    return pending_.pending;
}

std::expected<void, std::string> ClipboardInsertion::send_paste_shortcut(prefs::PasteShortcut shortcut) {
    return insertion::send_paste_shortcut(*keys_, shortcut);
}

InsertStatus ClipboardInsertion::insert_via_paste(std::string_view text, bool restore_previous,
                                                  prefs::PasteShortcut shortcut) {
    if (text.empty()) return InsertStatus::CopiedFallback;
    std::optional<std::string> previous;
    if (auto current = clipboard_get_text(*clipboard_))
        previous = std::move(*current);
    else
        log::warn("[insertion] clipboard get_text failed before overwrite: {}", current.error().message());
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
    std::thread([this, job = std::move(job)] {
        restore_clipboard_after_paste(job);
        std::lock_guard lock(threads_mutex_);
        if (--running_restores_ == 0) threads_done_.notify_all();
    }).detach();
    return InsertStatus::PasteSent;
}

void ClipboardInsertion::restore_clipboard_after_paste(const RestoreJob& job) {
    sleep_(kClipboardRestoreDelay);
    {
        std::lock_guard lock(pending_mutex_);
        if (!pending_.pending || pending_.ticket != job.ticket) return;  // a later paste took over
    }
    bool matches = false;
    if (auto current = clipboard_get_text(*clipboard_))
        matches = *current == job.pasted;
    else
        log::warn("[insertion] clipboard get_text failed during restore: {}", current.error().message());
    if (matches) {
        if (job.put_back)
            if (auto written = clipboard_->write_text(*job.put_back); !written)
                log::warn("[insertion] clipboard restore failed: {}", written.error().message());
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
    auto decoded = image::decode_image_file(path);
    if (!decoded) {
        log::warn("[insertion] case image decode failed: {}", decoded.error().message());
        return InsertStatus::Failed;
    }
    platform::ClipboardImage picture{decoded->width, decoded->height, std::move(decoded->rgba)};
    if (auto written = clipboard_->write_image(picture); !written) {
        log::warn("[insertion] case image clipboard write failed: {}", written.error().message());
        return InsertStatus::Failed;
    }
    return InsertStatus::CopiedFallback;
}

}  // namespace qm::insertion
