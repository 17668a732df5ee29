// The store toolkit's read and write procedure of the files kept with a backup, seen through the memo store.
#include <gtest/gtest.h>

#include "medical/memos_todos.hpp"
#include "persistence/store_json/store_file.hpp"
#include "medical_fixture.hpp"

namespace qm::medical::testing {
namespace {

class StoreFileTest : public WorkspaceTest {
protected:
    fs::path memos() const { return workspace_dir() / "备忘录.json"; }
    fs::path backup() const { return workspace_dir() / "备忘录.json.bak"; }
};

constexpr std::string_view kOneMemo = R"([
  {
    "id": "m1",
    "content": "客户怕疼",
    "sourceText": "帮我记录客户怕疼",
    "createdAt": "2026-01-01T00:00:00+00:00",
    "updatedAt": "2026-01-01T00:00:00+00:00"
  }
])";

TEST_F(StoreFileTest, MissingFileWithBackupIsRestoredThenRead) {
    spit(backup(), kOneMemo);
    auto list = load_medical_memos(*ws);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].content, "客户怕疼");
    EXPECT_EQ(names_in(workspace_dir()), std::vector<std::string>{"备忘录.json"});
}

TEST_F(StoreFileTest, MissingOrBlankFileIsTheEmptyListAndCreatesNoFile) {
    auto none = load_medical_memos(*ws);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(names_in(workspace_dir()).empty());
    spit(memos(), " \n\r\n\t ");
    auto blank = load_medical_memos(*ws);
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->empty());
}

TEST_F(StoreFileTest, ReaderErrorsCarryTheirTextAndPosition) {
    struct Case {
        std::string file;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"([{"id":"a","content":"x","createdAt":"t","updatedAt":"t"}])",
         "missing field `sourceText` at line 1 column 57"},
        {R"([{"id":"a","id":"b"}])", "duplicate field `id` at line 1 column 15"},
        {R"([{"id":"a","content":null,"sourceText":"s","createdAt":"t","updatedAt":"t"}])",
         "invalid type: null, expected a string at line 1 column 25"},
        {"[] x", "trailing characters at line 1 column 4"},
        {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        spit(memos(), c.file);
        auto list = load_medical_memos(*ws);
        ASSERT_FALSE(list) << c.file;
        EXPECT_EQ(list.error(), c.error) << c.file;
    }
    spit(memos(), "[\"\xff\"]");
    EXPECT_EQ(load_medical_memos(*ws).error(), "stream did not contain valid UTF-8");
}

TEST_F(StoreFileTest, UnknownKeysAreSkippedAndGoneAfterTheNextSave) {
    spit(memos(),
         R"([{"extra":{"deep":[1,2]},"id":"a","content":"c","sourceText":"s","createdAt":"t","updatedAt":"t"}])");
    auto list = load_medical_memos(*ws);
    ASSERT_TRUE(list) << list.error();
    ASSERT_TRUE(save_medical_memos(*ws, *list));
    EXPECT_EQ(slurp(memos()).find("extra"), std::string::npos);
}

TEST_F(StoreFileTest, SavesLeaveOnlyTheStoreFileAndWriteTheExactForm) {
    ASSERT_TRUE(save_medical_memos(*ws, {}));
    EXPECT_EQ(slurp(memos()), "[]");
    ASSERT_TRUE(save_medical_memos(*ws, {{"m1", "客户怕疼", "帮我记录客户怕疼", "2026-01-01T00:00:00+00:00",
                                          "2026-01-01T00:00:00+00:00"}}));
    EXPECT_EQ(slurp(memos()), kOneMemo);
    EXPECT_EQ(names_in(workspace_dir()), std::vector<std::string>{"备忘录.json"});
}

TEST_F(StoreFileTest, AnUnreadableFileIsKeptAsideBeforeASaveReplacesIt) {
    // A hand-edited file the store cannot read must not become the backup that the save then deletes.
    spit(memos(), "[{\"id\": \"broken\"");
    ASSERT_TRUE(save_medical_memos(*ws, {}));
    auto names = names_in(workspace_dir());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "备忘录.json");
    EXPECT_TRUE(names[1].starts_with("备忘录.json.bad-")) << names[1];
    EXPECT_EQ(slurp(workspace_dir() / names[1]), "[{\"id\": \"broken\"");
    EXPECT_EQ(slurp(memos()), "[]");
}

TEST_F(StoreFileTest, ABackupLeftByAnInterruptedSaveSurvivesASaveWithoutALoad) {
    spit(backup(), kOneMemo);
    ASSERT_TRUE(save_medical_memos(*ws, {}));
    // The save put the backup back in place first and rotated it normally: nothing of it is lost silently, and
    // the new content wins.
    EXPECT_EQ(slurp(memos()), "[]");
    EXPECT_EQ(names_in(workspace_dir()), std::vector<std::string>{"备忘录.json"});
}

TEST_F(StoreFileTest, AFailedRenameKeepsThePreviousFile) {
    ASSERT_TRUE(save_medical_memos(*ws, {}));
    // A non-empty folder where the backup goes: the current file cannot become the backup.
    spit(backup() / "x", "x");
    auto saved = save_medical_memos(*ws, {{"m", "c", "s", "t", "t"}});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("创建资料备份失败：")) << saved.error();
    EXPECT_TRUE(saved.error().ends_with(")")) << saved.error();
    EXPECT_EQ(slurp(memos()), "[]");
    for (const auto& name : names_in(workspace_dir())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST(NormalizeMultilineText, CleansTypedAndDictatedText) {
    EXPECT_EQ(normalize_multiline_text("\xEF\xBB\xBF  a  \r\n\n b"), "a\nb");
    EXPECT_EQ(normalize_multiline_text(" \xEF\xBB\xBF\n\t\xE3\x80\x80 "), "");
    EXPECT_EQ(normalize_multiline_text("  a\n\n b "), "a\nb");
}

}  // namespace
}  // namespace qm::medical::testing
