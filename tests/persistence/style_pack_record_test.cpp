#include <gtest/gtest.h>

#include "persistence/preferences/default_style_prompts.hpp"
#include "persistence/style_packs/builtin_style_packs.hpp"
#include "persistence/style_packs/style_pack.hpp"

namespace qm::stylepacks {
namespace {
using Json = nlohmann::ordered_json;

Result<StylePack> from_text(const std::string& text) {
    auto list = read_style_pack_list("[" + text + "]");
    if (!list) return fail(list.error());
    return (*list)[0];
}

TEST(StylePackRecord, EmptyObjectIsTheDefaultRecordAndWritesAllKeys) {
    auto pack = read_style_pack_from_value(Json::object());
    ASSERT_TRUE(pack.has_value());
    EXPECT_EQ(*pack, StylePack{});
    EXPECT_EQ(pack->version, "1.0.0");
    EXPECT_EQ(pack->kind, StylePackKind::Imported);
    EXPECT_EQ(pack->base_mode, PolishMode::Light);
    EXPECT_EQ(serialize_style_pack(*pack),
              R"({"id":"","name":"","description":"","author":null,"version":"1.0.0","kind":"imported",)"
              R"("baseMode":"light","prompt":"","examples":[],"tags":[],"iconPath":null,"createdAt":null,)"
              R"("updatedAt":null,"enabled":true,"active":false,"recommendedModel":null,)"
              R"("compatibleAppVersion":null,"originPackId":null,"originAuthorLogin":null})");
}

TEST(StylePackRecord, ReadingRules) {
    struct Case {
        const char* json;
        const char* error_fragment;  // nullptr: reads
    };
    for (Case c :
         {Case{R"({"id":"p","name":"n","baseMode":"formal","prompt":"x"})", nullptr},
          Case{R"({"author":null})", nullptr}, Case{R"({"name":null})", "invalid type: null, expected a string"},
          Case{R"({"enabled":null})", "expected a boolean"}, Case{R"({"tags":null})", "expected a sequence"},
          Case{R"({"tags":[1]})", "expected a string"},
          Case{R"({"kind":"Builtin"})", "unknown variant `Builtin`, expected `builtin` or `imported`"},
          Case{R"({"kind":"imported "})", "unknown variant"},
          Case{R"({"baseMode":"Light"})",
               "unknown variant `Light`, expected one of `raw`, `light`, `structured`, `formal`"},
          Case{R"({"examples":[5]})", "expected struct StylePackExample"},
          Case{R"({"examples":{}})", "expected a sequence"}, Case{R"("pack")", "expected struct StylePack"},
          Case{R"({"base_mode":"raw","BaseMode":"raw","icon_path":"x","other":{"a":[1,{"b":null}]}})", nullptr}}) {
        auto pack = from_text(c.json);
        if (!c.error_fragment) {
            EXPECT_TRUE(pack.has_value()) << c.json << ": " << pack.error().full_text();
            continue;
        }
        ASSERT_FALSE(pack.has_value()) << c.json;
        EXPECT_NE(pack.error().full_text().find(c.error_fragment), std::string::npos) << pack.error().full_text();
    }
    auto named = from_text(R"({"id":"p","name":"n","baseMode":"formal","prompt":"x"})");
    EXPECT_TRUE(named->enabled);
    EXPECT_EQ(named->kind, StylePackKind::Imported);
    EXPECT_EQ(from_text(R"({"base_mode":"raw"})")->base_mode, PolishMode::Light) << "other spellings are skipped";
}

TEST(StylePackRecord, TextAndValueReadersDifferOnRepeatsAndEnumTypes) {
    EXPECT_FALSE(read_style_pack_list(R"([{"name":"a","name":"b"}])").has_value());
    auto value = read_style_pack_from_value(Json::parse(R"({"name":"a","name":"b"})"));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->name, "b");
    auto bad_kind = read_style_pack_from_value(Json::parse(R"({"kind":3})"));
    ASSERT_FALSE(bad_kind.has_value());
    EXPECT_NE(bad_kind.error().message().find("expected string or map"), std::string::npos);
    EXPECT_EQ(read_style_pack_from_value(Json::parse(R"({"baseMode":{"raw":null}})"))->base_mode, PolishMode::Raw);
    auto positional = read_style_pack_from_value(Json::parse(R"(["id1","名字"])"));
    ASSERT_TRUE(positional.has_value());
    EXPECT_EQ(positional->id, "id1");
    EXPECT_EQ(positional->name, "名字");
    EXPECT_EQ(positional->version, "1.0.0");
}

TEST(StylePackRecord, ExamplesAndTextsRoundTrip) {
    auto example = read_style_pack_examples(R"([{"input":"only"}])");
    ASSERT_TRUE(example.has_value());
    EXPECT_EQ((*example)[0], (StylePackExample{std::nullopt, "only", ""}));

    StylePack pack;
    pack.id = "x";
    pack.name = "医美\"话术\"";
    pack.prompt = "第一行\n第二行\t\x01";
    pack.examples = {{"t", "in", "out"}};
    pack.tags = {"a"};
    pack.active = true;
    pack.created_at = "";
    std::string compact = serialize_style_pack(pack);
    EXPECT_NE(compact.find(R"("prompt":"第一行\n第二行\t\u0001")"), std::string::npos);
    EXPECT_EQ(*read_style_pack_from_value(Json::parse(compact)), pack);
    EXPECT_EQ(*write_style_pack_examples_pretty(pack.examples),
              "[\n  {\n    \"title\": \"t\",\n    \"input\": \"in\",\n    \"output\": \"out\"\n  }\n]");
    EXPECT_EQ(serialize_style_packs({pack, pack}), "[" + compact + "," + compact + "]");
}

TEST(BuiltinStylePacks, DefinitionsFollowTheModes) {
    auto defaults = prefs::default_style_system_prompts();
    for (PolishMode mode : {PolishMode::Raw, PolishMode::Light, PolishMode::Structured, PolishMode::Formal}) {
        StylePack pack = builtin_style_pack(mode);
        EXPECT_EQ(pack, builtin_style_pack(mode));
        EXPECT_EQ(pack.id, builtin_pack_id(mode));
        EXPECT_TRUE(pack.id.starts_with("builtin."));
        EXPECT_EQ(builtin_pack_mode(pack.id), mode);
        EXPECT_EQ(pack.kind, StylePackKind::Builtin);
        EXPECT_EQ(pack.author, "Tarnwick");
        EXPECT_EQ(pack.compatible_app_version, "1.0.54");
        EXPECT_EQ(pack.prompt, defaults[mode]);
        EXPECT_NE(pack.prompt.find("\n{{HOTWORDS}}\n"), std::string::npos);
        std::size_t expected_examples = mode == PolishMode::Raw ? 1 : 3;
        std::size_t expected_tags = mode == PolishMode::Raw ? 2 : 3;
        EXPECT_EQ(pack.examples.size(), expected_examples);
        EXPECT_EQ(pack.tags.size(), expected_tags);
    }
    EXPECT_EQ(builtin_style_pack(PolishMode::Light).name, "医美咨询轻润色");
    EXPECT_EQ(builtin_pack_mode("builtin.other"), std::nullopt);
    const std::string light = builtin_style_pack(PolishMode::Light).prompt;
    EXPECT_TRUE(builtin_style_pack(PolishMode::Structured).prompt.starts_with(light + "\n\n# 当前模式：帮我生成"));
    EXPECT_TRUE(builtin_style_pack(PolishMode::Formal).prompt.starts_with(light + "\n\n# 当前回复风格：专业医生助理"));
}

}  // namespace
}  // namespace qm::stylepacks
