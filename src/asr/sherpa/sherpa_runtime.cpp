#include "asr/sherpa/sherpa_runtime.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <limits>

#include "core/deadline.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"

namespace qm::asr {
namespace fs = std::filesystem;

namespace {

std::string_view phase_name(PreparePhase phase) {
    switch (phase) {
        case PreparePhase::Runtime: return "runtime";
        case PreparePhase::Model: return "model";
        case PreparePhase::Load: return "load";
        case PreparePhase::Finished: return "finished";
        case PreparePhase::Failed: return "failed";
    }
    return "";
}

constexpr std::string_view kCancelled = "sherpa-onnx prepare cancelled";

// Runs `work` on a worker thread and waits for it, without a limit; an exception it throws becomes
// "<join_text>: <what>".
template <class T>
std::expected<T, std::string> run_blocking(std::function<std::expected<T, std::string>()> work,
                                           std::string_view join_text) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::expected<T, std::string>> result;
    };
    auto shared = std::make_shared<Shared>();
    run_on_worker([shared, work = std::move(work), join = std::string(join_text)] {
        std::expected<T, std::string> r = std::unexpected(std::string());
        try {
            r = work();
        } catch (const std::exception& e) {
            r = std::unexpected(fmt::format("{}: {}", join, e.what()));
        } catch (...) {
            r = std::unexpected(fmt::format("{}: task failed", join));
        }
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(r);
        shared->done.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    shared->done.wait(lock, [&] { return shared->result.has_value(); });
    return std::move(*shared->result);
}

}  // namespace

PrepareProgress make_prepare_progress(PreparePhase phase, std::string alias, std::string label,
                                      std::optional<double> percent, std::optional<std::string> error) {
    if (percent) {
        if (!std::isfinite(*percent)) percent.reset();
        else percent = std::clamp(*percent, 0.0, 100.0);
    }
    return PrepareProgress{phase, std::move(alias), std::move(label), percent, std::move(error)};
}

std::string prepare_progress_json(const PrepareProgress& p) {
    nlohmann::ordered_json j;
    j["phase"] = phase_name(p.phase);
    j["modelAlias"] = p.model_alias;
    j["label"] = p.label;
    j["percent"] = p.percent ? nlohmann::ordered_json(*p.percent) : nlohmann::ordered_json(nullptr);
    j["error"] = p.error ? nlohmann::ordered_json(*p.error) : nlohmann::ordered_json(nullptr);
    return j.dump();
}

SherpaOnnxRuntime::SherpaOnnxRuntime() : backend(sherpa_library_backend()) {}
SherpaOnnxRuntime::SherpaOnnxRuntime(std::shared_ptr<SherpaBackend> b, ModelsRootResolver root)
    : backend(std::move(b)), models_root(std::move(root)) {}

std::optional<std::string> sherpa_slot_alias(const SherpaOnnxRuntime& runtime, std::string_view alias) {
    if (runtime.offline_slot && runtime.offline_slot->alias == alias) return runtime.offline_slot->alias;
    if (runtime.online_slot && runtime.online_slot->alias == alias) return runtime.online_slot->alias;
    return std::nullopt;
}

std::optional<std::string> sherpa_loaded_alias(SherpaOnnxRuntime& runtime, std::string_view alias) {
    std::lock_guard lock(runtime.mutex);
    return sherpa_slot_alias(runtime, alias);
}

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    if (d <= std::chrono::steady_clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::expected<std::vector<float>, std::string> pcm_to_samples(std::span<const std::uint8_t> pcm) {
    if (pcm.size() % 2 != 0) return std::unexpected(std::string("PCM buffer length is not aligned to i16 samples"));
    std::vector<float> samples(pcm.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i]) |
                                                 (static_cast<std::uint16_t>(pcm[2 * i + 1]) << 8));
        samples[i] = static_cast<float>(v) / 32768.0f;
    }
    return samples;
}

