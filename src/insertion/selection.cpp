#include "insertion/selection.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf.hpp"
#include "insertion/clipboard_insertion.hpp"
#include "logging/logger.hpp"

namespace qm::insertion {

namespace {

std::int64_t system_nanos() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ns < 0 ? 0 : ns;
}

std::optional<std::string> foreground_title(platform::WindowManager* windows) {
    if (!windows) return std::nullopt;
    auto window = windows->foreground_window();
    if (window == 0) return std::nullopt;
    int length = windows->window_text_length(window);
    if (length <= 0) return std::nullopt;
    auto title = windows->window_text(window, length + 1);
    if (title.empty()) return std::nullopt;
    auto text = utf::utf16_to_utf8(title);
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::string trim_unicode_white_space(std::string_view s) { return std::string(text::trim(s)); }

std::optional<SelectionCapture> capture_selected_text(const SelectionFacilities& f) {
    auto& clipboard = *f.clipboard;
    auto title = foreground_title(f.windows.get());

    std::optional<std::string> saved;
    if (auto current = clipboard_get_text(clipboard))
        saved = std::move(*current);
    else
        log::info("[selection] clipboard get_text returned err (likely empty): {}", current.error().message());

    const std::string sentinel =
        fmt::format("__wordlark_qa_sentinel_{}__", f.now_nanos ? f.now_nanos() : system_nanos());
    if (auto written = clipboard.write_text(sentinel); !written) {
        // Without the sentinel a copy that copied nothing cannot be told from the user's own clipboard text.
        log::warn("[selection] clipboard set_text(sentinel) failed: {}", written.error().message());
        return std::nullopt;
    }

    const platform::KeyInput copy[4] = {{false, platform::kVkControl, false},
                                        {false, platform::kVkC, false},
                                        {false, platform::kVkC, true},
                                        {false, platform::kVkControl, true}};
    if (f.keys->send_input(copy).inserted != 4) log::warn("[selection] post_copy_shortcut failed");
    f.sleep(kSelectionCopyWait);

    std::optional<std::string> copied;
    if (auto current = clipboard_get_text(clipboard)) copied = std::move(*current);

    if (saved) {
        if (auto written = clipboard.write_text(*saved); !written)
            log::warn("[selection] clipboard restore failed: {}", written.error().message());
    } else if (auto cleared = clipboard.write_text(""); !cleared) {
        log::warn("[selection] clipboard clear failed: {}", cleared.error().message());
    }

    if (!copied || *copied == sentinel || copied->empty()) return std::nullopt;
    std::string trimmed = trim_unicode_white_space(*copied);
    if (trimmed.empty()) return std::nullopt;
    const std::size_t chars = utf::count_scalars(trimmed);
    log::info("[selection] simulate-copy fallback OK ({} chars){}", chars,
              title ? " front_app=" + *title : std::string());
    std::string text = trimmed;
    if (chars > kSelectionMaxChars) {
        std::string_view head = utf::truncate_scalars(trimmed, kSelectionKeptChars);
        std::size_t skip_bytes = utf::truncate_scalars(trimmed, chars - kSelectionKeptChars).size();
        text = std::string(head) + std::string(kSelectionTruncationMarker) + trimmed.substr(skip_bytes);
    }
    return SelectionCapture{std::move(text), std::move(title)};
}

}  // namespace qm::insertion
