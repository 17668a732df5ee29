#include "commands/foundry_asr_commands.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "asr/foundry/foundry_catalog.hpp"
#include "asr/foundry/foundry_native.hpp"
#include "asr/foundry/foundry_runtime.hpp"
#include "commands/events.hpp"
#include "coordinator/coordinator.hpp"
#include "logging/logger.hpp"

namespace qm::commands {

namespace {

using Runtime = asr::FoundryLocalRuntime;
namespace foundry = asr::foundry;

std::expected<std::string, std::string> known_alias(Call& call) {
    auto alias = call.arg<std::string>("modelAlias");
    if (!alias) return std::unexpected(alias.error());
    if (!foundry::is_foundry_whisper_alias(*alias)) return std::unexpected(foundry::unknown_foundry_alias_text(*alias));
    return alias;
}

void emit_foundry_prepare_progress(const framework::AppHandle& app, const asr::PrepareProgress& progress) {
    if (auto emitted = app.emit_text(event::kFoundryLocalAsrPrepareProgress, asr::prepare_progress_json(progress));
        !emitted)
        log::warn("[foundry-asr] emit prepare progress failed: {}", emitted.error().message());
}

// The catalog from the runtime's client: each alias's selected variant with its cache state, name and size.
std::expected<std::vector<foundry::FoundryCatalogEntry>, std::string> client_catalog(
    Runtime& runtime, const foundry::FoundryClient& client) {
    runtime.wait_native_idle();
    std::vector<foundry::FoundryCatalogEntry> out;
    for (auto entry : foundry::foundry_whisper_catalog()) {
        auto model = client.lookup(entry.alias);
        if (!model)
            return std::unexpected(model.error().context(fmt::format("get Foundry catalog model {}", entry.alias)).full_text());
        auto cached = client.is_cached(model->id);
        entry.cached = cached ? *cached : model->cached;
        if (model->display_name && !model->display_name->empty()) entry.display_name = *model->display_name;
        entry.file_size_mb = model->file_size_mb;
        out.push_back(std::move(entry));
    }
    return out;
}

std::expected<std::filesystem::path, std::string> model_dir_of(Call& call) {
    auto alias = known_alias(call);
    if (!alias) return std::unexpected(alias.error());
    auto runtime = call.state<Runtime>("runtime");
    if (!runtime) return std::unexpected(runtime.error());
    auto dir = asr::foundry_model_dir(**runtime, *alias);
    if (!dir) return std::unexpected(dir.error().full_text());
    return *dir;
}

}  // namespace

void add_foundry_asr_commands(CommandTable& table) {
    table.add_async("foundry_local_asr_catalog", [](Call& call) -> Reply {
        auto runtime = call.state<Runtime>("runtime");
        if (!runtime) return reject(runtime.error());
        asr::FoundryOperation op(**runtime);
        auto client = (*runtime)->client();
        if (!foundry::foundry_native_runtime_present((*runtime)->config) || !client)
            return reply_text(foundry::foundry_catalog_json(foundry::foundry_whisper_catalog()));
        auto entries = client_catalog(**runtime, *client);
        if (!entries) return reject(entries.error());
        return reply_text(foundry::foundry_catalog_json(*entries));
    });
    table.add_async("foundry_local_asr_status", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        auto runtime = call.state<Runtime>("runtime");
        if (!runtime) return reject(runtime.error());
        const prefs::Preferences prefs = (*c)->preferences_snapshot();
        const auto loaded = (*runtime)->loaded_model();
        nlohmann::ordered_json j;
        j["providerId"] = "foundry-local-whisper";
        j["available"] = true;
        j["runtimeReady"] = foundry::foundry_native_runtime_present((*runtime)->config);
        j["runtimeSource"] = foundry::parse_foundry_runtime_source(prefs.foundryLocalRuntimeSource);
        j["activeModel"] = foundry::is_foundry_whisper_alias(prefs.foundryLocalAsrModel)
                               ? prefs.foundryLocalAsrModel
                               : std::string(foundry::kFoundryDefaultModel);
        j["loadedModelId"] = loaded ? nlohmann::ordered_json(loaded->model_id) : nlohmann::ordered_json();
        j["endpoint"] = nullptr;
        j["error"] = nullptr;
        return reply_text(j.dump());
    });
    table.add_async("foundry_local_asr_prepare", [](Call& call) -> Reply {
        auto alias = known_alias(call);
        if (!alias) return reject(alias.error());
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        auto runtime = call.state<Runtime>("runtime");
        if (!runtime) return reject(runtime.error());
        const std::string source = (*c)->preferences_snapshot().foundryLocalRuntimeSource;
        const framework::AppHandle app = call.app();
        const asr::PrepareSink sink = [app](const asr::PrepareProgress& p) { emit_foundry_prepare_progress(app, p); };
        Result<asr::FoundryLoadedModel> prepared = fail("not run");
        {
            asr::FoundryOperation op(**runtime);
            (*runtime)->prepare_cancel.exchange(false);
            prepared = asr::prepare_foundry_model(**runtime, *alias, sink, foundry::runtime_source_from_text(source));
        }
        if (!prepared) {
            const std::string text = prepared.error().full_text();
            sink(asr::make_prepare_progress(asr::PreparePhase::Failed, *alias, "Foundry Local Whisper prepare failed",
                                            std::nullopt, text));
            return reject(text);
        }
        return reply_json(nlohmann::json(prepared->model_id));
    });
    table.add_sync("foundry_local_asr_cancel_prepare", [](Call& call) -> Reply {
        auto runtime = call.state<Runtime>("runtime");
        if (!runtime) return reject(runtime.error());
        (*runtime)->prepare_cancel.exchange(true);
        return reply_null();
    });
    table.add_async("foundry_local_asr_release", [](Call& call) -> Reply {
        auto runtime = call.state<Runtime>("runtime");
        if (!runtime) return reject(runtime.error());
        if (auto released = asr::release_foundry_model(**runtime); !released) return reject(released.error().full_text());
        return reply_null();
    });
    table.add_async("foundry_local_asr_delete_model", [](Call& call) -> Reply {
        auto alias = known_alias(call);
        if (!alias) return reject(alias.error());
        auto runtime = call.state<Runtime>("runtime");
        if (!runtime) return reject(runtime.error());
        asr::FoundryOperation op(**runtime);
        auto client = asr::init_foundry_manager(**runtime);
        if (!client) return reject(client.error().full_text());
        (*runtime)->wait_native_idle();
        auto model = (*client)->lookup(*alias);
        if (!model) return reject(model.error().context(fmt::format("get Foundry model {}", *alias)).full_text());
        if (auto loaded = (*runtime)->loaded_model_for(*alias)) {
            if (auto unloaded = asr::unload_foundry_model(*loaded); !unloaded) return reject(unloaded.error().full_text());
            (*runtime)->take_loaded_model(*alias);
        }
        if (auto removed = (*client)->remove_cached(model->id); !removed)
            return reject(removed.error().context(fmt::format("remove Foundry model cache {}", *alias)).full_text());
        return reply_null();
    });
    table.add_async("foundry_local_asr_model_dir", [](Call& call) -> Reply {
        auto dir = model_dir_of(call);
        if (!dir) return reject(dir.error());
        return reply_json(nlohmann::json(dir->string()));
    });
    table.add_async("foundry_local_asr_reveal_model_dir", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        auto dir = model_dir_of(call);
        if (!dir) return reject(dir.error());
        const std::intptr_t shown = (*c)->services().shell_opener->shell_execute("open", dir->string());
        if (shown <= 32) return reject(fmt::format("ShellExecuteW failed: {}", shown));
        return reply_null();
    });
}

}  // namespace qm::commands