namespace {

std::expected<std::string, std::string> load_locked(SherpaOnnxRuntime& runtime, std::string_view alias,
                                                    const PrepareSink& sink) {
    auto report = [&](PreparePhase phase, std::string_view label, double percent) {
        if (sink) sink(make_prepare_progress(phase, std::string(alias), std::string(label), percent));
    };
    auto spec = sherpa_model_spec(alias);
    if (!spec) return std::unexpected(spec.error());
    if (auto loaded = sherpa_loaded_alias(runtime, alias)) {
        report(PreparePhase::Finished, "Sherpa-Onnx model already loaded", 100);
        return *loaded;
    }
    if (runtime.prepare_stop.requested()) return std::unexpected(std::string(kCancelled));
    auto dir = sherpa_model_dir(runtime.models_root, alias);
    if (!dir) return std::unexpected(dir.error().full_text());
    if (auto present = check_sherpa_model_files(alias, *dir); !present) return std::unexpected(present.error());
    report(PreparePhase::Model, "Sherpa-Onnx local model files", 100);
    if (runtime.prepare_stop.requested()) return std::unexpected(std::string(kCancelled));
    report(PreparePhase::Load, "Load Sherpa-Onnx model", 0);

    const bool online = spec->online;
    auto built = run_blocking<BuiltRecognizer>(
        [backend = runtime.backend, a = std::string(alias), d = *dir, online, debug = runtime.debug_config] {
            return online ? create_online_recognizer(*backend, a, d, debug)
                          : create_offline_recognizer(*backend, a, d, debug);
        },
        "sherpa-onnx load join failed");
    if (!built) return std::unexpected(built.error());
    if (runtime.prepare_stop.requested()) return std::unexpected(std::string(kCancelled));  // the new one is dropped

    report(PreparePhase::Load, "Load Sherpa-Onnx model", 100);
    {
        SherpaSlot slot{std::string(alias), std::move(built->offline), std::move(built->online),
                        std::move(built->languages)};
        std::optional<SherpaSlot> previous;
        {
            std::lock_guard lock(runtime.mutex);
            auto& target = online ? runtime.online_slot : runtime.offline_slot;
            previous = std::move(target);
            target = std::move(slot);
        }
        // The replaced recognizer is let go outside the state lock.
    }
    report(PreparePhase::Finished, "Sherpa-Onnx model ready", 100);
    return std::string(alias);
}

// Records the end of a load: its duration from `start` (the wait for the prepare lock included) and its error.
void finish_load(SherpaOnnxRuntime& runtime, std::string_view alias, std::chrono::steady_clock::time_point start,
                 const std::expected<std::string, std::string>& result) {
    const std::uint64_t elapsed = elapsed_ms_since(start);
    if (result) {
        log::info("[sherpa-asr] prepare finished model={} elapsed_ms={}", alias, elapsed);
        std::lock_guard lock(runtime.mutex);
        runtime.last_prepare_ms = elapsed;
        runtime.last_error.reset();
    } else {
        log::warn("[sherpa-asr] prepare failed model={} elapsed_ms={} error={}", alias, elapsed, result.error());
        std::lock_guard lock(runtime.mutex);
        runtime.last_prepare_ms = elapsed;
        runtime.last_error = result.error();
    }
}

}  // namespace

std::expected<std::string, std::string> load_sherpa_model(SherpaOnnxRuntime& runtime, std::string_view alias,
                                                          const PrepareSink& sink) {
    const auto start = std::chrono::steady_clock::now();
    std::expected<std::string, std::string> result;
    {
        std::lock_guard prepare(runtime.prepare_lock);
        runtime.prepare_stop.rearm();
        result = load_locked(runtime, alias, sink);
    }
    finish_load(runtime, alias, start, result);
    return result;
}

std::expected<std::string, std::string> load_sherpa_model(SherpaOnnxRuntime& runtime, std::string_view alias,
                                                          const PrepareSink& sink, PrepareLockHeld held) {
    runtime.prepare_stop.rearm();
    auto result = load_locked(runtime, alias, sink);
    finish_load(runtime, alias, held.since, result);
    return result;
}

void release_sherpa_model(SherpaOnnxRuntime& runtime) {
    std::lock_guard prepare(runtime.prepare_lock);
    release_sherpa_model(runtime, PrepareLockHeld{});
}

void release_sherpa_model(SherpaOnnxRuntime& runtime, PrepareLockHeld) {
    std::optional<SherpaSlot> offline, online;
    {
        std::lock_guard lock(runtime.mutex);
        offline = std::move(runtime.offline_slot);
        online = std::move(runtime.online_slot);
        runtime.offline_slot.reset();
        runtime.online_slot.reset();
    }
}

std::expected<void, std::string> delete_sherpa_model(SherpaOnnxRuntime& runtime, std::string_view alias) {
    std::lock_guard prepare(runtime.prepare_lock);
    return delete_sherpa_model(runtime, alias, PrepareLockHeld{});
}

