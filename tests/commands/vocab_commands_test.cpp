// The hot-word dictionary's page commands (with the page interface's list and add) over the Coordinator's real
// dictionary store (dictionary.json in the test's private data folder).
#include <gmock/gmock.h>

#include <fstream>

#include "commands/ui_commands.hpp"
#include "commands/vocab_commands.hpp"
#include "commands_fixture.hpp"

namespace qm::commands::testing {
namespace {

class VocabCommandsTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        start(services());
        add_ui_commands(table);
        add_vocab_commands(table);
    }
    std::filesystem::path file() const { return coord->dictionary->path(); }
    nlohmann::json on_disk() const {
        std::ifstream in(file());
        return nlohmann::json::parse(in);
    }
    std::string bytes() const {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(VocabCommandsTest, AddListDisableAndRemoveAPhraseAsTheFileSays) {
    auto listed = call("list_vocab", nlohmann::json::object());
    ASSERT_TRUE(listed.ok) << listed;
    auto seeded = nlohmann::json::parse(listed.text);
    ASSERT_TRUE(seeded.is_array());

    auto added = call("add_vocab", {{"phrase", " 玻尿酸 "}});
    ASSERT_TRUE(added.ok) << added;
    auto entry = nlohmann::json::parse(added.text);
    // The compact command-result form, keys in their order.
    EXPECT_THAT(added.text, ::testing::StartsWith("{\"id\":\""));
    EXPECT_THAT(
        added.text,
        ::testing::HasSubstr("\",\"phrase\":\" 玻尿酸 \",\"note\":null,\"enabled\":true,\"hits\":0,\"createdAt\":\""));
    EXPECT_EQ(entry["phrase"], " 玻尿酸 ");  // stored as passed, not trimmed
    EXPECT_TRUE(entry["note"].is_null());
    EXPECT_EQ(entry["enabled"], true);
    EXPECT_EQ(entry["hits"], 0);
    auto disk = on_disk();
    ASSERT_EQ(disk.size(), seeded.size() + 1);
    EXPECT_EQ(disk[0]["id"], entry["id"]);
    EXPECT_EQ(disk[0]["createdAt"], entry["createdAt"]);

    auto with_note = call("add_vocab", {{"phrase", "热玛吉"}, {"note", "项目"}});
    EXPECT_EQ(nlohmann::json::parse(with_note.text)["note"], "项目");
    auto list = nlohmann::json::parse(call("list_vocab", nlohmann::json::object()).text);
    EXPECT_EQ(list[0]["phrase"], "热玛吉");  // newest first
    EXPECT_EQ(list[1]["phrase"], " 玻尿酸 ");

    std::string id = entry["id"];
    EXPECT_EQ(call("set_vocab_enabled", {{"id", id}, {"enabled", false}}), ok("null"));
    EXPECT_EQ(on_disk()[1]["enabled"], false);
    EXPECT_EQ(call("remove_vocab", {{"id", id}}), ok("null"));
    for (const auto& e : on_disk()) EXPECT_NE(e["id"], id);
}

TEST_F(VocabCommandsTest, UnknownIdsAndBadArgumentsLeaveTheFileAsItWas) {
    ASSERT_TRUE(call("add_vocab", {{"phrase", "水光针"}}).ok);
    const std::string before = bytes();
    EXPECT_EQ(call("set_vocab_enabled", {{"id", "nope"}, {"enabled", true}}),
              rejected("dictionary entry nope not found"));
    EXPECT_EQ(call("remove_vocab", {{"id", "nope"}}), ok("null"));
    EXPECT_EQ(call("add_vocab", {{"note", "x"}}),
              rejected("invalid args `phrase` for command `add_vocab`: command add_vocab missing required key phrase"));
    EXPECT_EQ(call("add_vocab", {{"phrase", 5}}),
              rejected("invalid args `phrase` for command `add_vocab`: invalid type: integer `5`, expected a string"));
    EXPECT_EQ(call("set_vocab_enabled", {{"id", "x"}, {"enabled", "yes"}}),
              rejected("invalid args `enabled` for command `set_vocab_enabled`: invalid type: string \"yes\", "
                       "expected a boolean"));
    EXPECT_EQ(bytes(), before);
}

TEST_F(VocabCommandsTest, AnUnreadableDictionaryRejectsEveryCallAndIsNotOverwritten) {
    {
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out << "{ not a list";
    }
    auto added = call("add_vocab", {{"phrase", "线雕"}});
    EXPECT_FALSE(added.ok);
    EXPECT_THAT(added.text, ::testing::StartsWith("decode failed: "));
    EXPECT_FALSE(call("list_vocab", nlohmann::json::object()).ok);
    EXPECT_EQ(bytes(), "{ not a list");
}

}  // namespace
}  // namespace qm::commands::testing
