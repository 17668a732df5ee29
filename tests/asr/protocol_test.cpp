// The pure parts of the cloud recognizers: failure texts, Volcengine frames and results, DashScope messages and
// sentence assembly, and the upload clients' URL, reply and join rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "asr/asr_error.hpp"
#include "asr/bailian/bailian_protocol.hpp"
#include "asr/batch/batch_support.hpp"
#include "asr/batch/chunk_join.hpp"
#include "asr/batch/mimo_client.hpp"
#include "asr/batch/whisper_client.hpp"
#include "asr/volcengine/volcengine_client.hpp"
#include "asr/volcengine/volcengine_protocol.hpp"

namespace qm::asr {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace volc = volcengine;

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(AsrErrorText, EachVariantHasItsUserText) {
    const std::pair<AsrError, std::string> cases[] = {
        {AsrError::not_configured(), "语音服务还没配置好"},
        {AsrError::connect(""), "语音服务连接失败："},
        {AsrError::connect("refused"), "语音服务连接失败：refused"},
        {AsrError::credentials_rejected(403), "凭据被拒（403）"},
        {AsrError::no_final_result(), "没有拿到最终识别结果"},
        {AsrError::timeout(), "语音识别等待超时"},
        {AsrError::parse("x"), "语音结果解析失败：x"},
        {AsrError::send("y"), "语音发送失败：y"},
        {AsrError::recognition("z"), "语音识别失败：z"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(asr_error_message(e), text);
}

TEST(VolcengineFrames, ClientFramesAreByteExact) {
    EXPECT_EQ(volc::last_packet(7), (Bytes{0x11, 0x23, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xF9, 0, 0, 0, 0}));
    EXPECT_EQ(volc::encode_frame(volc::kAudioOnlyRequest, volc::kFlagsSequence, volc::kSerializationNone,
                                 Bytes{1, 2, 3}, 2),
              (Bytes{0x11, 0x21, 0x00, 0x00, 0, 0, 0, 2, 0, 0, 0, 3, 1, 2, 3}));
    EXPECT_EQ(volc::encode_frame(volc::kFullClientRequest, volc::kFlagsSequence, volc::kSerializationJson, b("{}"), 1),
              (Bytes{0x11, 0x11, 0x10, 0x00, 0, 0, 0, 1, 0, 0, 0, 2, '{', '}'}));
}

TEST(VolcengineFrames, FullRequestJsonAndHotwordSelection) {
    const auto request = volc::build_full_request({{" Alpha", true}, {"alpha", true}, {"ALPHA ", true}, {"关闭", false}},
                                                  "0b8f2c1e-0000-4000-8000-000000000001");
    EXPECT_EQ(
        request.dump(),
        R"({"audio":{"bits":16,"channel":1,"codec":"raw","format":"pcm","rate":16000},)"
        R"("request":{"context":"{\"hotwords\":[{\"word\":\"Alpha\"}]}","enable_itn":true,"enable_punc":true,)"
        R"("model_name":"bigmodel","show_utterances":true},"user":{"uid":"0b8f2c1e-0000-4000-8000-000000000001"}})");
    EXPECT_EQ(volc::build_full_request({}, "u")["request"].size(), 4u);

    std::vector<vocab::HotwordEntry> many;
    for (int i = 0; i < 100; ++i) many.push_back({"词" + std::to_string(i), i != 5});
    const auto selected = volc::select_hotwords(many);
    ASSERT_EQ(selected.size(), 80u);
    EXPECT_EQ(selected.back(), "词80");  // the disabled fifth lets the 81st in
}

TEST(VolcengineFrames, ServerFramesDecode) {
    auto decode = [](Bytes bytes) { return volc::decode_server_frame(bytes); };
    auto partial = decode({0x11, 0x90, 0x00, 0x00, 0, 0, 0, 2, '{', '}'});
    ASSERT_TRUE(std::holds_alternative<volc::Response>(partial));
    EXPECT_FALSE(std::get<volc::Response>(partial).final);
    EXPECT_TRUE(std::get<volc::Response>(decode({0x11, 0x92, 0x10, 0x00, 0, 0, 0, 2, '{', '}'})).final);
    EXPECT_TRUE(std::get<volc::Response>(decode({0x11, 0x91, 0x10, 0x00, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0})).final);
    // gzip compression, too short, a payload longer than the frame, a huge length field
    EXPECT_TRUE(std::holds_alternative<volc::Unreadable>(decode({0x11, 0x90, 0x11, 0x00, 0, 0, 0, 0})));
    EXPECT_TRUE(std::holds_alternative<volc::Unreadable>(decode({0x11, 0x90, 0x00})));
    EXPECT_TRUE(std::holds_alternative<volc::Unreadable>(decode({0x11, 0x90, 0x00, 0x00, 0, 0, 0, 9, 'a'})));
    EXPECT_TRUE(std::holds_alternative<volc::Unreadable>(decode({0x11, 0x90, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF})));
    EXPECT_TRUE(std::holds_alternative<volc::Unreadable>(
        decode({0x11, 0xF0, 0x00, 0x00, 0, 0, 4, 0xD2, 0xFF, 0xFF, 0xFF, 0xF0})));
    auto error = decode({0x11, 0xF0, 0x00, 0x00, 0, 0, 4, 0xD2, 0, 0, 0, 3, 'b', 'a', 'd'});
    ASSERT_TRUE(std::holds_alternative<volc::ErrorFrame>(error));
    EXPECT_EQ(std::get<volc::ErrorFrame>(error).code, 1234u);
    EXPECT_EQ(std::get<volc::ErrorFrame>(error).message, "bad");
    EXPECT_TRUE(std::holds_alternative<volc::Other>(decode({0x11, 0x20, 0x00, 0x00, 0, 0, 0, 0})));
    EXPECT_EQ(volc::unreadable_log_hex(Bytes{0x11, 0xAB}), "11ab");
}

TEST(VolcengineResults, TextComesFromUtterancesResultOrTopLevel) {
    auto text = [](std::string_view json) { return volc::result_text(b(json)); };
    EXPECT_EQ(text(R"({"result":{"text":"你好世界","utterances":[{"text":"你好"},{"text":"世界！"}]}})"), "你好世界！");
    EXPECT_EQ(text(R"({"result":[{"text":"abc"}]})"), "abc");
    EXPECT_EQ(text(R"({"text":"abc"})"), "abc");
    EXPECT_EQ(text(R"({"result":{}})"), "");
    EXPECT_EQ(text(R"({"result":{"text":"x","utterances":[{"text":""}]}})"), "");
    EXPECT_EQ(text("not json"), std::nullopt);
    EXPECT_EQ(text(R"({"other":1})"), std::nullopt);
}

TEST(VolcengineResults, OnlyAWholeRepetitionCollapses) {
    const std::string block = "我们今天讨论价格问题";  // 10 characters
    EXPECT_EQ(volc::collapse_repetition(block + block), block);
    EXPECT_EQ(volc::collapse_repetition(block + block + block), block + block);
    const std::string nineteen = "一二三四五六七八九十一二三四五六七八九";
    EXPECT_EQ(volc::collapse_repetition(nineteen), nineteen);
    // A text that opens with a doubled phrase keeps what follows it.
    const std::string opening = block + block + "然后客户说下周再来复诊看看效果怎么样";
    EXPECT_EQ(volc::collapse_repetition(opening), opening);
    EXPECT_EQ(volc::collapse_repetition("你好世界你好世界你好世界你好"), "你好世界你好世界你好世界你好");
}

TEST(VolcengineSettings, ResourceIdentifierIsNormalised) {
    EXPECT_EQ(normalize_volcengine_resource_id(""), "volc.seedasr.sauc.duration");
    EXPECT_EQ(normalize_volcengine_resource_id("Speech_Recognition_Seed_streaming2000000"),
              "volc.seedasr.sauc.duration");
    EXPECT_EQ(normalize_volcengine_resource_id(" volc.bigasr.sauc.duration "), "volc.bigasr.sauc.duration");
}

TEST(BailianMessages, RunTaskAndFinishTaskAreByteExact) {
    EXPECT_EQ(
        bailian::run_task_message("abc", "fun-asr-realtime", std::nullopt),
        R"({"header":{"action":"run-task","streaming":"duplex","task_id":"abc"},"payload":{"function":"recognition",)"
        R"("input":{},"model":"fun-asr-realtime","parameters":{"format":"pcm","sample_rate":16000},"task":"asr",)"
        R"("task_group":"audio"}})");
    EXPECT_EQ(bailian::run_task_message("abc", "m", std::string("   ")),
              bailian::run_task_message("abc", "m", std::nullopt));
    EXPECT_NE(bailian::run_task_message("abc", "m", std::string(" vocab-1 ")).find(R"("vocabulary_id":"vocab-1")"),
              std::string::npos);
    EXPECT_EQ(bailian::finish_task_message("abc"),
              R"({"header":{"action":"finish-task","streaming":"duplex","task_id":"abc"},"payload":{"input":{}}})");
    const auto id = bailian::new_task_id();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find('-'), std::string::npos);
}

TEST(BailianMessages, AudioIsCutIntoHundredMillisecondFrames) {
    Bytes buffer(10000, 1);
    auto frames = bailian::split_pcm_chunks(buffer);
    EXPECT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].size(), 3200u);
    EXPECT_EQ(buffer.size(), 400u);
}

