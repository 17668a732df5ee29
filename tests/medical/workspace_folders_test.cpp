// The knowledge root per account with its one-time copy, and the industry-pack folders.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "medical/cases.hpp"
#include "medical/industry_packs.hpp"
#include "medical_fixture.hpp"

namespace qm::medical::testing {
namespace {

using KnowledgeRootTest = WorkspaceTest;

TEST(SafeAccountId, KeepsLettersDigitsHyphenAndUnderscore) {
    EXPECT_EQ(safe_account_id("  ab/c.D_e-1 "), "abcD_e-1");
    EXPECT_EQ(safe_account_id("张三"), "");
    EXPECT_EQ(safe_account_id(std::string(150, 'x')), std::string(100, 'x'));
}

TEST_F(KnowledgeRootTest, NoSessionMeansTheSharedFolderAndCreatesNothing) {
    auto root = ws->knowledge_root_dir();
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, shared_root());
    EXPECT_FALSE(fs::exists(app_dir()));
    account = "张三";
    EXPECT_EQ(*ws->knowledge_root_dir(), shared_root());
}

TEST_F(KnowledgeRootTest, FirstAccountReceivesACopyWithWorkingCaseImagesSecondStartsEmpty) {
    // The shared library holds one case whose picture lies in the shared images folder.
    fs::path old_image = shared_root() / "案例库" / "images" / "c1.png";
    spit(old_image, "png bytes");
    MedicalCaseItem c{"c1", "t", "d", old_image.string(), true, 0, "2026-01-01T00:00:00+00:00"};
    ASSERT_TRUE(save_medical_cases(*ws, {c}));
    spit(shared_root() / "账号" / "someone" / "x.txt", "not copied");

    account = " alice ";
    auto root = ws->knowledge_root_dir();
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, shared_root() / "账号" / "alice");
    EXPECT_EQ(slurp(shared_root() / "旧资料迁移账号.txt"), "alice");
    EXPECT_FALSE(fs::exists(*root / "账号"));
    EXPECT_TRUE(fs::exists(old_image));  // the shared folder keeps its content

    // The copied case's picture resolves inside the account's own images folder.
    auto cases = load_medical_cases(*ws);
    ASSERT_TRUE(cases) << cases.error();
    ASSERT_EQ(cases->size(), 1u);
    auto image = resolve_case_image_path(*ws, (*cases)[0].image_path);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(*image, fs::canonical(*root / "案例库" / "images" / "c1.png"));

    account = "bob";
    auto second = ws->knowledge_root_dir();
    ASSERT_TRUE(second);
    EXPECT_TRUE(names_in(*second).empty());
}

TEST_F(KnowledgeRootTest, CaseSavedDuringTheFirstSignInCopyIsKept) {
    // A shared library big enough that the copy takes a while, with the case library among many folders.
    for (int f = 0; f < 8; ++f)
        for (int i = 0; i < 40; ++i)
            spit(shared_root() / ("资料" + std::to_string(f)) / (std::to_string(i) + ".txt"), std::string(2048, 'x'));
    MedicalCaseItem shared_case{"shared", "t", "d", (shared_root() / "案例库" / "images" / "s.png").string(), true, 0,
                                "2026-01-01T00:00:00+00:00"};
    ASSERT_TRUE(save_medical_cases(*ws, {shared_case}));

    int lost = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        fs::remove(shared_root() / "旧资料迁移账号.txt");
        account = "user" + std::to_string(attempt);
        const fs::path account_dir = shared_root() / "账号" / *account;
        std::atomic<bool> signed_in{false};
        std::thread sign_in([&] {
            EXPECT_TRUE(ws->knowledge_root_dir());
            signed_in = true;
        });
        // Another caller saves a case as soon as the account's folder can be seen (and gives up, failing the test,
        // when the sign-in ended without it).
        std::thread saver([&] {
            while (!fs::exists(account_dir) && !signed_in) std::this_thread::yield();
            ASSERT_TRUE(fs::exists(account_dir)) << "the sign-in made no folder for the account";
            std::lock_guard lock(ws->file_lock(account_dir / "案例库" / "cases.json"));
            auto cases = load_medical_cases(*ws);
            ASSERT_TRUE(cases) << cases.error();
            cases->push_back({"mine", "t", "d", "", true, 1, "2026-01-02T00:00:00+00:00"});
            ASSERT_TRUE(save_medical_cases(*ws, *cases));
        });
        sign_in.join();
        saver.join();
        auto cases = load_medical_cases(*ws);
        ASSERT_TRUE(cases) << cases.error();
        std::vector<std::string> ids;
        for (const auto& c : *cases) ids.push_back(c.id);
        if (ids != std::vector<std::string>{"shared", "mine"}) ++lost;
    }
    EXPECT_EQ(lost, 0);
}

