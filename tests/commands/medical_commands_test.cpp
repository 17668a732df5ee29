// The medical workspace's commands, called through the real page bridge in the order a page would call them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <fstream>
#include <functional>

#include "support/bridge_client.hpp"
#include "support/eventually.hpp"
#include "support/running_app.hpp"
#include "commands/medical_commands.hpp"
#include "core/clock.hpp"
#include "framework/runtime.hpp"
#include "medical/knowledge_sync.hpp"
#include "medical/medical_cases.hpp"
#include "medical/workspace.hpp"
#include "platform/shell_open.hpp"
#include "support/temp_dir.hpp"

namespace qm::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void spit(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// One call and what its answer must satisfy: `error` for a rejection, else `check` on the result.
struct Step {
    std::string command;
    json args;
    std::string error;
    std::function<void(const json&)> check = {};
};

class MedicalCommandsTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    std::shared_ptr<platform::RecordingShellOpener> opener = std::make_shared<platform::RecordingShellOpener>();
    std::optional<std::string> account;
    CommandTable table;
    std::unique_ptr<testsupport::RunningApp> running;
    std::unique_ptr<testsupport::BridgeClient> main;

    void SetUp() override {
        add_medical_commands(table);
        medical::WorkspaceServices options;
        fs::path base = app_dir();
        options.app_data_dir = [base]() -> medical::Result<fs::path> { return base; };
        options.account_id = [this] { return account; };
        options.clock = std::make_shared<ManualClock>();
        options.opener = opener;
        auto ws = std::make_shared<medical::Workspace>(std::move(options));
        running = std::make_unique<testsupport::RunningApp>(testsupport::test_app_config(), [&](framework::Builder& b) {
            b.invoke_handler(table.invoke_handler());
            b.manage(ws);
        });
        const std::string origin = running->handle().bridge_origin();
        const auto port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
        main = testsupport::BridgeClient::connect(port,
                                                  testsupport::token_of(running->handle().get_window("main")->url()));
        ASSERT_TRUE(main);
    }
    void TearDown() override {
        main.reset();
        running.reset();
    }
    fs::path app_dir() const { return tmp.path() / "com.tarnwick.quillmate"; }
    fs::path root() const { return app_dir() / "学习知识库"; }

    json run(const std::vector<Step>& steps) {
        json last;
        for (const auto& s : steps) {
            auto answer = main->call(s.command, s.args);
            if (!answer) {
                ADD_FAILURE() << s.command << ": no answer";
                continue;
            }
            if (!s.error.empty()) {
                EXPECT_EQ((*answer)["ok"], false) << s.command << " " << s.args.dump();
                EXPECT_EQ((*answer)["error"], s.error) << s.command << " " << s.args.dump();
                continue;
            }
            EXPECT_EQ((*answer)["ok"], true) << s.command << " " << s.args.dump() << " " << answer->dump();
            last = (*answer)["result"];
            if (s.check) s.check(last);
        }
        return last;
    }
    fs::path make_image(const std::string& args, const std::string& name) {
        fs::path out = tmp.path() / "pictures" / name;
        fs::create_directories(out.parent_path());
        std::string cmd = "convert " + args + " '" + out.string() + "' 2>/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return out;
    }
};

std::string fmt_memo(int writer, int i) { return "备忘 " + std::to_string(writer) + "-" + std::to_string(i); }

std::function<void(const json&)> ids(std::vector<std::string> expected, std::string key = "id") {
    return [expected, key](const json& list) {
        std::vector<std::string> got;
        for (const auto& item : list) got.push_back(item[key]);
        EXPECT_EQ(got, expected);
    };
}

