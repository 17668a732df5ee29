// The case library, memos and to-dos, and the voice action keywords.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "medical/action_keywords.hpp"
#include "medical/cases.hpp"
#include "medical/memos_todos.hpp"
#include "medical_fixture.hpp"

namespace qm::medical::testing {
namespace {

using CaseStoreTest = WorkspaceTest;

TEST_F(CaseStoreTest, LoadsSortedBySignedOrderAndSavesTheGoldenForm) {
    spit(shared_root() / "案例库" / "cases.json", R"([
      {"id":"a","title":"A","description":"d","imagePath":"/x/a.png","sortOrder":5,"createdAt":"t1"},
      {"id":"b","title":"B","description":"d","imagePath":"/x/b.png","enabled":false,"sortOrder":-1,"createdAt":"t2"},
      ["c","C","d","/x/c.png",true,5,"t3"]
    ])");
    auto cases = load_medical_cases(*ws);
    ASSERT_TRUE(cases) << cases.error();
    std::vector<std::pair<std::string, std::int64_t>> order;
    for (const auto& c : *cases) order.emplace_back(c.id, c.sort_order);
    EXPECT_EQ(order, (std::vector<std::pair<std::string, std::int64_t>>{{"b", 0}, {"a", 1}, {"c", 2}}));
    EXPECT_TRUE((*cases)[1].enabled);

    auto enabled = load_enabled_medical_cases(*ws);
    ASSERT_TRUE(enabled);
    ASSERT_EQ(enabled->size(), 2u);
    EXPECT_EQ((*enabled)[0].sort_order, 1);

    ASSERT_TRUE(save_medical_cases(*ws, *cases));
    EXPECT_EQ(slurp(shared_root() / "案例库" / "cases.json"), golden("cases.json"));
}

TEST_F(CaseStoreTest, BadRecordsFailTheWholeLoad) {
    struct Case {
        std::string file;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {R"([{"id":"a","title":"A","description":"d","imagePath":"p"}])", "missing field `createdAt`"},
        {R"([{"id":"a","title":"A","description":"d","imagePath":"p","enabled":"true","createdAt":"t"}])",
         "invalid type: string \"true\", expected a boolean"},
        {R"([{"id":"a","title":"A","description":"d","imagePath":"p","sortOrder":1.5,"createdAt":"t"}])",
         "invalid type: floating point `1.5`, expected i64"},
    };
    for (const auto& c : cases) {
        spit(shared_root() / "案例库" / "cases.json", c.file);
        auto loaded = load_medical_cases(*ws);
        ASSERT_FALSE(loaded) << c.file;
        EXPECT_TRUE(loaded.error().starts_with(c.error_start)) << loaded.error();
    }
}

TEST(CaseText, ValidationTexts) {
    const std::string hundred = [] { std::string s; for (int i = 0; i < 100; ++i) s += "字"; return s; }();
    struct Case {
        std::string title, description, result;
    };
    const std::vector<Case> cases = {
        {"  ", "", "请填写案例标题。"},
        {"标题", "\xE3\x80\x80", "请填写案例描述，方便按客户诉求准确匹配。"},
        {hundred + "字", "d", "案例标题最多 100 字，描述最多 1000 字。"},
        {" " + hundred + " ", " d ", "ok"},
    };
    for (const auto& c : cases) {
        auto v = validate_case_text(c.title, c.description);
        EXPECT_EQ(v ? std::string("ok") : v.error(), c.result) << c.title;
    }
    EXPECT_EQ(validate_case_text(" a ", " b ")->first, "a");
}

TEST_F(CaseStoreTest, ImagePathsResolveOnlyInsideTheImagesFolder) {
    ASSERT_TRUE(save_medical_cases(*ws, {}));
    const fs::path images = shared_root() / "案例库" / "images";
    spit(images / "ok.png", "x");
    spit(shared_root() / "案例库" / "images2" / "x.png", "x");
    spit(shared_root() / "账号" / "other" / "案例库" / "images" / "y.png", "y");
    fs::create_directories(images / "sub");
    fs::create_symlink(shared_root() / "案例库" / "images2" / "x.png", images / "link.png");
    const std::string unsafe = "案例图片路径不安全或文件不存在，请重新上传。";
    struct Case {
        fs::path path;
        std::string result;
    };
    const std::vector<Case> cases = {
        {images / "ok.png", "ok"},
        {images / ".." / "images" / "ok.png", "ok"},
        {shared_root() / "案例库" / "images2" / "x.png", unsafe},
        {shared_root() / "账号" / "other" / "案例库" / "images" / "y.png", unsafe},
        {images, unsafe},
        {images / "sub", unsafe},
        {images / "link.png", unsafe},
    };
    for (const auto& c : cases) {
        auto r = resolve_case_image_path(*ws, c.path.string());
        EXPECT_EQ(r ? std::string("ok") : r.error(), c.result) << c.path;
    }
    auto gone = resolve_case_image_path(*ws, (images / "gone.png").string());
    EXPECT_EQ(gone.error(), "案例图片不可用：No such file or directory (os error 2)");
}

using MemoTodoTest = WorkspaceTest;

TEST_F(MemoTodoTest, TodosAndMemosComeInTheirOrderAndTheGoldenForm) {
    spit(workspace_dir() / "每日待办.json", R"([
      {"id":"1","title":"a","dueDate":"2025-03-01","sourceText":"s","completed":false,"createdAt":"t1","updatedAt":"t1"},
      {"id":"2","title":"b","sourceText":"s","completed":true,"createdAt":"t2","updatedAt":"t2"},
      {"id":"3","title":"c","dueDate":"2025-02-28","dueLabel":"明天","lastNotifiedDate":null,"sourceText":"s","completed":false,"createdAt":"t3","updatedAt":"t3"},
      {"id":"4","title":"d","dueDate":"2025-03-01","lastNotifiedDate":"2025-03-01","sourceText":"s","completed":false,"createdAt":"t4","updatedAt":"t4"},
      {"id":"5","title":"e","dueDate":"","sourceText":"s","completed":false,"createdAt":"t5","updatedAt":"t5"}
    ])");
    auto todos = load_medical_todos(*ws);
    ASSERT_TRUE(todos) << todos.error();
    std::string ids;
    for (const auto& t : *todos) ids += t.id;
    EXPECT_EQ(ids, "53412");
    ASSERT_TRUE(save_medical_todos(*ws, *todos));
    EXPECT_EQ(slurp(workspace_dir() / "每日待办.json"), golden("todos.json"));

