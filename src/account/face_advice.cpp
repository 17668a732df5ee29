#include "account/face_advice.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"

namespace qm::account {

namespace {

constexpr int kMaxTokens = 700;
constexpr double kTemperature = 0.4;

}  // namespace

std::string face_advice_prompt(const FaceAdviceRequest& request) {
    return fmt::format("任务场景：看脸建议\n目标推荐项目：{}\n看脸模板：{}\n模板内容：\n{}",
                       utf::truncate_scalars(text::trim(request.project_name), kFaceAdviceProjectChars),
                       text::trim(request.template_name),
                       utf::truncate_scalars(request.template_body, kFaceAdviceTemplateChars));
}

TextResult<AiDraftReply> request_face_advice(std::string_view event_id, const FaceAdviceRequest& request,
                                             const AccountContext& context) {
    auto session = load_usable_session(context);
    if (!session) return std::unexpected(session.error());
    if (auto image = check_clipboard_image(request.image); !image) return std::unexpected(image.error());
    const std::string prompt = face_advice_prompt(request);
    if (text::trim(request.project_name).empty()) return std::unexpected(std::string(kFaceAdviceProjectEmpty));
    nlohmann::json body = vision_task_body(kFaceAdviceTask, event_id, session->device_id, prompt, request.image,
                                           kMaxTokens, kTemperature);
    body["useCustomerMemory"] = true;
    auto answer = post_account_json(context, *session, kAiVisionPath, body);
    if (!answer) return std::unexpected(answer.error());
    return parse_ai_draft_response(*answer);
}

}  // namespace qm::account
