// start_face_advice: the checks of the chosen project and template and of the copied face image, the AI-task
// guard, and the task that follows.
#include "commands/commands_fixture.hpp"

#include "account/session_store.hpp"
#include "commands/face_advice_commands.hpp"
#include "medical/face_advice.hpp"
#include "medical/medical_cases.hpp"

namespace qm::commands::testing {
namespace {

using nlohmann::json;
using testsupport::eventually;

class FaceAdviceCommandTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        start(services());
        add_face_advice_commands(table);
        auto ws = medical::workspace_of(app->app);
        ASSERT_TRUE(medical::save_face_projects(*ws, {{"project-water", "水光针", true, 0},
                                                      {"project-off", "停用项目", false, 1}})
                        .has_value());
    }

    std::string first_template_id() {
        auto templates = medical::load_face_templates(*medical::workspace_of(app->app));
        EXPECT_TRUE(templates.has_value() && !templates->empty());
        return templates && !templates->empty() ? templates->front().id : std::string();
    }

    Answer start_advice(std::string project, std::string template_id) {
        return call("start_face_advice", {{"projectId", std::move(project)}, {"templateId", std::move(template_id)}});
    }
};

TEST_F(FaceAdviceCommandTest, RejectsWithoutStartingAnAiTask) {
    const std::string tpl = first_template_id();
    ASSERT_TRUE(clipboard->write_image({2, 2, std::vector<std::uint8_t>(16, 200)}).has_value());

    struct Case {
        std::string project, template_id, error;
    };
    for (const Case& c : std::vector<Case>{
             {"project-missing", tpl, "所选推荐项目不存在或已停用，请刷新后重试"},
             {" project-water", tpl, "所选推荐项目不存在或已停用，请刷新后重试"},
             {"project-off", tpl, "所选推荐项目不存在或已停用，请刷新后重试"},
             {"project-water", "no-such-template", "所选看脸模板不存在，请刷新后重试"}})
        EXPECT_EQ(start_advice(c.project, c.template_id), rejected(c.error)) << c.project << " " << c.template_id;

    // Text only on the clipboard.
    ASSERT_TRUE(clipboard->write_text("只有文字").has_value());
    EXPECT_EQ(start_advice("project-water", tpl),
              rejected("剪贴板里没有图片，请先复制客户脸图，再选择项目和看脸模板。"));

    // The clipboard cannot be read.
    const std::string held = "The native clipboard is not accessible due to being held by another party.";
    clipboard->inject_failure("read_image", held);
    EXPECT_EQ(start_advice("project-water", tpl), rejected("无法读取剪贴板图片：" + held));

    // A missing argument is the decoder's message.
    auto missing = call("start_face_advice", {{"projectId", "project-water"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.text.find("templateId"), std::string::npos) << missing.text;

    EXPECT_FALSE(coord->ai_task.running());
    EXPECT_EQ(coord->ai_task.generation(), 0u);

    // Another AI task runs: refused after the checks, the running task untouched.
    ASSERT_TRUE(clipboard->write_image({2, 2, std::vector<std::uint8_t>(16, 200)}).has_value());
    const auto running = coord->ai_task.begin();
    ASSERT_TRUE(running);
    EXPECT_EQ(start_advice("project-water", tpl), rejected("当前 AI 任务尚未结束，请稍后再试。"));
    EXPECT_TRUE(coord->ai_task.current(*running));
}

TEST_F(FaceAdviceCommandTest, StartsTheTaskWhichEndsWithTheAccountsMessage) {
    ASSERT_TRUE(clipboard->write_image({2, 2, std::vector<std::uint8_t>(16, 200)}).has_value());
    log::Capture capture;
    EXPECT_EQ(start_advice("project-water", first_template_id()), ok("null"));
    EXPECT_EQ(coord->ai_task.generation(), 1u);
    // Nobody is signed in: the task ends with the account's message and lets the next AI task start.
    EXPECT_TRUE(eventually([&] { return !coord->ai_task.running(); }));
    EXPECT_TRUE(eventually([&] { return capture.contains(std::string("[clipboard-reply] ") + account::kLoginRequired); }));
}

TEST(FaceAdvicePrompt, CutsProjectAndTemplate) {
    FaceAdviceInputs inputs{"data:image/jpeg;base64,QUJD", "  水光针 ", " 弱销售 ", "从图上看…"};
    EXPECT_EQ(face_advice_prompt(inputs), "任务场景：看脸建议\n目标推荐项目：水光针\n看脸模板：弱销售\n模板内容：\n从图上看…");

    std::string body;
    for (int i = 0; i < 3000; ++i) body += "字";
    inputs.template_body = body;
    inputs.project_name = std::string(100, 'p');
    const std::string prompt = face_advice_prompt(inputs);
    EXPECT_TRUE(prompt.ends_with("模板内容：\n" + body.substr(0, 2400 * 3)));
    EXPECT_NE(prompt.find("目标推荐项目：" + std::string(80, 'p') + "\n"), std::string::npos);
    inputs.template_body = body.substr(0, 2400 * 3);
    EXPECT_TRUE(face_advice_prompt(inputs).ends_with(body.substr(0, 2400 * 3)));
}

}  // namespace
}  // namespace qm::commands::testing
