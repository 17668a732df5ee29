#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "persistence/credentials/creds_record.hpp"

namespace qm::creds {
namespace {

TEST(CredsRecord, EmptyRecordEncodesExactly) {
    EXPECT_EQ(encode_creds_root(empty_creds_root()),
              R"({"version":0,"active":{"asr":"volcengine","llm":"ark"},"providers":{"asr":{},"llm":{}}})");
}

TEST(CredsRecord, EmptyObjectAndEmptyArrayReadAsDefaults) {
    for (const char* text : {"{}", "[]", " \n{ }\n", "[1]"}) {
        auto r = parse_creds_root(text);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
        EXPECT_EQ(r->version, 1u) << text;
        EXPECT_EQ(r->active, default_active_providers()) << text;
        EXPECT_TRUE(r->providers.asr.empty() && r->providers.llm.empty()) << text;
    }
}

struct ParseCase {
    const char* name;
    const char* json;
    bool ok;
};

// Test names carry the case name; the value printer keeps CTest's names short.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class CredsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CredsParse, AcceptsOrRefuses) {
    auto r = parse_creds_root(GetParam().json);
    EXPECT_EQ(r.has_value(), GetParam().ok) << GetParam().json << (r ? "" : " -> " + r.error().message());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CredsParse,
    ::testing::Values(
        ParseCase{"only_whitespace", "  \n", false}, ParseCase{"null_root", "null", false},
        ParseCase{"string_root", "\"x\"", false}, ParseCase{"bom", "\xEF\xBB\xBF{}", false},
        ParseCase{"active_null", R"({"active":null})", false},
        ParseCase{"extra_member", R"({"version":2,"extra":[1,{"a":[null,{}]}]})", true},
        ParseCase{"duplicate_version", R"({"version":2,"version":3})", false},
        ParseCase{"duplicate_after_null", R"({"providers":{"llm":{"x":{"apiKey":null,"apiKey":"k"}}}})", false},
        ParseCase{"version_negative", R"({"version":-1})", false},
        ParseCase{"version_too_big", R"({"version":4294967296})", false},
        ParseCase{"version_max", R"({"version":4294967295})", true},
        ParseCase{"version_fraction", R"({"version":1.5})", false},
        ParseCase{"version_exponent", R"({"version":1e2})", false},
        ParseCase{"entry_null", R"({"providers":{"asr":{"x":null}}})", false},
        ParseCase{"map_null", R"({"providers":{"asr":null}})", false},
        ParseCase{"temperature_string", R"({"providers":{"llm":{"x":{"temperature":"0.7"}}}})", false},
        ParseCase{"header_number", R"({"providers":{"llm":{"x":{"extraHeaders":{"a":1}}}}})", false},
        ParseCase{"header_null_value", R"({"providers":{"llm":{"x":{"extraHeaders":{"a":null}}}}})", false},
        ParseCase{"headers_null", R"({"providers":{"llm":{"x":{"extraHeaders":null}}}})", true},
        ParseCase{"asr_array_six", R"({"providers":{"asr":{"x":[null,null,null,null,null,null]}}})", false},
        ParseCase{"asr_array_seven", R"({"providers":{"asr":{"x":[null,null,null,null,null,null,null]}}})", true},
        ParseCase{"asr_array_eight", R"({"providers":{"asr":{"x":[null,null,null,null,null,null,null,null]}}})", false},
        ParseCase{"root_array_four", R"([1,{},{},1])", false},
        ParseCase{"trailing_text", "{} x", false}, ParseCase{"trailing_newline", "{}\n", true},
        ParseCase{"invalid_utf8", "{\"active\":{\"asr\":\"\xFF\"}}", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CredsRecord, ReadsValuesByExactKeys) {
    auto r = parse_creds_root(R"({"active":{"llm":"openrouter"},
        "providers":{"asr":{"b":{"APIKEY":"x","baseUrl":"y","apiKey":""},"b":{"apiKey":"later"},"e":{}},
                     "llm":{"o":{"temperature":1,"extraHeaders":{"X-A":"1","X-A":"2"}}}}})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->active.asr, "volcengine");
    EXPECT_EQ(r->active.llm, "openrouter");
    EXPECT_EQ(r->providers.asr.at("b").api_key, "later");  // the later entry of a repeated id
    EXPECT_EQ(r->providers.asr.at("e"), CredsAsrEntry{});
    EXPECT_EQ(r->providers.llm.at("o").temperature, 1.0);
    EXPECT_EQ(r->providers.llm.at("o").extra_headers->at("X-A"), "2");