TEST_F(MedicalCommandsTest, CaseLibrary) {
    auto png = make_image("-size 40x30 xc:red", "Photo.PNG");
    auto jpeg_named_png = make_image("-size 40x30 xc:blue", "b.jpg");
    fs::rename(jpeg_named_png, tmp.path() / "pictures" / "really_jpeg.png");
    spit(tmp.path() / "pictures" / "notes.gif", "GIF89a");
    spit(tmp.path() / "pictures" / "fake.jpg", "not an image");
    // A header claiming 8001 x 5000.
    auto big = make_image("-size 8001x5000 xc:gray -colorspace Gray -depth 8", "big.png");
    const std::string pictures = (tmp.path() / "pictures").string();

    run({
        {"medical_cases_list", json::object(), "", [](const json& r) { EXPECT_EQ(r, json::array()); }},
        {"medical_case_create", {{"path", pictures}, {"title", ""}, {"description", ""}}, "请选择一个案例图片。"},
        {"medical_case_create",
         {{"path", pictures + "/missing.png"}, {"title", "t"}, {"description", "d"}},
         "无法读取案例图片：No such file or directory (os error 2)"},
        {"medical_case_create",
         {{"path", pictures + "/notes.gif"}, {"title", "t"}, {"description", "d"}},
         "案例图片仅支持 PNG、JPG、JPEG 和 WebP。"},
        {"medical_case_create",
         {{"path", pictures + "/fake.jpg"}, {"title", "t"}, {"description", "d"}},
         "案例图片格式损坏或无法识别：The image format could not be determined"},
        {"medical_case_create",
         {{"path", big.string()}, {"title", "t"}, {"description", "d"}},
         "案例图片像素过大，请缩小到 4000 万像素以内。"},
        {"medical_case_create", {{"path", png.string()}, {"title", " "}, {"description", "d"}}, "请填写案例标题。"},
        {"medical_case_create",
         {{"path", png.string()}},
         "invalid args `title` for command `medical_case_create`: command medical_case_create missing required key title"},
        {"medical_case_create",
         {{"path", png.string()}, {"title", " 第一 "}, {"description", "怕疼\n想自然"}},
         "",
         [&](const json& r) {
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0]["title"], "第一");
             EXPECT_EQ(r[0]["enabled"], true);
             EXPECT_EQ(r[0]["sortOrder"], 0);
             EXPECT_EQ(r[0]["createdAt"], "2026-01-01T00:00:00+00:00");
             std::string path = r[0]["imagePath"];
             EXPECT_EQ(path, (root() / "案例库" / "images" / (std::string(r[0]["id"]) + ".png")).string());
             EXPECT_TRUE(fs::exists(path));
         }},
        {"medical_case_create",
         {{"path", pictures + "/really_jpeg.png"}, {"title", "二"}, {"description", "d"}},
         "",
         [](const json& r) { EXPECT_TRUE(std::string(r[1]["imagePath"]).ends_with(".png")); }},
    });
    auto list = run({{"medical_cases_list", json::object(), ""}});
    const std::string first = list[0]["id"], second = list[1]["id"];
    const fs::path second_image = std::string(list[1]["imagePath"]);
    run({
        {"medical_case_move", {{"id", second}, {"direction", -1}}, "", ids({second, first})},
        {"medical_case_move", {{"id", second}, {"direction", -1}}, "", ids({second, first})},
        {"medical_case_move", {{"id", "nope"}, {"direction", 1}}, "案例不存在，请刷新后重试。"},
        {"medical_case_set_enabled", {{"id", first}, {"enabled", false}}, "",
         [](const json& r) { EXPECT_EQ(r[1]["enabled"], false); }},
        {"medical_case_update", {{"id", first}, {"title", "新标题"}, {"description", " 新描述 "}}, "",
         [](const json& r) { EXPECT_EQ(r[1]["description"], "新描述"); }},
        {"medical_case_update", {{"id", "nope"}, {"title", "t"}, {"description", "d"}}, "案例不存在，请刷新后重试。"},
        {"medical_case_delete", {{"id", second}}, "", ids({first})},
    });
    EXPECT_FALSE(fs::exists(second_image));

    // The Coordinator's view of the same library (the case picker and the image paste use it).
    medical::WorkspaceMedicalCases coordinator_view;
    auto cases = coordinator_view.load_medical_cases(running->handle());
    ASSERT_TRUE(cases) << cases.error();
    ASSERT_EQ(cases->size(), 1u);
    EXPECT_FALSE((*cases)[0].enabled);
    auto image = coordinator_view.resolve_case_image_path(running->handle(), (*cases)[0].image_path);
    ASSERT_TRUE(image) << image.error();
    EXPECT_TRUE(fs::is_regular_file(*image));
}

