// The MiMo and Whisper-compatible upload clients against a local HTTP server.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "asr/batch/mimo_client.hpp"
#include "asr/batch/whisper_client.hpp"
#include "recording/wav.hpp"
#include "support/fake_http_server.hpp"

namespace qm::asr {
namespace {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;
using testsupport::FakeHttpServer;

// The client settings of one provider, as the Coordinator builds them.
WhisperCompatibleSettings whisper_settings_for(std::string_view id, const creds::WhisperAsrConfig& config,
                                               std::optional<std::string> prompt) {
    WhisperCompatibleSettings s;
    if (id == "zhipu" || id == "openrouter") s.chunk_limit_ms = 30000;
    s.api_key = config.api_key;
    s.base_url = config.base_url;
    s.model = config.model.empty() ? "whisper-1" : config.model;
    s.prompt = std::move(prompt);
    s.verbose = id == "groq" || id == "whisper";
    s.json_audio = id == "openrouter";
    return s;
}

Bytes audio_of_seconds(double s) {
    Bytes b(static_cast<std::size_t>(s * 32000));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
}

// The names of the multipart parts in order, and the bytes of the file part.
std::pair<std::vector<std::string>, std::string> parts_of(const std::string& body) {
    std::vector<std::string> names;
    std::string file;
    std::regex name_re("Content-Disposition: form-data; name=\"([a-z_]+)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), name_re); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    auto start = body.find("filename=\"audio.wav\"");
    if (start != std::string::npos) {
        auto data = body.find("\r\n\r\n", start) + 4;
        auto end = body.find("\r\n--", data);
        file = body.substr(data, end - data);
    }
    return {names, file};
}

TEST(MimoClient, SendsTheAudioAsAChatCompletionAndJoinsPieces) {
    FakeHttpServer server(200, R"({"choices":[{"message":{"content":" 识别结果 "}}]})");
    MimoClient client({" key-1 ", server.base() + "/v1/", "mimo-v2.5-asr"});
    const Bytes audio = audio_of_seconds(400);
    client.push(audio);
    auto r = client.transcribe();
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->text, "识别结果识别结果识别结果");
    EXPECT_EQ(r->duration_ms, 400000u);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);  // 180 s, 180 s and 40 s
    EXPECT_EQ(requests[0].request_line, "POST /v1/chat/completions HTTP/1.1");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer key-1");
    const auto first_wav = recording::encode_wav_pcm16_mono_bytes(std::span(audio).subspan(0, kMimoPieceBytes));
    EXPECT_EQ(requests[0].body, mimo_build_request("mimo-v2.5-asr", first_wav).dump());
    EXPECT_EQ(requests[0].body.substr(0, 120).find(
                  R"({"messages":[{"content":[{"input_audio":{"data":"data:audio/wav;base64,UklGR)"),
              0u);
    auto last = json::parse(requests[2].body);
    EXPECT_EQ(last["stream"], false);
    EXPECT_EQ(last["messages"][0]["content"][0]["input_audio"]["format"], "wav");
    // Success empties the buffer.
    auto again = client.transcribe();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, "");
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(MimoClient, FailuresKeepTheAudio) {
    FakeHttpServer server(401, R"({"error":"bad key"})");
    MimoClient empty({"", server.base(), "m"});
    auto nothing = empty.transcribe();
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->text, "");
    EXPECT_TRUE(server.requests().empty());

    MimoClient blank({"   ", server.base(), "m"});
    blank.push(Bytes(320));
    EXPECT_EQ(blank.transcribe().error().message(), "MiMo API key missing");

    MimoClient client({"k", server.base(), "m"});
    client.push(Bytes(320));
    auto r = client.transcribe();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), R"(MiMo ASR API error 401 Unauthorized: {"error":"bad key"})");
    EXPECT_FALSE(client.transcribe());
    EXPECT_EQ(server.requests().size(), 2u);  // the audio was still there for the second try
}

TEST(WhisperClient, MultipartFormWithVerboseFieldsAndPrompt) {
    FakeHttpServer server(
        200,
        R"({"segments":[{"text":" 你好","avg_logprob":-0.2},{"text":"嗯","no_speech_prob":0.9,"avg_logprob":-0.9}]})");
    auto settings = whisper_settings_for("groq", {"gk", server.base() + "/openai/v1", ""}, std::string(" 医美, 玻尿酸. "));
    WhisperClient client(settings);
    const Bytes audio = audio_of_seconds(61);
    client.push(audio);
    auto r = client.transcribe();
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->text, "你好");
    EXPECT_EQ(r->duration_ms, 61000u);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request_line, "POST /openai/v1/audio/transcriptions HTTP/1.1");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer gk");
    auto [names, file] = parts_of(requests[0].body);
    EXPECT_EQ(names, (std::vector<std::string>{"file", "model", "response_format", "temperature", "prompt"}));
    EXPECT_NE(requests[0].body.find("Content-Type: audio/wav"), std::string::npos);
    EXPECT_NE(requests[0].body.find("whisper-1"), std::string::npos);
    EXPECT_NE(requests[0].body.find("\r\n\r\n医美, 玻尿酸.\r\n"), std::string::npos);
    const auto wav = recording::encode_wav_pcm16_mono_bytes(audio);
    EXPECT_TRUE(file == std::string(wav.begin(), wav.end()));
}