TEST_F(KnowledgeRootTest, AnExistingAccountFolderIsUsedAsItIs) {
    fs::create_directories(shared_root() / "账号" / "carol");
    spit(shared_root() / "资料.txt", "x");
    account = "carol";
    EXPECT_EQ(*ws->knowledge_root_dir(), shared_root() / "账号" / "carol");
    EXPECT_TRUE(names_in(shared_root() / "账号" / "carol").empty());
    EXPECT_FALSE(fs::exists(shared_root() / "旧资料迁移账号.txt"));
}

using IndustryPackTest = WorkspaceTest;

TEST_F(IndustryPackTest, PreparingTheMedicalPackWritesItsFoldersAndFilesOnce) {
    auto folder = prepare_industry_pack_folder(*ws, false);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, shared_root());
    EXPECT_EQ(names_in(*folder),
              (std::vector<std::string>{"01_标准价目表", "02_医生项目门店说明", "03_看脸建议模板", "04_热词术语",
                                        "05_标准回复话术", "06_客户IP档案与口播稿模板", "07_小红书笔记模板",
                                        "08_行业回复SOP", "使用说明.txt"}));
    EXPECT_EQ(slurp(*folder / "04_热词术语" / "医美热词示例.txt").substr(0, 10), "热玛吉\n");
    EXPECT_EQ(slurp(*folder / "02_医生项目门店说明" / "主推项目.txt"), "");
    EXPECT_TRUE(slurp(*folder / "使用说明.txt").ends_with("不要只靠模板话术。\n"));
    // The user's edit survives the next preparation; a deleted starter comes back.
    spit(*folder / "03_看脸建议模板" / "看脸模板_弱销售.txt", "我的版本");
    fs::remove(*folder / "01_标准价目表" / "标准价目表模板.csv");
    ASSERT_TRUE(prepare_industry_pack_folder(*ws, false));
    EXPECT_EQ(slurp(*folder / "03_看脸建议模板" / "看脸模板_弱销售.txt"), "我的版本");
    EXPECT_TRUE(fs::exists(*folder / "01_标准价目表" / "标准价目表模板.csv"));
    EXPECT_FALSE(fs::exists(*folder / "行业包_新媒体IP"));
}

TEST_F(IndustryPackTest, NewMediaPackLivesInItsSubfolderWithSectionStarters) {
    auto folder = prepare_industry_pack_folder(*ws, true);
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, shared_root() / "行业包_新媒体IP");
    EXPECT_EQ(slurp(*folder / "02_品牌产品课程门店说明" / "主推产品课程服务.txt"),
              "主推项：\n1. 名称：\n   适合人群：\n   推荐理由：\n   成交动作：私信 / 到店 / 预约 / 下单 / 领取资料\n");
    EXPECT_NE(slurp(*folder / "07_小红书探店笔记模板" / "小红书素人笔记模板.txt"),
              slurp(shared_root() / "07_小红书笔记模板" / "小红书素人笔记模板.txt"));
}

TEST_F(IndustryPackTest, ActivePackFileIsReadLeniently) {
    struct Case {
        std::optional<std::string> file;
        bool new_media;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false},
        {R"({"activePackId": "  new_media_ip  "})", true},
        {R"({"activePackId": "NEW_MEDIA_IP"})", false},
        {R"({"other": 1, "activePackId": "new_media_ip"})", true},
        {R"({})", false},
        {"", false},
        {"{broken", false},
    };
    for (const auto& c : cases) {
        fs::remove(shared_root() / "当前行业包.json");
        if (c.file) spit(shared_root() / "当前行业包.json", *c.file);
        EXPECT_EQ(load_active_industry_pack(*ws), c.new_media) << c.file.value_or("<none>");
    }
    fs::remove(shared_root() / "当前行业包.json");
    spit(shared_root() / "当前行业包.json.bak", R"({"activePackId": "new_media_ip"})");
    EXPECT_TRUE(load_active_industry_pack(*ws));
    EXPECT_TRUE(fs::exists(shared_root() / "当前行业包.json"));
}

TEST_F(IndustryPackTest, SavedActivePackMatchesTheGoldenFile) {
    ASSERT_TRUE(save_active_industry_pack(*ws, true));
    EXPECT_EQ(slurp(shared_root() / "当前行业包.json"), golden("active_pack.json"));
    EXPECT_EQ(names_in(shared_root()), std::vector<std::string>{"当前行业包.json"});
}

}  // namespace
}  // namespace qm::medical::testing

namespace qm::medical::testing {
namespace {

TEST(WindowsFileNames, UserGivenNamesFollowWindowsRules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a?b.txt", "a_b.txt"}, {"价格*表.csv", "价格_表.csv"}, {"CON.txt", "_CON.txt"}, {"lpt1", "_lpt1"},
        {"com10.txt", "com10.txt"}, {"name. .", "name"}, {"x<y>:\"|.md", "x_y____.md"},
    };
    for (const auto& [given, safe] : cases) EXPECT_EQ(windows_safe_file_name(given), safe) << given;
}

}  // namespace
}  // namespace qm::medical::testing
