#include "commands/face_advice_commands.hpp"

#include <memory>
#include <stop_token>

#include <fmt/format.h>

#include "account/account_services.hpp"
#include "commands/coordinator_state.hpp"
#include "core/deadline.hpp"
#include "core/error.hpp"
#include "core/uuid.hpp"
#include "framework/runtime.hpp"
#include "coordinator/background_tasks.hpp"
#include "coordinator/capsule_state.hpp"
#include "coordinator/clipboard_reply.hpp"
#include "coordinator/capsule_focus/capsule_focus.hpp"
#include "logging/logger.hpp"
#include "medical/face_advice.hpp"
#include "medical/medical_cases.hpp"

namespace qm::commands {

namespace {

constexpr std::string_view kProjectMissing = "所选推荐项目不存在或已停用，请刷新后重试";
constexpr std::string_view kTemplateMissing = "所选看脸模板不存在，请刷新后重试";
constexpr std::string_view kTimedOut = "看脸建议处理超过 75 秒，已自动停止。请检查网络后重试。";

}  // namespace

void face_advice_from_clipboard_image(coord::Coordinator& c, std::uint64_t generation,
                                      account::FaceAdviceRequest request) {
    if (!c.ai_task.current(generation)) return;
    coord::emit_capsule_state(c, coord::CapsuleState::Polishing, 0.0f, 0, std::string(kFaceAdviceWorking),
                              std::nullopt);
    const std::string event_id = "face-advice-" + uuid_v4();

    // The time limit abandons the request where it stands.
    using Reply = TextResult<account::AiDraftReply>;
    std::shared_ptr<account::AccountServices> account = c.services().account;
    Reply result = run_with_deadline<Reply>(c.clock(), kFaceAdviceLimit,
                                            [account, request = std::move(request), event_id](std::stop_token) {
                                                return account->request_face_advice(event_id, request);
                                            })
                       .value_or(std::unexpected(std::string(kTimedOut)));
    if (!c.ai_task.current(generation)) return;
    if (!result) {
        coord::fail_clipboard_reply(c, generation, result.error());
        return;
    }
    coord::fill_reply_into_input(c, generation, *result);
}

void add_face_advice_commands(CommandTable& table) {
    table.add_async("start_face_advice", with_args<CoordState, std::string, std::string>(
        {"coord", "projectId", "templateId"},
        [](Call&, const CoordPtr& c, const std::string& project_id, const std::string& template_id) -> Reply {
            framework::AppHandle app = c->app_handle();
            if (!app) return reject(std::string(coord::kAppNotInitialized));
            std::shared_ptr<medical::Workspace> ws = medical::workspace_of(app);
            auto projects = medical::load_face_projects(*ws);
            if (!projects) return reject(projects.error());
            const medical::MedicalFaceProject* project = nullptr;
            for (const auto& p : *projects)
                if (p.id == project_id && p.enabled) {
                    project = &p;
                    break;
                }
            if (!project) return reject(std::string(kProjectMissing));
            auto templates = medical::load_face_templates(*ws);
            if (!templates) return reject(templates.error());
            const medical::MedicalFaceTemplate* chosen = nullptr;
            for (const auto& t : *templates)
                if (t.id == template_id) {
                    chosen = &t;
                    break;
                }
            if (!chosen) return reject(std::string(kTemplateMissing));

            TextResult<std::optional<std::string>> image = std::optional<std::string>();
            try {
                // Command bodies of this kind already run on the blocking pool.
                image = coord::read_clipboard_image(*c);
            } catch (const std::exception& e) {
                return reject(fmt::format("读取脸图任务异常：{}", e.what()));
            }
            if (!image) return reject(image.error());
            if (!*image) return reject(std::string(kFaceAdviceNoImage));

            auto generation = coord::clipboard_reply_in_flight(*c);
            if (!generation) return reject(std::string(kFaceAdviceBusy));
            coord::emit_capsule_state(*c, coord::CapsuleState::Polishing, 0.0f, 0, std::string(kFaceAdviceWorking),
                                      std::nullopt);
            account::FaceAdviceRequest request{std::move(**image), project->name, chosen->name, chosen->body};
            c->runtime().spawn_blocking(
                [coordinator = c, generation = *generation, request = std::move(request)]() mutable {
                    face_advice_from_clipboard_image(*coordinator, generation, std::move(request));
                });
            return reply_null();
        }));
}

}  // namespace qm::commands
