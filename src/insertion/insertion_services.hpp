#pragma once
// Text insertion as the Coordinator calls it: input-profile restore, paced Unicode typing, clipboard fallbacks and
// the paste chord. BasicInsertionServices is the default of a build without keystroke injection: the clipboard
// works; the rest reports failure, never success.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "persistence/preferences/enums.hpp"
#include "platform/clipboard.hpp"

namespace qm::insertion {

// The input profile that was active before a dictation switched it.
struct ImeProfileSnapshot {
    std::string profile;
    bool operator==(const ImeProfileSnapshot&) const = default;
};

class InsertionServices {
public:
    virtual ~InsertionServices() = default;
    // Re-activates the saved input profile (logs its own failure).
    virtual void restore_saved_ime_profile(ImeProfileSnapshot snapshot) = 0;
    // Types the text with paced Unicode keystrokes; true when every character was typed.
    virtual bool insert_via_unicode_sendinput(std::string_view text, prefs::SendInputNewlineMode mode) = 0;
    // Puts the text on the clipboard; false on failure (logged there).
    virtual bool copy_text_to_clipboard(std::string_view text) = 0;
    // Sends Ctrl+V, Ctrl+Shift+V or Shift+Insert.
    virtual Status send_paste_shortcut(prefs::PasteShortcut shortcut) = 0;
    // Decodes the image file and puts it on the clipboard; false after logging the failure.
    virtual bool write_case_image_to_clipboard(const std::filesystem::path& image) = 0;
};

inline constexpr std::string_view kKeystrokesUnavailable = "keystroke injection is not available in this build";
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

}  // namespace qm::insertion
