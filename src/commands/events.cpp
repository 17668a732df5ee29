#include "commands/events.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "persistence/preferences/preferences_json.hpp"

namespace qm::commands {

Result<std::pair<std::string, std::string>> prefs_changed_event_args(std::string_view preferences_json) {
    if (!nlohmann::json::accept(preferences_json)) return fail("preferences payload is not valid JSON");
    std::string payload;
    payload.reserve(std::max<std::size_t>(128, preferences_json.size()));
    payload.append(preferences_json);
    return std::make_pair(std::string(event::kPrefsChanged), std::move(payload));
}

Status emit_prefs_changed(const framework::AppHandle& app, std::string_view preferences_json) {
    auto args = prefs_changed_event_args(preferences_json);
    if (!args) return fail(args.error());
    return app.emit_text(args->first, args->second);
}

Status emit_prefs_changed(const framework::AppHandle& app, const prefs::Preferences& stored) {
    return emit_prefs_changed(app, prefs::preferences_json(stored));
}

Status emit_prefs_changed_to(const framework::AppHandle& app, std::string_view preferences_json) {
    auto args = prefs_changed_event_args(preferences_json);
    if (!args) return fail(args.error());
    return app.emit_text_to(window::kMain, args->first, args->second);
}

Status emit_capsule_payload(const framework::AppHandle& app, std::string_view label,
                            const coord::CapsulePayload& payload) {
    return app.emit_text_to(label, event::kCapsuleState, coord::serialize_capsule_payload(payload));
}

std::string serialize_download_progress(const ModelDownloadProgress& p) { return asr::download_progress_json(p); }

Status emit_download_progress(const framework::AppHandle& app, std::string_view name,
                              const ModelDownloadProgress& progress) {
    return app.emit_text(name, serialize_download_progress(progress));
}

Status emit_to_capsule_window(const framework::AppHandle& app, std::string_view name) {
    return app.emit_text_to(window::kCapsule, name, "null");
}

}  // namespace qm::commands
