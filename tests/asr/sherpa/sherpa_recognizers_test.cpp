#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "asr/sherpa/sherpa_recognizers.hpp"
#include "asr/sherpa/sherpa_test_support.hpp"
#include "support/temp_dir.hpp"

namespace qm::asr {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

struct ChildOutcome {
    int exit_code = -1;  // -1: ended by a signal
    std::string stderr_text;
    std::string stdout_text;
};

// Runs `body` in a child process, capturing its standard error and output; the child's exit code is the body's
// return value.
ChildOutcome run_in_child(const std::function<int()>& body) {
    int err[2], out[2];
    EXPECT_EQ(pipe(err), 0);
    EXPECT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        dup2(out[1], 1);
        close(err[0]);
        close(out[0]);
        const int rc = body();
        fflush(stdout);
        fflush(stderr);
        _exit(rc);
    }
    close(err[1]);
    close(out[1]);
    ChildOutcome o;
    auto drain = [](int fd, std::string& into) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
        close(fd);
    };
    drain(out[0], o.stdout_text);
    drain(err[0], o.stderr_text);
    int status = 0;
    waitpid(pid, &status, 0);
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

// The library's printout of the configuration that the program hands it for `alias`.
std::string printed_configuration(std::string_view alias, const fs::path& dir) {
    auto outcome = run_in_child([&] {
        auto backend = sherpa_library_backend();
        const bool online = alias == kSherpaStreamingAlias;
        auto r = online ? create_online_recognizer(*backend, alias, dir, true)
                        : create_offline_recognizer(*backend, alias, dir, true);
        return r ? 0 : 3;
    });
    return outcome.stderr_text;
}

TEST(SherpaRecognizers, ThreadCountRule) {
    EXPECT_EQ(sherpa_thread_count(2, SherpaModelFamily::SenseVoice), 2);
    EXPECT_EQ(sherpa_thread_count(16, SherpaModelFamily::Whisper), 4);
    EXPECT_EQ(sherpa_thread_count(0, SherpaModelFamily::Paraformer), 2);
    EXPECT_EQ(sherpa_thread_count(1, SherpaModelFamily::Zipformer), 1);
    EXPECT_EQ(sherpa_thread_count(2, SherpaModelFamily::Qwen3Asr), 3);
    EXPECT_EQ(sherpa_thread_count(16, SherpaModelFamily::Qwen3Asr), 3);
}

TEST(SherpaRecognizers, BuildersRefuseTheOtherKind) {
    TempDir t;
    EXPECT_EQ(online_model_settings("sense-voice-small-zh", t.path(), 4).error(),
              "sherpa-onnx family SenseVoice is not supported by online ASR");
    EXPECT_EQ(online_model_settings("qwen3-asr-0.6b-int8", t.path(), 4).error(),
              "sherpa-onnx family Qwen3Asr is not supported by online ASR");
    EXPECT_EQ(offline_model_settings("zipformer-bilingual-zh-en-streaming", t.path(), 4).error(),
              "zipformer is not supported by offline batch M2");
    EXPECT_EQ(offline_model_settings("nope", t.path(), 4).error(), "unknown sherpa-onnx model family");
    const fs::path bad = t.path() / std::string("bad\xff\xfe");
    EXPECT_TRUE(offline_model_settings("paraformer-zh", bad, 4).error().starts_with("path is not valid UTF-8: "));
    EXPECT_TRUE(online_model_settings(kSherpaStreamingAlias, bad, 4).error().starts_with("path is not valid UTF-8: "));
}

