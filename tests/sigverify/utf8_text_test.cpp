#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sigverify/utf8_text.hpp"

namespace {
using qm::sigverify::is_valid_utf8;
using qm::sigverify::trim_unicode_whitespace;

TEST(Utf8TextTest, AcceptsOnlyStrictUtf8) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"", true},
        {"plain ascii\r\n", true},
        {"青禾智语 \u00e9 \U0001F600", true},
        {std::string("nul\0inside", 10), true},
        {"\xEF\xBF\xBF", true},          // U+FFFF
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
        {"\xED\x9F\xBF", true},          // U+D7FF, just below the surrogates
        {"\x80", false},                 // continuation byte alone
        {"\xC0\xAF", false},             // overlong "/"
        {"\xC1\xBF", false},             // overlong
        {"\xE0\x80\xAF", false},         // overlong
        {"\xF0\x80\x80\xAF", false},     // overlong
        {"\xED\xA0\x80", false},         // surrogate
        {"\xF4\x90\x80\x80", false},     // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\xE9\x9D", false},             // cut off at the end
        {"\xE9\x9D" "a", false},         // cut off in the middle
        {"\xC3\x28", false},             // second byte not a continuation
    };
    for (const auto& [bytes, valid] : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_EQ(is_valid_utf8(bytes), valid);
    }
}

TEST(Utf8TextTest, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"\r\nline one\r\nline two\r\n\r\n", "line one\r\nline two"},
        {"\u3000\u00a0\u2028\u0085x\u2009\u202f\u205f\u1680", "x"},
        {"a \n b", "a \n b"},
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
        {"\ufeffx", "\ufeffx"},              // neither is a byte-order mark
        {"青禾\u3000", "青禾"},
    };
    for (const auto& [text, trimmed] : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(trim_unicode_whitespace(text), trimmed);
    }
}

}  // namespace
