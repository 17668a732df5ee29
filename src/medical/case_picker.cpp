#include "medical/case_picker.hpp"

#include <string>

#include "framework/event_names.hpp"

namespace qm::medical {

namespace {

qm::Status show_capsule_with(const framework::AppHandle& app, std::string_view event, std::string_view show_failed,
                         std::string_view send_failed) {
    if (auto main = app.get_window(window::kMain)) (void)main->hide();
    auto capsule = app.get_window(window::kCapsule);
    if (!capsule) return fail("胶囊窗口不存在");
    if (auto shown = capsule->show(); !shown) return fail(std::string(show_failed) + shown.error().message());
    if (auto sent = app.emit_to(window::kCapsule, event, nlohmann::json(nullptr)); !sent)
        return fail(std::string(send_failed) + sent.error().message());
    return {};
}

}  // namespace

qm::Status open_case_picker(const framework::AppHandle& app) {
    return show_capsule_with(app, event::kMedicalOpenCasePicker, "显示案例选择框失败：", "打开案例选择框失败：");
}

qm::Status open_face_template_picker(const framework::AppHandle& app) {
    return show_capsule_with(app, event::kMedicalOpenFacePicker, "显示模板选择框失败：", "打开模板选择框失败：");
}

}  // namespace qm::medical
