// The workspace's store files stay byte for byte what the program has always written: files written by the
// stores as they were (kept under fixtures/) read back into the records below, and writing those records gives
// the same bytes. QM_WRITE_STORE_FIXTURES=1 writes the fixtures anew instead (only ever from a known-good build).
#include <gtest/gtest.h>

#include <cstdlib>

#include "medical/action_keywords.hpp"
#include "medical/cases.hpp"
#include "medical/face_advice.hpp"
#include "medical/memos_todos.hpp"
#include "medical_fixture.hpp"

namespace qm::medical::testing {
namespace {

const fs::path kFixtures = fs::path(QM_MEDICAL_SOURCE_DIR) / "fixtures";

bool writing_fixtures() { return std::getenv("QM_WRITE_STORE_FIXTURES") != nullptr; }

// Texts that need every kind of escape, and some that need none.
const std::string kAwkward = "引号\"反斜杠\\ 换行\n制表\t控制\x01 末尾空格 ";

class StoreFixtureTest : public WorkspaceTest {
protected:
    // Either keeps the file the store wrote as the fixture, or checks it against the fixture.
    void settle(const fs::path& written, const std::string& fixture) {
        ASSERT_TRUE(fs::exists(written)) << written;
        if (writing_fixtures()) {
            fs::copy_file(written, kFixtures / fixture, fs::copy_options::overwrite_existing);
            return;
        }
        EXPECT_EQ(slurp(written), slurp(kFixtures / fixture)) << fixture;
    }
    // Puts the fixture where the store reads it.
    void place(const std::string& fixture, const fs::path& target) {
        fs::create_directories(target.parent_path());
        fs::copy_file(kFixtures / fixture, target, fs::copy_options::overwrite_existing);
    }
};

TEST_F(StoreFixtureTest, MemosAndTodos) {
    const std::vector<MedicalMemoItem> memos = {
        {"m2", kAwkward, "帮我记录" + kAwkward, "2026-03-02T08:00:00.5+00:00", "2026-03-02T09:00:00+00:00"},
        {"m1", "", "", "2026-03-01T08:00:00+00:00", "2026-03-01T08:00:00+00:00"},
    };
    MedicalTodoItem dated{"t1", "复诊回访", "2026-03-05", "周四", "2026-03-04", "提醒我周四复诊回访", false,
                          "2026-03-01T08:00:00+00:00", "2026-03-01T08:00:00+00:00"};
    MedicalTodoItem undated{"t2", kAwkward, std::nullopt, std::nullopt, std::nullopt, "", true,
                            "2026-03-01T07:00:00.123456789+00:00", "2026-03-02T07:00:00+00:00"};
    const std::vector<MedicalTodoItem> todos = {dated, undated};
    const fs::path memo_file = workspace_dir() / "备忘录.json";
    const fs::path todo_file = workspace_dir() / "每日待办.json";
    if (!writing_fixtures()) {
        place("memos.json", memo_file);
        place("todos.json", todo_file);
        EXPECT_EQ(load_medical_memos(*ws).value(), memos);
        EXPECT_EQ(load_medical_todos(*ws).value(), todos);
    }
    ASSERT_TRUE(save_medical_memos(*ws, memos));
    ASSERT_TRUE(save_medical_todos(*ws, todos));
    settle(memo_file, "memos.json");
    settle(todo_file, "todos.json");
}

TEST_F(StoreFixtureTest, CasesKeywordsAndFaceProjects) {
    const std::vector<MedicalCaseItem> cases = {
        {"c1", "下颌缘提升", kAwkward, "/库/案例库/图片/c1.jpg", true, -3, "2026-03-01T08:00:00+00:00"},
        {"c2", "", "", "", false, 9'007'199'254'740'993, ""},
    };
    // The loaders put the lists in their order (and check the projects): what they give from the fixture is what
    // they give from the file written now.
    const fs::path case_file = *case_library_file_path(*ws);
    std::optional<std::vector<MedicalCaseItem>> cases_read;
    if (!writing_fixtures()) {
        place("cases.json", case_file);
        cases_read = load_medical_cases(*ws).value();
    }
    ASSERT_TRUE(save_medical_cases(*ws, cases));
    settle(case_file, "cases.json");
    if (cases_read) EXPECT_EQ(load_medical_cases(*ws).value(), *cases_read);

    const std::vector<MedicalActionKeyword> keywords = {
        {"k1", "memo", "记录", kAwkward, {"帮我记录", "记一下", ""}, true},
        {"k2", "todo", "提醒", "", {}, false},
    };
    const fs::path keyword_file = workspace_dir() / "行为关键词.json";
    ASSERT_TRUE(save_action_keywords(keyword_file, keywords));
    settle(keyword_file, "action_keywords.json");

    const std::vector<MedicalFaceProject> projects = {
        {face_project_id("水光针"), "水光针", true, 0},
        {face_project_id(kAwkward), kAwkward, false, 18'446'744'073'709'551'615u},
    };
    const fs::path project_file = workspace_dir() / "看脸建议推荐项目.json";
    std::optional<std::vector<MedicalFaceProject>> projects_read;
    if (!writing_fixtures()) {
        place("face_projects.json", project_file);
        projects_read = load_face_projects(*ws).value();
    }
    ASSERT_TRUE(save_face_projects(*ws, projects));
    settle(project_file, "face_projects.json");
    if (projects_read) EXPECT_EQ(load_face_projects(*ws).value(), *projects_read);
}

// Files the program did not write itself (keys in another order, unknown keys, members left to their defaults,
// other white space) read into the same records, and the next save writes the program's own form.
TEST_F(StoreFixtureTest, ForeignLayoutsReadAndAreWrittenInTheStoresForm) {
    const fs::path memo_file = workspace_dir() / "备忘录.json";
    spit(memo_file, "[ {\"updatedAt\":\"u\",\"x\":[1,{\"y\":null}],\"createdAt\":\"c\",\"sourceText\":\"s\",\r\n"
                    "   \"content\":\"\\u5185\\u5bb9\",\"id\":\"m\"} ]\n");
    auto memos = load_medical_memos(*ws);
    ASSERT_TRUE(memos) << memos.error();
    EXPECT_EQ(*memos, (std::vector<MedicalMemoItem>{{"m", "内容", "s", "c", "u"}}));
    ASSERT_TRUE(save_medical_memos(*ws, *memos));
    EXPECT_EQ(slurp(memo_file), "[\n  {\n    \"id\": \"m\",\n    \"content\": \"内容\",\n    \"sourceText\": \"s\",\n"
                                "    \"createdAt\": \"c\",\n    \"updatedAt\": \"u\"\n  }\n]");

    const fs::path case_file = *case_library_file_path(*ws);
    spit(case_file, R"([{"createdAt":"t","imagePath":"p","description":"d","title":"T","id":"c"}])");
    auto cases = load_medical_cases(*ws);
    ASSERT_TRUE(cases) << cases.error();
    EXPECT_EQ(*cases, (std::vector<MedicalCaseItem>{{"c", "T", "d", "p", true, 0, "t"}}));

    const fs::path todo_file = workspace_dir() / "每日待办.json";
    spit(todo_file, R"([{"id":"t","title":"x","sourceText":"","completed":false,"createdAt":"c","updatedAt":"u"}])");
    auto todos = load_medical_todos(*ws);
    ASSERT_TRUE(todos) << todos.error();
    ASSERT_EQ(todos->size(), 1u);
    EXPECT_EQ(todos->front().due_date, std::nullopt);
    ASSERT_TRUE(save_medical_todos(*ws, *todos));
    // An absent due date is written as null; an absent last-notified date is left out.
    EXPECT_NE(slurp(todo_file).find("\"dueDate\": null"), std::string::npos);
    EXPECT_EQ(slurp(todo_file).find("lastNotifiedDate"), std::string::npos);
}

}  // namespace
}  // namespace qm::medical::testing