TEST_F(MedicalCommandsTest, MemosTodosAndKeywords) {
    const fs::path work = app_dir() / "工作后台";
    spit(work / "每日待办.json",
         R"([{"id":"a","title":"回访","sourceText":"s","completed":false,"createdAt":"t","updatedAt":"t"},
                                  {"id":"a","title":"重复","dueDate":"2026-01-02","sourceText":"s","completed":false,"createdAt":"t","updatedAt":"t"}])");
    run({
        {"medical_memo_delete", {{"id", "x"}}, "", [](const json& r) { EXPECT_EQ(r, json::array()); }},
        {"medical_todos_list", json::object(), "", ids({"a", "a"})},
        {"medical_todo_toggle",
         {{"id", "a"}, {"completed", true}},
         "",
         [](const json& r) {
             for (const auto& t : r) {
                 EXPECT_EQ(t["completed"], true);
                 EXPECT_EQ(t["updatedAt"], "2026-01-01T00:00:00+00:00");
             }
             EXPECT_EQ(r[1]["dueDate"], nullptr);
             EXPECT_FALSE(r[1].contains("lastNotifiedDate"));
         }},
        {"medical_todo_toggle",
         {{"id", "a"}, {"completed", "yes"}},
         "invalid args `completed` for command `medical_todo_toggle`: invalid type: string \"yes\", expected a boolean"},
        {"medical_todo_delete", {{"id", "a"}}, "", [](const json& r) { EXPECT_EQ(r, json::array()); }},
        {"medical_action_keywords_save",
         {{"items",
           {{{"id", "x"},
             {"action", "memo"},
             {"name", "改名"},
             {"description", "d"},
             {"keywords", {" 记下 ", ""}},
             {"enabled", false}}}}},
         "",
         [](const json& r) {
             ASSERT_EQ(r.size(), 4u);
             EXPECT_EQ(r[1]["name"], "记录备忘");
             EXPECT_EQ(r[1]["keywords"], json({" 记下 ", ""}));
             EXPECT_EQ(r[1]["enabled"], false);
         }},
        {"medical_action_keywords_save",
         {{"items", {{{"id", "x"}}}}},
         "invalid args `items` for command `medical_action_keywords_save`: missing field `action`"},
        {"medical_action_keywords_load", json::object(), "", [](const json& r) { EXPECT_EQ(r[1]["enabled"], false); }},
    });
    EXPECT_TRUE(fs::exists(work / "备忘录.json"));  // a deletion writes the list back even when nothing matched

    // What the dictation session and the reminder task use, seen by the pages afterwards.
    medical::WorkspaceMedicalCases services;
    auto memo = services.add_medical_memo(running->handle(), " 客户怕疼 ", "帮我记录客户怕疼");
    ASSERT_TRUE(memo) << memo.error();
    auto todo = services.add_medical_todo(running->handle(), "通知张姐", "2026-06-07", "6 月 7 日", "提醒我 6 月 7 日通知张姐");
    ASSERT_TRUE(todo) << todo.error();
    auto marked = services.update_medical_todos(running->handle(), [](std::vector<medical::MedicalTodoItem>& list) {
        for (auto& t : list) t.last_notified_date = "2026-06-07";
        return true;
    });
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_FALSE(services.load_active_industry_pack(running->handle()));
    EXPECT_FALSE((*services.load_action_keywords(running->handle()))[1].enabled);
    run({
        {"medical_memos_list", json::object(), "", [](const json& r) { EXPECT_EQ(r[0]["content"], "客户怕疼"); }},
        {"medical_todos_list", json::object(), "",
         [](const json& r) { EXPECT_EQ(r[0]["lastNotifiedDate"], "2026-06-07"); }},
    });
}