// The configuration each kind gets, as the library itself prints it: this also checks that our declarations of
// the configuration records match the library's layout up to their last fields.
TEST(SherpaRecognizers, LibraryPrintsTheConfigurationOfEachModelKind) {
    TempDir t;
    const std::string threads = "num_threads=" + std::to_string(sherpa_thread_count(std::thread::hardware_concurrency(),
                                                                                    SherpaModelFamily::Paraformer));
    for (std::string_view alias : {"sense-voice-small-zh", "paraformer-zh", "whisper-small-multi"}) {
        const fs::path dir = t.path() / std::string(alias);
        testing::make_model_folder(dir, alias);
        const std::string printed = printed_configuration(alias, dir);
        SCOPED_TRACE(printed);
        const std::string d = dir.string();
        EXPECT_NE(printed.find("feat_config=FeatureExtractorConfig(sampling_rate=16000, feature_dim=80"),
                  std::string::npos);
        EXPECT_NE(printed.find("tokens=\"" + d + "/tokens.txt\", " + threads + ", debug=True, provider=\"cpu\""),
                  std::string::npos);
        EXPECT_NE(printed.find("lm_config=OfflineLMConfig(model=\"\", scale=1,"), std::string::npos);
        EXPECT_NE(printed.find("decoding_method=\"greedy_search\", max_active_paths=4, hotwords_file=\"\""),
                  std::string::npos);
        EXPECT_NE(printed.find("blank_penalty=0, rule_fsts=\"\", rule_fars=\"\", "
                               "hr=HomophoneReplacerConfig(lexicon=\"\", rule_fsts=\"\"))"),
                  std::string::npos);
        if (alias == "sense-voice-small-zh")
            EXPECT_NE(printed.find("sense_voice=OfflineSenseVoiceModelConfig(model=\"" + d +
                                   "/model.int8.onnx\", language=\"auto\", use_itn=True)"),
                      std::string::npos);
        if (alias == "paraformer-zh")
            EXPECT_NE(printed.find("paraformer=OfflineParaformerModelConfig(model=\"" + d + "/model.int8.onnx\")"),
                      std::string::npos);
        if (alias == "whisper-small-multi")
            // An empty language: the library detects it (the text "auto" is not a language it knows).
            EXPECT_NE(
                printed.find("whisper=OfflineWhisperModelConfig(encoder=\"" + d + "/encoder.int8.onnx\", decoder=\"" +
                             d + "/decoder.int8.onnx\", language=\"\", task=\"transcribe\""),
                std::string::npos);
    }

    const fs::path q = t.path() / "qwen";
    testing::make_model_folder(q, "qwen3-asr-0.6b-int8");
    const std::string qwen = printed_configuration("qwen3-asr-0.6b-int8", q);
    EXPECT_NE(qwen.find("qwen3_asr=OfflineQwen3ASRModelConfig(conv_frontend=\"" + q.string() +
                        "/conv_frontend.onnx\", encoder=\"" + q.string() + "/encoder.int8.onnx\", decoder=\"" +
                        q.string() + "/decoder.int8.onnx\", tokenizer=\"" + q.string() +
                        "/tokenizer\", hotwords=\"\", max_total_len=512, max_new_tokens=128, temperature=1e-06, "
                        "top_p=0.8, seed=42)"),
              std::string::npos)
        << qwen;
    EXPECT_NE(qwen.find("tokens=\"\", num_threads=3,"), std::string::npos) << qwen;

    const fs::path z = t.path() / "zip";
    testing::make_model_folder(z, kSherpaStreamingAlias);
    const std::string online = printed_configuration(kSherpaStreamingAlias, z);
    SCOPED_TRACE(online);
    EXPECT_NE(online.find("transducer=OnlineTransducerModelConfig(encoder=\"" + z.string() +
                          "/encoder-epoch-99-avg-1.int8.onnx\", decoder=\"" + z.string() +
                          "/decoder-epoch-99-avg-1.onnx\", joiner=\"" + z.string() +
                          "/joiner-epoch-99-avg-1.int8.onnx\")"),
              std::string::npos);
    EXPECT_NE(online.find("rule1=EndpointRule(must_contain_nonsilence=False, min_trailing_silence=2.4, "
                          "min_utterance_length=0)"),
              std::string::npos);
    EXPECT_NE(online.find("rule2=EndpointRule(must_contain_nonsilence=True, min_trailing_silence=1.2, "
                          "min_utterance_length=0)"),
              std::string::npos);
    EXPECT_NE(online.find("min_utterance_length=20)"), std::string::npos);
    EXPECT_NE(online.find("ctc_fst_decoder_config=OnlineCtcFstDecoderConfig(graph=\"\", max_active=4), "
                          "enable_endpoint=True"),
              std::string::npos);
    EXPECT_NE(online.find("blank_penalty=0, temperature_scale=2, rule_fsts=\"\", rule_fars=\"\", reset_encoder=False, "
                          "hr=HomophoneReplacerConfig(lexicon=\"\", rule_fsts=\"\"))"),
              std::string::npos);
    EXPECT_NE(online.find("decoding_method=\"greedy_search\""), std::string::npos);
    EXPECT_NE(online.find("provider=\"cpu\""), std::string::npos);
}

