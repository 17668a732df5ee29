// The writers: exact bytes of both layouts, float forms, escapes, and parse-write-parse round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/utf.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qm::json {
namespace {

enum class Trigger { RightOption, Custom };

}  // namespace

template <> struct EnumNames<Trigger> {
    static constexpr std::array<std::string_view, 2> names{"rightOption", "custom"};
};

namespace {

TEST(JsonFloatText, F64ShortestRoundTripForms) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {-1.5, "-1.5"},
        {0.7, "0.7"},
        {123.456, "123.456"},
        {2.0 / 3.0, "0.6666666666666666"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {100000000000000000000.0, "1e20"},
        {1e21, "1e21"},
        {1.5e300, "1.5e300"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {9007199254740993.0, "9007199254740992.0"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1e-7, "1e-7"},
        {1.25e-7, "1.25e-7"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(format_f64(v), text) << text;
}

TEST(JsonFloatText, F32UsesItsOwnShortestDigits) {
    const std::pair<float, const char*> cases[] = {
        {0.1f, "0.1"},
        {1.0f, "1.0"},
        {16777216.0f, "16777216.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {0.000001f, "0.000001"},
        {1e-7f, "1e-7"},
        {3.4028235e38f, "3.4028235e38"},
        {-2.5f, "-2.5"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(format_f32(v), text) << text;
}

TEST(JsonWriter, NonFiniteFloatsAreNull) {
    Writer w;
    w.begin_array()
        .f64(std::numeric_limits<double>::infinity())
        .f64(std::nan(""))
        .f32(-std::numeric_limits<float>::infinity())
        .f64(1)
        .end_array();
    EXPECT_EQ(w.text(), "[null,null,null,1.0]");
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
    EXPECT_EQ(escape("a\"b\\c\nd\te\x01" "f/\x7f中😊"), "\"a\\\"b\\\\c\\nd\\te\\u0001f/\x7f中😊\"");
    EXPECT_EQ(escape("\b\f\r\x1f\x0b"), "\"\\b\\f\\r\\u001f\\u000b\"");
    EXPECT_EQ(escape(std::string_view("\0", 1)), "\"\\u0000\"");
    EXPECT_EQ(escape(""), "\"\"");
}

struct Chord {
    std::string primary;
    std::vector<std::string> modifiers;
};

void write_chord(Writer& w, const Chord& c) {
    w.begin_object().field("primary", c.primary).field("modifiers", c.modifiers).end_object();
}

std::string sample(Layout layout) {
    Writer w(layout);
    w.begin_object();
    w.key("hotkey")
        .begin_object()
        .field("trigger", Trigger::Custom)
        .field("mode", "toggle")
        .key("keys")
        .null()
        .end_object();
    w.key("dictationHotkey");
    write_chord(w, Chord{"S", {"ctrl"}});
    w.key("voice");
    write_chord(w, Chord{"LeftControl", {}});
    w.field("enabledModes", std::vector<std::string>{"raw", "light"});
    w.field("empty", std::vector<std::string>{});
    w.key("nested").begin_array().begin_array().end_array().begin_object().end_object().end_array();
    w.field("pct", std::uint8_t{255}).field("port", std::uint16_t{65535}).field("max", std::uint32_t{4294967295u});
    w.field("zero", 0u).field("neg", std::int64_t{-5}).field("flag", true).field("opt", std::optional<std::string>{});
    w.optional_field("absent", std::optional<int>{}).optional_field("present", std::optional<double>{1.0});
    w.field("text", std::string("简体中文 \"q\"\n"));
    w.end_object();
    return w.take();
}

TEST(JsonWriter, PrettyLayoutTwoSpacesAndEmptyContainersInline) {
    EXPECT_EQ(sample(Layout::Pretty),
              "{\n"
              "  \"hotkey\": {\n"
              "    \"trigger\": \"custom\",\n"
              "    \"mode\": \"toggle\",\n"
              "    \"keys\": null\n"
              "  },\n"
              "  \"dictationHotkey\": {\n"
              "    \"primary\": \"S\",\n"
              "    \"modifiers\": [\n"
              "      \"ctrl\"\n"
              "    ]\n"
              "  },\n"
              "  \"voice\": {\n"
              "    \"primary\": \"LeftControl\",\n"
              "    \"modifiers\": []\n"
              "  },\n"
              "  \"enabledModes\": [\n"
              "    \"raw\",\n"
              "    \"light\"\n"
              "  ],\n"
              "  \"empty\": [],\n"
              "  \"nested\": [\n"
              "    [],\n"
              "    {}\n"
              "  ],\n"
              "  \"pct\": 255,\n"
              "  \"port\": 65535,\n"
              "  \"max\": 4294967295,\n"
              "  \"zero\": 0,\n"
              "  \"neg\": -5,\n"
              "  \"flag\": true,\n"
              "  \"opt\": null,\n"
              "  \"present\": 1.0,\n"
              "  \"text\": \"简体中文 \\\"q\\\"\\n\"\n"
              "}");
}

TEST(JsonWriter, CompactLayoutHasNoWhiteSpace) {
    EXPECT_EQ(sample(Layout::Compact),
              "{\"hotkey\":{\"trigger\":\"custom\",\"mode\":\"toggle\",\"keys\":null},"
              "\"dictationHotkey\":{\"primary\":\"S\",\"modifiers\":[\"ctrl\"]},"
              "\"voice\":{\"primary\":\"LeftControl\",\"modifiers\":[]},"
              "\"enabledModes\":[\"raw\",\"light\"],\"empty\":[],\"nested\":[[],{}],"
              "\"pct\":255,\"port\":65535,\"max\":4294967295,\"zero\":0,\"neg\":-5,\"flag\":true,\"opt\":null,"
              "\"present\":1.0,\"text\":\"简体中文 \\\"q\\\"\\n\"}");
    Writer w;
    w.begin_object()
        .field("version", 0u)
        .key("active").begin_object().field("asr", "volcengine").field("llm", "ark").end_object()
        .key("providers").begin_object()
        .field("asr", std::map<std::string, int>{})
        .field("llm", std::map<std::string, int>{})
        .end_object()
        .end_object();
    EXPECT_EQ(w.text(),
              R"({"version":0,"active":{"asr":"volcengine","llm":"ark"},"providers":{"asr":{},"llm":{}}})");
    EXPECT_EQ(to_text(std::vector<int>{}, Layout::Pretty), "[]");
    EXPECT_EQ(to_text(std::map<std::string, int>{}, Layout::Pretty), "{}");
    EXPECT_EQ(to_text(std::string("x"), Layout::Pretty), "\"x\"");
    Writer embed(Layout::Pretty);
    embed.begin_object().key("payload").raw(R"({"a":1})").field("event", "prefs:changed").end_object();
    EXPECT_EQ(embed.text(), "{\n  \"payload\": {\"a\":1},\n  \"event\": \"prefs:changed\"\n}");
}

TEST(JsonWriter, ParseWriteParseRoundTrips) {
    const char* texts[] = {
        R"({"b":[1,-2,3.5,"x\u0001\"",null,true,false,{}],"a":{"k":[[]],"z":1e-7,"y":1.0}})",
        R"([0.1,1e21,-0.0,18446744073709551615,-9223372036854775808,"😊"])",
        R"({})",
        R"("\ud83d\ude00 é")",
    };
    for (const char* t : texts) {
        auto v = parse(t);
        ASSERT_TRUE(v) << t;
        for (Layout layout : {Layout::Compact, Layout::Pretty}) {
            std::string written = dump(*v, layout);
            auto again = parse(written);
            ASSERT_TRUE(again) << written;
            EXPECT_EQ(*again, *v) << written;
            EXPECT_EQ(dump(*again, layout), written);
        }
    }
    // Sorted keys for json, text order for ordered_json.
    EXPECT_EQ(dump(parse(R"({"b":1,"a":[1.5,2]})").value()), R"({"a":[1.5,2],"b":1})");
    EXPECT_EQ(dump(parse_ordered(R"({"b":1,"a":[1.5,2]})").value()), R"({"b":1,"a":[1.5,2]})");
    EXPECT_EQ(dump(parse("[1e21, 0.1, 100000000000000000000.0]").value()), "[1e21,0.1,1e20]");
}

TEST(JsonWriter, EnumerationsWriteTheirNamesAndReadBack) {
    for (Trigger t : {Trigger::RightOption, Trigger::Custom}) {
        std::string text = to_text(t);
        EXPECT_EQ(text, "\"" + std::string(enum_name(t)) + "\"");
        EXPECT_EQ(from_text<Trigger>(text).value(), t);
        EXPECT_EQ(from_value<Trigger>(nlohmann::json::parse(text)).value(), t);
    }
    EXPECT_EQ(enum_from_name<Trigger>("Custom").error().text(),
              "unknown variant `Custom`, expected `rightOption` or `custom`");
}


// Every byte value at every position of a string longer than one eight-byte step: the escaped text is the
// byte-by-byte form, and reading it back gives the string again.
TEST(JsonWriter, EscapesEachSpecialByteWhereverItStands) {
    auto by_hand = [](std::string_view text) {
        std::string out = "\"";
        for (unsigned char c : text) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20) {
                        char hex[8];
                        std::snprintf(hex, sizeof hex, "\\u%04x", c);
                        out += hex;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
        }
        return out + "\"";
    };
    const std::string base = "plain ascii text, 字 and more";  // 29 bytes: several steps and a tail
    for (int byte : {0x00, 0x01, 0x08, 0x0a, 0x1f, 0x20, 0x21, 0x22, 0x5c, 0x5b, 0x7f}) {
        for (std::size_t at = 0; at <= base.size(); ++at) {
            std::string text = base;
            text.insert(at, 1, static_cast<char>(byte));
            if (!utf::is_valid_utf8(text)) continue;
            const std::string written = to_text(text);
            EXPECT_EQ(written, by_hand(text)) << byte << " at " << at;
            EXPECT_EQ(from_text<std::string>(written).value(), text) << byte << " at " << at;
        }
    }
}

}  // namespace
}  // namespace qm::json
