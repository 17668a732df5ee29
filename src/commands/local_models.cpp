#include "commands/local_models.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "coordinator/coordinator.hpp"
#include "logging/logger.hpp"

namespace qm::commands {

std::expected<bool, std::string> is_hf_mirror(std::optional<std::string> mirror) {
    return mirror && *mirror == "hf-mirror";
}

asr::PrepareSink prepare_progress_sink(framework::AppHandle app, std::string_view event, std::string_view log_tag) {
    return [app = std::move(app), event = std::string(event), log_tag = std::string(log_tag)](
               const asr::PrepareProgress& progress) {
        if (auto emitted = app.emit_text(event, asr::prepare_progress_json(progress)); !emitted)
            log::warn("[{}] emit prepare progress failed: {}", log_tag, emitted.error().message());
    };
}

asr::DownloadEventSink download_event_sink(framework::AppHandle app) {
    return [app = std::move(app)](std::string_view event, const std::string& payload) {
        return app.emit_text(event, payload);
    };
}

Reply reveal_folder(coord::Coordinator& c, const std::filesystem::path& folder, CreateFirst create) {
    if (create == CreateFirst::Yes) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return reject(fmt::format("create {} failed: {}", folder.string(), ec.message()));
    }
    const std::intptr_t shown = c.services().shell_opener->shell_execute("open", folder.string());
    if (shown <= 32) return reject(fmt::format("ShellExecuteW failed: {}", shown));
    return reply_null();
}

Reply save_if_changed(coord::Coordinator& c, std::string prefs::Preferences::*member, std::string value) {
    if (c.preferences_snapshot().*member == value) return reply_null();
    auto stored = c.preferences->update([&](prefs::Preferences& p) { p.*member = value; });
    if (!stored) return reject(stored.error().message());
    return reply_null();
}

Reply reply_model_folder(const Result<std::filesystem::path>& folder) {
    if (!folder) return reject(folder.error().full_text());
    return reply_json(nlohmann::json(folder->string()));
}

Reply reveal_model_folder(coord::Coordinator& c, const Result<std::filesystem::path>& folder, CreateFirst create) {
    if (!folder) return reject(folder.error().full_text());
    return reveal_folder(c, *folder, create);
}

}  // namespace qm::commands