    spit(workspace_dir() / "备忘录.json", R"([
      {"id":"1","content":"a","sourceText":"s","createdAt":"2026-01-01T00:00:00+00:00","updatedAt":"x"},
      {"id":"2","content":"b","sourceText":"s","createdAt":"2026-01-02T00:00:00+00:00","updatedAt":"x"},
      {"id":"3","content":"c","sourceText":"s","createdAt":"2026-01-01T00:00:00+00:00","updatedAt":"x"}
    ])");
    auto memos = load_medical_memos(*ws);
    ASSERT_TRUE(memos);
    ids.clear();
    for (const auto& m : *memos) ids += m.id;
    EXPECT_EQ(ids, "213");
}

TEST_F(MemoTodoTest, AddsNormaliseTextStampAndAppend) {
    clock->set_now(Clock::SystemTime(std::chrono::seconds(1'741'426'887)) + std::chrono::nanoseconds(123'456'700));
    auto memo = add_medical_memo(*ws, "\xEF\xBB\xBF  客户怕疼 \n\n  下次用麻药 ", "原话");
    ASSERT_TRUE(memo) << memo.error();
    EXPECT_EQ(memo->content, "客户怕疼\n下次用麻药");
    EXPECT_EQ(memo->source_text, "原话");
    EXPECT_EQ(memo->created_at, "2025-03-08T09:41:27.123456700+00:00");
    EXPECT_EQ(memo->created_at, memo->updated_at);
    EXPECT_EQ(memo->id.size(), 36u);
    EXPECT_EQ(add_medical_memo(*ws, " \n ", "s")->content, "空备忘");

    auto todo = add_medical_todo(*ws, "", std::nullopt, "下周", "s");
    ASSERT_TRUE(todo);
    EXPECT_EQ(todo->title, "未命名提醒");
    EXPECT_FALSE(todo->due_date);
    EXPECT_EQ(todo->due_label, "下周");
    EXPECT_FALSE(todo->completed);

    spit(workspace_dir() / "备忘录.json", "{not json");
    auto failed = add_medical_memo(*ws, "x", "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(slurp(workspace_dir() / "备忘录.json"), "{not json");
}

using KeywordTest = WorkspaceTest;

MedicalActionKeyword saved(std::string id, std::string action, std::vector<std::string> keywords, bool enabled) {
    return {std::move(id), std::move(action), "n", "d", std::move(keywords), enabled};
}

TEST(ActionKeywordMerge, OnlyEnabledAndPhrasesComeFromTheSavedList) {
    struct Case {
        std::string name;
        std::vector<MedicalActionKeyword> saved;
        std::vector<bool> enabled;
        std::vector<std::string> memo_first_two;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {true, true, true, true}, {"帮我记录", "帮我记一下"}},
        {"memo off, default phrases",
         {saved("memo", "memo", {}, false)},
         {true, false, true, true},
         {"帮我记录", "帮我记一下"}},
        {"one blank phrase replaces", {saved("memo", "memo", {" "}, true)}, {true, true, true, true}, {" "}},
        {"reminder id with memo action switches both",
         {saved("reminder", "memo", {}, false)},
         {false, false, true, true},
         {"帮我记录", "帮我记一下"}},
        {"unknown entries dropped",
         {saved("x", "y", {"z"}, false)},
         {true, true, true, true},
         {"帮我记录", "帮我记一下"}},
        {"first of two counts",
         {saved("a", "memo", {"一"}, true), saved("b", "memo", {"二"}, false)},
         {true, true, true, true},
         {"一"}},
    };
    for (const auto& c : cases) {
        auto merged = merge_action_keywords(c.saved);
        ASSERT_EQ(merged.size(), 4u) << c.name;
        std::vector<bool> enabled;
        for (const auto& k : merged) enabled.push_back(k.enabled);
        EXPECT_EQ(enabled, c.enabled) << c.name;
        std::vector<std::string> first(
            merged[1].keywords.begin(),
            merged[1].keywords.begin() + std::min<std::size_t>(2, merged[1].keywords.size()));
        EXPECT_EQ(first, c.memo_first_two) << c.name;
        EXPECT_EQ(merged[1].name, "记录备忘") << c.name;
    }
}

TEST_F(KeywordTest, FirstLoadWritesTheBuiltInsAndLaterLoadsWriteOnlyOnChange) {
    auto first = load_action_keywords(*ws);
    ASSERT_TRUE(first) << first.error();
    const fs::path file = workspace_dir() / "行为关键词.json";
    EXPECT_EQ(slurp(file), golden("action_keywords.json"));
    struct stat before {};
    ::stat(file.c_str(), &before);
    ASSERT_TRUE(load_action_keywords(*ws));
    struct stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);  // an unchanged list is not written again

    spit(file, R"([{"id":"memo","action":"memo","name":"改过","description":"x","keywords":[],"enabled":false},
                   {"id":"extra","action":"extra","name":"x","description":"x","keywords":[],"enabled":true}])");
    auto merged = load_action_keywords(*ws);
    ASSERT_TRUE(merged);
    EXPECT_FALSE((*merged)[1].enabled);
    EXPECT_EQ((*merged)[1].name, "记录备忘");
    EXPECT_EQ(slurp(file).find("extra"), std::string::npos);
}

TEST_F(KeywordTest, AFailedWriteBackStillReturnsTheUsersChoices) {
    const fs::path file = workspace_dir() / "行为关键词.json";
    spit(file, R"([{"id":"memo","action":"memo","name":"x","description":"x","keywords":["记下"],"enabled":false}])");
    spit(workspace_dir() / "行为关键词.json.bak" / "block", "x");  // the rotation cannot happen
    auto list = load_action_keywords(*ws);
    ASSERT_TRUE(list) << list.error();
    EXPECT_FALSE((*list)[1].enabled);
    EXPECT_EQ((*list)[1].keywords, std::vector<std::string>{"记下"});
}

TEST_F(KeywordTest, AnIncompleteEntryFailsTheLoad) {
    spit(workspace_dir() / "行为关键词.json",
         R"([{"id":"memo","action":"memo","name":"x","description":"x","keywords":[]}])");
    auto list = load_action_keywords(*ws);
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().starts_with("missing field `enabled`")) << list.error();
}

}  // namespace
}  // namespace qm::medical::testing
