// The strict readers: exact error texts and positions over JSON text, the same records over in-memory values.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace qm::json {
namespace {

enum class Mode { Raw, Light, Structured, Formal };
enum class Channel { Stable, Beta };
enum class Newline { Enter, ShiftEnter, CrLf };

}  // namespace

template <> struct EnumNames<Mode> {
    static constexpr std::array<std::string_view, 4> names{"raw", "light", "structured", "formal"};
};
template <> struct EnumNames<Channel> {
    static constexpr std::array<std::string_view, 2> names{"stable", "beta"};
};
template <> struct EnumNames<Newline> {
    static constexpr std::array<std::string_view, 3> names{"enter", "shiftEnter", "crLf"};
};

namespace {

struct Chord {
    std::string primary;
    std::vector<std::string> modifiers;
    bool operator==(const Chord&) const = default;
};

Result<Chord> read_chord(Reader& r) {
    Chord c;
    auto ok = StructReader("ShortcutBinding").field("primary", c.primary).field("modifiers", c.modifiers).read(r);
    if (!ok) return fail(ok.error());
    return c;
}

// A record with every kind of member and missing-value rule.
struct Sample {
    bool flag = false;
    std::uint16_t port = 8443;
    std::uint8_t pct = 10;
    std::uint32_t max = 120;
    std::uint64_t big = 0;
    Mode mode = Mode::Raw;
    Channel channel = Channel::Stable;
    Newline newline = Newline::Enter;
    std::optional<std::string> pack;
    std::optional<Chord> qa = Chord{";", {"ctrl", "shift"}};
    std::vector<std::string> langs{"简体中文"};
    std::vector<Mode> modes{Mode::Raw, Mode::Light};
    double temp = 0.5;
};

Result<Sample> read_sample(Reader& r) {
    Sample s;
    auto ok = StructReader("Sample")
                  .field("flag", s.flag).or_default()
                  .field("port", s.port).or_default()
                  .field("pct", s.pct).or_default()
                  .field("max", s.max).or_default()
                  .field("big", s.big).or_default()
                  .field("mode", s.mode).or_default()
                  .field("channel", s.channel).or_default()
                  .field("newlineMode", s.newline).alias("newLineMode").or_default()
                  .field("pack", s.pack)
                  .field("qa", s.qa, [](Reader& rr) { return read_optional(rr, read_chord); }).or_default()
                  .field("langs", s.langs).or_default()
                  .field("modes", s.modes).or_default()
                  .field("temp", s.temp).or_default()
                  .read(r);
    if (!ok) return fail(ok.error());
    return s;
}

std::string text_error(std::string_view text) {
    auto r = read_text(text, read_sample);
    return r ? std::string("<ok>") : r.error().text();
}

std::string value_error(std::string_view text) {
    auto v = nlohmann::json::parse(text);
    auto r = read_value(v, read_sample);
    return r ? std::string("<ok>") : r.error().text();
}

struct Case {
    const char* text;
    const char* error;
};

TEST(JsonTextReader, SyntaxErrorsCarryTheirPosition) {
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}{}", "trailing characters at line 1 column 3"},
        {"{\"flag\": true,}", "trailing comma at line 1 column 15"},
        {"{\n  \"flag\": true,\n}", "trailing comma at line 3 column 1"},
        {"{\"flag\": true", "EOF while parsing an object at line 1 column 13"},
        {"{\"flag\": ", "EOF while parsing a value at line 1 column 9"},
        {"{\"flag\"", "EOF while parsing an object at line 1 column 7"},
        {"{\"fl", "EOF while parsing a string at line 1 column 4"},
        {"{1: 2}", "key must be a string at line 1 column 2"},
        {"{\"flag\" true}", "expected `:` at line 1 column 9"},
        {"{\"flag\": true \"port\": 1}", "expected `,` or `}` at line 1 column 15"},
        {"{\"port\": 01}", "invalid number at line 1 column 11"},
        {"{\"port\": -}", "invalid number at line 1 column 11"},
        {"{\"port\": 1.}", "invalid number at line 1 column 12"},
        {"{\"port\": 1e}", "invalid number at line 1 column 12"},
        {"{\"flag\": tru}", "expected ident at line 1 column 13"},
        {"{\"flag\": nul", "EOF while parsing a value at line 1 column 12"},
        {"{\"pack\": \"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        {"{\"pack\": \"\\x\"}", "invalid escape at line 1 column 12"},
        {"{\"pack\": \"\\u12G4\"}", "invalid escape at line 1 column 16"},
        {"{\"pack\": \"\\uDC00\"}", "lone leading surrogate in hex escape at line 1 column 16"},
        {"{\"pack\": \"\\uD800x\"}", "unexpected end of hex escape at line 1 column 17"},
        {"{\"pack\": \"\xff\"}", "invalid unicode code point at line 1 column 12"},
        {"{\"langs\": [\"a\",]}", "trailing comma at line 1 column 16"},
        {"{\"langs\": [\"a\" \"b\"]}", "expected `,` or `]` at line 1 column 16"},
        {"{\"langs\": [\"a\"", "EOF while parsing a list at line 1 column 14"},
        {"{\"langs\": [\"a\",", "EOF while parsing a value at line 1 column 15"},
        {"{\"temp\": 1e400}", "number out of range at line 1 column 14"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.error) << c.text;
}

TEST(JsonTextReader, DataErrorsNameTheTypeAndStandAfterTheValue) {
    const Case cases[] = {
        {"{\"flag\": \"true\"}", "invalid type: string \"true\", expected a boolean at line 1 column 15"},
        {"{\"flag\": 1}", "invalid type: integer `1`, expected a boolean at line 1 column 10"},
        {"{\"flag\": null}", "invalid type: null, expected a boolean at line 1 column 13"},
        {"{\"flag\": [1]}", "invalid type: sequence, expected a boolean at line 1 column 9"},
        {"{\"flag\": {}}", "invalid type: map, expected a boolean at line 1 column 9"},
        {"{\"port\": 8443.0}", "invalid type: floating point `8443.0`, expected u16 at line 1 column 15"},
        {"{\"port\": 3e2}", "invalid type: floating point `300.0`, expected u16 at line 1 column 12"},
        {"{\"port\": -1}", "invalid value: integer `-1`, expected u16 at line 1 column 11"},
        {"{\"port\": 70000}", "invalid value: integer `70000`, expected u16 at line 1 column 14"},
        {"{\"port\": \"10\"}", "invalid type: string \"10\", expected u16 at line 1 column 13"},
        {"{\"pct\": 256}", "invalid value: integer `256`, expected u8 at line 1 column 11"},
        {"{\"max\": 4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
        {"{\"big\": 18446744073709551616}",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 28"},
        {"{\"pack\": 5}", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {"{\"langs\": \"ctrl\"}", "invalid type: string \"ctrl\", expected a sequence at line 1 column 16"},
        {"{\"langs\": [\"a\", null]}", "invalid type: null, expected a string at line 1 column 20"},
        {"{\"temp\": \"0.7\"}", "invalid type: string \"0.7\", expected f64 at line 1 column 14"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.error) << c.text;
}

TEST(JsonTextReader, IntegerWidthsAcceptTheirWholeRange) {
    auto s = read_text(R"({"port": 65535, "pct": 255, "max": 4294967295, "big": 18446744073709551615})", read_sample);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->port, 65535);
    EXPECT_EQ(s->pct, 255);
    EXPECT_EQ(s->max, 4294967295u);
    EXPECT_EQ(s->big, 18446744073709551615ull);
    auto z = read_text(R"({"port": 0, "pct": 0, "max": 0, "big": 0})", read_sample);
    ASSERT_TRUE(z);
    EXPECT_EQ(z->port, 0);
    EXPECT_EQ(z->big, 0u);
    EXPECT_EQ(from_text<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
    EXPECT_EQ(from_text<std::int64_t>("9223372036854775808").error().text(),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    EXPECT_EQ(from_text<double>("1").value(), 1.0);
    EXPECT_EQ(from_text<double>("-0.25e1").value(), -2.5);
    EXPECT_EQ(from_text<float>("0.1").value(), 0.1f);
}

TEST(JsonTextReader, RecordLevelErrors) {
    const Case cases[] = {
        // A repeated known key fails before its colon is read, also under the alias, naming the main key.
        {R"({"flag": true, "flag": true})", "duplicate field `flag` at line 1 column 21"},
        {"{\n  \"pct\": 1,\n  \"pct\" : 2\n}", "duplicate field `pct` at line 3 column 8"},
        {R"({"newlineMode": "enter", "newLineMode": "crLf"})", "duplicate field `newlineMode` at line 1 column 38"},
        {R"({"pack": null, "pack": "x"})", "duplicate field `pack` at line 1 column 21"},
        // Enumerations.
        {R"({"mode": "Raw"})",
         "unknown variant `Raw`, expected one of `raw`, `light`, `structured`, `formal` at line 1 column 14"},
        {R"({"mode": " raw"})",
         "unknown variant ` raw`, expected one of `raw`, `light`, `structured`, `formal` at line 1 column 15"},
        {R"({"channel": "nightly"})", "unknown variant `nightly`, expected `stable` or `beta` at line 1 column 21"},
        {R"({"mode": null})", "expected value at line 1 column 10"},
        {R"({"mode": 0})", "expected value at line 1 column 10"},
        {R"({"mode": false})", "expected value at line 1 column 10"},
        {R"({"mode": ["raw"]})", "expected value at line 1 column 10"},
        {R"({"mode": {}})", "expected value at line 1 column 11"},
        {R"({"mode": {"raw": 1}})", "invalid type: integer `1`, expected unit at line 1 column 18"},
        {R"({"mode": {"raw": ""}})", "invalid type: string \"\", expected unit at line 1 column 19"},
        {R"({"mode": {"raw": null, "light": null}})", "expected value at line 1 column 21"},
        {R"({"mode": {1: null}})", "invalid type: integer `1`, expected variant identifier at line 1 column 11"},
        {R"({"modes": ["raw", "x"]})",
         "unknown variant `x`, expected one of `raw`, `light`, `structured`, `formal` at line 1 column 21"},
        {R"({"modes": "raw"})", "invalid type: string \"raw\", expected a sequence at line 1 column 15"},
        {R"({"modes": ["raw",]})", "trailing comma at line 1 column 18"},
        // Nested record.
        {R"({"qa": {"primary": "S"}})", "missing field `modifiers` at line 1 column 23"},
        {R"({"qa": ["S"]})", "invalid length 1, expected struct ShortcutBinding with 2 elements at line 1 column 12"},
        {R"({"qa": [";", ["ctrl"], 1]})", "trailing characters at line 1 column 24"},
        {R"({"qa": [";", ["ctrl"],]})", "trailing comma at line 1 column 23"},
        {R"({"qa": "S"})", "invalid type: string \"S\", expected struct ShortcutBinding at line 1 column 10"},
        {R"({"qa": {"primary": "S", "modifiers": ["ctrl", null]}})",
         "invalid type: null, expected a string at line 1 column 50"},
        {R"({"qa": {"primary": "S", "modifiers": "ctrl"}})",
         "invalid type: string \"ctrl\", expected a sequence at line 1 column 43"},
        {R"({"qa": {"modifiers": [], "modifiers": []}})", "duplicate field `modifiers` at line 1 column 36"},
        // Malformed JSON inside a skipped value still fails.
        {R"({"x": [1, 2,], "flag": true})", "expected value at line 1 column 13"},
        {R"({"x": {"a": 1,}, "flag": true})", "key must be a string at line 1 column 15"},
        {R"({"x": tru})", "expected ident at line 1 column 10"},
        {R"({"x": {"a" 1}})", "expected `:` at line 1 column 12"},
        {R"({"x": [1 2]})", "expected `,` or `]` at line 1 column 10"},
        {R"({"x": "\q"})", "invalid escape at line 1 column 9"},
        {R"({"x": [)", "EOF while parsing a list at line 1 column 7"},
        {R"({"x": [1)", "EOF while parsing a list at line 1 column 8"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.error) << c.text;
}

TEST(JsonTextReader, LenientAboutMissingAndExtraMembers) {
    auto empty = read_text("{}", read_sample);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->flag);
    EXPECT_EQ(empty->port, 8443);
    EXPECT_EQ(empty->pack, std::nullopt);
    EXPECT_EQ(empty->qa, (Chord{";", {"ctrl", "shift"}}));
    EXPECT_EQ(empty->langs, std::vector<std::string>{"简体中文"});

    auto s = read_text(R"({
        "HotKey": 1, "x": {"a": [[], {}, [{"b": null}]], "c": "\u00e9"}, "x": -1.5e-3,
        "newLineMode": "crLf", "mode": "\u0072aw", "channel": {"beta": null},
        "pack": "", "qa": null, "modes": ["formal", "raw", "raw"], "langs": [],
        "fl\u0061g": true, "temp": 1
    })",
                       read_sample);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(s->flag);  // key written with an escape is recognised
    EXPECT_EQ(s->newline, Newline::CrLf);
    EXPECT_EQ(s->mode, Mode::Raw);
    EXPECT_EQ(s->channel, Channel::Beta);
    EXPECT_EQ(s->pack, std::optional<std::string>(""));
    EXPECT_EQ(s->qa, std::nullopt);
    EXPECT_EQ(s->modes, (std::vector<Mode>{Mode::Formal, Mode::Raw, Mode::Raw}));
    EXPECT_TRUE(s->langs.empty());
    EXPECT_EQ(s->temp, 1.0);

    auto chord = read_text(R"([";", ["ctrl", "shift"]])", read_chord);
    ASSERT_TRUE(chord);
    EXPECT_EQ(*chord, (Chord{";", {"ctrl", "shift"}}));
    auto extra = read_text(R"({"primary": "", "modifiers": [], "x": [[1], {"y": {}}]})", read_chord);
    ASSERT_TRUE(extra);
    EXPECT_EQ(*extra, (Chord{"", {}}));
}

TEST(JsonTextReader, ArrayFormOfARecord) {
    // Optional members without a default are still required in the array form.
    struct Entry {
        std::optional<std::string> a, b;
    };
    auto read_entry = [](Reader& r) -> Result<Entry> {
        Entry e;
        auto ok = StructReader("CredsAsrEntry").field("a", e.a).field("b", e.b).read(r);
        if (!ok) return fail(ok.error());
        return e;
    };
    EXPECT_EQ(read_text("[null]", read_entry).error().text(),
              "invalid length 1, expected struct CredsAsrEntry with 2 elements at line 1 column 6");
    auto both = read_text(R"([null, "k"])", read_entry);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->a, std::nullopt);
    EXPECT_EQ(both->b, std::optional<std::string>("k"));
    auto obj = read_text(R"({"b": "k"})", read_entry);
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->a, std::nullopt);

    // Members with defaults may be left off the end; an optional member without one may not.
    EXPECT_EQ(read_text("[true, 1]", read_sample).error().text(),
              "invalid length 8, expected struct Sample with 13 elements at line 1 column 9");
    EXPECT_EQ(read_text("[true, null]", read_sample).error().text(),
              "invalid type: null, expected u16 at line 1 column 11");
    auto read_short = [](Reader& r) -> Result<Sample> {
        Sample s;
        auto ok = StructReader("Short").field("flag", s.flag).field("port", s.port).field("pack", s.pack)
                      .all_or_default().read(r);
        if (!ok) return fail(ok.error());
        return s;
    };
    auto s = read_text(R"([true, 1])", read_short);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(s->flag);
    EXPECT_EQ(s->port, 1);
    EXPECT_EQ(s->pack, std::nullopt);
    EXPECT_TRUE(read_text("[]", read_short));
    EXPECT_EQ(read_text("[true, 1, null, 4]", read_short).error().text(),
              "trailing characters at line 1 column 17");
}

TEST(JsonTextReader, MembersReadAfterTheCallerOpenedTheObject) {
    // A caller that dispatches on the first byte opens the container itself, then closes it and positions the
    // record's own errors.
    Sample s;
    StructReader sr("Sample");
    sr.field("flag", s.flag).or_default().field("langs", s.langs).or_default();

    TextReader ok_reader(" {\"flag\": true, \"langs\": [\"a\"]} ");
    ASSERT_EQ(ok_reader.peek_non_ws(), '{');
    ok_reader.eat();
    ASSERT_TRUE(sr.read_members(ok_reader));
    ASSERT_TRUE(ok_reader.end_map());
    ASSERT_TRUE(ok_reader.end());
    EXPECT_TRUE(s.flag);
    EXPECT_EQ(s.langs, std::vector<std::string>{"a"});

    TextReader dup(R"({"flag": true, "flag": true})");
    dup.peek_non_ws();
    dup.eat();
    auto st = sr.read_members(dup);
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().has_position());
    (void)dup.end_map();
    EXPECT_EQ(dup.locate(st.error()).text(), "duplicate field `flag` at line 1 column 21");

    TextReader arr(R"([false, ["x"], 3])");
    arr.peek_non_ws();
    arr.eat();
    ASSERT_TRUE(sr.read_elements(arr));
    EXPECT_EQ(arr.end_seq().error().text(), "trailing characters at line 1 column 16");
}

TEST(JsonTextReader, DepthIsLimitedForValuesButNotForSkippedOnes) {
    std::string deep127 = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse(deep127));
    std::string deep128 = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(parse(deep128).error().text(), "recursion limit exceeded at line 1 column 128");
    std::string skipped = "{\"x\": " + std::string(1000, '[') + std::string(1000, ']') + "}";
    EXPECT_TRUE(read_text(skipped, read_sample));
}

