#include "insertion/insertion_services.hpp"

#include "logging/logger.hpp"

namespace qm::insertion {

BasicInsertionServices::BasicInsertionServices(std::shared_ptr<platform::Clipboard> clipboard)
    : clipboard_(std::move(clipboard)) {}

void BasicInsertionServices::restore_saved_ime_profile(ImeProfileSnapshot) {
    log::warn("[windows-ime] restore saved profile failed: {}", "input profiles are not available in this build");
}

bool BasicInsertionServices::insert_via_unicode_sendinput(std::string_view, prefs::SendInputNewlineMode) {
    return false;
}

bool BasicInsertionServices::copy_text_to_clipboard(std::string_view text) {
    if (auto written = clipboard_->write_text(text); !written) {
        log::warn("[insertion] clipboard write failed: {}", written.error().message());
        return false;
    }
    return true;
}

Status BasicInsertionServices::send_paste_shortcut(prefs::PasteShortcut) {
    return fail(std::string(kKeystrokesUnavailable));
}

bool BasicInsertionServices::write_case_image_to_clipboard(const std::filesystem::path&) {
    log::warn("[insertion] case image decode failed: {}", kImageDecodeUnavailable);
    return false;
}

}  // namespace qm::insertion
