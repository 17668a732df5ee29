#include "platform/clipboard.hpp"

#include <cstdlib>

namespace qm::platform {

Result<std::string> StandInClipboard::read_text() {
    std::lock_guard lock(mutex_);
    if (auto failure = failures_.take("read_text")) return fail(*failure);
    return text_.value_or(std::string());
}

Result<std::optional<std::string>> StandInClipboard::text_content() {
    std::lock_guard lock(mutex_);
    if (auto failure = failures_.take("read_text")) return fail(*failure);
    return text_;
}

Status StandInClipboard::write_text(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (auto failure = failures_.take("write_text")) return fail(*failure);
    text_ = std::string(text);
    image_.reset();
    files_.reset();
    ++changes_;
    return {};
}

Result<std::optional<ClipboardImage>> StandInClipboard::read_image() {
    std::lock_guard lock(mutex_);
    if (auto failure = failures_.take("read_image")) return fail(*failure);
    return image_;
}

Status StandInClipboard::write_image(const ClipboardImage& image) {
    std::lock_guard lock(mutex_);
    if (auto failure = failures_.take("write_image")) return fail(*failure);
    image_ = image;
    text_.reset();
    files_.reset();
    ++changes_;
    return {};
}

Result<std::optional<std::vector<std::string>>> StandInClipboard::copied_files() {
    std::lock_guard lock(mutex_);
    if (auto failure = failures_.take("copied_files")) return fail(*failure);
    return files_;
}

void StandInClipboard::write_files(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    files_ = std::move(paths);
    text_.reset();
    image_.reset();
    ++changes_;
}

std::uint64_t StandInClipboard::changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

void StandInClipboard::inject_failure(std::string op, std::string message, int times) {
    std::lock_guard lock(mutex_);
    failures_.add(std::move(op), std::move(message), times);
}

std::optional<std::string> StandInClipboard::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

std::optional<ClipboardImage> StandInClipboard::image() const {
    std::lock_guard lock(mutex_);
    return image_;
}

namespace {

// The display's clipboard, opened again once its connection was lost (the display may be back).
class ReconnectingClipboard final : public Clipboard {
public:
    explicit ReconnectingClipboard(std::shared_ptr<Clipboard> first) : current_(std::move(first)) {}
    Result<std::string> read_text() override { return with([](Clipboard& c) { return c.read_text(); }); }
    Result<std::optional<std::string>> text_content() override {
        return with([](Clipboard& c) { return c.text_content(); });
    }
    Status write_text(std::string_view text) override {
        return with([&](Clipboard& c) { return c.write_text(text); });
    }
    Result<std::optional<ClipboardImage>> read_image() override {
        return with([](Clipboard& c) { return c.read_image(); });
    }
    Status write_image(const ClipboardImage& image) override {
        return with([&](Clipboard& c) { return c.write_image(image); });
    }
    Result<std::optional<std::vector<std::string>>> copied_files() override {
        return with([](Clipboard& c) { return c.copied_files(); });
    }

private:
    template <class F>
    auto with(F f) -> decltype(f(std::declval<Clipboard&>())) {
        std::shared_ptr<Clipboard> clipboard;
        {
            std::lock_guard lock(mutex_);
            if (!current_ || current_->lost()) {
                std::string error;
                current_ = open_x11_clipboard(&error);
                if (!current_) return fail("与 X 显示的连接已断开: " + error);
            }
            clipboard = current_;
        }
        return f(*clipboard);
    }

    std::mutex mutex_;
    std::shared_ptr<Clipboard> current_;
};

}  // namespace

std::shared_ptr<Clipboard> default_clipboard() {
    static std::shared_ptr<Clipboard> clipboard = []() -> std::shared_ptr<Clipboard> {
        const char* display = std::getenv("DISPLAY");
        if (display && *display)
            if (auto x = open_x11_clipboard()) return std::make_shared<ReconnectingClipboard>(std::move(x));
        return std::make_shared<StandInClipboard>();
    }();
    return clipboard;
}

}  // namespace qm::platform
