#include "asr/foundry/foundry_runtime.hpp"

#include <fmt/format.h>

#include "asr/foundry/foundry_catalog.hpp"
#include "core/atomic_file.hpp"

namespace qm::asr {

namespace fs = std::filesystem;
using namespace foundry;

std::optional<FoundryLoadedModel> FoundryLocalRuntime::loaded_model() const {
    std::lock_guard lock(state_);
    return loaded_;
}

std::optional<FoundryLoadedModel> FoundryLocalRuntime::loaded_model_for(const std::string& alias) const {
    std::lock_guard lock(state_);
    if (loaded_ && loaded_->alias == alias) return loaded_;
    return std::nullopt;
}

std::optional<FoundryLoadedModel> FoundryLocalRuntime::loaded_model_other_than(const std::string& alias) const {
    std::lock_guard lock(state_);
    if (loaded_ && loaded_->alias != alias) return loaded_;
    return std::nullopt;
}

void FoundryLocalRuntime::take_loaded_model(const std::string& alias) {
    std::lock_guard lock(state_);
    if (loaded_ && loaded_->alias == alias) loaded_.reset();
}

void FoundryLocalRuntime::set_loaded_model(FoundryLoadedModel record) {
    std::lock_guard lock(state_);
    loaded_ = std::move(record);
}

std::shared_ptr<FoundryClient> FoundryLocalRuntime::client() const {
    std::lock_guard lock(state_);
    return client_;
}

void FoundryLocalRuntime::set_client(std::shared_ptr<FoundryClient> client) {
    std::lock_guard lock(state_);
    if (!client_) client_ = std::move(client);
}

void FoundryLocalRuntime::native_call_started() {
    std::lock_guard lock(busy_mutex_);
    ++busy_;
}

void FoundryLocalRuntime::native_call_finished() {
    {
        std::lock_guard lock(busy_mutex_);
        --busy_;
    }
    busy_cv_.notify_all();
}

void FoundryLocalRuntime::wait_native_idle() {
    std::unique_lock lock(busy_mutex_);
    busy_cv_.wait(lock, [&] { return busy_ == 0; });
}

Result<std::shared_ptr<FoundryClient>> init_foundry_manager(FoundryLocalRuntime& runtime) {
    if (auto existing = runtime.client()) return existing;
    std::vector<std::pair<std::string, std::string>> config = {{"AppName", "wordlark"}, {"Bootstrap", "false"}};
    if (runtime.config.foundry_local_dir) {
        if (auto root = runtime.config.foundry_local_dir()) {
            for (auto [key, sub] : {std::pair{"AppDataDir", "app-data"}, std::pair{"ModelCacheDir", ""},
                                    std::pair{"LogsDir", "logs"}}) {
                const fs::path dir = *sub ? *root / sub : *root;
                if (ensure_dir(dir)) config.emplace_back(key, dir.string());
            }
        }
    }
    if (auto runtime_dir = foundry_runtime_dir(runtime.config)) {
        const fs::path core = foundry_core_library_path(*runtime_dir);
        std::error_code ec;
        (void)fs::status(core, ec);
        if (!ec) config.emplace_back("FoundryLocalCorePath", core.string());
    }
    auto client = FoundryClient::create(config);
    if (!client) return fail(client.error().context("initialize Foundry Local manager"));
    runtime.set_client(*client);
    return runtime.client();
}

namespace {

struct Preparation {
    FoundryLocalRuntime& runtime;
    const std::string& alias;
    const PrepareSink& sink;

