#include "commands/foundry_asr_commands.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "asr/foundry/foundry_catalog.hpp"
#include "asr/foundry/foundry_provisioning.hpp"
#include "asr/foundry/foundry_runtime.hpp"
#include "commands/coordinator_state.hpp"
#include "commands/events.hpp"
#include "commands/local_models.hpp"
#include "coordinator/coordinator.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "logging/logger.hpp"

namespace qm::commands {

namespace {

using FoundryRuntime = asr::FoundryLocalRuntime;
using FoundryRuntimeState = State<FoundryRuntime>;
using FoundryRuntimePtr = std::shared_ptr<FoundryRuntime>;
namespace foundry = asr::foundry;

// The commands that work on the runtime's models queue for its operation lock without holding a thread, and run
// with it held once their turn comes.
const TurnOf kOperationTurn = turn_of_state<FoundryRuntime>(&FoundryRuntime::operation_lock);

// The catalog from the runtime's client: each alias's selected variant with its cache state, name and size.
TextResult<std::vector<foundry::FoundryCatalogEntry>> client_catalog(FoundryRuntime& runtime,
                                                                     const foundry::FoundryClient& client) {
    runtime.wait_native_idle();
    std::vector<foundry::FoundryCatalogEntry> out;
    for (auto entry : foundry::foundry_whisper_catalog()) {
        auto model = client.lookup(entry.alias);
        if (!model)
            return std::unexpected(
                model.error().context(fmt::format("get Foundry catalog model {}", entry.alias)).full_text());
        auto cached = client.is_cached(model->id);
        entry.cached = cached ? *cached : model->cached;
        if (model->display_name && !model->display_name->empty()) entry.display_name = *model->display_name;
        entry.file_size_mb = model->file_size_mb;
        out.push_back(std::move(entry));
    }
    return out;
}

// Two lower-case ASCII letters, or nothing.
bool is_two_letter_language_hint(std::string_view hint) {
    if (hint.empty()) return true;
    return hint.size() == 2 && hint[0] >= 'a' && hint[0] <= 'z' && hint[1] >= 'a' && hint[1] <= 'z';
}

}  // namespace

TextOrError known_foundry_alias(std::string alias) {
    if (!foundry::is_foundry_whisper_alias(alias)) return std::unexpected(foundry::unknown_foundry_alias_text(alias));
    return alias;
}

void add_foundry_asr_commands(CommandTable& table) {
    table.add_async_in_turn("foundry_local_asr_catalog", kOperationTurn, with_args<FoundryRuntimeState>({"runtime"},
        [](Call&, const FoundryRuntimePtr& runtime) -> Reply {
            auto client = runtime->client();
            if (!foundry::foundry_native_runtime_present(runtime->config) || !client)
                return reply_text(foundry::foundry_catalog_json(foundry::foundry_whisper_catalog()));
            auto entries = client_catalog(*runtime, *client);
            if (!entries) return reject(entries.error());
            return reply_text(foundry::foundry_catalog_json(*entries));
        }));
    table.add_async("foundry_local_asr_status", with_args<CoordState, FoundryRuntimeState>({"coord", "runtime"},
        [](Call&, const CoordPtr& c, const FoundryRuntimePtr& runtime) -> Reply {
            const prefs::Preferences prefs = c->preferences_snapshot();
            const auto loaded = runtime->loaded_model();
            nlohmann::ordered_json j;
            j["providerId"] = "foundry-local-whisper";
            j["available"] = true;
            j["runtimeReady"] = foundry::foundry_native_runtime_present(runtime->config);
            j["runtimeSource"] = foundry::parse_foundry_runtime_source(prefs.foundryLocalRuntimeSource);
            j["activeModel"] = foundry::is_foundry_whisper_alias(prefs.foundryLocalAsrModel)
                                   ? prefs.foundryLocalAsrModel
                                   : std::string(foundry::kFoundryDefaultModel);
            j["loadedModelId"] = loaded ? nlohmann::ordered_json(loaded->model_id) : nlohmann::ordered_json();
            j["endpoint"] = nullptr;
            j["error"] = nullptr;
            return reply_text(j.dump());
        }), AsyncLane::Blocking);
    table.add_async_in_turn("foundry_local_asr_prepare", kOperationTurn,
                            with_args<FoundryModelAlias, CoordState, FoundryRuntimeState>(
        {"modelAlias", "coord", "runtime"},
        [](Call& call, const std::string& alias, const CoordPtr& c, const FoundryRuntimePtr& runtime) -> Reply {
            const std::string source = c->preferences_snapshot().foundryLocalRuntimeSource;
            const asr::PrepareSink sink =
                prepare_progress_sink(call.app(), event::kFoundryLocalAsrPrepareProgress, "foundry-asr");
            runtime->prepare_stop.rearm();
            Result<asr::FoundryLoadedModel> prepared =
                asr::prepare_foundry_model(*runtime, alias, sink, foundry::runtime_source_from_text(source));
            if (!prepared) {
                const std::string text = prepared.error().full_text();
                sink(asr::make_prepare_progress(asr::PreparePhase::Failed, alias,
                                                "Foundry Local Whisper prepare failed", std::nullopt, text));
                return reject(text);
            }
            return reply_json(nlohmann::json(prepared->model_id));
        }));
    table.add_sync("foundry_local_asr_cancel_prepare", with_args<FoundryRuntimeState>({"runtime"},
        [](Call&, const FoundryRuntimePtr& runtime) -> Reply {
            runtime->prepare_stop.request();
            return reply_null();
        }));
    table.add_async_in_turn("foundry_local_asr_release", kOperationTurn, with_args<FoundryRuntimeState>({"runtime"},
        [](Call&, const FoundryRuntimePtr& runtime) -> Reply {
            if (auto released = asr::release_foundry_model(*runtime, asr::OperationLockHeld{}); !released)
                return reject(released.error().full_text());
            return reply_null();
        }));
    table.add_async_in_turn("foundry_local_asr_delete_model", kOperationTurn,
                            with_args<FoundryModelAlias, FoundryRuntimeState>({"modelAlias", "runtime"},
        [](Call&, const std::string& alias, const FoundryRuntimePtr& runtime) -> Reply {
            auto client = asr::init_foundry_manager(*runtime);
            if (!client) return reject(client.error().full_text());
            runtime->wait_native_idle();
            auto model = (*client)->lookup(alias);
            if (!model) return reject(model.error().context(fmt::format("get Foundry model {}", alias)).full_text());
            if (auto loaded = runtime->loaded_model_for(alias)) {
                if (auto unloaded = asr::unload_foundry_model(*loaded); !unloaded)
                    return reject(unloaded.error().full_text());
                runtime->take_loaded_model(alias);
            }
            if (auto removed = (*client)->remove_cached(model->id); !removed)
                return reject(removed.error().context(fmt::format("remove Foundry model cache {}", alias)).full_text());
            return reply_null();
        }));
    table.add_async_in_turn("foundry_local_asr_model_dir", kOperationTurn,
                            with_args<FoundryModelAlias, FoundryRuntimeState>({"modelAlias", "runtime"},
        [](Call&, const std::string& alias, const FoundryRuntimePtr& runtime) -> Reply {
            return reply_model_folder(asr::foundry_model_dir(*runtime, alias, asr::OperationLockHeld{}));
        }));
    table.add_async_in_turn("foundry_local_asr_reveal_model_dir", kOperationTurn,
                            with_args<CoordState, FoundryModelAlias, FoundryRuntimeState>(
        {"coord", "modelAlias", "runtime"},
        [](Call&, const CoordPtr& c, const std::string& alias, const FoundryRuntimePtr& runtime) -> Reply {
            return reveal_model_folder(*c, asr::foundry_model_dir(*runtime, alias, asr::OperationLockHeld{}),
                                       CreateFirst::No);
        }));
    // The engine's preferences: saved when they differ from the stored ones.
    table.add_sync("foundry_local_asr_set_language_hint", with_args<CoordState, std::string>({"coord", "languageHint"},
        [](Call&, const CoordPtr& c, const std::string& hint) -> Reply {
            const std::string trimmed(text::trim(hint));
            if (!is_two_letter_language_hint(trimmed)) return reject(std::string(kLanguageHintRefused));
            return save_if_changed(*c, &prefs::Preferences::foundryLocalAsrLanguageHint, trimmed);
        }));
    table.add_sync("foundry_local_asr_set_model", with_args<FoundryModelAlias, CoordState>({"modelAlias", "coord"},
        [](Call&, const std::string& alias, const CoordPtr& c) -> Reply {
            return save_if_changed(*c, &prefs::Preferences::foundryLocalAsrModel, alias);
        }));
    table.add_sync("foundry_local_asr_set_runtime_source", with_args<CoordState, std::string>({"coord", "source"},
        [](Call&, const CoordPtr& c, const std::string& source) -> Reply {
            return save_if_changed(*c, &prefs::Preferences::foundryLocalRuntimeSource,
                                   foundry::parse_foundry_runtime_source(source));
        }));
}

}  // namespace qm::commands
