#pragma once
// Typing a text into the focused window as synthetic key events: every character as Unicode key events, tab and
// line feed as key presses (the line feed as the user's newline mode says), carriage return dropped. Paced: after
// every 16 characters, when more follow, the thread pauses 12 ms so no burst is lost.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "persistence/history/history_store.hpp"
#include "persistence/preferences/enums.hpp"
#include "platform/key_injection.hpp"

namespace qm::insertion {

inline constexpr std::size_t kTypingBurst = 16;
inline constexpr std::chrono::milliseconds kTypingPause{12};

using Sleep = std::function<void(std::chrono::milliseconds)>;
// Sleeps the calling thread.
Sleep real_sleep();

class SendInputError {
public:
    static SendInputError failed(std::string text) { return SendInputError(std::move(text), 0); }
    static SendInputError partial(std::string text, std::size_t sent) { return SendInputError(std::move(text), sent); }
    bool is_partial() const { return sent_ > 0; }
    std::size_t sent() const { return sent_; }
    // The system error's description.
    const std::string& os_text() const { return text_; }
    // "Windows SendInput failed: {}", followed by " after {} chars were sent" when some were.
    std::string text() const;
    bool operator==(const SendInputError&) const = default;

private:
    SendInputError(std::string text, std::size_t sent) : text_(std::move(text)), sent_(sent) {}
    std::string text_;
    std::size_t sent_ = 0;
};

// One event with one record each; the error is the system error's description.
TextStatus send_unicode_key_event(platform::KeyInjector& keys, char16_t unit, bool key_up);
TextStatus send_virtual_key_event(platform::KeyInjector& keys, std::uint16_t vk, bool key_up);

// The count of characters typed (every scalar value but carriage return), or the failure.
std::expected<std::size_t, SendInputError> type_unicode_text(platform::KeyInjector& keys, std::string_view text,
                                                             prefs::SendInputNewlineMode mode,
                                                             const Sleep& sleep = real_sleep());

// Types the text and reports the insert status (inserted, copiedFallback for an empty text, failed).
history::InsertStatus insert_via_unicode_sendinput(platform::KeyInjector& keys, std::string_view text,
                                                   prefs::SendInputNewlineMode mode, const Sleep& sleep = real_sleep());

// The characters a typing of the text counts: the scalar values that are not carriage return.
std::size_t typed_char_count(std::string_view text);

}  // namespace qm::insertion