std::expected<void, std::string> delete_sherpa_model(SherpaOnnxRuntime& runtime, std::string_view alias,
                                                     PrepareLockHeld) {
    std::optional<SherpaSlot> dropped_offline, dropped_online;
    {
        std::lock_guard lock(runtime.mutex);
        if (runtime.offline_slot && runtime.offline_slot->alias == alias) {
            dropped_offline = std::move(runtime.offline_slot);
            runtime.offline_slot.reset();
        }
        if (runtime.online_slot && runtime.online_slot->alias == alias) {
            dropped_online = std::move(runtime.online_slot);
            runtime.online_slot.reset();
        }
    }
    auto dir = sherpa_model_dir(runtime.models_root, alias);
    if (!dir) return std::unexpected(dir.error().full_text());
    std::error_code ec;
    const auto status = fs::symlink_status(*dir, ec);
    if (ec || status.type() == fs::file_type::not_found) return {};
    fs::remove_all(*dir, ec);
    if (ec) return std::unexpected(fmt::format("remove sherpa-onnx model dir {}: {}", dir->string(), ec.message()));
    return {};
}

std::expected<std::string, std::string> sherpa_transcribe_offline(SherpaOnnxRuntime& runtime, std::string_view alias,
                                                                  std::vector<std::uint8_t> pcm,
                                                                  const std::optional<std::string>& hint,
                                                                  std::chrono::nanoseconds limit) {
    if (pcm.empty()) return std::string();
    auto spec = sherpa_model_spec(alias);
    if (!spec) return std::unexpected(spec.error());
    if (spec->online)
        return std::unexpected(fmt::format("sherpa-onnx model {} is online-only; use streaming API", alias));
    auto loaded = load_sherpa_model(runtime, alias);
    if (!loaded) return std::unexpected(loaded.error());

    std::shared_ptr<OfflineRecognizer> recognizer;
    ModelLanguages languages;
    {
        std::lock_guard lock(runtime.mutex);
        if (runtime.offline_slot && runtime.offline_slot->alias == *loaded) {
            recognizer = runtime.offline_slot->offline;
            languages = runtime.offline_slot->languages;
        }
    }
    if (!recognizer) return std::unexpected(std::string("sherpa-onnx offline model not loaded"));
    const std::uint64_t audio_ms = pcm_audio_ms(pcm.size());
    const std::optional<std::string> language = accepted_language_hint(alias, languages, hint);

    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::expected<std::string, std::string>> result;
    };
    auto shared = std::make_shared<Shared>();
    const auto start = std::chrono::steady_clock::now();
    run_on_worker([shared, recognizer, pcm = std::move(pcm), language]() mutable {
        std::expected<std::string, std::string> r = std::unexpected(std::string());
        try {
            auto samples = pcm_to_samples(pcm);
            if (!samples) {
                r = std::unexpected(samples.error());
            } else if (auto text = recognizer->decode(*samples, language)) {
                r = std::move(*text);
            } else {
                r = std::unexpected(std::string("sherpa-onnx returned no result"));
            }
        } catch (const std::exception& e) {
            r = std::unexpected(fmt::format("sherpa-onnx transcribe join failed: {}", e.what()));
        } catch (...) {
            r = std::unexpected(std::string("sherpa-onnx transcribe join failed: task failed"));
        }
        // The decode's share of the recognizer and its audio go before the answer does.
        recognizer.reset();
        std::vector<std::uint8_t>().swap(pcm);
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(r);
        shared->done.notify_all();
    });
    std::expected<std::string, std::string> outcome;
    {
        std::unique_lock lock(shared->mutex);
        const bool finished = limit >= std::chrono::hours(24 * 365 * 30)
                                  ? (shared->done.wait(lock, [&] { return shared->result.has_value(); }), true)
                                  : shared->done.wait_for(lock, limit, [&] { return shared->result.has_value(); });
        outcome = finished ? std::move(*shared->result)
                           : std::expected<std::string, std::string>(
                                 std::unexpected(std::string("sherpa-onnx transcribe timeout")));
    }
    const std::uint64_t elapsed = elapsed_ms_since(start);
    if (outcome) {
        log::info("[sherpa-asr] transcribe finished model={} audio_ms={} elapsed_ms={} text_chars={}", alias, audio_ms,
                  elapsed, utf::count_scalars(*outcome));
        std::lock_guard lock(runtime.mutex);
        runtime.last_audio_ms = audio_ms;
        runtime.last_transcribe_ms = elapsed;
        runtime.last_error.reset();
    } else {
        log::warn("[sherpa-asr] transcribe failed model={} audio_ms={} elapsed_ms={} error={}", alias, audio_ms,
                  elapsed, outcome.error());
        std::lock_guard lock(runtime.mutex);
        runtime.last_audio_ms = audio_ms;
        runtime.last_transcribe_ms = elapsed;
        runtime.last_error = outcome.error();
    }
    return outcome;
}

}  // namespace qm::asr
