// Face-advice projects and templates.
#include <gtest/gtest.h>

#include "medical/face_advice.hpp"
#include "medical/industry_packs.hpp"
#include "medical/knowledge_documents.hpp"
#include "medical_fixture.hpp"

namespace qm::medical::testing {
namespace {

// Reference values: SipHash-1-3 under a zero key, as CPython computes hash(bytes) with PYTHONHASHSEED=0.
TEST(TextIds, SipHashOfTheNameFollowedByFF) {
    EXPECT_EQ(face_project_id("热玛吉"), "project-2bc9e344161dc3b7");
    EXPECT_EQ(face_project_id("热玛吉 "), "project-e717b0009f9fe629");
    EXPECT_EQ(face_project_id(""), "project-30406ea523c53def");
    EXPECT_EQ(custom_template_id("/tmp/x\\看脸模板_a.txt", "a"), "custom-bd6649bb5302d6f4");
}

std::vector<MedicalFaceProject> projects(std::initializer_list<std::pair<const char*, std::uint64_t>> items) {
    std::vector<MedicalFaceProject> out;
    for (auto [name, order] : items) out.push_back({"", name, true, order});
    return out;
}

TEST(FaceProjectValidation, TextsAndOrder) {
    std::vector<MedicalFaceProject> many(101, MedicalFaceProject{"", "x", true, 0});
    EXPECT_EQ(validate_face_projects(many).error(), "可推荐项目最多配置 100 个。");
    EXPECT_EQ(validate_face_projects(projects({{" \n ", 0}})).error(), "推荐项目名称不能为空。");
    std::string long_name(81, 'a');
    EXPECT_EQ(validate_face_projects(projects({{long_name.c_str(), 0}})).error(),
              "项目“" + long_name + "”超过 80 个字，请缩短后保存。");
    EXPECT_EQ(validate_face_projects(projects({{"热玛吉", 0}, {" 热玛吉 ", 1}})).error(), "推荐项目“热玛吉”重复，请合并后保存。");

    auto sorted = validate_face_projects(projects({{"a", 5}, {"b", 3}, {"c", 3}}));
    ASSERT_TRUE(sorted);
    std::string order;
    for (const auto& p : *sorted) order += p.name + std::to_string(p.sort_order);
    EXPECT_EQ(order, "b0c1a2");
    EXPECT_EQ((*sorted)[0].id, face_project_id("b"));

    auto ids = validate_face_projects({{"  ", "x", true, 0}, {" x ", "y", true, 0}});
    EXPECT_EQ((*ids)[0].id, face_project_id("x"));
    EXPECT_EQ((*ids)[1].id, " x ");
}

using FaceProjectStoreTest = WorkspaceTest;

TEST_F(FaceProjectStoreTest, WithoutAFileTheListFollowsTheMainProjectsDocument) {
    MedicalKnowledgeDocument doc{"main_projects", "", "", "1. 热玛吉、超声炮\r\n2) 水光针，热玛吉\n（1）热玛吉\n5G光", {}, {}};
    ASSERT_TRUE(save_knowledge_documents(*ws, {doc}));
    auto list = load_face_projects(*ws);
    ASSERT_TRUE(list) << list.error();
    std::vector<std::string> names;
    for (const auto& p : *list) names.push_back(p.name + "/" + std::to_string(p.sort_order));
    EXPECT_EQ(names, (std::vector<std::string>{"热玛吉/0", "超声炮/1", "水光针/2", "（1）热玛吉/3", "G光/4"}));
    EXPECT_FALSE(fs::exists(workspace_dir() / "看脸建议推荐项目.json"));
}

TEST_F(FaceProjectStoreTest, SavedListIsAnArrayThatLoadsBack) {
    auto saved = save_face_projects(*ws, projects({{"水光针", 5}, {"热玛吉", 5}, {"超声炮", 1}}));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(slurp(workspace_dir() / "看脸建议推荐项目.json"), golden("face_projects.json"));
    auto loaded = load_face_projects(*ws);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, *saved);
}

TEST_F(FaceProjectStoreTest, FileFormsAndFailures) {
    const fs::path file = workspace_dir() / "看脸建议推荐项目.json";
    struct Case {
        std::string text;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"[]", ""},
        {R"(["热玛吉", "水光针"])", "热玛吉0水光针1"},
        {R"([{"id":"p","name":"a"}])", "a0"},
        {R"([["p","a"],["q","b",false,0]])", "a0b1"},
        {R"([{"id":"p","name":"a","sortOrder":-1}])", "error:invalid value: integer `-1`, expected u64"},
        {R"({"projects":[]})", "error:invalid type: map, expected a sequence"},
        {R"(["a", {"id":"p","name":"b"}])", "error:invalid type: string \"a\", expected struct MedicalFaceProject"},
    };
    for (const auto& c : cases) {
        spit(file, c.text);
        auto list = load_face_projects(*ws);
        std::string got;
        if (list) {
            for (const auto& p : *list) got += p.name + std::to_string(p.sort_order);
        } else {
            got = "error:" + list.error();
        }
        EXPECT_TRUE(got.starts_with(c.result)) << c.text << " -> " << got;
        if (c.result.empty()) EXPECT_EQ(got, "");
    }
}

