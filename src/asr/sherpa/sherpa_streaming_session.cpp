#include "asr/sherpa/sherpa_streaming_session.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "core/error.hpp"
#include "core/owned_thread.hpp"
#include "core/text.hpp"
#include "logging/logger.hpp"

namespace qm::asr {

namespace {

struct Message {
    enum class Kind { Audio, Finish, Cancel } kind;
    std::vector<std::uint8_t> pcm;
};

using WorkerResult = TextOrError;

constexpr std::string_view kWorkerCancelled = "sherpa-onnx streaming cancelled";

// A worker told to cancel that did not end in time: joined on a thread of the program's owners, so that the end of
// the program waits for the step it is in (and names it if that step does not return) instead of leaving it running.
void hand_over_to_owners(std::thread worker) {
    if (!worker.joinable()) return;
    auto held = std::make_shared<std::thread>(std::move(worker));
    if (!start_owned_thread("sherpa streaming worker", "sherpa-join", std::stop_source(), [held](std::stop_token) {
            if (held->joinable()) held->join();
        }))
        held->join();  // no thread to be had: the cancelled worker is waited for here
}

}  // namespace

struct SherpaStreamingSession::Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Message> queue;
    bool exited = false;
    std::atomic<bool> stopped{false};
    std::promise<WorkerResult> result;
    std::mutex take_mutex;  // guards taking the result and the thread once
    std::optional<std::future<WorkerResult>> result_future;
    std::thread thread;
    std::uint64_t bytes_sent = 0;  // under the session lock

    bool send(Message m) {
        std::lock_guard lock(mutex);
        if (exited) return false;
        queue.push_back(std::move(m));
        wake.notify_one();
        return true;
    }
    Message receive() {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return !queue.empty(); });
        Message m = std::move(queue.front());
        queue.pop_front();
        return m;
    }
    // Tells the worker to cancel and waits for it to end.
    void cancel_and_join() {
        stopped.store(true);
        send(Message{Message::Kind::Cancel, {}});
        std::lock_guard take(take_mutex);
        if (thread.joinable()) thread.join();
    }
};

std::string streaming_final_text(const StreamingTranscript& t) {
    std::string text = t.committed;
    append_with_space(text, t.segment);
    return std::string(text::trim(text));
}

void update_streaming_transcript(StreamingTranscript& t, OnlineStream& stream, bool check_endpoint,
                                 const std::atomic<bool>& stopped, const PartialTextCallback& on_partial) {
    auto result = stream.result_text();
    if (!result) return;
    const std::string current(text::trim(*result));
    if (current.empty()) return;
    if (current != t.last_reported) {
        if (!stopped.load() && on_partial) {
            if (current.starts_with(t.last_reported)) on_partial(current.substr(t.last_reported.size()));
            else on_partial(current);
        }
        t.last_reported = current;
    }
    t.segment = current;
    if (check_endpoint && stream.is_endpoint()) {
        append_with_space(t.committed, t.segment);
        t.segment.clear();
        t.last_reported.clear();
        stream.reset();
    }
}

namespace {

WorkerResult run_worker(SherpaStreamingSession::Worker& w, OnlineStream& stream,
                        const PartialTextCallback& on_partial) {
    StreamingTranscript t;
    auto drain = [&](bool check_endpoint) {
        while (stream.is_ready()) {
            stream.decode();
            update_streaming_transcript(t, stream, check_endpoint, w.stopped, on_partial);
        }
    };
    for (;;) {
        Message m = w.receive();
        switch (m.kind) {
            case Message::Kind::Cancel:
                w.stopped.store(true);
                return std::unexpected(std::string(kWorkerCancelled));
            case Message::Kind::Audio: {
                if (w.stopped.load()) return std::unexpected(std::string(kWorkerCancelled));
                if (m.pcm.empty()) continue;
                auto samples = pcm_to_samples(m.pcm);
                if (!samples) return std::unexpected(samples.error());
                stream.accept_waveform(*samples);
                drain(true);
                if (w.stopped.load()) return std::unexpected(std::string(kWorkerCancelled));
                break;
            }
            case Message::Kind::Finish:
                if (w.stopped.load()) return std::unexpected(std::string(kWorkerCancelled));
                stream.input_finished();
                drain(true);
                update_streaming_transcript(t, stream, false, w.stopped, on_partial);
                return streaming_final_text(t);
        }
    }
}

}  // namespace

void log_sherpa_streaming_finished(SherpaOnnxRuntime& runtime, std::string_view alias, std::uint64_t audio_ms,
                                   std::uint64_t elapsed_ms, const std::optional<std::string>& error) {
    if (error)
        log::warn("[sherpa-asr] streaming finished model={} audio_ms={} elapsed_ms={} error={}", alias, audio_ms,
                  elapsed_ms, *error);
    else
        log::info("[sherpa-asr] streaming finished model={} audio_ms={} elapsed_ms={}", alias, audio_ms, elapsed_ms);
    std::lock_guard lock(runtime.mutex);
    runtime.last_transcribe_ms = elapsed_ms;
    runtime.last_audio_ms = audio_ms;
    runtime.last_error = error;
}

SherpaStreamingSession::SherpaStreamingSession(std::shared_ptr<SherpaOnnxRuntime> runtime, std::string alias,
                                               std::optional<std::string> hint, std::shared_ptr<Worker> worker)
    : SherpaSession(std::move(runtime), std::move(alias), std::move(hint)), worker_(std::move(worker)) {}

SherpaStreamingSession::~SherpaStreamingSession() {
    if (std::shared_ptr<Worker> w = take_worker()) w->cancel_and_join();
}

