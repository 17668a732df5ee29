// Sends events and finds windows: the literals on lines 6 to 15 are refused, the rest are allowed.
#include "framework/event_names.hpp"

namespace qm::coord {
void send(const framework::AppHandle& app, std::string_view label) {
    (void)app.emit("panel:state", nlohmann::json());
    (void)app.emit_text_to(label,
                           "unlisted:event", "null");
    const auto id = app.listen("model-progress", [](std::string_view) {});
    if (auto panel = app.get_window("panel")) (void)panel->hide();
    if (label == "main") return;
    std::string_view name = "model-progress";
    (void)app.emit_to(window::kMain,
                      "other:event", nlohmann::json());
    (void)app.emit_text(R"(raw:event)", "null");
    // "panel:state" in a comment, and "main" handed to get_window("main") in a comment, are no use.
    (void)app.emit(event::kPanelState, nlohmann::json{{"link", "note:text"}});
    log::info("[panel] {} main", "note:text");
    std::string title = "main";
    const char quote = '"';
    std::string after = "x:y";
    (void)app.emit_to(window::kPanel, event::kPanelState, nlohmann::json(std::string(1, quote) + after));
}
}  // namespace qm::coord
