#pragma once
// Text insertion as the Coordinator calls it: the input profile around a dictation, the submit pipe to the input
// method, paced Unicode typing, paste with clipboard restore, clipboard fallbacks, the paste chord and selection
// capture.
//
// DesktopInsertionServices is this build's implementation over the platform facilities (on an X display: XTest
// and the CLIPBOARD selection; without one, the in-process stand-ins). BasicInsertionServices is kept for a build
// without keystroke injection: the clipboard works; the rest reports failure, never success.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "insertion/clipboard_insertion.hpp"
#include "insertion/selection.hpp"
#include "insertion/unicode_typing.hpp"
#include "insertion/windows_ime_ipc.hpp"
#include "insertion/windows_ime_profile.hpp"
#include "persistence/history/history_store.hpp"
#include "persistence/preferences/enums.hpp"
#include "platform/clipboard.hpp"
#include "platform/foreground_window.hpp"
#include "platform/key_injection.hpp"
#include "platform/named_pipe.hpp"
#include "platform/text_services.hpp"

namespace qm::insertion {

// The input profile saved before a dictation switched it, under a label for the logs.
struct ImeProfileSnapshot {
    std::string profile;
    PreparedImeSession prepared;

    ImeProfileSnapshot() = default;
    ImeProfileSnapshot(std::string label, PreparedImeSession session = {})
        : profile(std::move(label)), prepared(std::move(session)) {}
    bool operator==(const ImeProfileSnapshot&) const = default;
};

inline constexpr std::string_view kKeystrokesUnavailable = "keystroke injection is not available in this build";

class InsertionServices {
public:
    virtual ~InsertionServices() = default;
    // Re-activates the saved input profile (logs its own failure).
    virtual void restore_saved_ime_profile(ImeProfileSnapshot snapshot) = 0;
    // Types the text with paced Unicode keystrokes; true when every character was typed.
    virtual bool insert_via_unicode_sendinput(std::string_view text, prefs::SendInputNewlineMode mode) = 0;
    // The same typing, reporting how many characters were typed (carriage returns are not typed and not counted)
    // or the failure with the count typed before it.
    virtual std::expected<std::size_t, SendInputError> type_unicode_text(std::string_view text,
                                                                         prefs::SendInputNewlineMode mode) {
        (void)text;
        (void)mode;
        return std::unexpected(SendInputError::failed(std::string(kKeystrokesUnavailable)));
    }
    // Puts the text on the clipboard; false on failure (logged there).
    virtual bool copy_text_to_clipboard(std::string_view text) = 0;
    // Sends Ctrl+V, Ctrl+Shift+V or Shift+Insert.
    virtual Status send_paste_shortcut(prefs::PasteShortcut shortcut) = 0;
    // Decodes the image file and puts it on the clipboard; false after logging the failure.
    virtual bool write_case_image_to_clipboard(const std::filesystem::path& image) = 0;

    // Switches the session to the input method's profile before a dictation (never fails; logs).
    virtual ImeProfileSnapshot activate_ime_profile() { return {}; }
    // Commits the text through the input method's submit pipe.
    virtual std::expected<ImeSubmitStatus, ImeIpcError> submit_text_to_ime(const std::string& session_id,
                                                                            const std::string& text,
                                                                            const std::string& created_at,
                                                                            std::optional<ImeTarget> target) {
        return std::unexpected(ImeIpcError::not_ready());
    }
    // Pastes the text, putting the previous clipboard text back afterwards when asked.
    virtual history::InsertStatus insert_via_paste(std::string_view text, bool restore_previous,
                                                   prefs::PasteShortcut shortcut) {
        return copy_text_to_clipboard(text) ? history::InsertStatus::CopiedFallback : history::InsertStatus::Failed;
    }
    // The text selected in the foreground application, if any.
    virtual std::optional<SelectionCapture> capture_selected_text() { return std::nullopt; }
};

inline constexpr std::string_view kImageDecodeUnavailable = "image decoding is not available in this build";

class BasicInsertionServices final : public InsertionServices {
public:
    explicit BasicInsertionServices(std::shared_ptr<platform::Clipboard> clipboard);
    void restore_saved_ime_profile(ImeProfileSnapshot snapshot) override;
    bool insert_via_unicode_sendinput(std::string_view text, prefs::SendInputNewlineMode mode) override;
    bool copy_text_to_clipboard(std::string_view text) override;
    Status send_paste_shortcut(prefs::PasteShortcut shortcut) override;
    bool write_case_image_to_clipboard(const std::filesystem::path& image) override;

private:
    std::shared_ptr<platform::Clipboard> clipboard_;
};

struct InsertionFacilities {
    std::shared_ptr<platform::Clipboard> clipboard;
    std::shared_ptr<platform::KeyInjector> keys;
    std::shared_ptr<platform::WindowManager> windows;
    std::shared_ptr<platform::NamedPipes> pipes;
    std::shared_ptr<platform::InputProfiles> profiles;
    Sleep sleep = real_sleep();
    // Fills every member left empty with this system's facility.
    InsertionFacilities with_defaults() const;
};

class DesktopInsertionServices final : public InsertionServices {
public:
    explicit DesktopInsertionServices(InsertionFacilities facilities);
    void restore_saved_ime_profile(ImeProfileSnapshot snapshot) override;
    bool insert_via_unicode_sendinput(std::string_view text, prefs::SendInputNewlineMode mode) override;
    std::expected<std::size_t, SendInputError> type_unicode_text(std::string_view text,
                                                                 prefs::SendInputNewlineMode mode) override;
    bool copy_text_to_clipboard(std::string_view text) override;
    Status send_paste_shortcut(prefs::PasteShortcut shortcut) override;
    bool write_case_image_to_clipboard(const std::filesystem::path& image) override;
    ImeProfileSnapshot activate_ime_profile() override;
    std::expected<ImeSubmitStatus, ImeIpcError> submit_text_to_ime(const std::string& session_id,
                                                                    const std::string& text,
                                                                    const std::string& created_at,
                                                                    std::optional<ImeTarget> target) override;
    history::InsertStatus insert_via_paste(std::string_view text, bool restore_previous,
                                           prefs::PasteShortcut shortcut) override;
    std::optional<SelectionCapture> capture_selected_text() override;

    ClipboardInsertion& clipboard_insertion() { return clipboard_; }

private:
    InsertionFacilities f_;
    ClipboardInsertion clipboard_;
};

}  // namespace qm::insertion