    void report(PreparePhase phase, std::string label, double percent) const {
        if (sink) sink(make_prepare_progress(phase, alias, std::move(label), percent));
    }
    Status cancel_check() const {
        if (runtime.prepare_stop.requested()) return fail(std::string(kFoundryPrepareCancelled));
        return {};
    }
    // Loads the previous model again and fails with `error` (or with the double failure).
    std::unexpected<Error> restore(const std::optional<FoundryLoadedModel>& previous, Error error) const {
        if (!previous) return fail(std::move(error));
        if (auto again = previous->handle->load(previous->model_id); again) {
            runtime.set_loaded_model(*previous);
            return fail(std::move(error));
        } else {
            const Error restore_error =
                again.error().context(fmt::format("restore Foundry model {}", previous->model_id));
            Error both(
                fmt::format("prepare Foundry model {} failed; also failed to restore previous Foundry model {}: {}",
                            alias, previous->model_id, restore_error.full_text()));
            // The first failure stays reachable as the cause.
            return fail(error.context(both.message()));
        }
    }
};

}  // namespace

Result<FoundryLoadedModel> prepare_foundry_model(FoundryLocalRuntime& runtime, const std::string& alias,
                                                 const PrepareSink& sink, FoundryRuntimeSource source) {
    const Preparation p{runtime, alias, sink};
    if (auto loaded = runtime.loaded_model_for(alias)) {
        p.report(PreparePhase::Finished, "Foundry model already loaded", 100);
        return *loaded;
    }
    runtime.wait_native_idle();
    const auto previous = runtime.loaded_model_other_than(alias);
    if (auto c = p.cancel_check(); !c) return fail(c.error());
    if (auto native = ensure_foundry_native_runtime(runtime.config, alias, sink, source, runtime.prepare_stop.token());
        !native) {
        if (auto c = p.cancel_check(); !c) return fail(c.error());
        return fail(native.error().context("download Foundry Local native runtime"));
    }
    if (auto c = p.cancel_check(); !c) return fail(c.error());
    auto client = init_foundry_manager(runtime);
    if (!client) return fail(client.error());
    p.report(PreparePhase::Runtime, "Foundry Local runtime components", 0);
    const FoundryProgressReporter reporter{alias, sink};
    if (auto eps = (*client)->download_and_register_eps(
            [&](std::string_view name, double percent) { emit_foundry_component_progress(reporter, name, percent); });
        !eps)
        return fail(eps.error().context("download/register Foundry execution providers"));
    p.report(PreparePhase::Runtime, "Foundry Local runtime components", 100);
    if (auto c = p.cancel_check(); !c) return fail(c.error());
    auto model = (*client)->lookup(alias);
    if (!model) return fail(model.error().context(fmt::format("get Foundry model {}", alias)));
    const std::string label = foundry_whisper_spec(alias);
    auto cached = (*client)->is_cached(model->id);
    if (!cached) return fail(cached.error().context("check Foundry model cache"));
    if (*cached) {
        p.report(PreparePhase::Model, fmt::format("{} already downloaded", label), 100);
    } else {
        p.report(PreparePhase::Model, label, 0);
        if (auto got = (*client)->download(model->id, foundry_model_download_progress(alias, label, sink)); !got)
            return fail(got.error().context(fmt::format("download Foundry model {}", alias)));
        p.report(PreparePhase::Model, label, 100);
    }
    if (auto c = p.cancel_check(); !c) return fail(c.error());
    p.report(PreparePhase::Load, label, 0);
    FoundryLoadedModel record{alias, model->id, *client};
    std::optional<FoundryLoadedModel> candidate;
    if (previous) {
        if (previous->model_id == record.model_id) {
            p.report(PreparePhase::Load, label, 100);
            runtime.set_loaded_model(record);
            p.report(PreparePhase::Finished, fmt::format("{} ready", label), 100);
            return record;
        }
        if (auto unloaded = unload_foundry_model(*previous); !unloaded) return fail(unloaded.error());
        runtime.take_loaded_model(previous->alias);
        candidate = previous;
    }
    if (auto c = p.cancel_check(); !c) return p.restore(candidate, c.error());
    if (auto loaded = (*client)->load(record.model_id); !loaded)
        return p.restore(candidate, loaded.error().context(fmt::format("load Foundry model {}", alias)));
    if (runtime.prepare_stop.requested()) {
        if (auto undone = (*client)->unload(record.model_id); !undone)
            return p.restore(candidate,
                             undone.error().context(fmt::format("unload cancelled Foundry model {}", alias)));
        return p.restore(candidate, Error(std::string(kFoundryPrepareCancelled)));
    }
    p.report(PreparePhase::Load, label, 100);
    runtime.set_loaded_model(record);
    p.report(PreparePhase::Finished, fmt::format("{} ready", label), 100);
    return record;
}

Status unload_foundry_model(const FoundryLoadedModel& record) {
    if (auto done = record.handle->unload(record.model_id); !done)
        return fail(done.error().context(fmt::format("unload Foundry model {}", record.model_id)));
    return {};
}

Status release_foundry_model(FoundryLocalRuntime& runtime) {
    FoundryOperation op(runtime);
    return release_foundry_model(runtime, OperationLockHeld{});
}

Status release_foundry_model(FoundryLocalRuntime& runtime, OperationLockHeld) {
    auto loaded = runtime.loaded_model();
    if (!loaded) return {};
    runtime.wait_native_idle();
    if (auto done = unload_foundry_model(*loaded); !done) return fail(done.error());
    runtime.take_loaded_model(loaded->alias);
    return {};
}

Result<fs::path> foundry_model_dir(FoundryLocalRuntime& runtime, const std::string& alias) {
    FoundryOperation op(runtime);
    return foundry_model_dir(runtime, alias, OperationLockHeld{});
}

Result<fs::path> foundry_model_dir(FoundryLocalRuntime& runtime, const std::string& alias, OperationLockHeld) {
    auto client = runtime.client();
    if (!client) {
        if (!runtime.config.foundry_local_dir) return fail("Foundry Local folder is not configured");
        auto dir = runtime.config.foundry_local_dir();
        if (!dir) return fail(dir.error());
        if (auto made = ensure_dir(*dir); !made) return fail(made.error());
        return *dir;
    }
    runtime.wait_native_idle();
    auto model = client->lookup(alias);
    if (!model) return fail(model.error().context(fmt::format("get Foundry model {}", alias)));
    auto path = client->path(model->id);
    if (!path) return fail(path.error().context(fmt::format("get Foundry model path {}", alias)));
    return fs::path(*path);
}

}  // namespace qm::asr
