#include "commands/settings_system_commands.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>

#include "commands/events.hpp"
#include "commands/save_dialog_target.hpp"
#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "framework/runtime.hpp"
#include "insertion/windows_ime_profile.hpp"
#include "logging/logger.hpp"
#include "medical/case_images.hpp"
#include "medical/cases.hpp"
#include "medical/workspace.hpp"
#include "net/http_client.hpp"
#include "persistence/credentials/provider_endpoints.hpp"
#include "platform/shell_open.hpp"
#include "platform/text_services.hpp"
#include "platform/web_url.hpp"
#include "recording/microphone_permission.hpp"
#include "recording/recorder.hpp"
#include "recording/recorder_handle.hpp"
#include "medical/case_picker.hpp"

namespace qm::commands {

namespace {

namespace fs = std::filesystem;
using recording::PermissionStatus;

constexpr std::chrono::seconds kNetworkCheckTimeout{8};
constexpr std::string_view kLogExportNoSpace = "复制日志失败：磁盘空间不足，请清理出一些空间后再导出。";
constexpr std::string_view kLogExportFailed = "复制日志失败：没能写到所选的位置，请换一个位置再导出。";
constexpr std::size_t kClipboardSearchChars = 2000;

// The monitor's audio goes nowhere.
class DiscardingSink final : public recording::AudioSink {
public:
    void push(std::span<const std::uint8_t>) override {}
};

// The root of the default model service's address.
std::string default_network_check_url() { return platform::web_origin(creds::kArkDefaultBaseUrl).value_or("") + "/"; }

std::string_view permission_display_name(PermissionStatus s) {
    switch (s) {
        case PermissionStatus::Granted: return "Granted";
        case PermissionStatus::Denied: return "Denied";
        case PermissionStatus::NotDetermined: return "NotDetermined";
        case PermissionStatus::Restricted: return "Restricted";
        case PermissionStatus::NotApplicable: return "NotApplicable";
    }
    return "NotDetermined";
}

Reply status_reply(PermissionStatus s) { return reply_json(nlohmann::json(recording::permission_status_text(s))); }

void bring_to_front(framework::Window& window) {
    if (auto shown = window.show(); !shown) log::warn("[main] show failed: {}", shown.error().message());
    (void)window.unminimize();
    (void)window.set_focus();
}

PermissionStatus prompt_microphone_access(const framework::AppHandle& app, const recording::ProbeOptions& probe) {
    if (auto main = app.get_window(window::kMain)) bring_to_front(*main);
    return recording::probe_microphone_access(probe);
}

// The first 2,000 characters of the text, or none when they are only white space.
std::optional<std::string> clipboard_search_text(const std::string& copied) {
    const std::string kept(utf::truncate_scalars(copied, kClipboardSearchChars));
    if (text::trim(kept).empty()) return std::nullopt;
    return kept;
}

}  // namespace

std::vector<std::string> system_settings_command(const std::string& pane) {
    if (pane == "sound") return {"gnome-control-center", "sound"};
    if (pane == "accessibility") return {"gnome-control-center", "universal-access"};
    if (pane == "microphone") return {"gnome-control-center", "microphone"};
    return {"gnome-control-center"};
}

// What the address parser says of a web address that names no host.
constexpr std::string_view kNoHost = "the address names no host";

TextOrError absolute_url_scheme(std::string_view url) {
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::string_view s = url;
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
    const auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(s[0]))
        return std::unexpected(std::string("relative URL without a base"));
    std::string scheme;
    for (char c : s.substr(0, colon)) {
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return std::unexpected(std::string("relative URL without a base"));
        scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    std::string_view rest = s.substr(colon + 1);
    if ((scheme == "http" || scheme == "https") && rest.find_first_not_of("/\\") != std::string_view::npos) {
        std::string_view host = rest.substr(rest.find_first_not_of("/\\"));
        host = host.substr(0, host.find_first_of("/\\?#"));
        if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
        if (host.empty() || host.front() == ':') return std::unexpected(std::string(kNoHost));
    } else if (scheme == "http" || scheme == "https") {
        return std::unexpected(std::string(kNoHost));
    }
    return scheme;
}

void add_settings_system_commands(CommandTable& table, SystemCommandServices given) {
    auto services = std::make_shared<SystemCommandServices>(std::move(given));
    if (services->network_check_url.empty()) services->network_check_url = default_network_check_url();
    if (!services->launch) services->launch = platform::launch_detached;
    auto probe = [services] {
        recording::ProbeOptions p;
        p.host = services->audio_host;
        p.registry = services->registry;
        return p;
    };

    // -- platform and diagnostics
    table.add_async("check_network", [services](Call&) -> Reply {
        const auto start = std::chrono::steady_clock::now();
        net::HttpRequest request;
        request.url = services->network_check_url;
        request.timeout = std::chrono::milliseconds(kNetworkCheckTimeout);
        request.max_response_bytes = 0;
        bool head_arrived = false;
        std::chrono::steady_clock::time_point arrived;
        request.on_body_chunk = [&](std::string_view) {
            head_arrived = true;
            arrived = std::chrono::steady_clock::now();
            return false;  // the body is not needed
        };
        auto response = net::shared_http_client()->send(request);
        nlohmann::ordered_json status;
        const bool online =
            response.has_value() || (head_arrived && response.error().kind == net::HttpError::Kind::Aborted);
        status["online"] = online;
        if (online) {
            const auto end = head_arrived ? arrived : std::chrono::steady_clock::now();
            status["latencyMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
        } else {
            status["latencyMs"] = nullptr;
        }
        return reply_json(status);
    });

    table.add_sync("get_platform_capabilities", [](Call&) -> Reply {
        nlohmann::ordered_json c;
        c["platform"] = "desktop";
        c["supportsImeInput"] = true;
        c["supportsOverlay"] = true;
        c["supportsDesktopHotkey"] = true;
        c["supportsTray"] = true;
        c["supportsLocalAsr"] = false;
        c["supportsInAppDictation"] = false;
        c["supportsAutoUpdate"] = true;
        return reply_json(c);
    });

    table.add_sync("get_windows_ime_status", [](Call&) -> Reply {
        const auto status = insertion::windows_ime_status(*platform::default_registry());
        nlohmann::ordered_json s;
        s["state"] = insertion::windows_ime_state_name(status.state);
        s["usingTsfBackend"] = status.usingTsfBackend;
        s["message"] = status.message;
        s["dllPath"] = status.dllPath ? nlohmann::ordered_json(*status.dllPath) : nlohmann::ordered_json(nullptr);
        return reply_json(s);
    });

    table.add_sync("export_error_log", with_args<std::string>({"targetPath"},
        [](Call& call, const std::string& target) -> Reply {
            if (!chosen_in_save_dialog(call, target)) return reject(std::string(kNotTheChosenSavePath));
            const fs::path source = log::log_dir() / "quillmate.log";
            std::error_code ec;
            if (!fs::is_regular_file(source, ec)) return reject("日志文件不存在：" + source.string());
            // The copy is the user's, where they chose: the mode their umask gives, not the log's own (0600).
            auto bytes = read_file_bytes(source);
            Status written = bytes ? write_file_atomically(target, *bytes, kUserFileMode) : Status(fail(bytes.error()));
            if (!written) {
                log::warn("[settings] export error log to {} failed: {}", target, written.error().full_text());
                return reject(written.error().code() == std::errc::no_space_on_device ? std::string(kLogExportNoSpace)
                                                                                      : std::string(kLogExportFailed));
            }
            return reply_null();
        }));

    table.add_sync("open_external_url", with_args<std::string>({"url"}, [](Call&, const std::string& url) -> Reply {
        auto scheme = absolute_url_scheme(url);
        if (!scheme) return reject("invalid URL: " + scheme.error());
        if (*scheme == "https" || *scheme == "http")
            return reject("native external URL fallback is only wired on Android");
        return reject("unsupported URL scheme: " + *scheme);
    }));

    table.add_sync("request_android_accessibility_permission", [](Call&) -> Reply {
        return reply_text(
            R"({"launched":false,"message":"Android accessibility settings are only available on Android"})");
    });
    table.add_sync("get_android_accessibility_status", [](Call&) -> Reply {
        return reply_text(
            R"({"state":"notAndroid","enabled":false,"message":"Android accessibility backend is only available on Android"})");
    });
    table.add_sync("request_android_overlay_permission", [](Call&) -> Reply {
        return reply_text(R"({"launched":false,"message":"Android overlay permission is only available on Android"})");
    });
    table.add_sync("get_android_overlay_status", [](Call&) -> Reply {
        return reply_text(
            R"({"permission":"notAndroid","overlayVisible":false,"message":"Android overlay is only available on Android"})");
    });
    for (const char* name : {"show_android_overlay", "hide_android_overlay"})
        table.add_sync(name, [](Call&) -> Reply { return reject("Android overlay is only available on Android"); });

    // -- microphone level monitor
    table.add_async("start_microphone_level_monitor", with_args<std::string, State<recording::RecorderSlot>>(
        {"deviceName", "recorderSlot"},
        [services](Call& call, const std::string& name, const std::shared_ptr<recording::RecorderSlot>& slot) -> Reply {
            const framework::AppHandle app = call.app();
            {
                std::lock_guard lock(slot->mutex);
                if (auto previous = std::exchange(slot->recorder, nullptr)) previous->stop();
            }
            // The system's consent switches deny the microphone before any device is opened.
            const bool denied = services->registry
                                    ? recording::microphone_consent_from_registry(*services->registry, std::nullopt)
                                    : recording::microphone_consent_denied();
            if (denied)
                return reject(recording::RecorderError{recording::RecorderError::Kind::PermissionDenied, {}}.message());
            const std::string trimmed = std::string(text::trim(name));
            std::optional<std::string> device;
            if (!trimmed.empty()) device = trimmed;
            recording::RecorderOptions recorder_options;
            recorder_options.host = services->audio_host;
            auto started = recording::start_recorder(
                device, std::make_shared<DiscardingSink>(),
                [app](float level) {
                    nlohmann::ordered_json payload;
                    if (std::isfinite(level))
                        payload["level"] = static_cast<double>(level);
                    else
                        payload["level"] = nullptr;
                    (void)app.emit(event::kMicrophoneLevel, payload);
                },
                std::nullopt, recorder_options);
            if (!started) return reject(started.error().message());
            std::shared_ptr<recording::RecorderHandle> fresh = std::move(started->recorder);
            std::lock_guard lock(slot->mutex);
            if (auto overlapped = std::exchange(slot->recorder, fresh)) overlapped->stop();
            return reply_null();
        }));
    table.add_async("stop_microphone_level_monitor", [](Call& call) -> Reply {
        auto slot = call.app().try_state<recording::RecorderSlot>();
        if (!slot) return reply_null();
        std::shared_ptr<recording::RecorderHandle> running;
        {
            std::lock_guard lock(slot->mutex);
            running = std::exchange(slot->recorder, nullptr);
        }
        if (running) running->stop();
        return reply_null();
    });

    // -- permissions and settings panes
    table.add_sync("check_microphone_permission",
                   [probe](Call&) -> Reply { return status_reply(recording::probe_microphone_access(probe())); });
    table.add_sync("request_microphone_permission", [probe](Call& call) -> Reply {
        return status_reply(prompt_microphone_access(call.app(), probe()));
    });
    table.add_sync("trigger_microphone_prompt", [probe](Call& call) -> Reply {
        const auto status = prompt_microphone_access(call.app(), probe());
        if (status == PermissionStatus::Granted) return reply_null();
        return reject("microphone permission is " + std::string(permission_display_name(status)));
    });
    for (const char* name : {"check_accessibility_permission", "request_accessibility_permission"})
        table.add_sync(name, [](Call&) -> Reply { return status_reply(PermissionStatus::NotApplicable); });
    table.add_sync("open_system_settings", with_args<std::string>({"pane"},
        [services](Call&, const std::string& pane) -> Reply {
            const std::intptr_t answer = services->launch(system_settings_command(pane));
            if (answer > 32) return reply_null();
            return reject("ShellExecuteW failed: " + std::to_string(static_cast<long long>(answer)));
        }));

    // -- case picker
    table.add_async("list_case_picker_cases", [](Call& call) -> Reply {
        auto ws = medical::Workspace::for_app(call.app());
        auto cases = medical::load_enabled_medical_cases(*ws);
        if (!cases) return reject(cases.error());
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& c : *cases) {
            nlohmann::ordered_json item;
            item["id"] = c.id;
            item["title"] = c.title;
            item["description"] = c.description;
            list.push_back(std::move(item));
        }
        return reply_json(list);
    });
    table.add_async("load_case_thumbnail", with_args<std::string>({"caseId"},
        [](Call& call, const std::string& id) -> Reply {
            auto ws = medical::Workspace::for_app(call.app());
            auto bytes = medical::read_enabled_case_image(*ws, id);
            if (!bytes) return reject(bytes.error());
            auto thumbnail = medical::render_case_thumbnail(*bytes);
            if (!thumbnail) return reject(thumbnail.error());
            return reply_json(nlohmann::json(*thumbnail));
        }),
        AsyncLane::Compute);  // a page asks for every case's picture at once: they decode a few at a time
    table.add_sync("read_case_search_clipboard_text", [services](Call&) -> Reply {
        auto clipboard = services->clipboard ? services->clipboard : platform::default_clipboard();
        auto text = clipboard->read_text();
        if (!text) return reject("剪贴板里没有可读取的文字：" + text.error().message());
        auto kept = clipboard_search_text(*text);
        return reply_json(kept ? nlohmann::json(*kept) : nlohmann::json(nullptr));
    });
    table.add_sync("show_case_picker", [](Call& call) -> Reply {
        if (auto opened = medical::open_case_picker(call.app()); !opened) return reject(opened.error().message());
        return reply_null();
    });
    table.add_sync("show_face_template_picker", [](Call& call) -> Reply {
        if (auto opened = medical::open_face_template_picker(call.app()); !opened)
            return reject(opened.error().message());
        return reply_null();
    });
    table.add_sync("show_main_experience", with_args<std::string>({"target"},
        [services](Call& call, const std::string& target) -> Reply {
            if (target != "cases") return reject("不支持的页面目标");
            const framework::AppHandle app = call.app();
            if (auto main = app.get_window(window::kMain)) bring_to_front(*main);
            auto clipboard = services->clipboard ? services->clipboard : platform::default_clipboard();
            std::optional<std::string> text;
            if (auto read = clipboard->read_text()) text = clipboard_search_text(*read);
            nlohmann::ordered_json payload;
            payload["target"] = "cases";
            payload["clipboardText"] = text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
            if (auto sent = app.emit_to(window::kMain, event::kMedicalOpenExperience, payload); !sent)
                return reject("打开页面失败：" + sent.error().message());
            return reply_null();
        }));
}

}  // namespace qm::commands
