#include "persistence/vocab_presets/vocab_presets.hpp"

#include <gtest/gtest.h>

#include "logging/logger.hpp"
#include "support/temp_dir.hpp"

namespace qm::vocab {
namespace {
using testsupport::read_text;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_text;

class PresetsTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv appdata{"APPDATA", dir.path().string()};
    std::filesystem::path file = dir.path() / "Quillmate" / "vocab-presets.json";
};

TEST_F(PresetsTest, NoFileListsEmptyStoreCreatesFolderButNoFile) {
    auto listed = list_vocab_presets();
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, VocabPresetStore{});
    EXPECT_EQ(serialize_vocab_preset_store(*listed), R"({"custom":[],"overrides":[],"disabledBuiltinPresetIds":[]})");
    EXPECT_TRUE(std::filesystem::is_directory(file.parent_path()));
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(PresetsTest, ReadingRulesOverFiles) {
    struct Case {
        std::string content;
        bool ok;
        std::string compact;  // expected listing when ok
    };
    const std::string empty = R"({"custom":[],"overrides":[],"disabledBuiltinPresetIds":[]})";
    for (const Case& c : std::vector<Case>{
             {"", true, empty},
             {R"({"custom":[{"id":"a","name":"n","phrases":["x"],"extra":1}]})", true,
              R"({"custom":[{"id":"a","name":"n","phrases":["x"]}],"overrides":[],"disabledBuiltinPresetIds":[]})"},
             {R"({"other":{"deep":[null]},"disabledBuiltinPresetIds":["b1","b1"]})", true,
              R"({"custom":[],"overrides":[],"disabledBuiltinPresetIds":["b1","b1"]})"},
             {R"([[["i","n",["p"]]],[],["d"]])", true,
              R"({"custom":[{"id":"i","name":"n","phrases":["p"]}],"overrides":[],"disabledBuiltinPresetIds":["d"]})"},
             {"[]", true, empty},
             {"  \n ", false, ""},
             {R"({"custom":[{"id":"a","name":"n"}]})", false, ""},
             {R"({"custom":[{"id":"a","name":"n","phrases":null}]})", false, ""},
             {R"({"custom":null})", false, ""},
             {R"({"custom":[],"custom":[]})", false, ""},
             {R"({"disabledBuiltinPresetIds":[1]})", false, ""},
             {R"([[],[],[],[]])", false, ""},
             {R"({"custom":[["i","n"]]})", false, ""},
             {"\xEF\xBB\xBF{}", false, ""},
             {"{} x", false, ""},
             // An unknown member nested 100,000 levels deep makes the file unreadable, not the program crash.
             {R"({"other":)" + std::string(100000, '[') + std::string(100000, ']') + "}", false, ""},
             {"{\"custom\":[{\"id\":\"\xff\",\"name\":\"n\",\"phrases\":[]}]}", false, ""},
         }) {
        write_text(file, c.content);
        auto listed = list_vocab_presets();
        ASSERT_EQ(listed.has_value(), c.ok) << c.content;
        if (c.ok) {
            EXPECT_EQ(serialize_vocab_preset_store(*listed), c.compact);
        } else {
            EXPECT_EQ(listed.error().message(), "decode failed: " + file.string());
            EXPECT_EQ(read_text(file), c.content) << "listing never writes";
        }
    }
}

TEST_F(PresetsTest, SaveWritesExactLayoutAndListsItBack) {
    VocabPresetStore store;
    store.custom = {{"x", "", {"热玛吉", "热玛吉"}}, {"x", "同名", {}}};
    store.disabled_builtin_preset_ids = {"builtin-a"};
    ASSERT_TRUE(save_vocab_presets(store).has_value());
    EXPECT_EQ(read_text(file),
              "{\n  \"custom\": [\n    {\n      \"id\": \"x\",\n      \"name\": \"\",\n      \"phrases\": [\n"
              "        \"热玛吉\",\n        \"热玛吉\"\n      ]\n    },\n    {\n      \"id\": \"x\",\n"
              "      \"name\": \"同名\",\n      \"phrases\": []\n    }\n  ],\n  \"overrides\": [],\n"
              "  \"disabledBuiltinPresetIds\": [\n    \"builtin-a\"\n  ]\n}");
    EXPECT_EQ(*list_vocab_presets(), store);

    ASSERT_TRUE(save_vocab_presets(*vocab_preset_store_from_value(nlohmann::ordered_json::object())).has_value());
    EXPECT_EQ(read_text(file), "{\n  \"custom\": [],\n  \"overrides\": [],\n  \"disabledBuiltinPresetIds\": []\n}");
}

TEST_F(PresetsTest, ArgumentValueRulesAndUnknownKeysDroppedOnSave) {
    write_text(file, R"({"custom":[],"legacy":true})");
    auto arg = vocab_preset_store_from_value(nlohmann::ordered_json::parse(R"({"overrides":[["o","名",["a"]]],"x":1})"));
    ASSERT_TRUE(arg.has_value());
    ASSERT_TRUE(save_vocab_presets(*arg).has_value());
    EXPECT_EQ(read_text(file).find("legacy"), std::string::npos);
    EXPECT_FALSE(vocab_preset_store_from_value(nlohmann::ordered_json::parse(R"({"custom":{}})")).has_value());
    EXPECT_FALSE(vocab_preset_store_from_value(nlohmann::ordered_json::parse("5")).has_value());
}

TEST_F(PresetsTest, SaveKeepsAnUnreadableFileAside) {
    write_text(file, "{\"custom\": [broken");
    log::Capture capture;
    ASSERT_TRUE(save_vocab_presets(VocabPresetStore{}).has_value());
    EXPECT_EQ(*list_vocab_presets(), VocabPresetStore{});
    bool kept = false;
    for (auto& p : std::filesystem::directory_iterator(file.parent_path())) {
        if (p.path().filename().string().starts_with("vocab-presets.json.bad-")) {
            kept = true;
            EXPECT_EQ(read_text(p.path()), "{\"custom\": [broken");
        }
    }
    EXPECT_TRUE(kept);
    EXPECT_TRUE(capture.contains("[vocab] kept unreadable"));
}

TEST(PresetsNoFolder, BothOperationsFail) {
    ScopedEnv appdata("APPDATA", std::nullopt);
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(list_vocab_presets().error().message(), "APPDATA not set");
    EXPECT_EQ(save_vocab_presets({}).error().message(), "APPDATA not set");
}

}  // namespace
}  // namespace qm::vocab
