#pragma once
// Face advice: the account service's vision model writes advice on a copied face photo for the chosen
// recommended project, in the manner of the chosen face-advice template.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "account/account_api.hpp"
#include "account/ai_requests.hpp"
#include "core/error.hpp"

namespace qm::account {

inline constexpr std::string_view kFaceAdviceTask = "clipboard_face_advice";
inline constexpr std::string_view kFaceAdviceProjectEmpty = "请选择目标推荐项目后再生成看脸建议。";
inline constexpr std::size_t kFaceAdviceProjectChars = 80;
inline constexpr std::size_t kFaceAdviceTemplateChars = 2400;

struct FaceAdviceRequest {
    std::string image;  // the copied image as a data URL
    std::string project_name;
    std::string template_name;
    std::string template_body;
};

// The text part of the request: scene, project (trimmed, 80 characters), template name and body (2,400 characters).
std::string face_advice_prompt(const FaceAdviceRequest& request);

// The stored session, the image checked, a project named, then one "/v1/ai/vision" request (700 tokens,
// temperature 0.4, with customer memory). The advice as a reply draft; every failure is the user message.
TextResult<AiDraftReply> request_face_advice(std::string_view event_id, const FaceAdviceRequest& request,
                                             const AccountContext& context = {});

}  // namespace qm::account
