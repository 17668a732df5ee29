#pragma once
// Text through the clipboard: paste (write, send the paste shortcut, and put the user's previous clipboard text
// back 750 ms later if the clipboard still holds the pasted text), the paste shortcut alone, a plain copy as the
// last fallback, and a case picture put on the clipboard.
//
// Restores of pastes in quick succession are ticketed: only the newest paste's restore acts, and it puts back the
// text the user had before the first paste of the run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/program_owners.hpp"
#include "insertion/unicode_typing.hpp"
#include "persistence/history/history_store.hpp"
#include "persistence/preferences/enums.hpp"
#include "platform/clipboard.hpp"
#include "platform/key_injection.hpp"

namespace qm::insertion {

inline constexpr std::chrono::milliseconds kClipboardRestoreDelay{750};
inline constexpr std::string_view kClipboardContentNotAvailable =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";

// The clipboard text, or the "content not available" failure when it holds no text.
Result<std::string> clipboard_get_text(platform::Clipboard& clipboard);

// Sends the shortcut: modifiers pressed in order, the main key clicked, the pressed modifiers released in reverse;
// the first failure's description.
TextStatus send_paste_shortcut(platform::KeyInjector& keys, prefs::PasteShortcut shortcut);

class ClipboardInsertion {
public:
    // Without `sleep`, a restore waits for its delay in real time, and a stop (the end of the program through
    // `owners`, or this object's end) ends the wait at once and leaves the clipboard as it is.
    ClipboardInsertion(std::shared_ptr<platform::Clipboard> clipboard, std::shared_ptr<platform::KeyInjector> keys,
                       Sleep sleep = {}, Owners& owners = program_owners());
    ~ClipboardInsertion();  // stops the restores still waiting, and waits for them
    ClipboardInsertion(const ClipboardInsertion&) = delete;
    ClipboardInsertion& operator=(const ClipboardInsertion&) = delete;

    history::InsertStatus insert_via_paste(std::string_view text, bool restore_previous, prefs::PasteShortcut shortcut);
    TextStatus send_paste_shortcut(prefs::PasteShortcut shortcut);
    history::InsertStatus copy_text_to_clipboard(std::string_view text);
    history::InsertStatus write_case_image_to_clipboard(const std::filesystem::path& path);

    struct RestoreJob {
        std::string pasted;
        std::optional<std::string> put_back;
        std::uint64_t ticket = 0;
    };
    // The body of a restore thread.
    void restore_clipboard_after_paste(const RestoreJob& job, std::stop_token stop = {});
    // Whether a restore is pending (for tests and diagnostics).
    bool restore_pending() const;
    // Waits until every restore thread started so far has ended.
    void wait_for_restores();

    platform::Clipboard& clipboard() { return *clipboard_; }

private:
    struct Pending {
        bool pending = false;
        std::optional<std::string> saved_text;
        std::uint64_t ticket = 0;
    };

    std::shared_ptr<platform::Clipboard> clipboard_;
    std::shared_ptr<platform::KeyInjector> keys_;
    Sleep sleep_;
    Owners* owners_;
    std::stop_source stop_;  // the restores' waits
    std::atomic<std::uint64_t> next_paste_ticket_{1};
    mutable std::mutex pending_mutex_;
    Pending pending_;
    std::mutex threads_mutex_;
    std::condition_variable threads_done_;
    std::size_t running_restores_ = 0;
};

}  // namespace qm::insertion