using FaceTemplateTest = WorkspaceTest;

std::vector<std::string> ids_and_names(const std::vector<MedicalFaceTemplate>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.id.starts_with("custom-") ? "custom:" + t.name : t.id + ":" + t.name);
    return out;
}

TEST_F(FaceTemplateTest, FreshMedicalPackListsTheBuiltInsInThePacksOrder) {
    auto list = load_face_templates(*ws);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(ids_and_names(*list), (std::vector<std::string>{"soft:弱销售", "balanced:中销售", "strong:强销售"}));
}

// The user's own templates follow the built-ins, whatever their file names sort before or between.
TEST_F(FaceTemplateTest, OwnTemplatesAreListedAfterTheBuiltIns) {
    auto folder = prepare_active_industry_pack_folder(*ws);
    ASSERT_TRUE(folder) << folder.error();
    spit(*folder / "03_看脸建议模板" / "看脸模板_中期复查.txt", "复查话术");
    spit(*folder / "03_看脸建议模板" / "看脸模板_A方案.txt", "A 方案话术");
    std::filesystem::remove(*folder / "03_看脸建议模板" / "看脸模板_强销售.txt");
    auto list = load_face_templates(*ws);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(ids_and_names(*list), (std::vector<std::string>{"soft:弱销售", "balanced:中销售", "strong:强销售",
                                                              "custom:A方案", "custom:中期复查"}));
}

TEST_F(FaceTemplateTest, NewMediaPackFillsMissingStandardTemplates) {
    ASSERT_TRUE(save_active_industry_pack(*ws, true));
    ASSERT_TRUE(prepare_active_industry_pack_folder(*ws));
    spit(shared_root() / "行业包_新媒体IP" / "03_图片与内容方向模板" / "图片模板_成交角度.txt", "  我的角度 \n");
    auto list = load_face_templates(*ws);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(ids_and_names(*list), (std::vector<std::string>{"content_direction:内容方向", "sales_angle:成交角度",
                                                              "xhs_angle:小红书角度", "custom:图片内容方向模板"}));
    EXPECT_EQ((*list)[1].body, "我的角度");
}

TEST_F(FaceTemplateTest, ExtensionsAndStems) {
    EXPECT_TRUE(has_template_extension("A.TXT"));
    EXPECT_TRUE(has_template_extension("b.Markdown"));
    EXPECT_FALSE(has_template_extension("notes.docx"));
    EXPECT_FALSE(has_template_extension(".txt"));
    EXPECT_EQ(template_file_stem("  a/b:c\\d  "), "abcd");
    EXPECT_EQ(template_file_stem("..报价.."), "报价");
    EXPECT_EQ(template_file_stem("///"), "自定义模板");
    EXPECT_EQ(template_file_stem(std::string(70, 'x')), std::string(64, 'x'));
    EXPECT_EQ(template_file_stem("价格?*<>|\""), "价格");
}

TEST_F(FaceTemplateTest, NamesWindowsRefusesSaveWithoutLosingTheOthers) {
    auto saved = save_face_templates(*ws, {{"", "价格?", "问价格时"}, {"", "CON", "设备名"}, {"", "a.", "以点结尾"},
                                           {"soft", "温和", "温和版"}, {"", "Ab", "一"}, {"", "aB", "二"}});
    ASSERT_TRUE(saved) << saved.error();
    const fs::path folder = shared_root() / "03_看脸建议模板";
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"看脸模板_Ab.txt", "看脸模板_CON.txt", "看脸模板_a.txt",
                                                          "看脸模板_aB_2.txt", "看脸模板_中销售.txt",
                                                          "看脸模板_价格.txt", "看脸模板_弱销售.txt",
                                                          "看脸模板_强销售.txt"}));
    EXPECT_EQ(slurp(folder / "看脸模板_弱销售.txt"), "温和版");
    std::vector<std::string> names;
    for (const auto& t : *saved) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"弱销售", "中销售", "强销售", "Ab", "CON", "a", "aB_2", "价格"}));
}

TEST_F(FaceTemplateTest, AFailedWriteKeepsThePreviousTemplates) {
    ASSERT_TRUE(save_face_templates(*ws, {{"", "旧的", "旧内容"}}));
    const fs::path folder = shared_root() / "03_看脸建议模板";
    // A folder standing where the new file must go makes the write fail.
    fs::create_directories(folder / "看脸模板_新的.txt" / "x");
    auto saved = save_face_templates(*ws, {{"", "新的", "新内容"}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(slurp(folder / "看脸模板_旧的.txt"), "旧内容");
}

TEST_F(FaceTemplateTest, EmptySaveWritesTheBuiltIns) {
    auto saved = save_face_templates(*ws, {{"", "x", " \n "}});
    ASSERT_TRUE(saved);
    EXPECT_EQ(ids_and_names(*saved), (std::vector<std::string>{"soft:弱销售", "balanced:中销售", "strong:强销售"}));
}

}  // namespace
}  // namespace qm::medical::testing