bailian::Sentence sentence(std::string_view json) {
    auto e = bailian::parse_event(R"({"header":{"event":"result-generated"},"payload":{"output":{"sentence":)" +
                                  std::string(json) + "}}}");
    if (auto* s = std::get_if<bailian::Sentence>(&e)) return *s;
    return {"<none>", false, -99};
}

TEST(BailianEvents, SentencesAndTheirFinality) {
    EXPECT_EQ(sentence(R"({"text":"好","heartbeat":true,"sentence_end":true})").text, "<none>");
    EXPECT_FALSE(sentence(R"({"text":"a","sentence_end":false,"end_time":900})").final);
    EXPECT_TRUE(sentence(R"({"text":"a","end_time":900})").final);
    EXPECT_FALSE(sentence(R"({"text":"a","end_time":0})").final);
    EXPECT_FALSE(sentence(R"({"text":"a","end_time":9.5})").final);
    EXPECT_FALSE(sentence(R"({"text":"a","sentence_end":null,"end_time":900})").final);
    EXPECT_EQ(sentence(R"({"text":" a ","sentence_id":18446744073709551615})").id, 0);
    EXPECT_EQ(sentence(R"({"text":" a ","sentence_id":-3})").text, "a");
    EXPECT_EQ(sentence(R"({"text":"   "})").text, "<none>");

    auto failed = bailian::parse_event(R"({"header":{"event":"task-failed","error_message":""}})");
    EXPECT_EQ(std::get<bailian::TaskFailed>(failed).message, "");
    failed = bailian::parse_event(R"({"header":{"event":"task-failed"}})");
    EXPECT_EQ(std::get<bailian::TaskFailed>(failed).message, "task failed");
    EXPECT_TRUE(std::holds_alternative<bailian::InvalidJson>(bailian::parse_event("{")));
    // A number beyond a double (a damaged or hostile frame) is unreadable, not the end of the program.
    EXPECT_TRUE(std::holds_alternative<bailian::InvalidJson>(
        bailian::parse_event(R"({"header":{"event":"result-generated","x":4444444444e44444444}})")));
    EXPECT_TRUE(
        std::holds_alternative<bailian::Ignored>(bailian::parse_event(R"({"header":{"event":"Task-Started"}})")));
}

