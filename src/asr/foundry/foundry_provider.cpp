#include "asr/foundry/foundry_provider.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "asr/foundry/foundry_provisioning.hpp"
#include "asr/foundry/foundry_runtime.hpp"
#include "core/owned_thread.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "logging/logger.hpp"
#include "recording/wav.hpp"

namespace qm::asr::foundry {

namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& path, std::string_view warning) {
    std::error_code ec;
    if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        log::warn("[foundry-asr] {} {}: {}", warning, path.string(), ec.message());
}

void remove_failed_temp_wav(const fs::path& path) { remove_quietly(path, "清理未完成的临时 WAV 失败"); }

// The answer of one native transcription, shared between the waiting caller and the thread that runs it.
struct NativeCall {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    Result<std::string> answer = fail("not run");
};

}  // namespace

void remove_temp_wav(const fs::path& path) { remove_quietly(path, "清理临时 WAV 失败"); }

Result<fs::path> write_foundry_temp_wav(const fs::path& temp_root, std::span<const std::uint8_t> pcm) {
    const fs::path folder = temp_root / "Wordlark" / "foundry-local-asr";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("create {}", folder.string()), ec);
    const fs::path path = folder / ("foundry-whisper-" + uuid_v4() + ".wav");
    const auto bytes = recording::encode_wav_pcm16_mono_bytes(pcm);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("create {}", path.string()), errno_code());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const auto code = n < 0 ? errno_code() : std::make_error_code(std::errc::io_error);
            ::close(fd);
            remove_failed_temp_wav(path);
            return fail(fmt::format("write {}", path.string()), code);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const auto code = errno_code();
        ::close(fd);
        remove_failed_temp_wav(path);
        return fail(fmt::format("sync {}", path.string()), code);
    }
    ::close(fd);
    return path;
}

Result<FoundryTranscript> foundry_transcribe(const FoundryProvider& session, Clock::Duration limit) {
    const std::vector<std::uint8_t> pcm = session.audio ? session.audio->bytes() : std::vector<std::uint8_t>{};
    if (pcm.empty()) return FoundryTranscript{};
    // A session stopped already: nothing is prepared or written.
    if (session.stop.stop_requested()) return fail(std::string(kFoundryTranscriptionCancelled));
    const std::uint64_t audio_ms = (pcm.size() / 2) * 1000 / 16000;
    if (!session.runtime) return fail("Foundry Local runtime is not available");
    FoundryLocalRuntime& runtime = *session.runtime;
    const std::string& alias = session.model_alias;

    std::error_code ec;
    const fs::path temp_root = runtime.temp_root ? *runtime.temp_root : fs::temp_directory_path(ec);
    Result<FoundryTranscript> result = fail("not run");
    auto wav = write_foundry_temp_wav(temp_root, pcm);
    if (!wav) {
        result = fail(wav.error());
    } else {
        bool wav_handed_over = false;
        {
            FoundryOperation op(runtime);
            runtime.prepare_stop.rearm();
            auto prepared = prepare_foundry_model(runtime, alias, discard_prepare_progress,
                                                  runtime_source_from_text(session.runtime_source));
            Result<std::string> text = fail("not run");
            if (!prepared) {
                text = fail(prepared.error());
            } else {
                nlohmann::json inner = {{"Model", prepared->model_id}, {"FileName", wav->string()}};
                if (session.language) {
                    const std::string hint(text::trim(*session.language));
                    if (!hint.empty()) inner["Language"] = hint;
                }
                const std::string request = nlohmann::json{{"Params", {{"OpenAICreateRequest", inner.dump()}}}}.dump();
                auto call = std::make_shared<NativeCall>();
                auto client = prepared->handle;
                auto keep = session.runtime;
                const fs::path file = *wav;
                runtime.native_call_started();
                wav_handed_over = true;
                // The call runs on its own thread; a call that outlives the deadline still owns the WAV file and
                // keeps the runtime busy until it returns. The native call cannot be stopped: the end of the program
                // waits for it within its bound and names it when it did not return.
                auto transcribe = [call, client, keep, file, request](std::stop_token) {
                    auto answer = client->execute("audio_transcribe", request);
                    remove_temp_wav(file);
                    {
                        std::lock_guard lock(call->mutex);
                        call->answer = std::move(answer);
                        call->done = true;
                    }
                    call->cv.notify_all();
                    keep->native_call_finished();
                };
                const bool started =
                    start_owned_thread("foundry transcription", "foundry-call", std::stop_source(), transcribe);
                std::unique_lock lock(call->mutex);
                if (!started) {
                    runtime.native_call_finished();
                    remove_temp_wav(file);
                    text = fail(fmt::format("transcribe audio with Foundry model {}: no thread to be had", alias));
                } else if (!call->cv.wait_for(lock, limit, [&] { return call->done; })) {
                    text = fail(fmt::format("transcribe audio with Foundry model {} timed out after {} seconds", alias,
                                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
                } else if (!call->answer) {
                    text = fail(
                        call->answer.error().context(fmt::format("transcribe audio with Foundry model {}", alias)));
                } else {
                    nlohmann::json reply = nlohmann::json::parse(*call->answer, nullptr, false);
                    auto it = reply.is_object() ? reply.find("text") : reply.end();
                    if (reply.is_discarded() || !reply.is_object() || it == reply.end() || !it->is_string())
                        text = fail(Error("the runtime's reply has no text")
                                        .context(fmt::format("transcribe audio with Foundry model {}", alias)));
                    else
                        text = it->get<std::string>();
                }
            }
            if (!text)
                result = fail(text.error().context(
                    fmt::format("transcribe audio file with Foundry Local Whisper model {}", alias)));
            else
                result = FoundryTranscript{std::string(text::trim(*text)), audio_ms};
        }
        if (!wav_handed_over) remove_temp_wav(*wav);
    }
    if (session.stop.stop_requested()) return fail(std::string(kFoundryTranscriptionCancelled));
    if (session.audio) session.audio->clear();
    return result;
}

}  // namespace qm::asr::foundry
