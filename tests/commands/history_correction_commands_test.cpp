// The history and correction-rule commands through the dispatcher.
#include <gtest/gtest.h>

#include <regex>

#include "commands/commands_fixture.hpp"
#include "commands/history_commands.hpp"
#include "commands/correction_rule_commands.hpp"
#include "core/uuid.hpp"
#include "persistence/history/history_store.hpp"
#include "support/temp_dir.hpp"

namespace qm::commands::testing {
namespace {
using testsupport::read_text;
using testsupport::write_text;

class HistoryCorrectionCommandsTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        start(services());
        add_history_commands(table, [this](std::string_view id) -> Result<std::filesystem::path> {
            std::filesystem::create_directories(recordings);
            return recordings / (std::string(id) + ".wav");
        });
        add_correction_rule_commands(table);
    }
    history::DictationSession entry(const std::string& id, const std::string& text) {
        history::DictationSession e;
        e.id = id;
        e.created_at = "2026-12-17T00:00:00+00:00";
        e.raw_transcript = text;
        e.final_text = text;
        e.insert_status = history::InsertStatus::Inserted;
        return e;
    }
    std::filesystem::path history_file() const { return coord->history->path(); }
    std::filesystem::file_time_type touched(const std::filesystem::path& file) {
        auto old = std::filesystem::last_write_time(file) - std::chrono::hours(1);
        std::filesystem::last_write_time(file, old);
        return old;
    }
};

TEST_F(HistoryCorrectionCommandsTest, HistoryListDeleteClear) {
    std::filesystem::remove(history_file());
    EXPECT_EQ(call("list_history", nlohmann::json::object()), ok("[]"));
    ASSERT_TRUE(history::append_history_entry(*coord->history, entry("a", "一"), 0, std::nullopt).has_value());
    ASSERT_TRUE(history::append_history_entry(*coord->history, entry("b", "二"), 0, std::nullopt).has_value());
    auto listed = call("list_history", nlohmann::json::object());
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listed.text, "[" + history::serialize_dictation_session(entry("b", "二")) + "," +
                               history::serialize_dictation_session(entry("a", "一")) + "]");
    EXPECT_EQ(listed.text.substr(0, 60), R"([{"id":"b","createdAt":"2026-12-17T00:00:00+00:00","rawTrans)");

    // An unknown id writes nothing.
    const auto stamp = touched(history_file());
    EXPECT_EQ(call("delete_history_entry", {{"id", "zzz"}}), ok("null"));
    EXPECT_EQ(std::filesystem::last_write_time(history_file()), stamp);
    EXPECT_EQ(call("delete_history_entry", {{"id", "b"}}), ok("null"));
    EXPECT_EQ(nlohmann::json::parse(call("list_history", nlohmann::json::object()).text).size(), 1u);
    EXPECT_EQ(
        call("delete_history_entry", {{"id", 7}}),
        rejected("invalid args `id` for command `delete_history_entry`: invalid type: integer `7`, expected a string"));

    // A file that no longer decodes: listing fails with the store's text, clearing still works.
    write_text(history_file(), "[{\"id\":1}]");
    EXPECT_EQ(call("list_history", nlohmann::json::object()), rejected("decode failed: " + history_file().string()));
    EXPECT_EQ(call("clear_history", nlohmann::json::object()), ok("null"));
    EXPECT_EQ(read_text(history_file()), "[]");
}

TEST_F(HistoryCorrectionCommandsTest, ReadAudioRecording) {
    const std::string id = "0A1B2C3D-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    struct Case {
        std::string session_id;
        std::string refused;
    } cases[] = {
        {"0A1B2C3D-4e5f-4a6b-8c7d9e0f1a2b3c4d-", "invalid session id"},  // "-" missing at 23
        {"0A1B2C3D-4e5f-4a6b-8c7d-9e0f1a2b3c4", "invalid session id"},   // 35 bytes
        {"../../../../etc/passwd-aaaa-aaaaaaaa", "invalid session id"},
        {id, "recording not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session_id);
        EXPECT_EQ(call("read_audio_recording", {{"sessionId", c.session_id}}), rejected(c.refused));
    }
    std::filesystem::create_directories(recordings);
    write_text(recordings / (id + ".wav"), std::string("RI\0\xff\x0a", 5));
    EXPECT_EQ(call("read_audio_recording", {{"sessionId", id}}), ok("[82,73,0,255,10]"));
}

TEST_F(HistoryCorrectionCommandsTest, CorrectionRules) {
    EXPECT_EQ(call("list_correction_rules", nlohmann::json::object()), ok("[]"));
    struct Case {
        std::string pattern;
        std::string replacement;
        std::string refused;  // empty: added
    } cases[] = {
        {"   ", "x", "correction rule pattern is empty"},
        {"{num}", "x", "unsupported correction rule syntax"},
        {"第{num}{num}", "x", "unsupported correction rule syntax"},
        {"玻尿", "玻尿酸{num}", "unsupported correction rule syntax"},
        {" 第{num}次 ", " 第{num}回 ", ""},
        {"\u3000水光\u3000", "水光针", ""},
    };
    std::vector<std::string> added;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        auto answer = call("add_correction_rule", {{"pattern", c.pattern}, {"replacement", c.replacement}});
        if (!c.refused.empty()) {
            EXPECT_EQ(answer, rejected(c.refused));
            continue;
        }
        ASSERT_TRUE(answer.ok) << answer.text;
        added.insert(added.begin(), answer.text);
    }
    const std::regex rule(
        R"(\{"id":"[0-9a-f-]{36}","pattern":"水光","replacement":"水光针","enabled":true,"createdAt":"[^"]+"\})");
    EXPECT_TRUE(std::regex_match(added[0], rule)) << added[0];
    EXPECT_NE(added[1].find(R"("pattern":"第{num}次","replacement":"第{num}回")"), std::string::npos);
    EXPECT_EQ(call("list_correction_rules", nlohmann::json::object()), ok("[" + added[0] + "," + added[1] + "]"));

    const std::string id = nlohmann::json::parse(added[1])["id"];
    EXPECT_EQ(call("set_correction_rule_enabled", {{"id", id}, {"enabled", false}}), ok("null"));
    EXPECT_NE(call("list_correction_rules", nlohmann::json::object()).text.find(R"("enabled":false)"),
              std::string::npos);
    EXPECT_EQ(call("set_correction_rule_enabled", {{"id", "x"}, {"enabled", true}}),
              rejected("correction rule x not found"));
    EXPECT_EQ(
        call("set_correction_rule_enabled", {{"id", id}, {"enabled", "false"}}),
        rejected("invalid args `enabled` for command `set_correction_rule_enabled`: invalid type: string \"false\", "
                 "expected a boolean"));
    EXPECT_EQ(
        call("add_correction_rule", {{"pattern", "a"}}),
        rejected("invalid args `replacement` for command `add_correction_rule`: command add_correction_rule missing "
                 "required key replacement"));
    const auto file = coord->correction_rules->path();
    const auto stamp = touched(file);
    EXPECT_EQ(call("remove_correction_rule", {{"id", "x"}}), ok("null"));
    EXPECT_EQ(std::filesystem::last_write_time(file), stamp);
    EXPECT_EQ(call("remove_correction_rule", {{"id", id}}), ok("null"));
    EXPECT_EQ(call("list_correction_rules", nlohmann::json::object()), ok("[" + added[0] + "]"));
    write_text(file, "{");
    EXPECT_EQ(call("list_correction_rules", nlohmann::json::object()), rejected("decode failed: " + file.string()));
}

}  // namespace
}  // namespace qm::commands::testing
