#include "commands/local_asr_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "asr/local/local_engines.hpp"
#include "asr/local/model_downloads.hpp"
#include "asr/local/sherpa_runtime.hpp"
#include "commands/replies.hpp"
#include "coordinator/asr_wiring/readiness.hpp"
#include "coordinator/coordinator.hpp"
#include "core/text.hpp"
#include "logging/logger.hpp"

namespace qm::commands {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEngineUnavailable = "本地 ASR 引擎本期仅 macOS 可用";

std::expected<std::string, std::string> model_id_arg(const Call& call) {
    auto id = call.arg<std::string>("modelId");
    if (!id) return std::unexpected(id.error());
    if (!asr::qwen_repository(*id)) return std::unexpected(fmt::format("unknown model id: {}", *id));
    return id;
}

std::optional<std::string> normalize_models_base_dir(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string trimmed(text::trim(*text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

asr::DownloadEventSink sink_of(const framework::AppHandle& app) {
    return [app](std::string_view event, const std::string& payload) { return app.emit_text(event, payload); };
}

std::string storage_json(const std::optional<std::string>& base, const fs::path& root) {
    nlohmann::ordered_json j;
    j["modelsBaseDir"] = base ? nlohmann::ordered_json(*base) : nlohmann::ordered_json();
    j["modelsRootDir"] = root.string();
    j["isDefault"] = !base.has_value();
    return j.dump();
}

Reply storage_settings(coord::Coordinator& c, const ModelsFolderHooks& hooks) {
    const auto base = normalize_models_base_dir(c.preferences_snapshot().localAsrModelsBaseDir);
    auto root = hooks.models_dir(base ? std::optional<std::string_view>(*base) : std::nullopt);
    if (!root) return reject(root.error().full_text());
    return reply_text(storage_json(base, *root));
}

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code e1, e2;
    const fs::path ca = fs::canonical(a, e1);
    const fs::path cb = fs::canonical(b, e2);
    return !e1 && !e2 && ca == cb;
}

// True when `inner` lies strictly below `outer` (both resolved).
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
    std::error_code e1, e2;
    const fs::path i = fs::weakly_canonical(inner, e1);
    const fs::path o = fs::weakly_canonical(outer, e2);
    if (e1 || e2 || i == o) return false;
    auto it = i.begin();
    for (const auto& part : o) {
        if (it == i.end() || *it != part) return false;
        ++it;
    }
    return true;
}

// The Qwen3-ASR model's folder for the call's model.
std::expected<std::pair<std::string, fs::path>, std::string> model_folder(const Call& call,
                                                                          const asr::DownloadManager& manager) {
    auto id = model_id_arg(call);
    if (!id) return std::unexpected(id.error());
    auto dir = asr::qwen_asr_model_dir(manager.environment.models_root, *id);
    if (!dir) return std::unexpected(dir.error().full_text());
    return std::make_pair(*id, *dir);
}

Reply save_one(coord::Coordinator& c, const std::function<void(prefs::Preferences&)>& change) {
    prefs::Preferences copy = c.preferences_snapshot();
    change(copy);
    return reply_status(c.preferences->save(copy));
}

Reply engine_status(coord::Coordinator& c) {
    nlohmann::ordered_json j;
    j["loaded"] = false;
    j["modelId"] = nullptr;
    j["keepLoadedSecs"] = c.preferences_snapshot().localAsrKeepLoadedSecs;
    return reply_json(j);
}

// Moves the models folder: stop every download and preparation, release the loaded models, move the files, save
// the preference (and move the files back when that save fails, so that the setting and the files agree).
Reply set_models_base_dir(Call& call, const ModelsFolderHooks& hooks) {
    auto c = call.state<coord::Coordinator>("coord");
    if (!c) return reject(c.error());
    auto qwen = call.state<asr::DownloadManager>("qwenManager");
    if (!qwen) return reject(qwen.error());
    auto sherpa_manager = call.state<asr::SherpaDownloadManager>("sherpaManager");
    if (!sherpa_manager) return reject(sherpa_manager.error());
    auto sherpa_runtime = call.state<asr::SherpaOnnxRuntime>("sherpaRuntime");
    if (!sherpa_runtime) return reject(sherpa_runtime.error());
    auto foundry = call.state<asr::FoundryLocalRuntime>("foundryRuntime");
    if (!foundry) return reject(foundry.error());
    auto argument = call.optional_arg<std::string>("modelsBaseDir");
    if (!argument) return reject(argument.error());

    const auto new_base = normalize_models_base_dir(*argument);
    auto view = [](const std::optional<std::string>& b) {
        return b ? std::optional<std::string_view>(*b) : std::nullopt;
    };
    auto new_root = hooks.probe_writable(view(new_base));
    if (!new_root) return reject(new_root.error().full_text());
    const auto old_base = normalize_models_base_dir((*c)->preferences_snapshot().localAsrModelsBaseDir);
    auto old_root = hooks.models_dir(view(old_base));
    if (!old_root) return reject(old_root.error().full_text());
    const bool same = same_folder(*old_root, *new_root);
    if (same && old_base == new_base) return storage_settings(**c, hooks);
    if (!same && (strictly_inside(*new_root, *old_root) || strictly_inside(*old_root, *new_root)))
        return reject(fmt::format("新的模型目录 {} 与当前模型目录 {} 互相包含，请选择另一个文件夹", new_root->string(),
                                  old_root->string()));

    // The Foundry Local client keeps the models folder it was created with for the whole session.
    if (!same && (*foundry)->client())
        return reject("Foundry Local has already been initialized in this app session; restart the app before "
                      "changing the model storage location");

    for (auto id : asr::kQwenModelIds) asr::cancel_local_asr_download(**qwen, std::string(id));
    for (const auto& entry : asr::sherpa_catalog_entries()) asr::cancel_sherpa_download(**sherpa_manager, entry.alias);
    (*foundry)->prepare_cancel.store(true);
    (*sherpa_runtime)->prepare_cancel.store(true);
    coord::emit_local_asr_engine_changed(**c);
    if (auto engines = (*c)->services().local_engines) {
        if (auto released = engines->release_foundry_model(*foundry); !released) return reject(released.error());
    }
    asr::release_sherpa_model(**sherpa_runtime);
    for (int check = 0;; ++check) {
        if (!(*qwen)->any_active() && !(*sherpa_manager)->any_active()) break;
        if (check >= hooks.stop_checks)
            return reject("local ASR downloads are still stopping; retry after cancellation finishes");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (auto moved = hooks.migrate(*old_root, *new_root); !moved) return reject(moved.error().full_text());
    prefs::Preferences fresh = (*c)->preferences_snapshot();
    fresh.localAsrModelsBaseDir = new_base.value_or(std::string());
    if (auto saved = (*c)->preferences->save(fresh); !saved) {
        if (!same) {
            if (auto back = hooks.migrate(*new_root, *old_root); !back)
                log::error("[local-asr] moving the models back to {} failed: {}", old_root->string(),
                           back.error().full_text());
        }
        return reject(saved.error().message());
    }
    return storage_settings(**c, hooks);
}

}  // namespace

std::expected<bool, std::string> mirror_choice(const Call& call) {
    auto mirror = call.optional_arg<std::string>("mirror");
    if (!mirror) return std::unexpected(mirror.error());
    return *mirror && **mirror == "hf-mirror";
}

void add_local_asr_commands(CommandTable& table, ModelsFolderHooks hooks) {
    table.add_sync("local_asr_get_settings", [hooks](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        const prefs::Preferences p = (*c)->preferences_snapshot();
        const auto base = normalize_models_base_dir(p.localAsrModelsBaseDir);
        auto root = hooks.models_dir(base ? std::optional<std::string_view>(*base) : std::nullopt);
        nlohmann::ordered_json j;
        j["providerId"] = "local-qwen3";
        j["activeModel"] = p.localAsrActiveModel;
        j["mirror"] = p.localAsrMirror;
        j["modelsBaseDir"] = base ? nlohmann::ordered_json(*base) : nlohmann::ordered_json();
        j["modelsRootDir"] = root ? root->string() : std::string();
        j["engineAvailable"] = false;
        return reply_json(j);
    });
    table.add_sync("local_asr_storage_settings", [hooks](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        return storage_settings(**c, hooks);
    });
    table.add_async("local_asr_set_models_base_dir",
                    [hooks](Call& call) -> Reply { return set_models_base_dir(call, hooks); });
    table.add_sync("local_asr_set_mirror", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        auto mirror = call.arg<std::string>("mirror");
        if (!mirror) return reject(mirror.error());
        return save_one(**c, [&](prefs::Preferences& p) { p.localAsrMirror = *mirror; });
    });
    table.add_sync("local_asr_set_active_model", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        auto id = model_id_arg(call);
        if (!id) return reject(id.error());
        return save_one(**c, [&](prefs::Preferences& p) { p.localAsrActiveModel = *id; });
    });
    table.add_sync("local_asr_set_keep_loaded_secs", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        auto seconds = call.arg<std::uint32_t>("seconds");
        if (!seconds) return reject(seconds.error());
        auto saved = save_one(**c, [&](prefs::Preferences& p) { p.localAsrKeepLoadedSecs = *seconds; });
        if (saved) coord::emit_local_asr_engine_changed(**c);
        return saved;
    });
    table.add_sync("local_asr_list_models", [](Call& call) -> Reply {
        auto manager = call.state<asr::DownloadManager>("manager");
        if (!manager) return reject(manager.error());
        const auto& root = (*manager)->environment.models_root;
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (auto id : asr::kQwenModelIds) {
            nlohmann::ordered_json j;
            j["id"] = id;
            j["hfRepo"] = *asr::qwen_repository(id);
            j["downloadedBytes"] = asr::qwen_model_downloaded_bytes(root, id);
            auto dir = asr::qwen_asr_model_dir(root, id);
            std::error_code ec;
            j["isDownloaded"] = dir && fs::exists(*dir / std::string(asr::kQwenReadyMarker), ec);
            out.push_back(std::move(j));
        }
        return reply_json(out);
    });
    table.add_sync("local_asr_model_dir", [](Call& call) -> Reply {
        auto manager = call.state<asr::DownloadManager>("manager");
        if (!manager) return reject(manager.error());
        auto folder = model_folder(call, **manager);
        if (!folder) return reject(folder.error());
        return reply_json(nlohmann::json(folder->second.string()));
    });
    table.add_sync("local_asr_reveal_model_dir", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        auto manager = call.state<asr::DownloadManager>("manager");
        if (!manager) return reject(manager.error());
        auto folder = model_folder(call, **manager);
        if (!folder) return reject(folder.error());
        std::error_code ec;
        fs::create_directories(folder->second, ec);
        if (ec) return reject(fmt::format("create {} failed: {}", folder->second.string(), ec.message()));
        const std::intptr_t shown = (*c)->services().shell_opener->shell_execute("open", folder->second.string());
        if (shown <= 32) return reject(fmt::format("ShellExecuteW failed: {}", shown));
        return reply_null();
    });
    table.add_sync("local_asr_reveal_models_root", [hooks](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        const auto base = normalize_models_base_dir((*c)->preferences_snapshot().localAsrModelsBaseDir);
        auto root = hooks.models_dir(base ? std::optional<std::string_view>(*base) : std::nullopt);
        if (!root) return reject(root.error().full_text());
        const std::intptr_t shown = (*c)->services().shell_opener->shell_execute("open", root->string());
        if (shown <= 32) return reject(fmt::format("ShellExecuteW failed: {}", shown));
        return reply_null();
    });
    table.add_sync("local_asr_delete_model", [](Call& call) -> Reply {
        auto manager = call.state<asr::DownloadManager>("manager");
        if (!manager) return reject(manager.error());
        auto id = model_id_arg(call);
        if (!id) return reject(id.error());
        auto dir = asr::qwen_asr_model_dir((*manager)->environment.models_root, *id);
        if (!dir) return reject(dir.error().message());
        std::error_code ec;
        if (!fs::exists(*dir, ec)) return reply_null();
        fs::remove_all(*dir, ec);
        if (ec) return reject(fmt::format("remove dir failed: {}", dir->string()));
        return reply_null();
    });
    table.add_async("local_asr_fetch_remote_info", [](Call& call) -> Reply {
        auto manager = call.state<asr::DownloadManager>("manager");
        if (!manager) return reject(manager.error());
        auto id = model_id_arg(call);
        if (!id) return reject(id.error());
        auto mirror = mirror_choice(call);
        if (!mirror) return reject(mirror.error());
        auto info = asr::fetch_local_asr_tree((*manager)->environment.hub, *id, *mirror);
        if (!info) return reject(info.error().full_text());
        return reply_text(asr::local_asr_remote_info_json(*info));
    });
    table.add_sync("local_asr_download_model", [](Call& call) -> Reply {
        auto manager = call.state<asr::DownloadManager>("manager");
        if (!manager) return reject(manager.error());
        auto id = model_id_arg(call);
        if (!id) return reject(id.error());
        auto mirror = mirror_choice(call);
        if (!mirror) return reject(mirror.error());
        asr::start_local_asr_download(*manager, sink_of(call.app()), *id, *mirror);
        return reply_null();
    });
    table.add_sync("local_asr_cancel_download", [](Call& call) -> Reply {
        auto manager = call.state<asr::DownloadManager>("manager");
        if (!manager) return reject(manager.error());
        auto id = model_id_arg(call);
        if (!id) return reject(id.error());
        asr::cancel_local_asr_download(**manager, *id);
        return reply_null();
    });
    table.add_sync("local_asr_engine_status", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        return engine_status(**c);
    });
    table.add_sync("local_asr_preload", [](Call&) -> Reply { return reply_null(); });
    table.add_sync("local_asr_release_engine", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        coord::emit_local_asr_engine_changed(**c);
        return reply_null();
    });
    table.add_async("local_asr_test_model", [](Call& call) -> Reply {
        auto id = model_id_arg(call);
        if (!id) return reject(id.error());
        return reject(std::string(kEngineUnavailable));
    });
}

}  // namespace qm::commands
