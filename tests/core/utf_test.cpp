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

// The validity check agrees with decoding (a text is valid exactly when decoding and encoding again gives the
// same bytes) for every one- and two-byte text, for every lead byte with the edges of its second byte at each
// place in a longer ASCII run, and for random texts mixing ASCII, Chinese and broken bytes.
TEST(Utf, ValidityAgreesWithDecoding) {
    auto decodes_back = [](std::string_view s) {
        std::string again;
        std::size_t pos = 0;
        while (pos < s.size()) utf::append_utf8(again, utf::decode_at(s, pos));
        return again == s;
    };
    auto check = [&](const std::string& s) {
        ASSERT_EQ(utf::is_valid_utf8(s), decodes_back(s)) << ::testing::PrintToString(s);
    };
    for (int a = 0; a < 256; ++a) {
        check(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) check({static_cast<char>(a), static_cast<char>(b)});
    }
    const unsigned char seconds[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    for (int lead = 0x80; lead < 256; ++lead)
        for (unsigned char second : seconds)
            for (std::size_t before : {0, 3, 8, 13})
                for (std::size_t tail : {0, 1, 2, 9}) {
                    std::string s(before, 'a');
                    s += static_cast<char>(lead);
                    s += static_cast<char>(second);
                    s.append(tail, '\x80');
                    check(s);
                    s.append(5, 'z');
                    check(s);
                }
    std::uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    const std::string pieces[] = {"a",    "hello, ",  "水光针",           "😀",           "é",
                                  "\x80", "\xE4\xB8", "\xF4\x90\x80\x80", "\xED\xA0\x80"};
    for (int round = 0; round < 20000; ++round) {
        std::string s;
        const int count = static_cast<int>(next() % 12);
        for (int k = 0; k < count; ++k) {
            const std::uint32_t pick = next() % 30;
            s += pick < std::size(pieces) ? pieces[pick] : pieces[pick % 5];
        }
        check(s);
    }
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