TEST(BailianEvents, TranscriptJoinsFinalSentencesInIdOrder) {
    bailian::SentenceRecord r;
    r.apply({"世界和平", true, 2});
    r.apply({"你好世界", true, 1});
    r.apply({"进行中", false, 3});
    EXPECT_EQ(r.transcript(), "你好世界和平");
    r.apply({"负数", true, -1});
    EXPECT_EQ(r.transcript(), "负数你好世界和平");

    bailian::SentenceRecord only_progress;
    only_progress.apply({"还没说完", false, 0});
    EXPECT_EQ(only_progress.transcript(), "还没说完");

    EXPECT_EQ(bailian::merge_sentences({"ab", "bc"}), "abbc");
    EXPECT_EQ(bailian::merge_sentences({"abc", "bc"}), "abc");
}

TEST(UploadClients, EndpointUrls) {
    const std::pair<std::string, std::string> whisper[] = {
        {"https://api.example.test/v1", "https://api.example.test/v1/audio/transcriptions"},
        {"https://api.example.test/v1/", "https://api.example.test/v1/audio/transcriptions"},
        {"https://api.example.test/v1/chat/completions", "https://api.example.test/v1/audio/transcriptions"},
        {"https://api.example.test/v1/audio/transcriptions/", "https://api.example.test/v1/audio/transcriptions"},
        {"https://api.example.test/v1/audio", "https://api.example.test/v1/audio/transcriptions"},
        {"http://localhost:8000", "http://localhost:8000/audio/transcriptions"},
    };
    for (const auto& [base, url] : whisper) EXPECT_EQ(whisper_endpoint_url(base).value_or("<err>"), url) << base;
    for (std::string base : {"https://m.example.test/v1", "https://m.example.test/v1/",
                             "https://m.example.test/v1/chat", "https://m.example.test/v1/chat/completions"})
        EXPECT_EQ(mimo_endpoint_url(base).value_or("<err>"), "https://m.example.test/v1/chat/completions") << base;
    auto bad = whisper_endpoint_url("not a url");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "parse Whisper base URL");
    EXPECT_TRUE(is_loopback_url("http://LocalHost:1/x"));
    EXPECT_TRUE(is_loopback_url("http://127.3.4.5/"));
    EXPECT_TRUE(is_loopback_url("http://[::1]:80/"));
    EXPECT_FALSE(is_loopback_url("http://127.example.test/"));
    EXPECT_EQ(status_line(429), "429 Too Many Requests");
    EXPECT_EQ(status_line(499), "499 <unknown status code>");
}