TEST(SherpaRecognizers, WhisperHintsAreTheModelsOwnLanguageCodes) {
    TempDir t;
    const fs::path dir = t.path() / "w";
    testing::make_model_folder(dir, "whisper-small-multi");
    auto languages = check_model_metadata("whisper-small-multi", dir);
    ASSERT_TRUE(languages) << languages.error();
    struct Case {
        std::optional<std::string> hint;
        std::optional<std::string> passed;
    } cases[] = {{"ZH", "zh"},     {" en ", "en"},          {"auto", std::nullopt}, {"xx", std::nullopt},
                 {"", std::nullopt}, {std::nullopt, std::nullopt}, {"zh-cn", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(accepted_language_hint("whisper-small-multi", *languages, c.hint), c.passed);
    // SenseVoice takes its five languages; Paraformer none.
    auto sv = ModelLanguages{{"zh", "en", "ja", "ko", "yue"}};
    EXPECT_EQ(accepted_language_hint("sense-voice-small-zh", sv, std::string("yue")), "yue");
    EXPECT_EQ(accepted_language_hint("paraformer-zh", ModelLanguages{}, std::string("zh")), std::nullopt);
}

// A model file without the metadata its kind needs, or a damaged one, ends the whole process inside the library;
// the program checks the files first and reports an error instead.
TEST(SherpaRecognizers, DamagedModelsAreRefusedWhileTheLibraryAloneWouldEndTheProcess) {
    TempDir t;
    const fs::path dir = t.path() / "p";
    ASSERT_TRUE(testing::make_synthetic_model("paraformer", dir, "你好", "--drop-meta neg_mean"));

    OfflineModelSettings direct = *offline_model_settings("paraformer-zh", dir, 2);
    auto raw = run_in_child([&] {
        auto r = sherpa_library_backend()->create_offline(direct);
        return r ? 0 : 3;
    });
    EXPECT_NE(raw.exit_code, 0);
    EXPECT_NE(raw.exit_code, 3) << "the library returned instead of ending the process";

    // Through the program: the child lives on and prints the error.
    const auto through_the_program = [&] {
        return run_in_child([&] {
            auto r = create_offline_recognizer(*sherpa_library_backend(), "paraformer-zh", dir);
            if (r) return 0;
            std::fputs(r.error().c_str(), stdout);
            return 3;
        });
    };
    auto guarded = through_the_program();
    EXPECT_EQ(guarded.exit_code, 3);
    EXPECT_EQ(guarded.stdout_text,
              "sherpa-onnx model file " + (dir / "model.int8.onnx").string() + " lacks metadata neg_mean");

    testsupport::write_text(dir / "model.int8.onnx", std::string(3000, '\x07'));
    auto damaged = through_the_program();
    EXPECT_EQ(damaged.exit_code, 3);
    EXPECT_EQ(damaged.stdout_text, "sherpa-onnx model file is damaged: " + (dir / "model.int8.onnx").string());
}

TEST(SherpaRecognizers, RealLibraryDecodesTheSyntheticModels) {
    TempDir t;
    ASSERT_TRUE(testing::make_synthetic_model("paraformer", t.path() / "p", "你好世界"));
    ASSERT_TRUE(testing::make_synthetic_model("sense-voice", t.path() / "s", "早上好"));
    auto backend = sherpa_library_backend();
    auto para = create_offline_recognizer(*backend, "paraformer-zh", t.path() / "p");
    ASSERT_TRUE(para) << para.error();
    std::vector<float> samples(16000, 0.01f);
    EXPECT_EQ(para->offline->decode(samples, std::nullopt), "你好世界");
    auto sv = create_offline_recognizer(*backend, "sense-voice-small-zh", t.path() / "s");
    ASSERT_TRUE(sv) << sv.error();
    for (int seconds : {1, 5}) {
        std::vector<float> s(16000 * seconds, 0.01f);
        EXPECT_EQ(sv->offline->decode(s, std::string("zh")), "早上好") << seconds;
    }
}

}  // namespace
}  // namespace qm::asr
