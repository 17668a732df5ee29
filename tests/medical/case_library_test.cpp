// Changes of the case library: a new case with its picture copied in, and deletion with the picture's copy; the
// list on disk and the images folder after each change, failed saves included.
#include "medical/case_library.hpp"

#include <cstdlib>

#include "medical_fixture.hpp"
#include "support/file_size_limit.hpp"

namespace qm::medical::testing {
namespace {

class CaseLibraryTest : public WorkspaceTest {
protected:
    fs::path picture(const std::string& name, const std::string& convert_args = "-size 4x3 xc:red") {
        const fs::path out = tmp.path() / "pictures" / name;
        fs::create_directories(out.parent_path());
        const std::string cmd = "convert " + convert_args + " '" + out.string() + "' 2>/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    }
    fs::path images() const { return *case_library_dir(*ws) / "images"; }
    fs::path cases_file() const { return *case_library_file_path(*ws); }
};

TEST_F(CaseLibraryTest, CreateCopiesThePictureAndDeleteRemovesTheCopy) {
    const fs::path source = picture("Face.JPG");
    auto made = create_medical_case(*ws, source.string(), " 水光 ", " 怕疼 ");
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->size(), 1u);
    const MedicalCaseItem first = made->front();
    EXPECT_EQ(first.title, "水光");
    EXPECT_EQ(first.description, "怕疼");
    EXPECT_TRUE(first.enabled);
    EXPECT_EQ(first.sort_order, 0);
    EXPECT_EQ(first.image_path, (images() / (first.id + ".jpg")).string());
    EXPECT_EQ(slurp(first.image_path), slurp(source));
    EXPECT_TRUE(fs::exists(source));  // the user's own file stays

    auto second = create_medical_case(*ws, picture("b.png").string(), "二", "d");
    ASSERT_TRUE(second) << second.error();
    ASSERT_EQ(second->size(), 2u);
    EXPECT_EQ((*second)[1].sort_order, 1);
    EXPECT_EQ(load_medical_cases(*ws).value(), *second);

    auto left = delete_medical_case(*ws, first.id);
    ASSERT_TRUE(left) << left.error();
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0].sort_order, 0);  // renumbered
    EXPECT_FALSE(fs::exists(first.image_path));
    EXPECT_EQ(names_in(images()), std::vector<std::string>{(*left)[0].id + ".png"});
    EXPECT_EQ(load_medical_cases(*ws).value(), *left);

    EXPECT_EQ(delete_medical_case(*ws, first.id).error(), "案例不存在，请刷新后重试。");
}

TEST_F(CaseLibraryTest, RefusalsLeaveNoCopyBehind) {
    spit(tmp.path() / "pictures" / "fake.png", "not an image");
    struct Case {
        fs::path path;
        std::string title, error;
    };
    for (const Case& c : std::vector<Case>{
             {tmp.path() / "pictures", "t", "请选择一个案例图片。"},
             {tmp.path() / "pictures" / "fake.png", "t", "案例图片格式损坏或无法识别：The image format could not be determined"},
             {picture("ok.webp"), "", "请填写案例标题。"},
             {picture("huge.png", "-size 8001x5000 xc:gray -colorspace Gray -depth 8"), "t",
              "案例图片像素过大，请缩小到 4000 万像素以内。"}}) {
        EXPECT_EQ(create_medical_case(*ws, c.path.string(), c.title, "d").error(), c.error) << c.path;
    }
    EXPECT_TRUE(names_in(images()).empty());
    EXPECT_EQ(load_medical_cases(*ws).value(), std::vector<MedicalCaseItem>{});
}

TEST_F(CaseLibraryTest, AFailedSaveTakesTheCopyBackAndKeepsTheList) {
    auto kept = create_medical_case(*ws, picture("a.png").string(), "一", "d");
    ASSERT_TRUE(kept) << kept.error();
    const std::string before = slurp(cases_file());
    const fs::path small = picture("b.png", "-size 1x1 xc:red -strip");
    ASSERT_LT(fs::file_size(small), 200u);
    ASSERT_GT(before.size(), 200u);
    {
        // The picture fits, the longer list does not: the disk is full for the save.
        testsupport::ScopedFileSizeLimit full_disk(200);
        auto failed = create_medical_case(*ws, small.string(), "二", "d");
        EXPECT_FALSE(failed);
    }
    EXPECT_EQ(names_in(images()), std::vector<std::string>{kept->front().id + ".png"});
    EXPECT_EQ(slurp(cases_file()), before);
    EXPECT_EQ(load_medical_cases(*ws).value(), *kept);
}

TEST_F(CaseLibraryTest, MovingPastAnEndWritesNothing) {
    auto a = create_medical_case(*ws, picture("a.png").string(), "一", "d");
    auto b = create_medical_case(*ws, picture("b.png").string(), "二", "d");
    ASSERT_TRUE(a && b);
    const std::string first = (*b)[0].id, second = (*b)[1].id;
    const auto stamp = fs::last_write_time(cases_file());
    const std::string before = slurp(cases_file());
    auto same = move_medical_case(*ws, first, -1);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *b);
    EXPECT_EQ(move_medical_case(*ws, second, 1).value(), *b);
    EXPECT_EQ(fs::last_write_time(cases_file()), stamp);
    EXPECT_EQ(slurp(cases_file()), before);
    auto swapped = move_medical_case(*ws, second, -1);
    ASSERT_TRUE(swapped);
    EXPECT_EQ((*swapped)[0].id, second);
    EXPECT_EQ((*swapped)[0].sort_order, 0);
    EXPECT_EQ((*swapped)[1].sort_order, 1);
    EXPECT_EQ(set_medical_case_enabled(*ws, "nope", false).error(), "案例不存在，请刷新后重试。");
    EXPECT_EQ(update_medical_case(*ws, second, "新", " 描述 ").value()[0].description, "描述");
}

}  // namespace
}  // namespace qm::medical::testing
