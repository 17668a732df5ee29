#include "insertion/unicode_typing.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"

namespace qm::insertion {

namespace {

TextStatus send_one(platform::KeyInjector& keys, platform::KeyInput input) {
    auto result = keys.send_input(std::span<const platform::KeyInput>(&input, 1));
    if (result.inserted == 1) return {};
    return std::unexpected(result.error);
}

// Sends the events of one character; the error of the first refused event.
TextStatus type_char(platform::KeyInjector& keys, char32_t cp, prefs::SendInputNewlineMode mode) {
    auto unicode = [&](char16_t unit) -> TextStatus {
        if (auto down = send_unicode_key_event(keys, unit, false); !down) return down;
        return send_unicode_key_event(keys, unit, true);
    };
    auto press = [&](std::uint16_t vk) -> TextStatus {
        if (auto down = send_virtual_key_event(keys, vk, false); !down) return down;
        return send_virtual_key_event(keys, vk, true);
    };
    if (cp == U'\t') return press(platform::kVkTab);
    if (cp == U'\n') {
        switch (mode) {
            case prefs::SendInputNewlineMode::Enter: return press(platform::kVkReturn);
            case prefs::SendInputNewlineMode::ShiftEnter: {
                if (auto shift = send_virtual_key_event(keys, platform::kVkShift, false); !shift) return shift;
                auto enter = press(platform::kVkReturn);
                auto release = send_virtual_key_event(keys, platform::kVkShift, true);  // never left pressed
                if (!enter) return enter;
                return release;
            }
            case prefs::SendInputNewlineMode::CrLf: {
                if (auto cr = unicode(u'\r'); !cr) return cr;
                return unicode(u'\n');
            }
        }
    }
    if (cp >= 0x10000) {
        char32_t v = cp - 0x10000;
        if (auto high = unicode(static_cast<char16_t>((v >> 10) | 0xD800)); !high) return high;
        return unicode(static_cast<char16_t>((cp & 0x3FF) | 0xDC00));
    }
    return unicode(static_cast<char16_t>(cp));
}

}  // namespace

Sleep real_sleep() {
    return [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
}

std::string SendInputError::text() const {
    std::string base = fmt::format("Windows SendInput failed: {}", text_);
    if (sent_ == 0) return base;
    return fmt::format("{} after {} chars were sent", base, sent_);
}

TextStatus send_unicode_key_event(platform::KeyInjector& keys, char16_t unit, bool key_up) {
    return send_one(keys, platform::KeyInput{true, static_cast<std::uint16_t>(unit), key_up});
}

TextStatus send_virtual_key_event(platform::KeyInjector& keys, std::uint16_t vk, bool key_up) {
    return send_one(keys, platform::KeyInput{false, vk, key_up});
}

std::size_t typed_char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size();)
        if (utf::decode_at(text, pos) != U'\r') ++count;
    return count;
}

std::expected<std::size_t, SendInputError> type_unicode_text(platform::KeyInjector& keys, std::string_view text,
                                                             prefs::SendInputNewlineMode mode, const Sleep& sleep) {
    std::size_t typed = 0;
    std::size_t burst = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = utf::decode_at(text, pos);
        if (cp == U'\r') continue;
        if (auto sent = type_char(keys, cp, mode); !sent) {
            if (typed == 0) return std::unexpected(SendInputError::failed(sent.error()));
            return std::unexpected(SendInputError::partial(sent.error(), typed));
        }
        ++typed;
        if (++burst == kTypingBurst && pos < text.size()) {
            sleep(kTypingPause);
            burst = 0;
        }
    }
    return typed;
}

history::InsertStatus insert_via_unicode_sendinput(platform::KeyInjector& keys, std::string_view text,
                                                   prefs::SendInputNewlineMode mode, const Sleep& sleep) {
    if (text.empty()) return history::InsertStatus::CopiedFallback;
    const std::size_t expected = typed_char_count(text);
    auto typed = type_unicode_text(keys, text, mode, sleep);
    if (!typed) {
        log::warn("[insertion] Unicode SendInput failed: {}", typed.error().text());
        return history::InsertStatus::Failed;
    }
    if (*typed != expected) {
        log::warn("[insertion] Unicode SendInput typed only {}/{} chars", *typed, expected);
        return history::InsertStatus::Failed;
    }
    return history::InsertStatus::Inserted;
}

}  // namespace qm::insertion
