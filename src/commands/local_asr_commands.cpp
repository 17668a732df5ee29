#include "commands/local_asr_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "asr/local_engines/local_engines.hpp"
#include "asr/model_downloads/model_downloads.hpp"
#include "asr/sherpa/sherpa_runtime.hpp"
#include "commands/coordinator_state.hpp"
#include "commands/local_models.hpp"
#include "commands/replies.hpp"
#include "coordinator/asr_wiring/readiness.hpp"
#include "coordinator/coordinator.hpp"
#include "core/text.hpp"
#include "logging/logger.hpp"

namespace qm::commands {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEngineUnavailable = "本地 ASR 引擎本期仅 macOS 可用";

// The `modelId` argument: one of the Qwen3-ASR models.
std::expected<std::string, std::string> known_model_id(std::string id) {
    if (!asr::qwen_repository(id)) return std::unexpected(fmt::format("unknown model id: {}", id));
    return id;
}
using ModelId = Checked<std::string, &known_model_id>;
using Manager = State<asr::DownloadManager>;
using ManagerPtr = std::shared_ptr<asr::DownloadManager>;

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

// The folder of a Qwen3-ASR model (not created).
std::expected<fs::path, std::string> model_folder(const asr::DownloadManager& manager, const std::string& id) {
    auto dir = asr::qwen_asr_model_dir(manager.environment.models_root, id);
    if (!dir) return std::unexpected(dir.error().full_text());
    return *dir;
}

// The models folder of the current preference (created).
Result<fs::path> models_root(const coord::Coordinator& c, const ModelsFolderHooks& hooks) {
    const auto base = normalize_models_base_dir(c.preferences_snapshot().localAsrModelsBaseDir);
    return hooks.models_dir(base ? std::optional<std::string_view>(*base) : std::nullopt);
}

Reply storage_settings(coord::Coordinator& c, const ModelsFolderHooks& hooks) {
    const auto base = normalize_models_base_dir(c.preferences_snapshot().localAsrModelsBaseDir);
    auto root = models_root(c, hooks);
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

// The folders that proving a new models folder writable is about to make: it remembers the nearest folder that
// already exists above the new base, and unless kept, removes the empty folders made below it (deepest first).
class MadeFolders {
public:
    explicit MadeFolders(const std::optional<std::string>& base) {
        if (!base) return;
        std::error_code ec;
        fs::path p = fs::absolute(fs::path(*base), ec).lexically_normal();
        if (ec) return;
        while (!p.empty() && p != p.parent_path() && !fs::exists(fs::symlink_status(p, ec))) p = p.parent_path();
        existing_ = p;
    }
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    ~MadeFolders() {
        if (!existing_ || !leaf_) return;
        std::error_code ec;
        for (fs::path p = *leaf_; p != *existing_ && strictly_inside_lexically(p, *existing_); p = p.parent_path()) {
            if (!fs::is_empty(p, ec) || ec || !fs::remove(p, ec)) break;
        }
    }
    // The folder the probe answered with.
    void made(const fs::path& leaf) {
        std::error_code ec;
        leaf_ = fs::absolute(leaf, ec).lexically_normal();
        if (ec) leaf_.reset();
    }
    void keep() { existing_.reset(); }

private:
    static bool strictly_inside_lexically(const fs::path& inner, const fs::path& outer) {
        const fs::path rel = inner.lexically_relative(outer);
        return !rel.empty() && rel != "." && *rel.begin() != "..";
    }
    std::optional<fs::path> existing_;
    std::optional<fs::path> leaf_;
};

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

// Moves the models folder: stop every download and preparation, release the loaded models, move the files, save
// the preference (and move the files back when that save fails, so that the setting and the files agree).
Reply set_models_base_dir(const ModelsFolderHooks& hooks, const CoordPtr& c,
                          const std::shared_ptr<asr::DownloadManager>& qwen,
                          const std::shared_ptr<asr::SherpaDownloadManager>& sherpa_manager,
                          const std::shared_ptr<asr::SherpaOnnxRuntime>& sherpa_runtime,
                          const std::shared_ptr<asr::FoundryLocalRuntime>& foundry,
                          const std::optional<std::string>& argument) {
    const auto new_base = normalize_models_base_dir(argument);
    auto view = [](const std::optional<std::string>& b) {
        return b ? std::optional<std::string_view>(*b) : std::nullopt;
    };
    // A refused folder leaves nothing behind, not even the folders the probe made.
    MadeFolders probe_folders(new_base);
    auto new_root = hooks.probe_writable(view(new_base));
    if (!new_root) return reject(new_root.error().full_text());
    probe_folders.made(*new_root);
    const auto old_base = normalize_models_base_dir(c->preferences_snapshot().localAsrModelsBaseDir);
    auto old_root = hooks.models_dir(view(old_base));
    if (!old_root) return reject(old_root.error().full_text());
    const bool same = same_folder(*old_root, *new_root);
    if (same && old_base == new_base) return storage_settings(*c, hooks);
    if (!same && (strictly_inside(*new_root, *old_root) || strictly_inside(*old_root, *new_root)))
        return reject(fmt::format("新的模型目录 {} 与当前模型目录 {} 互相包含，请选择另一个文件夹", new_root->string(),
                                  old_root->string()));

    // The Foundry Local client keeps the models folder it was created with for the whole session.
    if (!same && foundry->client())
        return reject("Foundry Local has already been initialized in this app session; restart the app before "
                      "changing the model storage location");

    for (auto id : asr::kQwenModelIds) asr::cancel_local_asr_download(*qwen, std::string(id));
    for (const auto& entry : asr::sherpa_catalog_entries()) asr::cancel_sherpa_download(*sherpa_manager, entry.alias);
    foundry->prepare_cancel.store(true);
    sherpa_runtime->prepare_cancel.store(true);
    coord::emit_local_asr_engine_changed(*c);
    if (auto engines = c->services().local_engines) {
        if (auto released = engines->release_foundry_model(foundry); !released) return reject(released.error());
    }
    asr::release_sherpa_model(*sherpa_runtime);
    for (int check = 0;; ++check) {
        if (!qwen->any_active() && !sherpa_manager->any_active()) break;
        if (check >= hooks.stop_checks)
            return reject("local ASR downloads are still stopping; retry after cancellation finishes");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    probe_folders.keep();
    if (auto moved = hooks.migrate(*old_root, *new_root); !moved) return reject(moved.error().full_text());
    prefs::Preferences fresh = c->preferences_snapshot();
    fresh.localAsrModelsBaseDir = new_base.value_or(std::string());
    if (auto saved = c->preferences->save(fresh); !saved) {
        if (!same) {
            if (auto back = hooks.migrate(*new_root, *old_root); !back)
                log::error("[local-asr] moving the models back to {} failed: {}", old_root->string(),
                           back.error().full_text());
        }
        return reject(saved.error().message());
    }
    return storage_settings(*c, hooks);
}

}  // namespace

void add_local_asr_commands(CommandTable& table, ModelsFolderHooks hooks) {
    table.add_sync("local_asr_get_settings", with_args<CoordState>({"coord"},
        [hooks](Call&, const CoordPtr& c) -> Reply {
            const prefs::Preferences p = c->preferences_snapshot();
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
        }));
    table.add_sync("local_asr_storage_settings", with_args<CoordState>({"coord"},
        [hooks](Call&, const CoordPtr& c) -> Reply { return storage_settings(*c, hooks); }));
    table.add_async("local_asr_set_models_base_dir",
                    with_args<CoordState, Manager, State<asr::SherpaDownloadManager>, State<asr::SherpaOnnxRuntime>,
                              State<asr::FoundryLocalRuntime>, std::optional<std::string>>(
                        {"coord", "qwenManager", "sherpaManager", "sherpaRuntime", "foundryRuntime", "modelsBaseDir"},
                        [hooks](Call&, const auto&... values) { return set_models_base_dir(hooks, values...); }));
    table.add_sync("local_asr_set_mirror", with_args<CoordState, std::string>({"coord", "mirror"},
        [](Call&, const CoordPtr& c, const std::string& mirror) -> Reply {
            return save_one(*c, [&](prefs::Preferences& p) { p.localAsrMirror = mirror; });
        }));
    table.add_sync("local_asr_set_active_model", with_args<CoordState, ModelId>({"coord", "modelId"},
        [](Call&, const CoordPtr& c, const std::string& id) -> Reply {
            return save_one(*c, [&](prefs::Preferences& p) { p.localAsrActiveModel = id; });
        }));
    table.add_sync("local_asr_set_keep_loaded_secs", with_args<CoordState, std::uint32_t>({"coord", "seconds"},
        [](Call&, const CoordPtr& c, std::uint32_t seconds) -> Reply {
            auto saved = save_one(*c, [&](prefs::Preferences& p) { p.localAsrKeepLoadedSecs = seconds; });
            if (saved) coord::emit_local_asr_engine_changed(*c);
            return saved;
        }));
    table.add_sync("local_asr_list_models", with_args<Manager>({"manager"},
        [](Call&, const ManagerPtr& manager) -> Reply {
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
    table.add_sync("local_asr_model_dir", with_args<Manager, ModelId>({"manager", "modelId"},
        [](Call&, const ManagerPtr& manager, const std::string& id) -> Reply {
            return reply_folder(model_folder(*manager, id));
        }));
    table.add_sync("local_asr_reveal_model_dir", with_args<CoordState, Manager, ModelId>(
        {"coord", "manager", "modelId"},
        [](Call&, const CoordPtr& c, const ManagerPtr& manager, const std::string& id) -> Reply {
            auto folder = model_folder(*manager, id);
            if (!folder) return reject(folder.error());
            return reveal_folder(*c, *folder, CreateFirst::Yes);
        }));
    table.add_sync("local_asr_reveal_models_root", with_args<CoordState>({"coord"},
        [hooks](Call&, const CoordPtr& c) -> Reply {
            auto root = models_root(*c, hooks);
            if (!root) return reject(root.error().full_text());
            return reveal_folder(*c, *root, CreateFirst::No);
        }));
    table.add_sync("local_asr_delete_model", with_args<Manager, ModelId>({"manager", "modelId"},
        [](Call&, const ManagerPtr& manager, const std::string& id) -> Reply {
            auto dir = asr::qwen_asr_model_dir(manager->environment.models_root, id);
            if (!dir) return reject(dir.error().message());
            std::error_code ec;
            if (!fs::exists(*dir, ec)) return reply_null();
            fs::remove_all(*dir, ec);
            if (ec) return reject(fmt::format("remove dir failed: {}", dir->string()));
            return reply_null();
        }));
    table.add_async("local_asr_fetch_remote_info", with_args<Manager, ModelId, MirrorArg>(
        {"manager", "modelId", "mirror"},
        [](Call&, const ManagerPtr& manager, const std::string& id, bool mirror) -> Reply {
            auto info = asr::fetch_local_asr_tree(manager->environment.hub, id, mirror);
            if (!info) return reject(info.error().full_text());
            return reply_text(asr::local_asr_remote_info_json(*info));
        }));
    table.add_sync("local_asr_download_model", with_args<Manager, ModelId, MirrorArg>({"manager", "modelId", "mirror"},
        [](Call& call, const ManagerPtr& manager, const std::string& id, bool mirror) -> Reply {
            asr::start_local_asr_download(manager, sink_of(call.app()), id, mirror);
            return reply_null();
        }));
    table.add_sync("local_asr_cancel_download", with_args<Manager, ModelId>({"manager", "modelId"},
        [](Call&, const ManagerPtr& manager, const std::string& id) -> Reply {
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
    table.add_async("local_asr_test_model", with_args<ModelId>({"modelId"}, [](Call&, const std::string&) -> Reply {
        return reject(std::string(kEngineUnavailable));
    }));
}

}  // namespace qm::commands