// Pages, the dictation's intents and the reminder all at once: every save that reported success stays, no
// choice is reverted and no reader sees a store in the middle of a save.
TEST_F(MedicalCommandsTest, ManyWritersAndReadersLoseNothing) {
    const auto picture = make_image("-size 8x8 xc:green", "p.png");
    const std::string origin = running->handle().bridge_origin();
    const auto port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    const std::string token = testsupport::token_of(running->handle().get_window("main")->url());
    medical::WorkspaceMedicalCases services;
    std::atomic<bool> writing{true};
    std::atomic<int> errors{0};
    std::mutex seen_mutex;
    std::vector<std::string> seen;
    auto note = [&](std::string what) {
        ++errors;
        std::lock_guard lock(seen_mutex);
        if (seen.size() < 5) seen.push_back(std::move(what));
    };
    // Every store write waits its turn behind the others on a busy machine: the test is about what is kept, so a
    // page waits as long as it takes for each answer.
    constexpr int kAnswerMs = 60000;
    constexpr int kWriters = 4, kMemosEach = 150, kCases = 60, kPackChoices = 60;

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < kMemosEach; ++i) {
                auto memo = services.add_medical_memo(running->handle(), fmt_memo(w, i), "s");
                if (!memo) note("memo: " + memo.error());
                auto marked = services.update_medical_todos(running->handle(), [](auto&) { return true; });
                if (!marked) note("todos: " + marked.error());
            }
        });
    // Pages listing the stores as fast as the bridge answers.
    for (const char* command :
         {"medical_memos_list", "medical_cases_list", "medical_memos_list", "industry_packs_list"})
        threads.emplace_back([&, command] {
            auto page = testsupport::BridgeClient::connect(port, token);
            if (!page) return note("no connection");
            while (writing) {
                auto answer = page->call(command, json::object(), kAnswerMs);
                if (!answer || (*answer)["ok"] != true)
                    note(std::string(command) + ": " + (answer ? answer->dump() : ""));
            }
        });
    // The case picker and the dictation's content requests reading the case library and the active pack.
    threads.emplace_back([&] {
        while (writing) {
            if (auto cases = services.load_medical_cases(running->handle()); !cases) note("cases: " + cases.error());
            (void)services.load_active_industry_pack(running->handle());
        }
    });
    std::thread pages([&] {
        auto page = testsupport::BridgeClient::connect(port, token);
        if (!page) return note("no connection");
        for (int i = 0; i < std::max(kCases, kPackChoices); ++i) {
            if (i < kCases) {
                auto made = page->call(
                    "medical_case_create",
                    {{"path", picture.string()}, {"title", "t" + std::to_string(i)}, {"description", "d"}}, kAnswerMs);
                if (!made || (*made)["ok"] != true) note("create: " + (made ? made->dump() : ""));
            }
            const bool new_media = i % 2 == 0;
            page->call("industry_pack_set_active", {{"activePackId", new_media ? "new_media_ip" : "medical_ip"}},
                       kAnswerMs);
            if (services.load_active_industry_pack(running->handle()) != new_media) note("pack reverted");
        }
    });
    for (int w = 0; w < kWriters; ++w) threads[w].join();
    pages.join();
    writing = false;
    for (auto& t : threads)
        if (t.joinable()) t.join();

    EXPECT_EQ(errors.load(), 0) << (seen.empty() ? "" : seen.front());
    run({
        {"medical_memos_list", json::object(), "",
         [&](const json& r) { EXPECT_EQ(r.size(), std::size_t(kWriters * kMemosEach)); }},
        {"medical_cases_list", json::object(), "", [&](const json& r) { EXPECT_EQ(r.size(), std::size_t(kCases)); }},
    });
}

TEST_F(MedicalCommandsTest, FaceAdviceAndPacks) {
    run({
        {"medical_face_projects_save",
         {{"projects", json::array()}},
         "",
         [](const json& r) { EXPECT_EQ(r, json::array()); }},
        {"medical_face_projects_save",
         {{"projects",
           {{{"id", ""}, {"name", "热玛吉"}, {"sortOrder", 5}}, {{"id", "p2"}, {"name", "水光"}, {"sortOrder", 1}}}}},
         "",
         [](const json& r) {
             EXPECT_EQ(r[0]["id"], "p2");
             EXPECT_EQ(r[1]["id"], "project-2bc9e344161dc3b7");
             EXPECT_EQ(r[1]["enabled"], true);
         }},
        {"medical_face_projects_save",
         {{"projects", {{{"id", ""}, {"name", "a"}}, {{"id", ""}, {"name", " a"}}}}},
         "推荐项目“a”重复，请合并后保存。"},
        {"medical_face_projects_load", json::object(), "", ids({"p2", "project-2bc9e344161dc3b7"})},
        {"medical_face_templates_save",
         {{"templates", {{{"id", ""}, {"name", "价格?"}, {"body", "报价"}}}}},
         "",
         [](const json& r) {
             std::vector<std::string> names;
             for (const auto& t : r) names.push_back(t["name"]);
             EXPECT_EQ(names, (std::vector<std::string>{"弱销售", "中销售", "强销售", "价格"}));
         }},
        {"industry_packs_list", json::object(), "",
         [](const json& r) {
             EXPECT_EQ(r[0]["id"], "medical_ip");
             EXPECT_EQ(r[0]["active"], true);
             EXPECT_EQ(r[1]["active"], false);
             EXPECT_EQ(r[1]["name"], "新媒体IP包");
         }},
        {"industry_pack_set_active",
         {{"activePackId", " new_media_ip "}},
         "",
         [](const json& r) { EXPECT_EQ(r[1]["active"], true); }},
        {"medical_knowledge_prepare", json::object(), "",
         [&](const json& r) {
             EXPECT_EQ(r["root"], (root() / "行业包_新媒体IP").string());
             EXPECT_EQ(r["activePackName"], "新媒体IP包");
         }},
        {"medical_workspace_reveal", json::object(), "",
         [&](const json& r) { EXPECT_EQ(r["root"], (app_dir() / "工作后台").string()); }},
    });
    EXPECT_EQ(opener->calls().back().second, (app_dir() / "工作后台").string());
    EXPECT_FALSE(fs::exists(root() / "当前行业包.json.bak"));
}

