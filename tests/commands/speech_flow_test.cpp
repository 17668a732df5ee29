// Speech from the WAV-fed microphone through the recorder to the cloud recognizers' local fake servers: a live
// recording streamed to Volcengine, and a stored recording re-transcribed through the page command.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "asr/cloud_speech_backends.hpp"
#include "asr/volcengine/volcengine_client.hpp"
#include "asr/volcengine/volcengine_protocol.hpp"
#include "commands/microphone_commands.hpp"
#include "commands_fixture.hpp"
#include "coordinator/asr_wiring/pending_audio.hpp"
#include "core/uuid.hpp"
#include "recording/recorder.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_volcengine.hpp"
#include "support/fake_ws_server.hpp"
#include "support/speech_fixture.hpp"

namespace qm::commands::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::FakeWsServer;
using testsupport::WsPeer;
namespace volc = asr::volcengine;

using FakeVolcengine = testsupport::FakeVolcengine;

class Tee final : public recording::AudioSink {
public:
    // Waits (bounded, in real time) until at least `bytes` went through.
    bool wait_for(std::size_t bytes) {
        std::unique_lock lock(mutex);
        return grown.wait_for(lock, std::chrono::seconds(30), [&] { return this->bytes.size() >= bytes; });
    }
    explicit Tee(std::shared_ptr<recording::AudioSink> next) : next_(std::move(next)) {}
    void push(std::span<const std::uint8_t> pcm) override {
        {
            std::lock_guard lock(mutex);
            bytes.insert(bytes.end(), pcm.begin(), pcm.end());
        }
        grown.notify_all();
        next_->push(pcm);
    }
    std::mutex mutex;
    std::condition_variable grown;
    Bytes bytes;

private:
    std::shared_ptr<recording::AudioSink> next_;
};

Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::shared_ptr<platform::AudioHost> speech_host(const std::filesystem::path& dir) {
    const auto wav = testsupport::make_speech_wav(dir, "speech", "please book a follow up visit next week",
                                                  "-r 44100 -c 2 -b 16");
    auto clip = platform::read_wav_clip(wav.string());
    EXPECT_TRUE(clip.has_value());
    return platform::wav_file_host(std::move(*clip), "WAV: speech.wav", /*realtime=*/false);
}

TEST(SpeechFlow, SpeechFromTheWavDeviceReachesVolcengineInCaptureOrderAcrossTheConnect) {
    testsupport::TempDir dir;
    auto host = speech_host(dir.path());
    FakeVolcengine service;
    service.text = "请帮我预约下周复诊";

    auto client = asr::VolcengineClient::create({"1234567890", "token", "volc.seedasr.sauc.duration"}, {},
                                                {nullptr, service.server.host_port()});
    auto pending = std::make_shared<coord::PendingAudioBuffer>();
    auto tee = std::make_shared<Tee>(pending);
    auto started = recording::start_recorder(std::nullopt, tee, nullptr, dir / "live.wav", {host, {}});
    ASSERT_TRUE(started);
    // The recorder runs while the session connects: its audio waits in the pending buffer, then follows.
    ASSERT_TRUE(tee->wait_for(16000));
    ASSERT_TRUE(client->connect());
    const std::size_t flushed = coord::attach_audio_sink(*pending, client);
    EXPECT_GE(flushed, 16000u);
    ASSERT_TRUE(tee->wait_for(flushed + 32000));
    started->recorder->stop();
    ASSERT_TRUE(client->finish());
    auto final = client->await_final();
    ASSERT_TRUE(final) << asr::asr_error_message(final.error());
    EXPECT_EQ(final->text, "请帮我预约下周复诊");
    Bytes recorded;
    {
        std::lock_guard lock(tee->mutex);
        recorded = tee->bytes;
    }
    ASSERT_GT(recorded.size(), 32000u);
    EXPECT_TRUE(service.received() == recorded);
    // The archive holds the same audio.
    const Bytes archive = read_file(dir / "live.wav");
    ASSERT_EQ(archive.size(), 44 + recorded.size());
    EXPECT_TRUE(Bytes(archive.begin() + 44, archive.end()) == recorded);
}

class RetranscribeThroughTheCloud : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        auto s = services();
        s.speech = std::make_shared<asr::CloudSpeechBackends>();
        start(s);
    }
    // Records the speech into the recordings folder under a new id, with its history entry.
    std::pair<std::string, Bytes> record_speech() {
        const std::string id = uuid_v4();
        auto host = speech_host(dir.path());
        auto sink = std::make_shared<Tee>(std::make_shared<asr::AudioBuffer>());
        std::filesystem::create_directories(recordings);
        auto started = recording::start_recorder(std::nullopt, sink, nullptr, recordings / (id + ".wav"), {host, {}});
        EXPECT_TRUE(started.has_value());
        EXPECT_TRUE(sink->wait_for(32000));
        started->recorder->stop();
        history::DictationSession e;
        e.id = id;
        e.created_at = "2026-03-01T08:00:00Z";
        e.insert_status = history::InsertStatus::Failed;
        e.error_code = std::string(history::kErrorTranscribeFailed);
        e.has_audio_recording = true;
        EXPECT_TRUE(history::append_history_entry(*coord->history, e, 0, std::nullopt).has_value());
        std::lock_guard lock(sink->mutex);
        return {id, sink->bytes};
    }
};

TEST_F(RetranscribeThroughTheCloud, VolcengineTextComesBackThroughThePageCommand) {
    FakeVolcengine service;
    service.text = "重新识别的文字";
    testsupport::ScopedEnv host("QUILLMATE_VOLCENGINE_HOST", service.server.host_port());
    set_credentials(std::string("volcengine"), {{creds::CredentialKey::VolcengineAppKey, "1234567890"},
                                                {creds::CredentialKey::VolcengineAccessKey, "token"}});
    auto [id, recorded] = record_speech();
    auto answer = call("retranscribe_recording", {{"sessionId", id}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_NE(answer.text.find("重新识别的文字"), std::string::npos);
    EXPECT_TRUE(service.received() == recorded);
}

TEST_F(RetranscribeThroughTheCloud, WhisperCompatibleTextComesBackThroughThePageCommand) {
    testsupport::FakeHttpServer server(200, R"({"text":"whisper 的结果"})");
    set_credentials(std::string("siliconflow"), {{creds::CredentialKey::AsrApiKey, "sk"},
                                                 {creds::CredentialKey::AsrEndpoint, server.base() + "/v1"}});
    auto [id, recorded] = record_speech();
    auto answer = call("retranscribe_recording", {{"sessionId", id}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_NE(answer.text.find("whisper 的结果"), std::string::npos);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].request_line, "POST /v1/audio/transcriptions HTTP/1.1");
}

}  // namespace
}  // namespace qm::commands::testing

namespace qm::commands::testing {
namespace {

TEST(MicrophoneCommands, ListsTheWavFedDeviceAsTheDefault) {
    testsupport::TempDir dir;
    CommandTable table;
    add_microphone_commands(table, speech_host(dir.path()));
    auto promise = std::make_shared<std::promise<Answer>>();
    framework::Invoke invoke{"list_microphone_devices", nlohmann::json::object(), "main", {},
                             framework::Responder([promise](bool ok, std::string text) {
                                 promise->set_value({ok, std::move(text)});
                             })};
    ASSERT_TRUE(table.dispatch(std::move(invoke)));
    auto future = promise->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), ok(R"([{"name":"WAV: speech.wav","isDefault":true}])"));
}

}  // namespace
}  // namespace qm::commands::testing
