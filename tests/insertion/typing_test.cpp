// Unicode typing: the key events per newline mode, surrogate pairs, pacing and failures.
#include <gtest/gtest.h>

#include "insertion/unicode_typing.hpp"

using namespace qm;
using namespace qm::insertion;
using platform::KeyInput;
using Mode = prefs::SendInputNewlineMode;

namespace {

KeyInput u(char16_t unit, bool up) { return {true, static_cast<std::uint16_t>(unit), up}; }
KeyInput vk(std::uint16_t code, bool up) { return {false, code, up}; }
std::vector<KeyInput> tap(char16_t unit) { return {u(unit, false), u(unit, true)}; }
std::vector<KeyInput> press(std::uint16_t code) { return {vk(code, false), vk(code, true)}; }
std::vector<KeyInput> cat(std::initializer_list<std::vector<KeyInput>> parts) {
    std::vector<KeyInput> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Typed {
    std::vector<KeyInput> events;
    std::expected<std::size_t, SendInputError> result;
    std::vector<std::size_t> pauses_after;  // event counts at which the typing paused
};

Typed type(std::string_view text, Mode mode, std::optional<std::pair<std::size_t, std::string>> refuse = {}) {
    platform::RecordingKeyInjector keys;
    if (refuse) keys.refuse_event(refuse->first, refuse->second);
    std::vector<std::size_t> pauses;
    auto result = type_unicode_text(keys, text, mode, [&](std::chrono::milliseconds ms) {
        EXPECT_EQ(ms, std::chrono::milliseconds(12));
        pauses.push_back(keys.events().size());
    });
    return {keys.events(), result, pauses};
}

}  // namespace

TEST(UnicodeTypingTest, EventSequencePerNewlineMode) {
    struct Case {
        const char* name;
        std::string text;
        Mode mode;
        std::vector<KeyInput> events;
        std::size_t count;
    };
    const Case cases[] = {
        {"CR LF with enter", "a\r\nb", Mode::Enter, cat({tap(u'a'), press(0x0D), tap(u'b')}), 3},
        {"LF with shiftEnter", "x\ny", Mode::ShiftEnter,
         cat({tap(u'x'), {vk(0x10, false), vk(0x0D, false), vk(0x0D, true), vk(0x10, true)}, tap(u'y')}), 3},
        {"LF with crLf", "x\ny", Mode::CrLf, cat({tap(u'x'), tap(u'\r'), tap(u'\n'), tap(u'y')}), 3},
        {"tab is a key in every mode", "\t", Mode::CrLf, press(0x09), 1},
        {"lone CR sends nothing", "\r", Mode::Enter, {}, 0},
        {"emoji is a surrogate pair", "\xF0\x9F\x98\x80", Mode::Enter, cat({tap(0xD83D), tap(0xDE00)}), 1},
        {"chinese, emoji and ascii", "中😀a\r", Mode::ShiftEnter, cat({tap(u'中'), tap(0xD83D), tap(0xDE00), tap(u'a')}),
         3},
    };
    for (const auto& c : cases) {
        auto typed = type(c.text, c.mode);
        EXPECT_EQ(typed.events, c.events) << c.name;
        ASSERT_TRUE(typed.result.has_value()) << c.name;
        EXPECT_EQ(*typed.result, c.count) << c.name;
    }
}

TEST(UnicodeTypingTest, PacesTwelveMillisecondsAfterEverySixteenCharacters) {
    EXPECT_TRUE(type(std::string(16, 'a'), Mode::Enter).pauses_after.empty());
    EXPECT_EQ(type(std::string(17, 'a'), Mode::Enter).pauses_after, std::vector<std::size_t>{32});
    EXPECT_EQ(type(std::string(33, 'a'), Mode::Enter).pauses_after, (std::vector<std::size_t>{32, 64}));
    // A carriage return after the 16th character still counts as text that follows.
    EXPECT_EQ(type(std::string(16, 'a') + "\r", Mode::Enter).pauses_after, std::vector<std::size_t>{32});
}

TEST(UnicodeTypingTest, FailuresStopAtOnceAndCountCompleteCharacters) {
    auto first = type("abc", Mode::Enter, std::make_pair(0, std::string("Access is denied. (os error 5)")));
    EXPECT_TRUE(first.events.empty());
    EXPECT_EQ(first.result.error().text(), "Windows SendInput failed: Access is denied. (os error 5)");

    // The sixth character's first event is the 11th event.
    auto sixth = type("abcdefgh", Mode::Enter, std::make_pair(10, std::string("E (os error 5)")));
    EXPECT_EQ(sixth.events.size(), 10u);
    EXPECT_EQ(sixth.result.error().sent(), 5u);
    EXPECT_EQ(sixth.result.error().text(), "Windows SendInput failed: E (os error 5) after 5 chars were sent");

    // Shift is released even when Enter is refused.
    auto shift = type("\n", Mode::ShiftEnter, std::make_pair(1, std::string("E")));
    EXPECT_EQ(shift.events, (std::vector<KeyInput>{vk(0x10, false), vk(0x10, true)}));
    EXPECT_FALSE(shift.result.has_value());
}

TEST(UnicodeTypingTest, InsertStatus) {
    platform::RecordingKeyInjector keys;
    auto no_sleep = [](std::chrono::milliseconds) {};
    EXPECT_EQ(insert_via_unicode_sendinput(keys, "", Mode::Enter, no_sleep), history::InsertStatus::CopiedFallback);
    EXPECT_TRUE(keys.events().empty());
    EXPECT_EQ(insert_via_unicode_sendinput(keys, "\r", Mode::Enter, no_sleep), history::InsertStatus::Inserted);
    EXPECT_EQ(insert_via_unicode_sendinput(keys, "ok", Mode::Enter, no_sleep), history::InsertStatus::Inserted);
    keys.refuse_event(0, "E");
    EXPECT_EQ(insert_via_unicode_sendinput(keys, "no", Mode::Enter, no_sleep), history::InsertStatus::Failed);
}
