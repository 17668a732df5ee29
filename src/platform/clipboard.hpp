#pragma once
// The system clipboard: plain text, images and copied file lists, one content at a time (writing text drops an
// image and the reverse). On an X display it is the CLIPBOARD selection, shared with every other client of the
// display; without a display an in-process clipboard with the same contract stands in, which tests drive
// directly.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/injected_failures.hpp"

namespace qm::platform {

// The most pixels of a clipboard image that are decoded. A larger image is handed over with its size and no
// pixels, so that its reader can say it is too large instead of taking it for no image.
inline constexpr std::uint64_t kMaxClipboardImagePixels = 40'000'000;

// An image as the clipboard hands it over: width x height pixels, 4 bytes (R, G, B, A) each, rows top to bottom;
// no bytes at all for an image of more than kMaxClipboardImagePixels pixels.
struct ClipboardImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    bool operator==(const ClipboardImage&) const = default;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The text on the clipboard; an empty text when the clipboard holds no text.
    virtual Result<std::string> read_text() = 0;
    // The text on the clipboard, or none when it holds no text (it is empty, or holds another kind of content).
    virtual Result<std::optional<std::string>> text_content() = 0;
    virtual Status write_text(std::string_view text) = 0;
    // The image on the clipboard, or none when it holds no image.
    virtual Result<std::optional<ClipboardImage>> read_image() = 0;
    virtual Status write_image(const ClipboardImage& image) = 0;
    // The paths of the files copied to the clipboard (a file manager's copy), in list order; none when the
    // clipboard holds no file list. A failure carries the reason the list could not be read.
    virtual Result<std::optional<std::vector<std::string>>> copied_files() = 0;
    // The clipboard's connection to the display was lost: every call fails from now on.
    virtual bool lost() const { return false; }
};

// The in-process clipboard, with test hooks.
class StandInClipboard final : public Clipboard {
public:
    Result<std::string> read_text() override;
    Result<std::optional<std::string>> text_content() override;
    Status write_text(std::string_view text) override;
    Result<std::optional<ClipboardImage>> read_image() override;
    Status write_image(const ClipboardImage& image) override;
    Result<std::optional<std::vector<std::string>>> copied_files() override;
    // Puts a file list on the clipboard, as a file manager's copy does (drops text and image).
    void write_files(std::vector<std::string> paths);

    // The next `times` calls of `op` ("read_text", "write_text", "read_image", "write_image", "copied_files")
    // fail with `message`.
    void inject_failure(std::string op, std::string message, int times = 1);
    std::optional<std::string> text() const;
    std::optional<ClipboardImage> image() const;
    // How many times the content was replaced.
    std::uint64_t changes() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
    std::optional<ClipboardImage> image_;
    std::optional<std::vector<std::string>> files_;
    std::uint64_t changes_ = 0;
    InjectedFailures failures_;
};

// The CLIPBOARD selection of the X display named by DISPLAY: this program serves what it writes (text, and
// images as PNG) and reads what other clients hold. Null when there is no display.
std::shared_ptr<Clipboard> open_x11_clipboard(std::string* error = nullptr);

// The clipboard of this process: the X display's when one is there (opened again after its connection was lost),
// else the in-process one.
std::shared_ptr<Clipboard> default_clipboard();

}  // namespace qm::platform
