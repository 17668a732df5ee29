// start_face_advice: the checks of the chosen project and template and of the copied face image, the AI-task
// guard, and the task that follows.
#include "commands/commands_fixture.hpp"

#include "account/cloud_account_services.hpp"
#include "account/session_store.hpp"
#include "commands/face_advice_commands.hpp"
#include "medical/face_advice.hpp"
#include "medical/medical_cases.hpp"

namespace qm::commands::testing {
namespace {

using nlohmann::json;
using testsupport::eventually;

// Keeps the face-advice requests it is asked and refuses them with its own text.
class RecordingAccount final : public account::AccountServices {
public:
    std::expected<void, std::string> verify_commercial_session(std::string_view) override { return {}; }
    std::expected<void, std::string> meter_text_usage(std::string_view, std::string_view, std::uint64_t,
                                                      std::uint64_t) override {
        return {};
    }
    std::expected<account::AiDraftReply, std::string> request_face_advice(
        std::string_view event_id, const account::FaceAdviceRequest& request) override {
        std::lock_guard lock(mutex);
        asked.emplace_back(std::string(event_id), request);
        return std::unexpected(std::string("看脸服务暂时不可用"));
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, account::FaceAdviceRequest>> asked;
};

class FaceAdviceCommandTest : public CommandsTest {
protected:
    // The account of the shipped program unless a test gives another.
    std::shared_ptr<account::AccountServices> account_services = std::make_shared<account::CloudAccountServices>();

    void SetUp() override {
        CommandsTest::SetUp();
        start_with(account_services);
    }

    void start_with(std::shared_ptr<account::AccountServices> account) {
        auto s = services();
        s.account = std::move(account);
        start(std::move(s));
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
    EXPECT_TRUE(
        eventually([&] { return capture.contains(std::string("[clipboard-reply] ") + account::kLoginRequired); }));
}

class FaceAdviceThroughAccountTest : public FaceAdviceCommandTest {
protected:
    std::shared_ptr<RecordingAccount> recording = std::make_shared<RecordingAccount>();
    void SetUp() override {
        account_services = recording;
        FaceAdviceCommandTest::SetUp();
    }
};

TEST_F(FaceAdviceThroughAccountTest, TheAccountGetsTheImageAndTheChosenProjectAndTemplate) {
    auto templates = medical::load_face_templates(*medical::workspace_of(app->app));
    ASSERT_TRUE(templates.has_value() && !templates->empty());
    const medical::MedicalFaceTemplate chosen = templates->back();
    ASSERT_TRUE(clipboard->write_image({2, 2, std::vector<std::uint8_t>(16, 200)}).has_value());
    log::Capture capture;
    EXPECT_EQ(start_advice("project-water", chosen.id), ok("null"));
    EXPECT_TRUE(eventually([&] { return !coord->ai_task.running(); }));
    EXPECT_TRUE(eventually([&] { return capture.contains("[clipboard-reply] 看脸服务暂时不可用"); }));

    std::lock_guard lock(recording->mutex);
    ASSERT_EQ(recording->asked.size(), 1u);
    const auto& [event_id, request] = recording->asked.front();
    EXPECT_TRUE(event_id.starts_with("face-advice-")) << event_id;
    EXPECT_EQ(event_id.size(), std::string("face-advice-").size() + 36);
    EXPECT_TRUE(request.image.starts_with("data:image/")) << request.image.substr(0, 30);
    EXPECT_EQ(request.project_name, "水光针");
    EXPECT_EQ(request.template_name, chosen.name);
    EXPECT_EQ(request.template_body, chosen.body);
}

}  // namespace
}  // namespace qm::commands::testing