TEST(UploadClients, VerboseRepliesDropLikelyHallucinations) {
    using nlohmann::json;
    auto parse = [](std::string_view s) { return whisper_parse_verbose_response(json::parse(s)); };
    EXPECT_EQ(parse(R"({"segments":[{"text":" 你好","no_speech_prob":0.9,"avg_logprob":-0.6},{"text":"世界 "}]})"), "世界");
    EXPECT_EQ(parse(R"({"segments":[{"text":"留下","no_speech_prob":0.9,"avg_logprob":-0.4}]})"), "留下");
    EXPECT_EQ(parse(R"({"segments":[{"text":"重复","compression_ratio":2.5}]})"), "");
    EXPECT_EQ(
        parse(R"({"segments":[{"text":"边界","no_speech_prob":0.6,"avg_logprob":-1.0,"compression_ratio":2.4}]})"),
        "边界");
    EXPECT_EQ(parse(R"({"segments":[],"text":"不用"})"), "");
    EXPECT_EQ(parse(R"({"text":" 整段 "})"), "整段");
}

TEST(UploadClients, MimoRepliesReadStringOrParts) {
    using nlohmann::json;
    EXPECT_EQ(mimo_parse_response(json::parse(R"({"choices":[{"message":{"content":"文本"}}]})")), "文本");
    EXPECT_EQ(mimo_parse_response(json::parse(
                  R"({"choices":[{"message":{"content":[{"text":"a"},{"content":"b"},{"other":1},"x"]}}]})")),
              "ab");
    EXPECT_EQ(mimo_parse_response(json::parse(R"({"choices":[]})")), "");
}

TEST(UploadClients, PieceTextsJoinBySpacingRules) {
    EXPECT_EQ(join_whisper_chunk_texts({"你好", "世界"}), "你好世界");
    EXPECT_EQ(join_whisper_chunk_texts({"hello", " world "}), "hello world");
    EXPECT_EQ(join_whisper_chunk_texts({"价格是", "3000元"}), "价格是 3000元");
    EXPECT_EQ(join_whisper_chunk_texts({"好的，", "我们"}), "好的，我们");
    EXPECT_EQ(join_whisper_chunk_texts({"end", ".", "", "“quote"}), "end. “quote");
    EXPECT_EQ(join_mimo_chunk_texts({"a", "-b"}), "a-b");
    EXPECT_EQ(join_mimo_chunk_texts({"a", "\"b"}), "a \"b");
    EXPECT_EQ(join_mimo_chunk_texts({"你好", "世界"}), "你好世界");
    EXPECT_EQ(join_mimo_chunk_texts({"ok.", "好"}), "ok.好");
}

TEST(UploadClients, PieceCutting) {
    Bytes audio(61 * 32000);
    auto pieces = split_pieces(audio, 30000 * 32);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[2].size(), 32000u);
    EXPECT_EQ(split_pieces(Bytes(960000), 960000).size(), 1u);
    EXPECT_EQ(split_pieces(audio, 0).size(), 1u);
    EXPECT_EQ(base64_encode(b("ab")), "YWI=");
    EXPECT_EQ(audio_duration_ms(160000), 5000u);
}

}  // namespace
}  // namespace qm::asr
