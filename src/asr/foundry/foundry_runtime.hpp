#pragma once
// The one Foundry Local runtime of the process: its local-model client (created on first need, then kept), the
// model it holds loaded (at most one), the operation lock that serialises preparations, releases, catalog,
// deletes, model-folder lookups and transcriptions in arrival order, and the prepare-cancel flag.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "asr/foundry/foundry_client.hpp"
#include "asr/foundry/foundry_provisioning.hpp"
#include "asr/prepare_stop.hpp"
#include "core/error.hpp"
#include "core/fifo_lock.hpp"

namespace qm::asr {

struct FoundryLoadedModel {
    std::string alias;
    std::string model_id;
    std::shared_ptr<const foundry::FoundryClient> handle;
};

class FoundryLocalRuntime {
public:
    FoundryLocalRuntime() = default;
    explicit FoundryLocalRuntime(foundry::FoundryNativeConfig config) : config(std::move(config)) {}

    foundry::FoundryNativeConfig config;
    // Where transcription WAV files go (<temp>/Wordlark/foundry-local-asr); none: the system's temporary folder.
    std::optional<std::filesystem::path> temp_root;
    // Served in arrival order; a page command queues for it without holding a thread (FifoLock::lock_then).
    FifoLock operation_lock;
    PrepareStop prepare_stop;

    std::optional<FoundryLoadedModel> loaded_model() const;
    std::optional<FoundryLoadedModel> loaded_model_for(const std::string& alias) const;
    std::optional<FoundryLoadedModel> loaded_model_other_than(const std::string& alias) const;
    void take_loaded_model(const std::string& alias);
    void set_loaded_model(FoundryLoadedModel record);
    std::shared_ptr<foundry::FoundryClient> client() const;
    void set_client(std::shared_ptr<foundry::FoundryClient> client);

    // A native call that outlived its caller's deadline keeps the runtime busy until it returns: every operation
    // that talks to the runtime waits for it first, so that no unload or load overlaps it.
    void native_call_started();
    void native_call_finished();
    void wait_native_idle();

private:
    mutable std::mutex state_;
    std::optional<FoundryLoadedModel> loaded_;
    std::shared_ptr<foundry::FoundryClient> client_;
    std::mutex busy_mutex_;
    std::condition_variable busy_cv_;
    int busy_ = 0;
};

// Holds the runtime's operation lock for a scope.
class FoundryOperation {
public:
    explicit FoundryOperation(FoundryLocalRuntime& runtime) : runtime_(runtime) { runtime_.operation_lock.lock(); }
    ~FoundryOperation() { runtime_.operation_lock.unlock(); }
    FoundryOperation(const FoundryOperation&) = delete;
    FoundryOperation& operator=(const FoundryOperation&) = delete;

private:
    FoundryLocalRuntime& runtime_;
};

inline constexpr std::string_view kFoundryPrepareCancelled = "Foundry Local Whisper prepare cancelled";

// The stored client, or a new one made with the runtime's folders.
Result<std::shared_ptr<foundry::FoundryClient>> init_foundry_manager(FoundryLocalRuntime& runtime);
// Prepares the alias (the caller holds the operation lock and has checked the alias).
Result<FoundryLoadedModel> prepare_foundry_model(FoundryLocalRuntime& runtime, const std::string& alias,
                                                 const PrepareSink& sink, foundry::FoundryRuntimeSource source);
// Given to the operations below by a caller that already holds the operation lock.
struct OperationLockHeld {};

// Unloads whatever is loaded (takes the operation lock, or runs under the caller's).
Status release_foundry_model(FoundryLocalRuntime& runtime);
Status release_foundry_model(FoundryLocalRuntime& runtime, OperationLockHeld);
Status unload_foundry_model(const FoundryLoadedModel& record);
// The model's folder (takes the operation lock, or runs under the caller's): the Foundry Local folder while no
// client exists.
Result<std::filesystem::path> foundry_model_dir(FoundryLocalRuntime& runtime, const std::string& alias);
Result<std::filesystem::path> foundry_model_dir(FoundryLocalRuntime& runtime, const std::string& alias,
                                                OperationLockHeld);

}  // namespace qm::asr
