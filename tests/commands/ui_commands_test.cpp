// The commands the page interface owns: hot words, the presets, the remote model info.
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
    const std::regex entry(
        R"(\{"id":"[0-9a-f-]{36}","phrase":"玻尿酸","note":null,"enabled":true,"hits":0,"createdAt":"[^"]+"\})");
    EXPECT_TRUE(std::regex_match(first.text, entry)) << first.text;
    auto second = call("add_vocab", {{"phrase", ""}, {"note", "空"}});
    ASSERT_TRUE(second.ok);
    EXPECT_NE(second.text.find(R"("phrase":"","note":"空")"), std::string::npos);

    auto listed = call("list_vocab", nlohmann::json::object());
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listed.text, "[" + second.text + "," + first.text + "]");  // newest first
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
