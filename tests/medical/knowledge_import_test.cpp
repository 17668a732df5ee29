// Files imported into the active pack's knowledge folder: which are taken, what they are called there, and the
// refusals that stop an import.
#include "medical/knowledge_import.hpp"

#include <fstream>

#include "medical/industry_packs.hpp"
#include "medical_fixture.hpp"

namespace qm::medical::testing {
namespace {

class KnowledgeImportTest : public WorkspaceTest {
protected:
    fs::path source(const std::string& name, std::string_view text = "内容") {
        const fs::path p = tmp.path() / "picked" / name;
        spit(p, text);
        return p;
    }
    fs::path import_dir() {
        auto folder = prepare_active_industry_pack_folder(*ws);
        EXPECT_TRUE(folder) << folder.error();
        return *folder / std::string(pack_section_folder(false, 2)) / "用户导入资料";
    }
};

TEST_F(KnowledgeImportTest, TakesTheKnownKindsAndNeverOverwrites) {
    const std::vector<std::string> paths = {source("a.TXT").string(), source("b.gif").string(),
                                            (tmp.path() / "picked").string(), source("c.md", "新").string(),
                                            (tmp.path() / "missing.csv").string()};
    auto names = import_knowledge_files(*ws, paths);
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, (std::vector<std::string>{"a.TXT", "c.md"}));
    EXPECT_EQ(names_in(import_dir()), (std::vector<std::string>{"a.TXT", "c.md"}));

    // The same names again: the new copies get the local time (and a number) instead of replacing the old ones.
    auto again = import_knowledge_files(*ws, {paths[0], paths[0]});
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(again->size(), 2u);
    EXPECT_TRUE((*again)[0].starts_with("a-") && (*again)[0].ends_with(".txt")) << (*again)[0];
    EXPECT_EQ((*again)[1], (*again)[0].substr(0, (*again)[0].size() - 4) + "-2.txt");
    EXPECT_EQ(slurp(import_dir() / "c.md"), "新");
    EXPECT_EQ(names_in(import_dir()).size(), 4u);
}

TEST_F(KnowledgeImportTest, RefusalsNameTheProblem) {
    EXPECT_EQ(import_knowledge_files(*ws, {source("x.gif").string()}).error(),
              "没有可导入的文件。支持 TXT、Markdown、CSV、TSV 和 XLSX。");
    EXPECT_EQ(import_knowledge_files(*ws, {}).error(), "没有可导入的文件。支持 TXT、Markdown、CSV、TSV 和 XLSX。");

    const fs::path big = source("大表.csv");
    fs::resize_file(big, 20'971'521);
    EXPECT_EQ(import_knowledge_files(*ws, {big.string()}).error(), "文件“大表.csv”超过 20 MB，请压缩或拆分后再导入。");
    fs::resize_file(big, 20'971'520);
    EXPECT_TRUE(import_knowledge_files(*ws, {big.string()}).has_value());

    EXPECT_EQ(import_knowledge_files(*ws, {source("bad\xff.txt").string()}).error(), "导入文件名无效。");
}

TEST_F(KnowledgeImportTest, AtMostFiftyPathsAreLookedAt) {
    std::vector<std::string> paths;
    for (int i = 0; i < 49; ++i) paths.push_back(source("skip" + std::to_string(i) + ".gif").string());
    paths.push_back(source("fiftieth.txt").string());
    paths.push_back(source("fifty-first.txt").string());
    auto names = import_knowledge_files(*ws, paths);
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, std::vector<std::string>{"fiftieth.txt"});
}

}  // namespace
}  // namespace qm::medical::testing
