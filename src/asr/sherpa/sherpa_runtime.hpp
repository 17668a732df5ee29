#pragma once
// The process-wide holder of the loaded sherpa-onnx recognizers: one slot for an offline model and one for the
// streaming model, the timings and last error the status shows, the lock that serializes loads, releases and
// deletes, and the stop request that asks a running load to give up.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asr/sherpa/sherpa_backend.hpp"
#include "asr/sherpa/sherpa_catalog.hpp"
#include "asr/sherpa/sherpa_recognizers.hpp"
#include "asr/prepare_stop.hpp"
#include "core/fifo_lock.hpp"

namespace qm::asr {

enum class PreparePhase { Runtime = 0, Model = 1, Load = 2, Finished = 3, Failed = 4 };

// One stage report of a model preparation.
struct PrepareProgress {
    PreparePhase phase = PreparePhase::Model;
    std::string model_alias;
    std::string label;
    std::optional<double> percent;
    std::optional<std::string> error;
};

// A report with the percent clamped to 0..100 (a value that is not a number is dropped).
PrepareProgress make_prepare_progress(PreparePhase phase, std::string alias, std::string label,
                                      std::optional<double> percent, std::optional<std::string> error = std::nullopt);
// The compact JSON object: phase, modelAlias, label, percent (number or null), error (string or null).
std::string prepare_progress_json(const PrepareProgress& progress);

using PrepareSink = std::function<void(const PrepareProgress&)>;

// A loaded model in a slot: the recognizer is shared with the decodes and workers that use it.
struct SherpaSlot {
    std::string alias;
    std::shared_ptr<OfflineRecognizer> offline;
    std::shared_ptr<OnlineRecognizer> online;
    ModelLanguages languages;
};

class SherpaOnnxRuntime {
public:
    SherpaOnnxRuntime();
    explicit SherpaOnnxRuntime(std::shared_ptr<SherpaBackend> backend, ModelsRootResolver models_root = {});

    std::shared_ptr<SherpaBackend> backend;
    ModelsRootResolver models_root;
    // Builds with the library's configuration printout switched on (tests only).
    bool debug_config = false;

    // The state lock: short, never held across a wait.
    std::mutex mutex;
    std::optional<std::uint64_t> last_prepare_ms;
    std::optional<std::uint64_t> last_transcribe_ms;
    std::optional<std::uint64_t> last_audio_ms;
    std::optional<std::string> last_error;
    std::optional<SherpaSlot> offline_slot;
    std::optional<SherpaSlot> online_slot;

    // Serializes loads, releases and deletes, in the order they ask; a page command queues for it without holding
    // a thread (FifoLock::lock_then), so a long load holds up nothing else.
    FifoLock prepare_lock;
    PrepareStop prepare_stop;
};

// The alias when either slot holds exactly it (takes the state lock).
std::optional<std::string> sherpa_loaded_alias(SherpaOnnxRuntime& runtime, std::string_view alias);
// The same with the state lock already held by the caller.
std::optional<std::string> sherpa_slot_alias(const SherpaOnnxRuntime& runtime, std::string_view alias);

// Given to the operations below by a caller that already holds the runtime's prepare lock, with the moment it
// started to wait for it.
struct PrepareLockHeld {
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

// Loads the model of `alias` into its slot (or finds it loaded), reporting the stages to `sink` when given.
// Answers the alias, or the error's full text. Takes the prepare lock, or runs under the caller's.
std::expected<std::string, std::string> load_sherpa_model(SherpaOnnxRuntime& runtime, std::string_view alias,
                                                          const PrepareSink& sink = {});
std::expected<std::string, std::string> load_sherpa_model(SherpaOnnxRuntime& runtime, std::string_view alias,
                                                          const PrepareSink& sink, PrepareLockHeld held);
// Waits for a running load (takes the prepare lock), then empties both slots.
void release_sherpa_model(SherpaOnnxRuntime& runtime);
void release_sherpa_model(SherpaOnnxRuntime& runtime, PrepareLockHeld held);
// Waits for a running load, empties the slots holding `alias` and removes the model folder.
std::expected<void, std::string> delete_sherpa_model(SherpaOnnxRuntime& runtime, std::string_view alias);
std::expected<void, std::string> delete_sherpa_model(SherpaOnnxRuntime& runtime, std::string_view alias,
                                                     PrepareLockHeld held);

// Milliseconds since `start`, rounded down; 0 when the clock did not advance.
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start);
// Audio length of 16 kHz 16-bit mono PCM: 32 bytes per millisecond, rounded down.
constexpr std::uint64_t pcm_audio_ms(std::uint64_t bytes) { return bytes / 2 * 1000 / 16000; }
// Signed 16-bit little-endian samples as floats in [-1, 1); fails on an odd byte count with
// "PCM buffer length is not aligned to i16 samples".
std::expected<std::vector<float>, std::string> pcm_to_samples(std::span<const std::uint8_t> pcm);

// Decodes a whole recording with the offline model of `alias`, loading it first when needed; the decode runs on
// a worker thread and the answer is given up after `limit` (the decode then runs to its end unobserved).
std::expected<std::string, std::string> sherpa_transcribe_offline(SherpaOnnxRuntime& runtime, std::string_view alias,
                                                                  std::vector<std::uint8_t> pcm,
                                                                  const std::optional<std::string>& hint,
                                                                  std::chrono::nanoseconds limit);

}  // namespace qm::asr
