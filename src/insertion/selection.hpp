#pragma once
// Capturing the text selected in the foreground application: a sentinel goes on the clipboard, the copy shortcut
// is sent, and what lands on the clipboard 80 ms later is the selection, unless it is still the sentinel. The
// user's clipboard text is put back before the result is decided.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "insertion/unicode_typing.hpp"
#include "platform/clipboard.hpp"
#include "platform/foreground_window.hpp"
#include "platform/key_injection.hpp"

namespace qm::insertion {

inline constexpr std::chrono::milliseconds kSelectionCopyWait{80};
inline constexpr std::size_t kSelectionMaxChars = 4000;
inline constexpr std::size_t kSelectionKeptChars = 2000;
inline constexpr std::string_view kSelectionTruncationMarker = "\n[\u2026truncated\u2026]\n";

struct SelectionCapture {
    std::string text;
    std::optional<std::string> window_title;
    bool operator==(const SelectionCapture&) const = default;
};

struct SelectionFacilities {
    std::shared_ptr<platform::Clipboard> clipboard;
    std::shared_ptr<platform::KeyInjector> keys;
    std::shared_ptr<platform::WindowManager> windows;
    Sleep sleep = real_sleep();
    // Nanoseconds since 1970 for the sentinel.
    std::function<std::int64_t()> now_nanos;
};

std::optional<SelectionCapture> capture_selected_text(const SelectionFacilities& facilities);

// Trims every Unicode white-space character from both ends.
std::string trim_unicode_white_space(std::string_view text);

}  // namespace qm::insertion