TEST(JsonTextReader, ParseBuildsValuesWithLaterDuplicatesWinning) {
    auto v = parse(R"( {"b": [1, -2, 3.5, "x", null, true], "a": {"k": 1, "k": 2}} )");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ((*v)["a"]["k"], 2);
    EXPECT_TRUE((*v)["b"][0].is_number_unsigned());
    EXPECT_TRUE((*v)["b"][1].is_number_integer());
    EXPECT_TRUE((*v)["b"][2].is_number_float());
    EXPECT_EQ(v->begin().key(), "a");
    auto o = parse_ordered(R"({"b": 1, "a": 2, "b": 3})");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->begin().key(), "b");
    EXPECT_EQ((*o)["b"], 3);
    EXPECT_EQ(parse("[1,]").error().text(), "trailing comma at line 1 column 4");
    EXPECT_EQ(parse("{\"a\":1,}").error().text(), "trailing comma at line 1 column 8");
    EXPECT_EQ(parse("nul").error().text(), "EOF while parsing a value at line 1 column 3");
    EXPECT_EQ(parse("[1] ]").error().text(), "trailing characters at line 1 column 5");
    EXPECT_EQ(parse("\"\\ud83d\\ude00\"").value(), "\xF0\x9F\x98\x80");
}

// ---------------------------------------------------------------------------------------------------------------