    auto wrong_case = parse_creds_root(R"({"providers":{"asr":{"b":{"APIKEY":"x","baseUrl":"y"}}}})");
    ASSERT_TRUE(wrong_case);
    EXPECT_EQ(wrong_case->providers.asr.at("b"), CredsAsrEntry{});
}

TEST(CredsRecord, ParseErrorNamesRecordAndPosition) {
    auto r = parse_creds_root("{\n  \"active\": 5\n}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("struct CredsActive"), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("line 2"), std::string::npos) << r.error().message();
    auto short_llm = parse_creds_root(R"({"providers":{"llm":{"x":["d"]}}})");
    ASSERT_FALSE(short_llm);
    EXPECT_NE(short_llm.error().message().find("struct CredsLlmEntry with 6 elements"), std::string::npos)
        << short_llm.error().message();
}

TEST(CredsRecord, PruneKeepsOnlyEntriesThatHoldSomething) {
    CredsRoot root;
    root.active.asr = "gone";
    root.providers.asr["empty"] = CredsAsrEntry{};
    root.providers.asr["blank"] = CredsAsrEntry{"", "", "", "", "", "", ""};
    root.providers.asr["kept"].vocabulary_id = "v";
    root.providers.asr["kept"].model = "";
    root.providers.llm["headers_only_empty"].extra_headers = HeaderMap{};
    root.providers.llm["temp_zero"].temperature = 0.0;
    root.providers.llm["name"].display_name = "n";
    root.providers.llm["name"].extra_headers = HeaderMap{};
    auto pruned = prune_empty_provider_entries(root);
    EXPECT_EQ(pruned.active.asr, "gone");
    EXPECT_EQ(pruned.providers.asr.size(), 1u);
    EXPECT_EQ(pruned.providers.asr.at("kept").model, "");  // present empty members stay
    EXPECT_EQ(pruned.providers.llm.size(), 2u);
    EXPECT_TRUE(pruned.providers.llm.contains("temp_zero"));
    EXPECT_EQ(encode_creds_root(pruned),
              R"({"version":1,"active":{"asr":"gone","llm":"ark"},"providers":{"asr":{"kept":{"model":"",)"
              R"("vocabularyId":"v"}},"llm":{"name":{"displayName":"n","extraHeaders":{}},)"
              R"("temp_zero":{"temperature":0.0}}}})");
}

TEST(CredsRecord, EncodesMembersEscapesAndFloats) {
    CredsRoot root = empty_creds_root();
    root.providers.asr["a"].api_key = "k";
    auto& llm = root.providers.llm["l"];
    llm.api_key = "q\"\\\b\t\n\f\r\x01/é中";
    llm.temperature = 1.0;
    llm.extra_headers = HeaderMap{{"X-B", "2"}};
    EXPECT_EQ(encode_creds_root(root),
              "{\"version\":0,\"active\":{\"asr\":\"volcengine\",\"llm\":\"ark\"},\"providers\":{\"asr\":{\"a\":"
              "{\"apiKey\":\"k\"}},\"llm\":{\"l\":{\"apiKey\":\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001/é中\","
              "\"temperature\":1.0,\"extraHeaders\":{\"X-B\":\"2\"}}}}}");

    for (double t : {0.7, 1e-7, 1.5e300, 0.1 + 0.2}) {
        llm.temperature = t;
        auto back = parse_creds_root(encode_creds_root(root));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->providers.llm.at("l").temperature, t);
        EXPECT_EQ(*back, root);
    }
    llm.temperature = std::numeric_limits<double>::infinity();
    auto back = parse_creds_root(encode_creds_root(root));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->providers.llm.at("l").temperature.has_value());
}

}  // namespace
}  // namespace qm::creds