std::shared_ptr<SherpaStreamingSession::Worker> SherpaStreamingSession::take_worker() {
    std::lock_guard lock(mutex_);
    return std::exchange(worker_, nullptr);
}

TextResult<std::shared_ptr<SherpaStreamingSession>> SherpaStreamingSession::start(
    std::shared_ptr<SherpaOnnxRuntime> runtime, std::string alias, std::optional<std::string> hint,
    PartialTextCallback on_partial) {
    auto loaded = load_sherpa_model(*runtime, alias);
    if (!loaded) return std::unexpected(loaded.error());
    std::shared_ptr<OnlineRecognizer> recognizer;
    {
        std::lock_guard lock(runtime->mutex);
        if (runtime->online_slot && runtime->online_slot->alias == *loaded) recognizer = runtime->online_slot->online;
    }
    if (!recognizer) return std::unexpected(std::string("sherpa-onnx online model not loaded"));
    std::shared_ptr<OnlineStream> stream = recognizer->create_stream();
    if (!stream) return std::unexpected(std::string("sherpa-onnx online model not loaded"));

    auto w = std::make_shared<Worker>();
    w->result_future = w->result.get_future();
    try {
        w->thread = std::thread([w, stream, recognizer, on_partial = std::move(on_partial)]() mutable {
            WorkerResult r = std::unexpected(std::string());
            // A worker that ends abnormally (a fault in the decoder or in the partial-text callback) still answers
            // the finish, with the fault's description.
            try {
                r = run_worker(*w, *stream, on_partial);
            } catch (const std::exception& e) {
                r = std::unexpected(fmt::format("sherpa-onnx streaming join failed: {}", e.what()));
            } catch (...) {
                r = std::unexpected(std::string("sherpa-onnx streaming join failed: unknown fault"));
            }
            {
                std::lock_guard lock(w->mutex);
                w->exited = true;
                w->queue.clear();
            }
            w->result.set_value(std::move(r));
            stream.reset();  // the stream goes before the worker's share of the recognizer
            recognizer.reset();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("spawn sherpa online worker: {}", e.what()));
    }
    const std::string name = fmt::format("{}{}", kSherpaWorkerPrefix, alias);
    pthread_setname_np(w->thread.native_handle(), name.substr(0, 15).c_str());
    return std::make_shared<SherpaStreamingSession>(std::move(runtime), std::move(alias), std::move(hint),
                                                    std::move(w));
}

void SherpaStreamingSession::push(std::span<const std::uint8_t> pcm) {
    std::lock_guard lock(mutex_);
    if (pcm.empty() || !worker_ || worker_->stopped.load()) return;
    worker_->bytes_sent += pcm.size();
    if (!worker_->send(Message{Message::Kind::Audio, std::vector<std::uint8_t>(pcm.begin(), pcm.end())}))
        log::warn("[sherpa-asr] online worker is not accepting PCM");
}

void SherpaStreamingSession::stop() {
    generation_.fetch_add(1);
    runtime_->prepare_stop.request();
    if (std::shared_ptr<Worker> w = take_worker()) w->cancel_and_join();
}

TextResult<SherpaTranscript> SherpaStreamingSession::transcribe(std::chrono::nanoseconds limit) {
    const std::uint64_t generation = generation_.load();
    std::shared_ptr<Worker> w;
    std::uint64_t bytes = 0;
    {
        std::lock_guard lock(mutex_);
        w = std::exchange(worker_, nullptr);
        if (w) bytes = w->bytes_sent;
    }
    if (!w) return SherpaTranscript{};
    const std::uint64_t audio_ms = pcm_audio_ms(bytes);
    const auto start = std::chrono::steady_clock::now();
    w->send(Message{Message::Kind::Finish, {}});

    WorkerResult outcome;
    {
        std::unique_lock take(w->take_mutex);
        if (!w->result_future) return std::unexpected(std::string("sherpa-onnx streaming result already taken"));
        std::future<WorkerResult> future = std::move(*w->result_future);
        w->result_future.reset();
        const bool ready = limit >= std::chrono::hours(24 * 365 * 30)
                               ? (future.wait(), true)
                               : future.wait_for(limit) == std::future_status::ready;
        if (!ready) {
            w->stopped.store(true);
            w->send(Message{Message::Kind::Cancel, {}});
            hand_over_to_owners(std::move(w->thread));
            outcome = std::unexpected(std::string("sherpa-onnx streaming transcribe timeout"));
        } else {
            std::optional<std::string> join_fault;
            try {
                if (w->thread.joinable()) w->thread.join();
            } catch (const std::system_error& e) {
                // The system refused the join: the worker is handed over, and the finish fails.
                hand_over_to_owners(std::move(w->thread));
                join_fault = fmt::format("sherpa-onnx streaming join failed: {}", e.what());
            }
            if (join_fault) {
                outcome = std::unexpected(*join_fault);
            } else {
                try {
                    outcome = future.get();
                } catch (const std::future_error& e) {
                    outcome = std::unexpected(fmt::format("sherpa-onnx streaming worker closed: {}", e.what()));
                }
            }
        }
    }
    const std::uint64_t elapsed = elapsed_ms_since(start);
    if (generation_.load() != generation) {
        const std::string cancelled = "sherpa-onnx streaming transcription cancelled";
        log_sherpa_streaming_finished(*runtime_, alias_, audio_ms, elapsed, cancelled);
        return std::unexpected(cancelled);
    }
    log_sherpa_streaming_finished(*runtime_, alias_, audio_ms, elapsed,
                                  outcome ? std::nullopt : std::optional<std::string>(outcome.error()));
    if (!outcome) return std::unexpected(outcome.error());
    return SherpaTranscript{std::string(text::trim(*outcome)), audio_ms};
}

}  // namespace qm::asr
