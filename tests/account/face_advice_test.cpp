// Face advice as the account service writes it: the prompt, the vision request and its refusals.
#include "account/face_advice.hpp"

#include "account_fixture.hpp"

namespace qm::account::testing {
namespace {

TEST(FaceAdvicePrompt, CutsProjectAndTemplate) {
    FaceAdviceRequest inputs{"data:image/jpeg;base64,QUJD", "  水光针 ", " 弱销售 ", "从图上看…"};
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

using FaceAdviceRequestTest = AccountTest;

TEST_F(FaceAdviceRequestTest, OneVisionRequestWithCustomerMemory) {
    store(session_with("tok", "dev-7"));
    FakeHttpServer server(routes({{"/v1/ai/vision", {200, R"({"response":{"draftText":" 从图上看面中略凹陷。 "}})"}}}));
    point_at(server);
    const FaceAdviceRequest request{"data:image/jpeg;base64,QUJD", "水光针", "弱销售", "先夸后建议"};
    auto advice = request_face_advice("face-advice-1", request, ctx);
    ASSERT_TRUE(advice) << advice.error();
    EXPECT_EQ(advice->draft_text, "从图上看面中略凹陷。");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request_line, "POST /v1/ai/vision HTTP/1.1");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
    const auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["task"], "clipboard_face_advice");
    EXPECT_EQ(body["eventId"], "face-advice-1");
    EXPECT_EQ(body["deviceId"], "dev-7");
    EXPECT_EQ(body["imageCount"], 1);
    EXPECT_EQ(body["useCustomerMemory"], true);
    EXPECT_EQ(body["maxTokens"], 700);
    EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.4);
    const auto& parts = body["messages"][0]["content"];
    EXPECT_EQ(parts[0]["text"], "任务场景：看脸建议\n目标推荐项目：水光针\n看脸模板：弱销售\n模板内容：\n先夸后建议");
    EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/jpeg;base64,QUJD");
}

TEST_F(FaceAdviceRequestTest, RefusalsComeBeforeAnyRequest) {
    FakeHttpServer server(routes({{"/v1/ai/vision", {200, R"({"draftText":"x"})"}}}));
    point_at(server);
    const FaceAdviceRequest good{"data:image/jpeg;base64,QUJD", "水光针", "弱销售", "先夸后建议"};
    EXPECT_EQ(request_face_advice("e", good, ctx), std::unexpected(std::string("请先登录账号后再使用此功能。")));
    store(session_with("tok", "dev-7"));
    FaceAdviceRequest no_image = good;
    no_image.image = "not a data url";
    EXPECT_EQ(request_face_advice("e", no_image, ctx), std::unexpected(std::string(kClipboardImageInvalid)));
    FaceAdviceRequest no_project = good;
    no_project.project_name = "   ";
    EXPECT_EQ(request_face_advice("e", no_project, ctx),
              std::unexpected(std::string("请选择目标推荐项目后再生成看脸建议。")));
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace qm::account::testing
