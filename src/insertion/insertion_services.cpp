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

InsertionFacilities InsertionFacilities::with_defaults() const {
    InsertionFacilities f = *this;
    if (!f.clipboard) f.clipboard = platform::default_clipboard();
    if (!f.keys) f.keys = platform::default_key_injector();
    if (!f.windows) f.windows = platform::default_window_manager();
    if (!f.pipes) f.pipes = platform::default_named_pipes();
    if (!f.profiles) f.profiles = platform::default_input_profiles();
    if (!f.sleep) f.sleep = real_sleep();
    return f;
}

DesktopInsertionServices::DesktopInsertionServices(InsertionFacilities facilities)
    : f_(facilities.with_defaults()), clipboard_(f_.clipboard, f_.keys, f_.sleep) {}

void DesktopInsertionServices::restore_saved_ime_profile(ImeProfileSnapshot snapshot) {
    insertion::restore_saved_ime_profile(*f_.profiles, snapshot.prepared);
}

bool DesktopInsertionServices::insert_via_unicode_sendinput(std::string_view text, prefs::SendInputNewlineMode mode) {
    return insertion::insert_via_unicode_sendinput(*f_.keys, text, mode, f_.sleep) == history::InsertStatus::Inserted;
}

std::expected<std::size_t, SendInputError> DesktopInsertionServices::type_unicode_text(
    std::string_view text, prefs::SendInputNewlineMode mode) {
    return insertion::type_unicode_text(*f_.keys, text, mode, f_.sleep);
}

bool DesktopInsertionServices::copy_text_to_clipboard(std::string_view text) {
    return clipboard_.copy_text_to_clipboard(text) != history::InsertStatus::Failed;
}

Status DesktopInsertionServices::send_paste_shortcut(prefs::PasteShortcut shortcut) {
    if (auto sent = clipboard_.send_paste_shortcut(shortcut); !sent) return fail(sent.error());
    return {};
}

bool DesktopInsertionServices::write_case_image_to_clipboard(const std::filesystem::path& image) {
    return clipboard_.write_case_image_to_clipboard(image) != history::InsertStatus::Failed;
}

ImeProfileSnapshot DesktopInsertionServices::activate_ime_profile() {
    auto prepared = insertion::activate_ime_profile(*f_.profiles);
    std::string label = prepared.snapshot && prepared.snapshot->textService ? prepared.snapshot->clsid.value_or("")
                        : prepared.snapshot                                 ? "keyboard layout"
                                                                            : "";
    return ImeProfileSnapshot(std::move(label), std::move(prepared));
}

std::expected<ImeSubmitStatus, ImeIpcError> DesktopInsertionServices::submit_text_to_ime(
    const std::string& session_id, const std::string& text, const std::string& created_at,
    std::optional<ImeTarget> target) {
    return insertion::submit_text_to_ime(*f_.pipes, session_id, text, created_at, target);
}

history::InsertStatus DesktopInsertionServices::insert_via_paste(std::string_view text, bool restore_previous,
                                                                 prefs::PasteShortcut shortcut) {
    return clipboard_.insert_via_paste(text, restore_previous, shortcut);
}

std::optional<SelectionCapture> DesktopInsertionServices::capture_selected_text() {
    return insertion::capture_selected_text({f_.clipboard, f_.keys, f_.windows, f_.sleep, nullptr});
}

}  // namespace qm::insertion