TEST_F(MedicalCommandsTest, KnowledgeDocumentsAndImport) {
    std::string long_body(5001, 'a');
    auto pictures = tmp.path() / "material";
    spit(pictures / "Notes.MD", "# notes");
    spit(pictures / "a?b.txt", "odd name");
    spit(pictures / "doc.docx", "word");
    fs::create_directories(pictures / "folder.txt");
    run({
        {"medical_knowledge_documents_load", json::object(), "",
         [](const json& r) {
             EXPECT_EQ(r["syncStatus"], "local_only");
             EXPECT_TRUE(std::string(r["message"]).starts_with("当前未登录，资料保存在本机；"));
             EXPECT_EQ(r["documents"].size(), 10u);
             EXPECT_FALSE(r["documents"][0].contains("revision"));
         }},
        {"medical_knowledge_documents_save",
         {{"documents",
           {{{"id", "doctors"}, {"title", "x"}, {"description", "x"}, {"body", "张医生 "}, {"revision", 4}}}}},
         "",
         [](const json& r) {
             EXPECT_EQ(r["syncStatus"], "local_only");
             EXPECT_TRUE(std::string(r["message"]).starts_with("已保存到本机。"));
             EXPECT_EQ(r["documents"][6]["body"], "张医生");
             EXPECT_EQ(r["documents"][6]["title"], "医生资料");
             EXPECT_EQ(r["documents"][6]["revision"], 4);
         }},
        {"medical_knowledge_documents_save",
         {{"documents", {{{"id", "price_table"}, {"title", "x"}, {"description", "x"}, {"body", long_body}}}}},
         "项目价格表超过 5000 字限制（当前 5001 字），请精简后再保存。"},
        {"medical_knowledge_import_files",
         {{"paths",
           {(pictures / "folder.txt").string(), (pictures / "doc.docx").string(),
            (pictures / "missing.txt").string()}}},
         "没有可导入的文件。支持 TXT、Markdown、CSV、TSV 和 XLSX。"},
        {"medical_knowledge_import_files",
         {{"paths", {(pictures / "Notes.MD").string(), (pictures / "a?b.txt").string()}}},
         "",
         [](const json& r) {
             EXPECT_EQ(r["importedCount"], 2);
             EXPECT_EQ(r["importedNames"], json({"Notes.MD", "a_b.txt"}));
         }},
        {"medical_knowledge_import_files",
         {{"paths", {(pictures / "Notes.MD").string()}}},
         "",
         [](const json& r) {
             // The stem, a hyphen, the local time as %Y%m%d-%H%M%S and the lower-cased extension.
             std::string name = r["importedNames"][0];
             EXPECT_TRUE(name.starts_with("Notes-") && name.ends_with(".md") && name.size() == 24) << name;
         }},
    });
    EXPECT_TRUE(fs::exists(root() / "02_医生项目门店说明" / "用户导入资料" / "Notes.MD"));
}

// A signed-in account whose service answers the synchronisation.
class SyncedAccount : public medical::KnowledgeSyncAccount {
public:
    std::optional<std::string> check_session() override { return std::nullopt; }
    medical::Result<json> fetch_bootstrap() override { return json{{"account", {{"status", "active"}}}}; }
    TextStatus save_verified_account_state() override { return {}; }
    medical::Result<json> post_knowledge_sync(const nlohmann::ordered_json& body) override {
        if (body["mode"] == "push") return medical::failure("账号服务暂时连不上，请检查网络后再试。");
        return json::parse(R"({"documents":[{"sourceKey":"doctors","content":"线上医生","revision":9}]})");
    }
};

