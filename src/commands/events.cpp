#include "commands/events.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace qm::commands {

namespace {

void append_json_string(std::string& out, std::string_view text) {
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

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

Status emit_prefs_changed_to(const framework::AppHandle& app, std::string_view preferences_json) {
    auto args = prefs_changed_event_args(preferences_json);
    if (!args) return fail(args.error());
    return app.emit_text_to(label::kMain, args->first, args->second);
}

Status emit_capsule_payload(const framework::AppHandle& app, std::string_view label,
                            const coord::CapsulePayload& payload) {
    return app.emit_text_to(label, event::kCapsuleState, coord::serialize_capsule_payload(payload));
}

std::string serialize_download_progress(const ModelDownloadProgress& p) {
    std::string out;
    out.reserve(128);
    out += "{\"modelId\":";
    append_json_string(out, p.model_id);
    out += ",\"file\":";
    append_json_string(out, p.file);
    out += ",\"fileIndex\":" + std::to_string(p.file_index);
    out += ",\"fileCount\":" + std::to_string(p.file_count);
    out += ",\"bytesDownloaded\":" + std::to_string(p.bytes_downloaded);
    out += ",\"bytesTotal\":" + std::to_string(p.bytes_total);
    out += ",\"phase\":";
    append_json_string(out, p.phase);
    out += ",\"error\":";
    if (p.error)
        append_json_string(out, *p.error);
    else
        out += "null";
    out += '}';
    return out;
}

Status emit_download_progress(const framework::AppHandle& app, std::string_view name,
                              const ModelDownloadProgress& progress) {
    return app.emit_text(name, serialize_download_progress(progress));
}

Status emit_to_capsule_window(const framework::AppHandle& app, std::string_view name) {
    return app.emit_text_to(label::kCapsule, name, "null");
}

}  // namespace qm::commands