TEST(WhisperClient, ThirtySecondPiecesForZhipuAndInlineJsonForOpenRouter) {
    FakeHttpServer server(200, R"({"text":" piece "})");
    WhisperClient zhipu(
        whisper_settings_for("zhipu", {"k", server.base() + "/v1/chat/completions", "glm-asr"}, std::nullopt));
    zhipu.push(audio_of_seconds(61));
    auto r = zhipu.transcribe();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "piece piece piece");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].request_line, "POST /v1/audio/transcriptions HTTP/1.1");
    EXPECT_EQ(parts_of(requests[0].body).first, (std::vector<std::string>{"file", "model"}));
    EXPECT_EQ(parts_of(requests[2].body).second.size(), 44u + 32000u);

    FakeHttpServer router(200, R"({"text":"ok"})");
    WhisperClient openrouter(
        whisper_settings_for("openrouter", {"k", router.base() + "/api/v1", "m"}, std::string("p")));
    const Bytes exactly(960000, 1);
    openrouter.push(exactly);
    ASSERT_TRUE(openrouter.transcribe());
    ASSERT_EQ(router.requests().size(), 1u);
    const auto wav = recording::encode_wav_pcm16_mono_bytes(exactly);
    json expected = {{"model", "m"}, {"input_audio", {{"data", base64_encode(wav)}, {"format", "wav"}}}};
    EXPECT_EQ(router.requests()[0].body, expected.dump());
}

TEST(WhisperClient, ErrorsCarryTheirContextAndKeepTheAudio) {
    FakeHttpServer server(429, "slow down");
    WhisperClient client(whisper_settings_for("siliconflow", {"k", server.base(), "m"}, std::nullopt));
    client.push(Bytes(3200));
    auto r = client.transcribe();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Whisper API error 429 Too Many Requests: slow down");

    WhisperClient no_key(whisper_settings_for("groq", {"", server.base(), "m"}, std::nullopt));
    EXPECT_TRUE(no_key.transcribe());  // nothing recorded: no key check
    no_key.push(Bytes(2));
    EXPECT_EQ(no_key.transcribe().error().message(), "Whisper API key missing");

    WhisperClient bad_url(whisper_settings_for("groq", {"k", "::nope", "m"}, std::nullopt));
    bad_url.push(Bytes(2));
    EXPECT_EQ(bad_url.transcribe().error().message(), "parse Whisper base URL");

    WhisperClient refused(whisper_settings_for(
        "groq", {"k", "http://127.0.0.1:" + std::to_string(testsupport::refused_port()), "m"}, std::nullopt));
    refused.push(Bytes(2));
    auto failed = refused.transcribe();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Whisper HTTP request failed");
    EXPECT_NE(failed.error().full_text().find("Whisper HTTP request failed: "), std::string::npos);
}

TEST(WhisperClient, AStalledServerIsAbandonedWhenTheCallerGivesUp) {
    testsupport::SilentPeer server;
    WhisperClient client(whisper_settings_for("groq", {"k", server.base(), "m"}, std::nullopt));
    client.push(Bytes(3200));
    MimoClient mimo({"k", server.base(), "m"});
    mimo.push(Bytes(3200));
    std::stop_source stop;
    auto whisper_call = std::async(std::launch::async, [&] { return client.transcribe(stop.get_token()); });
    auto mimo_call = std::async(std::launch::async, [&] { return mimo.transcribe(stop.get_token()); });
    // A call that ignores the stop waits for its answer until the server hangs up: when an assert below ends the
    // test early, this happens before the calls are waited for.
    struct HangUp {
        testsupport::SilentPeer& server;
        ~HangUp() { server.release(); }
    } hang_up{server};
    // Both requests have reached the server and wait for its answer.
    EXPECT_TRUE(server.wait_for_talking(2, std::chrono::seconds(10)));
    stop.request_stop();
    ASSERT_EQ(whisper_call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(mimo_call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(whisper_call.get().error().message(), "Whisper HTTP request failed");
    EXPECT_EQ(mimo_call.get().error().message(), "MiMo ASR HTTP request failed");
}

}  // namespace
}  // namespace qm::asr
