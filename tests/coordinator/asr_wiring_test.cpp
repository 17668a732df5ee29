#include "coordinator/asr_wiring/provider_wiring.hpp"
#include "coordinator/asr_wiring/readiness.hpp"
#include "support/coordinator_fixture.hpp"
#include "persistence/credentials/credential_accessors.hpp"
#include "persistence/dictionary/dictionary_store.hpp"

namespace qm::coord::testing {
namespace {

using creds::CredentialKey;

class ProviderWiringTest : public CoordinatorTest {
protected:
    void SetUp() override {
        CoordinatorTest::SetUp();
        make_coordinator();
    }
};

TEST_F(ProviderWiringTest, IdentifierTableIsExactAndCaseSensitive) {
    struct Case {
        std::string id;
        std::string_view kind;
        std::optional<std::uint32_t> chunk = std::nullopt;
        bool verbose = false;
        bool json_audio = false;
    };
    const Case cases[] = {
        {"volcengine", "Volcengine"},
        {"", "Volcengine"},
        {"something-else", "Volcengine"},
        {"Bailian", "Volcengine"},
        {"Groq", "Volcengine"},
        {" groq", "Volcengine"},
        {"local-qwen3", "Volcengine"},
        {"apple-speech", "Volcengine"},
        {"bailian", "Bailian"},
        {"xiaomi-mimo-asr", "MiMo"},
        {"groq", "WhisperCompatible", std::nullopt, true, false},
        {"whisper", "WhisperCompatible", std::nullopt, true, false},
        {"zhipu", "WhisperCompatible", 30000u, false, false},
        {"openrouter", "WhisperCompatible", 30000u, false, true},
        {"siliconflow", "WhisperCompatible", std::nullopt, false, false},
        {"sherpa-onnx-local", "SherpaLocal"},
        {"foundry-local-whisper", "FoundryLocal"},
    };
    for (const auto& c : cases) {
        auto opened = open_asr_provider(*coord, c.id);
        ASSERT_TRUE(opened.has_value()) << c.id;
        EXPECT_EQ(opened_provider_kind(*opened), c.kind) << "'" << c.id << "'";
        EXPECT_EQ(is_openai_transcription_provider(c.id), c.kind == "WhisperCompatible") << c.id;
        if (auto* w = std::get_if<WhisperCompatibleProvider>(&*opened)) {
            EXPECT_EQ(w->settings.chunk_limit_ms, c.chunk) << c.id;
            EXPECT_EQ(w->settings.verbose, c.verbose) << c.id;
            EXPECT_EQ(w->settings.json_audio, c.json_audio) << c.id;
            EXPECT_EQ(is_groq_or_whisper_provider(c.id), c.verbose) << c.id;
        }
    }
}

TEST_F(ProviderWiringTest, LocalEngineModelsAndLanguageHints) {
    change_prefs([](prefs::Preferences& p) {
        p.sherpaOnnxModel = "not-a-model";
        p.sherpaOnnxLanguageHint = "   ";
        p.foundryLocalAsrModel = "whisper-huge";
        p.foundryLocalAsrLanguageHint = " zh ";
        p.foundryLocalRuntimeSource = " custom ";
    });
    ASSERT_TRUE(open_asr_provider(*coord, "sherpa-onnx-local").has_value());
    EXPECT_EQ(speech->sherpa_alias, "sense-voice-small-zh");
    EXPECT_EQ(speech->sherpa_language, std::nullopt);
    EXPECT_FALSE(speech->sherpa_token_callback);  // no application handle bound

    auto foundry = open_asr_provider(*coord, "foundry-local-whisper");
    ASSERT_TRUE(foundry.has_value());
    const auto& f = std::get<FoundryLocalProvider>(*foundry).provider;
    EXPECT_EQ(f.model_alias, "whisper-small");
    EXPECT_EQ(f.language, std::optional<std::string>("zh"));
    EXPECT_EQ(f.runtime_source, " custom ");

    change_prefs([](prefs::Preferences& p) {
        p.sherpaOnnxModel = "paraformer-zh";
        p.sherpaOnnxLanguageHint = " en ";
    });
    ASSERT_TRUE(open_asr_provider(*coord, "sherpa-onnx-local").has_value());
    EXPECT_EQ(speech->sherpa_alias, "paraformer-zh");
    EXPECT_EQ(speech->sherpa_language, std::optional<std::string>("en"));

    speech->sherpa_failure = "model folder missing";
    auto failed = open_asr_provider(*coord, "sherpa-onnx-local");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "sherpa-onnx init failed: model folder missing");
}

TEST_F(ProviderWiringTest, WhisperPromptAndVolcengineHotwordsComeFromTheDictionary) {
    ASSERT_TRUE(vocab::add_vocab(*coord->dictionary, "青禾", std::nullopt).has_value());
    ASSERT_TRUE(vocab::add_vocab(*coord->dictionary, "  ", std::nullopt).has_value());
    auto whisper = open_asr_provider(*coord, "groq");
    ASSERT_TRUE(whisper.has_value());
    const auto& prompt = std::get<WhisperCompatibleProvider>(*whisper).settings.prompt;
    ASSERT_TRUE(prompt.has_value());
    EXPECT_NE(prompt->find("青禾"), std::string::npos);
    ASSERT_TRUE(open_asr_provider(*coord, "volcengine").has_value());
    EXPECT_NE(std::find(speech->volcengine_hotwords.begin(), speech->volcengine_hotwords.end(),
                        vocab::HotwordEntry{"青禾", true}),
              speech->volcengine_hotwords.end());
}

std::vector<std::uint8_t> bytes(std::initializer_list<std::uint8_t> b) { return b; }

TEST_F(ProviderWiringTest, PendingAudioKeepsPushOrderAcrossTheConnect) {
    log::Capture capture;
    speech->volcengine->hold_connect = true;
    auto opened = open_asr_provider(*coord, "volcengine");
    ASSERT_TRUE(opened.has_value());
    auto sink = provider_sink(*opened);
    sink->push(bytes({1, 1}));  // before the connect

    auto flushing = std::async(std::launch::async, [&] { return flush_deferred_qa_audio(*opened); });
    ASSERT_TRUE(eventually([&] { return speech->volcengine->connecting.load(); }));
    sink->push(bytes({2}));  // during the connect
    // A chunk that arrives while the queue is being flushed goes after it.
    speech->volcengine->recorded->on_push = [&] { sink->push(bytes({3, 3, 3})); };
    speech->volcengine->release_connect();
    ASSERT_EQ(flushing.get(), std::nullopt);
    sink->push(bytes({4}));  // after

    std::vector<std::uint8_t> received;
    for (const auto& chunk : speech->volcengine->recorded->all())
        received.insert(received.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(received, bytes({1, 1, 2, 3, 3, 3, 4}));
    EXPECT_TRUE(capture.contains("[coord] QA ASR connected; flushed 6 deferred audio bytes"));
}

TEST_F(ProviderWiringTest, ConnectFailureKeepsTheAudioQueued) {
    speech->bailian->connect_result = std::unexpected(asr::AsrError::connect("鉴权失败"));
    auto opened = open_asr_provider(*coord, "bailian");
    ASSERT_TRUE(opened.has_value());
    provider_sink(*opened)->push(bytes({9, 9}));
    EXPECT_EQ(flush_deferred_qa_audio(*opened), std::optional<std::string>("语音服务连接失败：鉴权失败"));
    const auto& pending = *std::get<BailianProvider>(*opened).pending;
    EXPECT_EQ(pending.queued_bytes(), 2u);
    EXPECT_FALSE(pending.attached());
    EXPECT_TRUE(speech->bailian->recorded->all().empty());

    auto mimo = open_asr_provider(*coord, "xiaomi-mimo-asr");
    EXPECT_EQ(flush_deferred_qa_audio(*mimo), std::nullopt);
}

TEST(HotwordPromptTest, Cases) {
    const std::string long_phrase(300, 'x');
    std::vector<std::string> many;
    for (int i = 0; i < 100; ++i) many.push_back("词语" + std::to_string(i % 10));  // 3 characters each
    struct Case {
        const char* name;
        std::vector<std::string> phrases;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"blank skipped", {"  ", "a", "b"}, "a, b."},
        {"empty list", {}, std::nullopt},
        {"only blank", {" ", "\t\n", "　"}, std::nullopt},
        {"trimmed", {"  青禾  ", "智语"}, "青禾, 智语."},
        {"too long skipped, later short taken", {long_phrase, "abc"}, "abc."},
        {"exactly below the limit", {std::string(239, 'y')}, std::string(239, 'y') + "."},
        {"at the limit refused", {std::string(240, 'y'), "z"}, "z."},
    };
    for (const auto& c : cases) EXPECT_EQ(join_hotword_prompt(c.phrases), c.expected) << c.name;

    // 3 + 47 * 5 = 238 fits, one more would reach 243.
    auto joined = join_hotword_prompt(many);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(std::count(joined->begin(), joined->end(), ','), 47);
}

class ReadinessTest : public CoordinatorTest {
protected:
    void SetUp() override {
        CoordinatorTest::SetUp();
        make_coordinator();
    }
};

TEST_F(ReadinessTest, EveryMessage) {
    struct Case {
        std::string active;
        std::vector<std::pair<CredentialKey, std::optional<std::string>>> keys;
        std::optional<std::string_view> expected;
    };
    const std::optional<std::string> none;
    // The vault treats an active provider whose entry holds nothing as "volcengine"; each entry below holds at
    // least its model so that the identifier under test is the effective one.
    const std::pair<CredentialKey, std::optional<std::string>> model{CredentialKey::AsrModel, "m"};
    const Case cases[] = {
        {"local-qwen3", {model}, kLocalQwen3MacOnly},
        {"apple-speech", {model}, kAppleSpeechMacOnly},
        {"sherpa-onnx-local", {model}, std::nullopt},
        {"foundry-local-whisper", {model}, std::nullopt},
        {"groq", {{CredentialKey::AsrApiKey, "   "}}, kAsrApiKeyMissing},
        {"groq", {{CredentialKey::AsrApiKey, "gsk-1"}}, std::nullopt},
        {"bailian", {model, {CredentialKey::AsrApiKey, none}}, kAsrApiKeyMissing},
        {"xiaomi-mimo-asr", {{CredentialKey::AsrApiKey, "k"}}, std::nullopt},
        {"siliconflow", {model, {CredentialKey::AsrApiKey, none}}, kAsrApiKeyMissing},
        {"volcengine",
         {{CredentialKey::VolcengineAppKey, "1234567890"}, {CredentialKey::VolcengineAccessKey, " "}},
         kVolcengineKeysMissing},
        {"volcengine",
         {{CredentialKey::VolcengineAppKey, "1234567890"},
          {CredentialKey::VolcengineAccessKey, "ak"},
          {CredentialKey::VolcengineResourceId, none}},
         std::nullopt},
        // Differs from "groq" only in case: the Volcengine rule, although an API key is stored.
        {"Groq",
         {{CredentialKey::AsrApiKey, "gsk-1"}, {CredentialKey::VolcengineAppKey, none}},
         kVolcengineKeysMissing},
        {"Groq",
         {{CredentialKey::VolcengineAppKey, "1234567890"}, {CredentialKey::VolcengineAccessKey, "ak"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        set_credentials(c.active, c.keys);
        const auto answer = check_asr_ready();
        if (c.expected)
            EXPECT_EQ(answer, std::optional<std::string>(std::string(*c.expected))) << c.active;
        else
            EXPECT_EQ(answer, std::nullopt) << c.active;
    }
}

TEST_F(ReadinessTest, MicrophoneDenied) {
    EXPECT_EQ(microphone_denied_message(*coord), std::nullopt);
    auto s = services();
    s.microphone_consent_denied = [] { return true; };
    make_coordinator(s);
    EXPECT_EQ(microphone_denied_message(*coord), std::optional<std::string>("需要麦克风权限，当前状态: Denied"));
}

TEST_F(ProviderWiringTest, SyncActiveProviderWritesOnlyWhenDifferent) {
    set_credentials(std::string("groq"), {{CredentialKey::AsrApiKey, "k"}});
    set_credentials(std::string("bailian"), {{CredentialKey::AsrApiKey, "k"}});
    set_credentials(std::string("groq"), {});
    const auto sets_before = [&] {
        std::size_t n = 0;
        for (const auto& op : secrets->operations())
            if (op.kind == platform::MemoryCredentialStore::OpKind::Set) ++n;
        return n;
    };
    const auto before = sets_before();
    ASSERT_TRUE(coord->sync_active_asr_provider("groq").has_value());
    EXPECT_EQ(sets_before(), before);
    ASSERT_TRUE(coord->sync_active_asr_provider("bailian").has_value());
    EXPECT_GT(sets_before(), before);
    EXPECT_EQ(creds::active_asr_provider_id(), "bailian");
    // The preference is "volcengine" by default.
    ASSERT_TRUE(coord->sync_active_asr_provider_from_prefs().has_value());
    EXPECT_EQ(creds::active_asr_provider_id(), "volcengine");
    // A stale stored id whose entry holds nothing reads as the default provider, but is corrected all the same.
    set_credentials(std::string("xiaomi-mimo-asr"), {});
    ASSERT_EQ(creds::stored_active_asr_provider_id(), "xiaomi-mimo-asr");
    ASSERT_TRUE(coord->sync_active_asr_provider_from_prefs().has_value());
    EXPECT_EQ(creds::stored_active_asr_provider_id(), "volcengine");
    secrets->fail_sets_after(0, "vault locked");
    auto failed = coord->sync_active_asr_provider("groq");
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(failed.error().empty());
    EXPECT_EQ(creds::active_asr_provider_id(), "volcengine");
}

TEST_F(ProviderWiringTest, ModelReleaseWaitsAndSkipsANewerSession) {
    change_prefs([](prefs::Preferences& p) {
        p.sherpaOnnxKeepLoadedSecs = 300;
        p.foundryLocalAsrKeepLoadedSecs = 0;
    });
    coord->state.with([](DictationSessionState& s) { s.session_id = "d1"; });
    schedule_sherpa_release(*coord, ReleaseOwner{ReleaseKind::Dictation, "d1"});
    schedule_foundry_release(*coord, ReleaseOwner{ReleaseKind::Dictation, "d1"});
    EXPECT_TRUE(eventually([&] { return speech->foundry_releases.load() == 1; }));  // keep-loaded 0: at once
    advance(299s);
    EXPECT_TRUE(coord->timers().wait_idle());
    EXPECT_EQ(speech->sherpa_releases.load(), 0);
    advance(1s);
    EXPECT_TRUE(eventually([&] { return speech->sherpa_releases.load() == 1; }));

    // A dictation begun during the sleep keeps the model.
    schedule_sherpa_release(*coord, ReleaseOwner{ReleaseKind::Dictation, "d1"});
    coord->state.with([](DictationSessionState& s) { s.session_id = "d2"; });
    advance(300s);
    EXPECT_TRUE(coord->timers().wait_idle());
    EXPECT_EQ(coord->timers().pending(), 0u);
    EXPECT_EQ(speech->sherpa_releases.load(), 1);

    // QA owners compare with the QA session.
    coord->qa_state.with([](QaState& q) { q.session_id = "q1"; });
    schedule_sherpa_release(*coord, ReleaseOwner{ReleaseKind::Qa, "q1"});
    advance(300s);
    EXPECT_TRUE(eventually([&] { return speech->sherpa_releases.load() == 2; }));
}

class EngineEventTest : public CoordinatorTest {};

TEST_F(EngineEventTest, LocalEngineStatusAndTokenEvents) {
    make_coordinator();
    emit_local_asr_engine_changed(*coord);  // no handle: nothing, no failure
    CoordinatorApp app;
    std::vector<std::string> payloads;
    std::mutex m;
    app.app.listen("local-asr:engine-changed", [&](const std::string&, const std::string& p) {
        std::lock_guard lock(m);
        payloads.push_back(p);
    });
    app.app.listen("local-asr-token", [&](const std::string&, const std::string& p) {
        std::lock_guard lock(m);
        payloads.push_back(p);
    });
    coord->set_app_handle(app.app);
    change_prefs([](prefs::Preferences& p) { p.localAsrKeepLoadedSecs = 45; });
    emit_local_asr_engine_changed(*coord);
    emit_local_asr_token(app.app, "你好\"");
    std::lock_guard lock(m);
    EXPECT_EQ(payloads, (std::vector<std::string>{R"({"loaded":false,"modelId":null,"keepLoadedSecs":45})",
                                                  R"("你好\"")"}));
}

}  // namespace
}  // namespace qm::coord::testing
