#include "commands/qwen3_asr_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "asr/model_downloads/model_downloads.hpp"
#include "commands/coordinator_state.hpp"
#include "commands/local_models.hpp"
#include "commands/replies.hpp"
#include "coordinator/asr_wiring/readiness.hpp"
#include "coordinator/coordinator.hpp"
#include "core/error.hpp"

namespace qm::commands {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEngineUnavailable = "本地 ASR 引擎本期仅 macOS 可用";

// The `modelId` argument: one of the Qwen3-ASR models.
TextOrError known_model_id(std::string id) {
    if (!asr::qwen_repository(id)) return std::unexpected(fmt::format("unknown model id: {}", id));
    return id;
}
using QwenModelId = Checked<std::string, &known_model_id>;
using QwenManager = State<asr::DownloadManager>;
using QwenManagerPtr = std::shared_ptr<asr::DownloadManager>;

// The folder of a Qwen3-ASR model (not created).
Result<fs::path> qwen_model_folder(const asr::DownloadManager& manager, const std::string& id) {
    return asr::qwen_asr_model_dir(manager.environment.models_root, id);
}

// Changes one setting on the stored record under the store's lock, so that a change made meanwhile is kept.
Reply save_one(coord::Coordinator& c, const std::function<void(prefs::Preferences&)>& change) {
    auto stored = c.preferences->update(change);
    if (!stored) return reject(stored.error().message());
    return reply_null();
}

Reply engine_status(coord::Coordinator& c) {
    nlohmann::ordered_json j;
    j["loaded"] = false;
    j["modelId"] = nullptr;
    j["keepLoadedSecs"] = c.preferences_snapshot().localAsrKeepLoadedSecs;
    return reply_json(j);
}

}  // namespace

void add_qwen3_asr_commands(CommandTable& table, ModelsFolderServices services) {
    table.add_sync("local_asr_get_settings", with_args<CoordState>({"coord"},
        [services](Call&, const CoordPtr& c) -> Reply {
            const prefs::Preferences p = c->preferences_snapshot();
            const auto base = normalize_models_base_dir(p.localAsrModelsBaseDir);
            auto root = current_models_root(*c, services);
            nlohmann::ordered_json j;
            j["providerId"] = "local-qwen3";
            j["activeModel"] = p.localAsrActiveModel;
            j["mirror"] = p.localAsrMirror;
            j["modelsBaseDir"] = base ? nlohmann::ordered_json(*base) : nlohmann::ordered_json();
            j["modelsRootDir"] = root ? root->string() : std::string();
            j["engineAvailable"] = false;
            return reply_json(j);
        }));
    table.add_sync("local_asr_set_mirror", with_args<CoordState, std::string>({"coord", "mirror"},
        [](Call&, const CoordPtr& c, const std::string& mirror) -> Reply {
            return save_one(*c, [&](prefs::Preferences& p) { p.localAsrMirror = mirror; });
        }));
    table.add_sync("local_asr_set_active_model", with_args<CoordState, QwenModelId>({"coord", "modelId"},
        [](Call&, const CoordPtr& c, const std::string& id) -> Reply {
            return save_one(*c, [&](prefs::Preferences& p) { p.localAsrActiveModel = id; });
        }));
    table.add_sync("local_asr_set_keep_loaded_secs", with_args<CoordState, std::uint32_t>({"coord", "seconds"},
        [](Call&, const CoordPtr& c, std::uint32_t seconds) -> Reply {
            auto saved = save_one(*c, [&](prefs::Preferences& p) { p.localAsrKeepLoadedSecs = seconds; });
            if (saved) coord::emit_local_asr_engine_changed(*c);
            return saved;
        }));
    table.add_sync("local_asr_list_models", with_args<QwenManager>({"manager"},
        [](Call&, const QwenManagerPtr& manager) -> Reply {
            const auto& root = manager->environment.models_root;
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
        }));
    table.add_sync("local_asr_model_dir", with_args<QwenManager, QwenModelId>({"manager", "modelId"},
        [](Call&, const QwenManagerPtr& manager, const std::string& id) -> Reply {
            return reply_model_folder(qwen_model_folder(*manager, id));
        }));
    table.add_sync("local_asr_reveal_model_dir", with_args<CoordState, QwenManager, QwenModelId>(
        {"coord", "manager", "modelId"},
        [](Call&, const CoordPtr& c, const QwenManagerPtr& manager, const std::string& id) -> Reply {
            return reveal_model_folder(*c, qwen_model_folder(*manager, id), CreateFirst::Yes);
        }));
    table.add_sync("local_asr_delete_model", with_args<QwenManager, QwenModelId>({"manager", "modelId"},
        [](Call&, const QwenManagerPtr& manager, const std::string& id) -> Reply {
            auto dir = asr::qwen_asr_model_dir(manager->environment.models_root, id);
            if (!dir) return reject(dir.error().message());
            std::error_code ec;
            if (!fs::exists(*dir, ec)) return reply_null();
            fs::remove_all(*dir, ec);
            if (ec) return reject(fmt::format("remove dir failed: {}", dir->string()));
            return reply_null();
        }));
    table.add_async("local_asr_fetch_remote_info", with_args<QwenManager, QwenModelId, MirrorArg>(
        {"manager", "modelId", "mirror"},
        [](Call&, const QwenManagerPtr& manager, const std::string& id, bool mirror) -> Reply {
            const auto control = asr::listing_control(manager->environment.tuning, manager->listing_cancel());
            auto info = asr::fetch_local_asr_tree(manager->environment.hub, id, mirror, control);
            if (!info) return reject(asr::listing_failure_text(info.error(), control.cancel.stop_requested()));
            return reply_text(asr::local_asr_remote_info_json(*info));
        }));
    table.add_sync("local_asr_download_model",
                   with_args<QwenManager, QwenModelId, MirrorArg>(
                       {"manager", "modelId", "mirror"},
                       [](Call& call, const QwenManagerPtr& manager, const std::string& id, bool mirror) -> Reply {
                           asr::start_local_asr_download(manager, download_event_sink(call.app()), id, mirror);
                           return reply_null();
                       }));
    table.add_sync("local_asr_cancel_download", with_args<QwenManager, QwenModelId>({"manager", "modelId"},
        [](Call&, const QwenManagerPtr& manager, const std::string& id) -> Reply {
            asr::cancel_local_asr_download(*manager, id);
            return reply_null();
        }));
    table.add_sync("local_asr_engine_status", with_args<CoordState>({"coord"},
        [](Call&, const CoordPtr& c) -> Reply { return engine_status(*c); }));
    table.add_sync("local_asr_preload", [](Call&) -> Reply { return reply_null(); });
    table.add_sync("local_asr_release_engine", with_args<CoordState>({"coord"}, [](Call&, const CoordPtr& c) -> Reply {
        coord::emit_local_asr_engine_changed(*c);
        return reply_null();
    }));
    // The model is checked, but no engine runs here.
    table.add_async("local_asr_test_model", with_args<QwenModelId>({"modelId"}, [](Call&, const std::string&) -> Reply {
        return reject(std::string(kEngineUnavailable));
    }));
}

}  // namespace qm::commands
