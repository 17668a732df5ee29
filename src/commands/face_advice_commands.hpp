#pragma once
// The command start_face_advice (the chosen recommended project and face-advice template, the copied face image)
// and the AI task behind it, which asks the account for the advice (account/face_advice.hpp) and fills it into
// the focused chat input without sending it.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "account/face_advice.hpp"
#include "commands/dispatcher.hpp"
#include "coordinator/coordinator.hpp"

namespace qm::commands {

inline constexpr std::string_view kFaceAdviceNoImage = "剪贴板里没有图片，请先复制客户脸图，再选择项目和看脸模板。";
inline constexpr std::string_view kFaceAdviceBusy = "当前 AI 任务尚未结束，请稍后再试。";
inline constexpr std::string_view kFaceAdviceWorking = "正在生成看脸建议…";
inline constexpr std::chrono::seconds kFaceAdviceLimit{75};

// The task behind the command; blocks until the advice is filled in or the task ends otherwise.
void face_advice_from_clipboard_image(coord::Coordinator& c, std::uint64_t generation,
                                      account::FaceAdviceRequest request);

void add_face_advice_commands(CommandTable& table);

}  // namespace qm::commands
