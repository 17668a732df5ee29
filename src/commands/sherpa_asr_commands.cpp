#include "commands/sherpa_asr_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "asr/local_engines/local_engines.hpp"
#include "asr/model_downloads/model_downloads.hpp"
#include "asr/sherpa/sherpa_catalog.hpp"
#include "asr/sherpa/sherpa_runtime.hpp"
#include "commands/coordinator_state.hpp"
#include "commands/events.hpp"
#include "commands/local_models.hpp"
#include "commands/replies.hpp"
#include "coordinator/coordinator.hpp"
#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "logging/logger.hpp"

namespace qm::commands {
namespace fs = std::filesystem;

namespace {

using SherpaRuntime = asr::SherpaOnnxRuntime;
using SherpaRuntimeState = State<SherpaRuntime>;
using SherpaRuntimePtr = std::shared_ptr<SherpaRuntime>;
using SherpaManager = State<asr::SherpaDownloadManager>;
using SherpaManagerPtr = std::shared_ptr<asr::SherpaDownloadManager>;

// The turn of the runtime's prepare lock.
const TurnOf kPrepareTurn = turn_of_state<SherpaRuntime>(&SherpaRuntime::prepare_lock);

// The `modelAlias` argument: one of the catalog's models.
TextOrError known_sherpa_alias(std::string alias) {
    if (!asr::is_known_sherpa_alias(alias)) return std::unexpected(asr::unknown_alias_text(alias));
    return alias;
}
using SherpaModelAlias = Checked<std::string, &known_sherpa_alias>;

std::string active_model(const coord::Coordinator& c) {
    const std::string model = c.preferences_snapshot().sherpaOnnxModel;
    return asr::is_known_sherpa_alias(model) ? model : std::string(asr::kSherpaDefaultAlias);
}

// Every character a lower-case ASCII letter or a hyphen (the empty text passes).
bool is_language_code_text(std::string_view hint) {
    for (char ch : hint)
        if (!((ch >= 'a' && ch <= 'z') || ch == '-')) return false;
    return true;
}

}  // namespace

void add_sherpa_asr_commands(CommandTable& table) {
    table.add_async("sherpa_onnx_asr_catalog", with_args<SherpaRuntimeState, SherpaManager>({"runtime", "manager"},
        [](Call&, const SherpaRuntimePtr& runtime, const SherpaManagerPtr& manager) -> Reply {
            nlohmann::ordered_json out = nlohmann::ordered_json::array();
            for (auto& e : asr::sherpa_catalog_entries()) {
                auto dir = asr::sherpa_model_dir(runtime->models_root, e.alias);
                if (!dir) return reject(dir.error().full_text());
                // A model counts as downloaded only once nothing of its unpacking is left beside it.
                manager->unless_running(e.alias, [&] {
                    if (auto tidy = asr::remove_unpacked_archive_leftovers(*dir, e.alias); !tidy)
                        log::warn("[sherpa-asr] 清理解压残留失败: {}", tidy.error().full_text());
                });
                e.cached = asr::check_sherpa_model_files(e.alias, *dir).has_value();
                e.downloaded_bytes = asr::sherpa_downloaded_bytes(runtime->models_root, e.alias);
                std::error_code ec;
                if (fs::is_directory(*dir, ec)) {
                    std::uint64_t size = 0;
                    asr::folder_size_bytes(*dir, size);
                    e.file_size_mb = size / (1024 * 1024);
                }
                nlohmann::ordered_json j;
                j["alias"] = e.alias;
                j["displayName"] = e.display_name;
                j["family"] = asr::family_json_name(e.family);
                j["mode"] = e.online ? "online" : "offline";
                j["languages"] = e.languages;
                j["cached"] = e.cached;
                j["downloadedBytes"] = e.downloaded_bytes;
                j["fileSizeMb"] = e.file_size_mb ? nlohmann::ordered_json(*e.file_size_mb) : nlohmann::ordered_json();
                // A running download as its latest report told it: the files on disk say nothing of it yet.
                nlohmann::ordered_json download;
                if (const auto report = manager->latest_report(e.alias)) {
                    download = nlohmann::ordered_json::parse(*report, nullptr, false);
                    if (download.is_discarded()) download = nullptr;
                }
                j["download"] = std::move(download);
                out.push_back(std::move(j));
            }
            return reply_json(out);
        }));
    table.add_async("sherpa_onnx_asr_status", with_args<CoordState, SherpaRuntimeState>({"coord", "runtime"},
        [](Call&, const CoordPtr& c, const SherpaRuntimePtr& runtime) -> Reply {
            const std::string active = active_model(*c);
            SherpaRuntime& r = *runtime;
            std::lock_guard lock(r.mutex);
            const auto loaded = asr::sherpa_slot_alias(r, active);
            nlohmann::ordered_json j;
            j["providerId"] = "sherpa-onnx-local";
            j["available"] = true;
            j["runtimeReady"] = loaded.has_value();
            j["activeModel"] = active;
            j["loadedModelId"] = loaded ? nlohmann::ordered_json(*loaded) : nlohmann::ordered_json();
            const auto error = r.last_error ? nlohmann::ordered_json(*r.last_error) : nlohmann::ordered_json();
            j["error"] = error;
            j["lastPrepareMs"] =
                r.last_prepare_ms ? nlohmann::ordered_json(*r.last_prepare_ms) : nlohmann::ordered_json();
            j["lastTranscribeMs"] =
                r.last_transcribe_ms ? nlohmann::ordered_json(*r.last_transcribe_ms) : nlohmann::ordered_json();
            j["lastAudioMs"] = r.last_audio_ms ? nlohmann::ordered_json(*r.last_audio_ms) : nlohmann::ordered_json();
            j["lastError"] = error;
            return reply_json(j);
        }), AsyncLane::Blocking);
    table.add_sync("sherpa_onnx_asr_set_model", with_args<CoordState, SherpaModelAlias>({"coord", "modelAlias"},
        [](Call&, const CoordPtr& c, const std::string& alias) -> Reply {
            return save_if_changed(*c, &prefs::Preferences::sherpaOnnxModel, alias);
        }));
    table.add_sync("sherpa_onnx_asr_set_language_hint", with_args<CoordState, std::string>({"coord", "languageHint"},
        [](Call&, const CoordPtr& c, const std::string& hint) -> Reply {
            const std::string trimmed(text::trim(hint));
            if (!is_language_code_text(trimmed))
                return reject(std::string("language hint must be empty or BCP-47 lowercase code"));
            return save_if_changed(*c, &prefs::Preferences::sherpaOnnxLanguageHint, trimmed);
        }));
    // Prepare, release and delete queue for the prepare lock without holding a thread (kPrepareTurn), so that calls
    // made during a long load wait for it at no cost to the other commands.
    table.add_async_in_turn("sherpa_onnx_asr_prepare", kPrepareTurn, with_args<SherpaRuntimeState, SherpaModelAlias>(
        {"runtime", "modelAlias"},
        [](Call& call, const SherpaRuntimePtr& runtime, const std::string& alias) -> Reply {
            const asr::PrepareSink sink =
                prepare_progress_sink(call.app(), event::kSherpaOnnxAsrPrepareProgress, "sherpa-asr");
            auto loaded = asr::load_sherpa_model(*runtime, alias, sink, asr::PrepareLockHeld{call.received()});
            if (!loaded) {
                sink(asr::make_prepare_progress(asr::PreparePhase::Failed, alias, "sherpa-onnx prepare failed",
                                                std::nullopt, loaded.error()));
                return reject(loaded.error());
            }
            return reply_json(nlohmann::json(*loaded));
        }));
    table.add_sync("sherpa_onnx_asr_cancel_prepare", with_args<SherpaRuntimeState>({"runtime"},
        [](Call&, const SherpaRuntimePtr& runtime) -> Reply {
            runtime->prepare_stop.request();
            return reply_null();
        }));
    table.add_async_in_turn("sherpa_onnx_asr_release", kPrepareTurn, with_args<SherpaRuntimeState>({"runtime"},
        [](Call& call, const SherpaRuntimePtr& runtime) -> Reply {
            asr::release_sherpa_model(*runtime, asr::PrepareLockHeld{call.received()});
            return reply_null();
        }));
    table.add_async_in_turn("sherpa_onnx_asr_delete_model", kPrepareTurn,
                            with_args<SherpaRuntimeState, SherpaModelAlias>(
                                {"runtime", "modelAlias"},
                                [](Call& call, const SherpaRuntimePtr& runtime, const std::string& alias) -> Reply {
                                    auto deleted = asr::delete_sherpa_model(*runtime, alias,
                                                                            asr::PrepareLockHeld{call.received()});
                                    if (!deleted) return reject(deleted.error());
                                    return reply_null();
                                }));
    table.add_sync(
        "sherpa_onnx_asr_model_dir",
        with_args<SherpaRuntimeState, SherpaModelAlias>(
            {"runtime", "modelAlias"}, [](Call&, const SherpaRuntimePtr& runtime, const std::string& alias) -> Reply {
                return reply_model_folder(asr::sherpa_model_dir(runtime->models_root, alias));
            }));
    table.add_sync("sherpa_onnx_asr_download_model", with_args<SherpaManager, SherpaModelAlias, MirrorArg>(
        {"manager", "modelAlias", "mirror"},
        [](Call& call, const SherpaManagerPtr& manager, const std::string& alias, bool mirror) -> Reply {
            asr::start_sherpa_download(manager, download_event_sink(call.app()), alias, mirror);
            return reply_null();
        }));
    table.add_sync(
        "sherpa_onnx_asr_cancel_download",
        with_args<SherpaManager, SherpaModelAlias>(
            {"manager", "modelAlias"}, [](Call&, const SherpaManagerPtr& manager, const std::string& alias) -> Reply {
                asr::cancel_sherpa_download(*manager, alias);
                return reply_null();
            }));
    table.add_async("sherpa_onnx_asr_fetch_remote_info", with_args<SherpaManager, SherpaModelAlias, MirrorArg>(
        {"manager", "modelAlias", "mirror"},
        [](Call&, const SherpaManagerPtr& manager, const std::string& alias, bool mirror) -> Reply {
            const auto control = asr::listing_control(manager->environment.tuning, manager->listing_cancel());
            auto info = asr::fetch_sherpa_tree(manager->environment.hub, alias, mirror, control);
            if (!info) return reject(asr::listing_failure_text(info.error(), control.cancel.stop_requested()));
            return reply_text(asr::sherpa_remote_info_json(*info));
        }));
    table.add_sync("sherpa_onnx_asr_reveal_model_dir", with_args<CoordState, SherpaRuntimeState, SherpaModelAlias>(
        {"coord", "runtime", "modelAlias"},
        [](Call&, const CoordPtr& c, const SherpaRuntimePtr& runtime, const std::string& alias) -> Reply {
            return reveal_model_folder(*c, asr::sherpa_model_dir(runtime->models_root, alias), CreateFirst::Yes);
        }));
}

}  // namespace qm::commands