TEST_F(MedicalCommandsTest, KnowledgeDocumentsWithAnAccount) {
    running->handle().manage<medical::KnowledgeSyncAccount>(std::make_shared<SyncedAccount>());
    run({
        {"medical_knowledge_documents_load", json::object(), "",
         [](const json& r) {
             EXPECT_EQ(r["syncStatus"], "synced");
             EXPECT_EQ(r["message"], "已与账号线上知识库同步。");
             EXPECT_EQ(r["documents"][6]["body"], "线上医生");
             EXPECT_EQ(r["documents"][6]["revision"], 9);
         }},
        {"medical_knowledge_documents_save",
         {{"documents", {{{"id", "doctors"}, {"title", "x"}, {"description", "x"}, {"body", "本机"}}}}}, "",
         [](const json& r) {
             EXPECT_EQ(r["syncStatus"], "sync_failed");
             EXPECT_EQ(r["message"], "已保存到本机；云端同步暂时失败，网络恢复后可重新保存同步。");
             EXPECT_EQ(r["documents"][6]["body"], "本机");
         }},
    });
}

// An account whose service holds the answer to a pull until the test lets it go; pushes fail, so a save stays local.
class SlowPullAccount : public SyncedAccount {
public:
    std::mutex mutex;
    std::condition_variable changed;
    bool pulling = false, released = false;
    std::atomic<bool> signed_in{true};

    std::optional<std::string> check_session() override {
        if (!signed_in) return std::string(medical::kLoginRequiredMarker);
        return std::nullopt;
    }
    medical::Result<json> post_knowledge_sync(const nlohmann::ordered_json& body) override {
        if (body["mode"] == "push") return medical::failure("账号服务暂时连不上，请检查网络后再试。");
        std::unique_lock lock(mutex);
        pulling = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
        return json::parse(R"({"documents":[{"sourceKey":"doctors","content":"线上旧资料","revision":3}]})");
    }
};

// A save made while a load waits for the service's answer is not overwritten by that older answer.
TEST_F(MedicalCommandsTest, ASaveDuringALoadIsNotOverwrittenByItsAnswer) {
    auto account = std::make_shared<SlowPullAccount>();
    running->handle().manage<medical::KnowledgeSyncAccount>(account);
    const std::string origin = running->handle().bridge_origin();
    const auto port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    const std::string token = testsupport::token_of(running->handle().get_window("main")->url());
    std::atomic<bool> saved{false};
    std::thread loading, saving;
    // The held pull is let go and both pages end, also when an assertion below ends the test early.
    struct Release {
        SlowPullAccount& account;
        std::thread& loading;
        std::thread& saving;
        ~Release() {
            {
                std::lock_guard lock(account.mutex);
                account.released = true;
            }
            account.changed.notify_all();
            if (loading.joinable()) loading.join();
            if (saving.joinable()) saving.join();
        }
    } release{*account, loading, saving};

    framework::AsyncRuntime& runtime = framework::async_runtime();
    loading = std::thread([&] {
        auto page = testsupport::BridgeClient::connect(port, token);
        ASSERT_TRUE(page);
        page->call("medical_knowledge_documents_load");
    });
    {
        std::unique_lock lock(account->mutex);
        ASSERT_TRUE(account->changed.wait_for(lock, std::chrono::seconds(30), [&] { return account->pulling; }));
    }
    const std::size_t running_with_the_load = runtime.command_tasks_running();
    saving = std::thread([&] {
        auto page = testsupport::BridgeClient::connect(port, token);
        ASSERT_TRUE(page);
        page->call("medical_knowledge_documents_save",
                   {{"documents", {{{"id", "doctors"}, {"title", "x"}, {"description", "x"}, {"body", "本机新资料"}}}}});
        saved = true;
    });
    // The save runs in the program beside the waiting load (or is already answered) before the pull is let go.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return saved.load() || runtime.command_tasks_running() > running_with_the_load; },
        std::chrono::seconds(30)));
    {
        std::lock_guard lock(account->mutex);
        account->released = true;
    }
    account->changed.notify_all();
    loading.join();
    saving.join();

    account->signed_in = false;  // what is on disk now, without another exchange
    run({{"medical_knowledge_documents_load", json::object(), "",
          [](const json& r) { EXPECT_EQ(r["documents"][6]["body"], "本机新资料"); }}});
}

}  // namespace
}  // namespace qm::commands::testing
