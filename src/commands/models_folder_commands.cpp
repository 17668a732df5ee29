#include "commands/models_folder_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "asr/local_engines/local_engines.hpp"
#include "asr/model_downloads/model_downloads.hpp"
#include "asr/sherpa/sherpa_catalog.hpp"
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

std::optional<std::string> normalize_models_base_dir(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string trimmed(text::trim(*text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

Result<fs::path> current_models_root(const coord::Coordinator& c, const ModelsFolderServices& services) {
    const auto base = normalize_models_base_dir(c.preferences_snapshot().localAsrModelsBaseDir);
    return services.models_dir(base ? std::optional<std::string_view>(*base) : std::nullopt);
}

namespace {

std::string storage_json(const std::optional<std::string>& base, const fs::path& root) {
    nlohmann::ordered_json j;
    j["modelsBaseDir"] = base ? nlohmann::ordered_json(*base) : nlohmann::ordered_json();
    j["modelsRootDir"] = root.string();
    j["isDefault"] = !base.has_value();
    return j.dump();
}

Reply storage_settings(coord::Coordinator& c, const ModelsFolderServices& services) {
    const auto base = normalize_models_base_dir(c.preferences_snapshot().localAsrModelsBaseDir);
    auto root = current_models_root(c, services);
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

// Moves the models folder: stop every download and preparation, release the loaded models, move the files, save
// the preference (and move the files back when that save fails, so that the setting and the files agree).
Reply set_models_base_dir(const ModelsFolderServices& services, const CoordPtr& c,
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
    auto new_root = services.probe_writable(view(new_base));
    if (!new_root) return reject(new_root.error().full_text());
    probe_folders.made(*new_root);
    const auto old_base = normalize_models_base_dir(c->preferences_snapshot().localAsrModelsBaseDir);
    auto old_root = services.models_dir(view(old_base));
    if (!old_root) return reject(old_root.error().full_text());
    const bool same = same_folder(*old_root, *new_root);
    if (same && old_base == new_base) return storage_settings(*c, services);
    if (!same && (strictly_inside(*new_root, *old_root) || strictly_inside(*old_root, *new_root)))
        return reject(fmt::format("新的模型目录 {} 与当前模型目录 {} 互相包含，请选择另一个文件夹", new_root->string(),
                                  old_root->string()));

    // The Foundry Local client keeps the models folder it was created with for the whole session.
    if (!same && foundry->client())
        return reject("Foundry Local has already been initialized in this app session; restart the app before "
                      "changing the model storage location");

    for (auto id : asr::kQwenModelIds) asr::cancel_local_asr_download(*qwen, std::string(id));
    for (const auto& entry : asr::sherpa_catalog_entries()) asr::cancel_sherpa_download(*sherpa_manager, entry.alias);
    foundry->prepare_stop.request();
    sherpa_runtime->prepare_stop.request();
    coord::emit_local_asr_engine_changed(*c);
    if (auto engines = c->services().local_engines) {
        if (auto released = engines->release_foundry_model(foundry); !released) return reject(released.error());
    }
    asr::release_sherpa_model(*sherpa_runtime);
    for (int check = 0;; ++check) {
        if (!qwen->any_active() && !sherpa_manager->any_active()) break;
        if (check >= services.stop_checks)
            return reject("local ASR downloads are still stopping; retry after cancellation finishes");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    probe_folders.keep();
    if (auto moved = services.migrate(*old_root, *new_root); !moved) return reject(moved.error().full_text());
    prefs::Preferences fresh = c->preferences_snapshot();
    fresh.localAsrModelsBaseDir = new_base.value_or(std::string());
    if (auto saved = c->preferences->save(fresh); !saved) {
        if (!same) {
            if (auto back = services.migrate(*new_root, *old_root); !back)
                log::error("[local-asr] moving the models back to {} failed: {}", old_root->string(),
                           back.error().full_text());
        }
        return reject(saved.error().message());
    }
    return storage_settings(*c, services);
}

}  // namespace

void add_models_folder_commands(CommandTable& table, ModelsFolderServices services) {
    table.add_sync("local_asr_storage_settings", with_args<CoordState>({"coord"},
        [services](Call&, const CoordPtr& c) -> Reply { return storage_settings(*c, services); }));
    table.add_async("local_asr_set_models_base_dir",
                    with_args<CoordState, State<asr::DownloadManager>, State<asr::SherpaDownloadManager>,
                              State<asr::SherpaOnnxRuntime>, State<asr::FoundryLocalRuntime>,
                              std::optional<std::string>>(
                        {"coord", "qwenManager", "sherpaManager", "sherpaRuntime", "foundryRuntime", "modelsBaseDir"},
                        [services](Call&, const auto&... values) { return set_models_base_dir(services, values...); }));
    table.add_sync("local_asr_reveal_models_root", with_args<CoordState>({"coord"},
        [services](Call&, const CoordPtr& c) -> Reply {
            auto root = current_models_root(*c, services);
            if (!root) return reject(root.error().full_text());
            return reveal_folder(*c, *root, CreateFirst::No);
        }));
}

}  // namespace qm::commands
