#include <gtest/gtest.h>

#include "core/text.hpp"
#include "core/utf.hpp"

using namespace qm;

TEST(Utf, MalformedInputBecomesReplacementPerBadSubpart) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"abc", "abc"},
        {"\xE4\xB8", "\uFFFD"},                 // truncated 3-byte sequence: one replacement
        {"a\xFF" "b", "a\uFFFD" "b"},
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // encoded surrogate is not UTF-8
        {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong
        {"\xF0\x9F\x98\x80", "\U0001F600"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf::sanitize_utf8(c.in), c.out) << c.in;
}

TEST(Utf, Utf16RoundTripAndUnpairedSurrogates) {
    std::string s = "中文😀x";
    std::u16string w = utf::utf8_to_utf16(s);
    EXPECT_EQ(w.size(), 5u);
    EXPECT_EQ(utf::utf16_to_utf8(w), s);
    std::u16string lone = u"a";
    lone.push_back(char16_t(0xD800));
    lone.push_back(u'b');
    EXPECT_FALSE(utf::is_valid_utf16(lone));
    EXPECT_EQ(utf::utf16_to_utf8(lone), "a\uFFFDb");
}

TEST(Utf, CountsAndCuts) {
    std::string s = "a中😀";
    EXPECT_EQ(utf::count_scalars(s), 3u);
    EXPECT_EQ(utf::count_utf16_units(s), 4u);
    EXPECT_EQ(utf::truncate_bytes(s, 3), "a");   // the 3-byte character straddles byte 3
    EXPECT_EQ(utf::truncate_bytes(s, 4), "a中");
    EXPECT_EQ(utf::truncate_scalars(s, 2), "a中");
    EXPECT_EQ(utf::truncate_utf16_units(s, 3), "a中");  // the surrogate pair is never split
    EXPECT_EQ(utf::truncate_utf16_units(s, 4), s);
}

TEST(Text, TrimsByUnicodeWhiteSpaceAndAscii) {
    EXPECT_EQ(text::trim("\u3000 你好\t\u00A0"), "你好");
    EXPECT_EQ(text::trim_ascii("\u3000 x "), "\u3000 x");
    EXPECT_EQ(text::trim(""), "");
    EXPECT_EQ(text::trim("\u2028"), "");
    EXPECT_EQ(text::trim_end("a b  "), "a b");
    EXPECT_EQ(text::ascii_lower("ÄBC"), "Äbc");
    EXPECT_TRUE(text::equals_ignore_ascii_case("Bearer", "bEARER"));
}