TEST(JsonValueReader, SameRecordsAndErrorsWithoutPositions) {
    const Case cases[] = {
        {R"({"flag": "true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"flag": null})", "invalid type: null, expected a boolean"},
        {R"({"pct": 256})", "invalid value: integer `256`, expected u8"},
        {R"({"pct": -1})", "invalid value: integer `-1`, expected u8"},
        {R"({"pct": 10.0})", "invalid type: floating point `10.0`, expected u8"},
        {R"({"pct": "10"})", "invalid type: string \"10\", expected u8"},
        {R"({"port": 65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"max": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"channel": "Beta"})", "unknown variant `Beta`, expected `stable` or `beta`"},
        {R"({"channel": {"beta": true}})", "invalid type: boolean `true`, expected unit"},
        {R"({"channel": {"Beta": true}})", "unknown variant `Beta`, expected `stable` or `beta`"},
        {R"({"channel": {}})", "invalid value: map, expected map with a single key"},
        {R"({"channel": {"beta": null, "stable": null}})", "invalid value: map, expected map with a single key"},
        {R"({"channel": 1})", "invalid type: integer `1`, expected string or map"},
        {R"({"channel": null})", "invalid type: null, expected string or map"},
        {R"({"channel": ["beta"]})", "invalid type: sequence, expected string or map"},
        {R"({"qa": [";", [], 1]})", "invalid length 3, expected fewer elements in array"},
        {R"({"qa": ["S"]})", "invalid length 1, expected struct ShortcutBinding with 2 elements"},
        {R"({"qa": {"primary": "S"}})", "missing field `modifiers`"},
        {R"({"qa": 5})", "invalid type: integer `5`, expected struct ShortcutBinding"},
        // Members are met in key order: "flag" sorts before "max".
        {R"({"max": "x", "flag": null})", "invalid type: null, expected a boolean"},
        // Main key and alias together: whichever sorts second is the repeat; the error names the main key.
        {R"({"newlineMode": "enter", "newLineMode": "crLf"})", "duplicate field `newlineMode`"},
        {R"({"x": [1, {"y": null}], "HotKey": 1, "flag": true})", "<ok>"},
        {R"({"pack": null, "qa": null, "mode": {"formal": null}})", "<ok>"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error(c.text), c.error) << c.text;

    auto v = nlohmann::json::parse(R"([true, 5, 1, 2, 3, "light", "beta", "crLf", null])");
    auto s = read_value(v, read_sample);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->port, 5);
    EXPECT_EQ(s->newline, Newline::CrLf);
    EXPECT_EQ(s->qa, (Chord{";", {"ctrl", "shift"}}));
    EXPECT_EQ(read_value(nlohmann::json::parse("[true]"), read_sample).error().text(),
              "invalid length 8, expected struct Sample with 13 elements");
    EXPECT_EQ(read_value(nlohmann::json("x"), read_sample).error().text(),
              "invalid type: string \"x\", expected struct Sample");
}

TEST(JsonErrorText, FloatsAndStringsAsErrorTextsShowThem) {
    EXPECT_EQ(display_float(8443.0), "8443.0");
    EXPECT_EQ(display_float(0.1), "0.1");
    EXPECT_EQ(display_float(1e-7), "0.0000001");
    EXPECT_EQ(display_float(-2.5), "-2.5");
    EXPECT_EQ(display_float(1e21), "1000000000000000000000.0");
    EXPECT_EQ(display_float(-0.0), "-0.0");
    EXPECT_EQ(debug_quote("a\"b\\c\n\t\r\x01\x7f中"), "\"a\\\"b\\\\c\\n\\t\\r\\u{1}\\u{7f}中\"");
    EXPECT_EQ(Error("m", 2, 7).text(), "m at line 2 column 7");
    EXPECT_EQ(Error("m").text(), "m");
}

}  // namespace
}  // namespace qm::json
