// The commands the page interface owns: hot words, the Foundry settings, the presets, the remote model info.
#include <gtest/gtest.h>

#include <regex>

#include "commands/commands_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qm::commands::testing {
namespace {

class UiCommandsTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        start(services());
    }
};

TEST_F(UiCommandsTest, VocabularyAddAndList) {
    const std::filesystem::path file = dir.path() / "roaming" / "Quillmate" / "dictionary.json";
    std::filesystem::remove(file);
    EXPECT_EQ(call("list_vocab", nlohmann::json::object()), ok("[]"));

    EXPECT_EQ(call("add_vocab", nlohmann::json::object()),
              rejected("invalid args `phrase` for command `add_vocab`: command add_vocab missing required key phrase"));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(call("add_vocab", {{"phrase", 5}}).ok);

    auto first = call("add_vocab", {{"phrase", "玻尿酸"}});
    ASSERT_TRUE(first.ok) << first.text;
    const std::regex entry(R"(\{"id":"[0-9a-f-]{36}","phrase":"玻尿酸","note":null,"enabled":true,"hits":0,"createdAt":"[^"]+"\})");
    EXPECT_TRUE(std::regex_match(first.text, entry)) << first.text;
    auto second = call("add_vocab", {{"phrase", ""}, {"note", "空"}});
    ASSERT_TRUE(second.ok);
    EXPECT_NE(second.text.find(R"("phrase":"","note":"空")"), std::string::npos);

    auto listed = call("list_vocab", nlohmann::json::object());
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listed.text, "[" + second.text + "," + first.text + "]");  // newest first
}

TEST_F(UiCommandsTest, FoundrySettingsAreCheckedAndSavedOnlyWhenChanged) {
    struct Case {
        const char* command;
        const char* key;
        const char* value;
        bool accepted;
        const char* stored;
    } cases[] = {
        {"foundry_local_asr_set_language_hint", "languageHint", " en ", true, "en"},
        {"foundry_local_asr_set_language_hint", "languageHint", "EN", false, "en"},
        {"foundry_local_asr_set_language_hint", "languageHint", "eng", false, "en"},
        {"foundry_local_asr_set_language_hint", "languageHint", "zh-CN", false, "en"},
        {"foundry_local_asr_set_language_hint", "languageHint", "e1", false, "en"},
        {"foundry_local_asr_set_language_hint", "languageHint", "  ", true, ""},
        {"foundry_local_asr_set_runtime_source", "source", " nuget ", true, "nuget"},
        {"foundry_local_asr_set_runtime_source", "source", "NuGet", true, "auto"},
        {"foundry_local_asr_set_runtime_source", "source", "ort-nightly", true, "ort-nightly"},
        {"foundry_local_asr_set_runtime_source", "source", "", true, "auto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.value);
        auto answer = call(c.command, {{c.key, c.value}});
        if (c.accepted) {
            EXPECT_EQ(answer, ok("null"));
        } else {
            EXPECT_EQ(answer, rejected("language hint must be empty or ISO 639-1 lowercase code"));
        }
        const auto p = coord->preferences_snapshot();
        const std::string& stored = std::string(c.key) == "languageHint" ? p.foundryLocalAsrLanguageHint
                                                                          : p.foundryLocalRuntimeSource;
        EXPECT_EQ(stored, c.stored);
    }
    // The stored value again writes no file.
    const auto file = coord->preferences->path();
    const auto before = std::filesystem::last_write_time(file);
    std::filesystem::last_write_time(file, before - std::chrono::hours(1));
    EXPECT_EQ(call("foundry_local_asr_set_runtime_source", {{"source", "auto"}}), ok("null"));
    EXPECT_EQ(std::filesystem::last_write_time(file), before - std::chrono::hours(1));
}

TEST_F(UiCommandsTest, VocabularyPresetsRoundTrip) {
    EXPECT_EQ(call("list_vocab_presets", nlohmann::json::object()),
              ok(R"({"custom":[],"overrides":[],"disabledBuiltinPresetIds":[]})"));
    EXPECT_FALSE(call("save_vocab_presets", {{"store", "nope"}}).ok);
    nlohmann::json store = {{"custom", nlohmann::json::array()},
                            {"overrides", nlohmann::json::array()},
                            {"disabledBuiltinPresetIds", {"medical"}}};
    EXPECT_EQ(call("save_vocab_presets", {{"store", store}}), ok("null"));
    EXPECT_EQ(call("list_vocab_presets", nlohmann::json::object()),
              ok(R"({"custom":[],"overrides":[],"disabledBuiltinPresetIds":["medical"]})"));
}

}  // namespace
}  // namespace qm::commands::testing
