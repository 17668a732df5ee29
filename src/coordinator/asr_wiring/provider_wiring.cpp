#include "coordinator/asr_wiring/provider_wiring.hpp"

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "coordinator/coordinator.hpp"
#include "framework/event_names.hpp"
#include "framework/runtime.hpp"
#include "json/writer.hpp"
#include "logging/logger.hpp"

namespace qm::coord {

namespace {
constexpr std::size_t kHotwordPromptLimit = 240;
constexpr std::string_view kSherpaDefaultModel = "sense-voice-small-zh";
constexpr std::string_view kFoundryDefaultModel = "whisper-small";

std::optional<std::string> trimmed_or_none(std::string_view text) {
    std::string_view t = text::trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}
}  // namespace

bool is_openai_transcription_provider(std::string_view id) {
    return id == "groq" || id == "zhipu" || id == "whisper" || id == "openrouter" || id == "siliconflow";
}

bool is_groq_or_whisper_provider(std::string_view id) { return id == "groq" || id == "whisper"; }

std::string_view opened_provider_kind(const OpenedAsrProvider& provider) {
    static constexpr std::string_view kNames[] = {"Volcengine",        "Bailian",      "MiMo",
                                                  "WhisperCompatible", "FoundryLocal", "SherpaLocal"};
    return kNames[provider.index()];
}

std::shared_ptr<AudioSink> provider_sink(const OpenedAsrProvider& provider) {
    struct Visitor {
        std::shared_ptr<AudioSink> operator()(const VolcengineProvider& p) const { return p.pending; }
        std::shared_ptr<AudioSink> operator()(const BailianProvider& p) const { return p.pending; }
        std::shared_ptr<AudioSink> operator()(const MimoProvider& p) const { return p.audio; }
        std::shared_ptr<AudioSink> operator()(const WhisperCompatibleProvider& p) const { return p.settings.audio; }
        std::shared_ptr<AudioSink> operator()(const FoundryLocalProvider& p) const { return p.provider.audio; }
        std::shared_ptr<AudioSink> operator()(const SherpaLocalProvider& p) const { return p.session->sink(); }
    };
    return std::visit(Visitor{}, provider);
}

WhisperCompatibleSettings whisper_settings_for(std::string_view id, const creds::WhisperAsrConfig& config) {
    WhisperCompatibleSettings s;
    if (id == "zhipu" || id == "openrouter") s.chunk_limit_ms = 30000;
    s.api_key = config.api_key;
    s.base_url = config.base_url;
    s.model = config.model;
    s.verbose = is_groq_or_whisper_provider(id);
    s.json_audio = id == "openrouter";
    return s;
}

std::string chosen_sherpa_alias(const Coordinator& c) {
    const prefs::Preferences prefs = c.preferences_snapshot();
    return asr::is_known_sherpa_alias(prefs.sherpaOnnxModel) ? prefs.sherpaOnnxModel : std::string(kSherpaDefaultModel);
}

TextResult<OpenedAsrProvider> open_asr_provider(Coordinator& c, const std::string& id) {
    auto& speech = *c.services().speech;
    auto& local = *c.services().local_engines;
    if (id == kProviderBailian) {
        BailianProvider p;
        p.client = speech.bailian_client_new(creds::bailian_asr_config());
        return p;
    }
    if (id == kProviderMimo) {
        MimoProvider p;
        p.settings = creds::mimo_asr_config();
        return p;
    }
    if (id == kProviderSherpa) {
        const std::string alias = chosen_sherpa_alias(c);
        const std::optional<std::string> language =
            trimmed_or_none(c.preferences_snapshot().sherpaOnnxLanguageHint);
        TokenCallback on_token;
        if (framework::AppHandle app = c.app_handle())
            on_token = [app](std::string token) { emit_local_asr_token(app, token); };
        auto session = local.start_sherpa_streaming(alias, language, c.sherpa_runtime, std::move(on_token));
        if (!session) return std::unexpected("sherpa-onnx init failed: " + session.error());
        return SherpaLocalProvider{std::move(*session)};
    }
    if (id == kProviderFoundry) {
        const prefs::Preferences prefs = c.preferences_snapshot();
        FoundryLocalProvider p;
        p.provider.runtime = c.foundry_runtime;
        p.provider.model_alias =
            asr::parse_foundry_whisper_alias(prefs.foundryLocalAsrModel).value_or(std::string(kFoundryDefaultModel));
        p.provider.runtime_source = prefs.foundryLocalRuntimeSource;
        p.provider.language = trimmed_or_none(prefs.foundryLocalAsrLanguageHint);
        return p;
    }
    if (is_openai_transcription_provider(id)) {
        WhisperCompatibleProvider p;
        p.provider_id = id;
        p.settings = whisper_settings_for(id, creds::whisper_asr_config());
        p.settings.prompt = join_hotword_prompt(vocab::enabled_hotword_phrases(*c.dictionary));
        return p;
    }
    VolcengineProvider p;
    p.client =
        speech.volcengine_client_new(creds::volcengine_asr_config(), vocab::enabled_hotword_entries(*c.dictionary));
    return p;
}

AsrSessionKind asr_session_kind(const OpenedAsrProvider& provider) {
    struct Kind {
        AsrSessionKind operator()(const VolcengineProvider&) const { return AsrSessionKind::VolcengineStreaming; }
        AsrSessionKind operator()(const BailianProvider&) const { return AsrSessionKind::BailianStreaming; }
        AsrSessionKind operator()(const MimoProvider&) const { return AsrSessionKind::MimoBatch; }
        AsrSessionKind operator()(const WhisperCompatibleProvider&) const {
            return AsrSessionKind::WhisperCompatibleBatch;
        }
        AsrSessionKind operator()(const FoundryLocalProvider&) const { return AsrSessionKind::FoundryLocalWhisper; }
        AsrSessionKind operator()(const SherpaLocalProvider&) const { return AsrSessionKind::SherpaOnnxStreaming; }
    };
    return std::visit(Kind{}, provider);
}

void close_asr_session(OpenedAsrProvider& provider) {
    if (auto* v = std::get_if<VolcengineProvider>(&provider)) {
        if (v->client) v->client->close();
    } else if (auto* b = std::get_if<BailianProvider>(&provider)) {
        if (b->client) b->client->close();
    } else if (auto* m = std::get_if<MimoProvider>(&provider)) {
        if (m->audio) m->audio->clear();
    } else if (auto* w = std::get_if<WhisperCompatibleProvider>(&provider)) {
        if (w->settings.audio) w->settings.audio->clear();
    } else if (auto* f = std::get_if<FoundryLocalProvider>(&provider)) {
        f->provider.stop.request_stop();
        if (f->provider.runtime) f->provider.runtime->prepare_stop.request();
        if (f->provider.audio) f->provider.audio->clear();
    } else if (auto* s = std::get_if<SherpaLocalProvider>(&provider)) {
        if (s->session) s->session->stop();
    }
}

std::optional<std::string> flush_deferred_qa_audio(OpenedAsrProvider& provider) {
    auto connect_and_attach = [](StreamingAsrClient& client, PendingAudioBuffer& pending,
                                 std::string_view line) -> std::optional<std::string> {
        if (auto connected = client.connect(); !connected) return asr::asr_error_message(connected.error());
        const std::size_t flushed = attach_audio_sink(pending, client.sink());
        log::info(fmt::runtime(line), flushed);
        return std::nullopt;
    };
    if (auto* v = std::get_if<VolcengineProvider>(&provider))
        return connect_and_attach(*v->client, *v->pending, "[coord] QA ASR connected; flushed {} deferred audio bytes");
    if (auto* b = std::get_if<BailianProvider>(&provider))
        return connect_and_attach(*b->client, *b->pending,
                                  "[coord] QA Bailian ASR connected; flushed {} deferred audio bytes");
    return std::nullopt;
}

std::optional<std::string> join_hotword_prompt(const std::vector<std::string>& phrases) {
    std::vector<std::string_view> taken;
    std::size_t total = 0;
    for (const auto& phrase : phrases) {
        const std::string_view t = text::trim(phrase);
        if (t.empty()) continue;
        const std::size_t cost = utf::count_scalars(t) + (taken.empty() ? 0 : 2);
        if (total + cost >= kHotwordPromptLimit) continue;
        total += cost;
        taken.push_back(t);
    }
    if (taken.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        if (i) out += ", ";
        out += taken[i];
    }
    out += ".";
    return out;
}

namespace {

SessionId current_session_of(Coordinator& c, ReleaseKind kind) {
    if (kind == ReleaseKind::Qa) return c.qa_state.with([](const QaState& q) { return q.session_id; });
    return c.state.with([](const DictationSessionState& s) { return s.session_id; });
}

// Runs `release` on the blocking pool after `secs` seconds, unless the owner's session is no longer current.
void schedule_release(Coordinator& c, std::uint32_t secs, ReleaseOwner owner,
                      std::function<void(Coordinator&)> release) {
    std::weak_ptr<Coordinator> weak = c.weak_from_this();
    auto task = [weak, owner, release] {
        auto strong = weak.lock();
        if (!strong) return;
        if (current_session_of(*strong, owner.kind) != owner.session_id) return;
        strong->runtime().spawn_blocking([strong, release] { release(*strong); });
    };
    c.timers().schedule_after(std::chrono::seconds(secs), std::move(task));
}

}  // namespace

void schedule_sherpa_release(Coordinator& c, ReleaseOwner owner) {
    const std::uint32_t secs = c.preferences_snapshot().sherpaOnnxKeepLoadedSecs;
    schedule_release(c, secs, std::move(owner), [runtime = c.sherpa_runtime](Coordinator& co) {
        co.services().local_engines->release_sherpa_model(runtime);
    });
}

void schedule_foundry_release(Coordinator& c, ReleaseOwner owner) {
    const std::uint32_t secs = c.preferences_snapshot().foundryLocalAsrKeepLoadedSecs;
    schedule_release(c, secs, std::move(owner), [runtime = c.foundry_runtime](Coordinator& co) {
        if (auto released = co.services().local_engines->release_foundry_model(runtime); !released)
            log::warn("[foundry-asr] scheduled release failed: {}", released.error());
    });
}

void emit_local_asr_token(const framework::AppHandle& app, const std::string& token) {
    if (auto emitted = app.emit_text(event::kLocalAsrToken, json::escape(token)); !emitted)
        log::warn("[sherpa-asr] emit token failed: {}", emitted.error().message());
}

}  // namespace qm::coord
